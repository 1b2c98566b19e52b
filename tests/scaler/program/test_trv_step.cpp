// Stepping devices: set-up from the step-motor configuration, limits and
// rounding to whole motor steps, the device panels played by scripts, moves
// to positions and limit switches on the driver's simulation and on the fake
// PCI and ISA controllers, the errors that offer Force Use, the bounded
// retry of the hardware, and the sequencer moving a device between points.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/kit/fake_bus.h"
#include "scaler/program/trv_step.h"
#include "scaler/program/trv_steppanel.h"
#include "scaler/program/trv_type.h"
#include "stepper/mvr_test_env.h"
#include "tests/fakes/mvr_card.h"
#include "trv_panel_util.h"

using namespace qv;

namespace {

// Motor 1 with 200 steps per turn and only the upper switch (MAX_LIM odd);
// device 1 from 300 to 800, 100 per turn: one step is 0.5.
std::string MotorCfg(const std::string& base) {
  return "MVR240 step-motor controller\n[BASE]\n" + base +
         "USE_MOT = 1\nUSE_DEV = 1\n"
         "[MOTOR1]\nPHASES = 4\nMIN_LIM = 0\nMAX_LIM = 1\nDEVICE = 1\nSTEPS = 200\n"
         "TPEAK = 150\nTMIN = 250\nTMAX = 1500\nTDELTA = 250\n"
         "[DEVICE1]\nMIN = 300\nMAX = 800\nTURN_INCR = 100\nUNIT = nm\nSCALE = Wavelength\n";
}

class TrvStep : public trvprog::PanelFixture {
 public:
  void SetUp() override {
    PanelFixture::SetUp();
    Bring(40, {0});
    ASSERT_EQ(set_system_parameter(PR_MODE, par_int(1)), 0);
    ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(256)), 0);
    g_prog.disp_mode = 0;  // curves, as the main window's mode control leaves it
  }
  void UseConfig(const std::string& text) {
    cfg_ = Write("mvr.cfg", text);
    set_parameter(g_par.prog_params, PR_MVR_FN, par_text(cfg_.c_str()));
  }
  // A PCI controller ("mvr340") on the fake bus, its motor at step 0 with
  // the upper switch `upper` steps further.
  void PciBus(int upper, int steps_per_second = 2000) {
    fakes::RegisterMvrModels();
    nlohmann::json opt = {{"steps_per_second", steps_per_second},
                          {"motors", {{{"position", 0}, {"upper_switch", upper}}, {{"position", 0}}}}};
    nlohmann::json desc;
    desc["cards"] = nlohmann::json::array({test::PciCard("p0", 0, 1, 4, test::MvrEeprom("S1", "D1"), opt)});
    const std::string path = Write("bus.json", desc.dump(2));
    ASSERT_TRUE(kit::UseFakeBus(path)) << kit::BackendError();
  }
  float Pos() { return step_position(0); }
  std::string cfg_;
};

// The whole user path on the device panels; `hw` runs it on the fake PCI
// controller, where the position comes from the card's steps.
void DevicePanelRun(TrvStep* t, bool hw) {
  const std::string script =
      "menu MEASBAR_SETUP_DEVICE\n"
      "wait DEVICE visible\n"
      "assert DEVICE_ACTIVE_1 dimmed 1\n"
      "commit DEVICE_USE 1\n"
      "assert DEVICE_ACTIVE_1 dimmed 0\n"
      "assert DEVICE_UNIT_1 nm\n"
      "commit DEVICE_START_1 300\n"
      "commit DEVICE_STEP_1 40.3\n"
      "assert DEVICE_STEP_1 40.5\n"
      "commit DEVICE_CURRENT_1 400\n"
      "assert DEVICE_CURRENT_1 400\n"
      "commit DEVICE_MANUAL\n"
      "wait STEP visible\n"
      "assert STEP_CURRENT 400\n"
      "commit STEP_TARGET 5\n"
      "assert STEP_GO dimmed 0\n"
      "commit STEP_GO\n"
      "wait STEP_CURRENT 800 60\n"
      "commit DEVICE_ACTIONS\n"
      "wait DEFINE visible\n"
      "assert DEFINE_ACTION_1_1 15\n"
      "commit DEFINE_ACTION_1_1 0\n"
      "popup 2 \"too big Step Length\"\n"
      "assert DEFINE_ACTION_1_1 15\n";
  ASSERT_TRUE(t->Play(script));
  EXPECT_EQ(prog_int(PR_USEMVR), 1);
  EXPECT_EQ(g_step.stepping_used, 1);
  EXPECT_FLOAT_EQ(g_step.step_increment[0], 0.5f);
  EXPECT_FLOAT_EQ(prog_float(PR_DEV_STA1), 300.0f);
  EXPECT_FLOAT_EQ(prog_float(PR_DEV_STE1), 40.5f);
  EXPECT_FLOAT_EQ(step_position(0), 800.0f);
  EXPECT_EQ(g_step.step_status, 0);
  EXPECT_EQ(g_step.stepping_to_limit[0], 0);
  // The refused action is back, and the device still takes part.
  EXPECT_EQ(prog_uint(PR_POINT_ACT), 0x000F000Fu);
  EXPECT_EQ(g_par.stepping_after_each_point, 0);
  EXPECT_EQ(prog_int(PR_DEV_ACTIVE) & 1, 1);
  if (hw) {
    // Calibrated at 400 (200 steps above MIN) at the card's step 0; the
    // switch lies 700 steps further, then the device steps off it.
    auto* card = fakes::FindMvrCard("p0");
    ASSERT_NE(card, nullptr);
    EXPECT_GE(card->Controller().Position(0), 700);
  }
}

