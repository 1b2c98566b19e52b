// Step-motor driver: positioning, moves to and off the limit switches,
// move status, motor power and the controller status.
#include <cmath>
#include <cstdint>

#include "common/limits.h"
#include "stepper/mvr_priv.h"

namespace qv {

using namespace mvr_detail;

// ---- Positioning, limits, status ---------------------------------------------------------------

int16_t MVR_calibrate(int16_t motor, float* value) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  // The position must not change during a move, whose end would overwrite it with the target.
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  if (!value || !std::isfinite(*value)) return fail(MVR_BAD_PAR_VAL);
  float v = *value;
  if (const _StepDevicePar* dev = device_of(m)) {
    // Limits the value to the device range, then rounds it to a whole number of steps counted from
    // dev->min, so that the stored position lies on the step grid.
    v = limf(v, dev->min, dev->max);
    const double s = step_size(m);
    const double n = std::trunc(round_dwn((static_cast<double>(v) - dev->min) / s));
    v = static_cast<float>(dev->min + s * n);
  }
  // The caller gets the adjusted value back, which may differ from the one passed in.
  mp.position = v;
  *value = v;
  return 0;
}

int16_t MVR_get_position(int16_t motor, float* position) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  // During a move this is still the position from before it; the new one is stored once
  // MVR_test_if_stepping or MVR_write sees the end.
  if (position) *position = mvrdata.motor[m].position;
  return 0;
}

int16_t MVR_set_position(int16_t motor, float position) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  const _StepMotorPar& mp = mvrdata.motor[m];
  // The move is computed as a distance from the current position, so that position must be known.
  if (mp.position == MVR_POS_UNKNOWN) return fail(MVR_E_NOT_CAL);
  if (!std::isfinite(position)) return fail(MVR_BAD_PAR_VAL);
  double n = 0;
  if (const _StepDevicePar* dev = device_of(m)) {
    if (position < dev->min || position > dev->max) return fail(MVR_E_WRONG_WL);
    // From 500 to 510 with a step size of 0.5 the quotient is 20 steps; a negative one moves down.
    n = round_dwn((static_cast<double>(position) - mp.position) / step_size(m));
  } else {
    n = round_dwn(static_cast<double>(position) - mp.position);
  }
  // A distance beyond 32 bits is clamped instead of wrapping; MVR_step then checks the count
  // against its limit.
  return MVR_step(motor, saturate_cast<int32_t>(n));
}

int16_t MVR_step(int16_t motor, int32_t steps) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  // Zero steps succeed before the motor is checked, so neither an unused motor nor an unknown
  // position gives an error.
  if (steps == 0) return 0;
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  const double s = step_size(m);
  if (mp.position == MVR_POS_UNKNOWN) return fail(MVR_E_NOT_CAL);
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  if (motor_off(mp)) return fail(MVR_E_MOT_OFF);
  // Widened to 64 bits first, because the lowest int32_t value has no positive counterpart in 32
  // bits.
  const int64_t count = steps < 0 ? -static_cast<int64_t>(steps) : steps;
  if (count > MVR_MAX_STEPS) return fail(MVR_E_WRONG_ST);
  const double h = mp.position + s * static_cast<double>(steps);
  if (const _StepDevicePar* dev = device_of(m)) {
    // A tenth of a step is tolerated at both ends, so float rounding does not refuse a move that
    // ends exactly on a limit.
    if (h - dev->min < -s / 10 || h - dev->max > s / 10) return fail(MVR_E_WRONG_ST);
  }
  st[m] = static_cast<int32_t>(count);
  step_direction[m] = steps < 0 ? -1 : 1;
  uint16_t cmd = static_cast<uint16_t>((steps < 0 ? MVR_CMD_DOWN : MVR_CMD_UP) + MVR_CMD_MOTOR * m);
  // Up to 15 steps fit into the low four bits of the command: 5 up on motor index 1 is 0x75. A
  // count of 300 goes into the registers as 1 and 44, and the command keeps n = 0.
  if (count > 15) {
    if (int16_t r = MVR_set_parameter(motor, MVR_REG_COUNT_HI, static_cast<int16_t>(count >> 8)))
      return r;
    if (int16_t r = MVR_set_parameter(motor, MVR_REG_COUNT_LO, static_cast<int16_t>(count & 0xFF)))
      return r;
  } else {
    cmd = static_cast<uint16_t>(cmd + count);
  }
  // MVR_test_if_stepping takes one off per call, so 3 simulated steps report "moving" 24 times and
  // end on the 25th call.
  if (simulated()) st[m] = static_cast<int32_t>(8 * count);
  if (int16_t r = MVR_write(motor, port_of(data_adr), cmd)) return r;
  // Set only after the command is accepted. Set earlier, it would make MVR_set_parameter refuse
  // the count and MVR_write take an old ready bit for the end of this move.
  mp.stepping = 1;
  mp.target = static_cast<float>(h);
  return 0;
}

namespace {

// Shared by the moves to and off a switch. No known position is required, so such a move can give
// an uncalibrated motor a position again.
int16_t limit_move(int16_t motor, int16_t upper, bool off) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  if (motor_off(mp)) return fail(MVR_E_MOT_OFF);
  const bool up = upper != 0;
  // An odd value means a switch is fitted, as in config_byte; its sign gives the polarity. Thus 1
  // and -1 pass, 0 and 2 are refused.
  if ((up ? mp.max_lim : mp.min_lim) % 2 == 0) return fail(MVR_E_MOT_NO_SWITCH);
  const _StepDevicePar* dev = device_of(m);
  float target = 0;
  uint16_t cmd = 0;
  if (!up) {
    // limit_position reads this direction later to choose between the lower and the upper end.
    step_direction[m] = -1;
    target = dev ? dev->min : MVR_POS_LOWER_LIMIT;
    cmd = off ? MVR_CMD_OFF_LOWER : MVR_CMD_TO_LOWER;
  } else {
    step_direction[m] = 1;
    target = dev ? dev->max : MVR_POS_UPPER_LIMIT;
    cmd = off ? MVR_CMD_OFF_UPPER : MVR_CMD_TO_UPPER;
  }
  // Moving off the upper switch on motor index 1 gives 0xA1 + 0x10 = 0xB1.
  cmd = static_cast<uint16_t>(cmd + MVR_CMD_MOTOR * m);
  if (int16_t r = MVR_write(motor, port_of(data_adr), cmd)) return r;
  mp.stepping = 1;
  mp.target = target;
  if (simulated()) st[m] = off ? 40 : 80;
  return 0;
}

}  // namespace

