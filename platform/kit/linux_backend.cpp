/*
 * Serves the kit's card, port, memory and DMA calls on Linux, choosing between VFIO and the sysfs
 * resource files by the driver each PCI card is bound to. Opening a device finds or creates a
 * shared OpenCard in cards_, and its address goes back as the device's token. Later calls look
 * that token up, check the range and take the way the card was opened. Transfers by raw address
 * carry no token: they are matched to the BARs of open cards first, then to registered ISA
 * windows. Several refusals leave a message in texts_, which StatusText hands out. A separate
 * probe walks the same choice of ways without a backend.
 */
#include "platform/kit/linux_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "platform/kit/linux_isa.h"
#include "platform/kit/linux_notes.h"
#include "platform/kit/linux_sysfs.h"
#include "platform/kit/linux_vfio.h"

namespace qv::kit {

std::string SetupScript(SysCalls& sys, const std::string& name) {
  std::string exe;
  if (sys.ReadLink("/proc/self/exe", &exe)) {
    // For a program at /opt/qv/bin/tool, dir is /opt/qv/bin and the candidate is
    // /opt/qv/bin/../libexec/qv/<name>. RealPath only tidies that to /opt/qv/libexec/qv/<name> for
    // the message; if it fails, the untidied path is still usable.
    const std::string dir = exe.substr(0, exe.find_last_of('/'));
    const std::string installed = dir + "/../libexec/qv/" + name;
    if (sys.Access(installed.c_str(), X_OK) == 0) {
      std::string real;
      return sys.RealPath(installed, &real) ? real : installed;
    }
  }
  return "scripts/" + name;
}

namespace {

// The backend's table of operations over its units: the sysfs view and the
// resource files (linux_sysfs), VFIO and DMA (linux_vfio), the holder notes
// (linux_notes) and the ISA windows (linux_isa). It keeps the cards this
// program opened and maps the kernel's port and memory transfers to them.
class LinuxBackend final : public Backend {
 public:
  explicit LinuxBackend(LinuxConfig config)
      : view_(config), notes_(view_), vfio_(view_, texts_, notes_), isa_(view_, texts_) {}
  // Release erases the card from cards_, so the loop ends. It runs in the destructor's body
  // because closing a card needs view_ and vfio_, which are destroyed only afterwards.
  ~LinuxBackend() override {
    while (!cards_.empty()) Release(cards_.back().get());
  }

  const char* Name() const override { return "linux"; }

  // The kit's device is there wherever VFIO or the port instructions are:
  // ISA ports and cards bound to no driver need no VFIO.
  bool KernelAvailable() override { return vfio_.Available() || view_.Sys().HasPortIo(); }

  // "VFIO API 0 (type-1 IOMMU); 0000:02:03.0 VFIO, 0000:02:05.0 sysfs":
  // the IOMMU mode once a group joined the container, and the way to each
  // card of the suite in this machine.
  uint32_t KernelVersion(char* text, size_t size) override {
    // A null or zero-sized buffer skips only the description; the level is returned either way. A
    // description too long for the buffer is cut by snprintf.
    if (text && size) {
      std::string t = vfio_.Mode();
      const std::string ways = Ways();
      t += ways.empty() ? "; no PCI card of the suite" : "; " + ways;
      std::snprintf(text, size, "%s", t.c_str());
    }
    // The drivers ask for the kit level they were built for.
    return KernelAvailable() ? 1230 : 0;
  }

  // A vendor or device of 0 matches any. No match is still kWdSuccess, with an empty list, so
  // callers must look at found.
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
    // offset is tested first so that 256 - offset cannot wrap. Offset 252 with 4 bytes passes and
    // with 5 is refused; a sum such as offset + bytes could overflow and slip through.
    if (offset >= 256 || bytes > 256 - offset) return kWdInvalidParameter;
    // Only a card this program holds through VFIO is read through its VFIO device. A card that is
    // not open, or is open through sysfs, is looked up in the scan and read through sysfs.
    if (OpenCard* oc = OpenAt(slot); oc && !oc->sysfs)
      return vfio_.Config(*oc, offset, data, bytes, false);
    SysCard c;
    if (!view_.FindCard(slot, &c)) return kWdDeviceNotFound;
    return SysfsConfigRead(view_, c, offset, data, bytes);
  }

