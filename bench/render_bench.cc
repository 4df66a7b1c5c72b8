// Rendering a reply into the lines of a page block.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_data.h"
#include "render.h"

namespace {

void BM_RenderReply(benchmark::State& state) {
  const std::string reply = MakeReply(static_cast<size_t>(state.range(0)), "warning");
  for (auto _ : state) {
    std::string out;  // fresh each time, as in a run of the check
    RenderReply(reply, 60, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RenderReply)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The shapes an attacker would send: each must render in time linear in its size.
void BM_RenderShape(benchmark::State& state, const char* shape) {
  const std::string reply = MakeShapedReply(shape, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    RenderReply(reply, 60, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

const bool kShapesRegistered = [] {
  for (const char* shape : kReplyShapes)
    benchmark::RegisterBenchmark((std::string("BM_RenderShape/") + shape).c_str(), BM_RenderShape, shape)
        ->RangeMultiplier(4)
        ->Range(256 << 10, 16 << 20)
        ->Unit(benchmark::kMillisecond)
        ->Complexity(benchmark::oN);
  return true;
}();

}  // namespace
