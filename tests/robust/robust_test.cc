// Whole runs of the check under faults that no single case shows: the process killed at random moments
// while it rewrites a large page, many checks for different computers rewriting the page at once, and the
// order of the steps that make the new page durable, seen through a preloaded library (sync_trace.cc).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"

namespace {

const char kHead[] =
    "<html>\n<head>\n<title>eventlog messages</title>\n</head>\n<body bgcolor=\"#FFFFFF\">\n"
    "<h1>Eventlog messages</h1>\n<pre>\n";
const char kClosing[] = "</pre>\n</body>\n</html>\n";

// Reads a whole file in one piece: the pages here are large, and a byte-wise read is slow in sanitizer builds.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(&data[0], static_cast<std::streamsize>(data.size()));
  return data;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// One computer's section of the configuration; its period tells the agent's replies apart.
std::string Section(const std::string& name, int port, int period) {
  return "[" + name + "]\nip=127.0.0.1\nport=" + std::to_string(port) + "\nperiod=" + std::to_string(period) +
         "\napplicationlog=1\nsystemlog=1\nsecuritylog=1\nauditFailure=0\nauditSuccess=0\nerror=1/5\n"
         "warning=1/5\ninformation=0\n";
}

// The block the check writes for the agent's reply to the run with period `n`, time stamp aside.
std::string BlockPattern(int n) {
  std::string k = std::to_string(n);
  return "<b>\\*{8} \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d \\*{8}</b>\nComputer:      PC" + k +
         "\nPeriod:        " + k + " minutes\nStatus:        warning\n\nSource:        Source " + k +
         "\nEvent id:      " + k + "\nEvent type:    warning\nMessage count: 1\nMessage:       message of run " + k +
         " [^\n]*\n\n";
}

// What each run's agent says: a warning whose fields carry the request's period.
const char kReply[] =
    "cname=PC{per};stat=warning;src=Source {per};id={per};type=2;cnt=1;msg=message of run {per} "
    "with some words to make the block longer than one line of text;;";

// A temporary root laid out as an installation: bin/ (the working directory), etc/, share/, agent/.
class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/eventlog-robust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"/bin", "/etc", "/share", "/agent"}) ASSERT_EQ(mkdir((root_ + dir).c_str(), 0755), 0);
    WriteFile(root_ + "/etc/ntpasswd", "secret\n");
    WriteFile(root_ + "/agent/reply", kReply);
  }

  void TearDown() override {
    if (agent_ > 0) {
      kill(agent_, SIGKILL);
      waitpid(agent_, nullptr, 0);
    }
    if (!HasFailure()) std::system(("rm -rf " + root_).c_str());
    else std::printf("root kept: %s\n", root_.c_str());
  }

  // Starts the agent for `connections` connections, its long reply in small blocks; returns its port.
  int StartAgent(int connections, int block) {
    std::vector<std::string> argv = {ROBUST_AGENT, "--port", "0", "--port-file", root_ + "/agent/port",
                                     "--reply", root_ + "/agent/reply", "--frame", "long", "--block",
                                     std::to_string(block), "--connections", std::to_string(connections),
                                     "--timeout", "20"};
    agent_ = StartBackground(argv, root_ + "/agent/stderr");
    int port = -1;
    EXPECT_TRUE(WaitPortFile(root_ + "/agent/port", agent_, 10, port));
    return port;
  }

  std::string Page() const { return ReadFile(root_ + "/share/eventlog.html"); }

  void InterruptRuns(const std::vector<int>& signals);

  std::string root_;
  pid_t agent_ = -1;
};

