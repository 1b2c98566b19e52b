// Status codes of the step-motor controller driver, their symbolic names and
// texts, and the texts of the controller's own per-motor error codes.
#pragma once

#include <cstdint>

namespace qv {

// Driver status codes: 0 or negative; the tables are indexed by the
// absolute value.
enum MvrError : int16_t {
  MVR_NONE = 0,
  MVR_OPEN_FILE = -1,
  MVR_FILE_NVALID = -2,
  MVR_MEM_ALLOC = -3,
  MVR_READ_STR = -4,
  MVR_E_NOT_INIT = -5,
  MVR_E_WRONG_ID = -6,
  MVR_E_MOD_BUSY = -7,
  MVR_E_MOD_ERR = -8,
  MVR_E_WRONG_REG = -9,
  MVR_E_WRONG_WL = -10,
  MVR_E_NOT_CAL = -11,
  MVR_E_MOT_OFF = -12,
  MVR_E_WRONG_ST = -13,
  MVR_E_STEP_ON = -14,
  MVR_E_STEP_ERR = -15,
  MVR_E_NOT_DEV = -16,
  MVR_E_MOT_NO_SWITCH = -17,
  MVR_E_WRONG_PHASES = -18,
  MVR_E_SAME_DEVICE = -19,
  MVR_E_MOT_NOT_USED = -20,
  MVR_IN_USE = -21,
  MVR_EEPROM_READ = -22,
  MVR_EEPROM_WRITE = -23,
  MVR_EEP_CHKSUM = -24,
  MVR_EEP_WR_DIS = -25,
  MVR_WINDRV_ERR = -26,
  MVR_MOD_NO = -27,
  MVR_BAD_PAR_VAL = -28,
  MVR_FUNC_NSUP = -29,
  MVR_ERR_ID = -30,
};

// Highest index of the two driver tables.
constexpr int MVR_MAX_ERR = 30;

// Symbolic names ("NONE", "OPEN_FILE", ... "MVR_ERR_ID").
extern const char* const mvr_error_strings[MVR_MAX_ERR + 1];
// Texts ("No error", ... "MVR Error ID is out of range").
extern const char* const mvr_error_texts[MVR_MAX_ERR + 1];

// Index into the tables for any code: |code| in 32 bits, MVR_MAX_ERR when
// above it.
int mvr_error_index(int code);
// Symbolic name and text of a code (MVR_ERR_ID's for unknown codes).
const char* mvr_error_symbol(int code);
const char* mvr_error_text(int code);

// Texts of the controller's 4-bit per-motor error codes (status word).
extern const char* const mvr_ctrl_error_texts[16];

}  // namespace qv
