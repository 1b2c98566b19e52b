// The 2D trace window in the headless view: cursors placed by typed values,
// their read-outs and differences, the data point, zoom levels, the display
// parameters panel acting on the open window, the close and quit paths, and
// the axis rules the window uses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "common/parmst.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_2d.h"
#include "scaler/program/trv_dde.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_dpar.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_main.h"
#include "scaler/program/trv_mwin.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_setup_text.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "scaler/program/trv_trpar.h"
#include "trv_prog_util.h"
#include "uir/trv_meas_uir.h"

namespace {

using namespace qv;

TEST(Trv2dRules, YAxisFormats) {
  struct Case {
    double y1, y2;
    int format, prec;
  } cases[] = {
      {1000, 200000, VAL_SCIENTIFIC_FORMAT, 3},
      {0, 1000000, VAL_SCIENTIFIC_FORMAT, 2},
      {150000, 200000, VAL_FLOATING_PT_FORMAT, 0},
      {0, 100000, VAL_FLOATING_PT_FORMAT, 0},
      {99999, 100000, VAL_FLOATING_PT_FORMAT, 0},
      {200000, 200001, VAL_FLOATING_PT_FORMAT, 0},  // a one-count range: no log of 0
      {0, 4294967295.0, VAL_SCIENTIFIC_FORMAT, 2},
  };
  for (const auto& c : cases) {
    int f = -1, p = -1;
    y_axis_format(c.y1, c.y2, &f, &p);
    EXPECT_EQ(f, c.format) << c.y1 << ".." << c.y2;
    EXPECT_EQ(p, c.prec) << c.y1 << ".." << c.y2;
  }
}

TEST(Trv2dRules, ZoomDivisionsAndFormats) {
  // 3 point intervals: 3 divisions; 12: 10; a time axis of a few ns with the
  // right edge past its last point: one more.
  EXPECT_EQ(zoom_x_divisions(0.05, 0.08, 0.01, 0.01, 2.56, 0.08), 3);
  EXPECT_EQ(zoom_x_divisions(0.05, 0.17, 0.01, 0.01, 2.56, 0.17), 10);
  EXPECT_EQ(zoom_x_divisions(2e-9, 5e-9, 1e-9, 1e-9, 1e-8, 1.1e-8), 4);
  EXPECT_EQ(zoom_x_divisions(0.05, 0.05, 0.01, 0.01, 2.56, 0.05), 1);
  EXPECT_EQ(zoom_x_divisions(0.05, 0.5, 0.0, 0.01, 2.56, 0.5), 10);  // no step: no division by 0
  int f = 0, p = 0;
  zoom_x_format(20000, 30000, 2, 2, 10, 1, &f, &p);
  EXPECT_EQ(f, VAL_SCIENTIFIC_FORMAT);
  EXPECT_EQ(p, 2);
  zoom_x_format(5e-5, 6e-5, 6, 2, 10, 1, &f, &p);
  EXPECT_EQ(f, VAL_SCIENTIFIC_FORMAT);
  zoom_x_format(0.5, 2.0, 0, 2, 10, 1, &f, &p);
  EXPECT_EQ(p, 0);
  // Divisions of 0.015: the decimals grow to show them, at most one past the step's.
  zoom_x_format(0.5, 0.65, 2, 2, 10, 1, &f, &p);
  EXPECT_EQ(f, VAL_FLOATING_PT_FORMAT);
  EXPECT_EQ(p, 3);
  zoom_x_format(0.5, 2.0, 2, 2, 10, 1, &f, &p);  // divisions of 0.15
  EXPECT_EQ(p, 2);
  EXPECT_EQ(trv_get_precision(0.01), 2);
  EXPECT_EQ(trv_get_precision(0.025), 3);
  EXPECT_EQ(trv_get_precision(1.0), 0);
  EXPECT_EQ(trv_get_precision(2.004), 0);
  EXPECT_EQ(trv_get_precision(0.995), 0);
  EXPECT_EQ(trv_get_precision(1e-9), 9);
  EXPECT_EQ(limitm(5, 10, 20), 10u);
  EXPECT_EQ(limitm(25, 10, 20), 20u);
  EXPECT_EQ(limitm(5, 10, 3), 3u);  // max wins
}

// One simulated module, one trace of 256 points of 10 ms with the counts
// 1000 + 10 i, the main window loaded, the 2D window opened over it.
class Trv2dWindow : public trvprog::ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    trv_register_callbacks();
    trv_bind_resource_callbacks();
    ASSERT_GE(Init(40, {0}), 0);
    for (int m = 0; m < kTrvMods; ++m)
      TRV_get_module_info(static_cast<int16_t>(m), &g_mods.mod_info[static_cast<size_t>(m)]);
    ASSERT_EQ(trv_alloc_memory(), 0);
  }
  void TearDown() override {
    ResetUiScript();
    for (int* h : {&g_2d.panel, &g_ui.meas_panel}) {
      if (*h > 0) DiscardPanel(*h);
      *h = 0;
    }
    if (dpar_panel_handle() > 0) DiscardPanel(dpar_panel_handle());
    ProgFixture::TearDown();
  }
  void Prepare(int mode = 1) {
    set_system_parameter(PR_MODE, par_int(mode));
    set_system_parameter(PR_COL_TIME, par_float(0.01f));
    set_system_parameter(PR_POINTS, par_int(256));
    set_system_parameter(PR_CURVES, par_int(1));
    set_parameter(g_par.disp_params, DI_TRNO, par_int(1));
    set_parameter(g_par.disp_params, DI_MAXCNT, par_uint(5000));
    set_parameter(g_par.disp_params, DI_BLINE, par_uint(0));
    trv_setup_traces();
    set_mod_data();
    g_ui.meas_panel = LoadPanel(0, trv_uir_path().c_str(), MAIN);
    ASSERT_GT(g_ui.meas_panel, 0);
    g_ui.meas_bar = LoadMenuBar(g_ui.meas_panel, trv_uir_path().c_str(), MEASBAR);
    ASSERT_GT(g_ui.meas_bar, 0);
    g_ui.screen_width = 1280;
    g_ui.screen_height = 1024;
    set_axes_attributes();
    initialize_module_list();
    for (int m = 0; m < kTrvMods; ++m)
      set_parameter(g_par.mod[static_cast<size_t>(m)], MP_ACTIVE,
                    par_int(g_mods.act_mod[static_cast<size_t>(m)]));
    update_trace_attributes();
    update_trace_text();
    initialize_meas_panel();
    update_display_attributes(&g_mem.disp2d_attr[0]);
    for (int i = 0; i < 256; ++i) g_mem.traces[0].data[i] = static_cast<uint32_t>(1000 + 10 * i);
    g_prog.measure_data_available = 1;
    DisplayPanel(g_ui.meas_panel);
  }
  void Open() {
    initialize_meas_bar(1);
    set_disp2d_menu(manage_bar);  // as the main window's menu command does
    ASSERT_GT(disp2d_open(g_ui.meas_panel, g_ui.meas_bar), 0);
  }
  // Plays script steps through the window's own passes.
  void Play(const std::string& steps) {
    std::string err;
    ASSERT_EQ(AppendUiScript(steps, &err), 0) << err;
    for (int n = 0; n < 4000 && !closed && !UiScriptFinished(); ++n) closed = disp2d_pass() != 0;
    for (int n = 0; n < 3 && !closed; ++n) closed = disp2d_pass() != 0;
    EXPECT_TRUE(UiScriptFinished());
    for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
    ResetUiScript();
  }
  double Val(int control) {
    double v = 0;
    GetCtrlVal(g_2d.panel, control, &v);
    return v;
  }
  int Dimmed(int control) {
    int v = -1;
    GetCtrlAttribute(g_2d.panel, control, ATTR_DIMMED, &v);
    return v;
  }
  void Ranges(double* x0, double* x1, double* y0, double* y1) {
    GetAxisRange(g_2d.panel, DIS2D_GRAPH, nullptr, x0, x1, nullptr, y0, y1);
  }
  bool closed = false;
};

