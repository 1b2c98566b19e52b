// The file panels of the scaler program played by scripts in the headless
// view: the save panel (name advance, block lists, overwrite question,
// information lines), the load panel (handed-over files, assignments, the
// warnings with Cancel at each), the block information panel and the ASCII
// converter (columns, event pairs, two modules, failed writes).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "support/program_process.h"
#include "common/qv_dde.h"
#include "common/qv_file.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_block.h"
#include "scaler/program/trv_fpanels.h"
#include "scaler/program/trv_hooks.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_load.h"
#include "scaler/program/trv_save.h"
#include "scaler/program/trv_seq.h"
#include "trv_prog_util.h"
#include "uir/trv_meas_uir.h"

using namespace qv;

namespace {

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void SetI(int id, int v) { ASSERT_EQ(set_system_parameter(static_cast<int16_t>(id), par_int(v)), 0) << id; }
void SetF(int id, float v) { ASSERT_EQ(set_system_parameter(static_cast<int16_t>(id), par_float(v)), 0) << id; }

// What a load may not touch: the memory and its bookkeeping.
struct MemoryImage {
  std::vector<std::vector<uint32_t>> buffers;
  std::vector<int16_t> used;
  std::vector<uint8_t> not_saved;
  std::vector<TrvBlockInfo> headers;
  int total_used = 0, total_not_saved = 0, points = 0, block_length = 0;
  bool operator==(const MemoryImage& o) const {
    return buffers == o.buffers && used == o.used && not_saved == o.not_saved &&
           std::memcmp(headers.data(), o.headers.data(), headers.size() * sizeof(TrvBlockInfo)) == 0 &&
           headers.size() == o.headers.size() && total_used == o.total_used &&
           total_not_saved == o.total_not_saved && points == o.points && block_length == o.block_length;
  }
};

MemoryImage TakeImage() {
  MemoryImage m;
  for (auto& b : g_mem.trv_buffer)
    m.buffers.emplace_back(b ? std::vector<uint32_t>(b.get(), b.get() + kTrvBufferValues) : std::vector<uint32_t>{});
  m.used = g_mem.block_used;
  m.not_saved = g_mem.not_saved;
  m.headers = g_mem.trv_buffer_header;
  m.total_used = g_mem.total_block_used;
  m.total_not_saved = g_mem.total_not_saved;
  m.points = prog_int(PR_POINTS);
  m.block_length = g_par.block_length;
  return m;
}

class FilePanels : public trvprog::ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    trv_register_callbacks();
    trv_bind_resource_callbacks();
    std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "*.sdt");
  }
  void TearDown() override {
    ResetUiScript();
    client_fname[0] = '\0';
    g_prog.cmd_load_file = 0;
    ProgFixture::TearDown();
  }
  void Bring(const std::vector<int>& mods, int sim = 41) {
    ASSERT_EQ(Init(sim, mods), 0);
    ASSERT_EQ(trv_alloc_memory(), 0);
    trv_setup_traces();
  }
  // A measurement of `curves` curves of `points` points (fake clock).
  void Measure(int points, int curves, int mode = 1) {
    // The memory division may clamp the curves on the way (reported as -1).
    set_system_parameter(PR_MODE, par_int(mode));
    set_system_parameter(PR_POINTS, par_int(points));
    set_system_parameter(PR_FCURVE, par_int(1));
    set_system_parameter(PR_CURVES, par_int(curves));
    ASSERT_EQ(prog_int(PR_POINTS), points);
    ASSERT_EQ(prog_int(PR_CURVES), curves);
    SetI(PR_REPEAT, 0);
    SetI(PR_ASAVE, 0);
    SetF(PR_COL_TIME, 0.01f);
    if (mode == 2) SetF(PR_ALL_TIME, 0.02f);
    InstallFakeClock();
    ASSERT_EQ(trv_start_measurement(), 1);
    for (int i = 0; i < 100000 && trv_measuring(); ++i) {
      check_status();
      AdvanceFakeClock(0.005);
    }
    RemoveFakeClock();
    ASSERT_FALSE(trv_measuring());
    g_prog.measure_in_progress = 0;  // as the main window does when the run ends
  }
  // Runs fn (a panel) with a script; a watchdog ends a panel whose script
  // never finishes, so a broken script fails instead of hanging.
  template <class F>
  auto Play(const std::string& script, F fn) {
    std::string err;
    EXPECT_EQ(StartUiScript(script, "panel", UiScriptMode::Record, &err), 0) << err;
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false, fired = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
        fired = true;
        PostDeferredCall([] { g_prog.done = 1; });
      }
    });
    auto r = fn();
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(fired) << "the script did not end the panel";
    for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
    EXPECT_TRUE(UiScriptFinished()) << UiScriptStepsLeft() << " steps left";
    ResetUiScript();
    g_prog.done = 0;
    return r;
  }
  int SavePanel(const std::string& script) {
    return Play(script, [] { return manage_save_panel(0); });
  }
  int LoadPanel(const std::string& script) {
    return Play(script, [] { return manage_load_panel(0); });
  }
  int HandOver(const std::string& path, const std::string& script) {
    std::snprintf(client_fname, sizeof client_fname, "%s", path.c_str());
    g_prog.cmd_load_file = 1;
    const int r = LoadPanel(script);
    g_prog.cmd_load_file = 0;
    return r;
  }
  // Saves every used block of the memory into path.
  void SaveAll(const std::string& path) {
    const int total = kTrvMods * g_par.max_block;
    g_mem.total_to_save = total;
    g_mem.mem_block.assign(static_cast<size_t>(total), 0);
    g_mem.file_info_blocks.assign(static_cast<size_t>(total) + 1, 0);
    g_mem.no_of_file_info_blocks = 0;
    for (int i = 0; i < total; ++i) {
      if (!g_mem.block_used[static_cast<size_t>(i)]) continue;
      g_mem.mem_block[static_cast<size_t>(i)] = 1;
      const int d = g_mem.block_info[static_cast<size_t>(i)]->meas_info_no;
      bool there = false;
      for (int k = 0; k < g_mem.no_of_file_info_blocks; ++k) there = there || g_mem.file_info_blocks[static_cast<size_t>(k)] == d;
      if (!there) g_mem.file_info_blocks[static_cast<size_t>(g_mem.no_of_file_info_blocks++)] = static_cast<int16_t>(d);
    }
    ASSERT_EQ(save(kTrvSaveData, path.c_str(), nullptr), 0);
  }
  std::vector<uint32_t> FileBlock(const std::string& path, int no) {
    _file_class f{};
    create_empty_file(&f);
    std::vector<uint32_t> v(0x10000, 0);
    int type = 0, desc = 0;
    EXPECT_GE(open_qvfile(&f, path.c_str(), nullptr), 0);
    const int64_t r = get_extended_data_block(&f, no, 0, &type, &desc, v.data(), v.size() * 4, nullptr, 0);
    unlink_qvfile(&f);
    EXPECT_GE(r, 0) << "block " << no;
    return v;
  }
};

// ---------------------------------------------------------------- save

TEST(SaveName, AdvanceTable) {
  const struct { const char* in; const char* out; } cases[] = {
      {"/data/run007.sdt", "/data/run008.sdt"}, {"/data/run12.sdt", "/data/run13.sdt"},
      {"/data/run1.sdt", "/data/run2.sdt"},     {"/data/run99.sdt", "/data/run99.sdt"},
      {"/data/run9.sdt", "/data/run9.sdt"},     {"/data/run100.sdt", "/data/run101.sdt"},
      {"/data/run998.SDT", "/data/run999.sdt"}, {"/data/run999.sdt", "/data/run999.sdt"},
      {"/data/run-1.sdt", "/data/run-2.sdt"},   // a sign is not part of the number
      {"/data/run 7.sdt", "/data/run 8.sdt"},   // nor a blank
      {"/data/run.sdt", "/data/run.sdt"},       {"noext", "noext"},
      {"5.sdt", "6.sdt"},
  };
  for (const auto& c : cases) EXPECT_EQ(advance_data_file_name(c.in), c.out) << c.in;
}

