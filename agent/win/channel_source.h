// The channels the agent reads beside the classic logs, through this computer's Windows Event Log API.
#ifndef EVENTLOG_AGENT_WIN_CHANNEL_SOURCE_H_
#define EVENTLOG_AGENT_WIN_CHANNEL_SOURCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agent/log_event.h"
#include "agent/request.h"
#include "agent/rules.h"
#include "agent/settings.h"

/// Appends the events of the channels `request` watches, as ReadWatchedChannels reads them with `rules`,
/// through wevtapi.dll, which is loaded from the system directory only once a channel is read; a channel
/// that cannot be read (the DLL or one of its functions missing included) adds a text naming it to
/// `problems`.
void ReadChannels(const std::vector<ChannelSetting>& channels, const AgentRequest& request, int64_t now,
                  const EventRules& rules, std::vector<LogEvent>& events, std::vector<std::string>& problems);

#endif  // EVENTLOG_AGENT_WIN_CHANNEL_SOURCE_H_