  uint32_t PciConfigWrite(const WdPciSlot& slot, uint32_t offset, const void* data,
                          uint32_t bytes) override {
    if (offset >= 256 || bytes > 256 - offset) return kWdInvalidParameter;
    // Config takes one non-const buffer for both directions, hence the cast; the last argument
    // selects the write.
    if (OpenCard* oc = OpenAt(slot); oc && !oc->sysfs)
      return vfio_.Config(*oc, offset, const_cast<void*>(data), bytes, true);
    SysCard c;
    if (!view_.FindCard(slot, &c)) return kWdDeviceNotFound;
    return SysfsConfigWrite(view_, texts_, c, offset, data, bytes);
  }

  // Opens are shared: a second open of the same card finds the first one's OpenCard by name and
  // only raises its user count. On failure dev is left untouched and no user is counted.
  uint32_t DeviceOpen(WdcDevice* dev) override {
    SysCard c;
    if (!view_.FindCard(dev->slot, &c)) return kWdDeviceNotFound;
    OpenCard* oc = nullptr;
    for (auto& o : cards_)
      if (o->card.name == c.name) oc = o.get();
    if (!oc) {
      const uint32_t st = OpenWay(c, &oc);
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
      // A BAR that exists but cannot be reached the way this card was opened keeps its kind,
      // address and size and is only marked inactive.
      if (i < kBars && dev->spaces[i].kind != kAddrNone && !Reachable(*oc, i))
        dev->spaces[i].active = false;
      // The program's address of a BAR is the start of its mapping moved on by map_skip. It is
      // null for a BAR without a mapping; adding the skip to a null map would give a pointer that
      // looks valid.
      if (i < kBars) dev->spaces[i].user_addr = oc->map[i] ? oc->map[i] + oc->map_skip[i] : nullptr;
    }
    // The token is the OpenCard's address as a number. CardOf checks it against cards_ on each
    // use, so it is not followed blindly.
    dev->backend_token = reinterpret_cast<uintptr_t>(oc);
    return kWdSuccess;
  }

  void DeviceClose(WdcDevice* dev) override {
    OpenCard* oc = CardOf(*dev);
    if (!oc) return;
    // The last user to close releases the card and its mappings, so every user_addr handed out for
    // it is dead from then on.
    if (--oc->users <= 0) Release(oc);
  }

