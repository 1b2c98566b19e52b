// Buffered streams fed by a module's FIFO, FIFO marks and the raw
// extraction up to them.
#include <cstring>

#include "photon/core/zpn_random.h"
#include "photon/data/zpn_stream.h"
#include "photon/data/zpn_stream_priv.h"
#include "zpn_test_util.h"

namespace {

using namespace qv;

class ZpnStreamFifo : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    zpn_streams_reset();
    ZpnFixture::SetUp();
  }
  void TearDown() override {
    zpn_streams_reset();
    ZpnFixture::TearDown();
  }
  void SetUpSim(int type, int16_t fifo_type) {
    g_zpn.zpn_hardware = static_cast<int16_t>(type);
    g_zpn.zpn_init_done = 1;
    BringUp(0, type);
    auto& p = Priv(0);
    p.marker_capable = 1;
    p.fifo_type = fifo_type;
    p.meas_active = 1;
    p.fifo_end_state = 0;
    p.routing_channels = 4;
    p.sim_pending = 1000;
    g_zpn.sim_time_origin[0] = g_zpn.sim_time_origin[32] = Timer();
    g_zpn.stop_time[0] = Timer();
    zpn_random_seed();
  }
};

TEST_F(ZpnStreamFifo, SimulatedModuleIntoStream) {
  SetUpSim(150, 5);
  g_zpn.zpndata[0]->sync_freq_div = 1;
  const int16_t h = ZPN_init_buf_stream(5, 0, 1, 250, 0);
  ASSERT_GE(h, 0);
  AdvanceFakeClock(0.01);
  uint32_t n = 2000;
  ASSERT_EQ(ZPN_read_fifo_to_stream(h, 0, &n), 0);
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, 2000u);
  _CountingStreamInfo i{};
  ASSERT_EQ(ZPN_get_phot_stream_info(h, &i), 0);
  EXPECT_EQ(i.total_size, uint64_t(n) * 2);
  EXPECT_EQ(g_streams.stream_no_of_buf[h], 1);
  EXPECT_GT(g_streams.stream_fill[h], 0.0);
  std::vector<_CountingPhoton> ph(4000);
  int32_t c = int32_t(ph.size());
  EXPECT_EQ(ZPN_get_photons_from_stream(h, ph.data(), &c), 2);
  ASSERT_EQ(ZPN_get_phot_stream_info(h, &i), 0);
  EXPECT_EQ(i.processed, uint64_t(n) * 2);
  for (int32_t k = 1; k < c; ++k)
    EXPECT_GE(uint64_t{ph[size_t(k)].mtime}, uint64_t{ph[size_t(k - 1)].mtime});
  // A measurement start zeroes the fill figures of every stream.
  zpn_stream_fill_zero();
  EXPECT_EQ(g_streams.stream_fill[h], 0.0);
  // Module numbers and the other kind of stream.
  EXPECT_EQ(ZPN_read_fifo_to_stream(h, 64, &n), ZPN_MOD_NO);
  EXPECT_EQ(ZPN_read_fifo_to_stream(h, -1, &n), ZPN_MOD_NO);
  EXPECT_EQ(ZPN_read_fifo_to_stream(h, 0, nullptr), -15);
}

TEST_F(ZpnStreamFifo, MarksAndExtraction) {
  g_zpn.zpn_init_done = 1;
  g_zpn.used_zpn[0] = 1;
  g_zpn.zpndata[0] = std::make_unique<CountingData>();
  g_zpn.zpn_priv[0] = std::make_unique<_CountingPrivData>();
  g_zpn.zpn_priv[0]->marker_capable = 1;
  g_streams.new_buffer_bytes = 12;
  const int16_t h = ZPN_init_buf_stream(4, 0, 1, 250, 0);
  uint32_t words[6];
  for (uint32_t k = 0; k < 6; ++k) words[k] = k + 1;   // photons at 1..6
  ASSERT_EQ(ZPN_add_data_to_stream(h, words, 12), 0);  // two buffers of 12
  ASSERT_EQ(ZPN_add_data_to_stream(h, &words[3], 12), 0);
  ZpnStream& s = *g_streams.s[h];
  s.mark1 = {1, 0, 8};
  s.mark2 = {3, 1, 8};
  // The reader stands in the first buffer.
  _CountingPhoton ph[8];
  int32_t c = 1;
  ASSERT_EQ(ZPN_get_photons_from_stream(h, ph, &c), 0);
  EXPECT_EQ(uint64_t{ph[0].mtime}, 1u);
  uint8_t out[64];
  uint32_t n = 0;
  EXPECT_EQ(ZPN_get_data_from_stream(h, out, &n), 1);  // nothing asked: the pending mark
  n = 100;
  EXPECT_EQ(ZPN_get_data_from_stream(h, out, &n), 1);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::memcmp(out, words, 8), 0);
  n = 100;
  EXPECT_EQ(ZPN_get_data_from_stream(h, out, &n), 3);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::memcmp(out, &words[2], 12), 0);
  // The first buffer, where the reader stood, is freed: the reader goes on
  // with the next buffer (the extraction does not move it otherwise).
  EXPECT_TRUE(s.bufs[0].released);
  c = 8;
  EXPECT_EQ(ZPN_get_photons_from_stream(h, ph, &c), 2);
  ASSERT_EQ(c, 3);
  EXPECT_EQ(uint64_t{ph[0].mtime}, 4u);
  // Code 3 stays.
  n = 100;
  EXPECT_EQ(ZPN_get_data_from_stream(h, out, &n), 3);
  EXPECT_EQ(n, 0u);
  _CountingStreamInfo i{};
  ASSERT_EQ(ZPN_get_phot_stream_info(h, &i), 0);
  EXPECT_EQ(i.total_size, 4u);
  EXPECT_EQ(ZPN_get_data_from_stream(h, nullptr, &n), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_get_data_from_stream(h, out, nullptr), -15);
  // FIFO type 2 counts in units of 3 bytes.
  const int16_t h2 = ZPN_init_buf_stream(2, 0, 1, 0, 0);
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(ZPN_add_data_to_stream(h2, six, 6), 0);
  n = 1;
  EXPECT_EQ(ZPN_get_data_from_stream(h2, out, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(std::memcmp(out, six, 3), 0);
  // Clearing the module's events clears the marks of the streams it fed.
  s.module_fed = 0;
  s.mark1 = {1, 1, 4};
  zpn_stream_clear_events(0);
  EXPECT_EQ(s.mark1.code, 0);
  EXPECT_EQ(s.mark2.code, 0);
}

}  // namespace
