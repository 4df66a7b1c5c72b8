// The request text: every field in its place, the widest values whole.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "request.h"

namespace {

// Settings asking for `period` minutes of the logs flagged, with thresholds `t`.
Settings Asking(int period, bool applicationLog, bool systemLog, bool securityLog, const Thresholds& t) {
  Settings s;
  s.period = period;
  s.applicationLog = applicationLog;
  s.systemLog = systemLog;
  s.securityLog = securityLog;
  s.thresholds = t;
  return s;
}

TEST(BuildRequest, WorkedExample) {
  // Only the error pair is set; the zeros expected for the other four kinds rely on a new
  // Thresholds being all zero.
  Thresholds limits;
  limits.error.warn = 1;
  limits.error.error = 5;
  EXPECT_EQ(BuildRequest("geheim", Asking(60, true, true, false, limits)),
            "id=11;key=geheim\n"
            ";per=60;app=1;sys=1;sec=0;wAudF=0;eAudF=0;wAudS=0;eAudS=0;wErr=1;eErr=5;wWarn=0;eWarn=0;wInf=0;eInf=0\n");
}

// Nothing is left out for being empty or zero: "key=" is written without a value, and all ten
// thresholds appear as 0.
TEST(BuildRequest, EmptyPasswordAndAllZeroThresholds) {
  EXPECT_EQ(BuildRequest("", Asking(1, false, false, false, Thresholds())),
            "id=11;key=\n"
            ";per=1;app=0;sys=0;sec=0;wAudF=0;eAudF=0;wAudS=0;eAudS=0;wErr=0;eErr=0;wWarn=0;eWarn=0;wInf=0;eInf=0\n");
}

TEST(BuildRequest, EveryFieldInItsPlace) {
  // The numbers 1 to 10 are all different, so two thresholds exchanged would change the text. In
  // each pair warn goes to the "w" field and error to the "e" field: {1, 2} becomes
  // wAudF=1;eAudF=2.
  Thresholds l;
  l.auditFailure = {1, 2};
  l.auditSuccess = {3, 4};
  l.error = {5, 6};
  l.warning = {7, 8};
  l.information = {9, 10};
  EXPECT_EQ(BuildRequest("k", Asking(15, false, true, true, l)),
            "id=11;key=k\n"
            ";per=15;app=0;sys=1;sec=1;wAudF=1;eAudF=2;wAudS=3;eAudS=4;wErr=5;eErr=6;wWarn=7;eWarn=8;wInf=9;eInf=10\n");
}

TEST(BuildRequest, WidestValuesAreWrittenWhole) {
  Thresholds l;
  // INT_MIN is the longest int in decimal, 11 characters with its sign where int has 32 bits, so
  // all ten thresholds take their greatest width in the same request.
  for (int* field : {&l.auditFailure.warn, &l.auditFailure.error, &l.auditSuccess.warn, &l.auditSuccess.error,
                     &l.error.warn, &l.error.error, &l.warning.warn, &l.warning.error, &l.information.warn,
                     &l.information.error})
    *field = INT_MIN;
  // The password has 18 bytes, the most that PasswordFromBytes returns.
  EXPECT_EQ(BuildRequest("123456789012345678", Asking(INT_MAX, true, true, true, l)),
            "id=11;key=123456789012345678\n"
            ";per=2147483647;app=1;sys=1;sec=1;wAudF=-2147483648;eAudF=-2147483648;wAudS=-2147483648;"
            "eAudS=-2147483648;wErr=-2147483648;eErr=-2147483648;wWarn=-2147483648;eWarn=-2147483648;"
            "wInf=-2147483648;eInf=-2147483648\n");
}

}  // namespace
