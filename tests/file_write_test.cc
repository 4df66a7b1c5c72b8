// Writing every byte to a file, also where the file takes them in parts, and reporting a failed write.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "file_write.h"

namespace {

TEST(WriteAll, EveryByteReachesAPipeTakenInParts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Far more than a pipe holds, so the write waits for the reader again and again.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(fds[1], data.data(), data.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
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
