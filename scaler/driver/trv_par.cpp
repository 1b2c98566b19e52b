// Module parameters by id and the ISA sync address.
#include <cmath>
#include <cstdlib>

#include "common/limits.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/driver/trv_regs.h"

namespace qv {

using namespace trv_reg;

namespace {

// Truncation toward zero of a caller's value, saturating (NaN gives 0).
int64_t trunc_value(float value) { return saturate_cast<int64_t>(static_cast<double>(value)); }
// The truncated value taken modulo 65536 (so -1 becomes 65535).
int trunc_u16(float value) { return static_cast<int>(static_cast<uint64_t>(trunc_value(value)) & 0xFFFF); }

// A calibrated range is usable for the conversion when both ends are finite
// and different (the half range is the divisor).
bool usable_range(double mid, double half) { return std::isfinite(mid) && std::isfinite(half) && half != 0.0; }

// Magnitudes under 0.001 become an exact 0, so rounding residue from the code arithmetic is not
// reported as a level.
float tiny_to_zero(double v) { return std::fabs(v) < 0.001 ? 0.0f : static_cast<float>(v); }

// The bit is passed as both mask and value, which leaves the other control bits to the
// read-modify-write.
void set_control_bit(int m, uint16_t bit, bool on) { trv_rmw(m, kControl, bit, on ? bit : 0); }

}  // namespace

// Converts a level to an offset byte and returns the level that byte really stands for, which
// callers store instead of the request. The scale is inverted: with lo -1, hi 1 and a 0, a value
// of 1 gives n 127, code -127, byte 1 and returns 1, while -1 gives byte 254. The offset a is
// added into the code and taken out again for the returned level.
float trv_dac_single(float value, float lo, float hi, float a, uint8_t* byte) {
  const double mid = (static_cast<double>(hi) + lo) / 2.0;
  const double half = (static_cast<double>(hi) - lo) / 2.0;
  const double v = limf(value, lo, hi);
  // Without a usable range the division is skipped: the code comes from the offset alone and the
  // result is mid, or 0 if mid is not finite.
  const int n = usable_range(mid, half) ? get_int((v - mid) * 127.1 / half) : 0;
  // Limiting to -128..127 keeps code + 128 within one byte; the returned level is computed from
  // the limited code, so it shows the clipping.
  const int code = lim(static_cast<int>(std::trunc(a - n)), -128, 127);
  const double stored = usable_range(mid, half) ? mid + (code - a) * (half / -127.0) : mid;
  if (byte) *byte = static_cast<uint8_t>(code + 128);
  return std::isfinite(stored) ? tiny_to_zero(stored) : 0.0f;
}

// Spreads one level over two bytes whose contributions add up, for twice the resolution of
// trv_dac_single with the same inverted direction. The return value is the sum of both parts as
// the chosen codes produce them.
float trv_dac_double(float value, float lo, float hi, float a, uint8_t* first, uint8_t* second) {
  const double mid = (static_cast<double>(hi) + lo) / 2.0;
  const double half = (static_cast<double>(hi) - lo) / 2.0;
  const double v = limf(value, lo, hi);
  const bool ok = usable_range(mid, half);
  const int n = ok ? get_int((v - mid) * 254.1 / half) : 0;
  // The upper bound is 254, not 255, because of the split below: 255 would give 127 and 128, and
  // 128 + 128 no longer fits a byte. At the lower end -256 splits into -128 and -128, which gives
  // two zero bytes.
  const int b = lim(static_cast<int>(std::trunc(a - n)), -256, 254);
  const int c = b / 2;  // toward zero
  // Each part carries half of mid and half of the offset, so d + e comes to mid + (b - a) * step.
  // With mid 0, half 1 and a 0, the value 1 gives b -254, parts of -127 each and 0.5 + 0.5 = 1.
  const double a2 = a / 2.0f;
  const double step = ok ? half / -254.0 : 0.0;
  const double d = tiny_to_zero(mid / 2 + (c - a2) * step);
  const double e = tiny_to_zero(mid / 2 + (b - c - (a - a2)) * step);
  if (first) *first = static_cast<uint8_t>(c + 128);
  if (second) *second = static_cast<uint8_t>(b - c + 128);
  const double stored = d + e;
  return std::isfinite(stored) ? static_cast<float>(stored) : 0.0f;
}

// Like trv_dac_single but with a rising scale: n is added to the offset and the step is positive.
// With lo -1, hi 1 and a 0, the value 1 gives code 127 and byte 255, and -1 gives byte 1.
float trv_dac_trigger(float value, float lo, float hi, float a, uint8_t* byte) {
  const double mid = (static_cast<double>(hi) + lo) / 2.0;
  const double half = (static_cast<double>(hi) - lo) / 2.0;
  const double v = limf(value, lo, hi);
  const bool ok = usable_range(mid, half);
  const int n = ok ? get_int(127.1 * (v - mid) / half) : 0;
  const int code = lim(static_cast<int>(std::trunc(n + a)), -128, 127);
  const double stored = ok ? mid + (code - a) * (half / 127.0) : mid;
  if (byte) *byte = static_cast<uint8_t>(code + 128);
  return std::isfinite(stored) ? tiny_to_zero(stored) : 0.0f;
}

// Limits the value to what the parameter accepts, stores the result in the module's record and,
// with real hardware, writes it to the registers. Out-of-range values are adjusted without an
// error, so a caller that needs the effective setting must read it back. Identity fields such as
// the base address are refused with TRV_PAR_NOT_SET, unknown ids with TRV_BAD_PAR_ID.
int16_t TRV_set_parameter(int16_t mod_no, int16_t par_id, float value) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  if (par_id == TRV_ID_BASE_ADR || par_id == TRV_ID_ACTIVE || par_id == TRV_ID_PCI_CARD_NO) return TRV_PAR_NOT_SET;
  if (par_id == TRV_ID_PCI_BUS_NO || par_id < 0 || par_id > TRV_ID_OUT12V) {
    trv_err = TRV_BAD_PAR_ID;
    return TRV_BAD_PAR_ID;
  }
  const int m = mod_no;
  // These shared pointers stay aimed at this module after the call returns.
  trv_data = &trv[m];
  trv_priv_data = &trv_priv[m];
  Trvdata& rec = trv[m];
  _ScalerPrivData& pr = trv_priv[m];
  // Zero means real hardware. Otherwise the register and DAC writes below are skipped while the
  // record is still updated.
  const bool hw = trv_hardware == 0;
  const int16_t type = trv_mod[m].module_type;

