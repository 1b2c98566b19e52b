/*
 * Runs the main measurement window. manage_meas_panel loads the panel and menu bar, draws the
 * first state and then repeats meas_panel_pass until g_prog.done is set. A pass takes one user
 * event, hands control changes to handle_meas_control and menu items to manage_bar, then polls the
 * stepping devices and modules and redraws when the status calls for it. The parts talk through
 * g_prog: manage_bar raises measure_in_progress when a run starts, and the pass lowers it once
 * check_status reports 200. The panel and bar handles in g_ui must be set before a pass runs, as
 * the helpers read them afresh on use.
 */
#include "scaler/program/trv_mwin.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/parmst.h"
#include "common/qv_dde.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/driver/trv_err.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_2d.h"
#include "scaler/program/trv_adjust.h"
#include "scaler/program/trv_ctest.h"
#include "scaler/program/trv_dde.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_format.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_hooks.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_seq.h"
#include "scaler/program/trv_sleep.h"
#include "scaler/program/trv_step.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "scaler/program/trv_trpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

int mp() { return g_ui.meas_panel; }
int mb() { return g_ui.meas_bar; }

// on = 1 greys the control out and 0 enables it again; dim_item takes the same sense for menu
// items.
void dim(int ctrl, int on) { SetCtrlAttribute(mp(), ctrl, ATTR_DIMMED, on); }
void dim_item(int item, int on) { SetMenuBarAttribute(mb(), item, ATTR_DIMMED, on); }

// A null or empty path counts as absent. Whatever stat can reach counts as there, a folder
// included.
bool file_there(const char* p) {
  struct stat st {};
  return p && *p && ::stat(p, &st) == 0;
}

// Shows what the selected module holds now, not what the user typed. The id picks the union member
// to read: i for the trigger, g for the two event thresholds, f for the rest. Another integer
// parameter must be added to this test, or its bits would be read as a float.
void show_module_value(int ctrl, int id) {
  const int m = g_mods.mod_no;
  const _ParVal v = read_module_parameter(m, id);
  if (id == MP_TRIGGER || id == MP_EVENT_THR_A || id == MP_EVENT_THR_B) {
    if (id == MP_TRIGGER)
      SetCtrlVal(mp(), ctrl, v.i);
    else
      SetCtrlVal(mp(), ctrl, static_cast<int>(v.g));
  } else {
    SetCtrlValPrec(mp(), ctrl, v.f);
  }
}

// Brings the main window in line with parameters that were changed in bulk, by a loaded setup for
// instance. The traces are invalidated before the redraw so that it does not rely on what was
// drawn under the old settings, and para_changed is dropped at the end, when the change has been
// dealt with.
void refresh_after_parameters() {
  set_axes_attributes();
  initialize_meas_panel();
  if (g_prog.disp_mode == 1) set_display_mode(1);
  update_display_attributes(&g_mem.disp2d_attr[0]);
  invalidate_traces();
  display_all_traces();
  g_prog.para_changed = 0;
}

}  // namespace

// ---- rules ----

int16_t display_decision(int st, int daes, int16_t display_data) {
  // Status 400 forces a redraw whatever the setting. With daes off, exactly 0x1100 keeps the
  // caller's flag and other values give 0; with daes on, everything but 0x1200 gives 1. So 0x1000
  // yields 0 with daes off and 1 with it on.
  if (st == 400) return 1;
  if (!daes) return st == 0x1100 ? display_data : 0;
  return st == 0x1200 ? 0 : 1;
}

// ---- window ----

// ---- the loop's controls ----

