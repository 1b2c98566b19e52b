// The choice of the view at start-up. Compiled into each program (through
// qv_rt_views), so QV_HAVE_QT_VIEW says whether this program has the Qt view.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rt/headless/headless.h"
#include "platform/rt/headless/ui_init.h"
#include "platform/rt/headless/ui_script.h"

#ifdef QV_HAVE_QT_VIEW
#include "platform/rt/qt/qt_view.h"
#endif

namespace qv {

namespace {
// Chooses the view from the environment, installs it and then starts the script, if one is named.
// Both public entry points run Init and differ only in whether view errors and the hint about a
// missing script are printed. g_backend is set only once a view is installed, so it stays empty if
// the first attempt fails.
const char* g_backend = "";

// Gives the name that prefixes messages: "/opt/bin/ui_demo" becomes "ui_demo", and a missing
// argv[0] becomes "program".
std::string ProgramName(int argc, char** argv) {
  if (argc < 1 || !argv || !argv[0]) return "program";
  std::string p = argv[0];
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}
}  // namespace

const char* UserInterfaceBackend() { return g_backend; }

namespace {

int Init(int argc, char** argv, bool quiet) {
  const std::string prog = ProgramName(argc, argv);
  const char* env_backend = std::getenv("QV_UI_BACKEND");
  const char* env_script = std::getenv("QV_UI_SCRIPT");
  const bool has_script = env_script && *env_script;
  // An explicit backend wins, even with a script; otherwise a script implies headless, and with
  // neither it is Qt. Empty variables count as unset.
  std::string backend = env_backend && *env_backend ? env_backend : (has_script ? "headless" : "qt");
  const char* how = "to run without a display, set QV_UI_BACKEND=headless (and QV_UI_SCRIPT=<script> to play the user)";
  if (backend == "headless") {
    InstallHeadlessView();
    g_backend = "headless";
#ifdef QV_HAVE_QT_VIEW
    InstallQtRenderer();
#endif
  } else if (backend == "qt") {
#ifdef QV_HAVE_QT_VIEW
    std::string why;
    if (InstallQtView(&why) < 0) {
      // The view's reason already says how to run headless; add it when not.
      if (why.find("QV_UI_BACKEND=headless") == std::string::npos) why += std::string("; ") + how;
      if (!quiet) std::fprintf(stderr, "%s: %s\n", prog.c_str(), why.c_str());
      return -1;
    }
    g_backend = "qt";
#else
    if (!quiet) std::fprintf(stderr, "%s: this build has no Qt view; %s\n", prog.c_str(), how);
    return -1;
#endif
  } else {
    if (!quiet)
      std::fprintf(stderr, "%s: QV_UI_BACKEND=%s is not a view (qt or headless); %s\n", prog.c_str(),
                   backend.c_str(), how);
    return -1;
  }
  // Comes after the view choice, so the script starts with a view in place.
  if (has_script) {
    std::string error;
    if (StartUiScriptFile(env_script, UiScriptMode::ExitOnFailure, &error) < 0) {
      // The same prefix and status as a failure while the script plays.
      std::fprintf(stderr, "ui script: %s\n", error.c_str());
      std::fflush(stderr);
      // A script that cannot be started ends the program even in quiet mode, instead of returning
      // -1.
      std::exit(kUiScriptFailureExit);
    }
  } else if (g_backend == std::string("headless") && !quiet) {
    std::fprintf(stderr,
                 "%s: headless without a script (QV_UI_SCRIPT): nothing operates the panels; the "
                 "program ends only by itself or on Ctrl+C/SIGTERM\n",
                 prog.c_str());
  }
  return 0;
}

}  // namespace

int InitUserInterface(int argc, char** argv) { return Init(argc, argv, false); }

int InitUserInterfaceQuietly(int argc, char** argv) { return Init(argc, argv, true); }

}  // namespace qv
