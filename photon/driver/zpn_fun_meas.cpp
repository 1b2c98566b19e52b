// Measurement start, restart after a pause, and stop (with the two-phase
// stop of the image FIFO mode at a frame end).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_links.h"
#include "photon/driver/zpn_meas_priv.h"
#include "photon/driver/zpn_par_table.h"
#include "photon/driver/zpn_write_priv.h"
#include "platform/rt/rt_time.h"

namespace qv {

using namespace zpnreg;

namespace {

// All ones marks an address or pointer as not yet known. Zero cannot serve, because the read
// pointers start at 0 as a real position. ZPN_stop_measurement compares stop_addr with this value
// to tell its first stop phase from the later ones.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// The pointer is followed without a test, so m must be the index of a module whose record exists.
// The public functions run zpn_check_one before they get here.
_CountingPrivData& P(int m) { return *g_zpn.zpn_priv[m]; }
CountingData& D(int m) { return *g_zpn.zpndata[m]; }

// The module shows an armed state: bit 7, or a bit of the start's mask.
bool armed(int m, uint16_t mask) {
  // One read serves both tests, so they judge the same moment. With mask 0x15 a status of 0x04
  // counts as armed and 0x08 does not; mask 0x11D accepts both.
  const uint16_t st = INPW(m, kStatus);
  return (st & 0x80) || (st & mask);
}

// Register 28 read once; its low 12 bits are kept in each write of the
// upper bits given (a second write when second is not 0).
void timer_ctl_upper(int m, uint16_t first, uint16_t second = 0) {
  // The second value is built from the kept bits and not from the first write, so bits set only by
  // the first write drop out again. A register at 0x0123 with 0xFA00 and 0x0500 gets 0xFB23 and
  // then 0x0523.
  const uint16_t keep = INPW(m, kTimerCtl) & 0x0FFF;
  OUTW(m, kTimerCtl, static_cast<uint16_t>(keep | first));
  if (second) OUTW(m, kTimerCtl, static_cast<uint16_t>(keep | second));
}

// The record and the bank bit change together, so later code can trust mem_bank to name the
// selected bank. This suits memory modes only: on two-TDC modules mem_bank is a mask of halves (2
// and 4), which a flip would destroy.
void flip_mem_bank(int m) {
  CountingData& d = D(m);
  d.mem_bank = static_cast<int16_t>(d.mem_bank == 0 ? 1 : 0);
  set_mem_bank_bit(m, d.mem_bank);
}

// One clock value goes into all stamps, so differences between them start at exactly zero. The
// slots at m + kZpnMaxModules belong to the second half of a two-TDC module and are set for single
// modules too.
void start_time_stamps(int m) {
  auto& z = g_zpn;
  const double now = Timer();
  z.stop_time[m] = now;
  z.sim_time_origin[m] = now;
  z.meas_start_time[m] = now;
  z.last_usage_time[m] = now;
  z.last_usage_time[m + kZpnMaxModules] = now;
  z.last_fifo_usage[m] = z.last_fifo_usage[m + kZpnMaxModules] = 0;
}

// Three cases share this start: a plain measurement, the next bank of a sequence that already
// runs, and the first start of a sequence. Each one writes the start register, then reads the
// status, and sets meas_active only once the module shows that it is armed.
int16_t start_memory(int m) {
  auto& z = g_zpn;
  _CountingPrivData& p = P(m);
  CountingData& d = D(m);
  p.rep_cycles_left = p.rep_cycles_left_copy = static_cast<uint16_t>(p.rep_cycles);
  p.rep_count_now = p.rep_count;
  p.col_cycles_left = p.col_cycles_left_copy = static_cast<uint16_t>(p.col_cycles);
  p.col_count_now = p.col_count;
  if (p.reg6_option) OUTW(m, kSerial, static_cast<uint16_t>(INPW(m, kSerial) | 0x700));
  if (p.seq_on == 0 && p.mode_mark != kModeMarkNewLayout) {
    // When the collection needs several counter cycles, the end of one cycle must not end the
    // measurement. The user's stop_on_time is saved before the hardware stop is switched off.
    if (p.col_cycles_left > 1) {
      p.stop_on_time_saved = d.stop_on_time;
      enable_stopt(m, 0);
    }
    // ZPN_restart_measurement clears control register bits when a trigger is selected, so a new
    // start applies the trigger setting again from the record.
    if (d.trigger & 3) apply_parameter_id(static_cast<int16_t>(m), kParTrigger, d.trigger);
    timer_ctl_upper(m, 0xFA00, 0x0500);
    OUTW(m, p.start_reg, 0);
    if (!armed(m, 0x15)) return ZPN_CANT_ARM;
    p.meas_active = 1;
    return 0;
  }
  // This value is taken before any write and is used to the end of the function: for the running
  // test, as the base of the later writes, and for the bank switch bit 0x100.
  const uint16_t r16 = INPW(m, kFill);
  // These are the bits that a first sequence start sets and that ZPN_stop_measurement clears,
  // which is how a second start call knows that it continues a sequence.
  const bool running = p.new_layout ? (INPW(m, kInUse) & 0x4) != 0 : (r16 & 0x200) != 0;
  if (running) {
    const uint16_t wait_bit = p.new_layout ? 0x2000 : 0x40;
    // The wait bit has to be sampled before the start write, since it describes the module as it
    // stood until then.
    const bool waited = INPW(m, kStatus) & wait_bit;
    OUTW(m, kTimerCtl, static_cast<uint16_t>(INPW(m, kTimerCtl) | 0xF000));
    OUTW(m, p.start_reg, 0);
    const uint16_t st = INPW(m, kStatus);
    // A gap is read only if the module was already waiting. A trigger value with bits in both 0x3
    // and 0x300, such as 0x101, also gives 0, while 0x001 lets the gap be read.
    if (!waited || ((d.trigger & 3) && (d.trigger & 0x300)))
      p.gap_time = 0;
    else
      p.gap_time = read_hw_gap_time(m);
    // The status tested here was read directly after the start, before the gap time was fetched.
    // The bank flips only after this test, so a failed start leaves the bank as it was.
    if (!((st & 0x80) || (st & 0x11D))) return ZPN_CANT_ARM;
    p.meas_active = 1;
    if (!p.reg6_option || (p.new_layout && (r16 & 0x100))) flip_mem_bank(m);
    return 0;
  }
  p.gap_time = 0;
  if (p.col_cycles_left > 1) {
    // Unlike the plain start, a sequence saves 1 here whatever the record's stop_on_time holds.
    p.stop_on_time_saved = 1;
    enable_stopt(m, 0);
  }
  z.seq_start_time[m] = z.seq_break_time[m] = Timer();
  if (!p.new_layout || d.mode != 0) {
    // On the older layout bit 0x200 is clear at this point, because the running test failed. The
    // writes therefore set it, clear it and set it again; with dma_50k only the final set is made.
    if (!p.dma_50k) {
      OUTW(m, kFill, static_cast<uint16_t>(r16 | 0x200));
      OUTW(m, kFill, r16);
    }
    OUTW(m, kFill, static_cast<uint16_t>(r16 | 0x200));
  } else {
    // In mode 0 the new layout borrows the two scan registers for the last block number, so their
    // contents are packed into seq_regs_saved for the stop to put back. For 0x20000 blocks the
    // last is 0x1FFFF: kScanSize gets 0xFFFF and the low byte of kExtScan gets 0x01.
    const uint16_t r2 = INPW(m, kScanSize);
    const uint16_t r50 = INPW(m, kExtScan);
    p.seq_regs_saved = static_cast<uint32_t>(r2) | (static_cast<uint32_t>(r50) << 16);
    const uint32_t last = static_cast<uint32_t>(p.mem_blocks - 1);
    OUTW(m, kScanSize, static_cast<uint16_t>(last));
    OUTW(m, kExtScan, static_cast<uint16_t>((r50 & 0xFF00) | ((last >> 16) & 0xFF)));
  }
  const bool bank_switch = p.new_layout && (r16 & 0x100);
  if (!p.reg6_option || bank_switch) {
    if (p.new_layout) OUTW(m, kInUse, static_cast<uint16_t>(INPW(m, kInUse) | 0x4));
    OUTW(m, kTimerCtl, static_cast<uint16_t>(INPW(m, kTimerCtl) | 0xF000));
    // Unless seq_on is 2, both banks are started in this call: one here and the other by the
    // common start below. On the older layout bank 0 flips to 1, starts, flips back to 0 and
    // starts again.
    if (p.seq_on != 2) {
      if (!p.new_layout) flip_mem_bank(m);
      OUTW(m, p.start_reg, 0);
      if (!armed(m, 0x11D)) return ZPN_CANT_ARM;
      p.meas_active = 1;
      flip_mem_bank(m);
      OUTW(m, kTimerCtl, static_cast<uint16_t>(INPW(m, kTimerCtl) | 0xF000));
    }
  } else {
    // Without a bank switch the column counter is loaded by hand, and the hardware stop is enabled
    // only if a single collection cycle remains.
    set_counter(m, kColCounter, p.col_count);
    enable_stopt(m, p.col_cycles_left < 2 ? 1 : 0);
    timer_ctl_upper(m, 0xFA00, 0x0500);
  }
  INPW(m, kStatus);
  OUTW(m, p.start_reg, 0);
  if (!armed(m, 0x11D)) return ZPN_CANT_ARM;
  p.meas_active = 1;
  if (bank_switch && p.seq_on != 2) flip_mem_bank(m);
  return 0;
}

// All pointers, hardware addresses and the FIFO reset must be in place before the start register
// is written, because data can arrive from then on.
int16_t start_fifo(int m) {
  auto& z = g_zpn;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  const ZpnModelCaps& caps = zpn_module_caps(m);
  p.rep_cycles_left = 0;
  p.stop_on_time_saved = 0;
  p.col_cycles_left = p.col_cycles_left_copy = static_cast<uint16_t>(p.col_cycles);
  p.col_count_now = p.col_count;
  // The conditional reads from left to right: 1 if the module has fifo_skip_one, otherwise 2 for
  // FIFO type 3, otherwise 3.
  z.fifo_skip_count[m] = static_cast<int16_t>(caps.fifo_skip_one ? 1 : p.fifo_type == 3 ? 2 : 3);
  p.fifo_rd_ptr = p.fifo_prev_rd_ptr = 0;
  // The unknown stop address is what sends the first stop request of an image measurement into the
  // address capture phase.
  p.stop_addr = p.fifo_wr_ptr = p.stop_rd_ptr = kNone;
  // The hardware addresses go to zero to match the read pointers cleared above. Which registers
  // hold them depends on the ring FIFO and on the split address layout.
  if (!p.ring_fifo) {
    OUTW(m, kReadAddress4, 0);
    OUTW(m, kAddress4, 0);
  } else {
    if (caps.split_mem_address) {
      OUTW(m, kAddressHigh, 0);
      OUTW(m, kAddress56, 0);
    } else {
      OUTW(m, kAddress48, 0);
    }
    OUTW(m, kTimerCtl, static_cast<uint16_t>(INPW(m, kTimerCtl) & ~0x100));
  }
  // Affected modules with FPGA version 0x104 or lower get the reset bits set and then the old
  // dword written back; from 0x105 on a single write of 0x400 does it.
  if (caps.status_dword_below_105 && z.FPGA_ver[m] < 0x105) {
    const uint32_t v = INPDW(m, kStatus);
    OUTDW(m, kStatus, v | 0x4000400u);
    OUTDW(m, kStatus, v);
  } else {
    OUTW(m, kStatus, 0x400);
  }
  if (p.reg6_option) OUTW(m, kSerial, static_cast<uint16_t>(INPW(m, kSerial) | 0x700));
  if (p.fifo_col_timer) {
    // The hardware may end the run itself only if one cycle covers the whole collection. With
    // three cycles, or with FIFO type 9, stop_on_time is saved and the hardware stop stays off.
    if (p.col_cycles_left < 2 && p.fifo_type != 9) {
      enable_stopt(m, d.stop_on_time ? 1 : 0);
    } else {
      p.stop_on_time_saved = d.stop_on_time;
      enable_stopt(m, 0);
    }
    if (p.fifo_type != 9) {
      // The two writes are kept apart: bit 0x100, which the ring FIFO branch cleared above, rises
      // only after the upper bits are set.
      OUTW(m, kTimerCtl, static_cast<uint16_t>(INPW(m, kTimerCtl) | 0xF200));
      OUTW(m, kTimerCtl, static_cast<uint16_t>(INPW(m, kTimerCtl) | 0x100));
    }
  }
  start_time_stamps(m);
  OUTW(m, p.start_reg, 0);
  const uint16_t st = INPW(m, kStatus);
  // Bit 2 alone counts as a successful start only if the column timer is in use and stop_on_time
  // is set. In other cases bit 7 is required.
  if ((st & 0x80) || ((st & 0x4) && p.fifo_col_timer && d.stop_on_time)) {
    p.meas_active = 1;
    return 0;
  }
  return ZPN_CANT_ARM;
}

// The half's TDC preparation before it runs (start and restart).
void yrd_prepare_half(int m, int h) {
  // Bit 0x800000 is the one that the image stop sets in its first phase, so it has to be cleared
  // before the half can run again.
  const uint32_t x2 = INPDW_XREG(m, h, kXControl) & ~0x800020u;
  OUTDW_XREG(m, h, kXControl, x2);
  // The SPI actions take only the module number, so they are repeated for each half that is
  // prepared.
  if (zpn_model_caps(P(m).two_tdc_type).tdc_spi) {
    TDC_SPI_action(m, 1);
    TDC_SPI_action(m, 3);
  } else {
    OUTDW_AREG(m, h, kAConfig, INPDW_AREG(m, h, kAConfig) | 0x400000u);
  }
}

// Bit 1 of the first half's control register after the halves run.
void yrd_trigger_bit(int m) {
  const CountingData& d = D(m);
  // The register is read after the run bits were set, so both branches write the first half's run
  // bit back unchanged. First generation modules keep bit 1 set when a half is selected and no
  // trigger is used; the others get a short pulse.
  const uint32_t x2 = INPDW_XREG(m, 0, kXControl);
  if (zpn_model_caps(P(m).two_tdc_type).yrd_gen1) {
    OUTDW_XREG(m, 0, kXControl, x2 & ~0x2u);
    if (d.mem_bank != 0 && !(d.trigger & 3)) OUTDW_XREG(m, 0, kXControl, x2 | 0x2u);
  } else {
    OUTDW_XREG(m, 0, kXControl, x2 | 0x2u);
    OUTDW_XREG(m, 0, kXControl, x2 & ~0x2u);
  }
}

// Here mem_bank is a mask: 2 selects the first half and 4 the second. A value of 6 starts both and
// leaves meas_active at 6, while 0 starts neither and still returns 0.
int16_t start_yrd(int m) {
  auto& z = g_zpn;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  z.fifo_skip_count[m] = 0;
  p.meas_active = 0;
  if (zpn_model_caps(p.two_tdc_type).yrd_gen1)
    OUTDW_XREG(m, 0, kXControl, INPDW_XREG(m, 0, kXControl) | 0x2u);
  for (int h = 1; h >= 0; --h) {
    const uint16_t bit = h ? 4 : 2;
    if (!(d.mem_bank & bit)) continue;
    if (h) {
      p.stop_addr2 = kNone;
      p.fifo2_wr_ptr = kNone;
      p.fifo2_rd_ptr = p.fifo2_prev_rd_ptr = 0;
    } else {
      p.stop_addr = kNone;
      p.fifo_wr_ptr = kNone;
      p.fifo_rd_ptr = p.fifo_prev_rd_ptr = 0;
      p.stop_rd_ptr = kNone;
    }
    yrd_prepare_half(m, h);
    // The status write-back and the timer load come before run bit 0x1, so the half begins with
    // its full collection time loaded.
    OUTDW_XREG(m, h, kXStatus, INPDW_XREG(m, h, kXStatus));
    OUTDW_XREG(m, h, kXColTimer, static_cast<uint32_t>(p.col_cycles));
    OUTDW_XREG(m, h, kXControl, INPDW_XREG(m, h, kXControl) | 0x1u);
    p.meas_active |= bit;
  }
  yrd_trigger_bit(m);
  start_time_stamps(m);
  return 0;
}

int16_t start_sim(int m) {
  auto& z = g_zpn;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  // A two-TDC module keeps its half mask in meas_active, as start_yrd does, so code that tests
  // bits 2 and 4 works in simulation too.
  p.meas_active = p.two_tdc_type ? static_cast<uint16_t>(d.mem_bank) : 1;
  const double now = Timer();
  if (p.fifo_type == 0 && !p.two_tdc_type) {
    z.sim_mem_start_time[m] = now;
    return 0;
  }
  z.stop_time[m] = z.meas_start_time[m] = now;
  z.sim_time_origin[m] = now;
  if (p.two_tdc_type) z.sim_time_origin[m + kZpnMaxModules] = now;
  p.sim_pending = 0;
  // The cap grows with collect_time between fixed limits: 0.5 gives 10000, 2 gives 30000 and 0
  // gives 20. NaN is replaced first, because clamp would pass it on and its conversion to an
  // integer is undefined. The upper limit fits 16 bits.
  const double cap = std::floor(static_cast<double>(d.collect_time) * 20000.0);
  p.sim_pending_cap =
      static_cast<uint16_t>(std::clamp(std::isnan(cap) ? 20.0 : cap, 20.0, 30000.0));
  p.fifo_prev_rd_ptr = p.fifo_rd_ptr = 0;
  p.stop_addr = p.fifo_wr_ptr = p.stop_rd_ptr = p.event_rd_ptr = p.event_addr = kNone;
  p.event_enabled = p.event_state = 0;
  return 0;
}

}  // namespace

// The state shared by all modes is reset first, then simulation branches off before a register is
// touched, and the memory, FIFO and two-TDC starts follow. The stream guard lives until the
// function returns, so it spans the hardware start as well.
int16_t ZPN_start_measurement(int16_t mod_no) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  const int m = mod_no;
  ZpnStreamGuard guard(m);
  // The first four bytes of the stream buffer hold a start counter. It is copied in and out with
  // memcpy, so the buffer needs no particular alignment, and a null buffer skips the step.
  if (void* data = guard.data()) {
    uint32_t count = 0;
    std::memcpy(&count, data, sizeof count);
    ++count;
    std::memcpy(data, &count, sizeof count);
  }
  _CountingPrivData& p = P(m);
  p.break_flag = 0;
  // With paused at 0 a later restart is refused, so a pause from an earlier run cannot be resumed
  // after a new start.
  p.paused = 0;
  p.stopped = 0;
  p.last_status = 0;
  p.scan_clk_state = 0;
  p.event_flags = 0;
  p.event_stop_flag = p.event_aux = 0;
  p.event_state = p.event_enabled = 0;
  zpn_stream_fill_zero();
  if (!zpn_hw()) return start_sim(m);
  if (p.fifo_type == 0 && p.two_tdc_type == 0) return start_memory(m);
  p.fifo_end_state = 0;
  p.event_state = p.event_enabled = 0;
  if (p.two_tdc_type == 0) return start_fifo(m);
  return start_yrd(m);
}

