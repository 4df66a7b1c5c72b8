// Text between the agent and Windows: UTF-8 and UTF-16, system error texts, whole files.
#ifndef EVENTLOG_AGENT_WIN_WIN_TEXT_H_
#define EVENTLOG_AGENT_WIN_WIN_TEXT_H_

#include <windows.h>

#include <string>

/// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(const std::wstring& text);
/// UTF-8 as UTF-16.
std::wstring WideFromUtf8(const std::string& text);
/// The system's text for an error code, with the code: "Access is denied. (error 5)".
std::string SystemErrorText(DWORD code);
/// The whole file's bytes; false with "PATH: reason" in `error`.
bool ReadWholeFile(const std::wstring& path, std::string& content, std::string& error);
/// The rest of the open `file`'s bytes, as ReadWholeFile reads them; `path` names it in `error`.
bool ReadOpenFile(HANDLE file, const std::wstring& path, std::string& content, std::string& error);

#endif  // EVENTLOG_AGENT_WIN_WIN_TEXT_H_
