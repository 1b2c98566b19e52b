// What the benchmarks with a summary share: the best time of a few rounds
// (the figures compared with a memcpy of the same bytes), and a run of the
// registered benchmarks followed by the summary.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace qvbench {

// Seconds one call of f takes.
template <typename F>
double Seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The shortest of `rounds` calls of f, in seconds.
template <typename F>
double BestSeconds(F&& f, int rounds = 5) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double t = Seconds(f);
    if (t < best) best = t;
  }
  return best;
}

// The benchmarks the command line selects, then the program's summary.
inline void RunThenSummary(int* argc, char** argv, void (*summary)()) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
}

}  // namespace qvbench
