// Status, timers and pause: the state word a program polls (which also ends,
// pauses and stops measurements and completes memory fills), the sync, FIFO
// and scan-clock states, and the time functions.
#include <algorithm>
#include <cmath>

#include "photon/core/zpn_random.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_links.h"
#include "photon/driver/zpn_meas_priv.h"
#include "platform/rt/rt_time.h"

namespace qv {

using namespace zpnreg;

namespace {

// All ones stands for "no value": in the FIFO write pointers it means that no position is known,
// in stop_addr that no stop address has been recorded.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Seconds that timer_time adds for a further whole timer cycle.
constexpr double kLongCycle = 81.915;

_CountingPrivData& P(int m) { return *g_zpn.zpn_priv[m]; }
CountingData& D(int m) { return *g_zpn.zpndata[m]; }
// Time a timer stands for: its counter plus the further whole cycles.
double timer_time(uint32_t counter, float res, uint16_t cycles_left, double programmed) {
  // cycles_left includes the running cycle, hence the minus one. With a counter of 2000, a
  // resolution of 0.005 s, 2 cycles left and 100 s programmed this gives 10 + 81.915 = 91.915 s.
  // At 30 s programmed or less the cycles are ignored and the counter alone counts.
  double t = counter * static_cast<double>(res);
  if (programmed > 30.0 && cycles_left > 1) t += (cycles_left - 1) * kLongCycle;
  return t;
}

// Index of the half's time register. Callers multiply its value by 0.0001 to get seconds and treat
// it as the time still to go.
uint16_t yrd_timer_reg(int m) { return zpn_model_caps(P(m).two_tdc_type).yrd_gen1 ? 7 : 20; }

// First half enabled in MEM_BANK (0 when none).
int first_half(int m) { return (D(m).mem_bank & 2) || !(D(m).mem_bank & 4) ? 0 : 1; }

// While this holds, the read pointer must not be moved: both callers check it before they let
// older FIFO data be dropped.
bool event_mark_pending(const _CountingPrivData& p) {
  return p.event_enabled && p.event_state != 2;
}

// The FIFO write and read pointers of module m's half.
uint32_t& wr_ptr(int m, int half) { return half ? P(m).fifo2_wr_ptr : P(m).fifo_wr_ptr; }
uint32_t& rd_ptr(int m, int half) { return half ? P(m).fifo2_rd_ptr : P(m).fifo_rd_ptr; }
uint32_t& prev_rd_ptr(int m, int half) {
  return half ? P(m).fifo2_prev_rd_ptr : P(m).fifo_prev_rd_ptr;
}

// Reads the module's write pointer and gives the usage of the ring.
double ring_usage(int m, int half, uint32_t* wr_out) {
  _CountingPrivData& p = P(m);
  // The second half of a module is addressed by adding kZpnMaxModules to the module number.
  const uint32_t wr = read_current_address(static_cast<int16_t>(m + (half ? kZpnMaxModules : 0)));
  uint32_t rd = rd_ptr(m, half);
  // With this address layout the read position comes from the module, in units of 4, and the
  // pointer kept by the driver is not used.
  if (zpn_module_caps(m).addr_reg == ZpnAddrReg::kReg4)
    rd = static_cast<uint32_t>(INPW(m, kReadAddress4)) * 4;
  // Handed out before the ring size check, so the caller gets the write pointer even when the
  // usage is given as 0 for an unset ring.
  if (wr_out) *wr_out = wr;
  if (p.fifo_ring_size == 0) return 0.0;
  const uint64_t ring = p.fifo_ring_size;
  const uint64_t w = wr % ring, r = rd % ring;
  // Words written but not yet read, across the wrap: with a ring of 1000, write at 100 and read at
  // 900 this is 1000 - 900 + 100 = 200, a usage of 0.2. Equal pointers count as empty, so the
  // result stays below 1.
  const uint64_t words = w >= r ? w - r : ring - r + w;
  return static_cast<double>(words) / static_cast<double>(ring);
}

// Drops older data: the read pointer jumps to 10 % of the ring behind the
// write pointer.
void jump_read_pointer(int m, int half, uint32_t wr) {
  const uint32_t ring = P(m).fifo_ring_size;
  if (ring == 0) return;
  const uint32_t back = ring / 10;
  const uint32_t w = wr % ring;
  // Steps back across the ring start when needed: with a ring of 1000 and the write pointer at 50,
  // back is 100 and the read pointer becomes 1000 - (100 - 50) = 950.
  const uint32_t r = w >= back ? w - back : ring - (back - w);
  rd_ptr(m, half) = r;
  prev_rd_ptr(m, half) = r;
}

// The simulated photon budget of a FIFO measurement; bits for empty and
// overflow are returned as 1 and 2.
int sim_budget(int m) {
  auto& z = g_zpn;
  _CountingPrivData& p = P(m);
  const double now = Timer();
  const double every = std::min<double>(D(m).collect_time, 1.0);
  // While a simulated measurement runs, stop_time holds the time of the last refill. New photons
  // are added at most once per collection time, or once per second if that is longer, however
  // often the state is polled.
  if (now - z.stop_time[m] >= every) {
    const uint32_t n = p.sim_pending + zpn_random_below(p.sim_pending_cap);
    // The sum is formed in 32 bits and limited to 0xFFFF, as the counter has 16 bits and would
    // otherwise wrap to a small number.
    p.sim_pending = static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF));
    z.stop_time[m] = now;
  }
  int r = 0;
  if (p.sim_pending == 0) r |= 1;
  // Anything above the cap is lost and reported as overflow: with a cap of 1000, 800 pending and
  // 500 drawn, 1300 is cut to 1000 and bit 2 is returned.
  if (p.sim_pending > p.sim_pending_cap) {
    p.sim_pending = p.sim_pending_cap;
    r |= 2;
  }
  return r;
}

