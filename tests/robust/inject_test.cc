// Whole warning runs of the check with a page to carry over, under faults put into single system calls:
// every call the page writer makes, found in a clean run traced by strace, is made to fail in a run of its
// own (strace --inject); writes that come back short and another user's file linked in as the temporary
// file are brought about by a preloaded library (fault_shim.cc). Whatever fails, the run must end by
// itself, report the failure after the link line or end as the clean run, and leave the old page or the
// whole new page, with nothing else in share/.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

const char kHead[] =
    "<html>\n<head>\n<title>eventlog messages</title>\n</head>\n<body bgcolor=\"#FFFFFF\">\n"
    "<h1>Eventlog messages</h1>\n<pre>\n";
const char kClosing[] = "</pre>\n</body>\n</html>\n";
const char kLink[] = "more info <A HREF=\"http://monitor.example/eventlog.html\">here</A>\n";
const char kErrorLead[] = "Error: cannot write ../share/eventlog.html: ";

// The page with each block's time stamp replaced, so that pages of runs in different minutes compare.
std::string WithoutStamps(const std::string& page) {
  static const std::regex stamp(R"(<b>\*{8} \d\d\.\d\d\.\d{4} \d\d:\d\d \*{8}</b>\n)");
  return std::regex_replace(page, stamp, "<b>******** STAMP ********</b>\n");
}

// An earlier page of more than one read chunk (1 MiB), so that the carry-over reads, writes and copies in
// the kernel, each more than once.
std::string OldPage() {
  std::string old = std::string(kHead) + "<b>******** 01.01.2026 00:00 ********</b>\nComputer:      OLD\n\n";
  for (int i = 0; old.size() < 1500000; ++i)
    old += "Source:        filler " + std::to_string(i) + "\nMessage:       " + std::string(100, 'x') + "\n\n";
  return old + kClosing;
}

// The strace binary on the PATH, or "" without one.
std::string FindStrace() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/strace").c_str(), X_OK) == 0) return dir + "/strace";
  return "";
}

// The sanitizer runtime insists on coming first among the libraries; here the preloaded one does. Its leak
// check stops the process with ptrace, which a process already traced by strace cannot be.
std::string AsanOptions() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
         "verify_asan_link_order=0:detect_leaks=0";
}

// One system call in strace's output.
struct Call {
  std::string name;
  std::string text;  // the call with its arguments, addresses and buffers left out: "name(args)"
  std::string args;  // the arguments as strace wrote them
  std::string result;
  bool injected = false;
};

// The calls in a trace written by strace -o, in order; the lines about signals and the end are left out.
std::vector<Call> ReadTrace(const std::string& path) {
  static const std::regex address("0x[0-9a-f]+");
  static const std::regex structure(R"(\{[^{}]*\})");
  static const std::regex set(R"(\[[^\[\]]*\])");
  // name(args) = result, the result padded to a column: the last ") = " after padding ends the arguments.
  static const std::regex line(R"(^([a-z0-9_]+)\((.*\))\s*= (.*)$)");
  std::vector<Call> calls;
  std::istringstream lines(ReadFile(path));
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;  // signals, the end, resumed calls
    Call call;
    call.name = m[1];
    // A structure, signal set or array the call fills in shows as its address when the call fails.
    call.text = std::regex_replace(
        std::regex_replace(std::regex_replace(m[1].str() + "(" + m[2].str(), address, "0x"), structure, "0x"), set,
        "0x");
    // The bytes of a read or write differ from run to run (time stamps), and a failed read shows none.
    if (call.name == "read" || call.name == "write")
      call.text = call.text.substr(0, call.text.find(',')) + ", ...," + call.text.substr(call.text.rfind(','));
    call.args = m[2];
    call.result = m[3];
    call.injected = call.result.find("(INJECTED)") != std::string::npos;
    calls.push_back(call);
  }
  return calls;
}

