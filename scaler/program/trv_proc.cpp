/*
 * Applies arithmetic, smoothing, shifting and copying to a point range of measured curves,
 * controlled from the panel PROC. Control events store the selection, the operation and its
 * arguments in g_proc, while init_2dproc_panel turns the cursors of the 2D window into the range
 * fpoint to lpoint and has to run before an operation. On Execute, confirm_execute asks about
 * risks, exec_2doper finds the curves in the measurement memory, and oper2d passes them with the
 * arguments to oper2d_n, which knows nothing of panels. fill_block_info keeps the block records in
 * step, and the traces are then drawn again.
 */
#include "scaler/program/trv_proc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/limits.h"
#include "common/parmst.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_2d.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_fpanels.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

// Outlives a hidden panel, so selection and arguments are still there when it opens again. Modules
// and channels count from 0, curves from 1.
TrvProc g_proc;

namespace {

constexpr double kCountMax = 4294967295.0;

int pp() { return g_proc.panel; }

// Fractions are cut off and the ends saturate: 12.9 gives 12, -3 gives 0 and 5e9 gives 4294967295.
// Converting an out-of-range double directly would be undefined behaviour.
uint32_t clamp_count(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= kCountMax) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// In mode 2 half of a block's values count as the curve: a block_length of 4096 gives 2048 points.
int curve_length() { return g_par.meas_mode == 2 ? g_par.block_length / 2 : g_par.block_length; }

// Index into the block records of g_mem, not into the count buffer. With max_block 8, module 1,
// curve 3 and channel 1 give 8 + 4 + 1 = 13. The result is unchecked, so block_valid has to pass
// before it is used.
int block_index(int module, int curve, int channel) {
  return module * g_par.max_block + (curve - 1) * 2 + channel;
}

// not_saved is indexed after this same check, so it must be at least as long as block_used.
bool block_valid(int b) { return b >= 0 && b < static_cast<int>(g_mem.block_used.size()); }

// First count of a curve in the measurement memory, null when it has none.
uint32_t* curve_data(int module, int curve, int channel) {
  if (module < 0 || module >= kTrvMods || curve < 1 || curve > g_par.max_curve || channel < 0 ||
      channel > 1)
    return nullptr;
  uint32_t* b = g_mem.trv_buffer[static_cast<size_t>(module)].get();
  if (!b) return nullptr;
  // Channel 1 starts at kTrvChanB and the curves of a channel follow each other: with a
  // block_length of 256, curve 3 of channel 0 starts at 512.
  const long i =
      static_cast<long>(channel) * kTrvChanB + static_cast<long>(curve - 1) * g_par.block_length;
  // The whole block has to fit into the buffer, even where curve_length uses half of it.
  if (i < 0 || i + g_par.block_length > kTrvBufferValues) return nullptr;
  return b + i;
}

int trace_block(const TrvTrace& t) { return block_index(t.module, t.curve, t.channel); }

void set_dim(int c, int on) { SetCtrlAttribute(pp(), c, ATTR_DIMMED, on ? 1 : 0); }
void set_visible(int c, int on) { SetCtrlAttribute(pp(), c, ATTR_VISIBLE, on ? 1 : 0); }

// Inserting at index 0 reverses the order: active traces 1, 2 and 4 give the list "-", 4, 2, 1.
// The value 9 means no trace, so kTrvTraces must stay below 9, and get_next_trace relies on "-"
// being at index 0.
void fill_rings() {
  for (int ring : {PROC_SOURCE_TRACE, PROC_OPERAND_TRACE, PROC_TARGET_TRACE}) {
    ClearListCtrl(pp(), ring);
    for (int i = 0; i < kTrvTraces; ++i) {
      if (!g_mem.traces[static_cast<size_t>(i)].active) continue;
      char label[8];
      std::snprintf(label, sizeof label, "%d", i + 1);
      InsertListItem(pp(), ring, 0, label, i + 1);
    }
    InsertListItem(pp(), ring, 0, "-", 9);
  }
}

// Shows source (0), operand (1) or target (any other value), and through set_m_c_ch also updates
// the matching ltrace field, which trace_ring later compares with.
void show_selection(int sel) {
  if (sel == 0)
    set_m_c_ch(g_proc.smod, g_proc.scurve, g_proc.sch, PROC_SOURCE_MODULE, PROC_SOURCE_CURVE,
               PROC_SOURCE_CHANNEL, PROC_SOURCE_TRACE, &g_proc.ltrace1);
  else if (sel == 1)
    set_m_c_ch(g_proc.omod, g_proc.ocurve, g_proc.och, PROC_OPERAND_MODULE, PROC_OPERAND_CURVE,
               PROC_OPERAND_CHANNEL, PROC_OPERAND_TRACE, &g_proc.ltrace2);
  else
    set_m_c_ch(g_proc.tmod, g_proc.tcurve, g_proc.tch, PROC_TARGET_MODULE, PROC_TARGET_CURVE,
               PROC_TARGET_CHANNEL, PROC_TARGET_TRACE, &g_proc.ltrace3);
}

// True only for Continue. Cancel is the active button and also answers Enter and Escape, so a
// hasty key press does not destroy data.
bool warn(const char* text) {
  return GenericMessagePopup("Warning", text, "Continue", "Cancel", nullptr, nullptr, 0,
                             VAL_GENERIC_POPUP_BTN2, VAL_GENERIC_POPUP_BTN2,
                             VAL_GENERIC_POPUP_BTN2) == 1;
}

// The checks before an operation: false when the user cancels.
bool confirm_execute() {
  bool unsaved = false, invalid = false;
  auto is_unsaved = [](int b) {
    return block_valid(b) && g_mem.not_saved[static_cast<size_t>(b)] != 0;
  };
  // An index outside the records counts as unused, which leads to a warning, but not as unsaved.
  auto is_unused = [](int b) {
    return !block_valid(b) || g_mem.block_used[static_cast<size_t>(b)] == 0;
  };
  // With all traces each curve is source and target at once, so both checks apply to it. Otherwise
  // the target is checked for unsaved data and the source for missing data.
  if (g_proc.all_traces) {
    for (const auto& t : g_mem.traces) {
      if (!t.active) continue;
      unsaved = unsaved || is_unsaved(trace_block(t));
      invalid = invalid || is_unused(trace_block(t));
    }
  } else {
    unsaved = is_unsaved(block_index(g_proc.tmod, g_proc.tcurve, g_proc.tch));
    invalid = is_unused(block_index(g_proc.smod, g_proc.scurve, g_proc.sch));
  }
  if (g_proc.oper >= 6)
    invalid = invalid || is_unused(block_index(g_proc.omod, g_proc.ocurve, g_proc.och));
  if (unsaved && !warn("You will destroy not saved measurement results !!!")) return false;
  if (invalid && !warn("Operand does not contain valid points !!!")) return false;
  return true;
}

// The block information panel over the 2D window, for the memory block of
// the selection (source, operand or target) whose field had the focus last.
void block_info_of(int sel) {
  int m = 0, c = 0, ch = 0;
  switch (sel) {
    case PROC_SOURCE_MODULE:
    case PROC_SOURCE_CURVE:
    case PROC_SOURCE_CHANNEL:
    case PROC_SOURCE_TRACE:
      m = g_proc.smod, c = g_proc.scurve, ch = g_proc.sch;
      break;
    case PROC_OPERAND_MODULE:
    case PROC_OPERAND_CURVE:
    case PROC_OPERAND_CHANNEL:
    case PROC_OPERAND_TRACE:
      m = g_proc.omod, c = g_proc.ocurve, ch = g_proc.och;
      break;
    case PROC_TARGET_MODULE:
    case PROC_TARGET_CURVE:
    case PROC_TARGET_CHANNEL:
    case PROC_TARGET_TRACE:
      m = g_proc.tmod, c = g_proc.tcurve, ch = g_proc.tch;
      break;
    default:
      return;
  }
  const int32_t item = block_index(m, c, ch);
  if (!block_valid(item)) return;
  manage_block_info_panel(g_2d.panel > 0 ? g_2d.panel : pp(), 1, &item, item, 1, 0, nullptr);
}

}  // namespace

