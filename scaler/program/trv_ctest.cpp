/*
 * Runs a modal panel whose button tests both counters of each module in use and shows the outcome
 * as text. The panel loop hands counter_test_text two callbacks, one that runs the driver's test
 * and one that fetches its last error text, so the transcript is built without calling the driver
 * or the panel directly. The panel id in g_ui.test_panel goes back to 0 on each way out.
 */
#include "scaler/program/trv_ctest.h"

#include <cstdio>

#include "common/qv_err.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_syst.h"
#include "uir/trv_meas_uir.h"

namespace qv {

std::string counter_test_text(int count,
                              const std::function<int16_t(int, int16_t*, int16_t*)>& test,
                              const std::function<std::string()>& error_text) {
  static const char kPol[4][16] = {"Unknown", "Active High", "Active Low", "No Bridge"};
  // Status -1 to 2 maps to entries 0 to 3, so 0 gives Active High and 2 gives No Bridge; a status
  // outside that range falls back to entry 0.
  auto pol = [](int16_t st) { return kPol[(st >= -1 && st <= 2) ? st + 1 : 0]; };
  char head[96];
  std::snprintf(head, sizeof head,
                "                  ---------------------Test count %d-----------\n", count);
  std::string out = head;
  for (int m = 0; m < kTrvMods; ++m) {
    int16_t a = -1, b = -1;
    const int16_t st = test(m, &a, &b);
    if (st == 1) continue;  // module not in use
    const std::string mod = "  Module " + std::to_string(m) + "  ";
    // A negative status ends the transcript with the driver's text, except -16, which goes on to
    // the separate lines for counters A and B.
    if (st < 0 && st != -16) {
      out += mod + error_text() + "\n";
      break;
    }
    const bool a_ok = a == 0 || a == 1;
    out += mod + "Counter A  Gate Polarity - " + pol(a) +
           (a_ok ? "  - Test Passed\n" : "  - Test NOT Passed  - Errors\n");
    if (!a_ok) out += "    " + error_text();
    const bool b_ok = b == 0 || b == 1;
    std::string berr;
    // The callback gives just the last error text, and a failed counter A has already printed it,
    // so B fetches it only when A passed.
    if (!b_ok && a_ok) berr = error_text();
    out += "\n";
    out += mod + "Counter B  Gate Polarity - " + pol(b) +
           (b_ok ? "  - Test Passed\n " : "  - Test NOT Passed  - Errors\n");
    if (!berr.empty()) out += "    " + berr + "\n";
    out += "\n";
  }
  return out;
}

void manage_test_panel(int /*parent*/) {
  if (g_ui.test_panel <= 0) {
    // A popup is a top-level panel: it is placed over the parent, not in it.
    g_ui.test_panel = LoadPanel(0, trv_uir_path().c_str(), CTEST);
    if (g_ui.test_panel <= 0) {
      g_ui.test_panel = 0;
      error("LOAD_PANEL", "CTEST");
      return;
    }
  }
  const int tp = g_ui.test_panel;
  SetPanelPos(tp, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
  ResetTextBox(tp, CTEST_RESULT, "");
  SetCtrlAttribute(tp, CTEST_TEST, ATTR_DIMMED, 0);
  if (InstallPopup(tp) < 0) {
    DiscardPanel(tp);
    g_ui.test_panel = 0;
    error("DISP_PANEL", "CTEST");
    return;
  }
  g_ui.test_count = 1;
  for (;;) {
    int p = 0, c = 0;
    // Other events are ignored, but they let the loop notice g_prog.done and leave when the
    // program is ending.
    if (GetUserEvent(0, &p, &c) != EVENT_COMMIT || p != tp) {
      if (g_prog.done) break;
      continue;
    }
    if (c == CTEST_CLOSE) break;
    if (c != CTEST_TEST) continue;
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    SetCtrlAttribute(tp, CTEST_TEST, ATTR_DIMMED, 1);
    ProcessSystemEvents();
    const std::string text = counter_test_text(
        g_ui.test_count++,
        [](int m, int16_t* a, int16_t* b) {
          if (!trv_mod_active(m)) return static_cast<int16_t>(1);  // not tested
          const int16_t st = TRV_test_counter(static_cast<int16_t>(m), a, b);
          g_par.trv_error = st;
          return st;
        },
        [] {
          char err[TRV_TEST_ERROR_STRING_SIZE + 1] = {};
          TRV_get_test_error_string(err);
          return std::string(err);
        });
    SetCtrlVal(tp, CTEST_RESULT, text.c_str());
    ProcessSystemEvents();
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    SetCtrlAttribute(tp, CTEST_TEST, ATTR_DIMMED, 0);
  }
  SetMouseCursor(VAL_DEFAULT_CURSOR);
  RemovePopup(0);
  DiscardPanel(tp);
  g_ui.test_panel = 0;
}

}  // namespace qv
