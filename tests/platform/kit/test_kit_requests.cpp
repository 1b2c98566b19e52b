// The kernel device's requests as the fake carries them out: version, PCI
// scan, configuration space, single and string transfers, transfer lists and
// card release.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kit/fake_bus.h"
#include "platform/kit/kit.h"
#include "platform/kit/kit_backend.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/regfile_card.h"

namespace qv {
namespace {

using nlohmann::json;

// Each test gets its own bus, so the access logs hold only that test's transfers. The bus has
// three PCI cards, with I/O at 0xD000 (b), 0xE000 (a) and 0xD100 (c), and an ISA card with sixteen
// ports from 0x300.
class KitRequests : public testing::Test {
 protected:
  void SetUp() override {
    // The cards are added in neither bus nor slot order (3/4, 1/9, 3/1), which lets the scan test
    // tell sorting from insertion order.
    json cards = json::array();
    cards.push_back(fakes::BridgeCardJson("b", 0x9054, 3, 4, 0x120810B5, 0xD000));
    cards.push_back(fakes::BridgeCardJson("a", 0x9050, 1, 9, 0x120110B5, 0xE000));
    cards.push_back(fakes::BridgeCardJson("c", 0x9054, 3, 1, 0x121010B5, 0xD100));
    cards.push_back(
        {{"name", "isa"}, {"model", "regfile"}, {"isa", {{{"base", 0x300}, {"size", 16}}}}});
    bus_ = std::make_unique<fakes::ScopedFakeBus>(json{{"kit_version", 1230}, {"cards", cards}});
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    h_ = KernelDeviceOpen();
    ASSERT_NE(h_, -1);
  }
  void TearDown() override {
    // The handle goes first, while the bus it was opened on still exists.
    KernelDeviceClose(h_);
    bus_.reset();
  }
  // Two results are kept apart: the call itself must get through, which is checked here, and the
  // request's own status is returned for the test to compare. The status starts as a failure, so a
  // call that never sets it does not pass for a success.
  uint32_t Send(uint32_t code, void* rec, uint32_t size) {
    uint32_t st = kWdRequestFailed;
    EXPECT_TRUE(KernelDeviceIoctl(h_, code, rec, size, &st));
    return st;
  }
  // Gives the model behind a card, for reading its access log. The name must be one from SetUp,
  // since the card is used unchecked; a card with another kind of model would give null. The
  // pointer is good only until TearDown drops the bus.
  fakes::RegFileCard* Model(const char* name) {
    return dynamic_cast<fakes::RegFileCard*>(bus_->card(name)->Model());
  }
  std::unique_ptr<fakes::ScopedFakeBus> bus_;
  int h_ = -1;
};

TEST_F(KitRequests, VersionRecord) {
  WdVersion v{};
  EXPECT_EQ(Send(kWdReqVersion, &v, sizeof v), kWdSuccess);
  EXPECT_EQ(v.version, 1230u);
  EXPECT_STRNE(v.text, "");
  // A record even one byte short is refused.
  EXPECT_EQ(Send(kWdReqVersion, &v, sizeof v - 1), kWdInvalidParameter);
}

TEST_F(KitRequests, ScanInBusSlotOrderWithFilter) {
  WdPciScan s{};
  s.search_vendor = 0x10B5;
  s.search_device = 0x9054;
  EXPECT_EQ(Send(kWdReqPciScan, &s, sizeof s), kWdSuccess);
  ASSERT_EQ(s.cards_found, 2u);
  EXPECT_EQ(s.slots[0].bus, 3u);
  EXPECT_EQ(s.slots[0].slot, 1u);  // card "c" comes first: lower slot on the same bus
  EXPECT_EQ(s.slots[1].slot, 4u);
  EXPECT_EQ(s.ids[0].device, 0x9054u);

  // Vendor and device left at zero match every PCI card.
  WdPciScan any{};
  EXPECT_EQ(Send(kWdReqPciScan, &any, sizeof any), kWdSuccess);
  ASSERT_EQ(any.cards_found, 3u);  // the ISA card has no PCI identity
  EXPECT_EQ(any.slots[0].bus, 1u);
}

TEST_F(KitRequests, ConfigurationSpaceAndStatusBits) {
  uint32_t value = 0;
  // One record serves the whole test, and each step changes only the fields it needs. A new step
  // inherits the slot, size, buffer and direction of the one before.
  WdPciConfig c{};
  c.slot = {1, 9, 0};
  c.buffer = reinterpret_cast<uintptr_t>(&value);
  c.offset = 0x2C;
  c.bytes = 4;
  c.is_read = 1;
  EXPECT_EQ(Send(kWdReqPciConfig, &c, sizeof c), kWdSuccess);
  EXPECT_EQ(value, 0x120110B5u);
  // The device ID is in the upper half and the vendor ID in the lower: 0x9050 and 0x10B5.
  c.offset = 0;
  EXPECT_EQ(Send(kWdReqPciConfig, &c, sizeof c), kWdSuccess);
  EXPECT_EQ(value, 0x905010B5u);
  // Base address registers start at 0x10 and take 4 bytes each, so space 1 is at 0x14. Bit 0 marks
  // an I/O space, which turns base 0xE000 into 0xE001.
  c.offset = 0x14;  // space 1, I/O
  EXPECT_EQ(Send(kWdReqPciConfig, &c, sizeof c), kWdSuccess);
  EXPECT_EQ(value, 0xE001u);

  // Status word: the error bits go with a write of ones and stay otherwise.
  kit::FakeCard* card = bus_->card("a");
  // The card already shows 0x0280, so the word reads 0x3280. Writing 0x1000 then clears just that
  // bit and leaves 0x2000 set, giving 0x2280.
  card->SetPciStatusBits(0x3000);
  uint16_t st16 = 0;
  c.buffer = reinterpret_cast<uintptr_t>(&st16);
  c.offset = 6;
  c.bytes = 2;
  EXPECT_EQ(Send(kWdReqPciConfig, &c, sizeof c), kWdSuccess);
  EXPECT_EQ(st16, 0x3280);
  st16 = 0x1000;
  c.is_read = 0;
  EXPECT_EQ(Send(kWdReqPciConfig, &c, sizeof c), kWdSuccess);
  EXPECT_EQ(card->PciStatus(), 0x2280);

  // Bounds of the record.
  c.offset = 255;
  // Two bytes at offset 255 would end at 257, one past the 256-byte configuration space.
  c.bytes = 2;
  EXPECT_EQ(Send(kWdReqPciConfig, &c, sizeof c), kWdInvalidParameter);
  // Offset and size are valid again, so the missing buffer is the only ground for refusal.
  c.offset = 0;
  c.buffer = 0;
  EXPECT_EQ(Send(kWdReqPciConfig, &c, sizeof c), kWdInvalidParameter);
  // No card sits at 9/9. The status comes back both from the call and in the record's result
  // field.
  c.slot = {9, 9, 0};
  c.buffer = reinterpret_cast<uintptr_t>(&value);
  c.bytes = 4;
  c.is_read = 1;
  EXPECT_EQ(Send(kWdReqPciConfig, &c, sizeof c), kWdDeviceNotFound);
  EXPECT_EQ(c.result, kWdDeviceNotFound);
}

TEST_F(KitRequests, SinglePortTransfers) {
  // Each value is wider than its transfer, to show that the excess bits are dropped: 0x1FF comes
  // back as 0xFF, 0x12345 as 0x2345 and 0x1234567890 as 0x34567890.
  struct Case {
    uint32_t write_cmd, read_cmd;
    uint64_t value, mask;
  } cases[] = {{kWdWPByte, kWdRPByte, 0x1FF, 0xFF},
               {kWdWPWord, kWdRPWord, 0x12345, 0xFFFF},
               {kWdWPDword, kWdRPDword, 0x1234567890ull, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    WdTransfer t{};
    t.port = 0xE010;
    t.command = c.write_cmd;
    t.data = c.value;
    EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdSuccess);
    WdTransfer r{};
    r.port = 0xE010;
    r.command = c.read_cmd;
    EXPECT_EQ(Send(kWdReqTransfer, &r, sizeof r), kWdSuccess);
    EXPECT_EQ(r.data, c.value & c.mask) << c.read_cmd;
  }
  // Kernel transfers reach every card's I/O window, open or not, and ISA windows.
  WdTransfer isa{};
  // A word at 0x30E fills the last two ports of the ISA window, 0x30E and 0x30F, and is logged at
  // offset 0xE.
  isa.port = 0x30E;
  isa.command = kWdWPWord;
  isa.data = 0xABCD;
  EXPECT_EQ(Send(kWdReqTransfer, &isa, sizeof isa), kWdSuccess);
  auto& log = Model("isa")->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().space, kit::kIsaSpace);
  EXPECT_EQ(log.back().offset, 0xEu);
  // Nothing at the port: a failure status, the data field untouched.
  WdTransfer none{};
  none.port = 0x8000;
  none.command = kWdRPWord;
  EXPECT_EQ(Send(kWdReqTransfer, &none, sizeof none), kWdInvalidParameter);
  EXPECT_EQ(none.data, 0u);
  // Past the window's end.
  none.port = 0xE07F;
  // The command is still a word read, which would need port 0xE080 as well as 0xE07F.
  EXPECT_EQ(Send(kWdReqTransfer, &none, sizeof none), kWdInvalidParameter);
  WdTransfer bad{};
  // The port is zero and belongs to no card, yet the unknown command decides the status.
  bad.command = 99;
  EXPECT_EQ(Send(kWdReqTransfer, &bad, sizeof bad), kWdNotImplemented);
}

TEST_F(KitRequests, PortStrings) {
  std::vector<uint16_t> out = {1, 2, 3, 4};
  WdTransfer t{};
  t.port = 0xE020;
  t.command = kWdWPSWord;
  // Eight bytes at two bytes per word make four separate accesses.
  t.bytes = 8;
  t.data = reinterpret_cast<uintptr_t>(out.data());
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdSuccess);
  auto& log = Model("a")->Log();
  ASSERT_EQ(log.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i].offset, 0x20u);  // no auto-increment: one port
    EXPECT_EQ(log[i].value, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(log[i].width, 2u);
  }
  // With auto-increment the port advances; 32-bit string read back.
  uint32_t words[2] = {0xAAAA5555, 0x12345678};
  // The port is still 0xE020, so the two values go to 0xE020 and 0xE024. The read below sets no
  // port of its own and relies on the request leaving that field unchanged.
  t.command = kWdWPSDword;
  t.bytes = 8;
  t.auto_inc = 1;
  t.data = reinterpret_cast<uintptr_t>(words);
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdSuccess);
  uint32_t back[2] = {};
  t.command = kWdRPSDword;
  t.data = reinterpret_cast<uintptr_t>(back);
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdSuccess);
  EXPECT_EQ(back[0], words[0]);
  EXPECT_EQ(back[1], words[1]);
  // A byte count that is not a multiple of the width, or no buffer, is refused.
  t.bytes = 7;
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdInvalidParameter);
  t.bytes = 8;
  t.data = 0;
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdInvalidParameter);
  // The buffer is still null here: an empty string succeeds without one.
  t.bytes = 0;
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdSuccess);
}

