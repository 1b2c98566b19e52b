// Decoding of photon records into photons, one format family at a time. The
// decoders work on the bytes of one record and a stream record (its counters,
// read mask and decoding state); the readers run them in a tight loop over
// whole records of a span. kFile selects the rules of file streams where they
// differ from those of buffered streams (markers of FIFO type 3, the order of
// the overflow and gap flags, gap photons of converted two-TDC data).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "photon/data/zpn_hard_decode.h"
#include "photon/data/zpn_stream_priv.h"
#include "photon/data/zpn_stream_simd.h"

namespace qv {

// Format families.
enum ZpnFamily : int { kFam48 = 0, kFam32 = 1, kFamTdc = 2 };

inline int zpn_family_of(int fifo_type) {
  return fifo_type == 2 ? kFam48 : (fifo_type == 8 || fifo_type == 10) ? kFamTdc : kFam32;
}
inline uint32_t zpn_record_bytes(int fifo_type) { return fifo_type == 2 ? 6u : 4u; }

inline ZpnRun zpn_run_load(ZpnStream& s) {
  ZpnRun c;
  const auto& i = s.info;
  c.fifo_type = i.fifo_type;
  c.stream_type = i.stream_type;
  c.read_mask = uint32_t(uint16_t(i.read_mask));
  c.raw = s.raw;
  c.raw_tdc = s.raw && (i.fifo_type == 8 || i.fifo_type == 10);
  c.range = s.range;
  c.start_offset = i.start_offset;
  for (int k = 0; k < 4; ++k) c.special[k] = s.special[k];
  c.upper = s.dec.upper;
  c.lower = s.dec.lower;
  c.gap_count = i.gap_count;
  c.invalid_count = i.invalid_count;
  c.photon_count = i.photon_count;
  for (int k = 0; k < 4; ++k) c.marker_count[k] = i.marker_count[k];
  c.dec = &s.dec;
  return c;
}

inline void zpn_run_store(const ZpnRun& c, ZpnStream& s) {
  auto& i = s.info;
  if (!c.raw_tdc) {
    s.dec.upper = c.upper;
    s.dec.lower = c.lower;
  }
  i.gap_count = c.gap_count;
  i.invalid_count = c.invalid_count;
  i.photon_count = c.photon_count;
  for (int k = 0; k < 4; ++k) i.marker_count[k] = c.marker_count[k];
}

// The same in two 8-byte pieces that overlap by two bytes (fewer loads and
// stores): the upper piece is stored first, so that each field the caller
// reads (the macro time, or any field after it) lies whole in the last
// store that reaches it and is served from that store at once.
inline void zpn_hand_out_photon(_CountingPhoton* dst, const _CountingPhoton* src) {
  const auto* a = reinterpret_cast<const uint8_t*>(src);
  auto* o = reinterpret_cast<uint8_t*>(dst);
  uint64_t lo, hi;
  std::memcpy(&lo, a, 8);
  std::memcpy(&hi, a + 6, 8);
  std::memcpy(o + 6, &hi, 8);
  std::memcpy(o, &lo, 8);
}

namespace zpn_dec_detail {

inline uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

QV_DECODE_INLINE void put(_CountingPhoton* o, uint64_t mt, uint32_t micro, uint32_t chan,
                          uint32_t flags) {
  auto* b = reinterpret_cast<uint8_t*>(o);
  const uint32_t mc = (micro & 0xFFFF) | chan << 16;
  const uint16_t f = static_cast<uint16_t>(flags);
  std::memcpy(b, &mt, 8);
  std::memcpy(b + 8, &mc, 4);
  std::memcpy(b + 12, &f, 2);
}

// A marker record with marker bits mb at macro time mt: 1 when delivered.
QV_DECODE_INLINE int marker(ZpnRun& c, uint32_t mb, uint64_t mt, _CountingPhoton* o) {
  const uint32_t sel = (mb << 2) & c.read_mask;
  if (sel == 0) return 0;
  c.marker_count[0] += (sel >> 2) & 1;
  c.marker_count[1] += (sel >> 3) & 1;
  c.marker_count[2] += (sel >> 4) & 1;
  c.marker_count[3] += (sel >> 5) & 1;
  put(o, mt, 0, 0, mb << 12);
  return 1;
}

}  // namespace zpn_dec_detail

// One 48-bit record (FIFO type 2): 1 when a photon was stored in *o.
QV_DECODE_INLINE int zpn_dec48(ZpnRun& c, const uint8_t* r, _CountingPhoton* o) {
  using namespace zpn_dec_detail;
  const uint32_t w0 = rd16(r), w1 = rd16(r + 2), w2 = rd16(r + 4);
  c.upper += (w0 >> 13) & 1;
  const uint32_t v = (w1 & 0xFF) << 16 | w2;
  uint32_t flags = 0;
  if (w0 & 0x4000) [[unlikely]] {
    ++c.gap_count;
    if (v < c.lower) ++c.upper;
    flags = 2;
  }
  c.lower = v;
  if (w0 & 0x1000) [[unlikely]] {
    ++c.invalid_count;
    if (!(c.read_mask & 2)) return 0;
    flags |= 1;
  } else if (!(c.read_mask & 1)) {
    return 0;
  }
  ++c.photon_count;
  put(o, uint64_t{c.upper} * c.range + v, 4095 - (w0 & 0xFFF), w1 >> 8, flags);
  return 1;
}

// One 32-bit record of FIFO types 3 to 7 and 9.
template <bool kFile>
QV_DECODE_INLINE int zpn_dec32(ZpnRun& c, const uint8_t* r, _CountingPhoton* o) {
  using namespace zpn_dec_detail;
  const uint32_t w = rd32(r);
  const bool t3 = c.fifo_type == 3;
  // A valid photon without a gap (the bulk of the data): at most an overflow
  // before it and, for types 4 to 9, a fifth routing bit.
  if ((w & 0xA0000000u) == 0 && (c.read_mask & 1)) [[likely]] {
    c.upper += (w >> 30) & 1;
    uint32_t v, ch, adc;
    if (t3) {
      v = (w >> 8) & 0x1FFFF;
      ch = (w >> 25) & 7;
      adc = 255 - (w & 0xFF);
    } else {
      v = w & 0xFFF;
      ch = ((w >> 12) & 0xF) | ((w >> 24) & 0x10);
      adc = 4095 - ((w >> 16) & 0xFFF);
    }
    c.lower = v;
    ++c.photon_count;
    put(o, uint64_t{c.upper} * c.range + v, adc, ch, 0);
    return 1;
  }
  const bool inv = w & 0x80000000u, mtov = w & 0x40000000u, gap = w & 0x20000000u,
             mark = w & 0x10000000u;
  const bool markers = (c.stream_type & kStMarkers) && (kFile || !t3);
  uint32_t v, ch, adc;
  if (t3) {
    v = (w >> 8) & 0x1FFFF;
    ch = (w >> 25) & 7;
    adc = w & 0xFF;
  } else {
    v = w & 0xFFF;
    ch = (w >> 12) & 0xF;
    adc = (w >> 16) & 0xFFF;
  }
  uint32_t flags = 0;
  if (gap) {
    ++c.gap_count;
    flags = 2;
  }
  if (inv && mtov) {
    if (mark && markers && (c.read_mask & 0x3C)) {
      ++c.upper;
      c.lower = v;
      return marker(c, ch, uint64_t{c.upper} * c.range + v, o);
    }
    c.lower = 0;
    c.upper += (mark || gap || c.raw) ? 1u : (w & 0x0FFFFFFFu);
    return 0;
  }
  if (kFile) {
    if (mtov)
      ++c.upper;
    else if (gap && v < c.lower)
      ++c.upper;
  } else {
    if (gap) {
      if (v < c.lower) ++c.upper;
    } else if (mtov) {
      ++c.upper;
    }
  }
  c.lower = v;
  const uint64_t mt = uint64_t{c.upper} * c.range + v;
  if (inv) {
    if (mark && markers) return marker(c, ch, mt, o);
    ++c.invalid_count;
    if (!(c.read_mask & 2)) return 0;
    flags |= 1;
  } else if (!(c.read_mask & 1)) {
    return 0;
  }
  ++c.photon_count;
  put(o, mt, (t3 ? 255u : 4095u) - adc, ch + ((mark && !t3) ? 16u : 0u), flags);
  return 1;
}

// A decoded two-TDC photon: the special channels and the read mask.
QV_DECODE_INLINE int zpn_deliver_tdc(ZpnRun& c, uint64_t mt, int ch, uint32_t flags,
                                     _CountingPhoton* o) {
  using namespace zpn_dec_detail;
  if (c.stream_type & kStMarkers) {
    for (int k = 0; k < 3; ++k) {
      if (ch != c.special[k]) continue;
      if (!(c.read_mask & (4u << k))) return 0;
      ++c.marker_count[k];
      put(o, mt, 0, uint32_t(ch), flags | (0x1000u << k));
      return 1;
    }
  }
  if (c.stream_type & kStSpecial4) {
    if (ch == c.special[3]) {
      if (!(c.read_mask & 0x20)) return 0;
      ++c.marker_count[3];
      put(o, mt, 0, uint32_t(ch), flags | 0x8000u);
      return 1;
    }
    put(o, mt, 0, uint32_t(ch), flags);
    return 1;
  }
  if (!(c.read_mask & 1)) return 0;
  ++c.photon_count;
  put(o, mt, 0, uint32_t(ch), flags);
  return 1;
}

// One two-TDC record (FIFO types 8 and 10) without conditions.
template <bool kFile>
QV_DECODE_INLINE int zpn_dec_tdc(ZpnRun& c, const uint8_t* r, _CountingPhoton* o) {
  using namespace zpn_dec_detail;
  uint32_t w = rd32(r);
  uint32_t flags = 0;
  uint64_t mt = 0;
  int16_t ch = 0;
  if (!c.raw_tdc) {
    const uint32_t top = w >> 30;
    if (top == 1) {
      c.upper = w & 0x3FFFFFFF;
      return 0;
    }
    if (top != 0) return 0;
    if (w & 0x20000000u) {
      ++c.gap_count;
      if (!kFile) return 0;  // buffered streams pass gap photons over
      flags = 2;
    }
    c.lower = w & 0xFFFFFF;
    ch = int16_t((w >> 24) & 0x1F);
    mt = (uint64_t{c.upper} << 24) + c.lower;
  } else {
    int16_t started = 1;
    uint32_t seen = 0;
    int16_t res;
    if (c.fifo_type == 8) {
      res = decode_raw_photon_17bit(w, c.dec, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
      mt += c.start_offset;
    } else {
      if (kFile) w &= ~0x10000000u;  // files: the channel in bits 24 to 27
      res = decode_raw_photon_20bit(w, c.dec, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
    }
    if (res == -2) {
      ++c.gap_count;
      return 0;
    }
    if (res != 0) return 0;
  }
  return zpn_deliver_tdc(c, mt, ch, flags, o);
}

template <int kFam, bool kFile>
QV_DECODE_INLINE int zpn_dec_one(ZpnRun& c, const uint8_t* r, _CountingPhoton* o) {
  if constexpr (kFam == kFam48)
    return zpn_dec48(c, r, o);
  else if constexpr (kFam == kFam32)
    return zpn_dec32<kFile>(c, r, o);
  else
    return zpn_dec_tdc<kFile>(c, r, o);
}

// One record decoded on a stream record itself (one record at a time: the
// start and stop conditions, and comparisons).
template <int kFam, bool kFile>
inline int zpn_decode_record(ZpnStream& s, const uint8_t* r, _CountingPhoton* o) {
  ZpnRun c = zpn_run_load(s);
  const int got = zpn_dec_one<kFam, kFile>(c, r, o);
  zpn_run_store(c, s);
  return got;
}

// Whether two-TDC records (converted or raw) deliver their photons as they
// are: no special channels, and photons read.
QV_DECODE_INLINE bool zpn_tdc_plain(const ZpnRun& c) {
  return !(c.stream_type & (kStMarkers | kStSpecial4)) && (c.read_mask & 1);
}

// Raw two-TDC records (FIFO types 8 and 10) as zpn_decode_run below, through
// the block decoders. A block holds at most as many records as photons can
// still be stored, so the decoding state never moves past a record that is
// not consumed.
template <bool kFile>
inline uint64_t zpn_decode_run_raw_tdc(ZpnRun& run, const uint8_t* data, uint64_t n, uint64_t* pos,
                                       _CountingPhoton* out, uint64_t want) {
  ZpnRun c = run;  // in registers, whatever the caller does with its own
  alignas(64) uint32_t rec[kZpnDecodeBlock];
  alignas(64) int16_t res[kZpnDecodeBlock];
  alignas(64) int16_t chan[kZpnDecodeBlock];
  alignas(64) uint64_t mt[kZpnDecodeBlock];
  const bool t8 = c.fifo_type == 8;
  const bool plain = zpn_tdc_plain(c);
  const bool as_they_lie = !kFile || t8;           // files of type 10: the channel in bits 24 to 27
  constexpr uint64_t kRun = 16 * kZpnDecodeBlock;  // records per run of the photon-stream form
  uint64_t p = *pos, stored = 0;
  int16_t started = 1;
  uint32_t seen = 0;
  while (stored < want && p + 4 <= n) {
    // Records decoded where they lie (aligned, and no bits to clear) go to
    // the photon-stream form in long runs, the loops asking for the records
    // ahead themselves; others in blocks copied first, a block ahead asked
    // for from memory while this one is decoded.
    const bool direct = as_they_lie && (reinterpret_cast<uintptr_t>(data + p) & 3) == 0;
    uint64_t m = (n - p) / 4;
    if (m > want - stored) m = want - stored;
    if (m > kRun) m = kRun;
    if (!(plain && direct)) {
      if (m > uint64_t(kZpnDecodeBlock)) m = kZpnDecodeBlock;
      zpn_ask_block_ahead(data + p, n - p);
    }
    const uint32_t* recs;
    if (direct) {
      recs = reinterpret_cast<const uint32_t*>(data + p);
    } else {
      std::memcpy(rec, data + p, m * 4);
      if (!as_they_lie)
        for (uint64_t k = 0; k < m; ++k) rec[k] &= ~0x10000000u;
      recs = rec;
    }
    const uint64_t offset = t8 ? c.start_offset : 0;
    if (plain) {
      // Every photon is delivered as it is: straight from the decoder.
      const uint64_t got =
          t8 ? decode_raw_photons_17bit_to(recs, m, c.dec, offset, out + stored, &c.gap_count)
             : decode_raw_photons_20bit_to(recs, m, c.dec, offset, out + stored, &c.gap_count);
      stored += got;
      c.photon_count += got;
    } else {
      if (t8) {
        decode_raw_photons_17bit(recs, m, c.dec, 0, 0, 0, &started, &seen, 0, 0, res, mt, chan);
      } else {
        decode_raw_photons_20bit(recs, m, c.dec, 0, 0, 0, &started, &seen, 0, 0, res, mt, chan);
      }
      for (uint64_t k = 0; k < m; ++k) {
        if (res[k] == -2) {
          ++c.gap_count;
        } else if (res[k] == 0) {
          stored += uint64_t(zpn_deliver_tdc(c, mt[k] + offset, chan[k], 0, out + stored));
        }
      }
    }
    p += m * 4;
  }
  *pos = p;
  run = c;
  return stored;
}

// Whether the plain records (valid photons without a gap, delivered as they
// are) of a run can take the short way: a photon each, nothing counted but
// the photons.
template <int kFam>
QV_DECODE_INLINE bool zpn_plain_ok(const ZpnRun& c) {
  bool ok = (c.read_mask & 1) != 0;
  if constexpr (kFam == kFam32) ok = ok && c.fifo_type != 3;
  if constexpr (kFam == kFamTdc) ok = ok && !c.raw_tdc && zpn_tdc_plain(c);
  return ok;
}

// One plain record at r on the overflow count and last macro time: false
// (nothing changed) when it is not one; else its photon's macro time, micro
// time and channel.
template <int kFam>
QV_DECODE_INLINE bool zpn_plain_record(const uint8_t* r, uint32_t* upper, uint32_t* lower,
                                       uint64_t range, uint64_t* mt, uint32_t* micro,
                                       uint32_t* chan) {
  using namespace zpn_dec_detail;
  if constexpr (kFam == kFam32) {
    const uint32_t w = rd32(r);
    if (w & 0xA0000000u) [[unlikely]]
      return false;
    *upper += (w >> 30) & 1;
    *lower = w & 0xFFF;
    *mt = uint64_t{*upper} * range + *lower;
    *micro = 4095 - ((w >> 16) & 0xFFF);
    *chan = ((w >> 12) & 0xF) | ((w >> 24) & 0x10);
  } else if constexpr (kFam == kFam48) {
    const uint32_t w0 = rd16(r), w1 = rd16(r + 2), w2 = rd16(r + 4);
    if (w0 & 0x5000) [[unlikely]]
      return false;
    *upper += (w0 >> 13) & 1;
    *lower = (w1 & 0xFF) << 16 | w2;
    *mt = uint64_t{*upper} * range + *lower;
    *micro = 4095 - (w0 & 0xFFF);
    *chan = w1 >> 8;
  } else {
    const uint32_t w = rd32(r);
    if (w & 0xE0000000u) [[unlikely]]
      return false;
    *lower = w & 0xFFFFFF;
    *mt = (uint64_t{*upper} << 24) + *lower;
    *micro = 0;
    *chan = (w >> 24) & 0x1F;
  }
  return true;
}

// Decodes the whole records of data[*pos, n) until want photons are stored;
// *pos moves past every record consumed. Returns the photons stored.
template <int kFam, bool kFile>
inline uint64_t zpn_decode_run(ZpnRun& run, const uint8_t* data, uint64_t n, uint64_t* pos,
                               _CountingPhoton* out, uint64_t want) {
  constexpr uint64_t kRec = kFam == kFam48 ? 6 : 4;
  if constexpr (kFam == kFamTdc) {
    if (run.raw_tdc) return zpn_decode_run_raw_tdc<kFile>(run, data, n, pos, out, want);
  }
  ZpnRun c = run;  // in registers, whatever the caller does with its own
  uint64_t p = *pos, stored = 0;
  // Whole records, and no more of them than photons can still be stored.
  const uint64_t recs = p + kRec <= n ? (n - p) / kRec : 0;
  const uint64_t end = p + kRec * recs;
  // The plain records (valid photons without a gap, delivered as they are)
  // go through a loop of their own on a few registers; every other record
  // through the full decoder.
  const bool plain_ok = zpn_plain_ok<kFam>(c);
  const bool vector = plain_ok && kFam != kFamTdc && zpn_stream_vector();
  while (stored < want && p < end) {
    if (plain_ok) {
      uint32_t upper = c.upper, lower = c.lower;
      const uint64_t range = c.range;
      uint64_t k = 0;
      const uint64_t m = std::min((end - p) / kRec, want - stored);
      const uint8_t* r = data + p;
      _CountingPhoton* o = out + stored;
      if (vector) {
        if constexpr (kFam == kFam32)
          k = zpn_plain32_x8(r, m, &upper, &lower, uint32_t(range), o);
        else if constexpr (kFam == kFam48)
          k = zpn_plain48_x8(r, m, &upper, &lower, uint32_t(range), o);
        r += k * kRec;
      }
      for (; k < m; ++k, r += kRec) {
        uint64_t mt;
        uint32_t micro, chan;
        if (!zpn_plain_record<kFam>(r, &upper, &lower, range, &mt, &micro, &chan)) [[unlikely]]
          break;
        zpn_dec_detail::put(o + k, mt, micro, chan, 0);
      }
      c.upper = upper;
      c.lower = lower;
      c.photon_count += k;
      stored += k;
      p += k * kRec;
      if (stored >= want || p >= end) break;
    }
    stored += uint64_t(zpn_dec_one<kFam, kFile>(c, data + p, out + stored));
    p += kRec;
  }
  *pos = p;
  run = c;
  return stored;
}

// Runs a span through the decoder of the stream's format; kFile as above.
uint64_t zpn_decode_span(ZpnStream& s, bool file_rules, const uint8_t* data, uint64_t n,
                         uint64_t* pos, _CountingPhoton* out, uint64_t want);

}  // namespace qv
