// The main panel, in process under scripts: gain limits, the module list,
// digital outputs, enabling and disabling outputs, lock bits, the settings
// record and its menu check marks, dropped files.
#include <cstring>

#include "common/qv_apps.h"
#include "common/qv_panel.h"
#include "detector/program/grt_io.h"
#include "tests/detector/program/grt_main_util.h"

namespace {

using grttest::Card;
using namespace qv;

class GrtMainPanel : public grtprog::MainPanelFixture {};

// Values above the limit or below zero are refused and the control returns to the last accepted
// one: 90 and -1 both leave 50. The limit itself, 80, is accepted, and connector 3 still takes
// 100.
TEST_F(GrtMainPanel, GainOutsideTheModuleLimitIsRefused) {
  ASSERT_EQ(InitSim({0}), 0);
  int16_t limit = 80;
  // Set in the driver before the panel opens; the check after Open shows that the program has
  // taken the limit over.
  ASSERT_EQ(qv::GRT_set_gain_HV_limit(0, 0, &limit), 0);
  Open();
  EXPECT_EQ(qv::g_grt.gain_C1_limit[0], 80);
  Play(R"(
commit MAIN_C1_GAIN 50
assert MAIN_C1_GAIN 50
commit MAIN_C1_GAIN 90
assert MAIN_C1_GAIN 50
commit MAIN_C1_GAIN -1
assert MAIN_C1_GAIN 50
commit MAIN_C1_GAIN 80
assert MAIN_C1_GAIN 80
commit MAIN_C3_GAIN 100
assert MAIN_C3_GAIN 100
)");
  // The accepted gain must have reached both the parameter set and the driver, not just the
  // control.
  EXPECT_FLOAT_EQ(qv::read_module_parameter(0, qv::MP_C1_GAIN_HV).f, 80.0f);
  float v = 0;
  qv::GRT_get_parameter(0, GRT_ID_C1_GAIN_HV, &v);
  EXPECT_FLOAT_EQ(v, 80.0f);
}

TEST_F(GrtMainPanel, ModuleListShowsTheActiveModulesHighestFirst) {
  ASSERT_EQ(InitSim({0, 2}), 0);
  Open();
  int n = 0;
  qv::GetNumListItems(mp(), MAIN_MODULE, &n);
  // The list runs from the highest module down, yet the lowest active one is selected at the
  // start. Labels count from 1, so index 2 reads "Module 3".
  ASSERT_EQ(n, 2);
  std::string label;
  qv::GetLabelFromIndex(mp(), MAIN_MODULE, 0, &label);
  EXPECT_EQ(label, "Module 3");
  qv::GetLabelFromIndex(mp(), MAIN_MODULE, 1, &label);
  EXPECT_EQ(label, "Module 1");
  EXPECT_EQ(qv::g_grt.mod_no, 0);
  EXPECT_EQ(Attr(MAIN_MODULE, ATTR_VISIBLE), 1);
  EXPECT_EQ(Attr(MAIN_DISABLE_ALL, ATTR_VISIBLE), 1);
  // The control takes the module index, not the list position: the list has just positions 0 and
  // 1, and 2 selects the third module.
  Play("commit MAIN_MODULE 2\nassert MAIN ATTR_TITLE \"GRT-100  Emulation\"\n");
  EXPECT_EQ(qv::g_grt.mod_no, 2);
}

// With one active module there is nothing to choose, and that module is selected even though its
// index is 4. The note shows because the outputs are off.
TEST_F(GrtMainPanel, OneModuleHidesTheSelectorAndDisableAll) {
  ASSERT_EQ(InitSim({4}), 0);
  Open();
  EXPECT_EQ(qv::g_grt.mod_no, 4);
  EXPECT_EQ(Attr(MAIN_MODULE, ATTR_VISIBLE), 0);
  EXPECT_EQ(Attr(MAIN_DISABLE_ALL, ATTR_VISIBLE), 0);
  EXPECT_EQ(Attr(MAIN_OUT_NOTE, ATTR_VISIBLE), 1);
}

TEST_F(GrtMainPanel, DigitalSwitchChangesOnlyItsBit) {
  // 33 is 0x21, bits 0 and 5. Setting bit 3 gives 0x29 and clearing bit 0 gives 0x28, with bit 5
  // untouched throughout.
  ASSERT_EQ(InitSim({0}, "C2_DIGOUT = 33\n"), 0);
  Open();
  EXPECT_EQ(Val(MAIN_DIGOUT_0), 1);
  EXPECT_EQ(Val(MAIN_DIGOUT_5), 1);
  Play("commit MAIN_DIGOUT_3 1\nassert MAIN_DIGOUT_3 1\ncommit MAIN_DIGOUT_0 0\n");
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 0x28);
}

