// Limits and rounding: small pure numeric helpers used by every driver and
// program to keep parameters inside their ranges and to turn reals into whole
// numbers. They hold no state and report nothing.
//
// Two families that must not be confused:
//  - the clamp family (lims ... limd) clamps into the closed range between two
//    bounds given in either order;
//  - the range-test family (check_val_*) replaces an out-of-range value by a
//    default; its bounds are not reordered.
//
// The system's "long" is a 32-bit type: liml, limlu, check_val_l and
// check_val_lu work on int32_t / uint32_t here.
//
// Out-of-range double to integer conversions saturate (NaN gives 0) instead of
// being undefined: see saturate_cast below, which the rest of the tree uses too.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qv {

// ---- saturating double -> integer conversions -------------------------------

// Truncates toward zero like a C cast, but a value beyond the range of T gives
// T's minimum or maximum, and NaN gives 0.
template <class T>
constexpr T saturate_cast(double v) {
  static_assert(std::is_integral_v<T>, "saturate_cast converts to integer types");
  if (v != v) return T{0};  // NaN
  // The bounds as doubles: min is exact (a power of two or 0); max + 1 is a
  // power of two and exact, so compare against it with >=.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi_plus_1 = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi_plus_1) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Rounds to the nearest integer, halves away from zero, then saturates.
template <class T>
T saturate_round(double v) {
  if (v != v) return T{0};
  return saturate_cast<T>(std::round(v));
}

inline int16_t dbl_to_i16(double v) { return saturate_cast<int16_t>(v); }
inline uint16_t dbl_to_u16(double v) { return saturate_cast<uint16_t>(v); }
// A whole number taken as an unsigned 16-bit value, as a C conversion through
// a 32-bit integer gives it: truncated toward zero (saturating at the 32-bit
// range), then its low 16 bits, so -1 gives 65535 and 65536 gives 0. NaN and
// infinities give 0.
inline uint16_t dbl_to_u16_wrapped(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<uint16_t>(static_cast<uint32_t>(saturate_cast<int32_t>(v)) & 0xFFFFu);
}
inline int32_t dbl_to_i32(double v) { return saturate_cast<int32_t>(v); }
inline uint32_t dbl_to_u32(double v) { return saturate_cast<uint32_t>(v); }

// ---- clamp family -------------------------------------------------------------
// Each returns the value clamped into the closed range between the two bounds,
// whichever is given first; equal bounds return that bound. Unsigned members
// compare unsigned. A floating NaN value gives the lower of the two bounds.

int16_t lims(int16_t x, int16_t low, int16_t high);
uint16_t limsu(uint16_t x, uint16_t low, uint16_t high);
int lim(int x, int low, int high);
int32_t liml(int32_t x, int32_t low, int32_t high);
uint32_t limlu(uint32_t x, uint32_t low, uint32_t high);
int64_t liml64(int64_t x, int64_t low, int64_t high);
uint64_t liml64u(uint64_t x, uint64_t low, uint64_t high);
float limf(float value, float min, float max);
double limd(double value, double min, double max);

// ---- range test with default ----------------------------------------------------
// value when min <= value <= max, else dflt_val. With min > max every value
// gives dflt_val. A floating NaN is out of every range and gives dflt_val.

double check_val_d(double value, double min, double max, double dflt_val);
float check_val_f(float value, float min, float max, float dflt_val);
int check_val_i(int value, int min, int max, int dflt_val);
int32_t check_val_l(int32_t value, int32_t min, int32_t max, int32_t dflt_val);
uint32_t check_val_lu(uint32_t value, uint32_t min, uint32_t max, uint32_t dflt_val);

// ---- rounding -------------------------------------------------------------------
// The value is split into integer part i (toward zero) and signed fraction f.

// i, one step away from zero when |f| >= 0.99.
double round_dwn(double value);
// i, one step away from zero when |f| > 0.5 (halves go toward zero).
// Lives in namespace qv; the C library's round is another function.
double round(double value);
// value unchanged when f == 0; else ceil(value) when |f| > 0.5, floor(value)
// otherwise (for negative values this gives -2.7 -> -2 and -2.3 -> -3).
double round_fraction(double value);
// value rounded to a multiple of 1/roundval (roundval 1000: three decimals).
// Products value * roundval outside -1e9..1e9 (or not finite) and a roundval
// of 0 return value unchanged.
double RoundFraction(double value, int roundval);
// i, one step away from zero when |f| >= 0.98, as int (saturating).
int get_int(double value);
// Nearest 64-bit integer, halves away from zero; saturating, NaN gives 0.
int64_t RoundRealToNearest64Integer(double x);

// ---- 64-bit conversions ---------------------------------------------------------
// The nearest double to the value.
double UI64_2dbl(uint64_t value);
double I64_2dbl(int64_t value);

}  // namespace qv
