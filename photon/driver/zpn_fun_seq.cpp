// Memory sequencer: switched on or off with the memory geometry and the
// timing it needs, its state, and the gap time between two sequencer runs.
#include <algorithm>

#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_meas_priv.h"
#include "photon/driver/zpn_par_table.h"
#include "photon/driver/zpn_write_priv.h"
#include "platform/rt/rt_time.h"

namespace qv {

using namespace zpnreg;

namespace {

// Neither accessor tests the pointer, so the module must have been checked as active before they
// are used.
_CountingPrivData& P(int m) { return *g_zpn.zpn_priv[m]; }
CountingData& D(int m) { return *g_zpn.zpndata[m]; }

void recompute_geometry(int m) {
  _CountingPrivData& p = P(m);
  // The guards avoid division by zero and leave the old counts in place. Divisions round down:
  // 0x400000 words in blocks of 4096 are 1024 blocks, and with 4 routing channels and 2 frames 128
  // pages.
  if (p.block_length > 0) p.mem_blocks = p.mem_size / p.block_length;
  if (p.routing_channels > 0 && p.frames_per_page > 0)
    p.mem_pages = p.mem_blocks / p.routing_channels / p.frames_per_page;
}

int16_t enable_one(int m, int16_t enable) {
  auto& z = g_zpn;
  _CountingPrivData& p = P(m);
  CountingData& d = D(m);
  if (!p.has_sequencer) return kZpnNoSeq;
  const bool hw = zpn_hw();
  bool geometry = false;
  if (p.new_layout) {
    // On the new layout the sequencer halves the usable memory: size code 2 gives 0x800000 with it
    // off and 0x400000 with it on. Only a real change of state recomputes the geometry, and
    // switching off also returns to bank 0.
    if (enable == 0 && p.seq_on) {
      p.mem_size = p.mem_size_code * 0x400000;
      recompute_geometry(m);
      geometry = true;
      if (d.mem_bank != 0) {
        d.mem_bank = 0;
        if (hw) set_mem_bank_bit(m, 0);
      }
    } else if (enable != 0 && !p.seq_on) {
      p.mem_size = p.mem_size_code * 0x200000;
      recompute_geometry(m);
      geometry = true;
    }
    if (hw) OUTW(m, kInUse, static_cast<uint16_t>(INPW(m, kInUse) & ~0x4));
  }
  // In simulation and on two-TDC modules no sequencer bits are written; the state is just
  // recorded.
  if (!hw || p.two_tdc_type) {
    p.seq_on = enable;
    if (geometry) apply_parameter_id(static_cast<int16_t>(m), kParMode, d.mode);
    return 0;
  }
  if (enable == 0) {
    const uint16_t r16 = INPW(m, kFill);
    uint16_t v = r16;
    // A running sequencer, bit 9, is stopped before bit 8 disables it. Keeping v up to date stops
    // the second write from setting bit 9 again.
    if (v & 0x200) {
      v &= static_cast<uint16_t>(~0x200);
      OUTW(m, kFill, v);
      OUTW(m, p.stop_reg, 0);
      p.stopped = 1;
      p.meas_active = 0;
      z.seq_break_time[m] = Timer();
    }
    if (v & 0x100) OUTW(m, kFill, static_cast<uint16_t>(v & ~0x100));
    p.timer_factor = 4.0f;
    p.seq_on = 0;
    if (geometry) apply_parameter_id(static_cast<int16_t>(m), kParMode, d.mode);
    // The times are applied again because timer_factor has just changed.
    apply_parameter_id(static_cast<int16_t>(m), kParCollectTime, d.collect_time);
    apply_parameter_id(static_cast<int16_t>(m), kParRepeatTime, d.repeat_time);
    apply_parameter_id(static_cast<int16_t>(m), kParDeadTimeComp,
                       p.dtc_saved ? 1.0f : static_cast<float>(d.dead_time_comp));
  } else {
    const uint16_t r16 = INPW(m, kFill);
    const bool had = (r16 & 0x100) != 0;
    if (!had) OUTW(m, kFill, static_cast<uint16_t>(r16 | 0x100));
    // Older layouts are set up only when bit 8 was clear; the new layout repeats the setup on each
    // enable.
    if (p.new_layout || !had) {
      p.timer_factor = 1.0f;
      // Read before the compensation is set to 0, so that dtc_saved records the earlier setting
      // for switching off.
      const int16_t dtc = d.dead_time_comp;
      apply_parameter_id(static_cast<int16_t>(m), kParDeadTimeComp, 0.0f);
      p.dtc_saved = dtc != 0 ? 1 : 0;
      p.seq_on = 1;
      if (geometry) apply_parameter_id(static_cast<int16_t>(m), kParMode, d.mode);
      apply_parameter_id(static_cast<int16_t>(m), kParCollectTime, d.collect_time);
      apply_parameter_id(static_cast<int16_t>(m), kParRepeatTime, d.repeat_time);
      if (!p.reg6_option && !p.new_layout) OUTW(m, kRepTimer, 0xFFFF);
    }
  }
  // Stores the requested value itself, so 2 stays distinct from 1.
  p.seq_on = enable;
  return 0;
}

}  // namespace

float read_hw_gap_time(int m) {
  if (!zpn_hw()) return 0.0f;
  const _CountingPrivData& p = P(m);
  if (p.new_layout) return static_cast<float>(INPW(m, kGap) * 5.0);
  uint16_t word = 0;
  if (zpn_module_caps(m).older_regs) {
    word = INPW(m, kGap130);
  } else {
    // Selects the gap word for the counter data port, keeping bits 4 to 11, and must precede the
    // read.
    OUTW(m, kTimerCtl, static_cast<uint16_t>((INPW(m, kTimerCtl) & 0x0FF0) | 8));
    word = INPW(m, kCounterData);
  }
  static const double kUnits[4] = {50e-6, 2e-3, 0.1, 5.0};
  // The top two bits choose the unit and the lower 14 count down from 0x3FFF. Word 0x7F9B means
  // unit 2e-3 and 0x3FFF - 0x3F9B = 100 steps, so 0.2. A count of 0 is raised to 1.
  const double unit = kUnits[word >> 14];
  const uint32_t n = 0x3FFFu - (word & 0x3FFFu);
  return static_cast<float>(std::max<uint32_t>(n, 1) * unit);
}

int16_t ZPN_enable_sequencer(int16_t mod_no, int16_t enable) {
  auto& z = g_zpn;
  if (mod_no < -1 || mod_no >= kZpnMaxModules) return z.zpn_error = ZPN_MOD_NO;
  // Values outside 0 to 2 are clamped, not rejected: 5 acts as 2.
  const int16_t e = static_cast<int16_t>(std::clamp<int>(enable, 0, 2));
  if (mod_no >= 0) {
    if (!zpn_mod_active(mod_no)) return z.zpn_error = ZPN_NOT_ACTIVE;
    return enable_one(mod_no, e);
  }
  if (z.active_mod_count <= 0) return z.zpn_error = ZPN_NOT_ACTIVE;
  bool any = false;
  for (int m = 0; m < kZpnMaxModules; ++m) {
    if (!zpn_mod_active(m)) continue;
    any = true;
    // With -1 the loop ends at the first failure, and modules already switched stay switched.
    if (const int16_t r = enable_one(m, e)) return r;
  }
  if (!any) return z.zpn_error = ZPN_NOT_ACTIVE;
  return 0;
}

int16_t ZPN_get_sequencer_state(int16_t mod_no, uint16_t* state) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  const int m = mod_no;
  const _CountingPrivData& p = P(m);
  if (!p.has_sequencer || p.fifo_type != 0) return kZpnNoSeq;
  uint16_t s = 0;
  if (!zpn_hw()) {
    s = p.seq_on ? 1 : 0;
  } else {
    // Bits 8 and 9 of kFill become state bits 0 (enabled) and 1 (running); the status wait bit is
    // added as bit 2.
    s = static_cast<uint16_t>((INPW(m, kFill) >> 8) & 3);
    if (!p.reg6_option || p.new_layout) {
      const uint16_t wait_bit = p.new_layout ? 0x2000 : 0x40;
      if (INPW(m, kStatus) & wait_bit) s |= 4;
    }
  }
  if (state) *state = s;
  return 0;
}

int16_t ZPN_read_gap_time(int16_t mod_no, float* time) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  const int m = mod_no;
  if (!zpn_module_caps(m).old_sequencer && !P(m).new_layout) return kZpnNoSeq;
  // Returns the stored gap time without touching the hardware; read_hw_gap_time is what reads the
  // registers.
  if (time) *time = P(m).gap_time;
  return 0;
}

int16_t ZPNstd_enable_sequencer(int32_t mod_no, int32_t enable) {
  return ZPN_enable_sequencer(static_cast<int16_t>(mod_no), static_cast<int16_t>(enable));
}
int16_t ZPNstd_get_sequencer_state(int32_t mod_no, uint16_t* state) {
  return ZPN_get_sequencer_state(static_cast<int16_t>(mod_no), state);
}
int16_t ZPNstd_read_gap_time(int32_t mod_no, float* time) {
  return ZPN_read_gap_time(static_cast<int16_t>(mod_no), time);
}

}  // namespace qv
