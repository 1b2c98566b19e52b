// Inside the "linux" kit backend: the machine's PCI functions as sysfs
// describes them (<sysfs>/bus/pci/devices/*), the status texts the backend's
// units set, the record of a card the program opened, and the way to a card
// bound to no driver, through its own resource files (no IOMMU, no group, no
// DMA). Every system call goes through the view's SysCalls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/kit/kit_types.h"
#include "platform/kit/linux_backend.h"
#include "platform/kit/linux_sys.h"

namespace qv::kit {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kBars = 6;

// The text of each status, as the unit that refused last set it.
class StatusTexts {
 public:
  void Set(uint32_t status, std::string text) { texts_[status] = std::move(text); }
  const char* Get(uint32_t status) const {
    auto it = texts_.find(status);
    return it == texts_.end() ? nullptr : it->second.c_str();
  }

 private:
  std::map<uint32_t, std::string> texts_;
};

// "3F8" for 0x3F8.
std::string HexAddr(uint64_t a);

// One PCI function as sysfs describes it.
struct SysCard {
  std::string name;  // "0000:02:03.0"
  uint32_t domain = 0, bus = 0, dev = 0, fn = 0;
  WdPciSlot slot{};
  WdPciId id{};
  uint32_t subsystem = 0;
  uint32_t class_code = 0;
  uint32_t revision = 0;
  struct Bar {
    uint32_t kind = kAddrNone;
    uint64_t start = 0, size = 0;
    // The firmware left the BAR without addresses (IORESOURCE_UNSET or
    // IORESOURCE_DISABLED): kind stays none, and the card cannot be used.
    bool unassigned = false;
    bool io = false;  // of the unassigned BAR: an I/O BAR
  } bars[kBars];
  uint32_t num_bars = 0;
};

// Why a card cannot be used because a BAR has no addresses ("" when every
// BAR is assigned): the BAR, its kind and what to do.
std::string UnassignedText(const SysCard& c);

bool SameSlot(const WdPciSlot& a, const WdPciSlot& b);

// The sysfs and VFIO look-ups shared by the backend's units and the probe.
class SysView {
 public:
  explicit SysView(const LinuxConfig& c) : cfg_(c), sys_(c.sys ? *c.sys : RealSysCalls()) {}
  SysCalls& Sys() { return sys_; }
  const LinuxConfig& Cfg() const { return cfg_; }

  std::string DevicesDir() const { return cfg_.sysfs_root + "/bus/pci/devices"; }
  std::string CardDir(const SysCard& c) const { return DevicesDir() + "/" + c.name; }

  // A small sysfs or proc file as text, up to 64 KiB ("" when it cannot be read).
  std::string ReadText(const std::string& path);
  bool ReadNumber(const std::string& path, uint64_t* v);

  // "0000:02:03.0" into the card's domain, bus, device and function.
  static bool ParseName(const std::string& name, SysCard* c);
  bool LoadCard(const std::string& name, SysCard* c);
  // Every PCI function, by domain, bus, device and function.
  std::vector<SysCard> Scan();
  // The card at a slot of the kit, read from its own folder.
  bool FindCard(const WdPciSlot& slot, SysCard* out);

  // The card's IOMMU group number; false when it has none.
  bool Group(const SysCard& c, int* group);
  // The card's driver ("" none).
  std::string Driver(const SysCard& c);
  // The other cards of an IOMMU group, with their drivers when asked (only
  // those a foreign driver holds).
  std::string GroupOthers(const SysCard& c, int g, bool foreign_only);

  // Opens the group file of group g; the path tried last in *path. -1 with errno.
  int OpenGroup(int g, std::string* path);

 private:
  LinuxConfig cfg_;
  SysCalls& sys_;
};

struct Region {
  bool present = false;
  uint32_t flags = 0;
  uint64_t size = 0;
  uint64_t offset = 0;  // in the device file
};

// A card this program opened, through VFIO or through its resource files.
struct OpenCard {
  SysCard card;
  bool sysfs = false;  // reached through its sysfs resource files, not VFIO
  int group = -1;
  int device_fd = -1;
  Region bars[kBars];
  Region config;
  int resource_fd[kBars] = {-1, -1, -1, -1, -1, -1};  // sysfs: the resourceN files
  uint8_t* map[kBars] = {};                           // the mapping as the kernel gave it
  size_t map_len[kBars] = {};
  uint32_t map_skip[kBars] = {};  // sysfs: where the space starts in its first page
  int users = 0;
};

// A card bound to no driver, through <card>/resourceN: memory spaces mapped,
// I/O spaces read and written at the access width. kWdSuccess with oc's
// files and maps filled, else a status with its text and nothing held.
uint32_t OpenThroughSysfs(SysView& view, StatusTexts& texts, const SysCard& c, OpenCard* oc);
// Gives back the files and maps OpenThroughSysfs took.
void CloseSysfsSpaces(SysCalls& sys, OpenCard& oc);
// Whether a space of such a card can be reached.
bool SysfsReachable(const OpenCard& oc, uint32_t bar);
// One item of a space: the mapping for a memory space, one pread/pwrite of
// the width for an I/O space.
uint32_t SysfsAccess(SysCalls& sys, OpenCard& oc, uint32_t bar, uint64_t offset, unsigned width,
                     bool write, uint64_t* value);
// The configuration space through the card's sysfs config file.
uint32_t SysfsConfigRead(SysView& view, const SysCard& c, uint32_t offset, void* data,
                         uint32_t bytes);
uint32_t SysfsConfigWrite(SysView& view, StatusTexts& texts, const SysCard& c, uint32_t offset,
                          const void* data, uint32_t bytes);

}  // namespace qv::kit