TEST_F(FilePanels, SavePanelListsTwoModulesAndDimsAsTheSaveTypeSays) {
  Bring({0, 2});
  Measure(64, 1);
  ASSERT_EQ(g_mem.total_block_used, 4);  // curve 1, A and B, of both modules
  set_parameter(g_par.prog_params, PR_SAVE_T, par_int(2));
  SavePanel(R"S(
assert SAVE_HEADING "(Mod_Curve_Chan)"
assert SAVE_COUNT 4
assert SAVE_LIST ATTR_NUM_ITEMS 256
select SAVE_LIST 0
assert SAVE_LIST 0_1_A
select SAVE_LIST 128
assert SAVE_LIST 2_1_A
select SAVE_LIST 131
assert SAVE_LIST 2_2_B
assert SAVE_SELECT_ALL dimmed 0
commit SAVE_SELECT_ALL
assert SAVE_COUNT 256
commit SAVE_CLEAR_ALL
assert SAVE_COUNT 0
assert SAVE_SAVE dimmed 1
check SAVE_LIST 129 1
assert SAVE_COUNT 1
commit SAVE_SAVE_TYPE 1
assert SAVE_COUNT 4
assert SAVE_LIST ATTR_NUM_ITEMS 4
assert SAVE_SELECT_ALL dimmed 1
assert SAVE_CLEAR_ALL dimmed 1
commit SAVE_SAVE_TYPE 0
assert SAVE_COUNT 4
commit SAVE_SAVE_TYPE 2
assert SAVE_LIST ATTR_NUM_ITEMS 256
assert SAVE_COUNT 1
commit SAVE_SAVE_TYPE 0
commit SAVE_KIND 1
assert SAVE_SAVE_TYPE visible 0
assert SAVE_LIST visible 0
assert SAVE_SAVE dimmed 1
commit SAVE_KIND 0
assert SAVE_SAVE_TYPE visible 1
commit SAVE_CANCEL
)S");
  EXPECT_EQ(prog_int(PR_SAVE_T), 0);
}

TEST_F(FilePanels, SaveType1WithNothingMeasuredKeepsSaveDimmedButASetupCanBeSaved) {
  Bring({0});
  set_parameter(g_par.prog_params, PR_SAVE_T, par_int(1));
  const std::string set = dir_ / "kept.set";
  SavePanel("assert SAVE_COUNT 0\n"
            "commit SAVE_NAME " + (dir_ / "x.sdt") + "\n"
            "assert SAVE_SAVE dimmed 1\n"
            "commit SAVE_KIND 1\n"
            "assert SAVE_SAVE dimmed 1\n"
            "commit SAVE_NAME " + set + "\n"
            "assert SAVE_IDENT \"Selected file doesn't exist\"\n"
            "assert SAVE_SAVE dimmed 0\n"
            "commit SAVE_SAVE\n");
  EXPECT_TRUE(std::filesystem::exists(set));
  EXPECT_STREQ(g_prog.data_file_name, (dir_ / "x.sdt").c_str());  // a setup save does not advance it
}

TEST_F(FilePanels, SaveWritesTheHeaderAdvancesTheNameAndAsksBeforeOverwriting) {
  Bring({0});
  Measure(64, 2);
  const std::string first = dir_ / "run007.sdt";
  std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "%s", first.c_str());
  // Fifteen lines of contents: the first twelve are kept.
  PostDeferredCall([] {
    std::string t;
    for (int i = 1; i <= 15; ++i) t += "line " + std::to_string(i) + (i < 15 ? "\n" : "");
    ResetTextBox(GetActivePopup(), SAVE_CONTENTS, t.c_str());
  });
  SavePanel(R"S(
delay 0.2
assert SAVE_NAME run007.sdt
assert SAVE_IDENT "Selected file doesn't exist"
commit SAVE_SAVE_TYPE 1
assert SAVE_COUNT 4
commit SAVE_VERSION 2.5
commit SAVE_AUTHOR "A. Tester"
commit SAVE_SAVE
)S");
  ASSERT_TRUE(std::filesystem::exists(first));
  EXPECT_STREQ(g_prog.data_file_name, (dir_ / "run008.sdt").c_str());
  EXPECT_EQ(g_mem.total_not_saved, 0);
  std::string text;
  int valid = 0;
  ASSERT_EQ(get_file_info(1, 0, first.c_str(), &text, &valid), 0);
  EXPECT_NE(text.find("Version : 2.5"), std::string::npos) << text;
  EXPECT_NE(text.find("Author : A. Tester"), std::string::npos);
  EXPECT_NE(text.find("Company : Unknown"), std::string::npos);
  EXPECT_NE(text.find("Contents : line 1\n"), std::string::npos);
  EXPECT_NE(text.find("line 12\n"), std::string::npos);
  EXPECT_EQ(text.find("line 13"), std::string::npos);
  ASSERT_EQ(get_file_info(0, 0, first.c_str(), &text, &valid), 0);
  EXPECT_EQ(g_mem.file_total, 4);
  // The same name again: an existing file asks; No keeps the panel open.
  std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "%s", first.c_str());
  const std::string before = ReadAll(first);
  SavePanel(R"S(
assert SAVE_AUTHOR "A. Tester"
commit SAVE_SAVE_TYPE 0
commit SAVE_SAVE
popup 2 "File exists - Overwrite ?"
assert SAVE visible 1
commit SAVE_CANCEL
)S");
  EXPECT_EQ(ReadAll(first), before);
  EXPECT_STREQ(g_prog.data_file_name, first.c_str());
  SavePanel("commit SAVE_SAVE\npopup 1 \"File exists - Overwrite ?\"\n");
  EXPECT_STREQ(g_prog.data_file_name, (dir_ / "run008.sdt").c_str());
}

// ---------------------------------------------------------------- load

TEST_F(FilePanels, HandedOverFilesAreLoadedAtOnceOrRefused) {
  Bring({0});
  Measure(64, 2);
  const std::string data = dir_ / "given.sdt";
  SaveAll(data);
  const std::string setup = dir_ / "given.set";
  SetF(PR_COL_TIME, 0.5f);
  ASSERT_EQ(save_setup_file(setup.c_str()), 0);
  SetF(PR_COL_TIME, 0.25f);
  const std::string text = Write("notes.txt", "x");
  // Another extension: no panel, nothing loaded.
  EXPECT_EQ(HandOver(text, ""), 0);
  // A setup file: its setup.
  EXPECT_EQ(HandOver(setup, ""), 1);
  EXPECT_FLOAT_EQ(prog_float(PR_COL_TIME), 0.5f);
  // A data file: setup and all blocks; the warning of simulated data still asks.
  for (auto& b : g_mem.trv_buffer)
    if (b) std::fill(b.get(), b.get() + kTrvBufferValues, 0u);
  EXPECT_EQ(HandOver(data, "popup 1 \"Loaded data blocks contain simulated or calculated data\"\n"), 1);
  EXPECT_EQ(g_prog.data_from_file, 1);
  EXPECT_EQ(g_mem.total_block_used, 4);
  EXPECT_STREQ(g_mem.data_name, data.c_str());
  EXPECT_NEAR(prog_float(PR_COL_TIME), 0.01f, 1e-6);
  const auto b = FileBlock(data, 3);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 64, trv_slot_data(2)));
  // A handed-over file that is not there is reported.
  const int before = trvprog::CountMessages("BFILE_OPEN");
  EXPECT_EQ(HandOver((dir_ / "gone.sdt"), ""), 0);
  EXPECT_EQ(trvprog::CountMessages("BFILE_OPEN"), before + 1);
}

