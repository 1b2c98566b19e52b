/*
 * Turns driver error codes into symbols and readable texts. Both lookups go through
 * trv_error_index, which maps every int to a valid position, so they return a string for unknown
 * codes too and need no check by the caller.
 */
#include "scaler/driver/trv_err.h"

namespace qv {

// An entry's position is the absolute value of its code, so entries must not be reordered, and a
// new code needs its entry at the same position in both tables. For example, position 9 holds
// TRV_EEPROM_READ here and its text below.
const char* const trvdll_error_strings[kTrvErrorTableSize] = {
    "TRV_NONE",        "TRV_OPEN_FILE",   "TRV_FILE_NVALID", "TRV_MEM_ALLOC",  "TRV_READ_STR",
    "TRV_NO_ACT_MOD",  "TRV_MOD_NO",      "TRV_WRONG_ID",    "TRV_NOT_ACTIVE", "TRV_EEPROM_READ",
    "TRV_EEPROM_WRITE", "TRV_EEP_CHKSUM", "TRV_EEP_WR_DIS",  "TRV_DIF_VALUE",  "TRV_BAD_SYNC",
    "TRV_COUNT_RD",    "TRV_ERR_COUNT",   "TRV_ERR_DAC",     "TRV_SYS_ARMED",  "TRV_NOT_ARMED",
    "TRV_NOT_STOP",    "TRV_CANT_START",  "TRV_EEP_NOT_USE", "TRV_BAD_PAR_ID", "TRV_PAR_NOT_SET",
    "TRV_WRONG_ADR",   "TRV_CTIME_OVFL",  "TRV_MTIME_OVFL",  "TRV_WINDRV_ERR", "TRV_PCI_CARD_NO",
    "TRV_NOT_INIT",    "TRV_ERR_ARM",     "TRV_ERR_TRIG",    "TRV_ERR_N_TRIG", "TRV_DMA_ERR",
    "TRV_WINDRV_VER",  "TRV_ERR_ID",      "TRV_ERR_ID",      "TRV_ERR_ID",     "TRV_ERR_ID",
    "TRV_ERR_ID",
};

// Must stay parallel to the symbols above. TRV_get_error_string also picks positions 28 and 34 to
// add details to the text.
const char* const trv_error_texts[kTrvErrorTableSize] = {
    "no error",
    "can't open configuration file",
    "not valid configuration file",
    "memory allocation error",
    "can't read string from TRV configuration file",
    "No active modules - nothing was initialized",
    "Module number out of range",
    "wrong module ID",
    "Can't execute function - module not active",
    "error during reading EEPROM",
    "error during writing to EEPROM",
    "wrong EEPROM checksum",
    "cannot execute - write access to EEPROM denied",
    "read value different than in data structure",
    "SYNC address cannot be the same as base address",
    "can't read counter",
    "wrong value read from counter",
    "wrong value in DAC's test",
    "cannot execute the function  - system is armed",
    "cannot stop the measurement - system is not armed",
    "cannot stop the measurement in module",
    "not able to find any module which can be started",
    "cannot read EEPROM - EEPROM is not used",
    "unknown TRV parameter id",
    "parameter can be set only during initialization",
    "to big TRV memory address",
    "Collection time counter overflow - measurement aborted",
    "Macro time counter overflow - measurement aborted",
    "Error in WinDriver - test trv_err_string",
    "wrong PCI bus module number or module in use",
    "TRV is not yet initialized or unknown module type",
    "Trigger test - cannot arm the module",
    "Trigger test - triggered without the pulse",
    "Trigger test - not triggered after the trigger pulse",
    "DMA Transfer Error",
    "Incorrect WinDriver version",
    "Error ID is out of range",
    "Error ID is out of range",
    "Error ID is out of range",
    "Error ID is out of range",
    "Error ID is out of range",
};

// The sign is ignored: -9 and 9 both give 9.
int trv_error_index(int code) {
  // The absolute value is taken in 32 bits, so -32768 is simply out of range.
  long long a = code < 0 ? -static_cast<long long>(code) : code;
  // 35 is the last real code, so 36 to 39 also go to the out-of-range entry: -36 gives 40, as does
  // -1000.
  if (a > 35) return 40;
  return static_cast<int>(a);
}

const char* trv_error_symbol(int code) { return trvdll_error_strings[trv_error_index(code)]; }

const char* trv_error_text(int code) { return trv_error_texts[trv_error_index(code)]; }

}  // namespace qv
