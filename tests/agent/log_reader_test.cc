// The read loop over logs served as ReadEventLogW serves them: newest first, up to the first record written
// before the period (with records generated before it among the period's skipped), the buffer grown for a
// big record, a log without its key never opened, every failure of the event-log calls a problem text naming
// the log, and the admin's rules applied as the records are read, before their message is formatted.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/event_record.h"
#include "agent/log_reader.h"
#include "agent/reply.h"
#include "tests/fixtures/fixture_log.h"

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

// A record generated `generatedAgo` and written `writtenAgo` seconds before kNow.
std::string Written(int64_t generatedAgo, int64_t writtenAgo, uint32_t eventId = 1000) {
  RecordFields f;
  f.timeGenerated = static_cast<uint32_t>(kNow - generatedAgo);
  f.timeWritten = kNow - writtenAgo;
  f.eventId = eventId;
  f.eventType = 2;
  f.source = u"Disk";
  f.strings = {u"C:"};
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

TEST(ReadLogEvents, RecordsWrittenLaterThanGeneratedAtThePeriodsEdge) {
  // A log holds its records in the order they were written; a record may be written minutes after it was
  // generated (a real System log steps back by up to 176 s in TimeGenerated), so one generated before the
  // period may stand before records of the period. The read stops at the first record written before the
  // period, which no record generated within it can be, and keeps those generated within it.
  const int64_t edge = kNow - OldestInPeriod();
  std::string stepping;
  std::vector<int64_t> stepped;
  for (int k = 0; k < 24; ++k) {
    const int64_t written = edge - 300 + 25 * k, generated = written + (k % 3 == 0 ? 176 : 0);
    stepping += Written(generated, written);
    if (written <= edge && generated <= edge) stepped.push_back(generated);
  }
  struct Case {
    const char* name;
    std::string records;
    std::vector<int64_t> ages;  // generated, of the events read
  } cases[] = {
      {"generated before the period, written within it: skipped, not the end",
       Written(10, 10) + Written(edge + 100, edge - 50) + Written(edge - 40, edge - 30) + Written(edge + 1, edge + 1) +
           Written(100, 100),
       {10, edge - 40}},
      {"generated within the period at its very edge, written later", Written(edge, edge - 176) + Written(edge + 1, edge + 1),
       {edge}},
      {"written before the period: the end, whenever generated", Written(5, 5) + Written(edge - 10, edge + 1) + Written(6, 6),
       {5}},
      {"TimeGenerated stepping back by up to 176 s across the edge", stepping, stepped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureLogs api;
    api.logs["System"] = c.records;
    std::vector<std::string> problems;
    std::vector<int64_t> ages;
    for (const LogEvent& e : Read(api, "System", problems)) ages.push_back(kNow - e.time);
    EXPECT_TRUE(problems.empty());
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

// Fixture logs that count the message lookups, the costly part of a read on Windows.
struct CountingLogs : FixtureLogs {
  int lookups = 0;
  bool MessageTemplate(const std::string& log, const std::u16string& source, uint32_t eventId,
                       std::string& text) override {
    ++lookups;
    return FixtureLogs::MessageTemplate(log, source, eventId, text);
  }
  bool ParameterText(const std::string& log, const std::u16string& source, uint32_t id, std::string& text) override {
    ++lookups;
    return FixtureLogs::ParameterText(log, source, id, text);
  }
};

EventRules Rules(const std::string& text) {
  EventRules rules;
  std::string error;
  EXPECT_TRUE(ParseEventRules(text, rules, error)) << error;
  return rules;
}

TEST(ReadLogEvents, RulesOnTheHeaderDecideBeforeTheMessageIsFormatted) {
  // 1,000 records that a rule on source and id ignores, one kept: the ignored ones cost no message lookup;
  // a rule on the message needs their text.
  std::string records = Record(0, 0x40000001, 1, {u"%%5"}, u"Kept");
  for (int i = 1; i <= 1000; ++i) records += Record(i, 0xC0002720, 1, {u"%%7", u"x"}, u"DCOM");
  struct Case {
    const char* rules;
    size_t events;
    int lookups;
  } cases[] = {
      {"", 1001, 1003},  // two templates (each looked up once) and a parameter for every record
      {"ignore source=dcom id=10016", 1, 2},  // the kept record's template and parameter only
      {"ignore id=1-65535 type=error", 0, 0},
      {"count-as warning source=DCOM\nignore id=10016", 1001, 1003},  // counted, so formatted
      {"ignore source=DCOM message=\"*x*\"", 1, 1003},               // the message is needed to decide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    CountingLogs api;
    api.logs["System"] = records;
    api.templates[{"DCOM", 0xC0002720}] = "%1 and %2";
    api.templates[{"Kept", 0x40000001}] = "kept %1";
    std::vector<LogEvent> events;
    std::vector<std::string> problems;
    ReadLogEvents(api, "System", kNow, kPeriod, events, problems, Rules(c.rules));
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(events.size(), c.events);
    EXPECT_EQ(api.lookups, c.lookups);
  }
}

TEST(ReadLogEvents, RulesAppliedAsTheLogIsReadAsAppliedToItsEvents) {
  // The read applies the rules record by record, the stand-in and the trial to events read whole: the same.
  std::string records;
  const char16_t* sources[] = {u"DCOM", u"Schannel", u"Service Control Manager", u"Disk"};
  for (int i = 0; i < 200; ++i)
    records += Record(i, static_cast<uint32_t>(0x40000000 | (7000 + i % 40)), static_cast<uint16_t>(1 << (i % 3)),
                      {i % 2 ? u"Print Spooler" : u"Fax"}, sources[i % 4]);
  const EventRules rules = Rules(
      "ignore source=dcom\n"
      "count-as warning source=\"Service Control Manager\" message=\"*spooler*\"\n"
      "ignore id=\"7001, 7010-7020\" type=warning,information\n"
      "count-as error log=system type=information message=\"F?x\"\n");
  FixtureLogs api;
  api.logs["System"] = records;
  std::vector<std::string> problems;
  std::vector<LogEvent> read, whole;
  ReadLogEvents(api, "System", kNow, kPeriod, read, problems, rules);
  ReadLogEvents(api, "System", kNow, kPeriod, whole, problems);
  EXPECT_TRUE(problems.empty());
  ApplyRules(rules, whole);
  ASSERT_EQ(read.size(), whole.size());
  EXPECT_LT(read.size(), 150u);
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].time, whole[i].time);
    EXPECT_EQ(read[i].type, whole[i].type);
    EXPECT_EQ(read[i].message, whole[i].message);
  }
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

TEST(ReadWatchedLogs, NoRuleTouchesTheAgentsOwnProblems) {
  // A log that cannot be read is the agent's own error record, whatever the rules ignore or count.
  FailingLogs api;
  api.logs["Application"] = Record(1, 1, 1);
  api.logs["System"] = Record(1, 2, 1);
  api.openCode = 5;
  AgentRequest request;
  request.period = kPeriod;
  request.system = true;
  request.error = {1, 5};
  for (const char* rules : {"ignore log=any", "ignore source=eventlog-agent", "count-as information id=0",
                            "ignore type=error message=\"*System*\""}) {
    SCOPED_TRACE(rules);
    std::vector<std::string> problems;
    const std::vector<LogEvent> events = ReadWatchedLogs(api, request, kNow, problems, Rules(rules));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(AnswerRequest(request, events, problems, kNow, "PC"),
              "cname=PC;stat=error;src=eventlog-agent;id=0;type=1;cnt=1;msg=the System log could not be opened: "
              "Access is denied. (error 5);;");
  }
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
