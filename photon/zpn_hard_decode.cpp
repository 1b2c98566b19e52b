// Out-of-line access to the raw photon record decoders, and their block forms.
//
// A block is decoded in groups of 16 (AVX-512) or 8 (AVX2) records. Between
// two overflows a photon changes nothing in the state but the current
// position (and, on a channel still in an overflow state, that state), so a
// group of photons is computed side by side and the position taken from its
// last photon. The loops stop at the first record they cannot take (an
// overflow, upper-count, gap or filler record, a photon that cannot be placed
// in time, with AVX2 any photon on a channel still in an overflow state): the
// records before it are kept, it and the special records right after it go
// through the per-record decoder, and the loop starts again behind them.
// Without these instruction sets every record goes through the per-record
// decoder.
//
// The side-by-side loops return instead of calling the per-record decoder,
// so that no call stands inside them and their constants stay in registers.
#include "photon/zpn_hard_decode.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_DECODE_AVX2 1
// GCC 12's AVX-512 intrinsics initialise their "undefined" vectors from
// themselves, which its own uninitialised-use check then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#endif

namespace qv {

ZpnRecordDecoder zpn_decoder_for_layout(int bits) {
  switch (bits) {
    case 20:
      return &decode_raw_photon_20bit;
    case 17:
      return &decode_raw_photon_17bit;
    case 24:
      return &decode_raw_photon_24bit;
    default:
      return nullptr;
  }
}

namespace {

// The arguments of a block decoder that the per-record decoder takes as well.
struct Conditions {
  int16_t cond_active;
  uint32_t start_upper, start_lower;
  uint32_t or_mask, and_mask;
};

// Records [from, to) one by one through the per-record decoder, on local
// copies of the started flag and the seen mask.
template <auto Decode>
void decode_records(const uint32_t* records, size_t from, size_t to, ZpnDecodeState* st,
                    const Conditions& c, int16_t* started, uint32_t* seen, int16_t* result,
                    uint64_t* macro_time, int16_t* channel) {
  const Conditions k = c;
  int16_t is_started = *started;
  uint32_t seen_mask = *seen;
  for (size_t i = from; i < to; ++i) {
    uint64_t mt = 0;
    int16_t ch = -1;
    result[i] = Decode(records[i], st, k.cond_active, k.start_upper, k.start_lower, &is_started,
                       &seen_mask, k.or_mask, k.and_mask, &mt, &ch);
    macro_time[i] = mt;
    channel[i] = ch;
  }
  *started = is_started;
  *seen = seen_mask;
}

// The vector path works on 32-bit times: time = t + k * P - threshold stays
// within [0, 2^32) for every settled photon when threshold <= P and
// k_max * P + t_max < 2^32. Other sub-periods go record by record.
constexpr bool times_fit(uint32_t p, uint32_t threshold, uint32_t k_max, uint32_t t_max) {
  return p >= threshold && uint64_t{k_max} * p + t_max < (uint64_t{1} << 32);
}

// Records that are no photon of their layout.
constexpr bool special20(uint32_t w) { return (w & 0xFFFFF) == 0xFFFFF; }
constexpr bool special17(uint32_t w) { return (w & 0x1FFFF) == 0x1FFFF; }
constexpr bool special24(uint32_t w) { return (w >> 29) != 0; }

// The channel table of the 20-bit vector path: the overflow count plus 1 of
// a settled channel (state 0 or 3), 0 for a channel in state 1 or 2 (and for
// the count that has no successor in 32 bits), so one lookup answers both.
void fast_table20(const ZpnDecodeState& st, uint32_t* table) {
  for (int c = 0; c < kZpnDecodeChannels20; ++c) {
    const bool settled = st.chan_state[c] == 0 || st.chan_state[c] == 3;
    table[c] = (settled && st.chan_ovfl[c] != UINT32_MAX) ? st.chan_ovfl[c] + 1 : 0;
  }
}
// The 17-bit table: all ones for a channel not in state 0.
void fast_table17(const ZpnDecodeState& st, uint32_t* table) {
  for (int c = 0; c < kZpnDecodeChannels17; ++c) table[c] = st.chan_state[c] != 0 ? UINT32_MAX : 0;
  for (int c = kZpnDecodeChannels17; c < kZpnDecodeChannels20; ++c) table[c] = 0;
}
void no_table(const ZpnDecodeState&, uint32_t*) {}

// A side-by-side loop: decodes the groups of records[i, n) from i on while
// they are plain photons, and returns where it stopped (a group it cannot
// take, or fewer records left than a group).
using FastLoop = size_t (*)(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                            const uint32_t* table, int16_t* result, uint64_t* macro_time,
                            int16_t* channel);

#ifdef QV_DECODE_AVX2

// ---- 8 records side by side (AVX2) ------------------------------------------

#define QV_AVX2 [[gnu::target("avx2")]]

QV_AVX2 inline __m256i set8(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }

// The low 16 bits of eight 32-bit lanes whose values are below 2^16, stored
// in order.
QV_AVX2 inline void store16(int16_t* out, __m256i v) {
  const __m128i packed =
      _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
}

// Eight macro times time + M * upper in 64 bits, stored in order.
QV_AVX2 inline void store_macro_times8(uint64_t* out, __m256i time, __m256i upper, __m256i vm,
                                       __m256i low32) {
  const __m256i even = _mm256_add_epi64(_mm256_mul_epu32(upper, vm), _mm256_and_si256(time, low32));
  const __m256i odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(upper, 32), vm),
                                       _mm256_srli_epi64(time, 32));
  const __m256i a = _mm256_unpacklo_epi64(even, odd);  // 0 1 | 4 5
  const __m256i b = _mm256_unpackhi_epi64(even, odd);  // 2 3 | 6 7
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), _mm256_permute2x128_si256(a, b, 0x31));
}