TEST_F(KitRequests, MemoryStrings) {
  // The bus description gives no address for this window, so the test asks the card where it is.
  const uint64_t window = bus_->card("b")->Spaces()[2].addr;
  uint32_t words[4] = {1, 2, 3, 4};
  WdTransfer t{};
  t.port = window + 0x100;
  t.command = kWdWMSDword;
  t.bytes = sizeof words;
  t.auto_inc = 1;
  t.data = reinterpret_cast<uintptr_t>(words);
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdSuccess);
  uint16_t halves[8] = {};
  t.command = kWdRMSWord;
  t.bytes = sizeof halves;
  t.data = reinterpret_cast<uintptr_t>(halves);
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdSuccess);
  // Each 32-bit value is read as two halves, low half first, so value i lands in halves[2 * i] and
  // the fourth one in halves[6].
  EXPECT_EQ(halves[0], 1);
  EXPECT_EQ(halves[2], 2);
  EXPECT_EQ(halves[6], 4);
  uint32_t back[4] = {};
  t.command = kWdRMSDword;
  t.bytes = sizeof back;
  t.data = reinterpret_cast<uintptr_t>(back);
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdSuccess);
  EXPECT_EQ(back[3], 4u);
  // A string running past the memory window is refused whole.
  t.port = window + 0x10000 - 8;
  // The record still asks for 16 bytes, of which only the first 8 would fit.
  EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdInvalidParameter);
}

