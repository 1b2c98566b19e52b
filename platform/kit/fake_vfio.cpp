/*
 * Answers the system calls of a VFIO client (open, ioctl, pread, pwrite, mmap, port access) from
 * the cards of a FakeBus, and passes descriptors and paths it does not own to SysCalls. Open
 * records a File under a made-up descriptor, and the record's kind picks the handler for later
 * calls. A client must open a container and a group, join them, set the IOMMU and only then ask
 * the group for a device; register accesses then reach the card's ReadSpace and WriteSpace, and
 * DMA maps become bus locks. Groups and drivers are read from the links of the sysfs tree that
 * WriteFakeSysfs builds from the same bus, so no group opens before that tree exists.
 */
#include "platform/kit/fake_vfio.h"

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qv::kit {

namespace {

// The closing slash belongs to the prefix: Open cuts exactly this many characters, so
// "/dev/vfio/12" leaves "12".
constexpr const char* kVfioDir = "/dev/vfio/";
constexpr const char* kPortDevice = "/dev/port";

// The pointers are borrowed from the bus. The order is that of bus.Cards(), and WriteTree numbers
// the IOMMU groups by it. Cards that are not PCI have no sysfs name, so they must stay out.
std::vector<FakeCard*> PciCards(FakeBus& bus) {
  std::vector<FakeCard*> out;
  for (const auto& c : bus.Cards())
    if (c->IsPci()) out.push_back(c.get());
  return out;
}

// Puts up to 8 bytes into the low end of a zeroed word, as a little-endian host lays them out: the
// bytes 34 12 give 0x1234. The copy needs no alignment of the caller's buffer.
uint64_t Item(const void* buf, size_t bytes) {
  uint64_t v = 0;
  std::memcpy(&v, buf, bytes < sizeof v ? bytes : sizeof v);
  return v;
}

}  // namespace

// The Linux form domain:bus:device.function. The bits of bus above the low 8 are the domain: bus
// 0x0102, slot 3, function 0 gives "0001:02:03.0". The tree is written and searched with this one
// function, so both sides agree on the name.
std::string FakeSysfsName(const FakeCard& card) {
  char name[32];
  const WdPciSlot& s = card.Slot();
  std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", s.bus >> 8, s.bus & 0xFF, s.slot & 0x1F,
                s.function & 7);
  return name;
}

FakeVfioKernel::FakeVfioKernel(std::unique_ptr<FakeBus> bus, std::string lock_dir)
    : bus_(std::move(bus)), lock_dir_(std::move(lock_dir)) {
  // A description without the kernel device also gets no /dev/vfio/vfio: opening it fails with
  // ENOENT.
  container_present_ = bus_->KernelDevice();
  sysfs_root_ = bus_->DescriptionPath() + ".sysfs";
  // Only a plain pointer is registered; the bus stays owned here, and the destructor takes the
  // pointer back.
  SetCurrentFakeBus(bus_.get());
}

FakeVfioKernel::~FakeVfioKernel() {
  // The lock files are real descriptors, unlike the numbers in files_. Closing them drops the
  // flock, so another process can open the group again.
  for (auto& [fd, f] : files_)
    if (f.lock_fd >= 0) ::close(f.lock_fd);
  // Only reserved ranges came from ::mmap. The other bases point into memory of a card model and
  // must not be unmapped.
  for (const ResourceMap& m : resource_maps_)
    if (m.reserved) ::munmap(m.base, m.length);
  // Another bus may have been made current since, and that one has to stay. Ours must be cleared
  // before bus_ is destroyed, or the global pointer would dangle.
  if (CurrentFakeBus() == bus_.get()) SetCurrentFakeBus(nullptr);
}