QV_AVX2 inline __m256i load8(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QV_AVX2 inline uint32_t lane7(__m256i v) {
  return static_cast<uint32_t>(_mm256_extract_epi32(v, 7));
}
QV_AVX2 inline uint32_t lane8(__m256i v, unsigned k) {
  return static_cast<uint32_t>(
      _mm256_cvtsi256_si32(_mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(static_cast<int>(k)))));
}
// The lanes before the first one set in bad (8 when none is set).
QV_AVX2 inline unsigned good_lanes8(__m256i bad) {
  const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(bad)));
  return m ? static_cast<unsigned>(__builtin_ctz(m)) : 8u;
}

QV_AVX2 size_t fast20_avx2(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                           const uint32_t* table, int16_t* result, uint64_t* macro_time,
                           int16_t* channel) {
  const __m256i vp = set8(s->sub_period);
  const __m256i vm = _mm256_set1_epi64x(static_cast<long long>(s->mult));
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i zero = _mm256_setzero_si256(), ones = set8(UINT32_MAX), one = set8(1);
  const __m256i t_mask = set8(0xFFFFF), c_mask = set8(0x1F), h_mask = set8(0xF00000);
  const __m256i h7_mask = set8(0x700000), thr = set8(400), minus_thr = set8(-400u), eight = set8(8);
  const __m256i q0 = load8(table), q1 = load8(table + 8), q2 = load8(table + 16),
                q3 = load8(table + 24);
  __m256i last_time = zero, last_upper = zero;
  const size_t from = i;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = load8(records + i);
    const __m256i t = _mm256_and_si256(v, t_mask);
    const __m256i c = _mm256_and_si256(_mm256_srli_epi32(v, 24), c_mask);
    // The channel's table entry: four 8-entry lookups picked by bits 3 and 4.
    const __m256 sel3 = _mm256_castsi256_ps(_mm256_slli_epi32(c, 28));
    const __m256 sel4 = _mm256_castsi256_ps(_mm256_slli_epi32(c, 27));
    const __m256 e01 =
        _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(q0, c)),
                         _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(q1, c)), sel3);
    const __m256 e23 =
        _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(q2, c)),
                         _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(q3, c)), sel3);
    const __m256i entry = _mm256_castps_si256(_mm256_blendv_ps(e01, e23, sel4));
    const __m256i low = _mm256_cmpgt_epi32(thr, t);
    // prev: the last sub-period of the period before, one overflow back.
    const __m256i prev =
        _mm256_and_si256(low, _mm256_cmpeq_epi32(_mm256_and_si256(v, h_mask), zero));
    const __m256i bad = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi32(t, t_mask), _mm256_cmpeq_epi32(entry, zero)),
        _mm256_and_si256(prev, _mm256_cmpeq_epi32(entry, one)));
    // Lanes from the first bad one on are stored too, and decoded again after.
    const unsigned good = good_lanes8(bad);
    if (good == 0) break;
    const __m256i upper = _mm256_add_epi32(_mm256_add_epi32(entry, prev), ones);
    const __m256i h7 = _mm256_srli_epi32(_mm256_and_si256(v, h7_mask), 20);
    const __m256i wrap =
        _mm256_and_si256(_mm256_andnot_si256(_mm256_cmpgt_epi32(h7, zero), low), eight);
    const __m256i time = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(h7, wrap), vp),
                                          _mm256_add_epi32(t, minus_thr));
    store_macro_times8(macro_time + i, time, upper, vm, low32);
    store16(channel + i, c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(result + i), _mm_setzero_si128());
    if (good < 8) {
      s->lower = lane8(time, good - 1);
      s->upper = lane8(upper, good - 1);
      return i + good;
    }
    last_time = time;
    last_upper = upper;
  }
  if (i != from) {
    s->lower = lane7(last_time);
    s->upper = lane7(last_upper);
  }
  return i;
}

