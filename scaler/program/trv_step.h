// Stepping devices: up to two devices (motor 1 and motor 2 of the
// step-motor controller, each with the device record its DEVICE names) that
// move between measurement points. Set-up from the controller's
// configuration file, the limits and rounding of start and step to whole
// motor steps, the target of each action code, polling of running moves,
// cancel, calibration and switching the motors off. The state lives in
// g_step (trv_glob.h).
//
// Device numbers are 1 and 2 where a function says "dev", else indexes 0, 1.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Action codes (4 bits per device in the action parameters PR_START_ACT ..
// PR_STOP_ACT, bits 0..3 device 1, bits 16..19 device 2).
inline constexpr int kActUp = 0;
inline constexpr int kActDown = 1;
inline constexpr int kActStart = 2;
inline constexpr int kActEnd = 3;
inline constexpr int kActEntered = 4;
inline constexpr int kActUpperLimit = 5;
inline constexpr int kActLowerLimit = 6;
inline constexpr int kActNone = 15;

// How often a switch of the controller from simulation to hardware is tried
// before stepping stays in simulation.
inline constexpr int kStepHardwareRetries = 2;

// (Re)initialises the driver with the configuration file; null only
// releases it. 0 or the driver's negative status.
int16_t init_step_device(const char* name);
// Switches stepping on or off (PR_USEMVR) and sets everything up or down.
void activate_step_module(int on);
// Adds or removes device dev (1, 2) from PR_DEV_ACTIVE.
void activate_device(int dev, int on);
// Narrows and rounds the start and step of device n: 0, -1 when the run
// does not fit the device even with one motor step ("BIG_STEP").
int set_param_limits(int n);
void set_device_points(int n);
// A new step length for device dev: 0 when stored, -1 when it does not fit
// (a warning offers to deactivate the device) or there is no device.
int set_step_wl(int dev, float s);
// A new start position; control 7 (DEVICE_START_1) means device 1.
void set_start_wl(float x, int control);
// Calibrates device dev at position x.
void set_curr_wl(int dev, float x);
float calibrate_device(int n, float x);
// new_wl of device n from its goto_idx.
void set_new_wl(int n);
int cancel_stepping(int dev);
void check_step_status();
void test_device_state(int n, int update);
void switch_off_motors(int bits);
void display_step_led_state();

// The current position of device n, or the unknown position when it has no
// motor record.
float step_position(int n);
bool step_position_known(int n);
// 1 when every device that an action of the run moves without a limit
// target has a known position (Start refuses otherwise); mask holds the
// devices that take part.
int step_positions_ready(unsigned mask);

// PR_MVR_FN; a bare name that is not in the working folder is looked for
// in the data directory, then beside the program (and stored so).
std::string complete_mvr_name();

// Installs start_device into the sequencer (trv_seq.h).
void trv_install_stepping();

// What the device panels (trv_steppanel.h) show of the devices: they give it
// when one of them is loaded, and each entry returns at once while its panel
// is not there. Before that, a set-up or a move has no panel to show.
struct TrvStepPanels {
  void (*init_dev)() = nullptr;             // the DEVICE panel anew
  void (*act_target)(int n) = nullptr;      // the STEP panel's target of device n
  void (*act_after_move)(int n) = nullptr;  // the STEP panel after device n stopped
  void (*act_abort)() = nullptr;            // the STEP panel's Go as Abort while it moves
  void (*dev_positions)() = nullptr;        // the DEVICE panel's current positions
};
void set_step_panels(const TrvStepPanels& panels);

}  // namespace qv
