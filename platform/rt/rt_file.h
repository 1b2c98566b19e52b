// Run-time files: handle-based binary file I/O with 64-bit positions, the
// formatted-I/O error state with its texts, and file information.
//
// Handles are small non-negative integers (-1 on failure). Only handles that
// OpenFile gave and CloseFile has not closed are accepted; any other handle
// fails with kFmtIOBadHandle and touches nothing.
//
// Every failure leaves its code in the calling thread's I/O error state;
// GetFmtIOError reads that state and clears it.
//
// Text mode: POSIX files have no line-end translation, so kFileAscii behaves as
// kFileBinary; callers that want CR LF write it themselves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// OpenFile read/write modes.
inline constexpr int kFileReadWrite = 0;
inline constexpr int kFileReadOnly = 1;
inline constexpr int kFileWriteOnly = 2;
// OpenFile actions (for the modes that write).
inline constexpr int kFileTruncate = 0;  // empty the file
inline constexpr int kFileAppend = 1;    // position at the end after opening
inline constexpr int kFileOpenAsIs = 2;  // keep contents, position at the start
// OpenFile file types.
inline constexpr int kFileBinary = 0;
inline constexpr int kFileAscii = 1;

// SetFilePtr origins.
inline constexpr int kFileFromStart = 0;
inline constexpr int kFileFromCurrent = 1;
inline constexpr int kFileFromEnd = 2;

// Formatted-I/O error codes (GetFmtIOError), 0 = no error.
inline constexpr int kFmtIONoErr = 0;
inline constexpr int kFmtIOTooManyFiles = 1;
inline constexpr int kFmtIOEndOfFile = 2;
inline constexpr int kFmtIOFileIOErr = 3;
inline constexpr int kFmtIOFileNotFound = 4;
inline constexpr int kFmtIOAccessDenied = 5;
inline constexpr int kFmtIONoMemory = 6;
inline constexpr int kFmtIODiskFull = 7;
inline constexpr int kFmtIOBadHandle = 8;
inline constexpr int kFmtIOBadArgument = 9;
inline constexpr int kFmtIOIsDirectory = 10;
inline constexpr int kFmtIOPathTooLong = 11;
inline constexpr int kFmtIONotAFile = 12;  // a FIFO, socket or device node
inline constexpr int kFmtIOLastCode = 12;

// Opens (for the writing modes: creates when missing) the file. A read-only
// file (no write permission bit set for anyone) is never opened for writing,
// not even by root: the open fails with kFmtIOAccessDenied. A directory fails
// with kFmtIOIsDirectory, a FIFO, socket or device node with kFmtIONotAFile
// (without waiting for a peer). Returns the handle or -1.
int OpenFile(const char* path, int read_write_mode, int action, int file_type);

// Closes the handle. 0, or -1 (bad handle, or the close failed).
int CloseFile(int handle);

// Reads up to count bytes at the current position. Returns the bytes read
// (less than count only at the end of the file; 0 there, with
// kFmtIOEndOfFile set), or -1.
int64_t ReadFile(int handle, void* buffer, int64_t count);

// Writes count bytes at the current position. Returns count, or -1.
int64_t WriteFile(int handle, const void* buffer, int64_t count);

// Moves the position to offset from origin. Returns the new position, or -1
// (the position is then unchanged). Positions above 4 GiB are supported.
int64_t SetFilePtr(int handle, int64_t offset, int origin);

// The calling thread's last I/O error code; reading it clears it.
int GetFmtIOError();
// A text for every code (unknown codes get a text too); never null.
const char* GetFmtIOErrorString(int code);

// 1 when path names an existing regular file (size receives
// its size when not null), 0 when it does not (size receives 0), -1 for a null
// path or when the file's state cannot be read.
int GetFileInfo(const char* path, int64_t* size);

// 1 when the file exists (GetFileInfo gives 1), else 0.
int FileExists(const char* path, int64_t* size);

// File attributes. read_only: no write permission bit set; hidden: the name
// begins with '.'; system and archive are always 0 here.
// Result: 0 for a file, 1 for a directory, -1 when the path does not exist,
// -2 for a null path or another failure. Null outputs are skipped.
int GetFileAttrs(const char* path, int* read_only, int* system, int* hidden, int* archive);
// Sets the read-only attribute (1: every write bit cleared, 0: the owner's
// write bit set; -1 leaves it). system, hidden and archive are accepted and
// ignored (-1 or any value). 0, or the GetFileAttrs failure code.
int SetFileAttrs(const char* path, int read_only, int system, int hidden, int archive);

// ---- temporary files for replacing a file whole ----
// A file the user cares about is replaced by writing a temporary file in the
// same folder and renaming it over the old one when it is complete. The
// temporary is created exclusively (never through a symlink, never over an
// existing file), under an unpredictable name ".qvtmp-<tag>-XXXXXX" where the
// tag is derived from the target's name, and it stays locked (flock) while
// its writer lives, so RemoveStaleTempFiles takes only what a killed writer
// left behind.

// Creates the temporary for target (mode 0666 less the umask, or the mode of
// the existing target). temp_path (temp_size bytes) receives its name.
// Result: a system file descriptor (close it with close()), or -1 with the
// run-time I/O error set.
int MakeTempFileBeside(const char* target, char* temp_path, size_t temp_size);
// The same, as a run-time handle (CloseFile closes it).
int CreateTempFile(const char* target, char* temp_path, size_t temp_size);
// Removes the temporaries of target that no living writer holds. The number removed.
int RemoveStaleTempFiles(const char* target);
// Makes temp durable and renames it over target (and the rename durable).
// fd, when not -1, is a descriptor the caller still holds open on temp (the
// one MakeTempFileBeside gave): it is synced instead of temp being opened
// again. 0, or -1 with the run-time I/O error set (temp is then left in place).
int CommitTempFile(const char* temp, const char* target, int fd = -1);

// Creates a folder and the folders above it that are missing (mode less the
// umask). True when the folder exists afterwards.
bool MakeDirectories(const char* dir, unsigned mode = 0700);

}  // namespace qv