// ---- operations ----

double round_up(double x) {
  // A fraction up to 0.01 is dropped, so a position a hair above a point still selects that point:
  // 5.004 gives 5 and 5.2 gives 6. Negative values are cut toward zero.
  const double i = std::trunc(x);
  return (x > 0 && x - i > 0.01) ? i + 1 : i;
}

double round_down(double x) { return round_dwn(x); }

// Replaces each inner point by a quarter of left + 2 * itself + right, in place; the two end
// points stay. prev keeps the left neighbour's value from before it was overwritten: 0, 8, 0, 0
// becomes 0, 4, 2, 0, whereas reading back the new 4 would give 1 at the third point. The sum is
// 64 bits wide because four large counts overflow 32.
void smooth_data(int n, uint32_t* V) {
  if (n < 3 || !V) return;
  uint64_t prev = V[0];
  for (int k = 1; k < n - 1; ++k) {
    const uint64_t cur = V[k];
    V[k] = static_cast<uint32_t>((prev + 2 * cur + V[k + 1]) / 4);
    prev = cur;
  }
}

// Runs one operation on the points a to b, both included, after limiting them to the curve. T may
// be the same array as S, so the loops must not read a point of S they have already overwritten.
// Operations 6 to 9 need O and a W of at least n values, and do nothing without them.
void oper2d_n(int op, int a, int b, int n, const TrvOperArgs& args, const uint32_t* S,
              const uint32_t* O, uint32_t* T, double* W) {
  if (!S || !T || n < 2) return;
  a = std::clamp(a, 0, n - 1);
  b = std::clamp(b, a, n - 1);
  if (op >= 6 && op <= 9) {
    if (!W || !O) return;
    for (int i = 0; i < n; ++i) W[i] = S[i];
  }
  switch (op) {
    // Works on T alone: the points outside the range become 0 and those inside keep the values T
    // already has.
    case 0:
      for (int i = 0; i < a; ++i) T[i] = 0;
      for (int i = b + 1; i < n; ++i) T[i] = 0;
      break;
    case 1: {
      // A line between the neighbours of the range (0 beyond the curve's ends).
      const double left = a == 0 ? 0.0 : S[a - 1];
      const double right = b + 1 == n ? 0.0 : S[b + 1];
      // k is the number of steps from one neighbour to the other. For the range 3 to 5 with S[2] =
      // 10 and S[6] = 50, k is 4, the slope 10, and the points become 20, 30 and 40.
      int64_t k = b - a + 2;
      int first = a, last = b, anchor = a - 1;
      // There is no left neighbour, so point 0 itself becomes the zero end of the line, which is
      // one step shorter. For the range 0 to 3 with S[4] = 40 the result is 0, 10, 20, 30.
      if (a == 0) {
        T[0] = 0;
        first = 1;
        anchor = 0;
        --k;
      }
      if (b + 1 == n) {
        T[b] = 0;
        last = b - 1;
        --k;
      }
      if (k <= 0) break;
      const double slope = (right - left) / static_cast<double>(k);
      for (int i = first; i <= last; ++i) {
        const int64_t stepv = saturate_cast<int64_t>(slope * (i - anchor));
        T[i] = clamp_count(left + static_cast<double>(stepv));
      }
      break;
    }
    case 2:
      // Added as double, so a negative sum ends at 0 instead of wrapping: 5 with a constant of -10
      // gives 0.
      for (int i = a; i <= b; ++i) T[i] = clamp_count(static_cast<double>(S[i]) + args.constant);
      break;
    case 3: {
      // A positive shift moves counts to higher points, and points whose source lies outside the
      // range become 0: 1 2 3 4 5 shifted by 2 gives 0 0 1 2 3. The loop direction follows the
      // sign so that, with T equal to S, each source point is read before it is overwritten.
      const int k = args.shift;
      const int z = k < 0 ? -k : k;
      if (k < 0) {
        for (int i = a; i <= b; ++i) T[i] = (static_cast<long>(i) + z <= b) ? S[i + z] : 0;
      } else if (k > 0) {
        for (int i = b; i >= a; --i) T[i] = (static_cast<long>(i) - z >= a) ? S[i - z] : 0;
      }
      break;
    }
    case 4: {
      // smooth_data leaves its end points alone, so the range is widened by one neighbour on each
      // side to have a and b smoothed too; 10 to 20 becomes 9 to 21. The neighbours in T are saved
      // here and put back after the last pass. At an end of the curve there is no neighbour, and
      // the end point stays unsmoothed.
      const int lo = a > 0 ? a - 1 : a;
      const int hi = b + 1 < n ? b + 1 : b;
      const uint32_t keep_lo = a > 0 ? T[a - 1] : 0;
      const uint32_t keep_hi = b + 1 < n ? T[b + 1] : 0;
      if (S != T) std::memmove(T + lo, S + lo, sizeof(uint32_t) * static_cast<size_t>(hi - lo + 1));
      for (int p = 0; p < args.passes; ++p) smooth_data(hi - lo + 1, T + lo);
      if (a > 0) T[a - 1] = keep_lo;
      if (b + 1 < n) T[b + 1] = keep_hi;
      break;
    }
    case 5:
      if (S != T)
        for (int i = a; i <= b; ++i) T[i] = S[i];
      break;
    case 6:
    case 7:
    case 8:
    case 9: {
      // The factor scales the result, not the operand: 100 divided by 40 with factor 2 gives 5.
      // Dividing by a zero count gives the largest count for a positive factor and 0 otherwise, so
      // no infinity or NaN comes from the division itself.
      const double f = args.factor;
      for (int i = a; i <= b; ++i) {
        const double o = O[i];
        if (op == 6)
          W[i] = (W[i] + o) * f;
        else if (op == 7)
          W[i] = (W[i] - o) * f;
        else if (op == 8)
          W[i] = W[i] * o * f;
        else
          W[i] = o != 0 ? W[i] / o * f : (f > 0 ? kCountMax : 0.0);
      }
      // W holds signed fractions up to this point; a difference such as 5 - 9 becomes 0 here.
      for (int i = a; i <= b; ++i) T[i] = clamp_count(W[i]);
      break;
    }
    default:
      break;
  }
}

