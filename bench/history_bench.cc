// Carrying a previous page's history over into the new page, between two files of a temporary directory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_data.h"
#include "history.h"

namespace {

// Arguments: the page's size, and whether it fits its budget (1) or is cut at half its size (0).
void BM_CarryHistory(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // For a 1 MiB page the budget is 2 MiB when it fits and 512 KiB when it is cut.
  const int64_t budget = state.range(1) ? static_cast<int64_t>(size) * 2 : static_cast<int64_t>(size) / 2;
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/eventlog-bench-XXXXXX";
  // mkdtemp replaces the X's inside `dir` itself, so the file paths can only be built afterwards.
  if (mkdtemp(dir.data()) == nullptr) return state.SkipWithError("cannot create a temporary directory");
  const std::string page = dir + "/eventlog.html", tmp = dir + "/tmp";
  int in = -1, out = -1;
  if (!WritePage(page, size) || (in = open(page.c_str(), O_RDONLY)) < 0 ||
      (out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664)) < 0) {
    state.SkipWithError("cannot write the page");
  } else {
    for (auto _ : state) {
      state.PauseTiming();
      // Each pass needs the input at its start and an empty output. Truncating does not move the
      // output's offset, so without the second lseek the next write would leave a gap of zeros.
      // The reset is kept out of the timing.
      bool reset = lseek(in, 0, SEEK_SET) == 0 && ftruncate(out, 0) == 0 && lseek(out, 0, SEEK_SET) == 0;
      state.ResumeTiming();
      std::string error;
      if (!reset || !CarryHistory(in, out, budget, error)) {
        state.SkipWithError(reset ? error.c_str() : "cannot reset the files");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
  }
  // Reached after success and failure alike; the files go first because rmdir removes only an
  // empty directory.
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  unlink(page.c_str());
  unlink(tmp.c_str());
  rmdir(dir.c_str());
}
// Sizes of 1, 4, 16 and 64 MiB, each with both budgets, make eight runs.
BENCHMARK(BM_CarryHistory)
    ->ArgNames({"bytes", "fits"})
    ->ArgsProduct({benchmark::CreateRange(1 << 20, 64 << 20, 4), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
