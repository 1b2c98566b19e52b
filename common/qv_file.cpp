// File object on run-time file handles; large-file family on system file
// descriptors.

#include "common/qv_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_err.h"
#include "common/qvfile.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/ui/rt_ui.h"

namespace qv {

const char* const bfile_error_strings[BFILE_ERROR_COUNT] = {
    "BFILE_CLOSED", "BFILE_EXIST",  "BFILE_NOTEXIST", "BFILE_OVERFLOW", "BFILE_EMPTY",
    "BFILE_NOTEMPTY", "BFILE_OPEN", "BFILE_CREATE",   "BFILE_REMOVE",   "BFILE_EOF",
    "BFILE_REOPEN", "BFILE_CLOSE",  "BFILE_TELL",     "BFILE_SEEK",     "BFILE_READ",
    "BFILE_WRITE",  "IO_ERR_USCMD",
};

namespace {

constexpr int64_t kMaxRequest = 0x7FFFFFFF;  // largest single read or write request
constexpr int64_t kReadPiece = 0x2000000;    // 32 MiB pieces after a failed large read
constexpr size_t kWritefBuffer = 1024;

// The system's text for an errno value, whichever strerror_r the C library has.
[[maybe_unused]] const char* pick_text(int, const char* buf) { return buf; }
[[maybe_unused]] const char* pick_text(const char* r, const char*) { return r; }
std::string sys_text(int e) {
  char buf[160] = {};
  return pick_text(strerror_r(e, buf, sizeof buf), buf);
}

void copy_path(char* dst, const char* src) {
  std::snprintf(dst, QV_FILE_PATH_LEN, "%s", src ? src : "");
}

// True when something that is not a regular file (a folder, FIFO, socket or
// device node) stands at path.
bool is_special(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

bool file_missing(const char* path) {
  struct stat st {};
  return ::stat(path, &st) != 0;
}

// Opens an existing file without truncating it: read-only at once when it has
// the read-only attribute (no write permission bit set at all, so that it
// holds for every user, root included), else for reading and writing and,
// with fall_back, read-only when that fails. Missing files, folders, FIFOs,
// sockets and device nodes are refused. Result: a run-time file handle or -1.
int open_existing(const char* path, bool fall_back) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fd = -1;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0) {
    fd = OpenFile(path, kFileReadWrite, kFileOpenAsIs, kFileBinary);
    if (fd >= 0 || !fall_back) return fd;
  }
  fd = OpenFile(path, kFileReadOnly, kFileOpenAsIs, kFileBinary);
  GetFmtIOError();  // a failed first attempt leaves nothing pending
  return fd;
}

// The file the object's handle works on: its temporary while one is pending.
const char* io_path(const _file_class* f) { return f->temp_path[0] ? f->temp_path : f->path; }

void release_temp_lock(_file_class* f) {
  if (f->temp_lock >= 0) ::close(f->temp_lock);
  f->temp_lock = -1;
}

// Releases a parked descriptor; 0, or -1 when its close failed.
int release_held(_file_class* f) {
  if (f->held < 0) return 0;
  const int r = CloseFile(f->held);
  f->held = -1;
  if (r != 0) GetFmtIOError();
  return r;
}

// True when the parked descriptor still works on the file the object names:
// always for a pending temporary (no one else writes it), else when the
// path still leads to the same file.
bool held_still_valid(const _file_class* f) {
  if (f->temp_path[0]) return true;
  struct stat by_path {};
  return f->file_ino != 0 && ::stat(f->path, &by_path) == 0 &&
         static_cast<uint64_t>(by_path.st_dev) == f->file_dev &&
         static_cast<uint64_t>(by_path.st_ino) == f->file_ino;
}

// The parked descriptor as the object's handle again (state 2 to open).
int take_up_held(_file_class* f) {
  f->handle = f->held;
  f->held = -1;
  f->error = BFILE_CLOSED;
  f->state = FILE_STATE_OPEN;
  return f->handle;
}

// Notes which file the object's new descriptor works on.
void note_identity(_file_class* f) {
  struct stat st {};
  const bool ok = f->handle >= 0 && ::fstat(f->handle, &st) == 0;
  f->file_dev = ok ? static_cast<uint64_t>(st.st_dev) : 0;
  f->file_ino = ok ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Drops a pending temporary (the old file stays).
void drop_temp(_file_class* f) {
  if (f->temp_path[0]) ::unlink(f->temp_path);
  f->temp_path[0] = '\0';
  f->write_failed = 0;
  release_temp_lock(f);
}

// State check of the read, write, seek and tell operations.
bool usable(_file_class* f) {
  if (!f) return false;
  if (f->state == FILE_STATE_EMPTY) {
    f->error = BFILE_EMPTY;
    return false;
  }
  if (f->state != FILE_STATE_OPEN) return false;  // closed: error stays as it is
  return true;
}

int64_t read_once(int fd, char* buf, int64_t n) {
  ssize_t r;
  do r = ::read(fd, buf, static_cast<size_t>(n));
  while (r < 0 && errno == EINTR);
  return r;
}

int64_t write_once(int fd, const char* buf, int64_t n) {
  ssize_t r;
  do r = ::write(fd, buf, static_cast<size_t>(n));
  while (r < 0 && errno == EINTR);
  return r;
}

// Keeps the run-time's I/O error of the first failed write for the message
// function (GenWrFileErr keeps the first one until it is shown or cleared).
void note_write_error() {
  int code = GetFmtIOError();
  if (GenWrFileErr == 0 && code != 0) Set_GenWrFileErr(code, GetFmtIOErrorString(code));
}

}  // namespace

// ---------------------------------------------------------------- object

int create_empty_file(_file_class* f) {
  if (!f) return 0;
  if (f->state == FILE_STATE_OPEN && f->handle >= 0) CloseFile(f->handle);
  if (f->state == FILE_STATE_CLOSED) release_held(f);
  f->held = -1;
  // The object may hold anything here: a temporary it was writing is not
  // touched (the old file stays; the next save of that file removes it).
  f->temp_path[0] = '\0';
  f->temp_lock = -1;
  f->write_failed = 0;
  f->handle = -1;
  f->error = BFILE_CLOSED;
  f->state = FILE_STATE_EMPTY;
  f->path[0] = '\0';
  f->header = nullptr;
  return 1;
}

int create_file_class(_file_class* f, const char* path) {
  if (!f) return 0;
  // An object that is still open gives its handle back first.
  if (f->state == FILE_STATE_OPEN && f->handle >= 0) CloseFile(f->handle);
  if (f->state == FILE_STATE_CLOSED) release_held(f);
  if (f->state != FILE_STATE_EMPTY) drop_temp(f);  // an unfinished save keeps the old file
  f->handle = -1;
  f->header = nullptr;
  if (!path || file_missing(path)) {
    f->state = FILE_STATE_EMPTY;
    f->error = BFILE_OPEN;
    return 0;
  }
  copy_path(f->path, path);
  // A path that does not fit the object is not opened: the kept path must
  // name the file that is open.
  if (std::strlen(path) < QV_FILE_PATH_LEN) f->handle = open_existing(path, false);
  note_identity(f);
  if (f->handle < 0) {
    f->state = FILE_STATE_EMPTY;
    f->error = BFILE_OPEN;
  } else {
    f->state = FILE_STATE_OPEN;
    f->error = BFILE_CLOSED;
  }
  return 1;
}

int open_file(_file_class* f, const char* path) {
  if (!f) return -1;
  if (f->state != FILE_STATE_EMPTY) {
    f->error = BFILE_NOTEMPTY;
    return -1;
  }
  if (!path || file_missing(path) || std::strlen(path) >= QV_FILE_PATH_LEN) {
    f->error = BFILE_OPEN;
    return -1;
  }
  int fd = open_existing(path, true);
  if (fd < 0) {
    f->error = BFILE_OPEN;
    return -1;
  }
  f->handle = fd;
  note_identity(f);
  f->error = BFILE_CLOSED;
  f->state = FILE_STATE_OPEN;
  copy_path(f->path, path);
  return fd;
}

int create_file(_file_class* f, const char* path) {
  if (!f) return -1;
  if (f->state != FILE_STATE_EMPTY) {
    f->error = BFILE_NOTEMPTY;
    return -1;
  }
  if (!path || !*path || std::strlen(path) >= QV_FILE_PATH_LEN || is_special(path)) {
    f->error = BFILE_OPEN;
    return -1;
  }
  // A symlink is replaced by what it points to, not by a file of its own.
  std::string target = path;
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path, nullptr);
    if (real) target = real;
    std::free(real);
    if (target.size() >= QV_FILE_PATH_LEN || is_special(target.c_str())) {
      f->error = BFILE_OPEN;
      return -1;
    }
  }
  // A file without any write bit is read-only for everybody.
  if (::stat(target.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    f->error = BFILE_OPEN;
    return -1;
  }
  RemoveStaleTempFiles(target.c_str());
  const int lock = MakeTempFileBeside(target.c_str(), f->temp_path, sizeof f->temp_path);
  int fd = lock < 0 ? -1 : OpenFile(f->temp_path, kFileReadWrite, kFileOpenAsIs, kFileBinary);
  if (fd < 0) {
    GetFmtIOError();
    if (lock >= 0) {
      ::unlink(f->temp_path);
      ::close(lock);
    }
    f->temp_path[0] = '\0';
    // A folder in which no file can be made, holding a file that can be
    // written: the file is written in place, as nothing else can be done.
    struct stat ts {};
    if (lock < 0 && ::stat(target.c_str(), &ts) == 0 && S_ISREG(ts.st_mode) &&
        ::access(target.c_str(), W_OK) == 0)
      fd = OpenFile(target.c_str(), kFileReadWrite, kFileTruncate, kFileBinary);
    if (fd < 0) {
      GetFmtIOError();
      f->error = BFILE_OPEN;
      return -1;
    }
    f->handle = fd;
  note_identity(f);
    f->error = BFILE_CLOSED;
    f->state = FILE_STATE_OPEN;
    f->write_failed = 0;
    copy_path(f->path, target.c_str());
    return fd;
  }
  f->temp_lock = lock;
  f->write_failed = 0;
  f->handle = fd;
  note_identity(f);
  f->error = BFILE_CLOSED;
  f->state = FILE_STATE_OPEN;
  copy_path(f->path, target.c_str());
  return fd;
}

