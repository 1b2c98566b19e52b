#include "platform/kit/linux_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace qv::kit {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kBars = 6;
// I/O addresses handed out for DMA buffers: below 4 GiB (the bridges take
// 32-bit addresses) and clear of the x86 interrupt window at 0xFEE00000.
constexpr uint64_t kIovaFirst = 0x10000000;
constexpr uint64_t kIovaEnd = 0xF0000000;
constexpr unsigned long kIoResourceIo = 0x100;
constexpr unsigned long kIoResourceMem = 0x200;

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
  } bars[kBars];
  uint32_t num_bars = 0;
};

bool SameSlot(const WdPciSlot& a, const WdPciSlot& b) {
  return a.bus == b.bus && a.slot == b.slot && a.function == b.function;
}

}  // namespace

// The scaler cards carry subsystem 0x1171; the step-motor, detector-control
// and photon-counting cards the subsystem ids 0x1200..0x12FF.
bool SuiteFamilyCard(uint32_t vendor, uint32_t subsystem) {
  const uint32_t sub_id = subsystem >> 16;
  if (vendor != 0x10B5 && vendor != 0x11E3) return false;
  return subsystem == 0x117110B5 || (sub_id >= 0x1200 && sub_id <= 0x12FF);
}

namespace {

class LinuxBackend;

// The sysfs and VFIO look-ups shared by the backend and the probe.
class SysView {
 public:
  explicit SysView(const LinuxConfig& c) : cfg_(c), sys_(c.sys ? *c.sys : RealSysCalls()) {}
  SysCalls& Sys() { return sys_; }
  const LinuxConfig& Cfg() const { return cfg_; }

  std::string DevicesDir() const { return cfg_.sysfs_root + "/bus/pci/devices"; }
  std::string CardDir(const SysCard& c) const { return DevicesDir() + "/" + c.name; }

  // A small sysfs file as text ("" when it cannot be read).
  std::string ReadText(const std::string& path) {
    int fd = sys_.Open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    char buf[4096];
    ssize_t n = sys_.Pread(fd, buf, sizeof buf - 1, 0);
    sys_.Close(fd);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
  }
  bool ReadNumber(const std::string& path, uint64_t* v) {
    std::string t = ReadText(path);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(t.c_str(), &end, 0);
    if (errno != 0 || end == t.c_str()) return false;
    *v = n;
    return true;
  }

  static bool ParseName(const std::string& name, SysCard* c) {
    unsigned d = 0, b = 0, s = 0, f = 0;
    char tail = 0;
    if (std::sscanf(name.c_str(), "%x:%x:%x.%x%c", &d, &b, &s, &f, &tail) != 4) return false;
    if (b > 0xFF || s > 0x1F || f > 7 || d > 0xFFFF) return false;
    c->name = name;
    c->domain = d;
    c->bus = b;
    c->dev = s;
    c->fn = f;
    c->slot = WdPciSlot{KitBus(d, b), s, f};
    return true;
  }

  bool LoadCard(const std::string& name, SysCard* c) {
    if (!ParseName(name, c)) return false;
    const std::string dir = CardDir(*c);
    uint64_t v = 0, d = 0, sv = 0, sd = 0, cls = 0, rev = 0;
    if (!ReadNumber(dir + "/vendor", &v) || !ReadNumber(dir + "/device", &d)) return false;
    ReadNumber(dir + "/subsystem_vendor", &sv);
    ReadNumber(dir + "/subsystem_device", &sd);
    ReadNumber(dir + "/class", &cls);
    ReadNumber(dir + "/revision", &rev);
    c->id = WdPciId{static_cast<uint32_t>(v & 0xFFFF), static_cast<uint32_t>(d & 0xFFFF)};
    c->subsystem = static_cast<uint32_t>(((sd & 0xFFFF) << 16) | (sv & 0xFFFF));
    c->class_code = static_cast<uint32_t>(cls);
    c->revision = static_cast<uint32_t>(rev);
    // The resource table: "start end flags" per line, BARs 0..5 first.
    const std::string res = ReadText(dir + "/resource");
    size_t pos = 0;
    for (uint32_t i = 0; i < kBars && pos < res.size(); ++i) {
      size_t eol = res.find('\n', pos);
      if (eol == std::string::npos) eol = res.size();
      unsigned long long start = 0, end = 0, flags = 0;
      if (std::sscanf(res.substr(pos, eol - pos).c_str(), "%llx %llx %llx", &start, &end, &flags) ==
              3 &&
          end > start) {
        SysCard::Bar& bar = c->bars[i];
        bar.kind = (flags & kIoResourceIo)    ? kAddrIo
                   : (flags & kIoResourceMem) ? kAddrMem
                                              : kAddrNone;
        if (bar.kind != kAddrNone) {
          bar.start = start;
          bar.size = end - start + 1;
          c->num_bars = i + 1;
        }
      }
      pos = eol + 1;
    }
    return true;
  }

