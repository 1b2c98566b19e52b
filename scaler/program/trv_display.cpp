/*
 * Keeps the main window in step with the program state: module and measurement controls, axes,
 * traces, status line, lamps and menu entries. Axis values are computed into g_mem.axes first,
 * then copied into the display attributes and onto the graph. Traces get their data pointers from
 * update_trace_attributes and are drawn by display_all_traces, which redraws just those whose
 * valid flag is 0. g_prog.disp_mode chooses between curves in the graph (0) and one rate indicator
 * per active trace (1), so set_display_mode has to run before the y axis is set.
 */
#include "scaler/program/trv_display.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/limits.h"
#include "common/parmst.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/driver/trv_err.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_2dstate.h"
#include "scaler/program/trv_format.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

constexpr int kTrigLed[kTrvMods] = {MAIN_TRIG_LED_0, MAIN_TRIG_LED_1, MAIN_TRIG_LED_2,
                                    MAIN_TRIG_LED_3};
// These two values are tags kept in TrvAxes.format; set_x_axis translates them into the format
// constants of the panel library.
constexpr int kFmtFloat = 0xFFF0;
constexpr int kFmtSci = 0xFFF1;

int mp() { return g_ui.meas_panel; }
int mb() { return g_ui.meas_bar; }

void dim(int ctrl, int on) { SetCtrlAttribute(mp(), ctrl, ATTR_DIMMED, on); }
void dim_item(int item, int on) { SetMenuBarAttribute(mb(), item, ATTR_DIMMED, on); }

_ParVal mod_val(int m, int id) { return read_module_parameter(m, static_cast<int16_t>(id)); }
int mod_int(int m, int id) { return mod_val(m, id).i; }

const char* driver_error_name(int code) { return trv_error_symbol(code); }

void append(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Writes after the text already in buf, so buf must hold a terminated string; callers that start a
// new line set its first byte to 0. Text that does not fit is cut off, and a full buffer stays as
// it is.
void append(char* buf, size_t size, const char* fmt, ...) {
  size_t n = std::strlen(buf);
  if (n + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf + n, size - n, fmt, ap);
  va_end(ap);
}

// The parts ", point", ", sweep", ", curve", ", cycle" of the status line.
void run_pieces(char* s, size_t n, bool sweep) {
  if (g_prog.meas_points) append(s, n, ", point %d", g_prog.act_point + 1);
  if (sweep && g_par.accum && g_par.accu_steps) append(s, n, ", sweep %d", g_par.act_step + 1);
  // act_curve counts from 0 and meas_curve from 1, and the number shown counts from the first
  // curve of the run: with meas_curve 3 and act_curve 2 it is 2 + 2 - 3 = 1.
  if (g_par.no_of_meas_curves > 1)
    append(s, n, ", curve %d", g_prog.act_curve + 2 - g_par.meas_curve);
  if (g_par.repeat_cycle && g_par.cycles > 0) append(s, n, ", cycle %d", g_prog.act_cycle + 1);
}

void event_summary(char* s, size_t n) {
  if (g_prog.events_collected) {
    append(s, n, " %d events collected", g_prog.events_collected);
    if (g_mods.no_of_active_trv > 1) append(s, n, " in module %d ", g_prog.events_mod_no);
  } else {
    append(s, n, "No events collected");
  }
  append(s, n, " during %.3f sec", g_prog.max_events_stop_time);
}

bool trace_usable(const TrvTrace& t) {
  // The module range is tested before the number is used as an index. A trace also needs the data
  // pointer that update_trace_attributes sets, so a trace it rejected is not usable here either.
  return t.module >= 0 && t.module < kTrvMods && trv_mod_active(t.module) &&
         g_mem.trv_buffer[static_cast<size_t>(t.module)] && t.curve >= 1 &&
         t.curve <= g_par.max_curve && t.data != nullptr;
}

}  // namespace

// ---- module and measurement controls, axes and traces ----

void set_axes_attributes() {
  TrvAxes& a = g_mem.axes;
  a.eng_units = 0;
  a.points = prog_int(PR_POINTS);
  double start = 0.0, end = 0.0, step = 0.0;
  std::snprintf(a.title, sizeof a.title, "%s", "Time [s]");
  start = g_par.col_time;
  end = g_par.meas_mode == 2 ? static_cast<double>(g_par.all_time)
                             : static_cast<double>(g_par.col_time) * a.points;
  step = g_par.col_time;
  a.start = start;
  a.end = end;
  // Very large or very small start times switch to scientific notation with two decimals;
  // otherwise the decimals follow from the distance between two axis divisions.
  if (start >= 10000 || (start > 0 && start < 0.0001)) {
    a.precision = 2;
    a.format = kFmtSci;
  } else {
    a.format = kFmtFloat;
    double incr = step;
    if (a.points > 10) {
      incr = (end - start) / 10.0;
      // A division width within 5 percent of a whole number is rounded to it, to avoid needless
      // decimals. With 100 points of 0.1 s the axis runs from 0.1 to 10, the width is 0.99, and 1
      // is passed to get_precision.
      const double r = std::round(incr);
      if (r != incr && std::fabs(r - incr) < 0.05 * std::fabs(incr)) incr = r;
    }
    a.precision = static_cast<int16_t>(get_precision(incr));
  }
  // Drawing reads the v fields and not start and end, so recalculating the axes also sets the
  // visible range back to the full one.
  a.vstart = a.start;
  a.vend = a.end;
  a.vpoints = a.points;
}

void initialize_module_list() {
  const int p = mp();
  if (p > 0) {
    ClearListCtrl(p, MAIN_MODULE);
    for (int m = 0; m < kTrvMods; ++m) {
      char label[16];
      std::snprintf(label, sizeof label, "Module %d", m);
      InsertListItem(p, MAIN_MODULE, 0, label, m);
    }
  }
  // -1 means that no module is selected. The first active module found below becomes the selected
  // one, and if none is found the error at the end is raised.
  g_mods.mod_no = -1;
  g_mods.no_of_active_trv = 0;
  for (int m = 0; m < kTrvMods; ++m) {
    if (TRV_test_if_active(static_cast<int16_t>(m)) == 1) {
      g_mods.act_mod[static_cast<size_t>(m)] = 1;
      if (g_mods.mod_no < 0) g_mods.mod_no = static_cast<int16_t>(m);
      ++g_mods.no_of_active_trv;
    } else {
      g_mods.act_mod[static_cast<size_t>(m)] = 0;
      if (p > 0) {
        int idx = -1;
        // The entry is looked up by its value, the module number, because its position does not
        // equal that number: the items are inserted at index 0, and earlier deletions shift the
        // rest.
        if (GetIndexFromValue(p, MAIN_MODULE, &idx, m) >= 0 && idx >= 0)
          DeleteListItem(p, MAIN_MODULE, idx, 1);
        SetCtrlAttribute(p, kTrigLed[m], ATTR_VISIBLE, 0);
      }
    }
  }
  for (int m = 0; m < kTrvMods; ++m) {
    _ParamSet* s = module_set(m);
    if (!g_mods.act_mod[static_cast<size_t>(m)] || !s) continue;
    // The limits of the module's own set: start-up narrows them to the
    // module's EEPROM calibration.
    auto range = [&](int id) {
      // A parameter that the set does not hold gives a range of 0 and so an increment of 0,
      // instead of a read through a null entry.
      if (id >= s->count || !s->entries[id]) return 0.0f;
      return s->entries[id]->max.f - s->entries[id]->min.f;
    };
    // The increments are fixed fractions of the parameter ranges: a trigger threshold range of
    // 2.54 gives steps of 0.01. For module type 30 the gate range is split into 510 steps, for
    // other types into 254.
    g_mods.thr_incr[static_cast<size_t>(m)] = range(MP_INP_THR_A) / 510.0f;
    g_mods.trig_incr[static_cast<size_t>(m)] = range(MP_TRIG_THR) / 254.0f;
    g_mods.gate_incr[static_cast<size_t>(m)] =
        range(MP_GATE_A) /
        (g_mods.mod_info[static_cast<size_t>(m)].module_type == 30 ? 510.0f : 254.0f);
  }
  g_mods.no_of_trv = g_mods.no_of_active_trv;
  if (g_mods.mod_no < 0) error("TRV_NOT_ACTIVE");
}

