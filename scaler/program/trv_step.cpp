/*
 * Runs up to two stepping devices through the motor driver: loads their configuration, fits start
 * and step values to the travel range, starts moves and follows them to their end. The state is
 * shared in g_step, where index n and bit n stand for the same device; functions that take `dev`
 * count from 1 instead. init_step_device fills the motor and device pointers, and most functions
 * do nothing while these are null. A move begins in start_one_device, installed into the
 * sequencer, and check_step_status polls it until its bit in step_status clears.
 */
#include "scaler/program/trv_step.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/limits.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "common/qv_prog.h"
#include "platform/rt/rt_toolbox.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_seq.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "scaler/program/trv_type.h"
#include "stepper/mvr_fun.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

TrvStepState& S() { return g_step; }

// Hooks into the panels. Each is tested before its call, so the stepping code also works with none
// installed.
TrvStepPanels g_panels;

int sta_id(int n) { return n == 0 ? PR_DEV_STA1 : PR_DEV_STA2; }
int ste_id(int n) { return n == 0 ? PR_DEV_STE1 : PR_DEV_STE2; }
bool valid_index(int n) { return n == 0 || n == 1; }

void set_prog_float(int id, float v) { set_parameter(g_par.prog_params, id, par_float(v)); }

_ParEntry* entry(int id) {
  _ParamSet* s = g_par.prog_params;
  if (!s || id < 0 || id >= s->count) return nullptr;
  return s->entries[id];
}

// Changes the limits stored with the parameter, not its value; callers set the value afterwards.
// An unknown id is ignored.
void set_range(int id, float lo, float hi) {
  if (_ParEntry* e = entry(id)) {
    e->min.f = lo;
    e->max.f = hi;
  }
}

void desc_step_used(int v) {
  if (g_mem.cur_meas_info) g_mem.cur_meas_info->step_used = static_cast<int16_t>(v);
}

void set_usemvr(int v) { set_parameter(g_par.prog_params, PR_USEMVR, par_int(v)); }

// MIN..MAX of the device in ascending order.
void device_range(int n, float* lo, float* hi) {
  // Without a device both limits come out as 0. The swap lets a configuration give MIN and MAX in
  // either order.
  const _StepDevicePar* d = S().step_device[static_cast<size_t>(n)];
  float a = d ? d->min : 0.0f, b = d ? d->max : 0.0f;
  if (a > b) std::swap(a, b);
  *lo = a;
  *hi = b;
}

bool motor_configured() { return mvrdata.motors_used != 0; }

bool measuring() { return g_prog.measure_in_progress != 0; }

void set_bit(uint16_t* v, int n, bool on) {
  if (on)
    *v = static_cast<uint16_t>(*v | (1u << n));
  else
    *v = static_cast<uint16_t>(*v & ~(1u << n));
}

// Evaluates a failed initialisation or switch of mode (the caller gives up
// when give_up is set). -14 is returned at once.
int16_t evaluate(int16_t r, bool* give_up) {
  if (r >= -4) {  // -1..-4: the configuration file
    *give_up = true;
    return r;
  }
  // With no hardware or no configured motor a wrong id isn't fatal: the driver is put into mode
  // MVR_TYPE_PCI instead. Otherwise the caller has to give up.
  if (r == MVR_E_WRONG_ID) {
    if (!hardware || !motor_configured()) return MVR_set_mode(MVR_TYPE_PCI, 0, 0);
    *give_up = true;
    return r;
  }
  const int force = manage_mvr_error(r);
  // Reported above, but give_up stays false; init_step_device recognises this pair and returns
  // before it touches the device tables.
  if (r == MVR_E_STEP_ON) return r;
  // A non-zero answer from manage_mvr_error asks for another try, now with the second argument of
  // MVR_set_mode set to 1.
  if (force) {
    r = MVR_set_mode(0, 1, static_cast<int16_t>(mvrdata.pci_card_no));
    if (r < 0) manage_mvr_error(r);
  }
  // A checksum error after the forced try doesn't count as a failure here; the code goes back to
  // the caller with give_up still false, and set-up goes on.
  if (r < 0 && !(force && r == MVR_EEP_CHKSUM)) {
    if (hardware && motor_configured()) {
      // Zero keeps init_step_device from passing the same error to manage_mvr_error a second time.
      if (r == MVR_IN_USE) r = 0;  // shown already
      *give_up = true;
      return r;
    }
    r = MVR_set_mode(MVR_TYPE_PCI, 0, 0);
  }
  return r;
}

