// The stand-in agent's demo mode: the events file, and the verdict with its records as the agent's units give
// them.
#include "agent/standin/demo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "request.h"
#include "settings.h"
#include "tests/agent/agent_test_support.h"
#include "verdict.h"

namespace {

TEST(LoadEvents, ReadsFieldsSkipsCommentsAndKeepsTheMessageWhole) {
  // The first event line ends in CRLF and has a tab inside its message: fields are split at the
  // first six tabs, the rest is the message, and the line ending is dropped from it.
  std::istringstream in(
      "# minutes\tlog\tsource\tid\ttype\tcount\tmessage\n"
      "\n"
      "5\tsystem\tDisk\t11\t1\t2\tBad block; device \\Device\\Harddisk0\tsee log\r\n"
      "0\tsecurity\tSecurity\t529\t10\t1\t\n");
  std::vector<DemoEvent> events;
  std::string error;
  ASSERT_TRUE(LoadEvents(in, events, error)) << error;
  // The comment line and the blank line produce no event and no error.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].minutesAgo, 5);
  EXPECT_EQ(events[0].log, "system");
  EXPECT_EQ(events[0].source, "Disk");
  EXPECT_EQ(events[0].id, 11u);
  EXPECT_EQ(events[0].type, 1);
  EXPECT_EQ(events[0].count, 2);
  EXPECT_EQ(events[0].message, "Bad block; device \\Device\\Harddisk0\tsee log");
  // Types are written as the reply's decimal codes, so an audit failure is 10 here, not the 16
  // that Windows logs.
  EXPECT_EQ(events[1].type, 10);
  // The line stops right after its sixth tab: an empty message is allowed, while a missing seventh
  // field is refused.
  EXPECT_EQ(events[1].message, "");
}

// In a reply ";" separates fields, ";src=" opens a record and ";;" ends the whole. Text holding
// these would be taken for structure. A message ending in ";" is refused too, since the ";" that
// follows it would complete a ";;" too early.
TEST(LoadEvents, RefusesLinesThatWouldBreakTheReply) {
  // Each row spoils one field of an otherwise valid line. Numbers must fill their whole field, so
  // "5 min" fails; 65536 is one past the largest 16-bit id; log names are case-sensitive, so
  // "System" fails.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"5\tsystem\tDisk\t11\t1\t2", "expected 7 tab-separated fields"},
      {"-1\tsystem\tDisk\t11\t1\t2\tm", "minutes ago must be a whole number of 0 or more"},
      {"5 min\tsystem\tDisk\t11\t1\t2\tm", "minutes ago must be a whole number of 0 or more"},
      {"5\tSystem\tDisk\t11\t1\t2\tm", "log must be application, system or security"},
      {"5\tsystem\t\t11\t1\t2\tm", "source must be set and hold no \";\""},
      {"5\tsystem\tDi;sk\t11\t1\t2\tm", "source must be set and hold no \";\""},
      {"5\tsystem\tDisk\t1;1\t1\t2\tm", "id must be a whole number from 0 to 65535"},
      {"5\tsystem\tDisk\t65536\t1\t2\tm", "id must be a whole number from 0 to 65535"},
      {"5\tsystem\tDisk\t11\t3\t2\tm", "type must be 1, 2, 4, 8 or 10"},
      {"5\tsystem\tDisk\t11\terror\t2\tm", "type must be 1, 2, 4, 8 or 10"},
      {"5\tsystem\tDisk\t11\t1\t0\tm", "count must be a whole number of 1 or more"},
      {"5\tsystem\tDisk\t11\t1\t2\tend;;here", "message must not hold \";;\" or \";src=\" nor end with \";\""},
      {"5\tsystem\tDisk\t11\t1\t2\ta;src=b", "message must not hold \";;\" or \";src=\" nor end with \";\""},
      {"5\tsystem\tDisk\t11\t1\t2\tends;", "message must not hold \";;\" or \";src=\" nor end with \";\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream in(std::string("# header\n") + c.line + "\n");
    std::vector<DemoEvent> events;
    std::string error;
    EXPECT_FALSE(LoadEvents(in, events, error));
    EXPECT_EQ(error, std::string("line 2: ") + c.error);
  }
}

// The text is cut at the first "\n", and a "\r" goes with it just when it stands directly before
// that "\n". So "a\r" without a newline keeps its "\r", and a text that begins with a line ending
// gives an empty password.
TEST(PasswordFromText, IsTheFirstLineWithoutItsEnding) {
  struct Case {
    std::string text;
    std::string password;
  } cases[] = {
      {"secret\n", "secret"}, {"secret\r\n", "secret"}, {"secret", "secret"},      {"", ""},
      {"a\nb\n", "a"},        {"a\r", "a\r"},           {"\r\nsecond\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PasswordFromText(c.text), c.password) << c.text;
}

// A few events across logs, types and ages; each message names its event so the expected replies read easily.
class DemoReplyTest : public testing::Test {
 protected:
  // The thresholds stay at their defaults, so each test switches on the types it needs. Security
  // is not requested here although the events include an audit failure. E60 is exactly as old as
  // the period and so falls outside it.
  void SetUp() override {
    std::istringstream in(
        "10\tsystem\tDisk\t11\t1\t2\tE10\n"
        "50\tapplication\tApp\t1000\t1\t1\tE50\n"
        "10\tapplication\tApp\t1001\t1\t1\tE10b\n"
        "5\tsystem\tNetlogon\t5719\t2\t3\tW5\n"
        "59\tsystem\tNetlogon\t5719\t2\t4\tW59\n"
        "60\tsystem\tDisk\t7\t1\t100\tE60\n"
        "1\tsecurity\tSecurity\t529\t10\t6\tAF1\n"
        "2\tapplication\tSetup\t1\t4\t9\tI2\n");
    std::string error;
    ASSERT_TRUE(LoadEvents(in, events, error)) << error;
    request.key = "pw";
    request.period = 60;
    request.application = request.system = true;
  }

  // Computes the reply afresh from the current request, so a test can change a field and call
  // again. The last argument is the password the request's key must match.
  std::string Reply() { return DemoReply(request, events, "PC", "pw"); }

  std::vector<DemoEvent> events;
  AgentRequest request;
};

// Each fragment is one record with its leading ";", so expected replies are built by joining them
// after the verdict and adding ";;" once at the end.
const char kE10[] = ";src=Disk;id=11;type=1;cnt=2;msg=E10";
const char kE10b[] = ";src=App;id=1001;type=1;cnt=1;msg=E10b";
const char kE50[] = ";src=App;id=1000;type=1;cnt=1;msg=E50";
const char kW5[] = ";src=Netlogon;id=5719;type=2;cnt=3;msg=W5";
const char kW59[] = ";src=Netlogon;id=5719;type=2;cnt=4;msg=W59";

// Events are there, but with no threshold set none of them is counted or listed.
TEST_F(DemoReplyTest, AllTypesOffIsOk) { EXPECT_EQ(Reply(), "cname=PC;stat=ok;;"); }

TEST_F(DemoReplyTest, VerdictFollowsTheThresholds) {
  // Within 60 minutes of the application and system logs: errors sum 4, warnings sum 7.
  struct Case {
    // A sum that equals a threshold reaches it: 4 errors against 4/10 is a warning, against 1/4 an
    // error. A threshold of 0 switches the type off. A type below its warning threshold is not
    // listed, as the last row shows with 4 errors against 5/6. Records run from newest to oldest
    // across types, and equal ages keep the file's order, so E10 comes before E10b.
    Threshold error, warning;
    std::string reply;
  } cases[] = {
      {{5, 10}, {8, 20}, "cname=PC;stat=ok;;"},
      {{4, 10}, {0, 0}, std::string("cname=PC;stat=warning") + kE10 + kE10b + kE50 + ";;"},
      {{1, 4}, {0, 0}, std::string("cname=PC;stat=error") + kE10 + kE10b + kE50 + ";;"},
      {{0, 0}, {7, 8}, std::string("cname=PC;stat=warning") + kW5 + kW59 + ";;"},
      {{1, 5}, {2, 7}, std::string("cname=PC;stat=error") + kW5 + kE10 + kE10b + kE50 + kW59 + ";;"},
      {{5, 6}, {2, 7}, std::string("cname=PC;stat=error") + kW5 + kW59 + ";;"},
  };
  for (const Case& c : cases) {
    // Both thresholds are set for each row, so nothing carries over from the row before.
    request.error = c.error;
    request.warning = c.warning;
    EXPECT_EQ(Reply(), c.reply) << "error " << c.error.warn << "/" << c.error.error << ", warning "
                                << c.warning.warn << "/" << c.warning.error;
  }
}

TEST_F(DemoReplyTest, KeepsOnlyTheRequestedLogsAndPeriod) {
  request.error = {1, 100};
  request.auditFailure = {1, 100};
  // Takes in ages up to 10 minutes. E10 and E10b are both 10 minutes old, so dropping the
  // application log is what leaves E10 alone.
  request.period = 11;
  request.application = false;
  EXPECT_EQ(Reply(), std::string("cname=PC;stat=warning") + kE10 + ";;");
  // The audit failure threshold has been set since the start, but its event counts just from here,
  // once its log is requested.
  request.security = true;
  EXPECT_EQ(Reply(), std::string("cname=PC;stat=warning;src=Security;id=529;type=10;cnt=6;msg=AF1") + kE10 + ";;");
  // An event as old as the period is outside it; one minute more takes it in.
  request.period = 60;
  EXPECT_EQ(Reply().find("E60"), std::string::npos);
  // E60 adds its count of 100 to E10's 2, and 102 errors reach the threshold of 100, which turns
  // the warning into an error.
  request.period = 61;
  EXPECT_EQ(Reply(), std::string("cname=PC;stat=error;src=Security;id=529;type=10;cnt=6;msg=AF1") + kE10 +
                         ";src=Disk;id=7;type=1;cnt=100;msg=E60;;");
}

TEST_F(DemoReplyTest, WrongPasswordIsRefused) {
  request.error = {1, 5};
  // An empty key, another case, a trailing blank and a mere prefix: the comparison must be exact,
  // and the refusal carries none of the events.
  for (const char* key : {"", "PW", "pw ", "p"}) {
    request.key = key;
    EXPECT_EQ(Reply(), "cname=PC;stat=error;src=eventlog-agent;id=0;type=1;cnt=1;msg=password refused;;") << key;
  }
}

TEST_F(DemoReplyTest, TheRulesAsTheWindowsAgentAppliesThem) {
  request.error = {1, 10};
  request.warning = {1, 10};
  EventRules rules;
  std::string error;
  // The first rule drops E10, matching "disk" to "Disk" regardless of case. The second turns E10b
  // and E50 into warnings, both ends of the id range included. The warnings then sum 3 + 1 + 1 + 4
  // = 9, one short of the error threshold of 10, and no errors remain.
  ASSERT_TRUE(ParseEventRules("ignore source=disk\ncount-as warning log=application id=1000-1001\n", rules, error));
  EXPECT_EQ(DemoReply(request, events, "PC", "pw", rules),
            "cname=PC;stat=warning;src=Netlogon;id=5719;type=2;cnt=3;msg=W5;src=App;id=1001;type=2;cnt=1;msg=E10b"
            ";src=App;id=1000;type=2;cnt=1;msg=E50;src=Netlogon;id=5719;type=2;cnt=4;msg=W59;;");
  // No rules: the reply of before.
  EXPECT_EQ(DemoReply(request, events, "PC", "pw", EventRules()), Reply());
}

// The demo's promise: the sample settings against the sample events give a warning, and a changed threshold
// changes the verdict. The line `from` of the sample settings is replaced by `to`.
int SampleVerdict(const std::string& from = "", const std::string& to = "") {
  std::ifstream sample(EVENTLOG_SOURCE_DIR "/etc/eventlog.conf.sample");
  std::stringstream conf;
  conf << sample.rdbuf();
  std::string text = conf.str();
  if (!from.empty()) {
    // The newlines on both sides make this match a whole line, so "error=1/5" is not found inside
    // a longer setting or a comment.
    size_t at = text.find("\n" + from + "\n");
    // An ASSERT would not compile here, because it returns without a value and this function
    // returns int. Hence the separate test below: with npos, at + 1 would wrap to 0 and overwrite
    // the start of the text.
    EXPECT_NE(at, std::string::npos) << "no line " << from << " in the sample settings";
    if (at != std::string::npos) text.replace(at + 1, from.size(), to);
  }
  ConfigInput in(text);
  Settings settings;
  // A number that no caller expects, so settings that cannot be read show up as a failed
  // comparison.
  if (!ReadSettingsFrom(in, "winserver1", settings)) return -2;

  std::ifstream file(EVENTLOG_SOURCE_DIR "/agent/standin/sample-events.tsv");
  std::vector<DemoEvent> events;
  std::string error;
  EXPECT_TRUE(LoadEvents(file, events, error)) << error;
  AgentRequest request;
  // The settings travel through the check's own request builder and the agent's parser, so the
  // sample is tested along the path a real request takes.
  EXPECT_TRUE(ParseRequest(Framed(BuildRequest("pw", settings)), request, error)) << error;
  return CheckState(DemoReply(request, events, "DEMO-PC", "pw"));
}

TEST(SampleEvents, VerdictFollowsTheSampleSettings) {
  EXPECT_EQ(SampleVerdict(), 1);
  // Together with the line above, this holds the sample's errors of the last 60 minutes to a sum
  // of 3 or 4: below 5, but at least 3.
  EXPECT_EQ(SampleVerdict("error=1/5", "error=1/3"), 2);
  // With errors switched off the verdict is ok, so no other type may reach its threshold in the
  // sample.
  EXPECT_EQ(SampleVerdict("error=1/5", "error=0"), 0);
  // The longer period must take in older sample events that raise the verdict to an error; moving
  // their ages in the file can break this.
  EXPECT_EQ(SampleVerdict("period=60", "period=240"), 2);
}

}  // namespace
