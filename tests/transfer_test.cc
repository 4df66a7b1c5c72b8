// The framed transfer over a connected socket pair, with a scripted agent on the other end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "transfer.h"

#if defined(__SANITIZE_ADDRESS__)
#define EVENTLOG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EVENTLOG_TEST_ASAN 1
#endif
#endif

namespace {

// Bounds a blocking receive or send on `fd`, so that a test fails instead of hanging.
void SetTimeout(int fd, double seconds) {
  timeval limit;
  limit.tv_sec = static_cast<time_t>(seconds);
  limit.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(limit.tv_sec)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A connected pair: the check's end for Send and Receive, and the agent's end.
struct Link {
  explicit Link(double checkTimeout = 5) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      check = fds[0];
      agent = fds[1];
      SetTimeout(check, checkTimeout);
      SetTimeout(agent, 5);
    }
  }
  ~Link() {
    CloseCheck();
    if (agent >= 0) close(agent);
  }
  void CloseCheck() {
    if (check >= 0) close(check);
    check = -1;
  }
  int check = -1;
  int agent = -1;
};

// `prefix` filled up with `fill` to `size` bytes.
std::string Pad(const std::string& prefix, size_t size, char fill) {
  return prefix + std::string(size - prefix.size(), fill);
}

// What the agent saw of the check's acknowledgements.
struct Acks {
  int ones = 0;       // acknowledgements "1"
  std::string other;  // any other byte the check sent
};

