// Print panel (the main window or the 2D window, whole or its graph only,
// to the printer or into a PDF print file) and the overwrite question that
// the print panel, the ASCII converter and the Start command ask.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/limits.h"
#include "common/parmst.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "common/util_fun.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_fpanels.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_hooks.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

// State shared by the event loop of manage_print_panel, the size helpers and PrintCallback. panel
// is 0 while no print panel is loaded.
struct PrintState {
  int panel = 0;
  // Nonzero ends the event loop; PrintCallback sets it from outside the loop.
  int loop = 0;
  int landscape = 0;
  int paper_width = 0;  // printable paper in mm x 16
  int paper_height = 0;
  bool printing = false;  // a print or the overwrite question runs
};
PrintState g_pr;

// The paper is stored as portrait, so landscape swaps the two sides. A paper_width of 3040 and a
// paper_height of 4432 allow 190 mm upright and 277 mm when turned.
float max_width_mm() {
  return static_cast<float>(g_pr.landscape ? g_pr.paper_height : g_pr.paper_width) / 16.0f;
}
float max_height_mm() {
  return static_cast<float>(g_pr.landscape ? g_pr.paper_width : g_pr.paper_height) / 16.0f;
}

void store_int(int id, int v) { set_parameter(g_par.prog_params, id, par_int(v)); }
void store_float(int id, float v) { set_parameter(g_par.prog_params, id, par_float(v)); }

void show_sizes(int pp) {
  SetCtrlVal(pp, PRINT_WIDTH, static_cast<double>(prog_float(PR_PWIDTH)));
  SetCtrlVal(pp, PRINT_HEIGHT, static_cast<double>(prog_float(PR_PHEIGH)));
}

// With always false a size is rewritten only when it exceeds the paper; with true both are brought
// into range. The paper sizes and the landscape flag must be set before the call.
void limit_sizes(bool always) {
  const float w = prog_float(PR_PWIDTH), h = prog_float(PR_PHEIGH);
  if (always || w > max_width_mm()) store_float(PR_PWIDTH, limf(w, 0.0f, max_width_mm()));
  if (always || h > max_height_mm()) store_float(PR_PHEIGH, limf(h, 0.0f, max_height_mm()));
}

// Translates the stored settings into print attributes: -1 stands for the whole paper, 0 for a
// height that follows from the width. A width of 100 mm with automatic height gives w = 1600 and h
// = 0.
void set_dimensions(int pp) {
  const int full = prog_int(PR_PFULL), autoh = prog_int(PR_PAUTO);
  int w = -1, h = -1;
  if (full) {
    h = autoh ? 0 : -1;
  } else {
    w = static_cast<int>(prog_float(PR_PWIDTH) * 16.0f);
    h = autoh ? 0 : static_cast<int>(prog_float(PR_PHEIGH) * 16.0f);
  }
  // The run-time's print area is the printed image on the page as it is
  // turned: the user's width is the image's width in either orientation.
  SetPrintAttribute(ATTR_PRINT_AREA_WIDTH, w);
  SetPrintAttribute(ATTR_PRINT_AREA_HEIGHT, h);
  SetCtrlAttribute(pp, PRINT_WIDTH, ATTR_DIMMED, full ? 1 : 0);
  // The height cannot be edited with automatic height either, since the field would have no
  // effect.
  SetCtrlAttribute(pp, PRINT_HEIGHT, ATTR_DIMMED, full || autoh ? 1 : 0);
}

void set_color_mode(int v) { SetPrintAttribute(ATTR_COLOR_MODE, std::clamp(v, VAL_BW, VAL_COLOR)); }

// The print file name completed against the data directory, at most the
// text parameter's capacity; false (and the name kept) when it would not fit.
bool store_file_name(const char* typed) {
  char name[kTrvPathSize] = {};
  if (std::strlen(typed) >= sizeof name) return false;
  std::snprintf(name, sizeof name, "%s", typed);
  if (set_print_file_extension(name, sizeof name) != 0) return false;
  if (!in_data_dir(name, sizeof name)) return false;
  get_dir(name, g_prog.pdata_dir, nullptr);
  // Checked on the completed name, because extension and folder make it longer than what was
  // typed. PR_PFNAME keeps its old value on failure.
  if (std::strlen(name) >= static_cast<size_t>(kParTextSize)) return false;
  set_parameter(g_par.prog_params, PR_PFNAME, par_text(name));
  return true;
}

