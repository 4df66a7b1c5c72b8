// Password file and framed transfer with the event-log agent.
#ifndef EVENTLOG_UTIL_H_
#define EVENTLOG_UTIL_H_

#include <cstddef>
#include <optional>
#include <string>

/// Where the agent's password is kept, relative to the working directory.
extern const char kPasswordPath[];

/// Prints one line on standard output and flushes it at once.
void PrintLine(const std::string& text);

/// Reads a number by the atoi rules, saturating at the int limits instead of overflowing.
int ReadInt(const char* text);

/// The password held in the first bytes of a password file: the first line, cut to 18 bytes.
std::string PasswordFromBytes(const char* data, size_t size);

/// Reads the password into `key`; 0 on success, 2 if the file cannot be opened; a read failure exits with 1.
int ChkPasswd(std::string& key, int& keyLength, const char* path = kPasswordPath);

/// Frames `data` and sends it in blocks of at most 1000 bytes, awaiting the agent's acknowledgement between blocks.
bool Send(int& sock, const std::string& data);

/// Receives one reply (unframed, short framed or long framed); nothing after a failure it has printed.
std::optional<std::string> Receive(int& sock);

/// SIGALRM handler: reports the time-out and ends the process with status 2.
void SocketTimeoutHandler(int signal);

#endif  // EVENTLOG_UTIL_H_
