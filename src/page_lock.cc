#include "page_lock.h"

#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// The signal that ends the blocked flock at the deadline. A real-time one: the transfer's alarm owns
// SIGALRM (its handler ends the run) and the page writer's guard the termination signals.
int WakeSignal() { return SIGRTMIN; }

// Only interrupts the flock, which then returns EINTR; the loop reads the clock.
void Wake(int) {}

// Should the timer fire after the loop has read the clock but before it is back in flock, a later expiry
// still ends the wait: the timer goes on firing at this pace once it is due.
const long kRepeatNanoseconds = 10 * 1000 * 1000;

// The monotonic clock, which the timer runs on too; it cannot fail for this clock.
timespec Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// `t` moved on by `wait`.
timespec Plus(timespec t, std::chrono::milliseconds wait) {
  const int64_t ms = wait.count();
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (t.tv_nsec >= 1000000000) t.tv_sec += 1, t.tv_nsec -= 1000000000;
  return t;
}

// Whether `now` is at or past `deadline`.
bool Reached(const timespec& now, const timespec& deadline) {
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// The wake-up signal's handler and this thread's mask as the caller had them, and the timer once made.
struct Waker {
  struct sigaction previous;
  sigset_t mask;
  timer_t timer;
  int made = 0;  // how many of the steps of Arm succeeded, for Disarm to undo
};

// Makes the wake-up signal interrupt this thread's system calls (handler without SA_RESTART, unblocked)
// and starts a timer that sends it to this thread at `deadline`. False with errno set; Disarm undoes the
// steps that were made.
bool Arm(Waker& waker, const timespec& deadline) {
  const int signal = WakeSignal();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = Wake;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, &waker.previous) < 0) return false;
  waker.made = 1;
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  if (int e = pthread_sigmask(SIG_UNBLOCK, &unblock, &waker.mask)) return errno = e, false;
  waker.made = 2;
  // Sent to this thread, not to the process, so that it is this thread's flock it interrupts.
  struct sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal;
  const long tid = syscall(SYS_gettid);
  if (tid < 0) return false;
  event._sigev_un._tid = static_cast<pid_t>(tid);
  if (timer_create(CLOCK_MONOTONIC, &event, &waker.timer) < 0) return false;
  waker.made = 3;
  struct itimerspec when;
  std::memset(&when, 0, sizeof when);
  when.it_value = deadline;
  when.it_interval.tv_nsec = kRepeatNanoseconds;
  return timer_settime(waker.timer, TIMER_ABSTIME, &when, nullptr) == 0;
}

// Deletes the timer and puts the caller's handler and mask back. A signal the timer sent meanwhile has
// reached the wake-up handler by then, as the signal stays unblocked until the handler is back. Should the
// timer not go, its signal is ignored from then on instead, so that it can neither end nor interrupt the
// run. False with errno set, after undoing all it could.
bool Disarm(Waker& waker) {
  const int signal = WakeSignal();
  int failure = 0;
  struct sigaction restore = waker.previous;
  if (waker.made >= 3 && timer_delete(waker.timer) < 0) {
    failure = errno;
    std::memset(&restore, 0, sizeof restore);
    restore.sa_handler = SIG_IGN;
    sigemptyset(&restore.sa_mask);
  }
  if (waker.made >= 1 && sigaction(signal, &restore, nullptr) < 0 && !failure) failure = errno;
  if (waker.made >= 2) {
    if (int e = pthread_sigmask(SIG_SETMASK, &waker.mask, nullptr); e && !failure) failure = e;
  }
  errno = failure;
  return failure == 0;
}

}  // namespace

bool LockWithin(int fd, std::chrono::milliseconds wait) {
  if (wait.count() <= 0) {
    while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  const timespec deadline = Plus(Now(), wait);
  Waker waker;
  bool locked = false;
  int failure = 0;
  if (!Arm(waker, deadline)) {
    failure = errno;
  } else {
    for (;;) {
      if (flock(fd, LOCK_EX) == 0) {
        locked = true;
        break;
      }
      // Interrupted by the timer or by any other signal: the clock tells which.
      if (errno != EINTR) {
        failure = errno;
        break;
      }
      if (Reached(Now(), deadline)) {
        failure = EWOULDBLOCK;
        break;
      }
    }
  }
  if (!Disarm(waker) && failure == 0) failure = errno;
  errno = failure;
  return locked && failure == 0;
}
