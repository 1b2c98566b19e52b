// The bridge models: register file, persistent registers, the DMA engine in
// its four behaviours and the Microwire EEPROM.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "platform/kit/fake_bus.h"
#include "platform/kit/kit.h"
#include "platform/kit/kit_backend.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/regfile_card.h"

namespace qv {
namespace {

using nlohmann::json;

// Fixture with one card on a fake bus, opened through the kit as a program would do it. The card
// must be named "b", since Model() and FB() look it up by that name. ctx_ is the context given to
// the open device, and a test may change it afterwards to alter what later calls accept.
class Bridge : public testing::Test {
 protected:
  // Bus and slot are read back from the card's own JSON, so both keys must be there. master is set
  // because PLX_DMAOpen refuses a device without it.
  void Open(json card) {
    bus_ = std::make_unique<fakes::ScopedFakeBus>(json{{"cards", {card}}});
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    ASSERT_EQ(PLX_LibInit(), kWdSuccess);
    WdPciCardInfo info;
    info.slot = {card["bus"].get<uint32_t>(), card["slot"].get<uint32_t>(), 0};
    ASSERT_EQ(WDC_PciGetDeviceInfo(&info), kWdSuccess);
    ctx_ = new PlxDevContext{};
    ctx_->master = true;
    ctx_->intcsr = plx::k9054Intcsr;
    ASSERT_EQ(WDC_PciDeviceOpen(&dev_, &info, ctx_), kWdSuccess);
  }
  // The order matters: the device is closed while the library is open, and the bus goes last
  // because both calls still work on it. dev_ is null when Open was not called or stopped early.
  void TearDown() override {
    if (dev_) PLX_DeviceClose(dev_);
    PLX_LibUninit();
    bus_.reset();
  }
  // Reads a 32-bit register in space 0. A failed read is recorded as a test failure and gives 0,
  // so the caller's comparison still runs.
  uint32_t Reg(uint32_t off) {
    uint32_t v = 0;
    EXPECT_EQ(WDC_ReadAddr32(dev_, 0, off, &v), kWdSuccess);
    return v;
  }
  // Gives null if the card's model is not a RegFileCard.
  fakes::RegFileCard* Model() {
    return dynamic_cast<fakes::RegFileCard*>(bus_->card("b")->Model());
  }
  kit::FakeBridge* FB() { return bus_->bridge("b"); }

