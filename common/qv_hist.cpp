// Directory and opened-file histories (see qv_hist.h).
#include "common/qv_hist.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_reg.h"
#include "common/qv_register.h"
#include "common/util_fun.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_toolbox.h"
#include "platform/rt/ui/rt_ui.h"

namespace qv {

namespace {

std::string key_of(int app_type, const char* sub) {
  char key[160];
  if (qv_app_key(app_type, sub, key, sizeof key) != 0) return {};
  return key;
}

// A text value, or "" when missing or unreadable.
std::string read_text(const std::string& key, const std::string& value) {
  char buf[QV_MAX_PATH];
  size_t real = 0;
  if (RegReadString(HKEY_CURRENT_USER, key.c_str(), value.c_str(), buf, sizeof buf, &real) != 0)
    return {};
  return buf;
}

std::string dir_value(int i) { return "FileDir" + std::to_string(i); }

std::string extension_of(const char* path) {
  char ext[QV_MAXEXT];
  fnsplit(path, nullptr, nullptr, nullptr, ext);
  return ext;
}

// ---------------------------------------------------------------- opened files
struct History {
  std::string key;
  std::string kind;
  std::string count_value() const { return "NoOf" + kind + "Entries"; }
  std::string path_value(int i) const { return kind + "FilePath" + std::to_string(i); }
  int count() const {
    uint32_t n = 0;
    if (RegReadULong(HKEY_CURRENT_USER, key.c_str(), count_value().c_str(), &n) != 0) return 0;
    return n > static_cast<uint32_t>(kOpenedFilesMax) ? kOpenedFilesMax : static_cast<int>(n);
  }
  std::string entry(int i) const { return read_text(key, path_value(i)); }
};

History history_of(int app_type, const char* extension) {
  History h;
  h.key = key_of(app_type, "OpenedFiles");
  char kind[8];
  filehist_kind(extension, kind, sizeof kind);
  h.kind = kind;
  return h;
}

// Puts a label at list index idx (0-based): replaced when the item exists,
// else appended.
int put_item(int panel, int ctrl, int idx, const std::string& label, int value) {
  int n = 0;
  GetNumListItems(panel, ctrl, &n);
  if (idx < n) return ReplaceListItem(panel, ctrl, idx, label.c_str(), value);
  return InsertListItem(panel, ctrl, -1, label.c_str(), value);
}

// Removes the list items whose files fail the settings test; selects the
// first remaining one. Returns the last list operation's result.
int drop_failing_items(int panel, int ctrl, const char* filter_text) {
  int result = 0;
  int n = 0;
  GetNumListItems(panel, ctrl, &n);
  for (int i = n - 1; i >= 0; --i) {
    std::string label;
    if (GetLabelFromIndex(panel, ctrl, i, &label) < 0) continue;
    if (test_if_valid_qv_settings_file(label.c_str(), filter_text) != 1)
      result = DeleteListItem(panel, ctrl, i, 1);
  }
  GetNumListItems(panel, ctrl, &n);
  if (n > 0) result = SetCtrlIndex(panel, ctrl, 0);
  return result;
}

bool copy_out(const std::string& s, char* buf, size_t size) {
  if (!buf || size == 0 || s.size() + 1 > size) return false;
  StringCopyMax(buf, s.c_str(), size);
  return true;
}

}  // namespace

void filehist_kind(const char* extension, char* kind, size_t kind_size) {
  if (!kind || kind_size == 0) return;
  kind[0] = '\0';
  if (!extension) return;
  std::string ext = extension_of(extension);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.size() > 3) ext.resize(3);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  StringCopyMax(kind, ext.c_str(), kind_size);
}

