/*
 * Runs a measurement as a state machine that check_status advances pass by pass. Progress lives in
 * the shared g_prog, g_par and g_step, with system_status as the current state. A start request
 * builds fresh counters and starts the modules, and step_collecting then polls the driver until
 * they finish. collection_end reads the data and picks the innermost level still to be handled:
 * point, step, curve or cycle. The next passes wait for moving devices, advance that level's
 * counter and restart the modules. Stopping goes through user_break, which the following passes
 * turn into the stopped state.
 */
#include "scaler/program/trv_seq.h"

#include <algorithm>
#include <cstring>

#include "common/qv_err.h"
#include "scaler/driver/trv_fun.h"
#include "platform/rt/rt_time.h"
#include "scaler/driver/trv_err.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_save.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "scaler/program/trv_type.h"

namespace qv {
namespace {

// Null until trv_set_device_starter is called; until then start_device returns 0 and the sequence
// runs on as if no movement were needed.
TrvDeviceStarter g_starter = nullptr;

TrvProgState& P() { return g_prog; }

// Driver errors are negative and their magnitude indexes the message table, so -3 shows entry 3. A
// status beyond the table or without a text shows nothing.
void report_trv(int status) {
  if (status >= 0) return;
  const int idx = -status;
  if (idx < kTrvErrorTableSize && trvdll_error_strings[idx]) error(trvdll_error_strings[idx]);
}

// A read that fails ends the run: its message is shown once (for a failed
// DMA with the driver's text of why, and what to do), the modules are
// stopped, and the run ends at the next pass as after Stop, without reading
// again.
void read_failed(int status) {
  if (status == TRV_DMA_ERR) {
    char text[kTrvErrStringSize + 64] = {};
    TRV_get_error_string(TRV_DMA_ERR, text, static_cast<int16_t>(sizeof text));
    error("TRV_DMA_CAUSE", text);
  } else {
    report_trv(status);
  }
  P().user_break = 1;
  // request_stop fetches data only while data_read is 0, so setting it here keeps the stop from
  // repeating the read that just failed.
  P().data_read = 1;
  TRV_stop_measure();
}

// The mask has one bit per device, bit 0 for device 0 and bit 1 for device 1. An action level
// counts as configured when at least one of its devices is in use.
bool configured(uint16_t mask) { return (g_step.stepping_used & mask) != 0; }
bool device_moves() { return g_step.step_status != 0; }
int mode() { return g_par.meas_mode; }
bool repeat_on() { return prog_int(PR_REPEAT) != 0; }

void set_ptr(int m, int id, int value) {
  g_par.trv_error = TRV_set_parameter(static_cast<int16_t>(m), static_cast<int16_t>(id),
                                      static_cast<float>(value));
}

// Every read stays inside the module buffer and the current curve block.
bool read_fits(int m, int from, int to) {
  if (!g_mem.trv_buffer[static_cast<size_t>(m)] || from < 0 || to < from) return false;
  // In mode 2 the upper half of a curve block holds the times, so values may fill just the lower
  // half. With block_length 1024 the last allowed index is 511 there and 1023 in the other modes.
  const int span = mode() == 2 ? g_par.block_length / 2 : g_par.block_length;
  return to < span && (P().act_curve + 1) * g_par.block_length <= kTrvChanB;
}

// Zeroes points 0 to endptr_to_read of both channels. It writes through the mod_data pointers, so
// set_active_mod_data must have run for the current act_curve first, or an earlier curve is
// erased.
void clear_curve(int m) {
  const int n = P().endptr_to_read + 1;
  if (!read_fits(m, 0, P().endptr_to_read)) return;
  for (int c = 0; c < 2; ++c) {
    std::fill(g_mem.mod_data[m][c], g_mem.mod_data[m][c] + n, 0u);
    if (mode() == 2) std::fill(g_mem.mod_time_data[m][c], g_mem.mod_time_data[m][c] + n, 0u);
  }
}

void update_traces() {
  for (auto& t : g_mem.traces) {
    if (!t.active || !trv_mod_active(t.module)) continue;
    // Trace curves count from 1 and act_curve from 0. In mode 0 the curve is not compared, so the
    // active traces of active modules are all marked.
    if (mode() != 0 && t.curve - 1 != P().act_curve) continue;
    t.valid = 0;
    t.events = static_cast<uint16_t>(P().startptr_to_read[static_cast<size_t>(t.module)]);
  }
}

// False after a failed read (reported, the run ending).
bool read_events(int m, bool final_read) {
  // A reference into startptr_to_read, the index of the first event not yet read. Advancing it
  // below makes the next read append: from 100 with 40 events read, the next one begins at 140.
  auto& sp = P().startptr_to_read[static_cast<size_t>(m)];
  if (sp > static_cast<uint32_t>(P().endptr_to_read)) return true;
  if (!read_fits(m, static_cast<int>(sp), P().endptr_to_read)) return true;
  const int16_t r =
      TRV_read_events(static_cast<int16_t>(m), &P().points_read, static_cast<uint16_t>(sp),
                      static_cast<uint16_t>(P().endptr_to_read), g_mem.mod_data[m][0],
                      g_mem.mod_data[m][1], reinterpret_cast<float*>(g_mem.mod_time_data[m][0]),
                      reinterpret_cast<float*>(g_mem.mod_time_data[m][1]));
  if (r < 0) {
    read_failed(r);
    return false;
  }
  sp += P().points_read;
  // events_collected keeps the largest count among the modules and events_mod_no the module that
  // reached it; they are not a sum.
  if (sp > P().events_collected) {
    P().events_collected = sp;
    P().events_mod_no = static_cast<int16_t>(m);
  }
  if (final_read) {
    if (P().points_read > 0) P().data_read = 1;
    double t = 0;
    TRV_get_macro_time(static_cast<int16_t>(m), &t);
    P().events_stop_time += t;
    P().max_events_stop_time = std::max(P().max_events_stop_time, t);
    // Both channels of the module get the same event count in their block information.
    for (int c = 0; c < 2; ++c) {
      const int b = trv_block_no(m, P().act_curve, c);
      if (b >= 0 && b < static_cast<int>(g_mem.block_info.size()))
        g_mem.block_info[static_cast<size_t>(b)]->events = static_cast<int32_t>(sp);
    }
  }
  return true;
}

// Reads points from..to of module m; false after a failed read (reported,
// the run ending).
bool read_points(int m, int from, int to) {
  // The driver writes at the address's index of the buffers it is given.
  const int16_t r =
      TRV_read_data(static_cast<int16_t>(m), &P().points_read, static_cast<uint16_t>(from),
                    static_cast<uint16_t>(to), g_mem.mod_data[m][0], g_mem.mod_data[m][1]);
  if (r < 0) {
    read_failed(r);
    return false;
  }
  return true;
}

// Reads the collection of every active module (request 400 / 0x1000).
// False when a read failed: the run ends, the other modules are not read.
bool read_collection(bool final_read, bool skip_whole) {
  bool ok = true;
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    P().points_read = 0;
    // meas_points is 0 unless the run scans point by point, so this branch takes whole curves or
    // events. Otherwise, and always in mode 0, just the point at act_point is read.
    if (P().meas_points == 0 && mode() != 0) {
      if (mode() == 1) {
        if (!skip_whole && read_fits(m, 0, P().endptr_to_read)) {
          ok = read_points(m, 0, P().endptr_to_read);
          P().data_read = 1;
        }
      } else {
        ok = read_events(m, final_read);
      }
    } else if (read_fits(m, P().act_point, P().act_point)) {
      ok = read_points(m, P().act_point, P().act_point);
      P().data_read = 1;
    }
    if (!ok) break;
    uint16_t st = 0;
    TRV_read_status(static_cast<int16_t>(m), &st);
    if (st & 0x0300) {
      // An overflow is shown; the other modules are still read.
      P().overflow_occured = 1;
      P().disp_status = 1;
    }
  }
  update_traces();
  return ok;
}

int start_modules(int prev) {
  P().wait_status = 0;
  P().trigger_flip_flop = 0;
  if (mode() == 2) {
    P().max_events_stop_time = 0;
    P().events_collected = 0;
    P().events_mod_no = 0;
    // A new collection fills the event memory from its start again, so the read positions go back
    // to 0 with it.
    P().startptr_to_read.fill(0);
  }
  const int s = TRV_start_measure();
  if (s < 0) {
    report_trv(s);
    return 0;
  }
  P().acttime = P().starttime = Timer();
  // The repeat time runs from the start of a cycle, or in mode 0 from each repeated point.
  // Restarts for a step or a curve leave reptime alone, so the period covers the whole cycle.
  if (prev == kSeqCycleEnd || (prev == kSeqPointEnd && mode() == 0)) {
    P().reptime = P().acttime;
    P().rtime_expired = 0;
  }
  P().system_status = kSeqCollect;
  return 1;
}

// The order matters here: act_curve is set before set_active_mod_data, which must come before
// clear_curve. meas_points has to be known before the end pointer is sent to the modules. Returns
// 0 when the start action or the modules fail to start.
int fresh_start() {
  auto& p = P();
  p.user_break = 0;
  p.wait_status = 0;
  p.data_read = 0;
  p.act_cycle = p.act_curve = p.act_point = 0;
  g_par.act_step = 0;
  p.curves = 0;
  g_par.accu_steps = 0;
  p.meas_points = 0;
  p.endptr_to_read = 0;
  p.all_triggered = 0;
  g_par.accum = 0;
  p.overflow_occured = 0;
  p.trigger_flip_flop = 0;
  // Limits are kept as the last index, counted from 0. PR_CYCLES 5 gives 4, and PR_CYCLES 0 gives
  // -1, which act_cycle does not match, so a repeated run goes on until it is stopped.
  g_par.cycles = prog_int(PR_CYCLES) - 1;
  g_par.rep_time = prog_float(PR_REP_TIME);
  p.display_time = prog_float(PR_DIS_TIME);
  p.hard_accu = 1;
  bool first_soft = false;
  p.ext_disable.fill(0);
  p.triggered.fill(0);
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    // One active module without hardware accumulation switches it off for the whole run, since the
    // modules are started and finished together.
    if (!first_soft && !g_mods.hard_accu_possible[static_cast<size_t>(m)]) {
      p.hard_accu = 0;
      first_soft = true;
    }
  }
  // With hardware accumulation step_collecting jumps straight to the last step, so actions between
  // points or steps would have no place to run. Accumulating in separate starts keeps those
  // states.
  if (configured(g_par.stepping_after_each_point) || configured(g_par.stepping_after_each_step) ||
      mode() == 0)
    p.hard_accu = 0;
  if (mode() != 0) {
    p.act_curve = prog_int(PR_FCURVE) - 1;
    // Index of the last curve, not a count: first curve 3 with 4 curves gives act_curve 2 and
    // curves 5. It is then cut to the curves that memory holds.
    p.curves = p.act_curve + prog_int(PR_CURVES) - 1;
    if (p.curves >= g_par.max_curve) p.curves = g_par.max_curve - 1;
    if (mode() == 1) g_par.accum = static_cast<int16_t>(prog_int(PR_ACCUM));
  }
  set_active_mod_data();
  if (mode() == 2)
    for (auto& t : g_mem.traces)
      if (t.active) t.plot_points = t.events_done = 0;
  if (g_par.accum) g_par.accu_steps = prog_int(PR_STEPS) - 1;
  p.endptr_to_read = mode() == 0 ? 0 : prog_int(PR_POINTS) - 1;
  const int span = mode() == 2 ? g_par.block_length / 2 : g_par.block_length;
  if (p.endptr_to_read >= span) p.endptr_to_read = span - 1;
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    if (g_par.accum) {
      // Without hardware accumulation this starts with accumulation off, so the first sweep does
      // not add to old contents; restart switches it on for the second.
      TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_ACCUMULATE, static_cast<float>(p.hard_accu));
      TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_SWEEPS,
                        p.hard_accu ? static_cast<float>(g_par.accu_steps + 1) : 0.0f);
    }
    clear_curve(m);
    if (mode() == 2) {
      p.events_collected = 0;
      p.events_mod_no = 0;
      p.max_events_stop_time = 0;
    }
    p.startptr_to_read[static_cast<size_t>(m)] = 0;
  }
  // Makes the run a point scan. With 64 points endptr_to_read and meas_points are both 63, so the
  // end pointer below becomes 0 and each collection covers one point. Without it meas_points stays
  // 0 and the end pointer is 63.
  if (configured(g_par.stepping_after_each_point)) p.meas_points = p.endptr_to_read;
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    set_ptr(m, TRV_ID_START_PTR, p.act_point);
    set_ptr(m, TRV_ID_END_PTR, p.endptr_to_read - p.meas_points);
  }
  if (mode() != 0) mark_used_blocks();
  p.start_action_in_progress = 0;
  if (configured(g_par.stepping_at_start)) {
    if (start_stepping(PR_START_ACT) < 0) return 0;
    // The modules must not start while a device is still moving to its start position.
    // step_collecting sees start_action_in_progress and starts them, and the clocks, once the
    // movement is over.
    if (device_moves()) {
      p.start_action_in_progress = 1;
      p.system_status = kSeqCollect;
      return 1;
    }
  }
  const int s = TRV_start_measure();
  if (s < 0) {
    report_trv(s);
    return 0;
  }
  p.acttime = p.reptime = p.disptime = p.starttime = Timer();
  p.rtime_expired = 0;
  p.system_status = kSeqCollect;
  return 1;
}