TEST_F(TrvStep, DevicePanelsOnTheSimulation) {
  UseConfig(MotorCfg("SIMULATION = 340\n"));
  DevicePanelRun(this, false);
}

TEST_F(TrvStep, DevicePanelsOnTheFakePciController) {
  PciBus(700);
  UseConfig(MotorCfg("SIMULATION = 0\nPCI_CARD_NO = 0\n"));
  DevicePanelRun(this, true);
  EXPECT_EQ(MVR_get_mode(), 0);  // the card, not a simulation
}

TEST_F(TrvStep, ConfigurationFileChosenOnThePanel) {
  UseConfig(MotorCfg("SIMULATION = 340\n"));
  // Cancelling the file popup changes nothing; a typed bare name goes into
  // the folder of the present file with ".cfg", and a missing file switches
  // stepping off with the configuration error.
  ASSERT_TRUE(Play("menu MEASBAR_SETUP_DEVICE\n"
                   "wait DEVICE visible\n"
                   "commit DEVICE_USE 1\n"
                   "assert DEVICE_USE 1\n"
                   "commit DEVICE_SELECT\n"
                   "file cancel\n"
                   "assert DEVICE_USE 1\n"
                   "commit DEVICE_FILE mono\n"
                   "popup 1 mono.cfg\n"
                   "assert DEVICE_USE 0\n"
                   "assert DEVICE_ACTIVE_1 dimmed 1\n"));
  EXPECT_EQ(std::string(read_parameter(g_par.prog_params, PR_MVR_FN).text), dir_ / "mono.cfg");
  EXPECT_EQ(prog_int(PR_USEMVR), 0);
  EXPECT_EQ(g_step.stepping_used, 0);
  // The good file again: stepping comes back (the device was dropped from
  // the active ones with the bad file), with the positions forgotten.
  const std::string again = "commit DEVICE_FILE \"" + cfg_ +
                            "\"\ncommit DEVICE_USE 1\nassert DEVICE_USE 1\ncommit DEVICE_ACTIVE_1 1\n";
  ASSERT_TRUE(Play(again));
  EXPECT_EQ(g_step.stepping_used, 1);
  EXPECT_FALSE(step_position_known(0));
}

TEST_F(TrvStep, EventModeDimsThePointAndStepActions) {
  UseConfig(MotorCfg("SIMULATION = 340\n"));
  ASSERT_TRUE(Play("commit MAIN_MODE 2\n"
                   "menu MEASBAR_SETUP_DEVICE\n"
                   "wait DEVICE visible\n"
                   "commit DEVICE_USE 1\n"
                   "commit DEVICE_ACTIONS\n"
                   "wait DEFINE visible\n"
                   "assert DEFINE_ACTION_1_1 dimmed 1\n"
                   "assert DEFINE_ACTION_2_1 dimmed 1\n"
                   "assert DEFINE_ACTION_0_1 dimmed 0\n"
                   "assert DEFINE_ACTION_0_2 visible 0\n"
                   "commit DEFINE_ACTION_0_1 2\n"
                   "commit DEFINE_CLOSE\n"
                   "wait DEFINE hidden\n"));
  EXPECT_EQ(prog_uint(PR_START_ACT), 0x000F0002u);
  EXPECT_EQ(g_par.stepping_at_start, 1);
}

