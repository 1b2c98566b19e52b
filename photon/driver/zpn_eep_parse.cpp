// Module EEPROM blocks without hardware: layouts, checksums, the texts and
// adjust values of a block, and the model refinement of the adjust-data load.
#include "photon/driver/zpn_eep_parse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "photon/core/zpn_caps.h"
#include "photon/core/zpn_err.h"

namespace qv {

// Rows are offset and length, and code picks them by index, so their order is fixed: 0 to 2 are
// the texts, 3 to 6 the DAC bytes, 7 to 15 the factors.
const EepField eep_par[16] = {{0, 16}, {16, 16}, {32, 16}, {48, 1}, {49, 1}, {50, 1},
                              {51, 1}, {52, 4},  {56, 4},  {60, 4}, {64, 4}, {68, 4},
                              {72, 4}, {76, 4},  {80, 4},  {84, 4}};
const EepField eep_par1[3] = {{89, 16}, {105, 16}, {121, 16}};
const EepField dith_eep_par[5] = {{0, 16}, {16, 16}, {32, 16}, {48, 16}, {64, 16}};

// ---- Block parsing -------------------------------------------------------------------

uint8_t zpn_eep_sum(const uint8_t* block, int size) {
  // The sum wraps at 256: bytes 0xF0 and 0x65 add up to 0x155 and give 0x55, the value a valid
  // block must have.
  uint8_t s = 0;
  for (int i = 0; i < size; ++i) s = static_cast<uint8_t>(s + block[i]);
  return s;
}

namespace {

// The output is terminated in every case. A field starting beyond the block gives an empty text,
// and one that crosses its end is cut there.
void field_text(const uint8_t* block, int size, const EepField& f, char out[17]) {
  std::memset(out, 0, 17);
  if (f.offset >= size) return;
  const uint32_t n =
      std::min<uint32_t>(f.length, std::min<uint32_t>(16, static_cast<uint32_t>(size - f.offset)));
  std::memcpy(out, block + f.offset, n);
}

// "%4f" without locale: blanks skipped, then at most 4 characters of the
// field. A text that is no number, or a non-finite one, keeps 1.0.
float factor_of(const uint8_t* p) {
  char txt[5] = {};
  std::memcpy(txt, p, 4);
  const char* b = txt;
  while (*b && std::isspace(static_cast<unsigned char>(*b))) ++b;
  // from_chars does not accept a leading plus sign, so it is stepped over.
  if (*b == '+') ++b;
  const char* e = txt + std::strlen(txt);
  double v = 1.0;
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  if (r.ec != std::errc() || !std::isfinite(v)) return 1.0f;
  return static_cast<float>(v);
}

}  // namespace

// On a checksum error *info is still filled with what the block holds, so callers must look at the
// status. A null or too short block leaves *info untouched.
int16_t zpn_parse_eeprom(const uint8_t* block, int size, bool two_tdc, ZpnEepromInfo* info) {
  ZpnEepromInfo out{};
  const int need = two_tdc ? kEepYrdBlock : kEepLongBlock;
  if (!block || size < need) return ZPN_EEP_CHKSUM;
  field_text(block, size, eep_par[0], out.model);
  field_text(block, size, eep_par[1], out.serial);
  field_text(block, size, eep_par[2], out.date);
  for (float& f : out.factors) f = 1.0f;
  int16_t status = 0;
  // The long sum is tried first, and the short one only if it fails. The option byte is taken from
  // the long layout alone; with a valid short block it stays 0.
  if (zpn_eep_sum(block, need) == 0x55) {
    out.long_layout = !two_tdc;
    out.option = two_tdc ? 0 : block[eep_par1[0].offset];
  } else if (two_tdc || zpn_eep_sum(block, kEepShortBlock) != 0x55) {
    status = ZPN_EEP_CHKSUM;
  }
  if (!two_tdc) {
    for (int i = 0; i < 4; ++i) out.dac[i] = block[eep_par[3 + i].offset];
    for (int i = 0; i < 9; ++i) out.factors[i] = factor_of(block + eep_par[7 + i].offset);
  }
  if (info) *info = out;
  return status;
}

int zpn_refine_type_from_model(int type, const char* model_in) {
  char model[32] = {};
  // Reads at most 16 characters, so an unterminated EEPROM field can be passed; a null model
  // counts as empty text.
  std::snprintf(model, sizeof model, "%.16s", model_in ? model_in : "");
  return zpn_refined_type(type, model, false, nullptr);
}

}  // namespace qv
