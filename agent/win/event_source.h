// The events the agent answers from: the watched Windows event logs and the channels agent.conf names.
#ifndef EVENTLOG_AGENT_WIN_EVENT_SOURCE_H_
#define EVENTLOG_AGENT_WIN_EVENT_SOURCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agent/log_event.h"
#include "agent/request.h"
#include "agent/rules.h"
#include "agent/settings.h"

/// The events of the watched logs, then of the `channels` counted under them, within the period before `now`,
/// as `rules` leave them; a log or channel that cannot be read adds a text to `problems`.
std::vector<LogEvent> CollectEvents(const AgentRequest& request, const std::vector<ChannelSetting>& channels,
                                    int64_t now, const EventRules& rules, std::vector<std::string>& problems);

#endif  // EVENTLOG_AGENT_WIN_EVENT_SOURCE_H_
