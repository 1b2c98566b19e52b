// The file panels of the scaler program: block information, save and load
// panels, the ASCII converter, the print panel and the overwrite question.
// The menu commands reach the modal ones through trv_hooks.h; this header
// holds what the panels share and what tests look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// ---- block labels ----
// "%d_%d_%c" (module, curve, channel) when several modules are involved,
// else "%d_%c"; slot 0 is curve 1 channel A, slot 1 curve 1 channel B.
std::string trv_slot_label(int module, int slot, bool several);
// A file block number (module x 4096 + slot + 1). Numbers whose low 12 bits
// are 0 or whose module is above 3 do not fit any memory: false.
bool trv_block_no_fits(int32_t block_no);
// The label of a file block number; one that does not fit shows as "#<n>".
std::string trv_block_no_label(int32_t block_no, bool several);
// The list heading: "(Mod_Curve_Chan)" or "(Curve_Chan)".
const char* trv_heading(bool several);

// ---- block information panel ----
// list_type 0: items are block numbers (file blocks, or load-map entries
// module x 4096 + slot + 1, 0 for none); otherwise items describe memory
// blocks by index: with count 1 the one index to preselect, else one flag
// per memory block index. in_file: the blocks are data blocks of fname.
void manage_block_info_panel(int parent, int list_type, const int32_t* items, int current,
                             int count, int in_file, const char* fname);
// The block that display_block_info takes for the panel's selected row.
int prepare_index();
// The rows the panel would list for these arguments (entries in row order)
// and the row to select; what manage_block_info_panel shows.
struct BlockInfoList {
  std::vector<int32_t> entries;
  int selected = 0;
};
BlockInfoList block_info_list(int list_type, const int32_t* items, int current, int count);

// ---- save panel ----
// The name of the next data file after a save to `path`: the one, two or
// three digits before the extension counted up ("%03d", "%02d", "%1d"),
// the extension rewritten as ".sdt"; unchanged when no such number fits.
std::string advance_data_file_name(const std::string& path);

// ---- ASCII converter ----
// Replaces the extension of path (from its last dot, unless a '/' follows
// it) by ext, or appends ext.
void set_extension(char* path, size_t size, const char* ext);
// The text of one block of the ASCII file (from "*BLOCK" to "*END").
// values: the block's values; for events the times follow at half_offset.
std::string ascii_block_text(const std::string& label, const uint32_t* values, int count,
                             bool events, int half_offset, int columns);
// Converts the selected blocks of src into dst (atomic replace). sel: one
// flag per block of the source's block list. Returns the blocks written
// completely, -1 when nothing was written (reported).
int convert_sdt_file(const char* src, const char* dst, const std::vector<uint8_t>& sel, int columns);
int init_convert_app(int parent);
void init_conv_panel();
// The panel that examined a file last (get_file_info): the converter
// examines its source again when another panel did so meanwhile.
void trv_note_file_examined(int panel);

// ---- print panel ----
// Gives the print file name the extension ".PRT" (the dot must follow the
// last '/'). 0, or -1 when the result would not fit into size.
int set_print_file_extension(char* name, size_t size);

// Registers the callbacks of these panels and adds their names to names.
void trv_register_file_panel_callbacks(std::vector<const char*>* names);

}  // namespace qv
