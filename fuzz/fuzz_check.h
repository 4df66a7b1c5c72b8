// What the harnesses share: a hard check and somewhere for the check's printed lines to go.
#ifndef EVENTLOG_FUZZ_FUZZ_CHECK_H_
#define EVENTLOG_FUZZ_FUZZ_CHECK_H_

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

/// Reports a broken promise of the code under test and aborts, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition) \
  do { \
    if (!(condition)) FuzzFail(#condition, __FILE__, __LINE__); \
  } while (0)

/// Prints which check failed on standard error and aborts.
[[noreturn]] inline void FuzzFail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

/// The whole content of file `fd`, read from its start.
inline std::string FileText(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) FuzzFail("fstat", __FILE__, __LINE__);
  std::string text(static_cast<size_t>(info.st_size), '\0');
  if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    FuzzFail("reading a file back", __FILE__, __LINE__);
  return text;
}

/// Standard output kept in memory. The check prints with write(2) on its file descriptor, so the
/// descriptor itself is replaced by a memory file.
class CapturedStdout {
 public:
  /// Puts the memory file in the place of standard output; once, before the first input.
  static void Start() {
    const int fd = memfd_create("fuzz-stdout", MFD_CLOEXEC);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) FuzzFail("memfd_create and dup2 for standard output", __FILE__, __LINE__);
    close(fd);
  }
  /// Forgets what was printed so far.
  static void Clear() {
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
      FuzzFail("clearing standard output", __FILE__, __LINE__);
  }
  /// What was printed since the last Clear.
  static std::string Text() { return FileText(STDOUT_FILENO); }
};

#endif  // EVENTLOG_FUZZ_FUZZ_CHECK_H_
