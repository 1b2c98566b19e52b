/*
 * Defines the driver-wide module tables and globals with their start values, together with inert
 * register accessors. Register access goes through four function pointers that begin at these
 * stubs and return to them through grt_reset_register_access.
 */
#include "detector/driver/grt_data.h"

#include <cstring>

namespace qv {

namespace {
int8_t no_rd_byte(uint64_t) { return 0; }
int16_t no_rd_word(uint64_t) { return 0; }
void no_wr_byte(uint64_t, uint8_t) {}
void no_wr_word(uint64_t, uint16_t) {}
}  // namespace

// Starting at the stubs rather than null lets a register call made before set-up run harmlessly.
GrtRdByte rd_byte_fun = no_rd_byte;
GrtRdWord rd_word_fun = no_rd_word;
GrtWrByte wr_byte_fun = no_wr_byte;
GrtWrWord wr_word_fun = no_wr_word;

void grt_reset_register_access() {
  rd_byte_fun = no_rd_byte;
  rd_word_fun = no_rd_word;
  wr_byte_fun = no_wr_byte;
  wr_word_fun = no_wr_word;
}

std::array<Grtdata, kGrtMaxModules> grt{};
std::array<Grtdata, kGrtMaxModules> grt_orig{};
Grtdata* grt_data = nullptr;
std::array<_GRTModInfo, kGrtMaxModules> grt_mod{};
std::array<_GRTModInfo, kGrtMaxModules> orig_grt_mod{};
// The empty braces still apply the member defaults of _GRTPrivData, so bus_index and kernel_handle
// start at -1.
std::array<_GRTPrivData, kGrtMaxModules> grt_priv{};
std::array<_GRTPrivData, kGrtMaxModules> grt_priv_orig{};
_GRTPrivData* grt_priv_data = nullptr;
uint32_t no_of_grt_modules = 0;
uint32_t orig_no_of_grt_modules = 0;
int32_t grt_active_count = 0;
std::array<uint32_t, kGrtMaxModules> cardNum{};
std::array<int32_t, kGrtMaxModules> grt_bus_list{};
int32_t grt_bus_count = 0;
int16_t grt_hardware = 0;
int32_t grt_init_state = 0;
int32_t grt_init_called = 0;
int16_t forced_mode = -1;
int16_t forced_first_module = -1;
int16_t forced_no_of_modules = 0;
int32_t plx_open_options = 16;
int32_t orig_hWD = -1;
int32_t grt_platform = 0;
uint8_t grt_eep_buffer[128] = {};

void grt_clear_mod_info(_GRTModInfo& info) {
  // Zeroing comes first, as it would wipe the -1 marks; 0 can be a real bus number.
  std::memset(&info, 0, sizeof info);
  info.module_type = -1;
  info.bus_number = -1;
  info.slot_number = -1;
  info.init = -1;
}

}  // namespace qv
