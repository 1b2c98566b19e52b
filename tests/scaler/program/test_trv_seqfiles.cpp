// Measurement runs of the sequencer against the simulated driver, auto-save,
// saving and loading data and setup files, the block bookkeeping, the block
// text and the module type of a file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "common/qv_file.h"
#include "common/qv_panel.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_block.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_format.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_load.h"
#include "scaler/program/trv_save.h"
#include "scaler/program/trv_seq.h"
#include "scaler/program/trv_type.h"
#include "trv_prog_util.h"

using namespace qv;

namespace {

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void SetI(int id, int v) {
  ASSERT_EQ(set_system_parameter(static_cast<int16_t>(id), par_int(v)), 0) << id;
}
void SetF(int id, float v) {
  ASSERT_EQ(set_system_parameter(static_cast<int16_t>(id), par_float(v)), 0) << id;
}
void SetS(int id, const std::string& v) {
  set_system_parameter(static_cast<int16_t>(id), par_text(v.c_str()));
}

int CountFlags(const std::vector<uint8_t>& v) {
  int n = 0;
  for (auto x : v) n += x != 0;
  return n;
}
int CountFlags(const std::vector<int16_t>& v) {
  int n = 0;
  for (auto x : v) n += x != 0;
  return n;
}

// The counters agree with the flags and every use count with the blocks
// that refer to its description.
void ExpectBookkeeping() {
  EXPECT_EQ(g_mem.total_block_used, CountFlags(g_mem.block_used));
  EXPECT_EQ(g_mem.total_not_saved, CountFlags(g_mem.not_saved));
  for (int n = 1; n < g_mem.no_of_meas_info_blocks; ++n) {
    int refs = 0;
    for (size_t b = 0; b < g_mem.block_used.size(); ++b)
      refs += g_mem.block_used[b] && g_mem.block_info[b]->meas_info_no == n;
    EXPECT_EQ(g_mem.meas_info_used[static_cast<size_t>(n)], refs) << "description " << n;
  }
}

class SeqFiles : public trvprog::ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    InstallFakeClock();
  }
  void TearDown() override {
    RemoveFakeClock();
    ProgFixture::TearDown();
  }
  void Bring(const std::vector<int>& mods, int sim = 41) {
    ASSERT_EQ(Init(sim, mods), 0);
    ASSERT_EQ(trv_alloc_memory(), 0);
    trv_setup_traces();
  }
  // Runs the sequencer until it stops; snapshots of the memory are taken
  // whenever a cycle has just ended. The number of passes is returned.
  int Run(int max_passes = 100000) {
    EXPECT_EQ(trv_start_measurement(), 1);
    int passes = 0;
    int last = 0;
    while (trv_measuring() && passes < max_passes) {
      const int s = check_status();
      if (s == kSeqCycleEnd && last != kSeqCycleEnd) Snapshot();
      if (s == kSeqCollEnd && last != kSeqCollEnd) Snapshot();
      last = s;
      AdvanceFakeClock(0.005);
      ++passes;
    }
    return passes;
  }
  void Snapshot() {
    std::vector<std::vector<uint32_t>> m(4);
    for (int i = 0; i < 4; ++i)
      if (g_mem.trv_buffer[static_cast<size_t>(i)])
        m[static_cast<size_t>(i)].assign(
            g_mem.trv_buffer[static_cast<size_t>(i)].get(),
            g_mem.trv_buffer[static_cast<size_t>(i)].get() + kTrvBufferValues);
    snaps_.push_back(std::move(m));
  }
  std::vector<std::vector<std::vector<uint32_t>>> snaps_;
};

// The overnight case: a repeated measurement with auto-save writes every
// cycle into its own file, and each file holds what the memory held.
TEST_F(SeqFiles, TwoCyclesOfThreeCurvesAutoSavedThroughSetupFile) {
  Bring({0, 2});
  // The run's settings come from a setup file.
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 512);
  SetI(PR_FCURVE, 1);
  SetI(PR_CURVES, 3);
  SetI(PR_REPEAT, 1);
  SetI(PR_CYCLES, 2);
  SetF(PR_REP_TIME, 0.0f);
  SetF(PR_COL_TIME, 0.02f);
  SetI(PR_ASAVE, 1);
  SetS(PR_FNAME, dir_ / "run.sdt");
  const std::string setup = dir_ / "run.set";
  ASSERT_EQ(save(kTrvSaveSetup, setup.c_str(), nullptr), 0);
  SetI(PR_CURVES, 1);
  SetI(PR_CYCLES, 0);
  SetI(PR_ASAVE, 0);
  ASSERT_EQ(load(16, setup.c_str(), 3, 1), 0);
  ASSERT_EQ(prog_int(PR_CURVES), 3);
  ASSERT_EQ(prog_int(PR_CYCLES), 2);
  ASSERT_EQ(g_par.autosave, 1);
  const std::string first = g_par.spec_fname;

  Run();
  EXPECT_EQ(g_prog.system_status, kSeqStopped);
  EXPECT_EQ(g_prog.act_cycle, 1);
  ASSERT_EQ(snaps_.size(), 2u);
  const std::string f1 = dir_ / "run1.sdt", f2 = dir_ / "run2.sdt";
  EXPECT_EQ(first, f1);
  ASSERT_TRUE(std::filesystem::exists(f1));
  ASSERT_TRUE(std::filesystem::exists(f2));
  EXPECT_EQ(g_mem.total_not_saved, 0);
  ExpectBookkeeping();

  const std::string files[2] = {f1, f2};
  for (int c = 0; c < 2; ++c) {
    std::string text;
    int valid = -1;
    ASSERT_EQ(get_file_info(0, 0, files[c].c_str(), &text, &valid), 0) << files[c];
    EXPECT_EQ(valid, 1);
    EXPECT_NE(text.find("cycle " + std::to_string(c + 1)), std::string::npos) << text;
    ASSERT_EQ(g_mem.file_total, 3 * 2 * 2);
    EXPECT_EQ(g_mem.file_mod_no, 2);
    EXPECT_EQ(g_mem.no_of_meas_hdrs, 1);
    EXPECT_EQ(g_mem.meas_hdr_length, kTrvMeasInfoSize);
    TrvMeasInfo mi{};
    decode_meas_info(g_mem.file_meas_info.data(), g_mem.file_meas_info.size(), &mi);
    EXPECT_EQ(mi.points, 512);
    EXPECT_EQ(mi.curves, 3);
    EXPECT_EQ(mi.cycles, 2);
    EXPECT_EQ(mi.mode, 1);
    // Every block against the memory of its cycle.
    _file_class f{};
    create_empty_file(&f);
    ASSERT_GE(open_qvfile(&f, files[c].c_str(), nullptr), 0);
    std::vector<uint32_t> v(static_cast<size_t>(g_par.block_length));
    for (int j = 0; j < g_mem.file_total; ++j) {
      const int no = g_mem.file_blocks[static_cast<size_t>(j)];
      const int m = no >> 12, slot = (no & 0xFFF) - 1;
      ASSERT_TRUE(m == 0 || m == 2) << no;
      ASSERT_LT(slot, 6);
      int type = 0, desc = -1;
      uint8_t rec[kTrvFileBlockInfo];
      ASSERT_GE(
          get_extended_data_block(&f, no, 0, &type, &desc, v.data(), v.size() * 4, rec, sizeof rec),
          0);
      EXPECT_EQ(desc, 0);
      EXPECT_EQ(type, 5);  // simulated data
      TrvBlockInfo bi{};
      decode_block_info(rec, sizeof rec, &bi);
      EXPECT_EQ(bi.module_type, 41);
      const auto& mem = snaps_[static_cast<size_t>(c)][static_cast<size_t>(m)];
      const size_t off =
          static_cast<size_t>((slot % 2) * kTrvChanB + (slot / 2) * g_par.block_length);
      EXPECT_TRUE(std::equal(v.begin(), v.end(), mem.begin() + static_cast<std::ptrdiff_t>(off)))
          << files[c] << " block " << no;
      uint64_t sum = 0;
      for (size_t k = 0; k < 512; ++k) sum += v[k];
      EXPECT_GT(sum, 0u) << "block " << no << " holds no counts";
    }
    unlink_qvfile(&f);
  }
  // Loading the second file back gives the memory as it was.
  for (auto& b : g_mem.trv_buffer)
    if (b) std::fill(b.get(), b.get() + kTrvBufferValues, 0u);
  std::string text;
  int valid = 0;
  ASSERT_EQ(get_file_info(0, 0, f2.c_str(), &text, &valid), 0);
  trv_load_map_all();
  EXPECT_EQ(g_mem.load_total, 12);
  ASSERT_EQ(load_file(32, f2.c_str(), 4, 0), 1);
  for (int m : {0, 2})
    EXPECT_TRUE(std::equal(snaps_[1][static_cast<size_t>(m)].begin(),
                           snaps_[1][static_cast<size_t>(m)].end(),
                           g_mem.trv_buffer[static_cast<size_t>(m)].get()));
  EXPECT_EQ(g_prog.data_from_file, 1);
  ExpectBookkeeping();
}

