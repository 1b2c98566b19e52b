// The MPSSE engine and the I2C slaves of the fake, driven with the byte
// sequences of the accessory layer's line primitives; and scripted
// conversations (expected writes, canned answers, time-outs, short reads, a
// device that disappears).
#include <gtest/gtest.h>

#include "platform/rt/rt_time.h"
#include "tests/platform/ftdi/ftdi_fixture.h"

namespace qv {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An open kind-5 (or 6) module in MPSSE mode.
class Mpsse : public ::testing::Test {
 protected:
  void Open(json extra = json::object()) {
    json d = {{"serial", "G5"}, {"description", "UM232H Q&V5"}, {"model", "mpsse_i2c"}};
    d.update(extra);
    fake_ = std::make_unique<ScopedFakeFtdi>(json{{"devices", {d}}});
    ASSERT_EQ(FT_OpenBySerialNumber("G5", &h_), FT_OK);
    ASSERT_EQ(FT_SetBitMode(h_, 0, FT_BITMODE_RESET), FT_OK);
    ASSERT_EQ(FT_SetBitMode(h_, 0, FT_BITMODE_MPSSE), FT_OK);
    slaves_ = fake_->fake().Slaves("G5");
    engine_ = fake_->fake().Mpsse("G5");
    ASSERT_NE(slaves_, nullptr);
  }
  void TearDown() override {
    if (h_) FT_Close(h_);
    fake_.reset();
    if (FakeClockInstalled()) RemoveFakeClock();
  }
  // Address byte and data bytes in one transaction; the acknowledge bits seen.
  std::vector<bool> WriteTransaction(uint8_t addr, const Bytes& data, bool stop = true) {
    std::vector<bool> acks;
    Talk(h_, Cat({i2c::Idle(), i2c::Start()}));
    for (uint8_t b : Cat({{static_cast<uint8_t>(addr << 1)}, data})) {
      Bytes in = Talk(h_, i2c::SendByte(b));
      acks.push_back(in.size() == 1 && (in[0] & 1) == 0);
    }
    if (stop) Talk(h_, i2c::Stop());
    return acks;
  }
  // Reads n bytes from addr (the last one refused), after an optional word address.
  Bytes ReadTransaction(uint8_t addr, size_t n, int word_addr = -1) {
    Talk(h_, Cat({i2c::Idle(), i2c::Start()}));
    if (word_addr >= 0) {
      Talk(h_, i2c::SendByte(static_cast<uint8_t>(addr << 1)));
      Talk(h_, i2c::SendByte(static_cast<uint8_t>(word_addr)));
      Talk(h_, Cat({i2c::Idle(), i2c::Start()}));
    }
    Bytes ack = Talk(h_, i2c::SendByte(static_cast<uint8_t>(addr << 1 | 1)));
    Bytes out;
    if (ack.size() != 1 || (ack[0] & 1)) return out;
    for (size_t i = 0; i < n; ++i) {
      Bytes in = Talk(h_, i2c::ReadByte(i + 1 < n));
      if (in.size() == 1) out.push_back(in[0]);
    }
    Talk(h_, i2c::Stop());
    return out;
  }
  std::unique_ptr<ScopedFakeFtdi> fake_;
  FT_HANDLE h_ = nullptr;
  fakes::GrtSlaves* slaves_ = nullptr;
  fakes::MpsseModel* engine_ = nullptr;
};

TEST_F(Mpsse, RefusedBeforeModeZeroThenTwo) {
  fake_ = std::make_unique<ScopedFakeFtdi>(json{
      {"devices", {{{"serial", "G5"}, {"description", "UM232H Q&V5"}, {"model", "mpsse_i2c"}}}}});
  ASSERT_EQ(FT_OpenBySerialNumber("G5", &h_), FT_OK);
  EXPECT_TRUE(Talk(h_, {0xAA}).empty());  // no set-up at all
  ASSERT_EQ(FT_SetBitMode(h_, 0, FT_BITMODE_MPSSE), FT_OK);
  EXPECT_TRUE(Talk(h_, {0xAA}).empty());  // MPSSE without the reset first
  EXPECT_EQ(fake_->fake().Mpsse("G5")->Refused(), 2u);
  ASSERT_EQ(FT_SetBitMode(h_, 0, FT_BITMODE_RESET), FT_OK);
  ASSERT_EQ(FT_SetBitMode(h_, 0, FT_BITMODE_MPSSE), FT_OK);
  EXPECT_EQ(Talk(h_, {0xAA}), (Bytes{0xFA, 0xAA}));
  EXPECT_EQ(Talk(h_, {0xAB}), (Bytes{0xFA, 0xAB}));
}

TEST_F(Mpsse, SettingsPinsAndAnswersOnFlush) {
  Open({{"answer", "on_flush"}});
  Talk(h_, {0x8A, 0x97, 0x8D, 0x86, 0x95, 0x00, 0x84});
  EXPECT_EQ(engine_->Divisor(), 0x95);
  EXPECT_TRUE(engine_->Loopback());
  Talk(h_, {0x85, 0x82, 0xA5, 0x01});
  EXPECT_FALSE(engine_->Loopback());
  EXPECT_TRUE(Talk(h_, {0x83}).empty());       // held until 0x87
  EXPECT_EQ(Talk(h_, {0x87}), (Bytes{0xFF}));  // line 0 an output at 1, the others inputs
  // A command split over two writes is carried out when complete.
  Talk(h_, {0x82, 0x00});
  EXPECT_EQ(Talk(h_, {0x01, 0x83, 0x87}), (Bytes{0xFE}));
}

TEST_F(Mpsse, PortsWithInputMasks) {
  Open();
  // Register 1: low nibble inputs (written as 1), the rest latched.
  EXPECT_EQ(WriteTransaction(0x25, {0x3F, 0x12}), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(slaves_->Latch(1), 0x123F);
  slaves_->SetInputs(1, 0x0005);
  EXPECT_EQ(ReadTransaction(0x25, 2), (Bytes{0x35, 0x12}));
  // Register 3: every bit an input; register 0: none.
  slaves_->SetInputs(3, 0xBEEF);
  EXPECT_EQ(ReadTransaction(0x27, 2), (Bytes{0xEF, 0xBE}));
  slaves_->SetInputs(0, 0x0000);
  EXPECT_EQ(ReadTransaction(0x24, 2), (Bytes{0xFF, 0xFF}));
  // The read's dummy start, address (write), stop is accepted and changes nothing.
  EXPECT_EQ(WriteTransaction(0x25, {}), (std::vector<bool>{true}));
  EXPECT_EQ(slaves_->Latch(1), 0x123F);
  // A third data byte is refused.
  EXPECT_EQ(WriteTransaction(0x24, {1, 2, 3}), (std::vector<bool>{true, true, true, false}));
}

TEST_F(Mpsse, DacOutputsFollowTheLoadPulseAndTheClearPulse) {
  Open();
  WriteTransaction(0x25, {0xFF, 0xEF});  // register 1 with the DAC lines high
  // Channel 3, code 0xABC: 0xC0 | (code >> 6) & 0x3F, (code & 0x3F) << 2.
  const uint16_t code = 0xABC;
  WriteTransaction(0x54, {3, static_cast<uint8_t>(0xC0 | ((code >> 6) & 0x3F)),
                          static_cast<uint8_t>((code & 0x3F) << 2)});
  EXPECT_EQ(slaves_->DacInput(3), code);
  EXPECT_EQ(slaves_->DacOutput(3), 0);   // not loaded yet
  WriteTransaction(0x25, {0xFF, 0xAF});  // bit 14 low: load
  EXPECT_EQ(slaves_->DacOutput(3), code);
  WriteTransaction(0x25, {0xFF, 0xEF});
  EXPECT_EQ(slaves_->DacOutput(3), code);
  WriteTransaction(0x25, {0xFF, 0xCF});  // bit 13 low: clear all
  EXPECT_EQ(slaves_->DacOutput(3), 0);
  EXPECT_EQ(slaves_->DacInput(3), 0);
}

TEST_F(Mpsse, EepromPagesWriteCycleAndPageCrossing) {
  Open();
  InstallFakeClock();
  // A page at 0x120 (block 1: device 0x51, word address 0x20).
  Bytes page;
  for (int i = 0; i < 16; ++i) page.push_back(static_cast<uint8_t>(0x40 + i));
  Bytes data = page;
  data.insert(data.begin(), 0x20);
  EXPECT_EQ(WriteTransaction(0x51, data), std::vector<bool>(18, true));
  // During the write cycle the address is refused; 10 ms later it is taken.
  EXPECT_EQ(ReadTransaction(0x51, 1, 0x20), Bytes{});
  Delay(0.011);
  EXPECT_EQ(ReadTransaction(0x51, 16, 0x20), page);
  EXPECT_EQ(slaves_->Eeprom()[0x120], 0x40);
  EXPECT_EQ(slaves_->Eeprom()[0x20], 0xFF);  // block 0 untouched
  // Three bytes from 0x0E cross the page: the third wraps to 0x00 and is flagged.
  WriteTransaction(0x50, {0x0E, 1, 2, 3});
  Delay(0.011);
  EXPECT_EQ(slaves_->PageCrossings(), 1);
  EXPECT_EQ(slaves_->Eeprom()[0x0E], 1);
  EXPECT_EQ(slaves_->Eeprom()[0x0F], 2);
  EXPECT_EQ(slaves_->Eeprom()[0x00], 3);
  EXPECT_EQ(slaves_->Eeprom()[0x10], 0xFF);
}

TEST_F(Mpsse, PageCrossingRefusedWhenSoDescribed) {
  Open({{"page_cross", "refuse"}, {"kind", 6}});
  EXPECT_EQ(WriteTransaction(0x50, {0x0F, 1, 2}), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(slaves_->Eeprom()[0x0F], 1);
  EXPECT_EQ(slaves_->Eeprom()[0x00], 0xFF);
  // Kind 6: two ports, no DAC.
  EXPECT_EQ(WriteTransaction(0x26, {1, 2}), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(WriteTransaction(0x54, {1}), (std::vector<bool>{false, false}));
}

TEST_F(Mpsse, MissingSlaveContentionAndRecovery) {
  Open();
  EXPECT_EQ(WriteTransaction(0x30, {1}), (std::vector<bool>{false, false}));
  EXPECT_EQ(engine_->Bus().Contentions(), 0);
  // The master that keeps driving SDA in the acknowledge slot is flagged.
  Talk(h_, Cat({i2c::Idle(), i2c::Start(), i2c::SendByte(0x24 << 1, false), i2c::Stop()}));
  EXPECT_EQ(engine_->Bus().Contentions(), 1);
  // A transfer abandoned without a stop: the next idle and start recover.
  Talk(h_, Cat({i2c::Idle(), i2c::Start(), i2c::SendByte(0x24 << 1), i2c::SendByte(0x55)}));
  ASSERT_FALSE(engine_->Bus().Log().back().stopped);
  EXPECT_EQ(WriteTransaction(0x24, {0x34, 0x12}), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(slaves_->Latch(0), 0x1234);
  EXPECT_TRUE(engine_->Bus().Log().back().stopped);
}

// ---- Scripted conversations -----------------------------------------------------------

TEST(FtdiScript, ExpectedWritesCannedAnswersTimeoutsShortReadsAndDisappearance) {
  json script = {{{"expect", "AA"}, {"answer", "FA AA"}},
                 {{"expect", "01 55"}, {"silent", true}},
                 {{"expect", "02"}, {"answer", "55 01 02"}, {"short", 1}},
                 {{"expect", "03"}, {"disappear", true}}};
  ScopedFakeFtdi fake(json{{"devices",
                            {{{"serial", "S1"},
                              {"description", "UM232H Q&V2"},
                              {"model", "scripted"},
                              {"script", script}}}}});
  InstallFakeClock();
  FT_HANDLE h = nullptr;
  ASSERT_EQ(FT_OpenBySerialNumber("S1", &h), FT_OK);
  ASSERT_EQ(FT_SetTimeouts(h, 1000, 1000), FT_OK);
  uint8_t buf[8];
  DWORD n = 0, w = 0;
  auto write = [&](Bytes b) { return FT_Write(h, b.data(), static_cast<DWORD>(b.size()), &w); };

  ASSERT_EQ(write({0xAA}), FT_OK);
  ASSERT_EQ(FT_Read(h, buf, 2, &n), FT_OK);
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0xFA, 0xAA}));
  // No answer: the read ends at the time-out with nothing.
  ASSERT_EQ(write({0x01, 0x55}), FT_OK);
  const double t0 = Timer();
  ASSERT_EQ(FT_Read(h, buf, 1, &n), FT_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_GE(Timer() - t0, 1.0);
  // A short answer.
  ASSERT_EQ(write({0x02}), FT_OK);
  ASSERT_EQ(FT_Read(h, buf, 3, &n), FT_OK);
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x55}));
  EXPECT_TRUE(fake.fake().Script("S1")->Mismatches().empty());
  // The device goes away: its handle is dead.
  ASSERT_EQ(write({0x03}), FT_OK);
  EXPECT_TRUE(fake.fake().Script("S1")->Finished());
  EXPECT_EQ(FT_Read(h, buf, 1, &n), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_Close(h), FT_OK);
  RemoveFakeClock();
}

TEST(FtdiScript, UnexpectedWriteIsReported) {
  ScopedFakeFtdi fake(json{{"devices",
                            {{{"serial", "S1"},
                              {"model", "scripted"},
                              {"script", {{{"expect", "01 02"}, {"answer", "55"}}}}}}}});
  FT_HANDLE h = nullptr;
  ASSERT_EQ(FT_OpenBySerialNumber("S1", &h), FT_OK);
  EXPECT_TRUE(Talk(h, {0x01, 0x03}).empty());
  ASSERT_EQ(fake.fake().Script("S1")->Mismatches().size(), 1u);
  EXPECT_EQ(fake.fake().Script("S1")->Mismatches()[0], "step 0: expected 01 02, got 01 03");
  FT_Close(h);
}

}  // namespace
}  // namespace qv
