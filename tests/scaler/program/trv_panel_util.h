// Fixture of the settings-panel tests: the program over simulated modules
// with its main window and menu bar loaded in the headless view (as the
// loop's set-up leaves them), a script runner that plays the user while the
// main loop's passes run, and the fake clock.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/qv_panel.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_mwin.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_seq.h"
#include "scaler/program/trv_trpar.h"
#include "stepper/mvr_fun.h"
#include "trv_prog_util.h"
#include "uir/trv_meas_uir.h"

namespace trvprog {

class PanelFixture : public ProgFixture {
 public:
  void SetUp() override {
    ProgFixture::SetUp();
    qv::mvr_reset_driver_state();
    qv::InstallFakeClock();
    sleep_policy_ = qv::GetSleepPolicy();
    qv::trv_register_callbacks();
    qv::trv_bind_resource_callbacks();
  }
  void TearDown() override {
    qv::ResetUiScript();
    if (qv::GetActivePopup() != 0) qv::RemovePopup(1);
    for (int p : qv::GetTopLevelPanels()) qv::DiscardPanel(p);
    qv::g_ui.meas_panel = qv::g_ui.meas_bar = 0;
    qv::hardware = 0;
    qv::SetSleepPolicy(sleep_policy_);  // the run-time's, not the test's
    ProgFixture::TearDown();
    qv::mvr_reset_driver_state();
    qv::kit::UseNoneBackend();
    if (qv::FakeClockInstalled()) qv::RemoveFakeClock();
  }
  // Modules of type `sim` and the main window as the loop shows it.
  void Bring(int sim, const std::vector<int>& mods, const std::string& extra = "") {
    ASSERT_GE(Init(sim, mods, extra), 0);
    for (int m = 0; m < qv::kTrvMods; ++m)
      qv::TRV_get_module_info(static_cast<int16_t>(m),
                              &qv::g_mods.mod_info[static_cast<size_t>(m)]);
    ASSERT_EQ(qv::trv_alloc_memory(), 0);
    qv::trv_setup_traces();
    qv::set_mod_data();
    qv::g_ui.meas_panel = qv::LoadPanel(0, qv::trv_uir_path().c_str(), qv::MAIN);
    ASSERT_GT(qv::g_ui.meas_panel, 0);
    qv::g_ui.meas_bar =
        qv::LoadMenuBar(qv::g_ui.meas_panel, qv::trv_uir_path().c_str(), qv::MEASBAR);
    ASSERT_GT(qv::g_ui.meas_bar, 0);
    qv::g_ui.empty_bar = qv::NewMenuBar(0);
    qv::g_ui.screen_width = 1280;
    qv::g_ui.screen_height = 1024;
    qv::set_axes_attributes();
    qv::initialize_module_list();
    for (int m = 0; m < qv::kTrvMods; ++m)
      if (qv::g_par.mod[static_cast<size_t>(m)])
        qv::set_parameter(qv::g_par.mod[static_cast<size_t>(m)], qv::MP_ACTIVE,
                          qv::par_int(qv::g_mods.act_mod[static_cast<size_t>(m)]));
    qv::update_trace_attributes();
    qv::update_trace_text();
    qv::initialize_meas_panel();
    qv::update_display_attributes(&qv::g_mem.disp2d_attr[0]);
    qv::DisplayPanel(qv::g_ui.meas_panel);
  }
  // Plays the script while main-loop passes run (each pass lets a little
  // run-time pass). False when the script did not finish or a step failed.
  bool Play(const std::string& script, int max_passes = 20000) {
    std::string err;
    if (qv::StartUiScript(script, "test", qv::UiScriptMode::Record, &err) != 0) {
      ADD_FAILURE() << err;
      return false;
    }
    return Run(max_passes);
  }
  bool Run(int max_passes = 20000) {
    for (int i = 0; i < max_passes && !qv::UiScriptFinished() && qv::UiScriptFailures().empty();
         ++i) {
      qv::meas_panel_pass();
      qv::AdvanceFakeClock(0.01);
    }
    for (const auto& f : qv::UiScriptFailures()) ADD_FAILURE() << f;
    const bool ok = qv::UiScriptFinished() && qv::UiScriptFailures().empty();
    qv::ResetUiScript();
    return ok;
  }
  int sleep_policy_ = 1;
  // Main-loop passes without a script, until `until` holds.
  template <class F>
  bool Passes(F until, int max_passes = 20000) {
    for (int i = 0; i < max_passes; ++i) {
      if (until()) return true;
      qv::meas_panel_pass();
      qv::AdvanceFakeClock(0.01);
    }
    return until();
  }
};

}  // namespace trvprog