// Without repeat the run is one cycle, saved once at its end even with the
// default cycle count 0; the name is not advanced past a failed save.
TEST_F(SeqFiles, RepeatOffSavesOnceAndFailedSaveKeepsTheName) {
  Bring({0});
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 256);
  SetI(PR_CURVES, 2);
  SetF(PR_COL_TIME, 0.01f);
  SetI(PR_ASAVE, 1);
  SetS(PR_FNAME, dir_ / "one.sdt");
  const std::string name = g_par.spec_fname;
  Run();
  EXPECT_EQ(g_prog.system_status, kSeqStopped);
  EXPECT_TRUE(std::filesystem::exists(name)) << name;
  // A folder that does not exist: reported, not advanced, flags kept.
  std::snprintf(g_par.spec_fname, sizeof g_par.spec_fname, "%s", (dir_ / "none/x1.sdt").c_str());
  EXPECT_EQ(g_mem.total_not_saved, 0);
  g_prog.act_curve = 0;
  g_prog.curves = 1;
  mark_used_blocks();  // measured again, not saved yet
  ASSERT_EQ(g_mem.total_not_saved, 4);
  const size_t before = trvprog::Messages().size();
  EXPECT_EQ(save_results(), 0);
  EXPECT_GT(trvprog::Messages().size(), before);
  EXPECT_STREQ(g_par.spec_fname, (dir_ / "none/x1.sdt").c_str());
  EXPECT_EQ(g_mem.total_not_saved, 4);
  ExpectBookkeeping();
}

TEST_F(SeqFiles, StopWhileCollectingReadsOnceAndEnds) {
  Bring({0});
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 128);
  SetF(PR_COL_TIME, 10.0f);
  ASSERT_EQ(trv_start_measurement(), 1);
  EXPECT_EQ(g_prog.system_status, kSeqCollect);
  for (int i = 0; i < 5; ++i) {
    AdvanceFakeClock(0.1);
    check_status();
  }
  EXPECT_TRUE(trv_measuring());
  // The layout of the memory being filled cannot change.
  for (int id : {PR_MODE, PR_POINTS, PR_CURVES, PR_FCURVE})
    EXPECT_EQ(set_system_parameter(static_cast<int16_t>(id), par_int(2)), -1) << id;
  EXPECT_EQ(change_no_of_points(1, 4096), -1);
  EXPECT_EQ(prog_int(PR_POINTS), 128);
  trv_stop_measurement();
  AdvanceFakeClock(0.1);
  EXPECT_EQ(check_status(), kSeqStopped);
  EXPECT_EQ(g_prog.data_read, 1);
  EXPECT_FALSE(trv_measuring());
  g_prog.measure_in_progress = 0;  // what the main window does when it sees the stop
  EXPECT_EQ(set_system_parameter(PR_POINTS, par_int(256)), 0);
}

TEST_F(SeqFiles, SoftwareAccumulationStepsThroughTheSweeps) {
  Bring({0});
  g_mods.hard_accu_possible[0] = 0;  // a module that cannot accumulate itself
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 128);
  SetI(PR_ACCUM, 1);
  SetI(PR_STEPS, 3);
  SetF(PR_COL_TIME, 0.01f);
  ASSERT_EQ(trv_start_measurement(), 1);
  EXPECT_EQ(g_prog.hard_accu, 0);
  EXPECT_EQ(g_par.accu_steps, 2);
  float acc = -1;
  TRV_get_parameter(0, TRV_ID_ACCUMULATE, &acc);
  EXPECT_EQ(acc, 0.0f);
  int steps_seen = 0, guard = 0;
  while (trv_measuring() && guard++ < 10000) {
    if (check_status() == kSeqStepEnd) ++steps_seen;
    if (g_par.act_step == 1 && g_prog.system_status == kSeqCollect) {
      TRV_get_parameter(0, TRV_ID_ACCUMULATE, &acc);
      EXPECT_EQ(acc, 1.0f);
    }
    AdvanceFakeClock(0.005);
  }
  EXPECT_EQ(g_par.act_step, 2);
  EXPECT_EQ(steps_seen, 2);  // the last step ends the curve
  EXPECT_EQ(g_prog.system_status, kSeqStopped);
}

TEST_F(SeqFiles, HardwareAccumulationEndsTheCurveInOneCollection) {
  Bring({0}, 41);
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 128);
  SetI(PR_ACCUM, 1);
  SetI(PR_STEPS, 4);
  SetF(PR_COL_TIME, 0.01f);
  ASSERT_EQ(trv_start_measurement(), 1);
  ASSERT_EQ(g_prog.hard_accu, 1);
  int starts = 0, guard = 0, last = kSeqCollect;
  while (trv_measuring() && guard++ < 10000) {
    const int s = check_status();
    if (s == kSeqCollect && last != kSeqCollect && last != kSeqDisplay) ++starts;
    last = s;
    AdvanceFakeClock(0.01);
  }
  EXPECT_EQ(starts, 0);  // no second collection
  EXPECT_EQ(g_par.act_step, 3);
}

TEST_F(SeqFiles, DeviceStartActionWaitsAndStopWhileWaiting) {
  Bring({0});
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 128);
  SetF(PR_COL_TIME, 0.01f);
  g_step.stepping_used = 1;
  set_system_parameter(PR_START_ACT, par_uint(0xF0000u | 2u));
  ASSERT_EQ(g_par.stepping_at_start, 1);
  static int calls;
  calls = 0;
  trv_set_device_starter([](int dev, int code) {
    ++calls;
    EXPECT_EQ(dev, 0);
    EXPECT_EQ(code, 2);
    g_step.step_status |= 1;
    return 0;
  });
  ASSERT_EQ(trv_start_measurement(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(g_prog.start_action_in_progress, 1);
  int16_t busy = -1;
  TRV_test_if_busy(&busy);
  EXPECT_EQ(busy, 0);  // modules not started while the device moves
  check_status();
  EXPECT_EQ(g_prog.system_status, kSeqCollect);
  trv_stop_measurement();
  EXPECT_EQ(check_status(), kSeqStopped);
  // A failing start action refuses the start.
  g_step.step_status = 0;
  trv_set_device_starter([](int, int) { return -3; });
  EXPECT_EQ(trv_start_measurement(), 0);
  EXPECT_EQ(g_prog.system_status, kSeqStopped);
  trv_set_device_starter(nullptr);
}

// A stop action is refused while a device still moves: request 200 gives 0
// and is asked again on the next pass; once the device stands the action
// runs and the run ends.
TEST_F(SeqFiles, StopActionWaitsForAMovingDevice) {
  Bring({0});
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 64);
  SetF(PR_COL_TIME, 0.01f);
  g_step.stepping_used = 1;
  set_system_parameter(PR_STOP_ACT, par_uint(0xF0000u | 3u));
  ASSERT_NE(g_par.stepping_at_stop, 0);
  static int stop_actions;
  stop_actions = 0;
  trv_set_device_starter([](int, int code) {
    EXPECT_EQ(code, 3);
    ++stop_actions;
    return 0;
  });
  ASSERT_EQ(trv_start_measurement(), 1);
  g_step.step_status = 1;  // a device moves (started by hand)
  trv_stop_measurement();
  EXPECT_EQ(set_status(kSeqStopped), 0);
  EXPECT_TRUE(trv_measuring());
  for (int i = 0; i < 3; ++i) {
    AdvanceFakeClock(0.01);
    check_status();
  }
  EXPECT_TRUE(trv_measuring());
  EXPECT_EQ(stop_actions, 0);
  g_step.step_status = 0;  // it stands
  check_status();
  EXPECT_FALSE(trv_measuring());
  EXPECT_EQ(stop_actions, 1);
  EXPECT_EQ(g_prog.data_read, 1);  // read once on the way out
  trv_set_device_starter(nullptr);
}

