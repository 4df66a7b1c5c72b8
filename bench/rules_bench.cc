// The admin's rules: what deciding an event costs with 0, 10 and 100 rules; a read of 1,000,000 events of
// which 99 % are ignored by id rules against the same read without rules (the ignored ones are decided
// before their message is formatted, so they must cost far less); and the wildcard matcher's worst patterns
// against messages of 8 KiB to 128 KiB, whose time must double with the message, not grow faster.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/event_record.h"
#include "agent/log_reader.h"
#include "agent/rules.h"
#include "tests/fixtures/fixture_log.h"

namespace {

constexpr int64_t kNow = 1767225600;

// Rules as an admin writes them: ids and sources of a real server's noise, some with a message pattern, none
// matching the events measured (so every rule is tried).
std::string RulesText(int n) {
  const char* kinds[] = {
      "ignore log=system source=DCOM id=10016",
      "ignore log=system source=Schannel id=\"36887, 36874, 36888\"",
      "count-as warning log=system source=\"Service Control Manager\" id=7031 message=\"The Print Spooler service*\"",
      "ignore log=application source=\"Microsoft-Windows-Perflib\" id=1008-1023",
      "ignore log=security type=audit-success id=\"4624, 4634, 4672, 4700-4800\"",
      "count-as error log=application source=Backup id=4 type=information",
      "ignore source=\"Windows Error Reporting\" message=\"*APPCRASH*svchost.exe*\"",
      "ignore log=system source=\"Microsoft-Windows-Time-Service\" id=129,134,142",
      "count-as information source=\"Print Spooler\" id=\"808, 6161\"",
      "ignore log=application source=MSSQLSERVER id=17806,18452 message=\"*Login failed*\"",
  };
  std::string text;
  for (int i = 0; i < n; ++i) text += std::string(kinds[i % 10]) + "\n";
  return text;
}

EventRules Rules(const std::string& text) {
  EventRules rules;
  std::string error;
  if (!ParseEventRules(text, rules, error)) std::abort();
  return rules;
}

// Deciding one event against 0, 10 or 100 rules that do not match it: the event's log, source, id and
// type; the message is made (here: given) only for a rule whose other conditions match.
void BM_DecideEvent(benchmark::State& state) {
  const EventRules rules = Rules(RulesText(static_cast<int>(state.range(0))));
  std::vector<LogEvent> events(64);
  const char* sources[] = {"Service Control Manager", "Disk", "DCOM", "Netlogon"};
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].log = i % 3 ? "system" : "application";
    events[i].source = sources[i % 4];
    events[i].id = static_cast<uint32_t>(7000 + i);  // 7031 with the Service Control Manager: its message is looked at
    events[i].type = i % 2 ? 1 : 2;
    events[i].message = "The Fax service terminated unexpectedly. It has done this 1 time(s).";
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MatchRule(rules, events[i]));
    i = (i + 1) % events.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecideEvent)->ArgName("rules")->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kNanosecond);

// ServeRecords counts `read` from 0 on each call; this wrapper adds what was already in the buffer.
uint32_t Serve(const std::string& records, size_t& position, uint8_t* buffer, uint32_t size, uint32_t& read) {
  uint32_t got = 0, needed = 0;
  const uint32_t code = ServeRecords(records, position, buffer, size, got, needed);
  read += got;
  return code;
}

// The block: 100 Service Control Manager records, ids 7000 to 7099, each with the strings of a real one.
std::string Block() {
  std::string block;
  for (int i = 0; i < 100; ++i) {
    RecordFields f;
    f.timeGenerated = static_cast<uint32_t>(kNow - 60);
    f.eventId = 0xC0000000u | static_cast<uint32_t>(7000 + i);
    f.eventType = 1;
    f.source = u"Service Control Manager";
    f.computer = u"FILESERVER01";
    f.sid = std::vector<uint8_t>(28, 1);
    f.strings = {u"Print Spooler", u"The system cannot find the file specified.", u"%%1077"};
    block += EncodeEventRecord(f);
  }
  return block;
}

