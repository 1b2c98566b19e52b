#include "scaler/program/trv_mwin.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/parmst.h"
#include "common/qv_dde.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/driver/trv_err.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_2d.h"
#include "scaler/program/trv_adjust.h"
#include "scaler/program/trv_dde.h"
#include "scaler/program/trv_hooks.h"
#include "scaler/program/trv_seq.h"
#include "scaler/program/trv_step.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_save.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

constexpr int kTrigLed[kTrvMods] = {MAIN_TRIG_LED_0, MAIN_TRIG_LED_1, MAIN_TRIG_LED_2, MAIN_TRIG_LED_3};
constexpr int kFmtFloat = 0xFFF0;
constexpr int kFmtSci = 0xFFF1;

int mp() { return g_ui.meas_panel; }
int mb() { return g_ui.meas_bar; }

void dim(int ctrl, int on) { SetCtrlAttribute(mp(), ctrl, ATTR_DIMMED, on); }
void dim_item(int item, int on) { SetMenuBarAttribute(mb(), item, ATTR_DIMMED, on); }

_ParamSet* modset(int m) { return (m >= 0 && m < kTrvMods) ? g_par.mod[static_cast<size_t>(m)] : nullptr; }
_ParVal mod_val(int m, int id) { return modset(m) ? read_parameter(modset(m), id) : _ParVal{}; }
int mod_int(int m, int id) { return mod_val(m, id).i; }

bool file_there(const char* p) {
  struct stat st{};
  return p && *p && ::stat(p, &st) == 0;
}

const char* driver_error_name(int code) { return trv_error_symbol(code); }

void append(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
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
  if (g_par.no_of_meas_curves > 1) append(s, n, ", curve %d", g_prog.act_curve + 2 - g_par.meas_curve);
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
  return t.module >= 0 && t.module < kTrvMods && trv_mod_active(t.module) &&
         g_mem.trv_buffer[static_cast<size_t>(t.module)] && t.curve >= 1 && t.curve <= g_par.max_curve &&
         t.data != nullptr;
}

void show_module_value(int ctrl, int id) {
  const int m = g_mods.mod_no;
  const _ParVal v = mod_val(m, id);
  if (id == MP_TRIGGER || id == MP_EVENT_THR_A || id == MP_EVENT_THR_B) {
    if (id == MP_TRIGGER) SetCtrlVal(mp(), ctrl, v.i);
    else SetCtrlVal(mp(), ctrl, static_cast<int>(v.g));
  } else {
    SetCtrlValPrec(mp(), ctrl, v.f);
  }
}

void refresh_after_parameters() {
  set_axes_attributes();
  initialize_meas_panel();
  if (g_prog.disp_mode == 1) set_display_mode(1);
  update_display_attributes(&g_mem.disp2d_attr[0]);
  invalidate_traces();
  display_all_traces();
  g_prog.para_changed = 0;
}

}  // namespace

// ---- rules ----

void sleep_levels_from(int pr_sleep, int* norm, int* meas) {
  const int a = pr_sleep >> 2, b = pr_sleep & 3;
  if (a >= 1 && a <= 3) *norm = a;
  if (b >= 1 && b <= 3) *meas = b;
}

int pr_sleep_from(int norm, int meas) { return (norm << 2) | meas; }

int holdoff_step(double f, int s) {
  if (!(f > 0.0) || !std::isfinite(f)) return 15;
  long n = std::lround(10.0 / f);
  n = std::clamp(n, 1L, 15L);
  if (n == s && s > 0) {
    const double shown = 10.0 / s;
    if (f < shown) n = s + 1;
    else if (f > shown) n = s - 1;
    n = std::clamp(n, 1L, 15L);
  }
  return static_cast<int>(n);
}

void value_format(double v, int* format, int* precision) {
  const double a = std::fabs(v);
  *format = VAL_FLOATING_PT_FORMAT;
  if (a == 0.0) *precision = 1;
  else if (a < 0.0001) { *format = VAL_SCIENTIFIC_FORMAT; *precision = 3; }
  else if (a < 0.01) *precision = 5;
  else if (a < 0.1) *precision = 4;
  else if (a < 10) *precision = 3;
  else if (a < 100) *precision = 2;
  else if (a < 1000) *precision = 1;
  else if (a < 10000) *precision = 0;
  else { *format = VAL_SCIENTIFIC_FORMAT; *precision = 3; }
}

double time_increment(double x) {
  if (x < 0.0001) return 0.000001;
  if (x < 0.01) return 0.0001;
  if (x < 1) return 0.01;
  if (x < 10) return 0.1;
  if (x < 100) return 1;
  return 10;
}

int16_t display_decision(int st, int daes, int16_t display_data) {
  if (st == 400) return 1;
  if (!daes) return st == 0x1100 ? display_data : 0;
  return st == 0x1200 ? 0 : 1;
}

int autosave_names(const char* spec, int repeat, int cycles, char* first, char* last, size_t size) {
  if (repeat && cycles == -1) return -1;
  const int files = repeat ? cycles + 1 : 1;
  char num[16];
  std::snprintf(num, sizeof num, "%d", files);
  const size_t digits = std::strlen(num);
  std::string s = spec ? spec : "";
  const size_t slash = s.rfind('/');
  const size_t dot = s.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    if (s.size() + 1 > size) return -2;
    std::snprintf(first, size, "%s", s.c_str());
    std::snprintf(last, size, "%s", s.c_str());
    return 1;  // no dot: no dialog
  }
  const size_t file_start = slash == std::string::npos ? 0 : slash + 1;
  // The digit run sits right before the dot, inside the file part.
  const size_t from = dot >= file_start + digits ? dot - digits : file_start;
  const std::string head = s.substr(0, from);
  char n1[16];
  std::snprintf(n1, sizeof n1, "%0*d", static_cast<int>(digits), 1);
  const std::string f = head + n1 + ".sdt";
  const std::string l = head + num + ".sdt";
  if (f.size() + 1 > size || l.size() + 1 > size) return -2;
  std::snprintf(first, size, "%s", f.c_str());
  std::snprintf(last, size, "%s", l.c_str());
  return 0;
}

// ---- window ----

void apply_sleep_policy() {
  sleep_levels_from(prog_int(PR_SLEEP), &g_prog.norm_sleep_policy, &g_prog.meas_sleep_policy);
  SetSleepPolicy(g_prog.measure_in_progress ? g_prog.meas_sleep_policy : g_prog.norm_sleep_policy);
}

void SetCtrlValPrec(int panel, int control, float value) {
  int format = 0, prec = 0;
  value_format(value, &format, &prec);
  SetCtrlAttribute(panel, control, ATTR_FORMAT, format);
  SetCtrlAttribute(panel, control, ATTR_PRECISION, prec);
  SetCtrlVal(panel, control, static_cast<double>(value));
}

