// The verdict of a reply: the first "stat=" field, up to the reply's first zero byte.
#include <string>

#include <gtest/gtest.h>

#include "verdict.h"

namespace {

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

}  // namespace
