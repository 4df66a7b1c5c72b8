// The agent's password, read from the password file.
#ifndef EVENTLOG_PASSWORD_H_
#define EVENTLOG_PASSWORD_H_

#include <cstddef>
#include <string>

/// Where the agent's password is kept, relative to the working directory.
extern const char kPasswordPath[];

/// The password held in the first bytes of a password file: the first line, cut to 18 bytes.
std::string PasswordFromBytes(const char* data, size_t size);

/// Reads the password at `path` into `key`; false after printing why the file cannot be opened.
bool ReadPassword(const char* path, std::string& key, int& bytesRead);

#endif  // EVENTLOG_PASSWORD_H_
