// Polling of the overload and current-limit states: the main panel's timer
// asks the driver for the overload state of every active module whose
// outputs are enabled and for the current limit of every active module whose
// cooler is on, keeps one alarm word per module (bit 0 connector 1, bit 1
// connector 3 overloaded, bit 2 current limit), shows the module on display,
// switches the display to a module with a new overload and blinks one warning
// per connector while any module is overloaded there.
#pragma once

#include <cstdint>

namespace qv {

int TimerCallback(int panel, int control, int event, void* callbackData, int eventData1,
                  int eventData2);
// 1 when a new overload came up on the module in this call.
int16_t update_overload_state(int16_t module);
void update_curr_lmt_state(int16_t module);
// The driver's digital-output values into the parameter sets (no write) and
// onto the panel's switches for the module on display.
void refresh_digital_outputs();

}  // namespace qv
