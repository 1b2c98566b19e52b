// ui_demo: a small program on the run-time user interface. A timer counts
// ticks into a numeric control and redraws a waveform in a graph with three
// cursors; a menu bar saves the log and switches the grid. The main loop
// polls the event queue the way the suite's programs do.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rt/headless/ui_init.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "uir/demo_uir.h"

namespace qv {

namespace {

// Runs a demo panel from event callbacks and a polling main loop. DemoMain registers the
// callbacks, loads the panel and menu bar, draws the first waveform, then calls GetUserEvent until
// g_done is set. Start, stop, timer, rate, scale, graph and menu events go to the callbacks, while
// the quit and clear commands are picked out in the loop itself. The callbacks share the handles
// below, and the running tick count lives in the DEMO_COUNT control, not in a variable.
int g_panel = 0;
int g_bar = 0;
int g_plot = 0;
bool g_done = false;

// Appends a line and scrolls so that the newest lines stay in view: with 12 lines the first
// visible one becomes 7, and with 5 or fewer it stays 0.
void Log(const std::string& line) {
  SetCtrlVal(g_panel, DEMO_LOG, line + "\n");
  int lines = 0;
  GetNumTextBoxLines(g_panel, DEMO_LOG, &lines);
  SetCtrlAttribute(g_panel, DEMO_LOG, ATTR_FIRST_VISIBLE_LINE, std::max(0, lines - 5));
}

// Each phase step shifts the sine by 0.3 rad. The samples run from about 100 to 1900, so they fit
// the unsigned type and stay above zero for the logarithmic scale.
void DrawWaveform(int phase) {
  std::vector<uint32_t> y(2048);
  for (size_t i = 0; i < y.size(); ++i)
    y[i] = static_cast<uint32_t>(1000.0 + 900.0 * std::sin(0.01 * static_cast<double>(i) + 0.3 * phase));
  // Refresh is off while the old plot is swapped for the new one, so the graph is not shown empty
  // in between.
  SetCtrlAttribute(g_panel, DEMO_GRAPH, ATTR_REFRESH_GRAPH, 0);
  // g_plot is 0 before the first draw, when there is nothing to delete.
  if (g_plot > 0) DeleteGraphPlot(g_panel, DEMO_GRAPH, g_plot, VAL_DELAYED_DRAW);
  // The x step of 0.001 spreads the 2048 samples over 0 to 2.047.
  g_plot = PlotWaveform(g_panel, DEMO_GRAPH, y.data(), static_cast<int>(y.size()), VAL_UNSIGNED_INTEGER,
                        1.0, 0.0, 0.0, 0.001, VAL_THIN_LINE, VAL_NO_POINT, VAL_SOLID, 1, VAL_GREEN);
  SetCtrlAttribute(g_panel, DEMO_GRAPH, ATTR_REFRESH_GRAPH, 1);
}

// Timer, running indicator and the two buttons change together here, so that just one of start and
// stop can be pressed.
void SetRunning(bool on) {
  SetCtrlAttribute(g_panel, DEMO_TICKER, ATTR_ENABLED, on ? 1 : 0);
  SetCtrlVal(g_panel, DEMO_RUNNING, on ? 1 : 0);
  SetCtrlAttribute(g_panel, DEMO_START, ATTR_DIMMED, on ? 1 : 0);
  SetCtrlAttribute(g_panel, DEMO_STOP, ATTR_DIMMED, on ? 0 : 1);
}

// Replaces the file through a temporary file, so a failed write keeps the old one.
bool WriteText(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, which keeps the rename within one directory.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the test brings out write errors that would otherwise stay hidden in the
    // stream's buffer.
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  // The stream was closed at the end of the block above, so the complete file is what gets
  // renamed.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int StartCallback(int panel, int control, int event, void*, int, int) {
  (void)panel;
  (void)control;
  if (event != EVENT_COMMIT) return 0;
  // The count is cleared before the timer is enabled, so the first tick of a run shows 1.
  SetCtrlVal(g_panel, DEMO_COUNT, 0);
  SetRunning(true);
  Log("started");
  return 0;
}

int StopCallback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  SetRunning(false);
  Log("stopped");
  return 0;
}

// Count and limit are read from the controls on every tick, so an edited limit counts from the
// next tick on. With a limit of 10 the tenth tick goes from 9 to 10, draws and stops.
int TickCallback(int, int, int event, void*, int, int) {
  if (event != EVENT_TIMER_TICK) return 0;
  int count = 0, limit = 0;
  GetCtrlVal(g_panel, DEMO_COUNT, &count);
  GetCtrlVal(g_panel, DEMO_LIMIT, &limit);
  ++count;
  SetCtrlVal(g_panel, DEMO_COUNT, count);
  DrawWaveform(count);
  // The >= also ends a run whose limit was lowered below the current count; a limit of 0 stops
  // after one tick.
  if (count >= limit) {
    SetRunning(false);
    Log("stopped after " + std::to_string(count) + " ticks");
  }
  return 0;
}

int RateCallback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  double rate = 0;
  GetCtrlVal(g_panel, DEMO_RATE, &rate);
  SetCtrlAttribute(g_panel, DEMO_TICKER, ATTR_INTERVAL, rate);
  return 0;
}

