// The configuration panel (its coupled settings, refusals, the memory and
// travel questions of the points rule, the auto-save name), the sleep and
// option panels, and the trace parameter panel (which control is which
// trace, where a trace points, the legends).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/qv_apps.h"
#include "common/qv_reg.h"
#include "platform/rt/rt_registry.h"
#include "scaler/program/trv_conf.h"
#include "scaler/program/trv_opt.h"
#include "scaler/program/trv_step.h"
#include "scaler/program/trv_trpar.h"
#include "trv_panel_util.h"

using namespace qv;

namespace {

// Common start for the panel tests: three simulated modules, mode 1 and 1024 points per curve. The
// memory tests rely on the 1024, since it gives the block length that later point numbers are
// measured against.
class TrvConf : public trvprog::PanelFixture {
 public:
  void SetUp() override {
    PanelFixture::SetUp();
    Bring(40, {0, 1, 2});
    ASSERT_TRUE(Play("commit MAIN_MODE 1\n"));
    ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(1024)), 0);
    ASSERT_EQ(g_prog.disp_mode, 0);
  }
  int MainPoints() {
    int v = 0;
    GetCtrlVal(g_ui.meas_panel, MAIN_POINTS, &v);
    return v;
  }
};

// Zero cycles means no end, which cannot go together with repeat and auto-save. The script reaches
// that combination from each of its three sides: changing the cycles or switching saving on is
// refused with a message, while switching repeat on is accepted and turns saving off.
TEST_F(TrvConf, RefusedCombinationsLeaveTheParameters) {
  // The order matters, as each step sets up the next. Saving with zero cycles is accepted near the
  // end only because repeat was switched off just before, and that state is what the last change
  // of repeat needs.
  ASSERT_TRUE(Play("commit MAIN_CONFIG\n"
                   "wait CONF visible\n"
                   "assert CONF_CYCLES dimmed 1\n"
                   "commit CONF_REPEAT 1\n"
                   "assert CONF_CYCLES dimmed 0\n"
                   "assert MAIN_REPEAT 1\n"
                   "assert MAIN_REP_TIME dimmed 0\n"
                   "commit CONF_CYCLES 3\n"
                   "commit CONF_ASAVE 1\n"
                   "assert CONF_ASAVE 1\n"
                   // unlimited cycles while saving: refused
                   "commit CONF_CYCLES 0\n"
                   "popup 1 \"You cannot use unlimited number of cycles ( = 0) while saving results to file is set\"\n"
                   "assert CONF_CYCLES 3\n"
                   "commit CONF_ASAVE 0\n"
                   "commit CONF_CYCLES 0\n"
                   // saving while repeating without end: refused
                   "commit CONF_ASAVE 1\n"
                   "popup 1 \"You cannot save results to file while number of cycles is unlimited ( = 0)\"\n"
                   "assert CONF_ASAVE 0\n"
                   "commit CONF_REPEAT 0\n"
                   "assert MAIN_REP_TIME dimmed 1\n"
                   "commit CONF_ASAVE 1\n"
                   "assert CONF_ASAVE 1\n"
                   // repeat on with unlimited cycles while saving: saving goes off
                   "commit CONF_REPEAT 1\n"
                   "assert CONF_ASAVE 0\n"
                   "commit CONF_CLOSE\n"
                   "wait CONF hidden\n"));
  // The parameters are checked as well as the controls, because a refusal that only restored the
  // display would leave the wrong value in force.
  EXPECT_EQ(prog_int(PR_ASAVE), 0);
  EXPECT_EQ(prog_int(PR_REPEAT), 1);
  EXPECT_EQ(prog_int(PR_CYCLES), 0);
}

