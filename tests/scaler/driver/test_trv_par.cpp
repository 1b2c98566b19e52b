// Parameters: DAC conversions, clamps, pointers and modes, ids, the sync
// address, the timer and macro-time arithmetic.
#include <cmath>
#include <limits>

#include "tests/scaler/driver/trv_test_util.h"

namespace {

using trvtest::TrvFixture;

// Modules 0 and 1 come up as simulated type 41 cards. The tests below count on the others staying
// inactive, for example 2 and 5.
class TrvSim : public TrvFixture {
 protected:
  void SetUp() override {
    TrvFixture::SetUp();
    ASSERT_EQ(qv::TRV_init(Ini("SIMULATION = 41", {{0, "ACTIVE = 1"}, {1, "ACTIVE = 1"}}).c_str()), 0);
  }
  // Reads through the public call; the preset -12345 shows up if the call succeeds without writing
  // a value.
  float Get(int16_t id, int16_t m = 0) {
    float v = -12345;
    EXPECT_EQ(qv::TRV_get_parameter(m, id, &v), 0);
    return v;
  }
};

// A caller's value that is not a number never lands in a parameter: every
// real-valued parameter stays a finite number after NaN or an infinity.
TEST_F(TrvSim, NonFiniteValuesNeverReachTheRecord) {
  // The list includes integer parameters such as the pointers and sweeps, because they too are set
  // through a float.
  const int16_t ids[] = {TRV_ID_GATE_LEVEL_A,    TRV_ID_GATE_LEVEL_B, TRV_ID_INP_THRESHOLD_A,
                         TRV_ID_INP_THRESHOLD_B, TRV_ID_COLLECT_TIME, TRV_ID_MACRO_TIME,
                         TRV_ID_TRIG_THRESHOLD,  TRV_ID_SWEEPS,       TRV_ID_START_PTR,
                         TRV_ID_END_PTR,         TRV_ID_EVENT_THRESHOLD_A, TRV_ID_INP_HOLDOFF};
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY};
  for (int16_t id : ids) {
    for (float x : bad) {
      SCOPED_TRACE(std::to_string(id) + " " + std::to_string(x));
      qv::TRV_set_parameter(0, id, x);
      EXPECT_TRUE(std::isfinite(Get(id)));
      Trvdata r{};
      ASSERT_EQ(qv::TRV_get_parameters(0, &r), 0);
      // The whole record is checked after each write, since one parameter can change another: a
      // new collection time also rounds the macro time.
      for (float f : {r.gate_level_a, r.gate_level_b, r.inp_threshold_a, r.inp_threshold_b, r.collect_time,
                      r.macro_time, r.trig_threshold})
        EXPECT_TRUE(std::isfinite(f));
      double t = -1;
      ASSERT_EQ(qv::TRV_get_macro_time(0, &t), 0);
      EXPECT_TRUE(std::isfinite(t));
    }
  }
}

// The byte is 128 minus the voltage in steps of 2/127 V, plus the adjust value. For 1.0 V that is
// 63.5 steps, cut to 63, so the byte is 65 and the stored voltage 63 * 2 / 127 = 0.99213.
TEST(TrvDac, SingleDacTable) {
  struct Case {
    float value, lo, hi, adj;
    uint8_t byte;
    float stored;
  } cases[] = {
      {0.0f, -2.0f, 2.0f, 0, 128, 0.0f},
      {2.5f, -2.0f, 2.0f, 0, 1, 2.0f},   // clamped to 2.0 first: code -127
      {-2.0f, -2.0f, 2.0f, 0, 255, -2.0f},
      {1.0f, -2.0f, 2.0f, 0, 65, 0.99213f},
      {0.0f, -2.0f, 2.0f, 3, 131, 0.0f},  // the adjust offset moves the code, not the voltage
  };
  for (const Case& c : cases) {
    uint8_t b = 0;
    float stored = qv::trv_dac_single(c.value, c.lo, c.hi, c.adj, &b);
    EXPECT_EQ(b, c.byte) << c.value << " " << c.adj;
    EXPECT_NEAR(stored, c.stored, 1e-4) << c.value << " " << c.adj;
  }
}