namespace {

// The last part of a link's target, "../../../../kernel/iommu_groups/3" giving "3". It is empty
// when the path is missing or no link. readlink does not terminate its result, so the length it
// returns is used.
std::string LinkLeaf(const std::string& link) {
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  const std::string t(buf, static_cast<size_t>(n));
  const size_t slash = t.find_last_of('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

}  // namespace

// The group is the name of the folder that the card's iommu_group link points to. The link is read
// at each call, so a change in the tree takes effect at once.
int FakeVfioKernel::GroupOf(const FakeCard* card) {
  const std::string leaf =
      LinkLeaf(sysfs_root_ + "/bus/pci/devices/" + FakeSysfsName(*card) + "/iommu_group");
  char* end = nullptr;
  const long g = std::strtol(leaf.c_str(), &end, 10);
  // An empty leaf needs its own test: strtol turns "" into 0 with end at the terminator, which
  // would put a card without a link into group 0.
  return leaf.empty() || *end != '\0' || g < 0 ? -1 : static_cast<int>(g);
}

// Empty when the card has no driver link, which the callers read as "bound to no driver".
std::string FakeVfioKernel::DriverOf(const FakeCard* card) {
  return LinkLeaf(sysfs_root_ + "/bus/pci/devices/" + FakeSysfsName(*card) + "/driver");
}

std::vector<FakeCard*> FakeVfioKernel::CardsOfGroup(int group) {
  std::vector<FakeCard*> out;
  // GroupOf gives -1 to a card without a group. Without this test, asking for -1 would return all
  // those cards as if they shared one.
  if (group < 0) return out;
  for (FakeCard* c : PciCards(*bus_))
    if (GroupOf(c) == group) out.push_back(c);
  return out;
}

// A group is viable while no device of it is bound to a driver that does DMA
// of its own (vfio-pci and no driver at all are fine).
bool FakeVfioKernel::GroupViable(int group) {
  for (FakeCard* c : CardsOfGroup(group)) {
    const std::string d = DriverOf(c);
    if (!d.empty() && d != "vfio-pci") return false;
  }
  return true;
}

// Null means the descriptor is not one of this kernel's; the system call methods then hand it to
// SysCalls. The pointer is good only until the entry is erased.
FakeVfioKernel::File* FakeVfioKernel::FileOf(int fd) {
  auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

// Numbers count up and are not reused after Close, so a stale descriptor does not come to mean a
// newer file.
int FakeVfioKernel::NewFile(File f) {
  const int fd = next_fd_++;
  files_.emplace(fd, f);
  return fd;
}

// <root>/bus/pci/devices/<card>/resourceN and config: served from the card.
int FakeVfioKernel::OpenSysfs(const std::string& p, int flags, mode_t mode) {
  // Only resourceN and config are served from the card. Other paths, such as vendor, class or the
  // resource table, fall through to the real open and are read from the tree on disk.
  const std::string devices = sysfs_root_ + "/bus/pci/devices/";
  if (p.rfind(devices, 0) == 0) {
    const std::string rest = p.substr(devices.size());
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      const std::string name = rest.substr(0, slash), leaf = rest.substr(slash + 1);
      FakeCard* card = nullptr;
      for (FakeCard* c : PciCards(*bus_))
        if (FakeSysfsName(*c) == name) card = c;
      // Exactly nine characters with a digit from 0 to 5. The table "resource" without a number
      // fails the length test and is read as an ordinary file.
      const bool resource = leaf.rfind("resource", 0) == 0 && leaf.size() == 9 &&
                            leaf[8] >= '0' && leaf[8] <= '5';
      if (card && resource) {
        const uint32_t bar = static_cast<uint32_t>(leaf[8] - '0');
        // A space the card lacks has no file. This comes before the permission test, so a missing
        // space gives ENOENT even while resources are denied.
        if (bar >= card->Spaces().size() || card->Spaces()[bar].kind == kAddrNone) {
          errno = ENOENT;
          return -1;
        }
        // The files are root's (0600) unless the udev rules gave them to group qv.
        if (resources_denied_) {
          errno = EACCES;
          return -1;
        }
        File f{Kind::kResource};
        f.card = card;
        // The number was checked against the card's spaces just above; ResourceIo and Mmap index
        // Spaces() with it and do not check again.
        f.bar = bar;
        return NewFile(f);
      }
      if (card && leaf == "config") {
        // Everyone may read (the first 64 bytes); writing needs CAP_SYS_ADMIN.
        if ((flags & O_ACCMODE) != O_RDONLY && !sys_admin_) {
          errno = EACCES;
          return -1;
        }
        File f{Kind::kConfig};
        f.card = card;
        return NewFile(f);
      }
    }
  }
  return SysCalls::Open(p.c_str(), flags, mode);
}

int FakeVfioKernel::Open(const char* path, int flags, mode_t mode) {
  const std::string p = path ? path : "";
  // Planted files come first, so a planted path wins over a device or sysfs path of the same name.
  // -2 means "not mine", while -1 is a real failure with errno set.
  if (const int fd = OpenText(p, flags); fd != -2) return fd;
  if (p == kPortDevice) {
    // drivers/char/mem.c: open_port needs CAP_SYS_RAWIO, whatever the file's mode.
    if (!raw_io_) {
      errno = EPERM;
      return -1;
    }
    return NewFile(File{Kind::kPorts});
  }
  if (p.rfind(kVfioDir, 0) != 0) return OpenSysfs(p, flags, mode);
  const std::string leaf = p.substr(std::strlen(kVfioDir));
  if (leaf == "vfio") {
    if (!container_present_) {
      errno = ENOENT;
      return -1;
    }
    const int fd = NewFile(File{Kind::kContainer});
    // The container's state is kept under its descriptor. Groups refer to it by that number, and
    // Close removes it.
    containers_[fd] = Container{};
    return fd;
  }
  // In no-IOMMU mode the file is named "noiommu-5" and not "5"; the 8 characters cut off are
  // "noiommu-".
  std::string number = leaf;
  const bool noiommu_name = leaf.rfind("noiommu-", 0) == 0;
  if (noiommu_name) number = leaf.substr(8);
  char* end = nullptr;
  const long g = std::strtol(number.c_str(), &end, 10);
  // A group file exists while a device of the group is bound to vfio-pci.
  bool bound = false;
  for (FakeCard* c : CardsOfGroup(static_cast<int>(g))) bound = bound || DriverOf(c) == "vfio-pci";
  // The name must be a whole number and fit the mode: "noiommu-N" exists only with noiommu_ set,
  // plain "N" only without it. Text such as "abc" parses as 0, so the test of the end pointer is
  // what refuses it.
  if (number.empty() || *end != '\0' || !bound || noiommu_name != noiommu_) {
    errno = ENOENT;
    return -1;
  }
  if (denied_.count(static_cast<int>(g))) {
    errno = EACCES;
    return -1;
  }
  // group.c: a no-IOMMU group needs CAP_SYS_RAWIO, whatever the file's mode.
  if (noiommu_ && !raw_io_) {
    errno = EPERM;
    return -1;
  }
  // One opener at a time, in every process: the group's lock file.
  const std::string lock = lock_dir_ + "/vfio-group-" + std::to_string(g) + ".lock";
  const int lfd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lfd < 0) return -1;
  // flock belongs to the open file, not to the process, so a second open of the group fails with
  // EBUSY even within one process. LOCK_NB makes it fail at once where it would otherwise wait.
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lfd);
    errno = EBUSY;
    return -1;
  }
  File f{Kind::kGroup};
  f.group = static_cast<int>(g);
  // From here the File record owns the lock descriptor; Close or the destructor closes it.
  f.lock_fd = lfd;
  return NewFile(f);
}

int FakeVfioKernel::Close(int fd) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Close(fd);
  switch (f->kind) {
    case Kind::kGroup:
      // The container may already have been closed and erased. Using operator[] without the count
      // test would bring it back as an empty entry.
      if (f->container >= 0 && containers_.count(f->container)) {
        Container& c = containers_[f->container];
        c.groups.erase(fd);
        // Once its last group has left, a container loses its IOMMU type, and VFIO_SET_IOMMU has
        // to be called again after a group joins.
        if (c.groups.empty()) c.iommu_set = false;
      }
      if (f->lock_fd >= 0) ::close(f->lock_fd);
      break;
    case Kind::kDevice:
      // Pairs with the DeviceOpened call of VFIO_GROUP_GET_DEVICE_FD; the bus keeps a multiset, so
      // one card can be open several times.
      bus_->DeviceClosed(f->card);
      break;
    case Kind::kContainer:
      // DMA maps end with the container. Each one gives up its bus lock and its share of locked_,
      // as VFIO_IOMMU_UNMAP_DMA does for a single map.
      for (auto it = maps_.begin(); it != maps_.end();) {
        bus_->Unlock(it->first);
        locked_ -= it->second.size;
        it = maps_.erase(it);
      }
      containers_.erase(fd);
      break;
    case Kind::kPorts:
    case Kind::kResource:
    case Kind::kConfig:
    case Kind::kText:
      break;
  }
  // Must come last, since f points into this entry.
  files_.erase(fd);
  return 0;
}

int FakeVfioKernel::Ioctl(int fd, unsigned long request, void* arg) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Ioctl(fd, request, arg);
  switch (f->kind) {
    case Kind::kContainer:
      return ContainerIoctl(fd, request, arg);
    case Kind::kGroup:
      // The group's descriptor goes along because containers list their member groups by
      // descriptor.
      return GroupIoctl(fd, *f, request, arg);
    case Kind::kDevice:
      return DeviceIoctl(*f, request, arg);
    case Kind::kPorts:
    case Kind::kResource:
    case Kind::kConfig:
    case Kind::kText:
      break;
  }
  errno = ENOTTY;
  return -1;
}

