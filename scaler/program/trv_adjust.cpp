/*
 * Keeps a working copy of one module's EEPROM record and ties it to the adjust panel, the driver
 * and the parameter limits. A typed adjust value is rounded to whole DAC steps, sent to the driver
 * at once and read back into the parameter set and the main window. Text and calibration voltages
 * only change the working copy; new voltages reach the limits and step sizes through adjust_para,
 * which runs here after a successful EEPROM write. The panel state is global and is also used
 * while the panel is hidden. init_adjust_panel(1) replaces the working copy, init_adjust_panel(0)
 * only redraws it and so keeps unsaved edits.
 */
#include "scaler/program/trv_adjust.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/limits.h"
#include "common/qv_access.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/rt_toolbox.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/driver/trv_eep.h"
#include "scaler/driver/trv_err.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_format.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

TrvSetupPanelState& A() { return g_setp; }

// An out-of-range module number falls back to module 0, so the result can index the per-module
// arrays directly.
int mod() { return A().adj_mod_no >= 0 && A().adj_mod_no < kTrvMods ? A().adj_mod_no : 0; }

// Driver calls return a negative code on failure, and its absolute value indexes the text table:
// -3 shows entry 3. Zero and positive values count as success; a code beyond the table or without
// a text is dropped silently.
void report(int status) {
  if (status >= 0) return;
  const int idx = -status;
  if (idx < kTrvErrorTableSize && trvdll_error_strings[idx]) error(trvdll_error_strings[idx]);
}

bool visible(int p) {
  int v = 0;
  if (p > 0) GetPanelAttribute(p, ATTR_VISIBLE, &v);
  return v != 0;
}

uint16_t access_code() { return static_cast<uint16_t>(qv_eeprom_access_code()); }

// One row links an adjust control to everything its value touches: the byte in the record, the
// driver's parameter number for reading back, the index in the parameter set and the control in
// the main window. The byte is a pointer to member, so one loop serves all five values.
struct AdjRow {
  int control;
  int8_t _TRV_Adjust_Para::*byte;
  int16_t driver_id;
  int mp;
  int main_ctrl;
};
const AdjRow kAdj[] = {
    {ADJUST_GATE_A, &_TRV_Adjust_Para::gate_a_adj, 5, MP_GATE_A, MAIN_GATE_A},
    {ADJUST_GATE_B, &_TRV_Adjust_Para::gate_b_adj, 6, MP_GATE_B, MAIN_GATE_B},
    {ADJUST_THR_A, &_TRV_Adjust_Para::thr_a_adj, 7, MP_INP_THR_A, MAIN_INP_THR_A},
    {ADJUST_THR_B, &_TRV_Adjust_Para::thr_b_adj, 8, MP_INP_THR_B, MAIN_INP_THR_B},
    {ADJUST_TRIG, &_TRV_Adjust_Para::trig_adj, 17, MP_TRIG_THR, MAIN_TRIG_THR},
};

// Volts per DAC step of an adjust control of module m.
float step_of(int control, int m) {
  switch (control) {
    case ADJUST_GATE_A:
    case ADJUST_GATE_B:
      return g_mods.gate_incr[static_cast<size_t>(m)];
    case ADJUST_THR_A:
    case ADJUST_THR_B:
      return g_mods.thr_incr[static_cast<size_t>(m)];
    default:
      return g_mods.trig_incr[static_cast<size_t>(m)];
  }
}

// The step sizes are kept in volts while the adjust controls work in millivolts, hence the factor
// 1000. It has to run again whenever the module or its step sizes change.
void set_increments() {
  const int p = A().apar_panel;
  for (const AdjRow& r : kAdj)
    SetCtrlAttribute(p, r.control, ATTR_INCR_VALUE,
                     static_cast<double>(step_of(r.control, mod())) * 1000.0);
}

