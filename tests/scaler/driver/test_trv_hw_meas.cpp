// Measurements on the fake cards: a whole run with its busy states, event
// mode, long collection times, faults of the stop and of the timer, the
// sweep counter and memory fill.
#include <vector>

#include "tests/scaler/driver/trv_hw_util.h"

namespace {

using trvtest::TrvHwModule;

// Follows the busy value through a triggered run: 2 while armed, 1 once the trigger has fired,
// then the end of the run, which also clears system_armed. Time that passes before FireTrigger
// collects nothing, so the 10 ms advance leaves the value at 2.
TEST_F(TrvHwModule, FullRunWithTrigger) {
  BringUp(41, {{"counts_a", {100, 3}}, {"counts_b", {7, 1}}}, "TRIGGER = 1\nCOLLECT_TIME = 0.001\nEND_PTR = 99");
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  int16_t busy = -1;
  EXPECT_EQ(qv::TRV_test_if_busy(&busy), 0);
  EXPECT_EQ(busy, 2);  // armed, waiting for the trigger
  qv::AdvanceFakeClock(0.01);
  EXPECT_EQ(qv::TRV_test_if_busy(&busy), 0);
  EXPECT_EQ(busy, 2);
  card_->FireTrigger();
  EXPECT_EQ(qv::TRV_test_if_busy(&busy), 0);
  EXPECT_EQ(busy, 1);

  // A read while collecting: 40 points done, the live count of point 40.
  qv::AdvanceFakeClock(0.0405);
  // The 0xDEAD filling makes untouched elements visible: after the read during the run, a[41] must
  // still hold it.
  std::vector<uint32_t> a(0x10000, 0xDEAD), b(0x10000, 0xDEAD);
  uint32_t n = 0;
  ASSERT_EQ(qv::TRV_read_data(0, &n, 0, 99, a.data(), b.data()), 0);
  EXPECT_EQ(n, 40u);
  for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(a[i], card_->ExpectedCount(0, i)) << i;
  // 0.0405 s at 0.001 s per point is 40 whole points and half of the next, so the live count is
  // about half of the final one. The tolerance of 2 covers rounding in the timing.
  EXPECT_NEAR(static_cast<double>(a[40]), card_->ExpectedCount(0, 40) / 2.0, 2.0);
  EXPECT_EQ(a[41], 0xDEADu);
  uint32_t points = 0;
  EXPECT_EQ(qv::TRV_get_points_no(0, &points), 0);
  EXPECT_EQ(points, 40u);

  EXPECT_EQ(PollToEnd(0.001, 1000), 0);
  EXPECT_EQ(qv::system_armed, 0);
  ASSERT_EQ(qv::TRV_read_data(0, &n, 0, 99, a.data(), b.data()), 0);
  EXPECT_EQ(n, 100u);
  for (uint32_t i = 0; i < 100; i++) {
    EXPECT_EQ(a[i], card_->ExpectedCount(0, i)) << i;
    EXPECT_EQ(b[i], card_->ExpectedCount(1, i)) << i;
  }
}

// The ten points need only 10 ms, so an address still at 0 after a whole second shows that
// collection stands still while the external disable is on. Taking it away lets the same run
// finish without a new start.
TEST_F(TrvHwModule, ExternalDisableIsReported) {
  BringUp(40, {}, "COLLECT_TIME = 0.001\nEND_PTR = 9");
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  int16_t busy;
  qv::TRV_test_if_busy(&busy);
  EXPECT_EQ(busy, 1);
  card_->SetExternalDisable(true);
  qv::AdvanceFakeClock(1.0);
  qv::TRV_test_if_busy(&busy);
  EXPECT_EQ(busy, 3);
  EXPECT_EQ(card_->CurrentAddress(), 0);
  card_->SetExternalDisable(false);
  EXPECT_EQ(PollToEnd(0.001, 100), 0);
}

// Channel A counts 100 per interval, above its threshold of 50, so every interval gives an event
// and the list reaches end pointer 9 with ten events. Channel B counts 3, stays below 50 and is
// stored as 0.
TEST_F(TrvHwModule, EventModeEndsAtTheEndPointer) {
  BringUp(41, {{"counts_a", {100, 0}}, {"counts_b", {3, 0}}},
          "MEAS_MODE = 1\nCOLLECT_TIME = 0.001\nEND_PTR = 9\nMACRO_TIME = 100");
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 9);
  qv::TRV_set_parameter(0, TRV_ID_EVENT_THRESHOLD_A, 50);
  qv::TRV_set_parameter(0, TRV_ID_EVENT_THRESHOLD_B, 50);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  EXPECT_EQ(PollToEnd(0.002, 100), 0);
  EXPECT_FALSE(card_->Armed());  // the driver stopped the module itself
  std::vector<uint32_t> a(64), b(64);
  std::vector<float> ta(64), tb(64);
  uint32_t n = 0;
  ASSERT_EQ(qv::TRV_read_events(0, &n, 0, 9, a.data(), b.data(), ta.data(), tb.data()), 0);
  EXPECT_EQ(n, 10u);
  // Event times are compared with multiples of the collection time the driver holds, not with the
  // 0.001 that was asked for.
  const float ct = qv::trv[0].collect_time;
  for (uint32_t i = 0; i < 10; i++) {
    EXPECT_EQ(a[i], 100u) << i;
    EXPECT_EQ(b[i], 0u) << i;  // below its threshold: the time without a count
    EXPECT_FLOAT_EQ(ta[i], i * ct) << i;
    EXPECT_FLOAT_EQ(tb[i], i * ct) << i;
  }
}

