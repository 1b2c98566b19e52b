// The FIFO reader's record handling: leading records, invalid words, merged
// overflows and markers, and that nothing is lost however the caller's
// capacity cuts the stream.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "photon/data/zpn_fifo_records.h"
#include "zpn_fifo_model.h"

namespace {

using qv::ZpnFifoHandling;
using zpntest::FifoModel;
using zpntest::Normalised;
using zpntest::Records;

std::vector<uint32_t> HandleAll(const std::vector<uint32_t>& in, int16_t skip,
                                const ZpnFifoHandling& how, uint32_t cap) {
  std::vector<uint16_t> out(cap);
  const auto r = qv::zpn_fifo_handle_records(in.data(), static_cast<uint32_t>(in.size()),
                                             out.data(), cap, &skip, how);
  out.resize(r.stored);
  return Records(out);
}

TEST(ZpnFifoRecords, MergingAndMarkers) {
  const ZpnFifoHandling merged{};
  ZpnFifoHandling raw;
  raw.merge = false;
  ZpnFifoHandling markers;
  markers.markers = true;
  struct Row {
    const char* what;
    std::vector<uint32_t> in;
    ZpnFifoHandling how;
    std::vector<uint32_t> out;
  } rows[] = {
      {"three overflows and a photon",
       {0xC0000001, 0xC0000001, 0xC0000001, 0x00012345},
       merged,
       {0xC0000003, 0x00012345}},
      {"raw: unchanged",
       {0xC0000001, 0xC0000001, 0xC0000001, 0x00012345},
       raw,
       {0xC0000001, 0xC0000001, 0xC0000001, 0x00012345}},
      {"marker after two overflows",
       {0xC0000001, 0xC0000007, 0xD0003000, 0x00000010},
       markers,
       {0xC0000002, 0xD0003000, 0x00000010}},
      {"without markers the marker bit is an overflow",
       {0xC0000001, 0xD0003000},
       merged,
       {0xC0000002}},
      {"bits 31..29 of 111 are no overflow; the run at the end is stored",
       {0x00000010, 0xC0000001, 0xE0000001, 0xC0000005, 0xC0000001},
       merged,
       {0x00000010, 0xC0000001, 0xE0000001, 0xC0000002}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(HandleAll(row.in, 0, row.how, 64), row.out);
  }
}

TEST(ZpnFifoRecords, LeadingAndInvalidRecords) {
  ZpnFifoHandling port;
  port.drop_bit28 = true;
  ZpnFifoHandling pair = port;
  pair.skip_all = true;
  // Empty leading records go while the skip count lasts; every record
  // examined counts.
  int16_t skip = 3;
  std::vector<uint32_t> in = {0x00000000, 0x00001234, 0x0000F000, 0x00000000};
  std::vector<uint16_t> out(16);
  auto r = qv::zpn_fifo_handle_records(in.data(), 4, out.data(), 16, &skip, ZpnFifoHandling{});
  EXPECT_EQ(skip, 0);
  EXPECT_EQ(Records({out.begin(), out.begin() + r.stored}),
            (std::vector<uint32_t>{0x00001234, 0x00000000}));
  // The 32-bit port drops words with bit 28 and reports the last one.
  skip = 0;
  in = {0x00001234, 0x10000000, 0x10000000};
  r = qv::zpn_fifo_handle_records(in.data(), 3, out.data(), 16, &skip, port);
  EXPECT_EQ(r.stored, 2u);
  EXPECT_TRUE(r.last_bit28);
  // The pair port drops its leading records whatever they hold.
  skip = 2;
  in = {0x00001234, 0x00005678, 0x00009ABC};
  EXPECT_EQ(HandleAll(in, 2, pair, 16), (std::vector<uint32_t>{0x00009ABC}));
}

TEST(ZpnFifoRecords, FullBufferLeavesTheRestUnread) {
  // Room for two records: a photon and the merged count of the run after it
  // do not both fit with the next photon, so the run stays unread.
  std::vector<uint32_t> in = {0x00000001, 0xC0000001, 0xC0000001, 0x00000002};
  std::vector<uint16_t> out(4);
  int16_t skip = 0;
  auto r = qv::zpn_fifo_handle_records(in.data(), 4, out.data(), 4, &skip, ZpnFifoHandling{});
  EXPECT_TRUE(r.full);
  EXPECT_EQ(r.stored, 4u);
  EXPECT_EQ(r.consumed, 3u);  // the run is stored at the end
  EXPECT_EQ(Records(out), (std::vector<uint32_t>{0x00000001, 0xC0000002}));
  // Room for one record only: the run's count cannot follow the photon.
  std::vector<uint16_t> one(3);
  r = qv::zpn_fifo_handle_records(in.data(), 4, one.data(), 3, &skip, ZpnFifoHandling{});
  EXPECT_EQ(r.stored, 2u);
  EXPECT_EQ(r.consumed, 1u);
  // The skip count given back with the records.
  skip = 3;
  r = qv::zpn_fifo_handle_records(in.data(), 4, one.data(), 3, &skip, ZpnFifoHandling{});
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_EQ(skip, 2);
}

// Random streams read with random capacities and chunks: dense ones with
// small calls (every record rule at every boundary), and sparse ones (single
// overflows, now and then a run, a marker or an invalid word among many
// photons) with calls large enough for the runs of plain records to go by
// in groups. Each vector width the processor has gives the same output.
TEST(ZpnFifoRecords, RandomCapacitiesLoseNothing) {
  struct Mode {
    const char* name;
    bool sparse;
    uint32_t max_cap;
    int max_records;
  };
  const Mode modes[] = {{"dense", false, 40, 2000}, {"sparse", true, 3000, 6000}};
  const int widths[] = {512, 256, 128, 0};
  const int width_before = qv::zpn_fifo_records_vectors(128);
  for (const int width : widths) {
    qv::zpn_fifo_records_vectors(width);
    if (qv::zpn_fifo_records_vectors(width) != width) continue;  // no such vectors here
    for (const Mode& mode : modes) {
      std::mt19937 rng(11);
      for (int round = 0; round < 60; ++round) {
        ZpnFifoHandling how;
        how.merge = rng() % 4 != 0;
        how.markers = rng() % 2;
        how.drop_bit28 = rng() % 3 == 0;
        how.skip_all = rng() % 4 == 0;
        std::vector<uint32_t> in;
        const int n = 1 + static_cast<int>(rng() % mode.max_records);
        for (int i = 0; i < n; ++i) {
          const uint32_t kind = mode.sparse ? (rng() % 64 < 8 ? rng() % 4 : 4) : rng() % 8;
          switch (kind) {
            case 0:
            case 1:
              in.push_back(0xC0000000u | (rng() & 0x0FFFFFFF));
              break;  // overflow
            case 2:
              in.push_back(0xD0000000u | (rng() & 0xF000));
              break;  // marker
            case 3:
              in.push_back(rng() % 3 ? 0 : 0x10000000u);
              break;  // empty / invalid
            default:
              in.push_back(rng() & 0x3FFFFFFF);
              break;  // photon
          }
          // Sparse streams: now and then a run of overflows.
          if (mode.sparse && kind < 2 && rng() % 8 == 0)
            for (uint32_t k = rng() % 20; k > 0; --k) in.push_back(0xC0000000u | (rng() & 0xFFF));
        }
        const int16_t skip0 = static_cast<int16_t>(rng() % 6);
        int16_t skip = skip0;
        std::vector<uint16_t> all;
        size_t pos = 0;
        int guard = 0;
        while (pos < in.size()) {
          ASSERT_LT(++guard, 100000);
          const uint32_t cap = 1 + rng() % mode.max_cap;
          // Guard words after the room show a store past it.
          std::vector<uint16_t> out(cap + 2, 0xEEEE);
          const uint32_t left = static_cast<uint32_t>(in.size() - pos);
          const uint32_t chunk = 1 + rng() % left;
          const auto r =
              qv::zpn_fifo_handle_records(in.data() + pos, chunk, out.data(), cap, &skip, how);
          ASSERT_LE(r.stored, cap & ~1u);
          ASSERT_LE(r.consumed, chunk);
          ASSERT_EQ(r.full, r.consumed < chunk);
          if (cap >= 4) {
            ASSERT_GT(r.consumed, 0u);  // room for a count and a record: progress
          }
          for (uint32_t i = r.stored; i < cap + 2; ++i)
            ASSERT_EQ(out[i], 0xEEEE) << "stored past the records";
          all.insert(all.end(), out.begin(), out.begin() + r.stored);
          pos += r.consumed;
        }
        EXPECT_EQ(Normalised(Records(all), how.merge),
                  Normalised(FifoModel(in, skip0, how), how.merge))
            << mode.name << " round " << round << " vectors " << width;
      }
    }
  }
  qv::zpn_fifo_records_vectors(width_before);
}

TEST(ZpnFifoRecords, ThreeWordRecords) {
  const std::vector<uint16_t> in = {0x0001, 0x8102, 0x0003,  // leading: dropped
                                    0x8004, 0x0005, 0x0006,  // invalid
                                    0x0007, 0x8108, 0x0009,  // stored, bit 15 cleared
                                    0x000A, 0x000B, 0x000C};
  std::vector<uint16_t> out(5);
  int16_t skip = 1;
  auto r = qv::zpn_fifo_handle_triples(in.data(), 4, out.data(), 5, &skip);
  EXPECT_EQ(r.stored, 3u);
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_TRUE(r.full);
  EXPECT_EQ(out[0], 0x0007);
  EXPECT_EQ(out[1], 0x0108);
  EXPECT_EQ(skip, 0);
}

}  // namespace