TEST_F(TrvStep, LimitsAndRoundingOfStartAndStep) {
  UseConfig(MotorCfg("SIMULATION = 340\n"));
  set_parameter(g_par.prog_params, PR_USEMVR, par_int(1));
  ASSERT_EQ(init_step_device(cfg_.c_str()), 0);
  ASSERT_EQ(g_step.stepping_used, 1);
  // Start 1 is raised to MIN, the step rounded down to whole steps.
  EXPECT_FLOAT_EQ(prog_float(PR_DEV_STA1), 300.0f);
  EXPECT_FLOAT_EQ(prog_float(PR_DEV_STE1), 128.0f);
  EXPECT_FALSE(step_position_known(0));
  // 11 points stepped up after each point: 10 moves.
  ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(11)), 0);
  ASSERT_EQ(set_system_parameter(PR_POINT_ACT, par_uint(0x000F0000u)), 0);
  set_device_points(0);
  EXPECT_EQ(g_step.device_points[0], 10);
  struct Row {
    float step;
    int result;
    float stored;
  };
  const Row rows[] = {{60.0f, -1, 40.5f}, {40.3f, 0, 40.5f}, {0.1f, 0, 0.5f}, {50.0f, 0, 50.0f}};
  set_parameter(g_par.prog_params, PR_DEV_STE1, par_float(40.5f));
  for (const Row& r : rows) {
    if (r.result < 0) AppendUiScript("popup 2 \"Continue will deactivate\"\n", nullptr);
    EXPECT_EQ(set_step_wl(1, r.step), r.result) << r.step;
    EXPECT_FLOAT_EQ(prog_float(PR_DEV_STE1), r.stored) << r.step;
    if (r.result < 0) {
      RunUiScriptToEnd(100);
      for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
      ResetUiScript();
    }
  }
  // Continue deactivates the device.
  AppendUiScript("popup 1 \"Continue will deactivate\"\n", nullptr);
  EXPECT_EQ(set_step_wl(1, 60.0f), -1);
  RunUiScriptToEnd(100);
  ResetUiScript();
  EXPECT_EQ(prog_int(PR_DEV_ACTIVE) & 1, 0);
  EXPECT_EQ(g_step.stepping_used, 0);
  activate_device(1, 1);
  EXPECT_EQ(g_step.stepping_used, 1);
  // Downward: code 1 makes the points negative; the start keeps room below.
  ASSERT_EQ(set_system_parameter(PR_POINT_ACT, par_uint(0x000F0001u)), 0);
  set_device_points(0);
  EXPECT_EQ(g_step.device_points[0], -10);
  set_start_wl(310.2f, DEVICE_START_1);
  EXPECT_FLOAT_EQ(prog_float(PR_DEV_STA1), 800.0f);  // 10 x 50 must fit below it
  // All actions 15: no moves, no stage flags.
  ASSERT_EQ(set_system_parameter(PR_POINT_ACT, par_uint(0x000F000Fu)), 0);
  set_device_points(0);
  EXPECT_EQ(g_step.device_points[0], 0);
  EXPECT_EQ(g_par.stepping_after_each_point, 0);
}

TEST_F(TrvStep, TargetsOfTheActionCodes) {
  UseConfig(MotorCfg("SIMULATION = 340\n"));
  set_parameter(g_par.prog_params, PR_USEMVR, par_int(1));
  ASSERT_EQ(init_step_device(cfg_.c_str()), 0);
  set_parameter(g_par.prog_params, PR_DEV_STA1, par_float(400.0f));
  set_parameter(g_par.prog_params, PR_DEV_STE1, par_float(20.0f));
  ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(6)), 0);
  ASSERT_EQ(set_system_parameter(PR_POINT_ACT, par_uint(0x000F0000u)), 0);
  set_device_points(0);
  set_curr_wl(1, 790.0f);
  ASSERT_FLOAT_EQ(step_position(0), 790.0f);
  struct Row {
    int code;
    float entered, target;
  };
  const Row rows[] = {{0, 0, 800}, {1, 0, 770}, {2, 0, 400}, {3, 0, 500}, {4, 1000, 800}, {4, 450, 450},
                      {5, 0, 800}, {6, 0, 300}};
  for (const Row& r : rows) {
    g_step.goto_idx[0] = static_cast<int16_t>(r.code);
    g_step.new_wl[0] = r.entered;
    set_new_wl(0);
    EXPECT_FLOAT_EQ(g_step.new_wl[0], r.target) << "code " << r.code;
  }
}