uint16_t test_state_sim(int m) {
  auto& z = g_zpn;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  // Once stopped, the word stored by ZPN_test_state at the previous poll is repeated, so the
  // end-of-time bit stays visible to later polls.
  if (!p.meas_active) return p.last_status;
  const double now = Timer();
  uint16_t st = 0;
  if (p.two_tdc_type) {
    if (p.meas_active & 2) st |= 0x80;
    if (p.meas_active & 4) st |= 0x4000;
    if (p.img_fifo_mode) st |= 0x40;
    if (p.fifo_type) {
      // Called once for both halves, which share one photon budget; a second call could refill or
      // cut it again within the same poll.
      const int b = sim_budget(m);
      if (d.mem_bank & 2) st |= (b & 1 ? 0x100 : 0) | (b & 2 ? 0x400 : 0);
      if (d.mem_bank & 4) st |= (b & 1 ? 0x200 : 0) | (b & 2 ? 0x800 : 0);
    }
    if (d.stop_on_time && now - z.meas_start_time[m] >= d.collect_time) {
      // The time is over: both armed bits (0x80, 0x4000) and 0x40 go, 0x04 is set. stop_time
      // changes here from refill time to the real end, which the time functions and the FIFO
      // reader use.
      st = static_cast<uint16_t>((st & ~0x40C0) | 0x04);
      p.meas_active = 0;
      z.stop_time[m] = now;
    }
  } else if (p.fifo_type == 0) {
    st = 0xC0;
    if (d.stop_on_time && now - z.sim_mem_start_time[m] >= d.collect_time) {
      p.meas_active = 0;
      st = 0x04;
    }
  } else {
    st = 0xC0;
    const int b = sim_budget(m);
    // The bits differ from the two-TDC layout: here 0x800 means empty and 0x400 overflow, while
    // there 0x800 is the overflow of the second half.
    if (b & 1) st |= 0x800;
    if (b & 2) st |= 0x400;
    if (d.stop_on_time && now - z.meas_start_time[m] >= d.collect_time) {
      st = static_cast<uint16_t>((st & ~0xC0) | 0x04);
      p.meas_active = 0;
      z.stop_time[m] = now;
    }
  }
  return st;
}

