// Register access: the two paths, the two-TDC register arrays, the public
// register functions and their refusals, and the current address per type.
#include "common/plx_dma.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;

// Offsets with no function behind them on the cards used here: plain storage.
constexpr uint32_t kFree = 40;
constexpr uint16_t kXFree = 5;
using qv::fakes::ZpnCardJson;

class ZpnRegs : public zpntest::ZpnFixture {};

// Runs the same accesses twice, first through ports and then through the memory window, and
// compares what was seen. The last entry of each list is read from the fake card itself, so a
// write that never reached the card cannot go unnoticed.
TEST_F(ZpnRegs, A130GivesTheSameValuesThroughPortsAndItsWindow) {
  std::vector<uint16_t> seen[2];
  for (int mapped = 0; mapped < 2; ++mapped) {
    // Module 0 is brought up again in each pass, so the driver state has to start fresh.
    zpn_state_reset();
    nlohmann::json opt = {{"fpga", 0x306}};
    if (mapped) opt["reg_space"] = "mem";
    StartBus({ZpnCardJson("zpn130", "q", 1, 2, opt)});
    BringUp(0, 130);
    EXPECT_EQ(Priv(0).io_window_mapped, mapped);
    OUTW(0, kMemAddress, 0xBEEF);
    OUTW(0, kControl, 0x1234);
    seen[mapped] = {INPW(0, kVersion), INPW(0, kMemAddress), INPW(0, kControl),
                    Card("q")->Reg(kMemAddress)};
    // An odd offset on the window reads the register at the even offset below.
    if (mapped) {
      EXPECT_EQ(INPW(0, kMemAddress + 1), 0xBEEF);
    }
    OUTDW(0, kFree, 0x89ABCDEF);
    EXPECT_EQ(INPDW(0, kFree), 0x89ABCDEFu);
    // The low half of a 32-bit write goes to the lower offset, so the upper half 0x89AB is found 2
    // bytes further on.
    EXPECT_EQ(Card("q")->Reg(kFree + 2), 0x89AB);
    bus_.reset();
  }
  EXPECT_EQ(seen[0], seen[1]);
  // Equal lists alone would also pass if both paths read nothing, hence one fixed value.
  EXPECT_EQ(seen[0][0], 0x306);
}

// Register n of the first array lies at 0x2000000 + half * 0x4000000 + 4 * n, and the second array
// starts 0x80 bytes later. For half 1 and n = 0x1F this gives 0x600007C and 0x60000FC. Indexes are
// not cut at 31: from n = 32 on, the first array's offsets run into those of the second.
TEST_F(ZpnRegs, TwoTdcRegisterArrays) {
  struct Case {
    int half;
    uint16_t n;
    uint64_t areg, xreg;
  };
  const Case cases[] = {
      {0, 0, 0x2000000, 0x2000080},      {1, 0, 0x6000000, 0x6000080},
      {0, 0x1F, 0x200007C, 0x20000FC},   {1, 0x1F, 0x600007C, 0x60000FC},
      {0, 0xFFFF, 0x203FFFC, 0x204007C}, {1, 0xFFFF, 0x603FFFC, 0x604007C},
  };
  StartBus({ZpnCardJson("yrd330", "y", 1, 2)});
  BringUp(0, 330);
  uint8_t* w = Card("y")->Mapping(2);
  ASSERT_NE(w, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(zpn_areg_offset(c.half, c.n), c.areg);
    EXPECT_EQ(zpn_xreg_offset(c.half, c.n), c.xreg);
    OUTDW_AREG(0, c.half, c.n, 0xA0000000u + c.n);
    // Read from the mapping directly, so a mistake shared by the driver's write and read cannot
    // cancel itself out.
    uint32_t v = 0;
    std::memcpy(&v, w + c.areg, 4);
    EXPECT_EQ(v, 0xA0000000u + c.n);
    EXPECT_EQ(INPDW_AREG(0, c.half, c.n), 0xA0000000u + c.n);
    if (c.n != 2 && c.n != 11 && c.n != 1) {
      OUTDW_XREG(0, c.half, c.n, 0x5000 + c.n);
      std::memcpy(&v, w + c.xreg, 4);
      EXPECT_EQ(v, 0x5000u + c.n);
    }
  }
}

