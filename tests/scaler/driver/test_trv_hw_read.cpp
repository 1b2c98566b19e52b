// Read-out on the fake cards: every path (registers, window, string
// transfer, DMA) gives the card's memory, for curves and for events.
#include <vector>

#include "tests/scaler/driver/trv_hw_util.h"

namespace {

using trvtest::TrvHwModule;

uint32_t PatternA(uint32_t w) { return 0x01000000u + w * 3; }
uint32_t PatternB(uint32_t w) { return 0x70000000u ^ (w * 5); }

class TrvHwRead : public TrvHwModule {
 protected:
  void Fill() {
    for (uint32_t w = 0; w < 0x10000; w++) {
      card_->SetMemory(0, w, PatternA(w));
      card_->SetMemory(1, w, PatternB(w));
    }
  }
  void CheckCurve(uint16_t from, uint16_t to) {
    std::vector<uint32_t> a(0x10000, 0xEE), b(0x10000, 0xEE);
    uint32_t n = 0;
    ASSERT_EQ(qv::TRV_read_data(0, &n, from, to, a.data(), b.data()), 0);
    ASSERT_EQ(n, static_cast<uint32_t>(to - from + 1));
    for (uint32_t i = from; i <= to; i++) {
      ASSERT_EQ(a[i], PatternA(i)) << i;
      ASSERT_EQ(b[i], PatternB(i)) << i;
    }
    if (from > 0) {
      EXPECT_EQ(a[from - 1], 0xEEu);
    }
    if (to < 0xFFFF) {
      EXPECT_EQ(a[to + 1u], 0xEEu);
    }
  }
  void CheckEvents(uint16_t from, uint16_t to, uint32_t expect_n) {
    std::vector<uint32_t> a(0x8001, 0xEE), b(0x8001, 0xEE);
    std::vector<float> ta(0x8001), tb(0x8001);
    uint32_t n = 0;
    ASSERT_EQ(qv::TRV_read_events(0, &n, from, to, a.data(), b.data(), ta.data(), tb.data()), 0);
    ASSERT_EQ(n, expect_n);
    const float ct = qv::trv[0].collect_time;
    for (uint32_t i = from; i < from + n; i++) {
      ASSERT_EQ(a[i], PatternA(2 * i)) << i;
      ASSERT_FLOAT_EQ(ta[i], static_cast<float>(PatternA(2 * i + 1)) * ct) << i;
      ASSERT_EQ(b[i], PatternB(2 * i)) << i;
    }
    EXPECT_EQ(a[from + n], 0xEEu);
  }
  size_t DmaCount() { return bus_->bridge("c0")->DmaStarts().size(); }
};

TEST_F(TrvHwRead, CurvesOnType41) {
  BringUp(41);
  Fill();
  size_t dma = DmaCount();
  CheckCurve(5, 35);  // 31 values: through the window
  EXPECT_EQ(DmaCount(), dma);
  CheckCurve(5, 36);  // 32 values: by DMA, one transfer per channel
  EXPECT_EQ(DmaCount(), dma + 2);
  CheckCurve(0, 0xFFFF);
  // Without the window small blocks go through the registers.
  qv::trv_priv[0].mem_window = nullptr;
  CheckCurve(100, 110);
}

TEST_F(TrvHwRead, CurvesOnType40) {
  BringUp(40);
  Fill();
  CheckCurve(0, 126);   // registers
  CheckCurve(1, 128);   // one string transfer per channel
  CheckCurve(0, 0xFFFF);
  qv::orig_hWD = -1;    // no kernel transfers: the registers for every size
  CheckCurve(300, 700);
  // A null buffer skips its channel.
  std::vector<uint32_t> a(16, 1);
  uint32_t n;
  ASSERT_EQ(qv::TRV_read_data(0, &n, 0, 3, a.data(), nullptr), 0);
  EXPECT_EQ(a[3], PatternA(3));
}

TEST_F(TrvHwRead, DmaAbort) {
  BringUp(41, {}, "", "abort");
  Fill();
  std::vector<uint32_t> a(0x10000, 0xEE);
  uint32_t n = 7;
  EXPECT_EQ(qv::TRV_read_data(0, &n, 0, 99, a.data(), nullptr), qv::TRV_DMA_ERR);
  EXPECT_EQ(qv::trv_err, qv::TRV_DMA_ERR);
  EXPECT_EQ(n, 7u);  // not written
  // Small blocks do not use DMA.
  EXPECT_EQ(qv::TRV_read_data(0, &n, 0, 9, a.data(), nullptr), 0);
  EXPECT_EQ(a[9], PatternA(9));
}

TEST_F(TrvHwRead, EventsOnType41) {
  BringUp(41);
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  Fill();
  qv::P9050_WriteQVWord(0xE000 + 10, 600);  // current address: 600 events done
  CheckEvents(0, 30, 31);                   // window
  CheckEvents(0, 40, 41);                   // DMA
  CheckEvents(500, 0x7FFF, 100);            // up to the current address
  qv::trv_priv[0].mem_window = nullptr;
  CheckEvents(3, 9, 7);                     // registers
}

TEST_F(TrvHwRead, EventsOnType40) {
  BringUp(40, {{"ident", 0x205}});  // no sweep counter
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  Fill();
  qv::P9050_WriteQVWord(0xE000 + 10, 0x7000);
  CheckEvents(0, 126, 127);    // registers
  CheckEvents(0, 0x6FFF, 0x7000);  // string transfer of a whole list
  qv::orig_hWD = -1;
  CheckEvents(10, 300, 291);
}

TEST_F(TrvHwRead, EventCountFollowsTheCurrentAddress) {
  BringUp(40, {{"ident", 0x205}});
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  Fill();
  struct Case {
    uint16_t current;
    uint32_t n;
  } cases[] = {{10, 10}, {500, 10}, {4, 4}, {0, 0}};
  for (const Case& c : cases) {
    qv::P9050_WriteQVWord(0xE000 + 10, c.current);
    SCOPED_TRACE(c.current);
    CheckEvents(0, 9, c.n);
  }
}

}  // namespace
