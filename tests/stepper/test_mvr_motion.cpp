// Positioning, limits, status and the EEPROM record: command words, device
// ranges, the life cycle of a move on the fake controller, simulation, BUSY
// handling and the EEPROM round trip.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kit/fake_bridge.h"
#include "platform/rt/rt_port.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_time.h"
#include "stepper/mvr_fun.h"
#include "tests/stepper/mvr_test_env.h"

namespace qv::test {
namespace {

using qv::fakes::MvrController;

// Keeps the words in the order they were written but drops their port, so a test that cares about
// the port has to look at the log itself.
std::vector<uint16_t> Values(const std::vector<qv::fakes::MvrWord>& log) {
  std::vector<uint16_t> v;
  for (const auto& w : log) v.push_back(w.value);
  return v;
}

// Fixture for the motion tests. StartIsa or StartSim must run before Calibrate, because every call
// goes to the driver's global state. StartSim loads no card, so card_ stays null and Ctl() may be
// used only after StartIsa.
class MvrMotion : public MvrTest {
 protected:
  // Both motors on an ISA controller at 0x380, motor 1 with switches at
  // -1000 and +1000 steps from its start, positions calibrated (500 and 50).
  void StartIsa(const nlohmann::json& options = nlohmann::json::object()) {
    // Moves on the fake controller progress with this clock, so a started move stays in progress
    // until the test advances the time.
    InstallFakeClock(1000.0);
    nlohmann::json o = options;
    // A test that passes its own motors keeps them unchanged. The default switches are filled in
    // only when the key is missing, so options such as busy_reads can be given alone.
    if (!o.contains("motors"))
      o["motors"] = {{{"position", 0}, {"lower_switch", -1000}, {"upper_switch", 1000}},
                     {{"position", 0}}};
    LoadBus({IsaCard("isa0", o)});
    ASSERT_EQ(MVR_init(Cfg(kTwoMotors).c_str()), 0);
    card_ = Card("isa0");
    // A null card ends the helper here, before ClearLog would dereference it.
    ASSERT_NE(card_, nullptr);
    Calibrate(0, 500.0f);
    Calibrate(1, 50.0f);
    // MVR_init itself writes words to the controller. Clearing the log lets a test compare it with
    // exactly the words of its own calls.
    card_->ClearLog();
  }

  void StartSim() {
    ASSERT_EQ(MVR_init(Cfg(WithBaseKey(kTwoMotors, "SIMULATION = 340")).c_str()), 0);
  }

  // MVR_calibrate writes the rounded and clamped position back through its pointer, so the value
  // is passed as a local copy. The motor must not be stepping, or the call is refused.
  void Calibrate(int16_t motor, float x) {
    float v = x;
    ASSERT_EQ(MVR_calibrate(motor, &v), 0);
  }

  MvrController& Ctl() { return card_->Controller(); }

