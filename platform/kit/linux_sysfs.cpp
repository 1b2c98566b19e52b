/*
 * Finds the machine's PCI functions in sysfs and reaches a card bound to no driver through its own
 * files. SysView reads a card's folder into a SysCard and follows its links to the IOMMU group and
 * the driver. OpenThroughSysfs takes such a record, opens a resource file for each usable BAR and
 * maps the memory ones into an OpenCard; SysfsAccess works on that until CloseSysfsSpaces gives it
 * back. Configuration accesses open the config file anew for each call and need no open card.
 */
#include "platform/kit/linux_sysfs.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::kit {

namespace {

// Flag bits in the third column of a card's resource file, the kernel's IORESOURCE_* values.
constexpr unsigned long kIoResourceIo = 0x100;
constexpr unsigned long kIoResourceMem = 0x200;
constexpr unsigned long kIoResourceDisabled = 0x10000000;
constexpr unsigned long kIoResourceUnset = 0x20000000;

std::string Leaf(const std::string& target) {
  const size_t slash = target.find_last_of('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

std::string HexAddr(uint64_t a) {
  char b[24];
  std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(a));
  return b;
}

// Looks at all kBars entries, not just num_bars: LoadCard does not count an unassigned BAR there,
// so a card whose last BAR is unassigned would slip through. The first such BAR is the one named.
std::string UnassignedText(const SysCard& c) {
  for (uint32_t i = 0; i < kBars; ++i)
    if (c.bars[i].unassigned)
      return "The card " + c.name + " cannot be used: its BAR " + std::to_string(i) + " (" +
             (c.bars[i].io ? "I/O" : "memory") +
             " space) was not assigned by the firmware (no addresses were left for it, common "
             "behind a PCIe-to-PCI adapter); put the card into another slot, or boot the "
             "kernel with pci=realloc";
  return {};
}

bool SameSlot(const WdPciSlot& a, const WdPciSlot& b) {
  return a.bus == b.bus && a.slot == b.slot && a.function == b.function;
}

std::string SysView::ReadText(const std::string& path) {
  int fd = sys_.Open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  // The length read so far is the next offset, until a read gives 0 or fails; an error midway
  // returns the text up to there.
  while (text.size() < 0x10000 &&
         (n = sys_.Pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
    text.append(buf, static_cast<size_t>(n));
  sys_.Close(fd);
  return text;
}

// On failure *v keeps its value; LoadCard relies on this for the numbers it can do without, which
// then stay 0.
bool SysView::ReadNumber(const std::string& path, uint64_t* v) {
  std::string t = ReadText(path);
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the 0x prefix that sysfs writes, and the newline after the number does no harm,
  // since end is compared with the start only.
  unsigned long long n = std::strtoull(t.c_str(), &end, 0);
  if (errno != 0 || end == t.c_str()) return false;
  *v = n;
  return true;
}

bool SysView::ParseName(const std::string& name, SysCard* c) {
  unsigned d = 0, b = 0, s = 0, f = 0;
  char tail = 0;
  // Exactly four fields must match. A fifth, the tail character, means text after the function
  // number, so "0000:02:03.0-a" is refused.
  if (std::sscanf(name.c_str(), "%x:%x:%x.%x%c", &d, &b, &s, &f, &tail) != 4) return false;
  // Checked before the card is touched: "0000:02:20.0" fails, as a bus has devices 0 to 0x1F.
  if (b > 0xFF || s > 0x1F || f > 7 || d > 0xFFFF) return false;
  c->name = name;
  c->domain = d;
  c->bus = b;
  c->dev = s;
  c->fn = f;
  c->slot = WdPciSlot{KitBus(d, b), s, f};
  return true;
}

bool SysView::LoadCard(const std::string& name, SysCard* c) {
  if (!ParseName(name, c)) return false;
  const std::string dir = CardDir(*c);
  uint64_t v = 0, d = 0, sv = 0, sd = 0, cls = 0, rev = 0;
  if (!ReadNumber(dir + "/vendor", &v) || !ReadNumber(dir + "/device", &d)) return false;
  ReadNumber(dir + "/subsystem_vendor", &sv);
  ReadNumber(dir + "/subsystem_device", &sd);
  ReadNumber(dir + "/class", &cls);
  ReadNumber(dir + "/revision", &rev);
  c->id = WdPciId{static_cast<uint32_t>(v & 0xFFFF), static_cast<uint32_t>(d & 0xFFFF)};
  // Packed with the subsystem device in the high half: device 0x0002 and vendor 0x1234 give
  // 0x00021234.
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
    // The row of an absent BAR is all zeros, so end > start drops it and its kind stays none. Rows
    // are still counted by i, which keeps each BAR at its own index.
    if (std::sscanf(res.substr(pos, eol - pos).c_str(), "%llx %llx %llx", &start, &end, &flags) ==
            3 &&
        end > start) {
      SysCard::Bar& bar = c->bars[i];
      bar.kind = (flags & kIoResourceIo)    ? kAddrIo
                 : (flags & kIoResourceMem) ? kAddrMem
                                            : kAddrNone;
      // A BAR the firmware could not place keeps its size from 0 on: its
      // "addresses" would be the system's ports or physical page 0.
      if (bar.kind != kAddrNone && (flags & (kIoResourceUnset | kIoResourceDisabled))) {
        bar.unassigned = true;
        bar.io = bar.kind == kAddrIo;
        bar.kind = kAddrNone;
      }
      if (bar.kind != kAddrNone) {
        bar.start = start;
        // The end address is inclusive: 0xE0000000 to 0xE000FFFF gives 0x10000 bytes.
        bar.size = end - start + 1;
        // The last usable index plus one, not a count: BARs 0 and 2 in use give 3, so a loop up to
        // num_bars must check kind for holes.
        c->num_bars = i + 1;
      }
    }
    pos = eol + 1;
  }
  return true;
}

std::vector<SysCard> SysView::Scan() {
  std::vector<SysCard> cards;
  std::vector<std::string> names;
  if (!sys_.ListDir(DevicesDir(), &names)) return cards;
  for (const std::string& n : names) {
    if (n.empty() || n[0] == '.') continue;
    SysCard c;
    // An entry with an unreadable name or without ids is left out; it does not fail the scan.
    if (LoadCard(n, &c)) cards.push_back(std::move(c));
  }
  // A folder lists its entries in no fixed order; sorting by number keeps the result stable
  // between scans.
  std::sort(cards.begin(), cards.end(), [](const SysCard& a, const SysCard& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.bus != b.bus) return a.bus < b.bus;
    if (a.dev != b.dev) return a.dev < b.dev;
    return a.fn < b.fn;
  });
  return cards;
}

// The kit's bus number carries the domain above its low byte: bus 0x102, slot 3, function 0 gives
// "0001:02:03.0".
bool SysView::FindCard(const WdPciSlot& slot, SysCard* out) {
  if (slot.slot > 0x1F || slot.function > 7) return false;
  char name[32];
  std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", slot.bus >> 8, slot.bus & 0xFF, slot.slot,
                slot.function);
  return LoadCard(name, out);
}

bool SysView::Group(const SysCard& c, int* group) {
  std::string target;
  if (!sys_.ReadLink(CardDir(c) + "/iommu_group", &target)) return false;
  // The link's last part is the group number: ".../iommu_groups/17" gives 17. The check on *end
  // refuses a leaf with anything after the digits.
  const std::string n = Leaf(target);
  char* end = nullptr;
  long g = std::strtol(n.c_str(), &end, 10);
  if (n.empty() || *end != '\0' || g < 0) return false;
  *group = static_cast<int>(g);
  return true;
}

std::string SysView::Driver(const SysCard& c) {
  std::string target;
  if (!sys_.ReadLink(CardDir(c) + "/driver", &target)) return {};
  return Leaf(target);
}

// Scans the machine afresh, so the answer shows the drivers bound now. With foreign_only, cards on
// vfio-pci or without a driver are passed over, because they do not stop VFIO from using the
// group.
std::string SysView::GroupOthers(const SysCard& c, int g, bool foreign_only) {
  std::string out;
  for (const SysCard& o : Scan()) {
    int og = -1;
    if (o.name == c.name || !Group(o, &og) || og != g) continue;
    const std::string d = Driver(o);
    if (foreign_only && (d.empty() || d == "vfio-pci")) continue;
    if (!out.empty()) out += ", ";
    out += o.name + (foreign_only ? " (" + d + ")" : "");
  }
  return out;
}

// A group in no-IOMMU mode has its file under the name noiommu-N, so that name is tried when the
// plain one does not exist. Another failure of the plain file, such as EBUSY, goes straight back
// to the caller.
int SysView::OpenGroup(int g, std::string* path) {
  *path = cfg_.vfio_dir + "/" + std::to_string(g);
  int fd = sys_.Open(path->c_str(), O_RDWR);
  if (fd < 0 && errno == ENOENT) {
    const std::string noiommu = cfg_.vfio_dir + "/noiommu-" + std::to_string(g);
    fd = sys_.Open(noiommu.c_str(), O_RDWR);
    // The path ends up in the caller's message: a no-IOMMU file that exists but refuses to open is
    // named itself, and with neither file present the plain name stays.
    if (fd >= 0 || errno != ENOENT) *path = noiommu;
    if (fd < 0 && errno == ENOENT) errno = ENOENT;
  }
  return fd;
}

// ---- The resource files ---------------------------------------------------------------------

uint32_t OpenThroughSysfs(SysView& view, StatusTexts& texts, const SysCard& c, OpenCard* oc) {
  SysCalls& sys = view.Sys();
  // oc must come in with its default -1 files and null maps, because a failure below passes it to
  // CloseSysfsSpaces, which releases whatever is set.
  oc->card = c;
  oc->sysfs = true;
  for (uint32_t i = 0; i < c.num_bars; ++i) {
    if (c.bars[i].kind == kAddrNone) continue;
    const std::string path = view.CardDir(c) + "/resource" + std::to_string(i);
    const int fd = sys.Open(path.c_str(), O_RDWR);
    if (fd < 0) {
      // Kept before the clean-up, whose calls may change errno.
      const int err = errno;
      CloseSysfsSpaces(sys, *oc);
      if (err == EACCES || err == EPERM) {
        texts.Set(kWdVfioGroupAccess, "No access to " + path + ": install the udev rules (" +
                                          SetupScript(sys, "install-udev.sh") +
                                          ") and join group qv");
        return kWdVfioGroupAccess;
      }
      texts.Set(kWdBarNotMappable, "Opening " + path + " failed: " + std::strerror(err));
      return kWdBarNotMappable;
    }
    oc->resource_fd[i] = fd;
    if (c.bars[i].kind != kAddrMem) continue;
    // The kernel maps from the page that holds the space.
    const uint32_t skip = static_cast<uint32_t>(c.bars[i].start & (kPage - 1));
    const size_t len = (skip + c.bars[i].size + kPage - 1) / kPage * kPage;
    void* m = sys.Mmap(len, PROT_READ | PROT_WRITE, fd, 0);
    if (m == MAP_FAILED) {
      texts.Set(kWdBarNotMappable, "Address space " + std::to_string(i) + " of the card " + c.name +
                                       " cannot be mapped through " + path + " (" +
                                       std::strerror(errno) + ")");
      // A failed map does not refuse the card: its file stays open, the map stays null, and
      // SysfsAccess answers kWdBarNotMappable for this space.
      continue;
    }
    oc->map[i] = static_cast<uint8_t*>(m);
    oc->map_len[i] = len;
    oc->map_skip[i] = skip;
  }
  return kWdSuccess;
}

// Each entry is reset as it is released, so this also serves a half-finished open, and a second
// call finds nothing to release.
void CloseSysfsSpaces(SysCalls& sys, OpenCard& oc) {
  for (uint32_t i = 0; i < kBars; ++i) {
    if (oc.map[i]) sys.Munmap(oc.map[i], oc.map_len[i]);
    if (oc.resource_fd[i] >= 0) sys.Close(oc.resource_fd[i]);
    oc.map[i] = nullptr;
    oc.resource_fd[i] = -1;
  }
}

bool SysfsReachable(const OpenCard& oc, uint32_t bar) {
  // An open file alone does not make a memory space reachable, since SysfsAccess goes through the
  // mapping there.
  return oc.card.bars[bar].kind == kAddrMem ? oc.map[bar] != nullptr : oc.resource_fd[bar] >= 0;
}

uint32_t SysfsAccess(SysCalls& sys, OpenCard& oc, uint32_t bar, uint64_t offset, unsigned width,
                     bool write, uint64_t* value) {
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
    // A failed read gives all ones in the access width: width 2 shifts by 48 and leaves 0xFFFF.
    if (!write) *value = ~0ull >> (64 - 8 * width);
    return kWdBarNotMappable;
  }
  if (!write) *value = v;
  return kWdSuccess;
}