// Dims or enables the controls that belong to a module. The loop for an inactive module runs over
// control ids, so it relies on the ids from MAIN_TRIGGER to MAIN_EVENT_THR_B being consecutive,
// with nothing foreign between them.
void enable_module_controls(int16_t m, int16_t active) {
  if (!active) {
    for (int c = MAIN_TRIGGER; c <= MAIN_EVENT_THR_B; ++c) dim(c, 1);
    return;
  }
  for (int c : {MAIN_TRIGGER, MAIN_GATE_A, MAIN_GATE_B, MAIN_INP_THR_A, MAIN_INP_THR_B,
                MAIN_EVENT_THR_A, MAIN_EVENT_THR_B})
    dim(c, 0);
  // A module number outside the range gets type 0, which leaves the hold-off dimmed and the
  // trigger threshold enabled. Hold-off is offered for type 41 only, and type 30 has no adjustable
  // trigger threshold.
  const int type =
      (m >= 0 && m < kTrvMods) ? g_mods.mod_info[static_cast<size_t>(m)].module_type : 0;
  dim(MAIN_HOLD_OFF, type == 41 ? 0 : 1);
  dim(MAIN_TRIG_THR, type == 30 ? 1 : 0);
}

// Shows the stored parameters of module m in the main window. Increments come from the arrays
// filled by initialize_module_list, so that must have run before; a module without a parameter set
// leaves the controls unchanged.
void set_module_controls(int16_t m) {
  if (!module_set(m)) return;
  const int16_t active = static_cast<int16_t>(mod_int(m, MP_ACTIVE));
  SetCtrlVal(mp(), MAIN_ACTIVE, static_cast<int>(active));
  enable_module_controls(m, active);
  const size_t k = static_cast<size_t>(m);
  SetCtrlVal(mp(), MAIN_TRIGGER, mod_int(m, MP_TRIGGER));
  SetCtrlValPrec(mp(), MAIN_TRIG_THR, mod_val(m, MP_TRIG_THR).f);
  SetCtrlAttribute(mp(), MAIN_TRIG_THR, ATTR_INCR_VALUE, static_cast<double>(g_mods.trig_incr[k]));
  SetCtrlValPrec(mp(), MAIN_GATE_A, mod_val(m, MP_GATE_A).f);
  SetCtrlValPrec(mp(), MAIN_GATE_B, mod_val(m, MP_GATE_B).f);
  SetCtrlValPrec(mp(), MAIN_INP_THR_A, mod_val(m, MP_INP_THR_A).f);
  SetCtrlValPrec(mp(), MAIN_INP_THR_B, mod_val(m, MP_INP_THR_B).f);
  for (int c : {MAIN_GATE_A, MAIN_GATE_B})
    SetCtrlAttribute(mp(), c, ATTR_INCR_VALUE, static_cast<double>(g_mods.gate_incr[k]));
  for (int c : {MAIN_INP_THR_A, MAIN_INP_THR_B})
    SetCtrlAttribute(mp(), c, ATTR_INCR_VALUE, static_cast<double>(g_mods.thr_incr[k]));
  // The control shows 10 divided by the stored number, so 4 appears as 2.5. The lower limit of 1
  // prevents a division by zero.
  const int n = std::max(1, mod_int(m, MP_INP_HOLD));
  SetCtrlVal(mp(), MAIN_HOLD_OFF, 10.0 / n);
  SetCtrlVal(mp(), MAIN_EVENT_THR_A, static_cast<unsigned>(mod_val(m, MP_EVENT_THR_A).g));
  SetCtrlVal(mp(), MAIN_EVENT_THR_B, static_cast<unsigned>(mod_val(m, MP_EVENT_THR_B).g));
}

// Passes the run settings in g_par on to one module. MP_MODE gets 1 for meas_mode 2 and 0 for the
// other modes, and the pointers span 0 to g_par.points.
void update_module_parameters(int16_t m) {
  set_module_parameter(m, MP_MODE, par_int(g_par.meas_mode == 2 ? 1 : 0));
  TRV_set_parameter(m, TRV_ID_START_PTR, 0.0f);
  TRV_set_parameter(m, TRV_ID_END_PTR, static_cast<float>(g_par.points));
  TRV_set_parameter(m, TRV_ID_ACCUMULATE, static_cast<float>(g_par.accum));
  set_module_parameter(m, MP_COL_TIME, par_float(g_par.col_time));
  set_module_parameter(m, MP_ALL_TIME, par_float(g_par.all_time));
}

// Dims the accumulate, steps and points controls first, then enables those that the mode uses:
// points in mode 2, all three in mode 1, none in mode 0.
void enable_meas_controls() {
  dim(MAIN_ACCUM, 1);
  dim(MAIN_STEPS, 1);
  dim(MAIN_POINTS, 1);
  if (g_par.meas_mode == 2) {
    // In mode 2 the overall time is a setting, so it is read back from the program parameters and
    // the control accepts input. In the other modes it is a result and the control only indicates.
    g_par.all_time = prog_float(PR_ALL_TIME);
    SetCtrlValPrec(mp(), MAIN_ALL_TIME, g_par.all_time);
    SetCtrlAttribute(mp(), MAIN_ALL_TIME, ATTR_CTRL_MODE, VAL_HOT);
    SetCtrlAttribute(mp(), MAIN_ALL_TIME, ATTR_LABEL_TEXT, "Overall Collection Time [s]");
    dim(MAIN_POINTS, 0);
  } else {
    SetCtrlAttribute(mp(), MAIN_ALL_TIME, ATTR_CTRL_MODE, VAL_INDICATOR);
    SetCtrlAttribute(mp(), MAIN_ALL_TIME, ATTR_LABEL_TEXT, "Overall Curve Time [s]");
    // The curve time follows from the point time: 0.1 s with g_par.points at 99 gives 0.1 * 100 =
    // 10 s.
    g_par.all_time = g_par.col_time * static_cast<float>(g_par.points + 1);
    SetCtrlValPrec(mp(), MAIN_ALL_TIME, g_par.all_time);
    if (g_par.meas_mode == 1) {
      dim(MAIN_ACCUM, 0);
      dim(MAIN_STEPS, 0);
      dim(MAIN_POINTS, 0);
    }
  }
}

