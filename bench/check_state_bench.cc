// Finding the verdict in a reply; the worst case has "stat=" at the very end.
#include <benchmark/benchmark.h>

#include "verdict.h"

namespace {

void BM_CheckStateAtEnd(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string reply(size - 10, 's');  // many near misses of "stat="
  reply += "stat=ok;;";
  for (auto _ : state) benchmark::DoNotOptimize(CheckState(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckStateAtEnd)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 16 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