void set_time_incr(int panel, int control, float time) {
  SetCtrlAttribute(panel, control, ATTR_INCR_VALUE, time_increment(time));
}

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
  if (start >= 10000 || (start > 0 && start < 0.0001)) {
    a.precision = 2;
    a.format = kFmtSci;
  } else {
    a.format = kFmtFloat;
    double incr = step;
    if (a.points > 10) {
      incr = (end - start) / 10.0;
      const double r = std::round(incr);
      if (r != incr && std::fabs(r - incr) < 0.05 * std::fabs(incr)) incr = r;
    }
    a.precision = static_cast<int16_t>(get_precision(incr));
  }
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
        if (GetIndexFromValue(p, MAIN_MODULE, &idx, m) >= 0 && idx >= 0) DeleteListItem(p, MAIN_MODULE, idx, 1);
        SetCtrlAttribute(p, kTrigLed[m], ATTR_VISIBLE, 0);
      }
    }
  }
  for (int m = 0; m < kTrvMods; ++m) {
    _ParamSet* s = modset(m);
    if (!g_mods.act_mod[static_cast<size_t>(m)] || !s) continue;
    // The limits of the module's own set: start-up narrows them to the
    // module's EEPROM calibration.
    auto range = [&](int id) {
      if (id >= s->count || !s->entries[id]) return 0.0f;
      return s->entries[id]->max.f - s->entries[id]->min.f;
    };
    g_mods.thr_incr[static_cast<size_t>(m)] = range(MP_INP_THR_A) / 510.0f;
    g_mods.trig_incr[static_cast<size_t>(m)] = range(MP_TRIG_THR) / 254.0f;
    g_mods.gate_incr[static_cast<size_t>(m)] =
        range(MP_GATE_A) / (g_mods.mod_info[static_cast<size_t>(m)].module_type == 30 ? 510.0f : 254.0f);
  }
  g_mods.no_of_trv = g_mods.no_of_active_trv;
  if (g_mods.mod_no < 0) error("TRV_NOT_ACTIVE");
}

void enable_module_controls(int16_t m, int16_t active) {
  if (!active) {
    for (int c = MAIN_TRIGGER; c <= MAIN_EVENT_THR_B; ++c) dim(c, 1);
    return;
  }
  for (int c : {MAIN_TRIGGER, MAIN_GATE_A, MAIN_GATE_B, MAIN_INP_THR_A, MAIN_INP_THR_B, MAIN_EVENT_THR_A,
                MAIN_EVENT_THR_B})
    dim(c, 0);
  const int type = (m >= 0 && m < kTrvMods) ? g_mods.mod_info[static_cast<size_t>(m)].module_type : 0;
  dim(MAIN_HOLD_OFF, type == 41 ? 0 : 1);
  dim(MAIN_TRIG_THR, type == 30 ? 1 : 0);
}

void set_module_controls(int16_t m) {
  if (!modset(m)) return;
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
  const int n = std::max(1, mod_int(m, MP_INP_HOLD));
  SetCtrlVal(mp(), MAIN_HOLD_OFF, 10.0 / n);
  SetCtrlVal(mp(), MAIN_EVENT_THR_A, static_cast<unsigned>(mod_val(m, MP_EVENT_THR_A).g));
  SetCtrlVal(mp(), MAIN_EVENT_THR_B, static_cast<unsigned>(mod_val(m, MP_EVENT_THR_B).g));
}

void update_module_parameters(int16_t m) {
  set_module_parameter(m, MP_MODE, par_int(g_par.meas_mode == 2 ? 1 : 0));
  TRV_set_parameter(m, TRV_ID_START_PTR, 0.0f);
  TRV_set_parameter(m, TRV_ID_END_PTR, static_cast<float>(g_par.points));
  TRV_set_parameter(m, TRV_ID_ACCUMULATE, static_cast<float>(g_par.accum));
  set_module_parameter(m, MP_COL_TIME, par_float(g_par.col_time));
  set_module_parameter(m, MP_ALL_TIME, par_float(g_par.all_time));
}

void enable_meas_controls() {
  dim(MAIN_ACCUM, 1);
  dim(MAIN_STEPS, 1);
  dim(MAIN_POINTS, 1);
  if (g_par.meas_mode == 2) {
    g_par.all_time = prog_float(PR_ALL_TIME);
    SetCtrlValPrec(mp(), MAIN_ALL_TIME, g_par.all_time);
    SetCtrlAttribute(mp(), MAIN_ALL_TIME, ATTR_CTRL_MODE, VAL_HOT);
    SetCtrlAttribute(mp(), MAIN_ALL_TIME, ATTR_LABEL_TEXT, "Overall Collection Time [s]");
    dim(MAIN_POINTS, 0);
  } else {
    SetCtrlAttribute(mp(), MAIN_ALL_TIME, ATTR_CTRL_MODE, VAL_INDICATOR);
    SetCtrlAttribute(mp(), MAIN_ALL_TIME, ATTR_LABEL_TEXT, "Overall Curve Time [s]");
    g_par.all_time = g_par.col_time * static_cast<float>(g_par.points + 1);
    SetCtrlValPrec(mp(), MAIN_ALL_TIME, g_par.all_time);
    if (g_par.meas_mode == 1) {
      dim(MAIN_ACCUM, 0);
      dim(MAIN_STEPS, 0);
      dim(MAIN_POINTS, 0);
    }
  }
}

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
  SetCtrlAttribute(p, MAIN_ALL_TIME, ATTR_INCR_VALUE, g_par.col_time >= 1 ? static_cast<double>(g_par.col_time) : 1.0);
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
    if (!modset(m)) continue;
    const size_t k = static_cast<size_t>(m);
    const int act = mod_int(m, MP_ACTIVE), en = mod_int(m, MP_ENABLE_MEAS);
    int st = 0;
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
    if (g_step.stepping_used & 1) SetCtrlAttribute(p, MAIN_DEV_LED_1, ATTR_VISIBLE, 1);
    if (g_step.stepping_used & 2) SetCtrlAttribute(p, MAIN_DEV_LED_2, ATTR_VISIBLE, 1);
  }
  SetCtrlVal(p, MAIN_RTIME_LED, 0);
  initialize_meas_bar(0);
  set_display_mode(g_prog.disp_mode);
  set_2dgraph_attributes(0, p);
  set_x_axis(p, MAIN_GRAPH);
  display_trv_status();
}

void update_trace_attributes() {
  for (auto& t : g_mem.traces) {
    if (t.curve > g_par.max_curve) t.curve = g_par.max_curve;
    t.valid = 0;
    t.data = t.time = nullptr;
    if (t.module < 0 || t.module >= kTrvMods || !trv_mod_active(t.module) || t.curve < 1 ||
        t.curve > g_par.max_curve)
      continue;
    uint32_t* b = g_mem.trv_buffer[static_cast<size_t>(t.module)].get();
    if (!b) continue;
    const int32_t i = t.channel * kTrvChanB + (t.curve - 1) * g_par.block_length;
    if (i < 0 || i + g_par.block_length > kTrvBufferValues) continue;
    t.data = b + i;
    t.time = b + i + g_par.block_length / 2;
    if (g_par.meas_mode == 2) {
      const size_t blk = static_cast<size_t>(t.module * g_par.max_block + (t.curve - 1) * 2 + t.channel);
      if (blk < g_mem.block_info.size() && g_mem.block_info[blk])
        t.events = static_cast<uint16_t>(g_mem.block_info[blk]->events);
    }
  }
}

void set_trace_text() {
  int k = 0;
  for (auto& t : g_mem.traces) {
    if (k >= g_mem.no_of_active_traces || k >= kTrvTraces) break;
    if (!t.active) continue;
    if (g_ui.rate_ind[k] > 0) SetCtrlAttribute(mp(), g_ui.rate_ind[k], ATTR_LABEL_TEXT, t.legend);
    ++k;
  }
}

