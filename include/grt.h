/* Detector-control driver library (libgrt.so): public interface of the PCI
 * card family and of the USB detector-control modules (GRTUSB_).
 *
 * Every function returns a signed 16-bit status: 0 (GRT_NONE, or a
 * non-negative value where said) on success, a negative GrtErrorCode on
 * failure; GRT_get_error_string gives the text of a code. Modules are
 * numbered 0..7 (USB modules 0..3); where said, -1 addresses every active
 * module. Output pointers may be null: the function then skips that output.
 * The comment of each function lists the codes it returns. Besides those,
 * every function returns GRT_NOT_INIT when the library could not start (the
 * reason is in GRT_get_error_string(GRT_WINDRV_ERR, ...)), and GRT_MEM_ALLOC
 * or GRT_WINDRV_ERR when memory ran out or a failure came up inside the
 * library; GRT_get_error_string never fails.
 *
 * Simulated modules. GRT_init(NULL), or with the suite's settings file
 * (installed as <prefix>/share/qv/grt/grt100.ini; SIMULATION = 100 in its
 * "[GRT_BASE]" simulates from the start), finds no card here and returns
 * GRT_NO_ACT_MOD, yet the driver is initialised: GRT_set_mode(GRT_MODE_SIMULATION, 0, in_use)
 * then simulates the modules that in_use lists. GRTUSB_init and
 * GRTUSB_set_mode(GRTUSB_MODE_SIMULATION, in_use) do the same for the USB
 * modules. <prefix>/share/doc/qv/examples/grt_example.c shows both.
 *
 * Each GRT_ function has a GRTstd_ twin that only forwards (kept for callers
 * written against the stdcall builds of other platforms).
 *
 * The records and constants are in grt_types.h. Build with
 * pkg-config --cflags --libs qv-grt, or find_package(QvSuite) and the
 * target Qv::grt.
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

/* ---- Initialisation, modes and close ---- */

/* Reads the settings file (null or "": none; then module 0 is active) and
 * brings up its active modules. Returns GRT_NONE; GRT_OPEN_FILE (the file
 * cannot be opened, or it has no section "GRT_BASE"); GRT_FILE_NVALID (no
 * "GRT100" in its first line); GRT_READ_STR (the file is damaged);
 * GRT_MEM_ALLOC; GRT_NO_ACT_MOD (no module active, or none could be brought
 * up); GRT_NOT_INIT (the last active module has no card: more active
 * modules than cards). A module that is brought up with a fault says so in
 * its init status (GRT_get_init_status). */
GRT_API int16_t GRT_init(const char* ini_file);
/* Releases the modules (outputs off). Returns 2 after a close, 1 when
 * nothing was open. */
GRT_API int16_t GRT_close(void);
/* Returns the mode: GRT_MODE_HARDWARE or GRT_MODE_SIMULATION. */
GRT_API int16_t GRT_get_mode(void);
/* Switches to mode (GRT_MODE_HARDWARE or GRT_MODE_SIMULATION) with the
 * modules in_use lists (8 flags); force_use takes a module that another
 * program holds. Returns mode; GRT_NOT_INIT (before the first GRT_init, or
 * the last listed module has no card); GRT_BAD_PAR_VAL (no such mode);
 * GRT_NO_ACT_MOD (none of the listed modules could be used). */
GRT_API int16_t GRT_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use);
/* Returns 1 when the module is active, 0 when not; GRT_MOD_NO. */
GRT_API int16_t GRT_test_if_active(int16_t mod_no);
/* Return GRT_NONE; GRT_MOD_NO. Before the first GRT_init the module
 * information says "no module" (type -1). */
GRT_API int16_t GRT_get_init_status(int16_t mod_no, int16_t* ini_status);
GRT_API int16_t GRT_get_module_info(int16_t mod_no, _GRTModInfo* mod_info);
/* The text of error_id (also of the USB modules' codes); for
 * GRT_WINDRV_ERR the kernel-driver or library failure behind it. Copies at
 * most max_length - 1 characters and a terminator. Returns GRT_NONE. */
GRT_API int16_t GRT_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);

/* ---- Parameters and outputs ----
 * send_to_hard 0 keeps a value in the record only, 1 also writes it to the
 * card. Values are clamped to their range. */

/* Sets every parameter of the record. Returns GRT_NONE; GRT_MOD_NO;
 * GRT_NOT_ACTIVE (also GRT_get_parameters). */
GRT_API int16_t GRT_set_parameters(int16_t mod_no, int16_t send_to_hard, const Grtdata* grtdata);
GRT_API int16_t GRT_get_parameters(int16_t mod_no, Grtdata* grtdata);
/* One parameter (GRT_ID_...) of a module or, with mod_no -1, of every active
 * module. Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_BAD_PAR_ID;
 * GRT_NO_ACT_MOD (mod_no -1 and no module active). */
GRT_API int16_t GRT_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard,
                                  float value);
/* Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_BAD_PAR_ID. */
GRT_API int16_t GRT_get_parameter(int16_t mod_no, int16_t par_id, float* value);
/* Switches the outputs on (the record's values, overloads cleared) or off
 * (the cooler stays as it is); mod_no -1: every active module. Returns
 * GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_NO_ACT_MOD (mod_no -1 and no
 * module active). The same for GRT_clear_overload. */
GRT_API int16_t GRT_enable_outputs(int16_t mod_no, int16_t enable);
GRT_API int16_t GRT_clear_overload(int16_t mod_no);
/* state: bit 0 connector 1, bit 1 connector 3 overloaded (GRT_get_overload_state);
 * 1 the cooler current is limited (GRT_get_curr_lmt_state). Both return
 * GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE. */
GRT_API int16_t GRT_get_overload_state(int16_t mod_no, int16_t* state);
GRT_API int16_t GRT_get_curr_lmt_state(int16_t mod_no, int16_t* state);

/* ---- EEPROM data and gain/HV limits (limit ids 0 connector 1, 1 connector 3) ---- */

/* Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_EEPROM_READ;
 * GRT_EEP_CHKSUM (the texts are filled in all the same). */
GRT_API int16_t GRT_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* eep_data);
/* Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_EEP_WR_DIS
 * (write_enable is not the access code); GRT_EEPROM_WRITE; GRT_EEPROM_READ
 * and GRT_EEP_CHKSUM (the block read back is wrong). */
GRT_API int16_t GRT_write_eeprom_data(int16_t mod_no, uint16_t write_enable,
                                      _GRT_EEP_Data* eep_data);
/* The limit in percent (0..100). Returns GRT_NONE; GRT_MOD_NO;
 * GRT_NOT_ACTIVE; GRT_BAD_PAR_VAL (no such limit id, or value null);
 * GRT_EEPROM_READ. */
GRT_API int16_t GRT_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
/* Stores the limit in the EEPROM and applies it to the gain; *value is the
 * limit now in force. Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE;
 * GRT_BAD_PAR_VAL (no such limit id, value null or outside 0..100);
 * GRT_EEPROM_WRITE; GRT_EEPROM_READ. */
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
GRT_API int32_t GRTstd_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard,
                                     float value);
GRT_API int32_t GRTstd_get_parameter(int16_t mod_no, int16_t par_id, float* value);
GRT_API int32_t GRTstd_enable_outputs(int16_t mod_no, int16_t enable);
GRT_API int32_t GRTstd_clear_overload(int16_t mod_no);
GRT_API int32_t GRTstd_get_overload_state(int16_t mod_no, int16_t* state);
GRT_API int32_t GRTstd_get_curr_lmt_state(int16_t mod_no, int16_t* state);
GRT_API int32_t GRTstd_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* eep_data);
GRT_API int32_t GRTstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable,
                                         _GRT_EEP_Data* eep_data);
GRT_API int32_t GRTstd_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
GRT_API int32_t GRTstd_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);

/* ---- USB detector-control modules (modules 0..3) ----
 * Connector numbers con_no / ov_no / lim_id: 0..3, -1 all where allowed, 4
 * the digital output for GRTUSB_enable_outputs. Error texts come from
 * GRT_get_error_string. GRT_ERR_USB: the module did not answer over USB. */

/* Reads the settings file (null or "": none; then module 0 is active) and
 * connects its active modules. Returns GRT_NONE; GRT_OPEN_FILE (the file
 * cannot be opened, or it has no section "GRTUSB_BASE"); GRT_FILE_NVALID (no
 * "GRTUSB" in its first line); GRT_MEM_ALLOC; GRT_NO_ACT_MOD (no module
 * active, or none could be brought up); GRT_NOT_INIT (the last active module
 * was not found: more active modules than modules). A module that is
 * brought up with a fault says so in its init status. */
GRT_API int16_t GRTUSB_init(const char* ini_file);
/* Disconnects the modules (outputs and coolers off). Returns 2 after a
 * close, 1 when nothing was open. */
GRT_API int16_t GRTUSB_close(void);
/* Returns the mode: GRTUSB_MODE_HARDWARE or GRTUSB_MODE_SIMULATION. */
GRT_API int16_t GRTUSB_get_mode(void);
/* Switches to mode (GRTUSB_MODE_HARDWARE or GRTUSB_MODE_SIMULATION) with
 * the modules in_use lists (4 flags). Returns mode; GRT_NOT_INIT (before
 * the first GRTUSB_init, or the last listed module was not found);
 * GRT_BAD_PAR_VAL (no such mode); GRT_NO_ACT_MOD (none of the listed
 * modules could be used). */
GRT_API int16_t GRTUSB_set_mode(int16_t mode, const int16_t* in_use);
/* Finds a module again after it was unplugged. Returns GRT_NONE;
 * GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_CONNECT_USB_MOD (not found). */
