// The plain records of the photon-stream readers, eight or sixteen at a time.
//
// A photon is 14 packed bytes (macro time, micro time and channel, flags),
// which no single scalar store writes. Eight at a time (AVX2), the photons
// are put together in pairs, each pair in a 32-byte vector (28 bytes of
// photons, then four bytes that the next pair's store writes again), and
// stored whole: the stores of a loop that built each photon in a register
// of its own were what bounded it, one per photon. A loop leaves the last
// record it is given to the record decoder, so that the four bytes past its
// last pair fall on a slot of the array.
//
// Sixteen at a time (AVX-512 with byte permutes), the fields of the photons
// are worked out in 32-bit lanes and the photons put together by byte
// permutes from whole vectors: the stores, not the arithmetic, are what
// bounds these loops, so the photons go out as whole 64-byte lines where
// the array allows it.
#include "photon/data/zpn_stream_simd.h"

#include <algorithm>
#include <cstring>

#include "photon/data/zpn_hard_decode.h"
#include "photon/data/zpn_simd.h"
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

// How far ahead of the loops the records are asked for, in bytes (the
// records come from memory: without it the loops wait for their loads). The
// thirty-two-wide loops ask for one line in two (of each 128-byte pair the
// second comes with the first, to the second-level cache), which leaves more
// of the first-level fill buffers to the stores.
constexpr int kAhead = 4096;

QV_ZPN_TARGET_BEGIN("avx2")
namespace avx2 {

// The plain records' overflow periods are powers of two (2^12 ticks for the
// 32-bit records, 2^24 for the 48-bit ones). A group's macro times are the
// count of overflows before it times the period (64-bit lanes, kept from one
// group to the next) plus, per record, its overflows within the group times
// the period and its own macro time (32-bit lanes), both from a table
// indexed by the group's overflow bits.
struct RunStep {
  alignas(64) uint32_t run[8];  // inclusive running count, times the period
  uint64_t total[4];            // the group's count, times the period, in each lane
};
struct RunSteps {
  RunStep mask[256];
};
// Lane l holds record order[l] of the group.
constexpr RunSteps make_run_steps(int shift, const int (&order)[8]) {
  RunSteps t{};
  for (int m = 0; m < 256; ++m) {
    uint32_t sum = 0;
    for (int l = 0; l < 8; ++l) {
      uint32_t run = 0;
      for (int j = 0; j < 8; ++j) run += order[j] <= order[l] ? (m >> j) & 1 : 0;
      t.mask[m].run[l] = run << shift;
      sum += (m >> l) & 1;
    }
    for (int q = 0; q < 4; ++q) t.mask[m].total[q] = uint64_t{sum} << shift;
  }
  return t;
}
constexpr int kInOrder[8] = {0, 1, 2, 3, 4, 5, 6, 7};
// The 48-bit records as plain48 gathers them: the pairs 0 and 2, 1 and 3
// in the two halves.
constexpr int kHalvesOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
constexpr RunSteps kSteps12 = make_run_steps(12, kInOrder),
                   kSteps24 = make_run_steps(24, kHalvesOrder);

inline __m256i ld256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// The sign bits of the eight lanes as a mask.
inline unsigned signs(__m256i v) { return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(v))); }

// The macro times of eight records: *base (the overflows before them times
// the period, in every 64-bit lane) plus their offsets within the group
// (32-bit lanes: overflows times the period plus the macro time), even
// records in *even, odd ones in *odd; *base moves past the group.
inline void macro_times(const RunStep& step, __m256i lower, __m256i* base, __m256i* even,
                        __m256i* odd) {
  const __m256i off =
      _mm256_add_epi32(lower, _mm256_load_si256(reinterpret_cast<const __m256i*>(step.run)));
  *even = _mm256_add_epi64(*base, _mm256_and_si256(off, _mm256_set1_epi64x(0xFFFFFFFF)));
  *odd = _mm256_add_epi64(*base, _mm256_srli_epi64(off, 32));
  *base = _mm256_add_epi64(*base, _mm256_load_si256(reinterpret_cast<const __m256i*>(step.total)));
}

// Eight photons, as four pairs of 28 bytes, each stored as a whole 32-byte
// vector (the photons in order, then four zero bytes): the four bytes past a
// pair are the next pair's, which its own store writes again; past the last
// pair they fall on the slot of the photon after the eight, which the
// caller must leave room for. From the macro times of the even and the odd
// photons (64-bit lanes), the even photons' micro-time-and-channel words
// (the low 32 bits of each 64-bit lane of mc), the odd photons' micro times
// (bits 48-63 of each lane, zeros below) and their channels (bits 0-15,
// zeros above).
//
// A pair's four 64-bit words: the first macro time; the first micro time
// and channel, its zero flags and the low 16 bits of the second macro time;
// the rest of the second macro time and its micro time; its channel, zero
// flags and four zero bytes. The even and odd lanes give one pair per 64-bit
// lane, so that only the final step crosses the 128-bit halves. The records
// are in order, or (kByHalves) with pairs 0 and 2 in the low half, 1 and 3
// in the high one.
template <bool kByHalves>
inline void store_pairs(uint8_t* b, __m256i mt_even, __m256i mt_odd, __m256i mc, __m256i micro_odd,
                        __m256i chan_odd) {
  const __m256i q1 = _mm256_blend_epi32(mc, _mm256_slli_epi64(mt_odd, 48), 0xAA);
  const __m256i q2 = _mm256_or_si256(_mm256_srli_epi64(mt_odd, 16), micro_odd);
  const __m256i q3 = chan_odd;
  // The first 16 bytes and the last 16 of the pairs in 64-bit lanes 0 and
  // 2 (in the low and the high half), and of those in lanes 1 and 3.
  const __m256i first02 = _mm256_unpacklo_epi64(mt_even, q1),
                last02 = _mm256_unpacklo_epi64(q2, q3);
  const __m256i first13 = _mm256_unpackhi_epi64(mt_even, q1),
                last13 = _mm256_unpackhi_epi64(q2, q3);
  const auto st = [b](int pair, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 28 * pair), v);
  };
  const __m256i low02 = _mm256_inserti128_si256(first02, _mm256_castsi256_si128(last02), 1);
  const __m256i low13 = _mm256_inserti128_si256(first13, _mm256_castsi256_si128(last13), 1);
  const __m256i high02 = _mm256_permute2x128_si256(first02, last02, 0x31);
  const __m256i high13 = _mm256_permute2x128_si256(first13, last13, 0x31);
  // In the pairs' order, so that each store writes the bytes the one
  // before it left.
  st(0, low02);
  st(1, kByHalves ? high02 : low13);
  st(2, kByHalves ? low13 : high02);
  st(3, high13);
}

