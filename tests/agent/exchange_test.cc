// One exchange over a non-blocking connection, driven with a fake clock: the check's own request and reply
// byte for byte, and every deadline: a silent or dripping request, a reply not acknowledged or not taken, a
// slow acknowledger, a check that does not close, each ending the connection with a reset.
#include "agent/exchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/reply.h"
#include "request.h"
#include "settings.h"
#include "tests/agent/agent_test_support.h"
#include "verdict.h"

namespace {

// The request the check sends with password `key`, framed.
std::string CheckRequest(const std::string& key) {
  Settings settings;
  settings.period = 60;
  settings.systemLog = true;
  return Framed(BuildRequest(key, settings));
}

// The peer's side in memory: what the agent sent, and helpers that play the check.
struct Peer {
  Exchange x;
  std::string sent;
  explicit Peer(int64_t now, ExchangeLimits limits = ExchangeLimits(), size_t window = 1) : x(limits, now, window) {}

  // The socket takes every byte waiting.
  void Flush(int64_t now) {
    sent.append(x.Output(), x.OutputSize());
    x.Sent(x.OutputSize(), now);
  }
  // The check sends `bytes`, as much at a time as the agent reads; what the agent answers is flushed.
  void Send(const std::string& bytes, int64_t now) {
    for (size_t at = 0; at < bytes.size() && x.Room() > 0;) {
      size_t n = std::min(x.Room(), bytes.size() - at);
      x.Received(bytes.data() + at, n, now);
      at += n;
      Flush(now);
    }
  }
};

TEST(Exchange, TheChecksRequestAndReplyWhole) {
  AgentRequest big = Request();
  std::vector<LogEvent> events;
  for (int i = 0; i < 40; ++i) events.push_back(Event(i, "Source", "event " + std::to_string(i) + std::string(90, 'm')));
  struct Case {
    const char* what;
    std::string key, payload;
    std::string acks;  // acknowledgements of the request
  } cases[] = {
      {"short request, one block", "pw", RefusedReply("PC"), ""},
      {"a request of three blocks, a reply of five", std::string(2100, 'k'),
       AnswerRequest(big, events, {}, kNow, "PC"), "11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p(0);
    p.Send(CheckRequest(c.key), 10);
    ASSERT_EQ(p.x.step(), Exchange::kAnswer) << p.x.error();
    EXPECT_EQ(p.sent, c.acks);
    EXPECT_EQ(p.x.request(), CheckRequest(c.key));
    EXPECT_EQ(p.x.Room(), 0u) << "nothing is read while the reply is computed";
    p.sent.clear();
    p.x.Answer(c.payload, 20);
    p.Flush(20);
    // The check acknowledges each block; none after the last.
    while (p.x.step() == Exchange::kReply) p.Send("1", 30);
    EXPECT_EQ(p.x.step(), Exchange::kClose);
    const std::string framed = "nbytes=" + std::to_string(std::max<size_t>(1000, c.payload.size() + 20)) + ";";
    EXPECT_EQ(p.sent, framed + c.payload);
    EXPECT_GE(CheckState(p.sent), 0);
    p.x.Received("", 0, 40);
    EXPECT_EQ(p.x.step(), Exchange::kDone);
    EXPECT_FALSE(p.x.reset()) << "a whole exchange ends cleanly";
  }
}

// What the peer does, from the connection at 0; when the exchange must have ended, and how.
struct Deadline {
  const char* what;
  std::function<void(Peer&)> peer;
  int64_t ends;  // the first moment the exchange is over (checked at ends - 1 and ends)
  Exchange::Step step;
  const char* error;
  ExchangeLimits limits = ExchangeLimits();
};

// Sends the check's request at `at` and answers it with a reply of `blocks` blocks.
void Asked(Peer& p, int64_t at, int blocks) {
  p.Send(CheckRequest("pw"), at);
  p.x.Answer(std::string(blocks * 1000 - 100, 'r') + ";;", at);
  p.Flush(at);
}

// With a window, the reply runs that many blocks ahead of the acknowledgements read, and reads them while a
// block is being sent; the bytes are the same as with each block waiting, and the acknowledgements still due
// after the last block are read before the check's close.
TEST(Exchange, AWindowOfBlocksAheadOfTheAcknowledgements) {
  const std::string payload = "cname=PC;stat=warning;src=S;id=1;type=2;cnt=1;msg=" + std::string(9440, 'm') + ";;";
  const std::string framed = "nbytes=" + std::to_string(payload.size() + 20) + ";" + payload;  // 10 blocks
  Peer p(0, ExchangeLimits(), 4);
  p.Send(CheckRequest("pw"), 10);
  ASSERT_EQ(p.x.step(), Exchange::kAnswer);
  p.x.Answer(payload, 20);
  // Four blocks go out before any acknowledgement; then the reply waits for one.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(p.x.OutputSize(), 1000u) << i;
    p.Flush(30);
  }
  EXPECT_EQ(p.sent, framed.substr(0, 4000));
  EXPECT_EQ(p.x.OutputSize(), 0u) << "a fifth block would run more than four ahead";
  EXPECT_GT(p.x.Room(), 0u) << "the acknowledgements due are read";
  p.x.Tick(30029);
  EXPECT_EQ(p.x.step(), Exchange::kReply);
  // One acknowledgement lets one block more out; an acknowledgement read while that block is half sent is
  // counted, and the block after it waits for the first to be out.
  p.x.Received("1", 1, 40);
  ASSERT_EQ(p.x.OutputSize(), 1000u);
  p.sent.append(p.x.Output(), 500);
  p.x.Sent(500, 50);
  EXPECT_GT(p.x.Room(), 0u) << "acknowledgements are read while a block is sent";
  p.x.Received("11", 2, 60);
  EXPECT_EQ(p.x.OutputSize(), 500u);
  p.Flush(70);
  // Three of five blocks acknowledged: two more may go.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(p.x.OutputSize(), 1000u) << i;
    p.Flush(80);
  }
  EXPECT_EQ(p.x.OutputSize(), 0u);
  // The rest, the check acknowledging each block it read as it goes.
  while (p.x.step() == Exchange::kReply) {
    p.x.Received("1", 1, 90);
    p.Flush(90);
  }
  ASSERT_EQ(p.x.step(), Exchange::kClose);
  EXPECT_EQ(p.sent, framed);
  EXPECT_GE(CheckState(p.sent), 0);
  p.x.Received("111", 3, 100);  // those still due
  EXPECT_EQ(p.x.step(), Exchange::kClose);
  p.x.Received("", 0, 110);
  EXPECT_EQ(p.x.step(), Exchange::kDone);
  EXPECT_FALSE(p.x.reset());
  // A check that stops acknowledging holds a full window no longer than idle=.
  Peer q(0, ExchangeLimits(), 4);
  Asked(q, 100, 11);
  while (q.x.OutputSize() > 0) q.Flush(200);
  q.x.Tick(30199);
  EXPECT_EQ(q.x.step(), Exchange::kReply);
  q.x.Tick(30200);
  EXPECT_EQ(q.x.step(), Exchange::kFailed);
  EXPECT_EQ(q.x.error(), "no acknowledgement from the check within 30 s");
}