TEST_F(TrvStep, SwitchingOffAndOnKeepsTheCalibration) {
  UseConfig(MotorCfg("SIMULATION = 340\n"));
  activate_step_module(1);
  ASSERT_EQ(g_step.stepping_used, 1);
  set_curr_wl(1, 512.3f);
  EXPECT_FLOAT_EQ(step_position(0), 512.0f);  // whole steps from MIN
  activate_step_module(0);
  EXPECT_EQ(g_step.stepping_used, 0);
  EXPECT_EQ(g_mem.cur_meas_info->step_used, 0);
  EXPECT_EQ(mvrdata.init, 0);  // reset for the next initialisation
  activate_step_module(1);
  EXPECT_FLOAT_EQ(step_position(0), 512.0f);
  EXPECT_EQ(g_mem.cur_meas_info->step_used, 1);
}

TEST_F(TrvStep, ConfigurationErrorsSwitchSteppingOff) {
  // A missing file: the configuration error, stepping off.
  const std::string none = dir_ / "none.cfg";
  set_parameter(g_par.prog_params, PR_MVR_FN, par_text(none.c_str()));
  AppendUiScript("popup 1 none.cfg\n", nullptr);
  activate_step_module(1);
  RunUiScriptToEnd(100);
  for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
  ResetUiScript();
  EXPECT_EQ(prog_int(PR_USEMVR), 0);
  EXPECT_EQ(g_step.stepping_used, 0);
  // A motor without DEVICE: reported, and without a device stepping goes off.
  UseConfig("MVR240\n[BASE]\nSIMULATION = 340\nUSE_MOT = 1\n[MOTOR1]\nDEVICE = 0\nSTEPS = 200\n");
  trvprog::Messages().clear();
  activate_step_module(1);
  EXPECT_EQ(prog_int(PR_USEMVR), 0);
  EXPECT_EQ(trvprog::CountMessages("NDEF_DEVICE"), 1);
  EXPECT_EQ(trvprog::CountMessages("NO_DEVICE"), 1);
}

TEST_F(TrvStep, ErrorPopupOffersForceUseOnlyForInUseAndChecksum) {
  struct Row {
    int code;
    int button;
    int result;
  };
  const Row rows[] = {{MVR_IN_USE, 2, 1}, {MVR_EEP_CHKSUM, 2, 1}, {MVR_IN_USE, 1, 0}, {MVR_E_NOT_CAL, 1, 0}};
  for (const Row& r : rows) {
    AppendUiScript("popup " + std::to_string(r.button) + " Warning\n", nullptr);
    EXPECT_EQ(manage_mvr_error(r.code), r.result) << r.code;
    RunUiScriptToEnd(100);
    for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
    ResetUiScript();
  }
  // A button 2 that does not exist fails the step: only Cancel is offered.
  AppendUiScript("popup 2 Warning\n", nullptr);
  EXPECT_EQ(manage_mvr_error(MVR_E_NOT_CAL), 0);
  RunUiScriptToEnd(100);
  EXPECT_FALSE(UiScriptFailures().empty());
  ResetUiScript();
}

TEST_F(TrvStep, ControllerInUseOffersForceUse) {
  // The card carries the in-use mark of another program.
  fakes::RegisterMvrModels();
  nlohmann::json desc;
  nlohmann::json card = test::PciCard("p0", 0, 1, 4, test::MvrEeprom("S1", "D1"));
  card["bridge_regs"] = {{"0x0C", 1}};
  desc["cards"] = nlohmann::json::array({card});
  ASSERT_TRUE(kit::UseFakeBus(Write("bus.json", desc.dump(2)))) << kit::BackendError();
  UseConfig(MotorCfg("SIMULATION = 0\nPCI_CARD_NO = 0\n"));
  hardware = 1;
  // Force Use takes the controller over.
  AppendUiScript("popup 2 Warning\n", nullptr);
  activate_step_module(1);
  RunUiScriptToEnd(100);
  for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
  ResetUiScript();
  EXPECT_EQ(prog_int(PR_USEMVR), 1);
  EXPECT_EQ(MVR_get_mode(), 0);
  EXPECT_EQ(g_step.stepping_used, 1);
  hardware = 0;
}