void handle_meas_control(int control) {
  const int p = mp();
  // The module is taken once at entry, so the cases below act on the one that was selected when
  // the event came in.
  const int16_t m = g_mods.mod_no;
  // Writes the control's value to the module, then puts the stored value back into the control, so
  // the user sees what was really accepted. Without a parameter set for the module nothing is
  // written and the control stays as typed.
  auto value_ctrl = [&](int16_t id, bool is_float) {
    if (!module_set(m)) return;
    if (is_float) {
      double v = 0;
      GetCtrlVal(p, control, &v);
      set_module_parameter(m, id, par_float(static_cast<float>(v)));
      SetCtrlValPrec(p, control, read_module_parameter(m, id).f);
    } else {
      int v = 0;
      GetCtrlVal(p, control, &v);
      // The table's type letter decides the union member: 'G' goes through the unsigned short g,
      // which keeps the low 16 bits (70000 would become 4464), other types through the int i.
      const char type = module_par_table[id].type;
      set_module_parameter(m, id, type == 'G' ? [&] { _ParVal x{}; x.g = static_cast<unsigned short>(v); return x; }()
                                               : par_int(v));
      show_module_value(control, id);
    }
  };
  switch (control) {
    case MAIN_MODULE: {
      int v = 0;
      GetCtrlVal(p, MAIN_MODULE, &v);
      // Choosing the module already shown does nothing, and an index outside 0 to kTrvMods - 1 is
      // ignored because it is used to index module_name.
      if (v != g_mods.mod_no && v >= 0 && v < kTrvMods) {
        g_mods.mod_no = static_cast<int16_t>(v);
        SetPanelTitle(p, g_mods.module_name[v]);
        SetCtrlAttribute(p, MAIN_GRAPH, ATTR_LABEL_TEXT, g_mods.module_name[v]);
        set_module_controls(g_mods.mod_no);
        adjust_follow_module(g_mods.mod_no);
      }
      break;
    }
    case MAIN_ACTIVE: {
      if (!module_set(m)) break;
      int v = 0;
      GetCtrlVal(p, MAIN_ACTIVE, &v);
      // A reference into act_mod, so setting a below changes the table itself.
      int16_t& a = g_mods.act_mod[static_cast<size_t>(m)];
      if (v && !a) {
        // The module is asked first. act_mod and no_of_active_trv change only when the call
        // returns 0, which keeps the count equal to the flags. The Start item is enabled when the
        // count goes from 0 to 1.
        g_par.trv_error = static_cast<int16_t>(set_module_parameter(m, MP_ENABLE_MEAS, par_int(1)));
        if (g_par.trv_error == 0) {
          a = 1;
          if (++g_mods.no_of_active_trv == 1) dim_item(MEASBAR_MEAS_START, 0);
        }
      } else if (!v && a) {
        // The last active module cannot be switched off during a run. The click is then dropped,
        // and the control is set back below.
        if (!(g_mods.no_of_active_trv == 1 && g_prog.measure_in_progress)) {
          g_par.trv_error =
              static_cast<int16_t>(set_module_parameter(m, MP_ENABLE_MEAS, par_int(0)));
          if (g_par.trv_error == 0) {
            a = 0;
            --g_mods.no_of_active_trv;
          }
        }
        if (g_mods.no_of_active_trv == 0) dim_item(MEASBAR_MEAS_START, 1);
      }
      // Shows the state that holds after the attempt, which undoes a refused click on the screen;
      // MP_ACTIVE then records the same state in the module's parameters.
      SetCtrlVal(p, MAIN_ACTIVE, static_cast<int>(a));
      set_module_parameter(m, MP_ACTIVE, par_int(a));
      if (a) update_module_parameters(m);
      update_trace_text();
      if (g_prog.disp_mode == 1) set_trace_text();
      enable_module_controls(m, a);
      if (g_prog.measure_in_progress) display_trv_status();
      break;
    }
    case MAIN_TRIGGER:
      value_ctrl(MP_TRIGGER, false);
      break;
    case MAIN_TRIG_THR:
      value_ctrl(MP_TRIG_THR, true);
      break;
    case MAIN_GATE_A:
      value_ctrl(MP_GATE_A, true);
      break;
    case MAIN_GATE_B:
      value_ctrl(MP_GATE_B, true);
      break;
    case MAIN_INP_THR_A:
      value_ctrl(MP_INP_THR_A, true);
      break;
    case MAIN_INP_THR_B:
      value_ctrl(MP_INP_THR_B, true);
      break;
    case MAIN_EVENT_THR_A:
      value_ctrl(MP_EVENT_THR_A, false);
      break;
    case MAIN_EVENT_THR_B:
      value_ctrl(MP_EVENT_THR_B, false);
      break;
    case MAIN_HOLD_OFF: {
      if (!module_set(m)) break;
      double f = 0;
      GetCtrlVal(p, MAIN_HOLD_OFF, &f);
      // The control shows 10 / n while the module stores the whole number n. The current n goes
      // along with the typed value to choose the new one.
      const int n = holdoff_step(f, read_module_parameter(m, MP_INP_HOLD).i);
      set_module_parameter(m, MP_INP_HOLD, par_int(n));
      // Read back and turned into the displayed value: n = 4 shows 2.5. The lower bound of 1
      // prevents a division by zero, so a stored 0 shows 10.
      SetCtrlVal(p, MAIN_HOLD_OFF, 10.0 / std::max(1, read_module_parameter(m, MP_INP_HOLD).i));
      break;
    }
    case MAIN_DAES: {
      int v = 0;
      GetCtrlVal(p, MAIN_DAES, &v);
      set_system_parameter(PR_DAES, par_int(v));
      g_prog.display_after_each_curve = static_cast<uint8_t>(prog_int(PR_DAES));
      SetCtrlVal(p, MAIN_DAES, static_cast<int>(g_prog.display_after_each_curve));
      // With the option off, display_decision may pass the old flag through, so a change during a
      // run starts again from 1 and not from an earlier 0.
      if (g_prog.measure_in_progress) g_prog.display_data = 1;
      break;
    }
    case MAIN_DIS_TIME: {
      double v = 0;
      GetCtrlVal(p, MAIN_DIS_TIME, &v);
      set_parameter(g_par.prog_params, PR_DIS_TIME, par_float(static_cast<float>(v)));
      g_prog.display_time = prog_float(PR_DIS_TIME);
      SetCtrlVal(p, MAIN_DIS_TIME, static_cast<double>(g_prog.display_time));
      break;
    }
    case MAIN_MODE: {
      int v = 0;
      GetCtrlVal(p, MAIN_MODE, &v);
      set_system_parameter(PR_MODE, par_int(v));
      SetCtrlVal(p, MAIN_MODE, static_cast<int>(g_par.meas_mode));
      // These two are written back with their own stored values, so that set_system_parameter
      // handles them again under the new mode. This has to come before g_par.points is used below.
      set_system_parameter(PR_POINT_ACT, read_parameter(g_par.prog_params, PR_POINT_ACT));
      set_system_parameter(PR_STEP_ACT, read_parameter(g_par.prog_params, PR_STEP_ACT));
      if (g_par.meas_mode == 2) {
        // Mode 2 takes the total time from its own parameter and, with more than one active
        // module, sends it through set_system_parameter again.
        g_par.all_time = prog_float(PR_ALL_TIME);
        if (g_mods.no_of_active_trv > 1)
          set_system_parameter(PR_ALL_TIME, par_float(g_par.all_time));
      } else {
        // g_par.points is one less than the number of points, as the MAIN_POINTS control shows
        // points + 1. With points = 9 and a col_time of 2 the total is 20.
        g_par.all_time = static_cast<float>(g_par.points + 1) * g_par.col_time;
      }
      // More than one point is drawn in display mode 0, a single point in mode 1. disp_mode is
      // stored before set_display_mode is called, in both directions.
      if (g_par.points > 0) {
        if (g_prog.disp_mode == 1) {
          g_prog.disp_mode = 0;
          set_display_mode(0);
        }
        set_axes_attributes();
        set_x_axis(p, MAIN_GRAPH);
        update_trace_attributes();
        update_display_attributes(&g_mem.disp2d_attr[0]);
        initialize_disp2d_cursors();
        invalidate_traces();
        display_all_traces();
      } else if (g_prog.disp_mode == 0) {
        g_prog.disp_mode = 1;
        set_display_mode(1);
        set_y_axis(p, MAIN_GRAPH);
        display_all_traces();
      }
      enable_meas_controls();
      // Accumulation is applied again under the new mode, and the control then shows g_par.accum
      // as it came out. The steps control can be used only while accumulation is on.
      set_system_parameter(PR_ACCUM, read_parameter(g_par.prog_params, PR_ACCUM));
      SetCtrlVal(p, MAIN_ACCUM, static_cast<int>(g_par.accum));
      dim(MAIN_STEPS, g_par.accum ? 0 : 1);
      if (g_par.meas_mode != 0) {
        SetCtrlVal(p, MAIN_POINTS, g_par.points + 1);
        dim(MAIN_CONFIG, 0);
      } else {
        dim(MAIN_CONFIG, 1);
      }
      break;
    }
    default:
      break;
  }
}