  std::unique_ptr<fakes::ScopedFakeBus> bus_;
  WDC_DEVICE_HANDLE dev_ = nullptr;
  PlxDevContext* ctx_ = nullptr;
};

// Bytes are little-endian: 0x11223344 at 0x40 puts 0x44 at 0x40, 0x33 at 0x41 and the word 0x1122
// at 0x42. The 16-bit write at 0x40 then replaces the low half and gives 0x1122AAAA.
TEST_F(Bridge, RegisterFileWidthsAndReadOnlyBits) {
  Open(fakes::BridgeCardJson("b", 0x9054, 0, 3, 0, 0xD000));
  EXPECT_EQ(Reg(plx::k9054Intcsr), 0x0F001100u);
  EXPECT_EQ(WDC_WriteAddr32(dev_, 0, 0x40, 0x11223344), kWdSuccess);
  uint8_t b = 0;
  uint16_t w = 0;
  EXPECT_EQ(WDC_ReadAddr8(dev_, 0, 0x41, &b), kWdSuccess);
  EXPECT_EQ(b, 0x33);
  EXPECT_EQ(WDC_ReadAddr16(dev_, 0, 0x42, &w), kWdSuccess);
  EXPECT_EQ(w, 0x1122);
  EXPECT_EQ(WDC_WriteAddr16(dev_, 0, 0x40, 0xAAAA), kWdSuccess);
  EXPECT_EQ(Reg(0x40), 0x1122AAAAu);
  // The DMA interrupt bits of INTCSR only the engine sets.
  WDC_WriteAddr32(dev_, 0, plx::k9054Intcsr, 0xFFFFFFFF);
  EXPECT_EQ(Reg(plx::k9054Intcsr) & plx::kIntDma0Active, 0u);
  // Out of the space: refused.
  uint32_t v = 0;
  // The start is even, but four bytes from 510 reach to 513. A bad offset or space is an invalid
  // parameter, while a null device is an invalid handle.
  EXPECT_EQ(WDC_ReadAddr32(dev_, 0, 510, &v), kWdInvalidParameter);
  EXPECT_EQ(WDC_ReadAddr32(dev_, 4, 0, &v), kWdInvalidParameter);
  EXPECT_EQ(WDC_ReadAddr32(nullptr, 0, 0, &v), kWdInvalidHandle);
}

// Checks both directions: a write through the open device is seen by the second bus, and a Poke
// there is seen by the first. A value copied once at load time would fail the last check.
TEST_F(Bridge, PersistentRegisterSeenByAnotherBusInstance) {
  json card = fakes::BridgeCardJson("b", 0x9050, 0, 3, 0x120A10B5, 0xD000);
  card["persist"] = {12};
  Open(card);
  EXPECT_EQ(Reg(12), 0u);
  WDC_WriteAddr32(dev_, 0, 12, 1);
  // A second load of the same description (as another process would do).
  std::string error;
  std::unique_ptr<kit::FakeBus> other = kit::FakeBus::Load(bus_->path(), &error);
  ASSERT_TRUE(other) << error;
  EXPECT_EQ(other->Card("b")->Bridge()->Peek(12), 1u);
  other->Card("b")->Bridge()->Poke(12, 0);
  EXPECT_EQ(Reg(12), 0u);
}

// polls counts only with kAfterPolls and is 0 in the other cases. done tells whether the transfer
// ends within the ten polls of the test.
struct DmaCase {
  const char* name;
  kit::DmaCompletion completion;
  uint32_t polls;
  bool done;
  uint16_t status;  // PCI status afterwards
};

TEST_F(Bridge, DmaEngineBehaviours) {
  const DmaCase cases[] = {
      {"immediate", kit::DmaCompletion::kImmediate, 0, true, 0x0280},
      {"after 5 polls", kit::DmaCompletion::kAfterPolls, 5, true, 0x0280},
      {"never", kit::DmaCompletion::kNever, 0, false, 0x0280},
      {"abort", kit::DmaCompletion::kAbort, 0, false, 0x1280},
  };
  Open(fakes::BridgeCardJson("b", 0x9054, 0, 3, 0, 0xD000));
  std::vector<uint8_t>& local = Model()->Local();
  // Each local byte holds its own offset, so a transfer from address 16 must give 16 in buf[0] and
  // 16 + 63 = 79 in buf[63].
  std::iota(local.begin(), local.begin() + 256, 0);
  for (const DmaCase& c : cases) {
    // PCI status sits at config offset 6, and its error bits are cleared by writing ones. Without
    // this an abort would still show in the status of a case that follows it.
    bus_->card("b")->ConfigWrite(6, 2, 0xF900);  // clear the status bits of the previous case
    FB()->SetDmaCompletion(c.completion, c.polls);
    FB()->ClearTraces();
    uint8_t buf[64] = {};
    PLX_DMA_HANDLE dma = nullptr;
    ASSERT_EQ(PLX_DMAOpen(dev_, 16, buf, kDmaFromDevice, sizeof buf, 4, 0, &dma), kWdSuccess)
        << c.name;
    PLX_DMAStart(dev_, dma);
    bool done = false;
    // Ten polls are enough for the case that needs five, and they bound the two cases that do not
    // complete.
    for (int i = 0; i < 10 && !done; ++i) done = PLX_DMAIsDone(dev_, dma);
    EXPECT_EQ(done, c.done) << c.name;
    // A transfer that is not done has moved nothing, so the zeros from the initialiser remain.
    EXPECT_EQ(buf[0], c.done ? 16 : 0) << c.name;
    EXPECT_EQ(buf[63], c.done ? 79 : 0) << c.name;
    EXPECT_EQ((Reg(plx::k9054Intcsr) & plx::kIntDma0Active) != 0, c.done) << c.name;
    EXPECT_EQ(bus_->card("b")->PciStatus(), c.status) << c.name;
    // The start is recorded whatever becomes of the transfer, including the never and abort cases.
    ASSERT_EQ(FB()->DmaStarts().size(), 1u);
    const kit::DmaStartRecord& r = FB()->DmaStarts()[0];
    EXPECT_EQ(r.local_addr, 16u);
    EXPECT_EQ(r.bytes, 64u);
    EXPECT_TRUE(r.from_device);
    EXPECT_EQ(r.width, 4u);
    EXPECT_EQ(PLX_DMAClose(dev_, dma), kWdSuccess);
    EXPECT_EQ(Reg(plx::k9054Intcsr) & plx::kIntDma0Active, 0u) << "cleared at close";
  }
}

// Channel 1 with width 2 carries 32 bytes to local address 100, so the last one, 0xA0 + 31 = 0xBF,
// lands at 131. The second transfer starts at 4090 and would end at 4122, past the 4096 bytes of
// local memory.
TEST_F(Bridge, DmaToTheCardAndLocalBusFaults) {
  json card = fakes::BridgeCardJson("b", 0x9054, 0, 3, 0, 0xD000);
  card["options"] = {{"local_size", 4096}};
  Open(card);
  uint8_t buf[32];
  for (int i = 0; i < 32; ++i) buf[i] = static_cast<uint8_t>(0xA0 + i);
  PLX_DMA_HANDLE dma = nullptr;
  ASSERT_EQ(PLX_DMAOpen(dev_, 100, buf, kDmaToDevice, sizeof buf, 2, 1, &dma), kWdSuccess);
  PLX_DMAStart(dev_, dma);
  EXPECT_TRUE(PLX_DMAIsDone(dev_, dma));
  EXPECT_EQ(Model()->Local()[100], 0xA0);
  EXPECT_EQ(Model()->Local()[131], 0xBF);
  EXPECT_EQ(FB()->DmaStarts().back().channel, 1u);
  EXPECT_EQ(FB()->DmaStarts().back().width, 2u);
  EXPECT_FALSE(FB()->DmaStarts().back().from_device);
  PLX_DMAClose(dev_, dma);
  // Past the card's local memory: target abort, never done.
  ASSERT_EQ(PLX_DMAOpen(dev_, 4090, buf, kDmaFromDevice, sizeof buf, 4, 0, &dma), kWdSuccess);
  PLX_DMAStart(dev_, dma);
  EXPECT_FALSE(PLX_DMAIsDone(dev_, dma));
  EXPECT_EQ(bus_->card("b")->PciStatus() & 0x1000, 0x1000);
  PLX_DMAClose(dev_, dma);
  // Open refusals.
  EXPECT_EQ(PLX_DMAOpen(dev_, 0, nullptr, kDmaFromDevice, 4, 4, 0, &dma), kWdInvalidParameter);
  EXPECT_STREQ(PLX_GetLastErr(), "PLX_DMAOpen: Error - NULL DMA buffer pointer\n");
  EXPECT_EQ(PLX_DMAOpen(dev_, 0, buf, kDmaFromDevice, 4, 4, 2, &dma), kWdInvalidParameter);
  // The context is looked at again on each DMA open, so a change after the device was opened takes
  // effect.
  ctx_->master = false;
  EXPECT_EQ(PLX_DMAOpen(dev_, 0, buf, kDmaFromDevice, 4, 4, 0, &dma), kWdInvalidParameter);
  // The variable held the handle of the closed transfer before; a refused open leaves null in it,
  // not the stale handle.
  EXPECT_EQ(dma, nullptr);
}

// Transfers open and close their records again and again: two open at
// once stay apart, a closed handle is refused, and the trace of DMA starts
// keeps the latest ones only.
TEST_F(Bridge, DmaRecordsAgainAndAgain) {
  Open(fakes::BridgeCardJson("b", 0x9054, 0, 3, 0, 0xD000));
  std::vector<uint8_t>& local = Model()->Local();
  std::iota(local.begin(), local.begin() + 256, 0);
  uint8_t a[16] = {}, b[16] = {};
  PLX_DMA_HANDLE da = nullptr, db = nullptr;
  ASSERT_EQ(PLX_DMAOpen(dev_, 0, a, kDmaFromDevice, sizeof a, 4, 0, &da), kWdSuccess);
  ASSERT_EQ(PLX_DMAOpen(dev_, 32, b, kDmaFromDevice, sizeof b, 4, 1, &db), kWdSuccess);
  EXPECT_NE(da, db);
  // da is closed without having been started. Its buffer must stay zero, and db must still run
  // with its own address and channel.
  EXPECT_EQ(PLX_DMAClose(dev_, da), kWdSuccess);
  EXPECT_EQ(PLX_DMAClose(dev_, da), kWdInvalidHandle);
  PLX_DMAStart(dev_, db);
  EXPECT_TRUE(PLX_DMAIsDone(dev_, db));
  EXPECT_EQ(b[0], 32);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(PLX_DMAClose(dev_, db), kWdSuccess);
  FB()->ClearTraces();
  // Ten starts more than the trace can hold, to force it to drop entries.
  const size_t n = kit::FakeBridge::kDmaTraceMax + 10;
  for (size_t i = 0; i < n; ++i) {
    PLX_DMA_HANDLE d = nullptr;
    ASSERT_EQ(PLX_DMAOpen(dev_, static_cast<uint32_t>(4 * (i % 64)), a, kDmaFromDevice, 4, 4, 0, &d),
              kWdSuccess);
    // There is no poll between start and close, yet the data must have arrived by the check after
    // the loop.
    PLX_DMAStart(dev_, d);
    ASSERT_EQ(PLX_DMAClose(dev_, d), kWdSuccess);
  }
  EXPECT_EQ(a[0], 4 * ((n - 1) % 64));
  ASSERT_LE(FB()->DmaStarts().size(), kit::FakeBridge::kDmaTraceMax);
  EXPECT_EQ(FB()->DmaStarts().back().local_addr, 4 * ((n - 1) % 64));
  // A full trace loses its older half at once, not one entry per start, so ten starts beyond the
  // limit leave half of it plus ten.
  EXPECT_EQ(FB()->DmaStarts().size(), kit::FakeBridge::kDmaTraceMax / 2 + 10);
}

// Drives the EEPROM model directly, bit by bit.
class Microwire {
 public:
  // Keeps a reference, so the EEPROM must outlive this object.
  explicit Microwire(kit::MicrowireEeprom& e) : e_(e) {}
  // The arguments of Lines are select, clock and data in. Data is set while the clock is low and
  // held through the rising edge, where the part takes it.
  void Bit(bool b) {
    e_.Lines(true, false, b);
    e_.Lines(true, true, b);
    e_.Lines(true, false, b);
  }
  // Sends the highest bit first: Bits(2, 2) gives 1, then 0. The test before the decrement lets
  // the unsigned counter end at 0 without wrapping into another round.
  void Bits(uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) Bit((v >> i) & 1);
  }
  void Select() { e_.Lines(true, false, false); }
  void Deselect() { e_.Lines(false, false, false); }
  // Gives one clock per bit and samples after the clock has fallen. It leaves the part selected,
  // so another call goes on with the next word.
  uint16_t ReadWordOut() {
    uint16_t w = 0;
    for (int i = 0; i < 16; ++i) {
      e_.Lines(true, true, false);
      e_.Lines(true, false, false);
      w = static_cast<uint16_t>(w << 1 | (e_.DataOut() ? 1 : 0));
    }
    return w;
  }
  // Start bit, two opcode bits, then the address in the part's own width. The part stays selected
  // for data bits or reading, and the caller must deselect to end the command.
  void Command(unsigned op, unsigned addr) {
    Select();
    Bit(true);
    Bits(op, 2);
    Bits(addr, e_.AddressBits());
  }
  // Dropping select ends the command; selecting again puts the busy state on the data line, which
  // goes high when the part is ready. With the kNeverReady fault this loop would not end.
  void Write(unsigned addr, uint16_t v) {
    Command(1, addr);
    Bits(v, 16);
    Deselect();
    Select();
    while (!e_.DataOut()) {
    }
    Deselect();
  }