// At most the records that cannot carry the 32-bit overflow count past its
// wrap (the record decoder takes those).
inline uint64_t before_wrap(uint32_t upper, uint64_t m) {
  return std::min<uint64_t>(m, 0xFFFFFFFFu - upper);
}

// The loops below leave the last record of r[0, m) to the record decoder,
// since their stores reach four bytes into the slot after a group.

uint64_t plain32(const uint8_t* r, uint64_t m, uint32_t* upper_io, uint32_t* lower_io,
                 uint32_t range, _CountingPhoton* o) {
  if (range != 4096u) return 0;
  m = before_wrap(*upper_io, m);
  __m256i base = _mm256_set1_epi64x(int64_t(uint64_t{*upper_io} << 12));
  const __m256i m12 = _mm256_set1_epi32(0xFFF), keep = _mm256_set1_epi32(0x100FFF);
  // Per record, the bytes of the ADC (bits 16-27) as a 16-bit word, then
  // byte 3 (bit 28 as bit 20 of the lane) and byte 1 (the channel bits 12-15
  // as bits 28-31).
  const __m256i pick = _mm256_setr_epi8(2, 3, 3, 1, 6, 7, 7, 5, 10, 11, 11, 9, 14, 15, 15, 13,  //
                                        2, 3, 3, 1, 6, 7, 7, 5, 10, 11, 11, 9, 14, 15, 15, 13);
  const __m256i chan_low = _mm256_set1_epi32(16 << 16);  // bits 28-31 to 16-19, by a high product
  const __m256i micro_high = _mm256_set1_epi64x(int64_t{0x0FFF} << 48);
  // Invalid (bit 31) or gap (bit 29): not a plain photon.
  const __m256i bad = _mm256_set1_epi32(int(0xA0000000u));
  const auto eight = [&](__m256i v, _CountingPhoton* at) {
    __m256i even, odd;
    // The overflow bits (30) as signs.
    macro_times(kSteps12.mask[signs(_mm256_add_epi32(v, v))], _mm256_and_si256(v, m12), &base,
                &even, &odd);
    // 4095 - ADC, and the channel (bits 12-15, bit 28 adding 16) above it.
    const __m256i w = _mm256_shuffle_epi8(v, pick);
    const __m256i mc = _mm256_or_si256(_mm256_and_si256(_mm256_xor_si256(w, m12), keep),
                                       _mm256_mulhi_epu16(w, chan_low));
    store_pairs<false>(reinterpret_cast<uint8_t*>(at), even, odd, mc,
                       _mm256_andnot_si256(v, micro_high), _mm256_srli_epi64(mc, 48));
  };
  uint64_t k = 0;
  // A line of records (sixteen) at a time, with one test for all of them;
  // where one of them is not plain, the groups of eight below take the
  // plain group before it.
  for (; k + 17 <= m; k += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(r + 4 * k + kAhead), _MM_HINT_T0);
    const __m256i v0 = ld256(r + 4 * k), v1 = ld256(r + 4 * k + 32);
    if (!_mm256_testz_si256(_mm256_or_si256(v0, v1), bad)) break;
    eight(v0, o + k);
    eight(v1, o + k + 8);
  }
  for (; k + 9 <= m; k += 8) {
    const __m256i v = ld256(r + 4 * k);
    if (!_mm256_testz_si256(v, bad)) break;
    eight(v, o + k);
  }
  *upper_io = uint32_t(uint64_t(_mm256_cvtsi256_si32(_mm256_srli_epi64(base, 12))));
  if (k > 0) {
    uint32_t w;
    std::memcpy(&w, r + 4 * (k - 1), 4);
    *lower_io = w & 0xFFF;
  }
  return k;
}