TEST_F(ZpnRegs, PublicAuxiliaryAccess) {
  StartBus({ZpnCardJson("yrd330", "y", 1, 2)});
  BringUp(0, 330);
  CountingData& d = *g_zpn.zpndata[0];
  // A rate count time other than zero would make the accesses to the first register array fail
  // with -24.
  d.rate_count_time = 0;
  OUTDW_AREG(0, 0, kASwitch, 0x12345678);
  uint32_t v = 0;
  ASSERT_EQ(ZPN_read_yrd_reg(0, 0, 0, kASwitch, &v), 0);
  // Only the low byte changes, from 0x78 to 0x87.
  EXPECT_EQ(v, 0x12345687u);  // low 8 bits inverted
  d.chan_enable = 0x00000ABC;
  ASSERT_EQ(ZPN_write_yrd_reg(0, 1, 0, kAInputs, 0x00000FF0), 0);
  // The write also updates the parameter record. Half 1 owns the bits from 12 up, so the 0xABC of
  // half 0 stays; the card itself gets the value as written.
  EXPECT_EQ(d.chan_enable, 0x3FFABCu);
  EXPECT_EQ(Card("y")->Areg(1, kAInputs), 0xFF0u);
  d.chan_slope = 0xFFFFFF;
  ASSERT_EQ(ZPN_write_yrd_reg(0, 0, 0, kASlopes, 0x3 << 11), 0);
  // This time half 0 is written: its low 12 bits become 0x303 and the upper 0xFFF of half 1 stays.
  EXPECT_EQ(d.chan_slope, 0xFFF303u);
  // Extended registers are never refused and update nothing.
  ASSERT_EQ(ZPN_write_yrd_reg(0, 0, 1, kXFree, 77), 0);
  EXPECT_EQ(Card("y")->Xreg(0, kXFree), 77u);
  // Refusals touch nothing.
  struct Refusal {
    float rate_time;
    uint16_t meas;
  };
  // Each row sets one of the two conditions, since either alone must be enough to refuse.
  for (Refusal r : {Refusal{1.0f, 0}, Refusal{0.0f, 1}}) {
    d.rate_count_time = r.rate_time;
    Priv(0).meas_active = r.meas;
    g_zpn.zpn_error = 0;
    v = 0x1111;
    EXPECT_EQ(ZPN_write_yrd_reg(0, 0, 0, kATdc3, 0xDEAD), -24);
    EXPECT_EQ(ZPN_read_yrd_reg(0, 0, 0, kATdc3, &v), -24);
    EXPECT_EQ(g_zpn.zpn_error, -24);
    EXPECT_EQ(v, 0x1111u);
    EXPECT_EQ(Card("y")->Areg(0, kATdc3), 0u);
    EXPECT_EQ(ZPN_read_yrd_reg(0, 0, 1, kXFree, &v), 0);
  }
}

TEST_F(ZpnRegs, RefusalsDoNotTouchTheCard) {
  StartBus({ZpnCardJson("zpn150", "a", 1, 2)});
  BringUp(0, 150);
  // Switched on after the bring-up, so the log holds only the accesses made by this test.
  Card("a")->SetLogging(true);
  uint16_t v = 0;
  EXPECT_EQ(ZPN_read_reg(32, kVersion, &v), -32);
  EXPECT_EQ(ZPN_write_reg(1, kVersion, 1), -33);
  // The module's data still exists; clearing the used flag alone must be enough for the refusal.
  g_zpn.used_zpn[0] = 0;
  EXPECT_EQ(ZPN_write_reg(0, kMemAddress, 1), -33);
  EXPECT_TRUE(Card("a")->Log().empty());
  g_zpn.used_zpn[0] = 1;
  ASSERT_EQ(ZPN_write_reg(0, kMemAddress, 0x55), 0);
  ASSERT_EQ(ZPN_read_reg(0, kMemAddress, &v), 0);
  EXPECT_EQ(v, 0x55);
  // One entry for the write and one for the read, so neither call makes extra accesses.
  EXPECT_EQ(Card("a")->Log().size(), 2u);
  // The collection-timer count: the register while measuring, else the prepared load.
  Priv(0).col_count = 0x4321;
  ASSERT_EQ(ZPN_get_col_timer_count(0, &v), 0);
  EXPECT_EQ(v, 0x4321);
  Card("a")->SetReg(kColTimer, 0x0123);
  Priv(0).meas_active = 1;
  ASSERT_EQ(ZPN_get_col_timer_count(0, &v), 0);
  EXPECT_EQ(v, 0x0123);
}

