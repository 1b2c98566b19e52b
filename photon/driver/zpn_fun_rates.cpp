// Rate counters: restart, the sync, CFD, TAC and ADC rates of the
// single-converter modules, the channel counts of the two-TDC modules, and
// the rates that simulation makes up.
#include <cmath>
#include <cstring>

#include "common/limits.h"
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "platform/rt/rt_time.h"

namespace qv {

namespace {

using namespace zpnreg;

// All three conditions must hold before a module's state is dereferenced. check_mod tests the
// index range first, because this helper indexes the arrays unchecked.
bool active(int m) { return g_zpn.used_zpn[m] == 1 && g_zpn.zpndata[m] && g_zpn.zpn_priv[m]; }

int16_t check_mod(int16_t m) {
  if (m < 0 || m >= kZpnMaxModules) return g_zpn.zpn_error = ZPN_MOD_NO;
  if (!active(m)) return g_zpn.zpn_error = ZPN_NOT_ACTIVE;
  return 0;
}

void xrmw(int m, int half, uint16_t n, uint32_t clear, uint32_t set) {
  // Read-modify-write: bits in clear are dropped first and bits in set are added after, so a bit
  // named in both ends up set.
  OUTDW_XREG(m, half, n, (INPDW_XREG(m, half, n) & ~clear) | set);
}

void restart_counters(int m, uint16_t value) {
  // The order of the four writes forms the restart: bits 4 and 5 low, bit 4 high, the caller's
  // value, then bit 5 raised. The mask 0xFCF also drops bits 12 to 15 from the first two writes.
  OUTW(m, kTimerCtl, static_cast<uint16_t>(value & 0xFCF));
  OUTW(m, kTimerCtl, static_cast<uint16_t>((value & 0xFCF) | 0x10));
  OUTW(m, kTimerCtl, value);
  OUTW(m, kTimerCtl, static_cast<uint16_t>(value | 0x20));
}

void copy_out(const _CountingPrivData& p, _CountingRates* rates) {
  // A null target is accepted, so a caller can refresh the cached rates without receiving them.
  // The cache order is CFD, TAC, ADC, sync, which differs from the order of the assignments here.
  if (!rates) return;
  rates->sync_rate = p.rates[3];
  rates->cfd_rate = p.rates[0];
  rates->tac_rate = p.rates[1];
  rates->adc_rate = p.rates[2];
}

void simulate(int m) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  const ZpnRateKind kind = zpn_module_caps(m).rates;
  if (kind == ZpnRateKind::kMux) {
    const double now = Timer();
    // Multiplexed modules get new values only once 1.0 has passed on the Timer() scale; a stored
    // time of 0 lets the first call through at once.
    if (z.sim_rate_time[m] != 0 && now - z.sim_rate_time[m] < 1.0) return;
    z.sim_rate_time[m] = now;
  }
  float& sync = p.rates[3];
  sync += p.sim_rate_step;
  // The sync rate moves up and down between 100000 and rate_factors[0]. A step past either end is
  // undone and the direction reversed: from 100000 with step -5000 the sum 95000 is rejected, the
  // rate returns to 100000 and the step becomes 5000.
  if (sync > p.rate_factors[0] || (sync < 100000.0f && p.sim_rate_step < 0)) {
    sync -= p.sim_rate_step;
    p.sim_rate_step = static_cast<int16_t>(-p.sim_rate_step);
  }
  p.rates[0] = 0.9f * sync;
  p.rates[1] = 0.7f * sync;
  if (kind == ZpnRateKind::kTdcRegs) {
    p.rates[1] = p.rates[2] = 0;
  } else {
    // The std::max keeps the upper limit from falling below the lower one when a rate factor is
    // small. ADC derives from the already limited TAC: sync 100000 gives TAC 70000 and ADC 49000
    // if the factors allow them.
    p.rates[1] = limf(p.rates[1], 50000.0f, std::max(50000.0f, p.rate_factors[1]));
    p.rates[2] = limf(0.7f * p.rates[1], 20000.0f, std::max(20000.0f, p.rate_factors[2]));
  }
}

}  // namespace

