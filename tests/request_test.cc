// The request text: every field in its place, the widest values whole.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "request.h"

namespace {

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

}  // namespace
