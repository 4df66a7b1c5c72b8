// The request text, the verdict of a reply and the page's time stamp.
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "eventlog.h"

namespace {

// Limits that are not set count as 0. The key ends its own line, and the line after it starts with
// a semicolon.
TEST(BuildRequest, WorkedExample) {
  EventLogLimits limits;
  limits.errorWarn = 1;
  limits.errorError = 5;
  EXPECT_EQ(BuildRequest("geheim", 60, true, true, false, limits),
            "id=11;key=geheim\n"
            ";per=60;app=1;sys=1;sec=0;wAudF=0;eAudF=0;wAudS=0;eAudS=0;wErr=1;eErr=5;wWarn=0;eWarn=0;wInf=0;eInf=0\n");
}

TEST(BuildRequest, EmptyPasswordAndAllZeroThresholds) {
  EXPECT_EQ(BuildRequest("", 1, false, false, false, EventLogLimits()),
            "id=11;key=\n"
            ";per=1;app=0;sys=0;sec=0;wAudF=0;eAudF=0;wAudS=0;eAudS=0;wErr=0;eErr=0;wWarn=0;eWarn=0;wInf=0;eInf=0\n");
}

// Ten different limits make any swap of two visible. The request puts audit failures before audit
// successes, then errors, warnings and information, each with its warning limit ahead of its error
// limit.
TEST(BuildRequest, EveryFieldInItsPlace) {
  EventLogLimits l;
  l.auditFailureWarn = 1;
  l.auditFailureError = 2;
  l.auditSuccessWarn = 3;
  l.auditSuccessError = 4;
  l.errorWarn = 5;
  l.errorError = 6;
  l.warningWarn = 7;
  l.warningError = 8;
  l.informationWarn = 9;
  l.informationError = 10;
  EXPECT_EQ(BuildRequest("k", 15, false, true, true, l),
            "id=11;key=k\n"
            ";per=15;app=0;sys=1;sec=1;wAudF=1;eAudF=2;wAudS=3;eAudS=4;wErr=5;eErr=6;wWarn=7;eWarn=8;wInf=9;eInf=10\n");
}

TEST(BuildRequest, WidestValuesAreWrittenWhole) {
  EventLogLimits l;
  // INT_MIN is the longest an int gets in decimal, 11 characters with its sign, so ten of them
  // would expose a text buffer that is too short.
  for (int* field : {&l.auditFailureWarn, &l.auditFailureError, &l.auditSuccessWarn, &l.auditSuccessError,
                     &l.errorWarn, &l.errorError, &l.warningWarn, &l.warningError, &l.informationWarn,
                     &l.informationError})
    *field = INT_MIN;
  EXPECT_EQ(BuildRequest("123456789012345678", INT_MAX, true, true, true, l),
            "id=11;key=123456789012345678\n"
            ";per=2147483647;app=1;sys=1;sec=1;wAudF=-2147483648;eAudF=-2147483648;wAudS=-2147483648;"
            "eAudS=-2147483648;wErr=-2147483648;eErr=-2147483648;wWarn=-2147483648;eWarn=-2147483648;"
            "wInf=-2147483648;eInf=-2147483648\n");
}

// Only the start of the value counts and case matters: "okay" gives 0 like "ok", "errors" gives 2,
// and other values, even an empty one, give 1. Without a "stat=" the result is -1. Replies with a
// zero byte are built with an explicit length, as the string would otherwise end there: 8 + 1 + 8
// = 17 for the first.
TEST(CheckState, VerdictOfTheFirstStatField) {
  struct Case {
    std::string reply;
    int state;
  } cases[] = {
      {"cname=A;stat=ok;;", 0},
      {"stat=okay;", 0},
      {"stat=ok", 0},
      {"stat=error;", 2},
      {"stat=errors;", 2},
      {"stat=warning;", 1},
      {"stat=OK;", 1},
      {"stat=Error;", 1},
      {"stat=;", 1},
      {"stat=", 1},
      {"stat=o", 1},
      {"stat=erro", 1},
      {"cname=A;src=x;;", -1},
      {"", -1},
      {"Stat=ok;", -1},
      {"sta=ok;", -1},
      {"nbytes=40;cname=A;stat=ok;;", 0},
      {"xstat=error", 2},  // found at any position
      {"stat=warning;stat=ok;", 1},
      {"stat=error;stat=ok;", 2},
      {"stat=ok;stat=error;", 0},
      // The reply ends at its first zero byte.
      {std::string("cname=A;\0stat=ok;", 17), -1},
      {std::string("stat=\0ok;", 9), 1},
      {std::string("stat=ok\0;", 9), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckState(c.reply), c.state) << '"' << c.reply << '"';
}

// Sets the time zone for one test and puts the previous one back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ, since localtime_r is not required to look at it
    // again by itself.
    tzset();
  }
  ~TimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set, in which case the destructor removes the variable again.
  std::optional<std::string> old_;
};

// POSIX zones count westward: "XYZ-2" lies two hours ahead of UTC, so time 0 reads 02:00, and
// "XYZ+5" turns 14:07 into 09:07.
TEST(DateAndTime, DayMonthYearHourMinuteInLocalTime) {
  struct Case {
    const char* zone;
    std::time_t when;
    const char* text;
  } cases[] = {
      {"UTC", 0, "01.01.1970 00:00"},
      {"UTC", 1709647620, "05.03.2024 14:07"},
      {"UTC", 1709647679, "05.03.2024 14:07"},  // seconds are not shown
      {"UTC", 946684799, "31.12.1999 23:59"},
      {"UTC", 4102444800, "01.01.2100 00:00"},
      {"XYZ-2", 0, "01.01.1970 02:00"},
      {"XYZ-1", 946684799, "01.01.2000 00:59"},
      {"XYZ+5", 1709647620, "05.03.2024 09:07"},
  };
  for (const Case& c : cases) {
    // Lives for one pass, so the previous zone is back before the next case sets its own.
    TimeZone zone(c.zone);
    EXPECT_EQ(DateAndTime(c.when), c.text) << c.zone << " " << c.when;
  }
}

TEST(DateAndTime, WriteDateAndTimeAppendsTheCurrentTime) {
  TimeZone zone("UTC");
  std::string out = "stamp: ";
  std::time_t before = std::time(nullptr);
  WriteDateAndTime(out);
  std::time_t after = std::time(nullptr);
  // The minute may change during the call, so the stamp of either side is accepted. The prefix
  // shows that the text is appended and does not replace what was there.
  EXPECT_TRUE(out == "stamp: " + DateAndTime(before) || out == "stamp: " + DateAndTime(after)) << out;
}

}  // namespace
