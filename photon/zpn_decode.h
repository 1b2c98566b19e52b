// Decoding of photon records into photons, one format family at a time. The
// decoders work on the bytes of one record and a stream record (its counters,
// read mask and decoding state); the readers run them in a tight loop over
// whole records of a span. kFile selects the rules of file streams where they
// differ from those of buffered streams (markers of FIFO type 3, the order of
// the overflow and gap flags, gap photons of converted two-TDC data).
#pragma once

#include <cstdint>
#include <cstring>

#include "photon/zpn_hard_decode.h"
#include "photon/zpn_stream_priv.h"

namespace qv {

// Format families.
enum ZpnFamily : int { kFam48 = 0, kFam32 = 1, kFamTdc = 2 };

inline int zpn_family_of(int fifo_type) {
  return fifo_type == 2 ? kFam48 : (fifo_type == 8 || fifo_type == 10) ? kFamTdc : kFam32;
}
inline uint32_t zpn_record_bytes(int fifo_type) { return fifo_type == 2 ? 6u : 4u; }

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

inline void put(_CountingPhoton* o, uint64_t mt, uint32_t micro, uint32_t chan, uint32_t flags) {
  o->mtime = mt;
  o->micro_time = static_cast<uint16_t>(micro);
  o->rout_chan = static_cast<uint16_t>(chan);
  o->flags = static_cast<uint16_t>(flags);
}

// A marker record with marker bits mb at macro time mt: 1 when delivered.
inline int marker(ZpnStream& s, uint32_t mb, uint64_t mt, _CountingPhoton* o) {
  auto& i = s.info;
  const uint32_t sel = (mb << 2) & uint32_t(i.read_mask);
  if (sel == 0) return 0;
  for (int k = 0; k < 4; ++k)
    if (sel & (4u << k)) ++i.marker_count[k];
  put(o, mt, 0, 0, mb << 12);
  return 1;
}

}  // namespace zpn_dec_detail

// One 48-bit record (FIFO type 2): 1 when a photon was stored in *o.
inline int zpn_decode_48(ZpnStream& s, const uint8_t* r, _CountingPhoton* o) {
  using namespace zpn_dec_detail;
  auto& i = s.info;
  const uint32_t w0 = rd16(r), w1 = rd16(r + 2), w2 = rd16(r + 4);
  if (w0 & 0x2000) ++s.dec.upper;
  const uint32_t v = (w1 & 0xFF) << 16 | w2;
  uint32_t flags = 0;
  if (w0 & 0x4000) {
    ++i.gap_count;
    if (v < s.dec.lower) ++s.dec.upper;
    flags = 2;
  }
  s.dec.lower = v;
  if (w0 & 0x1000) {
    ++i.invalid_count;
    if (!(i.read_mask & 2)) return 0;
    flags |= 1;
  } else if (!(i.read_mask & 1)) {
    return 0;
  }
  ++i.photon_count;
  put(o, uint64_t{s.dec.upper} * s.range + v, 4095 - (w0 & 0xFFF), w1 >> 8, flags);
  return 1;
}

// One 32-bit record of FIFO types 3 to 7 and 9.
template <bool kFile>
inline int zpn_decode_32(ZpnStream& s, const uint8_t* r, _CountingPhoton* o) {
  using namespace zpn_dec_detail;
  auto& i = s.info;
  const uint32_t w = rd32(r);
  const bool inv = w & 0x80000000u, mtov = w & 0x40000000u, gap = w & 0x20000000u,
             mark = w & 0x10000000u;
  const bool t3 = i.fifo_type == 3;
  const bool markers = (i.stream_type & kStMarkers) && (kFile || !t3);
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
    ++i.gap_count;
    flags = 2;
  }
  if (inv && mtov) [[unlikely]] {
    if (mark && markers && (i.read_mask & 0x3C)) {
      ++s.dec.upper;
      s.dec.lower = v;
      return marker(s, ch, uint64_t{s.dec.upper} * s.range + v, o);
    }
    s.dec.lower = 0;
    s.dec.upper += (mark || gap || s.raw) ? 1u : (w & 0x0FFFFFFFu);
    return 0;
  }
  if (kFile) {
    if (mtov) ++s.dec.upper;
    else if (gap && v < s.dec.lower) ++s.dec.upper;
  } else {
    if (gap) {
      if (v < s.dec.lower) ++s.dec.upper;
    } else if (mtov) {
      ++s.dec.upper;
    }
  }
  s.dec.lower = v;
  const uint64_t mt = uint64_t{s.dec.upper} * s.range + v;
  if (inv) {
    if (mark && markers) return marker(s, ch, mt, o);
    ++i.invalid_count;
    if (!(i.read_mask & 2)) return 0;
    flags |= 1;
  } else if (!(i.read_mask & 1)) {
    return 0;
  }
  ++i.photon_count;
  put(o, mt, (t3 ? 255u : 4095u) - adc, ch + ((mark && !t3) ? 16u : 0u), flags);
  return 1;
}

// A decoded two-TDC photon: the special channels and the read mask.
inline int zpn_deliver_tdc(ZpnStream& s, uint64_t mt, int ch, uint32_t flags, _CountingPhoton* o) {
  using namespace zpn_dec_detail;
  auto& i = s.info;
  if (i.stream_type & kStMarkers) {
    for (int k = 0; k < 3; ++k) {
      if (ch != s.special[k]) continue;
      if (!(i.read_mask & (4 << k))) return 0;
      ++i.marker_count[k];
      put(o, mt, 0, uint32_t(ch), flags | (0x1000u << k));
      return 1;
    }
  }
  if (i.stream_type & kStSpecial4) {
    if (ch == s.special[3]) {
      if (!(i.read_mask & 0x20)) return 0;
      ++i.marker_count[3];
      put(o, mt, 0, uint32_t(ch), flags | 0x8000u);
      return 1;
    }
    put(o, mt, 0, uint32_t(ch), flags);
    return 1;
  }
  if (!(i.read_mask & 1)) return 0;
  ++i.photon_count;
  put(o, mt, 0, uint32_t(ch), flags);
  return 1;
}

