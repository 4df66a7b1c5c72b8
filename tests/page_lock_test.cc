// The page's lock: taken as soon as its holder lets go, given up at the bound, whatever signals arrive
// meanwhile, and the caller's signal state and alarm left as they were.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "page_lock.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A directory to lock, and opens of it: flock locks of two opens conflict, in one process too.
class PageLockTest : public testing::Test {
 protected:
  int Open() {
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }

  TempDir dir;
};

TEST_F(PageLockTest, FreeLockIsTakenAndHeld) {
  const int fd = Open(), other = Open();
  ASSERT_TRUE(LockWithin(fd, milliseconds(1000))) << std::strerror(errno);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(fd);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "closing the descriptor did not release the lock";
  close(other);
}

TEST_F(PageLockTest, GivesUpAtTheBound) {
  const int holder = Open(), fd = Open();
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  for (int ms : {0, 1, 300}) {
    const auto start = Clock::now();
    errno = 0;
    EXPECT_FALSE(LockWithin(fd, milliseconds(ms))) << ms;
    EXPECT_EQ(errno, EWOULDBLOCK) << ms;
    EXPECT_GE(MillisecondsBetween(start, Clock::now()), ms) << "gave up before the bound";
  }
  close(fd);
  close(holder);
}

// The times the calling thread has given up the processor of its own accord (a sleep, a blocking call).
long VoluntarySwitches() {
  FILE* status = std::fopen("/proc/thread-self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long count = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1) break;
  std::fclose(status);
  return count;
}

// Once the holder lets go, the waiter has the lock at once: it blocks on the lock and wakes when it is
// free, instead of sleeping between tries, which would leave the lock free while it sleeps. Counted as the
// waiter's own wake-ups over rounds whose hold times spread over 20 ms: a blocking wait gives up the
// processor once (or twice), a waiter that sleeps between tries once per try. The release-to-take gaps are
// recorded as well; they are times, so they are reported, not judged, as a loaded machine stretches them.
TEST_F(PageLockTest, WaiterTakesTheLockAsItIsReleased) {
  const int rounds = 16;
  ASSERT_GE(VoluntarySwitches(), 0) << "no voluntary_ctxt_switches in /proc/thread-self/status";
  std::vector<double> gaps;
  std::vector<long> wakeups;
  for (int round = 0; round < rounds; ++round) {
    const int holder = Open(), fd = Open();
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    bool locked = false;
    long switches = 0;
    Clock::time_point taken;
    std::thread waiter([&] {
      const long before = VoluntarySwitches();
      locked = LockWithin(fd, milliseconds(10000));
      taken = Clock::now();
      switches = VoluntarySwitches() - before;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(25000 + round * 20000 / rounds));
    const auto released = Clock::now();
    close(holder);
    waiter.join();
    close(fd);
    ASSERT_TRUE(locked) << std::strerror(errno);
    gaps.push_back(MillisecondsBetween(released, taken));
    wakeups.push_back(switches);
  }
  std::string gapList, wakeupList;
  for (double gap : gaps) gapList += " " + std::to_string(gap).substr(0, 5);
  for (long w : wakeups) wakeupList += " " + std::to_string(w);
  const auto blocked = std::count_if(wakeups.begin(), wakeups.end(), [](long w) { return w <= 2; });
  EXPECT_GE(blocked, rounds * 3 / 4) << "the waiter's wake-ups per round:" << wakeupList
                                     << "; release-to-take gaps in ms:" << gapList;
  RecordProperty("gaps_ms", gapList);
  RecordProperty("wakeups", wakeupList);
}

volatile sig_atomic_t interruptions = 0;
void CountInterruption(int) { interruptions = interruptions + 1; }

// Another signal (caught, without SA_RESTART) interrupting the wait every millisecond neither ends it early
// nor keeps the lock from being taken once free.
TEST_F(PageLockTest, OtherSignalsNeitherEndNorStallTheWait) {
  struct sigaction action, previous;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = CountInterruption;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  struct Case {
    int releaseAfterMs;  // -1: held throughout
    int boundMs;
    bool locked;
  } cases[] = {{-1, 300, false}, {150, 10000, true}};
  for (const Case& c : cases) {
    const int holder = Open(), fd = Open();
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool locked = !c.locked;
    int error = 0;
    interruptions = 0;
    const auto start = Clock::now();
    std::thread waiter([&] {
      tid = ThreadId();
      locked = LockWithin(fd, milliseconds(c.boundMs));
      error = errno;
      done = true;
    });
    while (tid == 0) std::this_thread::yield();
    bool released = false;
    while (!done) {
      syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1);
      std::this_thread::sleep_for(milliseconds(1));
      if (!released && c.releaseAfterMs >= 0 && Clock::now() - start >= milliseconds(c.releaseAfterMs)) {
        close(holder);
        released = true;
      }
    }
    waiter.join();
    const double took = MillisecondsBetween(start, Clock::now());
    if (!released) close(holder);
    close(fd);
    EXPECT_EQ(locked, c.locked) << std::strerror(error) << " after " << took << " ms";
    if (!c.locked) {
      EXPECT_EQ(error, EWOULDBLOCK);
      EXPECT_GE(took, c.boundMs) << "gave up before the bound";
    }
    EXPECT_GT(interruptions, 10) << "the signals did not reach the waiter";
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

volatile sig_atomic_t callerCaught = 0;
void CallerHandler(int) { callerCaught = callerCaught + 1; }

// The wait's own signal, whatever the caller made of it (blocked, ignored, caught), still ends the wait at
// the bound, and the caller's handler and mask for it come back as they were. The alarm that bounds the
// transfer goes on untouched.
TEST_F(PageLockTest, CallerSignalStateAndAlarmStayAsTheyWere) {
  struct Case {
    const char* name;
    void (*handler)(int);
    bool blocked;
  } cases[] = {{"default", SIG_DFL, false},
               {"blocked", SIG_DFL, true},
               {"ignored", SIG_IGN, false},
               {"caught and blocked", CallerHandler, true}};
  struct sigaction alarmBefore, alarmAfter;
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGALRM, &ignore, &alarmBefore), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In a thread of its own, whose mask is its own; the alarm is the process's.
    std::thread run([&] {
      struct sigaction caller, before, after;
      std::memset(&caller, 0, sizeof caller);
      caller.sa_handler = c.handler;
      caller.sa_flags = SA_RESTART;
      sigemptyset(&caller.sa_mask);
      ASSERT_EQ(sigaction(SIGRTMIN, &caller, &before), 0);
      sigset_t mask, maskBefore, maskAfter;
      sigemptyset(&mask);
      sigaddset(&mask, SIGRTMIN);
      ASSERT_EQ(pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &mask, &maskBefore), 0);
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore), 0);
      alarm(100);

      const int holder = Open(), fd = Open();
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
      const auto start = Clock::now();
      EXPECT_FALSE(LockWithin(fd, milliseconds(200)));
      EXPECT_EQ(errno, EWOULDBLOCK);
      const double took = MillisecondsBetween(start, Clock::now());
      EXPECT_GE(took, 200);
      EXPECT_LT(took, 5000) << "the wait did not end at its bound";
      close(fd);
      close(holder);

      // A timer that outlived the wait would have sent its signal again by now, every 10 ms.
      callerCaught = 0;
      std::this_thread::sleep_for(milliseconds(50));
      sigset_t pending;
      ASSERT_EQ(sigpending(&pending), 0);
      EXPECT_FALSE(sigismember(&pending, SIGRTMIN)) << "the wait's signal is still coming";
      EXPECT_EQ(callerCaught, 0) << "the wait's signal reached the caller's handler";

      const unsigned left = AlarmLeft();
      EXPECT_GE(left, 95u);
      EXPECT_LE(left, 100u);
      alarm(0);
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter), 0);
      for (int s : {SIGRTMIN, SIGALRM, SIGTERM, SIGUSR1})
        EXPECT_EQ(sigismember(&maskAfter, s), sigismember(&maskBefore, s)) << "signal " << s;
      ASSERT_EQ(sigaction(SIGRTMIN, &before, &after), 0);
      EXPECT_EQ(after.sa_handler, c.handler);
      EXPECT_EQ(after.sa_flags & SA_RESTART, SA_RESTART);
      pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    });
    run.join();
  }
  ASSERT_EQ(sigaction(SIGALRM, &alarmBefore, &alarmAfter), 0);
  EXPECT_EQ(alarmAfter.sa_handler, SIG_IGN) << "the alarm's handler was changed";
}

}  // namespace