// Polling has effects: it notices that a measurement has ended, stops one whose time is over,
// starts the timers on the awaited marks and drops old FIFO data. Bit 0x80 is the armed bit, and
// comparing it with meas_active tells a fresh end from an idle module.
uint16_t test_state_single(int m) {
  auto& z = g_zpn;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool fifo = p.fifo_type != 0;
  uint16_t st = INPW(m, kStatus);
  // Keeps the word as read from the register, before the driver changes bits in it below.
  p.last_status = st;
  if (!(st & 0x80)) {
    if (p.meas_active) {
      // Disarmed with bit 0x1 clear is a finished measurement. Its timer state is captured now for
      // ZPN_get_break_time, and clearing meas_active at the end makes this happen once per
      // measurement.
      if (!(st & 0x1)) {
        const bool plain = p.seq_on == 0 && p.mode_mark != kModeMarkNewLayout;
        if (plain && (!fifo || p.fifo_col_timer)) {
          p.stopped = 2;
          if (!fifo) {
            capture_repeat_timer_state(m);
          } else {
            p.fifo_prev_rd_ptr = 0;
            p.fifo_wr_ptr = kNone;
            z.stop_time[m] = Timer();
          }
          capture_collection_timer_state(m);
        } else if ((p.seq_on && p.reg6_option) || p.mode_mark == kModeMarkNewLayout) {
          // Sequences are timed by the clock: this is the end that ZPN_get_time_from_start and
          // ZPN_get_break_time subtract seq_start_time from.
          z.seq_break_time[m] = Timer();
        }
        p.meas_active = 0;
      } else {
        // Must be set before the pause call: the module is already disarmed, and without this flag
        // ZPN_pause_measurement would store 0 in paused even with cycles left.
        p.break_flag = 1;
        ZPN_pause_measurement(static_cast<int16_t>(m));
        // The pause has just captured the collection timer; a count of 0 in a timed measurement is
        // reported as time over.
        if (d.stop_on_time && p.col_count_now == 0) st |= 0x8;
      }
    }
  } else if (!fifo) {
    if (p.stop_on_time_saved) {
      // Zero or less is taken as the collection time being over. The module is then stopped by the
      // driver, except in mode 4 and in nonzero modes with reg6_option, and the status is read
      // again so that the caller sees the state after the stop.
      if (test_timer(m, 1) <= 0) {
        if (!(d.mode == 4 || (d.mode != 0 && p.reg6_option))) {
          OUTW(m, p.stop_reg, 0);
          p.meas_active = 0;
          st = INPW(m, kStatus);
        }
      } else {
        // The timer has time left, so the expiry bit belongs to one cycle and not to the whole
        // collection time; it is hidden from the caller.
        st &= static_cast<uint16_t>(~0x8);
      }
    }
    if (p.seq_on == 0 && p.rep_cycles_left > 1) capture_repeat_timer_state(m);
    if (p.mode_mark != 0 && (st & 0x40)) p.meas_active = 2;
  } else {
    if (p.fifo_type == 9 && !(p.event_flags & 0x40)) {
      uint16_t scan = static_cast<uint16_t>((INPW(m, kSerial) >> 8) & 0x7);
      // With either routing bit set, 0x4 is not taken from the register. ZPN_get_scan_clk_state
      // adds it to event_flags when event_stop_flag has changed.
      if (d.routing_mode & 0xC0) scan &= 0x3;
      // Marks add up over several polls: 0x2 in one and 0x4 in a later one together give the 0x6
      // that is waited for. Flag 0x40 then records this, so the timer control writes are done
      // once.
      p.event_flags |= scan;
      if ((p.event_flags & 0x6) == 0x6) {
        p.event_flags |= 0x40;
        const uint16_t r = INPW(m, kTimerCtl);
        // Two writes built from the same value r: the second one sets 0x100 and returns the other
        // bits to what they were before the first.
        OUTW(m, kTimerCtl, static_cast<uint16_t>(r | 0xF200));
        OUTW(m, kTimerCtl, static_cast<uint16_t>(r | 0x100));
      }
    } else if (!(st & 0x1000) && !event_mark_pending(p)) {
      empty_fifo_when_armed(static_cast<int16_t>(m));
    }
    // For type 9 the hardware's 0x40 is replaced by the driver's remembered flag, so it stays set
    // on later polls.
    if (p.fifo_type == 9) st = static_cast<uint16_t>((st & ~0x40) | (p.event_flags & 0x40));
    if (p.stop_addr == kNone && p.fifo_col_timer && p.stop_on_time_saved) {
      if (test_timer(m, 1) <= 0) {
        // A running type 9 measurement is not stopped here. The write address at the end of the
        // time is recorded instead, and as stop_addr is then set, this block is not entered again.
        if (p.fifo_type == 9 && (st & 0x40)) {
          p.stop_addr = read_current_address(static_cast<int16_t>(m));
          st |= 0x2000;
        } else {
          OUTW(m, p.stop_reg, 0);
          p.meas_active = 0;
          st = INPW(m, kStatus);
          // Same closing state as for a FIFO measurement that ended by itself: pointers reset,
          // stopped set to 2 and the end time taken for elapsed().
          p.fifo_prev_rd_ptr = 0;
          p.fifo_wr_ptr = kNone;
          p.stopped = 2;
          z.stop_time[m] = Timer();
        }
      } else {
        st &= static_cast<uint16_t>(~0x8);
      }
    }
    if (p.stop_addr != kNone) st |= 0x2000;
    // The bit is already in st when the register is written, so the caller still gets it from this
    // poll.
    if (st & 0x400) {
      if (caps.status_dword_below_105 && z.FPGA_ver[m] < 0x105) {
        const uint32_t v = INPDW(m, kStatus);
        OUTDW(m, kStatus, v | 0x4000000u);
        OUTDW(m, kStatus, v);
      } else {
        OUTW(m, kStatus, 0x400);
      }
    }
  }
  // Bit 0x8000 of the hardware word is dropped because the driver uses it to report a pending
  // memory fill. The narrower mask also removes 0x6000: 0xE0C4 becomes 0x00C4.
  st &= (caps.mem_address_32bit || p.new_layout) ? 0x7FFF : 0x1FFF;
  if (zpn_fill_pending(m)) st |= 0x8000;
  return st;
}