TEST_F(FilePanels, SelectedBlocksGoWhereTheyAreAssigned) {
  Bring({0});
  Measure(64, 2);
  const std::string data = dir_ / "two.sdt";
  SaveAll(data);
  const MemoryImage before = TakeImage();
  std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "%s", data.c_str());
  // File block 2 (curve 1 B) into slot 5 (curve 3 B); the others stay.
  EXPECT_EQ(LoadPanel(R"S(
assert LOAD_FILE_TOTAL 4
assert LOAD_HEADING_FILE "(Curve_Chan)"
assert LOAD_MEM_LIST visible 0
commit LOAD_CHOICE 1
assert LOAD_MEM_LIST visible 1
assert LOAD_LOAD dimmed 1
select LOAD_FILE_LIST 1
assert LOAD_FILE_LIST 1_B
check LOAD_MEM_LIST 5 1
assert LOAD_MAP_LIST 3_B
assert LOAD_LOAD_TOTAL 1
assert LOAD_LOAD dimmed 0
check LOAD_MEM_LIST 5 0
assert LOAD_LOAD_TOTAL 0
assert LOAD_LOAD dimmed 1
check LOAD_MEM_LIST 5 1
check LOAD_MEM_LIST 4 1
assert LOAD_MAP_LIST 3_A
assert LOAD_LOAD_TOTAL 1
check LOAD_MEM_LIST 4 0
check LOAD_MEM_LIST 5 1
commit LOAD_LOAD
popup 1 "simulated or calculated"
)S"),
            1);
  const auto b = FileBlock(data, 2);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 64, trv_slot_data(5)));
  EXPECT_TRUE(std::equal(before.buffers[0].begin(), before.buffers[0].begin() + 64, trv_slot_data(0)));
  EXPECT_EQ(g_mem.total_block_used, 5);
  EXPECT_EQ(g_mem.block_used[5], 1);
  std::string text;
  EXPECT_EQ(display_block_info(5, 0, 0, nullptr, &text), 1);
  EXPECT_NE(text.find("Valid Points                  :  64"), std::string::npos) << text;
}

TEST_F(FilePanels, AssignAllAndClearAndBlocksThatDoNotFit) {
  Bring({0, 2});
  Measure(64, 1);
  const std::string data = dir_ / "both.sdt";
  SaveAll(data);
  trv_shutdown();
  trv_reset_program();
  trv_reset_driver_state();
  ASSERT_EQ(trv_create_parameter_sets(), 0);
  g_mem.meas_info.emplace_back(new TrvMeasInfo{});
  g_mem.cur_meas_info = g_mem.meas_info[0].get();
  g_mem.no_of_meas_info_blocks = 1;
  Bring({0});
  set_system_parameter(PR_POINTS, par_int(64));
  std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "%s", data.c_str());
  EXPECT_EQ(LoadPanel(R"S(
assert LOAD_FILE_TOTAL 4
assert LOAD_HEADING_FILE "(Mod_Curve_Chan)"
select LOAD_FILE_LIST 2
assert LOAD_FILE_LIST 2_1_A
commit LOAD_CHOICE 1
commit LOAD_ASSIGN
popup 1 "do not fit to current module and memory configuration"
assert LOAD_LOAD_TOTAL 2
assert LOAD_MAP_LIST 1_A
assert LOAD_LOAD dimmed 0
commit LOAD_CLEAR
assert LOAD_LOAD_TOTAL 0
assert LOAD_LOAD dimmed 1
commit LOAD_CHOICE 0
commit LOAD_LOAD
popup 1 "do not fit to current module configuration"
popup 2 "simulated"
assert LOAD visible 1
commit LOAD_CLOSE
)S"),
            0);
  EXPECT_EQ(g_mem.total_block_used, 0);
}

// Every warning is asked before the memory changes: a Cancel at any of them
// leaves the measured results and their bookkeeping as they were.
TEST_F(FilePanels, WarningsComeInOrderAndCancelAtEachLeavesTheMemory) {
  Bring({0, 2});
  Measure(2048, 1);
  const std::string data = dir_ / "foreign.sdt";
  SaveAll(data);
  trv_shutdown();
  trv_reset_program();
  trv_reset_driver_state();
  ASSERT_EQ(trv_create_parameter_sets(), 0);
  g_mem.meas_info.emplace_back(new TrvMeasInfo{});
  g_mem.cur_meas_info = g_mem.meas_info[0].get();
  g_mem.no_of_meas_info_blocks = 1;
  Bring({0});
  Measure(64, 2);  // results not saved, another block length
  ASSERT_GT(g_mem.total_not_saved, 0);
  std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "%s", data.c_str());
  const MemoryImage before = TakeImage();
  const std::string fit = "popup %d \"File contain blocks which do not fit to current module configuration !\"\n";
  const std::string lost = "popup %d \"Loading data will destroy not saved measurement results !!!\"\n";
  const std::string sim = "popup %d \"Loaded data blocks contain simulated or calculated data\"\n";
  auto step = [](const std::string& f, int button) {
    char b[200];
    std::snprintf(b, sizeof b, f.c_str(), button);
    return std::string(b);
  };
  const std::vector<std::string> scripts = {
      step(fit, 2),
      step(fit, 1) + step(lost, 2),
      step(fit, 1) + step(lost, 1) + step(sim, 2),
  };
  for (const auto& s : scripts) {
    EXPECT_EQ(LoadPanel("commit LOAD_LOAD\n" + s + "assert LOAD visible 1\ncommit LOAD_CLOSE\n"), 0) << s;
    EXPECT_TRUE(TakeImage() == before) << s;
  }
  // Continue at every warning: the file's division and its module-0 blocks.
  EXPECT_EQ(LoadPanel("commit LOAD_LOAD\n" + step(fit, 1) + step(lost, 1) + step(sim, 1)), 1);
  EXPECT_EQ(prog_int(PR_POINTS), 2048);
  EXPECT_EQ(g_par.block_length, 2048);
  EXPECT_EQ(g_mem.total_block_used, 2);
  EXPECT_EQ(g_mem.total_not_saved, 0);
  const auto b = FileBlock(data, 0x0002);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 2048, trv_slot_data(1)));
}

TEST_F(FilePanels, ChoiceOneWarnsOfBlocksThatAreCut) {
  Bring({0});
  Measure(2048, 1);
  const std::string data = dir_ / "long.sdt";
  SaveAll(data);
  set_system_parameter(PR_POINTS, par_int(64));
  const MemoryImage before = TakeImage();
  std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "%s", data.c_str());
  EXPECT_EQ(LoadPanel(R"S(
commit LOAD_CHOICE 1
commit LOAD_ASSIGN
commit LOAD_LOAD
popup 2 "File contain blocks which are too long - data will be cut !!!"
commit LOAD_CLOSE
)S"),
            0);
  EXPECT_TRUE(TakeImage() == before);
}

// A saved file damaged: its header claims a setup section longer than the
// file, the file is cut inside its setup section, or inside its header.
enum class Damage { LongSetup, CutInSetup, CutInHeader, CutInDescriptions, CutInBlocks };

std::string Damaged(std::string file, Damage how) {
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(file[at]) |
                                 (static_cast<uint8_t>(file[at + 1]) << 8));
  };
  const uint32_t setup_offs = u16(8) | (u16(10) << 16);
  const uint32_t setup_length = u16(12);
  EXPECT_GT(setup_length, 0u);
  EXPECT_LE(setup_offs + setup_length, file.size());
  switch (how) {
    case Damage::LongSetup: {
      const uint32_t claim = static_cast<uint32_t>(file.size()) - setup_offs + 100;
      EXPECT_LT(claim, 0x8000u);
      file[12] = static_cast<char>(claim & 0xFF);
      file[13] = static_cast<char>(claim >> 8);
      uint32_t sum = 0;
      for (size_t i = 0; i < 40; i += 2) sum += u16(i);
      const uint32_t chk = (0x55AAu - sum) & 0xFFFF;
      file[40] = static_cast<char>(chk & 0xFF);
      file[41] = static_cast<char>(chk >> 8);
      return file;
    }
    case Damage::CutInSetup:
      return file.substr(0, setup_offs + setup_length / 2);
    case Damage::CutInHeader:
      return file.substr(0, 20);
    case Damage::CutInDescriptions: {
      const uint32_t offs = u16(24) | (u16(26) << 16), length = u16(30);
      EXPECT_GT(length, 0u);
      EXPECT_LT(offs + length, file.size());
      return file.substr(0, offs + length / 2);
    }
    case Damage::CutInBlocks: {
      const uint32_t offs = u16(14) | (u16(16) << 16);
      EXPECT_LT(offs + 40, file.size());
      return file.substr(0, offs + (file.size() - offs) / 2);
    }
  }
  return file;
}