// The address is a register value times a step that depends on the type: 2 gives 256 on type 140
// (128 each) but 128 on type 150 (64 each). Type 700 answers with all bits set. The type given to
// BringUp decides, not the model, as the two rows for "zpn600" show.
TEST_F(ZpnRegs, CurrentAddressPerType) {
  struct Case {
    const char* model;
    int type;
    uint32_t reg;
    uint16_t value;
    uint32_t expected;
  };
  const Case cases[] = {
      {"zpn130", 130, 4, 0x100, 0x400},    {"zpn600", 600, 4, 3, 12},
      {"zpn600", 630, 4, 3, 12},           {"zpn140", 140, 48, 2, 256},
      {"zpn150", 150, 48, 2, 128},         {"zpn180", 181, 48, 2, 128},
      {"zpn930", 930, 48, 2, 512},         {"zpn830", 830, 56, 2, 512},
      {"zpn700", 700, 48, 2, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    zpn_state_reset();
    StartBus({ZpnCardJson(c.model, "c", 1, 2)});
    BringUp(0, c.type);
    Card("c")->SetReg(c.reg, c.value);
    EXPECT_EQ(read_current_address(0), c.expected);
    EXPECT_EQ(read_current_address(32), static_cast<uint32_t>(-32));
    bus_.reset();
  }
  zpn_state_reset();
  // Numbers from 32 up mean the second converter of module number - 32. Module 0 has two, so 0
  // reads 400 / 4 = 100 and 32 reads 800 / 4 = 200.
  StartBus({ZpnCardJson("yrd230", "y", 1, 2), ZpnCardJson("zpn150", "s", 1, 3)});
  BringUp(0, 230);
  BringUp(8, 150);
  Card("y")->SetXreg(0, kXAddress, 400);
  Card("y")->SetXreg(1, kXAddress, 800);
  EXPECT_EQ(read_current_address(0), 100u);
  EXPECT_EQ(read_current_address(32), 200u);
  EXPECT_EQ(read_current_address(40), static_cast<uint32_t>(-32));  // module 8 has one converter
  EXPECT_EQ(g_zpn.zpn_error, -32);
}

}  // namespace

namespace {

class ZpnOpen : public zpntest::ZpnFixture {};

// Opens three cards in turn, two of which fail, to show that each failure gives its own code and
// text and does not spoil the next open.
TEST_F(ZpnOpen, OpenFailuresAndTheirTexts) {
  nlohmann::json bad = ZpnCardJson("zpn150", "v", 1, 1);
  bad["open_fault"] = {{"status", "0x2000001C"}, {"text", "Incorrect WinDriver version"}};
  nlohmann::json other = ZpnCardJson("zpn600", "o", 1, 2);
  other["open_fault"] = {{"status", "0x2000000F"}, {"text", "Device not found"}};
  StartBus({bad, other, ZpnCardJson("zpn130", "ok", 1, 3)});
  qv::zpn_take_kernel_ref();
  auto& z = qv::g_zpn;
  // The records are made by hand because zpn_open_device is called directly here, without the
  // bring-up helper.
  for (int m = 0; m < 3; ++m) {
    z.zpndata[m] = std::make_unique<qv::CountingData>();
    z.zpn_priv[m] = std::make_unique<qv::_CountingPrivData>();
    z.cardNum[m] = 0;
  }
  // The version status has a result code of its own; the other status gives the general driver
  // error.
  EXPECT_EQ(qv::zpn_open_device(0, 150), qv::ZPN_WINDRV_VER);
  EXPECT_NE(std::string(qv::P9054_ErrorString).find("Incorrect"), std::string::npos);
  EXPECT_EQ(z.zpn_hPlx54[0], nullptr);
  EXPECT_EQ(qv::zpn_open_device(1, 600), qv::ZPN_WINDRV_ERR);
  EXPECT_NE(std::string(z.kit_error_text).find("Device not found"), std::string::npos);
  EXPECT_NE(std::string(qv::P9050_ErrorString).find("Device not found"), std::string::npos);
  EXPECT_NE(qv::qv_hWD, -1);  // a failed open leaves the kernel handle alone
  // The port card behind them still comes up with its registers.
  ASSERT_EQ(qv::zpn_open_device(2, 130), 0);
  // The fake port base follows from bus 1 and slot 3: 0x1000 + 35 * 0x100 = 0x3300.
  EXPECT_EQ(z.zpn_mod[2].base_adr, static_cast<uint16_t>(0x1000 + (32 + 3) * 0x100));
  EXPECT_EQ(qv::INPW(2, kVersion), 0x306);
}

}  // namespace