// As drivers/vfio/container.c with vfio_iommu_type1 loaded (it loads with
// vfio, IOMMU or not) and, in no-IOMMU mode, the no-IOMMU driver: an empty
// container asks every driver, one with groups only the driver its groups
// allow; SET_IOMMU takes the first allowed driver that knows the type.
int FakeVfioKernel::ContainerIoctl(int fd, unsigned long request, void* arg) {
  Container& c = containers_[fd];
  // VFIO_CHECK_EXTENSION and VFIO_SET_IOMMU pass a plain number in the argument; the requests
  // further down pass a pointer to a structure.
  const auto value = reinterpret_cast<uintptr_t>(arg);
  const bool type1 = value == VFIO_TYPE1_IOMMU || value == VFIO_TYPE1v2_IOMMU;
  const bool noiommu_type = value == VFIO_NOIOMMU_IOMMU;
  switch (request) {
    case VFIO_GET_API_VERSION:
      return VFIO_API_VERSION;
    case VFIO_CHECK_EXTENSION: {
      ++extension_checks_;
      const bool any = c.groups.empty();
      const bool type1_allowed = any || !c.noiommu;
      // With noiommu_ set, an empty container says 1 to type 1 and to no-IOMMU alike. Once a
      // no-IOMMU group has joined, type 1 gets 0 and only the no-IOMMU type still gets 1.
      const bool noiommu_allowed = noiommu_ && (any || c.noiommu);
      return (type1 && type1_allowed) || (noiommu_type && noiommu_allowed) ? 1 : 0;
    }
    case VFIO_SET_IOMMU: {
      // The type can be set only after a group has joined, and only once until the container is
      // empty again.
      if (c.groups.empty() || c.iommu_set) {
        errno = EINVAL;
        return -1;
      }
      // type 1 attaches a group only where an IOMMU domain is behind it.
      const bool ok = c.noiommu ? noiommu_type : type1 && !noiommu_;
      if (!ok) {
        errno = ENODEV;
        return -1;
      }
      c.iommu_set = true;
      return 0;
    }
    case VFIO_IOMMU_GET_INFO: {
      auto* info = static_cast<vfio_iommu_type1_info*>(arg);
      // The part of the structure a caller must at least provide, up to and including
      // iova_pgsizes: 4 + 4 + 8 = 16 bytes.
      const size_t minsz = offsetof(vfio_iommu_type1_info, iova_pgsizes) + sizeof info->iova_pgsizes;
      if (!c.iommu_set || c.noiommu) {
        // Two different failures: EINVAL while no IOMMU type is set, ENOTTY when the type is
        // no-IOMMU, whose driver does not know the request.
        errno = c.iommu_set ? ENOTTY : EINVAL;
        return -1;
      }
      if (!info || info->argsz < minsz) {
        errno = EINVAL;
        return -1;
      }
      info->flags = VFIO_IOMMU_INFO_PGSIZES | VFIO_IOMMU_INFO_CAPS;
      info->iova_pgsizes = 0x40201000;  // 4 KiB, 2 MiB, 1 GiB
      // The capability is a 16-byte head plus 16 bytes for each range. With two ranges that is 48
      // bytes, and 72 together with the 24 bytes of the info structure.
      const size_t cap = sizeof(vfio_iommu_type1_info_cap_iova_range) +
                         iova_ranges_.size() * sizeof(vfio_iova_range);
      // Clients call twice. The first call with argsz 24 succeeds, but gets the needed size (72
      // for two ranges) and cap_offset 0; the second, with a buffer of that size, gets the chain.
      if (info->argsz < sizeof *info + cap) {
        // vfio_iommu_type1_get_info: too small for the chain, the size it needs.
        info->argsz = static_cast<uint32_t>(sizeof *info + cap);
        info->cap_offset = 0;
        return 0;
      }
      auto* r = reinterpret_cast<vfio_iommu_type1_info_cap_iova_range*>(
          reinterpret_cast<uint8_t*>(info) + sizeof *info);
      r->header.id = VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE;
      r->header.version = 1;
      // Offset 0 ends the chain: this is the only capability offered.
      r->header.next = 0;
      r->nr_iovas = static_cast<uint32_t>(iova_ranges_.size());
      r->reserved = 0;
      for (size_t i = 0; i < iova_ranges_.size(); ++i)
        r->iova_ranges[i] = vfio_iova_range{iova_ranges_[i].first, iova_ranges_[i].second};
      // Counted from the start of the info structure, behind which the capability lies directly.
      info->cap_offset = sizeof *info;
      return 0;
    }
    case VFIO_IOMMU_MAP_DMA: {
      auto* m = static_cast<vfio_iommu_type1_dma_map*>(arg);
      if (!c.iommu_set || c.noiommu) {
        errno = c.iommu_set ? ENOTTY : EINVAL;
        return -1;
      }
      // Joining the three values with OR tests them at once: a bit below 4 KiB in the bus address,
      // the host address or the size refuses the map. A size of 0x1800 fails.
      if (!m || m->argsz < sizeof *m || m->size == 0 || (m->iova | m->vaddr | m->size) & 0xFFF) {
        errno = EINVAL;
        return -1;
      }
      // The whole map has to lie in one allowed range; crossing from one range into its neighbour
      // is refused. The ranges' ends are inclusive, hence the - 1.
      bool inside = false;
      for (const auto& [first, last] : iova_ranges_)
        inside = inside || (m->iova >= first && m->iova + m->size - 1 <= last);
      if (!inside) {
        errno = EINVAL;
        return -1;
      }
      // Half-open ranges overlap when each starts before the other ends. With 0x1000 to 0x3000
      // mapped, a new map at 0x3000 only touches it and is accepted; one at 0x2000 gets EEXIST.
      for (const auto& [iova, old] : maps_)
        if (m->iova < iova + old.size && iova < m->iova + m->size) {
          errno = EEXIST;
          return -1;
        }
      // vfio_pin_pages_remote: the pages count against RLIMIT_MEMLOCK.
      if (locked_ + m->size > memlock_limit_) {
        errno = ENOMEM;
        return -1;
      }
      // The byte count, the map entry and the bus lock belong together; unmapping and closing the
      // container undo all three. They change only after the last check, so a refused map leaves
      // nothing behind.
      locked_ += m->size;
      maps_[m->iova] = DmaMap{m->iova, m->vaddr, m->size};
      // The bus keeps the client's own address, with no copy in between, so that memory must stay
      // valid until it is unmapped.
      bus_->LockAt(m->iova, reinterpret_cast<void*>(static_cast<uintptr_t>(m->vaddr)), m->size);
      return 0;
    }
    case VFIO_IOMMU_UNMAP_DMA: {
      auto* u = static_cast<vfio_iommu_type1_dma_unmap*>(arg);
      if (!u || u->argsz < sizeof *u) {
        errno = EINVAL;
        return -1;
      }
      // Start and size must both match one earlier map. Part of a map, or several maps in one
      // call, is refused with EINVAL.
      auto it = maps_.find(u->iova);
      if (it == maps_.end() || it->second.size != u->size) {
        errno = EINVAL;
        return -1;
      }
      bus_->Unlock(u->iova);
      // Read the size before the erase below, which ends the iterator.
      locked_ -= it->second.size;
      maps_.erase(it);
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

int FakeVfioKernel::GroupIoctl(int fd, File& f, unsigned long request, void* arg) {
  switch (request) {
    case VFIO_GROUP_GET_STATUS: {
      auto* s = static_cast<vfio_group_status*>(arg);
      if (!s || s->argsz < sizeof *s) {
        errno = EINVAL;
        return -1;
      }
      // group.c: a group in a container is "set", else viable when no
      // device of it is claimed by a driver doing DMA.
      if (f.container >= 0)
        s->flags = VFIO_GROUP_FLAGS_CONTAINER_SET;
      else
        s->flags = GroupViable(f.group) ? VFIO_GROUP_FLAGS_VIABLE : 0;
      return 0;
    }
    case VFIO_GROUP_SET_CONTAINER: {
      const int* cfd = static_cast<const int*>(arg);
      // A group can be in one container at a time, and the descriptor given must be an open
      // container of this kernel.
      if (!cfd || f.container >= 0 || !containers_.count(*cfd)) {
        errno = EINVAL;
        return -1;
      }
      Container& c = containers_[*cfd];
      // Groups with and without an IOMMU cannot share a container; the first group to join sets
      // the mode.
      if (!c.groups.empty() && c.noiommu != noiommu_) {
        errno = EPERM;
        return -1;
      }
      // The capability counts at this call as well, not only when the group was opened.
      if (noiommu_ && !raw_io_) {
        errno = EPERM;
        return -1;
      }
      // iommu_group_claim_dma_owner: refused while a driver owns DMA of a device.
      if (!GroupViable(f.group)) {
        errno = EPERM;
        return -1;
      }
      c.noiommu = noiommu_;
      // Membership is written on both sides, in the group's File and in the container's set.
      // Whoever removes a group has to clear both, as VFIO_GROUP_UNSET_CONTAINER does.
      f.container = *cfd;
      c.groups.insert(fd);
      return 0;
    }
    case VFIO_GROUP_UNSET_CONTAINER: {
      if (f.container < 0) {
        errno = EINVAL;
        return -1;
      }
      Container& c = containers_[f.container];
      c.groups.erase(fd);
      // Same rule as in Close: an empty container forgets its IOMMU type.
      if (c.groups.empty()) c.iommu_set = false;
      f.container = -1;
      return 0;
    }
    case VFIO_GROUP_GET_DEVICE_FD: {
      const char* name = static_cast<const char*>(arg);
      // No device is handed out before the container has its IOMMU type, so a client cannot reach
      // a card ahead of that step.
      if (f.container < 0 || !containers_[f.container].iommu_set) {
        errno = EINVAL;
        return -1;
      }
      // Only the group's devices that vfio-pci drives are VFIO devices.
      FakeCard* card = nullptr;
      for (FakeCard* c : CardsOfGroup(f.group))
        if (name && FakeSysfsName(*c) == name && DriverOf(c) == "vfio-pci") card = c;
      if (!card) {
        errno = ENODEV;
        return -1;
      }
      File d{Kind::kDevice};
      d.group = f.group;
      d.card = card;
      // Tells the bus that the card is open; outside kernel access, the bus decodes a card's I/O
      // spaces only while it is.
      bus_->DeviceOpened(card);
      return NewFile(d);
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

int FakeVfioKernel::DeviceIoctl(File& f, unsigned long request, void* arg) {
  switch (request) {
    case VFIO_DEVICE_GET_INFO: {
      auto* i = static_cast<vfio_device_info*>(arg);
      if (!i || i->argsz < sizeof *i) {
        errno = EINVAL;
        return -1;
      }
      i->flags = VFIO_DEVICE_FLAGS_PCI | VFIO_DEVICE_FLAGS_RESET;
      i->num_regions = VFIO_PCI_NUM_REGIONS;
      i->num_irqs = VFIO_PCI_NUM_IRQS;
      return 0;
    }
    case VFIO_DEVICE_GET_REGION_INFO: {
      auto* r = static_cast<vfio_region_info*>(arg);
      // The upper bound matters because the index is shifted into the file offset and used to pick
      // a space.
      if (!r || r->argsz < sizeof *r || r->index >= VFIO_PCI_NUM_REGIONS) {
        errno = EINVAL;
        return -1;
      }
      r->cap_offset = 0;
      // The region number sits in the high bits of the file offset and the place within the region
      // in the low bits. RegionAccess and Mmap take it apart with the same shift.
      r->offset = static_cast<uint64_t>(r->index) << kRegionShift;
      // A region the card lacks is not an error: the call succeeds with size 0 and no flags, and
      // the client learns from the size that nothing is there.
      r->size = 0;
      r->flags = 0;
      if (r->index == VFIO_PCI_CONFIG_REGION_INDEX) {
        r->size = 256;
        r->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
      } else if (r->index <= VFIO_PCI_BAR5_REGION_INDEX && r->index < f.card->Spaces().size()) {
        const FakeSpace& s = f.card->Spaces()[r->index];
        if (s.kind != kAddrNone) {
          r->size = s.size;
          r->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
          // vfio-pci maps a space only from the start of its page.
          if (mmap_allowed_ && s.kind == kAddrMem && (s.addr & 0xFFF) == 0 &&
              f.card->Mapping(r->index))
            r->flags |= VFIO_REGION_INFO_FLAG_MMAP;
        }
      }
      return 0;
    }
    case VFIO_DEVICE_RESET:
      // Reports success and leaves the card's registers as they are.
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

ssize_t FakeVfioKernel::ConfigAccess(FakeCard* card, void* buf, size_t bytes, uint64_t off,
                                     bool write, size_t limit) {
  auto* data = static_cast<uint8_t*>(buf);
  // Reading at or past the limit gives 0 bytes, the end of the file. An access across it is cut
  // short: 4 bytes at offset 62 with limit 64 move 2.
  if (off >= limit) return 0;
  const size_t n = std::min<size_t>(bytes, limit - off);
  const auto o = static_cast<uint32_t>(off);
  // An aligned 2 or 4 byte access reaches the card as one. Others go byte by byte: 4 bytes at
  // offset 6 become four accesses of width 1.
  if ((n == 2 || n == 4) && o % n == 0) {
    if (write) {
      card->ConfigWrite(o, static_cast<unsigned>(n), static_cast<uint32_t>(Item(data, n)));
    } else {
      const uint32_t v = card->ConfigRead(o, static_cast<unsigned>(n));
      std::memcpy(data, &v, n);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (write)
        card->ConfigWrite(o + static_cast<uint32_t>(i), 1, data[i]);
      else
        data[i] = static_cast<uint8_t>(card->ConfigRead(o + static_cast<uint32_t>(i), 1));
    }
  }
  return static_cast<ssize_t>(n);
}

ssize_t FakeVfioKernel::RegionAccess(File& f, void* buf, size_t bytes, off_t offset, bool write) {
  // Splits the offset that VFIO_DEVICE_GET_REGION_INFO gave out: region number above the shift,
  // offset within the region below it.
  const uint64_t index = static_cast<uint64_t>(offset) >> kRegionShift;
  const uint64_t off = static_cast<uint64_t>(offset) & ((1ull << kRegionShift) - 1);
  auto* data = static_cast<uint8_t*>(buf);
  // Configuration space is not one of the card's spaces and allows any length, so it branches off
  // before the checks for BARs.
  if (index == VFIO_PCI_CONFIG_REGION_INDEX) return ConfigAccess(f.card, buf, bytes, off, write, 256);
  if (index > VFIO_PCI_BAR5_REGION_INDEX || index >= f.card->Spaces().size()) {
    errno = EINVAL;
    return -1;
  }
  const FakeSpace& s = f.card->Spaces()[index];
  if (s.kind == kAddrNone || off >= s.size) {
    errno = EINVAL;
    return -1;
  }
  // The kernel moves an access of 1, 2, 4 or 8 bytes as one access of the card.
  if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) {
    errno = EINVAL;
    return -1;
  }
  // Written as a subtraction so that it cannot overflow; off is known to be below s.size here. In
  // a 0x100 byte space, 4 bytes at 0xFE are refused.
  if (s.size - off < bytes) {
    errno = EINVAL;
    return -1;
  }
  const auto space = static_cast<uint32_t>(index);
  const auto width = static_cast<unsigned>(bytes);
  if (write) {
    // A write the card refuses fails as a device error would.
    if (!f.card->WriteSpace(space, off, width, Item(data, bytes))) {
      errno = EIO;
      return -1;
    }
  } else {
    // Counts reads of the card's spaces only; configuration reads have returned above.
    ++region_reads_;
    uint64_t v = 0;
    f.card->ReadSpace(space, off, width, &v);
    std::memcpy(data, &v, bytes);
  }
  return static_cast<ssize_t>(bytes);
}

// drivers/pci/pci-sysfs.c, pci_resource_io: an I/O space's file moves one
// access of 1, 2 or 4 bytes at the port offset; past the end nothing, across
// it an error. A memory space's file has no read or write (only mmap).
ssize_t FakeVfioKernel::ResourceIo(File& f, void* buf, size_t bytes, off_t offset, bool write) {
  const FakeSpace& s = f.card->Spaces()[f.bar];
  if (s.kind != kAddrIo) {
    errno = EIO;
    return -1;
  }
  const auto off = static_cast<uint64_t>(offset);
  // Zero bytes tells the reader it is at the end of the file, as for an ordinary file.
  if (offset < 0 || off >= s.size) return 0;
  if (s.size - off < bytes) {
    errno = EINVAL;
    return -1;
  }
  if (bytes != 1 && bytes != 2 && bytes != 4) {
    errno = EINVAL;
    return -1;
  }
  const auto width = static_cast<unsigned>(bytes);
  if (write) {
    f.card->WriteSpace(f.bar, off, width, Item(buf, bytes));
  } else {
    uint64_t v = 0;
    f.card->ReadSpace(f.bar, off, width, &v);
    std::memcpy(buf, &v, bytes);
  }
  return static_cast<ssize_t>(bytes);
}

// One port access of the given width, shared by /dev/port and the in and out instructions. False
// means only that a card refused a write; a port no card decodes swallows writes and still counts
// as success.
bool FakeVfioKernel::PortItem(uint32_t port, unsigned width, bool write, uint64_t* value) {
  uint32_t space = 0;
  uint64_t off = 0;
  // Decodes as the kernel does: every card's I/O spaces and ISA windows, whether or not the device
  // is open.
  FakeCard* c = bus_->DecodePort(port, true, &space, &off);
  if (!c) {
    // Ones for the access width: width 1 gives 0xFF, width 2 gives 0xFFFF. The width must be 1 to
    // 8, since 0 would shift by all 64 bits.
    if (!write) *value = ~0ull >> (64 - 8 * width);  // nothing answers: the bus floats high
    return true;
  }
  if (write) return c->WriteSpace(space, off, width, *value);
  c->ReadSpace(space, off, width, value);
  return true;
}

ssize_t FakeVfioKernel::Pread(int fd, void* buf, size_t bytes, off_t offset) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Pread(fd, buf, bytes, offset);
  switch (f->kind) {
    case Kind::kDevice:
      return RegionAccess(*f, buf, bytes, offset, false);
    case Kind::kResource:
      return ResourceIo(*f, buf, bytes, offset, false);
    case Kind::kConfig:
      // An unprivileged reader sees the first 64 bytes only.
      return offset < 0 ? -1
                        : ConfigAccess(f->card, buf, bytes, static_cast<uint64_t>(offset), false,
                                       sys_admin_ ? 256 : 64);
    case Kind::kPorts: {
      // drivers/char/mem.c, read_port: one inb per byte.
      auto* out = static_cast<uint8_t*>(buf);
      size_t i = 0;
      // Stops after port 0xFFFF and reports the shorter count: 4 bytes from 0xFFFE give 2. A card
      // sees separate accesses of width 1 here, whatever length the caller asked for.
      for (; i < bytes && static_cast<uint64_t>(offset) + i < 0x10000; ++i) {
        uint64_t v = 0;
        ++port_device_accesses_;
        PortItem(static_cast<uint32_t>(offset + static_cast<off_t>(i)), 1, false, &v);
        out[i] = static_cast<uint8_t>(v);
      }
      return static_cast<ssize_t>(i);
    }
    case Kind::kText: {
      const auto it = planted_.find(f->path);
      // A file without a path carries its own text, the masked port table. A planted one is looked
      // up at each read, so later writes show, and after Unlink it reads as empty. The reference
      // keeps the temporary string alive for the block.
      const std::string& text = f->path.empty()        ? f->text
                                : it != planted_.end() ? it->second.text
                                                       : "";
      if (offset < 0) break;
      if (static_cast<size_t>(offset) >= text.size()) return 0;
      const size_t n = std::min(bytes, text.size() - static_cast<size_t>(offset));
      std::memcpy(buf, text.data() + offset, n);
      return static_cast<ssize_t>(n);
    }
    case Kind::kContainer:
    case Kind::kGroup:
      break;
  }
  errno = EINVAL;
  return -1;
}

ssize_t FakeVfioKernel::Pwrite(int fd, const void* buf, size_t bytes, off_t offset) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Pwrite(fd, buf, bytes, offset);
  switch (f->kind) {
    case Kind::kDevice:
      // The shared handlers take a non-const buffer because they also read; with write set they
      // only take bytes from it.
      return RegionAccess(*f, const_cast<void*>(buf), bytes, offset, true);
    case Kind::kResource:
      return ResourceIo(*f, const_cast<void*>(buf), bytes, offset, true);
    case Kind::kConfig:
      return offset < 0 ? -1
                        : ConfigAccess(f->card, const_cast<void*>(buf), bytes,
                                       static_cast<uint64_t>(offset), true, 256);
    case Kind::kPorts: {
      // drivers/char/mem.c, write_port: one outb per byte.
      const auto* in = static_cast<const uint8_t*>(buf);
      size_t i = 0;
      for (; i < bytes && static_cast<uint64_t>(offset) + i < 0x10000; ++i) {
        uint64_t v = in[i];
        ++port_device_accesses_;
        PortItem(static_cast<uint32_t>(offset + static_cast<off_t>(i)), 1, true, &v);
      }
      return static_cast<ssize_t>(i);
    }
    case Kind::kText: {
      auto it = planted_.find(f->path);
      // The masked port table has no planted entry behind it, so writing to it ends in EINVAL.
      if (it == planted_.end() || offset < 0) break;
      // A planted pipe takes no data: each write reports EAGAIN, as a full non-blocking pipe does.
      if (S_ISFIFO(it->second.type)) {
        errno = EAGAIN;
        return -1;
      }
      std::string& text = it->second.text;
      const auto at = static_cast<size_t>(offset);
      // Writing past the end grows the text, and the gap fills with zero bytes: 2 bytes at offset
      // 5 of a 3-byte text make 7, with two zeros between.
      if (text.size() < at + bytes) text.resize(at + bytes);
      std::memcpy(text.data() + at, buf, bytes);
      return static_cast<ssize_t>(bytes);
    }
    case Kind::kContainer:
    case Kind::kGroup:
      break;
  }
  errno = EINVAL;
  return -1;
}

void* FakeVfioKernel::Mmap(size_t length, int prot, int fd, off_t offset) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Mmap(length, prot, fd, offset);
  if (f->kind == Kind::kResource) {
    // pci_mmap_resource: memory spaces only (an I/O space's file has no
    // mmap on x86: ENODEV), from the page that holds the space and within
    // the pages it spans (pci_mmap_fits), and not while a driver holds the
    // space (vfio-pci or another).
    const FakeSpace& s = f->card->Spaces()[f->bar];
    if (s.kind != kAddrMem) {
      errno = ENODEV;
      return MAP_FAILED;
    }
    // Rounds the size up to whole pages: 0x1000 gives 1, 0x1001 gives 2.
    const uint64_t pages = ((s.size - 1) >> 12) + 1;
    if (offset != 0 || length == 0 || (length + 4095) / 4096 > pages ||
        !DriverOf(f->card).empty()) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    // The space's place within its first page: address 0xFEB01080 gives 0x80. The caller gets the
    // start of the page and has to add this itself, as with the real file.
    const uint64_t skip = s.addr & 0xFFF;
    ResourceMap m{nullptr, (length + 4095) / 4096 * 4096, f->card, f->bar, true};
    // If the model shares its memory, the client can touch it directly. Otherwise addresses are
    // only reserved, and accesses must come through MmioRead and MmioWrite.
    if (uint8_t* model = mmap_allowed_ ? f->card->Mapping(f->bar) : nullptr) {
      // Memory the model shares: it reads as the card does, from the space's
      // place in its page on.
      m.base = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(model) - skip);
      m.reserved = false;
    } else {
      // PROT_NONE gives an address range that nothing else will use but that faults when touched
      // directly. MapOf recognises addresses in it, and the card answers in its place.
      void* r = ::mmap(nullptr, m.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (r == MAP_FAILED) return MAP_FAILED;
      m.base = static_cast<uint8_t*>(r);
    }
    // MapOf and Munmap find the mapping through this list.
    resource_maps_.push_back(m);
    ++mapped_;
    return m.base;
  }
  const uint64_t index = static_cast<uint64_t>(offset) >> kRegionShift;
  // The kind is tested first because a container or group file has no card to ask. The length must
  // cover the whole space; a partial mapping is refused.
  if (f->kind != Kind::kDevice || !mmap_allowed_ || index > VFIO_PCI_BAR5_REGION_INDEX ||
      index >= f->card->Spaces().size() || length < f->card->Spaces()[index].size) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // Null when the model shares no memory for this space; the client then has to use pread and
  // pwrite.
  uint8_t* m = f->card->Mapping(static_cast<uint32_t>(index));
  if (!m) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  ++mapped_;
  return m;
}

int FakeVfioKernel::Munmap(void* addr, size_t length) {
  // Resource maps are searched first. One over shared memory that starts on a page has the same
  // address as a device mapping, and its entry must not be left in the list.
  for (auto it = resource_maps_.begin(); it != resource_maps_.end(); ++it)
    if (it->base == addr) {
      if (it->reserved) ::munmap(it->base, it->length);
      resource_maps_.erase(it);
      --mapped_;
      return 0;
    }
  // Device mappings have no record; they are known by their address being the memory a card
  // shares. That memory stays with the model, so only the count goes down.
  for (const auto& c : bus_->Cards())
    for (uint32_t i = 0; i < c->Spaces().size(); ++i)
      if (c->Spaces()[i].kind == kAddrMem && c->Mapping(i) == addr) {
        --mapped_;
        return 0;
      }
  return SysCalls::Munmap(addr, length);
}

// Finds the resource mapping that holds all width bytes and gives the offset within the space. For
// a space at 0x80 of its page with size 0x100, 4 bytes at page offset 0x17C give 0xFC, while 0x17E
// runs over the end and does not match.
const FakeVfioKernel::ResourceMap* FakeVfioKernel::MapOf(const volatile void* addr, unsigned width,
                                                         uint64_t* off) const {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  for (const ResourceMap& m : resource_maps_) {
    const FakeSpace& s = m.card->Spaces()[m.bar];
    const auto b = reinterpret_cast<uintptr_t>(m.base) + (s.addr & 0xFFF);
    if (a >= b && a - b + width <= s.size) {
      *off = a - b;
      return &m;
    }
  }
  return nullptr;
}

// Goes through the card's ReadSpace even where the memory is shared, so the access counts and acts
// as a register read. Addresses outside the resource maps, device mappings among them, are read
// directly.
uint64_t FakeVfioKernel::MmioRead(const volatile void* addr, unsigned width) {
  uint64_t off = 0;
  const ResourceMap* m = MapOf(addr, width, &off);
  if (!m) return SysCalls::MmioRead(addr, width);
  uint64_t v = 0;
  m->card->ReadSpace(m->bar, off, width, &v);
  return v;
}

// The same routing as MmioRead, so a register write reaches the model and not just its memory.
void FakeVfioKernel::MmioWrite(volatile void* addr, unsigned width, uint64_t value) {
  uint64_t off = 0;
  const ResourceMap* m = MapOf(addr, width, &off);
  if (!m) return SysCalls::MmioWrite(addr, width, value);
  m->card->WriteSpace(m->bar, off, width, value);
}

// Planting a path again replaces the file and gives it a new inode number, so a client comparing
// Fstat results can tell that the file was exchanged.
void FakeVfioKernel::PlantFile(const std::string& path, mode_t type, uid_t owner,
                               std::string text) {
  planted_[path] = PlantedFile{type, owner, std::move(text), next_ino_++};
}

// Gives an empty text both for an empty file and for a path that is not planted.
std::string FakeVfioKernel::PlantedText(const std::string& path) const {
  auto it = planted_.find(path);
  return it == planted_.end() ? "" : it->second.text;
}

// Kill looks for this same comm path to decide whether the process lives. The newline is there
// because the kernel ends comm with one.
void FakeVfioKernel::PlantProcess(pid_t pid, const std::string& comm, uid_t owner) {
  PlantFile("/proc/" + std::to_string(pid) + "/comm", S_IFREG, owner, comm + "\n");
}

// The planted files, and /proc/ioports as the kernel shows it: every
// address 0 to a reader without CAP_SYS_ADMIN. -2: none of these.
int FakeVfioKernel::OpenText(const std::string& p, int flags) {
  // With sys_admin_ set this is skipped, and the real file with its true addresses is opened
  // further on.
  if (p == sysfs_root_ + "/proc-ioports" && !sys_admin_) {
    File f{Kind::kText};
    std::string table;
    std::ifstream in(p, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      // Only hex digits left of the separator are zeroed, so names keep their letters: "03f8-03ff
      // : serial" becomes "0000-0000 : serial". A line without the separator stays as it is.
      const size_t colon = line.find(" : ");
      for (size_t i = 0; i < colon && colon != std::string::npos; ++i)
        if (std::isxdigit(static_cast<unsigned char>(line[i]))) line[i] = '0';
      table += line + "\n";
    }
    f.text = table;
    return NewFile(f);
  }
  auto it = planted_.find(p);
  if (it == planted_.end()) return -2;
  const PlantedFile& pf = it->second;
  // An exclusive create must fail on an existing path, which is what lock files rely on.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    errno = EEXIST;
    return -1;
  }
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  if (S_ISFIFO(pf.type)) {
    // fifo_open: a reader waits for a writer, a writer for a reader, unless
    // O_NONBLOCK; then a writer without a reader gets ENXIO.
    if (!(flags & O_NONBLOCK)) {
      // The wait itself is not played out: the attempt is counted in blocked_opens_ and the open
      // returns as if a signal had broken it off.
      ++blocked_opens_;
      errno = EINTR;
      return -1;
    }
    // A non-blocking open for reading goes through even without a writer; only the writing side
    // fails.
    if (writes) {
      errno = ENXIO;
      return -1;
    }
  }
  if (writes && (flags & O_TRUNC) && S_ISREG(pf.type)) it->second.text.clear();
  File f{Kind::kText};
  // Only the path is kept, not the text, so all descriptors of one planted file see the same
  // contents.
  f.path = p;
  return NewFile(f);
}

int FakeVfioKernel::Fstat(int fd, struct stat* st) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Fstat(fd, st);
  *st = {};
  st->st_nlink = 1;
  auto it = f->kind == Kind::kText ? planted_.find(f->path) : planted_.end();
  if (it != planted_.end()) {
    st->st_mode = it->second.type | 0644;
    st->st_uid = it->second.owner;
    st->st_ino = it->second.ino;
    // One device number for all planted files, so the inode number alone tells them apart.
    st->st_dev = 0xFA4E;
    st->st_size = static_cast<off_t>(it->second.text.size());
  } else {
    // Configuration and text files count as regular files, the remaining kinds as character
    // devices; their size stays 0.
    st->st_mode = (f->kind == Kind::kText || f->kind == Kind::kConfig ? S_IFREG : S_IFCHR) | 0600;
  }
  return 0;
}

int FakeVfioKernel::Ftruncate(int fd, off_t length) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Ftruncate(fd, length);
  auto it = f->kind == Kind::kText ? planted_.find(f->path) : planted_.end();
  // Pipes, files that are not planted and negative lengths are refused. Growing a text fills it
  // with zero bytes.
  if (it == planted_.end() || !S_ISREG(it->second.type) || length < 0) {
    errno = EINVAL;
    return -1;
  }
  it->second.text.resize(static_cast<size_t>(length));
  return 0;
}

int FakeVfioKernel::Unlink(const char* path) {
  // A descriptor still open on the path reads as empty from now on, since Pread looks the text up
  // by path.
  if (planted_.erase(path ? path : "")) return 0;
  return SysCalls::Unlink(path);
}

// A planted process answers; no pid below 1 reaches the kernel (kill(-1, 0)
// would ask about every process).
int FakeVfioKernel::Kill(pid_t pid, int sig) {
  // Every request is recorded, also those answered here without reaching the real kernel.
  kills_.push_back(pid);
  if (planted_.count("/proc/" + std::to_string(pid) + "/comm")) return 0;
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return SysCalls::Kill(pid, sig);
}

// arch/x86/kernel/ioport.c: a bitmap of single ports, the calling thread's;
// turning ports on needs CAP_SYS_RAWIO.
int FakeVfioKernel::Ioperm(unsigned long from, unsigned long count, int on) {
  // The first test catches a count of 0 and a sum that wraps around; the second keeps the range
  // within the 65536 ports, so the bitmap index below stays in bounds.
  if (from + count <= from || from + count > 0x10000) {
    errno = EINVAL;
    return -1;
  }
  // Only turning ports on needs the right; giving them up is open to anyone.
  if (on && !raw_io_) {
    errno = EPERM;
    return -1;
  }
  std::vector<bool>& bitmap = IoBitmap();
  for (unsigned long p = from; p < from + count; ++p) bitmap[p] = on != 0;
  return 0;
}

// Each thread has its own bitmap, made on first use with all ports off, so ports granted in one
// thread still fault in another. The mutex guards the table of bitmaps; the bits need no lock
// because a thread only reaches its own entry.
std::vector<bool>& FakeVfioKernel::IoBitmap() {
  std::lock_guard<std::mutex> lock(io_mutex_);
  std::vector<bool>& b = io_bitmaps_[std::this_thread::get_id()];
  if (b.empty()) b.assign(0x10000, false);
  return b;
}

// Counts for the calling thread only; called from another thread it gives that thread's number.
uint64_t FakeVfioKernel::PortsGranted() {
  uint64_t n = 0;
  for (bool b : IoBitmap()) n += b ? 1 : 0;
  return n;
}

// Every port the access touches must be on: 2 bytes at 0x3FF need 0x3FF and 0x400. The range test
// comes before the index, so an access across port 0xFFFF is refused and does not read past the
// bitmap.
bool FakeVfioKernel::Granted(uint32_t port, unsigned width) {
  const std::vector<bool>& bitmap = IoBitmap();
  for (unsigned i = 0; i < width; ++i)
    if (port + i >= 0x10000 || !bitmap[port + i]) return false;
  return true;
}

// Unlike /dev/port, the access reaches the card as one of full width. Without the grant no card is
// touched, and the caller gets all ones.
uint32_t FakeVfioKernel::PortIn(uint32_t port, unsigned width) {
  if (!Granted(port, width)) {
    ++port_faults_;  // the real instruction would fault
    return 0xFFFFFFFFu;
  }
  uint64_t v = 0;
  PortItem(port, width, false, &v);
  return static_cast<uint32_t>(v);
}

void FakeVfioKernel::PortOut(uint32_t port, unsigned width, uint32_t value) {
  if (!Granted(port, width)) {
    ++port_faults_;
    // The write is dropped before it can reach a card.
    return;
  }
  uint64_t v = value;
  PortItem(port, width, true, &v);
}

// ---- The sysfs tree ---------------------------------------------------------------------------

namespace {

// An empty text still creates the file, which the ".complete" marker and the resourceN files
// depend on.
bool WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Formats as sysfs does, padded with zeros to at least the given digits: 0x2a with 4 digits gives
// "0x002a" and a newline.
std::string HexLine(uint64_t v, int digits) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%0*llx\n", digits, static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

namespace {

bool WriteTree(FakeBus& bus, const std::string& root, std::string* error, unsigned config_bytes);

}  // namespace

// The tree is written once per description: into a folder of its own, moved
// into place whole, so that another process of the same bus never reads a
// half-written tree; a tree already in place is kept.
bool WriteFakeSysfs(FakeBus& bus, const std::string& root, std::string* error,
                    unsigned config_bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The marker is written last, so finding it means the tree is whole. A kept tree is not compared
  // with the description: after a change there, the folder has to be removed to be built anew.
  if (fs::exists(fs::path(root) / ".complete", ec)) return true;
  // Beside the target, so that both are on one file system and rename can move the folder in a
  // single step.
  std::string tmpl = root + ".tmp-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    *error = "cannot create a folder beside " + root + ": " + std::strerror(errno);
    return false;
  }
  if (!WriteTree(bus, tmpl, error, config_bytes) || !WriteFile(fs::path(tmpl) / ".complete", "")) {
    fs::remove_all(tmpl, ec);
    // WriteTree sets its own text; a failed marker file does not, so it gets one here.
    if (error->empty()) *error = "cannot write " + tmpl;
    return false;
  }
  // Fails when another process has moved its tree into place first, because a folder that is not
  // empty cannot be replaced. That tree is as good if it has its marker, so only its absence is an
  // error.
  if (::rename(tmpl.c_str(), root.c_str()) != 0) {
    fs::remove_all(tmpl, ec);
    if (!fs::exists(fs::path(root) / ".complete", ec)) {
      *error = "cannot move the sysfs tree to " + root + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

namespace {

bool WriteTree(FakeBus& bus, const std::string& root, std::string* error, unsigned config_bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path devices = fs::path(root) / "bus/pci/devices";
  const fs::path groups = fs::path(root) / "kernel/iommu_groups";
  const fs::path drivers = fs::path(root) / "bus/pci/drivers";
  fs::create_directories(devices, ec);
  fs::create_directories(groups, ec);
  fs::create_directories(drivers / "vfio-pci", ec);
  if (ec) {
    *error = "cannot create " + root + ": " + ec.message();
    return false;
  }
  // The bus's own keys of this layer: "iommu" (false: no card has a group)
  // and "pci_driver" (the driver of every card without a "driver" key).
  bool iommu = true;
  // The weakest default. The environment variable overrides it, the description's "pci_driver"
  // overrides that, and a card's own "driver" key beats them all. An empty name means no driver.
  std::string bus_driver = "vfio-pci";
  // The test runs that bind every card to no driver say so for all processes.
  if (const char* d = std::getenv("QV_FAKE_PCI_DRIVER"))
    bus_driver = std::string(d) == "none" ? "" : d;
  {
    std::ifstream in(bus.DescriptionPath(), std::ios::binary);
    // Parsing without exceptions: bad JSON gives a value that is no object, and the defaults above
    // stay.
    const nlohmann::json d = nlohmann::json::parse(in, nullptr, false);
    if (d.is_object() && d.contains("iommu") && d["iommu"].is_boolean()) iommu = d["iommu"].get<bool>();
    if (d.is_object() && d.contains("pci_driver") && d["pci_driver"].is_string())
      bus_driver = d["pci_driver"].get<std::string>();
  }
  // The kernel's port table (/proc/ioports as root reads it): a PC's system
  // ports and the PCI cards' I/O spaces.
  std::string ioports =
      "0000-0cf7 : PCI Bus 0000:00\n  0000-001f : dma1\n  0020-0021 : pic1\n"
      "  0040-0043 : timer0\n  0060-0060 : keyboard\n  0064-0064 : keyboard\n"
      "  0070-0077 : rtc0\n  0080-008f : dma page reg\n  00a0-00a1 : pic2\n"
      "  00c0-00df : dma2\n  00f0-00ff : fpu\n  03f8-03ff : serial\n"
      "0cf8-0cff : PCI conf1\n0d00-ffff : PCI Bus 0000:00\n";
  for (FakeCard* c : PciCards(bus))
    for (const FakeSpace& sp : c->Spaces())
      if (sp.kind == kAddrIo) {
        char line[80];
        // The last address is inclusive: a space at 0xe000 of size 0x100 is listed as e000-e0ff.
        // The two blanks nest it under the PCI bus line.
        std::snprintf(line, sizeof line, "  %04llx-%04llx : %s\n",
                      static_cast<unsigned long long>(sp.addr),
                      static_cast<unsigned long long>(sp.addr + sp.size - 1),
                      FakeSysfsName(*c).c_str());
        ioports += line;
      }
  if (!WriteFile(fs::path(root) / "proc-ioports", ioports)) {
    *error = "cannot write " + root + "/proc-ioports";
    return false;
  }
  int group = 1;
  for (FakeCard* c : PciCards(bus)) {
    const std::string name = FakeSysfsName(*c);
    const fs::path dir = devices / name;
    const nlohmann::json& desc = c->Description();
    // By default each card has a group to itself, counted from 1; -1 means none. A card's
    // "iommu_group" key wins even when the bus has "iommu" false, and cards given the same number
    // share a group.
    int card_group = iommu ? group : -1;
    if (desc.contains("iommu_group") && desc["iommu_group"].is_number_integer())
      card_group = desc["iommu_group"].get<int>();
    std::string driver = bus_driver;
    if (desc.contains("driver") && desc["driver"].is_string()) driver = desc["driver"].get<std::string>();
    fs::create_directories(dir, ec);
    if (card_group >= 0) fs::create_directories(groups / std::to_string(card_group) / "devices", ec);
    if (!driver.empty()) fs::create_directories(drivers / driver, ec);
    if (ec) {
      *error = "cannot create " + dir.string() + ": " + ec.message();
      return false;
    }
    // The word at offset 8 holds the revision in its low byte and the class in the upper three:
    // 0x06800001 gives class 0x068000 and revision 0x01.
    const uint32_t cls = c->ConfigRead(8, 4);
    bool ok = WriteFile(dir / "vendor", HexLine(c->Id().vendor, 4)) &&
              WriteFile(dir / "device", HexLine(c->Id().device, 4)) &&
              WriteFile(dir / "subsystem_vendor", HexLine(c->Subsystem() & 0xFFFF, 4)) &&
              WriteFile(dir / "subsystem_device", HexLine(c->Subsystem() >> 16, 4)) &&
              WriteFile(dir / "class", HexLine(cls >> 8, 6)) &&
              WriteFile(dir / "revision", HexLine(cls & 0xFF, 2));
    // The file may be cut to fewer bytes than the 256 of configuration space, but never holds
    // more.
    std::string config(std::min(config_bytes, 256u), '\0');
    for (size_t i = 0; i < config.size(); ++i)
      config[i] = static_cast<char>(c->ConfigRead(static_cast<uint32_t>(i), 1));
    ok = ok && WriteFile(dir / "config", config);
    std::string resource;
    // Always six lines, since readers find a BAR by its line number; a space the card lacks is a
    // line of zeros.
    for (uint32_t i = 0; i < 6; ++i) {
      char line[96];
      uint64_t start = 0, end = 0, flags = 0;
      if (i < c->Spaces().size() && c->Spaces()[i].kind != kAddrNone) {
        const FakeSpace& s = c->Spaces()[i];
        start = s.addr;
        end = s.addr + s.size - 1;
        flags = s.kind == kAddrIo ? 0x40101 : 0x40200;
        // A space's "unassigned" key: the firmware found no room for the
        // BAR; the kernel keeps its size from 0 on and marks it
        // IORESOURCE_UNSET (and still makes its resourceN file).
        const nlohmann::json& sp = desc.contains("spaces") ? desc["spaces"] : nlohmann::json();
        if (sp.is_array() && i < sp.size() && sp[i].is_object() &&
            sp[i].value("unassigned", false)) {
          // The size survives as the end address: an unassigned space of 0x100 bytes is listed as
          // 0 to 0xff.
          start = 0;
          end = s.size - 1;
          flags |= 0x20000000;
        }
        // The file only has to exist; its contents come from the card when OpenSysfs opens it.
        ok = ok && WriteFile(dir / ("resource" + std::to_string(i)), "");
      }
      std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                    static_cast<unsigned long long>(flags));
      resource += line;
    }
    ok = ok && WriteFile(dir / "resource", resource);
    if (!ok) {
      *error = "cannot write the files of " + dir.string();
      return false;
    }
    // Creating a link fails if the name is taken, so any old one goes first.
    fs::remove(dir / "iommu_group", ec);
    fs::remove(dir / "driver", ec);
    if (card_group >= 0) {
      // Four steps up lead from the card's folder to the root of the tree. The targets are
      // relative, so the links still hold after the temporary folder has been renamed.
      fs::create_directory_symlink("../../../../kernel/iommu_groups/" + std::to_string(card_group),
                                   dir / "iommu_group", ec);
      if (!ec)
        fs::create_directory_symlink("../../../../bus/pci/devices/" + name,
                                     groups / std::to_string(card_group) / "devices" / name, ec);
    }
    // Skipped after a failure, because another call would overwrite ec and lose the reason
    // reported below.
    if (!ec && !driver.empty())
      fs::create_directory_symlink("../../../../bus/pci/drivers/" + driver, dir / "driver", ec);
    if (ec) {
      *error = "cannot link " + dir.string() + ": " + ec.message();
      return false;
    }
    // Counts on for each card, also one with a group of its own choosing, so the third card's
    // default is 3 whatever the first two say.
    ++group;
  }
  return true;
}

}  // namespace

}  // namespace qv::kit
