// Record handling of the FIFO reader.
#include "photon/zpn_fifo_records.h"

namespace qv {

namespace {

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
  for (; i < in_records; ++i) {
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
