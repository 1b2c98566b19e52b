// The scaler driver's flat interface: initialisation from the settings file,
// modes, parameters, measurement control, read-out, EEPROM and error texts.
//
// The same functions are exported by libtrv.so as extern "C" entries
// (include/trv.h). Every function returns a signed 16-bit status: 0 (or a
// non-negative value where said) on success, a negative error code otherwise
// (scaler/driver/trv_err.h); most also keep the code in trv_err.
#pragma once

#include <cstdint>
#include <cstdio>

#include "scaler/driver/trv_data.h"
#include "scaler/driver/trv_eep.h"
#include "scaler/driver/trv_err.h"
#include "scaler/driver/trv_hard.h"

namespace qv {

struct _ParSet;

// ---- Initialisation, modes, clean-up ------------------------------------------------------
int16_t TRV_init(const char* ini_file);
int16_t TRV_close();
void trv_cleanup();
int16_t TRV_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use);
int16_t TRV_get_mode();
// Presets the next TRV_init: low byte of mode the simulated type (0 hardware),
// high byte the forced feature level; no_of_mod >= 1 forces modules
// 0..no_of_mod-1 active.
void TRV_force_mode(int16_t mode, int16_t no_of_mod);
int16_t TRV_test_if_active(int16_t mod_no);
int16_t TRV_get_init_status(int16_t mod_no, int16_t* ini_status);
int16_t TRV_get_module_info(int16_t mod_no, _TRVModInfo* mod_info);
int16_t TRV_test_id(int16_t mod_no);
int16_t TRV_get_version(int16_t mod_no, int16_t* version);
// Copies at most max_length - 1 characters and a terminator.
int16_t TRV_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);

// Load steps (also run by the library shell when it is loaded).
void reset_driver_globals();
void scan_scaler_pci_cards();
// Library load and unload: installs the library policy, resets the globals,
// scans the cards; unload runs the clean-up.
void trv_library_load();
void trv_library_unload();

// Driver-internal steps of the initialisation.
void init_module_data(int mod_no, FILE* cfile, const _ParSet* set, long start_pos);
void check_IO_addresses();
int16_t init_scaler_module(int mod_no, int force_use);

// Puts every table and global back to its state at process start (closes
// bridges and gives back the kernel handle first). For tests.
void trv_reset_driver_state();

// Platform code the driver takes at TRV_init (see trv_fun.cpp). Tests may
// change it to run the branch of the other platform.
inline constexpr int kTrvPlatformLinux = 5;
void trv_set_platform_code(int code);

// ---- Parameters (trv_par.cpp) ---------------------------------------------------------------
int16_t TRV_set_parameter(int16_t mod_no, int16_t par_id, float value);
int16_t TRV_get_parameter(int16_t mod_no, int16_t par_id, float* value);
int16_t TRV_set_parameters(int16_t mod_no, const Trvdata* trvdata);
int16_t TRV_get_parameters(int16_t mod_no, Trvdata* trvdata);
int16_t TRV_set_sync_adr(int16_t adr);
int16_t TRV_get_sync_adr(uint16_t* adr);

// DAC conversions: lo, hi calibration values, a adjust value (DAC steps).
// Each returns the voltage the written codes give and the DAC byte(s).
float trv_dac_single(float value, float lo, float hi, float a, uint8_t* byte);
float trv_dac_double(float value, float lo, float hi, float a, uint8_t* first, uint8_t* second);
float trv_dac_trigger(float value, float lo, float hi, float a, uint8_t* byte);

// ---- Measurement control (trv_meas.cpp) ---------------------------------------------------
int16_t TRV_start_measure();
int16_t TRV_stop_measure();
int16_t TRV_test_if_busy(int16_t* busy);
int16_t TRV_fill_memory(int16_t mod_no, int16_t channel, uint16_t from, uint16_t to, uint32_t fill_value);
int16_t TRV_read_status(int16_t mod_no, uint16_t* status);
int16_t TRV_get_points_no(int16_t mod_no, uint32_t* points_no);
int16_t TRV_get_sweep(int16_t mod_no, uint32_t* sweep);
int16_t TRV_get_macro_time(int16_t mod_no, double* time);

// ---- Read-out (trv_read.cpp) ------------------------------------------------------------------
int16_t TRV_read_data(int16_t mod_no, uint32_t* points_read, uint16_t from, uint16_t to, uint32_t* A_buf,
                      uint32_t* B_buf);
int16_t TRV_read_events(int16_t mod_no, uint32_t* events_read, uint16_t from, uint16_t to,
                        uint32_t* A_data, uint32_t* B_data, float* A_time, float* B_time);

// Module checks of the calling frame: -6 for a bad number, -8 for an
// inactive module (need_active), both kept in trv_err; else 0.
int16_t trv_check_module(int mod_no, bool need_active);
// Modules that take part in a measurement: active with enable_meas set.
bool trv_takes_part(int mod_no);

}  // namespace qv
