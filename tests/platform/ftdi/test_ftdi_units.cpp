// The sync-delay unit in bit-bang mode and the command-string board: the
// switching pulses of the unit's elements, the read-back fault, frames with
// their XOR check, board id, ports and lines, and a board that stays silent.
#include <gtest/gtest.h>

#include "platform/rt/rt_time.h"
#include "tests/fakes/ftdi_units_device.h"
#include "tests/platform/ftdi/ftdi_fixture.h"

namespace qv {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

class Units : public ::testing::Test {
 protected:
  void SetUp() override { InstallFakeClock(); }
  void TearDown() override {
    if (h_) FT_Close(h_);
    fake_.reset();
    RemoveFakeClock();
  }
  void Open(json device) {
    fake_ = std::make_unique<ScopedFakeFtdi>(json{{"devices", {device}}});
    ASSERT_EQ(FT_OpenBySerialNumber(device["serial"].get<std::string>().c_str(), &h_), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h_, 1000, 1000), FT_OK);
  }
  void Put(uint8_t b) {
    DWORD w = 0;
    ASSERT_EQ(FT_Write(h_, &b, 1, &w), FT_OK);
  }
  // A frame: length, payload, XOR; the answer bytes that come within the time-out.
  Bytes Command(const Bytes& payload, size_t answer_bytes, bool bad_xor = false) {
    Bytes f = {static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t x = 0;
    for (uint8_t b : f) x ^= b;
    f.push_back(static_cast<uint8_t>(bad_xor ? x ^ 1 : x));
    DWORD w = 0;
    FT_Write(h_, f.data(), static_cast<DWORD>(f.size()), &w);
    Bytes in(answer_bytes);
    DWORD r = 0;
    FT_Read(h_, in.data(), static_cast<DWORD>(in.size()), &r);
    in.resize(r);
    return in;
  }
  std::unique_ptr<ScopedFakeFtdi> fake_;
  FT_HANDLE h_ = nullptr;
};

TEST_F(Units, SyncDelayLineHeld20msSwitchesItsElement) {
  Open({{"serial", "SD1"}, {"description", "UM232H Q&V1"}, {"model", "sync_delay"}});
  ASSERT_EQ(FT_SetBitMode(h_, 0xFF, FT_BITMODE_ASYNC_BITBANG), FT_OK);
  auto* unit = dynamic_cast<fakes::SyncDelayUnit*>(fake_->fake().Model("SD1"));
  ASSERT_NE(unit, nullptr);
  const int element_of_line[7] = {1, 2, 3, 6, 5, 4, 8};
  for (int line = 0; line < 7; ++line) {
    SCOPED_TRACE(line);
    // On: a pulse on port 0; off: on port 1 (bit 7).
    for (uint8_t port : {0x00, 0x80}) {
      Put(port);
      Delay(0.01);
      Put(static_cast<uint8_t>(port | 1 << line));
      Delay(0.02);
      Put(port);
      const bool want_on = port == 0;
      for (int e = 1; e <= 8; ++e) {
        if (e == 7) continue;
        EXPECT_EQ(unit->Elements().on[e], e == element_of_line[line] && want_on) << e;
      }
    }
  }
  // A pulse shorter than 20 ms switches nothing.
  const int before = unit->Elements().switches;
  Put(0x00);
  Put(0x01);
  Delay(0.015);
  Put(0x00);
  EXPECT_EQ(unit->Elements().switches, before);
  EXPECT_FALSE(unit->Elements().on[1]);
  uint8_t pins = 0;
  ASSERT_EQ(FT_GetBitMode(h_, &pins), FT_OK);
  EXPECT_EQ(pins, 0x00);
}

TEST_F(Units, SyncDelayReadBackFault) {
  Open({{"serial", "SD1"},
        {"description", "UM232H Q&V1"},
        {"model", "sync_delay"},
        {"stuck_low", "0x04"}});
  ASSERT_EQ(FT_SetBitMode(h_, 0xFF, FT_BITMODE_ASYNC_BITBANG), FT_OK);
  Put(0xFF);
  uint8_t pins = 0;
  ASSERT_EQ(FT_GetBitMode(h_, &pins), FT_OK);
  EXPECT_EQ(pins, 0xFB);
}

TEST_F(Units, CommandBoardFramesPortsLinesAndElements) {
  Open({{"serial", "CB1"},
        {"description", "DLP-245SY Q&V2"},
        {"model", "command_board"},
        {"board_id", "B7X01"}});
  auto* board = dynamic_cast<fakes::CommandBoard*>(fake_->fake().Model("CB1"));
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(Command({}, 1), (Bytes{0x55}));
  EXPECT_EQ(Command({0xA7}, 6), (Bytes{0x55, 'B', '7', 'X', '0', '1'}));
  EXPECT_EQ(Command({0xA7}, 6, true), (Bytes{0xAA}));  // bad XOR
  EXPECT_EQ(Command({0x42}, 1), (Bytes{0xAA}));        // unknown command
  // Write port 2, read it back; port 0 read command "U".
  EXPECT_EQ(Command({0x5A, 0x3C}, 1), (Bytes{0x55}));
  EXPECT_EQ(board->Port(2), 0x3C);
  EXPECT_EQ(Command({0x59}, 2), (Bytes{0x55, 0x3C}));
  board->SetPort(0, 0x81);
  EXPECT_EQ(Command({0x55}, 2), (Bytes{0x55, 0x81}));
  // Lines: code (port + 10) * 16 + line.
  EXPECT_EQ(Command({0xA5, 0xC2}, 2), (Bytes{0x55, 0x01}));
  EXPECT_EQ(Command({0xA5, 0xC0}, 2), (Bytes{0x55, 0x00}));
  EXPECT_EQ(Command({0xA5, 0xF0}, 1), (Bytes{0xAA}));  // no port 5
  // Element 4 on: port 1 line 3 held 20 ms; element 1 off: port 4 line 0.
  Command({0xA6, 0xB3, 1}, 1);
  Delay(0.02);
  Command({0xA6, 0xB3, 0}, 1);
  EXPECT_TRUE(board->Elements().on[4]);
  board->SetPort(4, 0);
  Command({0x5E, 0x01}, 1);
  Delay(0.005);
  Command({0x5E, 0x00}, 1);
  EXPECT_EQ(board->Elements().switches, 1);  // 5 ms is no pulse
}

TEST_F(Units, SilentCommandBoardTimesOut) {
  Open({{"serial", "CB1"},
        {"description", "FT245R Q&V2"},
        {"model", "command_board"},
        {"silent", true}});
  const double t0 = Timer();
  EXPECT_EQ(Command({0xA7}, 6), Bytes{});
  EXPECT_GE(Timer() - t0, 1.0);
}

}  // namespace
}  // namespace qv
