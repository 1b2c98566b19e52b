// Measurement control and read-out of simulated modules.
#include <cstring>
#include <vector>

#include "tests/scaler/driver/trv_test_util.h"

namespace {

using trvtest::TrvFixture;

// Drives the simulated modules of the scaler driver through curve runs, stops, memory fills, event
// runs and small queries. SetUp loads settings with modules 0 and 1 active but only module 0
// enabled, so module 0 does the measuring. Time comes from the fake clock: a test steps it and
// then polls TRV_test_if_busy, which RunToEnd combines into one loop. Besides return codes, the
// tests read driver globals such as system_armed, trv_err and ptr_limit.
class TrvSimRun : public TrvFixture {
 protected:
  void SetUp() override {
    // Must come first: it resets the driver state and installs the fake clock that the init and
    // the later polls rely on.
    TrvFixture::SetUp();
    ASSERT_EQ(qv::TRV_init(Ini("SIMULATION = 41", {{0, "ACTIVE = 1\nENABLE_MEAS = 1\nCOLLECT_TIME = 0.001"},
                                                   {1, "ACTIVE = 1\nENABLE_MEAS = 0"}})
                               .c_str()),
              0);
  }
  // Polls until the driver reports the end (at most n polls, 1 ms apart).
  int16_t RunToEnd(int n = 100000) {
    // Callers compare the result with 0: a run that outlasts n polls returns the last nonzero
    // value, and n = 0 returns -1.
    int16_t busy = -1;
    for (int i = 0; i < n; i++) {
      // The default of 100000 steps covers 100 s of fake time.
      qv::AdvanceFakeClock(0.001);
      EXPECT_EQ(qv::TRV_test_if_busy(&busy), 0);
      if (busy == 0) break;
    }
    return busy;
  }
};

TEST_F(TrvSimRun, CurveRunAndReadOut) {
  qv::TRV_set_parameter(0, TRV_ID_START_PTR, 0);
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 99);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  int16_t busy = -1;
  EXPECT_EQ(qv::TRV_test_if_busy(&busy), 0);
  EXPECT_EQ(busy, 1);
  // A read while collecting: the completed points plus the live one.
  for (int i = 0; i < 40; i++) {
    qv::AdvanceFakeClock(0.001);
    qv::TRV_test_if_busy(&busy);
  }
  // The 0xDEAD fill shows which entries a read has written.
  std::vector<uint32_t> a(0x10000, 0xDEAD), b(0x10000, 0xDEAD);
  uint32_t n = 0;
  ASSERT_EQ(qv::TRV_read_data(0, &n, 0, 99, a.data(), b.data()), 0);
  EXPECT_EQ(n, qv::trv_priv[0].sim_adr_a);
  // 40 steps of 1 ms cannot reach point 99 at one point per ms.
  EXPECT_EQ(a[99], 0xDEADu);  // nothing beyond the live point
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_EQ(qv::system_armed, 0);
  ASSERT_EQ(qv::TRV_read_data(0, &n, 0, 99, a.data(), b.data()), 0);
  // Both ends of the range count: 99 - 0 + 1 = 100.
  EXPECT_EQ(n, 100u);
  uint64_t sum = 0;
  for (int i = 0; i < 100; i++) {
    EXPECT_LT(a[i], 1000000u) << i;
    sum += a[i] + b[i];
  }
  EXPECT_GT(sum, 0u);
  EXPECT_EQ(a[100], 0xDEADu);
  uint32_t points = 0;
  EXPECT_EQ(qv::TRV_get_points_no(0, &points), 0);
  // After a full run this is the end pointer, 99, not the 100 points read.
  EXPECT_EQ(points, 99u);
}

TEST_F(TrvSimRun, StartStopStates) {
  EXPECT_EQ(qv::TRV_stop_measure(), 0);  // nothing armed
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  EXPECT_EQ(qv::TRV_start_measure(), qv::TRV_SYS_ARMED);
  EXPECT_EQ(qv::trv_err, qv::TRV_SYS_ARMED);
  EXPECT_EQ(qv::TRV_stop_measure(), 0);
  EXPECT_EQ(qv::system_armed, 0);
  int16_t busy = -1;
  EXPECT_EQ(qv::TRV_test_if_busy(&busy), 0);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(qv::TRV_test_if_busy(nullptr), 0);
  // No module enabled.
  qv::TRV_set_parameter(0, TRV_ID_ENABLE_MEAS, 0);
  // SetUp left module 1 disabled, so switching off module 0 leaves none to start.
  EXPECT_EQ(qv::TRV_start_measure(), qv::TRV_CANT_START);
  EXPECT_EQ(qv::trv_err, qv::TRV_CANT_START);
}

