/*
 * Turns the driver's error codes into symbolic names and readable texts, and holds the last error
 * that the other driver functions store in grt_err. Both lookups send the code through
 * grt_error_index first, so any integer ends on an existing row of the two parallel tables.
 * GRT_get_error_string prefers the kernel driver's own message for its code if grt_err_string
 * holds one. That string is shared by the whole driver, so the result depends on the last failure
 * stored there.
 */
#include "detector/driver/grt_err.h"

#include <cstdlib>
#include <string>

#include "platform/rt/rt_toolbox.h"

namespace qv {

int16_t grt_err = 0;
char grt_err_string[kGrtErrStringSize] = "";

const char* const grtdll_error_strings[kGrtErrorTableSize] = {
    "GRT_NONE",        "GRT_OPEN_FILE",    "GRT_FILE_NVALID", "GRT_MEM_ALLOC",  "GRT_READ_STR",
    "GRT_NO_ACT_MOD",  "GRT_MOD_NO",       "GRT_NOT_INIT",    "GRT_NOT_ACTIVE", "GRT_IN_USE",
    "GRT_EEPROM_READ", "GRT_EEPROM_WRITE", "GRT_EEP_CHKSUM",  "GRT_EEP_WR_DIS", "GRT_BAD_PAR_ID",
    "GRT_BAD_PAR_VAL", "GRT_WINDRV_ERR",   "GRT_ERR_ID",      "GRT_ERR_ID",     "GRT_ERR_ID",
    "GRT_ERR_ID",      "GRT_ERR_ID",       "GRT_NO_USB_MOD",  "GRT_CONNECT_USB_MOD",
    "GRT_ERR_USB",
};

// Row for row parallel to grtdll_error_strings; a new code needs an entry at the same position in
// both.
const char* const grt_error_texts[kGrtErrorTableSize] = {
    "no error",
    "can't open configuration file",
    "not valid configuration file",
    "memory allocation error",
    "can't read string from GRT configuration file",
    "No active modules - nothing was initialized",
    "Module number out of range",
    "GRT is not yet initialized or unknown module type",
    "Can't execute function - module not active",
    "Cannot initialize - GRT module already in use",
    "error during reading EEPROM",
    "error during writing to EEPROM",
    "wrong EEPROM checksum",
    "write access to EEPROM denied",
    "unknown GRT parameter id",
    "wrong GRT parameter value",
    "Error in WinDriver",
    "Error ID is out of range",
    "Error ID is out of range",
    "Error ID is out of range",
    "Error ID is out of range",
    "Error ID is out of range",
    "no GRT-USB modules found",
    "Cannot connect USB module",
    "error during access to USB resource",
};

int grt_error_index(int code) {
  // Widened before the sign is dropped, because the absolute value of -2147483648 does not fit in
  // an int.
  const long long a = std::llabs(static_cast<long long>(code));
  // Codes -15 and 15 both give row 15, while 19 and 30 both give row 17.
  if (a >= kGrtErrorTableSize || (a >= 18 && a <= 21)) return -GRT_ERR_ID;
  return static_cast<int>(a);
}

const char* grt_error_symbol(int code) { return grtdll_error_strings[grt_error_index(code)]; }

int16_t GRT_get_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  if (!dest_string || max_length <= 0) return 0;
  const int idx = grt_error_index(error_id);
  // Row 16 is reached by 16 as well as -16. With an empty grt_err_string the general table text is
  // used instead.
  if (idx == -GRT_WINDRV_ERR && grt_err_string[0] != '\0') {
    const std::string text = std::string("WinDriver : ") + grt_err_string;
    StringCopyMax(dest_string, text.c_str(), max_length);
  } else {
    StringCopyMax(dest_string, grt_error_texts[idx], max_length);
  }
  return 0;
}

}  // namespace qv