// Builds one word from both enabled halves, first half before second: armed 0x80 and 0x4000, empty
// 0x100 and 0x200, overflow 0x400 and 0x800, time over 0x0C and 0x24. A half found disarmed loses
// its bit in meas_active.
uint16_t test_state_yrd(int m) {
  auto& z = g_zpn;
  _CountingPrivData& p = P(m);
  CountingData& d = D(m);
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const uint16_t before = p.meas_active;
  // Bit 17 of chan_spec_no picks the half whose 0x8000 status is looked at; -1 matches neither
  // half, so the check is skipped outside image FIFO mode.
  const int frame_half = p.img_fifo_mode ? static_cast<int>((d.chan_spec_no >> 17) & 1) : -1;
  uint16_t st = 0;
  for (int h = 0; h < 2; ++h) {
    const uint16_t bit = h ? 4 : 2;
    if (!(d.mem_bank & bit)) continue;
    const uint32_t x2 = INPDW_XREG(m, h, kXControl);
    const uint32_t x1 = INPDW_XREG(m, h, kXStatus);
    const uint16_t over = h ? 0x24 : 0x0C;
    if (!(x2 & 1)) {
      if (x1 & 0x100) st |= over;
      p.meas_active &= static_cast<uint16_t>(~bit);
      continue;
    }
    bool armed = true;
    if (x1 & 0x400) st |= 0x1000;
    if (x1 & 0x40) st |= h ? 0x200 : 0x100;
    if (x1 & 0x80) {
      st |= h ? 0x800 : 0x400;
      OUTDW_XREG(m, h, kXStatus, x1);
    }
    if (h == frame_half && (x1 & 0x8000)) {
      p.event_flags = 0x40;
      st |= 0x40;
      if (x2 & 0x800000) st |= 0x2000;
      if (d.stop_on_time && (x1 & 0x100)) st |= h ? 0x2020 : 0x2008;
    }
    const bool stops = caps.timer_stops_half && (h == 0 || !caps.single_tdc);
    // On these models the driver ends the half itself when its time bit is set. armed is cleared
    // too, so the poll that stops a half does not also report it as armed.
    if (d.stop_on_time && (x1 & 0x100) && stops) {
      OUTDW_XREG(m, h, kXControl, x2 & ~1u);
      p.meas_active &= static_cast<uint16_t>(~bit);
      st |= over;
      armed = false;
    }
    if (armed) st |= h ? 0x4000 : 0x80;
  }
  if (zpn_fill_pending(m)) st |= 0x8000;
  // Acts on the change from running to stopped only. Taking stop_time at each poll would let the
  // elapsed time of a finished measurement keep growing.
  if (before && !p.meas_active) {
    z.stop_time[m] = Timer();
    if (d.rate_count_time != 0.0f) ZPN_clear_rates(static_cast<int16_t>(m));
  }
  return st;
}

// Elapsed time of a FIFO measurement (to now while it runs).
double elapsed(int m) {
  auto& z = g_zpn;
  return (P(m).meas_active ? Timer() : z.stop_time[m]) - z.meas_start_time[m];
}

}  // namespace

// Stores the repeat timer for ZPN_get_break_time. If test_timer fails (negative), the full
// programmed count and cycles are stored, as if no time had passed.
void capture_repeat_timer_state(int m) {
  _CountingPrivData& p = P(m);
  const int r = test_timer(m, 2);
  if (r < 0) {
    p.rep_cycles_left = p.rep_cycles_left_copy = static_cast<uint16_t>(p.rep_cycles);
    p.rep_count_now = p.rep_count;
  } else {
    p.rep_count_now = static_cast<uint16_t>(r);
    p.rep_cycles_left_copy = p.rep_cycles_left;
  }
}

// Unlike the repeat timer, a failed reading or an untimed measurement gives zeros here.
// ZPN_get_break_time takes the pair of zeros as the sign to use the repeat timer instead.
void capture_collection_timer_state(int m) {
  _CountingPrivData& p = P(m);
  if (!D(m).stop_on_time) {
    p.col_count_now = p.col_cycles_left_copy = 0;
    return;
  }
  const int r = test_timer(m, 1);
  if (r < 0) {
    p.col_count_now = p.col_cycles_left_copy = 0;
  } else {
    p.col_count_now = static_cast<uint16_t>(r);
    p.col_cycles_left_copy = p.col_cycles_left;
  }
}

int16_t ZPN_test_state(int16_t mod_no, uint16_t* state) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  const int m = mod_no;
  // Held until the return, so the whole poll with its register writes and state changes runs under
  // the guard. A null state pointer only skips the result; the effects of the poll still take
  // place.
  ZpnStreamGuard guard(m);
  _CountingPrivData& p = P(m);
  uint16_t st = 0;
  if (!zpn_hw()) {
    st = test_state_sim(m);
    p.last_status = st;
  } else if (p.two_tdc_type) {
    st = test_state_yrd(m);
  } else {
    st = test_state_single(m);
  }
  if (state) *state = st;
  return 0;
}

