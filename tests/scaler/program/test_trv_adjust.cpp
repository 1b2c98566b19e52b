// The module adjust panel: the access code (the installation's setting) on
// the fake scaler card's EEPROM, the program limits and steps that follow a
// written calibration, the adjust values in millivolts, and the panel
// without EEPROM.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "platform/rt/rt_registry.h"
#include "scaler/program/trv_adjust.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/trv_card.h"
#include "trv_panel_util.h"

using namespace qv;

namespace {

TEST(TrvAdjustRules, MillivoltsToDacSteps) {
  struct Row {
    double mv, step_mv;
    int steps;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {7.0, 15.75, 0},      // below half a step
      {8.0, 15.75, 1},
      {150.0, 15.75, 6},    // limited to 100 mV first
      {-150.0, 15.75, -6},
      {100.0, 0.5, 127},    // 200 steps do not fit a byte
      {-100.0, 0.5, -128},
      {-63.9, 0.5, -128},
      {63.4, 0.5, 127},
      {10.0, 0.0, 0},       // no step: nothing
      {nan, 1.0, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(adjust_steps_from_mv(r.mv, r.step_mv), r.steps) << r.mv << " / " << r.step_mv;
  EXPECT_DOUBLE_EQ(adjust_mv(-6, 15.75), -94.5);
}

class TrvAdjust : public trvprog::PanelFixture {
 protected:
  void TearDown() override {
    PanelFixture::TearDown();
    bus_.reset();
  }
  void Card(double gate_max = 2.5) {
    fakes::RegisterScalerModels();
    fakes::TrvCardDesc d;
    d.type = 40;
    d.serial = "Q4711";
    d.options = {{"eeprom", {{"type", "TRV-400"}, {"gate", {-2, gate_max}}, {"thr", {-1, 1}}, {"trig", {-2, 2}}}}};
    nlohmann::json desc;
    desc["cards"] = nlohmann::json::array({fakes::TrvCardJson(d)});
    bus_ = std::make_unique<fakes::ScopedFakeBus>(desc);
    ASSERT_TRUE(bus_->ok()) << bus_->error();
  }
  std::unique_ptr<fakes::ScopedFakeBus> bus_;
};

TEST_F(TrvAdjust, WrongCodeIsRefusedTheRightOneWritesAndTheLimitsFollow) {
  Card();
  // The installation's code is a setting; the default does not open it then.
  ASSERT_EQ(RegWriteULong(HKEY_LOCAL_MACHINE, "Software\\QV", "EepromAccessCode", 4711), 0);
  Bring(0, {0});
  hardware = TRV_get_mode() == 0 ? 1 : 0;
  ASSERT_EQ(hardware, 1);
  ASSERT_EQ(g_mods.use_eeprom, 1);
  auto* card = fakes::FindTrvCard("trv0");
  ASSERT_NE(card, nullptr);
  const std::vector<uint8_t> before = card->Eeprom();
  card->ClearEepromWrites();
  ASSERT_TRUE(Play("menu MEASBAR_SETUP_ADJUST\n"
                   "wait ADJUST visible\n"
                   "assert ADJUST_SERIAL Q4711\n"
                   "assert ADJUST_GATE_MAX 2.5\n"
                   "assert ADJUST_WRITE dimmed 0\n"
                   "assert ADJUST_TRIG dimmed 0\n"
                   "commit ADJUST_GATE_MAX 3.0\n"
                   "assert ADJUST_GATE_MAX 2.5\n"
                   "commit ADJUST_GATE_MAX 2.0\n"
                   "commit ADJUST_WRITE\n"
                   "assert ADJUST_CODE visible 1\n"
                   "commit ADJUST_CODE 5927\n"
                   "popup 1 \"Invalid password - Access denied\"\n"
                   "assert ADJUST_CODE 0\n"));
  EXPECT_EQ(card->Eeprom(), before);
  EXPECT_TRUE(card->EepromWrites().empty());
  // Nothing applied yet: the limits are those of the old calibration.
  EXPECT_FLOAT_EQ(g_par.mod[0]->entries[MP_GATE_A]->max.f, 2.5f);
  ASSERT_TRUE(Play("commit ADJUST_CODE 4711\n"
                   "assert ADJUST_CODE visible 0\n"));
  const std::vector<uint8_t> img = card->Eeprom();
  ASSERT_GE(img.size(), 56u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[52]), 4), "2.00");
  EXPECT_FALSE(card->EepromWrites().empty());
  EXPECT_FLOAT_EQ(g_par.mod[0]->entries[MP_GATE_A]->max.f, 2.0f);
  EXPECT_FLOAT_EQ(g_par.mod[0]->entries[MP_GATE_B]->max.f, 2.0f);
  EXPECT_FLOAT_EQ(g_mods.gate_incr[0], 4.0f / 254.0f);
  double incr = 0;
  GetCtrlAttribute(g_setp.apar_panel, ADJUST_GATE_A, ATTR_INCR_VALUE, &incr);
  EXPECT_NEAR(incr, 4000.0 / 254.0, 1e-3);
  EXPECT_EQ(g_setp.adjust_needed, 0);
  // The confirmation came and went.
  EXPECT_EQ(GetActivePopup(), 0);
}

// After a fresh start the steps come from the module's calibration (gate
// -2..2 V, threshold -1..1 V), not from the parameter table's +-2.5 V.
TEST_F(TrvAdjust, StepsFollowTheCalibrationFromTheStart) {
  Card(2.0);
  Bring(0, {0});
  ASSERT_EQ(TRV_get_mode(), 0);
  ASSERT_EQ(g_mods.use_eeprom, 1);
  double incr = 0;
  GetCtrlAttribute(g_ui.meas_panel, MAIN_GATE_A, ATTR_INCR_VALUE, &incr);
  EXPECT_NEAR(incr * 1000.0, 15.748, 1e-3);
  GetCtrlAttribute(g_ui.meas_panel, MAIN_INP_THR_A, ATTR_INCR_VALUE, &incr);
  EXPECT_NEAR(incr * 1000.0, 3.922, 1e-3);
  ASSERT_TRUE(Play("menu MEASBAR_SETUP_ADJUST\n"
                   "wait ADJUST visible\n"
                   "commit ADJUST_THR_A 12\n"));
  GetCtrlAttribute(g_setp.apar_panel, ADJUST_THR_A, ATTR_INCR_VALUE, &incr);
  EXPECT_NEAR(incr, 3.922, 1e-3);
  GetCtrlAttribute(g_setp.apar_panel, ADJUST_GATE_A, ATTR_INCR_VALUE, &incr);
  EXPECT_NEAR(incr, 15.748, 1e-3);
  double shown = 0;
  GetCtrlVal(g_setp.apar_panel, ADJUST_THR_A, &shown);
  EXPECT_NEAR(shown, 11.765, 1e-3);
  _TRV_Adjust_Para in_driver{};
  TRV_get_adjust_parameters(0, &in_driver);
  EXPECT_EQ(in_driver.thr_a_adj, 3);
  // What reached the card's DACs is what three steps give, not one.
  auto* card = fakes::FindTrvCard("trv0");
  ASSERT_NE(card, nullptr);
  auto dacs = [card] {
    std::array<uint8_t, 16> v{};
    for (unsigned a = 0; a < 16; ++a) v[a] = card->Dac(a);
    return v;
  };
  const auto typed = dacs();
  for (int8_t steps : {1, 3}) {
    _TRV_Adjust_Para a = in_driver;
    a.thr_a_adj = steps;
    TRV_set_adjust_parameters(0, &a);
    if (steps == 1) EXPECT_NE(dacs(), typed);
    else EXPECT_EQ(dacs(), typed);
  }
}

TEST_F(TrvAdjust, AdjustValuesActAtOnceInWholeSteps) {
  Bring(40, {0});
  g_mods.gate_incr[0] = 0.01575f;  // 15.75 mV per step
  ASSERT_TRUE(Play("menu MEASBAR_SETUP_ADJUST\n"
                   "wait ADJUST visible\n"
                   "commit ADJUST_GATE_A 7\n"
                   "assert ADJUST_GATE_A 0\n"
                   "commit ADJUST_GATE_A 150\n"
                   "assert ADJUST_GATE_A 94.5\n"));
  EXPECT_EQ(g_setp.eep.adjust.gate_a_adj, 6);
  _TRV_Adjust_Para in_driver{};
  TRV_get_adjust_parameters(0, &in_driver);
  EXPECT_EQ(in_driver.gate_a_adj, 6);
  // Close hides the panel and the main loop stops following it.
  ASSERT_TRUE(Play("commit ADJUST_CLOSE\nwait ADJUST hidden\n"));
  EXPECT_EQ(g_setp.apar_visible, 0);
}

TEST_F(TrvAdjust, WithoutEepromTheButtonsStayDimmed) {
  Bring(40, {0, 1}, "");
  g_mods.use_eeprom = 0;
  g_setp.eep.gate_min = 0.25f;  // left from before: not read again
  ASSERT_TRUE(Play("menu MEASBAR_SETUP_ADJUST\n"
                   "wait ADJUST visible\n"
                   "assert ADJUST_READ dimmed 1\n"
                   "assert ADJUST_WRITE dimmed 1\n"
                   "assert ADJUST_GATE_MIN 0.25\n"
                   "commit ADJUST_MODULE 1\n"
                   "assert ADJUST_MODULE 1\n"));
  EXPECT_EQ(g_setp.adj_mod_no, 1);
  // The panel follows the module picked in the main window.
  ASSERT_TRUE(Play("commit MAIN_MODULE 1\ncommit MAIN_MODULE 0\nassert ADJUST_MODULE 0\n"));
  EXPECT_EQ(g_setp.adj_mod_no, 0);
}

}  // namespace
