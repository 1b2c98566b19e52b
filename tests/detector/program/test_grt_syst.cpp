// Module parameter sets, the system initialisation and the path of every
// parameter change to the driver, in simulation and on the fake card.
#include <cstring>

#include "tests/detector/program/grt_prog_util.h"

namespace {

using grtprog::CountMessages;
using grtprog::F;
using grtprog::I;
using grtprog::S;
using grttest::Card;
using qv::fakes::GrtDac;

class GrtSyst : public grtprog::ProgFixture {};

TEST_F(GrtSyst, ParameterTable) {
  struct Row {
    const char* key;
    char type;
    double min, max;
  };
  // The position of a row is the parameter id: the loop compares the key string, the table entry
  // and the type reported by module 0's set under the same index. A row out of place therefore
  // fails even if its contents are right.
  const Row want[16] = {
      {"MP_SN", 'S', 0, 0},           {"MP_C1_P5", 'B', 0, 1},        {"MP_C1_M5", 'B', 0, 1},
      {"MP_C1_P12", 'B', 0, 1},       {"MP_C1_GAIN_HV", 'F', 0, 100}, {"MP_C2_P5", 'B', 0, 1},
      {"MP_C2_M5", 'B', 0, 1},        {"MP_C2_P12", 'B', 0, 1},       {"MP_DIGOUT", 'I', 0, 255},
      {"MP_C3_COOLING", 'B', 0, 1},   {"MP_C3_COOLVOLT", 'F', 0, 5},  {"MP_C3_COOLCURR", 'F', 0, 2},
      {"MP_C3_GAIN_HV", 'F', 0, 100}, {"MP_C3_P5", 'B', 0, 1},        {"MP_C3_M5", 'B', 0, 1},
      {"MP_C3_P12", 'B', 0, 1},
  };
  for (int id = 0; id < 16; ++id) {
    SCOPED_TRACE(id);
    EXPECT_STREQ(qv::modparm_strings[id], want[id].key);
    // Copies: the rows are packed.
    const char type = qv::module_par_table[id].type;
    const int discrete = qv::module_par_table[id].discrete;
    const double min = qv::module_par_table[id].min, max = qv::module_par_table[id].max;
    const double dflt = qv::module_par_table[id].dflt;
    EXPECT_EQ(type, want[id].type);
    EXPECT_EQ(discrete, -1);
    EXPECT_EQ(dflt, 0.0);
    // A text parameter has no range to check, so the zeros in its row are only fillers.
    if (want[id].type != 'S') {
      EXPECT_EQ(min, want[id].min);
      EXPECT_EQ(max, want[id].max);
    }
    EXPECT_EQ(qv::parameter_type(qv::g_grt.mod[0], id), want[id].type);
  }
  EXPECT_EQ(qv::g_grt.mod[7]->count, 16);
  EXPECT_STREQ(qv::read_module_parameter(0, qv::MP_SN).text, "");
}

TEST_F(GrtSyst, TwoSimulatedModulesFillBothSets) {
  // The keys are given once and both modules must end up with them; C1_P5 is not among them, so it
  // is expected to read 0.
  ASSERT_EQ(InitSim({0, 1}, "C1_GAIN_HV = 42.5\nC2_DIGOUT = 200\nC3_COOLING = 1\nC3_P12V = 1"), 0);
  EXPECT_EQ(qv::g_grt.module_type_text, "GRT-100");
  EXPECT_EQ(qv::g_grt.use_grt_eeprom, 1);
  EXPECT_EQ(qv::g_grt.no_of_active_grt, 2);
  EXPECT_EQ(qv::g_grt.total_no_of_grt, 2);
  EXPECT_EQ(qv::g_grt.mod_no, 0);
  EXPECT_EQ(qv::hardware, 0);
  for (int16_t m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(qv::g_grt.act_mod[m], 1);
    EXPECT_FLOAT_EQ(qv::read_module_parameter(m, qv::MP_C1_GAIN_HV).f, 42.5f);
    EXPECT_EQ(qv::read_module_parameter(m, qv::MP_DIGOUT).i, 200);
    EXPECT_EQ(qv::read_module_parameter(m, qv::MP_C3_COOLING).i, 1);
    EXPECT_EQ(qv::read_module_parameter(m, qv::MP_C3_P12).i, 1);
    EXPECT_EQ(qv::read_module_parameter(m, qv::MP_C1_P5).i, 0);
  }
  EXPECT_EQ(qv::g_grt.act_mod[2], 0);
  EXPECT_TRUE(grtprog::Messages().empty());
}

TEST_F(GrtSyst, SettingsFileErrorsAreNamedAndGiveMinusFive) {
  EXPECT_EQ(qv::init_system((dir_ / "missing.ini").c_str()), -5);
  EXPECT_EQ(CountMessages("GRT_OPEN_FILE"), 1);
  grtprog::Messages().clear();
  EXPECT_EQ(qv::init_system(WriteFile("bad.ini", "not a settings file\n").c_str()), -5);
  EXPECT_EQ(CountMessages("GRT_FILE_NVALID"), 1);
}

TEST_F(GrtSyst, ModuleHeldElsewhereIsLeftOut) {
  StartBus({Card("a", 1, 3, 0xD000, "GR1"), Card("b", 1, 5, 0xD100, "GR2")});
  qv::kit::FakeBridge* br = bus_->bridge("b");
  // Only bit 7 is added and the rest of the register is kept. It has to be set before init_system,
  // which then counts card b but does not activate it: two modules in total, one active.
  br->Poke(0x50, br->Peek(0x50) | 0x80);
  // The call returns -1 although module 0 is up, so a negative result does not mean that no module
  // can be used.
  EXPECT_EQ(qv::init_system(
                Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}, {1, "GRT_ACTIVE = 1"}}).c_str()),
            -1);
  EXPECT_EQ(qv::hardware, 1);
  EXPECT_EQ(qv::g_grt.total_no_of_grt, 2);
  EXPECT_EQ(qv::g_grt.no_of_active_grt, 1);
  EXPECT_EQ(qv::g_grt.act_mod[0], 1);
  EXPECT_EQ(qv::g_grt.act_mod[1], 0);
}

