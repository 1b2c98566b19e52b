/*
 * Builds and serves three user-interface panels for the stepping devices: DEVICE for set-up, STEP
 * for manual moves and DEFINE for the action codes. A commit event on a control reads the value,
 * hands it to the stepping functions of trv_step.h or straight to the MVR driver, and then refills
 * the panel from the stored state, so the user sees what was accepted rather than what was typed.
 * Panel handles, the selected device and the chosen targets are shared through g_step, where a
 * handle of 0 means not loaded. Panels load on first use and are afterwards hidden and shown
 * again. Loading DEVICE or STEP also installs the callbacks through which the stepping code
 * refreshes them.
 */
#include "scaler/program/trv_steppanel.h"

#include <sys/stat.h>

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
#include "platform/rt/rt_toolbox.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_format.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_step.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "scaler/program/trv_type.h"
#include "stepper/mvr_fun.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

TrvStepState& S() { return g_step; }

bool loaded(int p) { return p > 0; }

// Gives the devices what these panels show of them.
void give_panels() {
  // The initialiser is positional, so the order must follow the members of TrvStepPanels; several
  // of them share a signature, and swapping those would still compile. Installing the table a
  // second time, when the other panel loads, sets the same pointers.
  set_step_panels({init_dev_panel, refresh_act_target, refresh_act_after_move, show_act_abort,
                   show_dev_positions});
}

// An unloaded panel (handle 0) counts as hidden and is not queried, so callers can test visibility
// without testing for loading first.
bool visible(int p) {
  int v = 0;
  if (p > 0) GetPanelAttribute(p, ATTR_VISIBLE, &v);
  return v != 0;
}
bool measuring() { return g_prog.measure_in_progress != 0; }

void dim(int p, int c, bool on) { SetCtrlAttribute(p, c, ATTR_DIMMED, on ? 1 : 0); }
// A hot control takes input and raises commit events; an indicator merely shows its value. Unlike
// dimming, this locks a field while it stays readable, which is what a running move needs.
void mode(int p, int c, bool hot) {
  SetCtrlAttribute(p, c, ATTR_CTRL_MODE, hot ? VAL_HOT : VAL_INDICATOR);
}

int sta_id(int n) { return n == 0 ? PR_DEV_STA1 : PR_DEV_STA2; }
int ste_id(int n) { return n == 0 ? PR_DEV_STE1 : PR_DEV_STE2; }

// A device without a motor record counts as standing still.
bool motor_moving(int n) {
  const _StepMotorPar* m = S().step_motor[static_cast<size_t>(n)];
  return m && m->stepping;
}

// A directory or other special file with this name does not count, since S_ISREG asks for a
// regular file.
bool file_exists(const char* p) {
  struct stat st {};
  return ::stat(p, &st) == 0 && S_ISREG(st.st_mode);
}

// The STEP panel's Go button for an unknown position: only the limit
// targets can be reached.
void dim_go_for_unknown(int n) {
  const int p = S().act_panel;
  // Relies on the numbering of the action codes: targets 0..4 lie below kActUpperLimit (5) and dim
  // the button, 5 and 6 leave it usable. A new code that needs a known position must therefore
  // stay below 5.
  dim(p, STEP_GO, S().goto_idx[static_cast<size_t>(n)] < kActUpperLimit);
}

void show_unknown_position(int n) {
  const int p = S().act_panel;
  DefaultCtrl(p, STEP_CURRENT);
  SetCtrlAttribute(p, STEP_UNKNOWN, ATTR_VISIBLE, 1);
  dim_go_for_unknown(n);
}

void show_known_position(int n) {
  const int p = S().act_panel;
  SetCtrlVal(p, STEP_CURRENT, static_cast<double>(step_position(n)));
  SetCtrlAttribute(p, STEP_UNKNOWN, ATTR_VISIBLE, 0);
  // During a measurement the button keeps its state, so a position update cannot open manual moves
  // in the middle of a run.
  if (!measuring()) dim(p, STEP_GO, false);
}

