// Error texts of the photon-counting driver: the table of codes with their
// symbols and texts, and the text lookup for callers.
#include "photon/core/zpn_err.h"

#include <cstdlib>
#include <string>

#include "common/plx_dma.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "platform/kit/kit.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

// Turns a driver error code into text for callers. The row lookup compares magnitudes, so 36 and
// -36 reach the same row. The public lookup first hands magnitudes above 100 to a separate text
// source, then searches the table, and for codes 27 and 36 it brings in detail kept outside the
// table. The codes have gaps (37 and 43 to 45), so rows must be searched by value and not indexed
// by code; a code in a gap is reported as out of range.
const ZpnErrorText zpn_error_table[] = {
    {0, "ZPN_NONE", "no error"},
    {-1, "ZPN_OPEN_FILE", "can't open file"},
    {-2, "ZPN_FILE_NVALID", "not valid configuration file"},
    {-3, "ZPN_MEM_ALLOC", "memory allocation error"},
    {-4, "ZPN_READ_STR", "file read error (string or binary)"},
    {-5, "ZPN_WRONG_ID", "wrong module id read from ZPN"},
    {-6, "ZPN_EEP_CHKSUM", "wrong EEPROM checksum"},
    {-7, "ZPN_EEPROM_READ", "error during reading EEPROM"},
    {-8, "ZPN_EEPROM_WRITE", "error during writing to EEPROM"},
    {-9, "ZPN_EEP_WR_DIS", "write access to EEPROM denied"},
    {-10, "ZPN_BAD_PAR_ID", "unknown ZPN parameter id"},
    {-11, "ZPN_WRONG_PAR_VAL", "wrong ZPN parameter value"},
    {-12, "ZPN_HARD_TEST", "ZPN hardware test error"},
    {-13, "ZPN_WRONG_PAR1", "wrong value of 1st function parameter"},
    {-14, "ZPN_WRONG_PAR2", "wrong value of 2nd function parameter"},
    {-15, "ZPN_WRONG_PAR3", "wrong value of 3rd function parameter"},
    {-16, "ZPN_WRONG_PAR4", "wrong value of 4th function parameter"},
    {-17, "ZPN_WRONG_PAR5", "wrong value of 5th function parameter"},
    {-18, "ZPN_WRONG_PAR6", "wrong value of 6th function parameter"},
    {-19, "ZPN_WRONG_PAR7", "wrong value of 7th function parameter"},
    {-20, "ZPN_CANT_ARM", "cannot arm ZPN module"},
    {-21, "ZPN_CANT_STOP", "cannot stop ZPN module"},
    {-22, "ZPN_WRONG_REPT", "invalid contents of repeat timer"},
    {-23, "ZPN_NO_SEQ", "sequencer does not exist on the module"},
    {-24, "ZPN_SEQ_RUN", "cannot execute function when sequencer is running"},
    {-25, "ZPN_FILL_TOUT", "timeout during filling ZPN memory"},
    {-26, "ZPN_NOT_AVAIL", "function not available for the module or current mode"},
    {-27, "ZPN_WINDRV_ERR", "Error in WinDriver"},
    {-28, "ZPN_NOT_INIT", "ZPN is not yet initialized or unknown module type"},
    {-29, "ZPN_ERR_ID", "Error ID is out of range"},
    {-30, "ZPN_RATES_NOT_RDY", "Rates values not ready yet"},
    {-31, "ZPN_NO_ACT_MOD", "No active modules - nothing was initialized"},
    {-32, "ZPN_MOD_NO", "Module number out of range"},
    {-33, "ZPN_NOT_ACTIVE", "Can't execute function - module not active"},
    {-34, "ZPN_IN_USE", "Cannot initialize - ZPN module already in use"},
    {-35, "ZPN_WINDRV_VER", "Incorrect WinDriver version"},
    {-36, "ZPN_DMA_ERR", "DMA Transfer Error"},
    {-38, "ZPN_WRITE_STR", "can't write string to the file"},
    {-39, "ZPN_STREAMS_MAX", "cannot open more than 8 streams of photon files"},
    {-40, "ZPN_XLNX_NOT_CONF", "Xilinx chip not configured - reduced ZPN functionality"},
    {-41, "ZPN_NO_XLNX_FILE", "Cannot find detector's Xilinx file"},
    {-42, "ZPN_YRD_FW_VER", "Incorrect firmware version of YRD module"},
    {-46, "ZPN_DITH_CHKSUM", "wrong EEPROM checksum on DITH board"},
    {-47, "ZPN_DITH_READ", "error during reading EEPROM on DITH board"},
    {-48, "ZPN_DITH_WRITE", "error during writing to EEPROM on DITH board"},
    {-49, "ZPN_YRD_RAM_FW", "YRD RAM used by FW - cannot be accessed by SW"},
    {-50, "ZPN_STREAM_TYPE", "function not available for this stream type ( buffers or files)"},
    {-51, "ZPN_STREAM_SIZE", "max stream size reached ( allocated buffers) for buffered streams"},
    {-52, "ZPN_STREAM_BUFS", "max no of buffers reached ( 32k) for buffered streams"},
    {-53, "ZPN_STREAM_START", "start condition for getting photons from the stream not reached"},
    {-54, "ZPN_STREAM_STOP", "stop condition to finish taking photons from the stream not reached"},
    {-55, "ZPN_USB_ERR", "Error in USB Driver function"},
};
// Computed from the table, so added rows are counted. Because of the gaps it is 52 while the codes
// run to -55: it bounds row positions, not codes.
const int zpn_error_table_size =
    static_cast<int>(sizeof zpn_error_table / sizeof zpn_error_table[0]);