uint64_t plain48(const uint8_t* r, uint64_t m, uint32_t* upper_io, uint32_t* lower_io,
                 uint32_t range, _CountingPhoton* o) {
  if (range != (1u << 24)) return 0;
  m = before_wrap(*upper_io, m);
  __m256i base = _mm256_set1_epi64x(int64_t(uint64_t{*upper_io} << 24));
  // Two records per 128-bit half (words w0, w1, w2): w0, the channel (the
  // high byte of w1) and the high byte of w0 again for the first, the
  // channel, a zero byte and w0 for the second (in each the overflow bit 13
  // of w0 is bit 29 of the lane); then for each its macro time (w2 and the
  // low byte of w1). The records at bytes 4 and 10 of the low half, 0 and 6
  // of the high one.
  const __m256i pick = _mm256_setr_epi8(4, 5, 7, 5, 13, -1, 10, 11, 8, 9, 6, -1, 14, 15, 12, -1,  //
                                        0, 1, 3, 1, 9, -1, 6, 7, 4, 5, 2, -1, 10, 11, 8, -1);
  // The low half of the first group, from the records' first byte on.
  const __m256i pick_first =
      _mm256_setr_epi8(0, 1, 3, 1, 9, -1, 6, 7, 4, 5, 2, -1, 10, 11, 8, -1,  //
                       0, 1, 3, 1, 9, -1, 6, 7, 4, 5, 2, -1, 10, 11, 8, -1);
  // Per 64-bit lane, first the even record's 32 bits, then the odd one's:
  // 4095 - ADC and the channel above it, the odd channel alone.
  const __m256i flip = _mm256_set1_epi64x(0xFFF), keep = _mm256_set1_epi64x(0xFF00FF0FFF);
  const __m256i micro_high = _mm256_set1_epi64x(int64_t{0x0FFF} << 48);
  // Invalid (bit 12) or gap (bit 14) of w0: not a plain photon.
  const __m256i bad = _mm256_set1_epi64x(0x5000000000005000);
  // The overflow bits as signs: the lanes' high 16 bits times 4.
  const __m256i by4 = _mm256_set1_epi32(0x40001);
  // The words of the eight records at g, records 0, 1, 4, 5 | 2, 3, 6, 7
  // (which reads 4 bytes before them, except at r, and 4 past them).
  const auto words = [&](const uint8_t* g, __m256i* x, __m256i* t) {
    const __m256i a =
        g != r ? _mm256_shuffle_epi8(ld256(g - 4), pick)
               : _mm256_shuffle_epi8(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(g + 12),
                                                         reinterpret_cast<const __m128i*>(g)),
                                     pick_first);
    const __m256i b = _mm256_shuffle_epi8(ld256(g + 20), pick);
    *x = _mm256_unpacklo_epi64(a, b);
    *t = _mm256_unpackhi_epi64(a, b);
  };
  const auto eight = [&](__m256i x, __m256i t, _CountingPhoton* at) {
    __m256i even, odd;
    macro_times(kSteps24.mask[signs(_mm256_mullo_epi16(x, by4))], t, &base, &even, &odd);
    const __m256i mc = _mm256_and_si256(_mm256_xor_si256(x, flip), keep);
    store_pairs<true>(reinterpret_cast<uint8_t*>(at), even, odd, mc,
                      _mm256_andnot_si256(x, micro_high), _mm256_srli_epi64(mc, 32));
  };
  uint64_t k = 0;
  // Sixteen at a time with one test for all of them, as in plain32.
  for (; k + 17 <= m; k += 16) {
    const uint8_t* g = r + 6 * k;
    _mm_prefetch(reinterpret_cast<const char*>(g + kAhead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(g + kAhead + 64), _MM_HINT_T0);
    __m256i x0, t0, x1, t1;
    words(g, &x0, &t0);
    words(g + 48, &x1, &t1);
    if (!_mm256_testz_si256(_mm256_or_si256(x0, x1), bad)) break;
    eight(x0, t0, o + k);
    eight(x1, t1, o + k + 8);
  }
  for (; k + 9 <= m; k += 8) {
    __m256i x, t;
    words(r + 6 * k, &x, &t);
    if (!_mm256_testz_si256(x, bad)) break;
    eight(x, t, o + k);
  }
  *upper_io = uint32_t(uint64_t(_mm256_cvtsi256_si32(_mm256_srli_epi64(base, 24))));
  if (k > 0) {
    uint16_t w1, w2;
    std::memcpy(&w1, r + 6 * (k - 1) + 2, 2);
    std::memcpy(&w2, r + 6 * (k - 1) + 4, 2);
    *lower_io = uint32_t(w1 & 0xFF) << 16 | w2;
  }
  return k;
}

}  // namespace avx2
QV_ZPN_TARGET_END

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vpopcntdq");
}
const bool g_has_avx512 = has_avx512();