int commit_file(_file_class* f) {
  if (!f) return -1;
  if (!f->temp_path[0]) return 0;
  // A data file's header, kept in memory while its blocks are written, goes
  // into the temporary before it replaces the old file.
  if (flush_qvfile_header(f) != 0) f->write_failed = 1;
  if (f->state != FILE_STATE_EMPTY && close_file(f) != 0) f->write_failed = 1;
  if (f->write_failed || CommitTempFile(f->temp_path, f->path, f->temp_lock) != 0) {
    GetFmtIOError();
    drop_temp(f);
    f->error = BFILE_WRITE;
    return -1;
  }
  f->temp_path[0] = '\0';
  release_temp_lock(f);
  return 0;
}

int abandon_file(_file_class* f) {
  if (!f) return -1;
  if (f->state == FILE_STATE_OPEN && f->handle >= 0) CloseFile(f->handle);
  if (f->state == FILE_STATE_CLOSED) release_held(f);
  drop_temp(f);
  f->handle = -1;
  f->state = FILE_STATE_EMPTY;
  f->path[0] = '\0';
  f->error = BFILE_CLOSED;
  return 0;
}

int resume_file(_file_class* f) {
  if (f && f->state == FILE_STATE_CLOSED && f->held >= 0) return take_up_held(f);
  return reopen_file(f);
}

