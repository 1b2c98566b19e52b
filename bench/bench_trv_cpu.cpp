// Share of one core that `trv -s40 -m1 -info` uses over 20 s, read from
// /proc/PID/stat: headless under a script, and in its window when DISPLAY
// names an X server (e.g. under xvfb-run).
//
//   bench_trv_cpu [seconds]
//
// The idle figure is the main loop with nothing to do at the default sleep
// level; the measuring figure a run that repeats without end (Multiscaler,
// 1024 points of 1 ms, cycles without pause) with the display refreshed
// after each curve, started with -start from a setup written here.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scaler/program/trv_io.h"
#include "best_seconds.h"
#include "trv_bench_env.h"
#include "proc_cpu.h"

namespace {

pid_t Start(const std::string& dir, const std::string& script, bool window,
            const std::string& setup = "") {
  std::fflush(stdout);  // (the child would write the parent's buffered lines again)
  pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("QV_REGISTRY_DIR", (dir + "/reg").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  if (!script.empty()) setenv("QV_UI_SCRIPT", script.c_str(), 1);
  else unsetenv("QV_UI_SCRIPT");
  if (!window) unsetenv("DISPLAY");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
  if (!setup.empty()) {
    const std::string l = "-l" + setup;
    execl(QV_TRV_PROGRAM, "trv", "-s40", "-m1", "-info", l.c_str(), "-start", static_cast<char*>(nullptr));
  }
  execl(QV_TRV_PROGRAM, "trv", "-s40", "-m1", "-info", static_cast<char*>(nullptr));
  _exit(127);
}

void WriteFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

// A setup that measures without end: repeat on, unlimited cycles, no pause,
// no auto-save, the display refreshed after each curve.
std::string WriteMeasuringSetup(const std::string& dir) {
  using namespace qv;
  const std::string work = dir + "/setup";
  mkdir(work.c_str(), 0700);
  if (trvbench::BringUp(work, {0}) != 0) return "";
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_POINTS, par_int(1024));
  set_system_parameter(PR_COL_TIME, par_float(0.001f));
  set_system_parameter(PR_REPEAT, par_int(1));
  set_system_parameter(PR_CYCLES, par_int(0));
  set_system_parameter(PR_REP_TIME, par_float(0.0f));
  set_system_parameter(PR_ASAVE, par_int(0));
  set_system_parameter(PR_DAES, par_int(1));
  const std::string path = dir + "/measure.set";
  const int st = save_setup_file(path.c_str());
  trv_shutdown();
  return st == 0 ? path : "";
}

// Share of one core over `seconds` after three settling seconds.
double Measure(const std::string& dir, const std::string& script, bool window, double seconds,
               const std::string& setup = "") {
  const pid_t pid = Start(dir, script, window, setup);
  return qvbench::CpuShare(pid, 3.0, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const std::string dir = qvbench::MakeTempFolder("bench_trv");
  if (dir.empty()) return 1;
  // A first run leaves a start-up setup, so later runs open no popup.
  const std::string first = dir + "/first.script";
  WriteFile(first, "popup 2 auto.set\npopup 2 auto.set\ntimeout 30\nwait MAIN visible\n"
                   "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n");
  {
    const pid_t pid = Start(dir, first, false);
    int st = 0;
    waitpid(pid, &st, 0);
  }
  const std::string idle = dir + "/idle.script";
  WriteFile(idle, "timeout 30\nwait MAIN visible\ndelay 100000\n");
  const double headless = Measure(dir, idle, false, seconds);
  std::printf("trv idle, headless:      %6.3f %% of one core (target below 0.5 %%)\n", headless);
  if (std::getenv("DISPLAY")) {
    const double window = Measure(dir, "", true, seconds);
    std::printf("trv idle, Qt window:     %6.3f %% of one core (target below 0.5 %%)\n", window);
  } else {
    std::printf("trv idle, Qt window:     n/a (no DISPLAY)\n");
  }
  const std::string setup = WriteMeasuringSetup(dir);
  if (setup.empty()) {
    std::printf("trv measuring:           n/a (the measuring setup could not be written)\n");
  } else {
    const double measuring = Measure(dir, idle, false, seconds, setup);
    std::printf("trv measuring, headless: %6.3f %% of one core (target below 5 %%)\n", measuring);
    if (std::getenv("DISPLAY")) {
      const double window = Measure(dir, "", true, seconds, setup);
      std::printf("trv measuring, Qt window:%6.3f %% of one core (target below 5 %%)\n", window);
    }
  }
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}