  qv::fakes::MvrCard* card_ = nullptr;
};

// ---- Command words ---------------------------------------------------------------------

TEST_F(MvrMotion, CommandWordsForBothMotors) {
  StartIsa();
  struct Case {
    int16_t motor;
    int32_t steps;
    int16_t result;
    std::vector<uint16_t> words;
  };
  // Up to 15 steps fit into the low four bits of a single word: 0x60 + 15 = 0x6F up, 0x40 + 15 =
  // 0x4F down. Longer moves first load the distance into registers 2 (high byte) and 3 (low byte),
  // each announced by 0x20, and then send the bare direction word. 300 is 0x012C, hence 0x0201 and
  // 0x032C. Motor 2 uses the same words with 0x10 added, but the register words stay as they are.
  const Case cases[] = {
      {0, 15, 0, {0x6F}},
      {0, -15, 0, {0x4F}},
      {0, 16, 0, {0x20, 0x0200, 0x20, 0x0310, 0x60}},
      {0, -300, 0, {0x20, 0x0201, 0x20, 0x032C, 0x40}},
      {0, 0, 0, {}},
      {0, 70000, MVR_E_WRONG_ST, {}},
      {1, 15, 0, {0x7F}},
      {1, -15, 0, {0x5F}},
      {1, 16, 0, {0x30, 0x0200, 0x30, 0x0310, 0x70}},
      {1, -300, 0, {0x30, 0x0201, 0x30, 0x032C, 0x50}},
      {1, 0, 0, {}},
      {1, 70000, MVR_E_WRONG_ST, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "motor " << c.motor << " steps " << c.steps);
    // Also drops the cancel word that the previous case left in the log.
    card_->ClearLog();
    EXPECT_EQ(MVR_step(c.motor, c.steps), c.result);
    EXPECT_EQ(Values(card_->Log()), c.words);
    for (const auto& w : card_->Log()) EXPECT_EQ(w.port, 0x382u);
    if (c.result == 0 && c.steps != 0) {
      EXPECT_EQ(mvrdata.motor[c.motor].stepping, 1);
      EXPECT_TRUE(Ctl().Moving(c.motor));
      // The clock stands still, so the move is still running and would make the next case fail
      // with MVR_E_STEP_ON. Cancelling it loses the position, which is why the motor is calibrated
      // again afterwards.
      EXPECT_EQ(MVR_cancel_stepping(c.motor, nullptr), 0);
      Calibrate(c.motor, c.motor == 0 ? 500.0f : 50.0f);
    }
  }
  EXPECT_EQ(Ctl().WritesWhileBusy(), 0u);
}

TEST_F(MvrMotion, StepByZeroTouchesNoPortWhileTheOtherMotorMoves) {
  StartIsa();
  // No time passes after this, so motor 2 is still moving during both zero steps below.
  ASSERT_EQ(MVR_step(1, 10), 0);
  card_->ClearLog();
  // Taken after the first move, since sending its word reads the status too.
  const unsigned reads = Ctl().StatusReads();
  EXPECT_EQ(MVR_step(0, 0), 0);
  // A step of zero succeeds even on the moving motor, where a step of 1 would give MVR_E_STEP_ON.
  // The zero test therefore has to come before the stepping test.
  EXPECT_EQ(MVR_step(1, 0), 0);
  EXPECT_TRUE(card_->Log().empty());
  EXPECT_EQ(Ctl().StatusReads(), reads);
}

TEST_F(MvrMotion, LongMovesWithoutDevice) {
  ASSERT_EQ(
      MVR_init(
          Cfg("MVR240\n[BASE]\nUSE_MOT = 1\nSIMULATION = 340\n[MOTOR1]\nPHASES = 4\n").c_str()),
      0);
  Calibrate(0, 0.0f);
  EXPECT_EQ(MVR_step(0, 65536), MVR_E_WRONG_ST);
  EXPECT_EQ(MVR_step(0, -65536), MVR_E_WRONG_ST);
  // INT32_MIN has no positive counterpart in int32_t, so a range check that simply negates the
  // distance would overflow on it.
  EXPECT_EQ(MVR_step(0, INT32_MIN), MVR_E_WRONG_ST);
  EXPECT_EQ(mvrdata.motor[0].stepping, 0);
  // 65535 is 0xFFFF, the longest distance that the two byte-wide distance registers can hold.
  EXPECT_EQ(MVR_step(0, 65535), 0);
  // A simulated move lasts 8 polls per step, the same rate that gives 24 polls for 3 steps in
  // SimulationPollCounts.
  EXPECT_EQ(st[0], 8 * 65535);
  EXPECT_FLOAT_EQ(mvrdata.motor[0].target, 65535.0f);
  EXPECT_EQ(MVR_cancel_stepping(0, nullptr), 0);
  // Absolute moves without device are in steps; a huge distance is refused.
  Calibrate(0, 0.0f);
  EXPECT_EQ(MVR_set_position(0, 1e12f), MVR_E_WRONG_ST);
  // 12.995 is close enough to the next whole step to count as 13. This is not rounding to nearest:
  // in DeviceRangeTable a distance of 2.98 steps becomes 2.
  EXPECT_EQ(MVR_set_position(0, 12.995f), 0);
  EXPECT_FLOAT_EQ(mvrdata.motor[0].target, 13.0f);
}

// ---- Device range ------------------------------------------------------------------------

TEST_F(MvrMotion, DeviceRangeTable) {
  StartSim();  // motor 1: MIN 300, MAX 800, TURN_INCR 100, STEPS 200 (0.5 per step)
  enum Op { kSetPosition, kStep, kCalibrate };
  struct Case {
    const char* name;
    float start;
    Op op;
    double arg;
    int16_t result;
    float expect;  // target (moves) or position (calibrate)
  };
  // Moves beyond the range are refused, with MVR_E_WRONG_WL for an absolute target and
  // MVR_E_WRONG_ST for a step count, while a calibration is clamped to the range. One step is 0.5,
  // so 501.4975 is 1.4975 / 0.5 = 2.995 steps from 500, and 501.49 is 2.98. In the calibration,
  // 500.74 lies 0.48 of a step above 500.5 and falls back to it.
  const Case cases[] = {
      {"above MAX", 500, kSetPosition, 800.2, MVR_E_WRONG_WL, 0},
      {"below MIN", 500, kSetPosition, 299.9, MVR_E_WRONG_WL, 0},
      {"to MAX", 300, kSetPosition, 800.0, 0, 800.0f},
      {"one step past MAX", 800, kStep, 1, MVR_E_WRONG_ST, 0},
      {"one step below MIN", 300, kStep, -1, MVR_E_WRONG_ST, 0},
      {"one step back from MAX", 800, kStep, -1, 0, 799.5f},
      {"2.995 steps move 3", 500, kSetPosition, 501.4975, 0, 501.5f},
      {"2.98 steps move 2", 500, kSetPosition, 501.49, 0, 501.0f},
      {"calibrate rounds to a step", 0, kCalibrate, 500.74, 0, 500.5f},
      {"calibrate clamps high", 0, kCalibrate, 900.0, 0, 800.0f},
      {"calibrate clamps low", 0, kCalibrate, 12.0, 0, 300.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A calibration case has no use for a start position, so its start value of 0 is ignored.
    if (c.op != kCalibrate) Calibrate(0, c.start);
    int16_t r = 0;
    float v = static_cast<float>(c.arg);
    switch (c.op) {
      case kSetPosition:
        r = MVR_set_position(0, v);
        break;
      case kStep:
        r = MVR_step(0, static_cast<int32_t>(c.arg));
        break;
      case kCalibrate:
        r = MVR_calibrate(0, &v);
        break;
    }
    EXPECT_EQ(r, c.result);
    if (r == 0 && c.op == kCalibrate) {
      EXPECT_FLOAT_EQ(v, c.expect);
      EXPECT_FLOAT_EQ(mvrdata.motor[0].position, c.expect);
    } else if (r == 0) {
      EXPECT_FLOAT_EQ(mvrdata.motor[0].target, c.expect);
      // Frees the motor, because the Calibrate of the next case would be refused during a move.
      EXPECT_EQ(MVR_cancel_stepping(0, nullptr), 0);
    } else {
      // A refused move must leave the motor idle. The expected value of such a case is not looked
      // at.
      EXPECT_EQ(mvrdata.motor[0].stepping, 0);
    }
  }
}

// Values that are not numbers never become a position or a move, with or
// without a device on the motor.
TEST_F(MvrMotion, NonFinitePositionsAreRefused) {
  StartSim();
  // Clearing the device in the driver's own data gives one motor with a range and one without, so
  // both ways of computing a position meet the bad values.
  mvrdata.motor[1].device = 0;  // motor 2 counts in steps
  const float bad[] = {std::nanf(""), INFINITY, -INFINITY};
  for (int16_t motor : {0, 1}) {
    Calibrate(motor, 400.0f);
    for (float x : bad) {
      SCOPED_TRACE(std::to_string(motor) + " " + std::to_string(x));
      // A fresh copy each time, since MVR_calibrate may write through the pointer.
      float v = x;
      EXPECT_EQ(MVR_calibrate(motor, &v), MVR_BAD_PAR_VAL);
      EXPECT_EQ(MVR_set_position(motor, x), MVR_BAD_PAR_VAL);
      EXPECT_EQ(mvr_error, MVR_BAD_PAR_VAL);
      // 400 lies inside the range of motor 1, so the calibration before the loop stored it
      // unclamped and it must survive each refusal.
      EXPECT_FLOAT_EQ(mvrdata.motor[motor].position, 400.0f);
      EXPECT_EQ(mvrdata.motor[motor].stepping, 0);
    }
  }
}

TEST_F(MvrMotion, UnknownPositionAndSwitchedOffMotor) {
  StartSim();
  EXPECT_EQ(MVR_set_position(0, 400.0f), MVR_E_NOT_CAL);
  EXPECT_EQ(MVR_step(0, 1), MVR_E_NOT_CAL);
  float pos = 0;
  // An unknown position is not an error here: the call succeeds and hands out the marker value
  // MVR_POS_UNKNOWN.
  EXPECT_EQ(MVR_get_position(0, &pos), 0);
  EXPECT_FLOAT_EQ(pos, MVR_POS_UNKNOWN);
  Calibrate(0, 400.0f);
  // Switching on or off makes the position unknown.
  EXPECT_EQ(MVR_activate_motor(0, 1), 0);
  EXPECT_EQ(MVR_set_position(0, 410.0f), MVR_E_NOT_CAL);
  EXPECT_EQ(MVR_activate_motor(0, 0), 0);
  // Calibrating works with the motor off. With a known position, MVR_E_NOT_CAL is ruled out and
  // the refusals below must come from the motor being off.
  Calibrate(0, 400.0f);
  EXPECT_EQ(MVR_step(0, 1), MVR_E_MOT_OFF);
  EXPECT_EQ(MVR_step_to_limit(0, 1), MVR_E_MOT_OFF);
  int16_t active = -1;
  EXPECT_EQ(MVR_test_if_motor_active(0, &active), 0);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(MVR_activate_motor(0, 1), 0);
  // Switching on again brings back the configured phase count.
  EXPECT_EQ(mvrdata.motor[0].phases, 4);
  EXPECT_EQ(MVR_test_if_motor_active(0, &active), 0);
  EXPECT_EQ(active, 1);
  // Motor 2 has no lower switch.
  Calibrate(1, 10.0f);
  EXPECT_EQ(MVR_step_to_limit(1, 0), MVR_E_MOT_NO_SWITCH);
  EXPECT_EQ(MVR_step_off_limit(1, 0), MVR_E_MOT_NO_SWITCH);
  EXPECT_EQ(MVR_get_position(2, nullptr), 0);  // motor above 0 is motor 2
}

// ---- Simulation ----------------------------------------------------------------------------

TEST_F(MvrMotion, SimulationPollCounts) {
  StartSim();
  struct Case {
    const char* name;
    int kind;  // 0 step 3, 1 to the lower limit, 2 off it
    int polls;
    float end;
  };
  // The 3-step move takes 3 * 8 = 24 polls, while the limit moves take a fixed 80 and 40 whatever
  // the distance. Moving off the limit ends at 300 although it starts from 500, so the simulation
  // does not check that the motor was at the switch.
  const Case cases[] = {{"3-step move", 0, 24, 501.5f},
                        {"to the limit", 1, 80, 300.0f},
                        {"off the limit", 2, 40, 300.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calibrate(0, 500.0f);
    int16_t r = c.kind == 0   ? MVR_step(0, 3)
                : c.kind == 1 ? MVR_step_to_limit(0, 0)
                              : MVR_step_off_limit(0, 0);
    ASSERT_EQ(r, 0);
    float pos = 0;
    for (int i = 0; i < c.polls; ++i) {
      ASSERT_EQ(MVR_test_if_stepping(0, &pos), 1) << "poll " << i + 1;
      // Until the move has ended, polling reports the position it started from.
      EXPECT_FLOAT_EQ(pos, 500.0f);
    }
    // The poll after the counted ones, such as the 25th for 3 steps, ends the move and sets the
    // new position. Further polls keep answering 0.
    EXPECT_EQ(MVR_test_if_stepping(0, &pos), 0);
    EXPECT_FLOAT_EQ(pos, c.end);
    EXPECT_EQ(MVR_test_if_stepping(0, &pos), 0);
  }
  // Status and registers read as 0 in simulation.
  uint16_t status = 1;
  EXPECT_EQ(MVR_get_status(&status), 0);
  EXPECT_EQ(status, 0);
  int16_t v = 9;
  EXPECT_EQ(MVR_get_parameter(0, 15, &v), 0);
  EXPECT_EQ(v, 0);
  // Register 15 is the highest that the driver lets a caller read. Writing is narrower: 12 and 0
  // are refused by the driver itself, whereas a read of 12 gets as far as the controller.
  EXPECT_EQ(MVR_get_parameter(0, 16, &v), MVR_E_WRONG_REG);
  EXPECT_EQ(MVR_set_parameter(0, 12, 0), MVR_E_WRONG_REG);
  EXPECT_EQ(MVR_set_parameter(0, 0, 0), MVR_E_WRONG_REG);
}

// ---- The life cycle of a move on the controller ---------------------------------------------

TEST_F(MvrMotion, NormalEnd) {
  StartIsa();
  // 510 - 500 is 10 units, or 20 steps of 0.5, and 20 is the 0x14 in the low distance byte.
  ASSERT_EQ(MVR_set_position(0, 510.0f), 0);  // 20 steps up
  EXPECT_EQ(Values(card_->Log()), (std::vector<uint16_t>{0x20, 0x0200, 0x20, 0x0314, 0x60}));
  float pos = 0;
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), 1);
  EXPECT_FLOAT_EQ(pos, 500.0f);
  // The fake motor makes one step per millisecond. The extra half millisecond keeps the check away
  // from the moment of a step, where rounding of the clock could tip it either way.
  AdvanceFakeClock(0.0105);  // 10 of 20 steps
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), 1);
  EXPECT_EQ(Ctl().Position(0), 10);
  // 21 ms in total, just past the 20 steps of the move.
  AdvanceFakeClock(0.0105);
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), 0);
  EXPECT_FLOAT_EQ(pos, 510.0f);
  EXPECT_EQ(mvrdata.motor[0].stepping, 0);
  EXPECT_EQ(Ctl().Position(0), 20);
  // The next move starts from there.
  ASSERT_EQ(MVR_set_position(0, 505.0f), 0);
  AdvanceFakeClock(1.0);
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), 0);
  EXPECT_FLOAT_EQ(pos, 505.0f);
  EXPECT_EQ(Ctl().Position(0), 10);
}

