// The scaler hardware test program: one module at a time, a memory test that
// writes and reads back both memory banks with fixed and pseudo-random
// patterns, and a transfer-speed test that times the ways of reading the
// memory. A timer-driven state machine runs the tests in cycles with start,
// pause, continue after an error, stop and repetition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scaler/driver/trv_data.h"

namespace qv {

// ---- Program state ------------------------------------------------------------------------
inline constexpr char kTestVersion[] = "3.3";
inline constexpr uint32_t kTestWords = 0x20000;  // 16-bit words of one memory bank

// States of the test machine.
inline constexpr int kStStopped = 0x100;
inline constexpr int kStRunning = 0x200;
inline constexpr int kStPaused = 0x300;
inline constexpr int kStError = 0x400;
inline constexpr int kStIdle = 0x500;
inline constexpr int kStInitial = 0x600;

struct TestPart {
  int enabled = 0;
};

extern std::string config_path;
extern int sim_flag;
extern int test_speed;
extern int16_t current_mode;
extern int16_t hardware;
extern int16_t standalone;
extern int16_t act_mod;
extern int16_t mod_active[kTrvMaxModules];
extern int test_status;
extern int act_part;
extern TestPart test_part[2];
extern int16_t test_exit;
extern int16_t test_part_finished;
extern int next_cycle;
extern int repeat;
extern int16_t break_on_error;
extern int test_count;
extern int t_end;
extern int was_err, bank_count, pat_count, adr_count;
extern std::string message;
extern std::vector<uint16_t> buf;  // the test buffer, kTestWords words
extern int test_panel;             // handle of the panel, 0 when not loaded
extern int16_t init_result;        // what TRV_init returned at the start

// Puts every global back to its state at process start (tests).
void reset_test_program();

// ---- Start-up -------------------------------------------------------------------------------
// Reads the options (-f<file>, -s<n>, -qv) into config_path, sim_flag and
// test_speed; program_dir is the folder a bare settings-file name is taken in.
void parse_test_command_line(int argc, char** argv, const std::string& program_dir);
// The folder of what ships with the program (test_pl.uir, trv300.ini): the
// executable's folder when it holds the panel file, else the install
// prefix's share/qv/trv_test/ beside it. No trailing '/'; "" when unknown.
std::string test_program_dir(const std::string& exe_dir);
extern std::string shipped_dir;  // set by trv_test_main; "" takes the panel beside the executable
// The whole program: command line, driver, panel. Returns the exit status.
int trv_test_main(int argc, char** argv);
int16_t test_hardware(int16_t run_tests, int16_t stand_alone);

// ---- Panel and state machine ------------------------------------------------------------------
int manage_test_panel();
void initialize_test_panel();
void disp_mes();
int set_status(int new_state);
int check_status();
// Gives up the module under test (clears its in-use bit); also run at exit
// and on SIGTERM.
void release_test_module();

int TestControlCallback(int panel, int control, int event, void* data, int d1, int d2);
int TimerCallback(int panel, int control, int event, void* data, int d1, int d2);
int PauseCallback(int panel, int control, int event, void* data, int d1, int d2);
int StopCallback(int panel, int control, int event, void* data, int d1, int d2);
int ExitCallback(int panel, int control, int event, void* data, int d1, int d2);
// Registers the program's callback table with the run-time.
void register_test_callbacks();

// ---- Tests -----------------------------------------------------------------------------------
int16_t execute_test_part(int16_t part);
int16_t memtest(int16_t module);
int16_t speedtest(int16_t module);

// Test patterns of the memory test, in their order.
inline constexpr uint16_t kTestPatterns[4] = {0xFFFF, 0x5555, 0xAAAA, 0x0000};

// The random pass's generator: 15-bit values in unsigned arithmetic, the same
// sequence for the same seed.
void test_srand(uint32_t seed);
uint32_t test_rand();
uint16_t test_random_word();  // (rand << 15 | rand) cut to 16 bits

// Speed-test modes that run for a module: 0 single I/O, 1 I/O string
// transfer, 2 memory direct read, 3 memory string transfer, 4 DMA.
std::vector<int> speed_modes(int module_type, bool window_mapped);

}  // namespace qv
