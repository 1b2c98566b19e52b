/*
 * Takes the operator's changes to the measurement settings and keeps the configuration and
 * measurement panels in step. A callback reads the control it is given, stores the value with
 * set_system_parameter and then shows what is in force, not what was typed. Either panel may be
 * missing, so handles are tested before use. Changing the number of points goes furthest: it can
 * invalidate the blocks in memory and exceed the range of a stepping device, so it may ask before
 * it proceeds. Unlimited repeat cycles and auto-save exclude each other, which the repeat,
 * auto-save and cycles controls each enforce.
 */
#include "scaler/program/trv_conf.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/limits.h"
#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_hist.h"
#include "common/qv_panel.h"
#include "common/util_fun.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_format.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_step.h"
#include "scaler/program/trv_steppanel.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "stepper/mvr_fun.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

// Returns a reference so that InitConfCallback can store the loaded handle through it. Values of 0
// or below mean no panel.
int& conf() { return g_setp.conf_panel; }
bool loaded(int p) { return p > 0; }
// A panel that is not loaded counts as not visible, so callers need no separate test.
bool visible(int p) {
  int v = 0;
  if (p > 0) GetPanelAttribute(p, ATTR_VISIBLE, &v);
  return v != 0;
}
int mp() { return g_ui.meas_panel; }
// This and the two set_val helpers do nothing without a panel, which lets the callbacks update the
// measurement panel unconditionally.
void dim(int p, int c, bool on) {
  if (p > 0) SetCtrlAttribute(p, c, ATTR_DIMMED, on ? 1 : 0);
}
void set_val(int p, int c, int v) {
  if (p > 0) SetCtrlVal(p, c, v);
}
void set_val(int p, int c, double v) {
  if (p > 0) SetCtrlVal(p, c, v);
}

int read_int(int panel, int control) {
  int v = 0;
  GetCtrlVal(panel, control, &v);
  return v;
}
double read_double(int panel, int control) {
  double v = 0;
  GetCtrlVal(panel, control, &v);
  return v;
}

void graph_refresh() {
  set_axes_attributes();
  if (mp() > 0) set_x_axis(mp(), MAIN_GRAPH);
  update_display_attributes(&g_mem.disp2d_attr[0]);
  initialize_disp2d_cursors();
}

// Callers go on only with 1, the first button; any other answer counts as a refusal.
int question(const char* text, const char* yes, const char* no) {
  return GenericMessagePopup("Warning", text, yes, no, nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN2,
                             VAL_GENERIC_POPUP_NO_CTRL, VAL_GENERIC_POPUP_BTN2);
}

// The memory question before a layout change: true to go on (the block
// bookkeeping is then cleared).
bool memory_question_allows(int n) {
  // Asks only if blocks in memory would no longer fit the new size. On consent the bookkeeping is
  // cleared at once, before the caller stores the new count. A second call right after it
  // therefore finds no used blocks and does not ask again.
  if (!points_change_layout(n)) return true;
  // Unsaved results get the stronger wording, with the advice to save first.
  const char* text = g_mem.total_not_saved != 0
                         ? "Curve size will change - memory contents can be lost \n\n    Save your "
                           "measurement results "
                           "before proceeding !\n"
                         : "Curve size will change - memory contents and blocks info can be lost ";
  if (question(text, "Continue", "Cancel") != 1) return false;
  clear_memory_blocks();
  return true;
}

// g_par.points is one less than the number of points, so 1023 is shown as 1024.
void show_points() { set_val(mp(), MAIN_POINTS, g_par.points + 1); }

// Recomputes the points of both stepping devices, then refills one panel at most: the device panel
// if visible, otherwise the actual one.
void refresh_step_panels() {
  set_device_points(0);
  set_device_points(1);
  if (visible(g_step.dev_panel))
    init_dev_panel();
  else if (visible(g_step.act_panel))
    init_act_panel();
}