  std::vector<SysCard> Scan() {
    std::vector<SysCard> cards;
    DIR* d = ::opendir(DevicesDir().c_str());
    if (!d) return cards;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      SysCard c;
      if (LoadCard(e->d_name, &c)) cards.push_back(std::move(c));
    }
    ::closedir(d);
    std::sort(cards.begin(), cards.end(), [](const SysCard& a, const SysCard& b) {
      if (a.domain != b.domain) return a.domain < b.domain;
      if (a.bus != b.bus) return a.bus < b.bus;
      if (a.dev != b.dev) return a.dev < b.dev;
      return a.fn < b.fn;
    });
    return cards;
  }

  // The card at a slot of the kit, read from its own folder.
  bool FindCard(const WdPciSlot& slot, SysCard* out) {
    if (slot.slot > 0x1F || slot.function > 7) return false;
    char name[32];
    std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", slot.bus >> 8, slot.bus & 0xFF, slot.slot,
                  slot.function);
    return LoadCard(name, out);
  }

  // The card's IOMMU group number; false (status set) when it has none.
  bool Group(const SysCard& c, int* group) {
    std::string target;
    if (!sys_.ReadLink(CardDir(c) + "/iommu_group", &target)) return false;
    const size_t slash = target.find_last_of('/');
    const std::string n = slash == std::string::npos ? target : target.substr(slash + 1);
    char* end = nullptr;
    long g = std::strtol(n.c_str(), &end, 10);
    if (n.empty() || *end != '\0' || g < 0) return false;
    *group = static_cast<int>(g);
    return true;
  }
  std::string Driver(const SysCard& c) {
    std::string target;
    if (!sys_.ReadLink(CardDir(c) + "/driver", &target)) return {};
    const size_t slash = target.find_last_of('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
  }

  // Opens the group file of group g; the path tried last in *path. -1 with errno.
  int OpenGroup(int g, std::string* path) {
    *path = cfg_.vfio_dir + "/" + std::to_string(g);
    int fd = sys_.Open(path->c_str(), O_RDWR);
    if (fd < 0 && errno == ENOENT) {
      const std::string noiommu = cfg_.vfio_dir + "/noiommu-" + std::to_string(g);
      fd = sys_.Open(noiommu.c_str(), O_RDWR);
      if (fd >= 0 || errno != ENOENT) *path = noiommu;
      if (fd < 0 && errno == ENOENT) errno = ENOENT;
    }
    return fd;
  }

 private:
  LinuxConfig cfg_;
  SysCalls& sys_;
};

// A status from a failed open of a group file.
uint32_t GroupOpenStatus(int err) {
  switch (err) {
    case EBUSY:
      return kWdVfioGroupBusy;
    case EACCES:
    case EPERM:
      return kWdVfioGroupAccess;
    case ENOENT:
      return kWdNotBoundToVfio;
    default:
      return kWdVfioFailed;
  }
}

struct Region {
  bool present = false;
  uint32_t flags = 0;
  uint64_t size = 0;
  uint64_t offset = 0;  // in the device file
};

struct OpenCard {
  SysCard card;
  int group = -1;
  int device_fd = -1;
  Region bars[kBars];
  Region config;
  uint8_t* map[kBars] = {};
  size_t map_len[kBars] = {};
  int users = 0;
};

struct GroupRef {
  int fd = -1;
  int users = 0;
};

struct DmaMapping {
  uint64_t iova = 0;
  uint64_t size = 0;
  OpenCard* card = nullptr;
};

class LinuxBackend final : public Backend {
 public:
  explicit LinuxBackend(LinuxConfig config) : view_(config) { OpenContainer(); }
  ~LinuxBackend() override { CloseAll(); }

  const char* Name() const override { return "linux"; }

  bool KernelAvailable() override { return container_ >= 0; }

  uint32_t KernelVersion(char* text, size_t size) override {
    if (text && size)
      std::snprintf(text, size, "VFIO API %d (vfio-pci, %s)", api_,
                    noiommu_ ? "no-IOMMU mode: no DMA" : "type-1 IOMMU");
    // The drivers ask for the kit level they were built for.
    return container_ >= 0 ? 1230 : 0;
  }

  uint32_t PciScan(uint32_t vendor, uint32_t device, std::vector<ScanEntry>* found) override {
    found->clear();
    for (const SysCard& c : view_.Scan()) {
      if (vendor && c.id.vendor != vendor) continue;
      if (device && c.id.device != device) continue;
      found->push_back(ScanEntry{c.id, c.slot});
    }
    return kWdSuccess;
  }

  uint32_t PciCardInfo(WdPciCardInfo* info) override {
    SysCard c;
    if (!view_.FindCard(info->slot, &c)) return kWdDeviceNotFound;
    FillInfo(c, info);
    return kWdSuccess;
  }

