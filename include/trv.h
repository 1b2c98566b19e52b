/* Multichannel-scaler driver library (libtrv.so): public interface.
 *
 * Every function returns a signed 16-bit status: 0 (TRV_NONE, or a
 * non-negative value where said) on success, a negative TrvErrorCode on
 * failure; TRV_get_error_string gives the text of a code. Modules are
 * numbered 0..7. Output pointers may be null: the function then skips that
 * output (and returns 0 where it has nothing else to do). The comment of
 * each function lists the codes it returns. Besides those, every function
 * returns TRV_NOT_INIT when the library could not start (the reason is in
 * TRV_get_error_string(TRV_WINDRV_ERR, ...)), and TRV_MEM_ALLOC or
 * TRV_WINDRV_ERR when memory ran out or a failure came up inside the
 * library; TRV_get_error_string never fails.
 *
 * Simulated modules. TRV_init needs a settings file ("TRV300" in its first
 * line; TRV_init(NULL) fails with TRV_OPEN_FILE): the suite installs one as
 * <prefix>/share/qv/trv/trv300.ini. Its key SIMULATION in section
 * "[TRV_BASE]" chooses the mode (0 hardware; 30, 40 or 41 simulate that
 * module type) and ACTIVE in "[TRV_MODULE<n>]" the modules. With
 * SIMULATION = 0 and no card, TRV_init returns TRV_NO_ACT_MOD, yet the
 * driver is initialised: TRV_set_mode(TRV_TYPE_PCI, 0, in_use) then
 * simulates the modules that in_use lists. Simulated modules count
 * synthesised pulses and need no card, kernel driver or rights.
 * <prefix>/share/doc/qv/examples/trv_example.c shows the whole round.
 *
 * Each TRV_ function has a TRVstd_ twin that only forwards (kept for callers
 * written against the stdcall builds of other platforms).
 *
 * The records and constants are in trv_types.h. Build with
 * pkg-config --cflags --libs qv-trv, or find_package(QvSuite) and the
 * target Qv::trv.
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

/* ---- Initialisation, mode and clean-up ---- */

/* Reads the settings file and brings up its active modules (again after
 * TRV_close). Returns TRV_NONE; TRV_OPEN_FILE (ini_file null, the file
 * cannot be opened, or it has no section "TRV_BASE"); TRV_FILE_NVALID (no
 * "TRV300" in its first line); TRV_READ_STR (the file is damaged);
 * TRV_MEM_ALLOC; TRV_NO_ACT_MOD (no module active, or none could be brought
 * up); or, when the last active module could not be brought up, its code
 * (each module's init status tells more, TRV_get_init_status):
 * TRV_PCI_CARD_NO (no card left for it, or its card is taken by another
 * module), TRV_WINDRV_ERR (its card did not open), TRV_WINDRV_VER (the
 * kernel-driver kit refused the card), TRV_MEM_ALLOC. */
TRV_API int16_t TRV_init(const char* ini_file);
/* Releases the modules this program holds. Returns 2 after a close, 1 when
 * there was nothing to close (no TRV_init since loading or since the last
 * TRV_close). */
TRV_API int16_t TRV_close(void);
/* Switches to mode (0 hardware; 30, 40 or 41 simulate that module type)
 * with the modules in_use lists (8 flags); force_use takes a module that
 * another program holds. Returns mode; TRV_NOT_INIT (no TRV_init got as far
 * as an active module); TRV_NO_ACT_MOD (none of the listed modules could be
 * used); or the code of the last module whose bring-up failed, as for
 * TRV_init: TRV_PCI_CARD_NO, TRV_WINDRV_ERR, TRV_WINDRV_VER, TRV_MEM_ALLOC. */
TRV_API int16_t TRV_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use);
/* Returns the mode: 0 hardware, 30, 40 or 41 the simulated module type. */
TRV_API int16_t TRV_get_mode(void);
/* Returns 1 when the module is active, 0 when not; TRV_NOT_INIT (before
 * TRV_init); TRV_MOD_NO. */