// 1 printed, 0 not (the panel stays open).
int do_print(int pp, int target) {
  char name[kTrvPathSize] = {};
  std::snprintf(name, sizeof name, "%s", read_parameter(g_par.prog_params, PR_PFNAME).text);
  in_data_dir(name, sizeof name);
  get_dir(name, g_prog.pdata_dir, nullptr);
  if (std::strlen(name) < static_cast<size_t>(kParTextSize))
    set_parameter(g_par.prog_params, PR_PFNAME, par_text(name));
  char full[kTrvPathSize] = {};
  const bool have = _fullpath(full, name, sizeof full) != nullptr;
  const int to_file = prog_int(PR_PF);
  // Leaves before printing is set, so there is no flag to clear on this way out.
  if (to_file && !have) return 0;
  // The question and the print's own dialogs take the focus: that does not end the panel.
  g_pr.printing = true;
  if (have && to_file && FileExists(full, nullptr) && !overwrite_file(pp, full)) {
    // Pending focus events are handled while printing is still true, so PrintCallback ignores
    // them. Clearing the flag first could let them close the panel.
    ProcessSystemEvents();
    g_pr.printing = false;
    return 0;
  }
  const char* file = to_file ? full : "";
  const int scaling = prog_int(PR_PFULL) ? VAL_SCALE_TO_PAGE : VAL_FULL_SCALE;
  int r = 0;
  // The graph is addressed as MAIN_GRAPH whichever window is the target, so a target window needs
  // its graph under that id.
  if (prog_int(PR_PWHAT) != 0)
    r = PrintCtrl(target, MAIN_GRAPH, file, scaling, 1);
  else
    r = PrintPanel(target, file, scaling, VAL_VISIBLE_AREA, 1);
  ProcessSystemEvents();
  g_pr.printing = false;
  // Bit 0x400 counts as not printed, just like a negative result, and the panel stays open for
  // another try.
  return (r & 0x400) || r < 0 ? 0 : 1;
}

}  // namespace

// Replaces or appends the extension: run.txt becomes run.PRT, and plots.v2/run becomes
// plots.v2/run.PRT because that dot belongs to the folder. Returns -1 with name unchanged when the
// result does not fit.
int set_print_file_extension(char* name, size_t size) {
  std::string s = name;
  const size_t dot = s.rfind('.');
  if (dot == std::string::npos || s.find('/', dot) != std::string::npos)
    s += ".PRT";
  else
    s = s.substr(0, dot) + ".PRT";
  if (s.size() >= size) return -1;
  std::snprintf(name, size, "%s", s.c_str());
  return 0;
}

// Closes the panel when the focus moves to another panel. It only hides it and sets loop;
// manage_print_panel then leaves its event loop, discards the panel and returns 0.
int PrintCallback(int panel, int event, void*, int data1, int) {
  if (panel != g_pr.panel || event != EVENT_LOST_FOCUS || g_pr.printing) return 0;
  // Only another panel of the program ends the panel; a dialog of the view does not.
  if (data1 > 0 && data1 != panel) {
    HidePanel(panel);
    g_pr.loop = 1;
  }
  return 0;
}

