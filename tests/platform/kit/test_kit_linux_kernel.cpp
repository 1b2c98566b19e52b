// The Linux backend against a test kernel that answers as the kernel's own
// sources do: the IOMMU chosen after the group joined, groups shared by
// several cards and held by another program, groups a foreign driver makes
// non-viable, cards bound to no driver reached through their sysfs resource
// files (no group, no DMA), the locked-memory limit and the IOMMU's valid
// address ranges of DMA maps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vfio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/kit/fake_vfio.h"
#include "platform/kit/kit.h"
#include "platform/kit/kit_backend.h"
#include "platform/kit/linux_backend.h"
#include "support/test_env.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/regfile_card.h"

namespace qv {
namespace {

using nlohmann::json;

// b and c: 9054 cards; a: a 9050 card. Each in a group of its own unless a
// test puts them together.
json Card(const char* name) {
  if (std::string(name) == "a") return fakes::BridgeCardJson("a", 0x9050, 1, 9, 0x120110B5, 0xE000);
  if (std::string(name) == "b") {
    json b = fakes::BridgeCardJson("b", 0x9054, 3, 4, 0x120810B5, 0xD000);
    b["spaces"][2]["mapped"] = true;
    return b;
  }
  return fakes::BridgeCardJson("c", 0x9054, 3, 1, 0x121010B5, 0xD100);
}

constexpr WdPciSlot kA{1, 9, 0}, kB{3, 4, 0}, kC{3, 1, 0};

class KitKernel : public testing::Test {
 protected:
  ~KitKernel() override {
    CloseAll();
    kit::UseNoneBackend();
  }
  // The cards with extra keys per card, and keys of the bus.
  // (file: a bus of its own, whose sysfs tree is written afresh.)
  void Start(json cards, json bus = json::object(), const std::string& file = "bus.json") {
    fakes::RegisterKitModels();
    bus["cards"] = std::move(cards);
    path_ = dir_ / file;
    std::ofstream(path_) << bus.dump();
    kernel_ = kit::UseFakeVfio(path_);
    ASSERT_NE(kernel_, nullptr) << kit::BackendError();
    ASSERT_EQ(PLX_LibInit(), kWdSuccess);
  }
  void CloseAll() {
    for (WDC_DEVICE_HANDLE d : open_) WDC_PciDeviceClose(d);
    open_.clear();
  }
  uint32_t Open(const WdPciSlot& slot, WDC_DEVICE_HANDLE* dev) {
    WdPciCardInfo info;
    info.slot = slot;
    uint32_t st = WDC_PciGetDeviceInfo(&info);
    if (st == kWdSuccess) st = WDC_PciDeviceOpen(dev, &info, nullptr);
    if (st == kWdSuccess) open_.push_back(*dev);
    return st;
  }
  std::string Name(const char* card) { return kit::FakeSysfsName(*kernel_->Bus()->Card(card)); }
  fakes::RegFileCard* Model(const char* name) {
    return dynamic_cast<fakes::RegFileCard*>(kernel_->Bus()->Card(name)->Model());
  }
  std::string VersionText() {
    WdVersion v{};
    uint32_t st = 0;
    EXPECT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqVersion, &v, sizeof v, &st));
    return v.text;
  }
  // Another program on the same machine: its own kernel view and backend.
  void StartOther() {
    std::string error;
    other_kernel_ = fakes::OtherProgramKernel(path_, dir_.path(), kernel_.get(), &error);
    ASSERT_NE(other_kernel_, nullptr) << error;
    kit::LinuxConfig cfg;
    cfg.sysfs_root = path_ + ".sysfs";
    cfg.holder_dir = dir_.path();
    cfg.sys = std::shared_ptr<kit::SysCalls>(other_kernel_.get(), [](kit::SysCalls*) {});
    other_ = kit::MakeLinuxBackend(cfg);
  }

  qv_test::TempDir dir_{"qv-kitkernel"};
  std::string path_;
  std::shared_ptr<kit::FakeVfioKernel> kernel_;
  std::unique_ptr<kit::FakeVfioKernel> other_kernel_;
  std::unique_ptr<kit::Backend> other_;
  std::vector<WDC_DEVICE_HANDLE> open_;
};

