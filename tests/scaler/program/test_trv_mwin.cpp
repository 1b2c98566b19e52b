// The main window's rules: sleep levels, hold-off steps, number formats, the
// display decision, auto-save names, the status line texts and the event
// conversion of the traces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/qv_panel.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_const.h"
#include "scaler/program/trv_ctest.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_format.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_hooks.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_mwin.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_seq.h"
#include "scaler/program/trv_sleep.h"
#include "scaler/program/trv_trpar.h"
#include "trv_prog_util.h"
#include "uir/trv_meas_uir.h"

namespace {

using namespace qv;

TEST(TrvMainRules, SleepLevels) {
  struct Case {
    int pr, norm0, meas0, norm, meas;
  } cases[] = {
      {9, 1, 3, 2, 1},                    // 1001: idle 2, measuring 1
      {8, 1, 3, 2, 3},                    // measuring level 0 keeps the old one
      {5, 3, 3, 1, 1},                    // the default
      {15, 1, 1, 3, 3}, {3, 2, 2, 2, 3},  // idle level 0 keeps the old one
  };
  for (const auto& c : cases) {
    int n = c.norm0, m = c.meas0;
    sleep_levels_from(c.pr, &n, &m);
    EXPECT_EQ(n, c.norm) << c.pr;
    EXPECT_EQ(m, c.meas) << c.pr;
  }
  EXPECT_EQ(pr_sleep_from(3, 2), 14);
  EXPECT_EQ(pr_sleep_from(1, 1), 5);
}

TEST(TrvMainRules, HoldOffSteps) {
  EXPECT_EQ(holdoff_step(3.0, 3), 4);
  EXPECT_EQ(holdoff_step(20.0, 3), 1);
  EXPECT_EQ(holdoff_step(0.0, 3), 15);
  EXPECT_EQ(holdoff_step(-1.0, 3), 15);
  EXPECT_EQ(holdoff_step(std::nan(""), 3), 15);
  EXPECT_EQ(holdoff_step(0.01, 3), 15);
  EXPECT_EQ(holdoff_step(3.5, 3),
            2);  // 10/3.5 rounds to 3 = stored; above 3.33: one step up in time
  EXPECT_EQ(holdoff_step(10.0, 1), 1);   // the shown value itself: no direction, stays
  EXPECT_EQ(holdoff_step(0.5, 15), 15);  // at the end of the range
}

TEST(TrvMainRules, ValueFormats) {
  struct Case {
    double v;
    int format, prec;
  } cases[] = {
      {0.0, VAL_FLOATING_PT_FORMAT, 1},    {0.00005, VAL_SCIENTIFIC_FORMAT, 3},
      {0.0001, VAL_FLOATING_PT_FORMAT, 5}, {0.00999, VAL_FLOATING_PT_FORMAT, 5},
      {0.01, VAL_FLOATING_PT_FORMAT, 4},   {0.1, VAL_FLOATING_PT_FORMAT, 3},
      {0.25, VAL_FLOATING_PT_FORMAT, 3},   {10, VAL_FLOATING_PT_FORMAT, 2},
      {100, VAL_FLOATING_PT_FORMAT, 1},    {1500, VAL_FLOATING_PT_FORMAT, 0},
      {9999.9, VAL_FLOATING_PT_FORMAT, 0}, {10000, VAL_SCIENTIFIC_FORMAT, 3},
      {12500, VAL_SCIENTIFIC_FORMAT, 3},   {-0.25, VAL_FLOATING_PT_FORMAT, 3},
  };
  for (const auto& c : cases) {
    int f = 0, p = 0;
    value_format(c.v, &f, &p);
    EXPECT_EQ(f, c.format) << c.v;
    EXPECT_EQ(p, c.prec) << c.v;
  }
  EXPECT_DOUBLE_EQ(time_increment(0.00005), 0.000001);
  EXPECT_DOUBLE_EQ(time_increment(0.003), 0.0001);
  EXPECT_DOUBLE_EQ(time_increment(0.5), 0.01);
  EXPECT_DOUBLE_EQ(time_increment(1), 0.1);
  EXPECT_DOUBLE_EQ(time_increment(50), 1);
  EXPECT_DOUBLE_EQ(time_increment(100), 10);
}

TEST(TrvMainRules, DisplayDecision) {
  struct Case {
    int st, daes, before, after;
  } cases[] = {
      {400, 0, 0, 1},    {400, 1, 0, 1},    {0x1000, 0, 1, 0}, {0x1100, 0, 1, 1}, {0x1100, 0, 0, 0},
      {0x1300, 0, 1, 0}, {0x1200, 1, 1, 0}, {0x1300, 1, 0, 1}, {0x1100, 1, 0, 1}, {0x1400, 1, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(display_decision(c.st, c.daes, static_cast<int16_t>(c.before)), c.after)
        << std::hex << c.st;
}

TEST(TrvMainRules, AutoSaveNames) {
  char first[kTrvPathSize], last[kTrvPathSize];
  ASSERT_EQ(autosave_names("/data/run12.sdt", 1, 11, first, last, sizeof first), 0);
  EXPECT_STREQ(first, "/data/run01.sdt");
  EXPECT_STREQ(last, "/data/run12.sdt");
  ASSERT_EQ(autosave_names("/data/run1.sdt", 0, 11, first, last, sizeof first), 0);
  EXPECT_STREQ(first, "/data/run1.sdt");
  // The digits are looked for inside the file part only.
  ASSERT_EQ(autosave_names("/d.2/a.sdt", 1, 11, first, last, sizeof first), 0);
  EXPECT_STREQ(first, "/d.2/01.sdt");
  EXPECT_EQ(autosave_names("/data/run1.sdt", 1, -1, first, last, sizeof first), -1);
  EXPECT_EQ(autosave_names("/data/noext", 0, 0, first, last, sizeof first), 1);
  char small[8];
  EXPECT_EQ(autosave_names("/data/run1.sdt", 0, 0, small, small, sizeof small), -2);
}

class TrvStatus : public trvprog::ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    g_prog.status_type = 0;
  }
  std::string Status() {
    display_trv_status();
    return g_prog.status_text;
  }
};

TEST_F(TrvStatus, BetweenRuns) {
  EXPECT_EQ(Status(), "Nothing to display");
  EXPECT_EQ(g_prog.status_type, 6);
  g_prog.measure_data_available = 1;
  hardware = 0;
  EXPECT_EQ(Status(), "Displaying simulated data");
  EXPECT_EQ(g_prog.status_type, 5);
  hardware = 1;
  EXPECT_EQ(Status(), "Displaying data");
  hardware = 0;
  g_prog.overflow_occured = 1;
  EXPECT_EQ(Status(), "Overflow occured");
  g_prog.overflow_occured = 0;
  g_prog.data_from_file = 1;
  std::snprintf(g_mem.data_name, sizeof g_mem.data_name, "%s", "a.sdt");
  EXPECT_EQ(Status(), "Displaying data from file a.sdt");
  EXPECT_EQ(g_prog.status_type, 7);
  EXPECT_EQ(Status(), "Displaying data from file a.sdt");
  EXPECT_EQ(g_prog.status_type, 7);  // not rewritten
}

TEST_F(TrvStatus, UserBreakInEventMode) {
  g_prog.measure_data_available = 1;
  g_prog.user_break = 2;
  g_par.meas_mode = 2;
  g_prog.meas_points = 1;
  g_prog.act_point = 2;
  g_mods.no_of_active_trv = 2;
  g_prog.events_collected = 120;
  g_prog.events_mod_no = 1;
  g_prog.max_events_stop_time = 0.2;
  EXPECT_EQ(Status(), "User break , point 3, 120 events collected in module 1  during 0.200 sec");
  g_prog.events_collected = 0;
  g_prog.status_type = 0;
  EXPECT_EQ(Status(), "User break , point 3,No events collected during 0.200 sec");
}

TEST_F(TrvStatus, WhileMeasuring) {
  g_prog.measure_in_progress = 1;
  g_prog.system_status = 777;
  g_prog.all_triggered = 0;
  std::snprintf(g_prog.status_text, sizeof g_prog.status_text, "%s", "before");
  EXPECT_EQ(Status(), "before");  // not yet triggered: unchanged
  g_prog.all_triggered = 1;
  g_par.meas_mode = 1;
  g_par.no_of_meas_curves = 4;
  g_par.meas_curve = 3;
  g_prog.act_curve = 2;
  g_par.all_time = 256.0f;
  g_prog.starttime = 10.0;
  g_prog.stoptime = 12.0;
  EXPECT_EQ(Status(), "Collecting data, curve 1, curve time left 254.0sec");
  g_par.all_time = 0.768f;
  g_par.no_of_meas_curves = 2;
  g_par.meas_curve = 1;
  g_prog.act_curve = 0;
  EXPECT_EQ(Status(), "Collecting data, curve 1");
  g_prog.system_status = 0x1300;
  g_prog.wait_status = 1;
  g_par.rep_time = 10.0f;
  g_prog.reptime = 0.0;
  g_prog.stoptime = 4.2;
  g_par.repeat_cycle = 1;
  g_par.cycles = 4;
  g_prog.act_cycle = 1;
  EXPECT_EQ(Status(), "Waiting for repeat, time left 5.8sec, curve 1, cycle 2");
  g_prog.system_status = 330;
  g_prog.trigger_flip_flop = 2;
  EXPECT_EQ(Status(), "Waiting for trigger");
  g_prog.system_status = 340;
  EXPECT_EQ(Status(), "Collection disabled by external hardware");
  g_prog.system_status = 200;
  EXPECT_EQ(Status(), "Measurement finished");
  const int t = g_prog.status_type;
  g_prog.system_status = 12345;
  EXPECT_EQ(Status(), "Measurement finished");
  EXPECT_EQ(g_prog.status_type, t);
}

// Event-mode trace with its own buffer: counts first, times half a block on.
struct EventTrace {
  std::vector<uint32_t> buf;
  TrvTrace t;
  explicit EventTrace(size_t n) : buf(2 * n + 2, 0) {
    t.data = buf.data();
    t.time = buf.data() + n + 1;
  }
  void Set(int i, float time, uint32_t count) {
    t.data[i] = count;
    std::memcpy(&t.time[i], &time, sizeof time);
  }
};

TEST(TrvEventData, FillsGapsAndConvertsOnlyNewEvents) {
  g_par.col_time = 0.5f;
  g_par.block_length = 4;
  EventTrace e(8);
  e.Set(0, 0.5f, 7);
  e.Set(1, 1.0f, 8);
  e.Set(2, 2.5f, 9);
  e.Set(3, 3.0f, 10);
  e.t.events = 4;
  ASSERT_EQ(prepare_event_data(&e.t), 0);
  ASSERT_EQ(e.t.plot_points, 6u);
  const float xs[6] = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f};
  const uint32_t ys[6] = {7, 8, 0, 0, 9, 10};
  for (int i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(e.t.plot_x[static_cast<size_t>(i)], xs[i]);
    EXPECT_EQ(e.t.plot_y[static_cast<size_t>(i)], ys[i]);
  }
  // A second call with one more event converts only that one.
  e.t.plot_y[0] = 99;
  e.Set(4, 3.5f, 11);
  e.t.events = 5;
  ASSERT_EQ(prepare_event_data(&e.t), 0);
  EXPECT_EQ(e.t.plot_points, 7u);
  EXPECT_EQ(e.t.plot_y[0], 99u);
  EXPECT_EQ(e.t.plot_y[6], 11u);
  g_par = TrvParState{};
}