bool is_file(const std::string& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

}  // namespace

void set_step_panels(const TrvStepPanels& panels) { g_panels = panels; }

// Finds the configuration file. An empty name, one with a slash and one that exists as it stands
// are returned unchanged. A path found in a directory is written back to PR_MVR_FN, so the next
// call returns it at the first test.
std::string complete_mvr_name() {
  std::string fn = read_parameter(g_par.prog_params, PR_MVR_FN).text;
  if (fn.empty() || fn.find('/') != std::string::npos || is_file(fn)) return fn;
  // A bare name (the default "MVR.CFG"): the data directory's copy, else the
  // one that ships with the program, as at start-up.
  for (const char* dir : {g_prog.pdata_dir, g_prog.data_dir}) {
    // Joined without a separator, so the directory strings have to end in a slash.
    const std::string full = std::string(dir) + fn;
    if (*dir && full.size() < kTrvPathSize && is_file(full)) {
      set_parameter(g_par.prog_params, PR_MVR_FN, par_text(full.c_str()));
      return full;
    }
  }
  return fn;
}

// Returns the position last stored in the motor record, without asking the driver. A bad index or
// a missing motor gives MVR_POS_UNKNOWN, which callers must rule out before calculating with the
// result.
float step_position(int n) {
  if (!valid_index(n) || !S().step_motor[static_cast<size_t>(n)]) return MVR_POS_UNKNOWN;
  return S().step_motor[static_cast<size_t>(n)]->position;
}

bool step_position_known(int n) { return step_position(n) != MVR_POS_UNKNOWN; }

// Bit n of mask asks about device n. A device without a motor record can't hold things up, so a
// mask of 3 with only motor 0 present depends on motor 0 alone.
int step_positions_ready(unsigned mask) {
  for (int n = 0; n < 2; ++n)
    if ((mask & (1u << n)) && S().step_motor[static_cast<size_t>(n)] && !step_position_known(n))
      return 0;
  return 1;
}

// Switches off the motors in `bits` that are in use and drops them from motors_used, so a repeated
// call skips them. Only the full mask 3 also clears the init mark, after which further calls
// return at the first test.
void switch_off_motors(int bits) {
  if (mvrdata.init != MVR_INIT_MARK) return;
  for (int n = 0; n < 2; ++n) {
    if (!(bits & (1 << n)) || !(mvrdata.motors_used & (1u << n))) continue;
    MVR_activate_motor(static_cast<int16_t>(n), 0);
    mvrdata.motors_used = static_cast<uint8_t>(mvrdata.motors_used & ~(1u << n));
  }
  if (bits == 3) mvrdata.init = 0;
}

