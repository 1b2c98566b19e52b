// Initialisation: the PCI scan and its order, the settings file, the presets
// of GRT_force_mode, the bus filter and module ownership between processes.
#include <cstring>

#include "tests/detector/driver/grt_test_util.h"

namespace {

using grttest::Card;
using grttest::GrtFixture;

// Runs the start-up path against a fake bus. A test describes cards with Card() and StartBus(), or
// writes a settings file with Ini() or WriteFile(), then calls Scan() for the bare PCI scan or
// GRT_init() for the whole sequence. Results are read from the driver's global tables, where one
// index means the same module in grt_mod, grt_priv and grt. GRT_init() can return 0 while a single
// module has failed, so the tests check the module's init and in_use fields as well as the return
// value.
class GrtInit : public GrtFixture {
 protected:
  // The globals are reset first, so that the module table holds only what this scan finds.
  void Scan() {
    qv::reset_detector_globals();
    qv::scan_detector_pci_cards();
  }
};

TEST_F(GrtInit, ScanOrdersModulesBySerialNumber) {
  // Five cards go in and four modules come out: the decoy differs in its subsystem value and is
  // not counted, while the card with the unreadable serial number still is.
  qv::fakes::GrtCardDesc unreadable = Card("u", 1, 7, 0xD200, "GR3");
  unreadable.unmapped = true;  // the serial number cannot be read
  qv::fakes::GrtCardDesc decoy = Card("decoy", 1, 2, 0xD400, "GR1");
  decoy.subsystem = 0x117110B5;
  StartBus({Card("a", 1, 3, 0xD000, "GR12"), Card("b", 1, 5, 0xD100, "GR7"), unreadable,
            Card("d", 1, 9, 0xD300, "GR7"), decoy});
  Scan();
  ASSERT_EQ(qv::no_of_grt_modules, 4u);
  struct Expect {
    int slot;
    const char* serial;
  };
  // The order is numeric, not textual: GR7 comes before GR12, although "GR12" is the smaller
  // string. An unreadable serial number is stored as an empty text and sorts first. The two cards
  // with GR7 stay in slot order, 5 before 9.
  const Expect want[] = {{7, ""}, {5, "GR7"}, {9, "GR7"}, {3, "GR12"}};
  for (int m = 0; m < 4; m++) {
    EXPECT_EQ(qv::grt_mod[m].slot_number, want[m].slot) << m;
    EXPECT_STREQ(qv::grt_mod[m].serial_no, want[m].serial) << m;
    EXPECT_EQ(qv::grt_mod[m].module_type, 100);
    EXPECT_EQ(qv::grt_mod[m].bus_number, 1);
  }
  // The entry behind the last module found keeps -1, which marks it as unused.
  EXPECT_EQ(qv::grt_mod[4].module_type, -1);
  // The scan leaves no bridge open.
  for (const auto& p : qv::grt_priv) EXPECT_EQ(p.plx_handle, nullptr);
}

TEST_F(GrtInit, SerialTextsAreCutToElevenCharacters) {
  // The text has 12 characters, so just the final 0 is lost.
  StartBus({Card("a", 1, 3, 0xD000, "AB1234567890")});
  Scan();
  EXPECT_STREQ(qv::grt_mod[0].serial_no, "AB123456789");
}

TEST_F(GrtInit, NineCardsGiveEightModules) {
  std::vector<qv::fakes::GrtCardDesc> cards;
  for (uint32_t s = 1; s <= 9; s++)
    cards.push_back(Card("c" + std::to_string(s), 1, s, 0xC000 + 0x100 * s, "GR" + std::to_string(10 - s)));
  StartBus(cards);
  Scan();
  ASSERT_EQ(qv::no_of_grt_modules, 8u);
  // The first eight in scan order (slots 1..8), sorted: serial 2 (slot 8) first.
  EXPECT_EQ(qv::grt_mod[0].slot_number, 8);
  EXPECT_EQ(qv::grt_mod[7].slot_number, 1);
}

TEST_F(GrtInit, SettingsFileKeysAndClamps) {
  // ACTIVE and GRT_ACTIVE are both accepted as the key. Module 0 mixes values that are in range
  // with values above it, while modules 1 and 2 test the two ends of the bus index.
  const std::string ini = Ini("SIMULATION = 100",
                              {{0, "ACTIVE = 1\nC2_DIGOUT = 200\nC1_GAIN_HV = 150\nC3_COOLVOLT = 7\n"
                                   "C1_P5V = 3\nC3_COOLCURR = 1.5"},
                               {1, "GRT_ACTIVE = 0\nPCI_BUS_NO = 9"},
                               {2, "GRT_ACTIVE = 4\nPCI_BUS_NO = -3"}});
  EXPECT_EQ(qv::GRT_init(ini.c_str()), 0);
  const Grtdata& r = qv::grt_orig[0];
  EXPECT_EQ(r.active, 1);
  EXPECT_EQ(r.C2_DIGOUT, 200);
  // Values out of range are pulled to the nearest limit and not rejected: 150 becomes 100, 7
  // becomes 5, and the switch value 3 becomes 1.
  EXPECT_FLOAT_EQ(r.C1_GAIN_HV, 100.0f);
  EXPECT_FLOAT_EQ(r.C3_COOLVOLT, 5.0f);
  EXPECT_FLOAT_EQ(r.C3_COOLCURR, 1.5f);
  EXPECT_EQ(r.C1_P5V, 1);
  // The bus index is held within -1 to 7, so 9 becomes 7 and -3 becomes -1. A missing key also
  // gives -1. Module 1 shows that the key is read for an inactive module too.
  EXPECT_EQ(qv::grt_priv_orig[1].bus_index, 7);
  EXPECT_EQ(qv::grt_orig[2].active, 1);
  EXPECT_EQ(qv::grt_priv_orig[2].bus_index, -1);
  EXPECT_EQ(qv::grt_priv_orig[0].bus_index, -1);
  EXPECT_EQ(qv::GRT_get_mode(), 100);
  // A simulated module reports its own number plus 10 as its slot.
  EXPECT_EQ(qv::grt_mod[0].slot_number, 10);
  EXPECT_EQ(qv::grt_mod[2].slot_number, 12);
}

TEST_F(GrtInit, SettingsFileFailures) {
  // A missing base section and a missing file share the code -1. A wrong word at the start of the
  // file has its own code, -2.
  EXPECT_EQ(qv::GRT_init(WriteFile("nobase.ini", "GRT100\n[GRT_MODULE1]\nACTIVE = 1\n").c_str()), -1);
  EXPECT_EQ(qv::GRT_init(WriteFile("word.ini", "TRV300\n[GRT_BASE]\n").c_str()), -2);
  EXPECT_EQ(qv::GRT_init((dir_ / "missing.ini").c_str()), -1);
  // SIMULATION 5 is ignored: the mode stays hardware (no card here: -5).
  EXPECT_EQ(qv::GRT_init(Ini("SIMULATION = 5", {{0, "ACTIVE = 1"}}).c_str()), -5);
  EXPECT_EQ(qv::GRT_get_mode(), 0);
  EXPECT_EQ(qv::grt_err, -5);
  // Nothing active.
  EXPECT_EQ(qv::GRT_init(Ini("SIMULATION = 100", {{0, "ACTIVE = 0"}}).c_str()), -5);
}

TEST_F(GrtInit, OverlongLineIsADamagedFile) {
  // A line longer than the reader takes, before the base section or before a
  // later module section: what lies behind it cannot be seen.
  const std::string longline = "; " + std::string(400, 'x');
  // substr(16) cuts off as many characters as "GRT100 settings\n" has, because that line is
  // already written in front of the long one.
  const std::string before_base = WriteFile(
      "a.ini", "GRT100 settings\n" + longline + "\n" + grttest::IniText("SIMULATION = 100", {{0, "GRT_ACTIVE = 1"}}).substr(16));
  EXPECT_EQ(qv::GRT_init(before_base.c_str()), GRT_READ_STR);
  const std::string before_module =
      Ini("SIMULATION = 100\n" + longline, {{0, "GRT_ACTIVE = 1"}, {1, "GRT_ACTIVE = 1"}});
  EXPECT_EQ(qv::GRT_init(before_module.c_str()), GRT_READ_STR);
  // Module 0 was requested in the file, yet it must not stay active after a failed read.
  EXPECT_EQ(qv::GRT_test_if_active(0), 0);
  // The same file without the long line is fine.
  EXPECT_EQ(qv::GRT_init(Ini("SIMULATION = 100", {{0, "GRT_ACTIVE = 1"}}).c_str()), 0);
}

TEST_F(GrtInit, PresetIsConsumedOnce) {
  // Asks for three modules starting with the second, counted from one, which gives the indices 1
  // to 3.
  qv::GRT_force_mode(100, 3, 2);
  EXPECT_EQ(qv::GRT_init(nullptr), 0);
  EXPECT_EQ(qv::GRT_get_mode(), 100);
  for (int m = 0; m < 8; m++) {
    const bool on = m >= 1 && m <= 3;
    EXPECT_EQ(qv::GRT_test_if_active(static_cast<int16_t>(m)), on ? 1 : 0) << m;
    EXPECT_EQ(qv::grt_mod[m].slot_number, on ? m + 10 : -1) << m;
  }
  // All three preset values are back at their idle state, so the next initialisation cannot pick
  // them up again.
  EXPECT_EQ(qv::forced_mode, -1);
  EXPECT_EQ(qv::forced_no_of_modules, 0);
  EXPECT_EQ(qv::forced_first_module, -1);
  // Without a preset and without a file only module 0 is active, all zero.
  qv::GRT_force_mode(100, 0, 0);
  EXPECT_EQ(qv::GRT_init(""), 0);
  for (int m = 0; m < 8; m++) EXPECT_EQ(qv::GRT_test_if_active(static_cast<int16_t>(m)), m == 0 ? 1 : 0);
  Grtdata zero{};
  zero.active = 1;
  // Comparing the whole record also catches a non-zero value in a field that no other check names.
  EXPECT_EQ(std::memcmp(&qv::grt[0], &zero, sizeof zero), 0);
  // A missing base section returns before the preset is used.
  qv::GRT_force_mode(100, 0, 0);
  EXPECT_EQ(qv::GRT_init(WriteFile("nobase.ini", "GRT100\n").c_str()), -1);
  // The preset is still pending after the failed call.
  EXPECT_EQ(qv::forced_mode, 100);
}

TEST_F(GrtInit, BusIndexSelectsFromTheSortedBusList) {
  StartBus({Card("b5", 5, 3, 0xD000, "GR1"), Card("b2", 2, 3, 0xD100, "GR2")});
  // The sorted bus list is {2, 5}, so index 1 means bus 5 for both modules. Module 1 is the card
  // on bus 2 and drops out. With the list in the order of the cards, {5, 2}, the result would be
  // the reverse.
  const std::string ini =
      Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1\nPCI_BUS_NO = 1"}, {1, "GRT_ACTIVE = 1\nPCI_BUS_NO = 1"}});
  EXPECT_EQ(qv::GRT_init(ini.c_str()), 0);
  // Module 0 is the card on bus 5 (serial 1), the second bus of the list.
  EXPECT_EQ(qv::grt_mod[0].bus_number, 5);
  EXPECT_EQ(qv::GRT_test_if_active(0), 1);
  EXPECT_EQ(qv::GRT_test_if_active(1), 0);
  EXPECT_TRUE(Fake("b5")->InUse());
  EXPECT_FALSE(Fake("b2")->InUse());
}

TEST_F(GrtInit, ModuleHeldByAnotherProgram) {
  StartBus({Card("c0", 1, 4, 0xD000, "GR1")});
  // Another process holds the card: its mark is in the card's state file.
  qv::kit::FakeBridge* br = bus_->bridge("c0");
  // The bit is ORed in, so that the other bits at this offset keep their values.
  br->Poke(0x50, br->Peek(0x50) | 0x80);
  EXPECT_EQ(qv::GRT_init(Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}}).c_str()), 0);
  // A held card does not fail the whole call. The module alone carries the refusal, -4 in init and
  // -1 in in_use, and its bridge is closed again.
  EXPECT_EQ(qv::grt_mod[0].init, -4);
  EXPECT_EQ(qv::grt_mod[0].in_use, -1);
  EXPECT_EQ(qv::GRT_test_if_active(0), 0);
  EXPECT_EQ(qv::grt_priv[0].plx_handle, nullptr);
  // Forcing takes it.
  const int16_t use[8] = {1};
  // The second argument, 1, overrides the foreign mark. The return value is the mode now in force,
  // 0 for hardware.
  EXPECT_EQ(qv::GRT_set_mode(0, 1, use), 0);
  EXPECT_EQ(qv::grt_mod[0].in_use, 1);
  EXPECT_EQ(qv::grt_mod[0].init, 0);
  EXPECT_TRUE(Fake("c0")->InUse());
  // Close gives it back.
  EXPECT_EQ(qv::GRT_close(), 2);
  EXPECT_FALSE(Fake("c0")->InUse());
}