 private:
  kit::MicrowireEeprom& e_;
};

// Opcode 0 is chosen further by the top two of the six address bits: 0x30 is 11 for EWEN, 0x20 is
// 10 for ERAL, 0x10 is 01 for WRAL and 0x00 is EWDS. Two busy polls per write make the ready loops
// do some work.
TEST(MicrowireModel, CommandsAndProtection) {
  kit::MicrowireEeprom e;
  e.Configure(6, 64);
  e.SetBusyPolls(2);
  Microwire m(e);
  // Writes before EWEN are ignored.
  m.Write(5, 0x1234);
  EXPECT_EQ(e.Words()[5], 0xFFFF);
  m.Command(0, 0x30);  // EWEN
  m.Deselect();
  m.Write(5, 0x1234);
  m.Write(6, 0xBEEF);
  EXPECT_EQ(e.Words()[5], 0x1234);
  EXPECT_TRUE(e.TakeDirty());
  // Sequential read from 5: leading zero, then words 5 and 6.
  m.Command(2, 5);
  EXPECT_FALSE(e.DataOut());
  EXPECT_EQ(m.ReadWordOut(), 0x1234);
  // No new command is sent: the part steps to address 6 by itself.
  EXPECT_EQ(m.ReadWordOut(), 0xBEEF);
  m.Deselect();
  m.Command(3, 6);  // erase
  m.Deselect();
  EXPECT_EQ(e.Words()[6], 0xFFFF);
  m.Select();
  while (!e.DataOut()) {
  }
  m.Command(0, 0x10);  // WRAL
  m.Bits(0x5555, 16);
  m.Deselect();
  EXPECT_EQ(e.Words()[0], 0x5555);
  EXPECT_EQ(e.Words()[63], 0x5555);
  m.Select();
  while (!e.DataOut()) {
  }
  m.Command(0, 0x20);  // ERAL
  m.Deselect();
  EXPECT_EQ(e.Words()[10], 0xFFFF);
  m.Select();
  while (!e.DataOut()) {
  }
  m.Command(0, 0x00);  // EWDS
  m.Deselect();
  // ERAL left 0xFFFF everywhere, so a write of 0 that got through after EWDS would show.
  m.Write(1, 0);
  EXPECT_EQ(e.Words()[1], 0xFFFF);
  // The log holds the commands as received, so the two ignored writes are in it too, and the
  // sequential read of two words counts once.
  const std::vector<std::string> expect = {
      "WRITE 05 1234", "EWEN",      "WRITE 05 1234", "WRITE 06 beef", "READ 05",
      "ERASE 06",      "WRAL 5555", "ERAL",          "EWDS",          "WRITE 01 0000"};
  EXPECT_EQ(e.Commands(), expect);
}

TEST(MicrowireModel, Faults) {
  kit::MicrowireEeprom e;
  // With eight address bits the EWEN address becomes 0xC0, since the selecting bits are the top
  // two; 0x30 would have 00 there and mean EWDS.
  e.Configure(8, 128);
  e.SetFault(kit::EepromFault::kAbsent);
  Microwire m(e);
  m.Command(2, 0);
  // A part that is present would hold the line low here for the leading zero of the read.
  EXPECT_TRUE(e.DataOut());  // nobody drives the line
  EXPECT_TRUE(e.Commands().empty());
  e.SetFault(kit::EepromFault::kNeverReady);
  m.Deselect();
  m.Command(0, 0xC0);
  m.Deselect();
  // The write is spelled out because Microwire::Write would wait for ready without end.
  m.Command(1, 3);
  m.Bits(0x4242, 16);
  m.Deselect();
  m.Select();
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(e.DataOut());
  EXPECT_EQ(e.Words()[3], 0xFFFF);
}

// The size is in bytes, so 256 gives 128 words. Two are given and the rest start as 0xFFFF, which
// makes w[2] the first free one. The second load must see the new word, so SetEepromWords has to
// store it outside this bus instance.
TEST_F(Bridge, EepromContentsPersist) {
  json card = fakes::BridgeCardJson("b", 0x9054, 0, 3, 0, 0xD000);
  card["eeprom"] = {{"size", 256}, {"words", {"0x9054", "0x10B5"}}};
  Open(card);
  std::vector<uint16_t> w = FB()->EepromWords();
  ASSERT_EQ(w.size(), 128u);
  EXPECT_EQ(w[0], 0x9054);
  EXPECT_EQ(w[2], 0xFFFF);
  w[2] = 0x4711;
  FB()->SetEepromWords(w);
  std::string error;
  auto other = kit::FakeBus::Load(bus_->path(), &error);
  ASSERT_TRUE(other) << error;
  EXPECT_EQ(other->Card("b")->Bridge()->EepromWords()[2], 0x4711);
}

}  // namespace
}  // namespace qv
