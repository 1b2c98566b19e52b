// The Linux backend over a fake sysfs tree and the test kernel: the scan and
// its order, configuration space through sysfs and through VFIO, device open
// with mapped and region-read spaces, kernel transfers mapped back to open
// devices, DMA through the IOMMU, ISA ports, the refusals and their texts,
// the busy group of a second opener, and what close gives back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kit/fake_vfio.h"
#include "platform/kit/kit.h"
#include "platform/kit/kit_backend.h"
#include "platform/kit/linux_backend.h"
#include "platform/rt/rt_port.h"
#include "support/test_env.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/regfile_card.h"

namespace qv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json Cards() {
  json cards = json::array();
  json b = fakes::BridgeCardJson("b", 0x9054, 3, 4, 0x120810B5, 0xD000);
  b["spaces"][2]["mapped"] = true;
  cards.push_back(b);
  cards.push_back(fakes::BridgeCardJson("a", 0x9050, 1, 9, 0x120110B5, 0xE000));
  cards.push_back(fakes::BridgeCardJson("c", 0x9054, 3, 1, 0x121010B5, 0xD100));
  cards.push_back(
      {{"name", "isa"}, {"model", "regfile"}, {"isa", {{{"base", 0x300}, {"size", 16}}}}});
  return json{{"cards", cards}};
}

class KitLinux : public testing::Test {
 protected:
  void SetUp() override { Start(256); }
  ~KitLinux() override { kit::UseNoneBackend(); }
  void TearDown() override { CloseAll(); }
  void Start(unsigned config_bytes) {
    CloseAll();
    fakes::RegisterKitModels();
    qv_test::TempDir* dir = new qv_test::TempDir("qv-kitlinux");
    dir_.reset(dir);
    path_ = *dir / "bus.json";
    std::ofstream(path_) << Cards().dump();
    kernel_ = kit::UseFakeVfio(path_, config_bytes);
    ASSERT_NE(kernel_, nullptr) << kit::BackendError();
    ASSERT_STREQ(kit::BackendName(), "linux");
    ASSERT_EQ(PLX_LibInit(), kWdSuccess);
  }
  void CloseAll() {
    for (WDC_DEVICE_HANDLE d : open_) PLX_DeviceClose(d);
    open_.clear();
    if (kernel_) {
      kit::UseNoneBackend();
      kernel_.reset();
    }
  }
  std::string SysDir(const char* name) {
    return path_ + ".sysfs/bus/pci/devices/" + kit::FakeSysfsName(*kernel_->Bus()->Card(name));
  }
  uint32_t Open(const WdPciSlot& slot, WDC_DEVICE_HANDLE* dev, PlxDevContext* ctx = nullptr) {
    WdPciCardInfo info;
    info.slot = slot;
    uint32_t st = WDC_PciGetDeviceInfo(&info);
    if (st != kWdSuccess) return st;
    st = WDC_PciDeviceOpen(dev, &info, ctx);
    if (st == kWdSuccess) open_.push_back(*dev);
    return st;
  }
  void Close(WDC_DEVICE_HANDLE dev) {
    std::erase(open_, dev);
    EXPECT_EQ(WDC_PciDeviceClose(dev), kWdSuccess);
  }
  fakes::RegFileCard* Model(const char* name) {
    return dynamic_cast<fakes::RegFileCard*>(kernel_->Bus()->Card(name)->Model());
  }
  uint32_t Transfer(uint64_t port, uint32_t cmd, uint64_t* data) {
    WdTransfer t{};
    t.port = port;
    t.command = cmd;
    t.data = *data;
    uint32_t st = kWdRequestFailed;
    EXPECT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqTransfer, &t, sizeof t, &st));
    *data = t.data;
    return st;
  }

  std::unique_ptr<qv_test::TempDir> dir_;
  std::string path_;
  std::shared_ptr<kit::FakeVfioKernel> kernel_;
  std::vector<WDC_DEVICE_HANDLE> open_;
};