QV_AVX2 size_t fast17_avx2(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                           const uint32_t* table, int16_t* result, uint64_t* macro_time,
                           int16_t* channel) {
  const __m256i vp = set8(s->sub_period);
  const __m256i vm = _mm256_set1_epi64x(static_cast<long long>(s->mult));
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i offset = _mm256_set1_epi32(s->chan_offset);
  const __m256i zero = _mm256_setzero_si256(), ovfl = set8(s->common_ovfl);
  const __m256i t_mask = set8(0x1FFFF), c_mask = set8(0x7), h_mask = set8(0x1FE0000);
  const __m256i hm_mask = set8(0xFE0000), thr = set8(10000), minus_thr = set8(-10000u);
  const __m256i wrap_add = set8(0x80), low16 = set8(0xFFFF);
  const __m256i unsettled = load8(table);
  const __m256i no_ovfl = s->common_ovfl == 0 ? set8(UINT32_MAX) : zero;
  const int halve = s->half_res == 0 ? 1 : 0;
  __m256i last_time = zero, last_upper = zero;
  const size_t from = i;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = load8(records + i);
    const __m256i t = _mm256_and_si256(v, t_mask);
    const __m256i c = _mm256_and_si256(_mm256_srli_epi32(v, 25), c_mask);
    const __m256i low = _mm256_cmpgt_epi32(thr, t);
    const __m256i prev =
        _mm256_and_si256(low, _mm256_cmpeq_epi32(_mm256_and_si256(v, h_mask), zero));
    const __m256i bad = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi32(t, t_mask), _mm256_permutevar8x32_epi32(unsettled, c)),
        _mm256_and_si256(prev, no_ovfl));
    // Lanes from the first bad one on are stored too, and decoded again after.
    const unsigned good = good_lanes8(bad);
    if (good == 0) break;
    const __m256i upper = _mm256_add_epi32(ovfl, prev);
    const __m256i hm = _mm256_srli_epi32(_mm256_and_si256(v, hm_mask), 17);
    const __m256i wrap =
        _mm256_and_si256(_mm256_andnot_si256(_mm256_cmpgt_epi32(hm, zero), low), wrap_add);
    __m256i time = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(hm, wrap), vp),
                                    _mm256_add_epi32(t, minus_thr));
    time = _mm256_srl_epi32(time, _mm_cvtsi32_si128(halve));
    store_macro_times8(macro_time + i, time, upper, vm, low32);
    store16(channel + i, _mm256_and_si256(_mm256_add_epi32(c, offset), low16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(result + i), _mm_setzero_si128());
    if (good < 8) {
      s->lower = lane8(time, good - 1);
      s->upper = lane8(upper, good - 1);
      return i + good;
    }
    last_time = time;
    last_upper = upper;
  }
  if (i != from) {
    s->lower = lane7(last_time);
    s->upper = lane7(last_upper);
  }
  return i;
}