  uint32_t PciConfigRead(const WdPciSlot& slot, uint32_t offset, void* data,
                         uint32_t bytes) override {
    if (offset >= 256 || bytes > 256 - offset) return kWdInvalidParameter;
    if (OpenCard* oc = OpenAt(slot)) {
      if (!oc->config.present) return kWdVfioFailed;
      ssize_t n = view_.Sys().Pread(oc->device_fd, data, bytes,
                                    static_cast<off_t>(oc->config.offset + offset));
      return n == static_cast<ssize_t>(bytes) ? kWdSuccess : kWdVfioFailed;
    }
    SysCard c;
    if (!view_.FindCard(slot, &c)) return kWdDeviceNotFound;
    int fd = view_.Sys().Open((view_.CardDir(c) + "/config").c_str(), O_RDONLY);
    if (fd < 0) return errno == EACCES ? kWdConfigRestricted : kWdDeviceNotFound;
    ssize_t n = view_.Sys().Pread(fd, data, bytes, offset);
    view_.Sys().Close(fd);
    // Without privilege the kernel gives the first 64 bytes only.
    if (n != static_cast<ssize_t>(bytes)) return kWdConfigRestricted;
    return kWdSuccess;
  }

  uint32_t PciConfigWrite(const WdPciSlot& slot, uint32_t offset, const void* data,
                          uint32_t bytes) override {
    if (offset >= 256 || bytes > 256 - offset) return kWdInvalidParameter;
    if (OpenCard* oc = OpenAt(slot)) {
      if (!oc->config.present) return kWdVfioFailed;
      ssize_t n = view_.Sys().Pwrite(oc->device_fd, data, bytes,
                                     static_cast<off_t>(oc->config.offset + offset));
      return n == static_cast<ssize_t>(bytes) ? kWdSuccess : kWdVfioFailed;
    }
    SysCard c;
    if (!view_.FindCard(slot, &c)) return kWdDeviceNotFound;
    int fd = view_.Sys().Open((view_.CardDir(c) + "/config").c_str(), O_WRONLY);
    if (fd < 0) return kWdConfigRestricted;
    ssize_t n = view_.Sys().Pwrite(fd, data, bytes, offset);
    view_.Sys().Close(fd);
    return n == static_cast<ssize_t>(bytes) ? kWdSuccess : kWdConfigRestricted;
  }

  uint32_t DeviceOpen(WdcDevice* dev) override {
    if (container_ < 0) return kWdInvalidHandle;
    SysCard c;
    if (!view_.FindCard(dev->slot, &c)) return kWdDeviceNotFound;
    OpenCard* oc = nullptr;
    for (auto& o : cards_)
      if (o->card.name == c.name) oc = o.get();
    if (!oc) {
      uint32_t st = OpenThroughVfio(c, &oc);
      if (st != kWdSuccess) return st;
    }
    ++oc->users;
    WdPciCardInfo info;
    FillInfo(oc->card, &info);
    dev->id = info.id;
    dev->subsystem = info.subsystem;
    dev->num_spaces = info.num_spaces;
    for (uint32_t i = 0; i < kWdcMaxSpaces; ++i) {
      dev->spaces[i] = info.spaces[i];
      if (i < kBars && dev->spaces[i].kind != kAddrNone && !Reachable(*oc, i))
        dev->spaces[i].active = false;
      if (i < kBars) dev->spaces[i].user_addr = oc->map[i];
    }
    dev->backend_token = reinterpret_cast<uintptr_t>(oc);
    return kWdSuccess;
  }

  void DeviceClose(WdcDevice* dev) override {
    OpenCard* oc = CardOf(*dev);
    if (!oc) return;
    if (--oc->users <= 0) Release(oc);
  }

  uint32_t AddrRead(const WdcDevice& dev, uint32_t space, uint64_t offset, unsigned width,
                    uint64_t* value) override {
    OpenCard* oc = CardOf(dev);
    if (!oc || space >= kBars) return kWdInvalidHandle;
    return Access(*oc, space, offset, width, false, value);
  }

  uint32_t AddrWrite(const WdcDevice& dev, uint32_t space, uint64_t offset, unsigned width,
                     uint64_t value) override {
    OpenCard* oc = CardOf(dev);
    if (!oc || space >= kBars) return kWdInvalidHandle;
    return Access(*oc, space, offset, width, true, &value);
  }

  uint32_t PortTransfer(uint64_t port, unsigned width, bool write, uint8_t* data, uint32_t count,
                        bool auto_inc) override {
    return Transfer(kAddrIo, port, width, write, data, count, auto_inc);
  }

  uint32_t MemTransfer(uint64_t addr, unsigned width, bool write, uint8_t* data, uint32_t count,
                       bool auto_inc) override {
    return Transfer(kAddrMem, addr, width, write, data, count, auto_inc);
  }

  // Card registrations belong to the Windows kernel driver; nothing is held here.
  uint32_t CardUnregister(uint32_t) override { return kWdSuccess; }

