// Parameters and hardware control on the fake card, and the simulated states.
#include <vector>

#include "tests/detector/driver/grt_test_util.h"
#include "tests/detector/driver/switch_values.h"

namespace {

using grttest::Card;
using grttest::GrtFixture;
using qv::fakes::GrtCard;
using qv::fakes::GrtDac;
using Access = GrtCard::Access;


// Drives parameters, supplies, DACs and overload states through the driver and compares them with
// what the fake card received, then repeats the state logic on simulated modules. A setting goes
// into the record first and reaches the card only when sending is asked for; the cooler is the
// exception and is written at once. Enabling the outputs sends the record to the card, disabling
// them clears the card but not the record. The GrtSim tests have no card: scripted random numbers
// decide when an overload or current limit appears.
class GrtHard : public GrtFixture {};

TEST_F(GrtHard, DacCodes) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  d.limit_c1 = 80;
  BringUp(d);
  // 150 is held to the card's limit of 80, and 80 * 4095 / 100 is code 3276. Connector 3 has no
  // lowered limit here, so 100 gives the full 4095.
  EXPECT_EQ(qv::GRT_set_parameter(0, 5, 1, 150.0f), 0);
  EXPECT_FLOAT_EQ(qv::grt[0].C1_GAIN_HV, 80.0f);
  EXPECT_EQ(card_->DacCode(GrtDac::kC1Gain), 3276);
  EXPECT_EQ(qv::GRT_set_parameter(0, 13, 1, 100.0f), 0);
  EXPECT_EQ(card_->DacCode(GrtDac::kC3Gain), 4095);
  // The cooler DACs are written whatever send_to_hard says.
  EXPECT_EQ(qv::GRT_set_parameter(0, 11, 0, 0.0f), 0);
  // The cooler voltage DAC runs backwards: 0 gives 4095 and 5 gives 0. 2.5 is 2047.5 before
  // rounding and must come out as 2048.
  EXPECT_EQ(card_->DacCode(GrtDac::kCoolVolt), 4095);
  EXPECT_EQ(qv::GRT_set_parameter(0, 11, 0, 5.0f), 0);
  EXPECT_EQ(card_->DacCode(GrtDac::kCoolVolt), 0);
  EXPECT_EQ(qv::GRT_set_parameter(0, 11, 0, 2.5f), 0);
  EXPECT_EQ(card_->DacCode(GrtDac::kCoolVolt), 2048);
  EXPECT_EQ(qv::GRT_set_parameter(0, 12, 0, 2.0f), 0);
  EXPECT_EQ(card_->DacCode(GrtDac::kCoolCurr), 4095);
  EXPECT_EQ(qv::GRT_set_parameter(0, 12, 0, 9.0f), 0);
  // Cooler current ends at 2.0, which is already code 4095, so 9 is stored as 2.0.
  EXPECT_FLOAT_EQ(qv::grt[0].C3_COOLCURR, 2.0f);
}

