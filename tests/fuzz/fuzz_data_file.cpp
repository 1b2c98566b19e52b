// Fuzz entry point over the scaler program's data-file reading: the bytes
// are written as a data file, examined (identification, block list,
// descriptions), loaded whole into a program set up once with two simulated
// modules, asked for its module type and for the text of its blocks.
//
// Replayed over the corpus in tests/fuzz/corpus/data_file; the seeds are
// written by the scaler program's tests with QV_WRITE_TRV_SEEDS set.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "common/qv_err.h"
#include "common/qv_prog.h"
#include "platform/rt/rt_toolbox.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_block.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_load.h"
#include "scaler/program/trv_main.h"
#include "scaler/program/trv_save.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "scaler/program/trv_type.h"

namespace {

std::string g_path;

void set_up_once() {
  if (!g_path.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp && *tmp ? tmp : "/tmp";
  g_path = dir + "/qv_fuzz_data_" + std::to_string(::getpid()) + ".sdt";
#ifdef QV_SOURCE_DIR
  qv::StringCopyMax(qv::error_dat, QV_SOURCE_DIR "/resources/trv_err.dat", sizeof qv::error_dat);
#endif
  qv::errmsg_to_screen = 0;
  qv::errmsg_to_file = 0;
  qv::trv_reset_program();
  qv::trv_create_parameter_sets();
  qv::g_mem.meas_info.emplace_back(new qv::TrvMeasInfo{});
  qv::g_mem.cur_meas_info = qv::g_mem.meas_info[0].get();
  qv::g_mem.no_of_meas_info_blocks = 1;
  const std::string ini = dir + "/qv_fuzz_data_" + std::to_string(::getpid()) + ".ini";
  if (FILE* f = std::fopen(ini.c_str(), "w")) {
    std::fputs("TRV300\n[TRV_BASE]\nSIMULATION = 41\n[TRV_MODULE0]\nACTIVE = 1\n"
               "[TRV_MODULE2]\nACTIVE = 1\n", f);
    std::fclose(f);
  }
  qv::init_system(ini.c_str());
  std::remove(ini.c_str());
  if (qv::g_mods.no_of_active_trv == 0) {
    qv::g_mods.act_mod[0] = qv::g_mods.init_act_mod[0] = 1;
    qv::g_mods.no_of_active_trv = 1;
  }
  qv::trv_alloc_memory();
  qv::trv_setup_traces();
}

void check_bookkeeping() {
  int used = 0, unsaved = 0;
  for (auto v : qv::g_mem.block_used) used += v != 0;
  for (auto v : qv::g_mem.not_saved) unsaved += v != 0;
  if (used != qv::g_mem.total_block_used || unsaved != qv::g_mem.total_not_saved) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  if (size > 1 << 20) return 0;
  if (FILE* f = std::fopen(g_path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  std::string text;
  int valid = 0;
  if (qv::get_file_info(0, 0, g_path.c_str(), &text, &valid) == 0) {
    if (qv::g_mem.file_total < 0 || qv::g_mem.file_total > qv::kTrvFileBlocks) std::abort();
    qv::trv_load_map_all();
    qv::load_file(32, g_path.c_str(), 4, 1);
    for (int j = 0; j < qv::g_mem.file_total && j < 4; ++j)
      qv::display_block_info(qv::g_mem.file_blocks[static_cast<size_t>(j)], 0, 1, g_path.c_str(), &text);
  }
  char type[20], suffix[10];
  int count = 0;
  qv::get_trv_type(g_path.c_str(), type, sizeof type, suffix, sizeof suffix, &count);
  check_bookkeeping();
  std::remove(g_path.c_str());
  return 0;
}
