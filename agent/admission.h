// Which connections the agent serves: at most `connections=` at once, and of those at most a share per host,
// so that no host, allowed or not, can take every slot; a host that holds none always gets one, even at
// the cap, where the oldest connection of the host holding the most makes room. Standard C++ only; the
// caller passes the clock in.
#ifndef EVENTLOG_AGENT_ADMISSION_H_
#define EVENTLOG_AGENT_ADMISSION_H_

#include <cstddef>
#include <cstdint>
#include <map>

/// A connection younger than this many milliseconds is never reset to make room: two hosts at a cap of 1
/// would otherwise take the slot from each other at every connect.
constexpr int64_t kEvictionAge = 1000;

/// What becomes of a new connection.
struct AdmissionDecision {
  enum Kind {
    kServe,        ///< served; `evict` says whose connection made room for it (0: none)
    kOverShare,    ///< refused: its host holds its share already
    kOverCap,      ///< refused: every slot is taken and its host holds one or more
  } kind = kServe;
  uint64_t evict = 0;   ///< the connection to reset first, or 0
  uint32_t evictHost = 0;  ///< its host
};

/// The slots of the agent's connections, per host.
class Admission {
 public:
  /// `cap` connections at once; each host's share is half of them, at least one.
  explicit Admission(int cap);
  /// The most connections one host may hold at once.
  int Share() const { return share_; }
  /// Decides on connection `id` (never 0) from `host` at `now`; when it is served it holds a slot from now on,
  /// and a connection reset to make room holds none.
  AdmissionDecision Admit(uint64_t id, uint32_t host, int64_t now);
  /// Connection `id` has ended: its slot is free.
  void Release(uint64_t id);
  /// The connections held, in all and by `host`.
  size_t Held() const { return held_.size(); }
  int HeldBy(uint32_t host) const;

 private:
  struct Slot {
    uint32_t host;
    int64_t since;
  };
  int cap_, share_;
  std::map<uint64_t, Slot> held_;    // by connection, oldest id first
  std::map<uint32_t, int> perHost_;
};

#endif  // EVENTLOG_AGENT_ADMISSION_H_
