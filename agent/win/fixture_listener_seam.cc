// The test build's side of the seams: when the file that the environment variable
// EVENTLOG_AGENT_CLOSE_LISTENER names exists, it is deleted and the server closes its listening socket
// under itself; EVENTLOG_AGENT_TLS_WINDOW, a number from 1 to 1000, sets the window of a reply over TLS (for
// the benchmark that compares it with each block waiting). Only eventlog-agent-fixtures.exe, built for the
// tests, holds this file.
#include <windows.h>

#include <cwchar>
#include <string>

#include "listener_seam.h"

bool CloseListenerNow() {
  wchar_t path[MAX_PATH];
  DWORD size = GetEnvironmentVariableW(L"EVENTLOG_AGENT_CLOSE_LISTENER", path, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return false;
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES && DeleteFileW(path);
}

size_t TlsWindow() {
  wchar_t text[16];
  DWORD size = GetEnvironmentVariableW(L"EVENTLOG_AGENT_TLS_WINDOW", text, 16);
  if (size == 0 || size >= 16) return kTlsWindow;
  wchar_t* end = nullptr;
  const long window = std::wcstol(text, &end, 10);
  return *end == L'\0' && window >= 1 && window <= 1000 ? static_cast<size_t>(window) : kTlsWindow;
}