TEST_F(Trv2dWindow, CursorsReadOutsDataPointAndZoom) {
  Prepare();
  Open();
  double x0, x1, y0, y1;
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_NEAR(x0, 0.01, 2e-5);
  EXPECT_NEAR(x1, 2.56, 2e-5);
  EXPECT_DOUBLE_EQ(y0, 0);
  EXPECT_DOUBLE_EQ(y1, 5000);
  int plots = 0;
  GetCtrlAttribute(g_2d.panel, DIS2D_GRAPH, ATTR_NUM_PLOTS, &plots);
  EXPECT_EQ(plots, 1);
  int visible = 1;
  GetPanelAttribute(g_ui.meas_panel, ATTR_VISIBLE, &visible);
  EXPECT_EQ(visible, 0) << "the main window is hidden meanwhile";
  int prec = -1;
  GetCtrlAttribute(g_2d.panel, DIS2D_X_1, ATTR_PRECISION, &prec);
  EXPECT_EQ(prec, 2);

  // Typed values snap to the point grid and to whole counts on the next pass:
  // upward to the next count, downward to the one below.
  Play("commit DIS2D_Y_2 4500\n");
  Play(
      "commit DIS2D_X_1 0.504\ncommit DIS2D_Y_1 1200.4\n"
      "commit DIS2D_X_2 2.004\ncommit DIS2D_Y_2 3999.6\n"
      "commit DIS2D_POINT_X 0.304\n");
  EXPECT_NEAR(Val(DIS2D_X_1), 0.50, 2e-5);
  EXPECT_DOUBLE_EQ(Val(DIS2D_Y_1), 1201);
  EXPECT_NEAR(Val(DIS2D_X_2), 2.00, 2e-5);
  EXPECT_DOUBLE_EQ(Val(DIS2D_Y_2), 3999);
  EXPECT_NEAR(Val(DIS2D_DX), 1.50, 2e-5);
  EXPECT_DOUBLE_EQ(Val(DIS2D_DY), 2798);
  EXPECT_NEAR(Val(DIS2D_POINT_X), 0.30, 2e-5);
  EXPECT_DOUBLE_EQ(Val(DIS2D_POINT_Y), 1290) << "the count of point 29";
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_IN), 0);
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_OUT), 1);

  // Zoom in: the rectangle of the cursors.
  Play("commit DIS2D_ZOOM_IN\n");
  EXPECT_EQ(g_prog.zoomlevel, 1);
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_NEAR(x0, 0.50, 2e-5);
  EXPECT_NEAR(x1, 2.00, 2e-5);
  EXPECT_DOUBLE_EQ(y0, 1201);
  EXPECT_DOUBLE_EQ(y1, 3999);
  int divisions = 0, yformat = -1, yprec = -1;
  GetCtrlAttribute(g_2d.panel, DIS2D_GRAPH, ATTR_XDIVISIONS, &divisions);
  EXPECT_EQ(divisions, 10);
  GetCtrlAttribute(g_2d.panel, DIS2D_GRAPH, ATTR_YFORMAT, &yformat);
  GetCtrlAttribute(g_2d.panel, DIS2D_GRAPH, ATTR_YPRECISION, &yprec);
  EXPECT_EQ(yformat, VAL_FLOATING_PT_FORMAT);
  EXPECT_EQ(yprec, 0);
  // The cursors at a quarter and three quarters of the new rectangle.
  EXPECT_NEAR(Val(DIS2D_X_1), 0.875, 0.0051);
  EXPECT_DOUBLE_EQ(Val(DIS2D_Y_1), 1760);
  EXPECT_NEAR(Val(DIS2D_X_2), 1.625, 0.0051);
  EXPECT_DOUBLE_EQ(Val(DIS2D_Y_2), 3440);
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_OUT), 0);
  const double c1x = g_prog.cur2d[0], c2x = g_prog.cur2d[2];

  // Twice in, once out: back at the first level's rectangle, the cursors at
  // the corners of the rectangle zoomed into.
  Play("commit DIS2D_ZOOM_IN\n");
  EXPECT_EQ(g_prog.zoomlevel, 2);
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_DOUBLE_EQ(x0, c1x);
  EXPECT_DOUBLE_EQ(x1, c2x);
  EXPECT_DOUBLE_EQ(y0, 1760);
  EXPECT_DOUBLE_EQ(y1, 3440);
  Play("commit DIS2D_ZOOM_OUT\n");
  EXPECT_EQ(g_prog.zoomlevel, 1);
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_NEAR(x0, 0.50, 2e-5);
  EXPECT_NEAR(x1, 2.00, 2e-5);
  EXPECT_DOUBLE_EQ(y0, 1201);
  EXPECT_DOUBLE_EQ(y1, 3999);
  EXPECT_DOUBLE_EQ(g_prog.cur2d[0], c1x);
  EXPECT_DOUBLE_EQ(g_prog.cur2d[1], 1760);
  EXPECT_DOUBLE_EQ(g_prog.cur2d[3], 3440);
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_IN), 0);

  // The whole range again, then a smaller maximum count in the display
  // parameters: the Y axis and the cursors follow.
  Play("commit DIS2D_FULL\n");
  EXPECT_EQ(g_prog.zoomlevel, 0);
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_OUT), 1);
  EXPECT_EQ(Dimmed(DIS2D_FULL), 1);
  EXPECT_DOUBLE_EQ(Val(DIS2D_Y_2), 3999);
  Play("menu MEASBAR_DISPLAY_DPAR\ncommit DPAR_MAXCNT 3000\n");
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_MAXCNT).u, 3000u);
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_BLINE).u, 0u);
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_DOUBLE_EQ(y1, 3000);
  EXPECT_DOUBLE_EQ(g_prog.cur2d[3], 3000);
  EXPECT_DOUBLE_EQ(Val(DIS2D_Y_2), 3000);
  double gx = 0, gy = 0;
  GetGraphCursor(g_2d.panel, DIS2D_GRAPH, 2, &gx, &gy);
  EXPECT_DOUBLE_EQ(gy, 3000);

  // Closing: the level-0 cursors are kept, the main window's bar is back.
  Play("commit DIS2D_CLOSE\n");
  ASSERT_TRUE(closed);
  disp2d_close();
  EXPECT_EQ(g_prog.zoomlevel, 0);
  EXPECT_EQ(g_prog.done, 0);
  EXPECT_NEAR(g_prog.cur2d[0], 0.50, 2e-5);
  EXPECT_EQ(g_mem.traces[0].plot, 0) << "the window's plots are gone";
  GetPanelAttribute(g_2d.panel, ATTR_VISIBLE, &visible);
  EXPECT_EQ(visible, 0);
}

