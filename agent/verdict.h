// The agent's verdict: which events count for a request (a known type, a watched log, within the period),
// their sums per type against the ten thresholds, and the types whose records the reply shows.
#ifndef EVENTLOG_AGENT_VERDICT_H_
#define EVENTLOG_AGENT_VERDICT_H_

#include <cstdint>
#include <vector>

#include "agent/log_event.h"
#include "agent/request.h"

/// The verdict over a request's events: the reply's word for it and the types whose records it shows.
struct Verdict {
  const char* word = "ok";  ///< "ok", "warning" or "error"
  bool shown[5] = {};       ///< by TypeSlot
};

/// The place of an event type in per-type tables (0 to 4), -1 for a code that is none of the five.
int TypeSlot(int type);
/// Whether `event` counts for `request` at `now`: one of the five types, of a watched log, within the period.
bool Counts(const AgentRequest& request, const LogEvent& event, int64_t now);
/// The verdict over `events` at `now`: a type reaches its level when the sum of its counted events is at or
/// above its threshold; "error" when one reaches its error level (or `problems` is set), else "warning" when
/// one reaches its warning level, else "ok". The types that reached their warning level are shown.
Verdict Decide(const AgentRequest& request, const std::vector<LogEvent>& events, bool problems, int64_t now);
/// Whether the reply shows the records of `event`'s type.
bool Shown(const Verdict& verdict, const LogEvent& event);

#endif  // EVENTLOG_AGENT_VERDICT_H_
