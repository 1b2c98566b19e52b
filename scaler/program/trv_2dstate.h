// The record of the 2D trace window (what it keeps between its passes and
// openings), apart from the window so that the main window's drawing and the
// window's own panels can read it.
#pragma once

#include <array>
#include <cstdint>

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

// Decimals the 2D graph's X axis uses at the current zoom level.
int disp2d_xprecision();

}  // namespace qv