TEST_F(KitLinux, VersionScanOrderAndCardInfo) {
  WdVersion v{};
  uint32_t st = kWdRequestFailed;
  ASSERT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqVersion, &v, sizeof v, &st));
  EXPECT_EQ(st, kWdSuccess);
  EXPECT_EQ(v.version, 1230u);
  EXPECT_NE(std::string(v.text).find("VFIO API 0"), std::string::npos) << v.text;
  // The way to each card of the suite; the IOMMU once a group joined.
  EXPECT_NE(std::string(v.text).find(kit::FakeSysfsName(*kernel_->Bus()->Card("b")) + " VFIO"),
            std::string::npos)
      << v.text;
  EXPECT_EQ(std::string(v.text).find("IOMMU"), std::string::npos) << v.text;
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(Open({3, 4, 0}, &dev), kWdSuccess);
  ASSERT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqVersion, &v, sizeof v, &st));
  EXPECT_NE(std::string(v.text).find("type-1 IOMMU"), std::string::npos) << v.text;

  WdcPciScanResult r;
  ASSERT_EQ(WDC_PciScanDevices(0, 0, &r), kWdSuccess);
  ASSERT_EQ(r.count, 3u);  // the ISA card is not on the PCI bus
  EXPECT_EQ(r.slots[0].bus, 1u);
  EXPECT_EQ(r.slots[1].slot, 1u);
  EXPECT_EQ(r.slots[2].slot, 4u);
  EXPECT_EQ(r.ids[2].device, 0x9054u);
  ASSERT_EQ(WDC_PciScanDevices(0x10B5, 0x9054, &r), kWdSuccess);
  EXPECT_EQ(r.count, 2u);
  ASSERT_EQ(WDC_PciScanDevices(0x10B5, 0x1234, &r), kWdSuccess);
  EXPECT_EQ(r.count, 0u);

  WdPciCardInfo info;
  info.slot = {3, 4, 0};
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), kWdSuccess);
  EXPECT_EQ(info.subsystem, 0x120810B5u);
  ASSERT_EQ(info.num_spaces, 3u);
  EXPECT_EQ(info.spaces[0].kind, kAddrMem);
  EXPECT_EQ(info.spaces[0].size, 512u);
  EXPECT_EQ(info.spaces[1].kind, kAddrIo);
  EXPECT_EQ(info.spaces[1].addr, 0xD000u);
  EXPECT_EQ(info.spaces[1].size, 128u);
  EXPECT_EQ(info.spaces[2].size, 0x10000u);
  info.slot = {3, 5, 0};
  EXPECT_EQ(WDC_PciGetDeviceInfo(&info), kWdDeviceNotFound);
}

TEST_F(KitLinux, ConfigurationSpaceThroughSysfsAndVfio) {
  // Not open: the sysfs config file.
  WdPciConfig c{};
  uint32_t sub = 0;
  c.slot = {3, 4, 0};
  c.buffer = reinterpret_cast<uintptr_t>(&sub);
  c.offset = 0x2C;
  c.bytes = 4;
  c.is_read = 1;
  uint32_t st = kWdRequestFailed;
  ASSERT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqPciConfig, &c, sizeof c, &st));
  EXPECT_EQ(st, kWdSuccess);
  EXPECT_EQ(sub, 0x120810B5u);

  // Open: through the VFIO configuration region, which sees the card's live state.
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(Open({3, 4, 0}, &dev), kWdSuccess);
  kernel_->Bus()->Card("b")->SetPciStatusBits(0x0800);
  uint16_t status = 0;
  ASSERT_EQ(WDC_PciReadCfg16(dev, 6, &status), kWdSuccess);
  EXPECT_EQ(status & 0x0800, 0x0800);
  ASSERT_EQ(WDC_PciWriteCfg16(dev, 6, 0x0800), kWdSuccess);  // write one to clear
  ASSERT_EQ(WDC_PciReadCfg16(dev, 6, &status), kWdSuccess);
  EXPECT_EQ(status & 0x0800, 0);
}

TEST_F(KitLinux, UnprivilegedConfigBeyond64BytesIsAStatusNotZeros) {
  Start(64);
  WdPciConfig c{};
  uint32_t value = 0xDEADBEEF;
  c.slot = {1, 9, 0};
  c.buffer = reinterpret_cast<uintptr_t>(&value);
  c.bytes = 4;
  c.is_read = 1;
  for (uint32_t offset : {0x00u, 0x2Cu, 0x3Cu, 0x40u, 0x48u}) {
    SCOPED_TRACE(offset);
    c.offset = offset;
    uint32_t st = kWdRequestFailed;
    ASSERT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqPciConfig, &c, sizeof c, &st));
    EXPECT_EQ(st, offset < 64 ? kWdSuccess : kWdConfigRestricted);
  }
  EXPECT_NE(std::string(Stat2Str(kWdConfigRestricted)).find("64 bytes"), std::string::npos);
}

