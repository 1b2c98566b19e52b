// Save panel: the file kind and name, the information header and, for a
// data file, which blocks of the measurement memory go into it.
#include <strings.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/parmst.h"
#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_hist.h"
#include "common/qv_panel.h"
#include "common/qv_reg.h"
#include "common/util_fun.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_fpanels.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_hooks.h"
#include "scaler/program/trv_load.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_save.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

// True for a non-empty string of decimal digits. The empty case is refused here because
// advance_data_file_name passes the accepted text to std::stoi, which throws when there is no
// number.
bool digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

const int kBlockCtrls[] = {SAVE_SAVE_TYPE, SAVE_LIST,       SAVE_COUNT,       SAVE_SELECT_ALL,
                           SAVE_CLEAR_ALL, SAVE_BLOCK_INFO, SAVE_BLOCK_FRAME, SAVE_HEADING};

// The value after "KEY : " among the identification lines, "" when absent.
std::string ident_value(const std::string& text, const char* key) {
  // Walks the text line by line and takes the first line that starts with the key, whatever its
  // case. With key "AUTHOR" the line "Author :  Ann" gives "Ann": the eight characters of "AUTHOR
  // :" are passed over, then the blanks.
  size_t pos = 0;
  const std::string k = std::string(key) + " :";
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.size() >= k.size() && strncasecmp(line.c_str(), k.c_str(), k.size()) == 0) {
      size_t v = line.find_first_not_of(' ', k.size());
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end + 1;
  }
  return "";
}

// The further information lines (after the eight fixed ones).
std::vector<std::string> further_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  int i = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (i >= 8) {
      std::string line = text.substr(pos, end - pos);
      size_t v = line.find_first_not_of(' ');
      out.push_back(v == std::string::npos ? "" : line.substr(v));
    }
    ++i;
    pos = end + 1;
  }
  return out;
}

// One run of the save dialog. kind_ picks the file name, pattern and state that the helpers work
// on, and t_ picks which of the three block sets is counted, listed and saved. Handlers change
// these members first, then call set_enable and dim_save, so that the Save button follows them.
class SavePanel {
 public:
  void run();

 private:
  int sp_ = 0;
  int kind_ = 0;  // 0 data, 1 setup
  // Starts as a wildcard, which examine classes as unusable, so a setup can't be saved until a
  // real name is given.
  char setup_name_[kTrvPathSize] = "*.SET";
  int state_[2] = {0, 0};  // 0 unusable, 1 existing file, 2 new file
  // Copy of the current kind's state_, forced to 0 for a data file without blocks. on_save tests
  // it again, apart from the dimming of the button.
  int enable_ = 0;
  // Block choice: 0 used blocks, 1 measured ones (used and of type 1), 2 those ticked by the user.
  // It is kept in PR_SAVE_T.
  int t_ = 0;
  int total_ = 0;
  // One flag per slot, indexed by module * max_block + block and sized to total_ in run before
  // anything else touches them.
  std::vector<uint16_t> measured_, selected_;
  // Kept in step with the flags by hand: whoever changes selected_ must change selected_count_
  // too, or Save is enabled or dimmed wrongly.
  int used_count_ = 0, measured_count_ = 0, selected_count_ = 0;
  bool exit_ = false;