TEST_F(SeqFiles, RepeatTimeHoldsTheCycleAndMarksOverruns) {
  Bring({0});
  SetI(PR_MODE, 0);
  SetI(PR_REPEAT, 1);
  SetI(PR_CYCLES, 0);
  SetF(PR_REP_TIME, 1.0f);
  SetF(PR_COL_TIME, 0.1f);
  ASSERT_EQ(trv_start_measurement(), 1);
  int guard = 0;
  while (g_prog.system_status != kSeqPointEnd && guard++ < 1000) {
    check_status();
    AdvanceFakeClock(0.05);
  }
  ASSERT_EQ(g_prog.system_status, kSeqPointEnd);
  check_status();
  EXPECT_EQ(g_prog.system_status, kSeqPointEnd);
  EXPECT_EQ(g_prog.wait_status & 1, 1);
  AdvanceFakeClock(1.0);
  check_status();
  EXPECT_EQ(g_prog.system_status, kSeqCollect);  // the next repetition
  EXPECT_EQ(g_prog.wait_status, 0);
  trv_stop_measurement();
  check_status();
  EXPECT_EQ(g_prog.system_status, kSeqStopped);
  // A collection longer than the repeat time is marked as an overrun.
  SetF(PR_COL_TIME, 1.5f);
  ASSERT_EQ(trv_start_measurement(), 1);
  AdvanceFakeClock(0.5);
  check_status();
  EXPECT_EQ(g_prog.rtime_expired, 0);
  AdvanceFakeClock(0.6);
  check_status();
  EXPECT_EQ(g_prog.rtime_expired, 1);
  trv_stop_measurement();
  check_status();
  EXPECT_EQ(g_prog.system_status, kSeqStopped);
}

// Records lie in the files field by field, little-endian.
TEST(SeqRecords, BlockAndDescriptionBytes) {
  TrvBlockInfo bi{};
  std::snprintf(bi.serial_no, sizeof bi.serial_no, "AB12");
  bi.trigger = -2;
  bi.gate = 1.5f;
  bi.threshold = -0.25f;
  bi.event_threshold = 0x1234;
  bi.events = 0x01020304;
  bi.trig_threshold = 2.0f;
  bi.module_type = 41;
  bi.holdoff = 15;
  uint8_t rec[kTrvFileBlockInfo];
  encode_block_info(bi, rec);
  const uint8_t want[kTrvFileBlockInfo] = {'A',  'B',  '1',  '2',  0, 0, 0, 0,
                                           0,    0,    0,    0,    0, 0, 0, 0,  // serial
                                           0xFE, 0xFF,                          // trigger -2
                                           0x00, 0x00, 0xC0, 0x3F,              // 1.5
                                           0x00, 0x00, 0x80, 0xBE,              // -0.25
                                           0x34, 0x12,                          // event threshold
                                           0x04, 0x03, 0x02, 0x01,              // events
                                           0x00, 0x00, 0x00, 0x40,              // 2.0
                                           41,   0,                             // module type
                                           15,   0,                             // holdoff
                                           0,    0,    0,    0};
  EXPECT_EQ(0, std::memcmp(rec, want, sizeof want));
  TrvBlockInfo back{};
  decode_block_info(rec, sizeof rec, &back);
  EXPECT_EQ(0, std::memcmp(&back, &bi, sizeof bi));
  // An older record without the module type keeps the caller's value.
  back.module_type = 30;
  decode_block_info(rec, 36, &back);
  EXPECT_EQ(back.module_type, 30);

  TrvMeasInfo mi{};
  std::snprintf(mi.time, sizeof mi.time, "12:34:56");
  std::snprintf(mi.date, sizeof mi.date, "01-02-2026");
  mi.mode = 2;
  mi.points = 0;
  mi.steps = 7;
  mi.col_time = 0.5f;
  mi.cycles = 3;
  uint8_t d[kTrvMeasInfoSize];
  encode_meas_info(mi, d);
  EXPECT_EQ(d[20], 2);
  EXPECT_EQ(d[24], 7);
  EXPECT_EQ(d[33], 0x3F);
  EXPECT_EQ(d[40], 3);
  TrvMeasInfo m2{};
  decode_meas_info(d, 47, &m2);  // a shorter record: the rest reads as 0
  EXPECT_EQ(m2.steps, 7);
  EXPECT_EQ(m2.step_used, 0);
  EXPECT_STREQ(m2.date, "01-02-2026");
}

TEST(SeqRecords, Precision) {
  const std::pair<double, int> cases[] = {{0.25, 2},  {0.2, 1}, {1.5, 1}, {3.004, 0},
                                          {0.004, 3}, {12, 0},  {0, 0}};
  for (auto [x, n] : cases) EXPECT_EQ(get_precision(x), n) << x;
}

class Files : public SeqFiles {
 protected:
  // Module 0 brought up on the card of the current bus, and a run of one
  // curve of 64 points prepared, saved at its end; the file it saves.
  std::string PrepareCardRun() {
    EXPECT_GE(Init(0, {0}), 0);
    EXPECT_EQ(g_mods.no_of_active_trv, 1);
    EXPECT_EQ(trv_alloc_memory(), 0);
    trv_setup_traces();
    EXPECT_EQ(TRV_get_mode(), 0);  // hardware
    hardware = 1;
    SetI(PR_MODE, 1);
    SetI(PR_POINTS, 64);
    SetF(PR_COL_TIME, 0.001f);
    EXPECT_EQ(set_module_parameter(0, MP_COL_TIME, par_float(0.001f)), 0);
    SetI(PR_ASAVE, 1);
    SetS(PR_FNAME, dir_ / "hw.sdt");
    return g_par.spec_fname;
  }
  // A measured memory (curves 0 to `curves` taken) whose first `blocks`
  // slots are to be saved under the current description.
  static void MeasuredToSave(int curves, int blocks) {
    g_prog.system_status = 200;
    g_prog.act_curve = 0;
    g_prog.curves = curves;
    mark_used_blocks();
    g_mem.mem_block.assign(kTrvFileBlocks, 0);
    for (int i = 0; i < blocks; ++i) g_mem.mem_block[static_cast<size_t>(i)] = 1;
    g_mem.total_to_save = g_par.max_block;
    g_mem.file_info_blocks.assign(kTrvFileBlocks, 0);
    g_mem.file_info_blocks[0] = static_cast<int16_t>(g_mem.cur_meas_info_no);
    g_mem.no_of_file_info_blocks = 1;
  }
};

