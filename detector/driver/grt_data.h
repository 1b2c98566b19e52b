// Detector-control PCI driver state: the records exchanged with callers, the
// private record of a module, and the driver-wide module tables and globals.
//
// The tables are module-indexed (0..7) and live for the life of the process;
// the library shell reaches them directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/qv_pci.h"
#include "grt_types.h"
#include "platform/kit/kit.h"

namespace qv {

using ::_GRT_EEP_Data;
using ::_GRTModInfo;
using ::Grtdata;

static_assert(sizeof(Grtdata) == 44);
static_assert(offsetof(Grtdata, base_adr) == 0);
static_assert(offsetof(Grtdata, active) == 2);
static_assert(offsetof(Grtdata, C1_P5V) == 4);
static_assert(offsetof(Grtdata, C1_M5V) == 6);
static_assert(offsetof(Grtdata, C1_GAIN_HV) == 8);
static_assert(offsetof(Grtdata, C1_P12V) == 12);
static_assert(offsetof(Grtdata, C2_P5V) == 14);
static_assert(offsetof(Grtdata, C2_M5V) == 16);
static_assert(offsetof(Grtdata, C2_P12V) == 18);
static_assert(offsetof(Grtdata, C2_DIGOUT) == 20);
static_assert(offsetof(Grtdata, C3_P5V) == 22);
static_assert(offsetof(Grtdata, C3_M5V) == 24);
static_assert(offsetof(Grtdata, C3_P12V) == 26);
static_assert(offsetof(Grtdata, C3_COOLVOLT) == 28);
static_assert(offsetof(Grtdata, C3_COOLCURR) == 32);
static_assert(offsetof(Grtdata, C3_GAIN_HV) == 36);
static_assert(offsetof(Grtdata, C3_COOLING) == 40);

static_assert(sizeof(_GRTModInfo) == 24);
static_assert(offsetof(_GRTModInfo, module_type) == 0);
static_assert(offsetof(_GRTModInfo, bus_number) == 2);
static_assert(offsetof(_GRTModInfo, slot_number) == 4);
static_assert(offsetof(_GRTModInfo, in_use) == 6);
static_assert(offsetof(_GRTModInfo, init) == 8);
static_assert(offsetof(_GRTModInfo, base_adr) == 10);
static_assert(offsetof(_GRTModInfo, serial_no) == 12);

static_assert(sizeof(_GRT_EEP_Data) == 24);
static_assert(offsetof(_GRT_EEP_Data, date) == 12);

inline constexpr int kGrtMaxModules = GRT_MAX_MODULES;
inline constexpr int16_t kGrtHardware = 0;
inline constexpr int16_t kGrtSimulation = 100;

// Private record of one module.
struct _GRTPrivData {
  int16_t bus_index = -1;  // PCI_BUS_NO: -1 any bus, else index into grt_bus_list
  int16_t active = 0;
  uint64_t bridge_regs_addr = 0;  // address space 0 of the card
  uint64_t ctrl_reg_addr = 0;     // control register (space 2)
  uint64_t dac_b_reg_addr = 0;    // DAC register B (space 3)
  uint64_t dac_c_reg_addr = 0;    // DAC register C (space 4)
  WDC_DEVICE_HANDLE plx_handle = nullptr;
  int32_t kernel_handle = -1;
  int16_t overload_state = 0;
  int16_t curr_lmt_state = 0;
  int16_t gain_hv_limit[2] = {100, 100};
  int16_t outputs_enabled = 0;
};

// Register access (set by GRT_init once the kernel driver is open; before
// that they write nothing and read 0).
using GrtRdByte = int8_t (*)(uint64_t);
using GrtRdWord = int16_t (*)(uint64_t);
using GrtWrByte = void (*)(uint64_t, uint8_t);
using GrtWrWord = void (*)(uint64_t, uint16_t);
extern GrtRdByte rd_byte_fun;
extern GrtRdWord rd_word_fun;
extern GrtWrByte wr_byte_fun;
extern GrtWrWord wr_word_fun;
void grt_reset_register_access();  // the inert accessors

extern std::array<Grtdata, kGrtMaxModules> grt;
extern std::array<Grtdata, kGrtMaxModules> grt_orig;
extern Grtdata* grt_data;
extern std::array<_GRTModInfo, kGrtMaxModules> grt_mod;
extern std::array<_GRTModInfo, kGrtMaxModules> orig_grt_mod;
extern std::array<_GRTPrivData, kGrtMaxModules> grt_priv;
extern std::array<_GRTPrivData, kGrtMaxModules> grt_priv_orig;
extern _GRTPrivData* grt_priv_data;
extern uint32_t no_of_grt_modules;
extern uint32_t orig_no_of_grt_modules;
extern int32_t grt_active_count;
extern std::array<uint32_t, kGrtMaxModules> cardNum;
extern std::array<int32_t, kGrtMaxModules> grt_bus_list;
extern int32_t grt_bus_count;
extern int16_t grt_hardware;
extern int32_t grt_init_state;
extern int32_t grt_init_called;
extern int16_t forced_mode;
extern int16_t forced_first_module;
extern int16_t forced_no_of_modules;
extern int32_t plx_open_options;
extern int32_t orig_hWD;
extern int32_t grt_platform;
extern uint8_t grt_eep_buffer[128];

// A module information record with nothing in it: type, bus, slot and init
// -1, the rest 0.
void grt_clear_mod_info(_GRTModInfo& info);

}  // namespace qv
