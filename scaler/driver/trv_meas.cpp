// Measurement control: start, stop, the busy poll, memory fill and the small
// state queries.
#include <algorithm>
#include <cstring>

#include "platform/rt/rt_time.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/driver/trv_regs.h"
#include "scaler/driver/trv_sim.h"

namespace qv {

using namespace trv_reg;

namespace {

bool is_isa(int m) { return trv_mod[m].module_type == TRV_TYPE_ISA; }

// Each PCI module has its own start port, and bit 1 of the address, not the byte written, means
// start.
void start_port_byte(int m, bool start) {
  const uint64_t port = trv_priv[m].start_port;
  P9050_WriteQVByte(start ? (port | 2) : port, 0);
}

// One port shared by the ISA modules, so a single write starts or stops them together; here bit 0
// of the address means start.
void sync_port_byte(bool start) { P9050_WriteQVByte(start ? (sync_adr | 1u) : sync_adr, 0); }

}  // namespace

// Prepares and arms each participating module in a first pass and starts them in a second, so that
// no module begins while another is still being set up. It refuses to run while system_armed is
// set, which TRV_stop_measure or a finished TRV_test_if_busy clears.
int16_t TRV_start_measure() {
  if (system_armed) {
    trv_err = TRV_SYS_ARMED;
    return TRV_SYS_ARMED;
  }
  const bool hw = trv_hardware == 0;
  bool any_isa = false;
  for (int m = 0; m < kTrvMaxModules; m++) {
    if (trv_takes_part(m) && is_isa(m)) any_isa = true;
  }
  if (hw && any_isa) sync_port_byte(false);
  read_on_flow = 0;

  int armed = 0;
  for (int m = 0; m < kTrvMaxModules; m++) {
    if (!trv_takes_part(m)) continue;
    Trvdata& rec = trv[m];
    _ScalerPrivData& pr = trv_priv[m];
    system_armed = 1;
    armed++;
    pr.periods_left = pr.periods;
    pr.first_read = 1;
    if (hw) {
      if (!is_isa(m)) start_port_byte(m, false);
      trv_wr(m, kStatus, kStClearAll);
      // test_col_timer sets the last-run bit when the whole periods are used up, so it has to be
      // cleared before a new run that has whole periods ahead.
      if (pr.periods_left != 0) trv_rmw(m, kCounterCtl, kCcLastRun, 0);
      if (rec.mode == 1) {
        // Event mode starts from nothing: the macro counter is reset by a pulse, and the event
        // range is cleared on both channels with the module disarmed.
        pr.macro_time = 0;
        trv_rmw(m, kCounterCtl, kCcMacroReset, kCcMacroReset);
        trv_rmw(m, kCounterCtl, kCcMacroReset, 0);
        trv_rmw(m, kControl, kCtlArm, 0);
        TRV_fill_memory(static_cast<int16_t>(m), -1, rec.start_ptr, rec.end_ptr, 0);
      }
      trv_rmw(m, kControl, kCtlArm, kCtlArm);
      trv_wr(m, kStatus, kStClearAll);
      trv_wr(m, kStartCur, rec.start_ptr);
    } else {
      pr.sim_count_a = 0;
      pr.sim_count_b = 0;
      if (rec.mode == 1) {
        TRV_fill_memory(static_cast<int16_t>(m), -1, rec.start_ptr, rec.end_ptr, 0);
        pr.macro_time = 0;
      }
      // A simulated module needs no trigger and is collecting at once.
      pr.status = kStArmed | kStCollecting;
      pr.sim_adr_a = rec.start_ptr;
      pr.sim_adr_b = rec.start_ptr;
      // Both ends belong to the range, so 0 to 1023 gives 1024 points.
      pr.sim_max_point = static_cast<uint32_t>(rec.end_ptr - rec.start_ptr + 1);
      pr.sim_point_count = pr.sim_max_point == 1 ? 1.0f : 0.0f;
    }
  }
  if (armed == 0) {
    trv_err = TRV_CANT_START;
    return TRV_CANT_START;
  }
  if (hw) {
    if (any_isa) sync_port_byte(true);
    for (int m = 0; m < kTrvMaxModules; m++) {
      if (trv_takes_part(m) && !is_isa(m)) start_port_byte(m, true);
    }
  } else {
    // Both time bases get the same clock reading, so point time and macro time start together.
    trv_state.macro_st_time = trv_state.st_time = Timer();
  }
  return 0;
}

// Stops the inputs first, then takes the final state of each module and tidies its memory. A call
// with nothing armed succeeds without touching the hardware.
int16_t TRV_stop_measure() {
  if (!system_armed) return 0;
  const bool hw = trv_hardware == 0;
  double now = 0;
  if (hw) {
    bool any_isa = false;
    for (int m = 0; m < kTrvMaxModules; m++) {
      if (!trv_takes_part(m)) continue;
      if (is_isa(m)) {
        any_isa = true;
      } else {
        start_port_byte(m, false);
      }
    }
    if (any_isa) sync_port_byte(false);
  } else {
    now = Timer();
  }
  for (int m = 0; m < kTrvMaxModules; m++) {
    if (!trv_takes_part(m)) continue;
    Trvdata& rec = trv[m];
    _ScalerPrivData& pr = trv_priv[m];
    if (hw) {
      // The status is read after the stop byte but before the arm bit is cleared. The check at the
      // end therefore shows whether the stop byte itself disarmed the module.
      pr.status = trv_rd(m, kStatus);
      trv_rmw(m, kControl, kCtlArm, 0);
    }
    if (rec.mode == 1) {
      if (hw) {
        double mt = 0;
        if (get_macro_time(m, &mt) < 0) {
          // An overflow is recorded in trv_err only; the earlier macro_time stays and the stop
          // goes on.
          trv_err = TRV_MTIME_OVFL;
        } else {
          pr.macro_time = mt;
        }
      } else {
        pr.macro_time = now - trv_state.macro_st_time;
      }
    } else {
      // Outside event mode, the points not reached in this run may still hold older data. If the
      // run stopped at 40 in a range ending at 99, points 40 to 99 are cleared.
      const uint16_t cur = hw ? trv_rd(m, kStartCur) : pr.sim_adr_a;
      bool clear = rec.accumulate == 0;
      // Accumulated data is kept once a sweep has been completed. done starts at 1, so if the
      // sweep query fails nothing is cleared.
      if (!clear && pr.sweep_level != 0 && rec.sweeps != 0) {
        uint32_t done = 1;
        TRV_get_sweep(static_cast<int16_t>(m), &done);
        clear = done == 0;
      }
      if (clear && cur <= rec.end_ptr) TRV_fill_memory(static_cast<int16_t>(m), -1, cur, rec.end_ptr, 0);
    }
    if (!hw) pr.status = 0;
  }
  for (int m = 0; m < kTrvMaxModules; m++) {
    // On this return system_armed stays set, so the stop can be called again.
    if (trv_takes_part(m) && (trv_priv[m].status & kStArmed)) {
      trv_err = TRV_NOT_STOP;
      return TRV_NOT_STOP;
    }
  }
  system_armed = 0;
  return 0;
}

// Polls the participating modules and ends the measurement when it is finished. busy becomes 0 for
// finished, 1 for collecting, 2 for armed but not yet collecting and 3 for held by the external
// disable. States 2 and 3 replace a 1 from another module, while 1 is set only over 0.
int16_t TRV_test_if_busy(int16_t* busy) {
  if (!system_armed) {
    if (busy) *busy = 0;
    return 0;
  }
  trv_err = 0;
  const bool hw = trv_hardware == 0;
  int16_t state = 0;
  bool done = false;
  const double now = hw ? 0.0 : Timer();
  bool stop_isa = false;
  bool stop_pci[kTrvMaxModules] = {};
  bool advanced = false, synthesised = false;

  for (int m = 0; m < kTrvMaxModules; m++) {
    if (!trv_takes_part(m)) continue;
    Trvdata& rec = trv[m];
    _ScalerPrivData& pr = trv_priv[m];
    if (hw) {
      pr.status = trv_rd(m, kStatus);
      if (rec.mode == 1) {
        if (is_isa(m)) {
          stop_isa = true;
        } else {
          stop_pci[m] = true;
        }
        double mt = 0;
        if (get_macro_time(m, &mt) < 0) {
          done = true;
          // The counter is of no use after an overflow, so the configured macro time is reported
          // instead.
          pr.macro_time = pr.macro_setting;
          trv_err = TRV_MTIME_OVFL;
        } else {
          pr.macro_time = mt;
          if (mt >= pr.macro_setting) done = true;
        }
      }
      // A module with sweep level 2 that has disarmed keeps the last address seen while it was
      // armed, and TRV_get_points_no falls back on it.
      if (pr.sweep_level < 2 || (pr.status & kStArmed)) {
        const uint16_t cur = trv_rd(m, kStartCur);
        pr.sim_adr_a = cur;
        pr.sim_adr_b = cur;
      }
    } else {
      trv_sim_point(m, now, &advanced, &synthesised);
      if (rec.mode == 1 && now - trv_state.macro_st_time >= rec.macro_time) {
        done = true;
        pr.macro_time = pr.macro_setting;
      }
    }
    if (pr.status & kStArmed) {
      if (!(pr.status & kStCollecting)) {
        state = 2;
      } else if (pr.status & kStExtDisable) {
        state = 3;
      } else {
        // Software has to follow the timer only when the collection time was split into whole
        // periods.
        if (pr.periods != 0 && (pr.status & kStTimerOut)) {
          if (test_col_timer(m) < 0) {
            trv_err = TRV_CTIME_OVFL;
            return TRV_CTIME_OVFL;
          }
        }
        if (rec.mode == 1) {
          if (!hw && !done) pr.macro_time = now - trv_state.macro_st_time;
          if (!done) {
            // In event mode a pointer beyond the end on either channel means that its range is
            // full, which ends the run.
            if (pr.sim_adr_a > rec.end_ptr || pr.sim_adr_b > rec.end_ptr) {
              done = true;
            } else if (state == 0) {
              state = 1;
            }
          }
        } else if (state == 0) {
          state = 1;
        }
      }
    }
  }

  // The stop bytes wait until each module has been looked at, so the modules stop close together.
  if (hw && done) {
    if (stop_isa) sync_port_byte(false);
    for (int m = 0; m < kTrvMaxModules; m++) {
      if (stop_pci[m]) start_port_byte(m, false);
    }
  }
  if (!hw) {
    // The time base moves only when a simulated point advanced; otherwise the elapsed time keeps
    // adding up until the next poll.
    if (advanced) trv_state.st_time = now;
    if (synthesised) read_on_flow = 0;
  }
  // One finished module ends the measurement for all of them, so each one is disarmed here.
  if (done) {
    for (int m = 0; m < kTrvMaxModules; m++) {
      if (!trv_takes_part(m)) continue;
      _ScalerPrivData& pr = trv_priv[m];
      if (hw) {
        trv_wr(m, kStatus, static_cast<uint16_t>((pr.status & 0xFF) | kStMacroOverflow | kStMacroWrap));
        pr.status = trv_rd(m, kStatus);
        trv_rmw(m, kControl, kCtlArm, 0);
      } else {
        pr.status &= static_cast<uint16_t>(~(kStArmed | kStCollecting | kStMacroWrap));
      }
    }
  }
  // With no module armed any longer, the measurement is over even if no macro time or memory limit
  // was reached.
  if (state == 0 || done) {
    system_armed = 0;
    if (done) state = 0;
  }
  if (busy) *busy = state;
  return trv_err;
}

// Writes fill_value to the points from through to, both included, by the memory window, a string
// transfer or single register writes. Channel -1 fills both channels.
int16_t TRV_fill_memory(int16_t mod_no, int16_t channel, uint16_t from, uint16_t to, uint32_t fill_value) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  const uint32_t limit = trv_mod_limit(mod_no);
  if (int16_t r = trv_check_range(from, to, limit)) return r;
  const int m = mod_no;
  Trvdata& rec = trv[m];
  _ScalerPrivData& pr = trv_priv[m];
  // Memory words: in event mode each event is two words.
  uint32_t f = from, t = to;
  // Events 10 to 19 become words 20 to 39, so n is 20.
  if (rec.mode == 1) {
    f = 2u * from;
    t = 2u * to + 1;
  }
  const uint32_t n = t - f + 1;