// The background of 1 count per interval never reaches the threshold of 500, so only the bursts
// make events and the list stays far from its end pointer. The macro time of 0.05 s has to end the
// run.
TEST_F(TrvHwModule, EventModeEndsByMacroTime) {
  BringUp(41, {{"counts_a", {1, 0}}, {"counts_b", {1, 0}}});
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  qv::TRV_set_parameter(0, TRV_ID_COLLECT_TIME, 0.001f);
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 0x7FFF);
  qv::TRV_set_parameter(0, TRV_ID_EVENT_THRESHOLD_A, 500);
  qv::TRV_set_parameter(0, TRV_ID_EVENT_THRESHOLD_B, 500);
  qv::TRV_set_parameter(0, TRV_ID_MACRO_TIME, 0.05f);
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    ASSERT_EQ(qv::TRV_start_measure(), 0);
    const double t0 = qv::Timer();
    card_->AddBurst(t0 + 0.0105, 1000, 0);
    // Both bursts fall in the middle of an interval, which keeps the result clear of rounding at
    // the edges: 0.0105 s lies in interval 10 and 0.0205 s in interval 20.
    if (run == 1) card_->AddBurst(t0 + 0.0205, 0, 2000);
    EXPECT_EQ(PollToEnd(0.001, 1000), 0);
    double mt = 0;
    EXPECT_EQ(qv::TRV_get_macro_time(0, &mt), 0);
    EXPECT_GE(mt, 0.05);
    // The limit is noticed at a poll, so the macro time may end a little above 0.05 s but not
    // below it.
    EXPECT_LT(mt, 0.06);
    // After the stop the address register of this card reads 0; the driver
    // looks at the second event to tell an empty list from a full one.
    EXPECT_EQ(card_->CurrentAddress(), 0);
    std::vector<uint32_t> a(64, 9), b(64, 9);
    std::vector<float> ta(64), tb(64);
    uint32_t n = 99;
    ASSERT_EQ(qv::TRV_read_events(0, &n, 0, 9, a.data(), b.data(), ta.data(), tb.data()), 0);
    if (run == 0) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(card_->CurrentAddress(), 0);  // set to the start pointer
      EXPECT_EQ(a[0], 9u);
    } else {
      // This is the size of the range asked for, 0 to 9, not the number of bursts.
      EXPECT_EQ(n, 10u);
      EXPECT_EQ(card_->CurrentAddress(), 0x8000);  // end_ptr + 1
      // Burst plus background: 1000 + 1 here and 2000 + 1 for B in the next event. The channel
      // without a burst has only its 1 count, below the threshold, and reads 0.
      EXPECT_EQ(a[0], 1001u);
      EXPECT_EQ(b[0], 0u);
      EXPECT_FLOAT_EQ(ta[0], 10 * +qv::trv[0].collect_time);
      EXPECT_EQ(a[1], 0u);
      EXPECT_EQ(b[1], 2001u);
      EXPECT_FLOAT_EQ(tb[1], 20 * +qv::trv[0].collect_time);
    }
  }
}