// Closes what was open, then loads the configuration `name` and rebuilds the device tables, limits
// and usage masks. A null name stops after the closing part and leaves the tables as they were.
int16_t init_step_device(const char* name) {
  auto& s = S();
  switch_off_motors(3);
  int16_t r = 0;
  if (s.mvr_was_used) {
    r = MVR_set_mode(static_cast<int16_t>(mvrdata.simulation), 0, -1);
    s.mvr_was_used = 0;
  }
  if (!name) return r;
  r = MVR_init(name);
  bool give_up = false;
  // Each pass judges the last status and may try real hardware again, whose status is judged in
  // the next pass. tries ends this when the driver stays simulated.
  for (int tries = 0;; ++tries) {
    if (r < 0) {
      r = evaluate(r, &give_up);
      if (r == MVR_E_STEP_ON && !give_up) return r;
    }
    if (give_up) break;
    if (prog_int(PR_USEMVR)) s.mvr_was_used = 1;
    // A simulated controller while the modules run in hardware: try the
    // hardware again, a bounded number of times.
    if (mvrdata.simulation != 0 && hardware && motor_configured() && tries < kStepHardwareRetries) {
      r = MVR_set_mode(0, 0, static_cast<int16_t>(mvrdata.pci_card_no));
      continue;
    }
    break;
  }
  if (give_up) {
    if (r != 0) manage_mvr_error(r);
    desc_step_used(0);
    g_mem.cur_meas_info_no = 0;
    set_usemvr(0);
  }
  // Cleared before refilling, so a device that is gone from the new configuration leaves no old
  // pointer behind; with PR_USEMVR off they all stay null.
  s.step_motor = {};
  s.step_device = {};
  s.use_motor = static_cast<uint16_t>(mvrdata.motors_used & 3);
  // Without any motor in use the configured devices still count: motors_used 0 and devices_used 3
  // give use_motor 0 and use_device 3.
  s.use_device = s.use_motor ? s.use_motor : static_cast<uint16_t>(mvrdata.devices_used & 3);
  if (prog_int(PR_USEMVR)) {
    for (int n = 0; n < 2; ++n) {
      if (!((s.use_motor | s.use_device) & (1u << n))) continue;
      _StepMotorPar* m = &mvrdata.motor[n];
      s.step_motor[static_cast<size_t>(n)] = m;
      // The configuration numbers devices from 1, so motor n may drive either record; a number
      // outside 1 and 2 takes the motor out of use.
      if (m->device < 1 || m->device > 2) {
        set_bit(&s.use_motor, n, false);
        set_bit(&s.use_device, n, false);
        error("NDEF_DEVICE", n);
      } else {
        _StepDevicePar* d = &mvrdata.device[m->device - 1];
        s.step_device[static_cast<size_t>(n)] = d;
        // Travel per motor step: a turn of 4.0 with 400 steps gives 0.01. Zero steps give 0, which
        // the test below rejects, so later divisions by the increment are not reached with it.
        s.step_increment[static_cast<size_t>(n)] =
            m->steps ? d->turn_incr / static_cast<float>(m->steps) : 0.0f;
        MVR_get_position(static_cast<int16_t>(n), &m->position);
        if (s.step_increment[static_cast<size_t>(n)] <= 0.0f || set_param_limits(n) == -1) {
          set_bit(&s.use_motor, n, false);
          set_bit(&s.use_device, n, false);
        }
      }
      if (!(s.use_motor & (1u << n))) switch_off_motors(1 << n);
    }
  }
  // Drops the active bits of devices that can't be used: a stored 3 with only device 0 usable
  // becomes 1.
  set_parameter(g_par.prog_params, PR_DEV_ACTIVE,
                par_int(prog_int(PR_DEV_ACTIVE) & static_cast<int>(s.use_device)));
  // If no device is left after the checks, stepping is turned off as a whole and the driver mode
  // is given up, as after a failed initialisation.
  if (prog_int(PR_USEMVR) && s.use_device == 0) {
    error("NO_DEVICE");
    switch_off_motors(3);
    desc_step_used(0);
    g_mem.cur_meas_info_no = 0;
    set_usemvr(0);
    MVR_set_mode(static_cast<int16_t>(mvrdata.simulation), 0, -1);
    s.mvr_was_used = 0;
  }
  s.stepping_used = 0;
  if (!prog_int(PR_USEMVR)) {
    desc_step_used(0);
  } else {
    desc_step_used(1);
    if (s.use_motor == 0)
      error("NO_MOTOR");
    else
      s.stepping_used = static_cast<uint16_t>(s.use_motor & prog_int(PR_DEV_ACTIVE));
  }
  s.stepdevice_used = prog_int(PR_USEMVR);
  g_mem.cur_meas_info_no = 0;
  return r;
}

// Turns the whole stepping module on or off. Positions are saved on the way out and set again on
// the way in, so devices keep their place across a switch.
void activate_step_module(int on) {
  auto& s = S();
  // Running moves are stopped and their status bits cleared first, while the motors are still
  // switched on.
  if (!on && s.step_status) {
    cancel_stepping(1);
    cancel_stepping(2);
    check_step_status();
  }
  // Read before the parameter is overwritten; the positions are saved only if the module was
  // really on.
  const int was = prog_int(PR_USEMVR);
  set_usemvr(on ? 1 : 0);
  if (!on) {
    g_mem.cur_meas_info_no = 0;
    desc_step_used(0);
    s.stepping_used = s.use_device = s.use_motor = 0;
    if (was) {
      s.step_device_was_used = 1;
      for (int n = 0; n < 2; ++n) s.old_position[static_cast<size_t>(n)] = step_position(n);
    }
    switch_off_motors(3);
    init_step_device(nullptr);
  } else {
    init_step_device(complete_mvr_name().c_str());
    if (s.step_device_was_used) {
      // Has to follow init_step_device, which fills the pointers set_curr_wl needs. A position
      // saved as unknown is skipped there.
      set_curr_wl(1, s.old_position[0]);
      set_curr_wl(2, s.old_position[1]);
    }
  }
  s.stepdevice_used = prog_int(PR_USEMVR);
  if (g_panels.init_dev) g_panels.init_dev();
}