void cycle_complete() {
  // Without repeat the run is one cycle and is saved at its end.
  if (g_par.autosave && (g_par.cycles >= 0 || !repeat_on())) save_results();
}

int collection_end() {
  auto& p = P();
  // Between accumulation steps the modules are still adding up, so the whole-curve read can wait
  // for the last step unless the display is waiting for data.
  const bool skip = mode() == 1 && p.act_point == p.meas_points && g_par.act_step != g_par.accu_steps &&
                    p.waiting_for_display == 0;
  // Set before reading, because check_status turns this state into a stop; a failed read can
  // therefore just return.
  p.system_status = kSeqCollEnd;
  if (!read_collection(true, skip)) return 1;  // the run ends at the next pass
  int r = 0;
  // The state is entered before its action is started, so the next passes wait for the device in
  // that state.
  auto next = [&](int state, int action) {
    p.system_status = state;
    if (action) r = start_stepping(action);
  };
  auto cycle_done = [&]() {
    cycle_complete();
    // Without a cycle action the last cycle goes to kSeqCollEnd, which the next pass stops;
    // otherwise kSeqCycleEnd prepares the next cycle.
    if (configured(g_par.stepping_after_each_cycle)) next(kSeqCycleEnd, PR_CYCLE_ACT);
    else next(!repeat_on() || p.act_cycle == g_par.cycles ? kSeqCollEnd : kSeqCycleEnd, 0);
  };
  if (mode() == 0) {
    next(kSeqPointEnd, configured(g_par.stepping_after_each_point) && repeat_on() ? PR_POINT_ACT : 0);
  } else if (mode() == 1) {
    // Tested from the innermost level outwards. A configured action enters its level even at the
    // last point, step or curve, and check_status then climbs to the next level from there.
    if (configured(g_par.stepping_after_each_point) && p.scanning) next(kSeqPointEnd, PR_POINT_ACT);
    else if (p.act_point != p.meas_points) next(kSeqPointEnd, 0);
    else if (configured(g_par.stepping_after_each_step)) next(kSeqStepEnd, PR_STEP_ACT);
    else if (g_par.act_step != g_par.accu_steps) next(kSeqStepEnd, 0);
    else if (configured(g_par.stepping_after_each_curve)) next(kSeqCurveEnd, PR_CURVE_ACT);
    else if (p.act_curve != p.curves) next(kSeqCurveEnd, 0);
    else cycle_done();
  } else {
    if (configured(g_par.stepping_after_each_curve)) next(kSeqCurveEnd, PR_CURVE_ACT);
    else if (p.act_curve != p.curves) next(kSeqCurveEnd, 0);
    else cycle_done();
  }
  return r < 0 ? 0 : 1;
}

