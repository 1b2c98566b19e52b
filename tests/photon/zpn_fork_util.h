// Fork helpers of the photon tests: a child that runs a piece of the test
// and ends as a program does, and a guard that ends a hanging parent.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zpnfork {

// Runs child() in a child made by fork(), which ends with exit() and
// child()'s result (its static objects destroyed as at a normal end). The
// child is waited for at most `seconds`, then killed. Its exit status, or -1
// when it was killed, hung or did not end normally.
template <class F>
int RunInChild(F child, int seconds = 60) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    alarm(unsigned(seconds));  // a child that hangs ends
    std::exit(child());
  }
  int status = 0;
  for (int waited = 0; waited < seconds * 100; ++waited) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// While it lives, a parent that hangs is ended by SIGALRM (the test fails
// instead of holding the suite up).
struct HangGuard {
  explicit HangGuard(unsigned seconds) { alarm(seconds); }
  ~HangGuard() { alarm(0); }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
};

}  // namespace zpnfork
