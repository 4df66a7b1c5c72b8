// The test build's side of the seam: when the file that the environment variable
// EVENTLOG_AGENT_CLOSE_LISTENER names exists, it is deleted and the server closes its listening socket
// under itself. Only eventlog-agent-fixtures.exe, built for the tests, holds this file.
#include <windows.h>

#include <string>

#include "listener_seam.h"

bool CloseListenerNow() {
  wchar_t path[MAX_PATH];
  DWORD size = GetEnvironmentVariableW(L"EVENTLOG_AGENT_CLOSE_LISTENER", path, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return false;
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES && DeleteFileW(path);
}
