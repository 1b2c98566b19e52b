// The least a call that hands out one photon costs, as a bound for the
// readers that return a photon per call: a call the compiler cannot inline
// finds the photons left in a table by handle (a pointer to the next and one
// past the last), checks that a photon is left and that the caller gave a
// place for it, copies it to the caller in the pieces the driver uses and
// advances the pointer; the caller uses each photon as the benchmark's file
// run does. It reads and decodes nothing, so every photon-per-call reader
// is at least this slow: the pointer goes through memory from one call to
// the next, a chain of a load, an add and a store per photon.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "best_seconds.h"
#include "photon/data/zpn_decode.h"

namespace qvbench {

struct OnePhotonCursor {
  const qv::_CountingPhoton* next = nullptr;
  const qv::_CountingPhoton* end = nullptr;
};

inline OnePhotonCursor g_one_photon_table[32];
inline const qv::_CountingPhoton* g_one_photon_first = nullptr;

// The call without a photon left in its table (or with a bad handle or no
// place for the photon): its checks, then the next photons from `Refill`
// (false: there are no more), the first of them handed out. A function of
// its own that the call jumps to, as the driver's photon call does: inlined,
// what it keeps in registers across `Refill` would be saved and restored on
// every call, not only when it runs.
// A photon handed out as the driver does (two overlapping 8-byte pieces,
// the upper one stored first), or as the compiler copies the packed record.
inline void PlainCopy(qv::_CountingPhoton* out, const qv::_CountingPhoton* p) { *out = *p; }

template <auto Refill, auto HandOut = &qv::zpn_hand_out_photon>
[[gnu::noinline]] int16_t OnePhotonPastTheTable(uint16_t h, qv::_CountingPhoton* out) {
  if (h >= 32 || !out) return -13;
  OnePhotonCursor& c = g_one_photon_table[h];
  while (c.next >= c.end)
    if (!Refill(c)) return -1;
  const qv::_CountingPhoton* next = c.next;
  c.next = next + 1;
  HandOut(out, next);
  return 0;
}

// The call itself, over the table, in the driver's form: `Refill` puts the
// next photons in the cursor when it has none left.
template <auto Refill, auto HandOut = &qv::zpn_hand_out_photon>
[[gnu::always_inline]] inline int16_t OnePhotonFrom(int16_t handle, qv::_CountingPhoton* out) {
  const uint16_t h = uint16_t(handle);
  if (h < 32) [[likely]] {
    OnePhotonCursor& c = g_one_photon_table[h];
    const qv::_CountingPhoton* next = c.next;
    if (next < c.end && out) [[likely]] {
      c.next = next + 1;
      HandOut(out, next);
      return 0;
    }
  }
  return OnePhotonPastTheTable<Refill, HandOut>(h, out);
}

// "Decoded ahead" again: nothing to do here.
inline bool FromTheFirst(OnePhotonCursor& c) {
  c.next = g_one_photon_first;
  return true;
}

// The call and its callers start on a 64-byte line, so that the least a
// call costs is measured at its least (the driver's own call lies where the
// compiler puts it: the line gains it less than the spread of the rounds,
// see bench_photon_stream).
[[gnu::noinline, gnu::aligned(64)]] inline int16_t OnePhoton(int16_t handle,
                                                             qv::_CountingPhoton* out) {
  return OnePhotonFrom<&FromTheFirst>(handle, out);
}

// The same call without the devices, one at a time, to show what each
// gains in the same run: where the compiler puts it (16-byte alignment),
// and with the record copied by the compiler.
[[gnu::noinline, gnu::aligned(16)]] inline int16_t OnePhotonAnywhere(int16_t handle,
                                                                     qv::_CountingPhoton* out) {
  return OnePhotonFrom<&FromTheFirst>(handle, out);
}
[[gnu::noinline, gnu::aligned(64)]] inline int16_t OnePhotonPlainCopy(int16_t handle,
                                                                      qv::_CountingPhoton* out) {
  return OnePhotonFrom<&FromTheFirst, &PlainCopy>(handle, out);
}

// What every benchmark's checksum adds for a photon: markers and special
// channels nothing, photons their macro time * 3 + channel.
inline uint64_t PhotonSum(const qv::_CountingPhoton& p) {
  return (p.flags & 0xF000) ? 0 : p.mtime * 3 + p.rout_chan;
}

// The caller of a photon-per-call reader: up to `most` calls of Call on the
// handle, until one returns other than 0, each photon used as a program
// would use it; *calls: the photons taken, the result their checksum.
// Every reader measured is called from this one loop, compiled once per
// reader outside the benchmark's other code, so that no reader's caller
// keeps its sum in memory where another's keeps it in a register.
template <auto Call>
[[gnu::noinline, gnu::aligned(64)]] uint64_t SumOfCalls(int16_t handle, uint64_t most,
                                                        uint64_t* calls) {
  qv::_CountingPhoton p{};
  uint64_t sum = 0, n = 0;
  for (; n < most && Call(handle, &p) == 0; ++n) sum += PhotonSum(p);
  *calls = n;
  return sum;
}

// Seconds for n calls of Call (best of `rounds`).
template <auto Call = &OnePhoton>
double OnePhotonCallSeconds(uint64_t n, int rounds = 3) {
  std::vector<qv::_CountingPhoton> ahead(2048);
  for (size_t i = 0; i < ahead.size(); ++i) {
    ahead[i].mtime = i * 977;
    ahead[i].rout_chan = uint16_t(i % 16);
  }
  g_one_photon_first = ahead.data();
  g_one_photon_table[3] = {ahead.data(), ahead.data() + ahead.size()};
  double best = 1e30;
  uint64_t sum = 0, calls = 0;
  for (int r = 0; r < rounds; ++r)
    best = std::min(best, Seconds([&] { sum += SumOfCalls<Call>(3, n, &calls); }));
  benchmark::DoNotOptimize(sum);
  g_one_photon_table[3] = {};
  return best;
}

}  // namespace qvbench
