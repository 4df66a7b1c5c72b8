// The event-log read loop on arbitrary bytes served as a log's records: the parser must refuse whatever is
// malformed without reading outside the buffer, every record it accepts must fit where it was found, and
// every event read must carry a message. The first record seen parsed is also checked field by field
// against the bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/event_record.h"
#include "tests/fixtures/fixture_log.h"
#include "fuzz_check.h"
#include "agent/log_reader.h"

namespace {

uint32_t DwordAt(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Walks the records of `data` as the loop does and checks what the parser promises of each.
void CheckParser(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    EventRecord record;
    size_t length = 0;
    std::string error;
    if (!ParseEventRecord(data + at, size - at, record, length, error)) {
      FUZZ_CHECK(!error.empty());
      return;
    }
    FUZZ_CHECK(length >= kRecordHeader + 8 && length <= size - at);
    const uint8_t* r = data + at;
    FUZZ_CHECK(length == DwordAt(r) && length == DwordAt(r + length - 4));
    FUZZ_CHECK(record.timeGenerated == DwordAt(r + 12) && record.eventId == DwordAt(r + 20));
    FUZZ_CHECK(record.strings.size() == static_cast<size_t>(r[26] | r[27] << 8));
    // Names and strings, with their terminators, fit the record's variable part.
    size_t units = record.source.size() + record.computer.size() + 2;
    FUZZ_CHECK(2 * units <= length - kRecordHeader - 4);
    for (const std::u16string& s : record.strings) FUZZ_CHECK(2 * (s.size() + 1) <= length - kRecordHeader - 4);
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read past the end is a read past a heap block.
  std::vector<uint8_t> exact(data, data + size);
  CheckParser(exact.data(), exact.size());

  FixtureLogs api;
  api.logs["System"] = std::string(reinterpret_cast<const char*>(data), size);
  // Every event id has a template naming more strings than most records hold.
  for (uint32_t id : {0u, 1u, 1000u, 0x40000001u}) api.templates[{"S", id}] = "%1 %2!d! %99 %%1537 %0";
  api.parameters[{"S", 1537}] = "P%1";
  std::vector<LogEvent> events;
  std::vector<std::string> problems;
  // A period long enough that every time of the past counts.
  ReadLogEvents(api, "System", int64_t{1} << 33, 1 << 30, events, problems);
  FUZZ_CHECK(problems.size() <= 1);
  FUZZ_CHECK(api.served <= size);
  for (const LogEvent& e : events) {
    FUZZ_CHECK(!e.message.empty());
    FUZZ_CHECK(e.id <= 0xFFFF);
    FUZZ_CHECK(e.type == 1 || e.type == 2 || e.type == 4 || e.type == 8 || e.type == 10);
    FUZZ_CHECK(e.log == "system");
  }
  return 0;
}