// Damaged setup and data files are reported (a setup section, descriptions
// or blocks cut short as an unexpected end of the file) on every way in: the start-up setup, the
// load panel and a file handed over or dropped; nothing of them is applied
// and the files stay as they are.
TEST_F(FilePanels, DamagedFilesAreReportedAndNothingIsApplied) {
  Bring({0});
  Measure(64, 2);
  const std::string data = dir_ / "whole.sdt";
  SaveAll(data);
  SetF(PR_COL_TIME, 0.5f);
  const std::string setup = dir_ / "whole.set";
  ASSERT_EQ(save_setup_file(setup.c_str()), 0);
  SetF(PR_COL_TIME, 0.25f);
  const struct {
    const char* name;
    bool setup;
    Damage how;
    const char* message;
  } cases[] = {
      {"long.set", true, Damage::LongSetup, "BFILE_EOF"},
      {"cut.set", true, Damage::CutInSetup, "BFILE_EOF"},
      {"stub.set", true, Damage::CutInHeader, "INV_SETUP"},
      {"long.sdt", false, Damage::LongSetup, "BFILE_EOF"},
      {"cut.sdt", false, Damage::CutInSetup, "BFILE_EOF"},
      {"stub.sdt", false, Damage::CutInHeader, "INV_DATA"},
      {"cut_descs.sdt", false, Damage::CutInDescriptions, "BFILE_EOF"},
      {"cut_blocks.sdt", false, Damage::CutInBlocks, "BFILE_EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, Damaged(ReadAll(c.setup ? setup : data), c.how));
    const std::string bytes = ReadAll(path);
    const MemoryImage before = TakeImage();
    auto reported_once_and_nothing_applied = [&](const char* way, size_t times) {
      SCOPED_TRACE(way);
      EXPECT_EQ(trvprog::CountMessages(c.message), static_cast<int>(times));
      EXPECT_EQ(trvprog::Messages().size(), times)
          << (trvprog::Messages().empty() ? "" : trvprog::Messages().back());
      trvprog::Messages().clear();
      EXPECT_FLOAT_EQ(prog_float(PR_COL_TIME), 0.25f);
      EXPECT_TRUE(TakeImage() == before);
      EXPECT_EQ(g_prog.data_from_file, 0);
      EXPECT_EQ(ReadAll(path), bytes);
    };
    trvprog::Messages().clear();
    if (c.setup) {
      // As the start-up setup (auto.set, -l): its system and trace sections.
      EXPECT_EQ(load(16, path.c_str(), 3, 2), -2);  // damaged
      EXPECT_EQ(load(16, path.c_str(), 3, 3), -2);  // damaged
      reported_once_and_nothing_applied("start-up", 2);
    }
    // Chosen in the load panel: reported as it is chosen, Load stays dimmed.
    std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "*.sdt");
    EXPECT_EQ(LoadPanel(std::string(c.setup ? "commit LOAD_KIND 1\n" : "") + "commit LOAD_NAME \"" +
                        path + "\"\nassert LOAD_LOAD dimmed 1\ncommit LOAD_CLOSE\n"),
              0);
    reported_once_and_nothing_applied("load panel", 1);
    // Handed over by DDE or dropped on the window: the same.
    EXPECT_EQ(HandOver(path, "assert LOAD_LOAD dimmed 1\ncommit LOAD_CLOSE\n"), 0);
    reported_once_and_nothing_applied("handed over", 1);
  }
}

// A two-block data file cut at every 256-byte step is reported as the damage
// each cut makes: no valid data file while the cut lies in the header or the
// identification, an unexpected end of the file behind it, inside the last
// block's data as well. The panel lists no block and Load stays dimmed, chosen
// or handed over; nothing of the file is loaded. The whole file lists both.
TEST_F(FilePanels, ATwoBlockFileCutAtEveryStepIsReportedAndNothingIsLoaded) {
  Bring({0});
  Measure(64, 1);
  const std::string whole = ReadAll(QV_SOURCE_DIR "/tests/data/trv/small_run.sdt");
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, whole.data() + at, 4);
    return v;
  };
  const uint32_t setup_offs = u32(8);
  ASSERT_GT(setup_offs, 256u);
  ASSERT_GT(whole.size(), 4u * 4096u / 2);
  const MemoryImage before = TakeImage();
  const std::string path = dir_ / "cut.sdt";
  size_t in_last_block = 0;
  for (size_t cut = 256; cut < whole.size(); cut += 256) {
    SCOPED_TRACE(cut);
    if (cut > whole.size() - 4096) ++in_last_block;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    const char* message = cut < setup_offs ? "INV_DATA" : "BFILE_EOF";
    const std::string script =
        "assert LOAD_LOAD dimmed 1\nassert LOAD_FILE_TOTAL 0\nassert LOAD_FILE_LIST ATTR_NUM_ITEMS "
        "0\n"
        "commit LOAD_CLOSE\n";
    for (const bool handed : {false, true}) {
      SCOPED_TRACE(handed ? "handed over" : "chosen");
      trvprog::Messages().clear();
      std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "*.sdt");
      EXPECT_EQ(handed ? HandOver(path, script)
                       : LoadPanel("commit LOAD_NAME \"" + path + "\"\n" + script),
                0);
      EXPECT_EQ(trvprog::CountMessages(message), 1);
      EXPECT_EQ(trvprog::Messages().size(), 1u)
          << (trvprog::Messages().empty() ? "" : trvprog::Messages().back());
      EXPECT_TRUE(TakeImage() == before);
      EXPECT_EQ(g_prog.data_from_file, 0);
    }
  }
  EXPECT_EQ(in_last_block, 16u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << whole;
  trvprog::Messages().clear();
  EXPECT_EQ(
      LoadPanel("commit LOAD_NAME \"" + path +
                "\"\nassert LOAD_LOAD dimmed 0\nassert LOAD_FILE_TOTAL 2\ncommit LOAD_CLOSE\n"),
      0);
  EXPECT_TRUE(trvprog::Messages().empty());
}

// ---------------------------------------------------------------- block information

TEST_F(FilePanels, BlockInformationListsAndTheIndexOfTheSelectedRow) {
  Bring({0, 2});
  Measure(64, 1);
  // One memory index: the whole memory of the modules in use, that block selected.
  int32_t one = 2 * g_par.max_block + 1;
  BlockInfoList l = block_info_list(1, &one, 0, 1);
  ASSERT_EQ(l.entries.size(), 2u * 128u);
  EXPECT_EQ(l.entries[static_cast<size_t>(l.selected)], one + 1);
  // Flags: the flagged indexes + 1, the current one selected (row 0 when not listed).
  std::vector<int32_t> flags(512, 0);
  flags[1] = flags[3] = flags[256] = 1;
  l = block_info_list(1, flags.data(), 256, 512);
  EXPECT_EQ(l.entries, (std::vector<int32_t>{2, 4, 257}));
  EXPECT_EQ(l.selected, 2);
  EXPECT_EQ(block_info_list(1, flags.data(), 7, 512).selected, 0);
  // Block numbers: the non-zero entries as they are.
  const int32_t map[] = {0, 0x2001, 0, 2};
  l = block_info_list(0, map, 3, 4);
  EXPECT_EQ(l.entries, (std::vector<int32_t>{0x2001, 2}));
  EXPECT_EQ(l.selected, 1);
  const int32_t none[] = {0, 0};
  EXPECT_TRUE(block_info_list(0, none, 0, 2).entries.empty());
  // No block to show: no panel at all.
  Play("", [&] {
    manage_block_info_panel(0, 0, none, 0, 2, 0, nullptr);
    return 0;
  });
  // Load-map entries: memory blocks by module x 4096 + slot + 1.
  const int32_t entries[] = {0x2002, 1};
  Play(R"S(
assert BLOCK_LIST ATTR_NUM_ITEMS 2
assert BLOCK_HEADING "(Mod_Curve_Chan)"
assert BLOCK_NAME 2_1_B
assert BLOCK_TYPE 1
assert BLOCK_LENGTH 1024
assert BLOCK_APPLY dimmed 0
assert BLOCK_ALL visible 1
select BLOCK_LIST 1
assert BLOCK_NAME 0_1_A
commit BLOCK_ALL 1
assert BLOCK_LIST ATTR_NUM_ITEMS 256
select BLOCK_LIST 130
assert BLOCK_NAME 2_2_A
assert BLOCK_TYPE 0
assert BLOCK_APPLY dimmed 1
commit BLOCK_CLOSE
)S",
       [&] {
         manage_block_info_panel(0, 0, entries, 0, 2, 0, nullptr);
         return 0;
       });
  // Taking a block's settings over asks first.
  set_system_parameter(PR_POINTS, par_int(2048));
  g_prog.para_changed = 0;
  Play(R"S(
assert BLOCK_ALL visible 0
commit BLOCK_APPLY
popup 2 "overwrite actual system parameters"
commit BLOCK_APPLY
popup 1 Confirmation
commit BLOCK_CLOSE
)S",
       [&] {
         int32_t idx = 1;
         manage_block_info_panel(0, 1, &idx, 0, 1, 0, nullptr);
         return 0;
       });
  EXPECT_EQ(g_prog.para_changed, 1);
  EXPECT_EQ(prog_int(PR_POINTS), 64);
}

