// Reading the watched event logs newest first, through a narrow interface to the event-log calls, up to the
// first record written before the period: the cost follows the records in the period, not the log's size.
// The admin's rules are applied as the records are read, each decided before its message is formatted
// unless a rule that could match it looks at the message.
#ifndef EVENTLOG_AGENT_LOG_READER_H_
#define EVENTLOG_AGENT_LOG_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agent/log_event.h"
#include "agent/request.h"
#include "agent/rules.h"

/// The Win32 error codes the read loop tells apart.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorHandleEof = 38;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorEventlogFileChanged = 1503;

/// ReadEventLogW's flags: the next records, newest first.
constexpr uint32_t kSequentialRead = 0x1;
constexpr uint32_t kBackwardsRead = 0x8;

/// The most bytes ReadEventLogW reads in one call.
constexpr uint32_t kMaxReadSize = 0x7FFFF;

/// The event-log calls the read loop makes, as the Win32 functions make them. The Windows agent puts the real
/// API behind it; tests, benchmarks and the fixture build put records of their own there.
class EventLogApi {
 public:
  virtual ~EventLogApi() = default;
  /// Whether the log (its Windows name, "System") has its key under the EventLog services key: 0, or the
  /// error code (kErrorFileNotFound when there is none).
  virtual uint32_t FindLog(const std::string& log) = 0;
  /// Opens the log: 0, or an error code.
  virtual uint32_t OpenLog(const std::string& log) = 0;
  /// Reads as ReadEventLogW with `flags` into `size` bytes: 0 with the bytes of whole records in `read`, or an
  /// error code (kErrorInsufficientBuffer with the next record's size in `needed`, kErrorHandleEof at the end).
  virtual uint32_t ReadLog(uint32_t flags, uint8_t* buffer, uint32_t size, uint32_t& read, uint32_t& needed) = 0;
  /// Closes the log opened last: 0, or an error code.
  virtual uint32_t CloseLog() = 0;
  /// The template of message `eventId` (all 32 bits) in the message files of `source` in `log`, with its
  /// inserts untouched: true with it in `text`.
  virtual bool MessageTemplate(const std::string& log, const std::u16string& source, uint32_t eventId,
                               std::string& text) = 0;
  /// Message `id` of the parameter file of `source` in `log`: true with it in `text`.
  virtual bool ParameterText(const std::string& log, const std::u16string& source, uint32_t id, std::string& text) = 0;
  /// The system's text for an error code, naming the code; empty when there is none.
  virtual std::string ErrorText(uint32_t code);
};

/// How often a log that changes while it is read is opened again before the read gives up.
constexpr int kMaxReopens = 3;

/// Appends the events of `log` ("Application", "System" or "Security") generated within the `period` minutes
/// before `now`, newest first, as `rules` leave them (ignored ones left out, the others counted as their rule
/// says); a log that does not exist or cannot be read adds a text naming it to `problems`, which no rule
/// touches. The read stops at the first record written before the period: one generated within it cannot
/// have been written earlier, while records generated before it may lie among the period's, written later.
void ReadLogEvents(EventLogApi& api, const std::string& log, int64_t now, int period, std::vector<LogEvent>& events,
                   std::vector<std::string>& problems, const EventRules& rules = EventRules());

/// The events of the logs `request` watches, within its period before `now`, as `rules` leave them;
/// problems as ReadLogEvents.
std::vector<LogEvent> ReadWatchedLogs(EventLogApi& api, const AgentRequest& request, int64_t now,
                                      std::vector<std::string>& problems, const EventRules& rules = EventRules());

#endif  // EVENTLOG_AGENT_LOG_READER_H_
