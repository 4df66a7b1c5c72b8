// Whole runs of the built check for a computer set for TLS: against `openssl s_server` with the certificates
// made by scripts/make-certificates (good, another CA's, another computer's, expired; the check's own
// refused or missing), against agents that speak no or too little TLS, with TLS settings and files that must
// stop the run; through a relay that records the bytes on the wire; and a computer not set for TLS, asked
// exactly as without TLS settings. Every failure is one line on standard output, status 2, and no page.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "test_certificates.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kPassword[] = "pw-Zq7wX3";
const char kMessage[] = "the message text behind the warning";
const char kLink[] = "more info <A HREF=\"http://monitor.example/eventlog.html\">here</A>\n";

// The reply payload of a warning with one record, or of ok.
std::string Payload(bool warning) {
  return warning ? std::string("cname=PC1;stat=warning;src=Disk;id=11;type=2;cnt=1;msg=") + kMessage + ";;"
                 : "cname=PC1;stat=ok;;";
}

// `payload` framed short, as one block: "nbytes=N;" with N the framed length.
std::string ShortFramed(const std::string& payload) {
  std::string framed = "nbytes=000;" + payload;
  const std::string n = std::to_string(framed.size());
  return "nbytes=" + std::string(3 - n.size(), '0') + n + ";" + payload;
}

// Whether `program` is on the PATH.
bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// `openssl s_server` for one connection on an ephemeral port of 127.0.0.1: what the test writes to its
// standard input it sends to the check; what it prints (the check's request among it) goes to a file.
class SServer {
 public:
  ~SServer() { Stop(); }