  uint32_t DmaLock(WdcDevice* dev, void* buf, uint32_t bytes, bool contiguous,
                   std::vector<WdDmaPage>* pages, uint64_t* token) override {
    OpenCard* oc = dev ? CardOf(*dev) : nullptr;
    if (!oc) return kWdInvalidHandle;
    if (noiommu_) {
      SetText(kWdDmaNoIommu, "DMA refused: the card " + oc->card.name +
                                 " runs in no-IOMMU mode, where a buffer cannot be mapped for it");
      return kWdDmaNoIommu;
    }
    const uintptr_t host = reinterpret_cast<uintptr_t>(buf);
    const uintptr_t first = host & ~(kPage - 1);
    const uint64_t span = (host + bytes + kPage - 1) / kPage * kPage - first;
    uint64_t iova = 0;
    if (!AllocIova(span, &iova)) return kWdInsufficientResources;
    vfio_iommu_type1_dma_map map{};
    map.argsz = sizeof map;
    map.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
    map.vaddr = first;
    map.iova = iova;
    map.size = span;
    if (view_.Sys().Ioctl(container_, VFIO_IOMMU_MAP_DMA, &map) != 0) {
      const int err = errno;
      FreeIova(iova);
      SetText(kWdVfioFailed, std::string("The kernel refused to map a DMA buffer for the card (") +
                                 std::strerror(err) + ")");
      return err == ENOMEM ? kWdInsufficientResources : kWdVfioFailed;
    }
    EnableBusMaster(*oc);
    const uint64_t bus = iova + (host - first);
    pages->clear();
    if (contiguous) {
      pages->push_back(WdDmaPage{bus, bytes});
    } else {
      // Page by page as the caller's buffer crosses pages.
      uint64_t done = 0;
      while (done < bytes) {
        const uint64_t in_page = kPage - ((host + done) & (kPage - 1));
        const uint64_t n = std::min<uint64_t>(in_page, bytes - done);
        pages->push_back(WdDmaPage{bus + done, static_cast<uint32_t>(n)});
        done += n;
      }
    }
    dma_[iova] = DmaMapping{iova, span, oc};
    *token = iova;
    return kWdSuccess;
  }

  void DmaUnlock(uint64_t token) override {
    auto it = dma_.find(token);
    if (it == dma_.end()) return;
    Unmap(it->second);
    dma_.erase(it);
  }

  bool RuntimePortRead(uint32_t port, uint16_t* value) override {
    uint8_t b[2] = {};
    if (Transfer(kAddrIo, port, 2, false, b, 1, false) != kWdSuccess) return false;
    std::memcpy(value, b, 2);
    return true;
  }

  bool RuntimePortWrite(uint32_t port, uint16_t value) override {
    uint8_t b[2];
    std::memcpy(b, &value, 2);
    return Transfer(kAddrIo, port, 2, true, b, 1, false) == kWdSuccess;
  }

  const char* StatusText(uint32_t status) override {
    auto it = texts_.find(status);
    return it == texts_.end() ? nullptr : it->second.c_str();
  }

 private:
  void SetText(uint32_t status, std::string text) { texts_[status] = std::move(text); }

  void OpenContainer() {
    SysCalls& sys = view_.Sys();
    const std::string path = view_.Cfg().vfio_dir + "/vfio";
    container_ = sys.Open(path.c_str(), O_RDWR);
    if (container_ < 0) return;
    api_ = sys.Ioctl(container_, VFIO_GET_API_VERSION, nullptr);
    if (api_ != VFIO_API_VERSION) {
      sys.Close(container_);
      container_ = -1;
      return;
    }
    if (sys.Ioctl(container_, VFIO_CHECK_EXTENSION, reinterpret_cast<void*>(VFIO_TYPE1v2_IOMMU)) >
        0)
      iommu_type_ = VFIO_TYPE1v2_IOMMU;
    else if (sys.Ioctl(container_, VFIO_CHECK_EXTENSION,
                       reinterpret_cast<void*>(VFIO_TYPE1_IOMMU)) > 0)
      iommu_type_ = VFIO_TYPE1_IOMMU;
    else if (sys.Ioctl(container_, VFIO_CHECK_EXTENSION,
                       reinterpret_cast<void*>(VFIO_NOIOMMU_IOMMU)) > 0) {
      iommu_type_ = VFIO_NOIOMMU_IOMMU;
      noiommu_ = true;
    } else {
      sys.Close(container_);
      container_ = -1;
    }
  }

