#include "platform/kit/fake_vfio.h"

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qv::kit {

namespace {

constexpr const char* kVfioDir = "/dev/vfio/";
constexpr const char* kPortDevice = "/dev/port";

std::vector<FakeCard*> PciCards(FakeBus& bus) {
  std::vector<FakeCard*> out;
  for (const auto& c : bus.Cards())
    if (c->IsPci()) out.push_back(c.get());
  return out;
}

uint64_t Item(const void* buf, size_t bytes) {
  uint64_t v = 0;
  std::memcpy(&v, buf, bytes < sizeof v ? bytes : sizeof v);
  return v;
}

}  // namespace

std::string FakeSysfsName(const FakeCard& card) {
  char name[32];
  const WdPciSlot& s = card.Slot();
  std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", s.bus >> 8, s.bus & 0xFF, s.slot & 0x1F,
                s.function & 7);
  return name;
}

FakeVfioKernel::FakeVfioKernel(std::unique_ptr<FakeBus> bus, std::string lock_dir)
    : bus_(std::move(bus)), lock_dir_(std::move(lock_dir)) {
  container_present_ = bus_->KernelDevice();
  SetCurrentFakeBus(bus_.get());
}

FakeVfioKernel::~FakeVfioKernel() {
  for (auto& [fd, f] : files_)
    if (f.lock_fd >= 0) ::close(f.lock_fd);
  if (CurrentFakeBus() == bus_.get()) SetCurrentFakeBus(nullptr);
}

int FakeVfioKernel::GroupOf(const FakeCard* card) const {
  int i = 1;
  for (const auto& c : bus_->Cards()) {
    if (!c->IsPci()) continue;
    if (c.get() == card) return i;
    ++i;
  }
  return -1;
}

FakeCard* FakeVfioKernel::CardOfGroup(int group) const {
  int i = 1;
  for (const auto& c : bus_->Cards()) {
    if (!c->IsPci()) continue;
    if (i == group) return c.get();
    ++i;
  }
  return nullptr;
}

FakeVfioKernel::File* FakeVfioKernel::FileOf(int fd) {
  auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

int FakeVfioKernel::NewFile(File f) {
  const int fd = next_fd_++;
  files_.emplace(fd, f);
  return fd;
}

int FakeVfioKernel::Open(const char* path, int flags) {
  const std::string p = path ? path : "";
  if (p == kPortDevice) {
    if (!port_device_allowed_) {
      errno = EACCES;
      return -1;
    }
    return NewFile(File{Kind::kPorts});
  }
  if (p.rfind(kVfioDir, 0) != 0) return SysCalls::Open(path, flags);
  const std::string leaf = p.substr(std::strlen(kVfioDir));
  if (leaf == "vfio") {
    if (!container_present_) {
      errno = ENOENT;
      return -1;
    }
    const int fd = NewFile(File{Kind::kContainer});
    containers_[fd] = Container{};
    return fd;
  }
  std::string number = leaf;
  const bool noiommu_name = leaf.rfind("noiommu-", 0) == 0;
  if (noiommu_name) number = leaf.substr(8);
  char* end = nullptr;
  const long g = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || !CardOfGroup(static_cast<int>(g)) ||
      noiommu_name != noiommu_) {
    errno = ENOENT;
    return -1;
  }
  if (denied_.count(static_cast<int>(g))) {
    errno = EACCES;
    return -1;
  }
  // One opener at a time, in every process: the group's lock file.
  const std::string lock = lock_dir_ + "/vfio-group-" + std::to_string(g) + ".lock";
  const int lfd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lfd < 0) return -1;
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lfd);
    errno = EBUSY;
    return -1;
  }
  File f{Kind::kGroup};
  f.group = static_cast<int>(g);
  f.lock_fd = lfd;
  return NewFile(f);
}

int FakeVfioKernel::Close(int fd) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Close(fd);
  switch (f->kind) {
    case Kind::kGroup:
      if (f->container >= 0 && containers_.count(f->container))
        containers_[f->container].groups.erase(fd);
      if (f->lock_fd >= 0) ::close(f->lock_fd);
      break;
    case Kind::kDevice:
      bus_->DeviceClosed(f->card);
      break;
    case Kind::kContainer:
      for (auto it = maps_.begin(); it != maps_.end();) {
        bus_->Unlock(it->first);
        it = maps_.erase(it);
      }
      containers_.erase(fd);
      break;
    case Kind::kPorts:
      break;
  }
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
      return GroupIoctl(*f, request, arg);
    case Kind::kDevice:
      return DeviceIoctl(*f, request, arg);
    case Kind::kPorts:
      break;
  }
  errno = ENOTTY;
  return -1;
}

