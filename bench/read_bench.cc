// The event-log read loop over logs served as ReadEventLogW serves them: 100 events in the period, with
// none or up to 1,000,000 older ones behind them. The read stops at the first older record, so its time
// must not grow with them. Shapes: typical records, records full of strings whose template names all 99,
// and records of the largest size a read returns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "agent/event_record.h"
#include "tests/fixtures/fixture_log.h"
#include "agent/log_reader.h"
#include "in_turns.h"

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
  uint32_t CloseLog() override { return 0; }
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

// The log of `shape` with kInPeriod records in the period and `older` behind them, and the source's template
// (for records full of strings, one that names all 99 inserts).
RepeatedLog MakeLog(Shape shape, size_t older, size_t& recentBytes) {
  std::string recent;
  for (int i = 0; i < kInPeriod; ++i) recent += EncodeEventRecord(Fields(shape, i));
  recentBytes = recent.size();
  RepeatedLog api(recent, EncodeEventRecord(Fields(shape, 7200)), older);
  std::string pattern = "The %1 service terminated with the following error: %2%n";
  if (shape == kFullOfStrings)
    for (int i = 1; i <= 99; ++i) pattern += "%" + std::to_string(i) + " ";
  api.templates[{"Service Control Manager", 0x40001B58}] = pattern;
  return api;
}

// One read of the log; false unless it gave the records of the period and no problem.
bool ReadOnce(RepeatedLog& api) {
  std::vector<LogEvent> events;
  std::vector<std::string> problems;
  ReadLogEvents(api, "System", kNow, kPeriod, events, problems);
  benchmark::DoNotOptimize(events.data());
  return events.size() == kInPeriod && problems.empty();
}

// Arguments: the shape and the number of older records.
void BM_ReadLog(benchmark::State& state) {
  size_t recentBytes = 0;
  RepeatedLog api = MakeLog(static_cast<Shape>(state.range(0)), static_cast<size_t>(state.range(1)), recentBytes);
  for (auto _ : state)
    if (!ReadOnce(api)) return state.SkipWithError("wrong events read");
  state.counters["bytes_in_period"] = static_cast<double>(recentBytes);
}
BENCHMARK(BM_ReadLog)
    ->ArgNames({"shape", "older"})
    ->ArgsProduct({{kTypical, kFullOfStrings, kLargest}, {0, 1000, 1000000}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The backwards cut as one figure per shape: the read with 1,000,000 older records and the read with none,
// taken in turns within each iteration so that the machine's load weighs on both alike; "cost_ratio" is
// the sum of the first's times over the sum of the second's (at most 1.2 is the target).
void BM_BackwardsCut(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  size_t recentBytes = 0;
  RepeatedLog none = MakeLog(shape, 0, recentBytes);
  RepeatedLog many = MakeLog(shape, 1000000, recentBytes);
  double withOlder = 0, without = 0;
  if (!TimeInTurns(state, [&] { return ReadOnce(many); }, [&] { return ReadOnce(none); }, withOlder, without))
    return state.SkipWithError("wrong events read");
  state.counters["cost_ratio"] = withOlder / without;
  state.counters["us_with_older"] = 1e6 * withOlder / static_cast<double>(state.iterations());
  state.counters["us_without"] = 1e6 * without / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BackwardsCut)->ArgName("shape")->DenseRange(kTypical, kLargest)->Unit(benchmark::kMillisecond);

}  // namespace
