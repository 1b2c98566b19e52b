// Program registration and executable lookup (see qv_register.h).
#include "common/qv_register.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/qv_apps.h"
#include "common/qv_reg.h"
#include "common/util_fun.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_toolbox.h"
#include "platform/rt/ui/rt_ui.h"

namespace qv {

int file_dialog_dir_count = 0;

namespace {

constexpr int kBoth = kRegAccessOwnView | kRegAccess64View;

// A text value, or "" when it is missing or cannot be read.
std::string read_value(unsigned root, const std::string& key, const char* value, int access) {
  // A value longer than this buffer is refused by RegReadStringExt and therefore also reads as
  // missing.
  char buf[QV_MAX_PATH];
  size_t real = 0;
  if (RegReadStringExt(root, key.c_str(), value, buf, sizeof buf, &real, access) != 0) return {};
  return buf;
}

// "/opt/qv/prog" gives "/opt/qv" and "/prog" gives "/". A bare name gives the current directory,
// or "." if that cannot be determined.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    char cwd[QV_MAX_PATH];
    return GetDir(cwd, sizeof cwd) >= 0 ? std::string(cwd) : std::string(".");
  }
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The text must fit with its terminator, so 260 bytes take at most 259 characters. On failure buf
// is left untouched.
bool copy_out(const std::string& s, char* buf, size_t size) {
  if (!buf || size == 0 || s.size() + 1 > size) return false;
  StringCopyMax(buf, s.c_str(), size);
  return true;
}

bool file_there(const std::string& path) {
  // Only the result 1 counts, so other codes from FileExists are treated as no file.
  return !path.empty() && FileExists(path.c_str(), nullptr) == 1;
}

}  // namespace

int register_qv_app(int app_type, const char* filename, int force, char* data_dir,
                    size_t data_dir_size) {
  char key_buf[128], dialog_buf[160];
  // Both keys are built before anything is written, so an unknown app_type leaves the registry
  // unchanged.
  if (qv_app_key(app_type, nullptr, key_buf, sizeof key_buf) != 0 ||
      qv_app_key(app_type, "FileDialog", dialog_buf, sizeof dialog_buf) != 0)
    return kRegErrNullArg;
  const std::string key = key_buf, dialog_key = dialog_buf;
  const bool have_path = filename && filename[0];
  std::string path, dir;

  if (have_path) {
    if (force < 0) {
      path = filename;
      if (path.size() >= static_cast<size_t>(QV_MAX_PATH)) return kRegErrWriteValue;
      dir = folder_of(path);
    } else {
      char full[QV_MAX_PATH], norm[QV_MAX_PATH], proj[QV_MAX_PATH];
      int r = GetFullPathFromProject(filename, full, sizeof full);
      if (r < 0) return r;
      // If the path cannot be normalised, the full path is used as it is.
      path = _fullpath(norm, full, sizeof norm) ? norm : full;
      r = GetProjectDir(proj, sizeof proj);
      if (r < 0) return r;
      dir = proj;
    }

    if (read_value(HKEY_LOCAL_MACHINE, key, "InstallDir", kBoth).empty() || force != 0)
      RegWriteString(HKEY_LOCAL_MACHINE, key.c_str(), "InstallDir", dir.c_str());

    if (read_value(HKEY_CURRENT_USER, key, "FilePath", kRegAccessOwnView).empty() || force != 0) {
      const int r = RegWriteString(HKEY_CURRENT_USER, key.c_str(), "FilePath", path.c_str());
      if (r != 0) return r;
    }

    // Tracks whether the user already has a data directory. Copying the machine's value sets it
    // too, which keeps the block below from overwriting that copy when force is 0.
    bool has_data = !read_value(HKEY_CURRENT_USER, key, "DataDir", kRegAccessOwnView).empty();
    if (!has_data && force == 0) {
      const std::string machine = read_value(HKEY_LOCAL_MACHINE, key, "DataDir", kBoth);
      if (!machine.empty()) {
        const int r = RegWriteString(HKEY_CURRENT_USER, key.c_str(), "DataDir", machine.c_str());
        if (r != 0) return r;
        has_data = true;
      }
    }
    if (!has_data || force != 0) {
      // data_dir is input here and output further down, so it has to be read before the result is
      // stored in it. The bounded length copes with a buffer that has no terminator.
      const std::string given = (data_dir && data_dir_size && data_dir[0])
                                    ? std::string(data_dir, ::strnlen(data_dir, data_dir_size))
                                    : dir;
      const int r = RegWriteString(HKEY_CURRENT_USER, key.c_str(), "DataDir", given.c_str());
      if (r != 0) return r;
    }
    if (data_dir && data_dir_size) {
      // Read back from the registry so that the caller gets the stored directory, whether it was
      // there before, copied from the machine or just written.
      std::string d = read_value(HKEY_CURRENT_USER, key, "DataDir", kRegAccessOwnView);
      if (!d.empty() && d.back() != '/') d += '/';
      // A directory that does not fit leaves data_dir empty but does not fail the registration.
      if (!copy_out(d, data_dir, data_dir_size)) data_dir[0] = '\0';
    }
    if (force < 0) return 0;
  }

  // The file-dialog history, oldest first.
  file_dialog_dir_count = 0;
  bool program_dir_known = false;
  bool first_in_use = false;
  for (int i = kFileDialogDirMax; i >= 1; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "FileDir%d", i);
    const std::string d = read_value(HKEY_CURRENT_USER, dialog_key, name, kRegAccessOwnView);
    // Gaps are allowed: with only FileDir2 and FileDir5 stored, the count is 2.
    if (d.empty()) continue;
    AddToFilePopupDirHistory(d.c_str());
    ++file_dialog_dir_count;
    if (i == 1) first_in_use = true;
    // Paths compare exactly: the file system tells case apart.
    if (have_path && d == dir) program_dir_known = true;
  }
  if (have_path && !program_dir_known) {
    AddToFilePopupDirHistory(dir.c_str());
    RegWriteString(HKEY_CURRENT_USER, dialog_key.c_str(), "FileDir1", dir.c_str());
    // Writing FileDir1 replaces an entry already counted if that slot was in use, so the count
    // grows only when it was empty: with FileDir2 and FileDir3 stored it goes from 2 to 3.
    if (!first_in_use) ++file_dialog_dir_count;
  }
  return 0;
}