TEST(TrvEventData, RandomEventsStayInsideTheArrays) {
  std::mt19937 rng(7);
  g_par.col_time = 0.01f;
  g_par.block_length = 16;
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + static_cast<int>(rng() % 300);
    EventTrace e(static_cast<size_t>(n));
    float t = 0;
    int done = 0;
    while (done < n) {
      const int step = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < step && done < n; ++i, ++done) {
        t += static_cast<float>(rng() % 1000) * 0.001f;
        e.Set(done, t, rng() % 50);
      }
      e.t.events = static_cast<uint16_t>(done);
      ASSERT_EQ(prepare_event_data(&e.t), 0);
      ASSERT_LE(e.t.plot_points, e.t.plot_x.size());
      ASSERT_LE(e.t.plot_points, 3u * static_cast<unsigned>(done));
    }
  }
  g_par = TrvParState{};
}

}  // namespace

namespace {

// The main panel loaded in the headless view over one simulated module, set
// up as the loop's set-up does, without running the loop.
class TrvWindow : public trvprog::ProgFixture {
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
    if (g_ui.meas_panel > 0) DiscardPanel(g_ui.meas_panel);
    g_ui.meas_panel = g_ui.meas_bar = 0;
    ProgFixture::TearDown();
  }
  void Open(int traces) {
    set_parameter(g_par.disp_params, DI_TRNO, par_int(traces));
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
  }
  int Dimmed(int item) {
    int v = -1;
    GetMenuBarAttribute(g_ui.meas_bar, item, ATTR_DIMMED, &v);
    return v;
  }
};

