// Module identity and versions, status flags, the in-use mark, close and
// clean-up, mode switching, and the error texts.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/plx_dma.h"
#include "support/test_env.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCardJson;

// Runs the probe as a child process through the shell, with QV_FAKE_BUS set for that one command,
// and returns what it prints on standard output. The path goes between single quotes, so it must
// not contain one itself; args go in unquoted, so a caller can pass several words. The exit status
// is dropped, so callers judge by the text alone.
std::string RunProbe(const std::string& bus_path, const std::string& args) {
  const std::string cmd = "QV_FAKE_BUS='" + bus_path + "' '" QV_ZPN_PROBE "' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// Adds starts through ZPN_init() with an ini file written on the spot: Sim() for simulation and
// Hardware() for the cards of the fake bus. Tests that use BringUp() instead skip that path and
// set up modules one at a time.
class ZpnMode : public zpntest::ZpnFixture {
 protected:
  // Writes to the same path on each call, so a later start replaces the earlier settings. The
  // stream is a temporary that is destroyed at the end of its statement, which flushes and closes
  // the file before the path is handed to ZPN_init().
  std::string Ini(const std::string& base, const std::string& module = "") {
    const std::string path = dir_ / "zpn.ini";
    std::ofstream(path, std::ios::binary) << "KVOZ\n[ZPN_BASE]\n"
                                          << base << "\n[ZPN_MODULE]\n"
                                          << module;
    return path;
  }
  // Returns the result of ZPN_init(). A card_no from 0 up makes that one module active, while -1
  // activates all 32, as the close test relies on.
  int16_t Sim(int type, int card_no) {
    return ZPN_init(
        Ini("simulation = " + std::to_string(type) + "\npci_card_no = " + std::to_string(card_no))
            .c_str());
  }
  int16_t Hardware() { return ZPN_init(Ini("simulation = 0\ntest_eeprom = 0").c_str()); }
  // Counts the data records that are allocated, independently of active_mod_count, so that a test
  // can notice when the two disagree.
  int Records() const {
    int n = 0;
    for (int m = 0; m < kZpnMaxModules; ++m) n += g_zpn.zpndata[m] != nullptr;
    return n;
  }
  // Builds the module list that ZPN_set_mode() takes: one entry per module, 1 for wanted and 0 for
  // the rest. Want({0, 4, 31}) sets three entries. An index must stay below kZpnMaxModules,
  // because it is used unchecked.
  static std::array<int32_t, kZpnMaxModules> Want(std::initializer_list<int> mods) {
    std::array<int32_t, kZpnMaxModules> w{};
    for (int m : mods) w[m] = 1;
    return w;
  }
  qv_test::TempDir dir_{"zpn_mode"};
};

// ---- Error texts -------------------------------------------------------------------

TEST_F(ZpnMode, ErrorTextOfEveryCode) {
  char text[160];
  const char* const fpga0 = "no error";
  // Runs one step past the last FPGA code, so n goes from 0 to 112. For example, n = 112 is out of
  // range, 105 is an FPGA text, 70 and 37 are gaps in the table, and 36 has a row.
  for (int code = 0; code >= -112; --code) {
    SCOPED_TRACE(code);
    // The fill removes the text of the previous code, so a call that writes nothing cannot pass on
    // old contents.
    std::memset(text, 'x', sizeof text);
    const int16_t r = ZPN_get_error_string(static_cast<int16_t>(code), text, sizeof text);
    const int n = -code;
    if (n > 111) {
      EXPECT_EQ(r, -111);
      EXPECT_STREQ(text, "Error ID is out of range");
    } else if (n > 100) {
      EXPECT_EQ(r, 0);
      char want[160];
      Xget_error_string(n, want, sizeof want);
      EXPECT_STREQ(text, want);
      EXPECT_STRNE(text, fpga0);
    } else if (n >= 56 || n == 37 || (n >= 43 && n <= 45)) {
      // A gap inside the range gives the same text as a code beyond it, but the return value
      // differs: 29 here, -111 above.
      EXPECT_EQ(r, 29);
      EXPECT_STREQ(text, "Error ID is out of range");
    } else {
      EXPECT_EQ(r, 0);
      const ZpnErrorText* row = zpn_error_row(code);
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(text, row->text);
      EXPECT_EQ(std::strncmp(row->symbol, "ZPN_", 4), 0);
      // Both signs give the same text.
      char positive[160];
      ZPN_get_error_string(static_cast<int16_t>(n), positive, sizeof positive);
      EXPECT_STREQ(positive, text);
    }
  }
  // -32768 has no positive counterpart in 16 bits, so a sign change done in int16_t could not
  // bring it into the table's range. It has to end as out of range.
  EXPECT_EQ(ZPN_get_error_string(-32768, text, sizeof text), -111);
  EXPECT_STREQ(text, "Error ID is out of range");
  EXPECT_EQ(ZPN_get_error_string(-100, text, sizeof text), 29);
  // Texts and symbols are distinct.
  for (int i = 0; i < zpn_error_table_size; ++i)
    for (int j = i + 1; j < zpn_error_table_size; ++j) {
      EXPECT_STRNE(zpn_error_table[i].text, zpn_error_table[j].text);
      EXPECT_STRNE(zpn_error_table[i].symbol, zpn_error_table[j].symbol);
    }
  ZPN_get_error_string(-9, text, sizeof text);
  EXPECT_STREQ(text, "write access to EEPROM denied");
  ZPN_get_error_string(-55, text, sizeof text);
  EXPECT_STREQ(text, "Error in USB Driver function");
}

TEST_F(ZpnMode, ErrorTextDetailsAndBuffers) {
  char text[300];
  PLX_SetLastErr("%s", "");
  ZPN_get_error_string(-36, text, sizeof text);
  EXPECT_STREQ(text, "DMA Transfer Error");
  // The detail is joined to the fixed text without a separator, hence "Errortarget" below.
  // Fetching the text does not use up the detail: P9054_ErrorString still holds it afterwards.
  PLX_SetLastErr("%s", "target abort");
  ZPN_get_error_string(-36, text, sizeof text);
  EXPECT_STREQ(text, "DMA Transfer Errortarget abort");
  EXPECT_STREQ(P9054_ErrorString, "target abort");

  ZPN_get_error_string(-27, text, sizeof text);
  EXPECT_STREQ(text, "Error in WinDriver");
  // Code -27 treats its detail differently from -36: the kit text does not follow the fixed text
  // but replaces it, behind the prefix "WinDriver : ".
  std::snprintf(g_zpn.kit_error_text, sizeof g_zpn.kit_error_text, "%s", "device busy");
  ZPN_get_error_string(-27, text, sizeof text);
  EXPECT_STREQ(text, "WinDriver : device busy");

  // A null buffer is allowed and does not hide the result: a known code still returns 0 and a gap
  // still returns 29.
  EXPECT_EQ(ZPN_get_error_string(-5, nullptr, 100), 0);
  EXPECT_EQ(ZPN_get_error_string(-70, nullptr, 100), 29);
  std::memset(text, 'x', sizeof text);
  // The size includes the terminator, so size 1 leaves room for an empty string and size 5 for the
  // four characters "no e".
  EXPECT_EQ(ZPN_get_error_string(0, text, 1), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(ZPN_get_error_string(0, text, 5), 0);
  EXPECT_STREQ(text, "no e");
  std::memset(text, 'x', sizeof text);
  // With a size of zero or less nothing may be written, not even a terminator; the 'x' fill from
  // the line before shows that.
  EXPECT_EQ(ZPN_get_error_string(-1, text, 0), 0);
  EXPECT_EQ(ZPN_get_error_string(-1, text, -4), 0);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(ZPNstd_get_error_string(-31, text, sizeof text), 0);
  EXPECT_STREQ(text, "No active modules - nothing was initialized");
}

// ---- Before the first start --------------------------------------------------------

TEST_F(ZpnMode, NotInitialisedLeavesTheLastError) {
  // An arbitrary marker. Calls made before the first start report ZPN_NOT_INIT through their
  // return value and must leave the stored error as it was.
  g_zpn.zpn_error = 7;
  uint16_t v = 0;
  const auto want = Want({0});
  EXPECT_EQ(ZPN_set_mode(150, 0, want.data()), ZPN_NOT_INIT);
  EXPECT_EQ(ZPN_get_mode(), ZPN_NOT_INIT);
  EXPECT_EQ(ZPNstd_get_mode(), ZPN_NOT_INIT);
  EXPECT_EQ(ZPN_get_version(0, &v), ZPN_NOT_INIT);
  EXPECT_EQ(g_zpn.zpn_error, 7);
  // Closing a driver that was never opened.
  EXPECT_EQ(ZPN_close(), 1);
}

// ---- Mode switching in simulation --------------------------------------------------

TEST_F(ZpnMode, SwitchingTable) {
  ASSERT_EQ(Sim(130, 0), 0);
  ASSERT_EQ(ZPN_get_mode(), 130);
  const auto none = Want({});
  const auto first = Want({0});

  // Unknown type: nothing changes.
  EXPECT_EQ(ZPN_set_mode(999, 0, first.data()), ZPN_WRONG_PAR1);
  // Once the driver is initialised, a failed call also stores its error, unlike the calls before
  // the first start.
  EXPECT_EQ(g_zpn.zpn_error, ZPN_WRONG_PAR1);
  EXPECT_EQ(ZPN_get_mode(), 130);
  EXPECT_EQ(ZPN_test_id(0), 130);

  // To 150 with module 0 wanted.
  EXPECT_EQ(ZPN_set_mode(150, 0, first.data()), 150);
  EXPECT_EQ(ZPN_get_mode(), 150);
  EXPECT_EQ(ZPN_test_id(0), 150);
  EXPECT_EQ(g_zpn.zpn_mod[0].slot_number, 10);
  EXPECT_EQ(g_zpn.active_mod_count, 1);
  EXPECT_EQ(Records(), 1);
  // Module 1 was not wanted, yet it receives the new type. What marks it as unused is slot number
  // -1 and the ZPN_NOT_ACTIVE answer, so the type alone does not prove that a module is active.
  EXPECT_EQ(g_zpn.zpn_mod[1].module_type, 150);
  EXPECT_EQ(g_zpn.zpn_mod[1].slot_number, -1);
  EXPECT_EQ(ZPN_test_id(1), ZPN_NOT_ACTIVE);

  // Several modules at once.
  const auto three = Want({0, 4, 31});
  EXPECT_EQ(ZPNstd_set_mode(600, 0, three.data()), 600);
  EXPECT_EQ(g_zpn.active_mod_count, 3);
  EXPECT_EQ(ZPN_test_id(31), 600);

  // Back to hardware with nothing wanted: every record goes.
  EXPECT_EQ(ZPN_set_mode(0, 0, none.data()), ZPN_NO_ACT_MOD);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_NO_ACT_MOD);
  // active_mod_count and the records have to fall together; a record left behind here would
  // outlive the simulation it belonged to.
  EXPECT_EQ(Records(), 0);
  EXPECT_EQ(g_zpn.active_mod_count, 0);

  // Hardware without a list of modules.
  EXPECT_EQ(ZPN_set_mode(0, 0, nullptr), ZPN_WRONG_PAR3);
}

TEST_F(ZpnMode, NullListInHardwareChangesNothing) {
  // A start in hardware without cards: the driver is initialised in mode 0.
  EXPECT_EQ(Hardware(), ZPN_NO_ACT_MOD);
  ASSERT_EQ(ZPN_get_mode(), 0);
  EXPECT_EQ(ZPN_set_mode(150, 0, nullptr), 150);
  // The call above echoed the requested 150 although nothing was switched. With a null list the
  // return value is therefore no proof of a switch; ZPN_get_mode() tells the real mode.
  EXPECT_EQ(ZPN_get_mode(), 0);
  EXPECT_EQ(Records(), 0);
  // From simulation to hardware with a module wanted but no card found.
  const auto first = Want({0});
  EXPECT_EQ(ZPN_set_mode(150, 0, first.data()), 150);
  EXPECT_EQ(ZPN_set_mode(0, 0, first.data()), ZPN_NO_ACT_MOD);
}

TEST_F(ZpnMode, VariantsOfTheTwoTdcModules) {
  ASSERT_EQ(Sim(230, 0), 0);
  uint16_t v = 0;
  ASSERT_EQ(ZPN_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x106);
  std::vector<int16_t> log;
  // The log is a local vector reached through a global pointer, so the pointer has to be set back
  // to null before the vector goes out of scope.
  g_zpn.writer_log = &log;
  // The mode word carries the variant from bit 12 up and the module type below it: 0x2000 + 230 is
  // variant 2 of type 230. The return value is the type without the variant.
  EXPECT_EQ(ZPN_set_mode(0x2000 + 230, 0, nullptr), 230);
  ASSERT_EQ(ZPN_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x902);
  // Variants 2 and 1 exclude each other: variant 2 sets tdc_mem_mode and clears add_on_type, and
  // variant 1 does the reverse.
  EXPECT_EQ(Priv(0).tdc_mem_mode, 230);
  EXPECT_EQ(Priv(0).add_on_type, 0);
  EXPECT_EQ(log, std::vector<int16_t>({26}));
  EXPECT_EQ(ZPN_set_mode(0x1000 + 230, 0, nullptr), 230);
  ZPN_get_version(0, &v);
  EXPECT_EQ(v, 0x901);
  EXPECT_EQ(Priv(0).add_on_type, 230);
  EXPECT_EQ(Priv(0).tdc_mem_mode, 0);
  // The same variant again, or a mode word of another type: nothing.
  log.clear();
  EXPECT_EQ(ZPN_set_mode(0x1000 + 230, 0, nullptr), 230);
  EXPECT_EQ(ZPN_set_mode(0x2000 + 330, 0, nullptr), 330);
  EXPECT_TRUE(log.empty());
  g_zpn.writer_log = nullptr;

  // The next part needs a fresh start with another type, so the state left by the 230 module is
  // dropped first.
  zpn_state_reset();
  ASSERT_EQ(Sim(330, 0), 0);
  g_zpn.writer_log = &log;
  struct Row {
    int variant;
    int16_t add_on_type, add_on_hver, add_on_state;
  };
  // The order matters: variants 1 and 3 set the add-on fields, while 4 and 0 clear them. Each row
  // after the first therefore has to undo what the row before it left.
  const Row rows[] = {{1, 330, 1, 0}, {4, 0, 0, -1}, {3, 330, 1, 0}, {0, 0, 0, -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.variant);
    log.clear();
    // Variants up to 7 fit in the signed 16-bit mode word: 4 gives 16384 + 330 = 16714, but 8
    // would already exceed 32767.
    EXPECT_EQ(ZPN_set_mode(static_cast<int16_t>((r.variant << 12) + 330), 0, nullptr), 330);
    EXPECT_EQ(Priv(0).add_on_type, r.add_on_type);
    EXPECT_EQ(g_zpn.add_on_hver[0], r.add_on_hver);
    EXPECT_EQ(Priv(0).add_on_state, r.add_on_state);
    // Unlike type 230, whose version changes with the variant, this type keeps its FPGA version
    // through all four rows.
    EXPECT_EQ(g_zpn.FPGA_ver[0], 0x106);
    EXPECT_EQ(log, std::vector<int16_t>({27, 26}));
    int16_t hver = -1, add_on = -1;
    ASSERT_EQ(ZPN_get_hard_version(0, &hver, &add_on), 0);
    EXPECT_EQ(add_on, r.add_on_hver);
  }
  g_zpn.writer_log = nullptr;
}

TEST_F(ZpnMode, IdentityAndVersionsInSimulation) {
  struct Row {
    int type;
    uint16_t version;
  };
  const Row rows[] = {{130, 0x306}, {140, 0x200}, {600, 0x207}, {630, 0x207}, {700, 0x300},
                      {830, 0x300}, {930, 0x300}, {150, 0},     {180, 0},     {230, 0x106}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    zpn_state_reset();
    ASSERT_EQ(Sim(r.type, 1), 0);
    // A start value that no row expects, so that a version of 0 has to be written by the call and
    // cannot be a leftover.
    uint16_t v = 0xFFFF;
    EXPECT_EQ(ZPN_get_version(1, &v), 0);
    EXPECT_EQ(v, r.version);
    EXPECT_EQ(ZPN_test_id(1), r.type);
    // Present but not used by this program: 0 in simulation.
    v = 0xFFFF;
    EXPECT_EQ(ZPN_get_version(0, &v), 0);
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(ZPN_get_version(1, nullptr), 0);
  EXPECT_EQ(ZPN_get_version(32, nullptr), ZPN_MOD_NO);
  EXPECT_EQ(ZPN_test_id(-1), ZPN_MOD_NO);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_MOD_NO);
  EXPECT_EQ(ZPN_test_id(5), ZPN_NOT_ACTIVE);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_NOT_ACTIVE);
  // Depends on the loop's last row, which leaves module 1 running as type 230. Reordering the rows
  // changes the expected value.
  EXPECT_EQ(ZPNstd_test_id(1), 230);
  // Type -1 means that there is no module at all. That is an error, whereas module 0, present but
  // unused, returned success with version 0 in the loop.
  g_zpn.zpn_mod[7].module_type = -1;
  EXPECT_EQ(ZPN_get_version(7, nullptr), ZPN_NOT_ACTIVE);
  EXPECT_EQ(ZPN_get_hard_version(7, nullptr, nullptr), ZPN_NOT_ACTIVE);
  EXPECT_EQ(ZPN_get_hard_version(32, nullptr, nullptr), ZPN_MOD_NO);
  // The hardware versions come straight from these two arrays. Module 0 is not active here, so the
  // query does not need an active module.
  g_zpn.mod_hver[0] = 3;
  g_zpn.add_on_hver[0] = 5;
  int16_t h = 0, a = 0;
  EXPECT_EQ(ZPNstd_get_hard_version(0, &h, &a), 0);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(a, 5);
}