  switch (par_id) {
    case TRV_ID_MEAS_MODE: {
      // trunc_u16 wraps before the limit applies, so -1 becomes 65535 and selects mode 1, while
      // 65536 becomes 0.
      const int mode = lim(trunc_u16(value), 0, 1);
      ptr_limit = mode ? kTrvLimitEvent : kTrvLimitMulti;
      rec.mode = static_cast<int16_t>(mode);
      if (hw) set_control_bit(m, kCtlEventMode, mode != 0);
      const uint32_t limit = trv_mod_limit(m);
      // Pointers beyond the module's limit are set again through their own cases, which pull them
      // down to limit - 1. Start must go first, because the end case uses start_ptr as its lower
      // bound and would otherwise keep the end too high.
      if (rec.start_ptr >= limit) TRV_set_parameter(mod_no, TRV_ID_START_PTR, rec.start_ptr);
      if (rec.end_ptr >= limit) TRV_set_parameter(mod_no, TRV_ID_END_PTR, rec.end_ptr);
      break;
    }
    case TRV_ID_ENABLE_MEAS: {
      const bool on = value != 0.0f && !std::isnan(value);  // non-zero; NaN counts as 0
      rec.enable_meas = on ? 1 : 0;
      if (hw) set_control_bit(m, kCtlEnable, on);
      break;
    }
    case TRV_ID_TRIGGER: {
      const int t = lim(trunc_u16(value), 0, 2);
      rec.trigger = static_cast<int16_t>(t);
      if (hw) {
        // Setting 0 raises kCtlTrig1, 2 raises kCtlTrig0 and 1 leaves both clear. Both bits are in
        // the mask, so the previous choice is removed in the same write.
        const uint16_t bits = t == 0 ? kCtlTrig1 : (t == 2 ? kCtlTrig0 : 0);
        trv_rmw(m, kControl, kCtlTrig0 | kCtlTrig1, bits);
      }
      break;
    }
    case TRV_ID_GATE_LEVEL_A:
    case TRV_ID_GATE_LEVEL_B: {
      const bool is_a = par_id == TRV_ID_GATE_LEVEL_A;
      const float adj = pr.adjust[is_a ? kAdjGateA : kAdjGateB];
      float stored;
      // The ISA type builds a gate level from two serial DACs, the other types from one. The DAC
      // numbers belong to the channel: 8 and 4 for A, 10 and 6 for B.
      if (type == TRV_TYPE_ISA) {
        uint8_t b1 = 0, b2 = 0;
        stored = trv_dac_double(value, pr.gate_min, pr.gate_max, adj, &b1, &b2);
        if (hw) {
          set_serial_dac(m, is_a ? 8 : 10, b1);
          set_serial_dac(m, is_a ? 4 : 6, b2);
        }
      } else {
        uint8_t b = 0;
        stored = trv_dac_single(value, pr.gate_min, pr.gate_max, adj, &b);
        if (hw) set_serial_dac(m, is_a ? 8 : 10, b);
      }
      if (is_a) {
        rec.gate_level_a = stored;
      } else {
        rec.gate_level_b = stored;
      }
      break;
    }
    case TRV_ID_INP_THRESHOLD_A:
    case TRV_ID_INP_THRESHOLD_B: {
      const bool is_a = par_id == TRV_ID_INP_THRESHOLD_A;
      uint8_t b1 = 0, b2 = 0;
      // Input thresholds use the two-part conversion on every module type, unlike the gate levels.
      const float stored =
          trv_dac_double(value, pr.thr_min, pr.thr_max, pr.adjust[is_a ? kAdjThrA : kAdjThrB], &b1, &b2);
      if (hw) {
        set_serial_dac(m, is_a ? 12 : 14, b1);
        set_serial_dac(m, is_a ? 2 : 1, b2);
      }
      if (is_a) {
        rec.inp_threshold_a = stored;
      } else {
        rec.inp_threshold_b = stored;
      }
      break;
    }
    case TRV_ID_EVENT_THRESHOLD_A:
    case TRV_ID_EVENT_THRESHOLD_B: {
      // The lowest threshold is 1; a value of 0, or 65536 which wraps to 0, is raised to it.
      const uint16_t t = static_cast<uint16_t>(lim(trunc_u16(value), 1, 0xFFFF));
      if (par_id == TRV_ID_EVENT_THRESHOLD_A) {
        rec.event_threshold_a = t;
        if (hw) trv_wr(m, kEventThrA, t);
      } else {
        rec.event_threshold_b = t;
        if (hw) trv_wr(m, kEventThrB, t);
      }
      break;
    }
    case TRV_ID_COLLECT_TIME: {
      const float t = limf(value, 2.5e-7f, 100000.0f);
      // The record takes the time calc_time returns, not the requested one. The same call fills
      // the period count and timer code that are written to the registers below.
      rec.collect_time = calc_time(t, &pr.periods_left, &pr.timer_code, fpga_ver[m]);
      pr.periods = pr.periods_left;
      // The macro time is worked out against the collection time, so it is recalculated from the
      // kept setting whenever that time changes. The result is not stored back into macro_setting
      // here.
      calc_macro_time(m, 0, pr.macro_setting, rec.collect_time);
      if (hw) {
        // Exactly one of the two flags ends up set: kCcPeriods while periods remain, kCcLastRun
        // when the count is already 0.
        trv_rmw(m, kCounterCtl, kCcLastRun | kCcPeriods, pr.periods_left != 0 ? kCcPeriods : kCcLastRun);
        trv_wr(m, kTimerCode, pr.timer_code);
      }
      break;
    }
    case TRV_ID_START_PTR: {
      const int limit = static_cast<int>(trv_mod_limit(m));
      const int64_t t = trunc_value(value);
      rec.start_ptr = static_cast<uint16_t>(t < 0 ? 0 : (t > limit - 1 ? limit - 1 : t));
      // Keeps start_ptr <= end_ptr by moving the end along: with the end at 400, a start of 500
      // also raises the end to 500 and updates its register.
      if (rec.end_ptr < rec.start_ptr) TRV_set_parameter(mod_no, TRV_ID_END_PTR, rec.start_ptr);
      break;
    }
    case TRV_ID_END_PTR: {
      const int limit = static_cast<int>(trv_mod_limit(m));
      const int64_t t = trunc_value(value);
      const int lo = rec.start_ptr;
      // The start is the lower bound: with start_ptr 100 a request for 50 stores 100. Changing the
      // start afterwards does not bring the 50 back.
      rec.end_ptr = static_cast<uint16_t>(t < lo ? lo : (t > limit - 1 ? limit - 1 : t));
      // The register takes the address after the last point, so an end of 1023 is written as 1024.
      // The 16-bit cast turns 65535 + 1 into 0.
      if (hw) trv_wr(m, kEndAddr, static_cast<uint16_t>(rec.end_ptr + 1));
      break;
    }
    case TRV_ID_ACCUMULATE: {
      const int64_t t = trunc_value(value);
      rec.accumulate = static_cast<int16_t>(t < 0 ? 0 : (t > 1 ? 1 : t));
      if (hw) set_control_bit(m, kCtlAccumulate, rec.accumulate != 0);
      break;
    }
    case TRV_ID_MACRO_TIME: {
      const float t = limf(value, 2.5e-7f, 1e7f);
      // The returned setting is kept so that a later change of the collection time can start from
      // it.
      pr.macro_setting = calc_macro_time(m, 0, t, rec.collect_time);
      break;
    }
    case TRV_ID_TRIG_THRESHOLD: {
      uint8_t b = 0;
      rec.trig_threshold = trv_dac_trigger(value, pr.trig_min, pr.trig_max, pr.adjust[kAdjTrig], &b);
      // The ISA type is left out because its DAC 4 carries the second part of gate level A.
      if (hw && (type == TRV_TYPE_PCI || type == TRV_TYPE_PCI54)) set_serial_dac(m, 4, b);
      break;
    }
    case TRV_ID_SWEEPS: {
      // A module with sweep_level 0 has its count forced to 0 and its sweep registers left alone.
      if (pr.sweep_level != 0) {
        rec.sweeps = saturate_cast<uint32_t>(static_cast<double>(value));
        if (hw) {
          // The 32-bit count is split over two registers: 70000 is 0x11170, so 0x1170 goes low and
          // 1 goes high.
          trv_wr(m, kSweepsLow, static_cast<uint16_t>(rec.sweeps & 0xFFFF));
          trv_wr(m, kSweepsHigh, static_cast<uint16_t>(rec.sweeps >> 16));
        }
      } else {
        rec.sweeps = 0;
      }
      break;
    }
    case TRV_ID_INP_HOLDOFF: {
      // The wrapped value is limited to 1..15, so 0 becomes 1 and 20 becomes 15. Every type
      // records it, but only TRV_TYPE_PCI54 has it written to the register.
      rec.inp_holdoff = static_cast<uint16_t>(lim(trunc_u16(value), 1, 15));
      if (hw && type == TRV_TYPE_PCI54) trv_rmw(m, kSyncHoldoff, kHoldoffMask, rec.inp_holdoff);
      break;
    }
    case TRV_ID_OUT12V: {
      const int64_t t = trunc_value(value);
      const int16_t s = static_cast<int16_t>(t < -32768 ? -32768 : (t > 32767 ? 32767 : t));
      // Anything from 1 up switches on; fractions below 1 and negative values give 0.
      rec.out12v = static_cast<int16_t>(s < 0 ? 0 : (s > 1 ? 1 : s));
      if (hw && type == TRV_TYPE_PCI54) set_control_bit(m, kCtl12V, rec.out12v != 0);
      break;
    }
    default:
      break;
  }
  return 0;
}