TRV_API int16_t TRV_test_if_active(int16_t mod_no);
/* The module's init status (TRV_INIT_...). Returns TRV_NONE; TRV_NOT_INIT
 * (before TRV_init); TRV_MOD_NO. */
TRV_API int16_t TRV_get_init_status(int16_t mod_no, int16_t* ini_status);
/* Returns TRV_NONE; TRV_MOD_NO. */
TRV_API int16_t TRV_get_module_info(int16_t mod_no, _TRVModInfo* mod_info);
/* Returns the module type (TRV_TYPE_...); TRV_MOD_NO; TRV_NOT_ACTIVE;
 * TRV_WRONG_ID (an ISA module whose identification register is wrong). */
TRV_API int16_t TRV_test_id(int16_t mod_no);
/* The module's version word. Returns TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE
 * (no module in this slot). */
TRV_API int16_t TRV_get_version(int16_t mod_no, int16_t* version);
/* The text of error_id; for TRV_WINDRV_ERR the kernel-driver or library
 * failure behind it. Copies at most max_length - 1 characters and a
 * terminator. Returns TRV_NONE. */
TRV_API int16_t TRV_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);

/* ---- Parameters ---- */

/* Sets one parameter (TRV_ID_...; values are clamped to their range).
 * Returns TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE; TRV_PAR_NOT_SET
 * (TRV_ID_BASE_ADR, TRV_ID_ACTIVE and TRV_ID_PCI_CARD_NO come from the
 * settings file only); TRV_BAD_PAR_ID (TRV_ID_PCI_BUS_NO, or no id). */
TRV_API int16_t TRV_set_parameter(int16_t mod_no, int16_t par_id, float value);
/* Returns TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE; TRV_BAD_PAR_ID
 * (TRV_ID_PCI_BUS_NO, or no id); TRV_DIF_VALUE (TRV_ID_ENABLE_MEAS: the
 * card's register says otherwise than the record; *value is the card's). */
TRV_API int16_t TRV_get_parameter(int16_t mod_no, int16_t par_id, float* value);
/* Sets every parameter of the record but base_adr, init, active, test_eep
 * and pci_card_no. Returns TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE. */
TRV_API int16_t TRV_set_parameters(int16_t mod_no, const Trvdata* trvdata);
/* Returns TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE. */
TRV_API int16_t TRV_get_parameters(int16_t mod_no, Trvdata* trvdata);
/* The ISA modules' common start port (clamped to 0..0x3FC). Returns
 * TRV_NONE; TRV_BAD_SYNC (it lies among the registers of an active
 * module). */
TRV_API int16_t TRV_set_sync_adr(int16_t adr);
/* Returns TRV_NONE. */
TRV_API int16_t TRV_get_sync_adr(uint16_t* adr);

/* ---- Measurement control ---- */

/* Arms and starts every active module with enable_meas set. Returns
 * TRV_NONE; TRV_SYS_ARMED (a measurement runs); TRV_CANT_START (no module
 * takes part). */
TRV_API int16_t TRV_start_measure(void);
/* Returns TRV_NONE (also when nothing runs); TRV_NOT_STOP (a module stays
 * armed). */
TRV_API int16_t TRV_stop_measure(void);
/* *busy: 0 ended, 1 collecting, 2 armed and waiting for the trigger, 3
 * held by the external disable input. Returns TRV_NONE; TRV_MTIME_OVFL (the
 * macro time counter overflowed: the modules are stopped); TRV_CTIME_OVFL
 * (the collection timer overran: *busy is not written). */
TRV_API int16_t TRV_test_if_busy(int16_t* busy);
/* Fills the memory addresses from..to with fill_value: channel -1 both
 * channels; on a card 1 channel B, any other value channel A; a simulated
 * module fills A for bit 0 and B for bit 1 of channel. Returns TRV_NONE;
 * TRV_MOD_NO; TRV_NOT_ACTIVE; TRV_WRONG_ADR (from or to beyond the memory
 * of the module's mode, or from > to). */