// Loads the panel, fills it from the stored parameters and runs its own event loop until it is
// closed. Returns 1 after a print, 0 when closed without one and -1 when the panel cannot be
// loaded or shown.
int manage_print_panel(int target) {
  g_pr.loop = 0;
  if (g_pr.panel > 0) DiscardPanel(g_pr.panel);
  g_pr.panel = LoadPanel55(0, trv_uir_path().c_str(), PRINT);
  if (g_pr.panel <= 0) {
    g_pr.panel = 0;
    error("LOAD_PANEL", "PRINT");
    return -1;
  }
  const int pp = g_pr.panel;
  SetPrintAttribute(ATTR_XRESOLUTION, -1);
  SetPrintAttribute(ATTR_YRESOLUTION, -1);
  SetPrintAttribute(ATTR_XOFFSET, -1);
  SetPrintAttribute(ATTR_YOFFSET, -1);
  SetPrintAttribute(ATTR_DUPLEX, VAL_SIMPLEX);
  SetPrintAttribute(ATTR_PRINT_FIT_TO_PAGE, 1);
  SetCtrlVal(pp, PRINT_WHAT, prog_int(PR_PWHAT) ? 1 : 0);
  SetCtrlVal(pp, PRINT_TO_FILE, prog_int(PR_PF));
  SetCtrlAttribute(pp, PRINT_FILE, ATTR_DIMMED, prog_int(PR_PF) ? 0 : 1);
  SetCtrlVal(pp, PRINT_FILE, read_parameter(g_par.prog_params, PR_PFNAME).text);
  g_pr.landscape = prog_int(PR_PORIEN) ? 1 : 0;
  SetCtrlVal(pp, PRINT_ORIENT, g_pr.landscape);
  SetPrintAttribute(ATTR_ORIENTATION, g_pr.landscape + 1);
  SetCtrlVal(pp, PRINT_EJECT, prog_int(PR_PEJECT));
  SetPrintAttribute(ATTR_EJECT_AFTER, prog_int(PR_PEJECT) ? 1 : 0);
  // The paper: the run-time's validated whole-paper area, portrait.
  SetPrintAttribute(ATTR_ORIENTATION, VAL_PORTRAIT);
  SetPrintAttribute(ATTR_PRINT_AREA_WIDTH, -1);
  SetPrintAttribute(ATTR_PRINT_AREA_HEIGHT, -1);
  GetPrintAttribute(ATTR_PRINT_AREA_WIDTH, &g_pr.paper_width);
  GetPrintAttribute(ATTR_PRINT_AREA_HEIGHT, &g_pr.paper_height);
  // The user's orientation comes back only after the paper was read as portrait; max_width_mm and
  // max_height_mm do the swapping, and a landscape reading would be swapped twice.
  SetPrintAttribute(ATTR_ORIENTATION, g_pr.landscape + 1);
  limit_sizes(false);
  show_sizes(pp);
  SetCtrlVal(pp, PRINT_AUTO, prog_int(PR_PAUTO));
  SetCtrlVal(pp, PRINT_FULL, prog_int(PR_PFULL));
  set_dimensions(pp);
  SetCtrlVal(pp, PRINT_COLOUR, prog_int(PR_PCOL));
  set_color_mode(prog_int(PR_PCOL));
  int top = 0, left = 0, sh = 0, sw = 0, ph = 0, pw = 0;
  GetPanelAttribute(target, ATTR_TOP, &top);
  GetPanelAttribute(target, ATTR_LEFT, &left);
  GetScreenSize(&sh, &sw);
  GetPanelAttribute(pp, ATTR_HEIGHT, &ph);
  GetPanelAttribute(pp, ATTR_WIDTH, &pw);
  top += 550;
  left += 200;
  // Keeps the panel on the screen: a target at 300 gives top 850, and with a panel height of 300
  // on a screen of 1080 it moves up to 740.
  if (sh > 0 && top + ph > sh) top = std::max(0, sh - ph - 40);
  if (sw > 0 && left + pw > sw) left = std::max(0, sw - pw);
  SetPanelPos(pp, top, left);
  if (DisplayPanel(pp) < 0) {
    DiscardPanel(pp);
    g_pr.panel = 0;
    error("DISP_PANEL", "PRINT");
    return -1;
  }
  const int sleep = GetSleepPolicy();
  SetSleepPolicy(VAL_SLEEP_MORE);
  int result = 0;
  while (g_pr.loop == 0) {
    int p = 0, c = 0;
    const int ev = GetUserEvent(0, &p, &c);
    // Checked on each pass, so the end of the program is not held up by an open print panel.
    if (g_prog.done) break;
    if (ev != EVENT_COMMIT || p != pp) continue;
    switch (c) {
      case PRINT_WHAT: {
        int v = 0;
        GetCtrlVal(pp, PRINT_WHAT, &v);
        store_int(PR_PWHAT, v);
        break;
      }
      case PRINT_TO_FILE: {
        int v = 0;
        GetCtrlVal(pp, PRINT_TO_FILE, &v);
        store_int(PR_PF, v ? 1 : 0);
        SetCtrlAttribute(pp, PRINT_FILE, ATTR_DIMMED, v ? 0 : 1);
        break;
      }
      case PRINT_FILE: {
        std::string typed;
        GetCtrlVal(pp, PRINT_FILE, &typed);
        if (!store_file_name(typed.c_str()))
          MessagePopup("Print",
                       "The print file name is too long: at most 255 characters with its folder.");
        // Shows the stored name, which is the completed one after success and the previous one
        // after a refusal.
        SetCtrlVal(pp, PRINT_FILE, read_parameter(g_par.prog_params, PR_PFNAME).text);
        break;
      }
      case PRINT_ORIENT: {
        int v = 0;
        GetCtrlVal(pp, PRINT_ORIENT, &v);
        store_int(PR_PORIEN, v ? 1 : 0);
        g_pr.landscape = v ? 1 : 0;
        SetPrintAttribute(ATTR_ORIENTATION, g_pr.landscape + 1);
        // The limits have changed sides. A width of 250 mm set in landscape is cut to 190 mm on
        // portrait paper of 190 by 277 mm, and turning back does not restore it.
        limit_sizes(true);
        show_sizes(pp);
        set_dimensions(pp);
        break;
      }
      case PRINT_COLOUR: {
        int v = 0;
        GetCtrlVal(pp, PRINT_COLOUR, &v);
        store_int(PR_PCOL, v);
        set_color_mode(v);
        break;
      }
      case PRINT_WIDTH:
      case PRINT_HEIGHT: {
        double v = 0;
        GetCtrlVal(pp, c, &v);
        if (c == PRINT_WIDTH)
          store_float(PR_PWIDTH, limf(static_cast<float>(v), 0.0f, max_width_mm()));
        else
          store_float(PR_PHEIGH, limf(static_cast<float>(v), 0.0f, max_height_mm()));
        show_sizes(pp);
        set_dimensions(pp);
        break;
      }
      case PRINT_FULL:
      case PRINT_AUTO: {
        int v = 0;
        GetCtrlVal(pp, c, &v);
        store_int(c == PRINT_FULL ? PR_PFULL : PR_PAUTO, v ? 1 : 0);
        set_dimensions(pp);
        break;
      }
      case PRINT_EJECT: {
        int v = 0;
        GetCtrlVal(pp, PRINT_EJECT, &v);
        store_int(PR_PEJECT, v ? 1 : 0);
        SetPrintAttribute(ATTR_EJECT_AFTER, v ? 1 : 0);
        break;
      }
      case PRINT_PRINT:
        if (do_print(pp, target)) {
          result = 1;
          g_pr.loop = 1;
        }
        break;
      case PRINT_CANCEL:
        result = 0;
        g_pr.loop = 1;
        break;
      default:
        break;
    }
  }
  SetSleepPolicy(sleep);
  // pp is still a loaded panel here even after PrintCallback, which merely hides it.
  DiscardPanel(pp);
  g_pr.panel = 0;
  return result;
}

// Asks in a popup with its own event loop. Only Yes returns 1; No, a failed load or popup and the
// end of the program return 0, so callers leave the existing file alone.
int overwrite_file(int parent, const char* name) {
  const int op = LoadPanel55(0, trv_uir_path().c_str(), OVER);
  if (op <= 0) {
    error("LOAD_PANEL", "OVER");
    return 0;
  }
  char text[kTrvPathSize + 32];
  std::snprintf(text, sizeof text, "File  %s exists", name ? name : "");
  SetCtrlVal(op, OVER_TEXT, text);
  SetPanelPos(op, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
  int result = 0;
  if (InstallPopup(op) >= 0) {
    // The focus starts on No, so a hasty key press does not choose to replace the file.
    SetActiveCtrl(op, OVER_NO);
    for (;;) {
      int p = 0, c = 0;
      const int ev = GetUserEvent(0, &p, &c);
      if (g_prog.done) break;
      if (ev != EVENT_COMMIT || p != op) continue;
      if (c == OVER_YES) {
        result = 1;
        break;
      }
      if (c == OVER_NO) break;
    }
    RemovePopup(0);
  }
  DiscardPanel(op);
  if (parent > 0) SetActivePanel(parent);
  return result;
}

}  // namespace qv