// Answers from the module's record, so levels and times are the adjusted ones stored by
// TRV_set_parameter. A null value pointer returns 0 before the id is looked at.
int16_t TRV_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  if (!value) return 0;
  if (par_id == TRV_ID_PCI_BUS_NO || par_id < 0 || par_id > TRV_ID_OUT12V) {
    trv_err = TRV_BAD_PAR_ID;
    return TRV_BAD_PAR_ID;
  }
  Trvdata& rec = trv[mod_no];
  switch (par_id) {
    case TRV_ID_BASE_ADR: *value = rec.base_adr; break;
    case TRV_ID_ACTIVE: *value = rec.active; break;
    case TRV_ID_MEAS_MODE: *value = rec.mode; break;
    case TRV_ID_ENABLE_MEAS: {
      // The enable state is the one parameter checked against the hardware. If the control bit
      // differs, the record adopts it and TRV_DIF_VALUE is returned with the value filled in;
      // asking again returns 0 unless the bit has changed once more.
      if (trv_hardware == 0) {
        const int16_t bit = (trv_rd(mod_no, kControl) & kCtlEnable) ? 1 : 0;
        if (bit != rec.enable_meas) {
          rec.enable_meas = bit;
          trv_err = TRV_DIF_VALUE;
          *value = bit;
          return TRV_DIF_VALUE;
        }
      }
      *value = rec.enable_meas;
      break;
    }
    case TRV_ID_TRIGGER: *value = rec.trigger; break;
    case TRV_ID_GATE_LEVEL_A: *value = rec.gate_level_a; break;
    case TRV_ID_GATE_LEVEL_B: *value = rec.gate_level_b; break;
    case TRV_ID_INP_THRESHOLD_A: *value = rec.inp_threshold_a; break;
    case TRV_ID_INP_THRESHOLD_B: *value = rec.inp_threshold_b; break;
    case TRV_ID_EVENT_THRESHOLD_A: *value = rec.event_threshold_a; break;
    case TRV_ID_EVENT_THRESHOLD_B: *value = rec.event_threshold_b; break;
    case TRV_ID_COLLECT_TIME: *value = rec.collect_time; break;
    case TRV_ID_START_PTR: *value = rec.start_ptr; break;
    case TRV_ID_END_PTR: *value = rec.end_ptr; break;
    case TRV_ID_ACCUMULATE: *value = rec.accumulate; break;
    case TRV_ID_MACRO_TIME: *value = rec.macro_time; break;
    case TRV_ID_PCI_CARD_NO: *value = rec.pci_card_no; break;
    case TRV_ID_TRIG_THRESHOLD: *value = rec.trig_threshold; break;
    case TRV_ID_SWEEPS: *value = static_cast<float>(rec.sweeps); break;
    case TRV_ID_INP_HOLDOFF: *value = rec.inp_holdoff; break;
    case TRV_ID_OUT12V: *value = rec.out12v; break;
    default: break;
  }
  return 0;
}