TEST_F(TrvWindow, DrawsOnePlotPerActiveTraceWithTheCounts) {
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_POINTS, par_int(256));
  set_system_parameter(PR_CURVES, par_int(2));
  Open(2);
  ASSERT_EQ(g_prog.disp_mode, 0);
  for (int i = 0; i < 256; ++i) {
    g_mem.traces[0].data[i] = static_cast<uint32_t>(i);
    g_mem.traces[1].data[i] = static_cast<uint32_t>(2 * i);
  }
  display_all_traces();  // nothing measured yet: nothing drawn
  int plots = -1;
  GetCtrlAttribute(g_ui.meas_panel, MAIN_GRAPH, ATTR_NUM_PLOTS, &plots);
  EXPECT_EQ(plots, 0);
  g_prog.measure_data_available = 1;
  display_all_traces();
  GetCtrlAttribute(g_ui.meas_panel, MAIN_GRAPH, ATTR_NUM_PLOTS, &plots);
  EXPECT_EQ(plots, 2);
  for (int i = 0; i < 2; ++i) {
    int n = 0;
    ASSERT_GT(g_mem.traces[static_cast<size_t>(i)].plot, 0);
    GetPlotAttribute(g_ui.meas_panel, MAIN_GRAPH, g_mem.traces[static_cast<size_t>(i)].plot,
                     ATTR_PLOT_NUM_POINTS, &n);
    EXPECT_EQ(n, 256);
  }
  // Valid traces are not drawn again; a trace switched off loses its plot.
  const int first = g_mem.traces[0].plot;
  g_mem.traces[1].active = 0;
  display_all_traces();
  EXPECT_EQ(g_mem.traces[0].plot, first);
  GetCtrlAttribute(g_ui.meas_panel, MAIN_GRAPH, ATTR_NUM_PLOTS, &plots);
  EXPECT_EQ(plots, 1);
  // The status line and the time axis.
  EXPECT_STREQ(g_mem.axes.title, "Time [s]");
  display_trv_status();
  EXPECT_STREQ(g_prog.status_text, "Displaying simulated data");
}