// Starts the check for `computer` in the root's bin/ with its output discarded.
pid_t StartCheck(const std::string& root, const std::string& computer) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    if (chdir((root + "/bin").c_str()) < 0) _exit(127);
    execl(ROBUST_CHECK, ROBUST_CHECK, computer.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Whether `page` is the page a completed run makes from `old`: the head, one new block, then `old` from its
// newest block on, whole (the budget keeps everything here).
bool IsNextPage(const std::string& page, const std::string& old, int period) {
  size_t star = old.find('*', 1);
  if (star == std::string::npos) return false;
  const std::string carried = "<b>*" + old.substr(star + 1);
  if (page.size() < carried.size() + sizeof kHead || page.compare(0, sizeof kHead - 1, kHead) != 0 ||
      page.compare(page.size() - carried.size(), carried.size(), carried) != 0)
    return false;
  std::string block = page.substr(sizeof kHead - 1, page.size() - carried.size() - (sizeof kHead - 1));
  return std::regex_match(block, std::regex(BlockPattern(period)));
}

// Runs the check 40 times over a large page, each run ended by the next of `signals` at a random moment
// within 1.5 times an undisturbed run. After each, the page must be the old one or the next one, whole; a
// signal that can be caught must also leave no temporary file behind and end the run as that signal does.
void Root::InterruptRuns(const std::vector<int>& signals) {
  int port = StartAgent(1000, 1000);
  ASSERT_GT(port, 0);
  WriteFile(root_ + "/etc/eventlog.conf",
            "url=http://monitor.example/eventlog.html\nlogsize=1000000\n" + Section("PC7", port, 7));

  // A large earlier page, so that the copy and the sync take long enough to be interrupted.
  std::string old = std::string(kHead) + "<b>******** 01.01.2026 00:00 ********</b>\n";
  for (int i = 0; old.size() < 24u << 20; ++i)
    old += "Source:        filler " + std::to_string(i) + "\nMessage:       " + std::string(200, 'x') + "\n\n";
  old += kClosing;
  WriteFile(root_ + "/share/eventlog.html", old);

  // One undisturbed run shows how long a run takes; the signals fall anywhere within that time.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = StartCheck(root_, "PC7");
  int status = 0;
  ASSERT_TRUE(WaitExit(pid, 60, status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::string page = Page();
  ASSERT_TRUE(IsNextPage(page, old, 7));
  old = page;

  std::mt19937 random(20261222);
  std::uniform_int_distribution<long> delay(0, runTime.count() * 3 / 2);
  int keptOld = 0, madeNew = 0;
  for (int round = 0; round < 40; ++round) {
    const int signal = signals[static_cast<size_t>(round) % signals.size()];
    pid = StartCheck(root_, "PC7");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, signal);
    ASSERT_TRUE(WaitExit(pid, 60, status));
    if (signal != SIGKILL) {
      EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signal) || (WIFEXITED(status) && WEXITSTATUS(status) == 1))
          << "round " << round << ": wait status " << status;
      EXPECT_EQ(ListDir(root_ + "/share"), std::vector<std::string>{"eventlog.html"})
          << "round " << round << ": signal " << signal << " left the temporary file";
    }
    page = Page();
    if (page == old) {
      ++keptOld;
    } else {
      ASSERT_TRUE(IsNextPage(page, old, 7)) << "round " << round << ": the page is neither the old nor a new one ("
                                            << page.size() << " bytes, the old one had " << old.size() << ")";
      ++madeNew;
      old = page;
    }
  }
  std::printf("interrupted 40 runs: %d left the old page, %d had already put the new one in place\n", keptOld,
              madeNew);
  RecordProperty("kept_old", keptOld);
  RecordProperty("made_new", madeNew);

  // A run after the interruptions finishes the job and leaves nothing behind.
  pid = StartCheck(root_, "PC7");
  ASSERT_TRUE(WaitExit(pid, 60, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_TRUE(IsNextPage(Page(), old, 7));
  EXPECT_EQ(ListDir(root_ + "/share"), std::vector<std::string>{"eventlog.html"});
}

TEST_F(Root, KilledWhileWritingLeavesOldOrNewPageWhole) { InterruptRuns({SIGKILL}); }

// How schedulers and admins end a check: SIGTERM at a time-out, SIGINT from a terminal, SIGHUP on logout.
TEST_F(Root, TerminatedWhileWritingLeavesNoTemporaryFile) { InterruptRuns({SIGTERM, SIGINT, SIGHUP}); }

TEST_F(Root, ConcurrentRunsKeepEveryBlockOnce) {
  const int kRuns = 64;
  int port = StartAgent(kRuns, 40);
  ASSERT_GT(port, 0);
  std::string conf = "url=http://monitor.example/eventlog.html\nlogsize=100000\n";
  for (int i = 1; i <= kRuns; ++i) conf += Section("PC" + std::to_string(i), port, i);
  WriteFile(root_ + "/etc/eventlog.conf", conf);
  const std::string oldBlocks =
      "<b>******** 02.01.2026 10:00 ********</b>\nComputer:      OLD2\n\n"
      "<b>******** 01.01.2026 09:00 ********</b>\nComputer:      OLD1\n\n";
  WriteFile(root_ + "/share/eventlog.html", kHead + oldBlocks + kClosing);

  std::vector<Outcome> outcomes(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] {
      Launch launch;
      launch.argv = {ROBUST_CHECK, "PC" + std::to_string(i + 1)};
      launch.dir = root_ + "/bin";
      launch.seconds = 60;
      outcomes[i] = RunCaptured(launch);
    });
  for (std::thread& run : runs) run.join();

  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("PC" + std::to_string(i + 1));
    EXPECT_FALSE(outcomes[i].timedOut);
    EXPECT_EQ(outcomes[i].status, 1);
    EXPECT_EQ(outcomes[i].out, "more info <A HREF=\"http://monitor.example/eventlog.html\">here</A>\n");
    EXPECT_EQ(outcomes[i].err, "");
  }

  // The page: one head, the 64 new blocks in some order, the old blocks, one set of closing lines.
  std::string page = Page();
  const std::string tail = oldBlocks + kClosing;
  ASSERT_EQ(page.compare(0, sizeof kHead - 1, kHead), 0);
  ASSERT_GE(page.size(), sizeof kHead - 1 + tail.size());
  ASSERT_EQ(page.compare(page.size() - tail.size(), tail.size(), tail), 0);
  std::string blocks = page.substr(sizeof kHead - 1, page.size() - tail.size() - (sizeof kHead - 1));
  std::set<int> seen;
  std::regex computer("Computer:      PC(\\d+)\n");
  size_t at = 0;
  while (at < blocks.size()) {
    size_t next = blocks.find("<b>********", at + 1);
    if (next == std::string::npos) next = blocks.size();
    std::string block = blocks.substr(at, next - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(block, m, computer)) << block;
    int n = std::stoi(m[1]);
    EXPECT_TRUE(std::regex_match(block, std::regex(BlockPattern(n)))) << block;
    EXPECT_TRUE(seen.insert(n).second) << "PC" << n << " twice";
    at = next;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(ListDir(root_ + "/share"), std::vector<std::string>{"eventlog.html"});
  int status = 0;
  EXPECT_TRUE(WaitExit(agent_, 20, status));
  agent_ = -1;
}

// One call that the preloaded library saw.
struct Call {
  std::string name;            // fsync, fdatasync, rename, renameat or renameat2
  unsigned long long ino = 0;  // the file synced, or the file moved
  std::string path;            // the synced file's path, or the name the file is moved to
  int result = 0;              // 0, or minus the errno of a failure
  bool IsSync() const { return name == "fsync" || name == "fdatasync"; }
  bool IsRenameOntoPage() const {
    static const std::string kPage = "/eventlog.html";  // the name alone, or at the end of a path
    const std::string full = "/" + path;
    return name.compare(0, 6, "rename") == 0 && full.size() >= kPage.size() &&
           full.compare(full.size() - kPage.size(), kPage.size(), kPage) == 0;
  }
};

// Whether one of `calls[from, to)` synced the file `ino` successfully.
bool SyncedOk(const std::vector<Call>& calls, size_t from, size_t to, unsigned long long ino) {
  return std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.begin() + static_cast<std::ptrdiff_t>(to),
                     [ino](const Call& c) { return c.IsSync() && c.ino == ino && c.result == 0; });
}

