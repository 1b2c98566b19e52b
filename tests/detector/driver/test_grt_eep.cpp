// EEPROM data, serial numbers and gain/HV limits on the fake card's bridge EEPROM.
#include <cstring>
#include <string>

#include "platform/rt/rt_registry.h"
#include "tests/detector/driver/grt_test_util.h"

namespace {

using grttest::Card;
using grttest::GrtFixture;
using qv::fakes::GrtDac;

// Runs the driver's EEPROM calls against a fake card and checks both the return codes and the
// bytes left in the EEPROM. A test describes a card, starts it, calls the driver, then reads back
// through the driver or through the helpers here, which look straight at the fake. Two blocks
// share the EEPROM, each with an 8-bit sum of 0x55: the limits in bytes 100, 101 and 127, and the
// serial number and date in bytes 102 to 126. Writing one block has to leave the other's bytes
// alone.
class GrtEep : public GrtFixture {
 protected:
  // Byte i of the bridge EEPROM as the fake holds it.
  uint8_t Byte(int i) {
    // The fake stores 16-bit words, so an even byte is the low half and an odd byte the high half:
    // Byte(101) is the upper half of word 50.
    const std::vector<uint16_t> w = bus_->bridge("c0")->EepromWords();
    return static_cast<uint8_t>(i % 2 ? w[i / 2] >> 8 : w[i / 2]);
  }
  // Both ends are included, and only the low 8 bits of the sum are kept.
  unsigned Sum(int from, int to) {
    unsigned s = 0;
    for (int i = from; i <= to; i++) s += Byte(i);
    return s & 0xFF;
  }
  // Looks at the commands since the last ClearTraces, so a test clears the trace before the call
  // it wants to judge. The write enable EWEN counts too: a refused call must not even unlock the
  // EEPROM.
  bool AnyWriteCommand() {
    for (const std::string& c : bus_->bridge("c0")->EepromCommands())
      if (c.rfind("WRITE", 0) == 0 || c == "EWEN") return true;
    return false;
  }
};

TEST_F(GrtEep, BlankEeprom) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  d.eeprom = "blank";
  BringUp(d);
  EXPECT_EQ(qv::grt_mod[0].init, -2);
  _GRT_EEP_Data e;
  EXPECT_EQ(qv::GRT_get_eeprom_data(0, &e), -12);
  EXPECT_EQ(qv::grt_err, -12);
  // Without a readable EEPROM both limits fall back to 100, so the gains stay usable although init
  // reports -2.
  int16_t lim = 0;
  EXPECT_EQ(qv::GRT_get_gain_HV_limit(0, 0, &lim), 0);
  EXPECT_EQ(lim, 100);
  EXPECT_EQ(qv::GRT_get_gain_HV_limit(0, 1, &lim), 0);
  EXPECT_EQ(lim, 100);
}

TEST_F(GrtEep, ReadsTheDataBlock) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR123"));
  _GRT_EEP_Data e;
  // Filled with 'x' so that the string comparisons pass only if the call itself writes the
  // terminators.
  std::memset(&e, 'x', sizeof e);
  EXPECT_EQ(qv::GRT_get_eeprom_data(0, &e), 0);
  EXPECT_STREQ(e.serial_no, "GR123");
  EXPECT_STREQ(e.date, "01.02.2020");
  EXPECT_EQ(qv::GRT_get_eeprom_data(0, nullptr), 0);
  EXPECT_EQ(qv::GRT_get_eeprom_data(1, &e), -8);
}