int restart(int prev) {
  auto& p = P();
  // Point and step restarts return before clear_curve, since the curve is still being built up.
  // Clearing here would lose the points already scanned.
  if (prev == kSeqStepEnd && g_par.accum) {
    // check_status has already raised act_step, so 1 means the second sweep is about to start and
    // must add to the first.
    if (g_par.act_step == 1)
      for (int m = 0; m < kTrvMods; ++m)
        if (trv_mod_active(m)) TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_ACCUMULATE, 1.0f);
    if (prog_float(PR_ALL_TIME) > 0.1f) p.disp_status = 1;
    return start_modules(prev);
  }
  if (prev == kSeqPointEnd) {
    p.disp_status = 1;
    return start_modules(prev);
  }
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    if (g_par.accum) {
      if (p.hard_accu)
        TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_SWEEPS, static_cast<float>(g_par.accu_steps + 1));
      else
        TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_ACCUMULATE, 0.0f);
    }
    clear_curve(m);
  }
  // The new curve has not been read yet, so a user stop during it must fetch the partial data.
  p.data_read = 0;
  if (mode() == 2)
    for (auto& t : g_mem.traces)
      if (t.active) t.events_done = 0;
  p.disp_status = 1;
  return start_modules(prev);
}

// Returns 0 while a device is still moving and leaves system_status as it is, so a later pass asks
// again. The stop action is started once the devices stand still, without waiting for it to
// finish.
int request_stop() {
  auto& p = P();
  p.trigger_flip_flop = 0;
  if (p.user_break && !p.data_read) {
    // Set before the loop, so the passes that wait for a device below do not read the data again.
    p.data_read = 1;
    for (int m = 0; m < kTrvMods; ++m) {
      if (!trv_mod_active(m)) continue;
      if (mode() == 2) {
        if (!read_events(m, true)) break;
      } else if (read_fits(m, 0, p.endptr_to_read) && !read_points(m, 0, p.endptr_to_read)) {
        break;
      }
    }
    update_traces();
  }
  if (configured(g_par.stepping_at_stop)) {
    if (device_moves()) return 0;
    start_stepping(PR_STOP_ACT);
  }
  // The main window ends its run (measure_in_progress) when it sees the stop.
  p.system_status = kSeqStopped;
  return 1;
}

