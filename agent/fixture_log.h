// Event logs held in memory and served as the event-log functions serve them: the records newest first,
// as many whole ones as fit, ERROR_INSUFFICIENT_BUFFER with the size needed, then ERROR_HANDLE_EOF. For the
// tests, the benchmarks and the agent's test build, which reads them from a directory of files.
#ifndef EVENTLOG_AGENT_FIXTURE_LOG_H_
#define EVENTLOG_AGENT_FIXTURE_LOG_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "log_reader.h"

/// Copies the whole records of `records` from `position` on that fit `size` bytes into `buffer`, as
/// ReadEventLogW does: 0 with their bytes in `read`, kErrorInsufficientBuffer with the next one's size in
/// `needed`, kErrorHandleEof after the last. `position` moves past the records copied.
uint32_t ServeRecords(const std::string& records, size_t& position, uint8_t* buffer, uint32_t size, uint32_t& read,
                      uint32_t& needed);

/// Logs as the bytes of their records, newest first, with message and parameter tables.
class FixtureLogs : public EventLogApi {
 public:
  /// The records of each log by its Windows name; a log not here has no key.
  std::map<std::string, std::string> logs;
  /// Message templates by source (UTF-8) and event id, parameters by source and number.
  std::map<std::pair<std::string, uint32_t>, std::string> templates, parameters;
  /// Bytes handed out by ReadLog, all logs together.
  size_t served = 0;

  uint32_t FindLog(const std::string& log) override;
  uint32_t OpenLog(const std::string& log) override;
  uint32_t ReadLog(uint32_t flags, uint8_t* buffer, uint32_t size, uint32_t& read, uint32_t& needed) override;
  uint32_t CloseLog() override;
  bool MessageTemplate(const std::string& log, const std::u16string& source, uint32_t eventId,
                       std::string& text) override;
  bool ParameterText(const std::string& log, const std::u16string& source, uint32_t id, std::string& text) override;

 private:
  const std::string* open_ = nullptr;
  size_t position_ = 0;
};

/// Reads the logs of directory `dir`: a file NAME.evt holds log NAME's records, newest first. False with the
/// reason in `error`.
bool LoadFixtureLogs(const std::string& dir, FixtureLogs& logs, std::string& error);

#endif  // EVENTLOG_AGENT_FIXTURE_LOG_H_