TEST_F(MvrMotion, SwitchReachedBeforeTheEnd) {
  StartIsa(
      {{"motors",
        {{{"position", 0}, {"lower_switch", -100}, {"upper_switch", 50}}, {{"position", 0}}}}});
  struct Case {
    const char* name;
    float target;
    float end;
    int64_t switch_at;
  };
  // Both targets lie far beyond the switches: 300 asks for 400 steps down with the switch 100
  // steps away, and 800 for 600 steps up with the switch at 50.
  const Case cases[] = {{"lower switch", 300.0f, 300.0f, -100},
                        {"upper switch", 800.0f, 800.0f, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This renumbers the driver's position only. The controller keeps its own step count, so the
    // switches stay at -100 and 50.
    Calibrate(0, 500.0f);
    ASSERT_EQ(MVR_set_position(0, c.target), 0);
    AdvanceFakeClock(2.0);
    float pos = 0;
    EXPECT_EQ(MVR_test_if_stepping(0, &pos), MVR_E_STEP_ERR);
    // At a switch the driver takes the end of the device range as the position, not the distance
    // travelled. 100 steps down from 500 would have given 450, but 300 is reported.
    EXPECT_FLOAT_EQ(pos, c.end);
    EXPECT_EQ(Ctl().Position(0), c.switch_at);
    EXPECT_EQ(Ctl().ErrorCode(0), qv::fakes::kMvrLimitReached);
    char text[1001];
    // Must be read before the move off the switch, which clears the controller's error code. The
    // last digit of 0x700a is the code 10 of motor 1.
    ASSERT_EQ(MVR_get_error_string(-15, text, sizeof text), 0);
    EXPECT_STREQ(text,
                 " Error during stepping in MVR device - MVR status = 0x700a\n\n"
                 "   BUSY = 0, READY0 = 1, READY1 = 1, ERROR = 1\n"
                 "   Motor 1 error code = 10 - \n"
                 "   - Limit switch reached before stepping specified number of steps\n"
                 "   Motor 2 error code = 0 - \n   - no error");
    // Move off the switch for the next case.
    ASSERT_EQ(MVR_step_off_limit(0, c.switch_at > 0), 0);
    AdvanceFakeClock(1.0);
    EXPECT_EQ(MVR_test_if_stepping(0, &pos), 0);
    EXPECT_EQ(Ctl().ErrorCode(0), 0);
  }
}

TEST_F(MvrMotion, ToTheSwitchAndOffIt) {
  StartIsa(
      {{"motors",
        {{{"position", 0}, {"lower_switch", -100}, {"upper_switch", 50}}, {{"position", 0}}}}});
  float pos = 0;
  mvrdata.motor[0].position = MVR_POS_UNKNOWN;  // a limit move needs no known position
  ASSERT_EQ(MVR_step_to_limit(0, 0), 0);
  EXPECT_EQ(Values(card_->Log()), std::vector<uint16_t>{0x80});
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), 1);
  AdvanceFakeClock(1.0);
  // Reaching the switch is the purpose of this move, so it ends with 0 and not with
  // MVR_E_STEP_ERR.
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), 0);
  EXPECT_FLOAT_EQ(pos, 300.0f);
  EXPECT_EQ(Ctl().Position(0), -100);
  int16_t state = -1;
  EXPECT_EQ(MVR_get_switch_state(0, &state), 0);
  EXPECT_EQ(state, 1);
  // Reading the switch state has written a word of its own, which must not show up in the
  // comparison below.
  card_->ClearLog();
  ASSERT_EQ(MVR_step_off_limit(0, 0), 0);
  AdvanceFakeClock(1.0);
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), 0);
  // The controller has moved one step off the switch, from -100 to -99, but the driver still
  // reports the end of the range and not 300.5.
  EXPECT_FLOAT_EQ(pos, 300.0f);
  EXPECT_EQ(Ctl().Position(0), -99);
  EXPECT_EQ(MVR_get_switch_state(0, &state), 0);
  EXPECT_EQ(state, 0);
  // 0x81 starts the move off the switch. 0x2F is the read of register 15, through which
  // MVR_get_switch_state learns the state.
  EXPECT_EQ(Values(card_->Log()), (std::vector<uint16_t>{0x81, 0x2F}));

  // The upper end, and motor 2 (no device) with its upper switch word.
  ASSERT_EQ(MVR_step_to_limit(0, 1), 0);
  AdvanceFakeClock(1.0);
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), 0);
  EXPECT_FLOAT_EQ(pos, 800.0f);
  EXPECT_EQ(Ctl().Position(0), 50);
  card_->ClearLog();
  EXPECT_EQ(MVR_step_to_limit(1, 1), 0);
  EXPECT_EQ(Values(card_->Log()), std::vector<uint16_t>{0xB0});
  EXPECT_EQ(MVR_cancel_stepping(1, &pos), 0);
  EXPECT_FLOAT_EQ(pos, MVR_POS_UNKNOWN);
}

