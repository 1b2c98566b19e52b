// The measurement sequencer: points, steps (sweeps of an accumulation),
// curves and cycles of the active modules as a state machine on
// system_status, one step per pass of the main loop.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int kSeqStopped = 200;
inline constexpr int kSeqArmed = 330;
inline constexpr int kSeqHeld = 340;
inline constexpr int kSeqDisplay = 400;
inline constexpr int kSeqCollect = 777;
inline constexpr int kSeqCollEnd = 0x1000;
inline constexpr int kSeqPointEnd = 0x1100;
inline constexpr int kSeqStepEnd = 0x1200;
inline constexpr int kSeqCurveEnd = 0x1300;
inline constexpr int kSeqCycleEnd = 0x1400;

// Requests a state: 1 when carried out or nothing to do, 0 when it failed
// or must be asked again.
int set_status(int request);
// One sequencer step; the state after it.
int check_status();

// Start and Stop of the main window: 1 when the measurement runs.
int trv_start_measurement();
void trv_stop_measurement();
// 1 while the sequencer is in a collecting or transition state.
bool trv_measuring();

void set_active_mod_data();
// Runs the stepping action of program parameter id (34..39): 0 or the
// negative status of the step-motor driver.
int start_stepping(int id);
void test_if_wait();

// How a device is started (the stepping-device functions install theirs):
// device 0/1 and its action code; 0 or a negative status. It keeps the
// device's bit of step_status. Null restores the built-in one (no device).
using TrvDeviceStarter = int (*)(int device, int code);
void trv_set_device_starter(TrvDeviceStarter fn);
int start_device(int device);

}  // namespace qv