TEST_F(GrtEep, WritesNeedTheAccessCode) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR1"));
  _GRT_EEP_Data e{};
  std::snprintf(e.serial_no, sizeof e.serial_no, "%s", "NEW1");
  bus_->bridge("c0")->ClearTraces();
  EXPECT_EQ(qv::GRT_write_eeprom_data(0, 1234, &e), -13);
  EXPECT_EQ(qv::grt_err, -13);
  EXPECT_FALSE(AnyWriteCommand());
  EXPECT_EQ(qv::GRT_write_eeprom_data(0, 5927, &e), 0);  // the default code
  EXPECT_TRUE(AnyWriteCommand());

  // A configured code replaces the default; it compares as 16 bits.
  ASSERT_EQ(qv::RegWriteULong(qv::HKEY_LOCAL_MACHINE, "Software\\QV", "EepromAccessCode", 0x10000 + 1234), 0);
  // 0x10000 + 1234 keeps 1234 as its low 16 bits, so 1234 is accepted, and the default is refused
  // as soon as a code is configured.
  EXPECT_EQ(qv::GRT_write_eeprom_data(0, 5927, &e), -13);
  EXPECT_EQ(qv::GRT_write_eeprom_data(0, 1234, &e), 0);
}

TEST_F(GrtEep, DataWriteCutsTextsAndKeepsTheLimitSum) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  d.limit_c1 = 70;
  BringUp(d);
  // Bytes 126 and 127 are the two halves of word 63 but belong to different blocks: 126 closes the
  // data sum, 127 the limit sum. A data write therefore has to carry the old upper half of that
  // word along.
  const uint8_t b100 = Byte(100), b101 = Byte(101), b127 = Byte(127);
  _GRT_EEP_Data e{};
  std::memcpy(e.serial_no, "ABCDEFGHIJKL", 12);  // no terminator in the field
  std::snprintf(e.date, sizeof e.date, "%s", "24.12.2026");
  EXPECT_EQ(qv::GRT_write_eeprom_data(0, 5927, &e), 0);
  EXPECT_STREQ(e.serial_no, "ABCDEFGHIJK");  // refreshed as written
  EXPECT_STREQ(qv::grt_mod[0].serial_no, "ABCDEFGHIJK");
  // The serial number takes bytes 102 to 113. Twelve letters without a terminator are cut to
  // eleven, and byte 113 becomes the NUL.
  EXPECT_EQ(Byte(102 + 11), 0);
  EXPECT_EQ(Sum(102, 126), 0x55u);
  EXPECT_EQ(Byte(100), b100);
  EXPECT_EQ(Byte(101), b101);
  EXPECT_EQ(Byte(127), b127);
  _GRT_EEP_Data back;
  EXPECT_EQ(qv::GRT_get_eeprom_data(0, &back), 0);
  EXPECT_STREQ(back.serial_no, "ABCDEFGHIJK");
  EXPECT_STREQ(back.date, "24.12.2026");
}

TEST_F(GrtEep, LimitWriteKeepsTheDataSum) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR1"));
  // The reverse case of the shared word 63: the new limit sum goes into its upper half, and byte
  // 126, the data sum, must survive.
  const uint8_t b126 = Byte(126);
  int16_t v = 60;
  EXPECT_EQ(qv::GRT_set_gain_HV_limit(0, 1, &v), 0);
  EXPECT_EQ(v, 60);
  EXPECT_EQ(Byte(101), 60);
  EXPECT_EQ(Byte(126), b126);
  EXPECT_EQ((Byte(100) + Byte(101) + Byte(127)) & 0xFF, 0x55);
  EXPECT_EQ(Sum(102, 126), 0x55u);
  int16_t got = 0;
  EXPECT_EQ(qv::GRT_get_gain_HV_limit(0, 1, &got), 0);
  EXPECT_EQ(got, 60);
}

