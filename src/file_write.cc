#include "file_write.h"

// fcntl.h declares sync_file_range; without it StartWriteback would silently do nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Sends every byte to the file; false on a write error (a short write is continued).
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Starts writing the file's dirty pages to the disk without waiting, so that the disk works while the
// page is still being written and the final fsync has less left to wait for.
void StartWriteback(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

std::string ErrnoText() { return std::strerror(errno); }