  static void FillInfo(const SysCard& c, WdPciCardInfo* info) {
    info->id = c.id;
    info->subsystem = c.subsystem;
    info->num_spaces = c.num_bars;
    for (uint32_t i = 0; i < kWdcMaxSpaces; ++i) info->spaces[i] = WdcAddrDesc{};
    for (uint32_t i = 0; i < c.num_bars && i < kWdcMaxSpaces; ++i) {
      WdcAddrDesc& d = info->spaces[i];
      d.kind = c.bars[i].kind;
      d.active = d.kind != kAddrNone;
      d.addr = c.bars[i].start;
      d.kernel_addr = c.bars[i].start;  // the port base for an I/O space
      d.size = c.bars[i].size;
    }
  }

  uint32_t OpenThroughVfio(const SysCard& c, OpenCard** out) {
    SysCalls& sys = view_.Sys();
    int g = -1;
    if (!view_.Group(c, &g)) {
      SetText(kWdNoIommuGroup, "The card " + c.name +
                                   " has no IOMMU group: turn the IOMMU on in the firmware and on "
                                   "the kernel command line (intel_iommu=on or amd_iommu=on)");
      return kWdNoIommuGroup;
    }
    if (view_.Driver(c) != "vfio-pci") {
      SetText(
          kWdNotBoundToVfio,
          "The card " + c.name + " is not bound to vfio-pci: bind it with scripts/bind-vfio.sh");
      return kWdNotBoundToVfio;
    }
    auto git = groups_.find(g);
    if (git == groups_.end()) {
      std::string path;
      int fd = view_.OpenGroup(g, &path);
      if (fd < 0) {
        const int err = errno;
        const uint32_t st = GroupOpenStatus(err);
        if (st == kWdVfioGroupBusy)
          SetText(st, "The card " + c.name + " is held by another program (" + path +
                          " is busy); it cannot be taken over while that program runs");
        else if (st == kWdVfioGroupAccess)
          SetText(st, "No access to " + path +
                          ": install the udev rules (scripts/install-udev.sh) and join group qv");
        else if (st == kWdNotBoundToVfio)
          SetText(st, "No " + path + " for the card " + c.name +
                          ": bind it to vfio-pci with scripts/bind-vfio.sh");
        else
          SetText(st, "Opening " + path + " failed: " + std::strerror(err));
        return st;
      }
      vfio_group_status status{};
      status.argsz = sizeof status;
      if (sys.Ioctl(fd, VFIO_GROUP_GET_STATUS, &status) != 0 ||
          !(status.flags & VFIO_GROUP_FLAGS_VIABLE)) {
        sys.Close(fd);
        SetText(kWdVfioGroupNotViable, "The IOMMU group " + std::to_string(g) + " of the card " +
                                           c.name + " holds devices not bound to vfio-pci");
        return kWdVfioGroupNotViable;
      }
      int container = container_;
      if (sys.Ioctl(fd, VFIO_GROUP_SET_CONTAINER, &container) != 0) {
        const int err = errno;
        sys.Close(fd);
        SetText(kWdVfioFailed, std::string("The card's group cannot join the VFIO container (") +
                                   std::strerror(err) + ")");
        return kWdVfioFailed;
      }
      if (!iommu_set_) {
        if (sys.Ioctl(container_, VFIO_SET_IOMMU, reinterpret_cast<void*>(iommu_type_)) != 0) {
          const int err = errno;
          sys.Ioctl(fd, VFIO_GROUP_UNSET_CONTAINER, nullptr);
          sys.Close(fd);
          SetText(kWdVfioFailed,
                  std::string("The VFIO container refused its IOMMU (") + std::strerror(err) + ")");
          return kWdVfioFailed;
        }
        iommu_set_ = true;
      }
      git = groups_.emplace(g, GroupRef{fd, 0}).first;
    }
    GroupRef& gr = git->second;
    char name[64];
    std::snprintf(name, sizeof name, "%s", c.name.c_str());
    int dfd = sys.Ioctl(gr.fd, VFIO_GROUP_GET_DEVICE_FD, name);
    if (dfd < 0) {
      const int err = errno;
      if (gr.users == 0) DropGroup(g);
      SetText(kWdVfioFailed, "The card " + c.name + " cannot be taken from its VFIO group (" +
                                 std::strerror(err) + ")");
      return err == EBUSY ? kWdVfioGroupBusy : kWdVfioFailed;
    }
    auto oc = std::make_unique<OpenCard>();
    oc->card = c;
    oc->group = g;
    oc->device_fd = dfd;
    ++gr.users;
    vfio_device_info di{};
    di.argsz = sizeof di;
    uint32_t regions = 0;
    if (sys.Ioctl(dfd, VFIO_DEVICE_GET_INFO, &di) == 0) regions = di.num_regions;
    for (uint32_t i = 0; i <= VFIO_PCI_CONFIG_REGION_INDEX && i < regions; ++i) {
      if (i > VFIO_PCI_BAR5_REGION_INDEX && i != VFIO_PCI_CONFIG_REGION_INDEX) continue;
      vfio_region_info ri{};
      ri.argsz = sizeof ri;
      ri.index = i;
      if (sys.Ioctl(dfd, VFIO_DEVICE_GET_REGION_INFO, &ri) != 0 || ri.size == 0) continue;
      Region r{true, ri.flags, ri.size, ri.offset};
      if (i == VFIO_PCI_CONFIG_REGION_INDEX) {
        oc->config = r;
        continue;
      }
      oc->bars[i] = r;
      // Memory spaces are mapped when the region allows it; the rest goes
      // through the region's reads and writes.
      if (c.bars[i].kind == kAddrMem && (ri.flags & VFIO_REGION_INFO_FLAG_MMAP)) {
        const size_t len = (ri.size + kPage - 1) / kPage * kPage;
        int prot = 0;
        if (ri.flags & VFIO_REGION_INFO_FLAG_READ) prot |= PROT_READ;
        if (ri.flags & VFIO_REGION_INFO_FLAG_WRITE) prot |= PROT_WRITE;
        void* m = sys.Mmap(len, prot, dfd, static_cast<off_t>(ri.offset));
        if (m != MAP_FAILED) {
          oc->map[i] = static_cast<uint8_t*>(m);
          oc->map_len[i] = len;
        }
      }
    }
    for (uint32_t i = 0; i < c.num_bars; ++i)
      if (c.bars[i].kind != kAddrNone && !Reachable(*oc, i))
        SetText(kWdBarNotMappable, "Address space " + std::to_string(i) + " of the card " + c.name +
                                       " can be neither mapped nor read through VFIO");
    *out = oc.get();
    cards_.push_back(std::move(oc));
    return kWdSuccess;
  }

