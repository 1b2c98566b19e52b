/* Detector-control driver library (libgrt.so): public interface of the PCI
 * card family and of the USB detector-control modules (GRTUSB_).
 *
 * Every function returns a signed 16-bit status: 0 (or a non-negative value
 * where said) on success, a negative error code on failure; the text of a
 * code comes from GRT_get_error_string. Modules are numbered 0..7; where
 * said, -1 addresses every active module.
 *
 * Each GRT_ function has a GRTstd_ twin that only forwards (kept for callers
 * written against the stdcall builds of other platforms).
 *
 * The records and constants are in grt_types.h.
 */
#ifndef GRT_H
#define GRT_H

#include <stdint.h>

#include "grt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define GRT_API __attribute__((visibility("default")))
#else
#define GRT_API
#endif

/* Initialisation, modes and close. GRT_init: null or "" for no settings
 * file. GRT_set_mode: mode 0 hardware or 100 simulation, in_use 8 flags;
 * returns the mode. GRT_close: 2 after a close, 1 when nothing was open. */
GRT_API int16_t GRT_init(const char* ini_file);
GRT_API int16_t GRT_close(void);
GRT_API int16_t GRT_get_mode(void);
GRT_API int16_t GRT_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use);
GRT_API int16_t GRT_test_if_active(int16_t mod_no);
GRT_API int16_t GRT_get_init_status(int16_t mod_no, int16_t* ini_status);
GRT_API int16_t GRT_get_module_info(int16_t mod_no, _GRTModInfo* mod_info);
/* Copies at most max_length - 1 characters and a terminator. */
GRT_API int16_t GRT_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);

/* Parameters and outputs. */
GRT_API int16_t GRT_set_parameters(int16_t mod_no, int16_t send_to_hard, const Grtdata* grtdata);
GRT_API int16_t GRT_get_parameters(int16_t mod_no, Grtdata* grtdata);
GRT_API int16_t GRT_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value);
GRT_API int16_t GRT_get_parameter(int16_t mod_no, int16_t par_id, float* value);
GRT_API int16_t GRT_enable_outputs(int16_t mod_no, int16_t enable);
GRT_API int16_t GRT_clear_overload(int16_t mod_no);
/* state: bit 0 connector 1, bit 1 connector 3. */
GRT_API int16_t GRT_get_overload_state(int16_t mod_no, int16_t* state);
GRT_API int16_t GRT_get_curr_lmt_state(int16_t mod_no, int16_t* state);

/* EEPROM data and gain/HV limits (limit ids 0 connector 1, 1 connector 3). */
GRT_API int16_t GRT_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* eep_data);
GRT_API int16_t GRT_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _GRT_EEP_Data* eep_data);
GRT_API int16_t GRT_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
GRT_API int16_t GRT_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);

/* Twins. */
GRT_API int32_t GRTstd_init(const char* ini_file);
GRT_API int32_t GRTstd_close(void);
GRT_API int32_t GRTstd_get_mode(void);
GRT_API int32_t GRTstd_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use);
GRT_API int32_t GRTstd_test_if_active(int16_t mod_no);
GRT_API int32_t GRTstd_get_init_status(int16_t mod_no, int16_t* ini_status);
GRT_API int32_t GRTstd_get_module_info(int16_t mod_no, _GRTModInfo* mod_info);
GRT_API int32_t GRTstd_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);
GRT_API int32_t GRTstd_set_parameters(int16_t mod_no, int16_t send_to_hard, const Grtdata* grtdata);
GRT_API int32_t GRTstd_get_parameters(int16_t mod_no, Grtdata* grtdata);
GRT_API int32_t GRTstd_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value);
GRT_API int32_t GRTstd_get_parameter(int16_t mod_no, int16_t par_id, float* value);
GRT_API int32_t GRTstd_enable_outputs(int16_t mod_no, int16_t enable);
GRT_API int32_t GRTstd_clear_overload(int16_t mod_no);
GRT_API int32_t GRTstd_get_overload_state(int16_t mod_no, int16_t* state);
GRT_API int32_t GRTstd_get_curr_lmt_state(int16_t mod_no, int16_t* state);
GRT_API int32_t GRTstd_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* eep_data);
GRT_API int32_t GRTstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _GRT_EEP_Data* eep_data);
GRT_API int32_t GRTstd_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
GRT_API int32_t GRTstd_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);

