// A library preloaded into the check that brings about what a file system or a hostile neighbour can do and a
// test cannot otherwise time:
//
//   EVENTLOG_WRITE_CAP=N     every write() takes at most N bytes and returns that short count, as a file
//                            system may
//   EVENTLOG_TMP_RACE=PATH   right after an unlinkat() of a name "tmp", whatever its result, a hard link to
//                            PATH is made under that name in the same directory: the race of another user
//                            between the check's removal of its temporary file and its creation
//
// Only calls made through the C library's functions are seen; the check makes these that way.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The cap on one write from the environment, or 0 for none.
size_t WriteCap() {
  const char* cap = getenv("EVENTLOG_WRITE_CAP");
  return cap != nullptr && atol(cap) > 0 ? static_cast<size_t>(atol(cap)) : 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (real == nullptr) return errno = ENOSYS, -1;
  const size_t cap = WriteCap();
  return real(fd, data, cap != 0 && size > cap ? cap : size);
}

int unlinkat(int dir, const char* name, int flags) {
  static auto real = Next<int (*)(int, const char*, int)>("unlinkat");
  if (real == nullptr) return errno = ENOSYS, -1;
  int result = real(dir, name, flags);
  const char* race = getenv("EVENTLOG_TMP_RACE");
  if (race != nullptr && *race != '\0' && strcmp(name, "tmp") == 0) {
    int saved = errno;
    linkat(AT_FDCWD, race, dir, name, 0);
    errno = saved;
  }
  return result;
}

}  // extern "C"
