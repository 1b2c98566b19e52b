// EEPROM records and adjust values: reading, changing and writing them on
// the fake cards and in simulation.
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "common/qv_panel.h"
#include "platform/rt/rt_registry.h"
#include "support/test_env.h"
#include "tests/common/basics_locale.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using qv::fakes::ZpnCardJson;
using qv::fakes::ZpnCardJsonBridgeEeprom;
using qv::fakes::ZpnEepromImage;
using qv::fakes::ZpnEepromKind;
using qv::fakes::ZpnEepromText;

// The write code that the tests pass. ArgumentsAndTheWriteCode changes the installation's setting
// and puts this value back at its end.
constexpr uint16_t kCode = 5927;

// Sum of the first n bytes modulo 256; a complete block gives 0x55. n must not exceed the size of
// b.
uint8_t Sum(const std::vector<uint8_t>& b, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}

// The factor texts are four characters without a terminator, so the length is fixed here. Factor i
// starts at 52 + 4 * i, with the four gain factors first and the five range factors after them.
std::string Slot(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

class ZpnEepData : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    // The card tests bring modules up without ZPN_init, so the flag is set by hand. A test that
    // calls zpn_state_reset and goes on with a card sets it again.
    g_zpn.zpn_init_done = 1;
  }
  // A ZPN-600 whose module EEPROM holds the image of t.
  void Card600(const ZpnEepromText& t, const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json o = {{"eeprom", ZpnEepromImage(ZpnEepromKind::kLong, t)}};
    // Keys in more replace those set above, including the EEPROM image itself.
    o.update(more);
    StartBus({ZpnCardJson("zpn600", "a", 1, 1, o)});
    BringUp(0, 600, 0);
    uint8_t image[512] = {};
    // The last argument 1 puts the EEPROM's values in use, so the tests start with the module and
    // its EEPROM in agreement.
    ASSERT_EQ(load_adjust_para_from_eeprom(0, image, 1), 0);
  }
  // A copy of the 138 bytes of the long layout as they are now; it has to be taken again after a
  // write.
  std::vector<uint8_t> Eeprom(const char* card = "a") {
    auto& mem = Card(card)->Eeprom().Memory();
    return std::vector<uint8_t>(mem.begin(), mem.begin() + 138);
  }
  // Starts the library in simulation from a fresh configuration file. The tests then work with
  // module 1, while module 0 stays inactive.
  int16_t Sim(int type) {
    const std::string path = dir_ / "zpn.ini";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before ZPN_init reads it.
    std::ofstream(path) << "KVOZ\n[ZPN_BASE]\nsimulation = " << type << "\npci_card_no = 1\n[ZPN_MODULE]\n";
    zpn_state_reset();
    return ZPN_init(path.c_str());
  }
  qv_test::TempDir dir_{"zpn_eep_data"};
};

