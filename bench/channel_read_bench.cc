// The channel read over a channel served as the Event Log API serves it: 100 events in the period, with
// none or 1,000,000 older ones written before them. The query's period condition is evaluated by the
// service (here the fixture, which finds the matching events through their times), so only the events of
// the period reach the agent, and its time must not grow with the older ones. Shapes: events with a message
// the provider words (about 120 characters), and events whose provider has no text here, whose message is
// made of their data (three strings).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/channel_reader.h"
#include "tests/fixtures/fixture_channel.h"
#include "in_turns.h"

namespace {

constexpr int64_t kNow = 1767225600;
constexpr int kPeriod = 60;
constexpr int kInPeriod = 100;
const char kChannel[] = "Microsoft-Windows-PowerShell/Operational";

enum Shape { kFormatted, kFromData };

FixtureEvent Event(Shape shape, int64_t secondsAgo) {
  FixtureEvent e;
  e.time = FileTimeFromSeconds(kNow - secondsAgo);
  e.provider = u"Microsoft-Windows-PowerShell";
  e.id = 4104;
  e.level = 3;
  e.keywords = 0x0000000000000001;
  if (shape == kFormatted) {
    e.message = u"Creating Scriptblock text (1 of 1):\r\nGet-ChildItem -Path C:\\Users -Recurse | "
                u"Where-Object { $_.Length -gt 1MB }\r\n\r\nScriptBlock ID: 4d5e6f70";
  } else {
    for (const char16_t* text : {u"C:\\Scripts\\cleanup.ps1", u"4d5e6f70-1a2b-3c4d-5e6f-708192a3b4c5", u"1"}) {
      FixtureValue v;
      v.text = text;
      e.data.push_back(v);
    }
  }
  return e;
}

// The channel of `shape` with `older` events of two hours ago written before the kInPeriod of the period.
FixtureChannels MakeChannel(Shape shape, size_t older) {
  FixtureChannels api;
  api.now = FileTimeFromSeconds(kNow);
  std::vector<FixtureEvent>& events = api.channels[u"Microsoft-Windows-PowerShell/Operational"].events;
  if (older > 0) {
    events.push_back(Event(shape, 7200));
    events.back().copies = older;  // held once, served as many
  }
  for (int i = kInPeriod - 1; i >= 0; --i) events.push_back(Event(shape, i));
  if (shape == kFromData) api.unregistered.insert(u"Microsoft-Windows-PowerShell");
  return api;
}

// One read of the channel; false unless it gave the events of the period and no problem.
bool ReadOnce(FixtureChannels& api) {
  AgentRequest request;
  request.period = kPeriod;
  request.application = true;
  std::vector<LogEvent> events;
  std::vector<std::string> problems;
  ReadWatchedChannels(api, {{kChannel, "application"}}, request, kNow, events, problems);
  benchmark::DoNotOptimize(events.data());
  return events.size() == kInPeriod && problems.empty() && api.OpenHandles() == 0;
}

// Arguments: the shape and the number of older events.
void BM_ReadChannel(benchmark::State& state) {
  FixtureChannels api = MakeChannel(static_cast<Shape>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state)
    if (!ReadOnce(api)) return state.SkipWithError("wrong events read");
  state.counters["handed_out_per_read"] = static_cast<double>(api.handedOut) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadChannel)
    ->ArgNames({"shape", "older"})
    ->ArgsProduct({{kFormatted, kFromData}, {0, 1000, 1000000}})
    ->Unit(benchmark::kMicrosecond);

// The period's bound as one figure per shape: the read with 1,000,000 older events and the read with none,
// taken in turns within each iteration so that the machine's load weighs on both alike; "cost_ratio" is
// the sum of the first's times over the sum of the second's (at most 1.2 is the target).
void BM_ChannelPeriodBound(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  FixtureChannels none = MakeChannel(shape, 0);
  FixtureChannels many = MakeChannel(shape, 1000000);
  double withOlder = 0, without = 0;
  if (!TimeInTurns(state, [&] { return ReadOnce(many); }, [&] { return ReadOnce(none); }, withOlder, without))
    return state.SkipWithError("wrong events read");
  state.counters["cost_ratio"] = withOlder / without;
  state.counters["us_with_older"] = 1e6 * withOlder / static_cast<double>(state.iterations());
  state.counters["us_without"] = 1e6 * without / static_cast<double>(state.iterations());
  state.counters["handed_out_with_older"] = static_cast<double>(many.handedOut) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChannelPeriodBound)->ArgName("shape")->DenseRange(kFormatted, kFromData)->Unit(benchmark::kMillisecond);

}  // namespace