// One threshold is split over two DACs, so the total code of -22 becomes -11 for each, and the
// stored voltage is rebuilt from these codes instead of being copied from the request.
TEST(TrvDac, DoubleDacStoresWhatTheCodesGive) {
  uint8_t b1 = 0, b2 = 0;
  // Input threshold 0.1 V with calibration -1..1 and adjust 3.
  float stored = qv::trv_dac_double(0.1f, -1.0f, 1.0f, 3.0f, &b1, &b2);
  // n = get_int(0.1 * 254.1) = 25, b = trunc(3 - 25) = -22, c = -11.
  EXPECT_EQ(b1, 128 - 11);
  EXPECT_EQ(b2, 128 - 11);
  // Half of the adjust value, 1.5, is taken out of each code again: 12.5 / 254 = 0.0492 per DAC,
  // together 0.0984 V, which is why the result is not 0.1.
  const double d = (-11 - 1.5) * (1.0 / -254.0), e = (-11 - 1.5) * (1.0 / -254.0);
  EXPECT_NEAR(stored, d + e, 1e-6);
  EXPECT_NE(stored, 0.1f);
  // Full scale.
  qv::trv_dac_double(5.0f, -1.0f, 1.0f, 0.0f, &b1, &b2);
  // 5.0 is limited to the calibration end 1.0. That gives a total code of -254, or -127 for each
  // DAC, and 128 - 127 = 1.
  EXPECT_EQ(b1, 1);
  EXPECT_EQ(b2, 1);
}

// The trigger DAC runs the other way from the single DAC: the upper end gives 255 and the lower
// end 1.
TEST(TrvDac, TriggerAndDegenerateCalibration) {
  uint8_t b = 0;
  EXPECT_NEAR(qv::trv_dac_trigger(2.0f, -2.0f, 2.0f, 0, &b), 2.0f, 1e-5);
  EXPECT_EQ(b, 255);
  EXPECT_NEAR(qv::trv_dac_trigger(-2.0f, -2.0f, 2.0f, 0, &b), -2.0f, 1e-5);
  EXPECT_EQ(b, 1);
  // Equal ends or ends that are no numbers never divide by zero.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With both ends at 0.5 there is no range to scale, so the result is that end and the byte stays
  // at mid-scale.
  EXPECT_FLOAT_EQ(qv::trv_dac_single(1.0f, 0.5f, 0.5f, 0, &b), 0.5f);
  EXPECT_EQ(b, 128);
  EXPECT_FALSE(std::isnan(qv::trv_dac_double(nan, nan, 1.0f, 0, &b, &b)));
  // The distance between these ends, 6e38, is more than a float can hold, so it would become
  // infinite in float arithmetic.
  EXPECT_FALSE(std::isnan(qv::trv_dac_trigger(1.0f, -3e38f, 3e38f, 0, &b)));
}

// Event mode halves the pointer range to 0x8000 because an event takes two memory words. Pointers
// above it are cut to 0x7FFF on the switch, and going back to curve mode does not bring the old
// values back.
TEST_F(TrvSim, PointersFollowTheMode) {
  ASSERT_EQ(qv::TRV_set_parameter(0, TRV_ID_END_PTR, 0xA000), 0);
  ASSERT_EQ(qv::TRV_set_parameter(0, TRV_ID_START_PTR, 0x9000), 0);
  EXPECT_EQ(qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 1), 0);
  EXPECT_EQ(+qv::trv[0].start_ptr, 0x7FFF);
  EXPECT_EQ(+qv::trv[0].end_ptr, 0x7FFF);
  EXPECT_EQ(qv::ptr_limit, 0x8000u);
  EXPECT_EQ(qv::TRV_set_parameter(0, TRV_ID_MEAS_MODE, 0), 0);
  EXPECT_EQ(+qv::trv[0].start_ptr, 0x7FFF);
  EXPECT_EQ(+qv::trv[0].end_ptr, 0x7FFF);

  // Back in curve mode the range is 0 to 0xFFFF again. Start never ends up above end: whichever
  // pointer is written, it is the end that moves.
  qv::TRV_set_parameter(0, TRV_ID_START_PTR, 100);
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 50);
  EXPECT_EQ(+qv::trv[0].end_ptr, 100);  // raised to the start
  qv::TRV_set_parameter(0, TRV_ID_START_PTR, 300);
  EXPECT_EQ(+qv::trv[0].end_ptr, 300);  // the end follows a start above it
  qv::TRV_set_parameter(0, TRV_ID_START_PTR, -5);
  EXPECT_EQ(+qv::trv[0].start_ptr, 0);
  // A pointer that is too large stops at the limit, while an event threshold wraps modulo 65536.
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 1e9f);
  EXPECT_EQ(+qv::trv[0].end_ptr, 0xFFFF);
}

