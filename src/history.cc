#include "history.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "file_write.h"

namespace {

// Reads the previous page in large chunks, so that a page of any size costs little memory; the buffer is
// taken only when there is a page to read.
struct PageReader {
  int fd;
  std::vector<char> buffer = {};
  size_t pos = 0;
  size_t len = 0;
  int failure = 0;  // the errno of a failed read; nothing more is read after one

  // Writes what is buffered to `out`, no more than `budget` - `n` bytes, adding them to `n`; false on a
  // write error, with errno set.
  bool WriteBuffered(int out, int64_t budget, int64_t& n) {
    size_t chunk = len - pos;
    if (static_cast<int64_t>(chunk) > budget - n) chunk = static_cast<size_t>(budget - n);
    if (!WriteAll(out, buffer.data() + pos, chunk)) return false;
    pos += chunk;
    n += static_cast<int64_t>(chunk);
    return true;
  }

  // Makes at least one byte available; false at the end of the page or on a read error, which `failure` keeps.
  bool Fill() {
    if (pos < len) return true;
    if (fd < 0 || failure != 0) return false;
    if (buffer.empty()) buffer.resize(1 << 20);
    for (;;) {
      ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failure = errno;
      pos = 0;
      len = got > 0 ? static_cast<size_t>(got) : 0;
      return got > 0;
    }
  }

  // Whether a read has failed; if so, `error` is its text.
  bool Failed(std::string& error) const {
    if (failure != 0) error = std::strerror(failure);
    return failure != 0;
  }
};

// Copies from `in` to `out` at their file offsets inside the kernel until `n` reaches `budget` or `in` ends,
// adding what it copies to `n` and starting the writeback of each piece as it goes. Where the kernel
// cannot copy between these two files it stops early, and the caller copies the rest by reading and
// writing. False on a read or write error, with errno set.
bool CopyInKernel(int in, int out, int64_t budget, int64_t& n) {
#if defined(__linux__)
  const int64_t kPiece = 8 << 20;
  while (n < budget) {
    ssize_t got = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(std::min(kPiece, budget - n)), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF;
    if (got == 0) break;
    n += got;
    StartWriteback(out);
  }
#else
  (void)in, (void)out, (void)budget, (void)n;
#endif
  return true;
}

}  // namespace

bool CarryHistory(int in, int out, int64_t budget, std::string& error) {
  PageReader page{in};
  // A page that is there but cannot be read fails the write, from its first byte on: carrying nothing over
  // would drop every earlier run from the page.
  bool history = page.Fill();
  if (page.Failed(error)) return false;
  int64_t n = 0;
  if (history) {
    ++page.pos;  // the first character is not used
    // Pass over the head up to and including the first asterisk. Once the head is longer than the budget
    // nothing of the page is copied, so the pass goes no further: a huge page without "*" costs little.
    while (n <= budget && page.Fill()) {
      const char* start = page.buffer.data() + page.pos;
      size_t window = page.len - page.pos;
      if (budget - n < static_cast<int64_t>(window)) window = static_cast<size_t>(budget - n) + 1;
      const void* star = std::memchr(start, '*', window);
      size_t taken = star ? static_cast<const char*>(star) - start + 1 : window;
      page.pos += taken;
      n += static_cast<int64_t>(taken);
      if (star) break;
    }
    if (page.Failed(error)) return false;
    if (n < budget) {
      if (!WriteAll(out, "<b>*", 4)) return error = ErrnoText(), false;
      // What the head's read brought along first, then the rest from file to file in the kernel, and what
      // the kernel could not copy by reading and writing.
      if (!page.WriteBuffered(out, budget, n)) return error = ErrnoText(), false;
      if (n < budget && !CopyInKernel(in, out, budget, n)) return error = ErrnoText(), false;
      while (n < budget && page.Fill())
        if (!page.WriteBuffered(out, budget, n)) return error = ErrnoText(), false;
      if (n >= budget && page.Fill()) ++n;
    }
    if (page.Failed(error)) return false;
  }
  if (!history || n > budget) {
    static const char kClosing[] = "</pre>\n</body>\n</html>\n";
    if (!WriteAll(out, kClosing, sizeof kClosing - 1)) return error = ErrnoText(), false;
  }
  return true;
}
