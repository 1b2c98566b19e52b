// A program or script of the suite run to its end for a test, with its
// standard output and standard error kept apart, no display, and a
// time-out. Include as "scripts/suite_process.h".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_env.h"

extern char** environ;

namespace qv_test {

struct SuiteRun {
  int status = -1;  // exit status, 128 + signal, -1 not started, -2 timed out
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

// Runs `program` with `args` in `cwd`; the environment is this process's
// less the display, the views' and the suite's variables (QV_*), plus `env`.
inline SuiteRun RunSuiteProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env, const std::string& cwd,
                                int timeout_s = 300) {
  std::vector<std::string> vars = ChildEnvironment(env, [](const std::string& key) {
    return key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key.rfind("QV_", 0) == 0 ||
           key == "QT_QPA_PLATFORM";
  });
  std::vector<char*> envp = ExecVector(vars);
  std::vector<std::string> a = ArgumentStrings(program, args);
  std::vector<char*> argv = ExecVector(a);
  const std::string out = cwd + "/.stdout", err = cwd + "/.stderr";
  SuiteRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::setpgid(0, 0);  // so that a time-out ends what it started too
    ::execvpe(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      run.status = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return run;
}

// The folders a program of the suite writes to, below `dir`, for a headless
// run under `script` (none when empty).
inline std::map<std::string, std::string> HeadlessEnv(const std::string& dir, const std::string& script) {
  std::map<std::string, std::string> env = {{"QV_UI_BACKEND", "headless"},
                                            {"QV_REGISTRY_DIR", dir + "/reg"},
                                            {"XDG_DATA_HOME", dir + "/data"},
                                            {"XDG_RUNTIME_DIR", dir + "/run"}};
  if (!script.empty()) env["QV_UI_SCRIPT"] = script;
  return env;
}

}  // namespace qv_test