std::vector<Call> ReadTrace(const std::string& path) {
  std::vector<Call> calls;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Call call;
    std::string ino, result;
    std::getline(fields, call.name, '\t');
    std::getline(fields, ino, '\t');
    std::getline(fields, call.path, '\t');
    std::getline(fields, result);
    call.ino = std::stoull(ino);
    call.result = std::stoi(result);
    calls.push_back(call);
  }
  return calls;
}

unsigned long long Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs of the check for PC7 with the tracing library preloaded.
class Traced : public Root {
 protected:
  void SetUp() override {
    Root::SetUp();
    if (HasFatalFailure()) return;
    int port = StartAgent(1, 1000);
    ASSERT_GT(port, 0);
    WriteFile(root_ + "/etc/eventlog.conf",
              std::string("url=") + kUrl + "\nlogsize=1000\n" + Section("PC7", port, 7));
    WriteFile(root_ + "/share/eventlog.html", old_);
  }

  // Runs the check once with `env` besides the preloaded library; returns the calls it made.
  std::vector<Call> Run(std::vector<std::string> env) {
    Launch launch;
    launch.argv = {ROBUST_CHECK, "PC7"};
    launch.dir = root_ + "/bin";
    // The sanitizer runtime insists on coming first among the libraries; here the preloaded one does.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    env.push_back(std::string("LD_PRELOAD=") + ROBUST_SYNC_TRACE);
    env.push_back("EVENTLOG_SYNC_TRACE=" + root_ + "/trace");
    launch.env = env;
    outcome_ = RunCaptured(launch);
    EXPECT_FALSE(outcome_.timedOut);
    EXPECT_EQ(outcome_.err, "");
    return ReadTrace(root_ + "/trace");
  }