// Loads the main window from the program parameters and the module sets, and copies several of the
// values into g_par and g_prog on the way. The steps build on each other, so their order matters,
// above all in the calls at the end.
void initialize_meas_panel() {
  const int p = mp();
  if (g_mods.mod_no >= 0) {
    SetPanelTitle(p, g_mods.module_name[g_mods.mod_no]);
    SetCtrlAttribute(p, MAIN_GRAPH, ATTR_LABEL_TEXT, g_mods.module_name[g_mods.mod_no]);
  }
  SetCtrlVal(p, MAIN_MODE, static_cast<int>(g_par.meas_mode));
  g_par.rep_time = prog_float(PR_REP_TIME);
  SetCtrlVal(p, MAIN_REP_TIME, static_cast<double>(g_par.rep_time));
  SetCtrlVal(p, MAIN_STEPS, prog_int(PR_STEPS));
  g_prog.display_time = prog_float(PR_DIS_TIME);
  SetCtrlVal(p, MAIN_DIS_TIME, static_cast<double>(g_prog.display_time));
  g_prog.display_after_each_curve = static_cast<uint8_t>(prog_int(PR_DAES));
  SetCtrlVal(p, MAIN_DAES, static_cast<int>(g_prog.display_after_each_curve));
  SetCtrlValPrec(p, MAIN_COL_TIME, prog_float(PR_COL_TIME));
  set_time_incr(p, MAIN_COL_TIME, prog_float(PR_COL_TIME));
  SetCtrlAttribute(p, MAIN_ALL_TIME, ATTR_INCR_VALUE,
                   g_par.col_time >= 1 ? static_cast<double>(g_par.col_time) : 1.0);
  SetCtrlVal(p, MAIN_POINTS, prog_int(PR_POINTS));
  g_prog.disp_mode = g_par.meas_mode == 0 ? 1 : 0;
  if (g_prog.measure_in_progress) {
    dim(MAIN_POINTS, 1);
    dim(MAIN_MODE, 1);
    dim(MAIN_CONFIG, 1);
  } else {
    dim(MAIN_MODE, 0);
    dim(MAIN_POINTS, 0);
    dim(MAIN_CONFIG, g_par.meas_mode == 0 ? 1 : 0);
  }
  enable_meas_controls();
  g_par.repeat_cycle = static_cast<int16_t>(prog_int(PR_REPEAT));
  SetCtrlVal(p, MAIN_REPEAT, static_cast<int>(g_par.repeat_cycle));
  dim(MAIN_REP_TIME, g_par.repeat_cycle ? 0 : 1);
  dim(MAIN_REP_TIME_TEXT, g_par.repeat_cycle ? 0 : 1);
  dim(MAIN_STEPS, g_par.accum ? 0 : 1);
  SetCtrlVal(p, MAIN_ACCUM, static_cast<int>(g_par.accum));
  for (int m = 0; m < kTrvMods; ++m) {
    SetCtrlVal(p, kTrigLed[m], 0);
    if (!module_set(m)) continue;
    const size_t k = static_cast<size_t>(m);
    const int act = mod_int(m, MP_ACTIVE), en = mod_int(m, MP_ENABLE_MEAS);
    int st = 0;
    // Brings act_mod and the module count in line with each module's MP_ACTIVE parameter. A module
    // switched off is disabled for measurement, one still on but not enabled is enabled again, and
    // one newly on is enabled and counted. act_mod and the count change together and only when the
    // driver accepted the setting, so they continue to agree after a failure.
    if (g_mods.act_mod[k] && !act) {
      st = set_module_parameter(m, MP_ENABLE_MEAS, par_int(0));
      if (st == 0) {
        g_mods.act_mod[k] = 0;
        --g_mods.no_of_active_trv;
      }
    } else if (g_mods.act_mod[k] && act && !en) {
      st = set_module_parameter(m, MP_ENABLE_MEAS, par_int(1));
    } else if (!g_mods.act_mod[k] && act && trv_mod_active(m)) {
      st = set_module_parameter(m, MP_ENABLE_MEAS, par_int(1));
      if (st == 0) {
        g_mods.act_mod[k] = 1;
        ++g_mods.no_of_active_trv;
      }
    }
    // A refused setting is reported by its symbol, and the loop goes on with the next module.
    if (st < 0) error(driver_error_name(st));
  }
  if (g_mods.mod_no >= 0) {
    SetCtrlVal(p, MAIN_MODULE, static_cast<int>(g_mods.mod_no));
    set_module_controls(g_mods.mod_no);
  }
  SetCtrlAttribute(p, MAIN_DEV_LED_1, ATTR_VISIBLE, 0);
  SetCtrlAttribute(p, MAIN_DEV_LED_2, ATTR_VISIBLE, 0);
  if (!g_step.stepping_used) {
    dim(MAIN_STEPPING, 1);
  } else {
    dim(MAIN_STEPPING, 0);
    // stepping_used is a bit mask of devices: 1 lights the first lamp, 2 the second, and 3 lights
    // both.
    if (g_step.stepping_used & 1) SetCtrlAttribute(p, MAIN_DEV_LED_1, ATTR_VISIBLE, 1);
    if (g_step.stepping_used & 2) SetCtrlAttribute(p, MAIN_DEV_LED_2, ATTR_VISIBLE, 1);
  }
  SetCtrlVal(p, MAIN_RTIME_LED, 0);
  initialize_meas_bar(0);
  // This comes before the graph attributes because it creates the rate indicators. set_y_axis,
  // called from set_2dgraph_attributes, skips indicators that do not exist and would leave new
  // ones without their scale.
  set_display_mode(g_prog.disp_mode);
  set_2dgraph_attributes(0, p);
  set_x_axis(p, MAIN_GRAPH);
  display_trv_status();
}

// Points each trace at its block in the module's buffer. Call it again after a change of layout,
// curve or buffer, because the traces keep raw pointers that do not follow such changes.
void update_trace_attributes() {
  for (auto& t : g_mem.traces) {
    if (t.curve > g_par.max_curve) t.curve = g_par.max_curve;
    t.valid = 0;
    // The pointers are cleared before the checks, so a trace rejected below cannot keep an address
    // from an earlier layout.
    t.data = t.time = nullptr;
    if (t.module < 0 || t.module >= kTrvMods || !trv_mod_active(t.module) || t.curve < 1 ||
        t.curve > g_par.max_curve)
      continue;
    uint32_t* b = g_mem.trv_buffer[static_cast<size_t>(t.module)].get();
    if (!b) continue;
    // Channel 1 starts kTrvChanB values after channel 0, and curves follow one another in blocks.
    // With a block length of 256, curve 3 of channel 1 starts at kTrvChanB + 512. A block that
    // would run past the buffer is refused as a whole.
    const int32_t i = t.channel * kTrvChanB + (t.curve - 1) * g_par.block_length;
    if (i < 0 || i + g_par.block_length > kTrvBufferValues) continue;
    t.data = b + i;
    // The second half of a block holds the event times; prepare_event_data reads them as floats
    // beside the counts in the first half.
    t.time = b + i + g_par.block_length / 2;
    if (g_par.meas_mode == 2) {
      // Each module owns max_block entries, two per curve. With max_block 8, module 1, curve 2 and
      // channel 1 use entry 8 + 2 + 1 = 11.
      const size_t blk =
          static_cast<size_t>(t.module * g_par.max_block + (t.curve - 1) * 2 + t.channel);
      if (blk < g_mem.block_info.size() && g_mem.block_info[blk])
        t.events = static_cast<uint16_t>(g_mem.block_info[blk]->events);
    }
  }
}