// Returns the place in the record behind a calibration control, or nullptr for any other control;
// AdjustCallback uses the nullptr to go on to its next case.
float* cal_field(int control) {
  _TRV_EEP_Data& e = A().eep;
  switch (control) {
    case ADJUST_GATE_MIN:
      return &e.gate_min;
    case ADJUST_GATE_MAX:
      return &e.gate_max;
    case ADJUST_THR_MIN:
      return &e.thr_min;
    case ADJUST_THR_MAX:
      return &e.thr_max;
    case ADJUST_TRIG_MIN:
      return &e.trig_min;
    case ADJUST_TRIG_MAX:
      return &e.trig_max;
    default:
      return nullptr;
  }
}

// Same scheme as cal_field for the text controls. The fields returned hold 16 bytes including the
// terminating zero.
char* text_field(int control) {
  _TRV_EEP_Data& e = A().eep;
  switch (control) {
    case ADJUST_TYPE:
      return e.module_type;
    case ADJUST_SERIAL:
      return e.serial_no;
    case ADJUST_DATE:
      return e.date;
    default:
      return nullptr;
  }
}

// A module without a parameter set, or a set too short for the id, is left as it is.
void set_limits(int m, int id, float lo, float hi) {
  _ParamSet* s = g_par.mod[static_cast<size_t>(m)];
  if (!s || id >= s->count) return;
  s->entries[id]->min.f = lo;
  s->entries[id]->max.f = hi;
}

// Without a parameter set the span is 0, which gives a step size of 0, and adjust_steps_from_mv
// then answers 0 steps instead of dividing by it.
float limit_span(int m, int id) {
  _ParamSet* s = g_par.mod[static_cast<size_t>(m)];
  if (!s || id >= s->count) return 0.0f;
  return s->entries[id]->max.f - s->entries[id]->min.f;
}

// "EEPROM data transferred" for a second, over the adjust panel (a popup is
// a top-level panel here, so it is placed over it rather than inside it).
void confirm() {
  const int c = LoadPanel(0, trv_uir_path().c_str(), ADJDONE);
  if (c > 0) {
    int top = 0, left = 0, height = 0, width = 0, ch = 0, cw = 0;
    GetPanelAttribute(A().apar_panel, ATTR_TOP, &top);
    GetPanelAttribute(A().apar_panel, ATTR_LEFT, &left);
    GetPanelAttribute(A().apar_panel, ATTR_HEIGHT, &height);
    GetPanelAttribute(A().apar_panel, ATTR_WIDTH, &width);
    GetPanelAttribute(c, ATTR_HEIGHT, &ch);
    GetPanelAttribute(c, ATTR_WIDTH, &cw);
    SetPanelPos(c, top + (height - ch) / 2, left + (width - cw) / 2);
  }
  // If the popup can't be shown, the panel just loaded is discarded here and the one-second wait
  // is skipped.
  if (c > 0 && InstallPopup(c) < 0) {
    DiscardPanel(c);
    return;
  }
  Delay(1.0);
  if (c > 0) {
    RemovePopup(0);
    DiscardPanel(c);
  }
}

// The driver and the panel are brought up to date only after the write succeeded. On failure
// adjust_needed stays set, so changed calibration voltages are still applied by a later successful
// write.
void write_eeprom(uint16_t code) {
  const int16_t r = TRV_write_eeprom_data(static_cast<int16_t>(mod()), code, &A().eep);
  if (r < 0) {
    report(r);
    return;
  }
  TRV_set_adjust_parameters(static_cast<int16_t>(mod()), &A().eep.adjust);
  // Called with 0 because a read would clear adjust_needed, which is tested below.
  init_adjust_panel(0);
  confirm();
  if (A().adjust_needed) {
    adjust_para();
    A().adjust_needed = 0;
  }
}

}  // namespace

int8_t adjust_steps_from_mv(double mv, double step_mv) {
  // Written as a negated comparison so that a NaN step is refused as well as zero and negative
  // ones.
  if (!(step_mv > 0.0) || !std::isfinite(mv)) return 0;
  const double v = limf(static_cast<float>(mv), -100.0f, 100.0f);
  // Halves round away from zero: 7 mV at 2 mV per step is 3.5 and gives 4 steps, which adjust_mv
  // shows as 8 mV. With small steps the byte range is the limit: 100 mV at 0.5 mV would be 200
  // steps and becomes 127.
  long n = std::lround(v / step_mv);
  if (n > 127) n = 127;
  if (n < -128) n = -128;
  return static_cast<int8_t>(n);
}

