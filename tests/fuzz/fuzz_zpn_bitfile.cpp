// Fuzz entry point over the bitstream checks: the synchronisation-word search
// on the input as file data, and the detector id of the input read as a
// bit-file name. Its corpus is replayed like every fuzz target's; with
// -DQV_FUZZ=ON and clang it is also built as a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "photon/driver/zpn_bit_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The data exactly as long as the input, so the sanitizer sees any read past it.
  std::vector<uint8_t> bytes(data, data + size);
  size_t at = 0;
  if (qv::zpn_find_sync_word(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &at)) {
    if (at >= qv::kXilSyncSearchBytes || at + 8 > bytes.size() ||
        std::memcmp(bytes.data() + at, qv::kXilSyncWord, 8) != 0)
      __builtin_trap();
  }
  const std::string name(reinterpret_cast<const char*>(data), size);
  int32_t id = 12345;
  if (qv::zpn_bit_file_id(name.c_str(), &id)) {
    if (id >= 10000 || name.find('#') == std::string::npos) __builtin_trap();
  } else if (id != 12345) {
    __builtin_trap();
  }
  (void)qv::zpn_has_bit_extension(name.c_str());
  return 0;
}
