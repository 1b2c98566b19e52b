// Start and stop conditions of buffered streams: times, channel phases,
// the stopping photon delivered next, and times as stream positions.
#include "photon/zpn_err.h"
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
  const std::vector<uint32_t> w = {Ph(100), Ph(2000), Ph(50, 0, true), Ph(3000), 0xC0000002u, Ph(10)};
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
  const std::vector<uint32_t> t = {(5u << 24) | 10, (2u << 24) | 20, (5u << 24) | 30, (1u << 24) | 40};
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
  ASSERT_EQ(zpn_time_to_position(*g_streams.s[h], 16777216 * 41000e-15 * 2 + 41e-12 * 7, &n, &m), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(m, 7u);
  // No clock: a time gives -14, masks alone are allowed.
  h = Stream({}, 8, 0);
  EXPECT_EQ(ZPN_stream_start_condition(h, 1e-3, 0, 0), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_stream_stop_condition(h, 1e-3, 0, 0), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_stream_start_condition(h, 0, 1, 0), 0);
  EXPECT_EQ(ZPN_stream_stop_condition(h, 0, 0, 1), 0);
}

}  // namespace