double adjust_mv(int8_t steps, double step_mv) { return static_cast<double>(steps) * step_mv; }

// With read set, pending calibration changes are forgotten and the record is fetched again; with 0
// the working copy is only shown. The record is refreshed even when no panel is loaded, since the
// return for that case comes after the reading.
void init_adjust_panel(int read) {
  auto& a = A();
  const int p = a.apar_panel;
  const int m = mod();
  if (read) a.adjust_needed = 0;
  if (read) {
    if (g_mods.use_eeprom) {
      const int16_t r = TRV_get_eeprom_data(static_cast<int16_t>(m), &a.eep);
      if (r < 0) {
        report(r);
        // After a failed read the texts are emptied, so the panel doesn't show another module's
        // identity.
        a.eep.module_type[0] = a.eep.serial_no[0] = a.eep.date[0] = '\0';
      }
    }
    // The adjust values come from the driver even if the EEPROM was read, so the panel shows the
    // values in use, which can differ from the stored ones.
    TRV_get_adjust_parameters(static_cast<int16_t>(m), &a.eep.adjust);
  }
  // The texts come from the EEPROM as raw bytes; ending each at its last byte keeps the string
  // calls below within the 16-byte fields.
  a.eep.module_type[15] = a.eep.serial_no[15] = a.eep.date[15] = '\0';
  if (p <= 0) return;
  SetCtrlVal(p, ADJUST_MODULE, m);
  SetCtrlAttribute(p, ADJUST_CODE, ATTR_VISIBLE, 0);
  set_increments();
  SetCtrlVal(p, ADJUST_GATE_MIN, static_cast<double>(a.eep.gate_min));
  SetCtrlVal(p, ADJUST_GATE_MAX, static_cast<double>(a.eep.gate_max));
  SetCtrlVal(p, ADJUST_THR_MIN, static_cast<double>(a.eep.thr_min));
  SetCtrlVal(p, ADJUST_THR_MAX, static_cast<double>(a.eep.thr_max));
  SetCtrlVal(p, ADJUST_TRIG_MIN, static_cast<double>(a.eep.trig_min));
  SetCtrlVal(p, ADJUST_TRIG_MAX, static_cast<double>(a.eep.trig_max));
  for (const AdjRow& r : kAdj)
    SetCtrlVal(
        p, r.control,
        adjust_mv(a.eep.adjust.*(r.byte), static_cast<double>(step_of(r.control, m)) * 1000.0));
  // Type 30 has its trigger controls dimmed; adjust_para likewise leaves the trigger step alone
  // for this type.
  const bool isa = g_mods.mod_info[static_cast<size_t>(m)].module_type == 30;
  for (int c : {ADJUST_TRIG_MIN, ADJUST_TRIG_MAX, ADJUST_TRIG})
    SetCtrlAttribute(p, c, ATTR_DIMMED, isa ? 1 : 0);
  if (g_mods.use_eeprom) {
    SetCtrlAttribute(p, ADJUST_READ, ATTR_DIMMED, 0);
    SetCtrlAttribute(p, ADJUST_WRITE, ATTR_DIMMED, 0);
    SetCtrlVal(p, ADJUST_DATE, a.eep.date);
    SetCtrlVal(p, ADJUST_SERIAL, a.eep.serial_no);
    SetCtrlVal(p, ADJUST_TYPE, a.eep.module_type);
  }
  // use_eeprom does two jobs: non-zero turns EEPROM access on, and a value equal to the access
  // code also lets ADJUST_WRITE go ahead without asking.
  a.write_code = static_cast<uint32_t>(g_mods.use_eeprom) == access_code() ? g_mods.use_eeprom : 0;
}

