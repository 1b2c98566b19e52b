// Parameters on the fake cards: the DAC codes the card decoded from the
// serial stream, register writes, read-modify-write isolation, read-back.
#include "tests/scaler/driver/trv_hw_util.h"

namespace {

using trvtest::TrvHwModule;

TEST_F(TrvHwModule, DacCodesReachTheCard) {
  BringUp(41);
  struct Case {
    int16_t id;
    float value;
    unsigned dac;
    uint8_t byte;
  } cases[] = {
      {TRV_ID_GATE_LEVEL_A, 0.0f, 8, 128},  {TRV_ID_GATE_LEVEL_A, 2.5f, 8, 1},
      {TRV_ID_GATE_LEVEL_B, -2.0f, 10, 255}, {TRV_ID_GATE_LEVEL_B, 1.0f, 10, 65},
      {TRV_ID_TRIG_THRESHOLD, 2.0f, 4, 255}, {TRV_ID_TRIG_THRESHOLD, -2.0f, 4, 1},
      {TRV_ID_INP_THRESHOLD_A, 1.0f, 12, 1}, {TRV_ID_INP_THRESHOLD_B, -1.0f, 14, 255},
  };
  for (const auto& c : cases) {
    card_->ClearDacFrames();
    ASSERT_EQ(qv::TRV_set_parameter(0, c.id, c.value), 0);
    EXPECT_EQ(card_->Dac(c.dac), c.byte) << c.id << " " << c.value;
    for (const auto& f : card_->DacFrames()) EXPECT_EQ(f.bits, 12);
  }
  EXPECT_EQ(card_->Dac(1), 255);  // second DAC of threshold B
  EXPECT_FLOAT_EQ(+qv::trv[0].gate_level_a, 2.0f);

  // Adjust values move the codes at once; the stored voltage is what the codes give.
  _TRV_Adjust_Para adj{0, 0, 3, 0, 0};
  qv::TRV_set_parameter(0, TRV_ID_INP_THRESHOLD_A, 0.1f);
  ASSERT_EQ(qv::TRV_set_adjust_parameters(0, &adj), 0);
  EXPECT_EQ(card_->Dac(12), 117);
  EXPECT_EQ(card_->Dac(2), 117);
  uint8_t b1, b2;
  EXPECT_FLOAT_EQ(+qv::trv[0].inp_threshold_a, qv::trv_dac_double(0.1f, -1.0f, 1.0f, 3.0f, &b1, &b2));
}

TEST_F(TrvHwModule, RegistersOfTheParameters) {
  BringUp(41);
  qv::TRV_set_parameter(0, TRV_ID_EVENT_THRESHOLD_A, 321);
  qv::TRV_set_parameter(0, TRV_ID_EVENT_THRESHOLD_B, 7);
  EXPECT_EQ(Reg(20), 321);
  EXPECT_EQ(Reg(22), 7);
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 0xFFFF);
  EXPECT_EQ(Reg(14), 0);  // end_ptr + 1 in 16 bits
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 99);
  EXPECT_EQ(Reg(14), 100);
  qv::TRV_set_parameter(0, TRV_ID_COLLECT_TIME, 100.0f);
  EXPECT_EQ(Reg(18), 0xCE21);
  EXPECT_EQ(card_->CounterControl() & 0x0C, 0x08);  // whole periods
  qv::TRV_set_parameter(0, TRV_ID_COLLECT_TIME, 1.0f);
  EXPECT_EQ(Reg(18), 0xA710);
  EXPECT_EQ(card_->CounterControl() & 0x0C, 0x04);  // one run
  qv::TRV_set_parameter(0, TRV_ID_SWEEPS, 0x12345);
  EXPECT_EQ(Reg(24), 0x2345);
  EXPECT_EQ(Reg(26), 0x1);
  qv::TRV_set_parameter(0, TRV_ID_INP_HOLDOFF, 9);
  EXPECT_EQ(Reg(2) & 0xF, 9);
}

TEST_F(TrvHwModule, ControlBitsChangeAlone) {
  BringUp(41);
  const uint16_t in_use = 0x4000;
  auto ctl = [&]() { return card_->ControlLatch(); };
  EXPECT_EQ(ctl() & in_use, in_use);
  qv::TRV_set_parameter(0, TRV_ID_OUT12V, 1);
  qv::TRV_set_parameter(0, TRV_ID_TRIGGER, 2);
  qv::TRV_set_parameter(0, TRV_ID_ACCUMULATE, 1);
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  const uint16_t before = ctl();
  EXPECT_EQ(before & 0x0800, 0x0800);
  EXPECT_EQ(before & 0x0030, 0x0010);
  EXPECT_EQ(before & 0x000C, 0x000C);
  EXPECT_EQ(before & 0x0080, 0x0080);  // enable from the settings file
  struct Step {
    int16_t id;
    float value;
    uint16_t mask;
    uint16_t bits;
  } steps[] = {
      {TRV_ID_TRIGGER, 0, 0x0030, 0x0020},  {TRV_ID_TRIGGER, 1, 0x0030, 0x0000},
      {TRV_ID_ACCUMULATE, 0, 0x0004, 0x0000}, {TRV_ID_MEAS_MODE, 0, 0x0008, 0x0000},
      {TRV_ID_ENABLE_MEAS, 0, 0x0080, 0x0000}, {TRV_ID_OUT12V, 0, 0x0800, 0x0000},
  };
  uint16_t expect = before;
  for (const Step& s : steps) {
    qv::TRV_set_parameter(0, s.id, s.value);
    expect = static_cast<uint16_t>((expect & ~s.mask) | s.bits);
    EXPECT_EQ(ctl(), expect) << s.id;
  }
  // DAC writes and an EEPROM read leave the control bits as they were.
  qv::TRV_set_parameter(0, TRV_ID_GATE_LEVEL_A, 0.3f);
  EXPECT_EQ(ctl(), expect);
  _TRV_EEP_Data e{};
  EXPECT_EQ(qv::TRV_get_eeprom_data(0, &e), 1);
  EXPECT_EQ(ctl(), expect);
  EXPECT_TRUE(card_->InUse());
}

TEST_F(TrvHwModule, EnableReadBackDiffers) {
  BringUp(40);
  float v = -1;
  EXPECT_EQ(qv::TRV_get_parameter(0, TRV_ID_ENABLE_MEAS, &v), 0);
  EXPECT_EQ(v, 1.0f);
  // Someone cleared the enable bit on the card.
  qv::P9050_WriteQVWord(0xE000 + 4, static_cast<uint16_t>(card_->ControlLatch() & ~0x80));
  EXPECT_EQ(qv::TRV_get_parameter(0, TRV_ID_ENABLE_MEAS, &v), qv::TRV_DIF_VALUE);
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(+qv::trv[0].enable_meas, 0);
  EXPECT_EQ(qv::trv_err, qv::TRV_DIF_VALUE);
  // Type 40 has neither 12 V nor hold-off: nothing is written for them.
  const uint16_t c = card_->ControlLatch();
  qv::TRV_set_parameter(0, TRV_ID_OUT12V, 1);
  EXPECT_EQ(card_->ControlLatch(), c);
  EXPECT_EQ(+qv::trv[0].out12v, 1);
}

}  // namespace
