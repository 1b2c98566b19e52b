// The processor share of a child process, read from /proc/<pid>/stat, for
// the benchmarks that measure a program's idle and measuring loops.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace qvbench {

// User and system time of pid in seconds, -1 when /proc cannot be read.
inline double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Share of one core (percent) that pid uses over `seconds` after `settle`
// seconds; the child is then ended with SIGTERM and reaped. -1 when its
// times cannot be read.
inline double CpuShare(pid_t pid, double settle, double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const double c0 = CpuSeconds(pid);
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = CpuSeconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  if (c0 < 0 || c1 < 0) return -1;
  return 100.0 * (c1 - c0) / wall;
}

}  // namespace qvbench
