#include "detector/program/grt_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qv_apps.h"
#include "common/qv_dde.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "common/qv_prog.h"
#include "common/qv_register.h"
#include "common/qv_usage.h"
#include "common/util_fun.h"
#include "detector/driver/grt_fun.h"
#include "detector/program/grt_adjust.h"
#include "detector/program/grt_info.h"
#include "detector/program/grt_io.h"
#include "detector/program/grt_opt.h"
#include "detector/program/grt_panel.h"
#include "detector/program/grt_state.h"
#include "detector/program/grt_syst.h"
#include "detector/program/grt_timer.h"
#include "platform/rt/rt_toolbox.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/ui/rt_ui.h"
#include "uir/grt_meas_uir.h"

namespace qv {

namespace {

constexpr size_t kMaxPath = kGrtPathSize - 1;  // 259 characters

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool read_number(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s) return false;
  *out = v;
  return true;
}

// The extension of a path's file part (with its dot), "" when none.
std::string extension_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool file_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string with_slash(std::string d) {
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}

// The executable's folder when it holds the message file, else the install
// prefix's data folder.
std::string find_program_dir() {
  char dir[kGrtPathSize] = {};
  if (GetProjectDir(dir, sizeof dir) < 0 || !dir[0]) return {};
  const std::string d = with_slash(dir);
  if (file_exists(d + "grt_err.dat")) return d;
  const std::string shared = d + "../share/qv/grt/";
  if (file_exists(shared + "grt_err.dat")) {
    char full[kGrtPathSize];
    if (_fullpath(full, shared.c_str(), sizeof full)) return with_slash(full);
  }
  return d;
}

std::string default_data_dir() { return user_data_dir("grt"); }

// Start-up ends here: without a data directory of the user's own the program
// would read a start-up setup and write its log where others may put theirs.
int refuse_data_dir(const std::string& text) {
  std::fprintf(stderr, "grt: %s\n", text.c_str());
  if (!g_grt.silent_start) MessagePopup("Data Directory", text.c_str());
  return -1;
}

// SIGINT, SIGTERM: the event loop ends and the program goes through its
// shut-down, saving nothing.
void on_signal(int) {
  g_grt.done = 1;
  QuitUserInterface(0);
}

int main_panel() { return g_grt.meas_panel[0]; }

}  // namespace

GrtCommandLine grt_parse_command_line(int argc, char** argv) {
  GrtCommandLine cmd;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    if (a[0] != '-' || !a[1]) {
      report_ignored_argument("grt", a, "not an option");
      continue;
    }
    const char opt = static_cast<char>(std::tolower(static_cast<unsigned char>(a[1])));
    const std::string rest = a + 2;
    const std::string lrest = lower(rest);
    switch (opt) {
      case 'f':
        if (rest.empty()) break;
        if (std::isdigit(static_cast<unsigned char>(rest[0]))) {
          long n = 0;
          read_number(rest.c_str(), &n);
          g_grt.first_mod_no = static_cast<int32_t>(n < 0 ? 0 : (n > 8 ? 8 : n));
        } else {
          cmd.ini_arg = rest;
        }
        break;
      case 'i':
        if (lrest == "nfo") cmd.show_info = false;
        else report_ignored_argument("grt", a, "not an option");
        break;
      case 'l': {
        if (rest.empty()) break;
        std::string path = rest;
        if (extension_of(path).empty()) path += ".set";
        // Only a setup file that fits is taken (never cut).
        if (lower(extension_of(path)) == ".set" && path.size() <= kMaxPath)
          g_grt.auto_set_file = path;
        break;
      }
      case 'm': {
        long n = g_grt.sim_mod_no;
        read_number(rest.c_str(), &n);
        g_grt.sim_mod_no = static_cast<int32_t>(n < 1 ? 1 : (n > 8 ? 8 : n));
        break;
      }
      case 'r':
        if (lrest == "eg") cmd.force_reg = true;
        else report_ignored_argument("grt", a, "not an option");
        break;
      case 's': {
        if (lrest == "ilent") {
          g_grt.silent_start = 1;
          break;
        }
        long n = 0;
        if (read_number(rest.c_str(), &n)) g_grt.sim_switch = 100;
        else report_ignored_argument("grt", a, "not an option");
        break;
      }
      case 'q':
        if (rest == "v") g_grt.qv_production = 1;
        else report_ignored_argument("grt", a, "not an option");
        break;
      default:
        report_ignored_argument("grt", a, "not an option");
        break;
    }
  }
  return cmd;
}

