#include <gtest/gtest.h>

#include "platform/rt/rt_time.h"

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
  EXPECT_GE(b - a, 0.009);
}

}  // namespace
