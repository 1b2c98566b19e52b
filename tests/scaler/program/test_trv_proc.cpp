// Trace processing: the ten operations on one curve as a table of cases with
// their edges, the point range between the cursors, the bookkeeping of a
// processed block, and the all-traces run that meets the operand last.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/parmst.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_2d.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_main.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_proc.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "trv_prog_util.h"
#include "uir/trv_meas_uir.h"

namespace {

using namespace qv;
using V = std::vector<uint32_t>;

// One call of oper2d_n on the inclusive point range a to b, with the curve expected afterwards. An
// empty O stands for an operand of zeros.
struct OpCase {
  const char* what;
  int op, a, b;
  TrvOperArgs args;
  V S, O, T;  // T: the target before (empty: the target is the source itself)
  V want;
};

// The defaults are neutral, so a case names only what its operation reads: args(0, -2) is a shift
// by -2, args(0, 0, 1, 2.0f) a factor of 2.
TrvOperArgs args(int32_t c = 0, int shift = 0, int passes = 1, float factor = 1.0f) {
  TrvOperArgs a;
  a.constant = c;
  a.shift = shift;
  a.passes = passes;
  a.factor = factor;
  return a;
}

TEST(TrvProcOps, TableOfOperations) {
  const V s8 = {10, 20, 30, 40, 50, 60, 70, 80};
  // Values 100 to 123 are all different and none is 0, so a misplaced point and a cleared one can
  // both be recognised.
  const V seq = [] {
    V v(24);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint32_t>(100 + i);
    return v;
  }();
  // Builds the expected curve independently of the tested code. Point i takes the value of point i
  // - k if that lies within 10 to 20, otherwise 0. With k = 2, points 10 and 11 become 0 and point
  // 12 gets 110; nothing outside the range enters or changes.
  auto shifted = [&](int k) {
    V v = seq;
    for (int i = 10; i <= 20; ++i) {
      const int from = i - k;
      v[static_cast<size_t>(i)] = (from >= 10 && from <= 20) ? seq[static_cast<size_t>(from)] : 0;
    }
    return v;
  };
  const uint32_t top = 0xFFFFFFFFu;
  // clang-format off
  const OpCase cases[] = {
      {"clear outside", 0, 2, 4, args(), s8, {}, {}, {0, 0, 30, 40, 50, 0, 0, 0}},
      {"clear outside into another target leaves its range", 0, 2, 4, args(), s8, {}, {1, 2, 3, 4, 5, 6, 7, 8},
       {0, 0, 3, 4, 5, 0, 0, 0}},
      {"clear outside, the whole curve", 0, 0, 7, args(), s8, {}, {}, s8},
      {"line between the neighbours", 1, 2, 4, args(), s8, {}, {}, {10, 20, 30, 40, 50, 60, 70, 80}},
      {"line over a peak", 1, 2, 4, args(), {0, 10, 999, 999, 999, 50, 0, 0}, {}, {},
       {0, 10, 20, 30, 40, 50, 0, 0}},
      {"line from the first point: 0 at point 0", 1, 0, 5, args(), {7, 7, 7, 7, 7, 7, 60, 9}, {}, {},
       {0, 10, 20, 30, 40, 50, 60, 9}},
      {"line to the last point: 0 there", 1, 4, 7, args(), {1, 1, 1, 40, 5, 5, 5, 5}, {}, {},
       {1, 1, 1, 40, 30, 20, 10, 0}},
      {"line downwards truncates toward zero", 1, 1, 2, args(), {100, 0, 0, 0}, {}, {}, {100, 67, 34, 0}},
      {"line, steps beyond 2^31 stay in range", 1, 1, 1, args(), {0, 5, top}, {}, {}, {0, 2147483647u, top}},
      {"add constant", 2, 1, 2, args(100), {1, 2, 3, 4}, {}, {}, {1, 102, 103, 4}},
      {"add a negative constant stops at 0", 2, 0, 3, args(-10000000), {5, 5, 20000000, 5}, {}, {},
       {0, 0, 10000000, 0}},
      {"add constant stops at the 32-bit top", 2, 0, 1, args(10000000), {top - 5000000, 4}, {}, {},
       {top, 10000004}},
      {"shift -2", 3, 10, 20, args(0, -2), seq, {}, {}, shifted(-2)},
      {"shift +2", 3, 10, 20, args(0, 2), seq, {}, {}, shifted(2)},
      {"shift 0 changes nothing", 3, 10, 20, args(0, 0), seq, {}, {}, seq},
      {"shift wider than the range clears it", 3, 10, 20, args(0, 50), seq, {}, {}, shifted(50)},
      {"smoothing inside a curve", 4, 1, 2, args(0, 0, 1), {0, 4, 0, 4, 9}, {}, {}, {0, 2, 2, 4, 9}},
      {"smoothing keeps the target's neighbours", 4, 1, 2, args(0, 0, 1), {0, 4, 0, 4, 9}, {}, {7, 7, 7, 7, 7},
       {7, 2, 2, 7, 7}},
      {"smoothing from the first point keeps it", 4, 0, 2, args(0, 0, 1), {8, 0, 8, 0, 8}, {}, {},
       {8, 4, 4, 0, 8}},
      {"smoothing, two passes", 4, 1, 3, args(0, 0, 2), {0, 0, 16, 0, 0}, {}, {}, {0, 4, 6, 4, 0}},
      {"copy", 5, 1, 2, args(), {1, 2, 3, 4}, {}, {9, 9, 9, 9}, {9, 2, 3, 9}},
      {"add", 6, 0, 2, args(0, 0, 1, 2.0f), {1, 2, 3, 4}, {10, 20, 30, 40}, {}, {22, 44, 66, 4}},
      {"subtract below 0 gives 0", 7, 0, 3, args(), {50, 5, 7, 8}, {10, 20, 7, 1}, {}, {40, 0, 0, 7}},
      {"multiply beyond 32 bits", 8, 0, 1, args(), {70000, 3}, {70000, 3}, {}, {top, 9}},
      {"divide", 9, 0, 2, args(0, 0, 1, 10.0f), {10, 7, 1}, {5, 2, 3}, {}, {20, 35, 3}},
      {"divide by 0, positive factor", 9, 0, 1, args(0, 0, 1, 2.0f), {10, 0}, {0, 0}, {}, {top, top}},
      {"divide by 0, negative factor", 9, 0, 1, args(0, 0, 1, -1.0f), {10, 3}, {0, 3}, {}, {0, 0}},
      {"a range of one point", 2, 3, 3, args(1), {1, 1, 1, 1, 1}, {}, {},
       {1, 1, 1, 2, 1}},
  };
  // clang-format on
  for (const OpCase& c : cases) {
    // Copies, because the operation writes into its target while the table is const.
    V S = c.S, T = c.T.empty() ? c.S : c.T;
    const int n = static_cast<int>(S.size());
    std::vector<double> W(static_cast<size_t>(n));
    V O = c.O.empty() ? V(S.size(), 0) : c.O;
    // Without a T the operation works in place, with source and target at the same address.
    // Smoothing and shifting must then not read points they have already overwritten.
    uint32_t* target = c.T.empty() ? S.data() : T.data();
    oper2d_n(c.op, c.a, c.b, n, c.args, S.data(), O.data(), target, W.data());
    // The whole curve is compared, so a write outside a to b fails as well.
    EXPECT_EQ(c.T.empty() ? S : T, c.want) << c.what;
  }
}

// Operations 6 to 9 combine source and operand through the work buffer. If either pointer is null
// they must leave the target untouched; source and target are the same here, so any write would
// show in S.
TEST(TrvProcOps, OperationsWithoutWorkBufferOrOperandChangeNothing) {
  V S = {1, 2, 3}, O = {1, 1, 1};
  const V before = S;
  for (int op = 6; op <= 9; ++op) {
    oper2d_n(op, 0, 2, 3, args(), S.data(), O.data(), S.data(), nullptr);
    EXPECT_EQ(S, before) << op;
  }
  std::vector<double> W(3);
  oper2d_n(6, 0, 2, 3, args(), S.data(), nullptr, S.data(), W.data());
  EXPECT_EQ(S, before);
}

TEST(TrvProcOps, RangeRounding) {
  // A cursor within a hundredth of a point of a grid point counts as on it.
  EXPECT_EQ(round_up(3.0), 3);
  EXPECT_EQ(round_up(3.005), 3);
  EXPECT_EQ(round_up(3.02), 4);
  EXPECT_EQ(round_up(-1.5), -1);
  EXPECT_EQ(round_down(4.995), 5);
  EXPECT_EQ(round_down(4.9), 4);
  EXPECT_EQ(round_down(-2.995), -3);
  V v = {0, 4, 0, 4};
  // The first and last points have only one neighbour and stay as they are; the inner ones become
  // (0 + 8 + 0) / 4 and (4 + 0 + 4) / 4, both 2.
  smooth_data(4, v.data());
  EXPECT_EQ(v, (V{0, 2, 2, 4}));
  V big = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  smooth_data(3, big.data());  // no overflow in the sum
  EXPECT_EQ(big[1], 0xFFFFFFFFu);
}

// The memory of one simulated module with two display traces.
class TrvProcMemory : public trvprog::ProgFixture {
 protected:
  // The order matters: the module must be active before its memory is allocated, and the traces
  // are set up after both the buffer and the block layout, since they point into it.
  void SetUp() override {
    ProgFixture::SetUp();
    trv_register_callbacks();
    trv_bind_resource_callbacks();
    ASSERT_GE(Init(40, {0}), 0);
    ASSERT_EQ(trv_alloc_memory(), 0);
    initialize_module_list();
    set_system_parameter(PR_MODE, par_int(1));
    set_system_parameter(PR_POINTS, par_int(16));
    set_system_parameter(PR_CURVES, par_int(4));
    set_parameter(g_par.disp_params, DI_TRNO, par_int(3));
    trv_setup_traces();
    update_trace_attributes();
    set_axes_attributes();
    update_display_attributes(&g_mem.disp2d_attr[0]);
    g_prog.measure_data_available = 1;
    // All traces are switched off so that each test sees only those it turns on with Show.
    for (auto& t : g_mem.traces) t.active = 0;
  }
  // Curves count from 1. Each channel keeps its curves together, one block_length apart, so the
  // channel offset is added separately. The pointer belongs to the buffer of module 0.
  uint32_t* Curve(int curve, int channel = 0) {
    return g_mem.trv_buffer[0].get() + channel * kTrvChanB + (curve - 1) * g_par.block_length;
  }
  // Block numbers interleave the channels, unlike the memory: curve 2 has blocks 2 and 3.
  int Block(int curve, int channel = 0) { return (curve - 1) * 2 + channel; }
  void Show(int trace, int curve, int channel = 0) {
    TrvTrace& t = g_mem.traces[static_cast<size_t>(trace)];
    t.active = 1;
    t.module = 0;
    t.curve = static_cast<int16_t>(curve);
    t.channel = static_cast<int16_t>(channel);
    update_trace_attributes();
  }
  // Fills the whole block of the first channel, not just the 16 measured points, so tests may look
  // at any index below block_length.
  void Fill(int curve, uint32_t v) {
    for (int i = 0; i < g_par.block_length; ++i) Curve(curve)[i] = v;
  }
};

TEST_F(TrvProcMemory, ProcessedBlockCountsAsProcessedNotUnsaved) {
  Fill(1, 50);
  const int b = Block(1);
  g_mem.block_used[b] = 1;
  g_mem.not_saved[b] = 1;
  // The totals must agree with the flags of the single blocks, because processing adjusts both by
  // difference and does not recount.
  g_mem.total_block_used = 1;
  g_mem.total_not_saved = 1;
  g_mem.block_info[b]->type = 1;
  g_mem.block_info[b]->meas_info_no = 3;
  // meas_info_used counts the blocks that refer to an info entry. Starting entry 3 at 2 lets the
  // test tell a decrement from a reset: the block moves to entry 5, leaving 1 in each.
  g_mem.meas_info_used[3] = 2;
  g_mem.cur_meas_info_no = 5;
  std::snprintf(g_mods.module_serial_no[0], sizeof g_mods.module_serial_no[0], "%s", "SN-1234");
  set_module_parameter(0, MP_INP_THR_A, par_float(-0.3f));
  g_proc.constant = 100;
  g_proc.fpoint = 2;
  g_proc.lpoint = 5;
  g_proc.smod = g_proc.tmod = 0;
  g_proc.scurve = g_proc.tcurve = 1;
  // Operation 2 adds the constant in place to points 2 to 5, and 1 means it was carried out. The
  // neighbours at 1 and 6 prove that both ends of the range are inclusive.
  ASSERT_EQ(exec_2doper(2, 0), 1);
  EXPECT_EQ(Curve(1)[1], 50u);
  EXPECT_EQ(Curve(1)[2], 150u);
  EXPECT_EQ(Curve(1)[5], 150u);
  EXPECT_EQ(Curve(1)[6], 50u);
  EXPECT_EQ(g_mem.not_saved[b], 0);
  EXPECT_EQ(g_mem.total_not_saved, 0);
  EXPECT_EQ(g_mem.total_block_used, 1);
  EXPECT_EQ(g_mem.block_info[b]->type, 4);
  EXPECT_EQ(g_mem.block_info[b]->meas_info_no, 5);
  EXPECT_EQ(g_mem.meas_info_used[3], 1);
  EXPECT_EQ(g_mem.meas_info_used[5], 1);
  EXPECT_STREQ(g_mem.block_info[b]->serial_no, "SN-1234");
  // Compared with the stored setting and not with -0.3, because the driver may have rounded it.
  EXPECT_FLOAT_EQ(g_mem.block_info[b]->threshold, read_module_parameter(0, MP_INP_THR_A).f);
  // A block that held nothing becomes used.
  g_proc.tcurve = 2;
  // Copies points 2 to 5 of the processed curve 1, hence the 150 at point 3. Only the count of
  // used blocks grows, from 1 to 2.
  ASSERT_EQ(exec_2doper(5, 0), 1);
  EXPECT_EQ(g_mem.block_used[Block(2)], 1);
  EXPECT_EQ(g_mem.total_block_used, 2);
  EXPECT_EQ(Curve(2)[3], 150u);
}

TEST_F(TrvProcMemory, AllTracesMeetTheOperandLastAndEachBlockOnce) {
  Fill(1, 10);  // operand
  Fill(2, 1);
  Fill(3, 2);
  // If the traces were simply run in order, the operand would become 20 first and curve 2 would
  // end at 21 instead of 11.
  Show(0, 1);  // the operand is shown first
  Show(1, 2);
  Show(2, 3);
  // Running this block once per trace would add the operand twice: 1 + 10 + 10 = 21.
  Show(3, 2);  // a second trace on block 2
  g_proc.omod = 0;
  g_proc.ocurve = 1;
  g_proc.factor = 1.0f;
  g_proc.fpoint = 0;
  g_proc.lpoint = g_par.block_length - 1;
  ASSERT_EQ(exec_2doper(6, 1), 1);
  EXPECT_EQ(Curve(2)[4], 11u) << "added once, to the unchanged operand";
  EXPECT_EQ(Curve(3)[4], 12u);
  EXPECT_EQ(Curve(1)[4], 20u) << "the operand itself last: O + O";
  // Every trace showing a changed block must be marked for refresh, including the second one on
  // block 2, even though its block was processed only once.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g_mem.traces[static_cast<size_t>(i)].valid, 0);
  // Copy is never run on all traces: the panel forces the switch off.
}

TEST_F(TrvProcMemory, CursorRangeOnTheWholeAxisAndAtItsEnd) {
  // The panel in the headless view, opened from the 2D window's menu.
  g_ui.meas_panel = LoadPanel(0, trv_uir_path().c_str(), MAIN);
  ASSERT_GT(g_ui.meas_panel, 0);
  initialize_module_list();
  g_2d.panel = LoadPanel(0, trv_uir_path().c_str(), DIS2D);
  ASSERT_GT(g_2d.panel, 0);
  Show(0, 1);
  // f is the position of point 0 and s the distance between points, so f + n * s is the X value of
  // point n.
  const double f = g_mem.axes.vstart, s = g_mem.disp2d_attr[0].x_incr;
  SetAxisRange(g_2d.panel, DIS2D_GRAPH, VAL_MANUAL, f, f + 15 * s, VAL_MANUAL, 0, 100);
  g_2d.dx_active = 1;
  // Two cursor positions in X units and the point range expected from them. The range is put in
  // order, limited to 0 to 15 and held at two points or more: both cursors at 4 give 4 to 5, but
  // at 15 there is no next point, so it grows downwards to 14 to 15.
  struct Case {
    double x1, x2;
    int fp, lp;
  } cases[] = {
      {f + 2 * s, f + 5 * s, 2, 5},         {f + 5 * s, f + 2 * s, 2, 5},  // reversed cursors
      {f + 4 * s, f + 4 * s, 4, 5},          // one point: two points still
      {f + 15 * s, f + 15 * s, 14, 15},      // both at the last point
      {f + 2.005 * s, f + 4.995 * s, 2, 5},  // within a hundredth of a point
      {f - 3 * s, f + 40 * s, 0, 15},        // beyond the curve
  };
  InitProc2DCallback(g_ui.meas_bar, MEASBAR_DISPLAY_PROC, nullptr, g_2d.panel);
  ASSERT_GT(g_proc.panel, 0);
  for (const auto& c : cases) {
    // Elements 0 and 2 are the X positions of the two cursors. The panel is initialised again for
    // every case so that the range is worked out afresh.
    g_prog.cur2d[0] = c.x1;
    g_prog.cur2d[2] = c.x2;
    ASSERT_EQ(init_2dproc_panel(), 1);
    EXPECT_EQ(g_proc.fpoint, c.fp) << c.x1 << " " << c.x2;
    EXPECT_EQ(g_proc.lpoint, c.lp) << c.x1 << " " << c.x2;
  }
  // Without the X difference the whole axis is used once the user agrees.
  g_2d.dx_active = 0;
  g_2d.not_warned = 1;
  std::string err;
  // The script answers the question with the second button, which refuses: the call returns 0 and
  // not_warned stays set, so the next call asks again. The first button agrees and clears it.
  ASSERT_EQ(StartUiScript("popup 2 \"whole X axis\"\n", "proc", UiScriptMode::Record, &err), 0)
      << err;
  EXPECT_EQ(init_2dproc_panel(), 0);
  ASSERT_EQ(StartUiScript("popup 1 \"whole X axis\"\n", "proc", UiScriptMode::Record, &err), 0)
      << err;
  EXPECT_EQ(init_2dproc_panel(), 1);
  EXPECT_EQ(g_2d.not_warned, 0);
  EXPECT_EQ(g_proc.fpoint, 0);
  EXPECT_EQ(g_proc.lpoint, 15);
  EXPECT_EQ(init_2dproc_panel(), 1) << "asked only once";
  // Script errors are only collected while it runs, so they have to be turned into test failures
  // here, before the reset discards the script for later tests.
  for (const auto& f2 : UiScriptFailures()) ADD_FAILURE() << f2;
  ResetUiScript();
  // A shift typed in X units becomes whole points.
  g_2d.dx_active = 1;
  g_prog.cur2d[0] = f + 2 * s;
  g_prog.cur2d[2] = f + 12 * s;
  ASSERT_EQ(init_2dproc_panel(), 1);
  // Setting the control is not a user action, so the callback is called by hand with a commit
  // event. 2.6 points round to 3, and the control is rewritten to show 3 * s.
  SetCtrlVal(g_proc.panel, PROC_SHIFT, 2.6 * s);
  Proc2DControlCallback(g_proc.panel, PROC_SHIFT, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(g_proc.shift, 3);
  double shown = 0;
  GetCtrlVal(g_proc.panel, PROC_SHIFT, &shown);
  EXPECT_NEAR(shown, 3 * s, 1e-9);
  // Copy forces the all-traces switch off.
  g_proc.all_traces = 1;
  SetCtrlVal(g_proc.panel, PROC_OPERATION, 5);
  Proc2DControlCallback(g_proc.panel, PROC_OPERATION, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(g_proc.all_traces, 0);
  int dimmed = 0;
  GetCtrlAttribute(g_proc.panel, PROC_ALL, ATTR_DIMMED, &dimmed);
  EXPECT_EQ(dimmed, 1);
  DiscardPanel(g_proc.panel);
  DiscardPanel(g_2d.panel);
  DiscardPanel(g_ui.meas_panel);
  // The handles are global and outlive the test; left as they were, they would refer to discarded
  // panels.
  g_proc.panel = g_2d.panel = g_ui.meas_panel = 0;
}

TEST_F(TrvProcMemory, TraceRingsSkipTheDash) {
  g_2d.panel = LoadPanel(0, trv_uir_path().c_str(), DIS2D);
  g_ui.meas_panel = LoadPanel(0, trv_uir_path().c_str(), MAIN);
  initialize_module_list();
  Show(0, 1);
  Show(1, 2);
  Show(2, 3);
  g_2d.dx_active = 1;
  // The traces must be shown before this call, which fills the rings from the active ones: three
  // traces and the dash make four items.
  InitProc2DCallback(0, 0, nullptr, g_2d.panel);
  ASSERT_GT(g_proc.panel, 0);
  // Ring: "-" (9), 3, 2, 1.
  int n = 0;
  GetNumListItems(g_proc.panel, PROC_SOURCE_TRACE, &n);
  ASSERT_EQ(n, 4);
  // The arguments are the new item, the previous one and the control. When the new item is the
  // dash, the previous one tells the direction: from 1, the last item, the step wraps on to 3, and
  // from 3 it wraps back to 1. A real trace is returned unchanged.
  EXPECT_EQ(get_next_trace(9, 1, PROC_SOURCE_TRACE), 3) << "stepping on from the last item";
  EXPECT_EQ(get_next_trace(9, 3, PROC_SOURCE_TRACE), 1) << "stepping back from the first trace";
  EXPECT_EQ(get_next_trace(2, 3, PROC_SOURCE_TRACE), 2);
  // Picking trace 2 as the source selects its block for source and target.
  SetCtrlVal(g_proc.panel, PROC_SOURCE_TRACE, 2);
  Proc2DControlCallback(g_proc.panel, PROC_SOURCE_TRACE, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(g_proc.scurve, 2);
  EXPECT_EQ(g_proc.tcurve, 2);
  EXPECT_EQ(g_proc.ltrace3, 2);
  // A selection no trace shows is marked by a cyan background.
  SetCtrlVal(g_proc.panel, PROC_OPERAND_CURVE, 4);
  Proc2DControlCallback(g_proc.panel, PROC_OPERAND_CURVE, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(g_proc.ltrace2, 9);
  int bg = 0;
  GetCtrlAttribute(g_proc.panel, PROC_OPERAND_CURVE, ATTR_TEXT_BGCOLOR, &bg);
  EXPECT_EQ(bg, 0x00FFFF);
  DiscardPanel(g_proc.panel);
  DiscardPanel(g_2d.panel);
  DiscardPanel(g_ui.meas_panel);
  g_proc.panel = g_2d.panel = g_ui.meas_panel = 0;
}

}  // namespace