TEST_F(Trv2dWindow, FourLevelsAndAFewCountsHigh) {
  Prepare();
  Open();
  // 3 point intervals and 5 counts: 3 X divisions, 5 Y divisions.
  Play(
      "commit DIS2D_X_1 0.5\ncommit DIS2D_Y_1 100\ncommit DIS2D_X_2 0.53\ncommit DIS2D_Y_2 105\n"
      "commit DIS2D_ZOOM_IN\n");
  int xd = 0, yd = 0;
  GetCtrlAttribute(g_2d.panel, DIS2D_GRAPH, ATTR_XDIVISIONS, &xd);
  GetCtrlAttribute(g_2d.panel, DIS2D_GRAPH, ATTR_YDIVISIONS, &yd);
  EXPECT_EQ(xd, 3);
  EXPECT_EQ(yd, 5);
  Play("commit DIS2D_ZOOM_IN\ncommit DIS2D_ZOOM_IN\ncommit DIS2D_ZOOM_IN\n");
  EXPECT_EQ(g_prog.zoomlevel, 4);
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_IN), 1);
  Play("commit DIS2D_COLOUR_1 12\n");
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_IN), 1) << "a colour change at level 4 keeps zoom-in off";
  const double t3x = g_2d.tab1x[3], t3y = g_2d.tab2y[3];
  Play("commit DIS2D_ZOOM_OUT\n");
  EXPECT_EQ(g_prog.zoomlevel, 3);
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_IN), 0);
  double x0, x1, y0, y1;
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_DOUBLE_EQ(x0, t3x);
  EXPECT_DOUBLE_EQ(y1, t3y);
  // Closing at level 3, opening again: the same panel, level 0, the cursors
  // where they were at the whole range, the Y axis from the parameters.
  const int panel = g_2d.panel;
  Play("commit DIS2D_CLOSE\n");
  ASSERT_TRUE(closed);
  disp2d_close();
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_DOUBLE_EQ(y0, 0);
  EXPECT_DOUBLE_EQ(y1, 5000);
  closed = false;
  ASSERT_EQ(disp2d_open(g_ui.meas_panel, g_ui.meas_bar), panel);
  EXPECT_EQ(g_prog.zoomlevel, 0);
  Play("delay 0.05\n");
  EXPECT_NEAR(Val(DIS2D_X_1), 0.50, 2e-5);
  EXPECT_DOUBLE_EQ(Val(DIS2D_Y_1), 100);
  EXPECT_NEAR(Val(DIS2D_X_2), 0.53, 2e-5);
}

