// Strings and paths: fnsplit, _fullpath, get_dir, the write probe and two
// text searches.

#include "common/util_fun.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/drive_info.h"
#include "common/qv_file.h"

namespace qv {

namespace {

// Copies src into dst of cap bytes only when it fits whole.
bool copy_whole(char* dst, size_t cap, const std::string& src) {
  if (src.size() + 1 > cap) return false;
  std::memcpy(dst, src.c_str(), src.size() + 1);
  return true;
}

std::string join_dir(const std::string& dir, const std::string& rest) {
  if (dir.empty() || dir.back() == '/') return dir + rest;
  return dir + "/" + rest;
}

// A path taken apart: the whole (leading blanks skipped), its folder with
// the trailing '/', its name and its extension with the dot.
struct PathParts {
  std::string full, dir, name, ext;
  int bits = 0;
  std::string base() const { return name + ext; }
};

// False for a null path and for one that does not fit QV_MAX_PATH.
bool split_path(const char* pathP, PathParts* out) {
  if (!pathP) return false;
  while (*pathP == ' ') ++pathP;
  const size_t len = strnlen(pathP, QV_MAX_PATH);
  if (len >= size_t(QV_MAX_PATH)) return false;
  PathParts& p = *out;
  p = PathParts{};
  p.full.assign(pathP, len);
  const size_t slash = p.full.rfind('/');
  const size_t comp_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string comp = p.full.substr(comp_start);
  p.name = comp;
  if (comp != "." && comp != "..") {
    const size_t dot = comp.rfind('.');
    if (dot != std::string::npos) {
      p.ext = comp.substr(dot);
      p.name = comp.substr(0, dot);
      p.bits |= FNS_EXTENSION;
    }
  }
  if (comp.find_first_of("*?") != std::string::npos) p.bits |= FNS_WILDCARDS;
  if (!p.name.empty()) p.bits |= FNS_FILENAME;
  p.dir = p.full.substr(0, comp_start);
  if (!p.dir.empty()) p.bits |= FNS_DIRECTORY;
  return true;
}

// Creates a uniquely named probe file "<dir>temp01.$$$XXXXXX" exclusively and
// removes it again: nothing that was there before is touched.
bool probe_folder(const std::string& dir) {
  std::string tmpl = dir + "temp01.$$$XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.data());
  return true;
}

}  // namespace

const char* find_space(const char* text) {
  if (!text) return nullptr;
  while (*text && *text != ' ' && *text != '\t' && *text != 0x1A) ++text;
  return text;
}

char* find_space(char* text) { return const_cast<char*>(find_space(static_cast<const char*>(text))); }

const char* strIstr(const char* String_to_Search, const char* Substring_to_Find) {
  if (!String_to_Search || !Substring_to_Find) return nullptr;
  size_t n = std::strlen(Substring_to_Find);
  size_t len = std::strlen(String_to_Search);
  if (n > len) return nullptr;
  if (const char* exact = std::strstr(String_to_Search, Substring_to_Find)) return exact;
  for (size_t i = 0; i + n <= len; ++i) {
    size_t k = 0;
    while (k < n && std::tolower(static_cast<unsigned char>(String_to_Search[i + k])) ==
                        std::tolower(static_cast<unsigned char>(Substring_to_Find[k])))
      ++k;
    if (k == n) return String_to_Search + i;
  }
  return nullptr;
}

char* strIstr(char* String_to_Search, const char* Substring_to_Find) {
  return const_cast<char*>(strIstr(static_cast<const char*>(String_to_Search), Substring_to_Find));
}

int fnsplit(const char* pathP, char* driveP, char* dirP, char* nameP, char* extP) {
  if (driveP) driveP[0] = '\0';
  if (dirP) dirP[0] = '\0';
  if (nameP) nameP[0] = '\0';
  if (extP) extP[0] = '\0';
  PathParts p;
  if (!split_path(pathP, &p)) return 0;
  // A field that does not fit is not handed out cut: the path is refused.
  if (p.dir.size() >= size_t(QV_MAXDIR) || p.name.size() >= size_t(QV_MAXFILE) ||
      p.ext.size() >= size_t(QV_MAXEXT))
    return 0;
  if (dirP) copy_whole(dirP, QV_MAXDIR, p.dir);
  if (nameP) copy_whole(nameP, QV_MAXFILE, p.name);
  if (extP) copy_whole(extP, QV_MAXEXT, p.ext);
  return p.bits;
}

char* _fullpath(char* buffer, const char* pathname, size_t maxlen) {
  if (!pathname) return nullptr;
  std::string work;
  if (pathname[0] != '/') {
    std::vector<char> cwd(4096);
    if (!::getcwd(cwd.data(), cwd.size())) return nullptr;
    work = cwd.data();
    if (work.empty() || work.back() != '/') work += '/';
  }
  work += pathname;

  // Rebuild the components: "." is dropped, ".." removes the one before it,
  // empty components (repeated separators) vanish.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= work.size()) {
    size_t j = work.find('/', i);
    if (j == std::string::npos) j = work.size();
    std::string c = work.substr(i, j - i);
    if (c == "..") {
      if (parts.empty()) return nullptr;  // above the root
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string result;
  for (const auto& p : parts) {
    result.push_back('/');
    result.append(p);
  }
  if (result.empty()) result.push_back('/');

  if (buffer) {
    if (maxlen < result.size() + 1) return nullptr;
    std::memcpy(buffer, result.c_str(), result.size() + 1);
    return buffer;
  }
  char* out = static_cast<char*>(std::malloc(result.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return out;
}

void get_dir(char* file_path, char* dir_path, char* name) {
  if (!file_path || !dir_path) return;
  PathParts p;
  if (!split_path(file_path, &p)) {
    if (name) name[0] = '\0';
    return;  // refused whole, never cut
  }
  if (name && !copy_whole(name, QV_MAX_PATH, p.base())) name[0] = '\0';
  const std::string dir_given(dir_path, strnlen(dir_path, QV_MAX_PATH));

  if (p.bits & FNS_DIRECTORY) {
    std::string path = p.full;
    if (path[0] != '/') path = join_dir(dir_given, path);  // relative: joined to dir_path
    if (path.size() >= size_t(QV_MAX_PATH)) return;
    if (p.bits & FNS_WILDCARDS) {
      copy_whole(file_path, QV_MAX_PATH, path);
      return;
    }
    char full[QV_MAX_PATH];
    if (!_fullpath(full, path.c_str(), sizeof full)) return;
    std::string result = full;
    if (!(p.bits & FNS_FILENAME) && !(p.bits & FNS_EXTENSION) && result.back() != '/') result += '/';
    PathParts r;
    if (result.size() >= size_t(QV_MAX_PATH) || !split_path(result.c_str(), &r)) return;
    copy_whole(file_path, QV_MAX_PATH, result);
    if (name && !copy_whole(name, QV_MAX_PATH, r.base())) name[0] = '\0';
    copy_whole(dir_path, QV_MAX_PATH, r.dir);
    return;
  }

  if ((p.bits & FNS_EXTENSION) && !(p.bits & FNS_WILDCARDS)) {
    char candidate[QV_MAX_PATH];
    PathParts c;
    if (_fullpath(candidate, p.base().c_str(), sizeof candidate) && exist_file(candidate) &&
        split_path(candidate, &c)) {
      copy_whole(file_path, QV_MAX_PATH, c.full);
      copy_whole(dir_path, QV_MAX_PATH, c.dir);
      return;
    }
    // Not in the current folder: the file goes into dir_path.
    copy_whole(file_path, QV_MAX_PATH, join_dir(dir_given, p.base()));
  }
  // A bare name without extension, or with wildcards, stays as it is.
}

int IsPathValid(const char* path) {
  PathParts p;
  if (!split_path(path, &p)) return 0;
  struct stat st {};
  if (::stat(p.full.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return 1;
    if (!S_ISDIR(st.st_mode)) return 0;  // a FIFO, socket or device node
  }
  if (!(p.bits & FNS_DIRECTORY)) return 1;
  return probe_folder(p.dir) ? 1 : 0;
}

int GetValidPath(const char* orig_path, const char* default_path, char* valid_path) {
  if (!orig_path) return 1;
  if (valid_path) valid_path[0] = '\0';
  PathParts p;
  const bool split = split_path(orig_path, &p);
  if (!split) {
    // Too long to be used: the name goes into the default folder, when that fits.
    const char* slash = std::strrchr(orig_path, '/');
    p.name = slash ? slash + 1 : orig_path;
  }
  const bool has_dir = split && (p.bits & FNS_DIRECTORY) != 0;
  bool usable = split;
  if (has_dir) {
    int ready = 0;
    usable = IsDriveReady(p.dir.c_str(), &ready) == 0 && ready == 1 && probe_folder(p.dir);
  }
  if (valid_path) {
    // A bare name is usable, but it goes into the default folder.
    const std::string path = usable && has_dir ? std::string(orig_path)
                                               : join_dir(default_path ? default_path : "", p.base());
    if (!copy_whole(valid_path, QV_MAX_PATH, path)) valid_path[0] = '\0';
  }
  return usable ? 0 : 1;
}

int MyGetFileWritability(const char* pathName, int* isWritable) {
  if (!isWritable) return 0;
  *isWritable = 0;
  if (!pathName || !*pathName) return 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Non-blocking: a FIFO without a reader must not make the probe wait.
    int fd = ::open(pathName, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {  // an existing file that opens for writing (nothing truncated)
      struct stat st {};
      const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      ::close(fd);
      *isWritable = regular ? 1 : 0;  // FIFOs and device nodes are no data files
      return 0;
    }
    if (errno != ENOENT) return 0;
    // Absent: create it exclusively, so that only what was created here is removed.
    fd = ::open(pathName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(pathName);
      *isWritable = 1;
      return 0;
    }
    if (errno != EEXIST) return 0;  // someone else created it meanwhile: look again
  }
  return 0;
}

std::string user_home_dir() {
  const char* env = std::getenv("HOME");
  if (env && env[0] == '/') return env;
  // Without HOME the password database knows the home folder; a shared
  // place such as /tmp is never taken instead.
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

std::string user_data_dir(const char* program) {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    base = user_home_dir();
    if (base.empty()) return {};
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base += "/.local/share";
  }
  if (base.back() != '/') base += '/';
  return base + "qv/" + (program ? program : "") + "/";
}

int check_user_folder(const char* dir, std::string* why) {
  auto refuse = [&](const std::string& text) {
    if (why) *why = text;
    return -1;
  };
  if (!dir || !*dir) return refuse("no folder is given");
  struct stat st {};
  if (::stat(dir, &st) != 0) return refuse(std::string("it cannot be read (") + std::strerror(errno) + ")");
  if (!S_ISDIR(st.st_mode)) return refuse("it is not a folder");
  if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("other users may write to it");
  // A folder the user cannot write would lose every file put there.
  if (::access(dir, W_OK | X_OK) != 0) return refuse(std::string("it is not writable (") + std::strerror(errno) + ")");
  return 0;
}

}  // namespace qv