  static bool Reachable(const OpenCard& oc, uint32_t bar) {
    const Region& r = oc.bars[bar];
    return oc.map[bar] ||
           (r.present && (r.flags & (VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE)));
  }

  void DropGroup(int g) {
    auto it = groups_.find(g);
    if (it == groups_.end()) return;
    view_.Sys().Ioctl(it->second.fd, VFIO_GROUP_UNSET_CONTAINER, nullptr);
    view_.Sys().Close(it->second.fd);
    groups_.erase(it);
    if (groups_.empty()) iommu_set_ = false;  // the container loses its IOMMU with its last group
  }

  void Release(OpenCard* oc) {
    SysCalls& sys = view_.Sys();
    for (auto it = dma_.begin(); it != dma_.end();) {
      if (it->second.card == oc) {
        Unmap(it->second);
        it = dma_.erase(it);
      } else {
        ++it;
      }
    }
    for (uint32_t i = 0; i < kBars; ++i)
      if (oc->map[i]) sys.Munmap(oc->map[i], oc->map_len[i]);
    sys.Close(oc->device_fd);
    auto git = groups_.find(oc->group);
    if (git != groups_.end() && --git->second.users <= 0) DropGroup(oc->group);
    for (auto it = cards_.begin(); it != cards_.end(); ++it)
      if (it->get() == oc) {
        cards_.erase(it);
        break;
      }
  }

  void CloseAll() {
    while (!cards_.empty()) Release(cards_.back().get());
    if (ports_fd_ >= 0) view_.Sys().Close(ports_fd_);
    ports_fd_ = -1;
    if (container_ >= 0) view_.Sys().Close(container_);
    container_ = -1;
  }

  OpenCard* CardOf(const WdcDevice& dev) {
    auto* p = reinterpret_cast<OpenCard*>(static_cast<uintptr_t>(dev.backend_token));
    for (auto& o : cards_)
      if (o.get() == p) return p;
    return nullptr;
  }

  OpenCard* OpenAt(const WdPciSlot& slot) {
    for (auto& o : cards_)
      if (SameSlot(o->card.slot, slot)) return o.get();
    return nullptr;
  }

  // One item of a BAR. The kit's accesses go through the region, so that
  // each is one access of the card of the given width, as the registers
  // behind a memory space want it (the mapping serves the drivers' own
  // window accesses); a space without region access goes through its mapping.
  uint32_t Access(OpenCard& oc, uint32_t bar, uint64_t offset, unsigned width, bool write,
                  uint64_t* value) {
    const SysCard::Bar& b = oc.card.bars[bar];
    if (b.kind == kAddrNone || offset > b.size || b.size - offset < width)
      return kWdInvalidParameter;
    const Region& r = oc.bars[bar];
    const uint32_t need = write ? VFIO_REGION_INFO_FLAG_WRITE : VFIO_REGION_INFO_FLAG_READ;
    if (r.present && (r.flags & need)) {
      const off_t at = static_cast<off_t>(r.offset + offset);
      if (write) {
        uint64_t v = *value;
        return view_.Sys().Pwrite(oc.device_fd, &v, width, at) == static_cast<ssize_t>(width)
                   ? kWdSuccess
                   : kWdVfioFailed;
      }
      uint64_t v = 0;
      if (view_.Sys().Pread(oc.device_fd, &v, width, at) != static_cast<ssize_t>(width)) {
        *value = ~0ull >> (64 - 8 * width);
        return kWdVfioFailed;
      }
      *value = v;
      return kWdSuccess;
    }
    uint8_t* m = oc.map[bar];
    if (!m) return kWdBarNotMappable;
    volatile uint8_t* p = m + offset;
    switch (width) {
      case 1:
        if (write)
          *p = static_cast<uint8_t>(*value);
        else
          *value = *p;
        break;
      case 2:
        if (write)
          *reinterpret_cast<volatile uint16_t*>(p) = static_cast<uint16_t>(*value);
        else
          *value = *reinterpret_cast<volatile uint16_t*>(p);
        break;
      case 4:
        if (write)
          *reinterpret_cast<volatile uint32_t*>(p) = static_cast<uint32_t>(*value);
        else
          *value = *reinterpret_cast<volatile uint32_t*>(p);
        break;
      default:
        if (write)
          *reinterpret_cast<volatile uint64_t*>(p) = *value;
        else
          *value = *reinterpret_cast<volatile uint64_t*>(p);
        break;
    }
    return kWdSuccess;
  }

