// The state files of the fake backends: a JSON object that every process on
// the same description reads and changes under flock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

namespace qv::ftdi {

using nlohmann::json;

// Holds a flock on the file for as long as the object lives. When opening or locking fails, fd_ is
// -1, Read gives an empty object and Write does nothing.
class LockedFile {
 public:
  LockedFile(const std::string& path, bool write) {
    // A reader does not create the file, so a missing state reads as empty until the first Update.
    fd_ = ::open(path.c_str(), write ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC),
                 0644);
    if (fd_ >= 0 && ::flock(fd_, write ? LOCK_EX : LOCK_SH) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

  json Read() const {
    std::string text;
    char buf[4096];
    off_t pos = 0;
    while (fd_ >= 0 && text.size() < (16u << 20)) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      pos += n;
    }
    json j = json::parse(text, nullptr, false);
    // Empty or unparsable text also counts as an empty state.
    return j.is_object() ? j : json::object();
  }
  void Write(const json& j) const {
    const std::string text = j.dump(1);
    // Truncated first, so a shorter text leaves no tail of the old one behind.
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n =
          ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
};

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  json Read() const {
    if (path_.empty()) return json::object();
    LockedFile f(path_, false);
    return f.Read();
  }
  // Read-modify-write under one lock.
  template <class F>
  void Update(F change) {
    // Without a path the change is not even called, so callers must not rely on what it sets.
    if (path_.empty()) return;
    // The change must not call Read or Update on the same file: that opens a second descriptor,
    // whose flock would wait for this one.
    LockedFile f(path_, true);
    json j = f.Read();
    change(j);
    f.Write(j);
  }

 private:
  std::string path_;
};

}  // namespace qv::ftdi
