// One event as the agent answers from it, whichever front end read it: the Windows agent from the event logs,
// the stand-in from its events file.
#ifndef EVENTLOG_AGENT_LOG_EVENT_H_
#define EVENTLOG_AGENT_LOG_EVENT_H_

#include <cstdint>
#include <string>

/// The event types, by the codes the reply carries.
enum EventType { kError = 1, kWarning = 2, kInformation = 4, kAuditSuccess = 8, kAuditFailure = 10 };

/// One event as read from a log (or the demo's events file).
struct LogEvent {
  int64_t time = 0;         ///< generated at, seconds since 1970-01-01 UTC
  std::string log;          ///< "application", "system" or "security"
  std::string source;       ///< UTF-8
  uint32_t id = 0;          ///< the code the event viewer shows (EventID & 0xFFFF)
  int type = kInformation;  ///< an EventType code (the reader maps 0 to kInformation and 0x10 to kAuditFailure)
  std::string message;      ///< UTF-8 as formatted; the reply makes it fit its format
  int64_t count = 1;        ///< identical events this one stands for
};

#endif  // EVENTLOG_AGENT_LOG_EVENT_H_
