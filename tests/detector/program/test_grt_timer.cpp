// The alarm timer, ticked by the tests: overloads raised on fake cards
// (latched or following the condition), the switch to an overloaded module,
// the blinking warnings, the current limit, the minimised panel and the
// digital outputs re-read when a warning comes and goes.
#include "detector/driver/grt_sim.h"
#include "tests/detector/program/grt_main_util.h"

namespace {

using grttest::Card;
using namespace qv;

class GrtTimer : public grtprog::MainPanelFixture {
 protected:
  // Cards c0.. as modules 0.., outputs enabled on all, module 0 shown.
  void ThreeCards(const nlohmann::json& options = nlohmann::json::object(),
                  const std::string& keys = "") {
    std::vector<qv::fakes::GrtCardDesc> cards;
    for (int i = 0; i < 3; ++i) {
      // Each card gets its own numbers: card 2 has 6, 0xD200 and the serial number GR3.
      qv::fakes::GrtCardDesc d =
          Card("c" + std::to_string(i), 1, static_cast<uint32_t>(4 + i),
               static_cast<uint32_t>(0xD000 + 0x100 * i), "GR" + std::to_string(i + 1));
      d.options = options;
      cards.push_back(d);
    }
    InitHw(cards, keys);
    Open();
    for (int16_t m = 0; m < 3; ++m) {
      // Overloads are only looked for on modules with enabled outputs, so both the driver and the
      // program's flag are switched on for each card.
      qv::GRT_enable_outputs(m, 1);
      qv::g_grt.out_enabled[static_cast<size_t>(m)] = 1;
    }
    qv::set_module_controls(0);
  }
  int Color(int control) { return Attr(control, ATTR_TEXT_BGCOLOR); }
};

TEST_F(GrtTimer, NewOverloadsMoveTheDisplayToTheLowestModule) {
  ThreeCards();
  // The higher module is raised first, so the switch to module 1 shows that the number decides and
  // not the order.
  Fake("c2")->RaiseOverload(1);
  Fake("c1")->RaiseOverload(3);
  Tick();
  EXPECT_EQ(qv::g_grt.mod_no, 1);
  EXPECT_EQ(Val(MAIN_MODULE), 1);
  EXPECT_EQ(Val(MAIN_OVL3), 1);
  EXPECT_EQ(Attr(MAIN_RESET3, ATTR_VISIBLE), 1);
  EXPECT_EQ(Val(MAIN_OVL1), 0);
  // The alarm value is a bit mask: overload 1 gives 1, overload 3 gives 2 and the current limit
  // gives 4.
  EXPECT_EQ(qv::g_grt.alarm[1], 2);
  EXPECT_EQ(qv::g_grt.alarm[2], 1);
  // Module 1 has only overload 3, yet both warnings show, since they stand for all modules and
  // module 2 has overload 1.
  EXPECT_EQ(Attr(MAIN_WARN1, ATTR_VISIBLE), 1);
  EXPECT_EQ(Attr(MAIN_WARN3, ATTR_VISIBLE), 1);
}

TEST_F(GrtTimer, ANewOverloadOnTheShownModuleKeepsIt) {
  ThreeCards();
  Fake("c0")->RaiseOverload(1);
  Fake("c1")->RaiseOverload(1);
  Tick();
  EXPECT_EQ(qv::g_grt.mod_no, 0);
  EXPECT_EQ(Val(MAIN_OVL1), 1);
  EXPECT_EQ(Attr(MAIN_RESET1, ATTR_VISIBLE), 1);
}

TEST_F(GrtTimer, ALastingOverloadBlinksWithoutSwitchingAgainAndClears) {
  // With level overloads the condition goes away by itself, which the end of the test needs:
  // DropOverload alone must clear the alarm, without a reset.
  ThreeCards({{"overloads", "level"}});
  const int warn = qv::g_grt.warn_color;
  // If the warning colour were transparent, the two blink phases could not be told apart.
  ASSERT_NE(warn, VAL_TRANSPARENT);
  Fake("c1")->RaiseOverload(1);
  Tick();
  ASSERT_EQ(qv::g_grt.mod_no, 1);
  EXPECT_EQ(Color(MAIN_WARN1), warn) << "a warning comes up in its colour";
  // The user goes back to module 0: the lasting overload is not new.
  Play("commit MAIN_MODULE 0\n");
  ASSERT_EQ(qv::g_grt.mod_no, 0);
  std::vector<int> phases;
  for (int i = 0; i < 3; ++i) {
    Tick();
    EXPECT_EQ(qv::g_grt.mod_no, 0) << i;
    EXPECT_EQ(Attr(MAIN_WARN1, ATTR_VISIBLE), 1);
    phases.push_back(Color(MAIN_WARN1));
    EXPECT_EQ(Attr(MAIN_C1_P12V, ATTR_FRAME_COLOR), phases.back());
    EXPECT_EQ(Attr(MAIN_C1_GAIN, ATTR_FRAME_COLOR), phases.back());
  }
  // The first tick brought the warning up in its colour, so the next three give off, on, off.
  EXPECT_EQ(phases, (std::vector<int>{VAL_TRANSPARENT, warn, VAL_TRANSPARENT}));
  EXPECT_EQ(Attr(MAIN_WARN3, ATTR_VISIBLE), 0);
  Fake("c1")->DropOverload(1);
  Tick();
  EXPECT_EQ(Attr(MAIN_WARN1, ATTR_VISIBLE), 0);
  EXPECT_EQ(Attr(MAIN_C1_P12V, ATTR_FRAME_COLOR), VAL_TRANSPARENT);
  EXPECT_EQ(qv::g_grt.alarm[1], 0);
}

TEST_F(GrtTimer, ModulesWithOutputsDisabledAreNeverAsked) {
  ASSERT_EQ(InitSim({0, 1}), 0);
  Open();
  qv::g_grt.out_enabled[1] = 1;
  qv::GRT_enable_outputs(1, 1);
  // The counters start from zero only after the setup, so the five ticks must give exactly five
  // queries of module 1 and none of module 0.
  qv::grt_sim_reset_counters();
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(qv::sim_ovld_cnt[0], 0);
  EXPECT_EQ(qv::sim_ovld_cnt[1], 5);
  EXPECT_EQ(Val(MAIN_OVL1), 0);
}

TEST_F(GrtTimer, CurrentLimitOnlyLightsItsIndicator) {
  ThreeCards(nlohmann::json::object(), "C3_COOLING = 1\n");
  // The cooler is watched with the outputs off too.
  qv::g_grt.out_enabled.fill(0);
  // The module number -1 switches the outputs off on every module, matching the cleared flags.
  qv::GRT_enable_outputs(-1, 0);
  qv::set_module_controls(0);
  Fake("c0")->SetCurrentLimit(true);
  // The panel is minimised before the tick to tell this alarm from an overload, which would
  // restore it.
  qv::SetPanelAttribute(mp(), ATTR_WINDOW_ZOOM, VAL_MINIMIZE);
  Tick();
  EXPECT_EQ(Val(MAIN_CURR_LMT), 1);
  EXPECT_EQ(qv::g_grt.alarm[0], 4);
  EXPECT_EQ(qv::g_grt.mod_no, 0);
  EXPECT_EQ(Attr(MAIN_WARN1, ATTR_VISIBLE), 0);
  EXPECT_EQ(Attr(MAIN_WARN3, ATTR_VISIBLE), 0);
  int zoom = -1;
  qv::GetPanelAttribute(mp(), ATTR_WINDOW_ZOOM, &zoom);
  EXPECT_EQ(zoom, VAL_MINIMIZE);  // a current limit does not restore the panel
  Fake("c0")->SetCurrentLimit(false);
  Tick();
  EXPECT_EQ(Val(MAIN_CURR_LMT), 0);
  EXPECT_EQ(qv::g_grt.alarm[0], 0);
}

TEST_F(GrtTimer, ANewOverloadRestoresTheMinimisedPanel) {
  ThreeCards();
  qv::SetPanelAttribute(mp(), ATTR_WINDOW_ZOOM, VAL_MINIMIZE);
  Fake("c2")->RaiseOverload(3);
  Tick();
  int zoom = -1;
  qv::GetPanelAttribute(mp(), ATTR_WINDOW_ZOOM, &zoom);
  EXPECT_EQ(zoom, VAL_NO_ZOOM);
  EXPECT_EQ(qv::g_grt.mod_no, 2);
}

TEST_F(GrtTimer, DigitalOutputsAreReReadWhenAWarningComesAndGoes) {
  ThreeCards({{"overloads", "level"}, {"digout_readback", 0x5A}});
  _ParVal zero{};
  // The stored value is zeroed directly, so a 0x5A found later must have been read back from the
  // card.
  qv::set_parameter(qv::g_grt.mod[0], qv::MP_DIGOUT, zero);
  Fake("c0")->RaiseOverload(1);
  Tick();  // the warning comes: the card's value is read
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 0x5A);
  // 0x5A is 0101 1010 in binary: bit 1 is set and bit 0 is clear.
  EXPECT_EQ(Val(MAIN_DIGOUT_1), 1);
  EXPECT_EQ(Val(MAIN_DIGOUT_0), 0);
  qv::set_parameter(qv::g_grt.mod[0], qv::MP_DIGOUT, zero);
  Tick();  // lasting: nothing re-read
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 0);
  Fake("c0")->DropOverload(1);
  Tick();  // the warning goes: read again
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 0x5A);
}

TEST_F(GrtTimer, ResetButtonClearsTheOverload) {
  ThreeCards();
  Fake("c0")->RaiseOverload(1);
  Tick();
  ASSERT_EQ(qv::g_grt.alarm[0], 1);
  // The setup may have pulsed the reset already, so only the difference is checked.
  const uint32_t pulses = Fake("c0")->ResetPulses();
  Play("commit MAIN_RESET1\nassert MAIN_OVL1 0\nassert MAIN_RESET1 visible 0\n");
  EXPECT_EQ(Fake("c0")->ResetPulses(), pulses + 1);
  // The button clears the alarm at once; the warning is checked only after the next tick.
  EXPECT_EQ(qv::g_grt.alarm[0], 0);
  Tick();
  EXPECT_EQ(Attr(MAIN_WARN1, ATTR_VISIBLE), 0);
}

}  // namespace