TEST_F(TrvSimRun, StopClearsWhatTheRunDidNotReach) {
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 20);
  // The 7s make old content visible: without clearing at the stop they would show up in the read
  // below.
  qv::TRV_fill_memory(0, -1, 0, 20, 7);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  int16_t busy;
  for (int i = 0; i < 5; i++) {
    qv::AdvanceFakeClock(0.001);
    qv::TRV_test_if_busy(&busy);
  }
  // Taken before the stop, so it marks how far the run itself got.
  const uint16_t reached = qv::trv_priv[0].sim_adr_a;
  ASSERT_EQ(qv::TRV_stop_measure(), 0);
  std::vector<uint32_t> a(64, 99);
  uint32_t n;
  qv::TRV_read_data(0, &n, 0, 20, a.data(), nullptr);
  // Starts at the reached address itself: with reached = 4, entries 4 to 20 must be 0. The 99 fill
  // proves the zeros came from the read.
  for (int i = reached; i <= 20; i++) EXPECT_EQ(a[i], 0u) << i;
}

TEST_F(TrvSimRun, FillRangesAndChannels) {
  EXPECT_EQ(qv::TRV_fill_memory(0, -1, 10, 5, 1), qv::TRV_WRONG_ADR);
  EXPECT_EQ(qv::trv_err, qv::TRV_WRONG_ADR);
  EXPECT_EQ(qv::TRV_fill_memory(0, -1, 0, 0x10000 - 1, 3), 0);
  // Writes over the 3s of the previous fill, so B holds 9 at 5 and 6 while A keeps 3.
  EXPECT_EQ(qv::TRV_fill_memory(0, 2, 5, 6, 9), 0);  // simulation: bit 1 = channel B only
  // Module 2 has no settings section and counts as inactive; 9 is refused as a number.
  EXPECT_EQ(qv::TRV_fill_memory(2, -1, 0, 1, 0), qv::TRV_NOT_ACTIVE);
  EXPECT_EQ(qv::TRV_fill_memory(9, -1, 0, 1, 0), qv::TRV_MOD_NO);
  std::vector<uint32_t> a(0x10000), b(0x10000);
  uint32_t n;
  // Data land at the index equal to their address, not from index 0: address 5 goes to a[5]. The
  // arrays therefore need at least to + 1 entries.
  ASSERT_EQ(qv::TRV_read_data(0, &n, 4, 7, a.data(), b.data()), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(a[5], 3u);
  EXPECT_EQ(b[4], 3u);
  EXPECT_EQ(b[5], 9u);
  EXPECT_EQ(b[6], 9u);
  EXPECT_EQ(b[7], 3u);
  EXPECT_EQ(qv::TRV_read_data(0, &n, 4, 3, a.data(), b.data()), qv::TRV_WRONG_ADR);
}

TEST_F(TrvSimRun, MixedModesKeepEachModulesLimit) {
  // Module 1 in event mode sets the driver-wide limit last; module 0 keeps
  // its own multiscaler range and nothing runs past its memory.
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 0);
  qv::TRV_set_parameter(1, TRV_ID_MEAS_MODE, 1);
  EXPECT_EQ(qv::ptr_limit, 0x8000u);
  // Would be refused if the fill checked the shared ptr_limit of 0x8000.
  EXPECT_EQ(qv::TRV_fill_memory(0, -1, 0, 0xFFFF, 5), 0);
  EXPECT_EQ(qv::TRV_fill_memory(1, -1, 0, 0x7FFF, 6), 0);
  EXPECT_EQ(qv::TRV_fill_memory(1, -1, 0, 0x8000, 6), qv::TRV_WRONG_ADR);
  std::vector<uint32_t> a(0x10000), b(0x10000);
  uint32_t n;
  EXPECT_EQ(qv::TRV_read_data(0, &n, 0, 0xFFFF, a.data(), b.data()), 0);
  EXPECT_EQ(n, 0x10000u);
  EXPECT_EQ(b[0xFFFF], 5u);
  std::vector<float> ta(0x8000), tb(0x8000);
  EXPECT_EQ(qv::TRV_read_events(1, &n, 0, 0x7FFF, a.data(), b.data(), ta.data(), tb.data()), 0);
  // Events beyond the 0x8000 a channel holds are refused in every mode.
  EXPECT_EQ(qv::TRV_read_events(0, &n, 0, 0x8000, a.data(), b.data(), ta.data(), tb.data()), qv::TRV_WRONG_ADR);
}