// Takes the arguments from g_proc and the length from the measuring mode, and shows the hourglass
// meanwhile. The previous cursor is put back afterwards.
void oper2d(int op, int a, int b, const uint32_t* S, const uint32_t* O, uint32_t* T, double* W) {
  int old_cursor = 0;
  GetMouseCursor(&old_cursor);
  SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
  TrvOperArgs args;
  args.constant = g_proc.constant;
  args.shift = g_proc.shift;
  args.passes = g_proc.passes;
  args.factor = g_proc.factor;
  oper2d_n(op, a, b, curve_length(), args, S, O, T, W);
  SetMouseCursor(old_cursor);
}

// Records that a block now holds a result of the current measurement set-up: usage counters first,
// then the block's own record if it has one. It does not touch the counts of the curve.
void fill_block_info(int module, int channel, int block) {
  if (!block_valid(block) || module < 0 || module >= kTrvMods) return;
  const size_t b = static_cast<size_t>(block);
  TrvBlockInfo* bi = b < g_mem.block_info.size() ? g_mem.block_info[b] : nullptr;
  const int cur = g_mem.cur_meas_info_no;
  const int d = (g_mem.block_used[b] && bi) ? bi->meas_info_no : cur;
  auto& used = g_mem.meas_info_used;
  // The block changes from one measurement description to another, so its reference moves along
  // and the usage counts continue to match.
  if (d != cur) {
    if (d > 0 && static_cast<size_t>(d) < used.size() && used[static_cast<size_t>(d)] > 0)
      --used[static_cast<size_t>(d)];
    if (cur >= 0 && static_cast<size_t>(cur) < used.size()) ++used[static_cast<size_t>(cur)];
  }
  // The total changes only together with the flag; counting a block that is already in use would
  // make the two disagree.
  if (!g_mem.block_used[b]) {
    g_mem.block_used[b] = 1;
    ++g_mem.total_block_used;
  }
  // A result does not count as an unsaved measurement, so confirm_execute will not ask about this
  // block again on its account.
  if (g_mem.not_saved[b]) {
    g_mem.not_saved[b] = 0;
    --g_mem.total_not_saved;
  }
  if (!bi) return;
  bi->meas_info_no = static_cast<int16_t>(cur);
  bi->type = 4;
  std::memset(bi->serial_no, 0, sizeof bi->serial_no);
  // Copies the smaller of the two field sizes; the memset before it leaves the rest of a longer
  // field zero.
  std::memcpy(bi->serial_no, g_mods.module_serial_no[module],
              std::min(sizeof bi->serial_no, sizeof g_mods.module_serial_no[module]));
  bi->module_type = g_mods.module_type[static_cast<size_t>(module)];
  // The settings come from the module's present parameters and are not taken over from the source
  // block.
  bi->trigger = static_cast<int16_t>(read_module_parameter(module, MP_TRIGGER).i);
  bi->trig_threshold = read_module_parameter(module, MP_TRIG_THR).f;
  bi->holdoff = static_cast<uint16_t>(read_module_parameter(module, MP_INP_HOLD).i);
  const bool B = channel == 1;
  bi->gate = read_module_parameter(module, B ? MP_GATE_B : MP_GATE_A).f;
  bi->threshold = read_module_parameter(module, B ? MP_INP_THR_B : MP_INP_THR_A).f;
  bi->event_threshold = read_module_parameter(module, B ? MP_EVENT_THR_B : MP_EVENT_THR_A).g;
}