// How strace's trace says the process ended: "+++ exited with N +++" or "+++ killed by SIG... +++".
std::string TraceEnd(const std::string& path) {
  std::string data = ReadFile(path);
  size_t at = data.rfind("+++ ");
  return at == std::string::npos ? "" : data.substr(at, data.find('\n', at) - at);
}

// The page writer's share of a traced run: from the open of the share directory to its close.
struct Window {
  size_t begin = 0, end = 0;  // [begin, end) in the trace
  bool found = false;
};

Window PageWriterCalls(const std::vector<Call>& calls) {
  Window window;
  std::string closeDir;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!window.found && calls[i].text.find("\"../share\", O_RDONLY") != std::string::npos &&
        calls[i].result.compare(0, 1, "-") != 0) {
      window.found = true;
      window.begin = i;
      closeDir = "close(" + calls[i].result.substr(0, calls[i].result.find(' ')) + ")";
    } else if (window.found && calls[i].text == closeDir) {
      window.end = i + 1;
      return window;
    }
  }
  window.found = false;
  return window;
}

// The errors each call is made to fail with; EIO for any call not named here.
const std::map<std::string, std::vector<int>> kErrors = {
    {"openat", {EACCES, EMFILE, EINTR}}, {"read", {EIO, EINTR}}, {"write", {EIO, EINTR, ENOSPC}},
    {"copy_file_range", {EIO, EXDEV}},   {"flock", {ENOLCK, EINTR}}, {"mmap", {ENOMEM}},
    {"fsync", {EIO, ENOSPC}},            {"renameat", {EIO, EACCES}}};

// Whether this build runs under AddressSanitizer, as the check then does too.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Calls that map memory. Under the sanitizer they are its allocator's own, which ends the process on a
// refused mapping by design (its report on standard error), so that build leaves them out; without it the
// C library's allocator gets round a refused mapping, and they are made to fail like any other.
bool MapsMemory(const std::string& name) {
  return name == "mmap" || name == "munmap" || name == "mremap" || name == "madvise" || name == "mprotect" ||
         name == "brk";
}

// The failures the check retries or gets round, which must leave no trace in the run's outcome.
bool Retried(const std::string& name, int error) {
  return (error == EINTR && (name == "read" || name == "write" || name == "flock")) ||
         (name == "copy_file_range" && error == EXDEV);
}

const char* ErrnoName(int error) {
  switch (error) {
    case EIO: return "EIO";
    case EINTR: return "EINTR";
    case EACCES: return "EACCES";
    case EMFILE: return "EMFILE";
    case ENOSPC: return "ENOSPC";
    case EXDEV: return "EXDEV";
    case ENOLCK: return "ENOLCK";
    case ENOMEM: return "ENOMEM";
  }
  return "EIO";
}

// Under the sanitizers, UndefinedBehaviorSanitizer's check of an object's dynamic type probes its memory
// through a pipe of its own: pipe2, a write into it, the two closes. The indexes of those calls in `calls`,
// which are the runtime's, not the check's.
std::set<size_t> SanitizerProbes(const std::vector<Call>& calls) {
  std::set<size_t> probes;
  std::set<std::string> fds;  // the open descriptors of such pipes
  static const std::regex pair(R"(^\[(\d+), (\d+)\])");
  for (size_t i = 0; i < calls.size(); ++i) {
    std::smatch m;
    if (calls[i].name == "pipe2" && std::regex_search(calls[i].args, m, pair)) {
      probes.insert(i);
      fds.insert(m[1]);
      fds.insert(m[2]);
      continue;
    }
    const std::string first = calls[i].args.substr(0, calls[i].args.find_first_of(",)"));
    if (fds.count(first) == 0) continue;
    probes.insert(i);
    if (calls[i].name == "close") fds.erase(first);
  }
  return probes;
}

// One call of a clean run made to fail: the call, which of its name's occurrences in the run (from 1), the error.
struct Injection {
  Call call;
  int occurrence;
  int error;
};

