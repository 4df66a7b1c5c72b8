// The read loop over logs served as ReadEventLogW serves them: newest first, up to the first record older
// than the period, the buffer grown for a big record, a log without its key never opened, and every failure
// of the event-log calls a problem text naming the log.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/event_record.h"
#include "tests/fixtures/fixture_log.h"
#include "agent/log_reader.h"

namespace {

constexpr int64_t kNow = 1767225600;
constexpr int kPeriod = 60;  // minutes

// A record generated `secondsAgo` before kNow.
std::string Record(int64_t secondsAgo, uint32_t eventId = 1000, uint16_t type = 2,
                   std::vector<std::u16string> strings = {u"C:", u"92"}, std::u16string source = u"Disk") {
  RecordFields f;
  f.timeGenerated = static_cast<uint32_t>(kNow - secondsAgo);
  f.eventId = eventId;
  f.eventType = type;
  f.source = std::move(source);
  f.computer = u"HOST";
  f.strings = std::move(strings);
  return EncodeEventRecord(f);
}

// The oldest time InPeriod still counts in, so that a case can straddle the period's edge exactly.
int64_t OldestInPeriod() {
  int64_t t = kNow;
  while (InPeriod(t - 1, kNow, kPeriod)) --t;
  return t;
}

std::vector<LogEvent> Read(EventLogApi& api, const std::string& log, std::vector<std::string>& problems) {
  std::vector<LogEvent> events;
  ReadLogEvents(api, log, kNow, kPeriod, events, problems);
  return events;
}

TEST(ReadLogEvents, EventsOfThePeriodNewestFirst) {
  const int64_t edge = kNow - OldestInPeriod();
  struct Case {
    const char* name;
    std::string records;
    std::vector<int64_t> ages;  // of the events read, in seconds
  } cases[] = {
      {"empty log", "", {}},
      {"all in the period", Record(0) + Record(10) + Record(3000), {0, 10, 3000}},
      {"older ones after them", Record(5) + Record(3000) + Record(4000) + Record(90000), {5, 3000}},
      {"a record straddling the period", Record(1) + Record(edge) + Record(edge + 1) + Record(edge + 2), {1, edge}},
      {"nothing in the period", Record(edge + 1) + Record(edge + 100), {}},
      // A clock set back: the read stops at the first older record even if newer ones follow.
      {"stops at the first older one", Record(5) + Record(edge + 1) + Record(6), {5}},
      {"a record bigger than the first buffer",
       Record(1) + Record(2, 1000, 2, {std::u16string(100000, u'x')}) + Record(3), {1, 2, 3}},
      {"records filling many buffers", [] {
         std::string r;
         for (int i = 0; i < 3000; ++i) r += Record(i);
         return r;
       }(), [] {
         std::vector<int64_t> ages;
         for (int i = 0; i < 3000; ++i) ages.push_back(i);
         return ages;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureLogs api;
    api.logs["System"] = c.records;
    std::vector<std::string> problems;
    std::vector<LogEvent> events = Read(api, "System", problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    std::vector<int64_t> ages;
    for (const LogEvent& e : events) ages.push_back(kNow - e.time);
    EXPECT_EQ(ages, c.ages);
  }
}

TEST(ReadLogEvents, ReadsNoFurtherThanTheFirstBufferPastThePeriod) {
  // 100 events in the period, 100,000 older: the read must not walk the older part of the log.
  std::string records;
  for (int i = 0; i < 100; ++i) records += Record(i);
  const size_t inPeriod = records.size();
  for (int i = 0; i < 100000; ++i) records += Record(4000 + i);
  FixtureLogs api;
  api.logs["Application"] = records;
  std::vector<std::string> problems;
  EXPECT_EQ(Read(api, "Application", problems).size(), 100u);
  EXPECT_TRUE(problems.empty());
  EXPECT_LT(api.served, inPeriod + 0x10000);
  EXPECT_GT(records.size(), 50 * (inPeriod + 0x10000));
}

TEST(ReadLogEvents, EventFieldsAsTheReplyCarriesThem) {
  FixtureLogs api;
  api.logs["Security"] = Record(1, 1073743304, 0x10, {u"bob", u"%%1537"}, u"Audit\u00e9") +
                         Record(2, 0xC0000007, 0, {u"one"}, u"Other") + Record(3, 1073743304, 0x8, {u"eve", u"x"}, u"Audit\u00e9");
  api.templates[{"Audit\xc3\xa9", 1073743304}] = "User %1 asked for %2 and %3.%n";
  api.parameters[{"Audit\xc3\xa9", 1537}] = "DELETE\r\n";
  std::vector<std::string> problems;
  std::vector<LogEvent> events = Read(api, "Security", problems);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(events[0].log, "security");
  EXPECT_EQ(events[0].source, "Audit\xc3\xa9");
  EXPECT_EQ(events[0].id, 1480u);
  EXPECT_EQ(events[0].type, kAuditFailure);
  EXPECT_EQ(events[0].count, 1);
  EXPECT_EQ(events[0].message, "User bob asked for DELETE and %3.");
  EXPECT_EQ(events[1].id, 7u);
  EXPECT_EQ(events[1].type, kInformation);
  EXPECT_EQ(events[1].message, "one");  // no template: the strings
  EXPECT_EQ(events[2].type, kAuditSuccess);
  EXPECT_EQ(events[2].message, "User eve asked for x and %3.");
}

TEST(ReadLogEvents, LooksUpEachTemplateOncePerSourceAndId) {
  struct CountingLogs : FixtureLogs {
    int lookups = 0;
    bool MessageTemplate(const std::string& log, const std::u16string& source, uint32_t eventId,
                         std::string& text) override {
      ++lookups;
      return FixtureLogs::MessageTemplate(log, source, eventId, text);
    }
  } api;
  std::string records;
  for (int i = 0; i < 50; ++i) records += Record(i, 1000 + i % 2, 2, {u"x"}, i % 5 ? u"A" : u"B");
  api.logs["System"] = records;
  api.templates[{"A", 1000}] = "a %1";
  std::vector<std::string> problems;
  std::vector<LogEvent> events = Read(api, "System", problems);
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(api.lookups, 4);  // A and B, each with ids 1000 and 1001
  EXPECT_EQ(events[1].message, "x");
  EXPECT_EQ(events[2].message, "a x");
}

// Fixture logs whose calls fail as a script says.
struct FailingLogs : FixtureLogs {
  uint32_t findCode = 0, openCode = 0, closeCode = 0;
  int opens = 0, reads = 0;
  std::function<uint32_t(int read, uint32_t& read_, uint32_t& needed)> script;  // 0: serve as usual

  uint32_t FindLog(const std::string& log) override { return findCode ? findCode : FixtureLogs::FindLog(log); }
  uint32_t OpenLog(const std::string& log) override {
    ++opens;
    return openCode ? openCode : FixtureLogs::OpenLog(log);
  }
  uint32_t ReadLog(uint32_t flags, uint8_t* buffer, uint32_t size, uint32_t& read, uint32_t& needed) override {
    read = needed = 0;
    const uint32_t code = script ? script(reads++, read, needed) : 0;
    return code ? code : FixtureLogs::ReadLog(flags, buffer, size, read, needed);
  }
  uint32_t CloseLog() override {
    const uint32_t code = FixtureLogs::CloseLog();
    return closeCode ? closeCode : code;
  }
  std::string ErrorText(uint32_t code) override { return code == 5 ? "Access is denied. (error 5)\r\n" : ""; }
};

TEST(ReadLogEvents, FailuresBecomeProblemsNamingTheLog) {
  std::string many;
  for (int i = 0; i < 1000; ++i) many += Record(i);
  std::string bad = Record(1) + Record(2);
  bad[bad.size() - 1] = 9;  // the second record's closing length differs
  struct Case {
    const char* name;
    std::string log;       // what is asked for
    std::string records;   // the System log's
    std::function<void(FailingLogs&)> setUp;
    size_t fewest, most;   // events kept: those read before the failure
    std::string problem;   // a part of the only problem's text
    int opens;
  } cases[] = {
      {"no key: Application is never read instead", "Security", Record(1), nullptr, 0, 0,
       "the Security log does not exist here (no key HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security)", 0},
      {"key unreadable", "System", Record(1), [](FailingLogs& a) { a.findCode = 5; },
       0, 0, "the System log's key could not be read: Access is denied. (error 5)", 0},
      {"open refused", "System", Record(1), [](FailingLogs& a) { a.openCode = 5; },
       0, 0, "the System log could not be opened: Access is denied. (error 5)", 1},
      {"close refused: the events read count", "System", Record(1) + Record(2),
       [](FailingLogs& a) { a.closeCode = 6; }, 2, 2, "closing the System log failed: error 6", 1},
      {"read refused after a first buffer", "System", many,
       [](FailingLogs& a) { a.script = [](int n, uint32_t&, uint32_t&) { return n == 1 ? 1722u : 0u; }; },
       1, 999, "reading the System log failed: error 1722", 1},
      {"malformed record", "System", bad, nullptr, 1, 1,
       "reading the System log stopped at a malformed record: a record's closing length", 1},
      {"needs no more than it was given", "System", Record(1),
       [](FailingLogs& a) {
         a.script = [](int, uint32_t&, uint32_t& needed) { return needed = 100, kErrorInsufficientBuffer; };
       },
       0, 0, "a record of 100 bytes asked for, with 65536 given", 1},
      {"needs more than one read may take", "System", Record(1),
       [](FailingLogs& a) {
         a.script = [](int, uint32_t&, uint32_t& needed) { return needed = 0x80000, kErrorInsufficientBuffer; };
       },
       0, 0, "a record of 524288 bytes asked for", 1},
      {"changes under every read", "System", many,
       [](FailingLogs& a) { a.script = [](int, uint32_t&, uint32_t&) { return kErrorEventlogFileChanged; }; },
       0, 0, "the System log kept changing while it was read (opened 4 times)", kMaxReopens + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingLogs api;
    api.logs["Application"] = Record(1, 1, 1);
    api.logs["System"] = c.records;
    if (c.setUp) c.setUp(api);
    std::vector<std::string> problems;
    std::vector<LogEvent> events = Read(api, c.log, problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    EXPECT_EQ(api.opens, c.opens);
    for (const LogEvent& e : events) EXPECT_EQ(e.log, "system");
    EXPECT_GE(events.size(), c.fewest);
    EXPECT_LE(events.size(), c.most);
  }
}

TEST(ReadLogEvents, ALogChangedUnderTheReadIsReadAgainWhole) {
  std::string records;
  for (int i = 0; i < 1000; ++i) records += Record(i);
  FailingLogs api;
  api.logs["System"] = records;
  api.script = [](int n, uint32_t&, uint32_t&) { return n == 1 ? kErrorEventlogFileChanged : 0u; };
  std::vector<std::string> problems;
  std::vector<LogEvent> events = Read(api, "System", problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(api.opens, 2);
  ASSERT_EQ(events.size(), 1000u);  // none twice
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].time, kNow - static_cast<int64_t>(i));
}

TEST(ReadWatchedLogs, ReadsTheLogsTheRequestWatches) {
  FixtureLogs api;
  api.logs["Application"] = Record(1, 1);
  api.logs["System"] = Record(1, 2);
  struct Case {
    bool application, system, security;
    std::vector<std::string> logs;
    size_t problems;
  } cases[] = {
      {true, false, false, {"application"}, 0},
      {false, true, false, {"system"}, 0},
      {true, true, false, {"application", "system"}, 0},
      {false, false, true, {}, 1},  // no Security key, as in a new Wine prefix
      {false, false, false, {}, 0},
  };
  for (const Case& c : cases) {
    AgentRequest request;
    request.period = kPeriod;
    request.application = c.application;
    request.system = c.system;
    request.security = c.security;
    std::vector<std::string> problems;
    std::vector<std::string> logs;
    for (const LogEvent& e : ReadWatchedLogs(api, request, kNow, problems)) logs.push_back(e.log);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(problems.size(), c.problems);
  }
}

}  // namespace