int ScaleCallback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  int mode = 0;
  GetCtrlVal(g_panel, DEMO_SCALE, &mode);
  SetCtrlAttribute(g_panel, DEMO_GRAPH, ATTR_YMAP_MODE, mode ? VAL_LOG : VAL_LINEAR);
  return 0;
}

// The first event data value is the cursor's number. Cursor 1 at its starting place would be
// logged as "cursor 1 at 0.5, 1000".
int GraphCallback(int, int, int event, void*, int cursor, int) {
  if (event != EVENT_COMMIT) return 0;
  double x = 0, y = 0;
  GetGraphCursor(g_panel, DEMO_GRAPH, cursor, &x, &y);
  char text[128];
  std::snprintf(text, sizeof text, "cursor %d at %.4g, %.4g", cursor, x, y);
  Log(text);
  return 0;
}

int DemoPanelCallback(int panel, int event, void*, int, int) {
  if (event == EVENT_FILESDROPPED) {
    std::vector<std::string> files;
    GetDroppedFiles(&files);
    for (const std::string& f : files) Log("dropped " + f);
  } else if (event == EVENT_PANEL_SIZE) {
    int w = 0, h = 0;
    GetPanelAttribute(panel, ATTR_WIDTH, &w);
    GetPanelAttribute(panel, ATTR_HEIGHT, &h);
    Log("resized to " + std::to_string(w) + " x " + std::to_string(h));
  }
  return 0;
}

void SaveLogCallback(int, int, void*, int) {
  char path[4096];
  int r = FileSelectPopup("", "*.txt", "*.txt", "Save the log", VAL_SAVE_BUTTON, 0, 1, 1, 1, path,
                          sizeof path);
  // Zero and negative results, a cancelled dialog or an error, leave without touching any file.
  if (r <= 0) return;
  if (r == VAL_EXISTING_FILE_SELECTED && ConfirmPopup("", "File exists - Overwrite ?") != 1) return;
  std::string text;
  GetCtrlVal(g_panel, DEMO_LOG, &text);
  if (!WriteText(path, text)) {
    MessagePopup("Error", (std::string("The log could not be written to ") + path).c_str());
    return;
  }
  MessagePopup("Saved", (std::string("The log is saved in ") + path).c_str());
}

// The item's check mark is the only record of the grid state; both grid directions are set from
// it, so they cannot drift apart.
void GridCallback(int bar, int item, void*, int) {
  int checked = 0;
  GetMenuBarAttribute(bar, item, ATTR_CHECKED, &checked);
  checked = !checked;
  SetMenuBarAttribute(bar, item, ATTR_CHECKED, checked);
  SetCtrlAttribute(g_panel, DEMO_GRAPH, ATTR_XGRID_VISIBLE, checked);
  SetCtrlAttribute(g_panel, DEMO_GRAPH, ATTR_YGRID_VISIBLE, checked);
}