  if (trv_hardware != 0) {
    // Without a simulation buffer of full size there is nothing to fill, and that is no error.
    if (pr.sim_buffer.size() != kTrvMemWords) return 0;
    if (channel & 1) std::fill(pr.sim_buffer.begin() + f, pr.sim_buffer.begin() + t + 1, fill_value);
    if (channel & 2) {
      std::fill(pr.sim_buffer.begin() + kTrvChannelB + f, pr.sim_buffer.begin() + kTrvChannelB + t + 1, fill_value);
    }
    return 0;
  }

  const uint16_t saved = trv_rd(m, kControl);
  // The arm bit is off while the memory is accessed; the saved control word brings it back at the
  // end.
  trv_wr(m, kControl, static_cast<uint16_t>(saved & ~kCtlArm));
  uint16_t cc = static_cast<uint16_t>(trv_rd(m, kCounterCtl) & ~kCcSelMask);
  if (channel == 1) cc |= kCcSelB;
  trv_wr(m, kCounterCtl, cc);
  const uint16_t lo = static_cast<uint16_t>(fill_value & 0xFFFF);
  const uint16_t hi = static_cast<uint16_t>(fill_value >> 16);

  auto by_registers = [&]() {
    // The address is written only once, so the module has to step through the memory by itself as
    // the words arrive.
    trv_wr(m, kMemAddr, static_cast<uint16_t>(f));
    for (uint32_t i = 0; i < n; i++) {
      if (pr.high_word_first) {
        trv_wr(m, kData, hi);
        trv_wr(m, kData, lo);
      } else {
        trv_wr(m, kData, lo);
        trv_wr(m, kData, hi);
      }
    }
  };
  auto by_window = [&]() {
    // Words beyond the mapped window are left out.
    const uint32_t end = std::min<uint32_t>(t + 1, pr.mem_window_words);
    for (uint32_t i = f; i < end; i++) pr.mem_window[i] = fill_value;
  };
  const bool both = channel == -1;
  if (!pr.mem_window) {
    std::vector<uint32_t>& buf = string_transfer_buf[m];
    // The transfer sends 16-bit halves in buffer order, so it is used only when both halves are
    // equal, as in 0 or 0x00010001, and high_word_first makes no difference. The buffer must also
    // hold all n words.
    if (orig_hWD != -1 && lo == hi && buf.size() >= n) {
      std::fill(buf.begin(), buf.begin() + n, fill_value);
      trv_wr(m, kMemAddr, static_cast<uint16_t>(f));
      bool ok = trv_string_write(m, buf.data(), n * 4);
      // The register path sets the address again and starts from the first word, so a partly
      // finished transfer is simply overwritten.
      if (!ok) by_registers();
      if (both) {
        trv_wr(m, kCounterCtl, static_cast<uint16_t>(cc | kCcSelB));
        trv_wr(m, kMemAddr, static_cast<uint16_t>(f));
        if (!trv_string_write(m, buf.data(), n * 4)) by_registers();
      }
    } else {
      by_registers();
      if (both) {
        trv_wr(m, kCounterCtl, static_cast<uint16_t>(cc | kCcSelB));
        by_registers();
      }
    }
  } else {
    by_window();
    if (both) {
      trv_wr(m, kCounterCtl, static_cast<uint16_t>(cc | kCcSelB));
      by_window();
    }
  }
  trv_wr(m, kControl, saved);
  return 0;
}

