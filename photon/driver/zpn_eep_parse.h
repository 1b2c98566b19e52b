// Module EEPROM blocks: layouts, checksums and model refinement (no hardware).
#pragma once

#include <cstdint>

namespace qv {

// EEPROM block layouts.
inline constexpr int kEepLongBlock = 138;
inline constexpr int kEepShortBlock = 89;
inline constexpr int kEepYrdBlock = 49;
inline constexpr int kDithBlock = 81;
inline constexpr int kEepBridgeStart = 100;
struct EepField {
  uint16_t offset;
  uint32_t length;
};
extern const EepField eep_par[16];
extern const EepField eep_par1[3];
extern const EepField dith_eep_par[5];

// Parses a module EEPROM block (pure: no hardware). Each 16-byte text is
// taken inside a terminated 17-byte copy; factors are read without locale and
// a non-finite one keeps 1.0.
struct ZpnEepromInfo {
  char model[17];
  char serial[17];
  char date[17];
  uint8_t dac[4];
  float factors[9];
  int option;        // option byte (long layout), else 0
  bool long_layout;  // the long checksum held
};
// 0, or -6 when neither checksum holds (two_tdc: only the 49-byte sum counts).
int16_t zpn_parse_eeprom(const uint8_t* block, int size, bool two_tdc, ZpnEepromInfo* info);
// Refined type from the model text as the adjust-data load reads it.
int zpn_refine_type_from_model(int type, const char* model);
// 8-bit additive sum of a block.
uint8_t zpn_eep_sum(const uint8_t* block, int size);

}  // namespace qv