std::string grt_settings_path(const GrtCommandLine& cmd) {
  if (!cmd.ini_arg.empty()) {
    std::string f = cmd.ini_arg;
    if (extension_of(f).empty()) f += ".ini";
    if (f.find('/') == std::string::npos) f = g_grt.program_dir + f;
    return f;
  }
  const std::string in_data = g_grt.pdata_dir + "grt100.ini";
  if (!g_grt.pdata_dir.empty() && file_exists(in_data)) return in_data;
  return g_grt.program_dir + "grt100.ini";
}

void store_panel_geometry() {
  if (main_panel() > 0) get_panel_attr(&g_grt.pnldata[0], main_panel());
  if (g_grt.adjust_panel > 0) get_panel_attr(&g_grt.pnldata[1], g_grt.adjust_panel);
  SavePanelSettings(QV_APP_GRT, 2, g_grt.pnldata.data());
}

void ExitCallback(int menuBar, int, void*, int panel) {
  if (panel != main_panel() || main_panel() <= 0) return;
  int save_setup = 1;
  bool confirmed = true;
  if (menuBar != 0) {
    const int dlg = LoadPanel55(0, grt_uir_path().c_str(), EXIT);
    if (dlg <= 0) {
      error("LOAD_PANEL", "EXIT");
    } else {
      SetCtrlVal(dlg, EXIT_SAVE_SETUP, 1);
      if (InstallPopup(dlg) >= 0) {
        for (;;) {
          if (g_grt.done) {  // a signal meanwhile: it ends the program
            confirmed = false;
            break;
          }
          int p = 0, c = 0;
          if (GetUserEvent(0, &p, &c) != EVENT_COMMIT || p != dlg) continue;
          if (c == EXIT_CONFIRM) break;
          if (c == EXIT_CANCEL) {
            confirmed = false;
            break;
          }
          if (c == EXIT_SAVE_SETUP) GetCtrlVal(dlg, EXIT_SAVE_SETUP, &save_setup);
        }
        RemovePopup(0);
      }
      DiscardPanel(dlg);
    }
  }
  if (!confirmed) return;
  if (save_setup) save(g_grt.auto_set_file, nullptr);
  SaveAppSettings(QV_APP_GRT, 16, kGrtAppSettingsName, g_grt.app_attr.data());
  store_panel_geometry();
  SetCtrlAttribute(main_panel(), MAIN_TIMER, ATTR_ENABLED, 0);
  g_grt.out_enabled.fill(0);
  g_grt.done = 1;
  QuitUserInterface(0);
}

namespace {

void load_handed_file() {
  g_grt.cmd_load_file = 1;
  LoadCallback(g_grt.meas_bar, MEASBAR_FILE_LOAD, nullptr, main_panel());
  g_grt.cmd_load_file = 0;
}

// The file handed over while a modal panel was open, now that none is.
void take_handover() {
  if (g_grt.handover_fname.empty()) return;
  if (g_grt.cmd_load_file) {  // a hand-over is still being loaded: after it
    PostCallWhenNoPopup(take_handover);
    return;
  }
  const std::string path = g_grt.handover_fname;
  g_grt.handover_fname.clear();
  if (g_grt.done || main_panel() <= 0) return;
  StringCopyMax(client_fname, path.c_str(), sizeof client_fname);
  load_handed_file();
}

void activate_model_service() {
  if (!g_grt.server_active && g_grt.server && ActivateServer(g_grt.module_type_text.c_str()) == 0)
    g_grt.server_active = 1;
}

}  // namespace

