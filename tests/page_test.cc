// The event page: carrying earlier runs over under the budget, and writing the page in place of the old one.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventlog.h"
#include "test_support.h"

namespace {

const std::string kClosing = "</pre>\n</body>\n</html>\n";

// A file in memory holding `content`, positioned at its start.
int MemFile(const std::string& content) {
  int fd = memfd_create("page", 0);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadAll(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Runs CarryHistory from `page` (none when absent) into a fresh file; returns what it wrote.
std::string Carry(const std::optional<std::string>& page, int64_t budget) {
  int in = page ? MemFile(*page) : -1;
  int out = MemFile("");
  std::string error = "untouched";
  EXPECT_TRUE(CarryHistory(in, out, budget, error)) << error;
  EXPECT_EQ(error, "untouched");
  std::string written = ReadAll(out);
  if (in >= 0) close(in);
  close(out);
  return written;
}

// A small previous page; its first asterisk is at index 7 and it has 29 bytes.
const std::string kPage = "<h>\n<b>**x</b>\nabcdef\n</pre>\n";

struct CarryCase {
  const char* name;
  std::optional<std::string> page;
  int64_t budget;
  std::string written;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class CarryHistoryTest : public testing::TestWithParam<CarryCase> {};

TEST_P(CarryHistoryTest, CopiesWithinTheBudget) {
  EXPECT_EQ(Carry(GetParam().page, GetParam().budget), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CarryHistoryTest,
    testing::Values(
        CarryCase{"NoPreviousPage", std::nullopt, 1000, kClosing},
        CarryCase{"EmptyPreviousPage", "", 1000, kClosing},
        CarryCase{"WellUnderBudget", kPage, 1000, "<b>**x</b>\nabcdef\n</pre>\n"},
        CarryCase{"ExactFit", kPage, 28, "<b>**x</b>\nabcdef\n</pre>\n"},
        CarryCase{"OneByteOver", kPage, 27, "<b>**x</b>\nabcdef\n</pre>" + kClosing},
        CarryCase{"CutInsideALine", kPage, 17, "<b>**x</b>\nabc" + kClosing},
        CarryCase{"CutInsideATag", kPage, 11, "<b>**x</</pre>\n</body>\n</html>\n"},
        CarryCase{"OneCharacterAfterTheHead", kPage, 8, "<b>**" + kClosing},
        CarryCase{"HeadReachesTheBudget", kPage, 7, ""},
        CarryCase{"HeadBeyondTheBudget", kPage, 6, kClosing},
        CarryCase{"BudgetZero", kPage, 0, kClosing},
        CarryCase{"NoAsteriskUnderBudget", "<html>\nno star\n", 100, "<b>*"},
        CarryCase{"NoAsteriskExactFit", "<html>\nno star\n", 14, ""},
        CarryCase{"NoAsteriskOverBudget", "<html>\nno star\n", 13, kClosing},
        CarryCase{"OneCharacterPage", "x", 10, "<b>*"},
        CarryCase{"OneCharacterPageBudgetZero", "x", 0, ""},
        CarryCase{"FirstCharacterIsNotUsed", "*", 10, "<b>*"},
        CarryCase{"AsteriskSecond", "**rest", 10, "<b>*rest"},
        // Budgets beyond the 32-bit range: truncated to 32 bits these would be 10 and negative.
        CarryCase{"BudgetAbove4GiB", kPage, (int64_t{1} << 32) + 10, "<b>**x</b>\nabcdef\n</pre>\n"},
        CarryCase{"BudgetOf3GiB", kPage, int64_t{3} << 30, "<b>**x</b>\nabcdef\n</pre>\n"}),
    [](const testing::TestParamInfo<CarryCase>& info) { return std::string(info.param.name); });

TEST(CarryHistory, UnreadablePreviousPageCountsAsAbsent) {
  TempDir dir;
  int in = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(in, 0);
  int out = MemFile("");
  std::string error;
  EXPECT_TRUE(CarryHistory(in, out, 1000, error)) << error;
  EXPECT_EQ(ReadAll(out), kClosing);
  close(in);
  close(out);
}

TEST(CarryHistory, WriteFailureIsReported) {
  int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  for (bool withPage : {false, true}) {
    int in = withPage ? MemFile(kPage) : -1;
    std::string error;
    EXPECT_FALSE(CarryHistory(in, readOnly, 1000, error)) << withPage;
    EXPECT_EQ(error, "Bad file descriptor") << withPage;
    if (in >= 0) close(in);
  }
  close(readOnly);
}

// Pages larger than any read chunk: the asterisk and the cut fall in different chunks and on their edges.
TEST(CarryHistory, PagesOfSeveralMegabytes) {
  const size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t star;  // index of the first asterisk
    int64_t budget;
  } cases[] = {
      {100, INT64_MAX},
      {100, static_cast<int64_t>(kMiB) - 1},
      {100, static_cast<int64_t>(kMiB)},
      {100, static_cast<int64_t>(2 * kMiB) - 1},
      {100, static_cast<int64_t>(2 * kMiB)},
      {100, static_cast<int64_t>(2 * kMiB + kMiB / 2)},
      {kMiB - 1, INT64_MAX},
      {kMiB, INT64_MAX},
      {kMiB + kMiB / 2, static_cast<int64_t>(kMiB)},  // the head alone is over the budget
      {kMiB + kMiB / 2, static_cast<int64_t>(kMiB + kMiB / 2)},  // the head reaches it
      {kMiB + kMiB / 2, static_cast<int64_t>(2 * kMiB + 17)},
  };
  std::string body;
  while (body.size() < 3 * kMiB) body += "Message:       line " + std::to_string(body.size()) + "\n";
  for (const Case& c : cases) {
    std::string page = std::string(c.star, 'h') + "*" + body;
    const int64_t last = static_cast<int64_t>(page.size()) - 1;  // the count of bytes after the first
    const int64_t star = static_cast<int64_t>(c.star);
    std::string expected;
    if (c.budget > star) expected = "<b>*" + page.substr(c.star + 1, static_cast<size_t>(c.budget - star));
    if (last > c.budget && star != c.budget) expected += kClosing;
    EXPECT_TRUE(Carry(page, c.budget) == expected) << "star " << c.star << " budget " << c.budget;
  }
}

// Page writing in a share directory of its own.
class GenerateHtmlTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(share.c_str(), 0755), 0); }

  // Runs GenerateHtml on the test's share directory.
  bool Generate(const std::string& reply, int logSize = 64) {
    error = "untouched";
    return GenerateHtml(reply, 60, logSize, error, share);
  }

  std::string PagePath() const { return share + "/eventlog.html"; }
  std::string TmpPath() const { return share + "/tmp"; }
  std::string Page() const { return ReadFile(PagePath()); }
  bool Exists(const std::string& path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(share))
      names.insert(entry.path().filename().string());
    return names;
  }