// Labels the rate indicators. Indicator k belongs to the k-th active trace, not to trace k: if
// traces 0 and 2 are active, they use indicators 0 and 1. set_display_mode and display_all_traces
// count the same way and must stay in step.
void set_trace_text() {
  int k = 0;
  for (auto& t : g_mem.traces) {
    if (k >= g_mem.no_of_active_traces || k >= kTrvTraces) break;
    if (!t.active) continue;
    if (g_ui.rate_ind[k] > 0) SetCtrlAttribute(mp(), g_ui.rate_ind[k], ATTR_LABEL_TEXT, t.legend);
    ++k;
  }
}

// Moves cursor coordinates that lie outside the graph's range, or on its edge, back to default
// places. cur2d holds x and y in turn, so on an x axis from 0 to 10 the defaults are 2.5, 7.5 and
// 5.
void initialize_disp2d_cursors() {
  int xm = 0, ym = 0;
  double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
  if (mp() > 0) GetAxisRange(mp(), MAIN_GRAPH, &xm, &x0, &x1, &ym, &y0, &y1);
  double* c = g_prog.cur2d;
  const double f[6] = {0.25, 0.2, 0.75, 0.8, 0.5, 0.5};
  for (int i = 0; i < 6; ++i) {
    const bool isx = (i % 2) == 0;
    const double lo = isx ? x0 : y0, hi = isx ? x1 : y1;
    // Written as a negated test so that a value that is not a number also fails it and is
    // replaced.
    if (!(c[i] > lo && c[i] < hi)) c[i] = lo + (hi - lo) * f[i];
  }
}

// Fills a display record from the display parameters and the visible axis range.
// set_axes_attributes must have run before, or the x scale belongs to old settings.
void update_display_attributes(TrvDispAttr* r) {
  const TrvAxes& a = g_mem.axes;
  r->points = a.vpoints;
  r->ymax = static_cast<uint32_t>(disp_int(DI_MAXCNT));
  r->ymin_log = static_cast<uint32_t>(disp_int(DI_LBLINE));
  r->ymin_lin = static_cast<uint32_t>(disp_int(DI_BLINE));
  r->yscale = static_cast<int16_t>(disp_int(DI_SCALE));
  r->plot_style = static_cast<int16_t>(disp_int(DI_TRSTYL));
  r->point_style = static_cast<int16_t>(disp_int(DI_PSTYLE));
  r->point_freq = static_cast<int16_t>(disp_int(DI_PFREQ));
  r->init_x = a.vstart;
  if (g_par.meas_mode == 2)
    r->x_incr = g_par.col_time;
  else if (a.vpoints > 1)
    r->x_incr = (a.vend - a.vstart) / (a.vpoints - 1);
  r->y_gain = 1.0;
}

void invalidate_traces() {
  // Active traces are drawn anew, event traces from their events again.
  for (auto& t : g_mem.traces) {
    // The plot handle is kept on purpose: display_all_traces needs it to delete the old plot
    // before it draws the new one.
    if (!t.active) continue;
    t.valid = 0;
    t.plot_points = 0;
    t.events_done = 0;
  }
}

// ---- status line and lamps ----

void display_trv_status() {
  char* s = g_prog.status_text;
  const size_t n = sizeof g_prog.status_text;
  const int old_flag = g_prog.disp_status;
  (void)old_flag;
  g_prog.disp_status = 0;
  int k = 0;
  // During a run the line follows system_status, and the early returns leave the previous text
  // standing. Between runs the text is chosen from the flags further down.
  if (g_prog.measure_in_progress) {
    const int st = g_prog.system_status;
    if (st == 200 || st == 0x1000) {
      std::snprintf(s, n, "Measurement finished");
    } else if (st == 0x1100 || st == 0x1200 || st == 0x1300 || st == 0x1400) {
      if (!g_prog.wait_status) return;
      s[0] = '\0';
      // A stepping wait takes precedence when both bits are set. The sweep number is added only
      // when the repeat bit is set.
      if (g_prog.wait_status & 2) {
        append(s, n, "Waiting - stepping action");
      } else if (g_prog.wait_status & 1) {
        append(s, n, "Waiting for repeat");
        // stoptime serves as the current time: with a repeat time of 10 s and 4 s passed since
        // reptime, 6.0 s are shown. Nothing is added once the time is over.
        const double left = g_par.rep_time - (g_prog.stoptime - g_prog.reptime);
        if (left > 0) append(s, n, ", time left %.1fsec", left);
      }
      run_pieces(s, n, (g_prog.wait_status & 1) != 0);
    } else if (st == 330 || st == 340 || st == 400 || st == 777) {
      bool collecting = true;
      // Only states 330 and 340 can report a wait for the trigger or the external hardware; 400
      // and 777 go straight to the collecting text.
      if ((st == 330 || st == 340) && g_prog.trigger_flip_flop == 2) {
        collecting = false;
        if (st == 330) {
          bool ext = false;
          for (int m = 0; m < kTrvMods; ++m)
            if (trv_mod_active(m) && g_prog.ext_disable[static_cast<size_t>(m)]) ext = true;
          std::snprintf(s, n, "%s",
                        ext ? "External hardware not ready for arming" : "Waiting for trigger");
        } else {
          std::snprintf(s, n, "Collection disabled by external hardware");
        }
      }
      if (collecting) {
        if (g_step.stepping_in_progress) {
          std::snprintf(s, n, "Waiting - stepping action at start");
        } else if (!g_prog.all_triggered) {
          return;
        } else {
          s[0] = '\0';
          if (g_par.meas_mode == 2) {
            if (g_prog.events_collected) {
              append(s, n, " %d events collected", g_prog.events_collected);
              if (g_mods.no_of_active_trv > 1) append(s, n, " in module %d ", g_prog.events_mod_no);
            } else {
              append(s, n, "Waiting for events");
            }
          } else {
            append(s, n, "Collecting data");
          }
          if (g_prog.meas_points) {
            append(s, n, ", point %d", g_prog.act_point + 1);
            const double left = g_par.col_time - (g_prog.stoptime - g_prog.starttime);
            // The remaining time is shown only for point times of at least 1 s. Further down, the
            // curve or sweep time is left out while points are measured one by one, so at most one
            // remaining time appears.
            if (g_par.col_time >= 1.0f && left > 0) append(s, n, ", point time left %.1fsec", left);
          }
          if (g_par.accum && g_par.accu_steps) append(s, n, ", sweep %d", g_par.act_step + 1);
          if (g_par.no_of_meas_curves > 1)
            append(s, n, ", curve %d", g_prog.act_curve + 2 - g_par.meas_curve);
          if (g_par.repeat_cycle && g_par.cycles > 0)
            append(s, n, ", cycle %d", g_prog.act_cycle + 1);
          const double left = g_par.all_time - (g_prog.stoptime - g_prog.starttime);
          if (g_par.all_time >= 1.0f && !g_prog.meas_points && left > 0)
            append(s, n,
                   (g_par.accum && g_par.accu_steps) ? ", sweep time left %.1fsec"
                                                     : ", curve time left %.1fsec",
                   left);
        }
      }
    } else {
      return;
    }
    // A run's line is rewritten on every call and has kind 0, which no text
    // between runs has: the first text after the run is always written. (A
    // count of the run's rewrites could meet the kind of that text and leave
    // the run's last line standing.)
    g_prog.status_type = 0;
    if (mp() > 0) ResetTextBox(mp(), MAIN_STATUS, s);
    return;
  }
  // The first matching case wins: missing data comes before file data, then a user break, an
  // overflow and the normal texts. k is the kind of the text, and the text box is rewritten only
  // when the kind changes or is 7.
  if (!g_prog.measure_data_available) {
    if (g_prog.status_type != 6) std::snprintf(s, n, "Nothing to display");
    k = 6;
  } else if (g_prog.data_from_file && std::strstr(s, g_mem.data_name) && g_mem.data_name[0] &&
             g_prog.status_type == 7) {
    k = 1;
    return;
  } else if (g_prog.data_from_file) {
    std::snprintf(s, n, "Displaying data from file %s", g_mem.data_name);
    k = 7;
  } else if (g_prog.user_break) {
    std::snprintf(s, n, "User break ");
    run_pieces(s, n, true);
    if (g_par.meas_mode == 2) {
      append(s, n, ",");
      event_summary(s, n);
    }
    k = 2;
  } else if (g_prog.overflow_occured) {
    std::snprintf(s, n, "Overflow occured");
    k = 3;
  } else if (g_par.meas_mode == 2) {
    s[0] = '\0';
    event_summary(s, n);
    k = 4;
  } else if (hardware) {
    std::snprintf(s, n, "Displaying data");
    k = 4;
  } else {
    std::snprintf(s, n, "Displaying simulated data");
    k = 5;
  }
  // Another file's data (kind 7 again, the same file returned above) name
  // the new file.
  if (k != g_prog.status_type || k == 7) {
    if (mp() > 0) ResetTextBox(mp(), MAIN_STATUS, s);
    g_prog.status_type = k;
  }
}