void grt_update_server(const char* item) {
  if (!item || std::strcmp(item, kDDEItemFileName) != 0) return;
  if (main_panel() <= 0) {
    // The start-up runs (its information panel or a popup may be open): the
    // file is loaded once the main panel is up; the last one wins.
    if (!g_grt.done) g_grt.handover_fname = client_fname;
    return;
  }
  if (GetActivePopup() == 0 && !g_grt.cmd_load_file) {
    g_grt.handover_fname.clear();  // an older one still waiting is overtaken
    load_handed_file();
    return;
  }
  // A modal panel (the load or save panel, a dialog) is open: the hand-over
  // waits until it has closed and is then loaded as usual; the last one wins.
  const bool waiting = !g_grt.handover_fname.empty();
  g_grt.handover_fname = client_fname;
  if (!waiting) PostCallWhenNoPopup(take_handover);
}

void grt_quit_server() {
  if (!g_grt.server_active && !InstanceServerActive()) return;
  RequestProgramEnd();  // a popup that is open closes unanswered
  if (main_panel() <= 0) {
    // Before the main panel: the start-up ends through the shut-down; there
    // is no setup of this run yet that auto.set could take.
    g_grt.done = 1;
    g_grt.handover_fname.clear();
    return;
  }
  ExitCallback(0, 0, nullptr, main_panel());
}

void grt_shutdown() {
  if (g_grt.server_active) {
    DeactivateServer(g_grt.module_type_text.c_str());
    g_grt.server_active = 0;
  }
  if (g_grt.client_active) {
    DeactivateClient();
    g_grt.client_active = 0;
  }
  grt_cleanup();
  // The modules are free again: another grt of this user may start now.
  DeactivateInstanceServer();
}

void grt_register_callbacks() {
  RegisterCtrlCallback("MainCtrlCallback", MainCtrlCallback);
  RegisterCtrlCallback("TimerCallback", TimerCallback);
  RegisterCtrlCallback("AdjustCallback", AdjustCallback);
  RegisterCtrlCallback("OptionCallback", OptionCallback);
  RegisterPanelCallback("PanelCallback", PanelCallback);
  RegisterMenuCallback("LoadCallback", LoadCallback);
  RegisterMenuCallback("SaveCallback", SaveCallback);
  RegisterMenuCallback("ExitCallback", ExitCallback);
  RegisterMenuCallback("EnOutCallback", EnOutCallback);
  RegisterMenuCallback("LockCallback", LockCallback);
  RegisterMenuCallback("ScaleCallback", ScaleCallback);
  RegisterMenuCallback("FloatCallback", FloatCallback);
  RegisterMenuCallback("InitOptionCallback", InitOptionCallback);
  RegisterMenuCallback("InitAparCallback", InitAparCallback);
  RegisterMenuCallback("AboutCallback", AboutCallback);
}

namespace {
int grt_start_and_run(int argc, char** argv);
}  // namespace

int grt_main(int argc, char** argv) {
  const int status = grt_start_and_run(argc, argv);
  DeactivateInstanceServer();  // also after a start-up that ended early
  return status;
}