// ---- menu commands ----

int manage_bar(int from_2d, int item) {
  // The exit shortcut is off while a command runs and comes back at the end of the function. Cases
  // must therefore leave with break, not return. The result is 1 for the exit items and 0 for all
  // others; from_2d tells that the command came from the 2D trace window.
  set_exit_shortcut(0);
  g_ui.active_panel = mp();
  int result = 0;
  switch (item) {
    case MEASBAR_FILE_LOAD: {
      if (g_prog.measure_in_progress) break;  // refused while measuring
      // The empty bar stands in while the load panel is open, so no second menu command can be
      // chosen from this window. The real bar must be put back on every path.
      SetPanelMenuBar(mp(), g_ui.empty_bar);
      const int loaded = manage_load_panel(g_ui.active_panel);
      SetPanelMenuBar(mp(), mb());
      // para_changed is tested as well, so parameters that changed without a completed load still
      // reach the screen.
      if (loaded || g_prog.para_changed) {
        set_parameter(g_par.disp_params, DI_SIZE, par_int(g_ui.panel_size));
        update_trace_text();
        refresh_after_parameters();
      }
      break;
    }
    case MEASBAR_FILE_SAVE:
      SetPanelMenuBar(mp(), g_ui.empty_bar);
      manage_save_panel(g_ui.active_panel);
      SetPanelMenuBar(mp(), mb());
      // Saving alone needs no redraw; it happens if parameters were changed while the save panel
      // was open.
      if (g_prog.para_changed) refresh_after_parameters();
      break;
    case MEASBAR_FILE_PRINT:
      // From the 2D trace window the print acts on that window.
      if (from_2d && g_2d.panel > 0) g_ui.active_panel = g_2d.panel;
      manage_print_panel(g_ui.active_panel);
      break;
    case MEASBAR_MODULES_CTEST:
      if (g_prog.measure_in_progress) break;
      manage_test_panel(g_ui.active_panel);
      break;
    case MEASBAR_MODULES_INFO:
      trv_info(1);
      break;
    case MEASBAR_EXIT:
    case MEASBAR_EXIT_EXIT:
      result = 1;
      break;
    case MEASBAR_DISPLAY_DIS2D:
      initialize_meas_bar(1);
      // The 2D window gets this same function as its menu handler, so commands chosen there come
      // back here while this case is still waiting in manage_disp2d_panel.
      set_disp2d_menu(manage_bar);
      manage_disp2d_panel(g_ui.active_panel, mb());
      // Does part of refresh_after_parameters without the drawing. The traces are drawn once
      // further down, after set_2dgraph_attributes has been given the main panel again.
      if (g_prog.para_changed) {
        set_axes_attributes();
        initialize_meas_panel();
        update_display_attributes(&g_mem.disp2d_attr[0]);
        invalidate_traces();
        g_prog.para_changed = 0;
      }
      initialize_meas_bar(0);
      set_2dgraph_attributes(0, mp());
      display_all_traces();
      DisplayPanel(mp());
      break;
    case MEASBAR_DISPLAY_SIZE_SUBMENU_LARGE:
    case MEASBAR_DISPLAY_SIZE_SUBMENU_SMALL: {
      const bool large = item == MEASBAR_DISPLAY_SIZE_SUBMENU_LARGE;
      const int w = large ? 1024 : 640, h = large ? 740 : 460;
      // Height comes before width in this call. The panel goes to two pixels short of its size
      // first, then to the full size with content scaling off: for the large size 738 by 1022,
      // then 740 by 1024. Scaling is left on for resizing by the user.
      SetPanelSize(mp(), h - 2, w - 2);
      SetPanelAttribute(mp(), ATTR_SCALE_CONTENTS_ON_RESIZE, 0);
      SetPanelSize(mp(), h, w);
      SetPanelAttribute(mp(), ATTR_SCALE_CONTENTS_ON_RESIZE, 1);
      // Called directly so that the stored size, the DI_SIZE parameter and the check marks follow
      // the same path as a resize by the user.
      PanelCallback(mp(), EVENT_PANEL_SIZE, nullptr, 0, 0);
      break;
    }
    case MEASBAR_MEAS_START: {
      if (g_prog.measure_in_progress || g_mods.no_of_active_trv == 0) break;
      if (g_step.stepping_used) {
        // Keeps the devices that are both in use and due to move at some stage of the run. With
        // stepping_used = 3 and only stepping_after_each_point = 1, the mask is 1 and the second
        // device's position is not asked for.
        const unsigned mask = (g_par.stepping_at_start | g_par.stepping_after_each_point |
                               g_par.stepping_after_each_step | g_par.stepping_after_each_curve |
                               g_par.stepping_after_each_cycle | g_par.stepping_at_stop) &
                              g_step.stepping_used;
        if (!step_positions_ready(mask)) {
          GenericMessagePopup(
              "Warning", "Cannot start - current position of the stepping device is not defined",
              "Continue", nullptr, nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN1,
              VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN1);
          break;
        }
      }
      // The file checks apply to mode 1 with auto-save. They come before the hardware is started,
      // so a name that cannot be used stops the start and costs no data.
      if (g_par.meas_mode == 1 && g_par.autosave) {
        if (!in_data_dir(g_par.spec_fname, sizeof g_par.spec_fname)) {
          error("PATH_TOO_LONG", "auto-save");
          break;
        }
        char first[kTrvPathSize], last[kTrvPathSize];
        // Builds the names of the first and last file of the run. -1 means an unlimited number of
        // cycles, for which no last name exists, -2 a path that does not fit, and 0 that both
        // names are filled in.
        const int r = autosave_names(g_par.spec_fname, g_par.repeat_cycle, g_par.cycles, first,
                                     last, sizeof first);
        if (r == -1) {
          MessagePopup(
              "Warning",
              "You cannot save results to file while number of cycles is unlimited ( = 0)");
          break;
        }
        if (r == -2) {
          error("PATH_TOO_LONG", "auto-save");
          break;
        }
        // With repeat on, cycles = 4 gives 5. The count serves to tell a single file, whose dialog
        // needs no last name or per-cycle text, from a series.
        const int files = g_par.repeat_cycle ? g_par.cycles + 1 : 1;
        if (r == 0) {
          // From here on spec_fname is the first file of the series, and that is the file the
          // overwrite question below looks at.
          std::snprintf(g_par.spec_fname, sizeof g_par.spec_fname, "%s", first);
          // A forced start skips this dialog and the overwrite question, so it can go ahead
          // without a user.
          if (!g_prog.force_start) {
            const int dlg = LoadPanel(0, trv_uir_path().c_str(), SWARN);
            if (dlg <= 0) {
              error("LOAD_PANEL", "SWARN");
              break;
            }
            if (files == 1) {
              SetCtrlVal(dlg, SWARN_FIRST_TEXT, "After recording");
              for (int c : {SWARN_LAST_TEXT, SWARN_PER_CYCLE, SWARN_LAST})
                SetCtrlAttribute(dlg, c, ATTR_VISIBLE, 0);
            }
            SetCtrlVal(dlg, SWARN_LAST, last);
            char nc[16];
            std::snprintf(nc, sizeof nc, "%d", g_par.no_of_meas_curves);
            SetCtrlVal(dlg, SWARN_CURVES, nc);
            SetCtrlVal(dlg, SWARN_FIRST, first);
            bool go = false;
            if (InstallPopup(dlg) >= 0) {
              // Waits for a button of this dialog and passes over other events. An end of the
              // program asked for meanwhile leaves the loop with go still false, which counts as
              // cancel.
              for (;;) {
                int pp = 0, cc = 0;
                if (GetUserEvent(0, &pp, &cc) != EVENT_COMMIT || pp != dlg) {
                  if (g_prog.done) break;
                  continue;
                }
                if (cc == SWARN_START) {
                  go = true;
                  break;
                }
                if (cc == SWARN_CANCEL) break;
              }
              RemovePopup(0);
            }
            DiscardPanel(dlg);
            // Leaves the switch, so the start is given up but the exit shortcut is still restored.
            if (!go) break;
          }
        }
        if (!g_prog.force_start && file_there(g_par.spec_fname) &&
            !overwrite_file(mp(), g_par.spec_fname))
          break;
      }
      // Scanning starts switched on only if a device in use steps after each point, in mode 1 and
      // with display mode 0.
      g_prog.scanning = (g_prog.disp_mode == 0 && g_par.meas_mode == 1 &&
                         (g_step.stepping_used & g_par.stepping_after_each_point))
                            ? 1
                            : 0;
      // Set for large drawings: 8 traces of 4000 points make 32000 and set it, 4 such traces make
      // 16000 and do not.
      g_prog.change_mouse_cursor =
          static_cast<long>(g_mem.no_of_active_traces) * g_par.points > 30000 ? 1 : 0;
      g_prog.status_type = 0;
      // Cleared once the questions above have been passed, so the next start asks again unless it
      // is forced too.
      g_prog.force_start = 0;
      // 0 means the run did not start. The sleep policy, the running flag and the dimmed controls
      // below are left alone, so the window stays ready for another try.
      if (trv_start_measurement() == 0) break;
      SetSleepPolicy(g_prog.meas_sleep_policy);
      g_prog.measure_in_progress = 1;
      g_prog.data_from_file = 0;
      g_prog.display_data = 1;
      g_prog.led_cleared = 0;
      // measure_in_progress is set before the menu bar is rebuilt; the end of a run keeps the same
      // order.
      initialize_meas_bar(from_2d);
      dim(MAIN_MODE, 1);
      dim(MAIN_POINTS, 1);
      dim(MAIN_CONFIG, 1);
      display_all_traces();
      display_trv_status();
      break;
    }
    case MEASBAR_MEAS_STOP: {
      // Only asks for the stop. measure_in_progress stays set until meas_panel_pass sees status
      // 200, which restores the controls and draws what was measured. user_break is set before the
      // call so that the pass can tell this end from a normal one.
      g_prog.user_break = 2;
      g_prog.data_read = 0;
      g_par.trv_error = TRV_stop_measure();
      if (g_par.trv_error) error(trv_error_symbol(g_par.trv_error));
      break;
    }
    case MEASBAR_MEAS_SCAN:
      // The caption names what the next click will do, so it changes together with the flag.
      if (g_prog.scanning) {
        SetMenuBarAttribute(mb(), MEASBAR_MEAS_SCAN, ATTR_ITEM_NAME, "Start S__can");
        g_prog.scanning = 0;
      } else {
        SetMenuBarAttribute(mb(), MEASBAR_MEAS_SCAN, ATTR_ITEM_NAME, "Stop S__can");
        g_prog.scanning = 1;
      }
      break;
    default:
      break;
  }
  set_exit_shortcut(0x300);
  return result;
}