QV_AVX2 size_t fast24_avx2(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                           const uint32_t*, int16_t* result, uint64_t* macro_time,
                           int16_t* channel) {
  const __m256i base = _mm256_set1_epi64x(static_cast<long long>(uint64_t{s->upper} << 24));
  const __m256i t_mask = set8(0xFFFFFF);
  const size_t from = i;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = load8(records + i);
    // Photons have bits 29 to 31 clear.
    const unsigned good =
        good_lanes8(_mm256_cmpgt_epi32(_mm256_srli_epi32(v, 29), _mm256_setzero_si256()));
    if (good == 0) break;
    const __m256i t = _mm256_and_si256(v, t_mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(macro_time + i),
                        _mm256_add_epi64(base, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(t))));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(macro_time + i + 4),
        _mm256_add_epi64(base, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(t, 1))));
    store16(channel + i, _mm256_srli_epi32(v, 24));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(result + i), _mm_setzero_si128());
    if (good < 8) {
      s->lower = records[i + good - 1] & 0xFFFFFF;
      return i + good;
    }
  }
  if (i != from) s->lower = records[i - 1] & 0xFFFFFF;
  return i;
}

#undef QV_AVX2

// ---- 16 records side by side (AVX-512) --------------------------------------

#define QV_AVX512 [[gnu::target("avx512f")]]

QV_AVX512 inline __m512i set16(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }

// Sixteen macro times time + M * upper in 64 bits, stored in order.
QV_AVX512 inline void store_macro_times16(uint64_t* out, __m512i time, __m512i upper, __m512i vm) {
  const __m512i t0 = _mm512_cvtepu32_epi64(_mm512_castsi512_si256(time));
  const __m512i t1 = _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(time, 1));
  const __m512i u0 = _mm512_cvtepu32_epi64(_mm512_castsi512_si256(upper));
  const __m512i u1 = _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(upper, 1));
  _mm512_storeu_si512(out, _mm512_add_epi64(t0, _mm512_mul_epu32(u0, vm)));
  _mm512_storeu_si512(out + 8, _mm512_add_epi64(t1, _mm512_mul_epu32(u1, vm)));
}
QV_AVX512 inline uint32_t lane16(__m512i v, unsigned k) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(
      _mm512_castsi512_si128(_mm512_permutexvar_epi32(_mm512_set1_epi32(static_cast<int>(k)), v))));
}
inline unsigned good_lanes16(__mmask16 bad) {
  return bad ? static_cast<unsigned>(__builtin_ctz(bad)) : 16u;
}
QV_AVX512 inline uint32_t lane15(__m512i v) {
  return static_cast<uint32_t>(_mm_extract_epi32(_mm512_extracti32x4_epi32(v, 3), 3));
}

// Lanes on a channel still in overflow state 1 or 2: the photon belongs to
// the period before ("back") while its half of the sub-period range is the
// one before the overflow (state 1: the lower half, 2: the upper half; below
// the threshold also index 0, and for state 1 the first index of the upper
// half); the first photon past that settles the channel, and every later
// photon of the channel is decoded as settled. Earlier lanes of the same
// channel come from the conflict detection. The time is the settled one in
// every case.
struct Unsettled {
  __mmask16 back;     // lanes whose photon belongs to the period before
  __mmask16 settles;  // lanes whose photon settles its channel
};
[[gnu::target("avx512f,avx512cd")]] inline Unsettled unsettled_lanes(
    __mmask16 unsettled, __m512i state, __m512i v, __m512i c, __mmask16 low, __mmask16 prev,
    uint32_t half_bit, uint32_t index_mask) {
  const __mmask16 half = _mm512_test_epi32_mask(v, set16(half_bit));
  const __mmask16 first_upper =
      _mm512_mask_cmpeq_epi32_mask(low, _mm512_and_si512(v, set16(index_mask)), set16(half_bit));
  const __mmask16 s1 = _mm512_mask_cmpeq_epi32_mask(unsettled, state, set16(1));
  const __mmask16 s2 = _mm512_mask_cmpeq_epi32_mask(unsettled, state, set16(2));
  const __mmask16 before = (s1 & static_cast<__mmask16>(~half | first_upper)) |
                           (s2 & static_cast<__mmask16>(half | prev));
  const __mmask16 settles = unsettled & static_cast<__mmask16>(~before);
  const __m512i earlier = _mm512_conflict_epi32(c);  // lanes before with the same channel
  const __mmask16 settled_before = _mm512_mask_test_epi32_mask(unsettled, earlier, set16(settles));
  const __mmask16 still = unsettled & static_cast<__mmask16>(~settled_before);
  return {static_cast<__mmask16>(still & before), settles};
}

