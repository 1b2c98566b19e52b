// The offscreen Qt view tests: no display, the "offscreen" platform.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qt_test_util.h"

int main(int argc, char** argv) {
  qv::qttest::SetTestEnvironment("offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