int reopen_file(_file_class* f) {
  if (!f) return -1;
  if (f->state == FILE_STATE_EMPTY) {
    f->error = BFILE_EMPTY;
    return -1;
  }
  if (f->state == FILE_STATE_OPEN) {
    f->error = BFILE_CLOSED;
    return f->handle;
  }
  if (f->held >= 0) {
    if (held_still_valid(f)) return take_up_held(f);
    release_held(f);
  }
  int fd = open_existing(io_path(f), true);
  if (fd < 0) {
    f->error = BFILE_REOPEN;
    return -1;
  }
  f->handle = fd;
  note_identity(f);
  f->error = BFILE_CLOSED;
  f->state = FILE_STATE_OPEN;
  return fd;
}

int close_file(_file_class* f) {
  if (!f) return -1;
  if (f->state == FILE_STATE_EMPTY) {
    f->error = BFILE_EMPTY;
    return -1;
  }
  if (f->state != FILE_STATE_OPEN) {
    if (release_held(f) != 0) {
      f->error = BFILE_CLOSE;
      return -1;
    }
    f->error = BFILE_CLOSED;
    return 0;
  }
  // The handle is released even when the close reports an error.
  int r = CloseFile(f->handle);
  f->handle = -1;
  f->state = FILE_STATE_CLOSED;
  if (r != 0) {
    GetFmtIOError();
    f->error = BFILE_CLOSE;
    return -1;
  }
  f->error = BFILE_CLOSED;
  return 0;
}