TEST_F(MvrMotion, ErrorNoticedByTheWrite) {
  StartIsa();
  // Has to be set before the move, as it applies to the next one started.
  Ctl().FailNextMove(0, 5, qv::fakes::kMvrBadConfig);
  ASSERT_EQ(MVR_set_position(0, 520.0f), 0);
  AdvanceFakeClock(1.0);  // the controller stopped after 5 steps with code 1
  // Another word for the motor sees the end and the error before it is sent.
  EXPECT_EQ(MVR_write(0, static_cast<uint16_t>(data_adr), 0x00), 0);
  EXPECT_EQ(mvrdata.motor[0].stepping, 0x80);
  float pos = 0;
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), MVR_E_STEP_ERR);
  // Unlike a stop at a limit switch, this one gives no reference point, so the position becomes
  // unknown.
  EXPECT_FLOAT_EQ(pos, MVR_POS_UNKNOWN);
  EXPECT_EQ(mvrdata.motor[0].stepping, 0);
}

TEST_F(MvrMotion, ErrorDuringTheMove) {
  StartIsa();
  ASSERT_EQ(MVR_set_position(0, 520.0f), 0);
  // A move command during the move: the controller refuses it with code 5.
  EXPECT_EQ(MVR_write(0, static_cast<uint16_t>(data_adr), 0x61), MVR_E_MOD_ERR);
  EXPECT_EQ(Ctl().ErrorCode(0), qv::fakes::kMvrNotCancel);
  float pos = 0;
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), MVR_E_STEP_ERR);
  EXPECT_FLOAT_EQ(pos, MVR_POS_UNKNOWN);
}

