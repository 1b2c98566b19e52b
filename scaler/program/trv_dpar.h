// The display parameters panel: the count range and scale of the Y axis, the
// grid and its colours, the plot style of the traces and the marking of
// their points. Every change is kept in the display parameters at once and
// applied to the graph on the screen (the 2D trace window when it is open,
// else the main window).
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// Unsigned clamp: the larger of value and min, then the smaller of that and
// max (so max wins when it is below min).
uint32_t limitm(uint32_t value, uint32_t min, uint32_t max);

void init_dpar_panel();
void InitDparCallback(int bar, int item, void* data, int panel);
int Dpar_Callback(int panel, int event, void* data, int d1, int d2);
int DparCtrlCallback(int panel, int control, int event, void* data, int d1, int d2);
int dpar_panel_handle();

void trv_register_dpar_callbacks(std::vector<const char*>* names);
void trv_reset_dpar_state();

}  // namespace qv
