// What the benchmarks with a summary share: the best time of a few rounds
// (the figures compared with a memcpy of the same bytes), and a run of the
// registered benchmarks followed by the summary.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace qvbench {

// With QV_BENCH_THREAD_CPU=1 the figures are the calling thread's processor
// time rather than wall time (on a loaded machine, where a round may wait
// for a core; memory stalls still count).
inline bool ThreadCpuClock() {
  static const bool on = [] {
    const char* e = std::getenv("QV_BENCH_THREAD_CPU");
    return e && *e && *e != '0';
  }();
  return on;
}

inline double Now() {
  if (ThreadCpuClock()) {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds one call of f takes.
template <typename F>
double Seconds(F&& f) {
  const double t0 = Now();
  f();
  return Now() - t0;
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

// A new folder for the benchmark's files in TMPDIR (/tmp without it), so
// that the disk measured can be chosen; "" when it cannot be made.
inline std::string MakeTempFolder(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "_XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// The verdict on a figure against its target (at least the target).
inline const char* Verdict(double ratio, double target) { return ratio >= target ? "met" : "NOT met"; }

// The benchmarks the command line selects, then the program's summary.
inline void RunThenSummary(int* argc, char** argv, void (*summary)()) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
}

}  // namespace qvbench