TEST_F(TrvStep, HardwareRetryIsBounded) {
  // Real modules, a configuration for the hardware controller, and no card:
  // the driver ends in simulation; the switch to hardware is tried a
  // bounded number of times, each failure shown once.
  UseConfig(MotorCfg("SIMULATION = 0\nBASEADR = 0x300\n"));
  hardware = 1;
  std::string popups;
  for (int i = 0; i < 2 * (kStepHardwareRetries + 2); ++i) popups += "popup 1 Warning\n";
  AppendUiScript(popups, nullptr);
  set_parameter(g_par.prog_params, PR_USEMVR, par_int(1));
  init_step_device(cfg_.c_str());
  RunUiScriptToEnd(200);
  hardware = 0;
  // Some popups were not needed: the unplayed steps are the proof that the
  // retry stopped; none was missing (no unexpected popup).
  bool unexpected = false;
  for (const auto& f : UiScriptFailures()) unexpected = unexpected || f.find("no step expected") != std::string::npos;
  EXPECT_FALSE(unexpected);
  EXPECT_GT(UiScriptStepsLeft(), 0u);
  ResetUiScript();
}

// ---- the sequencer moves the device between points ----

struct SeqRow {
  const char* what;
  unsigned point_act, stop_act;
  float calibrate;
  float final_pos;
};

class TrvStepSeq : public TrvStep, public ::testing::WithParamInterface<std::pair<SeqRow, int>> {};

TEST_P(TrvStepSeq, DeviceMovesBetweenPoints) {
  const SeqRow& r = GetParam().first;
  const int backend = GetParam().second;  // 0 simulation, 1 fake PCI card, 2 fake ISA card
  if (backend == 1) {
    PciBus(100000, 0);
    UseConfig(MotorCfg("SIMULATION = 0\nPCI_CARD_NO = 0\n"));
  } else if (backend == 2) {
    fakes::RegisterMvrModels();
    nlohmann::json desc;
    desc["cards"] = nlohmann::json::array(
        {test::IsaCard("isa0", {{"steps_per_second", 0}, {"motors", {{{"position", 0}}, {{"position", 0}}}}}, "0x380")});
    ASSERT_TRUE(kit::UseFakeBus(Write("bus.json", desc.dump(2)))) << kit::BackendError();
    UseConfig(MotorCfg("SIMULATION = 0\nBASEADR = 0x380\n"));
  } else {
    UseConfig(MotorCfg("SIMULATION = 340\n"));
  }
  ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(4)), 0);
  ASSERT_EQ(set_system_parameter(PR_COL_TIME, par_float(0.01f)), 0);
  activate_step_module(1);
  ASSERT_EQ(g_step.stepping_used, 1) << r.what;
  set_parameter(g_par.prog_params, PR_DEV_STA1, par_float(400.0f));
  set_parameter(g_par.prog_params, PR_DEV_STE1, par_float(10.0f));
  ASSERT_EQ(set_system_parameter(PR_POINT_ACT, par_uint(r.point_act)), 0);
  ASSERT_EQ(set_system_parameter(PR_STOP_ACT, par_uint(r.stop_act)), 0);
  // Without a known position Start refuses.
  ASSERT_TRUE(Play("menu MEASBAR_MEAS_START\npopup 1 \"position of the stepping device is not defined\"\n"));
  EXPECT_FALSE(g_prog.measure_in_progress);
  set_curr_wl(1, r.calibrate);
  ASSERT_FLOAT_EQ(step_position(0), r.calibrate);
  ASSERT_TRUE(Play("menu MEASBAR_MEAS_START\n"));
  ASSERT_TRUE(Passes([] { return g_prog.measure_in_progress == 0 && g_step.step_status == 0; }, 100000))
      << r.what << " status " << g_prog.system_status << " point " << g_prog.act_point << " moving "
      << g_step.step_status << " at " << step_position(0) << " wait " << g_prog.wait_status << " busy " << g_prog.busy
      << " sap " << g_prog.start_action_in_progress << " end " << g_prog.endptr_to_read << " mp " << g_prog.meas_points
      << " sc " << g_prog.scanning << " ct " << g_par.col_time;
  EXPECT_FLOAT_EQ(step_position(0), r.final_pos) << r.what << " on backend " << backend;
  EXPECT_EQ(g_prog.system_status, kSeqStopped);
}

const SeqRow kSeqRows[] = {
    {"up after each point", 0x000F0000u, 0x000F000Fu, 400.0f, 440.0f},
    {"down after each point", 0x000F0001u, 0x000F000Fu, 500.0f, 460.0f},
    {"up, back to start at stop", 0x000F0000u, 0x000F0002u, 400.0f, 400.0f},
};

INSTANTIATE_TEST_SUITE_P(Rows, TrvStepSeq,
                         ::testing::Values(std::make_pair(kSeqRows[0], 0), std::make_pair(kSeqRows[1], 0),
                                           std::make_pair(kSeqRows[2], 0), std::make_pair(kSeqRows[0], 1),
                                           std::make_pair(kSeqRows[2], 1), std::make_pair(kSeqRows[0], 2)));

}  // namespace
