// Two reads timed in turns within each iteration of a benchmark, their order swapped every iteration, so
// that the machine's load weighs on both alike: for figures that are a ratio of the two.
#ifndef EVENTLOG_BENCH_IN_TURNS_H_
#define EVENTLOG_BENCH_IN_TURNS_H_

#include <benchmark/benchmark.h>

#include <chrono>

/// Runs `first` and `second` once each per iteration of `state`, adding their times in seconds to
/// `firstSeconds` and `secondSeconds`; false as soon as one returns false.
template <typename First, typename Second>
bool TimeInTurns(benchmark::State& state, First first, Second second, double& firstSeconds, double& secondSeconds) {
  firstSeconds = secondSeconds = 0;
  bool firstFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool isFirst = (turn == 0) == firstFirst;
      const auto start = std::chrono::steady_clock::now();
      if (!(isFirst ? first() : second())) return false;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (isFirst ? firstSeconds : secondSeconds) += seconds;
    }
    firstFirst = !firstFirst;
  }
  return true;
}

#endif  // EVENTLOG_BENCH_IN_TURNS_H_
