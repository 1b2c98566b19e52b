#include "platform/kit/linux_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace qv::kit {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kBars = 6;
// I/O addresses handed out for DMA buffers: below 4 GiB (the bridges take
// 32-bit addresses) and clear of the x86 interrupt window at 0xFEE00000,
// inside the ranges the IOMMU reports.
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

std::string SetupScript(const std::string& name) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string installed = dir + "/../libexec/qv/" + name;
    if (::access(installed.c_str(), X_OK) == 0) {
      char real[4096];
      if (::realpath(installed.c_str(), real)) return real;
      return installed;
    }
  }
  return "scripts/" + name;
}

namespace {

class LinuxBackend;

// The generations of the backends' ISA windows, so that a thread's note of
// the windows it was granted never matches another backend's.
std::atomic<uint64_t> isa_generations{0};

// The sysfs and VFIO look-ups shared by the backend and the probe.
class SysView {
 public:
  explicit SysView(const LinuxConfig& c) : cfg_(c), sys_(c.sys ? *c.sys : RealSysCalls()) {}
  SysCalls& Sys() { return sys_; }
  const LinuxConfig& Cfg() const { return cfg_; }

  std::string DevicesDir() const { return cfg_.sysfs_root + "/bus/pci/devices"; }
  std::string CardDir(const SysCard& c) const { return DevicesDir() + "/" + c.name; }