int16_t MVR_step_to_limit(int16_t motor, int16_t upper) { return limit_move(motor, upper, false); }

int16_t MVR_step_off_limit(int16_t motor, int16_t upper) { return limit_move(motor, upper, true); }

int16_t MVR_test_if_stepping(int16_t motor, float* position) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  // Common exit that stores the position for the caller. Zero bypasses fail, as check_motor has
  // already cleared mvr_error.
  auto out = [&](int16_t result) {
    if (position) *position = mp.position;
    return result ? fail(result) : result;
  };
  if (mp.stepping == 0) return out(0);
  // An error noted by MVR_write is reported once; clearing stepping here lets the motor be used
  // again, but its position is lost.
  if (mp.stepping & 0x80) {
    mp.position = MVR_POS_UNKNOWN;
    mp.stepping = 0;
    return out(MVR_E_STEP_ERR);
  }
  uint16_t status = 0;
  if (simulated()) {
    if (st[m] > 0) {
      --st[m];
      status = 0;
    } else {
      status = ready_bit(m);
    }
  } else {
    status = inpw(port_of(data_adr));
  }
  // BUSY ends the tracking of the move rather than being waited out, so the position becomes
  // unknown.
  if (status & MVR_ST_BUSY) {
    mp.stepping = 0;
    mp.position = MVR_POS_UNKNOWN;
    return out(MVR_E_MOD_BUSY);
  }
  const bool err = motor_error(status, m);
  // Ready is tested before the error alone, because a finished move still has a usable position.
  // For motor index 1, status 0x30A0 means ready, error and limit code 10, so the position becomes
  // that of the switch.
  if (status & ready_bit(m)) {
    mp.position = mp.target;
    mp.stepping = 0;
    if (err) {
      if ((status & error_mask(m)) == limit_code(m)) mp.position = limit_position(m);
      return out(MVR_E_STEP_ERR);
    }
    return out(0);
  }
  // An error without the ready bit leaves no end point to rely on.
  if (err) {
    mp.position = MVR_POS_UNKNOWN;
    mp.stepping = 0;
    return out(MVR_E_STEP_ERR);
  }
  // Still moving: the result 1 is no error code, and the position given is the one from before the
  // move.
  if (position) *position = mp.position;
  return 1;
}

int16_t MVR_cancel_stepping(int16_t motor, float* position) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  int16_t r = MVR_write(motor, port_of(data_adr),
                        static_cast<uint16_t>(MVR_CMD_CANCEL + MVR_CMD_MOTOR * m));
  // MVR_write may have settled a finished move already; then stepping is 0 and the reached
  // position is kept. Otherwise the stopping point is unknown.
  if (r == 0 && mp.stepping) {
    mp.position = MVR_POS_UNKNOWN;
    mp.stepping = 0;
  }
  if (simulated()) st[m] = 0;
  if (position) *position = mp.position;
  return r;
}

int16_t MVR_activate_motor(int16_t motor, int16_t on) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  // Phase code 1 is one of the two that motor_off treats as off; switching on restores the saved
  // code.
  mp.phases = on ? orig_motor_phases[m] : 1;
  // MVR_step refuses this motor until it is calibrated or moved to a limit. Phases and position
  // keep these values even if the register write fails.
  mp.position = MVR_POS_UNKNOWN;
  return MVR_set_parameter(motor, MVR_REG_CONFIG, config_byte(mp));
}

int16_t MVR_test_if_motor_active(int16_t motor, int16_t* active) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  const _StepMotorPar& mp = mvrdata.motor[m];
  int16_t a = 1;
  // A moving motor counts as active without a query, since MVR_get_parameter would refuse during a
  // move.
  if (!mp.stepping) {
    int code = mp.phases;
    if (!simulated()) {
      int16_t v = 0;
      if (int16_t r = MVR_get_parameter(motor, MVR_REG_CONFIG, &v)) return r;
      code = v;
    }
    // Only the phase code is compared, with the same off values as motor_off: a CONFIG value of
    // 0x1A gives 2, so the motor is inactive.
    code &= 7;
    a = (code == 1 || code == 2) ? 0 : 1;
  }
  if (active) *active = a;
  return 0;
}

int16_t MVR_get_switch_state(int16_t motor, int16_t* state) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  const _StepMotorPar& mp = mvrdata.motor[m];
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  if (mp.min_lim == 0 && mp.max_lim == 0) return fail(MVR_E_MOT_NO_SWITCH);
  int16_t v = 0;
  if (int16_t r = MVR_get_parameter(motor, MVR_REG_SWITCH, &v)) return r;
  // Bit 0 is the lower and bit 1 the upper switch, so 3 means both.
  if (state) *state = static_cast<int16_t>(v & 3);
  return 0;
}

int16_t MVR_get_status(uint16_t* status) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  // Returns the raw word for both motors and settles no move; in simulation it is 0.
  uint16_t s = read_status();
  if (status) *status = s;
  return 0;
}

}  // namespace qv
