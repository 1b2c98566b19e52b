// Examining and loading data and setup files: the identification and block
// list of a file for the panels, and loading a file's setup and data blocks
// into the program. Also the deferred load that a handed-over file becomes.
#pragma once

#include <string>

namespace qv {

// Examines a file for a panel (mode 0 load, 1 save, 2 converter). The
// identification text goes to *text; *valid becomes mode and then 1 once
// the identification was read. For data files in modes 0 and 2 the block
// list (file_blocks, file_total, file_block_length, file_mod_no,
// data_warning) and the measurement descriptions (file_meas_info,
// no_of_meas_hdrs, meas_hdr_length) are read; in mode 0 a file whose setup
// section cannot be read is reported as damaged and refused (Load would
// apply that section). 0 when the file was read,
// -1 when it was refused (the program's file tables then are unchanged).
int get_file_info(int mode, int is_setup, const char* path, std::string* text, int* valid);

// Loads a setup file (kind 16) or data file (kind 32): what 3 the setup
// text, 4 the setup text and the data blocks that mem_block (filled from
// file_blocks by the caller; see trv_load_map_all) selects, 1 the
// identification only; sel 0 nothing, 1 both sections, 2 system, 3 traces.
// -1 failure, 0 nothing loaded into the memory, 1 blocks were loaded.
int load_file(int kind, const char* path, int what, int sel);

// Fills mem_block and load_total so that every block of the examined file
// goes into the slot its block number names (module bits kept for files of
// several modules; single-module files into the first active module).
void trv_load_map_all();

// Prepares a change of the points per curve; with apply sets PR_POINTS.
// Refused (-1) while a measurement runs.
int change_no_of_points(int apply, int points);

}  // namespace qv
