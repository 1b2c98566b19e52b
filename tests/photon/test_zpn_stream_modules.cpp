// Module queries of the photon streams: header words and stream types of a
// module's FIFO data, the two-TDC start offset and the detector files.
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn_links.h"
#include "zpn_stream_util.h"

namespace {

using namespace qv;

// Checks the module queries against global state filled in by hand: a test sets the g_zpn fields a
// query depends on, calls it and compares its outputs or its error code. Module() marks a number
// as active and installs fresh records, so P() and D(), which dereference those pointers, are
// valid only after it has run for that number. The detector test needs no module and fills the
// file lists instead. Settings pile up within a test, so an expectation rests on the assignments
// above it.
class ZpnStreamModules : public zpnstream::StreamFixture {
 protected:
  _CountingPrivData& P(int m) { return *g_zpn.zpn_priv[m]; }
  CountingData& D(int m) { return *g_zpn.zpndata[m]; }
  void Module(int m, int two_tdc) {
    g_zpn.used_zpn[m] = 1;
    g_zpn.zpn_mod[m].in_use = 1;
    g_zpn.zpndata[m] = std::make_unique<CountingData>();
    g_zpn.zpn_priv[m] = std::make_unique<_CountingPrivData>();
    P(m).two_tdc_type = int16_t(two_tdc);
    P(m).marker_capable = 1;
  }
};

TEST_F(ZpnStreamModules, FifoInitVars) {
  Module(1, 0);
  P(1).fifo_type = 4;
  P(1).routing_bits = 2;
  int16_t ft = 0, st = 0;
  int32_t clk = 0;
  uint32_t head = 0;
  ASSERT_EQ(ZPN_get_fifo_init_vars(1, &ft, &st, &clk, &head), 0);
  EXPECT_EQ(ft, 4);
  EXPECT_EQ(st, 0x1);
  EXPECT_EQ(clk, 500);
  EXPECT_EQ(head, 0x80000000u | (2u << 27) | 500);
  // Together the three settings add 0x600 to the stream type and 0x06000000 to the header, and
  // halve the clock from 500 to 250. The raw mode is global, so it is cleared again before the
  // next checks.
  P(1).new_layout = 1;
  P(1).fifo_markers = 1;
  g_zpn.fifo_raw_mode = 1;
  ASSERT_EQ(ZPN_get_fifo_init_vars(1, &ft, &st, &clk, &head), 0);
  EXPECT_EQ(st, 0x601);
  EXPECT_EQ(clk, 250);
  EXPECT_EQ(head, 0x86000000u | (2u << 27) | 250);
  g_zpn.fifo_raw_mode = 0;
  // The sync clock: 80 MHz halved once.
  D(1).macro_time_clk = 2;
  // The clock counts in units of 0.1 ns: 80 MHz / 2 is 40 MHz, and 1e10 / 40e6 gives 250.
  P(1).rates[3] = 80e6f;
  ASSERT_EQ(ZPN_get_fifo_init_vars(1, nullptr, nullptr, &clk, nullptr), 0);
  EXPECT_EQ(clk, 250);
  P(1).rates[3] = 0;
  EXPECT_EQ(ZPN_get_fifo_init_vars(1, nullptr, nullptr, &clk, nullptr), ZPN_RATES_NOT_RDY);
  P(1).rates[3] = 1000;  // 1e10 / 500 Hz does not fit 24 bits
  EXPECT_EQ(ZPN_get_fifo_init_vars(1, nullptr, nullptr, &clk, nullptr), ZPN_WRONG_PAR_VAL);
  // FIFO type 2 header.
  D(1).macro_time_clk = 0;
  P(1).fifo_type = 2;
  P(1).new_layout = 0;
  ASSERT_EQ(ZPN_get_fifo_init_vars(1, nullptr, nullptr, nullptr, &head), 0);
  // Here the clock sits in the upper half word and the routing bits start at bit 8, while the type
  // 4 header has them at bit 27 above the clock.
  EXPECT_EQ(head, (500u << 16) | (2u << 8) | 0x1000);
  // Two-TDC modules.
  Module(2, 230);
  // The bin width comes back times 1000, so 82.305 gives 82305, also in the low bits of the
  // header.
  D(2).tac_enable_hold = 82.305f;
  D(2).mode = 7;
  ASSERT_EQ(ZPN_get_fifo_init_vars(2, &ft, &st, &clk, &head), 0);
  EXPECT_EQ(st, 0x103 | 0x80 | 0x200 | 0x400);
  EXPECT_EQ(clk, 82305);
  EXPECT_EQ(head, 0xC2000000u | 0x5000000u | 82305u);
  D(2).mode = 0;
  D(2).detector_type = 4;
  // 34 is 32 + 2 and reaches the two-TDC module 2; module 1, with two_tdc_type 0, is refused as
  // 33.
  ASSERT_EQ(ZPN_get_fifo_init_vars(34, &ft, &st, &clk, &head), 0);
  EXPECT_EQ(st, 0x10D | 0x400);
  EXPECT_EQ(head, 0xC5000000u | 82305u);
  // Numbers and modules.
  EXPECT_EQ(ZPN_get_fifo_init_vars(33, &ft, &st, &clk, &head), ZPN_MOD_NO);
  EXPECT_EQ(ZPN_get_fifo_init_vars(64, &ft, &st, &clk, &head), ZPN_MOD_NO);
  EXPECT_EQ(ZPN_get_fifo_init_vars(-1, &ft, &st, &clk, &head), ZPN_MOD_NO);
  EXPECT_EQ(ZPN_get_fifo_init_vars(5, &ft, &st, &clk, &head), ZPN_NOT_ACTIVE);
  g_zpn.zpn_init_done = 0;
  EXPECT_EQ(ZPN_get_fifo_init_vars(1, &ft, &st, &clk, &head), ZPN_NOT_INIT);
}

TEST_F(ZpnStreamModules, StartOffsetInSimulation) {
  g_zpn.zpn_hardware = 230;
  Module(1, 230);
  Module(2, 590);
  // Starts at 7 so that the 0 expected below proves the query wrote it.
  uint32_t off = 7;
  EXPECT_EQ(ZPN_get_start_offset(1, 0, &off), 0);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(ZPN_get_start_offset(1, 2, &off), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_get_start_offset(2, 0, &off), ZPN_NOT_AVAIL);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_NOT_AVAIL);
  EXPECT_EQ(ZPN_get_start_offset(7, 0, &off), ZPN_NOT_ACTIVE);
  EXPECT_EQ(ZPN_get_start_offset(32, 0, &off), ZPN_MOD_NO);
}