TEST_F(TrvWindow, TraceOnAModuleWithoutBufferIsNeverUsed) {
  Open(2);
  g_mem.traces[0].module = 2;  // not active, no buffer
  g_mem.traces[1].curve = 0;   // below the first curve
  update_trace_attributes();
  EXPECT_EQ(g_mem.traces[0].data, nullptr);
  EXPECT_EQ(g_mem.traces[1].data, nullptr);
  g_prog.measure_data_available = 1;
  display_all_traces();
  int plots = -1;
  GetCtrlAttribute(g_ui.meas_panel, MAIN_GRAPH, ATTR_NUM_PLOTS, &plots);
  EXPECT_EQ(plots, 0);
}

TEST_F(TrvWindow, MenuStateMatrix) {
  Open(1);
  struct Row {
    int item, idle, measuring, window2d;
  } rows[] = {
      {MEASBAR_MEAS_START, 0, 1, 1},   {MEASBAR_MEAS_STOP, 1, 0, 1},
      {MEASBAR_EXIT_EXIT, 0, 1, 0},    {MEASBAR_FILE_LOAD, 0, 1, 1},
      {MEASBAR_FILE_SAVE, 0, 0, 1},    {MEASBAR_MODULES_CTEST, 0, 1, 1},
      {MEASBAR_MODULES_INFO, 0, 0, 0}, {MEASBAR_DISPLAY_DIS2D, 0, 0, 1},
      {MEASBAR_SETUP_ADJUST, 0, 1, 1},
  };
  g_prog.measure_in_progress = 0;
  g_prog.disp_mode = 0;
  initialize_meas_bar(0);
  for (const auto& r : rows) EXPECT_EQ(Dimmed(r.item), r.idle) << "idle " << r.item;
  int on = -1;
  GetCtrlVal(g_ui.meas_panel, MAIN_MEASURING, &on);
  EXPECT_EQ(on, 0);
  g_prog.measure_in_progress = 1;
  initialize_meas_bar(0);
  for (const auto& r : rows) EXPECT_EQ(Dimmed(r.item), r.measuring) << "measuring " << r.item;
  GetCtrlVal(g_ui.meas_panel, MAIN_MEASURING, &on);
  EXPECT_EQ(on, 1);
  g_prog.measure_in_progress = 0;
  initialize_meas_bar(0);  // the 2D window opens from the idle window
  initialize_meas_bar(1);
  for (const auto& r : rows) EXPECT_EQ(Dimmed(r.item), r.window2d) << "2D " << r.item;
  std::string name;
  GetMenuBarAttribute(g_ui.meas_bar, MEASBAR_EXIT_EXIT, ATTR_ITEM_NAME, &name);
  EXPECT_EQ(name, "Return");
  initialize_meas_bar(0);
  GetMenuBarAttribute(g_ui.meas_bar, MEASBAR_EXIT_EXIT, ATTR_ITEM_NAME, &name);
  EXPECT_EQ(name, "Exit");
  // No module in use: Start stays dimmed.
  g_mods.no_of_active_trv = 0;
  initialize_meas_bar(0);
  EXPECT_EQ(Dimmed(MEASBAR_MEAS_START), 1);
  // A small screen dims the large panel size.
  g_ui.screen_width = 1280;
  g_ui.screen_height = 720;
  initialize_meas_bar(0);
  EXPECT_EQ(Dimmed(MEASBAR_DISPLAY_SIZE_SUBMENU_LARGE), 1);
}

