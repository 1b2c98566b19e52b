// The plain records of the photon-stream readers, eight at a time.
//
// A photon is 14 packed bytes (macro time, micro time and channel, flags),
// which no single scalar store writes. Here each photon is built in a
// 16-byte register (macro time, then micro time and channel, then zeros)
// and stored at its place: the two zero bytes past its end are the flags of
// the plain photon, or are overwritten by the next photon's store. The last
// photon of a group is stored two bytes early, shifted, so that no store
// reaches past the group.
#include "photon/zpn_stream_simd.h"

#include <cstring>

#include "photon/zpn_hard_decode.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_STREAM_AVX2 1
#include <immintrin.h>
#endif

namespace qv {

namespace {

// The scalar store of a photon, as the record decoders make it.
inline void put_one(_CountingPhoton* o, uint64_t mt, uint32_t mc) {
  auto* b = reinterpret_cast<uint8_t*>(o);
  const uint16_t f = 0;
  std::memcpy(b, &mt, 8);
  std::memcpy(b + 8, &mc, 4);
  std::memcpy(b + 12, &f, 2);
}

#ifdef QV_STREAM_AVX2

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool g_has_avx2 = has_avx2();

#pragma GCC push_options
#pragma GCC target("avx2")

// Eight photons from their macro times (two vectors of four 64-bit lanes,
// photons 0-3 and 4-7) and their micro-time-and-channel words (eight lanes).
inline void store8(_CountingPhoton* o, __m256i mt_a, __m256i mt_b, __m256i mc) {
  const __m256i mc_a = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(mc));
  const __m256i mc_b = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(mc, 1));
  // Lane halves: lo_a = photons 0 | 2, hi_a = 1 | 3; the same for b.
  const __m256i lo_a = _mm256_unpacklo_epi64(mt_a, mc_a), hi_a = _mm256_unpackhi_epi64(mt_a, mc_a);
  const __m256i lo_b = _mm256_unpacklo_epi64(mt_b, mc_b), hi_b = _mm256_unpackhi_epi64(mt_b, mc_b);
  auto* b = reinterpret_cast<uint8_t*>(o);
  auto st = [b](int k, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 14 * k), v); };
  st(0, _mm256_castsi256_si128(lo_a));
  st(1, _mm256_castsi256_si128(hi_a));
  st(2, _mm256_extracti128_si256(lo_a, 1));
  st(3, _mm256_extracti128_si256(hi_a, 1));
  st(4, _mm256_castsi256_si128(lo_b));
  st(5, _mm256_castsi256_si128(hi_b));
  st(6, _mm256_extracti128_si256(lo_b, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 14 * 7 - 2), _mm_slli_si128(_mm256_extracti128_si256(hi_b, 1), 2));
}

// The overflow counts after each of eight records: upper + the inclusive
// running sum of their overflow bits (0 or 1 per lane).
inline __m256i running_upper(__m256i ov, uint32_t upper) {
  ov = _mm256_add_epi32(ov, _mm256_slli_si256(ov, 4));
  ov = _mm256_add_epi32(ov, _mm256_slli_si256(ov, 8));
  const __m256i low_total = _mm256_shuffle_epi32(ov, 0xFF);
  ov = _mm256_add_epi32(ov, _mm256_permute2x128_si256(low_total, low_total, 0x08));
  return _mm256_add_epi32(ov, _mm256_set1_epi32(int(upper)));
}

// Macro times upper * range + lower of eight lanes, as two vectors of four.
inline void macro_times(__m256i upper, __m256i lower, __m256i range, __m256i* a, __m256i* b) {
  const __m256i ua = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(upper));
  const __m256i ub = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(upper, 1));
  const __m256i la = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(lower));
  const __m256i lb = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lower, 1));
  *a = _mm256_add_epi64(_mm256_mul_epu32(ua, range), la);
  *b = _mm256_add_epi64(_mm256_mul_epu32(ub, range), lb);
}

uint64_t plain32_avx2(const uint8_t* r, uint64_t m, uint32_t* upper_io, uint32_t* lower_io, uint32_t range,
                      _CountingPhoton* o) {
  uint32_t upper = *upper_io, lower = *lower_io;
  const __m256i bad = _mm256_set1_epi32(int(0xA0000000u)), one = _mm256_set1_epi32(1);
  const __m256i m12 = _mm256_set1_epi32(0xFFF), ch4 = _mm256_set1_epi32(0xF0000), ch5 = _mm256_set1_epi32(0x100000);
  const __m256i vrange = _mm256_set1_epi64x(int64_t(range));
  uint64_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 4 * k));
    if (!_mm256_testz_si256(v, bad)) break;
    const __m256i up = running_upper(_mm256_and_si256(_mm256_srli_epi32(v, 30), one), upper);
    const __m256i lo = _mm256_and_si256(v, m12);
    // 4095 - ADC, and the channel (bits 12-15, bit 28 adding 16) above it.
    const __m256i micro = _mm256_sub_epi32(m12, _mm256_and_si256(_mm256_srli_epi32(v, 16), m12));
    const __m256i chan = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(v, 4), ch4),
                                         _mm256_and_si256(_mm256_srli_epi32(v, 8), ch5));
    __m256i mt_a, mt_b;
    macro_times(up, lo, vrange, &mt_a, &mt_b);
    store8(o + k, mt_a, mt_b, _mm256_or_si256(micro, chan));
    upper = uint32_t(_mm256_extract_epi32(up, 7));
    lower = uint32_t(_mm256_extract_epi32(lo, 7));
  }
  *upper_io = upper;
  *lower_io = lower;
  return k;
}

