// The main of every test program: no test may touch the real settings stores,
// the user's desktop folders or open a window by accident, whatever the
// developer's environment says.
//
// Each test program gets a fresh private folder with its own XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and settings store
// (QV_REGISTRY_DIR) (mode 0700), removed when
// the program ends: Qt's own settings (QtProject.conf: file-dialog history
// and shortcuts), data directories and DDE sockets stay inside it. A program
// with a main of its own (the Qt view's tests) calls qv_test::IsolateTestProcess
// through the hook below instead of repeating it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_env.h"

namespace qv_test {

// Defined by a test program that needs more set-up after the common one
// (runs after InitGoogleTest, before the tests).
__attribute__((weak)) void TestMainHook(int argc, char** argv);

namespace {
TempDir* g_home = nullptr;
pid_t g_home_owner = 0;
}  // namespace

void IsolateTestProcess() {
  if (g_home) return;
  g_home = new TempDir("qv_test_home");
  g_home_owner = ::getpid();
  // Removed at exit after everything registered later (Qt's own clean-up),
  // and only by this process: a forked child that exits leaves it alone.
  std::atexit([] {
    if (::getpid() == g_home_owner) delete g_home;
  });
  const TempDir& root = *g_home;
  if (root.path().empty()) return;  // no temporary folder: keep what there is
  static const char* const kFolders[][2] = {{"XDG_CONFIG_HOME", "config"},
                                            {"XDG_DATA_HOME", "data"},
                                            {"XDG_CACHE_HOME", "cache"},
                                            {"XDG_RUNTIME_DIR", "runtime"}};
  for (const auto& f : kFolders) {
    const std::string dir = root / f[1];
    ::mkdir(dir.c_str(), 0700);
    ::setenv(f[0], dir.c_str(), 1);
  }
  // The settings store too: tests that change a machine-wide setting (an
  // access code) must not race the tests of other processes.
  const std::string registry = root / "registry";
  ::mkdir(registry.c_str(), 0700);
  ::setenv("QV_REGISTRY_DIR", registry.c_str(), 1);
}

}  // namespace qv_test

int main(int argc, char** argv) {
  setenv("QV_REGISTRY_DIR", QV_BINARY_DIR "/test-registry", 1);
  setenv("QV_UI_BACKEND", "headless", 1);
  qv_test::IsolateTestProcess();
  testing::InitGoogleTest(&argc, argv);
  if (qv_test::TestMainHook) qv_test::TestMainHook(argc, argv);
  return RUN_ALL_TESTS();
}