  // Data names live in g_prog and outlast the panel, while the setup name ends with it. Both are
  // written with kTrvPathSize as their limit.
  char* name() { return kind_ == 0 ? g_prog.data_file_name : setup_name_; }
  const char* pattern() const { return kind_ == 0 ? "*.SDT" : "*.SET"; }
  const char* ext() const { return kind_ == 0 ? ".sdt" : ".set"; }
  int count() const { return t_ == 0 ? used_count_ : t_ == 1 ? measured_count_ : selected_count_; }
  void set_enable() {
    enable_ = state_[kind_];
    if (kind_ == 0 && count() == 0) enable_ = 0;
  }
  void dim_save() { SetCtrlAttribute(sp_, SAVE_SAVE, ATTR_DIMMED, enable_ ? 0 : 1); }
  void show_count() {
    SetCtrlVal(sp_, SAVE_COUNT, count());
    set_enable();
    dim_save();
  }
  void show_name() {
    char part[kTrvPathSize] = {};
    get_dir(name(), g_prog.pdata_dir, part);
    SetCtrlVal(sp_, SAVE_NAME, part);
    SetCtrlVal(sp_, SAVE_DIR, g_prog.pdata_dir);
  }
  // Sets state_ of the current kind, so set_enable must come after it. An existing file fills the
  // identification, version, author, company and contents fields from its header; a missing one
  // clears only the identification box and leaves what the user typed elsewhere.
  void examine(int flags) {
    if (FileExists(name(), nullptr)) {
      std::string text;
      int valid = 0;
      get_file_info(1, kind_, name(), &text, &valid);
      ResetTextBox(sp_, SAVE_IDENT, text.c_str());
      SetCtrlVal(sp_, SAVE_VERSION, ident_value(text, "VERSION").c_str());
      SetCtrlVal(sp_, SAVE_AUTHOR, ident_value(text, "AUTHOR").c_str());
      SetCtrlVal(sp_, SAVE_COMPANY, ident_value(text, "COMPANY").c_str());
      ResetTextBox(sp_, SAVE_CONTENTS, ident_value(text, "CONTENTS").c_str());
      for (const auto& l : further_lines(text))
        InsertTextBoxLine(sp_, SAVE_CONTENTS, -1, l.c_str());
      state_[kind_] = 1;
    } else {
      ResetTextBox(sp_, SAVE_IDENT, "");
      // A pattern such as "*.SDT" or a bare directory names no file to write, hence state 0; a
      // plain name that doesn't exist yet is a new file, state 2.
      if ((flags & FNS_WILDCARDS) || !(flags & FNS_FILENAME)) {
        state_[kind_] = 0;
      } else {
        state_[kind_] = 2;
        SetCtrlVal(sp_, SAVE_IDENT, "Selected file doesn't exist\n");
      }
    }
  }
  int name_flags() {
    char part[kTrvPathSize] = {};
    get_dir(name(), g_prog.pdata_dir, part);
    return fnsplit(part, nullptr, nullptr, nullptr, nullptr);
  }
  // Takes a typed or picked name into use. The order matters: check_filepath gets the name and its
  // predecessor first, examine then sets the state, and only after that can set_enable decide
  // about Save. Unusable names stay out of the history.
  void judge(const char* previous) {
    const int flags = check_filepath(name(), previous, g_prog.pdata_dir, ext());
    show_name();
    examine(flags);
    set_enable();
    dim_save();
    if (enable_) SetActiveCtrl(sp_, SAVE_SAVE);
    if (state_[kind_] != 0)
      update_filehistlist(qv_app_type, sp_, SAVE_HISTORY, pattern(), name(), 1);
  }
  void build_list(bool opening);
  void show_block_controls(bool on) {
    for (int c : kBlockCtrls) SetCtrlAttribute(sp_, c, ATTR_VISIBLE, on ? 1 : 0);
  }
  void on_save_type();
  void on_list();
  void on_select_all(bool on);
  void on_block_info();
  void on_browse();
  void on_kind();
  void on_save();
};

// Fills the list for the current t_. Only the call from run passes opening as true: that pass also
// sets up measured_ and adds to measured_count_, so a second such pass would count the blocks
// twice.
void SavePanel::build_list(bool opening) {
  SetCtrlAttribute(sp_, SAVE_LIST, ATTR_CHECK_MODE, t_ == 2 ? 1 : 0);
  ClearListCtrl(sp_, SAVE_LIST);
  const bool several = g_mods.no_of_active_trv > 1;
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    for (int k = 0; k < g_par.max_block; ++k) {
      // The slot number runs through all modules: with max_block 100, block 5 of module 1 is slot
      // 105. Slots beyond total_ or beyond the measurement memory are passed over.
      const int s = m * g_par.max_block + k;
      if (s >= total_ || s >= static_cast<int>(g_mem.block_used.size())) continue;
      const bool used = g_mem.block_used[static_cast<size_t>(s)] != 0;
      const bool type1 = used && g_mem.block_info[static_cast<size_t>(s)]->type == 1;
      if (opening) {
        measured_[static_cast<size_t>(s)] = type1 ? 1 : 0;
        if (type1) ++measured_count_;
      }
      // Type 1 blocks appear in every view. Other used blocks appear unless t_ is 1, and with t_ 2
      // unused slots are listed as well, so that they can be ticked.
      const bool listed = type1 || (used && t_ != 1) || t_ == 2;
      if (!listed) continue;
      // The slot number is stored as the item's value, because a row index says nothing about the
      // slot once unlisted blocks leave gaps.
      InsertListItem(sp_, SAVE_LIST, -1, trv_slot_label(m, k, several).c_str(), s);
      if (t_ == 2) {
        // Items are appended, so the one just inserted sits in the last row, n - 1.
        int n = 0;
        GetNumListItems(sp_, SAVE_LIST, &n);
        CheckListItem(sp_, SAVE_LIST, n - 1, selected_[static_cast<size_t>(s)] ? 1 : 0);
      }
    }
  }
  int n = 0;
  GetNumListItems(sp_, SAVE_LIST, &n);
  if (n > 0 && (t_ == 2 || count() != 0)) SetCtrlIndex(sp_, SAVE_LIST, 0);
}

