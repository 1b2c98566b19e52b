/*
 * Carries settings from the parameter sets to the sequencer's working values in g_par, the
 * measurement description and the driver of each active module. A program parameter is stored
 * first, read back and then applied by its id, and one change may set off others: a new mode
 * recomputes the memory layout, which can lower the curve count and the first curve. Module
 * parameters go to the driver and are read back, so the set follows what the driver reports.
 * Start-up fills the module sets and then applies the program parameters in an order where later
 * ones rest on earlier ones.
 */
#include "scaler/program/trv_syst.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/limits.h"
#include "common/parmst.h"
#include "common/qv_err.h"
#include "scaler/driver/trv_err.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_tpar.h"

namespace qv {

namespace {

// Nesting depth of the parameter applications: only the outermost one
// clears the last driver error and reports it, so a nested call keeps the
// first error and a failure is reported once per application.
int g_apply_depth = 0;

// A scope object lowers the depth on every return path; a missed decrement would make later
// outermost calls look nested, and their errors would be neither cleared nor reported.
struct DepthGuard {
  DepthGuard() { ++g_apply_depth; }
  ~DepthGuard() { --g_apply_depth; }
};

// Once an error is held, later ones of the same application are dropped, so the report names the
// first cause and not a follow-up.
void note_driver_error(int16_t status) {
  if (status != 0 && g_par.trv_error == 0) g_par.trv_error = status;
}

void report_driver_error() {
  if (g_par.trv_error != 0) error(trv_error_symbol(g_par.trv_error));
}

// MP id -> driver parameter (-1: none).
constexpr int kMpDriverId[kTrvModParCount] = {
    -1,                        // MP_BASE
    -1,                        // MP_ACTIVE
    TRV_ID_MEAS_MODE,          // MP_MODE
    TRV_ID_ENABLE_MEAS,        // MP_ENABLE_MEAS
    TRV_ID_TRIGGER,            // MP_TRIGGER
    TRV_ID_GATE_LEVEL_A,       // MP_GATE_A
    TRV_ID_GATE_LEVEL_B,       // MP_GATE_B
    TRV_ID_INP_THRESHOLD_A,    // MP_INP_THR_A
    TRV_ID_INP_THRESHOLD_B,    // MP_INP_THR_B
    TRV_ID_EVENT_THRESHOLD_A,  // MP_EVENT_THR_A
    TRV_ID_EVENT_THRESHOLD_B,  // MP_EVENT_THR_B
    TRV_ID_COLLECT_TIME,       // MP_COL_TIME
    TRV_ID_MACRO_TIME,         // MP_ALL_TIME
    TRV_ID_TRIG_THRESHOLD,     // MP_TRIG_THR
    TRV_ID_INP_HOLDOFF,        // MP_INP_HOLD
};

// The value union member as a float for the driver, by the entry's type.
float value_as_float(char type, const _ParVal& v) {
  // The type letter picks the member to read, and letters without a case, such as 'I' and 'B', use
  // the int member. Integers beyond 24 bits are rounded by the float: 4294967295 goes out as
  // 4294967296.
  switch (type) {
    case 'F':
      return v.f;
    case 'G':
      return static_cast<float>(v.g);
    case 'H':
      return static_cast<float>(v.h);
    case 'M':
    case 'U':
      return static_cast<float>(v.u);
    case 'D':
      return static_cast<float>(v.d);
    default:
      return static_cast<float>(v.i);
  }
}

// The driver's float as the entry's value (integers truncated toward zero).
_ParVal float_as_value(char type, float f) {
  _ParVal v{};
  if (type == 'F') {
    v.f = f;
    return v;
  }
  // For the integer types a NaN or infinity becomes 0, since converting it would have no meaning;
  // the 'F' branch above passes it on as it is. The work is done in double because it holds every
  // 32-bit integer exactly.
  double t = std::isfinite(f) ? std::trunc(static_cast<double>(f)) : 0.0;
  if (type == 'G')
    v.g = dbl_to_u16(t);
  else if (type == 'H')
    v.h = dbl_to_i16(t);
  else if (type == 'U' || type == 'M')
    v.u = dbl_to_u32(t);
  else
    v.i = dbl_to_i32(t);
  return v;
}

// Each change of a description field here is followed by this reset; for PR_MODE it comes through
// apply_points. It also runs when there is no current description.
void desc_reset() { g_mem.cur_meas_info_no = 0; }
// May be null, so each use is guarded.
TrvMeasInfo* desc() { return g_mem.cur_meas_info; }

// One bit per device, from the low four bits of each 16-bit half; 15 there means no action.
// 0x000F0002 gives 1 (first device only), and the table default 983055, which is 0xF000F, gives 0.
uint16_t action_mask(uint32_t v) {
  uint16_t m = 0;
  if ((v & 0xF) != 0xF) m |= 1;
  if (((v >> 16) & 0xF) != 0xF) m |= 2;
  return m;
}

// Stores without applying anything, so a case of set_system_parameter can correct its own value
// without calling itself.
int store_prog(int id, const _ParVal& v) { return set_parameter(g_par.prog_params, id, v); }

int apply_curves(int value);
int apply_fcurve(int value);

// Points and memory layout.
int apply_points(bool force) {
  // The table allows up to 65536 points whatever the mode; the tighter limit of mode 2 is enforced
  // here, so meas_mode and mem_ptr_limit must be set before this runs.
  int n = lim(prog_int(PR_POINTS), 2, g_par.mem_ptr_limit);
  store_prog(PR_POINTS, par_int(n));
  n = prog_int(PR_POINTS);
  // Holds the last point index rather than the count, and is what TRV_ID_END_PTR gets below; mode
  // 0 uses the single point 0.
  g_par.points = (g_par.meas_mode == 0) ? 0 : n - 1;
  int32_t L = g_par.block_length;
  if (g_par.meas_mode == 2) L /= 2;
  int status = 0;
  // The layout is kept while the points still fill at least half a block. With a usable length of
  // 4096, 2048 points change nothing, 2047 bring a new layout and so do 4097. A max_curve of 0
  // means no layout has been computed yet.
  if (force || n > L || (n < L / 2 && L > 1024) || g_par.max_curve == 0) {
    // The curve count is the largest power of two that fits, so blocks divide the 0x10000 points
    // evenly. For 3000 points q is 21, mc becomes 16 if kTrvMaxCurve allows it, and a block has
    // 4096 points.
    int q = 0x10000 / n;
    int limit = q < kTrvMaxCurve ? q : kTrvMaxCurve;
    int mc = 1;
    while (mc * 2 <= limit) mc *= 2;
    // Mode 2 needs twice the room per curve: the 3000 points above give 8 curves with blocks of
    // 8192, of which half, 4096, counts as usable in the test above.
    if (g_par.meas_mode == 2) mc = mc / 2 > 0 ? mc / 2 : 1;
    g_par.max_curve = static_cast<int16_t>(mc);
    g_par.block_length = 0x10000 / mc;
    g_par.max_block = static_cast<int16_t>(2 * mc);
    g_par.total_block = static_cast<int16_t>(kTrvMods * g_par.max_block);
    // Lowering the curve count already moves the first curve if needed, inside PR_CURVES, so the
    // second correction is only for a count that still fits.
    if (g_par.no_of_meas_curves > g_par.max_curve)
      status = apply_curves(g_par.max_curve);
    else if (g_par.meas_curve + g_par.no_of_meas_curves - 1 > g_par.max_curve)
      status = apply_fcurve(g_par.max_curve - g_par.no_of_meas_curves + 1);
  }
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    note_driver_error(TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_START_PTR, 0.0f));
    note_driver_error(TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_END_PTR,
                                        static_cast<float>(g_par.points)));
  }
  if (desc()) desc()->points = static_cast<uint16_t>(g_par.points + 1);
  desc_reset();
  return status;
}

