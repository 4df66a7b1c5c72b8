// Identical events grouped into one record whose count is their sum, the records newest first by their
// newest event: linear in the events however many groups they make.
#ifndef EVENTLOG_AGENT_GROUPING_H_
#define EVENTLOG_AGENT_GROUPING_H_

#include <cstdint>
#include <vector>

#include "agent/log_event.h"

/// One record to be: the first of its identical events, their hash, their summed count and the newest one's time.
struct EventGroup {
  const LogEvent* event;
  uint64_t hash;
  int64_t count;
  int64_t newest;
};

/// The groups of identical `events` (the same log, source, id, type and message), newest first by their
/// newest event, ties in the order of their first events.
std::vector<EventGroup> GroupEvents(const std::vector<const LogEvent*>& events);

/// Asks the processor to fetch the memory at `address` into its caches, for a use a little later.
inline void Prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

/// How many items ahead the loops over many events fetch what they will need.
constexpr size_t kPrefetchAhead = 16;

#endif  // EVENTLOG_AGENT_GROUPING_H_