TEST_F(TrvWindow, RateIndicatorsOfDisplayModeOne) {
  Open(5);
  ASSERT_EQ(g_prog.disp_mode, 1);  // Channel_Rates
  int W = 0;
  GetCtrlAttribute(g_ui.meas_panel, MAIN_GRAPH, ATTR_PLOT_AREA_WIDTH, &W);
  const int S = W / 8;
  int l0 = 0;
  GetCtrlAttribute(g_ui.meas_panel, g_ui.rate_ind[0], ATTR_LEFT, &l0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_GT(g_ui.rate_ind[i], 0) << i;
    int l = 0;
    GetCtrlAttribute(g_ui.meas_panel, g_ui.rate_ind[i], ATTR_LEFT, &l);
    EXPECT_EQ(l, l0 + i * S) << i;
  }
  for (int i = 5; i < kTrvTraces; ++i) EXPECT_EQ(g_ui.rate_ind[i], 0);
  // Fewer traces: the surplus copies go.
  const int third = g_ui.rate_ind[3];
  g_mem.no_of_active_traces = 2;
  set_display_mode(1);
  EXPECT_EQ(g_ui.rate_ind[3], 0);
  int visible = -1;
  EXPECT_LT(GetCtrlAttribute(g_ui.meas_panel, third, ATTR_VISIBLE, &visible), 0);  // discarded
  // The first count of the curve is shown.
  g_mem.mod_data[0][0][0] = 1234;
  g_prog.measure_data_available = 1;
  invalidate_traces();
  display_all_traces();
  double v = 0;
  GetCtrlVal(g_ui.meas_panel, g_ui.rate_ind[0], &v);
  EXPECT_EQ(v, 1234.0);
}