int apply_curves(int value) {
  _ParVal v = par_int(value);
  return set_system_parameter(PR_CURVES, v);
}

int apply_fcurve(int value) {
  _ParVal v = par_int(value);
  return set_system_parameter(PR_FCURVE, v);
}

// Writes the collection time to the active modules and takes the first active one's read-back as
// the value for the program. PR_ALL_TIME is overwritten too, so an overall time has to be applied
// after this, not before.
void apply_col_time(float value) {
  int first = trv_first_active();
  for (int m = 0; m < kTrvMods; ++m)
    if (trv_mod_active(m)) set_module_parameter(m, MP_COL_TIME, par_float(value));
  float a = 0.0f;
  if (first >= 0) {
    g_par.col_time = read_module_parameter(first, MP_COL_TIME).f;
    // Already fresh, because set_module_parameter reads the macro time again after each collection
    // time.
    a = read_module_parameter(first, MP_ALL_TIME).f;
  }
  store_prog(PR_COL_TIME, par_float(g_par.col_time));
  float overall = a;
  if (g_par.meas_mode == 2) {
    g_par.all_time = a;
    // In mode 2 the overall time must lie between one collection time and 2^32 of them. With
    // col_time 1 and a macro time of 0.5, t is 1 and is written to the modules; an unchanged value
    // costs no driver call.
    float t = limf(a, g_par.col_time, g_par.col_time * 4294967296.0f);
    if (t != a) {
      for (int m = 0; m < kTrvMods; ++m)
        if (trv_mod_active(m)) set_module_parameter(m, MP_ALL_TIME, par_float(t));
      if (first >= 0) g_par.all_time = read_module_parameter(first, MP_ALL_TIME).f;
    }
    overall = g_par.all_time;
  }
  store_prog(PR_ALL_TIME, par_float(overall));
  if (desc()) {
    desc()->all_time = overall;
    desc()->col_time = g_par.col_time;
  }
  desc_reset();
}