TEST_F(GrtHard, SwitchesReachTheCardOnlyWithOutputsEnabled) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR1"));
  // Passes the module's own enable state as the send flag, which is 0 after the start, so the
  // calls below change the record but not the supplies or the gain.
  const int16_t send = qv::grt_priv[0].outputs_enabled;
  ASSERT_EQ(send, 0);
  EXPECT_EQ(qv::GRT_set_parameter(0, 2, send, 1), 0);    // C1 +5 V
  EXPECT_EQ(qv::GRT_set_parameter(0, 14, send, 1), 0);   // C3 +5 V
  EXPECT_EQ(qv::GRT_set_parameter(0, 15, send, 1), 0);   // C3 -5 V
  EXPECT_EQ(qv::GRT_set_parameter(0, 5, send, 40), 0);   // C1 gain
  EXPECT_EQ(qv::GRT_set_parameter(0, 10, send, 1), 0);   // cooler
  EXPECT_EQ(qv::GRT_set_parameter(0, 12, send, 1), 0);   // cooler current
  EXPECT_EQ(qv::grt[0].C1_P5V, 1);
  EXPECT_FALSE(card_->Supplies(1).p5);
  EXPECT_FALSE(card_->Supplies(3).p5);
  EXPECT_EQ(card_->DacCode(GrtDac::kC1Gain), 0);
  EXPECT_TRUE(card_->Cooler());
  // The cooler switch and current arrived although the send flag was 0: 1 out of 2 is half scale,
  // rounded up to 2048.
  EXPECT_EQ(card_->DacCode(GrtDac::kCoolCurr), 2048);

  const uint32_t pulses = card_->ResetPulses();
  EXPECT_EQ(qv::GRT_enable_outputs(0, 1), 0);
  EXPECT_EQ(qv::grt_priv[0].outputs_enabled, 1);
  // Nothing was set again after the calls above, so these supplies and the gain code 1638 for 40
  // come from the record.
  EXPECT_EQ(card_->Supplies(1), (qv::fakes::GrtSupplies{true, false, false}));
  EXPECT_EQ(card_->Supplies(3), (qv::fakes::GrtSupplies{true, true, false}));
  EXPECT_EQ(card_->DacCode(GrtDac::kC1Gain), 1638);
  EXPECT_GT(card_->ResetPulses(), pulses);  // enabling clears the overloads

  EXPECT_EQ(qv::GRT_enable_outputs(0, 0), 0);
  EXPECT_EQ(card_->Supplies(1), qv::fakes::GrtSupplies{});
  EXPECT_EQ(card_->Supplies(3), qv::fakes::GrtSupplies{});
  EXPECT_EQ(card_->DacCode(GrtDac::kC1Gain), 0);
  EXPECT_TRUE(card_->Cooler());  // the cooler stays
  EXPECT_EQ(card_->DacCode(GrtDac::kCoolCurr), 2048);
  // Because the record survives, enabling again can restore the same supplies without the caller
  // repeating the settings.
  EXPECT_EQ(qv::grt[0].C1_P5V, 1);  // the record keeps the settings
}

TEST_F(GrtHard, SwitchValuesOnTheCard) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR1"));
  ASSERT_EQ(qv::GRT_enable_outputs(0, 1), 0);
  for (const grttest::SwitchValue& sv : grttest::kSwitchValues) {
    SCOPED_TRACE(sv.value);
    // Set the other state first, so that every value must change the card.
    ASSERT_EQ(qv::GRT_set_parameter(0, 2, 1, sv.on ? 0.0f : 1.0f), 0);
    ASSERT_EQ(qv::GRT_set_parameter(0, 3, 1, sv.on ? 0.0f : 1.0f), 0);
    // The two supplies use opposite polarity on the card, so a value that is passed on without
    // first being reduced to on or off would show up in at least one of them.
    EXPECT_EQ(qv::GRT_set_parameter(0, 2, 1, sv.value), 0);  // C1 +5 V: on is bit 1 = 0
    EXPECT_EQ(qv::GRT_set_parameter(0, 3, 1, sv.value), 0);  // C1 -5 V: on is bit 2 = 1
    EXPECT_EQ(qv::grt[0].C1_P5V, sv.on);
    EXPECT_EQ(qv::grt[0].C1_M5V, sv.on);
    EXPECT_EQ(card_->Supplies(1).p5, sv.on != 0);
    EXPECT_EQ(card_->Supplies(1).m5, sv.on != 0);
  }
}

