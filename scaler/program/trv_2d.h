// The 2D trace window: the main window's traces enlarged in a graph of its
// own, two measuring cursors with their read-outs and differences, the
// data-point cursor, and up to four zoom levels into the rectangle the two
// cursors span. The window runs a polling loop of its own while it is open.
#pragma once

#include <array>
#include <cstdint>

#include "scaler/program/trv_2dstate.h"
#include "scaler/program/trv_glob.h"

namespace qv {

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

// ---- window ----
// The commands of the menu bar the window shares with the main window
// (from_2d 1, the item; as manage_bar): the main window gives them before
// it opens the window. Without them the bar's items do nothing here.
void set_disp2d_menu(int (*command)(int from_2d, int item));
// A panel over the window (the processing panel gives itself when it is
// loaded): while it is visible, refresh runs when the window is set up anew
// (0: the panel has nothing to show and is hidden) and hide when it closes.
struct TrvDisp2dPanel {
  bool (*visible)() = nullptr;
  int (*refresh)() = nullptr;
  void (*hide)() = nullptr;
};
void set_disp2d_child_panel(const TrvDisp2dPanel& panel);

int manage_disp2d_panel(int parent, int bar);
// The window's life in three steps (what manage_disp2d_panel runs): opening
// (the panel, or a negative value when it cannot be shown), one pass of its
// loop (1 when the window is to close), closing.
int disp2d_open(int parent, int bar);
int disp2d_pass();
int disp2d_close();
void init_disp2d_panel(int panel);
void display_2d_traces();
// The traces of the main window (which 0) or of this window (1) drawn anew.
void display_traces(int which);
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

// Registers the callbacks of the window and appends their names.
void trv_register_2d_callbacks(std::vector<const char*>* names);
// Puts the window's record back to its start.
void trv_reset_2d_state();

}  // namespace qv
