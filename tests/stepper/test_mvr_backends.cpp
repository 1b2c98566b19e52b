// One suite of driver behaviour that holds whatever runs behind the driver:
// the driver's simulation, an ISA controller and a PCI controller on the
// fake bus, and both again through the Linux backend over the test kernel
// (the ISA ports through its port seam, the PCI card through VFIO). Another
// backend is one more instantiation at the end of this file.
#include <cmath>
#include <optional>
#include <string>

#include "platform/rt/rt_time.h"
#include "stepper/mvr_fun.h"
#include "tests/stepper/mvr_test_env.h"

namespace qv::test {
namespace {

// Each value selects one route to the driver under test. SetUp turns it into a SIMULATION key, an
// ISA card or a PCI card, and for the two Linux values it also puts the test kernel under the
// card. A new value needs a case in BackendName and in SetUp and a place in the instantiation
// list.
enum class Backend { kSimulation, kFakeIsa, kFakePci, kLinuxIsa, kLinuxPci };

// gtest needs parameter names that are unique and made of letters, digits and underscores.
std::string BackendName(const ::testing::TestParamInfo<Backend>& p) {
  switch (p.param) {
    case Backend::kSimulation:
      return "Simulation";
    case Backend::kFakeIsa:
      return "FakeIsa";
    case Backend::kFakePci:
      return "FakePci";
    case Backend::kLinuxIsa:
      return "LinuxIsa";
    case Backend::kLinuxPci:
      return "LinuxPci";
  }
  return "Unknown";
}

class MvrBackend : public MvrTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    MvrTest::SetUp();
    // Simulated time stands still until WaitForEnd advances it, so a move that was just started is
    // still running at the next call. The base TearDown removes the clock.
    InstallFakeClock(1000.0);
    const nlohmann::json options = {
        {"motors", {{{"position", 0}, {"lower_switch", -1000}, {"upper_switch", 1000}}, {{"position", 0}}}}};
    std::string cfg = kTwoMotors;
    // LoadBus picks UseFakeVfio or UseFakeBus by the backend in force, so the test kernel must be
    // in place before the switch below loads a card.
    if (GetParam() == Backend::kLinuxIsa || GetParam() == Backend::kLinuxPci)
      kernel_.emplace(fakes::BusKernel::kFakeVfio);
    switch (GetParam()) {
      case Backend::kSimulation:
        cfg = WithBaseKey(kTwoMotors, "SIMULATION = 340");
        break;
      case Backend::kFakeIsa:
      case Backend::kLinuxIsa:
        LoadBus({IsaCard("isa0", options)});
        break;
      case Backend::kFakePci:
      case Backend::kLinuxPci:
        LoadBus({PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001"), options)});
        cfg = WithBaseKey(kTwoMotors, "PCI_CARD_NO = 0");
        break;
    }
    ASSERT_EQ(MVR_init(Cfg(cfg).c_str()), 0);
    // One step is TURN_INCR 100 / STEPS 200 = 0.5 units. The tests count from 500, inside the
    // device range of 300 to 800.
    float v = 500.0f;
    ASSERT_EQ(MVR_calibrate(0, &v), 0);
  }
  std::optional<fakes::ScopedBusKernel> kernel_;
  // Polls until the move ends (10 ms of fake time apart); the last result.
  int16_t WaitForEnd(float* pos) {
    // Starts as "still stepping" so that the loop is entered. The bound of 10000 polls is 100 s of
    // fake time; a move that does not end returns 1 and fails the test instead of hanging it.
    int16_t r = 1;
    for (int i = 0; i < 10000 && r == 1; ++i) {
      AdvanceFakeClock(0.01);
      r = MVR_test_if_stepping(0, pos);
    }
    return r;
  }
};

TEST_P(MvrBackend, InitialisedModule) {
  const bool isa = GetParam() == Backend::kFakeIsa || GetParam() == Backend::kLinuxIsa;
  EXPECT_EQ(MVR_get_mode(), GetParam() == Backend::kSimulation ? 340 : 0);
  EXPECT_EQ(MVR_test_id(), 0);
  _StepModInfo info{};
  ASSERT_EQ(MVR_get_module_info(0, &info), 0);
  // The simulated 340 reports the PCI type, so ISA is expected just for the two ISA routes.
  EXPECT_EQ(info.module_type, isa ? MVR_TYPE_ISA : MVR_TYPE_PCI);
  EXPECT_EQ(info.init_status, MVR_INIT_OK);
  EXPECT_EQ(MVR_get_module_info(4, &info), MVR_MOD_NO);
  StepMotorData d{};
  ASSERT_EQ(MVR_get_parameters(&d), 0);
  EXPECT_EQ(d.motors_used, 3);
  EXPECT_EQ(d.init, MVR_INIT_MARK);
}

TEST_P(MvrBackend, MoveToAPositionAndWait) {
  // 10 units up are 20 steps. The first poll comes before the clock moves and still gives the old
  // position.
  ASSERT_EQ(MVR_set_position(0, 510.0f), 0);
  float pos = 0;
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), 1);
  EXPECT_FLOAT_EQ(pos, 500.0f);
  EXPECT_EQ(WaitForEnd(&pos), 0);
  EXPECT_FLOAT_EQ(pos, 510.0f);
  EXPECT_EQ(mvrdata.motor[0].stepping, 0);
  // And back by steps (0.5 units each).
  ASSERT_EQ(MVR_step(0, -8), 0);
  EXPECT_EQ(WaitForEnd(&pos), 0);
  EXPECT_FLOAT_EQ(pos, 506.0f);
}