// Sets or clears one device's bit in PR_DEV_ACTIVE and derives stepping_used from it again. A
// device outside use_device is left alone, though a running move of it is still cancelled when
// switching off.
void activate_device(int dev, int on) {
  auto& s = S();
  if (dev != 1 && dev != 2) return;
  const int n = dev - 1;
  if (!on && (s.step_status & (1u << n))) {
    cancel_stepping(dev);
    check_step_status();
  }
  if (!(s.use_device & (1u << n))) return;
  int v = prog_int(PR_DEV_ACTIVE);
  v = on ? (v | (1 << n)) : (v & ~(1 << n));
  set_parameter(g_par.prog_params, PR_DEV_ACTIVE, par_int(v));
  s.stepping_used = static_cast<uint16_t>(s.use_motor & prog_int(PR_DEV_ACTIVE));
}

// Works out the signed number of steps between the first and last position of a run. The stages
// are searched from point to cycle, and the first one that steps up or down decides; with none the
// result is 0.
void set_device_points(int n) {
  if (!valid_index(n)) return;
  const int shift = n == 0 ? 0 : 16;
  struct Stage {
    int act, count;
  };
  // Points are reduced by one because 5 points have 4 moves between them: stepping down per point
  // then gives -4, while 10 steps with an upward action give 10.
  const Stage stages[] = {{PR_POINT_ACT, prog_int(PR_POINTS) - 1},
                          {PR_STEP_ACT, prog_int(PR_STEPS)},
                          {PR_CURVE_ACT, prog_int(PR_CURVES)},
                          {PR_CYCLE_ACT, prog_int(PR_CYCLES)}};
  int32_t p = 0;
  for (const Stage& stage : stages) {
    // Four bits hold one device's action: bits 0 to 3 for device 0, bits 16 to 19 for device 1.
    const unsigned code = (prog_uint(stage.act) >> shift) & 0xF;
    if (code == kActUp || code == kActDown) {
      p = code == kActDown ? -stage.count : stage.count;
      break;
    }
  }
  S().device_points[static_cast<size_t>(n)] = p;
}

// Fits the start and step parameters to the device and the planned number of steps, changing them
// where needed. -1 means that no setting fits or the device isn't set up; init_step_device then
// takes the device out of use.
int set_param_limits(int n) {
  if (!valid_index(n) || !S().step_device[static_cast<size_t>(n)]) return -1;
  float lo = 0, hi = 0;
  device_range(n, &lo, &hi);
  const float inc = S().step_increment[static_cast<size_t>(n)];
  if (inc <= 0.0f) return -1;
  set_device_points(n);
  set_range(sta_id(n), lo, hi);
  set_prog_float(sta_id(n), static_cast<float>(inc * round_dwn(prog_float(sta_id(n)) / inc)));
  // A step may be at most half the travel, but the upper limit never falls below one increment.
  set_range(ste_id(n), inc, std::max(inc, (hi - lo) / 2.0f));
  set_prog_float(ste_id(n), static_cast<float>(inc * round_dwn(prog_float(ste_id(n)) / inc)));
  const double s = prog_float(ste_id(n));
  const double p = S().device_points[static_cast<size_t>(n)];
  const double room = hi - lo;
  // A tenth of an increment absorbs rounding in the float values, so a sweep that fills the range
  // exactly isn't refused.
  const double slack = std::fabs(inc / 10.0);
  // With a range of 0 to 10, increment 0.1, 20 steps and a step of 1, the sweep needs 20. The step
  // drops to 0.1, which needs only 2 and is accepted.
  if (std::fabs(p * s) > room + slack) {
    set_prog_float(ste_id(n), inc);
    if (std::fabs(p * inc) > room + slack) {
      error("BIG_STEP");
      return -1;
    }
  } else {
    // The sweep is short enough but may still end outside the range from this start; then the
    // lower limit and the smallest step are tried.
    const double end = prog_float(sta_id(n)) + p * s;
    if (end < lo || end > hi) {
      set_prog_float(ste_id(n), inc);
      set_prog_float(sta_id(n), lo);
      const double e2 = lo + p * inc;
      if (e2 < lo || e2 > hi) {
        error("BIG_STEP");
        return -1;
      }
    }
  }
  return 0;
}