// Returns an error code or the paused value, which is nonzero when a measurement can be continued.
// Sequences and FIFO measurements are refused before anything is touched; an already stopped
// module gives its stored value again.
int16_t ZPN_pause_measurement(int16_t mod_no) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  auto& z = g_zpn;
  const int m = mod_no;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  if (p.seq_on) return ZPN_SEQ_RUN;
  if (p.fifo_type) return ZPN_NOT_AVAIL;
  if (!zpn_hw()) return 0;
  if (!p.meas_active) return static_cast<int16_t>(p.paused);
  if (!p.two_tdc_type) {
    const bool armed = INPW(m, kStatus) & 0x80;
    if (armed) {
      OUTW(m, p.stop_reg, 0);
      // Two readings are discarded after the stop and the third decides. If the module is still
      // armed, the function returns 0 with meas_active left set.
      INPW(m, kStatus);
      INPW(m, kStatus);
      if (INPW(m, kStatus) & 0x80) return 0;
    }
    OUTW(m, kTimerCtl, static_cast<uint16_t>(INPW(m, kTimerCtl) & ~0xF100));
    p.meas_active = 0;
    // Both captures come after the stop and the timer control write, so they store the timers as
    // the pause left them.
    capture_repeat_timer_state(m);
    capture_collection_timer_state(m);
    if (!d.stop_on_time || p.col_cycles_left_copy)
      p.paused = (!armed && !p.break_flag) ? 0 : p.col_cycles_left;
    else
      p.paused = 0;
    return static_cast<int16_t>(p.paused);
  }
  // With meas_active cleared here, test_state_yrd will see no change to stopped later, so this
  // path takes the end time and clears the rates itself. A timed measurement needs no end time, as
  // its remaining time is saved below.
  p.meas_active = 0;
  p.stopped = 1;
  if (!d.stop_on_time) z.stop_time[m] = Timer();
  // Zeroed first so that a half not enabled in mem_bank counts as having no time left.
  p.timer_saved[0] = p.timer_saved[1] = 0;
  for (int h = 0; h < 2; ++h) {
    if (!(d.mem_bank & (h ? 4 : 2))) continue;
    // The half is disarmed before its timer is read, so the saved value is the time left at the
    // stop.
    OUTDW_XREG(m, h, kXControl, INPDW_XREG(m, h, kXControl) & ~0x800001u);
    if (d.stop_on_time) p.timer_saved[h] = INPDW_XREG(m, h, yrd_timer_reg(m));
    if (!zpn_model_caps(p.two_tdc_type).tdc_spi)
      OUTDW_AREG(m, h, kAConfig, INPDW_AREG(m, h, kAConfig) | 0x400000u);
  }
  if (d.rate_count_time != 0.0f) ZPN_clear_rates(mod_no);
  // An untimed measurement can be continued in any case, a timed one if at least one half has time
  // left.
  p.paused = !d.stop_on_time ? 1 : ((p.timer_saved[0] || p.timer_saved[1]) ? 1 : 0);
  return static_cast<int16_t>(p.paused);
}

int16_t ZPN_get_sync_state(int16_t mod_no, int16_t* sync_state) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  const int m = mod_no;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  const ZpnModelCaps& caps = zpn_module_caps(m);
  int16_t s = 0;
  if (!zpn_hw()) {
    // Simulated state from the rounded rate: 120000 gives 1, while 400000 gives 4, whose two low
    // bits are 0.
    s = static_cast<int16_t>(std::lround(p.rates[3] / 100000.0) & 3);
  } else if (zpn_model_caps(p.two_tdc_type).yrd_gen1) {
    // Channels 0 to 9 belong to the first half, higher ones to the second. Positions above 1 need
    // the half's detector bit set, 0 and 1 need it clear. Channel 13: second half, position 3, so
    // detector_type must have 4 set; otherwise the state stays 0.
    const uint32_t ch = d.chan_spec_no & 0x1F;
    const int half = ch > 9 ? 1 : 0;
    const bool wants = (ch % 10) > 1;
    const bool det = (d.detector_type & (2 << half)) != 0;
    if ((d.mem_bank & (half ? 4 : 2)) && wants == det) {
      const uint32_t x1 = INPDW_XREG(m, half, kXStatus);
      s = static_cast<int16_t>((x1 >> 14) & 1);
      // Leaves out 0x3800, the scan clock bits that ZPN_get_scan_clk_state reads; that function in
      // turn leaves out the sync bit 0x4000 when it writes.
      OUTDW_XREG(m, half, kXStatus, x1 & ~0x3800u);
    }
  } else if (p.two_tdc_type) {
    s = static_cast<int16_t>((INPDW_XREG(m, 0, kXStatus) >> 23) & 1);
  } else {
    const uint16_t st = INPW(m, kStatus);
    // These modules have a one-bit state in bit 15; the others give a two-bit value, so 0xC080
    // yields 3.
    if (caps.sync_in_bit15) {
      s = static_cast<int16_t>((st >> 15) & 1);
      OUTW(m, kStatus, 0x8000);
    } else {
      s = static_cast<int16_t>((st >> 14) & 3);
      if (caps.split_mem_address)
        OUTW(m, kStatus, static_cast<uint16_t>(st & 0xC000));
      else
        INPW(m, kVersion);
    }
  }
  if (sync_state) *sync_state = s;
  return 0;
}

