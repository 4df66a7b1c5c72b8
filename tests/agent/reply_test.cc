// The agent's reply: identical events grouped, records newest first, problems first, the refusals, and
// hostile text that must never break the check's reading of the reply, read back by the check's own units.
#include "agent/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "render.h"
#include "tests/agent/agent_test_support.h"
#include "verdict.h"

namespace {

TEST(MalformedReply, IsAnErrorWithTheReason) {
  EXPECT_EQ(MalformedReply("PC", "missing or bad per="),
            "cname=PC;stat=error;src=eventlog-agent;id=0;type=1;cnt=1;msg=malformed request: missing or bad per=;;");
}

TEST(AnswerRequest, GroupsOnlyEventsAlikeInLogSourceIdTypeAndMessage) {
  AgentRequest request = Request();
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
    std::vector<LogEvent> events = {Event(300, "Disk", "bad block", 2), c.second};
    EXPECT_EQ(AnswerRequest(request, events, {}, kNow, "PC"), c.reply) << "differing in " << c.change;
  }
}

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
  const std::vector<std::string> problems = {"the security log cannot be read: access denied", "b;;c"};
  const std::string own =
      ";src=eventlog-agent;id=0;type=1;cnt=1;msg=the security log cannot be read: access denied"
      ";src=eventlog-agent;id=0;type=1;cnt=1;msg=b; ;c";
  AgentRequest off = Request();
  off.error = {0, 0};
  EXPECT_EQ(AnswerRequest(off, {Event(60, "Disk", "bad block")}, problems, kNow, "PC"),
            "cname=PC;stat=error" + own + ";;");
  EXPECT_EQ(AnswerRequest(Request(), {Event(60, "Disk", "bad block")}, problems, kNow, "PC"),
            "cname=PC;stat=error" + own + ";src=Disk;id=11;type=1;cnt=1;msg=bad block;;");
}

TEST(RefusedReply, IsAnErrorWithItsRecord) {
  EXPECT_EQ(RefusedReply("PC"), "cname=PC;stat=error;src=eventlog-agent;id=0;type=1;cnt=1;msg=password refused;;");
  EXPECT_EQ(CheckState(RefusedReply("stat=ok")), 2);
}

// The lines the check's page shows for a reply of computer `cname` with a warning and the records
// `shown` (source, message; each an error of id 11, count 1), as the renderer lays them out.
std::string Page(const std::string& cname, const std::vector<std::pair<std::string, std::string>>& shown) {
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
    request.error = {1, 100};
    const std::string reply =
        AnswerRequest(request, {Event(60, c.source, c.message), Event(120, "Tail", "the last record")}, {}, kNow, c.cname);
    EXPECT_EQ(CheckState(reply), 1);
    std::string page;
    RenderReply(reply, 60, page);
    EXPECT_EQ(page, Page(c.cnameShown, {{c.sourceShown, c.messageShown}, {"Tail", "the last record"}})) << reply;
  }
}

}  // namespace
