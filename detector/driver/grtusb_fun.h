// The USB detector-control module driver: up to four modules (kind 5 of
// the USB accessory layer), each with four detector connectors (+5 V, -5 V,
// +12 V, gain/HV, cooler) and a digital output, driven over I2C; settings
// from the detector-control settings file shared with the PCI driver, the
// last error in grt_err.
//
// The tables are module-indexed (0..3), process-wide and unlocked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "grt_types.h"

namespace qv {

using ::GRTUSB_EEP_Data;
using ::GRTUSBdata;
using ::GRTUSBModInfo;

static_assert(sizeof(GRTUSBdata) == 84);
static_assert(offsetof(GRTUSBdata, C1U_GAIN_HV) == 8);
static_assert(offsetof(GRTUSBdata, C1U_COOLCURR) == 16);
static_assert(offsetof(GRTUSBdata, C2U_P5V) == 20);
static_assert(offsetof(GRTUSBdata, C4U_COOLCURR) == 76);
static_assert(offsetof(GRTUSBdata, C5U_DIGOUT) == 80);
static_assert(offsetof(GRTUSBdata, active) == 82);
static_assert(sizeof(GRTUSBModInfo) == 20);
static_assert(offsetof(GRTUSBModInfo, serial_no) == 8);
static_assert(sizeof(GRTUSB_EEP_Data) == 48);

struct _GRTUSBPrivData {
  int16_t active;
  int32_t dev_no;       // slot in the accessory layer's table; -1 none
  int32_t ftdi_dev_no;  // FTDI device number for register access; -1 none
  int16_t overload_state;
  int16_t curr_lmt_state;
  int16_t gain_hv_limit[4];
  int16_t outputs_enabled;  // bit k connector k + 1, bit 4 the digital output
};

constexpr int kGrtUsbModules = 4;
constexpr int kGrtUsbParameters = 29;
constexpr int kGrtUsbEepSlot = 512;
constexpr int kGrtUsbEepBlock = 49;
constexpr int16_t kGrtUsbHardware = 0;
constexpr int16_t kGrtUsbSimulation = 200;

extern GRTUSBdata grtusb[kGrtUsbModules];
extern GRTUSBdata grtusb_orig[kGrtUsbModules];
extern GRTUSBModInfo grtusb_mod[kGrtUsbModules];
extern GRTUSBModInfo orig_grtusb_mod[kGrtUsbModules];
extern _GRTUSBPrivData grtusb_priv[kGrtUsbModules];
extern _GRTUSBPrivData grtusb_priv_orig[kGrtUsbModules];
extern _GRTUSBPrivData* grtusb_priv_data;
extern uint32_t no_of_grtusb_modules, orig_no_of_grtusb_modules;
extern int32_t grtusb_active_count;
extern int16_t grtusb_hardware;
extern int32_t grtusb_init_state, grtusb_init_called;
extern int16_t forced_usb_mode, forced_no_of_usb_modules, forced_usb_first_module;
extern int16_t rfzeep_valid[kGrtUsbModules];
extern uint8_t grtusb_eep_buffer[kGrtUsbModules][kGrtUsbEepSlot];
extern int16_t rfzlim_valid[kGrtUsbModules];
extern uint8_t rfzlim_buffer[kGrtUsbModules][5];

// Initialisation and life cycle.
void GRTUSB_force_mode(int16_t mode, int16_t no_of_modules, int16_t first_module);
int16_t GRTUSB_init(const char* ini_file);
int16_t GRTUSB_test_if_active(int16_t mod_no);
int16_t GRTUSB_get_init_status(int16_t mod_no, int16_t* ini_status);
int16_t GRTUSB_get_module_info(int16_t mod_no, GRTUSBModInfo* mod_info);
int16_t GRTUSB_get_mode();
int16_t GRTUSB_set_mode(int16_t mode, const int16_t* in_use);
int16_t GRTUSB_reconnect(int16_t mod_no);
int16_t GRTUSB_close();
void grtusb_cleanup();
void scan_usb_detector_modules();
int16_t init_usb_detector_module(int mod_no);
// Forgets everything, as at load (tests and the library's unload).
void grtusb_reset_driver_state();
// The library's policy: at load the accessory tables are reset at the
// first search; at unload the modules in use are released.
void grtusb_library_load();
void grtusb_library_unload();

// Parameters and hardware.
int16_t GRTUSB_set_parameters(int16_t mod_no, int16_t send_to_hard, const GRTUSBdata* grtdata);
int16_t GRTUSB_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value);
int16_t setusb_parameters(int16_t mod_no, int16_t con_no, int16_t send_to_hard,
                          const GRTUSBdata* grtdata);