// Table codes are zero or negative, so negating a row's code gives the magnitude to match. The
// result points into the static table and must not be freed; it is null when no row matches.
const ZpnErrorText* zpn_error_row(int code) {
  const long n = std::labs(static_cast<long>(code));
  for (const ZpnErrorText& r : zpn_error_table)
    if (-r.code == n) return &r;
  return nullptr;
}

int16_t ZPN_get_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  // The absolute value in 32 bits: -32768 is a code out of range like any other.
  const int n = std::abs(static_cast<int>(error_id));
  // A null destination or a length below 1 skips the copy only; the return value is worked out as
  // usual.
  auto put = [&](const char* text) {
    if (dest_string && max_length > 0) StringCopyMax(dest_string, text, max_length);
  };
  if (n > 100) {
    // Starts empty, so the caller still gets a terminated string if the lookup writes nothing.
    char work[128] = "";
    const int r = Xget_error_string(n, work, sizeof work);
    put(work);
    return static_cast<int16_t>(r);
  }
  // The last row is 55, so 56 to 100 skip the search and share the null branch with the gaps. A
  // row added beyond 55 needs this limit raised too.
  const ZpnErrorText* row = n < 56 ? zpn_error_row(n) : nullptr;
  if (!row) {
    // The result is used without a null check, so the -29 row must stay in the table.
    put(zpn_error_row(ZPN_ERR_ID)->text);
    return -ZPN_ERR_ID;
  }
  if (n == 36) {
    // The PLX text is fetched now, not when the transfer failed, so a later PLX error would show
    // instead. The shared buffer is refreshed even when the caller passes no destination.
    StringCopyMax(P9054_ErrorString, PLX_GetLastErr(), kP9054ErrorStringSize);
    const std::string text = std::string(row->text) + P9054_ErrorString;
    put(text.c_str());
    return 0;
  }
  // A recorded kit error replaces the general table text; with none recorded, the table text below
  // is used.
  if (n == 27 && g_zpn.kit_error_text[0]) {
    const std::string text = std::string("WinDriver : ") + g_zpn.kit_error_text;
    put(text.c_str());
    return 0;
  }
  put(row->text);
  return 0;
}

// Both numbers are narrowed to 16 bits before any range check, so they must fit in int16_t.
int16_t ZPNstd_get_error_string(int32_t error_id, char* dest_string, int32_t max_length) {
  return ZPN_get_error_string(static_cast<int16_t>(error_id), dest_string,
                              static_cast<int16_t>(max_length));
}

}  // namespace qv
