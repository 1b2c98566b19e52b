// Block information panel: one block at a time out of a list of file or
// memory blocks, its type, length and measurement description, and taking
// its measurement settings over. Also the block labels all file panels use.
#include <cstdio>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_file.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_block.h"
#include "scaler/program/trv_fpanels.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_trpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

// State of the one block panel, shared by the popup loop and SelCallback. panel is 0 while none is
// loaded. With a nonzero list_type the entries are memory block indexes plus one; with 0 they are
// block numbers that hold the module above bit 11 and slot plus one in the low 12 bits.
struct BlockPanelState {
  int panel = 0;
  int list_type = 0;
  int in_file = 0;
  std::string fname;
  std::vector<int32_t> list;  // entries behind the rows (given list)
  int labels_several = 0;     // module count above 1 for the labels
};
BlockPanelState g_bp;

int mods_in_use() { return g_mods.no_of_active_trv; }

// Block type of a data block of a file (0 when it cannot be read).
int file_block_type(const char* fname, int block_no) {
  // Works on its own file object, so the shared one in g_ui stays untouched. No buffers are passed
  // because only the type is wanted, and the object is released on every path.
  _file_class f{};
  create_empty_file(&f);
  int type = 0, desc = 0;
  if (fname && open_qvfile(&f, fname, nullptr) >= 0 &&
      get_extended_data_block(&f, block_no, 0, &type, &desc, nullptr, 0, nullptr, 0) < 0)
    type = 0;
  unlink_qvfile(&f);
  return type;
}

// Fills the list either with every slot of the active modules or with the given entries.
// prepare_index has to decode the same rows, so a change to the numbering here must be made there
// too.
void fill_rows(int bp, bool all) {
  ClearListCtrl(bp, BLOCK_LIST);
  // Keeps the divisions below from dividing by zero while max_block is not set.
  const int mb = g_par.max_block > 0 ? g_par.max_block : 1;
  if (all) {
    const bool several = mods_in_use() > 1;
    for (int m = 0; m < kTrvMods; ++m) {
      if (!trv_mod_active(m)) continue;
      // Each curve takes two slots, one per channel. The row value packs both numbers: module 1,
      // slot 2 gives 4096 + 2 + 1 = 4099, labelled 1_2_A when several modules are in use.
      for (int s = 0; s < 2 * g_par.max_curve; ++s)
        InsertListItem(bp, BLOCK_LIST, -1, trv_slot_label(m, s, several).c_str(), m * 4096 + s + 1);
    }
    SetCtrlAttribute(bp, BLOCK_LIST, ATTR_VISIBLE_LINES, 5);
    return;
  }
  const bool several = g_bp.labels_several != 0;
  for (int32_t e : g_bp.list) {
    std::string label;
    if (g_bp.list_type != 0)
      label = trv_slot_label((e - 1) / mb, (e - 1) % mb, several);
    else
      label = trv_block_no_label(e, several);
    InsertListItem(bp, BLOCK_LIST, -1, label.c_str(), static_cast<int>(e));
  }
  const int n = static_cast<int>(g_bp.list.size());
  // The list is drawn one to five lines high, following the number of entries.
  SetCtrlAttribute(bp, BLOCK_LIST, ATTR_VISIBLE_LINES, n < 5 ? (n < 1 ? 1 : n) : 5);
}

// Shows the selected row's block; 1 when it has a description.
int show_selected(int bp) {
  // Stays -1 when no row is selected; the name is then empty, no description is fetched and Apply
  // is dimmed.
  int row = -1;
  GetCtrlIndex(bp, BLOCK_LIST, &row);
  std::string label;
  if (row >= 0) GetLabelFromIndex(bp, BLOCK_LIST, row, &label);
  SetCtrlVal(bp, BLOCK_NAME, label.c_str());
  const int index = prepare_index();
  int all = 0;
  GetCtrlVal(bp, BLOCK_ALL, &all);
  // The rows of the complete list are memory blocks even if the panel was opened for a file, so
  // the switch overrules in_file.
  const bool file = g_bp.in_file && !all;
  int type = 0, length = 0;
  if (file) {
    type = file_block_type(g_bp.fname.c_str(), index);
    length = g_mem.file_block_length;
  } else {
    if (index >= 0 && index < static_cast<int>(g_mem.block_used.size()) &&
        index < static_cast<int>(g_mem.block_info.size()) &&
        g_mem.block_used[static_cast<size_t>(index)])
      type = g_mem.block_info[static_cast<size_t>(index)]->type;
    // Mode 2 uses half of the block length per curve, the same halving as in points_change_layout.
    length = g_par.meas_mode == 2 ? g_par.block_length / 2 : g_par.block_length;
  }
  SetCtrlVal(bp, BLOCK_TYPE, type);
  SetCtrlVal(bp, BLOCK_LENGTH, length);
  std::string text;
  const int r = row >= 0 ? display_block_info(index, 0, file ? 1 : 0,
                                              file ? g_bp.fname.c_str() : nullptr, &text)
                         : 0;
  ResetTextBox(bp, BLOCK_TEXT, text.c_str());
  // Apply is offered only for a block with settings to take over; a type 4 block, an empty one or
  // a file error leaves it dimmed.
  SetCtrlAttribute(bp, BLOCK_APPLY, ATTR_DIMMED, r > 0 ? 0 : 1);
  return r;
}

}  // namespace