namespace {

// Supplies TRV_set_parameters with the ids in its list; an id without a case here reads as 0.
float field_value(const Trvdata& r, int id) {
  switch (id) {
    case TRV_ID_MEAS_MODE: return r.mode;
    case TRV_ID_ENABLE_MEAS: return r.enable_meas;
    case TRV_ID_TRIGGER: return r.trigger;
    case TRV_ID_GATE_LEVEL_A: return r.gate_level_a;
    case TRV_ID_GATE_LEVEL_B: return r.gate_level_b;
    case TRV_ID_INP_THRESHOLD_A: return r.inp_threshold_a;
    case TRV_ID_INP_THRESHOLD_B: return r.inp_threshold_b;
    case TRV_ID_EVENT_THRESHOLD_A: return r.event_threshold_a;
    case TRV_ID_EVENT_THRESHOLD_B: return r.event_threshold_b;
    case TRV_ID_COLLECT_TIME: return r.collect_time;
    case TRV_ID_START_PTR: return r.start_ptr;
    case TRV_ID_END_PTR: return r.end_ptr;
    case TRV_ID_ACCUMULATE: return r.accumulate;
    case TRV_ID_MACRO_TIME: return r.macro_time;
    case TRV_ID_TRIG_THRESHOLD: return r.trig_threshold;
    // A float holds whole numbers exactly up to 16777216, so larger sweep counts may be rounded on
    // the way.
    case TRV_ID_SWEEPS: return static_cast<float>(r.sweeps);
    case TRV_ID_INP_HOLDOFF: return r.inp_holdoff;
    case TRV_ID_OUT12V: return r.out12v;
    default: return 0.0f;
  }
}

}  // namespace