// The sixteen-wide loops: sixteen records in one 64-byte vector; their
// photons (224 bytes) are put together by byte permutes from two or three
// vectors and stored as three and a half whole vectors.
namespace avx512_tables {

// Photon p of a group at byte 14 p, in two forms.
//  - Packed, while every macro time of the call is below 2^40: photons 0 to
//    7 (and 8 to 15) in one vector, per 64-bit lane the low 32 bits of the
//    macro time, then the micro time (2 bytes), the channel (1) and bits
//    32-39 of the macro time (1). Four photons (56 bytes) from one such
//    vector: quad[h] for photons 4 h to 4 h + 3 of the vector, last for
//    bytes 48 to 111 of the vector's photons (photon 3 from byte 6 on, 4 to
//    7); the bytes not kept are zero (flags, the high bytes).
//  - Wide: the 64-bit macro times of photons 0 to 7 (lo) or 8 to 15 (hi),
//    and the micro-time-and-channel words (mc, top byte zero, which gives
//    the zero bytes) for output vector j (bytes 64 j to 64 j + 63); vector 1
//    takes from all three.
// The byte of a photon's 64-bit lane in the packed form (low macro time,
// micro time, channel, macro-time bits 32-39) that gives byte f of the
// photon; -1: a zero byte.
constexpr int pair_byte(int f) { return f < 4 ? f : f == 4 ? 7 : f >= 8 && f < 11 ? f - 4 : -1; }

struct OutTables {
  alignas(64) uint8_t quad[2][64];
  alignas(64) uint8_t last[64];
  alignas(64) uint8_t lo_mc[2][64];  // lo (0-63) and mc (64-127)
  alignas(64) uint8_t hi_mc[4][64];  // hi (0-63) and mc (64-127)
  alignas(64) uint32_t pair[2][16];  // dwords 0-7 (8-15) of two vectors, interleaved
  uint64_t quad_keep, last_keep;     // the bytes that are not zero
  uint64_t from_hi1;                 // the bytes of vector 1 taken from hi
};
constexpr OutTables make_out_tables() {
  OutTables t{};
  t.quad_keep = t.from_hi1 = 0;
  t.last_keep = 0;
  for (int h = 0; h < 3; ++h) {
    for (int i = 0; i < 64; ++i) {
      // Byte b of the vector's eight photons.
      const int b = h < 2 ? 56 * h + i : 48 + i, q = b / 14, f = b % 14, at = 8 * q;
      const int x = (h < 2 && i >= 56) || pair_byte(f) < 0 ? -1 : at + pair_byte(f);
      (h < 2 ? t.quad[h][i] : t.last[i]) = uint8_t(x < 0 ? 0 : x);
      if (x >= 0 && h == 0) t.quad_keep |= uint64_t{1} << i;
      if (x >= 0 && h == 2) t.last_keep |= uint64_t{1} << i;
    }
  }
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 64; ++i) {
      const int b = 64 * j + i, p = b / 14, f = b % 14;
      uint8_t lo = 64 + 3, hi = 64 + 3;  // 64 + 3: a zero byte of mc
      if (b >= 224) {
      } else if (f < 8) {
        if (p < 8) {
          lo = uint8_t(8 * p + f);
        } else {
          hi = uint8_t(8 * (p - 8) + f);
          if (j == 1) t.from_hi1 |= uint64_t{1} << i;
        }
      } else if (f < 12) {
        lo = hi = uint8_t(64 + 4 * p + f - 8);
      }
      if (j < 2) t.lo_mc[j][i] = lo;
      t.hi_mc[j][i] = hi;
    }
  }
  for (int h = 0; h < 2; ++h)
    for (int l = 0; l < 16; ++l) t.pair[h][l] = uint32_t(8 * h + l / 2 + (l & 1) * 16);
  return t;
}
constexpr OutTables kOut = make_out_tables();

// Thirty-two photons (448 bytes, seven whole 64-byte lines) from four vectors
// of eight in the packed form: output vector j from vector j / 2 alone (j
// even) or with the next one (odd, indices 64 and up).
struct LineTables {
  alignas(64) uint8_t idx[7][64];
  uint64_t keep[7];  // the bytes that are not zero
};
constexpr LineTables make_line_tables() {
  LineTables t{};
  for (int j = 0; j < 7; ++j) {
    t.keep[j] = 0;
    for (int i = 0; i < 64; ++i) {
      const int b = 64 * j + i, p = b / 14, f = b % 14, at = 64 * (p / 8 - j / 2) + 8 * (p % 8);
      t.idx[j][i] = uint8_t(pair_byte(f) < 0 ? 0 : at + pair_byte(f));
      if (pair_byte(f) >= 0) t.keep[j] |= uint64_t{1} << i;
    }
  }
  return t;
}
constexpr LineTables kLines = make_line_tables();

// Lane l keeps the overflow bits of records 0 to l; all lanes of total[n]
// are n.
struct CountTables {
  alignas(64) uint32_t upto[16];
  alignas(64) uint32_t total[17][16];
};
constexpr CountTables make_count_tables() {
  CountTables t{};
  for (int l = 0; l < 16; ++l) t.upto[l] = (2u << l) - 1;
  for (int n = 0; n < 17; ++n)
    for (int l = 0; l < 16; ++l) t.total[n][l] = uint32_t(n);
  return t;
}
constexpr CountTables kCount = make_count_tables();

// The fields of the records, as byte selections.
//  - FIFO type 4: per 32-bit record of each 64-bit lane, bits 16-23, 24-31
//    and 12-19 (the ADC and the low channel bits) as bytes 0, 1 and 2.
//  - FIFO type 2, 16 records in 96 bytes (the first 64 in one vector, the
//    last 64 in another, indices 64 and up), per 32-bit lane: w0 and the
//    channel byte of w1, and the 24 bits of macro time (w2 and the low byte
//    of w1), byte 3 left zero.
struct RecordTables {
  alignas(64) uint8_t fields32[64];
  alignas(64) uint8_t flags_chan48[64];
  alignas(64) uint8_t macro48[64];
};
constexpr RecordTables make_record_tables() {
  RecordTables t{};
  for (int q = 0; q < 8; ++q) {
    const uint8_t f[8] = {16, 24, 12, 0, 48, 56, 44, 32};
    for (int i = 0; i < 8; ++i) t.fields32[8 * q + i] = f[i];
  }
  // Byte b of the group: the first vector holds 0-63, the second 32-95.
  auto at = [](int b) { return uint8_t(b < 64 ? b : b - 32 + 64); };
  for (int k = 0; k < 16; ++k) {
    const uint8_t fc[4] = {at(6 * k), at(6 * k + 1), at(6 * k + 3), 0};
    const uint8_t mt[4] = {at(6 * k + 4), at(6 * k + 5), at(6 * k + 2), 0};
    for (int i = 0; i < 4; ++i) {
      t.flags_chan48[4 * k + i] = fc[i];
      t.macro48[4 * k + i] = mt[i];
    }
  }
  return t;
}
constexpr RecordTables kRecords = make_record_tables();

}  // namespace avx512_tables