// The configuration file chosen on the DEVICE panel (controls 3, 4, 15).
void choose_config_file(int control) {
  auto& s = S();
  const int p = s.dev_panel;
  char kept[kTrvPathSize];
  // The old name is saved because the branches below write straight into s.ini_fname; a cancelled
  // dialog or an overlong path restores it from here.
  std::snprintf(kept, sizeof kept, "%s", s.ini_fname);
  int result = 0;
  if (control == DEVICE_SELECT) {
    char chosen[kTrvPathSize] = {};
    result = FileSelectPopupWithHistory(qv_app_type, s.mvr_dir, "*.cfg", "*.cfg",
                                        "Select Configuration File", VAL_OK_BUTTON, 0, 0, 1, 0,
                                        chosen, 0, sizeof chosen);
    // Zero is a cancelled dialog and a negative value a failure; both become 0, which restores the
    // old name below and ends before the devices are set up again.
    if (result > 0)
      std::snprintf(s.ini_fname, sizeof s.ini_fname, "%s", chosen);
    else
      result = 0;
  } else {
    if (control == DEVICE_FILE) {
      GetCtrlVal(p, DEVICE_FILE, s.ini_fname, sizeof s.ini_fname);
    } else {
      int idx = -1;
      GetCtrlIndex(p, DEVICE_HISTORY, &idx);
      if (idx < 0 || GetLabelFromIndex(p, DEVICE_HISTORY, idx, s.ini_fname, sizeof s.ini_fname) < 0)
        return;
    }
    char drive[QV_MAXDRIVE], dir[QV_MAXDIR], file[QV_MAXFILE], ext[QV_MAXEXT];
    // Completes a typed or listed name. With mvr_dir "C:/data/", the entry "mono" has neither
    // directory nor extension and becomes "C:/data/mono.cfg". The directory is put in front as it
    // stands, so it has to end in a separator.
    const int bits = fnsplit(s.ini_fname, drive, dir, file, ext);
    std::string name = s.ini_fname;
    if (!(bits & (FNS_DIRECTORY | FNS_DRIVE))) name = std::string(s.mvr_dir) + name;
    if (!(bits & FNS_EXTENSION)) name += ".cfg";
    // A length equal to the buffer size is refused too, as the terminating zero needs a place. The
    // return comes before any parameter is changed, so the old configuration stays in force.
    if (name.size() >= sizeof s.ini_fname) {
      error("PATH_TOO_LONG", "the configuration file");
      std::snprintf(s.ini_fname, sizeof s.ini_fname, "%s", kept);
      SetCtrlVal(p, DEVICE_FILE, s.ini_fname);
      return;
    }
    std::snprintf(s.ini_fname, sizeof s.ini_fname, "%s", name.c_str());
    // A missing file gives 2 and is handled like an existing one from here on: the tests below
    // distinguish 0 from the rest.
    result = file_exists(s.ini_fname) ? 1 : 2;
  }
  // The comparison with PR_MVR_FN has to come before set_parameter below, which overwrites the old
  // name; afterwards a change of file could no longer be noticed.
  if (result == 0) {
    std::snprintf(s.ini_fname, sizeof s.ini_fname, "%s", kept);
  } else if (std::strcmp(s.ini_fname, read_parameter(g_par.prog_params, PR_MVR_FN).text) != 0) {
    s.step_device_was_used = 0;  // another file: its positions are not ours
  }
  get_dir(s.ini_fname, s.mvr_dir, nullptr);
  set_parameter(g_par.prog_params, PR_MVR_FN, par_text(s.ini_fname));
  SetCtrlVal(p, DEVICE_FILE, s.ini_fname);
  if (result == 0) return;
  // With stepping in use the new file takes effect at once. Both devices are cancelled and their
  // state polled before activate_step_module sets everything up again, so no move started under
  // the old configuration runs into the new one.
  if (prog_int(PR_USEMVR)) {
    cancel_stepping(1);
    cancel_stepping(2);
    check_step_status();
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    activate_step_module(1);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
  } else {
    s.step_device_was_used = 0;
  }
  // A name that still holds a wildcard is a search pattern, not a file, and stays out of the
  // history.
  if (!std::strchr(s.ini_fname, '*'))
    update_filehistlist(qv_app_type, p, DEVICE_HISTORY, "*.cfg", s.ini_fname, 1);
}