TEST_F(MvrMotion, Cancel) {
  StartIsa();
  ASSERT_EQ(MVR_set_position(0, 600.0f), 0);
  // 50 of the 200 steps to 600 are done when the move is cancelled.
  AdvanceFakeClock(0.0505);
  card_->ClearLog();
  float pos = 0;
  EXPECT_EQ(MVR_cancel_stepping(0, &pos), 0);
  EXPECT_EQ(Values(card_->Log()), std::vector<uint16_t>{0x00});
  // The controller still counts its 50 steps, but the driver does not carry them over: after a
  // cancel in mid-move the motor needs a new calibration.
  EXPECT_FLOAT_EQ(pos, MVR_POS_UNKNOWN);
  EXPECT_EQ(mvrdata.motor[0].stepping, 0);
  EXPECT_FALSE(Ctl().Moving(0));
  EXPECT_EQ(Ctl().Position(0), 50);
  // A move that has already ended keeps its target.
  Calibrate(0, 500.0f);
  ASSERT_EQ(MVR_set_position(1, 51.0f), 0);
  AdvanceFakeClock(1.0);
  // The move ended by the clock but was never polled. The cancel must notice this and report the
  // target instead of an unknown position.
  EXPECT_EQ(MVR_cancel_stepping(1, &pos), 0);
  EXPECT_FLOAT_EQ(pos, 51.0f);
}

TEST_F(MvrMotion, MotorOffOnTheController) {
  StartIsa();
  ASSERT_EQ(MVR_activate_motor(0, 0), 0);
  EXPECT_EQ(Values(card_->Log()),
            (std::vector<uint16_t>{0x20, 0x01F1}));  // switches kept, phase code 1
  // The low three bits of register 1 hold the phase code, 1 for off and 4 for four phases. The
  // upper half, 0xF0, is the same in both states.
  EXPECT_EQ(Ctl().Register(0, 1) & 7, 1);
  int16_t active = -1;
  EXPECT_EQ(MVR_test_if_motor_active(0, &active), 0);
  EXPECT_EQ(active, 0);
  // Switching off has made the position unknown. Calibrating first makes sure that the step is
  // refused for the motor being off, before any word is sent.
  Calibrate(0, 500.0f);
  card_->ClearLog();
  EXPECT_EQ(MVR_step(0, 4), MVR_E_MOT_OFF);
  EXPECT_TRUE(card_->Log().empty());
  ASSERT_EQ(MVR_activate_motor(0, 1), 0);
  EXPECT_EQ(Ctl().Register(0, 1), 0xF4);
  EXPECT_EQ(MVR_test_if_motor_active(0, &active), 0);
  EXPECT_EQ(active, 1);
}

TEST_F(MvrMotion, RefusedWhileStepping) {
  StartIsa();
  // The clock is not advanced in this test, so the move lasts through all the calls below.
  ASSERT_EQ(MVR_step(0, 100), 0);
  float v = 400.0f;
  int16_t x = 0;
  EXPECT_EQ(MVR_step(0, 1), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_set_position(0, 400.0f), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_step_to_limit(0, 0), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_calibrate(0, &v), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_activate_motor(0, 1), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_set_parameter(0, 1, 4), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_get_parameter(0, 1, &x), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_get_switch_state(0, &x), MVR_E_STEP_ON);
  EXPECT_EQ(MVR_init(Cfg(kTwoMotors).c_str()), MVR_E_STEP_ON);
  // Whether the motor is switched on can still be asked during its move, unlike its registers and
  // its switch state.
  EXPECT_EQ(MVR_test_if_motor_active(0, &x), 0);
  EXPECT_EQ(x, 1);
  // The other motor still works.
  EXPECT_EQ(MVR_step(1, 1), 0);
}

