// The loader's real surroundings: the settings store, the module scan, the
// user interface (started only for a popup or the file dialog), DDE, the
// launcher and the clock.
#include <cstdio>
#include <string>

#include "common/qv_apps.h"
#include "common/qv_dde.h"
#include "common/qv_usage.h"
#include "loader/qv_load.h"
#include "platform/rt/headless/ui_init.h"
#include "platform/rt/rt_dde.h"
#include "platform/rt/rt_process.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"

namespace qv {

// Must be set before run_loader for installed modules to count. While it is null, ScanModules
// answers 0 and leaves matching and types as the caller set them.
int (*loader_module_scan)(int model, int variant, int* matching, int types[32]) = nullptr;

namespace {

int g_ui = 0;  // 0 not tried, 1 up, -1 cannot start
// Result of the latest Connect. ConnectError and ConnectTimedOut read it, so they must be asked
// before the next Connect overwrites it.
int g_last_dde = 0;

// Starts the user interface on first use; false when it cannot start.
bool ui_up() {
  // Startup is tried once per process. A failure is remembered as -1, and later messages go
  // straight to stderr.
  if (g_ui == 0) {
    static char name[] = "qv_load";
    char* argv[] = {name, nullptr};
    g_ui = InitUserInterfaceQuietly(1, argv) == 0 ? 1 : -1;
  }
  return g_ui == 1;
}

}  // namespace

// Returns 0 and sets path only when a non-empty value was found. Otherwise path is untouched and
// the result is a nonzero code, or -1 for an identifier outside the table.
int LoaderEnv::ReadFilePath(int app_type, std::string* path) {
  if (app_type < 0 || app_type >= kQvAppCount) return -1;
  const std::string key = std::string("Software\\QV\\") + qv_app_str[app_type];
  char buf[261] = "";
  int rc = RegReadString(HKEY_CURRENT_USER, key.c_str(), "FilePath", buf, sizeof buf, nullptr);
  // The user's own setting wins. A missing or empty one falls through to the machine-wide setting.
  if (rc != 0 || !buf[0])
    rc = RegReadString(HKEY_LOCAL_MACHINE, key.c_str(), "FilePath", buf, sizeof buf, nullptr);
  // A stored but empty value reads as success, so it is turned into an error here. Otherwise
  // plan_load would go on with an empty program path.
  if (rc == 0 && !buf[0]) rc = kRegErrNoValue;
  if (rc == 0) *path = buf;
  return rc;
}

int LoaderEnv::ScanModules(int model, int variant, int* matching, int types[32]) {
  if (!loader_module_scan) return 0;
  return loader_module_scan(model, variant, matching, types);
}

// Without a user interface the answer is Cancel, and photon_plan then ends the run with kLoadOk
// and hands nothing over.
InUseAnswer LoaderEnv::AskInUse() {
  static const char text[] = "ZPN Module is in use ! - in which mode do you want to load the file ?";
  if (!ui_up()) {
    std::fprintf(stderr, "qv_load: %s (no user interface: Cancel)\n", text);
    return InUseAnswer::kCancel;
  }
  const int b = GenericMessagePopup("Warning", text, "Hardware", "Emulation", "Cancel", nullptr, 0,
                                    3, 0, 3);
  // Buttons count from 1 in the order given above. Any result other than 1 or 2 is taken as
  // Cancel.
  return b == 1 ? InUseAnswer::kHardware : b == 2 ? InUseAnswer::kEmulation : InUseAnswer::kCancel;
}

void LoaderEnv::Message(const char* title, const std::string& text) {
  if (ui_up())
    MessagePopup(title, text.c_str());
  else
    std::fprintf(stderr, "qv_load: %s: %s\n", title, text.c_str());
}

bool LoaderEnv::Connect(const std::string& service) {
  g_last_dde = ActivateClient(service.c_str());
  return g_last_dde == 0;
}

std::string LoaderEnv::ConnectError() { return GetDDEErrorString(g_last_dde); }

bool LoaderEnv::ConnectTimedOut() { return g_last_dde == kDDE_TimeOut; }

int LoaderEnv::Poke(const std::string& path, std::string* error) {
  // The path and its terminator, nothing behind it.
  const int rc = ClientSendData(kDDEItemFileName, path.c_str(), static_cast<unsigned>(path.size() + 1));
  if (rc < 0 && error) *error = GetDDEErrorString(rc);
  // act_load treats every nonzero result as a failed hand-over, so positive results are reduced to
  // 0.
  return rc < 0 ? rc : 0;
}

// The result is either the lock's handle or a negative DDE error code. On a negative one act_load
// reports the text and goes on without the lock.
int LoaderEnv::LockStart(const std::string& name, double seconds, std::string* error) {
  const int fd = LockDDEName(name.c_str(), seconds);
  if (fd < 0 && error) *error = GetDDEErrorString(fd);
  return fd;
}

void LoaderEnv::UnlockStart(int handle) { UnlockDDEName(handle); }

int LoaderEnv::Launch(const std::string& exe, const std::vector<std::string>& args,
                      std::string* error) {
  return LaunchExecutableArgs(exe, args, error);
}

double LoaderEnv::Now() { return Timer(); }

void LoaderEnv::Wait(double seconds) {
  Delay(seconds);
  // Events are handled only if the interface is already up. Waiting does not start it.
  if (g_ui == 1) ProcessSystemEvents();
}

void LoaderEnv::Report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Settles on one path, from the first argument or the file dialog, then plans and acts on it.
// Failures found while planning come back through the plan's status, which act_load returns
// unchanged.
int run_loader(int argc, char** argv, LoaderEnv& env) {
  std::string path;
  if (argc >= 2 && argv[1]) {
    path = argv[1];
    for (int i = 2; i < argc; ++i)
      if (argv[i]) report_ignored_argument("qv_load", argv[i], "only the first file is handed over");
  } else {
    if (!ui_up()) {
      env.Report("qv_load: no file given and no user interface to ask for one");
      return kLoadNoFile;
    }
    char dir[512] = "", chosen[1024] = "";
    GetProjectDir(dir, sizeof dir);
    if (FileSelectPopup(dir, "*.sdt", "*.set;*.sdt", "Select a QV File to Load", VAL_LOAD_BUTTON,
                        0, 0, 1, 0, chosen, sizeof chosen) != VAL_EXISTING_FILE_SELECTED)
      return kLoadNoFile;
    path = chosen;
  }
  // Failed library calls are ordinary here, for example a connection attempt to a program that is
  // not running, and are handled by their return codes. The earlier setting is restored afterwards
  // only if breaking was on.
  const int previous = DisableBreakOnLibraryErrors();
  const LoadPlan plan = plan_load(path, env);
  const int status = act_load(plan, env);
  if (previous) EnableBreakOnLibraryErrors();
  return status;
}

}  // namespace qv