// The injections for the calls calls[begin, end): each call with the errors it is made to fail with, counted
// among the calls of its name from the start of the process. Calls that map memory and the sanitizer's own
// probes are left out under the sanitizer (counted in `leftOut`), as are those in `skip`; `seen` counts
// the names in the window.
std::vector<Injection> InjectionsFor(const std::vector<Call>& calls, size_t begin, size_t end,
                                     const std::vector<std::string>& skip, std::map<std::string, int>& seen,
                                     size_t& leftOut) {
  std::vector<Injection> injections;
  std::map<std::string, int> occurrences;
  const std::set<size_t> probes = kSanitized ? SanitizerProbes(calls) : std::set<size_t>();
  for (size_t i = 0; i < end; ++i) {
    // The exec that starts the traced program is not counted by strace's injections: occurrence 1 of
    // execve is the program's own first.
    if (i == 0 && calls[i].name == "execve") continue;
    const int occurrence = ++occurrences[calls[i].name];
    if (i < begin) continue;
    ++seen[calls[i].name];
    if ((kSanitized && (MapsMemory(calls[i].name) || probes.count(i) != 0)) ||
        std::find(skip.begin(), skip.end(), calls[i].name) != skip.end()) {
      ++leftOut;
      continue;
    }
    auto errors = kErrors.find(calls[i].name);
    for (int error : errors == kErrors.end() ? std::vector<int>{EIO} : errors->second)
      injections.push_back({calls[i], occurrence, error});
  }
  return injections;
}

// Runs each injection in a run of its own, 8 at a time, in the root `makeRoot` makes for it, by `run` with
// strace's arguments in front: the failure must hit the call it was meant for (its text the same; with
// `sizesVary`, a readlink's answer or getrandom's bytes are not in a failed call's text, and a read or a
// write may be another one of its name: how many reads TLS's records take on a socket, and so which read
// or write is the Nth, differs from run to run; the run is judged all the same),
// and `judge` checks the run and names its kind of outcome. Prints the calls by name with their errors and
// the number of runs of each kind.
void InjectEach(const std::string& strace, const std::vector<Injection>& injections,
                const std::function<std::string(size_t)>& makeRoot,
                const std::function<Outcome(const std::string&, std::vector<std::string>)>& run,
                const std::function<std::string(const Injection&, const Outcome&, const std::string&)>& judge,
                bool sizesVary = false) {
  auto compared = [&](const Call& call) {
    if (sizesVary && (call.name == "read" || call.name == "write")) return call.name;
    if (sizesVary && call.name == "readlink") return call.text.substr(0, call.text.find(','));
    if (sizesVary && call.name == "getrandom") return call.name + call.text.substr(call.text.find(','));
    return call.text;
  };
  std::mutex mutex;
  std::map<std::string, int> outcomes;  // kind of outcome: runs
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t k; (k = next++) < injections.size();) {
      const Injection& injection = injections[k];
      const std::string what = injection.call.text + " #" + std::to_string(injection.occurrence) + " failing with " +
                               ErrnoName(injection.error);
      SCOPED_TRACE(what);
      const std::string root = makeRoot(k);
      const Outcome outcome = run(root, {strace, "-o", root + "/trace", "-e",
                                         "inject=" + injection.call.name + ":error=" + ErrnoName(injection.error) +
                                             ":when=" + std::to_string(injection.occurrence)});
      // The failure must have hit the call it was meant for, not another one of the same name.
      const std::vector<Call> traced = ReadTrace(root + "/trace");
      std::vector<const Call*> hit;
      for (const Call& call : traced)
        if (call.injected) hit.push_back(&call);
      EXPECT_EQ(hit.size(), 1u);
      if (hit.size() == 1) {
        EXPECT_EQ(compared(*hit[0]), compared(injection.call)) << "the failure hit another call";
      }
      const std::string kind = judge(injection, outcome, root);
      std::lock_guard<std::mutex> lock(mutex);
      ++outcomes[kind];
      if (!::testing::Test::HasFailure()) std::filesystem::remove_all(root);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  const unsigned parallel = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < parallel; ++i) workers.emplace_back(worker);
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("%zu runs with one failing (%.1f s, %u at a time):\n", injections.size(), seconds, parallel);
  std::map<std::string, std::vector<std::string>> byName;
  for (const Injection& injection : injections) byName[injection.call.name].push_back(ErrnoName(injection.error));
  for (const auto& [name, errors] : byName) {
    std::string list;
    for (const std::string& e : errors) list += " " + e;
    std::printf("  %s:%s\n", name.c_str(), list.c_str());
  }
  for (const auto& [kind, count] : outcomes) {
    std::printf("  %s: %d\n", kind.c_str(), count);
    ::testing::Test::RecordProperty(kind, count);
  }
}

