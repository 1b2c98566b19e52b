/*
 * Lets the user choose a setup file to load or a name to save under, and shows the identification
 * lines of the chosen file. Both panels loop over commit events: a name, history or browse entry
 * sets setup_file_name, the name is completed against data_dir, and get_file_info examines a file
 * that exists. A local state then enables or dims the Load or Save button, and the final commit
 * hands the path to load or save. setup_file_name, data_dir and setup_file in g_grt serve both
 * panels, so a choice made in one is where the other starts.
 */
#include "detector/program/grt_files.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/qv_dde.h"
#include "common/qv_err.h"
#include "common/qv_hist.h"
#include "common/qv_panel.h"
#include "common/qv_reg.h"
#include "common/qvfile.h"
#include "common/util_fun.h"
#include "detector/driver/grt_fun.h"
#include "detector/program/grt_info.h"
#include "detector/program/grt_io.h"
#include "detector/program/grt_state.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/ui/rt_ui.h"
#include "uir/grt_meas_uir.h"

namespace qv {

namespace {

constexpr const char* kNoFile = "Selected file doesn't exist\n";
constexpr const char* kBadFile = "Selected file has not correct GRT format\n";
constexpr int kContentsLines = 12;  // header values 7..18

bool has_wildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// stat follows symbolic links, so a link to a regular file counts, while a directory or a missing
// path does not.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps the trailing slash: "/a/b.set" gives "/a/". A bare "b.set" gives an empty string, which
// callers take as a sign to leave data_dir alone.
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Completes setup_file_name against data_dir (which becomes its folder);
// returns the file name with extension.
std::string complete_name() {
  // get_dir changes its C buffers in place, so the strings are copied in and the results copied
  // back to g_grt.
  char file[QV_MAX_PATH] = {}, dir[QV_MAX_PATH] = {}, name[QV_MAX_PATH] = {};
  StringCopyMax(file, g_grt.setup_file_name.c_str(), sizeof file);
  StringCopyMax(dir, g_grt.data_dir.c_str(), sizeof dir);
  get_dir(file, dir, name);
  g_grt.setup_file_name = file;
  g_grt.data_dir = dir;
  return name;
}

// check_filepath on setup_file_name with data_dir and ".set"; the flags.
int check_name() {
  char file[QV_MAX_PATH] = {};
  StringCopyMax(file, g_grt.setup_file_name.c_str(), sizeof file);
  const int flags = check_filepath(file, nullptr, g_grt.data_dir.c_str(), ".set");
  g_grt.setup_file_name = file;
  const std::string d = dir_of(g_grt.setup_file_name);
  if (!d.empty()) g_grt.data_dir = d;
  return flags;
}

// A name with '*' or '?' is taken as a pattern, and so as not existing, even if a file of that
// very name is on the disk.
bool exists(const std::string& path) { return !has_wildcard(path) && regular_file(path); }

void to_recent(int panel, int ctrl) {
  if (has_wildcard(g_grt.setup_file_name)) return;
  update_filehistlist(g_grt.qv_app_type, panel, ctrl, "*.set", g_grt.setup_file_name.c_str(), 1);
}

void show_from_top(int panel, int ctrl) {
  SetCtrlAttribute(panel, ctrl, ATTR_FIRST_VISIBLE_LINE, 0);
}

// setup_file_name changes only on success; an empty list, a failed query or an empty label gives
// false.
bool take_ring_label(int panel, int ctrl) {
  int index = -1;
  if (GetCtrlIndex(panel, ctrl, &index) < 0 || index < 0) return false;
  std::string label;
  if (GetLabelFromIndex(panel, ctrl, index, &label) < 0 || label.empty()) return false;
  g_grt.setup_file_name = label;
  return true;
}

// Loads the panel on first use and returns the same handle afterwards. A failed load leaves
// *handle as it was, so the next call tries again.
int load_panel(int* handle, int resource) {
  if (*handle <= 0) {
    const int p = LoadPanel55(0, grt_uir_path().c_str(), resource);
    if (p <= 0) return p;
    SetPanelPos(p, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
    *handle = p;
  }
  return *handle;
}

}  // namespace

void get_file_info(int mode, const std::string& fname, int panel, int* valid) {
  const int box = mode == 0 ? LOAD_IDENT : SAVE_IDENT;
  ResetTextBox(panel, box, "");
  // *valid is not touched here, so the caller's earlier state stands.
  if (fname.find('*') != std::string::npos) return;
  *valid = mode;
  _file_class& f = g_grt.setup_file;
  // The shared file object is emptied before it is opened, and it is unlinked again on each way
  // out below, so nothing stays open between calls.
  unlink_qvfile(&f);
  create_empty_file(&f);
  if (!regular_file(fname) || open_qvfile(&f, fname.c_str(), nullptr) < 0) {
    SetCtrlVal(panel, box, kNoFile);
    unlink_qvfile(&f);
    return;
  }
  // On the save panel *valid is already 1 here and stays so: a file of another format can be saved
  // over, after the overwrite question. On the load panel it is 0, which keeps Load dimmed.
  if (valid_qvfile(&f, setup_identifier(), 0) == 0) {
    SetCtrlVal(panel, box, kBadFile);
    unlink_qvfile(&f);
    return;
  }
  // The first call, without a buffer, yields the size and the second fills the buffer. The two
  // extra zero bytes keep the last string terminated.
  const int size = get_info(&f, nullptr, 0, setup_identifier());
  std::vector<char> buf(static_cast<size_t>(std::max(size, 0)) + 2, '\0');
  const int got = size > 0 ? get_info(&f, buf.data(), buf.size(), setup_identifier()) : 0;
  unlink_qvfile(&f);
  if (got <= 0) return;
  std::vector<std::string> lines;
  // The buffer holds zero-terminated strings one after another. For "ab", "cd" the position goes
  // 0, 3, 6; the loop ends at got or at an empty string.
  for (size_t pos = 0; pos < static_cast<size_t>(got) && buf[pos];) {
    lines.emplace_back(buf.data() + pos);
    pos += lines.back().size() + 1;
  }
  if (lines.empty()) return;
  *valid = 1;
  if (mode == 1) ResetTextBox(panel, SAVE_CONTENTS, "");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i > 7) {
      if (mode == 1) SetCtrlVal(panel, SAVE_CONTENTS, line + "\n");
      SetCtrlVal(panel, box, std::string(16, ' '));
    }
    SetCtrlVal(panel, box, line + "\n");
    // The value starts after the first colon and its blanks, so later colons belong to it: "Title
    // : a:b" gives "a:b".
    const size_t colon = line.find(':');
    if (mode == 1 && i >= 1 && i <= 7 && colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      const std::string value = line.substr(v);
      if (i == 1)
        SetCtrlVal(panel, SAVE_VERSION, value);
      else if (i == 5)
        SetCtrlVal(panel, SAVE_AUTHOR, value);
      else if (i == 6)
        SetCtrlVal(panel, SAVE_COMPANY, value);
      else if (i == 7)
        SetCtrlVal(panel, SAVE_CONTENTS, value + "\n");
    }
  }
  show_from_top(panel, box);
  if (mode == 1) show_from_top(panel, SAVE_CONTENTS);
}