  TempDir root;
  const std::string share = root / "share";
  std::string error;
};

// The page with each block's time stamp replaced by "STAMP".
std::string WithoutStamps(const std::string& page) {
  static const std::regex stamp(R"(<b>\*{8} \d\d\.\d\d\.\d{4} \d\d:\d\d \*{8}</b>\n)");
  return std::regex_replace(page, stamp, "<b>******** STAMP ********</b>\n");
}

const std::string kHead =
    "<html>\n<head>\n<title>eventlog messages</title>\n</head>\n<body bgcolor=\"#FFFFFF\">\n"
    "<h1>Eventlog messages</h1>\n<pre>\n";
const std::string kOpening = "<b>******** STAMP ********</b>\n";

const std::string kReply1 = "cname=A;stat=warning;src=S;id=7;type=1;cnt=2;msg=Disk full;;";
const std::string kBlock1 =
    "Computer:      A\nPeriod:        60 minutes\nStatus:        warning\n\nSource:        S\n"
    "Event id:      7\nEvent type:    error\nMessage count: 2\nMessage:       Disk full\n\n";
const std::string kReply2 = "cname=B;stat=error;;";
const std::string kBlock2 = "Computer:      B\nPeriod:        60 minutes\nStatus:        error\n\n";
const std::string kReply3 = "stat=x<y;;";
const std::string kBlock3 = "Status:        x&lt;y\n\n";

TEST_F(GenerateHtmlTest, FirstRunWritesHeadBlockAndClosingLines) {
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(Generate(kReply1)) << error;
  std::time_t after = std::time(nullptr);
  const std::string page = Page();
  EXPECT_EQ(WithoutStamps(page), kHead + kOpening + kBlock1 + kClosing);
  const std::string stamp = page.substr(kHead.size() + 12, 16);
  EXPECT_TRUE(stamp == DateAndTime(before) || stamp == DateAndTime(after)) << stamp;
  EXPECT_EQ(Entries(), std::set<std::string>{"eventlog.html"});  // no temporary or lock file left
}