  // The open card and BAR whose space of kind holds [addr, addr + bytes).
  OpenCard* Decode(uint32_t kind, uint64_t addr, uint64_t bytes, uint32_t* bar, uint64_t* off) {
    for (auto& o : cards_)
      for (uint32_t i = 0; i < o->card.num_bars; ++i) {
        const SysCard::Bar& b = o->card.bars[i];
        if (b.kind == kind && addr >= b.start && addr - b.start < b.size &&
            b.size - (addr - b.start) >= bytes) {
          *bar = i;
          *off = addr - b.start;
          return o.get();
        }
      }
    return nullptr;
  }

  // Whether a port lies in an I/O space of any PCI card of the machine
  // (looked up once: the resources do not move while the program runs).
  bool PciPort(uint64_t port) {
    if (!pci_io_known_) {
      for (const SysCard& c : view_.Scan())
        for (uint32_t i = 0; i < c.num_bars; ++i)
          if (c.bars[i].kind == kAddrIo) pci_io_.push_back({c.bars[i].start, c.bars[i].size});
      pci_io_known_ = true;
    }
    for (const auto& r : pci_io_)
      if (port >= r.first && port - r.first < r.second) return true;
    return false;
  }

  // count items of width bytes at addr (advancing with auto_inc): the whole
  // range inside one space of an open card, or ISA ports outside every PCI
  // card's I/O space; anything else is refused before any access.
  uint32_t Transfer(uint32_t kind, uint64_t addr, unsigned width, bool write, uint8_t* data,
                    uint32_t count, bool auto_inc) {
    const uint64_t span = auto_inc ? static_cast<uint64_t>(count) * width : width;
    uint32_t bar = 0;
    uint64_t off = 0;
    if (OpenCard* oc = Decode(kind, addr, span, &bar, &off)) {
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* item = data + static_cast<size_t>(i) * width;
        uint64_t v = 0;
        if (write) std::memcpy(&v, item, width);
        const uint32_t st = Access(
            *oc, bar, auto_inc ? off + static_cast<uint64_t>(i) * width : off, width, write, &v);
        if (st != kWdSuccess) return st;
        if (!write) std::memcpy(item, &v, width);
      }
      return kWdSuccess;
    }
    if (Decode(kind, addr, width, &bar, &off)) return kWdInvalidParameter;  // runs past the space
    if (kind == kAddrIo && addr + span <= 0x10000 && !PciPort(addr) && !PciPort(addr + span - 1)) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t a = auto_inc ? addr + static_cast<uint64_t>(i) * width : addr;
        const uint32_t st =
            IsaPort(static_cast<uint32_t>(a), width, write, data + static_cast<size_t>(i) * width);
        if (st != kWdSuccess) return st;
      }
      return kWdSuccess;
    }
    SetText(kWdNoOpenDevice,
            "The address 0x" + HexAddr(addr) + " belongs to no card opened by this program");
    return kWdNoOpenDevice;
  }

  static std::string HexAddr(uint64_t a) {
    char b[24];
    std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(a));
    return b;
  }

  // A port of an ISA card: the processor's I/O instructions once ioperm
  // granted the port's block, else /dev/port.
  uint32_t IsaPort(uint32_t port, unsigned width, bool write, uint8_t* item) {
    SysCalls& sys = view_.Sys();
    const uint32_t block = port / kPortBlock;
    const uint32_t last_block = (port + width - 1) / kPortBlock;
    bool granted = true;
    for (uint32_t b = block; b <= last_block; ++b) {
      if (!ioperm_blocks_.count(b)) {
        if (!ioperm_refused_ && sys.Ioperm(b * kPortBlock, kPortBlock, 1) == 0)
          ioperm_blocks_.emplace(b, true);
        else
          ioperm_refused_ = true;
      }
      if (!ioperm_blocks_.count(b)) granted = false;
    }
    if (granted) {
      uint32_t v = 0;
      if (write) {
        std::memcpy(&v, item, width);
        sys.PortOut(port, width, v);
      } else {
        v = sys.PortIn(port, width);
        std::memcpy(item, &v, width);
      }
      return kWdSuccess;
    }
    if (ports_fd_ < 0 && !port_device_refused_) {
      ports_fd_ = sys.Open(view_.Cfg().port_device.c_str(), O_RDWR);
      if (ports_fd_ < 0) port_device_refused_ = true;
    }
    if (ports_fd_ >= 0) {
      const ssize_t n = write ? sys.Pwrite(ports_fd_, item, width, port)
                              : sys.Pread(ports_fd_, item, width, port);
      if (n == static_cast<ssize_t>(width)) return kWdSuccess;
    }
    SetText(kWdPortAccessDenied, "The port 0x" + HexAddr(port) +
                                     " cannot be reached: ISA ports need CAP_SYS_RAWIO (ioperm) "
                                     "or access to " +
                                     view_.Cfg().port_device);
    return kWdPortAccessDenied;
  }

  void EnableBusMaster(OpenCard& oc) {
    if (!oc.config.present) return;
    uint16_t cmd = 0;
    SysCalls& sys = view_.Sys();
    const off_t at = static_cast<off_t>(oc.config.offset + 4);
    if (sys.Pread(oc.device_fd, &cmd, 2, at) != 2) return;
    if (cmd & 0x4) return;
    cmd = static_cast<uint16_t>(cmd | 0x4);
    sys.Pwrite(oc.device_fd, &cmd, 2, at);
  }

  bool AllocIova(uint64_t span, uint64_t* iova) {
    // First fit between the mappings (kept by address), a guard page apart.
    uint64_t at = kIovaFirst;
    for (const auto& [start, m] : dma_) {
      if (start >= at + span + kPage) break;
      at = std::max(at, start + m.size + kPage);
    }
    if (at + span > kIovaEnd) return false;
    *iova = at;
    return true;
  }
  void FreeIova(uint64_t) {}

  void Unmap(const DmaMapping& m) {
    vfio_iommu_type1_dma_unmap un{};
    un.argsz = sizeof un;
    un.iova = m.iova;
    un.size = m.size;
    view_.Sys().Ioctl(container_, VFIO_IOMMU_UNMAP_DMA, &un);
  }

  static constexpr uint32_t kPortBlock = 0x400;

  SysView view_;
  int container_ = -1;
  int api_ = 0;
  int iommu_type_ = VFIO_TYPE1_IOMMU;
  bool noiommu_ = false;
  bool iommu_set_ = false;
  std::map<int, GroupRef> groups_;
  std::vector<std::unique_ptr<OpenCard>> cards_;
  std::map<uint64_t, DmaMapping> dma_;
  std::map<uint32_t, std::string> texts_;
  std::map<uint32_t, bool> ioperm_blocks_;
  bool ioperm_refused_ = false;
  int ports_fd_ = -1;
  bool port_device_refused_ = false;
  bool pci_io_known_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> pci_io_;
};

}  // namespace

