// The scaler program's state, gathered in a few records so that a reader sees
// all of it in one place and a test can put the program back to its start
// (trv_reset_program, trv_main.h). Fields keep the program's own names.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/parmst.h"
#include "common/qv_file.h"
#include "include/trv_types.h"

namespace qv {

// Records of the step-motor driver (stepper/mvr_fun.h).
struct _StepMotorPar;
struct _StepDevicePar;

inline constexpr int kTrvMods = 4;        // modules the program serves
inline constexpr int kTrvDriverMods = 8;  // module slots of the driver
inline constexpr int kTrvMaxCurve = 64;
inline constexpr int kTrvMaxBlock = 128;  // blocks per module (2 x 64 curves)
inline constexpr int kTrvBlockSlots = kTrvMods * kTrvMaxBlock + 1;
inline constexpr int kTrvBufferValues = 0x20000;
inline constexpr int kTrvChanB = 0x10000;  // offset of channel B in a module buffer
inline constexpr int kTrvPathSize = 260;
inline constexpr int kTrvTraces = 8;
inline constexpr int kTrvPlotCapacity = 1024;
inline constexpr int kTrvModuleNameSize = 14;
inline constexpr int kTrvSerialLen = 16;
inline constexpr int kTrvMeasInfoSize = 51;
inline constexpr int kTrvBlockInfoSize = 48;
inline constexpr int kTrvSysIdle = 100;  // system_status: idle

#pragma pack(push, 1)
// Measurement description (51 bytes, stored in data files).
struct TrvMeasInfo {
  char time[9];
  char date[11];
  int16_t mode;
  uint16_t points;  // 0 stands for 65536
  uint16_t steps;
  int16_t fcurve;
  int16_t curves;
  float col_time;
  float rep_time;
  int16_t repeat;
  uint16_t cycles;
  float all_time;
  int16_t step_used;
  uint8_t reserved[3];
};
static_assert(sizeof(TrvMeasInfo) == kTrvMeasInfoSize);

// Block information record (48 bytes in memory).
struct TrvBlockInfo {
  uint16_t type;
  int16_t meas_info_no;
  char serial_no[16];
  int16_t trigger;
  float gate;
  float threshold;
  uint16_t event_threshold;
  int32_t events;
  float trig_threshold;
  int16_t module_type;
  uint16_t holdoff;
  uint8_t reserved[4];
};
static_assert(sizeof(TrvBlockInfo) == kTrvBlockInfoSize);
#pragma pack(pop)

// One display trace of the main window.
struct TrvTrace {
  int16_t active = 0;
  int16_t module = 0;
  int16_t channel = 0;
  int16_t curve = 1;
  int16_t color = 0;
  uint32_t rgb = 0;
  int16_t valid = 0;         // drawn flag: 0 draws anew
  uint32_t* data = nullptr;  // first count of the curve in the module buffer (null: unusable)
  uint32_t* time = nullptr;  // event times, half a block further
  uint16_t events = 0;
  uint32_t plot_points = 0;
  uint32_t events_done = 0;
  int panel = 0;
  int control = 0;
  int plot = 0;
  std::vector<float> plot_x;  // prepared event points
  std::vector<uint32_t> plot_y;
  uint32_t plot_capacity = 0;
  // main window
  char legend[20] = {};
};

// X axis of the graphs.
struct TrvAxes {
  char title[30] = {};
  double start = 0.0, end = 0.0;
  int32_t points = 0;
  double vstart = 0.0, vend = 0.0;
  int32_t vpoints = 0;
  int16_t precision = 0;
  int16_t eng_units = 0;
  int32_t format = 0xFFF0;
};

// Display attributes of one zoom level.
struct TrvDispAttr {
  int32_t points = 0;
  uint32_t ymax = 0, ymin_log = 0, ymin_lin = 0;
  int16_t yscale = 0, plot_style = 0, point_style = 0, line_style = 0, point_freq = 0;
  double init_x = 0.0, x_incr = 1.0, y_gain = 1.0;
};

// Program-wide settings, paths and the command line.
struct TrvProgState {
  char data_dir[kTrvPathSize] = {};        // program directory (what ships), ends in '/'
  char pdata_dir[kTrvPathSize] = {};       // data directory (what the user owns), ends in '/'
  char data_file_name[kTrvPathSize] = {};  // default data file of the load and save panels
  char trv_ini_file[kTrvPathSize] = {};    // driver settings file
  char auto_set_file[kTrvPathSize] = {};   // setup loaded at start and written at exit
  char setup_name[kTrvPathSize] = {};      // file part of a setup given with -l
  char specfile_dir[kTrvPathSize] = {};    // folder the panels start in
  // command line
  int16_t sim_switch = 0;      // simulation type the information panel preselects
  int16_t ext_sim_switch = 0;  // raw -s value
  int32_t sim_mod_no = -1;     // -m value, -1 when not given
  int32_t force_start = 0;
  int32_t cmd_load_file = 0;
  int show_info = 1;                 // 0 after -info
  int force_reg = 0;                 // -reg
  bool ini_given = false;            // -f was given
  bool start_event_pending = false;  // -start: a Start request on the first pass
  // run state
  int done = 0;                 // main loop's end flag
  int quit_without_dialog = 0;  // "Quit" or a signal: no exit dialog, no auto.set
  int exit_code = 0;
  int server_active = 0;
  char server_name[kTrvModuleNameSize] = {};  // the model's service while server_active
  int client_active = 0;
  int system_status = 0;
  int measure_in_progress = 0;
  int measure_data_available = 0;
  int data_from_file = 0;
  int para_changed = 0;
  int user_break = 0;
  int shutdown_count = 0;  // how often shutdown ran (tests)
  // main window: loop, display and status line
  int16_t display_data = 0;
  uint8_t display_after_each_curve = 0;
  int norm_sleep_policy = 1;
  int meas_sleep_policy = 1;
  int change_mouse_cursor = 0;
  int status_type = 0;
  int led_cleared = 0;  // the lamps were switched off after the last run
  char status_text[512] = {};
  int16_t disp_mode = 0;
  int16_t zoomlevel = 0;
  double cur2d[6] = {};
  // --- measurement sequencer ---
  int32_t act_cycle = 0;
  int32_t act_curve = 0;  // 0-based
  int32_t act_point = 0;
  int32_t curves = 0;       // last curve index of the run
  int32_t meas_points = 0;  // last point of a point-by-point run, 0 for whole curves
  int32_t endptr_to_read = 0;
  std::array<uint32_t, kTrvMods> startptr_to_read{};
  uint32_t points_read = 0;
  int32_t data_read = 0;
  uint16_t wait_status = 0;  // bit 0 repeat time runs, bit 1 a device moves
  int16_t all_triggered = 0;
  int16_t trigger_flip_flop = 0;
  double trigger_flop_time = 0;
  std::array<int16_t, kTrvMods> triggered{};
  std::array<int16_t, kTrvMods> ext_disable{};
  int16_t overflow_occured = 0;
  int16_t rtime_expired = 0;
  uint8_t disp_status = 0;
  uint32_t events_collected = 0;
  int16_t events_mod_no = 0;
  double events_stop_time = 0;
  double max_events_stop_time = 0;
  int16_t busy = 0;
  double acttime = 0, starttime = 0, reptime = 0, disptime = 0, stoptime = 0;
  float display_time = 1.0f;
  int16_t hard_accu = 0;
  int16_t scanning = 1;
  int16_t start_action_in_progress = 0;
  int32_t waiting_for_display = 0;
  char client_load_name[kTrvPathSize] = {};  // deferred load request (a handed-over file)
};

// Parameter sets and what applying them derives.
struct TrvParState {
  _ParamSet* prog_params = nullptr;
  _ParamSet* disp_params = nullptr;
  std::array<_ParamSet*, kTrvMods> mod{};
  int16_t meas_mode = 0;
  int32_t mem_ptr_limit = 0x10000;
  int32_t points = 0;
  int16_t max_curve = 0;
  int32_t block_length = 0;
  int16_t max_block = 0;
  int16_t total_block = 0;
  int16_t no_of_meas_curves = 1;
  int16_t meas_curve = 1;
  int16_t accum = 0;
  int32_t accu_steps = 0;
  int32_t act_step = 0;
  float col_time = 1.0f;
  float all_time = 1.0f;
  int32_t autosave = 0;
  int32_t cycles = -1;
  uint16_t stepping_at_start = 0;
  uint16_t stepping_after_each_point = 0;
  uint16_t stepping_after_each_step = 0;
  uint16_t stepping_after_each_curve = 0;
  uint16_t stepping_after_each_cycle = 0;
  uint16_t stepping_at_stop = 0;
  int16_t trv_error = 0;
  char spec_fname[kTrvPathSize] = {};  // auto-save file name
  // main window
  float rep_time = 0.0f;
  int16_t repeat_cycle = 0;
};

// The program's view of the modules.
struct TrvModState {
  std::array<int16_t, kTrvDriverMods> act_mod{};
  std::array<int16_t, kTrvDriverMods> init_act_mod{};
  std::array<_TRVModInfo, kTrvMods> mod_info{};
  char module_name[kTrvMods][kTrvModuleNameSize] = {};
  char module_serial_no[kTrvMods][kTrvSerialLen] = {};
  std::array<int16_t, kTrvMods> module_type{};
  std::array<int16_t, kTrvMods> hard_accu_possible{};
  int16_t no_of_active_trv = 0;
  int16_t total_no_of_trv = 0;
  int16_t mod_no = -1;
  char module_type_text[kTrvModuleNameSize] = {};
  int32_t use_eeprom = 0;
  int no_of_ok_trv = 0;
  int found_count = 0;
  int hard_possible = 0;
  std::array<_TRV_EEP_Data, kTrvMods> eep{};
  // main window: control increments per module
  std::array<float, kTrvMods> thr_incr{};
  std::array<float, kTrvMods> trig_incr{};
  std::array<float, kTrvMods> gate_incr{};
  int16_t no_of_trv = 0;
};

// Measurement memory and its bookkeeping.
struct TrvMemState {
  std::array<std::unique_ptr<uint32_t[]>, kTrvMods> trv_buffer;
  std::vector<uint8_t> not_saved;
  std::vector<int16_t> block_used;
  std::vector<TrvBlockInfo> trv_buffer_header;
  std::vector<TrvBlockInfo*> block_info;
  int total_block_used = 0;
  int total_not_saved = 0;
  std::vector<uint32_t> file_block;
  std::vector<std::unique_ptr<TrvMeasInfo>> meas_info;  // entry 0 is cur_meas_info
  TrvMeasInfo* cur_meas_info = nullptr;
  int no_of_meas_info_blocks = 0;
  int cur_meas_info_no = 0;
  std::vector<uint16_t> meas_info_used;
  uint32_t* mod_data[kTrvMods][2] = {};
  uint32_t* mod_time_data[kTrvMods][2] = {};
  std::array<TrvTrace, kTrvTraces> traces;
  int32_t no_of_active_traces = 0;
  // main window: axes and display attributes
  TrvAxes axes{};
  TrvDispAttr disp2d_attr[8] = {};
  // --- saving and loading ---
  std::vector<uint16_t> mem_block;        // save: slot flags; load: 1 + target slot per file block
  std::vector<int16_t> file_info_blocks;  // save: descriptions to store; load: file -> memory map
  int no_of_file_info_blocks = 0;
  int32_t total_to_save = 0;
  std::vector<uint8_t> file_meas_info;  // descriptions of the last examined file
  int no_of_meas_hdrs = 0;
  int meas_hdr_length = 0;
  std::vector<uint16_t> file_blocks;  // block numbers of the last examined file (512)
  int file_total = 0;
  int file_block_length = 0;
  int file_mod_no = 0;
  int data_warning = 0;
  int load_total = 0;
  char data_name[kTrvPathSize] = {};
  char file_date[40] = {};
  char file_time[40] = {};
};

// Stepping devices (the step-motor controller).
struct TrvStepState {
  uint16_t stepping_used = 0;
  int step_device_was_used = 0;
  int mvr_was_used = 0;
  int stepping_in_progress = 0;
  // --- sequencer's view of the devices ---
  uint16_t step_status = 0;  // bit 0 device 1, bit 1 device 2 moving
  std::array<int16_t, 2> goto_idx{};
  std::array<int16_t, 2> stepping_to_limit{};
  // --- the devices (trv_step.h) ---
  std::array<_StepMotorPar*, 2> step_motor{};    // motor record of device 1, 2 (null: none)
  std::array<_StepDevicePar*, 2> step_device{};  // device record its DEVICE names
  std::array<float, 2> step_increment{};         // device units per motor step
  uint16_t use_motor = 0;
  uint16_t use_device = 0;
  int stepdevice_used = 0;
  std::array<int32_t, 2> device_points{};  // moves over the run, negative downward
  std::array<float, 2> new_wl{};           // target of the next move
  std::array<float, 2> old_position{};     // kept while stepping is off
  // --- their panels (trv_steppanel.h) ---
  int dev_panel = 0;
  int act_panel = 0;
  int def_panel = 0;
  int goto_ctrl = 0;
  int act_device = 0;
  int update_act_panel = 0;
  char mvr_dir[kTrvPathSize] = {};
  char ini_fname[kTrvPathSize] = {};
};

// Settings panels: configuration, sleep, options, trace parameters and the
// module adjust panel (0: not loaded yet).
struct TrvSetupPanelState {
  int conf_panel = 0;
  int sleep_panel = 0;
  int opt_panel = 0;
  int tpar_panel = 0;
  std::array<int, kTrvTraces> trace_mod_ctrl{-1, -1, -1, -1, -1, -1, -1, -1};
  int active_trace = 0;
  int active_ctrl = 0;
  int apar_panel = 0;
  int apar_visible = 0;
  int16_t adj_mod_no = 0;
  int16_t adjust_needed = 0;
  int write_code = 0;
  _TRV_EEP_Data eep{};
};

// Files and panel handles.
struct TrvUiState {
  _file_class setup_file{};
  _file_class data_file{};
  int meas_panel = 0;
  int meas_bar = 0;
  int info_panel = 0;
  int module_select_panel = 0;
  int exit_panel = 0;
  int active_panel = 0;
  // main window
  int empty_bar = 0;
  int panel_width = 0;
  int panel_height = 0;
  int32_t panel_size = 0;
  int test_panel = 0;
  int16_t test_count = 0;
  int screen_width = 0;
  int screen_height = 0;
  int rate_ind[kTrvTraces] = {};  // rate indicators of display mode 1 (0: none)
  int rate_num[kTrvTraces] = {};  // their numeric companions
};

extern TrvProgState g_prog;
extern TrvParState g_par;
extern TrvModState g_mods;
extern TrvMemState g_mem;
extern TrvStepState g_step;
extern TrvUiState g_ui;
extern TrvSetupPanelState g_setp;

}  // namespace qv