TEST_F(ZpnMode, StatusFlagsInSimulation) {
  ASSERT_EQ(Sim(150, 0), 0);
  Priv(0).last_status = 0x0F3F;
  EXPECT_EQ(ZPN_clear_status_flags(0, 0x0128), 0);
  // 0x0F3F without bits 0x0128 is 0x0E17. The next call also passes bit 16, which lies outside the
  // 16-bit status and has no effect, so just bit 0 goes and 0x0E16 remains.
  EXPECT_EQ(Priv(0).last_status, 0x0E17);
  EXPECT_EQ(ZPNstd_clear_status_flags(0, 0x10000 | 0x1), 0);
  EXPECT_EQ(Priv(0).last_status, 0x0E16);
  EXPECT_EQ(ZPN_clear_status_flags(1, 1), ZPN_NOT_ACTIVE);
  EXPECT_EQ(ZPN_clear_status_flags(40, 1), ZPN_MOD_NO);
  zpn_state_reset();
  ASSERT_EQ(Sim(330, 0), 0);
  EXPECT_EQ(ZPN_clear_status_flags(0, 1), ZPN_NOT_AVAIL);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_NOT_AVAIL);
}

// ---- Close ---------------------------------------------------------------------------

TEST_F(ZpnMode, CloseTwiceAndTheStateAfterwards) {
  ASSERT_EQ(Sim(150, -1), 0);
  ASSERT_EQ(g_zpn.active_mod_count, 32);
  // Planted so that the check after closing can show that serial numbers are wiped too.
  std::snprintf(g_zpn.zpn_serial_no[3].data(), kZpnSerialSize, "%s", "S3");
  // 2 reports that an open driver was closed; 1, as in the calls further down, that there was
  // nothing to close.
  EXPECT_EQ(ZPN_close(), 2);
  for (int m = 0; m < kZpnMaxModules; ++m) {
    EXPECT_EQ(g_zpn.zpn_mod[m].module_type, -1);
    EXPECT_EQ(g_zpn.zpn_mod[m].init, -1);
    EXPECT_EQ(g_zpn.orig_zpn_mod[m].init, -1);
    EXPECT_EQ(g_zpn.used_zpn[m], 0);
    EXPECT_EQ(g_zpn.zpndata[m], nullptr);
    EXPECT_NE(g_zpn.zpn_priv[m], nullptr);  // private records stay
  }
  EXPECT_EQ(g_zpn.zpn_serial_no[3][0], '\0');
  EXPECT_EQ(g_zpn.master_clk_disabled, 1);
  EXPECT_EQ(g_zpn.master_clk_m_no, -1);
  EXPECT_EQ(g_zpn.zpn_data1.init, -1);
  EXPECT_EQ(g_zpn.zpn_opened, 0);
  EXPECT_EQ(ZPN_get_mode(), 0);  // still initialised
  EXPECT_EQ(ZPN_close(), 1);
  EXPECT_EQ(ZPNstd_close(), 1);

  // A new start: the master clock can be chosen again.
  ASSERT_EQ(Sim(150, -1), 0);
  EXPECT_EQ(g_zpn.master_clk_disabled, 0);
  ASSERT_EQ(ZPN_set_parameter(0, 49, 1.0f), 0);
  float v = 0;
  ASSERT_EQ(ZPN_get_parameter(0, 49, &v), 0);
  EXPECT_EQ(v, 1.0f);
  EXPECT_EQ(g_zpn.master_clk_m_no, 0);
}