TEST_F(GrtHard, ExactWriteSequences) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR1"));
  ASSERT_EQ(qv::GRT_enable_outputs(0, 1), 0);
  ASSERT_EQ(qv::GRT_set_parameter(0, 16, 1, 1), 0);  // C3 +12 V on: B bit 14 = 0
  const uint16_t b = card_->DacB();
  // Bit 14 low means the +12 V of connector 3 is on. The gain write below shares this register and
  // must keep the bit low.
  ASSERT_EQ(b & 0xC000, 0x8000);
  card_->ClearWrites();
  ASSERT_EQ(qv::GRT_set_parameter(0, 13, 1, 50), 0);  // code 2048 into the connector-3 gain DAC
  // w is 0xB800. The DAC is loaded by three writes, 0xB800, 0xA800, 0xB800: only strobe bit 0x1000
  // drops and returns, while code 2048 and the supply bits stay the same throughout.
  const uint16_t w = static_cast<uint16_t>(0x8000 | 0x3000 | 2048);
  EXPECT_EQ(card_->Writes(), (std::vector<Access>{{3, w}, {3, static_cast<uint16_t>(w & ~0x1000)}, {3, w}}));

  card_->ClearWrites();
  qv::disable_outputs(0, 1);
  // With 1 the cooler goes off too. Registers 3 and 4 each drop both strobes, 0x1000 and 0x2000,
  // with code 0, which clears all the DACs. Register 2 comes last, with bit 0x80 raised for one
  // write and the cooler bit 0x40 low.
  EXPECT_EQ(card_->Writes(), (std::vector<Access>{{3, 0xF000}, {3, 0xC000}, {3, 0xF000}, {4, 0x3000},
                                                  {4, 0x0000}, {4, 0x3000}, {2, 0x001B}, {2, 0x009B},
                                                  {2, 0x001B}}));
  EXPECT_TRUE(card_->AllOff());

  ASSERT_EQ(qv::GRT_set_parameter(0, 10, 0, 1), 0);
  card_->ClearWrites();
  qv::disable_outputs(0, 0);
  // With 0 only strobe 0x1000 drops in registers 3 and 4, so the DACs behind 0x2000 keep their
  // codes. Register 2 now carries 0x5B instead of 0x1B: the difference, 0x40, is the cooler left
  // running.
  EXPECT_EQ(card_->Writes(), (std::vector<Access>{{3, 0xF000}, {3, 0xE000}, {3, 0xF000}, {4, 0x3000},
                                                  {4, 0x2000}, {4, 0x3000}, {2, 0x005B}, {2, 0x00DB},
                                                  {2, 0x005B}}));
  EXPECT_TRUE(card_->Cooler());
}

TEST_F(GrtHard, DigitalOutput) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR1"));
  for (const grttest::DigitalOutputValue& dv : grttest::kDigitalOutputValues) {
    SCOPED_TRACE(dv.value);
    // Sets 7, or 8 when 7 is the expected result, so the card must really change and an ignored
    // write can't pass.
    ASSERT_EQ(qv::GRT_set_parameter(0, 9, 1, dv.out == 7 ? 8.0f : 7.0f), 0);  // another value first
    EXPECT_EQ(qv::GRT_set_parameter(0, 9, 1, dv.value), 0);
    EXPECT_EQ(qv::grt[0].C2_DIGOUT, dv.out);
    EXPECT_EQ(card_->DigitalOutput(), dv.out);
  }
}

TEST_F(GrtHard, DigitalOutputTakesTheReadBackByte) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  d.options = {{"digout_readback", 0x5A}};
  BringUp(d);
  EXPECT_EQ(qv::GRT_set_parameter(0, 9, 1, 7), 0);
  // The fake answers 0x5A whatever was written. The record takes the byte read back, not the one
  // requested, while the card's output is 7.
  EXPECT_EQ(qv::grt[0].C2_DIGOUT, 0x5A);
  EXPECT_EQ(card_->DigitalOutput(), 7);
}

TEST_F(GrtHard, OverloadStatesLatchedOnTheCard) {
  BringUp(Card("c0", 1, 4, 0xD000, "GR1"));
  int16_t st = -1;
  // A poll costs one read of the bridge register.
  uint64_t reads = bus_->bus()->Accesses();
  EXPECT_EQ(qv::GRT_get_overload_state(0, &st), 0);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(bus_->bus()->Accesses() - reads, 1u);
  reads = bus_->bus()->Accesses();
  EXPECT_EQ(qv::GRT_get_curr_lmt_state(0, &st), 0);
  EXPECT_EQ(bus_->bus()->Accesses() - reads, 1u);
  // The record's digital output is refreshed from the card when an overload appears.
  ASSERT_EQ(qv::GRT_set_parameter(0, 9, 0, 7), 0);
  // The 7 was set with the send flag 0, so only the record has it and the card still holds 0. That
  // is why the refresh on the first overload brings the record back to 0.
  ASSERT_EQ(qv::grt[0].C2_DIGOUT, 7);
  card_->RaiseOverload(1);
  EXPECT_EQ(qv::GRT_get_overload_state(0, &st), 0);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(qv::grt[0].C2_DIGOUT, 0);
  card_->RaiseOverload(3);
  EXPECT_EQ(qv::GRT_get_overload_state(0, &st), 0);
  // The state is a bit mask: connector 1 is bit 0 and connector 3 is bit 1, so both together read
  // 3.
  EXPECT_EQ(st, 3);
  const uint32_t pulses = card_->ResetPulses();
  EXPECT_EQ(qv::GRT_clear_overload(0), 0);
  EXPECT_EQ(card_->ResetPulses(), pulses + 1);
  EXPECT_EQ(qv::grt_priv[0].overload_state, 0);
  EXPECT_EQ(qv::GRT_get_overload_state(0, &st), 0);
  EXPECT_EQ(st, 0);
  card_->RaiseOverload(3);
  // A null pointer is allowed: the poll still runs and leaves the new state in grt_priv.
  EXPECT_EQ(qv::GRT_get_overload_state(0, nullptr), 0);
  EXPECT_EQ(qv::grt_priv[0].overload_state, 2);
}

