/*
 * Draws every value from one engine built on first use; the right shift by one keeps results
 * within 0..0x7FFFFFFF.
 */
#include "photon/core/zpn_random.h"

#include <random>

namespace qv {

namespace {
std::mt19937& engine() {
  static std::mt19937 e(kZpnRandomSeed);
  return e;
}
}  // namespace

void zpn_random_seed(uint32_t seed) { engine().seed(seed); }

uint32_t zpn_random() { return static_cast<uint32_t>(engine()() >> 1); }

uint32_t zpn_random_below(uint32_t n) { return n ? zpn_random() % n : 0; }

}  // namespace qv