QV_ZPN_TARGET_BEGIN("avx512f,avx512bw,avx512vl,avx512vbmi,avx512cd,avx512vpopcntdq,avx2,popcnt")
namespace avx512 {

using namespace avx512_tables;

inline __m512i ld512(const void* p) { return _mm512_loadu_si512(p); }
inline __m512i lda512(const void* p) { return _mm512_load_si512(p); }
inline __m512i bcast(uint32_t v) { return _mm512_set1_epi32(int(v)); }

// The overflow counts after each of sixteen records whose overflow bits are
// the bits of mask: *upper (the count before them, in every lane) plus the
// running sum; *upper becomes the count after the last.
inline __m512i running_upper(__mmask16 mask, __m512i* upper) {
  const __m512i run =
      _mm512_popcnt_epi32(_mm512_and_si512(_mm512_broadcastmw_epi32(mask), lda512(kCount.upto)));
  const __m512i up = _mm512_add_epi32(*upper, run);
  *upper = _mm512_add_epi32(*upper, lda512(kCount.total[__builtin_popcount(mask)]));
  return up;
}

// A value the compiler is to hold in a register through a loop: it cannot
// see through the empty statement, so it does not build the value again on
// every pass (GCC would, from an immediate, on the shuffle port).
template <typename T>
inline T held(T v) {
  if constexpr (sizeof(T) == 8)
    asm("" : "+k"(v));
  else
    asm("" : "+v"(v));
  return v;
}

// The constants of the loops over a range 2^s, each in a register.
struct Consts {
  __m512i shift, wide, packed;  // s; 32 - s; s - 8, bits 32-39 of the macro time to the top byte
  __m512i top, m12, bad, ovfl, fields, keep, chan4;
  __m512i pair_lo, pair_hi, out0, out1, out2, out3;
  __mmask64 keep0, keep_last;
};
inline Consts consts(int s, bool packed, bool rec48) {
  Consts c;
  c.shift = held(bcast(uint32_t(s)));
  c.wide = held(bcast(uint32_t(32 - s)));
  c.packed = held(bcast(uint32_t(s - 8)));
  c.top = held(bcast(0xFF000000u));
  c.m12 = held(bcast(0xFFF));
  c.bad = held(bcast(rec48 ? 0x5000 : 0xA0000000u));
  c.ovfl = held(bcast(rec48 ? 0x2000 : 0x40000000));
  c.fields = held(lda512(rec48 ? kRecords.flags_chan48 : kRecords.fields32));
  c.keep = held(rec48 ? lda512(kRecords.macro48) : bcast(0xF0FFF));
  c.chan4 = held(bcast(rec48 ? 0xFF0FFF : 0x100000));
  c.pair_lo = held(lda512(kOut.pair[0]));
  c.pair_hi = held(lda512(kOut.pair[1]));
  c.out0 = held(lda512(packed ? kOut.quad[0] : kOut.lo_mc[0]));
  c.out1 = held(lda512(packed ? kOut.quad[1] : kOut.lo_mc[1]));
  c.out2 = held(lda512(packed ? kOut.last : kOut.hi_mc[2]));
  c.out3 = held(lda512(kOut.hi_mc[3]));
  c.keep0 = held(__mmask64(packed ? kOut.quad_keep : kOut.from_hi1));
  c.keep_last = held(__mmask64(kOut.last_keep));
  return c;
}

// Sixteen photons from their overflow counts (up), macro times within the
// overflow (lower, below 2^s) and micro-time-and-channel words (mc, top byte
// zero), 32-bit lanes: macro time up * 2^s + lower. Packed: every macro time
// below 2^40.
template <bool kPacked>
inline void put16(uint8_t* b, __m512i up, __m512i lower, __m512i mc, const Consts& c) {
  const __m512i mt_lo = _mm512_or_si512(_mm512_sllv_epi32(up, c.shift), lower);
  __m512i o0, o1, o2, o3;
  if constexpr (kPacked) {
    // mc | (up << (s - 8)) & 0xFF000000
    const __m512i d = _mm512_ternarylogic_epi32(mc, _mm512_sllv_epi32(up, c.packed), c.top, 0xF8);
    // Photons 0 to 7 and 8 to 15, each as its low 32 bits of macro time and
    // its word of d; four photons (56 bytes) from one of them per permute.
    const __m512i ad0 = _mm512_permutex2var_epi32(mt_lo, c.pair_lo, d);
    const __m512i ad1 = _mm512_permutex2var_epi32(mt_lo, c.pair_hi, d);
    // Each store's last eight bytes are the next one's first; the last one
    // eight bytes early, so that nothing is written past photon 15.
    _mm512_storeu_si512(b, _mm512_maskz_permutexvar_epi8(c.keep0, c.out0, ad0));
    _mm512_storeu_si512(b + 56, _mm512_maskz_permutexvar_epi8(c.keep0, c.out1, ad0));
    _mm512_storeu_si512(b + 112, _mm512_maskz_permutexvar_epi8(c.keep0, c.out0, ad1));
    _mm512_storeu_si512(b + 160, _mm512_maskz_permutexvar_epi8(c.keep_last, c.out2, ad1));
    return;
  } else {
    const __m512i mt_hi = _mm512_srlv_epi32(up, c.wide);
    const __m512i lo = _mm512_permutex2var_epi32(mt_lo, c.pair_lo, mt_hi);
    const __m512i hi = _mm512_permutex2var_epi32(mt_lo, c.pair_hi, mt_hi);
    o0 = _mm512_permutex2var_epi8(lo, c.out0, mc);
    o1 = _mm512_permutex2var_epi8(lo, c.out1, mc);
    o1 = _mm512_mask_permutexvar_epi8(o1, c.keep0, lda512(kOut.hi_mc[1]), hi);
    o2 = _mm512_permutex2var_epi8(hi, c.out2, mc);
    o3 = _mm512_permutex2var_epi8(hi, c.out3, mc);
  }
  _mm512_storeu_si512(b, o0);
  _mm512_storeu_si512(b + 64, o1);
  _mm512_storeu_si512(b + 128, o2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 192), _mm512_castsi512_si256(o3));
}