void display_led_state() {
  if (g_prog.measure_in_progress) {
    for (int m = 0; m < kTrvMods; ++m) {
      if (!trv_mod_active(m)) continue;
      // Once all_triggered is set, each active module's lamp is lit. Before that a lamp shows its
      // own flag, which is cleared after reading, so the lamp goes out on the next call unless the
      // flag has been set again.
      int v = g_prog.all_triggered ? 1 : g_prog.triggered[static_cast<size_t>(m)];
      g_prog.triggered[static_cast<size_t>(m)] = 0;
      SetCtrlVal(mp(), kTrigLed[m], v);
    }
    SetCtrlVal(mp(), MAIN_RTIME_LED, g_prog.rtime_expired);
    return;
  }
  // Between runs the lamps are cleared once; led_cleared spares the later calls the same work
  // until it is set back to 0.
  if (!g_prog.led_cleared) {
    g_prog.led_cleared = 1;
    SetCtrlVal(mp(), MAIN_RTIME_LED, 0);
    for (int c : kTrigLed) SetCtrlVal(mp(), c, 0);
  }
}

// ---- display ----

void set_display_mode(int mode) {
  const int p = mp();
  if (p <= 0) return;
  // Mode 0 shows curves: the grid setting applies again and the rate controls are hidden but kept,
  // so a later change of mode can use them again.
  if (mode == 0) {
    if (disp_int(DI_GRID)) SetCtrlAttribute(p, MAIN_GRAPH, ATTR_XGRID_VISIBLE, 1);
    if (!g_prog.measure_in_progress) dim_item(MEASBAR_DISPLAY_DPAR, 0);
    for (int i = 0; i < kTrvTraces; ++i) {
      if (g_ui.rate_ind[i] > 0) SetCtrlAttribute(p, g_ui.rate_ind[i], ATTR_VISIBLE, 0);
      if (g_ui.rate_num[i] > 0) SetCtrlAttribute(p, g_ui.rate_num[i], ATTR_VISIBLE, 0);
    }
    SetCtrlAttribute(p, MAIN_RATE_BAND, ATTR_VISIBLE, 0);
    SetCtrlAttribute(p, MAIN_RATE_TEXT, ATTR_VISIBLE, 0);
    return;
  }
  dim_item(MEASBAR_DISPLAY_DPAR, 1);
  // The call below removes the graph's plots altogether, so the stored handles are set to 0 here;
  // otherwise display_all_traces would later try to delete plots that are gone.
  for (auto& t : g_mem.traces) {
    t.valid = 0;
    t.plot = 0;
  }
  DeleteGraphPlot(p, MAIN_GRAPH, -1, VAL_IMMEDIATE_DRAW);
  int W = 0, H = 0, PT = 0, GT = 0, GH = 0;
  GetCtrlAttribute(p, MAIN_GRAPH, ATTR_PLOT_AREA_WIDTH, &W);
  GetCtrlAttribute(p, MAIN_GRAPH, ATTR_PLOT_AREA_HEIGHT, &H);
  GetCtrlAttribute(p, MAIN_GRAPH, ATTR_PLOT_AREA_TOP, &PT);
  GetCtrlAttribute(p, MAIN_GRAPH, ATTR_TOP, &GT);
  GetCtrlAttribute(p, MAIN_GRAPH, ATTR_HEIGHT, &GH);
  int PL = 0, GL = 0;
  GetCtrlAttribute(p, MAIN_GRAPH, ATTR_PLOT_AREA_LEFT, &PL);
  GetCtrlAttribute(p, MAIN_GRAPH, ATTR_LEFT, &GL);
  // The band covers the strip of the graph control below the plot area. With a control height of
  // 400, a plot top of 20 and a plot height of 340, it is 400 - 362 = 38 high.
  SetCtrlAttribute(p, MAIN_RATE_BAND, ATTR_HEIGHT, std::max(1, GH - (PT + H + 2)));
  SetCtrlAttribute(p, MAIN_RATE_BAND, ATTR_TOP, GT + PT + H + 2);
  SetCtrlAttribute(p, MAIN_RATE_TEXT, ATTR_TOP, GT + PT + H + 6);
  SetCtrlAttribute(p, MAIN_GRAPH, ATTR_XGRID_VISIBLE, 0);
  // The indicators stand one eighth of the plot width apart and start at the middle, moved left by
  // Q when there are three or more. For a width of 800 and four traces, S is 100 and Q is 100, so
  // they start at 300, 400, 500 and 600 within the plot.
  const int S = W / 8;
  const int P = std::clamp(g_mem.no_of_active_traces, 0, kTrvTraces);
  const int Q = P < 3 ? 0 : S * ((P - 1) / 2);
  const int L0 = GL + PL + W / 2 - Q;
  const int T = PT + GT + 1;
  g_ui.rate_ind[0] = MAIN_RATE;
  g_ui.rate_num[0] = MAIN_RATE_LOG;
  SetCtrlAttribute(p, MAIN_RATE, ATTR_LEFT, L0);
  SetCtrlAttribute(p, MAIN_RATE, ATTR_TOP, T);
  SetCtrlAttribute(p, MAIN_RATE, ATTR_HEIGHT, std::max(1, H));
  SetCtrlAttribute(p, MAIN_RATE, ATTR_VISIBLE, P > 0 ? 1 : 0);
  int rt = 0, rl = 0, rh = 0, rw = 0;
  GetCtrlBoundingRect(p, MAIN_RATE, &rt, &rl, &rh, &rw);
  const int readout_top = T + std::max(0, H - 24), readout_left = L0;
  SetCtrlAttribute(p, MAIN_RATE_LOG, ATTR_LEFT, readout_left);
  SetCtrlAttribute(p, MAIN_RATE_LOG, ATTR_TOP, readout_top);
  for (int i = 1; i < kTrvTraces; ++i) {
    // Indicator 0 is the panel's own control and is never discarded. The others are copies, made
    // when first needed and reused afterwards. Those beyond the active traces are discarded and
    // their ids set to 0, which the other functions take as absent.
    if (i < P) {
      if (g_ui.rate_ind[i] <= 0)
        g_ui.rate_ind[i] = DuplicateCtrl(p, MAIN_RATE, p, "", T, L0 + i * S);
      if (g_ui.rate_num[i] <= 0)
        g_ui.rate_num[i] =
            DuplicateCtrl(p, MAIN_RATE_LOG, p, "", readout_top, readout_left + i * S);
      SetCtrlAttribute(p, g_ui.rate_ind[i], ATTR_LEFT, L0 + i * S);
      SetCtrlAttribute(p, g_ui.rate_ind[i], ATTR_TOP, T);
      SetCtrlAttribute(p, g_ui.rate_ind[i], ATTR_HEIGHT, std::max(1, H));
      SetCtrlAttribute(p, g_ui.rate_ind[i], ATTR_VISIBLE, 1);
      SetCtrlAttribute(p, g_ui.rate_num[i], ATTR_LEFT, readout_left + i * S);
    } else {
      if (g_ui.rate_ind[i] > 0) DiscardCtrl(p, g_ui.rate_ind[i]);
      if (g_ui.rate_num[i] > 0) DiscardCtrl(p, g_ui.rate_num[i]);
      g_ui.rate_ind[i] = g_ui.rate_num[i] = 0;
    }
  }
  int j = 0;
  for (auto& t : g_mem.traces) {
    if (j >= P) break;
    if (!t.active) continue;
    SetCtrlAttribute(p, g_ui.rate_ind[j], ATTR_LABEL_TEXT, t.legend);
    SetCtrlAttribute(p, g_ui.rate_num[j], ATTR_TEXT_COLOR, static_cast<int>(t.rgb));
    ++j;
  }
}

