// The scaler program's state brought up in this process, in simulation of
// a TRV-400A with the given modules, for benchmarks that write its files.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/qv_err.h"
#include "common/qv_prog.h"
#include "platform/rt/rt_toolbox.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_main.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"

namespace trvbench {

// Puts the scaler program's global state in place for a benchmark: BringUp resets the globals,
// writes an ini file into the caller's folder, hands it to init_system, then asks for the module
// data, the memory and the traces. QuietPopup stands in for the error popup, so that messages go
// to stderr.
inline int QuietPopup(const char*, const char* text, int) {
  std::fprintf(stderr, "%s\n", text ? text : "");
  return 1;
}

// 0 when the modules run; messages go to stderr.
inline int BringUp(const std::string& dir, const std::vector<int>& modules) {
  using namespace qv;
  trv_reset_driver_state();
  trv_reset_program();
  StringCopyMax(error_dat, QV_TRV_ERROR_DAT, sizeof error_dat);
  errmsg_to_screen = 1;
  errmsg_to_file = 0;
  set_error_popup(QuietPopup);
  std::snprintf(g_prog.data_dir, sizeof g_prog.data_dir, "%s/", dir.c_str());
  std::snprintf(g_prog.pdata_dir, sizeof g_prog.pdata_dir, "%s/", dir.c_str());
  if (trv_create_parameter_sets() != 0) return -1;
  g_mem.meas_info.clear();
  g_mem.meas_info.emplace_back(new TrvMeasInfo{});
  g_mem.cur_meas_info = g_mem.meas_info[0].get();
  g_mem.no_of_meas_info_blocks = 1;
  std::string ini = "TRV300 benchmark settings\n[TRV_BASE]\nSIMULATION = 41\nTEST_EEPROM = 1\n";
  for (int m = 0; m < 4; ++m) {
    bool on = false;
    // A module number outside 0 to 3 matches no section and is ignored; {0, 2} gives ACTIVE = 1 in
    // sections 0 and 2 and ACTIVE = 0 in the others.
    for (int a : modules) on = on || a == m;
    ini += "[TRV_MODULE" + std::to_string(m) + "]\nACTIVE = " + (on ? "1" : "0") + "\nENABLE_MEAS = 1\n";
  }
  const std::string path = dir + "/trv300.ini";
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // init_system gets the path.
  std::ofstream(path) << ini;
  std::snprintf(g_prog.trv_ini_file, sizeof g_prog.trv_ini_file, "%s", path.c_str());
  if (init_system(path.c_str()) < 0) return -1;
  for (int m = 0; m < kTrvMods; ++m)
    TRV_get_module_info(static_cast<int16_t>(m), &g_mods.mod_info[static_cast<size_t>(m)]);
  if (trv_alloc_memory() != 0) return -1;
  trv_setup_traces();
  return 0;
}

}  // namespace trvbench
