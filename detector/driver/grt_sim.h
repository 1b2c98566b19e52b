// Simulated detector-control modules: the call counters behind the simulated
// overload and current-limit states (shared by the PCI and the USB module
// drivers, indexed by their module numbers) and the one source of random
// numbers the simulation draws from.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int kGrtSimModules = 8;
extern int16_t sim_ovld_cnt[kGrtSimModules];
extern int16_t sim_curr_cnt[kGrtSimModules];

// Number of calls a counter takes before the simulation draws a new state.
inline constexpr int16_t kGrtSimPeriod = 50;

// The random source: std::rand unless a test installs another (null puts
// std::rand back).
using GrtRandomSource = int (*)();
void grt_set_random_source(GrtRandomSource source);
int grt_sim_rand();

// Clears every counter of both kinds.
void grt_sim_reset_counters();

}  // namespace qv
