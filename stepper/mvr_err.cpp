/*
 * Turns a driver status code into its symbolic name or its text, using two parallel constant
 * tables that share one index. Both lookups pass the code through mvr_error_index, which drops the
 * sign and clamps the size, so every int reaches an existing row and callers need no check of
 * their own. The third table is separate: its index is a 4-bit motor error code taken from the
 * status word, not a driver status.
 */
#include "stepper/mvr_err.h"

namespace qv {

// Row n belongs to status -n, so the order must follow MvrError. The array bound is fixed: a list
// that is too short still compiles and leaves null pointers at its end.
const char* const mvr_error_strings[MVR_MAX_ERR + 1] = {
    "NONE",           "OPEN_FILE",      "FILE_NVALID",     "MEM_ALLOC",        "READ_STR",
    "E_NOT_INIT",     "E_WRONG_ID",     "E_MOD_BUSY",      "E_MOD_ERR",        "E_WRONG_REG",
    "E_WRONG_WL",     "E_NOT_CAL",      "E_MOT_OFF",       "E_WRONG_ST",       "E_STEP_ON",
    "E_STEP_ERR",     "E_NOT_DEV",      "E_MOT_NO_SWITCH", "E_WRONG_PHASES",   "E_SAME_DEVICE",
    "E_MOT_NOT_USED", "MVR_IN_USE",     "MVR_EEPROM_READ", "MVR_EEPROM_WRITE", "MVR_EEP_CHKSUM",
    "MVR_EEP_WR_DIS", "MVR_WINDRV_ERR", "MVR_MOD_NO",      "MVR_BAD_PAR_VAL",  "MVR_FUNC_NSUP",
    "MVR_ERR_ID",
};

// Same row order as the names. MVR_get_error_string picks rows 1, 2, 4, 8 and 15 by number to add
// details, so moving a row affects that code too.
const char* const mvr_error_texts[MVR_MAX_ERR + 1] = {
    "No error",
    "Can't open configuration file",
    "Not valid configuration file",
    "Memory allocation error",
    "Can't read string from MVR configuration file",
    "MVR module not initialized",
    "Wrong module id read from MVR",
    "Status BUSY on attempt to write to MVR",
    "Status ERROR after writing to MVR device",
    "Wrong register used in set_parameter",
    "Wavelength value out of range",
    "Unknown current position",
    "Requested motor is switched off - change MVR configuration file",
    "Steps value out of current possible range",
    "Can't execute while stepping is in progress",
    "Error during stepping in MVR device",
    "No device  connected with motor",
    "Can't step to limit - motor has no limit switch",
    "Sum of phases for both motors > 8",
    "The same device used by both motors",
    "Requested motor is not used - change MVR configuration file",
    "Cannot initialize - MVR module already in use",
    "Error during reading MVR EEPROM",
    "Error during writing to MVR EEPROM",
    "Wrong MVR EEPROM checksum",
    "Write access to MVR EEPROM denied",
    "Error in WinDriver",
    "MVR Module number out of range",
    "Wrong parameter value",
    "Not supported function for the module",
    "MVR Error ID is out of range",
};

// All 16 values of a 4-bit code have a row, so a masked index needs no range check.
const char* const mvr_ctrl_error_texts[16] = {
    "no error",
    "wrong contents of CONFIG register",
    "wrong register number",
    "wrong command code",
    "access to parameter register not in SetParameter command",
    "during stepping call to command different than CANCEL",
    "sum of phases for both motors > 8",
    "TSTEP max < TSTEP min",
    "TPEAK > TSTEP min",
    "TSTEP min < 50",
    "Limit switch reached before stepping specified number of steps",
    "unknown error",
    "unknown error",
    "unknown error",
    "unknown error",
    "unknown error",
};

// Widened before negation because the lowest int has no positive counterpart. Examples: -8 gives
// 8, 8 gives 8, -500 gives 30.
int mvr_error_index(int code) {
  const long long a = code < 0 ? -static_cast<long long>(code) : code;
  return a > MVR_MAX_ERR ? MVR_MAX_ERR : static_cast<int>(a);
}

const char* mvr_error_symbol(int code) { return mvr_error_strings[mvr_error_index(code)]; }

const char* mvr_error_text(int code) { return mvr_error_texts[mvr_error_index(code)]; }

}  // namespace qv