TEST_F(TrvConf, CurvesAndTimesFollowTheirRules) {
  // Values out of range are pulled to the nearest limit without a question: 200 curves become 64,
  // and 64 x 1024 points are 65536 values; a first curve of 0 becomes 1. The remaining steps
  // change a setting in one panel and read it in the other, in both directions.
  ASSERT_TRUE(Play("commit MAIN_CONFIG\n"
                   "wait CONF visible\n"
                   "commit CONF_CURVES 200\n"
                   "assert CONF_CURVES 64\n"
                   "commit CONF_FCURVE 0\n"
                   "assert CONF_FCURVE 1\n"
                   "commit CONF_COL_TIME 0.5\n"
                   "commit CONF_ACCUM 1\n"
                   "assert MAIN_ACCUM 1\n"
                   "assert CONF_STEPS dimmed 0\n"
                   "commit MAIN_STEPS 7\n"
                   "assert CONF_STEPS 7\n"
                   "commit MAIN_REPEAT 1\n"
                   "assert CONF_REP_TIME dimmed 0\n"
                   "commit MAIN_REP_TIME 2.5\n"
                   "assert CONF_REP_TIME 2.5\n"));
  EXPECT_EQ(prog_int(PR_CURVES), 64);
  EXPECT_EQ(prog_int(PR_STEPS), 7);
  // The times are read from the main window although the collection time was typed in the
  // configuration panel, so this also shows that the derived total was refreshed there.
  double col = 0, all = 0;
  GetCtrlVal(g_ui.meas_panel, MAIN_COL_TIME, &col);
  GetCtrlVal(g_ui.meas_panel, MAIN_ALL_TIME, &all);
  EXPECT_NEAR(col, 0.5, 1e-6);
  EXPECT_NEAR(all, 512.0, 1e-3);  // 1024 points x 0.5 s
  EXPECT_FLOAT_EQ(g_par.rep_time, 2.5f);
}

TEST_F(TrvConf, PointsAskBeforeTheMemoryLayoutChanges) {
  // The same number: nothing, no question.
  ASSERT_TRUE(Play("commit MAIN_POINTS 1024\n"));
  // Pretends that one block was measured and not saved, without running a measurement. The totals
  // and the per-block entries are set together because the program keeps both.
  g_mem.total_block_used = 1;
  g_mem.block_used[0] = 1;
  g_mem.total_not_saved = 1;
  g_mem.not_saved[0] = 1;
  const int bl = g_par.block_length;
  ASSERT_EQ(bl, 1024);
  // Within the layout: no question.
  ASSERT_TRUE(Play("commit MAIN_POINTS 600\n"));
  // 600 points still fit the block length of 1024, so the number changes while the stored block
  // may stay where it is.
  EXPECT_EQ(prog_int(PR_POINTS), 600);
  // Beyond it: asked (unsaved data), Cancel keeps everything.
  ASSERT_TRUE(Play("commit MAIN_POINTS 2000\n"
                   "popup 2 \"Save your measurement results before proceeding\"\n"
                   "assert MAIN_POINTS 600\n"));
  // The second button cancels. Both the number and the bookkeeping must be as before, otherwise
  // unsaved data would be lost although the user declined.
  EXPECT_EQ(prog_int(PR_POINTS), 600);
  EXPECT_EQ(g_mem.total_block_used, 1);
  // Continue clears the bookkeeping.
  ASSERT_TRUE(Play("commit MAIN_POINTS 2000\n"
                   "popup 1 \"Curve size will change\"\n"
                   "assert MAIN_POINTS 2000\n"));
  // Once the user continues, the old blocks no longer match the new curve size, so the used and
  // unsaved counts go to zero together and a single info block remains.
  EXPECT_EQ(prog_int(PR_POINTS), 2000);
  EXPECT_EQ(g_mem.total_block_used, 0);
  EXPECT_EQ(g_mem.total_not_saved, 0);
  EXPECT_EQ(g_mem.block_used[0], 0);
  EXPECT_EQ(g_mem.no_of_meas_info_blocks, 1);
}

