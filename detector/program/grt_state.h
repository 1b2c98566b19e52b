// State of the detector-control program: the module tables, the start-up
// options, the paths of its files, its file object, the DDE flags and the
// panel handles. One record, created at start and alive for the whole run;
// every unit of the program reads and writes it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/parmst.h"
#include "common/qv_apps.h"
#include "common/qv_panel.h"
#include "common/qvfile.h"
#include "grt_types.h"

namespace qv {

inline constexpr int kGrtMods = 8;        // module indexes 0..7
inline constexpr int kGrtModParams = 16;  // parameters of one module set
inline constexpr int kGrtPathSize = 260;  // bound of paths at C interfaces
inline constexpr int kGrtTypeTxtSize = 20;

struct GrtProgram {
  // Modules.
  std::array<int16_t, kGrtMods> act_mod{};  // 1: the program uses the module
  int16_t no_of_active_grt = 0;
  int16_t total_no_of_grt = 0;  // modules the driver found
  std::array<_GRTModInfo, kGrtMods> mod_info{};
  std::array<std::array<char, kGrtTypeTxtSize>, kGrtMods> module_type_txt{};  // model names
  std::string module_type_text;            // the DDE service name ("GRT-100")
  int16_t mod_no = -1;                     // module on the main panel; -1 none
  std::array<_ParamSet*, kGrtMods> mod{};  // "module_parameters" sets
  std::array<int16_t, kGrtMods> out_enabled{};
  std::array<int16_t, kGrtMods> alarm{};
  std::array<int16_t, kGrtMods> cooling_on{};
  int32_t use_grt_eeprom = 0;
  int16_t grt_error = 0;  // last driver error seen by set_module_parameter

  // Start-up options.
  uint8_t sim_switch = 0;     // 0 none, 100 simulation of the GRT-100
  int32_t sim_mod_no = -1;    // simulated modules; -1 not given
  int32_t first_mod_no = 0;   // first module of the forced mode; 0 not given
  int32_t qv_production = 0;  // production mode of the adjust panel
  int16_t silent_start = 0;
  int qv_app_type = QV_APP_GRT;

  // Modes (the common `hardware` flag is the other one).
  int hard_possible = 0;

  // Paths (directories end in '/').
  std::string program_dir;  // what ships: resource, message and settings files
  std::string data_dir;     // directory offered first by the load and save panels
  std::string pdata_dir;    // the program's data directory
  std::string grt_ini_file;
  std::string auto_set_file;
  std::string setup_file_name;  // setup file last loaded or saved
  std::string setup_name;       // its file name with extension

  // Files, servers, panels.
  _file_class setup_file{};
  int server = 1;
  int server_active = 0;
  int client_active = 0;
  int cmd_load_file = 0;            // a handed-in file is pending for the load panel
  std::string handover_fname;       // a file handed over while a modal panel was open
  std::array<int, 3> meas_panel{};  // 0 main panel, 2 module list of the information panel
  int meas_bar = 0;
  int empty_bar = 0;
  std::string status_text;

  // Information panel.
  int info_panel = 0;
  int load_panel = 0;  // loaded once and kept
  int save_panel = 0;
  int16_t no_of_ok_grt = 0;

  // Main panel (program settings record "Current": scaling 1/2, outputs at
  // start, floating 1/-50 (0: no record read), lock bits 4*m and 4*m+2).
  std::array<int32_t, 4> app_attr{};
  std::array<int16_t, kGrtMods> gain_C1_limit{};
  std::array<int16_t, kGrtMods> gain_C3_limit{};
  std::array<QVPanelData, 2> pnldata{};  // "Main", "Adjust"
  int screen_height = 0;
  int screen_width = 0;

  // Alarm polling.
  int16_t was_alarm = 0;
  int warn_color = 0;
  int act_warn_color = 0;

  // Option and adjust panels.
  int opt_panel = 0;
  int adjust_panel = 0;
  int16_t adj_mod_no = 0;
  int32_t apar_visible = 0;
  _GRT_EEP_Data eep{};
  std::array<int16_t, 2> lims{};
  int32_t write_code = 0;

  int exit_code = 0;
  int done = 0;  // set when the program is asked to end (a signal, DDE "Quit")
};

extern GrtProgram g_grt;

// Puts the program state back to its state at process start; the parameter
// sets are released first.
void grt_reset_program();

}  // namespace qv