namespace {

int grt_start_and_run(int argc, char** argv) {
  // 1: defaults.
  grt_reset_program();
  errmsg_to_screen = 1;
  errmsg_to_file = 0;  // until the data directory is known
  set_shutdown_hook(grt_shutdown);
  set_update_server_hook(grt_update_server);
  set_quit_server_hook(grt_quit_server);
  grt_register_callbacks();
  // 3, 4: the program directory.
  g_grt.program_dir = find_program_dir();
  if (g_grt.program_dir.empty()) {
    std::printf("Unable to obtain project path\n");
    return -1;
  }
  // One grt per user, known from here on, before any panel or popup: its
  // services answer (a file handed over is kept for the main panel, "Quit"
  // ends the start-up too). A second start hands its file to the running one.
  const int instance = ActivateInstanceServer(QV_APP_GRT);
  // 5, 6: command line, message file.
  const GrtCommandLine cmd = grt_parse_command_line(argc, argv);
  if (instance == kInstanceRunning)
    return second_start(QV_APP_GRT, "grt", g_grt.auto_set_file.c_str(), g_grt.silent_start != 0);
  g_grt.module_type_text = grt_app[0].name;  // the service name is always the GRT-100's
  activate_model_service();
  StringCopyMax(error_dat, (g_grt.program_dir + "grt_err.dat").c_str(), sizeof error_dat);
  // 7: registration; the data directory comes from the registry.
  if (default_data_dir().empty())
    return refuse_data_dir(
        "No home folder is known for this user (HOME is not set and the password database has "
        "none), so grt has no data directory. Set HOME or XDG_DATA_HOME.");
  char pdata[kGrtPathSize] = {};
  StringCopyMax(pdata, default_data_dir().c_str(), sizeof pdata);
  MakeDirectories(pdata);
  char exe[kGrtPathSize] = {};
  {
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0)
      exe[n] = '\0';
    else
      std::snprintf(exe, sizeof exe, "%sgrt", g_grt.program_dir.c_str());
  }
  const int reg = register_qv_app(QV_APP_GRT, exe, cmd.force_reg ? 1 : 0, pdata, sizeof pdata);
  if (reg < 0 && !g_grt.silent_start) {
    char text[160];
    std::snprintf(text, sizeof text, "The program could not be registered (code %d).", reg);
    MessagePopup("Registration Error", text);
  }
  g_grt.pdata_dir = pdata[0] ? with_slash(pdata) : default_data_dir();
  MakeDirectories(g_grt.pdata_dir.c_str());
  if (std::string why; check_user_folder(g_grt.pdata_dir.c_str(), &why) != 0)
    return refuse_data_dir("The data directory " + g_grt.pdata_dir + " cannot be used: " + why + ".");
  g_grt.data_dir = g_grt.pdata_dir;
  // 9, 10: start-up setup and log.
  if (g_grt.auto_set_file.empty()) g_grt.auto_set_file = g_grt.pdata_dir + "auto.set";
  g_grt.setup_file_name = g_grt.auto_set_file;
  g_grt.setup_name = g_grt.auto_set_file.substr(g_grt.auto_set_file.rfind('/') + 1);
  StringCopyMax(error_out, (g_grt.pdata_dir + "grt_err.out").c_str(), sizeof error_out);
  errmsg_to_file = 1;
  g_grt.grt_ini_file = grt_settings_path(cmd);
  SetSignalCallback(on_signal);
  auto fail = [](bool shut, int status = -1) {
    if (shut) shutdown();
    SetSignalCallback(nullptr);
    return status;
  };
  // 11: parameter sets.
  if (g_grt.silent_start) errmsg_to_screen = 0;
  if (grt_create_parameter_sets() != 0) return fail(false);
  // 12: the file object.
  create_empty_file(&g_grt.setup_file);
  // 13, 14: the modules.
  if (init_system(g_grt.grt_ini_file.c_str()) == -5) {
    error("INIT_FAILED");
    return fail(true);
  }
  hardware = GRT_get_mode() == 0 ? 1 : 0;
  errmsg_to_screen = 1;
  // 15: the information panel.
  // A request to end (a signal) while the panel is open is a normal end;
  // its Quit button is not.
  if (cmd.show_info && !g_grt.done && grt_info(0) == 1) return fail(true, g_grt.done ? 0 : -1);
  // 16.
  if (g_grt.no_of_active_grt == 0) {
    if (g_grt.silent_start) errmsg_to_screen = 0;
    error("GRT_NO_ACT_MOD");
    error("INIT_FAILED");
    errmsg_to_screen = 1;
    return fail(true);
  }
  // 17, 18.
  hardware = GRT_get_mode() == 0 ? 1 : 0;
  for (int m = 0; m < kGrtMods; ++m) {
    GRT_get_module_info(static_cast<int16_t>(m), &g_grt.mod_info[static_cast<size_t>(m)]);
    get_grt_module_type_txt(m);
  }
  // 19: the start-up setup.
  load(g_grt.auto_set_file, 3, 2);
  // 20: DDE (served since the start; again should it have failed then).
  g_grt.client_active = 0;
  activate_model_service();
  // 21: a -l file is loaded once and never overwritten.
  g_grt.auto_set_file = g_grt.pdata_dir + "auto.set";
  // 23: the main panel.
  g_grt.exit_code = 0;
  // A file handed over during the start-up is loaded once the main panel is up.
  if (!g_grt.handover_fname.empty()) PostCallWhenNoPopup(take_handover);
  if (!g_grt.done) manage_meas_panel();
  // 24.
  shutdown();
  SetSignalCallback(nullptr);
  return g_grt.exit_code;
}

}  // namespace

}  // namespace qv
