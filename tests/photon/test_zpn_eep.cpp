// EEPROM layouts, checksums and model refinement, the I2C transactions of
// the module EEPROM, adjust-data save round trips with faults, the DITH
// board, and serial numbers.
#include <clocale>
#include <cstring>

#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCardJson;
using qv::fakes::ZpnCardJsonBridgeEeprom;
using qv::fakes::ZpnEepromImage;
using qv::fakes::ZpnEepromKind;
using qv::fakes::ZpnEepromText;

// Only the model and serial are set here; the other fields keep the struct's defaults, which the
// tests rely on, such as the 100 that the parse test finds in dac[0].
ZpnEepromText Text(const std::string& model, const std::string& serial = "S1") {
  ZpnEepromText t;
  t.model = model;
  t.serial = serial;
  return t;
}

// Each image is parsed in the layout chosen by the two_tdc argument. The long layout has two byte
// sums, over 138 and over 89 bytes, and one that holds is enough for status 0. The option is
// reported only when the long sum holds, so a block accepted through the short sum gives 0
// although the image was built from option 2.
TEST(ZpnEepromParse, ChecksumsAndLayouts) {
  ZpnEepromText t = Text("ZPN-150");
  t.option = 2;
  t.factors[0] = "1.25";
  t.factors[1] = "abcd";
  t.factors[2] = "inf ";
  t.factors[3] = " 0.5";
  t.factors[4] = "-2.0";
  struct Case {
    std::vector<uint8_t> image;
    bool two_tdc;
    int16_t status;
    int option;
  };
  // The images built with a third argument of true show the difference between the layouts: the
  // long one still parses through its short sum, while the two-TDC one has no second sum to fall
  // back on and gives -6.
  const Case cases[] = {
      {ZpnEepromImage(ZpnEepromKind::kLong, t), false, 0, 2},
      {ZpnEepromImage(ZpnEepromKind::kShort, t), false, 0, 0},  // long sum 0x54, short holds
      {ZpnEepromImage(ZpnEepromKind::kLong, t, true), false, 0, 0},
      {ZpnEepromImage(ZpnEepromKind::kTwoTdc, t), true, 0, 0},
      {ZpnEepromImage(ZpnEepromKind::kTwoTdc, t, true), true, -6, 0},
  };
  for (const Case& c : cases) {
    ZpnEepromInfo info{};
    EXPECT_EQ(zpn_parse_eeprom(c.image.data(), static_cast<int>(c.image.size()), c.two_tdc, &info),
              c.status);
    EXPECT_EQ(info.option, c.option);
    // The texts are filled in even when the status is -6, as the last case shows, so a caller has
    // to judge by the status and not by a plausible model name.
    EXPECT_STREQ(info.model, "ZPN-150");
  }
  // Neither sum holds.
  std::vector<uint8_t> bad = ZpnEepromImage(ZpnEepromKind::kLong, t);
  // Byte 10 lies inside both summed ranges, so changing one bit shifts both sums by 0x40 and
  // neither can still be 0x55. The call also shows that a null info is accepted.
  bad[10] ^= 0x40;
  EXPECT_EQ(zpn_parse_eeprom(bad.data(), 138, false, nullptr), -6);
  // Factors: "%4f" without the locale; no number or a non-finite one keeps 1.0.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  ZpnEepromInfo info{};
  std::vector<uint8_t> good = ZpnEepromImage(ZpnEepromKind::kLong, t);
  ASSERT_EQ(zpn_parse_eeprom(good.data(), 138, false, &info), 0);
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_FLOAT_EQ(info.factors[0], 1.25f);
  EXPECT_FLOAT_EQ(info.factors[1], 1.0f);
  EXPECT_FLOAT_EQ(info.factors[2], 1.0f);
  EXPECT_FLOAT_EQ(info.factors[3], 0.5f);
  EXPECT_FLOAT_EQ(info.factors[4], -2.0f);
  EXPECT_EQ(info.dac[0], 100);
  // Too short a block is refused, never read past.
  EXPECT_EQ(zpn_parse_eeprom(good.data(), 100, false, &info), -6);
}