TEST_F(Files, InformationLinesAndTitle) {
  char lines[8][128];
  fillfilehdr("C:\\data\\run.1.sdt", lines, nullptr, 0);
  EXPECT_STREQ(lines[0], "TITLE : run");
  EXPECT_STREQ(lines[1], "VERSION : 1");
  EXPECT_STREQ(lines[2], "REVISION : 3.4");
  EXPECT_STREQ(lines[5], "AUTHOR : System");
  EXPECT_STREQ(lines[6], "COMPANY : Unknown");
  EXPECT_STREQ(lines[7], "CONTENTS : Autoconfiguration setup file made by system on exit");
  fillfilehdr("/home/u/x/b.sdt", lines, nullptr, 1);
  EXPECT_STREQ(lines[0], "TITLE : b");
  EXPECT_STREQ(lines[7], "CONTENTS : Automatically saved measurement results");
  const char* entries[10] = {nullptr, "2",   nullptr,       nullptr, nullptr,
                             "",      "Lab", "calibration", "more",  nullptr};
  fillfilehdr("a.set", lines, entries, 0);
  EXPECT_STREQ(lines[1], "VERSION : 2");
  EXPECT_STREQ(lines[5], "AUTHOR : Unknown");
  EXPECT_STREQ(lines[6], "COMPANY : Lab");
  EXPECT_STREQ(lines[7], "CONTENTS : calibration");
}

TEST_F(Files, AutoSaveNamesAdvanceWithTheCycleDigits) {
  Bring({0});
  struct Case {
    int cycles;
    const char* name;
    int act_cycle;
    const char* next;
  };
  const Case cases[] = {{10, "run01.sdt", 0, "run02.sdt"},
                        {10, "run01.sdt", 9, "run11.sdt"},
                        {9, "data1.sdt", 8, "data10.sdt"}};
  for (const auto& c : cases) {
    SetI(PR_CYCLES, c.cycles);
    std::snprintf(g_par.spec_fname, sizeof g_par.spec_fname, "%s", (dir_ / c.name).c_str());
    g_prog.act_cycle = c.act_cycle;
    ASSERT_EQ(save_results(), 1);
    EXPECT_EQ(std::string(g_par.spec_fname), std::string(dir_ / c.next));
  }
}

TEST_F(Files, SaveIntoAFullFileKeepsTheOldFile) {
  Bring({0});
  const std::string path = dir_ / "keep.sdt";
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  g_mem.mem_block[0] = g_mem.mem_block[1] = 1;
  g_mem.total_to_save = g_par.max_block;
  g_mem.file_info_blocks.assign(kTrvFileBlocks, 0);
  g_mem.no_of_file_info_blocks = 1;
  ASSERT_EQ(save(kTrvSaveData, path.c_str(), nullptr), 0);
  const std::string old = ReadAll(path);
  // A file-size limit below the file: the child's save fails and reports it.
  std::fill(g_mem.trv_buffer[0].get(), g_mem.trv_buffer[0].get() + kTrvBufferValues, 0x12345u);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(save(kTrvSaveData, path.c_str(), nullptr) == -1 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(ReadAll(path), old);
  // A child killed in the middle of a save leaves the old file too.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t k = fork();
  ASSERT_GE(k, 0);
  if (k == 0) {
    close(pipefd[0]);
    _file_class f{};
    create_empty_file(&f);
    create_qvfile(&f, path.c_str(), nullptr);
    put_info(&f, "x", 0, "TITLE : x\0\0");
    char c = 1;
    (void)!write(pipefd[1], &c, 1);
    pause();
    _exit(0);
  }
  close(pipefd[1]);
  char c = 0;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  kill(k, SIGKILL);
  waitpid(k, &st, 0);
  close(pipefd[0]);
  EXPECT_EQ(ReadAll(path), old);
}

// A file-size limit half-way through the blocks: the container's gathered
// write stops among them. The save reports the failure and keeps the old
// file, leaves no temporary, marks no slot saved, and the blocks it did not
// reach keep their type.
TEST_F(Files, SaveThatFailsAmongItsBlocksKeepsTheOldFileAndTheMarks) {
  Bring({0});
  SetI(PR_MODE, 1);
  MeasuredToSave(g_par.max_curve - 1, g_par.max_block);
  const std::string path = dir_ / "half.sdt";
  ASSERT_EQ(save(kTrvSaveData, path.c_str(), nullptr), 0);
  const std::string old = ReadAll(path);
  mark_used_blocks();  // measured again: every slot unsaved, of type 1
  const int unsaved = g_mem.total_not_saved;
  ASSERT_GT(unsaved, 4);
  const int last = g_par.max_block - 1;
  ASSERT_EQ(g_mem.block_info[static_cast<size_t>(last)]->type, 1);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t half = static_cast<rlim_t>(old.size() / 2);
    rlimit lim{half, half};
    setrlimit(RLIMIT_FSIZE, &lim);
    const int messages = trvprog::CountMessages("BFILE_WRITE");
    const bool failed = save(kTrvSaveData, path.c_str(), nullptr) == -1;
    const bool reported = trvprog::CountMessages("BFILE_WRITE") == messages + 1;
    const bool marks = g_mem.total_not_saved == unsaved && g_mem.not_saved[0] != 0;
    const bool types =
        g_mem.block_info[0]->type == 5 && g_mem.block_info[static_cast<size_t>(last)]->type == 1;
    _exit((failed ? 0 : 1) | (reported ? 0 : 2) | (marks ? 0 : 4) | (types ? 0 : 8));
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1 not failed, 2 not reported, 4 marks, 8 types";
  EXPECT_EQ(ReadAll(path), old);
  int temporaries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    temporaries += e.path().filename().string().rfind(".qvtmp-", 0) == 0;
  EXPECT_EQ(temporaries, 0);
}

TEST_F(Files, SaveClearsNotSavedOfWrittenSlotsOnly) {
  Bring({0});
  SetI(PR_MODE, 1);
  g_prog.system_status = 200;
  g_prog.act_curve = 0;
  g_prog.curves = 2;
  mark_used_blocks();
  EXPECT_EQ(g_mem.total_not_saved, 6);
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  g_mem.mem_block[2] = g_mem.mem_block[3] = 1;
  g_mem.total_to_save = g_par.max_block;
  g_mem.file_info_blocks.assign(kTrvFileBlocks, 0);
  g_mem.file_info_blocks[0] = static_cast<int16_t>(g_mem.cur_meas_info_no);
  g_mem.no_of_file_info_blocks = 1;
  ASSERT_EQ(save(kTrvSaveData, (dir_ / "part.sdt").c_str(), nullptr), 0);
  EXPECT_EQ(g_mem.total_not_saved, 4);
  EXPECT_EQ(g_mem.not_saved[2], 0);
  EXPECT_EQ(g_mem.not_saved[0], 1);
  ExpectBookkeeping();
}

// Random sequences of measuring, saving, loading and clearing.
TEST_F(Files, BookkeepingStaysConsistent) {
  Bring({0, 1});
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 1024);
  std::mt19937 rng(17);
  const std::string path = dir_ / "prop.sdt";
  bool have_file = false;
  for (int step = 0; step < 300; ++step) {
    switch (rng() % 5) {
      case 0: {  // a measurement of some curves, sometimes with changed settings
        if (rng() % 2) SetF(PR_COL_TIME, 0.1f + static_cast<float>(rng() % 50) / 10.0f);
        g_prog.system_status = 200;
        g_prog.act_curve = static_cast<int>(rng() % 8);
        g_prog.curves = g_prog.act_curve + static_cast<int>(rng() % 4);
        mark_used_blocks();
        break;
      }
      case 1:
        SetI(PR_FCURVE, 1 + static_cast<int>(rng() % 4));
        SetI(PR_CURVES, 1 + static_cast<int>(rng() % 4));
        SetI(PR_CYCLES, 0);
        std::snprintf(g_par.spec_fname, sizeof g_par.spec_fname, "%s", path.c_str());
        save_results();
        std::snprintf(g_par.spec_fname, sizeof g_par.spec_fname, "%s", path.c_str());
        have_file = std::filesystem::exists(path) || have_file;
        break;
      case 2:
        if (have_file) {
          std::string t;
          int v = 0;
          ASSERT_EQ(get_file_info(0, 0, path.c_str(), &t, &v), 0);
          trv_load_map_all();
          ASSERT_GE(load_file(32, path.c_str(), 4, 0), 0);
        }
        break;
      case 3:
        if (rng() % 4 == 0) clear_block_bookkeeping();
        break;
      default:
        SetI(PR_REPEAT, static_cast<int>(rng() % 2));
        break;
    }
    ExpectBookkeeping();
    if (HasFailure()) {
      ADD_FAILURE() << "at step " << step;
      return;
    }
  }
}

