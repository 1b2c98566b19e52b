// Scaler driver state: the per-module records and the driver-wide globals.
//
// The tables are module-indexed (0..7) and live for the life of the process.
// The library shell and the hardware test program read and write them
// directly, as the scaler program does with the parameter records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scaler/driver/trv_kit.h"
#include "trv_types.h"

namespace qv {

using ::_TRV_Adjust_Para;
using ::_TRV_EEP_Data;
using ::_TRVModInfo;
using ::Trvdata;

// The records exchanged with callers keep the byte layout of the interface.
static_assert(sizeof(Trvdata) == 62);
static_assert(offsetof(Trvdata, base_adr) == 0);
static_assert(offsetof(Trvdata, init) == 2);
static_assert(offsetof(Trvdata, active) == 4);
static_assert(offsetof(Trvdata, test_eep) == 6);
static_assert(offsetof(Trvdata, mode) == 8);
static_assert(offsetof(Trvdata, enable_meas) == 10);
static_assert(offsetof(Trvdata, gate_level_a) == 12);
static_assert(offsetof(Trvdata, gate_level_b) == 16);
static_assert(offsetof(Trvdata, inp_threshold_a) == 20);
static_assert(offsetof(Trvdata, inp_threshold_b) == 24);
static_assert(offsetof(Trvdata, event_threshold_a) == 28);
static_assert(offsetof(Trvdata, event_threshold_b) == 30);
static_assert(offsetof(Trvdata, collect_time) == 32);
static_assert(offsetof(Trvdata, start_ptr) == 36);
static_assert(offsetof(Trvdata, end_ptr) == 38);
static_assert(offsetof(Trvdata, accumulate) == 40);
static_assert(offsetof(Trvdata, trigger) == 42);
static_assert(offsetof(Trvdata, macro_time) == 44);
static_assert(offsetof(Trvdata, trig_threshold) == 48);
static_assert(offsetof(Trvdata, sweeps) == 52);
static_assert(offsetof(Trvdata, pci_card_no) == 56);
static_assert(offsetof(Trvdata, inp_holdoff) == 58);
static_assert(offsetof(Trvdata, out12v) == 60);

static_assert(sizeof(_TRVModInfo) == 12);
static_assert(offsetof(_TRVModInfo, module_type) == 0);
static_assert(offsetof(_TRVModInfo, bus_number) == 2);
static_assert(offsetof(_TRVModInfo, slot_number) == 4);
static_assert(offsetof(_TRVModInfo, in_use) == 6);
static_assert(offsetof(_TRVModInfo, init_status) == 8);
static_assert(offsetof(_TRVModInfo, base_adr) == 10);

static_assert(sizeof(_TRV_Adjust_Para) == 5);
static_assert(sizeof(_TRV_EEP_Data) == 77);
static_assert(offsetof(_TRV_EEP_Data, serial_no) == 16);
static_assert(offsetof(_TRV_EEP_Data, date) == 32);
static_assert(offsetof(_TRV_EEP_Data, gate_min) == 48);
static_assert(offsetof(_TRV_EEP_Data, gate_max) == 52);
static_assert(offsetof(_TRV_EEP_Data, trig_min) == 56);
static_assert(offsetof(_TRV_EEP_Data, trig_max) == 60);
static_assert(offsetof(_TRV_EEP_Data, thr_min) == 64);
static_assert(offsetof(_TRV_EEP_Data, thr_max) == 68);
static_assert(offsetof(_TRV_EEP_Data, adjust) == 72);

inline constexpr int kTrvMaxModules = 8;
inline constexpr int kTrvScanCards = 16;            // 8 per bridge type
inline constexpr uint32_t kTrvMemWords = 0x20000;   // simulated memory, both channels
inline constexpr uint32_t kTrvChannelB = 0x10000;   // first word of channel B
inline constexpr uint32_t kTrvLimitMulti = 0x10000; // addresses in multiscaler mode
inline constexpr uint32_t kTrvLimitEvent = 0x8000;  // events in event mode
inline constexpr size_t kTrvTransferBytes = 0x40000;
inline constexpr size_t kTrvErrStringSize = 1024;
inline constexpr size_t kTrvSerialSize = 17;
inline constexpr size_t kTrvCardRegSize = 1272;

// Private state of one module, never seen by callers.
struct _ScalerPrivData {
  int16_t active = 0;
  uint16_t status = 0;
  float gate_min = -2.0f, gate_max = 2.0f;
  float trig_min = -2.0f, trig_max = 2.0f;
  float thr_min = -1.0f, thr_max = 1.0f;
  uint16_t sim_adr_a = 0, sim_adr_b = 0;
  uint32_t sim_max_point = 0;    // points in the range of the running simulated measurement
  float sim_point_count = 0.0f;  // the simulated point reached
  uint32_t sim_count_a = 0, sim_count_b = 0;
  std::vector<uint32_t> sim_buffer;  // kTrvMemWords in simulation, else empty
  uint16_t timer_code = 0;
  uint16_t periods = 0, periods_left = 0;
  uint32_t mt_low = 0;
  uint16_t mt_high = 0, mt_high_left = 0;
  float macro_setting = 0.0f;
  double macro_time = 0.0;
  uint64_t bar0 = 0;
  uint64_t start_port = 0;
  int32_t kernel_handle = -1;
  float adjust[5] = {0, 0, 0, 0, 0};  // gate A, gate B, threshold A, threshold B, trigger
  volatile uint32_t* mem_window = nullptr;
  uint32_t mem_window_words = 0;  // size of the mapped window in 32-bit words
  int16_t high_word_first = 0;
  int16_t pci_bus_no = -1;
  int16_t sweep_level = 0;
  int16_t first_read = 0;
  uint64_t mem_base = 0;
  uint64_t io_base = 0;
};

// Adjust value indexes.
enum TrvAdjust { kAdjGateA = 0, kAdjGateB = 1, kAdjThrA = 2, kAdjThrB = 3, kAdjTrig = 4 };

// Per-module records.
extern std::array<Trvdata, kTrvMaxModules> trv;
extern std::array<Trvdata, kTrvMaxModules> trv_orig;
extern std::array<_TRVModInfo, kTrvMaxModules> trv_mod;
extern std::array<_TRVModInfo, kTrvMaxModules> orig_trv_mod;
extern std::array<_ScalerPrivData, kTrvMaxModules> trv_priv;
extern std::array<_ScalerPrivData, kTrvMaxModules> trv_priv_orig;
extern Trvdata* trv_data;
extern _ScalerPrivData* trv_priv_data;

// Driver-wide state.
extern int16_t trv_err;
extern char trv_err_string[kTrvErrStringSize];
// Why the last DMA read failed (the bridge's text); empty before any failure.
extern char trv_dma_err_string[kTrvErrStringSize];
extern int16_t trv_hardware;  // 0 hardware, else the simulated module type
extern int16_t system_armed;
extern uint16_t sync_adr;
extern int16_t test_eep;
extern uint32_t ptr_limit;  // limit of the last module whose mode was set (informational)
extern int16_t read_on_flow;
extern int16_t no_of_pci_modules;
extern int16_t no_of_active_pci_modules;
extern int16_t no_of_pci_400modules;
extern int16_t no_of_pci_400a_modules;
extern std::array<int32_t, kTrvMaxModules> cardNum;
extern char serial_no[kTrvMaxModules][kTrvSerialSize];
extern std::array<uint16_t, kTrvMaxModules> fpga_ver;
extern int orig_hWD;  // kernel handle as TRV_init found it, -1 none
extern std::array<TrvBridge, kTrvMaxModules> trv_hPlx;
extern std::array<TrvBridge, kTrvMaxModules> trv_hPlx54;
extern WdCardRegister cardReg[kTrvMaxModules];
extern std::array<std::vector<uint32_t>, kTrvMaxModules> string_transfer_buf;
extern uint8_t eep_buffer[128];
extern uint64_t eep_base_adr;
extern uint16_t data_line_state;
extern int16_t eep_delay_count;

// Register-access pointers shared by the system's drivers (set by TRV_init
// when the kernel handle is open).
extern int8_t (*rd_byte_fun)(uint64_t);
extern int16_t (*rd_word_fun)(uint64_t);
extern void (*wr_byte_fun)(uint64_t, uint8_t);
extern void (*wr_word_fun)(uint64_t, uint16_t);

// One card as the PCI scan found it.
struct TrvScanEntry {
  _TRVModInfo mod{};
  int32_t card = 0;       // the kit's card number
  uint16_t fpga = 0;      // FPGA version
  char serial[kTrvSerialSize] = {};
};

// Driver-private state, reachable for the library shell and the test program.
struct TrvDriverState {
  bool initialised = false;     // set by the first TRV_init past the base section
  int16_t forced_mode = 0;      // TRV_force_mode: low byte mode, high byte feature level
  bool mode_forced = false;
  int16_t forced_level = 0;     // forced feature level for TRV_get_version
  int16_t no_of_sim_mod = 0;    // modules forced active
  bool mode_taken_forced = false;  // the last TRV_init took its mode from TRV_force_mode
  int16_t active_count = 0;     // count of active modules
  std::array<int16_t, kTrvMaxModules> bus_list{};
  int16_t bus_count = 0;
  int platform = 0;             // platform code taken at TRV_init
  bool holds_kernel_handle = false;
  // Scan results per scan position, kept by the first initialisation.
  std::array<TrvScanEntry, kTrvMaxModules> scan{};
  bool scan_kept = false;
  // Simulation clock.
  double st_time = 0.0;
  double macro_st_time = 0.0;
  // Library build: the flag set by TRV_init and cleared by TRV_close.
  bool library_init = false;
};
extern TrvDriverState trv_state;

// What differs between the program and the library builds of TRV_init,
// TRV_close and trv_cleanup. The library installs its policy when loaded.
enum class TrvBuild { program, library };
void trv_set_build(TrvBuild build);
TrvBuild trv_get_build();

// Clears a module-info record to "no module" (type, bus, slot, status -1).
void trv_clear_mod_info(_TRVModInfo& info);

// Memory-address limit of a module from its own mode.
uint32_t trv_mod_limit(int mod_no);

// Checks the address range from..to against `limit`: 0 when it lies inside,
// else TRV_WRONG_ADR, which is also left in trv_err.
int16_t trv_check_range(uint32_t from, uint32_t to, uint32_t limit);

// Copies text into trv_err_string, cut at its size.
void trv_set_err_string(const char* text);

}  // namespace qv
