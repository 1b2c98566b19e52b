// The main window's view of the program's state, for the main window and for
// every panel that changes what it shows: the module list and a module's
// controls, the measurement controls, the axes and display attributes, the
// two display modes and the drawing of the traces (also into the 2D window's
// graph), the status line and lamps, and which menu entries are dimmed.
#pragma once

#include <cstdint>

#include "scaler/program/trv_glob.h"

namespace qv {

// ---- controls ----
void initialize_module_list();
void initialize_meas_panel();
void set_module_controls(int16_t m);
void enable_module_controls(int16_t m, int16_t active);
void update_module_parameters(int16_t m);
void enable_meas_controls();
void initialize_disp2d_cursors();

// ---- axes and traces ----
void set_axes_attributes();
void update_trace_attributes();
void set_trace_text();
void update_display_attributes(TrvDispAttr* r);
void invalidate_traces();

// ---- status line and lamps ----
void display_trv_status();
void display_led_state();

// ---- display ----
void set_display_mode(int mode);
void set_x_axis(int panel, int graph);
void set_y_axis(int panel, int graph);
void set_2dgraph_attributes(int which, int panel);
void display_all_traces();
void display_2D_trace(TrvTrace* t, int panel, int graph);
int prepare_event_data(TrvTrace* t);

// ---- menu state ----
void initialize_meas_bar(int situation);
// The shortcut key of the exit entry of the main menu bar (0 clears it;
// 0x300 is F3, its own).
void set_exit_shortcut(int key);

}  // namespace qv
