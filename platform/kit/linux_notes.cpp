#include "platform/kit/linux_notes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qv::kit {

namespace {

// A file in the shared folder is opened without blocking (a planted FIFO
// or device would hold open(2) for ever), without becoming our terminal
// and never through a link; it is used only when it is a plain file with
// one name.
constexpr int kSharedFlags = O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
// A note is one short line: "<pid> <program> <card> ...\n".
constexpr size_t kMaxNote = 256;
// The kernel's largest pid (PID_MAX_LIMIT) and program name (TASK_COMM_LEN - 1).
constexpr long kMaxPid = 4194304;
constexpr size_t kMaxComm = 15;

bool PlainFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// The program's name as a note carries it: printable, without spaces.
std::string NoteComm(std::string comm) {
  comm = comm.substr(0, comm.find('\n')).substr(0, kMaxComm);
  for (char& ch : comm)
    if (ch <= ' ' || ch > '~') ch = '_';
  return comm;
}

// A pid as a note writes it: decimal digits only, in the kernel's range.
bool ParsePid(const std::string& t, pid_t* pid) {
  if (t.empty() || t.size() > 7 || t[0] == '0') return false;
  long v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v < 1 || v > kMaxPid) return false;
  *pid = static_cast<pid_t>(v);
  return true;
}

}  // namespace

std::string HolderNotes::Path(int g) const {
  return view_.Cfg().holder_dir + "/qv-vfio-group-" + std::to_string(g);
}

// Opens a file of the shared folder for reading; its text (up to limit
// bytes) and its status. false when it is not a plain file or cannot be read.
bool HolderNotes::ReadShared(const std::string& path, size_t limit, std::string* text,
                             struct stat* st) {
  SysCalls& sys = view_.Sys();
  const int fd = sys.Open(path.c_str(), O_RDONLY | kSharedFlags);
  if (fd < 0) return false;
  bool ok = sys.Fstat(fd, st) == 0 && PlainFile(*st);
  if (ok) {
    std::vector<char> b(limit + 1);
    const ssize_t n = sys.Pread(fd, b.data(), b.size(), 0);
    ok = n > 0 && static_cast<size_t>(n) <= limit;
    if (ok) text->assign(b.data(), static_cast<size_t>(n));
  }
  sys.Close(fd);
  return ok;
}

void HolderNotes::Dropped(int g) {
  cards_.erase(g);
  auto it = written_.find(g);
  if (it == written_.end()) return;
  const Written mine = it->second;
  written_.erase(it);
  // Only the note this program wrote goes: the same file, its own pid in it.
  std::string text;
  struct stat st {};
  if (!ReadShared(Path(g), kMaxNote, &text, &st) || st.st_dev != mine.dev || st.st_ino != mine.ino)
    return;
  pid_t pid = 0;
  if (!ParsePid(text.substr(0, text.find(' ')), &pid) || pid != view_.Sys().Getpid()) return;
  view_.Sys().Unlink(Path(g).c_str());
}

void HolderNotes::Write(int g, const std::string& opened, const std::string& closed) {
  SysCalls& sys = view_.Sys();
  if (!opened.empty()) cards_[g].insert(opened);
  if (!closed.empty()) cards_[g].erase(closed);
  std::string comm = NoteComm(view_.ReadText("/proc/self/comm"));
  if (comm.empty()) comm = "program";
  std::string text = std::to_string(sys.Getpid()) + " " + comm;
  for (const std::string& n : cards_[g]) text += " " + n;
  text += "\n";
  // The folder may be shared by every user (/tmp): the note is never
  // written through a link, nor into a file that another user owns or that
  // has a second name, so a planted name cannot make us truncate a file.
  const int fd = sys.Open(Path(g).c_str(), O_WRONLY | O_CREAT | kSharedFlags, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (sys.Fstat(fd, &st) == 0 && PlainFile(st) && st.st_uid == sys.Geteuid() &&
      sys.Ftruncate(fd, 0) == 0 &&
      sys.Pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    written_[g] = Written{st.st_dev, st.st_ino};
  sys.Close(fd);
}

// The note names a holder only when it is one short printable line, its
// pid is a live process whose program is the one the note names, and the
// note belongs to that process's user.
bool HolderNotes::Holder(int g, std::string* program, std::string* cards) {
  SysCalls& sys = view_.Sys();
  std::string text;
  struct stat note {};
  if (!ReadShared(Path(g), kMaxNote, &text, &note) || text.back() != '\n') return false;
  text.pop_back();
  for (char ch : text)
    if (ch < ' ' || ch > '~') return false;
  std::vector<std::string> words;
  for (size_t at = 0; at <= text.size();) {
    size_t sp = text.find(' ', at);
    if (sp == std::string::npos) sp = text.size();
    words.push_back(text.substr(at, sp - at));
    at = sp + 1;
  }
  pid_t pid = 0;
  if (words.size() < 2 || !ParsePid(words[0], &pid) || words[1].empty() ||
      words[1].size() > kMaxComm)
    return false;
  for (size_t i = 2; i < words.size(); ++i) {
    SysCard c;
    if (!SysView::ParseName(words[i], &c)) return false;
  }
  if (sys.Kill(pid, 0) != 0 && errno != EPERM) return false;
  std::string comm;
  struct stat proc {};
  if (!ReadShared("/proc/" + std::to_string(pid) + "/comm", 64, &comm, &proc) ||
      NoteComm(comm) != words[1] || proc.st_uid != note.st_uid)
    return false;
  *program = words[1] + " (pid " + std::to_string(pid) + ")";
  cards->clear();
  for (size_t i = 2; i < words.size(); ++i) *cards += (cards->empty() ? "" : " ") + words[i];
  return true;
}

}  // namespace qv::kit