// The rows run in order on one module without a reset, so a row starts from what earlier rows
// left. Wrapping comes before clamping: 70000 - 65536 = 4464 is kept, and -1 as trigger becomes
// 65535 and then 2. NaN gives the lower limit for the collection time and 0 for sweeps.
TEST_F(TrvSim, ValueClamps) {
  struct Case {
    int16_t id;
    float value;
    float expect;
  } cases[] = {
      {TRV_ID_TRIGGER, -1, 2},  // taken as 65535
      {TRV_ID_TRIGGER, 1.9f, 1},
      {TRV_ID_OUT12V, -1, 0},
      {TRV_ID_OUT12V, 7, 1},
      {TRV_ID_ENABLE_MEAS, 0.25f, 1},
      {TRV_ID_ENABLE_MEAS, std::numeric_limits<float>::quiet_NaN(), 0},
      {TRV_ID_EVENT_THRESHOLD_A, 0, 1},
      {TRV_ID_EVENT_THRESHOLD_A, 70000, 4464},  // modulo 65536
      {TRV_ID_EVENT_THRESHOLD_B, -1, 65535},
      {TRV_ID_INP_HOLDOFF, 0, 1},
      {TRV_ID_INP_HOLDOFF, 40, 15},
      {TRV_ID_ACCUMULATE, 3, 1},
      {TRV_ID_MEAS_MODE, 9, 1},
      {TRV_ID_MEAS_MODE, 0, 0},
      {TRV_ID_GATE_LEVEL_A, 9, 2.0f},
      {TRV_ID_COLLECT_TIME, std::numeric_limits<float>::quiet_NaN(), 2.5e-7f},
      {TRV_ID_COLLECT_TIME, 1e12f, 100000.0f},
      {TRV_ID_SWEEPS, std::numeric_limits<float>::quiet_NaN(), 0},
      {TRV_ID_SWEEPS, -5, 0},
      {TRV_ID_SWEEPS, 1e12f, 4294967295.0f},
      {TRV_ID_SWEEPS, std::numeric_limits<float>::infinity(), 4294967295.0f},
      {TRV_ID_SWEEPS, 1000, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::TRV_set_parameter(0, c.id, c.value), 0) << c.id;
    EXPECT_FLOAT_EQ(Get(c.id), c.expect) << "id " << c.id << " value " << c.value;
  }
  // The expression is plain 1000, from the last row. The integer is compared directly because a
  // float cannot hold 4294967295 exactly.
  EXPECT_EQ(+qv::trv[0].sweeps, 4294967295u - 4294967295u + 1000u);
  // A module without a sweep counter keeps 0.
  qv::trv_priv[1].sweep_level = 0;
  // The call still reports success; the 77 is dropped.
  EXPECT_EQ(qv::TRV_set_parameter(1, TRV_ID_SWEEPS, 77), 0);
  EXPECT_EQ(+qv::trv[1].sweeps, 0u);
}

// The macro time is kept at a whole number of collection periods. 11 s at 3 s is 3.67 periods,
// rounded to 4, so 12 s is stored; later collection times round that stored value again.
TEST_F(TrvSim, CollectionTimeRoundsTheMacroTime) {
  qv::TRV_set_parameter(0, TRV_ID_COLLECT_TIME, 3.0f);
  qv::TRV_set_parameter(0, TRV_ID_MACRO_TIME, 11.0f);
  EXPECT_FLOAT_EQ(Get(TRV_ID_MACRO_TIME), 12.0f);
  qv::TRV_set_parameter(0, TRV_ID_COLLECT_TIME, 2.0f);
  EXPECT_FLOAT_EQ(Get(TRV_ID_MACRO_TIME), 12.0f);  // 12 s against 2 s
  qv::TRV_set_parameter(0, TRV_ID_COLLECT_TIME, 5.0f);
  EXPECT_FLOAT_EQ(Get(TRV_ID_MACRO_TIME), 10.0f);  // 12 / 5 = 2.4 -> 2 periods
}