TEST_F(ZpnEepData, WriteAndReadBackOnTheCard) {
  ZpnEepromText t;
  t.model = "ZPN-600";
  t.serial = "B100";
  Card600(t);
  _CountingEEPData e{};
  ASSERT_EQ(ZPN_get_eeprom_data(0, &e), 0);
  EXPECT_STREQ(e.module_type, "ZPN-600");
  EXPECT_STREQ(e.serial_no, "B100");
  EXPECT_EQ(e.adjust.dac_1, 100);
  EXPECT_EQ(e.adjust.gain_factor[0], 1.0f);

  std::snprintf(e.serial_no, sizeof e.serial_no, "%s", "C7");
  std::snprintf(e.date, sizeof e.date, "%s", "2026-12-19");
  e.adjust.dac_1 = 90;
  e.adjust.dac_4 = 20;
  // Each value has to fit four characters and the rest is cut off, not rounded: 1.234567 is stored
  // as "1.23" and 12345 as "1234", which reads back as 1234.
  const float in[9] = {1.234567f, 0.5f, 12.5f, -1.5f, 12345.0f, 1.0f, 2.0f, 3.0f, 0.75f};
  for (int i = 0; i < 4; ++i) e.adjust.gain_factor[i] = in[i];
  for (int i = 0; i < 5; ++i) e.adjust.range_factor[i] = in[4 + i];
  e.adjust.clock_option = 2;
  ASSERT_EQ(ZPN_write_eeprom_data(0, kCode, &e), 0);

  const std::vector<uint8_t> b = Eeprom();
  // Read up to the terminator, so this also shows that nothing of the longer "B100" is left behind
  // the new serial number.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 16), "C7");
  EXPECT_EQ(b[48], 90);
  EXPECT_EQ(b[51], 20);
  const char* const slots[9] = {"1.23", "0.50", "12.5", "-1.5", "1234", "1.00", "2.00", "3.00", "0.75"};
  // The ninth slot covers bytes 84 to 87 and ends right before byte 88, which completes the sum
  // over 89 bytes.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Slot(b, 52 + 4 * i), slots[i]) << i;
  EXPECT_EQ(Sum(b, 89), 0x55);
  EXPECT_EQ(Sum(b, 138), 0x55);
  EXPECT_EQ(b[89], 2);
  // Everything between the clock option and byte 137, which completes the long sum, is written as
  // zero.
  for (int i = 90; i < 137; ++i) EXPECT_EQ(b[i], 0) << i;

  // The caller's record and the values in use are the stored ones.
  const float stored[9] = {1.23f, 0.5f, 12.5f, -1.5f, 1234.0f, 1.0f, 2.0f, 3.0f, 0.75f};
  // The write hands the shortened values back in the caller's record. What the caller sees, what
  // the module uses and what a later load finds are therefore the same numbers.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e.adjust.gain_factor[i], stored[i]) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e.adjust.range_factor[i], stored[4 + i]) << i;
  _CountingAdjustPara a{};
  ASSERT_EQ(ZPN_get_adjust_parameters(0, &a), 0);
  EXPECT_EQ(a.gain_factor[0], 1.23f);
  EXPECT_EQ(a.range_factor[0], 1234.0f);
  EXPECT_EQ(a.dac_1, 90);
  EXPECT_EQ(a.clock_option, 2);

  _CountingEEPData r{};
  ASSERT_EQ(ZPNstd_get_eeprom_data(0, &r), 0);
  EXPECT_STREQ(r.serial_no, "C7");
  EXPECT_EQ(r.adjust.gain_factor[0], 1.23f);
  EXPECT_EQ(r.adjust.clock_option, 2);
}

TEST_F(ZpnEepData, FactorTextIsLocaleFree) {
  char out[4];
  // Copied into a string because the next setlocale call may overwrite the buffer that the
  // returned pointer refers to.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  const bool comma = test::use_decimal_comma_locale();
  zpn_eep_factor_text(1.234567f, out);
  const std::string a(out, 4);
  zpn_eep_factor_text(-1.5f, out);
  const std::string b(out, 4);
  // The locale is put back before the skip and the checks, so no way out of the test leaves the
  // changed one to later tests.
  std::setlocale(LC_NUMERIC, old.c_str());
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma available";
  EXPECT_EQ(a, "1.23");
  EXPECT_EQ(b, "-1.5");
}

TEST_F(ZpnEepData, SameBytesUnderADecimalCommaLocale) {
  ZpnEepromText t;
  t.model = "ZPN-600";
  Card600(t);
  _CountingEEPData e{};
  ASSERT_EQ(ZPN_get_eeprom_data(0, &e), 0);
  e.adjust.gain_factor[1] = 2.75f;
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  const bool comma = test::use_decimal_comma_locale();
  // The result is only kept here and checked once the old locale is back, because a failing ASSERT
  // leaves the test at once.
  const int16_t r = ZPN_write_eeprom_data(0, kCode, &e);
  std::setlocale(LC_NUMERIC, old.c_str());
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma available";
  ASSERT_EQ(r, 0);
  // gain_factor[1] is the second slot: 52 + 4 * 1 = 56.
  EXPECT_EQ(Slot(Eeprom(), 56), "2.75");
  EXPECT_EQ(e.adjust.gain_factor[1], 2.75f);
}

