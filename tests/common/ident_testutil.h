// Shared pieces of the identity, history and panel tests: a private settings
// store and temporary folder per test, and short registry helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/rt/rt_registry.h"
#include "support/test_env.h"
#if QV_TEST_HEADLESS
#include "platform/rt/headless/headless.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/ui/ui_model.h"
#endif

namespace qv_test {

// Each test gets its own store (QV_REGISTRY_DIR) and folder, and a clean
// user-interface model.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_env_.emplace("QV_REGISTRY_DIR", dir_ / "store");
#if QV_TEST_HEADLESS
    qv::InstallHeadlessView();
    qv::ResetUiScript();
    qv::ClearHeadlessPopupLog();
    qv::UiResetModel();
#endif
  }
  void TearDown() override {
#if QV_TEST_HEADLESS
    EXPECT_TRUE(qv::UiScriptFailures().empty());
    qv::ResetUiScript();
    qv::UiResetModel();
#endif
    qv::RegSetOwnView(qv::kRegView32);
    store_env_.reset();
  }

  static std::string Get(unsigned root, const std::string& key, const char* value,
                         int view = qv::kRegViewDefault) {
    char buf[1024];
    size_t real = 0;
    if (qv::RegReadString(root, key.c_str(), value, buf, sizeof buf, &real, view) != 0)
      return "<none>";
    return buf;
  }
  static void Put(unsigned root, const std::string& key, const char* value, const std::string& text,
                  int view = qv::kRegViewDefault) {
    ASSERT_EQ(qv::RegWriteString(root, key.c_str(), value, text.c_str(), view), 0);
  }

  TempDir dir_;
  std::optional<ScopedEnv> store_env_;
};

}  // namespace qv_test