  uint32_t AddrRead(const WdcDevice& dev, uint32_t space, uint64_t offset, unsigned width,
                    uint64_t* value) override {
    OpenCard* oc = CardOf(dev);
    // Access indexes the card's bars with space unchecked, so the bound has to be enforced here.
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

  uint32_t IsaPortsRegister(uint32_t base, uint32_t size) override {
    return isa_.Register(base, size);
  }

  uint32_t DmaLock(WdcDevice* dev, void* buf, uint32_t bytes, bool contiguous,
                   std::vector<WdDmaPage>* pages, uint64_t* token) override {
    // A null dev ends as kWdInvalidHandle, like a token that matches no open card.
    OpenCard* oc = dev ? CardOf(*dev) : nullptr;
    if (!oc) return kWdInvalidHandle;
    if (oc->sysfs) {
      texts_.Set(kWdDmaNeedsVfio, "DMA refused: the card " + oc->card.name +
                                      " is reached through its sysfs resource files, which give "
                                      "no DMA; bind it to vfio-pci (" +
                                      SetupScript(view_.Sys(), "bind-vfio.sh") +
                                      ") on a machine with the IOMMU on");
      return kWdDmaNeedsVfio;
    }
    return vfio_.DmaLock(*oc, buf, bytes, contiguous, pages, token);
  }

  void DmaUnlock(uint64_t token) override { vfio_.DmaUnlock(token); }

  bool RuntimePortRead(uint32_t port, uint16_t* value) override {
    uint8_t b[2] = {};
    // One 16-bit item at a fixed port. It passes the same ownership checks as any transfer, and
    // value is written only on success.
    if (Transfer(kAddrIo, port, 2, false, b, 1, false) != kWdSuccess) return false;
    std::memcpy(value, b, 2);
    return true;
  }

  bool RuntimePortWrite(uint32_t port, uint16_t value) override {
    uint8_t b[2];
    std::memcpy(b, &value, 2);
    return Transfer(kAddrIo, port, 2, true, b, 1, false) == kWdSuccess;
  }

  const char* StatusText(uint32_t status) override { return texts_.Get(status); }

 private:
  static void FillInfo(const SysCard& c, WdPciCardInfo* info) {
    info->id = c.id;
    info->subsystem = c.subsystem;
    info->num_spaces = c.num_bars;
    // Clearing every entry first keeps leftovers of the caller's structure from showing up as
    // spaces beyond the card's own BARs.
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

  // The way to the card follows its driver: vfio-pci's cards through VFIO,
  // a card bound to no driver through its own sysfs resource files.
  uint32_t OpenWay(const SysCard& c, OpenCard** out) {
    // An unassigned BAR rules out both ways, so it is checked before the driver and before
    // anything is opened.
    if (const std::string why = UnassignedText(c); !why.empty()) {
      texts_.Set(kWdNoResourcesOnDevice, why);
      return kWdNoResourcesOnDevice;
    }
    const std::string driver = view_.Driver(c);
    // The OpenCard stays local until opening succeeds; on an error it is destroyed here and cards_
    // never sees it.
    auto oc = std::make_unique<OpenCard>();
    uint32_t st = kWdSuccess;
    if (driver == "vfio-pci") {
      st = vfio_.Open(c, oc.get());
    } else if (driver.empty()) {
      st = OpenThroughSysfs(view_, texts_, c, oc.get());
    } else {
      texts_.Set(kWdNotBoundToVfio, "The card " + c.name + " is driven by the kernel's " + driver +
                                        ": bind it to vfio-pci with " +
                                        SetupScript(view_.Sys(), "bind-vfio.sh") + " " + c.name);
      st = kWdNotBoundToVfio;
    }
    if (st != kWdSuccess) return st;
    *out = oc.get();
    // The pointer given to the caller stays valid: moving the unique_ptr, or the vector growing
    // later, moves the ownership and not the OpenCard itself.
    cards_.push_back(std::move(oc));
    return kWdSuccess;
  }

  bool Reachable(const OpenCard& oc, uint32_t bar) const {
    return oc.sysfs ? SysfsReachable(oc, bar) : vfio_.Reachable(oc, bar);
  }

  void Release(OpenCard* oc) {
    // The card must be closed before the erase below, which destroys the OpenCard holding what the
    // close needs.
    if (oc->sysfs)
      CloseSysfsSpaces(view_.Sys(), *oc);
    else
      vfio_.Close(*oc);
    for (auto it = cards_.begin(); it != cards_.end(); ++it)
      if (it->get() == oc) {
        cards_.erase(it);
        // The erase invalidates the iterator, so the loop must stop here.
        break;
      }
  }

  OpenCard* CardOf(const WdcDevice& dev) {
    // p is only compared until a match is found, never dereferenced, so a zero or unknown token
    // yields null.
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

  // One item of a BAR, by the way the card is reached.
  uint32_t Access(OpenCard& oc, uint32_t bar, uint64_t offset, unsigned width, bool write,
                  uint64_t* value) {
    const SysCard::Bar& b = oc.card.bars[bar];
    // Written with a subtraction so that a huge offset cannot wrap. In a BAR of 0x100 bytes a
    // 4-byte item fits at 0xFC (4 left) but not at 0xFE (2 left).
    if (b.kind == kAddrNone || offset > b.size || b.size - offset < width)
      return kWdInvalidParameter;
    if (oc.sysfs) return SysfsAccess(view_.Sys(), oc, bar, offset, width, write, value);
    return vfio_.Access(oc, bar, offset, width, write, value);
  }

  // The open card and BAR whose space of kind holds [addr, addr + bytes).
  OpenCard* Decode(uint32_t kind, uint64_t addr, uint64_t bytes, uint32_t* bar, uint64_t* off) {
    for (auto& o : cards_)
      for (uint32_t i = 0; i < o->card.num_bars; ++i) {
        const SysCard::Bar& b = o->card.bars[i];
        // The order matters: addr >= start makes the subtraction valid, and the offset being below
        // size makes the next one valid. With a BAR at 0xE000 of size 0x100, address 0xE0F8 and 8
        // bytes match at offset 0xF8, while 12 bytes do not.
        if (b.kind == kind && addr >= b.start && addr - b.start < b.size &&
            b.size - (addr - b.start) >= bytes) {
          *bar = i;
          *off = addr - b.start;
          return o.get();
        }
      }
    return nullptr;
  }

  // count items of width bytes at addr (advancing with auto_inc): the whole
  // range inside one space of an open card, or ISA ports outside every PCI
  // card's I/O space; anything else is refused before any access.
  uint32_t Transfer(uint32_t kind, uint64_t addr, unsigned width, bool write, uint8_t* data,
                    uint32_t count, bool auto_inc) {
    // Eight 4-byte items span 32 bytes when advancing, but 4 when all go to one address, as with a
    // FIFO register. The multiplication is done in 64 bits because 0x40000000 items of 4 bytes
    // would wrap to 0 in 32.
    const uint64_t span = auto_inc ? static_cast<uint64_t>(count) * width : width;
    uint32_t bar = 0;
    uint64_t off = 0;
    if (OpenCard* oc = Decode(kind, addr, span, &bar, &off)) {
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* item = data + static_cast<size_t>(i) * width;
        // Items narrower than 8 bytes fill only the first bytes of v, so the rest must start as
        // zero. width must not exceed the size of v.
        uint64_t v = 0;
        if (write) std::memcpy(&v, item, width);
        const uint32_t st = Access(
            *oc, bar, auto_inc ? off + static_cast<uint64_t>(i) * width : off, width, write, &v);
        // A failure stops the run at once; items already moved stay moved, and the caller is not
        // told how many.
        if (st != kWdSuccess) return st;
        if (!write) std::memcpy(item, &v, width);
      }
      return kWdSuccess;
    }
    // Asking again for a single item tells a range that starts in a BAR but is too long from an
    // address of no open card. At 0xE0F8 in the BAR above, three advancing 4-byte items end here.
    if (Decode(kind, addr, width, &bar, &off)) return kWdInvalidParameter;  // runs past the space
    if (kind == kAddrIo && isa_.InWindow(addr, span)) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t a = auto_inc ? addr + static_cast<uint64_t>(i) * width : addr;
        // The narrowing loses nothing for an address inside a window, since windows are kept with
        // 32-bit bounds.
        const uint32_t st = isa_.Port(static_cast<uint32_t>(a), width, write,
                                      data + static_cast<size_t>(i) * width);
        if (st != kWdSuccess) return st;
      }
      return kWdSuccess;
    }
    // Both ends are tested, so a range touching a PCI card's I/O space at either end gets the
    // message about a card not opened, and only ports away from PCI get the one about ISA windows.
    if (kind == kAddrIo && !isa_.PciPort(addr) && !isa_.PciPort(addr + span - 1)) {
      texts_.Set(kWdPortNotRegistered, "The port 0x" + HexAddr(addr) +
                                           " belongs to no card of this program's settings (no "
                                           "ISA window holds it): it is left alone");
      return kWdPortNotRegistered;
    }
    texts_.Set(kWdNoOpenDevice,
               "The address 0x" + HexAddr(addr) + " belongs to no card opened by this program");
    return kWdNoOpenDevice;
  }

