// File histories: the last directories used in the file-select popups and,
// per file kind, the last files opened, kept in the current user's registry
// below the program's key, and shown in list controls.
//
// Registry (current user, "Software\QV\<word>", qv_apps.h):
//   "FileDialog"   "FileDir1" .. "FileDir7": FileDir1 the program's own
//                  directory (register_qv_app), FileDir2 the most recently
//                  chosen other one, older ones after it; file_dialog_dir_count
//                  entries in use.
//   "OpenedFiles"  "NoOf<KIND>Entries" (32-bit, at most 7) and
//                  "<KIND>FilePath1" .. (newest first); KIND is the file
//                  extension without its dot, upper-cased, cut to 3
//                  characters (".sdt": NoOfSDTEntries, SDTFilePath1 ...).
// Paths and directories compare exactly (the file system tells case apart);
// extensions compare without regard to case.
#pragma once

#include <cstddef>

namespace qv {

inline constexpr int kOpenedFilesMax = 7;

// The run-time's FileSelectPopup (arguments Default_Directory to Path_Name
// as there; Path_Name holds Path_Name_size bytes) with the program's
// directory history: the default extension (from the first '.' of
// File_Type_List, at most 4 characters) is appended to Default_File_Spec
// unless File_Spec_with_ext is set, and to a new file name without it (or
// with another one) when the extensions are not restricted and the button
// is OK or Save; the chosen directory becomes FileDir2. Returns 0 when
// cancelled, 1 for an existing file, 2 for a new one, or the popup's
// negative error.
int FileSelectPopupWithHistory(int app_type, const char* Default_Directory,
                               const char* Default_File_Spec, const char* File_Type_List,
                               const char* Title, int Button_Label, int Restrict_Directory,
                               int Restrict_Extension, int Allow_Cancel, int Allow_Make_Directory,
                               char* Path_Name, int File_Spec_with_ext,
                               size_t Path_Name_size = 260);

// The kind word of an extension argument ("*.sdt" -> "SDT"; none -> "").
void filehist_kind(const char* extension, char* kind, size_t kind_size);

// Empties the list control and fills it from the opened-file history of the
// extension's kind (label the path, value its position from 1).
void create_filehistlist(int app_type, int panel, int ctrl, const char* extension);
// Puts fname at the top of the history and of the list control (a name that
// is there moves up, a new one pushes the oldest of seven out). With
// restrict_ext set, a name of another extension is ignored. Returns the last
// list operation's result.
int update_filehistlist(int app_type, int panel, int ctrl, const char* extension, const char* fname,
                        int restrict_ext);
// The same for settings text files whose first line that holds text must
// contain filter_text: a file that does not is not taken (the test's result
// is returned); afterwards list items whose files do not pass are removed
// from the list (the registry keeps them).
int update_filehistlist_filtered(int app_type, int panel, int ctrl, const char* extension,
                                 const char* fname, int restrict_ext, const char* filter_text);

// When filename (filename_size bytes) holds a wildcard, fills the list and
// takes its first item (the newest file): the run-time's result (0), or -1
// when filename has no '*' or the list is empty.
int InitFilenameFromList(int app_type, int panel, int control, char* filename,
                         const char* extension, size_t filename_size = 260);
// The same; for ".txt" histories the items whose files fail the settings
// test with filter_text are removed first (-1 when none remains).
int InitFilenameFromListFiltered(int app_type, int panel, int control, char* filename,
                                 const char* extension, const char* filter_text,
                                 size_t filename_size = 260);
// When filename holds a wildcard, takes the newest non-empty entry of the
// extension's kind from the registry: the last registry read's result (0),
// -1 when the kind has no entries. Without a wildcard 0 and no change.
int InitFilenameFromRegistry(int app_type, char* filename, const char* extension,
                             size_t filename_size = 260);

}  // namespace qv
