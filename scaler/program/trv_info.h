// The start-up information panel: hardware or a simulated module type, the
// modules to use and the result of their initialisation; from the menu it
// only shows the modules' state. Also the module lines' texts.
#pragma once

#include <cstdint>
#include <string>

#include "scaler/driver/trv_modtext.h"  // module names and version texts
#include "scaler/program/trv_hooks.h"   // trv_info

namespace qv {

// Resource numbers in "trv_meas.uir" (trv_names.h) and the controls the
// program polls.
inline constexpr int kInfoPanelRes = 12;
inline constexpr int kInfoChildRes = 15;
inline constexpr int kMeasPanelRes = 14;
inline constexpr int kMeasBarRes = 1;
inline constexpr int kExitPanelRes = 9;
enum : int {
  INFO_QUIT = 6,
  INFO_CONT = 7,
  INFO_INIFILE = 8,
  INFO_MODE = 9,
  INFO_APPLY = 10,
  INFO_TITLE = 14,
  INFO_VERSION = 16,
  INFO_COUNT = 22,
};
inline constexpr int kInfoUseCtrl[4] = {2, 3, 4, 5};
inline constexpr int kInfoLineCtrl[4] = {8, 7, 6, 9};

inline constexpr const char* kTrvVersionText = "Version 3.4 , 21 May 2019, for Linux";

void init_trv_info(int first, int menu_mode, int16_t mode);

// The text and colour of one module line (pure: from the module's state).
struct InfoLine {
  std::string text;
  int color = 0;
  bool found = false;
  bool ok = false;
  int operable = -1;  // -1 as the caller decides, 0 never operable, 1 operable
};
InfoLine info_line(int module, int status, int driver_mode, bool ticked, const char* name,
                   const char* serial, const char* version, unsigned base, const char* slot);

}  // namespace qv
