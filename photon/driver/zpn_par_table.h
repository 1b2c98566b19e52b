// Parameter ids of the photon-counting record: one row per id with the
// field's offset, width and sign, the settings-file key, its type letter and
// the default, and the conversion between a field and the float that
// crosses the interface.
#pragma once

#include <cstdint>

#include "photon/core/zpn_types.h"

namespace qv {

inline constexpr int kZpnParCount = 56;

enum class ZpnField : uint8_t { kF32, kI16, kU16, kU32 };

struct ZpnParDescr {
  int16_t id;
  const char* key;
  uint16_t offset;
  ZpnField field;
  char letter;  // settings-file type letter: 'F', 'I' or 'U'
  double dflt;
};

extern const ZpnParDescr zpn_par_table[kZpnParCount];

// Row of an id; null outside 0..55.
const ZpnParDescr* zpn_par_descr(int id);
// Field of an id as a float: f32 as it is, i16 sign-extended, u16 and u32
// unsigned. -10 for an unknown id.
int16_t zpn_par_get(const CountingData& data, int id, float* value);
// Stores a float into the field of an id: integer fields take it rounded to
// the nearest integer, saturated to the field's range (NaN gives 0). -10 for
// an unknown id.
int16_t zpn_par_store(CountingData& data, int id, float value);
// The defaults of every id (the fields without id are left as they are).
void zpn_par_defaults(CountingData& data);

}  // namespace qv
