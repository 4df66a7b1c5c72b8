#include "page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

#include "file_write.h"
#include "history.h"
#include "page_lock.h"
#include "render.h"

const char kShareDir[] = "../share";

namespace {

// The page's and the temporary file's names in the share directory.
const char kPageName[] = "eventlog.html";
const char kTmpName[] = "tmp";

// Writes the whole new page to `tmp`: the head, this run's block, the earlier runs of `old`; then syncs it.
bool WritePage(int tmp, int old, const std::string& reply, int period, int logSize, std::string& error) {
  std::string lead = PageHead() + "<b>******** ";
  WriteDateAndTime(lead);
  lead += " ********</b>\n";
  if (!WriteRenderedReply(tmp, std::move(lead), reply, period, error)) return false;
  if (!CarryHistory(old, tmp, static_cast<int64_t>(logSize) * 1024, error)) return false;
  if (fsync(tmp) < 0) return error = ErrnoText(), false;
  return true;
}

// The share directory while this run's temporary file may stand in it, for the signal handler; -1 otherwise.
volatile sig_atomic_t tmpDir = -1;

// Ends the run by a termination signal without leaving the temporary file behind: removes it, then lets
// the signal end the process as it would have, so the scheduler sees the same death.
void RemoveTmpAndDie(int signal) {
  if (tmpDir >= 0) unlinkat(tmpDir, kTmpName, 0);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The signals a scheduler or an admin ends a run with.
const int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// While it lives, those signals remove the temporary file in `dir` before they end the process. Signals
// the run was started with ignored stay ignored. A failure to change or put back a handler is kept in
// `failure` (an errno), for the caller to report.
struct TmpGuard {
  static constexpr size_t kCount = sizeof kEndSignals / sizeof kEndSignals[0];
  struct sigaction previous[kCount];
  size_t changed = 0;  // the handlers read (and replaced unless ignored) so far, in kEndSignals' order
  int failure = 0;
  explicit TmpGuard(int dir) {
    tmpDir = dir;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = RemoveTmpAndDie;
    sigemptyset(&action.sa_mask);
    for (int s : kEndSignals) sigaddset(&action.sa_mask, s);
    for (; changed < kCount; ++changed) {
      if (sigaction(kEndSignals[changed], nullptr, &previous[changed]) < 0) break;
      if (previous[changed].sa_handler != SIG_IGN && sigaction(kEndSignals[changed], &action, nullptr) < 0) break;
    }
    if (changed < kCount) failure = errno;
  }
  // Puts back the handlers it replaced; false with errno set when one cannot be.
  bool Restore() {
    bool ok = true;
    int first = 0;
    for (; changed > 0; --changed)
      if (sigaction(kEndSignals[changed - 1], &previous[changed - 1], nullptr) < 0 && ok) ok = false, first = errno;
    tmpDir = -1;
    if (!ok) errno = first;
    return ok;
  }
  ~TmpGuard() { Restore(); }
};

// Opens the previous page into `fd`, or sets `fd` to -1 when there is none to carry over: no entry under
// its name, a link, or anything but a regular file. It is opened without following a link and without
// waiting, so that a link to another file, a FIFO or a device in its place is never read, and the rename
// replaces the entry itself. Any other failure to open or examine it is false with errno set: a page that
// is there but cannot be read must not be replaced by one that has lost its history.
bool OpenPreviousPage(int dir, int& fd) {
  fd = openat(dir, kPageName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return true;
    // A device or socket may refuse to be opened at all; that is still no page.
    const int saved = errno;
    struct stat st;
    if (fstatat(dir, kPageName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return true;
    errno = saved;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) < 0) {
    const int saved = errno;
    close(fd);
    fd = -1;
    errno = saved;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    fd = -1;
  }
  return true;
}

// Creates this run's temporary file afresh: whatever stands under its name (a leftover of an interrupted
// run, someone else's file, a link) is removed first, and the file is made new, so the run never writes
// through a link nor into a file it did not create. -1 with errno set.
int CreateTmp(int dir) {
  if (unlinkat(dir, kTmpName, 0) < 0 && errno != ENOENT) return -1;
  return openat(dir, kTmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
}

}  // namespace

bool GenerateHtml(const std::string& reply, int period, int logSize, std::string& error, const std::string& shareDir,
                  std::chrono::milliseconds lockWait) {
  int dir = open(shareDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return error = ErrnoText(), false;
  // One run at a time rewrites the page: others wait here, for a bounded time. The lock goes with the descriptor.
  if (!LockWithin(dir, lockWait)) {
    error = ErrnoText();
    close(dir);
    return false;
  }
  int old = -1;
  if (!OpenPreviousPage(dir, old)) {
    error = ErrnoText();
    close(dir);
    return false;
  }
  bool ok;
  {
    TmpGuard guard(dir);
    int tmp = -1;
    ok = guard.failure == 0;
    if (!ok) errno = guard.failure, error = ErrnoText();
    if (ok) {
      tmp = CreateTmp(dir);
      ok = tmp >= 0;
      if (!ok) error = ErrnoText();
    }
    if (ok) ok = WritePage(tmp, old, reply, period, logSize, error);
    if (tmp >= 0 && close(tmp) < 0 && ok) ok = false, error = ErrnoText();
    // The rename replaces the old page in one step: readers see the old page or the new one.
    if (ok && renameat(dir, kTmpName, dir, kPageName) < 0) ok = false, error = ErrnoText();
    if (!ok && tmp >= 0) unlinkat(dir, kTmpName, 0);
    if (!guard.Restore() && ok) ok = false, error = ErrnoText();
  }
  // The replacement is only durable once the directory itself is on the disk.
  if (ok && fsync(dir) < 0) ok = false, error = ErrnoText();
  if (old >= 0) close(old);
  close(dir);
  return ok;
}
