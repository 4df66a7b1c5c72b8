// Files only SYSTEM and Administrators may read: the agent's password file.
#ifndef EVENTLOG_AGENT_WIN_PROTECTED_FILE_H_
#define EVENTLOG_AGENT_WIN_PROTECTED_FILE_H_

#include <string>

/// Writes `content` to `path` (via a temporary file and a rename), readable and writable by SYSTEM and
/// Administrators only (a protected DACL, nothing inherited).
bool WriteProtectedFile(const std::wstring& path, const std::string& content, std::string& error);
/// Whether no one but SYSTEM and Administrators can read `path`; false with the reason in `error`.
bool OnlyAdministratorsCanRead(const std::wstring& path, std::string& error);

#endif  // EVENTLOG_AGENT_WIN_PROTECTED_FILE_H_