// Ties the callback names to functions. Each row fills one of the three pointers, in the order
// control, panel, menu.
const UiCallbackEntry kCallbacks[] = {
    {"StartCallback", StartCallback, nullptr, nullptr},
    {"StopCallback", StopCallback, nullptr, nullptr},
    {"TickCallback", TickCallback, nullptr, nullptr},
    {"RateCallback", RateCallback, nullptr, nullptr},
    {"ScaleCallback", ScaleCallback, nullptr, nullptr},
    {"GraphCallback", GraphCallback, nullptr, nullptr},
    {"DemoPanelCallback", nullptr, DemoPanelCallback, nullptr},
    {"SaveLogCallback", nullptr, nullptr, SaveLogCallback},
    {"GridCallback", nullptr, nullptr, GridCallback},
};

int DemoMain(int argc, char** argv) {
  // Init has already printed the reason for a failure, so nothing is added here.
  if (InitUserInterface(argc, argv) < 0) return 1;
  // Registered before the panel and menu bar are loaded, so that their callback names can be
  // resolved.
  RegisterCallbacks(kCallbacks, sizeof kCallbacks / sizeof kCallbacks[0]);
  g_panel = LoadPanel(0, "demo.uir", DEMO);
  if (g_panel < 0) {
    std::fprintf(stderr, "ui_demo: %s\n", GetUILastErrorText());
    return 1;
  }
  g_bar = LoadMenuBar(g_panel, "demo.uir", DEMOBAR);
  if (g_bar < 0) {
    std::fprintf(stderr, "ui_demo: %s\n", GetUILastErrorText());
    return 1;
  }
  // Drawn before the cursors are placed, so that cursor 3, which snaps to points, has a plot to
  // snap to.
  DrawWaveform(0);
  SetGraphCursor(g_panel, DEMO_GRAPH, 1, 0.5, 1000);
  SetGraphCursor(g_panel, DEMO_GRAPH, 2, 1.5, 1000);
  SetCursorAttribute(g_panel, DEMO_GRAPH, 3, ATTR_CURSOR_MODE, VAL_SNAP_TO_POINT);
  SetGraphCursor(g_panel, DEMO_GRAPH, 3, 1.0, 1000);
  SetCursorAttribute(g_panel, DEMO_GRAPH, 3, ATTR_CROSS_HAIR_STYLE, VAL_SHORT_CROSS);
  double rate = 0.2;
  GetCtrlVal(g_panel, DEMO_RATE, &rate);
  SetCtrlAttribute(g_panel, DEMO_TICKER, ATTR_INTERVAL, rate);
  // The handler only sets the flag; the loop sees it on its next pass and the normal clean-up
  // follows.
  SetSignalCallback([](int) { g_done = true; });
  DisplayPanel(g_panel);
  Log("ready");

  while (!g_done) {
    int panel = 0, control = 0;
    // Other events return to the loop condition, where a g_done set by the signal callback is
    // noticed.
    if (GetUserEvent(0, &panel, &control) != EVENT_COMMIT) continue;
    if (panel == g_panel && control == DEMO_QUIT) g_done = true;
    if (panel == g_panel && control == DEMO_CLEAR) ResetTextBox(g_panel, DEMO_LOG, "");
    if (panel == g_bar && control == DEMOBAR_FILE_QUIT &&
        ConfirmPopup("Quit", "Do you want to leave the demo?") == 1)
      g_done = true;
  }
  SetSignalCallback(nullptr);
  DiscardMenuBar(g_bar);
  DiscardPanel(g_panel);
  return 0;
}

}  // namespace qv

int main(int argc, char** argv) { return qv::DemoMain(argc, argv); }
