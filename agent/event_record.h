// Event records as ReadEventLogW returns them: EVENTLOGRECORD laid out in little-endian bytes, each record
// followed by its names, SID, insertion strings, data, padding and its length again.
#ifndef EVENTLOG_AGENT_EVENT_RECORD_H_
#define EVENTLOG_AGENT_EVENT_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The fixed part of a record: Length up to DataOffset.
constexpr size_t kRecordHeader = 56;

/// What the agent uses of one record.
struct EventRecord {
  uint32_t recordNumber = 0;
  uint32_t timeGenerated = 0;  ///< seconds since 1970-01-01 UTC
  uint32_t timeWritten = 0;    ///< when the log wrote it, likewise: the log's order, bar clock changes
  uint32_t eventId = 0;        ///< all 32 bits, as the message files know it
  uint16_t eventType = 0;      ///< as logged: 0, 1, 2, 4, 8 or 0x10
  uint16_t category = 0;
  std::u16string source;
  std::u16string computer;
  std::vector<std::u16string> strings;  ///< the insertion strings
};

/// Reads the record at the start of `size` bytes into `record` and its length into `length`; false with the
/// reason in `error` when it is malformed or not whole. Reads nothing outside the bytes.
bool ParseEventRecord(const uint8_t* bytes, size_t size, EventRecord& record, size_t& length, std::string& error);

/// The id the event viewer shows: the code, without the severity, customer and facility bits.
uint32_t ShownEventId(uint32_t eventId);

/// The type code the reply carries for a logged type: 0x10 (audit failure) as 10, 0 as information.
int ReplyEventType(uint16_t eventType);

/// What goes into a record built by EncodeEventRecord.
struct RecordFields {
  uint32_t recordNumber = 1;
  uint32_t timeGenerated = 0;
  int64_t timeWritten = -1;  ///< -1: the same as timeGenerated
  uint32_t eventId = 0;
  uint16_t eventType = 4;
  uint16_t category = 0;
  std::u16string source;
  std::u16string computer;
  std::vector<uint8_t> sid;
  std::vector<std::u16string> strings;
  std::vector<uint8_t> data;
};

/// One record's bytes laid out as the event log lays it out (for fixtures, tests and benchmarks).
std::string EncodeEventRecord(const RecordFields& fields);

#endif  // EVENTLOG_AGENT_EVENT_RECORD_H_
