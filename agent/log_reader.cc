#include "agent/log_reader.h"

#include <cctype>
#include <map>
#include <optional>
#include <tuple>

#include "agent/event_record.h"
#include "agent/message_text.h"

namespace {

// The first buffer; one record bigger than it grows it to the size the read asks for.
constexpr uint32_t kFirstBufferSize = 0x10000;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Code(EventLogApi& api, uint32_t code) {
  const std::string system = FitMessage(api.ErrorText(code));
  return system.empty() ? "error " + std::to_string(code) : system;
}

// One log's read: its templates are looked up once per source and event id.
struct LogRead {
  EventLogApi& api;
  const std::string& log;
  int64_t now;
  int period;
  const EventRules& rules;
  std::map<std::pair<std::u16string, uint32_t>, std::optional<std::string>> templates;
  // The log's name as the reply gives it, made once for all its records.
  std::string shownLog = Lower(log);

  // The event of a record but its message: what the rules decide most events by.
  LogEvent Header(const EventRecord& record) const {
    LogEvent event;
    event.time = record.timeGenerated;
    event.log = shownLog;
    event.source = Utf8FromUtf16(record.source);
    event.id = ShownEventId(record.eventId);
    event.type = ReplyEventType(record.eventType);
    return event;
  }

  // The record's message, from its source's template and its strings: the costly part of a read.
  void Format(const EventRecord& record, LogEvent& event) {
    auto key = std::make_pair(record.source, record.eventId);
    auto found = templates.find(key);
    if (found == templates.end()) {
      std::string text;
      std::optional<std::string> pattern;
      if (api.MessageTemplate(log, record.source, record.eventId, text)) pattern = std::move(text);
      found = templates.emplace(std::move(key), std::move(pattern)).first;
    }
    std::vector<std::string> strings;
    strings.reserve(record.strings.size());
    for (const std::u16string& text : record.strings) strings.push_back(Utf8FromUtf16(text));
    const std::u16string& source = record.source;
    ParameterLookup lookup = [this, &source](uint32_t id, std::string& text) {
      return api.ParameterText(log, source, id, text);
    };
    event.message = EventMessage(found->second ? &*found->second : nullptr, strings, lookup, event.id);
  }

  // Adds the record's event as the rules leave it: the message is formatted only for an event kept, or for
  // a rule that looks at it.
  void Add(const EventRecord& record, std::vector<LogEvent>& events) {
    LogEvent event = Header(record);
    bool formatted = false;
    const auto message = [&]() -> const std::string& {
      Format(record, event);
      formatted = true;
      return event.message;
    };
    const int rule = MatchRule(rules, event, message);
    if (rule >= 0 && !ApplyRule(rules.rules[static_cast<size_t>(rule)], event)) return;
    if (!formatted) Format(record, event);
    events.push_back(std::move(event));
  }

  // Reads the open log from its newest record: true when it ended or reached a record written before the period,
  // false with a text in `problem`, or with `changed` set when the log changed under the read.
  bool Records(std::vector<LogEvent>& events, bool& changed, std::string& problem) {
    std::vector<uint8_t> buffer(kFirstBufferSize);
    for (;;) {
      uint32_t read = 0, needed = 0;
      const uint32_t code = api.ReadLog(kSequentialRead | kBackwardsRead, buffer.data(),
                                        static_cast<uint32_t>(buffer.size()), read, needed);
      if (code == kErrorHandleEof) return true;
      if (code == kErrorEventlogFileChanged) {
        changed = true;
        return false;
      }
      if (code == kErrorInsufficientBuffer) {
        if (needed <= buffer.size() || needed > kMaxReadSize) {
          problem = "reading the " + log + " log failed: a record of " + std::to_string(needed) +
                    " bytes asked for, with " + std::to_string(buffer.size()) + " given";
          return false;
        }
        buffer.resize(needed);
        continue;
      }
      if (code != 0) {
        problem = "reading the " + log + " log failed: " + Code(api, code);
        return false;
      }
      if (read == 0) return true;
      if (read > buffer.size()) {
        problem = "reading the " + log + " log failed: " + std::to_string(read) + " bytes read into a buffer of " +
                  std::to_string(buffer.size());
        return false;
      }
      for (size_t at = 0; at < read;) {
        EventRecord record;
        size_t length = 0;
        std::string error;
        if (!ParseEventRecord(buffer.data() + at, read - at, record, length, error)) {
          problem = "reading the " + log + " log stopped at a malformed record: " + error;
          return false;
        }
        // The log holds its records in the order they were written; one may have been generated minutes
        // before it was written, and so before records already read.
        if (!InPeriod(record.timeWritten, now, period)) return true;
        if (InPeriod(record.timeGenerated, now, period)) Add(record, events);
        at += length;
      }
    }
  }
};

}  // namespace

std::string EventLogApi::ErrorText(uint32_t) { return {}; }

void ReadLogEvents(EventLogApi& api, const std::string& log, int64_t now, int period, std::vector<LogEvent>& events,
                   std::vector<std::string>& problems, const EventRules& rules) {
  // OpenEventLogW opens the Application log in place of one that does not exist, so the key comes first.
  const uint32_t found = api.FindLog(log);
  if (found == kErrorFileNotFound) {
    problems.push_back("the " + log + " log does not exist here (no key " +
                       "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + ")");
    return;
  }
  if (found != 0) {
    problems.push_back("the " + log + " log's key could not be read: " + Code(api, found));
    return;
  }
  LogRead read{api, log, now, period, rules, {}};
  for (int opened = 0;; ++opened) {
    const uint32_t code = api.OpenLog(log);
    if (code != 0) {
      problems.push_back("the " + log + " log could not be opened: " + Code(api, code));
      return;
    }
    // Of a log that was cleared or rewritten under the read, only a whole read from its newest record counts.
    std::vector<LogEvent> logEvents;
    bool changed = false;
    std::string problem;
    const bool whole = read.Records(logEvents, changed, problem);
    const uint32_t closed = api.CloseLog();
    if (closed != 0) problems.push_back("closing the " + log + " log failed: " + Code(api, closed));
    if (changed && opened < kMaxReopens) continue;
    if (changed) problem = "the " + log + " log kept changing while it was read (opened " +
                           std::to_string(opened + 1) + " times)";
    events.insert(events.end(), std::make_move_iterator(logEvents.begin()), std::make_move_iterator(logEvents.end()));
    if (!whole) problems.push_back(problem);
    return;
  }
}

std::vector<LogEvent> ReadWatchedLogs(EventLogApi& api, const AgentRequest& request, int64_t now,
                                      std::vector<std::string>& problems, const EventRules& rules) {
  std::vector<LogEvent> events;
  if (request.application) ReadLogEvents(api, "Application", now, request.period, events, problems, rules);
  if (request.system) ReadLogEvents(api, "System", now, request.period, events, problems, rules);
  if (request.security) ReadLogEvents(api, "Security", now, request.period, events, problems, rules);
  return events;
}
