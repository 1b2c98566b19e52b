// Fuzz entry point over the detector-control program's setup-text reader.
// The input is taken as a setup text (the bytes as they come, lines ended by
// NUL bytes or not at all) and applied to a program set up once with modules
// 1 and 3 simulated; every parameter must stay within its limits.
//
// Replayed over the corpus in tests/fuzz/corpus/grt_setup_text;
// QV_GRT_ERR_DAT names the message file when the target runs on its own.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/qv_err.h"
#include "common/qv_prog.h"
#include "detector/driver/grt_fun.h"
#include "detector/program/grt_io.h"
#include "detector/program/grt_state.h"
#include "detector/program/grt_syst.h"
#include "platform/rt/rt_toolbox.h"

namespace {

bool g_ready = false;

void set_up_once() {
  if (g_ready) return;
  g_ready = true;
  const char* dat = std::getenv("QV_GRT_ERR_DAT");
#ifdef QV_SOURCE_DIR
  if (!dat) dat = QV_SOURCE_DIR "/resources/grt_err.dat";
#endif
  if (dat) qv::StringCopyMax(qv::error_dat, dat, sizeof qv::error_dat);
  qv::errmsg_to_screen = 0;
  qv::errmsg_to_file = 0;
  qv::grt_reset_program();
  qv::grt_create_parameter_sets();
  const char* tmp = std::getenv("TMPDIR");
  char ini[512];
  std::snprintf(ini, sizeof ini, "%s/qv_fuzz_grt_setup_%d.ini", tmp && *tmp ? tmp : "/tmp",
                static_cast<int>(::getpid()));
  if (FILE* f = std::fopen(ini, "w")) {
    std::fputs(
        "GRT100\n[GRT_BASE]\nSIMULATION = 100\n[GRT_MODULE1]\nGRT_ACTIVE = 1\n"
        "[GRT_MODULE3]\nGRT_ACTIVE = 1\n",
        f);
    std::fclose(f);
  }
  qv::init_system(ini);
  std::remove(ini);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  if (size > 1 << 20) return 0;
  std::vector<char> text(data, data + size);
  qv::load_setup(text.data(), text.size(), 2);
  for (int m = 0; m < qv::kGrtMods; ++m) {
    const qv::_ParamSet* set = qv::g_grt.mod[static_cast<size_t>(m)];
    if (!set) std::abort();
    for (int id = 1; id < qv::kGrtModParams; ++id) {
      const qv::_ParDescr& d = qv::module_par_table[id];
      const qv::_ParVal v = qv::read_parameter(set, id);
      const double x = d.type == 'F' ? static_cast<double>(v.f) : v.i;
      if (!(x >= d.min && x <= d.max)) std::abort();
    }
  }
  return 0;
}