int16_t TRV_set_parameters(int16_t mod_no, const Trvdata* trvdata) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  if (!trvdata) return 0;
  // The order matters. The mode comes before the pointers because it can re-limit them. Start
  // comes before end: moving 100..200 to 10..20 with the end first would raise the end to 100 and
  // leave 10..100. The collection time comes before the macro time, which is calculated from it.
  static const int16_t kOrder[] = {TRV_ID_MEAS_MODE,       TRV_ID_ENABLE_MEAS,     TRV_ID_TRIGGER,
                                   TRV_ID_GATE_LEVEL_A,    TRV_ID_GATE_LEVEL_B,    TRV_ID_INP_THRESHOLD_A,
                                   TRV_ID_INP_THRESHOLD_B, TRV_ID_EVENT_THRESHOLD_A, TRV_ID_EVENT_THRESHOLD_B,
                                   TRV_ID_COLLECT_TIME,    TRV_ID_START_PTR,       TRV_ID_END_PTR,
                                   TRV_ID_ACCUMULATE,      TRV_ID_MACRO_TIME,      TRV_ID_TRIG_THRESHOLD,
                                   TRV_ID_SWEEPS,          TRV_ID_INP_HOLDOFF,     TRV_ID_OUT12V};
  // Each field is read just before it is set: the record may be the
  // module's own, which earlier settings change.
  for (int16_t id : kOrder) {
    int16_t r = TRV_set_parameter(mod_no, id, field_value(*trvdata, id));
    // Stops at the first negative result; settings already made stay in force.
    if (r < 0) return r;
  }
  return 0;
}

// Copies the record as it stands, without the hardware check TRV_get_parameter makes for the
// enable state.
int16_t TRV_get_parameters(int16_t mod_no, Trvdata* trvdata) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  if (trvdata) *trvdata = trv[mod_no];
  return 0;
}

int16_t TRV_set_sync_adr(int16_t adr) {
  // Limited before the conflict test, so the address tested is the one that would be stored.
  const int a = lim(adr, 0, 0x3FC);
  trv_err = 0;
  for (int m = 0; m < kTrvMaxModules; m++) {
    if (!trv[m].active) continue;
    const int base = trv[m].base_adr;
    // An active module occupies 0x18 addresses from its base: with base 0x380, addresses 0x380 to
    // 0x397 are refused and 0x398 is accepted. A refusal leaves the previous sync_adr in place.
    if (base <= a && a < base + 0x18) {
      trv_err = TRV_BAD_SYNC;
      return TRV_BAD_SYNC;
    }
  }
  sync_adr = static_cast<uint16_t>(a);
  return 0;
}

int16_t TRV_get_sync_adr(uint16_t* adr) {
  if (adr) *adr = sync_adr;
  return 0;
}

}  // namespace qv