// ---- Hardware ------------------------------------------------------------------------

TEST_F(ZpnMode, InUseMarkPerFamilySeenByAnotherProcess) {
  StartBus({ZpnCardJson("zpn600", "a", 1, 1), ZpnCardJson("zpn180", "b", 1, 2),
            ZpnCardJson("yrd330", "c", 1, 3), ZpnCardJson("zpn150", "d", 1, 4),
            ZpnCardJson("zpn140", "e", 1, 5)});
  // The last argument counts cards of the same bridge in bus order, so moving an entry in the list
  // above can change which card a module gets.
  BringUp(0, 600, 0);
  BringUp(1, 180, 0);
  BringUp(2, 330, 0);
  BringUp(3, 150, 1);  // the second 9054 card
  BringUp(4, 140, 1);  // the second card of this bridge
  for (int m = 0; m < 5; ++m) set_zpn_in_use_bit(static_cast<int16_t>(m), 1);
  for (const char* n : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(Card(n)->InUse()) << n;
  // The mark sits in a different place per family: bit 3 of the in-use register for the 600, bit
  // 24 of an extended control register for the 330.
  EXPECT_EQ(Card("a")->Reg(kInUse) & 8, 8);
  EXPECT_EQ(Card("c")->Xreg(0, kXControl) & (1u << 24), 1u << 24);
  // The probe has its own memory, so it can learn of the marks only from the bus. A line shows
  // type, bus, slot and then -1 for a card in use; the spaces around the pattern keep it from
  // matching part of a longer number.
  const std::string held = RunProbe(bus_->path(), "150");
  EXPECT_NE(held.find(" 150 1 4 -1 "), std::string::npos) << held;
  EXPECT_NE(held.find(" 330 1 3 -1 "), std::string::npos) << held;
  EXPECT_NE(held.find(" 600 1 1 -1 "), std::string::npos) << held;

  // Clearing drops the master-clock bit of register 6 where the type has
  // one; every other bit of register 6 stays.
  Card("a")->SetReg(kSerial, 0x2101);
  Card("b")->SetReg(kSerial, 0x2101);
  Card("d")->SetReg(kSerial, 0x2101);
  // The extra bit 5 is the one that this card has to lose: 0x2121 becomes 0x2101. Cards b and d
  // lose bit 13 instead, from 0x2101 to 0x0101, and card a keeps its whole value.
  Card("e")->SetReg(kSerial, 0x2121);
  for (int m = 0; m < 5; ++m) set_zpn_in_use_bit(static_cast<int16_t>(m), 0);
  for (const char* n : {"a", "b", "c", "d", "e"}) EXPECT_FALSE(Card(n)->InUse()) << n;
  EXPECT_EQ(Card("a")->Reg(kSerial), 0x2101);
  EXPECT_EQ(Card("b")->Reg(kSerial), 0x0101);
  EXPECT_EQ(Card("d")->Reg(kSerial) & 0x3FFF, 0x0101);  // bit 14: an EEPROM line
  EXPECT_EQ(Card("e")->Reg(kSerial) & 0x3FFF, 0x2101);
  const std::string freed = RunProbe(bus_->path(), "150");
  EXPECT_EQ(freed.find(" -1 "), std::string::npos) << freed;

  // A module without base address or records is left alone.
  g_zpn.zpn_mod[0].base_adr = 0;
  set_zpn_in_use_bit(0, 1);
  EXPECT_FALSE(Card("a")->InUse());
  // Neither module 9 nor module -1 has anything to mark. There is no value to compare; the test
  // passes if the calls return without touching memory through a missing record.
  set_zpn_in_use_bit(9, 1);
  set_zpn_in_use_bit(-1, 1);
}

TEST_F(ZpnMode, StatusFlagsAndVersionsOnTheCard) {
  StartBus({ZpnCardJson("zpn150", "a", 1, 1, {{"fpga", 0x1234}}),
            ZpnCardJson("yrd330", "b", 1, 2, {{"fpga", 0x0107}})});
  BringUp(0, 150, 0);
  BringUp(1, 330, 1);
  // BringUp() is used here in place of ZPN_init(), so the flag is set by hand; a driver that was
  // not started answers ZPN_get_version() with ZPN_NOT_INIT.
  g_zpn.zpn_init_done = 1;
  uint16_t v = 0;
  ASSERT_EQ(ZPN_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x1234);
  ASSERT_EQ(ZPN_get_version(1, &v), 0);
  EXPECT_EQ(v, 0x0107);
  // Present, not used: the version of the scan.
  g_zpn.zpn_mod[5] = {150, 1, 7, -1, -1, 0};
  // Module 5 was not brought up, so 0x333 can come only from this stored value and not from a card
  // register.
  g_zpn.FPGA_ver[5] = 0x333;
  ASSERT_EQ(ZPN_get_version(5, &v), 0);
  EXPECT_EQ(v, 0x333);

  struct Row {
    uint16_t flags;
    uint16_t latched_after;  // of 0x8 | 0x20 | 0x100 | 0x200
    uint16_t reg28_high;     // bits 12-15 written
  };
  // Each flag has its own bit in register 28: 0x8 sets bit 12, 0x100 bit 13, 0x20 bit 14 and 0x200
  // bit 15. Clearing 0x100 leaves 0x328 - 0x100 = 0x228. The value 0xFFFF in the last column is a
  // marker for "no write expected", since flag 0x1 has no such bit.
  const Row rows[] = {{0x0008, 0x320, 0x1000}, {0x0100, 0x228, 0x2000}, {0x0020, 0x308, 0x4000},
                      {0x0200, 0x128, 0x8000}, {0x0328, 0x000, 0xF000}, {0x0001, 0x328, 0xFFFF}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    fakes::ZpnCard* c = Card("a");
    // A non-zero start value shows that the write keeps the other bits: for flag 0x8 the expected
    // word is 0x0A03 | 0x1000 = 0x1A03.
    c->SetReg(kTimerCtl, 0x0A03);
    c->SetStatusBits(0x328);
    c->ClearLog();
    c->SetLogging(true);
    EXPECT_EQ(ZPN_clear_status_flags(0, r.flags), 0);
    // Logging has to stop before the status is read below, or that read would be counted among the
    // two reads of register 12.
    c->SetLogging(false);
    EXPECT_EQ(c->Reg(kStatus) & 0x328, 0);  // storage part only
    uint16_t status = 0;
    ASSERT_EQ(ZPN_read_reg(0, kStatus, &status), 0);
    EXPECT_EQ(status & 0x328, r.latched_after);
    const auto w = c->Writes(28);
    if (r.reg28_high == 0xFFFF) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].second & ~0x80, 0x0A03 | r.reg28_high);  // bit 7: rates ready
    }
    // Register 12 is read before and after.
    int reads12 = 0;
    for (const auto& a : c->Log()) reads12 += !a.write && a.offset == 12;
    EXPECT_EQ(reads12, 2);
    c->SetStatusBits(0x328);
    // Clears all four flags again, so that those a row deliberately left latched do not show up in
    // the next row.
    ZPN_clear_status_flags(0, 0x328);
  }
}

