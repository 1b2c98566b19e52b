// The configuration panel CONF: the settings of one run in one place. Its
// value callbacks also serve the twin run controls of the main window
// (points, collection time, steps, accumulate, repeat, repeat time, total
// time): each reads the panel and control that raised the event.
#pragma once

namespace qv {

void init_conf_panel();
// Brings the whole main window up to date after program parameters changed.
void actualize_meas_panel();

// The number of points the stepping devices allow for n points when they
// step after each point: n when everything fits, else the smallest number
// that fits every device (at least 1). *too_big tells whether n is too big.
int stepping_points_limit(int n, bool* too_big);
// 1 when a new number of points n changes the curve layout while the memory
// holds data (the memory question is then asked).
int points_change_layout(int n);
// Clears the block bookkeeping of the memory (the layout is about to change).
void clear_memory_blocks();

int InitConfCallback(int panel, int control, int event, void* data, int d1, int d2);
int Conf_Callback(int panel, int event, void* data, int d1, int d2);
int PointCallback(int panel, int control, int event, void* data, int d1, int d2);
int ColTimeCallback(int panel, int control, int event, void* data, int d1, int d2);
int AccumCallback(int panel, int control, int event, void* data, int d1, int d2);
int StepCallback(int panel, int control, int event, void* data, int d1, int d2);
int AllTimeCallback(int panel, int control, int event, void* data, int d1, int d2);
int RepeatCallback(int panel, int control, int event, void* data, int d1, int d2);
int RTimeCallback(int panel, int control, int event, void* data, int d1, int d2);
int ConfControlCallback(int panel, int control, int event, void* data, int d1, int d2);

}  // namespace qv
