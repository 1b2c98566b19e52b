// Measurement control on fake cards: the start variants, the state word the
// poll builds (ends, pauses, stops on time, overflows, FIFO usage), the time
// functions, pause, restart and stop, and the sequencer.
#include <cmath>

#include "photon/driver/zpn_meas_priv.h"
#include "tests/photon/zpn_meas_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCard;

// Adds log helpers to the measurement fixture. They walk the card's whole access log, so a test
// switches logging on just before the step whose accesses it wants to judge.
class ZpnMeasHw : public zpntest::ZpnMeasFixture {
 protected:
  int Reads(ZpnCard* c, uint32_t offset) {
    int n = 0;
    for (const auto& a : c->Log()) n += !a.write && a.offset == offset;
    return n;
  }
  // Keeps the log order and narrows the values to 16 bits, so back() is the last value the driver
  // wrote to that register and size() - 2 indexes the one before it.
  std::vector<uint16_t> Writes(ZpnCard* c, uint32_t offset) {
    std::vector<uint16_t> out;
    for (const auto& a : c->Log())
      if (a.write && a.offset == offset) out.push_back(static_cast<uint16_t>(a.value));
    return out;
  }
};

// ---- Start ----------------------------------------------------------------------------

TEST_F(ZpnMeasHw, ArmSwitchDecidesTheStart) {
  struct Row {
    const char* arm;
    int16_t result;
    uint16_t active;
  };
  const Row rows[] = {{"normal", 0, 1}, {"mask_only", 0, 1}, {"never", ZPN_CANT_ARM, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.arm);
    zpn_state_reset();
    bus_.reset();
    ZpnCard* c = HwOne(600, "zpn600", {{"arm", r.arm}});
    // A leftover pause count is planted here, so the check below shows that a start clears it even
    // when arming fails.
    Priv(0).paused = 3;
    EXPECT_EQ(ZPN_start_measurement(0), r.result);
    EXPECT_EQ(Priv(0).meas_active, r.active);
    EXPECT_EQ(Priv(0).paused, 0);  // the software state is reset either way
    EXPECT_EQ(c->Armed(), r.result == 0);
  }
}

// Parameter 15 asks for 100 s, more than one timer period can hold, so the start has to spread the
// time over two collection cycles.
TEST_F(ZpnMeasHw, PlainStartLoadsTheTimersAndArms) {
  ZpnCard* c = HwOne(600, "zpn600");
  ASSERT_EQ(Set(18, 1), 0);
  ASSERT_EQ(Set(15, 100), 0);
  ASSERT_EQ(Priv(0).col_cycles, 2);
  c->SetLogging(true);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(Priv(0).col_cycles_left, 2);
  EXPECT_EQ(Priv(0).stop_on_time_saved, 1);  // the driver counts the cycles
  // With two cycles to go, the stop-on-time bit in the control register must stay off. Otherwise
  // the module would end the measurement after the first timer period instead of after 100 s.
  EXPECT_EQ(c->Reg(kControl) & 0x2, 0);
  const std::vector<uint16_t> w28 = Writes(c, 28);
  ASSERT_GE(w28.size(), 2u);
  // The last two writes to register 28 form a pulse on bits 12-15: set in the first, cleared in
  // the second, which leaves bits 8 and 10 set.
  EXPECT_EQ(w28[w28.size() - 2] & 0xF000, 0xF000);
  EXPECT_EQ(w28.back() & 0xF000, 0x0000);
  EXPECT_EQ(w28.back() & 0x0F00, 0x0500);
  EXPECT_TRUE(c->Armed());
}

