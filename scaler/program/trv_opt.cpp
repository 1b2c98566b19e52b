/*
 * Connects the SLEEP and OPT panels with the program parameters, the registry and the files of the
 * data directory. Both panels are loaded at first use and their handles stay in g_setp, so a later
 * opening reuses them. A sleep choice is packed with the other level, stored as PR_SLEEP, applied
 * and shown again. A directory choice goes through take_data_dir, which finishes its checks before
 * it changes a path.
 */
#include "scaler/program/trv_opt.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "common/util_fun.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_hooks.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_sleep.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

bool visible(int p) {
  int v = 0;
  if (p > 0) GetPanelAttribute(p, ATTR_VISIBLE, &v);
  return v != 0;
}

// Copies a file into dir under its own name (through a temporary file, so a
// copy that fails leaves what was there). Asks before replacing a file.
void copy_into(const char* file, const std::string& dir) {
  namespace fs = std::filesystem;
  // With the error_code overloads a failing file operation ends up in ec instead of throwing out
  // of a panel callback.
  std::error_code ec;
  if (!file || !*file || !fs::is_regular_file(file, ec)) return;
  const fs::path target = fs::path(dir) / fs::path(file).filename();
  if (fs::equivalent(file, target, ec)) return;
  if (fs::exists(target, ec) && !overwrite_file(g_setp.opt_panel, target.c_str())) return;
  const fs::path temp = target.string() + ".part";
  if (!fs::copy_file(file, temp, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(temp, ec);
    return;
  }
  // The temporary file lies in the target's own folder, so the rename stays within one file
  // system.
  fs::rename(temp, target, ec);
  if (ec) fs::remove(temp, ec);
}

}  // namespace

// meas has to stay within 0 to 3, or it spills into the idle bits; idle 2 and meas 1 give 9.
int sleep_packed(int idle, int meas) { return (idle << 2) | meas; }

void show_sleep_levels() {
  const int p = g_setp.sleep_panel;
  if (p <= 0) return;
  SetCtrlVal(p, SLEEP_MEAS, g_prog.meas_sleep_policy);
  SetCtrlVal(p, SLEEP_IDLE, g_prog.norm_sleep_policy);
}

void InitSleepCallback(int, int, void*, int) {
  int& p = g_setp.sleep_panel;
  if (p <= 0) {
    p = LoadPanel55(0, trv_uir_path().c_str(), SLEEP);
    if (p <= 0) {
      // p refers to g_setp.sleep_panel, so storing 0 lets the next call try the load again.
      p = 0;
      MessagePopup("Error", "Cannot load panel SLEEP ");
      return;
    }
  }
  if (visible(p)) {
    SetActivePanel(p);
    return;
  }
  show_sleep_levels();
  DisplayPanel(p);
}

int Sleep_Callback(int panel, int event, void*, int, int) {
  if (event == EVENT_GOT_FOCUS && panel == g_setp.sleep_panel) show_sleep_levels();
  return 0;
}

int SleepControlCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  if (control == SLEEP_CLOSE) {
    HidePanel(panel);
    return 0;
  }
  int v = 0;
  GetCtrlVal(panel, control, &v);
  // One control commits one level, so the other half is taken from the policy in force; otherwise
  // it would be lost.
  int packed = 0;
  if (control == SLEEP_IDLE)
    packed = sleep_packed(v, g_prog.meas_sleep_policy);
  else if (control == SLEEP_MEAS)
    packed = sleep_packed(g_prog.norm_sleep_policy, v);
  else
    return 0;
  set_parameter(g_par.prog_params, PR_SLEEP, par_int(packed));
  apply_sleep_policy();
  show_sleep_levels();
  return 0;
}

int take_data_dir(const char* dir) {
  if (!dir || !*dir) return -1;
  std::string d = dir;
  if (d.back() != '/') d += '/';
  // Compared after the slash is added, so a path typed with or without it counts as the same
  // directory.
  if (d == g_prog.pdata_dir) return 1;
  // The setup and the log go there: only a folder of the user's own.
  if (std::string why; check_user_folder(d.c_str(), &why) != 0) {
    MessagePopup("Data Directory",
                 ("The directory " + d + " cannot be used: " + why + ".").c_str());
    return -1;
  }
  // trv_err.out is longer than auto.set, so this one length covers both names; >= keeps room for
  // the terminator.
  if (d.size() + std::strlen("trv_err.out") >= sizeof g_prog.auto_set_file ||
      d.size() + std::strlen("trv_err.out") >= sizeof error_out) {
    error("PATH_TOO_LONG", "the data directory");
    return -1;
  }
  std::snprintf(g_prog.pdata_dir, sizeof g_prog.pdata_dir, "%s", d.c_str());
  if (g_setp.opt_panel > 0) SetCtrlVal(g_setp.opt_panel, OPT_DATA_DIR, g_prog.pdata_dir);
  char key[128];
  if (qv_app_key(QV_APP_TRV, nullptr, key, sizeof key) != 0 ||
      RegWriteString(HKEY_CURRENT_USER, key, "DataDir", g_prog.pdata_dir) != 0)
    return -1;
  // The copies come before the paths are redirected, because both variables still name the old
  // files here.
  copy_into(g_prog.auto_set_file, d);
  copy_into(error_out, d);
  // Both fit: checked above.
  const std::string set = d + "auto.set", log = d + "trv_err.out";
  std::snprintf(g_prog.auto_set_file, sizeof g_prog.auto_set_file, "%s", set.c_str());
  std::snprintf(error_out, sizeof error_out, "%s", log.c_str());
  return 0;
}

void InitOptionCallback(int, int, void*, int) {
  int& p = g_setp.opt_panel;
  if (p <= 0) {
    p = LoadPanel55(0, trv_uir_path().c_str(), OPT);
    if (p <= 0) {
      p = 0;
      error("LOAD_PANEL", "OPT");
      return;
    }
  }
  SetCtrlVal(p, OPT_DATA_DIR, g_prog.pdata_dir);
  InstallPopup(p);
}

int OptionCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT || panel != g_setp.opt_panel) return 0;
  if (control == OPT_CLOSE) {
    RemovePopup(0);
    return 0;
  }
  if (control != OPT_CHOOSE) return 0;
  // Reset before the dialog opens, so it also happens when the user cancels.
  SetCtrlVal(panel, OPT_CHOOSE, 0);
  char chosen[kTrvPathSize] = {};
  if (DirSelectPopup(g_prog.pdata_dir, "Select Data Files Directory", 1, 1, chosen,
                     sizeof chosen) != 1)
    return 0;
  take_data_dir(chosen);
  return 0;
}

}  // namespace qv