TEST_F(Files, DescriptionsAreReusedWhenAllTheirBlocksAreMeasuredAgain) {
  Bring({0});
  SetI(PR_MODE, 1);
  g_prog.system_status = 200;
  g_prog.act_curve = 0;
  g_prog.curves = 0;
  mark_used_blocks();
  const int first = g_mem.cur_meas_info_no;
  EXPECT_EQ(first, 1);
  mark_used_blocks();  // unchanged settings: same description
  EXPECT_EQ(g_mem.cur_meas_info_no, first);
  SetF(PR_COL_TIME, 2.0f);  // changed: curve 1 gets a new description
  g_prog.act_curve = g_prog.curves = 1;
  mark_used_blocks();
  EXPECT_EQ(g_mem.cur_meas_info_no, 2);
  EXPECT_EQ(g_mem.meas_info_used[1], 2);
  SetF(PR_COL_TIME, 3.0f);  // both curves again: both descriptions are free, the first is taken
  g_prog.act_curve = 0;
  mark_used_blocks();
  EXPECT_EQ(g_mem.cur_meas_info_no, 1);
  EXPECT_EQ(g_mem.meas_info_used[1], 4);
  EXPECT_EQ(g_mem.meas_info_used[2], 0);
  ExpectBookkeeping();
}

TEST_F(Files, HostileDataFilesNeverReadOutOfBounds) {
  Bring({0});
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 256);
  MeasuredToSave(1, 4);
  const std::string good = dir_ / "good.sdt";
  ASSERT_EQ(save(kTrvSaveData, good.c_str(), nullptr), 0);
  const std::string bytes = ReadAll(good);
  std::mt19937 rng(3);
  const std::string bad = dir_ / "bad.sdt";
  for (int round = 0; round < 200; ++round) {
    std::string b = bytes;
    if (round % 3 == 0) {
      b.resize(rng() % b.size());
    } else {
      for (int k = 0; k < 1 + round % 7; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    }
    std::ofstream(bad, std::ios::binary) << b;
    std::string t;
    int v = 0;
    if (get_file_info(0, 0, bad.c_str(), &t, &v) == 0) {
      trv_load_map_all();
      const int r = load_file(32, bad.c_str(), 4, 0);
      EXPECT_GE(r, -1);
    }
    int n = 0;
    char type[20], suf[10];
    get_trv_type(bad.c_str(), type, sizeof type, suf, sizeof suf, &n);
    ExpectBookkeeping();
  }
}

TEST_F(Files, ModuleTypeOfAFile) {
  Bring({0, 2}, 41);
  const std::string set = dir_ / "t.set", sdt = dir_ / "t.SDT";
  ASSERT_EQ(save(kTrvSaveSetup, set.c_str(), nullptr), 0);
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  g_mem.total_to_save = 0;
  g_mem.no_of_file_info_blocks = 0;
  ASSERT_EQ(save(kTrvSaveData, sdt.c_str(), nullptr), 0);
  char type[20] = {}, suf[10] = {};
  int n = 0;
  EXPECT_EQ(get_trv_type(set.c_str(), type, sizeof type, suf, sizeof suf, &n), 0);
  EXPECT_STREQ(type, "TRV-400A");
  EXPECT_STREQ(suf, "41");
  EXPECT_EQ(n, 2);  // the module lines of the setup text
  EXPECT_EQ(get_trv_type(sdt.c_str(), type, sizeof type, suf, sizeof suf, &n), 0);
  EXPECT_STREQ(type, "TRV-400A");
  std::string text;
  int valid = 0;
  EXPECT_EQ(get_file_info(0, 0, sdt.c_str(), &text, &valid), 0);  // a data file without blocks
  EXPECT_EQ(g_mem.file_total, 0);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(get_file_info(0, 1, sdt.c_str(), &text, &valid), -1);  // not a setup file
  EXPECT_EQ(text, "Selected file has not correct TRV format\n");
  EXPECT_EQ(get_file_info(0, 0, (dir_ / "gone.sdt").c_str(), &text, &valid), -1);
  EXPECT_EQ(text, "Selected file doesn't exist\n");
  EXPECT_EQ(get_trv_type((dir_ / "x.txt").c_str(), type, sizeof type, suf, sizeof suf, &n), -1);
  EXPECT_EQ(get_trv_type((dir_ / "noext").c_str(), type, sizeof type, suf, sizeof suf, &n), -1);
  EXPECT_GT(get_trv_type((dir_ / "missing.sdt").c_str(), type, sizeof type, suf, sizeof suf, &n),
            0);
  Write("junk.set", std::string(100, 'j'));
  EXPECT_EQ(get_trv_type((dir_ / "junk.set").c_str(), type, sizeof type, suf, sizeof suf, &n), -1);
}

// The step-motor error popup: "Force Use" is offered for a controller that
// another program holds (-21) and for an EEPROM checksum error (-24) only;
// the answer and the restored mouse cursor, played by a script.
TEST_F(Files, StepMotorErrorPopupAnswers) {
  struct Case {
    int code;
    const char* script;
    int result;
    bool script_fails;  // (a second button that is not there)
  } cases[] = {
      {-21, "popup 2 Warning\n", 1, false}, {-21, "popup 1 Warning\n", 0, false},
      {-24, "popup 2 Warning\n", 1, false}, {-24, "popup 1\n", 0, false},
      {-3, "popup 1 Warning\n", 0, false},  {-3, "popup 2\n", 0, true},
  };
  for (const Case& c : cases) {
    std::string err;
    ASSERT_EQ(StartUiScript(c.script, "mvr", UiScriptMode::Record, &err), 0) << err;
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    EXPECT_EQ(manage_mvr_error(c.code), c.result) << c.code << " " << c.script;
    int cursor = -2;
    GetMouseCursor(&cursor);
    EXPECT_EQ(cursor, VAL_HOUR_GLASS_CURSOR);
    EXPECT_TRUE(UiScriptFinished()) << c.code;
    EXPECT_EQ(UiScriptFailures().empty(), !c.script_fails) << c.code << " " << c.script;
    ResetUiScript();
  }
  SetMouseCursor(VAL_DEFAULT_CURSOR);
}

// The bytes of a whole small data file (one module, one curve of 16 points
// in both channels, its description and setup) stay as they are: a change
// of the writer's format shows here. QV_WRITE_GOLDEN rewrites the fixture.
TEST_F(Files, SmallDataFileGoldenBytes) {
  qv_test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  SetFakeWallTime(1767225600 + 3723);  // 2026-01-01 01:02:03
  Bring({0}, 41);
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 16);
  SetF(PR_COL_TIME, 0.5f);
  SetI(PR_ASAVE, 1);
  SetS(PR_FNAME, "small.sdt");
  for (int i = 0; i < 16; ++i) {
    g_mem.trv_buffer[0][static_cast<size_t>(i)] = static_cast<uint32_t>(3 * i + 1);
    g_mem.trv_buffer[0][static_cast<size_t>(kTrvChanB + i)] = static_cast<uint32_t>(0x10000 + i);
  }
  g_prog.system_status = 200;
  g_prog.act_curve = 0;
  g_prog.curves = 1;
  mark_used_blocks();
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const int saved = save_results();
  std::filesystem::current_path(cwd);
  ClearFakeWallTime();
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(saved, 1);
  const std::string bytes = ReadAll(dir_ / "small1.sdt");
  ASSERT_FALSE(bytes.empty());
  const std::string golden_path = QV_SOURCE_DIR "/tests/data/trv/small_run.sdt";
  if (std::getenv("QV_WRITE_GOLDEN")) std::ofstream(golden_path, std::ios::binary) << bytes;
  const std::string golden = ReadAll(golden_path);
  ASSERT_FALSE(golden.empty()) << "golden file missing";
  EXPECT_EQ(bytes.size(), golden.size());
  size_t first = 0;
  while (first < std::min(bytes.size(), golden.size()) && bytes[first] == golden[first]) ++first;
  EXPECT_EQ(first, golden.size()) << "first difference at byte " << first;
  // What the file says of itself, read back.
  std::string text;
  int valid = 0;
  ASSERT_EQ(get_file_info(0, 0, (dir_ / "small1.sdt").c_str(), &text, &valid), 0);
  EXPECT_EQ(valid, 1);
  EXPECT_NE(text.find("small"), std::string::npos) << text;
  EXPECT_EQ(g_mem.file_total, 2);
}

