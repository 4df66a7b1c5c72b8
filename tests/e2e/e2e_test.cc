// Runs every case file of the cases directory: the built check in a temporary root against the stand-in agent.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_file.h"
#include "child.h"

namespace fs = std::filesystem;

namespace {

// What a case's setup section asks for besides its files.
struct CaseSetup {
  bool shareMissing = false;
  bool shareTmpDirectory = false;
  bool pageDirectory = false;
  long long fileSizeLimit = -1;
  bool fileSizeSignal = false;
  bool alarm = false;
  bool tmpSymlink = false;       // share/tmp is a link to a file outside share/
  bool tmpHardlink = false;      // share/tmp is a second name of a file outside share/
  bool pageSymlink = false;      // share/eventlog.html is a link to a file outside share/ holding the old page
  bool pageFifo = false;         // share/eventlog.html is a FIFO
  bool pageDevZero = false;      // share/eventlog.html is a link to /dev/zero
  long long pageSparse = -1;     // share/eventlog.html is a sparse file of this many zero bytes
  bool lockHeld = false;         // another process holds the page lock for the whole run
  bool termWhileWriting = false; // SIGTERM once the check holds share/tmp open
  bool tlsAgent = false;         // the agent speaks TLS, with certificates made for the computer
  bool tlsCheck = false;         // etc/eventlog-tls.conf sets the computer for TLS with those certificates
};

bool ParseSetup(const Section* section, CaseSetup& setup, std::string& error) {
  if (section == nullptr) return true;
  std::istringstream lines(section->bytes);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "share-missing") setup.shareMissing = true;
    else if (word == "share-tmp-directory") setup.shareTmpDirectory = true;
    else if (word == "page-directory") setup.pageDirectory = true;
    else if (word == "alarm") setup.alarm = true;
    else if (word == "fsize-signal") setup.fileSizeSignal = true;
    else if (word == "tmp-symlink") setup.tmpSymlink = true;
    else if (word == "tmp-hardlink") setup.tmpHardlink = true;
    else if (word == "page-symlink") setup.pageSymlink = true;
    else if (word == "page-fifo") setup.pageFifo = true;
    else if (word == "page-devzero") setup.pageDevZero = true;
    else if (word == "lock-held") setup.lockHeld = true;
    else if (word == "term-while-writing") setup.termWhileWriting = true;
    else if (word == "tls-agent") setup.tlsAgent = true;
    else if (word == "tls-check") setup.tlsCheck = true;
    else if (word == "page-sparse" && (words >> setup.pageSparse) && setup.pageSparse >= 0) continue;
    else if (word == "fsize" && (words >> setup.fileSizeLimit) && setup.fileSizeLimit >= 0) continue;
    else return error = "unknown setup line: " + line, false;
  }
  return true;
}

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(E2E_CASES_DIR, error))
    if (entry.path().extension() == ".case") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.flush()) << "cannot write " << path;
}

// The file's bytes, or false when there is no readable regular file.
bool ReadBytes(const fs::path& path, std::string& bytes) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// Puts a settings file in place: its text (with the agent's port), or what stands there instead.
void PlaceFile(const Section* section, const fs::path& path, int port) {
  if (section == nullptr || section->marker == "missing") return;
  if (section->marker == "directory") return fs::create_directory(path), void();
  if (section->marker == "symlink-loop") return fs::create_symlink(path.filename(), path), void();
  WriteBytes(path, ReplaceAll(section->bytes, "@PORT@", std::to_string(port)));
}

// The page's time stamp for `when`, as the check writes it.
std::string Stamp(std::time_t when) {
  std::tm local;
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
  return text;
}

