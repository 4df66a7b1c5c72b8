// The delay after wrong passwords, per host: after each wrong password the host's next key waits before it
// is compared, one second after the first, doubling with each further one up to a minute, so guessing is
// slowed to about one try a minute while the check's single try every few minutes never meets a delay. The
// server keeps a waiting request parked in its loop, so the delay holds no thread, and a slot only while
// the host's own key waits (within the host's share); a host's waiting keys are compared one at a time, so
// parallel connections do not multiply its tries. A right password, or ten minutes without a wrong one,
// forgets the host. Standard C++ only; the caller passes the clock in.
#ifndef EVENTLOG_AGENT_GUESS_DELAY_H_
#define EVENTLOG_AGENT_GUESS_DELAY_H_

#include <cstddef>
#include <cstdint>
#include <map>

/// The first delay after a wrong password, the longest and how long a host is remembered, in milliseconds.
constexpr int64_t kFirstGuessDelay = 1000;
constexpr int64_t kLongestGuessDelay = 60000;
constexpr int64_t kGuessMemory = 600000;

/// Wrong passwords per host and the delays they earn.
class GuessDelay {
 public:
  /// At most `hosts` hosts are remembered; beyond, the one whose delay ended first is forgotten.
  explicit GuessDelay(size_t hosts = 1024) : hosts_(hosts) {}
  /// Whether a key from `host` may be compared at `now`: false while the host waits out its delay.
  bool MayCompare(uint32_t host, int64_t now) const;
  /// A compared key from `host` was wrong: its delay grows.
  void Wrong(uint32_t host, int64_t now);
  /// A compared key from `host` was right: the host is forgotten.
  void Right(uint32_t host) { guessers_.erase(host); }
  /// When the host's delay ends (0 when it has none).
  int64_t Until(uint32_t host) const;

 private:
  struct Guesser {
    int wrong = 0;      // wrong passwords in a row
    int64_t until = 0;  // the delay's end
    int64_t last = 0;   // the last wrong one
  };
  size_t hosts_;
  std::map<uint32_t, Guesser> guessers_;
};

#endif  // EVENTLOG_AGENT_GUESS_DELAY_H_
