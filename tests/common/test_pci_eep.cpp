// The bridge serial EEPROM on both bridge models of the fake bus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/plx_eep.h"
#include "platform/rt/rt_time.h"
#include "tests/common/pci_testutil.h"

namespace qv {
namespace {

using nlohmann::json;

constexpr uint32_t kClk = 1u << 24, kCs = 1u << 25, kDi = 1u << 26;

// The bits clocked into the EEPROM, one text per chip-select period.
std::vector<std::string> ClockedBits(const std::vector<uint32_t>& writes) {
  std::vector<std::string> out;
  uint32_t prev = 0;
  for (uint32_t w : writes) {
    if ((w & kCs) && !(prev & kCs)) out.emplace_back();
    if ((w & kCs) && (w & kClk) && !(prev & kClk) && !out.empty())
      out.back() += (w & kDi) ? '1' : '0';
    prev = w;
  }
  return out;
}

std::string Bits(uint32_t v, int n) {
  std::string s;
  for (int i = n; i-- > 0;) s += ((v >> i) & 1) ? '1' : '0';
  return s;
}

using EepFn = int16_t (*)(WDC_DEVICE_HANDLE, uint16_t, uint16_t, int16_t, int16_t, void*);
using EepWriteFn = int16_t (*)(WDC_DEVICE_HANDLE, uint16_t, uint16_t, int16_t, int16_t,
                               const void*);

struct Chip {
  const char* name;
  uint16_t chip;
  uint16_t size;
  const char* card;
  EepFn read;
  EepWriteFn write;
  uint32_t low;  // lower half of the control register at reset
};

const Chip kChips[] = {
    {"9050", 0x9050, 128, "p50", read_pci_eep, write_pci_eep, 0x5A5A},
    {"9054", 0x9054, 256, "p54", read_pci_eep54, write_pci_eep54, 0x767E},
};

class PciEep : public testing::Test {
 protected:
  void SetUp() override {
    json c50 = fakes::BridgeCardJson("p50", 0x9050, 1, 1, 0x120A10B5, 0xE000);
    json w50 = json::array(), w54 = json::array();
    for (int i = 0; i < 64; ++i) w50.push_back(0x5000 + i);
    for (int i = 0; i < 128; ++i) w54.push_back(0x5400 + i);
    c50["eeprom"] = {{"size", 128}, {"words", w50}};
    json c54 = fakes::BridgeCardJson("p54", 0x9054, 1, 2, 0x120810B5, 0xD000);
    c54["eeprom"] = {{"size", 256}, {"words", w54}};
    bus_ = pcitest::StartBus(json::array({c50, c54}));
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    ASSERT_EQ(P9050_Open(&h50_, 0x10B5, 0x9050, 0, 0), 1);
    ASSERT_EQ(P9054_Open(&h54_, 0x10B5, 0x9054, 0, 0), 1);
  }
  void TearDown() override {
    PLX_DeviceClose(h50_);
    PLX_DeviceClose(h54_);
    bus_.reset();
    RemoveFakeClock();
  }
  WDC_DEVICE_HANDLE Handle(const Chip& c) { return c.chip == 0x9050 ? h50_ : h54_; }
  kit::FakeBridge* Br(const Chip& c) { return bus_->bridge(c.card); }