TEST_F(GenerateHtmlTest, LaterRunsPutTheNewestBlockFirst) {
  ASSERT_TRUE(Generate(kReply1)) << error;
  ASSERT_TRUE(Generate(kReply2)) << error;
  EXPECT_EQ(WithoutStamps(Page()), kHead + kOpening + kBlock2 + kOpening + kBlock1 + kClosing);
  ASSERT_TRUE(Generate(kReply3)) << error;
  EXPECT_EQ(WithoutStamps(Page()), kHead + kOpening + kBlock3 + kOpening + kBlock2 + kOpening + kBlock1 + kClosing);
  EXPECT_EQ(Entries(), std::set<std::string>{"eventlog.html"});
}

TEST_F(GenerateHtmlTest, LogSizeZeroKeepsOnlyTheNewestRun) {
  ASSERT_TRUE(Generate(kReply1)) << error;
  ASSERT_TRUE(Generate(kReply2, 0)) << error;
  EXPECT_EQ(WithoutStamps(Page()), kHead + kOpening + kBlock2 + kClosing);
}

TEST_F(GenerateHtmlTest, BudgetIsLogSizeKiB) {
  // The old page's bytes after its first one: 1024 fit a logsize of 1, 1025 do not.
  const std::string old = kHead + "<b>* old *</b>\n";
  for (size_t extra : {size_t{0}, size_t{1}}) {
    const std::string fill(1025 - old.size() + extra, 'x');
    WriteFile(PagePath(), old + fill);
    ASSERT_TRUE(Generate(kReply2, 1)) << error;
    std::string carried = "<b>* old *</b>\n" + fill;
    if (extra) carried = carried.substr(0, carried.size() - 1) + kClosing;
    EXPECT_EQ(WithoutStamps(Page()), kHead + kOpening + kBlock2 + carried) << extra;
  }
}

TEST_F(GenerateHtmlTest, BudgetDoesNotOverflow) {
  // logsize x 1024 is 4 GiB, 0 in 32-bit arithmetic, and about 2 TiB for the largest logsize.
  for (int logSize : {4194304, INT_MAX}) {
    ASSERT_TRUE(Generate(kReply1)) << error;
    const std::string before = Page();
    ASSERT_TRUE(Generate(kReply2, logSize)) << error;
    EXPECT_EQ(WithoutStamps(Page()), WithoutStamps(kHead + kOpening + kBlock2 + before.substr(kHead.size())))
        << logSize;
    ASSERT_EQ(unlink(PagePath().c_str()), 0);
  }
}