// Device 1 from 100 step 10 below an upper end of 150; device 2 from 50
// step 20 below 100.
class TrvConfTravel : public TrvConf {
 public:
  void SetUp() override {
    TrvConf::SetUp();
    // The two MAX values are the upper ends that the expected point numbers come from: 150 for
    // device 1 and 100 for device 2. The module names its configuration file through a parameter,
    // which is why the file is written and PR_MVR_FN set before activate_step_module.
    const std::string cfg = Write(
        "two.cfg",
        "MVR240\n[BASE]\nSIMULATION = 340\nUSE_MOT = 3\n"
        "[MOTOR1]\nPHASES = 4\nMIN_LIM = 1\nMAX_LIM = 1\nDEVICE = 1\nSTEPS = 200\n"
        "[MOTOR2]\nPHASES = 4\nMIN_LIM = 1\nMAX_LIM = 1\nDEVICE = 2\nSTEPS = 100\n"
        "[DEVICE1]\nMIN = 0\nMAX = 150\nTURN_INCR = 100\nUNIT = nm\n"
        "[DEVICE2]\nMIN = 0\nMAX = 100\nTURN_INCR = 10\nUNIT = mm\n");
    set_parameter(g_par.prog_params, PR_MVR_FN, par_text(cfg.c_str()));
    ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(4)), 0);
    activate_step_module(1);
    // Both devices have to be in use, or the limits computed in the tests below would rest on one
    // device alone.
    ASSERT_EQ(g_step.stepping_used, 3);
    set_parameter(g_par.prog_params, PR_DEV_STA1, par_float(100.0f));
    set_parameter(g_par.prog_params, PR_DEV_STE1, par_float(10.0f));
    set_parameter(g_par.prog_params, PR_DEV_STA2, par_float(50.0f));
    set_parameter(g_par.prog_params, PR_DEV_STE2, par_float(20.0f));
  }
};

// Device 1 goes from 100 to 150 in steps of 10, which is 1 + 50 / 10 = 6 points. Asking for 20
// offers that limit: the first button takes 6, the second keeps the number in force.
TEST_F(TrvConfTravel, TooManyPointsForTheDevice) {
  ASSERT_EQ(set_system_parameter(PR_POINT_ACT, par_uint(0x000F0000u)), 0);  // device 1 only
  ASSERT_TRUE(Play("commit MAIN_POINTS 20\n"
                   "popup 1 \"Too big value for stepping device - Continue ?\"\n"
                   "assert MAIN_POINTS 6\n"));
  EXPECT_EQ(prog_int(PR_POINTS), 6);
  // One less than the number of points, because the first point is the start position: five steps
  // of 10 lead from 100 to 150.
  EXPECT_EQ(g_step.device_points[0], 5);
  ASSERT_TRUE(Play("commit MAIN_POINTS 30\n"
                   "popup 2 \"Too big value for stepping device\"\n"
                   "assert MAIN_POINTS 6\n"));
  EXPECT_EQ(prog_int(PR_POINTS), 6);
  // Fitting numbers ask nothing.
  ASSERT_TRUE(Play("commit MAIN_POINTS 5\n"));
  EXPECT_EQ(prog_int(PR_POINTS), 5);
}

// Device 1 alone would allow 6 points, but device 2 reaches 50, 70 and 90 and its next step to 110
// would pass 100. Both move together, so 3 is the limit.
TEST_F(TrvConfTravel, BothDevicesTakeTheSmallerNumber) {
  ASSERT_EQ(set_system_parameter(PR_POINT_ACT, par_uint(0x00000000u)), 0);  // both step up
  ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(3)), 0);
  bool too_big = false;
  // A number equal to the limit is returned unchanged and is not reported as too big; the flag is
  // for numbers above it.
  EXPECT_EQ(stepping_points_limit(3, &too_big), 3);
  EXPECT_FALSE(too_big);
  ASSERT_TRUE(Play("commit MAIN_POINTS 20\n"
                   "popup 1 \"Too big value for stepping device\"\n"
                   "assert MAIN_POINTS 3\n"));
  EXPECT_EQ(prog_int(PR_POINTS), 3);  // device 2: 1 + 50 / 20
}

