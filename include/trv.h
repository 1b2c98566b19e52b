/* Multichannel-scaler driver library (libtrv.so): public interface.
 *
 * Every function returns a signed 16-bit status: 0 (or a non-negative value
 * where said) on success, a negative error code on failure; the text of a code
 * comes from TRV_get_error_string. Modules are numbered 0..7. Output pointers
 * may be null: the function then skips that output.
 *
 * Each TRV_ function has a TRVstd_ twin that only forwards (kept for callers
 * written against the stdcall builds of other platforms).
 *
 * The records and constants are in trv_types.h.
 */
#ifndef TRV_H
#define TRV_H

#include <stdint.h>

#include "trv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TRV_API __attribute__((visibility("default")))
#else
#define TRV_API
#endif

/* Initialisation, mode and clean-up. */
TRV_API int16_t TRV_init(const char* ini_file);
TRV_API int16_t TRV_close(void);
TRV_API int16_t TRV_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use);
TRV_API int16_t TRV_get_mode(void);
TRV_API int16_t TRV_test_if_active(int16_t mod_no);
TRV_API int16_t TRV_get_init_status(int16_t mod_no, int16_t* ini_status);
TRV_API int16_t TRV_get_module_info(int16_t mod_no, _TRVModInfo* mod_info);
TRV_API int16_t TRV_test_id(int16_t mod_no);
TRV_API int16_t TRV_get_version(int16_t mod_no, int16_t* version);
/* Copies at most max_length - 1 characters and a terminator. */
TRV_API int16_t TRV_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);

/* Parameters. */
TRV_API int16_t TRV_set_parameter(int16_t mod_no, int16_t par_id, float value);
TRV_API int16_t TRV_get_parameter(int16_t mod_no, int16_t par_id, float* value);
TRV_API int16_t TRV_set_parameters(int16_t mod_no, const Trvdata* trvdata);
TRV_API int16_t TRV_get_parameters(int16_t mod_no, Trvdata* trvdata);
TRV_API int16_t TRV_set_sync_adr(int16_t adr);
TRV_API int16_t TRV_get_sync_adr(uint16_t* adr);

/* Measurement control. */
TRV_API int16_t TRV_start_measure(void);
TRV_API int16_t TRV_stop_measure(void);
TRV_API int16_t TRV_test_if_busy(int16_t* busy);
TRV_API int16_t TRV_fill_memory(int16_t mod_no, int16_t channel, uint16_t from, uint16_t to,
                                uint32_t fill_value);
TRV_API int16_t TRV_read_status(int16_t mod_no, uint16_t* status);
TRV_API int16_t TRV_get_points_no(int16_t mod_no, uint32_t* points_no);
TRV_API int16_t TRV_get_sweep(int16_t mod_no, uint32_t* sweep);
TRV_API int16_t TRV_get_macro_time(int16_t mod_no, double* time);

/* Read-out. Buffers are indexed by memory address: they must hold at least
 * to + 1 values. */
TRV_API int16_t TRV_read_data(int16_t mod_no, uint32_t* points_read, uint16_t from, uint16_t to,
                              uint32_t* A_buf, uint32_t* B_buf);
TRV_API int16_t TRV_read_events(int16_t mod_no, uint32_t* events_read, uint16_t from,
                                uint16_t to, uint32_t* A_data, uint32_t* B_data, float* A_time,
                                float* B_time);

/* Hardware tests. The text buffer must hold TRV_TEST_ERROR_STRING_SIZE bytes. */
TRV_API int16_t TRV_test_counter(int16_t mod_no, int16_t* A_active, int16_t* B_active);
TRV_API int16_t TRV_get_test_error_string(char* error_string);

/* EEPROM and adjust values. */
TRV_API int16_t TRV_get_eeprom_data(int16_t mod_no, _TRV_EEP_Data* eep_data);
TRV_API int16_t TRV_write_eeprom_data(int16_t mod_no, uint16_t write_enable,
                                      _TRV_EEP_Data* eep_data);
TRV_API int16_t TRV_get_adjust_parameters(int16_t mod_no, _TRV_Adjust_Para* adjpara);
TRV_API int16_t TRV_set_adjust_parameters(int16_t mod_no, const _TRV_Adjust_Para* adjpara);

/* Forwarding twins. */
TRV_API int16_t TRVstd_init(const char* ini_file);
TRV_API int16_t TRVstd_close(void);
TRV_API int16_t TRVstd_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use);
TRV_API int16_t TRVstd_get_mode(void);
TRV_API int16_t TRVstd_test_if_active(int16_t mod_no);
TRV_API int16_t TRVstd_get_init_status(int16_t mod_no, int16_t* ini_status);
TRV_API int16_t TRVstd_get_module_info(int16_t mod_no, _TRVModInfo* mod_info);
TRV_API int16_t TRVstd_test_id(int16_t mod_no);
TRV_API int16_t TRVstd_get_version(int16_t mod_no, int16_t* version);
TRV_API int16_t TRVstd_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);
TRV_API int16_t TRVstd_set_parameter(int16_t mod_no, int16_t par_id, float value);
TRV_API int16_t TRVstd_get_parameter(int16_t mod_no, int16_t par_id, float* value);
TRV_API int16_t TRVstd_set_parameters(int16_t mod_no, const Trvdata* trvdata);
TRV_API int16_t TRVstd_get_parameters(int16_t mod_no, Trvdata* trvdata);
TRV_API int16_t TRVstd_set_sync_adr(int16_t adr);
TRV_API int16_t TRVstd_get_sync_adr(uint16_t* adr);
TRV_API int16_t TRVstd_start_measure(void);
TRV_API int16_t TRVstd_stop_measure(void);
TRV_API int16_t TRVstd_test_if_busy(int16_t* busy);
TRV_API int16_t TRVstd_fill_memory(int16_t mod_no, int16_t channel, uint16_t from, uint16_t to,
                                   uint32_t fill_value);
TRV_API int16_t TRVstd_read_status(int16_t mod_no, uint16_t* status);
TRV_API int16_t TRVstd_get_points_no(int16_t mod_no, uint32_t* points_no);
TRV_API int16_t TRVstd_get_sweep(int16_t mod_no, uint32_t* sweep);
TRV_API int16_t TRVstd_get_macro_time(int16_t mod_no, double* time);
TRV_API int16_t TRVstd_read_data(int16_t mod_no, uint32_t* points_read, uint16_t from,
                                 uint16_t to, uint32_t* A_buf, uint32_t* B_buf);
TRV_API int16_t TRVstd_read_events(int16_t mod_no, uint32_t* events_read, uint16_t from,
                                   uint16_t to, uint32_t* A_data, uint32_t* B_data,
                                   float* A_time, float* B_time);
TRV_API int16_t TRVstd_test_counter(int16_t mod_no, int16_t* A_active, int16_t* B_active);
TRV_API int16_t TRVstd_get_test_error_string(char* error_string);
TRV_API int16_t TRVstd_get_eeprom_data(int16_t mod_no, _TRV_EEP_Data* eep_data);
TRV_API int16_t TRVstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable,
                                         _TRV_EEP_Data* eep_data);
TRV_API int16_t TRVstd_get_adjust_parameters(int16_t mod_no, _TRV_Adjust_Para* adjpara);
TRV_API int16_t TRVstd_set_adjust_parameters(int16_t mod_no, const _TRV_Adjust_Para* adjpara);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TRV_H */