TEST_F(Trv2dWindow, ArrowKeysStepOnePoint) {
  Prepare();
  Open();
  Play("commit DIS2D_X_1 0.5\ncommit DIS2D_Y_1 1000\n");
  ASSERT_NEAR(Val(DIS2D_X_1), 0.50, 2e-5);
  // The graph moved the cursor by less than a point: the key still means one point.
  SetActiveGraphCursor(g_2d.panel, DIS2D_GRAPH, 1);
  graph(g_2d.panel, DIS2D_GRAPH, EVENT_KEYPRESS, nullptr, VAL_RIGHT_ARROW_VKEY, 0);
  SetGraphCursor(g_2d.panel, DIS2D_GRAPH, 1, 0.502, 1000);
  Play("delay 0.05\n");
  EXPECT_NEAR(Val(DIS2D_X_1), 0.51, 2e-5);
  graph(g_2d.panel, DIS2D_GRAPH, EVENT_KEYPRESS, nullptr, VAL_LEFT_ARROW_VKEY | VAL_SHIFT_MODIFIER,
        0);
  SetGraphCursor(g_2d.panel, DIS2D_GRAPH, 1, 0.47, 1000);  // ... or by more
  Play("delay 0.05\n");
  EXPECT_NEAR(Val(DIS2D_X_1), 0.50, 2e-5);
  // At the right end it stays at the last point.
  Play("commit DIS2D_X_1 2.56\n");
  graph(g_2d.panel, DIS2D_GRAPH, EVENT_KEYPRESS, nullptr, VAL_RIGHT_ARROW_VKEY, 0);
  SetGraphCursor(g_2d.panel, DIS2D_GRAPH, 1, 2.57, 1000);
  Play("delay 0.05\n");
  EXPECT_NEAR(Val(DIS2D_X_1), 2.56, 2e-5);
  EXPECT_EQ(g_2d.arrow_pressed, 0);
}