// Runs the operation on the chosen source and target, or on each active trace in place when all is
// set. Returns 0 only when the work buffer cannot be allocated, which happens before any curve or
// record is changed.
int exec_2doper(int op, int all) {
  std::vector<double> work;
  if (op >= 6 && op <= 9) {
    try {
      // curve_length is block_length or half of it, so this buffer holds the values oper2d_n
      // copies into W.
      work.resize(static_cast<size_t>(std::max(1, g_par.block_length)));
    } catch (const std::bad_alloc&) {
      error("NOT_ALLOC", "buffer");
      return 0;
    }
  }
  double* W = work.empty() ? nullptr : work.data();
  const uint32_t* O = curve_data(g_proc.omod, g_proc.ocurve, g_proc.och);
  const int ob = block_index(g_proc.omod, g_proc.ocurve, g_proc.och);
  if (all) {
    // Each block once (two traces may show the same one); the operand last,
    // so that every other curve meets it unchanged.
    std::vector<int> done;
    TrvTrace* aside = nullptr;
    for (auto& t : g_mem.traces) {
      if (!t.active) continue;
      // Cleared before the duplicate check, because a second trace of the same block also shows
      // old data after the operation.
      t.valid = 0;
      uint32_t* data = curve_data(t.module, t.curve, t.channel);
      const int b = trace_block(t);
      if (!data || std::find(done.begin(), done.end(), b) != done.end()) continue;
      done.push_back(b);
      // With operation 7 and factor 1 the operand minus itself becomes 0; done first, it would
      // leave nothing to subtract from the other curves.
      if (op >= 6 && op <= 9 && b == ob) {
        aside = &t;
        continue;
      }
      fill_block_info(t.module, t.channel, b);
      oper2d(op, g_proc.fpoint, g_proc.lpoint, data, O, data, W);
    }
    if (aside) {
      uint32_t* data = curve_data(aside->module, aside->curve, aside->channel);
      fill_block_info(aside->module, aside->channel, trace_block(*aside));
      oper2d(op, g_proc.fpoint, g_proc.lpoint, data, O, data, W);
    }
  } else {
    const int tb = block_index(g_proc.tmod, g_proc.tcurve, g_proc.tch);
    // Several traces may show the target block, so the search does not stop at the first one.
    for (auto& t : g_mem.traces)
      if (t.active && trace_block(t) == tb) t.valid = 0;
    const uint32_t* S = curve_data(g_proc.smod, g_proc.scurve, g_proc.sch);
    uint32_t* T = curve_data(g_proc.tmod, g_proc.tcurve, g_proc.tch);
    if (S && T) {
      oper2d(op, g_proc.fpoint, g_proc.lpoint, S, O, T, W);
      fill_block_info(g_proc.tmod, g_proc.tch, tb);
    }
  }
  return 1;
}

// ---- panel ----

bool proc_panel_visible() {
  if (pp() <= 0) return false;
  int v = 0;
  GetPanelAttribute(pp(), ATTR_VISIBLE, &v);
  return v != 0;
}

void hide_proc_panel() {
  if (pp() > 0) HidePanel(pp());
}

// Values beyond 100000 in size appear in scientific format with three decimals, others without
// decimals; 100000 itself is still written out.
void SetCtrlValLong(int panel, int control, double value) {
  const bool sci = std::fabs(value) > 100000;
  SetCtrlAttribute(panel, control, ATTR_FORMAT,
                   sci ? VAL_SCIENTIFIC_FORMAT : VAL_FLOATING_PT_FORMAT);
  SetCtrlAttribute(panel, control, ATTR_PRECISION, sci ? 3 : 0);
  SetCtrlVal(panel, control, value);
}