// The STEP panel's target ring: the targets 0..4 of the resource and the
// limit targets the motor has. The ring is rebuilt in place, so it keeps
// its number (and its name for scripts).
void rebuild_target_ring(int n) {
  auto& s = S();
  const int p = s.act_panel;
  s.goto_ctrl = STEP_TARGET;
  // Both limit entries are removed before the valid ones are appended, so repeated calls do not
  // pile up duplicates and a device without limit switches does not inherit the entries of the
  // other one. They are looked up by value because their index depends on what was inserted
  // before.
  for (int v : {kActUpperLimit, kActLowerLimit}) {
    const int idx = ListIndexOfValue(p, STEP_TARGET, v);
    if (idx >= 0) DeleteListItem(p, STEP_TARGET, idx, 1);
  }
  const _StepMotorPar* m = s.step_motor[static_cast<size_t>(n)];
  if (m && (m->max_lim & 1)) InsertListItem(p, STEP_TARGET, -1, "Upper limit", kActUpperLimit);
  if (m && (m->min_lim & 1)) InsertListItem(p, STEP_TARGET, -1, "Lower limit", kActLowerLimit);
  dim(p, STEP_TARGET, false);
}

// Serves the one button with two meanings: m->stepping decides between aborting the running move
// and starting a new one. A start goes to a limit or to new_wl, then polls the driver at once to
// learn whether the motor really moves, and the panel is locked or restored accordingly.
void go_or_abort() {
  auto& s = S();
  const int p = s.act_panel;
  const int n = s.act_device;
  _StepMotorPar* m = s.step_motor[static_cast<size_t>(n)];
  if (!m) return;
  if (m->stepping) {
    // cancel_stepping counts devices from 1, while n and the MVR calls count from 0.
    cancel_stepping(n + 1);
    s.stepping_to_limit[static_cast<size_t>(n)] = 0;
    mode(p, s.goto_ctrl, true);
    mode(p, STEP_CURRENT, true);
    SetCtrlAttribute(p, STEP_GO, ATTR_LABEL_TEXT, "__Go !");
    if (!step_position_known(n)) show_unknown_position(n);
    s.update_act_panel = 1;
    // The abort leaves the motor somewhere between start and target, so the target has to be
    // worked out anew.
    set_new_wl(n);
    return;
  }
  SetCtrlVal(p, STEP_TARGET_POS, static_cast<double>(s.new_wl[static_cast<size_t>(n)]));
  const int target = s.goto_idx[static_cast<size_t>(n)];
  int16_t r = 0;
  if (target == kActUpperLimit) {
    // Stored as direction plus one, so that 0 can mean no limit move: 2 is the upper limit, 1 the
    // lower.
    s.stepping_to_limit[static_cast<size_t>(n)] = 2;
    r = MVR_step_to_limit(static_cast<int16_t>(n), 1);
  } else if (target == kActLowerLimit) {
    s.stepping_to_limit[static_cast<size_t>(n)] = 1;
    r = MVR_step_to_limit(static_cast<int16_t>(n), 0);
  } else {
    r = MVR_set_position(static_cast<int16_t>(n), s.new_wl[static_cast<size_t>(n)]);
  }
  // The driver refused the move. The panel controls have not been locked yet, so clearing the
  // limit mark is enough before leaving.
  if (r < 0) {
    manage_mvr_error(r);
    s.stepping_to_limit[static_cast<size_t>(n)] = 0;
    return;
  }
  // Also refreshes m->position. A result of 0 or below counts as not moving, which is normal when
  // the device already stands at its target.
  r = MVR_test_if_stepping(static_cast<int16_t>(n), &m->position);
  m->stepping = static_cast<uint8_t>(r > 0 ? 1 : 0);
  if (m->stepping) {
    // Bit n marks device n as moving: 1 for the first device, 2 for the second. The bit is or-ed
    // in so that a move of the other device stays recorded.
    s.step_status = static_cast<uint16_t>(s.step_status | (1u << n));
    mode(p, s.goto_ctrl, false);
    mode(p, STEP_CURRENT, false);
    mode(p, STEP_TARGET_POS, false);
    SetCtrlAttribute(p, STEP_GO, ATTR_LABEL_TEXT, "Abort");
  } else if (s.stepping_to_limit[static_cast<size_t>(n)]) {
    // The limit move ended at once, so the motor is moved off the switch again. Subtracting one
    // recovers the direction given to MVR_step_to_limit: 2 gives 1 (upper), 1 gives 0 (lower).
    // Stepping off can itself be a running move, hence the second poll.
    r = MVR_step_off_limit(static_cast<int16_t>(n),
                           static_cast<int16_t>(s.stepping_to_limit[static_cast<size_t>(n)] - 1));
    if (r < 0) manage_mvr_error(r);
    r = MVR_test_if_stepping(static_cast<int16_t>(n), &m->position);
    m->stepping = static_cast<uint8_t>(r > 0 ? 1 : 0);
    if (m->stepping) s.step_status = static_cast<uint16_t>(s.step_status | (1u << n));
  }
  s.stepping_to_limit[static_cast<size_t>(n)] = 0;
  // Without a running move there is no later stop to wait for, so the panel is brought to its
  // resting state here.
  if (!m->stepping) refresh_act_after_move(n);
}

}  // namespace

