#include "password.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "status_line.h"
#include "zero_byte.h"

const char kPasswordPath[] = "../etc/ntpasswd";

std::string PasswordFromBytes(const char* data, size_t size) {
  size_t end = 0;
  while (end < size && data[end] != '\n') ++end;
  if (end < size && end > 0 && data[end - 1] == '\r') --end;
  if (end > 18) end = 18;
  std::string key(data, end);
  return CutAtZero(key);
}

// `bytesRead` tells how many bytes the file gave (at most 19). A file that opens but cannot be read, such as a
// directory, ends the process with status 1 after the system's error text.
bool ReadPassword(const char* path, std::string& key, int& bytesRead) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT)
      PrintLine("Error: Password file missing");
    else
      PrintLine(std::string("Error: ") + std::strerror(errno));
    return false;
  }
  // 19 bytes tell the first line apart: 18 bytes of password and a CR LF.
  char buffer[19];
  size_t count = 0;
  while (count < sizeof buffer) {
    ssize_t got = read(fd, buffer + count, sizeof buffer - count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      PrintLine(std::strerror(errno));
      close(fd);
      std::exit(1);
    }
    if (got == 0) break;
    count += static_cast<size_t>(got);
  }
  close(fd);
  bytesRead = static_cast<int>(count);
  key = PasswordFromBytes(buffer, count);
  return true;
}