TEST_F(ZpnEepData, ToleranceAndReapplication) {
  ZpnEepromText t;
  t.model = "ZPN-600";
  Card600(t);
  std::vector<int16_t> log;
  // The log collects the numbers of the setters that are run again. It points to a local vector,
  // so it is detached before the test ends.
  g_zpn.writer_log = &log;
  _CountingAdjustPara a{};
  ASSERT_EQ(ZPN_get_adjust_parameters(0, &a), 0);
  // Within 0.0001 of the values in use: nothing changes.
  a.gain_factor[2] = 1.00005f;
  a.range_factor[3] = 0.99995f;
  EXPECT_EQ(ZPN_set_adjust_parameters(0, &a), 0);
  EXPECT_TRUE(log.empty());
  ZPN_get_adjust_parameters(0, &a);
  // The value in use is kept as it was and does not creep towards the 1.00005 that was passed.
  EXPECT_EQ(a.gain_factor[2], 1.0f);

  struct Row {
    const char* what;
    void (*change)(_CountingAdjustPara&);
    std::vector<int16_t> reapplied;
  };
  // A change of a range factor runs 8 again, a gain factor or DAC 4 runs 9, and the clock option
  // runs 41; DAC 1 is set without any of them. When both factors change, 8 comes before 9. The
  // rows build on each other: each starts from the values the previous one left and alters only
  // what it names.
  const Row rows[] = {
      {"gain", [](_CountingAdjustPara& x) { x.gain_factor[1] = 1.1f; }, {9}},
      {"range", [](_CountingAdjustPara& x) { x.range_factor[4] = 0.9f; }, {8}},
      {"both", [](_CountingAdjustPara& x) { x.range_factor[0] = 1.2f; x.gain_factor[0] = 0.8f; }, {8, 9}},
      {"dac 4", [](_CountingAdjustPara& x) { x.dac_4 = 7; }, {9}},
      {"dac 1", [](_CountingAdjustPara& x) { x.dac_1 = 7; }, {}},
      {"clock", [](_CountingAdjustPara& x) { x.clock_option = 1; }, {41}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ZPN_get_adjust_parameters(0, &a);
    r.change(a);
    // Cleared after the values are fetched and changed, so that only the set call below is
    // recorded.
    log.clear();
    Card("a")->ClearDacs();
    EXPECT_EQ(ZPN_set_adjust_parameters(0, &a), 0);
    EXPECT_EQ(log, r.reapplied);
  }
  // dac_1 went to the DAC of select code 0x8000 (the classic set).
  ZPN_get_adjust_parameters(0, &a);
  a.dac_2 = 33;
  Card("a")->ClearDacs();
  ASSERT_EQ(ZPN_set_adjust_parameters(0, &a), 0);
  ASSERT_FALSE(Card("a")->Dacs().empty());
  EXPECT_EQ(Card("a")->Dacs().back().value, 33u);

  // A module without its records is not active.
  zpndata[0].reset();
  EXPECT_EQ(ZPN_set_adjust_parameters(0, &a), ZPN_NOT_ACTIVE);
  g_zpn.writer_log = nullptr;
}

TEST_F(ZpnEepData, ClockOptionRegistersPerType) {
  struct Row {
    const char* model;
    int type;
    uint32_t reg;
    uint16_t before;
    int option;
    uint16_t after;
    int in_use_after;
  };
  // The same option sets different bits per type. On the 130, option 1 keeps bit 3 of register 6
  // and option 2 clears it, while the 930 does the reverse. On the 140 the choice is in register
  // 28: option 1 clears bit 3 and option 2 clears bit 2. The bits of before outside the option
  // field show what else is cleared along the way. An after of 0xFFFF means that no register is
  // compared.
  const Row rows[] = {
      {"zpn130", 130, 6, 0x0F0F, 1, 0x000F, 1},  {"zpn130", 130, 6, 0x0F0F, 2, 0x0807, 2},
      {"zpn140", 140, 28, 0xF00F, 1, 0x0007, 1}, {"zpn140", 140, 28, 0xF00F, 2, 0x000B, 2},
      {"zpn930", 930, 6, 0x070F, 2, 0x000F, 2},  {"zpn930", 930, 6, 0x070F, 1, 0x0007, 1},
      {"zpn150", 150, 6, 0x070F, 2, 0x000F, 2},  {"zpn830", 830, 6, 0x070F, 2, 0xFFFF, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.model) + " option " + std::to_string(r.option));
    zpn_state_reset();
    bus_.reset();
    g_zpn.zpn_init_done = 1;
    StartBus({ZpnCardJson(r.model, "a", 1, 1)});
    BringUp(0, r.type, 0);
    // No row asks for 3, so every option counts as a change and is applied.
    Priv(0).adjust_variant = 3;
    Card("a")->SetReg(r.reg, r.before);
    _CountingAdjustPara a{};
    ASSERT_EQ(ZPN_get_adjust_parameters(0, &a), 0);
    a.clock_option = static_cast<int16_t>(r.option);
    ZPN_set_adjust_parameters(0, &a);
    // Bit 14 of register 6 and bit 7 of register 28 are lines the card drives;
    // the ZPN-830 has no clock-option bits (its option in use is always 1).
    if (r.after != 0xFFFF) {
      // 0xBF7F leaves out bits 14 and 7, the two lines named above, on both sides of the
      // comparison.
      EXPECT_EQ(Card("a")->Reg(r.reg) & 0xBF7F, r.after & 0xBF7F);
    }
    EXPECT_EQ(Priv(0).adjust_variant, r.in_use_after);
  }
}

