// The scaler program's main window: its set-up, the polling main loop, the
// dispatch of its controls and its menu commands, the exit dialog and the
// panel callback. What it shows is drawn by trv_display.h.
#pragma once

#include <cstdint>

namespace qv {

// ---- rules without the window (tables in the tests) ----
// display_data after a sequencer state of the 0x1000 family or 400.
int16_t display_decision(int st, int daes, int16_t display_data);

// ---- window ----
// One control event of the main panel (the loop's dispatch).
void handle_meas_control(int control);

int manage_bar(int from_2d, int item);
void manage_meas_panel();
// One pass of the main loop (poll, controls, menu, sequencer step, status
// refresh, drawing). Returns nonzero when the loop ends.
int meas_panel_pass();

void ExitCallback(int menu_bar, int item, void* data, int panel);
int PanelCallback(int panel, int event, void* data, int data1, int data2);

}  // namespace qv
