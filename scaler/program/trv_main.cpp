#include "scaler/program/trv_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/limits.h"
#include "common/parmst.h"
#include "common/qv_apps.h"
#include "common/qv_dde.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "common/qv_prog.h"
#include "common/qv_register.h"
#include "common/qv_usage.h"
#include "common/qvfile.h"
#include "common/util_fun.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_resource.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_2d.h"
#include "scaler/program/trv_dde.h"
#include "scaler/program/trv_dpar.h"
#include "scaler/program/trv_fpanels.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_info.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_load.h"
#include "scaler/program/trv_mwin.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_proc.h"
#include "scaler/program/trv_seq.h"
#include "scaler/program/trv_setupcb.h"
#include "scaler/program/trv_step.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "stepper/mvr_fun.h"

namespace qv {

namespace {

constexpr size_t kMaxArgPath = kTrvPathSize - 1;  // 259 characters

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool read_number(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s) return false;
  *out = v;
  return true;
}

// Extension of a path's file part (with its dot), "" when none.
std::string extension_of(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string g_ini_arg;  // -f as given; resolved once the data directory is known

void copy_path(char* dest, const std::string& s) {
  std::snprintf(dest, kTrvPathSize, "%s", s.c_str());
}

bool file_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program directory: the executable's folder when it holds the message
// file, else the install prefix's data folder.
std::string g_program_dir_override;

std::string program_dir() {
  if (!g_program_dir_override.empty()) return g_program_dir_override;
  char dir[kTrvPathSize] = {};
  if (GetProjectDir(dir, sizeof dir) < 0) return {};
  std::string d = dir;
  if (d.empty() || d.back() != '/') d += '/';
  if (file_exists(d + "trv_err.dat")) return d;
  std::string shared = d + "../share/qv/trv/";
  if (file_exists(shared + "trv_err.dat")) {
    char full[kTrvPathSize];
    if (_fullpath(full, shared.c_str(), sizeof full)) {
      std::string f = full;
      if (f.back() != '/') f += '/';
      return f;
    }
  }
  return d;
}

std::string default_data_dir() { return user_data_dir("trv"); }

// Start-up ends here: without a data directory of the user's own the program
// would read a start-up setup and write its log where others may put theirs.
int refuse_data_dir(const std::string& text) {
  std::fprintf(stderr, "trv: %s\n", text.c_str());
  MessagePopup("Data Directory", text.c_str());
  return -1;
}

void on_signal(int) {
  g_prog.done = 1;
  g_prog.quit_without_dialog = 1;
}

// ---- callbacks ----
int not_there_yet(const char* what) {
  char text[160];
  std::snprintf(text, sizeof text, "%s is not available in this version yet.", what);
  MessagePopup("Warning", text);
  return 0;
}

int PlaceholderCtrlCallback(int, int, int event, void*, int, int) {
  if (event == EVENT_COMMIT) not_there_yet("This panel");
  return 0;
}
int PlaceholderPanelCallback(int, int, void*, int, int) { return 0; }
void PlaceholderMenuCallback(int, int, void*, int) { not_there_yet("This command"); }

int RepCallback(int, int, int, void*, int, int) { return 0; }
int DummyCallback(int, int, int, void*, int, int) { return 1; }

// Callback names the program knows but does not serve (none at present);
// they and any unknown name of a newer resource are bound (with the kind the
// resource gives them) to placeholders that say so.
const std::vector<const char*> kPlaceholderNames = {};

std::vector<const char*> g_real;
std::vector<const char*> g_names;

bool bound(const char* name) {
  for (const char* n : g_real)
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

// Names the resource binds that the program does not know yet get a
// placeholder, so a newer resource never stops the program from loading.
}  // namespace

void trv_bind_resource_callbacks() {
  UirFile file;
  std::string err;
  std::string path = trv_uir_path();
  if (ReadUirFile(path, &file, &err) != 0) return;
  for (const auto& [name, kind] : file.callbacks) {
    if (bound(name.c_str())) continue;
    if (kind == UirCallbackKind::Ctrl)
      RegisterCtrlCallback(name.c_str(), PlaceholderCtrlCallback);
    else if (kind == UirCallbackKind::Panel)
      RegisterPanelCallback(name.c_str(), PlaceholderPanelCallback);
    else
      RegisterMenuCallback(name.c_str(), PlaceholderMenuCallback);
  }
}

int trv_register_callbacks() {
  g_names.clear();
  RegisterMenuCallback("ExitCallback", ExitCallback);
  RegisterPanelCallback("PanelCallback", PanelCallback);
  RegisterCtrlCallback("RepCallback", RepCallback);
  RegisterCtrlCallback("DummyCallback", DummyCallback);
  g_real = {"ExitCallback", "PanelCallback", "RepCallback", "DummyCallback"};
  trv_register_2d_callbacks(&g_real);
  trv_register_proc_callbacks(&g_real);
  trv_register_dpar_callbacks(&g_real);
  trv_register_setup_callbacks(&g_real);
  trv_register_file_panel_callbacks(&g_real);
  g_names = g_real;
  for (const char* n : kPlaceholderNames) g_names.push_back(n);
  return static_cast<int>(g_names.size());
}

const char* const* trv_callback_names(int* count) {
  if (g_names.empty()) trv_register_callbacks();
  *count = static_cast<int>(g_names.size());
  return g_names.data();
}

int parse_command_line(int argc, char** argv) {
  int refused = 0;
  g_ini_arg.clear();
  g_prog.ini_given = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    if (a[0] != '-' || !a[1]) {
      report_ignored_argument("trv", a, "not an option");
      continue;
    }
    const char opt = static_cast<char>(std::tolower(static_cast<unsigned char>(a[1])));
    const std::string rest = a + 2;
    const std::string lrest = lower(rest);
    auto too_long = [&](void) {
      if (rest.size() <= kMaxArgPath) return false;
      error("PATH_TOO_LONG", std::string(a, 2));
      ++refused;
      return true;
    };
    switch (opt) {
      case 'f':
        if (too_long() || rest.empty()) break;
        g_ini_arg = rest;
        g_prog.ini_given = true;
        break;
      case 'i':
        if (lrest == "nfo")
          g_prog.show_info = 0;
        else
          report_ignored_argument("trv", a, "not an option");
        break;
      case 'l': {
        if (too_long() || rest.empty()) break;
        std::string path = rest;
        if (extension_of(path).empty()) path += ".sdt";
        if (path.size() > kMaxArgPath) {
          error("PATH_TOO_LONG", std::string(a, 2));
          ++refused;
          break;
        }
        std::snprintf(client_fname, sizeof client_fname, "%s", path.c_str());
        const std::string ext = lower(extension_of(path));
        if (ext == ".set") {
          copy_path(g_prog.auto_set_file, path);
          size_t slash = path.rfind('/');
          copy_path(g_prog.setup_name, slash == std::string::npos ? path : path.substr(slash + 1));
        } else if (ext == ".sdt") {
          g_prog.cmd_load_file = 1;
        }
        break;
      }
      case 'm': {
        long n = 0;
        if (read_number(rest.c_str(), &n)) g_prog.sim_mod_no = static_cast<int32_t>(n);
        break;
      }
      case 'r':
        if (lrest == "eg")
          g_prog.force_reg = 1;
        else
          report_ignored_argument("trv", a, "not an option");
        break;
      case 's':
        if (lrest == "tart") {
          g_prog.force_start = 1;
          g_prog.start_event_pending = true;
          break;
        }
        {
          g_prog.sim_switch = 41;
          long n = 0;
          if (read_number(rest.c_str(), &n)) {
            g_prog.ext_sim_switch = static_cast<int16_t>(n);
            const int low = static_cast<int>(n) & 0xFF;
            if (low == 0 || low == 30 || low == 40 || low == 41)
              g_prog.sim_switch = static_cast<int16_t>(low);
          }
        }
        break;
      default:
        report_ignored_argument("trv", a, "not an option");
        break;
    }
  }
  return refused;
}

std::string find_settings_file(const char* name) {
  std::string n = name ? name : "";
  char drive[QV_MAXDRIVE], dir[QV_MAXDIR], file[QV_MAXFILE], ext[QV_MAXEXT];
  int bits = fnsplit(n.c_str(), drive, dir, file, ext);
  if (bits & (FNS_DIRECTORY | FNS_DRIVE)) return n;
  std::string in_data = std::string(g_prog.pdata_dir) + n;
  if (g_prog.pdata_dir[0] && file_exists(in_data)) return in_data;
  return std::string(g_prog.data_dir) + n;
}

void trv_set_program_dir(const char* dir) { g_program_dir_override = dir ? dir : ""; }

std::string trv_settings_path() {
  std::string ini = g_prog.ini_given ? g_ini_arg : std::string("trv300.ini");
  if (g_prog.ini_given && extension_of(ini).empty()) ini += ".ini";
  ini = find_settings_file(ini.c_str());
  if (ini.size() > kMaxArgPath) {
    error("PATH_TOO_LONG", "-f");
    ini = find_settings_file("trv300.ini");
  }
  return ini;
}

void set_mod_data() {
  for (int m = 0; m < kTrvMods; ++m) {
    uint32_t* b = g_mem.trv_buffer[static_cast<size_t>(m)].get();
    if (b) {
      const int32_t o = (g_par.meas_curve - 1) * g_par.block_length;
      g_mem.mod_data[m][0] = b + o;
      g_mem.mod_time_data[m][0] = b + o + g_par.block_length / 2;
      g_mem.mod_data[m][1] = b + o + kTrvChanB;
      g_mem.mod_time_data[m][1] = b + o + kTrvChanB + g_par.block_length / 2;
    } else {
      g_mem.mod_data[m][0] = g_mem.mod_data[m][1] = nullptr;
      g_mem.mod_time_data[m][0] = g_mem.mod_time_data[m][1] = nullptr;
    }
  }
}

int trv_alloc_memory() {
  g_mem.not_saved.assign(kTrvBlockSlots, 0);
  g_mem.block_used.assign(kTrvBlockSlots, 0);
  g_mem.trv_buffer_header.assign(kTrvBlockSlots, TrvBlockInfo{});
  g_mem.block_info.resize(kTrvBlockSlots);
  for (int i = 0; i < kTrvBlockSlots; ++i)
    g_mem.block_info[static_cast<size_t>(i)] = &g_mem.trv_buffer_header[static_cast<size_t>(i)];
  g_mem.total_block_used = g_mem.total_not_saved = 0;
  g_mem.file_block.assign(2 * kTrvMaxBlock, 0);
  g_mem.meas_info_used.assign(kTrvBlockSlots, 0);
  for (int m = 0; m < kTrvMods; ++m) {
    if (TRV_test_if_active(static_cast<int16_t>(m)) != 1) continue;
    g_mem.trv_buffer[static_cast<size_t>(m)].reset(new (std::nothrow) uint32_t[kTrvBufferValues]());
    if (!g_mem.trv_buffer[static_cast<size_t>(m)]) {
      for (auto& b : g_mem.trv_buffer) b.reset();
      error("NOT_ALLOC", "trv_buffer");
      return -1;
    }
  }
  return 0;
}

void trv_setup_traces() {
  g_mem.no_of_active_traces = disp_int(DI_TRNO);
  int first = -1;
  for (int m = 0; m < kTrvMods && first < 0; ++m)
    if (g_mem.trv_buffer[static_cast<size_t>(m)]) first = m;
  for (int i = 0; i < kTrvTraces; ++i) {
    TrvTrace& t = g_mem.traces[static_cast<size_t>(i)];
    t = TrvTrace{};
    t.active = i < g_mem.no_of_active_traces ? 1 : 0;
    t.module = static_cast<int16_t>(first < 0 ? 0 : first);
    t.channel = static_cast<int16_t>(i % 2);
    t.curve = static_cast<int16_t>(i / 2 + 1);
    t.color = static_cast<int16_t>(i + 1);
    t.rgb = static_cast<uint32_t>(DOSColorToRGB(t.color));
    if (first >= 0 && t.curve <= g_par.max_curve) {
      // Curves lie one block apart (the block length of the present layout).
      t.data = g_mem.trv_buffer[static_cast<size_t>(first)].get() + (i % 2) * kTrvChanB +
               (i / 2) * g_par.block_length;
      t.time = t.data + g_par.block_length / 2;
    }
    t.plot_x.assign(kTrvPlotCapacity, 0.0f);
    t.plot_y.assign(kTrvPlotCapacity, 0);
    t.plot_capacity = kTrvPlotCapacity;
  }
}

void trv_shutdown() {
  ++g_prog.shutdown_count;
  trv_deactivate_dde();
  if (g_prog.client_active) {
    DeactivateClient();
    g_prog.client_active = 0;
  }
  for (int m = 0; m < kTrvMods; ++m) {
    g_mem.trv_buffer[static_cast<size_t>(m)].reset();
    if (g_mods.init_act_mod[static_cast<size_t>(m)])
      TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_OUT12V, 0.0f);
  }
  set_mod_data();
  for (auto& t : g_mem.traces) t.data = t.time = nullptr;
  g_mem.trv_buffer_header.clear();
  g_mem.block_info.clear();
  g_mem.file_block.clear();
  trv_cleanup();
  mvr_cleanup();
  // The modules are free again: another trv of this user may start now.
  DeactivateInstanceServer();
}