uint32_t SysfsConfigRead(SysView& view, const SysCard& c, uint32_t offset, void* data,
                         uint32_t bytes) {
  SysCalls& sys = view.Sys();
  int fd = sys.Open((view.CardDir(c) + "/config").c_str(), O_RDONLY);
  // A refusal for lack of rights is told apart from a card whose folder is gone.
  if (fd < 0) return errno == EACCES ? kWdConfigRestricted : kWdDeviceNotFound;
  ssize_t n = sys.Pread(fd, data, bytes, offset);
  sys.Close(fd);
  // Without privilege the kernel gives the first 64 bytes only.
  if (n != static_cast<ssize_t>(bytes)) return kWdConfigRestricted;
  return kWdSuccess;
}

uint32_t SysfsConfigWrite(SysView& view, StatusTexts& texts, const SysCard& c, uint32_t offset,
                          const void* data, uint32_t bytes) {
  SysCalls& sys = view.Sys();
  // Writing a card's sysfs config file needs CAP_SYS_ADMIN.
  int fd = sys.Open((view.CardDir(c) + "/config").c_str(), O_WRONLY);
  if (fd < 0) {
    texts.Set(kWdConfigRestricted, "The configuration space of the card " + c.name +
                                       " cannot be written without CAP_SYS_ADMIN; bind the "
                                       "card to vfio-pci (" +
                                       SetupScript(sys, "bind-vfio.sh") + ") to write it");
    return kWdConfigRestricted;
  }
  ssize_t n = sys.Pwrite(fd, data, bytes, offset);
  sys.Close(fd);
  return n == static_cast<ssize_t>(bytes) ? kWdSuccess : kWdConfigRestricted;
}

}  // namespace qv::kit