TEST_F(FilePanels, FileBlocksShowTheirFileAndDescriptions) {
  Bring({0});
  Measure(64, 1);
  const std::string data = dir_ / "desc.sdt";
  SaveAll(data);
  std::string text;
  int valid = 0;
  ASSERT_EQ(get_file_info(0, 0, data.c_str(), &text, &valid), 0);
  std::vector<int32_t> items(g_mem.file_blocks.begin(), g_mem.file_blocks.end());
  Play("assert BLOCK_FILE \"File " + data + "\"\n"
       "assert BLOCK_ALL visible 0\n"
       "assert BLOCK_NAME 1_B\n"
       "assert BLOCK_TYPE 5\n"
       "assert BLOCK_LENGTH 1024\n"
       "commit BLOCK_CLOSE\n",
       [&] {
         manage_block_info_panel(0, 0, items.data(), 1, g_mem.file_total, 1, data.c_str());
         return 0;
       });
}

TEST(BlockLabels, NumbersThatDoNotFit) {
  EXPECT_EQ(trv_slot_label(0, 0, false), "1_A");
  EXPECT_EQ(trv_slot_label(2, 5, true), "2_3_B");
  EXPECT_EQ(trv_block_no_label(0x1004, true), "1_2_B");
  EXPECT_TRUE(trv_block_no_fits(0x3FFF));
  EXPECT_FALSE(trv_block_no_fits(0x1000));  // low 12 bits 0
  EXPECT_FALSE(trv_block_no_fits(0x4001));  // module 4
  EXPECT_FALSE(trv_block_no_fits(0));
  EXPECT_EQ(trv_block_no_label(0x1000, true), "#4096");
}

// ---------------------------------------------------------------- ASCII

// Blocks written by the program with values that tell where they come from.
class Ascii : public FilePanels {
 protected:
  // Module m, slot s, value i: m * 1000000 + s * 1000 + i.
  void FillValues(int points) {
    for (int m = 0; m < kTrvMods; ++m) {
      if (!g_mem.trv_buffer[static_cast<size_t>(m)]) continue;
      for (int s = 0; s < g_par.max_block; ++s) {
        uint32_t* d = trv_slot_data(m * g_par.max_block + s);
        if (!d) continue;
        for (int i = 0; i < points; ++i) d[i] = static_cast<uint32_t>(m * 1000000 + s * 1000 + i);
      }
    }
  }
  std::string Blocks(const std::string& asc) {
    const std::string t = ReadAll(asc);
    const size_t p = t.find("*BLOCK");
    return p == std::string::npos ? "" : t.substr(p);
  }
};

TEST(AsciiText, ColumnsAndPairs) {
  std::vector<uint32_t> v(32, 0);
  for (int i = 0; i < 12; ++i) v[static_cast<size_t>(i)] = static_cast<uint32_t>(i * 7);
  v[0] = 4294967295u;
  EXPECT_EQ(ascii_block_text("1_A", v.data(), 3, false, 16, 1), "*BLOCK 1_A\r\n4294967295\r\n7\r\n14\r\n*END\r\n");
  const std::string five = ascii_block_text("1_A", v.data(), 12, false, 16, 5);
  EXPECT_EQ(five,
            "*BLOCK 1_A\r\n"
            "  4294967295            7           14           21           28 \r\n"
            "          35           42           49           56           63 \r\n"
            "          70           77 \r\n"
            "*END\r\n");
  float t0 = 0.5f, t1 = 1234.25f;
  std::memcpy(&v[16], &t0, 4);
  std::memcpy(&v[17], &t1, 4);
  EXPECT_EQ(ascii_block_text("0_1_A", v.data(), 2, true, 16, 1),
            "*BLOCK 0_1_A\r\n  4294967295     0.500000\r\n           7  1234.250000\r\n*END\r\n");
  EXPECT_EQ(ascii_block_text("0_1_A", v.data(), 2, true, 16, 2),
            "*BLOCK 0_1_A\r\n  4294967295     0.500000           7  1234.250000\r\n*END\r\n");
  // The numbers do not follow the locale.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string keep = old ? old : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    EXPECT_EQ(ascii_block_text("x", v.data(), 1, true, 16, 1), "*BLOCK x\r\n  4294967295     0.500000\r\n*END\r\n");
    std::setlocale(LC_NUMERIC, keep.c_str());
  }
  char p[64] = "/a.b/plot";
  set_extension(p, sizeof p, ".asc");
  EXPECT_STREQ(p, "/a.b/plot.asc");
  char q[64] = "/a/plot.dat";
  set_extension(q, sizeof q, ".asc");
  EXPECT_STREQ(q, "/a/plot.asc");
}

TEST_F(Ascii, OneModuleColumnsOneAndFive) {
  Bring({0});
  Measure(16, 1);
  FillValues(16);
  const std::string src = dir_ / "one.sdt";
  SaveAll(src);
  const std::string asc = dir_ / "one.asc";
  EXPECT_EQ(convert_sdt_file(src.c_str(), asc.c_str(), {1, 0}, 1), 1);
  std::string want = "*BLOCK 1_A\r\n";
  for (int i = 0; i < 16; ++i) want += std::to_string(i) + "\r\n";
  want += "*END\r\n";
  EXPECT_EQ(Blocks(asc), want);
  // The identification lines come first, two blanks in front.
  const std::string all = ReadAll(asc);
  EXPECT_EQ(all.rfind("  Title : one\r\n", 0), 0u) << all.substr(0, 40);
  EXPECT_NE(all.find("\r\n  Contents : "), std::string::npos);
  EXPECT_EQ(convert_sdt_file(src.c_str(), asc.c_str(), {0, 1}, 5), 1);
  want = "*BLOCK 1_B\r\n";
  for (int i = 0; i < 16; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "%12d ", 1000 + i);
    want += b;
    if (i % 5 == 4 || i == 15) want += "\r\n";
  }
  want += "*END\r\n";
  EXPECT_EQ(Blocks(asc), want);
}

TEST_F(Ascii, TwoModulesAreLabelledWithTheirModule) {
  Bring({0, 2});
  Measure(16, 1);
  FillValues(16);
  const std::string src = dir_ / "two.sdt";
  SaveAll(src);
  const std::string asc = dir_ / "two.asc";
  EXPECT_EQ(convert_sdt_file(src.c_str(), asc.c_str(), {1, 0, 0, 1}, 16), 2);
  const std::string b = Blocks(asc);
  EXPECT_EQ(b.rfind("*BLOCK 0_1_A\r\n", 0), 0u) << b;
  EXPECT_NE(b.find("*END\r\n*BLOCK 2_1_B\r\n     2001000      2001001"), std::string::npos) << b;
  EXPECT_EQ(b.find("0_1_B"), std::string::npos);
}