// One run of the check in a root of its own laid out as an installation: bin/ (the working directory),
// etc/, share/ holding the old page.
class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(base_ / "reply",
              "cname=PC7;stat=warning;src=Source 7;id=7;type=2;cnt=1;msg=message of the run being tested;;");
    // One agent serves every run, concurrently.
    agent_ = StartBackground({INJECT_AGENT, "--port", "0", "--port-file", base_ / "port", "--reply", base_ / "reply",
                              "--frame", "short", "--connections", "100000", "--timeout", "120"},
                             base_ / "agent.stderr");
    ASSERT_TRUE(WaitPortFile(base_ / "port", agent_, 10, port_));
  }

  void TearDown() override {
    if (agent_ > 0) {
      kill(agent_, SIGKILL);
      int status;
      WaitExit(agent_, 10, status);
    }
  }

  // Makes a fresh root named `name` with the old page; returns its path.
  std::string MakeRoot(const std::string& name) {
    const std::string root = base_ / name;
    for (const char* dir : {"", "/bin", "/etc", "/share"}) mkdir((root + dir).c_str(), 0755);
    WriteFile(root + "/etc/ntpasswd", "secret\n");
    WriteFile(root + "/etc/eventlog.conf",
              "url=http://monitor.example/eventlog.html\nlogsize=100000\n[PC7]\nip=127.0.0.1\nport=" +
                  std::to_string(port_) +
                  "\nperiod=7\napplicationlog=1\nsystemlog=1\nsecuritylog=1\nauditFailure=0\nauditSuccess=0\n"
                  "error=1/5\nwarning=1/5\ninformation=0\n");
    WriteFile(root + "/share/eventlog.html", old_);
    return root;
  }

  // Runs `argv` (the check, or strace in front of it) in the root's bin/ with `env` on top of the test's own.
  Outcome Run(const std::string& root, std::vector<std::string> argv, std::vector<std::string> env = {}) {
    argv.push_back(INJECT_CHECK);
    argv.push_back("PC7");
    Launch launch;
    launch.argv = argv;
    launch.dir = root + "/bin";
    launch.seconds = 60;
    env.push_back(AsanOptions());
    launch.env = env;
    return RunCaptured(launch);
  }

  // Runs the check with the preloaded library set by `env`.
  Outcome RunShimmed(const std::string& root, std::vector<std::string> env) {
    env.push_back(std::string("LD_PRELOAD=") + INJECT_SHIM);
    return Run(root, {}, env);
  }

  TempDir base_;
  pid_t agent_ = -1;
  int port_ = -1;
  const std::string old_ = OldPage();
};

// A finished run against a clean one: true when it ended as the clean run did (same output, the new
// page); false when it reported `error` after the link line, the old page kept or the new one whole in
// place (`keptOld` tells which). Anything else is a test failure.
bool EndedClean(const Outcome& run, const Outcome& clean, const std::string& cleanPage, const std::string& old,
                const std::string& root, int error, bool& keptOld) {
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.signal, 0) << "the run was ended by a signal";
  EXPECT_EQ(run.status, 1) << "not the warning verdict's status";
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ListDir(root + "/share"), std::vector<std::string>{"eventlog.html"});
  const std::string page = ReadFile(root + "/share/eventlog.html");
  keptOld = page == old;
  const bool newPage = !keptOld && WithoutStamps(page) == cleanPage;
  EXPECT_TRUE(keptOld || newPage) << "the page is neither the old page nor the whole new one (" << page.size()
                                  << " bytes)";
  if (run.out == clean.out) {
    EXPECT_TRUE(newPage) << "a run that reports nothing kept the old page";
    return true;
  }
  EXPECT_EQ(run.out, kLink + (kErrorLead + std::string(std::strerror(error))) + "\n");
  return false;
}

