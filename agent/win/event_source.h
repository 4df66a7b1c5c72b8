// The events the agent answers from: the watched Windows event logs.
#ifndef EVENTLOG_AGENT_WIN_EVENT_SOURCE_H_
#define EVENTLOG_AGENT_WIN_EVENT_SOURCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agent/log_event.h"
#include "agent/request.h"
#include "agent/rules.h"

/// The events of the watched logs within the period before `now`, as `rules` leave them; a log that cannot be
/// read adds a text to `problems`.
std::vector<LogEvent> CollectEvents(const AgentRequest& request, int64_t now, const EventRules& rules,
                                    std::vector<std::string>& problems);

#endif  // EVENTLOG_AGENT_WIN_EVENT_SOURCE_H_