TEST_F(Ascii, EventBlocksWritePairsOfTheirEventCount) {
  Bring({0});
  Measure(64, 1, 2);
  // Three events of block 0 with their times.
  const int half = g_par.block_length / 2;
  uint32_t* d = trv_slot_data(0);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 3; ++i) {
    d[i] = static_cast<uint32_t>(10 + i);
    const float t = 0.25f * static_cast<float>(i + 1);
    std::memcpy(&d[half + i], &t, 4);
  }
  g_mem.block_info[0]->events = 3;
  const std::string src = dir_ / "ev.sdt";
  SaveAll(src);
  const std::string asc = dir_ / "ev.asc";
  ASSERT_EQ(convert_sdt_file(src.c_str(), asc.c_str(), {1}, 1), 1);
  EXPECT_EQ(Blocks(asc),
            "*BLOCK 1_A\r\n          10     0.250000\r\n          11     0.500000\r\n          12     0.750000\r\n*END\r\n");
}

TEST_F(Ascii, FailedWritesNeverReplaceAGoodExport) {
  Bring({0});
  Measure(16, 1);
  const std::string src = dir_ / "w.sdt";
  SaveAll(src);
  const std::string asc = dir_ / "w.asc";
  ASSERT_EQ(convert_sdt_file(src.c_str(), asc.c_str(), {1, 1}, 1), 2);
  const std::string good = ReadAll(asc);
  // /dev/full takes nothing: reported.
  const int full = trvprog::CountMessages("BFILE_OPEN") + trvprog::CountMessages("BFILE_WRITE");
  EXPECT_EQ(convert_sdt_file(src.c_str(), "/dev/full", {1, 1}, 1), -1);
  EXPECT_EQ(trvprog::CountMessages("BFILE_OPEN") + trvprog::CountMessages("BFILE_WRITE"), full + 1);
  // A file-size limit below the export: the old export stays.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{200, 200};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::vector<uint8_t> sel = {1, 1};
    _exit(convert_sdt_file(src.c_str(), asc.c_str(), sel, 1) == -1 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(ReadAll(asc), good);
  // The source itself is refused as destination.
  Play("popup 1 \"the source file itself\"\n",
       [&] { return convert_sdt_file(src.c_str(), src.c_str(), {1, 1}, 1); });
  EXPECT_GT(ReadAll(src).size(), 100u);
  std::string text;
  int valid = 0;
  EXPECT_EQ(get_file_info(0, 0, src.c_str(), &text, &valid), 0);
}

TEST_F(Ascii, ConverterPanelSelectsConvertsAndAsksBeforeOverwriting) {
  Bring({0});
  Measure(16, 1);
  const std::string src = dir_ / "panel.sdt";
  SaveAll(src);
  const std::string asc = dir_ / "panel.asc";
  ASSERT_EQ(init_convert_app(0), 0);
  std::string err;
  ASSERT_EQ(StartUiScript("assert CONV_CONVERT dimmed 1\n"
                          "commit CONV_SOURCE " + src + "\n"
                          "assert CONV_DEST " + asc + "\n"
                          "assert CONV_SELECTED 2\n"
                          "assert CONV_HEADING \"(Curve_Chan)\"\n"
                          "assert CONV_CONVERT dimmed 0\n"
                          "commit CONV_DESELECT_ALL\n"
                          "assert CONV_CONVERT dimmed 1\n"
                          "check CONV_LIST 1 1\n"
                          "assert CONV_SELECTED 1\n"
                          "assert CONV_CONVERT dimmed 0\n"
                          "commit CONV_COLUMNS 20\n"
                          "assert CONV_COLUMNS 16\n"
                          "commit CONV_COLUMNS 0\n"
                          "assert CONV_COLUMNS 1\n"
                          "commit CONV_CONVERT\n"
                          "popup 1 \"1 block converted\"\n"
                          "assert CONV_EXISTS visible 1\n"
                          "commit CONV_CONVERT\n"
                          "wait OVER visible\n"
                          "assert OVER_TEXT \"File  " + asc + " exists\"\n"
                          "commit OVER_NO\n"
                          "commit CONV_SELECT_ALL\n"
                          "commit CONV_CONVERT\n"
                          "wait OVER visible\n"
                          "commit OVER_YES\n"
                          "popup 1 \"2 blocks converted\"\n"
                          "commit CONV_CLOSE\n",
                          "conv", UiScriptMode::Record, &err),
            0)
      << err;
  RunUiScriptToEnd(200000);
  for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
  EXPECT_TRUE(UiScriptFinished()) << UiScriptStepsLeft();
  EXPECT_NE(ReadAll(asc).find("*BLOCK 1_B"), std::string::npos);
  EXPECT_NE(ReadAll(asc).find("*BLOCK 1_A"), std::string::npos);
}

// ---------------------------------------------------------------- a user's session

// Measure, save with save type 1, load one block into another slot and look
// at its description; measure again without saving and get a file of
// another block length handed over: Cancel at the loss warning changes
// nothing; a fresh start takes the same file without that warning.
TEST_F(FilePanels, MeasureSaveLoadAndAHandOverThatIsCancelled) {
  Bring({0});
  Measure(64, 1);
  const std::string first = dir_ / "run001.sdt";
  std::snprintf(g_prog.data_file_name, sizeof g_prog.data_file_name, "%s", first.c_str());
  SavePanel("commit SAVE_SAVE_TYPE 1\nassert SAVE_COUNT 2\ncommit SAVE_SAVE\n");
  EXPECT_STREQ(g_prog.data_file_name, (dir_ / "run002.sdt").c_str());
  SavePanel("assert SAVE_NAME run002.sdt\ncommit SAVE_CANCEL\n");
  EXPECT_EQ(LoadPanel("commit LOAD_NAME run001.sdt\n"
                      "assert LOAD_FILE_TOTAL 2\n"
                      "commit LOAD_CHOICE 1\n"
                      "select LOAD_FILE_LIST 0\n"
                      "check LOAD_MEM_LIST 3 1\n"
                      "commit LOAD_LOAD\n"
                      "popup 1 simulated\n"),
            1);
  const auto b = FileBlock(first, 1);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 64, trv_slot_data(3)));
  std::string text;
  EXPECT_EQ(display_block_info(3, 0, 0, nullptr, &text), 1);
  EXPECT_NE(text.find("Measurement mode     :  Multiscaler"), std::string::npos) << text;
  EXPECT_NE(text.find("Valid Points                  :  64"), std::string::npos) << text;
  // Second run: 2048 points (another block length), not saved; the file handed over.
  Measure(2048, 1);
  ASSERT_GT(g_mem.total_not_saved, 0);
  const MemoryImage before = TakeImage();
  EXPECT_EQ(HandOver(first, "popup 2 \"Loading data will destroy not saved measurement results !!!\"\n"
                            "commit LOAD_CLOSE\n"),
            0);
  EXPECT_TRUE(TakeImage() == before);
  EXPECT_EQ(prog_int(PR_POINTS), 2048);
  // A fresh program (as started with -l): nothing to lose, no such warning.
  trv_shutdown();
  trv_reset_program();
  trv_reset_driver_state();
  ASSERT_EQ(trv_create_parameter_sets(), 0);
  g_mem.meas_info.emplace_back(new TrvMeasInfo{});
  g_mem.cur_meas_info = g_mem.meas_info[0].get();
  g_mem.no_of_meas_info_blocks = 1;
  Bring({0});
  EXPECT_EQ(HandOver(first, "popup 1 simulated\n"), 1);
  EXPECT_EQ(prog_int(PR_POINTS), 64);
  EXPECT_EQ(g_mem.total_block_used, 2);
}

}  // namespace

// ---------------------------------------------------------------- print

extern char** environ;

