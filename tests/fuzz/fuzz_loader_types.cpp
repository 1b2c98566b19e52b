// Fuzz entry for the loader's file analysers: the input bytes become a data
// file and a setup file, and every analyser reads both.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/qv_apps.h"
#include "fuzz/fuzz_scratch.h"
#include "loader/file_types.h"

namespace {

const std::string& Folder() {
  const std::string& dir = qv_fuzz::ScratchDir("loader");
  if (dir.empty()) std::abort();
  return dir;
}

bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Analyser = int (*)(const char*, char*, char*, int*);
  static const Analyser analysers[] = {qv::get_trv_type, qv::get_kfb_type, qv::get_jwk_type,
                                       qv::get_vkl_type, qv::get_rfz_type, qv::get_grt_type};
  for (const char* name : {"/in.sdt", "/in.set"}) {
    const std::string path = Folder() + name;
    if (!WriteInput(path, data, size)) return 0;
    char model[qv::kModelNameSize], suffix[qv::kModelSuffixSize];
    int count = 0, variant = 0;
    for (Analyser a : analysers) a(path.c_str(), model, suffix, &count);
    qv::get_zpn_type(path.c_str(), model, suffix, &count, &variant);
    std::remove(path.c_str());
  }
  return 0;
}
