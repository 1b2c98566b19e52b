// Reference model of the FIFO reader's record handling, written plainly over
// a whole stream, and the comparison that ignores where a run of overflows
// was split between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "photon/data/zpn_fifo_records.h"

namespace zpntest {

// The records a reader must deliver for `in`, as 32-bit records; merged
// overflow records are given as count | 0xC0000000.
inline std::vector<uint32_t> FifoModel(const std::vector<uint32_t>& in, int skip,
                                       const qv::ZpnFifoHandling& how) {
  std::vector<uint32_t> out;
  uint64_t pending = 0;
  for (uint32_t r : in) {
    const bool leading = skip > 0;
    if (skip > 0) --skip;
    if (leading && (how.skip_all || qv::zpn_fifo_is_empty(r))) continue;
    if (how.drop_bit28 && (r & 0x10000000u)) continue;
    if (how.merge && qv::zpn_fifo_is_overflow(r) && !(how.markers && (r & 0x10000000u))) {
      ++pending;
      continue;
    }
    if (pending) out.push_back(0xC0000000u | static_cast<uint32_t>(pending));
    pending = 0;
    out.push_back(r);
  }
  if (pending) out.push_back(0xC0000000u | static_cast<uint32_t>(pending));
  return out;
}

// 16-bit words, low word first, back to 32-bit records.
inline std::vector<uint32_t> Records(const std::vector<uint16_t>& words) {
  std::vector<uint32_t> r;
  for (std::size_t i = 0; i + 1 < words.size(); i += 2)
    r.push_back(words[i] | uint32_t{words[i + 1]} << 16);
  return r;
}

// Consecutive merged overflow records summed into one (when merging is on).
inline std::vector<uint32_t> Normalised(const std::vector<uint32_t>& recs, bool merge) {
  if (!merge) return recs;
  std::vector<uint32_t> out;
  uint64_t pending = 0;
  for (uint32_t r : recs) {
    if (qv::zpn_fifo_is_overflow(r) && !(r & 0x10000000u)) {
      pending += r & 0x1FFFFFFF;
      continue;
    }
    if (pending) out.push_back(0xC0000000u | static_cast<uint32_t>(pending));
    pending = 0;
    out.push_back(r);
  }
  if (pending) out.push_back(0xC0000000u | static_cast<uint32_t>(pending));
  return out;
}

}  // namespace zpntest