void set_start_ptrs(bool end_too) {
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    set_ptr(m, TRV_ID_START_PTR, 0);
    // In a point scan the window goes back to the single point 0; otherwise the end pointer keeps
    // its full-curve value.
    if (end_too) set_ptr(m, TRV_ID_END_PTR, 0);
  }
}

// A failed action at a level transition: shown, and the run ends.
void action_failed(int status) {
  manage_mvr_error(status);
  P().user_break = 1;
  set_status(kSeqStopped);
}

bool waiting_for_device() {
  if (device_moves()) {
    P().acttime = Timer();
    P().wait_status = 2;
    return true;
  }
  P().wait_status = 0;
  return false;
}

// One polling pass. The driver's busy value is 0 when finished, 1 while collecting, 2 when armed
// and 3 when held.
void step_collecting() {
  auto& p = P();
  const int state = p.system_status;
  if (p.start_action_in_progress) {
    if (device_moves()) {
      p.acttime = Timer();
      if (p.user_break) set_status(kSeqStopped);
      return;
    }
    p.start_action_in_progress = 0;
    // The clocks start here and not in fresh_start, so the movement to the start position does not
    // count towards the repeat or display time.
    p.acttime = p.reptime = p.disptime = p.starttime = Timer();
    p.rtime_expired = 0;
    report_trv(TRV_start_measure());
    return;
  }
  int16_t busy = 0;
  const int s = TRV_test_if_busy(&busy);
  p.busy = busy;
  if (s < 0) {
    report_trv(s);
    report_trv(TRV_stop_measure());
    set_status(kSeqStopped);
    return;
  }
  if (busy == 0) {
    if (p.user_break) {
      set_status(kSeqStopped);
      return;
    }
    p.all_triggered = 1;
    p.trigger_flip_flop = 0;
    // The modules went from armed or held to finished between two passes, so no pass saw them
    // collecting and set the start time.
    if (state == kSeqArmed || state == kSeqHeld) p.acttime = p.starttime = Timer();
    // The hardware has done the sweeps itself; moving act_step to the last step makes
    // collection_end read the curve and leave the step level.
    if (g_par.accum && p.hard_accu) g_par.act_step = g_par.accu_steps;
    set_status(kSeqCollEnd);
    return;
  }
  if (p.user_break) {
    set_status(kSeqStopped);
    return;
  }
  p.acttime = Timer();
  if (g_par.rep_time != 0 && repeat_on() && (p.acttime - p.reptime) - 0.05 > g_par.rep_time) p.rtime_expired = 1;
  if (busy == 1) {
    p.all_triggered = 1;
    p.trigger_flip_flop = 0;
    if (mode() == 2 && p.acttime - p.stoptime > 0.5) {
      for (int m = 0; m < kTrvMods; ++m) {
        if (!trv_mod_active(m)) continue;
        uint32_t n = 0;
        TRV_get_points_no(static_cast<int16_t>(m), &n);
        if (n > p.events_collected) {
          p.events_collected = n;
          p.events_mod_no = static_cast<int16_t>(m);
        }
      }
    }
  } else {
    // Delays the loss of trigger by half a second, so short gaps between sweeps do not show. 0
    // means no gap seen, 1 a gap being timed, 2 a gap reported. Collecting again resets it to 0.
    if (p.trigger_flip_flop == 0) {
      p.trigger_flip_flop = 1;
      p.trigger_flop_time = p.acttime;
    } else if (p.trigger_flip_flop == 1 && p.acttime - p.trigger_flop_time > 0.5) {
      p.all_triggered = 0;
      p.trigger_flip_flop = 2;
      p.disp_status = 1;
    }
    if (!p.all_triggered) {
      for (int m = 0; m < kTrvMods; ++m) {
        if (!trv_mod_active(m)) continue;
        uint16_t st = 0;
        TRV_read_status(static_cast<int16_t>(m), &st);
        auto& ed = p.ext_disable[static_cast<size_t>(m)];
        ed = 0;
        if (st & 0x02) {
          p.triggered[static_cast<size_t>(m)] = 1;
          if (st & 0x40) ed = 2;
        } else {
          p.triggered[static_cast<size_t>(m)] = 0;
          if (st & 0x80) ed = 1;
        }
      }
    }
  }
  if (p.acttime - p.disptime >= p.display_time && busy == 1 && state == kSeqCollect) {
    if (g_par.accum && p.hard_accu && g_mods.mod_no >= 0) {
      uint32_t sw = 0;
      TRV_get_sweep(g_mods.mod_no, &sw);
      g_par.act_step = static_cast<int32_t>(sw);
    }
    // The modules keep running during this excursion: the data is read, and the next pass returns
    // to kSeqCollect and restarts the display clock.
    set_status(kSeqDisplay);
  } else if (busy == 1 && (state == kSeqArmed || state == kSeqHeld)) {
    p.system_status = kSeqCollect;
    // Collecting has really begun now, so the time spent armed or held is left out.
    p.starttime = p.acttime;
  } else if (busy == 2) {
    set_status(kSeqArmed);
  } else if (busy == 3) {
    set_status(kSeqHeld);
  }
}

