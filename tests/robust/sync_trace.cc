// A library preloaded into the check: it records the calls that make a file durable or move it into place,
// in the order they are made, and can make the sync of a file fail.
//
//   EVENTLOG_SYNC_TRACE=FILE   appends one line per call to FILE:
//                              NAME <tab> INODE <tab> PATH <tab> RESULT
//                              fsync and fdatasync: the inode of the descriptor's file and the path it has now;
//                              rename, renameat, renameat2: the inode of the file being moved and its new name
//                              as given; RESULT is 0, or the errno of a failure as -N
//   EVENTLOG_SYNC_FAIL=N       fsync and fdatasync of a regular file fail with errno N instead of syncing
//   EVENTLOG_SYNC_FAIL_DIR=N   the same for a directory
//
// Only calls made through the C library's functions are seen; the check makes all of these that way.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Appends one line to the trace file; the file is opened per line, so no state outlives a call.
void Record(const char* name, ino_t ino, const char* path, int result) {
  const char* trace = getenv("EVENTLOG_SYNC_TRACE");
  if (trace == nullptr || *trace == '\0') return;
  int saved = errno;
  char line[4352];
  int n = snprintf(line, sizeof line, "%s\t%llu\t%s\t%d\n", name, static_cast<unsigned long long>(ino), path,
                   result);
  int fd = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0 && n > 0) {
    ssize_t written = write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line);
    (void)written;
  }
  if (fd >= 0) close(fd);
  errno = saved;
}

// The errno a sync of `fd` is to fail with, or 0 to sync.
int SyncFailure(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  const char* fail = getenv(S_ISDIR(st.st_mode) ? "EVENTLOG_SYNC_FAIL_DIR" : "EVENTLOG_SYNC_FAIL");
  if (fail == nullptr || atoi(fail) <= 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return 0;
  return atoi(fail);
}

int Sync(const char* name, int fd, int (*real)(int)) {
  struct stat st;
  ino_t ino = fstat(fd, &st) == 0 ? st.st_ino : 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  int result;
  if (int failure = SyncFailure(fd)) {
    errno = failure;
    result = -1;
  } else {
    result = real ? real(fd) : (errno = ENOSYS, -1);
  }
  Record(name, ino, path, result == 0 ? 0 : -errno);
  return result;
}

// Records a move of `from` (relative to `fromDir`) to `to`; `move` makes it.
template <typename Move>
int Moved(const char* name, int fromDir, const char* from, const char* to, Move move) {
  struct stat st;
  ino_t ino = fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
  int result = move();
  Record(name, ino, to, result == 0 ? 0 : -errno);
  return result;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto real = Next<int (*)(int)>("fsync");
  return Sync("fsync", fd, real);
}

int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  return Sync("fdatasync", fd, real);
}

int rename(const char* from, const char* to) {
  static auto real = Next<int (*)(const char*, const char*)>("rename");
  return Moved("rename", AT_FDCWD, from, to, [&] { return real ? real(from, to) : (errno = ENOSYS, -1); });
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return Moved("renameat", fromDir, from, to,
               [&] { return real ? real(fromDir, from, toDir, to) : (errno = ENOSYS, -1); });
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  static auto real = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return Moved("renameat2", fromDir, from, to,
               [&] { return real ? real(fromDir, from, toDir, to, flags) : (errno = ENOSYS, -1); });
}

}  // extern "C"
