// The offscreen Qt view tests: no display, the "offscreen" platform. The
// common test main (tests/support/qv_gtest_main.cpp) runs first.
#include "qt_test_util.h"

namespace qv_test {
void TestMainHook(int, char**) { qv::qttest::SetTestEnvironment("offscreen"); }
}  // namespace qv_test