void adjust_para() {
  const int m = mod();
  const _TRV_EEP_Data& e = A().eep;
  // The limits must be set first, because the step sizes below are computed from their spans.
  set_limits(m, MP_GATE_A, e.gate_min, e.gate_max);
  set_limits(m, MP_GATE_B, e.gate_min, e.gate_max);
  set_limits(m, MP_INP_THR_A, e.thr_min, e.thr_max);
  set_limits(m, MP_INP_THR_B, e.thr_min, e.thr_max);
  set_limits(m, MP_TRIG_THR, e.trig_min, e.trig_max);
  // Each value is read and set again so that it passes through the parameter setter with the new
  // limits in force.
  for (int id : {MP_GATE_A, MP_GATE_B, MP_INP_THR_A, MP_INP_THR_B})
    set_module_parameter(m, static_cast<int16_t>(id),
                         read_module_parameter(m, static_cast<int16_t>(id)));
  // Example: threshold limits of -0.5 and 0.5 V span 1 V, and 1 / 510 gives about 1.96 mV per
  // step. A gate span of 1 V divided by 254 gives about 3.94 mV.
  g_mods.thr_incr[static_cast<size_t>(m)] = limit_span(m, MP_INP_THR_A) / 510.0f;
  if (g_mods.module_type[static_cast<size_t>(m)] == 30) {
    g_mods.gate_incr[static_cast<size_t>(m)] = limit_span(m, MP_GATE_A) / 510.0f;
  } else {
    g_mods.gate_incr[static_cast<size_t>(m)] = limit_span(m, MP_GATE_A) / 254.0f;
    g_mods.trig_incr[static_cast<size_t>(m)] = limit_span(m, MP_TRIG_THR) / 254.0f;
    set_module_parameter(m, MP_TRIG_THR, read_module_parameter(m, MP_TRIG_THR));
  }
  if (A().apar_panel > 0) set_increments();
  if (g_ui.meas_panel > 0) set_module_controls(static_cast<int16_t>(m));
}

// A hidden panel needs no update, as InitAparCallback takes the current module and reads its
// record when it opens the panel.
void adjust_follow_module(int m) {
  if (!A().apar_visible || m < 0 || m >= kTrvMods) return;
  A().adj_mod_no = static_cast<int16_t>(m);
  init_adjust_panel(1);
}

void InitAparCallback(int, int, void*, int) {
  auto& a = A();
  if (a.apar_panel <= 0) {
    a.apar_panel = LoadPanel55(0, trv_uir_path().c_str(), ADJUST);
    if (a.apar_panel > 0) {
      // Runs once, after loading: modules that the main window's list doesn't offer are removed
      // here too. Each index is looked up by value just before use, because deletions shift the
      // rows.
      for (int m = kTrvMods - 1; m >= 0; --m) {
        if (g_ui.meas_panel > 0 && ListIndexOfValue(g_ui.meas_panel, MAIN_MODULE, m) >= 0) continue;
        const int idx = ListIndexOfValue(a.apar_panel, ADJUST_MODULE, m);
        if (idx >= 0) DeleteListItem(a.apar_panel, ADJUST_MODULE, idx, 1);
      }
    }
  }
  if (a.apar_panel <= 0) {
    a.apar_panel = 0;
    error("LOAD_PANEL", "ADJUST");
    return;
  }
  a.adj_mod_no = g_mods.mod_no >= 0 ? g_mods.mod_no : 0;
  init_adjust_panel(1);
  if (!visible(a.apar_panel)) {
    DisplayPanel(a.apar_panel);
    a.apar_visible = 1;
  } else {
    SetActivePanel(a.apar_panel);
  }
}

int Apar_Callback(int panel, int event, void*, int, int) {
  // Redraws without reading, so edits not yet written survive a change of window.
  if (event == EVENT_GOT_FOCUS && panel == A().apar_panel) init_adjust_panel(0);
  return 0;
}