// Takes a new step length if the sweep fits between the start and the limit it moves towards. 0
// means stored; after -1 the old value remains, and the user may have switched the device off.
int set_step_wl(int dev, float s) {
  if (dev != 1 && dev != 2) return -1;
  const int n = dev - 1;
  const _StepDevicePar* d = S().step_device[static_cast<size_t>(n)];
  if (!d) return -1;
  const float inc = S().step_increment[static_cast<size_t>(n)];
  if (inc <= 0.0f) return -1;
  const double start = prog_float(sta_id(n));
  const double p = S().device_points[static_cast<size_t>(n)];
  if (s < inc) s = inc;
  // The sign of p * s tells the direction: from start 3 in a range of 0 to 10, upward sweeps have
  // 7 of room and downward ones 3.
  const double room = p * s >= 0 ? std::fabs(d->max - start) : std::fabs(start - d->min);
  double step = 0.0;
  if (std::fabs(p * s) <= room)
    step = RoundRealToNearestInteger(s / inc) * static_cast<double>(inc);
  if (step != 0.0) {
    set_prog_float(ste_id(n), static_cast<float>(step));
    return 0;
  }
  const int b =
      GenericMessagePopup("Warning",
                          "Wrong Start pos. or too big Step Length or Device Steps number\n       "
                          "( Continue will deactivate the device ) ",
                          "Continue", "Cancel", nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN2,
                          VAL_GENERIC_POPUP_BTN2, VAL_GENERIC_POPUP_BTN2);
  if (b == 1) activate_device(dev, 0);
  return -1;
}

void set_start_wl(float x, int control) {
  const int n = control == DEVICE_START_1 ? 0 : 1;
  const _StepDevicePar* d = S().step_device[static_cast<size_t>(n)];
  if (!d) return;
  const float inc = S().step_increment[static_cast<size_t>(n)];
  if (inc <= 0.0f) return;
  const float s = prog_float(ste_id(n));
  const float ps = static_cast<float>(S().device_points[static_cast<size_t>(n)]) * s;
  // The end of the sweep must fit as well: in a range of 0 to 10, a sweep of 4 limits the start to
  // 0 to 6, and one of -4 to 4 to 10.
  if (ps >= 0)
    x = limf(x, d->min, d->max - ps);
  else
    x = limf(x, d->min + std::fabs(ps), d->max);
  // Counts the increments from the device's minimum, so the start falls on a position the motor
  // can reach from there in whole steps.
  x = d->min + static_cast<float>(RoundRealToNearestInteger((x - d->min) / inc)) * inc;
  set_prog_float(sta_id(n), x);
}

// The driver gets the address of x and may change it, so callers must go on with the returned
// value, as set_curr_wl does.
float calibrate_device(int n, float x) {
  const int16_t r = MVR_calibrate(static_cast<int16_t>(n), &x);
  if (r < 0) manage_mvr_error(r);
  return x;
}

// Declares x to be the device's present position; the motor isn't sent anywhere. The value is also
// kept in old_position, from where activate_step_module restores it.
void set_curr_wl(int dev, float x) {
  if (dev != 1 && dev != 2) return;
  const int n = dev - 1;
  const _StepDevicePar* d = S().step_device[static_cast<size_t>(n)];
  _StepMotorPar* m = S().step_motor[static_cast<size_t>(n)];
  if (!d || !m) return;
  // An unknown position stays unknown (nothing to calibrate at).
  if (x == MVR_POS_UNKNOWN) return;
  x = limf(x, d->min, d->max);
  const float used = calibrate_device(n, x);
  m->position = used;
  S().old_position[static_cast<size_t>(n)] = used;
  S().step_device_was_used = 1;
}