// Swaps the source and target rows for the all-traces note. The note is shown here without regard
// to the operand row in the same place, so check_oper has to run afterwards when on is set.
void switch_all_tr(int on) {
  SetCtrlVal(pp(), PROC_ALL, on ? 1 : 0);
  for (int c : {PROC_SOURCE_MODULE, PROC_SOURCE_CURVE, PROC_SOURCE_CHANNEL, PROC_SOURCE_TRACE,
                PROC_TARGET_MODULE, PROC_TARGET_CURVE, PROC_TARGET_CHANNEL, PROC_TARGET_TRACE,
                PROC_SOURCE_TEXT, PROC_TARGET_TEXT})
    set_visible(c, !on);
  set_visible(PROC_ALL_TEXT, on);
}

void check_oper(int op) {
  SetCtrlVal(pp(), PROC_OPERATION, op);
  // Operation 5 copies source to target. With all traces each curve would be copied onto itself,
  // so that mode is switched off and its control dimmed.
  set_dim(PROC_ALL, op == 5);
  if (op == 5 && g_proc.all_traces) {
    g_proc.all_traces = 0;
    switch_all_tr(0);
  }
  const bool operand = op >= 6 && op <= 9;
  for (int c : {PROC_OPERAND_MODULE, PROC_OPERAND_CURVE, PROC_OPERAND_CHANNEL, PROC_OPERAND_TRACE,
                PROC_FACTOR, PROC_OPERAND_TEXT})
    set_visible(c, operand);
  // The all-traces note sits where the operand row is.
  if (g_proc.all_traces) set_visible(PROC_ALL_TEXT, !operand);
  set_visible(PROC_CONSTANT, op == 2);
  set_visible(PROC_SHIFT, op == 3);
  set_visible(PROC_PASSES, op == 4);
}

// Shows a selection and finds the trace that displays it. The first active match gives its number
// and colours; without a match the result is 9 and the fields take neutral colours. The number is
// returned and also stored in *trace if given.
int set_m_c_ch(int module, int curve, int channel, int mc, int cc, int chc, int tc, int* trace) {
  int tno = 9;
  for (int i = 0; i < kTrvTraces; ++i) {
    const TrvTrace& t = g_mem.traces[static_cast<size_t>(i)];
    if (t.active && t.module == module && t.curve == curve && t.channel == channel) {
      tno = i + 1;
      break;
    }
  }
  int bg = VAL_CYAN, fg = VAL_BLACK;
  if (tno != 9) {
    bg = DOSColorToRGB(disp_int(DI_GCOL_B));
    fg = static_cast<int>(g_mem.traces[static_cast<size_t>(tno - 1)].rgb);
  }
  for (int c : {mc, cc, chc}) {
    SetCtrlAttribute(pp(), c, ATTR_TEXT_BGCOLOR, bg);
    SetCtrlAttribute(pp(), c, ATTR_TEXT_COLOR, fg);
  }
  SetCtrlVal(pp(), mc, module);
  SetCtrlVal(pp(), cc, curve);
  SetCtrlVal(pp(), chc, channel);
  // The ring lists only the traces that were active when it was filled, so the number may be
  // missing from it.
  const int idx = ListIndexOfValue(pp(), tc, tno);
  if (idx >= 0) SetCtrlIndex(pp(), tc, idx);
  if (trace) *trace = tno;
  return tno;
}

// Skips the "-" entry when the user steps onto it, so that the ring goes round. In the list "-",
// 4, 2, 1, coming from 1 leads to 4 and coming from 4 leads to 1. With no trace in the list the
// result stays 9.
int get_next_trace(int value, int previous, int ring) {
  if (value != 9) return value;
  int n = 0;
  GetNumListItems(pp(), ring, &n);
  if (n < 2) return 9;
  const int prev_idx = ListIndexOfValue(pp(), ring, previous);
  int idx = 1;
  if (prev_idx == n - 1)
    idx = 1;
  else if (prev_idx == 1)
    idx = n - 1;
  int v = 9;
  GetValueFromIndex(pp(), ring, idx, &v);
  return v;
}

// The reverse of set_m_c_ch: takes module, curve and channel from a trace and shows them in its
// colours. A number outside 1 to kTrvTraces, such as the 9 for no trace, changes nothing.
void set_trace_val(int trace, int* tno, int* module, int* curve, int* channel, int mc, int cc,
                   int chc) {
  if (trace < 1 || trace > kTrvTraces) return;
  const TrvTrace& t = g_mem.traces[static_cast<size_t>(trace - 1)];
  *tno = trace;
  *module = t.module;
  *curve = t.curve;
  *channel = t.channel;
  const int bg = DOSColorToRGB(disp_int(DI_GCOL_B)), fg = static_cast<int>(t.rgb);
  for (int c : {mc, cc, chc}) {
    SetCtrlAttribute(pp(), c, ATTR_TEXT_BGCOLOR, bg);
    SetCtrlAttribute(pp(), c, ATTR_TEXT_COLOR, fg);
  }
  SetCtrlVal(pp(), mc, t.module);
  SetCtrlVal(pp(), cc, static_cast<int>(t.curve));
  SetCtrlVal(pp(), chc, static_cast<int>(t.channel));
}