TEST_F(TrvHwModule, MacroTimeCounterWrapAndOverflow) {
  BringUp(41, {{"counts_a", {0, 0}}, {"counts_b", {0, 0}}});
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  qv::TRV_set_parameter(0, TRV_ID_COLLECT_TIME, 2.5e-7f);
  // The limit is set thousands of laps away, so it cannot end the run before the counter overflow
  // does.
  qv::TRV_set_parameter(0, TRV_ID_MACRO_TIME, 1e7f);
  const double ct = qv::trv[0].collect_time;
  // One lap of the counter is 2^32 collection times, about 1074 s at 2.5e-7 s.
  const double lap = 4294967296.0 * ct;
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  int16_t busy;
  qv::AdvanceFakeClock(lap + 10.0);
  EXPECT_EQ(qv::TRV_test_if_busy(&busy), 0);  // one wrap: counted, the run goes on
  EXPECT_EQ(busy, 1);
  double mt = 0;
  qv::TRV_get_macro_time(0, &mt);
  EXPECT_NEAR(mt, lap + 10.0, 1.0);
  // Two more laps before the next poll: an overflow ends the measurement.
  qv::AdvanceFakeClock(2 * lap);
  EXPECT_EQ(qv::TRV_test_if_busy(&busy), qv::TRV_MTIME_OVFL);
  // Here busy is written and the system disarmed although the call returns an error; after a
  // collection timer overrun busy keeps its old value.
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(qv::system_armed, 0);
}

TEST_F(TrvHwModule, StartStopFaults) {
  BringUp(41, {}, "COLLECT_TIME = 0.001\nEND_PTR = 999");
  EXPECT_EQ(qv::TRV_stop_measure(), 0);  // not armed
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  EXPECT_EQ(qv::TRV_start_measure(), qv::TRV_SYS_ARMED);
  card_->SetRefuseDisarm(true);
  EXPECT_EQ(qv::TRV_stop_measure(), qv::TRV_NOT_STOP);
  // A stop that the card refuses leaves the system armed, so the stop can be called again, as
  // happens below.
  EXPECT_EQ(qv::system_armed, 1);
  card_->SetRefuseDisarm(false);
  EXPECT_EQ(qv::TRV_stop_measure(), 0);
  EXPECT_EQ(qv::system_armed, 0);
  qv::TRV_set_parameter(0, TRV_ID_ENABLE_MEAS, 0);
  EXPECT_EQ(qv::TRV_start_measure(), qv::TRV_CANT_START);
}

TEST_F(TrvHwModule, StopClearsTheUnreachedAddresses) {
  BringUp(40, {}, "COLLECT_TIME = 0.001\nEND_PTR = 49");
  // The pattern makes sure that the zeros found later come from the stop and not from memory that
  // was empty before.
  qv::TRV_fill_memory(0, -1, 0, 49, 0x11111111);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  qv::AdvanceFakeClock(0.0205);
  int16_t busy;
  qv::TRV_test_if_busy(&busy);
  ASSERT_EQ(qv::TRV_stop_measure(), 0);
  EXPECT_EQ(card_->Memory(0, 19), card_->ExpectedCount(0, 19));
  // 0.0205 s covers addresses 0 to 19 completely. Address 20 was only half collected and is
  // cleared with the unreached ones, in both memories.
  for (uint32_t i = 20; i < 50; i++) {
    EXPECT_EQ(card_->Memory(0, i), 0u) << i;
    EXPECT_EQ(card_->Memory(1, i), 0u) << i;
  }
}

