/*
 * Finds Xvfb on the PATH, forks it and learns its display number through a pipe that the server
 * writes to. The child's pid stays in one file-wide variable, so one server is tracked at a time
 * and StopXvfb ends the last one started.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qv::qttest {

namespace {
pid_t g_pid = -1;

std::string FindXvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The last entry sets end to dirs.size(), so start becomes size + 1 and the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}
}  // namespace

std::string StartXvfb(std::string* why, const char* screen) {
  const std::string exe = FindXvfb();
  if (exe.empty()) {
    *why = "Xvfb is not installed";
    return "";
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    *why = "no pipe";
    return "";
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = "no fork";
    return "";
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Opened without close-on-exec, the write end keeps this number across execl.
    const std::string fd = std::to_string(fds[1]);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl(exe.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-wr",
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  g_pid = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Each round counts as 100 ms, even when data comes sooner, so at most 100 rounds run.
  for (int waited = 0; waited < 10000;) {
    int r = ::poll(&p, 1, 100);
    waited += 100;
    if (r <= 0) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) break;
      continue;
    }
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    // The number may come in pieces; the newline completes it, so "12\n" gives ":12".
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    StopXvfb();
    *why = "Xvfb did not start";
    return "";
  }
  return ":" + number;
}

void StopXvfb() {
  // Makes a repeated call harmless, and keeps kill from getting -1, which would signal every
  // process it may.
  if (g_pid <= 0) return;
  ::kill(g_pid, SIGTERM);
  int st = 0;
  ::waitpid(g_pid, &st, 0);
  g_pid = -1;
}

}  // namespace qv::qttest