// ---- exit and panel callback ----

void ExitCallback(int, int, void*, int panel) {
  // A call for another panel ends the program at once, without the dialog, the warning or saving
  // the setup. For the main window the user is asked first.
  if (panel != g_ui.meas_panel) {
    g_prog.done = 1;
    return;
  }
  set_exit_shortcut(0);
  int save_setup = 1;
  const int dlg = LoadPanel(0, trv_uir_path().c_str(), EXIT);
  if (dlg <= 0) {
    error("LOAD_PANEL", "EXIT");
    // If the dialog cannot be loaded or shown, the program ends without asking, so that a missing
    // resource cannot keep it open.
    g_prog.done = 1;
    return;
  }
  SetCtrlVal(dlg, EXIT_SAVE_SETUP, 1);
  if (InstallPopup(dlg) < 0) {
    DiscardPanel(dlg);
    g_prog.done = 1;
    return;
  }
  int done = 0;
  for (;;) {
    int p = 0, c = 0;
    // Looked at before each wait, as a signal or a request from outside can set done while the
    // dialog is open.
    if (g_prog.done) break;
    if (GetUserEvent(0, &p, &c) != EVENT_COMMIT || p != dlg) continue;
    if (c == EXIT_EXIT) {
      done = 1;
      break;
    }
    if (c == EXIT_CANCEL) break;
    if (c == EXIT_SAVE_SETUP) GetCtrlVal(dlg, EXIT_SAVE_SETUP, &save_setup);
  }
  RemovePopup(0);
  DiscardPanel(dlg);
  set_exit_shortcut(0x300);
  // Returning here skips the unsaved-data question and the saving of the setup.
  if (g_prog.done || !done) return;  // ended meanwhile (signal, "Quit"), or cancelled
  if (g_mem.total_not_saved != 0) {
    // The second button, No, is the default, and anything but Yes returns to the window. The setup
    // has not been written at that point.
    int b = GenericMessagePopup("Warning",
                                "Measurement results are not saved ! - Do You still want to exit ?",
                                "Yes", "No", nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN2,
                                VAL_GENERIC_POPUP_BTN2, VAL_GENERIC_POPUP_BTN2);
    if (b != 1) return;
  }
  // The two sleep policies are packed into one parameter before the setup file is written, so that
  // the file holds the values in use.
  set_parameter(g_par.prog_params, PR_SLEEP,
                par_int(pr_sleep_from(g_prog.norm_sleep_policy, g_prog.meas_sleep_policy)));
  if (save_setup) save_setup_file(g_prog.auto_set_file);
  g_prog.done = 1;
}

