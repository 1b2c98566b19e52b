/*
 * Defines the 2D window's shared record.
 */
#include "scaler/program/trv_2dstate.h"

#include <algorithm>

#include "scaler/program/trv_glob.h"

namespace qv {

TrvDisp2d g_2d;

// The zoom level is clamped to the array: 5 reads entry 4.
int disp2d_xprecision() {
  return g_2d
      .xprecision[static_cast<size_t>(std::clamp<int>(g_prog.zoomlevel, 0, kTrvZoomLevels - 1))];
}

}  // namespace qv
