// The 2D trace window: the main window's traces enlarged in a graph of its
// own, two measuring cursors with their read-outs and differences, the
// data-point cursor, and up to four zoom levels into the rectangle the two
// cursors span. The window runs a polling loop of its own while it is open.
#pragma once

#include <array>
#include <cstdint>

#include "scaler/program/trv_glob.h"

namespace qv {

inline constexpr int kTrvZoomLevels = 5;  // 0 (whole range) .. 4

// Everything the window keeps between its passes and openings.
struct TrvDisp2d {
  int panel = 0;  // disp2d_panel: 0 until loaded, negative after a failed load
  // Zoom rectangles (left, bottom, right, top) and the measuring cursors per level.
  std::array<double, kTrvZoomLevels> tab1x{}, tab1y{}, tab2x{}, tab2y{};
  std::array<double, 2 * kTrvZoomLevels> cur1{}, cur2{};
  // The graph's ranges as last read.
  double x_min = 0.0, x_max = 1.0, y_min = 0.0, y_max = 1.0;
  int x_mode = 0, y_mode = 0;
  // X scaling.
  int x_eng_units = 0;
  double xscale_multiplier = 1.0;
  int precision = 0;
  std::array<int, kTrvZoomLevels> x_format{}, xprecision{};
  int zoomed = 0;  // 1 after opening or zoom-in, 2 after zoom-out, 0 once cursor 3 was placed
  // Cursors and read-outs.
  int dx_active = 0, dy_active = 0, zoom_possible = 0;
  uint8_t change = 0;
  int arrow_pressed = 0;      // measuring cursor moved by an arrow key
  int arr_pressed = 0;        // data-point cursor stepped left (-1) or right (+1)
  int dpx_arrow_pressed = 0;  // up/down presses on the data-point X not yet applied
  double dpx_val = 0.0;       // event mode: typed X the data-point cursor is to reach
  int not_warned = 1;         // the processing panel asks again about the whole X axis
  int first_pass = 0;         // the loop's next pass forces the read-outs
  bool running = false;       // the window's loop runs
};

extern TrvDisp2d g_2d;

// ---- rules (no window needed) ----
// Decimals needed to show x (0..16).
int trv_get_precision(double x);
// Format and decimals of a Y axis from y1 to y2.
void y_axis_format(double y1, double y2, int* format, int* prec);
// X divisions of a zoomed range [x1, x2] with step s and first X f; last_x
// is the last X value of the time axis, right the level's right edge.
int zoom_x_divisions(double x1, double x2, double s, double f, double last_x, double right);
// X format and decimals of a new zoom level (graph_prec and divisions: the
// graph's present X decimals and divisions).
void zoom_x_format(double x1, double x2, int precision, int graph_prec, int divisions, double m,
                   int* format, int* prec);
// Decimals the 2D graph's X axis uses at the current zoom level.
int disp2d_xprecision();

// ---- window ----
int manage_disp2d_panel(int parent, int bar);
// The window's life in three steps (what manage_disp2d_panel runs): opening
// (the panel, or a negative value when it cannot be shown), one pass of its
// loop (1 when the window is to close), closing.
int disp2d_open(int parent, int bar);
int disp2d_pass();
int disp2d_close();
void init_disp2d_panel(int panel);
void display_2d_traces();
void set_display_attributes(TrvDispAttr* r);
void set_y_increment();
void update_y_axis();
void read_2d_ranges();
// One commit of a control of the window (3..20); 1 when it closes the window.
int handle_disp2d_control(int control);
void zoom_in();
void zoom_out(int control);
// One pass of the cursor read-outs (what the loop runs after each event).
void disp2d_cursor_pass();

// Cursors and the data point.
void set_cursor_attributes(int panel, int n);
void set_cursor_value(int n, int force);
void set_data_point(int force);
void set_deltas();

int Dis2dCallback(int panel, int event, void* data, int d1, int d2);
int graph(int panel, int control, int event, void* data, int d1, int d2);
int DeltaPX(int panel, int control, int event, void* data, int d1, int d2);

// Registers the callbacks of the window, the processing panel and the
// display-parameter panel and appends their names.
void trv_register_2d_callbacks(std::vector<const char*>* names);
// Puts the records of the three panels back to their start.
void trv_reset_2d_state();

}  // namespace qv
