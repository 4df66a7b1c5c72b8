#include "tls_program.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "status_line.h"

const char kTlsProgram[] = "eventlog-tls";

// The directory is this program's own as the system knows it, never one taken from the arguments, the
// environment or the working directory.
void RunTlsProgram(char** argv) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof self - 1) {
    PrintLine(std::string("Error: cannot find ") + kTlsProgram + ": " +
              (length < 0 ? std::strerror(errno) : "the check's own path is too long"));
    return;
  }
  std::string path(self, static_cast<size_t>(length));
  path = path.substr(0, path.rfind('/') + 1) + kTlsProgram;
  execv(path.c_str(), argv);
  PrintLine("Error: cannot run " + path + ": " + std::strerror(errno));
}