// Stores the choice at once, so the next opening of the panel starts with it even after Cancel.
// selected_ is left alone, and the user's ticks return when t_ goes back to 2.
void SavePanel::on_save_type() {
  GetCtrlVal(sp_, SAVE_SAVE_TYPE, &t_);
  set_parameter(g_par.prog_params, PR_SAVE_T, par_int(t_));
  SetCtrlAttribute(sp_, SAVE_SELECT_ALL, ATTR_DIMMED, t_ == 2 ? 0 : 1);
  SetCtrlAttribute(sp_, SAVE_CLEAR_ALL, ATTR_DIMMED, t_ == 2 ? 0 : 1);
  build_list(false);
  show_count();
}

// Only the ticked view has check marks to read; in the others the list is for display.
void SavePanel::on_list() {
  if (t_ != 2) return;
  // Every check mark against its flag: a click on any row is seen, current or not.
  int n = 0;
  GetNumListItems(sp_, SAVE_LIST, &n);
  for (int i = 0; i < n; ++i) {
    int s = 0, checked = 0;
    GetValueFromIndex(sp_, SAVE_LIST, i, &s);
    IsListItemChecked(sp_, SAVE_LIST, i, &checked);
    if (s < 0 || s >= total_) continue;
    uint16_t& f = selected_[static_cast<size_t>(s)];
    // The count moves only when mark and flag differ, so calling this again without a change
    // leaves selected_count_ as it is.
    if ((checked != 0) != (f != 0)) {
      f = checked ? 1 : 0;
      selected_count_ += checked ? 1 : -1;
    }
  }
  show_count();
}

// Switches to all or nothing. "All" means each slot of the active modules, used or not, just as
// build_list shows them with t_ 2.
void SavePanel::on_select_all(bool on) {
  if (on) {
    // Counted again from zero, since some of these slots may have been selected and counted
    // before.
    selected_count_ = 0;
    for (int m = 0; m < kTrvMods; ++m) {
      if (!trv_mod_active(m)) continue;
      for (int k = 0; k < g_par.max_block; ++k) {
        const int s = m * g_par.max_block + k;
        if (s >= total_) continue;
        selected_[static_cast<size_t>(s)] = 1;
        ++selected_count_;
      }
    }
  } else {
    std::fill(selected_.begin(), selected_.end(), 0);
    selected_count_ = 0;
  }
  int n = 0;
  GetNumListItems(sp_, SAVE_LIST, &n);
  for (int i = 0; i < n; ++i) CheckListItem(sp_, SAVE_LIST, i, on ? 1 : 0);
  show_count();
}

// Opens the block information for the focused row. The panel gets a 0/1 flag for each slot, except
// when the row's slot isn't ticked in the selection view: then the array holds that single slot
// number and its length is 1.
void SavePanel::on_block_info() {
  int row = -1;
  GetCtrlIndex(sp_, SAVE_LIST, &row);
  if (row < 0) return;
  int s = 0;
  GetValueFromIndex(sp_, SAVE_LIST, row, &s);
  std::vector<int32_t> items;
  if (t_ == 2 && (s < 0 || s >= total_ || !selected_[static_cast<size_t>(s)])) {
    items.push_back(s);
  } else {
    items.assign(static_cast<size_t>(total_), 0);
    for (int i = 0; i < total_; ++i) {
      int f = 0;
      if (t_ == 0)
        f = i < static_cast<int>(g_mem.block_used.size()) ? g_mem.block_used[static_cast<size_t>(i)]
                                                          : 0;
      else if (t_ == 1)
        f = measured_[static_cast<size_t>(i)];
      else
        f = selected_[static_cast<size_t>(i)];
      items[static_cast<size_t>(i)] = f ? 1 : 0;
    }
  }
  manage_block_info_panel(sp_, 1, items.data(), s, static_cast<int>(items.size()), 0, nullptr);
  SetActiveCtrl(sp_, SAVE_LIST);
}