  // A small sysfs or proc file as text, up to 64 KiB ("" when it cannot be read).
  std::string ReadText(const std::string& path) {
    int fd = sys_.Open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while (text.size() < 0x10000 &&
           (n = sys_.Pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
      text.append(buf, static_cast<size_t>(n));
    sys_.Close(fd);
    return text;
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

// A valid range [first, last] of the IOMMU's I/O addresses.
struct IovaRange {
  uint64_t first, last;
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

  // The kit's device is there wherever VFIO or the port instructions are:
  // ISA ports and cards bound to no driver need no VFIO.
  bool KernelAvailable() override { return container_ >= 0 || view_.Sys().HasPortIo(); }

  // "VFIO API 0 (type-1 IOMMU); 0000:02:03.0 VFIO, 0000:02:05.0 sysfs":
  // the IOMMU mode once a group joined the container, and the way to each
  // card of the suite in this machine.
  uint32_t KernelVersion(char* text, size_t size) override {
    if (text && size) {
      std::string t = container_ >= 0 ? "VFIO API " + std::to_string(api_) : "no VFIO";
      if (iommu_set_) t += noiommu_ ? " (no-IOMMU mode: no DMA)" : " (type-1 IOMMU)";
      const std::string ways = Ways();
      t += ways.empty() ? "; no PCI card of the suite" : "; " + ways;
      std::snprintf(text, size, "%s", t.c_str());
    }
    // The drivers ask for the kit level they were built for.
    return KernelAvailable() ? 1230 : 0;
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
    if (OpenCard* oc = OpenAt(slot); oc && !oc->sysfs) {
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
    if (OpenCard* oc = OpenAt(slot); oc && !oc->sysfs) {
      if (!oc->config.present) return kWdVfioFailed;
      ssize_t n = view_.Sys().Pwrite(oc->device_fd, data, bytes,
                                     static_cast<off_t>(oc->config.offset + offset));
      return n == static_cast<ssize_t>(bytes) ? kWdSuccess : kWdVfioFailed;
    }
    SysCard c;
    if (!view_.FindCard(slot, &c)) return kWdDeviceNotFound;
    // Writing a card's sysfs config file needs CAP_SYS_ADMIN.
    int fd = view_.Sys().Open((view_.CardDir(c) + "/config").c_str(), O_WRONLY);
    if (fd < 0) {
      SetText(kWdConfigRestricted, "The configuration space of the card " + c.name +
                                       " cannot be written without CAP_SYS_ADMIN; bind the "
                                       "card to vfio-pci (" + SetupScript("bind-vfio.sh") +
                                       ") to write it");
      return kWdConfigRestricted;
    }
    ssize_t n = view_.Sys().Pwrite(fd, data, bytes, offset);
    view_.Sys().Close(fd);
    return n == static_cast<ssize_t>(bytes) ? kWdSuccess : kWdConfigRestricted;
  }

  uint32_t DeviceOpen(WdcDevice* dev) override {
    SysCard c;
    if (!view_.FindCard(dev->slot, &c)) return kWdDeviceNotFound;
    OpenCard* oc = nullptr;
    for (auto& o : cards_)
      if (o->card.name == c.name) oc = o.get();
    if (!oc) {
      // The way to the card follows its driver: vfio-pci's cards through
      // VFIO, a card bound to no driver through its own sysfs resource files.
      const std::string driver = view_.Driver(c);
      uint32_t st = kWdSuccess;
      if (driver == "vfio-pci") {
        st = OpenThroughVfio(c, &oc);
      } else if (driver.empty()) {
        st = OpenThroughSysfs(c, &oc);
      } else {
        SetText(kWdNotBoundToVfio, "The card " + c.name + " is driven by the kernel's " + driver +
                                       ": bind it to vfio-pci with " +
                                       SetupScript("bind-vfio.sh") + " " + c.name);
        st = kWdNotBoundToVfio;
      }
      if (st != kWdSuccess) return st;
      NoteWay(*oc);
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
      if (i < kBars) dev->spaces[i].user_addr = oc->map[i] ? oc->map[i] + oc->map_skip[i] : nullptr;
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

  // An ISA card's window: not on the system's ports nor a kernel driver's
  // (the kernel's table, where it shows the addresses), not on a PCI card's
  // I/O space; ioperm grants exactly its ports.
  uint32_t IsaPortsRegister(uint32_t base, uint32_t size) override {
    const uint32_t last = base + size - 1;
    for (const auto& [first, end] : isa_)
      if (base >= first && last <= end) return kWdSuccess;
    std::string owner = SystemPortsOwner(base, last);
    for (const auto& [start, bytes] : PciIo())
      if (owner.empty() && base < start + bytes && start <= last) owner = "a PCI card's I/O space";
    if (!owner.empty()) {
      SetText(kWdPortsOfTheSystem, "The ISA window 0x" + HexAddr(base) + "-0x" + HexAddr(last) +
                                       " lies on the ports of " + owner +
                                       ": set the card's base address to free ports");
      return kWdPortsOfTheSystem;
    }
    if (view_.Sys().Ioperm(base, size, 1) != 0) {
      SetText(kWdPortAccessDenied, PortRightText(base, errno));
      return kWdPortAccessDenied;
    }
    isa_.push_back({base, last});
    isa_generation_ = ++isa_generations;
    return kWdSuccess;
  }

  uint32_t DmaLock(WdcDevice* dev, void* buf, uint32_t bytes, bool contiguous,
                   std::vector<WdDmaPage>* pages, uint64_t* token) override {
    OpenCard* oc = dev ? CardOf(*dev) : nullptr;
    if (!oc) return kWdInvalidHandle;
    if (oc->sysfs) {
      SetText(kWdDmaNeedsVfio, "DMA refused: the card " + oc->card.name +
                                   " is reached through its sysfs resource files, which give no "
                                   "DMA; bind it to vfio-pci (" + SetupScript("bind-vfio.sh") +
                                   ") on a machine with the IOMMU on");
      return kWdDmaNeedsVfio;
    }
    if (noiommu_) {
      SetText(kWdDmaNoIommu, "DMA refused: the card " + oc->card.name +
                                 " runs in no-IOMMU mode, where a buffer cannot be mapped for it");
      return kWdDmaNoIommu;
    }
    const uintptr_t host = reinterpret_cast<uintptr_t>(buf);
    const uintptr_t first = host & ~(kPage - 1);
    const uint64_t span = (host + bytes + kPage - 1) / kPage * kPage - first;
    uint64_t iova = 0;
    if (!AllocIova(span, &iova)) {
      SetText(kWdInsufficientResources,
              "No room for a DMA buffer of " + std::to_string(bytes) +
                  " bytes in the card's IOMMU address ranges below 4 GiB");
      return kWdInsufficientResources;
    }
    vfio_iommu_type1_dma_map map{};
    map.argsz = sizeof map;
    map.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
    map.vaddr = first;
    map.iova = iova;
    map.size = span;
    if (view_.Sys().Ioctl(container_, VFIO_IOMMU_MAP_DMA, &map) != 0) {
      const int err = errno;
      if (err == ENOMEM) {
        // vfio_iommu_type1 pins the buffer's pages against RLIMIT_MEMLOCK.
        SetText(kWdInsufficientResources,
                "The DMA buffer of " + std::to_string(span >> 10) +
                    " KiB cannot be locked in memory: the locked-memory limit (RLIMIT_MEMLOCK, "
                    "8 MiB by default) is reached; raise it with 'ulimit -l' (e.g. a memlock "
                    "line in /etc/security/limits.conf) or LimitMEMLOCK= for a systemd service");
        return kWdInsufficientResources;
      }
      SetText(kWdVfioFailed, std::string("The kernel refused to map a DMA buffer for the card (") +
                                 std::strerror(err) + ")");
      return kWdVfioFailed;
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

  // The container only: which IOMMU driver serves it is asked once a group
  // joined, because an empty container answers for every driver the kernel
  // has loaded (type 1 loads with vfio, IOMMU or not).
  void OpenContainer() {
    SysCalls& sys = view_.Sys();
    const std::string path = view_.Cfg().vfio_dir + "/vfio";
    container_ = sys.Open(path.c_str(), O_RDWR);
    if (container_ < 0) return;
    api_ = sys.Ioctl(container_, VFIO_GET_API_VERSION, nullptr);
    if (api_ != VFIO_API_VERSION) {
      sys.Close(container_);
      container_ = -1;
    }
  }

  // The container's IOMMU, chosen among the drivers its groups allow; its
  // valid I/O address ranges. false with the status text set.
  bool ChooseIommu() {
    SysCalls& sys = view_.Sys();
    const auto has = [&](int type) {
      return sys.Ioctl(container_, VFIO_CHECK_EXTENSION, reinterpret_cast<void*>(type)) > 0;
    };
    int type = 0;
    if (has(VFIO_TYPE1v2_IOMMU))
      type = VFIO_TYPE1v2_IOMMU;
    else if (has(VFIO_TYPE1_IOMMU))
      type = VFIO_TYPE1_IOMMU;
    else if (has(VFIO_NOIOMMU_IOMMU))
      type = VFIO_NOIOMMU_IOMMU;
    if (type == 0 || sys.Ioctl(container_, VFIO_SET_IOMMU, reinterpret_cast<void*>(type)) != 0) {
      const int err = type == 0 ? ENODEV : errno;
      SetText(kWdVfioFailed, std::string("The VFIO container takes no IOMMU for the card (") +
                                 std::strerror(err) + ")");
      return false;
    }
    noiommu_ = type == VFIO_NOIOMMU_IOMMU;
    iova_.clear();
    if (!noiommu_) ReadIovaRanges();
    return true;
  }

  // VFIO_IOMMU_GET_INFO with its capability chain: the ranges DMA maps must
  // lie in (the whole 32-bit space when the kernel gives none).
  void ReadIovaRanges() {
    SysCalls& sys = view_.Sys();
    std::vector<uint64_t> buf(sizeof(vfio_iommu_type1_info) / 8 + 1, 0);
    for (int tries = 0; tries < 2; ++tries) {
      auto* info = reinterpret_cast<vfio_iommu_type1_info*>(buf.data());
      info->argsz = static_cast<uint32_t>(buf.size() * 8);
      if (sys.Ioctl(container_, VFIO_IOMMU_GET_INFO, info) != 0) break;
      if (info->argsz > buf.size() * 8) {
        buf.assign(info->argsz / 8 + 1, 0);
        continue;
      }
      if (!(info->flags & VFIO_IOMMU_INFO_CAPS) || info->cap_offset == 0) break;
      const auto* base = reinterpret_cast<const uint8_t*>(buf.data());
      const size_t total = buf.size() * 8;
      uint32_t at = info->cap_offset;
      for (int hops = 0; at && at + sizeof(vfio_info_cap_header) <= total && hops < 16; ++hops) {
        const auto* h = reinterpret_cast<const vfio_info_cap_header*>(base + at);
        if (h->id == VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE &&
            at + sizeof(vfio_iommu_type1_info_cap_iova_range) <= total) {
          const auto* r = reinterpret_cast<const vfio_iommu_type1_info_cap_iova_range*>(h);
          for (uint32_t i = 0; i < r->nr_iovas; ++i) {
            const size_t end = at + sizeof *r + (i + 1) * sizeof(vfio_iova_range);
            if (end > total) break;
            iova_.push_back({r->iova_ranges[i].start, r->iova_ranges[i].end});
          }
        }
        at = h->next;
      }
      break;
    }
    if (iova_.empty()) iova_.push_back({0, 0xFFFFFFFFull});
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
    if (container_ < 0) {
      SetText(kWdNotBoundToVfio, "No " + view_.Cfg().vfio_dir +
                                     "/vfio for the card " + c.name +
                                     " (the vfio-pci module is not loaded): load it with "
                                     "'modprobe vfio-pci' or bind the card with " +
                                     SetupScript("bind-vfio.sh"));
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
          SetText(st, BusyText(c, g, path));
        else if (st == kWdVfioGroupAccess && err == EPERM &&
                 path.find("noiommu-") != std::string::npos)
          SetText(st, "No access to " + path +
                          ": a no-IOMMU group opens only for a program with CAP_SYS_RAWIO "
                          "(group qv is not enough): turn the IOMMU on, or run the program "
                          "with that right (setcap cap_sys_rawio+ep <program>)");
        else if (st == kWdVfioGroupAccess)
          SetText(st, "No access to " + path + ": install the udev rules (" +
                          SetupScript("install-udev.sh") + ") and join group qv");
        else if (st == kWdNotBoundToVfio)
          SetText(st, "No " + path + " for the card " + c.name + ": bind it to vfio-pci with " +
                          SetupScript("bind-vfio.sh"));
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
                                           c.name + " holds devices driven by other drivers (" +
                                           GroupOthers(c, g, true) +
                                           "): bind them to vfio-pci or to no driver");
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
      // The IOMMU is chosen with the first group in the container.
      if (!iommu_set_) {
        if (!ChooseIommu()) {
          sys.Ioctl(fd, VFIO_GROUP_UNSET_CONTAINER, nullptr);
          sys.Close(fd);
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
    NoteHolder(g, c.name);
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

  // A card bound to no driver, through <card>/resourceN: memory spaces
  // mapped, I/O spaces read and written at the access width. No IOMMU
  // group, container or privilege beyond the files' group (udev rules).
  uint32_t OpenThroughSysfs(const SysCard& c, OpenCard** out) {
    SysCalls& sys = view_.Sys();
    auto oc = std::make_unique<OpenCard>();
    oc->card = c;
    oc->sysfs = true;
    for (uint32_t i = 0; i < c.num_bars; ++i) {
      if (c.bars[i].kind == kAddrNone) continue;
      const std::string path = view_.CardDir(c) + "/resource" + std::to_string(i);
      const int fd = sys.Open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        for (uint32_t j = 0; j < i; ++j) {
          if (oc->map[j]) sys.Munmap(oc->map[j], oc->map_len[j]);
          if (oc->resource_fd[j] >= 0) sys.Close(oc->resource_fd[j]);
        }
        if (err == EACCES || err == EPERM) {
          SetText(kWdVfioGroupAccess, "No access to " + path + ": install the udev rules (" +
                                          SetupScript("install-udev.sh") +
                                          ") and join group qv");
          return kWdVfioGroupAccess;
        }
        SetText(kWdBarNotMappable, "Opening " + path + " failed: " + std::strerror(err));
        return kWdBarNotMappable;
      }
      oc->resource_fd[i] = fd;
      if (c.bars[i].kind != kAddrMem) continue;
      // The mapping starts at the page that holds the space.
      const uint32_t skip = static_cast<uint32_t>(c.bars[i].start & (kPage - 1));
      const size_t len = (skip + c.bars[i].size + kPage - 1) / kPage * kPage;
      void* m = sys.Mmap(len, PROT_READ | PROT_WRITE, fd, 0);
      if (m == MAP_FAILED) {
        SetText(kWdBarNotMappable, "Address space " + std::to_string(i) + " of the card " +
                                       c.name + " cannot be mapped through " + path + " (" +
                                       std::strerror(errno) + ")");
        continue;
      }
      oc->map[i] = static_cast<uint8_t*>(m);
      oc->map_len[i] = len;
      oc->map_skip[i] = skip;
    }
    *out = oc.get();
    cards_.push_back(std::move(oc));
    return kWdSuccess;
  }

  uint32_t SysfsAccess(OpenCard& oc, uint32_t bar, uint64_t offset, unsigned width, bool write,
                       uint64_t* value) {
    SysCalls& sys = view_.Sys();
    if (oc.card.bars[bar].kind == kAddrMem) {
      if (!oc.map[bar]) return kWdBarNotMappable;
      uint8_t* p = oc.map[bar] + oc.map_skip[bar] + offset;
      if (write)
        sys.MmioWrite(p, width, *value);
      else
        *value = sys.MmioRead(p, width);
      return kWdSuccess;
    }
    // pci-sysfs moves 1, 2 or 4 bytes of an I/O space as one access.
    if (width == 8) return kWdInvalidParameter;
    const int fd = oc.resource_fd[bar];
    uint64_t v = write ? *value : 0;
    const ssize_t n = write ? sys.Pwrite(fd, &v, width, static_cast<off_t>(offset))
                            : sys.Pread(fd, &v, width, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(width)) {
      if (!write) *value = ~0ull >> (64 - 8 * width);
      return kWdBarNotMappable;
    }
    if (!write) *value = v;
    return kWdSuccess;
  }

  // How a card of the suite is reached, by its driver.
  static const char* Way(const std::string& driver) {
    if (driver == "vfio-pci") return "VFIO";
    if (driver.empty()) return "sysfs";
    return nullptr;
  }

  // "0000:02:03.0 VFIO, 0000:02:05.0 sysfs, 0000:04:01.0 driver plx_pci".
  std::string Ways() {
    std::string out;
    for (const SysCard& c : view_.Scan()) {
      if (!SuiteCard(c.id.vendor, c.id.device, c.subsystem)) continue;
      const std::string driver = view_.Driver(c);
      const char* way = Way(driver);
      if (!out.empty()) out += ", ";
      out += c.name + " " + (way ? way : "driver " + driver);
    }
    return out;
  }

  // One line on standard error per card, the first time this program opens it.
  void NoteWay(const OpenCard& oc) {
    if (!noted_.insert(oc.card.name).second) return;
    std::fprintf(stderr, "qv kit: card %s reached through %s\n", oc.card.name.c_str(),
                 oc.sysfs ? "its sysfs resource files (no DMA)"
                 : noiommu_ ? "VFIO in no-IOMMU mode (no DMA)"
                            : "VFIO (type-1 IOMMU)");
  }

  // The other cards of an IOMMU group, with their drivers when asked.
  std::string GroupOthers(const SysCard& c, int g, bool foreign_only) {
    std::string out;
    for (const SysCard& o : view_.Scan()) {
      int og = -1;
      if (o.name == c.name || !view_.Group(o, &og) || og != g) continue;
      const std::string d = view_.Driver(o);
      if (foreign_only && (d.empty() || d == "vfio-pci")) continue;
      if (!out.empty()) out += ", ";
      out += o.name + (foreign_only ? " (" + d + ")" : "");
    }
    return out;
  }

  // Who holds a group: a note beside the group lock of the program that opened it.
  std::string HolderNote(int g) const {
    return view_.Cfg().holder_dir + "/qv-vfio-group-" + std::to_string(g);
  }
  void NoteHolder(int g, const std::string& opened, const std::string& closed = "") {
    if (!opened.empty()) holder_cards_[g].insert(opened);
    if (!closed.empty()) holder_cards_[g].erase(closed);
    std::string comm = "program";
    if (std::FILE* f = std::fopen("/proc/self/comm", "r")) {
      char b[64] = "";
      if (std::fgets(b, sizeof b, f)) comm = std::string(b, std::strcspn(b, "\n"));
      std::fclose(f);
    }
    std::string text = std::to_string(::getpid()) + " " + comm;
    for (const std::string& n : holder_cards_[g]) text += " " + n;
    text += "\n";
    // The folder may be shared by every user (/tmp): the note is never
    // written through a link, nor into a file that another user owns or that
    // has a second name, so a planted name cannot make us truncate a file.
    const int fd = ::open(HolderNote(g).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        ::ftruncate(fd, 0) == 0) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      (void)n;  // the note only helps a later refusal name the holder
    }
    ::close(fd);
  }
  // Why a group file is busy: the program that holds it and its cards, as
  // its note says, or the group's other cards.
  std::string BusyText(const SysCard& c, int g, const std::string& path) {
    std::string program, cards;
    const int fd = ::open(HolderNote(g).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (!f && fd >= 0) ::close(fd);
    if (f) {
      char b[512] = "";
      long pid = 0;
      char comm[64] = "";
      int used = 0;
      if (std::fgets(b, sizeof b, f) && std::sscanf(b, "%ld %63s %n", &pid, comm, &used) >= 2 &&
          pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
        program = std::string(comm) + " (pid " + std::to_string(pid) + ")";
        cards = std::string(b + used);
        cards.erase(cards.find_last_not_of(" \n") + 1);
      }
      std::fclose(f);
    }
    if (program.empty()) cards = GroupOthers(c, g, false);
    if (cards.empty() || (" " + cards + " ").find(" " + c.name + " ") != std::string::npos)
      return "The card " + c.name + " is held by " +
             (program.empty() ? "another program" : program + ", which holds the card " + cards) +
             " (" + path + " is busy); it cannot be taken over while that program runs";
    return "The card " + c.name + " shares its IOMMU group " + std::to_string(g) + " (" + path +
           ", busy) with the card " + cards + ", held by " +
           (program.empty() ? "another program" : program) +
           "; VFIO gives a group to one program: run both cards in that program, or bind both "
           "to no driver (" + SetupScript("bind-vfio.sh") +
           " --sysfs) to reach them through sysfs (no DMA)";
  }

  static bool Reachable(const OpenCard& oc, uint32_t bar) {
    if (oc.sysfs)
      return oc.card.bars[bar].kind == kAddrMem ? oc.map[bar] != nullptr : oc.resource_fd[bar] >= 0;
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
    std::remove(HolderNote(g).c_str());
    holder_cards_.erase(g);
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
    for (uint32_t i = 0; i < kBars; ++i) {
      if (oc->map[i]) sys.Munmap(oc->map[i], oc->map_len[i]);
      if (oc->resource_fd[i] >= 0) sys.Close(oc->resource_fd[i]);
    }
    if (!oc->sysfs) {
      sys.Close(oc->device_fd);
      auto git = groups_.find(oc->group);
      if (git != groups_.end() && --git->second.users <= 0)
        DropGroup(oc->group);
      else
        NoteHolder(oc->group, "", oc->card.name);
    }
    for (auto it = cards_.begin(); it != cards_.end(); ++it)
      if (it->get() == oc) {
        cards_.erase(it);
        break;
      }
  }

  void CloseAll() {
    while (!cards_.empty()) Release(cards_.back().get());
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
    if (oc.sysfs) return SysfsAccess(oc, bar, offset, width, write, value);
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
  const std::vector<std::pair<uint64_t, uint64_t>>& PciIo() {
    if (!pci_io_known_) {
      for (const SysCard& c : view_.Scan())
        for (uint32_t i = 0; i < c.num_bars; ++i)
          if (c.bars[i].kind == kAddrIo) pci_io_.push_back({c.bars[i].start, c.bars[i].size});
      pci_io_known_ = true;
    }
    return pci_io_;
  }
  bool PciPort(uint64_t port) {
    for (const auto& r : PciIo())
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
    if (kind == kAddrIo && InIsaWindow(addr, span)) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t a = auto_inc ? addr + static_cast<uint64_t>(i) * width : addr;
        const uint32_t st =
            IsaPort(static_cast<uint32_t>(a), width, write, data + static_cast<size_t>(i) * width);
        if (st != kWdSuccess) return st;
      }
      return kWdSuccess;
    }
    if (kind == kAddrIo && !PciPort(addr) && !PciPort(addr + span - 1)) {
      SetText(kWdPortNotRegistered, "The port 0x" + HexAddr(addr) +
                                        " belongs to no card of this program's settings (no ISA "
                                        "window holds it): it is left alone");
      return kWdPortNotRegistered;
    }
    SetText(kWdNoOpenDevice,
            "The address 0x" + HexAddr(addr) + " belongs to no card opened by this program");
    return kWdNoOpenDevice;
  }

  bool InIsaWindow(uint64_t addr, uint64_t span) const {
    for (const auto& [first, last] : isa_)
      if (addr >= first && addr + span - 1 <= last) return true;
    return false;
  }

  // Who holds ports [first, last]: the system board and the PCI
  // configuration ports always, else what the kernel's table names ("" none).
  std::string SystemPortsOwner(uint32_t first, uint32_t last) {
    if (first <= 0xFF) return "the system board (DMA, interrupt and timer chips, keyboard, clock)";
    if (first <= 0xCFF && last >= 0xCF8) return "the PCI configuration mechanism (0xCF8-0xCFF)";
    // /proc/ioports: "  0060-0060 : keyboard", nested by indentation; the
    // addresses read as 0 without CAP_SYS_ADMIN. The bridges' windows
    // ("PCI Bus ...") hold free ports.
    const std::string table = view_.ReadText(view_.Cfg().ioports);
    size_t at = 0;
    while (at < table.size()) {
      size_t eol = table.find('\n', at);
      if (eol == std::string::npos) eol = table.size();
      const std::string line = table.substr(at, eol - at);
      at = eol + 1;
      unsigned long a = 0, b = 0;
      int name_at = 0;
      if (std::sscanf(line.c_str(), " %lx-%lx : %n", &a, &b, &name_at) < 2 || name_at == 0) continue;
      const std::string name = line.substr(static_cast<size_t>(name_at));
      if ((a == 0 && b == 0) || name.rfind("PCI Bus", 0) == 0) continue;
      if (first <= b && a <= last) return "\"" + name + "\" (/proc/ioports)";
    }
    return {};
  }

  std::string PortRightText(uint32_t port, int err) const {
    return "The port 0x" + HexAddr(port) + " cannot be reached: ISA ports need the right "
           "CAP_SYS_RAWIO (" + std::strerror(err) +
           "); give it to the program with 'sudo setcap cap_sys_rawio+ep <program>'";
  }

  static std::string HexAddr(uint64_t a) {
    char b[24];
    std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(a));
    return b;
  }

  // A port of a registered ISA window: the processor's I/O instructions.
  // ioperm's grant is the calling thread's, so a thread that has not seen
  // the latest windows asks for them first. (/dev/port is no way round: it
  // needs the same CAP_SYS_RAWIO and moves a 16- or 32-bit access as single
  // bytes, which 16-bit ISA registers do not answer as one access.)
  uint32_t IsaPort(uint32_t port, unsigned width, bool write, uint8_t* item) {
    SysCalls& sys = view_.Sys();
    thread_local std::map<const void*, uint64_t> seen;
    uint64_t& mine = seen[this];
    if (mine != isa_generation_) {
      for (const auto& [first, last] : isa_)
        if (sys.Ioperm(first, last - first + 1, 1) != 0) {
          SetText(kWdPortAccessDenied, PortRightText(port, errno));
          return kWdPortAccessDenied;
        }
      mine = isa_generation_;
    }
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
    // First fit between the mappings (kept by address), a guard page apart,
    // inside one of the IOMMU's valid ranges and below kIovaEnd.
    for (const IovaRange& r : iova_) {
      const uint64_t lo = std::max<uint64_t>(kIovaFirst, (r.first + kPage - 1) & ~(kPage - 1));
      const uint64_t hi = std::min<uint64_t>(kIovaEnd, r.last == ~0ull ? ~0ull : r.last + 1);
      if (lo >= hi) continue;
      uint64_t at = lo;
      for (const auto& [start, m] : dma_) {
        if (start + m.size + kPage <= at) continue;
        if (start >= at + span + kPage) break;
        at = std::max(at, start + m.size + kPage);
      }
      if (at < hi && hi - at >= span) {
        *iova = at;
        return true;
      }
    }
    return false;
  }

  void Unmap(const DmaMapping& m) {
    vfio_iommu_type1_dma_unmap un{};
    un.argsz = sizeof un;
    un.iova = m.iova;
    un.size = m.size;
    view_.Sys().Ioctl(container_, VFIO_IOMMU_UNMAP_DMA, &un);
  }

  SysView view_;
  int container_ = -1;
  int api_ = 0;
  bool noiommu_ = false;
  std::vector<IovaRange> iova_;
  bool iommu_set_ = false;
  std::map<int, GroupRef> groups_;
  std::vector<std::unique_ptr<OpenCard>> cards_;
  std::map<uint64_t, DmaMapping> dma_;
  std::map<uint32_t, std::string> texts_;
  std::vector<std::pair<uint32_t, uint32_t>> isa_;  // the registered ISA windows [first, last]
  uint64_t isa_generation_ = 0;  // unique in the process (isa_generations)
  std::set<std::string> noted_;
  std::map<int, std::set<std::string>> holder_cards_;
  bool pci_io_known_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> pci_io_;
};

}  // namespace

std::string LinuxBackendProbe(const LinuxConfig& config, bool* found) {
  SysView view(config);
  SysCalls& sys = view.Sys();
  *found = false;
  std::string why;
  for (const SysCard& c : view.Scan()) {
    if (!SuiteCard(c.id.vendor, c.id.device, c.subsystem)) continue;
    *found = true;
    const std::string driver = view.Driver(c);
    std::string reason;
    if (driver.empty()) {
      // Bound to no driver: its resource files.
      for (uint32_t i = 0; i < c.num_bars && reason.empty(); ++i) {
        if (c.bars[i].kind == kAddrNone) continue;
        const std::string path = view.CardDir(c) + "/resource" + std::to_string(i);
        const int fd = sys.Open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0)
          sys.Close(fd);
        else
          reason = "has no access to " + path + " (" + SetupScript("install-udev.sh") +
                   " gives it to group qv)";
      }
    } else if (driver != "vfio-pci") {
      reason = "is driven by " + driver + " (" + SetupScript("bind-vfio.sh") +
               " binds it to vfio-pci)";
    } else {
      int g = -1;
      std::string path;
      int fd = -1;
      if (!view.Group(c, &g)) {
        reason = "has no IOMMU group";
      } else if ((fd = view.OpenGroup(g, &path)) >= 0) {
        sys.Close(fd);
      } else if (errno != EBUSY) {  // busy: held by another program, which the drivers report
        const int err = errno;
        const int container = err == ENOENT ? sys.Open((config.vfio_dir + "/vfio").c_str(), O_RDWR) : -1;
        if (container >= 0) sys.Close(container);
        if (err == ENOENT && container < 0)
          reason = "has no " + config.vfio_dir + "/vfio (vfio-pci module not loaded)";
        else if (err == EACCES || err == EPERM)
          reason = "has no access to " + path + " (group qv)";
        else
          reason = "cannot open " + path + ": " + std::strerror(err);
      }
    }
    if (!reason.empty() && why.empty()) why = "card " + c.name + " " + reason;
  }
  return why;
}

std::unique_ptr<Backend> MakeLinuxBackend(LinuxConfig config) {
  return std::make_unique<LinuxBackend>(std::move(config));
}

}  // namespace qv::kit
