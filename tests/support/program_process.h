// One program of the suite as a child process, headless under a script, with
// its own registry, data and run-time folders below a test folder: its
// working folder is that folder, its standard error (and, when asked, its
// standard output) goes to a file there, and it is killed if the test ends
// before it does. Include as "support/program_process.h".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/qv_dde.h"
#include "support/process.h"
#include "support/test_env.h"

extern char** environ;

namespace qv_test {

inline std::vector<int> RunTogether(const std::string& program,
                                    const std::vector<std::vector<std::string>>& arg_lists,
                                    const std::map<std::string, std::string>& env,
                                    const std::string& cwd, int seconds = 90);
inline std::vector<pid_t> ProgramsRunning(const std::string& program,
                                          const std::string& runtime_dir);

class ProgramProcess {
 public:
  // `program` the executable, `data_name` its folder below qv/ in the data
  // home ("trv", "grt"); with `capture_stdout` standard output goes to the
  // same file as standard error ("output.txt", else "stderr.txt").
  ProgramProcess(std::string dir, std::string program, std::string data_name,
                 bool capture_stdout = false)
      : dir_(std::move(dir)),
        program_(std::move(program)),
        data_name_(std::move(data_name)),
        capture_stdout_(capture_stdout) {
    ::mkdir((dir_ + "/run").c_str(), 0700);
  }
  ~ProgramProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // The environment every run gets on top of this process's own (less the
  // display, the fake bus and any script of the test's own).
  std::map<std::string, std::string> Env() const {
    return {{"QV_UI_BACKEND", "headless"},
            {"QV_REGISTRY_DIR", dir_ + "/reg"},
            {"XDG_DATA_HOME", dir_ + "/data"},
            {"XDG_RUNTIME_DIR", dir_ + "/run"}};
  }