int park_file(_file_class* f) {
  if (!f) return -1;
  if (f->state != FILE_STATE_OPEN || f->handle < 0) return close_file(f);
  release_held(f);
  f->held = f->handle;
  f->handle = -1;
  f->state = FILE_STATE_CLOSED;
  f->error = BFILE_CLOSED;
  return 0;
}

int close_and_free(_file_class* f) {
  if (!f) return -1;
  if (close_file(f) != 0) {
    if (f->temp_path[0]) drop_temp(f);  // a failed close never replaces the old file
    return -1;
  }
  const int r = commit_file(f);
  f->state = FILE_STATE_EMPTY;
  f->path[0] = '\0';
  return r;
}

int unlink_file(_file_class* f) { return close_and_free(f); }

void delete_file(_file_class* f) {
  if (!f) return;
  if (f->state != FILE_STATE_EMPTY) commit_file(f);
  if (f->state == FILE_STATE_OPEN && f->handle >= 0) CloseFile(f->handle);
  if (f->state != FILE_STATE_EMPTY) release_held(f);
  delete f->header;
  delete f;
}

int dup_file(_file_class* f) {
  if (!f) return -1;
  if (f->state == FILE_STATE_EMPTY) {
    f->error = BFILE_EMPTY;
    return -1;
  }
  return open_existing(io_path(f), false);
}

int get_filename(_file_class* f, char* name, size_t name_size) {
  if (!f) return -1;
  if (f->state == FILE_STATE_EMPTY) {
    f->error = BFILE_EMPTY;
    return -1;
  }
  if (!name || name_size == 0) return -1;
  const char* p = f->path;
  const char* slash = std::strrchr(p, '/');
  const char* start = slash ? slash : p;
  const char* dot = std::strrchr(p, '.');
  const char* end = (dot && dot > start) ? dot : p + std::strlen(p);
  size_t n = std::min(static_cast<size_t>(end - start), name_size - 1);
  std::memcpy(name, start, n);
  name[n] = '\0';
  return 0;
}

int exist_file(const char* path) { return FileExists64(path, nullptr); }