TEST_F(Trv2dWindow, DataPointUpKeySkipsCountsAboveTheRange) {
  Prepare();
  for (int i = 101; i <= 104; ++i) g_mem.traces[0].data[i] = 9000;  // above the 5000 shown
  g_mem.traces[0].data[105] = 1500;
  Open();
  Play("commit DIS2D_POINT_X 1.01\n");
  ASSERT_NEAR(Val(DIS2D_POINT_X), 1.01, 2e-5);
  ASSERT_DOUBLE_EQ(Val(DIS2D_POINT_Y), 2000);
  DeltaPX(g_2d.panel, DIS2D_POINT_X, EVENT_KEYPRESS, nullptr, VAL_UP_ARROW_VKEY, 0);
  Play("commit DIS2D_POINT_X 1.02\n");
  EXPECT_NEAR(Val(DIS2D_POINT_X), 1.06, 2e-5) << "points 101..104 lie above the Y range";
  EXPECT_DOUBLE_EQ(Val(DIS2D_POINT_Y), 1500);
  // Never beyond the last point.
  Play("commit DIS2D_POINT_X 2.56\n");
  DeltaPX(g_2d.panel, DIS2D_POINT_X, EVENT_KEYPRESS, nullptr, VAL_UP_ARROW_VKEY, 0);
  Play("commit DIS2D_POINT_X 2.57\n");
  EXPECT_NEAR(Val(DIS2D_POINT_X), 2.56, 2e-5);
  EXPECT_DOUBLE_EQ(Val(DIS2D_POINT_Y), 1000 + 10 * 255);
}