TEST_F(MvrMotion, RegisterReadBack) {
  StartIsa();
  int16_t v = 0;
  EXPECT_EQ(MVR_get_parameter(0, 6, &v), 0);
  // The 16-bit value is spread over two registers: 250 is 0x00FA, so register 6 reads 0 and
  // register 7 reads 250.
  EXPECT_EQ(v, 0);  // TMIN 250: high byte 0
  EXPECT_EQ(MVR_get_parameter(0, 7, &v), 0);
  EXPECT_EQ(v, 250);
  EXPECT_EQ(MVR_get_parameter(0, 1, &v), 0);
  EXPECT_EQ(v, 0xF4);
  // A read takes a single word, 0x20 plus the register number.
  EXPECT_EQ(Values(card_->Log()), (std::vector<uint16_t>{0x26, 0x27, 0x21}));
  // The controller refuses register 12 (not one of its registers) with code 2.
  EXPECT_EQ(MVR_get_parameter(0, 12, &v), MVR_E_MOD_ERR);
  EXPECT_EQ(Ctl().ErrorCode(0), qv::fakes::kMvrBadRegister);
  uint16_t status = 0;
  EXPECT_EQ(MVR_get_status(&status), 0);
  // The low digit carries the error code 2 of motor 1, left by the refused read.
  EXPECT_EQ(status, 0x7002);
}

TEST_F(MvrMotion, BusyWhilePollingMarksThePositionUnknown) {
  StartIsa();
  ASSERT_EQ(MVR_set_position(0, 520.0f), 0);
  Ctl().SetStuckBusy(true);
  float pos = 0;
  // The wait for BUSY runs out on the fake clock. As the state of the move can't be learned any
  // more, the driver gives it up: stepping is cleared and the position is unknown, both in the
  // result and in its own data.
  EXPECT_EQ(MVR_test_if_stepping(0, &pos), MVR_E_MOD_BUSY);
  EXPECT_FLOAT_EQ(pos, MVR_POS_UNKNOWN);
  EXPECT_FLOAT_EQ(mvrdata.motor[0].position, MVR_POS_UNKNOWN);
  EXPECT_EQ(mvrdata.motor[0].stepping, 0);
}

TEST_F(MvrMotion, BusyForAFewReadsIsWaitedFor) {
  StartIsa({{"busy_reads", 7}});
  const unsigned before = Ctl().StatusReads();
  EXPECT_EQ(MVR_step(0, 3), 0);
  // Three steps fit into one word, so there is exactly one BUSY phase to wait through.
  EXPECT_EQ(Ctl().StatusReads() - before, 1u + 8u);  // one before the word, 7 busy, 1 clear
  EXPECT_EQ(Ctl().WritesWhileBusy(), 0u);
}

// A port handler standing in for an ISA controller: identification 2, and
// a status that turns BUSY after the first word written (or at once).
struct CountingPorts {
  // busy_always overrides everything else. Otherwise BUSY depends on written, so a test sets
  // written back to false to let the status check before its next word pass.
  bool busy_after_write = true;
  bool busy_always = false;
  int busy_reads = -1;  // after a write: this many BUSY reads, then clear (-1 = for ever)
  uint64_t reads = 0, reads_after_write = 0, writes = 0;
  bool written = false;

  // A static function, with the object passed as ctx, so that it can be installed as a plain
  // function pointer.
  static bool Read(void* ctx, uint32_t port, uint16_t* value) {
    auto* p = static_cast<CountingPorts*>(ctx);
    if (port == 0x380) {
      *value = 2;
      return true;
    }
    if (port != 0x382) return false;
    ++p->reads;
    bool busy = p->busy_always;
    if (p->written) {
      ++p->reads_after_write;
      // With busy_reads at 1000, reads 1 to 1000 after a write are BUSY and read 1001 is the first
      // clear one.
      busy = busy ||
             (p->busy_after_write &&
              (p->busy_reads < 0 || p->reads_after_write <= static_cast<uint64_t>(p->busy_reads)));
    }
    *value = busy ? 0xC000 : 0x5000;
    return true;
  }
  // The word itself is ignored; what matters is that it was written. Each write restarts the count
  // of reads, so the BUSY phase begins anew.
  static bool Write(void* ctx, uint32_t port, uint16_t) {
    auto* p = static_cast<CountingPorts*>(ctx);
    if (port != 0x382) return false;
    ++p->writes;
    p->written = true;
    p->reads_after_write = 0;
    return true;
  }
};

