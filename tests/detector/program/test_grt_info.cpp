// The information panel: state lines, model names, and the panel played by
// a script (no card, a card held elsewhere, a faulty card, About mode).
#include <fstream>
#include <iterator>

#include "detector/program/grt_info.h"
#include "tests/detector/program/grt_panel_util.h"

namespace {

using grttest::Card;

// Checks how the information panel names a module, describes its state and acts on the user's
// choices. The first two tests fill g_grt.mod_info by hand and look at the texts alone. The panel
// tests first bring up simulated modules, a fake card or no card at all, then play a script and
// compare the returned code with the state left behind. For the model name, the second character
// of the serial decides: 8A or 8a gives GRT-110, while 81A234 stays GRT-100, and an unknown type
// overrides the serial.
TEST(GrtModelName, BySerialNumber) {
  qv::grt_reset_program();
  struct Case {
    int16_t type;
    const char* serial;
    const char* name;
  };
  const Case cases[] = {{100, "8a1234", "GRT-110"}, {100, "8A1234", "GRT-110"},
                        {100, "81A234", "GRT-100"}, {100, "", "GRT-100"},
                        {-1, "8A1", "unknown"},     {7, "GR1", "unknown"}};
  for (const auto& c : cases) {
    qv::g_grt.mod_info[3].module_type = c.type;
    std::snprintf(qv::g_grt.mod_info[3].serial_no, sizeof qv::g_grt.mod_info[3].serial_no, "%s",
                  c.serial);
    qv::get_grt_module_type_txt(3);
    EXPECT_STREQ(qv::g_grt.module_type_txt[3].data(), c.name) << c.serial;
  }
  qv::grt_reset_program();
}

TEST(GrtStateLine, TextAndColourByStatus) {
  qv::grt_reset_program();
  struct Case {
    int16_t type, init;
    uint16_t base;
    int16_t mode, active;
    const char* text;
    int color;
  };
  // Index 1 is shown as M2. An active module without error is green, errors are red, and an
  // inactive or uninitialised one is black. With a wrong checksum the serial number is left out,
  // and a code without its own text, here -9, falls back to the unknown error.
  const Case cases[] = {
      {-1, 0, 0, 0, 1, "M2 -  Not found", 0},
      {100, 0, 0xD000, 0, 1, "M2 -  GRT-100  S/N GR7, bus 1, slot 4", 0x8000},
      {100, 0, 0xD000, 0, 0, "M2 -  GRT-100  S/N GR7, bus 1, slot 4", 0},
      {100, 0, 0, 100, 1, "M2 -  GRT-100  No errors", 0x8000},
      {100, 0, 0, 100, 0, "M2 -  Not found", 0},
      {100, -1, 0xD000, 0, 0, "M2 -  GRT-100  Init not done, S/N GR7, bus 1, slot 4", 0},
      {100, -1, 0, 0, 0, "M2 -  GRT-100  Init not done", 0},
      {100, -2, 0xD000, 0, 0, "M2 -  GRT-100  Wrong EEPROM checksum, bus 1, slot 4", 0xFF0000},
      {100, -3, 0, 0, 0, "M2 -  Windriver init. error", 0xFF0000},
      {100, -4, 0xD000, 0, 0, "M2 -  GRT-100  already in use, S/N GR7, bus 1, slot 4", 0xFF0000},
      {100, -9, 0xD000, 0, 0, "M2 -  GRT-100 Unknown init. error, S/N GR7, bus 1, slot 4",
       0xFF0000},
  };
  for (const auto& c : cases) {
    _GRTModInfo& mi = qv::g_grt.mod_info[1];
    // Cleared for each row so that nothing from the previous case shows up in the line.
    mi = _GRTModInfo{};
    mi.module_type = c.type;
    mi.init = c.init;
    mi.base_adr = c.base;
    mi.bus_number = 1;
    mi.slot_number = 4;
    std::snprintf(mi.serial_no, sizeof mi.serial_no, "GR7");
    qv::g_grt.act_mod[1] = c.active;
    // Sets the model name before the line that shows it is built.
    qv::get_grt_module_type_txt(1);
    const qv::GrtInfoText l = qv::grt_state_line(1, c.mode);
    EXPECT_EQ(l.text, c.text) << c.init << " " << c.mode;
    EXPECT_EQ(l.color, c.color) << c.text;
  }
  qv::grt_reset_program();
}

class GrtInfoPanel : public grtprog::PanelFixture {
 protected:
  // A script that failed midway can leave the panel open, so it is discarded while the base
  // fixture's set-up still stands.
  void TearDown() override {
    if (qv::g_grt.info_panel > 0) qv::DiscardPanel(qv::g_grt.info_panel);
    qv::g_grt.info_panel = 0;
    PanelFixture::TearDown();
  }
  // The result tells how the panel was left: OK gives 100 in simulation and 0 with hardware, Exit
  // gives 1, and About mode gives 0.
  int Info(int about, const std::string& script) {
    return Run(script, [about] { return qv::grt_info(about); });
  }
  // The settings path is also stored in g_grt before the start, so the program state names the
  // same file that init_system reads.
  int InitHw(const std::map<int, std::string>& mods) {
    std::string path = Ini("SIMULATION = 0", mods);
    qv::g_grt.grt_ini_file = path;
    return qv::init_system(path.c_str());
  }
};

// With no card found the panel proposes simulation with module 1 ticked, and OK alone puts that
// into effect. The serial number is empty as there is no card to read it from.
TEST_F(GrtInfoPanel, NoCardProposesSimulationWithModuleOne) {
  EXPECT_EQ(InitHw({{0, "GRT_ACTIVE = 1"}}), -1);
  const int r = Info(0, R"(
assert INFO_VERSION "Version 2.40 , 27 January 2020, for Linux"
assert INFO_MODE 100
assert INFO_MODE_LINE " Entering Simulation Mode "
assert MODLIST_USE_0 1
assert INFO_OK dimmed 0
assert INFO_EXIT visible 1
assert INFO_APPLY visible 1
commit INFO_OK
)");
  EXPECT_EQ(r, 100);
  EXPECT_EQ(qv::GRT_get_mode(), 100);
  EXPECT_EQ(qv::g_grt.no_of_active_grt, 1);
  EXPECT_EQ(qv::GRT_test_if_active(0), 1);
  EXPECT_EQ(qv::GRT_test_if_active(1), 0);
  EXPECT_EQ(qv::hardware, 0);
  EXPECT_STREQ(qv::read_module_parameter(0, qv::MP_SN).text, "");
}

// Choosing mode 0 jumps back to 100. Apply carries out the ticks without closing the panel: module
// 3 joins the proposed module 1, which makes 2, and it stays active although the panel is left
// with Exit.
TEST_F(GrtInfoPanel, HardwareCannotBeChosenWithoutCards) {
  EXPECT_EQ(InitHw({{0, "GRT_ACTIVE = 1"}}), -1);
  const int r = Info(0, R"(
commit INFO_MODE 0
assert INFO_MODE 100
commit MODLIST_USE_2 1
assert INFO_APPLY dimmed 0
commit INFO_APPLY
assert INFO_ACTIVE_COUNT "Number of active modules = 2"
assert MODLIST_LINE_2 "M3 -  GRT-100  No errors"
assert INFO_MODE_LINE " Simulation Mode"
commit INFO_EXIT
)");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(qv::GRT_test_if_active(2), 1);
}

TEST_F(GrtInfoPanel, CardHeldElsewhereIsTakenByForce) {
  StartBus({Card("c0", 1, 4, 0xD000, "GR1")});
  qv::kit::FakeBridge* br = bus_->bridge("c0");
  // Sets one bit and keeps the others, before the start, so the program finds the card held by
  // someone else. That shows as in_use -1; after the user ticks the module and presses OK it
  // becomes 1.
  br->Poke(0x50, br->Peek(0x50) | 0x80);
  EXPECT_EQ(InitHw({{0, "GRT_ACTIVE = 1"}}), -1);
  ASSERT_EQ(qv::g_grt.mod_info[0].in_use, -1);
  const int r = Info(0, R"(
assert INFO_MODE 0
assert INFO_MODE_LINE " Hardware Mode"
assert MODLIST_LINE_0 "M1 -  GRT-100  already in use, S/N GR1, bus 1, slot 4"
commit MODLIST_USE_0 1
commit INFO_OK
)");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(qv::GRT_test_if_active(0), 1);
  EXPECT_EQ(qv::g_grt.mod_info[0].in_use, 1);
  EXPECT_EQ(qv::hardware, 1);
  EXPECT_STREQ(qv::read_module_parameter(0, qv::MP_SN).text, "GR1");
}

TEST_F(GrtInfoPanel, FaultyCardIsDroppedUnlessTickedInThisRun) {
  qv::fakes::GrtCardDesc bad = Card("c1", 1, 5, 0xD100, "GR2");
  // This fault makes the start report -2 for the second card while the first one stays good.
  bad.eeprom = "bad_data_sum";
  StartBus({Card("c0", 1, 4, 0xD000, "GR1"), bad});
  EXPECT_EQ(InitHw({{0, "GRT_ACTIVE = 1"}, {1, "GRT_ACTIVE = 1"}}), -1);
  ASSERT_EQ(qv::g_grt.mod_info[1].init, -2);
  ASSERT_EQ(qv::g_grt.mod_info[1].in_use, 1);
  // Module 2 ticked by the program, not in this run: dropped, OK stays open.
  qv::g_grt.act_mod[1] = 1;
  qv::g_grt.no_of_active_grt = 2;
  // The first OK removes the tick and leaves the panel open with one module. Once the script ticks
  // it itself, the second OK accepts the faulty card.
  const int r = Info(0, R"(
assert MODLIST_USE_1 1
commit INFO_OK
assert MODLIST_USE_1 0
assert INFO_ACTIVE_COUNT "Number of active modules = 1"
commit MODLIST_USE_1 1
commit INFO_OK
)");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(qv::g_grt.act_mod[1], 1);
  EXPECT_EQ(qv::g_grt.no_of_active_grt, 2);
}

// The mode, Apply and Exit controls are hidden, so OK is the way out. It returns 0 although the
// mode is, and remains, 100.
TEST_F(GrtInfoPanel, AboutOnlyShows) {
  ASSERT_EQ(InitSim({0}), 0);
  const int r = Info(1, R"(
assert INFO_MODE visible 0
assert INFO_APPLY visible 0
assert INFO_EXIT visible 0
assert MODLIST_USE_0 1
assert MODLIST_USE_0 ATTR_CTRL_MODE 2
assert MODLIST_LINE_0 "M1 -  GRT-100  No errors"
commit INFO_OK
)");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(qv::g_grt.info_panel, 0);
  EXPECT_EQ(qv::GRT_get_mode(), 100);
}

// Unticking the last module dims both OK and Apply, which leaves Exit.
TEST_F(GrtInfoPanel, ExitEndsTheStart) {
  ASSERT_EQ(InitSim({0}), 0);
  const int r = Info(0, R"(
commit MODLIST_USE_0 0
assert INFO_OK dimmed 1
assert INFO_APPLY dimmed 1
commit INFO_EXIT
)");
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(grtprog::Messages().empty());
}

TEST_F(GrtInfoPanel, KernelDriverTextIsShownAndLogged) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  // The card fails when it is opened, with a status and a text of its own.
  d.open_fault = {{"status", "0x2000001C"}, {"text", "Incorrect WinDriver version"}};
  StartBus({d});
  qv_test::ScopedEnv none("QV_NOTHING", "");
  // Logging to the file is turned on before the start, so the driver's text can reach it. The
  // panel then shows only a general line, while the log must hold the exact text.
  qv::errmsg_to_file = 1;
  const std::string log = dir_ / "grt_err.out";
  qv::StringCopyMax(qv::error_out, log.c_str(), sizeof qv::error_out);
  EXPECT_EQ(InitHw({{0, "GRT_ACTIVE = 1"}}), -1);
  const int r = Info(0, R"(
popup 1 "WinDriver Error"
assert MODLIST_LINE_0 "M1 -  Windriver init. error"
assert MODLIST_USE_0 ATTR_CTRL_MODE 2
commit INFO_EXIT
)");
  EXPECT_EQ(r, 1);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Incorrect WinDriver version"), std::string::npos) << text;
}

}  // namespace