// The line permutes of put32, each in a register.
struct LineConsts {
  __m512i idx0, idx1, idx2, idx3, idx4, idx5, idx6;
  __mmask64 keep0, keep1, keep2, keep3, keep4, keep5, keep6;
};
inline LineConsts line_consts() {
  LineConsts c;
  c.idx0 = held(lda512(kLines.idx[0]));
  c.idx1 = held(lda512(kLines.idx[1]));
  c.idx2 = held(lda512(kLines.idx[2]));
  c.idx3 = held(lda512(kLines.idx[3]));
  c.idx4 = held(lda512(kLines.idx[4]));
  c.idx5 = held(lda512(kLines.idx[5]));
  c.idx6 = held(lda512(kLines.idx[6]));
  c.keep0 = held(__mmask64(kLines.keep[0]));
  c.keep1 = held(__mmask64(kLines.keep[1]));
  c.keep2 = held(__mmask64(kLines.keep[2]));
  c.keep3 = held(__mmask64(kLines.keep[3]));
  c.keep4 = held(__mmask64(kLines.keep[4]));
  c.keep5 = held(__mmask64(kLines.keep[5]));
  c.keep6 = held(__mmask64(kLines.keep[6]));
  return c;
}

// The fields of sixteen plain records: overflow counts, macro times within
// the overflow and micro-time-and-channel words, 32-bit lanes.
struct Fields {
  __m512i up, lower, mc;
};

// Thirty-two photons in the packed form from two sets of fields, stored as
// seven whole lines at b (64-byte aligned).
inline void put32(uint8_t* b, const Fields& f0, const Fields& f1, const Consts& c,
                  const LineConsts& l) {
  const __m512i mt0 = _mm512_or_si512(_mm512_sllv_epi32(f0.up, c.shift), f0.lower);
  const __m512i mt1 = _mm512_or_si512(_mm512_sllv_epi32(f1.up, c.shift), f1.lower);
  const __m512i d0 =
      _mm512_ternarylogic_epi32(f0.mc, _mm512_sllv_epi32(f0.up, c.packed), c.top, 0xF8);
  const __m512i d1 =
      _mm512_ternarylogic_epi32(f1.mc, _mm512_sllv_epi32(f1.up, c.packed), c.top, 0xF8);
  const __m512i a0 = _mm512_permutex2var_epi32(mt0, c.pair_lo, d0);
  const __m512i a1 = _mm512_permutex2var_epi32(mt0, c.pair_hi, d0);
  const __m512i a2 = _mm512_permutex2var_epi32(mt1, c.pair_lo, d1);
  const __m512i a3 = _mm512_permutex2var_epi32(mt1, c.pair_hi, d1);
  auto* v = reinterpret_cast<__m512i*>(b);
  _mm512_store_si512(v + 0, _mm512_maskz_permutexvar_epi8(l.keep0, l.idx0, a0));
  _mm512_store_si512(v + 1, _mm512_maskz_permutex2var_epi8(l.keep1, a0, l.idx1, a1));
  _mm512_store_si512(v + 2, _mm512_maskz_permutexvar_epi8(l.keep2, l.idx2, a1));
  _mm512_store_si512(v + 3, _mm512_maskz_permutex2var_epi8(l.keep3, a1, l.idx3, a2));
  _mm512_store_si512(v + 4, _mm512_maskz_permutexvar_epi8(l.keep4, l.idx4, a2));
  _mm512_store_si512(v + 5, _mm512_maskz_permutex2var_epi8(l.keep5, a2, l.idx5, a3));
  _mm512_store_si512(v + 6, _mm512_maskz_permutexvar_epi8(l.keep6, l.idx6, a3));
}

// The shift s of a range that the loops below take, a power of two from
// 2^least to 2^24 (the macro times stay below 2^56); else -1.
inline int shift_of(uint32_t range, int least) {
  if (range == 0 || (range & (range - 1)) != 0) return -1;
  const int s = __builtin_ctz(range);
  return s >= least && s <= 24 ? s : -1;
}

// Whether every macro time of m records after upper overflows stays below
// 2^40 (the overflow count grows by one record at most).
inline bool packed(uint32_t upper, uint64_t m, int s) {
  return upper + m < (uint64_t{1} << (40 - s));
}

using Groups = uint64_t (*)(const uint8_t*, uint64_t, uint64_t, __m512i*, int, _CountingPhoton*);

// Runs the groups of r[0, m) in blocks, each in the packed form where its
// macro times allow it; returns the records taken (up to the first group
// that is not plain).
template <Groups kPackedGroups, Groups kWideGroups>
uint64_t blocks(const uint8_t* r, uint64_t m, uint32_t* upper_io, int s, _CountingPhoton* o) {
  constexpr uint64_t kBlock = 4096;
  uint64_t k = 0;
  while (k + 16 <= m) {
    const uint64_t end = std::min(m, k + kBlock);
    __m512i upper = bcast(*upper_io);
    const uint64_t e = packed(*upper_io, end - k, s) ? kPackedGroups(r, k, end, &upper, s, o)
                                                     : kWideGroups(r, k, end, &upper, s, o);
    *upper_io = uint32_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(upper)));
    const bool stopped = e + 16 <= end;
    k = e;
    if (stopped) break;
  }
  return k;
}