TEST(ZpnEepromParse, UnterminatedFieldsStayInside) {
  // Every text field full, no terminator anywhere (the sanitizer build checks the reads).
  std::vector<uint8_t> b(138, 'A');
  // Byte 88 completes the short sum. 88 times 0x41 is 0x1658, so the low byte is 0x58 and byte 88
  // becomes 0xFD, which brings the first 89 bytes to 0x55. The 49 bytes after it add 0x71 and
  // leave the long sum at 0xC6, so this block is accepted through the short sum alone.
  b[88] = static_cast<uint8_t>(0x55 - zpn_eep_sum(b.data(), 88));
  ZpnEepromInfo info{};
  EXPECT_EQ(zpn_parse_eeprom(b.data(), 138, false, &info), 0);
  // The fields are 16 bytes wide in the EEPROM and the parser adds the terminator itself, so info
  // needs room for 17 characters in each text.
  EXPECT_EQ(std::strlen(info.model), 16u);
  EXPECT_EQ(std::strlen(info.serial), 16u);
  EXPECT_EQ(zpn_refine_type_from_model(150, info.model), 150);
  std::vector<uint8_t> y(49, 'B');
  // The 49 bytes of 0x42 add up to 0xA2 in the low byte, not 0x55, hence -6. The date must be
  // terminated all the same.
  EXPECT_EQ(zpn_parse_eeprom(y.data(), 49, true, &info), -6);
  EXPECT_EQ(std::strlen(info.date), 16u);
}

// The result depends on both the current type and the text: a model of another family leaves the
// type alone, as 830 with "ZPN-630" does. The longer suffixes have to be told from their own
// beginnings, so "NXX" gives 182 where "NX" gives 181, and "NX" gives 152 where "N" gives 151.
TEST(ZpnEepromParse, ModelRefinement) {
  struct Case {
    int type;
    const char* model;
    int refined;
  };
  const Case cases[] = {
      {600, "ZPN-630", 630},      {600, "ZPN-600", 600},     {700, "ZPN-730", 730},
      {150, "ZPN-150NX-12", 152}, {150, "ZPN-150NX", 152},   {150, "ZPN-150N", 151},
      {150, "ZPN-150", 150},      {131, "ZPN-130-EMN", 132}, {160, "ZPN-160X", 161},
      {160, "ZPN-160PCIE", 162},  {180, "ZPN-180NXX", 182},  {180, "ZPN-180NX", 181},
      {180, "zpn-180nx", 180},  // case as written
      {830, "ZPN-630", 830},      {140, "ZPN-180NX", 140},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zpn_refine_type_from_model(c.type, c.model), c.refined) << c.model;
}

class ZpnEeprom : public zpntest::ZpnFixture {
 protected:
  // Starts a bus with one card whose module EEPROM holds the image and brings it up as module 0.
  // The type is passed apart from the card model, because the load may refine it later from the
  // model text.
  void OneModuleEep(const char* model, int type, const std::vector<uint8_t>& image,
                    nlohmann::json options = nlohmann::json::object()) {
    options["eeprom"] = image;
    StartBus({ZpnCardJson(model, "c", 1, 2, options)});
    BringUp(0, type);
    set_eep_lines(0);
    card_ = Card("c");
  }
  // Looked up again by each OneModuleEep call, since each call starts a new bus with new cards.
  qv::fakes::ZpnCard* card_ = nullptr;
};