GRT_API int16_t GRTUSB_reconnect(int16_t mod_no);
/* Returns 1 when the module is active, 0 when not; GRT_MOD_NO. */
GRT_API int16_t GRTUSB_test_if_active(int16_t mod_no);
/* Return GRT_NONE; GRT_MOD_NO. Before the first GRTUSB_init the module
 * information says "no module" (type -1). */
GRT_API int16_t GRTUSB_get_init_status(int16_t mod_no, int16_t* ini_status);
GRT_API int16_t GRTUSB_get_module_info(int16_t mod_no, GRTUSBModInfo* mod_info);
/* Sets every parameter of the record. Returns GRT_NONE; GRT_MOD_NO;
 * GRT_NOT_ACTIVE; GRT_ERR_USB. */
GRT_API int16_t GRTUSB_set_parameters(int16_t mod_no, int16_t send_to_hard,
                                      const GRTUSBdata* grtdata);
/* Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE. */
GRT_API int16_t GRTUSB_get_parameters(int16_t mod_no, GRTUSBdata* grtdata);
/* One parameter of a module or, with mod_no -1, of every active module.
 * Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_BAD_PAR_ID;
 * GRT_NO_ACT_MOD (mod_no -1 and no module active); GRT_ERR_USB. */
GRT_API int16_t GRTUSB_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard,
                                     float value);
/* Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_BAD_PAR_ID. */
GRT_API int16_t GRTUSB_get_parameter(int16_t mod_no, int16_t par_id, float* value);
/* Switches the outputs of a connector (-1 all) on or off; mod_no -1: every
 * active module. GRTUSB_clear_overload clears the overload of connector
 * ov_no (-1 all). Both return GRT_NONE; GRT_MOD_NO; GRT_BAD_PAR_VAL (no such
 * connector); GRT_NOT_ACTIVE; GRT_NO_ACT_MOD (mod_no -1 and no module
 * active); GRT_ERR_USB. */
GRT_API int16_t GRTUSB_enable_outputs(int16_t mod_no, int16_t con_no, int16_t enable);
GRT_API int16_t GRTUSB_clear_overload(int16_t mod_no, int16_t ov_no);
/* state: bit k-1 connector k overloaded (GRTUSB_get_overload_state), or
 * its cooler current limited (GRTUSB_get_curr_lmt_state). Both return
 * GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_ERR_USB. */
GRT_API int16_t GRTUSB_get_overload_state(int16_t mod_no, int16_t* state);
GRT_API int16_t GRTUSB_get_curr_lmt_state(int16_t mod_no, int16_t* state);
/* Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_EEPROM_READ;
 * GRT_EEP_CHKSUM. */
GRT_API int16_t GRTUSB_get_eeprom_data(int16_t mod_no, GRTUSB_EEP_Data* eep_data);
/* Returns GRT_NONE; GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_EEP_WR_DIS
 * (write_enable is not the access code); GRT_EEPROM_WRITE; GRT_EEPROM_READ
 * and GRT_EEP_CHKSUM (the block read back is wrong). */
GRT_API int16_t GRTUSB_write_eeprom_data(int16_t mod_no, uint16_t write_enable,
                                         GRTUSB_EEP_Data* eep_data);
/* The gain/HV limit of a connector in percent. Returns GRT_NONE;
 * GRT_MOD_NO; GRT_NOT_ACTIVE; GRT_BAD_PAR_VAL (no such connector, value
 * null, or, when set, outside 0..100); GRT_EEPROM_READ; when set also
 * GRT_EEPROM_WRITE. */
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
GRT_API int32_t GRTUSBstd_set_parameters(int16_t mod_no, int16_t send_to_hard,
                                         const GRTUSBdata* grtdata);
GRT_API int32_t GRTUSBstd_get_parameters(int16_t mod_no, GRTUSBdata* grtdata);
GRT_API int32_t GRTUSBstd_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard,
                                        float value);
GRT_API int32_t GRTUSBstd_get_parameter(int16_t mod_no, int16_t par_id, float* value);
GRT_API int32_t GRTUSBstd_enable_outputs(int16_t mod_no, int16_t con_no, int16_t enable);
GRT_API int32_t GRTUSBstd_clear_overload(int16_t mod_no, int16_t ov_no);
GRT_API int32_t GRTUSBstd_get_overload_state(int16_t mod_no, int16_t* state);
GRT_API int32_t GRTUSBstd_get_curr_lmt_state(int16_t mod_no, int16_t* state);
GRT_API int32_t GRTUSBstd_get_eeprom_data(int16_t mod_no, GRTUSB_EEP_Data* eep_data);
GRT_API int32_t GRTUSBstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable,
                                            GRTUSB_EEP_Data* eep_data);
GRT_API int32_t GRTUSBstd_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
GRT_API int32_t GRTUSBstd_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);

#ifdef __cplusplus
}
#endif

#endif /* GRT_H */