// The set call corrects the caller's record as well as the value in use, so a caller that passes 0
// sees the option that was chosen. The 600 accepts 0 as it is.
TEST_F(ZpnEepData, ClockOptionZeroBecomesOneOnTheNewerTypes) {
  for (int type : {930, 150, 600}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(Sim(type), 0);
    _CountingAdjustPara a{};
    ASSERT_EQ(ZPN_get_adjust_parameters(1, &a), 0);
    // Starting from 2 makes the outcome a visible change whether 0 or 1 is expected.
    Priv(1).adjust_variant = 2;
    a.clock_option = 0;
    EXPECT_EQ(ZPN_set_adjust_parameters(1, &a), 0);
    const int want = type == 600 ? 0 : 1;
    EXPECT_EQ(a.clock_option, want);
    EXPECT_EQ(Priv(1).adjust_variant, want);
  }
}

TEST_F(ZpnEepData, SimulatedTexts) {
  struct Row {
    int type;
    const char* model;
  };
  const Row rows[] = {{151, "ZPN-150N"},     {131, "ZPN-130-EM"},  {152, "ZPN-150NX"},  {161, "ZPN-160X"},
                      {162, "ZPN-160PCIE"},  {132, "ZPN-130-EMN"}, {180, "ZPN-180N"},   {181, "ZPN-180NX"},
                      {182, "ZPN-180NXX"},   {185, "ZPN-180N-USB"}, {600, "ZPN-600"},   {230, "YRD-230"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    ASSERT_EQ(Sim(r.type), 0);
    _CountingEEPData e{};
    // A marker: it has to survive on the two-TDC type, whose EEPROM has no adjust values.
    e.adjust.dac_1 = 77;
    ASSERT_EQ(ZPN_get_eeprom_data(1, &e), 0);
    EXPECT_EQ(std::string(e.module_type), r.model);
    // The simulated serial number is the module number plus one, so module 1 gives "0002".
    EXPECT_STREQ(e.serial_no, "0002");
    EXPECT_STREQ(e.date, MyDateStr());
    // A two-TDC module leaves the adjust values as the caller had them.
    if (r.type == 230) {
      EXPECT_EQ(e.adjust.dac_1, 77);
    }
  }
  ASSERT_EQ(Sim(152), 0);
  // Type 152 covers two models, and this flag decides which of the two names is reported.
  g_zpn.mod_hver[1] = 1;
  _CountingEEPData e{};
  ASSERT_EQ(ZPN_get_eeprom_data(1, &e), 0);
  EXPECT_STREQ(e.module_type, "ZPN-150NXX");
  // Writing in simulation keeps the values in use and succeeds.
  e.adjust.gain_factor[0] = 1.5f;
  EXPECT_EQ(ZPN_write_eeprom_data(1, kCode, &e), 0);
  _CountingAdjustPara a{};
  ZPN_get_adjust_parameters(1, &a);
  EXPECT_EQ(a.gain_factor[0], 1.5f);
}

TEST_F(ZpnEepData, ArgumentsAndTheWriteCode) {
  ASSERT_EQ(Sim(600), 0);
  _CountingEEPData e{};
  _CountingAdjustPara a{};
  struct Row {
    int16_t got, want;
  };
  // The calls run while the table is being built, in the order written; the loop below only
  // compares. The module number is checked before the state of the module, and for the LabVIEW
  // call null pointers are no error.
  const Row rows[] = {
      {ZPN_get_eeprom_data(32, &e), ZPN_MOD_NO},          {ZPN_get_eeprom_data(1, nullptr), ZPN_WRONG_PAR2},
      {ZPN_get_eeprom_data(0, &e), ZPN_NOT_ACTIVE},       {ZPN_get_adjust_parameters(-1, &a), ZPN_MOD_NO},
      {ZPN_get_adjust_parameters(5, &a), ZPN_NOT_ACTIVE}, {ZPN_get_adjust_parameters(1, nullptr), ZPN_WRONG_PAR2},
      {ZPN_set_adjust_parameters(1, nullptr), ZPN_WRONG_PAR2},
      {ZPN_write_eeprom_data(1, kCode, nullptr), ZPN_WRONG_PAR3},
      {ZPN_write_eeprom_data(3, kCode, &e), ZPN_NOT_ACTIVE},
      {ZPN_LV_get_eeprom_data(40, nullptr, nullptr, nullptr, nullptr), ZPN_MOD_NO},
      {ZPN_LV_get_eeprom_data(3, nullptr, nullptr, nullptr, nullptr), ZPN_NOT_ACTIVE},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
  // A wrong code is refused without touching the last error.
  g_zpn.zpn_error = 5;
  EXPECT_EQ(ZPN_write_eeprom_data(1, kCode + 1, &e), ZPN_EEP_WR_DIS);
  // The added 0x10000 falls away in the 16-bit comparison, and the remaining code is still one too
  // high.
  EXPECT_EQ(ZPNstd_write_eeprom_data(1, 0x10000 + kCode + 1, &e), ZPN_EEP_WR_DIS);
  EXPECT_EQ(g_zpn.zpn_error, 5);
  // The code is the installation's setting, compared as 16 bits.
  ASSERT_EQ(RegWriteULong(HKEY_LOCAL_MACHINE, "Software\\QV", "EepromAccessCode", 0x10000 + 1234), 0);
  EXPECT_EQ(ZPN_write_eeprom_data(1, kCode, &e), ZPN_EEP_WR_DIS);
  // The setting holds 0x10000 + 1234, of which only 1234 counts. That the former code was refused
  // just before shows that the setting is looked up again after a change.
  EXPECT_EQ(ZPN_write_eeprom_data(1, 1234, &e), 0);
  ASSERT_EQ(RegWriteULong(HKEY_LOCAL_MACHINE, "Software\\QV", "EepromAccessCode", kCode), 0);
}

TEST_F(ZpnEepData, SerialRequestNeedsNoActiveModule) {
  ZpnEepromText t;
  t.model = "ZPN-600";
  t.serial = "Q42 x";
  StartBus({ZpnCardJson("zpn600", "a", 1, 1, {{"eeprom", ZpnEepromImage(ZpnEepromKind::kLong, t)}})});
  // Found by the scan, not taken.
  g_zpn.zpn_mod[0] = {600, 1, 1, 0, -1, 0x300};
  // The scan's result is filled in by hand: module 0 is the first card found, with no handle open.
  g_zpn.cardNum[0] = 0;
  _CountingEEPData e{};
  // The text "ASK" in module_type turns the call into a request for the serial number alone, which
  // works for a module that is not active.
  std::snprintf(e.module_type, sizeof e.module_type, "%s", "ASK");
  g_zpn.zpn_error = 3;
  ASSERT_EQ(ZPN_get_eeprom_data(0, &e), 0);
  EXPECT_STREQ(e.serial_no, "Q42");
  EXPECT_STREQ(g_zpn.zpn_serial_no[0].data(), "Q42");
  // Such a request does not touch the last error, not even when it succeeds.
  EXPECT_EQ(g_zpn.zpn_error, 3);
  EXPECT_EQ(g_zpn.zpn_hPlx[0], nullptr);  // opened for the read only
  // From the cache now, whatever the card says.
  std::snprintf(g_zpn.zpn_serial_no[0].data(), kZpnSerialSize, "%s", "CACHED");
  std::memset(e.module_type, 0, sizeof e.module_type);
  std::snprintf(e.module_type, sizeof e.module_type, "%s", "ASK");
  ASSERT_EQ(ZPN_get_eeprom_data(0, &e), 0);
  // The cache entry was altered by hand above, so this text cannot have come from the card, which
  // still holds "Q42 x".
  EXPECT_STREQ(e.serial_no, "CACHED");
  // A module the table does not know gives the empty cache entry.
  g_zpn.zpn_mod[4].module_type = -1;
  // Filled first, so that the empty text below must have been written by the call.
  std::memset(e.serial_no, 'x', sizeof e.serial_no);
  ASSERT_EQ(ZPN_get_eeprom_data(4, &e), 0);
  EXPECT_EQ(e.serial_no[0], '\0');
}

TEST_F(ZpnEepData, EepromFaults) {
  ZpnEepromText t;
  t.model = "ZPN-600";
  {
    // Neither the long nor the short checksum holds.
    StartBus({ZpnCardJson("zpn600", "a", 1, 1, {{"eeprom", std::vector<uint8_t>(138, 0x11)}})});
    BringUp(0, 600, 0);
    _CountingEEPData e{};
    // 89 bytes of 0x11 add up to 0xE9 in the low byte and 138 of them to 0x2A, so neither sum is
    // 0x55.
    EXPECT_EQ(ZPN_get_eeprom_data(0, &e), ZPN_EEP_CHKSUM);
  }
  zpn_state_reset();
  bus_.reset();
  // The state reset cleared the flag that SetUp had set.
  g_zpn.zpn_init_done = 1;
  Card600(t);
  _CountingEEPData e{};
  ASSERT_EQ(ZPN_get_eeprom_data(0, &e), 0);
  const _CountingEEPData before = e;
  Card("a")->Eeprom().fault = "write_nack";
  e.adjust.gain_factor[3] = 1.5f;
  EXPECT_EQ(ZPN_write_eeprom_data(0, kCode, &e), ZPN_EEPROM_WRITE);
  // The new values are in use; the caller's texts are as passed.
  _CountingAdjustPara a{};
  ZPN_get_adjust_parameters(0, &a);
  EXPECT_EQ(a.gain_factor[3], 1.5f);
  // Compares the texts in one go, as the 48 bytes from module_type on.
  EXPECT_EQ(std::memcmp(e.module_type, before.module_type, 48), 0);
  // From here on the device does not answer at all, so reading fails too, unlike with the fault
  // above, which only hits writes.
  Card("a")->Eeprom().fault = "nack";
  EXPECT_EQ(ZPN_get_eeprom_data(0, &e), ZPN_EEPROM_READ);
  // The adjust values in use are left in the record.
  EXPECT_EQ(e.adjust.gain_factor[3], 1.5f);
}

TEST_F(ZpnEepData, TwoTdcModules) {
  ZpnEepromText t;
  t.model = "YRD-330 v.1";
  t.serial = "Y9";
  StartBus({ZpnCardJsonBridgeEeprom("yrd330", "a", 1, 1, ZpnEepromImage(ZpnEepromKind::kTwoTdc, t))});
  BringUp(0, 330, 0);
  _CountingAdjustPara a{};
  // A marker again: for a two-TDC module the get and set calls succeed without touching the
  // record.
  a.dac_1 = 55;
  EXPECT_EQ(ZPN_get_adjust_parameters(0, &a), 0);
  EXPECT_EQ(a.dac_1, 55);
  EXPECT_EQ(ZPN_set_adjust_parameters(0, &a), 0);
  // A null record is accepted here because nothing is written to it; on a 600 the same call gives
  // ZPN_WRONG_PAR2.
  EXPECT_EQ(ZPN_get_adjust_parameters(0, nullptr), 0);
  _CountingEEPData e{};
  e.adjust.dac_2 = 66;
  ASSERT_EQ(ZPN_get_eeprom_data(0, &e), 0);
  EXPECT_STREQ(e.module_type, "YRD-330 v.1");
  EXPECT_STREQ(e.serial_no, "Y9");
  EXPECT_EQ(e.adjust.dac_2, 66);
  std::snprintf(e.serial_no, sizeof e.serial_no, "%s", "Y10");
  ASSERT_EQ(ZPN_write_eeprom_data(0, kCode, &e), 0);
  _CountingEEPData r{};
  ASSERT_EQ(ZPN_get_eeprom_data(0, &r), 0);
  EXPECT_STREQ(r.serial_no, "Y10");
  EXPECT_STREQ(r.module_type, "YRD-330 v.1");
}

TEST_F(ZpnEepData, TwoTdcBridgeWriteFault) {
  ZpnEepromText t;
  t.model = "YRD-230";
  nlohmann::json card = ZpnCardJsonBridgeEeprom("yrd230", "a", 1, 1, ZpnEepromImage(ZpnEepromKind::kTwoTdc, t));
  // This fault lets the EEPROM be read but never completes a write, so the first call succeeds and
  // only the write below fails.
  card["eeprom"]["fault"] = "never_ready";
  StartBus({card});
  BringUp(0, 230, 0);
  _CountingEEPData e{};
  ASSERT_EQ(ZPN_get_eeprom_data(0, &e), 0);
  std::snprintf(e.serial_no, sizeof e.serial_no, "%s", "Z1");
  EXPECT_EQ(ZPN_write_eeprom_data(0, kCode, &e), ZPN_EEPROM_WRITE);
  EXPECT_STREQ(e.serial_no, "Z1");
}

// A 152 takes its variant from the model text, so writing a new text changes how the module is
// driven: "ZPN-150NXX" gives layout variant 4 and "ZPN-150NX" gives 2.
TEST_F(ZpnEepData, ModelTextDecidesTheVariantOf152) {
  ZpnEepromText t;
  t.model = "ZPN-150NX";
  t.option = 1;
  StartBus({ZpnCardJsonBridgeEeprom("zpn150", "a", 1, 1, ZpnEepromImage(ZpnEepromKind::kLong, t))});
  BringUp(0, 152, 0);
  uint8_t image[512] = {};
  ASSERT_EQ(load_adjust_para_from_eeprom(0, image, 1), 0);
  ASSERT_EQ(g_zpn.mod_hver[0], 0);
  std::vector<int16_t> log;
  g_zpn.writer_log = &log;
  _CountingEEPData e{};
  ASSERT_EQ(ZPN_get_eeprom_data(0, &e), 0);
  std::snprintf(e.module_type, sizeof e.module_type, "%s", "ZPN-150NXX");
  ASSERT_EQ(ZPN_write_eeprom_data(0, kCode, &e), 0);
  EXPECT_EQ(g_zpn.mod_hver[0], 1);
  EXPECT_EQ(Priv(0).layout_variant, 4);
  // A new variant makes the range setting run again, the same number 8 that a changed range factor
  // causes, and nothing else.
  EXPECT_EQ(log, std::vector<int16_t>({8}));
  EXPECT_STREQ(e.module_type, "ZPN-150NXX");
  // The same text again: no change, nothing re-applied.
  log.clear();
  ASSERT_EQ(ZPN_write_eeprom_data(0, kCode, &e), 0);
  EXPECT_TRUE(log.empty());
  std::snprintf(e.module_type, sizeof e.module_type, "%s", "ZPN-150NX");
  ASSERT_EQ(ZPN_write_eeprom_data(0, kCode, &e), 0);
  EXPECT_EQ(g_zpn.mod_hver[0], 0);
  EXPECT_EQ(Priv(0).layout_variant, 2);
  g_zpn.writer_log = nullptr;
}

TEST_F(ZpnEepData, LabViewCopiesAreBounded) {
  ZpnEepromText t;
  t.model = "ZPN-600ABCDEFGHI";  // 16 characters, no terminator in the EEPROM
  t.serial = "S1";
  Card600(t);
  char model[20], serial[20];
  // The filler shows how far each copy reaches.
  std::memset(model, '#', sizeof model);
  std::memset(serial, '#', sizeof serial);
  _CountingAdjustPara a{};
  ASSERT_EQ(ZPN_LV_get_eeprom_data(0, model, serial, nullptr, &a), 0);
  // The copy takes at most 16 bytes including the terminator, so the 16th character of the model
  // is dropped and model[16] keeps its filler.
  EXPECT_STREQ(model, "ZPN-600ABCDEFGH");
  EXPECT_EQ(model[16], '#');
  EXPECT_STREQ(serial, "S1");
  EXPECT_EQ(a.dac_2, 110);
  EXPECT_EQ(ZPN_LV_get_eeprom_data(0, nullptr, nullptr, nullptr, nullptr), 0);
  Card("a")->Eeprom().fault = "nack";
  std::memset(model, '#', sizeof model);
  EXPECT_EQ(ZPN_LV_get_eeprom_data(0, model, nullptr, nullptr, nullptr), ZPN_EEPROM_READ);
  // When the read fails, the caller's buffers stay as they were.
  EXPECT_EQ(model[0], '#');
}

}  // namespace
