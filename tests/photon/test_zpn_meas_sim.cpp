// Measurement control in simulation: the simulated state words, the photon
// budget, the time functions, the sequencer switch and the stream lock.
#include "photon/core/zpn_random.h"
#include "tests/photon/zpn_meas_util.h"

namespace {

using namespace qv;

// Adds nothing to the shared fixture; the name of its own only groups these tests as one suite.
class ZpnMeasSim : public zpntest::ZpnMeasFixture {};

// The cap follows collect_time at 20000 counts per second, held between 20 and 30000. So 0.05 s
// gives 1000 and 1 s gives 20000, while 0.0005 s would give 10 and is raised to 20. For 100 s the
// product is 2000000, which a 16-bit field could not hold, so the upper bound has to apply before
// the value is stored.
TEST_F(ZpnMeasSim, StartSetsThePhotonBudgetWithinItsBounds) {
  struct Row {
    float collect;
    uint16_t cap;
  };
  const Row rows[] = {{0.0f, 20},    {0.0005f, 20}, {0.05f, 1000},
                      {1.0f, 20000}, {1.5f, 30000}, {100.0f, 30000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.collect);
    // Each row starts from reset driver state, so a cap or pending count of the row before cannot
    // make this one pass.
    zpn_state_reset();
    Sim(150);
    ASSERT_EQ(Set(27, 1), 0);
    // The budget is checked in a FIFO mode, so the mode switch must have left a FIFO type behind
    // before the start.
    ASSERT_NE(Priv(0).fifo_type, 0);
    D().collect_time = r.collect;
    ASSERT_EQ(ZPN_start_measurement(0), 0);
    EXPECT_EQ(Priv(0).sim_pending_cap, r.cap);
    EXPECT_EQ(Priv(0).sim_pending, 0);
    EXPECT_EQ(Priv(0).meas_active, 1);
    EXPECT_EQ(Priv(0).stop_addr, 0xFFFFFFFFu);
  }
}

TEST_F(ZpnMeasSim, MemoryMeasurementEndsOnTime) {
  Sim(150);
  D().collect_time = 2.0f;
  D().stop_on_time = 1;
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(State(), 0xC0);
  // 1.9 s is just short of the 2 s limit; the next step brings the clock to 2.1 s, just past it.
  AdvanceFakeClock(1.9);
  EXPECT_EQ(State(), 0xC0);
  AdvanceFakeClock(0.2);
  EXPECT_EQ(State(), 0x04);
  // Checked after the state read on purpose: that read is what notices the elapsed time and ends
  // the measurement.
  EXPECT_EQ(Priv(0).meas_active, 0);
  EXPECT_EQ(State(), 0x04);  // the kept state
  // Without stop on time it runs until stopped.
  D().stop_on_time = 0;
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  AdvanceFakeClock(100);
  EXPECT_EQ(State(), 0xC0);
  ASSERT_EQ(ZPN_stop_measurement(0), 0);
  EXPECT_EQ(Priv(0).stopped, 1);
  // A stop by call reads 0x10, whereas the end on time above read 0x04, so a caller can tell the
  // two apart.
  EXPECT_EQ(State(), 0x10);
}

TEST_F(ZpnMeasSim, FifoBudgetGrowsEmptiesAndOverflows) {
  Sim(150);
  ASSERT_EQ(Set(27, 1), 0);
  D().collect_time = 0.05f;  // budget step every 50 ms, cap 1000
  zpn_random_seed();
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(State(), 0xC0 | 0x800);  // nothing pending yet: empty
  float usage = -1;
  ASSERT_EQ(ZPN_get_fifo_usage(0, &usage), 0);
  EXPECT_EQ(usage, 0.0f);
  // The budget draws from the driver's engine: the same numbers again.
  zpn_random_seed();
  // The bound is the cap of this run, 0.05 s * 20000 = 1000. The draw moves the engine on, so it
  // is seeded once more below; otherwise the driver would get the second number and not this one.
  const uint32_t first = zpn_random_below(1000);
  zpn_random_seed();
  // One millisecond more than the 50 ms step, so exactly one step is due.
  AdvanceFakeClock(0.051);
  const uint16_t s = State();
  EXPECT_EQ(Priv(0).sim_pending, first);
  EXPECT_EQ(s & 0xC0, 0xC0);
  ASSERT_EQ(ZPN_get_fifo_usage(0, &usage), 0);
  EXPECT_FLOAT_EQ(usage, first / 1000.0f);
  // Steps within the interval add nothing.
  AdvanceFakeClock(0.001);
  State();
  EXPECT_EQ(Priv(0).sim_pending, first);
  bool overflow = false;
  // Steps are random, so the number needed to reach the cap is not fixed. The limit of 20 turns a
  // budget that never fills into a failed expectation instead of an endless loop.
  for (int i = 0; i < 20 && !overflow; ++i) {
    AdvanceFakeClock(0.051);
    overflow = State() & 0x400;
  }
  EXPECT_TRUE(overflow);
  // Equality, not "at least": the sum is cut off at the cap even when the last step would go
  // beyond it.
  EXPECT_EQ(Priv(0).sim_pending, 1000);
  ASSERT_EQ(ZPN_stop_measurement(0), 0);
  EXPECT_EQ(Priv(0).sim_pending, 0);
}

TEST_F(ZpnMeasSim, FifoEndsOnTimeAndTimesFollowTheClock) {
  Sim(150);
  ASSERT_EQ(Set(27, 1), 0);
  D().collect_time = 5.0f;
  D().stop_on_time = 1;
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  AdvanceFakeClock(2.0);
  float t = -1;
  ASSERT_EQ(ZPN_get_time_from_start(0, &t), 0);
  EXPECT_NEAR(t, 2.0, 1e-3);
  ASSERT_EQ(ZPN_get_actual_coltime(0, &t), 0);
  // The collection time reported here is what remains: 5.0 s set less 2.0 s run.
  EXPECT_NEAR(t, 3.0, 1e-3);
  AdvanceFakeClock(3.5);
  // The mask leaves out the FIFO bits 0x400 and 0x800, which depend on the random budget.
  EXPECT_EQ(State() & 0xC4, 0x04);
  EXPECT_EQ(Priv(0).meas_active, 0);
  // Time after the end must not count: the clock is now 15.5 s past the start, yet the run stays
  // at 5.5 s.
  AdvanceFakeClock(10);
  ASSERT_EQ(ZPN_get_time_from_start(0, &t), 0);
  EXPECT_NEAR(t, 5.5, 1e-3);  // up to the stop the state saw
  ASSERT_EQ(ZPN_get_actual_coltime(0, &t), 0);
  // The remainder stops at zero; 5.0 - 5.5 would otherwise give -0.5.
  EXPECT_EQ(t, 0.0f);
  // Memory modes give no times in simulation: the value is left alone.
  ASSERT_EQ(Set(27, 0), 0);
  t = 42;
  EXPECT_EQ(ZPN_get_time_from_start(0, &t), 0);
  EXPECT_EQ(ZPN_get_break_time(0, &t), 0);
  EXPECT_EQ(ZPN_get_actual_coltime(0, &t), 0);
  EXPECT_EQ(t, 42.0f);
}

// The bank value is a bit mask of the halves: 6 is 2 | 4 and starts both, so the state carries
// 0x0080 and 0x4000. With 2 alone only 0x0080 may remain, which also shows that the second start
// drops the half left over from the first.
TEST_F(ZpnMeasSim, TwoTdcStateFromItsHalves) {
  Sim(330);
  D().mem_bank = 6;
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(Priv(0).meas_active, 6);
  EXPECT_EQ(State() & 0x4080, 0x4080);
  D().mem_bank = 2;
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(State() & 0x4080, 0x0080);
}

TEST_F(ZpnMeasSim, SyncScanAndUsageAnswers) {
  Sim(150);
  ASSERT_EQ(ZPN_clear_rates(0), 0);
  int16_t s = -1;
  ASSERT_EQ(ZPN_get_sync_state(0, &s), 0);
  EXPECT_EQ(s, 1);  // 500000 / 100000 = 5, AND 3
  float u = 1;
  EXPECT_EQ(ZPN_get_fifo_usage(0, &u), ZPN_NOT_AVAIL);  // a histogram mode
  // The refused call still writes the output: u was 1 before it.
  EXPECT_EQ(u, 0.0f);
  EXPECT_EQ(ZPN_get_fifo_usage(0, nullptr), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_get_fifo_usage(32, &u), ZPN_MOD_NO);  // no second half on a 150
  EXPECT_EQ(ZPN_get_scan_clk_state(0, &s), ZPN_NOT_AVAIL);
  ASSERT_EQ(Set(27, 2), 0);
  ASSERT_EQ(D().mode, 2);
  ASSERT_EQ(ZPN_get_scan_clk_state(0, &s), 0);
  EXPECT_EQ(s, 6);  // no pixel clock: bit 0 dropped
  D().pixel_clock = 1;
  ASSERT_EQ(ZPN_get_scan_clk_state(0, &s), 0);
  EXPECT_EQ(s, 7);
}

TEST_F(ZpnMeasSim, ModuleNumberErrors) {
  Sim(150);
  uint16_t st = 0;
  float f = 0;
  int16_t s = 0;
  struct Row {
    const char* name;
    // One signature for calls with different parameters. The lambdas capture nothing, so they
    // convert to plain function pointers, and each passes on only the argument its call takes.
    int16_t (*call)(int16_t, uint16_t*, float*, int16_t*);
  };
  const Row rows[] = {
      {"test_state", [](int16_t m, uint16_t* a, float*, int16_t*) { return ZPN_test_state(m, a); }},
      {"sync", [](int16_t m, uint16_t*, float*, int16_t* c) { return ZPN_get_sync_state(m, c); }},
      {"time",
       [](int16_t m, uint16_t*, float* b, int16_t*) { return ZPN_get_time_from_start(m, b); }},
      {"break", [](int16_t m, uint16_t*, float* b, int16_t*) { return ZPN_get_break_time(m, b); }},
      {"coltime",
       [](int16_t m, uint16_t*, float* b, int16_t*) { return ZPN_get_actual_coltime(m, b); }},
      {"pause", [](int16_t m, uint16_t*, float*, int16_t*) { return ZPN_pause_measurement(m); }},
      {"start", [](int16_t m, uint16_t*, float*, int16_t*) { return ZPN_start_measurement(m); }},
      {"restart",
       [](int16_t m, uint16_t*, float*, int16_t*) { return ZPN_restart_measurement(m); }},
      {"stop", [](int16_t m, uint16_t*, float*, int16_t*) { return ZPN_stop_measurement(m); }},
      {"seq state",
       [](int16_t m, uint16_t* a, float*, int16_t*) { return ZPN_get_sequencer_state(m, a); }},
      {"gap", [](int16_t m, uint16_t*, float* b, int16_t*) { return ZPN_read_gap_time(m, b); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_zpn.zpn_error = 0;
    EXPECT_EQ(r.call(32, &st, &f, &s), ZPN_MOD_NO);
    EXPECT_EQ(g_zpn.zpn_error, ZPN_MOD_NO);
    // -1 is no shorthand for all modules in these calls, unlike in ZPN_enable_sequencer.
    EXPECT_EQ(r.call(-1, &st, &f, &s), ZPN_MOD_NO);
    g_zpn.zpn_error = 0;
    // 3 is a valid number without an active module, hence a different error from 32 and -1.
    EXPECT_EQ(r.call(3, &st, &f, &s), ZPN_NOT_ACTIVE);
    EXPECT_EQ(g_zpn.zpn_error, ZPN_NOT_ACTIVE);
  }
  // The 16-bit twins narrow the number: 0x10000 is module 0.
  EXPECT_EQ(ZPNstd_test_state(0x10000, &st), 0);
  EXPECT_EQ(ZPNstd_start_measurement(0x10000), 0);
  // 0x10003 narrows to 3, which is not active.
  EXPECT_EQ(ZPNstd_stop_measurement(0x10003), ZPN_NOT_ACTIVE);
}

TEST_F(ZpnMeasSim, PauseAndRestartInSimulation) {
  Sim(150);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(ZPN_pause_measurement(0), 0);
  EXPECT_EQ(ZPN_restart_measurement(0), 0);  // paused or not
  EXPECT_EQ(Priv(0).meas_active, 1);
  ASSERT_EQ(ZPN_enable_sequencer(0, 1), 0);
  EXPECT_EQ(ZPN_pause_measurement(0), ZPN_SEQ_RUN);
  EXPECT_EQ(ZPN_restart_measurement(0), ZPN_SEQ_RUN);
  // Switched off before the FIFO mode is set, so that the refusals below come from the mode and
  // not from a running sequencer.
  ASSERT_EQ(ZPN_enable_sequencer(0, 0), 0);
  ASSERT_EQ(Set(27, 1), 0);
  EXPECT_EQ(ZPN_pause_measurement(0), ZPN_NOT_AVAIL);
  EXPECT_EQ(ZPN_restart_measurement(0), ZPN_NOT_AVAIL);
}

TEST_F(ZpnMeasSim, SequencerSwitchClampsAndHalvesTheNewLayoutMemory) {
  Sim(150);
  ASSERT_EQ(Priv(0).mem_size_code, 1);
  // 5 is clamped to 2 and, further down, -3 to 0. Any value but 0 halves the memory of this module
  // from 1 << 22 to 1 << 21, that is from 4096 to 2048 blocks of 1024.
  ASSERT_EQ(ZPN_enable_sequencer(0, 5), 0);
  EXPECT_EQ(Priv(0).seq_on, 2);
  EXPECT_EQ(Priv(0).mem_size, 1 << 21);
  EXPECT_EQ(Priv(0).mem_blocks, (1 << 21) / 1024);
  uint16_t st = 9;
  ASSERT_EQ(ZPN_get_sequencer_state(0, &st), 0);
  // The state answers 1 although seq_on holds 2.
  EXPECT_EQ(st, 1);
  ASSERT_EQ(ZPN_enable_sequencer(0, -3), 0);
  EXPECT_EQ(Priv(0).seq_on, 0);
  EXPECT_EQ(Priv(0).mem_size, 1 << 22);
  EXPECT_EQ(Priv(0).mem_blocks, (1 << 22) / 1024);
  ASSERT_EQ(ZPN_get_sequencer_state(0, &st), 0);
  EXPECT_EQ(st, 0);
  ASSERT_EQ(Set(27, 1), 0);
  EXPECT_EQ(ZPN_get_sequencer_state(0, &st), -23);    // FIFO mode
  EXPECT_EQ(ZPNstd_enable_sequencer(0, 0x10001), 0);  // narrowed to 1
  EXPECT_EQ(Priv(0).seq_on, 1);
}

// Modules are switched in rising order and the first error ends the loop. Module 0 stays enabled,
// module 1 (a 330) returns -23 and module 2 is never reached; nothing is rolled back.
TEST_F(ZpnMeasSim, SequencerForAllStopsAtAModuleWithoutOne) {
  g_zpn.zpn_hardware = 150;
  for (int m = 0; m < 3; ++m) {
    const int type = m == 1 ? 330 : 150;
    g_zpn.zpn_mod[m].module_type = static_cast<int16_t>(type);
    BringUp(m, type);
    Prepare(m);
  }
  EXPECT_EQ(ZPN_enable_sequencer(-1, 1), -23);
  EXPECT_EQ(Priv(0).seq_on, 1);
  EXPECT_EQ(Priv(2).seq_on, 0);
  zpn_state_reset();
  EXPECT_EQ(ZPN_enable_sequencer(-1, 1), ZPN_NOT_ACTIVE);
  EXPECT_EQ(ZPN_enable_sequencer(-2, 1), ZPN_MOD_NO);
}

TEST_F(ZpnMeasSim, GapTimeExistsOnSomeTypes) {
  struct Row {
    int type;
    int16_t result;
  };
  const Row rows[] = {{130, 0},   {600, 0},   {630, 0},   {150, 0},  {160, 0},
                      {140, -23}, {700, -23}, {830, -23}, {330, -23}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    zpn_state_reset();
    Sim(r.type);
    Priv(0).gap_time = 0.5f;
    float t = -1;
    EXPECT_EQ(ZPN_read_gap_time(0, &t), r.result);
    // On a type without gap time the output keeps its -1.
    EXPECT_EQ(t, r.result == 0 ? 0.5f : -1.0f);
  }
}

TEST_F(ZpnMeasSim, StreamIsHeldAndReleasedOnEveryPath) {
  zpntest::StreamRecorder rec;
  rec.Install();
  Sim(150);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(rec.counter, 1u);
  EXPECT_EQ(zpn_standins.stream_fill_zeroed, 1);
  uint16_t st = 0;
  ZPN_test_state(0, &st);
  float u = 0;
  EXPECT_EQ(ZPN_get_fifo_usage(0, &u), ZPN_NOT_AVAIL);
  ASSERT_EQ(Set(27, 1), 0);
  ZPN_get_fifo_usage(0, &u);
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  EXPECT_EQ(rec.counter, 2u);
  // Five holds for five calls: two starts, one state read and two usage reads, the refused one
  // included. An early return that skipped the release would leave the two counts unequal.
  EXPECT_EQ(rec.holds[0], 5);
  EXPECT_EQ(rec.releases[0], 5);
  // Without a stream nothing is released.
  rec.has_stream = false;
  ASSERT_EQ(ZPN_start_measurement(0), 0);
  // The hold is still attempted without a stream, but neither the release count nor the stream
  // counter moves.
  EXPECT_EQ(rec.holds[0], 6);
  EXPECT_EQ(rec.releases[0], 5);
  EXPECT_EQ(rec.counter, 2u);
}

TEST_F(ZpnMeasSim, FillChecksItsArguments) {
  Sim(150);
  EXPECT_EQ(ZPN_fill_memory(0, -1, -1, 0), 0);
  EXPECT_EQ(Priv(0).last_fill_value, 0);
  EXPECT_EQ(ZPN_fill_memory(0, 0, 3, 7), 0);
  EXPECT_EQ(Priv(0).last_fill_value, 7);
  // Channels and pages count from 0, so the count itself is the first invalid index; each argument
  // has its own error code.
  EXPECT_EQ(ZPN_fill_memory(0, Priv(0).routing_channels, -1, 0), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_fill_memory(0, -1, Priv(0).mem_pages, 0), -15);
  EXPECT_EQ(ZPN_fill_memory(5, -1, -1, 0), ZPN_NOT_ACTIVE);
  EXPECT_EQ(ZPN_fill_memory(-2, -1, -1, 0), ZPN_MOD_NO);
  EXPECT_EQ(YRD_fill_memory(0, -1, -1, 0), ZPN_NOT_AVAIL);
  // Cleared so that the last check proves the FIFO refusal is only returned and leaves the stored
  // error alone.
  g_zpn.zpn_error = 0;
  ASSERT_EQ(Set(27, 1), 0);
  EXPECT_EQ(ZPN_fill_memory(0, -1, -1, 0), ZPN_NOT_AVAIL);
  EXPECT_EQ(g_zpn.zpn_error, 0);  // not stored
}

}  // namespace