// The next collection of a level transition; when the modules cannot be
// started the run ends (asking again on every pass would repeat the
// driver's message without end).
void restart_or_stop() {
  if (!set_status(kSeqCollect)) set_status(kSeqStopped);
}

}  // namespace

void trv_set_device_starter(TrvDeviceStarter fn) { g_starter = fn; }

void set_active_mod_data() {
  for (int m = 0; m < kTrvMods; ++m) {
    uint32_t* b = g_mem.trv_buffer[static_cast<size_t>(m)].get();
    // Each curve owns one block, channel 1 lies kTrvChanB values after channel 0, and times begin
    // halfway into the block. With block_length 1024 and act_curve 2, values start at 2048 and
    // times at 2560. The product is 64 bits wide so the range check below cannot be fooled by
    // overflow.
    const int64_t off = static_cast<int64_t>(P().act_curve) * g_par.block_length;
    if (!b || !trv_mod_active(m) || off < 0 || off + g_par.block_length > kTrvChanB) continue;
    g_mem.mod_data[m][0] = b + off;
    g_mem.mod_time_data[m][0] = b + off + g_par.block_length / 2;
    g_mem.mod_data[m][1] = b + kTrvChanB + off;
    g_mem.mod_time_data[m][1] = b + kTrvChanB + off + g_par.block_length / 2;
  }
}