std::string LinuxBackendProbe(const LinuxConfig& config, bool* found) {
  SysView view(config);
  *found = false;
  std::string why;
  bool usable = false;
  for (const SysCard& c : view.Scan()) {
    if (!SuiteFamilyCard(c.id.vendor, c.subsystem)) continue;
    *found = true;
    int g = -1;
    std::string reason;
    if (!view.Group(c, &g)) {
      reason = "has no IOMMU group (IOMMU off in the firmware or on the kernel command line)";
    } else if (view.Driver(c) != "vfio-pci") {
      reason = "is not bound to vfio-pci (scripts/bind-vfio.sh binds it)";
    } else {
      std::string path;
      int fd = view.OpenGroup(g, &path);
      if (fd >= 0) {
        view.Sys().Close(fd);
        usable = true;
        continue;
      }
      if (errno == EBUSY) {
        usable = true;  // held by another program: the drivers report it as in use
        continue;
      }
      reason = errno == EACCES || errno == EPERM
                   ? "has no access to " + path + " (group qv)"
                   : "cannot open " + path + ": " + std::strerror(errno);
    }
    if (why.empty()) why = "card " + c.name + " " + reason;
  }
  if (usable) return {};
  if (!*found) return {};
  const std::string path = config.vfio_dir + "/vfio";
  SysCalls& sys = view.Sys();
  int fd = sys.Open(path.c_str(), O_RDWR);
  if (fd < 0) return "no " + path + " (vfio-pci module not loaded): " + why;
  sys.Close(fd);
  return why;
}

std::unique_ptr<Backend> MakeLinuxBackend(LinuxConfig config) {
  return std::make_unique<LinuxBackend>(std::move(config));
}

}  // namespace qv::kit