TEST_F(KitLinux, SpacesMappedOrReadThroughTheRegion) {
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(Open({3, 4, 0}, &dev), kWdSuccess);
  EXPECT_EQ(dev->spaces[0].user_addr, nullptr);  // the bridge: registers, not mapped
  EXPECT_EQ(dev->spaces[1].user_addr, nullptr);  // I/O
  ASSERT_NE(dev->spaces[2].user_addr, nullptr);  // mappable memory
  EXPECT_EQ(kernel_->Mappings(), 1);

  // The I/O space through the region, each width as one access.
  ASSERT_EQ(WDC_WriteAddr32(dev, 1, 0x10, 0x11223344), kWdSuccess);
  uint16_t w = 0;
  const uint64_t reads = kernel_->RegionReads();
  ASSERT_EQ(WDC_ReadAddr16(dev, 1, 0x12, &w), kWdSuccess);
  EXPECT_EQ(w, 0x1122);
  EXPECT_EQ(kernel_->RegionReads(), reads + 1);
  EXPECT_EQ(Model("b")->Storage(1)[0x10], 0x44);

  // The mapped memory: the kit's accesses (one card access each, through
  // the region) and the mapping see the same bytes.
  ASSERT_EQ(WDC_WriteAddr32(dev, 2, 0x100, 0xCAFEF00D), kWdSuccess);
  uint32_t word = 0;
  std::memcpy(&word, dev->spaces[2].user_addr + 0x100, 4);
  EXPECT_EQ(word, 0xCAFEF00Du);
  word = 0x01020304;
  std::memcpy(dev->spaces[2].user_addr + 0x104, &word, 4);
  ASSERT_EQ(WDC_ReadAddr32(dev, 2, 0x104, &word), kWdSuccess);
  EXPECT_EQ(word, 0x01020304u);
  EXPECT_EQ(kernel_->RegionReads(), reads + 2);

  // Outside a space: refused before any access.
  EXPECT_EQ(WDC_ReadAddr32(dev, 1, 126, &word), kWdInvalidParameter);
  EXPECT_EQ(WDC_ReadAddr32(dev, 4, 0, &word), kWdInvalidParameter);
}

TEST_F(KitLinux, UnmappableMemoryGoesThroughTheRegion) {
  kernel_->SetMmapAllowed(false);
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(Open({3, 4, 0}, &dev), kWdSuccess);
  EXPECT_EQ(dev->spaces[2].user_addr, nullptr);
  EXPECT_TRUE(dev->spaces[2].active);
  ASSERT_EQ(WDC_WriteAddr32(dev, 2, 0x20, 0x5A5A0001), kWdSuccess);
  uint32_t v = 0;
  ASSERT_EQ(WDC_ReadAddr32(dev, 2, 0x20, &v), kWdSuccess);
  EXPECT_EQ(v, 0x5A5A0001u);
}

TEST_F(KitLinux, KernelTransfersReachOpenDevicesOnly) {
  uint64_t data = 0xBEEF;
  // Card "a" (ports 0xE000..) is not open: refused, the card sees nothing.
  EXPECT_EQ(Transfer(0xE008, kWdWPWord, &data), kWdNoOpenDevice);
  EXPECT_TRUE(Model("a")->Log().empty());
  EXPECT_NE(std::string(Stat2Str(kWdNoOpenDevice)).find("0xE008"), std::string::npos)
      << Stat2Str(kWdNoOpenDevice);

  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(Open({1, 9, 0}, &dev), kWdSuccess);
  EXPECT_EQ(Transfer(0xE008, kWdWPWord, &data), kWdSuccess);
  data = 0;
  EXPECT_EQ(Transfer(0xE008, kWdRPWord, &data), kWdSuccess);
  EXPECT_EQ(data & 0xFFFF, 0xBEEFu);
  // A string of words into the window.
  uint16_t words[4] = {1, 2, 3, 4};
  WdTransfer t{};
  t.port = 0xE010;
  t.command = kWdWPSWord;
  t.bytes = sizeof words;
  t.auto_inc = 1;
  t.data = reinterpret_cast<uintptr_t>(words);
  uint32_t st = kWdRequestFailed;
  ASSERT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqTransfer, &t, sizeof t, &st));
  EXPECT_EQ(st, kWdSuccess);
  EXPECT_EQ(Model("a")->Storage(1)[0x16], 4);
  // Memory strings map the memory space's address back to the open card.
  WdPciCardInfo info;
  info.slot = {1, 9, 0};
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), kWdSuccess);
  uint32_t mem[2] = {0};
  t = WdTransfer{};
  t.port = info.spaces[0].kernel_addr + 0x20;
  t.command = kWdRMSDword;
  t.bytes = sizeof mem;
  t.auto_inc = 1;
  t.data = reinterpret_cast<uintptr_t>(mem);
  ASSERT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqTransfer, &t, sizeof t, &st));
  EXPECT_EQ(st, kWdSuccess);

  Close(dev);
  EXPECT_EQ(Transfer(0xE008, kWdRPWord, &data), kWdNoOpenDevice);
}