TEST_F(ZpnMeasHw, FifoSkipCountPerType) {
  struct Row {
    int type;
    const char* model;
    int16_t fifo_type;
    int16_t skip;
  };
  const Row rows[] = {{150, "zpn150", 7, 1}, {130, "zpn130", 4, 1}, {830, "zpn830", 5, 1},
                      {600, "zpn600", 3, 2}, {600, "zpn600", 2, 3}, {700, "zpn700", 2, 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    zpn_state_reset();
    bus_.reset();
    HwOne(r.type, r.model);
    // The FIFO type is planted directly, because the skip count follows it as well as the module:
    // a 600 skips 2 with type 3 but 3 with type 2.
    Priv(0).fifo_type = r.fifo_type;
    ZPN_start_measurement(0);
    EXPECT_EQ(g_zpn.fifo_skip_count[0], r.skip);
    EXPECT_EQ(Priv(0).fifo_rd_ptr, 0u);
    // All ones stands for no stop address. A stop at the frame end later puts a real address here.
    EXPECT_EQ(Priv(0).stop_addr, 0xFFFFFFFFu);
  }
}

// On these modules mem_bank is a bit mask of the halves: 2 selects the first, 4 the second and 6
// both. With 0 the start returns success but sets no run bit and leaves meas_active at 0.
TEST_F(ZpnMeasHw, TwoTdcWithoutHalvesStartsNothing) {
  ZpnCard* c = HwOne(330, "yrd330");
  D().mem_bank = 0;
  c->SetLogging(true);
  EXPECT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(Priv(0).meas_active, 0);
  EXPECT_EQ(c->Xreg(0, kXControl) & 1, 0u);
  EXPECT_EQ(c->Xreg(1, kXControl) & 1, 0u);
  // Both halves: each runs with its collection time loaded.
  D().mem_bank = 6;
  Priv(0).col_cycles = 12345;
  EXPECT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(Priv(0).meas_active, 6);
  for (int h = 0; h < 2; ++h) {
    // Of the masked bits, bit 0 (run) must be set while bits 5 and 23 are clear.
    EXPECT_EQ(c->Xreg(h, kXControl) & 0x800021, 1u);
    EXPECT_TRUE(c->Areg(h, kAConfig) & 0x400000);
  }
  EXPECT_EQ(State() & 0x4080, 0x4080);
}

TEST_F(ZpnMeasHw, StreamLockOnEveryPathOfTheStart) {
  zpntest::StreamRecorder rec;
  rec.Install();
  ZpnCard* c = HwOne(600, "zpn600");
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  c->SetArmMode("never");
  ZPN_stop_measurement(0);
  EXPECT_EQ(ZPN_start_measurement(0), ZPN_CANT_ARM);
  uint16_t s = 0;
  ZPN_test_state(0, &s);
  EXPECT_EQ(rec.counter, 2u);
  // The start that fails to arm must release the stream lock as well, so the three holds have to
  // be matched by three releases.
  EXPECT_EQ(rec.holds[0], 3);
  EXPECT_EQ(rec.releases[0], 3);
}

// ---- Sequencer ---------------------------------------------------------------------------

TEST_F(ZpnMeasHw, ContinuedSequencerFlipsTheBankAndMeasuresTheGapAfterAWait) {
  // The top two bits of the gap word choose the unit and the low 14 bits count down from 0x3FFF,
  // so this word decodes to 12 units.
  ZpnCard* c = HwOne(600, "zpn600", {{"gap", 0x8000 | (0x3FFF - 12)}});  // 12 x 0.1 s
  ASSERT_EQ(Priv(0).reg6_option, 0);
  ASSERT_EQ(ZPN_enable_sequencer(0, 1), 0);
  EXPECT_TRUE(c->Reg(kFill) & 0x100);
  D().mem_bank = 0;
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_TRUE(c->Reg(kFill) & 0x200);  // the sequencer runs
  // The bank is read back after the first start instead of being taken as 0, so the checks below
  // depend on the flips alone.
  const int16_t bank = D().mem_bank;
  // Between two runs: the module waited for its trigger.
  c->ScriptStatus(0, 0x40, 0x80);
  // A start while the sequencer is already running continues it: the driver reads the gap counter,
  // because the status shows the trigger wait (0x40), and moves to the other bank.
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_NEAR(Priv(0).gap_time, 1.2, 1e-5);
  EXPECT_EQ(D().mem_bank, bank == 0 ? 1 : 0);
  // Bit 15 of the fill register has to agree with mem_bank, or the card would fill a different
  // bank from the one the driver believes in.
  EXPECT_EQ((c->Reg(kFill) >> 15) & 1, D().mem_bank ? 1 : 0);
  // No wait: no gap.
  c->ScriptStatus(0, 0, 0xC0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(Priv(0).gap_time, 0.0f);
  // The bank flips on this start too, although no gap was measured, and so returns to the first
  // one.
  EXPECT_EQ(D().mem_bank, bank);
  float t = -1;
  ASSERT_EQ(ZPN_read_gap_time(0, &t), 0);
  EXPECT_EQ(t, 0.0f);
}

// For the 600 and 130 the count is 0x3FFF minus the low 14 bits, and the top two bits select 50
// us, 2 ms, 0.1 s or 5 s. For example 0xC000 | 0x3FFD gives 2 counts of 5 s, so 10 s. The 150 row
// is not inverted: 7 times 5 s is 35 s.
TEST_F(ZpnMeasHw, GapCounterDecoding) {
  struct Row {
    int type;
    const char* model;
    int word;
    double seconds;
  };
  const Row rows[] = {
      {600, "zpn600", 0x3FFF, 5e-5},  // one unit at least
      {600, "zpn600", 0x0000, 0x3FFF * 5e-5},
      {600, "zpn600", 0x4000 | 0x3FFE, 2e-3},
      {600, "zpn600", 0x8000 | 0x3FF0, 15 * 0.1},
      {600, "zpn600", 0xC000 | 0x3FFD, 2 * 5.0},
      {130, "zpn130", 0x8000 | 0x3FFC, 0.3},  // register 38
      {150, "zpn150", 7, 35.0},               // register 54 x 5
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.type << " " << r.word);
    zpn_state_reset();
    bus_.reset();
    HwOne(r.type, r.model, {{"gap", r.word}});
    // The tolerance scales with the expected value, since the rows run from 50 us to 35 s and one
    // absolute limit would not suit both ends.
    EXPECT_NEAR(read_hw_gap_time(0), r.seconds, r.seconds * 1e-5);
  }
}

TEST_F(ZpnMeasHw, SwitchingTheSequencerOffStopsTheRunAndRestoresTheTiming) {
  ZpnCard* c = HwOne(600, "zpn600");
  // Dead time compensation starts switched on, so the test can see it saved in dtc_saved, forced
  // to 0 while the sequencer is on, and put back afterwards.
  D().dead_time_comp = 1;
  ASSERT_EQ(ZPN_enable_sequencer(0, 1), 0);
  EXPECT_EQ(Priv(0).timer_factor, 1.0f);
  EXPECT_EQ(Priv(0).dtc_saved, 1);
  EXPECT_EQ(D().dead_time_comp, 0);
  EXPECT_EQ(c->Reg(kRepTimer), 0xFFFF);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  ASSERT_TRUE(c->Armed());
  uint16_t st = 0;
  ASSERT_EQ(ZPN_get_sequencer_state(0, &st), 0);
  EXPECT_EQ(st & 3, 3);  // switching and running
  std::vector<int16_t> ids;
  // The driver holds a plain pointer to this local vector, so it has to be set back to null before
  // the vector goes out of scope.
  g_zpn.writer_log = &ids;
  ASSERT_EQ(ZPN_enable_sequencer(0, 0), 0);
  g_zpn.writer_log = nullptr;
  EXPECT_FALSE(c->Armed());
  EXPECT_EQ(c->Reg(kFill) & 0x300, 0);
  EXPECT_EQ(Priv(0).meas_active, 0);
  // A stopped value of 1 marks a stop made through the driver's calls. The polls that find a
  // measurement already over set 2 instead.
  EXPECT_EQ(Priv(0).stopped, 1);
  EXPECT_EQ(Priv(0).seq_on, 0);
  EXPECT_EQ(Priv(0).timer_factor, 4.0f);
  // Switching off writes parameters 15, 17 and 23 again, in this order, as the timer factor goes
  // back from 1 to 4.
  EXPECT_EQ(ids, (std::vector<int16_t>{15, 17, 23}));
  EXPECT_EQ(D().dead_time_comp, 1);
  ASSERT_EQ(ZPN_get_sequencer_state(0, &st), 0);
  EXPECT_EQ(st, 0);
  // The trigger-wait bit adds 4.
  c->ScriptStatus(0, 0x40, 0);
  // The wait bit comes from the card's status, so it is reported even though the sequencer is off
  // and bits 0 and 1 are clear.
  ASSERT_EQ(ZPN_get_sequencer_state(0, &st), 0);
  EXPECT_EQ(st, 4);
}

// ---- State, timers and pause ----------------------------------------------------------------

TEST_F(ZpnMeasHw, EndSeenByThePoll) {
  ZpnCard* c = HwOne(600, "zpn600");
  ASSERT_EQ(Set(15, 100), 0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(State() & 0xC0, 0xC0);
  c->ScriptStatus(1, 0, 0x80);  // ends by itself
  // No stop is called here. The poll itself notices that the measuring bit 0x80 has gone and
  // closes the measurement in the driver's state.
  const uint16_t s = State();
  EXPECT_EQ(s & 0x80, 0);
  EXPECT_EQ(Priv(0).stopped, 2);
  EXPECT_EQ(Priv(0).meas_active, 0);
  EXPECT_EQ(Priv(0).rep_cycles_left_copy, Priv(0).rep_cycles_left);
  // Halted between repeat cycles: the driver pauses the measurement.
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  // The measuring bit drops as before, but status bit 0x01 is now set too. That combination is
  // treated as a halt between repeat cycles and not as the end.
  c->ScriptStatus(1, 0x01, 0x80);
  State();
  EXPECT_EQ(Priv(0).break_flag, 1);
  EXPECT_EQ(Priv(0).meas_active, 0);
  // paused keeps the number of collection cycles still to run, which a restart puts back into
  // col_cycles_left. It must not be 0 here, since 0 means not paused.
  EXPECT_EQ(Priv(0).paused, Priv(0).col_cycles_left);
  EXPECT_NE(Priv(0).paused, 0);
  EXPECT_EQ(Priv(0).stopped, 0);
}

TEST_F(ZpnMeasHw, WholeMeasurementInFakeTime) {
  // 100 s with stop on time: two timer cycles (18.085 s, then 81.915 s),
  // the first counted by the driver, the last ended by the module.
  ZpnCard* c = HwOne(600, "zpn600");
  ASSERT_EQ(Set(18, 1), 0);
  ASSERT_EQ(Set(15, 100), 0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  float left = 0;
  ASSERT_EQ(ZPN_get_actual_coltime(0, &left), 0);
  // The function reports the time still to go, not the time elapsed, so it starts at the full 100
  // s.
  EXPECT_NEAR(left, 100.0, 0.01);
  uint16_t s = State();
  int polls = 0;
  double last_left = 101;
  // The limit of 2000 polls is 500 s of fake time, so a measurement that never ends fails the test
  // instead of hanging it.
  while ((s & 0x80) && polls < 2000) {
    AdvanceFakeClock(0.25);
    s = State();
    ++polls;
    if (s & 0x80) {
      ASSERT_EQ(ZPN_get_actual_coltime(0, &left), 0);
      // The time left must not jump up when the driver moves from the first timer cycle to the
      // second. The margin of 1 ms allows for rounding.
      EXPECT_LE(left, last_left + 1e-3);
      last_left = left;
    }
  }
  EXPECT_FALSE(s & 0x80);
  EXPECT_EQ(s & 0x0C, 0x0C);  // timer over, ended by time
  // Ending at 100 s takes about 400 polls of 0.25 s, and the margin of 0.5 s allows two polls
  // either way.
  EXPECT_NEAR(polls * 0.25, 100.0, 0.5);
  EXPECT_EQ(Priv(0).meas_active, 0);
  EXPECT_EQ(Priv(0).stopped, 2);
  EXPECT_FALSE(c->Armed());
  EXPECT_EQ(State() & 0x80, 0);
}

TEST_F(ZpnMeasHw, CollectionTimeWithTwoPeriodsLeft) {
  ZpnCard* c = HwOne(600, "zpn600");
  ASSERT_EQ(Set(18, 1), 0);
  ASSERT_EQ(Set(15, 100), 0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  AdvanceFakeClock(10.0);
  float t = 0;
  ASSERT_EQ(ZPN_get_actual_coltime(0, &t), 0);
  // After 10 s the first cycle has 18.085 - 10 = 8.085 s left. The second still has its full
  // 81.915 s, and together they make 90 s.
  EXPECT_NEAR(t, 90.0, 0.01);
  // The repeat timer reads further than programmed: -22.
  Priv(0).col_time_set = 1.0f;
  Priv(0).rep_cycles_left = 1;
  uint16_t per = 0, word = 0;
  // The counter is loaded with 10 s although 1 s is programmed. The elapsed time would come out as
  // 1 - 10 = -9 s, which the driver answers with an error.
  calc_time(10.0f, &per, &word);
  set_counter(0, kRepCounter, word);
  EXPECT_EQ(ZPN_get_time_from_start(0, &t), -22);
  (void)c;
}

TEST_F(ZpnMeasHw, BreakTimeFromTheTimers) {
  HwOne(600, "zpn600");
  D().repeat_time = 5;
  ASSERT_EQ(Set(15, 10), 0);
  ASSERT_NEAR(Priv(0).col_time_set, 10.0, 1e-4);
  float t = -1;
  // Never started: the repeat timer as loaded.
  ASSERT_EQ(ZPN_get_break_time(0, &t), 0);
  // The break time is the programmed time minus what the timer still holds, so a freshly loaded
  // timer gives 0.
  EXPECT_NEAR(t, 0.0, 0.01);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  AdvanceFakeClock(3.0);
  ASSERT_EQ(ZPN_stop_measurement(0), 0);
  AdvanceFakeClock(50.0);  // the captured values hold
  ASSERT_EQ(ZPN_get_break_time(0, &t), 0);
  // The clock ran on for 50 s, longer than the 10 s collection, yet the answer stays at 3 s
  // because the stop captured the timer.
  EXPECT_NEAR(t, 3.0, 0.01);
  // With the sequencer: the time between its start and its break, or -24
  // while it runs.
  ASSERT_EQ(ZPN_enable_sequencer(0, 1), 0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(ZPN_get_break_time(0, &t), ZPN_SEQ_RUN);
  AdvanceFakeClock(2.0);
  ASSERT_EQ(ZPN_stop_measurement(0), 0);
  ASSERT_EQ(ZPN_get_break_time(0, &t), 0);
  EXPECT_NEAR(t, 2.0, 0.01);
  ASSERT_EQ(ZPN_get_time_from_start(0, &t), 0);
  EXPECT_NEAR(t, 2.0, 0.01);
}

TEST_F(ZpnMeasHw, ImageModeUsageIsAskedAnewAfterATenthOfASecond) {
  ZpnCard* c = HwOne(150, "zpn150");
  ASSERT_EQ(Set(27, 5), 0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  // The address register counts in blocks of 64 words. This is word 0x100000, a quarter of a ring
  // of 0x400000 words.
  c->SetReg(kAddress48, 0x100000 / 64);
  AdvanceFakeClock(1);
  float u = 0;
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  EXPECT_FLOAT_EQ(u, 0.25f);
  c->SetReg(kAddress48, 0x200000 / 64);
  AdvanceFakeClock(0.05);
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  EXPECT_FLOAT_EQ(u, 0.25f);
  AdvanceFakeClock(0.06);
  // Together the two steps make 0.11 s since the last reading, just past the tenth of a second for
  // which the image mode keeps its value.
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  EXPECT_FLOAT_EQ(u, 0.5f);
}

TEST_F(ZpnMeasHw, MemoryStopOnTimeByTheDriver) {
  // Stop on time held back by the driver: it ends the measurement itself
  // once the last cycle is over.
  ZpnCard* c = HwOne(600, "zpn600");
  ASSERT_EQ(Set(18, 1), 0);
  ASSERT_EQ(Set(15, 100), 0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  c->SetReg(kControl, static_cast<uint16_t>(c->Reg(kControl) & ~0x2));
  Priv(0).stop_on_time_saved = 1;  // the hardware bit stays off
  Priv(0).col_cycles_left = 1;
  // 18.2 s outlasts the first timer period of 18.085 s. As the cycles left were forced to 1, the
  // next poll takes this for the end of the last cycle and disarms the card.
  AdvanceFakeClock(18.2);
  const uint16_t s = State();
  EXPECT_EQ(Priv(0).meas_active, 0);
  EXPECT_FALSE(c->Armed());
  EXPECT_EQ(s & 0x80, 0);
}

TEST_F(ZpnMeasHw, FifoStopOnTimeInImageModeAndOtherwise) {
  for (bool frame_end : {true, false}) {
    SCOPED_TRACE(frame_end);
    zpn_state_reset();
    bus_.reset();
    ZpnCard* c = HwOne(150, "zpn150");
    ASSERT_EQ(Set(27, 5), 0);
    ASSERT_EQ(Priv(0).fifo_type, 9);
    ASSERT_EQ(Set(18, 1), 0);
    ASSERT_EQ(Set(15, 10), 0);
    ASSERT_EQ(ZPN_start_measurement(0), 0);
    ASSERT_EQ(Priv(0).stop_on_time_saved, 1);
    // Clearing bits 8-10 of this register takes the frame-end condition away, so the same image
    // mode has to stop at once when the time is over.
    if (!frame_end) c->SetReg(kSerial, static_cast<uint16_t>(c->Reg(kSerial) & ~0x700));
    c->SetReg(kAddress48, 0x40);
    // This poll turns the register bits into event flag 0x40, which decides below how the end of
    // the time is handled.
    State();
    EXPECT_EQ((Priv(0).event_flags & 0x40) != 0, frame_end);
    AdvanceFakeClock(10.1);
    const uint16_t s = State();
    if (frame_end) {
      // With a frame end to wait for, the poll only notes the write address, 0x40 * 64 = 0x1000
      // words, as the stop address. The module stays armed and the measurement active.
      EXPECT_EQ(Priv(0).stop_addr, 0x40u * 64);
      EXPECT_TRUE(c->Armed());
      EXPECT_EQ(Priv(0).meas_active, 1);
      EXPECT_TRUE(s & 0x2000);
    } else {
      EXPECT_FALSE(c->Armed());
      EXPECT_EQ(Priv(0).meas_active, 0);
      EXPECT_EQ(Priv(0).stopped, 2);
    }
  }
}

TEST_F(ZpnMeasHw, FifoOverflowClearedBothWays) {
  {
    ZpnCard* c = HwOne(150, "zpn150");
    ASSERT_EQ(Set(27, 1), 0);
    ASSERT_EQ(ZPN_start_measurement(0), 0);
    c->ScriptStatus(0, 0x400, 0);
    EXPECT_TRUE(State() & 0x400);
    // The overflow is reported once: the poll that sees it also clears it, so the next one finds
    // the bit gone.
    EXPECT_FALSE(State() & 0x400);
  }
  zpn_state_reset();
  bus_.reset();
  ZpnCard* c = HwOne(140, "zpn140", {{"fpga", 0x104}});
  g_zpn.FPGA_ver[0] = 0x104;
  Priv(0).fifo_type = 6;
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  c->ScriptStatus(0, 0x400, 0);
  // Logging starts after the measurement does, so the two writes counted below come from clearing
  // the overflow.
  c->SetLogging(true);
  EXPECT_TRUE(State() & 0x400);
  const std::vector<uint16_t> w14 = Writes(c, 14);
  ASSERT_EQ(w14.size(), 2u);
  // On this firmware the clear is a pulse on bit 10 of register 14, set and then taken back.
  EXPECT_TRUE(w14[0] & 0x400);
  EXPECT_FALSE(w14[1] & 0x400);
  EXPECT_FALSE(State() & 0x400);
}

TEST_F(ZpnMeasHw, FifoUsageTable) {
  ZpnCard* c = HwOne(150, "zpn150");
  ASSERT_EQ(Set(27, 1), 0);
  ASSERT_EQ(Priv(0).fifo_ring_size, 0x400000u);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  float u = 0;
  c->SetReg(kAddress48, 0x100000 / 64);
  AdvanceFakeClock(1);
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  EXPECT_FLOAT_EQ(u, 0.25f);
  // Within half a second the kept value answers.
  c->SetReg(kAddress48, 0x200000 / 64);
  AdvanceFakeClock(0.3);
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  EXPECT_FLOAT_EQ(u, 0.25f);
  AdvanceFakeClock(0.3);
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  EXPECT_FLOAT_EQ(u, 0.5f);
  // Around the ring.
  Priv(0).fifo_rd_ptr = 0x300000;
  c->SetReg(kAddress48, 0x100000 / 64);
  AdvanceFakeClock(0.6);
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  // The write pointer has wrapped behind the read pointer: 0x100000 - 0x300000 + 0x400000 is
  // 0x200000 words, half the ring.
  EXPECT_FLOAT_EQ(u, 0.5f);
  // A read that consumed the pointer asks anew.
  Priv(0).fifo_wr_ptr = 0x123;
  Priv(0).fifo_rd_ptr = 0;
  // Only 10 ms pass, well within the half second, so 0.25 shows that the card was asked again. The
  // planted pointer 0x123 would have given almost 0.
  AdvanceFakeClock(0.01);
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  EXPECT_FLOAT_EQ(u, 0.25f);
  // The 10 % jump: only with an event mark enabled (or the image FIFO
  // waiting), usage above 0.2 and no routing bit 7.
  struct Row {
    int16_t event_enabled, event_state;
    uint16_t routing;
    uint32_t wr_words;
    bool jumps;
  };
  const Row rows[] = {
      {1, 2, 0, 0x200000, true},     {0, 0, 0, 0x200000, false}, {1, 1, 0, 0x200000, false},
      {1, 2, 0x80, 0x200000, false}, {1, 2, 0, 0x40000, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.event_enabled << r.event_state << " " << r.routing);
    Priv(0).event_enabled = r.event_enabled;
    Priv(0).event_state = r.event_state;
    D().routing_mode = r.routing;
    // Both read pointers go back to 0 for each row, because a jump in the row before has moved
    // them.
    Priv(0).fifo_rd_ptr = Priv(0).fifo_prev_rd_ptr = 0;
    c->SetReg(kAddress48, static_cast<uint16_t>(r.wr_words / 64));
    AdvanceFakeClock(1);
    ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
    // The jump leaves a tenth of the ring unread: 2097152 - 419430 puts the read pointer at
    // 1677722. The last row stays put because 0x40000 words are just 0.0625 of the ring.
    EXPECT_EQ(Priv(0).fifo_rd_ptr, r.jumps ? r.wr_words - 0x400000 / 10 : 0u);
    EXPECT_EQ(Priv(0).fifo_prev_rd_ptr, Priv(0).fifo_rd_ptr);
  }
  Priv(0).fifo_ring_size = 0;
  AdvanceFakeClock(1);
  // An empty ring size must give a usage of 0 and not a division by zero.
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  EXPECT_EQ(u, 0.0f);
}

TEST_F(ZpnMeasHw, SimulatedUsageIsClamped) {
  Sim(150);
  ASSERT_EQ(Set(27, 1), 0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  // Twice the cap would be a usage of 2.0. The call limits it to 1.0 and sets the pending count
  // back to 0.
  Priv(0).sim_pending = static_cast<uint16_t>(Priv(0).sim_pending_cap * 2);
  float u = 0;
  ASSERT_EQ(ZPN_get_fifo_usage(0, &u), 0);
  EXPECT_EQ(u, 1.0f);
  EXPECT_EQ(Priv(0).sim_pending, 0);
}

TEST_F(ZpnMeasHw, TwoTdcStateFromBothHalves) {
  ZpnCard* c = HwOne(330, "yrd330");
  D().mem_bank = 6;
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  c->SetXreg(0, kXStatus, 0x400 | 0x40 | 0x80);
  c->SetXreg(1, kXControl, c->Xreg(1, kXControl) & ~1u);  // the second half has stopped
  c->SetXreg(1, kXStatus, 0x100);
  const uint16_t s = State();
  EXPECT_EQ(s, 0x80 | 0x1000 | 0x100 | 0x400 | 0x24);
  // The mask goes from 6 to 2: the second half's bit is dropped once its run bit is off, while the
  // first half keeps measuring.
  EXPECT_EQ(Priv(0).meas_active, 2);
  // Stop on time: the first half of a 330 is stopped by the driver.
  D().stop_on_time = 1;
  c->SetXreg(0, kXStatus, 0x100);
  // Status 0x100 in the first half together with stop on time makes the poll clear that half's run
  // bit and report 0x0C, timer over and ended by time.
  EXPECT_EQ(State(), 0x0C | 0x24);
  EXPECT_EQ(c->Xreg(0, kXControl) & 1, 0u);
  EXPECT_EQ(Priv(0).meas_active, 0);
}

TEST_F(ZpnMeasHw, TwoTdcCollectionEndsOnTime) {
  ZpnCard* c = HwOne(330, "yrd330");
  D().mem_bank = 2;
  D().stop_on_time = 1;
  D().collect_time = 2.0f;
  // This count and collect_time are both set by hand and have to agree: 20000 steps of 0.1 ms are
  // 2 s.
  Priv(0).col_cycles = 20000;  // 0.1 ms steps
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  AdvanceFakeClock(0.5);
  float t = 0;
  ASSERT_EQ(ZPN_get_actual_coltime(0, &t), 0);
  EXPECT_NEAR(t, 1.5, 1e-3);
  ASSERT_EQ(ZPN_get_time_from_start(0, &t), 0);
  EXPECT_NEAR(t, 0.5, 1e-3);
  EXPECT_EQ(State() & 0x8C, 0x80);
  AdvanceFakeClock(1.6);
  // By now 2.1 s have passed, more than the 2 s asked for, so this poll ends the run.
  EXPECT_EQ(State() & 0x8C, 0x0C);
  EXPECT_EQ(Priv(0).meas_active, 0);
  EXPECT_EQ(c->Xreg(0, kXControl) & 1, 0u);
}

TEST_F(ZpnMeasHw, ScanClockStateInTheImageMode) {
  ZpnCard* c = HwOne(150, "zpn150");
  ASSERT_EQ(Set(27, 5), 0);
  struct Row {
    uint16_t reg6_bits;  // bits 8-10
    uint16_t routing;
    uint16_t pixel_clock;
    bool measuring;
    int32_t stop_flag;
    int16_t state;
  };
  const Row rows[] = {
      {0x500, 0, 1, false, 0, 5},    {0x500, 0, 0, false, 0, 4},  // no pixel clock: bit 0 dropped
      {0x700, 0x80, 1, false, 0, 3},                              // routing bit 7: bits 0-1 only
      {0x700, 0x40, 1, false, 0, 3},  // routing bit 6 while no frame-end stop is asked
      {0x100, 0, 1, true, 1, 5},      // a new stop flag adds bit 2
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.reg6_bits << " " << r.routing);
    c->SetReg(kSerial, static_cast<uint16_t>((c->Reg(kSerial) & ~0x700) | r.reg6_bits));
    D().routing_mode = r.routing;
    D().pixel_clock = r.pixel_clock;
    Priv(0).meas_active = r.measuring ? 1 : 0;
    Priv(0).event_flags = 0;
    Priv(0).event_stop_flag = r.stop_flag;
    Priv(0).event_aux = 0;
    int16_t s = -1;
    ASSERT_EQ(ZPN_get_scan_clk_state(0, &s), 0);
    // The state is bits 8-10 shifted down and then masked. 0x500 gives 5, or 4 without a pixel
    // clock, and 0x700 with routing bit 7 gives 7 & 3 = 3. In the last row 0x100 gives 1, and the
    // stop flag adds 4.
    EXPECT_EQ(s, r.state);
    EXPECT_EQ(Priv(0).scan_clk_state, r.state);
    // Reading the state sets the three bits back to 1, ready for the next marks.
    EXPECT_EQ(c->Reg(kSerial) & 0x700, 0x700);
    if (r.measuring) {
      // The stop flag is copied to event_aux, which the row had set to 0, so the driver can tell a
      // new flag from one it has already seen.
      EXPECT_EQ(Priv(0).event_aux, r.stop_flag);
      EXPECT_EQ(Priv(0).event_flags & 7, r.state);
    }
  }
  ASSERT_EQ(Set(27, 0), 0);
  int16_t s = 0;
  EXPECT_EQ(ZPN_get_scan_clk_state(0, &s), ZPN_NOT_AVAIL);
}

TEST_F(ZpnMeasHw, SyncStateReadAndCleared) {
  ZpnCard* c = HwOne(150, "zpn150");
  c->ScriptStatus(0, 0x8000, 0);
  int16_t s = 0;
  ASSERT_EQ(ZPN_get_sync_state(0, &s), 0);
  EXPECT_EQ(s, 1);
  ASSERT_EQ(ZPN_get_sync_state(0, &s), 0);
  EXPECT_EQ(s, 0);
}

// ---- Pause, restart, stop -------------------------------------------------------------------

TEST_F(ZpnMeasHw, StopOfAnIdleModuleWritesNothing) {
  ZpnCard* c = HwOne(600, "zpn600");
  c->SetLogging(true);
  EXPECT_EQ(ZPN_stop_measurement(0), 0);
  // The log records reads as well as writes, so an empty one means that the driver answered from
  // its own state without touching the card.
  EXPECT_TRUE(c->Log().empty());
  EXPECT_EQ(ZPN_restart_measurement(0), ZPN_CANT_ARM);  // never paused
  EXPECT_TRUE(c->Log().empty());
}

TEST_F(ZpnMeasHw, RefusedStopKeepsTheThirdStatus) {
  ZpnCard* c = HwOne(600, "zpn600", {{"refuse_stop", true}});
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  // Bit 0x0002 marks one later status read, so the check below can tell which of the statuses read
  // during the stop was kept.
  c->ScriptStatus(3, 0x0002, 0);
  EXPECT_EQ(ZPN_stop_measurement(0), ZPN_CANT_STOP);
  EXPECT_EQ(Priv(0).last_status & 0x82, 0x82);
  // The card still runs after the refused stop, so the driver must go on treating the measurement
  // as active.
  EXPECT_EQ(Priv(0).meas_active, 1);
}

TEST_F(ZpnMeasHw, PauseThenRestartGivesTheCyclesBack) {
  ZpnCard* c = HwOne(600, "zpn600");
  ASSERT_EQ(Set(15, 100), 0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  AdvanceFakeClock(20);
  State();
  EXPECT_EQ(ZPN_pause_measurement(0), 2);
  EXPECT_FALSE(c->Armed());
  EXPECT_EQ(Priv(0).meas_active, 0);
  // A wrong count is planted to show that the restart overwrites it with the 2 cycles saved by the
  // pause.
  Priv(0).col_cycles_left = 7;
  c->SetLogging(true);
  ASSERT_EQ(ZPN_restart_measurement(0), 0);
  EXPECT_EQ(Priv(0).col_cycles_left, 2);
  EXPECT_EQ(Priv(0).paused, 0);
  EXPECT_EQ(Priv(0).meas_active, 1);
  EXPECT_TRUE(c->Armed());
  // The last write leaves bits 12-15 clear and bit 8 set.
  EXPECT_EQ(Writes(c, 28).back() & 0xF100, 0x0100);
  ASSERT_EQ(ZPN_stop_measurement(0), 0);
  EXPECT_EQ(Priv(0).stopped, 1);
}

TEST_F(ZpnMeasHw, TwoPhaseStopAtTheFrameEnd) {
  ZpnCard* c = HwOne(150, "zpn150");
  ASSERT_EQ(Set(27, 5), 0);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  ASSERT_EQ(ZPN_set_event(0, 1, 0, nullptr), 0);
  ASSERT_TRUE(Priv(0).event_flags & 0x40);
  c->SetReg(kAddress48, 0x21);
  // The first stop only notes where the data ends, here 0x21 * 64 = 0x840 words, and leaves the
  // card armed. The second call disarms it and removes the stop address.
  EXPECT_EQ(ZPN_stop_measurement(0), 0);
  EXPECT_TRUE(c->Armed());
  EXPECT_EQ(Priv(0).meas_active, 1);
  EXPECT_EQ(Priv(0).stop_addr, 0x21u * 64);
  EXPECT_EQ(Priv(0).stopped, 1);
  EXPECT_EQ(ZPN_stop_measurement(0), 0);
  EXPECT_FALSE(c->Armed());
  EXPECT_EQ(Priv(0).meas_active, 0);
  EXPECT_EQ(Priv(0).stop_addr, 0xFFFFFFFFu);
}

TEST_F(ZpnMeasHw, TwoTdcFinalStopPerHalf) {
  struct Row {
    int type;
    const char* model;
  };
  for (const Row& r : {Row{330, "yrd330"}, Row{590, "yrd590"}}) {
    SCOPED_TRACE(r.type);
    zpn_state_reset();
    bus_.reset();
    ZpnCard* c = HwOne(r.type, r.model);
    D().mem_bank = 6;
    ASSERT_EQ(ZPN_start_measurement(0), 0);
    // The log is emptied after the start, so the window writes counted below belong to the stop.
    c->ClearLog();
    c->SetLogging(true);
    ASSERT_EQ(ZPN_stop_measurement(0), 0);
    EXPECT_EQ(Priv(0).meas_active, 0);
    EXPECT_EQ(Priv(0).stopped, 1);
    int x2[2] = {0, 0}, x1[2] = {0, 0}, a4[2] = {0, 0};
    for (const auto& w : c->WinLog()) {
      // Counts writes to register 2 with bits 0 and 23 both clear, which are the ones that take
      // the run bit away.
      if (w.xreg && w.n == 2 && !(w.value & 0x800001)) ++x2[w.half];
      if (w.xreg && w.n == 1) ++x1[w.half];
      if (!w.xreg && w.n == 4 && (w.value & 0x400000)) ++a4[w.half];
    }
    EXPECT_GE(x2[0], 1);
    EXPECT_EQ(x1[0], 1);
    // On the 590 the stop writes these registers in the first half alone and skips the register 4
    // write in both halves, while the 330 handles each half by itself.
    EXPECT_EQ(x2[1] > 0, r.type != 590);
    EXPECT_EQ(x1[1], r.type != 590 ? 1 : 0);
    EXPECT_EQ(a4[0], r.type != 590 ? 1 : 0);
    EXPECT_EQ(a4[1], r.type != 590 ? 1 : 0);
    EXPECT_EQ(c->Xreg(0, kXControl) & 0x3, 0u);
  }
}

}  // namespace
