// Runs a program of the suite as a child process for a test: its own argument
// vector, this process's environment less what the test drops plus what it
// adds, standard error collected, SIGTERM sent once a condition holds, and a
// time-out after which the child is killed. Include as "support/process.h".
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace qv_test {

struct ProcessRun {
  int status = -1;  // exit status, or 128 + signal; -1 when it could not start
  std::string err;  // what the program wrote to standard error
};

struct ProcessOptions {
  std::vector<std::string> args;              // argv[1..]
  std::map<std::string, std::string> env;     // added to (or replacing in) the environment
  std::function<bool(const std::string&)> drop;  // names of variables not passed on
  std::function<bool()> term_when;            // polled; SIGTERM once it returns true
  int timeout_s = 120;                        // then SIGKILL
};

// A child's environment: this process's, less the variables `drop` names
// and those `env` sets, plus `env`, as "NAME=value" strings.
inline std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env,
                                                 const std::function<bool(const std::string&)>& drop) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string key = v.substr(0, v.find('='));
    if ((drop && drop(key)) || env.count(key)) continue;
    vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  return vars;
}

// The null-terminated pointer vector of `strings` for exec (valid while
// `strings` lives and is not changed).
inline std::vector<char*> ExecVector(std::vector<std::string>& strings) {
  std::vector<char*> v;
  for (std::string& s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

// `program` followed by `args`.
inline std::vector<std::string> ArgumentStrings(const std::string& program,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> a = {program};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

inline ProcessRun RunProcess(const std::string& program, const ProcessOptions& o) {
  std::vector<std::string> vars = ChildEnvironment(o.env, o.drop);
  std::vector<char*> envp = ExecVector(vars);
  std::vector<std::string> argv_s = ArgumentStrings(program, o.args);
  std::vector<char*> argv = ExecVector(argv_s);

  ProcessRun run;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  bool termed = false;
  char buf[4096];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (o.term_when && !termed && o.term_when()) {
      ::kill(pid, SIGTERM);
      termed = true;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, o.term_when && !termed ? 20 : 500) <= 0) continue;
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    run.err.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return run;
}

// Names of the variables that choose a view or a display.
inline bool IsViewVariable(const std::string& key) {
  return key == "QV_UI_BACKEND" || key == "QV_UI_SCRIPT" || key == "DISPLAY" ||
         key == "WAYLAND_DISPLAY" || key == "QT_QPA_PLATFORM";
}

}  // namespace qv_test
