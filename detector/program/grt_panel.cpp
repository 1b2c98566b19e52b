/*
 * Runs the main panel: loads it with its menu bar and stored settings, fills it from the active
 * module and turns control events into module parameters. Shared state lives in g_grt, above all
 * mod_no, the module on display, with out_enabled and alarm kept per module and app_attr holding
 * the stored program settings. The module list must be built before the panel is filled, since it
 * sets mod_no, and a value of -1 makes the fill and the control callback return at once. After a
 * user change most values are read back from the parameter set, so the panel shows what was
 * accepted. Changing the module or loading a setup fills the whole panel anew.
 */
#include "detector/program/grt_panel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_dde.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "detector/driver/grt_fun.h"
#include "detector/program/grt_adjust.h"
#include "detector/program/grt_files.h"
#include "detector/program/grt_info.h"
#include "detector/program/grt_main.h"
#include "detector/program/grt_state.h"
#include "detector/program/grt_syst.h"
#include "detector/program/grt_timer.h"
#include "platform/rt/ui/rt_ui.h"
#include "uir/grt_meas_uir.h"

namespace qv {

namespace {

// Pairs each supply switch with its module parameter; filling the panel and handling a click both
// use this table, so a new switch needs just one row here.
constexpr int kSupplySwitches[][2] = {
    {MAIN_C1_P5V, MP_C1_P5}, {MAIN_C1_M5V, MP_C1_M5}, {MAIN_C1_P12V, MP_C1_P12},
    {MAIN_C2_P5V, MP_C2_P5}, {MAIN_C2_M5V, MP_C2_M5}, {MAIN_C2_P12V, MP_C2_P12},
    {MAIN_C3_P5V, MP_C3_P5}, {MAIN_C3_M5V, MP_C3_M5}, {MAIN_C3_P12V, MP_C3_P12},
};
constexpr int kDigOut[8] = {MAIN_DIGOUT_0, MAIN_DIGOUT_1, MAIN_DIGOUT_2, MAIN_DIGOUT_3,
                            MAIN_DIGOUT_4, MAIN_DIGOUT_5, MAIN_DIGOUT_6, MAIN_DIGOUT_7};
// Dimmed with the cooler switch.
const std::vector<int> kCoolerCtrls = {MAIN_COOLVOLT, MAIN_COOLCURR, MAIN_CURR_LMT, MAIN_COOL_FRAME,
                                       MAIN_COOL_TITLE};

int mp() { return g_grt.meas_panel[0]; }

bool valid_module(int m) { return m >= 0 && m < kGrtMods; }

// Returns -1 for a control that is not a supply switch, which lets the callback try the next group
// of controls.
int supply_param(int control) {
  for (const auto& s : kSupplySwitches)
    if (s[0] == control) return s[1];
  return -1;
}

int digout_index(int control) {
  for (int i = 0; i < 8; ++i)
    if (kDigOut[i] == control) return i;
  return -1;
}

// Each module owns four bits of the lock word, with 1 for connector 1 and 4 for connector 3.
// Module index 1 with connector 3 gives 4 << 4 = 0x40.
int32_t lock_bit(int module, int which) { return static_cast<int32_t>(which) << (4 * module); }

_ParVal int_val(int v) {
  _ParVal p{};
  p.i = v;
  return p;
}
_ParVal float_val(float f) {
  _ParVal p{};
  p.f = f;
  return p;
}

}  // namespace

void set_default_app_settings() {
  // Zero is neither of the two floating values (-50 and 1), so it marks a record that was not
  // loaded or was rejected; any other value keeps the settings as they are.
  if (g_grt.app_attr[kAttrFloating] != 0) return;
  g_grt.app_attr[kAttrOutAtStart] = 0;
  // The scaling setting is stored as 1 (off) or 2 (on), and its users subtract 1 to get the
  // attribute value.
  g_grt.app_attr[kAttrScaling] = 2;
  g_grt.app_attr[kAttrFloating] = kGrtFloatOff;
  g_grt.app_attr[kAttrLocks] = 0;
}

// Enters every module first and then removes the inactive ones. The lowest active index becomes
// the module on display; with none active mod_no stays -1 and an error is reported.
void initialize_module_list() {
  const int p = mp();
  ClearListCtrl(p, MAIN_MODULE);
  for (int m = 0; m < kGrtMods; ++m) {
    char label[32];
    std::snprintf(label, sizeof label, "Module %d", m + 1);
    InsertListItem(p, MAIN_MODULE, 0, label, m);
  }
  g_grt.mod_no = -1;
  for (int m = 0; m < kGrtMods; ++m) {
    if (g_grt.act_mod[static_cast<size_t>(m)]) {
      if (g_grt.mod_no < 0) g_grt.mod_no = static_cast<int16_t>(m);
    } else {
      int index = -1;
      // Each removal shifts the positions behind it, so the item is looked up by its value, the
      // module index, and not by position.
      if (GetIndexFromValue(p, MAIN_MODULE, &index, m) >= 0 && index >= 0)
        DeleteListItem(p, MAIN_MODULE, index, 1);
    }
  }
  if (g_grt.mod_no < 0) error("GRT_NOT_ACTIVE");
}

// Dims or frees the cooler controls. The limit indicator and alarm belong to g_grt.mod_no, so the
// caller must pass the cooler state of that module.
void set_cooler_controls(int on) {
  const int p = mp();
  SetAttributeForCtrls(p, ATTR_DIMMED, on ? 0 : 1, kCoolerCtrls);
  if (!valid_module(g_grt.mod_no)) return;
  if (on) {
    update_curr_lmt_state(g_grt.mod_no);
  } else {
    SetCtrlVal(p, MAIN_CURR_LMT, 0);
    // Bit value 4 of the alarm word is the current limit; bits 1 and 2, the overloads, are kept.
    // An alarm of 5 becomes 1.
    g_grt.alarm[static_cast<size_t>(g_grt.mod_no)] &= static_cast<int16_t>(~4);
  }
}

// Indicator mode stops the user from operating the controls, while the program can still write
// values to them. Any which other than 1 selects connector 3.
void lock_connector_controls(int locked, int which) {
  const std::vector<int> c1 = {MAIN_C1_P12V, MAIN_C1_P5V, MAIN_C1_M5V, MAIN_C1_GAIN};
  const std::vector<int> c3 = {MAIN_C3_P12V, MAIN_C3_P5V, MAIN_C3_M5V, MAIN_C3_GAIN};
  SetAttributeForCtrls(mp(), ATTR_CTRL_MODE, locked ? VAL_INDICATOR : VAL_HOT,
                       which == 1 ? c1 : c3);
}

// Fills the controls from the parameter set of module m and returns without effect for an invalid
// index. It reads out_enabled, so that flag must be up to date before the call. The cooler step
// works on g_grt.mod_no, so m should be the module on display.
void set_module_controls(int m) {
  if (!valid_module(m)) return;
  const int p = mp();
  const size_t i = static_cast<size_t>(m);
  for (const auto& s : kSupplySwitches)
    SetCtrlVal(p, s[0],
               read_module_parameter(static_cast<int16_t>(m), static_cast<int16_t>(s[1])).i);
  int16_t lim = 0;
  // The second argument is 0 for connector 1 and 1 for connector 3. A negative result keeps the
  // limit known before; MainCtrlCallback checks gain entries against these values.
  if (GRT_get_gain_HV_limit(static_cast<int16_t>(m), 0, &lim) >= 0) g_grt.gain_C1_limit[i] = lim;
  if (GRT_get_gain_HV_limit(static_cast<int16_t>(m), 1, &lim) >= 0) g_grt.gain_C3_limit[i] = lim;
  const auto mod = static_cast<int16_t>(m);
  SetCtrlVal(p, MAIN_C1_GAIN, static_cast<double>(read_module_parameter(mod, MP_C1_GAIN_HV).f));
  SetCtrlVal(p, MAIN_C3_GAIN, static_cast<double>(read_module_parameter(mod, MP_C3_GAIN_HV).f));
  SetCtrlVal(p, MAIN_COOLCURR, static_cast<double>(read_module_parameter(mod, MP_C3_COOLCURR).f));
  SetCtrlVal(p, MAIN_COOLVOLT, static_cast<double>(read_module_parameter(mod, MP_C3_COOLVOLT).f));
  const int dig = read_module_parameter(mod, MP_DIGOUT).i;
  // One bit per output: a value of 0x05 switches on outputs 0 and 2 and clears the other six.
  for (int b = 0; b < 8; ++b) SetCtrlVal(p, kDigOut[b], (dig >> b) & 1);
  const int cooler = read_module_parameter(mod, MP_C3_COOLING).i;
  SetCtrlVal(p, MAIN_COOLER, cooler);
  set_cooler_controls(cooler);
  if (g_grt.out_enabled[i]) {
    SetCtrlAttribute(p, MAIN_OUT_NOTE, ATTR_VISIBLE, 0);
    // The button text names what the next click will do, not the present state.
    SetCtrlAttribute(p, MAIN_OUTPUTS, ATTR_LABEL_TEXT, "Disable outputs");
    update_overload_state(mod);
  } else {
    SetCtrlAttribute(p, MAIN_OUT_NOTE, ATTR_VISIBLE, 1);
    SetCtrlAttribute(p, MAIN_OUTPUTS, ATTR_LABEL_TEXT, "Enable outputs");
    // With the outputs disabled no overload is shown or left pending: indicators, reset buttons
    // and all alarm bits of the module are cleared together.
    SetCtrlVal(p, MAIN_OVL1, 0);
    SetCtrlVal(p, MAIN_OVL3, 0);
    SetCtrlAttribute(p, MAIN_RESET1, ATTR_VISIBLE, 0);
    SetCtrlAttribute(p, MAIN_RESET3, ATTR_VISIBLE, 0);
    g_grt.alarm[i] = 0;
  }
}

void initialize_meas_bar() {
  const int bar = g_grt.meas_bar;
  // A menu bar that could not be loaded is not fatal, so there may be nothing to mark.
  if (bar <= 0) return;
  SetMenuBarAttribute(bar, MEASBAR_SETTINGS_FLOAT, ATTR_CHECKED,
                      g_grt.app_attr[kAttrFloating] == kGrtFloatOn ? 1 : 0);
  SetMenuBarAttribute(bar, MEASBAR_SETTINGS_ENOUT, ATTR_CHECKED,
                      g_grt.app_attr[kAttrOutAtStart] ? 1 : 0);
  SetMenuBarAttribute(bar, MEASBAR_SETTINGS_SCALE, ATTR_CHECKED, g_grt.app_attr[kAttrScaling] - 1);
  // The lock marks belong to the module on display and must be set again when it changes; with no
  // module (-1) those of module 0 are shown.
  const int m = std::max<int>(g_grt.mod_no, 0);
  SetMenuBarAttribute(bar, MEASBAR_SETTINGS_LOCK1, ATTR_CHECKED,
                      (g_grt.app_attr[kAttrLocks] & lock_bit(m, 1)) ? 1 : 0);
  SetMenuBarAttribute(bar, MEASBAR_SETTINGS_LOCK3, ATTR_CHECKED,
                      (g_grt.app_attr[kAttrLocks] & lock_bit(m, 4)) ? 1 : 0);
}

void display_grt_status() {
  char text[512];
  // A long setup name is cut so that the text fits the buffer with its closing zero.
  std::snprintf(text, sizeof text, "Settings from %s", g_grt.setup_name.c_str());
  g_grt.status_text = text;
  SetCtrlVal(mp(), MAIN_STATUS, "");
  SetCtrlVal(mp(), MAIN_STATUS, g_grt.status_text.c_str());
}

// Shows the module in g_grt.mod_no with title, values, locks and menu marks. It runs at start-up,
// after a change of module and after a load; without a valid module it leaves the panel untouched.
void initialize_meas_panel() {
  const int p = mp();
  if (!valid_module(g_grt.mod_no)) return;
  SetPanelTitle(p, g_grt.module_type_txt[static_cast<size_t>(g_grt.mod_no)].data());
  // The module selector and the button that disables all modules make sense only with more than
  // one active module.
  const int several = g_grt.no_of_active_grt > 1 ? 1 : 0;
  SetCtrlAttribute(p, MAIN_MODULE, ATTR_VISIBLE, several);
  SetCtrlAttribute(p, MAIN_DISABLE_ALL, ATTR_VISIBLE, several);
  if (several) SetCtrlVal(p, MAIN_MODULE, static_cast<int>(g_grt.mod_no));
  set_module_controls(g_grt.mod_no);
  lock_connector_controls((g_grt.app_attr[kAttrLocks] & lock_bit(g_grt.mod_no, 1)) != 0, 1);
  lock_connector_controls((g_grt.app_attr[kAttrLocks] & lock_bit(g_grt.mod_no, 4)) != 0, 4);
  initialize_meas_bar();
  display_grt_status();
}

// Settings come first, then the panel, its menu bar, the module list and the outputs, and only
// then the fill, which depends on all of them. The window is displayed last, so the user never
// sees it half filled.
int open_meas_panel() {
  SetSleepPolicy(3);
  g_grt.status_text.clear();
  const char* const names[] = {"Main", "Adjust"};
  init_panel_structures(g_grt.pnldata.data(), 2, names);
  g_grt.app_attr.fill(0);
  // Loading into a separate array keeps app_attr at zero when the record cannot be read, which
  // set_default_app_settings then recognises.
  int32_t stored[4] = {};
  if (LoadAppSettings(QV_APP_GRT, 16, kGrtAppSettingsName, stored) == 0)
    std::copy(std::begin(stored), std::end(stored), g_grt.app_attr.begin());
  // A scaling value other than 1 or 2 marks the whole record as unusable; clearing the floating
  // entry makes the next call replace all four settings.
  if (g_grt.app_attr[kAttrScaling] != 1 && g_grt.app_attr[kAttrScaling] != 2)
    g_grt.app_attr[kAttrFloating] = 0;
  set_default_app_settings();

  const int p =
      LoadPanelAndSettings(0, grt_uir_path().c_str(), MAIN, 1, QV_APP_GRT, &g_grt.pnldata[0]);
  if (p <= 0) {
    error("LOAD_PANEL", "MAIN");
    return -1;
  }
  g_grt.meas_panel[0] = p;
  GetScreenSize(&g_grt.screen_height, &g_grt.screen_width);
  const QVPanelData& geo = g_grt.pnldata[0];
  if (geo.state == kPanelStateFitted) {
    int h = geo.height, w = geo.width, top = geo.top, left = geo.left;
    if (g_grt.screen_height > 0) h = std::min(h, g_grt.screen_height);
    // The size was limited to the screen above, so the largest left position is screen width minus
    // panel width. On a 1920 wide screen a panel 800 wide stored at 1500 moves to 1120.
    if (g_grt.screen_width > 0) w = std::min(w, g_grt.screen_width);
    // A geometry stored on a larger screen keeps the whole panel on this one.
    if (g_grt.screen_width > 0 && w > 0) left = std::max(0, std::min(left, g_grt.screen_width - w));
    if (g_grt.screen_height > 0 && h > 0) top = std::max(0, std::min(top, g_grt.screen_height - h));
    SetPanelPos(p, top, left);
    if (h > 0 && w > 0) SetPanelSize(p, h, w);
  } else {
    SetPanelPos(p, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
  }
  SetPanelAttribute(p, ATTR_SCALE_CONTENTS_ON_RESIZE, g_grt.app_attr[kAttrScaling] - 1);
  SetPanelAttribute(p, ATTR_FLOATING, g_grt.app_attr[kAttrFloating] == kGrtFloatOn ? 1 : 0);

  // The empty bar stands in for the real one while a load or save panel is open, so no menu
  // command can be started in between.
  g_grt.empty_bar = NewMenuBar(p);
  const int bar = LoadMenuBar(p, grt_uir_path().c_str(), MEASBAR);
  if (bar <= 0)
    error("LOAD_BAR", "MAIN");
  else
    g_grt.meas_bar = bar;
  if (g_grt.meas_bar > 0) SetPanelMenuBar(p, g_grt.meas_bar);

  initialize_module_list();
  // Outputs are enabled before the panel is filled, because initialize_meas_panel takes the button
  // text and the overload state from out_enabled.
  if (g_grt.app_attr[kAttrOutAtStart]) {
    for (int m = 0; m < kGrtMods; ++m) {
      if (!g_grt.act_mod[static_cast<size_t>(m)]) continue;
      GRT_enable_outputs(static_cast<int16_t>(m), 1);
      g_grt.out_enabled[static_cast<size_t>(m)] = 1;
    }
  }
  // The designed background colour is kept in g_grt as the warning colour before both warning
  // fields are hidden.
  GetCtrlAttribute(p, MAIN_WARN1, ATTR_TEXT_BGCOLOR, &g_grt.warn_color);
  g_grt.act_warn_color = g_grt.warn_color;
  SetCtrlAttribute(p, MAIN_WARN1, ATTR_VISIBLE, 0);
  SetCtrlAttribute(p, MAIN_WARN3, ATTR_VISIBLE, 0);
  initialize_meas_panel();
  EnableDragAndDrop(p);
  SetCtrlAttribute(p, MAIN_TIMER, ATTR_ENABLED, 1);
  if (g_grt.info_panel > 0) HidePanel(g_grt.info_panel);
  if (DisplayPanel(p) < 0) {
    DiscardPanel(p);
    // Clearing the handle after the discard keeps later code from using a panel that no longer
    // exists.
    g_grt.meas_panel[0] = 0;
    error("DISP_PANEL", "MAIN");
    return -1;
  }
  SetMouseCursor(-1);
  return 0;
}

void manage_meas_panel() {
  if (open_meas_panel() != 0) {
    g_grt.exit_code = -1;
    return;
  }
  // Requests that came before the loop (a signal during start-up) end it at once.
  if (g_grt.done) PostDeferredCall([] { QuitUserInterface(0); });
  RunUserInterface();
  g_grt.status_text.clear();
}

// Switches and buttons act on the commit event, the numeric settings on the value-changed event.
// Events of other panels, or without a valid module, are ignored; the check also keeps mi within
// the per-module arrays.
int MainCtrlCallback(int panel, int control, int event, void*, int, int) {
  if (panel != mp() || !valid_module(g_grt.mod_no)) return 0;
  const int16_t m = g_grt.mod_no;
  const size_t mi = static_cast<size_t>(m);
  if (event == EVENT_COMMIT) {
    if (const int id = supply_param(control); id >= 0) {
      int v = 0;
      GetCtrlVal(panel, control, &v);
      set_module_parameter(m, static_cast<int16_t>(id), int_val(v));
      return 0;
    }
    if (const int bit = digout_index(control); bit >= 0) {
      int v = 0;
      GetCtrlVal(panel, control, &v);
      // The eight outputs share one parameter, so one bit is changed in the value just read and
      // the others are kept: 0x05 with output 1 switched on becomes 0x07.
      int dig = read_module_parameter(m, MP_DIGOUT).i & 0xFFFF;
      dig &= ~(1 << bit);
      dig |= (v ? 1 : 0) << bit;
      set_module_parameter(m, MP_DIGOUT, int_val(dig));
      // Reading the bit back shows the state the parameter set really holds, even if the change
      // was not taken.
      SetCtrlVal(panel, control, (read_module_parameter(m, MP_DIGOUT).i >> bit) & 1);
      return 0;
    }
    switch (control) {
      case MAIN_COOLER: {
        int v = 0;
        GetCtrlVal(panel, control, &v);
        set_module_parameter(m, MP_C3_COOLING, int_val(v));
        set_cooler_controls(v);
        break;
      }
      case MAIN_OUTPUTS:
        // The flag changes first, because the driver call and the refill of the panel both use its
        // new value.
        g_grt.out_enabled[mi] = g_grt.out_enabled[mi] ? 0 : 1;
        if (!g_grt.out_enabled[mi]) g_grt.alarm[mi] = 0;
        GRT_enable_outputs(m, g_grt.out_enabled[mi]);
        set_module_controls(m);
        break;
      case MAIN_DISABLE_ALL:
        GRT_enable_outputs(-1, 0);
        // Flags and alarms are cleared for all modules, not just the one on display, so that a
        // later change of module shows its outputs as disabled.
        g_grt.alarm.fill(0);
        g_grt.out_enabled.fill(0);
        set_module_controls(m);
        break;
      case MAIN_RESET1:
      case MAIN_RESET3:
        GRT_clear_overload(m);
        SetCtrlVal(panel, MAIN_OVL1, 0);
        SetCtrlVal(panel, MAIN_OVL3, 0);
        SetCtrlAttribute(panel, MAIN_RESET1, ATTR_VISIBLE, 0);
        SetCtrlAttribute(panel, MAIN_RESET3, ATTR_VISIBLE, 0);
        // Clears the two overload bits and leaves the current-limit bit: an alarm of 7 becomes 4.
        g_grt.alarm[mi] &= static_cast<int16_t>(~3);
        break;
      case MAIN_MODULE: {
        int v = 0;
        GetCtrlVal(panel, control, &v);
        // Choosing the module already shown does nothing. Otherwise mod_no must change before the
        // refill, which reads it, and an open adjust panel follows to the same module.
        if (v != m && valid_module(v)) {
          g_grt.mod_no = static_cast<int16_t>(v);
          initialize_meas_panel();
          if (g_grt.apar_visible) {
            g_grt.adj_mod_no = g_grt.mod_no;
            init_adjust_panel(1, &g_grt.eep);
          }
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }
  if (event == EVENT_VAL_CHANGED) {
    double v = 0;
    switch (control) {
      case MAIN_C1_GAIN:
      case MAIN_C3_GAIN: {
        const bool c1 = control == MAIN_C1_GAIN;
        const int16_t id = c1 ? MP_C1_GAIN_HV : MP_C3_GAIN_HV;
        const int16_t limit = c1 ? g_grt.gain_C1_limit[mi] : g_grt.gain_C3_limit[mi];
        GetCtrlVal(panel, control, &v);
        // A gain outside 0 to the module's limit is not sent. The read-back below then returns the
        // control to the stored value, so with a limit of 80 an entry of 85 jumps back.
        if (v >= 0.0 && v <= limit) set_module_parameter(m, id, float_val(static_cast<float>(v)));
        SetCtrlVal(panel, control, static_cast<double>(read_module_parameter(m, id).f));
        break;
      }
      case MAIN_COOLCURR:
      case MAIN_COOLVOLT: {
        const int16_t id = control == MAIN_COOLCURR ? MP_C3_COOLCURR : MP_C3_COOLVOLT;
        GetCtrlVal(panel, control, &v);
        set_module_parameter(m, id, float_val(static_cast<float>(v)));
        // The parameter set may hold a value other than the one entered, so the control takes the
        // stored one.
        SetCtrlVal(panel, control, static_cast<double>(read_module_parameter(m, id).f));
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

// Refills the panel only when a setup was loaded. The real menu bar is put back first, on success
// and on cancel alike.
void LoadCallback(int, int, void*, int panel) {
  SetPanelMenuBar(mp(), g_grt.empty_bar);
  const int loaded = manage_load_panel(panel);
  SetPanelMenuBar(mp(), g_grt.meas_bar);
  if (loaded) initialize_meas_panel();
}

void SaveCallback(int, int, void*, int panel) {
  SetPanelMenuBar(mp(), g_grt.empty_bar);
  manage_save_panel(panel);
  SetPanelMenuBar(mp(), g_grt.meas_bar);
}

void ScaleCallback(int menuBar, int menuItem, void*, int) {
  // Toggles between 1 and 2 and never stores 0, which open_meas_panel would take for a damaged
  // record.
  g_grt.app_attr[kAttrScaling] = g_grt.app_attr[kAttrScaling] == 2 ? 1 : 2;
  SetMenuBarAttribute(menuBar, menuItem, ATTR_CHECKED, g_grt.app_attr[kAttrScaling] - 1);
  SetPanelAttribute(mp(), ATTR_SCALE_CONTENTS_ON_RESIZE, g_grt.app_attr[kAttrScaling] - 1);
}

void EnOutCallback(int menuBar, int menuItem, void*, int) {
  // Changes only the stored setting, which open_meas_panel reads at the next start; outputs that
  // are on or off now stay so.
  g_grt.app_attr[kAttrOutAtStart] = g_grt.app_attr[kAttrOutAtStart] ? 0 : 1;
  SetMenuBarAttribute(menuBar, menuItem, ATTR_CHECKED, g_grt.app_attr[kAttrOutAtStart]);
}

void FloatCallback(int menuBar, int menuItem, void*, int) {
  const bool on = g_grt.app_attr[kAttrFloating] == kGrtFloatOff;
  // The off state is stored as 1, not 0, because a zero here would make the next start fall back
  // to the defaults.
  g_grt.app_attr[kAttrFloating] = on ? kGrtFloatOn : kGrtFloatOff;
  SetMenuBarAttribute(menuBar, menuItem, ATTR_CHECKED, on ? 1 : 0);
  SetPanelAttribute(mp(), ATTR_FLOATING, on ? 1 : 0);
}

void LockCallback(int menuBar, int menuItem, void*, int) {
  if (!valid_module(g_grt.mod_no)) return;
  const int which = menuItem == MEASBAR_SETTINGS_LOCK1 ? 1 : 4;
  const int32_t bit = lock_bit(g_grt.mod_no, which);
  // The exclusive-or flips the one bit of this module and connector; the locks of the other
  // modules in the same word are kept.
  g_grt.app_attr[kAttrLocks] ^= bit;
  const int locked = (g_grt.app_attr[kAttrLocks] & bit) ? 1 : 0;
  SetMenuBarAttribute(menuBar, menuItem, ATTR_CHECKED, locked);
  lock_connector_controls(locked, which);
}

int PanelCallback(int panel, int event, void* callbackData, int, int) {
  if (panel != mp()) return 0;
  switch (event) {
    case EVENT_FILESDROPPED: {
      std::vector<std::string> paths;
      GetDroppedFiles(&paths);
      // Only the first of several dropped files is loaded.
      if (paths.empty()) break;
      // A path that does not fit is not loaded (never cut).
      if (paths[0].size() >= sizeof client_fname) break;
      std::snprintf(client_fname, sizeof client_fname, "%s", paths[0].c_str());
      // The path must be in client_fname before the flag is raised. The flag covers just this one
      // call, so a later Load from the menu is not taken for a drop.
      g_grt.cmd_load_file = 1;
      LoadCallback(g_grt.meas_bar, MEASBAR_FILE_LOAD, nullptr, panel);
      g_grt.cmd_load_file = 0;
      break;
    }
    case EVENT_CLOSE: {
      int zoom = VAL_NO_ZOOM;
      GetPanelAttribute(panel, ATTR_WINDOW_ZOOM, &zoom);
      // A close event that arrives while the window is minimised is ignored; otherwise it takes
      // the same way as the Exit command in the menu.
      if (zoom != VAL_MINIMIZE)
        ExitCallback(g_grt.meas_bar, MEASBAR_FILE_EXIT, callbackData, panel);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace qv
