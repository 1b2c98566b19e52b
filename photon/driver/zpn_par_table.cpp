/*
 * Builds the parameter table by expanding ZPN_PARAMETERS into one row per id, each with the byte
 * offset of its field in CountingData. Get and store look up the row, switch on its field width
 * and copy with memcpy, so a caller reaches a field by number alone. The defaults go row by row
 * through store and so are rounded and saturated like other stored values.
 */
#include "photon/driver/zpn_par_table.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/limits.h"

namespace qv {

namespace {
using F = ZpnField;
}  // namespace

// Rows come out in id order, which lets zpn_par_descr use the id as the index.
const ZpnParDescr zpn_par_table[kZpnParCount] = {
#define ZPN_PAR_ROW(name, key, field, width, letter, dflt) \
  {kPar##name, key, static_cast<uint16_t>(offsetof(CountingData, field)), F::width, letter, dflt},
    ZPN_PARAMETERS(ZPN_PAR_ROW)
#undef ZPN_PAR_ROW
};

const ZpnParDescr* zpn_par_descr(int id) {
  if (id < 0 || id >= kZpnParCount) return nullptr;
  return &zpn_par_table[id];
}

int16_t zpn_par_get(const CountingData& data, int id, float* value) {
  const ZpnParDescr* d = zpn_par_descr(id);
  if (!d) return -10;
  const auto* base = reinterpret_cast<const uint8_t*>(&data) + d->offset;
  float v = 0.0f;
  switch (d->field) {
    case F::kF32:
      std::memcpy(&v, base, 4);
      break;
    case F::kI16: {
      int16_t x;
      std::memcpy(&x, base, 2);
      v = static_cast<float>(x);
      break;
    }
    case F::kU16: {
      uint16_t x;
      std::memcpy(&x, base, 2);
      v = static_cast<float>(x);
      break;
    }
    case F::kU32: {
      uint32_t x;
      std::memcpy(&x, base, 4);
      // A float holds whole numbers exactly only up to 2^24 = 16777216; a larger u32 may come back
      // rounded.
      v = static_cast<float>(x);
      break;
    }
  }
  if (value) *value = v;
  return 0;
}

int16_t zpn_par_store(CountingData& data, int id, float value) {
  const ZpnParDescr* d = zpn_par_descr(id);
  if (!d) return -10;
  auto* base = reinterpret_cast<uint8_t*>(&data) + d->offset;
  const double r = static_cast<double>(value);
  switch (d->field) {
    case F::kF32:
      std::memcpy(base, &value, 4);
      break;
    case F::kI16: {
      int16_t x = saturate_round<int16_t>(r);
      std::memcpy(base, &x, 2);
      break;
    }
    case F::kU16: {
      uint16_t x = saturate_round<uint16_t>(r);
      std::memcpy(base, &x, 2);
      break;
    }
    case F::kU32: {
      uint32_t x = saturate_round<uint32_t>(r);
      std::memcpy(base, &x, 4);
      break;
    }
  }
  return 0;
}

void zpn_par_defaults(CountingData& data) {
  // Passing through float costs the integer defaults nothing: the largest, 0x3FF3FF = 4191231, is
  // below 2^24.
  for (const ZpnParDescr& d : zpn_par_table) zpn_par_store(data, d.id, static_cast<float>(d.dflt));
}

}  // namespace qv