// ---- DEVICE ----

void init_dev_panel() {
  auto& s = S();
  const int p = s.dev_panel;
  if (!loaded(p)) return;
  const int use = prog_int(PR_USEMVR);
  SetCtrlVal(p, DEVICE_USE, use);
  s.stepdevice_used = use;
  std::snprintf(s.ini_fname, sizeof s.ini_fname, "%s",
                read_parameter(g_par.prog_params, PR_MVR_FN).text);
  SetCtrlVal(p, DEVICE_FILE, s.ini_fname);
  create_filehistlist(qv_app_type, p, DEVICE_HISTORY, "*.cfg");
  const int act = prog_int(PR_DEV_ACTIVE);
  SetCtrlVal(p, DEVICE_ACTIVE_1, act & 1);
  SetCtrlVal(p, DEVICE_ACTIVE_2, (act >> 1) & 1);
  struct Row {
    int start, step, end, cur, unit;
  };
  const Row rows[2] = {
      {DEVICE_START_1, DEVICE_STEP_1, DEVICE_END_1, DEVICE_CURRENT_1, DEVICE_UNIT_1},
      {DEVICE_START_2, DEVICE_STEP_2, DEVICE_END_2, DEVICE_CURRENT_2, DEVICE_UNIT_2}};
  for (int n = 0; n < 2; ++n) {
    const Row& r = rows[n];
    const float inc = s.step_increment[static_cast<size_t>(n)];
    // An increment of 0 means that no motor step is known; precision and arrow increments then
    // keep their previous settings.
    if (inc > 0.0f) {
      const int prec = get_precision(inc);
      for (int c : {r.start, r.step, r.end, r.cur}) SetCtrlAttribute(p, c, ATTR_PRECISION, prec);
      // The end field is left out because it is calculated from start, step and number of points
      // and is not an input.
      for (int c : {r.start, r.step, r.cur})
        SetCtrlAttribute(p, c, ATTR_INCR_VALUE, static_cast<double>(inc));
    }
    const double sta = prog_float(sta_id(n)), ste = prog_float(ste_id(n));
    SetCtrlVal(p, r.start, sta);
    SetCtrlVal(p, r.step, ste);
    // With start 400, step 5 and device_points 20, the end shown is 20 * 5 + 400 = 500.
    SetCtrlVal(p, r.end, static_cast<double>(s.device_points[static_cast<size_t>(n)]) * ste + sta);
    if (step_position_known(n))
      SetCtrlVal(p, r.cur, static_cast<double>(step_position(n)));
    else
      DefaultCtrl(p, r.cur);
    // A row is live when stepping as a whole is on and the bit of this device is set in
    // PR_DEV_ACTIVE; otherwise its fields are dimmed and the unit is blank.
    const bool on = use && (act & (1 << n));
    for (int c : {r.start, r.step, r.end, r.cur, r.unit}) dim(p, c, !on);
    const _StepDevicePar* d = s.step_device[static_cast<size_t>(n)];
    SetCtrlVal(p, r.unit, on && d ? d->unit : "");
  }
  // A device the configuration does not provide cannot be switched on.
  dim(p, DEVICE_ACTIVE_1, !use || !(s.use_device & 1));
  dim(p, DEVICE_ACTIVE_2, !use || !(s.use_device & 2));
  dim(p, DEVICE_MANUAL, !s.stepping_used);
  dim(p, DEVICE_ACTIONS, !s.stepping_used);
  const int mp = g_ui.meas_panel;
  // The main panel follows the same set-up: its device LEDs, axes and display attributes are
  // renewed with each refill, provided that it is loaded.
  if (mp > 0) {
    SetCtrlAttribute(mp, MAIN_DEV_LED_1, ATTR_VISIBLE, (s.stepping_used & 1) ? 1 : 0);
    SetCtrlAttribute(mp, MAIN_DEV_LED_2, ATTR_VISIBLE, (s.stepping_used & 2) ? 1 : 0);
    dim(mp, MAIN_STEPPING, s.stepping_used == 0);
    set_axes_attributes();
    set_x_axis(mp, MAIN_GRAPH);
    update_display_attributes(&g_mem.disp2d_attr[0]);
    initialize_disp2d_cursors();
  }
  // Open sub-panels are refilled along with this one. Hidden ones can wait, since their open
  // callbacks fill them before display.
  if (visible(s.act_panel)) init_act_panel();
  if (visible(s.def_panel)) init_def_panel();
}

