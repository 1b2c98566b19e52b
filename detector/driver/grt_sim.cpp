/*
 * Holds the simulation's shared state in plain globals; the random source is looked up at each
 * draw, so installing another affects the next call.
 */
#include "detector/driver/grt_sim.h"

#include <cstdlib>

namespace qv {

int16_t sim_ovld_cnt[kGrtSimModules] = {};
int16_t sim_curr_cnt[kGrtSimModules] = {};

namespace {
GrtRandomSource g_random = nullptr;
}

void grt_set_random_source(GrtRandomSource source) { g_random = source; }

int grt_sim_rand() { return g_random ? g_random() : std::rand(); }

void grt_sim_reset_counters() {
  for (int i = 0; i < kGrtSimModules; i++) {
    sim_ovld_cnt[i] = 0;
    sim_curr_cnt[i] = 0;
  }
}

}  // namespace qv
