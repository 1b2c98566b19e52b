// A scratch folder of one fuzz run ($TMPDIR/qv_fuzz_<name>_XXXXXX), made on
// first use and removed with everything in it when the process exits, so that
// neither the corpus replays nor a long fuzzing session leave folders behind.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv_fuzz {

// The folder, or "" when none could be made. One per program: the name of
// the first call is the one the folder has.
inline const std::string& ScratchDir(const char* name) {
  static std::string dir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv_fuzz_" + name + "_XXXXXX";
    if (::mkdtemp(tmpl.data())) {
      dir = tmpl;
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      });
    }
  }
  return dir;
}

}  // namespace qv_fuzz