TEST_F(ZpnEeprom, ReadAndWriteTransactions) {
  std::vector<uint8_t> img(512);
  // The pattern repeats every 256 bytes, so the data alone cannot tell the lower half of the
  // EEPROM from the upper one. The device addresses in the bus log below settle that.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7);
  OneModuleEep("zpn600", 600, img);
  uint8_t buf[8] = {};
  // Eight bytes from 0xFC cross the boundary at 0x100. The read is therefore split into four bytes
  // from each half, each with its own address phase and data phase, which makes four log entries.
  ASSERT_EQ(eeprom_read(0, 0xFC, 8, buf), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], static_cast<uint8_t>((0xFC + i) * 7));
  const auto& log = card_->ModuleBus().log;
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].device, 0xA0);
  EXPECT_EQ(log[1].device, 0xA1);
  EXPECT_EQ(log[1].bytes, 4u);
  EXPECT_EQ(log[2].device, 0xA2);  // the upper half
  EXPECT_EQ(log[3].bytes, 4u);
  // 0x1FC + 5 is 0x201, one byte past the 512 that exist. A range that does not fit is refused as
  // a whole, and so is a length of zero.
  EXPECT_EQ(eeprom_read(0, 0x1FC, 5, buf), -1);
  EXPECT_EQ(eeprom_read(0, 0, 0, buf), -1);

  uint8_t data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
  ASSERT_EQ(eeprom_write(0, 0x0E, 20, data), 0);
  // Only a full, aligned block of 16 goes out as one page write; the bytes before and after it are
  // written singly. From 0x0E, 20 bytes become 2 single ones, the page at 0x10, and 2 more at 0x20
  // and 0x21.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0x0E, 1}, {0x0F, 1}, {0x10, 16}, {0x20, 1}, {0x21, 1}};
  EXPECT_EQ(card_->Eeprom().writes, expected);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(card_->Eeprom().Memory()[0x0E + i], 0xC0 + i);
  EXPECT_EQ(eeprom_write(0, 0x1F0, 17, data), -1);
}

// With a last argument of 1 the load also puts the values to use: the factors and DAC bytes reach
// the module's record and the DACs are written, dac[0] first and dac[3] last. The model text turns
// the type from 600 into 630.
TEST_F(ZpnEeprom, LoadAppliesTheAdjustData) {
  ZpnEepromText t = Text("ZPN-630");
  t.dac[0] = 11;
  t.dac[3] = 44;
  t.factors[8] = "2.50";
  OneModuleEep("zpn600", 600, ZpnEepromImage(ZpnEepromKind::kLong, t));
  uint8_t buf[138];
  ASSERT_EQ(load_adjust_para_from_eeprom(0, buf, 1), 0);
  EXPECT_EQ(g_zpn.zpn_mod[0].module_type, 630);
  EXPECT_EQ(Priv(0).dac_start[0], 11);
  EXPECT_FLOAT_EQ(Priv(0).adjust_factors[8], 2.5f);
  ASSERT_FALSE(card_->Dacs().empty());
  EXPECT_EQ(card_->Dacs().front().address, 0x8000u);
  EXPECT_EQ(card_->Dacs().front().value, 11u);
  EXPECT_EQ(card_->Dacs().back().address, 0x2000u);
  EXPECT_EQ(card_->Dacs().back().value, 44u);
  // A caller that wants only the effect may pass no buffer.
  EXPECT_EQ(load_adjust_para_from_eeprom(0, nullptr, 1), 0);
}

TEST_F(ZpnEeprom, The180ReadsItsEepromOnRegister0x38) {
  OneModuleEep("zpn180", 180, ZpnEepromImage(ZpnEepromKind::kLong, Text("ZPN-180NXX")));
  uint8_t buf[138];
  // The last argument is 0 here, and the module type is refined from the text all the same.
  ASSERT_EQ(load_adjust_para_from_eeprom(0, buf, 0), 0);
  EXPECT_EQ(g_zpn.zpn_mod[0].module_type, 182);
}

