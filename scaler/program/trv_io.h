// The setup text of setup and data files (program, display and module
// parameters and the eight display traces) read back (its writer is
// trv_setup_text.h), and loading and saving setup files.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

struct _file_class;

// Bounds of a setup text read from a file.
inline constexpr int kSetupMaxLine = 600;    // characters of one line
inline constexpr int kSetupMaxLines = 2000;  // lines of one text
inline constexpr int kSetupMaxMessages = 5;  // messages of one reading, then a summary

// Applies one section of a setup text of `size` bytes (NUL-separated lines,
// ended by an empty line or by the size): what 2 the system section, 3 the
// trace section. Lines are never read past `size`.
void load_setup(const char* text, size_t size, int what);

// 0 when the text holds no more than kSetupMaxLines lines (before its
// ending empty line) within size bytes, else -1.
int check_setup_bounds(const char* text, size_t size);

// The size of the setup section of f (opened and validated), as get_body
// gives it; 0 for an empty section. A section that the header gives a
// length but that cannot be read (it lies past the end of a file cut short,
// or its lines are missing) makes the file damaged: reported with path
// ("BFILE_EOF", "Unexpected end of file ..."), -1.
int setup_section_size(_file_class* f, const char* path);

// Loads the setup text of a setup (kind 16) or data file (kind 32): part 3,
// section 1 (both), 2 (system) or 3 (trace). 0; -1 after a message when
// the file is not there or cannot be opened; -2 after a message when it is
// no valid file, damaged or out of bounds. The program's state is then
// unchanged.
int load(int kind, const char* fname, int part, int section);

// Writes a setup file (the exit's auto.set). 0, or -1 after a message.
int save_setup_file(const char* fname);

}  // namespace qv
