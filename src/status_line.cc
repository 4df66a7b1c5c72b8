#include "status_line.h"

#include <unistd.h>

#include <cerrno>

void PrintLine(const std::string& text) {
  // Straight to the file descriptor: no stream, so no stream set-up at start-up; a pipe may take it in parts.
  std::string line = text + '\n';
  const char* data = line.data();
  size_t size = line.size();
  while (size > 0) {
    ssize_t written = write(STDOUT_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}
