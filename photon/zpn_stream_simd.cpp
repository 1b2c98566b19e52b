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

#include "photon/zpn_simd.h"
#ifdef QV_ZPN_SIMD
#define QV_STREAM_AVX2 1
#endif

namespace qv {

namespace {

#ifdef QV_STREAM_AVX2

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool g_has_avx2 = has_avx2();

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
namespace avx2 {

// The shuffle unit is what bounds these loops, so they take as few shuffles
// as they can: the 64-bit lanes are split into even and odd photons with
// shifts and masks, the running overflow count comes from tables, and the
// high halves are stored straight from the registers.

// Inclusive running sums of the eight overflow bits of a mask, per lane,
// and the mask's total in every lane.
struct RunTables {
  alignas(32) uint32_t run[256][8];
  alignas(32) uint32_t total[9][8];
};
constexpr RunTables make_run_tables() {
  RunTables t{};
  for (int m = 0; m < 256; ++m) {
    uint32_t sum = 0;
    for (int l = 0; l < 8; ++l) {
      sum += (m >> l) & 1;
      t.run[m][l] = sum;
    }
  }
  for (int n = 0; n < 9; ++n)
    for (int l = 0; l < 8; ++l) t.total[n][l] = uint32_t(n);
  return t;
}
constexpr RunTables kRun = make_run_tables();

inline __m256i ld256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

inline void st16(uint8_t* b, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(b), v); }

// Photons 0 to 7 from the low halves of p04, p15, p26 and p37 (0 to 3) and
// their high halves (4 to 7), each as its 14 bytes and two zero bytes after
// them, stored in the order of their places: each store's zero bytes are
// overwritten by the next photon.
inline void put8(uint8_t* b, __m256i p04, __m256i p15, __m256i p26, __m256i p37) {
  st16(b, _mm256_castsi256_si128(p04));
  st16(b + 14, _mm256_castsi256_si128(p15));
  st16(b + 28, _mm256_castsi256_si128(p26));
  st16(b + 42, _mm256_castsi256_si128(p37));
  st16(b + 56, _mm256_extracti128_si256(p04, 1));
  st16(b + 70, _mm256_extracti128_si256(p15, 1));
  st16(b + 84, _mm256_extracti128_si256(p26, 1));
  // The last photon two bytes early, so that nothing is written past it:
  // the two bytes before it are the zero flags of photon 6.
  st16(b + 96, _mm_slli_si128(_mm256_extracti128_si256(p37, 1), 2));
}

// Eight photons from eight overflow counts, macro times within the overflow
// and micro-time-and-channel words (32-bit lanes): macro time upper * range
// + lower. The even lanes are used in place, the odd ones shifted down.
inline void store8(_CountingPhoton* o, __m256i upper, __m256i lower, __m256i mc, __m256i range) {
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i mt_even =
      _mm256_add_epi64(_mm256_mul_epu32(upper, range), _mm256_and_si256(lower, low32));
  const __m256i mt_odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(upper, 32), range),
                                          _mm256_srli_epi64(lower, 32));
  const __m256i mc_even = _mm256_and_si256(mc, low32), mc_odd = _mm256_srli_epi64(mc, 32);
  auto* b = reinterpret_cast<uint8_t*>(o);
  put8(b, _mm256_unpacklo_epi64(mt_even, mc_even), _mm256_unpacklo_epi64(mt_odd, mc_odd),
       _mm256_unpackhi_epi64(mt_even, mc_even), _mm256_unpackhi_epi64(mt_odd, mc_odd));
}

// The overflow counts after each of eight records whose overflow bits are
// the bits of mask: *upper (the count before them, in every lane) plus the
// running sum; *upper becomes the count after the last.
inline __m256i running_upper(unsigned mask, __m256i* upper) {
  const __m256i up =
      _mm256_add_epi32(*upper, _mm256_load_si256(reinterpret_cast<const __m256i*>(kRun.run[mask])));
  *upper = _mm256_add_epi32(
      *upper,
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kRun.total[__builtin_popcount(mask)])));
  return up;
}

// The sign bits of the eight lanes as a mask.
inline unsigned signs(__m256i v) { return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(v))); }