float decode_rate_code(uint16_t code) {
  // The code is piecewise linear, with the step growing fourfold per range from 20 to 5120. The
  // offsets make the ranges join: 255 gives 5100 and 256 gives 80 * 256 - 15300 = 5180, exactly
  // one new step higher.
  const int32_t x = code;
  int64_t v = 0;
  if (x < 256)
    v = 20LL * x;
  else if (x < 1024)
    v = 80LL * x - 15300;
  else if (x < 4096)
    v = 320LL * x - 260820;
  else if (x < 16384)
    v = 1280LL * x - 4192020;
  else
    v = 5120LL * x - 67102740;
  return static_cast<float>(v);
}

int16_t ZPN_clear_rates(int16_t mod_no) {
  if (const int16_t e = check_mod(mod_no)) return e;
  auto& z = g_zpn;
  const int m = mod_no;
  _CountingPrivData& p = *z.zpn_priv[m];
  const CountingData& d = *z.zpndata[m];
  const ZpnModelCaps& caps = zpn_module_caps(m);
  // A nonzero zpn_hardware selects simulation here. The cache is seeded with 500000 and an upward
  // step of 5000, from which simulate() continues.
  if (z.zpn_hardware) {
    p.sim_rate_step = 5000;
    for (float& r : p.rates) r = 500000.0f;
    return 0;
  }
  if (!p.two_tdc_type) {
    uint16_t v = INPW(m, kTimerCtl);
    // On multiplexed modules the two selection bits are cleared as well, so the next reading cycle
    // starts with selection 0, the sync rate.
    v &= static_cast<uint16_t>(caps.rates == ZpnRateKind::kMux ? ~0x33 : ~0x30);
    OUTW(m, kTimerCtl, v);
    OUTW(m, kTimerCtl, static_cast<uint16_t>(v | 0x10));
    OUTW(m, kTimerCtl, v);
    OUTW(m, kTimerCtl, static_cast<uint16_t>(v | 0x20));
    // Clearing the cache matters because ZPN_read_rates hands out cached values while the counters
    // are not ready.
    for (float& r : p.rates) r = 0;
    return 0;
  }
  if (d.rate_count_time != 0) {
    for (int h = 0; h < 2; ++h) {
      // Bit 1 of mem_bank enables half 0 and bit 2 enables half 1; a disabled half is left
      // untouched.
      if (!(d.mem_bank & (h ? 4 : 2))) continue;
      if (caps.single_tdc) {
        if (h == 0) xrmw(m, 0, kXControl, 0, 0x20);
        continue;
      }
      // Bit 5 of the control register is low while bit 22 of the configuration is set, and is
      // raised again only afterwards.
      xrmw(m, h, kXControl, 0x20, 0);
      OUTDW_AREG(m, h, kAConfig, INPDW_AREG(m, h, kAConfig) | (1u << 22));
      xrmw(m, h, kXControl, 0, 0x20);
    }
    // Bit 1 of half 0's control register is pulsed low, high, low once for the whole module, after
    // the halves have been set up.
    if (d.mem_bank != 0) {
      xrmw(m, 0, kXControl, 0x2, 0);
      xrmw(m, 0, kXControl, 0, 0x2);
      xrmw(m, 0, kXControl, 0x2, 0);
    }
  }
  return 0;
}