int64_t read_file(_file_class* f, void* buffer, int64_t size) {
  if (!usable(f)) return -1;
  char* buf = static_cast<char*>(buffer);
  if (size <= 0 || !buf) {
    f->error = BFILE_EOF;
    return 0;
  }
  int64_t total = 0;
  int64_t last = 0;
  int64_t remaining = size;
  while (remaining > 0) {
    int64_t request = std::min(remaining, kMaxRequest);
    last = ReadFile(f->handle, buf, request);
    if (last == -1 && request > kReadPiece) {
      // Read the same request again in smaller pieces.
      int64_t done = 0;
      while (done < request) {
        int64_t r = ReadFile(f->handle, buf + done, std::min(kReadPiece, request - done));
        if (r < 0) {
          last = r;
          break;
        }
        done += r;
        last = done;
        if (r == 0) break;
      }
    }
    if (last <= 0) break;
    total += last;
    buf += last;
    remaining -= last;
    if (last < request) {  // the end of the file
      last = 0;
      break;
    }
  }
  GetFmtIOError();  // clears the run-time's I/O error state
  if (last > 0) {
    f->error = BFILE_CLOSED;
  } else if (last == 0) {
    f->error = BFILE_EOF;
  } else {
    f->error = BFILE_READ;
    return -1;
  }
  return total;
}

int64_t read_file_at(_file_class* f, void* buffer, int64_t size, int64_t offset) {
  if (!usable(f)) return -1;
  char* buf = static_cast<char*>(buffer);
  if (size <= 0 || !buf) {
    f->error = BFILE_EOF;
    return 0;
  }
  if (offset < 0) {
    f->error = BFILE_TELL;
    return -1;
  }
  int64_t total = 0;
  while (total < size) {
    const int64_t want = std::min(size - total, kMaxRequest);
    ssize_t r;
    do r = ::pread(f->handle, buf + total, static_cast<size_t>(want), static_cast<off_t>(offset + total));
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      f->error = BFILE_READ;
      return -1;
    }
    if (r == 0) break;
    total += r;
  }
  f->error = total == size ? BFILE_CLOSED : BFILE_EOF;
  return total;
}

int read_file_c(_file_class* f, char* text, int size) {
  if (!usable(f)) return -1;
  if (!text || size < 1) {
    f->error = BFILE_OVERFLOW;
    return -1;
  }
  int64_t start = SetFilePtr(f->handle, 0, kFileFromCurrent);
  if (start < 0) {
    f->error = BFILE_TELL;
    return -1;
  }
  // One byte more than the line may hold, so that the LF behind a CR in the
  // last place is seen too.
  std::vector<char> work(static_cast<size_t>(size) + 2, '\0');
  int64_t n = read_file(f, work.data(), size + 1);
  if (n < 0) {
    f->error = BFILE_READ;
    return -1;
  }
  if (n == 0) {
    f->error = BFILE_EOF;
    return -1;
  }
  const int64_t limit = std::min<int64_t>(n, size);
  int64_t i = 0;
  while (i < limit && work[i] != '\r') ++i;
  int64_t consumed;
  int result;
  if (i < limit) {  // a CR within the line's room
    std::memcpy(text, work.data(), static_cast<size_t>(i));
    text[i] = '\0';
    consumed = i + 1 + ((i + 1 < n && work[i + 1] == '\n') ? 1 : 0);
    result = static_cast<int>(i) + 1;
  } else if (n < size) {  // the last line of the file, without CR
    std::memcpy(text, work.data(), static_cast<size_t>(n));
    text[n] = '\0';
    consumed = n;
    result = static_cast<int>(n) + 1;
  } else {  // the line does not fit
    std::memcpy(text, work.data(), static_cast<size_t>(size - 1));
    text[size - 1] = '\0';
    consumed = size - 1;
    result = -3;
  }
  if (SetFilePtr(f->handle, start + consumed, kFileFromStart) < 0) {
    f->error = BFILE_TELL;
    return -1;
  }
  f->error = BFILE_CLOSED;
  return result;
}

