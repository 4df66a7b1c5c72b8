// The agent core: the request as received, the verdict and records over events, the reply's text and the
// agent's side of the framing, read back by the check's own units.
#include "core.h"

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

#include "render.h"
#include "request.h"
#include "settings.h"
#include "socket_stream.h"
#include "transfer.h"
#include "verdict.h"

namespace {

// The request exactly as the check frames it.
std::string Framed(const std::string& request) {
  // The 20 added to the size is the same that Send adds: a request of 115 bytes goes out behind
  // "nbytes=135;".
  return "nbytes=" + std::to_string(request.size() + 20) + ";" + request;
}

// A round trip through BuildRequest, so the field names and their order must agree on both sides.
// The thresholds all differ, and the logs are on, off, on, so that two swapped fields show up;
// 2147483647 is the largest value an int holds.
TEST(ParseRequest, ReadsWhatTheCheckSends) {
  Settings settings;
  settings.period = 90;
  settings.applicationLog = true, settings.systemLog = false, settings.securityLog = true;
  Thresholds& limits = settings.thresholds;
  limits.auditFailure = {1, 2};
  limits.auditSuccess = {3, 4};
  limits.error = {5, 6};
  limits.warning = {7, 8};
  limits.information = {9, 2147483647};
  // The first key holds the request's own separators, a blank and a carriage return: only the line
  // feed may end a key. The empty key must be read as empty, not as missing.
  for (const std::string& key : {std::string("s;e=c r\r"), std::string()}) {
    SCOPED_TRACE(key);
    // A fresh request in each pass keeps the first key's values from hiding a field that the
    // second pass failed to fill.
    AgentRequest r;
    std::string error;
    ASSERT_TRUE(ParseRequest(Framed(BuildRequest(key, settings)), r, error)) << error;
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.period, 90);
    EXPECT_TRUE(r.application);
    EXPECT_FALSE(r.system);
    EXPECT_TRUE(r.security);
    EXPECT_EQ(r.auditFailure.warn, 1);
    EXPECT_EQ(r.auditFailure.error, 2);
    EXPECT_EQ(r.auditSuccess.warn, 3);
    EXPECT_EQ(r.auditSuccess.error, 4);
    EXPECT_EQ(r.error.warn, 5);
    EXPECT_EQ(r.error.error, 6);
    EXPECT_EQ(r.warning.warn, 7);
    EXPECT_EQ(r.warning.error, 8);
    EXPECT_EQ(r.information.warn, 9);
    EXPECT_EQ(r.information.error, 2147483647);
  }
}

// Only the first text has an nbytes= header; the others are read from their first byte on. Fields
// are expected in BuildRequest's order and the error names the first that fails: with per= to sec=
// in place it is wAudF=. A number beyond the int range, such as 99999999999, is refused rather
// than cut down.
TEST(ParseRequest, RefusesMalformedRequests) {
  const std::string rest =
      ";per=60;app=1;sys=1;sec=0;wAudF=0;eAudF=0;wAudS=0;eAudS=0;wErr=1;eErr=5;wWarn=0;eWarn=0;wInf=0;eInf=0\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"nbytes=12", "no \";\" after nbytes="},
      {"key=x\n" + rest, "request does not start with id= and key="},
      {"id=11;key=x;per=60;app=1", "no line feed after key="},
      {"id=11;key=x\n;per=60;app=1;sys=1;sec=0", "missing or bad wAudF="},
      {"id=11;key=x\n;per=sixty;app=1", "missing or bad per="},
      {"id=11;key=x\n;per=99999999999;app=1", "missing or bad per="},
      {"id=11;key=x\n" + rest.substr(0, rest.size() - 1), "no line feed after eInf="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AgentRequest r;
    std::string error;
    EXPECT_FALSE(ParseRequest(c.text, r, error));
    EXPECT_EQ(error, c.error);
  }
}


// The reason travels as the message of an ordinary record behind stat=error, so the check needs no
// special case to show it: CheckState gives 2 and the page lists the text.
TEST(MalformedReply, IsAnErrorWithTheReason) {
  EXPECT_EQ(MalformedReply("PC", "missing or bad per="),
            "cname=PC;stat=error;src=eventlog-agent;id=0;type=1;cnt=1;msg=malformed request: missing or bad per=;;");
}

