// The module adjust panel ADJUST: the factory record of a scaler module's
// EEPROM (type text, serial number, date, six calibration voltages, five
// adjust values). Adjust values act at once through the driver; the record
// is written back to the EEPROM only on request and only with the access
// code (the installation's setting, qv_access.h), which is never shown or
// logged.
#pragma once

#include <cstdint>

namespace qv {

// An adjust value typed in millivolts on a control whose step is step_mv:
// the number of DAC steps (after limiting to -100..100 mV), saturated to a
// signed byte; 0 for a step of 0.
int8_t adjust_steps_from_mv(double mv, double step_mv);
// The millivolts a byte of DAC steps stands for.
double adjust_mv(int8_t steps, double step_mv);

void init_adjust_panel(int read);
// Applies the calibration voltages of the record to the limits and adjust
// steps of the module on the panel.
void adjust_para();
// The main window picked module m: a visible panel follows it.
void adjust_follow_module(int m);

void InitAparCallback(int menu_bar, int item, void* data, int panel);
int Apar_Callback(int panel, int event, void* data, int d1, int d2);
int AdjustCallback(int panel, int control, int event, void* data, int d1, int d2);

}  // namespace qv