TEST_F(MvrMotion, BusyPollLimitOnACountingController) {
  CountingPorts ports;
  // BUSY is left out during MVR_init, otherwise its first word would already run into the
  // time-out.
  ports.busy_after_write = false;
  // The handler keeps a pointer to this local object, so ports must stay alive as long as the
  // driver uses the ports.
  qv::SetPortHandler({&CountingPorts::Read, &CountingPorts::Write, &ports});
  ASSERT_EQ(MVR_init(Cfg("MVR240\n[BASE]\nUSE_MOT = 1\n[MOTOR1]\nPHASES = 4\n").c_str()), 0);
  EXPECT_EQ(ports.writes, 36u);

  // BUSY for ever after the word: the wait ends at its time-out on the
  // clock, then -7.
  InstallFakeClock(1000.0);
  ports.busy_after_write = true;
  ports.busy_reads = -1;
  ports.written = false;
  EXPECT_EQ(MVR_write(0, 0x382, 0x21), MVR_E_MOD_BUSY);
  EXPECT_GE(Timer() - 1000.0, MVR_BUSY_TIMEOUT);
  EXPECT_LT(Timer() - 1000.0, MVR_BUSY_TIMEOUT + 0.01);
  // The status is first read in a fast burst and then with pauses. More reads than the burst but
  // fewer than MVR_BUSY_POLLS shows that the clock ended the wait and not the poll limit.
  EXPECT_GT(ports.reads_after_write, static_cast<uint64_t>(MVR_BUSY_FAST_POLLS));
  EXPECT_LT(ports.reads_after_write, static_cast<uint64_t>(MVR_BUSY_POLLS));

  // BUSY for 1000 reads: waited for, back to back.
  const double t0 = Timer();
  ports.busy_reads = 1000;
  ports.written = false;
  EXPECT_EQ(MVR_write(0, 0x382, 0x21), 0);
  EXPECT_EQ(ports.reads_after_write, 1001u);
  // The fake clock has not moved at all, so there was no pause within the burst.
  EXPECT_EQ(Timer(), t0);
  // BUSY past the burst: waited for with pauses.
  ports.busy_reads = MVR_BUSY_FAST_POLLS + 500;
  ports.written = false;
  EXPECT_EQ(MVR_write(0, 0x382, 0x21), 0);
  EXPECT_EQ(ports.reads_after_write, static_cast<uint64_t>(MVR_BUSY_FAST_POLLS + 501));
  EXPECT_GT(Timer(), t0);

  // BUSY before the word: nothing is written.
  ports.busy_always = true;
  const uint64_t writes = ports.writes;
  EXPECT_EQ(MVR_write(0, 0x382, 0x21), MVR_E_MOD_BUSY);
  // Without a calibration the step is refused before the status matters, hence MVR_E_NOT_CAL and
  // not MVR_E_MOD_BUSY. Calibrating works in spite of BUSY, and then the step does reach the
  // status check.
  EXPECT_EQ(MVR_step(0, 1), MVR_E_NOT_CAL);
  Calibrate(0, 0.0f);
  EXPECT_EQ(MVR_step(0, 1), MVR_E_MOD_BUSY);
  EXPECT_EQ(mvrdata.motor[0].stepping, 0);
  EXPECT_EQ(ports.writes, writes);
}

// ---- EEPROM record
// --------------------------------------------------------------------------------

class MvrEep : public MvrMotion {
 protected:
  // With sum_offset 0 the record has a valid checksum; another value shifts the sum by that
  // amount. 0xA5 is placed in byte 127, behind the record, to show whether a write leaves it
  // alone.
  void StartPci(int sum_offset = 0) {
    InstallFakeClock(1000.0);  // EEPROM programming waits run on the fake clock
    LoadBus(
        {PciCard("pci0", 0, 1, 2, qv::test::MvrEeprom("MV0001", "01.01.2001", sum_offset, 0xA5))});
    ASSERT_EQ(MVR_init(Cfg(WithBaseKey(kTwoMotors, "PCI_CARD_NO = 0")).c_str()), 0);
  }
  // Splits each word low byte first, so byte 127 is the high byte of word 63.
  std::vector<uint8_t> Bytes() {
    std::vector<uint16_t> w = Bridge("pci0").EepromWords();
    std::vector<uint8_t> b;
    for (uint16_t x : w) {
      b.push_back(static_cast<uint8_t>(x & 0xFF));
      b.push_back(static_cast<uint8_t>(x >> 8));
    }
    return b;
  }
};

TEST_F(MvrEep, RoundTripKeepsByte127) {
  StartPci();
  char buf[24];
  ASSERT_EQ(MVR_get_eeprom_data(buf), 0);
  EXPECT_STREQ(buf, "MV0001");
  // The 24-byte buffer holds two text fields of 12 bytes each, the second starting at offset 12.
  EXPECT_STREQ(buf + 12, "01.01.2001");
  const std::vector<uint8_t> before = Bytes();

  char rec[24] = {};
  std::strcpy(rec, "MV4711");
  std::strcpy(rec + 12, "31.12.2030");
  ASSERT_EQ(MVR_write_eeprom_data(5927, rec), 0);
  EXPECT_STREQ(rec, "MV4711");
  const std::vector<uint8_t> after = Bytes();
  ASSERT_EQ(after.size(), 128u);
  EXPECT_EQ(after[127], 0xA5);
  // The record begins at byte 102; what lies before it must not change.
  for (int i = 0; i < 102; ++i) EXPECT_EQ(after[i], before[i]) << i;
  // The 25 bytes from 102 to 126 must add up to 0x55 in the low eight bits. Byte 127 is not part
  // of the sum.
  unsigned sum = 0;
  for (int i = 102; i < 127; ++i) sum += after[i];
  EXPECT_EQ(sum & 0xFF, 0x55u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[102])), "MV4711");

  // Cleared so that the old text can't be mistaken for a successful read.
  std::memset(buf, 0, sizeof buf);
  ASSERT_EQ(MVR_get_eeprom_data(buf), 0);
  EXPECT_STREQ(buf, "MV4711");
  EXPECT_STREQ(buf + 12, "31.12.2030");
}