int AdjustCallback(int panel, int control, int event, void*, int, int) {
  auto& a = A();
  if (panel != a.apar_panel) return 0;
  if (event == EVENT_LOST_FOCUS && control == ADJUST_CODE) {
    SetCtrlAttribute(panel, ADJUST_CODE, ATTR_VISIBLE, 0);
    return 0;
  }
  if (event != EVENT_COMMIT) return 0;
  const int m = mod();
  if (control == ADJUST_MODULE) {
    int v = 0;
    GetCtrlVal(panel, control, &v);
    // Picking the module already shown does nothing; a fresh read would throw away unsaved edits.
    if (v != a.adj_mod_no && v >= 0 && v < kTrvMods) {
      a.adj_mod_no = static_cast<int16_t>(v);
      init_adjust_panel(1);
    }
  } else if (char* f = text_field(control)) {
    char text[256] = {};
    GetCtrlVal(panel, control, text, sizeof text);
    SetCtrlVal(panel, control, text);
    // At most 15 characters and the terminating zero go into the 16-byte field.
    std::snprintf(f, 16, "%.15s", text);
  } else if (float* cal = cal_field(control)) {
    double v = 0;
    GetCtrlVal(panel, control, &v);
    // Calibration voltages are held within -2.5 to 2.5 V, and the limited value is shown again. It
    // is only noted in adjust_needed and doesn't touch the limits until the record has been
    // written.
    const float x = limf(static_cast<float>(v), -2.5f, 2.5f);
    SetCtrlVal(panel, control, static_cast<double>(x));
    *cal = x;
    a.adjust_needed = 1;
  } else if (control == ADJUST_READ) {
    const int16_t r = TRV_get_eeprom_data(static_cast<int16_t>(m), &a.eep);
    if (r < 0) {
      report(r);
      return 0;
    }
    a.adjust_needed = 0;
    // Unlike init_adjust_panel(1), this button takes the stored adjust values and makes them the
    // active ones in the driver.
    TRV_set_adjust_parameters(static_cast<int16_t>(m), &a.eep.adjust);
    init_adjust_panel(0);
    confirm();
  } else if (control == ADJUST_WRITE) {
    if (static_cast<uint32_t>(g_mods.use_eeprom) != access_code()) {
      // The write isn't started here: the code field appears, and committing it runs the
      // ADJUST_CODE case, which does the writing.
      SetCtrlAttribute(panel, ADJUST_CODE, ATTR_VISIBLE, 1);
      DefaultCtrl(panel, ADJUST_CODE);
      SetActiveCtrl(panel, ADJUST_CODE);
    } else {
      write_eeprom(access_code());
    }
  } else if (control == ADJUST_CODE) {
    int v = 0;
    GetCtrlVal(panel, control, &v);
    a.write_code = v;
    DefaultCtrl(panel, ADJUST_CODE);  // the code does not stay on the screen
    // The range is tested before the cast to 16 bits, since 65537 would otherwise be checked as 1.
    if (v < 0 || v > 0xFFFF || !qv_eeprom_access_granted(static_cast<uint16_t>(v))) {
      MessagePopup("", "Invalid password - Access denied");
    } else {
      SetCtrlAttribute(panel, ADJUST_CODE, ATTR_VISIBLE, 0);
      write_eeprom(static_cast<uint16_t>(v));
    }
  } else if (control == ADJUST_CLOSE) {
    HidePanel(panel);
    a.apar_visible = 0;
  } else {
    for (const AdjRow& r : kAdj) {
      if (control != r.control) continue;
      const double s = static_cast<double>(step_of(control, m)) * 1000.0;
      double v = 0;
      GetCtrlVal(panel, control, &v);
      const int8_t n = adjust_steps_from_mv(v, s);
      // The rounded value replaces the typed one, so the control shows what the byte can really
      // express.
      SetCtrlVal(panel, control, adjust_mv(n, s));
      a.eep.adjust.*(r.byte) = n;
      TRV_set_adjust_parameters(static_cast<int16_t>(m), &a.eep.adjust);
      float dv = 0;
      // A changed adjust value can alter the voltage the driver reports for the parameter, so it
      // is read back and stored rather than computed. The main window is updated only if it shows
      // the same module.
      TRV_get_parameter(static_cast<int16_t>(m), r.driver_id, &dv);
      set_parameter(g_par.mod[static_cast<size_t>(m)], r.mp, par_float(dv));
      if (m == g_mods.mod_no && g_ui.meas_panel > 0)
        SetCtrlValPrec(g_ui.meas_panel, r.main_ctrl,
                       read_module_parameter(m, static_cast<int16_t>(r.mp)).f);
      break;
    }
  }
  return 0;
}

}  // namespace qv
