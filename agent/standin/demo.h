// The stand-in agent's demo mode: events read from a file and answered through the agent's units, as a real
// agent answers from the computer's event logs.
#ifndef EVENTLOG_AGENT_DEMO_H_
#define EVENTLOG_AGENT_DEMO_H_

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "agent/log_event.h"
#include "agent/request.h"
#include "agent/rules.h"

/// One event of the events file.
struct DemoEvent {
  int minutesAgo = 0;
  std::string log;  ///< "application", "system" or "security"
  std::string source;
  uint32_t id = 0;
  int type = 0;
  int count = 0;
  std::string message;
};

/// Reads the events, one per line, tab-separated: minutes ago, log, source, id, type code, count, message.
/// Blank lines and lines starting with "#" are skipped; false with "line N: reason" in `error`.
bool LoadEvents(std::istream& in, std::vector<DemoEvent>& events, std::string& error);

/// The password in a password file's text: its first line without the line ending (LF or CR LF).
std::string PasswordFromText(const std::string& text);

/// The events as a log reader at `now` would give them: each generated its minutes before `now`.
std::vector<LogEvent> ToLogEvents(const std::vector<DemoEvent>& events, int64_t now);

/// The reply payload for `request` over the events as `rules` leave them, computed by the agent's units at
/// the present moment; a wrong password gets the agent's refusal.
std::string DemoReply(const AgentRequest& request, const std::vector<DemoEvent>& events, const std::string& cname,
                      const std::string& password, const EventRules& rules = EventRules());

#endif  // EVENTLOG_AGENT_DEMO_H_
