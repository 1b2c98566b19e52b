// Error codes of the scaler driver, their symbols and their texts.
#pragma once

#include <cstdint>

#include "trv_types.h"

namespace qv {

// The codes are those of the library's public header (TrvErrorCode), so a
// code has one name and one value everywhere.
using TrvError = ::TrvErrorCode;
using enum ::TrvErrorCode;

// Both tables are indexed by the absolute value of a code; 36..39 are not
// codes and carry the entry of -40.
inline constexpr int kTrvErrorTableSize = 41;
extern const char* const trvdll_error_strings[kTrvErrorTableSize];
extern const char* const trv_error_texts[kTrvErrorTableSize];

// Index into the tables for any code: |code| in 32 bits, 40 when above 35.
int trv_error_index(int code);
const char* trv_error_symbol(int code);
const char* trv_error_text(int code);

}  // namespace qv