int manage_load_panel(int) {
  if (g_grt.cmd_load_file) {
    const std::string handed = client_fname;
    const size_t dot = handed.rfind('.');
    // The last dot must belong to the file name, not to a folder: "/x/run.SET" passes,
    // "/x.set/run" does not.
    const bool is_set = dot != std::string::npos && handed.find('/', dot) == std::string::npos &&
                        strcasecmp(handed.c_str() + dot, ".set") == 0;
    if (!is_set) return 0;
    g_grt.setup_file_name = handed;
    FakeKeystroke(VAL_ENTER_VKEY);  // runs Load once the file proved valid
  }
  const int panel = load_panel(&g_grt.load_panel, LOAD);
  if (panel <= 0) {
    error("LOAD_PANEL", "LOAD");
    return 0;
  }
  std::string name = complete_name();
  SetCtrlVal(panel, LOAD_NAME, name);
  SetCtrlVal(panel, LOAD_DIR, g_grt.data_dir);
  create_filehistlist(g_grt.qv_app_type, panel, LOAD_HISTORY, "*.set");
  int state = 0;
  get_file_info(0, g_grt.setup_file_name, panel, &state);
  if (state == 1) to_recent(panel, LOAD_HISTORY);
  // The handle is reset along with the discarded panel, so that load_panel loads a new one next
  // time instead of returning a dead handle.
  if (InstallPopup(panel) < 0) {
    DiscardPanel(panel);
    g_grt.load_panel = 0;
    error("DISP_PANEL", "LOAD");
    return 0;
  }
  // With a valid file the focus is on Load, which is what lets the Enter key faked above start the
  // loading of a file handed in.
  SetActiveCtrl(panel, state == 1 ? LOAD_LOAD : LOAD_NAME);
  int result = 0;
  bool done = false;
  while (!done && !g_grt.done) {
    SetCtrlAttribute(panel, LOAD_LOAD, ATTR_DIMMED, state == 0 ? 1 : 0);
    int p = 0, c = 0;
    if (GetUserEvent(0, &p, &c) != EVENT_COMMIT || p != panel) continue;
    // The name before this event, put back when the new choice is cancelled or cannot be used.
    const std::string copy = g_grt.setup_file_name;
    // -1 means that the event brought no new name, 0 an unusable or cancelled choice, 1 an
    // existing file and 2 a name without a file. The result of the browse popup is read in the
    // same way.
    int choice = -1;
    auto evaluate = [&] {
      const int flags = check_name();
      choice = 0;
      if (flags & FNS_FILENAME) choice = 2;
      if (choice == 2 && exists(g_grt.setup_file_name)) choice = 1;
    };
    switch (c) {
      case LOAD_NAME: {
        std::string entered;
        GetCtrlVal(panel, LOAD_NAME, &entered);
        g_grt.setup_file_name = entered;
        evaluate();
        break;
      }
      case LOAD_BROWSE: {
        char path[QV_MAX_PATH] = {};
        StringCopyMax(path, g_grt.setup_file_name.c_str(), sizeof path);
        choice = FileSelectPopupWithHistory(g_grt.qv_app_type, g_grt.data_dir.c_str(), "*.set",
                                            nullptr, "Select a File to Load", VAL_SELECT_BUTTON, 0,
                                            1, 1, 0, path, 0, sizeof path);
        if (choice < 0) choice = 0;
        if (choice > 0) g_grt.setup_file_name = path;
        break;
      }
      case LOAD_HISTORY:
        if (take_ring_label(panel, LOAD_HISTORY))
          evaluate();
        else
          g_grt.setup_file_name = copy;
        break;
      case LOAD_LOAD:
        if (state == 0) break;
        // The outputs are switched off before the new settings come in, and alarm and out_enabled
        // are cleared with them so that the program's own record agrees.
        GRT_enable_outputs(-1, 0);
        g_grt.alarm.fill(0);
        g_grt.out_enabled.fill(0);
        load(g_grt.setup_file_name, 3, 1);
        g_grt.setup_name = complete_name();
        result = 1;
        done = true;
        break;
      case LOAD_CANCEL:
        done = true;
        break;
      default:
        break;
    }
    if (done || choice < 0) continue;
    // The name and its folder are kept, so the user can correct them, but state 0 keeps Load
    // dimmed.
    if (choice == 2) {
      g_grt.data_dir =
          dir_of(g_grt.setup_file_name).empty() ? g_grt.data_dir : dir_of(g_grt.setup_file_name);
      state = 0;
      ResetTextBox(panel, LOAD_IDENT, "");
      if (g_grt.setup_file_name.find('*') == std::string::npos)
        SetCtrlVal(panel, LOAD_IDENT, kNoFile);
    } else if (choice == 1) {
      get_file_info(0, g_grt.setup_file_name, panel, &state);
      g_grt.data_dir =
          dir_of(g_grt.setup_file_name).empty() ? g_grt.data_dir : dir_of(g_grt.setup_file_name);
    } else {
      g_grt.setup_file_name = copy;
      state = 0;
    }
    if (state == 0)
      SetCtrlAttribute(panel, LOAD_LOAD, ATTR_DIMMED, 1);
    else
      SetActiveCtrl(panel, LOAD_LOAD);
    name = complete_name();
    SetCtrlVal(panel, LOAD_NAME, name);
    SetCtrlVal(panel, LOAD_DIR, g_grt.data_dir);
    if (choice == 1 || choice == 2) to_recent(panel, LOAD_HISTORY);
  }
  // The popup is taken down but the panel stays loaded; load_panel finds it by its handle next
  // time.
  RemovePopup(0);
  return result;
}