// Ignores events of other panels and returns 0 throughout; what it finds is passed on through g_ui
// and g_prog.
int PanelCallback(int panel, int event, void* data, int, int) {
  if (panel != g_ui.meas_panel) return 0;
  switch (event) {
    case EVENT_CLOSE:
      ExitCallback(g_ui.meas_bar, MEASBAR_EXIT_EXIT, data, panel);
      break;
    case EVENT_PANEL_SIZE: {
      if (g_prog.disp_mode == 1) {
        set_display_mode(1);
        display_all_traces();
      }
      GetPanelAttribute(panel, ATTR_WIDTH, &g_ui.panel_width);
      GetPanelAttribute(panel, ATTR_HEIGHT, &g_ui.panel_height);
      // Width in the upper 16 bits, height in the lower: 1024 by 740 gives 67109604. This one
      // number is kept as DI_SIZE.
      g_ui.panel_size = (g_ui.panel_width << 16) | g_ui.panel_height;
      set_parameter(g_par.disp_params, DI_SIZE, par_int(g_ui.panel_size));
      // A mark needs an exact match of both sides, so a size dragged by hand leaves both items
      // unchecked.
      SetMenuBarAttribute(mb(), MEASBAR_DISPLAY_SIZE_SUBMENU_LARGE, ATTR_CHECKED,
                          g_ui.panel_width == 1024 && g_ui.panel_height == 740 ? 1 : 0);
      SetMenuBarAttribute(mb(), MEASBAR_DISPLAY_SIZE_SUBMENU_SMALL, ATTR_CHECKED,
                          g_ui.panel_width == 640 && g_ui.panel_height == 460 ? 1 : 0);
      break;
    }
    case EVENT_FILESDROPPED: {
      if (g_prog.measure_in_progress) break;
      std::vector<std::string> paths;
      GetDroppedFiles(&paths);
      if (paths.empty()) break;
      // Only the first dropped file is used. A path as long as the buffer is refused too, as the
      // closing zero needs one place; a shortened path would name another file.
      if (paths[0].size() >= sizeof client_fname) {
        error("PATH_TOO_LONG", "drop");
        break;
      }
      std::snprintf(client_fname, sizeof client_fname, "%s", paths[0].c_str());
      g_prog.cmd_load_file = 1;  // the loop's next pass loads it
      break;
    }
    default:
      break;
  }
  return 0;
}

