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

// Digital output values as both drivers take them: truncated toward zero,
// taken as an unsigned 16-bit number, then clamped to 0..255; so -1 and -4
// (65535, 65532) give 255 as 256 and 260 do, and 65536 (0) gives 0.
struct DigitalOutputValue {
  float value;
  int out;
};

inline constexpr DigitalOutputValue kDigitalOutputValues[] = {
    {-1.0f, 255}, {-4.0f, 255}, {-0.5f, 0},    {0.0f, 0},    {1.9f, 1},
    {165.0f, 165}, {255.0f, 255}, {256.0f, 255}, {260.0f, 255}, {65536.0f, 0},
    {65537.0f, 1}, {std::numeric_limits<float>::quiet_NaN(), 0},
};

}  // namespace grttest