// The state codes of the 16-lane loops, which also take photons on channels
// still in state 1 or 2: 0 settled, 1, 2, or kOddState for a state they
// leave to the per-record decoder. `settled3`: state 3 counts as settled.
constexpr uint32_t kOddState = 0xFF;
QV_AVX512 inline __m512i state_codes(const uint16_t* states, bool settled3) {
  const __m512i k =
      _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(states)));
  const __mmask16 kept = _mm512_cmple_epu32_mask(k, set16(2));
  const __mmask16 as_settled = settled3 ? _mm512_cmpeq_epi32_mask(k, set16(3)) : 0;
  return _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(set16(kOddState), kept, k), as_settled,
                               _mm512_setzero_si512());
}

// The channels of the given lanes, one bit each.
QV_AVX512 inline uint32_t lane_channels(__mmask16 lanes, __m512i c) {
  alignas(64) uint32_t cs[16];
  _mm512_store_si512(cs, c);
  uint32_t bits = 0;
  for (unsigned m = lanes; m; m &= m - 1) bits |= uint32_t{1} << cs[__builtin_ctz(m)];
  return bits;
}

[[gnu::target("avx512f,avx512cd")]] size_t fast20_avx512(const uint32_t* records, size_t i,
                                                         size_t n, ZpnDecodeState* s,
                                                         const uint32_t*, int16_t* result,
                                                         uint64_t* macro_time, int16_t* channel) {
  const __m512i vp = set16(s->sub_period);
  const __m512i vm = _mm512_set1_epi64(static_cast<long long>(s->mult));
  const __m512i zero = _mm512_setzero_si512(), one = set16(1);
  const __m512i t_mask = set16(0xFFFFF), c_mask = set16(0x1F), h_mask = set16(0xF00000);
  const __m512i h7_mask = set16(0x700000), thr = set16(400), minus_thr = set16(-400u);
  const __m512i eight = set16(8), odd = set16(kOddState);
  const __m512i ovfl_lo = _mm512_loadu_si512(s->chan_ovfl);
  const __m512i ovfl_hi = _mm512_loadu_si512(s->chan_ovfl + 16);
  __m512i state_lo = state_codes(s->chan_state, true),
          state_hi = state_codes(s->chan_state + 16, true);
  __m512i last_time = zero, last_upper = zero;
  const size_t from = i;
  for (; i + 16 <= n; i += 16) {
    const __m512i v = _mm512_loadu_si512(records + i);
    const __m512i t = _mm512_and_si512(v, t_mask);
    const __m512i c = _mm512_and_si512(_mm512_srli_epi32(v, 24), c_mask);
    const __m512i ovfl = _mm512_permutex2var_epi32(ovfl_lo, c, ovfl_hi);
    const __m512i state = _mm512_permutex2var_epi32(state_lo, c, state_hi);
    const __mmask16 low = _mm512_cmplt_epu32_mask(t, thr);
    // prev: the last sub-period of the period before, one overflow back.
    const __mmask16 prev = _mm512_mask_testn_epi32_mask(low, v, h_mask);
    __mmask16 bad = _mm512_cmpeq_epi32_mask(t, t_mask) | _mm512_cmpeq_epi32_mask(state, odd) |
                    _mm512_mask_cmpeq_epi32_mask(prev, ovfl, zero);
    __mmask16 back = prev, settles = 0;
    const __mmask16 unsettled = _mm512_test_epi32_mask(state, state);
    if (unsettled) [[unlikely]] {
      const Unsettled u = unsettled_lanes(unsettled, state, v, c, low, prev, 0x800000, 0xF00000);
      back |= u.back;
      settles = u.settles;
    }
    // Lanes from the first bad one on are stored too, and decoded again after.
    const unsigned good = good_lanes16(bad);
    if (good == 0) break;
    const __m512i upper = _mm512_mask_sub_epi32(ovfl, back, ovfl, one);
    const __m512i h7 = _mm512_srli_epi32(_mm512_and_si512(v, h7_mask), 20);
    const __mmask16 wrap = _mm512_mask_testn_epi32_mask(low, v, h7_mask);
    const __m512i k = _mm512_mask_add_epi32(h7, wrap, h7, eight);
    const __m512i time =
        _mm512_add_epi32(_mm512_mullo_epi32(k, vp), _mm512_add_epi32(t, minus_thr));
    store_macro_times16(macro_time + i, time, upper, vm);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(channel + i), _mm512_cvtepi32_epi16(c));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(result + i), _mm256_setzero_si256());
    settles &= static_cast<__mmask16>((1u << good) - 1);
    if (settles) [[unlikely]] {
      const uint32_t bits = lane_channels(settles, c);
      for (uint32_t m = bits; m; m &= m - 1) s->chan_state[__builtin_ctz(m)] = 0;
      state_lo = _mm512_mask_mov_epi32(state_lo, static_cast<__mmask16>(bits), zero);
      state_hi = _mm512_mask_mov_epi32(state_hi, static_cast<__mmask16>(bits >> 16), zero);
    }
    if (good < 16) {
      s->lower = lane16(time, good - 1);
      s->upper = lane16(upper, good - 1);
      return i + good;
    }
    last_time = time;
    last_upper = upper;
  }
  if (i != from) {
    s->lower = lane15(last_time);
    s->upper = lane15(last_upper);
  }
  return i;
}

