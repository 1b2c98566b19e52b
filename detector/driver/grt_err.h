// Error codes of the detector-control drivers (PCI card and USB module),
// their symbolic names, which the detector-control program uses as message
// ids, and their texts; the driver-wide last error and kernel-driver text.
#pragma once

#include <cstdint>

#include "grt_types.h"

namespace qv {

using ::GrtErrorCode;

// Both tables are indexed by the absolute value of a code, 0..24; the rows
// 18..21 are not codes and carry the name and text of -17.
inline constexpr int kGrtErrorTableSize = 25;
extern const char* const grtdll_error_strings[kGrtErrorTableSize];
extern const char* const grt_error_texts[kGrtErrorTableSize];

// Last error of the driver and the text of the last kernel-driver failure.
inline constexpr int kGrtErrStringSize = 128;
extern int16_t grt_err;
extern char grt_err_string[kGrtErrStringSize];

// Row of the tables for any code: |code| in 32 bits; rows above 24 and the
// unused rows 18..21 give the row of -17.
int grt_error_index(int code);
const char* grt_error_symbol(int code);

// Copies the code's text into dest_string (max_length bytes including the
// terminator; nothing for a null buffer or a size of 0 or less). For -16 with
// a kernel-driver text: "WinDriver : " and that text. Always 0.
int16_t GRT_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);

}  // namespace qv