void set_x_axis(int panel, int graph) {
  const TrvAxes& a = g_mem.axes;
  // Another panel (the 2D window) with a time axis of a few ns: the last
  // point gets its width on the axis, and the decimals follow the zoom level.
  const bool short_axis = panel != mp() && a.vend < 2e-8;
  SetCtrlAttribute(panel, graph, ATTR_XNAME, a.title);
  SetCtrlAttribute(panel, graph, ATTR_XPRECISION,
                   short_axis ? disp2d_xprecision() : static_cast<int>(a.precision));
  SetCtrlAttribute(panel, graph, ATTR_XENG_UNITS, static_cast<int>(a.eng_units));
  SetCtrlAttribute(panel, graph, ATTR_XFORMAT,
                   a.format == kFmtSci ? VAL_SCIENTIFIC_FORMAT : VAL_FLOATING_PT_FORMAT);
  // One point spans no range, so the divisions and the range on the graph stay as they are.
  if (a.vpoints == 1) return;
  // Up to ten points get one division per interval, so 5 points give 4 divisions; more points
  // always give 10.
  SetCtrlAttribute(panel, graph, ATTR_XDIVISIONS,
                   a.vpoints <= 10 ? std::max(1, a.vpoints - 1) : 10);
  double xmax = a.vend;
  if (short_axis && a.vpoints > 0) xmax = a.vend + (a.vend - a.vstart) / a.vpoints;
  // An empty or reversed range is widened to 1, because the axis needs an upper end above its
  // start.
  if (xmax <= a.vstart) xmax = a.vstart + 1.0;
  SetAxisRange(panel, graph, VAL_MANUAL, a.vstart, xmax, VAL_NO_CHANGE, 0.0, 0.0);
}

// Sets the vertical scale of a graph and, on the main window in rate mode, also that of the rate
// indicators, so both follow the same limits.
void set_y_axis(int panel, int graph) {
  const int log = disp_int(DI_SCALE);
  SetCtrlAttribute(panel, graph, ATTR_YMAP_MODE, log ? VAL_LOG : VAL_LINEAR);
  // The limits are stored as int but mean unsigned counts; without the cast, values above
  // 2147483647 would turn negative.
  double ymax = static_cast<unsigned>(disp_int(DI_MAXCNT));
  double ymin = static_cast<unsigned>(disp_int(log ? DI_LBLINE : DI_BLINE));
  // Zero has no logarithm, so a logarithmic scale starts at 1 or higher. The next line then keeps
  // the upper limit above the lower one.
  if (log && ymin < 1) ymin = 1;
  if (ymin >= ymax) ymax = ymin + 1;
  // A range of fewer than 8 counts gets one division per count, so the grid lines fall on whole
  // numbers.
  if (ymax - ymin < 8)
    SetCtrlAttribute(panel, graph, ATTR_YDIVISIONS, static_cast<int>(ymax - ymin));
  SetAxisRange(panel, graph, VAL_NO_CHANGE, 0.0, 0.0, VAL_MANUAL, ymin, ymax);
  if (ymax <= 100000) {
    SetCtrlAttribute(panel, graph, ATTR_YFORMAT, VAL_FLOATING_PT_FORMAT);
    SetCtrlAttribute(panel, graph, ATTR_YPRECISION, 0);
  } else {
    // Large limits are written in full only when the lower limit itself has many digits. From 0 to
    // 1000000 p becomes 2, giving scientific notation with two decimals; from 2000000 to 2000101 p
    // is 6, giving plain numbers without decimals.
    const double d = ymax - ymin - 1;
    int p = static_cast<int>(
        std::min(std::trunc(11 - std::log10(std::max(d, 1.0))), std::trunc(std::log10(ymin + 1))));
    p = std::max(p, 2);
    SetCtrlAttribute(panel, graph, ATTR_YFORMAT,
                     p > 4 ? VAL_FLOATING_PT_FORMAT : VAL_SCIENTIFIC_FORMAT);
    SetCtrlAttribute(panel, graph, ATTR_YPRECISION, p > 4 ? 0 : p);
  }
  if (g_prog.disp_mode == 1 && panel == mp()) {
    for (int i = 0; i < kTrvTraces; ++i) {
      if (g_ui.rate_ind[i] <= 0) continue;
      if (!log) {
        SetCtrlAttribute(panel, g_ui.rate_num[i], ATTR_VISIBLE, 0);
        SetCtrlAttribute(panel, g_ui.rate_ind[i], ATTR_MIN_VALUE, ymin);
        SetCtrlAttribute(panel, g_ui.rate_ind[i], ATTR_MAX_VALUE, ymax);
      } else {
        SetCtrlAttribute(panel, g_ui.rate_num[i], ATTR_VISIBLE, 1);
        // In logarithmic mode the indicators carry log10 of the count, so limits of 1 and 100000
        // become 0 and 5. The number beside each indicator shows the count itself.
        SetCtrlAttribute(panel, g_ui.rate_ind[i], ATTR_MIN_VALUE, std::log10(ymin));
        SetCtrlAttribute(panel, g_ui.rate_ind[i], ATTR_MAX_VALUE, std::log10(ymax));
        SetCtrlVal(panel, g_ui.rate_ind[i], 0.0);
      }
    }
  }
}