TEST_F(KitLinux, OpenRefusalsNameWhatToFix) {
  struct Case {
    const char* what;
    std::function<void()> breakit;
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {"another driver",
       [&] {
         fs::remove(SysDir("a") + "/driver");
         fs::create_directory_symlink("../../../../bus/pci/drivers/plx_pci", SysDir("a") + "/driver");
       },
       kWdNotBoundToVfio, "bind-vfio.sh"},
      {"no group", [&] { fs::remove(SysDir("a") + "/iommu_group"); }, kWdNoIommuGroup, "IOMMU on"},
      {"no access", [&] { kernel_->DenyGroup(kernel_->GroupOf(kernel_->Bus()->Card("a"))); },
       kWdVfioGroupAccess, "/dev/vfio/2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(256);
    c.breakit();
    WDC_DEVICE_HANDLE dev = nullptr;
    EXPECT_EQ(Open({1, 9, 0}, &dev), c.status);
    EXPECT_EQ(dev, nullptr);
    const std::string text = Stat2Str(c.status);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // The other cards still open.
    EXPECT_EQ(Open({3, 4, 0}, &dev), kWdSuccess);
  }
}

TEST_F(KitLinux, SecondOpenerFindsTheGroupBusy) {
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(Open({3, 4, 0}, &dev), kWdSuccess);
  // Another program: its own kernel view of the same cards and lock files.
  std::string error;
  auto other_bus = kit::FakeBus::Load(path_, &error);
  ASSERT_NE(other_bus, nullptr) << error;
  auto other = std::make_shared<kit::FakeVfioKernel>(std::move(other_bus), dir_->path());
  kit::SetCurrentFakeBus(kernel_->Bus());
  kit::LinuxConfig cfg;
  cfg.sysfs_root = path_ + ".sysfs";
  cfg.holder_dir = dir_->path();
  cfg.sys = other;
  auto be = kit::MakeLinuxBackend(cfg);
  WdcDevice second;
  second.slot = {3, 4, 0};
  EXPECT_EQ(be->DeviceOpen(&second), kWdVfioGroupBusy);
  const std::string text = be->StatusText(kWdVfioGroupBusy);
  EXPECT_NE(text.find("(pid " + std::to_string(::getpid()) + "), which holds the card " +
                      kit::FakeSysfsName(*kernel_->Bus()->Card("b"))),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("cannot be taken over"), std::string::npos) << text;
  // Another card of the second program opens; the first card once it is let go.
  WdcDevice third;
  third.slot = {1, 9, 0};
  EXPECT_EQ(be->DeviceOpen(&third), kWdSuccess);
  Close(dev);
  EXPECT_EQ(be->DeviceOpen(&second), kWdSuccess);
  be->DeviceClose(&second);
  be->DeviceClose(&third);
  be.reset();
  EXPECT_EQ(other->OpenFiles(), 0);
  kit::SetCurrentFakeBus(kernel_->Bus());
}

TEST_F(KitLinux, CloseGivesEverythingBack) {
  WDC_DEVICE_HANDLE a = nullptr, b = nullptr, b2 = nullptr;
  ASSERT_EQ(Open({1, 9, 0}, &a), kWdSuccess);
  ASSERT_EQ(Open({3, 4, 0}, &b), kWdSuccess);
  ASSERT_EQ(Open({3, 4, 0}, &b2), kWdSuccess);  // the same card twice shares its VFIO device
  EXPECT_EQ(kernel_->OpenFiles(), 5);           // container, two groups, two devices
  alignas(4096) static uint8_t buf[8192];
  WdDma* dma = nullptr;
  ASSERT_EQ(WDC_DMASGBufLock(b, buf, kDmaFromDevice, sizeof buf, &dma), kWdSuccess);
  Close(b);
  EXPECT_EQ(kernel_->OpenFiles(), 5);
  Close(b2);
  EXPECT_EQ(kernel_->OpenFiles(), 3);
  EXPECT_EQ(kernel_->Mappings(), 0);
  EXPECT_TRUE(kernel_->DmaMaps().empty());  // the card's buffers left the IOMMU with it
  // A reset of the kit (a backend change) closes what is still open.
  open_.clear();
  kit::ResetKitState();
  EXPECT_EQ(kernel_->OpenFiles(), 1);  // the container alone
  kit::UseNoneBackend();
  EXPECT_EQ(kernel_->OpenFiles(), 0);
}

TEST_F(KitLinux, DmaBuffersMappedIntoTheIommu) {
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(Open({3, 4, 0}, &dev,
                 new PlxDevContext{true, plx::k9054Intcsr, plx::k9054Cntrl, plx::k9054ProtArea,
                                   plx::k9054Las0Ba}),
            kWdSuccess);
  uint16_t cmd = 0;
  ASSERT_EQ(WDC_PciReadCfg16(dev, 4, &cmd), kWdSuccess);
  ASSERT_EQ(WDC_PciWriteCfg16(dev, 4, static_cast<uint16_t>(cmd & ~4)), kWdSuccess);
  ASSERT_EQ(WDC_PciReadCfg16(dev, 4, &cmd), kWdSuccess);
  ASSERT_EQ(cmd & 4, 0);

  alignas(4096) static uint8_t buf[3 * 4096];
  WdDma* sg = nullptr;
  ASSERT_EQ(WDC_DMASGBufLock(dev, buf + 100, kDmaFromDevice, 8192, &sg), kWdSuccess);
  ASSERT_EQ(sg->pages.size(), 3u);
  EXPECT_EQ(sg->pages[0].bytes, 4096u - 100);
  EXPECT_EQ(sg->pages[1].bus_addr, sg->pages[0].bus_addr + 4096 - 100);  // one I/O range
  ASSERT_EQ(kernel_->DmaMaps().size(), 1u);
  const auto& m = kernel_->DmaMaps().begin()->second;
  EXPECT_EQ(m.vaddr, reinterpret_cast<uintptr_t>(buf));
  EXPECT_EQ(m.size, 3u * 4096);
  EXPECT_LT(m.iova + m.size, 0x100000000ull);  // the bridges take 32-bit addresses
  EXPECT_EQ(kernel_->Bus()->HostMemory(sg->pages[1].bus_addr, 16), buf + 4096);
  ASSERT_EQ(WDC_PciReadCfg16(dev, 4, &cmd), kWdSuccess);
  EXPECT_EQ(cmd & 4, 4);  // bus mastering on

  void* contig = nullptr;
  WdDma* cd = nullptr;
  ASSERT_EQ(WDC_DMAContigBufLock(dev, &contig, kDmaKernelBuffer, 10000, &cd), kWdSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(contig) % 4096, 0u);
  ASSERT_EQ(cd->pages.size(), 1u);
  EXPECT_EQ(kernel_->DmaMaps().size(), 2u);
  EXPECT_EQ(WDC_DMABufUnlock(sg), kWdSuccess);
  EXPECT_EQ(WDC_DMABufUnlock(cd), kWdSuccess);
  EXPECT_TRUE(kernel_->DmaMaps().empty());

  // The bridge's DMA reaches the caller's buffer through the mapped addresses.
  std::vector<uint8_t>& local = Model("b")->Local();
  for (size_t i = 0; i < 4096; ++i) local[0x1000 + i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out(4096, 0);
  PLX_DMA_HANDLE h = nullptr;
  ASSERT_EQ(PLX_DMAOpen(dev, 0x1000, out.data(), kDmaFromDevice, 4096, 4, 0, &h), kWdSuccess);
  PLX_DMAStart(dev, h);
  for (int i = 0; i < 1000 && !PLX_DMAIsDone(dev, h); ++i) {
  }
  EXPECT_TRUE(PLX_DMAIsDone(dev, h));
  EXPECT_EQ(PLX_DMAClose(dev, h), kWdSuccess);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), local.begin() + 0x1000));
  EXPECT_TRUE(kernel_->DmaMaps().empty());
}