// Applies a name typed or chosen for the auto-save files (controls 11, 12, 15).
void take_spec_name(int panel, int control) {
  // Takes the name from the text field, the history list or the file dialog, completes it and
  // makes it the current auto-save name. The name from the dialog is used without completion.
  auto& prog = g_prog;
  char name[kTrvPathSize] = {};
  int result = 1;
  if (control == CONF_FNAME) {
    GetCtrlVal(panel, CONF_FNAME, name, sizeof name);
  } else if (control == CONF_HISTORY) {
    int idx = -1;
    GetCtrlIndex(panel, CONF_HISTORY, &idx);
    // With no history entry selected, the current name stays as it is.
    if (idx < 0 || GetLabelFromIndex(panel, CONF_HISTORY, idx, name, sizeof name) < 0) return;
  } else {
    char chosen[kTrvPathSize] = {};
    result = FileSelectPopupWithHistory(qv_app_type, prog.specfile_dir, "*.sdt", "",
                                        "Select First File Name", VAL_OK_BUTTON, 0, 0, 1, 0, chosen,
                                        1, sizeof chosen);
    // A cancelled dialog falls back to the current name, so the steps below store the same name
    // again.
    std::snprintf(name, sizeof name, "%s", result > 0 ? chosen : g_par.spec_fname);
  }
  if (control != CONF_BROWSE) {
    char drive[QV_MAXDRIVE], dir[QV_MAXDIR], file[QV_MAXFILE], ext[QV_MAXEXT];
    const int bits = fnsplit(name, drive, dir, file, ext);
    std::string full = name;
    // Only a name with neither drive nor directory gets the last used directory. It is joined
    // without a separator, so specfile_dir has to end with one. With data/ as directory, run1
    // becomes data/run1.sdt.
    if (!(bits & (FNS_DIRECTORY | FNS_DRIVE))) full = std::string(prog.specfile_dir) + full;
    if (!(bits & FNS_EXTENSION)) full += ".sdt";
    // Checked on the full string, because the added directory and extension can push a short entry
    // over the limit. The old name is put back and nothing is stored.
    if (full.size() >= sizeof name) {
      error("PATH_TOO_LONG", "auto-save");
      SetCtrlVal(panel, CONF_FNAME, g_par.spec_fname);
      return;
    }
    std::snprintf(name, sizeof name, "%s", full.c_str());
  }
  // Remembers the directory, so the next bare name and the next dialog start from there.
  get_dir(name, prog.specfile_dir, nullptr);
  set_system_parameter(PR_FNAME, par_text(name));
  SetCtrlVal(panel, CONF_FNAME, g_par.spec_fname);
  // A cancelled dialog adds nothing to the history.
  if (control != CONF_BROWSE || result > 0)
    update_filehistlist(qv_app_type, panel, CONF_HISTORY, "*.sdt", g_par.spec_fname, 1);
}

}  // namespace

// Returns 1 if n points would need another block size while blocks are in use. With a length of
// 4096, 2048 to 4096 points keep the layout, while 2047 and 4097 change it. At 1024 or below,
// fewer points never change it. In mode 2 half the block length counts.
int points_change_layout(int n) {
  if (g_mem.total_block_used == 0) return 0;
  int L = g_par.block_length;
  if (g_par.meas_mode == 2) L /= 2;
  return (n > L || (n < L / 2 && L > 1024)) ? 1 : 0;
}

// Forgets all blocks without touching their data or their block_info records, so readers have to
// look at block_used first. The loops stop at the vector sizes, which may be smaller than the
// configured number of blocks.
void clear_memory_blocks() {
  const size_t slots = static_cast<size_t>(g_par.total_block) + 1;
  for (size_t i = 0; i < slots && i < g_mem.not_saved.size(); ++i) g_mem.not_saved[i] = 0;
  for (size_t i = 0; i < slots && i < g_mem.block_used.size(); ++i) g_mem.block_used[i] = 0;
  g_mem.total_not_saved = 0;
  g_mem.total_block_used = 0;
  g_mem.cur_meas_info_no = 0;
  // Entry 0 is kept as the current measurement description, so clearing starts at 1. The old count
  // bounds the loop and may be set to 1 only afterwards.
  for (int i = 1; i < g_mem.no_of_meas_info_blocks && i < static_cast<int>(g_mem.meas_info.size());
       ++i) {
    if (static_cast<size_t>(i) < g_mem.meas_info_used.size())
      g_mem.meas_info_used[static_cast<size_t>(i)] = 0;
    g_mem.meas_info[static_cast<size_t>(i)].reset();
  }
  if (g_mem.meas_info.size() > 1) g_mem.meas_info.resize(1);
  g_mem.no_of_meas_info_blocks = 1;
}