// ---- labels ----

std::string trv_slot_label(int module, int slot, bool several) {
  // Even slots are channel A and odd ones channel B of the same curve. Slot 5 of module 1 is curve
  // 5 / 2 + 1 = 3, channel B, so the label is 1_3_B, or 3_B without the module.
  char buf[40];
  const char chan = slot % 2 == 0 ? 'A' : 'B';
  if (several)
    std::snprintf(buf, sizeof buf, "%d_%d_%c", module, slot / 2 + 1, chan);
  else
    std::snprintf(buf, sizeof buf, "%d_%c", slot / 2 + 1, chan);
  return buf;
}

// A packed number needs a slot part above 0 and a module from 0 to 3. 4096 fails because its low
// 12 bits are 0, while 4097 is module 1, slot 0.
bool trv_block_no_fits(int32_t no) { return no > 0 && (no & 0xFFF) != 0 && (no >> 12) <= 3; }

std::string trv_block_no_label(int32_t no, bool several) {
  // Numbers that do not follow the packing are shown as they are, so 4096 becomes #4096.
  if (!trv_block_no_fits(no)) return "#" + std::to_string(no);
  return trv_slot_label(no >> 12, (no & 0xFFF) - 1, several);
}

const char* trv_heading(bool several) { return several ? "(Mod_Curve_Chan)" : "(Curve_Chan)"; }

// ---- the panel ----

BlockInfoList block_info_list(int list_type, const int32_t* items, int current, int count) {
  // Null items or a count of 0 or less give an empty list, on which manage_block_info_panel
  // returns without opening anything.
  BlockInfoList out;
  if (!items || count <= 0) return out;
  // A single item with a nonzero list_type is a block index and not a flag: the list gets every
  // block of the active modules, and that one is preselected.
  if (list_type != 0 && count == 1) {
    const int k = items[0];
    for (int m = 0; m < kTrvMods; ++m) {
      if (!trv_mod_active(m)) continue;
      for (int s = 0; s < 2 * g_par.max_curve; ++s) {
        const int32_t e = m * g_par.max_block + s + 1;
        if (e == k + 1) out.selected = static_cast<int>(out.entries.size());
        out.entries.push_back(e);
      }
    }
    return out;
  }
  for (int i = 0; i < count; ++i) {
    // Zero items are left out, so the selected row is counted in kept entries. With a nonzero
    // list_type, items 0, 1, 1 and current 2 give entries 2 and 3 with row 1 selected.
    if (items[i] == 0) continue;
    if (i == current) out.selected = static_cast<int>(out.entries.size());
    out.entries.push_back(list_type != 0 ? i + 1 : items[i]);
  }
  return out;
}

// Turns the selected row into the number display_block_info expects: a memory block index, or the
// block number for a file. -1 means that nothing usable is selected.
int prepare_index() {
  const int bp = g_bp.panel;
  if (bp <= 0) return -1;
  int row = -1;
  if (GetCtrlIndex(bp, BLOCK_LIST, &row) < 0 || row < 0) return -1;
  int all = 0;
  GetCtrlVal(bp, BLOCK_ALL, &all);
  if (all) {
    int v = 0;
    GetValueFromIndex(bp, BLOCK_LIST, row, &v);
    // Undoes the packing of fill_rows: with max_block 8, value 4099 becomes 1 * 8 + 3 - 1 = 10.
    return (v >> 12) * g_par.max_block + (v & 0xFFF) - 1;
  }
  if (row >= static_cast<int>(g_bp.list.size())) return -1;
  const int32_t e = g_bp.list[static_cast<size_t>(row)];
  if (g_bp.list_type != 0) return e - 1;
  // A file block is looked up by its own number, so the packing stays in place.
  if (g_bp.in_file) return e;
  if ((e & 0xFFF) == 0) return -1;
  return (e >> 12) * g_par.max_block + (e & 0xFFF) - 1;
}

int SelCallback(int panel, int, int event, void*, int, int) {
  // The panel test ignores events that arrive after the popup has closed and the handle is back to
  // 0.
  if (panel != g_bp.panel || (event != EVENT_VAL_CHANGED && event != EVENT_COMMIT)) return 0;
  show_selected(panel);
  return 0;
}