TEST_F(Runs, EachCallOfThePageWriterFailingInTurn) {
  const std::string strace = FindStrace();
  if (strace.empty()) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "strace is missing in CI";
    GTEST_SKIP() << "strace is not installed";
  }

  // The clean run, traced: its page-writer calls are the ones to fail, each occurrence of a call in a run
  // of its own. strace counts a call's occurrences from the start of the process.
  const std::string cleanRoot = MakeRoot("clean");
  const Outcome clean = Run(cleanRoot, {strace, "-o", cleanRoot + "/trace"});
  ASSERT_EQ(clean.status, 1) << clean.out << clean.err;
  ASSERT_EQ(clean.out, kLink);
  ASSERT_EQ(clean.err, "");
  const std::string cleanPage = WithoutStamps(ReadFile(cleanRoot + "/share/eventlog.html"));
  ASSERT_EQ(cleanPage.compare(0, sizeof kHead - 1, kHead), 0);
  ASSERT_NE(cleanPage.find("message of the run being tested"), std::string::npos);
  const std::vector<Call> calls = ReadTrace(cleanRoot + "/trace");
  const Window window = PageWriterCalls(calls);
  ASSERT_TRUE(window.found) << "no open and close of ../share in the trace";

  std::map<std::string, int> seen;
  size_t leftOut = 0;
  const std::vector<Injection> injections = InjectionsFor(calls, window.begin, window.end, {}, seen, leftOut);
  // The calls this test relies on seeing, so that a change of the trace's shape cannot empty it unseen.
  for (const char* name : {"flock", "timer_create", "timer_settime", "timer_delete", "rt_sigprocmask", "openat", "read",
                           "write", "copy_file_range", "fsync", "renameat", "close"})
    EXPECT_GT(seen.count(name), 0u) << name << " is not among the page writer's calls";

  std::printf("%zu page-writer calls (%zu mapping memory left out):\n", window.end - window.begin, leftOut);
  InjectEach(
      strace, injections, [&](size_t k) { return MakeRoot("run" + std::to_string(k)); },
      [&](const std::string& root, std::vector<std::string> prefix) { return Run(root, prefix); },
      [&](const Injection& injection, const Outcome& run, const std::string& root) -> std::string {
        EXPECT_EQ(TraceEnd(root + "/trace"), "+++ exited with 1 +++");
        bool keptOld = false;
        const bool asClean = EndedClean(run, clean, cleanPage, old_, root, injection.error, keptOld);
        if (Retried(injection.call.name, injection.error)) {
          EXPECT_TRUE(asClean) << "a failure the check retries changed the run's outcome";
        }
        return asClean ? "as the clean run" : keptOld ? "reported, old page kept" : "reported, new page in place";
      });
}

// Writes that come back short, as some file systems return them: every byte must still reach the page and
// the status line, once and in order.
TEST_F(Runs, ShortWritesEndAsTheCleanRun) {
  const std::string cleanRoot = MakeRoot("clean");
  const Outcome clean = Run(cleanRoot, {});
  ASSERT_EQ(clean.out, kLink);
  const std::string cleanPage = WithoutStamps(ReadFile(cleanRoot + "/share/eventlog.html"));
  const std::string root = MakeRoot("short");
  bool keptOld = false;
  EXPECT_TRUE(EndedClean(RunShimmed(root, {"EVENTLOG_WRITE_CAP=509"}), clean, cleanPage, old_, root, 0, keptOld));
}

