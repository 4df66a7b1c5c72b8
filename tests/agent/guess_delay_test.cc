// The delay after wrong passwords: growing per host from one second to a minute, other hosts untouched, a
// right password or ten quiet minutes forgetting the host, and a bounded table.
#include "agent/guess_delay.h"

#include <gtest/gtest.h>

namespace {

TEST(GuessDelay, GrowsPerHostUpToAMinute) {
  GuessDelay delay;
  const int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  int64_t now = 0;
  for (int64_t wait : expected) {
    ASSERT_TRUE(delay.MayCompare(7, now));
    delay.Wrong(7, now);
    EXPECT_EQ(delay.Until(7), now + wait);
    EXPECT_FALSE(delay.MayCompare(7, now + wait - 1));
    EXPECT_TRUE(delay.MayCompare(8, now)) << "another host waits for nothing";
    now += wait;
  }
  // About one compared try a minute at most, once the delay has grown.
  EXPECT_TRUE(delay.MayCompare(7, now));
}

TEST(GuessDelay, TheChecksSingleTryNeverMeetsIt) {
  // A check with a wrong password tries once every five minutes: each try is compared.
  GuessDelay delay;
  for (int64_t now = 0; now < 24 * 3600 * 1000LL; now += 300000) {
    ASSERT_TRUE(delay.MayCompare(7, now)) << now;
    delay.Wrong(7, now);
  }
}

TEST(GuessDelay, ARightPasswordOrTenQuietMinutesForgetTheHost) {
  GuessDelay delay;
  for (int i = 0; i < 5; ++i) delay.Wrong(7, 0);
  delay.Right(7);
  EXPECT_EQ(delay.Until(7), 0);
  delay.Wrong(7, 100);
  EXPECT_EQ(delay.Until(7), 1100) << "after a right password the delay starts again at one second";
  for (int i = 0; i < 5; ++i) delay.Wrong(7, 200);
  delay.Wrong(7, 200 + kGuessMemory);
  EXPECT_EQ(delay.Until(7), 200 + kGuessMemory + 1000) << "ten minutes without a wrong password";
}

TEST(GuessDelay, RemembersAtMostItsTable) {
  GuessDelay delay(3);
  delay.Wrong(1, 0);
  delay.Wrong(2, 10);
  delay.Wrong(3, 20);
  delay.Wrong(4, 30);  // the table is full: host 1, whose delay ends first, is forgotten
  EXPECT_EQ(delay.Until(1), 0);
  EXPECT_EQ(delay.Until(4), 1030);
  EXPECT_EQ(delay.Until(2), 1010);
}

}  // namespace