TEST_F(TrvWindow, ModuleControlsFollowTheModuleType) {
  Open(1);
  int d = -1;
  enable_module_controls(0, 1);
  GetCtrlAttribute(g_ui.meas_panel, MAIN_HOLD_OFF, ATTR_DIMMED, &d);
  EXPECT_EQ(d, g_mods.mod_info[0].module_type == 41 ? 0 : 1);
  enable_module_controls(0, 0);
  for (int c = MAIN_TRIGGER; c <= MAIN_EVENT_THR_B; ++c) {
    GetCtrlAttribute(g_ui.meas_panel, c, ATTR_DIMMED, &d);
    EXPECT_EQ(d, 1) << c;
  }
  g_mods.mod_info[0].module_type = 30;
  enable_module_controls(0, 1);
  GetCtrlAttribute(g_ui.meas_panel, MAIN_TRIG_THR, ATTR_DIMMED, &d);
  EXPECT_EQ(d, 1);
  g_mods.mod_info[0].module_type = 41;
  enable_module_controls(0, 1);
  GetCtrlAttribute(g_ui.meas_panel, MAIN_TRIG_THR, ATTR_DIMMED, &d);
  EXPECT_EQ(d, 0);
  GetCtrlAttribute(g_ui.meas_panel, MAIN_HOLD_OFF, ATTR_DIMMED, &d);
  EXPECT_EQ(d, 0);
}

}  // namespace

namespace {

// A setup whose module line holds another collection time than the system
// line: the module measures with the time the window shows.
TEST_F(TrvWindow, SetupModuleLinesDoNotOverrideTheShownTimes) {
  set_system_parameter(PR_MODE, par_int(1));
  std::string text;
  for (const char* l : {"SYS_PARA_BEGIN:", "#PR [PR_COL_TIME,F,0.003]", "#MP0 [MP_ACTIVE,B,1]",
                        "#MP0 [MP_COL_TIME,F,1]", "#MP0 [MP_ALL_TIME,F,1]", "SYS_PARA_END:"}) {
    text += l;
    text.push_back('\0');  // the lines of a setup body
  }
  load_setup(text.data(), text.size(), 2);
  float t = 0.0f;
  ASSERT_EQ(TRV_get_parameter(0, TRV_ID_COLLECT_TIME, &t), 0);
  EXPECT_NEAR(t, 0.003, 1e-6);
  EXPECT_NEAR(g_par.col_time, 0.003, 1e-6);
  EXPECT_NEAR(prog_float(PR_COL_TIME), 0.003, 1e-6);
}

// The X axis of the time axis: format and label decimals.
TEST_F(TrvWindow, TimeAxisFormatAndPrecision) {
  set_system_parameter(PR_MODE, par_int(1));
  struct Case {
    float col_time;
    int points;
    int format;
    int precision;
  } cases[] = {
      {0.00001f, 256, 0xFFF1, 2},     // below 0.0001: scientific
      {20000.0f, 16, 0xFFF1, 2},      // 10000 and above: scientific
      {0.001f, 256, 0xFFF0, 3},       // (0.256 - 0.001) / 10 = 0.0255
      {0.00100005f, 256, 0xFFF0, 3},  // the driver's timer step changes nothing
      {0.001f, 1000, 0xFFF0, 3},      // 0.0999, not snapped
      {1.0f, 100, 0xFFF0, 0},         // 9.9 snapped to 10
      {0.5f, 4, 0xFFF0, 1},           // few points: the collection time
  };
  for (const Case& c : cases) {
    g_par.col_time = c.col_time;
    set_parameter(g_par.prog_params, PR_POINTS, par_int(c.points));
    set_axes_attributes();
    EXPECT_EQ(g_mem.axes.format, c.format) << c.col_time << " x " << c.points;
    EXPECT_EQ(g_mem.axes.precision, c.precision) << c.col_time << " x " << c.points;
  }
}

// Start with auto-save when the first file of the run exists already: the
// question decides; "no" leaves the file and starts nothing, "yes" starts.
// (The question is either a popup or its own panel: a probe finds out which,
// and the answers are played in that form.)
TEST_F(TrvWindow, StartAsksBeforeOverwritingTheFirstAutoSaveFile) {
  const std::string existing = dir_ / "keep1.sdt";
  std::ofstream(existing) << "older results";
  std::string err;
  // A popup takes the first answer (yes); a panel lets the popup step time
  // out and takes the second (no), which leaves the script finished.
  ASSERT_EQ(
      StartUiScript("timeout 0.2\npopup 1\ncommit OVER_NO\n", "probe", UiScriptMode::Record, &err),
      0);
  ProcessSystemEvents();  // (plays the time-out step)
  const int probe = overwrite_file(0, existing.c_str());
  const bool popup_form = !UiScriptFinished();
  EXPECT_EQ(probe, popup_form ? 1 : 0);
  ResetUiScript();
  auto answer = [&](bool yes) -> std::string {
    if (popup_form) return yes ? "popup 1\n" : "popup 2\n";
    return yes ? "commit OVER_YES\n" : "commit OVER_NO\n";
  };
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_POINTS, par_int(16));
  set_system_parameter(PR_COL_TIME, par_float(0.001f));
  set_system_parameter(PR_ASAVE, par_int(1));
  set_system_parameter(PR_FNAME, par_text((dir_ / "keep.sdt").c_str()));
  Open(1);
  for (bool yes : {false, true}) {
    ASSERT_EQ(StartUiScript("timeout 20\nwait SWARN visible\ncommit SWARN_START\n" + answer(yes),
                            "start", UiScriptMode::Record, &err),
              0)
        << err;
    set_system_parameter(PR_FNAME, par_text((dir_ / "keep.sdt").c_str()));
    manage_bar(0, MEASBAR_MEAS_START);
    EXPECT_TRUE(UiScriptFinished()) << yes;
    for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
    ResetUiScript();
    EXPECT_STREQ(g_par.spec_fname, existing.c_str());
    EXPECT_EQ(g_prog.measure_in_progress, yes ? 1 : 0) << yes;
    EXPECT_EQ(trv_measuring(), yes) << yes;
    if (yes) {
      trv_stop_measurement();
      g_prog.measure_in_progress = 0;
    }
  }
  std::ifstream in(existing);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "older results");
}