int read_compressed(_file_class* f, char* buffer, int size) {
  if (!f) return -1;
  if (f->state == FILE_STATE_EMPTY) {
    f->error = BFILE_EMPTY;
    return -1;
  }
  if (f->state != FILE_STATE_OPEN) return -1;
  if (!buffer || size < 1) {
    f->error = BFILE_OVERFLOW;
    return -1;
  }
  int64_t n = read_file(f, buffer, size);
  if (n < 0) return -1;
  if (std::strstr(f->path, ".CFG") || std::strstr(f->path, ".cfg")) {
    for (int64_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(255 - static_cast<unsigned char>(buffer[i]));
  }
  int64_t out = 0;
  for (int64_t i = 0; i < n; ++i) {
    char c = buffer[i];
    bool have_last = out > 0;
    char last = have_last ? buffer[out - 1] : '\0';
    if (c == '\t' || c == ' ') {
      if (!have_last || last != ' ') buffer[out++] = ' ';
    } else if (c == '\r') {
      // dropped
    } else if (c == '\n') {
      if (!have_last || last != '\n') buffer[out++] = '\n';
    } else {
      buffer[out++] = c;
    }
  }
  if (out >= size) {
    // Nothing was compacted away and the end mark has no room: the last byte
    // is given back to the file (its position steps back over it), so the
    // next read starts with it and nothing is lost.
    out = size - 1;
    SetFilePtr(f->handle, -1, kFileFromCurrent);
  }
  buffer[out] = 0x01;
  return static_cast<int>(out);
}

int64_t write_file(_file_class* f, const void* buffer, int64_t size) {
  if (!usable(f)) return -1;
  const char* buf = static_cast<const char*>(buffer);
  if (size <= 0) {
    f->error = BFILE_CLOSED;
    return 0;
  }
  if (!buf) {
    f->error = BFILE_WRITE;
    return -1;
  }
  int64_t total = 0;
  while (total < size) {
    int64_t r = WriteFile(f->handle, buf + total, std::min(size - total, kMaxRequest));
    if (r <= 0) {
      // A write that reports 0 bytes is a failed one (a full disk, mostly).
      note_write_error();
      f->error = BFILE_WRITE;
      f->write_failed = 1;
      return -1;
    }
    total += r;
  }
  f->error = BFILE_CLOSED;
  return total;
}

int64_t write_file_pieces(_file_class* f, const qv_piece* pieces, int count) {
  if (!usable(f)) return -1;
  if (!pieces || count < 0 || count > 16) {
    f->error = BFILE_WRITE;
    return -1;
  }
  iovec iov[16];
  int n = 0;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].size <= 0) continue;
    if (!pieces[i].data) {
      f->error = BFILE_WRITE;
      return -1;
    }
    iov[n].iov_base = const_cast<void*>(pieces[i].data);
    iov[n].iov_len = static_cast<size_t>(pieces[i].size);
    total += pieces[i].size;
    ++n;
  }
  if (total == 0) {
    f->error = BFILE_CLOSED;
    return 0;
  }
  if (total > kMaxRequest) {
    // Too large for one request: the pieces one by one.
    for (int i = 0; i < n; ++i)
      if (write_file(f, iov[i].iov_base, static_cast<int64_t>(iov[i].iov_len)) < 0) return -1;
    return total;
  }
  int first = 0;
  int64_t done = 0;
  while (done < total) {
    ssize_t r;
    do r = ::writev(f->handle, iov + first, n - first);
    while (r < 0 && errno == EINTR);
    if (r <= 0) {
      // What is left goes through write_file, which tries once more and
      // reports a failure with the run-time's error (a full disk, mostly).
      for (int i = first; i < n; ++i)
        if (write_file(f, iov[i].iov_base, static_cast<int64_t>(iov[i].iov_len)) < 0) return -1;
      return total;
    }
    done += r;
    // Step over what was written (a short write leaves a piece half done).
    auto left = static_cast<size_t>(r);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  f->error = BFILE_CLOSED;
  return total;
}

