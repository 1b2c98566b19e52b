// A test kernel for the "linux" kit backend: a SysCalls object that serves
// the VFIO paths (/dev/vfio/vfio, /dev/vfio/<group>) and the I/O ports
// (ioperm, /dev/port) from the cards of a fake bus (fake_bus.h), and passes
// every other call (the sysfs files) to the kernel. Containers, groups and
// devices behave as the kernel's: region information, reads and writes of
// the regions at the device file's region offsets, mappings of the memory
// spaces a card model maps, the IOMMU map and unmap (the card's DMA reaches
// the caller's buffer through the mapped I/O addresses), and a group file
// that one opener holds at a time, across processes (a lock file).
//
// WriteFakeSysfs writes the sysfs tree of the bus's PCI cards, as the
// backend reads it. It is a test device only: programs get it through
// QV_FAKE_VFIO (see tests/fakes/README.md).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/kit/fake_bus.h"
#include "platform/kit/linux_sys.h"

namespace qv::kit {

class FakeVfioKernel final : public SysCalls {
 public:
  // lock_dir holds the group lock files (shared by every process of one bus).
  FakeVfioKernel(std::unique_ptr<FakeBus> bus, std::string lock_dir);
  ~FakeVfioKernel() override;

  FakeBus* Bus() { return bus_.get(); }
  // The IOMMU group of a PCI card (its index among the bus's PCI cards + 1).
  int GroupOf(const FakeCard* card) const;

  // Test controls.
  void SetNoIommu(bool on) { noiommu_ = on; }
  void SetIopermAllowed(bool on) { ioperm_allowed_ = on; }
  void SetPortDeviceAllowed(bool on) { port_device_allowed_ = on; }
  void SetContainerPresent(bool on) { container_present_ = on; }
  void DenyGroup(int group) { denied_.insert(group); }
  void SetMmapAllowed(bool on) { mmap_allowed_ = on; }

  // What happened, for the tests.
  struct DmaMap {
    uint64_t iova, vaddr, size;
  };
  const std::map<uint64_t, DmaMap>& DmaMaps() const { return maps_; }
  int OpenFiles() const { return static_cast<int>(files_.size()); }
  int Mappings() const { return mapped_; }
  uint64_t RegionReads() const { return region_reads_; }

  int Open(const char* path, int flags) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  ssize_t Pread(int fd, void* buf, size_t bytes, off_t offset) override;
  ssize_t Pwrite(int fd, const void* buf, size_t bytes, off_t offset) override;
  void* Mmap(size_t length, int prot, int fd, off_t offset) override;
  int Munmap(void* addr, size_t length) override;
  int Ioperm(unsigned long from, unsigned long count, int on) override;
  uint32_t PortIn(uint32_t port, unsigned width) override;
  void PortOut(uint32_t port, unsigned width, uint32_t value) override;

 private:
  enum class Kind { kContainer, kGroup, kDevice, kPorts };
  struct File {
    Kind kind;
    int group = -1;            // groups and devices
    int lock_fd = -1;          // groups: the held lock file
    int container = -1;        // groups: the container joined
    FakeCard* card = nullptr;  // devices
  };
  struct Container {
    bool iommu_set = false;
    std::set<int> groups;
  };
  static constexpr int kFirstFd = 0x40000000;
  static constexpr int kRegionShift = 40;

  File* FileOf(int fd);
  FakeCard* CardOfGroup(int group) const;
  int NewFile(File f);
  int ContainerIoctl(int fd, unsigned long request, void* arg);
  int GroupIoctl(File& f, unsigned long request, void* arg);
  int DeviceIoctl(File& f, unsigned long request, void* arg);
  ssize_t RegionAccess(File& f, void* buf, size_t bytes, off_t offset, bool write);
  bool PortItem(uint32_t port, unsigned width, bool write, uint64_t* value);

  std::unique_ptr<FakeBus> bus_;
  std::string lock_dir_;
  std::map<int, File> files_;
  std::map<int, Container> containers_;
  std::map<uint64_t, DmaMap> maps_;
  std::set<int> denied_;
  int next_fd_ = kFirstFd;
  int mapped_ = 0;
  uint64_t region_reads_ = 0;
  bool noiommu_ = false;
  bool ioperm_allowed_ = false;
  bool ioperm_granted_ = false;
  bool port_device_allowed_ = true;
  bool container_present_ = true;
  bool mmap_allowed_ = true;
};

// Writes <root>/bus/pci/devices/<card> for every PCI card of the bus
// (vendor, device, subsystem_vendor, subsystem_device, class, revision,
// config, resource, resourceN, the iommu_group and driver links) and
// <root>/kernel/iommu_groups/<n>. config_bytes: how much of the
// configuration space the config file shows (256, or 64 as an unprivileged
// reader sees it). false with a text when it cannot be written.
bool WriteFakeSysfs(FakeBus& bus, const std::string& root, std::string* error,
                    unsigned config_bytes = 256);

// The sysfs name of a card of the bus ("0000:02:03.0").
std::string FakeSysfsName(const FakeCard& card);

}  // namespace qv::kit
