// Simulated FIFO data: records generated from the fake clock and the
// driver's random engine in the layout of each FIFO type.
#include "photon/core/zpn_random.h"
#include "zpn_fifo_model.h"
#include "zpn_test_util.h"

namespace {

using namespace qv;

// Drives ZPN_read_fifo in simulation on the fake clock and checks the 16-bit words it returns. A
// test calls SetUpSim, moves the clock and calls Read: the elapsed time decides the overflow
// records, and sim_pending limits the photons. SetUpSim restarts both the time origin and the
// random sequence, so expected values can be worked out from the clock step alone.
class ZpnFifoSim : public zpntest::ZpnFixture {
 protected:
  void SetUpSim(int type, int16_t fifo_type, int routing = 4) {
    g_zpn.zpn_hardware = static_cast<int16_t>(type);
    BringUp(0, type);
    auto& p = Priv(0);
    p.fifo_type = fifo_type;
    p.meas_active = 1;
    p.fifo_end_state = 0;
    p.routing_channels = routing;
    p.sim_pending = 1000;
    // Simulated time counts from here, so the whole of the next clock step is elapsed time for the
    // first read.
    g_zpn.sim_time_origin[0] = g_zpn.sim_time_origin[32] = Timer();
    g_zpn.stop_time[0] = Timer();
    if (g_zpn.zpndata[0]) g_zpn.zpndata[0]->mem_bank = 2 | 4;
    // Reseeding makes each set-up start the same random sequence; SameSeedSameRecords depends on
    // it.
    zpn_random_seed();
  }
  std::vector<uint16_t> Read(uint32_t cap, int16_t mod = 0) {
    std::vector<uint16_t> buf(cap);
    // The count is in 16-bit words and goes both ways: capacity in, words delivered out.
    uint32_t n = cap;
    EXPECT_EQ(ZPN_read_fifo(mod, &n, buf.data()), 0);
    buf.resize(n);
    return buf;
  }
};

// A 12-bit macro time at 20 MHz wraps after 4096 / 2e7 s = 204.8 us.
constexpr double kPeriod12 = 0.0002048;

TEST_F(ZpnFifoSim, TenSecondsAtMostPerReadTheRestCaughtUpLater) {
  SetUpSim(150, 5);
  const double origin = g_zpn.sim_time_origin[0];
  AdvanceFakeClock(25.0);
  Priv(0).sim_pending = 0;
  const auto r1 = zpntest::Records(Read(64));
  ASSERT_EQ(r1.size(), 1u);
  const uint32_t n1 = r1[0] & 0x3FFFFFFF;
  EXPECT_EQ(n1, static_cast<uint32_t>(10.0 / kPeriod12));
  // The origin moves by whole periods only: 48828 periods are 9.9999744 s, and the unused
  // remainder stays for the next read.
  EXPECT_NEAR(g_zpn.sim_time_origin[0] - origin, n1 * kPeriod12, 1e-6);
  const uint32_t n2 = zpntest::Records(Read(64))[0] & 0x3FFFFFFF;
  const uint32_t n3 = zpntest::Records(Read(64))[0] & 0x3FFFFFFF;
  EXPECT_EQ(n2, n1);
  // 48828 + 48828 + 24414 = 122070 periods, so splitting 25 s over three reads loses none to
  // rounding.
  EXPECT_EQ(n1 + n2 + n3, static_cast<uint32_t>(25.0 / kPeriod12));
  // Caught up: nothing more until time passes.
  EXPECT_TRUE(Read(64).empty());
}

TEST_F(ZpnFifoSim, RecordLayouts) {
  struct Row {
    int type;
    int16_t fifo_type;
  } rows[] = {{150, 5}, {140, 6}, {130, 4}, {130, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fifo_type);
    SetUpSim(row.type, row.fifo_type, 4);
    AdvanceFakeClock(0.01 + 0.00003);
    // Two words for the overflow record and two for each of 50 photons.
    const auto w = Read(2 + 2 * 50);
    ASSERT_EQ(w.size(), 102u);
    // The overflow record first: periods in the elapsed time.
    const double period = row.fifo_type == 3 ? 0.0065536 : kPeriod12;
    const uint32_t ovfl = w[0] | uint32_t{static_cast<uint16_t>(w[1] & 0x3FFF)} << 16;
    EXPECT_EQ(w[1] & 0xC000, 0xC000);
    EXPECT_EQ(ovfl, static_cast<uint32_t>(0.01003 / period));
    // What remains after the whole periods, in 50 ns units. 0.01003 s holds 48 periods of 204.8 us
    // and leaves about 3992; it holds one period of 6.5536 ms and leaves about 69528, which needs
    // the 17th bit.
    const uint32_t mt = static_cast<uint32_t>((0.01003 - ovfl * period) * 2e7);
    bool channels[16] = {};
    for (size_t i = 2; i < w.size(); i += 2) {
      if (row.fifo_type == 3) {
        // FIFO type 3 splits the macro time: its low 8 bits are the upper byte of the first word,
        // its other 9 bits the bottom of the second word, below the channel.
        EXPECT_EQ(((w[i] >> 8) | (w[i + 1] & 0x1FF) << 8), mt & 0x1FFFF);
        channels[w[i + 1] >> 9] = true;
      } else {
        EXPECT_EQ(w[i] & 0xFFF, mt & 0xFFF);  // one macro time for the whole call
        EXPECT_LT(w[i + 1], 4096);
        channels[w[i] >> 12] = true;
      }
    }
    EXPECT_TRUE(channels[0] && channels[1] && channels[2] && channels[3]);
    EXPECT_FALSE(channels[4]);
    EXPECT_EQ(Priv(0).sim_pending, 1000 - 50);
    TearDown();
    SetUp();
  }
}

TEST_F(ZpnFifoSim, OneRoutingChannelGivesChannelZero) {
  SetUpSim(150, 5, 1);
  AdvanceFakeClock(0.001);
  const auto w = Read(200);
  for (size_t i = 2; i < w.size(); i += 2) EXPECT_EQ(w[i] >> 12, 0);
  // FIFO type 2 still draws its channel.
  TearDown();
  SetUp();
  SetUpSim(130, 2, 1);
  zpn_random_seed();
  AdvanceFakeClock(0.1);
  const auto t = Read(30);
  ASSERT_EQ(t.size(), 30u);
  // Going back to the seed repeats the first draw of the read, which was the ADC value of the
  // first photon.
  zpn_random_seed();
  const uint32_t adc = zpn_random_below(4096);
  EXPECT_EQ(t[0] & 0xFFF, adc);
  // Counter: bits 16..23 before, low bits after the increment.
  const uint32_t counter = static_cast<uint32_t>(0.1 * 2e7) & 0xFFFFFF;
  // 0.1 s at 20 MHz is 2000000 = 0x1E8480: upper byte 0x1E, then low words 0x8481 and 0x8482 for
  // the first two photons.
  EXPECT_EQ(t[1] & 0xFF, (counter >> 16) & 0xFF);
  EXPECT_EQ(t[2], (counter + 1) & 0xFFFF);
  EXPECT_EQ(t[5], (counter + 2) & 0xFFFF);
}

TEST_F(ZpnFifoSim, ThreeWordLayoutAcrossPeriods) {
  SetUpSim(130, 2);
  // The 24-bit counter wraps every 0.8388608 s, so this step crosses three periods.
  AdvanceFakeClock(3 * 0.8388608 + 0.5);
  const auto t = Read(3 * 10);
  ASSERT_EQ(t.size(), 30u);
  // Two periods of their own, then the photons, the first with the flag.
  EXPECT_EQ(t[0] & 0x2000, 0x2000);
  EXPECT_EQ(t[2], 0);
  EXPECT_EQ(t[3] & 0x2000, 0x2000);
  EXPECT_EQ(t[5], 0);
  EXPECT_EQ(t[6] & 0x2000, 0x2000);
  EXPECT_NE(t[8], 0);
  EXPECT_EQ(t[9] & 0x2000, 0);
}

TEST_F(ZpnFifoSim, PendingZeroGivesOnlyTheOverflow) {
  SetUpSim(150, 5);
  Priv(0).sim_pending = 0;
  AdvanceFakeClock(0.001);
  const auto w = Read(100);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1] & 0xC000, 0xC000);
  // Room for one record and an overflow pending: only the overflow.
  Priv(0).sim_pending = 10;
  AdvanceFakeClock(0.001);
  // Three words hold the two-word overflow but no photon after it, so the pending count stays at
  // 10.
  const auto one = Read(3);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1] & 0xC000, 0xC000);
  EXPECT_EQ(Priv(0).sim_pending, 10);
}