// Works on a copy of the name, so cancelling the file popup leaves the current name in place.
void SavePanel::on_browse() {
  char keep[kTrvPathSize];
  std::snprintf(keep, sizeof keep, "%s", name());
  char path[kTrvPathSize];
  std::snprintf(path, sizeof path, "%s", name());
  const int r = FileSelectPopupWithHistory(qv_app_type, g_prog.pdata_dir, pattern(), pattern(),
                                           "Select a File to Save", VAL_SAVE_BUTTON, 0, 1, 1, 1,
                                           path, 0, sizeof path);
  if (r <= 0) {
    std::snprintf(name(), kTrvPathSize, "%s", keep);
    return;
  }
  std::snprintf(name(), kTrvPathSize, "%s", path);
  // A result of 1 is treated as an existing file and its header is read; other positive results
  // count as a new file.
  if (r == 1) {
    examine(FNS_FILENAME);
  } else {
    state_[kind_] = 2;
    ResetTextBox(sp_, SAVE_IDENT, "");
    if (!std::strchr(name(), '*')) SetCtrlVal(sp_, SAVE_IDENT, "Selected file doesn't exist\n");
  }
  show_name();
  set_enable();
  dim_save();
  SetActiveCtrl(sp_, enable_ ? SAVE_SAVE : SAVE_CANCEL);
  if (state_[kind_] != 0) update_filehistlist(qv_app_type, sp_, SAVE_HISTORY, pattern(), name(), 1);
}

// kind_ must change first: the history, name, state and pattern used in the calls below all depend
// on it. Block controls make sense only for data files and are hidden for setups.
void SavePanel::on_kind() {
  GetCtrlVal(sp_, SAVE_KIND, &kind_);
  kind_ = kind_ ? 1 : 0;
  create_filehistlist(qv_app_type, sp_, SAVE_HISTORY, pattern());
  show_block_controls(kind_ == 0);
  show_name();
  examine(name_flags());
  set_enable();
  dim_save();
}

void SavePanel::on_save() {
  if (!enable_) return;
  // Asked only for state 1, an existing file. Declining returns with the panel still open and
  // nothing written.
  if (state_[kind_] == 1 && ConfirmPopup("", "File exists - Overwrite ?") != 1) return;
  // Index 1 is the version, 5 the author, 6 the company, and 7 to 18 are the contents lines. The
  // remaining entries are passed as empty strings.
  std::array<std::string, 19> text;
  GetCtrlVal(sp_, SAVE_VERSION, &text[1]);
  GetCtrlVal(sp_, SAVE_AUTHOR, &text[5]);
  GetCtrlVal(sp_, SAVE_COMPANY, &text[6]);
  int lines = 0;
  GetNumTextBoxLines(sp_, SAVE_CONTENTS, &lines);
  // The array has 19 places and the contents start at 7, so twelve lines fill it exactly; one more
  // would write past its end.
  if (lines > 12) lines = 12;
  for (int i = 0; i < lines; ++i)
    GetTextBoxLine(sp_, SAVE_CONTENTS, i, &text[static_cast<size_t>(7 + i)]);
  const char* entries[20] = {};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i].size() > 127) text[i].resize(127);
    // Entries 0 to 7 are given even when empty. With three contents lines the pointers 0 to 9 are
    // set, and the rest stay null, which leaves at least entry 19 as a null end.
    if (i < 8 || i < static_cast<size_t>(7 + lines)) entries[i] = text[i].c_str();
  }
  SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
  if (kind_ == 1) {
    save(kTrvSaveSetup, setup_name_, entries);
  } else {
    // Hands the chosen blocks over through g_mem: mem_block gets one flag per slot,
    // file_info_blocks the measurement descriptions those blocks refer to. Both must be complete
    // before save is called.
    g_mem.total_to_save = total_;
    g_mem.mem_block.assign(static_cast<size_t>(total_), 0);
    for (int i = 0; i < total_; ++i) {
      int f = 0;
      if (t_ == 0)
        f = i < static_cast<int>(g_mem.block_used.size()) ? g_mem.block_used[static_cast<size_t>(i)]
                                                          : 0;
      else if (t_ == 1)
        f = measured_[static_cast<size_t>(i)];
      else
        f = selected_[static_cast<size_t>(i)];
      g_mem.mem_block[static_cast<size_t>(i)] = f ? 1 : 0;
    }
    g_mem.file_info_blocks.assign(static_cast<size_t>(total_) + 1, 0);
    g_mem.no_of_file_info_blocks = 0;
    for (int i = 0; i < total_ && i < static_cast<int>(g_mem.block_info.size()); ++i) {
      if (!g_mem.mem_block[static_cast<size_t>(i)]) continue;
      const int16_t d = g_mem.block_info[static_cast<size_t>(i)]->meas_info_no;
      // Blocks may share a description, which is listed once in order of first use: chosen blocks
      // with numbers 0, 0 and 2 give the list 0, 2.
      bool there = false;
      for (int k = 0; k < g_mem.no_of_file_info_blocks; ++k)
        there = there || g_mem.file_info_blocks[static_cast<size_t>(k)] == d;
      if (!there) g_mem.file_info_blocks[static_cast<size_t>(g_mem.no_of_file_info_blocks++)] = d;
    }
    save(kTrvSaveData, g_prog.data_file_name, entries);
    // Moves the shared data file name on to the next number, so the next save doesn't propose the
    // name just used.
    const std::string next = advance_data_file_name(g_prog.data_file_name);
    std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "%s", next.c_str());
  }
  SetMouseCursor(VAL_DEFAULT_CURSOR);
  exit_ = true;
}