TEST_F(KitLinux, NoIommuModeRefusesDma) {
  CloseAll();
  fakes::RegisterKitModels();
  dir_ = std::make_unique<qv_test::TempDir>("qv-kitlinux");
  path_ = *dir_ / "bus.json";
  std::ofstream(path_) << Cards().dump();
  std::string error;
  auto fb = kit::FakeBus::Load(path_, &error);
  ASSERT_NE(fb, nullptr) << error;
  ASSERT_TRUE(kit::WriteFakeSysfs(*fb, path_ + ".sysfs", &error)) << error;
  kernel_ = std::make_shared<kit::FakeVfioKernel>(std::move(fb), dir_->path());
  kernel_->SetNoIommu(true);
  kit::LinuxConfig cfg;
  cfg.sysfs_root = path_ + ".sysfs";
  cfg.holder_dir = dir_->path();
  cfg.sys = kernel_;
  kit::UseLinuxBackend(cfg);
  ASSERT_EQ(PLX_LibInit(), kWdSuccess);
  // The empty container answers for type 1 as well (the module loads with
  // vfio): the IOMMU is chosen once the no-IOMMU group joined.
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(Open({3, 4, 0}, &dev), kWdSuccess) << Stat2Str(kWdVfioFailed);  // /dev/vfio/noiommu-<n>
  WdVersion v{};
  uint32_t st = 0;
  ASSERT_TRUE(KernelDeviceIoctl(WDC_GetWDHandle(), kWdReqVersion, &v, sizeof v, &st));
  EXPECT_NE(std::string(v.text).find("no-IOMMU"), std::string::npos) << v.text;
  EXPECT_EQ(std::string(v.text).find("type-1"), std::string::npos) << v.text;
  uint32_t reg = 0;
  EXPECT_EQ(WDC_ReadAddr32(dev, 0, plx::k9054Intcsr, &reg), kWdSuccess);
  alignas(4096) static uint8_t buf[4096];
  WdDma* dma = nullptr;
  EXPECT_EQ(WDC_DMASGBufLock(dev, buf, kDmaFromDevice, sizeof buf, &dma), kWdDmaNoIommu);
  EXPECT_EQ(dma, nullptr);
  EXPECT_NE(std::string(Stat2Str(kWdDmaNoIommu)).find("no-IOMMU"), std::string::npos);

  // Without CAP_SYS_RAWIO the no-IOMMU group does not open, whatever its file mode.
  CloseAll();
  fb = kit::FakeBus::Load(path_, &error);
  ASSERT_NE(fb, nullptr) << error;
  kernel_ = std::make_shared<kit::FakeVfioKernel>(std::move(fb), dir_->path());
  kernel_->SetNoIommu(true);
  kernel_->SetRawIo(false);
  cfg.sys = kernel_;
  kit::UseLinuxBackend(cfg);
  ASSERT_EQ(PLX_LibInit(), kWdSuccess);
  EXPECT_EQ(Open({3, 4, 0}, &dev), kWdVfioGroupAccess);
  const std::string text = Stat2Str(kWdVfioGroupAccess);
  EXPECT_NE(text.find("CAP_SYS_RAWIO"), std::string::npos) << text;
  EXPECT_NE(text.find("group qv is not enough"), std::string::npos) << text;
}

