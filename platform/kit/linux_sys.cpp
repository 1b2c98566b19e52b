/*
 * Hands the backend's requests straight to the kernel and the processor: file, process and mapping
 * calls go through libc, register accesses are volatile loads and stores, and port accesses use
 * the x86 I/O instructions. The class keeps no state, so descriptors and mappings belong to the
 * caller, who must close and unmap them. On a processor without port instructions the port methods
 * compile to fixed refusals.
 */
#include "platform/kit/linux_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
// Switches the bodies of the four port methods below; the class looks the same on every processor.
#define QV_HAVE_PORT_IO 1
#endif

namespace qv::kit {

// O_CLOEXEC joins the caller's flags so that a program started by this process does not inherit
// the file; an inherited VFIO group file would keep the group busy after this process closed its
// own.
int SysCalls::Open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags | O_CLOEXEC, mode);
}

int SysCalls::Close(int fd) { return ::close(fd); }

int SysCalls::Ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

ssize_t SysCalls::Pread(int fd, void* buf, size_t bytes, off_t offset) {
  return ::pread(fd, buf, bytes, offset);
}

ssize_t SysCalls::Pwrite(int fd, const void* buf, size_t bytes, off_t offset) {
  return ::pwrite(fd, buf, bytes, offset);
}

int SysCalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int SysCalls::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int SysCalls::Unlink(const char* path) { return ::unlink(path); }

bool SysCalls::ListDir(const std::string& path, std::vector<std::string>* names) {
  // Emptied first, so a folder that cannot be opened leaves no names from an earlier call.
  names->clear();
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(d);
  return true;
}

int SysCalls::Kill(pid_t pid, int sig) { return ::kill(pid, sig); }

pid_t SysCalls::Getpid() { return ::getpid(); }

uid_t SysCalls::Geteuid() { return ::geteuid(); }

// MAP_SHARED makes stores reach the file or device behind fd instead of a private copy. Failure is
// MAP_FAILED, not null.
void* SysCalls::Mmap(size_t length, int prot, int fd, off_t offset) {
  return ::mmap(nullptr, length, prot, MAP_SHARED, fd, offset);
}

int SysCalls::Munmap(void* addr, size_t length) { return ::munmap(addr, length); }

// A register may react to each load, so volatile keeps the access from being dropped or merged. A
// width other than 1, 2 or 4 falls to the 8-byte load.
uint64_t SysCalls::MmioRead(const volatile void* addr, unsigned width) {
  switch (width) {
    case 1:
      return *static_cast<const volatile uint8_t*>(addr);
    case 2:
      return *static_cast<const volatile uint16_t*>(addr);
    case 4:
      return *static_cast<const volatile uint32_t*>(addr);
    default:
      return *static_cast<const volatile uint64_t*>(addr);
  }
}

// The casts keep the low bytes: width 2 with 0x12345678 stores 0x5678.
void SysCalls::MmioWrite(volatile void* addr, unsigned width, uint64_t value) {
  switch (width) {
    case 1:
      *static_cast<volatile uint8_t*>(addr) = static_cast<uint8_t>(value);
      break;
    case 2:
      *static_cast<volatile uint16_t*>(addr) = static_cast<uint16_t>(value);
      break;
    case 4:
      *static_cast<volatile uint32_t*>(addr) = static_cast<uint32_t>(value);
      break;
    default:
      *static_cast<volatile uint64_t*>(addr) = value;
      break;
  }
}

bool SysCalls::ReadLink(const std::string& path, std::string* target) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  // readlink writes no terminating zero, so the text is built from the count.
  target->assign(buf, static_cast<size_t>(n));
  return true;
}

int SysCalls::Access(const char* path, int mode) { return ::access(path, mode); }

bool SysCalls::RealPath(const std::string& path, std::string* real) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return false;
  real->assign(buf);
  return true;
}

int SysCalls::Ioperm(unsigned long from, unsigned long count, int on) {
#ifdef QV_HAVE_PORT_IO
  return ::ioperm(from, count, on);
#else
  (void)from;
  (void)count;
  (void)on;
  // Set so that this refusal reads like a failed ioperm(2).
  errno = ENOSYS;
  return -1;
#endif
}

bool SysCalls::HasPortIo() {
#ifdef QV_HAVE_PORT_IO
  return true;
#else
  return false;
#endif
}

// The process needs the right to the ports (Ioperm) first, or the instruction faults it. Narrow
// values come back zero-extended.
uint32_t SysCalls::PortIn(uint32_t port, unsigned width) {
#ifdef QV_HAVE_PORT_IO
  switch (width) {
    case 1:
      return ::inb(static_cast<unsigned short>(port));
    case 2:
      return ::inw(static_cast<unsigned short>(port));
    default:
      return ::inl(static_cast<unsigned short>(port));
  }
#else
  (void)port;
  (void)width;
  return 0xFFFFFFFFu;
#endif
}

void SysCalls::PortOut(uint32_t port, unsigned width, uint32_t value) {
#ifdef QV_HAVE_PORT_IO
  switch (width) {
    case 1:
      ::outb(static_cast<unsigned char>(value), static_cast<unsigned short>(port));
      break;
    case 2:
      ::outw(static_cast<unsigned short>(value), static_cast<unsigned short>(port));
      break;
    default:
      ::outl(value, static_cast<unsigned short>(port));
      break;
  }
#else
  (void)port;
  (void)width;
  (void)value;
#endif
}

SysCalls& RealSysCalls() {
  static SysCalls real;
  return real;
}

}  // namespace qv::kit