// A lighter refresh than init_dev_panel for running moves: it touches just the two position
// fields, so entries in the other fields survive.
void show_dev_positions() {
  const int p = S().dev_panel;
  if (!visible(p)) return;
  for (int n = 0; n < 2; ++n) {
    const int c = n == 0 ? DEVICE_CURRENT_1 : DEVICE_CURRENT_2;
    if (S().step_motor[static_cast<size_t>(n)] && step_position_known(n))
      SetCtrlVal(p, c, static_cast<double>(step_position(n)));
    else
      DefaultCtrl(p, c);
  }
}

void InitDevCallback(int, int, void*, int) {
  auto& s = S();
  if (!loaded(s.dev_panel)) {
    s.dev_panel = LoadPanel55(0, trv_uir_path().c_str(), DEVICE);
    // Resetting the handle to 0 lets the next call try to load again.
    if (!loaded(s.dev_panel)) {
      error("LOAD_PANEL", "DEVICE");
      s.dev_panel = 0;
      return;
    }
    give_panels();
    std::snprintf(s.mvr_dir, sizeof s.mvr_dir, "%s", g_prog.data_dir);
    s.ini_fname[0] = '\0';
  }
  if (visible(s.dev_panel)) {
    SetActivePanel(s.dev_panel);
    return;
  }
  init_dev_panel();
  DisplayPanel(s.dev_panel);
}

int Dev_Callback(int panel, int event, void*, int, int) {
  if (event == EVENT_GOT_FOCUS && panel == S().dev_panel) init_dev_panel();
  return 0;
}

int DevControlCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT || panel != S().dev_panel) return 0;
  auto& s = S();
  switch (control) {
    case DEVICE_USE: {
      int v = 0;
      GetCtrlVal(panel, control, &v);
      activate_step_module(v);
      break;
    }
    case DEVICE_FILE:
    case DEVICE_SELECT:
    case DEVICE_HISTORY:
      choose_config_file(control);
      init_dev_panel();
      break;
    case DEVICE_ACTIVE_1:
    case DEVICE_ACTIVE_2: {
      const int dev = control == DEVICE_ACTIVE_1 ? 1 : 2;
      int v = 0;
      GetCtrlVal(panel, control, &v);
      activate_device(dev, v);
      // Submitting the stored step again checks it against the limits of the device that has just
      // been switched on.
      if (v) set_step_wl(dev, prog_float(ste_id(dev - 1)));
      init_dev_panel();
      break;
    }
    case DEVICE_START_1:
    case DEVICE_START_2: {
      double v = 0;
      GetCtrlVal(panel, control, &v);
      set_start_wl(static_cast<float>(v), control);
      init_dev_panel();
      break;
    }
    case DEVICE_STEP_1:
    case DEVICE_STEP_2: {
      double v = 0;
      GetCtrlVal(panel, control, &v);
      set_step_wl(control == DEVICE_STEP_1 ? 1 : 2, static_cast<float>(v));
      init_dev_panel();
      break;
    }
    case DEVICE_CURRENT_1:
    case DEVICE_CURRENT_2: {
      double v = 0;
      GetCtrlVal(panel, control, &v);
      set_curr_wl(control == DEVICE_CURRENT_1 ? 1 : 2, static_cast<float>(v));
      init_dev_panel();
      break;
    }
    case DEVICE_CLOSE:
      // DEFINE goes with its parent, as it may be opened only while DEVICE is visible.
      if (loaded(s.def_panel)) HidePanel(s.def_panel);
      HidePanel(s.dev_panel);
      break;
    default:
      break;
  }
  return 0;
}

// ---- STEP ----

