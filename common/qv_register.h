// A program's registration in the registry at start-up (install directory,
// program path, data directory, the file-dialog directory history) and the
// lookup of another program's executable, which the loader starts.
//
// Paths keep the case they were given in. The paths that the registry gives
// are plain paths; whoever starts a program from them starts it directly,
// never through a shell.
#pragma once

#include <cstddef>

namespace qv {

// Number of directories taken into the file-select popups' history (at most 7).
extern int file_dialog_dir_count;
inline constexpr int kFileDialogDirMax = 7;

// Registers program app_type (qv_apps.h) under "Software\QV\<word>":
// - with a path: for force < 0 the path is taken as given and its directory
//   is its folder; otherwise the path is made full from the program's
//   directory (GetFullPathFromProject; a failure is returned) and the
//   directory is the program's directory;
// - "InstallDir" (local machine, both views) is written when missing or when
//   force is not 0; a failure is ignored (an ordinary user may not write the
//   per-machine store);
// - "FilePath" (current user) when missing or force is not 0; a failure is
//   returned;
// - "DataDir" (current user): when missing and force is 0, copied from the
//   local machine's when that has one; then, when still missing or force is
//   not 0, data_dir when given and not empty, else the program's directory.
//   A given data_dir (data_dir_size bytes) receives the data directory with a
//   trailing '/'.
// - for force < 0 that is all; otherwise (and without a path, then only
//   loading) the file-dialog history "FileDir7" .. "FileDir1" is loaded into
//   the file-select popups and counted in file_dialog_dir_count; when the
//   program's directory is not among them it is added and written as
//   "FileDir1".
// Returns 0 or a negative registry (or run-time) code.
int register_qv_app(int app_type, const char* filename, int force, char* data_dir,
                    size_t data_dir_size = 260);

// The executable of program app_type into filename (filename_size bytes; its
// content on entry is the starting point when nothing better is known):
// "FilePath" of the current user, else of the local machine (both views),
// when that file exists (program 10: -1 when it does not); else the install
// directory + "/" + the executable's name, written as the user's "FilePath";
// else, and always when select is set, the user is asked with a file-select
// popup titled "Find QV Executable Name" and the chosen existing file is
// written as the user's "FilePath". Returns 0, -1 (cancelled, not found) or a
// registry code.
int find_qv_app(int app_type, char* filename, int select, size_t filename_size = 260);

}  // namespace qv