uint64_t plain48_avx2(const uint8_t* r, uint64_t m, uint32_t* upper_io, uint32_t* lower_io, uint32_t range,
                      _CountingPhoton* o) {
  uint32_t upper = *upper_io, lower = *lower_io;
  // Per 128-bit half, two records at bytes 0 and 6: their words w0 | w1 << 16
  // (x) in dwords 0 and 1, their w2 (y) in dwords 2 and 3.
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, 3, 6, 7, 8, 9, 4, 5, -1, -1, 10, 11, -1, -1,  //
                                        0, 1, 2, 3, 6, 7, 8, 9, 4, 5, -1, -1, 10, 11, -1, -1);
  const __m256i bad = _mm256_set1_epi32(0x5000), one = _mm256_set1_epi32(1);
  const __m256i m12 = _mm256_set1_epi32(0xFFF), hi8 = _mm256_set1_epi32(0xFF0000);
  const __m256i vrange = _mm256_set1_epi64x(int64_t(range));
  uint64_t k = 0;
  for (; k + 9 <= m; k += 8) {
    const uint8_t* g = r + 6 * k;
    auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    // Records 0, 1 | 4, 5 and 2, 3 | 6, 7.
    const __m256i a = _mm256_shuffle_epi8(_mm256_set_m128i(ld(g + 24), ld(g)), pick);
    const __m256i b = _mm256_shuffle_epi8(_mm256_set_m128i(ld(g + 36), ld(g + 12)), pick);
    const __m256i x = _mm256_unpacklo_epi64(a, b), y = _mm256_unpackhi_epi64(a, b);
    if (!_mm256_testz_si256(x, bad)) break;
    const __m256i up = running_upper(_mm256_and_si256(_mm256_srli_epi32(x, 13), one), upper);
    const __m256i lo = _mm256_or_si256(_mm256_and_si256(x, hi8), y);
    const __m256i micro = _mm256_sub_epi32(m12, _mm256_and_si256(x, m12));
    const __m256i chan = _mm256_and_si256(_mm256_srli_epi32(x, 8), hi8);
    __m256i mt_a, mt_b;
    macro_times(up, lo, vrange, &mt_a, &mt_b);
    store8(o + k, mt_a, mt_b, _mm256_or_si256(micro, chan));
    upper = uint32_t(_mm256_extract_epi32(up, 7));
    lower = uint32_t(_mm256_extract_epi32(lo, 7));
  }
  *upper_io = upper;
  *lower_io = lower;
  return k;
}

uint64_t put_tdc_avx2(const uint64_t* mt, const int16_t* chan, const int16_t* res, uint64_t m, uint64_t offset,
                      _CountingPhoton* o, uint32_t* gaps) {
  const __m256i off = _mm256_set1_epi64x(int64_t(offset));
  uint64_t got = 0, k = 0;
  uint32_t g = 0;
  for (; k + 8 <= m; k += 8) {
    const __m128i rv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + k));
    if (_mm_testz_si128(rv, rv)) {
      const __m256i a = _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + k)), off);
      const __m256i b = _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + k + 4)), off);
      const __m256i c = _mm256_slli_epi32(
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chan + k))), 16);
      store8(o + got, a, b, c);
      got += 8;
      continue;
    }
    for (uint64_t j = k; j < k + 8; ++j) {
      put_one(o + got, mt[j] + offset, uint32_t(chan[j]) << 16);
      got += res[j] == 0 ? 1 : 0;
      g += res[j] == -2 ? 1 : 0;
    }
  }
  for (; k < m; ++k) {
    put_one(o + got, mt[k] + offset, uint32_t(chan[k]) << 16);
    got += res[k] == 0 ? 1 : 0;
    g += res[k] == -2 ? 1 : 0;
  }
  *gaps += g;
  return got;
}

#pragma GCC pop_options

#endif  // QV_STREAM_AVX2

}  // namespace

bool zpn_stream_vector() {
#ifdef QV_STREAM_AVX2
  return g_has_avx2 && zpn_decode_block_path_in_use() >= kZpnBlockAvx2;
#else
  return false;
#endif
}

uint64_t zpn_plain32_x8(const uint8_t* r, uint64_t m, uint32_t* upper, uint32_t* lower, uint32_t range,
                        _CountingPhoton* o) {
#ifdef QV_STREAM_AVX2
  return plain32_avx2(r, m, upper, lower, range, o);
#else
  (void)r, (void)m, (void)upper, (void)lower, (void)range, (void)o;
  return 0;
#endif
}

uint64_t zpn_plain48_x8(const uint8_t* r, uint64_t m, uint32_t* upper, uint32_t* lower, uint32_t range,
                        _CountingPhoton* o) {
#ifdef QV_STREAM_AVX2
  return plain48_avx2(r, m, upper, lower, range, o);
#else
  (void)r, (void)m, (void)upper, (void)lower, (void)range, (void)o;
  return 0;
#endif
}

uint64_t zpn_put_tdc(const uint64_t* mt, const int16_t* chan, const int16_t* res, uint64_t m, uint64_t offset,
                     _CountingPhoton* o, uint32_t* gaps) {
#ifdef QV_STREAM_AVX2
  if (zpn_stream_vector()) return put_tdc_avx2(mt, chan, res, m, offset, o, gaps);
#endif
  uint64_t got = 0;
  uint32_t g = 0;
  for (uint64_t k = 0; k < m; ++k) {
    put_one(o + got, mt[k] + offset, uint32_t(chan[k]) << 16);
    got += res[k] == 0 ? 1 : 0;
    g += res[k] == -2 ? 1 : 0;
  }
  *gaps += g;
  return got;
}

}  // namespace qv