void apply_all_time(float value) {
  // Depends on g_par.col_time being current. The factor 4294967040 is the largest float below
  // 2^32, so the upper limit stays under 2^32 collection times.
  float v = limf(value, g_par.col_time, g_par.col_time * 4294967040.0f);
  int first = trv_first_active();
  for (int m = 0; m < kTrvMods; ++m)
    if (trv_mod_active(m)) set_module_parameter(m, MP_ALL_TIME, par_float(v));
  if (first >= 0) v = read_module_parameter(first, MP_ALL_TIME).f;
  store_prog(PR_ALL_TIME, par_float(v));
  if (g_par.meas_mode == 2) g_par.all_time = v;
  if (desc()) desc()->all_time = v;
  desc_reset();
}

}  // namespace

_ParVal par_int(int v) {
  _ParVal p{};
  p.i = v;
  return p;
}
_ParVal par_uint(unsigned v) {
  _ParVal p{};
  p.u = v;
  return p;
}
_ParVal par_float(float v) {
  _ParVal p{};
  p.f = v;
  return p;
}
_ParVal par_text(const char* s) {
  _ParVal p{};
  // Text longer than the member is cut and still terminated.
  if (s) std::snprintf(p.text, sizeof p.text, "%s", s);
  return p;
}

// The range test comes first and keeps a bad index away from act_mod.
bool trv_mod_active(int m) { return m >= 0 && m < kTrvMods && g_mods.act_mod[m] != 0; }

int trv_first_active() {
  for (int m = 0; m < kTrvMods; ++m)
    if (trv_mod_active(m)) return m;
  return -1;
}

_ParamSet* module_set(int module) {
  return (module >= 0 && module < kTrvMods) ? g_par.mod[static_cast<size_t>(module)] : nullptr;
}

_ParVal read_module_parameter(int module, int16_t id) {
  if (!module_set(module)) {
    _ParVal v{};
    return v;
  }
  return read_parameter(module_set(module), id);
}

