/*
 * Shows the state of the modules, either as the start-up panel, where the mode and the modules in
 * use are chosen, or as a read-only about panel. grt_info loads the panels, lets init_grt_info
 * fill them and runs the event loop; applying a choice calls GRT_set_mode, reads the module data
 * back, drops modules that cannot be used and fills the panel again. The choice is held in act_mod
 * with its count in no_of_active_grt, and the two must change together. grt_state_line builds a
 * module's line from mod_info and module_type_txt, which therefore have to be refreshed first.
 */
#include "detector/program/grt_info.h"

#include <cstdio>
#include <cstring>

#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "detector/driver/grt_fun.h"
#include "detector/program/grt_state.h"
#include "detector/program/grt_syst.h"
#include "platform/rt/ui/rt_ui.h"
#include "uir/grt_meas_uir.h"

namespace qv {

namespace {

constexpr int kBlack = 0x000000;
constexpr int kGreen = 0x008000;
constexpr int kRed = 0xFF0000;

// The position in this table and the next is the module index; grt_info searches this one to find
// which module a clicked box belongs to.
constexpr int kUseCtrl[kGrtMods] = {MODLIST_USE_0, MODLIST_USE_1, MODLIST_USE_2, MODLIST_USE_3,
                                    MODLIST_USE_4, MODLIST_USE_5, MODLIST_USE_6, MODLIST_USE_7};
constexpr int kLineCtrl[kGrtMods] = {MODLIST_LINE_0, MODLIST_LINE_1, MODLIST_LINE_2,
                                     MODLIST_LINE_3, MODLIST_LINE_4, MODLIST_LINE_5,
                                     MODLIST_LINE_6, MODLIST_LINE_7};

// An indicator merely displays its value, so the user can change only boxes that are set to hot.
void set_operable(int panel, int ctrl, bool on) {
  SetCtrlAttribute(panel, ctrl, ATTR_CTRL_MODE, on ? VAL_HOT : VAL_INDICATOR);
}

void dim_ok_apply(int panel) {
  const int dim = g_grt.no_of_active_grt != 0 ? 0 : 1;
  SetCtrlAttribute(panel, INFO_OK, ATTR_DIMMED, dim);
  SetCtrlAttribute(panel, INFO_APPLY, ATTR_DIMMED, dim);
}

// Returns a reference so that grt_info can also store and clear the handle through it. The list is
// a child of the info panel, and both handles are cleared together.
int& list_panel() { return g_grt.meas_panel[2]; }

}  // namespace

std::string grt_uir_path() { return g_grt.program_dir + kGrtUir; }

void get_grt_module_type_txt(int module) {
  if (module < 0 || module >= kGrtMods) return;
  const _GRTModInfo& mi = g_grt.mod_info[static_cast<size_t>(module)];
  const char* name = "unknown";
  // Type 100 covers two names, told apart by the serial number: one starting with "8A" or "8a"
  // gives GRT-110, any other GRT-100. Other types read "unknown".
  if (mi.module_type == 100)
    name = (mi.serial_no[0] == '8' && (mi.serial_no[1] == 'A' || mi.serial_no[1] == 'a'))
               ? "GRT-110"
               : "GRT-100";
  std::snprintf(g_grt.module_type_txt[static_cast<size_t>(module)].data(), kGrtTypeTxtSize, "%s",
                name);
}

GrtInfoText grt_state_line(int i, int16_t d) {
  const _GRTModInfo& mi = g_grt.mod_info[static_cast<size_t>(i)];
  const char* name = g_grt.module_type_txt[static_cast<size_t>(i)].data();
  // serial_no need not end in a zero byte; the copy is one byte longer and zeroed, so it can be
  // printed as a string.
  char sn[sizeof mi.serial_no + 1] = {};
  std::memcpy(sn, mi.serial_no, sizeof mi.serial_no);
  const int n = i + 1;
  const bool active = g_grt.act_mod[static_cast<size_t>(i)] != 0;
  char buf[256];
  GrtInfoText r;
  r.color = kBlack;
  if (mi.module_type == -1) {
    std::snprintf(buf, sizeof buf, "M%d -  Not found", n);
  } else {
    switch (mi.init) {
      case 0:
        // d is the driver's mode, 0 for hardware. Bus, slot and serial number are shown in that
        // mode only; a simulated module just reads "No errors" when active.
        if (d == 0) {
          std::snprintf(buf, sizeof buf, "M%d -  %s  S/N %s, bus %d, slot %d", n, name, sn,
                        mi.bus_number, mi.slot_number);
          r.color = active ? kGreen : kBlack;
        } else if (active) {
          std::snprintf(buf, sizeof buf, "M%d -  %s  No errors", n, name);
          r.color = kGreen;
        } else {
          std::snprintf(buf, sizeof buf, "M%d -  Not found", n);
        }
        break;
      case -1:
        if (mi.base_adr != 0)
          std::snprintf(buf, sizeof buf, "M%d -  %s  Init not done, S/N %s, bus %d, slot %d", n,
                        name, sn, mi.bus_number, mi.slot_number);
        else
          std::snprintf(buf, sizeof buf, "M%d -  %s  Init not done", n, name);
        break;
      case -2:
        std::snprintf(buf, sizeof buf, "M%d -  %s  Wrong EEPROM checksum, bus %d, slot %d", n, name,
                      mi.bus_number, mi.slot_number);
        r.color = kRed;
        break;
      case -3:
        std::snprintf(buf, sizeof buf, "M%d -  Windriver init. error", n);
        r.color = kRed;
        break;
      case -4:
        std::snprintf(buf, sizeof buf, "M%d -  %s  already in use, S/N %s, bus %d, slot %d", n,
                      name, sn, mi.bus_number, mi.slot_number);
        r.color = kRed;
        break;
      default:
        std::snprintf(buf, sizeof buf, "M%d -  %s Unknown init. error, S/N %s, bus %d, slot %d", n,
                      name, sn, mi.bus_number, mi.slot_number);
        r.color = kRed;
        break;
    }
  }
  r.text = buf;
  return r;
}

// first is 1 when the panel is being opened, which also sets up Apply and the settings file name,
// and 0 for a refill after a change. A nonzero about makes the boxes display-only.
void init_grt_info(int first, int about, int16_t mode) {
  const int panel = g_grt.info_panel;
  const int child = list_panel();
  g_grt.no_of_ok_grt = 0;
  int found = 0, kernel_errors = 0;
  // d, asked from the driver, decides the wording, while the caller's mode decides which boxes can
  // be clicked.
  const int16_t d = GRT_get_mode();
  for (int i = 0; i < kGrtMods; ++i) {
    const size_t k = static_cast<size_t>(i);
    _GRTModInfo& mi = g_grt.mod_info[k];
    GRT_get_module_info(static_cast<int16_t>(i), &mi);
    SetCtrlVal(child, kUseCtrl[i], g_grt.act_mod[k] ? 1 : 0);
    if (mi.module_type == -1) {
      const GrtInfoText l = grt_state_line(i, d);
      SetCtrlVal(child, kLineCtrl[i], l.text.c_str());
      SetCtrlAttribute(child, kLineCtrl[i], ATTR_TEXT_COLOR, kBlack);
      // A module without a card can still be chosen for simulation, but not in hardware mode.
      set_operable(child, kUseCtrl[i], mode != 0 && about == 0);
      continue;
    }
    // The first active module found becomes the current one if there is none yet.
    if (g_grt.mod_no == -1 && g_grt.act_mod[k]) g_grt.mod_no = static_cast<int16_t>(i);
    set_operable(child, kUseCtrl[i], about == 0);
    get_grt_module_type_txt(i);
    // found counts the modules whose start was tried, no_of_ok_grt those that succeeded. With init
    // values 0, 0 and -2 they are 3 and 2, and the difference turns the summary below red.
    if (mi.init != -1) ++found;
    if (mi.init == 0) ++g_grt.no_of_ok_grt;
    if (mi.init == -3) {
      ++kernel_errors;
      if (mode == 0) set_operable(child, kUseCtrl[i], false);
    }
    // Values outside -4 to 0 are unknown errors, and such a module cannot be chosen.
    if (mi.init > 0 || mi.init < -4) set_operable(child, kUseCtrl[i], false);
    const GrtInfoText l = grt_state_line(i, d);
    SetCtrlVal(child, kLineCtrl[i], l.text.c_str());
    SetCtrlAttribute(child, kLineCtrl[i], ATTR_TEXT_COLOR, l.color);
  }
  if (kernel_errors && about == 0) {
    char text[1001] = {};
    // The size passed is one less than the buffer, so the last byte stays zero.
    GRT_get_error_string(16, text, sizeof text - 1);
    // Only a text from the kernel driver is longer than the table's own.
    if (std::strlen(text) > 18) {
      output_error_to_file(text, 'E');
      MessagePopup("WinDriver Error", text);
    }
  }
  const int color = g_grt.no_of_active_grt != 0 && found == g_grt.no_of_ok_grt ? kGreen : kRed;
  SetCtrlAttribute(panel, INFO_MODE_LINE, ATTR_TEXT_COLOR, color);
  SetCtrlAttribute(panel, INFO_ACTIVE_COUNT, ATTR_TEXT_COLOR, color);
  char count[64];
  std::snprintf(count, sizeof count, "Number of active modules = %d", g_grt.no_of_active_grt);
  SetCtrlVal(panel, INFO_ACTIVE_COUNT, count);
  std::string title = d == 0 ? " Hardware Mode" : " Simulation Mode";
  SetCtrlAttribute(panel, INFO_OK, ATTR_DIMMED, g_grt.no_of_active_grt != 0 ? 0 : 1);
  if (first == 1) {
    if (about == 0) {
      if (g_grt.no_of_active_grt == 0 && g_grt.hard_possible == 0) {
        title = " Entering Simulation Mode ";
        // Only the box is ticked here; act_mod follows when OK reads the boxes. OK has to be
        // enabled by hand, since the active count is still 0.
        SetCtrlVal(child, kUseCtrl[0], 1);
        SetCtrlAttribute(panel, INFO_OK, ATTR_DIMMED, 0);
      }
      SetCtrlAttribute(panel, INFO_APPLY, ATTR_VISIBLE, 1);
    } else {
      SetCtrlAttribute(panel, INFO_APPLY, ATTR_VISIBLE, 0);
    }
    SetCtrlVal(panel, INFO_INI_FILE, g_grt.grt_ini_file.c_str());
  }
  SetCtrlVal(panel, INFO_MODE_LINE, title.c_str());
  int dimmed = 1;
  // Several branches above may have changed the dimming, so the final state is asked back before
  // OK gets the focus.
  GetCtrlAttribute(panel, INFO_OK, ATTR_DIMMED, &dimmed);
  if (!dimmed) SetActiveCtrl(panel, INFO_OK);
  if (about == 0) GRT_set_mode(mode, 0, g_grt.act_mod.data());
}

// Returns 1 if the panel cannot be shown, on Exit, or if the program ends during the start-up
// choice. OK at start-up returns the result of GRT_set_mode, and closing the about panel gives 0.
int grt_info(int about) {
  if (g_grt.info_panel == 0) {
    const int p = LoadPanel55(0, grt_uir_path().c_str(), INFO);
    if (p <= 0) {
      error("LOAD_PANEL", "INFO");
      return 1;
    }
    SetCtrlVal(p, INFO_VERSION, kGrtVersionText);
    const int c = LoadPanel55(p, grt_uir_path().c_str(), MODLIST);
    if (c <= 0) {
      DiscardPanel(p);
      error("LOAD_PANEL", "INFO");
      return 1;
    }
    // The handles are stored only after both panels have loaded, so a nonzero info_panel implies a
    // valid list panel.
    g_grt.info_panel = p;
    list_panel() = c;
  }
  const int panel = g_grt.info_panel;
  const int child = list_panel();
  int16_t mode = GRT_get_mode();
  g_grt.hard_possible = mode == 0 && g_grt.total_no_of_grt != 0 ? 1 : 0;
  init_grt_info(1, about, mode);
  SetCtrlAttribute(panel, INFO_APPLY, ATTR_DIMMED, 1);
  int exit_visible = 0;
  GetCtrlAttribute(panel, INFO_EXIT, ATTR_VISIBLE, &exit_visible);
  int shown = 0;
  if (about) {
    SetPanelAttribute(panel, ATTR_HEIGHT, 390);
    SetCtrlAttribute(panel, INFO_MODE, ATTR_VISIBLE, 0);
    // Whether Exit is visible tells which layout the panel has now. Tying the shift of OK to it
    // keeps a panel that is still loaded from being shifted twice.
    if (exit_visible) {
      SetPanelAttribute(panel, ATTR_CLOSE_CTRL, INFO_OK);
      SetCtrlAttribute(panel, INFO_EXIT, ATTR_VISIBLE, 0);
      int left = 0;
      GetCtrlAttribute(panel, INFO_OK, ATTR_LEFT, &left);
      SetCtrlAttribute(panel, INFO_OK, ATTR_LEFT, left - 170);
    }
    // Escape closes the panel, as it closes the other dialogs.
    SetCtrlAttribute(panel, INFO_OK, ATTR_SHORTCUT_KEY, VAL_ESC_VKEY);
    DisplayPanel(child);
    shown = InstallPopup(panel);
  } else {
    // An earlier choice in sim_switch comes first, then a simulation mode already set in the
    // driver, then hardware if possible, else 100.
    const int sel = g_grt.sim_switch      ? g_grt.sim_switch
                    : mode                ? mode
                    : g_grt.hard_possible ? 0
                                          : 100;
    SetCtrlVal(panel, INFO_MODE, sel);
    SetCtrlAttribute(panel, INFO_OK, ATTR_SHORTCUT_KEY, 0);  // no start-up choice by Escape
    if (!exit_visible) {
      SetCtrlAttribute(panel, INFO_EXIT, ATTR_VISIBLE, 1);
      SetPanelAttribute(panel, ATTR_CLOSE_CTRL, INFO_EXIT);
      int left = 0;
      GetCtrlAttribute(panel, INFO_OK, ATTR_LEFT, &left);
      SetCtrlAttribute(panel, INFO_OK, ATTR_LEFT, left + 80);
    }
    if (sel != 0)
      for (int i = 0; i < kGrtMods; ++i) set_operable(child, kUseCtrl[i], true);
    DisplayPanel(child);
    shown = DisplayPanel(panel);
  }
  if (shown < 0) {
    DiscardPanel(panel);
    g_grt.info_panel = 0;
    list_panel() = 0;
    error("DISP_PANEL", "INFO");
    return 1;
  }
  int previous = 0;
  GetCtrlVal(panel, INFO_MODE, &previous);
  // chosen is the mode the next OK or Apply will set; previous is the last accepted entry of the
  // mode control, kept so that a refused one can be undone.
  int16_t chosen = static_cast<int16_t>(previous);
  int result = 0;
  bool done = false, force_use = false, take_faulty = false;
  while (!done) {
    if (g_grt.done) {  // the program is ending while the panel is open
      result = about ? 0 : 1;
      break;
    }
    int p = 0, c = 0;
    if (GetUserEvent(0, &p, &c) != EVENT_COMMIT) continue;
    if (p == panel) {
      if (c == INFO_EXIT) {
        done = true;
        result = 1;
      } else if ((c == INFO_OK || c == INFO_APPLY) && about) {
        done = true;
      } else if (c == INFO_OK || c == INFO_APPLY) {
        // The selection is counted afresh from the boxes, which also picks up a box that
        // init_grt_info ticked without a click.
        g_grt.no_of_active_grt = 0;
        for (int i = 0; i < kGrtMods; ++i) {
          int v = 0;
          GetCtrlVal(child, kUseCtrl[i], &v);
          g_grt.act_mod[static_cast<size_t>(i)] = v ? 1 : 0;
          if (v) ++g_grt.no_of_active_grt;
        }
        bool accepted = false;
        if (g_grt.no_of_active_grt == 0) {
          error("GRT_NO_ACT_MOD");
        } else {
          result = GRT_set_mode(chosen, force_use ? 1 : 0, g_grt.act_mod.data());
          accepted = true;
          for (int i = 0; i < kGrtMods; ++i) {
            const size_t k = static_cast<size_t>(i);
            if (!g_grt.act_mod[k]) continue;
            _GRTModInfo& mi = g_grt.mod_info[k];
            GRT_get_module_info(static_cast<int16_t>(i), &mi);
            // A module stays selected only if it is in use by this program and started without
            // error, or if a faulty one was ticked on purpose. Dropping one clears accepted, which
            // keeps the panel open even after OK.
            if (mi.in_use != 1 || (mi.init != 0 && !take_faulty)) {
              g_grt.act_mod[k] = 0;
              --g_grt.no_of_active_grt;
              SetCtrlVal(child, kUseCtrl[i], 0);
              accepted = false;
            }
          }
          if (result >= 0) init_system(nullptr);
          // Both permissions hold for one attempt; the box has to be ticked again to renew them.
          force_use = take_faulty = false;
          // The mode is taken from the driver, not from the request, so the panel and the hardware
          // flag follow what is really set.
          chosen = GRT_get_mode();
          previous = chosen;
          hardware = chosen == 0 ? 1 : 0;
          SetCtrlVal(panel, INFO_MODE, static_cast<int>(chosen));
          if (c == INFO_OK && accepted) done = true;
        }
        if (!done) {
          init_grt_info(0, about, chosen);
          SetCtrlAttribute(panel, INFO_APPLY, ATTR_DIMMED, 1);
          int dim = 1;
          if (accepted)
            dim = g_grt.no_of_active_grt != 0 ? 0 : 1;
          else
            dim = chosen == 0 && g_grt.no_of_active_grt == g_grt.total_no_of_grt ? 0 : 1;
          SetCtrlAttribute(panel, INFO_OK, ATTR_DIMMED, dim);
        }
      } else if (c == INFO_MODE && !about) {
        int v = 0;
        GetCtrlVal(panel, INFO_MODE, &v);
        // Hardware mode is refused when it is not possible, and the control goes back to its
        // former entry.
        if (v == 0 && g_grt.hard_possible == 0) {
          SetCtrlVal(panel, INFO_MODE, previous);
        } else if (v != previous) {
          previous = v;
          g_grt.sim_switch = static_cast<uint8_t>(v);
          chosen = static_cast<int16_t>(v);
          result = 3;
          if (v != 0)
            for (int i = 0; i < kGrtMods; ++i) set_operable(child, kUseCtrl[i], true);
          dim_ok_apply(panel);
        }
      }
    } else if (p == child && !about) {
      for (int i = 0; i < kGrtMods; ++i) {
        if (c != kUseCtrl[i]) continue;
        const size_t k = static_cast<size_t>(i);
        int v = 0;
        GetCtrlVal(child, c, &v);
        const _GRTModInfo& mi = g_grt.mod_info[k];
        if (v) {
          // Ticking a module with a negative in_use asks GRT_set_mode for force; ticking a faulty
          // one that is in use lets it pass the check after the mode is set.
          if (mi.in_use < 0) force_use = true;
          if (mi.in_use == 1 && mi.init != 0) take_faulty = true;
          // The test of act_mod keeps the count right if a commit arrives without a change of the
          // box.
          if (!g_grt.act_mod[k]) {
            g_grt.act_mod[k] = 1;
            ++g_grt.no_of_active_grt;
          }
        } else if (g_grt.act_mod[k]) {
          g_grt.act_mod[k] = 0;
          --g_grt.no_of_active_grt;
        }
        dim_ok_apply(panel);
      }
    }
  }
  // The start-up panel is left loaded and its handles stay valid. The about panel is discarded, so
  // the next call loads a fresh one.
  if (about) {
    RemovePopup(0);
    DiscardPanel(panel);
    g_grt.info_panel = 0;
    list_panel() = 0;
  }
  return result;
}

void AboutCallback(int, int, void*, int) { grt_info(1); }

}  // namespace qv