int start_device(int device) {
  if (device < 0 || device > 1) return 0;
  const int code = g_step.goto_idx[static_cast<size_t>(device)];
  if (!g_starter) return 0;
  const int s = g_starter(device, code);
  if (s < 0) {
    g_step.stepping_to_limit[static_cast<size_t>(device)] = 0;
    // Clears the moving bit of a device that failed to start; otherwise the sequence would wait
    // for a movement that never ends.
    g_step.step_status = static_cast<uint16_t>(g_step.step_status & ~(1u << device));
  }
  return s;
}

int start_stepping(int id) {
  const unsigned v = prog_uint(id);
  int r = 0;
  for (int d = 0; d < 2; ++d) {
    // Device 0 takes its position code from bits 0 to 3 and device 1 from bits 16 to 19; 15 means
    // no action. 0x0003000F leaves device 0 alone and sends device 1 to 3. A failure on device 0
    // returns before device 1 is started.
    const unsigned code = (v >> (16 * d)) & 0xF;
    if (!(g_step.stepping_used & (1u << d)) || code == 15) continue;
    g_step.goto_idx[static_cast<size_t>(d)] = static_cast<int16_t>(code);
    r = start_device(d);
    if (r < 0) return r;
  }
  return r;
}

// Bit 1 of wait_status stands for the repeat time and bit 2 for a moving device, so 3 means both.
// With a repeat time of 10 s, 9.9 s still waits, 10.03 s goes on, and 10.2 s goes on with
// rtime_expired set.
void test_if_wait() {
  auto& p = P();
  p.wait_status = 0;
  if (g_par.rep_time != 0) {
    p.acttime = Timer();
    if (p.acttime - p.reptime < g_par.rep_time) p.wait_status |= 1;
    else if (p.acttime - p.reptime > g_par.rep_time + 0.05) p.rtime_expired = 1;
  }
  if (device_moves()) {
    p.wait_status |= 2;
    if (g_par.rep_time == 0) p.acttime = Timer();
  }
}