// Brings the panel up to date with the traces, the axes and the cursors of the 2D window, and
// computes the point range for the operations. Returns 1 when the panel may be used, and 0 without
// a panel or when the user declines the whole axis; callers then do not show it.
int init_2dproc_panel() {
  if (pp() <= 0) return 0;
  double x1 = g_prog.cur2d[0], x2 = g_prog.cur2d[2];
  g_proc.ltrace1 = g_proc.ltrace2 = g_proc.ltrace3 = 0;
  fill_rings();
  switch_all_tr(g_proc.all_traces);
  // At least 1, so the limits for the curve numbers cannot cross when no curve is set up.
  const int mc = std::max<int>(1, g_par.max_curve);
  g_proc.scurve = lim(g_proc.scurve, 1, mc);
  g_proc.ocurve = lim(g_proc.ocurve, 1, mc);
  g_proc.tcurve = lim(g_proc.tcurve, 1, mc);
  for (int c : {PROC_SOURCE_CURVE, PROC_OPERAND_CURVE, PROC_TARGET_CURVE})
    SetCtrlAttribute(pp(), c, ATTR_MAX_VALUE, mc);
  show_selection(0);
  show_selection(1);
  show_selection(2);
  check_oper(g_proc.oper);
  set_dim(PROC_EXECUTE, !g_prog.measure_data_available);
  for (auto [ring, v] :
       {std::pair{PROC_SOURCE_TRACE, g_proc.ltrace1}, std::pair{PROC_OPERAND_TRACE, g_proc.ltrace2},
        std::pair{PROC_TARGET_TRACE, g_proc.ltrace3}})
    SetCtrlVal(pp(), ring, v);
  // "Shift" with the unit of the time axis.
  char title[64];
  // Takes the unit from the axis title: "Time [ns]" gives "Shift [ns]". A title without a bracket
  // is used whole.
  const char* bracket = std::strchr(g_mem.axes.title, '[');
  std::snprintf(title, sizeof title, "Shift %s", bracket ? bracket : g_mem.axes.title);
  SetCtrlAttribute(pp(), PROC_SHIFT, ATTR_LABEL_TEXT, title);
  const int d2 = g_2d.panel;
  if (d2 > 0) {
    int prec = 0;
    double incr = 0;
    GetCtrlAttribute(d2, DIS2D_X_1, ATTR_PRECISION, &prec);
    GetCtrlAttribute(d2, DIS2D_X_1, ATTR_INCR_VALUE, &incr);
    SetCtrlAttribute(pp(), PROC_SHIFT, ATTR_PRECISION, prec);
    if (incr > 0) SetCtrlAttribute(pp(), PROC_SHIFT, ATTR_INCR_VALUE, incr);
    GetCtrlAttribute(d2, DIS2D_Y_1, ATTR_INCR_VALUE, &incr);
    // The constant is a whole number, so its step must not fall to 0: an increment of 0.5 is cut
    // to 0 and raised to 1.
    SetCtrlAttribute(pp(), PROC_CONSTANT, ATTR_INCR_VALUE,
                     std::max(1, static_cast<int>(std::trunc(incr))));
  }
  read_2d_ranges();
  if (g_2d.dx_active) {
    // The cursors may have been moved past each other; the range below needs the smaller position
    // first.
    if (x1 > x2) std::swap(x1, x2);
  } else {
    x1 = g_2d.x_min;
    x2 = g_2d.x_max;
    if (g_2d.not_warned) {
      static const char kAsk[] =
          "X cursors are not active - Use whole X axis for data operations ?";
      // A yes is remembered and stops the question from coming back; after any other answer it
      // appears again at the next update.
      if (ConfirmPopup("", kAsk) != 1) return 0;
      g_2d.not_warned = 0;
    }
  }
  g_proc.deltax = x2 - x1;
  const TrvDispAttr& r =
      g_mem.disp2d_attr[std::clamp<int>(g_prog.zoomlevel, 0, kTrvZoomLevels - 1)];
  const double f = r.init_x, s = r.x_incr > 0 ? r.x_incr : 1.0;
  // The range holds at least two points and lies inside the curve.
  const int points = std::max(2, std::min<int>(g_mem.axes.vpoints, curve_length()));
  // Both ends are converted from axis values to point numbers. With f = 0 and s = 0.05, a cursor
  // at 1.02 lies at 20.4, so the range starts with point 21, the first one right of the cursor.
  const int fp = dbl_to_i32(round_up((x1 - f) / s)), lp = dbl_to_i32(round_down((x2 - f) / s));
  // The first point leaves room for a second. With 256 points, a start of 300 becomes 254 and the
  // end 255.
  g_proc.fpoint = lim(fp, 0, points - 2);
  g_proc.lpoint = lim(lp, g_proc.fpoint + 1, points - 1);
  const double m = g_2d.xscale_multiplier;
  // The shift is kept in points and the shown value derived from it, so a change of zoom alters
  // the display but not the number of points.
  g_proc.shiftx = static_cast<float>(s * g_proc.shift * m);
  SetCtrlVal(pp(), PROC_SHIFT, static_cast<double>(g_proc.shiftx));
  SetCtrlVal(pp(), PROC_CONSTANT, static_cast<int>(g_proc.constant));
  SetCtrlVal(pp(), PROC_FACTOR, static_cast<double>(g_proc.factor));
  SetCtrlVal(pp(), PROC_PASSES, g_proc.passes);
  return 1;
}