[[gnu::target("avx512f,avx512cd")]] size_t fast17_avx512(const uint32_t* records, size_t i,
                                                         size_t n, ZpnDecodeState* s,
                                                         const uint32_t*, int16_t* result,
                                                         uint64_t* macro_time, int16_t* channel) {
  const __m512i vp = set16(s->sub_period);
  const __m512i vm = _mm512_set1_epi64(static_cast<long long>(s->mult));
  // M * upper is M * count, less M for a photon of the period before.
  const __m512i base =
      _mm512_set1_epi64(static_cast<long long>(uint64_t{s->mult} * s->common_ovfl));
  const __m512i offset = _mm512_set1_epi32(s->chan_offset);
  const __m512i zero = _mm512_setzero_si512(), one = set16(1), ovfl = set16(s->common_ovfl);
  const __m512i t_mask = set16(0x1FFFF), c_mask = set16(0x7), h_mask = set16(0x1FE0000);
  const __m512i hm_mask = set16(0xFE0000), thr = set16(10000), minus_thr = set16(-10000u);
  const __m512i wrap_add = set16(0x80), odd = set16(kOddState);
  // Channels 8 to 15 do not occur.
  __m512i states = state_codes(s->chan_state, false);
  const __mmask16 no_ovfl = s->common_ovfl == 0 ? 0xFFFF : 0;
  const __m128i halve = _mm_cvtsi32_si128(s->half_res == 0 ? 1 : 0);
  __m512i last_time = zero, last_upper = zero;
  const size_t from = i;
  for (; i + 16 <= n; i += 16) {
    const __m512i v = _mm512_loadu_si512(records + i);
    const __m512i t = _mm512_and_si512(v, t_mask);
    const __m512i c = _mm512_and_si512(_mm512_srli_epi32(v, 25), c_mask);
    const __mmask16 low = _mm512_cmplt_epu32_mask(t, thr);
    const __mmask16 prev = _mm512_mask_testn_epi32_mask(low, v, h_mask);
    const __m512i state = _mm512_permutexvar_epi32(c, states);
    __mmask16 bad =
        _mm512_cmpeq_epi32_mask(t, t_mask) | _mm512_cmpeq_epi32_mask(state, odd) | (prev & no_ovfl);
    __mmask16 back = prev, settles = 0;
    const __mmask16 unsettled = _mm512_test_epi32_mask(state, state);
    if (unsettled) [[unlikely]] {
      const Unsettled u = unsettled_lanes(unsettled, state, v, c, low, prev, 0x1000000, 0x1FE0000);
      back |= u.back;
      settles = u.settles;
    }
    bad |= back & no_ovfl;  // no count to go back from: the per-record wrap-around
    const unsigned good = good_lanes16(bad);
    if (good == 0) break;
    const __m512i upper = _mm512_mask_sub_epi32(ovfl, back, ovfl, one);
    const __m512i hm = _mm512_srli_epi32(_mm512_and_si512(v, hm_mask), 17);
    const __mmask16 wrap = _mm512_mask_testn_epi32_mask(low, v, hm_mask);
    const __m512i k = _mm512_mask_add_epi32(hm, wrap, hm, wrap_add);
    __m512i time = _mm512_add_epi32(_mm512_mullo_epi32(k, vp), _mm512_add_epi32(t, minus_thr));
    time = _mm512_srl_epi32(time, halve);
    const __m512i t0 = _mm512_add_epi64(base, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(time)));
    const __m512i t1 =
        _mm512_add_epi64(base, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(time, 1)));
    _mm512_storeu_si512(macro_time + i,
                        _mm512_mask_sub_epi64(t0, static_cast<__mmask8>(back), t0, vm));
    _mm512_storeu_si512(macro_time + i + 8,
                        _mm512_mask_sub_epi64(t1, static_cast<__mmask8>(back >> 8), t1, vm));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(channel + i),
                        _mm512_cvtepi32_epi16(_mm512_add_epi32(c, offset)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(result + i), _mm256_setzero_si256());
    settles &= static_cast<__mmask16>((1u << good) - 1);
    if (settles) [[unlikely]] {
      const uint32_t bits = lane_channels(settles, c);
      for (uint32_t m = bits; m; m &= m - 1) s->chan_state[__builtin_ctz(m)] = 0;
      states = _mm512_mask_mov_epi32(states, static_cast<__mmask16>(bits), zero);
    }
    if (good < 16) {
      s->lower = lane16(time, good - 1);
      s->upper = lane16(upper, good - 1);
      return i + good;
    }
    last_time = time;
    last_upper = upper;
  }
  if (i != from) {
    s->lower = lane15(last_time);
    s->upper = lane15(last_upper);
  }
  return i;
}