int set_status(int request) {
  auto& p = P();
  const int state = p.system_status;
  switch (request) {
    case 100:
    case kSeqArmed:
    case kSeqHeld:
      p.system_status = request;
      return 1;
    case kSeqStopped:
      return request_stop();
    case kSeqDisplay:
      p.system_status = kSeqDisplay;
      // The result can be dropped: a failed read has set user_break, and the collecting state acts
      // on it.
      read_collection(false, false);
      return 1;
    case kSeqCollEnd:
      return collection_end();
    case kSeqCollect:
      // What a collect request does depends on the state it comes from: a fresh start, a return
      // from the display, or the next collection of a level. While already collecting it changes
      // nothing and returns 1.
      switch (state) {
        case 100:
        case kSeqStopped:
          if (!fresh_start()) return 0;
          p.measure_in_progress = 1;
          return 1;
        case kSeqDisplay:
          p.acttime = p.disptime = Timer();
          p.system_status = kSeqCollect;
          return 1;
        case kSeqCollEnd:
        case kSeqPointEnd:
        case kSeqStepEnd:
        case kSeqCurveEnd:
        case kSeqCycleEnd:
          return restart(state);
        default:
          return 1;
      }
    default:
      return 1;
  }
}

// Meant to be called repeatedly; it does not block, and a pass that has to wait leaves the state
// for the next call. Returns the state reached.
int check_status() {
  auto& p = P();
  switch (p.system_status) {
    case kSeqDisplay:
      if (!set_status(kSeqCollect)) set_status(kSeqStopped);
      break;
    case kSeqCollect:
    case kSeqArmed:
    case kSeqHeld:
      step_collecting();
      break;
    case kSeqCollEnd:
      set_status(kSeqStopped);
      break;
    case kSeqPointEnd: {
      if (p.user_break) {
        set_status(kSeqStopped);
        break;
      }
      if (mode() == 0) {
        if (!repeat_on()) {
          if (!device_moves()) set_status(kSeqStopped);
          break;
        }
        test_if_wait();
        if (p.wait_status) break;
      } else {
        if (waiting_for_device()) break;
        // A point action also sends the last point here. The scan is then complete, so the pass
        // moves up to the step level instead of starting another point.
        if (p.act_point == p.meas_points) {
          p.system_status = kSeqStepEnd;
          if (configured(g_par.stepping_after_each_step)) {
            const int r = start_stepping(PR_STEP_ACT);
            if (r < 0) action_failed(r);
          }
          break;
        }
        if (p.scanning) ++p.act_point;
      }
      for (int m = 0; m < kTrvMods; ++m) {
        if (!trv_mod_active(m)) continue;
        set_ptr(m, TRV_ID_START_PTR, p.act_point);
        // The end pointer follows the start pointer, which keeps the window one point wide during
        // a scan.
        if (mode() == 1 && p.scanning) set_ptr(m, TRV_ID_END_PTR, p.act_point);
      }
      restart_or_stop();
      break;
    }
    case kSeqStepEnd:
      if (p.user_break) {
        set_status(kSeqStopped);
        break;
      }
      if (waiting_for_device()) break;
      if (g_par.act_step == g_par.accu_steps) {
        p.system_status = kSeqCurveEnd;
        if (configured(g_par.stepping_after_each_curve)) {
          const int r = start_stepping(PR_CURVE_ACT);
          if (r < 0) action_failed(r);
        }
        break;
      }
      ++g_par.act_step;
      p.act_point = 0;
      set_start_ptrs(configured(g_par.stepping_after_each_point));
      restart_or_stop();
      break;
    case kSeqCurveEnd:
      if (p.user_break) {
        set_status(kSeqStopped);
        break;
      }
      if (waiting_for_device()) break;
      if (p.act_curve == p.curves) {
        // Reached when a step or curve action kept collection_end from finishing the cycle itself,
        // so the cycle is completed here instead.
        cycle_complete();
        p.system_status = kSeqCycleEnd;
        if (configured(g_par.stepping_after_each_cycle)) {
          const int r = start_stepping(PR_CYCLE_ACT);
          if (r < 0) action_failed(r);
        }
        break;
      }
      p.act_point = 0;
      g_par.act_step = 0;
      // Advanced before the pointers are set, so the restart clears and fills the new curve's
      // block and leaves the finished one alone.
      ++p.act_curve;
      set_active_mod_data();
      set_start_ptrs(configured(g_par.stepping_after_each_point));
      restart_or_stop();
      break;
    case kSeqCycleEnd:
      if (p.user_break) {
        set_status(kSeqStopped);
        break;
      }
      if (!repeat_on()) {
        if (waiting_for_device()) break;
      } else {
        test_if_wait();
        if (p.wait_status) break;
      }
      if (device_moves()) {
        p.wait_status |= 2;
        break;
      }
      if (!repeat_on() || p.act_cycle == g_par.cycles) {
        p.system_status = kSeqCollEnd;
        break;
      }
      p.act_point = 0;
      g_par.act_step = 0;
      ++p.act_cycle;
      // The next cycle reuses the same curve blocks, and the restart clears each before filling
      // it. Results have to be saved before this point, as cycle_complete does with auto-save on.
      p.act_curve = prog_int(PR_FCURVE) - 1;
      set_active_mod_data();
      set_start_ptrs(configured(g_par.stepping_after_each_point));
      restart_or_stop();
      break;
    default:
      break;
  }
  return p.system_status;
}

int trv_start_measurement() {
  if (trv_measuring()) return 1;
  // State 0 also counts as not measuring, but set_status would return 1 for it without starting
  // anything. Turning it into kSeqStopped leads to fresh_start.
  if (g_prog.system_status != 100 && g_prog.system_status != kSeqStopped) g_prog.system_status = kSeqStopped;
  return set_status(kSeqCollect);
}

void trv_stop_measurement() {
  if (!trv_measuring()) return;
  // This halts the modules and leaves the state unchanged; the following check_status passes read
  // what was collected and finish the stop.
  g_prog.user_break = 1;
  TRV_stop_measure();
}

bool trv_measuring() {
  const int s = g_prog.system_status;
  return s != 0 && s != 100 && s != kSeqStopped;
}

}  // namespace qv
