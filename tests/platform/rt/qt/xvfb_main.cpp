// The Xvfb tests: a private X server for the whole program, started before
// any Qt object exists. Without Xvfb every test skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qt_test_util.h"
#include "xvfb_server.h"

namespace qv::qttest {
std::string g_xvfb_display;
std::string g_xvfb_why;
}  // namespace qv::qttest

// After the common test main's set-up (tests/support/qv_gtest_main.cpp).
namespace qv_test {
void TestMainHook(int, char**) {
  qv::qttest::SetTestEnvironment("");
  if (!::testing::GTEST_FLAG(list_tests)) {
#ifdef QV_XVFB_SCREEN
    qv::qttest::g_xvfb_display = qv::qttest::StartXvfb(&qv::qttest::g_xvfb_why, QV_XVFB_SCREEN);
#else
    qv::qttest::g_xvfb_display = qv::qttest::StartXvfb(&qv::qttest::g_xvfb_why);
#endif
    if (!qv::qttest::g_xvfb_display.empty()) {
      ::setenv("DISPLAY", qv::qttest::g_xvfb_display.c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
      ::unsetenv("WAYLAND_DISPLAY");
      // After the Qt application is gone (its own exit handler runs first).
      std::atexit(qv::qttest::StopXvfb);
    }
  }
}
}  // namespace qv_test