TEST_F(Files, BlockTextShowsHowItWasMeasured) {
  TrvBlockInfo bi{};
  std::snprintf(bi.serial_no, sizeof bi.serial_no, "S123");
  bi.module_type = 41;
  bi.holdoff = 15;
  TrvMeasInfo mi{};
  mi.mode = 1;
  mi.points = 0;
  mi.steps = 4;
  const std::string t = block_info_text(1, bi, mi);
  EXPECT_NE(t.find("TRV-400A   S123"), std::string::npos) << t;
  EXPECT_NE(t.find("Valid Points                  :  65536"), std::string::npos);
  EXPECT_NE(t.find("Input Holdoff Time         :  10     ns"), std::string::npos) << t;
  EXPECT_NE(t.find("Trigger Threshold"), std::string::npos);
  EXPECT_NE(t.find("No of accumulated curves:  4"), std::string::npos);
  bi.module_type = 40;
  EXPECT_EQ(block_info_text(1, bi, mi).find("Holdoff"), std::string::npos);
  const std::string t4 = block_info_text(4, bi, mi);
  EXPECT_EQ(t4.find("Measurement mode"), std::string::npos);
  EXPECT_NE(t4.find("Creation date"), std::string::npos);
  // A memory block without data: nothing to show.
  Bring({0});
  std::string text = "x";
  EXPECT_EQ(display_block_info(0, 0, 0, nullptr, &text), 0);
  EXPECT_TRUE(text.empty());
}

}  // namespace

namespace {

// Writes the seeds of the data-file fuzz target into QV_WRITE_TRV_SEEDS.
TEST_F(Files, WriteSeeds) {
  if (!std::getenv("QV_WRITE_TRV_SEEDS")) GTEST_SKIP();
  const std::string out = std::getenv("QV_WRITE_TRV_SEEDS");
  Bring({0, 2});
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 64);
  SetI(PR_CURVES, 2);
  SetF(PR_COL_TIME, 0.01f);
  SetS(PR_FNAME, dir_ / "seed.sdt");
  SetI(PR_ASAVE, 1);
  const std::string seed = g_par.spec_fname;
  Run();
  std::filesystem::copy_file(seed, out + "/two_modules.sdt",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string bytes = ReadAll(seed);
  std::ofstream(out + "/cut_in_blocks.sdt", std::ios::binary)
      << bytes.substr(0, bytes.size() * 2 / 3);
  std::string many = bytes;
  if (many.size() > 19) many[18] = many[19] = '\x7f';  // a block count far above the blocks
  std::ofstream(out + "/block_count.sdt", std::ios::binary) << many;
  Bring({0});
  SetI(PR_MODE, 2);
  SetI(PR_POINTS, 64);
  SetF(PR_COL_TIME, 0.01f);
  SetI(PR_ASAVE, 1);
  SetS(PR_FNAME, dir_ / "ev.sdt");
  const std::string ev = g_par.spec_fname;
  Run();
  std::filesystem::copy_file(ev, out + "/event_one_module.sdt",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

namespace {

// Yellow, light green, cyan, red, magenta, white, silver, grey.
constexpr std::array<int, 8> kDemoTraceColours = {14, 10, 11, 12, 13, 15, 7, 8};

// Writes the setup of the headless demo run (one curve, saved at its end)
// into the file QV_WRITE_TRV_DEMO names.
TEST_F(Files, WriteDemoSetup) {
  if (!std::getenv("QV_WRITE_TRV_DEMO")) GTEST_SKIP();
  Bring({0}, 40);
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 256);
  SetI(PR_FCURVE, 1);
  SetI(PR_CURVES, 1);
  SetF(PR_COL_TIME, 0.001f);  // per point
  ASSERT_EQ(set_module_parameter(0, MP_COL_TIME, par_float(0.001f)), 0);
  SetI(PR_ASAVE, 1);
  SetS(PR_FNAME, "demo.sdt");
  // The Y range fits the simulated curve (its peak is about 85000 counts).
  _ParVal maxcnt{};
  maxcnt.u = 100000;
  set_parameter(g_par.disp_params, DI_MAXCNT, maxcnt);
  // Bright trace colours, which read on the black plot area.
  for (size_t i = 0; i < kDemoTraceColours.size(); ++i) {
    g_mem.traces[i].color = static_cast<int16_t>(kDemoTraceColours[i]);
    g_mem.traces[i].rgb = static_cast<uint32_t>(DOSColorToRGB(kDemoTraceColours[i]));
  }
  ASSERT_EQ(save(kTrvSaveSetup, std::getenv("QV_WRITE_TRV_DEMO"), nullptr), 0);
}

}  // namespace

namespace {

// The shipped demo setup measures one curve and saves it at its end.
TEST_F(Files, DemoSetupMeasuresOneCurveAndSavesIt) {
  Bring({0}, 40);
  ASSERT_EQ(load(16, QV_SOURCE_DIR "/resources/trv_demo.set", 3, 1), 0);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const int passes = Run(20000);
  std::filesystem::current_path(cwd);
  EXPECT_LT(passes, 20000) << "state " << g_prog.system_status << " busy " << g_prog.busy;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "demo1.sdt"));
  EXPECT_EQ(g_mem.total_not_saved, 0);
}

// Every trace of the demo setup stands out from the plot area: the
// brightness of its colour and the background's differ by more than a
// quarter of the scale (dark blue, the first default, differs by 15 of 255).
TEST_F(Files, DemoSetupTracesReadOnThePlotArea) {
  Bring({0}, 40);
  ASSERT_EQ(load(16, QV_SOURCE_DIR "/resources/trv_demo.set", 3, 1), 0);
  auto luma = [](int rgb) {
    return 0.299 * ((rgb >> 16) & 0xFF) + 0.587 * ((rgb >> 8) & 0xFF) + 0.114 * (rgb & 0xFF);
  };
  const int bg = DOSColorToRGB(read_parameter(g_par.disp_params, DI_GCOL_B).i);
  for (size_t i = 0; i < g_mem.traces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_mem.traces[i].color, kDemoTraceColours[i]);
    EXPECT_GE(std::abs(luma(static_cast<int>(g_mem.traces[i].rgb)) - luma(bg)), 64.0);
  }
}

}  // namespace

