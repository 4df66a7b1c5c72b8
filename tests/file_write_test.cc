// Writing every byte to a file, also where the file takes them in parts, and reporting a failed write.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "file_write.h"
#include "test_support.h"

namespace {

TEST(WriteAll, EveryByteReachesAPipeTakenInParts) {
  PipeReader pipe;
  ASSERT_TRUE(pipe.Start());
  // Far more than a pipe holds, so the write waits for the reader again and again.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  EXPECT_TRUE(WriteAll(pipe.fds[1], data.data(), data.size()));
  const std::string got = pipe.Finish();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, FailedWriteIsFalseWithErrnoAndItsText) {
  int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  errno = 0;
  EXPECT_FALSE(WriteAll(readOnly, "x", 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(ErrnoText(), "Bad file descriptor");
  close(readOnly);
}

}  // namespace
