// The least a call that hands out one photon costs, as a bound for the
// readers that return a photon per call: a call the compiler cannot inline
// finds its stream record in a table, checks that a photon is left, copies
// it to the caller in the pieces the driver uses and advances the position
// kept in the record; the caller uses each photon as the benchmark's file
// run does. It reads and decodes nothing, so every photon-per-call reader
// is at least this slow: the position goes through memory from one call to
// the next, a chain of a load, an add and a store per photon.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "best_seconds.h"
#include "photon/data/zpn_decode.h"

namespace qvbench {

struct OnePhotonRecord {
  const qv::_CountingPhoton* ahead = nullptr;
  uint32_t n = 0, pos = 0;
};

inline OnePhotonRecord* g_one_photon_table[32];

[[gnu::noinline]] inline int16_t OnePhoton(int16_t handle, qv::_CountingPhoton* out) {
  if (handle < 0 || handle >= 32) return -13;
  OnePhotonRecord* s = g_one_photon_table[handle];
  if (!s || !out) return -13;
  if (s->pos >= s->n) s->pos = 0;  // "decoded ahead" again: nothing to do here
  qv::zpn_copy_photon(out, &s->ahead[s->pos++]);
  return 0;
}

// Seconds for n calls (best of three rounds).
inline double OnePhotonCallSeconds(uint64_t n) {
  std::vector<qv::_CountingPhoton> ahead(2048);
  for (size_t i = 0; i < ahead.size(); ++i) {
    ahead[i].mtime = i * 977;
    ahead[i].rout_chan = uint16_t(i % 16);
  }
  OnePhotonRecord rec{ahead.data(), uint32_t(ahead.size()), 0};
  g_one_photon_table[3] = &rec;
  double best = 1e30;
  uint64_t sum = 0;
  for (int r = 0; r < 3; ++r) {
    best = std::min(best, Seconds([&] {
                      qv::_CountingPhoton p{};
                      for (uint64_t i = 0; i < n; ++i)
                        if (OnePhoton(3, &p) == 0)
                          sum += (p.flags & 0xF000) ? 0 : p.mtime * 3 + p.rout_chan;
                    }));
  }
  benchmark::DoNotOptimize(sum);
  g_one_photon_table[3] = nullptr;
  return best;
}

}  // namespace qvbench