// Sends the value to the driver, reads it back and stores the read-back, so a value the driver
// adjusted shows up in the set. Returns -3 for a bad module number or a missing set; otherwise a
// failed store takes precedence over the driver's status. MP_BASE is accepted but changes nothing,
// and MP_ACTIVE is stored without a driver call.
int set_module_parameter(int module, int16_t id, _ParVal value) {
  if (module < 0 || module >= kTrvMods || !g_par.mod[module]) return -3;
  DepthGuard guard;
  if (g_apply_depth == 1) g_par.trv_error = 0;
  _ParamSet* set = g_par.mod[module];
  const int16_t m16 = static_cast<int16_t>(module);
  int store_status = 0;
  int16_t status = 0;
  if (id == MP_BASE) {
    // stored by the initialisation only
  } else if (id > MP_ACTIVE && id < kTrvModParCount) {
    const char type = parameter_type(set, id);
    const int drv = kMpDriverId[id];
    const float f = value_as_float(type, value);
    // TRV_ID_OUT12V follows the enable value and is written before it; its status is not part of
    // the result.
    if (id == MP_ENABLE_MEAS) TRV_set_parameter(m16, TRV_ID_OUT12V, f);
    status = TRV_set_parameter(m16, static_cast<int16_t>(drv), f);
    float back = 0.0f;
    int16_t rs = TRV_get_parameter(m16, static_cast<int16_t>(drv), &back);
    // A failed read-back keeps the value stored before.
    if (rs == 0) store_status = set_parameter(set, id, float_as_value(type, back));
    if (id == MP_COL_TIME) {
      float macro = 0.0f;
      if (TRV_get_parameter(m16, TRV_ID_MACRO_TIME, &macro) == 0)
        set_parameter(set, MP_ALL_TIME, par_float(macro));
    }
  } else {
    store_status = set_parameter(set, id, value);
  }
  // Recorded even in a nested call, so that the outermost call can report it.
  note_driver_error(status);
  if (g_apply_depth == 1) report_driver_error();
  if (store_status != 0) return store_status;
  return status;
}