int16_t ZPN_get_fifo_usage(int16_t mod_no, float* usage) {
  auto& z = g_zpn;
  // Numbers from kZpnMaxModules upward address the second half: kZpnMaxModules + 1 is the second
  // half of module 1, which is accepted for two-TDC types only.
  if (mod_no < 0 || mod_no >= 2 * kZpnMaxModules) return z.zpn_error = ZPN_MOD_NO;
  const int m = mod_no % kZpnMaxModules;
  const int half = mod_no >= kZpnMaxModules ? 1 : 0;
  if (!zpn_mod_active(m)) return z.zpn_error = ZPN_NOT_ACTIVE;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  if (half && !p.two_tdc_type) return z.zpn_error = ZPN_MOD_NO;
  if (!usage) return ZPN_WRONG_PAR2;
  ZpnStreamGuard guard(m);
  *usage = 0.0f;
  if (p.fifo_type == 0) return ZPN_NOT_AVAIL;
  if (p.two_tdc_type && !(d.mem_bank & (half ? 4 : 2))) return 0;
  const int idx = m + half * kZpnMaxModules;
  const double now = Timer();
  double u = 0.0;
  uint32_t wr = kNone;
  if (zpn_hw()) {
    // Limits how often the hardware pointers are read: within 0.5 s the last value is repeated, or
    // within 0.1 s while image FIFO mode still waits for its 0x40 flag. A write pointer that is
    // set bypasses the wait.
    const double every = (p.img_fifo_mode && !(p.event_flags & 0x40)) ? 0.1 : 0.5;
    if (wr_ptr(m, half) == kNone && now - z.last_usage_time[idx] < every) {
      *usage = static_cast<float>(z.last_fifo_usage[idx]);
      return 0;
    }
    u = ring_usage(m, half, &wr);
  } else {
    u = p.sim_pending_cap ? static_cast<double>(p.sim_pending) / p.sim_pending_cap : 0.0;
  }
  // ring_usage stays below 1, so only the simulated count can get here; its surplus is dropped as
  // a whole.
  if (u > 1.0) {
    u = 1.0;
    p.sim_pending = 0;
  }
  const bool waits = (p.img_fifo_mode && (p.event_flags & 0x40)) || p.event_enabled;
  // Old data is dropped above 20 % usage, on hardware only, as wr stays kNone in simulation. The
  // caller still gets the usage from before the jump.
  if (wr != kNone && !event_mark_pending(p) && waits && u > 0.2 && !(d.routing_mode & 0x80))
    jump_read_pointer(m, half, wr);
  wr_ptr(m, half) = kNone;
  z.last_fifo_usage[idx] = u;
  z.last_usage_time[idx] = now;
  *usage = static_cast<float>(u);
  return 0;
}

void empty_fifo_when_armed(int16_t mod_no) {
  if (mod_no < 0 || mod_no >= 2 * kZpnMaxModules) return;
  const int m = mod_no % kZpnMaxModules;
  const int half = mod_no >= kZpnMaxModules ? 1 : 0;
  if (!zpn_mod_active(m)) return;
  // A known write pointer is only forgotten and the ring left alone in this call. The next call
  // reads the ring and, above 20 % usage, moves the read pointer to 10 % behind the write pointer.
  if (wr_ptr(m, half) != kNone) {
    wr_ptr(m, half) = kNone;
    return;
  }
  uint32_t wr = 0;
  if (ring_usage(m, half, &wr) > 0.2) jump_read_pointer(m, half, wr);
}

int16_t ZPN_get_scan_clk_state(int16_t mod_no, int16_t* scan_state) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  const int m = mod_no;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  // Reset before the checks, so a module without scan clocks does not keep an earlier state.
  p.scan_clk_state = 0;
  if (!p.scan_clock_capable) return ZPN_NOT_AVAIL;
  if (p.two_tdc_type ? !p.img_fifo_mode : (d.mode != 2 && d.mode != 5)) return ZPN_NOT_AVAIL;
  int16_t s = 0;
  if (!zpn_hw()) {
    // All clocks are reported as seen; bit 0 is the pixel clock and is left out when that is not
    // in use, giving 6 instead of 7.
    s = d.pixel_clock ? 7 : 6;
  } else if (p.two_tdc_type) {
    const int half = static_cast<int>((d.chan_spec_no >> 17) & 1);
    if ((d.mem_bank & (half ? 4 : 2)) && (d.detector_type & (2 << half))) {
      const uint32_t x1 = INPDW_XREG(m, half, kXStatus);
      s = static_cast<int16_t>((x1 >> 11) & 7);
      if (!d.pixel_clock) s &= ~1;
      OUTDW_XREG(m, half, kXStatus, x1 & ~0x4000u);
    }
    if (scan_state) *scan_state = s;
    return 0;
  } else {
    const uint16_t r6 = INPW(m, kSerial);
    s = static_cast<int16_t>((r6 >> 8) & 7);
    OUTW(m, kSerial, static_cast<uint16_t>(r6 | 0x700));
    if (d.mode == 5) {
      if (d.routing_mode & 0x80) s &= 3;
      if ((d.routing_mode & 0x40) && !(p.event_flags & 0x40)) s &= 3;
      // Both are reset while stopped, so the first change of event_stop_flag in the next
      // measurement is seen. While running, a difference between them adds bit 0x4 once per
      // change.
      if (!p.meas_active) {
        p.event_stop_flag = p.event_aux = 0;
      } else {
        if (p.event_stop_flag != p.event_aux) {
          s |= 4;
          p.event_aux = p.event_stop_flag;
        }
        // Feeds the marks to test_state_single, which waits for 0x6 in event_flags before it
        // starts the timers of type 9.
        p.event_flags |= static_cast<uint16_t>(s);
      }
    }
    if (!d.pixel_clock) s &= ~1;
  }
  p.scan_clk_state = s;
  if (scan_state) *scan_state = s;
  return 0;
}