uint64_t plain32(const uint8_t* r, uint64_t m, uint32_t* upper_io, uint32_t* lower_io,
                 uint32_t range, _CountingPhoton* o) {
  __m256i upper = _mm256_set1_epi32(int(*upper_io));
  const __m256i m12 = _mm256_set1_epi32(0xFFF), ch4 = _mm256_set1_epi32(0xF0000),
                ch5 = _mm256_set1_epi32(0x100000);
  const __m256i vrange = _mm256_set1_epi64x(int64_t(range));
  uint64_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m256i v = ld256(r + 4 * k);
    // Invalid (bit 31) or gap (bit 29): not a plain photon.
    if (signs(_mm256_or_si256(v, _mm256_slli_epi32(v, 2))) != 0) break;
    const __m256i up = running_upper(signs(_mm256_slli_epi32(v, 1)), &upper);
    const __m256i lo = _mm256_and_si256(v, m12);
    // 4095 - ADC, and the channel (bits 12-15, bit 28 adding 16) above it.
    const __m256i micro = _mm256_sub_epi32(m12, _mm256_and_si256(_mm256_srli_epi32(v, 16), m12));
    const __m256i chan = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(v, 4), ch4),
                                         _mm256_and_si256(_mm256_srli_epi32(v, 8), ch5));
    store8(o + k, up, lo, _mm256_or_si256(micro, chan), vrange);
  }
  *upper_io = uint32_t(_mm256_cvtsi256_si32(upper));
  if (k > 0) {
    uint32_t w;
    std::memcpy(&w, r + 4 * (k - 1), 4);
    *lower_io = w & 0xFFF;
  }
  return k;
}

uint64_t plain48(const uint8_t* r, uint64_t m, uint32_t* upper_io, uint32_t* lower_io,
                 uint32_t range, _CountingPhoton* o) {
  __m256i upper = _mm256_set1_epi32(int(*upper_io));
  // Per 128-bit half, two records at bytes 0 and 6: their words w0 | w1 << 16
  // (x) in dwords 0 and 1, their w2 (y) in dwords 2 and 3.
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, 3, 6, 7, 8, 9, 4, 5, -1, -1, 10, 11, -1, -1,  //
                                        0, 1, 2, 3, 6, 7, 8, 9, 4, 5, -1, -1, 10, 11, -1, -1);
  const __m256i m12 = _mm256_set1_epi32(0xFFF), hi8 = _mm256_set1_epi32(0xFF0000);
  const __m256i vrange = _mm256_set1_epi64x(int64_t(range));
  uint64_t k = 0;
  for (; k + 9 <= m; k += 8) {
    const uint8_t* g = r + 6 * k;
    auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    // Records 0, 1 | 4, 5 and 2, 3 | 6, 7.
    const __m256i a = _mm256_shuffle_epi8(
        _mm256_inserti128_si256(_mm256_castsi128_si256(ld(g)), ld(g + 24), 1), pick);
    const __m256i b = _mm256_shuffle_epi8(
        _mm256_inserti128_si256(_mm256_castsi128_si256(ld(g + 12)), ld(g + 36), 1), pick);
    const __m256i x = _mm256_unpacklo_epi64(a, b), y = _mm256_unpackhi_epi64(a, b);
    // Invalid (bit 12) or gap (bit 14): not a plain photon.
    if (signs(_mm256_or_si256(_mm256_slli_epi32(x, 19), _mm256_slli_epi32(x, 17))) != 0) break;
    const __m256i up = running_upper(signs(_mm256_slli_epi32(x, 18)), &upper);
    const __m256i lo = _mm256_or_si256(_mm256_and_si256(x, hi8), y);
    const __m256i micro = _mm256_sub_epi32(m12, _mm256_and_si256(x, m12));
    const __m256i chan = _mm256_and_si256(_mm256_srli_epi32(x, 8), hi8);
    store8(o + k, up, lo, _mm256_or_si256(micro, chan), vrange);
  }
  *upper_io = uint32_t(_mm256_cvtsi256_si32(upper));
  if (k > 0) {
    uint16_t w1, w2;
    std::memcpy(&w1, r + 6 * (k - 1) + 2, 2);
    std::memcpy(&w2, r + 6 * (k - 1) + 4, 2);
    *lower_io = uint32_t(w1 & 0xFF) << 16 | w2;
  }
  return k;
}

}  // namespace avx2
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

uint64_t zpn_plain32_x8(const uint8_t* r, uint64_t m, uint32_t* upper, uint32_t* lower,
                        uint32_t range, _CountingPhoton* o) {
#ifdef QV_STREAM_AVX2
  if (zpn_stream_vector()) return avx2::plain32(r, m, upper, lower, range, o);
#endif
  (void)r, (void)m, (void)upper, (void)lower, (void)range, (void)o;
  return 0;
}

uint64_t zpn_plain48_x8(const uint8_t* r, uint64_t m, uint32_t* upper, uint32_t* lower,
                        uint32_t range, _CountingPhoton* o) {
#ifdef QV_STREAM_AVX2
  if (zpn_stream_vector()) return avx2::plain48(r, m, upper, lower, range, o);
#endif
  (void)r, (void)m, (void)upper, (void)lower, (void)range, (void)o;
  return 0;
}

}  // namespace qv
