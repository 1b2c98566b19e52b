// The side-by-side loops of the plain FIFO records, at every width the
// processor has (eight and sixteen records at a time): with the record
// decoder finishing what a loop leaves, the photons, the overflow count and
// the last macro time are those of the record decoder alone, and nothing is
// written past the records given. Cases: overflow counts at the edges of the
// loops' forms (macro times below and above 2^40, the 32-bit wrap), every
// placement of the array on a cache line, records that are not plain
// anywhere in a group, and lengths around the group sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "photon/data/zpn_hard_decode.h"
#include "photon/data/zpn_stream_simd.h"

namespace {

using namespace qv;

struct Format {
  const char* name;
  uint32_t record_bytes, range;
  uint64_t (*loop)(const uint8_t*, uint64_t, uint32_t*, uint32_t*, uint32_t, _CountingPhoton*);
};

void Put(_CountingPhoton* o, uint64_t mt, uint32_t micro, uint32_t chan) {
  _CountingPhoton p{};
  p.mtime = mt;
  p.micro_time = uint16_t(micro);
  p.rout_chan = uint16_t(chan);
  std::memcpy(static_cast<void*>(o), &p, sizeof p);
}

// The record decoder's plain records: from record k while they are plain.
uint64_t Records(const Format& f, const uint8_t* r, uint64_t k, uint64_t m, uint32_t* upper,
                 uint32_t* lower, _CountingPhoton* o) {
  for (; k < m; ++k) {
    const uint8_t* p = r + f.record_bytes * k;
    if (f.record_bytes == 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      if (w & 0xA0000000u) break;
      *upper += (w >> 30) & 1;
      *lower = w & 0xFFF;
      Put(o + k, uint64_t{*upper} * f.range + *lower, 4095 - ((w >> 16) & 0xFFF),
          ((w >> 12) & 0xF) | ((w >> 24) & 0x10));
    } else {
      uint16_t w[3];
      std::memcpy(w, p, 6);
      if (w[0] & 0x5000) break;
      *upper += (w[0] >> 13) & 1;
      *lower = uint32_t(w[1] & 0xFF) << 16 | w[2];
      Put(o + k, uint64_t{*upper} * f.range + *lower, 4095 - (w[0] & 0xFFF), w[1] >> 8);
    }
  }
  return k;
}

// Plain records with an overflow on about one in eight (every one in the
// dense runs), and one record that is not plain at `odd` (none if past m).
std::vector<uint8_t> Plain(const Format& f, uint64_t m, uint64_t odd, std::mt19937& rng) {
  std::vector<uint8_t> b(f.record_bytes * (m + 1));
  for (uint64_t k = 0; k <= m; ++k) {
    const bool ovfl = (k / 64) % 5 == 4 || rng() % 8 == 0;
    uint8_t* p = &b[f.record_bytes * k];
    if (f.record_bytes == 4) {
      uint32_t w = uint32_t(rng()) & 0x1FFFFFFFu;
      if (ovfl) w |= 0x40000000u;
      if (k == odd) w |= (rng() & 1) ? 0x80000000u : 0x20000000u;
      std::memcpy(p, &w, 4);
    } else {
      uint16_t w[3] = {uint16_t(rng() & 0x0FFF), uint16_t(rng()), uint16_t(rng())};
      if (ovfl) w[0] |= 0x2000;
      if (k == odd) w[0] |= (rng() & 1) ? 0x1000 : 0x4000;
      std::memcpy(p, w, 6);
    }
  }
  return b;
}

TEST(ZpnStreamSimd, EveryWidthGivesTheRecordDecodersPhotons) {
  const Format formats[] = {{"fifo type 4", 4, 4096, zpn_plain32_x8},
                            {"fifo type 2", 6, 1u << 24, zpn_plain48_x8}};
  // Overflow counts where the loops change form: macro times reaching 2^40
  // (2^28 overflows of type 4, 2^16 of type 2) and the 32-bit wrap.
  const uint32_t uppers[] = {0,
                             7,
                             (1u << 16) - 300,
                             (1u << 16) - 5,
                             (1u << 28) - 300,
                             (1u << 28) - 5,
                             0xFFFFFFFFu - 700,
                             0xFFFFFFFFu - 3};
  const uint64_t lengths[] = {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 200, 4096 + 37, 9000};
  const int best = zpn_decode_block_path(kZpnBlockAvx512);
  std::vector<int> widths;
  for (const int path : {kZpnBlockAvx2, kZpnBlockAvx512}) {
    if (path > best) continue;
    zpn_decode_block_path(path);
    if (zpn_stream_lanes() != 0 && (widths.empty() || widths.back() != zpn_stream_lanes()))
      widths.push_back(zpn_stream_lanes());
  }
  if (best >= kZpnBlockAvx512 && __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("avx512cd")) {
    ASSERT_FALSE(widths.empty());
    EXPECT_EQ(widths.back(), 16);
  }
  std::mt19937 rng(7);
  constexpr size_t kGuard = 40;
  for (const Format& f : formats) {
    for (const int width : widths) {
      zpn_decode_block_path(width == 16 ? kZpnBlockAvx512 : kZpnBlockAvx2);
      ASSERT_EQ(zpn_stream_lanes(), width);
      uint64_t vector_records = 0;
      for (const uint32_t upper0 : uppers) {
        for (const uint64_t m : lengths) {
          // Every placement of the first photon on a line (m large enough
          // for the lines to matter), a record that is not plain anywhere.
          for (size_t shift = 0; shift<32; shift += m> 300 ? 1 : 7) {
            const uint64_t odd = rng() % 3 == 0 ? m + 1 : rng() % m;
            SCOPED_TRACE(testing::Message() << f.name << " width " << width << " upper " << upper0
                                            << " m " << m << " shift " << shift << " odd " << odd);
            const std::vector<uint8_t> rec = Plain(f, m, odd, rng);
            std::vector<_CountingPhoton> got(shift + m + kGuard), want(shift + m + kGuard);
            std::memset(static_cast<void*>(got.data()), 0xA5, got.size() * sizeof got[0]);
            std::memset(static_cast<void*>(want.data()), 0xA5, want.size() * sizeof want[0]);
            uint32_t up_g = upper0, lo_g = 99, up_w = upper0, lo_w = 99;
            const uint64_t k = f.loop(rec.data(), m, &up_g, &lo_g, f.range, got.data() + shift);
            ASSERT_LE(k, m);
            vector_records += k;
            // Nothing past the records given.
            const auto* tail = reinterpret_cast<const uint8_t*>(got.data() + shift + m);
            for (size_t i = 0; i < kGuard * sizeof got[0]; ++i) ASSERT_EQ(tail[i], 0xA5);
            const uint64_t end_g = Records(f, rec.data(), k, m, &up_g, &lo_g, got.data() + shift);
            const uint64_t end_w = Records(f, rec.data(), 0, m, &up_w, &lo_w, want.data() + shift);
            EXPECT_EQ(end_g, end_w);
            EXPECT_EQ(up_g, up_w);
            EXPECT_EQ(lo_g, lo_w);
            // The photons decoded, and nothing before them; the slots past
            // them (up to the records given) are scratch.
            ASSERT_EQ(std::memcmp(got.data(), want.data(), (shift + end_w) * sizeof got[0]), 0);
          }
        }
      }
      EXPECT_GT(vector_records, 100000u) << "the loops took too few records to be tested";
    }
  }
  zpn_decode_block_path(best);
}

}  // namespace