// Runs the panel as a popup and returns when it is closed or the program ends. The items are read
// only at the start, so the caller's array need not outlive the call.
void manage_block_info_panel(int, int list_type, const int32_t* items, int current, int count,
                             int in_file, const char* fname) {
  g_bp.list_type = list_type;
  g_bp.in_file = in_file;
  g_bp.fname = fname ? fname : "";
  BlockInfoList rows = block_info_list(list_type, items, current, count);
  if (rows.entries.empty()) return;
  g_bp.list = std::move(rows.entries);
  if (g_bp.panel <= 0) {
    g_bp.panel = LoadPanel(0, trv_uir_path().c_str(), BLOCK);
    if (g_bp.panel <= 0) {
      g_bp.panel = 0;
      g_bp.list.clear();
      error("LOAD_PANEL", "BLOCK");
      return;
    }
  }
  const int bp = g_bp.panel;
  SetPanelPos(bp, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
  const int mods = in_file ? g_mem.file_mod_no : mods_in_use();
  // Must be set before fill_rows, which takes the label style from it.
  g_bp.labels_several = mods > 1;
  if (in_file) {
    std::string t = "File " + g_bp.fname;
    SetCtrlVal(bp, BLOCK_FILE, t.c_str());
  } else {
    DefaultCtrl(bp, BLOCK_FILE);
  }
  SetCtrlVal(bp, BLOCK_HEADING, trv_heading(mods > 1));
  SetCtrlAttribute(bp, BLOCK_NAME, ATTR_LABEL_TEXT, mods > 1 ? "Mod_Curve_Chan" : "Curve_Chan");
  // The switch to all blocks is hidden for files, and also when the given list already covers
  // every block of the modules.
  const bool complete =
      static_cast<int>(g_bp.list.size()) >= g_par.max_block * (mods > 0 ? mods : 1);
  SetCtrlAttribute(bp, BLOCK_ALL, ATTR_VISIBLE, in_file || complete ? 0 : 1);
  SetCtrlVal(bp, BLOCK_ALL, 0);
  fill_rows(bp, false);
  // The row has to be selected first, since show_selected asks the control which block to show.
  SetCtrlIndex(bp, BLOCK_LIST, rows.selected);
  show_selected(bp);
  if (InstallPopup(bp) < 0) {
    DiscardPanel(bp);
    g_bp.panel = 0;
    g_bp.list.clear();
    error("DISP_PANEL", "BLOCK");
    return;
  }
  SetActiveCtrl(bp, BLOCK_LIST);
  // Remembers which rows the list holds, so a commit that leaves the switch as it was does not
  // refill the list and lose the selection.
  int shown_all = 0;
  for (;;) {
    int p = 0, c = 0;
    if (GetUserEvent(0, &p, &c) != EVENT_COMMIT || p != bp) {
      // Without this test the loop would keep running after the program has been told to end.
      if (g_prog.done) break;
      continue;
    }
    if (c == BLOCK_CLOSE) break;
    if (c == BLOCK_APPLY) {
      const int answer =
          GenericMessagePopup("Confirmation",
                              "Are you sure that you want to overwrite actual system parameters "
                              "?\n\n    Save your measurement "
                              "results before proceeding !\n",
                              "Continue", "Cancel", nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN2,
                              VAL_GENERIC_POPUP_BTN2, VAL_GENERIC_POPUP_BTN2);
      // Only the first button, Continue, overwrites the parameters.
      if (answer == 1) {
        int all = 0;
        GetCtrlVal(bp, BLOCK_ALL, &all);
        // Chosen as in show_selected, so the block applied is the one on display.
        const bool file = g_bp.in_file && !all;
        display_block_info(prepare_index(), 1, file ? 1 : 0, file ? g_bp.fname.c_str() : nullptr,
                           nullptr);
        // Shown again because the length of a memory block comes from g_par, which the applied
        // settings may have changed.
        show_selected(bp);
      }
      SetActiveCtrl(bp, BLOCK_LIST);
    } else if (c == BLOCK_ALL) {
      int all = 0;
      GetCtrlVal(bp, BLOCK_ALL, &all);
      if (all != shown_all) {
        shown_all = all;
        fill_rows(bp, all != 0);
        SetCtrlIndex(bp, BLOCK_LIST, 0);
      }
      show_selected(bp);
      SetActiveCtrl(bp, BLOCK_LIST);
    }
  }
  RemovePopup(0);
  DiscardPanel(bp);
  g_bp.panel = 0;
  g_bp.list.clear();
}

}  // namespace qv

namespace qv {

void trv_register_file_panel_callbacks(std::vector<const char*>* names) {
  // The trace parameter panel's "Block Info..." shows the trace's memory block.
  trv_set_block_info_opener([](int parent, int block) {
    if (block < 0) {
      MessagePopup("Block Information", "The trace shows no block of the memory.");
      return;
    }
    // One item with list type 1 makes the panel list all blocks of the active modules, with the
    // trace's block selected.
    const int32_t item = block;
    manage_block_info_panel(parent, 1, &item, 0, 1, 0, nullptr);
  });
  RegisterCtrlCallback("SelCallback", SelCallback);
  RegisterCtrlCallback("ControlCallback", ControlCallback);
  RegisterPanelCallback("Conv_Callback", Conv_Callback);
  RegisterPanelCallback("PrintCallback", PrintCallback);
  RegisterMenuCallback("InitConvCallback", InitConvCallback);
  // The list of names is optional. The pointers refer to string literals and stay valid after the
  // call.
  if (names)
    for (const char* n :
         {"SelCallback", "ControlCallback", "Conv_Callback", "PrintCallback", "InitConvCallback"})
      names->push_back(n);
}

}  // namespace qv