int FakeVfioKernel::ContainerIoctl(int fd, unsigned long request, void* arg) {
  Container& c = containers_[fd];
  const auto value = reinterpret_cast<uintptr_t>(arg);
  switch (request) {
    case VFIO_GET_API_VERSION:
      return VFIO_API_VERSION;
    case VFIO_CHECK_EXTENSION:
      if (noiommu_) return value == VFIO_NOIOMMU_IOMMU ? 1 : 0;
      return value == VFIO_TYPE1_IOMMU || value == VFIO_TYPE1v2_IOMMU ? 1 : 0;
    case VFIO_SET_IOMMU: {
      const bool known = noiommu_ ? value == VFIO_NOIOMMU_IOMMU
                                  : value == VFIO_TYPE1_IOMMU || value == VFIO_TYPE1v2_IOMMU;
      if (c.groups.empty() || c.iommu_set || !known) {
        errno = EINVAL;
        return -1;
      }
      c.iommu_set = true;
      return 0;
    }
    case VFIO_IOMMU_MAP_DMA: {
      auto* m = static_cast<vfio_iommu_type1_dma_map*>(arg);
      if (!m || m->argsz < sizeof *m || !c.iommu_set || noiommu_ || m->size == 0 ||
          (m->iova | m->vaddr | m->size) & 0xFFF) {
        errno = EINVAL;
        return -1;
      }
      for (const auto& [iova, old] : maps_)
        if (m->iova < iova + old.size && iova < m->iova + m->size) {
          errno = EEXIST;
          return -1;
        }
      maps_[m->iova] = DmaMap{m->iova, m->vaddr, m->size};
      bus_->LockAt(m->iova, reinterpret_cast<void*>(static_cast<uintptr_t>(m->vaddr)), m->size);
      return 0;
    }
    case VFIO_IOMMU_UNMAP_DMA: {
      auto* u = static_cast<vfio_iommu_type1_dma_unmap*>(arg);
      if (!u || u->argsz < sizeof *u) {
        errno = EINVAL;
        return -1;
      }
      auto it = maps_.find(u->iova);
      if (it == maps_.end() || it->second.size != u->size) {
        errno = EINVAL;
        return -1;
      }
      bus_->Unlock(u->iova);
      maps_.erase(it);
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

int FakeVfioKernel::GroupIoctl(File& f, unsigned long request, void* arg) {
  switch (request) {
    case VFIO_GROUP_GET_STATUS: {
      auto* s = static_cast<vfio_group_status*>(arg);
      if (!s || s->argsz < sizeof *s) {
        errno = EINVAL;
        return -1;
      }
      s->flags = VFIO_GROUP_FLAGS_VIABLE | (f.container >= 0 ? VFIO_GROUP_FLAGS_CONTAINER_SET : 0);
      return 0;
    }
    case VFIO_GROUP_SET_CONTAINER: {
      const int* cfd = static_cast<const int*>(arg);
      if (!cfd || f.container >= 0 || !containers_.count(*cfd)) {
        errno = EINVAL;
        return -1;
      }
      f.container = *cfd;
      for (auto& [fd, file] : files_)
        if (&file == &f) containers_[*cfd].groups.insert(fd);
      return 0;
    }
    case VFIO_GROUP_UNSET_CONTAINER: {
      if (f.container < 0) {
        errno = EINVAL;
        return -1;
      }
      for (auto& [fd, file] : files_)
        if (&file == &f) containers_[f.container].groups.erase(fd);
      if (containers_[f.container].groups.empty()) containers_[f.container].iommu_set = false;
      f.container = -1;
      return 0;
    }
    case VFIO_GROUP_GET_DEVICE_FD: {
      const char* name = static_cast<const char*>(arg);
      FakeCard* card = CardOfGroup(f.group);
      if (f.container < 0 || !containers_[f.container].iommu_set) {
        errno = EINVAL;
        return -1;
      }
      if (!name || !card || FakeSysfsName(*card) != name) {
        errno = ENODEV;
        return -1;
      }
      File d{Kind::kDevice};
      d.group = f.group;
      d.card = card;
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
      if (!r || r->argsz < sizeof *r || r->index >= VFIO_PCI_NUM_REGIONS) {
        errno = EINVAL;
        return -1;
      }
      r->cap_offset = 0;
      r->offset = static_cast<uint64_t>(r->index) << kRegionShift;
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
          if (mmap_allowed_ && s.kind == kAddrMem && f.card->Mapping(r->index))
            r->flags |= VFIO_REGION_INFO_FLAG_MMAP;
        }
      }
      return 0;
    }
    case VFIO_DEVICE_RESET:
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

ssize_t FakeVfioKernel::RegionAccess(File& f, void* buf, size_t bytes, off_t offset, bool write) {
  const uint64_t index = static_cast<uint64_t>(offset) >> kRegionShift;
  const uint64_t off = static_cast<uint64_t>(offset) & ((1ull << kRegionShift) - 1);
  auto* data = static_cast<uint8_t*>(buf);
  if (index == VFIO_PCI_CONFIG_REGION_INDEX) {
    if (off >= 256) return 0;
    const size_t n = std::min<size_t>(bytes, 256 - off);
    const auto o = static_cast<uint32_t>(off);
    if ((n == 2 || n == 4) && o % n == 0) {
      if (write) {
        f.card->ConfigWrite(o, static_cast<unsigned>(n), static_cast<uint32_t>(Item(data, n)));
      } else {
        const uint32_t v = f.card->ConfigRead(o, static_cast<unsigned>(n));
        std::memcpy(data, &v, n);
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        if (write)
          f.card->ConfigWrite(o + static_cast<uint32_t>(i), 1, data[i]);
        else
          data[i] = static_cast<uint8_t>(f.card->ConfigRead(o + static_cast<uint32_t>(i), 1));
      }
    }
    return static_cast<ssize_t>(n);
  }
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
    ++region_reads_;
    uint64_t v = 0;
    f.card->ReadSpace(space, off, width, &v);
    std::memcpy(data, &v, bytes);
  }
  return static_cast<ssize_t>(bytes);
}

bool FakeVfioKernel::PortItem(uint32_t port, unsigned width, bool write, uint64_t* value) {
  uint32_t space = 0;
  uint64_t off = 0;
  FakeCard* c = bus_->DecodePort(port, true, &space, &off);
  if (!c) {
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
  if (f->kind == Kind::kDevice) return RegionAccess(*f, buf, bytes, offset, false);
  if (f->kind == Kind::kPorts && (bytes == 1 || bytes == 2 || bytes == 4)) {
    uint64_t v = 0;
    PortItem(static_cast<uint32_t>(offset), static_cast<unsigned>(bytes), false, &v);
    std::memcpy(buf, &v, bytes);
    return static_cast<ssize_t>(bytes);
  }
  errno = EINVAL;
  return -1;
}

ssize_t FakeVfioKernel::Pwrite(int fd, const void* buf, size_t bytes, off_t offset) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Pwrite(fd, buf, bytes, offset);
  if (f->kind == Kind::kDevice)
    return RegionAccess(*f, const_cast<void*>(buf), bytes, offset, true);
  if (f->kind == Kind::kPorts && (bytes == 1 || bytes == 2 || bytes == 4)) {
    uint64_t v = Item(buf, bytes);
    PortItem(static_cast<uint32_t>(offset), static_cast<unsigned>(bytes), true, &v);
    return static_cast<ssize_t>(bytes);
  }
  errno = EINVAL;
  return -1;
}

void* FakeVfioKernel::Mmap(size_t length, int prot, int fd, off_t offset) {
  File* f = FileOf(fd);
  if (!f) return SysCalls::Mmap(length, prot, fd, offset);
  const uint64_t index = static_cast<uint64_t>(offset) >> kRegionShift;
  if (f->kind != Kind::kDevice || !mmap_allowed_ || index > VFIO_PCI_BAR5_REGION_INDEX ||
      index >= f->card->Spaces().size() || length < f->card->Spaces()[index].size) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  uint8_t* m = f->card->Mapping(static_cast<uint32_t>(index));
  if (!m) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  ++mapped_;
  return m;
}

int FakeVfioKernel::Munmap(void* addr, size_t length) {
  for (const auto& c : bus_->Cards())
    for (uint32_t i = 0; i < c->Spaces().size(); ++i)
      if (c->Spaces()[i].kind == kAddrMem && c->Mapping(i) == addr) {
        --mapped_;
        return 0;
      }
  return SysCalls::Munmap(addr, length);
}

int FakeVfioKernel::Ioperm(unsigned long from, unsigned long count, int on) {
  if (!ioperm_allowed_ || from + count > 0x10000) {
    errno = EPERM;
    return -1;
  }
  ioperm_granted_ = on != 0;
  return 0;
}

uint32_t FakeVfioKernel::PortIn(uint32_t port, unsigned width) {
  uint64_t v = 0;
  if (!ioperm_granted_) return 0xFFFFFFFFu;  // the real instruction would fault
  PortItem(port, width, false, &v);
  return static_cast<uint32_t>(v);
}

void FakeVfioKernel::PortOut(uint32_t port, unsigned width, uint32_t value) {
  if (!ioperm_granted_) return;
  uint64_t v = value;
  PortItem(port, width, true, &v);
}

// ---- The sysfs tree ---------------------------------------------------------------------------

namespace {

bool WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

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
  if (fs::exists(fs::path(root) / ".complete", ec)) return true;
  std::string tmpl = root + ".tmp-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    *error = "cannot create a folder beside " + root + ": " + std::strerror(errno);
    return false;
  }
  if (!WriteTree(bus, tmpl, error, config_bytes) || !WriteFile(fs::path(tmpl) / ".complete", "")) {
    fs::remove_all(tmpl, ec);
    if (error->empty()) *error = "cannot write " + tmpl;
    return false;
  }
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
  const fs::path drivers = fs::path(root) / "bus/pci/drivers/vfio-pci";
  fs::create_directories(devices, ec);
  fs::create_directories(groups, ec);
  fs::create_directories(drivers, ec);
  if (ec) {
    *error = "cannot create " + root + ": " + ec.message();
    return false;
  }
  int group = 1;
  for (FakeCard* c : PciCards(bus)) {
    const std::string name = FakeSysfsName(*c);
    const fs::path dir = devices / name;
    fs::create_directories(dir, ec);
    fs::create_directories(groups / std::to_string(group) / "devices", ec);
    if (ec) {
      *error = "cannot create " + dir.string() + ": " + ec.message();
      return false;
    }
    const uint32_t cls = c->ConfigRead(8, 4);
    bool ok = WriteFile(dir / "vendor", HexLine(c->Id().vendor, 4)) &&
              WriteFile(dir / "device", HexLine(c->Id().device, 4)) &&
              WriteFile(dir / "subsystem_vendor", HexLine(c->Subsystem() & 0xFFFF, 4)) &&
              WriteFile(dir / "subsystem_device", HexLine(c->Subsystem() >> 16, 4)) &&
              WriteFile(dir / "class", HexLine(cls >> 8, 6)) &&
              WriteFile(dir / "revision", HexLine(cls & 0xFF, 2));
    std::string config(std::min(config_bytes, 256u), '\0');
    for (size_t i = 0; i < config.size(); ++i)
      config[i] = static_cast<char>(c->ConfigRead(static_cast<uint32_t>(i), 1));
    ok = ok && WriteFile(dir / "config", config);
    std::string resource;
    for (uint32_t i = 0; i < 6; ++i) {
      char line[96];
      uint64_t start = 0, end = 0, flags = 0;
      if (i < c->Spaces().size() && c->Spaces()[i].kind != kAddrNone) {
        const FakeSpace& s = c->Spaces()[i];
        start = s.addr;
        end = s.addr + s.size - 1;
        flags = s.kind == kAddrIo ? 0x40101 : 0x40200;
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
    fs::remove(dir / "iommu_group", ec);
    fs::remove(dir / "driver", ec);
    fs::create_directory_symlink("../../../../kernel/iommu_groups/" + std::to_string(group),
                                 dir / "iommu_group", ec);
    if (!ec)
      fs::create_directory_symlink("../../../../bus/pci/drivers/vfio-pci", dir / "driver", ec);
    if (ec) {
      *error = "cannot link " + dir.string() + ": " + ec.message();
      return false;
    }
    ++group;
  }
  return true;
}

}  // namespace

}  // namespace qv::kit
