// The agent's side of the request: the check's own request text read back, malformed ones refused, the end
// of a request found, the password compared and the period's edge.
#include "agent/request.h"

#include <gtest/gtest.h>

#include <string>

#include "request.h"
#include "settings.h"
#include "tests/agent/agent_test_support.h"

namespace {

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
  for (const std::string& key : {std::string("s;e=c r\r"), std::string()}) {
    SCOPED_TRACE(key);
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



TEST(RequestComplete, NeedsTheLastFieldAndItsLineFeed) {
  Settings settings;
  settings.period = 60;
  const std::string whole = Framed(BuildRequest("pw", settings));
  EXPECT_TRUE(RequestComplete(whole));
  for (size_t size = 0; size < whole.size(); ++size)
    EXPECT_FALSE(RequestComplete(whole.substr(0, size))) << size;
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

const int64_t kNow = 1767000000;  // the moment every test answers at
TEST(InPeriod, AgreesWithTheDemosRuleAndCutsAtTheSecond) {
  // The demo's rule: an event `minutes` ago is in when minutes < period.
  for (int period : {-5, 0, 1, 60, 1440})
    for (int minutes : {0, 1, 59, 60, 61, 1439, 1440, 1441})
      EXPECT_EQ(InPeriod(kNow - minutes * 60, kNow, period), minutes < period) << minutes << " of " << period;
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

}  // namespace