TEST_F(TrvSim, ParameterIdsAndModules) {
  qv::trv_err = 0;
  // These ids are known but cannot be set: the code is returned and trv_err stays untouched, while
  // an unknown id below also lands in trv_err.
  EXPECT_EQ(qv::TRV_set_parameter(0, TRV_ID_ACTIVE, 1), qv::TRV_PAR_NOT_SET);
  EXPECT_EQ(qv::TRV_set_parameter(0, TRV_ID_BASE_ADR, 1), qv::TRV_PAR_NOT_SET);
  EXPECT_EQ(qv::TRV_set_parameter(0, TRV_ID_PCI_CARD_NO, 1), qv::TRV_PAR_NOT_SET);
  EXPECT_EQ(qv::trv_err, 0);
  for (int16_t id : {int16_t(18), int16_t(22), int16_t(-1), int16_t(200)}) {
    qv::trv_err = 0;
    EXPECT_EQ(qv::TRV_set_parameter(0, id, 1), qv::TRV_BAD_PAR_ID) << id;
    EXPECT_EQ(qv::trv_err, qv::TRV_BAD_PAR_ID);
    float v;
    EXPECT_EQ(qv::TRV_get_parameter(0, id, &v), qv::TRV_BAD_PAR_ID) << id;
  }
  // Id 18 is unknown, yet the null destination is answered first and gives 0.
  EXPECT_EQ(qv::TRV_get_parameter(0, 18, nullptr), 0);
  // 8 and -1 lie outside the module range and give TRV_MOD_NO; 2 is a valid number that was not
  // brought up, so it gives TRV_NOT_ACTIVE.
  EXPECT_EQ(qv::TRV_set_parameter(8, TRV_ID_TRIGGER, 1), qv::TRV_MOD_NO);
  EXPECT_EQ(qv::TRV_set_parameter(-1, TRV_ID_TRIGGER, 1), qv::TRV_MOD_NO);
  EXPECT_EQ(qv::TRV_set_parameter(2, TRV_ID_TRIGGER, 1), qv::TRV_NOT_ACTIVE);
  EXPECT_EQ(qv::trv_err, qv::TRV_NOT_ACTIVE);
  EXPECT_EQ(qv::TRV_set_parameters(0, nullptr), 0);
  Trvdata rec{};
  EXPECT_EQ(qv::TRV_get_parameters(0, &rec), 0);
  EXPECT_EQ(+rec.active, 1);
  EXPECT_EQ(qv::TRV_get_parameters(5, &rec), qv::TRV_NOT_ACTIVE);
}

// The record starts as a copy of the module's own, so fields the test leaves alone hold valid
// values. The new mode has to count when the pointers are limited: 0x9000 would fit curve mode but
// is cut to 0x7FFF here.
TEST_F(TrvSim, SetParametersTakesTheRecord) {
  Trvdata rec = qv::trv[0];
  rec.mode = 1;
  rec.start_ptr = 10;
  rec.end_ptr = 0x9000;  // beyond the event memory
  rec.trigger = 2;
  rec.sweeps = 12;
  ASSERT_EQ(qv::TRV_set_parameters(0, &rec), 0);
  EXPECT_EQ(+qv::trv[0].mode, 1);
  EXPECT_EQ(+qv::trv[0].start_ptr, 10);
  EXPECT_EQ(+qv::trv[0].end_ptr, 0x7FFF);
  EXPECT_EQ(+qv::trv[0].trigger, 2);
  EXPECT_EQ(+qv::trv[0].sweeps, 12u);
  // The module's own record may be passed.
  ASSERT_EQ(qv::TRV_set_parameters(0, &qv::trv[0]), 0);
  EXPECT_EQ(+qv::trv[0].end_ptr, 0x7FFF);
}