TEST_F(TrvSimRun, EventModeEndsAtTheEndPointer) {
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  qv::TRV_set_parameter(0, TRV_ID_START_PTR, 0);
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 9);
  // 1000 s is beyond the 100 s RunToEnd polls, so only the end pointer can finish the run in time.
  qv::TRV_set_parameter(0, TRV_ID_MACRO_TIME, 1000);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  EXPECT_EQ(RunToEnd(), 0);
  uint32_t n = 0;
  std::vector<uint32_t> a(64), b(64);
  std::vector<float> ta(64), tb(64);
  ASSERT_EQ(qv::TRV_read_events(0, &n, 0, 9, a.data(), b.data(), ta.data(), tb.data()), 0);
  EXPECT_EQ(n, 10u);
  // Equal neighbouring times are allowed, falling ones are not.
  for (int i = 1; i < 10; i++) EXPECT_GE(ta[i], ta[i - 1]);
  // A channel is read only with both its arrays.
  std::vector<uint32_t> none(64, 77);
  ASSERT_EQ(qv::TRV_read_events(0, &n, 0, 9, none.data(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(none[0], 77u);
  double mt = -1;
  EXPECT_EQ(qv::TRV_get_macro_time(0, &mt), 0);
  EXPECT_GT(mt, 0.0);
}

TEST_F(TrvSimRun, EventModeEndsByMacroTime) {
  qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1);
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 0x7FFF);
  // High thresholds and a far end pointer leave the macro time to end the run.
  qv::TRV_set_parameter(0, TRV_ID_EVENT_THRESHOLD_A, 65535);
  qv::TRV_set_parameter(0, TRV_ID_EVENT_THRESHOLD_B, 65535);
  qv::TRV_set_parameter(0, TRV_ID_MACRO_TIME, 0.05f);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  EXPECT_EQ(RunToEnd(1000), 0);
  double mt = 0;
  qv::TRV_get_macro_time(0, &mt);
  // 50 * 1.00005 ms = 0.0500025 s, which is 2.5e-6 off and within the tolerance.
  EXPECT_NEAR(mt, 0.05, 1e-5);  // 50 collection periods of 1 ms + 50 ns
}

TEST_F(TrvSimRun, CounterTestInSimulationFindsCounterAWrong) {
  // Starting at 5 shows that the -1 results are written by the call.
  int16_t a = 5, b = 5;
  EXPECT_EQ(qv::TRV_test_counter(0, &a, &b), qv::TRV_ERR_COUNT);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -1);
  char text[qv::kTrvErrStringSize];
  EXPECT_EQ(qv::TRV_get_test_error_string(text), qv::TRV_ERR_COUNT);
  EXPECT_STREQ(text, " wrong value in counter 0 on module 0 ,read 0 ,pat. 1");
  // Fetching the text also clears it, so a second call returns 0 and an empty string.
  EXPECT_EQ(qv::TRV_get_test_error_string(text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(qv::TRV_test_counter(3, &a, &b), qv::TRV_NOT_ACTIVE);
  EXPECT_EQ(qv::TRV_test_dac(0), 0);
}

TEST_F(TrvSimRun, SmallQueries) {
  uint16_t st = 1;
  EXPECT_EQ(qv::TRV_read_status(0, &st), 0);
  EXPECT_EQ(qv::TRV_read_status(0, nullptr), 0);
  EXPECT_EQ(qv::TRV_read_status(2, &st), qv::TRV_NOT_ACTIVE);
  uint32_t sw = 1;
  qv::TRV_set_parameter(0, TRV_ID_SWEEPS, 12);
  EXPECT_EQ(qv::TRV_get_sweep(0, &sw), 0);
  EXPECT_EQ(sw, 12u);
  EXPECT_EQ(qv::TRV_get_points_no(9, &sw), qv::TRV_MOD_NO);
  double mt;
  EXPECT_EQ(qv::TRV_get_macro_time(2, &mt), qv::TRV_NOT_ACTIVE);
}

TEST_F(TrvSimRun, EepromAndAdjustInSimulation) {
  _TRV_EEP_Data e{};
  EXPECT_EQ(qv::TRV_get_eeprom_data(0, &e), 0);
  EXPECT_STREQ(e.module_type, "TRV-400");
  EXPECT_STREQ(e.date, "15.09.97");
  // The unary plus passes a copy, so the macro's reference parameters do not bind to the struct
  // field.
  EXPECT_FLOAT_EQ(+e.gate_min, -2.0f);
  EXPECT_FLOAT_EQ(+e.thr_max, 1.0f);
  std::memcpy(e.module_type, "ASK", 4);
  _TRV_EEP_Data ask{};
  std::memcpy(ask.module_type, "ASK", 4);
  EXPECT_EQ(qv::TRV_get_eeprom_data(2, &ask), 0);  // no active check for the serial number
  EXPECT_EQ(qv::TRV_get_eeprom_data(0, nullptr), 0);
  // Filled by position: the second value, -4, returns as gate_b_adj and the fifth, 7, as trig_adj.
  _TRV_Adjust_Para adj{3, -4, 5, -6, 7};
  EXPECT_EQ(qv::TRV_set_adjust_parameters(0, &adj), 0);
  _TRV_Adjust_Para back{};
  EXPECT_EQ(qv::TRV_get_adjust_parameters(0, &back), 0);
  EXPECT_EQ(back.gate_b_adj, -4);
  EXPECT_EQ(back.trig_adj, 7);
  // The second argument decides whether writing is allowed: 1 is refused, 5927 is accepted.
  EXPECT_EQ(qv::TRV_write_eeprom_data(0, 1, &e), qv::TRV_EEP_WR_DIS);
  EXPECT_EQ(qv::TRV_write_eeprom_data(0, 5927, &e), 0);
}

}  // namespace