TEST(Exchange, EveryPartHasItsDeadline) {
  // The settings' default idle=30 leaves the request its 5 s; idle=2 shortens it.
  ExchangeLimits idle30 = LimitsForIdle(30), idle2 = LimitsForIdle(2);
  const std::string request = CheckRequest("pw");
  Deadline cases[] = {
      {"a silent connection", [](Peer&) {}, 5000, Exchange::kFailed, "no request within 5 s", idle30},
      {"a request dripped a byte every 400 ms",
       [&](Peer& p) {
         for (int64_t t = 0; t < 5000 && p.x.Room() > 0; t += 400) p.x.Received(request.data() + t / 400, 1, t);
       },
       5000, Exchange::kFailed, "no whole request within 5 s", idle30},
      {"idle=2 shortens the request's deadline", [](Peer&) {}, 2000, Exchange::kFailed, "no request within 2 s",
       idle2},
      {"a reply never acknowledged", [](Peer& p) { Asked(p, 100, 3); }, 30100, Exchange::kFailed,
       "no acknowledgement from the check within 30 s"},
      {"a reply whose bytes are never taken",
       [](Peer& p) {
         p.Send(CheckRequest("pw"), 100);
         p.x.Answer("x;;", 200);
         p.x.Sent(5, 300);
       },
       30300, Exchange::kFailed, "the check took no reply bytes within 30 s"},
      {"an acknowledgement every 29 s: the whole exchange is bounded",
       [](Peer& p) {
         Asked(p, 0, 400);
         for (int64_t t = 29000; p.x.step() == Exchange::kReply && t < 119000; t += 29000) p.Send("1", t);
       },
       120000, Exchange::kFailed, "the exchange took longer than 120 s"},
      {"a reply that is never computed", [](Peer& p) { p.Send(CheckRequest("pw"), 0); }, 120000, Exchange::kFailed,
       "the reply was not ready within 120 s"},
      {"a check that does not close after the reply", [](Peer& p) { Asked(p, 1000, 1); }, 6000, Exchange::kDone, ""},
  };
  for (const Deadline& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p(0, c.limits);
    c.peer(p);
    p.x.Tick(c.ends - 1);
    EXPECT_NE(p.x.step(), c.step) << "over before its deadline: " << p.x.error();
    EXPECT_LE(p.x.Deadline(), c.ends);
    p.x.Tick(c.ends);
    EXPECT_EQ(p.x.step(), c.step);
    EXPECT_EQ(p.x.error(), c.error);
    EXPECT_TRUE(p.x.reset()) << "a time-out resets the connection instead of waiting again";
  }
}