// One two-TDC record (FIFO types 8 and 10) without conditions.
template <bool kFile>
inline int zpn_decode_tdc(ZpnStream& s, const uint8_t* r, _CountingPhoton* o) {
  using namespace zpn_dec_detail;
  auto& i = s.info;
  uint32_t w = rd32(r);
  uint32_t flags = 0;
  uint64_t mt = 0;
  int16_t ch = 0;
  if (!s.raw) {
    const uint32_t top = w >> 30;
    if (top == 1) {
      s.dec.upper = w & 0x3FFFFFFF;
      return 0;
    }
    if (top != 0) return 0;
    if (w & 0x20000000u) {
      ++i.gap_count;
      if (!kFile) return 0;  // buffered streams pass gap photons over
      flags = 2;
    }
    s.dec.lower = w & 0xFFFFFF;
    ch = int16_t((w >> 24) & 0x1F);
    mt = (uint64_t{s.dec.upper} << 24) + s.dec.lower;
  } else {
    int16_t started = 1;
    uint32_t seen = 0;
    int16_t res;
    if (i.fifo_type == 8) {
      res = decode_raw_photon_17bit(w, &s.dec, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
      mt += i.start_offset;
    } else {
      if (kFile) w &= ~0x10000000u;  // files: the channel in bits 24 to 27
      res = decode_raw_photon_20bit(w, &s.dec, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
    }
    if (res == -2) {
      ++i.gap_count;
      return 0;
    }
    if (res != 0) return 0;
  }
  return zpn_deliver_tdc(s, mt, ch, flags, o);
}

template <int kFam, bool kFile>
inline int zpn_decode_one(ZpnStream& s, const uint8_t* r, _CountingPhoton* o) {
  if constexpr (kFam == kFam48) return zpn_decode_48(s, r, o);
  else if constexpr (kFam == kFam32) return zpn_decode_32<kFile>(s, r, o);
  else return zpn_decode_tdc<kFile>(s, r, o);
}

// Raw two-TDC records (FIFO types 8 and 10) as zpn_decode_run below, through
// the block decoders. A block holds at most as many records as photons can
// still be stored, so the decoding state never moves past a record that is
// not consumed.
template <bool kFile>
inline uint64_t zpn_decode_run_raw_tdc(ZpnStream& s, const uint8_t* data, uint64_t n,
                                       uint64_t* pos, _CountingPhoton* out, uint64_t want) {
  uint32_t rec[kZpnDecodeBlock];
  int16_t res[kZpnDecodeBlock], chan[kZpnDecodeBlock];
  uint64_t mt[kZpnDecodeBlock];
  auto& i = s.info;
  const bool t8 = i.fifo_type == 8;
  uint64_t p = *pos, stored = 0;
  while (stored < want && p + 4 <= n) {
    uint64_t m = (n - p) / 4;
    if (m > want - stored) m = want - stored;
    if (m > uint64_t(kZpnDecodeBlock)) m = kZpnDecodeBlock;
    // The block two ahead is asked for from memory while this one is decoded.
    for (uint64_t k = 8 * kZpnDecodeBlock; k < 12 * kZpnDecodeBlock && p + k < n; k += 64)
      __builtin_prefetch(data + p + k);
    std::memcpy(rec, data + p, m * 4);
    if (kFile && !t8)  // files: the channel in bits 24 to 27
      for (uint64_t k = 0; k < m; ++k) rec[k] &= ~0x10000000u;
    int16_t started = 1;
    uint32_t seen = 0;
    if (t8) {
      decode_raw_photons_17bit(rec, m, &s.dec, 0, 0, 0, &started, &seen, 0, 0, res, mt, chan);
    } else {
      decode_raw_photons_20bit(rec, m, &s.dec, 0, 0, 0, &started, &seen, 0, 0, res, mt, chan);
    }
    const uint64_t offset = t8 ? i.start_offset : 0;
    for (uint64_t k = 0; k < m; ++k) {
      if (res[k] == -2) {
        ++i.gap_count;
      } else if (res[k] == 0) {
        stored += uint64_t(zpn_deliver_tdc(s, mt[k] + offset, chan[k], 0, out + stored));
      }
    }
    p += m * 4;
  }
  *pos = p;
  return stored;
}

// Decodes the whole records of data[*pos, n) until want photons are stored;
// *pos moves past every record consumed. Returns the photons stored.
template <int kFam, bool kFile>
inline uint64_t zpn_decode_run(ZpnStream& s, const uint8_t* data, uint64_t n, uint64_t* pos,
                               _CountingPhoton* out, uint64_t want) {
  constexpr uint64_t kRec = kFam == kFam48 ? 6 : 4;
  if constexpr (kFam == kFamTdc) {
    if (s.raw) return zpn_decode_run_raw_tdc<kFile>(s, data, n, pos, out, want);
  }
  uint64_t p = *pos, stored = 0;
  while (stored < want && p + kRec <= n) {
    stored += uint64_t(zpn_decode_one<kFam, kFile>(s, data + p, out + stored));
    p += kRec;
  }
  *pos = p;
  return stored;
}

// Runs a span through the decoder of the stream's format; kFile as above.
uint64_t zpn_decode_span(ZpnStream& s, bool file_rules, const uint8_t* data, uint64_t n, uint64_t* pos,
                         _CountingPhoton* out, uint64_t want);

}  // namespace qv