int16_t ZPN_get_time_from_start(int16_t mod_no, float* time) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  auto& z = g_zpn;
  const int m = mod_no;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  const bool hw = zpn_hw();
  // Simulated memory measurements return 0 without writing to time.
  if (!hw && p.fifo_type == 0 && !p.tdc_mem_mode) return 0;
  double t = 0;
  if (p.seq_on || p.mode_mark == kModeMarkNewLayout) {
    const bool running = hw && !p.two_tdc_type ? (INPW(m, kFill) & 0x200) != 0 : p.meas_active != 0;
    t = (running ? Timer() : z.seq_break_time[m]) - z.seq_start_time[m];
  } else if (!p.two_tdc_type && p.fifo_type == 0) {
    // The repeat timer counts down, so the elapsed time is the programmed time minus what is left:
    // 100 s set and 91.915 s left give 8.085 s. A count of 0 means that all of it has passed.
    const int c = test_timer(m, 2);
    if (c < 0) return kZpnTimeErr;
    if (c == 0) {
      t = p.col_time_set;
    } else {
      t = p.col_time_set -
          timer_time(static_cast<uint32_t>(c), p.rep_timer_res, p.rep_cycles_left, p.col_time_set);
      if (t < 0) return kZpnTimeErr;
    }
  } else if (!p.two_tdc_type) {
    t = elapsed(m);
  } else if (!p.meas_active) {
    // The saved register counts 0.1 ms steps still to go: with 10 s collection time and 25000
    // saved, 10 - 2.5 = 7.5 s have passed.
    if (p.paused && d.stop_on_time)
      t = d.collect_time - 0.0001 * p.timer_saved[first_half(m)];
    else
      t = z.stop_time[m] - z.meas_start_time[m];
  } else if (!d.stop_on_time || !hw) {
    t = Timer() - z.meas_start_time[m];
  } else {
    t = d.collect_time - 0.0001 * INPDW_XREG(m, first_half(m), yrd_timer_reg(m));
  }
  if (time) *time = static_cast<float>(t);
  return 0;
}

int16_t ZPN_get_break_time(int16_t mod_no, float* time) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  auto& z = g_zpn;
  const int m = mod_no;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  if (!zpn_hw()) return 0;
  double t = 0;
  if (!p.two_tdc_type && p.fifo_type == 0 && p.seq_on == 0 && p.mode_mark != kModeMarkNewLayout) {
    int counter = 0;
    bool repeat = true;
    if (p.meas_active) {
      counter = 0;
    } else if (!p.paused && !p.break_flag && !p.stopped) {
      // The measurement was neither paused, broken off nor stopped, so there is no captured state
      // to use and the timer is read now.
      counter = test_timer(m, 2);
    } else if ((p.col_count_now == 0 && p.col_cycles_left_copy == 0) ||
               (d.dead_time_comp && d.collect_time > 1.0f && !p.break_flag)) {
      counter = p.rep_count_now & 0x3FFF;
      p.rep_cycles_left = p.rep_cycles_left_copy;
    } else {
      counter = p.col_count_now & 0x3FFF;
      // rep_cycles_left carries the cycles of whichever timer was chosen to timer_time below, here
      // those of the collection timer.
      p.rep_cycles_left = p.col_cycles_left_copy;
      repeat = false;
    }
    if (counter < 0) return kZpnTimeErr;
    const double programmed = repeat ? p.col_time_set : d.collect_time;
    const float res = repeat ? p.rep_timer_res : p.col_timer_res;
    t = programmed - timer_time(static_cast<uint32_t>(counter), res, p.rep_cycles_left, programmed);
    if (t < 0) return kZpnTimeErr;
  } else if (!p.meas_active) {
    t = p.fifo_type == 0 ? z.seq_break_time[m] - z.seq_start_time[m]
                         : z.stop_time[m] - z.meas_start_time[m];
  } else if (p.fifo_type == 0) {
    // A sequence that is still running has no break time yet; time is left unwritten.
    return ZPN_SEQ_RUN;
  } else {
    t = Timer() - z.meas_start_time[m];
  }
  if (time) *time = static_cast<float>(t);
  return 0;
}