// ---- the main loop ----

int meas_panel_pass() {
  // One round of the main loop: pending requests, one user event, module status, drawing. A
  // nonzero result tells the caller to stop.
  const int p = g_ui.meas_panel;
  if (g_prog.start_event_pending) {
    // Cleared before the start is tried, so a refused or failed start is not repeated on the next
    // pass.
    g_prog.start_event_pending = false;
    manage_bar(0, MEASBAR_MEAS_START);
  }
  trv_take_file_request();
  if (g_prog.cmd_load_file) {
    // A file handed over (-l, DDE, dropped): the load command reads it.
    // A request to end that came meanwhile ("Quit", a signal) stands.
    if (manage_bar(0, MEASBAR_FILE_LOAD) == 1) g_prog.done = 1;
    // Cleared after one try whatever came of it. During a run manage_bar refuses the load, and the
    // request ends there.
    g_prog.cmd_load_file = 0;
    if (g_prog.done) return 1;
  }
  int ep = 0, ec = 0;
  // Between runs the loop only waits for the user, a peer or its timers: a
  // quiet poll may sleep longer (woken at once by any of them). While a run
  // or a stepping device moves, the loop polls the modules at its level.
  const bool quiet = !g_prog.measure_in_progress && !g_step.stepping_in_progress &&
                     g_step.step_status == 0 && !g_prog.disp_status;
  SetIdleWait(quiet ? kTrvIdleWait : 0.0);
  const int ev = GetUserEvent(0, &ep, &ec);
  // Back to no waiting at once, so that the event loops of dialogs opened below do not inherit the
  // long wait.
  SetIdleWait(0.0);
  g_ui.active_panel = GetActivePanel();
  if (ev == EVENT_COMMIT && ep == p) handle_meas_control(ec);
  // A menu choice arrives as a commit with the menu bar's handle in place of a panel's.
  if (ev == EVENT_COMMIT && ep == g_ui.meas_bar) {
    if (manage_bar(0, ec) == 1) {
      g_prog.done = 1;
      return 1;
    }
  }
  // The handlers above may have set done; the modules are then no longer polled.
  if (g_prog.done) return 1;
  if (g_step.stepping_used) check_step_status();
  const int st = check_status();
  // Between runs the clock is renewed here. During a run acttime is compared as it stands, and
  // once display_time has passed since the last drawing a redraw is requested; it waits below for
  // data_read.
  if (!g_prog.measure_in_progress)
    g_prog.acttime = Timer();
  else if (g_prog.acttime - g_prog.disptime >= g_prog.display_time)
    g_prog.waiting_for_display = 1;
  // The LED and status displays are renewed about every half second, or at once while disp_status
  // is set.
  if (g_prog.acttime - g_prog.stoptime > 0.5 || g_prog.disp_status) {
    g_prog.stoptime = g_prog.acttime;
    display_led_state();
    display_trv_status();
  }
  // While a stepping device moves, fresh data is not handled here; a later pass can take it up
  // after the move.
  if (!g_step.stepping_in_progress && ((st & 0x1000) || st == 400)) {
    g_prog.measure_data_available = 1;
    g_prog.display_data =
        display_decision(st, g_prog.display_after_each_curve, g_prog.display_data);
    if (g_prog.display_data) {
      display_all_traces();
      g_prog.waiting_for_display = 0;
      g_prog.disptime = g_prog.acttime;
    }
    if (g_prog.disp_status) {
      g_prog.acttime = g_prog.stoptime = Timer();
      display_trv_status();
    }
  } else if (st == 200 && g_prog.measure_in_progress) {
    // Status 200 while the running flag is set marks the end of a run. The flag is cleared below,
    // so this clean-up happens once per run.
    int dimmed = 0;
    GetCtrlAttribute(p, MAIN_MODE, ATTR_DIMMED, &dimmed);
    // MAIN_MODE was dimmed at the start. The point and configuration controls come back for modes
    // 1 and 2, the ones that use them.
    if (dimmed) {
      dim(MAIN_MODE, 0);
      if (g_par.meas_mode == 1 || g_par.meas_mode == 2) {
        dim(MAIN_CONFIG, 0);
        dim(MAIN_POINTS, 0);
      }
    }
    dim_item(MEASBAR_MEAS_STOP, 1);
    int scan_dimmed = 0;
    GetMenuBarAttribute(mb(), MEASBAR_MEAS_SCAN, ATTR_DIMMED, &scan_dimmed);
    if (!g_prog.scanning && !scan_dimmed) {
      SetMenuBarAttribute(mb(), MEASBAR_MEAS_SCAN, ATTR_ITEM_NAME, "Stop S__can");
      g_prog.scanning = 1;
    }
    // After a stop by the user the flag is forced to 0, which makes the test below draw the final
    // data. Without a break, a flag of 1 skips that drawing.
    if (g_prog.user_break) g_prog.display_data = 0;
    g_prog.measure_data_available = 1;
    if (!g_prog.display_data) {
      display_all_traces();
      g_prog.waiting_for_display = 0;
      g_prog.display_data = 1;
    }
    g_prog.measure_in_progress = 0;
    initialize_meas_bar(0);
    SetSleepPolicy(g_prog.norm_sleep_policy);
  }
  // Both are needed: the display time has run out and new data has been read. If only the first
  // holds, the request stays set for a later pass.
  if (g_prog.waiting_for_display && g_prog.data_read) {
    display_all_traces();
    g_prog.waiting_for_display = 0;
    g_prog.data_read = 0;
    g_prog.disptime = g_prog.acttime;
  }
  return g_prog.done;
}

