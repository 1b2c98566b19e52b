// Bridge devices and DMA on the fake bus.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "platform/rt/rt_port.h"
#include "platform/rt/rt_time.h"
#include "tests/common/pci_testutil.h"

namespace qv {
namespace {

using nlohmann::json;

// Runs the P9054 and P9050 device functions against a fake PCI bus and compares registers, copied
// bytes, error texts and the bridge's own record of started transfers. A fixture test calls Start
// first: it builds the bus from a JSON card, opens card 0 into dev_ and fetches the register model
// and bridge that the checks look at. A transfer runs from the called function through the handle
// to the bridge, which notes address, byte count, width, channel and direction. TearDown closes
// the device while the bus still exists, then resets the clock and the sleep switch, which are
// global. The PciOpen tests build their own buses.
class PciDma : public testing::Test {
 protected:
  void Start(json card) {
    bus_ = pcitest::StartBus(json::array({card}));
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    ASSERT_EQ(P9054_Open(&dev_, 0x10B5, 0x9054, 0, 0), 1) << P9054_ErrorString;
    model_ = pcitest::RegFile(*bus_, "b");
    bridge_ = bus_->bridge("b");
    std::vector<uint8_t>& local = model_->Local();
    // The page number is added because i * 7 alone repeats every 256 bytes. Address 0x40 holds
    // 0xC0 but 0x10040 holds 0xC0 + 0x10 = 0xD0, so a transfer that leaves out its base address
    // shows up as wrong data.
    for (size_t i = 0; i < local.size(); ++i) local[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  }
  void Start(uint64_t local_size = 0x100000) {
    json card = fakes::BridgeCardJson("b", 0x9054, 4, 2, 0x120810B5, 0xD000);
    card["options"] = {{"local_size", local_size}};
    Start(card);
  }
  void TearDown() override {
    // A test that closes the device itself sets dev_ to null, so that it is not closed a second
    // time here.
    if (dev_) PLX_DeviceClose(dev_);
    bus_.reset();
    RemoveFakeClock();
    SleepDMApossible = 0;
  }
  void SetReg(uint32_t off, uint32_t v) { WDC_WriteAddr32(dev_, 0, off, v); }

  std::unique_ptr<fakes::ScopedFakeBus> bus_;
  WDC_DEVICE_HANDLE dev_ = nullptr;
  // This pointer and the next are fetched from bus_ by the card's name "b" and are never freed
  // here. Do not use them once bus_ is reset.
  fakes::RegFileCard* model_ = nullptr;
  kit::FakeBridge* bridge_ = nullptr;
};

TEST_F(PciDma, OpenSetsUpTheBridgeContext) {
  Start();
  ASSERT_NE(dev_->ctx, nullptr);
  EXPECT_TRUE(dev_->ctx->master);
  // These offsets belong to the master context. The target context opened further down uses 0x4C
  // and 0x50 for the same two fields.
  EXPECT_EQ(dev_->ctx->intcsr, 0x68u);
  EXPECT_EQ(dev_->ctx->cntrl, 0x6Cu);
  EXPECT_EQ(dev_->ctx->prot_area, 0x0Eu);
  EXPECT_EQ(dev_->ctx->las0ba, 0x04u);
  EXPECT_EQ(P9050_ReadReg(dev_, 0x68), 0x0F000100u);  // bit 12 cleared by the master initialisation
  EXPECT_EQ(dev_->num_spaces, 3u);
  EXPECT_EQ(dev_->spaces[1].kind, kAddrIo);
  EXPECT_EQ(dev_->spaces[1].addr, 0xD000u);
  EXPECT_EQ(dev_->spaces[2].size, 0x10000u);
  EXPECT_EQ(P9050_IsAddrSpaceActive(dev_, 0), 1);
  EXPECT_EQ(P9050_IsAddrSpaceActive(dev_, 2), 1);
  // Space 3 lies just past the last one, as num_spaces is 3. It counts as inactive, and so does
  // any query on a null handle.
  EXPECT_EQ(P9050_IsAddrSpaceActive(dev_, 3), 0);
  EXPECT_EQ(P9050_IsAddrSpaceActive(nullptr, 0), 0);
  // This is the subsystem value that Start put into the card's description.
  EXPECT_EQ(P9050_ReadPCIReg(dev_, 0x2C), 0x120810B5u);
  P9050_WritePCIReg(dev_, 0x3C, 0x0105);
  // Only the lower 16 bits are compared, since the check makes no demand on the upper half of the
  // register.
  EXPECT_EQ(P9050_ReadPCIReg(dev_, 0x3C) & 0xFFFF, 0x0105u);

  WDC_DEVICE_HANDLE target = nullptr;
  // This is the same 9054 card, opened a second time while dev_ is open. The open function decides
  // between master and target, not the device ID.
  ASSERT_EQ(P9050_Open(&target, 0x10B5, 0x9054, 0, 0), 1);
  EXPECT_FALSE(target->ctx->master);
  EXPECT_EQ(target->ctx->intcsr, 0x4Cu);
  EXPECT_EQ(target->ctx->cntrl, 0x50u);
  EXPECT_EQ(target->ctx->prot_area, 0x4Eu);
  EXPECT_EQ(target->ctx->las0ba, 0x14u);
  EXPECT_EQ(PLX_DeviceClose(target), kWdSuccess);
}

TEST(PciOpen, FailuresWithStatusAndText) {
  // Both address spaces are of kind "none", so the card is found by the scan but has nothing to
  // map. It matches the same IDs as "b" and becomes card number 1.
  json inactive = {{"name", "dead"},   {"vendor", 0x10B5},
                   {"device", 0x9054}, {"bridge", "none"},
                   {"bus", 5},         {"spaces", {{{"kind", "none"}}, {{"kind", "none"}}}}};
  auto bus = pcitest::StartBus(
      json::array({fakes::BridgeCardJson("b", 0x9054, 4, 2, 0, 0xD000), inactive}));
  ASSERT_TRUE(bus->ok()) << bus->error();
  // A non-null start value proves that a failed open sets the handle to null itself.
  WDC_DEVICE_HANDLE dev = reinterpret_cast<WDC_DEVICE_HANDLE>(1);
  // Card number equal to the number of cards.
  EXPECT_EQ(PLX_DeviceOpen(&dev, 0x10B5, 0x9054, 2, true), kWdDeviceNotFound);
  EXPECT_EQ(dev, nullptr);
  EXPECT_STREQ(PLX_GetLastErr(),
               "PLX_DeviceOpen: No matching PLX device was found for search criteria (Vendor ID "
               "0x10B5, Device ID "
               "0x9054, Card Nmuber 2)\n");
  EXPECT_EQ(P9050_Open(&dev, 0x10B5, 0x9054, 2, 0), 0);
  // Emptied so that the text found below can only come from the next call.
  P9054_ErrorString[0] = '\0';
  EXPECT_EQ(P9054_Open(&dev, 0x10B5, 0x9054, 7, 0), 0);
  EXPECT_NE(std::string(P9054_ErrorString).find("Card Nmuber 7"), std::string::npos);
  // No active address space: refused, the device closed again.
  EXPECT_EQ(PLX_DeviceOpen(&dev, 0x10B5, 0x9054, 1, false), kWdNoResourcesOnDevice);
  EXPECT_EQ(dev, nullptr);
  EXPECT_NE(std::string(PLX_GetLastErr()).find("active memory or I/O address spaces"),
            std::string::npos);
  // A slot without card.
  EXPECT_EQ(PLX_DeviceOpenBySlot(&dev, WdPciSlot{9, 9, 0}, false), kWdDeviceNotFound);
  EXPECT_STREQ(PLX_GetLastErr(),
               "PLX_DeviceOpenBySlot: Failed retrieving the device's resources information.\nError "
               "0x2000000f - "
               "Device not found\n");
  // Without the kit's library the scan fails.
  kit::UseNoneBackend();
  EXPECT_EQ(PLX_DeviceOpen(&dev, 0x10B5, 0x9054, 0, true), kWdInvalidHandle);
  EXPECT_STREQ(
      PLX_GetLastErr(),
      "PLX_DeviceOpen: Failed scanning the PCI bus.\nError: 0x20000001 - Invalid handle\n");
  EXPECT_EQ(PLX_DeviceClose(nullptr), kWdInvalidHandle);
}

// A card whose device open fails with a chosen status and kit text (the
// version mismatch of a kit library and its kernel driver, for instance).
TEST(PciOpen, DeviceOpenFaultGivesItsStatusAndText) {
  json card = fakes::BridgeCardJson("b", 0x9054, 4, 2, 0, 0xD000);
  // The status may be given as a hex string, as here, or as a number, as for the second card.
  card["open_fault"] = {{"status", "0x2000001C"}, {"text", "Incorrect WinDriver version"}};
  json plain = fakes::BridgeCardJson("p", 0x9050, 4, 3, 0, 0xD100);
  plain["open_fault"] = {{"status", kWdInsufficientResources}};
  auto bus = pcitest::StartBus(json::array({card, plain}));
  ASSERT_TRUE(bus->ok()) << bus->error();
  WDC_DEVICE_HANDLE dev = reinterpret_cast<WDC_DEVICE_HANDLE>(1);
  P9054_ErrorString[0] = '\0';
  EXPECT_EQ(P9054_Open(&dev, 0x10B5, 0x9054, 0, 0), 0);
  EXPECT_EQ(dev, nullptr);
  const char* expect =
      "Failed opening a WDC device handle. Error 0x2000001c - Incorrect WinDriver version\n";
  EXPECT_STREQ(PLX_GetLastErr(), expect);
  // P9054_Open leaves the same text in its own error string as PLX_GetLastErr returns.
  EXPECT_STREQ(P9054_ErrorString, expect);
  // Without a text of its own the status keeps the kit's text.
  EXPECT_EQ(PLX_DeviceOpen(&dev, 0x10B5, 0x9050, 0, false), kWdInsufficientResources);
  EXPECT_STREQ(PLX_GetLastErr(),
               "Failed opening a WDC device handle. Error 0x20000005 - Insufficient resources\n");
  // Nothing was left open: the card's I/O space is not reachable by run-time ports.
  EXPECT_EQ(inpw(0xD000), 0xFFFF);
  // 0xFFFF could also be real register contents; the refusal flag tells the two apart.
  EXPECT_TRUE(LastPortAccessRefused());
  // Cleared at run time, the card opens.
  bus->card("b")->SetOpenFault(kWdSuccess);
  ASSERT_EQ(P9054_Open(&dev, 0x10B5, 0x9054, 0, 0), 1);
  // Stat2Str has no text for this status, so the message checked earlier came from the fault's own
  // text.
  EXPECT_STREQ(Stat2Str(0x2000001C), "Unrecognized error code");
  EXPECT_EQ(PLX_DeviceClose(dev), kWdSuccess);
}

TEST_F(PciDma, ReadBlockUsesTheLocalSpaceOneBase) {
  Start();
  SetReg(plx::k9054Las1Ba, 0x00010001);  // base 0x10000, enable bit set
  std::vector<uint8_t> buf(1000);
  ASSERT_EQ(P9054_DMAReadBlock(dev_, 0x40, buf.data(), 1000), 1);
  ASSERT_EQ(bridge_->DmaStarts().size(), 1u);
  const kit::DmaStartRecord& r = bridge_->DmaStarts()[0];
  // The enable bit is not part of the address: register value 0x00010001 gives base 0x10000, and
  // adding offset 0x40 gives 0x10040.
  EXPECT_EQ(r.local_addr, 0x10040u);
  EXPECT_EQ(r.bytes, 1000u);
  // P9054_DMAReadBlock takes no width, channel or direction. It fixes them at width 2, channel 0,
  // from the device.
  EXPECT_EQ(r.width, 2u);
  EXPECT_EQ(r.channel, 0u);
  EXPECT_TRUE(r.from_device);
  EXPECT_EQ(0, std::memcmp(buf.data(), model_->Local().data() + 0x10040, 1000));
}

TEST_F(PciDma, BaseSelectionOfTheTransferFunctions) {
  Start();
  // The two spaces get different bases, so the recorded address shows which one a function used:
  // 0x2xxxx for space 0, 0x3xxxx for space 1.
  SetReg(plx::k9054Las0Ba, 0x00020001);
  SetReg(plx::k9054Las1Ba, 0x00030001);
  uint8_t buf[16] = {};
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything and get the handle
    // and buffer as arguments.
    int (*run)(WDC_DEVICE_HANDLE, uint8_t*);
    uint32_t local;
    unsigned width;
    uint32_t channel;
    bool from_device;
  } cases[] = {
      {"RdWr space 1",
       [](WDC_DEVICE_HANDLE d, uint8_t* b) {
         // After the byte count come direction, width and channel. Space 1 with offset 0x10 gives
         // 0x30000 + 0x10 = 0x30010.
         return P9054_DMARdWrBlock(d, 1, 0x10, b, 16, 1, 4, 1);
       },
       0x30010, 4, 1, true},
      {"RdWr space 0",
       [](WDC_DEVICE_HANDLE d, uint8_t* b) {
         // Direction 0 moves data to the card, so from_device is expected to be false.
         return P9054_DMARdWrBlock(d, 0, 0x10, b, 16, 0, 2, 0);
       },
       0x20010, 2, 0, false},
      {"as is",
       [](WDC_DEVICE_HANDLE d, uint8_t* b) {
         // This function has no space argument and adds no base: 0x10 reaches the bridge
         // unchanged, although both bases are set.
         return P9054_DMAReadWriteBlock(d, 0x10, b, 16, 1, 1, 0);
       },
       0x10, 1, 0, true},
      {"large, space 0",
       [](WDC_DEVICE_HANDLE d, uint8_t* b) {
         return P9054_DMAReadWriteLargeBlock(d, 0, 0x10, b, 16, 1, 4, 0);
       },
       0x20010, 4, 0, true},
      {"large read",
       [](WDC_DEVICE_HANDLE d, uint8_t* b) { return P9054_DMAReadLargeBlock(d, 0x10, b, 16); },
       0x30010, 2, 0, true},
  };
  for (const Case& c : cases) {
    // Without this, entry 0 would still be the first case's transfer.
    bridge_->ClearTraces();
    EXPECT_EQ(c.run(dev_, buf), 1) << c.what;
    ASSERT_EQ(bridge_->DmaStarts().size(), 1u) << c.what;
    const kit::DmaStartRecord& r = bridge_->DmaStarts()[0];
    EXPECT_EQ(r.local_addr, c.local) << c.what;
    EXPECT_EQ(r.width, c.width) << c.what;
    EXPECT_EQ(r.channel, c.channel) << c.what;
    EXPECT_EQ(r.from_device, c.from_device) << c.what;
  }
}

TEST_F(PciDma, LargeReadInChunks) {
  // The read ends at 0x100 + 0x700001 = 0x700101, which is beyond the default 0x100000 bytes of
  // card memory.
  Start(0x800000);
  // One byte more than the largest chunk of 0x700000, which forces a second transfer of a single
  // byte.
  std::vector<uint8_t> buf(0x700001);
  ASSERT_EQ(P9054_DMAReadLargeBlock(dev_, 0x100, buf.data(), buf.size()), 1);
  ASSERT_EQ(bridge_->DmaStarts().size(), 2u);
  EXPECT_EQ(bridge_->DmaStarts()[0].local_addr, 0x100u);
  EXPECT_EQ(bridge_->DmaStarts()[0].bytes, 0x700000u);
  EXPECT_EQ(bridge_->DmaStarts()[1].local_addr, 0x700100u);
  EXPECT_EQ(bridge_->DmaStarts()[1].bytes, 1u);
  // Comparing the whole buffer also shows that the second chunk was stored right behind the first.
  EXPECT_EQ(0, std::memcmp(buf.data(), model_->Local().data() + 0x100, buf.size()));

  // The write form, and the first failing chunk ends the request.
  std::vector<uint8_t> out(0x700001, 0x5A);
  bridge_->ClearTraces();
  ASSERT_EQ(P9054_DMAReadWriteLargeBlock(dev_, 1, 0, out.data(), out.size(), 0, 4, 0), 1);
  // This is the one byte of the second chunk. The fill pattern left 0x00 here, so 0x5A can only
  // come from the write.
  EXPECT_EQ(model_->Local()[0x700000], 0x5A);
  // Three chunks, of which the second runs past the card's memory: the third is never started.
  std::vector<uint8_t> big(0x1500000);
  bridge_->ClearTraces();
  // The first chunk covers 0x100000 up to 0x800000, exactly the end of the memory, and the second
  // starts there. The failed start is recorded too, hence two records.
  EXPECT_EQ(P9054_DMAReadLargeBlock(dev_, 0x100000, big.data(), big.size()), 0);
  EXPECT_EQ(bridge_->DmaStarts().size(), 2u);
}

// A length of zero counts as success in all five transfer functions, and no DMA is started.
TEST_F(PciDma, ZeroBytesTouchNothing) {
  Start();
  uint8_t b = 0;
  EXPECT_EQ(P9054_DMAReadBlock(dev_, 0, &b, 0), 1);
  EXPECT_EQ(P9054_DMARdWrBlock(dev_, 1, 0, &b, 0, 1, 2, 0), 1);
  EXPECT_EQ(P9054_DMAReadWriteBlock(dev_, 0, &b, 0, 1, 2, 0), 1);
  EXPECT_EQ(P9054_DMAReadLargeBlock(dev_, 0, &b, 0), 1);
  EXPECT_EQ(P9054_DMAReadWriteLargeBlock(dev_, 0, 0, &b, 0, 1, 2, 0), 1);
  EXPECT_TRUE(bridge_->DmaStarts().empty());
}

TEST_F(PciDma, AbortWritesTheBitsBackAndTellsWhy) {
  Start();
  // The last argument is the status bit raised by the abort: 0x0280 | 0x1000 gives the 0x1280 of
  // the first read in the message. PCI status error bits are cleared by writing ones, so the
  // second read is back at 0x0280.
  bridge_->SetDmaCompletion(kit::DmaCompletion::kAbort, 0, 0x1000);
  InstallFakeClock();
  uint8_t buf[64];
  EXPECT_EQ(P9054_DMAReadBlock(dev_, 0, buf, sizeof buf), 0);
  EXPECT_STREQ(P9054_ErrorString,
               "Transfer aborted !! - PCI reg. 6 = 0x1280, 2nd read PCI reg. 6 = 0x0280, PLX reg. "
               "0x68 = 0x0f000100\n");
  EXPECT_EQ(bus_->card("b")->PciStatus(), 0x0280);
  // The channel was stopped and its interrupt cleared at close.
  EXPECT_EQ(P9050_ReadReg(dev_, 0x68) & plx::kIntDma0Active, 0u);
}

TEST_F(PciDma, DoneAfterPolls) {
  Start();
  // 60000 polls go past the clock check at 50000. That first check only starts the time-out, so
  // the transfer must still succeed.
  bridge_->SetDmaCompletion(kit::DmaCompletion::kAfterPolls, 60000);
  uint8_t buf[64] = {};
  EXPECT_EQ(P9054_DMAReadBlock(dev_, 8, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], model_->Local()[8]);
}

TEST_F(PciDma, TimeOutUnderTheFakeClock) {
  Start();
  bridge_->SetDmaCompletion(kit::DmaCompletion::kNever);
  InstallFakeClock(100.0);
  kit::SetFakeAccessTime(4e-6);  // 50000 polls take 0.2 s
  // The difference also includes the accesses that set up and close the channel, so the poll count
  // is checked as a range.
  const uint64_t before = bus_->bus()->Accesses();
  uint8_t buf[64];
  EXPECT_EQ(P9054_DMAReadBlock(dev_, 0, buf, sizeof buf), 0);
  const double elapsed = Timer() - 100.0;
  EXPECT_GT(elapsed, 1.0);
  // Checks fall 0.2 s apart and the first, at 0.2 s, starts the count. The 1.0 s limit is
  // therefore reached at about 1.2 s, or at 1.4 s if that check falls just short. This corresponds
  // to 6 or 7 rounds of 50000 polls.
  EXPECT_LT(elapsed, 1.5);
  EXPECT_STREQ(
      P9054_ErrorString,
      "Timeout ( 1.0 sec ) in DMA Transfer !! - PCI reg. 6 = 0x0280, PLX reg. 0x68 = 0x0f000100\n");
  // The clock is read only every 50000 polls (the first check starts it).
  const uint64_t polls = bus_->bus()->Accesses() - before;
  EXPECT_GT(polls, 5u * 50000);
  EXPECT_LT(polls, 8u * 50000);
}

TEST_F(PciDma, SleepBeforePolling) {
  struct Case {
    // The mode is passed on as the transfer width. Mode 2 counts 70000 bytes per millisecond and
    // mode 4 counts 140000, rounded down: 69999 bytes in mode 2 give 0. Mode 1 gives 1 ms for
    // 140000 bytes, as mode 4 does.
    uint32_t bytes, mode, ms;
  } cases[] = {{69999, 2, 0},  {70000, 2, 1},  {139999, 4, 0},
               {140000, 4, 1}, {140000, 1, 1}, {700000, 2, 10}};
  for (const Case& c : cases)
    EXPECT_EQ(DmaExpectedMs(c.bytes, c.mode), c.ms) << c.bytes << " " << c.mode;
  Start(0x200000);
  std::vector<uint8_t> buf(700000);
  InstallFakeClock(10.0);
  SleepDMApossible = 1;
  for (const Case& c : cases) {
    const double t0 = Timer();
    ASSERT_EQ(P9054_DMAReadWriteBlock(dev_, 0, buf.data(), c.bytes, 1, c.mode, 0), 1);
    // The tight tolerance works because only the sleep moves the fake clock; no access time is set
    // in this test.
    EXPECT_NEAR(Timer() - t0, c.ms / 1000.0, 1e-9) << c.bytes;
  }
  SleepDMApossible = 0;
  const double t0 = Timer();
  ASSERT_EQ(P9054_DMAReadWriteBlock(dev_, 0, buf.data(), 700000, 1, 2, 0), 1);
  // The same transfer slept 10 ms above. With the switch off it must take no time at all.
  EXPECT_EQ(Timer(), t0);
}

TEST_F(PciDma, CloseDisablesInterrupts) {
  Start();
  // Sets the enable bit while keeping the others, so that closing has something to clear.
  WDC_WriteAddr32(dev_, 0, plx::k9054Intcsr, P9050_ReadReg(dev_, plx::k9054Intcsr) | plx::kIntPciEnable);
  EXPECT_EQ(PLX_DeviceClose(dev_), kWdSuccess);
  dev_ = nullptr;
  // The handle is gone by now, so the register is read from the bridge model directly.
  EXPECT_EQ(bus_->bridge("b")->Peek(plx::k9054Intcsr) & plx::kIntPciEnable, 0u);
  EXPECT_EQ(PLX_DeviceClose(dev_), kWdInvalidHandle);
}

TEST_F(PciDma, TargetDeviceHasNoDma) {
  Start();
  WDC_DEVICE_HANDLE target = nullptr;
  ASSERT_EQ(P9050_Open(&target, 0x10B5, 0x9054, 0, 0), 1);
  uint8_t buf[4];
  EXPECT_EQ(P9054_DMAReadBlock(target, 0, buf, 4), 0);
  // The refusal comes from opening the DMA channel, before any transfer.
  EXPECT_NE(std::string(P9054_ErrorString).find("PLX_DMAOpen"), std::string::npos);
  PLX_DeviceClose(target);
}

struct HookCalls {
  int reads = 0, rdwr = 0;
  uint32_t last_local = 0, last_bytes = 0, last_base = 0;
};

TEST_F(PciDma, NonBridgeBoardsTakeTheirOwnDma) {
  Start();
  // Static, so the address given to the hook stays valid until TearDown has closed the device. The
  // reset on the next line is needed because the contents survive a repeated run.
  static HookCalls calls;
  calls = {};
  dev_->dma_hook.read_block = [](WdcDevice*, uint32_t local, void*, uint32_t bytes, void* ctx) {
    auto* c = static_cast<HookCalls*>(ctx);
    ++c->reads;
    c->last_local = local;
    c->last_bytes = bytes;
    return 1;
  };
  dev_->dma_hook.rdwr_block = [](WdcDevice*, uint32_t base, uint32_t local, void*, uint32_t bytes,
                                 int, uint32_t, uint32_t, void* ctx) {
    auto* c = static_cast<HookCalls*>(ctx);
    ++c->rdwr;
    c->last_local = local;
    c->last_bytes = bytes;
    c->last_base = base;
    return 1;
  };
  dev_->dma_hook.ctx = &calls;
  std::vector<uint8_t> buf(0x700001);
  EXPECT_EQ(P9054_DMAReadLargeBlock(dev_, 0x10, buf.data(), buf.size()), 1);
  // The split into chunks happens before the hook is called. The second call gets 0x10 + 0x700000
  // = 0x700010 and the one remaining byte.
  EXPECT_EQ(calls.reads, 2);
  EXPECT_EQ(calls.last_local, 0x700010u);
  EXPECT_EQ(calls.last_bytes, 1u);
  EXPECT_EQ(P9054_DMARdWrBlock(dev_, 1, 0x20, buf.data(), 8, 1, 4, 0), 1);
  EXPECT_EQ(calls.rdwr, 1);
  // The hook receives the space number itself, not a base address read from the bridge.
  EXPECT_EQ(calls.last_base, 1u);
  EXPECT_TRUE(bridge_->DmaStarts().empty());
}

}  // namespace
}  // namespace qv