TEST_F(TrvConfTravel, TheNumberInForceAsksForTheMemoryAgain) {
  ASSERT_EQ(set_system_parameter(PR_POINT_ACT, par_uint(0x000F0000u)), 0);
  // 2048 points: block length 2048; data in memory.
  ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(2048)), 0);
  // With a step of 0.5 the travel of 50 allows 1 + 50 / 0.5 = 101 points. This is set after the
  // 2048 points, so that the layout is still the large one when 2000 is typed.
  set_parameter(g_par.prog_params, PR_DEV_STE1, par_float(0.5f));
  ASSERT_EQ(g_par.block_length, 2048);
  g_mem.total_block_used = 1;
  g_mem.block_used[0] = 1;
  // 2000 fits the layout; the device allows 101, which changes it.
  ASSERT_TRUE(Play("commit MAIN_POINTS 2000\n"
                   "popup 1 \"Too big value for stepping device\"\n"
                   "popup 2 \"Curve size will change\"\n"
                   "assert MAIN_POINTS 2000\n"));
  // Cancelling the second question drops only the reduction to 101. The 2000 stays in force
  // because it needed no new layout, and the used block is still counted.
  EXPECT_EQ(prog_int(PR_POINTS), 2000);
  EXPECT_EQ(g_mem.total_block_used, 1);
}

// The file number gets as many digits as the cycle count: 100 cycles give 001, 5 cycles give 1.
// Digits at the end of the name are dropped first, so meas12 becomes meas1 and 123 becomes just 1.
// A long name is cut to make room, as in measu001 with eight characters, and a dot in a folder
// name does not count as an extension.
TEST_F(TrvConf, AutoSaveNames) {
  struct Row {
    const char* name;
    int cycles;
    const char* first;
  };
  const Row rows[] = {
      {"/data/meas.sdt", 100, "/data/meas001.sdt"},
      {"measurement.dat", 100, "measu001.sdt"},
      {"meas12", 5, "meas1.sdt"},
      {"/data/Run.sdt", 5, "/data/Run1.sdt"},
      {"/data/123.sdt", 5, "/data/1.sdt"},
      {"/da.ta/run", 5, "/da.ta/run1.sdt"},
  };
  for (const Row& r : rows) {
    // The cycle count has to be set before the name is prepared, since the width of the number
    // depends on it.
    set_parameter(g_par.prog_params, PR_CYCLES, par_int(r.cycles));
    set_parameter(g_par.prog_params, PR_FNAME, par_text(r.name));
    prepare_spec_filename();
    EXPECT_STREQ(g_par.spec_fname, r.first) << r.name;
  }
  // A typed name goes into the auto-save folder, case kept.
  std::snprintf(g_prog.specfile_dir, sizeof g_prog.specfile_dir, "%s/", dir_.path().c_str());
  set_parameter(g_par.prog_params, PR_CYCLES, par_int(5));
  // The typed name has neither folder nor extension, so both are added, and with 5 cycles the
  // number has one digit.
  ASSERT_TRUE(Play("commit MAIN_CONFIG\nwait CONF visible\ncommit CONF_FNAME Run\n"));
  EXPECT_EQ(std::string(g_par.spec_fname), dir_.path() + "/Run1.sdt");
}

// ---- sleep and options ----

TEST_F(TrvConf, SleepLevelsArePacked) {
  ASSERT_TRUE(Play("menu MEASBAR_SETUP_SLEEP\n"
                   "wait SLEEP visible\n"
                   "assert SLEEP_IDLE 1\n"
                   "commit SLEEP_IDLE 3\n"
                   "commit SLEEP_MEAS 1\n"
                   "commit SLEEP_CLOSE\n"
                   "wait SLEEP hidden\n"));
  // Both levels share one parameter, the idle level times 4 plus the measuring level: 3 * 4 + 1 =
  // 13. The direct calls below confirm the order of the arguments, as 2 and 3 give 11.
  EXPECT_EQ(prog_int(PR_SLEEP), 13);
  EXPECT_EQ(g_prog.norm_sleep_policy, 3);
  EXPECT_EQ(g_prog.meas_sleep_policy, 1);
  EXPECT_EQ(sleep_packed(2, 3), 11);
  EXPECT_EQ(sleep_packed(1, 1), 5);
}