// The ISA card's ports: only the window a driver registered, granted by
// ioperm exactly, and never /dev/port (which moves a word as two bytes and
// needs the same right).
TEST_F(KitLinux, IsaPortsOnlyInRegisteredWindowsThroughIoperm) {
  struct Case {
    const char* what;
    bool raw_io;
  };
  for (const Case& c : {Case{"CAP_SYS_RAWIO", true}, Case{"no right", false}}) {
    SCOPED_TRACE(c.what);
    Start(256);
    kernel_->SetRawIo(c.raw_io);
    // Before the window is registered nothing reaches the card or ioperm.
    outpw(0x304, 0x1111);
    EXPECT_TRUE(LastPortAccessRefused());
    EXPECT_EQ(kernel_->PortsGranted(), 0u);
    EXPECT_EQ(WDC_IsaPortsRegister(0x300, 16), c.raw_io ? kWdSuccess : kWdPortAccessDenied);
    outpw(0x304, 0x4321);
    EXPECT_EQ(LastPortAccessRefused(), !c.raw_io);
    const uint16_t v = inpw(0x304);
    EXPECT_EQ(LastPortAccessRefused(), !c.raw_io);
    EXPECT_EQ(v, c.raw_io ? 0x4321 : 0xFFFF);
    // Another thread: ioperm's grant is per thread, so it asks for its own.
    std::thread([&] {
      EXPECT_EQ(inpw(0x304), c.raw_io ? 0x4321 : 0xFFFF);
      EXPECT_EQ(kernel_->PortsGranted(), c.raw_io ? 16u : 0u);
    }).join();
    uint64_t data = 0;
    EXPECT_EQ(Transfer(0x306, kWdRPWord, &data), c.raw_io ? kWdSuccess : kWdPortNotRegistered);
    EXPECT_EQ(kernel_->PortFaults(), 0u);            // no instruction on a port not granted
    EXPECT_EQ(kernel_->PortDeviceAccesses(), 0u);    // /dev/port left alone
    EXPECT_EQ(kernel_->PortsGranted(), c.raw_io ? 16u : 0u);  // the window, not a 1 KiB block
    if (!c.raw_io) {
      const std::string text = Stat2Str(kWdPortAccessDenied);
      EXPECT_NE(text.find("CAP_SYS_RAWIO"), std::string::npos) << text;
      EXPECT_NE(text.find("setcap cap_sys_rawio+ep"), std::string::npos) << text;
    }
  }
}

