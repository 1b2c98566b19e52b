// Simulated modules: the points and events that TRV_test_if_busy synthesises
// while a simulated measurement runs, and the live counts of a read-out on
// the fly.
#pragma once

#include <cstdint>

namespace qv {

// The run-time's 15-bit pseudo-random numbers (never seeded).
int trv_sim_rand();

// One point of module m when its collection time has elapsed since the
// last point. advanced: the time of a point has passed; synthesised: counts
// were made.
void trv_sim_point(int mod_no, double now, bool* advanced, bool* synthesised);

// Grows the live counts of the point being collected (read-out on the fly)
// and returns them.
void trv_sim_live_counts(int mod_no, double now, uint32_t* count_a, uint32_t* count_b);

}  // namespace qv