void init_act_panel() {
  auto& s = S();
  const int p = s.act_panel;
  if (!loaded(p)) return;
  const int n = s.act_device;
  SetCtrlVal(p, STEP_DEVICE, n);
  // Without a usable motor the controls are dimmed and the target calculation is skipped.
  if (!(s.stepping_used & (1u << n)) || !s.step_motor[static_cast<size_t>(n)]) {
    for (int c : {s.goto_ctrl, STEP_CURRENT, STEP_TARGET_POS, STEP_UNIT, STEP_UNKNOWN, STEP_GO})
      dim(p, c, true);
    s.update_act_panel = 0;
    return;
  }
  rebuild_target_ring(n);
  for (int c : {STEP_CURRENT, STEP_TARGET_POS, STEP_UNIT, STEP_UNKNOWN}) dim(p, c, false);
  // A limit target chosen earlier may be missing from the rebuilt ring; the choice then falls back
  // to target 0.
  if (ListIndexOfValue(p, s.goto_ctrl, s.goto_idx[static_cast<size_t>(n)]) < 0)
    s.goto_idx[static_cast<size_t>(n)] = 0;
  SetCtrlVal(p, s.goto_ctrl, static_cast<int>(s.goto_idx[static_cast<size_t>(n)]));
  const float inc = s.step_increment[static_cast<size_t>(n)];
  if (inc > 0.0f) {
    const int prec = get_precision(inc);
    for (int c : {STEP_CURRENT, STEP_TARGET_POS}) {
      SetCtrlAttribute(p, c, ATTR_PRECISION, prec);
      SetCtrlAttribute(p, c, ATTR_INCR_VALUE, static_cast<double>(inc));
    }
  }
  const _StepDevicePar* d = s.step_device[static_cast<size_t>(n)];
  SetCtrlVal(p, STEP_UNIT, d ? d->unit : "");
  const bool moving = motor_moving(n);
  const bool hot = !measuring() && !moving;
  dim(p, STEP_GO, !hot);
  mode(p, s.goto_ctrl, hot);
  mode(p, STEP_CURRENT, hot);
  SetCtrlAttribute(p, STEP_GO, ATTR_LABEL_TEXT, moving ? "Abort" : "__Go !");
  // While a manual move runs the button must stay usable as Abort, although the other controls are
  // locked. During a measurement it stays dimmed.
  if (moving && !measuring()) dim(p, STEP_GO, false);
  if (step_position_known(n)) {
    SetCtrlVal(p, STEP_CURRENT, static_cast<double>(step_position(n)));
    SetCtrlAttribute(p, STEP_UNKNOWN, ATTR_VISIBLE, 0);
  } else {
    show_unknown_position(n);
  }
  s.update_act_panel = 1;
  // Comes last because the target is derived from goto_idx, which is validated above.
  set_new_wl(n);
}

void refresh_act_target(int n) {
  auto& s = S();
  const int p = s.act_panel;
  if (!loaded(p)) return;
  const int target = s.goto_idx[static_cast<size_t>(n)];
  const bool limit = target == kActUpperLimit || target == kActLowerLimit;
  // The target can be typed for kActEntered alone, and not while the motor moves; the other codes
  // calculate it.
  if (!measuring()) mode(p, STEP_TARGET_POS, target == kActEntered && !motor_moving(n));
  if (step_position_known(n) || limit || measuring()) {
    SetCtrlVal(p, STEP_TARGET_POS, static_cast<double>(s.new_wl[static_cast<size_t>(n)]));
    if (s.goto_ctrl > 0) SetCtrlVal(p, s.goto_ctrl, target);
  } else {
    mode(p, STEP_TARGET_POS, false);
    DefaultCtrl(p, STEP_TARGET_POS);
  }
}

void refresh_act_after_move(int n) {
  auto& s = S();
  const int p = s.act_panel;
  if (!loaded(p)) return;
  SetCtrlAttribute(p, STEP_GO, ATTR_LABEL_TEXT, "__Go !");
  if (!measuring()) {
    mode(p, s.goto_ctrl, true);
    mode(p, STEP_CURRENT, true);
  }
  if (step_position_known(n))
    show_known_position(n);
  else
    show_unknown_position(n);
  set_new_wl(n);
}

void show_act_abort() {
  const int p = S().act_panel;
  if (!loaded(p)) return;
  int dimmed = 0;
  GetCtrlAttribute(p, STEP_GO, ATTR_DIMMED, &dimmed);
  // A button that is already enabled is left alone, label included.
  if (dimmed) {
    SetCtrlAttribute(p, STEP_GO, ATTR_LABEL_TEXT, "Abort");
    dim(p, STEP_GO, false);
  }
}