TEST_F(ZpnEeprom, SaveRoundTripsAndFaultsOnTheModuleEeprom) {
  const std::vector<uint8_t> img = ZpnEepromImage(ZpnEepromKind::kLong, Text("ZPN-700", "R7"));
  struct Case {
    const char* fault;
    int16_t result;
  };
  // The four outcomes are separate codes: a write that is not acknowledged, a read-back that
  // fails, and a read-back whose content does not hold.
  for (const Case& c :
       {Case{"", 0}, Case{"write_nack", -8}, Case{"read_fail", -7}, Case{"corrupt", -6}}) {
    SCOPED_TRACE(c.fault);
    // State and bus are rebuilt for each case, so a fault or a changed byte cannot carry over into
    // the next one.
    zpn_state_reset();
    OneModuleEep("zpn700", 700, img);
    uint8_t buf[138];
    ASSERT_EQ(load_adjust_para_from_eeprom(0, buf, 0), 0);
    buf[48] = 99;  // a new DAC adjust byte; the checksums are the save's to complete
    auto& eep = card_->Eeprom();
    if (std::string(c.fault) == "read_fail") {
      // Every write succeeds, then the device stops answering.
      auto persist = eep.on_commit;
      eep.on_commit = [&eep, persist] {
        persist();
        // Writing 138 bytes from address 0 takes 8 pages of 16 and 10 single bytes, which is 18
        // commits. Raising the fault at the 18th lets the whole write succeed and makes the
        // read-back fail. If the block length or the page size changes, this count has to follow.
        if (eep.writes.size() == 18) eep.fault = "nack";
      };
    } else {
      eep.fault = c.fault;
    }
    EXPECT_EQ(save_adjust_para_in_eeprom(0, buf), c.result);
    if (c.result == 0) {
      EXPECT_EQ(eep.Memory()[48], 99);
      EXPECT_EQ(zpn_eep_sum(eep.Memory().data(), 138), 0x55);
      // Byte 88 completes the short sum and is itself part of the long one, so a save must settle
      // the short sum before it computes the long one.
      EXPECT_EQ(zpn_eep_sum(eep.Memory().data(), 89), 0x55);
    }
    bus_.reset();
  }
}

TEST_F(ZpnEeprom, SaveOnTheBridgeEepromKeepsTheByteAfterAnOddBlock) {
  const std::vector<uint8_t> img =
      ZpnEepromImage(ZpnEepromKind::kTwoTdc, Text("YRD-230 v.1", "T1"));
  StartBus({ZpnCardJsonBridgeEeprom("yrd230", "y", 1, 2, img)});
  BringUp(0, 230);
  auto* bridge = bus_->bridge("y");
  std::vector<uint16_t> words = bridge->EepromWords();
  // The 49-byte block starts at byte 100 and ends at 148, the low half of word 74. The high half,
  // byte 149, belongs to something else, so writing the last word must merge it and not clear it.
  words[(100 + 49) / 2] = 0xAB00 | (words[(100 + 49) / 2] & 0xFF);  // byte 149
  bridge->SetEepromWords(words);
  uint8_t buf[138] = {};
  ASSERT_EQ(load_adjust_para_from_eeprom(0, buf, 0), 0);
  buf[40] = 'X';
  ASSERT_EQ(save_adjust_para_in_eeprom(0, buf), 0);
  words = bridge->EepromWords();
  EXPECT_EQ(words[(100 + 49) / 2] >> 8, 0xAB);
  // Byte 140 is even and therefore sits in the low half of word 70.
  EXPECT_EQ(words[(100 + 40) / 2] & 0xFF, 'X');
  bridge->SetEepromFault(kit::EepromFault::kNeverReady);
  EXPECT_EQ(save_adjust_para_in_eeprom(0, buf), -8);
  EXPECT_NE(load_adjust_para_from_eeprom(0, buf, 0), 0);
}