TEST_F(GrtInit, BadEepromSumLeavesTheModuleInUse) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  d.eeprom = "bad_data_sum";
  StartBus({d});
  EXPECT_EQ(qv::GRT_init(Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}}).c_str()), 0);
  // Unlike a held card, a wrong checksum is only reported, as -2. The module stays active and
  // owned, with its outputs off.
  EXPECT_EQ(qv::grt_mod[0].init, -2);
  EXPECT_EQ(qv::grt_mod[0].in_use, 1);
  EXPECT_EQ(qv::GRT_test_if_active(0), 1);
  EXPECT_TRUE(Fake("c0")->InUse());
  EXPECT_TRUE(Fake("c0")->AllOff());
}

TEST_F(GrtInit, QueriesBeforeAndAfterInit) {
  _GRTModInfo info;
  // The fill pattern makes sure that the values checked below were written by the call and were
  // not there before.
  std::memset(&info, 0x55, sizeof info);
  EXPECT_EQ(qv::GRT_get_module_info(0, &info), 0);
  EXPECT_EQ(info.module_type, -1);
  EXPECT_EQ(info.bus_number, -1);
  EXPECT_EQ(info.slot_number, -1);
  EXPECT_EQ(info.init, -1);
  EXPECT_EQ(info.in_use, 0);
  EXPECT_EQ(info.serial_no[0], '\0');
  // Module numbers run from 0 to 7, so 8 is the first illegal one. The code is both returned and
  // kept in grt_err.
  EXPECT_EQ(qv::GRT_test_if_active(8), -6);
  EXPECT_EQ(qv::grt_err, -6);
  EXPECT_EQ(qv::GRT_get_init_status(-1, nullptr), -6);
  EXPECT_EQ(qv::GRT_get_module_info(8, &info), -6);

  StartBus({Card("c0", 1, 4, 0xD000, "GR42")});
  EXPECT_EQ(qv::GRT_init(Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}}).c_str()), 0);
  EXPECT_EQ(qv::GRT_get_module_info(0, &info), 0);
  EXPECT_EQ(info.module_type, 100);
  EXPECT_EQ(info.base_adr, 0xD000);
  EXPECT_EQ(info.in_use, 1);
  EXPECT_STREQ(info.serial_no, "GR42");
  // Starts at a value other than 0, so that the 0 expected below must come from the call.
  int16_t st = 5;
  EXPECT_EQ(qv::GRT_get_init_status(0, &st), 0);
  EXPECT_EQ(st, 0);
  // The base address is also entered in the parameter record of the module.
  EXPECT_EQ(qv::grt[0].base_adr, 0xD000);
}

}  // namespace