void trv_reset_program() {
  trv_delete_parameter_sets();
  unlink_qvfile(&g_ui.setup_file);
  unlink_qvfile(&g_ui.data_file);
  g_prog = TrvProgState{};
  g_par = TrvParState{};
  g_mods = TrvModState{};
  g_mem = TrvMemState{};
  g_step = TrvStepState{};
  g_ui = TrvUiState{};
  trv_reset_2d_state();
  trv_reset_proc_state();
  trv_reset_dpar_state();
  g_setp = TrvSetupPanelState{};
}

namespace {
int trv_start_and_run(int argc, char** argv);
}  // namespace

int trv_main(int argc, char** argv) {
  const int status = trv_start_and_run(argc, argv);
  DeactivateInstanceServer();  // also after a start-up that ended early
  return status;
}

namespace {

int trv_start_and_run(int argc, char** argv) {
  trv_reset_program();
  qv_app_type = QV_APP_TRV;
  errmsg_to_screen = 1;
  errmsg_to_file = 1;
  set_shutdown_hook(trv_shutdown);
  set_quit_server_hook(trv_quit_server);
  set_update_server_hook(trv_update_server);
  // 2, 3: program directory and message file.
  const std::string pdir = program_dir();
  if (pdir.empty()) {
    std::printf("Unable to obtain project path\n");
    return -1;
  }
  copy_path(g_prog.data_dir, pdir);
  if (g_names.empty()) trv_register_callbacks();
  trv_bind_resource_callbacks();
  StringCopyMax(error_dat, (pdir + "trv_err.dat").c_str(), sizeof error_dat);
  // The log goes to the data directory; until that is known, messages are not logged.
  errmsg_to_file = 0;
  // One trv per user, known from here on, before any panel or popup: a
  // file handed over from now is kept for the main window, and "Quit" ends
  // the start-up too. A second start hands its file to the running one.
  const int instance = ActivateInstanceServer(QV_APP_TRV);
  // 5: command line.
  parse_command_line(argc, argv);
  if (instance == kInstanceRunning)
    return second_start(QV_APP_TRV, "trv",
                        g_prog.cmd_load_file || g_prog.auto_set_file[0] ? client_fname : nullptr,
                        false);
  // 6: registration; the data directory comes from the registry.
  SetMouseCursor(17);
  if (default_data_dir().empty())
    return refuse_data_dir(
        "No home folder is known for this user (HOME is not set and the password database has "
        "none), so trv has no data directory. Set HOME or XDG_DATA_HOME.");
  std::snprintf(g_prog.pdata_dir, sizeof g_prog.pdata_dir, "%s", default_data_dir().c_str());
  char exe[kTrvPathSize] = {};
  std::snprintf(exe, sizeof exe, "%s%s", pdir.c_str(), "trv");
  {
    char self[kTrvPathSize] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::snprintf(exe, sizeof exe, "%s", self);
    }
  }
  int reg = register_qv_app(qv_app_type, exe, g_prog.force_reg, g_prog.pdata_dir,
                            sizeof g_prog.pdata_dir);
  if (reg < 0) {
    char text[128];
    std::snprintf(text, sizeof text, "The program could not be registered (code %d).", reg);
    MessagePopup("Registration Error", text);
  }
  size_t dl = std::strlen(g_prog.pdata_dir);
  if (dl == 0)
    copy_path(g_prog.pdata_dir, default_data_dir());
  else if (g_prog.pdata_dir[dl - 1] != '/' && dl + 1 < sizeof g_prog.pdata_dir)
    std::strcat(g_prog.pdata_dir, "/");
  MakeDirectories(g_prog.pdata_dir);
  if (std::string why; check_user_folder(g_prog.pdata_dir, &why) != 0)
    return refuse_data_dir("The data directory " + std::string(g_prog.pdata_dir) +
                           " cannot be used: " + why + ".");
  copy_path(g_prog.specfile_dir, g_prog.pdata_dir);
  // 7: file names.
  if (!g_prog.data_file_name[0]) copy_path(g_prog.data_file_name, "*.sdt");
  if (!g_prog.auto_set_file[0])
    copy_path(g_prog.auto_set_file, std::string(g_prog.pdata_dir) + "auto.set");
  StringCopyMax(error_out, (std::string(g_prog.pdata_dir) + "trv_err.out").c_str(),
                sizeof error_out);
  // The log is written only into a regular file of its own, never through a
  // symbolic link: that is said once, and the messages are not put on the
  // screen one by one because the log cannot take them.
  errmsg_to_file = 1;
  if (struct stat log_st{}; ::lstat(error_out, &log_st) == 0 && !S_ISREG(log_st.st_mode)) {
    std::fprintf(stderr, "trv: the log %s is %s; it is not written\n", error_out,
                 S_ISLNK(log_st.st_mode) ? "a symbolic link" : "not a regular file");
    errmsg_to_file = 0;
  }
  copy_path(g_prog.trv_ini_file, trv_settings_path());
  // 8: parameter sets.
  if (trv_create_parameter_sets() != 0) {
    error("TRV_PAR_SET");
    return -1;
  }
  // 9: measurement description, file objects.
  g_mem.meas_info.clear();
  g_mem.meas_info.emplace_back(new TrvMeasInfo{});
  g_mem.cur_meas_info = g_mem.meas_info[0].get();
  g_mem.no_of_meas_info_blocks = 1;
  g_mem.cur_meas_info_no = 0;
  create_empty_file(&g_ui.data_file);
  create_empty_file(&g_ui.setup_file);
  g_mods.act_mod.fill(0);
  // 10: the modules.
  SetSignalCallback(on_signal);
  int init_status = init_system(g_prog.trv_ini_file);
  if (init_status == -5) {
    error("INIT_TRV_FAILED");
    return -1;
  }
  hardware = TRV_get_mode() == 0 ? 1 : 0;
  SetMouseCursor(-1);
  // The model's service answers from here on too (under the model chosen on
  // the information panel once that has closed, step 22).
  trv_activate_dde();
  // 12: the information panel.
  if (g_prog.show_info && trv_info(0) == 1) {
    shutdown();
    // A request to end (a signal) while the panel was open is a normal end;
    // its Quit button is not.
    return g_prog.done ? 0 : -1;
  }
  // 13.
  if (g_mods.no_of_active_trv == 0) {
    error("TRV_NO_ACT_MOD");
    error("INIT_FAILED");
    shutdown();
    return -1;
  }
  hardware = TRV_get_mode() == 0 ? 1 : 0;
  for (int m = 0; m < kTrvMods; ++m)
    TRV_get_module_info(static_cast<int16_t>(m), &g_mods.mod_info[static_cast<size_t>(m)]);
  // 15, 16: memory.
  if (trv_alloc_memory() != 0) {
    shutdown();
    return -1;
  }
  // 17 - 20: start-up setup and traces.
  // A damaged file is reported once: its trace part is not read again.
  const bool damaged = load(16, g_prog.auto_set_file, 3, 2) == -2;
  trv_setup_traces();
  if (!damaged) load(16, g_prog.auto_set_file, 3, 3);
  set_mod_data();
  // 21: stepping device.
  g_step.step_device_was_used = g_step.mvr_was_used = 0;
  if (prog_int(PR_USEMVR)) {
    std::string fn = read_parameter(g_par.prog_params, PR_MVR_FN).text;
    if (!file_exists(fn)) {
      char drive[QV_MAXDRIVE], dir[QV_MAXDIR], file[QV_MAXFILE], ext[QV_MAXEXT];
      fnsplit(fn.c_str(), drive, dir, file, ext);
      fn = find_settings_file((std::string(file) + ".cfg").c_str());
      if (!file_exists(fn)) fn = find_settings_file((std::string(file) + ".CFG").c_str());
      set_parameter(g_par.prog_params, PR_MVR_FN, par_text(fn.c_str()));
    }
    init_step_device(fn.c_str());
  }
  // 22: DDE.
  g_prog.client_active = 0;
  trv_activate_dde();
  // 23, 24.
  copy_path(g_prog.auto_set_file, std::string(g_prog.pdata_dir) + "auto.set");
  // A "Quit" or a signal during the start-up (a popup of it) ends it here.
  if (!g_prog.done) manage_meas_panel();
  shutdown();
  SetSignalCallback(nullptr);
  return g_prog.exit_code;
}

}  // namespace

}  // namespace qv