TEST_F(GrtSyst, FilledSetCarriesTheCardsSerialNumber) {
  StartBus({Card("a", 1, 3, 0xD000, "GR4711")});
  ASSERT_EQ(
      qv::init_system(Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1\nC3_COOLVOLT = 2.5"}}).c_str()),
      0);
  EXPECT_STREQ(qv::read_module_parameter(0, qv::MP_SN).text, "GR4711");
  EXPECT_FLOAT_EQ(qv::read_module_parameter(0, qv::MP_C3_COOLVOLT).f, 2.5f);
}

class GrtSetParam : public grtprog::ProgFixture {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it.
  void Up(int limit_c1 = 100) {
    qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
    // The limit is part of the card's description, so it must be set before the bus is started
    // with it.
    d.limit_c1 = limit_c1;
    StartBus({d});
    ASSERT_EQ(qv::init_system(Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}}).c_str()), 0);
    card_ = Fake("c0");
    ASSERT_NE(card_, nullptr);
  }
};

TEST_F(GrtSetParam, GainIsLimitedAndReachesTheCardOnlyWithOutputsEnabled) {
  Up(80);
  // With the outputs off the request is still limited and stored, 150 becoming 80, but the DAC
  // stays at 0.
  EXPECT_EQ(qv::set_module_parameter(0, qv::MP_C1_GAIN_HV, F(150.0f)), 0);
  EXPECT_FLOAT_EQ(qv::read_module_parameter(0, qv::MP_C1_GAIN_HV).f, 80.0f);
  EXPECT_EQ(card_->DacCode(GrtDac::kC1Gain), 0);
  ASSERT_EQ(qv::GRT_enable_outputs(0, 1), 0);
  // The driver's output switch and the program's own flag are both set here; the second identical
  // call then writes the gain.
  qv::g_grt.out_enabled[0] = 1;
  EXPECT_EQ(qv::set_module_parameter(0, qv::MP_C1_GAIN_HV, F(150.0f)), 0);
  EXPECT_FLOAT_EQ(qv::read_module_parameter(0, qv::MP_C1_GAIN_HV).f, 80.0f);
  // Full scale is 4095, so the code is 0.8 * 4095 = 3276.
  EXPECT_EQ(card_->DacCode(GrtDac::kC1Gain), 3276);  // 80 % of full scale
  // Switches and the digital output are stored as integers.
  EXPECT_EQ(qv::set_module_parameter(0, qv::MP_DIGOUT, I(77)), 0);
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 77);
  EXPECT_EQ(card_->DigitalOutput(), 77);
}

TEST_F(GrtSetParam, CoolerReachesTheCardWithOutputsDisabled) {
  Up();
  // The premise of the test: with the outputs still off, the switch must reach the card and
  // cooling_on must follow it both ways.
  ASSERT_EQ(qv::g_grt.out_enabled[0], 0);
  EXPECT_EQ(qv::set_module_parameter(0, qv::MP_C3_COOLING, I(1)), 0);
  EXPECT_TRUE(card_->Cooler());
  EXPECT_EQ(qv::g_grt.cooling_on[0], 1);
  EXPECT_EQ(qv::set_module_parameter(0, qv::MP_C3_COOLING, I(0)), 0);
  EXPECT_FALSE(card_->Cooler());
  EXPECT_EQ(qv::g_grt.cooling_on[0], 0);
}

TEST_F(GrtSetParam, SerialTextIsStoredOnlyInSimulation) {
  Up();
  // The call returns 0 even where it leaves the card's own number in place, so the result does not
  // tell whether the text was stored.
  EXPECT_EQ(qv::set_module_parameter(0, qv::MP_SN, S("XY99")), 0);
  EXPECT_STREQ(qv::read_module_parameter(0, qv::MP_SN).text, "GR1");
  qv::hardware = 0;
  EXPECT_EQ(qv::set_module_parameter(0, qv::MP_SN, S("XY99")), 0);
  EXPECT_STREQ(qv::read_module_parameter(0, qv::MP_SN).text, "XY99");
}

TEST_F(GrtSetParam, InactiveModuleIsReportedAndTheValueKept) {
  ASSERT_EQ(InitSim({0}), 0);
  // The error does not undo the change: 9 is limited to 5 and kept in the set of module 3.
  EXPECT_EQ(qv::set_module_parameter(3, qv::MP_C3_COOLVOLT, F(9.0f)), -8);
  EXPECT_EQ(qv::g_grt.grt_error, -8);
  EXPECT_EQ(CountMessages("GRT_NOT_ACTIVE"), 1);
  EXPECT_FLOAT_EQ(qv::read_module_parameter(3, qv::MP_C3_COOLVOLT).f,
                  5.0f);                                 // the descriptor's limit
  EXPECT_EQ(qv::set_module_parameter(0, 16, I(1)), -3);  // unknown id: the set's own refusal
  // Module 9 is refused by its number with -6, a different error from the -8 of a module that
  // exists but is not active.
  EXPECT_EQ(qv::set_module_parameter(9, qv::MP_C1_P5, I(1)), -6);
  EXPECT_EQ(CountMessages("GRT_MOD_NO"), 1);
}

}  // namespace