// The fields of sixteen records of FIFO types 4 to 7 and 9 (v), plain.
inline Fields fields32(__m512i v, __m512i* upper, const Consts& c) {
  Fields f;
  f.up = running_upper(_mm512_test_epi32_mask(v, c.ovfl), upper);
  f.lower = _mm512_and_si512(v, c.m12);
  // 4095 - ADC (bits 16-27), the channel (bits 12-15, bit 28 adding 16)
  // above it: x holds bits 16-31 and 12-19 in bytes 0-2.
  const __m512i x = _mm512_multishift_epi64_epi8(c.fields, v);
  f.mc = _mm512_ternarylogic_epi32(
      _mm512_ternarylogic_epi32(x, c.m12, c.keep, 0x28),  // (x ^ 0xFFF) & 0xF0FFF
      _mm512_srli_epi32(v, 8), c.chan4, 0xF8);            // | (v >> 8) & 0x100000
  return f;
}

// The same for FIFO type 2: sixteen records at g (96 bytes), their flags and
// channels (fc) and the rest of their fields.
inline __m512i flags48(const uint8_t* g, __m512i* a, __m512i* b, const Consts& c, __mmask64 k3) {
  *a = ld512(g);
  *b = ld512(g + 32);
  return _mm512_maskz_permutex2var_epi8(k3, *a, c.fields, *b);
}
inline Fields fields48(__m512i a, __m512i b, __m512i fc, __m512i* upper, const Consts& c,
                       __mmask64 k3) {
  Fields f;
  f.up = running_upper(_mm512_test_epi32_mask(fc, c.ovfl), upper);
  f.lower = _mm512_maskz_permutex2var_epi8(k3, a, c.keep, b);
  // 4095 - ADC (bits 0-11 inverted, 12-15 cleared) and the channel byte.
  f.mc = _mm512_ternarylogic_epi32(fc, c.m12, c.chan4, 0x28);  // (fc ^ 0xFFF) & 0xFF0FFF
  return f;
}

// Sixteen records as the loops read them, FIFO types 4 to 7 and 9 (4 bytes
// each) or FIFO type 2 (kRec48, 6 bytes each): `word` holds the bits that
// tell a plain photon (invalid: bit 31 or 12, gap: bit 29 or 14), the record
// itself or type 2's flags and channel; a and b what type 2's other fields
// come from.
template <bool kRec48>
struct Group {
  static constexpr uint64_t kBytes = kRec48 ? 6 : 4;  // of a record
  __m512i word, a, b;
  Group(const uint8_t* g, const Consts& c, __mmask64 k3) {
    if constexpr (kRec48) {
      word = flags48(g, &a, &b, c, k3);
    } else {
      (void)k3;
      word = a = b = ld512(g);
    }
  }
  unsigned bad(const Consts& c) const { return _mm512_test_epi32_mask(word, c.bad); }
  Fields fields(__m512i* upper, const Consts& c, __mmask64 k3) const {
    if constexpr (kRec48) return fields48(a, b, word, upper, c, k3);
    (void)k3;
    return fields32(word, upper, c);
  }
};

// Asks for the records kAhead bytes past the group at g: one line, and for
// type 2 the line `stride` bytes on (128 in the thirty-two-wide loops).
template <bool kRec48>
inline void ask_ahead(const uint8_t* g, int stride) {
  _mm_prefetch(reinterpret_cast<const char*>(g + kAhead), _MM_HINT_T0);
  if constexpr (kRec48)
    _mm_prefetch(reinterpret_cast<const char*>(g + stride + kAhead), _MM_HINT_T0);
}

// The bytes 0-2 of each 32-bit lane, for type 2's fields.
constexpr __mmask64 kLow3 = 0x7777777777777777ull;

// The overflow count after lane n - 1 of a group's counts, in every lane.
inline __m512i upper_after(__m512i up, unsigned n) {
  return _mm512_permutexvar_epi32(bcast(n - 1), up);
}

// The first n (1 to 16) records of group g, up to the first one that is not
// plain: all sixteen photons are stored at o (those past the records taken
// are scratch, rewritten by the photons that follow); returns the records
// taken.
template <bool kPacked, bool kRec48>
inline uint64_t part(const Group<kRec48>& g, unsigned n, __m512i* upper, const Consts& c,
                     __mmask64 k3, _CountingPhoton* o) {
  const unsigned bad = g.bad(c);
  if (bad != 0) n = std::min(n, unsigned(__builtin_ctz(bad)));
  if (n == 0) return 0;
  const Fields f = g.fields(upper, c, k3);
  put16<kPacked>(reinterpret_cast<uint8_t*>(o), f.up, f.lower, f.mc, c);
  *upper = upper_after(f.up, n);
  return n;
}

