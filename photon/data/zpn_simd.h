// The vector intrinsics of the photon paths' side-by-side loops, on x86-64
// with GCC or clang (QV_ZPN_SIMD defined); each loop is chosen at run time
// from what the processor has.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_ZPN_SIMD 1
// GCC 12's AVX-512 intrinsics initialise their "undefined" vectors from
// themselves, which its own uninitialised-use check then reports, at the
// intrinsics' own lines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstdint>

// The functions defined between QV_ZPN_TARGET_BEGIN("avx2") (or another
// list of instruction sets) and QV_ZPN_TARGET_END are compiled for those
// sets, in a form GCC and clang both take; the list names every set the
// code uses. Regions do not nest: one ends before the next begins.
#define QV_ZPN_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define QV_ZPN_TARGET_BEGIN(isa) \
  QV_ZPN_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define QV_ZPN_TARGET_END QV_ZPN_PRAGMA(clang attribute pop)
#else
#define QV_ZPN_TARGET_BEGIN(isa) QV_ZPN_PRAGMA(GCC push_options) QV_ZPN_PRAGMA(GCC target(isa))
#define QV_ZPN_TARGET_END QV_ZPN_PRAGMA(GCC pop_options)
#endif

// Eight packed photons from four registers: photons 0 to 3 in the low halves
// of p04, p15, p26 and p37, photons 4 to 7 in their high halves, each as its
// 14 bytes and two more bytes (of any value). Stored in the order of their
// places, so that each store's two last bytes are overwritten by the next
// photon; the last one two bytes early, shifted (the two bytes before it are
// the zero flags of photon 6), so that nothing is written past the eight.
__attribute__((target("avx2"), always_inline)) inline void zpn_put8_photons(uint8_t* b, __m256i p04,
                                                                            __m256i p15,
                                                                            __m256i p26,
                                                                            __m256i p37) {
  const auto st = [](uint8_t* at, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
  };
  st(b, _mm256_castsi256_si128(p04));
  st(b + 14, _mm256_castsi256_si128(p15));
  st(b + 28, _mm256_castsi256_si128(p26));
  st(b + 42, _mm256_castsi256_si128(p37));
  st(b + 56, _mm256_extracti128_si256(p04, 1));
  st(b + 70, _mm256_extracti128_si256(p15, 1));
  st(b + 84, _mm256_extracti128_si256(p26, 1));
  st(b + 96, _mm_slli_si128(_mm256_extracti128_si256(p37, 1), 2));
}
#endif