namespace {

// ---- The sequencer as a state-trace table ----

// What a scenario does to the run the first time it sees a state: nothing,
// Stop (the menu command), or a driver failure (the module stops taking part,
// so the next start of the modules fails with TRV_CANT_START).
enum class Inject { None, Stop, Error };

struct TraceRun {
  std::vector<int> trace;  // states after each pass, repeats collapsed
  int passes = 0;
  bool injected = false;
  int injected_at_pass = 0;
};

class SeqTrace : public SeqFiles {
 protected:
  static constexpr uint32_t kCanary = 0xC0FFEE11u;
  void Canaries() {
    for (auto& b : g_mem.trv_buffer)
      if (b) std::fill(b.get(), b.get() + kTrvBufferValues, kCanary);
  }
  // Outside the measured curves' blocks (channel A and B, points 0..end)
  // nothing was written.
  void ExpectOnlyCurvesWritten(int first_curve, int last_curve) {
    for (int m = 0; m < kTrvMods; ++m) {
      const uint32_t* b = g_mem.trv_buffer[static_cast<size_t>(m)].get();
      if (!b) continue;
      int stray = 0;
      for (int i = 0; i < kTrvBufferValues; ++i) {
        const int ch = i >= kTrvChanB ? 1 : 0;
        const int off = i - ch * kTrvChanB;
        const int curve = off / g_par.block_length, point = off % g_par.block_length;
        const bool measured =
            curve >= first_curve && curve <= last_curve && point <= g_prog.endptr_to_read;
        if (!measured && b[i] != kCanary) ++stray;
      }
      EXPECT_EQ(stray, 0) << "module " << m << ": values written outside the measured blocks";
    }
  }
  TraceRun Run(int at, Inject what, int max_passes = 20000) {
    TraceRun r;
    EXPECT_EQ(trv_start_measurement(), 1);
    r.trace.push_back(g_prog.system_status);
    while (trv_measuring() && r.passes < max_passes) {
      if (!r.injected && what != Inject::None && g_prog.system_status == at) {
        r.injected = true;
        r.injected_at_pass = r.passes;
        if (what == Inject::Stop)
          trv_stop_measurement();
        else
          for (int m = 0; m < kTrvMods; ++m)
            if (trv_mod_active(m))
              TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_ENABLE_MEAS, 0.0f);
      }
      const int st = check_status();
      if (st != r.trace.back()) r.trace.push_back(st);
      AdvanceFakeClock(0.002);
      ++r.passes;
    }
    for (int m = 0; m < kTrvMods; ++m)
      if (trv_mod_active(m)) TRV_set_parameter(static_cast<int16_t>(m), TRV_ID_ENABLE_MEAS, 1.0f);
    return r;
  }
  static std::string Text(const std::vector<int>& t) {
    std::string s;
    for (int x : t) s += (s.empty() ? "" : " ") + std::to_string(x);
    return s.size() > 300 ? s.substr(0, 150) + " ... " + s.substr(s.size() - 150) : s;
  }
};

// Two settings that pass through every state between the collections: a
// Multiscaler run with software accumulation, two curves, two cycles and a
// display interval shorter than a sweep; a repeated single-point run.
struct TraceSetting {
  const char* name;
  int mode, points, curves, accum, steps, repeat, cycles;
  float col_time, display_time;
  std::vector<int> states;  // every state the undisturbed run passes
};

const TraceSetting kTraceSettings[] = {
    {"multiscaler",
     1,
     16,
     2,
     1,
     2,
     1,
     2,
     0.004f,
     0.03f,
     {kSeqCollect, kSeqDisplay, kSeqStepEnd, kSeqCurveEnd, kSeqCycleEnd, kSeqCollEnd, kSeqStopped}},
    {"single point", 0, 2, 1, 0, 1, 0, 0, 0.01f, 5.0f, {kSeqCollect, kSeqPointEnd, kSeqStopped}},
};

void Apply(const TraceSetting& t) {
  SetI(PR_MODE, t.mode);
  SetI(PR_POINTS, t.points);
  SetI(PR_FCURVE, 1);
  SetI(PR_CURVES, t.curves);
  SetI(PR_ACCUM, t.accum);
  SetI(PR_STEPS, t.steps);
  SetI(PR_REPEAT, t.repeat);
  SetI(PR_CYCLES, t.cycles);
  SetF(PR_REP_TIME, 0.0f);
  SetF(PR_COL_TIME, t.col_time);
  SetF(PR_DIS_TIME, t.display_time);
}

TEST_F(SeqTrace, UndisturbedRunsPassEveryStateAndEnd) {
  Bring({0});
  g_mods.hard_accu_possible[0] = 0;  // software accumulation: a step end per sweep
  for (const TraceSetting& t : kTraceSettings) {
    Apply(t);
    Canaries();
    const TraceRun r = Run(0, Inject::None);
    SCOPED_TRACE(std::string(t.name) + ": " + Text(r.trace));
    EXPECT_EQ(r.trace.back(), kSeqStopped);
    for (int st : t.states)
      EXPECT_NE(std::find(r.trace.begin(), r.trace.end(), st), r.trace.end()) << "state " << st;
    EXPECT_EQ(g_prog.act_cycle, t.repeat ? t.cycles - 1 : 0);
    if (t.mode == 1) {
      EXPECT_EQ(g_par.act_step, t.steps - 1);
      ExpectOnlyCurvesWritten(0, t.curves - 1);
    }
    g_prog.measure_in_progress = 0;
  }
}

// Stop and a driver failure at every state the runs pass: the run ends
// within a few passes, reads what was collected once, shows the failure
// once, and writes nowhere but into its curves.
TEST_F(SeqTrace, StopAndFailureAtEveryState) {
  Bring({0});
  g_mods.hard_accu_possible[0] = 0;
  for (const TraceSetting& t : kTraceSettings) {
    for (int at : t.states) {
      if (at == kSeqStopped) continue;
      for (Inject what : {Inject::Stop, Inject::Error}) {
        Apply(t);
        Canaries();
        trvprog::Messages().clear();
        const TraceRun r = Run(at, what);
        SCOPED_TRACE(std::string(t.name) + (what == Inject::Stop ? ", stop at " : ", failure at ") +
                     std::to_string(at) + ": " + Text(r.trace));
        ASSERT_TRUE(r.injected);
        EXPECT_EQ(r.trace.back(), kSeqStopped);
        EXPECT_FALSE(trv_measuring());
        const auto from = std::find(r.trace.begin(), r.trace.end(), at);
        ASSERT_NE(from, r.trace.end());
        // A stop ends the run within a few passes (no new collection).
        if (what == Inject::Stop) {
          EXPECT_LE(r.passes - r.injected_at_pass, 3);
        }
        EXPECT_LE(trvprog::CountMessages("TRV_CANT_START"), 1);
        if (what == Inject::Stop) {
          EXPECT_EQ(g_prog.user_break, 1);
          EXPECT_EQ(g_prog.data_read, 1);
          EXPECT_EQ(trvprog::CountMessages("TRV_CANT_START"), 0);
        }
        if (t.mode == 1) ExpectOnlyCurvesWritten(0, t.curves - 1);
        g_prog.measure_in_progress = 0;
      }
    }
  }
}