// Loads the panel at the first call and opens it. Later calls reuse the handle, and a panel that
// is already visible is left as it is.
void InitProc2DCallback(int, int, void*, int panel) {
  if (pp() < 1) {
    const int parent = g_2d.panel > 0 ? g_2d.panel : panel;
    g_proc.panel = LoadPanel55(parent, trv_uir_path().c_str(), PROC);
    if (pp() > 0) {
      // Gives the 2D window the functions to test, refresh and hide this panel.
      set_disp2d_child_panel({proc_panel_visible, init_2dproc_panel, hide_proc_panel});
      bool first = true;
      for (int m = 0; m < kTrvMods; ++m) {
        const bool listed =
            g_ui.meas_panel > 0 && ListIndexOfValue(g_ui.meas_panel, MAIN_MODULE, m) >= 0;
        if (!listed) {
          // The index found in the source ring is used for all three, so the module rings must
          // have the same entries in the same order. Deleting from all three at once keeps them
          // so.
          const int j = ListIndexOfValue(pp(), PROC_SOURCE_MODULE, m);
          if (j >= 0)
            for (int c : {PROC_SOURCE_MODULE, PROC_OPERAND_MODULE, PROC_TARGET_MODULE})
              DeleteListItem(pp(), c, j, 1);
        } else if (first) {
          first = false;
          g_proc.smod = g_proc.omod = g_proc.tmod = m;
        }
      }
      SetActiveCtrl(pp(), PROC_OPERATION);
    }
  }
  if (pp() < 0) {
    error("LOAD_PANEL", "PROC");
    // Back to 0, so the next call tries to load the panel again.
    g_proc.panel = 0;
    return;
  }
  if (pp() == 0 || proc_panel_visible()) return;
  SetPanelPos(pp(), 40, VAL_AUTO_CENTER);
  if (init_2dproc_panel() == 1) DisplayPanel(pp());
}

int Proc2DCallback(int panel, int event, void*, int, int) {
  if (panel != pp() || event != EVENT_GOT_FOCUS) return 0;
  // Cursors, zoom or traces may have changed while another panel had the focus, so the range is
  // computed anew. When that is declined the panel goes away rather than work on an old range.
  if (init_2dproc_panel() == 0) hide_proc_panel();
  return 0;
}

