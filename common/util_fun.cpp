// Strings and paths: fnsplit, _fullpath, get_dir, the write probe and two
// text searches.

#include "common/util_fun.h"

#include <fcntl.h>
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

// Copies src into dst of cap bytes, cut to fit.
void copy_cut(char* dst, size_t cap, const char* src, size_t n) {
  if (!dst || cap == 0) return;
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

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

bool is_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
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
  if (!pathP) return 0;
  while (*pathP == ' ') ++pathP;
  std::string s(pathP, strnlen(pathP, QV_MAX_PATH));

  int bits = 0;
  size_t slash = s.rfind('/');
  size_t comp_start = slash == std::string::npos ? 0 : slash + 1;
  std::string comp = s.substr(comp_start);
  std::string name = comp;
  std::string ext;
  if (comp != "." && comp != "..") {
    size_t dot = comp.rfind('.');
    if (dot != std::string::npos) {
      ext = comp.substr(dot);
      name = comp.substr(0, dot);
      bits |= FNS_EXTENSION;
    }
  }
  if (comp.find_first_of("*?") != std::string::npos) bits |= FNS_WILDCARDS;
  if (!name.empty()) bits |= FNS_FILENAME;
  std::string dir = s.substr(0, comp_start);
  if (!dir.empty()) bits |= FNS_DIRECTORY;

  if (dirP) copy_cut(dirP, QV_MAXDIR, dir.data(), dir.size());
  if (nameP) copy_cut(nameP, QV_MAXFILE, name.data(), name.size());
  if (extP) copy_cut(extP, QV_MAXEXT, ext.data(), ext.size());
  return bits;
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
  char dir[QV_MAXDIR], nm[QV_MAXFILE], ext[QV_MAXEXT];
  int bits = fnsplit(file_path, nullptr, dir, nm, ext);
  std::string base = std::string(nm) + ext;
  if (name) copy_cut(name, QV_MAX_PATH, base.data(), base.size());

  if (bits & FNS_DIRECTORY) {
    const char* src = file_path;
    while (*src == ' ') ++src;
    if (src[0] != '/') {
      // Relative: joined to dir_path.
      std::string joined = join_dir(dir_path, std::string(dir) + base);
      if (!copy_whole(file_path, QV_MAX_PATH, joined)) return;
    } else if (src != file_path) {
      std::memmove(file_path, src, std::strlen(src) + 1);
    }
    if (bits & FNS_WILDCARDS) return;
    char full[QV_MAX_PATH];
    if (!_fullpath(full, file_path, sizeof full)) return;
    std::string result = full;
    if (!(bits & FNS_FILENAME) && !(bits & FNS_EXTENSION) && result.back() != '/') result += '/';
    if (!copy_whole(file_path, QV_MAX_PATH, result)) return;
    bits = fnsplit(file_path, nullptr, dir, nm, ext);
    base = std::string(nm) + ext;
    if (name) copy_cut(name, QV_MAX_PATH, base.data(), base.size());
    copy_cut(dir_path, QV_MAX_PATH, dir, std::strlen(dir));
    return;
  }

  if ((bits & FNS_EXTENSION) && !(bits & FNS_WILDCARDS)) {
    char candidate[QV_MAX_PATH];
    if (_fullpath(candidate, base.c_str(), sizeof candidate) && exist_file(candidate)) {
      std::memcpy(file_path, candidate, std::strlen(candidate) + 1);
      fnsplit(file_path, nullptr, dir, nullptr, nullptr);
      copy_cut(dir_path, QV_MAX_PATH, dir, std::strlen(dir));
      return;
    }
    // Not in the current folder: the file goes into dir_path.
    copy_whole(file_path, QV_MAX_PATH, join_dir(dir_path, base));
  }
  // A bare name without extension, or with wildcards, stays as it is.
}

int IsPathValid(const char* path) {
  if (!path) return 0;
  if (is_regular_file(path)) return 1;
  char dir[QV_MAXDIR];
  int bits = fnsplit(path, nullptr, dir, nullptr, nullptr);
  if (!(bits & (FNS_DIRECTORY | FNS_DRIVE))) return 1;
  return probe_folder(dir) ? 1 : 0;
}

int GetValidPath(const char* orig_path, const char* default_path, char* valid_path) {
  if (!orig_path) return 1;
  if (valid_path) copy_cut(valid_path, QV_MAX_PATH, orig_path, std::strlen(orig_path));
  char dir[QV_MAXDIR], nm[QV_MAXFILE], ext[QV_MAXEXT];
  int bits = fnsplit(orig_path, nullptr, dir, nm, ext);
  bool has_dir = (bits & (FNS_DIRECTORY | FNS_DRIVE)) != 0;
  bool usable = true;
  if (has_dir) {
    int ready = 0;
    usable = IsDriveReady(dir, &ready) == 0 && ready == 1 && probe_folder(dir);
  }
  if (!usable || !has_dir) {
    if (valid_path) {
      std::string p = join_dir(default_path ? default_path : "", std::string(nm) + ext);
      if (!copy_whole(valid_path, QV_MAX_PATH, p)) valid_path[0] = '\0';
    }
  }
  return usable ? 0 : 1;
}

int MyGetFileWritability(const char* pathName, int* isWritable) {
  if (!isWritable) return 0;
  *isWritable = 0;
  if (!pathName || !*pathName) return 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(pathName, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {  // an existing file that opens for writing (nothing truncated)
      ::close(fd);
      *isWritable = 1;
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

}  // namespace qv
