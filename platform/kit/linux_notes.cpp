#include "platform/kit/linux_notes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::kit {

std::string HolderNotes::Path(int g) const {
  return view_.Cfg().holder_dir + "/qv-vfio-group-" + std::to_string(g);
}

void HolderNotes::Dropped(int g) {
  view_.Sys().Unlink(Path(g).c_str());
  cards_.erase(g);
}

void HolderNotes::Write(int g, const std::string& opened, const std::string& closed) {
  SysCalls& sys = view_.Sys();
  if (!opened.empty()) cards_[g].insert(opened);
  if (!closed.empty()) cards_[g].erase(closed);
  std::string comm = view_.ReadText("/proc/self/comm");
  comm = comm.substr(0, comm.find('\n'));
  if (comm.empty()) comm = "program";
  std::string text = std::to_string(sys.Getpid()) + " " + comm;
  for (const std::string& n : cards_[g]) text += " " + n;
  text += "\n";
  // The folder may be shared by every user (/tmp): the note is never
  // written through a link, nor into a file that another user owns or that
  // has a second name, so a planted name cannot make us truncate a file.
  const int fd = sys.Open(Path(g).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (sys.Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == sys.Geteuid() &&
      st.st_nlink == 1 && sys.Ftruncate(fd, 0) == 0) {
    const ssize_t n = sys.Pwrite(fd, text.data(), text.size(), 0);
    (void)n;  // the note only helps a later refusal name the holder
  }
  sys.Close(fd);
}

bool HolderNotes::Holder(int g, std::string* program, std::string* cards) {
  SysCalls& sys = view_.Sys();
  const int fd = sys.Open(Path(g).c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  char b[512] = "";
  const ssize_t n = sys.Pread(fd, b, sizeof b - 1, 0);
  sys.Close(fd);
  if (n <= 0) return false;
  b[n] = '\0';
  b[std::strcspn(b, "\n")] = '\0';
  long pid = 0;
  char comm[64] = "";
  int used = 0;
  if (std::sscanf(b, "%ld %63s %n", &pid, comm, &used) < 2 || pid <= 0 ||
      (sys.Kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
    return false;
  *program = std::string(comm) + " (pid " + std::to_string(pid) + ")";
  *cards = std::string(b + used);
  cards->erase(cards->find_last_not_of(" \n") + 1);
  return true;
}

}  // namespace qv::kit