TEST_F(KitRequests, TransferListRunsInOrder) {
  WdTransfer list[3] = {};
  list[0].port = 0xE000;
  list[0].command = kWdWPWord;
  list[0].data = 7;
  list[1].port = 0xE002;
  list[1].command = kWdWPWord;
  list[1].data = 8;
  list[2].port = 0xE000;
  list[2].command = kWdRPWord;
  EXPECT_EQ(Send(kWdReqMultiTransfer, list, sizeof list), kWdSuccess);
  // The read returns its value in its own list entry. Getting 7 shows that the first write ran
  // before it and that the write to 0xE002 left it alone.
  EXPECT_EQ(list[2].data, 7u);
  auto& log = Model("a")->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].offset, 0u);
  EXPECT_EQ(log[1].offset, 2u);
  EXPECT_FALSE(log[2].write);
  EXPECT_EQ(Send(kWdReqMultiTransfer, list, 40), kWdInvalidParameter);
}

// A port used again, then another card's port, then the first again: each
// transfer reaches the card that owns its port.
TEST_F(KitRequests, RepeatedPortsStayWithTheirCards) {
  // Sends one transfer that must succeed and returns the record's data field, which after a read
  // holds the value read.
  auto one = [&](uint64_t port, uint32_t command, uint64_t data) {
    WdTransfer t{};
    t.port = port;
    t.command = command;
    t.data = data;
    EXPECT_EQ(Send(kWdReqTransfer, &t, sizeof t), kWdSuccess) << std::hex << port;
    return t.data;
  };
  one(0xE004, kWdWPWord, 0x1111);
  one(0xE004, kWdWPWord, 0x2222);
  // Ports 0xD004 and 0xD104 are both offset 4, on cards b and c, so a transfer sent to the wrong
  // card would show up in the values or in the log counts.
  one(0xD004, kWdWPWord, 0x3333);
  one(0xD104, kWdWPWord, 0x4444);
  EXPECT_EQ(one(0xE004, kWdRPWord, 0), 0x2222u);
  EXPECT_EQ(one(0xD004, kWdRPWord, 0), 0x3333u);
  EXPECT_EQ(one(0xD104, kWdRPWord, 0), 0x4444u);
  // Reads are logged too: two writes and one read for a, one of each for b and c.
  EXPECT_EQ(Model("a")->Log().size(), 3u);
  EXPECT_EQ(Model("b")->Log().size(), 2u);
  EXPECT_EQ(Model("c")->Log().size(), 2u);
  // A port past a window after one inside it is still refused.
  WdTransfer past{};
  past.port = 0xE07F;
  past.command = kWdRPWord;
  EXPECT_EQ(Send(kWdReqTransfer, &past, sizeof past), kWdInvalidParameter);
  // Sent twice, since a refused port must not be remembered as a valid one.
  EXPECT_EQ(Send(kWdReqTransfer, &past, sizeof past), kWdInvalidParameter);
}

