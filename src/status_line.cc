#include "status_line.h"

#include <unistd.h>

#include "file_write.h"

void PrintLine(const std::string& text) {
  // Straight to the file descriptor: no stream, so no stream set-up at start-up.
  std::string line = text + '\n';
  WriteAll(STDOUT_FILENO, line.data(), line.size());
}