TEST_F(TrvWindow, StatusLineRefreshesAtMostEveryHalfSecond) {
  Open(1);
  InstallFakeClock(100.0);
  g_prog.acttime = g_prog.disptime = g_prog.stoptime = g_prog.starttime = Timer();
  // (each quiet poll lets up to kTrvIdleWait of fake time pass)
  EXPECT_EQ(meas_panel_pass(), 0);
  EXPECT_EQ(g_prog.stoptime, 100.0);
  AdvanceFakeClock(0.3);
  meas_panel_pass();
  EXPECT_EQ(g_prog.stoptime, 100.0);  // 0.3 s: not yet
  AdvanceFakeClock(0.3);
  meas_panel_pass();
  EXPECT_GE(g_prog.stoptime, 100.6);
  EXPECT_LE(g_prog.stoptime, 100.6 + 3 * kTrvIdleWait + 1e-9);
  const double refreshed = g_prog.stoptime;
  // The sequencer asking for it refreshes at once.
  g_prog.disp_status = 1;
  AdvanceFakeClock(0.1);
  meas_panel_pass();
  EXPECT_GT(g_prog.stoptime, refreshed);
  EXPECT_EQ(g_prog.disp_status, 0);
  // The end of a run: the controls come back and the data are drawn once.
  g_prog.measure_in_progress = 1;
  g_prog.system_status = 200;
  SetCtrlAttribute(g_ui.meas_panel, MAIN_MODE, ATTR_DIMMED, 1);
  meas_panel_pass();
  EXPECT_EQ(g_prog.measure_in_progress, 0);
  EXPECT_EQ(g_prog.measure_data_available, 1);
  int d = -1;
  GetCtrlAttribute(g_ui.meas_panel, MAIN_MODE, ATTR_DIMMED, &d);
  EXPECT_EQ(d, 0);
  GetMenuBarAttribute(g_ui.meas_bar, MEASBAR_MEAS_STOP, ATTR_DIMMED, &d);
  EXPECT_EQ(d, 1);
  RemoveFakeClock();
}

