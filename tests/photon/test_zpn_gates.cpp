// Time gates of the gated family on a fake ZPN-180: the gate table in the
// card's window, the gate counters, argument order and the bridge's
// gate-memory access switched off after every call.
#include <cstring>

#include "zpn_test_util.h"

namespace {

using namespace qv;
using qv::fakes::ZpnCardJson;

// Checks the gate table and the gate counters through the memory window of a fake ZPN-180, with a
// ZPN-150 beside it as the module that has to be refused. SetUp brings up both modules, sets their
// access and then keeps module 0's window pointer, through which the tests read and plant card
// memory directly. After the calls, bit 0x10 of bridge register 0x0C must be clear again, on
// success and on refusal.
class ZpnGates : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    // The tables start at 0x800000 and the counters at 0xC00000, so the window has to be 16 MiB to
    // reach both.
    StartBus({ZpnCardJson("zpn180", "g", 1, 1, {{"space1_size", 0x1000000}}),
              ZpnCardJson("zpn150", "n", 1, 2)});
    BringUp(0, 180);
    zpn_set_module_access(0, 180);
    BringUp(1, 150, 0);
    zpn_set_module_access(1, 150);
    ASSERT_NE(Priv(0).mem_window, nullptr);
    ASSERT_EQ(Priv(0).dma_50k, 1);
    window_ = Priv(0).mem_window;
  }
  // Each frame has 256 one-byte entries, and bit n of an entry is set when it lies inside gate n:
  // entry 105 of frame 1 is at offset 361 of the table.
  uint8_t Entry(int frame, int e) const { return window_[0x800000 + 256 * frame + e]; }
  uint32_t Bridge0C() {
    uint32_t v = 0;
    WDC_ReadAddr32(g_zpn.zpn_hPlx54[0], 0, 0x0C, &v);
    return v;
  }
  uint8_t* window_ = nullptr;
};

TEST_F(ZpnGates, GateTables) {
  struct Row {
    const char* what;
    int16_t res;
    std::vector<int32_t> gates;  // pairs of the first frame
    int16_t n_gates;
    std::vector<std::pair<int, uint8_t>> entries;  // entry, byte
  } rows[] = {
      {"resolution 12: {256, 511}", 12, {256, 511}, 1, {{15, 0}, {16, 1}, {31, 1}, {32, 0}}},
      {"resolution 6: {0, 0}", 6, {0, 0}, 1, {{0, 1}, {3, 1}, {4, 0}}},
      {"overlapping gates", 8, {10, 20, 15, 30}, 2, {{9, 0}, {10, 1}, {15, 3}, {20, 3}, {21, 2}, {30, 2}, {31, 0}}},
      {"same gates", 8, {40, 40, 40, 40}, 2, {{40, 3}, {39, 0}}},
      {"resolution 10: limits shifted by 2", 10, {1020, 1023}, 1, {{254, 0}, {255, 1}}},
  };
  // Limits are inclusive and scaled to 256 entries. At resolution 12 they are divided by 16, so
  // 256..511 becomes 16..31; at resolution 6 one channel covers four entries, so gate 0..0 fills
  // 0..3. Gates 10..20 and 15..30 overlap in 15..20, where the byte is 1 | 2 = 3.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    g_zpn.zpndata[0]->adc_resolution = row.res;
    // The pattern covers 16 frames, so an entry that is not written can be told from one written
    // as zero.
    std::memset(window_ + 0x800000, 0xAA, 4096);
    // The last argument 1 applies the pairs of the first frame to all three frames.
    ASSERT_EQ(ZPN_prepare_time_gates(0, row.n_gates, 3, row.gates.data(), 1), 0);
    for (int f = 0; f < 3; ++f)
      for (auto [e, b] : row.entries) EXPECT_EQ(Entry(f, e), b) << "frame " << f << " entry " << e;
    // Frames beyond the requested three are cleared, not left with old gates.
    for (int f = 3; f < 8; ++f) EXPECT_EQ(Entry(f, 100), 0);
    EXPECT_EQ(window_[0x800000 + 2048], 0xAA);  // only frames 0..7 go to the card
    EXPECT_EQ(Bridge0C() & 0x10, 0u);
  }
  // Gates per frame.
  g_zpn.zpndata[0]->adc_resolution = 8;
  // With the last argument 0 each frame takes its own pair: 0..9 for frame 0, 100..109 for frame
  // 1.
  const int32_t per_frame[] = {0, 9, 100, 109};
  ASSERT_EQ(ZPN_prepare_time_gates(0, 1, 2, per_frame, 0), 0);
  EXPECT_EQ(Entry(0, 5), 1);
  EXPECT_EQ(Entry(0, 105), 0);
  EXPECT_EQ(Entry(1, 5), 0);
  EXPECT_EQ(Entry(1, 105), 1);
  // No gates: an all-zero table.
  ASSERT_EQ(ZPN_prepare_time_gates(0, 0, 16, nullptr, 0), 0);
  EXPECT_EQ(Entry(1, 105), 0);
}