// Another user links a file of his in as share/tmp between the check's removal of its temporary file and
// its creation: the check must not write into that file, and reports the failure.
TEST_F(Runs, ForeignFileLinkedAsTemporaryFileIsNotWritten) {
  const std::string root = MakeRoot("race");
  const std::string foreign = root + "/foreign";
  const std::string bytes = "the neighbour's own file\n";
  WriteFile(foreign, bytes);
  // Another owner where the test may give the file away; the race is the same either way.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  const Outcome run = RunShimmed(root, {"EVENTLOG_TMP_RACE=" + foreign});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kLink + std::string(kErrorLead) + "File exists\n");
  EXPECT_TRUE(ReadFile(foreign) == bytes) << "the foreign file was written";
  EXPECT_TRUE(ReadFile(root + "/share/eventlog.html") == old_) << "the old page was replaced";
  struct stat linked, original;
  ASSERT_EQ(stat(foreign.c_str(), &original), 0);
  if (stat((root + "/share/tmp").c_str(), &linked) == 0) {
    EXPECT_EQ(linked.st_ino, original.st_ino) << "share/tmp is no longer the foreign file";
  }
}

// Warning runs for a computer set for TLS, against the stand-in agent speaking TLS with the certificates
// scripts/make-certificates makes.
class TlsRuns : public Runs {
 protected:
  void SetUp() override {
    const TestCertificates& c = TestCertificates::Get();
    WriteFile(base_ / "reply",
              "cname=PC7;stat=warning;src=Source 7;id=7;type=2;cnt=1;msg=message of the run being tested;;");
    agent_ = StartBackground({INJECT_AGENT, "--port-file", base_ / "port", "--reply", base_ / "reply", "--cert",
                              c.File("a", "pc1", "agent.pem"), "--key", c.File("a", "pc1", "agent.key"), "--ca",
                              c.Ca("a"), "--connections", "100000", "--timeout", "120"},
                             base_ / "agent.stderr");
    ASSERT_TRUE(WaitPortFile(base_ / "port", agent_, 10, port_));
  }

  // A root as Runs makes it, with the computer set for TLS.
  std::string MakeTlsRoot(const std::string& name) {
    const std::string root = MakeRoot(name);
    const TestCertificates& c = TestCertificates::Get();
    WriteFile(root + "/etc/eventlog-tls.conf", "[PC7]\nca=" + c.Ca("a") + "\nname=pc1\ncertificate=" +
                                                   c.File("a", "pc1", "check.pem") + "\nkey=" +
                                                   c.File("a", "pc1", "check.key") + "\n");
    return root;
  }
};

// The index in `calls` of the `nth` (from 1) call whose text holds `text`, or calls.size().
size_t NthCallWith(const std::vector<Call>& calls, const std::string& text, int nth) {
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].text.find(text) != std::string::npos && --nth == 0) return i;
  return calls.size();
}