// A slow machine refreshes the status line more or fewer times while a run
// goes on; however many it were, the line shows the run's end afterwards (it
// once kept "Collecting data, curve 2" when the count met a between-runs kind).
TEST_F(TrvWindow, StatusLineShowsTheEndOfARunAfterAnyNumberOfRefreshes) {
  ASSERT_EQ(set_system_parameter(PR_MODE, par_int(1)), 0);
  set_system_parameter(PR_POINTS, par_int(16));
  set_system_parameter(PR_CURVES, par_int(2));
  set_system_parameter(PR_COL_TIME, par_float(0.003f));
  Open(2);
  InstallFakeClock(100.0);
  auto passes_while = [](auto cond) {
    for (int i = 0; i < 5000 && cond(); ++i) {
      meas_panel_pass();
      AdvanceFakeClock(0.01);
    }
  };
  std::string line;
  for (int extra = 0; extra < 10; ++extra) {
    manage_bar(0, MEASBAR_MEAS_START);
    ASSERT_EQ(g_prog.measure_in_progress, 1) << extra;
    passes_while([] { return g_prog.measure_in_progress && !g_prog.all_triggered; });
    for (int i = 0; i < extra; ++i) {
      g_prog.stoptime = Timer();
      display_trv_status();
    }
    passes_while([] { return g_prog.measure_in_progress != 0; });
    ASSERT_EQ(g_prog.measure_in_progress, 0) << extra;
    const double end = Timer();
    passes_while([&] { return Timer() - end < 1.0; });
    ASSERT_EQ(GetTextBoxLine(g_ui.meas_panel, MAIN_STATUS, 0, &line), 0);
    EXPECT_EQ(line, "Displaying simulated data") << extra << " extra refreshes";
  }
  RemoveFakeClock();
}

}  // namespace

namespace {

TEST(TrvCounterTest, Transcripts) {
  const std::string head1 = "                  ---------------------Test count 1-----------\n";
  struct Result {
    int16_t st, a, b;
  };
  auto run = [](int count, std::vector<Result> mods, int* err_calls) {
    return counter_test_text(
        count,
        [&](int m, int16_t* a, int16_t* b) {
          if (m >= static_cast<int>(mods.size())) return static_cast<int16_t>(1);
          *a = mods[static_cast<size_t>(m)].a;
          *b = mods[static_cast<size_t>(m)].b;
          return mods[static_cast<size_t>(m)].st;
        },
        [err_calls] {
          ++*err_calls;
          return std::string("bad counter");
        });
  };
  int calls = 0;
  // No module in use: only the count line.
  EXPECT_EQ(run(1, {}, &calls), head1);
  // Channel A without bridge, B failing too: one error line, under A.
  calls = 0;
  EXPECT_EQ(
      run(1, {{-16, 2, 2}}, &calls),
      head1 + "  Module 0  Counter A  Gate Polarity - No Bridge  - Test NOT Passed  - Errors\n" +
          "    bad counter\n" +
          "  Module 0  Counter B  Gate Polarity - No Bridge  - Test NOT Passed  - Errors\n\n");
  EXPECT_EQ(calls, 1);
  // Both pass; then a module whose test fails otherwise stops the others.
  calls = 0;
  EXPECT_EQ(run(2, {{0, 0, 1}, {-3, 0, 0}, {0, 0, 0}}, &calls),
            "                  ---------------------Test count 2-----------\n"
            "  Module 0  Counter A  Gate Polarity - Active High  - Test Passed\n\n"
            "  Module 0  Counter B  Gate Polarity - Active Low  - Test Passed\n \n"
            "  Module 1  bad counter\n");
  // Channel B alone failing fetches its text.
  calls = 0;
  const std::string t = run(1, {{-16, 1, -1}}, &calls);
  EXPECT_NE(
      t.find("Counter B  Gate Polarity - Unknown  - Test NOT Passed  - Errors\n    bad counter\n"),
      std::string::npos);
  EXPECT_EQ(calls, 1);
}

}  // namespace