// Event mode with two modules: each module's events are read from where its
// last read ended; the count shown is that of the module with the most, the
// stop time the longest macro time, and each block records its module's count.
TEST_F(SeqTrace, EventModeWithTwoModules) {
  Bring({0, 1});
  SetI(PR_MODE, 2);
  SetI(PR_POINTS, 512);
  SetI(PR_CURVES, 1);
  SetF(PR_COL_TIME, 0.001f);
  SetF(PR_ALL_TIME, 0.2f);
  SetF(PR_DIS_TIME, 0.05f);
  Canaries();
  uint32_t reads_seen = 0;
  ASSERT_EQ(trv_start_measurement(), 1);
  int passes = 0;
  while (trv_measuring() && passes++ < 20000) {
    const uint32_t before = g_prog.startptr_to_read[0];
    check_status();
    if (g_prog.startptr_to_read[0] > before && before > 0) ++reads_seen;
    AdvanceFakeClock(0.002);
  }
  ASSERT_FALSE(trv_measuring());
  EXPECT_GT(reads_seen, 0u) << "no read continued where the last one ended";
  const uint32_t e0 = g_prog.startptr_to_read[0], e1 = g_prog.startptr_to_read[1];
  EXPECT_GT(e0, 0u);
  EXPECT_GT(e1, 0u);
  EXPECT_EQ(g_prog.events_collected, std::max(e0, e1));
  EXPECT_EQ(g_prog.events_mod_no, e1 > e0 ? 1 : 0);
  double t0 = 0, t1 = 0;
  TRV_get_macro_time(0, &t0);
  TRV_get_macro_time(1, &t1);
  EXPECT_DOUBLE_EQ(g_prog.max_events_stop_time, std::max(t0, t1));
  for (int m = 0; m < 2; ++m)
    for (int c = 0; c < 2; ++c)
      EXPECT_EQ(g_mem.block_info[static_cast<size_t>(trv_block_no(m, 0, c))]->events,
                static_cast<int32_t>(g_prog.startptr_to_read[static_cast<size_t>(m)]))
          << "module " << m << " channel " << c;
  // Counts and times lie in each channel's block halves, nothing beyond them.
  for (int m = 0; m < 2; ++m) {
    const uint32_t* b = g_mem.trv_buffer[static_cast<size_t>(m)].get();
    const uint32_t n = g_prog.startptr_to_read[static_cast<size_t>(m)];
    ASSERT_LT(g_prog.endptr_to_read + 1, g_par.block_length / 2);
    const int half = g_par.block_length / 2;
    EXPECT_LE(n, static_cast<uint32_t>(g_prog.endptr_to_read + 1));
    for (int ch = 0; ch < 2; ++ch)
      for (int i = g_prog.endptr_to_read + 1; i < half; ++i) {
        EXPECT_EQ(b[ch * kTrvChanB + i], kCanary) << m << "/" << ch << " count " << i;
        EXPECT_EQ(b[ch * kTrvChanB + half + i], kCanary) << m << "/" << ch << " time " << i;
        if (HasFailure()) return;
      }
  }
}

}  // namespace

#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/trv_card.h"

namespace {

// One scaler card "c0" of `type` (40, 41) on a fake bus: bus 2, slot 3, its
// ports at 0xE000.
nlohmann::json OneCard(int type) {
  fakes::RegisterScalerModels();
  fakes::TrvCardDesc d;
  d.name = "c0";
  d.type = type;
  d.bus = 2;
  d.slot = 3;
  d.io_base = 0xE000;
  nlohmann::json desc;
  desc["cards"] = nlohmann::json::array({fakes::TrvCardJson(d)});
  return desc;
}

// The same sequencer against a TRV-400 card on the fake bus: a curve is
// measured by the card's engine, read into the memory and saved.
TEST_F(Files, CurveMeasuredOnTheFakeBusCard) {
  fakes::ScopedFakeBus bus(OneCard(40));
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string file = PrepareCardRun();
  ASSERT_FALSE(HasFailure());
  const int passes = Run(20000);
  EXPECT_LT(passes, 20000) << "state " << g_prog.system_status << " busy " << g_prog.busy;
  auto* card = fakes::FindTrvCard("c0");
  ASSERT_NE(card, nullptr);
  for (uint32_t a = 0; a < 64; ++a) {
    EXPECT_EQ(g_mem.trv_buffer[0][a], card->Memory(0, a)) << a;
    EXPECT_EQ(g_mem.trv_buffer[0][kTrvChanB + a], card->Memory(1, a)) << a;
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  std::string text;
  int valid = 0;
  ASSERT_EQ(get_file_info(0, 0, file.c_str(), &text, &valid), 0);
  EXPECT_EQ(g_mem.file_total, 2);
  _file_class f{};
  create_empty_file(&f);
  ASSERT_GE(open_qvfile(&f, file.c_str(), nullptr), 0);
  int type = 0, di = 0;
  std::vector<uint32_t> v(static_cast<size_t>(g_par.block_length));
  ASSERT_GE(get_extended_data_block(&f, 1, 0, &type, &di, v.data(), v.size() * 4, nullptr, 0), 0);
  unlink_qvfile(&f);
  EXPECT_EQ(type, 3);  // measured hardware data
  EXPECT_TRUE(std::equal(v.begin(), v.begin() + 64, g_mem.trv_buffer[0].get()));
  uint64_t sum = 0;
  for (uint32_t a = 0; a < 64; ++a) sum += g_mem.trv_buffer[0][a];
  EXPECT_GT(sum, 0u);
  hardware = 0;
}

// A TRV-400A card reached through its sysfs resource files has no DMA, by
// which its curves are read: the refusal is shown once, naming the cause and
// what to do, the run ends with nothing saved, and the kit names the refusal
// on standard error.
TEST_F(Files, RunOnACardWithoutDmaShowsWhyAndEnds) {
  fakes::ScopedBusKernel sysfs(fakes::BusKernel::kFakeSysfs);
  fakes::ScopedFakeBus bus(OneCard(41));
  ASSERT_TRUE(bus.ok()) << bus.error();
  testing::internal::CaptureStderr();
  const std::string file = PrepareCardRun();
  trvprog::Messages().clear();
  const int passes = Run(20000);
  const std::string err = testing::internal::GetCapturedStderr();
  hardware = 0;
  EXPECT_LT(passes, 20000) << "state " << g_prog.system_status;
  EXPECT_FALSE(trv_measuring());
  ASSERT_EQ(trvprog::Messages().size(), 1u);
  const std::string& popup = trvprog::Messages().front();
  EXPECT_NE(popup.find("DMA Transfer Error"), std::string::npos) << popup;
  EXPECT_NE(popup.find("sysfs resource files"), std::string::npos) << popup;
  EXPECT_NE(popup.find("bind it to vfio-pci"), std::string::npos) << popup;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(err.find("DMA refused"), err.rfind("DMA refused")) << err;
  EXPECT_NE(err.find("qv kit: DMA refused: the card 0000:02:03.0"), std::string::npos) << err;
}

// A card waiting for its trigger: armed (330); after half a second the
// status says so (the trigger flip-flop); the trigger starts the collection
// and the curve is measured to its end.
TEST_F(Files, TriggerWaitOnTheFakeBusCard) {
  fakes::ScopedFakeBus bus(OneCard(40));
  ASSERT_TRUE(bus.ok()) << bus.error();
  ASSERT_GE(Init(0, {0}), 0);
  ASSERT_EQ(trv_alloc_memory(), 0);
  trv_setup_traces();
  hardware = 1;
  SetI(PR_MODE, 1);
  SetI(PR_POINTS, 32);
  SetF(PR_COL_TIME, 0.001f);
  ASSERT_EQ(set_module_parameter(0, MP_COL_TIME, par_float(0.001f)), 0);
  ASSERT_EQ(set_module_parameter(0, MP_TRIGGER, par_int(1)), 0);  // rising edge
  ASSERT_EQ(trv_start_measurement(), 1);
  check_status();
  EXPECT_EQ(g_prog.system_status, kSeqArmed);
  EXPECT_EQ(g_prog.trigger_flip_flop, 1);
  AdvanceFakeClock(0.3);
  check_status();
  EXPECT_EQ(g_prog.trigger_flip_flop, 1);  // not yet half a second
  AdvanceFakeClock(0.3);
  g_prog.disp_status = 0;
  check_status();
  EXPECT_EQ(g_prog.trigger_flip_flop, 2);
  EXPECT_EQ(g_prog.all_triggered, 0);
  EXPECT_EQ(g_prog.disp_status, 1);
  g_prog.stoptime = g_prog.starttime;
  display_trv_status();
  EXPECT_STREQ(g_prog.status_text, "Waiting for trigger");
  fakes::FindTrvCard("c0")->FireTrigger();
  int guard = 0;
  while (trv_measuring() && guard++ < 5000) {
    check_status();
    AdvanceFakeClock(0.002);
  }
  EXPECT_EQ(g_prog.system_status, kSeqStopped);
  EXPECT_EQ(g_prog.all_triggered, 1);
  EXPECT_EQ(g_prog.trigger_flip_flop, 0);
  auto* card = fakes::FindTrvCard("c0");
  for (uint32_t a = 0; a < 32; ++a) EXPECT_EQ(g_mem.trv_buffer[0][a], card->Memory(0, a)) << a;
  hardware = 0;
}

}  // namespace
