// Timers, the DAC protocols as the fake decodes them, analog settings, the
// two-TDC start-up and SPI action, and the hardware fill.
#include <cmath>

#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCardJson;
using qv::fakes::ZpnDacWrite;

TEST(ZpnCalcTime, RangesCountsAndPeriods) {
  struct Case {
    float time;
    uint16_t periods, word;
    double set;
  };
  // The top two bits of the word choose the clock step (50 ns, 2 us, 100 us, 5 ms) and the rest is
  // the count: 0x41F4 is step 1 with 500 counts, or 1 ms. A time beyond one period adds full
  // periods of 16383 x 5 ms = 81.915 s, and the word holds the remainder, 18.085 s for 100 s. Not
  // a number is treated like a time that is too small.
  const Case cases[] = {
      {0.001f, 1, 0x41F4, 0.001},                 // 2 us range, count 500
      {100.0f, 2, 0xCE21, 100.0},                 // 81.915 + 3617 x 5 ms
      {0.02f, 1, 0x8000 | 200, 0.02},             // 100 us range above 0.016383
      {0.016383f, 1, 0x4000 | 0x1FFF, 0.016382},  // last value of the 2 us range
      {0.0f, 1, 0x0002, 1e-7},                    // below 1e-7 counts as 1e-7
      {5e-6f, 1, 100, 5e-6},                      // 50 ns range
      {30.0f, 1, 0xC000 | 6000, 30.0},
      {std::nanf(""), 1, 0x0002, 1e-7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    uint16_t periods = 0, word = 0;
    const float set = calc_time(c.time, &periods, &word);
    EXPECT_EQ(periods, c.periods);
    EXPECT_EQ(word, c.word);
    // The tolerance is relative, because the times run from 1e-7 to 100 s.
    EXPECT_NEAR(set, c.set, c.set * 1e-5);
  }
  uint16_t p = 0, w = 0;
  // The full period and the remainder must add up to exactly the time asked for, with no rounding
  // left over.
  EXPECT_EQ(calc_time(100.0f, &p, &w), 100.0f);
}

class ZpnDac : public zpntest::ZpnFixture {
 protected:
  // Starts a bus with a single card of the given model and brings it up as module 0. The options
  // change the simulated card, for instance its firmware version or how long a fill takes.
  void One(const char* model, int type, nlohmann::json options = nlohmann::json::object()) {
    StartBus({ZpnCardJson(model, "c", 1, 2, options)});
    BringUp(0, type);
    card_ = Card("c");
    ASSERT_NE(card_, nullptr);
  }
  // The last decoded transfer of a bus and address.
  const ZpnDacWrite* Last(const std::string& bus, uint32_t address) {
    // Searches from the newest transfer backwards, so a repeated write to one address gives the
    // latest value. Null means that no transfer matches both bus and address.
    const auto& d = card_->Dacs();
    for (auto it = d.rbegin(); it != d.rend(); ++it)
      if (it->bus == bus && it->address == address) return &*it;
    return nullptr;
  }
  qv::fakes::ZpnCard* card_ = nullptr;
};

TEST_F(ZpnDac, OlderSerialDacs) {
  One("zpn600", 600);
  ASSERT_EQ(Priv(0).dac_kind, 0);
  ASSERT_EQ(set_dac(0, 0x8000, 0x5A), 0);
  ASSERT_EQ(set_dac(0, 5, 0x33), 0);
  ASSERT_NE(Last("old", 0x8000), nullptr);
  EXPECT_EQ(Last("old", 0x8000)->value, 0x5Au);
  ASSERT_NE(Last("old", 5), nullptr);
  EXPECT_EQ(Last("old", 5)->value, 0x33u);
  // The card's log writes the value in decimal, and 0x33 is 51.
  EXPECT_EQ(card_->DacLog().back(), "DAC 5 = 51");
  // TAC offset goes to the command register, latch delay sets its range bits.
  set_extern_latch_delay(0, 90);
  EXPECT_EQ(card_->Reg(kControl) & 0xC, 0);
  set_extern_latch_delay(0, 91);
  // The range bits change between 90 and 91, so the two calls test both sides of the limit.
  EXPECT_EQ(card_->Reg(kControl) & 0xC, 4);
  set_dither(0, 0x30);
  EXPECT_EQ(card_->Reg(kFill) & 0xE, 0);
  set_dither(0, 0x20);
  EXPECT_EQ(card_->Reg(kFill) & 0xE, 0xE);
  set_count_incr(0, 7);
  // The increment sits in the upper byte of a register it shares with the in-use value.
  EXPECT_EQ(card_->Reg(kInUse) >> 8, 7);
}

TEST_F(ZpnDac, NewerSerialWords) {
  One("zpn150", 150);
  ASSERT_EQ(Priv(0).dac_kind, 1);
  ASSERT_EQ(Priv(0).dac_variant, 0);
  ASSERT_EQ(set_dac(0, 3, 0xC4), 0);
  ASSERT_NE(Last("serial", 3), nullptr);
  EXPECT_EQ(Last("serial", 3)->value, 0xC4u);
  // Address bit 15 selects the second serial bus, which records the address with that bit still
  // set.
  ASSERT_EQ(set_dac(0, 0x800C, 0x11), 0);
  ASSERT_NE(Last("serial2", 0x800C), nullptr);
  EXPECT_EQ(Last("serial2", 0x800C)->value, 0x11u);
  set_freq_divider(0, 4);
  // The field holds the power of two, not the divider: 4 is stored as 2.
  EXPECT_EQ((card_->MainWord() >> 18) & 3, 2u);
  set_tac_range(0, 6, 100);
  EXPECT_EQ((card_->MainWord() >> 24) & 0xF, 2u);
  // One call writes the same value to two DACs, 8 and 4, and also sets the range field in the main
  // word.
  EXPECT_EQ(Last("serial", 8)->value, 50u);
  EXPECT_EQ(Last("serial", 4)->value, 50u);
  // The divider field survives the later DAC writes.
  EXPECT_EQ((card_->MainWord() >> 18) & 3, 2u);
}

TEST_F(ZpnDac, I2cDacWithAckAndNack) {
  // It is the firmware version given here that selects the I2C variant of the DAC protocol.
  One("zpn160", 160, {{"fpga", 0x302}});
  ASSERT_EQ(Priv(0).dac_variant, 1);
  ASSERT_EQ(set_dac(0, 2, 0x80), 0);
  // channel = reversed low address bits - 1 = 4 - 1
  ASSERT_NE(Last("i2c", 3), nullptr);
  EXPECT_EQ(Last("i2c", 3)->value, 0x80u);
  // The low four bits of 0x800C are 1100, reversed 0011 = 3. Address bit 15 adds 7, which gives
  // channel 10. For address 2 above, 0010 reversed is 4.
  ASSERT_EQ(set_dac(0, 0x800C, 0x21), 0);  // 3 + 7
  ASSERT_NE(Last("i2c", 10), nullptr);
  EXPECT_EQ(Last("i2c", 10)->value, 0x21u);
  // Without this, the earlier transfers would hide whether the refused one was recorded.
  card_->ClearDacs();
  card_->SetDacFault("nack");
  EXPECT_EQ(set_dac(0, 2, 0x10), -1);
  EXPECT_TRUE(card_->Dacs().empty());
  // The next transfer starts clean once the device answers again.
  card_->SetDacFault("");
  EXPECT_EQ(set_dac(0, 2, 0x11), 0);
  EXPECT_EQ(Last("i2c", 3)->value, 0x11u);
}

TEST_F(ZpnDac, TwoTdcSerialWord) {
  One("yrd330", 330);
  set_yrd_dac(0, 5, 0x42);
  ASSERT_NE(Last("yrd", 5), nullptr);
  EXPECT_EQ(Last("yrd", 5)->value, 0x42u);
  set_yrd_ctrl_bits(0, 0x81);
  EXPECT_EQ(card_->YrdControlBits(), 0x81u);
  // Control bits and DAC field travel in one serial word, so writing either has to send the other
  // along unchanged.
  EXPECT_EQ(Last("yrd", 5)->value, 0x42u);  // the DAC field is kept
}

TEST_F(ZpnDac, TimersCountPeriodsOnTheFakeClock) {
  One("zpn150", 150);
  uint16_t periods = 0, word = 0;
  calc_time(0.001f, &periods, &word);
  set_counter(0, 0x14, word);
  EXPECT_FLOAT_EQ(Priv(0).col_timer_res, 2e-6f);
  // The counter runs on by itself and the software counts the periods: each expiry found by
  // test_timer takes one off, until the last.
  Priv(0).col_cycles_left = 3;
  EXPECT_GT(test_timer(0, 1), 0);
  AdvanceFakeClock(0.0011);
  EXPECT_GT(test_timer(0, 1), 0);  // one period off
  EXPECT_EQ(Priv(0).col_cycles_left, 2);
  Priv(0).col_cycles_left = 1;
  // The clock now stands at 2.1 ms, past the second expiry at 2 ms.
  AdvanceFakeClock(0.001);
  EXPECT_EQ(test_timer(0, 1), 0);  // the last period: no further decrement
  EXPECT_EQ(Priv(0).col_cycles_left, 1);
  EXPECT_EQ(test_timer(0, 3), -1);
  // An unread second expiry is an overflow.
  Priv(0).col_cycles_left = 5;
  // From 2.1 to 4.2 ms the timer expires twice, at 3 and 4 ms, with no read in between. A period
  // would be lost from the count, so the result is -1 and not a time.
  AdvanceFakeClock(0.0021);
  EXPECT_EQ(test_timer(0, 1), -1);
  init_all_counters(0);
  EXPECT_EQ(card_->Reg(kTimerCtl), 0);
}

TEST_F(ZpnDac, StuckFillEndsAfterTwoAndAHalfSecondsWithRegister16Restored) {
  // With -1 the simulated fill never finishes, so just the time limit can end the wait.
  One("zpn150", 150, {{"fill_polls", -1}});
  card_->SetReg(kFill, 0x0013);
  // Register accesses take 10 ms of the fake clock, which lets the polling itself reach the limit.
  // The upper bound of 2.7 s leaves room for about 20 accesses.
  bus_->bus()->SetAccessTime(0.01);
  const double t0 = Timer();
  EXPECT_EQ(hard_fill(0, 0, 3), -25);
  EXPECT_GE(Timer() - t0, 2.5);
  EXPECT_LT(Timer() - t0, 2.7);
  EXPECT_EQ(card_->Reg(kFill), 0x0013);
  EXPECT_EQ(card_->Fills(), 1);  // later fills are not started
  card_->SetFillPolls(3);
  EXPECT_EQ(hard_fill(0, 0, 3), 0);
  // The count runs on from the one stuck fill: 1 + 3 = 4, then one more for mode 1.
  EXPECT_EQ(card_->Fills(), 4);
  EXPECT_EQ(hard_fill(0, 1, 3), 0);  // other modes fill once
  EXPECT_EQ(card_->Fills(), 5);
  EXPECT_EQ(card_->Reg(kFill), 0x0013);
}

TEST_F(ZpnDac, InitYrdPerType) {
  struct Case {
    const char* model;
    int type;
    bool add_on;
    int half;
    float hold;
    uint32_t areg0, areg4, areg2;
  };
  // An add-on halves the hold, 82.305 to 41.1525, and clears bit 7 of the configuration, 0xFF to
  // 0x7F. The 590 expects 0 in these three registers.
  const Case cases[] = {
      {"yrd330", 330, false, 0, 82.305f, 0x7FC81, 0x64000FF, 0xFC2},
      {"yrd330", 330, true, 1, 41.1525f, 0x7FC81, 0x640007F, 0xFC2},
      {"yrd230", 230, false, 1, 82.305f, 0x7FC81, 0x64000FF, 0xFC2},
      {"yrd590", 590, false, 0, 25.0063f, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    zpn_state_reset();
    One(c.model, c.type);
    Priv(0).add_on_type = c.add_on ? static_cast<int16_t>(c.type) : 0;
    CountingData& d = *g_zpn.zpndata[0];
    d.detector_type = 1;
    // The low four bits are set on purpose: the set-up must clear them and leave 0x50, which then
    // also appears as the control bits.
    d.routing_mode = 0x5F;
    init_yrd(0, c.half);
    EXPECT_FLOAT_EQ(d.tac_enable_hold, c.hold);
    EXPECT_EQ(card_->Areg(c.half, kASlopes), c.areg0);
    EXPECT_EQ(card_->Areg(c.half, kAConfig), c.areg4);
    EXPECT_EQ(card_->Areg(c.half, kAInputs), c.areg2);
    if (c.type == 590) {
      EXPECT_EQ(d.chan_enable & 0xFFFF, 0xFFFFu);
      EXPECT_EQ(card_->Xreg(0, kXControl) & 0xFF000000u, 0x81000000u);
    } else {
      EXPECT_EQ(d.routing_mode, 0x50);
      // The first half owns the low byte of the channel mask and the second half the high byte.
      EXPECT_EQ(d.chan_enable & (c.half ? 0xFF00u : 0xFFu), c.half ? 0xFF00u : 0xFFu);
      EXPECT_EQ(card_->YrdControlBits(), 0x50u);
    }
    bus_.reset();
  }
  // The 590 sets up its first half only.
  zpn_state_reset();
  One("yrd590", 590);
  // A value the set-up would replace with 25.0063, so finding it unchanged shows that the second
  // half was skipped.
  g_zpn.zpndata[0]->tac_enable_hold = 1.0f;
  init_yrd(0, 1);
  EXPECT_EQ(g_zpn.zpndata[0]->tac_enable_hold, 1.0f);
}

TEST_F(ZpnDac, SpiActionGivesUpAfterOneSecond) {
  One("yrd590", 590, {{"spi_polls", -1}});
  bus_->bus()->SetAccessTime(0.001);
  const double t0 = Timer();
  EXPECT_EQ(TDC_SPI_action(0, 2), -1);
  EXPECT_GE(Timer() - t0, 1.0);
  EXPECT_LT(Timer() - t0, 1.1);
  // The bits must be cleared even after giving up, or the next action would find the old one still
  // requested.
  EXPECT_EQ(card_->Xreg(0, kXMode) & 0xF, 0u);  // the action bit is taken back
  card_->SetSpiPolls(2);
  EXPECT_EQ(TDC_SPI_action(0, 3), 0);
}

}  // namespace