  // Starts the program with `args`; a non-empty `script` becomes its UI
  // script; `extra` adds to or replaces variables of Env(); `program`, when
  // given, runs in place of the one named at construction.
  void Start(const std::vector<std::string>& args, const std::string& script,
             const std::map<std::string, std::string>& extra = {},
             const std::string& program = "") {
    auto env = Env();
    if (!script.empty()) {
      std::ofstream(dir_ + "/script.txt") << script;
      env["QV_UI_SCRIPT"] = dir_ + "/script.txt";
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> vars = ChildEnvironment(env, [](const std::string& key) {
      return key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "QV_FAKE_BUS" ||
             key == "QV_FAKE_VFIO" ||
             key == "QV_UI_SCRIPT";
    });
    std::vector<char*> envp = ExecVector(vars);
    const std::string exe = program.empty() ? program_ : program;
    std::vector<std::string> a = ArgumentStrings(exe, args);
    std::vector<char*> argv = ExecVector(a);
    const std::string out = OutputPath();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        if (capture_stdout_) ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  // Exit status (or 128 + signal); -1000 after the time-out (the program
  // is then left to the destructor).
  int Wait(int seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ended()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1000;
  }

  // Polls until the program serves DDE as `service` (it is then in its main
  // loop). With `keep_open` the conversation that found it stays open as
  // the client's current one for the test; false when the program ended or
  // the time ran out.
  bool WaitForService(const char* service, int seconds = 90, bool keep_open = true) {
    ScopedEnv run("XDG_RUNTIME_DIR", dir_ + "/run");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ended()) return false;
      if (keep_open) {
        if (qv::ActivateClient(service) == 0) return true;
      } else {
        int conv = -1;
        if (qv::ActivateClientID(service, &conv) == 0) {
          qv::DeactivateClientID(&conv);
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Polls until the program's output holds `text` (a script's "echo" mark,
  // a held popup); false when the program ended or the time ran out first.
  bool WaitForOutput(const std::string& text, int seconds = 90) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find(text) != std::string::npos) return true;
      if (Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The names of the files in the program's data directory, sorted.
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(DataDir(), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs `program` (qv_load) once for each argument vector, all together, in
  // this program's folders (registry, data, run-time); their exit statuses.
  std::vector<int> RunAlongside(const std::string& program,
                                const std::vector<std::vector<std::string>>& arg_lists) const {
    return RunTogether(program, arg_lists, Env(), dir_);
  }
  // How many processes of this program run in this program's folders.
  size_t Instances() const { return ProgramsRunning(program_, dir_ + "/run").size(); }

  // A hand-over by `loader` (qv_load) of `file` once the output shows `mark`
  // (a panel or popup of the start-up is open): the loader's status, the
  // programs running right after it, and the program's exit status. Any
  // second program left running is ended.
  struct HandOver {
    bool marked = false;
    int loader = -1;
    size_t instances = 0;
    int status = -1;
  };
  HandOver HandOverDuring(const std::string& mark, const std::string& loader,
                          const std::string& file) {
    HandOver h;
    h.marked = WaitForOutput(mark);
    if (!h.marked) return h;
    h.loader = RunAlongside(loader, {{file}}).at(0);
    h.instances = Instances();
    h.status = Wait();
    EndOthers();
    return h;
  }

  // Ends every other process of this program in its folders (one that a
  // failed test left running).
  void EndOthers() const {
    for (pid_t pid : ProgramsRunning(program_, dir_ + "/run"))
      if (pid != pid_) ::kill(pid, SIGKILL);
  }

  // Sends "Quit" under `service` once the output shows `mark`: the exit
  // status within `seconds`, or -1 when the mark never came or the service
  // did not answer.
  int QuitDuring(const std::string& mark, const char* service, int seconds = 10) {
    if (!WaitForOutput(mark)) return -1;
    {
      ScopedEnv run("XDG_RUNTIME_DIR", dir_ + "/run");
      if (qv::ActivateClient(service) != 0) return -1;
      qv::DeactivateAndQuitClient();
    }
    return Wait(seconds);
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string Output() const { return ReadFile(OutputPath()); }
  std::string DataDir() const { return dir_ + "/data/qv/" + data_name_ + "/"; }

 private:
  std::string OutputPath() const { return dir_ + (capture_stdout_ ? "/output.txt" : "/stderr.txt"); }
  bool Ended() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  std::string dir_, program_, data_name_;
  bool capture_stdout_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs `program` once for each argument vector, all started together, with
// `env` on top of this process's environment (less the display and any UI
// script); the exit statuses in the same order (-1000 for one that did not
// end within `seconds`: it is killed).
inline std::vector<int> RunTogether(const std::string& program,
                                    const std::vector<std::vector<std::string>>& arg_lists,
                                    const std::map<std::string, std::string>& env,
                                    const std::string& cwd, int seconds) {
  std::vector<std::string> vars = ChildEnvironment(env, [](const std::string& key) {
    return key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "QV_UI_SCRIPT";
  });
  std::vector<char*> envp = ExecVector(vars);
  std::vector<pid_t> pids;
  for (const auto& args : arg_lists) {
    std::vector<std::string> a = ArgumentStrings(program, args);
    std::vector<char*> argv = ExecVector(a);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) ::dup2(null, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  std::vector<int> status(pids.size(), -1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (size_t left = pids.size(); left > 0 && std::chrono::steady_clock::now() < deadline;) {
    for (size_t i = 0; i < pids.size(); ++i) {
      int st = 0;
      if (pids[i] <= 0 || ::waitpid(pids[i], &st, WNOHANG) != pids[i]) continue;
      status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pids[i] = -1;
      --left;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (pid_t pid : pids)
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  return status;
}

// The live processes that run the executable `program` with the run-time
// folder `runtime_dir` (those of one test's folders), by process id.
inline std::vector<pid_t> ProgramsRunning(const std::string& program,
                                          const std::string& runtime_dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  const std::string want = std::filesystem::weakly_canonical(program, ec).string();
  const std::string var = "XDG_RUNTIME_DIR=" + runtime_dir;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string exe = std::filesystem::read_symlink(e.path() / "exe", link_ec).string();
    if (link_ec || exe != want) continue;
    std::string status_text = ReadFile(e.path().string() + "/stat");
    const size_t close = status_text.rfind(')');
    if (close != std::string::npos && status_text.compare(close + 2, 1, "Z") == 0) continue;
    const std::string environ_text = ReadFile(e.path().string() + "/environ");
    size_t at = 0;
    bool ours = false;
    while (at < environ_text.size()) {
      const size_t end = environ_text.find('\0', at);
      if (environ_text.compare(at, (end == std::string::npos ? environ_text.size() : end) - at,
                               var) == 0)
        ours = true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (ours) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace qv_test
