/*
 * Shows the state of the module slots and, at start-up, lets the user choose the mode and the
 * modules to use. trv_info loads the panel and its child, has init_trv_info fill them, and then
 * polls events until the panel is left; info_line words the rows. Ticks go into g_mods.act_mod at
 * once, and Apply or Continue hands them to the driver and drops the modules it did not grant.
 * g_mods.no_of_active_trv has to follow each change of act_mod, since the buttons and the title
 * colour depend on it.
 */
#include "scaler/program/trv_info.h"

#include <cstdio>
#include <cstring>

#include "common/qv_err.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_syst.h"

namespace qv {

namespace {

constexpr int kBlack = 0x000000;
constexpr int kGreen = 0x008000;
constexpr int kRed = 0xFF0000;

// Modes in which a slot may be ticked even if no module was found there.
bool is_sim_type(int v) { return v == 30 || v == 40 || v == 41; }

// An indicator still shows its tick but cannot be operated, so the event loop gets no commit from
// it.
void set_operable(int panel, int ctrl, bool on) {
  SetCtrlAttribute(panel, ctrl, ATTR_CTRL_MODE, on ? VAL_HOT : VAL_INDICATOR);
}

void dim_by_active(int panel) {
  const int dim = g_mods.no_of_active_trv > 0 ? 0 : 1;
  SetCtrlAttribute(panel, INFO_APPLY, ATTR_DIMMED, dim);
  SetCtrlAttribute(panel, INFO_CONT, ATTR_DIMMED, dim);
}

}  // namespace

// Depends on its arguments alone. The result starts as not found, not ok and operable -1, and each
// status sets only what differs. A row that is found but not ok is what turns the panel's title
// red.
InfoLine info_line(int i, int s, int d, bool ticked, const char* name, const char* sn,
                   const char* ver, unsigned base, const char* slot) {
  InfoLine r;
  char buf[256];
  // %hx prints 16 bits, so a base of 0x12380 would show as 2380.
  const unsigned short b = static_cast<unsigned short>(base);
  switch (s) {
    case 0:
      r.found = r.ok = true;
      r.color = ticked ? kGreen : kBlack;
      // Serial number and address are shown in hardware mode (d 0) only. In simulation the tick
      // alone decides between "No errors" and "Not found", yet both rows count as found and ok.
      if (d == 0)
        std::snprintf(buf, sizeof buf, "M%d -  %s   S/N %s %s, addr. %hx (hex)%s", i, name, sn, ver,
                      b, slot);
      else if (ticked)
        std::snprintf(buf, sizeof buf, "M%d -  %s  No errors", i, name);
      else
        std::snprintf(buf, sizeof buf, "M%d -  Not found", i);
      break;
    // Stays not found, so a module that was not initialised does not upset the comparison of found
    // and ok modules.
    case -1:
      r.color = kBlack;
      if (base)
        std::snprintf(buf, sizeof buf, "M%d -  %s  Init not done, S/N %s %s, addr. %hx (hex)%s", i,
                      name, sn, ver, b, slot);
      else
        std::snprintf(buf, sizeof buf, "M%d -  %s  Init not done", i, name);
      break;
    case -2:
      r.found = true;
      r.color = kRed;
      std::snprintf(buf, sizeof buf,
                    "M%d -  %s  Wrong EEPROM checksum, S/N ?  %s, addr. %hx (hex)%s", i, name, ver,
                    b, slot);
      break;
    case -3:
      r.found = true;
      r.color = kRed;
      std::snprintf(buf, sizeof buf, "M%d -  %s  not found at address %hx (hex)%s", i, name, b,
                    slot);
      break;
    case -4:
    case -5:
      r.found = true;
      r.color = kRed;
      std::snprintf(buf, sizeof buf,
                    s == -4 ? "M%d -  %s  Not unique base adr.,  S/N %s %s, addr. %hx (hex)"
                            : "M%d -  %s  Sync adr. = Base adr.,  S/N %s %s, addr. %hx (hex)",
                    i, name, sn, ver, b);
      // Blocks the tick box in hardware mode only; in simulation the caller's setting stands.
      if (d == 0) r.operable = 0;
      break;
    case -6:
    case -7:
    case -9:
      r.found = true;
      r.color = kRed;
      std::snprintf(buf, sizeof buf,
                    s == -6   ? "M%d -  %s  Counter test failed,  S/N %s %s, addr. %hx (hex)%s"
                    : s == -7 ? "M%d -  %s  DAC's test failed,  S/N %s %s, addr. %hx (hex)%s"
                              : "M%d -  %s  already in use,   S/N %s %s, addr. %hx (hex)%s",
                    i, name, sn, ver, b, slot);
      break;
    case -8:
      r.found = true;
      r.color = kRed;
      std::snprintf(buf, sizeof buf, "M%d -  Windriver init. error", i);
      if (d == 0) r.operable = 0;
      break;
    // Any other status, positive ones included, blocks the tick box in both modes.
    default:
      r.found = true;
      r.color = kRed;
      std::snprintf(buf, sizeof buf,
                    "M%d -  %s  Unknown init. error,  S/N %s %s, addr. %hx (hex)%s", i, name, sn,
                    ver, b, slot);
      r.operable = 0;
      break;
  }
  r.text = buf;
  return r;
}

// Fills the rows, count and title from the driver's state; first is 1 when the panel opens and 0
// after Apply or Continue. The counters restart at zero, so it can be called again. hard_possible
// must be set before the first call.
void init_trv_info(int first, int menu_mode, int16_t mode) {
  const int panel = g_ui.info_panel;
  const int child = g_ui.module_select_panel;
  g_mods.no_of_ok_trv = 0;
  g_mods.found_count = 0;
  // d is the mode the driver is in, mode the one chosen on the panel; the texts follow d.
  const int16_t d = TRV_get_mode();
  for (int i = 0; i < kTrvMods; ++i) {
    const int16_t i16 = static_cast<int16_t>(i);
    _TRVModInfo& mi = g_mods.mod_info[static_cast<size_t>(i)];
    TRV_get_module_info(i16, &mi);
    const int ticked = menu_mode ? g_mods.init_act_mod[static_cast<size_t>(i)]
                                 : g_mods.act_mod[static_cast<size_t>(i)];
    SetCtrlVal(child, kInfoUseCtrl[i], ticked ? 1 : 0);
    // In simulation the kernel driver takes no part: a slot without module
    // is "Not found" there, whatever the driver's status says.
    if (mi.module_type == -1 && (mi.init_status != -8 || d != 0)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "M%d -  Not found", i);
      SetCtrlVal(child, kInfoLineCtrl[i], buf);
      SetCtrlAttribute(child, kInfoLineCtrl[i], ATTR_TEXT_COLOR, kBlack);
      // An empty slot can be ticked only at start-up and with a nonzero mode chosen. The row is
      // then left before the counters, so an empty slot never makes the title red.
      set_operable(child, kInfoUseCtrl[i], !menu_mode && mode != 0);
      continue;
    }
    // Takes the first active slot that holds a module, and only while no module is selected; a
    // later refresh keeps the choice.
    if (g_mods.mod_no == -1 && g_mods.act_mod[static_cast<size_t>(i)]) g_mods.mod_no = i16;
    set_operable(child, kInfoUseCtrl[i], !menu_mode);
    std::snprintf(g_mods.module_name[i], kTrvModuleNameSize, "%s",
                  trv_model_name(g_mods.mod_info[static_cast<size_t>(i)].module_type));
    char ver[kVersionTextSize];
    get_version_text(i16, ver);
    char serial[kTrvSerialLen + 1] = {};
    if (mi.base_adr != 0) {
      _TRV_EEP_Data eep{};
      std::memcpy(eep.module_type, "ASK", 3);
      TRV_get_eeprom_data(i16, &eep);
      // The serial number may fill all 16 characters without a terminator, hence the buffer of 17.
      std::memcpy(serial, eep.serial_no, kTrvSerialLen);
      serial[kTrvSerialLen] = '\0';
    }
    char slot[32] = "";
    if (mi.module_type >= 40 && d == 0)
      std::snprintf(slot, sizeof slot, ", slot %d", mi.slot_number);
    InfoLine line = info_line(i, mi.init_status, d, ticked != 0, g_mods.module_name[i], serial, ver,
                              mi.base_adr, slot);
    if (line.found) ++g_mods.found_count;
    if (line.ok) ++g_mods.no_of_ok_trv;
    // Only 0 is acted on, and it must come after the general setting above to override it.
    if (line.operable == 0) set_operable(child, kInfoUseCtrl[i], false);
    SetCtrlVal(child, kInfoLineCtrl[i], line.text.c_str());
    SetCtrlAttribute(child, kInfoLineCtrl[i], ATTR_TEXT_COLOR, line.color);
  }
  char count[64];
  std::snprintf(count, sizeof count, "Number of active modules = %d", g_mods.no_of_active_trv);
  SetCtrlVal(panel, INFO_COUNT, count);
  // Green needs an active module and no faulty one: 2 found and 2 ok is green, 2 found and 1 ok is
  // red.
  const int color =
      (g_mods.no_of_active_trv > 0 && g_mods.found_count == g_mods.no_of_ok_trv) ? kGreen : kRed;
  SetCtrlAttribute(panel, INFO_COUNT, ATTR_TEXT_COLOR, color);
  SetCtrlAttribute(panel, INFO_TITLE, ATTR_TEXT_COLOR, color);
  std::string title = d == 0 ? " Hardware Mode" : " Simulation Mode";
  if (d != 0 && g_mods.no_of_active_trv > 0 && g_mods.mod_no >= 0 && g_mods.mod_no < kTrvMods) {
    title += " - ";
    title += g_mods.module_name[g_mods.mod_no];
  }
  if (first) {
    // With no hardware and nothing active, slot 0 is ticked for the user so that Continue works at
    // once. Control, count and act_mod change together to stay in step.
    if (!menu_mode && g_mods.no_of_active_trv == 0 && !g_mods.hard_possible) {
      title = " Entering Simulation Mode ";
      SetCtrlVal(child, kInfoUseCtrl[0], 1);
      g_mods.no_of_active_trv = 1;
      g_mods.act_mod[0] = 1;
      SetCtrlAttribute(panel, INFO_CONT, ATTR_DIMMED, 0);
    }
    SetCtrlAttribute(panel, INFO_APPLY, ATTR_VISIBLE, menu_mode ? 0 : 1);
    SetCtrlVal(panel, INFO_INIFILE, g_prog.trv_ini_file);
  }
  SetCtrlVal(panel, INFO_TITLE, title.c_str());
  // Starts as dimmed, so the focus stays put if the attribute cannot be read.
  int dimmed = 1;
  GetCtrlAttribute(panel, INFO_CONT, ATTR_DIMMED, &dimmed);
  if (!dimmed) SetActiveCtrl(panel, INFO_CONT);
  // Comes last because act_mod may have gained slot 0 above. The 0 means this call does not force,
  // even after an Apply that did.
  if (!menu_mode) TRV_set_mode(mode, 0, g_mods.act_mod.data());
}

