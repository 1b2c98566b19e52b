// Setup files (".set") of the detector-control program: an identification
// section with eight information lines and a setup section with one line per
// parameter of every active module, "#MP<n> [KEY,T,value]", between
// "SYS_PARA_BEGIN:" and "SYS_PARA_END:".
#pragma once

#include <cstddef>
#include <string>

namespace qv {

inline constexpr int kGrtHeaderValues = 20;   // header values of the save panel
inline constexpr int kGrtInfoLineSize = 128;  // one information line with its NUL

// One information line: its text and where its value starts.
struct GrtInfoLine {
  char text[kGrtInfoLineSize];
  int value_pos;
};

// The identification text of the program's setup files.
const char* setup_identifier();

// Writes setup file fname (used as given). values: kGrtHeaderValues header
// values (1 version, 5 author, 6 company, 7.. contents up to the first null
// from 8 on) or null. An existing file is replaced only when the whole new
// one was written. 0, or -1 after a message.
int save(const std::string& fname, const char* const* values);

// Fills the eight information lines from the file name and header values.
void fillfilehdr(const std::string& fname, GrtInfoLine lines[8], const char* const* values);

// The setup text (NUL-ended lines and one more NUL) and its size in bytes
// with the final NUL. With dst null only the size; else the text is written
// when it fits into size bytes (else nothing is written).
int store_setup(char* dst, size_t size);
std::string store_setup_text();

// Reads setup file fname: what 3 applies its setup section (mode 1 is taken
// as 2), what 1 only reads the identification section. 0, or -1 (after a
// message unless the section is empty).
int load(const std::string& fname, int what, int mode);

// Applies `size` bytes of setup text; only mode 2 does anything. Never reads
// past size; every bad line is reported and skipped.
void load_setup(const char* text, size_t size, int mode);

// For tests: the next save fails as if a write had failed.
void grt_fail_next_save();

}  // namespace qv