namespace {

// The program `trv` headless under a script in a folder of its own; its
// print files are made by the run-time's renderer offscreen.
int RunTrv(const std::string& dir, const std::vector<std::string>& args, const std::string& script) {
  qv_test::ProgramProcess p(dir, std::string(QV_BINARY_DIR) + "/bin/trv", "trv");
  // The renderer's libraries keep caches to the end (a sanitizer build of trv).
  p.Start(args, script,
          {{"LSAN_OPTIONS",
            "suppressions=" QV_SOURCE_DIR "/tests/platform/rt/qt/qt_lsan.supp:print_suppressions=0"}});
  return p.Wait(120);
}

int PdfPages(const std::string& pdf) {
  int n = 0;
  for (size_t p = pdf.find("/Type /Page"); p != std::string::npos; p = pdf.find("/Type /Page", p + 1))
    if (pdf.compare(p, 12, "/Type /Pages") != 0) ++n;
  return n;
}

TEST(TrvPrint, FileNamesTakeThePrintExtension) {
  const struct { const char* in; const char* out; } cases[] = {
      {"plot.dat", "plot.PRT"}, {"/data.old/plot", "/data.old/plot.PRT"}, {"/d/x.prt", "/d/x.PRT"}, {"a.b.c", "a.b.PRT"}};
  for (const auto& c : cases) {
    char b[64];
    std::snprintf(b, sizeof b, "%s", c.in);
    EXPECT_EQ(set_print_file_extension(b, sizeof b), 0);
    EXPECT_STREQ(b, c.out);
  }
  char small[8] = "abcdef";
  EXPECT_EQ(set_print_file_extension(small, sizeof small), -1);
  EXPECT_STREQ(small, "abcdef");
}

// A first start (no auto.set yet) up to the open print panel.
const char* const kToThePrintPanel =
    "popup 2 auto.set\npopup 2 auto.set\ntimeout 60\n"
    "wait MAIN visible\n"
    "menu MEASBAR_FILE_PRINT\n"
    "wait PRINT visible\n";

TEST(TrvPrint, MainWindowPrintedToAOnePagePdfAndASecondPrintAsks) {
  if (::access((std::string(QV_BINARY_DIR) + "/bin/trv").c_str(), X_OK) != 0) GTEST_SKIP() << "no trv";
  qv_test::TempDir dir("qv_trvprint");
  const std::string prt = dir / "shot.PRT";
  const std::string script =
      std::string(kToThePrintPanel) +
      "assert PRINT_FILE dimmed 1\n"
      "commit PRINT_TO_FILE 1\n"
      "assert PRINT_FILE dimmed 0\n"
      "commit PRINT_FILE " + (dir / "shot.dat") + "\n"
      "assert PRINT_FILE " + prt + "\n"
      "commit PRINT_FULL 1\n"
      "assert PRINT_WIDTH dimmed 1\n"
      "assert PRINT_HEIGHT dimmed 1\n"
      "commit PRINT_FULL 0\n"
      "commit PRINT_AUTO 1\n"
      "assert PRINT_WIDTH dimmed 0\n"
      "assert PRINT_HEIGHT dimmed 1\n"
      "commit PRINT_AUTO 0\n"
      "commit PRINT_WIDTH 250\n"
      "assert PRINT_WIDTH 200\n"
      "commit PRINT_ORIENT 1\n"
      "assert PRINT_WIDTH 200\n"
      "commit PRINT_WIDTH 250\n"
      "assert PRINT_WIDTH 250\n"
      "commit PRINT_ORIENT 0\n"
      "assert PRINT_WIDTH 200\n"
      "commit PRINT_PRINT\n"
      "menu MEASBAR_FILE_PRINT\n"
      "wait PRINT visible\n"
      "assert PRINT_FILE " + prt + "\n"
      "commit PRINT_PRINT\n"
      "wait OVER visible\n"
      "assert OVER_TEXT \"File  " + prt + " exists\"\n"
      "commit OVER_NO\n"
      "assert PRINT visible 1\n"
      "commit PRINT_CANCEL\n"
      "menu MEASBAR_EXIT_EXIT\n"
      "commit EXIT_EXIT\n";
  EXPECT_EQ(RunTrv(dir.path(), {"-s41", "-m1", "-info"}, script), 0) << ReadAll(dir / "stderr.txt");
  const std::string pdf = ReadAll(prt);
  ASSERT_EQ(pdf.rfind("%PDF", 0), 0u) << pdf.size();
  EXPECT_EQ(PdfPages(pdf), 1);
  EXPECT_GT(pdf.size(), 4000u);  // more than an empty page
  // The choices are kept in the setup.
  const std::string set = ReadAll(dir / "data/qv/trv/auto.set");
  EXPECT_NE(set.find("PR_PF,B,1]"), std::string::npos) << set.substr(0, 400);
}

// Printing to the printer on a machine without one says so in a popup; the
// print panel stays open and can still print to a file.
TEST(TrvPrint, WithoutAPrinterAPopupSaysSoAndThePanelStaysUsable) {
  if (::access((std::string(QV_BINARY_DIR) + "/bin/trv").c_str(), X_OK) != 0) GTEST_SKIP() << "no trv";
  if (std::system("lpstat -e 2>/dev/null | grep -q .") == 0) GTEST_SKIP() << "a printer is installed";
  qv_test::TempDir dir("qv_trvprint");
  const std::string prt = dir / "after.PRT";
  const std::string script =
      std::string(kToThePrintPanel) +
      "commit PRINT_TO_FILE 0\n"
      "commit PRINT_PRINT\n"
      "popup 1 \"No printer is installed\"\n"
      "assert PRINT visible 1\n"
      "commit PRINT_TO_FILE 1\n"
      "commit PRINT_FILE " + prt + "\n"
      "commit PRINT_PRINT\n"
      "menu MEASBAR_EXIT_EXIT\n"
      "commit EXIT_EXIT\n";
  EXPECT_EQ(RunTrv(dir.path(), {"-s41", "-m1", "-info"}, script), 0) << ReadAll(dir / "stderr.txt");
  EXPECT_EQ(ReadAll(prt).rfind("%PDF", 0), 0u);
}

// A print file named without a folder goes into the data directory, not into
// the folder the program was started from (even when one of that name is
// there).
TEST(TrvPrint, BareNameOfAPrintFileLandsInTheDataDirectory) {
  if (::access((std::string(QV_BINARY_DIR) + "/bin/trv").c_str(), X_OK) != 0) GTEST_SKIP() << "no trv";
  qv_test::TempDir dir("qv_trvprint");
  std::ofstream(dir / "bare.PRT") << "the user's own";
  const std::string prt = dir / "data/qv/trv/bare.PRT";
  const std::string script =
      std::string(kToThePrintPanel) +
      "commit PRINT_TO_FILE 1\n"
      "commit PRINT_FILE bare\n"
      "assert PRINT_FILE " + prt + "\n"
      "commit PRINT_PRINT\n"
      "menu MEASBAR_EXIT_EXIT\n"
      "commit EXIT_EXIT\n";
  EXPECT_EQ(RunTrv(dir.path(), {"-s41", "-m1", "-info"}, script), 0) << ReadAll(dir / "stderr.txt");
  EXPECT_EQ(ReadAll(prt).rfind("%PDF", 0), 0u);
  EXPECT_EQ(ReadAll(dir / "bare.PRT"), "the user's own");
}

// A page of a print file rendered by poppler (pdftoppm) in grey, and what
// it holds.
struct Page {
  int width = 0, height = 0;
  double dpi = 0;
  std::vector<unsigned char> grey;
  int at(int x, int y) const { return grey[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
  double mm(int px) const { return px * 25.4 / dpi; }
};

bool HavePoppler() {
  return std::system("command -v pdftoppm >/dev/null 2>&1 && command -v pdfimages >/dev/null 2>&1") == 0;
}

Page RenderGrey(const std::string& pdf, int dpi) {
  Page page;
  const std::string base = pdf + ".page";
  const std::string cmd = "pdftoppm -r " + std::to_string(dpi) + " -gray -singlefile '" + pdf + "' '" + base + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return page;
  std::ifstream in(base + ".pgm", std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> page.width >> page.height >> maxval;
  in.get();
  if (magic != "P5" || maxval != 255 || page.width <= 0 || page.height <= 0) return Page{};
  page.grey.resize(static_cast<size_t>(page.width) * static_cast<size_t>(page.height));
  in.read(reinterpret_cast<char*>(page.grey.data()), static_cast<std::streamsize>(page.grey.size()));
  page.dpi = dpi;
  return page;
}

// The images a PDF holds (pdfimages lists one per line after two header lines).
int PdfImages(const std::string& pdf) {
  const std::string list = pdf + ".images";
  if (std::system(("pdfimages -list '" + pdf + "' > '" + list + "' 2>/dev/null").c_str()) != 0) return -1;
  std::ifstream in(list);
  int lines = 0;
  for (std::string l; std::getline(in, l);) lines += !l.empty();
  return std::max(0, lines - 2);
}

// The box of everything printed (darker than the paper).
struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  int w() const { return right - left + 1; }
  int h() const { return bottom - top + 1; }
};
Box Ink(const Page& p) {
  Box b{p.width, p.height, -1, -1};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (p.at(x, y) < 200) {
        b.left = std::min(b.left, x);
        b.right = std::max(b.right, x);
        b.top = std::min(b.top, y);
        b.bottom = std::max(b.bottom, y);
      }
  return b;
}

// The print panel's steps for one print of `what` (0 the window, 1 its graph).
std::string PrintSteps(const std::string& file, int what, int landscape, int colour) {
  return "menu MEASBAR_FILE_PRINT\nwait PRINT visible\n"
         "commit PRINT_TO_FILE 1\ncommit PRINT_FILE " + file + "\n"
         "commit PRINT_WHAT " + std::to_string(what) + "\ncommit PRINT_FULL 0\ncommit PRINT_AUTO 0\n"
         "commit PRINT_ORIENT " + std::to_string(landscape) + "\ncommit PRINT_WIDTH 180\ncommit PRINT_HEIGHT 120\n"
         "commit PRINT_COLOUR " + std::to_string(colour) + "\ncommit PRINT_PRINT\n";
}

// A measured curve printed from the main window and the 2D window in each
// colour mode and in both orientations: every print is drawn as vectors on
// white paper (the plot area's black is not printed, the curve comes out
// dark) and the graph has the size the user gave, turned or not.
TEST(TrvPrint, GraphsPrintAsVectorsOnWhitePaperAtTheirSizeInBothOrientations) {
  if (::access((std::string(QV_BINARY_DIR) + "/bin/trv").c_str(), X_OK) != 0) GTEST_SKIP() << "no trv";
  if (!HavePoppler()) GTEST_SKIP() << "poppler-utils (pdftoppm, pdfimages) are missing";
  qv_test::TempDir dir("qv_trvprintvec");
  std::string script = "timeout 60\nwait MAIN visible\ndelay 3\n";
  for (int colour = 0; colour < 3; ++colour)
    script += PrintSteps(dir / ("graph" + std::to_string(colour)), 1, 0, colour);
  script += PrintSteps(dir / "graph_landscape", 1, 1, 1);
  script += "menu MEASBAR_DISPLAY_DIS2D\nwait DIS2D visible\n";
  for (int colour = 0; colour < 3; ++colour)
    script += PrintSteps(dir / ("window2d" + std::to_string(colour)), 0, 1, colour);
  script += "commit DIS2D_CLOSE\nmenu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n";
  const std::string setup = std::string("-l") + QV_BINARY_DIR + "/bin/trv_demo.set";
  ASSERT_EQ(RunTrv(dir.path(), {"-s40", "-m1", "-info", setup, "-start"}, script), 0) << ReadAll(dir / "stderr.txt");

  std::vector<std::string> prints = {"graph0", "graph1", "graph2", "window2d0", "window2d1", "window2d2"};
  for (const std::string& name : prints) {
    SCOPED_TRACE(name);
    const std::string pdf = dir / (name + ".PRT");
    ASSERT_EQ(ReadAll(pdf).rfind("%PDF", 0), 0u);
    EXPECT_EQ(PdfImages(pdf), 0) << "drawn as vectors, not as a picture";
    const Page page = RenderGrey(pdf, 300);
    ASSERT_GT(page.width, 0);
    const Box ink = Ink(page);
    ASSERT_GT(ink.w(), 100);
    // The plot area is white paper: most of what lies inside the printed
    // box is white, and the curve is there in dark lines in the middle of it.
    long white = 0, all = 0;
    for (int y = ink.top; y <= ink.bottom; y += 2)
      for (int x = ink.left; x <= ink.right; x += 2, ++all) white += page.at(x, y) >= 230;
    EXPECT_GT(white, all * 7 / 10) << "the plot area is printed white";
    int curve_columns = 0;
    for (int x = ink.left + ink.w() / 4; x < ink.left + ink.w() * 3 / 4; ++x) {
      int dark = 0;
      for (int y = ink.top + ink.h() / 8; y < ink.bottom - ink.h() / 8; ++y) dark += page.at(x, y) < 140;
      curve_columns += dark > 0;
    }
    EXPECT_GT(curve_columns, ink.w() / 2 * 8 / 10) << "the curve crosses the plot area in dark ink";
  }
  // 180 x 120 mm in portrait and in landscape alike (the box of the ink lies
  // a little inside the image's).
  const Page portrait = RenderGrey(dir / "graph1.PRT", 100), landscape = RenderGrey(dir / "graph_landscape.PRT", 100);
  ASSERT_GT(portrait.width, 0);
  ASSERT_GT(landscape.width, portrait.width) << "a landscape page";
  const Box p = Ink(portrait), l = Ink(landscape);
  EXPECT_NEAR(portrait.mm(p.w()), 180, 12);
  EXPECT_NEAR(portrait.mm(p.h()), 120, 12);
  EXPECT_NEAR(landscape.mm(l.w()), portrait.mm(p.w()), 1.5);
  EXPECT_NEAR(landscape.mm(l.h()), portrait.mm(p.h()), 1.5);
}

}  // namespace

namespace {

// The whole program in this process: a run measures, then the user drops a
// data file on the main window; Cancel at the loss warning keeps the
// results, which are still unsaved afterwards.
class FileHandOverRun : public FilePanels {
 protected:
  void SetUp() override {
    FilePanels::SetUp();
    data_ = std::make_unique<qv_test::ScopedEnv>("XDG_DATA_HOME", dir_ / "data");
    trv_set_program_dir((std::string(QV_BINARY_DIR) + "/bin/").c_str());
  }
  void TearDown() override {
    trv_set_program_dir(nullptr);
    FilePanels::TearDown();
  }
  int Main(std::vector<std::string> args, const std::string& script) {
    args.insert(args.begin(), "trv");
    return Play(script, [&] {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      return trv_main(static_cast<int>(argv.size()), argv.data());
    });
  }
  std::unique_ptr<qv_test::ScopedEnv> data_;
};

TEST_F(FileHandOverRun, DroppedFileCancelledAtTheLossWarningKeepsTheResults) {
  Bring({0});
  Measure(64, 1);
  const std::string file = dir_ / "dropped.sdt";
  SaveAll(file);
  const std::string setup = dir_ / "run.set";  // the same run, started from the menu
  ASSERT_EQ(save_setup_file(setup.c_str()), 0);
  trv_shutdown();
  EXPECT_EQ(Main({"-s41", "-m1", "-info", "-l" + setup},
                 "timeout 60\n"
                 "wait MAIN visible\n"
                 "menu MEASBAR_MEAS_START\n"
                 "assert MEASBAR_MEAS_STOP dimmed 0\n"
                 "delay 4\n"
                 "assert MEASBAR_MEAS_START dimmed 0\n"
                 "drop MAIN " + file + "\n"
                 "popup 2 \"Loading data will destroy not saved measurement results !!!\"\n"
                 "wait LOAD visible\n"
                 "assert LOAD_FILE_TOTAL 2\n"
                 "assert LOAD_NAME dropped.sdt\n"
                 "commit LOAD_CLOSE\n"
                 "wait MAIN visible\n"
                 "menu MEASBAR_EXIT_EXIT\n"
                 "commit EXIT_EXIT\n"
                 "popup 1 \"Measurement results are not saved\"\n"),
            0);
  EXPECT_EQ(g_prog.data_from_file, 0);
  EXPECT_STREQ(g_mem.data_name, "");
  EXPECT_GT(g_mem.total_not_saved, 0);
  EXPECT_GT(g_mem.total_block_used, 0);
}

}  // namespace
