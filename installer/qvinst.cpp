// Installation helper: install directories from the settings store and the
// packages' driver libraries in their "DLL/" folders.
#include "installer/qvinst.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/rt/rt_registry.h"
#include <qvinst.h>

namespace qv {
namespace {

constexpr char kRootKey[] = "SOFTWARE\\QV";
constexpr char kValue[] = "InstallDir";

// Windows codes the store's results become.
constexpr int kWinFileNotFound = 2;
constexpr int kWinAccessDenied = 5;
constexpr int kWinInvalidData = 13;
constexpr int kWinMoreData = 234;
constexpr int kWinBadRegistry = 1009;

struct AppEntry {
  int app_type;
  const char* helper_word;  // null: unknown to the helper's table
  const char* driver_word;
};

constexpr std::array<AppEntry, 14> kApps{{
    {1, "KVOZ", "KVOZ"},
    {2, "NZW", "NZW"},
    {4, "GRT", "GRT"},
    {8, "VKL", "VKL"},
    {16, "TRV", "TRV"},
    {32, "JWK", "TRV"},
    {64, "KFB", "KFB"},
    {128, "HVN", "NZW"},
    {256, "VUD", "VUD"},
    {512, "FLORavin", "FLORavin"},
    {1024, "KVOZ", "KVOZ"},
    {2048, "BXT", "GRT"},
    {4096, nullptr, "VUD"},
    {8192, nullptr, "KFB"},
}};

// The library lists, by the identifier that owns them. The Windows packages
// list several builds of one driver library; on Linux each is one file.
struct LibList {
  int app_type;
  std::array<const char*, 4> files;
};

constexpr std::array<LibList, 7> kLists{{
    {1, {"libkvoz.so"}},
    {2, {"libnzw.so"}},
    {4, {"libgrt.so"}},
    {16, {"libtrv.so"}},
    {64, {"libkfb.so"}},
    {256, {"libvud.so"}},
    {1024,
     {"kvoz_functions_lv85.llb", "kvoz_functions_lv10.llb", "yrd_functions_lv85.llb",
      "yrd_functions_lv10.llb"}},
}};

// In the driver libraries an identifier that shares a package's word shares
// its list.
int list_owner(int app_type, InstallTable table) {
  if (table == InstallTable::Helper) return app_type;
  switch (app_type) {
    case 32: return 16;
    case 128: return 2;
    case 2048: return 4;
    case 4096: return 256;
    case 8192: return 64;
    default: return app_type;
  }
}

const LibList* find_list(int app_type, InstallTable table) {
  const int owner = list_owner(app_type, table);
  for (const auto& l : kLists)
    if (l.app_type == owner) return &l;
  return nullptr;
}

int windows_code(int reg_code) {
  switch (reg_code) {
    case kRegSuccess: return 0;
    case kRegErrNoKey:
    case kRegErrNoValue: return kWinFileNotFound;
    case kRegErrBufferTooSmall: return kWinMoreData;
    case kRegErrOpenKey: return kWinAccessDenied;
    case kRegErrStoreDamaged: return kWinBadRegistry;
    case kRegErrWrongType: return kWinInvalidData;
    default: return kWinBadRegistry;
  }
}

// Opening a key: 0 when it exists in the view, else the Windows code.
int open_key(const std::string& key, int view) {
  const int r = RegKeyExists(HKEY_LOCAL_MACHINE, key.c_str(), view);
  if (r == 1) return 0;
  if (r == 0) return kWinFileNotFound;
  return windows_code(r);
}

// Reads the value of an open key into dir; nothing is written unless the
// whole directory fits.
int read_value(const std::string& key, int view, char* dir, size_t dir_size) {
  char buf[QVINST_MAX_DIR];
  const size_t room = dir_size < sizeof(buf) ? dir_size : sizeof(buf);
  size_t real = 0;
  const int r = RegReadString(HKEY_LOCAL_MACHINE, key.c_str(), kValue, buf, room, &real, view);
  if (r != kRegSuccess) return windows_code(r);
  std::memcpy(dir, buf, std::strlen(buf) + 1);
  return 0;
}

// One key in both views, the 32-bit view first.
int read_install_dir(const std::string& key, char* dir, size_t dir_size) {
  int err = open_key(key, kRegView32);
  if (err == 0) {
    err = read_value(key, kRegView32, dir, dir_size);
    if (err == 0 || err == kWinMoreData) return err;
  } else {
    const int first_open = err;
    if (open_key(key, kRegView64) != 0) return first_open;
    return read_value(key, kRegView64, dir, dir_size);
  }
  // Opened in the 32-bit view but not readable there: once more in the
  // 64-bit view.
  const int open64 = open_key(key, kRegView64);
  if (open64 != 0) return open64;
  return read_value(key, kRegView64, dir, dir_size);
}

}  // namespace

const char* install_app_word(int app_type, InstallTable table) {
  if (app_type == QVINST_APP_ROOT) return "";
  for (const auto& a : kApps)
    if (a.app_type == app_type)
      return table == InstallTable::Helper ? a.helper_word : a.driver_word;
  return nullptr;
}

int install_file_exists(const char* filename) {
  if (filename == nullptr || *filename == '\0') return 0;
  struct stat st {};
  if (::stat(filename, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

int install_get_dir(int app_type, char* dir, size_t dir_size, InstallTable table) {
  if (dir == nullptr || dir_size == 0) return QVINST_NO_BUFFER;
  const char* word = install_app_word(app_type, table);
  if (word == nullptr) return QVINST_UNKNOWN_APP;
  std::string key = kRootKey;
  if (*word != '\0') key += std::string("\\") + word;
  const int r = read_install_dir(key, dir, dir_size);
  if (r == 0 || r == kWinMoreData || app_type == QVINST_APP_ROOT) return r;
  // A package without a key of its own takes the suite's common directory.
  return read_install_dir(kRootKey, dir, dir_size);
}

int install_test_installed(int app_type, InstallTable table) {
  char dir[QVINST_MAX_DIR];
  int r = install_get_dir(app_type, dir, sizeof(dir), table);
  if (r > 0) r = -r;
  if (r != 0) return r;
  const LibList* list = find_list(app_type, table);
  if (list == nullptr) return 0;
  std::string folder = dir;
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += "DLL/";
  int pos = 0;
  for (const char* file : list->files) {
    if (file == nullptr) break;
    ++pos;
    if (install_file_exists((folder + file).c_str())) return pos;
  }
  return 0;
}

}  // namespace qv
