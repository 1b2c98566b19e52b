/*
 * Answers the 2D trace window command with a warning popup and rebuilds the legends of the display
 * traces.
 */
#include "scaler/program/trv_hooks.h"

#include <cstdio>

#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_glob.h"

namespace qv {

namespace {
void not_yet(const char* what) {
  char text[200];
  std::snprintf(text, sizeof text, "%s is not available in this version yet.", what);
  MessagePopup("Warning", text);
}
}  // namespace

int manage_disp2d_panel(int, int) {
  not_yet("The 2D trace window");
  return 0;
}

void update_trace_text() {
  for (int i = 0; i < kTrvTraces; ++i) {
    TrvTrace& t = g_mem.traces[static_cast<size_t>(i)];
    // Module 1, channel 1, curve 3 gives "M1 B C3"; channel 0 gives A.
    std::snprintf(t.legend, sizeof t.legend, "M%d %c C%d", t.module, t.channel ? 'B' : 'A', t.curve);
  }
}

}  // namespace qv
