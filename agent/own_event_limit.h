// The agent's own events about outsiders (refused hosts and passwords, exchanges ended early, probes, failed
// accepts), coalesced so that whoever can reach the port cannot flood the Application log, the log the check
// reads, nor drive its verdict beyond one event a minute per kind and host: the first event is written at
// once, those that follow within its minute are counted, and when the minute ends one summary ("N more ...")
// is written, even if nothing more arrives. Standard C++ only; the caller passes the clock in.
#ifndef EVENTLOG_AGENT_OWN_EVENT_LIMIT_H_
#define EVENTLOG_AGENT_OWN_EVENT_LIMIT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

/// The host of the summary that stands for every host beyond the limiter's table (and for events that
/// have no host, such as a failed accept).
constexpr uint32_t kOtherHosts = 0;

/// An event to write: one as it came (`more` 0), or the summary of `more` events held back in a minute.
struct LimitedEvent {
  int kind = 0;
  uint32_t host = 0;    ///< the event's host; kOtherHosts in a summary of hosts beyond the table
  int more = 0;         ///< 0: the event itself; N > 0: N more were held back
  std::string detail;   ///< the event's detail (a summary gives the last one held back)
};

/// Decides which of the agent's own events are written now and which are summed up at their minute's end.
class OwnEventLimit {
 public:
  /// `window` milliseconds per summary (a minute); at most `hosts` hosts are told apart, the rest counted
  /// together as kOtherHosts.
  explicit OwnEventLimit(int64_t window = 60000, size_t hosts = 256);
  /// An event of `kind` about `host` at `now`: the events to write now, in order (a summary that is due
  /// first, then the event itself, or nothing when it is held back for the summary).
  std::vector<LimitedEvent> Note(int kind, uint32_t host, const std::string& detail, int64_t now);
  /// The summaries of the minutes that ended by `now`; called on every tick of the server's loop.
  std::vector<LimitedEvent> Due(int64_t now);
  /// Every summary still held, whatever the time: at the agent's stop.
  std::vector<LimitedEvent> Flush();

 private:
  struct Entry {
    int64_t end = 0;  // when this minute ends
    int held = 0;     // events held back in it
    std::string detail;
  };
  int64_t window_;
  size_t hosts_;
  std::map<std::pair<int, uint32_t>, Entry> entries_;
};

#endif  // EVENTLOG_AGENT_OWN_EVENT_LIMIT_H_