// Reads the bytes unchanged. A file that cannot be opened yields an empty string, so comparing
// with a non-empty text also fails when the file is absent.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(TrvConf, OptionPanelMovesTheDataDirectory) {
  namespace fs = std::filesystem;
  const fs::path old_dir = dir_ / "Old";
  // The space in the folder name makes sure that the path survives the script, the panel and the
  // registry in one piece.
  const fs::path new_dir = dir_ / "New Data";
  fs::create_directories(old_dir);
  fs::create_directories(new_dir);
  // The data directory, the setup file and the error log are three separate globals that must move
  // together, so all of them start in the old folder.
  std::snprintf(g_prog.pdata_dir, sizeof g_prog.pdata_dir, "%s/", old_dir.c_str());
  std::snprintf(g_prog.auto_set_file, sizeof g_prog.auto_set_file, "%s/auto.set", old_dir.c_str());
  std::snprintf(error_out, sizeof error_out, "%s/trv_err.out", old_dir.c_str());
  std::ofstream(old_dir / "auto.set") << "old setup";
  std::ofstream(old_dir / "trv_err.out") << "old log";
  // The two setups differ in content, which tells later whether the existing one was kept or
  // replaced. The new folder has no log, so nothing has to be asked about that one.
  std::ofstream(new_dir / "auto.set") << "kept setup";
  // The same folder again (without the slash) changes nothing.
  EXPECT_EQ(take_data_dir(old_dir.c_str()), 1);
  char key[128];
  ASSERT_EQ(qv_app_key(QV_APP_TRV, nullptr, key, sizeof key), 0);
  char data[512] = {};
  size_t n = 0;
  // The read must fail here: choosing the folder already in use does not store it as a setting.
  EXPECT_NE(RegReadStringExt(HKEY_CURRENT_USER, key, "DataDir", data, sizeof data, &n, kRegAccessOwnView), 0);
  // Another folder: asked before its auto.set is replaced (No keeps it).
  ASSERT_TRUE(Play("menu MEASBAR_SETUP_OPTIONS\n"
                   "wait OPT visible\n"
                   "commit OPT_CHOOSE\n"
                   "dir \"" + new_dir.string() + "\"\n"
                   "wait OVER visible\n"
                   "assert OVER_TEXT \"File  " + (new_dir / "auto.set").string() + " exists\"\n"
                   "commit OVER_NO\n"
                   "assert OPT_DATA_DIR \"" + new_dir.string() + "/\"\n"
                   "commit OPT_CLOSE\n"
                   "wait OPT hidden\n"));
  EXPECT_EQ(std::string(g_prog.pdata_dir), new_dir.string() + "/");
  EXPECT_EQ(std::string(g_prog.auto_set_file), new_dir.string() + "/auto.set");
  EXPECT_EQ(std::string(error_out), new_dir.string() + "/trv_err.out");
  // Answering No protects only the content of the existing setup. The directory still changes, the
  // log is carried over, and the choice is stored under the user's key for the next start.
  EXPECT_EQ(ReadFile(new_dir / "auto.set"), "kept setup");
  EXPECT_EQ(ReadFile(new_dir / "trv_err.out"), "old log");
  ASSERT_EQ(RegReadStringExt(HKEY_CURRENT_USER, key, "DataDir", data, sizeof data, &n, kRegAccessOwnView), 0);
  EXPECT_EQ(std::string(data), new_dir.string() + "/");
  EXPECT_EQ(GetActivePopup(), 0);
}