// A log of `copies` times the block, served as ReadEventLogW serves it (whole records newest first, as many
// as fit) without holding the whole log in memory; every record within the period.
class BlockLog : public FixtureLogs {
 public:
  BlockLog(size_t copies) : block_(Block()), copies_(copies) {
    logs["System"];
    for (int i = 0; i < 100; ++i)
      templates[{"Service Control Manager", 0xC0000000u | static_cast<uint32_t>(7000 + i)}] =
          "The %1 service terminated with the following error: %n%2 (%3)%n";
    parameters[{"Service Control Manager", 1077}] = "No attempts to start the service have been made since the last boot.";
  }
  uint32_t OpenLog(const std::string&) override {
    position_ = 0;
    copy_ = 0;
    return 0;
  }
  uint32_t CloseLog() override { return 0; }
  uint32_t ReadLog(uint32_t, uint8_t* buffer, uint32_t size, uint32_t& read, uint32_t& needed) override {
    read = needed = 0;
    while (copy_ < copies_ && size - read >= 1024) {
      Serve(block_, position_, buffer + read, size - read, read);
      if (position_ < block_.size()) break;
      position_ = 0;
      ++copy_;
    }
    if (read > 0) return 0;
    return kErrorHandleEof;
  }

 private:
  std::string block_;
  size_t copies_, position_ = 0, copy_ = 0;
};

// Reads the log once; false unless it gave `expected` events and no problem.
bool ReadOnce(BlockLog& api, const EventRules& rules, size_t expected) {
  std::vector<LogEvent> events;
  std::vector<std::string> problems;
  ReadLogEvents(api, "System", kNow, 60, events, problems, rules);
  benchmark::DoNotOptimize(events.data());
  return events.size() == expected && problems.empty();
}

// 1,000,000 events: read with rules that ignore 99 of each 100 ids (7000 to 7098, as a list and a range),
// and read without rules, in turns within each iteration; "cost_ratio" is the first's time over the second's.
void BM_IgnoredByIdAgainstNoRules(benchmark::State& state) {
  const size_t copies = 10000;
  BlockLog api(copies);
  const EventRules rules = Rules("ignore log=system source=\"Service Control Manager\" id=\"7000-7049, 7050, 7051-7098\"\n");
  double with = 0, without = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!ReadOnce(api, rules, copies)) return state.SkipWithError("wrong events read with the rules");
    auto middle = std::chrono::steady_clock::now();
    if (!ReadOnce(api, EventRules(), copies * 100)) return state.SkipWithError("wrong events read without rules");
    auto end = std::chrono::steady_clock::now();
    with += std::chrono::duration<double>(middle - start).count();
    without += std::chrono::duration<double>(end - middle).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_with_rules"] = 1e3 * with / n;
  state.counters["ms_without"] = 1e3 * without / n;
  state.counters["cost_ratio"] = with / without;
  state.counters["ns_per_event_with_rules"] = 1e9 * with / n / static_cast<double>(copies * 100);
  state.counters["ns_per_event_without"] = 1e9 * without / n / static_cast<double>(copies * 100);
}
BENCHMARK(BM_IgnoredByIdAgainstNoRules)->Unit(benchmark::kMillisecond);

// The worst patterns over a message of `size` bytes of "a": the one that makes a backtracking matcher take
// forever, and those that make this one search the whole message (a middle piece never found, `?` within
// it, a piece of 201 characters, four search words a character).
const char* kWorst[] = {"*a*a*a*a*b", "*a*a*a*a*b*", "*a?a?a?a?b*", "*a{200}b*", "?*?*?*?*b*"};

void BM_WorstWildcard(benchmark::State& state) {
  const int worst = static_cast<int>(state.range(0));
  const std::string pattern = worst == 3 ? "*" + std::string(200, 'a') + "b*" : kWorst[worst];
  WildcardPattern compiled;
  std::string error;
  if (!compiled.Compile(pattern, error)) return state.SkipWithError(error.c_str());
  const std::string text(static_cast<size_t>(state.range(1)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(compiled.Matches(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
  state.SetLabel(kWorst[worst]);
}
BENCHMARK(BM_WorstWildcard)
    ->ArgNames({"pattern", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {8192, 16384, 32768, 65536, 131072}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
