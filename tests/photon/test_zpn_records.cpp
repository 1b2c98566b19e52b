// Parameter record, parameter ids, module numbers, and the state before the
// driver is initialised.
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "photon/driver/zpn_par_table.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;

// Ties an id to the byte offset and type of its field in CountingData.
struct FieldCase {
  int id;
  size_t offset;
  ZpnField field;
};

// Checks some ids against fixed offsets first, then walks the whole table for properties that hold
// for each entry: id equal to position, no key or offset used twice, and the field inside the
// record. Moving a member of CountingData or reordering the table shows up here.
TEST(ZpnParTable, EveryIdAddressesItsFieldAndKey) {
  // The ids follow the settings-file key order, not the field order.
  const FieldCase cases[] = {
      {0, 4, ZpnField::kF32},    {5, 36, ZpnField::kI16},   {6, 24, ZpnField::kF32},
      {8, 32, ZpnField::kF32},   {13, 52, ZpnField::kI16},  {24, 80, ZpnField::kU16},
      {26, 84, ZpnField::kF32},  {27, 90, ZpnField::kU16},  {32, 116, ZpnField::kU16},
      {33, 108, ZpnField::kU32}, {35, 124, ZpnField::kF32}, {43, 142, ZpnField::kI16},
      {44, 160, ZpnField::kI16}, {52, 180, ZpnField::kI16}, {55, 176, ZpnField::kU32},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.id);
    const ZpnParDescr* d = zpn_par_descr(c.id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->offset, c.offset);
    EXPECT_EQ(d->field, c.field);
  }
  std::set<std::string> keys;
  std::set<uint16_t> offsets;
  for (int id = 0; id < kZpnParCount; ++id) {
    const ZpnParDescr* d = zpn_par_descr(id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, id);
    // insert reports false in second when the value was already there, which is how a duplicate
    // key or offset is found.
    EXPECT_TRUE(keys.insert(d->key).second) << d->key;
    EXPECT_TRUE(offsets.insert(d->offset).second) << d->key;
    // The 16-bit types take 2 bytes, the others 4; the end of the field must not pass the end of
    // the record.
    const unsigned width = d->field == ZpnField::kI16 || d->field == ZpnField::kU16 ? 2 : 4;
    EXPECT_LE(d->offset + width, sizeof(CountingData));
    // The fields without id (0, 2, 86..87 inside the float at 84, 88, 140) are never addressed.
    for (size_t off : {0u, 2u, 88u, 140u}) EXPECT_NE(d->offset, off) << d->key;
    EXPECT_TRUE(d->letter == 'F' || d->letter == 'I' || d->letter == 'U');
  }
  // Ids outside 0 to 55 give null, so a caller has to check the pointer before using it.
  EXPECT_EQ(zpn_par_descr(-1), nullptr);
  EXPECT_EQ(zpn_par_descr(56), nullptr);
}