// Every call on the TLS path failing in a run of its own: the check reading the TLS settings and handing
// the run to eventlog-tls, and eventlog-tls from its reading of the settings to the page: the TLS settings
// and files, the connection, the handshake, the framed exchange over TLS. Each run must end as the clean
// run, or with one line telling the failure, status 2, the old page byte for byte and nothing else in share/.
// The dynamic loader's calls between the two programs are left out: a failure there (OpenSSL's library
// missing, say) ends the process inside the loader, before any of the check's code runs. So are futex
// calls, which have no failure their callers can meet (the C library ends the process on one), and brk,
// which the kernel never fails with an error: it answers with the old break, and an error code in its
// place is taken for a new break. A failed read of the password file ends the run with status 1 and the
// system's text, as it always has (Password in doc/04-reference.md).
TEST_F(TlsRuns, EachCallOfTheTlsPathFailingInTurn) {
  const std::string strace = FindStrace();
  if (strace.empty()) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "strace is missing in CI";
    GTEST_SKIP() << "strace is not installed";
  }
  const std::string cleanRoot = MakeTlsRoot("clean");
  const Outcome clean = Run(cleanRoot, {strace, "-o", cleanRoot + "/trace"});
  ASSERT_EQ(clean.status, 1) << clean.out << clean.err;
  ASSERT_EQ(clean.out, kLink);
  ASSERT_EQ(clean.err, "");
  const std::string cleanPage = WithoutStamps(ReadFile(cleanRoot + "/share/eventlog.html"));
  ASSERT_NE(cleanPage.find("message of the run being tested"), std::string::npos);
  const std::vector<Call> calls = ReadTrace(cleanRoot + "/trace");
  const size_t tlsSettings = NthCallWith(calls, "\"../etc/eventlog-tls.conf\"", 1);
  const size_t exec = NthCallWith(calls, "execve(", 2);
  const size_t twin = NthCallWith(calls, "\"../etc/eventlog.conf\"", 2);
  const size_t share = NthCallWith(calls, "\"../share\", O_RDONLY", 1);
  ASSERT_LT(tlsSettings, exec);
  ASSERT_LT(exec, twin);
  ASSERT_LT(twin, share);

  std::map<std::string, int> seen;
  size_t leftOut = 0;
  const std::vector<std::string> skip = {"futex", "brk"};
  std::vector<Injection> injections = InjectionsFor(calls, tlsSettings, exec + 1, skip, seen, leftOut);
  const std::vector<Injection> ofTheTwin = InjectionsFor(calls, twin, share, skip, seen, leftOut);
  injections.insert(injections.end(), ofTheTwin.begin(), ofTheTwin.end());
  for (const char* name : {"readlink", "execve", "openat", "newfstatat", "read", "write", "socket", "connect", "close"})
    EXPECT_GT(seen.count(name), 0u) << name << " is not among the TLS path's calls";

  std::mutex linesMutex;
  std::set<std::string> lines;  // every line a reported run printed
  std::printf("%zu calls on the TLS path (%zu left out):\n", exec + 1 - tlsSettings + share - twin, leftOut);
  InjectEach(
      strace, injections, [&](size_t k) { return MakeTlsRoot("run" + std::to_string(k)); },
      [&](const std::string& root, std::vector<std::string> prefix) { return Run(root, prefix); },
      [&](const Injection& injection, const Outcome& run, const std::string& root) -> std::string {
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.signal, 0) << "the run was ended by a signal";
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(ListDir(root + "/share"), std::vector<std::string>{"eventlog.html"});
        const std::string page = ReadFile(root + "/share/eventlog.html");
        const bool asClean = run.out == clean.out && run.status == 1 && WithoutStamps(page) == cleanPage;
        if (Retried(injection.call.name, injection.error)) {
          EXPECT_TRUE(asClean) << "a failure the check retries changed the run's outcome: " << run.out;
        }
        if (asClean) {
          EXPECT_EQ(TraceEnd(root + "/trace"), "+++ exited with 1 +++");
          return "as the clean run";
        }
        // With fewer reads on the socket than in the clean run, the Nth read is the page writer's: then the
        // run must end as the page writer's failures do.
        if (run.out != clean.out && run.out.rfind(kLink, 0) == 0 && injection.call.name == "read") {
          bool keptOld = false;
          EndedClean(run, clean, cleanPage, old_, root, injection.error, keptOld);
          EXPECT_EQ(TraceEnd(root + "/trace"), "+++ exited with 1 +++");
          return "the page writer's read instead, reported";
        }
        const bool password = run.status == 1 && run.out == std::string(std::strerror(injection.error)) + "\n" &&
                              injection.call.name == "read";
        EXPECT_TRUE(run.status == 2 || password) << run.status << ": " << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << "not one line: " << run.out;
        EXPECT_GT(run.out.size(), 1u) << "an empty line";
        EXPECT_TRUE(page == old_) << "the page is not the old one (" << page.size() << " bytes)";
        EXPECT_EQ(TraceEnd(root + "/trace"), password ? "+++ exited with 1 +++" : "+++ exited with 2 +++");
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.insert(run.out.substr(0, run.out.size() - 1));
        return "reported, old page kept";
      },
      true);
  std::printf("  the lines:\n");
  for (const std::string& line : lines) std::printf("    %s\n", line.c_str());
}

}  // namespace