TEST_F(GrtMainPanel, DigitalSwitchShowsWhatTheCardKept) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  // The card model reports 0x5A whatever is written. Bit 2 is 0 in 0x5A, so the switch set to 1
  // falls back to 0, and the parameter takes the value read back.
  d.options = {{"digout_readback", 0x5A}};
  InitHw({d});
  Open();
  Play("commit MAIN_OUTPUTS\ncommit MAIN_DIGOUT_2 1\nassert MAIN_DIGOUT_2 0\n");
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 0x5A);
}

TEST_F(GrtMainPanel, OutputsButtonAndDisableAll) {
  ASSERT_EQ(InitSim({0, 1}), 0);
  Open();
  Play(
      "commit MAIN_OUTPUTS\nassert MAIN_OUTPUTS ATTR_LABEL_TEXT \"Disable outputs\"\n"
      "assert MAIN_OUT_NOTE visible 0\n");
  EXPECT_EQ(qv::g_grt.out_enabled[0], 1);
  // Switching off clears the module's alarms and hides both reset buttons.
  qv::g_grt.alarm[0] = 7;
  qv::SetCtrlAttribute(mp(), MAIN_RESET1, ATTR_VISIBLE, 1);
  qv::SetCtrlAttribute(mp(), MAIN_RESET3, ATTR_VISIBLE, 1);
  Play(
      "commit MAIN_OUTPUTS\nassert MAIN_OUTPUTS ATTR_LABEL_TEXT \"Enable outputs\"\n"
      "assert MAIN_RESET1 visible 0\nassert MAIN_RESET3 visible 0\nassert MAIN_OUT_NOTE visible "
      "1\n");
  EXPECT_EQ(qv::g_grt.alarm[0], 0);
  EXPECT_EQ(qv::g_grt.out_enabled[0], 0);
  // Disable all clears every module, shown or not.
  qv::g_grt.out_enabled.fill(1);
  qv::g_grt.alarm.fill(3);
  Play("commit MAIN_DISABLE_ALL\n");
  for (int m = 0; m < qv::kGrtMods; ++m) {
    EXPECT_EQ(qv::g_grt.out_enabled[static_cast<size_t>(m)], 0) << m;
    EXPECT_EQ(qv::g_grt.alarm[static_cast<size_t>(m)], 0) << m;
  }
}

// Switching the module must redraw the check marks and the control modes from that module's own
// bits. In these checks a locked control has mode 2 and an unlocked one mode 1.
TEST_F(GrtMainPanel, LockBitsBelongToEachModule) {
  ASSERT_EQ(InitSim({0, 1}), 0);
  Open();
  Play(R"(
commit MAIN_MODULE 1
menu MEASBAR_SETTINGS_LOCK1
assert MEASBAR_SETTINGS_LOCK1 ATTR_CHECKED 1
assert MAIN_C1_P5V ATTR_CTRL_MODE 2
assert MAIN_C1_GAIN ATTR_CTRL_MODE 2
assert MAIN_C3_P5V ATTR_CTRL_MODE 1
commit MAIN_MODULE 0
assert MEASBAR_SETTINGS_LOCK1 ATTR_CHECKED 0
assert MAIN_C1_P5V ATTR_CTRL_MODE 1
menu MEASBAR_SETTINGS_LOCK3
assert MAIN_C3_P12V ATTR_CTRL_MODE 2
assert MEASBAR_SETTINGS_LOCK3 ATTR_CHECKED 1
)");
  // Lock 1 of module 1 is bit 4 and lock 3 of module 0 is bit 2: 16 | 4 = 20. Both stay in the one
  // attribute while the selection changes.
  EXPECT_EQ(qv::g_grt.app_attr[qv::kAttrLocks], (1 << 4) | 4);
}

