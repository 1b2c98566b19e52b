// The information panel: the program's version, the driver's mode, the
// settings file and one line per module. At start-up the user chooses
// hardware or simulation and the modules to use there; from the About
// command the same panel only informs.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

inline constexpr const char* kGrtVersionText = "Version 2.40 , 27 January 2020, for Linux";
inline constexpr const char* kGrtUir = "grt_meas.uir";

// The resource file in the program directory.
std::string grt_uir_path();

// Shows the panel: about 0 start-up, 1 About. 1 after Exit or when the
// panel cannot be loaded or shown; else the result of the last applied
// GRT_set_mode, 3 when the mode selector was changed and not applied, or 0.
int grt_info(int about);

// Fills the panel (first 1 when it opens; mode: the driver mode to set in
// start-up mode).
void init_grt_info(int first, int about, int16_t mode);

// Writes the model name of the module into module_type_txt.
void get_grt_module_type_txt(int module);

// The state line of a module and its colour.
struct GrtInfoText {
  std::string text;
  int color = 0;
};
GrtInfoText grt_state_line(int module, int16_t driver_mode);

// The About menu command.
void AboutCallback(int menuBar, int menuItem, void* callbackData, int panel);

}  // namespace qv