TEST_F(ZpnFifoSim, AfterTheStopNothingMore) {
  SetUpSim(150, 5);
  AdvanceFakeClock(0.5);
  g_zpn.stop_time[0] = Timer();
  Priv(0).meas_active = 0;
  // Pending photons are still generated, up to the stop time...
  EXPECT_FALSE(Read(100).empty());
  // ...and once the stop has cleared them, nothing.
  Priv(0).sim_pending = 0;
  // 100 words hold at most 50 two-word records, so the read above could not use up the 1000
  // pending photons by itself.
  EXPECT_TRUE(Read(100).empty());
}

TEST_F(ZpnFifoSim, SameSeedSameRecords) {
  auto run = [&] {
    SetUpSim(150, 5);
    AdvanceFakeClock(0.003);
    auto w = Read(400);
    TearDown();
    SetUp();
    return w;
  };
  EXPECT_EQ(run(), run());
}

TEST_F(ZpnFifoSim, TwoTdcPhotonsOfOneTimerReadingAreTenUnitsApart) {
  SetUpSim(330, 8);
  AdvanceFakeClock(0.0008192 * 3 + 0.0001);
  const auto r = zpntest::Records(Read(2 * 6));
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0], 0xC0000003u);
  const uint32_t mt = static_cast<uint32_t>(0.0001 * 4e7) & 0x1FFFFFF;
  EXPECT_NEAR(static_cast<double>(r[1] & 0x1FFFFFF), mt, 1.0);
  // Five photons share one timer reading: about 4000 units from the leftover 0.1 ms, then 4010,
  // 4020 and so on.
  for (int i = 2; i < 6; ++i) EXPECT_EQ(r[i] & 0x1FFFFFF, (r[i - 1] & 0x1FFFFFF) + 10);
  // Bits 25..29 are the channel; in the overflow record they are zero, so it passes too.
  for (uint32_t x : r) EXPECT_LT((x >> 25) & 0x1F, 4u);
  // Not running: nothing.
  Priv(0).meas_active = 0;
  EXPECT_TRUE(Read(16).empty());
}

}  // namespace