TEST(ZpnParTable, NamesKeepTheNumbersCallersUse) {
  // Callers pass ids as numbers: a name must stay on its number and key.
  struct NameCase {
    int name;
    int id;
    const char* key;
  };
  const NameCase cases[] = {
      {kParCfdLimitLow, 0, "CFD_LIMIT_LOW"},      {kParSyncFreqDiv, 5, "SYNC_FREQ_DIV"},
      {kParDeadTimeComp, 23, "DEAD_TIME_COMP"},   {kParScanControl, 24, "SCAN_CONTROL"},
      {kParTacEnableHold, 26, "TAC_ENABLE_HOLD"}, {kParMode, 27, "MODE"},
      {kParScanSizeX, 28, "SCAN_SIZE_X"},         {kParExtPixclkDiv, 39, "EXT_PIXCLK_DIV"},
      {kParMacroTimeClk, 41, "MACRO_TIME_CLK"},   {kParMasterClock, 49, "MASTER_CLOCK"},
      {kParXAxisType, 52, "X_AXIS_TYPE"},         {kParChanSpecNo, 55, "CHAN_SPEC_NO"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(c.name, c.id) << c.key;
    // The table is indexed by id directly, so an entry put in the middle would shift the later
    // ones.
    EXPECT_STREQ(zpn_par_table[c.id].key, c.key);
  }
  EXPECT_EQ(kZpnParCount, 56);
}

// Sends each value through store and get, so the result shows the rounding and limits of the
// field's type.
TEST(ZpnParTable, FieldFloatConversion) {
  CountingData d{};
  struct Case {
    int id;
    float in;
    float out;
  };
  // The largest u32 has no exact float: 4294967295.0f is really 4294967296, and the stored
  // 0xFFFFFFFF reads back as that same float. NaN needs a case of its own, since converting it to
  // an integer is undefined in C++.
  const Case cases[] = {
      {9, -3.4f, -3.0f},         // i16 rounds to nearest, sign kept
      {9, 2.5f, 3.0f},           // halves away from zero
      {9, 1e9f, 32767.0f},       // saturates
      {24, -5.0f, 0.0f},         // u16 saturates at 0
      {24, 70000.0f, 65535.0f},  // and at its top
      {53, 4294967296.0f * 2, 4294967295.0f},
      {53, std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {55, 0x8813, 0x8813},
      {15, 0.125f, 0.125f},  // f32 as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(zpn_par_store(d, c.id, c.in), 0);
    float v = -1;
    ASSERT_EQ(zpn_par_get(d, c.id, &v), 0);
    EXPECT_EQ(v, c.out);
  }
  // i16 fields read sign-extended, u16/u32 unsigned.
  d.tac_gain = -2;
  d.scan_control = 0xF000;
  d.chan_enable = 0xFFFFFFFFu;
  float v = 0;
  zpn_par_get(d, 9, &v);
  EXPECT_EQ(v, -2.0f);
  zpn_par_get(d, 24, &v);
  EXPECT_EQ(v, 61440.0f);
  zpn_par_get(d, 53, &v);
  EXPECT_EQ(v, 4294967295.0f);
  EXPECT_EQ(zpn_par_get(d, 56, &v), -10);
  EXPECT_EQ(zpn_par_store(d, -1, 1.0f), -10);
}

TEST(ZpnParTable, DefaultsLeaveTheFieldsWithoutId) {
  CountingData d{};
  // The filler marks each byte that the defaults do not write: an untouched 16-bit field reads
  // 0x5A5A.
  std::memset(&d, 0x5A, sizeof d);
  zpn_par_defaults(d);
  EXPECT_EQ(d.cfd_limit_low, 5.0f);
  EXPECT_EQ(d.sync_threshold, -20.0f);
  EXPECT_EQ(d.sync_freq_div, 4);
  EXPECT_EQ(d.collect_time, 0.01f);
  EXPECT_EQ(d.scan_control, 0xF000);
  EXPECT_EQ(d.scan_flyback, 0x10001u);
  EXPECT_EQ(d.pixel_time, 2e-7f);
  EXPECT_EQ(d.chan_enable, 0x3FF3FFu);
  EXPECT_EQ(d.chan_spec_no, 0x8813u);
  // A default of zero is proved too, because the filler would not read as 0.
  EXPECT_EQ(d.tac_enable_hold, 0.0f);
  // Base address, init, card number and EEPROM test are not parameters.
  EXPECT_EQ(d.base_adr, 0x5A5A);
  EXPECT_EQ(d.init, 0x5A5A);
  EXPECT_EQ(d.pci_card_no, 0x5A5A);
  EXPECT_EQ(d.test_eeprom, 0x5A5A);
}

class ZpnModuleNumbers : public zpntest::ZpnFixture {};

TEST_F(ZpnModuleNumbers, RegisterFunctionsCheckTheModuleNumber) {
  g_zpn.zpn_hardware = 150;  // simulation
  // Modules 0 and 31 are the two ends of the valid range.
  BringUp(0, 150);
  BringUp(31, 150);
  struct Case {
    int16_t mod_no;
    int16_t result;
  };
  // A number outside 0 to 31 gives -32; one inside the range without an active module, such as 5,
  // gives -33. The range is checked first.
  const Case cases[] = {{-2, -32}, {-1, -32}, {0, 0},    {31, 0},
                        {32, -32}, {63, -32}, {64, -32}, {5, -33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mod_no);
    uint16_t v = 0x1234;
    uint32_t w = 0x1234;
    // Cleared in each round, so an error left by the previous case cannot satisfy the check.
    g_zpn.zpn_error = 0;
    EXPECT_EQ(ZPN_read_reg(c.mod_no, 0, &v), c.result);
    EXPECT_EQ(g_zpn.zpn_error, c.result);
    EXPECT_EQ(v, c.result ? 0x1234 : 0);  // simulation reads 0; refusals leave it
    EXPECT_EQ(ZPN_write_reg(c.mod_no, 0, 1), c.result);
    EXPECT_EQ(ZPN_read_yrd_reg(c.mod_no, 0, 1, 0, &w), c.result);
    EXPECT_EQ(ZPN_write_yrd_reg(c.mod_no, 0, 1, 0, 1), c.result);
    EXPECT_EQ(ZPN_get_col_timer_count(c.mod_no, &v), c.result);
    EXPECT_EQ(ZPNstd_read_reg(c.mod_no, 0, nullptr), c.result);
  }
  // The twins narrow to 16 bits: 0x10000 reaches module 0.
  EXPECT_EQ(ZPNstd_read_reg(0x10000, 0, nullptr), 0);
}

TEST_F(ZpnModuleNumbers, BeforeInitEachFunctionAnswersWithItsOwnCheck) {
  // No ZPN_init yet: no module active.
  uint16_t v = 0;
  EXPECT_EQ(ZPN_read_reg(0, 0, &v), -33);
  EXPECT_EQ(ZPN_read_reg(40, 0, &v), -32);
  int16_t one = 1;
  // For this function -1 does not name a single module, so it passes the number check and fails
  // only because no module is active.
  EXPECT_EQ(ZPN_set_event(-1, 2, 2, &one), -31);  // -31, not -33
  EXPECT_EQ(ZPN_set_event(0, 2, 2, &one), -33);
  EXPECT_EQ(ZPN_set_event(-2, 2, 2, &one), -32);
  // The return type is unsigned, so the error arrives as 0xFFFFFFE0. An inactive module gives -32
  // here, where the register functions give -33.
  EXPECT_EQ(read_current_address(3), static_cast<uint32_t>(-32));
  int16_t found = 0;
  char name[260];
  EXPECT_EQ(ZPN_get_detector_info(5, &found, name), -28);
  // The state starts as specified.
  EXPECT_EQ(g_zpn.scan_first_card, -1);
  EXPECT_EQ(g_zpn.master_clk_m_no, -1);
  EXPECT_EQ(g_zpn.master_clk_disabled, 0);
  for (const auto& s : g_zpn.det_slots) EXPECT_EQ(s.id, -1);
  for (const auto& e : g_zpn.zpn_mod) {
    EXPECT_EQ(e.module_type, -1);
    EXPECT_EQ(e.bus_number, -1);
    EXPECT_EQ(e.slot_number, -1);
    EXPECT_EQ(e.init, -1);
  }
}

// The rows run in order on the same state, with no reset between them, and later rows expect
// values left by earlier ones. Mode 0 sets the simulated count and mode 1 the count to use: the 3
// from the second row is still there in the last.
TEST_F(ZpnModuleNumbers, ForceModeTable) {
  struct Case {
    int16_t mode, tv, count, first, raw;
    int16_t type, variant, first_card, use, sim, fifo_raw;
  };
  // The low 12 bits of the second value are the type and the top 4 the variant: 152 | (1 << 12)
  // gives type 152, variant 1. In the last row the packed value is negative as an int16_t, yet the
  // variant must be 15 and not -1. The first card is stored one lower than given, so 0 becomes -1,
  // meaning none.
  const Case cases[] = {
      {0, static_cast<int16_t>(152 | (1 << 12)), 2, 0, 0, 152, 1, -1, 0, 2, 0},
      {1, 160, 3, 2, 0, 160, 0, 1, 3, 2, 0},   // the simulated count stays
      {-1, 999, 9, 9, 1, 160, 0, 1, 3, 2, 1},  // only the raw FIFO mode
      {0, static_cast<int16_t>(0xF000 | 230), 1, 5, 0, 230, 15, 4, 3, 1, 0},
  };
  for (const Case& c : cases) {
    ZPN_force_mode(c.mode, c.tv, c.count, c.first, c.raw);
    EXPECT_EQ(g_zpn.forced_type, c.type);
    EXPECT_EQ(g_zpn.forced_variant, c.variant);
    EXPECT_EQ(g_zpn.scan_first_card, c.first_card);
    EXPECT_EQ(g_zpn.force_use_count, c.use);
    EXPECT_EQ(g_zpn.sim_module_count, c.sim);
    EXPECT_EQ(g_zpn.fifo_raw_mode, c.fifo_raw);
  }
}

// Follows one mark through setting, a repeated setting and clearing, then the frame-end stop. The
// third argument matches the size of the value passed: 2 for a 16-bit one, 4 for a 32-bit one.
TEST_F(ZpnModuleNumbers, FifoEventMarks) {
  g_zpn.zpn_hardware = 150;
  BringUp(0, 150);
  auto& p = Priv(0);
  p.event_addr = 0xFFFFFFFFu;
  p.fifo_rd_ptr = 77;
  uint16_t one = 1, zero = 0;
  ASSERT_EQ(ZPN_set_event(0, 2, 2, &one), 0);
  EXPECT_EQ(p.event_state, 1);
  // Setting the mark copies the current read pointer, which is the position that a second mark
  // must not overwrite.
  EXPECT_EQ(p.event_rd_ptr, 77u);
  EXPECT_EQ(p.event_enabled, 1);
  // A second mark while the first is pending is ignored.
  p.fifo_rd_ptr = 99;
  ASSERT_EQ(ZPN_set_event(0, 2, 2, &one), 0);
  EXPECT_EQ(p.event_rd_ptr, 77u);
  // Too few parameters: nothing, still 0.
  EXPECT_EQ(ZPN_set_event(0, 2, 1, &zero), 0);
  EXPECT_EQ(p.event_state, 1);
  // Clearing resets the mark and the stream's event fields.
  ASSERT_EQ(ZPN_set_event(0, 2, 2, &zero), 0);
  EXPECT_EQ(p.event_state, 0);
  EXPECT_EQ(p.event_addr, 0xFFFFFFFFu);
  EXPECT_EQ(p.event_enabled, 0);
  EXPECT_EQ(zpn_standins.events_cleared, 1);
  // Frame-end stop only in the image FIFO mode while measuring.
  ASSERT_EQ(ZPN_set_event(-1, 1, 0, nullptr), 0);
  EXPECT_EQ(p.event_stop_flag, 0);
  p.fifo_type = 9;
  p.meas_active = 1;
  ASSERT_EQ(ZPN_set_event(-1, 1, 0, nullptr), 0);
  EXPECT_EQ(p.event_stop_flag, 1);
  EXPECT_EQ(p.event_flags, 0x44);
  int32_t flag = 5;
  // Without data the stop flag becomes 1; with a 4-byte value it takes that value.
  ASSERT_EQ(ZPN_set_event(0, 1, 4, &flag), 0);
  EXPECT_EQ(p.event_stop_flag, 5);
}

}  // namespace
