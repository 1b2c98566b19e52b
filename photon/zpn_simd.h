// The vector intrinsics of the photon paths' side-by-side loops, on x86-64
// with GCC or clang (QV_ZPN_SIMD defined); each loop is chosen at run time
// from what the processor has.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_ZPN_SIMD 1
// GCC 12's AVX-512 intrinsics initialise their "undefined" vectors from
// themselves, which its own uninitialised-use check then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#endif
