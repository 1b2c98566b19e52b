/*
 * Takes cards through VFIO, gives access to their spaces and maps buffers for their DMA. The
 * constructor opens one container; the first card of a group brings that group into it, the first
 * group decides the IOMMU driver, and the device file got from the group leads to the regions and
 * mappings kept in the OpenCard. groups_ counts the open cards of each group, and dma_ keeps the
 * buffer mappings by I/O address, both to find free addresses and to release them. Close gives
 * back DMA mappings, register mappings and device before the group.
 */
#include "platform/kit/linux_vfio.h"

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::kit {

namespace {

// I/O addresses handed out for DMA buffers: below 4 GiB (the bridges take
// 32-bit addresses) and clear of the x86 interrupt window at 0xFEE00000,
// inside the ranges the IOMMU reports.
constexpr uint64_t kIovaFirst = 0x10000000;
constexpr uint64_t kIovaEnd = 0xF0000000;

// A status from a failed open of a group file.
uint32_t GroupOpenStatus(int err) {
  // ENOENT means that VFIO offers no file for the group, which is the case while none of its cards
  // is bound to a VFIO driver. JoinGroup picks its message by the status returned here.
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

}  // namespace

// A missing container does not fail construction: container_ is then negative, and Open reports it
// for the card that was asked for.
Vfio::Vfio(SysView& view, StatusTexts& texts, HolderNotes& notes)
    : view_(view), texts_(texts), notes_(notes) {
  OpenContainer();
}

// Closes the container alone. Cards and their groups go back through Close, which still needs the
// container to unmap DMA buffers, so it has to run before this.
Vfio::~Vfio() {
  if (container_ >= 0) view_.Sys().Close(container_);
}

std::string Vfio::Mode() const {
  std::string t = container_ >= 0 ? "VFIO API " + std::to_string(api_) : "no VFIO";
  // The suffix shows only while a group is joined, since the IOMMU is chosen with the first group
  // and lost with the last.
  if (iommu_set_) t += noiommu_ ? " (no-IOMMU mode: no DMA)" : " (type-1 IOMMU)";
  return t;
}

// The container only: which IOMMU driver serves it is asked once a group
// joined, because an empty container answers for every driver the kernel
// has loaded (type 1 loads with vfio, IOMMU or not).
void Vfio::OpenContainer() {
  SysCalls& sys = view_.Sys();
  const std::string path = view_.Cfg().vfio_dir + "/vfio";
  container_ = sys.Open(path.c_str(), O_RDWR);
  if (container_ < 0) return;
  api_ = sys.Ioctl(container_, VFIO_GET_API_VERSION, nullptr);
  // A container that speaks another API version is closed and from then on treated as if there
  // were none.
  if (api_ != VFIO_API_VERSION) {
    sys.Close(container_);
    container_ = -1;
  }
}

// The container's IOMMU, chosen among the drivers its groups allow; its
// valid I/O address ranges. false with the status text set.
bool Vfio::ChooseIommu() {
  SysCalls& sys = view_.Sys();
  // The extension number itself travels in the pointer argument; a result above 0 means that the
  // driver is offered.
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
  // The kernel accepts this call only once a group is in the container, which is why JoinGroup
  // attaches the group first.
  if (type == 0 || sys.Ioctl(container_, VFIO_SET_IOMMU, reinterpret_cast<void*>(type)) != 0) {
    // With no type found no call has failed at this point, so errno would say nothing useful;
    // ENODEV stands in for the message.
    const int err = type == 0 ? ENODEV : errno;
    texts_.Set(kWdVfioFailed, std::string("The VFIO container takes no IOMMU for the card (") +
                                  std::strerror(err) + ")");
    return false;
  }
  noiommu_ = type == VFIO_NOIOMMU_IOMMU;
  // The container may have served other groups before, under an IOMMU with other ranges; those
  // must not survive into the new choice.
  iova_.clear();
  if (!noiommu_) ReadIovaRanges();
  return true;
}

// VFIO_IOMMU_GET_INFO with its capability chain: the ranges DMA maps must
// lie in (the whole 32-bit space when the kernel gives none).
void Vfio::ReadIovaRanges() {
  SysCalls& sys = view_.Sys();
  // Built of 64-bit words so that the kernel's structures lie aligned in it; the extra word covers
  // the rounding down of the division.
  std::vector<uint64_t> buf(sizeof(vfio_iommu_type1_info) / 8 + 1, 0);
  for (int tries = 0; tries < 2; ++tries) {
    auto* info = reinterpret_cast<vfio_iommu_type1_info*>(buf.data());
    info->argsz = static_cast<uint32_t>(buf.size() * 8);
    if (sys.Ioctl(container_, VFIO_IOMMU_GET_INFO, info) != 0) break;
    // The kernel reports the size it needs in argsz when the buffer is too small for the
    // capabilities. The second try then has room: 112 bytes needed give 15 words, or 120 bytes.
    if (info->argsz > buf.size() * 8) {
      buf.assign(info->argsz / 8 + 1, 0);
      continue;
    }
    if (!(info->flags & VFIO_IOMMU_INFO_CAPS) || info->cap_offset == 0) break;
    const auto* base = reinterpret_cast<const uint8_t*>(buf.data());
    const size_t total = buf.size() * 8;
    uint32_t at = info->cap_offset;
    // Offsets count from the start of the info structure and 0 ends the chain. The header must fit
    // in the buffer before it is read, and the hop limit ends a chain that loops.
    for (int hops = 0; at && at + sizeof(vfio_info_cap_header) <= total && hops < 16; ++hops) {
      const auto* h = reinterpret_cast<const vfio_info_cap_header*>(base + at);
      if (h->id == VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE &&
          at + sizeof(vfio_iommu_type1_info_cap_iova_range) <= total) {
        const auto* r = reinterpret_cast<const vfio_iommu_type1_info_cap_iova_range*>(h);
        for (uint32_t i = 0; i < r->nr_iovas; ++i) {
          // End of range i within the buffer, so that a count larger than the data cannot lead the
          // loop past it.
          const size_t end = at + sizeof *r + (i + 1) * sizeof(vfio_iova_range);
          if (end > total) break;
          iova_.push_back({r->iova_ranges[i].start, r->iova_ranges[i].end});
        }
      }
      at = h->next;
    }
    break;
  }
  // Also reached when the call failed or the chain held no ranges. Both ends are inclusive, as in
  // the kernel's own ranges; AllocIova adds 1 to the last address.
  if (iova_.empty()) iova_.push_back({0, 0xFFFFFFFFull});
}

// The group file of group g opened, checked and in the container (the
// IOMMU chosen with the first group): kWdSuccess, else a status with its text.
uint32_t Vfio::JoinGroup(const SysCard& c, int g) {
  SysCalls& sys = view_.Sys();
  std::string path;
  int fd = view_.OpenGroup(g, &path);
  if (fd < 0) {
    // Kept at once, because building the texts below makes further calls that may change errno.
    const int err = errno;
    const uint32_t st = GroupOpenStatus(err);
    if (st == kWdVfioGroupBusy)
      texts_.Set(st, BusyText(c, g, path));
    else if (st == kWdVfioGroupAccess && err == EPERM && path.find("noiommu-") != std::string::npos)
      texts_.Set(st, "No access to " + path +
                         ": a no-IOMMU group opens only for a program with CAP_SYS_RAWIO "
                         "(group qv is not enough): turn the IOMMU on, or run the program "
                         "with that right (setcap cap_sys_rawio+ep <program>)");
    else if (st == kWdVfioGroupAccess)
      texts_.Set(st, "No access to " + path + ": install the udev rules (" +
                         SetupScript(view_.Sys(), "install-udev.sh") + ") and join group qv");
    else if (st == kWdNotBoundToVfio)
      texts_.Set(st, "No " + path + " for the card " + c.name + ": bind it to vfio-pci with " +
                         SetupScript(view_.Sys(), "bind-vfio.sh"));
    else
      texts_.Set(st, "Opening " + path + " failed: " + std::strerror(err));
    return st;
  }
  vfio_group_status status{};
  status.argsz = sizeof status;
  // The kernel marks a group viable when no card in it is held by a driver outside VFIO. Checking
  // before the container is touched lets the message name the cards in the way.
  if (sys.Ioctl(fd, VFIO_GROUP_GET_STATUS, &status) != 0 ||
      !(status.flags & VFIO_GROUP_FLAGS_VIABLE)) {
    sys.Close(fd);
    texts_.Set(kWdVfioGroupNotViable, "The IOMMU group " + std::to_string(g) + " of the card " +
                                          c.name + " holds devices driven by other drivers (" +
                                          view_.GroupOthers(c, g, true) +
                                          "): bind them to vfio-pci or to no driver");
    return kWdVfioGroupNotViable;
  }
  int container = container_;
  if (sys.Ioctl(fd, VFIO_GROUP_SET_CONTAINER, &container) != 0) {
    const int err = errno;
    sys.Close(fd);
    texts_.Set(kWdVfioFailed, std::string("The card's group cannot join the VFIO container (") +
                                  std::strerror(err) + ")");
    return kWdVfioFailed;
  }
  // A container has one IOMMU driver for all its groups, so later groups join the one already
  // chosen.
  if (!iommu_set_) {
    if (!ChooseIommu()) {
      // Undoes the join, so that the container is empty again for the next attempt.
      sys.Ioctl(fd, VFIO_GROUP_UNSET_CONTAINER, nullptr);
      sys.Close(fd);
      return kWdVfioFailed;
    }
    iommu_set_ = true;
  }
  // Starts with no users; Open raises the count once the device file is there, and drops the group
  // again if that fails.
  groups_.emplace(g, GroupRef{fd, 0});
  return kWdSuccess;
}

// Takes a card in order: group number, container, group, device file. The OpenCard must keep its
// address while it holds DMA buffers, because dma_ remembers it by pointer and Close compares that
// pointer.
uint32_t Vfio::Open(const SysCard& c, OpenCard* oc) {
  SysCalls& sys = view_.Sys();
  int g = -1;
  if (!view_.Group(c, &g)) {
    texts_.Set(kWdNoIommuGroup, "The card " + c.name +
                                    " has no IOMMU group: turn the IOMMU on in the firmware and on "
                                    "the kernel command line (intel_iommu=on or amd_iommu=on)");
    return kWdNoIommuGroup;
  }
  if (container_ < 0) {
    texts_.Set(kWdNotBoundToVfio, "No " + view_.Cfg().vfio_dir + "/vfio for the card " + c.name +
                                      " (the vfio-pci module is not loaded): load it with "
                                      "'modprobe vfio-pci' or bind the card with " +
                                      SetupScript(view_.Sys(), "bind-vfio.sh"));
    return kWdNotBoundToVfio;
  }
  // A group file can be opened once at a time, so a second card of the same group uses the
  // descriptor already held.
  if (!groups_.count(g))
    if (const uint32_t st = JoinGroup(c, g); st != kWdSuccess) return st;
  GroupRef& gr = groups_[g];
  char name[64];
  std::snprintf(name, sizeof name, "%s", c.name.c_str());
  int dfd = sys.Ioctl(gr.fd, VFIO_GROUP_GET_DEVICE_FD, name);
  if (dfd < 0) {
    const int err = errno;
    // A group joined just for this card would stay busy for other programs without use; one with
    // other open cards stays.
    if (gr.users == 0) DropGroup(g);
    texts_.Set(kWdVfioFailed, "The card " + c.name + " cannot be taken from its VFIO group (" +
                                  std::strerror(err) + ")");
    return err == EBUSY ? kWdVfioGroupBusy : kWdVfioFailed;
  }
  oc->card = c;
  oc->group = g;
  oc->device_fd = dfd;
  ++gr.users;
  // Noted only after the device file was obtained, so the note lists cards really held.
  notes_.Opened(g, c.name);
  MapRegions(c, oc);
  // A space that cannot be reached does not refuse the card. The text is set ahead, and Access
  // later returns the matching status for that space.
  for (uint32_t i = 0; i < c.num_bars; ++i)
    if (c.bars[i].kind != kAddrNone && !Reachable(*oc, i))
      texts_.Set(kWdBarNotMappable, "Address space " + std::to_string(i) + " of the card " +
                                        c.name + " can be neither mapped nor read through VFIO");
  return kWdSuccess;
}

// The device's regions; memory spaces are mapped when the region allows
// it, the rest goes through the region's reads and writes.
void Vfio::MapRegions(const SysCard& c, OpenCard* oc) {
  SysCalls& sys = view_.Sys();
  vfio_device_info di{};
  di.argsz = sizeof di;
  uint32_t regions = 0;
  // A failed query leaves the count at 0, so the card ends up without regions and the loop does
  // nothing.
  if (sys.Ioctl(oc->device_fd, VFIO_DEVICE_GET_INFO, &di) == 0) regions = di.num_regions;
  for (uint32_t i = 0; i <= VFIO_PCI_CONFIG_REGION_INDEX && i < regions; ++i) {
    // Indices 0 to 5 are the BARs; this passes over the expansion ROM between them and the
    // configuration space.
    if (i > VFIO_PCI_BAR5_REGION_INDEX && i != VFIO_PCI_CONFIG_REGION_INDEX) continue;
    vfio_region_info ri{};
    ri.argsz = sizeof ri;
    ri.index = i;
    // Size 0 is how VFIO describes a BAR the card does not have.
    if (sys.Ioctl(oc->device_fd, VFIO_DEVICE_GET_REGION_INFO, &ri) != 0 || ri.size == 0) continue;
    Region r{true, ri.flags, ri.size, ri.offset};
    if (i == VFIO_PCI_CONFIG_REGION_INDEX) {
      oc->config = r;
      continue;
    }
    oc->bars[i] = r;
    if (c.bars[i].kind == kAddrMem && (ri.flags & VFIO_REGION_INFO_FLAG_MMAP)) {
      // Rounded up to whole pages, as mappings are: a region of 0x100 bytes gives 4096.
      const size_t len = (ri.size + kPage - 1) / kPage * kPage;
      int prot = 0;
      if (ri.flags & VFIO_REGION_INFO_FLAG_READ) prot |= PROT_READ;
      if (ri.flags & VFIO_REGION_INFO_FLAG_WRITE) prot |= PROT_WRITE;
      void* m = sys.Mmap(len, prot, oc->device_fd, static_cast<off_t>(ri.offset));
      // A failed map is no error here, as the region's reads and writes may still serve the space.
      if (m != MAP_FAILED) {
        oc->map[i] = static_cast<uint8_t*>(m);
        oc->map_len[i] = len;
      }
    }
  }
}

// The order matters. DMA mappings go first, while the container still has its IOMMU, and the
// device file is closed before the group leaves, because the kernel keeps a group in its container
// while one of its devices is open.
void Vfio::Close(OpenCard& oc) {
  SysCalls& sys = view_.Sys();
  for (auto it = dma_.begin(); it != dma_.end();) {
    if (it->second.card == &oc) {
      Unmap(it->second);
      it = dma_.erase(it);
    } else {
      ++it;
    }
  }
  for (uint32_t i = 0; i < kBars; ++i)
    if (oc.map[i]) sys.Munmap(oc.map[i], oc.map_len[i]);
  sys.Close(oc.device_fd);
  auto git = groups_.find(oc.group);
  // With two cards of a group open, the first Close lowers users from 2 to 1 and takes just that
  // card out of the note; the second drops the group and its note.
  if (git != groups_.end() && --git->second.users <= 0)
    DropGroup(oc.group);
  else
    notes_.Closed(oc.group, oc.card.name);
}

// Takes the group out of the container and closes its file, after which another program can open
// it. The note is removed once that is done.
void Vfio::DropGroup(int g) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return;
  view_.Sys().Ioctl(it->second.fd, VFIO_GROUP_UNSET_CONTAINER, nullptr);
  view_.Sys().Close(it->second.fd);
  groups_.erase(it);
  notes_.Dropped(g);
  // The next JoinGroup must therefore choose again, and may find another kind of IOMMU.
  if (groups_.empty()) iommu_set_ = false;  // the container loses its IOMMU with its last group
}

// Why a group file is busy: the program that holds it and its cards, as
// its note says, or the group's other cards.
std::string Vfio::BusyText(const SysCard& c, int g, const std::string& path) {
  std::string program, cards;
  // Without a usable note the program stays unnamed, and the group's other cards are the best hint
  // at what is in use.
  if (!notes_.Holder(g, &program, &cards)) {
    program.clear();
    cards = view_.GroupOthers(c, g, false);
  }
  // Spaces around both sides make the search match whole names in the note's list. The wanted card
  // found there, or no card at all, means that the card itself is taken; otherwise a neighbour in
  // its group blocks it.
  if (cards.empty() || (" " + cards + " ").find(" " + c.name + " ") != std::string::npos)
    return "The card " + c.name + " is held by " +
           (program.empty() ? "another program" : program + ", which holds the card " + cards) +
           " (" + path + " is busy); it cannot be taken over while that program runs";
  return "The card " + c.name + " shares its IOMMU group " + std::to_string(g) + " (" + path +
         ", busy) with the card " + cards + ", held by " +
         (program.empty() ? "another program" : program) +
         "; VFIO gives a group to one program: run both cards in that program, or bind both "
         "to no driver (" +
         SetupScript(view_.Sys(), "bind-vfio.sh") +
         " --sysfs) to reach them through sysfs (no DMA)";
}

// One direction is enough: a region that can only be read, or only be written, still counts as
// reachable.
bool Vfio::Reachable(const OpenCard& oc, uint32_t bar) const {
  const Region& r = oc.bars[bar];
  return oc.map[bar] ||
         (r.present && (r.flags & (VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE)));
}

// The kit's accesses go through the region, so that each is one access of
// the card of the given width, as the registers behind a memory space want
// it (the mapping serves the drivers' own window accesses); a space without
// region access goes through its mapping.
uint32_t Vfio::Access(OpenCard& oc, uint32_t bar, uint64_t offset, unsigned width, bool write,
                      uint64_t* value) {
  SysCalls& sys = view_.Sys();
  const Region& r = oc.bars[bar];
  // The direction is checked for each access, so a space with a read-only region is read through
  // it and written through the mapping, if there is one.
  const uint32_t need = write ? VFIO_REGION_INFO_FLAG_WRITE : VFIO_REGION_INFO_FLAG_READ;
  if (r.present && (r.flags & need)) {
    // The device file holds the regions one after another; r.offset says where this one starts.
    const off_t at = static_cast<off_t>(r.offset + offset);
    if (write) {
      uint64_t v = *value;
      return sys.Pwrite(oc.device_fd, &v, width, at) == static_cast<ssize_t>(width) ? kWdSuccess
                                                                                    : kWdVfioFailed;
    }
    uint64_t v = 0;
    if (sys.Pread(oc.device_fd, &v, width, at) != static_cast<ssize_t>(width)) {
      *value = ~0ull >> (64 - 8 * width);
      return kWdVfioFailed;
    }
    *value = v;
    return kWdSuccess;
  }
  // No map_skip is added here, unlike in SysfsAccess: the VFIO mapping was made at the region's
  // own offset.
  uint8_t* m = oc.map[bar];
  if (!m) return kWdBarNotMappable;
  if (write)
    sys.MmioWrite(m + offset, width, *value);
  else
    *value = sys.MmioRead(m + offset, width);
  return kWdSuccess;
}

uint32_t Vfio::Config(OpenCard& oc, uint32_t offset, void* data, uint32_t bytes, bool write) {
  if (!oc.config.present) return kWdVfioFailed;
  const off_t at = static_cast<off_t>(oc.config.offset + offset);
  const ssize_t n = write ? view_.Sys().Pwrite(oc.device_fd, data, bytes, at)
                          : view_.Sys().Pread(oc.device_fd, data, bytes, at);
  return n == static_cast<ssize_t>(bytes) ? kWdSuccess : kWdVfioFailed;
}

// Sets bit 2 of the PCI command register at offset 4, without which a card cannot start transfers
// of its own. The other bits are kept, so 0x0002 becomes 0x0006, and a register with the bit set
// is not written again.
void Vfio::EnableBusMaster(OpenCard& oc) {
  uint16_t cmd = 0;
  if (Config(oc, 4, &cmd, 2, false) != kWdSuccess || (cmd & 0x4)) return;
  cmd = static_cast<uint16_t>(cmd | 0x4);
  Config(oc, 4, &cmd, 2, true);
}

bool Vfio::AllocIova(uint64_t span, uint64_t* iova) {
  // First fit between the mappings (kept by address), a guard page apart,
  // inside one of the IOMMU's valid ranges and below kIovaEnd.
  for (const IovaRange& r : iova_) {
    const uint64_t lo = std::max<uint64_t>(kIovaFirst, (r.first + kPage - 1) & ~(kPage - 1));
    // The last address is inclusive, so 1 is added, except at the top of the 64-bit space, where
    // that would wrap to 0.
    const uint64_t hi = std::min<uint64_t>(kIovaEnd, r.last == ~0ull ? ~0ull : r.last + 1);
    // A range that starts at 0xFEF00000, for example, lies wholly above kIovaEnd and is passed
    // over.
    if (lo >= hi) continue;
    uint64_t at = lo;
    // Mappings that end below at are skipped, and a large enough gap ends the search. For a span
    // of 0x2000 with one page mapped at 0x10000000, at moves to 0x10002000, which leaves the page
    // at 0x10001000 as guard.
    for (const auto& [start, m] : dma_) {
      if (start + m.size + kPage <= at) continue;
      if (start >= at + span + kPage) break;
      at = std::max(at, start + m.size + kPage);
    }
    // at < hi comes first, because the unsigned difference would wrap once at has passed the end
    // of the range.
    if (at < hi && hi - at >= span) {
      *iova = at;
      return true;
    }
  }
  return false;
}

// Address and size must be those of the original map call, as type 1 v2 does not split a mapping.
// The entry in dma_ is left to the caller to erase.
void Vfio::Unmap(const DmaMapping& m) {
  vfio_iommu_type1_dma_unmap un{};
  un.argsz = sizeof un;
  un.iova = m.iova;
  un.size = m.size;
  view_.Sys().Ioctl(container_, VFIO_IOMMU_UNMAP_DMA, &un);
}

uint32_t Vfio::DmaLock(OpenCard& oc, void* buf, uint32_t bytes, bool contiguous,
                       std::vector<WdDmaPage>* pages, uint64_t* token) {
  if (noiommu_) {
    texts_.Set(kWdDmaNoIommu, "DMA refused: the card " + oc.card.name +
                                  " runs in no-IOMMU mode, where a buffer cannot be mapped for it");
    return kWdDmaNoIommu;
  }
  // The IOMMU maps whole pages, so the buffer is widened to page borders: host 0x5F00 with 0x300
  // bytes gives first 0x5000 and span 0x2000.
  const uintptr_t host = reinterpret_cast<uintptr_t>(buf);
  const uintptr_t first = host & ~(kPage - 1);
  const uint64_t span = (host + bytes + kPage - 1) / kPage * kPage - first;
  uint64_t iova = 0;
  if (!AllocIova(span, &iova)) {
    texts_.Set(kWdInsufficientResources,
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
      texts_.Set(kWdInsufficientResources,
                 "The DMA buffer of " + std::to_string(span >> 10) +
                     " KiB cannot be locked in memory: the locked-memory limit (RLIMIT_MEMLOCK, "
                     "8 MiB by default) is reached; raise it with 'ulimit -l' (e.g. a memlock "
                     "line in /etc/security/limits.conf) or LimitMEMLOCK= for a systemd service");
      return kWdInsufficientResources;
    }
    texts_.Set(kWdVfioFailed, std::string("The kernel refused to map a DMA buffer for the card (") +
                                  std::strerror(err) + ")");
    return kWdVfioFailed;
  }
  // Comes after the map call, so a buffer that was refused does not turn on the card's transfers.
  EnableBusMaster(oc);
  // The offset in the first page carries over: with host 0x5F00 and iova 0x10000000 the card sees
  // the buffer at 0x10000F00.
  const uint64_t bus = iova + (host - first);
  pages->clear();
  // One entry is enough, since the buffer is continuous in I/O addresses even where its physical
  // pages are scattered.
  if (contiguous) {
    pages->push_back(WdDmaPage{bus, bytes});
  } else {
    // Page by page as the caller's buffer crosses pages.
    uint64_t done = 0;
    // The example of 0x300 bytes at 0x5F00 gives 0x100 bytes at 0x10000F00 and 0x200 bytes at
    // 0x10001000.
    while (done < bytes) {
      const uint64_t in_page = kPage - ((host + done) & (kPage - 1));
      const uint64_t n = std::min<uint64_t>(in_page, bytes - done);
      pages->push_back(WdDmaPage{bus + done, static_cast<uint32_t>(n)});
      done += n;
    }
  }
  // The I/O address is both key and token; it is at least kIovaFirst, so a token is not 0. The
  // pointer lets Close release buffers the caller did not unlock.
  dma_[iova] = DmaMapping{iova, span, &oc};
  *token = iova;
  return kWdSuccess;
}

// An unknown token is ignored, as after Close has already unmapped the card's buffers. A token
// must not be kept for later use, because AllocIova may give the same address to another buffer.
void Vfio::DmaUnlock(uint64_t token) {
  auto it = dma_.find(token);
  if (it == dma_.end()) return;
  Unmap(it->second);
  dma_.erase(it);
}

}  // namespace qv::kit
