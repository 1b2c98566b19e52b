/*
 * Defines the scaler driver's module records and driver-wide globals with their starting values,
 * plus small helpers that work on them. Other code reads and writes the tables directly, and
 * nothing here locks them. The range check and the text setter leave their outcome in the shared
 * error globals.
 */
#include "scaler/driver/trv_data.h"

#include "scaler/driver/trv_err.h"

#include <cstring>

namespace qv {

std::array<Trvdata, kTrvMaxModules> trv{};
std::array<Trvdata, kTrvMaxModules> trv_orig{};
std::array<_TRVModInfo, kTrvMaxModules> trv_mod{};
std::array<_TRVModInfo, kTrvMaxModules> orig_trv_mod{};
std::array<_ScalerPrivData, kTrvMaxModules> trv_priv{};
std::array<_ScalerPrivData, kTrvMaxModules> trv_priv_orig{};
Trvdata* trv_data = nullptr;
_ScalerPrivData* trv_priv_data = nullptr;

int16_t trv_err = 0;
char trv_err_string[kTrvErrStringSize] = {};
char trv_dma_err_string[kTrvErrStringSize] = {};
int16_t trv_hardware = 0;
int16_t system_armed = 0;
uint16_t sync_adr = 0x398;
int16_t test_eep = 1;
uint32_t ptr_limit = kTrvLimitMulti;
int16_t read_on_flow = 0;
int16_t no_of_pci_modules = 0;
int16_t no_of_active_pci_modules = 0;
int16_t no_of_pci_400modules = 0;
int16_t no_of_pci_400a_modules = 0;
std::array<int32_t, kTrvMaxModules> cardNum{};
char serial_no[kTrvMaxModules][kTrvSerialSize] = {};
std::array<uint16_t, kTrvMaxModules> fpga_ver{};
int orig_hWD = -1;
std::array<TrvBridge, kTrvMaxModules> trv_hPlx{};
std::array<TrvBridge, kTrvMaxModules> trv_hPlx54{};
WdCardRegister cardReg[kTrvMaxModules] = {};
std::array<std::vector<uint32_t>, kTrvMaxModules> string_transfer_buf;
uint8_t eep_buffer[128] = {};
uint64_t eep_base_adr = 0;
uint16_t data_line_state = 0;
int16_t eep_delay_count = 5;

// Null until assigned, so they must be set before anything calls through them.
int8_t (*rd_byte_fun)(uint64_t) = nullptr;
int16_t (*rd_word_fun)(uint64_t) = nullptr;
void (*wr_byte_fun)(uint64_t, uint8_t) = nullptr;
void (*wr_word_fun)(uint64_t, uint16_t) = nullptr;

TrvDriverState trv_state;

namespace {
// A process that does not call trv_set_build gets the program's behaviour.
TrvBuild g_build = TrvBuild::program;
}

void trv_set_build(TrvBuild build) { g_build = build; }
TrvBuild trv_get_build() { return g_build; }

void trv_clear_mod_info(_TRVModInfo& info) {
  info.module_type = TRV_TYPE_NONE;
  // Bus and slot use -1 because 0 is a valid PCI number.
  info.bus_number = -1;
  info.slot_number = -1;
  info.in_use = 0;
  info.init_status = TRV_INIT_NONE;
  info.base_adr = 0;
}

uint32_t trv_mod_limit(int mod_no) {
  // A limit of 0 makes trv_check_range refuse every range for a bad module number.
  if (mod_no < 0 || mod_no >= kTrvMaxModules) return 0;
  return trv[mod_no].mode == 1 ? kTrvLimitEvent : kTrvLimitMulti;
}

int16_t trv_check_range(uint32_t from, uint32_t to, uint32_t limit) {
  // Both ends are inclusive: with limit 0x8000, 0 to 0x7FFF passes and 0 to 0x8000 fails. Success
  // leaves trv_err unchanged.
  if (from < limit && to < limit && from <= to) return 0;
  trv_err = TRV_WRONG_ADR;
  return TRV_WRONG_ADR;
}

void trv_set_err_string(const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  // Keeps one byte for the terminator, so at most 1023 characters are stored.
  if (n > kTrvErrStringSize - 1) n = kTrvErrStringSize - 1;
  std::memcpy(trv_err_string, text, n);
  trv_err_string[n] = '\0';
}

}  // namespace qv