int write_file_c(_file_class* f, const char* text) {
  if (!usable(f)) return -1;
  if (!text) {
    f->error = BFILE_WRITE;
    return -1;
  }
  std::string out;
  out.reserve(std::strlen(text) * 2);
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') out.push_back('\r');
    out.push_back(*p);
  }
  int64_t r = write_file(f, out.data(), static_cast<int64_t>(out.size()));
  if (r < 0) return -1;
  return static_cast<int>(r);
}

int writef(_file_class* f, const char* format, ...) {
  if (!usable(f)) return -1;
  if (!format) {
    f->error = BFILE_WRITE;
    return -1;
  }
  char buf[kWritefBuffer];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    f->error = BFILE_WRITE;  // refused rather than written cut
    return -1;
  }
  return write_file_c(f, buf);
}

int64_t tell_file(_file_class* f) {
  if (!usable(f)) return -1;
  int64_t pos = SetFilePtr(f->handle, 0, kFileFromCurrent);
  if (pos < 0) {
    GetFmtIOError();
    f->error = BFILE_TELL;
    return -1;
  }
  f->error = BFILE_CLOSED;
  return pos;
}

int64_t seek_file(_file_class* f, int64_t offset, int origin) {
  if (!usable(f)) return -1;
  int64_t pos = (origin < 0 || origin > 2) ? -1 : SetFilePtr(f->handle, offset, origin);
  if (pos < 0) {
    GetFmtIOError();
    f->error = BFILE_TELL;
    return -1;
  }
  f->error = BFILE_CLOSED;
  return pos;
}

int64_t rewind_file(_file_class* f) { return seek_file(f, 0, 0); }

int64_t end_file(_file_class* f) { return seek_file(f, 0, 2); }

int64_t size_file(_file_class* f) {
  int64_t pos = tell_file(f);
  if (pos < 0) return -1;
  if (seek_file(f, 0, 0) < 0) return -1;
  int64_t size = seek_file(f, 0, 2);
  if (size < 0) return -1;
  if (seek_file(f, pos, 0) < 0) return -1;
  return size;
}

int error_file(const _file_class* f) { return f ? f->error : BFILE_EMPTY; }

int state_file(const _file_class* f) { return f ? f->state : FILE_STATE_EMPTY; }

// ---------------------------------------------------------------- large files

namespace {
int g_large_err = 0;
char g_large_op[32] = "";
char g_large_text[256] = "";

void store_large(int err, const char* op) {
  g_large_err = err;
  std::snprintf(g_large_op, sizeof g_large_op, "%s", op);
}
}  // namespace

int OpenLargeFile(const char* path, int rd_wrt, int action, int /*file_type*/) {
  if (!path) {
    store_large(EINVAL, "OpenLargeFile");
    return INVALID_LARGE_FILE;
  }
  // Non-blocking until the file is known to be a regular one: a FIFO must
  // not make the open wait for a peer.
  int flags = O_CLOEXEC | O_NONBLOCK;
  bool writing = rd_wrt == 0 || rd_wrt == 2;
  if (rd_wrt == 0)
    flags |= O_RDWR | O_CREAT;
  else if (rd_wrt == 2)
    flags |= O_WRONLY | O_CREAT;
  else
    flags |= O_RDONLY;
  int fd;
  do fd = ::open(path, flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    store_large(errno == ENXIO ? EINVAL : errno, "OpenLargeFile");
    return INVALID_LARGE_FILE;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    store_large(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "OpenLargeFile");
    ::close(fd);
    return INVALID_LARGE_FILE;
  }
  store_large(0, "OpenLargeFile");
  if (writing && action == 1) {
    ::lseek(fd, 0, SEEK_END);
  } else {
    ::lseek(fd, 0, SEEK_SET);
    if (writing && action == 0 && ::ftruncate(fd, 0) != 0) store_large(errno, "OpenLargeFile");
  }
  return fd;
}

