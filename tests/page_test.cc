// Writing the event page in place of the old one: the new block on top, the history under it, the old page
// kept whole on every failure, one run at a time; and a block large enough to reach the file in pieces.
#include <fcntl.h>
#include <sys/file.h>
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
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "page.h"
#include "render.h"
#include "test_support.h"

namespace {

const std::string kClosing = "</pre>\n</body>\n</html>\n";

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

// The page lock on `share`, held until Release() as another run holds it: through an open of the directory of
// its own, which conflicts with every other open's lock, in this process too.
class HeldLock {
 public:
  explicit HeldLock(const std::string& share) : fd_(open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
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
  EXPECT_TRUE(WaitForSyscall(tid, SYS_flock)) << "GenerateHtml does not wait in flock for the lock";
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

// About `bytes` of event records whose messages hold characters to escape and wrap past column 80.
std::string LongReply(size_t bytes) {
  std::string reply = "cname=PC;stat=warning";
  for (int i = 0; reply.size() < bytes; ++i)
    reply += ";src=Disk;id=" + std::to_string(i) + ";type=" + std::to_string(i % 2 ? 8 : 1) +
             ";cnt=1;msg=The \"volume\" <C:> & its shadow copy; are " + std::string(i % 40, 'x') +
             " nearly full, said the agent in a message long enough to wrap on the page";
  return reply + ";;";
}

TEST(LargePage, BlockHandedToTheFileInPiecesIsTheRenderedReply) {
  TempDir dir;
  const std::string reply = LongReply(3 << 20);  // several pieces of the block
  std::string error;
  ASSERT_TRUE(GenerateHtml(reply, 15, 100, error, dir.path())) << error;

  std::string page = ReadFile(dir / "eventlog.html");
  std::string head = PageHead() + "<b>******** ";
  ASSERT_EQ(page.compare(0, head.size(), head), 0);
  size_t stamp_end = page.find(" ********</b>\n", head.size());
  ASSERT_NE(stamp_end, std::string::npos);
  std::string block;
  RenderReply(reply, 15, block);
  EXPECT_TRUE(page.substr(stamp_end + 14) == block + kClosing) << "the page differs from the rendered reply";
}

}  // namespace
