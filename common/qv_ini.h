// Sectioned settings files: the reader and the line writer.
//
// A settings file is plain text: an identification line, then sections
// opened by a bracketed header ("[TRV_MODULE0]"), each holding lines of
// "key = value" with optional ';' comments. A driver describes the keys of
// one section in a key set (_ParSet) and asks for them one at a time by
// index and type letter:
//
//   B, I  int      decimal, hexadecimal when the value word holds x/X/h/H
//   U     int      as B, unsigned use (written "%lu")
//   L     long     as B
//   C     char     first character of the value word, upper-cased
//   D     double   decimal real (locale-independent)
//   F     float    decimal real (locale-independent)
//   S     text     up to ';' or the line end, trailing blanks removed
//   X     -        not read; written "0x%lx" from a long
//
// Any other letter is accepted: the reader stores nothing and reports the
// key as found, the writer writes an empty value.
//
// Lines end at LF, at Ctrl-Z (0x1A) or at CR (a LF right after it belongs
// to the same line end). A line holds at most kIniMaxLine characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv {

// Longest line of a settings file (without its line end).
constexpr int kIniMaxLine = 300;
// Room for a key name: 19 characters and the terminator.
constexpr int kIniKeyNameSize = 20;

// Result of WriteModifiedParToFile when the destination cannot be written.
constexpr int kIniWriteError = -3;

// One key of a section: its id (= its index) and its name in upper case.
struct _ParKey {
  int32_t id = 0;
  char name[kIniKeyNameSize] = {};
};

// Key set of one section.
struct _ParSet {
  int32_t no = 0;              // number of keys
  const char* name = nullptr;  // section name, upper case, set by the caller
  _ParKey* par = nullptr;      // `no` entries, allocated by create_parset
};

// One value, chosen by a type letter. The settings-file functions take a
// pointer to the caller's field instead (for S: the caller's text buffer);
// the typed parameter sets pass the whole union by value, their S texts
// being at most 255 characters and a terminator.
union _ParVal {
  int i;             // B, I, U (settings files); B, I, L (parameter sets)
  unsigned int u;    // U, M (parameter sets)
  short h;           // H (parameter sets)
  unsigned short g;  // G (parameter sets)
  char c;            // C
  double d;          // D
  float f;           // F
  long l;            // L (settings files), X (writer)
  char text[256];    // S
};
static_assert(sizeof(_ParVal) == 256);

// Reads one line of at most `size` characters into `s`, which holds
// `size` + 1 characters. Returns the line length + 1 (1 for an empty line),
// 0 at the end of the file, -4 when no line end lies within `size`
// characters (the file is then `size` + 1 characters further on). A last
// line without line end is an ordinary line.
int read_string(FILE* file, char* s, int size);

// First character of `s` that is not a blank, tab or Ctrl-Z.
char* remove_leading_spaces(char* s);
const char* remove_leading_spaces(const char* s);

// Fills a key set: count `no`, entry i gets id i and a copy of
// parset_name[i] (cut at 19 characters). The section name is the caller's.
// Returns 0, or -1 when the memory cannot be had (the set is then empty).
// The entries are allocated with the C allocator: release them with
// free_parset (or free(set->par)).
int create_parset(_ParSet* parset, int no, const char* const* parset_name);
// Releases the entries of a key set and empties it.
void free_parset(_ParSet* parset);

// Rewinds the file and finds the first header line that, upper-cased,
// contains the set's section name (substring match). Returns the file
// position just behind that line; -1 when there is no such section (or the
// file or set is null); -4 when an over-long line comes before it, so the
// rest of the file cannot be searched (callers report a damaged file rather
// than a missing section).
long get_section_pos(FILE* cfile, const _ParSet* set);

// Reading one settings file key by key: remembers whether an over-long line
// (get_section_pos or get_parameter answering -4) hid a part of the file, so
// that a driver reports the file as damaged instead of running with defaults.
struct IniReader {
  bool damaged = false;
  // get_parameter: true when the key was found and read.
  bool key(FILE* f, const _ParSet* set, long pos, int pid, void* out, char type, size_t size);
  // get_section_pos: the section's position, -1 when it is absent or hidden.
  long section(FILE* f, const _ParSet* set);
};

// Reads key `pid` of the section that starts at `start_pos` and converts
// its value by the type letter into `val`, a buffer of `val_size` bytes:
// int for B, I, U; long for L; char for C; double for D; float for F; a
// text for S (cut at val_size - 1 characters and terminated).
// Returns 1 when the key was found and its value stored; 0 when the file is
// null, `pid` is out of range, `start_pos` is negative, the buffer is too
// small for the type, the key is not in the section or its value does not
// convert; -4 for an over-long line. Only a result of 1 touches `val`.
int get_parameter(FILE* cfile, const _ParSet* set, long start_pos, int pid,
                  void* val, char type, size_t val_size);
// The same into a value union (S cut at 255 characters).
int get_parameter(FILE* cfile, const _ParSet* set, long start_pos, int pid,
                  _ParVal* val, char type);

// Checks the identification line: the first line of the file that holds at
// least one character, upper-cased, must contain `identifier`.
// Returns 0 when it does; -2 when it does not or no such line exists; -1
// when the file cannot be opened or rewound; -4 for an over-long line.
int check_if_valid(const char* fname, const char* identifier);

// Writes the line of key `pid` with a new value to `dfile`:
//   "<key in lower case> = <value><trailing part of the old line>\n"
// `newVal` points to the value as the type letter gives it (int for B, I,
// U; long for L and X; char for C; double for D; float for F; a terminated
// text for S, which is cut at its first line end character).
// With `with_comments` set and `start_pos` not negative, the old line of
// the key is looked up in `sfile`'s section and what follows its value (its
// blanks and ';' comment) is kept; then the comment lines directly below the
// old line are copied to `dfile` too.
// The new line is also left in `dest_str` (`dest_size` bytes, cut to fit;
// may be null).
// Returns -1 for an out-of-range `pid`, kIniWriteError when `dfile` cannot
// be written. Without comments: 0 on success. With comments: when the old
// line was found, the read_string result (> 0) of the first line below the
// copied comments (that line has been read from `sfile`), or -4 when
// `sfile` ends first or a line is over-long; when the key was not in the
// section, 0 (nothing else is copied).
int WriteModifiedParToFile(FILE* sfile, const _ParSet* set, long start_pos,
                           int pid, const void* newVal, char type,
                           char* dest_str, size_t dest_size, FILE* dfile,
                           int with_comments);

}  // namespace qv
