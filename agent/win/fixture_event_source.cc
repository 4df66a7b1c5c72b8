// The test build's event source: the logs are files of records in the directory that the environment
// variable EVENTLOG_AGENT_FIXTURES names, served as ReadEventLogW serves them, while message text comes from
// the message files registered on this computer as for the real logs; the channels are files beside them,
// served as the Event Log API serves channels (tests/fixtures/fixture_channel.h). Only
// eventlog-agent-fixtures.exe, built for the tests, holds this file; the shipped agent reads the real logs
// and channels.
#include <cstdlib>

#include "event_source.h"
#include "agent/channel_reader.h"
#include "tests/fixtures/fixture_channel.h"
#include "tests/fixtures/fixture_log.h"
#include "message_files.h"

std::vector<LogEvent> CollectEvents(const AgentRequest& request, const std::vector<ChannelSetting>& channels,
                                    int64_t now, const EventRules& rules, std::vector<std::string>& problems) {
  WithMessageFiles<FixtureLogs> api;
  const char* dir = std::getenv("EVENTLOG_AGENT_FIXTURES");
  std::string error;
  if (!dir || !*dir) {
    problems.push_back("EVENTLOG_AGENT_FIXTURES names no directory of fixture logs");
    return {};
  }
  if (!LoadFixtureLogs(dir, api, error)) {
    problems.push_back(error);
    return {};
  }
  std::vector<LogEvent> events = ReadWatchedLogs(api, request, now, problems, rules);
  if (channels.empty()) return events;
  FixtureChannels channelApi;
  if (!LoadFixtureChannels(dir, channelApi, error)) {
    problems.push_back(error);
    return events;
  }
  ReadWatchedChannels(channelApi, channels, request, now, events, problems, rules);
  return events;
}