TEST_F(GrtEep, LoweringTheLimitLowersTheGain) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR1"));
  ASSERT_EQ(qv::GRT_set_parameter(0, 5, 0, 80), 0);
  ASSERT_EQ(qv::GRT_set_parameter(0, 13, 0, 80), 0);
  // Index 1 is the limit of connector 3, so the C3 gain in the record drops from 80 to 50 while
  // the C1 gain stays at 80.
  int16_t v = 50;
  EXPECT_EQ(qv::GRT_set_gain_HV_limit(0, 1, &v), 0);
  EXPECT_FLOAT_EQ(qv::grt[0].C3_GAIN_HV, 50.0f);
  EXPECT_EQ(card_->DacCode(GrtDac::kC3Gain), 0);  // outputs off: the card is not touched
  EXPECT_FLOAT_EQ(qv::grt[0].C1_GAIN_HV, 80.0f);

  ASSERT_EQ(qv::GRT_enable_outputs(0, 1), 0);
  // Gain codes are gain * 4095 / 100: 80 gives 3276. With the outputs now on, the lower limit of
  // 40 reaches the DAC at once as 1638.
  EXPECT_EQ(card_->DacCode(GrtDac::kC1Gain), 3276);
  v = 40;
  EXPECT_EQ(qv::GRT_set_gain_HV_limit(0, 0, &v), 0);
  EXPECT_FLOAT_EQ(qv::grt[0].C1_GAIN_HV, 40.0f);
  EXPECT_EQ(card_->DacCode(GrtDac::kC1Gain), 1638);
}

TEST_F(GrtEep, LimitArgumentsAndSignedLimits) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  d.limit_c1 = -56;  // as a stored EEPROM may hold it
  BringUp(d);
  int16_t v = 0;
  EXPECT_EQ(qv::GRT_get_gain_HV_limit(0, 0, &v), 0);
  EXPECT_EQ(v, -56);
  // A negative limit is read back signed, not as 200. A requested gain of 30 is then held at 0
  // rather than at the negative limit.
  EXPECT_EQ(qv::GRT_set_parameter(0, 5, 1, 30), 0);
  EXPECT_FLOAT_EQ(qv::grt[0].C1_GAIN_HV, 0.0f);

  bus_->bridge("c0")->ClearTraces();
  // 200 would turn into -56 if it were narrowed to a byte before the range check. All three values
  // must be refused before a single EEPROM command goes out.
  for (int16_t bad : {int16_t{200}, int16_t{-1}, int16_t{101}}) {
    v = bad;
    EXPECT_EQ(qv::GRT_set_gain_HV_limit(0, 0, &v), -15) << bad;
  }
  EXPECT_TRUE(bus_->bridge("c0")->EepromCommands().empty());
  EXPECT_EQ(qv::GRT_get_gain_HV_limit(0, 2, &v), -15);
  EXPECT_EQ(qv::GRT_get_gain_HV_limit(0, 0, nullptr), -15);
  EXPECT_EQ(qv::GRT_set_gain_HV_limit(0, -1, &v), -15);
  EXPECT_EQ(qv::grt_err, -15);
  EXPECT_EQ(qv::GRT_get_gain_HV_limit(8, 0, &v), -6);
}

TEST_F(GrtEep, SerialNumbers) {
  qv::fakes::GrtCardDesc ab = Card("ab", 1, 3, 0xD000, "AB");
  qv::fakes::GrtCardDesc um = Card("um", 1, 5, 0xD100, "GR5");
  um.unmapped = true;
  qv::fakes::GrtCardDesc bad = Card("bad", 1, 7, 0xD200, "GR6");
  bad.open_fault = {{"status", "0x2000001C"}};
  StartBus({Card("num", 1, 2, 0xD300, "AB12345"), ab, um, bad});
  qv::reset_detector_globals();
  qv::plx_open_options = 16;
  struct Case {
    int scan_index;  // the cards in scan order: slots 2, 3, 5, 7
    int16_t result;
    uint32_t number;
    const char* text;
  };
  // A text with digits yields the number; one without digits gives -1, a card whose EEPROM can't
  // be read -10, and one that can't be opened -16. Number and text are compared only for results
  // of 0 or more.
  const Case cases[] = {{0, 1, 12345, "AB12345"}, {1, -1, 0, "AB"}, {2, -10, 0, ""}, {3, -16, 0, ""}};
  uint32_t nums[8];
  ASSERT_EQ(qv::P9050_CountQVCards(0x10B5, 0x9050, 0x120610B5, nums, nullptr), 4u);
  for (const Case& c : cases) {
    // The lookup finds its card through cardNum, which is filled by hand here because no scan has
    // run yet.
    qv::cardNum[c.scan_index] = nums[c.scan_index];
    char text[12] = {};
    uint32_t n = 77;
    EXPECT_EQ(qv::get_grt_serial_number(c.scan_index, &n, text), c.result) << c.scan_index;
    if (c.result >= 0) {
      EXPECT_EQ(n, c.number) << c.scan_index;
      EXPECT_STREQ(text, c.text) << c.scan_index;
    }
    EXPECT_EQ(qv::grt_priv[c.scan_index].plx_handle, nullptr);  // opened and closed again
  }
  EXPECT_EQ(qv::grt_mod[3].init, -3);
  // The scan keeps only texts with a number.
  qv::scan_detector_pci_cards();
  // After the scan AB12345 sits at module 3, although the plain count had that card at index 0.
  // Don't take the one index for the other.
  EXPECT_STREQ(qv::grt_mod[0].serial_no, "");
  EXPECT_STREQ(qv::grt_mod[3].serial_no, "AB12345");
}

