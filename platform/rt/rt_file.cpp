/*
 * Wraps POSIX descriptors as checked file handles, answers questions about paths, and replaces a
 * file whole through a locked temporary beside it. An opened descriptor enters a mutex-guarded
 * set, reads, writes and seeks look it up there first, and closing takes it out again. The handle
 * and temporary-file calls leave their failure code in a per-thread variable; the path queries and
 * MakeDirectories report through their results alone. To replace a file, create the temporary,
 * write it, commit it while its descriptor still holds the lock, then close; the sweep for
 * leftovers relies on that lock to spare temporaries still being written.
 */
#include "platform/rt/rt_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace qv {

namespace {

// One per thread, so a failure in one thread cannot overwrite the code another is about to read.
// Successful calls do not reset it; only GetFmtIOError does.
thread_local int t_fmt_io_error = kFmtIONoErr;

void set_error(int code) { t_fmt_io_error = code; }

// Must be given errno before any further system call, since a later close() or unlink() may change
// it.
int code_from_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return kFmtIOFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return kFmtIOAccessDenied;
    case EMFILE:
    case ENFILE:
      return kFmtIOTooManyFiles;
    case ENOMEM:
      return kFmtIONoMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kFmtIODiskFull;
    case EBADF:
      return kFmtIOBadHandle;
    case EINVAL:
    case EOVERFLOW:
      return kFmtIOBadArgument;
    case EISDIR:
      return kFmtIOIsDirectory;
    case ENAMETOOLONG:
      return kFmtIOPathTooLong;
    // open() reports this for a FIFO opened write-only and non-blocking with no reader, and for a
    // socket, so it stands for "not a regular file".
    case ENXIO:
      return kFmtIONotAFile;
    default:
      return kFmtIOFileIOErr;
  }
}

// The handles OpenFile gave out: no other descriptor of the process is ever
// read, written, moved or closed through this interface.
std::mutex g_handles_mutex;
// Guarded by g_handles_mutex. Descriptors from CreateTempFile are entered here too, while those
// handed out directly by MakeTempFileBeside are not, so CloseFile refuses them.
std::set<int> g_handles;

// The lock covers the lookup only, not the I/O that follows: a handle must not be closed while
// another call is still using it.
bool known_handle(int handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  return g_handles.count(handle) != 0;
}

bool has_write_bit(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

// Checks the path first, opens without truncating, then repeats the checks on the descriptor, and
// only then empties the file or moves to its end. The handle returned is the descriptor itself.
int OpenFile(const char* path, int read_write_mode, int action, int file_type) {
  if (!path || !*path) {
    set_error(kFmtIOBadArgument);
    return -1;
  }
  // The range tests rely on the mode and action constants being consecutive. The action is not
  // looked at for read-only opens, where any value passes.
  if (read_write_mode < kFileReadWrite || read_write_mode > kFileWriteOnly ||
      (file_type != kFileBinary && file_type != kFileAscii) ||
      (read_write_mode != kFileReadOnly && (action < kFileTruncate || action > kFileOpenAsIs))) {
    set_error(kFmtIOBadArgument);
    return -1;
  }
  const bool writes = read_write_mode != kFileReadOnly;

  struct stat st {};
  // A failed stat is no error yet: the file may be about to be created, and otherwise open()
  // supplies the reason.
  const bool existed = ::stat(path, &st) == 0;
  if (existed) {
    if (S_ISDIR(st.st_mode)) {
      set_error(kFmtIOIsDirectory);
      return -1;
    }
    // A FIFO, socket or device node is no data file: opening one could wait
    // for a peer forever.
    if (!S_ISREG(st.st_mode)) {
      set_error(kFmtIONotAFile);
      return -1;
    }
    // A file without any write bit is read-only for everybody, root included,
    // as the read-only attribute is on the system's original platform.
    if (writes && S_ISREG(st.st_mode) && !has_write_bit(st.st_mode)) {
      set_error(kFmtIOAccessDenied);
      return -1;
    }
  }

  // Non-blocking, so that a FIFO put in the file's place after the check
  // cannot make the open wait; the flag is cleared again once the file is
  // known to be a regular one.
  int flags = O_CLOEXEC | O_NONBLOCK;
  if (read_write_mode == kFileReadOnly)
    flags |= O_RDONLY;
  else
    flags |= (read_write_mode == kFileWriteOnly ? O_WRONLY : O_RDWR) | O_CREAT;
  int fd;
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    set_error(code_from_errno(errno));
    return -1;
  }
  // The file may have changed between the checks and the open: check again on
  // what was really opened.
  int code = kFmtIONoErr;
  // The order matters: ftruncate comes last, so a file that fails a check keeps its contents,
  // which O_TRUNC in the open would not ensure. The write-bit test applies only to a file that
  // existed before, because a new one may rightly lack the bits: with umask 0222 it is created as
  // 0444, yet this descriptor can write to it.
  if (::fstat(fd, &st) != 0)
    code = code_from_errno(errno);
  else if (S_ISDIR(st.st_mode))
    code = kFmtIOIsDirectory;
  else if (!S_ISREG(st.st_mode))
    code = kFmtIONotAFile;
  else if (existed && writes && !has_write_bit(st.st_mode))
    code = kFmtIOAccessDenied;
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    code = code_from_errno(errno);
  else if (writes && action == kFileTruncate && ::ftruncate(fd, 0) != 0)
    code = code_from_errno(errno);
  if (code != kFmtIONoErr) {
    ::close(fd);
    set_error(code);
    return -1;
  }
  // The end is sought once, without O_APPEND, so a later SetFilePtr can move back and overwrite
  // earlier data.
  if (writes && action == kFileAppend) ::lseek(fd, 0, SEEK_END);
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_handles.insert(fd);
  }
  return fd;
}