TEST_F(Trv2dWindow, CursorStylesDecideDifferencesAndZoom) {
  Prepare();
  Open();
  EXPECT_EQ(g_2d.dx_active, 1);
  EXPECT_EQ(g_2d.dy_active, 1);
  // Cursor 2 a vertical line: X difference only; zoom-in keeps the Y range.
  Play("commit DIS2D_STYLE_2 1\ncommit DIS2D_X_1 0.5\ncommit DIS2D_X_2 1.0\n");
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_2DC2S).i, 1);
  EXPECT_EQ(Dimmed(DIS2D_DX), 0);
  EXPECT_EQ(Dimmed(DIS2D_DY), 1);
  EXPECT_EQ(Dimmed(DIS2D_Y_2), 1);
  Play("commit DIS2D_ZOOM_IN\n");
  double x0, x1, y0, y1;
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_NEAR(x0, 0.5, 2e-5);
  EXPECT_NEAR(x1, 1.0, 2e-5);
  EXPECT_DOUBLE_EQ(y0, 0);
  EXPECT_DOUBLE_EQ(y1, 5000);
  // Equal X on an active X difference: the message, the level stays.
  Play(
      "commit DIS2D_X_1 0.7\ncommit DIS2D_X_2 0.7\ncommit DIS2D_ZOOM_IN\npopup 1 \"Deltas must be "
      "non-zero\"\n");
  EXPECT_EQ(g_prog.zoomlevel, 1);
  // Hiding cursor 2: no difference, no zoom, the processing panel asks again.
  g_2d.not_warned = 0;
  Play("commit DIS2D_CURSOR_2 0\n");
  EXPECT_EQ(Dimmed(DIS2D_DX), 1);
  EXPECT_EQ(Dimmed(DIS2D_DY), 1);
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_IN), 1);
  EXPECT_EQ(Dimmed(DIS2D_ZOOM_OUT), 1);
  EXPECT_EQ(g_2d.not_warned, 1);
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_2DC2).i, 0);
  // The exit item of the menu in this window closes only the window.
  Play("menu MEASBAR_EXIT_EXIT\n");
  ASSERT_TRUE(closed);
  disp2d_close();
  EXPECT_EQ(g_prog.done, 0);
}

// A quit request that comes while the window is open, or that is still
// pending when it opens, ends the program.
TEST_F(Trv2dWindow, QuitRequestEndsTheProgramNotOnlyTheWindow) {
  Prepare();
  g_prog.server_active = 1;
  for (bool before_open : {false, true}) {
    SCOPED_TRACE(before_open ? "before the window opened" : "while it is open");
    if (before_open) trv_quit_server();
    Open();
    if (!before_open) trv_quit_server();
    EXPECT_EQ(disp2d_pass(), 1);
    disp2d_close();
    EXPECT_EQ(g_prog.done, 1) << "the main loop still sees the request";
    EXPECT_EQ(g_prog.quit_without_dialog, 1);
    g_prog.done = g_prog.quit_without_dialog = 0;
  }
}

