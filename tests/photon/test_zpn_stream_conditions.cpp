// Start and stop conditions of buffered streams: times, channel phases,
// the stopping photon delivered next, and times as stream positions.
#include <cstring>

#include "photon/core/zpn_err.h"
#include "photon/data/zpn_hard_decode.h"
#include "tests/photon/test_yrd_convert_encoder.h"
#include "zpn_stream_util.h"

namespace {

using namespace qv;
using zpnstream::put32;

class ZpnStreamConditions : public zpnstream::StreamFixture {
 protected:
  // A type-4 stream (25 ns clock: 102.4 us per overflow) holding words.
  int16_t Stream(const std::vector<uint32_t>& words, int16_t fifo = 4, uint32_t clock = 250,
                 int16_t type = 0) {
    const int16_t h = ZPN_init_buf_stream(fifo, type, 0x3F, clock, 0);
    EXPECT_GE(h, 0);
    std::vector<uint8_t> b;
    for (uint32_t w : words) put32(b, w);
    if (!b.empty()) {
      EXPECT_EQ(ZPN_add_data_to_stream(h, b.data(), uint32_t(b.size())), 0);
    }
    return h;
  }
  static std::vector<uint64_t> Get(int16_t h, int16_t* r, int32_t want = 100) {
    std::vector<_CountingPhoton> p(static_cast<size_t>(want));
    int32_t n = want;
    *r = ZPN_get_photons_from_stream(h, p.data(), &n);
    std::vector<uint64_t> t;
    for (int32_t k = 0; k < n; ++k) t.push_back(uint64_t{p[size_t(k)].mtime});
    return t;
  }
  static uint32_t Ph(uint32_t mt, uint32_t ch = 0, bool mtov = false) {
    return (mtov ? 0x40000000u : 0) | (ch << 12) | mt;
  }
};

TEST_F(ZpnStreamConditions, StartAndStopTimes) {
  const std::vector<uint32_t> w = {Ph(100),  Ph(2000),    Ph(50, 0, true),
                                   Ph(3000), 0xC0000002u, Ph(10)};
  // Photons at 100, 2000, 4096+50, 4096+3000, 3*4096+10.
  int16_t r = 0;
  int16_t h = Stream(w);
  ASSERT_EQ(ZPN_stream_start_condition(h, 1.0, 0, 0), 0);
  EXPECT_TRUE(Get(h, &r).empty());
  EXPECT_EQ(r, kZpnNoStart);
  // Start at 4096+40 ticks: the first photon at or after it.
  h = Stream(w);
  ASSERT_EQ(ZPN_stream_start_condition(h, (4096 + 40) * 25e-9, 0, 0), 0);
  EXPECT_EQ(Get(h, &r), (std::vector<uint64_t>{4096 + 50, 4096 + 3000, 3 * 4096 + 10}));
  EXPECT_EQ(r, 2);
  EXPECT_EQ(Info(h).start_found, 1);
  // A start time behind the reader leaves the start in force.
  ASSERT_EQ(ZPN_stream_start_condition(h, 1e-6, 0, 0), 0);
  EXPECT_EQ(Info(h).start_found, 1);
  // Stop at 4096+40: the photon that meets it (with its overflow) comes next.
  h = Stream(w);
  ASSERT_EQ(ZPN_stream_stop_condition(h, (4096 + 40) * 25e-9, 0, 0), 0);
  EXPECT_EQ(Get(h, &r), (std::vector<uint64_t>{100, 2000}));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(Info(h).stop_found, 1);
  EXPECT_EQ(Get(h, &r), (std::vector<uint64_t>{4096 + 50, 4096 + 3000, 3 * 4096 + 10}));
  EXPECT_EQ(r, 2);
  // A stop met on an overflow record takes the overflow back.
  h = Stream(w);
  ASSERT_EQ(ZPN_stream_stop_condition(h, (2 * 4096 + 5) * 25e-9, 0, 0), 0);
  EXPECT_EQ(Get(h, &r).size(), 4u);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(Get(h, &r), (std::vector<uint64_t>{3 * 4096 + 10}));
  // A stop that the data never reach: -54 at their end.
  h = Stream(w);
  ASSERT_EQ(ZPN_stream_stop_condition(h, 5.0, 0, 0), 0);
  EXPECT_EQ(Get(h, &r).size(), 5u);
  EXPECT_EQ(r, kZpnNoStop);
  // Conditions on file streams and bad handles.
  Write("f.zpn", {0, 0, 0, 0});
  const int16_t f = ZPN_init_phot_stream(4, Path("f.zpn").c_str(), 0, 0, 1);
  EXPECT_EQ(ZPN_stream_start_condition(f, 0, 0, 0), kZpnStreamKind);
  EXPECT_EQ(ZPN_stream_stop_condition(f, 0, 0, 0), kZpnStreamKind);
  EXPECT_EQ(ZPN_stream_stop_condition(31, 0, 0, 0), ZPN_WRONG_PAR1);
}

TEST_F(ZpnStreamConditions, ChannelPhases) {
  const std::vector<uint32_t> w = {Ph(10, 1), Ph(20, 3), Ph(30, 2), Ph(40, 1), Ph(50, 3)};
  int16_t r = 0;
  // Any of channel 3: the first photon of channel 3 starts.
  int16_t h = Stream(w);
  ASSERT_EQ(ZPN_stream_start_condition(h, 0, 1u << 3, 0), 0);
  EXPECT_EQ(Get(h, &r), (std::vector<uint64_t>{20, 30, 40, 50}));
  // All of channels 1 and 2.
  h = Stream(w);
  ASSERT_EQ(ZPN_stream_start_condition(h, 0, 0, 0x6), 0);
  EXPECT_EQ(Get(h, &r), (std::vector<uint64_t>{30, 40, 50}));
  // Stop once channels 2 and 3 were both seen: at 30, delivered next.
  h = Stream(w);
  ASSERT_EQ(ZPN_stream_stop_condition(h, 0, 0, 0xC), 0);
  EXPECT_EQ(Get(h, &r), (std::vector<uint64_t>{10, 20}));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(Get(h, &r), (std::vector<uint64_t>{30, 40, 50}));
  EXPECT_EQ(r, 2);
  // Two-TDC data: the record that meets the start time is passed over when
  // the channel phase begins.
  const std::vector<uint32_t> t = {(5u << 24) | 10, (2u << 24) | 20, (5u << 24) | 30,
                                   (1u << 24) | 40};
  h = Stream(t, 8, 41000);
  ASSERT_EQ(ZPN_stream_start_condition(h, 0, 1u << 5, 0), 0);
  EXPECT_EQ(Get(h, &r), (std::vector<uint64_t>{30, 40}));
}

TEST_F(ZpnStreamConditions, TimeToPosition) {
  uint32_t n = 0, m = 0;
  int16_t h = Stream({});
  ASSERT_EQ(zpn_time_to_position(*g_streams.s[h], 1.5e-4, &n, &m), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(m, 1904u);
  // Raw 17-bit two-TDC data: whole 6.4 us sub-periods, then the clock.
  h = Stream({}, 8, 82305, 0x400);
  ASSERT_EQ(zpn_time_to_position(*g_streams.s[h], 0.0008192 + 2 * 6.4e-6 + 1e-9, &n, &m), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_NEAR(double(m), 2 * 77760 + 1e-9 / 82305e-15, 1.0);
  // Raw 20-bit: 10 us sub-periods.
  h = Stream({}, 10, 25000, 0x400);
  ASSERT_EQ(zpn_time_to_position(*g_streams.s[h], 8e-5 + 3e-5 + 1e-9, &n, &m), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_NEAR(double(m), 3 * 399900 + 40, 1.0);
  // Converted two-TDC data: 2^24 clocks per overflow.
  h = Stream({}, 8, 41000);
  ASSERT_EQ(zpn_time_to_position(*g_streams.s[h], 16777216 * 41000e-15 * 2 + 41e-12 * 7, &n, &m),
            0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(m, 7u);
  // No clock: a time gives -14, masks alone are allowed.
  h = Stream({}, 8, 0);
  EXPECT_EQ(ZPN_stream_start_condition(h, 1e-3, 0, 0), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_stream_stop_condition(h, 1e-3, 0, 0), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_stream_start_condition(h, 0, 1, 0), 0);
  EXPECT_EQ(ZPN_stream_stop_condition(h, 0, 0, 1), 0);
}

// What a stream with conditions gives, read in batches of changing size until
// the data end: every photon's bytes, every return code and count, and the
// counters at the end.
struct CondRun {
  std::vector<uint8_t> photons;
  std::vector<int32_t> codes;
  std::vector<uint64_t> counters;
  bool operator==(const CondRun&) const = default;
};

// Records in one of three formats with overflows at a realistic density, a
// few overflow records carrying counts, gaps, invalid photons and markers.
std::vector<uint8_t> CondData(int fifo, bool raw, uint32_t seed, uint64_t* overflows) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b;
  if (raw) {
    // Raw two-TDC records as the module writes them, about 13 photons a period.
    const uint64_t range = fifo == 8 ? yrdtest::kRange8 : yrdtest::kRange10;
    const std::vector<yrdtest::RawPhoton> p =
        yrdtest::MakePhotons(30000, fifo == 8 ? 8 : 16, range / 13, 0, seed);
    for (uint32_t w : fifo == 8 ? yrdtest::Encode8(p, seed) : yrdtest::Encode10(p)) put32(b, w);
    *overflows = p.back().t / range;
    return b;
  }
  uint64_t ovfl = 0;
  uint32_t conv_n = 0;
  for (int k = 0; k < 30000; ++k) {
    const uint32_t x = rng(), kind = rng() % 100, t = rng() & 0xFFF, ch = rng() % 16;
    if (fifo == 2) {
      uint32_t w0 = (rng() & 0xFFF) | ((kind < 8) ? 0x2000u : 0) | ((kind == 50) ? 0x4000u : 0) |
                    ((kind == 60) ? 0x1000u : 0);
      ovfl += (w0 >> 13) & 1;
      const uint32_t v = x & 0xFFFFFF;
      zpnstream::put16(b, w0);
      zpnstream::put16(b, (v >> 16) | (ch << 8));
      zpnstream::put16(b, v & 0xFFFF);
    } else if (fifo == 4) {
      uint32_t w = t | (ch << 12) | ((x & 0xFFF) << 16);
      if (kind < 6)
        w |= 0x40000000u;  // overflow before the photon
      else if (kind < 8)
        w = 0xC0000000u | (1 + rng() % (kind == 6 ? 3 : 40));  // overflows carried
      else if (kind == 8)
        w |= 0x20000000u;  // gap
      else if (kind == 9)
        w |= 0x80000000u;  // invalid
      else if (kind == 10)
        w = 0x90000000u | (ch & 3) << 12 | t;  // marker
      else if (kind == 11)
        w = 0xD0000000u | (ch & 3) << 12 | t;  // marker with an overflow
      if ((w & 0xC0000000u) == 0xC0000000u && !(w & 0x10000000u))
        ovfl += std::max(1u, w & 0x0FFFFFFFu);
      else
        ovfl += (w >> 30) & 1;
      put32(b, w);
    } else {
      uint32_t w = (x & 0xFFFFFF) | (ch << 24);
      if (kind < 5)
        w = 0x40000000u | ++conv_n;
      else if (kind == 5)
        w |= 0x20000000u;
      put32(b, w);
    }
  }
  *overflows = fifo == 8 ? conv_n : ovfl;
  return b;
}

CondRun RunWithConditions(int fifo, int16_t type, uint32_t clock, const std::vector<uint8_t>& data,
                          double start_t, uint32_t start_or, double stop_t, uint32_t stop_and) {
  CondRun run;
  const int16_t h = ZPN_init_buf_stream(int16_t(fifo), type, 0x3F, clock, 0);
  EXPECT_GE(h, 0);
  // In three pieces, so that records also straddle buffers.
  const size_t a = data.size() / 3 + 1, c = 2 * data.size() / 3 + 3;
  EXPECT_EQ(ZPN_add_data_to_stream(h, data.data(), uint32_t(a)), 0);
  EXPECT_EQ(ZPN_add_data_to_stream(h, data.data() + a, uint32_t(c - a)), 0);
  EXPECT_EQ(ZPN_add_data_to_stream(h, data.data() + c, uint32_t(data.size() - c)), 0);
  EXPECT_EQ(ZPN_stream_start_condition(h, start_t, start_or, 0), 0);
  if (stop_t >= 0) {
    EXPECT_EQ(ZPN_stream_stop_condition(h, stop_t, 0, stop_and), 0);
  }
  const int32_t sizes[] = {1, 7, 300, 5000, 64};
  std::vector<_CountingPhoton> out(5000);
  for (int call = 0; call < 2000; ++call) {
    int32_t n = sizes[call % 5];
    const int16_t r = ZPN_get_photons_from_stream(h, out.data(), &n);
    run.codes.push_back(r);
    run.codes.push_back(n);
    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    run.photons.insert(run.photons.end(), p, p + size_t(n) * sizeof(_CountingPhoton));
    if (r == 1 && stop_t >= 0) {
      // Stopped: on with a stop further on.
      EXPECT_EQ(ZPN_stream_stop_condition(h, stop_t * 1.5, 0, 0), 0);
      stop_t = -1;
    } else if (r != 0 && r != 1) {
      break;
    }
  }
  _CountingStreamInfo i{};
  EXPECT_EQ(ZPN_get_phot_stream_info(h, &i), 0);
  run.counters = {i.photon_count,    i.invalid_count,         i.gap_count,
                  i.processed,       uint64_t(i.start_found), uint64_t(i.stop_found),
                  i.marker_count[0], i.marker_count[1],       i.marker_count[2],
                  i.marker_count[3]};
  ZPN_close_phot_stream(h);
  return run;
}

// Before the start and before the stop time, records that cannot reach the
// time are decoded in spans: the photons, codes, stopping points and
// counters are those of the record path.
TEST_F(ZpnStreamConditions, SpansGiveWhatTheRecordPathGives) {
  struct Format {
    int fifo;
    int16_t type;
    uint32_t clock;
  };
  const Format formats[] = {
      {4, 0, 250},   {4, int16_t(kStMarkers), 250}, {2, 0, 250},
      {8, 0, 41000}, {8, int16_t(kStRaw), 82305},   {10, int16_t(kStRaw), 25000}};
  const int best = zpn_decode_block_path(kZpnBlockAvx512);
  for (const Format& f : formats) {
    uint64_t ovfl = 0;
    const std::vector<uint8_t> data =
        CondData(f.fifo, (f.type & kStRaw) != 0, 11u + uint32_t(f.fifo), &ovfl);
    const int16_t probe = ZPN_init_buf_stream(int16_t(f.fifo), f.type, 0x3F, f.clock, 0);
    const double period = g_streams.s[size_t(probe)]->ovfl_period;
    ZPN_close_phot_stream(probe);
    ASSERT_GT(ovfl, 100u);
    struct Case {
      double start, stop;
      uint32_t start_or, stop_and;
    };
    const double span = double(ovfl) * period;
    const Case cases[] = {{0.3 * span, -1, 0, 0},
                          {0.2 * span, 0.6 * span, 0, 0},
                          {0, 0.45 * span, 0, 0},
                          {0.25 * span, 0.5 * span, 1u << 3, 0x6},
                          {2 * span, -1, 0, 0},
                          {0, 3 * span, 0, 0},
                          {period * 1.5, period * 2.5, 0, 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "fifo " << f.fifo << " type " << f.type << " start "
                                      << c.start << " stop " << c.stop);
      zpn_decode_block_path(kZpnBlockRecords);
      const CondRun want =
          RunWithConditions(f.fifo, f.type, f.clock, data, c.start, c.start_or, c.stop, c.stop_and);
      zpn_decode_block_path(best);
      const CondRun got =
          RunWithConditions(f.fifo, f.type, f.clock, data, c.start, c.start_or, c.stop, c.stop_and);
      EXPECT_GE(want.codes.size(), 2u);
      EXPECT_TRUE(got == want) << "photons " << got.photons.size() << " / " << want.photons.size();
    }
  }
  zpn_decode_block_path(best);
}

}  // namespace
