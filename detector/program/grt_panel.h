// The main panel of the detector-control program: one module at a time
// (the module selector), the switches and settings of its three connectors,
// its eight digital outputs, the enabling of its outputs, the overload and
// current-limit indicators; the menu bar with Load, Save, Exit, About,
// Options, Adjust and five switches kept in the program settings record.
// Every change goes through set_module_parameter; every control is filled
// back from the module's parameter set.
#pragma once

#include <cstdint>

namespace qv {

// Program settings record "Current" (four little-endian i32).
enum GrtAppAttr : int { kAttrScaling = 0, kAttrOutAtStart = 1, kAttrFloating = 2, kAttrLocks = 3 };
inline constexpr int kGrtFloatOn = -50;
inline constexpr int kGrtFloatOff = 1;
inline constexpr const char* kGrtAppSettingsName = "Current";

// Builds and shows the main panel, runs the event loop and returns when the
// user interface has ended.
void manage_meas_panel();
// The panel steps of manage_meas_panel without the event loop: the panel
// loaded, filled and shown, the timer running. 0, or -1 when the panel
// cannot be loaded or shown.
int open_meas_panel();

void initialize_module_list();
void initialize_meas_panel();
void set_module_controls(int module);
void set_cooler_controls(int on);
// which: 1 connector 1, 4 connector 3.
void lock_connector_controls(int locked, int which);
void initialize_meas_bar();
void display_grt_status();
void set_default_app_settings();

int MainCtrlCallback(int panel, int control, int event, void* callbackData, int eventData1,
                     int eventData2);
int PanelCallback(int panel, int event, void* callbackData, int eventData1, int eventData2);
void LoadCallback(int menuBar, int menuItem, void* callbackData, int panel);
void SaveCallback(int menuBar, int menuItem, void* callbackData, int panel);
void ScaleCallback(int menuBar, int menuItem, void* callbackData, int panel);
void EnOutCallback(int menuBar, int menuItem, void* callbackData, int panel);
void FloatCallback(int menuBar, int menuItem, void* callbackData, int panel);
void LockCallback(int menuBar, int menuItem, void* callbackData, int panel);

}  // namespace qv
