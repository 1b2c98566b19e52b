// The main of every test program: no test may touch the real settings stores
// or open a window by accident, whatever the developer's environment says.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QV_REGISTRY_DIR", QV_BINARY_DIR "/test-registry", 1);
  setenv("QV_UI_BACKEND", "headless", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