QV_AVX512 size_t fast24_avx512(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                               const uint32_t*, int16_t* result, uint64_t* macro_time,
                               int16_t* channel) {
  const __m512i base = _mm512_set1_epi64(static_cast<long long>(uint64_t{s->upper} << 24));
  const __m512i special = set16(0xE0000000u), t_mask = set16(0xFFFFFF);
  const size_t from = i;
  for (; i + 16 <= n; i += 16) {
    const __m512i v = _mm512_loadu_si512(records + i);
    // Photons have bits 29 to 31 clear.
    const unsigned good = good_lanes16(_mm512_test_epi32_mask(v, special));
    if (good == 0) break;
    const __m512i t = _mm512_and_si512(v, t_mask);
    _mm512_storeu_si512(macro_time + i,
                        _mm512_add_epi64(base, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(t))));
    _mm512_storeu_si512(
        macro_time + i + 8,
        _mm512_add_epi64(base, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(t, 1))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(channel + i),
                        _mm512_cvtepi32_epi16(_mm512_srli_epi32(v, 24)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(result + i), _mm256_setzero_si256());
    if (good < 16) {
      s->lower = records[i + good - 1] & 0xFFFFFF;
      return i + good;
    }
  }
  if (i != from) s->lower = records[i - 1] & 0xFFFFFF;
  return i;
}

#undef QV_AVX512

// Side-by-side groups of `width` records where the loop takes them, the
// others record by record; the table of the loop is rebuilt from the state
// after every run that went record by record.
using TableFn = void (*)(const ZpnDecodeState&, uint32_t*);
template <auto Decode, auto Special>
void decode_vector(FastLoop fast, TableFn make_table, size_t width, const uint32_t* records,
                   size_t n, ZpnDecodeState* s, const Conditions& c, int16_t* started,
                   uint32_t* seen, int16_t* result, uint64_t* macro_time, int16_t* channel) {
  alignas(64) uint32_t table[kZpnDecodeChannels20];
  size_t i = 0;
  for (;;) {
    make_table(*s, table);
    const size_t at = fast(records, i, n, s, table, result, macro_time, channel);
    if (at + width > n) {
      i = at;
      break;
    }
    // The record the fast loop stopped at (a whole group when it made no
    // progress at all), and the special records right after it, so that a
    // run of special records costs one restart.
    size_t to = at == i ? at + width : at + 1;
    while (to < n && Special(records[to])) ++to;
    decode_records<Decode>(records, at, to, s, c, started, seen, result, macro_time, channel);
    i = to;
  }
  decode_records<Decode>(records, i, n, s, c, started, seen, result, macro_time, channel);
}

#else

