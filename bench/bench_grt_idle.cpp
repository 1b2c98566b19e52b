// Share of one core that `grt -s1 -m8 -info` uses with the outputs and
// coolers of all eight simulated modules on and the alarm timer polling
// them, read from /proc/PID/stat over 10 s (or the seconds given): headless,
// and in a Qt window when DISPLAY names an X server (e.g. under xvfb-run);
// and the same for a bare headless event loop at sleep level 3 in a child of
// this program, measured in the same run. Target: below 0.5 % of a core
// (headless and in the window) and, headless, at most twice the bare loop.
//
//   bench_grt_idle [seconds]
//   xvfb-run -a bench_grt_idle [seconds]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/rt/headless/ui_init.h"
#include "platform/rt/ui/rt_ui.h"
#include "proc_cpu.h"

namespace {

void Env(const std::string& dir, bool window = false) {
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("QV_REGISTRY_DIR", (dir + "/reg").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("QV_UI_BACKEND", window ? "qt" : "headless", 1);
  if (!window) unsetenv("DISPLAY");
  unsetenv("QV_FAKE_BUS");
}

// grt under the script, headless or (`window`) in its Qt window.
pid_t StartGrt(const std::string& dir, const std::string& script, bool window) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  Env(dir, window);
  setenv("QV_UI_SCRIPT", script.c_str(), 1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
  execl(QV_GRT_PROGRAM, "grt", "-s1", "-m8", "-info", static_cast<char*>(nullptr));
  _exit(127);
}

// A headless event loop with nothing to do at sleep level 3.
pid_t StartBareLoop(const std::string& dir) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  Env(dir);
  unsetenv("QV_UI_SCRIPT");
  char name[] = "bare";
  char* argv[] = {name, nullptr};
  if (qv::InitUserInterface(1, argv) < 0) _exit(1);
  qv::SetSleepPolicy(3);
  qv::RunUserInterface();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  char tmpl[] = "/tmp/bench_grt_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  // Outputs and coolers on for all eight modules; then the program idles
  // with its timer polling them.
  std::string script = "popup 1 auto.set\ntimeout 30\nwait MAIN visible\n";
  for (int m = 7; m >= 0; --m)
    script +=
        "commit MAIN_MODULE " + std::to_string(m) + "\ncommit MAIN_COOLER 1\ncommit MAIN_OUTPUTS\n";
  script += "delay 100000\n";
  const std::string file = dir + "/idle.script";
  std::ofstream(file) << script;
  const double grt = qvbench::CpuShare(StartGrt(dir, file, false), 3.0, seconds);
  const char* display = std::getenv("DISPLAY");
  const bool window = display && *display;
  const double grt_window = window ? qvbench::CpuShare(StartGrt(dir, file, true), 5.0, seconds) : -1;
  const double bare = qvbench::CpuShare(StartBareLoop(dir), 1.0, seconds);
  std::printf(
      "grt, 8 modules, outputs and coolers on, timer running: %6.3f %% of one core (target below "
      "0.5 %%)\n",
      grt);
  if (window)
    std::printf("grt the same in a Qt window (DISPLAY %s):              %6.3f %% of one core (target below "
                "0.5 %%)\n",
                display, grt_window);
  else
    std::printf("grt in a Qt window: not measured (no DISPLAY; run under xvfb-run)\n");
  std::printf("bare event loop at sleep level 3:                      %6.3f %% of one core\n",
              bare);
  if (bare > 0)
    std::printf("ratio grt / bare loop:                                 %6.2f (target at most 2)\n",
                grt / bare);
  const std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}