// Derives the target in new_wl from the action in goto_idx and limits it to the device range. An
// action not listed leaves the old target.
void set_new_wl(int n) {
  if (!valid_index(n)) return;
  auto& s = S();
  const _StepDevicePar* d = s.step_device[static_cast<size_t>(n)];
  if (d) {
    const float start = prog_float(sta_id(n));
    const float step = prog_float(ste_id(n));
    const float cur = step_position(n);
    float& w = s.new_wl[static_cast<size_t>(n)];
    switch (s.goto_idx[static_cast<size_t>(n)]) {
      case kActUp:
        w = limf(cur + step, d->min, d->max);
        break;
      case kActDown:
        w = limf(cur - step, d->min, d->max);
        break;
      case kActStart:
        w = limf(start, d->min, d->max);
        break;
      case kActEnd:
        // Start 2 with 4 points and a step of 0.5 gives 4; a negative device_points leads below
        // the start.
        w = limf(start + static_cast<float>(s.device_points[static_cast<size_t>(n)]) * step, d->min,
                 d->max);
        break;
      // Here new_wl already holds the value to use, so it is only limited.
      case kActEntered:
        w = limf(w, d->min, d->max);
        break;
      case kActUpperLimit:
        w = d->max;
        break;
      case kActLowerLimit:
        w = d->min;
        break;
      default:
        break;
    }
  }
  if (s.update_act_panel && s.act_device == n && g_panels.act_target) g_panels.act_target(n);
}

// Stops one device and stores the position the driver reports. The result is 0 even after a driver
// error, which goes to mvr_error and the error display. The bit in step_status stays set until
// check_step_status runs.
int cancel_stepping(int dev) {
  if (dev != 1 && dev != 2) return 0;
  const int n = dev - 1;
  _StepMotorPar* m = S().step_motor[static_cast<size_t>(n)];
  // A device without a motor in use has nothing to stop (the driver would
  // only complain about the motor).
  if (!m || !(S().use_motor & (1u << n))) return 0;
  float pos = m->position;
  mvr_error = MVR_cancel_stepping(static_cast<int16_t>(n), &pos);
  if (mvr_error < 0) manage_mvr_error(mvr_error);
  m->position = pos;
  m->stepping = 0;
  return 0;
}

// Asks the driver whether device n still moves and brings the motor record and step_status into
// line. A driver error counts as stopped, so a failing device can't stay marked as moving.
// `update` also lets the action panel follow.
void test_device_state(int n, int update) {
  auto& s = S();
  _StepMotorPar* m = s.step_motor[static_cast<size_t>(n)];
  if (!m) return;
  int16_t r = MVR_test_if_stepping(static_cast<int16_t>(n), &m->position);
  if (r < 0) {
    manage_mvr_error(r);
    m->stepping = 0;
    s.stepping_to_limit[static_cast<size_t>(n)] = 0;
  } else {
    m->stepping = static_cast<uint8_t>(r ? 1 : 0);
  }
  // A limit run has arrived, so the device is moved off the switch. The stored value is the
  // direction plus one: 2 for the upper limit gives 1, the same code MVR_step_to_limit was started
  // with.
  if (!m->stepping && s.stepping_to_limit[static_cast<size_t>(n)]) {
    r = MVR_step_off_limit(static_cast<int16_t>(n),
                           static_cast<int16_t>(s.stepping_to_limit[static_cast<size_t>(n)] - 1));
    // Cleared at once, so the step off the switch is done a single time for each limit run.
    s.stepping_to_limit[static_cast<size_t>(n)] = 0;
    if (r < 0) {
      manage_mvr_error(r);
    } else {
      // Stepping off is a move too, so the state is read again; the device may still count as
      // moving.
      r = MVR_test_if_stepping(static_cast<int16_t>(n), &m->position);
      m->stepping = static_cast<uint8_t>(r > 0 ? 1 : 0);
    }
  }
  if (!m->stepping) {
    set_bit(&s.step_status, n, false);
    if (update && g_panels.act_after_move) g_panels.act_after_move(n);
  } else {
    set_bit(&s.step_status, n, true);
    if (update && !measuring() && g_panels.act_abort) g_panels.act_abort();
  }
}

