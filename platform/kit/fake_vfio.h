// A test kernel for the "linux" kit backend: a SysCalls object that serves
// the VFIO paths (/dev/vfio/vfio, /dev/vfio/<group>), the cards' sysfs
// resource and config files, the registers mapped from them, and the I/O
// ports (ioperm, /dev/port) from the cards of a fake bus (fake_bus.h), and
// passes every other call (the rest of the sysfs tree) to the kernel. It
// answers as the kernel's sources do (drivers/vfio, drivers/pci/pci-sysfs.c,
// drivers/char/mem.c, arch/x86/kernel/ioport.c): extension checks by the
// IOMMU drivers a container's groups allow, group viability from the
// drivers of the group's devices, several cards in one group, region
// reads and writes at the device file's region offsets, the IOMMU's valid
// ranges and the locked-memory limit of DMA maps (the card's DMA reaches
// the caller's buffer through the mapped I/O addresses), /dev/port byte by
// byte, ioperm port by port and per thread, a group file that one opener
// holds at a time, across processes (a lock file), /proc/ioports with every
// address 0 for a reader without CAP_SYS_ADMIN, and the files and processes
// other users leave behind (planted FIFOs and notes, reused pids).
//
// WriteFakeSysfs writes the sysfs tree of the bus's PCI cards, as the
// backend reads it. It is a test device only: programs get it through
// QV_FAKE_VFIO (see tests/fakes/README.md).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kit/fake_bus.h"
#include "platform/kit/linux_sys.h"

namespace qv::kit {

class FakeVfioKernel final : public SysCalls {
 public:
  // lock_dir holds the group lock files (shared by every process of one bus).
  // The sysfs tree of the bus is "<description>.sysfs" (WriteFakeSysfs): the
  // kernel reads each card's IOMMU group and driver from its links there, as
  // the real kernel's state, so that a test relinks them to change it.
  FakeVfioKernel(std::unique_ptr<FakeBus> bus, std::string lock_dir);
  ~FakeVfioKernel() override;

  FakeBus* Bus() { return bus_.get(); }
  const std::string& SysfsRoot() const { return sysfs_root_; }
  // The IOMMU group of a PCI card (-1: none) and its driver ("": none), from the tree.
  int GroupOf(const FakeCard* card);
  std::string DriverOf(const FakeCard* card);

  // Test controls.
  // The kernel runs without an IOMMU, with vfio's unsafe no-IOMMU mode on:
  // the groups are /dev/vfio/noiommu-<n>.
  void SetNoIommu(bool on) { noiommu_ = on; }
  // The program's CAP_SYS_RAWIO (ioperm, /dev/port, no-IOMMU groups); granted
  // unless a test takes it away. SetIopermAllowed is the same right.
  void SetRawIo(bool on) { raw_io_ = on; }
  void SetIopermAllowed(bool on) { raw_io_ = on; }
  // CAP_SYS_ADMIN: configuration writes through sysfs, the whole config file.
  void SetSysAdmin(bool on) { sys_admin_ = on; }
  void SetContainerPresent(bool on) { container_present_ = on; }
  void DenyGroup(int group) { denied_.insert(group); }
  void SetMmapAllowed(bool on) { mmap_allowed_ = on; }
  // The locked-memory limit of the process (RLIMIT_MEMLOCK; 8 MiB by default).
  void SetMemlockLimit(uint64_t bytes) { memlock_limit_ = bytes; }
  // The IOMMU's valid I/O address ranges [first, last] (x86's by default).
  void SetIovaRanges(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    iova_ranges_ = std::move(ranges);
  }
  // No access to the card's sysfs resource files (no udev rule, not in group qv).
  void DenyResources(bool on) { resources_denied_ = on; }
  // What other users left in a folder every user may write (/tmp), served
  // in place of the real file system: a regular file or a FIFO (S_IFREG,
  // S_IFIFO) of an owner with its text. A FIFO opened without O_NONBLOCK
  // would never return: the open fails and counts as blocked.
  void PlantFile(const std::string& path, mode_t type, uid_t owner, std::string text = "");
  bool Planted(const std::string& path) const { return planted_.count(path) != 0; }
  std::string PlantedText(const std::string& path) const;
  // A live process of another program: kill(pid, 0) finds it and
  // /proc/<pid>/comm names it.
  void PlantProcess(pid_t pid, const std::string& comm, uid_t owner);

  // What happened, for the tests.
  struct DmaMap {
    uint64_t iova, vaddr, size;
  };
  const std::map<uint64_t, DmaMap>& DmaMaps() const { return maps_; }
  int OpenFiles() const { return static_cast<int>(files_.size()); }
  int Mappings() const { return mapped_; }
  uint64_t RegionReads() const { return region_reads_; }
  // Port instructions on ports ioperm did not grant (each would kill the
  // real program) and the port ranges granted.
  uint64_t PortFaults() const { return port_faults_; }
  uint64_t PortsGranted();
  // Accesses of the card's ports: one per byte moved through /dev/port.
  uint64_t PortDeviceAccesses() const { return port_device_accesses_; }
  uint64_t ExtensionChecks() const { return extension_checks_; }
  int BlockedOpens() const { return blocked_opens_; }
  // The pids kill(2) was asked about.
  const std::vector<pid_t>& Kills() const { return kills_; }

