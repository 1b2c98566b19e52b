// Fuzz entry point over the scaler program's setup-text reader. The input is
// taken as a setup text (the bytes as they come, lines ended by NUL bytes or
// not at all) and read into a program set up once with two simulated
// modules: the system section, then the trace section.
//
// Replayed over the corpus in tests/fuzz/corpus/setup_text by the scaler
// program's test folder (fuzz_setup.cmake); QV_TRV_ERR_DAT names the message
// file when the target runs on its own.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "common/qv_err.h"
#include "common/qv_prog.h"
#include "platform/rt/rt_toolbox.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_main.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"

namespace {

bool g_ready = false;

void set_up_once() {
  if (g_ready) return;
  g_ready = true;
  const char* dat = std::getenv("QV_TRV_ERR_DAT");
#ifdef QV_SOURCE_DIR
  if (!dat) dat = QV_SOURCE_DIR "/resources/trv_err.dat";
#endif
  if (dat) qv::StringCopyMax(qv::error_dat, dat, sizeof qv::error_dat);
  qv::errmsg_to_screen = 0;
  qv::errmsg_to_file = 0;
  qv::trv_reset_program();
  qv::trv_create_parameter_sets();
  qv::g_mem.meas_info.emplace_back(new qv::TrvMeasInfo{});
  qv::g_mem.cur_meas_info = qv::g_mem.meas_info[0].get();
  qv::g_mem.no_of_meas_info_blocks = 1;
  // A settings file with modules 0 and 2 in simulation.
  const char* tmp = std::getenv("TMPDIR");
  char ini[512];
  std::snprintf(ini, sizeof ini, "%s/qv_fuzz_setup_%d.ini", tmp && *tmp ? tmp : "/tmp",
                static_cast<int>(::getpid()));
  if (FILE* f = std::fopen(ini, "w")) {
    std::fputs("TRV300\n[TRV_BASE]\nSIMULATION = 41\n[TRV_MODULE0]\nACTIVE = 1\n"
               "[TRV_MODULE2]\nACTIVE = 1\n", f);
    std::fclose(f);
  }
  qv::init_system(ini);
  std::remove(ini);
  if (qv::g_mods.no_of_active_trv == 0) {
    // Without a settings file the driver may refuse: take module 0 as it is.
    qv::g_mods.act_mod[0] = qv::g_mods.init_act_mod[0] = 1;
    qv::g_mods.no_of_active_trv = 1;
  }
  qv::trv_alloc_memory();
  qv::trv_setup_traces();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  if (size > 1 << 20) return 0;
  std::vector<char> text(data, data + size);
  qv::load_setup(text.data(), text.size(), 2);
  qv::load_setup(text.data(), text.size(), 3);
  // A trace points into a module buffer or nowhere.
  for (const auto& t : qv::g_mem.traces) {
    if (!t.data) continue;
    const uint32_t* b = qv::g_mem.trv_buffer[static_cast<size_t>(t.module)].get();
    if (!b || t.data < b || t.data >= b + qv::kTrvBufferValues) std::abort();
  }
  return 0;
}
