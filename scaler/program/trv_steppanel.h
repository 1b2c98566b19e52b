// The stepping-device panels: DEVICE (stepping on or off, configuration
// file, active devices, start, step, calibration), STEP (move one device by
// hand) and DEFINE (the action of each device at each stage of a run). All
// three are modeless and served by the main loop's event poll.
#pragma once

namespace qv {

void init_dev_panel();
void init_act_panel();
void init_def_panel();
// Sets the two rings of an action parameter (device 1 and device 2).
void SetDevAction(int id, int c1, int c2);
// A new action code for device n at the stage of parameter id; the old one
// comes back when the step length no longer fits.
void ChangeDevAction(int n, int id, int code);

// Called by the device functions while the STEP panel shows device n.
void refresh_act_target(int n);
void refresh_act_after_move(int n);
void show_act_abort();
// The current positions on a visible DEVICE panel.
void show_dev_positions();

void InitDevCallback(int menu_bar, int item, void* data, int panel);
int Dev_Callback(int panel, int event, void* data, int d1, int d2);
int DevControlCallback(int panel, int control, int event, void* data, int d1, int d2);
int InitDevActCallback(int panel, int control, int event, void* data, int d1, int d2);
int DevActCallback(int panel, int event, void* data, int d1, int d2);
int DevActCtrlCallback(int panel, int control, int event, void* data, int d1, int d2);
int InitDefineCallback(int panel, int control, int event, void* data, int d1, int d2);
int DefCallback(int panel, int event, void* data, int d1, int d2);
int DefCtrlCallback(int panel, int control, int event, void* data, int d1, int d2);


}  // namespace qv