// Applies one program parameter. Returns -3 without a program set and -1 for a layout parameter
// during a measurement; in both cases nothing is stored. A failed store returns before any working
// value or module is touched.
int set_system_parameter(int16_t id, _ParVal value) {
  if (!g_par.prog_params) return -3;
  // The memory layout stays as it is while the sequencer fills it.
  if (g_prog.measure_in_progress &&
      (id == PR_MODE || id == PR_POINTS || id == PR_CURVES || id == PR_FCURVE))
    return -1;
  DepthGuard guard;
  if (g_apply_depth == 1) g_par.trv_error = 0;
  int st = store_prog(id, value);
  if (st != 0) return st;
  int result = 0;
  // The cases work from the stored value rather than the caller's argument, so they agree with
  // what a later read of the set gives.
  const _ParVal stored = read_parameter(g_par.prog_params, id);
  switch (id) {
    case PR_MODE: {
      g_par.meas_mode = static_cast<int16_t>(stored.i);
      if (desc()) desc()->mode = g_par.meas_mode;
      int32_t old_limit = g_par.mem_ptr_limit;
      int module_mode = 0;
      // Mode 2 has half the points per curve and is the one mode that sets the modules' MP_MODE to
      // 1; modes 0 and 1 share module mode 0.
      if (g_par.meas_mode == 2) {
        g_par.mem_ptr_limit = 0x8000;
        module_mode = 1;
      } else {
        g_par.mem_ptr_limit = 0x10000;
      }
      for (int m = 0; m < kTrvMods; ++m)
        if (trv_mod_active(m)) set_module_parameter(m, MP_MODE, par_int(module_mode));
      // Only a changed limit forces a new layout. Going from mode 0 to 1 keeps the limit, yet the
      // call is still needed because g_par.points differs between them.
      result = apply_points(old_limit != g_par.mem_ptr_limit);
      break;
    }
    case PR_COL_TIME:
      apply_col_time(stored.f);
      break;
    case PR_POINTS:
      result = apply_points(false);
      break;
    case PR_ACCUM: {
      int eff = stored.i;
      // Accumulation takes effect in mode 1 only. In the other modes the set keeps the requested
      // value while g_par and the driver get 0.
      if (g_par.meas_mode != 1 && eff != 0) {
        eff = 0;
        g_par.accu_steps = 0;
      }
      g_par.accum = static_cast<int16_t>(eff);
      if (eff) {
        g_par.accu_steps = prog_int(PR_STEPS) - 1;
        if (g_par.act_step > g_par.accu_steps) g_par.act_step = g_par.accu_steps;
      } else {
        g_par.act_step = g_par.accu_steps = 0;
      }
      for (int m = 0; m < kTrvMods; ++m)
        if (trv_mod_active(m))
          note_driver_error(TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_ACCUMULATE,
                                              static_cast<float>(eff)));
      if (desc()) desc()->steps = static_cast<uint16_t>(g_par.accu_steps + 1);
      desc_reset();
      break;
    }
    case PR_STEPS: {
      // Set even with accumulation off, because the sweep count sent below is taken from it. With
      // PR_STEPS 10 and accumulation off, modules that accumulate in hardware get 10, the
      // description gets 1, and accu_steps then returns to 0.
      g_par.accu_steps = stored.i - 1;
      if (g_par.accum) {
        if (desc()) desc()->steps = static_cast<uint16_t>(g_par.accu_steps + 1);
        if (g_par.act_step > g_par.accu_steps) g_par.act_step = g_par.accu_steps;
      } else if (desc()) {
        desc()->steps = 1;
      }
      for (int m = 0; m < kTrvMods; ++m)
        if (trv_mod_active(m) && g_mods.hard_accu_possible[m])
          note_driver_error(TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_SWEEPS,
                                              static_cast<float>(g_par.accu_steps + 1)));
      // Has to stay behind the driver loop; earlier, the loop would send 1 sweep instead of the
      // stored count.
      if (!g_par.accum) g_par.act_step = g_par.accu_steps = 0;
      desc_reset();
      break;
    }
    case PR_REP_TIME:
      if (desc()) desc()->rep_time = stored.f;
      desc_reset();
      break;
    case PR_CURVES: {
      int v = stored.i;
      // A max_curve of 0 means the layout is not known yet, so the count is left as stored.
      if (g_par.max_curve > 0 && v > g_par.max_curve) {
        v = g_par.max_curve;
        int rs = store_prog(PR_CURVES, par_int(v));
        if (rs != 0 && result == 0) result = rs;
      }
      g_par.no_of_meas_curves = static_cast<int16_t>(v);
      if (desc()) desc()->curves = static_cast<int16_t>(v);
      desc_reset();
      // The last curve must not pass max_curve. With 16 curves, a first curve of 14 and a count of
      // 4, the last would be 17, so the first curve moves to 13.
      if (g_par.max_curve > 0 && g_par.meas_curve + g_par.no_of_meas_curves - 1 > g_par.max_curve) {
        int rs = apply_fcurve(g_par.max_curve - g_par.no_of_meas_curves + 1);
        if (rs != 0 && result == 0) result = rs;
      }
      break;
    }
    case PR_FCURVE: {
      int v = stored.i;
      if (g_par.max_curve > 0 && v + g_par.no_of_meas_curves - 1 > g_par.max_curve) {
        v = g_par.max_curve - g_par.no_of_meas_curves + 1;
        int rs = store_prog(PR_FCURVE, par_int(v));
        if (rs != 0 && result == 0) result = rs;
      }
      g_par.meas_curve = static_cast<int16_t>(prog_int(PR_FCURVE));
      if (desc()) desc()->fcurve = g_par.meas_curve;
      desc_reset();
      break;
    }
    case PR_ALL_TIME:
      apply_all_time(stored.f);
      break;
    case PR_ASAVE:
      g_par.autosave = stored.i;
      break;
    case PR_FNAME:
      // Writes PR_FNAME back with a plain store, so this case does not call itself again.
      prepare_spec_filename();
      break;
    case PR_REPEAT:
      if (desc()) desc()->repeat = static_cast<int16_t>(stored.i);
      desc_reset();
      break;
    case PR_CYCLES:
      if (desc()) desc()->cycles = static_cast<uint16_t>(stored.i);
      desc_reset();
      g_par.cycles = stored.i - 1;
      // The auto-save name carries as many digits as the cycle count has.
      prepare_spec_filename();
      break;
    case PR_START_ACT:
      g_par.stepping_at_start = action_mask(stored.u);
      break;
    case PR_POINT_ACT:
      // Mode 2 has no stepping after points or steps. The mask is worked out when the parameter is
      // applied, so the mode has to be set first.
      g_par.stepping_after_each_point = g_par.meas_mode == 2 ? 0 : action_mask(stored.u);
      break;
    case PR_STEP_ACT:
      g_par.stepping_after_each_step = g_par.meas_mode == 2 ? 0 : action_mask(stored.u);
      break;
    case PR_CURVE_ACT:
      g_par.stepping_after_each_curve = action_mask(stored.u);
      break;
    case PR_CYCLE_ACT:
      g_par.stepping_after_each_cycle = action_mask(stored.u);
      break;
    case PR_STOP_ACT:
      g_par.stepping_at_stop = action_mask(stored.u);
      break;
    default:
      break;  // only stored
  }
  // Driver errors of nested calls end up here; the result takes them only if the application
  // itself has not already failed.
  if (g_apply_depth == 1) {
    report_driver_error();
    if (g_par.trv_error != 0 && result == 0) result = g_par.trv_error;
  }
  return result;
}