int Proc2DControlCallback(int panel, int control, int event, void*, int, int) {
  if (panel != pp()) return 0;
  // Tracks which selection the block information button refers to. The button is enabled only
  // while such a field, or the button itself, has the focus.
  if (event == EVENT_GOT_FOCUS) {
    switch (control) {
      case PROC_SOURCE_MODULE:
      case PROC_SOURCE_CURVE:
      case PROC_SOURCE_CHANNEL:
      case PROC_OPERAND_MODULE:
      case PROC_OPERAND_CURVE:
      case PROC_OPERAND_CHANNEL:
      case PROC_TARGET_MODULE:
      case PROC_TARGET_CURVE:
      case PROC_TARGET_CHANNEL:
        g_proc.focused = control;
        set_dim(PROC_BLOCK_INFO, 0);
        break;
      case PROC_SOURCE_TRACE:
      case PROC_OPERAND_TRACE:
      case PROC_TARGET_TRACE: {
        int v = 9;
        GetCtrlVal(pp(), control, &v);
        if (v == 9) {
          set_dim(PROC_BLOCK_INFO, 1);
        } else {
          g_proc.focused = control;
          set_dim(PROC_BLOCK_INFO, 0);
        }
        break;
      }
      // Moving to the button must not dim it, or it could not be pressed.
      case PROC_BLOCK_INFO:
        break;
      default:
        set_dim(PROC_BLOCK_INFO, 1);
        break;
    }
    return 0;
  }
  if (event != EVENT_COMMIT) return 0;
  const int mc = std::max<int>(1, g_par.max_curve);
  auto get_int = [&](int c) {
    int v = 0;
    GetCtrlVal(pp(), c, &v);
    return v;
  };
  auto get_dbl = [&](int c) {
    double v = 0;
    GetCtrlVal(pp(), c, &v);
    return v;
  };
  // Handles a change in a trace ring. sel_first names the selection to set and sel_second a
  // further one: the source ring passes 0 and 2, so the target follows the source, while operand
  // and target change alone.
  auto trace_ring = [&](int ring, int* ltrace, int sel_first, int sel_second) {
    const int v = get_next_trace(get_int(ring), *ltrace, ring);
    SetCtrlVal(pp(), ring, v);
    // Stops when the trace is the one already selected or when there is none, so the fields keep
    // their values.
    if (v == *ltrace || v < 1 || v > kTrvTraces) return;
    if (sel_first == 0)
      set_trace_val(v, &g_proc.ltrace1, &g_proc.smod, &g_proc.scurve, &g_proc.sch,
                    PROC_SOURCE_MODULE, PROC_SOURCE_CURVE, PROC_SOURCE_CHANNEL);
    else if (sel_first == 1)
      set_trace_val(v, &g_proc.ltrace2, &g_proc.omod, &g_proc.ocurve, &g_proc.och,
                    PROC_OPERAND_MODULE, PROC_OPERAND_CURVE, PROC_OPERAND_CHANNEL);
    if (sel_first == 2 || sel_second == 2) {
      set_trace_val(v, &g_proc.ltrace3, &g_proc.tmod, &g_proc.tcurve, &g_proc.tch,
                    PROC_TARGET_MODULE, PROC_TARGET_CURVE, PROC_TARGET_CHANNEL);
      SetCtrlVal(pp(), PROC_TARGET_TRACE, g_proc.ltrace3);
    }
  };
  switch (control) {
    case PROC_SOURCE_MODULE:
      g_proc.smod = get_int(control);
      show_selection(0);
      // The target follows the source, so an operation works in place unless another target is
      // chosen afterwards.
      g_proc.tmod = g_proc.smod;
      show_selection(2);
      break;
    case PROC_SOURCE_CURVE:
      g_proc.scurve = lim(get_int(control), 1, mc);
      show_selection(0);
      g_proc.tcurve = g_proc.scurve;
      show_selection(2);
      break;
    case PROC_SOURCE_CHANNEL:
      g_proc.sch = g_proc.tch = lim(get_int(control), 0, 1);
      show_selection(0);
      show_selection(2);
      break;
    case PROC_SOURCE_TRACE:
      trace_ring(PROC_SOURCE_TRACE, &g_proc.ltrace1, 0, 2);
      break;
    case PROC_ALL:
      g_proc.all_traces = get_int(control) ? 1 : 0;
      switch_all_tr(g_proc.all_traces);
      check_oper(g_proc.oper);
      break;
    case PROC_OPERATION:
      g_proc.oper = lim(get_int(control), 0, 9);
      check_oper(g_proc.oper);
      break;
    case PROC_PASSES:
      g_proc.passes = lim(get_int(control), 1, 1000);
      SetCtrlVal(pp(), control, g_proc.passes);
      break;
    case PROC_FACTOR:
      g_proc.factor = static_cast<float>(get_dbl(control));
      SetCtrlVal(pp(), control, static_cast<double>(g_proc.factor));
      break;
    case PROC_OPERAND_MODULE:
      g_proc.omod = get_int(control);
      show_selection(1);
      break;
    case PROC_OPERAND_CURVE:
      g_proc.ocurve = lim(get_int(control), 1, mc);
      show_selection(1);
      break;
    case PROC_OPERAND_CHANNEL:
      g_proc.och = lim(get_int(control), 0, 1);
      show_selection(1);
      break;
    case PROC_CONSTANT:
      g_proc.constant = liml(get_int(control), -10000000, 10000000);
      SetCtrlVal(pp(), control, static_cast<int>(g_proc.constant));
      break;
    case PROC_SHIFT: {
      const double m = g_2d.xscale_multiplier;
      const TrvDispAttr& r =
          g_mem.disp2d_attr[std::clamp<int>(g_prog.zoomlevel, 0, kTrvZoomLevels - 1)];
      const double s = r.x_incr > 0 ? r.x_incr : 1.0;
      // The entry is in displayed units, so the cursor distance is multiplied by m as well before
      // it serves as the limit.
      const double v = limd(get_dbl(control), -g_proc.deltax * m, g_proc.deltax * m);
      // Rounds to whole points and then shows what is really used: with s = 0.05 and m = 1, an
      // entry of 0.12 is 2.4 points, becomes 2 and is shown as 0.10.
      g_proc.shift = dbl_to_i32(std::round(v / (s * m)));
      g_proc.shiftx = static_cast<float>(s * g_proc.shift * m);
      SetCtrlVal(pp(), control, static_cast<double>(g_proc.shiftx));
      break;
    }
    case PROC_OPERAND_TRACE:
      trace_ring(PROC_OPERAND_TRACE, &g_proc.ltrace2, 1, 1);
      break;
    case PROC_TARGET_MODULE:
      g_proc.tmod = get_int(control);
      show_selection(2);
      break;
    case PROC_TARGET_CURVE:
      g_proc.tcurve = lim(get_int(control), 1, mc);
      show_selection(2);
      break;
    case PROC_TARGET_CHANNEL:
      g_proc.tch = lim(get_int(control), 0, 1);
      show_selection(2);
      break;
    case PROC_TARGET_TRACE:
      trace_ring(PROC_TARGET_TRACE, &g_proc.ltrace3, 2, 2);
      break;
    case PROC_BLOCK_INFO:
      block_info_of(g_proc.focused);
      // Returns the focus to the field it came from, so the next press refers to the same
      // selection.
      if (g_proc.focused > 0) SetActiveCtrl(pp(), g_proc.focused);
      break;
    case PROC_EXECUTE:
      // Repeats the check behind the dimmed button, since data may have become unavailable after
      // the panel was last updated.
      if (!g_prog.measure_data_available || !confirm_execute()) break;
      exec_2doper(g_proc.oper, g_proc.all_traces);
      invalidate_traces();
      display_2d_traces();
      break;
    case PROC_CLOSE:
      hide_proc_panel();
      break;
    default:
      break;
  }
  return 0;
}

// Registers the three callbacks under their names and appends these names to the list; names has
// to point to a vector.
void trv_register_proc_callbacks(std::vector<const char*>* names) {
  RegisterMenuCallback("InitProc2DCallback", InitProc2DCallback);
  RegisterPanelCallback("Proc2DCallback", Proc2DCallback);
  RegisterCtrlCallback("Proc2DControlCallback", Proc2DControlCallback);
  names->insert(names->end(), {"InitProc2DCallback", "Proc2DCallback", "Proc2DControlCallback"});
}

// Also forgets the panel handle without discarding the panel, so the next opening loads a new one.
void trv_reset_proc_state() { g_proc = TrvProc{}; }

}  // namespace qv
