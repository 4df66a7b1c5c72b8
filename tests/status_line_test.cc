// Printing a line on standard output: the text and its line feed, whole, and no hang when nothing can be written.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "status_line.h"

namespace {

TEST(PrintLine, WritesTheTextAndALineFeed) {
  for (size_t size : {size_t{0}, size_t{18}, size_t{1} << 20}) {
    const std::string text(size, 'x');
    testing::internal::CaptureStdout();
    PrintLine(text);
    EXPECT_TRUE(testing::internal::GetCapturedStdout() == text + "\n") << size << " bytes";
  }
}

TEST(PrintLine, ClosedStandardOutputEndsTheAttempt) {
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  close(STDOUT_FILENO);
  PrintLine("lost");  // must return: a write that fails is not retried
  ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  close(saved);
}

}  // namespace