  // How a card of the suite is reached, by its driver.
  static const char* Way(const std::string& driver) {
    // Must agree with the choice in OpenWay, or the version text would promise a way that opening
    // does not take. Null stands for a driver that serves neither way.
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
    // noted_ is not cleared when a card is released, so closing and reopening it prints nothing
    // more.
    if (!noted_.insert(oc.card.name).second) return;
    std::fprintf(stderr, "qv kit: card %s reached through %s\n", oc.card.name.c_str(),
                 oc.sysfs          ? "its sysfs resource files (no DMA)"
                 : vfio_.NoIommu() ? "VFIO in no-IOMMU mode (no DMA)"
                                   : "VFIO (type-1 IOMMU)");
  }

  // The order of these members matters: vfio_ and isa_ are built from references to the ones above
  // them, and destruction in reverse order keeps those alive for as long as they are needed.
  SysView view_;
  StatusTexts texts_;
  HolderNotes notes_;
  Vfio vfio_;
  IsaPorts isa_;
  // Held by pointer because tokens and local OpenCard pointers must survive the vector growing or
  // shrinking.
  std::vector<std::unique_ptr<OpenCard>> cards_;
  std::set<std::string> noted_;
};

}  // namespace

// Looks at every card of the suite but returns only the first trouble met. An empty result with
// found set therefore means that no card showed a trouble.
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
    // Checked before the driver, as in OpenWay, so the probe and a real open give the same reason
    // for the same card.
    if (const std::string unassigned = UnassignedText(c); !unassigned.empty()) {
      reason = "has a BAR the firmware did not assign (" + unassigned + ")";
    } else if (driver.empty()) {
      // Bound to no driver: its resource files.
      for (uint32_t i = 0; i < c.num_bars && reason.empty(); ++i) {
        // An unused BAR needs no resource file, so it must not count against the card.
        if (c.bars[i].kind == kAddrNone) continue;
        const std::string path = view.CardDir(c) + "/resource" + std::to_string(i);
        // Opening for both reading and writing is the test itself: it shows whether this user has
        // the rights. The loop ends at the first BAR that fails.
        const int fd = sys.Open(path.c_str(), O_RDWR);
        if (fd >= 0)
          sys.Close(fd);
        else
          reason = "has no access to " + path + " (" + SetupScript(sys, "install-udev.sh") +
                   " gives it to group qv)";
      }
    } else if (driver != "vfio-pci") {
      reason = "is driven by " + driver + " (" + SetupScript(sys, "bind-vfio.sh") +
               " binds it to vfio-pci)";
    } else {
      int g = -1;
      std::string path;
      int fd = -1;
      if (!view.Group(c, &g)) {
        reason = "has no IOMMU group";
      } else if ((fd = view.OpenGroup(g, &path)) >= 0) {
        // Closed at once, because a VFIO group can be held by one opener at a time and keeping it
        // would make the later real open fail as busy.
        sys.Close(fd);
      } else if (errno != EBUSY) {  // busy: held by another program, which the drivers report
        // Saved before the next Open and Close, either of which may overwrite errno.
        const int err = errno;
        // When the group's node does not exist, the container node tells why: if it cannot be
        // opened either, the module is reported as not loaded; if it opens, the plain error text
        // for the group's path is used.
        const int container =
            err == ENOENT ? sys.Open((config.vfio_dir + "/vfio").c_str(), O_RDWR) : -1;
        if (container >= 0) sys.Close(container);
        if (err == ENOENT && container < 0)
          reason = "has no " + config.vfio_dir + "/vfio (vfio-pci module not loaded)";
        else if (err == EACCES || err == EPERM)
          reason = "has no access to " + path + " (group qv)";
        else
          reason = "cannot open " + path + ": " + std::strerror(err);
      }
    }
    // The first card's reason is kept, giving for example "card 0000:04:01.0 is driven by plx_pci
    // (... binds it to vfio-pci)".
    if (!reason.empty() && why.empty()) why = "card " + c.name + " " + reason;
  }
  return why;
}

std::unique_ptr<Backend> MakeLinuxBackend(LinuxConfig config) {
  return std::make_unique<LinuxBackend>(std::move(config));
}

}  // namespace qv::kit