// One argument per line of the args section.
std::vector<std::string> Arguments(const std::string& bytes) {
  std::vector<std::string> args;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = std::min(bytes.find('\n', start), bytes.size());
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Runs scripts/make-certificates with `args` from `dir`; false when it fails.
bool MakeCertificates(const fs::path& dir, const std::string& args) {
  const std::string command =
      "cd '" + dir.string() + "' && bash '" E2E_MAKE_CERTIFICATES "' --etc ../etc --check-name monitor.example " + args;
  return std::system(command.c_str()) == 0;
}

// A fresh directory for one case, removed afterwards unless the case failed (then it is kept to look at).
struct Root {
  fs::path path;
  Root() {
    std::string pattern = (fs::path(testing::TempDir()) / "eventlog-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Root() {
    if (path.empty()) return;
    if (testing::Test::HasFailure()) {
      std::cerr << "case root kept in " << path << "\n";
      return;
    }
    std::error_code error;
    fs::remove_all(path, error);
  }
};

// A port that refuses connections, held for the length of one case.
struct PortReservation {
  int fd = -1;
  PortReservation(bool wanted, int& port) {
    if (wanted) fd = ReserveRefusingPort(port);
  }
  ~PortReservation() {
    if (fd >= 0) close(fd);
  }
};

// The agent's process, ended if a case stops before the agent has finished.
struct AgentProcess {
  pid_t pid = -1;
  ~AgentProcess() {
    int status = 0;
    if (pid > 0) WaitExit(pid, 0, status);
  }
};

// The page lock of a share directory, held by the test the way a run holds it.
struct HeldLock {
  int fd = -1;
  bool Take(const fs::path& share) {
    fd = open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
  }
  ~HeldLock() {
    if (fd >= 0) close(fd);
  }
};

class EndToEnd : public testing::TestWithParam<std::string> {};

TEST_P(EndToEnd, Case) {
  Case c;
  std::string error;
  ASSERT_TRUE(ReadCase(std::string(E2E_CASES_DIR) + "/" + GetParam() + ".case", c, error)) << error;
  CaseSetup setup;
  ASSERT_TRUE(ParseSetup(c.Find("setup"), setup, error)) << error;
  SCOPED_TRACE(c.Find("description")->bytes);

  Root root;
  ASSERT_FALSE(root.path.empty());
  const fs::path etc = root.path / "etc", share = root.path / "share", bin = root.path / "bin",
                 agentDir = root.path / "agent";
  for (const fs::path& dir : {etc, bin, agentDir}) fs::create_directory(dir);
  if (!setup.shareMissing) fs::create_directory(share);
  if (setup.shareTmpDirectory) fs::create_directory(share / "tmp");
  if (setup.pageDirectory) fs::create_directory(share / "eventlog.html");
  const Section* oldPage = c.Find("oldpage");
  // Files outside share/ that a hostile entry in share/ points to; the check must leave them as they are.
  const fs::path outside = agentDir / "outside", secret = agentDir / "secret";
  const std::string outsideBytes = "a file the check did not create\n";
  if (setup.tmpSymlink || setup.tmpHardlink) WriteBytes(outside, outsideBytes);
  if (setup.tmpSymlink) fs::create_symlink(outside, share / "tmp");
  if (setup.tmpHardlink) fs::create_hard_link(outside, share / "tmp");
  if (setup.pageSymlink) {
    WriteBytes(secret, oldPage ? oldPage->bytes : "");
    fs::create_symlink(secret, share / "eventlog.html");
  } else if (oldPage) {
    WriteBytes(share / "eventlog.html", oldPage->bytes);
  }
  if (setup.pageFifo) {
    ASSERT_EQ(0, mkfifo((share / "eventlog.html").c_str(), 0664));
  }
  if (setup.pageDevZero) fs::create_symlink("/dev/zero", share / "eventlog.html");
  if (setup.pageSparse >= 0) {
    int fd = open((share / "eventlog.html").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(setup.pageSparse)));
    close(fd);
  }
  HeldLock lock;
  if (setup.lockHeld) {
    ASSERT_TRUE(lock.Take(share)) << "cannot lock share";
  }

  // TLS certificates as an admin makes them, for the computer the check is run for: in etc/tls/, named from
  // bin/ as ../etc/tls/...; the check's settings printed by the same script.
  const std::vector<std::string> args = Arguments(c.Find("args")->bytes);
  const std::string computer = args.empty() ? "" : args[0];
  if (setup.tlsAgent || setup.tlsCheck) {
    ASSERT_TRUE(MakeCertificates(bin, "ca >/dev/null")) << "make-certificates ca";
    ASSERT_TRUE(MakeCertificates(bin, "computer '" + computer + "' --ip 127.0.0.1 >/dev/null"))
        << "make-certificates computer " << computer;
  }
  if (setup.tlsCheck) {
    ASSERT_TRUE(MakeCertificates(bin, "settings '" + computer + "' >../etc/eventlog-tls.conf"))
        << "make-certificates settings";
  }

  // The agent, when the case has one; otherwise the check meets a port on which nothing listens.
  AgentProcess agent;
  int port = -1;
  const Section* options = c.Find("agent");
  PortReservation refusing(options == nullptr, port);
  if (options) {
    const Section* reply = c.Find("reply");
    WriteBytes(agentDir / "reply", reply ? reply->bytes : "");
    std::vector<std::string> argv = {E2E_AGENT, "--port", "0", "--port-file", (agentDir / "port").string(),
                                     "--reply", (agentDir / "reply").string(), "--record",
                                     (agentDir / "request").string(), "--acks", (agentDir / "acks").string(),
                                     "--timeout", "20"};
    std::istringstream words(options->bytes);
    for (std::string word; words >> word;) argv.push_back(word);
    if (setup.tlsAgent) {
      const fs::path tls = etc / "tls";
      argv.insert(argv.end(), {"--cert", (tls / computer / "agent.pem").string(), "--key",
                               (tls / computer / "agent.key").string(), "--ca", (tls / "ca.pem").string()});
    }
    agent.pid = StartBackground(argv, (agentDir / "stderr").string());
    ASSERT_GT(agent.pid, 0);
    ASSERT_TRUE(WaitPortFile((agentDir / "port").string(), agent.pid, 10, port)) << "the agent did not start";
  }
  PlaceFile(c.Find("config"), etc / "eventlog.conf", port);
  PlaceFile(c.Find("passwd"), etc / "ntpasswd", port);

  Launch launch;
  launch.argv = {E2E_CHECK};
  for (const std::string& arg : args) launch.argv.push_back(arg);
  launch.dir = bin.string();
  launch.fileSizeLimit = setup.fileSizeLimit;
  launch.ignoreFileSizeSignal = !setup.fileSizeSignal;
  launch.alarmInReceive = setup.alarm;
  if (setup.termWhileWriting) launch.termWhenOpen = (share / "tmp").string();
  if (setup.lockHeld) launch.seconds = 45;  // the check gives up on the lock after 30 s
  if (setup.pageSparse >= 0) launch.seconds = 5;  // reading the huge page through would take far longer
  const std::time_t before = std::time(nullptr);
  const Outcome outcome = RunCaptured(launch);
  const std::time_t after = std::time(nullptr);

  EXPECT_FALSE(outcome.timedOut) << "the check did not end in time";
  EXPECT_EQ(setup.termWhileWriting ? SIGTERM : 0, outcome.signal) << "the signal that ended the check";
  if (setup.termWhileWriting) {
    EXPECT_TRUE(outcome.termDelivered) << "the check never held share/tmp open";
  }
  EXPECT_EQ(c.Find("stdout")->bytes, outcome.out) << "standard output";
  EXPECT_EQ("", outcome.err) << "standard error";
  EXPECT_EQ(std::atoi(c.Find("status")->bytes.c_str()), outcome.status) << "exit status";
  if (setup.alarm) {
    EXPECT_TRUE(outcome.alarmDelivered) << "the check never blocked in its receive";
  }

  if (agent.pid > 0) {
    int status = 0;
    EXPECT_TRUE(WaitExit(agent.pid, 10, status)) << "the agent did not end after the check";
    agent.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "agent wait status " << status;
    std::string agentErr;
    ReadBytes(agentDir / "stderr", agentErr);
    const Section* expectedErr = c.Find("agent-stderr");
    EXPECT_EQ(expectedErr ? expectedErr->bytes : "", agentErr) << "the agent's standard error";
  }
  std::string bytes;
  if (const Section* request = c.Find("request")) {
    EXPECT_TRUE(ReadBytes(agentDir / "request", bytes)) << "no request recorded";
    EXPECT_EQ(request->bytes, bytes) << "request";
  }
  if (const Section* acks = c.Find("acks")) {
    bytes.clear();
    ReadBytes(agentDir / "acks", bytes);
    EXPECT_EQ(acks->bytes, bytes) << "acknowledgements and whatever the check sent after its request";
  }

  // The share directory: the page as expected (unchanged when the case names none), nothing else left behind.
  if (setup.shareMissing) {
    EXPECT_FALSE(fs::exists(share)) << "share was created";
    return;
  }
  if (setup.tmpSymlink || setup.tmpHardlink) {
    std::string now;
    EXPECT_TRUE(ReadBytes(outside, now) && now == outsideBytes) << "the file share/tmp pointed to was changed";
  }
  if (setup.pageSymlink) {
    std::string now;
    EXPECT_TRUE(ReadBytes(secret, now) && now == (oldPage ? oldPage->bytes : "")) << "the link's target was changed";
    EXPECT_FALSE(fs::is_symlink(share / "eventlog.html")) << "the link was not replaced by the page";
  }
  std::vector<std::string> entries, expected;
  for (const fs::directory_entry& entry : fs::directory_iterator(share)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  const Section* page = c.Find("page");
  if (page || oldPage || setup.pageDirectory || setup.pageSparse >= 0) expected.push_back("eventlog.html");
  if (setup.pageDirectory) {
    EXPECT_TRUE(fs::is_directory(share / "eventlog.html") && fs::is_empty(share / "eventlog.html"))
        << "share/eventlog.html, a directory, was changed";
  }
  if (setup.shareTmpDirectory) {
    expected.push_back("tmp");
    EXPECT_TRUE(fs::is_directory(share / "tmp") && fs::is_empty(share / "tmp")) << "share/tmp was changed";
  }
  EXPECT_EQ(expected, entries) << "files in share";
  std::string actual;
  bool exists = ReadBytes(share / "eventlog.html", actual);
  if (page) {
    EXPECT_TRUE(exists) << "no page written";
    std::string want = ReplaceAll(page->bytes, "@DATE@", Stamp(before));
    if (want != actual) want = ReplaceAll(page->bytes, "@DATE@", Stamp(after));
    EXPECT_EQ(want, actual) << "page";
  } else if (oldPage && !setup.pageSymlink) {
    EXPECT_EQ(oldPage->bytes, actual) << "the previous page was changed";
  }
}

std::string TestName(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, testing::ValuesIn(CaseNames()), TestName);

// A wrong cases path would otherwise pass silently with nothing run.
TEST(EndToEndCases, DirectoryIsFound) { EXPECT_FALSE(CaseNames().empty()) << E2E_CASES_DIR; }

}  // namespace