// With a collection time set this gives the time still to go, and for untimed FIFO and two-TDC
// measurements the time elapsed. Sequences are passed on to ZPN_get_time_from_start.
int16_t ZPN_get_actual_coltime(int16_t mod_no, float* time) {
  if (const int16_t r = zpn_check_one(mod_no)) return r;
  auto& z = g_zpn;
  const int m = mod_no;
  _CountingPrivData& p = P(m);
  const CountingData& d = D(m);
  const bool hw = zpn_hw();
  const double collect = d.collect_time;
  if (!hw && p.fifo_type == 0 && !p.tdc_mem_mode) return 0;
  if (p.seq_on || p.mode_mark == kModeMarkNewLayout) return ZPN_get_time_from_start(mod_no, time);
  double t = 0;
  const bool single = !p.two_tdc_type;
  const bool mem_timer =
      p.fifo_type == 0 && !p.tdc_mem_mode && (single || zpn_model_caps(p.two_tdc_type).yrd_gen1);
  const bool fifo_timer = single && p.fifo_type && p.fifo_col_timer && p.meas_active;
  if (hw && (mem_timer || fifo_timer) && single) {
    const uint16_t st = INPW(m, kStatus);
    uint32_t c = INPW(m, kColTimer) & 0x3FFF;
    // The 14-bit counter reads 0 at a full cycle, so 0 is taken as 0x3FFF; whether the time is
    // really over is told by status bit 0x8 below.
    if (c == 0) c = 0x3FFF;
    uint16_t cycles = p.col_cycles_left;
    // The cycle has expired but col_cycles_left does not show it yet. In the last cycle nothing is
    // left; otherwise a full counter and one cycle less are used, so 3 cycles become 2. Only the
    // local copy changes.
    if (st & 0x8) {
      if (cycles <= 1) {
        c = 0;
      } else {
        c = 0x3FFF;
        --cycles;
      }
    }
    t = timer_time(c, p.col_timer_res, cycles, collect);
    // More time left than was programmed cannot be a valid remainder, so it is given as 0.
    if (t > collect && d.stop_on_time && p.stop_on_time_saved) t = 0;
  } else if (single) {
    const double e = elapsed(m);
    // An overrun gives 0 and not a negative time: 10 s collection time with 12 s elapsed. The
    // upper limit is kept at 0 or more because std::clamp needs its bounds in order.
    t = d.stop_on_time ? std::clamp(collect - e, 0.0, std::max(collect, 0.0)) : e;
  } else if (hw && p.paused && d.stop_on_time) {
    t = std::clamp(0.0001 * p.timer_saved[first_half(m)], 0.0, std::max(collect, 0.0));
  } else if (hw && d.stop_on_time &&
             (p.meas_active ||
              (p.tdc_mem_mode && zpn_model_caps(p.two_tdc_type).single_tdc && p.fifo_type == 0))) {
    const uint32_t v = INPDW_XREG(m, first_half(m), yrd_timer_reg(m));
    // A register reading of all ones counts as no time left.
    t = std::clamp(0.0001 * (v == kNone ? 0 : v), 0.0, std::max(collect, 0.0));
  } else {
    const double e = (p.meas_active ? Timer() : z.stop_time[m]) - z.meas_start_time[m];
    t = d.stop_on_time ? std::clamp(collect - e, 0.0, std::max(collect, 0.0)) : e;
  }
  if (time) *time = static_cast<float>(t);
  return 0;
}

// The ZPNstd_ forms take a 32-bit module number, narrow it to 16 bits and pass the result back
// unchanged.
int16_t ZPNstd_test_state(int32_t mod_no, uint16_t* state) {
  return ZPN_test_state(static_cast<int16_t>(mod_no), state);
}
int16_t ZPNstd_get_sync_state(int32_t mod_no, int16_t* sync_state) {
  return ZPN_get_sync_state(static_cast<int16_t>(mod_no), sync_state);
}
int16_t ZPNstd_get_fifo_usage(int32_t mod_no, float* usage) {
  return ZPN_get_fifo_usage(static_cast<int16_t>(mod_no), usage);
}
int16_t ZPNstd_get_scan_clk_state(int32_t mod_no, int16_t* scan_state) {
  return ZPN_get_scan_clk_state(static_cast<int16_t>(mod_no), scan_state);
}
int16_t ZPNstd_get_time_from_start(int32_t mod_no, float* time) {
  return ZPN_get_time_from_start(static_cast<int16_t>(mod_no), time);
}
int16_t ZPNstd_get_break_time(int32_t mod_no, float* time) {
  return ZPN_get_break_time(static_cast<int16_t>(mod_no), time);
}
int16_t ZPNstd_get_actual_coltime(int32_t mod_no, float* time) {
  return ZPN_get_actual_coltime(static_cast<int16_t>(mod_no), time);
}
// As in the function it calls, a positive result is the paused value and not an error.
int16_t ZPNstd_pause_measurement(int32_t mod_no) {
  return ZPN_pause_measurement(static_cast<int16_t>(mod_no));
}

}  // namespace qv
