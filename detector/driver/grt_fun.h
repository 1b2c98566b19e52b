// The detector-control PCI driver's flat interface: initialisation from the
// settings file, the PCI scan and module bring-up, modes, close and clean-up,
// module queries, and the twins of the exported functions.
//
// libgrt.so exports the same functions as extern "C" entries (include/grt.h).
// Every function returns a signed 16-bit status: 0 (or a non-negative value
// where said) or a negative code of detector/driver/grt_err.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "detector/driver/grt_data.h"
#include "detector/driver/grt_eep.h"
#include "detector/driver/grt_err.h"
#include "detector/driver/grt_hard.h"

namespace qv {

struct _ParSet;

// ---- Initialisation, modes, clean-up --------------------------------------------
// Presets the next GRT_init: mode (0, 100, -1 none), number of modules (0 or
// less: none) and first module counted from 1 (0 or less: none).
void GRT_force_mode(int16_t mode, int16_t no_of_modules, int16_t first_module);
int16_t GRT_init(const char* ini_file);
int16_t GRT_test_if_active(int16_t mod_no);
int16_t GRT_get_init_status(int16_t mod_no, int16_t* ini_status);
int16_t GRT_get_module_info(int16_t mod_no, _GRTModInfo* mod_info);
int16_t GRT_get_mode();
// mode 0 or 100 (else -15); in_use: 8 flags, the modules to bring into use.
int16_t GRT_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use);
// 2 after a close, 1 when the driver was not initialised since the last close.
int16_t GRT_close();
// Releases the modules in use: outputs and cooler off, in-use marks cleared.
void grt_cleanup();

// Steps of the initialisation (the library shell runs the first two at load).
void reset_detector_globals();
void scan_detector_pci_cards();
void read_detector_module_section(int mod_no, FILE* file, _ParSet* set, long section_pos);
int16_t init_detector_module(int mod_no, int16_t force_use);

// The two builds of the driver. The library build works from the scan made
// at load (GRT_init neither resets nor scans again) and its clean-up closes
// every bridge and gives the kernel handle back.
enum class GrtBuild { program, library };
void grt_set_build(GrtBuild build);
// Library load: installs the library build, resets the driver and scans the
// cards. Unload: the clean-up.
void grt_library_load();
void grt_library_unload();

// Puts every table and global back to its state at process start (closes the
// bridges and gives back the kernel handle first). For tests.
void grt_reset_driver_state();
// This driver holds a reference of the shared kernel handle.
bool grt_holds_kernel_handle();

// ---- Twins (forward to the plain functions) ---------------------------------------
int32_t GRTstd_init(const char* ini_file);
int32_t GRTstd_test_if_active(int16_t mod_no);
int32_t GRTstd_get_init_status(int16_t mod_no, int16_t* ini_status);
int32_t GRTstd_get_module_info(int16_t mod_no, _GRTModInfo* mod_info);
int32_t GRTstd_set_parameters(int16_t mod_no, int16_t send_to_hard, const Grtdata* grtdata);
int32_t GRTstd_get_parameters(int16_t mod_no, Grtdata* grtdata);
int32_t GRTstd_get_parameter(int16_t mod_no, int16_t par_id, float* value);
int32_t GRTstd_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value);
int32_t GRTstd_enable_outputs(int16_t mod_no, int16_t enable);
int32_t GRTstd_clear_overload(int16_t mod_no);
int32_t GRTstd_get_overload_state(int16_t mod_no, int16_t* state);
int32_t GRTstd_get_curr_lmt_state(int16_t mod_no, int16_t* state);
int32_t GRTstd_get_mode();
int32_t GRTstd_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use);
int32_t GRTstd_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);
int32_t GRTstd_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* eep_data);
int32_t GRTstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _GRT_EEP_Data* eep_data);
int32_t GRTstd_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
int32_t GRTstd_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
int32_t GRTstd_close();

}  // namespace qv