  static constexpr const char* kUrl = "http://monitor.example/eventlog.html";
  const std::string old_ =
      std::string(kHead) + "<b>******** 01.01.2026 00:00 ********</b>\nComputer:      OLD\n\n" + kClosing;
  Outcome outcome_;
};

// The new page is the temporary file, synced and then renamed onto the page's name; the old page's file is
// never written.
TEST_F(Traced, TemporaryFileSyncedBeforeTheRename) {
  const unsigned long long oldPage = Inode(root_ + "/share/eventlog.html");
  std::vector<Call> calls = Run({});
  EXPECT_EQ(outcome_.status, 1);
  EXPECT_EQ(outcome_.out, std::string("more info <A HREF=\"") + kUrl + "\">here</A>\n");
  ASSERT_TRUE(IsNextPage(Page(), old_, 7));
  const unsigned long long newPage = Inode(root_ + "/share/eventlog.html");
  EXPECT_NE(newPage, oldPage) << "the new page was written into the old page's file";

  std::vector<size_t> renames;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].IsRenameOntoPage()) renames.push_back(i);
  ASSERT_EQ(renames.size(), 1u) << "the new page must come into place by one rename onto its name";
  const Call& rename = calls[renames[0]];
  EXPECT_EQ(rename.result, 0);
  EXPECT_EQ(rename.ino, newPage) << "the page is not the file that was renamed onto it";
  EXPECT_TRUE(SyncedOk(calls, 0, renames[0], rename.ino)) << "the temporary file is not synced before it is renamed onto the page";
}

TEST_F(Traced, DirectorySyncedAfterRename) {
  const unsigned long long share = Inode(root_ + "/share");
  std::vector<Call> calls = Run({});
  EXPECT_EQ(outcome_.status, 1);
  size_t rename = calls.size();
  for (size_t i = 0; i < calls.size() && rename == calls.size(); ++i)
    if (calls[i].IsRenameOntoPage() && calls[i].result == 0) rename = i;
  ASSERT_LT(rename, calls.size()) << "no rename onto the page";
  EXPECT_TRUE(SyncedOk(calls, rename + 1, calls.size(), share)) << "the share directory is not synced after the rename";
}

// A failed sync is reported after the link line, with the verdict's status and nothing left in share/. When
// the temporary file's sync fails the old page stays and nothing is renamed onto it; when the directory's
// sync fails the new page is already in place, but its replacement may not survive a power loss.
struct FailedSync {
  const char* variable;  // the library's setting that makes the sync fail
  bool oldPageKept;
};

class TracedFailure : public Traced, public testing::WithParamInterface<FailedSync> {};

TEST_P(TracedFailure, IsReportedAfterTheLink) {
  std::vector<Call> calls = Run({std::string(GetParam().variable) + "=" + std::to_string(EIO)});
  EXPECT_EQ(outcome_.status, 1) << "the verdict's status";
  EXPECT_EQ(outcome_.out, std::string("more info <A HREF=\"") + kUrl +
                              "\">here</A>\nError: cannot write ../share/eventlog.html: Input/output error\n");
  EXPECT_EQ(Page() == old_, GetParam().oldPageKept);
  EXPECT_EQ(ListDir(root_ + "/share"), std::vector<std::string>{"eventlog.html"});
  bool failed = false;
  for (const Call& call : calls) {
    failed = failed || (call.IsSync() && call.result == -EIO);
    if (GetParam().oldPageKept) {
      EXPECT_FALSE(call.IsRenameOntoPage()) << "a page whose sync failed was renamed into place";
    }
  }
  EXPECT_TRUE(failed) << "no sync was made to fail";
}

INSTANTIATE_TEST_SUITE_P(Syncs, TracedFailure,
                         testing::Values(FailedSync{"EVENTLOG_SYNC_FAIL", true}, FailedSync{"EVENTLOG_SYNC_FAIL_DIR", false}),
                         [](const testing::TestParamInfo<FailedSync>& info) {
                           return std::string(info.param.oldPageKept ? "TemporaryFile" : "Directory");
                         });

}  // namespace
