// Registry texts from both views, data directories, settings-file
// identification and file-path completion (see qv_reg.h).
#include "common/qv_reg.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/qv_file.h"
#include "common/qv_ini.h"
#include "common/util_fun.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

namespace {

// The store's codes as this function reports them: a damaged store file
// cannot be opened.
int ext_code(int rt_code) { return rt_code == kRegErrStoreDamaged ? kRegExtCannotOpen : rt_code; }

// An empty text counts as missing, so callers can treat true as a usable directory.
bool read_text(unsigned root, const std::string& key, const char* value, int access, char* buf,
               size_t size) {
  size_t real = 0;
  return RegReadStringExt(root, key.c_str(), value, buf, size, &real, access) == 0 && buf[0];
}

}  // namespace

int RegReadStringExt(unsigned userRootKey, const char* userSubKeyName, const char* userValName,
                     char* userString, size_t userStringSize, size_t* prealStringSize,
                     int access_type) {
  // Emptied before any check, so each error return leaves an empty string rather than old content.
  if (userString && userStringSize) userString[0] = '\0';
  if (!userSubKeyName || !prealStringSize) return kRegExtNullArg;
  const int views = access_type & (kRegAccessOwnView | kRegAccess64View);
  if (views == 0) return kRegExtCannotOpen;
  int view = (views & kRegAccessOwnView) ? kRegViewDefault : kRegView64;
  int type = REG_NONE;
  size_t size = 0;
  int r = RegQueryValueInfo(userRootKey, userSubKeyName, userValName, &type, &size, view);
  // Any failure in the own view leads to the second try, not just a missing key. The code then
  // reported is that of the 64-bit view.
  if (r != 0 && views == (kRegAccessOwnView | kRegAccess64View)) {
    view = kRegView64;
    r = RegQueryValueInfo(userRootKey, userSubKeyName, userValName, &type, &size, view);
  }
  if (r != 0) return ext_code(r);
  *prealStringSize = size;
  // The size has been stored by now, so the caller learns it even for a value that is not text or
  // does not fit.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return kRegExtNotText;
  // A null buffer makes the call a size query.
  if (!userString) return 0;
  // Both sizes include the terminator: "abc" needs 4 bytes. A longer text is refused, not cut.
  if (size > userStringSize) return kRegExtTooSmall;
  size_t real = 0;
  // Reads from the view in which the query succeeded, so that text and size belong to the same
  // value.
  r = RegReadString(userRootKey, userSubKeyName, userValName, userString, userStringSize, &real,
                    view);
  if (r != 0) {
    if (userStringSize) userString[0] = '\0';
    return kRegExtCannotRead;
  }
  return 0;
}

int find_data_dir(int force, const char* app_str, char* data_dir, size_t data_dir_size) {
  if (!app_str || !data_dir || data_dir_size == 0) return -1;
  const std::string key = std::string("Software\\QV\\") + app_str;
  char u[QV_MAX_PATH], m[QV_MAX_PATH];
  const bool has_u = read_text(HKEY_CURRENT_USER, key, "DataDir", kRegAccessOwnView, u, sizeof u);
  const bool has_m = read_text(HKEY_LOCAL_MACHINE, key, "DataDir",
                               kRegAccessOwnView | kRegAccess64View, m, sizeof m);
  int state = 0;
  const char* found = nullptr;
  if (has_u && !has_m) {
    state = 1;
    found = u;
  } else if (!has_u && has_m) {
    state = 2;
    found = m;
  } else if (has_u && has_m) {
    // The comparison is exact: "/data" and "/Data" count as different and give state 3.
    if (std::strcmp(u, m) == 0) {
      state = 4;
      found = u;
    } else {
      state = 3;
      found = force > 0 ? m : u;
    }
  }
  // The pointer test holds only when m was chosen, that is in state 2, or in state 3 with force
  // above 0. Equal directories use u, so nothing is rewritten. If the write fails, the state stays
  // 2 or 3 and m is still handed out.
  if (force == 2 && has_m && found == m &&
      RegWriteString(HKEY_CURRENT_USER, key.c_str(), "DataDir", m) == 0)
    state = 4;
  // The state is returned even when the directory is too long, so callers must also check for an
  // empty data_dir. With 10 bytes, 9 characters fit and 10 do not.
  data_dir[0] = '\0';
  // A directory that does not fit is not handed out cut.
  if (found && std::strlen(found) < data_dir_size) StringCopyMax(data_dir, found, data_dir_size);
  return state;
}

int test_if_valid_qv_settings_file(const char* path, const char* title_text) {
  if (!path || !title_text) return 0;
  FILE* f = fopen_regular(path, "rb");
  if (!f) return 0;
  char line[kIniMaxLine + 1];
  int result = 0;
  for (;;) {
    const int r = read_string(f, line, kIniMaxLine);
    // Ending here means no line with content was seen, and the result stays 0.
    if (r == 0) break;
    if (r < 0) {
      // Read errors are passed on as negative numbers, so callers should compare the result with 1
      // instead of testing for non-zero.
      result = r;
      break;
    }
    bool blank = true;
    for (const char* p = line; *p; ++p)
      if (*p != ' ' && *p != '\t' && *p != 0x1A) blank = false;
    if (blank) continue;
    // The first line with content decides alone; a title further down is not looked for.
    result = strIstr(line, title_text) ? 1 : 0;
    break;
  }
  std::fclose(f);
  return result;
}

int check_filepath(char* filename, const char* oldfilename, const char* dir, const char* ext) {
  if (!filename) return 0;
  char fdir[QV_MAXDIR], fname[QV_MAXFILE], fext[QV_MAXEXT];
  int bits = fnsplit(filename, nullptr, fdir, fname, fext);
  if ((bits & FNS_FILENAME) && !(bits & FNS_WILDCARDS) && !std::strchr(filename, '*')) {
    // The name is built in a separate string, so filename stays whole if the completed path turns
    // out too long.
    std::string r = filename;
    if (ext && ext[0]) {
      const std::string e = ext[0] == '.' ? std::string(ext) : "." + std::string(ext);
      // A different extension is kept and the wanted one added behind it: with ext "cfg",
      // "run.dat" becomes "run.dat.cfg", while "run.CFG" stays as it is.
      if (!(bits & FNS_EXTENSION) || StrICmp(fext, e.c_str()) != 0) r += e;
    }
    if (!(bits & FNS_DIRECTORY) && dir && dir[0]) {
      std::string d = dir;
      // The slash is added only when dir lacks one: "/d" and "/d/" both turn "run.cfg" into
      // "/d/run.cfg".
      r = (d.back() == '/' ? d : d + "/") + r;
    }
    if (r.size() < static_cast<size_t>(QV_MAX_PATH))
      StringCopyMax(filename, r.c_str(), QV_MAX_PATH);
  } else if (oldfilename && std::strlen(oldfilename) < static_cast<size_t>(QV_MAX_PATH)) {
    StringCopyMax(filename, oldfilename, QV_MAX_PATH);
  }
  // Split again because filename may have changed above; the returned bits must describe what the
  // caller now holds.
  bits = fnsplit(filename, nullptr, fdir, fname, fext);
  if (std::strchr(filename, '*') || (bits & FNS_WILDCARDS)) bits &= ~FNS_FILENAME;
  return bits;
}

}  // namespace qv