TEST_F(Trv2dWindow, AddConstantBetweenTheCursorsRaisesTheDataPoint) {
  Prepare();
  const int b = 0;  // module 0, curve 1, channel A
  g_mem.block_used[b] = 1;
  g_mem.not_saved[b] = 1;
  g_mem.total_block_used = g_mem.total_not_saved = 1;
  g_mem.block_info[b]->type = 1;
  Open();
  Play("commit DIS2D_X_1 0.2\ncommit DIS2D_X_2 0.6\ncommit DIS2D_POINT_X 0.3\n");
  ASSERT_DOUBLE_EQ(Val(DIS2D_POINT_Y), 1290);
  Play(
      "menu MEASBAR_DISPLAY_PROC\ncommit PROC_OPERATION 2\ncommit PROC_CONSTANT 100\n"
      "commit PROC_EXECUTE\npopup 1 \"not saved measurement results\"\ncommit DIS2D_POINT_X 0.3\n");
  EXPECT_DOUBLE_EQ(Val(DIS2D_POINT_Y), 1390);
  EXPECT_EQ(g_mem.traces[0].data[18], 1180u) << "below the range";
  EXPECT_EQ(g_mem.traces[0].data[19], 1290u) << "the first point of the range";
  EXPECT_EQ(g_mem.traces[0].data[59], 1690u) << "the last point of the range";
  EXPECT_EQ(g_mem.traces[0].data[60], 1600u);
  EXPECT_EQ(g_mem.not_saved[b], 0);
  EXPECT_EQ(g_mem.total_not_saved, 0);
  EXPECT_EQ(g_mem.block_info[b]->type, 4);
}

TEST_F(Trv2dWindow, DataPointInEventModeReachesTheTypedTime) {
  set_system_parameter(PR_ALL_TIME, par_float(1.5f));
  Prepare(2);
  ASSERT_EQ(g_par.meas_mode, 2);
  // Events 50 ms apart (counts 100 + k), with empty points filling the gaps.
  TrvTrace& t = g_mem.traces[0];
  float* times = reinterpret_cast<float*>(t.time);
  for (int k = 0; k < 20; ++k) {
    times[k] = 0.05f * static_cast<float>(k + 1);
    t.data[k] = static_cast<uint32_t>(100 + k);
  }
  t.events = 20;
  Open();
  ASSERT_GT(t.plot_points, 20u);
  // Leftward to 0.15 s, past the empty points at 0.16 s and 0.19 s, which
  // lie within one collection time too.
  Play("commit DIS2D_POINT_X 0.1502\n");
  EXPECT_NEAR(Val(DIS2D_POINT_X), 0.15, 1e-6);
  EXPECT_DOUBLE_EQ(Val(DIS2D_POINT_Y), 102);
  // Rightward to 0.75 s.
  Play("commit DIS2D_POINT_X 0.7495\n");
  EXPECT_NEAR(Val(DIS2D_POINT_X), 0.75, 1e-6);
  EXPECT_DOUBLE_EQ(Val(DIS2D_POINT_Y), 114);
}

TEST_F(Trv2dWindow, XAxisOfAnotherPanelForNanosecondCurves) {
  Prepare();
  Open();
  g_mem.axes.vstart = 1e-9;
  g_mem.axes.vend = 1e-8;
  g_mem.axes.vpoints = 10;
  g_mem.axes.precision = 1;
  g_2d.xprecision[0] = 11;
  set_x_axis(g_2d.panel, DIS2D_GRAPH);
  double x0, x1, y0, y1;
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_DOUBLE_EQ(x0, 1e-9);
  EXPECT_NEAR(x1, 1e-8 + 0.9e-9, 1e-20) << "one point width further";
  int prec = 0;
  GetCtrlAttribute(g_2d.panel, DIS2D_GRAPH, ATTR_XPRECISION, &prec);
  EXPECT_EQ(prec, 11);
  set_x_axis(g_ui.meas_panel, MAIN_GRAPH);
  GetAxisRange(g_ui.meas_panel, MAIN_GRAPH, nullptr, &x0, &x1, nullptr, &y0, &y1);
  EXPECT_DOUBLE_EQ(x1, 1e-8) << "the main window ends at the last point";
  GetCtrlAttribute(g_ui.meas_panel, MAIN_GRAPH, ATTR_XPRECISION, &prec);
  EXPECT_EQ(prec, 1);
  // Microsecond curves keep their range on every panel.
  g_mem.axes.vend = 1e-6;
  set_x_axis(g_2d.panel, DIS2D_GRAPH);
  Ranges(&x0, &x1, &y0, &y1);
  EXPECT_DOUBLE_EQ(x1, 1e-6);
}

