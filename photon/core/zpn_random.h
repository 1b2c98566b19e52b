// The driver's random engine: one engine for everything the driver draws at
// random (the simulated photon budget of a FIFO measurement, the simulated
// photons themselves). It starts from a fixed seed when the driver is loaded
// and when the driver state is reset, so simulated runs repeat exactly;
// tests may reseed it.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr uint32_t kZpnRandomSeed = 1;
// Largest value zpn_random() returns.
inline constexpr uint32_t kZpnRandomMax = 0x7FFFFFFF;

// Starts the engine again from seed.
void zpn_random_seed(uint32_t seed = kZpnRandomSeed);
// Next value, 0..kZpnRandomMax.
uint32_t zpn_random();
// A value below n: the next value mod n (0 when n is 0).
uint32_t zpn_random_below(uint32_t n);

}  // namespace qv