TEST_F(ZpnGates, CountersAndReading) {
  uint32_t words[256];
  // Each word carries its own index, so a value read back tells which counter it came from.
  for (uint32_t i = 0; i < 256; ++i) words[i] = 0x1000 + i;
  std::memcpy(window_ + 0xC00000, words, sizeof words);
  std::vector<uint32_t> buf(40, 0xEEEEEEEE);
  ASSERT_EQ(ZPN_read_mom_data(0, 0, 2, 3, buf.data()), 0);
  // A frame has 16 words. With the second argument 0 a read returns words 8..12 of each frame, so
  // frame 2 starts at word 2 * 16 + 8 = 40, and two frames give 10 words.
  EXPECT_EQ(buf[0], 0x1000u + 2 * 16 + 8);
  EXPECT_EQ(buf[4], 0x1000u + 2 * 16 + 12);
  EXPECT_EQ(buf[5], 0x1000u + 3 * 16 + 8);
  EXPECT_EQ(buf[9], 0x1000u + 3 * 16 + 12);
  EXPECT_EQ(buf[10], 0xEEEEEEEEu);  // 10 words
  buf.assign(40, 0xEEEEEEEE);
  ASSERT_EQ(ZPN_read_mom_data(0, 1, 0, 1, buf.data()), 0);
  EXPECT_EQ(buf[0], 0x1000u);
  EXPECT_EQ(buf[8], 0x1000u + 8);
  // With 1 it returns words 0..12, so frame 1 follows at index 13 and two frames give 26 words.
  EXPECT_EQ(buf[13], 0x1000u + 16);
  EXPECT_EQ(buf[25], 0x1000u + 16 + 12);
  EXPECT_EQ(buf[26], 0xEEEEEEEEu);  // 26 words
  EXPECT_EQ(Bridge0C() & 0x10, 0u);
  ASSERT_EQ(ZPN_clear_mom_memory(0), 0);
  std::memcpy(words, window_ + 0xC00000, sizeof words);
  for (uint32_t w : words) EXPECT_EQ(w, 0u);
  EXPECT_EQ(Bridge0C() & 0x10, 0u);
  // -1: every active module; the ZPN-150 among them is refused.
  EXPECT_EQ(ZPN_clear_mom_memory(-1), -26);
  EXPECT_EQ(Bridge0C() & 0x10, 0u);
}

TEST_F(ZpnGates, ArgumentOrder) {
  const int32_t gates[2] = {0, 1};
  uint32_t buf[32];
  struct Row {
    const char* what;
    int16_t (*call)(const int32_t*, uint32_t*);
    int16_t result;
    bool sets_error;
  } rows[] = {
      {"module 32", [](const int32_t* g, uint32_t*) { return ZPN_prepare_time_gates(32, 1, 1, g, 0); }, -32, true},
      {"inactive", [](const int32_t* g, uint32_t*) { return ZPN_prepare_time_gates(5, 9, 1, g, 0); }, -33, true},
      {"gates 9", [](const int32_t* g, uint32_t*) { return ZPN_prepare_time_gates(0, 9, 17, g, 0); }, -14, true},
      {"frames 17", [](const int32_t* g, uint32_t*) { return ZPN_prepare_time_gates(0, 8, 17, g, 0); }, -15, true},
      {"gate table on a 150", [](const int32_t* g, uint32_t*) { return ZPN_prepare_time_gates(1, 9, 1, g, 0); }, -14, true},
      {"150 refused", [](const int32_t* g, uint32_t*) { return ZPN_prepare_time_gates(1, 1, 1, g, 0); }, -26, false},
      {"null gates", [](const int32_t*, uint32_t*) { return ZPN_prepare_time_gates(0, 1, 1, nullptr, 0); }, -16, true},
      {"read on a 150", [](const int32_t*, uint32_t* b) { return ZPN_read_mom_data(1, 0, 16, 3, b); }, -26, false},
      {"first frame 16", [](const int32_t*, uint32_t* b) { return ZPN_read_mom_data(0, 0, 16, 3, b); }, -15, true},
      {"last below first", [](const int32_t*, uint32_t* b) { return ZPN_read_mom_data(0, 0, 3, 2, b); }, -16, true},
      {"last 16", [](const int32_t*, uint32_t* b) { return ZPN_read_mom_data(0, 0, 3, 16, b); }, -16, true},
      {"null buffer", [](const int32_t*, uint32_t*) { return ZPN_read_mom_data(0, 0, 3, 3, nullptr); }, -17, true},
      {"clear on a 150 (the error is reset first)", [](const int32_t*, uint32_t*) { return ZPN_clear_mom_memory(1); }, -26, false},
      {"clear module 40", [](const int32_t*, uint32_t*) { return ZPN_clear_mom_memory(40); }, -32, true},
  };
  // Several rows break two rules at once to fix the order of the checks. Nine gates on the ZPN-150
  // give -14, so the gate count is tested before the module type; reading frame 16 there gives
  // -26, so that call tests the type first.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A known old error shows whether a call stores its result, resets the error or leaves it
    // alone.
    g_zpn.zpn_error = 7;
    EXPECT_EQ(row.call(gates, buf), row.result);
    // The expected reset is recognised by the word "reset" in the row's text, so rewording that
    // row changes what is checked.
    const bool reset = std::strstr(row.what, "reset") != nullptr;
    EXPECT_EQ(g_zpn.zpn_error, row.sets_error ? row.result : reset ? 0 : 7);
    EXPECT_EQ(Bridge0C() & 0x10, 0u);
  }
  // 0x10000 keeps only its low 16 bits, which are 0.
  EXPECT_EQ(ZPNstd_read_mom_data(0x10000, 0, 0, 0, buf), 0);  // narrowed to module 0
}

}  // namespace