TEST_F(TrvHwModule, CollectionTimerOverrun) {
  BringUp(41, {}, "COLLECT_TIME = 100\nEND_PTR = 3");
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  // Two whole periods pass without a poll.
  qv::AdvanceFakeClock(2 * 81.915 + 1.0);
  int16_t busy = 77;
  EXPECT_EQ(qv::TRV_test_if_busy(&busy), qv::TRV_CTIME_OVFL);
  EXPECT_EQ(busy, 77);  // not written
  EXPECT_EQ(qv::trv_err, qv::TRV_CTIME_OVFL);
}

TEST_F(TrvHwModule, HundredSecondCollectionTime) {
  BringUp(41, {{"counts_a", {5, 1}}, {"counts_b", {9, 0}}}, "COLLECT_TIME = 100\nEND_PTR = 1");
  // 100 s is longer than one timer period of 81.915 s: one whole period and a rest of 18.085 s.
  EXPECT_EQ(qv::trv_priv[0].periods, 1);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  int16_t busy = -1;
  double t0 = qv::Timer();
  // Polling every second keeps the driver well inside a timer period; without polls the run would
  // end in TRV_CTIME_OVFL. At 150 s the first address is done and the second is half way.
  while (qv::Timer() - t0 < 150.0) {
    qv::AdvanceFakeClock(1.0);
    ASSERT_EQ(qv::TRV_test_if_busy(&busy), 0);
    ASSERT_EQ(busy, 1);
  }
  uint32_t points = 0;
  qv::TRV_get_points_no(0, &points);
  EXPECT_EQ(points, 1u);  // the first address took 100 s
  EXPECT_EQ(card_->Memory(0, 0), card_->ExpectedCount(0, 0));
  EXPECT_EQ(PollToEnd(1.0, 100), 0);
  // Two addresses of 100 s each; the tolerance leaves room for the one second between polls.
  EXPECT_NEAR(qv::Timer() - t0, 200.0, 1.5);
  std::vector<uint32_t> a(4), b(4);
  uint32_t n;
  qv::TRV_read_data(0, &n, 0, 1, a.data(), b.data());
  EXPECT_EQ(a[1], card_->ExpectedCount(0, 1));
  EXPECT_EQ(b[1], card_->ExpectedCount(1, 1));
}

TEST_F(TrvHwModule, TornSweepCounterRead) {
  BringUp(41);
  ASSERT_EQ(qv::TRV_set_parameter(0, TRV_ID_SWEEPS, 0x10000), 0);
  int high_reads = 0;
  // The counter carries from 0x10000 to 0xFFFF between the low half and
  // the second read of the high half.
  card_->SetAccessHook([&](uint32_t offset, bool write) {
    // Offset 26 is the high half. The first reads give high 1 and low 0, the second high read
    // gives 0, so the halves do not belong together. The right result is 0x10000 - 0xFFFF = 1
    // sweep; joining the old low half with the new high half would give 0x10000.
    if (!write && offset == 26 && ++high_reads == 2) card_->SetSweepCounter(0xFFFF);
  });
  uint32_t done = 0;
  ASSERT_EQ(qv::TRV_get_sweep(0, &done), 0);
  EXPECT_EQ(done, 1u);
  // The hook refers to the local high_reads, so it must not stay on the card after the test body
  // ends.
  card_->SetAccessHook(nullptr);
  // The counter holds the sweeps still to do, so 3 left means 0x10000 - 3 done.
  card_->SetSweepCounter(3);
  qv::TRV_get_sweep(0, &done);
  EXPECT_EQ(done, 0x10000u - 3);
}

