// Simulated FIFO data: in simulation the FIFO reader generates photon records
// in the layout of the module's FIFO type. Elapsed time becomes macro-time
// overflows and macro times; converter values and routing channels are drawn
// from the driver's random engine. The pending-photon count that the start
// and the status function keep decides how many photons there are.
#include <algorithm>
#include <cmath>

#include "photon/core/zpn_priv.h"
#include "photon/core/zpn_random.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn_fifo_priv.h"
#include "platform/rt/rt_time.h"

namespace qv {

namespace {

constexpr double kMaxElapsed = 10.0;  // seconds of data one read accounts for

uint32_t channel(const _CountingPrivData& p) {
  return p.routing_channels >= 2 ? zpn_random_below(static_cast<uint32_t>(p.routing_channels)) : 0;
}

// Two-TDC layouts: 32-bit records, 25 ns units, an overflow every 0.8192 ms.
int16_t sim_two_tdc(int m, int half, uint32_t cap, uint16_t* buffer, uint32_t* count) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  *count = 0;
  if (p.meas_active == 0) return 0;
  constexpr double kPeriod = 0.0008192;
  double& origin = z.sim_time_origin[static_cast<size_t>(m + half * kZpnMaxModules)];
  uint32_t stored = 0;
  double last_elapsed = -1;  // timer reading of the previous photon
  uint32_t last_mt = 0;
  auto put = [&](uint32_t r) {
    buffer[stored] = static_cast<uint16_t>(r & 0xFFFF);
    buffer[stored + 1] = static_cast<uint16_t>(r >> 16);
    stored += 2;
  };
  while (p.sim_pending > 0 && stored + 2 <= cap) {
    // Photons of one timer reading follow one another 10 units (250 ns)
    // apart.
    const double now = Timer();
    double elapsed = std::min(now - origin, kMaxElapsed);
    const double capped = now;
    uint32_t ovfl = 0;
    while (elapsed >= kPeriod) {
      origin += kPeriod;
      elapsed -= kPeriod;
      ++ovfl;
    }
    if (ovfl) {
      put(ovfl | 0xC0000000u);
      if (stored + 2 > cap) break;
    }
    uint32_t mt = static_cast<uint32_t>(std::max(0.0, elapsed) * 4e7) & 0x1FFFFFF;
    if (capped == last_elapsed) mt = (last_mt + 10) & 0x1FFFFFF;
    last_elapsed = capped;
    last_mt = mt;
    put(zpn_random_below(4) << 25 | mt);
    --p.sim_pending;
  }
  *count = stored;
  return 0;
}

}  // namespace

int16_t zpn_sim_read_fifo(int m, int half, uint32_t cap, uint16_t* buffer, uint32_t* count) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  const int t = p.fifo_type;
  if (t == 8 || t == 10 || p.two_tdc_type != 0) {
    const int16_t bank = z.zpndata[m] ? z.zpndata[m]->mem_bank : 0;
    if (p.two_tdc_type != 0 && !(bank & (half ? 4 : 2))) {
      *count = 0;
      return 0;
    }
    return sim_two_tdc(m, half, cap, buffer, count);
  }
  *count = 0;
  double& origin = z.sim_time_origin[static_cast<size_t>(m)];
  double elapsed;
  if (p.meas_active) {
    elapsed = Timer() - origin;
  } else {
    elapsed = z.stop_time[m] - origin;
    if (elapsed <= 0 || p.sim_pending == 0) return 0;
  }
  elapsed = std::min(elapsed, kMaxElapsed);
  const bool twelve = t == 4 || t == 5 || t == 6 || t == 7 || t == 9;
  const double period = t == 2 ? 0.8388608 : twelve ? 0.0002048 : 0.0065536;
  const uint32_t bits_mask = t == 2 ? 0xFFFFFF : twelve ? 0xFFF : 0x1FFFF;
  uint32_t stored = 0;

  if (t == 2) {
    // Each period but the last gives a record of its own; the first photon
    // after the last one carries the overflow flag.
    uint32_t periods = 0;
    bool mtov = false;
    while (elapsed >= period) {
      origin += period;
      elapsed -= period;
      ++periods;
    }
    for (uint32_t i = 0; i + 1 < periods; ++i) {
      if (p.sim_pending == 0 || stored + 3 > cap) break;
      const uint16_t adc = static_cast<uint16_t>(zpn_random_below(4096) | 0x2000);
      const uint16_t ch = static_cast<uint16_t>(
          zpn_random_below(static_cast<uint32_t>(std::max(1, p.routing_channels))));
      buffer[stored] = adc;
      buffer[stored + 1] = static_cast<uint16_t>(ch << 8);
      buffer[stored + 2] = 0;
      stored += 3;
      --p.sim_pending;
    }
    if (periods) mtov = true;
    uint32_t counter = static_cast<uint32_t>(std::max(0.0, elapsed) * 2e7) & bits_mask;
    while (p.sim_pending > 0 && stored + 3 <= cap) {
      uint16_t adc = static_cast<uint16_t>(zpn_random_below(4096));
      if (mtov) adc |= 0x2000;
      mtov = false;
      const uint16_t ch = static_cast<uint16_t>(
          zpn_random_below(static_cast<uint32_t>(std::max(1, p.routing_channels))));
      buffer[stored] = adc;
      buffer[stored + 1] = static_cast<uint16_t>(ch << 8 | ((counter >> 16) & 0xFF));
      ++counter;
      buffer[stored + 2] = static_cast<uint16_t>(counter & 0xFFFF);
      stored += 3;
      --p.sim_pending;
    }
    *count = stored;
    return 0;
  }

  uint32_t ovfl = 0;
  while (elapsed >= period) {
    origin += period;
    elapsed -= period;
    ++ovfl;
  }
  const uint32_t mt = static_cast<uint32_t>(std::max(0.0, elapsed) * 2e7) & bits_mask;
  if (ovfl && stored + 2 <= cap) {
    buffer[stored] = static_cast<uint16_t>(ovfl & 0xFFFF);
    buffer[stored + 1] = static_cast<uint16_t>((ovfl >> 16) | 0xC000);
    stored += 2;
  }
  while (p.sim_pending > 0 && stored + 2 <= cap) {
    if (twelve) {
      const uint32_t ch = channel(p);
      buffer[stored] = static_cast<uint16_t>(ch << 12 | mt);
      buffer[stored + 1] = static_cast<uint16_t>(zpn_random_below(4096));
    } else {
      buffer[stored] = static_cast<uint16_t>((mt & 0xFF) << 8 | zpn_random_below(256));
      const uint32_t ch = channel(p);
      buffer[stored + 1] = static_cast<uint16_t>(ch << 9 | ((mt >> 8) & 0x1FF));
    }
    stored += 2;
    --p.sim_pending;
  }
  *count = stored;
  return 0;
}

}  // namespace qv