void set_2dgraph_attributes(int, int panel) {
  SetCtrlAttribute(panel, MAIN_GRAPH, ATTR_PLOT_BGCOLOR, DOSColorToRGB(disp_int(DI_GCOL_B)));
  SetCtrlAttribute(panel, MAIN_GRAPH, ATTR_GRID_COLOR, DOSColorToRGB(disp_int(DI_GCOL_F)));
  const int grid = disp_int(DI_GRID) ? 1 : 0;
  // The vertical grid lines belong to the time axis, so they stay off in rate mode whatever the
  // grid setting is.
  SetCtrlAttribute(panel, MAIN_GRAPH, ATTR_XGRID_VISIBLE, g_prog.disp_mode == 0 ? grid : 0);
  SetCtrlAttribute(panel, MAIN_GRAPH, ATTR_YGRID_VISIBLE, grid);
  set_y_axis(panel, MAIN_GRAPH);
}

// Converts the events of a trace into points for PlotXY, with zeros in the gaps between events. It
// continues after the events already converted, returns -1 when memory runs out, and returns 0
// otherwise, also when there is nothing to draw.
int prepare_event_data(TrvTrace* t) {
  const int n = t->events;
  if (n <= 0 || !t->time || g_par.col_time <= 0) return 0;
  const float* tm = reinterpret_cast<const float*>(t->time);
  const uint32_t* c = t->data;
  const double ct = g_par.col_time;
  // K is the number of whole collection intervals up to the last event. If it equals the number of
  // events, they are copied one to one without looking for gaps.
  const long K = static_cast<long>(std::trunc(tm[n - 1] / ct));
  if (K <= 0) return 0;
  auto grow = [&](size_t need) -> bool {
    // The arrays only grow, and resizing keeps the points already converted, which the continued
    // conversion below relies on.
    if (t->plot_x.size() >= need && t->plot_y.size() >= need) return true;
    try {
      t->plot_x.resize(need);
      t->plot_y.resize(need);
    } catch (...) {
      return false;
    }
    t->plot_capacity = static_cast<uint32_t>(need);
    return true;
  };
  if (K == n) {
    if (!grow(std::max<size_t>(static_cast<size_t>(g_par.block_length), static_cast<size_t>(n))))
      return -1;
    if (t->events_done == static_cast<uint32_t>(n)) return 0;
    for (int i = 0; i < n; ++i) {
      t->plot_x[static_cast<size_t>(i)] = tm[i];
      t->plot_y[static_cast<size_t>(i)] = c[i];
    }
    t->plot_points = t->events_done = static_cast<uint32_t>(n);
    return 0;
  }
  if (t->events_done == static_cast<uint32_t>(n)) return 0;
  // More converted events than the trace now has means that the data were replaced, so the
  // conversion starts again from the first event.
  if (t->events_done == 0 || t->events_done > static_cast<uint32_t>(n)) {
    t->plot_points = 0;
    t->events_done = 0;
  }
  // Up to three points per event still to convert.
  const size_t need = t->plot_points + 3u * (static_cast<size_t>(n) - t->events_done);
  if (!grow(std::max(need, static_cast<size_t>(g_par.block_length)))) return -1;
  // Without an earlier event the first gap is measured from time 0.
  double prev = t->events_done ? tm[t->events_done - 1] : 0.0;
  size_t k = t->plot_points;
  for (int i = static_cast<int>(t->events_done); i < n; ++i) {
    // The gap is rounded to whole intervals. With an interval of 1 s, events at 2 and 6 give g =
    // 4: zeros go in at 3 and 5, so the line drops and rises steeply. A gap of 2 needs just one
    // zero, since both places coincide.
    const long g = std::lround((tm[i] - prev) / ct);
    if (g > 1) {
      t->plot_x[k] = static_cast<float>(prev + ct);
      t->plot_y[k++] = 0;
      if (g >= 3) {
        t->plot_x[k] = static_cast<float>(tm[i] - ct);
        t->plot_y[k++] = 0;
      }
    }
    t->plot_x[k] = tm[i];
    t->plot_y[k++] = c[i];
    prev = tm[i];
  }
  t->plot_points = static_cast<uint32_t>(k);
  t->events_done = static_cast<uint32_t>(n);
  return 0;
}

// Draws one trace and stores its plot handle. It does nothing while the trace still has a plot, so
// the caller must delete the old plot and set the handle to 0 first.
void display_2D_trace(TrvTrace* t, int panel, int graph) {
  if (t->plot > 0) return;
  const TrvDispAttr& r = g_mem.disp2d_attr[std::clamp<int>(g_prog.zoomlevel, 0, 7)];
  // Trace style 3 of the display parameters is the fat line.
  const int style = r.plot_style == 3 ? VAL_FAT_LINE : r.plot_style;
  int h = 0;
  if (g_par.meas_mode == 2) {
    if (t->plot_points > 0)
      h = PlotXY(panel, graph, t->plot_x.data(), t->plot_y.data(), static_cast<int>(t->plot_points),
                 VAL_FLOAT, VAL_UNSIGNED_INTEGER, style, r.point_style, r.line_style, r.point_freq,
                 static_cast<int>(t->rgb));
  } else {
    // The count is limited to the block length, so the plot does not read past the trace's own
    // block into the next one.
    const int count = std::min(r.points, g_par.block_length > 0 ? g_par.block_length : r.points);
    h = PlotWaveform(panel, graph, t->data, count, VAL_UNSIGNED_INTEGER, r.y_gain, 0.0, r.init_x,
                     r.x_incr, style, r.point_style, r.line_style, r.point_freq,
                     static_cast<int>(t->rgb));
  }
  t->panel = panel;
  t->control = graph;
  if (h < 0) {
    DeleteGraphPlot(panel, graph, -1, VAL_IMMEDIATE_DRAW);
    t->plot = 0;
    error("DISP_CURVE");
    return;
  }
  t->plot = h;
}