// Returns 1 when the panel cannot be loaded or shown, and at start-up also on Quit or when the
// program is ending. A finished menu visit gives 0; Continue gives the result of TRV_set_mode.
int trv_info(int menu_mode) {
  if (g_ui.info_panel <= 0) {
    int p = LoadPanel(0, trv_uir_path().c_str(), kInfoPanelRes);
    if (p <= 0) {
      error("LOAD_PANEL", "INFO");
      return 1;
    }
    g_ui.info_panel = p;
    SetCtrlVal(p, INFO_VERSION, kTrvVersionText);
    int c = LoadPanel(p, trv_uir_path().c_str(), kInfoChildRes);
    if (c <= 0) {
      // The handle goes back to 0 so that the next call loads both panels again.
      DiscardPanel(p);
      g_ui.info_panel = 0;
      error("LOAD_PANEL", "INFO");
      return 1;
    }
    g_ui.module_select_panel = c;
  }
  const int panel = g_ui.info_panel;
  const int child = g_ui.module_select_panel;
  int16_t mode = TRV_get_mode();
  // Hardware counts as possible only if the driver is in mode 0 on entry and modules were counted
  // before; init_trv_info reads this next.
  g_mods.hard_possible = (mode == 0 && g_mods.total_no_of_trv > 0) ? 1 : 0;
  init_trv_info(1, menu_mode, mode);
  // Nothing has changed yet; a tick or a mode commit enables Apply through dim_by_active.
  SetCtrlAttribute(panel, INFO_APPLY, ATTR_DIMMED, 1);
  int shown = 0;
  if (menu_mode) {
    SetPanelAttribute(panel, ATTR_HEIGHT, 390);
    SetCtrlAttribute(panel, INFO_MODE, ATTR_VISIBLE, 0);
    int quit_visible = 0;
    GetCtrlAttribute(panel, INFO_QUIT, ATTR_VISIBLE, &quit_visible);
    // A visible Quit button marks the start-up layout, so Continue is moved only once: from 200 to
    // 30, not further on a repeat.
    if (quit_visible) {
      SetPanelAttribute(panel, ATTR_CLOSE_CTRL, INFO_CONT);
      SetCtrlAttribute(panel, INFO_QUIT, ATTR_VISIBLE, 0);
      int left = 0;
      GetCtrlAttribute(panel, INFO_CONT, ATTR_LEFT, &left);
      SetCtrlAttribute(panel, INFO_CONT, ATTR_LEFT, left - 170);
    }
    set_exit_shortcut(0);
    // Escape closes the panel, as it closes the other dialogs.
    SetCtrlAttribute(panel, INFO_CONT, ATTR_SHORTCUT_KEY, VAL_ESC_VKEY);
    DisplayPanel(child);
    shown = InstallPopup(panel);
  } else {
    // The order is the simulation type already requested, the driver's mode, hardware if possible,
    // and else 41. With both values 0 and no hardware, 41 is preselected.
    int sel = g_prog.sim_switch ? g_prog.sim_switch : mode ? mode : g_mods.hard_possible ? 0 : 41;
    SetCtrlVal(panel, INFO_MODE, sel);
    int quit_visible = 1;
    GetCtrlAttribute(panel, INFO_QUIT, ATTR_VISIBLE, &quit_visible);
    if (!quit_visible) {
      SetCtrlAttribute(panel, INFO_QUIT, ATTR_VISIBLE, 1);
      SetPanelAttribute(panel, ATTR_CLOSE_CTRL, INFO_QUIT);
      int left = 0;
      GetCtrlAttribute(panel, INFO_CONT, ATTR_LEFT, &left);
      SetCtrlAttribute(panel, INFO_CONT, ATTR_LEFT, left + 80);
    }
    SetCtrlAttribute(panel, INFO_CONT, ATTR_SHORTCUT_KEY, 0);  // no start-up choice by Escape
    // The rows were filled for the driver's mode, which may be 0 while a simulation is
    // preselected, so the boxes of empty slots are opened here.
    if (is_sim_type(sel))
      for (int i = 0; i < kTrvMods; ++i) set_operable(child, kInfoUseCtrl[i], true);
    DisplayPanel(child);
    shown = DisplayPanel(panel);
  }
  if (shown < 0) {
    DiscardPanel(panel);
    g_ui.info_panel = g_ui.module_select_panel = 0;
    error("DISP_PANEL", "INFO");
    return 1;
  }
  int previous = 0;
  GetCtrlVal(panel, INFO_MODE, &previous);
  // The menu keeps the driver's mode; at start-up the mode shown on the panel is the one to apply.
  if (menu_mode)
    previous = mode;
  else
    mode = static_cast<int16_t>(previous);
  int result = 0;
  bool quit = false, force_use = false, accept_error = false;
  while (!quit) {
    // GetUserEvent does not wait here, so this flag is seen even if the user does nothing.
    if (g_prog.done) {  // a signal or "Quit" while the panel is open
      result = menu_mode ? 0 : 1;
      break;
    }
    int p = 0, c = 0;
    if (GetUserEvent(0, &p, &c) != EVENT_COMMIT) continue;
    if (p == panel) {
      if (c == INFO_QUIT && !menu_mode) {
        quit = true;
        result = 1;
      } else if (c == INFO_MODE && !menu_mode) {
        int v = 0;
        GetCtrlVal(panel, INFO_MODE, &v);
        // Hardware cannot be chosen without modules, so the control returns to its last value.
        if (!g_mods.hard_possible && v == 0) {
          SetCtrlVal(panel, INFO_MODE, previous);
        } else if (v != previous) {
          previous = v;
          // The choice is only noted here; the driver switches on Apply or Continue.
          g_prog.sim_switch = static_cast<int16_t>(v);
          mode = static_cast<int16_t>(v);
          // Provisional: Quit replaces it with 1, an accepted selection with the driver's result.
          result = 3;
          if (is_sim_type(v))
            for (int i = 0; i < kTrvMods; ++i) set_operable(child, kInfoUseCtrl[i], true);
        }
        dim_by_active(panel);
      } else if ((c == INFO_CONT || c == INFO_APPLY) && menu_mode) {
        quit = true;
      } else if (c == INFO_CONT || c == INFO_APPLY) {
        // Counted anew from the tick boxes, so count and act_mod agree whatever was clicked
        // before.
        g_mods.no_of_active_trv = 0;
        for (int i = 0; i < kTrvMods; ++i) {
          int v = 0;
          GetCtrlVal(child, kInfoUseCtrl[i], &v);
          g_mods.act_mod[static_cast<size_t>(i)] = v ? 1 : 0;
          if (v) ++g_mods.no_of_active_trv;
        }
        bool accepted = false;
        if (g_mods.no_of_active_trv == 0) {
          error("TRV_NO_ACT_MOD");
        } else {
          result = TRV_set_mode(mode, force_use ? 1 : 0, g_mods.act_mod.data());
          accepted = true;
          for (int i = 0; i < kTrvMods; ++i) {
            if (!g_mods.act_mod[static_cast<size_t>(i)]) continue;
            _TRVModInfo& mi = g_mods.mod_info[static_cast<size_t>(i)];
            TRV_get_module_info(static_cast<int16_t>(i), &mi);
            // A module stays if it is in use here and either initialised without error or
            // knowingly accepted. With in_use 1 and status -6 it is unticked first and the panel
            // stays open; ticking it again sets accept_error, and the next try keeps it if the
            // driver reports the same.
            if (mi.in_use != 1 || (mi.init_status != 0 && !accept_error)) {
              SetCtrlVal(child, kInfoUseCtrl[i], 0);
              g_mods.act_mod[static_cast<size_t>(i)] = 0;
              --g_mods.no_of_active_trv;
              accepted = false;
            }
          }
          if (result >= 0) init_system(nullptr);
          // Both consents hold for one attempt and cover all ticked modules.
          force_use = accept_error = false;
          // The mode is read back, so the panel shows what the driver really settled on.
          mode = TRV_get_mode();
          previous = mode;
          SetCtrlVal(panel, INFO_MODE, static_cast<int>(mode));
          if (c == INFO_CONT && accepted) quit = true;
        }
        if (!quit) {
          init_trv_info(0, menu_mode, mode);
          SetCtrlAttribute(panel, INFO_APPLY, ATTR_DIMMED, 1);
          int dim = 1;
          // After a refusal Continue stays dimmed if, say, 1 of 2 hardware modules is left, until
          // the user commits a tick or mode and dim_by_active runs.
          if (!accepted)
            dim = (mode == 0 && g_mods.no_of_active_trv == g_mods.total_no_of_trv) ? 0 : 1;
          else
            dim = g_mods.no_of_active_trv > 0 ? 0 : 1;
          SetCtrlAttribute(panel, INFO_CONT, ATTR_DIMMED, dim);
        }
      }
    } else if (p == child && !menu_mode) {
      for (int i = 0; i < kTrvMods; ++i) {
        if (c != kInfoUseCtrl[i]) continue;
        int v = 0;
        GetCtrlVal(child, c, &v);
        const _TRVModInfo& mi = g_mods.mod_info[static_cast<size_t>(i)];
        if (v) {
          // Ticking a module with negative in_use makes the next attempt call TRV_set_mode with
          // its force argument set.
          if (mi.in_use < 0) force_use = true;
          if (mi.in_use == 1 && mi.init_status != 0) accept_error = true;
          // Counts only a real change, so a repeated commit of the same state does not count
          // twice.
          if (!g_mods.act_mod[static_cast<size_t>(i)]) ++g_mods.no_of_active_trv;
          g_mods.act_mod[static_cast<size_t>(i)] = 1;
        } else {
          if (g_mods.act_mod[static_cast<size_t>(i)]) --g_mods.no_of_active_trv;
          g_mods.act_mod[static_cast<size_t>(i)] = 0;
        }
        dim_by_active(panel);
      }
    }
  }
  // Only a menu visit discards the panel here. After start-up it stays loaded, and a later call
  // reuses it while its handle is nonzero.
  if (menu_mode) {
    RemovePopup(0);
    DiscardPanel(panel);
    g_ui.info_panel = g_ui.module_select_panel = 0;
    set_exit_shortcut(0x300);
  }
  return result;
}

}  // namespace qv