TEST_F(GrtMainPanel, WithoutASettingsRecordTheDefaultsApply) {
  ASSERT_EQ(InitSim({0}), 0);
  Open();
  EXPECT_EQ(qv::g_grt.app_attr[qv::kAttrScaling], 2);
  EXPECT_EQ(qv::g_grt.app_attr[qv::kAttrFloating], 1);
  EXPECT_EQ(qv::g_grt.app_attr[qv::kAttrOutAtStart], 0);
  EXPECT_EQ(qv::g_grt.app_attr[qv::kAttrLocks], 0);
  EXPECT_EQ(qv::g_grt.out_enabled[0], 0);
  // Each command flips its mark. The stored numbers are not plain flags: scaling goes from 2 to 1
  // when unchecked, and floating from 1 to -50 when checked, while the panel attribute itself
  // becomes 1.
  Play(R"(
assert MEASBAR_SETTINGS_SCALE ATTR_CHECKED 1
assert MEASBAR_SETTINGS_FLOAT ATTR_CHECKED 0
assert MEASBAR_SETTINGS_ENOUT ATTR_CHECKED 0
assert MAIN ATTR_SCALE_CONTENTS_ON_RESIZE 1
menu MEASBAR_SETTINGS_FLOAT
assert MEASBAR_SETTINGS_FLOAT ATTR_CHECKED 1
assert MAIN ATTR_FLOATING 1
menu MEASBAR_SETTINGS_SCALE
assert MEASBAR_SETTINGS_SCALE ATTR_CHECKED 0
assert MAIN ATTR_SCALE_CONTENTS_ON_RESIZE 0
menu MEASBAR_SETTINGS_ENOUT
assert MEASBAR_SETTINGS_ENOUT ATTR_CHECKED 1
)");
  EXPECT_EQ(qv::g_grt.app_attr[qv::kAttrFloating], -50);
  EXPECT_EQ(qv::g_grt.app_attr[qv::kAttrScaling], 1);
  EXPECT_EQ(qv::g_grt.app_attr[qv::kAttrOutAtStart], 1);
}

TEST_F(GrtMainPanel, MenuMarksAndOutputsFollowTheStoredRecord) {
  ASSERT_EQ(InitSim({0, 1}), 0);
  // The record is four 32-bit values, hence the size 16. It has to be stored before Open for the
  // panel to start with it. -50 is the floating value that the menu command also sets, and lock
  // value 1 is lock 1 of module 0.
  const int32_t stored[4] = {1, 1, -50, 1};
  ASSERT_EQ(qv::SaveAppSettings(qv::QV_APP_GRT, 16, "Current", stored), 0);
  Open();
  EXPECT_EQ(qv::g_grt.out_enabled[0], 1);  // outputs enabled at start
  EXPECT_EQ(qv::g_grt.out_enabled[1], 1);
  Play(R"(
assert MEASBAR_SETTINGS_SCALE ATTR_CHECKED 0
assert MEASBAR_SETTINGS_FLOAT ATTR_CHECKED 1
assert MEASBAR_SETTINGS_ENOUT ATTR_CHECKED 1
assert MEASBAR_SETTINGS_LOCK1 ATTR_CHECKED 1
assert MAIN_C1_P12V ATTR_CTRL_MODE 2
assert MAIN_OUTPUTS ATTR_LABEL_TEXT "Disable outputs"
)");
}

TEST_F(GrtMainPanel, DroppingFilesLoadsTheFirst) {
  ASSERT_EQ(InitSim({0}), 0);
  std::vector<std::string> files;
  // The files hold the gains 10, 20 and 30, so the gain after the drop tells which one was loaded.
  for (int i = 1; i <= 3; ++i) {
    qv::set_module_parameter(0, qv::MP_C1_GAIN_HV, grtprog::F(10.0f * static_cast<float>(i)));
    files.push_back(dir_.path() + "/f" + std::to_string(i) + ".set");
    ASSERT_EQ(qv::save(files.back(), nullptr), 0);
  }
  // Back to 0, or the 30 left by the last pass would still be set when the panel opens.
  qv::set_module_parameter(0, qv::MP_C1_GAIN_HV, grtprog::F(0.0f));
  Open();
  Play("drop MAIN " + files[0] + " " + files[1] + " " + files[2] +
       "\nassert MAIN_C1_GAIN 10\nassert MAIN_STATUS \"Settings from f1.set\"\n");
  EXPECT_FLOAT_EQ(qv::read_module_parameter(0, qv::MP_C1_GAIN_HV).f, 10.0f);
}

TEST_F(GrtMainPanel, CloseBoxRunsTheExitDialogUnlessMinimised) {
  ASSERT_EQ(InitSim({0}), 0);
  Open();
  // Closing a minimised panel must not set the done flag. The zoom is put back before the second
  // close, which has to bring up the exit dialog; cancelling that leaves the program running too.
  qv::SetPanelAttribute(mp(), ATTR_WINDOW_ZOOM, VAL_MINIMIZE);
  Play("close MAIN\n");
  EXPECT_EQ(qv::g_grt.done, 0);
  qv::SetPanelAttribute(mp(), ATTR_WINDOW_ZOOM, VAL_NO_ZOOM);
  Play("close MAIN\nwait EXIT visible\ncommit EXIT_CANCEL\n");
  EXPECT_EQ(qv::g_grt.done, 0);
}

}  // namespace
