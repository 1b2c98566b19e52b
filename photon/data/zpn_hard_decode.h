// Decoders of the raw 32-bit photon records of the two-TDC modules. Each
// call turns one record into a photon (channel and 64-bit macro time), a
// macro-time overflow or upper-count record, or a gap mark, and evaluates the
// start and stop conditions of the stream on the way.
//
// Results of every decoder:
//    0  a photon (macro time and channel are set)
//    1  the start condition has just been met (the started flag became 1)
//    2  the stop condition has just been met
//   -1  no photon (overflow, upper-count, filler or unknown record, or a photon
//       that cannot be placed in time)
//   -2  a gap record: data were lost here. The state is left untouched; the
//       caller counts the gap and goes on decoding.
//
// The decoders are defined inline here so that a caller that decodes record
// by record pays no call per record. The photon-stream reader takes the block
// forms further down, which decode runs of plain photons side by side.
#pragma once

#include <cstddef>
#include <cstdint>

// The decoders are inlined into the loop of their caller, whatever their size.
#if defined(__GNUC__)
#define QV_DECODE_INLINE [[gnu::always_inline]] inline
#else
#define QV_DECODE_INLINE inline
#endif

namespace qv {

struct _CountingPhoton;  // photon/data/zpn_stream.h

// Per-channel table sizes: the 20-bit layout carries 5 channel bits, the
// 17-bit layout 3.
inline constexpr int kZpnDecodeChannels20 = 32;
inline constexpr int kZpnDecodeChannels17 = 8;
// Macro-time ticks per sub-period of the 17-bit and 20-bit layouts.
inline constexpr uint32_t kZpnRawSubPeriod17 = 77760;
inline constexpr uint32_t kZpnRawSubPeriod20 = 399900;

// The stream state that the decoders keep. The stream reader that owns it
// sets the sub-period, the multiplier, the channel offset and the
// half-resolution switch when the stream is opened, and zeroes the rest.
struct ZpnDecodeState {
  int32_t chan_offset = 0;                         // added to the channel of the 17-bit layout
  uint32_t upper = 0;                              // current upper macro-time count
  uint32_t lower = 0;                              // last lower macro-time value
  uint32_t mult = 0;                               // M: macro-time units per upper count
  uint32_t sub_period = 0;                         // P: macro-time units per sub-period
  uint32_t common_ovfl = 0;                        // overflow counter of the 17-bit layout
  uint16_t chan_state[kZpnDecodeChannels20] = {};  // 0 settled, 1, 2 (3: as settled)
  uint32_t chan_ovfl[kZpnDecodeChannels20] = {};   // per-channel overflows (20-bit)
  int16_t half_res = 0;                            // 17-bit layout: 0 halves the time
};

namespace zpn_decode_detail {

// Channel bit of the seen mask; channels of 32 and more add nothing.
inline uint32_t channel_bit(int64_t channel) {
  return (channel >= 0 && channel < 32) ? (uint32_t{1} << channel) : 0u;
}

// The stop test of a started stream: the channel's bit joins the seen mask;
// 2 when that changed the mask and the mask now meets the any-channel mask or
// holds the whole all-channels mask, else 0.
inline int16_t stop_test(int64_t channel, uint32_t* seen, uint32_t or_mask, uint32_t and_mask) {
  const uint32_t before = *seen;
  const uint32_t now = before | channel_bit(channel);
  *seen = now;
  if (now != before && ((now & or_mask) != 0 || (now & and_mask) == and_mask)) return 2;
  return 0;
}

// The start test on the stream's current position.
inline bool start_reached(uint32_t upper, uint32_t lower, uint32_t start_upper,
                          uint32_t start_lower) {
  return start_upper < upper || (start_upper == upper && lower >= start_lower);
}

// Conditions after a special (overflow) record: 1 or 2 when one is met,
// else 0. `counter` is the overflow counter the start test also accepts.
inline int16_t special_condition(const ZpnDecodeState& st, int64_t channel, uint32_t counter,
                                 uint32_t start_upper, uint32_t start_lower, int16_t* started,
                                 uint32_t* seen, uint32_t or_mask, uint32_t and_mask) {
  if (*started) return stop_test(channel, seen, or_mask, and_mask);
  if (start_reached(st.upper, st.lower, start_upper, start_lower) || counter >= start_upper) {
    *started = 1;
    return 1;
  }
  return 0;
}

// Conditions after a photon: 1, 2 or 0 (a photon).
inline int16_t photon_condition(const ZpnDecodeState& st, int64_t channel, uint32_t start_upper,
                                uint32_t start_lower, int16_t* started, uint32_t* seen,
                                uint32_t or_mask, uint32_t and_mask) {
  if (*started) return stop_test(channel, seen, or_mask, and_mask);
  if (start_reached(st.upper, st.lower, start_upper, start_lower)) {
    *started = 1;
    return 1;
  }
  return 0;
}

}  // namespace zpn_decode_detail

// 20-bit layout: time in bits 0-19, sub-period index in bits 20-23 (bit 23 the
// half), channel in bits 24-28. Time 0xFFFFF marks a special record.
QV_DECODE_INLINE int16_t decode_raw_photon_20bit(uint32_t record, ZpnDecodeState* st,
                                                 int16_t cond_active, uint32_t start_upper,
                                                 uint32_t start_lower, int16_t* started,
                                                 uint32_t* seen, uint32_t or_mask,
                                                 uint32_t and_mask, uint64_t* macro_time,
                                                 int16_t* channel) {
  using namespace zpn_decode_detail;
  constexpr uint32_t kThreshold = 400;
  const uint32_t t = record & 0xFFFFF;
  const uint32_t h = (record >> 20) & 0xF;
  const uint32_t c = (record >> 24) & 0x1F;
  if (t == 0xFFFFF) [[unlikely]] {
    if (record == 0x0F0FFFFF) return -2;
    if ((h & 3) == 0) return -1;  // a special record of no known kind
    if (cond_active) {
      const int16_t r = special_condition(*st, c, st->chan_ovfl[c], start_upper, start_lower,
                                          started, seen, or_mask, and_mask);
      if (r != 0) return r;
    }
    ++st->chan_ovfl[c];
    st->chan_state[c] = static_cast<uint16_t>(h & 3);
    return -1;
  }
  const uint32_t ovfl = st->chan_ovfl[c];
  uint16_t& state = st->chan_state[c];
  const uint64_t p = st->sub_period;
  uint32_t upper = ovfl;
  uint64_t time;
  if (state == 0 || state == 3) [[likely]] {
    // Settled: the three cases below in one, without branches on the time.
    const bool low = t < kThreshold;
    const bool prev = low && h == 0;  // the last sub-period of the period before
    if (prev && ovfl == 0) return -1;
    upper = ovfl - (prev ? 1u : 0u);
    time = t + (h & 7) * p + ((low && (h & 7) == 0) ? 8 * p : 0) - kThreshold;
  } else if (t >= kThreshold) {
    if (state == 2) {
      if (h > 7)
        upper = ovfl - 1;
      else
        state = 0;
    } else if (state == 1) {
      if (h < 8)
        upper = ovfl - 1;
      else
        state = 0;
    }
    time = t - kThreshold + (h & 7) * p;
  } else if (h != 0) {
    if (state == 1) {
      if (h > 8)
        state = 0;
      else
        upper = ovfl - 1;
    }
    if (state == 2) {
      if (h > 7)
        upper = ovfl - 1;
      else
        state = 0;
    }
    time = t + p + ((h - 1) & 7) * p - kThreshold;
  } else {
    if (ovfl == 0) return -1;
    upper = ovfl - 1;
    time = t + p + 7 * p - kThreshold;
  }
  st->upper = upper;
  st->lower = static_cast<uint32_t>(time);
  *macro_time = time + uint64_t{st->mult} * upper;
  *channel = static_cast<int16_t>(c);
  if (cond_active)
    return photon_condition(*st, c, start_upper, start_lower, started, seen, or_mask, and_mask);
  return 0;
}

// 17-bit layout: time in bits 0-16, sub-period index in bits 17-24 (bit 24 the
// half), channel in bits 25-27 before the stream's channel offset.
QV_DECODE_INLINE int16_t decode_raw_photon_17bit(uint32_t record, ZpnDecodeState* st,
                                                 int16_t cond_active, uint32_t start_upper,
                                                 uint32_t start_lower, int16_t* started,
                                                 uint32_t* seen, uint32_t or_mask,
                                                 uint32_t and_mask, uint64_t* macro_time,
                                                 int16_t* channel) {
  using namespace zpn_decode_detail;
  constexpr uint32_t kThreshold = 10000;
  const uint32_t t = record & 0x1FFFF;
  const uint32_t h = (record >> 17) & 0xFF;
  const uint32_t c = (record >> 25) & 0x7;
  const int64_t out_channel = int64_t{c} + st->chan_offset;
  if (t == 0x1FFFF) [[unlikely]] {
    if (record == 0x0F01FFFF) return -2;
    uint16_t new_state;
    if (record == 0x0101FFFF)
      new_state = 1;
    else if (record == 0x0001FFFF)
      new_state = 2;
    else
      return -1;  // filler and special records of no known kind
    if (cond_active) {
      const int16_t r = special_condition(*st, out_channel, st->common_ovfl, start_upper,
                                          start_lower, started, seen, or_mask, and_mask);
      if (r != 0) return r;
    }
    ++st->common_ovfl;
    for (int i = 0; i < kZpnDecodeChannels17; ++i) st->chan_state[i] = new_state;
    return -1;
  }
  const uint32_t ovfl = st->common_ovfl;
  uint16_t& state = st->chan_state[c];
  const uint64_t p = st->sub_period;
  const bool half_clear = h < 0x80;
  uint32_t upper = ovfl;
  uint64_t time;
  if (state == 0) [[likely]] {
    // Settled: the three cases below in one, without branches on the time.
    const bool low = t < kThreshold;
    const bool prev = low && h == 0;  // the last sub-period of the period before
    if (prev && ovfl == 0) return -1;
    upper = ovfl - (prev ? 1u : 0u);
    time = t + (h & 0x7F) * p + ((low && (h & 0x7F) == 0) ? 0x80 * p : 0) - kThreshold;
  } else if (t > 9999) {
    if (state == 2) {
      if (half_clear)
        state = 0;
      else
        upper = ovfl - 1;
    } else if (state == 1) {
      if (half_clear)
        upper = ovfl - 1;
      else
        state = 0;
    }
    time = t - kThreshold + (h & 0x7F) * p;
  } else if (h != 0) {
    if (state == 1) {
      if (half_clear || h == 0x80)
        upper = ovfl - 1;
      else
        state = 0;
    }
    if (state == 2) {
      if (half_clear)
        state = 0;
      else
        upper = ovfl - 1;
    }
    time = t + p + ((h - 1) & 0x7F) * p - kThreshold;
  } else {
    if (ovfl == 0) return -1;
    upper = ovfl - 1;
    time = t + p + 0x7F * p - kThreshold;
  }
  if (st->half_res == 0) time >>= 1;
  st->upper = upper;
  st->lower = static_cast<uint32_t>(time);
  *macro_time = time + uint64_t{st->mult} * upper;
  *channel = static_cast<int16_t>(out_channel);
  if (cond_active)
    return photon_condition(*st, out_channel, start_upper, start_lower, started, seen, or_mask,
                            and_mask);
  return 0;
}

// 24-bit layout (converted records): bit 31 set is ignored; bit 30 alone marks
// an upper-count record (bits 0-29); otherwise a photon with its time in bits
// 0-23 and channel in bits 24-28, or a gap mark when bit 29 is set.
QV_DECODE_INLINE int16_t decode_raw_photon_24bit(uint32_t record, ZpnDecodeState* st,
                                                 int16_t cond_active, uint32_t start_upper,
                                                 uint32_t start_lower, int16_t* started,
                                                 uint32_t* seen, uint32_t or_mask,
                                                 uint32_t and_mask, uint64_t* macro_time,
                                                 int16_t* channel) {
  using namespace zpn_decode_detail;
  const uint32_t top = record >> 30;
  if (top == 1) {
    st->upper = record & 0x3FFFFFFF;
    if (cond_active && !*started && start_upper < st->upper) {
      *started = 1;
      return 1;
    }
    return -1;
  }
  if (top != 0) return -1;
  if (record & 0x20000000) return -2;
  const uint32_t t = record & 0xFFFFFF;
  const uint32_t c = (record >> 24) & 0x1F;
  st->lower = t;
  *macro_time = (uint64_t{st->upper} << 24) + t;
  *channel = static_cast<int16_t>(c);
  if (cond_active)
    return photon_condition(*st, c, start_upper, start_lower, started, seen, or_mask, and_mask);
  return 0;
}

// Block forms of the three decoders, for readers that decode many records at
// a time. Each decodes records[0, n) in order exactly as n calls of its
// per-record decoder with the same arguments would: result[i] is what call i
// returns; macro_time[i] and channel[i] are what call i writes to its outputs
// (the photon of results 0, 1 and 2), 0 and -1 where it writes nothing;
// *st, *started and *seen end as after the n calls. Runs of plain photons are
// decoded several records at a time where the processor allows it.
//
// A reader that stops once its output is full decodes at most as many
// records in one block as it can still take photons, since every record
// gives at most one photon and the state moves past every record decoded.
inline constexpr int kZpnDecodeBlock = 256;  // records per block of the readers

// A reader that copies blocks of 4-byte records out of a larger buffer asks
// for the block four ahead of the one it copies (at: that one's first byte;
// left: the bytes from there to the end of the data), into the second-level
// cache: requests into the first-level cache hold its fill buffers until the
// memory answers, and the loads of the block in hand wait behind them.
inline void zpn_ask_block_ahead(const uint8_t* at, size_t left) {
  constexpr size_t kBlockBytes = 4 * size_t{kZpnDecodeBlock};
  constexpr size_t kFrom = 4 * kBlockBytes;
  for (size_t k = kFrom; k < kFrom + kBlockBytes && k < left; k += 64)
    __builtin_prefetch(at + k, 0, 2);
}

void decode_raw_photons_20bit(const uint32_t* records, size_t n, ZpnDecodeState* st,
                              int16_t cond_active, uint32_t start_upper, uint32_t start_lower,
                              int16_t* started, uint32_t* seen, uint32_t or_mask, uint32_t and_mask,
                              int16_t* result, uint64_t* macro_time, int16_t* channel);
void decode_raw_photons_17bit(const uint32_t* records, size_t n, ZpnDecodeState* st,
                              int16_t cond_active, uint32_t start_upper, uint32_t start_lower,
                              int16_t* started, uint32_t* seen, uint32_t or_mask, uint32_t and_mask,
                              int16_t* result, uint64_t* macro_time, int16_t* channel);
void decode_raw_photons_24bit(const uint32_t* records, size_t n, ZpnDecodeState* st,
                              int16_t cond_active, uint32_t start_upper, uint32_t start_lower,
                              int16_t* started, uint32_t* seen, uint32_t or_mask, uint32_t and_mask,
                              int16_t* result, uint64_t* macro_time, int16_t* channel);

// The photon-stream form of the 20- and 17-bit block decoders, for a reader
// that delivers every photon as it is (no conditions): decodes records[0, n)
// as the block forms above do, and stores the photons (result 0) in order
// from out on, packed, with macro time plus `offset`, micro time 0, their
// channel and flags 0; the gap records (-2) are counted in *gaps, the other
// records give nothing. Returns the photons stored; out must have room for
// n photons, and what lies past the photons stored is scratch.
size_t decode_raw_photons_20bit_to(const uint32_t* records, size_t n, ZpnDecodeState* st,
                                   uint64_t offset, _CountingPhoton* out, uint32_t* gaps);
size_t decode_raw_photons_17bit_to(const uint32_t* records, size_t n, ZpnDecodeState* st,
                                   uint64_t offset, _CountingPhoton* out, uint32_t* gaps);

// The ways a block decoder can work; all give the same results. Records go
// one by one, eight side by side (AVX2) or sixteen (AVX-512).
enum ZpnBlockPath : int { kZpnBlockRecords = 0, kZpnBlockAvx2 = 1, kZpnBlockAvx512 = 2 };
// Uses the fastest path up to `most` that the processor has (at start: the
// fastest it has) and returns the path now in use. For tests and
// comparisons; not to be called while another thread decodes.
int zpn_decode_block_path(int most);
// The path in use now.
int zpn_decode_block_path_in_use();

// Out-of-line copies of the three decoders, for callers that pick one
// through a pointer.
using ZpnRecordDecoder = int16_t (*)(uint32_t, ZpnDecodeState*, int16_t, uint32_t, uint32_t,
                                     int16_t*, uint32_t*, uint32_t, uint32_t, uint64_t*, int16_t*);
ZpnRecordDecoder zpn_decoder_for_layout(int bits);

}  // namespace qv
