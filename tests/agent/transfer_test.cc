// The agent's side of the framed transfer, over a connection scripted in memory and over 127.0.0.1 against
// the check's own Send and Receive.
#include "agent/transfer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/reply.h"
#include "agent/standin/socket_stream.h"
#include "request.h"
#include "settings.h"
#include "tests/agent/agent_test_support.h"
#include "transfer.h"
#include "verdict.h"

namespace {

// A connection scripted in memory: each Receive hands out at most `size` bytes of the next piece (the rest
// stays for the next call), after the last piece 0, or -1 when `fails`. What the agent sends is kept.
struct ScriptedStream : Stream {
  std::vector<std::string> pieces;
  bool fails = false;
  bool sendFails = false;
  size_t next = 0;
  std::string sent;
  std::vector<size_t> sends;  // the size of each Send
  int receives = 0;

  long Receive(char* buffer, size_t size) override {
    ++receives;
    if (next >= pieces.size()) return fails ? -1 : 0;
    std::string& piece = pieces[next];
    size_t n = std::min(size, piece.size());
    std::copy(piece.begin(), piece.begin() + static_cast<long>(n), buffer);
    piece.erase(0, n);
    if (piece.empty()) ++next;
    return static_cast<long>(n);
  }
  bool Send(const char* data, size_t size) override {
    if (sendFails) return false;
    sent.append(data, size);
    sends.push_back(size);
    return true;
  }
};

// The request the check sends with password `key`, unframed.
std::string CheckRequest(const std::string& key) {
  Settings settings;
  settings.period = 60;
  settings.systemLog = true;
  return BuildRequest(key, settings);
}

// `text` cut into pieces of `size` bytes.
std::vector<std::string> Pieces(const std::string& text, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

TEST(ReceiveRequest, ReadsTheFramedRequestAcknowledgingFullBlocks) {
  const std::string shortRequest = Framed(CheckRequest("pw"));
  const std::string longRequest = Framed(CheckRequest(std::string(1200, 'k')));
  const std::string longerRequest = Framed(CheckRequest(std::string(2100, 'k')));
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string request, acks;
  } cases[] = {
      {"in one piece", {shortRequest}, shortRequest, ""},
      {"byte by byte", Pieces(shortRequest, 1), shortRequest, ""},
      {"two blocks", {longRequest}, longRequest, "1"},
      {"three blocks, in odd pieces", Pieces(longerRequest, 333), longerRequest, "11"},
  };
  for (const Case& c : cases) {
    ScriptedStream stream;
    stream.pieces = c.pieces;
    std::string request, error;
    EXPECT_TRUE(ReceiveRequest(stream, request, error)) << c.what << ": " << error;
    EXPECT_EQ(request, c.request) << c.what;
    EXPECT_EQ(stream.sent, c.acks) << c.what;
    AgentRequest parsed;
    EXPECT_TRUE(ParseRequest(request, parsed, error)) << c.what << ": " << error;
  }
}

TEST(ReceiveRequest, FramingErrorsEndTheExchange) {
  const std::string request = Framed(CheckRequest("pw"));
  const std::string body = request.substr(request.find(';') + 1);
  struct Case {
    std::vector<std::string> pieces;
    bool fails, sendFails;
    std::string error;
    size_t received;  // the bytes read at most before giving up
  } cases[] = {
      {{request.substr(0, 40)}, false, false, "the check closed the connection before the request's end", 40},
      {{}, false, false, "the check closed the connection before the request's end", 0},
      {{request.substr(0, 40)}, true, false, "no request from the check: receive failed or timed out", 40},
      {{body}, false, false, "the request does not start with nbytes=", 1000},
      {{"nbytes=x;" + body}, false, false, "the request's nbytes= header is not a number and \";\"", 1000},
      {{"nbytes=;" + body}, false, false, "the request's nbytes= header is not a number and \";\"", 1000},
      {{"nbytes=99999;" + body}, false, false, "the request announces more than 4096 bytes", 1000},
      {{"nbytes=100;" + body}, false, false, "the request is longer than its nbytes= header announces", 1000},
      {{"nbytes=4096;" + std::string(5000, 'x')}, false, false, "the request is longer than 4096 bytes", 4096},
      {{"nbytes=4096;" + std::string(1200, 'x')}, false, true, "cannot acknowledge the request's block", 1000},
  };
  for (const Case& c : cases) {
    ScriptedStream stream;
    stream.pieces = c.pieces;
    stream.fails = c.fails;
    stream.sendFails = c.sendFails;
    std::string got, error;
    EXPECT_FALSE(ReceiveRequest(stream, got, error)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_LE(got.size(), c.received) << c.error;
  }
}

TEST(SendReply, FramesTheReplyAsTheCheckReadsLongOnes) {
  struct Case {
    size_t payload;
    std::string header;
    std::vector<size_t> sends;
  } cases[] = {
      {2, "nbytes=1000;", {14}},
      {988, "nbytes=1008;", {1000}},
      {989, "nbytes=1009;", {1000, 1}},
      {2500, "nbytes=2520;", {1000, 1000, 512}},
  };
  for (const Case& c : cases) {
    const std::string payload = std::string(c.payload - 2, 'm') + ";;";
    ScriptedStream stream;
    stream.pieces = std::vector<std::string>(c.sends.size() - 1, "1");
    std::string error;
    EXPECT_TRUE(SendReply(stream, payload, error)) << error;
    EXPECT_EQ(stream.sent, c.header + payload) << c.payload;
    EXPECT_EQ(stream.sends, c.sends) << c.payload;
    // Each block but the first waits for an acknowledgement; none is awaited after the last.
    EXPECT_EQ(stream.receives, static_cast<int>(c.sends.size()) - 1) << c.payload;
  }
}

TEST(SendReply, StopsWhenTheCheckDoesNotAcknowledge) {
  const std::string payload = std::string(2500, 'm') + ";;";
  struct Case {
    bool fails, sendFails;
    std::string error;
    size_t sent;
  } cases[] = {
      {false, false, "the check closed the connection before the reply's end", 1000},
      {true, false, "no acknowledgement from the check: receive failed or timed out", 1000},
      {false, true, "cannot send the reply", 0},
  };
  for (const Case& c : cases) {
    ScriptedStream stream;
    stream.fails = c.fails;
    stream.sendFails = c.sendFails;
    std::string error;
    EXPECT_FALSE(SendReply(stream, payload, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(stream.sent.size(), c.sent) << c.error;
  }
}

// Bounds every wait on `fd`, so that a broken exchange fails the test instead of hanging it.
void SetTimeout(int fd, int seconds) {
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The agent's end of one exchange on 127.0.0.1, on a thread of its own: it accepts one connection, reads
// the request with ReceiveRequest, answers `payload` with SendReply and ends the connection cleanly.
class LoopbackAgent {
 public:
  explicit LoopbackAgent(std::string payload) : payload_(std::move(payload)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackAgent() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  /// Waits for the agent's end of the exchange.
  void Join() { thread_.join(); }

  int port = 0;
  std::string request, error;
  bool received = false, sent = false;

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return void(error = "no connection");
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return void(error = "accept failed");
    SetTimeout(fd, 10);
    SocketStream stream(fd);
    received = ReceiveRequest(stream, request, error);
    sent = received && SendReply(stream, payload_, error);
    // The clean end: no more to send, and whatever the check still sends is read until it closes.
    shutdown(fd, SHUT_WR);
    char buffer[1000];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    close(fd);
  }

  std::string payload_;
  int listener_ = -1;
  std::thread thread_;
};

// `n` error events of distinct messages of about `length` bytes, newest first.
std::vector<LogEvent> ManyEvents(int n, size_t length) {
  std::vector<LogEvent> events;
  for (int i = 0; i < n; ++i) {
    std::string message = "event " + std::to_string(i) + " ";
    events.push_back(Event(i % 3000, "Source", message + std::string(length - message.size(), 'm')));
  }
  return events;
}

TEST(SendReply, TheChecksReceiveGetsEveryByteOverLoopback) {
  AgentRequest request = Request();
  request.error = {1, 1000000};
  struct Case {
    const char* what;
    std::string payload;
    int state;
  } cases[] = {
      {"refused", RefusedReply("PC"), 2},
      {"ok", AnswerRequest(Request(), {}, {}, kNow, "PC"), 0},
      {"one block exactly", std::string(988 - 2, 'x') + ";;", -1},
      {"long", AnswerRequest(request, ManyEvents(40, 100), {}, kNow, "PC"), 1},
      {"10 MB", AnswerRequest(request, ManyEvents(75000, 110), {}, kNow, "PC"), 1},
  };
  ASSERT_GT(cases[4].payload.size(), 10u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackAgent agent(c.payload);
    ASSERT_GT(agent.port, 0);
    int sock = Connect("127.0.0.1", agent.port);
    ASSERT_GE(sock, 0);
    SetTimeout(sock, 10);
    ASSERT_TRUE(Send(sock, CheckRequest("pw")));
    std::optional<std::string> reply = Receive(sock);
    close(sock);
    agent.Join();
    EXPECT_TRUE(agent.received && agent.sent) << agent.error;
    EXPECT_EQ(agent.request, Framed(CheckRequest("pw")));
    ASSERT_TRUE(reply.has_value());
    const std::string framed = "nbytes=" + std::to_string(std::max<size_t>(1000, c.payload.size() + 20)) + ";";
    EXPECT_TRUE(*reply == framed + c.payload) << "got " << reply->size() << " bytes for " << c.payload.size();
    EXPECT_EQ(CheckState(*reply), c.state);
  }
}

}  // namespace