// Returns how many points the stepping devices can carry out, at least 1 and at most n, and sets
// too_big if a device would leave its range.
int stepping_points_limit(int n, bool* too_big) {
  *too_big = false;
  // Only devices that are in use and also step after each point limit the count; bit 0 is the
  // first device and bit 1 the second.
  const unsigned mask = g_step.stepping_used & g_par.stepping_after_each_point;
  if (!prog_int(PR_USEMVR) || mask == 0) return n;
  int allowed = n;
  for (int d = 0; d < 2; ++d) {
    if (!(mask & (1u << d))) continue;
    const _StepDevicePar* dev = g_step.step_device[static_cast<size_t>(d)];
    if (!dev) continue;
    // Gets only the device number and not n, so PR_POINTS must already hold the new count when
    // this function is called.
    set_device_points(d);
    const double p = g_step.device_points[static_cast<size_t>(d)];
    const double start = prog_float(d == 0 ? PR_DEV_STA1 : PR_DEV_STA2);
    const double step = prog_float(d == 0 ? PR_DEV_STE1 : PR_DEV_STE2);
    // The sign of the travel decides which end of the range counts: the distance to max when
    // moving up, to min when moving down.
    const double room = p * step >= 0 ? std::fabs(dev->max - start) : std::fabs(start - dev->min);
    if (std::fabs(p * step) > room && step != 0.0) {
      *too_big = true;
      // The starting position is a point too, hence the 1. From 10 to a maximum of 20 in steps of
      // 0.5 there is room for 1 + 20 = 21 points, so a device set to 50 is cut to 21. With two
      // devices the smaller number wins.
      const int fits = 1 + static_cast<int>(room / std::fabs(step));
      if (fits < allowed) allowed = fits;
    }
  }
  return allowed < 1 ? 1 : allowed;
}

// Brings the measurement panel in line with parameters changed elsewhere, such as by applying a
// block's settings. Traces are invalidated before they are drawn, and the change flag is cleared
// last.
void actualize_meas_panel() {
  activate_step_module(prog_int(PR_USEMVR));
  set_axes_attributes();
  initialize_meas_panel();
  if (g_prog.disp_mode == 1) set_display_mode(1);
  update_display_attributes(&g_mem.disp2d_attr[0]);
  invalidate_traces();
  display_all_traces();
  g_prog.para_changed = 0;
}

// Fills every field from the values in force and shows only what the mode uses: accumulation and
// steps in mode 1, the overall time in the others. Without a loaded panel it does nothing.
void init_conf_panel() {
  const int p = conf();
  if (!loaded(p)) return;
  SetCtrlVal(p, CONF_MODE, static_cast<int>(g_par.meas_mode));
  SetCtrlVal(p, CONF_POINTS, prog_int(PR_POINTS));
  SetCtrlValPrec(p, CONF_COL_TIME, prog_float(PR_COL_TIME));
  set_time_incr(p, CONF_COL_TIME, prog_float(PR_COL_TIME));
  const bool ms = g_par.meas_mode == 1;
  if (!ms) {
    SetCtrlValPrec(p, CONF_ALL_TIME, g_par.all_time);
    // One click on the overall time changes it by one collection time.
    SetCtrlAttribute(p, CONF_ALL_TIME, ATTR_INCR_VALUE, static_cast<double>(g_par.col_time));
  }
  for (int c : {CONF_ACCUM, CONF_STEPS, CONF_ACCUM_FRAME})
    SetCtrlAttribute(p, c, ATTR_VISIBLE, ms ? 1 : 0);
  for (int c : {CONF_ALL_TIME_TEXT, CONF_ALL_TIME})
    SetCtrlAttribute(p, c, ATTR_VISIBLE, ms ? 0 : 1);
  dim(p, CONF_ACCUM, !ms);
  // The number of points cannot be edited in mode 0.
  dim(p, CONF_POINTS, g_par.meas_mode == 0);
  // The step count matters only while accumulation is on, so both conditions must hold.
  dim(p, CONF_STEPS, !ms || !g_par.accum);
  SetCtrlVal(p, CONF_ACCUM, static_cast<int>(g_par.accum));
  SetCtrlVal(p, CONF_STEPS, prog_int(PR_STEPS));
  SetCtrlVal(p, CONF_CURVES, prog_int(PR_CURVES));
  SetCtrlVal(p, CONF_FCURVE, prog_int(PR_FCURVE));
  SetCtrlVal(p, CONF_ASAVE, prog_int(PR_ASAVE));
  // Copied again from the parameters, so the field and the history below show the stored name and
  // not an older copy.
  std::snprintf(g_par.spec_fname, sizeof g_par.spec_fname, "%s",
                read_parameter(g_par.prog_params, PR_FNAME).text);
  SetCtrlVal(p, CONF_FNAME, g_par.spec_fname);
  SetCtrlVal(p, CONF_BROWSE, 0);
  create_filehistlist(qv_app_type, p, CONF_HISTORY, "*.sdt");
  update_filehistlist(qv_app_type, p, CONF_HISTORY, "*.sdt", g_par.spec_fname, 1);
  g_par.repeat_cycle = static_cast<int16_t>(prog_int(PR_REPEAT));
  SetCtrlVal(p, CONF_REPEAT, static_cast<int>(g_par.repeat_cycle));
  for (int c : {CONF_REP_TIME, CONF_REP_TIME_TEXT, CONF_CYCLES, CONF_CYCLES_TEXT})
    dim(p, c, !g_par.repeat_cycle);
  SetCtrlVal(p, CONF_REP_TIME, static_cast<double>(prog_float(PR_REP_TIME)));
  SetCtrlVal(p, CONF_CYCLES, prog_int(PR_CYCLES));
}