// Prepares the flags and counts, loads and fills the panel, then handles events until Save, Cancel
// or the end of the program. The vectors must be sized before build_list, and t_ must be known
// before the list and the buttons are set.
void SavePanel::run() {
  total_ = kTrvMods * g_par.max_block;
  g_mem.file_info_blocks.assign(static_cast<size_t>(total_) + 1, 0);
  g_mem.no_of_file_info_blocks = 0;
  g_mem.meas_hdr_length = 0;
  g_mem.no_of_meas_hdrs = 0;
  measured_.assign(static_cast<size_t>(total_), 0);
  selected_.assign(static_cast<size_t>(total_), 0);
  SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
  sp_ = LoadPanel55(0, trv_uir_path().c_str(), SAVE);
  if (sp_ <= 0) {
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    error("LOAD_PANEL", "SAVE", 0);
    return;
  }
  SetPanelPos(sp_, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
  SetCtrlVal(sp_, SAVE_KIND, 0);
  SetCtrlVal(sp_, SAVE_VERSION, "");
  SetCtrlVal(sp_, SAVE_AUTHOR, "Unknown");
  SetCtrlVal(sp_, SAVE_COMPANY, "Unknown");
  ResetTextBox(sp_, SAVE_IDENT, "");
  ResetTextBox(sp_, SAVE_CONTENTS, "");
  t_ = prog_int(PR_SAVE_T);
  // An out-of-range stored choice falls back to used blocks; count would otherwise treat it as the
  // user's selection.
  if (t_ < 0 || t_ > 2) t_ = 0;
  SetCtrlVal(sp_, SAVE_SAVE_TYPE, t_);
  // The ticked view starts with the used blocks selected, which is why selected_count_ can start
  // from total_block_used.
  for (int i = 0; i < total_ && i < static_cast<int>(g_mem.block_used.size()); ++i)
    selected_[static_cast<size_t>(i)] = g_mem.block_used[static_cast<size_t>(i)] ? 1 : 0;
  used_count_ = selected_count_ = g_mem.total_block_used;
  measured_count_ = 0;
  SetCtrlVal(sp_, SAVE_HEADING, trv_heading(g_mods.no_of_active_trv > 1));
  SetCtrlAttribute(sp_, SAVE_LIST, ATTR_CHECK_MODE, t_ == 2 ? 1 : 0);
  build_list(true);
  SetCtrlVal(sp_, SAVE_COUNT, count());
  show_name();
  create_filehistlist(qv_app_type, sp_, SAVE_HISTORY, pattern());
  examine(name_flags());
  set_enable();
  show_block_controls(true);
  SetCtrlAttribute(sp_, SAVE_SELECT_ALL, ATTR_DIMMED, t_ == 2 ? 0 : 1);
  SetCtrlAttribute(sp_, SAVE_CLEAR_ALL, ATTR_DIMMED, t_ == 2 ? 0 : 1);
  dim_save();
  if (InstallPopup(sp_) < 0) {
    DiscardPanel(sp_);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    error("DISP_PANEL", "SAVE", 0);
    return;
  }
  SetMouseCursor(VAL_DEFAULT_CURSOR);
  SetActiveCtrl(sp_, enable_ ? SAVE_SAVE : SAVE_NAME);
  while (!exit_) {
    dim_save();
    int p = 0, c = 0;
    const int ev = GetUserEvent(0, &p, &c);
    // The end of the program closes the panel without waiting for a button; the clean-up below
    // still runs.
    if (g_prog.done) break;
    if (ev == EVENT_COMMIT && p == sp_) {
      // Copied before a handler overwrites name(), because judge needs the old name to pass to
      // check_filepath.
      char previous[kTrvPathSize];
      std::snprintf(previous, sizeof previous, "%s", name());
      switch (c) {
        case SAVE_KIND:
          on_kind();
          break;
        case SAVE_NAME: {
          char typed[kTrvPathSize] = {};
          GetCtrlVal(sp_, SAVE_NAME, typed, sizeof typed);
          std::snprintf(name(), kTrvPathSize, "%s", typed);
          judge(previous);
          break;
        }
        case SAVE_HISTORY: {
          int i = -1;
          std::string label;
          if (GetCtrlIndex(sp_, SAVE_HISTORY, &i) == 0 && i >= 0 &&
              GetLabelFromIndex(sp_, SAVE_HISTORY, i, &label) == 0 && !label.empty() &&
              label.size() < kTrvPathSize)
            std::snprintf(name(), kTrvPathSize, "%s", label.c_str());
          judge(previous);
          break;
        }
        case SAVE_BROWSE:
          on_browse();
          break;
        case SAVE_SAVE_TYPE:
          on_save_type();
          break;
        case SAVE_LIST:
          on_list();
          break;
        case SAVE_SELECT_ALL:
          on_select_all(true);
          break;
        case SAVE_CLEAR_ALL:
          on_select_all(false);
          break;
        case SAVE_BLOCK_INFO:
          on_block_info();
          break;
        case SAVE_SAVE:
          on_save();
          break;
        case SAVE_CANCEL:
          exit_ = true;
          break;
        default:
          break;
      }
    }
    // The block-information button follows the list's focus.
    if (kind_ == 0 && !exit_) {
      int row = -1;
      GetCtrlIndex(sp_, SAVE_LIST, &row);
      const int focus = GetActiveCtrl(sp_);
      if (row >= 0) {
        // The button is enabled while the list has the focus. Once the button itself has it, its
        // state is left alone, as moving there from the list would otherwise dim it before it
        // could be used.
        if (focus == SAVE_LIST && (count() != 0 || t_ == 2))
          SetCtrlAttribute(sp_, SAVE_BLOCK_INFO, ATTR_DIMMED, 0);
        else if (focus != SAVE_BLOCK_INFO)
          SetCtrlAttribute(sp_, SAVE_BLOCK_INFO, ATTR_DIMMED, 1);
      } else {
        SetCtrlAttribute(sp_, SAVE_BLOCK_INFO, ATTR_DIMMED, 1);
      }
    }
  }
  RemovePopup(0);
  DiscardPanel(sp_);
  g_mem.file_info_blocks.clear();
  g_mem.no_of_file_info_blocks = 0;
}

}  // namespace

// Raises the number right before the extension, trying three digits, then two, then one:
// "run_009.sdt" becomes "run_010.sdt" and "x7.sdt" becomes "x8.sdt". The path comes back unchanged
// when there is no dot, no digit before it or no room to count on, as with "a99.sdt". A raised
// name gets the extension ".sdt" whatever it had before.
std::string advance_data_file_name(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return path;
  const struct {
    size_t width;
    int limit;
    const char* fmt;
  } tries[] = {{3, 999, "%03d.sdt"}, {2, 99, "%02d.sdt"}, {1, 9, "%1d.sdt"}};
  for (const auto& t : tries) {
    if (dot < t.width) continue;
    const std::string part = path.substr(dot - t.width, t.width);
    if (!digits(part)) continue;
    const int n = std::stoi(part);
    // At its limit a width is passed over, since one more would need another digit and shift the
    // name's layout.
    if (n >= t.limit) continue;
    char buf[16];
    std::snprintf(buf, sizeof buf, t.fmt, n + 1);
    return path.substr(0, dot - t.width) + buf;
  }
  return path;
}

int manage_save_panel(int) {
  SavePanel panel;
  panel.run();
  return 0;
}

}  // namespace qv