// A folder that others may write is never taken: the setup and the log stay
// where they were.
TEST_F(TrvConf, OptionPanelRefusesAFolderOthersMayWrite) {
  namespace fs = std::filesystem;
  const fs::path old_dir = dir_ / "Old";
  const fs::path shared = dir_ / "shared";
  fs::create_directories(old_dir);
  fs::create_directories(shared);
  // The mode is set explicitly because the umask would strip the write bits on creation. The
  // sticky bit, as on /tmp, stops others from deleting files but not from creating them, so the
  // folder is refused all the same.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::snprintf(g_prog.pdata_dir, sizeof g_prog.pdata_dir, "%s/", old_dir.c_str());
  std::snprintf(g_prog.auto_set_file, sizeof g_prog.auto_set_file, "%s/auto.set", old_dir.c_str());
  std::snprintf(error_out, sizeof error_out, "%s/trv_err.out", old_dir.c_str());
  ASSERT_TRUE(Play("menu MEASBAR_SETUP_OPTIONS\n"
                   "wait OPT visible\n"
                   "commit OPT_CHOOSE\n"
                   "dir \"" + shared.string() + "\"\n"
                   "popup 1 \"other users may write to it\"\n"
                   "assert OPT_DATA_DIR \"" + old_dir.string() + "/\"\n"
                   "commit OPT_CLOSE\n"
                   "wait OPT hidden\n"));
  // The refusal comes before anything moves, so all three paths keep the old folder and no setup
  // appears in the shared one.
  EXPECT_EQ(std::string(g_prog.pdata_dir), old_dir.string() + "/");
  EXPECT_EQ(std::string(g_prog.auto_set_file), old_dir.string() + "/auto.set");
  EXPECT_EQ(std::string(error_out), old_dir.string() + "/trv_err.out");
  EXPECT_FALSE(fs::exists(shared / "auto.set"));
}

// ---- trace parameters ----

TEST(TrvTraceIds, ControlsToTraces) {
  struct Row {
    int control, trace;
  };
  // Each trace has one control in the range 10 down to 3, where the trace is 10 minus the control,
  // and three in a row from 21 to 41: control 32 gives (32 - 21) / 3 + 1 = 4. A control that
  // belongs to no trace gives 0, the same answer as for the first trace.
  const Row rows[] = {{2, 0},  {10, 0}, {19, 0}, {20, 0}, {9, 1},  {21, 1}, {22, 1}, {23, 1},
                      {8, 2},  {24, 2}, {25, 2}, {26, 2}, {7, 3},  {27, 3}, {28, 3}, {29, 3},
                      {6, 4},  {30, 4}, {31, 4}, {32, 4}, {5, 5},  {33, 5}, {34, 5}, {35, 5},
                      {4, 6},  {36, 6}, {37, 6}, {38, 6}, {3, 7},  {39, 7}, {40, 7}, {41, 7},
                      {42, 0}, {43, 0}, {99, 0}};
  trv_reset_program();
  for (const Row& r : rows) EXPECT_EQ(get_trace_id(r.control), r.trace) << r.control;
  // Control numbers recorded in g_setp are searched too, so 99, which gave 0 above, now finds
  // trace 5. The reset afterwards keeps this entry from reaching other tests.
  g_setp.trace_mod_ctrl[5] = 99;
  EXPECT_EQ(get_trace_id(99), 5);
  trv_reset_program();
}

