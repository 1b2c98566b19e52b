// The driver's random engine: fixed seed, reseeding, the "below n" rule.
#include <gtest/gtest.h>

#include <vector>

#include "photon/core/zpn_random.h"
#include "photon/core/zpn_state.h"

namespace {

// Takes n values in order from the one shared generator, which moves on by n steps, so two draws
// match only if the state was put back in between.
std::vector<uint32_t> draw(int n) {
  std::vector<uint32_t> v;
  for (int i = 0; i < n; ++i) v.push_back(qv::zpn_random());
  return v;
}

TEST(ZpnRandom, RepeatsFromItsSeedAndFromAReset) {
  qv::zpn_random_seed();
  const std::vector<uint32_t> first = draw(50);
  qv::zpn_random_seed(qv::kZpnRandomSeed);
  EXPECT_EQ(draw(50), first);
  qv::zpn_random();
  qv::zpn_state_reset();
  EXPECT_EQ(draw(50), first);
  qv::zpn_random_seed(12345);
  EXPECT_NE(draw(50), first);
}

// One call of zpn_random_below must use up exactly one raw value; otherwise the second pass would
// drift away from the recorded list.
TEST(ZpnRandom, BelowNIsTheNextValueModN) {
  qv::zpn_random_seed(7);
  const std::vector<uint32_t> raw = draw(200);
  qv::zpn_random_seed(7);
  bool varied = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    EXPECT_LE(raw[i], qv::kZpnRandomMax);
    const uint32_t b = qv::zpn_random_below(30000);
    EXPECT_EQ(b, raw[i] % 30000);
    varied = varied || b != raw[0] % 30000;
  }
  // Without this check a generator stuck on one value would pass.
  EXPECT_TRUE(varied);
  EXPECT_EQ(qv::zpn_random_below(0), 0u);
  EXPECT_EQ(qv::zpn_random_below(1), 0u);
}

}  // namespace