  std::unique_ptr<fakes::ScopedFakeBus> bus_;
  WDC_DEVICE_HANDLE h50_ = nullptr, h54_ = nullptr;
};

TEST_F(PciEep, RoundTripOnBothChips) {
  for (const Chip& c : kChips) {
    kit::FakeBridge* br = Br(c);
    br->ClearTraces();
    const uint8_t data[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_EQ(c.write(Handle(c), c.chip, c.size, 10, 6, data), 0) << c.name;
    const std::vector<std::string> wexpect = {"EWEN", "WRITE 05 2211", "WRITE 06 4433",
                                              "WRITE 07 6655", "EWDS"};
    EXPECT_EQ(br->EepromCommands(), wexpect) << c.name;
    br->ClearTraces();
    uint8_t back[6] = {};
    ASSERT_EQ(c.read(Handle(c), c.chip, c.size, 10, 6, back), 0) << c.name;
    EXPECT_EQ(0, std::memcmp(back, data, 6)) << c.name;
    EXPECT_EQ(br->EepromCommands(), std::vector<std::string>{"READ 05"}) << c.name;
    // Every write kept the register's lower half; the lines end with chip select off.
    ASSERT_FALSE(br->ControlWrites().empty());
    for (uint32_t w : br->ControlWrites()) ASSERT_EQ(w & 0xFFFF, c.low) << c.name;
    EXPECT_EQ(br->ControlWrites().back() & (kCs | kClk | kDi), 0u) << c.name;
    // The words reached the EEPROM (and its state file).
    EXPECT_EQ(br->EepromWords()[6], 0x4433) << c.name;
  }
}

TEST_F(PciEep, ClampTableWithGuardByte) {
  struct Case {
    int16_t start, count;
    int moved;            // bytes given to the caller
    const char* command;  // the read command sent
  } cases[] = {
      {200, 0, 1, "READ 3f"},  // start 126, one byte: word 63
      {0, 3, 3, "READ 00"},    // two words, three bytes
      {-5, 2, 2, "READ 00"},   // a negative start is 0
      {120, 100, 8, "READ 3c"}, {127, 1, 1, "READ 3f"},
      {11, 2, 2, "READ 05"},  // an odd start is rounded down to its word
      {0, -1, 1, "READ 00"},
  };
  const Chip& c = kChips[0];
  for (const Case& k : cases) {
    Br(c)->ClearTraces();
    std::vector<uint8_t> buf(static_cast<size_t>(k.moved) + 1, 0xCC);
    ASSERT_EQ(read_pci_eep(h50_, 0x9050, 128, k.start, k.count, buf.data()), 0) << k.start;
    EXPECT_EQ(buf[static_cast<size_t>(k.moved)], 0xCC) << "guard byte, start " << k.start;
    ASSERT_EQ(Br(c)->EepromCommands().size(), 1u);
    EXPECT_EQ(Br(c)->EepromCommands()[0], k.command) << k.start;
    const unsigned word =
        static_cast<unsigned>(std::stoul(std::string(k.command).substr(5), nullptr, 16));
    EXPECT_EQ(buf[0], static_cast<uint8_t>(0x5000 + word)) << k.start;
  }
}

TEST_F(PciEep, OddWriteKeepsTheOtherByte) {
  const Chip& c = kChips[0];
  Br(c)->ClearTraces();
  std::vector<uint8_t> data = {0xA1, 0xA2, 0xA3, 0xEE};
  ASSERT_EQ(write_pci_eep(h50_, 0x9050, 128, 20, 3, data.data()), 0);
  const std::vector<std::string> expect = {"READ 0b", "EWEN", "WRITE 0a a2a1", "WRITE 0b 50a3",
                                           "EWDS"};
  EXPECT_EQ(Br(c)->EepromCommands(), expect);
  EXPECT_EQ(Br(c)->EepromWords()[11], 0x50A3);
  // A clamped write at the end: one byte from 127 writes the low byte of word 63.
  ASSERT_EQ(write_pci_eep(h50_, 0x9050, 128, 127, 1, data.data()), 0);
  EXPECT_EQ(Br(c)->EepromWords()[63], 0x50A1);
}

TEST_F(PciEep, AbsentEepromGivesMinusTwoWithLinesRestored) {
  for (const Chip& c : kChips) {
    Br(c)->SetEepromFault(kit::EepromFault::kAbsent);
    Br(c)->ClearTraces();
    uint8_t buf[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    EXPECT_EQ(c.read(Handle(c), c.chip, c.size, 0, 4, buf), -2) << c.name;
    EXPECT_EQ(buf[0], 0xCC) << "nothing moved";
    EXPECT_EQ(Br(c)->ControlWrites().back(), (Br(c)->ControlWrites().front() & ~(kCs | kClk | kDi)))
        << c.name;
    EXPECT_EQ(Br(c)->ControlWrites().back() & 0xFFFF, c.low);
  }
}

TEST_F(PciEep, NeverReadyWriteStillDisablesWriting) {
  InstallFakeClock(50.0);
  for (const Chip& c : kChips) {
    Br(c)->SetEepromFault(kit::EepromFault::kNeverReady);
    Br(c)->ClearTraces();
    const double t0 = Timer();
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(c.write(Handle(c), c.chip, c.size, 0, 4, data), -2) << c.name;
    EXPECT_NEAR(Timer() - t0, 0.1, 1e-6) << c.name;  // 100 polls, 1 ms after each
    const std::vector<std::string> seg = ClockedBits(Br(c)->ControlWrites());
    ASSERT_GE(seg.size(), 3u);
    EXPECT_EQ(seg.back(), "100" + std::string(8, '0'))
        << c.name;  // write disable after the failure
    const int abits = c.chip == 0x9050 ? 6 : 8;
    EXPECT_EQ(seg[1], "101" + Bits(0, abits) + Bits(0x0201, 16))
        << c.name;  // only the first word was tried
    EXPECT_EQ(Br(c)->ControlWrites().back() & kCs, 0u);
  }
}

TEST_F(PciEep, LineLevelsOfThe54Variant) {
  // Plain read on the 9050 card and the 54 read on the 9054 card: after the
  // address, the 54 variant keeps data-to-EEPROM high whenever the clock is low.
  for (const Chip& c : kChips) {
    Br(c)->ClearTraces();
    uint8_t buf[2];
    ASSERT_EQ(c.read(Handle(c), c.chip, c.size, 2, 2, buf), 0);
    const auto& w = Br(c)->ControlWrites();
    const int abits = c.chip == 0x9050 ? 6 : 8;
    const std::vector<std::string> seg = ClockedBits(w);
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_EQ(seg[0], "0110" + Bits(1, abits) + std::string(16, '0')) << c.name;
    // Find where the address ends: the (4 + abits)-th rising clock edge.
    int edges = 0;
    size_t i = 0;
    uint32_t prev = 0;
    for (; i < w.size() && edges < 4 + abits; ++i) {
      if ((w[i] & kClk) && !(prev & kClk)) ++edges;
      prev = w[i];
    }
    ++i;  // the clock-low write that ends the last address bit
    for (; i < w.size() - 1; ++i) {
      if (w[i] & kClk) continue;
      ASSERT_TRUE(w[i] & kCs);
      EXPECT_EQ((w[i] & kDi) != 0, c.chip == 0x9054) << c.name << " write " << i;
    }
  }
  // The 54 write polls for ready with data-to-EEPROM high.
  Br(kChips[1])->ClearTraces();
  const uint8_t data[2] = {9, 9};
  ASSERT_EQ(write_pci_eep54(h54_, 0x9054, 256, 0, 2, data), 0);
  const auto& w = Br(kChips[1])->ControlWrites();
  bool saw_poll_level = false;
  for (uint32_t v : w)
    if ((v & (kCs | kDi | kClk)) == (kCs | kDi)) saw_poll_level = true;
  EXPECT_TRUE(saw_poll_level);
}

TEST_F(PciEep, OtherChipNumberUsesRegister50WithEightBits) {
  kit::FakeBridge* br = Br(kChips[0]);
  br->ClearTraces();
  uint8_t buf[2];
  read_pci_eep(h50_, 0x1234, 128, 4, 2, buf);
  ASSERT_FALSE(br->ControlWrites().empty());  // the 9050 card's register 0x50
  const std::vector<std::string> seg = ClockedBits(br->ControlWrites());
  ASSERT_FALSE(seg.empty());
  EXPECT_EQ(seg[0].substr(0, 12), "0110" + Bits(2, 8));
}

TEST_F(PciEep, RefusedArguments) {
  uint8_t buf[4];
  EXPECT_EQ(read_pci_eep(h50_, 0x9050, 128, 0, 2, nullptr), -1);
  EXPECT_EQ(write_pci_eep(h50_, 0x9050, 128, 0, 2, nullptr), -1);
  EXPECT_EQ(read_pci_eep(h50_, 0x9050, 1, 0, 2, buf), -1);
  EXPECT_EQ(read_pci_eep(h50_, 0x9050, 0x8000, 0, 2, buf), -1);
  EXPECT_TRUE(Br(kChips[0])->ControlWrites().empty());
}

}  // namespace
}  // namespace qv
