// Numbers by the atoi rules, saturating at the int limits.
#include <climits>

#include <gtest/gtest.h>

#include "number.h"

namespace {

TEST(ReadInt, AtoiRulesSaturatingAtTheIntLimits) {
  // Blanks are skipped, one sign may follow, and digits count up to the first other character; "-
  // 3" has no digit right after its sign, so it gives 0. 4294967297 is 2^32 + 1, which would wrap
  // to 1 without saturation.
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"42", 42},
      {"  42", 42},
      {"\t\n\v\f\r 7", 7},
      {"+3", 3},
      {"-3", -3},
      {"12abc", 12},
      {"1 2", 1},
      {"- 3", 0},
      {"--1", 0},
      {"+-1", 0},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"4294967297", INT_MAX},
      {"99999999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"-99999999999999999999999999", INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadInt(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
