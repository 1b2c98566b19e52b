// Switch values as both detector-control drivers take them: the value is
// truncated toward zero and taken as an unsigned 16-bit number, then clamped
// to 0 (off) or 1 (on); so -1 (65535) switches on and 65536 (0) off.
#pragma once

#include <limits>

namespace grttest {

struct SwitchValue {
  float value;
  int on;
};

inline constexpr SwitchValue kSwitchValues[] = {
    {-1.0f, 1}, {0.0f, 0}, {0.4f, 0}, {1.0f, 1}, {2.0f, 1}, {65536.0f, 0},
    {std::numeric_limits<float>::quiet_NaN(), 0},
};

}  // namespace grttest