constexpr FastLoop fast20_avx2 = nullptr, fast20_avx512 = nullptr;
constexpr FastLoop fast17_avx2 = nullptr, fast17_avx512 = nullptr;
constexpr FastLoop fast24_avx2 = nullptr, fast24_avx512 = nullptr;

#endif  // QV_DECODE_AVX2

// ---- path selection ---------------------------------------------------------

int best_path() {
#ifdef QV_DECODE_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd"))
    return kZpnBlockAvx512;
  if (__builtin_cpu_supports("avx2")) return kZpnBlockAvx2;
#endif
  return kZpnBlockRecords;
}
const int g_best_path = best_path();
std::atomic<int> g_path{g_best_path};

// Decodes a block: by the vector path in use when the conditions are off
// and the stream's constants allow it, else record by record.
template <auto Decode, auto Table, auto Special>
void decode_block(FastLoop fast_avx2, FastLoop fast_avx512, bool vector_ok, const uint32_t* records,
                  size_t n, ZpnDecodeState* st, const Conditions& c, int16_t* started,
                  uint32_t* seen, int16_t* result, uint64_t* macro_time, int16_t* channel) {
  // Blocks shorter than a group (the readers' last records) go record by record.
  const int path = (vector_ok && !c.cond_active && n >= 16) ? g_path.load(std::memory_order_relaxed)
                                                            : int{kZpnBlockRecords};
#ifdef QV_DECODE_AVX2
  if (path == kZpnBlockAvx512) {
    decode_vector<Decode, Special>(fast_avx512, &no_table, 16, records, n, st, c, started, seen,
                                   result, macro_time, channel);
  } else if (path == kZpnBlockAvx2) {
    decode_vector<Decode, Special>(fast_avx2, Table, 8, records, n, st, c, started, seen, result,
                                   macro_time, channel);
  } else
#endif
  {
    decode_records<Decode>(records, 0, n, st, c, started, seen, result, macro_time, channel);
  }
}

}  // namespace

int zpn_decode_block_path(int most) {
  const int p = most < kZpnBlockRecords ? kZpnBlockRecords
                : most < g_best_path    ? most
                                        : g_best_path;
  g_path.store(p, std::memory_order_relaxed);
  return p;
}

void decode_raw_photons_20bit(const uint32_t* records, size_t n, ZpnDecodeState* st,
                              int16_t cond_active, uint32_t start_upper, uint32_t start_lower,
                              int16_t* started, uint32_t* seen, uint32_t or_mask, uint32_t and_mask,
                              int16_t* result, uint64_t* macro_time, int16_t* channel) {
  decode_block<&decode_raw_photon_20bit, &fast_table20, &special20>(
      fast20_avx2, fast20_avx512, times_fit(st->sub_period, 400, 8, 0xFFFFE), records, n, st,
      Conditions{cond_active, start_upper, start_lower, or_mask, and_mask}, started, seen, result,
      macro_time, channel);
}

void decode_raw_photons_17bit(const uint32_t* records, size_t n, ZpnDecodeState* st,
                              int16_t cond_active, uint32_t start_upper, uint32_t start_lower,
                              int16_t* started, uint32_t* seen, uint32_t or_mask, uint32_t and_mask,
                              int16_t* result, uint64_t* macro_time, int16_t* channel) {
  decode_block<&decode_raw_photon_17bit, &fast_table17, &special17>(
      fast17_avx2, fast17_avx512, times_fit(st->sub_period, 10000, 128, 0x1FFFE), records, n, st,
      Conditions{cond_active, start_upper, start_lower, or_mask, and_mask}, started, seen, result,
      macro_time, channel);
}

void decode_raw_photons_24bit(const uint32_t* records, size_t n, ZpnDecodeState* st,
                              int16_t cond_active, uint32_t start_upper, uint32_t start_lower,
                              int16_t* started, uint32_t* seen, uint32_t or_mask, uint32_t and_mask,
                              int16_t* result, uint64_t* macro_time, int16_t* channel) {
  decode_block<&decode_raw_photon_24bit, &no_table, &special24>(
      fast24_avx2, fast24_avx512, true, records, n, st,
      Conditions{cond_active, start_upper, start_lower, or_mask, and_mask}, started, seen, result,
      macro_time, channel);
}

}  // namespace qv