  int Open(const char* path, int flags, mode_t mode = 0) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  ssize_t Pread(int fd, void* buf, size_t bytes, off_t offset) override;
  ssize_t Pwrite(int fd, const void* buf, size_t bytes, off_t offset) override;
  void* Mmap(size_t length, int prot, int fd, off_t offset) override;
  int Munmap(void* addr, size_t length) override;
  int Fstat(int fd, struct stat* st) override;
  int Ftruncate(int fd, off_t length) override;
  int Unlink(const char* path) override;
  int Kill(pid_t pid, int sig) override;
  uint64_t MmioRead(const volatile void* addr, unsigned width) override;
  void MmioWrite(volatile void* addr, unsigned width, uint64_t value) override;
  int Ioperm(unsigned long from, unsigned long count, int on) override;
  // A bus without the kit's kernel device ("kernel_device": false) stands
  // for a machine with neither VFIO nor port instructions.
  bool HasPortIo() override { return bus_->KernelDevice(); }
  uint32_t PortIn(uint32_t port, unsigned width) override;
  void PortOut(uint32_t port, unsigned width, uint32_t value) override;

 private:
  enum class Kind { kContainer, kGroup, kDevice, kPorts, kResource, kConfig, kText };
  struct File {
    Kind kind;
    int group = -1;            // groups and devices
    int lock_fd = -1;          // groups: the held lock file
    int container = -1;        // groups: the container joined
    FakeCard* card = nullptr;  // devices, resource and config files
    uint32_t bar = 0;          // resource files
    std::string path{};        // text files: a planted file, else the text below
    std::string text{};
  };
  struct PlantedFile {
    mode_t type;
    uid_t owner;
    std::string text{};
    ino_t ino;
  };
  struct Container {
    bool iommu_set = false;
    bool noiommu = false;  // the groups joined are no-IOMMU groups
    std::set<int> groups;
  };
  // A sysfs mapping of a memory space: reserved pages no instruction may
  // touch; MmioRead/MmioWrite reach the card behind them.
  struct ResourceMap {
    uint8_t* base;
    size_t length;
    FakeCard* card;
    uint32_t bar;
    bool reserved;  // our own pages (else the model's mapping)
  };
  static constexpr int kFirstFd = 0x40000000;
  static constexpr int kRegionShift = 40;

  File* FileOf(int fd);
  std::vector<FakeCard*> CardsOfGroup(int group);
  bool GroupViable(int group);
  int NewFile(File f);
  int OpenSysfs(const std::string& path, int flags, mode_t mode);
  int ContainerIoctl(int fd, unsigned long request, void* arg);
  int GroupIoctl(int fd, File& f, unsigned long request, void* arg);
  int DeviceIoctl(File& f, unsigned long request, void* arg);
  ssize_t RegionAccess(File& f, void* buf, size_t bytes, off_t offset, bool write);
  ssize_t ConfigAccess(FakeCard* card, void* buf, size_t bytes, uint64_t off, bool write,
                       size_t limit);
  ssize_t ResourceIo(File& f, void* buf, size_t bytes, off_t offset, bool write);
  bool PortItem(uint32_t port, unsigned width, bool write, uint64_t* value);
  bool Granted(uint32_t port, unsigned width);
  // The calling thread's ioperm bitmap: the kernel keeps one per thread (a
  // thread the test kernel has not seen starts without ports).
  std::vector<bool>& IoBitmap();
  int OpenText(const std::string& path, int flags);
  const ResourceMap* MapOf(const volatile void* addr, unsigned width, uint64_t* off) const;

  std::unique_ptr<FakeBus> bus_;
  std::string lock_dir_;
  std::string sysfs_root_;
  std::map<int, File> files_;
  std::map<int, Container> containers_;
  std::map<uint64_t, DmaMap> maps_;
  std::set<int> denied_;
  std::vector<ResourceMap> resource_maps_;
  std::mutex io_mutex_;
  std::map<std::thread::id, std::vector<bool>> io_bitmaps_;
  std::map<std::string, PlantedFile> planted_;
  ino_t next_ino_ = 1000;
  int blocked_opens_ = 0;
  std::vector<pid_t> kills_;
  std::vector<std::pair<uint64_t, uint64_t>> iova_ranges_ = {{0, 0xFEDFFFFF},
                                                             {0xFEF00000, 0xFFFFFFFFFFFFull}};
  int next_fd_ = kFirstFd;
  int mapped_ = 0;
  uint64_t region_reads_ = 0;
  uint64_t port_faults_ = 0;
  uint64_t port_device_accesses_ = 0;
  uint64_t extension_checks_ = 0;
  uint64_t memlock_limit_ = 8ull << 20;
  uint64_t locked_ = 0;
  bool noiommu_ = false;
  bool raw_io_ = true;
  bool sys_admin_ = false;
  bool container_present_ = true;
  bool mmap_allowed_ = true;
  bool resources_denied_ = false;
};

// Writes <root>/bus/pci/devices/<card> for every PCI card of the bus
// (vendor, device, subsystem_vendor, subsystem_device, class, revision,
// config, resource, resourceN, the iommu_group and driver links) and
// <root>/kernel/iommu_groups/<n>/devices/<card>. A card's group is its
// "iommu_group" key (default: its place among the PCI cards + 1; the bus key
// "iommu": false leaves every card without one), its driver the card's
// "driver" key or the bus's "pci_driver" (else QV_FAKE_PCI_DRIVER, where
// "none" is no driver; "vfio-pci" by default; "" none). config_bytes: how much of the
// configuration space the config file shows (256, or 64 as an unprivileged
// reader sees it). false with a text when it cannot be written.
bool WriteFakeSysfs(FakeBus& bus, const std::string& root, std::string* error,
                    unsigned config_bytes = 256);

// The sysfs name of a card of the bus ("0000:02:03.0").
std::string FakeSysfsName(const FakeCard& card);

}  // namespace qv::kit
