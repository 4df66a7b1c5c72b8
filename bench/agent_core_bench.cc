// The agent's answer over many events in the period, in the shapes that cost most: every event
// distinct (one record each), every event identical (one record in all), and long distinct messages full
// of ";;", line breaks and ";src=", which the reply's cleaning must rewrite throughout. Their times are in
// no order, so the records must be gathered from all over memory; "newest_first" is the distinct shape
// in the order a log read backwards gives.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/reply.h"

namespace {

const int64_t kNow = 1767000000;

enum Shape { kDistinct, kIdentical, kHostile, kNewestFirst };

std::vector<LogEvent> Events(Shape shape, int n) {
  std::vector<LogEvent> events(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    LogEvent& e = events[static_cast<size_t>(i)];
    // All within the hour, in no order or newest first.
    e.time = shape == kNewestFirst ? kNow - static_cast<int64_t>(i) * 3600 / n
                                   : kNow - (static_cast<int64_t>(i) * 7919) % 3600;
    e.log = "system";
    e.source = "Service Control Manager";
    e.id = 7034;
    e.type = kError;
    if (shape == kIdentical) {
      e.message = "The Print Spooler service terminated unexpectedly. It has done this 1 time(s).";
    } else if (shape == kDistinct || shape == kNewestFirst) {
      e.message = "The Print Spooler service terminated unexpectedly. It has done this " + std::to_string(i) +
                  " time(s).";
    } else {
      e.message = std::to_string(i);
      while (e.message.size() < 400) e.message += ";;;src=x;id=1;;\r\n;; a;;b;";
    }
  }
  return events;
}

void BM_AnswerRequest(benchmark::State& state, Shape shape) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<LogEvent> events = Events(shape, n);
  AgentRequest request;
  request.period = 60;
  request.system = true;
  request.error = {1, 2000000000};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = AnswerRequest(request, events, {}, kNow, "PC");
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  // Seconds per event, the figure that must stay flat as the events double.
  state.counters["per_event"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetComplexityN(n);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(2)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

BENCHMARK_CAPTURE(BM_AnswerRequest, distinct, kDistinct)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_AnswerRequest, identical, kIdentical)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_AnswerRequest, hostile, kHostile)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_AnswerRequest, newest_first, kNewestFirst)->Apply(Sizes);

}  // namespace