// A restart works only in memory modes outside a sequence. Simulation returns 0 before the pause
// is looked at; on hardware a module that is not paused gets ZPN_CANT_ARM.
int16_t ZPN_restart_measurement(int16_t mod_no) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  const int m = mod_no;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  const ZpnModelCaps& caps = zpn_module_caps(m);
  if (p.seq_on) return ZPN_SEQ_RUN;
  if (p.fifo_type) return ZPN_NOT_AVAIL;
  if (!zpn_hw()) return 0;
  if (p.paused == 0) return ZPN_CANT_ARM;
  if (!p.tdc_mem_mode) {
    // The paused field doubles as the number of collection cycles left: a value of 3 resumes with
    // three cycles to go.
    p.col_cycles_left = p.paused;
    if (d.trigger & 3) {
      const uint16_t mask =
          (caps.newer_ctrl_bits || p.wide_routing || p.new_layout) ? 0xFF5F : 0xFF7F;
      OUTW(m, p.ctrl_reg, static_cast<uint16_t>(INPW(m, p.ctrl_reg) & mask));
    }
    // One write of 0x0100 is enough here. The 0xFA00 step of start_memory is left out, and the
    // cycle counts are not reloaded, since the old run continues.
    timer_ctl_upper(m, 0x0100);
    OUTW(m, p.start_reg, 0);
    if (!armed(m, 0x15)) return ZPN_CANT_ARM;
    // The pause is dropped only after the module has armed, so a failed restart can be tried
    // again.
    p.paused = 0;
    p.meas_active = 1;
    return 0;
  }
  p.meas_active = 0;
  const ZpnModelCaps& tdc = zpn_model_caps(p.two_tdc_type);
  if (tdc.yrd_gen1) OUTDW_XREG(m, 0, kXControl, INPDW_XREG(m, 0, kXControl) | 0x2u);
  for (int h = 1; h >= 0; --h) {
    const uint16_t bit = h ? 4 : 2;
    if (!(d.mem_bank & bit) || (h && tdc.single_tdc)) continue;
    yrd_prepare_half(m, h);
    // The half resumes with the timer value saved for it, where start_yrd would load the full
    // collection time.
    if (d.stop_on_time) OUTDW_XREG(m, h, kXColTimer, p.timer_saved[h]);
    OUTDW_XREG(m, h, kXControl, INPDW_XREG(m, h, kXControl) | 0x1u);
    p.meas_active |= bit;
  }
  if (d.mem_bank != 0) yrd_trigger_bit(m);
  p.paused = 0;
  return 0;
}