TEST_F(KitRequests, CardReleaseAndUnknownRequests) {
  WdCardRegister card{};
  EXPECT_EQ(Send(kWdReqCardUnregister, &card, sizeof card), kWdInvalidParameter);
  // No card was registered under 77. The release is accepted all the same, noted by the bus, and
  // the handle in the record is zeroed.
  card.hcard = 77;
  EXPECT_EQ(Send(kWdReqCardUnregister, &card, sizeof card), kWdSuccess);
  EXPECT_EQ(card.hcard, 0u);
  ASSERT_EQ(bus_->bus()->ReleasedCards().size(), 1u);
  EXPECT_EQ(bus_->bus()->ReleasedCards()[0], 77u);
  EXPECT_EQ(Send(kWdReqCardUnregister, &card, 100), kWdInvalidParameter);
  EXPECT_EQ(Send(0x12345678, &card, sizeof card), kWdNotImplemented);
  uint32_t st = 0;
  // A null record is reported through the status, while the call itself still returns true.
  EXPECT_TRUE(KernelDeviceIoctl(h_, kWdReqVersion, nullptr, 132, &st));
  EXPECT_EQ(st, kWdInvalidParameter);
}

TEST(KitScan, MoreCardsThanTheRecordHolds) {
  json cards = json::array();
  // With 32 slots to a bus, the 101 cards fill buses 0 to 2 and the first five slots of bus 3.
  for (int i = 0; i < 101; ++i)
    cards.push_back({{"name", "c" + std::to_string(i)},
                     {"vendor", 0x10B5},
                     {"device", 0x1234},
                     {"bus", i / 32},
                     {"slot", i % 32}});
  fakes::ScopedFakeBus bus(json{{"cards", cards}});
  ASSERT_TRUE(bus.ok()) << bus.error();
  int h = KernelDeviceOpen();
  WdPciScan s{};
  // The record is followed by 64 marker bytes. A scan that wrote a 101st entry past the end of the
  // record would change them.
  std::vector<uint8_t> guard(sizeof(WdPciScan) + 64, 0xEE);
  auto* rec = reinterpret_cast<WdPciScan*>(guard.data());
  *rec = s;
  uint32_t st = 0;
  ASSERT_TRUE(KernelDeviceIoctl(h, kWdReqPciScan, rec, sizeof(WdPciScan), &st));
  EXPECT_EQ(st, kWdSuccess);
  EXPECT_EQ(rec->cards_found, 101u);  // the count says how many there are
  EXPECT_EQ(rec->slots[99].slot, 99u % 32);
  for (size_t i = sizeof(WdPciScan); i < guard.size(); ++i) EXPECT_EQ(guard[i], 0xEE);
  PLX_LibInit();
  WdcPciScanResult r;
  EXPECT_EQ(WDC_PciScanDevices(0x10B5, 0, &r), kWdSuccess);
  // Unlike the raw record's count, the library's count stops at the 100 entries it can hand out.
  EXPECT_EQ(r.count, 100u);
  PLX_LibUninit();
  KernelDeviceClose(h);
}