void manage_save_panel(int) {
  std::vector<std::string> values(kGrtHeaderValues);
  const int panel = load_panel(&g_grt.save_panel, SAVE);
  if (panel <= 0) {
    error("LOAD_PANEL", "16");
    return;
  }
  // The panel may still hold the entries of an earlier save, so the fields are reset first.
  // get_file_info then overwrites them if the current file is a setup file.
  SetCtrlVal(panel, SAVE_VERSION, "");
  SetCtrlVal(panel, SAVE_AUTHOR, "Unknown");
  SetCtrlVal(panel, SAVE_COMPANY, "Unknown");
  ResetTextBox(panel, SAVE_IDENT, "");
  ResetTextBox(panel, SAVE_CONTENTS, "");
  std::string name = complete_name();
  SetCtrlVal(panel, SAVE_NAME, name);
  SetCtrlVal(panel, SAVE_DIR, g_grt.data_dir);
  create_filehistlist(g_grt.qv_app_type, panel, SAVE_HISTORY, "*.set");
  int state = 0;
  // For a name without an existing file: 2 if it could become a new file, 0 if it has wildcards or
  // no file name. "run.set" gives 2, "*.set" gives 0.
  auto state_of_missing = [&] {
    const int flags = fnsplit(g_grt.setup_file_name.c_str(), nullptr, nullptr, nullptr, nullptr);
    return (flags & FNS_WILDCARDS) || !(flags & FNS_FILENAME) ? 0 : 2;
  };
  if (exists(g_grt.setup_file_name))
    get_file_info(1, g_grt.setup_file_name, panel, &state);
  else
    state = state_of_missing();
  if (state != 0) to_recent(panel, SAVE_HISTORY);
  SetCtrlAttribute(panel, SAVE_SAVE, ATTR_DIMMED, state == 0 ? 1 : 0);
  if (InstallPopup(panel) < 0) {
    DiscardPanel(panel);
    g_grt.save_panel = 0;
    error("DISP_PANEL", "16");
    return;
  }
  SetActiveCtrl(panel, state != 0 ? SAVE_SAVE : SAVE_NAME);
  bool done = false;
  while (!done && !g_grt.done) {
    SetCtrlAttribute(panel, SAVE_SAVE, ATTR_DIMMED, state == 0 ? 1 : 0);
    int p = 0, c = 0;
    if (GetUserEvent(0, &p, &c) != EVENT_COMMIT || p != panel) continue;
    const std::string copy = g_grt.setup_file_name;
    bool show = false;
    // Sets state for the name just entered: 1 for an existing file, 2 for a free name and 0 for a
    // pattern or a missing file name.
    auto evaluate = [&] {
      const int flags = check_name();
      name = complete_name();
      if (exists(g_grt.setup_file_name)) {
        get_file_info(1, g_grt.setup_file_name, panel, &state);
      } else {
        ResetTextBox(panel, SAVE_IDENT, "");
        if ((flags & FNS_WILDCARDS) || !(flags & FNS_FILENAME) ||
            has_wildcard(g_grt.setup_file_name)) {
          state = 0;
        } else {
          state = 2;
          SetCtrlVal(panel, SAVE_IDENT, kNoFile);
        }
      }
      show = true;
    };
    switch (c) {
      case SAVE_NAME: {
        std::string entered;
        GetCtrlVal(panel, SAVE_NAME, &entered);
        g_grt.setup_file_name = entered;
        evaluate();
        break;
      }
      case SAVE_HISTORY:
        if (take_ring_label(panel, SAVE_HISTORY))
          evaluate();
        else
          g_grt.setup_file_name = copy;
        break;
      case SAVE_BROWSE: {
        char path[QV_MAX_PATH] = {};
        StringCopyMax(path, g_grt.setup_file_name.c_str(), sizeof path);
        const int choice = FileSelectPopupWithHistory(
            g_grt.qv_app_type, g_grt.data_dir.c_str(), "*.set", nullptr, "Select a File to Save",
            VAL_SAVE_BUTTON, 0, 1, 1, 0, path, 0, sizeof path);
        // A cancelled browse restores the name and leaves state alone, as the earlier choice still
        // holds.
        if (choice <= 0) {
          g_grt.setup_file_name = copy;
        } else {
          g_grt.setup_file_name = path;
          if (!dir_of(path).empty()) g_grt.data_dir = dir_of(path);
          if (choice == 1) {
            get_file_info(1, g_grt.setup_file_name, panel, &state);
          } else {
            state = 2;
            ResetTextBox(panel, SAVE_IDENT, "");
            if (g_grt.setup_file_name.find('*') == std::string::npos)
              SetCtrlVal(panel, SAVE_IDENT, kNoFile);
          }
        }
        show = true;
        break;
      }
      case SAVE_SAVE: {
        if (state == 0 || has_wildcard(g_grt.setup_file_name)) break;
        // State 1 stands for an existing file, whatever its format. Declining leaves the panel
        // open with nothing written.
        if (state == 1 && ConfirmPopup("", "File exists - Overwrite ?") != 1) break;
        GetCtrlVal(panel, SAVE_VERSION, &values[1]);
        GetCtrlVal(panel, SAVE_AUTHOR, &values[5]);
        GetCtrlVal(panel, SAVE_COMPANY, &values[6]);
        int lines = 0;
        GetNumTextBoxLines(panel, SAVE_CONTENTS, &lines);
        std::vector<const char*> ptrs(kGrtHeaderValues, nullptr);
        // ptrs points into the strings of values, so values must neither be resized nor go away
        // before save returns. Of the first eight entries, 1, 5 and 6 come from the fields above.
        for (int i = 0; i < 8; ++i)
          ptrs[static_cast<size_t>(i)] = values[static_cast<size_t>(i)].c_str();
        int taken = 0;
        // Up to 12 lines are taken: the first goes to entry 7, the twelfth to entry 18, and later
        // ones are dropped. Pointers past the last line taken stay null.
        for (int i = 0; i < lines && taken < kContentsLines; ++i) {
          std::string line;
          GetTextBoxLine(panel, SAVE_CONTENTS, i, &line);
          if (i == lines - 1 && line.empty()) break;  // the end behind the last line break
          if (line.size() > kGrtInfoLineSize - 1) line.resize(kGrtInfoLineSize - 1);
          const size_t k = static_cast<size_t>(7 + taken);
          values[k] = line;
          // Must follow the assignment, which can move the string's characters and so leave an
          // earlier pointer dangling.
          ptrs[k] = values[k].c_str();
          ++taken;
        }
        save(g_grt.setup_file_name, ptrs.data());
        g_grt.setup_name = complete_name();
        done = true;
        break;
      }
      case SAVE_CANCEL:
        done = true;
        break;
      default:
        break;
    }
    if (done || !show) continue;
    SetCtrlAttribute(panel, SAVE_SAVE, ATTR_DIMMED, state == 0 ? 1 : 0);
    name = complete_name();
    SetCtrlVal(panel, SAVE_NAME, name);
    SetCtrlVal(panel, SAVE_DIR, g_grt.data_dir);
    if (state != 0) {
      SetActiveCtrl(panel, SAVE_SAVE);
      to_recent(panel, SAVE_HISTORY);
    } else {
      SetActiveCtrl(panel, SAVE_CANCEL);
    }
  }
  RemovePopup(0);
}

}  // namespace qv