void initialize_disp2d_cursors() {
  int xm = 0, ym = 0;
  double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
  if (mp() > 0) GetAxisRange(mp(), MAIN_GRAPH, &xm, &x0, &x1, &ym, &y0, &y1);
  double* c = g_prog.cur2d;
  const double f[6] = {0.25, 0.2, 0.75, 0.8, 0.5, 0.5};
  for (int i = 0; i < 6; ++i) {
    const bool isx = (i % 2) == 0;
    const double lo = isx ? x0 : y0, hi = isx ? x1 : y1;
    if (!(c[i] > lo && c[i] < hi)) c[i] = lo + (hi - lo) * f[i];
  }
}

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
  if (g_par.meas_mode == 2) r->x_incr = g_par.col_time;
  else if (a.vpoints > 1) r->x_incr = (a.vend - a.vstart) / (a.vpoints - 1);
  r->y_gain = 1.0;
}

void invalidate_traces() {
  // Active traces are drawn anew, event traces from their events again.
  for (auto& t : g_mem.traces) {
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
  if (g_prog.measure_in_progress) {
    const int st = g_prog.system_status;
    if (st == 200 || st == 0x1000) {
      std::snprintf(s, n, "Measurement finished");
    } else if (st == 0x1100 || st == 0x1200 || st == 0x1300 || st == 0x1400) {
      if (!g_prog.wait_status) return;
      s[0] = '\0';
      if (g_prog.wait_status & 2) {
        append(s, n, "Waiting - stepping action");
      } else if (g_prog.wait_status & 1) {
        append(s, n, "Waiting for repeat");
        const double left = g_par.rep_time - (g_prog.stoptime - g_prog.reptime);
        if (left > 0) append(s, n, ", time left %.1fsec", left);
      }
      run_pieces(s, n, (g_prog.wait_status & 1) != 0);
    } else if (st == 330 || st == 340 || st == 400 || st == 777) {
      bool collecting = true;
      if ((st == 330 || st == 340) && g_prog.trigger_flip_flop == 2) {
        collecting = false;
        if (st == 330) {
          bool ext = false;
          for (int m = 0; m < kTrvMods; ++m)
            if (trv_mod_active(m) && g_prog.ext_disable[static_cast<size_t>(m)]) ext = true;
          std::snprintf(s, n, "%s", ext ? "External hardware not ready for arming" : "Waiting for trigger");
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
            if (g_par.col_time >= 1.0f && left > 0) append(s, n, ", point time left %.1fsec", left);
          }
          if (g_par.accum && g_par.accu_steps) append(s, n, ", sweep %d", g_par.act_step + 1);
          if (g_par.no_of_meas_curves > 1) append(s, n, ", curve %d", g_prog.act_curve + 2 - g_par.meas_curve);
          if (g_par.repeat_cycle && g_par.cycles > 0) append(s, n, ", cycle %d", g_prog.act_cycle + 1);
          const double left = g_par.all_time - (g_prog.stoptime - g_prog.starttime);
          if (g_par.all_time >= 1.0f && !g_prog.meas_points && left > 0)
            append(s, n, (g_par.accum && g_par.accu_steps) ? ", sweep time left %.1fsec" : ", curve time left %.1fsec",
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
      int v = g_prog.all_triggered ? 1 : g_prog.triggered[static_cast<size_t>(m)];
      g_prog.triggered[static_cast<size_t>(m)] = 0;
      SetCtrlVal(mp(), kTrigLed[m], v);
    }
    SetCtrlVal(mp(), MAIN_RTIME_LED, g_prog.rtime_expired);
    return;
  }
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
  SetCtrlAttribute(p, MAIN_RATE_BAND, ATTR_HEIGHT, std::max(1, GH - (PT + H + 2)));
  SetCtrlAttribute(p, MAIN_RATE_BAND, ATTR_TOP, GT + PT + H + 2);
  SetCtrlAttribute(p, MAIN_RATE_TEXT, ATTR_TOP, GT + PT + H + 6);
  SetCtrlAttribute(p, MAIN_GRAPH, ATTR_XGRID_VISIBLE, 0);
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
    if (i < P) {
      if (g_ui.rate_ind[i] <= 0) g_ui.rate_ind[i] = DuplicateCtrl(p, MAIN_RATE, p, "", T, L0 + i * S);
      if (g_ui.rate_num[i] <= 0)
        g_ui.rate_num[i] = DuplicateCtrl(p, MAIN_RATE_LOG, p, "", readout_top, readout_left + i * S);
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
  SetCtrlAttribute(panel, graph, ATTR_XPRECISION, short_axis ? disp2d_xprecision() : static_cast<int>(a.precision));
  SetCtrlAttribute(panel, graph, ATTR_XENG_UNITS, static_cast<int>(a.eng_units));
  SetCtrlAttribute(panel, graph, ATTR_XFORMAT, a.format == kFmtSci ? VAL_SCIENTIFIC_FORMAT : VAL_FLOATING_PT_FORMAT);
  if (a.vpoints == 1) return;
  SetCtrlAttribute(panel, graph, ATTR_XDIVISIONS, a.vpoints <= 10 ? std::max(1, a.vpoints - 1) : 10);
  double xmax = a.vend;
  if (short_axis && a.vpoints > 0) xmax = a.vend + (a.vend - a.vstart) / a.vpoints;
  if (xmax <= a.vstart) xmax = a.vstart + 1.0;
  SetAxisRange(panel, graph, VAL_MANUAL, a.vstart, xmax, VAL_NO_CHANGE, 0.0, 0.0);
}

void set_y_axis(int panel, int graph) {
  const int log = disp_int(DI_SCALE);
  SetCtrlAttribute(panel, graph, ATTR_YMAP_MODE, log ? VAL_LOG : VAL_LINEAR);
  double ymax = static_cast<unsigned>(disp_int(DI_MAXCNT));
  double ymin = static_cast<unsigned>(disp_int(log ? DI_LBLINE : DI_BLINE));
  if (log && ymin < 1) ymin = 1;
  if (ymin >= ymax) ymax = ymin + 1;
  if (ymax - ymin < 8) SetCtrlAttribute(panel, graph, ATTR_YDIVISIONS, static_cast<int>(ymax - ymin));
  SetAxisRange(panel, graph, VAL_NO_CHANGE, 0.0, 0.0, VAL_MANUAL, ymin, ymax);
  if (ymax <= 100000) {
    SetCtrlAttribute(panel, graph, ATTR_YFORMAT, VAL_FLOATING_PT_FORMAT);
    SetCtrlAttribute(panel, graph, ATTR_YPRECISION, 0);
  } else {
    const double d = ymax - ymin - 1;
    int p = static_cast<int>(std::min(std::trunc(11 - std::log10(std::max(d, 1.0))), std::trunc(std::log10(ymin + 1))));
    p = std::max(p, 2);
    SetCtrlAttribute(panel, graph, ATTR_YFORMAT, p > 4 ? VAL_FLOATING_PT_FORMAT : VAL_SCIENTIFIC_FORMAT);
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
  SetCtrlAttribute(panel, MAIN_GRAPH, ATTR_XGRID_VISIBLE, g_prog.disp_mode == 0 ? grid : 0);
  SetCtrlAttribute(panel, MAIN_GRAPH, ATTR_YGRID_VISIBLE, grid);
  set_y_axis(panel, MAIN_GRAPH);
}

int prepare_event_data(TrvTrace* t) {
  const int n = t->events;
  if (n <= 0 || !t->time || g_par.col_time <= 0) return 0;
  const float* tm = reinterpret_cast<const float*>(t->time);
  const uint32_t* c = t->data;
  const double ct = g_par.col_time;
  const long K = static_cast<long>(std::trunc(tm[n - 1] / ct));
  if (K <= 0) return 0;
  auto grow = [&](size_t need) -> bool {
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
    if (!grow(std::max<size_t>(static_cast<size_t>(g_par.block_length), static_cast<size_t>(n)))) return -1;
    if (t->events_done == static_cast<uint32_t>(n)) return 0;
    for (int i = 0; i < n; ++i) {
      t->plot_x[static_cast<size_t>(i)] = tm[i];
      t->plot_y[static_cast<size_t>(i)] = c[i];
    }
    t->plot_points = t->events_done = static_cast<uint32_t>(n);
    return 0;
  }
  if (t->events_done == static_cast<uint32_t>(n)) return 0;
  if (t->events_done == 0 || t->events_done > static_cast<uint32_t>(n)) {
    t->plot_points = 0;
    t->events_done = 0;
  }
  // Up to three points per event still to convert.
  const size_t need = t->plot_points + 3u * (static_cast<size_t>(n) - t->events_done);
  if (!grow(std::max(need, static_cast<size_t>(g_par.block_length)))) return -1;
  double prev = t->events_done ? tm[t->events_done - 1] : 0.0;
  size_t k = t->plot_points;
  for (int i = static_cast<int>(t->events_done); i < n; ++i) {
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

void display_2D_trace(TrvTrace* t, int panel, int graph) {
  if (t->plot > 0) return;
  const TrvDispAttr& r = g_mem.disp2d_attr[std::clamp<int>(g_prog.zoomlevel, 0, 7)];
  // Trace style 3 of the display parameters is the fat line.
  const int style = r.plot_style == 3 ? VAL_FAT_LINE : r.plot_style;
  int h = 0;
  if (g_par.meas_mode == 2) {
    if (t->plot_points > 0)
      h = PlotXY(panel, graph, t->plot_x.data(), t->plot_y.data(), static_cast<int>(t->plot_points), VAL_FLOAT,
                 VAL_UNSIGNED_INTEGER, style, r.point_style, r.line_style, r.point_freq,
                 static_cast<int>(t->rgb));
  } else {
    const int count = std::min(r.points, g_par.block_length > 0 ? g_par.block_length : r.points);
    h = PlotWaveform(panel, graph, t->data, count, VAL_UNSIGNED_INTEGER, r.y_gain, 0.0, r.init_x, r.x_incr,
                     style, r.point_style, r.line_style, r.point_freq, static_cast<int>(t->rgb));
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

void display_all_traces() {
  if (!g_prog.measure_data_available || mp() <= 0) return;
  const int p = mp();
  if (g_prog.disp_mode == 0) {
    int old_cursor = -1;
    if (g_prog.change_mouse_cursor) {
      GetMouseCursor(&old_cursor);
      SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    }
    SetCtrlAttribute(p, MAIN_GRAPH, ATTR_REFRESH_GRAPH, 0);
    for (auto& t : g_mem.traces) {
      if (t.active && trace_usable(t)) {
        if (t.valid) continue;
        if (t.plot > 0) DeleteGraphPlot(p, MAIN_GRAPH, t.plot, VAL_DELAYED_DRAW);
        t.plot = 0;
        if (g_par.meas_mode == 2 && t.events > 0 && prepare_event_data(&t) < 0) continue;
        display_2D_trace(&t, p, MAIN_GRAPH);
        t.valid = 1;
      } else {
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
    ++j;
    if (t.valid || ind <= 0) continue;
    uint32_t c = 0;
    if (trace_usable(t) && g_mem.mod_data[t.module][t.channel & 1]) c = g_mem.mod_data[t.module][t.channel & 1][0];
    const int fmt = c > 100000 ? VAL_SCIENTIFIC_FORMAT : VAL_FLOATING_PT_FORMAT;
    if (!log) {
      SetCtrlAttribute(p, ind, ATTR_FORMAT, fmt);
      SetCtrlVal(p, ind, static_cast<double>(c));
    } else {
      SetCtrlAttribute(p, num, ATTR_FORMAT, fmt);
      SetCtrlVal(p, ind, c ? std::log10(static_cast<double>(c)) : 0.0);
      SetCtrlVal(p, num, static_cast<double>(c));
    }
    t.valid = 1;
  }
}

void display_traces(int which) {
  if (which == 0) display_all_traces();
  else if (which == 1) display_2d_traces();
}

// ---- menu state, counter test ----

void initialize_meas_bar(int situation) {
  const int bar = mb();
  if (bar <= 0) return;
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
  if (situation == 1) {
    for (int id : {MEASBAR_MEAS_START, MEASBAR_MEAS_SCAN, MEASBAR_DISPLAY_DIS2D, MEASBAR_MEAS_STOP, MEASBAR_FILE_LOAD,
                   MEASBAR_FILE_SAVE, MEASBAR_MODULES_CTEST, MEASBAR_SETUP_ADJUST})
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
    const bool can_start = g_mods.no_of_active_trv > 0 && (!g_step.stepping_used || !g_step.stepping_in_progress);
    dim_item(MEASBAR_MEAS_START, can_start ? 0 : 1);
    dim_item(MEASBAR_MEAS_SCAN, 1);
    dim_item(MEASBAR_MEAS_STOP, 1);
    for (int id : {MEASBAR_SETUP_ADJUST, MEASBAR_SETUP_DEVICE, MEASBAR_MODULES_CTEST, MEASBAR_EXIT_EXIT})
      dim_item(id, 0);
    dim_item(MEASBAR_DISPLAY_DPAR, g_prog.disp_mode == 0 ? 0 : 1);
    for (int id : {MEASBAR_FILE_CONVERT, MEASBAR_SETUP_OPTIONS, MEASBAR_DISPLAY_DIS2D}) dim_item(id, 0);
    dim_item(MEASBAR_DISPLAY_PROC, 1);
    SetCtrlVal(mp(), MAIN_MEASURING, 0);
  } else {
    for (int id : {MEASBAR_SETUP_DEVICE, MEASBAR_EXIT_EXIT, MEASBAR_MEAS_START, MEASBAR_DISPLAY_DPAR,
                   MEASBAR_SETUP_ADJUST, MEASBAR_FILE_CONVERT, MEASBAR_SETUP_OPTIONS})
      dim_item(id, 1);
    // A layout change under a running measurement writes outside the buffer.
    dim_item(MEASBAR_FILE_LOAD, 1);
    dim_item(MEASBAR_MODULES_CTEST, 1);
    const bool scan = g_prog.disp_mode == 0 && g_par.meas_mode == 1 &&
                      (g_step.stepping_used & g_par.stepping_after_each_point) != 0;
    dim_item(MEASBAR_MEAS_SCAN, scan ? 0 : 1);
    dim_item(MEASBAR_MEAS_STOP, 0);
    SetCtrlVal(mp(), MAIN_MEASURING, 1);
  }
}

std::string counter_test_text(int count, const std::function<int16_t(int, int16_t*, int16_t*)>& test,
                              const std::function<std::string()>& error_text) {
  static const char kPol[4][16] = {"Unknown", "Active High", "Active Low", "No Bridge"};
  auto pol = [](int16_t st) { return kPol[(st >= -1 && st <= 2) ? st + 1 : 0]; };
  char head[96];
  std::snprintf(head, sizeof head, "                  ---------------------Test count %d-----------\n", count);
  std::string out = head;
  for (int m = 0; m < kTrvMods; ++m) {
    int16_t a = -1, b = -1;
    const int16_t st = test(m, &a, &b);
    if (st == 1) continue;  // module not in use
    const std::string mod = "  Module " + std::to_string(m) + "  ";
    if (st < 0 && st != -16) {
      out += mod + error_text() + "\n";
      break;
    }
    const bool a_ok = a == 0 || a == 1;
    out += mod + "Counter A  Gate Polarity - " + pol(a) +
           (a_ok ? "  - Test Passed\n" : "  - Test NOT Passed  - Errors\n");
    if (!a_ok) out += "    " + error_text();
    const bool b_ok = b == 0 || b == 1;
    std::string berr;
    if (!b_ok && a_ok) berr = error_text();
    out += "\n";
    out += mod + "Counter B  Gate Polarity - " + pol(b) +
           (b_ok ? "  - Test Passed\n " : "  - Test NOT Passed  - Errors\n");
    if (!berr.empty()) out += "    " + berr + "\n";
    out += "\n";
  }
  return out;
}

void manage_test_panel(int /*parent*/) {
  if (g_ui.test_panel <= 0) {
    // A popup is a top-level panel: it is placed over the parent, not in it.
    g_ui.test_panel = LoadPanel(0, trv_uir_path().c_str(), CTEST);
    if (g_ui.test_panel <= 0) {
      g_ui.test_panel = 0;
      error("LOAD_PANEL", "CTEST");
      return;
    }
  }
  const int tp = g_ui.test_panel;
  SetPanelPos(tp, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
  ResetTextBox(tp, CTEST_RESULT, "");
  SetCtrlAttribute(tp, CTEST_TEST, ATTR_DIMMED, 0);
  if (InstallPopup(tp) < 0) {
    DiscardPanel(tp);
    g_ui.test_panel = 0;
    error("DISP_PANEL", "CTEST");
    return;
  }
  g_ui.test_count = 1;
  for (;;) {
    int p = 0, c = 0;
    if (GetUserEvent(0, &p, &c) != EVENT_COMMIT || p != tp) {
      if (g_prog.done) break;
      continue;
    }
    if (c == CTEST_CLOSE) break;
    if (c != CTEST_TEST) continue;
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    SetCtrlAttribute(tp, CTEST_TEST, ATTR_DIMMED, 1);
    ProcessSystemEvents();
    const std::string text = counter_test_text(
        g_ui.test_count++,
        [](int m, int16_t* a, int16_t* b) {
          if (!trv_mod_active(m)) return static_cast<int16_t>(1);  // not tested
          const int16_t st = TRV_test_counter(static_cast<int16_t>(m), a, b);
          g_par.trv_error = st;
          return st;
        },
        [] {
          char err[TRV_TEST_ERROR_STRING_SIZE + 1] = {};
          TRV_get_test_error_string(err);
          return std::string(err);
        });
    SetCtrlVal(tp, CTEST_RESULT, text.c_str());
    ProcessSystemEvents();
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    SetCtrlAttribute(tp, CTEST_TEST, ATTR_DIMMED, 0);
  }
  SetMouseCursor(VAL_DEFAULT_CURSOR);
  RemovePopup(0);
  DiscardPanel(tp);
  g_ui.test_panel = 0;
}

// ---- the loop's controls ----

void handle_meas_control(int control) {
  const int p = mp();
  const int16_t m = g_mods.mod_no;
  auto value_ctrl = [&](int16_t id, bool is_float) {
    if (!modset(m)) return;
    if (is_float) {
      double v = 0;
      GetCtrlVal(p, control, &v);
      set_module_parameter(m, id, par_float(static_cast<float>(v)));
      SetCtrlValPrec(p, control, mod_val(m, id).f);
    } else {
      int v = 0;
      GetCtrlVal(p, control, &v);
      const char type = module_par_table[id].type;
      set_module_parameter(m, id, type == 'G' ? [&] { _ParVal x{}; x.g = static_cast<unsigned short>(v); return x; }()
                                               : par_int(v));
      show_module_value(control, id);
    }
  };
  switch (control) {
    case MAIN_MODULE: {
      int v = 0;
      GetCtrlVal(p, MAIN_MODULE, &v);
      if (v != g_mods.mod_no && v >= 0 && v < kTrvMods) {
        g_mods.mod_no = static_cast<int16_t>(v);
        SetPanelTitle(p, g_mods.module_name[v]);
        SetCtrlAttribute(p, MAIN_GRAPH, ATTR_LABEL_TEXT, g_mods.module_name[v]);
        set_module_controls(g_mods.mod_no);
        adjust_follow_module(g_mods.mod_no);
      }
      break;
    }
    case MAIN_ACTIVE: {
      if (!modset(m)) break;
      int v = 0;
      GetCtrlVal(p, MAIN_ACTIVE, &v);
      int16_t& a = g_mods.act_mod[static_cast<size_t>(m)];
      if (v && !a) {
        g_par.trv_error = static_cast<int16_t>(set_module_parameter(m, MP_ENABLE_MEAS, par_int(1)));
        if (g_par.trv_error == 0) {
          a = 1;
          if (++g_mods.no_of_active_trv == 1) dim_item(MEASBAR_MEAS_START, 0);
        }
      } else if (!v && a) {
        if (!(g_mods.no_of_active_trv == 1 && g_prog.measure_in_progress)) {
          g_par.trv_error = static_cast<int16_t>(set_module_parameter(m, MP_ENABLE_MEAS, par_int(0)));
          if (g_par.trv_error == 0) {
            a = 0;
            --g_mods.no_of_active_trv;
          }
        }
        if (g_mods.no_of_active_trv == 0) dim_item(MEASBAR_MEAS_START, 1);
      }
      SetCtrlVal(p, MAIN_ACTIVE, static_cast<int>(a));
      set_module_parameter(m, MP_ACTIVE, par_int(a));
      if (a) update_module_parameters(m);
      update_trace_text();
      if (g_prog.disp_mode == 1) set_trace_text();
      enable_module_controls(m, a);
      if (g_prog.measure_in_progress) display_trv_status();
      break;
    }
    case MAIN_TRIGGER: value_ctrl(MP_TRIGGER, false); break;
    case MAIN_TRIG_THR: value_ctrl(MP_TRIG_THR, true); break;
    case MAIN_GATE_A: value_ctrl(MP_GATE_A, true); break;
    case MAIN_GATE_B: value_ctrl(MP_GATE_B, true); break;
    case MAIN_INP_THR_A: value_ctrl(MP_INP_THR_A, true); break;
    case MAIN_INP_THR_B: value_ctrl(MP_INP_THR_B, true); break;
    case MAIN_EVENT_THR_A: value_ctrl(MP_EVENT_THR_A, false); break;
    case MAIN_EVENT_THR_B: value_ctrl(MP_EVENT_THR_B, false); break;
    case MAIN_HOLD_OFF: {
      if (!modset(m)) break;
      double f = 0;
      GetCtrlVal(p, MAIN_HOLD_OFF, &f);
      const int n = holdoff_step(f, mod_int(m, MP_INP_HOLD));
      set_module_parameter(m, MP_INP_HOLD, par_int(n));
      SetCtrlVal(p, MAIN_HOLD_OFF, 10.0 / std::max(1, mod_int(m, MP_INP_HOLD)));
      break;
    }
    case MAIN_DAES: {
      int v = 0;
      GetCtrlVal(p, MAIN_DAES, &v);
      set_system_parameter(PR_DAES, par_int(v));
      g_prog.display_after_each_curve = static_cast<uint8_t>(prog_int(PR_DAES));
      SetCtrlVal(p, MAIN_DAES, static_cast<int>(g_prog.display_after_each_curve));
      if (g_prog.measure_in_progress) g_prog.display_data = 1;
      break;
    }
    case MAIN_DIS_TIME: {
      double v = 0;
      GetCtrlVal(p, MAIN_DIS_TIME, &v);
      set_parameter(g_par.prog_params, PR_DIS_TIME, par_float(static_cast<float>(v)));
      g_prog.display_time = prog_float(PR_DIS_TIME);
      SetCtrlVal(p, MAIN_DIS_TIME, static_cast<double>(g_prog.display_time));
      break;
    }
    case MAIN_MODE: {
      int v = 0;
      GetCtrlVal(p, MAIN_MODE, &v);
      set_system_parameter(PR_MODE, par_int(v));
      SetCtrlVal(p, MAIN_MODE, static_cast<int>(g_par.meas_mode));
      set_system_parameter(PR_POINT_ACT, read_parameter(g_par.prog_params, PR_POINT_ACT));
      set_system_parameter(PR_STEP_ACT, read_parameter(g_par.prog_params, PR_STEP_ACT));
      if (g_par.meas_mode == 2) {
        g_par.all_time = prog_float(PR_ALL_TIME);
        if (g_mods.no_of_active_trv > 1) set_system_parameter(PR_ALL_TIME, par_float(g_par.all_time));
      } else {
        g_par.all_time = static_cast<float>(g_par.points + 1) * g_par.col_time;
      }
      if (g_par.points > 0) {
        if (g_prog.disp_mode == 1) {
          g_prog.disp_mode = 0;
          set_display_mode(0);
        }
        set_axes_attributes();
        set_x_axis(p, MAIN_GRAPH);
        update_trace_attributes();
        update_display_attributes(&g_mem.disp2d_attr[0]);
        initialize_disp2d_cursors();
        invalidate_traces();
        display_all_traces();
      } else if (g_prog.disp_mode == 0) {
        g_prog.disp_mode = 1;
        set_display_mode(1);
        set_y_axis(p, MAIN_GRAPH);
        display_all_traces();
      }
      enable_meas_controls();
      set_system_parameter(PR_ACCUM, read_parameter(g_par.prog_params, PR_ACCUM));
      SetCtrlVal(p, MAIN_ACCUM, static_cast<int>(g_par.accum));
      dim(MAIN_STEPS, g_par.accum ? 0 : 1);
      if (g_par.meas_mode != 0) {
        SetCtrlVal(p, MAIN_POINTS, g_par.points + 1);
        dim(MAIN_CONFIG, 0);
      } else {
        dim(MAIN_CONFIG, 1);
      }
      break;
    }
    default:
      break;
  }
}

// ---- menu commands ----

int manage_bar(int from_2d, int item) {
  set_exit_shortcut(0);
  g_ui.active_panel = mp();
  int result = 0;
  switch (item) {
    case MEASBAR_FILE_LOAD: {
      if (g_prog.measure_in_progress) break;  // refused while measuring
      SetPanelMenuBar(mp(), g_ui.empty_bar);
      const int loaded = manage_load_panel(g_ui.active_panel);
      SetPanelMenuBar(mp(), mb());
      if (loaded || g_prog.para_changed) {
        set_parameter(g_par.disp_params, DI_SIZE, par_int(g_ui.panel_size));
        update_trace_text();
        refresh_after_parameters();
      }
      break;
    }
    case MEASBAR_FILE_SAVE:
      SetPanelMenuBar(mp(), g_ui.empty_bar);
      manage_save_panel(g_ui.active_panel);
      SetPanelMenuBar(mp(), mb());
      if (g_prog.para_changed) refresh_after_parameters();
      break;
    case MEASBAR_FILE_PRINT:
      // From the 2D trace window the print acts on that window.
      if (from_2d && g_2d.panel > 0) g_ui.active_panel = g_2d.panel;
      manage_print_panel(g_ui.active_panel);
      break;
    case MEASBAR_MODULES_CTEST:
      if (g_prog.measure_in_progress) break;
      manage_test_panel(g_ui.active_panel);
      break;
    case MEASBAR_MODULES_INFO:
      trv_info(1);
      break;
    case MEASBAR_EXIT:
    case MEASBAR_EXIT_EXIT:
      result = 1;
      break;
    case MEASBAR_DISPLAY_DIS2D:
      initialize_meas_bar(1);
      manage_disp2d_panel(g_ui.active_panel, mb());
      if (g_prog.para_changed) {
        set_axes_attributes();
        initialize_meas_panel();
        update_display_attributes(&g_mem.disp2d_attr[0]);
        invalidate_traces();
        g_prog.para_changed = 0;
      }
      initialize_meas_bar(0);
      set_2dgraph_attributes(0, mp());
      display_all_traces();
      DisplayPanel(mp());
      break;
    case MEASBAR_DISPLAY_SIZE_SUBMENU_LARGE:
    case MEASBAR_DISPLAY_SIZE_SUBMENU_SMALL: {
      const bool large = item == MEASBAR_DISPLAY_SIZE_SUBMENU_LARGE;
      const int w = large ? 1024 : 640, h = large ? 740 : 460;
      SetPanelSize(mp(), h - 2, w - 2);
      SetPanelAttribute(mp(), ATTR_SCALE_CONTENTS_ON_RESIZE, 0);
      SetPanelSize(mp(), h, w);
      SetPanelAttribute(mp(), ATTR_SCALE_CONTENTS_ON_RESIZE, 1);
      PanelCallback(mp(), EVENT_PANEL_SIZE, nullptr, 0, 0);
      break;
    }
    case MEASBAR_MEAS_START: {
      if (g_prog.measure_in_progress || g_mods.no_of_active_trv == 0) break;
      if (g_step.stepping_used) {
        const unsigned mask = (g_par.stepping_at_start | g_par.stepping_after_each_point | g_par.stepping_after_each_step |
                               g_par.stepping_after_each_curve | g_par.stepping_after_each_cycle |
                               g_par.stepping_at_stop) & g_step.stepping_used;
        if (!step_positions_ready(mask)) {
          GenericMessagePopup("Warning", "Cannot start - current position of the stepping device is not defined",
                              "Continue", nullptr, nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN1,
                              VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN1);
          break;
        }
      }
      if (g_par.meas_mode == 1 && g_par.autosave) {
        if (!in_data_dir(g_par.spec_fname, sizeof g_par.spec_fname)) {
          error("PATH_TOO_LONG", "auto-save");
          break;
        }
        char first[kTrvPathSize], last[kTrvPathSize];
        const int r = autosave_names(g_par.spec_fname, g_par.repeat_cycle, g_par.cycles, first, last, sizeof first);
        if (r == -1) {
          MessagePopup("Warning", "You cannot save results to file while number of cycles is unlimited ( = 0)");
          break;
        }
        if (r == -2) {
          error("PATH_TOO_LONG", "auto-save");
          break;
        }
        const int files = g_par.repeat_cycle ? g_par.cycles + 1 : 1;
        if (r == 0) {
          std::snprintf(g_par.spec_fname, sizeof g_par.spec_fname, "%s", first);
          if (!g_prog.force_start) {
            const int dlg = LoadPanel(0, trv_uir_path().c_str(), SWARN);
            if (dlg <= 0) {
              error("LOAD_PANEL", "SWARN");
              break;
            }
            if (files == 1) {
              SetCtrlVal(dlg, SWARN_FIRST_TEXT, "After recording");
              for (int c : {SWARN_LAST_TEXT, SWARN_PER_CYCLE, SWARN_LAST}) SetCtrlAttribute(dlg, c, ATTR_VISIBLE, 0);
            }
            SetCtrlVal(dlg, SWARN_LAST, last);
            char nc[16];
            std::snprintf(nc, sizeof nc, "%d", g_par.no_of_meas_curves);
            SetCtrlVal(dlg, SWARN_CURVES, nc);
            SetCtrlVal(dlg, SWARN_FIRST, first);
            bool go = false;
            if (InstallPopup(dlg) >= 0) {
              for (;;) {
                int pp = 0, cc = 0;
                if (GetUserEvent(0, &pp, &cc) != EVENT_COMMIT || pp != dlg) {
                  if (g_prog.done) break;
                  continue;
                }
                if (cc == SWARN_START) { go = true; break; }
                if (cc == SWARN_CANCEL) break;
              }
              RemovePopup(0);
            }
            DiscardPanel(dlg);
            if (!go) break;
          }
        }
        if (!g_prog.force_start && file_there(g_par.spec_fname) && !overwrite_file(mp(), g_par.spec_fname)) break;
      }
      g_prog.scanning = (g_prog.disp_mode == 0 && g_par.meas_mode == 1 &&
                         (g_step.stepping_used & g_par.stepping_after_each_point)) ? 1 : 0;
      g_prog.change_mouse_cursor = static_cast<long>(g_mem.no_of_active_traces) * g_par.points > 30000 ? 1 : 0;
      g_prog.status_type = 0;
      g_prog.force_start = 0;
      if (trv_start_measurement() == 0) break;
      SetSleepPolicy(g_prog.meas_sleep_policy);
      g_prog.measure_in_progress = 1;
      g_prog.data_from_file = 0;
      g_prog.display_data = 1;
      g_prog.led_cleared = 0;
      initialize_meas_bar(from_2d);
      dim(MAIN_MODE, 1);
      dim(MAIN_POINTS, 1);
      dim(MAIN_CONFIG, 1);
      display_all_traces();
      display_trv_status();
      break;
    }
    case MEASBAR_MEAS_STOP: {
      g_prog.user_break = 2;
      g_prog.data_read = 0;
      g_par.trv_error = TRV_stop_measure();
      if (g_par.trv_error) error(driver_error_name(g_par.trv_error));
      break;
    }
    case MEASBAR_MEAS_SCAN:
      if (g_prog.scanning) {
        SetMenuBarAttribute(mb(), MEASBAR_MEAS_SCAN, ATTR_ITEM_NAME, "Start S__can");
        g_prog.scanning = 0;
      } else {
        SetMenuBarAttribute(mb(), MEASBAR_MEAS_SCAN, ATTR_ITEM_NAME, "Stop S__can");
        g_prog.scanning = 1;
      }
      break;
    default:
      break;
  }
  set_exit_shortcut(0x300);
  return result;
}

// ---- exit and panel callback ----

void ExitCallback(int, int, void*, int panel) {
  if (panel != g_ui.meas_panel) {
    g_prog.done = 1;
    return;
  }
  set_exit_shortcut(0);
  int save_setup = 1;
  const int dlg = LoadPanel(0, trv_uir_path().c_str(), EXIT);
  if (dlg <= 0) {
    error("LOAD_PANEL", "EXIT");
    g_prog.done = 1;
    return;
  }
  SetCtrlVal(dlg, EXIT_SAVE_SETUP, 1);
  if (InstallPopup(dlg) < 0) {
    DiscardPanel(dlg);
    g_prog.done = 1;
    return;
  }
  int done = 0;
  for (;;) {
    int p = 0, c = 0;
    if (g_prog.done) break;
    if (GetUserEvent(0, &p, &c) != EVENT_COMMIT || p != dlg) continue;
    if (c == EXIT_EXIT) { done = 1; break; }
    if (c == EXIT_CANCEL) break;
    if (c == EXIT_SAVE_SETUP) GetCtrlVal(dlg, EXIT_SAVE_SETUP, &save_setup);
  }
  RemovePopup(0);
  DiscardPanel(dlg);
  set_exit_shortcut(0x300);
  if (g_prog.done || !done) return;  // ended meanwhile (signal, "Quit"), or cancelled
  if (g_mem.total_not_saved != 0) {
    int b = GenericMessagePopup("Warning", "Measurement results are not saved ! - Do You still want to exit ?", "Yes",
                                "No", nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN2, VAL_GENERIC_POPUP_BTN2,
                                VAL_GENERIC_POPUP_BTN2);
    if (b != 1) return;
  }
  set_parameter(g_par.prog_params, PR_SLEEP, par_int(pr_sleep_from(g_prog.norm_sleep_policy, g_prog.meas_sleep_policy)));
  if (save_setup) save_setup_file(g_prog.auto_set_file);
  g_prog.done = 1;
}

int PanelCallback(int panel, int event, void* data, int, int) {
  if (panel != g_ui.meas_panel) return 0;
  switch (event) {
    case EVENT_CLOSE:
      ExitCallback(g_ui.meas_bar, MEASBAR_EXIT_EXIT, data, panel);
      break;
    case EVENT_PANEL_SIZE: {
      if (g_prog.disp_mode == 1) {
        set_display_mode(1);
        display_all_traces();
      }
      GetPanelAttribute(panel, ATTR_WIDTH, &g_ui.panel_width);
      GetPanelAttribute(panel, ATTR_HEIGHT, &g_ui.panel_height);
      g_ui.panel_size = (g_ui.panel_width << 16) | g_ui.panel_height;
      set_parameter(g_par.disp_params, DI_SIZE, par_int(g_ui.panel_size));
      SetMenuBarAttribute(mb(), MEASBAR_DISPLAY_SIZE_SUBMENU_LARGE, ATTR_CHECKED,
                          g_ui.panel_width == 1024 && g_ui.panel_height == 740 ? 1 : 0);
      SetMenuBarAttribute(mb(), MEASBAR_DISPLAY_SIZE_SUBMENU_SMALL, ATTR_CHECKED,
                          g_ui.panel_width == 640 && g_ui.panel_height == 460 ? 1 : 0);
      break;
    }
    case EVENT_FILESDROPPED: {
      if (g_prog.measure_in_progress) break;
      std::vector<std::string> paths;
      GetDroppedFiles(&paths);
      if (paths.empty()) break;
      if (paths[0].size() >= sizeof client_fname) {
        error("PATH_TOO_LONG", "drop");
        break;
      }
      std::snprintf(client_fname, sizeof client_fname, "%s", paths[0].c_str());
      g_prog.cmd_load_file = 1;  // the loop's next pass loads it
      break;
    }
    default:
      break;
  }
  return 0;
}

// ---- the main loop ----

int meas_panel_pass() {
  const int p = g_ui.meas_panel;
  if (g_prog.start_event_pending) {
    g_prog.start_event_pending = false;
    manage_bar(0, MEASBAR_MEAS_START);
  }
  trv_take_file_request();
  if (g_prog.cmd_load_file) {
    // A file handed over (-l, DDE, dropped): the load command reads it.
    // A request to end that came meanwhile ("Quit", a signal) stands.
    if (manage_bar(0, MEASBAR_FILE_LOAD) == 1) g_prog.done = 1;
    g_prog.cmd_load_file = 0;
    if (g_prog.done) return 1;
  }
  int ep = 0, ec = 0;
  // Between runs the loop only waits for the user, a peer or its timers: a
  // quiet poll may sleep longer (woken at once by any of them). While a run
  // or a stepping device moves, the loop polls the modules at its level.
  const bool quiet = !g_prog.measure_in_progress && !g_step.stepping_in_progress &&
                     g_step.step_status == 0 && !g_prog.disp_status;
  SetIdleWait(quiet ? kTrvIdleWait : 0.0);
  const int ev = GetUserEvent(0, &ep, &ec);
  SetIdleWait(0.0);
  g_ui.active_panel = GetActivePanel();
  if (ev == EVENT_COMMIT && ep == p) handle_meas_control(ec);
  if (ev == EVENT_COMMIT && ep == g_ui.meas_bar) {
    if (manage_bar(0, ec) == 1) {
      g_prog.done = 1;
      return 1;
    }
  }
  if (g_prog.done) return 1;
  if (g_step.stepping_used) check_step_status();
  const int st = check_status();
  if (!g_prog.measure_in_progress) g_prog.acttime = Timer();
  else if (g_prog.acttime - g_prog.disptime >= g_prog.display_time) g_prog.waiting_for_display = 1;
  if (g_prog.acttime - g_prog.stoptime > 0.5 || g_prog.disp_status) {
    g_prog.stoptime = g_prog.acttime;
    display_led_state();
    display_trv_status();
  }
  if (!g_step.stepping_in_progress && ((st & 0x1000) || st == 400)) {
    g_prog.measure_data_available = 1;
    g_prog.display_data = display_decision(st, g_prog.display_after_each_curve, g_prog.display_data);
    if (g_prog.display_data) {
      display_all_traces();
      g_prog.waiting_for_display = 0;
      g_prog.disptime = g_prog.acttime;
    }
    if (g_prog.disp_status) {
      g_prog.acttime = g_prog.stoptime = Timer();
      display_trv_status();
    }
  } else if (st == 200 && g_prog.measure_in_progress) {
    int dimmed = 0;
    GetCtrlAttribute(p, MAIN_MODE, ATTR_DIMMED, &dimmed);
    if (dimmed) {
      dim(MAIN_MODE, 0);
      if (g_par.meas_mode == 1 || g_par.meas_mode == 2) {
        dim(MAIN_CONFIG, 0);
        dim(MAIN_POINTS, 0);
      }
    }
    dim_item(MEASBAR_MEAS_STOP, 1);
    int scan_dimmed = 0;
    GetMenuBarAttribute(mb(), MEASBAR_MEAS_SCAN, ATTR_DIMMED, &scan_dimmed);
    if (!g_prog.scanning && !scan_dimmed) {
      SetMenuBarAttribute(mb(), MEASBAR_MEAS_SCAN, ATTR_ITEM_NAME, "Stop S__can");
      g_prog.scanning = 1;
    }
    if (g_prog.user_break) g_prog.display_data = 0;
    g_prog.measure_data_available = 1;
    if (!g_prog.display_data) {
      display_all_traces();
      g_prog.waiting_for_display = 0;
      g_prog.display_data = 1;
    }
    g_prog.measure_in_progress = 0;
    initialize_meas_bar(0);
    SetSleepPolicy(g_prog.norm_sleep_policy);
  }
  if (g_prog.waiting_for_display && g_prog.data_read) {
    display_all_traces();
    g_prog.waiting_for_display = 0;
    g_prog.data_read = 0;
    g_prog.disptime = g_prog.acttime;
  }
  return g_prog.done;
}

void manage_meas_panel() {
  apply_sleep_policy();
  g_prog.waiting_for_display = 0;
  g_prog.status_text[0] = '\0';
  g_mem.data_name[0] = '\0';
  g_prog.zoomlevel = 0;
  GetScreenSize(&g_ui.screen_height, &g_ui.screen_width);
  if (g_ui.meas_panel <= 0) {
    const int p = LoadPanel(0, trv_uir_path().c_str(), MAIN);
    if (p <= 0) {
      error("LOAD_PANEL", "MAIN");
      g_prog.exit_code = -1;
      return;
    }
    g_ui.meas_panel = p;
  }
  const int p = g_ui.meas_panel;
  if (g_ui.screen_width > 0 && (g_ui.screen_width < 1000 || g_ui.screen_height < 720)) {
    SetPanelSize(p, 450, 630);
    SetPanelAttribute(p, ATTR_SCALE_CONTENTS_ON_RESIZE, 0);
    SetPanelSize(p, 460, 640);
    SetPanelAttribute(p, ATTR_SCALE_CONTENTS_ON_RESIZE, 1);
    SetPanelPos(p, 30, VAL_AUTO_CENTER);
  }
  GetPanelAttribute(p, ATTR_WIDTH, &g_ui.panel_width);
  GetPanelAttribute(p, ATTR_HEIGHT, &g_ui.panel_height);
  g_ui.panel_size = (g_ui.panel_width << 16) | g_ui.panel_height;
  set_parameter(g_par.disp_params, DI_SIZE, par_int(g_ui.panel_size));
  if (g_ui.meas_bar <= 0) {
    g_ui.empty_bar = NewMenuBar(0);
    const int bar = LoadMenuBar(p, trv_uir_path().c_str(), MEASBAR);
    if (bar <= 0) {
      error("LOAD_BAR", "MAIN");
      g_prog.exit_code = -1;
      return;
    }
    g_ui.meas_bar = bar;
  }
  SetPanelPos(p, VAL_AUTO_CENTER, VAL_AUTO_CENTER);
  set_axes_attributes();
  for (double& c : g_prog.cur2d) c = 0.0;
  initialize_module_list();
  // The modules chosen at start-up are the ones in use, whatever an older
  // setup recorded; a setup loaded later switches them through MP_ACTIVE.
  for (int m = 0; m < kTrvMods; ++m)
    if (modset(m)) set_parameter(modset(m), MP_ACTIVE, par_int(g_mods.act_mod[static_cast<size_t>(m)] ? 1 : 0));
  update_trace_attributes();
  update_trace_text();
  initialize_meas_panel();
  if (g_prog.disp_mode == 1) set_trace_text();
  else initialize_disp2d_cursors();
  update_display_attributes(&g_mem.disp2d_attr[0]);
  EnableDragAndDrop(p);
  if (g_ui.info_panel > 0) HidePanel(g_ui.info_panel);
  if (DisplayPanel(p) < 0) {
    DiscardPanel(p);
    g_ui.meas_panel = 0;
    error("DISP_PANEL", "MAIN");
    g_prog.exit_code = -1;
    return;
  }
  SetMouseCursor(-1);
  g_prog.acttime = g_prog.disptime = g_prog.stoptime = g_prog.starttime = Timer();
  while (!g_prog.done && meas_panel_pass() == 0) {
  }
  if (prog_int(PR_USEMVR)) switch_off_motors(3);
}

}  // namespace qv
