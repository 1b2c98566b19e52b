// Fuzz entry point over the photon-counting module EEPROM parser and the
// model refinement. The first input byte picks the module type and the
// layout, the rest is the block as read from the EEPROM.
//
// Built as a libFuzzer target with clang (-DQV_FUZZ=ON) and replayed over the
// corpus in tests/fuzz/corpus/zpn_eeprom by the photon-counting test program.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "photon/driver/zpn_eep_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kTypes[] = {600, 700, 130, 131, 140, 150, 160, 180, 830, 930, 230, 330};
  if (size == 0) return 0;
  const int type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const bool two_tdc = (data[0] & 0x80) != 0;
  // The block exactly as long as the input, so the sanitizer sees any read past it.
  std::vector<uint8_t> block(data + 1, data + size);
  qv::ZpnEepromInfo info{};
  const int16_t r = qv::zpn_parse_eeprom(block.empty() ? nullptr : block.data(),
                                         static_cast<int>(block.size()), two_tdc, &info);
  if (std::strlen(info.model) > 16 || std::strlen(info.serial) > 16 || std::strlen(info.date) > 16)
    __builtin_trap();
  if (r == 0 && !two_tdc) {
    const int refined = qv::zpn_refine_type_from_model(type, info.model);
    if (refined < 130 || refined > 930) __builtin_trap();
    (void)qv::zpn_eep_sum(block.data(), static_cast<int>(block.size()));
  }
  return 0;
}