// The display parameters panel's own rules, without a 2D window.
TEST_F(Trv2dWindow, DisplayParameterRules) {
  Prepare();
  InitDparCallback(g_ui.meas_bar, MEASBAR_DISPLAY_DPAR, nullptr, g_ui.meas_panel);
  const int p = dpar_panel_handle();
  ASSERT_GT(p, 0);
  auto commit = [&](int c, double v) {
    SetCtrlVal(p, c, v);
    DparCtrlCallback(p, c, EVENT_COMMIT, nullptr, 0, 0);
  };
  auto shown = [&](int c) {
    double v = 0;
    GetCtrlVal(p, c, &v);
    return v;
  };
  auto u = [](int id) { return read_parameter(g_par.disp_params, id).u; };
  set_parameter(g_par.disp_params, DI_BLINE, par_uint(4500));
  set_parameter(g_par.disp_params, DI_LBLINE, par_uint(4950));
  commit(DPAR_MAXCNT, 5000);
  EXPECT_EQ(u(DI_BLINE), 4000u);
  EXPECT_EQ(u(DI_LBLINE), 4900u);
  EXPECT_DOUBLE_EQ(shown(DPAR_BLINE), 4000);
  EXPECT_DOUBLE_EQ(shown(DPAR_LBLINE), 4900);
  commit(DPAR_MAXCNT, 100);
  EXPECT_EQ(u(DI_MAXCNT), 100u);
  EXPECT_EQ(u(DI_BLINE), 0u);
  EXPECT_EQ(u(DI_LBLINE), 1u) << "the clamp gives 0, the key's own minimum 1";
  commit(DPAR_MAXCNT, 20000);
  commit(DPAR_BLINE, 19950);
  EXPECT_EQ(u(DI_BLINE), 19900u) << "an edited baseline may come 100 below the maximum";
  EXPECT_DOUBLE_EQ(shown(DPAR_BLINE), 19900);
  // Colours show as plain patches of the colour.
  commit(DPAR_GCOL_B, 1);
  int fg = 0, bg = 0;
  GetCtrlAttribute(p, DPAR_GCOL_B, ATTR_TEXT_COLOR, &fg);
  GetCtrlAttribute(p, DPAR_GCOL_B, ATTR_TEXT_BGCOLOR, &bg);
  EXPECT_EQ(fg, DOSColorToRGB(1));
  EXPECT_EQ(bg, DOSColorToRGB(1));
  int plot_bg = 0;
  GetCtrlAttribute(g_ui.meas_panel, MAIN_GRAPH, ATTR_PLOT_BGCOLOR, &plot_bg);
  EXPECT_EQ(plot_bg, DOSColorToRGB(1)) << "applied to the main window's graph";
  // A point style under thin lines does not redraw the main window's traces.
  g_mem.traces[0].valid = 1;
  SetCtrlIndex(p, DPAR_PSTYLE, 3);
  DparCtrlCallback(p, DPAR_PSTYLE, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_PSTYLE).i, 3);
  EXPECT_EQ(g_mem.traces[0].valid, 1);
  commit(DPAR_TRSTYL, 1);
  EXPECT_EQ(g_mem.traces[0].valid, 1) << "redrawn at once";
  EXPECT_GT(g_mem.traces[0].plot, 0);
  // The values reach the setup text through the display parameter set.
  std::string setup = store_setup_text();
  for (char& ch : setup)
    if (ch == '\0') ch = '\n';
  EXPECT_NE(setup.find("DI_MAXCNT"), std::string::npos);
  EXPECT_NE(setup.find("20000"), std::string::npos) << setup;
  EXPECT_NE(setup.find("19900"), std::string::npos);
  // Opening it again while it is visible keeps what is on the screen.
  SetCtrlVal(p, DPAR_BLINE, 7.0);
  InitDparCallback(g_ui.meas_bar, MEASBAR_DISPLAY_DPAR, nullptr, g_ui.meas_panel);
  EXPECT_DOUBLE_EQ(shown(DPAR_BLINE), 7);
  commit(DPAR_CLOSE, 0);
  int visible = 1;
  GetPanelAttribute(p, ATTR_VISIBLE, &visible);
  EXPECT_EQ(visible, 0);
}

}  // namespace
