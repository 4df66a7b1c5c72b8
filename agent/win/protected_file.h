// Files and folders only SYSTEM and Administrators may read or change: the agent's settings folder, its
// settings, its password file and the files of its TLS (the key, which only they may read).
#ifndef EVENTLOG_AGENT_WIN_PROTECTED_FILE_H_
#define EVENTLOG_AGENT_WIN_PROTECTED_FILE_H_

#include <string>

/// Writes `content` to `path` (via a temporary file and a rename), readable and writable by SYSTEM and
/// Administrators only (a protected DACL, nothing inherited).
bool WriteProtectedFile(const std::wstring& path, const std::string& content, std::string& error);
/// Whether no one but SYSTEM and Administrators can read `path`; false with the reason in `error`.
bool OnlyAdministratorsCanRead(const std::wstring& path, std::string& error);
/// Whether no one but SYSTEM and Administrators can change `path`; false with the reason in `error`.
bool OnlyAdministratorsCanWrite(const std::wstring& path, std::string& error);
/// Reads `path` whole when no one but SYSTEM and Administrators can change it, nor read it where `secret`;
/// the access list judged is the one of the file read, which nobody can replace in between.
bool ReadAdministratorsFile(const std::wstring& path, bool secret, std::string& content, std::string& error);

/// Creates the settings folder `path`, or takes it back: owned by Administrators, open to SYSTEM and
/// Administrators only, nothing inherited. ProgramData lets every user create folders, so a folder made in
/// advance by a user, who would own it and could replace the files in it, is taken back.
bool ProtectDirectory(const std::wstring& path, std::string& error);

#endif  // EVENTLOG_AGENT_WIN_PROTECTED_FILE_H_
