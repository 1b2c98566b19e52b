// Self-tests of the modules on good and faulty fake cards.
#include "tests/scaler/driver/trv_hw_util.h"

namespace {

using trvtest::TrvHwModule;

// Reading the text also empties it in the driver, so a second call returns "" until another text
// is stored.
std::string TestText() {
  char text[qv::kTrvErrStringSize];
  qv::TRV_get_test_error_string(text);
  return text;
}

// The three rows give each channel every gate wiring once; the expected results are 0 for "min", 1
// for "max" and 2 for "both".
TEST_F(TrvHwModule, CounterTestOnGoodCards) {
  struct Case {
    const char* gate_a;
    const char* gate_b;
    int16_t a, b;
  } cases[] = {{"min", "max", 0, 1}, {"both", "min", 2, 0}, {"max", "both", 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate_a);
    // The gate options are handed over in BringUp, so each case needs a fresh driver state and a
    // new bus.
    qv::trv_reset_driver_state();
    bus_.reset();
    BringUp(40, {{"gate_a", c.gate_a}, {"gate_b", c.gate_b}});
    const Trvdata before = qv::trv[0];
    // 9 is not a possible result here, so an output that was never written fails the comparison.
    int16_t a = 9, b = 9;
    EXPECT_EQ(qv::TRV_test_counter(0, &a, &b), 0);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(TestText(), "");
    // The module's parameters are as they were.
    EXPECT_EQ(+qv::trv[0].trigger, +before.trigger);
    EXPECT_FLOAT_EQ(+qv::trv[0].collect_time, +before.collect_time);
    EXPECT_FLOAT_EQ(+qv::trv[0].gate_level_a, +before.gate_level_a);
    EXPECT_FLOAT_EQ(+qv::trv[0].inp_threshold_b, +before.inp_threshold_b);
  }
}

// A dead gate gives -1 for its own counter alone and 0 for the other; an arming or trigger fault
// gives -1 for both, as neither counter is judged.
TEST_F(TrvHwModule, CounterTestFaults) {
  struct Case {
    nlohmann::json options;
    int16_t result;
    const char* text;
    int16_t a, b;
  } cases[] = {
      {{{"gate_a", "none"}}, qv::TRV_ERR_COUNT, " wrong value in counter 0 on module 0 ,read 0 ,pat. 1", -1, 0},
      {{{"gate_b", "none"}}, qv::TRV_ERR_COUNT, " wrong value in counter 1 on module 0 ,read 0 ,pat. 1", 0, -1},
      {{{"dead_start", true}}, qv::TRV_ERR_ARM, " Trigger test - cannot arm the module", -1, -1},
      {{{"free_run_trigger", 1}}, qv::TRV_ERR_TRIG, " Trigger test - triggered without the pulse", -1, -1},
      {{{"dead_trigger", true}}, qv::TRV_ERR_N_TRIG, " Trigger test - not triggered after the pulse", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qv::trv_reset_driver_state();
    bus_.reset();
    BringUp(41, c.options);
    const Trvdata before = qv::trv[0];
    int16_t a = 9, b = 9;
    EXPECT_EQ(qv::TRV_test_counter(0, &a, &b), c.result);
    EXPECT_EQ(qv::trv_err, c.result);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    // A null buffer still returns the error code and still clears the text, which the next line
    // relies on.
    EXPECT_EQ(qv::TRV_get_test_error_string(nullptr), c.result);
    EXPECT_EQ(TestText(), "");  // the first call emptied it
    // Puts the row's text in by hand to check that the reader gives back exactly what was stored.
    qv::trv_set_err_string(c.text);
    EXPECT_EQ(TestText(), c.text);
    EXPECT_EQ(+qv::trv[0].trigger, +before.trigger);
    EXPECT_FLOAT_EQ(+qv::trv[0].trig_threshold, +before.trig_threshold);
  }
}

TEST_F(TrvHwModule, DacTest) {
  BringUp(41);
  EXPECT_EQ(qv::TRV_test_dac(0), 0);
  const float ga = qv::trv[0].gate_level_a;
  // The same card has just passed, so the failure below comes from the stuck bits alone.
  card_->SetStuck(0, 0x200);
  EXPECT_EQ(qv::TRV_test_dac(0), qv::TRV_ERR_DAC);
  // Looks at the buffer directly, which leaves the text in place, unlike the reading call.
  EXPECT_STREQ(qv::trv_err_string, " error in DAC's test on module 0 ,pat. 0x500 ,read 0x0 , should be 0x200");
  EXPECT_FLOAT_EQ(+qv::trv[0].gate_level_a, ga);  // restored
  EXPECT_EQ(qv::TRV_test_dac(9), qv::TRV_MOD_NO);
}

}  // namespace