TEST_F(GrtHard, OverloadAsALevelAndTheCurrentLimit) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  d.options = {{"overloads", "level"}};
  BringUp(d);
  int16_t st = -1;
  card_->RaiseOverload(3);
  // Here the overload follows the condition instead of being latched, so clearing succeeds but the
  // next poll reports it again until the condition is dropped.
  EXPECT_EQ(qv::GRT_clear_overload(0), 0);
  EXPECT_EQ(qv::GRT_get_overload_state(0, &st), 0);
  EXPECT_EQ(st, 2);  // the condition is still there
  card_->DropOverload(3);
  EXPECT_EQ(qv::GRT_get_overload_state(0, &st), 0);
  EXPECT_EQ(st, 0);

  EXPECT_EQ(qv::GRT_get_curr_lmt_state(0, &st), 0);
  EXPECT_EQ(st, 0);
  card_->SetCurrentLimit(true);
  EXPECT_EQ(qv::GRT_get_curr_lmt_state(0, &st), 0);
  EXPECT_EQ(st, 1);
  card_->SetCurrentLimit(false);
  EXPECT_EQ(qv::GRT_get_curr_lmt_state(0, &st), 0);
  EXPECT_EQ(st, 0);
  // The in-use mark is not an input pin: polling leaves it alone.
  EXPECT_TRUE(card_->InUse());
}

TEST_F(GrtHard, DacLoadWhileLowLoadsOnEveryLowStrobe) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  d.options = {{"dac_load", "while_low"}};
  BringUp(d);
  ASSERT_EQ(qv::GRT_enable_outputs(0, 1), 0);
  EXPECT_EQ(qv::GRT_set_parameter(0, 5, 1, 100), 0);
  // With this option the DAC takes whatever is on the data bits while its strobe is low. It ends
  // at 4095 only if the code is already complete in that write.
  EXPECT_EQ(card_->DacCode(GrtDac::kC1Gain), 4095);
}

// Simulated modules 0 and 1 are active and module 2 is not, which the argument tests rely on.
class GrtSim : public GrtFixture {
 protected:
  void SetUp() override {
    GrtFixture::SetUp();
    qv::GRT_force_mode(100, 2, 1);
    ASSERT_EQ(qv::GRT_init(nullptr), 0);
  }
  // Returns the state of the last call only; the earlier ones are checked just for success.
  int16_t Poll(int calls) {
    int16_t st = -1;
    for (int i = 0; i < calls; i++) EXPECT_EQ(qv::GRT_get_overload_state(0, &st), 0);
    return st;
  }
};

TEST_F(GrtSim, LowGainsNeverOverload) {
  // Ten odd draws are ready, any of which could raise an overload, so the result stays 0 because
  // both gains are below 50, not through luck.
  grttest::ScriptedRandom::Install(std::vector<int>(10, 3));
  ASSERT_EQ(qv::GRT_set_parameter(0, 5, 1, 40), 0);
  ASSERT_EQ(qv::GRT_set_parameter(0, 13, 1, 49.9f), 0);
  EXPECT_EQ(Poll(200), 0);
}

TEST_F(GrtSim, HighGainOverloadsOnThe51stCallAndHolds) {
  grttest::ScriptedRandom::Install({3, 0, 0, 0});
  ASSERT_EQ(qv::GRT_set_parameter(0, 5, 1, 50), 0);
  EXPECT_EQ(Poll(50), 0);
  // next counts the numbers used so far. The first 50 calls must not draw; the 51st draws the 3
  // and raises the overload.
  EXPECT_EQ(grttest::ScriptedRandom::next, 0u);  // nothing drawn yet
  EXPECT_EQ(Poll(1), 1);                          // connector 3 is below 50
  EXPECT_EQ(Poll(120), 1);                        // held until cleared
  // Still one draw after 120 more calls: a held overload must not use up random numbers.
  EXPECT_EQ(grttest::ScriptedRandom::next, 1u);
  EXPECT_EQ(qv::GRT_clear_overload(-1), 0);
  EXPECT_EQ(Poll(1), 0);
}