// The test kernel itself, call by call, where the kernel's sources differ
// from a kinder model.
TEST_F(KitKernel, ContainerGroupAndPortFilesAnswerAsTheKernel) {
  Start({Card("b")});
  kit::FakeVfioKernel& k = *kernel_;
  k.SetNoIommu(true);
  const int container = k.Open("/dev/vfio/vfio", O_RDWR);
  ASSERT_GE(container, 0);
  const auto check = [&](int type) {
    return k.Ioctl(container, VFIO_CHECK_EXTENSION, reinterpret_cast<void*>(type));
  };
  // vfio_iommu_type1 is loaded with vfio: an empty container says yes to it.
  EXPECT_EQ(check(VFIO_TYPE1v2_IOMMU), 1);
  EXPECT_EQ(check(VFIO_NOIOMMU_IOMMU), 1);
  const int group = k.Open(("/dev/vfio/noiommu-" + std::to_string(k.GroupOf(k.Bus()->Card("b")))).c_str(), O_RDWR);
  ASSERT_GE(group, 0);
  vfio_group_status status{};
  status.argsz = sizeof status;
  ASSERT_EQ(k.Ioctl(group, VFIO_GROUP_GET_STATUS, &status), 0);
  EXPECT_EQ(status.flags, static_cast<uint32_t>(VFIO_GROUP_FLAGS_VIABLE));
  int cfd = container;
  ASSERT_EQ(k.Ioctl(group, VFIO_GROUP_SET_CONTAINER, &cfd), 0);
  ASSERT_EQ(k.Ioctl(group, VFIO_GROUP_GET_STATUS, &status), 0);
  EXPECT_EQ(status.flags, static_cast<uint32_t>(VFIO_GROUP_FLAGS_CONTAINER_SET));
  // With a no-IOMMU group inside only the no-IOMMU driver answers.
  EXPECT_EQ(check(VFIO_TYPE1v2_IOMMU), 0);
  EXPECT_EQ(check(VFIO_NOIOMMU_IOMMU), 1);
  errno = 0;
  EXPECT_EQ(k.Ioctl(container, VFIO_SET_IOMMU, reinterpret_cast<void*>(VFIO_TYPE1v2_IOMMU)), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(k.Ioctl(container, VFIO_SET_IOMMU, reinterpret_cast<void*>(VFIO_NOIOMMU_IOMMU)), 0);
  k.Close(group);
  k.Close(container);

  // /dev/port moves bytes: a word is two accesses of the card.
  const int port = k.Open("/dev/port", O_RDWR);
  ASSERT_GE(port, 0);
  uint16_t w = 0;
  EXPECT_EQ(k.Pread(port, &w, 2, 0xD000), 2);
  EXPECT_EQ(k.PortDeviceAccesses(), 2u);
  k.Close(port);
  k.SetRawIo(false);
  errno = 0;
  EXPECT_EQ(k.Open("/dev/port", O_RDWR), -1);
  EXPECT_EQ(errno, EPERM);
  // ioperm: single ports up to 0xFFFF, and only with the right.
  EXPECT_EQ(k.Ioperm(0x300, 4, 1), -1);
  k.SetRawIo(true);
  EXPECT_EQ(k.Ioperm(0xFFFE, 4, 1), -1);
  EXPECT_EQ(k.Ioperm(0x300, 4, 1), 0);
  EXPECT_EQ(k.PortsGranted(), 4u);
  // ioperm's bitmap is the calling thread's.
  std::thread([&] {
    EXPECT_EQ(k.PortsGranted(), 0u);
    k.PortIn(0x300, 1);
  }).join();
  EXPECT_EQ(k.PortFaults(), 1u);
}

// pci-sysfs: a memory space's file maps from the page that holds the space
// (the space lies at its start's offset inside the mapping); an I/O space's
// file has no mmap on x86.
TEST_F(KitKernel, ResourceFilesMapAsTheKernel) {
  Start({Card("b")}, {{"pci_driver", ""}});
  kit::FakeVfioKernel& k = *kernel_;
  const std::string dir = k.SysfsRoot() + "/bus/pci/devices/" + Name("b");
  const kit::FakeSpace& bar0 = k.Bus()->Card("b")->Spaces()[0];
  ASSERT_NE(bar0.addr & 0xFFF, 0u) << "a sub-page space";
  const int mem = k.Open((dir + "/resource0").c_str(), O_RDWR);
  ASSERT_GE(mem, 0);
  auto* page = static_cast<uint8_t*>(k.Mmap(4096, PROT_READ | PROT_WRITE, mem, 0));
  ASSERT_NE(page, MAP_FAILED);
  k.MmioWrite(page + (bar0.addr & 0xFFF) + plx::k9054Las0Ba, 4, 0x00000001);
  EXPECT_EQ(k.MmioRead(page + (bar0.addr & 0xFFF) + plx::k9054Las0Ba, 4), 1u);
  errno = 0;
  EXPECT_EQ(k.Mmap(2 * 4096, PROT_READ, mem, 0), MAP_FAILED);  // past the space's pages
  EXPECT_EQ(errno, EINVAL);
  k.Munmap(page, 4096);
  k.Close(mem);
  const int io = k.Open((dir + "/resource1").c_str(), O_RDWR);
  ASSERT_GE(io, 0);
  errno = 0;
  EXPECT_EQ(k.Mmap(4096, PROT_READ, io, 0), MAP_FAILED);
  EXPECT_EQ(errno, ENODEV);
  k.Close(io);
}

// Two cards behind one bridge share an IOMMU group: one program holds both;
// a second program refused the group is told which card holds it and by whom.
TEST_F(KitKernel, SharedGroupBusyNamesTheCardThatHoldsIt) {
  json b = Card("b"), c = Card("c");
  b["iommu_group"] = 7;
  c["iommu_group"] = 7;
  Start({b, c, Card("a")});
  WDC_DEVICE_HANDLE db = nullptr, dc = nullptr;
  ASSERT_EQ(Open(kB, &db), kWdSuccess);
  ASSERT_EQ(Open(kC, &dc), kWdSuccess);  // the same group, one program
  EXPECT_EQ(kernel_->OpenFiles(), 4);     // container, one group, two devices
  WDC_PciDeviceClose(dc);
  std::erase(open_, dc);

  StartOther();
  WdcDevice other;
  other.slot = kC;
  EXPECT_EQ(other_->DeviceOpen(&other), kWdVfioGroupBusy);
  const std::string text = other_->StatusText(kWdVfioGroupBusy);
  EXPECT_NE(text.find("shares its IOMMU group 7"), std::string::npos) << text;
  EXPECT_NE(text.find("with the card " + Name("b")), std::string::npos) << text;
  EXPECT_NE(text.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << text;
  // Its card in another group opens.
  WdcDevice third;
  third.slot = kA;
  EXPECT_EQ(other_->DeviceOpen(&third), kWdSuccess);
  other_->DeviceClose(&third);
  // Once the first program lets the group go the second one takes it.
  CloseAll();
  EXPECT_EQ(other_->DeviceOpen(&other), kWdSuccess);
  other_->DeviceClose(&other);
}

// The holder's note lies in a folder every user may write (/tmp): a name
// planted there as a link, or as a second name of someone's file, is never
// written through.
TEST_F(KitKernel, HolderNoteIsNeverWrittenThroughAPlantedName) {
  json b = Card("b"), c = Card("c");
  b["iommu_group"] = 7;
  c["iommu_group"] = 8;
  Start({b, c});
  const std::filesystem::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, dir_ / "qv-vfio-group-7");
  std::filesystem::create_hard_link(victim, dir_ / "qv-vfio-group-8");
  WDC_DEVICE_HANDLE db = nullptr, dc = nullptr;
  ASSERT_EQ(Open(kB, &db), kWdSuccess);
  ASSERT_EQ(Open(kC, &dc), kWdSuccess);
  CloseAll();
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
}

// A FIFO planted under the note's name (mkfifo /tmp/qv-vfio-group-7) holds
// neither the program that takes the group nor the one refused it.
TEST_F(KitKernel, HolderNoteInTheSharedFolderNeverBlocks) {
  json b = Card("b"), c = Card("c");
  b["iommu_group"] = 7;
  c["iommu_group"] = 7;
  Start({b, c});
  const std::string note = dir_ / "qv-vfio-group-7";
  kernel_->PlantFile(note, S_IFIFO, 1234);
  WDC_DEVICE_HANDLE db = nullptr;
  ASSERT_EQ(Open(kB, &db), kWdSuccess);
  EXPECT_EQ(kernel_->BlockedOpens(), 0);
  StartOther();
  other_kernel_->PlantFile(note, S_IFIFO, 1234);
  WdcDevice other;
  other.slot = kC;
  EXPECT_EQ(other_->DeviceOpen(&other), kWdVfioGroupBusy);
  EXPECT_EQ(other_kernel_->BlockedOpens(), 0);
  const std::string text = other_->StatusText(kWdVfioGroupBusy);
  EXPECT_NE(text.find("with the card " + Name("b") + ", held by another program"),
            std::string::npos)
      << text;
  CloseAll();
  EXPECT_TRUE(kernel_->Planted(note));
}

// At the end a program removes only the note it wrote: not another user's
// note it found under the name, nor one that took the name's place since.
TEST_F(KitKernel, HolderNoteIsRemovedOnlyByTheProgramThatWroteIt) {
  json b = Card("b"), c = Card("c");
  b["iommu_group"] = 7;
  c["iommu_group"] = 8;
  Start({b, c});
  const std::string theirs = dir_ / "qv-vfio-group-7";
  const std::string text = "999 trv " + Name("b") + "\n";
  kernel_->PlantFile(theirs, S_IFREG, 4321, text);
  WDC_DEVICE_HANDLE db = nullptr, dc = nullptr;
  ASSERT_EQ(Open(kB, &db), kWdSuccess);
  ASSERT_EQ(Open(kC, &dc), kWdSuccess);
  const std::filesystem::path mine = dir_ / "qv-vfio-group-8";
  ASSERT_TRUE(std::filesystem::exists(mine));
  // Another note takes the place of ours.
  std::filesystem::remove(mine);
  std::ofstream(mine) << "12345 trv " << Name("c") << "\n";
  CloseAll();
  EXPECT_TRUE(kernel_->Planted(theirs));
  EXPECT_EQ(kernel_->PlantedText(theirs), text);
  EXPECT_TRUE(std::filesystem::exists(mine));
  // Our own note, untouched, goes with the group.
  std::filesystem::remove(mine);
  ASSERT_EQ(Open(kC, &dc), kWdSuccess);
  ASSERT_TRUE(std::filesystem::exists(mine));
  CloseAll();
  EXPECT_FALSE(std::filesystem::exists(mine));
}

// A refused program names the holder only from a sound note: one short
// printable line whose pid is in range and alive, whose program is the one
// /proc/<pid>/comm names, owned by that process's user. Anything else falls
// back to the group's other card.
TEST_F(KitKernel, HolderIsNamedOnlyFromASoundNote) {
  json b = Card("b"), c = Card("c");
  b["iommu_group"] = 7;
  c["iommu_group"] = 7;
  Start({b, c});
  WDC_DEVICE_HANDLE db = nullptr;
  ASSERT_EQ(Open(kB, &db), kWdSuccess);
  StartOther();
  other_kernel_->PlantProcess(4242, "trv", 1000);
  other_kernel_->PlantProcess(4243, "bash", 1000);  // a pid reused by another program
  const std::string card = Name("b");
  struct Case {
    const char* what;
    std::string note;
    uid_t owner;
    bool named;
  } cases[] = {
      {"sound", "4242 trv " + card + "\n", 1000, true},
      {"pid past the kernel's range", "4294967295 trv " + card + "\n", 1000, false},
      {"pid 0", "0 trv " + card + "\n", 1000, false},
      {"negative pid", "-1 trv " + card + "\n", 1000, false},
      {"pid with a sign", "+4242 trv " + card + "\n", 1000, false},
      {"pid with letters", "4242x trv " + card + "\n", 1000, false},
      {"reused pid", "4243 trv " + card + "\n", 1000, false},
      {"no such process", "4244 trv " + card + "\n", 1000, false},
      {"another user's note", "4242 trv " + card + "\n", 1001, false},
      {"control characters", "4242 trv " + card + "\x1b[2J\n", 1000, false},
      {"no end of line", "4242 trv " + card, 1000, false},
      {"not a card", "4242 trv rm -rf\n", 1000, false},
      {"too long", "4242 trv " + card + std::string(300, ' ') + "\n", 1000, false},
  };
  const std::string note = dir_ / "qv-vfio-group-7";
  WdcDevice other;
  other.slot = kC;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    other_kernel_->PlantFile(note, S_IFREG, t.owner, t.note);
    EXPECT_EQ(other_->DeviceOpen(&other), kWdVfioGroupBusy);
    const std::string text = other_->StatusText(kWdVfioGroupBusy);
    EXPECT_NE(text.find(t.named ? "held by trv (pid 4242)" : "held by another program"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("with the card " + card), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
  for (pid_t pid : other_kernel_->Kills()) EXPECT_GT(pid, 0);
}

// A BAR the firmware could not assign stays in the resource table from 0 on,
// marked IORESOURCE_UNSET: the card is refused, naming the BAR and what to
// do, whichever way it would be reached; its "addresses" (the system's
// ports, physical page 0) are never used.
TEST_F(KitKernel, CardWithAnUnassignedBarIsRefusedNamingIt) {
  struct Case {
    const char* driver;
    uint32_t bar;
    const char* kind;
  } cases[] = {
      {"vfio-pci", 1, "I/O"}, {"", 1, "I/O"}, {"vfio-pci", 2, "memory"}, {"", 0, "memory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " BAR " + std::to_string(c.bar));
    CloseAll();
    json b = Card("b");
    b["spaces"][c.bar]["unassigned"] = true;
    Start({b, Card("a")}, {{"pci_driver", c.driver}},
          "bus-" + std::string(c.driver) + std::to_string(c.bar) + ".json");
    std::ifstream in(kernel_->SysfsRoot() + "/bus/pci/devices/" + Name("b") + "/resource");
    std::string line;
    for (uint32_t i = 0; i <= c.bar; ++i) std::getline(in, line);
    ASSERT_EQ(line.substr(0, 18), "0x0000000000000000") << line;
    WDC_DEVICE_HANDLE dev = nullptr;
    EXPECT_EQ(Open(kB, &dev), kWdNoResourcesOnDevice);
    const std::string text = Stat2Str(kWdNoResourcesOnDevice);
    EXPECT_NE(text.find("card " + Name("b")), std::string::npos) << text;
    EXPECT_NE(text.find("BAR " + std::to_string(c.bar) + " (" + c.kind +
                        " space) was not assigned by the firmware"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("another slot"), std::string::npos) << text;
    EXPECT_NE(text.find("pci=realloc"), std::string::npos) << text;
    EXPECT_EQ(kernel_->OpenFiles(), 1);  // the container alone
    EXPECT_EQ(kernel_->Mappings(), 0);
    // Port 0 and on stay the system board's.
    EXPECT_EQ(WDC_IsaPortsRegister(0x10, 8), kWdPortsOfTheSystem);
    // The machine's other card opens.
    WDC_DEVICE_HANDLE other = nullptr;
    EXPECT_EQ(Open(kA, &other), kWdSuccess);
  }
}

// A group with a device a foreign driver holds is not viable: the refusal
// names that device and its driver.
TEST_F(KitKernel, NonViableGroupNamesTheForeignDriver) {
  json a = Card("a"), b = Card("b");
  a["iommu_group"] = 5;
  a["driver"] = "plx_pci";
  b["iommu_group"] = 5;
  Start({a, b});
  WDC_DEVICE_HANDLE dev = nullptr;
  EXPECT_EQ(Open(kB, &dev), kWdVfioGroupNotViable);
  const std::string text = Stat2Str(kWdVfioGroupNotViable);
  EXPECT_NE(text.find(Name("a") + " (plx_pci)"), std::string::npos) << text;
  // The foreign driver's card itself is refused with the way to bind it.
  EXPECT_EQ(Open(kA, &dev), kWdNotBoundToVfio);
  EXPECT_NE(std::string(Stat2Str(kWdNotBoundToVfio)).find("plx_pci"), std::string::npos);
  EXPECT_EQ(kernel_->OpenFiles(), 1);  // the container alone
}

// Cards bound to no driver, on a machine with the IOMMU off: their resource
// files, per card; two programs run two cards of one group; no DMA.
TEST_F(KitKernel, CardsBoundToNoDriverThroughTheirResourceFiles) {
  json b = Card("b"), c = Card("c");
  b["iommu_group"] = 7;
  c["iommu_group"] = 7;
  Start({b, c, Card("a")}, {{"pci_driver", ""}, {"iommu", false}});
  WDC_DEVICE_HANDLE dev = nullptr;
  testing::internal::CaptureStderr();
  ASSERT_EQ(Open(kB, &dev), kWdSuccess) << Stat2Str(kWdVfioGroupAccess);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("card " + Name("b") + " reached through its sysfs resource files"),
            std::string::npos)
      << line;
  EXPECT_NE(VersionText().find(Name("b") + " sysfs"), std::string::npos) << VersionText();

  // I/O space: one access of the width through the resource file.
  ASSERT_EQ(WDC_WriteAddr16(dev, 1, 0x10, 0x1234), kWdSuccess);
  uint16_t w = 0;
  ASSERT_EQ(WDC_ReadAddr16(dev, 1, 0x10, &w), kWdSuccess);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(Model("b")->Storage(1)[0x11], 0x12);
  // Kernel transfers to the card's ports reach it the same way.
  WdTransfer t{};
  t.port = 0xD012;
  t.command = kWdWPWord;
  t.data = 0xBEEF;
  uint32_t st = kWdRequestFailed;
  ASSERT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqTransfer, &t, sizeof t, &st));
  EXPECT_EQ(st, kWdSuccess);
  EXPECT_EQ(Model("b")->Storage(1)[0x12], 0xEF);
  // Memory spaces: mapped; the bridge registers answer through the mapping.
  uint32_t reg = 0;
  ASSERT_EQ(WDC_WriteAddr32(dev, 0, plx::k9054Las0Ba, 0x00000001), kWdSuccess);
  ASSERT_EQ(WDC_ReadAddr32(dev, 0, plx::k9054Las0Ba, &reg), kWdSuccess);
  EXPECT_EQ(reg, 1u);
  ASSERT_NE(dev->spaces[2].user_addr, nullptr);
  ASSERT_EQ(WDC_WriteAddr32(dev, 2, 0x40, 0xCAFEF00D), kWdSuccess);
  std::memcpy(&reg, dev->spaces[2].user_addr + 0x40, 4);
  EXPECT_EQ(reg, 0xCAFEF00Du);
  // The configuration space through sysfs: readable, writable with CAP_SYS_ADMIN only.
  uint16_t cmd = 0;
  EXPECT_EQ(WDC_PciReadCfg16(dev, 4, &cmd), kWdSuccess);
  EXPECT_EQ(WDC_PciWriteCfg16(dev, 4, cmd), kWdConfigRestricted);
  EXPECT_NE(std::string(Stat2Str(kWdConfigRestricted)).find("CAP_SYS_ADMIN"), std::string::npos);
  // No DMA: refused with the cause and what to do, named on standard error
  // at the first refusal of the card only.
  alignas(4096) static uint8_t buf[4096];
  WdDma* dma = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(WDC_DMASGBufLock(dev, buf, kDmaFromDevice, sizeof buf, &dma), kWdDmaNeedsVfio);
  EXPECT_EQ(dma, nullptr);
  void* kit_buf = nullptr;
  EXPECT_EQ(WDC_DMAContigBufLock(dev, &kit_buf, kDmaFromDevice, sizeof buf, &dma), kWdDmaNeedsVfio);
  const std::string text = Stat2Str(kWdDmaNeedsVfio);
  EXPECT_NE(text.find("sysfs resource files"), std::string::npos) << text;
  EXPECT_NE(text.find("bind-vfio.sh"), std::string::npos) << text;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qv kit: " + text + "\n");

  // The other card of the same group, in another program.
  StartOther();
  WdcDevice other;
  other.slot = kC;
  ASSERT_EQ(other_->DeviceOpen(&other), kWdSuccess);
  uint64_t v = 0;
  EXPECT_EQ(other_->AddrWrite(other, 1, 0, 2, 0x5678), kWdSuccess);
  EXPECT_EQ(other_->AddrRead(other, 1, 0, 2, &v), kWdSuccess);
  EXPECT_EQ(v, 0x5678u);
  other_->DeviceClose(&other);
  EXPECT_EQ(other_kernel_->OpenFiles(), 1);  // its container alone
  EXPECT_EQ(other_kernel_->Mappings(), 0);
  CloseAll();
  EXPECT_EQ(kernel_->OpenFiles(), 1);
  EXPECT_EQ(kernel_->Mappings(), 0);
}

TEST_F(KitKernel, ResourceFilesWithoutAccessNameTheUdevRules) {
  Start({Card("b")}, {{"pci_driver", ""}});
  kernel_->DenyResources(true);
  WDC_DEVICE_HANDLE dev = nullptr;
  EXPECT_EQ(Open(kB, &dev), kWdVfioGroupAccess);
  const std::string text = Stat2Str(kWdVfioGroupAccess);
  EXPECT_NE(text.find("/resource0"), std::string::npos) << text;
  EXPECT_NE(text.find("install-udev.sh"), std::string::npos) << text;
  EXPECT_EQ(kernel_->OpenFiles(), 1);  // the container alone
}

// vfio_iommu_type1 pins the buffer against RLIMIT_MEMLOCK: the refusal names
// the limit and how to raise it.
TEST_F(KitKernel, DmaPastTheLockedMemoryLimitNamesIt) {
  Start({Card("b")});
  kernel_->SetMemlockLimit(64 * 1024);
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(Open(kB, &dev), kWdSuccess);
  std::vector<uint8_t> big(256 * 1024);
  WdDma* dma = nullptr;
  EXPECT_EQ(WDC_DMASGBufLock(dev, big.data(), kDmaFromDevice, 128 * 1024, &dma),
            kWdInsufficientResources);
  const std::string text = Stat2Str(kWdInsufficientResources);
  EXPECT_NE(text.find("RLIMIT_MEMLOCK"), std::string::npos) << text;
  EXPECT_NE(text.find("ulimit -l"), std::string::npos) << text;
  EXPECT_NE(text.find("LimitMEMLOCK"), std::string::npos) << text;
  EXPECT_TRUE(kernel_->DmaMaps().empty());
  // Within the limit it maps.
  ASSERT_EQ(WDC_DMASGBufLock(dev, big.data(), kDmaFromDevice, 16 * 1024, &dma), kWdSuccess);
  EXPECT_EQ(WDC_DMABufUnlock(dma), kWdSuccess);
}

// DMA maps lie inside the ranges VFIO_IOMMU_GET_INFO gives (and below 4 GiB).
TEST_F(KitKernel, DmaMapsInsideTheIommusValidRanges) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint32_t status;
    uint64_t first, last;
  };
  const Case cases[] = {
      {"x86", {{0, 0xFEDFFFFF}, {0xFEF00000, 0xFFFFFFFFFFFFull}}, kWdSuccess, 0, 0xFEDFFFFF},
      {"a hole low", {{0, 0x0FFFFFFF}, {0xC0000000, 0xFFFFFFFFFFFFull}}, kWdSuccess, 0xC0000000,
       0xFFFFFFFF},
      {"only above 4 GiB", {{0x100000000ull, 0xFFFFFFFFFFFFull}}, kWdInsufficientResources, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloseAll();
    Start({Card("b")});
    kernel_->SetIovaRanges(c.ranges);
    WDC_DEVICE_HANDLE dev = nullptr;
    ASSERT_EQ(Open(kB, &dev), kWdSuccess);
    alignas(4096) static uint8_t buf[2 * 4096];
    WdDma* a = nullptr;
    WdDma* b = nullptr;
    ASSERT_EQ(WDC_DMASGBufLock(dev, buf, kDmaFromDevice, 4096, &a), c.status);
    if (c.status != kWdSuccess) {
      EXPECT_NE(std::string(Stat2Str(c.status)).find("IOMMU address ranges"), std::string::npos);
      continue;
    }
    ASSERT_EQ(WDC_DMASGBufLock(dev, buf + 4096, kDmaFromDevice, 4096, &b), kWdSuccess);
    for (const auto& [iova, m] : kernel_->DmaMaps()) {
      EXPECT_GE(iova, c.first);
      EXPECT_LE(iova + m.size - 1, c.last);
    }
    EXPECT_EQ(kernel_->DmaMaps().size(), 2u);
    EXPECT_EQ(WDC_DMABufUnlock(a), kWdSuccess);
    EXPECT_EQ(WDC_DMABufUnlock(b), kWdSuccess);
  }
}

}  // namespace
}  // namespace qv