// ---------------------------------------------------------------- file-select popup
int FileSelectPopupWithHistory(int app_type, const char* Default_Directory,
                               const char* Default_File_Spec, const char* File_Type_List,
                               const char* Title, int Button_Label, int Restrict_Directory,
                               int Restrict_Extension, int Allow_Cancel, int Allow_Make_Directory,
                               char* Path_Name, int File_Spec_with_ext, size_t Path_Name_size) {
  // The default extension: from the first '.' of the type list, at most four
  // characters, up to the next pattern.
  std::string def_ext;
  if (File_Type_List) {
    if (const char* dot = std::strchr(File_Type_List, '.')) {
      for (const char* p = dot; *p && def_ext.size() < 4 && *p != ';' && *p != ' ' && *p != ',';
           ++p)
        def_ext += *p;
      if (def_ext.find_first_of("*?") != std::string::npos || def_ext == ".") def_ext.clear();
    }
  }
  std::string spec = Default_File_Spec ? Default_File_Spec : "";
  if (!File_Spec_with_ext) spec += def_ext;

  int result = FileSelectPopup(Default_Directory, spec.c_str(), File_Type_List, Title, Button_Label,
                               Restrict_Directory, Restrict_Extension, Allow_Cancel,
                               Allow_Make_Directory, Path_Name, Path_Name_size);
  if (result <= 0) return result;

  if (result == VAL_NEW_FILE_SELECTED && !def_ext.empty() && !Restrict_Extension &&
      (Button_Label == VAL_OK_BUTTON || Button_Label == VAL_SAVE_BUTTON)) {
    const std::string ext = extension_of(Path_Name);
    if (ext.empty() || StrICmp(ext.c_str(), def_ext.c_str()) != 0) {
      const std::string longer = std::string(Path_Name) + def_ext;
      copy_out(longer, Path_Name, Path_Name_size);  // a name that would not fit stays as chosen
    }
  }
  result = FileExists(Path_Name, nullptr) == 1 ? VAL_EXISTING_FILE_SELECTED : VAL_NEW_FILE_SELECTED;

  // The directory history.
  std::string dir = Path_Name;
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return result;
  dir = slash == 0 ? "/" : dir.substr(0, slash);
  const std::string key = key_of(app_type, "FileDialog");
  if (key.empty()) return result;

  int in_use = file_dialog_dir_count;
  if (in_use > kFileDialogDirMax) in_use = kFileDialogDirMax;
  if (in_use < 0) in_use = 0;
  std::vector<std::string> dirs(kFileDialogDirMax + 1);  // 1-based
  int found = 0;
  for (int i = 1; i <= in_use; ++i) {
    dirs[i] = read_text(key, dir_value(i));
    if (dirs[i].empty()) return result;  // a gap: the history is left as it is
    if (found == 0 && dirs[i] == dir) found = i;
  }
  if (found == 1 || found == 2) return result;
  int last;  // the last entry that moves one place on
  if (found == 0) {
    AddToFilePopupDirHistory(dir.c_str());
    last = in_use < kFileDialogDirMax ? in_use : kFileDialogDirMax - 1;
    if (file_dialog_dir_count < kFileDialogDirMax) ++file_dialog_dir_count;
  } else {
    last = found - 1;
  }
  for (int i = last; i >= 2; --i)
    RegWriteString(HKEY_CURRENT_USER, key.c_str(), dir_value(i + 1).c_str(), dirs[i].c_str());
  RegWriteString(HKEY_CURRENT_USER, key.c_str(), dir_value(2).c_str(), dir.c_str());
  return result;
}

// ---------------------------------------------------------------- opened-file lists
void create_filehistlist(int app_type, int panel, int ctrl, const char* extension) {
  const History h = history_of(app_type, extension);
  ClearListCtrl(panel, ctrl);
  if (h.key.empty()) return;
  const int n = h.count();
  for (int i = 1; i <= n; ++i) {
    const std::string path = h.entry(i);
    if (!path.empty()) InsertListItem(panel, ctrl, -1, path.c_str(), i);
  }
}