void prepare_spec_filename() {
  if (!g_par.prog_params) return;
  char name[kTrvPathSize];
  std::snprintf(name, sizeof name, "%s", read_parameter(g_par.prog_params, PR_FNAME).text);
  char digits_text[16];
  std::snprintf(digits_text, sizeof digits_text, "%u", static_cast<unsigned>(prog_int(PR_CYCLES)));
  // One digit at least, since a cycle count of 0 prints as "0".
  const int D = static_cast<int>(std::strlen(digits_text));
  const char* slash = std::strrchr(name, '/');
  // The dot counts as an extension only after the last slash, so a dot in a directory name is left
  // alone.
  const char* dot = std::strrchr(name, '.');
  size_t base_end = std::strlen(name);
  if (dot && (!slash || dot > slash)) base_end = static_cast<size_t>(dot - name);
  size_t file_start = slash ? static_cast<size_t>(slash - name) + 1 : 0;
  if (base_end < file_start) base_end = std::strlen(name);
  // F: length of the file part with ".sdt".
  int F = static_cast<int>(base_end - file_start) + 4;
  // Base name and digits together are held to eight characters. FILE1.SDT with 100 cycles fits,
  // loses its trailing 1 and becomes FILE001.sdt; MEASURE12.sdt with 10 cycles is cut to MEASUR
  // and becomes MEASUR01.sdt.
  size_t pos = (F > 12 - D) ? file_start + static_cast<size_t>(8 - D > 0 ? 8 - D : 0) : base_end;
  if (pos > base_end) pos = base_end;
  while (pos > file_start && name[pos - 1] >= '0' && name[pos - 1] <= '9') --pos;
  char out[kTrvPathSize + 32];
  std::snprintf(out, sizeof out, "%.*s%0*u.sdt", static_cast<int>(pos), name, D, 1u);
  if (std::strlen(out) >= sizeof g_par.spec_fname) return;  // would not fit: name unchanged
  std::memcpy(g_par.spec_fname, out, std::strlen(out) + 1);
  set_parameter(g_par.prog_params, PR_FNAME, par_text(g_par.spec_fname));
}

int hard_accu_from(int type, int16_t version, int16_t ext_sim_switch) {
  int accu = 0;
  // For type 40 only bits 8 to 11 count: version 0x0312 gives 0x300 and passes, 0x0250 gives 0x200
  // and does not.
  if (type == 41)
    accu = 1;
  else if (type == 40 && (static_cast<uint16_t>(version) & 0xF00) > 0x200)
    accu = 1;
  // Checked last so that it overrides the type. The unsigned cast keeps a negative switch from
  // being shifted with its sign.
  const int high = (static_cast<uint16_t>(ext_sim_switch) >> 8) & 0xFF;
  if (high == 1)
    accu = 0;
  else if (high == 2)
    accu = 1;
  return accu;
}

