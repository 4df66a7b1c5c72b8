// Writing every byte to a file, also where the file takes them in parts or writes come back short, and
// reporting a failed write.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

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

volatile sig_atomic_t alarms = 0;

// Writes that really come back short: a signal, caught without SA_RESTART, ends a write blocked on a full
// pipe with the count it has taken so far. Round after round the reader waits until the writer's current
// call has filled the pipe and blocks, interrupts it, and empties the pipe. Every byte must arrive once and
// in order.
TEST(WriteAll, EveryByteOnceWhenWritesComeBackShort) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int pipeSize = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  struct sigaction action = {}, oldAction;
  action.sa_handler = [](int) { alarms = alarms + 1; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &oldAction), 0);
  alarms = 0;

  // Bytes that never repeat with a short period, so a piece sent twice or skipped shows.
  const int kRounds = 8;
  std::string data(static_cast<size_t>(kRounds + 1) * static_cast<size_t>(pipeSize) + 12345, '\0');
  uint32_t x = 12345;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);

  const pid_t writer = ThreadId();
  std::string got;
  int interrupted = 0;
  std::thread reader([&] {
    std::string buffer(static_cast<size_t>(pipeSize), '\0');
    auto filledAndBlocked = [&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        int queued = 0;
        if (ioctl(fds[0], FIONREAD, &queued) == 0 && queued == pipeSize && WaitForSyscall(writer, SYS_write, 0.001))
          return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      return false;
    };
    for (int round = 0; round < kRounds && filledAndBlocked(); ++round) {
      // The pipe holds only what the current call wrote: the signal ends that call with a short count.
      const int before = alarms;
      syscall(SYS_tgkill, getpid(), writer, SIGALRM);
      for (int i = 0; i < 100000 && alarms == before; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (alarms == before) break;
      ++interrupted;
      // The next call finds the pipe full and waits; emptying the pipe lets it fill it anew.
      if (!WaitForSyscall(writer, SYS_write)) break;
      ssize_t n = read(fds[0], &buffer[0], buffer.size());
      if (n <= 0) break;
      got.append(buffer, 0, static_cast<size_t>(n));
    }
    for (ssize_t n; (n = read(fds[0], &buffer[0], buffer.size())) > 0;) got.append(buffer, 0, static_cast<size_t>(n));
  });
  const bool written = WriteAll(fds[1], data.data(), data.size());
  close(fds[1]);
  reader.join();
  close(fds[0]);
  sigaction(SIGALRM, &oldAction, nullptr);

  EXPECT_TRUE(written);
  EXPECT_EQ(interrupted, kRounds) << "the writes were not interrupted in every round";
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes read back differ from those written";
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
