// CPU time of 5 s of idle polling (GetUserEvent without waiting, nothing
// queued) at each sleep level. The counters give the share of one core the
// idle loop costs and how many polls it made.
//
//   bench_ui_idle                         all three levels, 5 s each
//   bench_ui_idle --benchmark_filter=sleep_level:3   the most sleeping level only
#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/rt/ui/rt_ui.h"

namespace {

double Seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void IdlePoll(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const double window = 5.0;
  qv::SetSleepPolicy(level);
  // A panel with controls, as in a program's main window, and no events.
  int panel = qv::NewPanel(0, "idle", 0, 0, 400, 600);
  for (int i = 0; i < 20; ++i) qv::NewCtrl(panel, qv::CTRL_NUMERIC, "n", 10 * i, 10);
  double cpu = 0, wall = 0;
  long polls = 0;
  for (auto _ : state) {
    const double w0 = Seconds(CLOCK_MONOTONIC), c0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    while (Seconds(CLOCK_MONOTONIC) - w0 < window) {
      int p = 0, c = 0;
      benchmark::DoNotOptimize(qv::GetUserEvent(0, &p, &c));
      ++polls;
    }
    wall += Seconds(CLOCK_MONOTONIC) - w0;
    cpu += Seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
  }
  qv::DiscardPanel(panel);
  state.counters["cpu_s"] = cpu;
  state.counters["core_percent"] = 100.0 * cpu / wall;
  state.counters["polls_per_s"] = static_cast<double>(polls) / wall;
  // The target: an idle headless poll at level 1 below 0.5 % of a core.
  if (level == qv::VAL_SLEEP_LITTLE) {
    const double pct = 100.0 * cpu / wall;
    state.SetLabel(std::string("target < 0.5 % of a core: ") + (pct < 0.5 ? "met" : "NOT met"));
  }
}

// The floor of this machine: a bare 1 ms sleep on a descriptor, the least
// an idle poll at level 1 can cost (the kernel's wake-up); the layer's own
// share is the difference.
void BareSleep1ms(benchmark::State& state) {
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  pollfd pfd{fds[0], POLLIN, 0};
  const timespec ts{0, 1000000};
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double w0 = Seconds(CLOCK_MONOTONIC), c0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    while (Seconds(CLOCK_MONOTONIC) - w0 < 5.0) ::ppoll(&pfd, 1, &ts, nullptr);
    wall += Seconds(CLOCK_MONOTONIC) - w0;
    cpu += Seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.counters["core_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BareSleep1ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK(IdlePoll)
    ->ArgName("sleep_level")
    ->Arg(qv::VAL_SLEEP_LITTLE)
    ->Arg(qv::VAL_SLEEP_SOME)
    ->Arg(qv::VAL_SLEEP_MORE)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