int update_filehistlist(int app_type, int panel, int ctrl, const char* extension, const char* fname,
                        int restrict_ext) {
  if (!fname || !fname[0]) return 0;
  if (restrict_ext) {
    const std::string want = extension_of(extension ? extension : "");
    if (StrICmp(extension_of(fname).c_str(), want.c_str()) != 0) return 0;
  }
  const History h = history_of(app_type, extension);
  if (h.key.empty()) return 0;
  const int n = h.count();
  std::vector<std::string> names(kOpenedFilesMax + 1);  // 1-based
  int found = 0;
  for (int i = 1; i <= n; ++i) {
    names[i] = h.entry(i);
    if (found == 0 && names[i] == fname) found = i;
  }
  int result = 0;
  if (found != 1) {
    // Every position above the found one (for a new name: every entry) takes
    // the name before it; the first takes fname.
    const int walk = found ? found - 1 : n;
    for (int i = 1; i <= walk; ++i) {
      const std::string& name = i == 1 ? std::string(fname) : names[i - 1];
      RegWriteString(HKEY_CURRENT_USER, h.key.c_str(), h.path_value(i).c_str(), name.c_str());
      result = put_item(panel, ctrl, i - 1, name, i);
    }
    const std::string& displaced = walk >= 1 ? names[walk] : std::string(fname);
    const int target = found ? found : walk + 1;
    if (target <= kOpenedFilesMax) {
      RegWriteString(HKEY_CURRENT_USER, h.key.c_str(), h.path_value(target).c_str(),
                     displaced.c_str());
      result = put_item(panel, ctrl, target - 1, displaced, target);
      if (!found)
        RegWriteULong(HKEY_CURRENT_USER, h.key.c_str(), h.count_value().c_str(),
                      static_cast<uint32_t>(target));
    }
  }
  int items = 0;
  GetNumListItems(panel, ctrl, &items);
  if (items > 0) result = SetCtrlIndex(panel, ctrl, 0);
  return result;
}

int update_filehistlist_filtered(int app_type, int panel, int ctrl, const char* extension,
                                 const char* fname, int restrict_ext, const char* filter_text) {
  const int test = test_if_valid_qv_settings_file(fname, filter_text);
  if (test <= 0) return test;
  update_filehistlist(app_type, panel, ctrl, extension, fname, restrict_ext);
  return drop_failing_items(panel, ctrl, filter_text);
}

// ---------------------------------------------------------------- initial file names
int InitFilenameFromList(int app_type, int panel, int control, char* filename,
                         const char* extension, size_t filename_size) {
  if (!filename || filename_size == 0 ||
      !std::memchr(filename, '*', ::strnlen(filename, filename_size)))
    return -1;
  create_filehistlist(app_type, panel, control, extension);
  int n = 0;
  GetNumListItems(panel, control, &n);
  if (n <= 0) return -1;
  std::string label;
  const int r = GetLabelFromIndex(panel, control, 0, &label);
  if (r < 0) return r;
  if (!copy_out(label, filename, filename_size)) return -1;
  return r;
}

int InitFilenameFromListFiltered(int app_type, int panel, int control, char* filename,
                                 const char* extension, const char* filter_text,
                                 size_t filename_size) {
  if (!filename || filename_size == 0 ||
      !std::memchr(filename, '*', ::strnlen(filename, filename_size)))
    return -1;
  create_filehistlist(app_type, panel, control, extension);
  if (extension && std::strstr(extension, ".txt")) drop_failing_items(panel, control, filter_text);
  int n = 0;
  GetNumListItems(panel, control, &n);
  if (n <= 0) return -1;
  std::string label;
  const int r = GetLabelFromIndex(panel, control, 0, &label);
  if (r < 0) return r;
  if (!copy_out(label, filename, filename_size)) return -1;
  return r;
}

int InitFilenameFromRegistry(int app_type, char* filename, const char* extension,
                             size_t filename_size) {
  if (!filename || filename_size == 0) return -1;
  if (!std::memchr(filename, '*', ::strnlen(filename, filename_size))) return 0;
  const History h = history_of(app_type, extension);
  if (h.key.empty()) return -1;
  uint32_t n = 0;
  if (RegReadULong(HKEY_CURRENT_USER, h.key.c_str(), h.count_value().c_str(), &n) != 0 || n == 0)
    return -1;
  if (n > static_cast<uint32_t>(kOpenedFilesMax)) n = kOpenedFilesMax;
  int r = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    char buf[QV_MAX_PATH];
    size_t real = 0;
    r = RegReadString(HKEY_CURRENT_USER, h.key.c_str(), h.path_value(static_cast<int>(i)).c_str(),
                      buf, sizeof buf, &real);
    if (r == 0 && buf[0]) {
      if (!copy_out(buf, filename, filename_size)) return -1;
      return 0;
    }
  }
  return r;
}

}  // namespace qv
