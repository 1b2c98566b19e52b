// Starting other programs (see rt_process.h).
#include "platform/rt/rt_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qv {

int LaunchExecutableArgs(const std::string& executable, const std::vector<std::string>& args,
                         std::string* error) {
  auto fail = [&](int code, const std::string& text) {
    if (error) *error = text;
    return code;
  };
  struct stat st {};
  if (executable.empty() || ::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(executable.c_str(), X_OK) != 0)
    return fail(-1, executable + ": " + (executable.empty() ? "no executable" : std::strerror(errno ? errno : ENOEXEC)));

  // The pointers borrow the strings of executable and args, which outlive the spawn call. With
  // args {"-v"} the vector is executable, "-v", null; the closing null marks its end.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Carried out in the child only; the caller's own standard input stays as it is.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A new session, the default signal handling and mask of a fresh program.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals pass through exec, so without these two settings a SIGPIPE ignored
  // by the caller would stay ignored in the new program.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and default set above take effect only with their flags set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the text comes from rc, not errno. EACCES
  // gives -1, for example, and EAGAIN gives -2.
  if (rc != 0) return fail(rc == ENOENT || rc == EACCES || rc == ENOEXEC ? -1 : -2,
                           executable + ": " + std::strerror(rc));
  return 0;
}

}  // namespace qv