int InitDevActCallback(int panel, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  auto& s = S();
  if (!loaded(s.act_panel)) {
    s.act_panel = LoadPanel55(0, trv_uir_path().c_str(), STEP);
    if (!loaded(s.act_panel)) {
      s.act_panel = 0;
      error("LOAD_PANEL", "STEP");
      return -1;
    }
    give_panels();
    s.goto_ctrl = STEP_TARGET;
    s.act_device = 0;
    int top = 0, left = 0;
    GetPanelAttribute(panel, ATTR_TOP, &top);
    GetPanelAttribute(panel, ATTR_LEFT, &left);
    SetPanelPos(s.act_panel, top + 40, left + 40);
  }
  if (visible(s.act_panel)) {
    SetActivePanel(s.act_panel);
    return 0;
  }
  init_act_panel();
  DisplayPanel(s.act_panel);
  return 0;
}

int DevActCallback(int panel, int event, void*, int, int) {
  if (event == EVENT_GOT_FOCUS && panel == S().act_panel) init_act_panel();
  return 0;
}

int DevActCtrlCallback(int panel, int control, int event, void*, int, int) {
  auto& s = S();
  if (event != EVENT_COMMIT || panel != s.act_panel) return 0;
  const int n = s.act_device;
  if (control == STEP_DEVICE) {
    int v = 0;
    GetCtrlVal(panel, control, &v);
    // Anything but 1 selects the first device, which keeps act_device a valid index into the
    // two-element arrays.
    s.act_device = v == 1 ? 1 : 0;
    init_act_panel();
  } else if (control == STEP_GO) {
    go_or_abort();
  } else if (control == STEP_CLOSE) {
    HidePanel(panel);
  } else if (control == STEP_CURRENT) {
    double v = 0;
    GetCtrlVal(panel, control, &v);
    set_curr_wl(n + 1, static_cast<float>(v));
    // Asked again after the calibration, because set_curr_wl may have been unable to set a
    // position.
    if (step_position_known(n))
      show_known_position(n);
    else
      show_unknown_position(n);
    set_new_wl(n);
    if (visible(s.dev_panel)) init_dev_panel();
  } else if (control == STEP_TARGET_POS) {
    const _StepDevicePar* d = s.step_device[static_cast<size_t>(n)];
    const float inc = s.step_increment[static_cast<size_t>(n)];
    // Without a device record there are no limits, and an increment of 0 would divide by zero
    // below.
    if (!d || inc <= 0.0f) return 0;
    double v = 0;
    GetCtrlVal(panel, control, &v);
    const float x = limf(static_cast<float>(v), d->min, d->max);
    // Rounds to whole motor steps: with inc 0.5, an entry of 10.3 gives 20.6, rounded to 21, and
    // so 10.5.
    s.new_wl[static_cast<size_t>(n)] = static_cast<float>(RoundRealToNearestInteger(x / inc)) * inc;
    set_new_wl(n);
  } else if (control == s.goto_ctrl || control == STEP_TARGET) {
    int v = 0;
    GetCtrlVal(panel, control, &v);
    s.goto_idx[static_cast<size_t>(n)] = static_cast<int16_t>(v);
    if (!step_position_known(n)) dim_go_for_unknown(n);
    set_new_wl(n);
  }
  return 0;
}

// ---- DEFINE ----

namespace {
struct ActionRow {
  int id, c1, c2;
};
// Filling the panel and finding the row of a changed control both run over this table, so a new
// action needs just one more row.
constexpr ActionRow kActionRows[] = {
    {PR_START_ACT, DEFINE_ACTION_0_1, DEFINE_ACTION_0_2},
    {PR_POINT_ACT, DEFINE_ACTION_1_1, DEFINE_ACTION_1_2},
    {PR_STEP_ACT, DEFINE_ACTION_2_1, DEFINE_ACTION_2_2},
    {PR_CURVE_ACT, DEFINE_ACTION_3_1, DEFINE_ACTION_3_2},
    {PR_CYCLE_ACT, DEFINE_ACTION_4_1, DEFINE_ACTION_4_2},
    {PR_STOP_ACT, DEFINE_ACTION_5_1, DEFINE_ACTION_5_2},
};
}  // namespace

