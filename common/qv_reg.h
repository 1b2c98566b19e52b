// Registry texts read from both registry views, the data directory of a
// program, settings-file identification and the completion of a file path.
//
// Registry layout of a program (key "Software\QV\<word>", qv_apps.h):
//   HKLM  "InstallDir"   install directory
//   HKCU  "FilePath"     full path of the program's executable (HKLM as fallback)
//   HKCU  "DataDir"      data directory (HKLM as fallback)
//   HKCU  "FileDialog\FileDir1".."FileDir7"   file-dialog directory history
// Registry functions return the toolbox's registry codes (rt_registry.h).
#pragma once

#include <cstddef>

namespace qv {

// RegReadStringExt codes.
inline constexpr int kRegExtNullArg = -65;       // sub-key name or size pointer missing
inline constexpr int kRegExtCannotOpen = -5065;  // key cannot be opened, or no view asked for
inline constexpr int kRegExtNoKey = -5070;       // key does not exist
inline constexpr int kRegExtNoValue = -5068;     // value does not exist
inline constexpr int kRegExtCannotRead = -5067;  // value cannot be read
inline constexpr int kRegExtNotText = -5069;     // value is not text
inline constexpr int kRegExtTooSmall = -57;      // buffer too small

// access_type bits.
inline constexpr int kRegAccessOwnView = 1;
inline constexpr int kRegAccess64View = 2;

// Reads a text value. access_type: bit 0 the program's own view, bit 1 the
// 64-bit view; with both the own view is tried first, then the 64-bit view.
// The value's size (terminator included) goes to *prealStringSize whenever
// the value is found; with a buffer the text is read (always terminated
// within userStringSize). 0 or a code above.
int RegReadStringExt(unsigned userRootKey, const char* userSubKeyName, const char* userValName,
                     char* userString, size_t userStringSize, size_t* prealStringSize,
                     int access_type);

// The data directory of program word app_str: HKCU "DataDir" (u) and HKLM
// "DataDir" in both views (m). Result: 0 neither, 1 only u, 2 only m, 3 both
// and different, 4 both equal. With force > 0 and both present but different
// m is taken instead of u; with force 2 m is also written to HKCU (then 4;
// with only m present, force 2 copies it as well). The directory found goes
// to data_dir (data_dir_size bytes). -1 for null arguments.
int find_data_dir(int force, const char* app_str, char* data_dir, size_t data_dir_size = 260);

// 1 when the first line of the text file that holds more than blanks, tabs
// and 0x1A characters contains title_text (without regard to case); 0 when it
// does not, or the file cannot be opened; -4 for an over-long line.
int test_if_valid_qv_settings_file(const char* path, const char* title_text);

// Completes filename (a buffer of QV_MAX_PATH bytes): when it has a file
// name without wildcards, ext (if given, with or without its dot) is
// appended when the name has no extension or another one (compared without
// regard to case), and dir is put in front when the name has no directory;
// otherwise oldfilename (if given) replaces it. A completion that would not
// fit leaves the name unchanged. Returns the fnsplit bits of the result
// (util_fun.h) without the file-name bit when the name holds wildcards.
int check_filepath(char* filename, const char* oldfilename, const char* dir, const char* ext);

}  // namespace qv