/* ---- USB detector-control modules (modules 0..3) ---------------------------------
 * GRTUSB_init: null or "" for no settings file. Connector numbers con_no /
 * ov_no / lim_id: 0..3, -1 all where allowed, 4 the digital output for GRTUSB_enable_outputs. Error texts
 * come from GRT_get_error_string. GRTUSB_set_mode: mode 0 or 200, in_use 4
 * flags; returns the mode. GRTUSB_close: 2 after a close, 1 when nothing was
 * open. */
GRT_API int16_t GRTUSB_init(const char* ini_file);
GRT_API int16_t GRTUSB_close(void);
GRT_API int16_t GRTUSB_get_mode(void);
GRT_API int16_t GRTUSB_set_mode(int16_t mode, const int16_t* in_use);
GRT_API int16_t GRTUSB_reconnect(int16_t mod_no);
GRT_API int16_t GRTUSB_test_if_active(int16_t mod_no);
GRT_API int16_t GRTUSB_get_init_status(int16_t mod_no, int16_t* ini_status);
GRT_API int16_t GRTUSB_get_module_info(int16_t mod_no, GRTUSBModInfo* mod_info);
GRT_API int16_t GRTUSB_set_parameters(int16_t mod_no, int16_t send_to_hard, const GRTUSBdata* grtdata);
GRT_API int16_t GRTUSB_get_parameters(int16_t mod_no, GRTUSBdata* grtdata);
GRT_API int16_t GRTUSB_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value);
GRT_API int16_t GRTUSB_get_parameter(int16_t mod_no, int16_t par_id, float* value);
GRT_API int16_t GRTUSB_enable_outputs(int16_t mod_no, int16_t con_no, int16_t enable);
GRT_API int16_t GRTUSB_clear_overload(int16_t mod_no, int16_t ov_no);
/* state: bit k-1 connector k. */
GRT_API int16_t GRTUSB_get_overload_state(int16_t mod_no, int16_t* state);
GRT_API int16_t GRTUSB_get_curr_lmt_state(int16_t mod_no, int16_t* state);
GRT_API int16_t GRTUSB_get_eeprom_data(int16_t mod_no, GRTUSB_EEP_Data* eep_data);
GRT_API int16_t GRTUSB_write_eeprom_data(int16_t mod_no, uint16_t write_enable, GRTUSB_EEP_Data* eep_data);
GRT_API int16_t GRTUSB_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
GRT_API int16_t GRTUSB_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);

GRT_API int32_t GRTUSBstd_init(const char* ini_file);
GRT_API int32_t GRTUSBstd_close(void);
GRT_API int32_t GRTUSBstd_get_mode(void);
GRT_API int32_t GRTUSBstd_set_mode(int16_t mode, const int16_t* in_use);
GRT_API int32_t GRTUSBstd_reconnect(int16_t mod_no);
GRT_API int32_t GRTUSBstd_test_if_active(int16_t mod_no);
GRT_API int32_t GRTUSBstd_get_init_status(int16_t mod_no, int16_t* ini_status);
GRT_API int32_t GRTUSBstd_get_module_info(int16_t mod_no, GRTUSBModInfo* mod_info);
GRT_API int32_t GRTUSBstd_set_parameters(int16_t mod_no, int16_t send_to_hard, const GRTUSBdata* grtdata);
GRT_API int32_t GRTUSBstd_get_parameters(int16_t mod_no, GRTUSBdata* grtdata);
GRT_API int32_t GRTUSBstd_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value);
GRT_API int32_t GRTUSBstd_get_parameter(int16_t mod_no, int16_t par_id, float* value);
GRT_API int32_t GRTUSBstd_enable_outputs(int16_t mod_no, int16_t con_no, int16_t enable);
GRT_API int32_t GRTUSBstd_clear_overload(int16_t mod_no, int16_t ov_no);
GRT_API int32_t GRTUSBstd_get_overload_state(int16_t mod_no, int16_t* state);
GRT_API int32_t GRTUSBstd_get_curr_lmt_state(int16_t mod_no, int16_t* state);
GRT_API int32_t GRTUSBstd_get_eeprom_data(int16_t mod_no, GRTUSB_EEP_Data* eep_data);
GRT_API int32_t GRTUSBstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable, GRTUSB_EEP_Data* eep_data);
GRT_API int32_t GRTUSBstd_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
GRT_API int32_t GRTUSBstd_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);

#ifdef __cplusplus
}
#endif

#endif /* GRT_H */