int CloseLargeFile(int handle) {
  if (handle < 0) return -1;
  return ::close(handle) == 0 ? 0 : -1;
}

int64_t ReadLargeFile(int handle, void* buffer, int64_t count) {
  char* buf = static_cast<char*>(buffer);
  int64_t total = 0;
  while (count > 0 && total < count) {
    int64_t r = read_once(handle, buf + total, std::min(count - total, kMaxRequest));
    if (r < 0) {
      store_large(errno, "ReadLargeFile");
      return -1;
    }
    if (r == 0) break;
    total += r;
  }
  g_large_err = 0;
  return total;
}

int64_t WriteLargeFile(int handle, const void* buffer, int64_t count) {
  const char* buf = static_cast<const char*>(buffer);
  int64_t total = 0;
  while (count > 0 && total < count) {
    int64_t r = write_once(handle, buf + total, std::min(count - total, kMaxRequest));
    if (r <= 0) {
      store_large(r < 0 ? errno : ENOSPC, "WriteLargeFile");
      return -1;
    }
    total += r;
  }
  g_large_err = 0;
  return total;
}

int SetFilePtr64(int handle, uint64_t no_of_el, int el_size, int origin) {
  int64_t offset = 0;
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (no_of_el > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(static_cast<int64_t>(no_of_el), static_cast<int64_t>(el_size), &offset) ||
      whence < 0) {
    store_large(EINVAL, "SetFilePtr64");
    return -1;
  }
  if (::lseek(handle, static_cast<off_t>(offset), whence) < 0) {
    store_large(errno, "SetFilePtr64");
    return -1;
  }
  return 0;
}

int GetLastLargeFileErr() { return g_large_err; }

const char* GetLargeFileErrorString(int err_type) {
  if (err_type == 0) {
    g_large_text[0] = '\0';
  } else {
    std::snprintf(g_large_text, sizeof g_large_text, "%s failed with error %d: %s", g_large_op,
                  g_large_err, sys_text(err_type).c_str());
  }
  return g_large_text;
}

int CheckLastLargeFileErr() {
  if (g_large_err == 0) return 0;
  char text[256];
  std::snprintf(text, sizeof text, "%s failed with error %d: %s", g_large_op, g_large_err,
                sys_text(g_large_err).c_str());
  MessagePopup("File Access Error", text);
  g_large_err = 0;
  return 0;
}

int GetFileSize64(const char* path, int64_t* size) {
  if (size) *size = 0;
  if (!path) return -1;
  // Opened without waiting: a FIFO, socket or device node is no data file.
  int fd;
  do fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  int r = ::fstat(fd, &st);
  ::close(fd);
  if (r != 0 || !S_ISREG(st.st_mode)) return -1;
  if (size) *size = st.st_size;
  return 0;
}

FILE* fopen_regular(const char* path, const char* mode) {
  if (!path || !mode || !*path) return nullptr;
  int flags = O_CLOEXEC | O_NONBLOCK;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': flags |= plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return nullptr;
  }
  struct stat st {};
  // A special file is refused before the open, so that not even a truncating
  // mode touches it.
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return nullptr;
  int fd;
  do fd = ::open(path, flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

FILE* fopen_log(const char* path) {
  if (!path || !*path) return nullptr;
  int fd;
  do fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

int FileExists64(const char* path, int64_t* size) { return GetFileSize64(path, size) == 0 ? 1 : 0; }

int SDK_Beep(int /*frequency_hz*/, int /*duration_ms*/) {
  if (::isatty(STDERR_FILENO)) {
    ssize_t r = ::write(STDERR_FILENO, "\a", 1);
    (void)r;
  }
  return 1;
}

}  // namespace qv
