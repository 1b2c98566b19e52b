/*
 * Exercises the run-time clock in its fake and real modes. With a fake clock installed, Delay and
 * AdvanceFakeClock move Timer by exact amounts; without one, Timer follows real time. The date and
 * time texts depend on a separate fake wall time and on the time zone, which the fixture pins to
 * UTC. Both fakes outlast the calls that set them, so each test that sets one also takes it away
 * again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/rt/rt_time.h"
#include "support/test_env.h"

namespace {

TEST(FakeClock, DelayAdvancesInsteadOfSleeping) {
  qv::InstallFakeClock(50.0);
  const double t0 = qv::Timer();
  qv::Delay(10.0);
  EXPECT_DOUBLE_EQ(qv::Timer() - t0, 10.0);
  qv::RemoveFakeClock();
}

TEST(RealClock, IsMonotonic) {
  double a = qv::Timer();
  qv::Delay(0.01);
  double b = qv::Timer();
  // Asks for 1 ms less than the 10 ms delay, so coarse timer steps do not fail the test.
  EXPECT_GE(b - a, 0.009);
}

}  // namespace

namespace {

// Local time texts, made deterministic with the fake wall clock and UTC.
class WallClockText : public ::testing::Test {
 protected:
  void SetUp() override {
    tz_.emplace("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    qv::ClearFakeWallTime();
    // The override has to end before tzset, which rereads TZ from the environment.
    tz_.reset();
    ::tzset();
  }
  std::optional<qv_test::ScopedEnv> tz_;
};

TEST_F(WallClockText, DateAndTimeFormats) {
  // 1579996800 is a midnight, and 3723 = 1 * 3600 + 2 * 60 + 3.
  qv::SetFakeWallTime(1579996800 + 3723);  // 2020-01-26 01:02:03 UTC
  EXPECT_STREQ(qv::DateStr(), "01-26-2020");
  EXPECT_STREQ(qv::TimeStr(), "01:02:03");
  EXPECT_EQ(qv::WallTime(), 1579996800 + 3723);
  char small[10];
  EXPECT_EQ(qv::FormatDateStr(0, small, sizeof small), -1);  // needs 11 bytes
  char date[11], time[9];
  EXPECT_EQ(qv::FormatDateStr(951782400, date, sizeof date), 0);  // 2000-02-29
  EXPECT_STREQ(date, "02-29-2000");
  // 86399 is the last second of a day, 86400 - 1.
  EXPECT_EQ(qv::FormatTimeStr(86399, time, sizeof time), 0);
  EXPECT_STREQ(time, "23:59:59");
  qv::ClearFakeWallTime();
  // The real clock gives texts of the same shape.
  const std::string d = qv::DateStr(), t = qv::TimeStr();
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[2], '-');
  EXPECT_EQ(d[5], '-');
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[2], ':');
  EXPECT_EQ(t[5], ':');
}

TEST(FakeClock, TimerStandsStillUntilAdvanced) {
  qv::InstallFakeClock(0.0);
  EXPECT_TRUE(qv::FakeClockInstalled());
  EXPECT_EQ(qv::Timer(), 0.0);
  EXPECT_EQ(qv::Timer(), 0.0);
  qv::AdvanceFakeClock(2.5);
  EXPECT_EQ(qv::Timer(), 2.5);
  qv::Delay(-1.0);  // refused: no step back
  EXPECT_EQ(qv::Timer(), 2.5);
  qv::RemoveFakeClock();
  EXPECT_FALSE(qv::FakeClockInstalled());
}

}  // namespace
