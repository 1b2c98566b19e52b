// Fuzz entry point over the settings store's file parser. The input is taken
// as the whole per-user store file; the readers run on it, then one write.
// A file that parses must still parse after the write (it was written back
// whole); a damaged file must refuse the write and stay byte for byte as it
// was (nothing good is overwritten by a broken store). A violation aborts.
//
// Replayed over tests/fuzz/corpus/registry (see test_fuzz_replay.cpp).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "platform/rt/rt_registry.h"

namespace {

// A store folder of this run's own, so that no real settings are touched.
const std::string& store_dir() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& d = qv_fuzz::ScratchDir("registry");
    if (!d.empty()) ::setenv("QV_REGISTRY_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  if (store_dir().empty()) return 0;
  char file[1024];
  if (RegGetStoreFile(HKEY_CURRENT_USER, kRegViewDefault, file, sizeof file) != 0) return 0;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const char* const keys[] = {"Software\\QV\\TRV", "Software\\QV", "", "software\\qv\\trv\\sub"};
  const char* const names[] = {"FilePath", "Count", "", "PanelAttr"};
  for (const char* key : keys) {
    RegKeyExists(HKEY_CURRENT_USER, key);
    for (const char* name : names) {
      int type = 0;
      size_t real = 0;
      RegQueryValueInfo(HKEY_CURRENT_USER, key, name, &type, &real);
      // A value that is not there leaves the buffer as it was: only a text
      // that was read, whole or cut, must come back terminated.
      char text[16];
      std::memset(text, 'x', sizeof text);
      const int read = RegReadString(HKEY_CURRENT_USER, key, name, text, sizeof text, &real);
      if ((read == 0 || read == kRegErrBufferTooSmall) &&
          std::memchr(text, '\0', sizeof text) == nullptr)
        std::abort();
      uint32_t word = 0;
      RegReadULong(HKEY_CURRENT_USER, key, name, &word);
      uint8_t bytes[16];
      RegReadBinary(HKEY_CURRENT_USER, key, name, bytes, sizeof bytes, &real);
      RegReadValue(HKEY_CURRENT_USER, key, name, &type, bytes, sizeof bytes, &real);
    }
  }
  const bool readable = RegKeyExists(HKEY_CURRENT_USER, "Software\\QV\\Fuzz") >= 0;
  const std::string before = read_file(file);
  const int w = RegWriteULong(HKEY_CURRENT_USER, "Software\\QV\\Fuzz", "Written", 7);
  if (readable) {
    uint32_t back = 0;
    if (w != 0 || RegReadULong(HKEY_CURRENT_USER, "Software\\QV\\Fuzz", "Written", &back) != 0 ||
        back != 7)
      std::abort();
  } else if (w == 0 || read_file(file) != before) {
    std::abort();
  }
  return 0;
}