TEST_F(ZpnStreamModules, DetectorInfo) {
  const int ids[] = {101, 105, 300, 350, 399, 9898, 9899};
  // Slot 0 is a filler: the ids start at index 1, and NoOfBitFiles counts the 7 ids without it.
  g_zpn.bit_list.assign(1, 0);
  g_zpn.fname_list.assign(1, "");
  for (int id : ids) {
    g_zpn.bit_list.push_back(id);
    g_zpn.fname_list.push_back("det" + std::to_string(id) + ".bit");
  }
  g_zpn.NoOfBitFiles = 7;
  struct Row {
    int16_t id;
    int16_t found;
  } rows[] = {{0, 105}, {1, 105}, {3, 399}, {99, -1}, {300, 350}, {9899, -1}, {2, 399}, {4, 9899}};
  // An id below 100 stands for a group of a hundred, and the highest id of the first group with
  // files from there on is expected: 2 finds no 2xx and gives 399. From 100 up it is the next
  // higher id, so 300 gives 350 and 9899, the last, gives -1.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    int16_t found = 0;
    char name[260] = "x";
    EXPECT_EQ(ZPN_get_detector_info(r.id, &found, name), 0);
    EXPECT_EQ(found, r.found);
    if (r.found > 0) {
      EXPECT_EQ(std::string(name), "det" + std::to_string(r.found) + ".bit");
    }
  }
  EXPECT_EQ(ZPN_get_detector_info(5, nullptr, nullptr), 0);
  EXPECT_EQ(ZPN_get_detector_info(-1, nullptr, nullptr), ZPN_WRONG_PAR1);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_WRONG_PAR1);
  EXPECT_EQ(ZPN_get_detector_info(10000, nullptr, nullptr), ZPN_WRONG_PAR1);
  // A call that succeeds must clear the error left by the refused ones.
  EXPECT_EQ(ZPN_get_detector_info(300, nullptr, nullptr), 0);
  EXPECT_EQ(g_zpn.zpn_error, 0);
}

}  // namespace