TRV_API int16_t TRV_fill_memory(int16_t mod_no, int16_t channel, uint16_t from, uint16_t to,
                                uint32_t fill_value);
/* Returns TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE (also TRV_get_points_no and
 * TRV_get_sweep). */
TRV_API int16_t TRV_read_status(int16_t mod_no, uint16_t* status);
TRV_API int16_t TRV_get_points_no(int16_t mod_no, uint32_t* points_no);
TRV_API int16_t TRV_get_sweep(int16_t mod_no, uint32_t* sweep);
/* Returns TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE; TRV_MTIME_OVFL (the macro
 * time counter overflowed: *time is the macro time setting). */
TRV_API int16_t TRV_get_macro_time(int16_t mod_no, double* time);

/* ---- Read-out ----
 * Buffers are indexed by memory address: they must hold at least to + 1
 * values. Both return TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE; TRV_WRONG_ADR
 * (from or to beyond the memory of the module's mode, or from > to);
 * TRV_DMA_ERR (the block transfer from the card failed). */
TRV_API int16_t TRV_read_data(int16_t mod_no, uint32_t* points_read, uint16_t from, uint16_t to,
                              uint32_t* A_buf, uint32_t* B_buf);
TRV_API int16_t TRV_read_events(int16_t mod_no, uint32_t* events_read, uint16_t from, uint16_t to,
                                uint32_t* A_data, uint32_t* B_data, float* A_time, float* B_time);

/* ---- Hardware tests ---- */

/* Tests the counters with test pulses (the parameters are put back after).
 * *A_active, *B_active: the gate level at which the channel counted right
 * (0 low, 1 high, 2 both), -1 at neither. Returns TRV_NONE;
 * TRV_MOD_NO; TRV_NOT_ACTIVE; TRV_ERR_COUNT (wrong counts: the details are
 * in TRV_get_test_error_string); TRV_ERR_ARM, TRV_ERR_TRIG, TRV_ERR_N_TRIG
 * (the trigger test of a PCI module failed). */
TRV_API int16_t TRV_test_counter(int16_t mod_no, int16_t* A_active, int16_t* B_active);
/* Copies the text of the last failed test (or kernel-driver failure) into
 * error_string, which must hold TRV_TEST_ERROR_STRING_SIZE bytes, and clears
 * it. Returns the code of the last failure the driver kept (0 none), and
 * clears it too. */
TRV_API int16_t TRV_get_test_error_string(char* error_string);

/* ---- EEPROM and adjust values ---- */

/* Reads the module's EEPROM record. With module_type "ASK" on entry only
 * the serial number is filled in (also for an inactive module). Returns 1
 * (record of the current layout) or 0 (older layout without the trigger
 * calibration and the adjust values; simulation); TRV_MOD_NO;
 * TRV_NOT_ACTIVE; TRV_EEPROM_READ; TRV_EEP_CHKSUM. */
TRV_API int16_t TRV_get_eeprom_data(int16_t mod_no, _TRV_EEP_Data* eep_data);
/* Writes the record into the module's EEPROM and takes its calibration and
 * adjust values into use. Returns TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE;
 * TRV_EEP_WR_DIS (write_enable is not the access code); TRV_EEPROM_WRITE;
 * TRV_EEPROM_READ and TRV_EEP_CHKSUM (the record read back is wrong). */
TRV_API int16_t TRV_write_eeprom_data(int16_t mod_no, uint16_t write_enable,
                                      _TRV_EEP_Data* eep_data);
/* Return TRV_NONE; TRV_MOD_NO; TRV_NOT_ACTIVE. */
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
TRV_API int16_t TRVstd_read_data(int16_t mod_no, uint32_t* points_read, uint16_t from, uint16_t to,
                                 uint32_t* A_buf, uint32_t* B_buf);
TRV_API int16_t TRVstd_read_events(int16_t mod_no, uint32_t* events_read, uint16_t from,
                                   uint16_t to, uint32_t* A_data, uint32_t* B_data, float* A_time,
                                   float* B_time);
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