int CloseFile(int handle) {
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    // Taken out of the set before close(): once closed, the number may be given to another
    // thread's OpenFile, and erasing afterwards would drop that new handle.
    if (!g_handles.erase(handle)) {
      set_error(kFmtIOBadHandle);
      return -1;
    }
  }
  // close() releases the descriptor even when it reports an error; never retry.
  if (::close(handle) != 0 && errno != EINTR) {
    set_error(code_from_errno(errno));
    return -1;
  }
  return 0;
}

// Repeats read() until count is reached or the file ends, since one call may deliver less than
// asked. An error after some chunks returns -1, though the position has already moved past them.
int64_t ReadFile(int handle, void* buffer, int64_t count) {
  if (!known_handle(handle)) {
    set_error(kFmtIOBadHandle);
    return -1;
  }
  if (count < 0 || (!buffer && count > 0)) {
    set_error(kFmtIOBadArgument);
    return -1;
  }
  auto* p = static_cast<unsigned char*>(buffer);
  int64_t total = 0;
  while (total < count) {
    const int64_t want = count - total;
    // Requests are split into pieces of at most 1 GiB, because a single read() transfers less than
    // 2 GiB on Linux: 2.5 GiB is asked for as 1, 1 and 0.5 when each piece arrives whole.
    const size_t chunk = want > (int64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(want);
    const ssize_t n = ::read(handle, p + total, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_error(code_from_errno(errno));
      return -1;
    }
    if (n == 0) break;
    total += n;
  }
  // Set for a partial read as well: asking for 100 bytes with 60 left returns 60 together with
  // this code.
  if (total < count) set_error(kFmtIOEndOfFile);
  return total;
}

int64_t WriteFile(int handle, const void* buffer, int64_t count) {
  if (!known_handle(handle)) {
    set_error(kFmtIOBadHandle);
    return -1;
  }
  if (count < 0 || (!buffer && count > 0)) {
    set_error(kFmtIOBadArgument);
    return -1;
  }
  const auto* p = static_cast<const unsigned char*>(buffer);
  int64_t total = 0;
  while (total < count) {
    const int64_t want = count - total;
    const size_t chunk = want > (int64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(want);
    const ssize_t n = ::write(handle, p + total, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_error(code_from_errno(errno));
      return -1;
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) {
      set_error(kFmtIODiskFull);
      return -1;
    }
    total += n;
  }
  return total;
}

int64_t SetFilePtr(int handle, int64_t offset, int origin) {
  if (!known_handle(handle)) {
    set_error(kFmtIOBadHandle);
    return -1;
  }
  int whence;
  switch (origin) {
    case kFileFromStart:
      whence = SEEK_SET;
      break;
    case kFileFromCurrent:
      whence = SEEK_CUR;
      break;
    case kFileFromEnd:
      whence = SEEK_END;
      break;
    default:
      set_error(kFmtIOBadArgument);
      return -1;
  }
  // A position before the start fails as a bad argument; one beyond the end is accepted, and the
  // file grows only when something is written there.
  const off_t pos = ::lseek(handle, static_cast<off_t>(offset), whence);
  if (pos < 0) {
    set_error(code_from_errno(errno));
    return -1;
  }
  return static_cast<int64_t>(pos);
}

int GetFmtIOError() {
  const int e = t_fmt_io_error;
  t_fmt_io_error = kFmtIONoErr;
  return e;
}

const char* GetFmtIOErrorString(int code) {
  switch (code) {
    case kFmtIONoErr:
      return "No error.";
    case kFmtIOTooManyFiles:
      return "Too many files are open.";
    case kFmtIOEndOfFile:
      return "Input past end of file.";
    case kFmtIOFileIOErr:
      return "File I/O error.";
    case kFmtIOFileNotFound:
      return "File not found.";
    case kFmtIOAccessDenied:
      return "File access permission denied.";
    case kFmtIONoMemory:
      return "Not enough memory.";
    case kFmtIODiskFull:
      return "Disk is full.";
    case kFmtIOBadHandle:
      return "Invalid file handle.";
    case kFmtIOBadArgument:
      return "Invalid argument.";
    case kFmtIOIsDirectory:
      return "The path names a directory.";
    case kFmtIOPathTooLong:
      return "The path is too long.";
    case kFmtIONotAFile:
      return "The path names no regular file.";
    default:
      return "Unknown I/O error.";
  }
}

int GetFileInfo(const char* path, int64_t* size) {
  if (size) *size = 0;
  if (!path) return -1;
  struct stat st {};
  if (::stat(path, &st) != 0) {
    // ENOTDIR means that a part of the path above the name is no folder, so the file cannot exist,
    // just as with ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return -1;
  }
  // Folders, FIFOs, sockets and device nodes are not files here.
  if (!S_ISREG(st.st_mode)) return 0;
  if (size) *size = static_cast<int64_t>(st.st_size);
  return 1;
}

int FileExists(const char* path, int64_t* size) { return GetFileInfo(path, size) == 1 ? 1 : 0; }

int GetFileAttrs(const char* path, int* read_only, int* system, int* hidden, int* archive) {
  if (read_only) *read_only = 0;
  if (system) *system = 0;
  if (hidden) *hidden = 0;
  if (archive) *archive = 0;
  if (!path) return -2;
  struct stat st {};
  if (::stat(path, &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? -1 : -2;
  if (read_only) *read_only = has_write_bit(st.st_mode) ? 0 : 1;
  if (hidden) {
    const char* name = std::strrchr(path, '/');
    // Only the last component counts: "a/.b/c" is not hidden, and a path ending in '/' leaves an
    // empty name, which is not hidden either.
    name = name ? name + 1 : path;
    *hidden =
        (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ? 1 : 0;
  }
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

int SetFileAttrs(const char* path, int read_only, int /*system*/, int /*hidden*/, int /*archive*/) {
  if (!path) return -2;
  struct stat st {};
  if (::stat(path, &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? -1 : -2;
  // Comes after the stat, so a missing path is still reported when nothing is to be changed.
  if (read_only == -1) return 0;
  // Going read-only and back does not restore every bit, as only the owner's is set again: 0664
  // becomes 0444, then 0644.
  mode_t mode = st.st_mode & 07777;
  if (read_only)
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    mode |= S_IWUSR;
  if (::chmod(path, mode) != 0) return -2;
  return 0;
}

// ---------------------------------------------------------------- temporaries

namespace {

// The folder of a path (with its trailing '/', "" for a bare name) and the
// name behind it.
void split_target(const std::string& target, std::string* dir, std::string* name) {
  const size_t slash = target.rfind('/');
  *dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  *name = slash == std::string::npos ? target : target.substr(slash + 1);
}

// A short tag of the target's name (FNV-1a), so that a temporary's name has
// a fixed length whatever the target's.
std::string temp_prefix(const std::string& name) {
  // The unsigned char keeps bytes above 127 from being sign-extended, and the product wraps at 32
  // bits. Creation and sweep both take the prefix from here, so a change to it would leave older
  // temporaries unrecognised.
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  char tag[16];
  std::snprintf(tag, sizeof tag, "%08x", h);
  return std::string(".qvtmp-") + tag + "-";
}

// A rename is recorded in the folder, so the folder itself must be synced to make it durable.
// EINVAL counts as success: the file system offers no sync for folders.
bool fsync_folder(const std::string& dir) {
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = ::fsync(dfd) == 0 || errno == EINVAL;
  ::close(dfd);
  return ok;
}

}  // namespace

int MakeTempFileBeside(const char* target, char* temp_path, size_t temp_size) {
  if (temp_path && temp_size) temp_path[0] = '\0';
  if (!target || !*target || !temp_path) {
    set_error(kFmtIOBadArgument);
    return -1;
  }
  std::string dir, name;
  split_target(target, &dir, &name);
  if (name.empty()) {
    set_error(kFmtIOBadArgument);
    return -1;
  }
  // Placed in the target's own folder, since rename() cannot cross file systems.
  std::string tmpl = dir + temp_prefix(name) + "XXXXXX";
  if (tmpl.size() + 1 > temp_size) {
    set_error(kFmtIOPathTooLong);
    return -1;
  }
  // mkostemp creates the name exclusively (O_EXCL): an existing file or a
  // symlink in its place makes it pick another name, never follow it.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    set_error(code_from_errno(errno));
    return -1;
  }
  struct stat st {};
  // mkostemp creates the file as 0600, so the intended mode is set explicitly: that of an existing
  // target, or else 0666 less the umask (0644 with umask 022). The umask can only be read by
  // setting it, hence the second call that puts it back.
  mode_t mode;
  if (::stat(target, &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // The lock lives as long as this open file, so it ends when the descriptor is closed or the
  // writer dies, which is what marks a temporary as stale.
  if (::fchmod(fd, mode) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = code_from_errno(errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    set_error(code);
    return -1;
  }
  std::memcpy(temp_path, tmpl.c_str(), tmpl.size() + 1);
  return fd;
}

int CreateTempFile(const char* target, char* temp_path, size_t temp_size) {
  const int fd = MakeTempFileBeside(target, temp_path, temp_size);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  g_handles.insert(fd);
  return fd;
}

int RemoveStaleTempFiles(const char* target) {
  if (!target || !*target) return 0;
  std::string dir, name;
  split_target(target, &dir, &name);
  const std::string prefix = temp_prefix(name);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return 0;
  int removed = 0;
  std::string path;
  while (const dirent* e = ::readdir(d)) {
    // The prefix has 16 characters and mkostemp adds six, so only names of exactly 22 characters
    // are considered.
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0 ||
        std::strlen(e->d_name) != prefix.size() + 6)
      continue;
    path.assign(dir).append(e->d_name);
    // O_NOFOLLOW skips symlinks, and O_NONBLOCK keeps a FIFO of that name from stalling the sweep.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Only a regular file that no writer holds locked is a leftover.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

int CommitTempFile(const char* temp, const char* target, int fd) {
  if (!temp || !target) {
    set_error(kFmtIOBadArgument);
    return -1;
  }
  // A descriptor passed in stays open, and the caller closes it; only one opened here is closed
  // here.
  const bool own = fd < 0;
  if (own) fd = ::open(temp, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    set_error(code_from_errno(errno));
    return -1;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file, with the old contents gone.
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  if (own) ::close(fd);
  if (!synced) {
    set_error(code_from_errno(sync_errno));
    return -1;
  }
  if (::rename(temp, target) != 0) {
    set_error(code_from_errno(errno));
    return -1;
  }
  std::string dir, name;
  split_target(target, &dir, &name);
  fsync_folder(dir);  // a failure here loses nothing: the rename is done
  return 0;
}

// Creates the missing parents first by recursion, then the folder itself. An existing path ends
// the recursion, with success only if it is a folder.
bool MakeDirectories(const char* dir, unsigned mode) {
  if (!dir || !*dir) return false;
  const std::string d(dir);
  struct stat sb {};
  if (::stat(d.c_str(), &sb) == 0) return S_ISDIR(sb.st_mode);
  // The search starts before the last character so that a trailing '/' is passed over: for "a/b/"
  // it finds index 1 and the parent "a". A slash at index 0 is the root, which needs no creating.
  const size_t slash = d.find_last_of('/', d.size() > 1 ? d.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(d.substr(0, slash).c_str(), mode)) return false;
  if (::mkdir(d.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  // Another process may have made the folder between the stat and the mkdir, which is success as
  // long as it really is a folder.
  return errno == EEXIST && ::stat(d.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

}  // namespace qv
