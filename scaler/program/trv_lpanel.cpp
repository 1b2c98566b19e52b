// Load panel: a setup or data file, what to take from a data file, which
// file block goes into which memory block, and the warnings before the
// memory is touched. Every warning is asked before anything changes, so a
// Cancel leaves the memory and its bookkeeping as they were.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_dde.h"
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
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

std::string lower_ext(const char* path) {
  // The result includes the dot. If a '/' follows the last dot, the dot belongs to a directory
  // name, as in "a.b/file", and there is no extension.
  const char* dot = std::strrchr(path, '.');
  if (!dot || std::strchr(dot, '/')) return "";
  std::string e = dot;
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// Controls that make sense for a data file only; they are shown and hidden as a group.
const int kDataCtrls[] = {LOAD_FILE_LIST,  LOAD_CHOICE,       LOAD_FILE_TOTAL,
                          LOAD_BLOCK_INFO, LOAD_HEADING_FILE, LOAD_FILE_TEXT};
// Controls for assigning file blocks to memory blocks by hand; besides being hidden, they are
// dimmed while no file row is selected.
const int kMapCtrls[] = {LOAD_MEM_LIST, LOAD_MAP_LIST,    LOAD_LOAD_TOTAL, LOAD_ASSIGN,
                         LOAD_CLEAR,    LOAD_HEADING_MEM, LOAD_MAP_TEXT,   LOAD_MEM_TEXT};

// Takes either act_mod or init_act_mod, so the caller decides whether active or merely initialised
// modules count. -1 means there is none, which callers must test before using it as a module.
int first_module(const std::array<int16_t, kTrvDriverMods>& mods) {
  for (int m = 0; m < kTrvMods; ++m)
    if (mods[static_cast<size_t>(m)]) return m;
  return -1;
}

// One object serves one showing of the panel. run opens it and passes events to the on_ methods,
// which change the members and the block map in g_mem.mem_block; after each event sync_lists and
// info_button_rule bring the controls back into line. The memory itself is left alone until
// on_load has had its warnings answered.
class LoadPanelRun {
 public:
  int run();

 private:
  int lp_ = 0;
  int kind_ = 0;  // 1 setup, 0 data
  // The '*' marks that no file was chosen yet; refresh and get_file_info both test for it.
  char setup_path_[kTrvPathSize] = "*.SET";
  // Indexed by kind_, so the results for data and setup file are kept apart.
  int valid_[2] = {0, 0};
  // Nonzero when Load may be pressed: the file is valid and, for choice 1, at least one block is
  // assigned.
  int ok_ = 0;
  // 0 loads the setup and the fitting blocks, 1 only the blocks assigned by hand without the
  // setup, 2 only the setup of the data file.
  int choice_ = 0;
  // The row that the file list and the map list had in common last; sync_lists finds out from it
  // which of the two was moved.
  int common_row_ = 0;
  // The list that the block information button refers to. It is remembered because pressing the
  // button takes the focus away from the list.
  int info_list_ = LOAD_FILE_LIST;
  bool exit_ = false;
  int result_ = 0;
  // Set for a file that was handed over and cleared before its one automatic load, so a Cancel
  // leaves the panel open for normal use.
  bool auto_load_ = false;
  std::vector<int> shadow_;  // check marks of the memory list as last seen

  // The data file name belongs to the whole program and outlives the panel, while the setup path
  // ends with this object.
  char* path() { return kind_ ? setup_path_ : g_prog.data_file_name; }
  const char* filter() const { return kind_ ? "*.SET" : "*.SDT"; }
  const char* ext() const { return kind_ ? ".set" : ".sdt"; }
  bool several_mem() const { return g_mods.no_of_trv > 1; }
  // An entry is module * 4096 + slot + 1, so the 1 is taken off to get the slot.
  std::string mem_label(int entry) const {
    return trv_slot_label(entry >> 12, (entry & 0xFFF) - 1, several_mem());
  }
  void dim_load() { SetCtrlAttribute(lp_, LOAD_LOAD, ATTR_DIMMED, ok_ ? 0 : 1); }
  void show_data_ctrls(bool on) {
    for (int c : kDataCtrls) SetCtrlAttribute(lp_, c, ATTR_VISIBLE, on ? 1 : 0);
  }
  void show_map_ctrls(bool on) {
    for (int c : kMapCtrls) SetCtrlAttribute(lp_, c, ATTR_VISIBLE, on ? 1 : 0);
  }
  void dim_map_ctrls(bool dim) {
    for (int c : kMapCtrls) SetCtrlAttribute(lp_, c, ATTR_DIMMED, dim ? 1 : 0);
  }
  void show_name() {
    char part[kTrvPathSize] = {};
    get_dir(path(), g_prog.pdata_dir, part);
    SetCtrlVal(lp_, LOAD_NAME, part);
    SetCtrlVal(lp_, LOAD_DIR, g_prog.pdata_dir);
  }
  int row_of(int list) {
    // Stays -1 when the list gives no index, which callers take as "no row selected".
    int r = -1;
    GetCtrlIndex(lp_, list, &r);
    return r;
  }
  // Rows outside the map, including -1, count as unassigned and give 0.
  int map_entry(int row) const {
    return row >= 0 && row < static_cast<int>(g_mem.mem_block.size())
               ? g_mem.mem_block[static_cast<size_t>(row)]
               : 0;
  }
  void examine() {
    std::string text;
    // Mode 0 also fills the block tables in g_mem for a data file, so fill_block_lists must come
    // after this call and not before it.
    get_file_info(0, kind_, path(), &text, &valid_[kind_]);
    trv_note_file_examined(lp_);
    ResetTextBox(lp_, LOAD_IDENT, text.c_str());
    ok_ = valid_[kind_] == 1;
  }
  void fill_block_lists();
  void fill_mem_list();
  void mem_list_to(int row);
  void ok_from_map() {
    ok_ = valid_[kind_] == 1;
    // For an assignment by hand a valid file is not enough: with an empty map there would be
    // nothing to load.
    if (kind_ == 0 && choice_ == 1 && g_mem.load_total == 0) ok_ = 0;
  }
  void refresh(int s);
  void on_kind();
  void on_name(int control);
  void on_select();
  void on_choice();
  void on_mem_list();
  void on_assign_all();
  void on_clear();
  void on_block_info();
  void on_load();
  void sync_lists();
  void info_button_rule();
};

void LoadPanelRun::fill_block_lists() {
  g_mem.load_total = 0;
  // A new file makes the old assignments meaningless, so the map starts empty together with both
  // lists.
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  SetCtrlVal(lp_, LOAD_LOAD_TOTAL, 0);
  ClearListCtrl(lp_, LOAD_FILE_LIST);
  ClearListCtrl(lp_, LOAD_MAP_LIST);
  const bool several = g_mem.file_mod_no > 1;
  for (int j = 0; j < g_mem.file_total && j < kTrvFileBlocks; ++j) {
    const int no = g_mem.file_blocks[static_cast<size_t>(j)];
    // Both lists get one item per file block, so row j stands for file_blocks[j] in one and
    // mem_block[j] in the other. The handlers depend on this match.
    InsertListItem(lp_, LOAD_FILE_LIST, -1, trv_block_no_label(no, several).c_str(), no);
    InsertListItem(lp_, LOAD_MAP_LIST, -1, "", 0);
  }
  if (g_mem.file_total > 0) {
    SetCtrlIndex(lp_, LOAD_FILE_LIST, 0);
    SetCtrlIndex(lp_, LOAD_MAP_LIST, 0);
  }
  // Agrees with the two indices set above; otherwise sync_lists would take this filling for a move
  // by the user.
  common_row_ = 0;
  SetCtrlVal(lp_, LOAD_FILE_TOTAL, g_mem.file_total);
  SetCtrlVal(lp_, LOAD_HEADING_FILE, trv_heading(several));
  SetCtrlAttribute(lp_, LOAD_HEADING_FILE, ATTR_VISIBLE, 1);
}

void LoadPanelRun::fill_mem_list() {
  ClearListCtrl(lp_, LOAD_MEM_LIST);
  for (int m = 0; m < kTrvMods; ++m) {
    if (!g_mods.init_act_mod[static_cast<size_t>(m)]) continue;
    // A curve has two slots. The item value uses the same code as the map, 4099 for module 1 and
    // slot 2, which lets mem_list_to find the item of a map entry by its value.
    for (int s = 0; s < 2 * g_par.max_curve; ++s)
      InsertListItem(lp_, LOAD_MEM_LIST, -1, trv_slot_label(m, s, several_mem()).c_str(),
                     m * 4096 + s + 1);
  }
  int n = 0;
  GetNumListItems(lp_, LOAD_MEM_LIST, &n);
  shadow_.assign(static_cast<size_t>(n), 0);
  if (n > 0) SetCtrlIndex(lp_, LOAD_MEM_LIST, 0);
}

// Unchecks the memory list and selects and checks the assignment of a file row.
void LoadPanelRun::mem_list_to(int row) {
  int n = 0;
  GetNumListItems(lp_, LOAD_MEM_LIST, &n);
  for (int i = 0; i < n; ++i) CheckListItem(lp_, LOAD_MEM_LIST, i, 0);
  // The shadow has to follow the marks changed here, or on_mem_list would take them for a click.
  std::fill(shadow_.begin(), shadow_.end(), 0);
  const int e = map_entry(row);
  int idx = -1;
  if (e && GetIndexFromValue(lp_, LOAD_MEM_LIST, &idx, e) == 0 && idx >= 0) {
    SetCtrlIndex(lp_, LOAD_MEM_LIST, idx);
    CheckListItem(lp_, LOAD_MEM_LIST, idx, 1);
    if (idx < static_cast<int>(shadow_.size())) shadow_[static_cast<size_t>(idx)] = 1;
  } else if (n > 0) {
    SetCtrlIndex(lp_, LOAD_MEM_LIST, 0);
  }
}

// s is 0 when the file did not change, 1 to examine an existing file and 2 for a name without a
// file. In the first case just the name and the Load button are updated.
void LoadPanelRun::refresh(int s) {
  if (s == 1) {
    examine();
    show_name();
    if (kind_ == 0 && valid_[0] == 1 && g_mem.file_total > 0) {
      fill_block_lists();
      if (choice_ == 1) {
        SetCtrlVal(lp_, LOAD_LOAD_TOTAL, 0);
        if (row_of(LOAD_FILE_LIST) >= 0) {
          mem_list_to(row_of(LOAD_FILE_LIST));
          dim_map_ctrls(false);
        } else {
          dim_map_ctrls(true);
        }
      }
      ok_from_map();
    } else if (kind_ == 0) {
      ClearListCtrl(lp_, LOAD_FILE_LIST);
      ClearListCtrl(lp_, LOAD_MAP_LIST);
      SetCtrlVal(lp_, LOAD_FILE_TOTAL, 0);
      SetCtrlAttribute(lp_, LOAD_HEADING_FILE, ATTR_VISIBLE, 0);
      g_mem.load_total = 0;
    }
  } else if (s == 2) {
    valid_[kind_] = 0;
    ok_ = 0;
    show_name();
    ResetTextBox(lp_, LOAD_IDENT, "");
    // A pattern such as "*.SDT" is no missing file, so no message is shown for it.
    if (!std::strchr(path(), '*')) SetCtrlVal(lp_, LOAD_IDENT, "Selected file doesn't exist\n");
    SetCtrlVal(lp_, LOAD_LOAD_TOTAL, 0);
    SetCtrlVal(lp_, LOAD_FILE_TOTAL, 0);
    ClearListCtrl(lp_, LOAD_FILE_LIST);
    ClearListCtrl(lp_, LOAD_MAP_LIST);
    // With the totals at 0 the handlers no longer work on the blocks of the file shown before.
    g_mem.file_total = 0;
    g_mem.load_total = 0;
  }
  dim_load();
  if (ok_) SetActiveCtrl(lp_, LOAD_LOAD);
  show_name();
  // Patterns are kept out of the history list.
  if (s > 0 && !std::strchr(path(), '*'))
    update_filehistlist(qv_app_type, lp_, LOAD_HISTORY, filter(), path(), 1);
}

void LoadPanelRun::on_kind() {
  int k = 0;
  GetCtrlVal(lp_, LOAD_KIND, &k);
  kind_ = k ? 1 : 0;
  create_filehistlist(qv_app_type, lp_, LOAD_HISTORY, filter());
  show_data_ctrls(kind_ == 0);
  show_map_ctrls(kind_ == 0 && choice_ != 0);
  show_name();
  // The file of the other kind is examined anew at each switch, so that text, lists and button
  // belong to the file now shown.
  refresh(FileExists(path(), nullptr) ? 1 : 2);
}

void LoadPanelRun::on_name(int control) {
  char previous[kTrvPathSize];
  std::snprintf(previous, sizeof previous, "%s", path());
  if (control == LOAD_NAME) {
    char typed[kTrvPathSize] = {};
    GetCtrlVal(lp_, LOAD_NAME, typed, sizeof typed);
    std::snprintf(path(), kTrvPathSize, "%s", typed);
  } else {
    int i = -1;
    std::string label;
    // Without a usable label, or with one too long for the buffer, the current path stays.
    if (GetCtrlIndex(lp_, LOAD_HISTORY, &i) != 0 || i < 0 ||
        GetLabelFromIndex(lp_, LOAD_HISTORY, i, &label) != 0 || label.empty() ||
        label.size() >= kTrvPathSize)
      return;
    std::snprintf(path(), kTrvPathSize, "%s", label.c_str());
  }
  const int flags = check_filepath(path(), previous, g_prog.pdata_dir, ext());
  show_name();
  int s = 0;
  // The file is examined only when check_filepath reports a change of the file name; otherwise s =
  // 0 merely updates the display.
  if (flags & FNS_FILENAME) s = FileExists(path(), nullptr) ? 1 : 2;
  refresh(s);
}

void LoadPanelRun::on_select() {
  char previous[kTrvPathSize];
  std::snprintf(previous, sizeof previous, "%s", path());
  // The dialog works on a copy, so the path is unchanged after a cancel or an error.
  char chosen[kTrvPathSize];
  std::snprintf(chosen, sizeof chosen, "%s", path());
  int s = FileSelectPopupWithHistory(qv_app_type, g_prog.pdata_dir, filter(), filter(),
                                     "Select a File to Load", VAL_SELECT_BUTTON, 0, 1, 1, 0, chosen,
                                     0, sizeof chosen);
  if (s <= 0) {
    std::snprintf(path(), kTrvPathSize, "%s", previous);
    s = 0;
  } else {
    std::snprintf(path(), kTrvPathSize, "%s", chosen);
  }
  refresh(s);
}

void LoadPanelRun::on_choice() {
  GetCtrlVal(lp_, LOAD_CHOICE, &choice_);
  ok_ = valid_[kind_] == 1;
  if (choice_ == 1) {
    show_map_ctrls(true);
    SetCtrlVal(lp_, LOAD_LOAD_TOTAL, g_mem.load_total);
    // Without a selected file row there is nothing to assign to, so the map controls are dimmed.
    const int r = row_of(LOAD_FILE_LIST);
    if (r >= 0) {
      mem_list_to(r);
      dim_map_ctrls(false);
    } else {
      SetCtrlVal(lp_, LOAD_LOAD_TOTAL, 0);
      dim_map_ctrls(true);
    }
    if (g_mem.load_total == 0) ok_ = 0;
  } else {
    show_map_ctrls(false);
  }
}

void LoadPanelRun::on_mem_list() {
  const int row = row_of(LOAD_FILE_LIST);
  if (row < 0) return;
  int n = 0;
  GetNumListItems(lp_, LOAD_MEM_LIST, &n);
  // A shadow of another length cannot be compared with the marks, so it starts again with
  // everything unchecked.
  if (static_cast<int>(shadow_.size()) != n) shadow_.assign(static_cast<size_t>(n), 0);
  std::vector<int> marks(static_cast<size_t>(n), 0);
  int clicked = -1, checked = 0;
  for (int i = 0; i < n; ++i) {
    IsListItemChecked(lp_, LOAD_MEM_LIST, i, &marks[static_cast<size_t>(i)]);
    checked += marks[static_cast<size_t>(i)] != 0;
    // The event does not say which item was clicked, so it is found as the first one whose mark
    // differs from the shadow. With shadow 1,0,0 and marks 1,0,1 it is item 2.
    if (clicked < 0 &&
        (marks[static_cast<size_t>(i)] != 0) != (shadow_[static_cast<size_t>(i)] != 0))
      clicked = i;
  }
  if (clicked < 0) clicked = row_of(LOAD_MEM_LIST);
  if (clicked < 0) return;
  const int state = marks[static_cast<size_t>(clicked)] != 0;
  // A file block goes into one memory block at most, so a new mark removes the others. In the
  // example above the marks end as 0,0,1.
  if (checked > 1) {
    for (int i = 0; i < n; ++i) CheckListItem(lp_, LOAD_MEM_LIST, i, 0);
    CheckListItem(lp_, LOAD_MEM_LIST, clicked, state);
  }
  for (int i = 0; i < n; ++i)
    shadow_[static_cast<size_t>(i)] =
        i == clicked ? state : (checked > 1 ? 0 : marks[static_cast<size_t>(i)]);
  SetCtrlIndex(lp_, LOAD_MEM_LIST, clicked);
  const int had = map_entry(row);
  if (!state) {
    if (had) {
      g_mem.mem_block[static_cast<size_t>(row)] = 0;
      ReplaceListItem(lp_, LOAD_MAP_LIST, row, "", 0);
      --g_mem.load_total;
    }
  } else {
    int v = 0;
    GetValueFromIndex(lp_, LOAD_MEM_LIST, clicked, &v);
    // Moving a block that was already assigned to another slot does not change the number of
    // blocks to load.
    if (!had) ++g_mem.load_total;
    g_mem.mem_block[static_cast<size_t>(row)] = static_cast<uint16_t>(v);
    ReplaceListItem(lp_, LOAD_MAP_LIST, row, mem_label(v).c_str(), v);
  }
  SetCtrlVal(lp_, LOAD_LOAD_TOTAL, g_mem.load_total);
  SetActiveCtrl(lp_, LOAD_MEM_LIST);
  ok_from_map();
}

void LoadPanelRun::on_assign_all() {
  g_mem.load_total = 0;
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  const bool single = g_mem.file_mod_no <= 1;
  // If there is no active module this is -1, and with a single-module file the test below then
  // rejects every block.
  const int first = first_module(g_mods.act_mod);
  bool not_fitting = false;
  for (int j = 0; j < g_mem.file_total && j < kTrvFileBlocks; ++j) {
    const int no = g_mem.file_blocks[static_cast<size_t>(j)];
    const int mod = single ? first : no >> 12;
    const int slot = (no & 0xFFF) - 1;
    // Two slots make one curve, hence slot / 2: block number 7 is slot 6, curve index 3, and needs
    // max_curve of at least 4.
    const bool fits = trv_block_no_fits(no) && mod >= 0 && mod < kTrvMods &&
                      g_mods.act_mod[static_cast<size_t>(mod)] && slot / 2 < g_par.max_curve;
    if (fits) {
      const int entry = mod * 4096 + (no & 0xFFF);
      g_mem.mem_block[static_cast<size_t>(j)] = static_cast<uint16_t>(entry);
      ReplaceListItem(lp_, LOAD_MAP_LIST, j, mem_label(entry).c_str(), entry);
      ++g_mem.load_total;
    } else {
      // Blocks that do not fit stay unassigned and cause a single warning at the end; the others
      // can still be loaded.
      ReplaceListItem(lp_, LOAD_MAP_LIST, j, "", 0);
      not_fitting = true;
    }
  }
  SetCtrlVal(lp_, LOAD_LOAD_TOTAL, g_mem.load_total);
  if (g_mem.file_total > 0) SetCtrlIndex(lp_, LOAD_FILE_LIST, 0);
  if (g_mem.load_total > 0) SetCtrlIndex(lp_, LOAD_MAP_LIST, 0);
  common_row_ = 0;
  mem_list_to(0);
  ok_from_map();
  if (not_fitting)
    GenericMessagePopup(
        "Warning",
        "File contains blocks which do not fit to current module and memory configuration !",
        "Continue", nullptr, nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN1,
        VAL_GENERIC_POPUP_BTN1);
}

void LoadPanelRun::on_clear() {
  g_mem.load_total = 0;
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  for (int j = 0; j < g_mem.file_total && j < kTrvFileBlocks; ++j)
    ReplaceListItem(lp_, LOAD_MAP_LIST, j, "", 0);
  SetCtrlVal(lp_, LOAD_LOAD_TOTAL, 0);
  // Row -1 has no entry, so this removes all check marks.
  mem_list_to(-1);
  if (g_mem.file_total > 0) {
    SetCtrlIndex(lp_, LOAD_FILE_LIST, 0);
    SetCtrlIndex(lp_, LOAD_MAP_LIST, 0);
  }
  common_row_ = 0;
  ok_ = 0;
}

void LoadPanelRun::on_block_info() {
  if (info_list_ == LOAD_FILE_LIST) {
    const int row = row_of(LOAD_FILE_LIST);
    if (row < 0) return;
    // The panel takes 32-bit items, so the 16-bit numbers are copied into a wider list that lives
    // until the call returns.
    std::vector<int32_t> items(g_mem.file_blocks.begin(), g_mem.file_blocks.end());
    manage_block_info_panel(lp_, 0, items.data(), row,
                            std::min<int>(g_mem.file_total, static_cast<int>(items.size())), 1,
                            g_prog.data_file_name);
    SetActiveCtrl(lp_, LOAD_FILE_LIST);
  } else {
    std::vector<int32_t> items(g_mem.mem_block.begin(), g_mem.mem_block.end());
    manage_block_info_panel(lp_, 0, items.data(), common_row_,
                            std::min<int>(g_mem.file_total, static_cast<int>(items.size())), 0,
                            nullptr);
    SetActiveCtrl(lp_, LOAD_MAP_LIST);
  }
}

void LoadPanelRun::on_load() {
  if (!ok_) return;
  if (kind_ == 1) {
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    load_file(16, setup_path_, 3, 1);
    std::snprintf(g_prog.setup_name, sizeof g_prog.setup_name, "%s", setup_path_);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    result_ = 1;
    exit_ = true;
    return;
  }
  const char* p = g_prog.data_file_name;
  // True for Continue. continue_first makes Continue the preselected button; the warnings about
  // losing or cutting data start on Cancel instead.
  auto ask = [](const char* text, bool continue_first) {
    const int focus = continue_first ? VAL_GENERIC_POPUP_BTN1 : VAL_GENERIC_POPUP_BTN2;
    return GenericMessagePopup("Warning", text, "Continue", "Cancel", nullptr, nullptr, 0, focus,
                               focus, VAL_GENERIC_POPUP_BTN2) == 1;
  };
  if (choice_ == 2) {
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    load_file(32, p, 3, 1);
    std::snprintf(g_prog.setup_name, sizeof g_prog.setup_name, "%s", p);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    result_ = 1;
    exit_ = true;
    return;
  }
  // The map of the choice; nothing of the memory changes before the last answer.
  std::vector<uint16_t> map = g_mem.mem_block;
  int load_total = g_mem.load_total;
  if (choice_ == 0) {
    map.assign(kTrvFileBlocks, 0);
    load_total = 0;
    const bool single = g_mem.file_mod_no <= 1;
    // Initialised modules count here, not just active ones, because the setup loaded along with
    // the blocks can still activate them.
    const int first = first_module(g_mods.init_act_mod);
    bool not_fitting = false;
    for (int j = 0; j < g_mem.file_total && j < kTrvFileBlocks; ++j) {
      const int no = g_mem.file_blocks[static_cast<size_t>(j)];
      const int mod = single ? first : no >> 12;
      if (trv_block_no_fits(no) && mod >= 0 && mod < kTrvMods &&
          g_mods.init_act_mod[static_cast<size_t>(mod)]) {
        // Block 5 of a single-module file going to module 2 becomes 2 * 4096 + 5 = 8197. In a file
        // of several modules the number already has this form.
        map[static_cast<size_t>(j)] =
            static_cast<uint16_t>(single ? mod * 4096 + (no & 0xFFF) : no);
        ++load_total;
      } else {
        not_fitting = true;
      }
    }
    if (not_fitting &&
        !ask("File contain blocks which do not fit to current module configuration !", false))
      return;
    if (load_total == 0) return;
  }
  // Choice 1 loads no setup, so the memory keeps its block length and longer file blocks are cut
  // to it.
  if (choice_ == 1 && (g_mem.data_warning & 0x200) &&
      !ask("File contain blocks which are too long - data will be cut !!!", false))
    return;
  // With choice 0 a different block length means that the memory is divided anew, which affects
  // unsaved results in all slots and not only in those being loaded.
  const bool redivide = choice_ == 0 && g_mem.file_block_length != g_par.block_length;
  bool lost = redivide && g_mem.total_not_saved != 0;
  // Without a new division only the slots that the map writes to matter, so unsaved results
  // elsewhere cause no warning.
  if (!lost && g_mem.total_not_saved != 0 && g_par.max_block > 0) {
    for (int j = 0; j < g_mem.file_total && j < static_cast<int>(map.size()) && !lost; ++j) {
      const int e = map[static_cast<size_t>(j)];
      if (!e) continue;
      const int mod = (e - 1) >> 12, slot = (e - 1) & 0xFFF;
      if (mod < 0 || mod >= kTrvMods || !g_mods.act_mod[static_cast<size_t>(mod)]) continue;
      const size_t target = static_cast<size_t>(mod * g_par.max_block + slot % g_par.max_block);
      if (target < g_mem.not_saved.size() && g_mem.not_saved[target]) lost = true;
    }
  }
  if (lost && !ask("Loading data will destroy not saved measurement results !!!", false)) return;
  if ((g_mem.data_warning & 0x100) &&
      !ask("Loaded data blocks contain simulated or calculated data", true))
    return;
  // Every answer was Continue: now the memory changes.
  g_mem.mem_block = map;
  g_mem.load_total = load_total;
  // The 0 clears the bookkeeping where the new length requires it but leaves PR_POINTS alone. It
  // has to run before load_file fills the slots.
  if (redivide) change_no_of_points(0, g_mem.file_block_length);
  SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
  // The last argument applies both setup sections for choice 0 and none for blocks assigned by
  // hand.
  const int r = load_file(32, p, 4, choice_ == 0 ? 1 : 0);
  if (choice_ == 0) std::snprintf(g_prog.setup_name, sizeof g_prog.setup_name, "%s", p);
  SetMouseCursor(VAL_DEFAULT_CURSOR);
  // The data is marked as available only when at least one block really arrived in the memory.
  if (r > 0) {
    g_prog.measure_data_available = 1;
    g_prog.data_from_file = 1;
    std::snprintf(g_mem.data_name, sizeof g_mem.data_name, "%s", g_prog.data_file_name);
  }
  result_ = 1;
  exit_ = true;
}

void LoadPanelRun::sync_lists() {
  if (kind_ != 0 || choice_ != 1) return;
  const int r9 = row_of(LOAD_FILE_LIST), r11 = row_of(LOAD_MAP_LIST);
  if (r9 < 0) {
    int dimmed = 0;
    GetCtrlAttribute(lp_, LOAD_MEM_LIST, ATTR_DIMMED, &dimmed);
    // Tested first, so the controls are dimmed once and not again on each pass of the event loop.
    if (!dimmed) {
      SetCtrlVal(lp_, LOAD_LOAD_TOTAL, 0);
      dim_map_ctrls(true);
    }
    return;
  }
  if (r9 == common_row_ && r11 == common_row_) return;
  // The list that left the common row leads; if both did, the file list wins. With common row 0,
  // file row 3 and map row 0, both go to row 3.
  const int lead = r9 != common_row_ ? r9 : r11;
  SetCtrlIndex(lp_, LOAD_FILE_LIST, lead);
  SetCtrlIndex(lp_, LOAD_MAP_LIST, lead);
  mem_list_to(lead);
  dim_map_ctrls(false);
  common_row_ = lead;
}

void LoadPanelRun::info_button_rule() {
  if (kind_ != 0) return;
  const int focus = GetActiveCtrl(lp_);
  if (focus == LOAD_FILE_LIST && g_mem.file_total > 0) {
    SetCtrlAttribute(lp_, LOAD_BLOCK_INFO, ATTR_DIMMED, 0);
    info_list_ = LOAD_FILE_LIST;
  } else if ((focus == LOAD_MEM_LIST || focus == LOAD_MAP_LIST) && map_entry(common_row_) != 0) {
    SetCtrlAttribute(lp_, LOAD_BLOCK_INFO, ATTR_DIMMED, 0);
    info_list_ = LOAD_MAP_LIST;
  } else if (focus != LOAD_BLOCK_INFO) {
    SetCtrlAttribute(lp_, LOAD_BLOCK_INFO, ATTR_DIMMED, 1);
  }
}

int LoadPanelRun::run() {
  // Tables left by an earlier file are reset before the panel opens, so that its controls do not
  // show old blocks.
  g_mem.total_to_save = g_mods.no_of_active_trv * g_par.max_block;
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  g_mem.file_info_blocks.clear();
  g_mem.no_of_file_info_blocks = 0;
  g_mem.no_of_meas_hdrs = 0;
  g_mem.meas_hdr_length = 0;
  if (g_prog.cmd_load_file) {
    // The extension decides the kind of a handed-over file, in either case of letters; any other
    // extension ends here without a panel.
    const std::string e = lower_ext(client_fname);
    if (e == ".set") {
      kind_ = 1;
      std::snprintf(setup_path_, sizeof setup_path_, "%s", client_fname);
    } else if (e == ".sdt") {
      kind_ = 0;
      std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "%s", client_fname);
    } else {
      return 0;
    }
    // A file handed over that is not there: nothing to choose from.
    if (!FileExists(client_fname, nullptr)) {
      error("BFILE_OPEN", client_fname);
      return 0;
    }
    auto_load_ = true;
  }
  // Starting values for the case that examine refuses the file and leaves the tables as they are.
  g_mem.file_block_length = 1024;
  g_mem.file_total = 0;
  g_mem.load_total = 0;
  g_mem.file_mod_no = 1;
  SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
  lp_ = LoadPanel55(0, trv_uir_path().c_str(), LOAD);
  if (lp_ <= 0) {
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    error("LOAD_PANEL", "LOAD");
    return -1;
  }
  SetPanelPos(lp_, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
  show_data_ctrls(kind_ == 0);
  show_map_ctrls(false);
  ClearListCtrl(lp_, LOAD_FILE_LIST);
  ClearListCtrl(lp_, LOAD_MAP_LIST);
  SetCtrlVal(lp_, LOAD_LOAD_TOTAL, 0);
  SetCtrlVal(lp_, LOAD_FILE_TOTAL, 0);
  SetCtrlVal(lp_, LOAD_KIND, kind_);
  SetCtrlVal(lp_, LOAD_CHOICE, 0);
  show_name();
  create_filehistlist(qv_app_type, lp_, LOAD_HISTORY, filter());
  if (auto_load_) update_filehistlist(qv_app_type, lp_, LOAD_HISTORY, filter(), path(), 1);
  SetCtrlVal(lp_, LOAD_HEADING_MEM, trv_heading(several_mem()));
  fill_mem_list();
  // The data file name may still hold a file from earlier, so the panel can open with its lists
  // filled and Load enabled.
  examine();
  if (kind_ == 0 && valid_[0] == 1 && g_mem.file_total > 0)
    fill_block_lists();
  else
    SetCtrlAttribute(lp_, LOAD_HEADING_FILE, ATTR_VISIBLE, 0);
  if (InstallPopup(lp_) < 0) {
    DiscardPanel(lp_);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    error("DISP_PANEL", "LOAD");
    return -1;
  }
  SetMouseCursor(VAL_DEFAULT_CURSOR);
  dim_load();
  SetActiveCtrl(lp_, ok_ ? LOAD_LOAD : LOAD_NAME);
  while (!exit_) {
    dim_load();
    if (auto_load_) {
      // A handed-over file is loaded as if Load was pressed; the warnings still ask.
      auto_load_ = false;
      on_load();
      continue;
    }
    int p = 0, c = 0;
    const int ev = GetUserEvent(0, &p, &c);
    // The program is ending: the panel is left without handling the event and still removed below.
    if (g_prog.done) break;
    if (ev == EVENT_COMMIT && p == lp_) {
      switch (c) {
        case LOAD_KIND:
          on_kind();
          break;
        case LOAD_NAME:
        case LOAD_HISTORY:
          on_name(c);
          break;
        case LOAD_SELECT:
          on_select();
          break;
        case LOAD_CHOICE:
          on_choice();
          break;
        case LOAD_MEM_LIST:
          on_mem_list();
          break;
        case LOAD_ASSIGN:
          on_assign_all();
          break;
        case LOAD_CLEAR:
          on_clear();
          break;
        case LOAD_BLOCK_INFO:
          on_block_info();
          break;
        case LOAD_LOAD:
          on_load();
          break;
        case LOAD_CLOSE:
          exit_ = true;
          break;
        default:
          break;
      }
    }
    if (exit_) break;
    // Runs for events other than commits too, because a list row or the focus can change without
    // one.
    sync_lists();
    info_button_rule();
  }
  RemovePopup(0);
  DiscardPanel(lp_);
  lp_ = 0;
  // The map is valid only while the panel is open; load_file has already used it by now.
  g_mem.mem_block.clear();
  return result_;
}

}  // namespace

int manage_load_panel(int) {
  LoadPanelRun panel;
  return panel.run();
}

}  // namespace qv
