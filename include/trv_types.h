/* Records and constants of the multichannel-scaler driver library
 * (libtrv.so); the functions are declared in trv.h.
 *
 * The records are exchanged by pointer and keep their byte layout on every
 * build: fields follow each other without gaps.
 */
#ifndef TRV_TYPES_H
#define TRV_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module type codes (_TRVModInfo.module_type, TRV_get_mode, TRV_set_mode). */
#define TRV_TYPE_NONE (-1)
#define TRV_TYPE_ISA 30
#define TRV_TYPE_PCI 40   /* PCI module on the 9050 bridge */
#define TRV_TYPE_PCI54 41 /* PCI module on the 9054 bridge: hold-off, 12 V, DMA */

/* Init status of a module (_TRVModInfo.init_status, Trvdata.init). */
#define TRV_INIT_OK 0
#define TRV_INIT_NONE (-1)         /* not (yet) brought up */
#define TRV_INIT_EEPROM (-2)       /* EEPROM calibration unreadable or damaged */
#define TRV_INIT_SAME_ADR (-4)     /* ISA base address shared with another module */
#define TRV_INIT_SYNC_ADR (-5)     /* ISA registers cover the sync address */
#define TRV_INIT_DAC (-7)          /* DAC test failed */
#define TRV_INIT_NO_CARD (-8)      /* no card for the module, or its bridge does not open */
#define TRV_INIT_IN_USE (-9)       /* the card is used by another program (or another module) */
#define TRV_INIT_KIT_VERSION (-10) /* the kernel-driver kit refused the card for its version */

/* Parameter ids of TRV_set_parameter / TRV_get_parameter. */
#define TRV_ID_BASE_ADR 0
#define TRV_ID_ACTIVE 1
#define TRV_ID_MEAS_MODE 2
#define TRV_ID_ENABLE_MEAS 3
#define TRV_ID_TRIGGER 4
#define TRV_ID_GATE_LEVEL_A 5
#define TRV_ID_GATE_LEVEL_B 6
#define TRV_ID_INP_THRESHOLD_A 7
#define TRV_ID_INP_THRESHOLD_B 8
#define TRV_ID_EVENT_THRESHOLD_A 9
#define TRV_ID_EVENT_THRESHOLD_B 10
#define TRV_ID_COLLECT_TIME 11
#define TRV_ID_START_PTR 12
#define TRV_ID_END_PTR 13
#define TRV_ID_ACCUMULATE 14
#define TRV_ID_MACRO_TIME 15
#define TRV_ID_PCI_CARD_NO 16
#define TRV_ID_TRIG_THRESHOLD 17
#define TRV_ID_PCI_BUS_NO 18
#define TRV_ID_SWEEPS 19
#define TRV_ID_INP_HOLDOFF 20
#define TRV_ID_OUT12V 21

/* Error codes (texts from TRV_get_error_string; -15, -19 and -22 are
 * defined but no function returns them). */
typedef enum TrvErrorCode {
  TRV_NONE = 0,
  TRV_OPEN_FILE = -1,   /* the settings file cannot be opened */
  TRV_FILE_NVALID = -2, /* not a settings file of this driver */
  TRV_MEM_ALLOC = -3,
  TRV_READ_STR = -4,
  TRV_NO_ACT_MOD = -5, /* no active module: nothing was initialised */
  TRV_MOD_NO = -6,     /* module number out of range */
  TRV_WRONG_ID = -7,
  TRV_NOT_ACTIVE = -8, /* the module is not active */
  TRV_EEPROM_READ = -9,
  TRV_EEPROM_WRITE = -10,
  TRV_EEP_CHKSUM = -11,
  TRV_EEP_WR_DIS = -12,
  TRV_DIF_VALUE = -13,
  TRV_BAD_SYNC = -14,
  TRV_COUNT_RD = -15,
  TRV_ERR_COUNT = -16,
  TRV_ERR_DAC = -17,
  TRV_SYS_ARMED = -18, /* not while the modules are armed */
  TRV_NOT_ARMED = -19,
  TRV_NOT_STOP = -20,
  TRV_CANT_START = -21,
  TRV_EEP_NOT_USE = -22,
  TRV_BAD_PAR_ID = -23,
  TRV_PAR_NOT_SET = -24, /* the parameter can be set only by TRV_init */
  TRV_WRONG_ADR = -25,   /* memory address too big */
  TRV_CTIME_OVFL = -26,
  TRV_MTIME_OVFL = -27,
  TRV_WINDRV_ERR = -28, /* kernel-driver or bridge failure: see TRV_get_error_string */
  TRV_PCI_CARD_NO = -29,
  TRV_NOT_INIT = -30, /* the driver is not initialised (or the library did not start) */
  TRV_ERR_ARM = -31,
  TRV_ERR_TRIG = -32,
  TRV_ERR_N_TRIG = -33,
  TRV_DMA_ERR = -34,
  TRV_WINDRV_VER = -35,
  TRV_ERR_ID = -40
} TrvErrorCode;

/* Capacity of the text buffer that TRV_get_test_error_string fills. */
#define TRV_TEST_ERROR_STRING_SIZE 1024

#pragma pack(push, 1)

/* Parameter record of one module (62 bytes). */
typedef struct {
  uint16_t base_adr;
  int16_t init;
  int16_t active;
  int16_t test_eep;
  int16_t mode;
  int16_t enable_meas;
  float gate_level_a;
  float gate_level_b;
  float inp_threshold_a;
  float inp_threshold_b;
  uint16_t event_threshold_a;
  uint16_t event_threshold_b;
  float collect_time;
  uint16_t start_ptr;
  uint16_t end_ptr;
  int16_t accumulate;
  int16_t trigger;
  float macro_time;
  float trig_threshold;
  uint32_t sweeps;
  int16_t pci_card_no;
  uint16_t inp_holdoff;
  int16_t out12v;
} Trvdata;

/* Module information (12 bytes). */
typedef struct {
  int16_t module_type;
  int16_t bus_number;
  int16_t slot_number;
  int16_t in_use;
  int16_t init_status;
  uint16_t base_adr;
} _TRVModInfo;

/* Adjust offsets in DAC steps (5 bytes). */
typedef struct {
  int8_t gate_a_adj;
  int8_t gate_b_adj;
  int8_t thr_a_adj;
  int8_t thr_b_adj;
  int8_t trig_adj;
} _TRV_Adjust_Para;

/* EEPROM record of one module (77 bytes). Texts fill their 16 bytes and need
 * no terminator. */
typedef struct {
  char module_type[16];
  char serial_no[16];
  char date[16];
  float gate_min;
  float gate_max;
  float trig_min;
  float trig_max;
  float thr_min;
  float thr_max;
  _TRV_Adjust_Para adjust;
} _TRV_EEP_Data;

#pragma pack(pop)

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TRV_TYPES_H */