int16_t write_usb_detector_parameter(int mod_no, int par_id, int send_to_hard, float value);
int16_t GRTUSB_get_parameters(int16_t mod_no, GRTUSBdata* grtdata);
int16_t GRTUSB_get_parameter(int16_t mod_no, int16_t par_id, float* value);
int16_t GRTUSB_enable_outputs(int16_t mod_no, int16_t con_no, int16_t enable);
int16_t GRTUSB_clear_overload(int16_t mod_no, int16_t ov_no);
int16_t GRTUSB_get_overload_state(int16_t mod_no, int16_t* state);
int16_t GRTUSB_get_curr_lmt_state(int16_t mod_no, int16_t* state);
int disable_outputs_usb(int16_t mod_no, int16_t con_no, int16_t with_cooling);
// The field of a parameter id (1..29) in a record; null for another id.
int16_t* grtusb_switch_field(GRTUSBdata* d, int par_id);
float* grtusb_real_field(GRTUSBdata* d, int par_id);

// EEPROM data, serial numbers and limits.
int16_t GRTUSB_get_eeprom_data(int16_t mod_no, GRTUSB_EEP_Data* eep_data);
int16_t GRTUSB_write_eeprom_data(int16_t mod_no, uint16_t write_enable, GRTUSB_EEP_Data* eep_data);
int16_t GRTUSB_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
int16_t GRTUSB_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
int16_t getusb_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
int16_t setusb_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
int load_grtusb_adjust_para_from_eeprom(int16_t mod_no, char* buffer, int force_read);
int save_grtusb_adjust_para_in_eeprom(int16_t mod_no, char* buffer);
int16_t get_grtusb_serial_number(int16_t mod_no, unsigned int* ser_no, char* serial_no,
                                 unsigned int* order_in_rfz);

int32_t GRTUSBstd_init(const char* ini_file);
int32_t GRTUSBstd_test_if_active(int16_t mod_no);
int32_t GRTUSBstd_get_init_status(int16_t mod_no, int16_t* ini_status);
int32_t GRTUSBstd_get_module_info(int16_t mod_no, GRTUSBModInfo* mod_info);
int32_t GRTUSBstd_set_parameters(int16_t mod_no, int16_t send_to_hard, const GRTUSBdata* grtdata);
int32_t GRTUSBstd_get_parameters(int16_t mod_no, GRTUSBdata* grtdata);
int32_t GRTUSBstd_get_parameter(int16_t mod_no, int16_t par_id, float* value);
int32_t GRTUSBstd_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value);
int32_t GRTUSBstd_enable_outputs(int16_t mod_no, int16_t con_no, int16_t enable);
int32_t GRTUSBstd_clear_overload(int16_t mod_no, int16_t ov_no);
int32_t GRTUSBstd_get_overload_state(int16_t mod_no, int16_t* state);
int32_t GRTUSBstd_get_curr_lmt_state(int16_t mod_no, int16_t* state);
int32_t GRTUSBstd_get_mode();
int32_t GRTUSBstd_set_mode(int16_t mode, const int16_t* in_use);
int32_t GRTUSBstd_reconnect(int16_t mod_no);
int32_t GRTUSBstd_get_eeprom_data(int16_t mod_no, GRTUSB_EEP_Data* eep_data);
int32_t GRTUSBstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable,
                                    GRTUSB_EEP_Data* eep_data);
int32_t GRTUSBstd_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
int32_t GRTUSBstd_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
int32_t GRTUSBstd_close();

}  // namespace qv