TEST_F(GenerateHtmlTest, NewPageTakesThePlaceOfTheOldFileWhole) {
  // A reader that opened the old page before the run reads it whole afterwards, and the name then stands for
  // another file: the new page is never written into the old page's file, which is left without a name.
  const std::string carried = "<b>* old *</b>\n" + std::string(20000, 'o') + "\n" + kClosing;
  const std::string old = kHead + carried;
  WriteFile(PagePath(), old);
  int reader = open(PagePath().c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  struct stat before, held, after;
  ASSERT_EQ(fstat(reader, &before), 0);
  bool ok = Generate(kReply2);
  std::string read = ReadAll(reader);
  ASSERT_EQ(fstat(reader, &held), 0);
  close(reader);
  ASSERT_TRUE(ok) << error;
  ASSERT_EQ(stat(PagePath().c_str(), &after), 0);
  EXPECT_TRUE(read == old) << "the old page's file was changed: " << read.size() << " bytes, " << old.size()
                           << " before";
  EXPECT_NE(after.st_ino, before.st_ino) << "the page was rewritten in its old file";
  EXPECT_EQ(held.st_nlink, 0u) << "the old page's file is still linked";
  EXPECT_TRUE(WithoutStamps(Page()) == kHead + kOpening + kBlock2 + carried);
  EXPECT_EQ(Entries(), std::set<std::string>{"eventlog.html"});
}

TEST_F(GenerateHtmlTest, FileModeFollowsTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{0, 0664}, {022, 0644}, {077, 0600}};
  for (const Case& c : cases) {
    mode_t saved = umask(c.umask);
    bool ok = Generate(kReply1);
    umask(saved);
    ASSERT_TRUE(ok) << error;
    struct stat st;
    ASSERT_EQ(stat(PagePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << "mode " << (st.st_mode & 07777) << " umask " << c.umask;
    ASSERT_EQ(unlink(PagePath().c_str()), 0);
  }
}

TEST_F(GenerateHtmlTest, MissingShareDirectory) {
  error = "untouched";
  EXPECT_FALSE(GenerateHtml(kReply1, 60, 64, error, root / "nowhere"));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(Exists(root / "nowhere"));
}

TEST_F(GenerateHtmlTest, TmpIsADirectory) {
  const std::string old = kHead + "<b>* old *</b>\nkept\n" + kClosing;
  WriteFile(PagePath(), old);
  ASSERT_EQ(mkdir(TmpPath().c_str(), 0755), 0);
  EXPECT_FALSE(Generate(kReply1));
  EXPECT_EQ(error, "Is a directory");
  EXPECT_EQ(Page(), old);
  struct stat st;
  ASSERT_EQ(stat(TmpPath().c_str(), &st), 0) << "the directory in the way must not be removed";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(GenerateHtmlTest, PageIsADirectory) {
  // The rename cannot replace a directory; the new page is not left behind under the temporary name.
  ASSERT_EQ(mkdir(PagePath().c_str(), 0755), 0);
  EXPECT_FALSE(Generate(kReply1));
  EXPECT_EQ(error, "Is a directory");
  EXPECT_FALSE(Exists(TmpPath()));
  struct stat st;
  ASSERT_EQ(stat(PagePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(GenerateHtmlTest, FileSizeLimitKeepsTheOldPage) {
  const std::string old = kHead + "<b>* old *</b>\nkept\n" + kClosing;
  WriteFile(PagePath(), old);
  // The limit is set in a child of its own, so that it holds for nothing else.
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result[0]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string reported;
    bool ok = GenerateHtml(kReply1, 60, 64, reported, share);
    std::string message = (ok ? "true:" : "false:") + reported;
    ssize_t ignored = write(result[1], message.data(), message.size());
    (void)ignored;
    _exit(0);
  }
  close(result[1]);
  std::string message;
  char buffer[256];
  ssize_t n;
  while ((n = read(result[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<size_t>(n));
  close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(message, "false:File too large");
  EXPECT_EQ(Page(), old);
  EXPECT_FALSE(Exists(TmpPath()));
}

// Another process holding the page lock on `share` until Release(), ten seconds at most.
class HeldLock {
 public:
  explicit HeldLock(const std::string& share) {
    int locked[2];
    if (pipe(locked) != 0 || pipe(release_) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      int dir = open(share.c_str(), O_RDONLY | O_DIRECTORY);
      if (dir < 0 || flock(dir, LOCK_EX) < 0) _exit(1);
      ssize_t ignored = write(locked[1], "L", 1);
      (void)ignored;
      struct pollfd wait = {release_[0], POLLIN, 0};
      poll(&wait, 1, 10000);
      _exit(0);
    }
    close(locked[1]);
    close(release_[0]);
    char byte = 0;
    struct pollfd ready = {locked[0], POLLIN, 0};
    held_ = child_ > 0 && poll(&ready, 1, 10000) == 1 && read(locked[0], &byte, 1) == 1;
    close(locked[0]);
  }
  ~HeldLock() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (child_ <= 0) return;
    ssize_t ignored = write(release_[1], "R", 1);
    (void)ignored;
    close(release_[1]);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

TEST_F(GenerateHtmlTest, WaitsWhileAnotherRunHoldsTheLock) {
  const std::string old = kHead + "<b>* old *</b>\n" + kClosing;
  WriteFile(PagePath(), old);
  HeldLock lock(share);
  ASSERT_TRUE(lock.held());

  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  bool ok = false;
  std::string reported;
  std::thread writer([&] {
    tid = ThreadId();
    ok = GenerateHtml(kReply1, 60, 64, reported, share);
    done = true;
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitForSyscall(tid, SYS_clock_nanosleep)) << "GenerateHtml does not wait for the lock";
  EXPECT_FALSE(done);
  EXPECT_EQ(Page(), old);
  EXPECT_FALSE(Exists(TmpPath())) << "the temporary file is opened before the lock is taken";

  lock.Release();
  writer.join();
  EXPECT_TRUE(ok) << reported;
  EXPECT_EQ(WithoutStamps(Page()), kHead + kOpening + kBlock1 + "<b>* old *</b>\n" + kClosing);
  EXPECT_EQ(Entries(), std::set<std::string>{"eventlog.html"});
}

TEST_F(GenerateHtmlTest, GivesUpWhenTheLockIsHeldTooLong) {
  const std::string old = kHead + "<b>* old *</b>\n" + kClosing;
  WriteFile(PagePath(), old);
  HeldLock lock(share);
  ASSERT_TRUE(lock.held());
  std::string reported;
  EXPECT_FALSE(GenerateHtml(kReply1, 60, 64, reported, share, std::chrono::milliseconds(300)));
  EXPECT_EQ(reported, std::strerror(EWOULDBLOCK));
  EXPECT_EQ(Page(), old);
  EXPECT_EQ(Entries(), std::set<std::string>{"eventlog.html"});
}

}  // namespace
