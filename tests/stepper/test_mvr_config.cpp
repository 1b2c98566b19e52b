// Configuration file, records, initialisation rules, mode switch and error
// texts of the step-motor driver, in simulation (no controller needed).
#include <cstring>
#include <functional>
#include <string>

#include "stepper/mvr_err.h"
#include "stepper/mvr_fun.h"
#include "tests/stepper/mvr_test_env.h"

namespace qv::test {
namespace {

// A configuration with motor 1 only.
std::string Motor1Cfg(const std::string& base, const std::string& motor,
                      const std::string& device) {
  // The base text lands inside [BASE] because it follows the SIMULATION line directly. Each piece
  // that is not empty must end with a newline, or the next section header would be glued to its
  // last line.
  return "MVR240\n[BASE]\nUSE_MOT = 1\nSIMULATION = 340\n" + base + "[MOTOR1]\n" + motor +
         "[DEVICE1]\n" + device;
}

// With the default of 200 steps per turn this device gives 100 / 200 = 0.5 nm per step.
const char* const kDevice1 =
    "MIN = 300\nMAX = 800\nTURN_INCR = 100\nUNIT = nm\nSCALE = Wavelength\n";

// One row of the clamp table: the texts for the three sections and a check that gets the record as
// read from the file.
struct ClampCase {
  const char* name;
  std::string base, motor, device;
  std::function<void(const StepMotorData&)> check;
};

// Adds nothing to the base fixture; it gives these tests their own suite name and the driver reset
// before and after each test.
class MvrConfig : public MvrTest {};

// Out-of-range values in the file do not fail MVR_init; they are moved to the nearest permitted
// value or replaced by a default. For example, BASEADR 0x387 loses its two low bits and becomes
// 0x384, 2000 is capped at 0x3FC, and PHASES 12 is first limited to 8, which the record stores as
// 0.
TEST_F(MvrConfig, ClampTable) {
  // "SCALE = " takes 8 characters, so the line has 298. A longer one would make MVR_init report a
  // damaged file instead of cutting the value.
  const std::string scale300(290, 'S');  // the line stays within 300 characters
  const ClampCase cases[] = {
      {"phases 8 is stored as 0", "", "PHASES = 8\nDEVICE = 1\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].phases, 0); }},
      {"phases 1 becomes 3", "", "PHASES = 1\nDEVICE = 1\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].phases, 3); }},
      {"phases 12 becomes 8 (0)", "", "PHASES = 12\nDEVICE = 1\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].phases, 0); }},
      {"phases missing: motor off", "", "DEVICE = 1\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].phases, 1); }},
      {"tmin below tpeak", "", "PHASES = 4\nTPEAK = 150\nTMIN = 30\n", kDevice1,
       [](const StepMotorData& d) {
         // TMIN 30 is raised to TPEAK, not merely to the floor of 50 that the next case shows. The
         // missing TMAX keeps its default.
         EXPECT_EQ(d.motor[0].tmin, 150);
         EXPECT_EQ(d.motor[0].tmax, 1500);
       }},
      {"tmin below 50", "", "PHASES = 4\nTPEAK = 10\nTMIN = 30\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].tmin, 50); }},
      {"tmax below tmin", "", "PHASES = 4\nTMIN = 250\nTMAX = 100\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].tmax, 250); }},
      {"tpeak 0 and tdelta 0", "", "PHASES = 4\nTPEAK = 0\nTDELTA = 0\n", kDevice1,
       [](const StepMotorData& d) {
         // Both values have a lower bound of 1.
         EXPECT_EQ(d.motor[0].tpeak, 1);
         EXPECT_EQ(d.motor[0].tdelta, 1);
       }},
      {"defaults follow a large tpeak", "", "PHASES = 4\nTPEAK = 300\n", kDevice1,
       [](const StepMotorData& d) {
         // The defaults obey the order TPEAK <= TMIN <= TMAX too: the default TMIN of 250 would
         // lie below 300 and is raised, while the default TMAX of 1500 is already large enough.
         EXPECT_EQ(d.motor[0].tmin, 300);
         EXPECT_EQ(d.motor[0].tmax, 1500);
       }},
      {"default tmax follows a large tmin", "", "PHASES = 4\nTMIN = 2000\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].tmax, 2000); }},
      {"timing defaults", "", "PHASES = 4\n", kDevice1,
       [](const StepMotorData& d) {
         EXPECT_EQ(d.motor[0].tpeak, 150);
         EXPECT_EQ(d.motor[0].tmin, 250);
         EXPECT_EQ(d.motor[0].tmax, 1500);
         EXPECT_EQ(d.motor[0].tdelta, 250);
         EXPECT_EQ(d.motor[0].steps, 200);
         // A motor without a DEVICE key has device 0, which stands for no device.
         EXPECT_EQ(d.motor[0].device, 0);
       }},
      {"steps 0, 70000 and -1", "", "PHASES = 4\nSTEPS = 0\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].steps, 1); }},
      {"steps 70000", "", "PHASES = 4\nSTEPS = 70000\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].steps, 65535); }},
      {"steps -1 (unsigned)", "", "PHASES = 4\nSTEPS = -1\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.motor[0].steps, 65535); }},
      {"overlap, limits and device clamped", "",
       "PHASES = 4\nOVERLAP = 5\nMIN_LIM = -7\nMAX_LIM = 3\nDEVICE = 9\n", kDevice1,
       [](const StepMotorData& d) {
         // Each value goes to its nearest bound: OVERLAP 5 to 1, MIN_LIM -7 to -2, MAX_LIM 3 to 2
         // and DEVICE 9 to 2.
         EXPECT_EQ(d.motor[0].overlap, 1);
         EXPECT_EQ(d.motor[0].min_lim, -2);
         EXPECT_EQ(d.motor[0].max_lim, 2);
         EXPECT_EQ(d.motor[0].device, 2);
       }},
      {"baseadr low bits cleared", "BASEADR = 0x387\n", "PHASES = 4\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.base_adr, 0x384); }},
      {"baseadr 2000", "BASEADR = 2000\n", "PHASES = 4\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.base_adr, 0x3FC); }},
      {"baseadr negative", "BASEADR = -4\n", "PHASES = 4\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.base_adr, 0); }},
      {"baseadr default", "", "PHASES = 4\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.base_adr, 0x380); }},
      {"pci card number clamped", "PCI_CARD_NO = 7\n", "PHASES = 4\n", kDevice1,
       [](const StepMotorData& d) { EXPECT_EQ(d.pci_card_no, 3); }},
      {"device record read", "", "PHASES = 4\nDEVICE = 1\n", kDevice1,
       [](const StepMotorData& d) {
         EXPECT_FLOAT_EQ(d.device[0].min, 300.0f);
         EXPECT_FLOAT_EQ(d.device[0].max, 800.0f);
         EXPECT_FLOAT_EQ(d.device[0].turn_incr, 100.0f);
         EXPECT_STREQ(d.device[0].unit, "nm");
         EXPECT_STREQ(d.device[0].scale, "Wavelength");
         EXPECT_EQ(d.devices_used, 1);
       }},
      {"device without turn_incr falls back", "", "PHASES = 4\nDEVICE = 1\n",
       "MIN = 300\nMAX = 800\nUNIT = nm\nSCALE = Wavelength\n",
       [](const StepMotorData& d) {
         // Without TURN_INCR the whole device record is dropped, including the MIN, MAX, UNIT and
         // SCALE that the file does give, and a plain step scale takes its place.
         EXPECT_FLOAT_EQ(d.device[0].min, 1.0f);
         EXPECT_FLOAT_EQ(d.device[0].max, 4096.0f);
         EXPECT_FLOAT_EQ(d.device[0].turn_incr, 1024.0f);
         EXPECT_STREQ(d.device[0].unit, "");
         EXPECT_STREQ(d.device[0].scale, "Step");
       }},
      {"turn_incr 0 counts as missing", "", "PHASES = 4\nDEVICE = 1\n",
       "MIN = 300\nMAX = 800\nTURN_INCR = 0\n",
       [](const StepMotorData& d) {
         // A zero would make every step zero units long, so it leads to the same fallback record
         // as a missing key.
         EXPECT_FLOAT_EQ(d.device[0].turn_incr, 1024.0f);
         EXPECT_STREQ(d.device[0].scale, "Step");
       }},
      {"turn_incr negative counts as missing", "", "PHASES = 4\nDEVICE = 1\n",
       "MIN = 300\nMAX = 800\nTURN_INCR = -5\n",
       [](const StepMotorData& d) { EXPECT_FLOAT_EQ(d.device[0].turn_incr, 1024.0f); }},
      {"unit and scale cut", "", "PHASES = 4\nDEVICE = 1\n",
       "MIN = 300\nMAX = 800\nTURN_INCR = 100\nUNIT = nm/s\nSCALE = " + scale300 + "\n",
       [](const StepMotorData& d) {
         // The unit keeps 3 characters ("nm/s" loses its "s") and the scale 19 of its 290.
         EXPECT_STREQ(d.device[0].unit, "nm/");
         EXPECT_EQ(std::string(d.device[0].scale), std::string(19, 'S'));
       }},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between rows: a second MVR_init without a reset keeps the earlier state and adds its
    // motors to those in use.
    mvr_reset_driver_state();
    ASSERT_EQ(MVR_init(Cfg(Motor1Cfg(c.base, c.motor, c.device)).c_str()), 0);
    // Checked on orig_mvrdata because mvrdata is adapted to the running mode. In simulation its
    // base address is 0, which would hide the BASEADR clamps.
    c.check(orig_mvrdata);
  }
}

TEST_F(MvrConfig, FixtureWithCrLfCommentsAndHexValues) {
  // A file from the source tree, since its CR LF line ends and comments are part of what is
  // tested.
  const std::string path = std::string(QV_SOURCE_DIR) + "/tests/data/mvr/two_motors_crlf.cfg";
  ASSERT_EQ(MVR_init(path.c_str()), 0);
  const StepMotorData& d = orig_mvrdata;
  EXPECT_EQ(d.base_adr, 0x300);
  // A bit mask: bit 0 is motor 1 and bit 1 is motor 2, so 3 means both.
  EXPECT_EQ(d.motors_used, 3);
  EXPECT_EQ(d.devices_used, 1);
  EXPECT_EQ(d.simulation, 340);
  EXPECT_EQ(d.pci_card_no, 0);
  EXPECT_EQ(d.motor[0].tpeak, 150);
  EXPECT_EQ(d.motor[0].tmin, 300);
  EXPECT_EQ(d.motor[0].tmax, 2000);
  EXPECT_EQ(d.motor[0].tdelta, 200);
  EXPECT_EQ(d.motor[0].overlap, 1);
  EXPECT_EQ(d.motor[0].phases, 5);
  EXPECT_EQ(d.motor[0].min_lim, 1);
  EXPECT_EQ(d.motor[0].max_lim, -1);
  EXPECT_EQ(d.motor[0].steps, 400);
  EXPECT_EQ(d.motor[1].phases, 3);
  EXPECT_EQ(d.motor[1].max_lim, 2);
  EXPECT_EQ(d.motor[1].device, 2);
  EXPECT_FLOAT_EQ(d.device[0].min, 200.5f);
  EXPECT_FLOAT_EQ(d.device[0].turn_incr, 12.5f);
  // The exact comparisons of the texts would fail if a carriage return stayed at the end of a
  // value.
  EXPECT_STREQ(d.device[0].unit, "nm");
  // Blanks inside a value are kept.
  EXPECT_STREQ(d.device[0].scale, "Wavelength in air");
  EXPECT_FLOAT_EQ(d.device[1].min, -10.0f);
  EXPECT_STREQ(d.device[1].scale, "Slit");
  // Simulated: no base address, the PCI card number limited to the cards found.
  EXPECT_EQ(mvrdata.base_adr, 0);
  EXPECT_EQ(mvrdata.pci_card_no, -1);
}

TEST_F(MvrConfig, ScaleValueOfALongLineLeavesTheRecordIntact) {
  const std::string scale(290, 'x');
  ASSERT_EQ(MVR_init(Cfg(Motor1Cfg("", "PHASES = 4\nDEVICE = 1\n",
                                   "MIN = 1\nMAX = 2\nTURN_INCR = 1\nUNIT = " + scale +
                                       "\nSCALE = " + scale + "\n"))
                         .c_str()),
            0);
  // Both lines stay below 300 characters (297 and 298), so the file is accepted and just the
  // values are cut to what the record holds.
  EXPECT_EQ(std::strlen(mvrdata.device[0].unit), 3u);
  EXPECT_EQ(std::strlen(mvrdata.device[0].scale), 19u);
  // The next record is untouched.
  EXPECT_EQ(mvrdata.motor[0].phases, 4);
  EXPECT_EQ(mvrdata.device[1].unit[0], '\0');
}

TEST_F(MvrConfig, SimulationKeyOnlyTakesKnownModels) {
  // 100 is not a model: the driver stays in hardware mode and finds no ISA
  // controller (no kernel driver, the port reads all ones).
  EXPECT_EQ(
      MVR_init(
          Cfg("MVR240\n[BASE]\nUSE_MOT = 1\nSIMULATION = 100\n[MOTOR1]\nPHASES = 4\n").c_str()),
      MVR_E_WRONG_ID);
  // The failed start leaves the driver in hardware mode; it does not fall back to a simulation.
  EXPECT_EQ(MVR_get_mode(), 0);
  mvr_reset_driver_state();
  EXPECT_EQ(
      MVR_init(
          Cfg("MVR240\n[BASE]\nUSE_MOT = 1\nSIMULATION = 240\n[MOTOR1]\nPHASES = 4\n").c_str()),
      0);
  EXPECT_EQ(MVR_get_mode(), 240);
  EXPECT_EQ(mvr_mod[0].module_type, 240);
}

TEST_F(MvrConfig, ForcedModeReplacesTheKeyOnce) {
  const std::string path = Cfg(Motor1Cfg("", "PHASES = 4\n", kDevice1));
  // The forced mode wins over SIMULATION = 340 in the file, but for one MVR_init only; the second
  // call below follows the key again.
  MVR_force_mode(240);
  ASSERT_EQ(MVR_init(path.c_str()), 0);
  EXPECT_EQ(MVR_get_mode(), 240);
  mvrdata.init = 0;  // the program's full reset before the next init
  ASSERT_EQ(MVR_init(path.c_str()), 0);
  EXPECT_EQ(MVR_get_mode(), 340);
  // A forced value that is no model leaves the mode as it is (and hides the key).
  mvrdata.init = 0;
  MVR_force_mode(77);
  // With the key hidden and 77 refused, the mode stays at hardware, and there is no controller to
  // be found.
  EXPECT_EQ(MVR_init(path.c_str()), MVR_E_WRONG_ID);
  EXPECT_EQ(MVR_get_mode(), 0);
}

TEST_F(MvrConfig, FileErrors) {
  EXPECT_EQ(MVR_init((dir_ / "missing.cfg").c_str()), MVR_OPEN_FILE);
  // The driver's last error repeats the returned code.
  EXPECT_EQ(mvr_error, MVR_OPEN_FILE);
  // Blank lines before the identification are skipped; the first line with text has to name the
  // MVR240.
  EXPECT_EQ(MVR_init(Cfg("\n  \nTRV300\n[BASE]\n").c_str()), MVR_FILE_NVALID);
  // The length is reported before the content: this line is no identification either, yet the
  // result is the read error.
  EXPECT_EQ(MVR_init(Cfg(std::string(400, 'M') + "\n").c_str()), MVR_READ_STR);
  // A null name is answered like a file that cannot be opened.
  EXPECT_EQ(MVR_init(nullptr), MVR_OPEN_FILE);
  // Nothing was configured.
  EXPECT_EQ(MVR_set_mode(340, 0, 0), MVR_E_NOT_INIT);
  // An identification line in lower case, after blanks, passes.
  EXPECT_EQ(MVR_init(Cfg("  mvr240 settings\n[BASE]\nSIMULATION = 240\n").c_str()), 0);
}

// A line longer than the reader takes hides everything behind it: wherever
// it stands, MVR_init reports the file as damaged and configures nothing.
TEST_F(MvrConfig, OverlongLineIsADamagedFile) {
  // Written as a comment line, so that nothing but its 402 characters can be the reason for the
  // refusal.
  const std::string longline = "; " + std::string(400, 'c');
  // Simulated, so that the same text without the long line initialises with no controller present.
  const std::string sim = WithBaseKey(kTwoMotors, "SIMULATION = 340");
  struct Case {
    const char* where;
    std::string before;  // the long line goes in front of this text
  } cases[] = {
      {"before [BASE]", "[BASE]"},
      {"inside [BASE]", "USE_MOT"},
      {"before [MOTOR2]", "[MOTOR2]"},
      {"inside [MOTOR1]", "MIN_LIM"},
      {"before [DEVICE2]", "[DEVICE2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Starts each place from an unconfigured driver; otherwise MVR_set_mode below could succeed on
    // the state of an earlier run.
    mvr_reset_driver_state();
    std::string text = sim;
    // find gives the first match, so "MIN_LIM" means the one in [MOTOR1]. Each search text begins
    // a line, which keeps the inserted line separate from its neighbours.
    text.insert(text.find(c.before), longline + "\n");
    EXPECT_EQ(MVR_init(Cfg(text).c_str()), MVR_READ_STR);
    EXPECT_EQ(mvr_error, MVR_READ_STR);
    EXPECT_EQ(MVR_set_mode(340, 0, 0), MVR_E_NOT_INIT);
  }
  // The same file without the long line initialises.
  mvr_reset_driver_state();
  EXPECT_EQ(MVR_init(Cfg(sim).c_str()), 0);
  // A damaged file on a re-init keeps the running configuration.
  std::string text = sim;
  text.insert(text.find("[MOTOR1]"), longline + "\n");
  // The long line stands behind [BASE], so the reader has already passed valid settings when it
  // fails; none of that may disturb the running driver.
  EXPECT_EQ(MVR_init(Cfg(text).c_str()), MVR_READ_STR);
  EXPECT_EQ(mvrdata.motors_used, 3);
  EXPECT_EQ(mvrdata.motor[0].phases, 4);
}

TEST_F(MvrConfig, NoMotorButUseDevReadsMotorAndDeviceOne) {
  ASSERT_EQ(
      MVR_init(
          Cfg("MVR240\n[BASE]\nUSE_DEV = 1\nSIMULATION = 340\n[MOTOR1]\nPHASES = 4\nSTEPS = 400\n"
              "DEVICE = 2\n[DEVICE1]\nMIN = 5\nMAX = 6\nTURN_INCR = 0.5\n")
              .c_str()),
      0);
  EXPECT_EQ(mvrdata.motors_used, 0);
  // Taken from USE_DEV = 1 and not from the motor, whose DEVICE key names device 2.
  EXPECT_EQ(mvrdata.devices_used, 1);
  // 400 instead of the default 200 proves that [MOTOR1] was read although the motor is not in use.
  EXPECT_EQ(mvrdata.motor[0].steps, 400);
  EXPECT_FLOAT_EQ(mvrdata.device[0].turn_incr, 0.5f);
  EXPECT_EQ(MVR_step(0, 1), MVR_E_MOT_NOT_USED);
  EXPECT_EQ(MVR_set_position(1, 1.0f), MVR_E_MOT_NOT_USED);
  // The unused motor is refused before the missing position pointer matters.
  EXPECT_EQ(MVR_test_if_stepping(0, nullptr), MVR_E_MOT_NOT_USED);
}

// The phases of the motors that are on may add up to 8 at most. Two such motors must not share a
// device, but having no device at all is not a conflict.
TEST_F(MvrConfig, PhaseSumAndSameDeviceConflicts) {
  struct Case {
    const char* name;
    const char* m1;
    const char* m2;
    int16_t result;
  };
  // 5 + 5 = 10 and 8 + 3 = 11 are refused, 4 + 4 = 8 just fits. The 8 has to count as 8 in the sum
  // even though the record stores it as 0. A motor without PHASES is off and adds nothing, so 8
  // phases beside it pass.
  const Case cases[] = {
      {"5 + 5 phases", "PHASES = 5\nDEVICE = 1\n", "PHASES = 5\nDEVICE = 2\n", MVR_E_WRONG_PHASES},
      {"8 + 3 phases", "PHASES = 8\nDEVICE = 1\n", "PHASES = 3\nDEVICE = 2\n", MVR_E_WRONG_PHASES},
      {"8 phases and a motor off", "PHASES = 8\nDEVICE = 1\n", "DEVICE = 2\n", 0},
      {"4 + 4 phases", "PHASES = 4\nDEVICE = 1\n", "PHASES = 4\nDEVICE = 2\n", 0},
      {"same device", "PHASES = 4\nDEVICE = 1\n", "PHASES = 4\nDEVICE = 1\n", MVR_E_SAME_DEVICE},
      {"same device, one motor off", "PHASES = 4\nDEVICE = 1\n", "DEVICE = 1\n", 0},
      {"no device on both", "PHASES = 4\n", "PHASES = 4\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset the motors and the init marker of the previous row would still be there.
    mvr_reset_driver_state();
    const std::string cfg =
        std::string("MVR240\n[BASE]\nUSE_MOT = 3\nSIMULATION = 340\n[MOTOR1]\n") + c.m1 +
        "[MOTOR2]\n" + c.m2 + "[DEVICE1]\n" + kDevice1;
    EXPECT_EQ(MVR_init(Cfg(cfg).c_str()), c.result);
    // The marker is set exactly when MVR_init succeeded; a refused configuration must not look
    // initialised.
    EXPECT_EQ(mvrdata.init == MVR_INIT_MARK, c.result == 0);
  }
}

TEST_F(MvrConfig, ReinitKeepsStateAndOrsMotors) {
  ASSERT_EQ(MVR_init(Cfg(Motor1Cfg("", "PHASES = 4\nDEVICE = 1\n", kDevice1)).c_str()), 0);
  EXPECT_EQ(mvrdata.motors_used, 1);
  float x = 400.0f;
  // Gives motor 1 a position that the next MVR_init can be seen to keep.
  ASSERT_EQ(MVR_calibrate(0, &x), 0);

  // A second file with motor 2 only: motor 1 stays in use, USE_DEV is not read.
  const std::string second =
      WriteFile("second.cfg",
                "MVR240\n[BASE]\nUSE_MOT = 2\nUSE_DEV = 3\nSIMULATION = 340\n"
                "[MOTOR2]\nPHASES = 3\nDEVICE = 2\n[DEVICE2]\nMIN = 0\nMAX = 9\nTURN_INCR = 1\n");
  ASSERT_EQ(MVR_init(second.c_str()), 0);
  // The masks are combined: 1 from the first file and 2 from the second give 3.
  EXPECT_EQ(mvrdata.motors_used, 3);
  EXPECT_FLOAT_EQ(mvrdata.motor[0].position, 400.0f);
  EXPECT_FLOAT_EQ(mvrdata.device[1].max, 9.0f);

  // While a motor steps the driver refuses and keeps everything.
  ASSERT_EQ(MVR_set_position(0, 500.0f), 0);
  const StepMotorData before = mvrdata;
  EXPECT_EQ(MVR_init(second.c_str()), MVR_E_STEP_ON);
  // Compares the whole record, so that a change to any field by the refused call shows up.
  EXPECT_EQ(std::memcmp(&before, &mvrdata, sizeof before), 0);

  // After the program cleared the marker, the next init starts afresh.
  mvrdata.motor[0].stepping = 0;
  mvrdata.init = 0;
  ASSERT_EQ(MVR_init(second.c_str()), 0);
  // 2 and not 3: motor 1 is no longer carried over, and its record is back to phases 1, the value
  // of a motor that is off.
  EXPECT_EQ(mvrdata.motors_used, 2);
  EXPECT_EQ(mvrdata.motor[0].phases, 1);
}

TEST_F(MvrConfig, ParametersAndModuleInfo) {
  StepMotorData d{};
  // A value that the copy must overwrite, so that the check below can tell whether the record was
  // copied despite the error.
  d.base_adr = 7;
  EXPECT_EQ(MVR_get_parameters(&d), MVR_E_NOT_INIT);
  EXPECT_EQ(mvr_error, MVR_E_NOT_INIT);
  EXPECT_EQ(d.base_adr, 0);  // copied anyway
  // A null target is accepted; the result still tells that the driver is not initialised.
  EXPECT_EQ(MVR_get_parameters(nullptr), MVR_E_NOT_INIT);

  ASSERT_EQ(MVR_init(Cfg(Motor1Cfg("", "PHASES = 4\n", kDevice1)).c_str()), 0);
  EXPECT_EQ(MVR_get_parameters(&d), 0);
  EXPECT_EQ(d.init, MVR_INIT_MARK);
  EXPECT_EQ(d.simulation, 340);

  _StepModInfo info{};
  // An arbitrary mark: the module query must succeed without clearing the last error.
  mvr_error = -3;
  EXPECT_EQ(MVR_get_module_info(0, &info), 0);
  EXPECT_EQ(mvr_error, -3);  // left as it was
  EXPECT_EQ(info.module_type, 340);
  EXPECT_EQ(info.slot_number, 10);
  EXPECT_EQ(info.init_status, 0);
  // 4 and -1 lie on either side of the valid module numbers 0 to 3.
  EXPECT_EQ(MVR_get_module_info(4, &info), MVR_MOD_NO);
  EXPECT_EQ(MVR_get_module_info(-1, &info), MVR_MOD_NO);
  // For a valid module number a null target is no error.
  EXPECT_EQ(MVRstd_get_module_info(1, nullptr), 0);
}

TEST_F(MvrConfig, IdInSimulationReadsNoPort) {
  int16_t id = 0;
  EXPECT_EQ(MVR_get_id(&id), MVR_E_NOT_INIT);
  ASSERT_EQ(MVR_init(Cfg(Motor1Cfg("", "PHASES = 4\n", kDevice1)).c_str()), 0);
  EXPECT_EQ(MVR_get_id(&id), 0);
  // The simulation supplies the same id that the controller model gives, so the id test passes
  // without a port.
  EXPECT_EQ(id, 2);
  EXPECT_EQ(MVR_test_id(), 0);
  EXPECT_EQ(MVRstd_test_id(), 0);
}

TEST_F(MvrConfig, SetModeBetweenSimulations) {
  EXPECT_EQ(MVR_set_mode(240, 0, 0), MVR_E_NOT_INIT);
  ASSERT_EQ(MVR_init(Cfg(Motor1Cfg("", "PHASES = 4\nDEVICE = 1\n", kDevice1)).c_str()), 0);
  // A successful switch returns the mode now in force and not 0; callers must not take a nonzero
  // result for an error.
  EXPECT_EQ(MVR_set_mode(240, 0, 0), 240);
  EXPECT_EQ(MVR_get_mode(), 240);
  // The global type has to follow the mode.
  EXPECT_EQ(mvr_type, 240);
  EXPECT_EQ(MVR_set_mode(340, 0, 0), 340);
  // An unknown model is refused before anything changes, so the 340 simulation set just above
  // stays.
  EXPECT_EQ(MVR_set_mode(100, 0, 0), MVR_BAD_PAR_VAL);
  EXPECT_EQ(MVR_get_mode(), 340);
  // No chosen module: nothing initialised.
  EXPECT_EQ(MVR_set_mode(340, 0, -1), MVR_E_NOT_INIT);
  // Back to hardware without any card: the ISA controller is not there, the
  // driver stays simulated.
  EXPECT_EQ(MVR_set_mode(0, 0, 0), MVR_E_WRONG_ID);
  EXPECT_EQ(MVR_get_mode(), 340);
}

// ---- Error texts --------------------------------------------------------------------

TEST_F(MvrConfig, ErrorTablesHaveANameAndATextForEveryCode) {
  // The bound is included: the last entry is the one used for codes out of range.
  for (int i = 0; i <= MVR_MAX_ERR; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(mvr_error_strings[i], nullptr);
    ASSERT_NE(mvr_error_texts[i], nullptr);
    EXPECT_GT(std::strlen(mvr_error_strings[i]), 0u);
    EXPECT_GT(std::strlen(mvr_error_texts[i]), 0u);
    // The symbols have to be unique, since a name should lead back to one code; each is compared
    // with those before it.
    for (int j = 0; j < i; ++j) EXPECT_STRNE(mvr_error_strings[i], mvr_error_strings[j]);
    char buf[1001];
    EXPECT_EQ(MVR_get_error_string(static_cast<int16_t>(-i), buf, sizeof buf), 0);
    // A position of 0 means that the message begins with the table text. Other parts may follow
    // it, such as the file name for codes 1 and 2. Codes 8 and 15 have a blank in front.
    EXPECT_EQ(std::string(buf).find(i == 8 || i == 15 ? std::string(" ") + mvr_error_texts[i]
                                                      : mvr_error_texts[i]),
              0u);
  }
  // The lookups by code, for every code and for codes past the table.
  for (int i = 0; i <= MVR_MAX_ERR; ++i) {
    // Codes are negative and the table index is their absolute value.
    EXPECT_STREQ(mvr_error_symbol(-i), mvr_error_strings[i]);
    EXPECT_STREQ(mvr_error_text(-i), mvr_error_texts[i]);
  }
  // INT32_MIN has no positive counterpart in an int, so a lookup that simply negates the code
  // would overflow. Codes beyond the table of either sign get the last entry.
  for (int code : {-31, 31, -32768, 32767, INT32_MIN}) {
    EXPECT_STREQ(mvr_error_symbol(code), "MVR_ERR_ID");
    EXPECT_STREQ(mvr_error_text(code), mvr_error_texts[MVR_MAX_ERR]);
  }
  EXPECT_STREQ(mvr_error_symbol(MVR_E_STEP_ON), "E_STEP_ON");
  // The controller's status word has four bits of error code per motor, so all 16 values need a
  // text, including those without a meaning of their own.
  for (int i = 0; i < 16; ++i) EXPECT_NE(mvr_ctrl_error_texts[i], nullptr);
  EXPECT_STREQ(mvr_error_strings[21], "MVR_IN_USE");
  EXPECT_STREQ(mvr_error_strings[24], "MVR_EEP_CHKSUM");
  EXPECT_STREQ(mvr_error_strings[16], "E_NOT_DEV");
  // The double blank is part of the text.
  EXPECT_STREQ(mvr_error_texts[16], "No device  connected with motor");
  EXPECT_STREQ(mvr_ctrl_error_texts[10],
               "Limit switch reached before stepping specified number of steps");
  EXPECT_STREQ(mvr_ctrl_error_texts[11], "unknown error");
}

TEST_F(MvrConfig, ErrorStringRules) {
  char buf[1001];
  // An unknown code returns 30 instead of 0 and still fills the buffer with a message.
  EXPECT_EQ(MVR_get_error_string(-99, buf, sizeof buf), 30);
  EXPECT_STREQ(buf, "MVR Error ID is out of range");
  // -32768 cannot be negated within 16 bits and must end in the same range error.
  EXPECT_EQ(MVR_get_error_string(-32768, buf, sizeof buf), 30);
  // The sign does not matter: 5 gives the text of -5.
  EXPECT_EQ(MVR_get_error_string(5, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "MVR module not initialized");

  const std::string path = (dir_ / "nope.cfg").string();
  // Called for its side effect: the driver remembers the file name, which the texts of codes 1 and
  // 2 append without a separator.
  MVR_init(path.c_str());
  EXPECT_EQ(MVR_get_error_string(-1, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), "Can't open configuration file" + path);
  EXPECT_EQ(MVR_get_error_string(-2, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), "Not valid configuration file" + path);

  // Cut to the caller's size, terminator included.
  char small[10];
  // The filling makes a write past the given size visible. With size 8 there is room for 7
  // characters and the terminator, so the byte at index 8 must keep its mark.
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(MVR_get_error_string(-5, small, 8), 0);
  EXPECT_STREQ(small, "MVR mod");
  EXPECT_EQ(small[8], '#');
  // A null buffer or a size of 0 is accepted, and nothing is written.
  EXPECT_EQ(MVR_get_error_string(-5, nullptr, 100), 0);
  EXPECT_EQ(MVR_get_error_string(-5, small, 0), 0);

  // A long path is cut at the text's bound, not past the buffer.
  const std::string long_path = (dir_ / std::string(200, 'p')).string() + "/" +
                                std::string(200, 'q') + "/" + std::string(200, 'r') + "/" +
                                std::string(200, 's') + "/" + std::string(200, 't');
  // The five 200-character names alone make 1000 characters, so the message text and this path
  // together exceed the bound. Whatever the call returns, the name is remembered.
  MVR_init(long_path.c_str());
  EXPECT_EQ(MVR_get_error_string(-1, buf, sizeof buf), 0);
  // 1000 characters and the terminator fill the 1001 bytes of buf exactly.
  EXPECT_EQ(std::strlen(buf), 1000u);

  // The status report of a controller error (simulation: status 0); the last
  // error is left as it was.
  ASSERT_EQ(MVR_init(Cfg(Motor1Cfg("", "PHASES = 4\n", kDevice1)).c_str()), 0);
  // Set by hand, so that the check after the report can tell whether building it changed the last
  // error.
  mvr_error = MVR_E_STEP_ERR;
  EXPECT_EQ(MVR_get_error_string(-15, buf, sizeof buf), 0);
  EXPECT_STREQ(buf,
               " Error during stepping in MVR device - MVR status = 0x0\n\n"
               "   BUSY = 0, READY0 = 0, READY1 = 0, ERROR = 0\n"
               "   Motor 1 error code = 0 - \n   - no error\n"
               "   Motor 2 error code = 0 - \n   - no error");
  EXPECT_EQ(mvr_error, MVR_E_STEP_ERR);
  EXPECT_EQ(MVRstd_get_error_string(-12, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Requested motor is switched off - change MVR configuration file");
}

}  // namespace
}  // namespace qv::test
