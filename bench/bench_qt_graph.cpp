// Redraw of a graph of 65536 points in the Qt view (offscreen platform):
// the min/max envelope alone, and the whole redraw of the graph control.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/rt/qt/qt_access.h"
#include "platform/rt/qt/qt_envelope.h"
#include "platform/rt/qt/qt_graph.h"
#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"

namespace qv {
namespace {

std::vector<uint32_t> Curve(size_t n, int phase) {
  std::vector<uint32_t> y(n);
  for (size_t i = 0; i < n; ++i)
    y[i] = static_cast<uint32_t>(30000 + 29000 * std::sin(0.0007 * static_cast<double>(i) + phase) +
                                 (i * 2654435761u % 997));
  return y;
}

void BM_Envelope65536(benchmark::State& state) {
  UiPlot plot;
  for (uint32_t v : Curve(65536, 0)) plot.y.push_back(v);
  PlotPoints out;
  for (auto _ : state) {
    PlotEnvelope(plot, 0, 65535, static_cast<int>(state.range(0)), false, &out);
    benchmark::DoNotOptimize(out.x.data());
  }
  state.counters["points"] = static_cast<double>(out.x.size());
}
BENCHMARK(BM_Envelope65536)->Arg(600)->Arg(1900);

void BM_GraphRedraw65536(benchmark::State& state) {
  std::string err;
  if (InstallQtView(&err) < 0) {
    state.SkipWithError(err.c_str());
    return;
  }
  const int panel = NewPanel(0, "Bench", 20, 20, 520, 820);
  const int graph = NewCtrl(panel, CTRL_GRAPH, "Signal", 10, 10);
  SetCtrlAttribute(panel, graph, ATTR_WIDTH, 800);
  SetCtrlAttribute(panel, graph, ATTR_HEIGHT, 500);
  DisplayPanel(panel);
  ProcessSystemEvents();
  auto* view = dynamic_cast<qtimpl::GraphView*>(QtCtrlWidget(panel, graph));
  if (!view) {
    state.SkipWithError("no graph widget");
    return;
  }
  const std::vector<uint32_t> a = Curve(65536, 0), b = Curve(65536, 1);
  int plot = 0, i = 0;
  for (auto _ : state) {
    // What a measurement program does per display update: the new curve
    // replaces the old one, then the graph is drawn.
    SetCtrlAttribute(panel, graph, ATTR_REFRESH_GRAPH, 0);
    if (plot > 0) DeleteGraphPlot(panel, graph, plot, VAL_DELAYED_DRAW);
    const std::vector<uint32_t>& y = (i++ & 1) ? a : b;
    plot = PlotY(panel, graph, y.data(), 65536, VAL_UNSIGNED_INTEGER, VAL_THIN_LINE, VAL_NO_POINT,
                 VAL_SOLID, 1, VAL_GREEN);
    SetCtrlAttribute(panel, graph, ATTR_REFRESH_GRAPH, 1);
    view->DrawNow();
    view->repaint();
  }
  DiscardPanel(panel);
}
BENCHMARK(BM_GraphRedraw65536)->Unit(benchmark::kMillisecond);

// The 2D trace window's use of a large curve: the X range zooms in and out
// (whole range down to 1/64 of it) and pans across the curve; each step is
// one redraw. Target: below 16 ms a redraw (a frame at 60 Hz).
void BM_GraphZoomPan65536(benchmark::State& state) {
  std::string err;
  if (InstallQtView(&err) < 0) {
    state.SkipWithError(err.c_str());
    return;
  }
  const int panel = NewPanel(0, "Zoom", 20, 20, 560, 1000);
  const int graph = NewCtrl(panel, CTRL_GRAPH, "Trace", 10, 10);
  SetCtrlAttribute(panel, graph, ATTR_WIDTH, 980);
  SetCtrlAttribute(panel, graph, ATTR_HEIGHT, 508);
  SetCtrlAttribute(panel, graph, ATTR_NUM_CURSORS, 3);
  DisplayPanel(panel);
  ProcessSystemEvents();
  auto* view = dynamic_cast<qtimpl::GraphView*>(QtCtrlWidget(panel, graph));
  if (!view) {
    state.SkipWithError("no graph widget");
    return;
  }
  const std::vector<uint32_t> y = Curve(65536, 0);
  PlotWaveform(panel, graph, y.data(), 65536, VAL_UNSIGNED_INTEGER, 1.0, 0.0, 1e-6, 1e-6, VAL_THIN_LINE,
               VAL_NO_POINT, VAL_SOLID, 1, VAL_GREEN);
  SetGraphCursor(panel, graph, 1, 0.01, 20000);
  SetGraphCursor(panel, graph, 2, 0.05, 50000);
  const double whole = 65536e-6;
  int step = 0;
  double total_ms = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const int level = step % 7;                      // 1, 1/2 ... 1/64 of the range
    const double width = whole / static_cast<double>(1 << level);
    const double left = (whole - width) * static_cast<double>((step * 37) % 101) / 100.0;  // pan
    ++step;
    const auto t0 = std::chrono::steady_clock::now();
    SetAxisRange(panel, graph, VAL_MANUAL, left + 1e-6, left + 1e-6 + width, VAL_MANUAL, 0, 70000);
    view->DrawNow();
    view->repaint();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++frames;
  }
  const double per = frames ? total_ms / static_cast<double>(frames) : 0;
  state.counters["ms_per_redraw"] = per;
  state.SetLabel(std::string("target < 16 ms a redraw: ") + (per < 16 ? "met" : "NOT met"));
  DiscardPanel(panel);
}
BENCHMARK(BM_GraphZoomPan65536)->Unit(benchmark::kMillisecond);

// An idle window: the program polls with GetUserEvent(0) for 2 s of wall
// time at each sleep level; the counter is the CPU used, in percent of a core.
// Offscreen by default; for a window on an X server run it with
// QT_QPA_PLATFORM=xcb and DISPLAY set.
void BM_IdleWindowPoll(benchmark::State& state) {
  std::string err;
  if (InstallQtView(&err) < 0) {
    state.SkipWithError(err.c_str());
    return;
  }
  const int panel = NewPanel(0, "Idle", 20, 20, 300, 400);
  const int graph = NewCtrl(panel, CTRL_GRAPH, "Signal", 10, 10);
  const std::vector<uint32_t> y = Curve(65536, 0);
  PlotY(panel, graph, y.data(), 65536, VAL_UNSIGNED_INTEGER, VAL_THIN_LINE, VAL_NO_POINT, VAL_SOLID, 1,
        VAL_GREEN);
  NewCtrl(panel, CTRL_NUMERIC, "Value", 250, 10);
  DisplayPanel(panel);
  const int old = SetSleepPolicy(static_cast<int>(state.range(0)));
  // The window is shown and drawn first: idle is what follows.
  {
    timespec s0, s1;
    clock_gettime(CLOCK_MONOTONIC, &s0);
    do {
      int p = 0, c = 0;
      GetUserEvent(0, &p, &c);
      clock_gettime(CLOCK_MONOTONIC, &s1);
    } while (static_cast<double>(s1.tv_sec - s0.tv_sec) + 1e-9 * static_cast<double>(s1.tv_nsec - s0.tv_nsec) < 0.5);
  }
  double cpu_percent = 0;
  for (auto _ : state) {
    timespec c0, c1, w0, w1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    clock_gettime(CLOCK_MONOTONIC, &w0);
    double wall = 0;
    do {
      int p = 0, c = 0;
      GetUserEvent(0, &p, &c);
      clock_gettime(CLOCK_MONOTONIC, &w1);
      wall = static_cast<double>(w1.tv_sec - w0.tv_sec) + 1e-9 * static_cast<double>(w1.tv_nsec - w0.tv_nsec);
    } while (wall < 2.0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + 1e-9 * static_cast<double>(c1.tv_nsec - c0.tv_nsec);
    cpu_percent = 100.0 * cpu / wall;
  }
  state.counters["cpu_percent"] = cpu_percent;
  // Targets of an idle window: below 1 % of a core at level 1, below 0.3 %
  // at the default level.
  const int level = static_cast<int>(state.range(0));
  const double target = level == VAL_SLEEP_LITTLE ? 1.0 : level == VAL_SLEEP_SOME ? 0.3 : -1;
  if (target > 0)
    state.SetLabel("target < " + std::to_string(target).substr(0, 3) + " % of a core: " +
                   (cpu_percent < target ? "met" : "NOT met"));
  SetSleepPolicy(old);
  DiscardPanel(panel);
}
BENCHMARK(BM_IdleWindowPoll)
    ->Arg(VAL_SLEEP_LITTLE)->Arg(VAL_SLEEP_SOME)->Arg(VAL_SLEEP_MORE)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