TEST_F(GrtEep, NeverReadyEepromFailsTheWrite) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  d.eeprom_never_ready = true;
  BringUp(d);
  _GRT_EEP_Data e{};
  std::snprintf(e.serial_no, sizeof e.serial_no, "%s", "GR9");
  // Data and limit writes both have to report the EEPROM that never becomes ready as -11, instead
  // of waiting forever or returning success.
  EXPECT_EQ(qv::GRT_write_eeprom_data(0, 5927, &e), -11);
  EXPECT_EQ(qv::grt_err, -11);
  int16_t v = 50;
  EXPECT_EQ(qv::GRT_set_gain_HV_limit(0, 0, &v), -11);
}

TEST_F(GrtEep, EepromAccessAndTheInUseMarkLeaveEachOtherAlone) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR1"));
  ASSERT_TRUE(card_->InUse());
  _GRT_EEP_Data e{};
  std::snprintf(e.serial_no, sizeof e.serial_no, "%s", "GR2");
  EXPECT_EQ(qv::GRT_write_eeprom_data(0, 5927, &e), 0);
  int16_t v = 90;
  EXPECT_EQ(qv::GRT_set_gain_HV_limit(0, 0, &v), 0);
  EXPECT_TRUE(card_->InUse());
  // A copy of the whole EEPROM, compared again after the mark has been switched off and on, so a
  // stray change to any word would show.
  const std::vector<uint16_t> words = bus_->bridge("c0")->EepromWords();
  qv::set_bridge_ctrl_bit(0, 0);
  EXPECT_FALSE(card_->InUse());
  qv::set_bridge_ctrl_bit(0, 1);
  EXPECT_TRUE(card_->InUse());
  EXPECT_EQ(bus_->bridge("c0")->EepromWords(), words);
}

TEST_F(GrtEep, SimulatedEepromData) {
  qv::GRT_force_mode(100, 3, 1);
  ASSERT_EQ(qv::GRT_init(nullptr), 0);
  _GRT_EEP_Data e;
  EXPECT_EQ(qv::GRT_get_eeprom_data(2, &e), 0);
  // Module 2 is the last of the three forced modules. Its limits start at 100 and are kept per
  // connector: setting index 0 to 70 leaves index 1 at 100.
  EXPECT_STREQ(e.serial_no, "8100000003");
  EXPECT_STREQ(e.date, "17.10.2001");
  int16_t v = 70;
  EXPECT_EQ(qv::GRT_set_gain_HV_limit(2, 0, &v), 0);
  EXPECT_EQ(qv::GRT_get_gain_HV_limit(2, 0, &v), 0);
  EXPECT_EQ(v, 70);
  EXPECT_EQ(qv::GRT_get_gain_HV_limit(2, 1, &v), 0);
  EXPECT_EQ(v, 100);
}

}  // namespace