void display_step_led_state() {
  const int p = g_ui.meas_panel;
  if (p <= 0) return;
  for (int n = 0; n < 2; ++n) {
    const _StepMotorPar* m = S().step_motor[static_cast<size_t>(n)];
    const int on = (S().stepping_used & (1u << n)) && m && m->stepping ? 1 : 0;
    SetCtrlVal(p, n == 0 ? MAIN_DEV_LED_1 : MAIN_DEV_LED_2, on);
  }
}

// The polling step: refreshes the moving devices and, when the set of moving devices has changed,
// the lamps, positions and Start menu item. Without a repeated call a finished move is never
// noticed.
void check_step_status() {
  auto& s = S();
  int visible = 0;
  if (s.act_panel > 0) GetPanelAttribute(s.act_panel, ATTR_VISIBLE, &visible);
  s.update_act_panel = visible ? 1 : 0;
  for (int n = 0; n < 2; ++n) {
    if (!(s.stepping_used & (1u << n))) continue;
    const _StepMotorPar* m = s.step_motor[static_cast<size_t>(n)];
    if (!m || !m->stepping)
      set_bit(&s.step_status, n, false);
    else
      test_device_state(n, s.update_act_panel && s.act_device == n);
  }
  // stepping_in_progress holds the mask from the last change. Going from 0 to 1 dims Start, from 1
  // to 3 leaves it, and back to 0 enables it.
  if (s.stepping_used && s.step_status != s.stepping_in_progress) {
    display_step_led_state();
    if (g_panels.dev_positions) g_panels.dev_positions();
    if (g_ui.meas_bar > 0 && !measuring()) {
      if (s.step_status == 0)
        SetMenuBarAttribute(g_ui.meas_bar, MEASBAR_MEAS_START, ATTR_DIMMED, 0);
      else if (s.stepping_in_progress == 0)
        SetMenuBarAttribute(g_ui.meas_bar, MEASBAR_MEAS_START, ATTR_DIMMED, 1);
    }
    s.stepping_in_progress = s.step_status;
  }
}

namespace {

// The sequencer's way of starting device n with action code `code`.
int start_one_device(int n, int code) {
  auto& s = S();
  _StepMotorPar* m = s.step_motor[static_cast<size_t>(n)];
  if (!m) return 0;
  // The target comes from goto_idx, not from `code`, so goto_idx must be set to match before the
  // sequencer starts the device.
  set_new_wl(n);
  int16_t r = 0;
  if (code == kActUpperLimit) {
    s.stepping_to_limit[static_cast<size_t>(n)] = 2;
    r = MVR_step_to_limit(static_cast<int16_t>(n), 1);
  } else if (code == kActLowerLimit) {
    s.stepping_to_limit[static_cast<size_t>(n)] = 1;
    r = MVR_step_to_limit(static_cast<int16_t>(n), 0);
  } else if (code >= 0 && code <= kActEntered) {
    // Codes from 0 to kActEntered move to the target computed above; a code outside these and the
    // two limits starts nothing and reports success.
    r = MVR_set_position(static_cast<int16_t>(n), s.new_wl[static_cast<size_t>(n)]);
  } else {
    return 0;
  }
  if (r < 0) {
    manage_mvr_error(r);
    // A move that never started must leave neither a pending limit run nor a status bit, or later
    // polls would act on it.
    s.stepping_to_limit[static_cast<size_t>(n)] = 0;
    set_bit(&s.step_status, n, false);
    return r;
  }
  // Tested right away, because a very short move may be over already and its bit should then not
  // be set.
  const int16_t t = MVR_test_if_stepping(static_cast<int16_t>(n), &m->position);
  m->stepping = static_cast<uint8_t>(t > 0 ? 1 : 0);
  set_bit(&s.step_status, n, m->stepping != 0);
  if (!m->stepping && s.stepping_to_limit[static_cast<size_t>(n)]) {
    // Already at the switch: step off it now.
    test_device_state(n, 0);
  }
  return t < 0 ? t : 0;
}

}  // namespace

// Until this is called the sequencer uses its built-in starter, which has no device.
void trv_install_stepping() { trv_set_device_starter(start_one_device); }

}  // namespace qv
