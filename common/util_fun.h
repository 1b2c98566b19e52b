// Strings and paths shared by all programs: splitting a path into directory,
// name and extension, making a path absolute, completing a file path given by
// a user or kept in the registry, probing whether a folder can be written,
// and two small text searches.
//
// Paths are POSIX paths: '/' separates, there is no drive (the drive field of
// fnsplit stays empty), case is kept as given. Extensions compare without
// regard to case.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

// Longest path, terminator included.
constexpr int QV_MAX_PATH = 260;

// fnsplit field sizes, terminator included.
constexpr int QV_MAXDRIVE = 3;
constexpr int QV_MAXDIR = 256;
constexpr int QV_MAXFILE = 256;
constexpr int QV_MAXEXT = 32;

// fnsplit result bits.
enum : int {
  FNS_WILDCARDS = 0x01,
  FNS_EXTENSION = 0x02,
  FNS_FILENAME = 0x04,
  FNS_DIRECTORY = 0x08,
  FNS_DRIVE = 0x10,
};

// Pointer to the first blank, tab or 0x1A of the text, or to its terminator.
const char* find_space(const char* text);
char* find_space(char* text);

// First occurrence of Substring_to_Find: an exact match first, else the first
// match without regard to case; null when there is none.
const char* strIstr(const char* String_to_Search, const char* Substring_to_Find);
char* strIstr(char* String_to_Search, const char* Substring_to_Find);

// Splits a path. Outputs may be null; non-null outputs must hold QV_MAXDRIVE,
// QV_MAXDIR, QV_MAXFILE and QV_MAXEXT bytes and are set empty first. The
// directory keeps its trailing '/', the extension its dot; longer fields are
// cut. Returns the bit set above (FNS_DRIVE is never set).
int fnsplit(const char* pathP, char* driveP, char* dirP, char* nameP, char* extP);

// The absolute, normalised form of pathname ('.' dropped, '..' removes the
// component before it, repeated and trailing '/' removed) in buffer, which
// holds maxlen bytes; null on failure (a '..' above the root, no current
// folder, result too long). With a null buffer the result is allocated with
// malloc and the caller frees it.
char* _fullpath(char* buffer, const char* pathname, size_t maxlen);

// Completes file_path in place: a relative path is joined to dir_path, made
// absolute, and dir_path becomes its folder (with trailing '/'); a bare
// name with an extension is looked for in the current folder and otherwise
// placed in dir_path. file_path and dir_path hold QV_MAX_PATH bytes; name
// (may be null, QV_MAX_PATH bytes) receives name and extension. A result that
// would not fit leaves file_path unchanged.
void get_dir(char* file_path, char* dir_path, char* name);

// 1 when path can be used for writing (an existing file, a bare name, or a
// folder in which a probe file can be created), else 0.
int IsPathValid(const char* path);
// 0 when orig_path can be used where it is, 1 when it was replaced by
// default_path followed by its file name; valid_path (may be null, QV_MAX_PATH
// bytes) receives the path to use.
int GetValidPath(const char* orig_path, const char* default_path, char* valid_path);
// Always 0; *isWritable becomes 1 when the file can be written or created.
int MyGetFileWritability(const char* pathName, int* isWritable);

// The user's home folder: $HOME when it is an absolute path, else the home
// folder that the password database gives for this user; empty when neither
// names one.
std::string user_home_dir();
// The data folder of a program (its word in lower case, "trv", "grt"):
// $XDG_DATA_HOME/qv/<program>/ when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/qv/<program>/; empty when there is no home folder.
std::string user_data_dir(const char* program);
// 0 when dir is a folder in which this user may keep private files: a
// directory (a symlink to one is followed) that belongs to the user, that
// the user may write and that neither group nor others may write. Else -1, and *why (may be null) tells
// the user what is wrong with it.
int check_user_folder(const char* dir, std::string* why);

}  // namespace qv
