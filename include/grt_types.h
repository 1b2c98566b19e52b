/* Records and constants of the detector-control driver library (libgrt.so);
 * the functions are declared in grt.h.
 *
 * The records are exchanged by pointer and keep their byte layout on every
 * build (natural alignment, no packing).
 */
#ifndef GRT_TYPES_H
#define GRT_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of detector-control PCI modules a process can run. */
#define GRT_MAX_MODULES 8

/* Module type code of a detector-control PCI card (_GRTModInfo.module_type). */
#define GRT_TYPE_NONE (-1)
#define GRT_TYPE_PCI 100

/* Driver modes (GRT_get_mode, GRT_set_mode). */
#define GRT_MODE_HARDWARE 0
#define GRT_MODE_SIMULATION 100

/* Parameter ids of GRT_set_parameter / GRT_get_parameter. */
#define GRT_ID_C1_P5V 2
#define GRT_ID_C1_M5V 3
#define GRT_ID_C1_P12V 4
#define GRT_ID_C1_GAIN_HV 5
#define GRT_ID_C2_P5V 6
#define GRT_ID_C2_M5V 7
#define GRT_ID_C2_P12V 8
#define GRT_ID_C2_DIGOUT 9
#define GRT_ID_C3_COOLING 10
#define GRT_ID_C3_COOLVOLT 11
#define GRT_ID_C3_COOLCURR 12
#define GRT_ID_C3_GAIN_HV 13
#define GRT_ID_C3_P5V 14
#define GRT_ID_C3_M5V 15
#define GRT_ID_C3_P12V 16

/* Limit ids of GRT_get_gain_HV_limit / GRT_set_gain_HV_limit. */
#define GRT_LIMIT_C1 0
#define GRT_LIMIT_C3 1

/* Error codes (texts from GRT_get_error_string; -18..-21 are not used). */
typedef enum GrtErrorCode {
  GRT_NONE = 0,
  GRT_OPEN_FILE = -1,
  GRT_FILE_NVALID = -2,
  GRT_MEM_ALLOC = -3,
  GRT_READ_STR = -4,
  GRT_NO_ACT_MOD = -5,
  GRT_MOD_NO = -6,
  GRT_NOT_INIT = -7,
  GRT_NOT_ACTIVE = -8,
  GRT_IN_USE = -9,
  GRT_EEPROM_READ = -10,
  GRT_EEPROM_WRITE = -11,
  GRT_EEP_CHKSUM = -12,
  GRT_EEP_WR_DIS = -13,
  GRT_BAD_PAR_ID = -14,
  GRT_BAD_PAR_VAL = -15,
  GRT_WINDRV_ERR = -16,
  GRT_ERR_ID = -17,
  GRT_NO_USB_MOD = -22,
  GRT_CONNECT_USB_MOD = -23,
  GRT_ERR_USB = -24
} GrtErrorCode;

/* Parameters of one module (44 bytes). Gains in percent (0..100), cooler
 * voltage in volts (0..5), cooler current limit in amperes (0..2), switches
 * 0 off / 1 on, the digital output a byte. */
typedef struct Grtdata {
  uint16_t base_adr; /* low 16 bits of the control-register port; 0 in simulation */
  int16_t active;
  int16_t C1_P5V;
  int16_t C1_M5V;
  float C1_GAIN_HV;
  int16_t C1_P12V;
  int16_t C2_P5V;
  int16_t C2_M5V;
  int16_t C2_P12V;
  int16_t C2_DIGOUT;
  int16_t C3_P5V;
  int16_t C3_M5V;
  int16_t C3_P12V;
  float C3_COOLVOLT;
  float C3_COOLCURR;
  float C3_GAIN_HV;
  int16_t C3_COOLING;
} Grtdata;

/* Module information (24 bytes). in_use: 1 this program, -1 another
 * program, 0 free. init: 0 initialised, -1 not, -2 EEPROM data bad, -3 the
 * bridge did not open, -4 in use by another program. */
typedef struct _GRTModInfo {
  int16_t module_type;
  int16_t bus_number;
  int16_t slot_number;
  int16_t in_use;
  int16_t init;
  uint16_t base_adr;
  char serial_no[12];
} _GRTModInfo;

/* EEPROM data of a module (24 bytes): texts of at most 11 characters. */
typedef struct _GRT_EEP_Data {
  char serial_no[12];
  char date[12];
} _GRT_EEP_Data;

/* ---- USB detector-control modules ------------------------------------------------ */

/* Number of USB detector-control modules a process can run. */
#define GRTUSB_MAX_MODULES 4
/* Module type code and driver modes of the USB modules. */
#define GRTUSB_TYPE_USB 200
#define GRTUSB_MODE_HARDWARE 0
#define GRTUSB_MODE_SIMULATION 200

/* Parameters of one USB module (84 bytes): seven fields per connector, then
 * the digital output and the active flag. Parameter ids of
 * GRTUSB_set_parameter / GRTUSB_get_parameter: connector k (1..4) has
 * P5V 7k-6, M5V 7k-5, P12V 7k-4, GAIN_HV 7k-3, COOLING 7k-2, COOLVOLT 7k-1,
 * COOLCURR 7k; the digital output 29. */
typedef struct GRTUSBdata {
  int16_t C1U_P5V, C1U_M5V, C1U_P12V, C1U_COOLING;
  float C1U_GAIN_HV, C1U_COOLVOLT, C1U_COOLCURR;
  int16_t C2U_P5V, C2U_M5V, C2U_P12V, C2U_COOLING;
  float C2U_GAIN_HV, C2U_COOLVOLT, C2U_COOLCURR;
  int16_t C3U_P5V, C3U_M5V, C3U_P12V, C3U_COOLING;
  float C3U_GAIN_HV, C3U_COOLVOLT, C3U_COOLCURR;
  int16_t C4U_P5V, C4U_M5V, C4U_P12V, C4U_COOLING;
  float C4U_GAIN_HV, C4U_COOLVOLT, C4U_COOLCURR;
  int16_t C5U_DIGOUT;
  int16_t active;
} GRTUSBdata;

/* Module information (20 bytes). module_type -1 none, 200 a module;
 * com_port 0 when the device has none (simulation: index + 10); in_use 1
 * connected, -1 held by another program, 0 not; init 0 initialised, -1 not,
 * -2 EEPROM data bad, -4 not connected, -9 connection failed. */
typedef struct GRTUSBModInfo {
  int16_t module_type;
  int16_t com_port;
  int16_t in_use;
  int16_t init;
  char serial_no[12];
} GRTUSBModInfo;

/* EEPROM data of a USB module (48 bytes): texts of at most 15 characters. */
typedef struct GRTUSB_EEP_Data {
  char module_type[16];
  char serial_no[16];
  char date[16];
} GRTUSB_EEP_Data;

#ifdef __cplusplus
}
#endif

#endif /* GRT_TYPES_H */