TEST(KitDma, BufferLocksAndHostMemory) {
  fakes::ScopedFakeBus bus(json{{"cards", {fakes::BridgeCardJson("b", 0x9054, 0, 1, 0, 0xD000)}}});
  ASSERT_TRUE(bus.ok()) << bus.error();
  ASSERT_EQ(PLX_LibInit(), kWdSuccess);
  WdPciCardInfo info;
  info.slot = {0, 1, 0};
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), kWdSuccess);
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(WDC_PciDeviceOpen(&dev, &info, nullptr), kWdSuccess);

  // Page alignment makes the split below predictable. Starting 100 bytes into the first page, 8192
  // bytes divide into 3996, 4096 and 100.
  alignas(4096) static uint8_t buf[3 * 4096];
  WdDma* sg = nullptr;
  ASSERT_EQ(WDC_DMASGBufLock(dev, buf + 100, kDmaFromDevice, 8192, &sg), kWdSuccess);
  ASSERT_EQ(sg->pages.size(), 3u);
  EXPECT_EQ(sg->pages[0].bytes, 4096u - 100);
  EXPECT_EQ(sg->pages[1].bytes, 4096u);
  EXPECT_EQ(sg->pages[2].bytes, 100u);
  kit::FakeBus* fb = bus.bus();
  // A bus address from the lock leads back to the caller's own memory, here the start of the
  // second page.
  EXPECT_EQ(fb->HostMemory(sg->pages[1].bus_addr, 16), buf + 4096);
  EXPECT_EQ(fb->HostMemory(sg->pages[0].bus_addr, 8193), nullptr);  // one byte past the lock
  EXPECT_EQ(WDC_DMABufUnlock(sg), kWdSuccess);
  // The lock is gone after the first unlock, so the same pointer is refused the second time.
  EXPECT_EQ(WDC_DMABufUnlock(sg), kWdInvalidHandle);

  void* contig = nullptr;
  WdDma* cd = nullptr;
  // Here the library supplies the memory and returns its address in contig. The 10000 bytes span
  // more than two 4096-byte pages but come as a single entry.
  ASSERT_EQ(WDC_DMAContigBufLock(dev, &contig, kDmaKernelBuffer, 10000, &cd), kWdSuccess);
  ASSERT_NE(contig, nullptr);
  ASSERT_EQ(cd->pages.size(), 1u);
  EXPECT_EQ(fb->HostMemory(cd->pages[0].bus_addr, 10000), contig);
  EXPECT_EQ(WDC_DMASyncCpu(cd), kWdSuccess);
  EXPECT_EQ(WDC_DMASyncIo(cd), kWdSuccess);
  // Copied before the unlock, because cd must not be read afterwards. The address then has to lead
  // nowhere.
  const uint64_t contig_bus = cd->pages[0].bus_addr;
  EXPECT_EQ(WDC_DMABufUnlock(cd), kWdSuccess);
  EXPECT_EQ(fb->HostMemory(contig_bus, 1), nullptr);
  WDC_PciDeviceClose(dev);
  PLX_LibUninit();
}

}  // namespace
}  // namespace qv