int16_t TRV_read_status(int16_t mod_no, uint16_t* status) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  // A simulated module reports the status kept by the start, poll and stop functions.
  if (trv_hardware == 0) trv_priv[mod_no].status = trv_rd(mod_no, kStatus);
  if (status) *status = trv_priv[mod_no].status;
  return 0;
}

int16_t TRV_get_points_no(int16_t mod_no, uint32_t* points_no) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  _ScalerPrivData& pr = trv_priv[mod_no];
  uint16_t cur;
  // These cases use the address kept by the last poll or simulation step and do not read the
  // register.
  if (trv_hardware != 0 || (pr.sweep_level == 2 && !system_armed)) {
    cur = pr.sim_adr_a;
  } else {
    cur = trv_rd(mod_no, kStartCur);
    pr.sim_adr_a = cur;
    pr.sim_adr_b = cur;
  }
  if (points_no) *points_no = static_cast<uint32_t>(cur) - trv[mod_no].start_ptr;
  return 0;
}

// The hardware counts sweeps down, so the completed ones are the set number less the counter: 10
// set and 7 left give 3. Without a sweep counter, the set number is returned.
int16_t TRV_get_sweep(int16_t mod_no, uint32_t* sweep) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  const Trvdata& rec = trv[mod_no];
  uint32_t done = rec.sweeps;
  if (trv_hardware == 0 && trv_priv[mod_no].sweep_level != 0) {
    // The counter may carry between the halves: read the high half twice.
    const uint16_t h1 = trv_rd(mod_no, kSweepsHigh);
    uint16_t lo = trv_rd(mod_no, kSweepsLow);
    const uint16_t h2 = trv_rd(mod_no, kSweepsHigh);
    // If the counter steps from 0x00010000 to 0x0000FFFF between the reads, the high halves differ
    // and the low half is read again to match the second one.
    if (h1 != h2) lo = trv_rd(mod_no, kSweepsLow);
    const uint32_t counter = (static_cast<uint32_t>(h2) << 16) | lo;
    done = rec.sweeps - counter;
  }
  if (sweep) *sweep = done;
  return 0;
}

// Reads the hardware only while a measurement runs; otherwise it returns the value left by the
// last poll or stop. On an overflow it still delivers the configured macro time along with the
// error code.
int16_t TRV_get_macro_time(int16_t mod_no, double* time) {
  trv_err = 0;
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  _ScalerPrivData& pr = trv_priv[mod_no];
  int16_t result = 0;
  if (system_armed && trv_hardware == 0) {
    double mt = 0;
    if (get_macro_time(mod_no, &mt) < 0) {
      pr.macro_time = pr.macro_setting;
      trv_err = TRV_MTIME_OVFL;
      result = TRV_MTIME_OVFL;
    } else {
      pr.macro_time = mt;
    }
  }
  if (time) *time = pr.macro_time;
  return result;
}

}  // namespace qv
