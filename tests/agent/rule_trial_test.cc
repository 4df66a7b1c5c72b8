// The rules' trial: the check's settings read from the command line, and the report of what the rules match
// and what the check would get without them and with them.
#include "agent/rule_trial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/agent_test_support.h"

namespace {

TEST(ParseTrialSetting, TheChecksSettingsOfAComputer) {
  AgentRequest request = TrialRequest();
  EXPECT_EQ(request.period, 60);
  EXPECT_TRUE(request.application && request.system && request.security);
  EXPECT_EQ(request.error.warn, 1);
  EXPECT_EQ(request.error.error, 5);
  EXPECT_EQ(request.warning.warn, 10);
  EXPECT_EQ(request.auditFailure.warn, 0);
  std::string error;
  for (const char* setting : {"securitylog=0", "auditFailure=1/5", "error=0", "warning=2/3", "information=0/9"})
    ASSERT_TRUE(ParseTrialSetting(setting, request, error)) << setting << ": " << error;
  EXPECT_FALSE(request.security);
  EXPECT_EQ(request.auditFailure.warn, 1);
  EXPECT_EQ(request.auditFailure.error, 5);
  EXPECT_EQ(request.error.warn, 0);
  EXPECT_EQ(request.warning.error, 3);
  EXPECT_EQ(request.information.warn, 0);

  struct Case {
    const char* setting;
    const char* error;
  } cases[] = {
      {"systemlog=2", "systemlog must be 0 or 1"},
      {"systemlog=", "systemlog must be 0 or 1"},
      {"error=5/5", "error must be W/E with E greater than W (as error=1/5), or 0 for off"},
      {"error=5", "error must be W/E"},
      {"warning=1/x", "warning must be W/E"},
      {"Error=1/5", "\"Error=1/5\" is none of applicationlog=, systemlog=, securitylog=, auditFailure="},
      {"period=60", "\"period=60\" is none of"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseTrialSetting(c.setting, request, error)) << c.setting;
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.setting;
  }
}

TEST(RuleTrialReport, EachRulesMatchesAndTheVerdictWithoutAndWithTheRules) {
  EventRules rules;
  std::string error;
  ASSERT_TRUE(ParseEventRules("# quiet\n"
                              "ignore log=system source=DCOM id=10016\n"
                              "count-as warning source=\"Service Control Manager\" id=7031\n"
                              "ignore id=4625\n",
                              rules, error));
  AgentRequest request = TrialRequest();
  request.security = false;
  request.warning = {1, 5};
  const std::vector<LogEvent> events = {
      Event(60, "DCOM", "The application-specific permission settings do not grant Local Activation", 3, "system", 10016),
      Event(120, "Service Control Manager", "The Print Spooler service terminated unexpectedly.", 1, "system", 7031),
      Event(180, "Disk", "The device has a bad block.", 2, "system", 7),
      Event(240, "DCOM", "also ignored", 1, "system", 10016),
      Event(10, "Security", "not watched", 1, "security", 4625),
      Event(7200, "Disk", "outside the period", 1, "system", 7),
  };
  EXPECT_EQ(RuleTrialReport(rules, "C:\\ProgramData\\eventlog-agent\\rules.conf", request, events, {}, kNow),
            "Rules: C:\\ProgramData\\eventlog-agent\\rules.conf, 3 rules\n"
            "  rule 1 (line 2): matched 4 events: ignore log=system source=DCOM id=10016\n"
            "  rule 2 (line 3): matched 1 event: count-as warning source=\"Service Control Manager\" id=7031\n"
            "  rule 3 (line 4): matched 0 events: ignore id=4625\n"
            "Events: 7 in the last 60 minutes of the application and system logs\n"
            "Thresholds: auditFailure=0 auditSuccess=0 error=1/5 warning=1/5 information=0\n"
            "Without the rules: error, 4 records\n"
            "  error, 3 events: system, DCOM, id 10016: The application-specific permission settings do not grant "
            "Local Activation\n"
            "  error, 1 event: system, Service Control Manager, id 7031: The Print Spooler service terminated "
            "unexpectedly.\n"
            "  error, 2 events: system, Disk, id 7: The device has a bad block.\n"
            "  error, 1 event: system, DCOM, id 10016: also ignored\n"
            "With the rules: warning, 2 records\n"
            "  warning, 1 event: system, Service Control Manager, id 7031: The Print Spooler service terminated "
            "unexpectedly.\n"
            "  error, 2 events: system, Disk, id 7: The device has a bad block.\n");
}

TEST(RuleTrialReport, NoRulesAndALogThatCannotBeRead) {
  AgentRequest request = TrialRequest();
  request.application = request.security = false;
  const std::string report = RuleTrialReport(EventRules(), "rules.conf (there is no such file)", request,
                                             {Event(60, "Disk", "bad block")},
                                             {"the System log could not be opened: error 5"}, kNow);
  EXPECT_EQ(report,
            "Rules: rules.conf (there is no such file), 0 rules\n"
            "Events: 1 in the last 60 minutes of the system log\n"
            "Thresholds: auditFailure=0 auditSuccess=0 error=1/5 warning=10/50 information=0\n"
            "Without the rules: error, 2 records\n"
            "  error, 1 event: eventlog-agent, id 0: the System log could not be opened: error 5\n"
            "  error, 1 event: system, Disk, id 11: bad block\n"
            "With the rules: error, 2 records\n"
            "  error, 1 event: eventlog-agent, id 0: the System log could not be opened: error 5\n"
            "  error, 1 event: system, Disk, id 11: bad block\n");
}

}  // namespace
