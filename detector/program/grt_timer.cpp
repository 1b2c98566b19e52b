/*
 * Turns the driver's overload and current-limit states into alarm words and panel indicators on
 * each timer tick. TimerCallback first polls the modules through the two update functions, then
 * moves the display to a fresh overload, and last sets the blink colour and the warnings from all
 * alarm words combined. The alarm bits are the memory between ticks: an overload is fresh only if
 * its bit was still clear.
 */
#include "detector/program/grt_timer.h"

#include <array>

#include "detector/driver/grt_fun.h"
#include "detector/program/grt_adjust.h"
#include "detector/program/grt_panel.h"
#include "detector/program/grt_state.h"
#include "detector/program/grt_syst.h"
#include "platform/rt/ui/rt_ui.h"
#include "uir/grt_meas_uir.h"

namespace qv {

namespace {

int mp() { return g_grt.meas_panel[0]; }

bool valid_module(int m) { return m >= 0 && m < kGrtMods; }

// Shows or hides a connector's warning; the blink colour on the indicator and
// the highlight on its +12 V switch and gain control.
void warning(int indicator, int p12, int gain, bool alarmed) {
  const int p = mp();
  int visible = 0;
  // The indicator's own visibility serves as the previous state, so the digital outputs are read
  // again only when a warning appears or goes, not on every tick.
  GetCtrlAttribute(p, indicator, ATTR_VISIBLE, &visible);
  if (alarmed) {
    if (!visible) {
      SetCtrlAttribute(p, indicator, ATTR_VISIBLE, 1);
      refresh_digital_outputs();
    }
    // Set on every call while alarmed, since act_warn_color changes from tick to tick and this
    // makes the blinking.
    SetCtrlAttribute(p, indicator, ATTR_TEXT_BGCOLOR, g_grt.act_warn_color);
    SetCtrlAttribute(p, p12, ATTR_FRAME_COLOR, g_grt.act_warn_color);
    SetCtrlAttribute(p, gain, ATTR_FRAME_COLOR, g_grt.act_warn_color);
  } else if (visible) {
    SetCtrlAttribute(p, indicator, ATTR_VISIBLE, 0);
    SetCtrlAttribute(p, p12, ATTR_FRAME_COLOR, VAL_TRANSPARENT);
    SetCtrlAttribute(p, gain, ATTR_FRAME_COLOR, VAL_TRANSPARENT);
    refresh_digital_outputs();
  }
}

}  // namespace

int16_t update_overload_state(int16_t m) {
  if (!valid_module(m)) return 0;
  const size_t i = static_cast<size_t>(m);
  // With the outputs off the driver is not asked and the alarm bits stay as they were.
  if (!g_grt.out_enabled[i]) return 0;
  int16_t state = 0;
  GRT_get_overload_state(m, &state);
  const bool shown = m == g_grt.mod_no;
  int16_t fresh = 0;
  const struct {
    int bit, led, reset;
  } conns[] = {{1, MAIN_OVL1, MAIN_RESET1}, {2, MAIN_OVL3, MAIN_RESET3}};
  for (const auto& c : conns) {
    if (state & c.bit) {
      // With alarm 1 and state 3, bit 2 is new: alarm becomes 3 and the call returns 1. The same
      // state on the next poll returns 0.
      if (!(g_grt.alarm[i] & c.bit)) {
        g_grt.alarm[i] = static_cast<int16_t>(g_grt.alarm[i] | c.bit);
        fresh = 1;
      }
      // The LEDs and reset buttons belong to the module on display; other modules change only
      // their alarm word.
      if (shown) {
        SetCtrlVal(mp(), c.led, 1);
        SetCtrlAttribute(mp(), c.reset, ATTR_VISIBLE, 1);
      }
    } else {
      if (shown) {
        SetCtrlVal(mp(), c.led, 0);
        SetCtrlAttribute(mp(), c.reset, ATTR_VISIBLE, 0);
      }
      // Clearing the bit lets the next overload on this connector count as fresh again.
      g_grt.alarm[i] = static_cast<int16_t>(g_grt.alarm[i] & ~c.bit);
    }
  }
  return fresh;
}

// Uses bit 4 of the alarm word, apart from the overload bits 1 and 2. Nothing is returned, so a
// current limit does not switch the display.
void update_curr_lmt_state(int16_t m) {
  if (!valid_module(m)) return;
  int16_t state = 0;
  GRT_get_curr_lmt_state(m, &state);
  if (m == g_grt.mod_no) SetCtrlVal(mp(), MAIN_CURR_LMT, state ? 1 : 0);
  const size_t i = static_cast<size_t>(m);
  if (state)
    g_grt.alarm[i] = static_cast<int16_t>(g_grt.alarm[i] | 4);
  else
    g_grt.alarm[i] = static_cast<int16_t>(g_grt.alarm[i] & ~4);
}

void refresh_digital_outputs() {
  for (int m = 0; m < kGrtMods; ++m) {
    const size_t i = static_cast<size_t>(m);
    if (!g_grt.act_mod[i] || !g_grt.out_enabled[i] || !g_grt.mod[i]) continue;
    float v = 0;
    GRT_get_parameter(static_cast<int16_t>(m), GRT_ID_C2_DIGOUT, &v);
    _ParVal pv{};
    pv.i = static_cast<int>(v);
    // Stored straight into the set, because set_module_parameter would send the value back to the
    // driver.
    set_parameter(g_grt.mod[i], MP_DIGOUT, pv);
  }
  // With no module on display the sets are still updated, only the switches are skipped.
  if (!valid_module(g_grt.mod_no)) return;
  const int dig = read_module_parameter(g_grt.mod_no, MP_DIGOUT).i;
  const int ctrls[8] = {MAIN_DIGOUT_0, MAIN_DIGOUT_1, MAIN_DIGOUT_2, MAIN_DIGOUT_3,
                        MAIN_DIGOUT_4, MAIN_DIGOUT_5, MAIN_DIGOUT_6, MAIN_DIGOUT_7};
  // Bit b drives switch b: a value of 5 turns on switches 0 and 2.
  for (int b = 0; b < 8; ++b) SetCtrlVal(mp(), ctrls[b], (dig >> b) & 1);
}

int TimerCallback(int, int, int, void*, int, int) {
  // Without a loaded main panel there is nothing to draw on, so the tick does no polling.
  if (mp() <= 0) return 0;
  std::array<int16_t, kGrtMods> fresh{};
  int16_t any = 0;
  int seen = 0;
  // Stops once every active module has been visited: with modules 0 and 3 active the loop ends
  // after 3.
  for (int m = 0; m < kGrtMods && seen < g_grt.no_of_active_grt; ++m) {
    const size_t i = static_cast<size_t>(m);
    if (!g_grt.act_mod[i]) continue;
    ++seen;
    if (g_grt.out_enabled[i]) {
      fresh[i] = update_overload_state(static_cast<int16_t>(m));
      any = static_cast<int16_t>(any | fresh[i]);
    }
    // The cooler runs with the outputs off too: its limit is always watched.
    if (g_grt.cooling_on[i]) update_curr_lmt_state(static_cast<int16_t>(m));
  }
  // If the module on display has a fresh overload itself, the display stays there even when others
  // have one too.
  const bool shown_fresh = valid_module(g_grt.mod_no) && fresh[static_cast<size_t>(g_grt.mod_no)];
  if (!shown_fresh) {
    for (int m = 0; m < kGrtMods; ++m) {
      // The lowest index wins: with module 2 shown and fresh overloads on 1 and 4, the display
      // goes to 1.
      if (!fresh[static_cast<size_t>(m)]) continue;
      g_grt.mod_no = static_cast<int16_t>(m);
      SetCtrlVal(mp(), MAIN_MODULE, m);
      set_module_controls(m);
      // An open adjust panel has to follow, or it would go on showing the previous module.
      if (g_grt.apar_visible) {
        g_grt.adj_mod_no = g_grt.mod_no;
        init_adjust_panel(0, &g_grt.eep);
      }
      break;
    }
  }
  // Only a fresh overload restores a minimised window, so the user can minimise it again while the
  // alarm lasts.
  if (any) {
    int zoom = VAL_NO_ZOOM;
    GetPanelAttribute(mp(), ATTR_WINDOW_ZOOM, &zoom);
    if (zoom == VAL_MINIMIZE) SetPanelAttribute(mp(), ATTR_WINDOW_ZOOM, VAL_NO_ZOOM);
  }
  // Rebuilt from zero on each tick, so the warnings also cover modules that are not on display.
  g_grt.was_alarm = 0;
  for (int16_t a : g_grt.alarm) g_grt.was_alarm = static_cast<int16_t>(g_grt.was_alarm | a);
  g_grt.act_warn_color =
      g_grt.act_warn_color == g_grt.warn_color ? VAL_TRANSPARENT : g_grt.warn_color;
  // A warning that comes up starts in its colour (colour, transparent, colour ...).
  int shown1 = 0, shown3 = 0;
  GetCtrlAttribute(mp(), MAIN_WARN1, ATTR_VISIBLE, &shown1);
  GetCtrlAttribute(mp(), MAIN_WARN3, ATTR_VISIBLE, &shown3);
  // Only when both warnings are hidden: if one is already blinking, the second joins its phase.
  // The mask 3 leaves out the current-limit bit.
  if ((g_grt.was_alarm & 3) && !shown1 && !shown3) g_grt.act_warn_color = g_grt.warn_color;
  warning(MAIN_WARN1, MAIN_C1_P12V, MAIN_C1_GAIN, (g_grt.was_alarm & 1) != 0);
  warning(MAIN_WARN3, MAIN_C3_P12V, MAIN_C3_GAIN, (g_grt.was_alarm & 2) != 0);
  return 0;
}

}  // namespace qv