TEST_F(ZpnEeprom, DithBoard) {
  const std::vector<uint8_t> dith = ZpnEepromImage(ZpnEepromKind::kDith, Text("DITH-1", "D5"));
  struct Case {
    nlohmann::json options;
    int access, load;
  };
  // The access test and the load report separately: a board with a bad checksum still answers the
  // access test with 0, and only the load gives -46. A board that is absent and one whose data
  // line is stuck are told apart by both functions or by the access code.
  const Case cases[] = {
      {{{"dith", true}, {"dith_eeprom", dith}}, 0, 0},
      {{{"dith", true}, {"dith_eeprom", ZpnEepromImage(ZpnEepromKind::kDith, Text("D"), true)}},
       0,
       -46},
      {{{"dith", false}}, -5, -47},
      {{{"dith", true}, {"dith_eeprom", dith}, {"dith_fault", "data_low"}}, -4, -46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump());
    zpn_state_reset();
    StartBus({ZpnCardJson("yrd330", "y", 1, 2, c.options)});
    BringUp(0, 330);
    EXPECT_EQ(test_YRD_DITH_access(0), c.access);
    uint8_t buf[81] = {};
    EXPECT_EQ(YRD_load_adjust_para_from_eeprom(0, buf, 0), c.load);
    if (c.load == 0) {
      EXPECT_EQ(std::memcmp(buf, dith.data(), 81), 0);
      buf[50] = 7;  // inside the second part
      EXPECT_EQ(YRD_save_adjust_para_in_eeprom(0, buf, 1), 0);
      EXPECT_EQ(Card("y")->Dith()->Memory()[50], 7);
      // The save completes the checksum over all 81 bytes; the buffer was passed with a changed
      // byte 50 and the old sum.
      EXPECT_EQ(zpn_eep_sum(Card("y")->Dith()->Memory().data(), 81), 0x55);
      Card("y")->Dith()->fault = "write_nack";
      EXPECT_EQ(YRD_save_adjust_para_in_eeprom(0, buf, 0), -48);
    }
    bus_.reset();
  }
  EXPECT_EQ(YRD_load_adjust_para_from_eeprom(0, nullptr, 0), -1);
}

