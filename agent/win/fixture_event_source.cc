// The test build's event source: the logs are files of records in the directory that the environment
// variable EVENTLOG_AGENT_FIXTURES names, served as ReadEventLogW serves them, while message text comes from
// the message files registered on this computer as for the real logs. Only eventlog-agent-fixtures.exe,
// built for the tests, holds this file; the shipped agent reads the real logs.
#include <cstdlib>

#include "event_source.h"
#include "tests/fixtures/fixture_log.h"
#include "message_files.h"

std::vector<LogEvent> CollectEvents(const AgentRequest& request, int64_t now, const EventRules& rules,
                                    std::vector<std::string>& problems) {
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
  return ReadWatchedLogs(api, request, now, problems, rules);
}
