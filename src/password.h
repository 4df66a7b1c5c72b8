// The agent's password, read from the password file.
#ifndef EVENTLOG_PASSWORD_H_
#define EVENTLOG_PASSWORD_H_

#include <cstddef>
#include <string>

/// Where the agent's password is kept, relative to the working directory.
extern const char kPasswordPath[];

/// The password held in the first bytes of a password file: the first line, cut to 18 bytes.
std::string PasswordFromBytes(const char* data, size_t size);

/// Reads the password into `key`; 0 on success, 2 if the file cannot be opened; a read failure exits with 1.
int ChkPasswd(std::string& key, int& keyLength, const char* path = kPasswordPath);

#endif  // EVENTLOG_PASSWORD_H_