// An address inside an active module's window is refused, and the previous one, 0x398, stays in
// force.
TEST_F(TrvSim, SyncAddress) {
  uint16_t adr = 0;
  EXPECT_EQ(qv::TRV_get_sync_adr(&adr), 0);
  EXPECT_EQ(adr, 0x398);
  EXPECT_EQ(qv::TRV_get_sync_adr(nullptr), 0);
  // Simulated modules sit at base 0: their window is 0..0x17.
  EXPECT_EQ(qv::TRV_set_sync_adr(0x10), qv::TRV_BAD_SYNC);
  EXPECT_EQ(qv::trv_err, qv::TRV_BAD_SYNC);
  qv::TRV_get_sync_adr(&adr);
  EXPECT_EQ(adr, 0x398);
  EXPECT_EQ(qv::TRV_set_sync_adr(0x3FF), 0);  // clamped, bit 0 kept
  qv::TRV_get_sync_adr(&adr);
  EXPECT_EQ(adr, 0x3FC);
  // An odd address within the range is stored unchanged.
  EXPECT_EQ(qv::TRV_set_sync_adr(0x301), 0);
  qv::TRV_get_sync_adr(&adr);
  EXPECT_EQ(adr, 0x301);
}

// The two top bits of the code select the step and the other 14 hold the count: 0xC000 | 400 is
// 400 steps of 5 ms, or 2 s. 100 s needs 20000 such steps, more than 14 bits hold, so the soft
// count becomes 1 and the code keeps the rest: 20000 - 16383 = 3617 = 0xE21.
TEST(TrvTimer, CollectionTimeCodes) {
  struct Case {
    float time;
    uint16_t fpga;
    uint16_t code;
    uint16_t soft;
    float result;
  } cases[] = {
      {1.0f, 0x401, 0xA710, 0, 1.0f},
      {100.0f, 0x401, 0xCE21, 1, 100.0f},
      {2.5e-7f, 0x300, 0x0003, 0, 2.5e-7f},  // count 4 runs as 3 on old timers
      {3.5e-7f, 0x300, 0x0007, 0, 4.0e-7f},  // count 6 runs as 7
      {3.0e-7f, 0x300, 0x0005, 0, 3.0e-7f},
      {3.3e-7f, 0x404, 0x0006, 0, 3.3e-7f},  // later timers: the time asked for
      {0.01f, 0x401, 0x4000 | 5000, 0, 0.01f},
      {2.0f, 0x401, 0xC000 | 400, 0, 2.0f},
  };
  for (const Case& c : cases) {
    uint16_t soft = 99, code = 0;
    float r = qv::calc_time(c.time, &soft, &code, c.fpga);
    EXPECT_EQ(code, c.code) << c.time;
    EXPECT_EQ(soft, c.soft) << c.time;
    // The tolerance scales with the expected time, since the rows run from 2.5e-7 s to 100 s.
    EXPECT_NEAR(r, c.result, c.result * 1e-5) << c.time;
  }
}

// The nearest whole number of periods is taken, but at least one: 10 / 3 gives 3 periods and 9 s,
// while 1 / 3 would round to 0 and still gives 3 s.
TEST_F(TrvSim, MacroTimeRounding) {
  struct Case {
    float mtime, ctime, expect;
  } cases[] = {{10, 3, 9}, {11, 3, 12}, {1, 3, 3}, {1000, 1, 1000}};
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(qv::calc_macro_time(0, 0, c.mtime, c.ctime), c.expect);
    EXPECT_FLOAT_EQ(+qv::trv[0].macro_time, c.expect);
  }
  // Beyond 2^32 periods the high part counts whole counter laps.
  qv::calc_macro_time(0, 0, 1e7f, 2.5e-7f);
  // 1e7 s / 2.5e-7 s is 4e13 periods, and 4e13 / 2^32 = 9313.2, cut to 9313 laps.
  EXPECT_EQ(qv::trv_priv[0].mt_high, 9313);
  // The remaining laps start out equal to the full number.
  EXPECT_EQ(qv::trv_priv[0].mt_high_left, 9313);
}

// Takes one value from three readings by looking for two that agree closely. For 100, 150, 151 the
// first pair is 50 apart and the last pair 1, so the result is 150; three equal readings return
// that value.
TEST(TrvCounter, OnTheFlyReading) {
  EXPECT_EQ(qv::trv_pick_counter(100, 104, 103), 100u);
  EXPECT_EQ(qv::trv_pick_counter(100, 101, 200), 100u);
  EXPECT_EQ(qv::trv_pick_counter(100, 150, 151), 150u);  // a later pair only when strictly closer
  EXPECT_EQ(qv::trv_pick_counter(7, 7, 7), 7u);
}

}  // namespace