TEST_F(TrvHwModule, SweepsAccumulateInHardware) {
  BringUp(41, {{"counts_a", {10, 0}}, {"counts_b", {1, 1}}}, "COLLECT_TIME = 0.001\nEND_PTR = 4");
  qv::TRV_set_parameter(0, TRV_ID_ACCUMULATE, 1);
  qv::TRV_set_parameter(0, TRV_ID_SWEEPS, 3);
  // Accumulation adds to what the memory holds, so it has to start from zero. Three sweeps of 10
  // counts then give 30 at each address.
  qv::TRV_fill_memory(0, -1, 0, 4, 0);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  EXPECT_EQ(PollToEnd(0.001, 100), 0);
  uint32_t done = 0;
  qv::TRV_get_sweep(0, &done);
  EXPECT_EQ(done, 3u);
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(card_->Memory(0, i), 30u) << i;
}

TEST_F(TrvHwModule, FillByWindow) {
  BringUp(41);
  // Both ends of the range are filled, and -1 selects both memories; the next call fills memory 1
  // only.
  EXPECT_EQ(qv::TRV_fill_memory(0, -1, 10, 99, 0x12345678), 0);
  EXPECT_EQ(qv::TRV_fill_memory(0, 1, 200, 201, 5), 0);
  for (uint32_t i = 10; i < 100; i++) {
    ASSERT_EQ(card_->Memory(0, i), 0x12345678u) << i;
    ASSERT_EQ(card_->Memory(1, i), 0x12345678u) << i;
  }
  EXPECT_EQ(card_->Memory(0, 9), 0u);
  EXPECT_EQ(card_->Memory(0, 200), 0u);
  EXPECT_EQ(card_->Memory(1, 201), 5u);
  EXPECT_EQ(qv::TRV_fill_memory(0, -1, 5, 4, 0), qv::TRV_WRONG_ADR);
  EXPECT_EQ(card_->ControlLatch() & 0x2, 0);
}

TEST_F(TrvHwModule, FillByStringTransferAndByRegisters) {
  BringUp(40);
  // Equal halves go by one string transfer, others by registers: both fill alike.
  const uint32_t values[2] = {0x00050005, 0x00060007};
  for (uint32_t v : values) {
    ASSERT_EQ(qv::TRV_fill_memory(0, -1, 0, 299, v), 0);
    for (uint32_t i = 0; i < 300; i++) {
      ASSERT_EQ(card_->Memory(0, i), v) << i;
      ASSERT_EQ(card_->Memory(1, i), v) << i;
    }
    EXPECT_EQ(card_->Memory(0, 300), 0u);
  }
  // Without a kernel handle the registers do it all.
  qv::orig_hWD = -1;
  // The halves of this value are equal, so with a kernel handle it would go by string transfer.
  ASSERT_EQ(qv::TRV_fill_memory(0, 0, 0, 9, 0x00090009), 0);
  EXPECT_EQ(card_->Memory(0, 9), 0x00090009u);
  // Only memory 0 was filled, so memory 1 still has the second value of the loop above.
  EXPECT_EQ(card_->Memory(1, 9), 0x00060007u);
  // Event mode: two words per event.
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  ASSERT_EQ(qv::TRV_fill_memory(0, -1, 2, 3, 1), 0);
  // Event e takes words 2e and 2e + 1, so events 2 and 3 are words 4 to 7. Word 8 keeps the
  // earlier fill.
  for (uint32_t w = 4; w <= 7; w++) EXPECT_EQ(card_->Memory(0, w), 1u) << w;
  EXPECT_EQ(card_->Memory(0, 8), 0x00090009u);
  // Event 0x8000 would begin at word 2 * 0x8000 = 0x10000. The whole call is refused although its
  // start is valid.
  EXPECT_EQ(qv::TRV_fill_memory(0, -1, 0, 0x8000, 1), qv::TRV_WRONG_ADR);
}

}  // namespace