  bool Start(const std::vector<std::string>& args, const std::string& reply, const std::string& outPath) {
    out_ = outPath;
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(in[0], 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
      execvp("openssl", cargv.data());
      _exit(127);
    }
    close(in[0]);
    close(out);
    stdin_ = in[1];
    if (!reply.empty() && write(stdin_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const std::string text = ReadFile(out_);
      const size_t at = text.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 17);
        return port_ > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  int port() const { return port_; }

  // Everything the server printed so far.
  std::string Output() const { return ReadFile(out_); }

  // Waits at most 5 s for the server to print `text`.
  bool WaitForOutput(const std::string& text) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (Output().find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Ends the server: its input closed, then a bounded wait, then SIGKILL.
  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status;
      if (!WaitExit(pid_, 5, status)) {
        kill(pid_, SIGKILL);
        WaitExit(pid_, 5, status);
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string out_;
};

// The arguments that make s_server an agent with the certificate of `computer` at `site`, requiring the
// check's certificate from site a's CA.
std::vector<std::string> AgentArgs(const std::string& site, const std::string& computer,
                                   std::vector<std::string> more = {}) {
  const TestCertificates& c = TestCertificates::Get();
  std::vector<std::string> args = {"-cert", c.File(site, computer, "agent.pem"), "-key", c.File(site, computer, "agent.key"),
                                   "-CAfile", c.Ca("a"), "-Verify", "1", "-verify_return_error"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A section of etc/eventlog.conf for `computer` at `port`.
std::string ConfigSection(const std::string& computer, int port) {
  return "[" + computer + "]\nip=127.0.0.1\nport=" + std::to_string(port) +
         "\nperiod=60\napplicationlog=1\nsystemlog=1\nsecuritylog=1\nauditFailure=0\nauditSuccess=0\n"
         "error=1/5\nwarning=1/5\ninformation=0\n";
}

// The TLS section of `computer`: site a's CA, the check's certificate of pc1 from `site` (none when empty),
// and `extra` lines.
std::string TlsSection(const std::string& computer, const std::string& site = "a", const std::string& extra = "") {
  const TestCertificates& c = TestCertificates::Get();
  std::string text = "[" + computer + "]\nca=" + c.Ca("a") + "\n" + extra;
  if (!site.empty())
    text += "certificate=" + c.File(site, "pc1", "check.pem") + "\nkey=" + c.File(site, "pc1", "check.key") + "\n";
  return text;
}

// A root laid out as an installation: bin/ (the working directory), etc/, share/.
class Root {
 public:
  Root() {
    for (const char* dir : {"/bin", "/etc", "/share"}) mkdir((dir_.path() + dir).c_str(), 0755);
    WriteFile(dir_ / "etc/ntpasswd", std::string(kPassword) + "\n");
  }
  std::string path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // Writes etc/eventlog.conf with the sections of `computers` at `port`.
  void Config(const std::vector<std::string>& computers, int port) {
    std::string text = "url=http://monitor.example/eventlog.html\nlogsize=100000\n";
    for (const std::string& computer : computers) text += ConfigSection(computer, port);
    WriteFile(dir_ / "etc/eventlog.conf", text);
  }
  // Writes etc/eventlog-tls.conf.
  void Tls(const std::string& text) {
    WriteFile(dir_ / "etc/eventlog-tls.conf", text);
    chmod((dir_ / "etc/eventlog-tls.conf").c_str(), 0644);
  }

  // Runs `check` for `computer` from bin/.
  Outcome Run(const std::string& computer, const std::string& check = TLS_CHECK, bool alarmInReceive = false) {
    Launch launch;
    launch.argv = {check, computer};
    launch.dir = dir_ / "bin";
    launch.alarmInReceive = alarmInReceive;
    return RunCaptured(launch);
  }

 private:
  TempDir dir_;
};

// How a case's agent is played.
enum class Agent {
  kSServer,   // openssl s_server with `args`
  kPlain,     // the stand-in agent, which speaks no TLS
  kRefusing,  // a port that refuses connections: no connection may be made
  kSilent,    // a port that listens and never answers; SIGALRM once the check waits for the handshake
};

struct RunCase {
  const char* what;
  Agent agent;
  std::function<std::vector<std::string>()> args;  // for kSServer
  std::string computer;
  std::function<void(Root&)> tls;                   // writes the TLS settings and files
  bool warning;                                     // the reply's verdict
  std::function<std::string(const Root&)> out;      // the check's whole output
  int status;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.what; }

class RunTest : public testing::TestWithParam<RunCase> {
 protected:
  void SetUp() override {
    if (!OnPath("openssl")) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "openssl is missing in CI";
      GTEST_SKIP() << "openssl is not installed";
    }
  }
};

TEST_P(RunTest, EndsWithItsLine) {
  const RunCase& c = GetParam();
  Root root;
  const std::string reply = ShortFramed(Payload(c.warning));
  SServer server;
  pid_t agent = -1;
  int reserved = -1, listener = -1, port = 0;
  switch (c.agent) {
    case Agent::kSServer:
      ASSERT_TRUE(server.Start(c.args(), reply, root / "s_server.out")) << server.Output();
      port = server.port();
      break;
    case Agent::kPlain:
      // In its demo mode, which reads requests through the agent core as the Windows agent does.
      WriteFile(root / "events", "5\tsystem\tDisk\t11\t2\t1\t" + std::string(kMessage) + "\n");
      WriteFile(root / "passwd", std::string(kPassword) + "\n");
      agent = StartBackground({TLS_AGENT, "--port", "0", "--port-file", root / "port", "--events", root / "events",
                               "--passwd", root / "passwd", "--timeout", "20"},
                              root / "agent.err");
      ASSERT_TRUE(WaitPortFile(root / "port", agent, 10, port));
      break;
    case Agent::kRefusing:
      reserved = ReserveRefusingPort(port);
      ASSERT_GE(reserved, 0);
      break;
    case Agent::kSilent: {
      listener = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(listen(listener, 4), 0);
      ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
      port = ntohs(address.sin_port);
      break;
    }
  }
  root.Config({c.computer}, port);
  c.tls(root);
  WriteFile(root / "share/eventlog.html", "the old page\n");

  const Outcome run = root.Run(c.computer, TLS_CHECK, c.agent == Agent::kSilent);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.out, c.out(root));
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, "");
  if (c.agent == Agent::kSilent) {
    EXPECT_TRUE(run.alarmDelivered);
  }
  // A failed run leaves the page alone; a warning puts the reply's record on it.
  const std::string page = ReadFile(root / "share/eventlog.html");
  if (c.status == 1) {
    EXPECT_NE(page.find(kMessage), std::string::npos) << page;
  } else {
    EXPECT_EQ(page, "the old page\n");
  }
  EXPECT_EQ(ListDir(root / "share"), std::vector<std::string>{"eventlog.html"});
  if (c.agent == Agent::kSServer && c.status != 2) {
    // The agent got the request, password and all, through TLS.
    EXPECT_TRUE(server.WaitForOutput(std::string("id=11;key=") + kPassword + "\n;per=60;")) << server.Output();
  }
  if (agent > 0) {
    kill(agent, SIGKILL);
    int status;
    WaitExit(agent, 5, status);
  }
  if (reserved >= 0) close(reserved);
  if (listener >= 0) close(listener);
}

// The lines a run prints; the CA's path is the test's.
std::function<std::string(const Root&)> Line(const std::string& text) {
  return [text](const Root&) { return text + "\n"; };
}
std::string CaPath() { return TestCertificates::Get().Ca("a"); }

std::function<void(Root&)> Section(const std::string& computer, const std::string& site = "a",
                                   const std::string& extra = "") {
  return [=](Root& root) { root.Tls(TlsSection(computer, site, extra)); };
}

const char kRequired[] =
    "Error: the agent requires the check's certificate, and none is set for pc1 in ../etc/eventlog-tls.conf";

INSTANTIATE_TEST_SUITE_P(
    Tls, RunTest,
    testing::Values(
        RunCase{"ok over TLS", Agent::kSServer, [] { return AgentArgs("a", "pc1"); }, "pc1", Section("pc1"), false,
                Line("Status: OK"), 0},
        RunCase{"a warning over TLS, the agent named by its address", Agent::kSServer,
                [] { return AgentArgs("a", "pc1"); }, "pc1", Section("pc1", "a", "name=127.0.0.1\n"), true,
                [](const Root&) { return std::string(kLink); }, 1},
        RunCase{"the agent's certificate from another CA", Agent::kSServer, [] { return AgentArgs("b", "pc1"); }, "pc1",
                Section("pc1"), false,
                [](const Root&) { return "Error: the agent's certificate is not signed by the CA in " + CaPath() + "\n"; },
                2},
        RunCase{"the agent's certificate for another computer", Agent::kSServer,
                [] { return AgentArgs("a", "other"); }, "pc1", Section("pc1"), false,
                Line("Error: the agent's certificate is not for pc1"), 2},
        RunCase{"the agent's address not in its certificate", Agent::kSServer, [] { return AgentArgs("a", "other"); },
                "pc1", Section("pc1", "a", "name=127.0.0.1\n"), false,
                Line("Error: the agent's certificate is not for 127.0.0.1"), 2},
        RunCase{"the agent's certificate expired", Agent::kSServer, [] { return AgentArgs("a", "old"); }, "old",
                Section("old"), false, Line("Error: the agent's certificate expired on 2021-01-01 00:00 UTC"), 2},
        RunCase{"the check's certificate from another CA", Agent::kSServer, [] { return AgentArgs("a", "pc1"); }, "pc1",
                Section("pc1", "b"), false, Line("Error: the agent refused the check's certificate: unknown CA"), 2},
        RunCase{"the check's certificate expired", Agent::kSServer, [] { return AgentArgs("a", "pc1"); }, "pc1",
                [](Root& root) {
                  const TestCertificates& c = TestCertificates::Get();
                  root.Tls("[pc1]\nca=" + c.Ca("a") + "\ncertificate=" + c.File("a", "old", "check.pem") +
                           "\nkey=" + c.File("a", "old", "check.key") + "\n");
                },
                false, Line("Error: the agent refused the check's certificate: certificate expired"), 2},
        RunCase{"no certificate of the check", Agent::kSServer, [] { return AgentArgs("a", "pc1"); }, "pc1",
                Section("pc1", ""), false, Line(kRequired), 2},
        RunCase{"no certificate of the check, TLS 1.2", Agent::kSServer,
                [] { return AgentArgs("a", "pc1", {"-tls1_2"}); }, "pc1", Section("pc1", ""), false, Line(kRequired), 2},
        RunCase{"an agent of TLS 1.2", Agent::kSServer, [] { return AgentArgs("a", "pc1", {"-tls1_2"}); }, "pc1",
                Section("pc1"), false, Line("Status: OK"), 0},
        RunCase{"a plain agent", Agent::kPlain, nullptr, "pc1", Section("pc1"), true,
                Line("Error: the agent did not answer in TLS"), 2},
        RunCase{"an agent of TLS 1.1 at most", Agent::kSServer,
                [] { return AgentArgs("a", "pc1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}); }, "pc1",
                Section("pc1"), false, Line("Error: the agent speaks no TLS version of 1.2 or later"), 2},
        RunCase{"an agent of anonymous suites only", Agent::kSServer,
                [] { return std::vector<std::string>{"-nocert", "-tls1_2", "-cipher", "aNULL@SECLEVEL=0"}; }, "pc1",
                Section("pc1"), false, Line("Error: the agent ended TLS with the alert: handshake failure"), 2},
        RunCase{"no agent listening", Agent::kRefusing, nullptr, "pc1", Section("pc1"), false,
                Line("Connection refused"), 2},
        RunCase{"an agent silent in the handshake", Agent::kSilent, nullptr, "pc1", Section("pc1"), false,
                Line("Socket timeout after 1000 seconds"), 2},
        RunCase{"the check's key readable by others", Agent::kRefusing, nullptr, "pc1",
                [](Root& root) {
                  const TestCertificates& c = TestCertificates::Get();
                  WriteFile(root / "etc/check.key", TestCertificates::Text(c.File("a", "pc1", "check.key")));
                  chmod((root / "etc/check.key").c_str(), 0644);
                  root.Tls("[pc1]\nca=" + c.Ca("a") + "\ncertificate=" + c.File("a", "pc1", "check.pem") +
                           "\nkey=../etc/check.key\n");
                },
                false, Line("Error: ../etc/check.key can be read by others"), 2},
        RunCase{"the CA file missing", Agent::kRefusing, nullptr, "pc1",
                [](Root& root) { root.Tls("[pc1]\nca=../etc/ca.pem\n"); }, false,
                Line("Error: cannot read ../etc/ca.pem: No such file or directory"), 2},
        RunCase{"the CA file holding no certificate", Agent::kRefusing, nullptr, "pc1",
                [](Root& root) {
                  WriteFile(root / "etc/ca.pem", "nothing\n");
                  root.Tls("[pc1]\nca=../etc/ca.pem\n");
                },
                false, Line("Error: cannot use the CA file ../etc/ca.pem: no certificate in it"), 2},
        RunCase{"a wrong entry in another computer's section", Agent::kRefusing, nullptr, "pc1",
                [](Root& root) { root.Tls(TlsSection("pc1") + "[pc2]\ncafile=/etc/ca.pem\n"); }, false,
                Line("Error in ../etc/eventlog-tls.conf line 6: unknown setting 'cafile='"), 2},
        RunCase{"the TLS settings changeable by others", Agent::kRefusing, nullptr, "pc1",
                [](Root& root) {
                  root.Tls(TlsSection("pc1"));
                  chmod((root / "etc/eventlog-tls.conf").c_str(), 0666);
                },
                false, Line("Error: ../etc/eventlog-tls.conf can be changed by others"), 2},
        RunCase{"the TLS settings a link to nothing", Agent::kRefusing, nullptr, "pc1",
                [](Root& root) { symlink("gone.conf", (root / "etc/eventlog-tls.conf").c_str()); }, false,
                Line("Error: cannot read ../etc/eventlog-tls.conf: No such file or directory"), 2},
        RunCase{"the TLS settings a directory", Agent::kRefusing, nullptr, "pc1",
                [](Root& root) { mkdir((root / "etc/eventlog-tls.conf").c_str(), 0755); }, false,
                Line("Error: cannot read ../etc/eventlog-tls.conf: not a regular file"), 2}));

// The check hands a computer set for TLS to eventlog-tls beside it; without that program the run ends, and
// is never made in clear text.
TEST(TlsProgram, MissingBesideTheCheck) {
  Root root;
  int port = 0;
  const int reserved = ReserveRefusingPort(port);
  root.Config({"pc1"}, port);
  root.Tls(TlsSection("pc1"));
  const std::string lone = root / "bin/eventlog";
  WriteFile(lone, ReadFile(TLS_CHECK));
  chmod(lone.c_str(), 0755);
  const Outcome run = root.Run("pc1", lone);
  EXPECT_EQ(run.out, "Error: cannot run " + (root / "bin/eventlog-tls") + ": No such file or directory\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "");
  close(reserved);
}

// A computer the TLS settings do not name is asked as without them: the same request and acknowledgements,
// the same output and page.
TEST(TlsSettings, AComputerNotNamedIsAskedAsBefore) {
  struct Seen {
    Outcome run;
    std::string request, acks, page;
  };
  auto runWith = [](bool tlsFile) {
    Root root;
    // A long reply, so that the acknowledgements are compared too.
    std::string payload = "cname=PC1;stat=warning";
    for (int i = 0; payload.size() < 5000; ++i)
      payload += ";src=Disk;id=" + std::to_string(i) + ";type=2;cnt=1;msg=message " + std::to_string(i);
    WriteFile(root / "reply", payload + ";;");
    int port = 0;
    pid_t agent = StartBackground({TLS_AGENT, "--port", "0", "--port-file", root / "port", "--reply", root / "reply",
                                   "--record", root / "request", "--acks", root / "acks", "--timeout", "20"},
                                  root / "agent.err");
    EXPECT_TRUE(WaitPortFile(root / "port", agent, 10, port));
    root.Config({"pc1"}, port);
    if (tlsFile) root.Tls(TlsSection("pc2") + "# pc1 is not here\n" + TlsSection("winserver1"));
    Seen seen;
    seen.run = root.Run("pc1");
    int status;
    EXPECT_TRUE(WaitExit(agent, 10, status));
    seen.request = ReadFile(root / "request");
    seen.acks = ReadFile(root / "acks");
    const std::string page = ReadFile(root / "share/eventlog.html");
    seen.page = page.substr(page.find("Computer:"));  // past the time stamp
    return seen;
  };
  const Seen before = runWith(false);
  const Seen after = runWith(true);
  EXPECT_EQ(before.run.out, kLink);
  EXPECT_EQ(after.run.out, before.run.out);
  EXPECT_EQ(after.run.status, before.run.status);
  EXPECT_EQ(after.run.err, "");
  EXPECT_EQ(after.request, before.request);
  EXPECT_NE(before.request.find(std::string("key=") + kPassword), std::string::npos);
  EXPECT_GE(before.acks.size(), 5u);
  EXPECT_EQ(after.acks, before.acks);
  EXPECT_EQ(after.page, before.page);
}

// A relay on 127.0.0.1 between the check and the agent that records every byte each way, of every
// connection the check makes, one after the other.
class Relay {
 public:
  explicit Relay(int agentPort) : agentPort_(agentPort) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Relay() { Finish(); close(listener_); }
  int port() const { return port_; }
  // Ends the relay once the connections it has are over; the check must have ended.
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string toAgent, toCheck;
  int piecesToAgent = 0;
  int connections = 0;

 private:
  void Serve() {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (!stop_ && Clock::now() < deadline) {
      pollfd accepting{listener_, POLLIN, 0};
      if (poll(&accepting, 1, 50) == 1) Pump(accept(listener_, nullptr, nullptr));
    }
  }

  void Pump(int check) {
    ++connections;
    const int agent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(agentPort_));
    if (connect(agent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(check);
      close(agent);
      return;
    }
    pollfd fds[2] = {{check, POLLIN, 0}, {agent, POLLIN, 0}};
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    int open = 2;
    while (open > 0 && Clock::now() < deadline) {
      if (poll(fds, 2, 100) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        const int to = i == 0 ? agent : check;
        if (got <= 0) {
          shutdown(to, SHUT_WR);
          fds[i].fd = -1;
          --open;
          continue;
        }
        (i == 0 ? toAgent : toCheck).append(buffer, static_cast<size_t>(got));
        if (i == 0) ++piecesToAgent;
        if (send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) open = 0;
      }
    }
    close(check);
    close(agent);
  }

  int agentPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Neither the password nor a message text is in any byte on the wire, each way, while the agent got both
// and the page shows the message: with s_server's one block, and with a long reply from the stand-in agent,
// in blocks each waiting for its acknowledgement or sent without waiting. Nor is the password on the wire
// when the agent speaks no TLS: the run ends without it.
TEST(TlsWire, HoldsNeitherPasswordNorMessage) {
  if (!OnPath("openssl")) GTEST_SKIP() << "openssl is not installed";
  const TestCertificates& c = TestCertificates::Get();
  enum Kind { kSServer, kWaiting, kStreaming, kPlain };
  const std::pair<Kind, const char*> kinds[] = {{kSServer, "one block from s_server"},
                                                {kWaiting, "a long reply, each block waiting for its acknowledgement"},
                                                {kStreaming, "a long reply, the blocks sent without waiting"},
                                                {kPlain, "an agent of clear text"}};
  for (const auto& [kind, what] : kinds) {
    SCOPED_TRACE(what);
    Root root;
    SServer server;
    pid_t agent = -1;
    int agentPort = 0;
    std::string payload = Payload(true);
    if (kind == kWaiting || kind == kStreaming) {
      payload = "cname=PC1;stat=warning";
      for (int i = 0; payload.size() < 20000; ++i)
        payload += ";src=Disk;id=" + std::to_string(i) + ";type=2;cnt=1;msg=" + kMessage + " " + std::to_string(i);
      payload += ";;";
      WriteFile(root / "reply", payload);
      std::vector<std::string> argv = {TLS_AGENT, "--port-file", root / "port", "--reply", root / "reply",
                                       "--cert", c.File("a", "pc1", "agent.pem"), "--key", c.File("a", "pc1", "agent.key"),
                                       "--ca", c.Ca("a"), "--record", root / "request", "--timeout", "20"};
      if (kind == kStreaming) argv.push_back("--no-wait");
      agent = StartBackground(argv, root / "agent.err");
      ASSERT_TRUE(WaitPortFile(root / "port", agent, 10, agentPort));
    } else if (kind == kPlain) {
      WriteFile(root / "events", "5\tsystem\tDisk\t11\t2\t1\t" + std::string(kMessage) + "\n");
      WriteFile(root / "passwd", std::string(kPassword) + "\n");
      // It would answer a second connection too, should the check make one.
      agent = StartBackground({TLS_AGENT, "--port", "0", "--port-file", root / "port", "--events", root / "events",
                               "--passwd", root / "passwd", "--connections", "2", "--timeout", "20"},
                              root / "agent.err");
      ASSERT_TRUE(WaitPortFile(root / "port", agent, 10, agentPort));
    } else {
      ASSERT_TRUE(server.Start(AgentArgs("a", "pc1"), ShortFramed(payload), root / "s_server.out"));
      agentPort = server.port();
    }
    Relay relay(agentPort);
    root.Config({"pc1"}, relay.port());
    root.Tls(TlsSection("pc1"));
    WriteFile(root / "share/eventlog.html", "the old page\n");
    const Outcome run = root.Run("pc1");
    EXPECT_EQ(run.err, "");
    relay.Finish();
    const std::string page = ReadFile(root / "share/eventlog.html");
    if (kind == kPlain) {
      EXPECT_EQ(run.out, "Error: the agent did not answer in TLS\n");
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(page, "the old page\n");
    } else {
      EXPECT_EQ(run.out, kLink);
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(page.find(kMessage), std::string::npos);
      std::string received;
      if (kind == kSServer) {
        server.WaitForOutput(std::string("key=") + kPassword);
        received = server.Output();
      } else {
        int status;
        EXPECT_TRUE(WaitExit(agent, 10, status));
        received = ReadFile(root / "request");
      }
      EXPECT_NE(received.find(std::string("key=") + kPassword), std::string::npos) << "the agent did not get it";
      ASSERT_GT(relay.toCheck.size(), 5u);
      EXPECT_EQ(relay.toCheck[0], '\x16') << "the agent's first bytes are no TLS handshake";
    }
    // One connection, whose first bytes are TLS's handshake, whatever the agent.
    EXPECT_EQ(relay.connections, 1);
    ASSERT_GT(relay.toAgent.size(), 5u);
    EXPECT_EQ(relay.toAgent[0], '\x16');
    for (const std::string* bytes : {&relay.toAgent, &relay.toCheck}) {
      EXPECT_EQ(bytes->find(kPassword), std::string::npos) << "the password is on the wire";
      EXPECT_EQ(bytes->find("key="), std::string::npos) << "the request is on the wire";
      EXPECT_EQ(bytes->find("the message text"), std::string::npos) << "a message is on the wire";
      EXPECT_EQ(bytes->find("stat=warning"), std::string::npos) << "the reply is on the wire";
    }
    if (kind == kWaiting) {
      // Each block waited for its acknowledgement, which went over TLS too: many pieces from the check.
      EXPECT_GT(relay.piecesToAgent, 10);
    }
    if (agent > 0) {
      kill(agent, SIGKILL);
      int status;
      WaitExit(agent, 5, status);
    }
  }
}

}  // namespace
