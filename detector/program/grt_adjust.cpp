/*
 * Runs the panel on which one module's serial number, date and gain/HV limits are viewed and
 * changed. InitAparCallback picks the module and opens the panel, init_adjust_panel fills it, and
 * AdjustCallback turns later control events into driver calls and refills the panel when the
 * module or its data change. They work on shared fields of g_grt: adj_mod_no is the module being
 * edited, eep the working copy of its EEPROM data and lims the two limits. Edits of serial number
 * and date stay in eep until the password step sends them to the driver, while a limit goes there
 * at once.
 */
#include "detector/program/grt_adjust.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qv_access.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "detector/driver/grt_err.h"
#include "detector/driver/grt_fun.h"
#include "detector/program/grt_info.h"
#include "detector/program/grt_state.h"
#include "detector/program/grt_syst.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "uir/grt_meas_uir.h"

namespace qv {

namespace {

// Longest serial number or date in characters, without the end mark. The end mark then sits at
// index 11, so a full text needs 12 bytes.
constexpr size_t kAdjTextLen = 11;

// Takes the raw driver code; grt_error_index turns it into the place in the text table.
void report(int code) { error(grtdll_error_strings[grt_error_index(code)]); }

// Acts only if the buffer has an element at index 11: a 12-byte buffer gets its last byte set to
// zero, an 11-byte one is left alone.
void cut_text(char* text, size_t size) {
  if (size > kAdjTextLen) text[kAdjTextLen] = '\0';
}

// The note panel for one second of run-time.
void show_note() {
  const int note = LoadPanel55(0, grt_uir_path().c_str(), NOTE);
  if (note <= 0) return;
  if (InstallPopup(note) < 0) {
    DiscardPanel(note);
    return;
  }
  Delay(1.0);
  RemovePopup(0);
  DiscardPanel(note);
}

// A new limit: set, read back, and the gain the driver has limited taken
// into the parameter set and the main panel.
void apply_limit(int lim_id) {
  // lim_id 0 stands for C1 and 1 for C3 throughout, both in the driver calls and as the index into
  // lims.
  const int p = g_grt.adjust_panel;
  const int16_t m = g_grt.adj_mod_no;
  const size_t mi = static_cast<size_t>(m);
  const size_t li = static_cast<size_t>(lim_id);
  int16_t v = 0;
  GetCtrlVal(p, lim_id == 0 ? ADJUST_LIMIT_C1 : ADJUST_LIMIT_C3, &v);
  g_grt.lims[li] = v;
  int r = GRT_set_gain_HV_limit(m, static_cast<int16_t>(lim_id), &g_grt.lims[li]);
  if (r < 0) report(r);
  // The read-back follows even when setting failed, so lims, the per-module limit and the control
  // take the value the driver reports, not the one typed.
  GRT_get_gain_HV_limit(m, static_cast<int16_t>(lim_id), &g_grt.lims[li]);
  (lim_id == 0 ? g_grt.gain_C1_limit : g_grt.gain_C3_limit)[mi] = g_grt.lims[li];
  SetCtrlVal(p, lim_id == 0 ? ADJUST_LIMIT_C1 : ADJUST_LIMIT_C3, static_cast<int>(g_grt.lims[li]));
  float gain = 0;
  GRT_get_parameter(m, lim_id == 0 ? GRT_ID_C1_GAIN_HV : GRT_ID_C3_GAIN_HV, &gain);
  if (g_grt.mod[mi]) {
    _ParVal pv{};
    pv.f = gain;
    set_parameter(g_grt.mod[mi], lim_id == 0 ? MP_C1_GAIN_HV : MP_C3_GAIN_HV, pv);
  }
  // The adjust panel may be on another module than the main panel, so the main panel's gain
  // changes only when the two are the same.
  if (g_grt.meas_panel[0] > 0 && m == g_grt.mod_no)
    SetCtrlVal(g_grt.meas_panel[0], lim_id == 0 ? MAIN_C1_GAIN : MAIN_C3_GAIN,
               static_cast<double>(gain));
}

}  // namespace

// Each fill locks the panel again: the password field is hidden and emptied and write_code is 0.
// Callers pass read_eeprom 0 when eep is already current, as after a read or an accepted write.
void init_adjust_panel(int read_eeprom, _GRT_EEP_Data* eep) {
  const int p = g_grt.adjust_panel;
  if (p <= 0 || !eep) return;
  const int16_t m = g_grt.adj_mod_no;
  if (read_eeprom) {
    const int r = GRT_get_eeprom_data(m, eep);
    if (r < 0) report(r);
  }
  cut_text(eep->serial_no, sizeof eep->serial_no);
  cut_text(eep->date, sizeof eep->date);
  SetCtrlVal(p, ADJUST_MODULE, static_cast<int>(m));
  SetCtrlAttribute(p, ADJUST_PASSWORD, ATTR_VISIBLE, 0);
  SetCtrlVal(p, ADJUST_PASSWORD, "");
  SetCtrlAttribute(p, ADJUST_READ, ATTR_DIMMED, 0);
  SetCtrlAttribute(p, ADJUST_WRITE, ATTR_DIMMED, 0);
  SetCtrlVal(p, ADJUST_DATE, eep->date);
  SetCtrlVal(p, ADJUST_SERIAL, eep->serial_no);
  g_grt.write_code = 0;
  // Has to follow the enabling above, as it dims Write again. With Write dimmed the password
  // field, which that button reveals, stays out of reach.
  if (!g_grt.qv_production) {
    SetCtrlAttribute(p, ADJUST_SERIAL, ATTR_CTRL_MODE, VAL_INDICATOR);
    SetCtrlAttribute(p, ADJUST_DATE, ATTR_CTRL_MODE, VAL_INDICATOR);
    SetCtrlAttribute(p, ADJUST_WRITE, ATTR_DIMMED, 1);
  }
  const int r0 = GRT_get_gain_HV_limit(m, 0, &g_grt.lims[0]);
  const int r1 = GRT_get_gain_HV_limit(m, 1, &g_grt.lims[1]);
  SetCtrlVal(p, ADJUST_LIMIT_C1, static_cast<int>(g_grt.lims[0]));
  SetCtrlVal(p, ADJUST_LIMIT_C3, static_cast<int>(g_grt.lims[1]));
  // The OR of two ints is negative as soon as one of them is, since the sign bit carries over.
  // With r0 = 0 and r1 = -5 the test holds and r1 is reported.
  if ((r0 | r1) < 0) report(r0 < 0 ? r0 : r1);
}

void InitAparCallback(int, int, void*, int) {
  if (g_grt.adjust_panel <= 0) {
    const int p =
        LoadPanelAndSettings(0, grt_uir_path().c_str(), ADJUST, 1, QV_APP_GRT, &g_grt.pnldata[1]);
    if (p < 0 || p == 0) {
      error("LOAD_PANEL", "ADJUST");
      return;
    }
    g_grt.adjust_panel = p;
    if (g_grt.pnldata[1].state == kPanelStateFitted)
      SetPanelPos(p, g_grt.pnldata[1].top, g_grt.pnldata[1].left);
    // The module list is built once, when the panel is loaded. Labels count from 1 and values from
    // 0, so index 2 reads "Module 3".
    if (g_grt.no_of_active_grt == 1) {
      SetCtrlAttribute(p, ADJUST_MODULE, ATTR_VISIBLE, 0);
    } else {
      ClearListCtrl(p, ADJUST_MODULE);
      for (int m = 0; m < kGrtMods; ++m) {
        if (!g_grt.act_mod[static_cast<size_t>(m)]) continue;
        char label[32];
        std::snprintf(label, sizeof label, "Module %d", m + 1);
        InsertListItem(p, ADJUST_MODULE, 0, label, m);
      }
    }
  }
  // A negative mod_no means that no module is current yet; the panel then starts with module 0.
  g_grt.adj_mod_no = g_grt.mod_no < 0 ? 0 : g_grt.mod_no;
  init_adjust_panel(1, &g_grt.eep);
  if (!g_grt.apar_visible) {
    DisplayPanel(g_grt.adjust_panel);
    g_grt.apar_visible = 1;
  } else {
    SetActivePanel(g_grt.adjust_panel);
  }
}

int AdjustCallback(int panel, int control, int event, void*, int, int) {
  if (panel != g_grt.adjust_panel) return 0;
  // Leaving the password field hides it, so Write has to be pressed again to get it back.
  if (event == EVENT_LOST_FOCUS && control == ADJUST_PASSWORD) {
    SetCtrlAttribute(panel, ADJUST_PASSWORD, ATTR_VISIBLE, 0);
    return 0;
  }
  if (event != EVENT_COMMIT) return 0;
  switch (control) {
    case ADJUST_MODULE: {
      int v = 0;
      GetCtrlVal(panel, control, &v);
      // Refilling reads the EEPROM into eep and so drops edits not yet written; choosing the same
      // module again must not do that.
      if (v != g_grt.adj_mod_no && v >= 0 && v < kGrtMods) {
        g_grt.adj_mod_no = static_cast<int16_t>(v);
        init_adjust_panel(1, &g_grt.eep);
      }
      break;
    }
    case ADJUST_SERIAL:
    case ADJUST_DATE: {
      char text[64] = {};
      GetCtrlVal(panel, control, text, sizeof text);
      text[kAdjTextLen] = '\0';
      // The cut text goes back to the control, so the panel shows just what is kept in eep.
      SetCtrlVal(panel, control, text);
      char* dst = control == ADJUST_SERIAL ? g_grt.eep.serial_no : g_grt.eep.date;
      const size_t n = strnlen(text, kAdjTextLen);
      std::memcpy(dst, text, n);
      dst[n] = '\0';
      break;
    }
    case ADJUST_LIMIT_C1:
      apply_limit(0);
      break;
    case ADJUST_LIMIT_C3:
      apply_limit(1);
      break;
    case ADJUST_READ: {
      const int r = GRT_get_eeprom_data(g_grt.adj_mod_no, &g_grt.eep);
      if (r < 0) {
        report(r);
        break;
      }
      init_adjust_panel(0, &g_grt.eep);
      show_note();
      break;
    }
    case ADJUST_WRITE:
      SetCtrlAttribute(panel, ADJUST_PASSWORD, ATTR_VISIBLE, 1);
      SetActiveCtrl(panel, ADJUST_PASSWORD);
      break;
    case ADJUST_PASSWORD: {
      // The entered number is never logged or shown.
      char text[32] = {};
      GetCtrlVal(panel, control, text, sizeof text);
      SetCtrlVal(panel, control, "");
      char* end = nullptr;
      const long n = std::strtol(text, &end, 10);
      // The whole entry must be a decimal number from 0 to 65535: an empty field fails on end,
      // "12a" on the character left over, and 70000 on the range.
      const bool number = end != text && *end == '\0' && n >= 0 && n <= 0xFFFF;
      std::memset(text, 0, sizeof text);
      g_grt.write_code = number ? static_cast<int32_t>(n) : -1;
      if (!number || static_cast<uint32_t>(n) != (qv_eeprom_access_code() & 0xFFFF)) {
        g_grt.write_code = 0;
        MessagePopup("", "Invalid password - Access denied");
        break;
      }
      const int r = GRT_write_eeprom_data(g_grt.adj_mod_no, static_cast<uint16_t>(g_grt.write_code),
                                          &g_grt.eep);
      g_grt.write_code = 0;
      if (r != 0) {
        report(r);
        break;
      }
      init_adjust_panel(0, &g_grt.eep);
      const size_t mi = static_cast<size_t>(g_grt.adj_mod_no);
      // The module info is read again first, because get_grt_module_type_txt derives the type name
      // from the serial number held there, which may just have changed.
      GRT_get_module_info(g_grt.adj_mod_no, &g_grt.mod_info[mi]);
      get_grt_module_type_txt(g_grt.adj_mod_no);
      if (g_grt.meas_panel[0] > 0)
        SetPanelTitle(g_grt.meas_panel[0], g_grt.module_type_txt[mi].data());
      show_note();
      break;
    }
    case ADJUST_CLOSE:
      // The panel is hidden, not discarded, so its handle stays valid and InitAparCallback can
      // show it again without loading.
      HidePanel(panel);
      g_grt.apar_visible = 0;
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace qv