// Ports outside the registered windows are refused before any access, and a
// window on the system's or a kernel driver's ports is not registered.
TEST_F(KitLinux, SystemPortsAreNeverReached) {
  ASSERT_EQ(WDC_IsaPortsRegister(0x300, 16), kWdSuccess);
  for (uint32_t port : {0x64u, 0xCF8u, 0xCFCu, 0x310u, 0x2FEu, 0x3F8u}) {
    SCOPED_TRACE(port);
    uint64_t data = 0xFE;
    EXPECT_EQ(Transfer(port, kWdWPByte, &data), kWdPortNotRegistered);
    EXPECT_NE(std::string(Stat2Str(kWdPortNotRegistered)).find("no card of this program"),
              std::string::npos);
  }
  uint64_t dword = 0;
  EXPECT_EQ(Transfer(0x30E, kWdWPDword, &dword), kWdPortNotRegistered);  // runs past the window
  EXPECT_EQ(WDC_IsaPortsRegister(0xFFF0, 0x20), kWdInvalidParameter);
  EXPECT_EQ(kernel_->PortsGranted(), 16u);
  EXPECT_EQ(kernel_->PortFaults(), 0u);
  EXPECT_TRUE(Model("isa")->Log().empty());
}

// A window on the system's ports or a kernel driver's is not registered.
// The kernel's /proc/ioports names the drivers' ranges to a reader with
// CAP_SYS_ADMIN; to any other it shows every address as 0, and then the
// PC's fixed legacy ranges count as taken.
TEST_F(KitLinux, WindowsOnTheSystemsPortsAreRefusedWithOrWithoutThePortTable) {
  struct Case {
    bool sys_admin;
    uint32_t base, size;
    const char* owner;  // nullptr: registered
  } cases[] = {
      {true, 0x60, 8, "system board"},
      {true, 0xCF8, 8, "PCI configuration"},
      {true, 0xCF0, 16, "PCI configuration"},
      {true, 0x3F0, 16, "\"serial\" (/proc/ioports)"},
      {true, 0xE000, 16, "0000:01:09.0"},
      {true, 0x378, 8, nullptr},  // the table names no parallel port here
      {false, 0x60, 8, "system board"},
      {false, 0xCF8, 8, "PCI configuration"},
      {false, 0xE000, 16, "0000:01:09.0"},
      {false, 0x3F8, 8, "the serial port COM1 (0x3F8-0x3FF)"},
      {false, 0x3F0, 16, "the floppy controller (0x3F0-0x3F7)"},
      {false, 0x2F8, 8, "COM2"},
      {false, 0x2E8, 8, "COM4"},
      {false, 0x3E8, 8, "COM3"},
      {false, 0x378, 8, "the parallel port LPT1 (0x378-0x37F)"},
      {false, 0x278, 4, "LPT2"},
      {false, 0x3BC, 4, "monochrome adapter"},
      {false, 0x1F0, 8, "primary IDE"},
      {false, 0x170, 8, "secondary IDE"},
      {false, 0x374, 4, "the secondary IDE controller (0x376)"},
      {false, 0x3C0, 16, "VGA"},
      {false, 0x300, 16, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << (c.sys_admin ? " CAP_SYS_ADMIN" : ""));
    Start(256);
    kernel_->SetSysAdmin(c.sys_admin);
    const uint32_t st = WDC_IsaPortsRegister(c.base, c.size);
    if (!c.owner) {
      EXPECT_EQ(st, kWdSuccess);
      EXPECT_EQ(kernel_->PortsGranted(), c.size);
      continue;
    }
    EXPECT_EQ(st, kWdPortsOfTheSystem);
    const std::string text = Stat2Str(kWdPortsOfTheSystem);
    EXPECT_NE(text.find(c.owner), std::string::npos) << text;
    if (!c.sys_admin && c.base >= 0x100 && c.base < 0xCF0) {
      EXPECT_NE(text.find("without CAP_SYS_ADMIN"), std::string::npos) << text;
    }
    EXPECT_EQ(kernel_->PortsGranted(), 0u);
  }
}

