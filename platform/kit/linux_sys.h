// The system calls of the "linux" kit backend, behind one narrow seam: the
// backend reaches sysfs (and the cards' resource files), the VFIO container,
// groups and devices, the registers it mapped, the I/O ports, /proc, the
// holder notes in the shared folder and the processes they name only
// through a SysCalls object. RealSysCalls() passes every call to
// the kernel; a test kernel (fake_vfio.h) serves the VFIO and port paths
// itself and hands everything else to the real calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::kit {

class SysCalls {
 public:
  virtual ~SysCalls() = default;
  // As open(2) (always with O_CLOEXEC; mode for O_CREAT), close(2), ioctl(2),
  // pread(2), pwrite(2), fstat(2), ftruncate(2), unlink(2): -1 with errno set
  // on failure.
  virtual int Open(const char* path, int flags, mode_t mode = 0);
  virtual int Close(int fd);
  virtual int Ioctl(int fd, unsigned long request, void* arg);
  virtual ssize_t Pread(int fd, void* buf, size_t bytes, off_t offset);
  virtual ssize_t Pwrite(int fd, const void* buf, size_t bytes, off_t offset);
  virtual int Fstat(int fd, struct stat* st);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Unlink(const char* path);
  // The names in a folder, without "." and ".." (opendir(3), readdir(3));
  // false when it cannot be read.
  virtual bool ListDir(const std::string& path, std::vector<std::string>* names);
  // As kill(2), getpid(2), geteuid(2).
  virtual int Kill(pid_t pid, int sig);
  virtual pid_t Getpid();
  virtual uid_t Geteuid();
  // As mmap(2) with a null address and MAP_SHARED, munmap(2): MAP_FAILED / -1 with errno.
  virtual void* Mmap(size_t length, int prot, int fd, off_t offset);
  virtual int Munmap(void* addr, size_t length);
  // One load or store of 1, 2, 4 or 8 bytes at a mapped register.
  virtual uint64_t MmioRead(const volatile void* addr, unsigned width);
  virtual void MmioWrite(volatile void* addr, unsigned width, uint64_t value);
  // The target of a symbolic link (readlink(2)); false when it is none.
  virtual bool ReadLink(const std::string& path, std::string* target);
  // As access(2); the path with every link and "." and ".." resolved
  // (realpath(3)), false when it cannot be.
  virtual int Access(const char* path, int mode);
  virtual bool RealPath(const std::string& path, std::string* real);
  // Port access by the processor's I/O instructions: ioperm(2), then In/Out
  // of 1, 2 or 4 bytes. Without the instructions on this processor Ioperm fails.
  virtual int Ioperm(unsigned long from, unsigned long count, int on);
  // Whether this processor has I/O port instructions at all.
  virtual bool HasPortIo();
  virtual uint32_t PortIn(uint32_t port, unsigned width);
  virtual void PortOut(uint32_t port, unsigned width, uint32_t value);
};

// The kernel's own calls (one object for the process).
SysCalls& RealSysCalls();

}  // namespace qv::kit
