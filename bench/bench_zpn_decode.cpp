// The raw photon record decoders over 10^7 generated records each, with one
// macro-time overflow record per channel in about every thousand records,
// beside a single-core memcpy of the same bytes in the same run.
//
// Measured is the form the photon-stream reader uses for records that lie
// aligned in its buffer: blocks of kZpnDecodeBlock records decoded where
// they lie (a block ahead asked for from memory), and every photon of the
// block then taken from its outputs (here summed). The reader's form for
// records it must copy first (not aligned, or with bits to clear) is shown
// beside it without target.
//
// The summary prints (records/s of the decoder) / (records/s of memcpy), the
// best of eleven rounds each, taken in turn; the target is >= 0.5 (0.55 for
// the 20- and 17-bit decoders on AVX2). Every
// round's sum of the photons is checked against the per-record decoder's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "best_seconds.h"
#include "photon/data/zpn_hard_decode.h"

namespace {

using namespace qv;

constexpr size_t kRecords = 10'000'000;

struct Stream {
  const char* name;
  ZpnRecordDecoder decode;
  std::vector<uint32_t> records;
  ZpnDecodeState init;
  uint64_t checksum = 0;  // the sum of Kept() over the per-record decoder's results
};

// Photons in time order on `channels` channels, with the layout's overflow
// records where the sub-period index wraps.
std::vector<uint32_t> Make20(std::mt19937& rng) {
  std::vector<uint32_t> out;
  out.reserve(kRecords);
  const uint64_t P = 399900, period = 8 * P;
  const uint64_t step = period / 1000;  // ~1000 photons per period
  uint64_t f = 400;
  uint64_t next_ovfl = period;
  uint32_t n = 0;
  while (out.size() < kRecords) {
    f += 1 + rng() % (2 * step);
    while (f >= next_ovfl && out.size() < kRecords) {
      ++n;
      for (uint32_t c = 0; c < 4 && out.size() < kRecords; ++c)
        out.push_back(c << 24 | ((n % 2) ? 1u : 2u) << 20 | 0xFFFFF);
      next_ovfl += period;
    }
    const uint32_t c = rng() % 4;
    out.push_back(c << 24 | static_cast<uint32_t>((f / P) % 16) << 20 |
                  static_cast<uint32_t>(f % P));
  }
  out.resize(kRecords);
  return out;
}

std::vector<uint32_t> Make17(std::mt19937& rng) {
  std::vector<uint32_t> out;
  out.reserve(kRecords);
  const uint64_t P = 77760, period = 128 * P;
  const uint64_t step = period / 1000;
  uint64_t f = 10000;
  uint64_t next_ovfl = period;
  uint32_t n = 0;
  while (out.size() < kRecords) {
    f += 1 + rng() % (2 * step);
    if (f >= next_ovfl) {
      ++n;
      out.push_back((n % 2) ? 0x0101FFFFu : 0x0001FFFFu);
      next_ovfl += period;
    }
    const uint32_t c = rng() % 8;
    out.push_back(c << 25 | static_cast<uint32_t>((f / P) % 256) << 17 |
                  static_cast<uint32_t>(f % P));
  }
  out.resize(kRecords);
  return out;
}

std::vector<uint32_t> Make24(std::mt19937& rng) {
  std::vector<uint32_t> out;
  out.reserve(kRecords);
  uint64_t t = 0;
  uint32_t upper = 0;
  while (out.size() < kRecords) {
    t += 1 + rng() % 33000;
    if ((t >> 24) != upper) {
      upper = static_cast<uint32_t>(t >> 24);
      out.push_back(0x40000000u | upper);
    }
    out.push_back((rng() % 20) << 24 | static_cast<uint32_t>(t & 0xFFFFFF));
  }
  out.resize(kRecords);
  return out;
}

std::vector<Stream>& Streams() {
  static std::vector<Stream> s = [] {
    std::mt19937 rng(1);
    std::vector<Stream> v;
    ZpnDecodeState s20;
    s20.sub_period = 399900;
    s20.mult = 8 * 399900;
    ZpnDecodeState s17;
    s17.sub_period = 77760;
    s17.mult = 128 * 77760;
    s17.half_res = 1;
    v.push_back({"20-bit", &decode_raw_photon_20bit, Make20(rng), s20});
    v.push_back({"17-bit", &decode_raw_photon_17bit, Make17(rng), s17});
    v.push_back({"24-bit", &decode_raw_photon_24bit, Make24(rng), ZpnDecodeState{}});
    // The ground truth of every run: the per-record decoder over the same
    // records.
    for (Stream& x : v) {
      ZpnDecodeState st = x.init;
      int16_t started = 1;
      uint32_t seen = 0;
      for (const uint32_t w : x.records) {
        uint64_t mt = 0;
        int16_t ch = -1;
        const int16_t r = x.decode(w, &st, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
        x.checksum += (mt + uint64_t(ch)) & (0 - uint64_t(r == 0));
      }
    }
    return v;
  }();
  return s;
}

// The loop the photon-stream reader runs: the records in blocks of
// kZpnDecodeBlock through the block decoder (where `copied`, a copy of the
// records into a block first, as the reader makes of records it cannot
// decode where they lie), then every photon of the block kept (here only
// summed).
using BlockDecoder = void (*)(const uint32_t*, size_t, ZpnDecodeState*, int16_t, uint32_t, uint32_t,
                              int16_t*, uint32_t*, uint32_t, uint32_t, int16_t*, uint64_t*,
                              int16_t*);
// A photon's share of the sum; other records add nothing.
inline uint64_t Kept(int16_t res, uint64_t mt, int16_t ch) {
  return (mt + uint64_t(ch)) & (0 - uint64_t(res == 0));
}
// The sum over a whole block: loops the compiler vectorises, built for
// AVX-512 and AVX2 too where the processor has them. Every output is read:
// the times and channels of the whole block summed, and the results looked
// at sixteen at a time; the few records of a block that are no photon
// (overflow records) are then taken back out of the sums.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] uint64_t SumBlock(const int16_t* res,
                                                                              const uint64_t* mt,
                                                                              const int16_t* ch) {
  uint64_t times = 0;
  uint32_t channels = 0;
  for (size_t k = 0; k < kZpnDecodeBlock; ++k) times += mt[k];
  for (size_t k = 0; k < kZpnDecodeBlock; ++k) channels += uint16_t(ch[k]);
  for (size_t k = 0; k < kZpnDecodeBlock; k += 16) {
    int16_t any = 0;
    for (size_t j = 0; j < 16; ++j) any |= res[k + j];
    if (any == 0) [[likely]]
      continue;
    for (size_t j = k; j < k + 16; ++j) {
      if (res[j] != 0) {
        times -= mt[j];
        channels -= uint16_t(ch[j]);
      }
    }
  }
  return times + channels;
}
uint64_t DecodeAll(const Stream& s, BlockDecoder decode, bool copied) {
  ZpnDecodeState st = s.init;
  int16_t started = 1;
  uint32_t seen = 0;
  uint64_t sum = 0;
  // Aligned as the reader's block and outputs are.
  alignas(64) uint32_t rec[kZpnDecodeBlock];
  alignas(64) int16_t res[kZpnDecodeBlock];
  alignas(64) int16_t ch[kZpnDecodeBlock];
  alignas(64) uint64_t mt[kZpnDecodeBlock];
  const uint32_t* w = s.records.data();
  for (size_t at = 0; at < s.records.size(); at += kZpnDecodeBlock) {
    const size_t m = std::min<size_t>(kZpnDecodeBlock, s.records.size() - at);
    // The block ahead, as the reader asks for it.
    zpn_ask_block_ahead(reinterpret_cast<const uint8_t*>(w + at), (s.records.size() - at) * 4);
    const uint32_t* in = w + at;
    if (copied) {
      // The copy through the C library's memcpy, as for a size the
      // compiler does not know (it would inline a string move for a block
      // of at most 1 KiB, which takes several times as long).
      size_t bytes = m * 4;
      asm("" : "+r"(bytes));
      std::memcpy(rec, in, bytes);
      in = rec;
    }
    decode(in, m, &st, 0, 0, 0, &started, &seen, 0, 0, res, mt, ch);
    if (m == kZpnDecodeBlock) {
      sum += SumBlock(res, mt, ch);
    } else {
      for (size_t k = 0; k < m; ++k) sum += Kept(res[k], mt[k], ch[k]);
    }
  }
  return sum;
}

uint64_t DecodeStream(size_t i, bool copied = false) {
  const Stream& s = Streams()[i];
  switch (i) {
    case 0:
      return DecodeAll(s, &decode_raw_photons_20bit, copied);
    case 1:
      return DecodeAll(s, &decode_raw_photons_17bit, copied);
    default:
      return DecodeAll(s, &decode_raw_photons_24bit, copied);
  }
}

void BM_Decode(benchmark::State& state) {
  const size_t i = static_cast<size_t>(state.range(0));
  state.SetLabel(Streams()[i].name);
  for (auto _ : state) {
    if (DecodeStream(i) != Streams()[i].checksum) state.SkipWithError("checksum");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
void BM_Memcpy(benchmark::State& state) {
  const auto& src = Streams()[0].records;
  std::vector<uint32_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * 4);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

using qvbench::Seconds;

// Rounds of memcpy and decoding taken in turn, so that both see the same
// state of the machine; the best of each is compared.
void Summary() {
  constexpr int kRounds = 11;
  const auto& src = Streams()[0].records;
  std::vector<uint32_t> dst(src.size());
  const auto copy = [&] {
    std::memcpy(dst.data(), src.data(), src.size() * 4);
    benchmark::ClobberMemory();
  };
  // Every vector width the processor has, forced in turn (a later machine
  // may have only AVX2), then the fastest again.
  const int best = zpn_decode_block_path(kZpnBlockAvx512);
  static const char* const kPathName[] = {"record by record", "AVX2", "AVX-512"};
  for (int path = kZpnBlockAvx2; path <= best; ++path) {
    zpn_decode_block_path(path);
    std::printf("\ndecoder records/s / memcpy records/s, %s (target >= %s):\n", kPathName[path],
                path == kZpnBlockAvx2 ? "0.55 for 20 and 17 bits, 0.5 for 24" : "0.5");
    for (size_t i = 0; i < Streams().size(); ++i) {
      double best_copy = 1e30, best_decode = 1e30, best_copied = 1e30;
      bool same = true;
      for (int r = 0; r < kRounds; ++r) {
        best_copy = std::min(best_copy, Seconds(copy));
        uint64_t sum = 0, sum_copied = 0;
        best_decode = std::min(best_decode, Seconds([&] { sum = DecodeStream(i); }));
        best_copied = std::min(best_copied, Seconds([&] { sum_copied = DecodeStream(i, true); }));
        same = same && sum == Streams()[i].checksum && sum_copied == sum;
      }
      const double ratio = best_copy / best_decode;
      // AVX2 is what most machines have: its 20- and 17-bit loops keep a
      // margin over 0.5.
      const double target =
          path == kZpnBlockAvx2 && Streams()[i].decode != &decode_raw_photon_24bit ? 0.55 : 0.5;
      std::printf("  %s  %.3f  %s  checksum %s   (the blocks copied first: %.3f, no target)\n",
                  Streams()[i].name, ratio, qvbench::Verdict(ratio, target), same ? "ok" : "WRONG",
                  best_copy / best_copied);
    }
  }
  zpn_decode_block_path(best);
}

}  // namespace

int main(int argc, char** argv) {
  qvbench::RunThenSummary(&argc, argv, Summary);
  return 0;
}
