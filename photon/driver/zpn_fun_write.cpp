// The parameter writer of the single-converter modules: each id limited to
// what the module can do, stored in its record and written to the hardware
// in a fixed order of steps.
#include <cmath>
#include <cstdlib>
#include <new>

#include "common/limits.h"
#include "common/qv_panel.h"
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_par_table.h"
#include "photon/driver/zpn_write_priv.h"

namespace qv {

// Shared by both writer parts to turn a float parameter into an integer code or switch. The
// callers clamp or check the result afterwards, so the range of a setting is decided at the call
// and not here.
int zpn_round(double v) { return saturate_round<int>(v); }

// Clears first and sets second, so bits in set win over bits in clear, and set may name bits that
// clear does not. With 0x1234 in the register, clear 0x00F0 and set 0x0050, the word written and
// returned is 0x1254.
uint16_t zpn_rmw16(int m, uint32_t reg, uint16_t clear, uint16_t set) {
  const uint16_t v = static_cast<uint16_t>((INPW(m, reg) & ~clear) | set);
  OUTW(m, reg, v);
  return v;
}

// A buffer that already has the right size is kept with its contents. On failure the old buffer
// stays in place with its old size, and the caller has to report the error.
bool zpn_resize_transfer_buf(int m, uint32_t bytes) {
  auto& buf = g_zpn.string_transfer_buf[m];
  if (buf.size() == bytes) return true;
  // The flag forces one failure and resets itself, so the next call allocates normally. A call
  // that returns early on an equal size does not use it up.
  if (g_zpn.fail_next_buffer_alloc) {
    g_zpn.fail_next_buffer_alloc = false;
    return false;
  }
  try {
    // The new buffer is built completely before the swap. If the allocation throws, buf has not
    // been touched yet; after the swap the old memory is released when fresh leaves scope.
    ZpnTransferBuf fresh(bytes);
    buf.swap(fresh);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

namespace {

using namespace zpnreg;

// Zero means real modules. With another value the writers still limit and store their settings but
// leave the registers alone.
bool is_hw() { return g_zpn.zpn_hardware == 0; }

bool in_types(int t, std::initializer_list<int> list) {
  for (int x : list)
    if (x == t) return true;
  return false;
}

// Writes register 16 with bit 1 kept aside: cleared in the first write and
// set again in a second one when it was set.
void write_reg16_bit1(int m, uint16_t value_without_bit1, bool bit1) {
  OUTW(m, kFill, static_cast<uint16_t>(value_without_bit1 & ~0x2));
  if (bit1) OUTW(m, kFill, static_cast<uint16_t>(value_without_bit1 | 0x2));
}

// TAC range steps of TAC_RANGE, TAC_GAIN and ADC_RESOLUTION.
void tac_range_steps(int m, float value, bool gain_first) {
  CountingData& d = *g_zpn.zpndata[m];
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  // A nonzero layout variant divides the limits and all range bases alike. With variant 2 the
  // accepted range is 25 to 2500 instead of 50 to 5000, and the steps below move down in the same
  // way.
  const float k = p.layout_variant ? static_cast<float>(p.layout_variant) : 1.0f;
  const float v = limf(value, 50.0f / k, 5000.0f / k);
  float b = 50.0f / k, r = p.adjust_factors[4];
  int code = 0;
  // Picks the largest base not above v, together with its range code and correction factor. With k
  // at 1, a value of 300 takes base 200, code 4 and factor 7; values below 100 keep base 50 and
  // code 0.
  if (v >= 1000.0f / k) {
    b = 1000.0f / k;
    code = 5;
    r = p.adjust_factors[5];
  } else if (v >= 500.0f / k) {
    b = 500.0f / k;
    code = 6;
    r = p.adjust_factors[6];
  } else if (v >= 200.0f / k) {
    b = 200.0f / k;
    code = 4;
    r = p.adjust_factors[7];
  } else if (v >= 100.0f / k) {
    b = 100.0f / k;
    code = 8;
    r = p.adjust_factors[8];
  }
  // Written as a negated comparison so that a NaN factor falls back to 1 as well as a zero or
  // negative one. r is a divisor below.
  if (!(r > 0)) r = 1.0f;
  const double geff = p.adjust_extra > 0 ? p.adjust_extra : 1.0;
  const double unit = p.dac_kind == 0 ? 3350.0 : 417.28;
  // The stored range is what the whole number n can express, not the request. For 300 with
  // dac_kind 0, 200 / 300 * 3350 rounds to 2233, and 200 / 2233 * 3350 stores about 300.04. The
  // lower bound of 1 protects the division.
  int n = std::max(1, zpn_round(b / v * unit));
  d.tac_range = static_cast<float>(b / n * unit);
  // Gain and range corrections enter the DAC value alone. The stored range comes from the
  // uncorrected n, so it does not shift when the adjust factors change.
  const int dac = lim(zpn_round(n * geff / r), 0, p.dac_kind == 0 ? 4095 : 510);
  if (!is_hw()) return;
  // The gain setter asks for its own register write ahead of the range, because the DAC value was
  // computed with the new gain correction. With dac_kind 0 the latch delay is then written again,
  // after the range.
  if (gain_first) set_tac_gain(m, d.tac_gain);
  set_tac_range(m, code, dac);
  if (p.dac_kind == 0) set_extern_latch_delay(m, d.ext_latch_delay);
}

void sim_cfd_figures(int m) {
  CountingData& d = *g_zpn.zpndata[m];
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  p.rate_factors[0] = (d.cfd_limit_high - d.cfd_limit_low) * 100000.0f;
  p.rates[3] = 500000.0f;
  p.rates[0] = 0.9f * p.rates[3];
}

}  // namespace

void zpn_load_repeat_timer(int m, bool ignore_seq) {
  CountingData& d = *g_zpn.zpndata[m];
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  if (!is_hw()) return;
  // In mode 2 with reg6_option the repeat counter paces the pixels, so it takes the pixel count
  // or, with an external pixel clock, the divider plus one. The repeat time must not overwrite it
  // there.
  if (d.mode == 2 && p.reg6_option) {
    set_counter(m, kRepCounter,
                d.pixel_clock == 0 ? p.pix_count : static_cast<uint16_t>(d.ext_pixclk_div + 1));
    return;
  }
  // A running or paused measurement without stop_on_time keeps its current counter. An active
  // sequencer also blocks the load unless the caller sets ignore_seq.
  if ((ignore_seq || p.seq_on == 0) && (d.stop_on_time || (!p.meas_active && !p.paused)))
    set_counter(m, kRepCounter, p.rep_count);
}

namespace {

// Stores the collection time, stretches the repeat time when it has become too short, and then
// decides whether the hardware stop can be used. write_mode also comes here, through
// zpn_write_single_collect.
int16_t set_collect_time(int m, float value) {
  CountingData& d = *g_zpn.zpndata[m];
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  // The sequencer caps the time at 80, except in mode 2 with reg6_option. The upper bound
  // therefore depends on the mode, and a mode change can make a stored time too long.
  const float upper = (p.seq_on && !(d.mode == 2 && p.reg6_option)) ? 80.0f : 100000.0f;
  const float v = limf(value, p.par_limits[3], upper);
  d.collect_time = calc_time(v, &p.col_cycles_left, &p.col_count);
  p.col_cycles = p.col_cycles_left;
  int s = d.stop_on_time;
  const float tf = p.timer_factor > 0 ? p.timer_factor : 1.0f;
  // The repeat time has to cover the collection time multiplied by the timer factor. With collect
  // 10, repeat 15 and factor 2, the stored repeat time stays 15 because it exceeds 10, but with
  // stop_on_time set the timer is loaded for 20.
  if (d.repeat_time / tf < d.collect_time) {
    if (d.repeat_time < d.collect_time) {
      d.repeat_time = calc_time(d.collect_time, &p.rep_cycles_left, &p.rep_count);
      p.col_time_set = d.repeat_time;
    }
    if (s) p.col_time_set = calc_time(d.collect_time * tf, &p.rep_cycles_left, &p.rep_count);
    p.rep_cycles = p.rep_cycles_left;
    zpn_load_repeat_timer(m, false);
  }
  p.stop_on_time_saved = 0;
  // A time above 30 that needs more than one counter cycle, or fifo type 9, cannot rely on the
  // hardware stop. The request moves to stop_on_time_saved and the stop is disabled, while
  // d.stop_on_time keeps the user's setting.
  if ((d.collect_time > 30.0f && p.col_cycles > 1) || p.fifo_type == 9) {
    p.stop_on_time_saved = s;
    s = 0;
  }
  if (is_hw()) {
    set_counter(m, kColCounter, p.col_count);
    enable_stopt(m, s);
  }
  return 0;
}

// Most cases follow one pattern: limit the value, round it to the code the hardware takes, store
// the value that code stands for, then write the register if there is hardware. Reading a
// parameter back can thus give a slightly different number.
int16_t write_single_a(int m, int id, float value) {
  auto& z = g_zpn;
  CountingData& d = *z.zpndata[m];
  _CountingPrivData& p = *z.zpn_priv[m];
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool hw = is_hw();
  const bool old_dac = p.dac_kind == 0;
  const float zl = p.par_limits[0], cmin = p.par_limits[1], cmax = p.par_limits[2];
  switch (id) {
    case kParCfdLimitLow: {
      float v = limf(value, cmin, cmax);
      float s = cmin;
      // With range_kind 0 the low limit may not pass the high one, and cmax is the full scale.
      // Otherwise cmin is the full scale and the high limit plays no part.
      if (p.range_kind == 0) {
        v = std::min(v, d.cfd_limit_high);
        s = cmax;
      }
      // The code holds the magnitude and the sign returns through s. With s at -500 and a request
      // of -100, the code is 51 and the stored limit is 51 * -500 / 255 = -100.
      const int code = lim(zpn_round(255.0 * std::fabs(v) / std::fabs(s)), 0, 255);
      d.cfd_limit_low = static_cast<float>(code * static_cast<double>(s) / 255.0);
      if (hw)
        set_dac(m, old_dac ? 2 : 14, static_cast<uint8_t>(code));
      else
        sim_cfd_figures(m);
      return 0;
    }
    case kParCfdLimitHigh: {
      const float v = std::max(limf(value, 5, 80), d.cfd_limit_low);
      int code = lim(zpn_round(v * 255.0 / 80.0), 0, 255);
      // The factor is 80 / 255, the size of one DAC step. A request of 50 gives code 159 and
      // stores about 49.88.
      d.cfd_limit_high = static_cast<float>(code * 0.3137255);
      // Zeroed after the store, so the record keeps the requested limit while the code no longer
      // carries it.
      if (p.range_kind == 1) code = 0;
      if (hw) {
        if (old_dac) set_dac(m, 12, static_cast<uint8_t>(code));
      } else {
        sim_cfd_figures(m);
      }
      return 0;
    }
    case kParCfdZcLevel:
    case kParSyncZcLevel: {
      const float v = limf(value, -zl, zl);
      // A signed code, shifted by 128 to fit the DAC byte. With zl at 96, a level of 10 gives code
      // 13 and stores about 9.83; the older DAC receives 141, and the newer one, which takes the
      // opposite sign, receives 115.
      const int code = lim(zpn_round(v * 127.0 / zl), -128, 127);
      const float stored = static_cast<float>(code * static_cast<double>(zl) / 127.0);
      (id == kParCfdZcLevel ? d.cfd_zc_level : d.sync_zc_level) = stored;
      if (hw) {
        if (old_dac) {
          set_dac(m, id == kParCfdZcLevel ? 0xE000 : 0x1000, static_cast<uint8_t>(code + 128));
        } else {
          const int c = lim(-code, -128, 127);
          set_dac(m, id == kParCfdZcLevel ? 10 : 6, static_cast<uint8_t>(c + 128));
        }
      }
      return 0;
    }
    case kParCfdHoldoff: {
      const float v = limf(value, 5, 20);
      // Code and holdoff are inversely related: 5 gives 255, and 20 gives 63.75, which becomes 64
      // and is stored as about 19.92. The lower bound of 64 matches the longest holdoff.
      int code = lim(zpn_round(1275.0 / v), 64, 255);
      d.cfd_holdoff = static_cast<float>(1275.0 / code);
      if (p.range_kind == 1) code = 0;
      if (hw && old_dac) set_dac(m, 14, static_cast<uint8_t>(code));
      return 0;
    }
    case kParSyncFreqDiv: {
      int dv = zpn_round(value);
      // The older DAC kind takes dividers up to 16. The newer one stops at 4, so 8 and 16 are
      // accepted and lowered to 4. Other values are rejected before the record or the register
      // changes.
      if (old_dac) {
        if (!in_types(dv, {1, 2, 4, 8, 16})) return ZPN_WRONG_PAR_VAL;
      } else {
        if (dv == 8 || dv == 16)
          dv = 4;
        else if (!in_types(dv, {1, 2, 4}))
          return ZPN_WRONG_PAR_VAL;
      }
      d.sync_freq_div = static_cast<int16_t>(dv);
      if (hw) set_freq_divider(m, dv);
      return 0;
    }
    case kParSyncHoldoff: {
      const float v = limf(value, 4, 16);
      // Same inverse scale as the CFD holdoff, with 1020 as the constant: 4 gives 255, and 16
      // gives 64, stored as about 15.94.
      const int code = lim(zpn_round(1020.0 / v), 64, 255);
      d.sync_holdoff = static_cast<float>(1020.0 / code);
      if (hw && old_dac) set_dac(m, 1, static_cast<uint8_t>(code));
      return 0;
    }
    case kParSyncThreshold: {
      const float v = limf(value, cmin, cmax);
      int code = lim(zpn_round(255.0 * std::fabs(v) / std::fabs(cmin)), 0, 255);
      d.sync_threshold = static_cast<float>(code * static_cast<double>(cmin) / 255.0);
      if (p.range_kind == 0) code = 0;
      if (hw) set_dac(m, old_dac ? 6 : 1, static_cast<uint8_t>(code));
      return 0;
    }
    case kParTacRange:
      tac_range_steps(m, value, false);
      return 0;
    case kParTacGain: {
      const int g = lim(zpn_round(value), 1, 15);
      d.tac_gain = static_cast<int16_t>(g);
      const float* f = p.adjust_factors;
      // The correction is the average of the four bit factors weighted by the bits set in g. Gain
      // 5 gives (4 * f[2] + 1 * f[0]) / 5. The lower limit of 1 on g keeps the divisor from being
      // zero.
      p.adjust_extra = static_cast<float>(
          ((g & 8) * f[3] + (g & 4) * f[2] + (g & 2) * f[1] + (g & 1) * f[0]) / g);
      // The range DAC value depends on adjust_extra, so the stored range is run through the steps
      // again after a gain change.
      tac_range_steps(m, d.tac_range, true);
      return 0;
    }
    case kParTacOffset: {
      // layout_gen2 halves the largest offset to 50. The 12-bit code uses h for the limit alone,
      // so 20 gives 819; the 8-bit code also scales by h, so with h at 2 the same 20 gives 102.
      const float h = p.layout_gen2 ? 2.0f : 1.0f;
      const float v = limf(value, 0, 100.0f / h);
      if (caps.tac_offset_12bit) {
        const int code = lim(zpn_round(v * 40.95), 0, 4095);
        d.tac_offset = static_cast<float>(code / 40.95);
        if (hw) {
          set_tac_offset(m, code);
          set_extern_latch_delay(m, d.ext_latch_delay);
        }
      } else {
        const int code = lim(zpn_round(h * v * 2.55), 0, 255);
        d.tac_offset = limf(static_cast<float>(code / (h * 2.55)), 0, 100.0f / h);
        if (hw) set_tac_offset(m, code);
      }
      return 0;
    }
    case kParTacLimitLow:
    case kParTacLimitHigh: {
      float v = limf(value, 0, 100);
      // Each limit is held against the stored other one, so low cannot pass high. To move the
      // whole window up, set the high limit first.
      v = id == kParTacLimitLow ? std::min(v, d.tac_limit_high) : std::max(v, d.tac_limit_low);
      const int code = lim(zpn_round(v * 2.55), 0, 255);
      (id == kParTacLimitLow ? d.tac_limit_low : d.tac_limit_high) =
          static_cast<float>(code / 2.55);
      if (hw) {
        if (old_dac) {
          set_dac(m, id == kParTacLimitLow ? 0x6000 : 0xA000, static_cast<uint8_t>(code));
        } else {
          // Both limits share one register, low in the low byte and high in the high byte. The
          // masks leave the other limit untouched.
          const uint32_t reg = caps.older_regs ? kTacLimits130 : kTacLimits;
          if (id == kParTacLimitLow)
            zpn_rmw16(m, reg, 0x00FF, static_cast<uint16_t>(code));
          else
            zpn_rmw16(m, reg, 0xFF00, static_cast<uint16_t>(code << 8));
        }
      } else {
        p.rate_factors[1] = (d.tac_limit_high - d.tac_limit_low) * 80000.0f;
        p.rate_factors[2] = 0.9f * p.rate_factors[1];
        p.rates[1] = 350000.0f;
        p.rates[2] = 245000.0f;
      }
      return 0;
    }
    case kParAdcResolution: {
      int r = zpn_round(value);
      // While a fifo type is active the resolution is dictated by it: 8 for type 3 and 12 for the
      // rest. The requested value is ignored.
      if (p.fifo_type != 0) r = p.fifo_type == 3 ? 8 : 12;
      // Without the ring fifo, small values are moved up by 6, so 0 becomes 6 and 2 becomes 8.
      // Then 7, 9 and 11 go to the next even step. A ring fifo module keeps 0, 2 and 4, whose
      // codes add bit 13.
      if (!p.ring_fifo && r < 6) r += 6;
      if (r == 7 || r == 9 || r == 11) ++r;
      int code = -1;
      switch (r) {
        case 0:
          code = 0x2030;
          break;
        case 2:
          code = 0x2000;
          break;
        case 4:
          code = 0x2010;
          break;
        case 6:
          code = 0x0020;
          break;
        case 8:
          code = 0x0030;
          break;
        case 10:
          code = 0x0000;
          break;
        case 12:
          code = 0x0010;
          break;
        default:
          break;
      }
      int16_t result = 0;
      if (code < 0) {
        result = ZPN_WRONG_PAR_VAL;
      } else {
        d.adc_resolution = static_cast<int16_t>(r);
        if (hw) {
          // Bit 1 is read before it is masked out, because the write helper restores it in its
          // second write. Bits 4 and 5 carry the resolution.
          const uint16_t v16 = INPW(m, kFill);
          const bool bit1 = v16 & 0x2;
          uint16_t clear = 0x32;
          if (p.ring_fifo) clear |= 0x2000;
          write_reg16_bit1(m, static_cast<uint16_t>((v16 & ~clear) | code), bit1);
        }
      }
      // A block holds two to the power of the resolution, so 12 bits make 4096 and each extra bit
      // halves the number of blocks. The stored resolution is used, which after a rejected value
      // is still the previous one.
      if (p.reg6_option && p.fifo_type == 0) {
        p.block_length = 1 << lim(d.adc_resolution, 0, 16);
        p.mem_blocks = p.mem_size / p.block_length;
        if (hw) {
          if (d.mode == 4) {
            write_image_size(m);
          } else {
            write_scan_size_y(m);
            write_scan_size_x(m);
          }
        }
      }
      set_mode_memory_layout(m);
      return result;
    }
    case kParExtLatchDelay:
      // Here the delay sits in bits 2 to 4 of the control register in steps of 10: 34 is stored as
      // 30 and written as 3 << 2. Other modules take 0 to 255 directly, and those with the older
      // registers just store it.
      if (caps.latch_delay_in_ctrl) {
        const float v = limf(value, 0, caps.latch_delay_max);
        d.ext_latch_delay = static_cast<int16_t>(zpn_round(v / 10.0) * 10);
        if (hw)
          zpn_rmw16(m, p.ctrl_reg, 0x1C, static_cast<uint16_t>((d.ext_latch_delay / 10) << 2));
      } else {
        d.ext_latch_delay = static_cast<int16_t>(lim(zpn_round(value), 0, 255));
        if (hw && !caps.older_regs) set_extern_latch_delay(m, d.ext_latch_delay);
      }
      return 0;
    case kParCollectTime:
      return set_collect_time(m, value);
    case kParDisplayTime:
      d.display_time = calc_time(limf(value, 0.1f, 100000), &p.disp_cycles_left, &p.disp_count);
      p.col_cycles_aux = p.disp_cycles_left;
      return 0;
    case kParRepeatTime: {
      const float v = std::max(limf(value, p.par_limits[3], 100000), d.collect_time);
      d.repeat_time = calc_time(v, &p.rep_cycles_left, &p.rep_count);
      const float tf = p.timer_factor > 0 ? p.timer_factor : 1.0f;
      // col_time_set holds the time the timer really runs. Without stop_on_time that is the
      // maximum of 100000, otherwise the longer of repeat time and collect time times the factor.
      // The cycle and count values from the first calc_time call are replaced in the first two
      // branches.
      if (d.stop_on_time == 0)
        p.col_time_set = calc_time(100000.0f, &p.rep_cycles_left, &p.rep_count);
      else if (v < d.collect_time * tf)
        p.col_time_set = calc_time(d.collect_time * tf, &p.rep_cycles_left, &p.rep_count);
      else
        p.col_time_set = d.repeat_time;
      p.rep_cycles = p.rep_cycles_left;
      zpn_load_repeat_timer(m, false);
      return 0;
    }
    case kParStopOnTime: {
      int s = lim(zpn_round(value), 0, 1);
      const bool changed = s != d.stop_on_time;
      d.stop_on_time = static_cast<int16_t>(s);
      // An unchanged setting returns before any timer is reloaded. The record already has the
      // requested value at this point, even if s is forced to 0 below.
      if (!changed) return 0;
      const float set = calc_time(d.collect_time, &p.col_cycles_left, &p.col_count);
      p.col_cycles = p.col_cycles_left;
      if ((set > 30.0f && p.col_cycles > 1) || p.fifo_type == 9) {
        p.stop_on_time_saved = s;
        s = 0;
      }
      const float tf = p.timer_factor > 0 ? p.timer_factor : 1.0f;
      const float x = s == 0 ? 100000.0f : std::max(d.repeat_time, d.collect_time * tf);
      p.col_time_set = calc_time(x, &p.rep_cycles_left, &p.rep_count);
      p.rep_cycles = p.rep_cycles_left;
      if (hw) {
        enable_stopt(m, s);
        set_counter(m, kColCounter, p.col_count);
        // Passing true lets the timer be reloaded even while the sequencer is on, since its value
        // has just been worked out anew for the changed stop setting.
        zpn_load_repeat_timer(m, true);
      }
      return 0;
    }
    case kParStopOnOvfl:
      // The overflow stop is forced off while the sequencer is active, whatever value was
      // requested.
      d.stop_on_ovfl = static_cast<int16_t>(p.seq_on == 0 ? lim(zpn_round(value), 0, 1) : 0);
      if (hw) enable_overflow(m, d.stop_on_ovfl);
      return 0;
    case kParDitherRange: {
      int dv = zpn_round(value);
      if (!in_types(dv, {0, 32, 64, 128, 256})) return ZPN_WRONG_PAR_VAL;
      if (dv == 256 && !old_dac) dv = 128;
      d.dither_range = static_cast<int16_t>(dv);
      if (hw) set_dither(m, dv);
      return 0;
    }
    case kParCountIncr:
      d.count_incr = static_cast<int16_t>(lim(zpn_round(value), 1, 255));
      if (hw) set_count_incr(m, d.count_incr);
      return 0;
    case kParMemBank:
      // With the new layout, bank 1 is available just while the sequencer is on. Modules with
      // neither property store 0 and leave the register alone.
      if (caps.old_sequencer || p.new_layout) {
        int b = lim(zpn_round(value), 0, 1);
        if (p.new_layout && p.seq_on == 0) b = 0;
        if (hw) set_mem_bank_bit(m, b);
        d.mem_bank = static_cast<int16_t>(b);
      } else {
        d.mem_bank = 0;
      }
      return 0;
    case kParDeadTimeComp: {
      const int c = lim(zpn_round(value), 0, 1);
      if (hw)
        OUTW(m, kTimerCtl,
             static_cast<uint16_t>((INPW(m, kTimerCtl) & 0x0FBF) | (c == 0 ? 0x40 : 0)));
      d.dead_time_comp = static_cast<int16_t>(c);
      p.dtc_saved = 0;
      return 0;
    }
    default:
      return ZPN_BAD_PAR_ID;
  }
}

}  // namespace

int16_t zpn_write_single(int m, int id, float value) {
  if (id >= kParCfdLimitLow && id <= kParDeadTimeComp) return write_single_a(m, id, value);
  return zpn_write_single_b(m, id, value);
}

int16_t zpn_write_single_collect(int m, float value) { return set_collect_time(m, value); }

// Entry point that checks the module number and its two records, so the writers below can use them
// without testing. The id is logged before the dispatch, so rejected ids appear in the log too.
int16_t apply_parameter_id(int16_t mod_no, int16_t par_id, float value) {
  if (mod_no < 0 || mod_no >= kZpnMaxModules || !g_zpn.zpndata[mod_no] || !g_zpn.zpn_priv[mod_no])
    return ZPN_MOD_NO;
  if (g_zpn.writer_log) g_zpn.writer_log->push_back(par_id);
  if (g_zpn.zpn_priv[mod_no]->two_tdc_type) return zpn_write_yrd(mod_no, par_id, value);
  return zpn_write_single(mod_no, par_id, value);
}

}  // namespace qv
