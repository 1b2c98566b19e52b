// File object: every data and setup file is read and written through a
// _file_class, which wraps an open file handle together with its state, its
// path and the index of the last error in bfile_error_strings.
//
// The file object never shows or logs anything: a caller reports a failure by
// passing bfile_error_strings[error_file(f)] and the path to error().
//
// Beside the object this unit holds the large-file family (plain system file
// handles with a stored last error) and the file-size and existence tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv {

struct _qvfile_header;  // the data-file header record, see common/qvfile.h

// Longest path a file object keeps, terminator included.
constexpr int QV_FILE_PATH_LEN = 260;

// Object states.
enum : int32_t {
  FILE_STATE_EMPTY = 0,   // no file
  FILE_STATE_OPEN = 1,    // open
  FILE_STATE_CLOSED = 2,  // closed, path kept, can be reopened
};

// Error indexes into bfile_error_strings (index 0 also means "no error").
enum : int32_t {
  BFILE_CLOSED = 0,
  BFILE_EXIST = 1,
  BFILE_NOTEXIST = 2,
  BFILE_OVERFLOW = 3,
  BFILE_EMPTY = 4,
  BFILE_NOTEMPTY = 5,
  BFILE_OPEN = 6,
  BFILE_CREATE = 7,
  BFILE_REMOVE = 8,
  BFILE_EOF = 9,
  BFILE_REOPEN = 10,
  BFILE_CLOSE = 11,
  BFILE_TELL = 12,
  BFILE_SEEK = 13,
  BFILE_READ = 14,
  BFILE_WRITE = 15,
  IO_ERR_USCMD = 16,
};
constexpr int BFILE_ERROR_COUNT = 17;

// The message ids of the error indexes ("BFILE_CLOSED" ... "IO_ERR_USCMD").
extern const char* const bfile_error_strings[BFILE_ERROR_COUNT];

// The file object. Value-initialise it (`_file_class f{};` or
// `new _file_class{}`) or call create_empty_file before first use.
struct _file_class {
  int32_t handle = -1;                 // open file descriptor; -1 after a failed open
  int32_t error = 0;                   // index into bfile_error_strings
  int32_t state = FILE_STATE_EMPTY;    // FILE_STATE_*
  char path[QV_FILE_PATH_LEN] = {};    // the file's path
  _qvfile_header* header = nullptr;    // data-file header (owned by the container functions)
  // A file made by create_file is written to a temporary beside it until it
  // is committed (see create_file); these fields belong to the file object.
  char temp_path[QV_FILE_PATH_LEN + 32] = {};  // the temporary, "" when none
  int32_t temp_lock = -1;              // holds the temporary's lock while it is written
  int32_t write_failed = 0;            // a write to the temporary failed: it is never committed
  // The container's readers and writers keep one descriptor for the object's
  // life: when they are done they park it here (the object is closed, state
  // 2) and the next reopen_file takes it up again instead of opening the file
  // anew. close_file and everything that empties the object release it.
  int32_t held = -1;
  uint64_t file_dev = 0;  // the file the descriptor works on (device, inode)
  uint64_t file_ino = 0;
};

// ---- object operations: -1 on failure unless noted, reason in f->error ----

// Empties the object (state 0, error 0, empty path, no header). An object that
// is still open is closed first. 0 for a null object, else 1.
int create_empty_file(_file_class* f);
// Opens an existing file (read-only when it cannot be written). 1 when the file
// exists (state 1, or state 0 and BFILE_OPEN when the open failed); 0 with
// BFILE_OPEN when it is missing. An object that is still open is closed first.
int create_file_class(_file_class* f, const char* path);
// Opens an existing file without truncating it; falls back to read-only.
// Result: the handle.
int open_file(_file_class* f, const char* path);
// Creates a file for reading and writing, replacing an existing one whole.
// Nothing is written to path itself until the object is finished: the data
// goes to a temporary file in the same folder (created exclusively, with an
// unpredictable name, never through a symlink; a symlink at path is
// resolved, so the file it points to is replaced). Then:
//   close_and_free, unlink_file, delete_file (and unlink_qvfile) commit: the
//     temporary is renamed over path, so path holds either the old file or
//     the complete new one, never a part. A write that failed on the way
//     (a full disk) keeps the old file instead: the commit removes the
//     temporary and fails with BFILE_WRITE.
//   abandon_file drops the temporary and keeps the old file.
//   close_file and reopen_file (used between the blocks of a data file) keep
//     the temporary pending; readers of the object read it.
// A crash leaves the old file and the temporary, which the next create_file
// for the same path removes. Only when no file can be made in the folder
// while the old file itself can be written is it emptied and written in
// place (nothing else could save there). A path that names a read-only file, a folder,
// a FIFO, socket or device node is refused (BFILE_OPEN).
int create_file(_file_class* f, const char* path);
// Finishes an object made by create_file without replacing its file: closes
// it, removes the temporary and empties the object (state 0). 0, or -1.
int abandon_file(_file_class* f);
// Commits a pending temporary now (see create_file) and keeps the object
// (state 2, the path now names the new file). 0 when there was nothing to
// commit or the commit succeeded, -1 (BFILE_WRITE) when it failed.
int commit_file(_file_class* f);
// Reopens a closed object (state 2) by its kept path; an open one is left open.
int reopen_file(_file_class* f);
// reopen_file for a read that goes on where the last one on the object
// ended: a parked descriptor is taken up as it is, without asking whether
// the path still names its file, so that one walk over a data file's blocks
// stays on the file it began on.
int resume_file(_file_class* f);
// Closes the handle and keeps the path (state 2). 0 or -1. A closed object
// that still holds a parked descriptor releases it.
int close_file(_file_class* f);
// Closes an open object as close_file does (state 2) but keeps its
// descriptor for the next reopen_file, which takes it up again when the path
// still names the same file (a pending temporary always does). Used between
// the block writes and reads of one data file. 0 or -1.
int park_file(_file_class* f);
// Closes, commits a file made by create_file, and forgets the file (state 0,
// empty path). 0 or -1.
int close_and_free(_file_class* f);
// The same as close_and_free; the file on disk stays.
int unlink_file(_file_class* f);
// Closes an open object and releases one allocated with `new _file_class{}`
// (its data-file header record too).
void delete_file(_file_class* f);
// Opens the kept path a second time; returns the new handle (not stored).
int dup_file(_file_class* f);
// Copies the path from its last '/' (included) up to its last '.' into name
// (cut to name_size - 1 characters). 0 or -1.
int get_filename(_file_class* f, char* name, size_t name_size);
// 1 when the file exists and can be opened for reading, else 0.
int exist_file(const char* path);