TEST_F(GrtSim, CurrentLimitTogglesOnOddDraws) {
  // The first 51 calls meet the 2, which leaves the state at 0; the next 51 meet the 1, which
  // flips it. The cooler has to be on with voltage and current set for this.
  grttest::ScriptedRandom::Install({2, 1});
  int16_t st = -1;
  ASSERT_EQ(qv::GRT_set_parameter(0, 10, 0, 1), 0);
  ASSERT_EQ(qv::GRT_set_parameter(0, 11, 0, 3), 0);
  ASSERT_EQ(qv::GRT_set_parameter(0, 12, 0, 1), 0);
  for (int i = 0; i < 51; i++) qv::GRT_get_curr_lmt_state(0, &st);
  EXPECT_EQ(st, 0);  // the even draw keeps it
  for (int i = 0; i < 51; i++) qv::GRT_get_curr_lmt_state(0, &st);
  EXPECT_EQ(st, 1);
  // Cooler off: no limit.
  ASSERT_EQ(qv::GRT_set_parameter(0, 10, 0, 0), 0);
  qv::GRT_get_curr_lmt_state(0, &st);
  EXPECT_EQ(st, 0);
}

TEST_F(GrtSim, AllActiveModulesAndArgumentErrors) {
  // Module -1 stands for all active modules: 0 and 1 change, module 2 stays at 0 and causes no
  // error.
  EXPECT_EQ(qv::GRT_set_parameter(-1, 7, 1, 1), 0);
  EXPECT_EQ(qv::grt[0].C2_M5V, 1);
  EXPECT_EQ(qv::grt[1].C2_M5V, 1);
  EXPECT_EQ(qv::grt[2].C2_M5V, 0);

  struct Case {
    int16_t result;
    int16_t expect;
  };
  float v = 0;
  int16_t st = 0;
  // The calls run in the order written while the array is filled, so the loop below only compares
  // results and prints the index of a wrong one.
  const Case cases[] = {
      {qv::GRT_set_parameter(8, 2, 1, 1), -6},      {qv::GRT_set_parameter(-2, 2, 1, 1), -6},
      {qv::GRT_set_parameter(2, 2, 1, 1), -8},      {qv::GRT_set_parameter(0, 17, 1, 1), -14},
      {qv::GRT_set_parameter(0, 1, 1, 1), -14},     {qv::GRT_set_parameter(-1, 17, 1, 1), -14},
      {qv::GRT_get_parameter(0, 17, &v), -14},      {qv::GRT_get_overload_state(8, &st), -6},
      {qv::GRT_get_curr_lmt_state(8, &st), -6},     {qv::GRT_get_overload_state(3, &st), -8},
      {qv::GRT_set_parameters(0, 1, nullptr), 0},   {qv::GRT_set_parameters(8, 1, nullptr), -6},
      {qv::GRT_enable_outputs(5, 1), -8},           {qv::GRT_clear_overload(9), -6},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) EXPECT_EQ(cases[i].result, cases[i].expect) << i;

  // Plants an old error to show that a successful call doesn't reset grt_err, so it tells nothing
  // about the latest call unless that call failed.
  qv::grt_err = -3;
  EXPECT_EQ(qv::GRT_set_parameter(0, 5, 1, 20), 0);
  EXPECT_EQ(qv::grt_err, -3);  // success leaves the last error alone
  EXPECT_EQ(qv::GRT_get_parameter(0, 5, &v), 0);
  EXPECT_FLOAT_EQ(v, 20.0f);
  EXPECT_EQ(qv::GRT_set_parameter(0, 5, 1, 20), 0);

  // No module active at all.
  qv::grt_reset_driver_state();
  // After the reset, -1 matches no module, and the calls return -5 instead of succeeding with
  // nothing done.
  EXPECT_EQ(qv::GRT_enable_outputs(-1, 0), -5);
  EXPECT_EQ(qv::GRT_set_parameter(-1, 2, 0, 1), -5);
  EXPECT_EQ(qv::GRT_clear_overload(-1), -5);
  EXPECT_EQ(qv::grt_err, -5);
}

}  // namespace