TEST(RequestComplete, NeedsTheLastFieldAndItsLineFeed) {
  Settings settings;
  settings.period = 60;
  const std::string whole = Framed(BuildRequest("pw", settings));
  EXPECT_TRUE(RequestComplete(whole));
  // No proper prefix may count as complete, since the request can arrive cut at any byte; the
  // longest one tried lacks just the final line feed.
  for (size_t size = 0; size < whole.size(); ++size)
    EXPECT_FALSE(RequestComplete(whole.substr(0, size))) << size;
  // The value must be a whole number, a minus sign allowed, directly followed by the line feed.
  // When eInf= is repeated, the first one ending in ";" does not spoil the match of the last.
  struct Case {
    std::string text;
    bool complete;
  } cases[] = {
      {"id=11;key=x\n;eInf=-3\n", true},
      {"id=11;key=x\n;eInf=\n", false},
      {"id=11;key=x\n;eInf=3x\n", false},
      {"id=11;key=x\n;eInf=3;eInf=4\n", true},
      // A password that looks like the end does not end the request: the field counts after its line only.
      {"id=11;key=;eInf=1\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestComplete(c.text), c.complete) << c.text;
}

// The comparison covers the full length of both texts: a zero byte does not end it, so "pw"
// followed by a zero byte and "x" differs from "pw", and two long keys that differ in their 21st
// byte alone do not match.
TEST(KeyMatches, OnlyTheSameBytes) {
  struct Case {
    std::string given, password;
    bool match;
  } cases[] = {
      {"pw", "pw", true},
      {"", "", true},
      {"pw", "pW", false},
      {"p", "pw", false},
      {"pw", "p", false},
      {"", "pw", false},
      {std::string("pw\0x", 4), "pw", false},
      {std::string(20, 'a') + "b", std::string(20, 'a') + "c", false},
      {std::string(500, 'z'), std::string(500, 'z'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyMatches(c.given, c.password), c.match) << c.given << " / " << c.password;
}

// A constant instead of the clock, so that events at the very edge of a period fall on the same
// side in every run.
const int64_t kNow = 1767000000;  // the moment every test answers at

TEST(InPeriod, AgreesWithTheDemosRuleAndCutsAtTheSecond) {
  // The demo's rule: an event `minutes` ago is in when minutes < period.
  for (int period : {-5, 0, 1, 60, 1440})
    for (int minutes : {0, 1, 59, 60, 61, 1439, 1440, 1441})
      EXPECT_EQ(InPeriod(kNow - minutes * 60, kNow, period), minutes < period) << minutes << " of " << period;
  // An event exactly as old as the period is out: 3600 seconds for 60 minutes, while 3599 is in.
  // An event 30 seconds in the future is in for a positive period, but a period of 0 lets nothing
  // in.
  struct Case {
    int64_t secondsAgo;
    int period;
    bool in;
  } cases[] = {
      {3600, 60, false}, {3599, 60, true}, {0, 60, true},
      {-30, 60, true},  // a clock ahead of the agent's: a newest-first read must not stop there
      {-30, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(InPeriod(kNow - c.secondsAgo, kNow, c.period), c.in) << c.secondsAgo;
}

// A request over the application and system logs for 60 minutes, errors shown from 1 and an error from 6.
AgentRequest Request() {
  // Tests build on these limits: counts adding up to 1 to 5 errors make a warning, 6 or more an
  // error.
  AgentRequest r;
  r.period = 60;
  r.application = r.system = true;
  r.error = {1, 6};
  return r;
}

// `count` is how many messages the event stands for, and the reply's cnt= adds these up. The
// defaults, id 11 and type error, are those that Page prints, so the two must change together.
LogEvent Event(int64_t secondsAgo, const std::string& source, const std::string& message, int64_t count = 1,
               const std::string& log = "system", uint32_t id = 11, int type = kError) {
  LogEvent e;
  e.time = kNow - secondsAgo;
  e.log = log;
  e.source = source;
  e.id = id;
  e.type = type;
  e.message = message;
  e.count = count;
  return e;
}

TEST(AnswerRequest, GroupsOnlyEventsAlikeInLogSourceIdTypeAndMessage) {
  AgentRequest request = Request();
  // Warnings are shown from 1 as well; otherwise the "type" case would lose its second event to
  // the threshold and prove nothing about grouping.
  request.warning = {1, 100};
  struct Case {
    const char* change;
    LogEvent second;
    std::string reply;
  } cases[] = {
      {"none", Event(600, "Disk", "bad block", 3),
       "cname=PC;stat=warning;src=Disk;id=11;type=1;cnt=5;msg=bad block;;"},
      {"log", Event(600, "Disk", "bad block", 3, "application"),
       "cname=PC;stat=warning;src=Disk;id=11;type=1;cnt=2;msg=bad block;src=Disk;id=11;type=1;cnt=3;msg=bad block;;"},
      {"source", Event(600, "disk", "bad block", 3),
       "cname=PC;stat=warning;src=Disk;id=11;type=1;cnt=2;msg=bad block;src=disk;id=11;type=1;cnt=3;msg=bad block;;"},
      {"id", Event(600, "Disk", "bad block", 3, "system", 12),
       "cname=PC;stat=warning;src=Disk;id=11;type=1;cnt=2;msg=bad block;src=Disk;id=12;type=1;cnt=3;msg=bad block;;"},
      {"type", Event(600, "Disk", "bad block", 3, "system", 11, kWarning),
       "cname=PC;stat=warning;src=Disk;id=11;type=1;cnt=2;msg=bad block;src=Disk;id=11;type=2;cnt=3;msg=bad block;;"},
      {"message", Event(600, "Disk", "bad block.", 3),
       "cname=PC;stat=warning;src=Disk;id=11;type=1;cnt=2;msg=bad block;src=Disk;id=11;type=1;cnt=3;msg=bad block.;;"},
  };
  for (const Case& c : cases) {
    // The first event is the newer one, so it leads when the two stay apart. Alike, they merge
    // into one record of 2 + 3 = 5, still below the error limit of 6.
    std::vector<LogEvent> events = {Event(300, "Disk", "bad block", 2), c.second};
    EXPECT_EQ(AnswerRequest(request, events, {}, kNow, "PC"), c.reply) << "differing in " << c.change;
  }
}

// The input is deliberately not sorted by time. "x" takes its place from its event 120 seconds
// ago, not from the one at 3000, and counts 1 + 4; y and z, both at 1200, keep their input order.
// The four records add up to 8, which reaches the limit of 6 although no single record does.
TEST(AnswerRequest, OrdersRecordsByTheirNewestEventTiesInTheirFirstOrder) {
  std::vector<LogEvent> events = {
      Event(3000, "S", "x"),  Event(1200, "S", "y"), Event(120, "S", "x", 4),
      Event(1200, "S", "z"),  Event(3599, "S", "w"), Event(3600, "S", "x", 100),  // the last one out of the period
  };
  EXPECT_EQ(AnswerRequest(Request(), events, {}, kNow, "PC"),
            "cname=PC;stat=error;src=S;id=11;type=1;cnt=5;msg=x;src=S;id=11;type=1;cnt=1;msg=y"
            ";src=S;id=11;type=1;cnt=1;msg=z;src=S;id=11;type=1;cnt=1;msg=w;;");
}

TEST(AnswerRequest, ProblemsComeFirstAndMakeAnError) {
  // The second problem holds a ";;", which would end the reply early in the check's Receive; it
  // must come out as "; ;".
  const std::vector<std::string> problems = {"the security log cannot be read: access denied", "b;;c"};
  const std::string own =
      ";src=eventlog-agent;id=0;type=1;cnt=1;msg=the security log cannot be read: access denied"
      ";src=eventlog-agent;id=0;type=1;cnt=1;msg=b; ;c";
  // A warning threshold of 0 switches errors off: the disk event vanishes, but the agent's own
  // problems are reported regardless of the thresholds.
  AgentRequest off = Request();
  off.error = {0, 0};
  EXPECT_EQ(AnswerRequest(off, {Event(60, "Disk", "bad block")}, problems, kNow, "PC"),
            "cname=PC;stat=error" + own + ";;");
  // One disk event alone would be just a warning under the limits 1 and 6; the problems raise the
  // verdict to error.
  EXPECT_EQ(AnswerRequest(Request(), {Event(60, "Disk", "bad block")}, problems, kNow, "PC"),
            "cname=PC;stat=error" + own + ";src=Disk;id=11;type=1;cnt=1;msg=bad block;;");
}

TEST(RefusedReply, IsAnErrorWithItsRecord) {
  EXPECT_EQ(RefusedReply("PC"), "cname=PC;stat=error;src=eventlog-agent;id=0;type=1;cnt=1;msg=password refused;;");
  // CheckState goes by the first "stat=" in the text, and the computer's name stands before the
  // real one. A name that looks like a verdict must therefore not be taken for it.
  EXPECT_EQ(CheckState(RefusedReply("stat=ok")), 2);
}

// The lines the check's page shows for a reply of computer `cname` with a warning and the records
// `shown` (source, message; each an error of id 11, count 1), as the renderer lays them out.
std::string Page(const std::string& cname, const std::vector<std::pair<std::string, std::string>>& shown) {
  // The period and the status are fixed here, so a caller must render with 60 and use a reply
  // whose verdict is a warning.
  std::string out = "Computer:      " + cname + "\nPeriod:        60 minutes\nStatus:        warning\n\n";
  for (const auto& record : shown)
    out += "Source:        " + record.first + "\nEvent id:      11\nEvent type:    error\nMessage count: 1\n" +
           "Message:       " + record.second + "\n\n";
  return out;
}

TEST(AnswerRequest, HostileTextNeverBreaksTheChecksReading) {
  // Each hostile event comes first, a plain one after it: the check must read the verdict, both records
  // and every field as the agent meant them. The page escapes "<" and ">", so "<NUL>" shows as below.
  struct Case {
    std::string cname, source, message;  // as the agent read them
    // In a message, a blank is put after a ";" that would otherwise form ";;" or ";src=", or that
    // ends the message, because the reply's own ";" follows there. A source or computer name has
    // its ";" turned into ",", and "stat=" in a name becomes "stat =", so that the real verdict is
    // found first.
    std::string cnameShown, sourceShown, messageShown;
  } cases[] = {
      {"PC", "Disk", "disk full;; retry", "PC", "Disk", "disk full; ; retry"},
      {"PC", "Disk", "a;src=Evil;id=1;type=1;cnt=9;msg=forged", "PC", "Disk", "a; src=Evil;id=1;type=1;cnt=9;msg=forged"},
      {"PC", "Disk", "ends;", "PC", "Disk", "ends; "},
      {"PC", "Disk", ";", "PC", "Disk", "; "},
      {"PC", "Disk", ";;;", "PC", "Disk", "; ; ; "},
      {"PC", "Disk", ";src=x", "PC", "Disk", "; src=x"},
      {"PC", "Disk", "a;;", "PC", "Disk", "a; ; "},
      {"PC", "Disk", "a; b;c src=d", "PC", "Disk", "a; b;c src=d"},
      {"PC", "Disk", "a; \t", "PC", "Disk", "a; "},     // dropping the blanks must not bare a final ";"
      {"PC", "Disk", "a;\r\n;b", "PC", "Disk", "a; ;b"},  // nor joining the lines make a ";;"
      {"PC", "Disk", std::string("a\0;;b", 5), "PC", "Disk", "a&lt;NUL&gt;; ;b"},
      {"PC", "Disk", "first line\r\nsecond line\r\n", "PC", "Disk", "first line second line"},
      {"PC", "Disk", "a\nb\rc", "PC", "Disk", "a b c"},
      {"PC", "Disk", "a \r\n\r\n\tb", "PC", "Disk", "a b"},
      {"PC", "Disk", "\r\nx", "PC", "Disk", "x"},
      {"PC", "Disk", "\r\n\r\n", "PC", "Disk", ""},
      {"PC", "Disk", "done \t ", "PC", "Disk", "done"},
      {"PC", "Disk;Driver", "m", "PC", "Disk,Driver", "m"},
      {"PC", "A;;B", "m", "PC", "A,,B", "m"},
      {"PC", "x;src=y;id=9", "m", "PC", "x,src=y,id=9", "m"},
      {"PC", std::string("A\0B", 3), "m", "PC", "A&lt;NUL&gt;B", "m"},
      {"PC", "A\r\nB ", "m", "PC", "A B", "m"},
      {"PC;stat=error", "Disk", "m", "PC,stat =error", "Disk", "m"},
      {"stat=ok", "Disk", "m", "stat =ok", "Disk", "m"},
      {std::string("PC\0X", 4), "Disk", "m", "PC&lt;NUL&gt;X", "Disk", "m"},
      {"PC\n", "Disk", "m", "PC", "Disk", "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cname) + " " + testing::PrintToString(c.source) + " " +
                 testing::PrintToString(c.message));
    AgentRequest request = Request();
    // Two events against the limits 1 and 100 make a warning, as Page expects and as the 1 from
    // CheckState confirms.
    request.error = {1, 100};
    const std::string reply =
        AnswerRequest(request, {Event(60, c.source, c.message), Event(120, "Tail", "the last record")}, {}, kNow, c.cname);
    EXPECT_EQ(CheckState(reply), 1);
    std::string page;
    RenderReply(reply, 60, page);
    // The whole page is compared, so a forged record, a lost tail or a shifted field fails alike.
    EXPECT_EQ(page, Page(c.cnameShown, {{c.sourceShown, c.messageShown}, {"Tail", "the last record"}})) << reply;
  }
}

// A connection scripted in memory: each Receive hands out at most `size` bytes of the next piece (the rest
// stays for the next call), after the last piece 0, or -1 when `fails`. What the agent sends is kept.
struct ScriptedStream : Stream {
  std::vector<std::string> pieces;
  bool fails = false;
  bool sendFails = false;
  size_t next = 0;
  std::string sent;
  std::vector<size_t> sends;  // the size of each Send
  // Counts the calls that return 0 or -1 too, so a wait for an acknowledgement that nobody sends
  // is noticed.
  int receives = 0;

  long Receive(char* buffer, size_t size) override {
    ++receives;
    if (next >= pieces.size()) return fails ? -1 : 0;
    std::string& piece = pieces[next];
    size_t n = std::min(size, piece.size());
    std::copy(piece.begin(), piece.begin() + static_cast<long>(n), buffer);
    // The unread rest stays at the front: a piece of 5000 bytes read through a buffer of 1000
    // takes five calls. The script moves on once a piece is used up, so pieces must not be empty,
    // or their 0 would read as a closed connection.
    piece.erase(0, n);
    if (piece.empty()) ++next;
    return static_cast<long>(n);
  }
  bool Send(const char* data, size_t size) override {
    // A refused block is not recorded, so `sent` holds accepted bytes only.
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
  // The last piece may be shorter, as substr stops at the end; an empty text gives no pieces.
  // `size` must be above 0, or the loop would not advance.
  for (size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

// The keys are sized to cross block borders: 1200 key bytes make a framed request of 1325 bytes,
// acknowledged once after the first 1000, and 2100 make 2225 bytes, acknowledged twice. The last,
// partial block gets no acknowledgement. Pieces of 333 bytes do not line up with the blocks, so
// acknowledging must follow the byte count and not the number of receives.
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
  // The first ";" ends the header, so `body` is the bare request, 115 bytes long; behind
  // "nbytes=100;" it is therefore too long.
  const std::string body = request.substr(request.find(';') + 1);
  struct Case {
    std::vector<std::string> pieces;
    bool fails, sendFails;
    std::string error;
    // An upper limit that shows how early the agent gives up: a bad header is refused within the
    // first block, and an oversized request is not stored beyond 4096 bytes.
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

// The header announces the payload plus 20, but at least 1000, because Receive takes anything
// announced as 999 or less for a short reply and returns after one recv. The 12 header bytes count
// towards the first block: 988 + 12 fill it exactly, while 989 leaves one byte for a second.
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
    // One acknowledgement for each block except the last; a reply of one block gets an empty
    // script.
    stream.pieces = std::vector<std::string>(c.sends.size() - 1, "1");
    std::string error;
    EXPECT_TRUE(SendReply(stream, payload, error)) << error;
    EXPECT_EQ(stream.sent, c.header + payload) << c.payload;
    EXPECT_EQ(stream.sends, c.sends) << c.payload;
    // Each block but the first waits for an acknowledgement; none is awaited after the last.
    EXPECT_EQ(stream.receives, static_cast<int>(c.sends.size()) - 1) << c.payload;
  }
}

// The script has no pieces, so the first wait for an acknowledgement fails at once. Exactly one
// block of 1000 bytes has gone out by then, and nothing of the second may follow it.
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
  // A wait that runs out makes recv or send return -1. The transfer's own alarm would act only
  // after 1000 seconds, and would end the whole test process.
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
    // The port stays 0, so the system picks a free one and getsockname reads it back. On failure
    // `port` remains 0, which the test checks before it connects.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port = ntohs(address.sin_port);
    // Started last, when the socket already listens and `port` is set: the check can connect even
    // before the thread reaches accept.
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackAgent() {
    // A failed ASSERT leaves the test before Join, and destroying a thread that is still joinable
    // would end the process. The listener is closed after the join because Serve uses it.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  /// Waits for the agent's end of the exchange.
  void Join() { thread_.join(); }

  int port = 0;
  // Written by the agent's thread without a lock, so they may be read only after Join.
  std::string request, error;
  bool received = false, sent = false;

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    // Bounded to 10 seconds, so that joining the thread does not hang when no connection comes.
    if (poll(&p, 1, 10000) != 1) return void(error = "no connection");
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return void(error = "accept failed");
    SetTimeout(fd, 10);
    SocketStream stream(fd);
    received = ReceiveRequest(stream, request, error);
    // No reply is sent to a request that failed, and `error` then keeps the reason from
    // ReceiveRequest.
    sent = received && SendReply(stream, payload_, error);
    // The clean end: no more to send, and whatever the check still sends is read until it closes.
    shutdown(fd, SHUT_WR);
    // A reply of one block depends on this end of the stream: Receive acknowledges the first block
    // and waits again before it looks for ";;", so its recv must return 0. SendReply does not
    // await that acknowledgement, which is left for the loop below.
    char buffer[1000];
    // Closing a socket with unread bytes can reset the connection and cost the check the part of
    // the reply it has not read yet. The receive time-out ends the loop if the check does not
    // close.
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
    // The number makes each message distinct, so no two events merge, and the remainder keeps ages
    // below 3000 seconds, inside the 60 minutes. `length` must not be less than the numbered
    // start, 12 bytes for event 74999, because the unsigned difference would wrap around.
    events.push_back(Event(i % 3000, "Source", message + std::string(length - message.size(), 'm')));
  }
  return events;
}

TEST(SendReply, TheChecksReceiveGetsEveryByteOverLoopback) {
  AgentRequest request = Request();
  // The error limit lies far above the 75000 events of the largest case, so both long replies stay
  // warnings.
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
  // Guards the case's name: 75000 records of 35 bytes of fields and 110 of message come to about
  // 10.9 million bytes, just above 10 MiB.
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
    // Closed before Join, because the agent reads until the check closes; the other way round,
    // Join would wait for the agent's time-out.
    close(sock);
    agent.Join();
    EXPECT_TRUE(agent.received && agent.sent) << agent.error;
    EXPECT_EQ(agent.request, Framed(CheckRequest("pw")));
    ASSERT_TRUE(reply.has_value());
    // Receive returns the reply with its header still in front, so the expected text includes it,
    // with the same minimum of 1000.
    const std::string framed = "nbytes=" + std::to_string(std::max<size_t>(1000, c.payload.size() + 20)) + ";";
    // A plain comparison instead of EXPECT_EQ, so that a mismatch prints two sizes and not
    // megabytes of text.
    EXPECT_TRUE(*reply == framed + c.payload) << "got " << reply->size() << " bytes for " << c.payload.size();
    EXPECT_EQ(CheckState(*reply), c.state);
  }
}

}  // namespace