TEST(KitLinuxStatus, EveryStatusHasItsOwnText) {
  kit::UseNoneBackend();
  const uint32_t statuses[] = {kWdNotBoundToVfio, kWdVfioGroupAccess,   kWdNoIommuGroup,
                               kWdBarNotMappable, kWdVfioGroupBusy,     kWdConfigRestricted,
                               kWdNoOpenDevice,   kWdPortAccessDenied,  kWdDmaNoIommu,
                               kWdVfioFailed,     kWdVfioGroupNotViable, kWdDmaNeedsVfio,
                               kWdPortNotRegistered, kWdPortsOfTheSystem};
  std::set<std::string> texts;
  for (uint32_t s : statuses) {
    const std::string t = Stat2Str(s);
    EXPECT_NE(t, "Unrecognized error code") << std::hex << s;
    texts.insert(t);
  }
  EXPECT_EQ(texts.size(), std::size(statuses));
}

TEST(KitLinuxSelection, EnvironmentAndProbe) {
  fakes::RegisterKitModels();
  qv_test::TempDir dir;
  const std::string path = dir / "bus.json";
  std::ofstream(path) << Cards().dump();
  {
    qv_test::ScopedEnv no_bus("QV_FAKE_BUS", nullptr);
    qv_test::ScopedEnv vfio("QV_FAKE_VFIO", path);
    kit::SelectBackendFromEnvironment();
    EXPECT_STREQ(kit::BackendName(), "linux");
    EXPECT_NE(kit::CurrentFakeBus(), nullptr);  // the test kernel's cards
    EXPECT_EQ(KernelDeviceOpen() != -1, true);
  }
  kit::UseNoneBackend();
  EXPECT_EQ(kit::CurrentFakeBus(), nullptr);

  // The probe: a card of the suite's families that cannot be opened is named with the cause.
  std::string error;
  auto fb = kit::FakeBus::Load(path, &error);
  ASSERT_NE(fb, nullptr) << error;
  ASSERT_TRUE(kit::WriteFakeSysfs(*fb, path + ".sysfs", &error)) << error;
  const std::string a_dir = path + ".sysfs/bus/pci/devices/" + kit::FakeSysfsName(*fb->Card("a"));
  auto kernel = std::make_shared<kit::FakeVfioKernel>(std::move(fb), dir.path());
  kit::LinuxConfig cfg;
  cfg.sysfs_root = path + ".sysfs";
  cfg.sys = kernel;
  bool found = false;
  EXPECT_EQ(kit::LinuxBackendProbe(cfg, &found), "");
  EXPECT_TRUE(found);
  for (const char* n : {"b", "c"}) {
    std::error_code ec;
    fs::remove_all(path + ".sysfs/bus/pci/devices/" + kit::FakeSysfsName(*kernel->Bus()->Card(n)),
                   ec);
  }
  fs::remove(a_dir + "/driver");
  fs::create_directory_symlink("../../../../bus/pci/drivers/plx_pci", a_dir + "/driver");
  const std::string why = kit::LinuxBackendProbe(cfg, &found);
  EXPECT_TRUE(found);
  EXPECT_NE(why.find("is driven by plx_pci"), std::string::npos) << why;
  // Bound to no driver: reached through its resource files.
  fs::remove(a_dir + "/driver");
  EXPECT_EQ(kit::LinuxBackendProbe(cfg, &found), "");
  kernel->DenyResources(true);
  EXPECT_NE(kit::LinuxBackendProbe(cfg, &found).find("install-udev.sh"), std::string::npos);
  // No card of the families: nothing to say.
  fs::remove_all(a_dir);
  EXPECT_EQ(kit::LinuxBackendProbe(cfg, &found), "");
  EXPECT_FALSE(found);
  EXPECT_TRUE(kit::SuiteCard(0x11E3, 0x001B, 0x121111E3));
  EXPECT_TRUE(kit::SuiteCard(0x10B5, 0x9054, 0x117110B5));  // the scaler cards
  EXPECT_FALSE(kit::SuiteCard(0x10B5, 0x9054, 0x905410B5));
  // Another maker's card on the same bridge with a subsystem of the 0x12xx range.
  EXPECT_FALSE(kit::SuiteCard(0x10B5, 0x9050, 0x12341234));
  EXPECT_FALSE(kit::SuiteCard(0x10B5, 0x9050, 0x12FF10B5));
  EXPECT_FALSE(kit::SuiteCard(0x10B5, 0x9054, 0x120A10B5));  // the motor card is a 9050
  kit::SetCurrentFakeBus(nullptr);
}

}  // namespace
}  // namespace qv
