// Hardware self-test: memory-block and address selection for data-port
// access, and the random sequence of the memory test.
#include "photon/zpn_hard.h"
#include "photon/zpn_state.h"
#include "photon/zpn_test.h"

namespace qv {

void set_memory_block(int16_t mod_no, int32_t block) {
  const int m = mod_no;
  const int type = g_zpn.zpn_mod[m].module_type;
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  if (type < 830 && type != 140 && !p.new_layout) {
    OUTW(m, 0x16, static_cast<uint16_t>(block));
    return;
  }
  const int adc = g_zpn.zpndata[m] ? g_zpn.zpndata[m]->adc_resolution : 0;
  uint32_t address = static_cast<uint32_t>(block) << (adc < 0 ? 0 : adc > 31 ? 31 : adc);
  if (type < 830) address <<= 1;
  if (type == 830) {
    OUTW(m, 0x36, static_cast<uint16_t>(address >> 16));
    OUTW(m, 0x16, static_cast<uint16_t>(address));
    return;
  }
  OUTDW(m, 0x14, address);
}

void set_memory_address(int16_t mod_no, int32_t address) {
  const int m = mod_no;
  if (g_zpn.zpn_mod[m].module_type == 830) {
    const int adc = g_zpn.zpndata[m] ? g_zpn.zpndata[m]->adc_resolution : 12;
    const int shift = 12 - adc;
    const uint32_t a = static_cast<uint32_t>(address);
    const uint32_t moved = shift >= 0 ? a << (shift > 31 ? 31 : shift) : a >> (-shift > 31 ? 31 : -shift);
    OUTW(m, 0x12, static_cast<uint16_t>((INPW(m, 0x12) & 0xF000) | (moved & 0x0FFF)));
    return;
  }
  OUTW(m, 0x12, static_cast<uint16_t>(address));
}

void skip_random_words(uint32_t words) {
  zpn_test.random.seed(static_cast<uint32_t>(zpn_test.test_count));
  for (uint32_t i = 0; i < words / 2; ++i)
    for (int k = 0; k < 4; ++k) zpn_test.random.next();
}

}  // namespace qv