TEST_P(MvrBackend, RefusedWhileStepping) {
  ASSERT_EQ(MVR_set_position(0, 600.0f), 0);
  float v = 400.0f;
  EXPECT_EQ(MVR_step(0, 1), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_calibrate(0, &v), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_activate_motor(0, 0), MVR_E_STEP_ON);
  float pos = 0;
  // Cancelling in mid-move loses the calibration: the position is unknown, and steps are refused
  // until the motor is calibrated again.
  EXPECT_EQ(MVR_cancel_stepping(0, &pos), 0);
  EXPECT_EQ(pos, MVR_POS_UNKNOWN);
  EXPECT_EQ(MVR_step(0, 1), MVR_E_NOT_CAL);
}

TEST_P(MvrBackend, ToTheLowerSwitch) {
  // The switch lies 1000 steps below the start, which by counting would be 500 - 500 = 0. The
  // expected 300 shows that the position is taken from the device's lower end.
  ASSERT_EQ(MVR_step_to_limit(0, 0), 0);
  float pos = 0;
  EXPECT_EQ(WaitForEnd(&pos), 0);
  EXPECT_FLOAT_EQ(pos, 300.0f);  // the device's lower end
  EXPECT_EQ(MVR_step_to_limit(1, 0), MVR_E_MOT_NO_SWITCH);  // motor 2 has only the upper one
}

TEST_P(MvrBackend, CallerErrors) {
  float v = 0;
  EXPECT_EQ(MVR_set_position(0, 900.0f), MVR_E_WRONG_WL);
  EXPECT_EQ(MVR_step(0, 70000), MVR_E_WRONG_ST);
  EXPECT_EQ(MVR_set_position(0, std::nanf("")), MVR_BAD_PAR_VAL);
  EXPECT_EQ(MVR_calibrate(0, nullptr), MVR_BAD_PAR_VAL);
  EXPECT_EQ(MVR_set_parameter(0, 12, 0), MVR_E_WRONG_REG);
  // The bad register number decides the result, although the pointer is null as well.
  EXPECT_EQ(MVR_get_parameter(0, 16, nullptr), MVR_E_WRONG_REG);
  EXPECT_EQ(MVR_get_position(0, &v), 0);
  EXPECT_FLOAT_EQ(v, 500.0f);
}

TEST_P(MvrBackend, SwitchedOffMotorDoesNotMove) {
  ASSERT_EQ(MVR_activate_motor(0, 0), 0);
  int16_t active = -1;
  ASSERT_EQ(MVR_test_if_motor_active(0, &active), 0);
  EXPECT_EQ(active, 0);
  float v = 500.0f;
  // Calibrated while off, so that the refused step can only mean the switched-off motor and not a
  // missing calibration.
  ASSERT_EQ(MVR_calibrate(0, &v), 0);
  EXPECT_EQ(MVR_step(0, 1), MVR_E_MOT_OFF);
  ASSERT_EQ(MVR_activate_motor(0, 1), 0);
  ASSERT_EQ(MVR_test_if_motor_active(0, &active), 0);
  EXPECT_EQ(active, 1);
}

INSTANTIATE_TEST_SUITE_P(Driver, MvrBackend,
                         ::testing::Values(Backend::kSimulation, Backend::kFakeIsa, Backend::kFakePci,
                                           Backend::kLinuxIsa, Backend::kLinuxPci),
                         BackendName);

}  // namespace
}  // namespace qv::test
