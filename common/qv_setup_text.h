// Value texts of the setup text that setup and data files carry: one
// parameter value written as text by its type letter and read back, without
// regard to the locale (a German desktop writes and reads "1.5").
//
// Type letters (those of the typed parameter sets, common/parmst.h):
//   B I U  32-bit integer  "%d" (a U above 2147483647 reads as negative)
//   C      one character   "%c"
//   D      64-bit real     "%24.12g", shortened
//   F      32-bit real     widened, "%14.8g", shortened
//   G      16-bit unsigned "%u"
//   H      16-bit signed   "%d"
//   L      32-bit          "%ld"
//   M      32-bit unsigned "%lu"; read as a real, truncated, low 32 bits kept
//   S      text            unchanged (at most 255 characters)
//   X      (reading only)  decimal integer, 32 bits
#pragma once

#include <cstddef>

#include "common/qv_ini.h"  // _ParVal

namespace qv {

// Converts a value text into *dest by the type letter (letters as above,
// upper case). Integers wrap into their width the way the C conversions do
// (so "-1" read as U gives 4294967295); texts that are no number give 0.
// Returns 0, or -1 for a letter outside the table (dest unchanged).
int convert_setup_value(char type, const char* text, _ParVal* dest);

// Writes the value text of `value` for type letter `type` into buf
// (buf_size bytes, always terminated). Returns the length, or -1 for a
// letter that has no written form (X or unknown; buf is then empty).
int format_setup_value(char type, const _ParVal& value, char* buf, size_t buf_size);

// Removes the leading blanks (space characters only) in place; returns the
// text (null for a null text).
char* remove__leading_spaces(char* text);

// While the last character is '0' and the one before it is '0' too, drops
// the last one ("2.000" -> "2.0"); returns the text.
char* remove_trailing_zeros(char* text);

}  // namespace qv