TEST(Exchange, FramingErrorsProbesAndBreaksEndItAtOnce) {
  struct Case {
    const char* what;
    std::function<void(Peer&)> peer;
    Exchange::Step step;
    bool probe;
    std::string error;
  } cases[] = {
      {"a probe: closed before a byte", [](Peer& p) { p.x.Received("", 0, 10); }, Exchange::kFailed, true,
       "the connection was closed before anything was sent (a probe of the port)"},
      {"closed in mid-request", [](Peer& p) { p.Send("nbytes=40;id=", 10), p.x.Received("", 0, 20); },
       Exchange::kFailed, false, "the check closed the connection before the request's end"},
      {"not the framing", [](Peer& p) { p.Send("GET / HTTP/1.0\r\n\r\n", 10); }, Exchange::kFailed, false,
       "the request does not start with nbytes="},
      {"reset in mid-request", [](Peer& p) { p.Send("nbytes=", 10), p.x.Broken("recv: reset"); }, Exchange::kFailed,
       false, "recv: reset"},
      {"closed in mid-reply",
       [](Peer& p) {
         Asked(p, 10, 3);
         p.x.Received("", 0, 20);
       },
       Exchange::kFailed, false, "the check closed the connection before the reply's end"},
      {"reset after the whole reply: done, with a reset", [](Peer& p) { Asked(p, 10, 1), p.x.Broken("reset"); },
       Exchange::kDone, false, ""},
      {"a peer that keeps sending after the reply",
       [](Peer& p) {
         Asked(p, 10, 1);
         const std::string chunk(1000, 'z');
         for (int i = 0; i < 100 && p.x.step() == Exchange::kClose; ++i) p.x.Received(chunk.data(), chunk.size(), 20);
       },
       Exchange::kDone, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p(0);
    c.peer(p);
    EXPECT_EQ(p.x.step(), c.step);
    EXPECT_EQ(p.x.probe(), c.probe);
    EXPECT_EQ(p.x.error(), c.error);
    EXPECT_TRUE(p.x.reset());
    EXPECT_EQ(p.x.Room(), 0u);
    EXPECT_EQ(p.x.OutputSize(), 0u);
  }
}

}  // namespace