int find_qv_app(int app_type, char* filename, int select, size_t filename_size) {
  char key_buf[128];
  if (!filename || filename_size == 0 ||
      qv_app_key(app_type, nullptr, key_buf, sizeof key_buf) != 0)
    return -1;
  const std::string key = key_buf;
  // Saved first, because filename may be overwritten below while its entry content can still be
  // needed as the popup's starting point.
  std::string start(filename, ::strnlen(filename, filename_size));

  char reg[QV_MAX_PATH];
  size_t real = 0;
  int r = RegReadStringExt(HKEY_CURRENT_USER, key.c_str(), "FilePath", reg, sizeof reg, &real,
                           kRegAccessOwnView);
  // Any failure to read the user's value leads to the machine's, an over-long text included.
  if (r != 0)
    r = RegReadStringExt(HKEY_LOCAL_MACHINE, key.c_str(), "FilePath", reg, sizeof reg, &real,
                         kBoth);
  if (r == 0 && reg[0]) {
    const bool exists = file_there(reg);
    // This program is settled by the registered path alone: no install directory is tried and no
    // popup is shown.
    if (app_type == QV_APP_FLORAVIN)
      return exists && copy_out(reg, filename, filename_size) ? 0 : -1;
    if (exists) {
      // With select set the path is copied but the search goes on to the popup, which opens at
      // this path.
      if (!copy_out(reg, filename, filename_size)) return -1;
      if (!select) return 0;
    }
    // Even a path whose file is gone is a better place to start asking than the caller's text.
    start = reg;
  } else {
    // A value that was read but is empty has r equal to 0, which would look like success, so it
    // becomes -1.
    if (app_type == QV_APP_FLORAVIN) return r != 0 ? r : -1;
    const std::string inst = read_value(HKEY_LOCAL_MACHINE, key, "InstallDir", kBoth);
    if (!inst.empty()) {
      const std::string candidate =
          (inst.back() == '/' ? inst : inst + "/") + qv_app_executable(app_type);
      if (file_there(candidate)) {
        if (!copy_out(candidate, filename, filename_size)) return -1;
        // The path is already in filename at this point, so a failed registry write returns its
        // code with filename filled.
        if (!select)
          return RegWriteString(HKEY_CURRENT_USER, key.c_str(), "FilePath", candidate.c_str());
      }
      start = candidate;
    }
  }

  // Ask the user, starting where the best known path points.
  std::string dir, name;
  // "/opt/qv/prog" is split into "/opt/qv" and "prog". Without a slash the directory stays empty,
  // and an empty name is replaced by the program's executable name in the popup call.
  const size_t slash = start.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : start.substr(0, slash);
    name = start.substr(slash + 1);
  } else {
    name = start;
  }
  char chosen[QV_MAX_PATH];
  // Executables carry no extension here, so the choice is not restricted to one.
  r = FileSelectPopup(dir.c_str(), name.empty() ? qv_app_executable(app_type) : name.c_str(), "*",
                      "Find QV Executable Name", VAL_SELECT_BUTTON, 0, 0, 1, 0, chosen,
                      sizeof chosen);
  // The choice is checked once more on disk, so that no path to a missing file is stored. After a
  // cancel filename may already hold a path found earlier, so callers must go by the return value.
  if (r != VAL_EXISTING_FILE_SELECTED || !file_there(chosen)) return -1;
  // Copying comes before the registry write, so a choice too long for the caller's buffer is not
  // registered either.
  if (!copy_out(chosen, filename, filename_size)) return -1;
  return RegWriteString(HKEY_CURRENT_USER, key.c_str(), "FilePath", chosen);
}

}  // namespace qv