// Draws the traces whose valid flag is 0, as curves or as rate readings depending on disp_mode.
// Call invalidate_traces first to force a full redraw.
void display_all_traces() {
  if (!g_prog.measure_data_available || mp() <= 0) return;
  const int p = mp();
  if (g_prog.disp_mode == 0) {
    int old_cursor = -1;
    if (g_prog.change_mouse_cursor) {
      GetMouseCursor(&old_cursor);
      SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    }
    // Refreshing is off while plots are exchanged, so the graph is redrawn once at the end instead
    // of flickering through each step.
    SetCtrlAttribute(p, MAIN_GRAPH, ATTR_REFRESH_GRAPH, 0);
    for (auto& t : g_mem.traces) {
      if (t.active && trace_usable(t)) {
        if (t.valid) continue;
        if (t.plot > 0) DeleteGraphPlot(p, MAIN_GRAPH, t.plot, VAL_DELAYED_DRAW);
        t.plot = 0;
        // A trace whose conversion fails stays invalid and is tried again on the next call.
        if (g_par.meas_mode == 2 && t.events > 0 && prepare_event_data(&t) < 0) continue;
        display_2D_trace(&t, p, MAIN_GRAPH);
        t.valid = 1;
      } else {
        // A trace that was switched off or lost its data also loses its plot.
        if (t.plot > 0) DeleteGraphPlot(p, MAIN_GRAPH, t.plot, VAL_DELAYED_DRAW);
        t.plot = 0;
        t.valid = 0;
      }
    }
    SetCtrlAttribute(p, MAIN_GRAPH, ATTR_REFRESH_GRAPH, 1);
    if (g_prog.change_mouse_cursor) SetMouseCursor(old_cursor);
    return;
  }
  const int log = disp_int(DI_SCALE);
  int j = 0;
  for (auto& t : g_mem.traces) {
    if (j >= kTrvTraces || j >= g_mem.no_of_active_traces) break;
    if (!t.active) continue;
    const int ind = g_ui.rate_ind[j], num = g_ui.rate_num[j];
    // The slot is counted before the trace may be skipped, so the traces after it keep their own
    // indicators.
    ++j;
    if (t.valid || ind <= 0) continue;
    // A trace without usable data shows 0 instead of its last rate.
    uint32_t c = 0;
    if (trace_usable(t) && g_mem.mod_data[t.module][t.channel & 1])
      c = g_mem.mod_data[t.module][t.channel & 1][0];
    const int fmt = c > 100000 ? VAL_SCIENTIFIC_FORMAT : VAL_FLOATING_PT_FORMAT;
    if (!log) {
      SetCtrlAttribute(p, ind, ATTR_FORMAT, fmt);
      SetCtrlVal(p, ind, static_cast<double>(c));
    } else {
      SetCtrlAttribute(p, num, ATTR_FORMAT, fmt);
      // A count of 1000 sets the indicator to 3. Zero has no logarithm and is shown as 0.
      SetCtrlVal(p, ind, c ? std::log10(static_cast<double>(c)) : 0.0);
      SetCtrlVal(p, num, static_cast<double>(c));
    }
    t.valid = 1;
  }
}

// ---- menu state ----

void initialize_meas_bar(int situation) {
  const int bar = mb();
  if (bar <= 0) return;
  // On a small screen the large window size is dimmed and the size menu stays enabled; otherwise
  // the menu is available only in situation 0.
  const bool small_screen = g_ui.screen_width < 1000 || g_ui.screen_height < 740;
  if (small_screen) {
    dim_item(MEASBAR_DISPLAY_SIZE_SUBMENU_LARGE, 1);
    dim_item(MEASBAR_DISPLAY_SIZE, 0);
  } else {
    dim_item(MEASBAR_DISPLAY_SIZE, situation != 0 ? 1 : 0);
  }
  SetMenuBarAttribute(bar, MEASBAR_DISPLAY_SIZE_SUBMENU_LARGE, ATTR_CHECKED,
                      g_ui.panel_width == 1024 && g_ui.panel_height == 740 ? 1 : 0);
  SetMenuBarAttribute(bar, MEASBAR_DISPLAY_SIZE_SUBMENU_SMALL, ATTR_CHECKED,
                      g_ui.panel_width == 640 && g_ui.panel_height == 460 ? 1 : 0);
  // Situation 1 dims the run, file, test and adjust entries and turns Exit into Return. Situation
  // 0 restores the names and sets the entries by whether a run is in progress. Other values change
  // nothing beyond the size entries above.
  if (situation == 1) {
    for (int id :
         {MEASBAR_MEAS_START, MEASBAR_MEAS_SCAN, MEASBAR_DISPLAY_DIS2D, MEASBAR_MEAS_STOP,
          MEASBAR_FILE_LOAD, MEASBAR_FILE_SAVE, MEASBAR_MODULES_CTEST, MEASBAR_SETUP_ADJUST})
      dim_item(id, 1);
    dim_item(MEASBAR_DISPLAY_DPAR, 0);
    SetMenuBarAttribute(bar, MEASBAR_EXIT_EXIT, ATTR_ITEM_NAME, "Return");
    SetMenuBarAttribute(bar, MEASBAR_EXIT, ATTR_MENU_NAME, "Return");
    dim_item(MEASBAR_DISPLAY_PROC, g_par.meas_mode == 2 ? 1 : 0);
    return;
  }
  if (situation != 0) return;
  SetMenuBarAttribute(bar, MEASBAR_EXIT_EXIT, ATTR_ITEM_NAME, "Exit");
  SetMenuBarAttribute(bar, MEASBAR_EXIT, ATTR_MENU_NAME, "Exit");
  dim_item(MEASBAR_FILE_LOAD, 0);
  dim_item(MEASBAR_FILE_SAVE, 0);
  if (!g_prog.measure_in_progress) {
    // A start needs at least one active module and no stepping still under way.
    const bool can_start =
        g_mods.no_of_active_trv > 0 && (!g_step.stepping_used || !g_step.stepping_in_progress);
    dim_item(MEASBAR_MEAS_START, can_start ? 0 : 1);
    dim_item(MEASBAR_MEAS_SCAN, 1);
    dim_item(MEASBAR_MEAS_STOP, 1);
    for (int id :
         {MEASBAR_SETUP_ADJUST, MEASBAR_SETUP_DEVICE, MEASBAR_MODULES_CTEST, MEASBAR_EXIT_EXIT})
      dim_item(id, 0);
    dim_item(MEASBAR_DISPLAY_DPAR, g_prog.disp_mode == 0 ? 0 : 1);
    for (int id : {MEASBAR_FILE_CONVERT, MEASBAR_SETUP_OPTIONS, MEASBAR_DISPLAY_DIS2D})
      dim_item(id, 0);
    dim_item(MEASBAR_DISPLAY_PROC, 1);
    SetCtrlVal(mp(), MAIN_MEASURING, 0);
  } else {
    for (int id :
         {MEASBAR_SETUP_DEVICE, MEASBAR_EXIT_EXIT, MEASBAR_MEAS_START, MEASBAR_DISPLAY_DPAR,
          MEASBAR_SETUP_ADJUST, MEASBAR_FILE_CONVERT, MEASBAR_SETUP_OPTIONS})
      dim_item(id, 1);
    // A layout change under a running measurement writes outside the buffer.
    dim_item(MEASBAR_FILE_LOAD, 1);
    dim_item(MEASBAR_MODULES_CTEST, 1);
    // Scan needs the curve display, mode 1 and a device that is both in use and set to step after
    // each point: masks 3 and 2 share bit 2 and allow it, masks 1 and 2 do not.
    const bool scan = g_prog.disp_mode == 0 && g_par.meas_mode == 1 &&
                      (g_step.stepping_used & g_par.stepping_after_each_point) != 0;
    dim_item(MEASBAR_MEAS_SCAN, scan ? 0 : 1);
    dim_item(MEASBAR_MEAS_STOP, 0);
    SetCtrlVal(mp(), MAIN_MEASURING, 1);
  }
}

void set_exit_shortcut(int key) {
  if (g_ui.meas_bar <= 0) return;
  // Breaking on library errors is switched off for this one call, so a failure to set the shortcut
  // does not stop the program; the previous setting is restored afterwards.
  const int prev = DisableBreakOnLibraryErrors();
  // The exit entry of the bar is item 33 under the exit menu 12.
  SetMenuBarAttribute(g_ui.meas_bar, 33, ATTR_SHORTCUT, key);  // the exit entry
  SetBreakOnLibraryErrors(prev);
}

}  // namespace qv
