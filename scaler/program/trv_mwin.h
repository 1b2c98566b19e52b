// The scaler program's main window: its set-up, the polling main loop, the
// module and run controls, the status line and lamps, the two display modes
// and the drawing of the traces, the menu commands and their state, the
// counter test and the exit dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "scaler/program/trv_glob.h"

namespace qv {

// Also declared with the information panel.
std::string trv_uir_path();
void set_exit_shortcut(int key);
int trv_info(int menu_mode);

// ---- rules without the window (tables in the tests) ----
// Idle and measuring sleep levels from PR_SLEEP: a level outside 1..3 keeps
// the previous one.
void sleep_levels_from(int pr_sleep, int* norm, int* meas);
// The longest sleep of a quiet main-loop poll between runs (seconds).
inline constexpr double kTrvIdleWait = 0.05;
int pr_sleep_from(int norm, int meas);
// Hold-off step for an entry f (seconds x 10 / n) with the stored step s.
int holdoff_step(double f, int stored);
// Format and precision SetCtrlValPrec chooses for a value.
void value_format(double v, int* format, int* precision);
// Increment of a time control for a time.
double time_increment(double x);
// display_data after a sequencer state of the 0x1000 family or 400.
int16_t display_decision(int st, int daes, int16_t display_data);
// Number of files and the first and last auto-save names for Start. 0 with
// the names filled, -1 for unlimited cycles, -2 when a name does not fit.
int autosave_names(const char* spec, int repeat, int cycles, char* first, char* last, size_t size);

// The transcript of one press of the counter test's button: `test` tests a
// module (status 1: the module is not in use and is skipped), `error_text`
// gives the driver's text of the last test error.
std::string counter_test_text(int count, const std::function<int16_t(int, int16_t*, int16_t*)>& test,
                              const std::function<std::string()>& error_text);

// ---- window ----
void apply_sleep_policy();
void SetCtrlValPrec(int panel, int control, float value);
void set_time_incr(int panel, int control, float time);
void set_axes_attributes();
void initialize_module_list();
void initialize_meas_panel();
void update_trace_attributes();
void set_trace_text();
void initialize_disp2d_cursors();
void update_display_attributes(TrvDispAttr* r);
void set_module_controls(int16_t m);
void enable_module_controls(int16_t m, int16_t active);
void update_module_parameters(int16_t m);
void enable_meas_controls();
void display_trv_status();
void display_led_state();
void set_display_mode(int mode);
void set_x_axis(int panel, int graph);
void set_y_axis(int panel, int graph);
void set_2dgraph_attributes(int which, int panel);
void display_all_traces();
void display_traces(int which);
void display_2D_trace(TrvTrace* t, int panel, int graph);
int prepare_event_data(TrvTrace* t);
void invalidate_traces();
void initialize_meas_bar(int situation);
void manage_test_panel(int parent);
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