// Reads up to size bytes; bytes read, or -1. A short read at the end of the
// file returns the bytes read and leaves BFILE_EOF.
int64_t read_file(_file_class* f, void* buffer, int64_t size);
// Reads up to size bytes at offset, without moving the file's position;
// results and errors as read_file.
int64_t read_file_at(_file_class* f, void* buffer, int64_t size, int64_t offset);
// Reads one text line ended by CR (and the LF behind it) into text, which holds
// size bytes. Result: line length + 1; -3 when the line does not fit (the text
// holds its first size - 1 characters); -1 at end of file or on a read error.
// A last line without CR is an ordinary line.
int read_file_c(_file_class* f, char* text, int size);
// Reads up to size bytes of a text file into buffer and compacts them in
// place (runs of blanks and tabs -> one blank, CR dropped, empty lines dropped;
// files whose path holds ".CFG"/".cfg" are bit-inverted first). Writes 0x01
// behind the kept characters and returns their number, or -1. When nothing
// could be compacted away the last byte read is not kept (the mark needs its
// place) and the file position steps back over it, so it is read next time.
int read_compressed(_file_class* f, char* buffer, int size);
// Writes size bytes; bytes written, or -1 with BFILE_WRITE (and GenWrFileErr).
int64_t write_file(_file_class* f, const void* buffer, int64_t size);
// Writes count pieces one after the other, as one write_file of the joined
// bytes would (pieces of 0 bytes may have a null pointer); the bytes
// written, or -1 with BFILE_WRITE (and GenWrFileErr).
struct qv_piece {
  const void* data;
  int64_t size;
};
int64_t write_file_pieces(_file_class* f, const qv_piece* pieces, int count);
// Writes a text with every LF expanded to CR LF; bytes written, or -1.
int write_file_c(_file_class* f, const char* text);
// Formats into a 1024-byte buffer and writes it with write_file_c. A text that
// does not fit is refused (-1, BFILE_WRITE, nothing written).
int writef(_file_class* f, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Positions are 64-bit. BFILE_TELL on failure (a failed seek sets it too).
int64_t tell_file(_file_class* f);
int64_t seek_file(_file_class* f, int64_t offset, int origin);  // 0 start, 1 current, 2 end
int64_t rewind_file(_file_class* f);
int64_t end_file(_file_class* f);
int64_t size_file(_file_class* f);  // the position is restored afterwards
int error_file(const _file_class* f);
int state_file(const _file_class* f);

// ---- large-file family on system file handles ----
// A stored last system error (errno) and the name of the last operation are
// kept in the library and shared by all callers.

constexpr int INVALID_LARGE_FILE = -1;

// rd_wrt: 0 read and write, 1 read only, 2 write only (0 and 2 create the file).
// action: 0 truncate, 1 append (position at the end), 2 leave as it is.
// file_type is ignored. Result: the handle or INVALID_LARGE_FILE.
int OpenLargeFile(const char* path, int rd_wrt, int action, int file_type);
int CloseLargeFile(int handle);                                    // 0 or -1
int64_t ReadLargeFile(int handle, void* buffer, int64_t count);    // bytes or -1
int64_t WriteLargeFile(int handle, const void* buffer, int64_t count);
// Moves to no_of_el * el_size from origin (0 start, 1 current, 2 end). 0 or -1.
int SetFilePtr64(int handle, uint64_t no_of_el, int el_size, int origin);
int GetLastLargeFileErr();
// "" for 0, else "<operation> failed with error <n>: <text of err_type>"; the
// text lives in a buffer of the library that the next call overwrites.
const char* GetLargeFileErrorString(int err_type);
// When an error is stored: shows it in a popup titled "File Access Error",
// clears it and returns 0; otherwise returns the stored value.
int CheckLastLargeFileErr();
// 0 with *size set (size may be null), or -1 when the file cannot be opened
// for reading or its size read (then *size is 0).
int GetFileSize64(const char* path, int64_t* size);
// 1 when GetFileSize64 succeeds, else 0. Only regular files count: folders,
// FIFOs, sockets and device nodes are not data files (and are never waited on).
int FileExists64(const char* path, int64_t* size);
// fopen for a user-given path that must be a regular file: a folder, FIFO,
// socket or device node is refused (null, as for a file that cannot be
// opened) without waiting for a peer and without being truncated. Modes as
// fopen's ("r", "rb", "w", "a+", ...).
FILE* fopen_regular(const char* path, const char* mode);
// Opens a log for appending (created when missing): like fopen_regular with
// "a", but a symlink in place of the log is refused, never followed, so a
// log cannot be sent into a file that someone else chose.
FILE* fopen_log(const char* path);
// Sounds the terminal bell; 1.
int SDK_Beep(int frequency_hz, int duration_ms);

}  // namespace qv