// Sets the window up and runs it until the program is to end. On a failure before the loop it
// stores exit code -1 and returns. A panel or bar loaded earlier is used again.
void manage_meas_panel() {
  apply_sleep_policy();
  g_prog.waiting_for_display = 0;
  g_prog.status_text[0] = '\0';
  g_mem.data_name[0] = '\0';
  g_prog.zoomlevel = 0;
  GetScreenSize(&g_ui.screen_height, &g_ui.screen_width);
  if (g_ui.meas_panel <= 0) {
    const int p = LoadPanel(0, trv_uir_path().c_str(), MAIN);
    if (p <= 0) {
      error("LOAD_PANEL", "MAIN");
      g_prog.exit_code = -1;
      return;
    }
    g_ui.meas_panel = p;
  }
  const int p = g_ui.meas_panel;
  // Shrinks the window to 640 by 460 on a small screen: 800 by 600 does so, 1280 by 720 does not.
  // A width of 0 skips the test. As in the size command, the last 10 pixels are added with content
  // scaling off.
  if (g_ui.screen_width > 0 && (g_ui.screen_width < 1000 || g_ui.screen_height < 720)) {
    SetPanelSize(p, 450, 630);
    SetPanelAttribute(p, ATTR_SCALE_CONTENTS_ON_RESIZE, 0);
    SetPanelSize(p, 460, 640);
    SetPanelAttribute(p, ATTR_SCALE_CONTENTS_ON_RESIZE, 1);
    SetPanelPos(p, 30, VAL_AUTO_CENTER);
  }
  GetPanelAttribute(p, ATTR_WIDTH, &g_ui.panel_width);
  GetPanelAttribute(p, ATTR_HEIGHT, &g_ui.panel_height);
  g_ui.panel_size = (g_ui.panel_width << 16) | g_ui.panel_height;
  set_parameter(g_par.disp_params, DI_SIZE, par_int(g_ui.panel_size));
  if (g_ui.meas_bar <= 0) {
    g_ui.empty_bar = NewMenuBar(0);
    const int bar = LoadMenuBar(p, trv_uir_path().c_str(), MEASBAR);
    if (bar <= 0) {
      error("LOAD_BAR", "MAIN");
      g_prog.exit_code = -1;
      return;
    }
    g_ui.meas_bar = bar;
  }
  SetPanelPos(p, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
  set_axes_attributes();
  for (double& c : g_prog.cur2d) c = 0.0;
  initialize_module_list();
  // The modules chosen at start-up are the ones in use, whatever an older
  // setup recorded; a setup loaded later switches them through MP_ACTIVE.
  for (int m = 0; m < kTrvMods; ++m)
    if (module_set(m))
      set_parameter(module_set(m), MP_ACTIVE,
                    par_int(g_mods.act_mod[static_cast<size_t>(m)] ? 1 : 0));
  update_trace_attributes();
  update_trace_text();
  initialize_meas_panel();
  if (g_prog.disp_mode == 1)
    set_trace_text();
  else
    initialize_disp2d_cursors();
  update_display_attributes(&g_mem.disp2d_attr[0]);
  EnableDragAndDrop(p);
  if (g_ui.info_panel > 0) HidePanel(g_ui.info_panel);
  if (DisplayPanel(p) < 0) {
    // The handle is zeroed with the discarded panel, so that nothing uses it and a later call
    // loads the panel anew.
    DiscardPanel(p);
    g_ui.meas_panel = 0;
    error("DISP_PANEL", "MAIN");
    g_prog.exit_code = -1;
    return;
  }
  SetMouseCursor(-1);
  // All four times start equal, so the differences taken in the first pass begin near 0 and no
  // redraw seems overdue.
  g_prog.acttime = g_prog.disptime = g_prog.stoptime = g_prog.starttime = Timer();
  while (!g_prog.done && meas_panel_pass() == 0) {
  }
  // Reached after the loop has ended, not after a failed set-up, and only with PR_USEMVR set.
  if (prog_int(PR_USEMVR)) switch_off_motors(3);
}

}  // namespace qv