// Groups of sixteen records from r[k, m); returns the new k. Packed, with
// o + k on a 64-byte line: thirty-two at a time.
template <bool kPacked, bool kRec48>
uint64_t groups(const uint8_t* r, uint64_t k, uint64_t m, __m512i* upper_io, int s,
                _CountingPhoton* o) {
  using G = Group<kRec48>;
  const Consts c = consts(s, kPacked, kRec48);
  __m512i upper = *upper_io;
  const __mmask64 k3 = held(kLow3);
  if (kPacked && (reinterpret_cast<uintptr_t>(o + k) & 63) == 0) {
    const LineConsts l = line_consts();
    for (; k + 32 <= m; k += 32) {
      const uint8_t* g = r + G::kBytes * k;
      ask_ahead<kRec48>(g, 128);
      const G g0(g, c, k3), g1(g + 16 * G::kBytes, c, k3);
      if (_mm512_test_epi32_mask(_mm512_or_si512(g0.word, g1.word), c.bad) != 0) break;
      const Fields f0 = g0.fields(&upper, c, k3);
      const Fields f1 = g1.fields(&upper, c, k3);
      put32(reinterpret_cast<uint8_t*>(o + k), f0, f1, c, l);
    }
  }
  for (; k + 16 <= m; k += 16) {
    const uint8_t* g = r + G::kBytes * k;
    ask_ahead<kRec48>(g, 64);
    const G g0(g, c, k3);
    if (g0.bad(c) != 0) {
      // The plain records before the first one that is not.
      k += part<kPacked>(g0, 16, &upper, c, k3, o + k);
      break;
    }
    const Fields f = g0.fields(&upper, c, k3);
    put16<kPacked>(reinterpret_cast<uint8_t*>(o + k), f.up, f.lower, f.mc, c);
  }
  *upper_io = upper;
  return k;
}

// The first j (below 32) records, up to the first one that is not plain,
// sixteen at a time in the packed form; m >= j + 16. Returns the records
// taken.
template <bool kRec48>
uint64_t head(const uint8_t* r, uint64_t j, uint32_t* upper_io, int s, _CountingPhoton* o) {
  using G = Group<kRec48>;
  const Consts c = consts(s, true, kRec48);
  __m512i upper = bcast(*upper_io);
  uint64_t k = 0;
  while (k < j) {
    const unsigned n = unsigned(std::min<uint64_t>(16, j - k));
    const uint64_t got = part<true>(G(r + G::kBytes * k, c, kLow3), n, &upper, c, kLow3, o + k);
    k += got;
    if (got < n) break;
  }
  *upper_io = uint32_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(upper)));
  return k;
}

// The records before o's first photon on a 64-byte line (14 j bytes past
// it), at most 31; none if o is not on an even address.
inline uint64_t to_line(const _CountingPhoton* o) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(o);
  if (a & 1) return 0;
  // 7 j = -a / 2 (mod 32), and 7 * 23 = 1 (mod 32).
  return ((0 - (a >> 1)) * 23) & 31;
}

// The plain records of r[0, m), sixteen at a time: first those up to a
// photon on a line, so that the packed loop stores whole lines; the rest
// eight at a time.
template <bool kRec48>
uint64_t plain(const uint8_t* r, uint64_t m, uint32_t* upper_io, uint32_t* lower_io, uint32_t range,
               _CountingPhoton* o) {
  constexpr auto kEight = kRec48 ? &avx2::plain48 : &avx2::plain32;
  constexpr uint64_t kBytes = Group<kRec48>::kBytes;
  const int s = shift_of(range, kRec48 ? 24 : 12);
  if (s < 0) return kEight(r, m, upper_io, lower_io, range, o);
  uint64_t k = 0;
  const uint64_t j = to_line(o);
  const bool to_a_line = m >= j + 64 && packed(*upper_io, m, s);
  if (to_a_line) k = head<kRec48>(r, j, upper_io, s, o);
  if (!to_a_line || k == j)
    k += blocks<groups<true, kRec48>, groups<false, kRec48>>(r + kBytes * k, m - k, upper_io, s,
                                                             o + k);
  if (k > 0) {
    const uint8_t* last = r + kBytes * (k - 1);
    if constexpr (kRec48) {
      uint16_t w1, w2;
      std::memcpy(&w1, last + 2, 2);
      std::memcpy(&w2, last + 4, 2);
      *lower_io = uint32_t(w1 & 0xFF) << 16 | w2;
    } else {
      uint32_t w;
      std::memcpy(&w, last, 4);
      *lower_io = w & 0xFFF;
    }
  }
  return k < m ? k + kEight(r + kBytes * k, m - k, upper_io, lower_io, range, o + k) : k;
}

}  // namespace avx512
QV_ZPN_TARGET_END

#endif  // QV_STREAM_AVX2

}  // namespace

int zpn_stream_lanes() {
#ifdef QV_STREAM_AVX2
  const int path = zpn_decode_block_path_in_use();
  if (g_has_avx512 && path >= kZpnBlockAvx512) return 16;
  if (g_has_avx2 && path >= kZpnBlockAvx2) return 8;
#endif
  return 0;
}

bool zpn_stream_vector() { return zpn_stream_lanes() > 0; }

namespace {

// The loop of the width in use for the plain records of one format.
template <bool kRec48>
uint64_t plain_loop(const uint8_t* r, uint64_t m, uint32_t* upper, uint32_t* lower, uint32_t range,
                    _CountingPhoton* o) {
#ifdef QV_STREAM_AVX2
  switch (zpn_stream_lanes()) {
    case 16:
      return avx512::plain<kRec48>(r, m, upper, lower, range, o);
    case 8:
      return (kRec48 ? avx2::plain48 : avx2::plain32)(r, m, upper, lower, range, o);
    default:
      break;
  }
#endif
  (void)r, (void)m, (void)upper, (void)lower, (void)range, (void)o;
  return 0;
}

}  // namespace

uint64_t zpn_plain32_x8(const uint8_t* r, uint64_t m, uint32_t* upper, uint32_t* lower,
                        uint32_t range, _CountingPhoton* o) {
  return plain_loop<false>(r, m, upper, lower, range, o);
}

uint64_t zpn_plain48_x8(const uint8_t* r, uint64_t m, uint32_t* upper, uint32_t* lower,
                        uint32_t range, _CountingPhoton* o) {
  return plain_loop<true>(r, m, upper, lower, range, o);
}

}  // namespace qv
