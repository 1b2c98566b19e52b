// Test-side encoder of raw two-TDC records: turns known photons (time in TDC
// ticks, channel of the TDC) into the raw records a module writes, with
// period boundaries, gaps and fillers, and keeps the times the conversion
// must give back as ground truth. Shared by the conversion's tests, fuzz
// replay and benchmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace yrdtest {

inline constexpr uint32_t kSub8 = 77760;
inline constexpr uint64_t kRange8 = kSub8 * 128;
inline constexpr uint32_t kSub10 = 399900;
inline constexpr uint64_t kRange10 = uint64_t{kSub10} * 8;

struct RawPhoton {
  uint64_t t = 0;      // ticks from the start of the data (before the start offset)
  int ch = 0;          // channel of the TDC (type 8: 0..7, type 10: 0..15)
  bool gap = false;    // a gap record comes before this photon
  bool fillers = false;  // filler records come before this photon
};

// Raw type-8 records of photons sorted by time (all at full resolution),
// one photon after the other. Photons late in a sub-period are now and then
// written as the early part of the next sub-period, as the TDC does.
class Encoder8 {
 public:
  explicit Encoder8(uint32_t seed = 1) : rng_(seed) {}
  void Add(const RawPhoton& p, std::vector<uint32_t>* w) {
    const uint64_t n = p.t / kRange8;
    const uint64_t m = p.t % kRange8;
    while (period_ < n) {
      w->push_back(0x0101FFFF);  // period boundary of the first kind
      ++period_;
    }
    if (p.fillers) {
      w->push_back(0x0FFFFFFF);
      w->push_back(0x0FFFFFFF);
    }
    if (p.gap) w->push_back(0x0F01FFFF);
    const uint32_t s = static_cast<uint32_t>(m / kSub8);
    const uint32_t within = static_cast<uint32_t>(m % kSub8);
    const uint32_t half = n >= 1 ? 0x80 : 0;
    uint32_t idx, t;
    if (within >= kSub8 - 10000 && s < 127 && (rng_() & 1)) {
      idx = half | (s + 1);
      t = within - (kSub8 - 10000);
    } else {
      idx = half | s;
      t = within + 10000;
    }
    w->push_back(static_cast<uint32_t>(p.ch & 7) << 25 | idx << 17 | t);
  }

 private:
  std::minstd_rand rng_;
  uint64_t period_ = 0;
};

inline std::vector<uint32_t> Encode8(const std::vector<RawPhoton>& photons, uint32_t seed = 1) {
  Encoder8 enc(seed);
  std::vector<uint32_t> w;
  for (const RawPhoton& p : photons) enc.Add(p, &w);
  return w;
}

// Raw type-10 records of photons sorted by time: each channel counts its own
// periods.
inline std::vector<uint32_t> Encode10(const std::vector<RawPhoton>& photons) {
  std::vector<uint32_t> w;
  uint64_t period[16] = {};
  for (const RawPhoton& p : photons) {
    const int c = p.ch & 15;
    const uint64_t n = p.t / kRange10;
    const uint64_t m = p.t % kRange10;
    while (period[c] < n) {
      w.push_back(static_cast<uint32_t>(c) << 24 | 0x1FFFFF);  // boundary, state 1
      ++period[c];
    }
    if (p.gap) w.push_back(0x0F0FFFFF);
    const uint32_t s = static_cast<uint32_t>(m / kSub10);
    const uint32_t within = static_cast<uint32_t>(m % kSub10);
    const uint32_t q = s | (n >= 1 ? 8u : 0u);
    w.push_back(static_cast<uint32_t>(c) << 24 | q << 20 | (within + 400));
  }
  return w;
}

// Photons with strictly rising times: gaps drawn around mean_step ticks,
// times of the given parity (so two TDCs never share a time), channels from
// 0 to channels - 1.
inline std::vector<RawPhoton> MakePhotons(size_t count, int channels, uint64_t mean_step,
                                          int parity, uint32_t seed, uint64_t start = 0) {
  std::mt19937_64 rng(seed);
  std::exponential_distribution<double> step(1.0 / static_cast<double>(mean_step));
  std::vector<RawPhoton> out;
  out.reserve(count);
  uint64_t t = start;
  for (size_t i = 0; i < count; ++i) {
    t += 2 + 2 * static_cast<uint64_t>(step(rng) / 2);
    RawPhoton p;
    p.t = (t & ~uint64_t{1}) | static_cast<uint64_t>(parity & 1);
    p.ch = static_cast<int>(rng() % static_cast<uint64_t>(channels));
    out.push_back(p);
  }
  return out;
}

// Writes header words and records as little-endian 32-bit words.
inline bool WriteWords(const std::string& path, const std::vector<uint32_t>& header,
                       const std::vector<uint32_t>& records) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(4 * (header.size() + records.size()));
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (uint32_t v : header) put(v);
  for (uint32_t v : records) put(v);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace yrdtest
