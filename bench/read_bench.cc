// The event-log read loop over logs served as ReadEventLogW serves them: 100 events in the period, with
// none or up to 1,000,000 older ones behind them. The read stops at the first older record, so its time
// must not grow with them. Shapes: typical records, records full of strings whose template names all 99,
// and records of the largest size a read returns.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "event_record.h"
#include "fixture_log.h"
#include "log_reader.h"

namespace {

constexpr int64_t kNow = 1767225600;
constexpr int kPeriod = 60;
constexpr int kInPeriod = 100;

enum Shape { kTypical, kFullOfStrings, kLargest };

RecordFields Fields(Shape shape, int64_t secondsAgo) {
  RecordFields f;
  f.timeGenerated = static_cast<uint32_t>(kNow - secondsAgo);
  f.eventId = 0x40001B58;  // 7000 with its severity
  f.eventType = 1;
  f.source = u"Service Control Manager";
  f.computer = u"FILESERVER01";
  f.sid = std::vector<uint8_t>(28, 1);
  switch (shape) {
    case kTypical:
      f.strings = {u"Print Spooler", u"The system cannot find the file specified."};
      f.data = std::vector<uint8_t>(16, 0);
      break;
    case kFullOfStrings:
      // About 480 KB of strings in one record, under the most one read returns.
      f.strings.assign(1200, std::u16string(199, u's'));
      break;
    case kLargest: {
      f.strings = {u"Print Spooler", u"x"};
      const size_t fixed = EncodeEventRecord(f).size();
      f.data = std::vector<uint8_t>(kMaxReadSize - fixed - 3, 7);  // the record is then kMaxReadSize - 3 bytes
      break;
    }
  }
  return f;
}

// A log of the in-period records followed by `older` copies of one older record, served without holding
// the older part in memory.
class RepeatedLog : public FixtureLogs {
 public:
  RepeatedLog(std::string recent, std::string old, size_t older)
      : recent_(std::move(recent)), old_(std::move(old)), older_(older) {
    logs["System"];  // the log's key exists
  }
  uint32_t OpenLog(const std::string&) override {
    position_ = 0;
    copies_ = 0;
    return 0;
  }
  uint32_t ReadLog(uint32_t flags, uint8_t* buffer, uint32_t size, uint32_t& read, uint32_t& needed) override {
    if (flags != (kSequentialRead | kBackwardsRead)) return 87;
    read = needed = 0;
    uint32_t code = kErrorHandleEof;
    if (position_ < recent_.size()) {
      code = ServeRecords(recent_, position_, buffer, size, read, needed);
      if (code != 0 || position_ < recent_.size()) return code;
    }
    // Whole older records after the recent ones, as many as fit.
    while (copies_ < older_ && size - read >= old_.size()) {
      std::memcpy(buffer + read, old_.data(), old_.size());
      read += static_cast<uint32_t>(old_.size());
      ++copies_;
    }
    if (read > 0) return 0;
    if (copies_ == older_) return kErrorHandleEof;
    needed = static_cast<uint32_t>(old_.size());
    return kErrorInsufficientBuffer;
  }

 private:
  std::string recent_, old_;
  size_t older_, position_ = 0, copies_ = 0;
};

// Arguments: the shape and the number of older records.
void BM_ReadLog(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  std::string recent;
  for (int i = 0; i < kInPeriod; ++i) recent += EncodeEventRecord(Fields(shape, i));
  RepeatedLog api(recent, EncodeEventRecord(Fields(shape, 7200)), static_cast<size_t>(state.range(1)));
  std::string pattern = "The %1 service terminated with the following error: %2%n";
  if (shape == kFullOfStrings)
    for (int i = 1; i <= 99; ++i) pattern += "%" + std::to_string(i) + " ";
  api.templates[{"Service Control Manager", 0x40001B58}] = pattern;
  for (auto _ : state) {
    std::vector<LogEvent> events;
    std::vector<std::string> problems;
    ReadLogEvents(api, "System", kNow, kPeriod, events, problems);
    if (events.size() != kInPeriod || !problems.empty()) return state.SkipWithError("wrong events read");
    benchmark::DoNotOptimize(events.data());
  }
  state.counters["bytes_in_period"] = static_cast<double>(recent.size());
}
BENCHMARK(BM_ReadLog)
    ->ArgNames({"shape", "older"})
    ->ArgsProduct({{kTypical, kFullOfStrings, kLargest}, {0, 1000, 1000000}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