// Loads the panel on first use and keeps it afterwards. A panel already on screen is only brought
// to the front; a hidden one is filled before it is displayed. Returns -1 if it cannot be loaded.
int InitConfCallback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  if (!loaded(conf())) {
    conf() = LoadPanel55(0, trv_uir_path().c_str(), CONF);
    if (!loaded(conf())) {
      conf() = 0;
      error("LOAD_PANEL", "CONF");
      return -1;
    }
    // Runs only when the panel is loaded, so a directory chosen later survives closing and
    // reopening it.
    std::snprintf(g_prog.specfile_dir, sizeof g_prog.specfile_dir, "%s", g_prog.pdata_dir);
  }
  if (visible(conf())) {
    SetActivePanel(conf());
    return 0;
  }
  init_conf_panel();
  DisplayPanel(conf());
  return 0;
}

int Conf_Callback(int panel, int event, void*, int, int) {
  // Refilled on each focus, which picks up values changed on other panels in the meantime.
  if (event == EVENT_GOT_FOCUS && panel == conf()) init_conf_panel();
  return 0;
}

// The order matters: first the question about the memory, then the new count, then the check
// against the stepping devices, which relies on the stored count. Everything derived from the
// count is refreshed last.
int PointCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  const int n = read_int(panel, control);
  const int old = g_par.points + 1;
  if (n == old) return 0;
  if (!memory_question_allows(n)) {
    // On refusal both panels get the old number back, since one of them still shows the typed one.
    show_points();
    if (loaded(conf())) SetCtrlVal(conf(), CONF_POINTS, old);
    return 0;
  }
  set_system_parameter(PR_POINTS, par_int(n));
  show_points();
  bool too_big = false;
  // Checks the count as stored, which need not equal the typed one.
  const int allowed = stepping_points_limit(prog_int(PR_POINTS), &too_big);
  if (too_big) {
    // No returns to the old count, Yes takes the largest one that fits. With blocks of 4096
    // outside mode 2, going from 4096 to 3000 points keeps the layout, but a device limit of 1500
    // would not, so the memory question comes up here. If it is refused, 3000 stays in force.
    int take = old;
    if (question("Too big value for stepping device - Continue ?", "Yes", "No") == 1)
      take = allowed;
    // The number in force can change the layout again: ask before it does.
    if (take != prog_int(PR_POINTS) && !memory_question_allows(take)) take = prog_int(PR_POINTS);
    set_system_parameter(PR_POINTS, par_int(take));
    show_points();
  }
  refresh_step_panels();
  if (loaded(conf())) {
    SetCtrlVal(conf(), CONF_POINTS, g_par.points + 1);
    // The curve settings are shown again along with the points, so these fields match g_par after
    // the change.
    SetCtrlVal(conf(), CONF_CURVES, static_cast<int>(g_par.no_of_meas_curves));
    SetCtrlVal(conf(), CONF_FCURVE, static_cast<int>(g_par.meas_curve));
  }
  // Outside mode 2 the overall time is a result and not a setting: 1000 points of 0.01 s give 10
  // s.
  if (g_par.meas_mode != 2) {
    g_par.all_time = static_cast<float>(g_par.points + 1) * g_par.col_time;
    if (mp() > 0) SetCtrlValPrec(mp(), MAIN_ALL_TIME, g_par.all_time);
  }
  graph_refresh();
  // Attributes are updated and the traces invalidated before the redraw, so none is drawn with the
  // old number of points.
  update_trace_attributes();
  invalidate_traces();
  display_all_traces();
  return 0;
}

int ColTimeCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  set_system_parameter(PR_COL_TIME, par_float(static_cast<float>(read_double(panel, control))));
  if (mp() > 0) {
    SetCtrlValPrec(mp(), MAIN_COL_TIME, g_par.col_time);
    set_time_incr(mp(), MAIN_COL_TIME, g_par.col_time);
  }
  // The overall time follows the collection time except in mode 2, where the operator sets it.
  if (g_par.meas_mode != 2) g_par.all_time = static_cast<float>(g_par.points + 1) * g_par.col_time;
  if (mp() > 0) {
    SetCtrlValPrec(mp(), MAIN_ALL_TIME, g_par.all_time);
    // On the measurement panel a click changes the overall time by at least 1 s: a collection time
    // of 0.01 s gives steps of 1, one of 5 s gives steps of 5. The configuration panel uses the
    // collection time itself.
    SetCtrlAttribute(mp(), MAIN_ALL_TIME, ATTR_INCR_VALUE,
                     g_par.col_time >= 1.0f ? static_cast<double>(g_par.col_time) : 1.0);
  }
  if (loaded(conf())) {
    SetCtrlValPrec(conf(), CONF_COL_TIME, g_par.col_time);
    set_time_incr(conf(), CONF_COL_TIME, g_par.col_time);
    SetCtrlValPrec(conf(), CONF_ALL_TIME, g_par.all_time);
    SetCtrlAttribute(conf(), CONF_ALL_TIME, ATTR_INCR_VALUE, static_cast<double>(g_par.col_time));
  }
  if (g_prog.measure_in_progress) display_trv_status();
  graph_refresh();
  return 0;
}

int AllTimeCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  set_system_parameter(PR_ALL_TIME, par_float(static_cast<float>(read_double(panel, control))));
  // Only mode 2 takes the entered time over into g_par. In the other modes the parameter is
  // stored, but both panels show the time held in g_par.
  if (g_par.meas_mode == 2) g_par.all_time = prog_float(PR_ALL_TIME);
  if (mp() > 0) SetCtrlValPrec(mp(), MAIN_ALL_TIME, g_par.all_time);
  if (loaded(conf())) SetCtrlValPrec(conf(), CONF_ALL_TIME, g_par.all_time);
  if (g_prog.measure_in_progress) display_trv_status();
  graph_refresh();
  return 0;
}

int AccumCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  set_system_parameter(PR_ACCUM, par_int(read_int(panel, control)));
  set_val(mp(), MAIN_ACCUM, static_cast<int>(g_par.accum));
  // The steps field can be edited only while accumulation is on, on both panels alike.
  dim(mp(), MAIN_STEPS, !g_par.accum);
  if (loaded(conf())) {
    SetCtrlVal(conf(), CONF_ACCUM, static_cast<int>(g_par.accum));
    dim(conf(), CONF_STEPS, !g_par.accum);
  }
  return 0;
}

int StepCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  set_system_parameter(PR_STEPS, par_int(read_int(panel, control)));
  // Reads the parameter back, so both panels show the accepted step count.
  set_val(mp(), MAIN_STEPS, prog_int(PR_STEPS));
  if (loaded(conf())) SetCtrlVal(conf(), CONF_STEPS, prog_int(PR_STEPS));
  return 0;
}

int RepeatCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  const int v = read_int(panel, control);
  set_system_parameter(PR_REPEAT, par_int(v));
  // Tested after the write, so it works with the accepted repeat setting. Switching repeat on is
  // never refused here; auto-save gives way instead.
  if (prog_int(PR_REPEAT) && g_par.autosave && g_par.cycles < 0) {
    // Unlimited cycles cannot be saved: auto-save goes off.
    set_system_parameter(PR_ASAVE, par_int(0));
    if (loaded(conf())) SetCtrlVal(conf(), CONF_ASAVE, static_cast<int>(g_par.autosave));
  }
  g_par.repeat_cycle = static_cast<int16_t>(prog_int(PR_REPEAT));
  set_val(mp(), MAIN_REPEAT, static_cast<int>(g_par.repeat_cycle));
  // The repeat time has no effect without repeat, so it is dimmed together with its caption; the
  // cycles field on the configuration panel follows the same rule.
  dim(mp(), MAIN_REP_TIME, !g_par.repeat_cycle);
  dim(mp(), MAIN_REP_TIME_TEXT, !g_par.repeat_cycle);
  if (loaded(conf())) {
    SetCtrlVal(conf(), CONF_REPEAT, static_cast<int>(g_par.repeat_cycle));
    for (int c : {CONF_REP_TIME, CONF_REP_TIME_TEXT, CONF_CYCLES, CONF_CYCLES_TEXT})
      dim(conf(), c, !g_par.repeat_cycle);
  }
  return 0;
}

int RTimeCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  set_system_parameter(PR_REP_TIME, par_float(static_cast<float>(read_double(panel, control))));
  // Copied into g_par before display, so both panels show the stored value after rounding to
  // float.
  g_par.rep_time = prog_float(PR_REP_TIME);
  set_val(mp(), MAIN_REP_TIME, static_cast<double>(g_par.rep_time));
  if (loaded(conf())) SetCtrlVal(conf(), CONF_REP_TIME, static_cast<double>(g_par.rep_time));
  return 0;
}

int ConfControlCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  switch (control) {
    case CONF_CURVES:
      set_system_parameter(
          PR_CURVES, par_int(lim(read_int(panel, control), 1, std::max<int>(1, g_par.max_curve))));
      SetCtrlVal(panel, CONF_CURVES, prog_int(PR_CURVES));
      // The first curve is shown again too, so both fields match the parameters after the change.
      SetCtrlVal(panel, CONF_FCURVE, prog_int(PR_FCURVE));
      break;
    case CONF_FCURVE:
      set_system_parameter(
          PR_FCURVE, par_int(lim(read_int(panel, control), 1, std::max<int>(1, g_par.max_curve))));
      SetCtrlVal(panel, CONF_FCURVE, static_cast<int>(g_par.meas_curve));
      break;
    case CONF_ASAVE: {
      const int v = read_int(panel, control);
      // Auto-save is refused while repeat runs without a cycle limit. The field is then set back
      // from the parameter, which was not changed.
      if (v && g_par.repeat_cycle && g_par.cycles < 0) {
        GenericMessagePopup(
            "Warning", "You cannot save results to file while number of cycles is unlimited ( = 0)",
            "Continue", nullptr, nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN1,
            VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN1);
      } else {
        set_system_parameter(PR_ASAVE, par_int(v));
      }
      SetCtrlVal(panel, CONF_ASAVE, prog_int(PR_ASAVE));
      break;
    }
    case CONF_CYCLES: {
      const int v = read_int(panel, control);
      // The counterpart of the auto-save check, but stricter: a value of 0 or less is refused
      // whenever auto-save is on, even with repeat off.
      if (v <= 0 && g_par.autosave) {
        GenericMessagePopup(
            "Warning",
            "You cannot use unlimited number of cycles ( = 0) while saving results to file is set",
            "Continue", nullptr, nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN1,
            VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN1);
        SetCtrlVal(panel, CONF_CYCLES, prog_int(PR_CYCLES));
        break;
      }
      set_system_parameter(PR_CYCLES, par_int(v));
      SetCtrlVal(panel, CONF_CYCLES, prog_int(PR_CYCLES));
      // The file name is prepared after the new cycle count is stored, and then shown in case it
      // has changed.
      prepare_spec_filename();
      SetCtrlVal(panel, CONF_FNAME, g_par.spec_fname);
      break;
    }
    case CONF_FNAME:
    case CONF_BROWSE:
    case CONF_HISTORY:
      take_spec_name(panel, control);
      break;
    case CONF_CLOSE:
      // Hides the panel without discarding it, so InitConfCallback finds it loaded and does not
      // reset the auto-save directory.
      HidePanel(panel);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace qv
