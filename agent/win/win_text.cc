/*
 * Converts text with the Win32 calls and reads small files whole. Failures in the file readers
 * become "PATH: reason" through SystemErrorText, which itself relies on Utf8FromWide.
 */
#include "win_text.h"

// The first call only measures and the second fills the string. Empty text returns early because
// the API treats a length of zero as an error; a failed measurement also gives an empty string.
std::string Utf8FromWide(const std::wstring& text) {
  if (text.empty()) return "";
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                 nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
  return out;
}

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return L"";
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
  return out;
}

std::string SystemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // No arguments are passed for placeholders such as %1 in a system message, so inserts must be
  // ignored. The system allocates the buffer, hence the LocalFree below.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : L"unknown error";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return Utf8FromWide(text) + " (error " + std::to_string(code) + ")";
}

bool ReadWholeFile(const std::wstring& path, std::string& content, std::string& error) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = Utf8FromWide(path) + ": " + SystemErrorText(GetLastError());
    return false;
  }
  bool ok = ReadOpenFile(file, path, content, error);
  CloseHandle(file);
  return ok;
}

bool ReadOpenFile(HANDLE file, const std::wstring& path, std::string& content, std::string& error) {
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  bool ok = true;
  // Settings and passwords are small; a bigger file is a mistake, not something to load whole.
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0 && data.size() < (1u << 20))
    data.append(buffer, got);
  // Saved at once, since the conversions that build the message could overwrite the thread's last
  // error.
  DWORD code = GetLastError();
  if (!ok) {
    error = Utf8FromWide(path) + ": " + SystemErrorText(code);
    return false;
  }
  // Bytes left over here mean the limit stopped the loop. Exactly 1 MiB is 256 full blocks
  // followed by a read of 0, which passes; one byte more leaves `got` at 1.
  if (got > 0) {
    error = Utf8FromWide(path) + ": larger than 1 MiB";
    return false;
  }
  content = data;
  return true;
}