TEST_F(TrvConf, TracePointsIntoTheMemory) {
  ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(4096)), 0);
  ASSERT_EQ(g_par.block_length, 4096);
  TrvTrace t;
  t.module = 2;
  t.channel = 1;
  t.curve = 3;
  const int block = point_trace(&t);
  uint32_t* base = g_mem.trv_buffer[2].get();
  ASSERT_NE(base, nullptr);
  // Channel 1 starts 0x10000 values into the module's memory and curve 3 lies two blocks of 4096
  // further, at 8192. The times begin half a block later, at 8192 + 2048 = 10240.
  EXPECT_EQ(t.data, base + 0x10000 + 8192);
  EXPECT_EQ(t.time, base + 0x10000 + 10240);
  EXPECT_EQ(block, 2 * g_par.max_block + 5);
  // Outside the memory: nowhere.
  t.module = 3;  // not in use, no memory
  EXPECT_EQ(point_trace(&t), -1);
  // The pointer from the successful call must be cleared, or a caller that ignores the -1 would go
  // on reading the other module's memory.
  EXPECT_EQ(t.data, nullptr);
  t.module = 0;
  // The module is valid again, so the curve just past the last one is the only reason for the
  // refusal.
  t.curve = static_cast<int16_t>(g_par.max_curve + 1);
  EXPECT_EQ(point_trace(&t), -1);
  // Legends.
  g_mem.traces[0].active = 1;
  // The three traces cover the cases of the legend: an active one on a module in use gets its
  // text, an active one on a module not in use gets an empty text, and an inactive one is left
  // alone.
  g_mem.traces[0].module = 1;
  g_mem.traces[0].channel = 0;
  g_mem.traces[1].active = 1;
  g_mem.traces[1].module = 3;
  g_mem.traces[2].active = 0;
  std::snprintf(g_mem.traces[2].legend, sizeof g_mem.traces[2].legend, "keep");
  update_trace_text();
  EXPECT_STREQ(g_mem.traces[0].legend, "Mod.1 - A");
  EXPECT_STREQ(g_mem.traces[1].legend, "");
  EXPECT_STREQ(g_mem.traces[2].legend, "keep");
}

TEST_F(TrvConf, TracePanelRules) {
  // 8192 points leave room for 65536 / 8192 = 8 curves, which is why curve 99 ends up as 8 in the
  // script below.
  ASSERT_EQ(set_system_parameter(PR_POINTS, par_int(8192)), 0);
  set_parameter(g_par.disp_params, DI_TRNO, par_int(1));
  trv_setup_traces();
  ASSERT_TRUE(Play("menu MEASBAR_DISPLAY_TRACES\n"
                   "wait TRPARA visible\n"
                   // the last trace on stays on
                   "commit TRPARA_ON_1 0\n"
                   "assert TRPARA_ON_1 1\n"
                   "commit TRPARA_ON_2 1\n"
                   "commit TRPARA_ON_3 1\n"
                   "commit TRPARA_CURVE_2 99\n"
                   "assert TRPARA_CURVE_2 8\n"
                   "commit TRPARA_CHANNEL_2 1\n"
                   "commit TRPARA_MODULE_3 2\n"
                   "commit TRPARA_COLOUR_3 12\n"));
  EXPECT_EQ(disp_int(DI_TRNO), 3);
  EXPECT_EQ(g_prog.change_mouse_cursor, 0);  // 3 x 8191 <= 30000
  EXPECT_EQ(g_mem.traces[1].curve, 8);       // max_curve at 8192 points
  EXPECT_EQ(g_mem.traces[1].channel, 1);
  EXPECT_EQ(g_mem.traces[2].module, 2);
  // Changing the module in the panel must also move the data pointer; with only the number
  // updated, the trace would still draw from the previous module's memory.
  EXPECT_EQ(g_mem.traces[2].data, g_mem.trv_buffer[2].get() + (g_mem.traces[2].curve - 1) * 8192 +
                                      g_mem.traces[2].channel * 0x10000);
  EXPECT_EQ(g_mem.traces[2].rgb, static_cast<uint32_t>(DOSColorToRGB(12)));
  EXPECT_STREQ(g_mem.traces[2].legend, "Mod.2 - A");
  ASSERT_TRUE(Play("commit TRPARA_ON_4 1\n"));
  // The fourth trace brings the total to 4 x 8191 = 32764 points, above the 30000 up to which the
  // flag stays off.
  EXPECT_EQ(g_prog.change_mouse_cursor, 1);
  // The module rings list the modules of the main window only.
  int items = 0;
  GetNumListItems(g_setp.tpar_panel, TRPARA_MODULE_1, &items);
  int main_items = 0;
  GetNumListItems(g_ui.meas_panel, MAIN_MODULE, &main_items);
  EXPECT_EQ(items, main_items);
}

}  // namespace
