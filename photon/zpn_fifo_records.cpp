// Record handling of the FIFO reader.
#include "photon/zpn_fifo_records.h"

#include <bit>
#include <cstring>

namespace qv {

// Records go out low word first: the copy of whole runs relies on it.
static_assert(std::endian::native == std::endian::little);

namespace {

// The first index from j on (below limit, in steps of eight) whose group of
// eight holds a special record: one with a bit of drop_mask set, or with
// (r & ovfl_mask) == 0xC0000000 (ovfl_mask 0: no overflow is special).
uint32_t skip_plain(const uint32_t* in, uint32_t j, uint32_t limit, uint32_t drop_mask,
                    uint32_t ovfl_mask) {
  using v4 = uint32_t __attribute__((vector_size(16)));
  const v4 drop = {drop_mask, drop_mask, drop_mask, drop_mask};
  const v4 mask = {ovfl_mask, ovfl_mask, ovfl_mask, ovfl_mask};
  const uint32_t want = ovfl_mask ? 0xC0000000u : 0xFFFFFFFFu;  // never met without a mask
  const v4 ovfl = {want, want, want, want};
  while (j + 8 <= limit) {
    v4 a, b;
    std::memcpy(&a, in + j, 16);
    std::memcpy(&b, in + j + 4, 16);
    const v4 hit = (a & drop) | (b & drop) | (v4)((a & mask) == ovfl) | (v4)((b & mask) == ovfl);
    uint64_t lanes[2];
    std::memcpy(lanes, &hit, 16);
    if (lanes[0] | lanes[1]) break;
    j += 8;
  }
  return j;
}

inline void put32(uint16_t* out, uint32_t at, uint32_t r) {
  out[at] = static_cast<uint16_t>(r & 0xFFFF);
  out[at + 1] = static_cast<uint16_t>(r >> 16);
}

}  // namespace

ZpnFifoHandled zpn_fifo_handle_records(const uint32_t* in, uint32_t in_records, uint16_t* out,
                                       uint32_t out_words, int16_t* skip_count,
                                       const ZpnFifoHandling& how) {
  ZpnFifoHandled res;
  const uint32_t room = out_words & ~1u;  // whole records only
  int16_t skip = skip_count ? *skip_count : 0;
  uint32_t pending = 0;
  // Where the pending overflow run began, to give it back when its merged
  // record finds no room.
  uint32_t run_start = 0;
  int16_t run_skip = 0;
  bool run_last_bit28 = false;
  bool last_bit28 = false;
  uint32_t i = 0;
  // Records stored as they are, with nothing pending and no leading records
  // left to examine, go out in runs by one copy.
  // A record is special when it is dropped (bit 28 on the port paths) or is
  // an overflow to merge (with markers, one without bit 28).
  const uint32_t drop_mask = how.drop_bit28 ? 0x10000000u : 0u;
  const uint32_t ovfl_mask = how.markers ? 0xF0000000u : 0xE0000000u;
  const bool merge = how.merge;
  auto special = [=](uint32_t r) -> uint32_t {
    return (r & drop_mask) | static_cast<uint32_t>(merge && (r & ovfl_mask) == 0xC0000000u);
  };
  auto plain = [&](uint32_t r) { return special(r) == 0; };
  for (; i < in_records; ++i) {
    if (skip <= 0 && pending == 0) {
      const uint32_t fit = (room - res.stored) / 2;
      const uint32_t limit = in_records - i < fit ? in_records : i + fit;
      uint32_t j = i;
      if (!merge && drop_mask == 0) {
        j = limit;  // nothing is special
      } else {
        j = skip_plain(in, j, limit, drop_mask, merge ? ovfl_mask : 0u);
        while (j < limit && plain(in[j])) ++j;
      }
      if (j > i) {
        std::memcpy(out + res.stored, in + i, 4 * static_cast<size_t>(j - i));
        res.stored += 2 * (j - i);
        last_bit28 = (in[j - 1] & 0x10000000u) != 0;
        i = j;
        if (i == in_records) break;
      }
    }
    const uint32_t r = in[i];
    if (skip > 0) {
      const bool drop = how.skip_all || zpn_fifo_is_empty(r);
      if (drop) {
        --skip;
        last_bit28 = (r & 0x10000000u) != 0;
        continue;
      }
    }
    if (how.drop_bit28 && (r & 0x10000000u)) {
      if (skip > 0) --skip;
      last_bit28 = true;
      continue;
    }
    if (how.merge && zpn_fifo_is_overflow(r) && !(how.markers && (r & 0x10000000u))) {
      if (pending == kZpnMergedOverflowMax) {
        // A full count goes out now and a new run begins here.
        if (res.stored + 2 > room) break;
        put32(out, res.stored, pending | 0xC0000000u);
        res.stored += 2;
        pending = 0;
      }
      if (pending == 0) {
        run_start = i;
        run_skip = skip;
        run_last_bit28 = last_bit28;
      }
      ++pending;
      if (skip > 0) --skip;
      last_bit28 = (r & 0x10000000u) != 0;
      continue;
    }
    // A record to store, after the pending count.
    const uint32_t need = pending ? 4u : 2u;
    if (res.stored + need > room) break;
    if (pending) {
      put32(out, res.stored, pending | 0xC0000000u);
      res.stored += 2;
      pending = 0;
    }
    put32(out, res.stored, r);
    res.stored += 2;
    if (skip > 0) --skip;
    last_bit28 = (r & 0x10000000u) != 0;
  }
  res.full = i < in_records;
  if (pending) {
    if (res.stored + 2 <= room) {
      put32(out, res.stored, pending | 0xC0000000u);
      res.stored += 2;
    } else {
      // The run's merged record does not fit: the run stays unread.
      i = run_start;
      skip = run_skip;
      last_bit28 = run_last_bit28;
      res.full = true;
    }
  }
  res.consumed = i;
  res.last_bit28 = last_bit28;
  if (skip_count) *skip_count = skip;
  return res;
}

ZpnFifoHandled zpn_fifo_handle_triples(const uint16_t* in, uint32_t in_records, uint16_t* out,
                                       uint32_t out_words, int16_t* skip_count) {
  ZpnFifoHandled res;
  int16_t skip = skip_count ? *skip_count : 0;
  uint32_t i = 0;
  bool last_invalid = false;
  for (; i < in_records; ++i) {
    const uint16_t* r = in + 3 * i;
    if (skip > 0) {
      --skip;
      last_invalid = false;
      continue;
    }
    if (r[0] & 0x8000) {
      last_invalid = true;
      continue;
    }
    if (res.stored + 3 > out_words) break;
    out[res.stored] = r[0];
    out[res.stored + 1] = static_cast<uint16_t>(r[1] & 0x7FFF);
    out[res.stored + 2] = r[2];
    res.stored += 3;
    last_invalid = false;
  }
  res.full = i < in_records;
  res.consumed = i;
  res.last_bit28 = last_invalid;  // for three-word records: the last one was invalid
  if (skip_count) *skip_count = skip;
  return res;
}

}  // namespace qv