// ZPN_CANT_STOP means that the module has not finished and the call must be repeated. A return of
// 0 can also mean that an image measurement is still running towards its frame end.
int16_t ZPN_stop_measurement(int16_t mod_no) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  auto& z = g_zpn;
  const int m = mod_no;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  // A sequence has to be shut down even when meas_active is 0, so it is exempt from the early
  // return below.
  const bool seq = p.seq_on != 0 || p.mode_mark == kModeMarkNewLayout;
  if (!p.meas_active && !seq) return 0;
  if (!zpn_hw()) {
    p.meas_active = 0;
    p.stopped = 1;
    p.sim_pending = 0;
    if (p.fifo_type) z.stop_time[m] = Timer();
    p.last_status = 0x10;
    return 0;
  }
  if (p.fifo_type == 0 && p.two_tdc_type == 0) {
    if (!seq) {
      OUTW(m, p.stop_reg, 0);
      // The first two reads after the stop are dropped and the third decides. The timers are
      // captured only after bit 7 has cleared.
      INPW(m, kStatus);
      INPW(m, kStatus);
      p.last_status = INPW(m, kStatus);
      if (p.last_status & 0x80) return ZPN_CANT_STOP;
      p.meas_active = 0;
      capture_repeat_timer_state(m);
      capture_collection_timer_state(m);
      p.stopped = 1;
      return 0;
    }
    const uint16_t st = INPW(m, kStatus);
    // A mode 2 sequence in this state is not cut off: its column counter is set to 3 and the
    // caller has to ask again. Status 0xC0 takes this path, while 0xC8 goes on to the real stop
    // because bit 3 is set.
    if (p.mode_mark != 0 && d.mode == 2 && !(st & 0x8) &&
        (((st & 0xC0) == 0xC0) || p.meas_active == 2)) {
      if (p.col_cycles_left > 1) enable_stopt(m, 1);
      set_counter(m, kColCounter, 3);
      return ZPN_CANT_STOP;
    }
    // The sequence bits go before the stop write. A later start_memory tests the same bits and
    // would otherwise take the sequence as still running.
    OUTW(m, kFill, static_cast<uint16_t>(INPW(m, kFill) & ~0x200));
    if (p.new_layout) {
      OUTW(m, kInUse, static_cast<uint16_t>(INPW(m, kInUse) & ~0x4));
      if (d.mode == 0) {
        OUTW(m, kScanSize, static_cast<uint16_t>(p.seq_regs_saved));
        OUTW(m, kExtScan, static_cast<uint16_t>(p.seq_regs_saved >> 16));
      }
      OUTW(m, p.stop_reg, 0);
    }
    OUTW(m, p.stop_reg, 0);
    p.last_status = INPW(m, kStatus);
    if (p.last_status & 0x80) return ZPN_CANT_STOP;
    // The break time is stamped only for an active run, so stopping an idle sequence again keeps
    // the earlier time.
    if (p.meas_active) {
      p.stopped = 1;
      p.meas_active = 0;
      z.seq_break_time[m] = Timer();
    }
    return 0;
  }
  if (p.img_fifo_mode && (p.event_flags & 0x40)) {
    // The first request only notes where the hardware is writing and returns with the measurement
    // still running, so data up to that address can still be read.
    if (p.stop_addr == kNone) {
      p.stopped = 1;
      if (!p.two_tdc_type) {
        p.stop_addr = read_current_address(mod_no);
      } else {
        for (int h = 0; h < 2; ++h)
          if (d.mem_bank & (h ? 4 : 2))
            OUTDW_XREG(m, h, kXControl, INPDW_XREG(m, h, kXControl) | 0x800000u);
        // The address of the first active half goes to stop_addr. If only the second half runs,
        // its address lands there as well, and stop_addr2 is used only when both run.
        if (p.meas_active & 2) {
          p.stop_addr = read_current_address(mod_no);
          if (p.meas_active & 4)
            p.stop_addr2 = read_current_address(static_cast<int16_t>(m + kZpnMaxModules));
        } else if (p.meas_active & 4) {
          p.stop_addr = read_current_address(static_cast<int16_t>(m + kZpnMaxModules));
        }
      }
      return 0;
    }
    // If stopped was reset after the address was captured, this call sets it again and waits,
    // unless reading has already reached the stop address.
    if (p.stopped == 0) {
      p.stopped = 1;
      if (p.stop_rd_ptr != p.stop_addr) return 0;
    }
  }
  p.fifo_prev_rd_ptr = 0;
  p.stop_addr = kNone;
  p.fifo_wr_ptr = kNone;
  if (!p.two_tdc_type) {
    OUTW(m, p.stop_reg, 0);
    if (INPW(m, kStatus) & 0x80) return ZPN_CANT_STOP;
    p.meas_active = 0;
    p.stopped = 1;
    if (p.fifo_col_timer) capture_collection_timer_state(m);
    z.stop_time[m] = Timer();
    return 0;
  }
  // The old state is needed at the end, where the rates are cleared only if a run was really
  // active, so it is saved before meas_active is reset.
  const bool was_active = p.meas_active != 0;
  p.meas_active = 0;
  p.stopped = 1;
  p.paused = 0;
  p.fifo2_prev_rd_ptr = 0;
  p.fifo2_wr_ptr = kNone;
  const ZpnModelCaps& tdc = zpn_model_caps(p.two_tdc_type);
  // Both halves lose their run bit before the second loop touches the TDC configuration and the
  // status, so neither half is still running during that cleanup.
  for (int h = 0; h < 2; ++h) {
    if (!(d.mem_bank & (h ? 4 : 2)) || (h && tdc.single_tdc)) continue;
    OUTDW_XREG(m, h, kXControl, INPDW_XREG(m, h, kXControl) & ~0x800001u);
  }
  OUTDW_XREG(m, 0, kXControl, INPDW_XREG(m, 0, kXControl) & ~0x2u);
  for (int h = 0; h < 2; ++h) {
    if (!(d.mem_bank & (h ? 4 : 2)) || (h && tdc.single_tdc)) continue;
    if (!tdc.tdc_spi) OUTDW_AREG(m, h, kAConfig, INPDW_AREG(m, h, kAConfig) | 0x400000u);
    OUTDW_XREG(m, h, kXStatus, INPDW_XREG(m, h, kXStatus));
  }
  z.stop_time[m] = Timer();
  if (was_active && d.rate_count_time != 0.0f) ZPN_clear_rates(mod_no);
  return 0;
}

// The ZPNstd_ forms only narrow the module number to 16 bits; the checks happen in the function
// they call.
int16_t ZPNstd_start_measurement(int32_t mod_no) {
  return ZPN_start_measurement(static_cast<int16_t>(mod_no));
}
int16_t ZPNstd_restart_measurement(int32_t mod_no) {
  return ZPN_restart_measurement(static_cast<int16_t>(mod_no));
}
int16_t ZPNstd_stop_measurement(int32_t mod_no) {
  return ZPN_stop_measurement(static_cast<int16_t>(mod_no));
}

}  // namespace qv