int init_system(const char* ini_file) {
  int result = 0;
  if (ini_file) {
    // The forced mode has to be in place before TRV_init runs. A module count outside 1 to 4 is
    // passed as 0.
    if (g_prog.ext_sim_switch != 0)
      TRV_force_mode(g_prog.ext_sim_switch,
                     static_cast<int16_t>(
                         g_prog.sim_mod_no >= 1 && g_prog.sim_mod_no <= 4 ? g_prog.sim_mod_no : 0));
    result = TRV_init(ini_file);
    g_mods.no_of_active_trv = 0;
    g_mods.total_no_of_trv = 0;
    for (int m = 0; m < kTrvMods; ++m) {
      _TRVModInfo info{};
      // Preset to -1 so that a slot the driver does not fill in counts as empty.
      info.module_type = -1;
      TRV_get_module_info(static_cast<int16_t>(m), &info);
      g_mods.mod_info[m] = info;
      if (info.module_type != -1) {
        ++g_mods.total_no_of_trv;
        std::snprintf(g_mods.module_name[m], kTrvModuleNameSize, "%s",
                      trv_model_name(info.module_type));
      }
      if (info.init_status == 0) {
        ++g_mods.no_of_active_trv;
        g_mods.act_mod[m] = g_mods.init_act_mod[m] = 1;
      } else {
        g_mods.act_mod[m] = g_mods.init_act_mod[m] = 0;
      }
    }
    if (result <= -1 && result >= -4) {
      error(trv_error_symbol(result));
      return -5;
    }
    // Every module found must also be usable; three found with two active ends the start here,
    // before any parameter is applied.
    if (g_mods.total_no_of_trv == 0 || g_mods.total_no_of_trv != g_mods.no_of_active_trv) return -1;
  }

  char test_text[TRV_TEST_ERROR_STRING_SIZE] = {};
  TRV_get_test_error_string(test_text);
  test_text[sizeof test_text - 1] = '\0';
  if (std::strlen(test_text) > 2) {
    // In simulation the hardware test's text (no kernel driver, as a rule)
    // goes to the log only, so a simulated start does not open with a popup.
    const int screen = errmsg_to_screen;
    if (TRV_get_mode() != 0) errmsg_to_screen = 0;
    error("LAST_MES", static_cast<const char*>(test_text));
    errmsg_to_screen = screen;
  }

  g_prog.system_status = kTrvSysIdle;
  bool first_found = false;
  float first_col = 0.0f, first_macro = 0.0f;
  for (int m = 0; m < kTrvMods; ++m) {
    g_mods.init_act_mod[m] = g_mods.act_mod[m];
    if (!g_mods.act_mod[m]) continue;
    const int16_t m16 = static_cast<int16_t>(m);
    g_mods.module_type[m] = TRV_test_id(m16);
    const char* nm = trv_model_name(g_mods.module_type[m]);
    // An empty model name leaves the name found earlier in place.
    if (*nm) std::snprintf(g_mods.module_name[m], kTrvModuleNameSize, "%s", nm);
    int16_t version = -1;
    TRV_get_version(m16, &version);
    g_mods.hard_accu_possible[m] =
        static_cast<int16_t>(hard_accu_from(g_mods.module_type[m], version, g_prog.ext_sim_switch));
    g_mods.module_serial_no[m][0] = '\0';
    Trvdata rec{};
    TRV_get_parameters(m16, &rec);
    if (!first_found) {
      first_found = true;
      g_mods.mod_no = m16;
      // The first active module decides for all of them whether the EEPROM is read, and its times
      // become the program's times below.
      g_mods.use_eeprom = rec.test_eep;
      first_col = rec.collect_time;
      first_macro = rec.macro_time;
      std::snprintf(g_mods.module_type_text, kTrvModuleNameSize, "%s", g_mods.module_name[m]);
    }
    _ParamSet* set = g_par.mod[m];
    if (g_mods.use_eeprom) {
      _TRV_EEP_Data eep{};
      int16_t es = TRV_get_eeprom_data(m16, &eep);
      if (es < 0) {
        error(trv_error_symbol(es));
        result = 0;
      } else {
        // Each module overwrites the result, so the last EEPROM read decides the return value, and
        // a failed one leaves 0.
        result = es;
        // The last byte is reserved for the terminator, so the text ends even if the EEPROM field
        // is full.
        std::memcpy(g_mods.module_serial_no[m], eep.serial_no, kTrvSerialLen - 1);
        g_mods.module_serial_no[m][kTrvSerialLen - 1] = '\0';
      }
      g_mods.eep[m] = eep;
      if (set) {
        // The module's own limits go into the set before the values below are stored, so those
        // stores meet the new ranges.
        set->entries[MP_GATE_A]->min.f = set->entries[MP_GATE_B]->min.f = eep.gate_min;
        set->entries[MP_GATE_A]->max.f = set->entries[MP_GATE_B]->max.f = eep.gate_max;
        set->entries[MP_TRIG_THR]->min.f = eep.trig_min;
        set->entries[MP_TRIG_THR]->max.f = eep.trig_max;
        set->entries[MP_INP_THR_A]->min.f = set->entries[MP_INP_THR_B]->min.f = eep.thr_min;
        set->entries[MP_INP_THR_A]->max.f = set->entries[MP_INP_THR_B]->max.f = eep.thr_max;
      }
    }
    if (set) {
      // Plain stores: these values come from the driver and need not be sent back to it.
      set_parameter(set, MP_BASE, par_int(rec.base_adr));
      set_parameter(set, MP_MODE, par_int(rec.mode));
      set_parameter(set, MP_ENABLE_MEAS, par_int(rec.enable_meas));
      set_parameter(set, MP_TRIGGER, par_int(rec.trigger));
      set_parameter(set, MP_GATE_A, par_float(rec.gate_level_a));
      set_parameter(set, MP_GATE_B, par_float(rec.gate_level_b));
      set_parameter(set, MP_INP_THR_A, par_float(rec.inp_threshold_a));
      set_parameter(set, MP_INP_THR_B, par_float(rec.inp_threshold_b));
      _ParVal ev{};
      // The event thresholds are type 'G' in the module table, so the value has to be put into
      // member g.
      ev.g = rec.event_threshold_a;
      set_parameter(set, MP_EVENT_THR_A, ev);
      ev.g = rec.event_threshold_b;
      set_parameter(set, MP_EVENT_THR_B, ev);
      set_parameter(set, MP_TRIG_THR, par_float(rec.trig_threshold));
      set_parameter(set, MP_INP_HOLD, par_int(rec.inp_holdoff));
    }
    TRV_set_parameter(m16, TRV_ID_OUT12V, 1.0f);
  }

  // The mode comes first because the point limit, the accumulation and the point and step masks
  // depend on it. Each call here is an outermost one and reports its own driver error.
  set_system_parameter(PR_MODE, read_parameter(g_par.prog_params, PR_MODE));
  for (int m = 0; m < kTrvMods; ++m)
    if (trv_mod_active(m)) set_module_parameter(m, MP_ENABLE_MEAS, par_int(1));
  for (int id : {PR_POINTS, PR_CURVES, PR_FCURVE, PR_ACCUM, PR_ASAVE, PR_CYCLES, PR_FNAME})
    set_system_parameter(static_cast<int16_t>(id), read_parameter(g_par.prog_params, id));
  // The collection time goes before the overall time, which is limited against it and would
  // otherwise be overwritten.
  set_system_parameter(PR_COL_TIME, par_float(first_col));
  set_system_parameter(PR_ALL_TIME, par_float(first_macro));
  // Relies on the six action ids being consecutive, as they are in the program table.
  for (int id = PR_START_ACT; id <= PR_STOP_ACT; ++id)
    set_system_parameter(static_cast<int16_t>(id), read_parameter(g_par.prog_params, id));
  return result;
}

}  // namespace qv
