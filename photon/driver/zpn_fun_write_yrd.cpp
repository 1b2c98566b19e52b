// The parameter writer of the two-TDC modules: DAC levels of the board, the
// TDC bin width and the bins per time channel, and the extended and
// auxiliary registers of each converter half.
#include <cmath>

#include "common/limits.h"
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_par_table.h"
#include "photon/driver/zpn_write_priv.h"

namespace qv {

using namespace zpnreg;

namespace {

// Zero means real registers. With other values the parameter code still rounds and stores, but
// skips its register writes.
bool is_hw() { return g_zpn.zpn_hardware == 0; }

// Read-modify-write of one extended register. Bits in set need not lie in clear: they are then
// switched on and never off by this call, which the trigger case uses for bit 12.
void xrmw(int m, int half, uint16_t n, uint32_t clear, uint32_t set) {
  OUTDW_XREG(m, half, n, (INPDW_XREG(m, half, n) & ~clear) | set);
}

// Runs a step of one half between clearing and setting again bit 5 of its
// XREG 2, when rates are counted.
template <class F>
void guarded(int m, int half, F step) {
  // Sampled once before the step, so the clearing and the setting of the bit stay paired whatever
  // the step does to the parameters.
  const bool rc = g_zpn.zpndata[m]->rate_count_time != 0;
  if (rc) xrmw(m, half, kXControl, 0x20, 0);
  step();
  if (rc) xrmw(m, half, kXControl, 0, 0x20);
}

// Maps an offset of -100..100 percent to an unsigned 16-bit word with 0x8000 as zero. -100 gives 0
// and 50 gives 16384 + 32768 = 0xC000. 100 would give 0x10000, one too many for the field, so the
// clamp brings it to 0xFFFF.
uint32_t offset_word(const CountingData& d) {
  const int o = zpn_round(d.tac_offset * 32768.0 / 100.0) + 0x8000;
  return static_cast<uint32_t>(std::min(std::max(o, 0), 0xFFFF));
}

// Sends the cached stream_byte, so callers change the cache first and then call this.
void write_addon_byte(int m) {
  uint8_t b = g_zpn.zpn_priv[m]->stream_byte;
  write_i2c_eep(m, 0, 0, 1, &b);
}

// Turns a requested range into a whole number of TDC bins per time channel (timer_mode) and stores
// the range that results, not the one asked for. With width 82.305 and block_length 4096, one bin
// per channel spans 337.12; a request of 1000 gives 2.97, rounded to 3, made even as 4, and
// 1348.48 is stored. The width divides here, so tac_enable_hold must be set beforehand.
int16_t tac_range(int m, float value) {
  CountingData& d = *g_zpn.zpndata[m];
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const double w = d.tac_enable_hold;
  float v = p.tdc_mem_mode
                ? limf(value, static_cast<float>(w * 0.001), static_cast<float>(w * 65.536))
                : limf(value, static_cast<float>(w * 0.001), 1e7f);
  // The coarse width needs at least two bins per channel. This clamp starts again from value, so
  // it replaces the limits chosen above.
  if (w > 80) v = limf(value, static_cast<float>(2 * w * 0.001), 1e7f);
  const int bl = p.block_length > 0 ? p.block_length : 1;
  int q = zpn_round((v / bl) / (w * 0.001));
  // A request below half a bin per channel rounds to zero, which would store an empty range.
  if (q == 0) q = w > 80 ? 2 : 1;
  if (w > 80 && (q & 1)) ++q;
  // Memory mode has one bin per channel whatever was requested. Placed last, this also overrides
  // the even count for the coarse width.
  if (p.tdc_mem_mode) q = 1;
  p.timer_mode = q;
  d.tac_range = static_cast<float>(bl * q * w * 0.001);
  return 0;
}

// Picks the bin width from the model and its state; no requested value enters. A fixed width of
// the model wins, then memory mode or a suitable add-on selects 41.1525, else 82.305 stays. It
// ends in tac_range even when the width is unchanged, because the stored range must be a multiple
// of the width.
int16_t tac_enable_hold(int m) {
  auto& z = g_zpn;
  CountingData& d = *z.zpndata[m];
  _CountingPrivData& p = *z.zpn_priv[m];
  const ZpnModelCaps& caps = zpn_module_caps(m);
  float w = 82.305f;
  if (caps.tdc_hold_fixed)
    w = caps.tdc_hold_fixed;
  else if (p.tdc_mem_mode || (p.add_on_type && (!caps.detector_addon || (d.detector_type & 6))))
    w = 41.1525f;
  if (w != d.tac_enable_hold) {
    d.tac_enable_hold = w;
    if (caps.detector_addon && is_hw()) {
      // The two configuration words differ only in bit 7, which is set for the coarse width.
      for (int h = 0; h < 2; ++h)
        guarded(m, h, [&] { OUTDW_AREG(m, h, kAConfig, w >= 80 ? 0x64000FFu : 0x640007Fu); });
      if (d.rate_count_time != 0) ZPN_clear_rates(static_cast<int16_t>(m));
    }
  }
  return tac_range(m, d.tac_range);
}

// Sets the input routing of one half from its detector type bit: bit 1 of t for half 0, bit 2 for
// half 1. In en, half 1 starts at bit 12. Bits 4 to 11 of the inputs register are inverted, so a 1
// there means a channel that is not enabled.
void input_switch(int m, int half, uint32_t t, uint32_t en) {
  const bool bit = half == 0 ? (t & 2) : (t & 4);
  // The low byte of this register reads back inverted. Without the XOR, each read-modify-write
  // would flip it.
  uint32_t a = (INPDW_AREG(m, half, kASwitch) ^ 0xFF) & ~0x0C000000u;
  uint32_t b = INPDW_AREG(m, half, kAInputs) & ~0xFF0u;
  const uint32_t ne = half == 0 ? ~en : ~(en >> 12);
  if (!bit) {
    a |= 0x0C000000;
    // With the type bit clear, only enable bits 8 and 9 of the half count. They land inverted in
    // bits 4 and 5, and 0xFC0 turns the other six off. For half 0 and en = 0x100 the field becomes
    // 0xFE0.
    b |= 0xFC0 | (((half == 0 ? ~en >> 4 : ~en >> 16)) & 0x30);
  } else {
    b |= (ne & 0xFF) << 4;
  }
  OUTDW_AREG(m, half, kASwitch, a);
  OUTDW_AREG(m, half, kAInputs, b);
}

}  // namespace

// Sets one parameter: the value is limited and rounded to what the board can take, stored in
// CountingData, and then written to registers if hardware is in use. Callers should read the
// stored value back, since it may differ from the request. Unknown ids return 0 and change
// nothing.
int16_t zpn_write_yrd(int m, int id, float value) {
  auto& z = g_zpn;
  CountingData& d = *z.zpndata[m];
  _CountingPrivData& p = *z.zpn_priv[m];
  const int type = z.zpn_mod[m].module_type;
  const ZpnModelCaps& caps = zpn_model_caps(type);
  // Looked up once on entry. The mode case may change tdc_mem_mode, so it looks the capabilities
  // up again after that.
  const ZpnModelCaps& mem_mode = zpn_model_caps(p.tdc_mem_mode);
  const bool hw = is_hw();
  const bool is590 = caps.single_tdc;
  const int halves = is590 ? 1 : 2;
  const float zl = p.par_limits[0], cmin = p.par_limits[1], cmax = p.par_limits[2];
  switch (id) {
    case kParCfdLimitLow:
    case kParCfdLimitHigh:
    case kParCfdZcLevel:
    case kParCfdHoldoff: {
      const float v = limf(value, cmin, cmax);
      // The 8-bit code is the share of cmin, whose sign the stored level takes. With cmin = -500
      // and a request of -80, 255 * 80 / 500 = 40.8 gives code 41 and a stored level of -80.39.
      const int code = lim(zpn_round(255.0 * std::fabs(v) / std::fabs(cmin)), 0, 255);
      const float stored = static_cast<float>(code * static_cast<double>(cmin) / 255.0);
      // Indexed by id, like the DAC table below, so the four ids must stay 0 to 3 in this order.
      float* f[] = {&d.cfd_limit_low, &d.cfd_limit_high, &d.cfd_zc_level, &d.cfd_holdoff};
      *f[id] = stored;
      static const uint16_t dac[] = {10, 6, 14, 1};
      if (hw) set_yrd_dac(m, dac[id], static_cast<uint8_t>(code));
      return 0;
    }
    case kParSyncZcLevel:
    case kParSyncHoldoff:
    case kParSyncThreshold:
    case kParTacLimitHigh: {
      const float v = limf(value, -zl, zl);
      // A signed code of -127..127 over the range -zl..zl. With zl = 500, a request of -20 gives
      // -5.08, so code -5 and a stored level of -19.69.
      const int code = lim(zpn_round(v * 127.0 / zl), -128, 127);
      const float stored = static_cast<float>(code * static_cast<double>(zl) / 127.0);
      uint16_t dac = 8;
      if (id == kParSyncZcLevel)
        d.sync_zc_level = stored;
      else if (id == kParSyncHoldoff) {
        d.sync_holdoff = stored;
        dac = 4;
      } else if (id == kParSyncThreshold) {
        d.sync_threshold = stored;
        dac = 12;
      } else {
        d.tac_limit_high = stored;
        dac = 2;
      }
      // The DAC runs opposite to the level, with 128 as zero: code -5 is sent as 133 and code 127
      // as 1.
      if (hw) set_yrd_dac(m, dac, static_cast<uint8_t>(lim(-code, -128, 127) + 128));
      return 0;
    }
    case kParSyncFreqDiv: {
      int dv = lim(zpn_round(value), 1, 4);
      // Only 1, 2 and 4 can be set. 3 is refused before anything is stored.
      if (dv == 3) return ZPN_WRONG_PAR_VAL;
      if (mem_mode.single_tdc && d.tac_limit_low > 0) {
        // Halves the divider until divider / tac_limit_low is below 2. A divider of 4 with a limit
        // of 2 becomes 2. The kParTacLimitLow case keeps the same rule by raising its own value
        // instead.
        for (int i = 0; i < 2 && dv / d.tac_limit_low >= 2; ++i) dv /= 2;
      }
      d.sync_freq_div = static_cast<int16_t>(dv);
      // Dividers 1, 2 and 4 become 0, 1 and 2 in bits 2 and 3 of the routing mode.
      d.routing_mode = static_cast<uint16_t>((d.routing_mode & ~0xC) | ((dv / 2) << 2));
      if (hw) {
        if (!mem_mode.yrd_gen1) set_yrd_ctrl_bits(m, static_cast<uint8_t>(d.routing_mode & 0xFF));
        if (mem_mode.yrd_gen1)
          for (int h = 0; h < 2; ++h) xrmw(m, h, kXMode, 0xFF, static_cast<uint32_t>(dv / 2));
        if (mem_mode.single_tdc && d.tac_limit_low > 0 && d.tac_enable_hold > 0) {
          // Rounded up and capped to fit the upper 16 bits. With divider 1, limit 50 and width
          // 41.1525 the quotient is 485.997, so 486 is written.
          const uint32_t hi = static_cast<uint32_t>(std::min(
              65535.0, std::ceil(d.sync_freq_div * 1e6 / d.tac_limit_low / d.tac_enable_hold)));
          xrmw(m, 0, kXI2c, 0xFFFF0000u, hi << 16);
        }
      }
      return 0;
    }
    case kParTacRange:
      return tac_range(m, value);
    case kParTacOffset: {
      d.tac_offset = limf(value, -100, 100);
      // In other cases the offset is only stored. The mode case builds the same upper half of
      // kXMode from it.
      if (hw && (p.tdc_mem_mode || caps.tdc_addon))
        for (int h = 0; h < halves; ++h) xrmw(m, h, kXMode, 0xFFFF0000u, offset_word(d) << 16);
      return 0;
    }
    case kParTacLimitLow: {
      int n = std::max(1, zpn_round(limf(value, 0, 100)));
      // Raises n until sync_freq_div / n is below 2 in whole numbers. With a divider of 4, both 1
      // and 2 become 3; with a divider of 2, 1 becomes 2.
      if (mem_mode.single_tdc && d.sync_freq_div / n >= 2)
        n += (d.sync_freq_div / (n + 1) >= 2) ? 2 : 1;
      d.tac_limit_low = static_cast<float>(n);
      if (hw && is590 && d.tac_enable_hold > 0) {
        const uint32_t hi = static_cast<uint32_t>(
            std::min(65535.0, std::ceil(d.sync_freq_div * 1e6 / n / d.tac_enable_hold)));
        xrmw(m, 0, kXI2c, 0xFFFF0000u, hi << 16);
      }
      return 0;
    }
    case kParAdcResolution: {
      int r = lim(zpn_round(value), 0, 16);
      // Only even resolutions are kept, so 11 becomes 12 and block_length 4096. The range is then
      // worked out again, because it is a multiple of block_length.
      if (r & 1) ++r;
      d.adc_resolution = static_cast<int16_t>(r);
      p.block_length = 1 << r;
      return tac_range(m, d.tac_range);
    }
    case kParCollectTime: {
      const float v = limf(value, 0.0001f, 100000);
      // The time is held as a count of 0.0001 steps. The upper limit gives 1e9 steps, which still
      // fits an int.
      p.col_cycles = std::max(1, zpn_round(v / 0.0001));
      d.collect_time = static_cast<float>(p.col_cycles * 0.0001);
      // Keeps the repeat time from falling below the collection time. The kParRepeatTime case
      // holds the same rule from its side.
      if (d.repeat_time < d.collect_time) d.repeat_time = p.col_time_set = d.collect_time;
      if (hw)
        for (int h = 0; h < halves; ++h)
          OUTDW_XREG(m, h, kXColTimer, static_cast<uint32_t>(p.col_cycles));
      return 0;
    }
    case kParDisplayTime:
      d.display_time = limf(value, 0.1f, 100000);
      return 0;
    case kParRepeatTime:
      d.repeat_time = p.col_time_set = std::max(limf(value, 0.1f, 100000), d.collect_time);
      return 0;
    case kParStopOnTime: {
      const int s = lim(zpn_round(value), 0, 1);
      d.stop_on_time = static_cast<int16_t>(s);
      if (hw)
        for (int h = 0; h < halves; ++h) {
          xrmw(m, h, kXControl, 0x80, s ? 0x80 : 0);
          // Switching the stop on during a measurement also loads the timer with the full
          // collection time again.
          if (p.meas_active && s) OUTDW_XREG(m, h, kXColTimer, static_cast<uint32_t>(p.col_cycles));
        }
      return 0;
    }
    case kParMemBank:
      d.mem_bank = static_cast<int16_t>(is590 ? 2 : (lim(zpn_round(value), 0, 7) & ~1));
      return 0;
    case kParRoutingMode:
      // Takes only the nibbles of 0xF0F0 from the value. Bits 0 and 1 belong to the mode case and
      // bits 2 and 3 to the sync divider, so they must survive here.
      d.routing_mode =
          static_cast<uint16_t>((d.routing_mode & 0x0F0F) | (zpn_round(value) & 0xF0F0));
      if (hw) set_yrd_ctrl_bits(m, static_cast<uint8_t>(d.routing_mode & 0xFF));
      return 0;
    case kParTacEnableHold:
      return tac_enable_hold(m);
    case kParMode: {
      int r = zpn_round(value);
      // An unsupported mode is replaced by 8, not refused. Modes above 9 also need a nonzero
      // add-on version: without one, 10 becomes 8.
      if (r < 6 || r > caps.tdc_max_mode || (r > 9 && z.add_on_hver[m] == 0)) r = 8;
      if (r >= 10 && caps.tdc_addon)
        p.tdc_mem_mode = static_cast<int16_t>(type);
      else if (!caps.yrd_gen1)
        p.tdc_mem_mode = 0;
      d.mode = static_cast<uint16_t>(r);
      p.fifo_type = static_cast<int16_t>(p.tdc_mem_mode ? 0 : (is590 ? 10 : 8));
      d.routing_mode = static_cast<uint16_t>((d.routing_mode & ~3) | ((r == 8 || r == 9) ? 1 : 0));
      p.img_fifo_mode = static_cast<int16_t>((r & 1) ? 8 : 0);
      // The detector type rules depend on mode and tdc_mem_mode, so the type is applied again once
      // both are stored.
      if (!caps.yrd_gen1) zpn_write_yrd(m, kParDetectorType, d.detector_type);
      if (!hw) return 0;
      set_yrd_ctrl_bits(m, static_cast<uint8_t>(d.routing_mode & 0xFF));
      const uint32_t o = (caps.yrd_gen1 && p.tdc_mem_mode == 0) ? 0 : offset_word(d) << 16;
      if (z.add_on_hver[m] != 0) {
        uint8_t& sbyte = p.stream_byte;
        sbyte = static_cast<uint8_t>((sbyte & ~0x8) | ((r == 6 || r == 10) ? 0x8 : 0));
        if (is590) {
          // Bits 4 and 5 are left alone, as the detector type case owns them. Starting from 0x20,
          // mode 8 ends as 0xA3 and mode 10 as 0x6B.
          sbyte = static_cast<uint8_t>((sbyte | 0x3) & ~0x4 & ~0xC8);
          sbyte |= (r == 6 || r == 10) ? 0x48 : 0x80;
        }
        write_addon_byte(m);
      }
      for (int h = 0; h < halves; ++h) {
        const uint32_t clr = caps.tdc_addon ? 0xE00u : 0x600u;
        uint32_t set = 0;
        if (p.img_fifo_mode) set |= 0x200;
        if (r > 9) set |= 0x400;
        xrmw(m, h, kXControl, clr, set);
        if (zpn_model_caps(p.tdc_mem_mode).yrd_gen1) {
          OUTDW_XREG(m, h, kXMode, (INPDW_XREG(m, h, kXMode) & 0xFDFF) | (r == 6 ? 0x200 : 0) | o);
        } else if (caps.tdc_addon) {
          // The mask drops bits 9 to 11 and the upper half, which are rebuilt below from the
          // add-on state, memory mode, mode and offset.
          uint32_t v = INPDW_XREG(m, h, kXMode) & 0xF1FF;
          if (caps.detector_addon && p.add_on_type && (d.detector_type & 6) == 6) v |= 0x400;
          if (p.tdc_mem_mode) v |= 0x800;
          v |= o;
          if (r == 6 || r == 10) v |= 0x200;
          OUTDW_XREG(m, h, kXMode, v);
        }
        if (is590) xrmw(m, h, kXI2c, 0xF0, r < 10 ? 0xA0 : 0x20);
      }
      return 0;
    }
    case kParPixelClock:
      d.pixel_clock = static_cast<uint16_t>(lim(zpn_round(value), 0, 1));
      return 0;
    case kParTrigger: {
      int t = lim(zpn_round(value), 0, 0x3312);
      // The first generation knows only one active trigger setting here, so 1 and 3 become 2.
      if (caps.yrd_gen1 && (t & 3)) t = (t & ~3) | 2;
      d.trigger = static_cast<uint16_t>(t);
      if (!hw) return 0;
      if ((t & 3) == 0) {
        if (!caps.yrd_gen1)
          for (int h = 0; h < halves; ++h) xrmw(m, h, kXControl, 0x1000, 0);
      } else {
        const uint32_t b8 = (t & 3) == 2 ? 0x100 : 0;
        xrmw(m, 0, kXControl, 0x100, b8 | (!caps.yrd_gen1 ? 0x1000 : 0));
        // The second half gets bit 12 only on models with the detector add-on; on others the bit
        // keeps its state.
        if (!is590) xrmw(m, 1, kXControl, 0x100, b8 | (caps.detector_addon ? 0x1000 : 0));
      }
      return 0;
    }
    case kParRateCountTime:
      // A flag in float form: zero and NaN give 0, other values give 1. guarded tests this field.
      d.rate_count_time = (value != 0 && !std::isnan(value)) ? 1.0f : 0.0f;
      if (hw)
        for (int h = 0; h < halves; ++h)
          xrmw(m, h, kXControl, 0x20, d.rate_count_time > 0 ? 0x20 : 0);
      return 0;
    case kParDetectorType: {
      if (p.meas_active) return z.zpn_error = ZPN_SEQ_RUN;
      uint32_t t = static_cast<uint32_t>(lim(zpn_round(value), 0, 9999));
      const uint32_t old = static_cast<uint16_t>(d.detector_type);
      if (is590) {
        d.detector_type = static_cast<int16_t>(t);
        if (hw) {
          p.stream_byte = static_cast<uint8_t>((p.stream_byte & ~0x30) | ((t & 2) ? 0x10 : 0x20));
          write_addon_byte(m);
        }
        return 0;
      }
      if (caps.detector_addon && p.tdc_mem_mode == 0) {
        // Mode 6 clears both type bits. In mode 8 with an add-on the two halves must agree, so 2
        // becomes 6 and 4 becomes 0.
        if (d.mode == 6)
          t &= ~6u;
        else if (d.mode == 8 && p.add_on_type) {
          if ((t & 6) == 2)
            t = (t & ~6u) | 6;
          else if ((t & 6) == 4)
            t &= ~6u;
        }
      }
      if (p.tdc_mem_mode) t |= 6;
      t &= ~1u;
      d.detector_type = static_cast<int16_t>(t);
      // Must follow the store above, since tac_enable_hold reads detector_type to choose the
      // width.
      if (caps.detector_addon && p.add_on_type && ((t ^ old) & 6)) {
        tac_enable_hold(m);
        if (hw)
          for (int h = 0; h < 2; ++h) xrmw(m, h, kXMode, 0x400, (t & 6) == 6 ? 0x400 : 0);
      }
      if (hw) {
        // Each half is rewritten only if its own bit changed: going from 2 to 6 touches half 1
        // alone. This path stores even types only, so an old value of 1 was set elsewhere and
        // forces both halves.
        if (((t ^ old) & 2) || old == 1)
          guarded(m, 0, [&] { input_switch(m, 0, t, d.chan_enable); });
        if (((t ^ old) & 4) || old == 1)
          guarded(m, 1, [&] { input_switch(m, 1, t, d.chan_enable); });
      }
      return 0;
    }
    case kParChanEnable: {
      if (p.meas_active) return z.zpn_error = ZPN_SEQ_RUN;
      const uint32_t e = static_cast<uint32_t>(lim(zpn_round(value), 0, 0x3FF3FF));
      const uint32_t old = d.chan_enable;
      d.chan_enable = e;
      if (!hw) return 0;
      if (is590) {
        // This register takes the enable bits as they are, unlike the inverted field of the
        // auxiliary registers below. chan_refresh forces a write even when the mask is unchanged.
        if (((e ^ old) & 0x3FF3FF) || z.chan_refresh)
          OUTDW_XREG(m, 0, kXChannels, (INPDW_XREG(m, 0, kXChannels) & 0xFFFFFC00u) | (e & 0x3FF));
      } else {
        for (int h = 0; h < 2; ++h) {
          const uint32_t sh = h ? 12 : 0;
          if (!(((e ^ old) >> sh) & 0x3FF) && !z.chan_refresh) continue;
          guarded(m, h, [&] {
            const uint32_t c = ~(e >> sh) & 0x3FF;
            uint32_t v = INPDW_AREG(m, h, kAInputs) & ~0xFF0u;
            const bool bit = h ? (d.detector_type & 4) : (d.detector_type & 2);
            // Must give the same field as input_switch, which rebuilds it when the detector type
            // changes.
            v |= bit ? (c & 0xFF) << 4 : 0xFC0 | ((c & 0x300) >> 4);
            OUTDW_AREG(m, h, kAInputs, v);
          });
        }
      }
      z.chan_refresh = false;
      return 0;
    }
    case kParChanSlope: {
      if (p.meas_active) return z.zpn_error = ZPN_SEQ_RUN;
      const uint32_t s = static_cast<uint32_t>(lim(zpn_round(value), 0, 0x3FF3FF)) & 0xFF0FF;
      d.chan_slope = s;
      if (!hw || is590) return 0;
      for (int h = 0; h < 2; ++h) {
        guarded(m, h, [&] {
          uint32_t a = INPDW_AREG(m, h, kASlopes) & 0xF00807FFu;
          const uint32_t sv = h ? s >> 12 : s;
          const bool bit = h ? (d.detector_type & 4) : (d.detector_type & 2);
          const uint32_t x = bit ? (sv & 0xFF) : ((sv & 0xFC) | 3);
          // Each channel sets exactly one of two bits, 11 + i for a slope bit of 1 or 20 + i for
          // 0. With x = 3 the pattern is 0x0FC01800. Bit 19 between the groups is kept by the mask
          // above.
          for (int i = 0; i < 8; ++i) a |= (x >> i & 1) ? 1u << (11 + i) : 1u << (20 + i);
          OUTDW_AREG(m, h, kASlopes, a);
        });
      }
      return 0;
    }
    case kParChanSpecNo: {
      const uint32_t n = static_cast<uint32_t>(lim(zpn_round(value), 0, 0xFF3FF1F));
      d.chan_spec_no = n;
      if (!hw) return 0;
      if (zpn_model_caps(p.tdc_mem_mode).detector_addon) {
        uint32_t b0 = (n >> 20) & 7, b1 = (n >> 24) & 7;
        const uint32_t e = d.chan_enable;
        // Bit i survives only if channel 2 * i of its half is enabled. With 7 requested and only
        // channels 0 and 4 on, 5 remains. A later change of the enable mask does not redo this, so
        // set the enables first.
        for (int i = 0; i < 3; ++i) {
          if (!(e >> (2 * i) & 1)) b0 &= ~(1u << i);
          if (!(e >> (12 + 2 * i) & 1)) b1 &= ~(1u << i);
        }
        xrmw(m, 0, kXMode, 0xE000, b0 << 13);
        xrmw(m, 1, kXMode, 0xE000, b1 << 13);
      } else if (!is590) {
        const int h = (n & 0x1F) > 9 ? 1 : 0;
        int k = static_cast<int>((n & 0x1F) % 10);
        // Folds ten channels into three bits: 0 and 1 stay, and 2 to 9 become 0 to 7. Number 14
        // selects half 1 with k = 4 - 2 = 2, written as 0x4000.
        if (k > 1) k -= 2;
        xrmw(m, h, kXControl, 0xE000, static_cast<uint32_t>(k) << 13);
        const int g = (n >> 17) & 1;
        // Read after the write above, so its new bits 13 to 15 are kept when g and h are the same
        // half. Three fields of n move up to bits 25 to 27, 19 to 21 and 16 to 18.
        const uint32_t v = (INPDW_XREG(m, g, kXControl) & ~0x7F0000u & ~0xE000000u) |
                           ((n & 0x700) << 17) | ((n & 0x3800) << 8) | ((n & 0x1C000) << 2) |
                           (g ? 0x400000u : 0);
        OUTDW_XREG(m, g, kXControl, v);
        // The other half gets the same bit 22, so both halves agree on which one was chosen.
        xrmw(m, 1 - g, kXControl, 0x400000, g ? 0x400000 : 0);
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace qv