// Sends `blocks`, each one after the acknowledgement of the one before; then, when `close`, ends its side.
// Counts every acknowledgement until the check's end closes.
void ScriptedAgent(int fd, const std::vector<std::string>& blocks, bool close, Acks& acks) {
  auto readAck = [&]() {
    char byte;
    if (recv(fd, &byte, 1, 0) != 1) return false;
    if (byte == '1')
      ++acks.ones;
    else
      acks.other += byte;
    return true;
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0 && !readAck()) return;
    if (send(fd, blocks[i].data(), blocks[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(blocks[i].size())) return;
  }
  if (close) shutdown(fd, SHUT_WR);
  while (readAck()) {
  }
}

struct ReceiveCase {
  const char* name;
  std::vector<std::string> blocks;
  bool close;
  std::optional<std::string> reply;
  std::string printed;
  int acks;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ReceiveTest : public testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveTest, CollectsTheReply) {
  const ReceiveCase& c = GetParam();
  Link link;
  Acks acks;
  std::thread agent(ScriptedAgent, link.agent, std::cref(c.blocks), c.close, std::ref(acks));
  testing::internal::CaptureStdout();
  std::optional<std::string> reply = Receive(link.check);
  std::string printed = testing::internal::GetCapturedStdout();
  link.CloseCheck();
  agent.join();
  EXPECT_EQ(reply.has_value(), c.reply.has_value());
  if (reply && c.reply) {
    EXPECT_TRUE(*reply == *c.reply) << "got " << reply->size() << " bytes: " << *reply;
  }
  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(acks.ones, c.acks);
  EXPECT_EQ(acks.other, "");
}

const std::string kLong = Pad("nbytes=1500;cname=A;stat=warning;src=S;msg=", 1000, 'm');
const std::string kLong3 = Pad("nbytes=3000;cname=A;stat=warning;src=S;msg=", 1000, 'm');
const std::string kSplit = Pad("nbytes=2000;stat=warning;msg=", 999, 'm') + ";";
const std::string kOpen = Pad("nbytes=5000;stat=warning;msg=", 1000, 'm');
const std::string kFull1000 = Pad("nbytes=1000;stat=warning;msg=", 1000, 'x');
const std::string kFull1010 = Pad("nbytes=1010;stat=warning;msg=", 1000, 'x');
const std::string kFull1011 = Pad("nbytes=1011;stat=warning;msg=", 1000, 'x');
const std::string kHuge = Pad("nbytes=99999999999999999999;stat=warning;msg=", 1000, 'x');
const std::string kZero = Pad(std::string("nbytes=1100;stat=warning;\0", 26), 1000, 'z');

INSTANTIATE_TEST_SUITE_P(
    Framings, ReceiveTest,
    testing::Values(
        ReceiveCase{"Unframed", {"cname=A;stat=ok;;"}, false, "cname=A;stat=ok;;", "", 0},
        ReceiveCase{"UnframedWithoutTerminator", {"stat=warning"}, false, "stat=warning", "", 0},
        ReceiveCase{"ShortFramed999", {"nbytes=999;cname=A;stat=warning;;"}, false,
                    "nbytes=999;cname=A;stat=warning;;", "", 0},
        ReceiveCase{"ShortFramedWithoutTerminator", {"nbytes=40;stat=error"}, false, "nbytes=40;stat=error", "", 0},
        ReceiveCase{"NegativeSize", {"nbytes=-1000;stat=error;;"}, false, "nbytes=-1000;stat=error;;", "", 0},
        ReceiveCase{"SizeWithoutDigits", {"nbytes=many;stat=error;;"}, false, "nbytes=many;stat=error;;", "", 0},
        ReceiveCase{"LongInTwoBlocks", {kLong, "tail;;"}, false, kLong + "tail;;", "", 1},
        ReceiveCase{"LongInThreeBlocks", {kLong3, std::string(1000, 'n'), "end;;"}, false,
                    kLong3 + std::string(1000, 'n') + "end;;", "", 2},
        ReceiveCase{"TerminatorSplitAcrossBlocks", {kSplit, ";after"}, false, kSplit + ";", "", 1},
        ReceiveCase{"BytesAfterTheTerminatorDropped", {kLong, "x;;junk"}, false, kLong + "x;;", "", 1},
        ReceiveCase{"ClosedBeforeAnything", {}, true, "", "", 0},
        ReceiveCase{"ClosedInsideALongReply", {kOpen, std::string(1000, 'n')}, true, std::nullopt,
                    "Error in Receive\n", 2},
        ReceiveCase{"WholeLongReplyInFirstBlockThenClosed", {"nbytes=1000;cname=A;stat=warning;;"}, true,
                    "nbytes=1000;cname=A;stat=warning;;", "", 1},
        ReceiveCase{"WholeLongReplyInFirstBlockThenMore", {"nbytes=1000;stat=warning;;tail", "more"}, false,
                    "nbytes=1000;stat=warning;;", "", 1},
        ReceiveCase{"AnnouncedSizeFilledWithoutTerminator", {kFull1000, ";;"}, false, std::nullopt,
                    "Error in Receive\n", 1},
        ReceiveCase{"TerminatorJustBeyondTheAnnouncedSize", {kFull1010, "123456789;;"}, false, std::nullopt,
                    "Error in Receive\n", 1},
        ReceiveCase{"TerminatorEndingAtTheAnnouncedSize", {kFull1011, "123456789;;"}, false,
                    kFull1011 + "123456789;;", "", 1},
        ReceiveCase{"HugeAnnouncedSize", {kHuge, "end;;"}, false, kHuge + "end;;", "", 1},
        // The reply ends at its first zero byte, but the terminator is looked for over every byte.
        ReceiveCase{"ZeroByteInALongReply", {kZero, "tail;;"}, false, "nbytes=1100;stat=warning;", "", 1},
        ReceiveCase{"ZeroByteUnframed", {std::string("stat=ok;\0junk;;", 15)}, false, "stat=ok;", "", 0},
        ReceiveCase{"ZeroByteShortFramed", {std::string("nbytes=50;stat=ok;\0x", 20)}, false, "nbytes=50;stat=ok;",
                    "", 0}),
    [](const testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

// The terminator is found wherever it falls in a block, with lone ";" before it, and not before it arrives.
TEST(Receive, TerminatorAtEveryOffsetOfABlock) {
  for (size_t at = 0; at + 2 <= 1000; ++at) {
    std::string second(1000, 'n');
    for (size_t i = 1; i < at; i += 7) second[i] = ';';  // lone separators, never two in a row
    second.replace(at, 2, ";;");
    if (at > 0) second[at - 1] = 'n';
    const std::vector<std::string> blocks = {kOpen, second, "never read;;"};
    Link link;
    Acks acks;
    std::thread agent(ScriptedAgent, link.agent, std::cref(blocks), false, std::ref(acks));
    std::optional<std::string> reply = Receive(link.check);
    link.CloseCheck();
    agent.join();
    ASSERT_TRUE(reply.has_value()) << "terminator at " << at;
    EXPECT_TRUE(*reply == kOpen + second.substr(0, at + 2)) << "terminator at " << at << ": " << reply->size();
    EXPECT_EQ(acks.ones, 1) << "terminator at " << at;
  }
}

TEST(Receive, FailedReceiveIsReported) {
  // The first wait, and a wait inside a long reply, end in a receive error (the socket's own time-out here).
  for (bool inLongReply : {false, true}) {
    Link link(0.2);
    Acks acks;
    std::vector<std::string> blocks;
    if (inLongReply) blocks.push_back(kOpen);
    std::thread agent(ScriptedAgent, link.agent, std::cref(blocks), false, std::ref(acks));
    testing::internal::CaptureStdout();
    std::optional<std::string> reply = Receive(link.check);
    std::string printed = testing::internal::GetCapturedStdout();
    link.CloseCheck();
    agent.join();
    EXPECT_FALSE(reply.has_value()) << inLongReply;
    EXPECT_EQ(printed, "Resource temporarily unavailable\n") << inLongReply;
    EXPECT_EQ(acks.ones, inLongReply ? 1 : 0);
  }
}

TEST(Receive, EveryWaitRunsUnderTheAlarm) {
  Link link;
  const pid_t checkThread = ThreadId();
  std::vector<unsigned> armed;
  std::thread agent([&] {
    char byte;
    for (const std::string& block : {kLong, std::string("tail;;")}) {
      // Before the second block, the acknowledgement shows that the first wait is over.
      if (block != kLong && recv(link.agent, &byte, 1, 0) != 1) break;
      if (!WaitForSyscall(checkThread, SYS_recvfrom)) break;
      unsigned left = AlarmLeft();
      armed.push_back(left);
      send(link.agent, block.data(), block.size(), MSG_NOSIGNAL);
    }
    while (recv(link.agent, &byte, 1, 0) == 1) {
    }
  });
  std::optional<std::string> reply = Receive(link.check);
  unsigned leftAfter = alarm(0);
  link.CloseCheck();
  agent.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, kLong + "tail;;");
  ASSERT_EQ(armed.size(), 2u);
  for (unsigned left : armed) EXPECT_TRUE(left > 990 && left <= 1000) << left;
  EXPECT_EQ(leftAfter, 0u) << "the alarm stays armed after the wait";
  struct sigaction action;
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, &SocketTimeoutHandler);
}

TEST(Receive, BlockedAcknowledgementWaitsUnderAnAlarmOfItsOwn) {
  // The agent sends blocks without reading the acknowledgements until the check's send blocks. Before each
  // block it sets the alarm back to 500 s, as if the receive had waited that long: the blocked send must
  // have a full 1000 s of its own.
  Link link;
  int small = 1;
  ASSERT_EQ(setsockopt(link.check, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const pid_t checkThread = ThreadId();
  const std::string opening = Pad("nbytes=20000000;cname=A;stat=warning;msg=", 1000, 'm');
  const std::string middle(1000, 'm');
  std::string sent;
  int blocks = 0, ones = 0;
  unsigned leftInSend = 0;
  std::thread agent([&] {
    char byte;
    for (; blocks < 10000; ++blocks) {
      const long call = WaitForSyscallIn(checkThread, {SYS_recvfrom, SYS_sendto});
      if (call == SYS_sendto) {
        leftInSend = AlarmLeft();
        break;
      }
      if (call != SYS_recvfrom) return;
      alarm(500);
      const std::string& block = blocks == 0 ? opening : middle;
      if (send(link.agent, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) return;
      sent += block;
    }
    while (ones < blocks && recv(link.agent, &byte, 1, 0) == 1) ones += byte == '1';
    if (!WaitForSyscall(checkThread, SYS_recvfrom)) return;
    send(link.agent, "x;;", 3, MSG_NOSIGNAL);
    while (recv(link.agent, &byte, 1, 0) == 1) ones += byte == '1';
  });
  std::optional<std::string> reply = Receive(link.check);
  unsigned leftAfter = alarm(0);
  link.CloseCheck();
  agent.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(*reply == sent + "x;;") << reply->size() << " bytes";
  ASSERT_LT(blocks, 10000) << "the acknowledgement never blocked";
  EXPECT_TRUE(leftInSend > 990 && leftInSend <= 1000) << leftInSend;
  EXPECT_EQ(ones, blocks);
  EXPECT_EQ(leftAfter, 0u);
}

// Receives a reply announced as 2 GiB with the address space limited to what is in use plus 256 MiB;
// exits with 0 when the reply arrives whole.
[[noreturn]] void ReceiveHugeAnnouncementInLimitedSpace() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) _exit(3);
  const std::string whole = Pad("nbytes=2147483647;stat=warning;msg=", 1000, 'x') + "end;;";
  if (write(fds[1], whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) _exit(3);
  shutdown(fds[1], SHUT_WR);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
  struct rlimit space = {limit, limit};
  if (setrlimit(RLIMIT_AS, &space) != 0) _exit(3);
  std::optional<std::string> reply = Receive(fds[0]);
  _exit(reply && *reply == whole ? 0 : 1);
}

TEST(Receive, AnnouncedSizeAloneAllocatesNothing) {
#ifdef EVENTLOG_TEST_ASAN
  GTEST_SKIP() << "the address space limit does not combine with AddressSanitizer";
#endif
  EXPECT_EXIT(ReceiveHugeAnnouncementInLimitedSpace(), testing::ExitedWithCode(0), "");
}

struct SendCase {
  size_t payload;
  std::string header;
  std::vector<size_t> blocks;
};

// The payload's bytes: a pattern that shows any byte out of place.
std::string Payload(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// A TCP socket on 127.0.0.1 bound to a free port; listening only when asked, so that a connection to the port
// is refused otherwise and the port stays taken meanwhile.
struct LocalPort {
  explicit LocalPort(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || (listening && listen(fd, 1) != 0))
      return;
    port = ntohs(address.sin_port);
  }
  ~LocalPort() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  int port = -1;
};

TEST(Connect, ReachesTheAgentOrPrintsWhyNot) {
  {
    LocalPort agent(true);
    ASSERT_GT(agent.port, 0);
    testing::internal::CaptureStdout();
    int sock = Connect("127.0.0.1", agent.port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_GE(sock, 0);
    SetTimeout(agent.fd, 5);
    int accepted = accept(agent.fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0) << "the check's connection did not arrive";
    if (accepted >= 0) close(accepted);
    close(sock);
  }
  {
    LocalPort closed(false);
    ASSERT_GT(closed.port, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Connect("127.0.0.1", closed.port), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connection refused\n");
  }
}

TEST(Send, FramesAndSendsInBlocksWaitingBetweenThem) {
  const SendCase cases[] = {
      {10, "nbytes=30;", {20}},
      {988, "nbytes=1008;", {1000}},
      {989, "nbytes=1009;", {1000, 1}},
      {2488, "nbytes=2508;", {1000, 1000, 500}},
  };
  for (const SendCase& c : cases) {
    Link link;
    const pid_t sender = ThreadId();
    std::string received;
    std::vector<std::string> faults;
    std::thread agent([&] {
      for (size_t b = 0; b < c.blocks.size(); ++b) {
        size_t want = c.blocks[b];
        char buffer[1000];
        while (want > 0) {
          ssize_t got = recv(link.agent, buffer, want, 0);
          if (got <= 0) return faults.push_back("block " + std::to_string(b) + " short");
          received.append(buffer, static_cast<size_t>(got));
          want -= static_cast<size_t>(got);
        }
        if (b + 1 == c.blocks.size()) break;
        // The check must be waiting for the acknowledgement, with nothing more sent.
        if (!WaitForSyscall(sender, SYS_recvfrom)) faults.push_back("no wait after block " + std::to_string(b));
        if (recv(link.agent, buffer, 1, MSG_DONTWAIT) != -1 || (errno != EAGAIN && errno != EWOULDBLOCK))
          faults.push_back("data before the acknowledgement of block " + std::to_string(b));
        send(link.agent, "ack", 3, MSG_NOSIGNAL);
      }
      char extra[1000];
      ssize_t got;
      while ((got = recv(link.agent, extra, sizeof extra, 0)) > 0) received.append(extra, static_cast<size_t>(got));
    });
    testing::internal::CaptureStdout();
    bool sent = Send(link.check, Payload(c.payload));
    std::string printed = testing::internal::GetCapturedStdout();
    link.CloseCheck();
    agent.join();
    EXPECT_TRUE(sent) << c.payload;
    EXPECT_EQ(printed, "") << c.payload;
    EXPECT_TRUE(received == c.header + Payload(c.payload)) << c.payload << ": got " << received.size() << " bytes";
    EXPECT_EQ(faults, std::vector<std::string>()) << c.payload;
  }
}

TEST(Send, ClosingCountsAsAcknowledgement) {
  Link link;
  std::string received;
  std::thread agent([&] {
    char buffer[1000];
    ssize_t got = 0;
    while (received.size() < 1000 && (got = recv(link.agent, buffer, 1000 - received.size(), 0)) > 0)
      received.append(buffer, static_cast<size_t>(got));
    shutdown(link.agent, SHUT_WR);
    while ((got = recv(link.agent, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<size_t>(got));
  });
  bool sent = Send(link.check, Payload(2488));
  link.CloseCheck();
  agent.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received == "nbytes=2508;" + Payload(2488)) << received.size();
}

TEST(Send, EveryWaitForAnAcknowledgementRunsUnderTheAlarm) {
  // The handler starts at the default, so that only Send itself can have installed it.
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &before), 0);
  signal(SIGALRM, SIG_DFL);
  Link link;
  const pid_t sender = ThreadId();
  struct Wait {
    unsigned left;
    bool handler;
  };
  std::vector<Wait> waits;
  std::thread agent([&] {
    char buffer[1000];
    size_t got = 0;
    ssize_t n;
    // Three blocks of 1000, 1000 and 500 bytes, with a wait for the acknowledgement after each of the first two.
    while (got < 2000 && (n = recv(link.agent, buffer, 1000 - got % 1000, 0)) > 0) {
      got += static_cast<size_t>(n);
      if (got % 1000 != 0) continue;
      if (!WaitForSyscall(sender, SYS_recvfrom)) break;
      unsigned left = AlarmLeft();
      struct sigaction action;
      sigaction(SIGALRM, nullptr, &action);
      waits.push_back({left, action.sa_handler == &SocketTimeoutHandler});
      send(link.agent, "1", 1, MSG_NOSIGNAL);
    }
    while (recv(link.agent, buffer, sizeof buffer, 0) > 0) {
    }
  });
  bool sent = Send(link.check, Payload(2488));
  unsigned leftAfter = alarm(0);
  link.CloseCheck();
  agent.join();
  sigaction(SIGALRM, &before, nullptr);
  EXPECT_TRUE(sent);
  ASSERT_EQ(waits.size(), 2u);
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_TRUE(waits[i].left > 990 && waits[i].left <= 1000) << "wait " << i << ": alarm " << waits[i].left;
    EXPECT_TRUE(waits[i].handler) << "wait " << i << ": SIGALRM is not answered by the time-out handler";
  }
  EXPECT_EQ(leftAfter, 0u) << "the alarm stays armed after the wait";
}

TEST(Send, FailuresAreReported) {
  {
    // The agent has gone: the send fails with the system's text, and the process lives on.
    Link link;
    close(link.agent);
    link.agent = -1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Send(link.check, "id=11;key=\n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Broken pipe\n");
  }
  {
    // No acknowledgement comes: the wait ends in a receive error (the socket's own time-out here).
    Link link(0.2);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Send(link.check, Payload(2488)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Resource temporarily unavailable\n");
  }
}

TEST(SocketTimeoutHandler, ReportsAndEndsWithStatus2) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        SocketTimeoutHandler(SIGALRM);
      },
      testing::ExitedWithCode(2), "^Socket timeout after 1000 seconds\n$");
}

}  // namespace