TEST_F(ZpnEeprom, SerialNumbers) {
  // Simulation: "000" and the module number + 1.
  g_zpn.zpn_hardware = 150;
  g_zpn.zpn_mod[2].module_type = 150;
  char serial[17] = "";
  ASSERT_EQ(get_zpn_serial_number(2, 0, serial, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(serial, "0003");
  EXPECT_FALSE(g_zpn.zpn_priv[2]);  // records it allocated are freed
  // Hardware: the first word of the field, upper case, the card closed again.
  g_zpn.zpn_hardware = 0;
  // Two cards cover the two shapes of the serial field: a word followed by more text, and 16
  // characters without a terminator, which need all 17 bytes of the buffer.
  StartBus({ZpnCardJson(
                "zpn930", "c", 1, 2,
                {{"eeprom", ZpnEepromImage(ZpnEepromKind::kLong, Text("ZPN-930", "ab12 rest"))}}),
            ZpnCardJson("zpn140", "m", 1, 3,
                        {{"eeprom", ZpnEepromImage(ZpnEepromKind::kLong,
                                                   Text("ZPN-140", "ZZZZZZZZZZZZZZZZ"))}})});
  Card("c")->SetInUse(true);
  g_zpn.zpn_mod[0].module_type = 930;
  uint16_t fpga = 0;
  int16_t in_use = 0;
  ASSERT_EQ(get_zpn_serial_number(0, 0, serial, &fpga, &in_use, nullptr, nullptr), 0);
  EXPECT_STREQ(serial, "AB12");
  EXPECT_EQ(fpga, 0x200);
  EXPECT_EQ(in_use, -1);
  // The card was opened for this call only, so no handle and no record may remain afterwards.
  EXPECT_EQ(g_zpn.zpn_hPlx54[0], nullptr);
  EXPECT_FALSE(g_zpn.zpn_priv[0]);
  EXPECT_EQ(kernel_handle_users(), 0);  // its per-call kernel reference went back
  // A full field without terminator; a free 140 loses a master-clock bit it holds.
  Card("m")->SetReg(kSerial, 0x0020);
  g_zpn.zpn_mod[1].module_type = 140;
  ASSERT_EQ(get_zpn_serial_number(1, 0, serial, nullptr, &in_use, nullptr, nullptr), 0);
  EXPECT_STREQ(serial, "ZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(in_use, 0);
  EXPECT_EQ(Card("m")->Reg(kSerial) & 0x20, 0);
  // A card that does not open.
  g_zpn.zpn_mod[3].module_type = 160;
  // No card answers for this module, so the call fails with -27 and leaves -5 as the module's init
  // state.
  EXPECT_EQ(get_zpn_serial_number(3, 5, serial, nullptr, nullptr, nullptr, nullptr), -27);
  EXPECT_EQ(g_zpn.zpn_mod[3].init, -5);
}

}  // namespace

namespace {

class ZpnMasterClock : public zpntest::ZpnFixture {};

// The three cards start with the same bit set, and what happens to it depends on whether the card
// is in use and whether a master is already recorded. The steps share that record, so their order
// matters: the second expects the master that the first one left behind.
TEST_F(ZpnMasterClock, SerialReadSettlesTheMasterClockBits) {
  qv::fakes::ZpnEepromText t;
  t.model = "ZPN-180";
  t.serial = "M1";
  auto img = qv::fakes::ZpnEepromImage(qv::fakes::ZpnEepromKind::kLong, t);
  StartBus({qv::fakes::ZpnCardJson("zpn180", "a", 1, 1, {{"eeprom", img}}),
            qv::fakes::ZpnCardJson("zpn180", "b", 1, 2, {{"eeprom", img}}),
            qv::fakes::ZpnCardJson("zpn180", "c", 1, 3, {{"eeprom", img}})});
  for (const char* n : {"a", "b", "c"}) Card(n)->SetReg(kSerial, 0x2000);
  Card("a")->SetInUse(true);
  Card("b")->SetInUse(true);
  auto& z = qv::g_zpn;
  struct Step {
    int m, card;
    int16_t in_use, master_after;
    bool bit_after;
    const char* name;
  };
  // -1 means that no module is recorded as the master.
  z.master_clk_m_no = -1;
  const Step steps[] = {
      {0, 0, -1, 0, true, "a"},   // held, none recorded: becomes the master
      {1, 1, -1, 0, false, "b"},  // held, a master recorded: its bit is cleared
      {2, 2, 0, 0, false, "c"},   // free: its bit is cleared
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    z.zpn_mod[s.m].module_type = 180;
    // 5 is neither of the possible answers, 0 and -1, so a call that left the variable alone would
    // be noticed.
    int16_t in_use = 5;
    char serial[17];
    ASSERT_EQ(qv::get_zpn_serial_number(s.m, s.card, serial, nullptr, &in_use, nullptr, nullptr),
              0);
    EXPECT_STREQ(serial, "M1");
    EXPECT_EQ(in_use, s.in_use);
    EXPECT_EQ(z.master_clk_m_no, s.master_after);
    EXPECT_EQ((Card(s.name)->Reg(kSerial) & 0x2000) != 0, s.bit_after);
  }
  // The master's card, now free, gives the master up.
  Card("a")->SetInUse(false);
  Card("a")->SetReg(kSerial, 0x2000);
  int16_t in_use = 5;
  // The serial buffer may be null; the clock bits are settled regardless.
  ASSERT_EQ(qv::get_zpn_serial_number(0, 0, nullptr, nullptr, &in_use, nullptr, nullptr), 0);
  EXPECT_EQ(z.master_clk_m_no, -1);
  EXPECT_EQ(Card("a")->Reg(kSerial) & 0x2000, 0);
}

}  // namespace
