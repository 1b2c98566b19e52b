#include "common/limits.h"

#include <cmath>

#include "platform/rt/rt_toolbox.h"

namespace qv {

namespace {

// The clamp of every member: the result lies in the closed range between the
// two bounds, whichever comes first. Written with '>' and '<' so that a NaN
// value (floating members) falls to the lower bound.
template <class T>
T clamp_either_order(T x, T b1, T b2) {
  if (!(b1 > b2)) {
    T t = (x > b1) ? x : b1;
    return (t < b2) ? t : b2;
  }
  T t = (x > b2) ? x : b2;
  return (t < b1) ? t : b1;
}

// Inclusive range test; NaN fails both comparisons and so gets the default.
template <class T>
T check_range(T value, T min, T max, T dflt_val) {
  return (value >= min && value <= max) ? value : dflt_val;
}

// The shared rule of round_dwn, get_int and round: integer part, moved one
// step away from zero when the fraction passes the threshold.
double step_away(double value, double threshold, bool strictly_greater) {
  double i = 0.0;
  const double f = std::modf(value, &i);
  const double af = std::fabs(f);
  const bool away = strictly_greater ? (af > threshold) : (af >= threshold);
  if (!away) return i;
  if (i > 0.0) return i + 1.0;
  if (i < 0.0) return i - 1.0;
  if (f > 0.0) return 1.0;
  if (f < 0.0) return -1.0;
  return i;
}

}  // namespace

int16_t lims(int16_t x, int16_t low, int16_t high) { return clamp_either_order(x, low, high); }
uint16_t limsu(uint16_t x, uint16_t low, uint16_t high) { return clamp_either_order(x, low, high); }
int lim(int x, int low, int high) { return clamp_either_order(x, low, high); }
int32_t liml(int32_t x, int32_t low, int32_t high) { return clamp_either_order(x, low, high); }
uint32_t limlu(uint32_t x, uint32_t low, uint32_t high) { return clamp_either_order(x, low, high); }
int64_t liml64(int64_t x, int64_t low, int64_t high) { return clamp_either_order(x, low, high); }
uint64_t liml64u(uint64_t x, uint64_t low, uint64_t high) {
  return clamp_either_order(x, low, high);
}
float limf(float value, float min, float max) { return clamp_either_order(value, min, max); }
double limd(double value, double min, double max) { return clamp_either_order(value, min, max); }

double check_val_d(double value, double min, double max, double dflt_val) {
  return check_range(value, min, max, dflt_val);
}
float check_val_f(float value, float min, float max, float dflt_val) {
  return check_range(value, min, max, dflt_val);
}
int check_val_i(int value, int min, int max, int dflt_val) {
  return check_range(value, min, max, dflt_val);
}
int32_t check_val_l(int32_t value, int32_t min, int32_t max, int32_t dflt_val) {
  return check_range(value, min, max, dflt_val);
}
uint32_t check_val_lu(uint32_t value, uint32_t min, uint32_t max, uint32_t dflt_val) {
  return check_range(value, min, max, dflt_val);
}

double round_dwn(double value) { return step_away(value, 0.99, false); }

double round(double value) { return step_away(value, 0.5, true); }

int get_int(double value) { return saturate_cast<int>(step_away(value, 0.98, false)); }

double round_fraction(double value) {
  double i = 0.0;
  const double f = std::modf(value, &i);
  if (f == 0.0) return value;
  return (std::fabs(f) > 0.5) ? std::ceil(value) : std::floor(value);
}

double RoundFraction(double value, int roundval) {
  if (roundval == 0) return value;
  const double p = value * static_cast<double>(roundval);
  // The run-time's integer rounding works on 32-bit values: larger products
  // (of either sign) and products that are not numbers pass unchanged.
  if (!(p >= -1e9 && p <= 1e9)) return value;
  return static_cast<double>(RoundRealToNearestInteger(p)) / static_cast<double>(roundval);
}

int64_t RoundRealToNearest64Integer(double x) {
  if (x != x) return 0;
  double i = 0.0;
  const double f = std::modf(x, &i);
  const int64_t whole = saturate_cast<int64_t>(i);
  const int step = RoundRealToNearestInteger(f);  // -1, 0 or +1
  if (step > 0 && whole == INT64_MAX) return whole;
  if (step < 0 && whole == INT64_MIN) return whole;
  return whole + step;
}

// A direct conversion gives the nearest double; splitting the value into
// 32-bit parts first can round twice.
double UI64_2dbl(uint64_t value) { return static_cast<double>(value); }
double I64_2dbl(int64_t value) { return static_cast<double>(value); }

}  // namespace qv