TEST_F(MvrEep, Refusals) {
  StartPci();
  char rec[24] = "MV9999";
  const std::vector<uint8_t> before = Bytes();
  EXPECT_EQ(MVR_write_eeprom_data(1234, rec), MVR_EEP_WR_DIS);
  EXPECT_EQ(MVR_write_eeprom_data(5927, nullptr), MVR_BAD_PAR_VAL);
  EXPECT_EQ(MVR_get_eeprom_data(nullptr), MVR_BAD_PAR_VAL);
  // None of the refused calls may have altered a byte.
  EXPECT_EQ(Bytes(), before);

  // The access code is a setting of the system.
  ASSERT_EQ(RegWriteULong(HKEY_LOCAL_MACHINE, "Software\\QV", "EepromAccessCode", 1234), 0);
  // The setting replaces the built-in code rather than adding to it, so the code accepted until
  // now is refused.
  EXPECT_EQ(MVR_write_eeprom_data(5927, rec), MVR_EEP_WR_DIS);
  EXPECT_EQ(MVR_write_eeprom_data(1234, rec), 0);

  // A record whose bytes sum to 0x54.
  std::vector<uint16_t> words = qv::test::MvrEeprom("MV0001", "01.01.2001", -1, 0xA5);
  Bridge("pci0").SetEepromWords(words);
  char buf[24];
  EXPECT_EQ(MVR_get_eeprom_data(buf), MVR_EEP_CHKSUM);

  // A write that never finishes programming.
  Bridge("pci0").SetEepromFault(qv::kit::EepromFault::kNeverReady);
  // Uses the code that is valid by now, so the error comes from the programming wait, which runs
  // out on the fake clock.
  EXPECT_EQ(MVR_write_eeprom_data(1234, rec), MVR_EEPROM_WRITE);
}

TEST_F(MvrEep, IsaModelHasNone) {
  LoadBus({IsaCard("isa0")});
  char buf[24];
  // Before MVR_init the answer is MVR_E_NOT_INIT; the missing EEPROM is reported only once the
  // model is known.
  EXPECT_EQ(MVR_get_eeprom_data(buf), MVR_E_NOT_INIT);
  ASSERT_EQ(MVR_init(Cfg(kTwoMotors).c_str()), 0);
  EXPECT_EQ(MVR_get_eeprom_data(buf), MVR_FUNC_NSUP);
  EXPECT_EQ(MVR_write_eeprom_data(5927, buf), MVR_FUNC_NSUP);
}

TEST_F(MvrEep, Simulation) {
  ASSERT_EQ(MVR_init(Cfg(WithBaseKey(kTwoMotors, "SIMULATION = 240")).c_str()), 0);
  char buf[24];
  EXPECT_EQ(MVR_get_eeprom_data(buf), MVR_FUNC_NSUP);
  // Starts the second simulated model from a fresh driver state.
  mvr_reset_driver_state();
  ASSERT_EQ(MVR_init(Cfg(WithBaseKey(kTwoMotors, "SIMULATION = 340")).c_str()), 0);
  ASSERT_EQ(MVR_get_eeprom_data(buf), 0);
  EXPECT_STREQ(buf, "MV340000001");
  EXPECT_STREQ(buf + 12, "01.06.2010");
  char rec[24] = "MV1";
  EXPECT_EQ(MVR_write_eeprom_data(5927, rec), 0);
  // The access code is checked in simulation too, although no EEPROM is programmed.
  EXPECT_EQ(MVR_write_eeprom_data(5928, rec), MVR_EEP_WR_DIS);
}

// ---- Twins
// -------------------------------------------------------------------------------------------

TEST_F(MvrMotion, TwinsForward) {
  // Calls each MVRstd function once and expects the result its MVR counterpart gives in the same
  // state. The order matters, as the calls share one driver state.
  EXPECT_EQ(MVRstd_init(Cfg(WithBaseKey(kTwoMotors, "SIMULATION = 340")).c_str()), 0);
  float v = 500.0f, pos = 0;
  int16_t x = 0;
  uint16_t status = 1;
  StepMotorData d{};
  char buf[100];
  EXPECT_EQ(MVRstd_calibrate(0, &v), 0);
  EXPECT_EQ(MVRstd_get_position(0, &pos), 0);
  EXPECT_FLOAT_EQ(pos, 500.0f);
  EXPECT_EQ(MVRstd_set_position(0, 501.0f), 0);
  EXPECT_EQ(MVRstd_test_if_stepping(0, &pos), 1);
  EXPECT_EQ(MVRstd_cancel_stepping(0, &pos), 0);
  // The cancel has just made the position unknown, and a step of zero still succeeds where a real
  // step would give MVR_E_NOT_CAL.
  EXPECT_EQ(MVRstd_step(0, 0), 0);
  EXPECT_EQ(MVRstd_step_to_limit(1, 0), MVR_E_MOT_NO_SWITCH);
  EXPECT_EQ(MVRstd_step_off_limit(1, 0), MVR_E_MOT_NO_SWITCH);
  EXPECT_EQ(MVRstd_get_parameters(&d), 0);
  EXPECT_EQ(d.simulation, 340);
  EXPECT_EQ(MVRstd_activate_motor(0, 1), 0);
  EXPECT_EQ(MVRstd_test_if_motor_active(0, &x), 0);
  EXPECT_EQ(MVRstd_get_switch_state(0, &x), 0);
  EXPECT_EQ(MVRstd_get_id(&x), 0);
  EXPECT_EQ(MVRstd_set_parameter(0, 1, 4), 0);
  EXPECT_EQ(MVRstd_get_parameter(0, 1, &x), 0);
  EXPECT_EQ(MVRstd_get_status(&status), 0);
  EXPECT_EQ(MVRstd_get_mode(), 340);
  // Switches the simulated model from 340 to 240, which has no EEPROM, so the two EEPROM calls at
  // the end report MVR_FUNC_NSUP.
  EXPECT_EQ(MVRstd_set_mode(240, 0, 0), 240);
  EXPECT_EQ(MVRstd_get_error_string(-99, buf, sizeof buf), 30);
  EXPECT_EQ(MVRstd_get_eeprom_data(buf), MVR_FUNC_NSUP);
  EXPECT_EQ(MVRstd_write_eeprom_data(5927, buf), MVR_FUNC_NSUP);
}

}  // namespace
}  // namespace qv::test
