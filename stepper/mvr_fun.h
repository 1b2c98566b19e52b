// Step-motor controller driver: one controller module (ISA model 240 or PCI
// model 340, real or simulated) with two motors, each of which may drive a
// device with a scale in device units.
//
// The driver keeps one driver-wide state in plain global records. Every
// function returns a 16-bit status (0 or a negative MVR_ code of
// stepper/mvr_err.h) and also keeps it in mvr_error, except where noted.
// A motor argument of 0 or less selects motor 1, above 0 motor 2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kit/kit_types.h"
#include "stepper/mvr_err.h"
#include "stepper/mvr_regs.h"

namespace qv {

// Init marker of mvrdata once a module initialisation has run.
constexpr uint16_t MVR_INIT_MARK = 0xABCD;

// Special positions (device units, or steps for a motor without device).
constexpr float MVR_POS_UNKNOWN = -22222222.0f;
constexpr float MVR_POS_LOWER_LIMIT = -11111111.0f;
constexpr float MVR_POS_UPPER_LIMIT = 11111111.0f;

// Model types (_StepModInfo.module_type).
constexpr int16_t MVR_TYPE_NONE = -1;
constexpr int16_t MVR_TYPE_ISA = 240;
constexpr int16_t MVR_TYPE_PCI = 340;

// Init status of a module (_StepModInfo.init_status).
constexpr int16_t MVR_INIT_OK = 0;
constexpr int16_t MVR_INIT_NONE = -1;     // not (yet) initialised
constexpr int16_t MVR_INIT_EEPROM = -2;   // EEPROM record unreadable or its checksum wrong
constexpr int16_t MVR_INIT_NO_OPEN = -3;  // the card's bridge does not open
constexpr int16_t MVR_INIT_IN_USE = -4;   // the card is used by another program

// Entries of the module tables.
constexpr int MVR_MAX_MODULES = 4;

// The longest relative move the controller can take in one command.
constexpr int32_t MVR_MAX_STEPS = 65535;

// Default configuration file name.
constexpr const char* MVR_DEFAULT_CFG = "MVR.CFG";

// One device driven by a motor (36 bytes).
struct _StepDevicePar {
  float min;        // lower end of the device range
  float max;        // upper end
  float turn_incr;  // device units per motor turn
  char unit[4];     // up to 3 characters
  char scale[20];   // up to 19 characters
};

// One motor (24 bytes).
struct _StepMotorPar {
  uint16_t tmin;
  uint16_t tmax;
  uint16_t tdelta;
  uint16_t tpeak;
  uint8_t overlap;   // 0/1
  uint8_t phases;    // 0 = 8 phases, 3..7; 1 or 2 = switched off
  int8_t min_lim;    // -2..2: odd = lower switch present, sign = polarity
  int8_t max_lim;    // -2..2: the same for the upper switch
  uint8_t device;    // 1 or 2: the device this motor drives; 0 none
  uint8_t stepping;  // 1 while a move runs; bit 7: the controller reported an error
  uint16_t steps;    // motor steps per turn
  float position;    // current position (device units, or steps without device)
  float target;      // position the running move ends at
};

// The driver's state and parameter record (132 bytes), edited in place by
// the scaler program.
struct StepMotorData {
  uint16_t base_adr;     // I/O base of the controller (0 in simulation)
  uint16_t init;         // MVR_INIT_MARK once a module initialisation has run
  uint16_t simulation;   // 0 hardware, 240 or 340 simulated model
  uint8_t motors_used;   // bit 0 motor 1, bit 1 motor 2
  uint8_t devices_used;  // bit 0 device 1, bit 1 device 2
  int32_t pci_card_no;   // index of the PCI module to open, -1 = ISA model
  _StepDevicePar device[2];
  _StepMotorPar motor[2];
};

// Module information (24 bytes).
struct _StepModInfo {
  int16_t module_type;  // -1 none, 240, 340
  int16_t bus_number;
  int16_t slot_number;
  int16_t in_use;       // 0 free, 1 used by this program, -1 by another one
  int16_t init_status;  // -1 not initialised, 0 ready, -2 EEPROM, -3 open, -4 in use
  uint16_t base_adr;
  char serial_no[12];
};

// EEPROM record of the PCI model (25 bytes at byte 102 of the bridge EEPROM).
struct _StepEEPData {
  char serial_no[12];
  char date[12];
  uint8_t checksum;  // the 8-bit sum of all 25 bytes is 0x55
};

static_assert(sizeof(_StepDevicePar) == 36);
static_assert(offsetof(_StepDevicePar, unit) == 12);
static_assert(offsetof(_StepDevicePar, scale) == 16);
static_assert(sizeof(_StepMotorPar) == 24);
static_assert(offsetof(_StepMotorPar, overlap) == 8);
static_assert(offsetof(_StepMotorPar, device) == 12);
static_assert(offsetof(_StepMotorPar, stepping) == 13);
static_assert(offsetof(_StepMotorPar, steps) == 14);
static_assert(offsetof(_StepMotorPar, position) == 16);
static_assert(offsetof(_StepMotorPar, target) == 20);
static_assert(sizeof(StepMotorData) == 132);
static_assert(offsetof(StepMotorData, motors_used) == 6);
static_assert(offsetof(StepMotorData, devices_used) == 7);
static_assert(offsetof(StepMotorData, pci_card_no) == 8);
static_assert(offsetof(StepMotorData, device) == 12);
static_assert(offsetof(StepMotorData, motor) == 84);
static_assert(sizeof(_StepModInfo) == 24);
static_assert(offsetof(_StepModInfo, serial_no) == 12);
static_assert(sizeof(_StepEEPData) == 25);

// Private state of the open module.
struct _StepPrivData {
  int16_t pci_bus_no;            // index into the sorted bus list, -1 any
  WDC_DEVICE_HANDLE plx_handle;  // open bridge device, null when closed
};

// Driver globals.
extern StepMotorData mvrdata;
extern StepMotorData orig_mvrdata;
extern _StepModInfo mvr_mod[MVR_MAX_MODULES];
extern _StepModInfo orig_mvr_mod[MVR_MAX_MODULES];
extern _StepPrivData mvr_priv;
extern int16_t mvr_error;
extern int16_t mvr_type;
extern int16_t data_adr;
extern uint8_t orig_motor_phases[2];
extern int16_t step_direction[2];
extern int32_t st[2];

// Configuration, initialisation, mode.
int16_t MVR_init(const char* cfg_path);
void MVR_force_mode(int16_t type);
int16_t MVR_get_module_info(int16_t module_no, _StepModInfo* info);
int16_t MVR_get_parameters(StepMotorData* data);
int16_t MVR_get_id(int16_t* id);
int16_t MVR_test_id();
int16_t MVR_set_mode(int16_t mode, int16_t force_use, int16_t module_no);
int16_t MVR_get_mode();
int16_t MVR_get_error_string(int16_t error_id, char* dest, int16_t max_len);
void mvr_cleanup();

// Register protocol.
int16_t MVR_write(int16_t motor, uint16_t port, uint16_t value);
int16_t MVR_set_parameter(int16_t motor, int16_t reg, int16_t value);
int16_t MVR_get_parameter(int16_t motor, int16_t reg, int16_t* value);
int16_t send_motor_data(int16_t m);

// Positioning, limits, status.
int16_t MVR_calibrate(int16_t motor, float* value);
int16_t MVR_get_position(int16_t motor, float* position);
int16_t MVR_set_position(int16_t motor, float position);
int16_t MVR_step(int16_t motor, int32_t steps);
int16_t MVR_step_to_limit(int16_t motor, int16_t upper);
int16_t MVR_step_off_limit(int16_t motor, int16_t upper);
int16_t MVR_test_if_stepping(int16_t motor, float* position);
int16_t MVR_cancel_stepping(int16_t motor, float* position);
int16_t MVR_activate_motor(int16_t motor, int16_t on);
int16_t MVR_test_if_motor_active(int16_t motor, int16_t* active);
int16_t MVR_get_switch_state(int16_t motor, int16_t* state);
int16_t MVR_get_status(uint16_t* status);

// EEPROM record of the PCI model; callers exchange 24 bytes: serial text
// (12) and date text (12).
int16_t MVR_get_eeprom_data(char* buffer);
int16_t MVR_write_eeprom_data(uint16_t access_code, char* buffer);

// Twins with the extended prefix; they only forward.
int16_t MVRstd_init(const char* cfg_path);
int16_t MVRstd_get_module_info(int16_t module_no, _StepModInfo* info);
int16_t MVRstd_calibrate(int16_t motor, float* value);
int16_t MVRstd_get_position(int16_t motor, float* position);
int16_t MVRstd_set_position(int16_t motor, float position);
int16_t MVRstd_step(int16_t motor, int32_t steps);
int16_t MVRstd_step_to_limit(int16_t motor, int16_t upper);
int16_t MVRstd_step_off_limit(int16_t motor, int16_t upper);
int16_t MVRstd_test_if_stepping(int16_t motor, float* position);
int16_t MVRstd_cancel_stepping(int16_t motor, float* position);
int16_t MVRstd_get_parameters(StepMotorData* data);
int16_t MVRstd_activate_motor(int16_t motor, int16_t on);
int16_t MVRstd_test_if_motor_active(int16_t motor, int16_t* active);
int16_t MVRstd_get_switch_state(int16_t motor, int16_t* state);
int16_t MVRstd_get_id(int16_t* id);
int16_t MVRstd_test_id();
int16_t MVRstd_set_parameter(int16_t motor, int16_t reg, int16_t value);
int16_t MVRstd_get_parameter(int16_t motor, int16_t reg, int16_t* value);
int16_t MVRstd_get_status(uint16_t* status);
int16_t MVRstd_set_mode(int16_t mode, int16_t force_use, int16_t module_no);
int16_t MVRstd_get_mode();
int16_t MVRstd_get_error_string(int16_t error_id, char* dest, int16_t max_len);
int16_t MVRstd_get_eeprom_data(char* buffer);
int16_t MVRstd_write_eeprom_data(uint16_t access_code, char* buffer);

// For tests: forgets everything, as in a fresh process (closes an open
// bridge device and gives the kernel handle back first).
void mvr_reset_driver_state();

}  // namespace qv