TEST_F(ZpnMode, HardwareSwitchingKeepsReleasesAndRetakesCards) {
  StartBus({ZpnCardJson("zpn600", "a", 1, 1), ZpnCardJson("zpn600", "b", 1, 2)});
  ASSERT_EQ(Hardware(), 0);
  ASSERT_EQ(g_zpn.active_mod_count, 2);
  EXPECT_TRUE(Card("a")->InUse());
  EXPECT_TRUE(Card("b")->InUse());
  CountingData d{};
  // Serves as a marker: if module 0 were set up anew by the switch below, this resolution of 8
  // would not be sure to survive.
  ASSERT_EQ(ZPN_set_parameter(0, 13, 8.0f), 0);

  // Keep module 0 as it is, release module 1.
  const auto first = Want({0});
  EXPECT_EQ(ZPN_set_mode(0, 0, first.data()), 0);
  EXPECT_TRUE(Card("a")->InUse());
  EXPECT_FALSE(Card("b")->InUse());
  EXPECT_EQ(g_zpn.zpndata[1], nullptr);
  ASSERT_EQ(ZPN_get_parameters(0, &d), 0);
  EXPECT_EQ(d.adc_resolution, 8);

  // Another program takes card b; only force takes it back.
  Card("b")->SetInUse(true);
  const auto both = Want({0, 1});
  EXPECT_EQ(ZPN_set_mode(0, 0, both.data()), 0);
  // in_use is -1 for a card held elsewhere and 1 for one held by this driver. The call still
  // returns 0, because module 0 is active, so a caller has to look at each module.
  EXPECT_EQ(g_zpn.zpn_mod[1].in_use, -1);
  EXPECT_EQ(g_zpn.used_zpn[1], 0);
  // The master clock stays disabled while a wanted card is held elsewhere, and is enabled again
  // once force has taken that card.
  EXPECT_EQ(g_zpn.master_clk_disabled, 1);
  EXPECT_EQ(ZPN_set_mode(0, 1, both.data()), 0);
  EXPECT_EQ(g_zpn.zpn_mod[1].in_use, 1);
  EXPECT_EQ(g_zpn.active_mod_count, 2);
  EXPECT_EQ(g_zpn.master_clk_disabled, 0);

  // To simulation: both cards are free for other programs.
  EXPECT_EQ(ZPN_set_mode(600, 0, first.data()), 600);
  EXPECT_FALSE(Card("a")->InUse());
  EXPECT_FALSE(Card("b")->InUse());
  EXPECT_EQ(g_zpn.active_mod_count, 1);
  EXPECT_EQ(g_zpn.zpn_hPlx[0], nullptr);
  // And back: the scan's modules are taken again.
  EXPECT_EQ(ZPN_set_mode(0, 0, both.data()), 0);
  EXPECT_EQ(ZPN_get_mode(), 0);
  EXPECT_TRUE(Card("a")->InUse());
  EXPECT_TRUE(Card("b")->InUse());
  EXPECT_EQ(g_zpn.active_mod_count, 2);

  // Close: the cards are free and the driver's kernel reference is back.
  EXPECT_EQ(ZPN_close(), 2);
  EXPECT_FALSE(Card("a")->InUse());
  EXPECT_FALSE(Card("b")->InUse());
  EXPECT_FALSE(g_zpn.holds_kernel_ref);
  EXPECT_EQ(g_zpn.zpn_hPlx[0], nullptr);
  // A new start takes them again.
  ASSERT_EQ(Hardware(), 0);
  EXPECT_TRUE(Card("a")->InUse());
}

TEST_F(ZpnMode, AnotherDriverKeepsTheKernelHandleAfterClose) {
  StartBus({ZpnCardJson("zpn600", "a", 1, 1)});
  // The scaler driver's start takes its own reference.
  ASSERT_NE(kernel_handle_acquire(), -1);
  // Kept to show that the handle stays the very same one, not closed and reopened, while
  // ZPN_init() and ZPN_close() take and return their own reference.
  const int handle = qv_hWD;
  ASSERT_EQ(Hardware(), 0);
  EXPECT_EQ(ZPN_close(), 2);
  EXPECT_EQ(qv_hWD, handle);
  EXPECT_NE(qv_hWD, -1);
  // Gives back the reference taken at the top of the test. It is the last one, so the handle
  // becomes -1 now and not at ZPN_close().
  kernel_handle_release();
  EXPECT_EQ(qv_hWD, -1);
}

}  // namespace