void SetDevAction(int id, int c1, int c2) {
  const int p = S().def_panel;
  const unsigned v = prog_uint(id);
  // A value of 0x0003000F shows 15 (none) for device 1 and 3 (end) for device 2.
  SetCtrlVal(p, c1, static_cast<int>(v & 0xF));
  SetCtrlVal(p, c2, static_cast<int>((v >> 16) & 0xF));
}

void init_def_panel() {
  const int p = S().def_panel;
  if (!loaded(p)) return;
  const uint16_t used = S().stepping_used;
  SetCtrlAttribute(p, DEFINE_HEAD_1, ATTR_VISIBLE, (used & 1) ? 1 : 0);
  SetCtrlAttribute(p, DEFINE_HEAD_2, ATTR_VISIBLE, (used & 2) ? 1 : 0);
  for (const ActionRow& r : kActionRows) {
    SetCtrlAttribute(p, r.c1, ATTR_VISIBLE, (used & 1) ? 1 : 0);
    SetCtrlAttribute(p, r.c2, ATTR_VISIBLE, (used & 2) ? 1 : 0);
  }
  const bool event_mode = g_par.meas_mode == 2;
  for (int c : {DEFINE_ACTION_1_1, DEFINE_ACTION_1_2, DEFINE_ACTION_2_1, DEFINE_ACTION_2_2,
                DEFINE_ROW_1, DEFINE_ROW_2})
    dim(p, c, event_mode);
  for (const ActionRow& r : kActionRows) SetDevAction(r.id, r.c1, r.c2);
}

// Changes the code of one device and tries the result: the number of points follows from the
// actions, so the stored step may no longer fit. If set_step_wl refuses it, the points and the
// whole old parameter are put back.
void ChangeDevAction(int n, int id, int code) {
  if (n != 0 && n != 1) return;
  const _ParVal old = read_parameter(g_par.prog_params, id);
  const int32_t old_points = S().device_points[static_cast<size_t>(n)];
  unsigned v = old.u;
  const unsigned shift = n == 0 ? 0u : 16u;
  // Replaces four bits and keeps the rest: for n = 1 and code 0, 0x000F000F becomes 0x0000000F.
  v = (v & ~(0xFu << shift)) | ((static_cast<unsigned>(code) & 0xFu) << shift);
  set_system_parameter(static_cast<int16_t>(id), par_uint(v));
  set_device_points(n);
  if (set_step_wl(n + 1, prog_float(ste_id(n))) == -1) {
    S().device_points[static_cast<size_t>(n)] = old_points;
    set_system_parameter(static_cast<int16_t>(id), old);
  }
  init_dev_panel();
  if (loaded(S().def_panel)) init_def_panel();
}

int InitDefineCallback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  auto& s = S();
  if (!loaded(s.def_panel)) {
    s.def_panel = LoadPanel55(0, trv_uir_path().c_str(), DEFINE);
    if (!loaded(s.def_panel)) {
      s.def_panel = 0;
      error("LOAD_PANEL", "DEFINE");
      return -1;
    }
    // Beside the device panel rather than over it.
    int top = 0, left = 0;
    GetPanelAttribute(s.dev_panel, ATTR_TOP, &top);
    GetPanelAttribute(s.dev_panel, ATTR_LEFT, &left);
    SetPanelPos(s.def_panel, top + 60, left + 60);
  }
  if (!visible(s.dev_panel)) return 0;
  if (visible(s.def_panel)) {
    SetActivePanel(s.def_panel);
    return 0;
  }
  init_def_panel();
  DisplayPanel(s.def_panel);
  return 0;
}

int DefCallback(int panel, int event, void*, int, int) {
  if (event == EVENT_GOT_FOCUS && panel == S().def_panel) init_def_panel();
  return 0;
}

int DefCtrlCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT || panel != S().def_panel) return 0;
  if (control == DEFINE_CLOSE) {
    HidePanel(panel);
    return 0;
  }
  for (const ActionRow& r : kActionRows) {
    if (control != r.c1 && control != r.c2) continue;
    int v = 0;
    GetCtrlVal(panel, control, &v);
    // The column gives the device index: c1 is device 0, c2 device 1.
    ChangeDevAction(control == r.c1 ? 0 : 1, r.id, v);
    break;
  }
  return 0;
}

}  // namespace qv