int16_t ZPN_read_rates(int16_t mod_no, _CountingRates* rates) {
  if (const int16_t e = check_mod(mod_no)) return e;
  auto& z = g_zpn;
  const int m = mod_no;
  _CountingPrivData& p = *z.zpn_priv[m];
  const CountingData& d = *z.zpndata[m];
  const ZpnRateKind kind = zpn_module_caps(m).rates;
  if (kind == ZpnRateKind::kNone) return ZPN_NOT_AVAIL;
  z.zpn_mod_error[m] = 0;
  if (z.zpn_hardware) {
    simulate(m);
  } else if (kind == ZpnRateKind::kTdcRegs) {
    // Half 0 counts sync and half 1 counts CFD. These registers are read without a ready test, and
    // the two rates that have no counter are reported as 0.
    p.rates[3] = static_cast<float>(INPDW_XREG(m, 0, kXRateCount));
    p.rates[0] = static_cast<float>(INPDW_XREG(m, 1, kXRateCount));
    p.rates[1] = p.rates[2] = 0;
  } else {
    const uint16_t r28 = INPW(m, kTimerCtl);
    // Bit 7 signals a finished count. Until then the caller gets the previous rates together with
    // ZPN_RATES_NOT_RDY.
    if (!(r28 & 0x80)) {
      copy_out(p, rates);
      return z.zpn_mod_error[m] = ZPN_RATES_NOT_RDY;
    }
    bool complete = true;
    if (kind == ZpnRateKind::kMux) {
      // One call fetches one rate, the one selected by the low two bits, then restarts with the
      // next selection. Selections 0, 1 and 2 therefore return ZPN_RATES_NOT_RDY although a value
      // was updated; only selection 3, which wraps to 0, completes the set.
      const int sel = r28 & 3;
      const float v = decode_rate_code(INPW(m, kCounterData));
      switch (sel) {
        case 0:
          p.rates[3] = v * 16;
          break;
        case 1:
          p.rates[0] = v * 2;
          break;
        case 2:
          p.rates[1] = v;
          break;
        default:
          p.rates[2] = v;
          break;
      }
      const int next = (sel + 1) & 3;
      complete = next == 0;
      const uint16_t value = static_cast<uint16_t>((r28 & ~3) | next);
      restart_counters(m, value);
    } else {
      OUTW(m, kTimerCtl, static_cast<uint16_t>(r28 & ~0xF00F));
      float vals[4];
      for (float& v : vals) {
        // Each value takes two reads of the same port, high part first, in the order sync, CFD,
        // TAC, ADC. A high part of 1 and a low part of 0x86A0 give 0x186A0 = 100000.
        const uint32_t hi = INPW(m, kCounterData) & 0xF;
        const uint32_t lo = INPW(m, kCounterData);
        v = static_cast<float>((hi << 16) | lo);
      }
      const float t = d.rate_count_time;
      // Only count times above 0 and up to 0.5 are divided out. A raw sync count of 100 becomes
      // 100 * 256 / 0.25 = 102400 at 0.25, but stays 25600 at 1.0.
      const bool divide = t <= 0.5f && t > 0;
      p.rates[3] = divide ? vals[0] * 256 / t : vals[0] * 256;
      p.rates[0] = divide ? vals[1] * 16 / t : vals[1] * 16;
      p.rates[1] = divide ? vals[2] * 16 / t : vals[2] * 16;
      p.rates[2] = divide ? vals[3] * 16 / t : vals[3] * 16;
      restart_counters(m, static_cast<uint16_t>(r28 & ~0xF00F));
    }
    if (complete) {
      // At very low rates, with TAC below 100, CFD is raised to TAC so that it is not reported as
      // the smaller one.
      if (p.rates[0] < p.rates[1] && p.rates[1] < 100) p.rates[0] = p.rates[1];
    } else {
      z.zpn_mod_error[m] = ZPN_RATES_NOT_RDY;
    }
  }
  copy_out(p, rates);
  return z.zpn_mod_error[m];
}

