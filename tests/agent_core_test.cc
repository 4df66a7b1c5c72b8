// The agent core: the request as received, the verdict and records over events, the reply's text and the
// agent's side of the framing, read back by the check's own units.
#include "core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request.h"
#include "settings.h"

namespace {

// The request exactly as the check frames it.
std::string Framed(const std::string& request) {
  return "nbytes=" + std::to_string(request.size() + 20) + ";" + request;
}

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


TEST(MalformedReply, IsAnErrorWithTheReason) {
  EXPECT_EQ(MalformedReply("PC", "missing or bad per="),
            "cname=PC;stat=error;src=eventlog-agent;id=0;type=1;cnt=1;msg=malformed request: missing or bad per=;;");
}

}  // namespace
