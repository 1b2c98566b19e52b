// Runs a panel of the detector-control program under a headless script; a
// watchdog ends the panel's loop when the script never finishes, so a broken
// script fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/rt/headless/ui_script.h"
#include "platform/rt/ui/rt_ui.h"
#include "tests/detector/program/grt_prog_util.h"

namespace grtprog {

class PanelFixture : public ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    qv::g_grt.program_dir = QV_BINARY_DIR "/bin/";
  }
  void TearDown() override {
    qv::ResetUiScript();
    ProgFixture::TearDown();
  }
  int Run(const std::string& script, const std::function<int()>& body) {
    std::string err;
    EXPECT_EQ(qv::StartUiScript(script, "panel", qv::UiScriptMode::Record, &err), 0) << err;
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false, fired = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
        fired = true;
        qv::PostDeferredCall([] { qv::g_grt.done = 1; });
      }
    });
    const int r = body();
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(fired) << "the script did not end the panel";
    for (const auto& f : qv::UiScriptFailures()) ADD_FAILURE() << f;
    EXPECT_TRUE(qv::UiScriptFinished());
    return r;
  }
};

}  // namespace grtprog