int16_t YRD_read_rates(int16_t mod_no, float* rates) {
  auto& z = g_zpn;
  if (const int16_t e = check_mod(mod_no)) return e;
  const int m = mod_no;
  const ZpnModelCaps& caps = zpn_module_caps(m);
  if (!caps.yrd_rates) return z.zpn_error = ZPN_NOT_AVAIL;
  if (!rates) return ZPN_WRONG_PAR2;
  const _CountingPrivData& p = *z.zpn_priv[m];
  const CountingData& d = *z.zpndata[m];
  // The caller must supply kYrdRateCount floats. All are zeroed first, so counters without a valid
  // bit, and simulation, read as 0.
  std::memset(rates, 0, kYrdRateCount * sizeof(float));
  if (z.zpn_hardware) return 0;
  const uint32_t s0 = INPDW_XREG(m, 0, kXStatus);
  // Modes 8 and 9 never count as having sync, since masking bit 0 maps both to 8.
  const bool sync = (d.mode & ~1u) != 8 && (s0 & (caps.single_tdc ? 0xC00000u : 0x800000u));
  auto counter = [&](int half, uint32_t status, int c) -> float {
    // Status bit 24 + c marks counter c as valid; otherwise its register is not read.
    return (status >> (24 + c) & 1) ? static_cast<float>(INPDW_XREG(m, half, kXRates + c)) : 0.0f;
  };
  if (caps.single_tdc) {
    if (s0 & (1u << 21)) rates[14] = static_cast<float>(INPDW_XREG(m, 0, kXSyncRates));
    if (s0 & (1u << 22)) rates[15] = static_cast<float>(INPDW_XREG(m, 0, kXSyncRates + 1));
    float sum = rates[14] + rates[15];
    for (int c = 0; c < 8; ++c) {
      rates[c] = counter(0, s0, c);
      sum += rates[c];
    }
    rates[17] = sum;
    if (sync) rates[16] = rates[15];
    return 0;
  }
  auto take_half = [&](int half, uint32_t status, int dst, bool det_bit, int sum_idx) {
    float c[8];
    for (int i = 0; i < 8; ++i) c[i] = counter(half, status, i);
    float sum = 0;
    if (!det_bit) {
      if (half == 0) {
        rates[0] = c[0];
        rates[1] = c[1];
        sum = c[0] + c[1];
      } else {
        // With the detector bit clear, half 1 replaces the value that half 0 put in rates[1]. Its
        // second counter is added only when it does not carry the sync rate.
        rates[1] = c[0] + (sync ? 0 : c[1]);
        if (sync) rates[16] = c[1];
        sum = c[0] + c[1];
      }
    } else {
      const int n = p.add_on_type == 0 ? 8 : (p.tdc_mem_mode ? 3 : 4);
      const int step = n == 8 ? 1 : 2;
      for (int i = 0; i < n; ++i) {
        const int k = i * step;
        float v = k < 8 ? c[k] : 0;
        // With 3 or 4 channels each one owns a pair of counters, and the odd one is used when the
        // even one is 0: channel 1 takes c[2], or else c[3].
        if (n < 8 && v == 0 && k + 1 < 8) v = c[k + 1];
        rates[dst + i] = v;
        sum += v;
      }
      // The sync rate from half 0 takes precedence, because half 1 fills rates[16] only while it
      // is still 0.
      if (n < 8 && sync && rates[16] == 0) rates[16] = c[6] != 0 ? c[6] : c[7];
    }
    rates[sum_idx] = sum;
  };
  take_half(0, s0, 0, d.detector_type & 2, 17);
  if (d.mem_bank & 4) take_half(1, INPDW_XREG(m, 1, kXStatus), 8, d.detector_type & 4, 18);
  // The divider is applied after both halves, so the sync rate is scaled once whichever half
  // supplied it.
  rates[16] *= d.sync_freq_div;
  return 0;
}

int16_t ZPNstd_clear_rates(int32_t mod_no) { return ZPN_clear_rates(static_cast<int16_t>(mod_no)); }
int16_t ZPNstd_read_rates(int32_t mod_no, _CountingRates* rates) {
  return ZPN_read_rates(static_cast<int16_t>(mod_no), rates);
}
int16_t YRDstd_read_rates(int32_t mod_no, float* rates) {
  return YRD_read_rates(static_cast<int16_t>(mod_no), rates);
}

}  // namespace qv
