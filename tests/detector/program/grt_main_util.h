// Fixture of the main-panel tests: the program's callbacks registered, the
// main panel opened in process (headless) for the modules init_system
// brought up, its timer stopped (the tests tick it themselves), and scripts
// played against it.
#pragma once

#include <string>

#include "detector/driver/grt_fun.h"
#include "detector/program/grt_info.h"
#include "detector/program/grt_main.h"
#include "detector/program/grt_panel.h"
#include "detector/program/grt_timer.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/ui/rt_ui.h"
#include "tests/detector/program/grt_panel_util.h"
#include "uir/grt_meas_uir.h"

namespace grtprog {

using namespace qv;

class MainPanelFixture : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    qv::grt_register_callbacks();
  }
  void TearDown() override {
    for (int* p : {&qv::g_grt.adjust_panel, &qv::g_grt.opt_panel, &qv::g_grt.meas_panel[0]}) {
      if (*p > 0) qv::DiscardPanel(*p);
      *p = 0;
    }
    PanelFixture::TearDown();
  }
  // The main panel for the active modules (the timer stopped).
  void Open() {
    for (int m = 0; m < qv::kGrtMods; ++m) {
      qv::GRT_get_module_info(static_cast<int16_t>(m), &qv::g_grt.mod_info[static_cast<size_t>(m)]);
      qv::get_grt_module_type_txt(m);
    }
    ASSERT_EQ(qv::open_meas_panel(), 0);
    qv::SetCtrlAttribute(mp(), MAIN_TIMER, ATTR_ENABLED, 0);
  }
  int mp() const { return qv::g_grt.meas_panel[0]; }
  // Plays a script against the open panels (callbacks run as the events come).
  void Play(const std::string& script) {
    std::string err;
    ASSERT_EQ(qv::StartUiScript(script, "test", qv::UiScriptMode::Record, &err), 0) << err;
    qv::RunUiScriptToEnd(200000);
    for (const auto& f : qv::UiScriptFailures()) ADD_FAILURE() << f;
    EXPECT_TRUE(qv::UiScriptFinished());
    qv::ResetUiScript();
  }
  void Tick() { qv::TimerCallback(mp(), MAIN_TIMER, EVENT_TIMER_TICK, nullptr, 0, 0); }
  int Attr(int control, int attribute) {
    int v = 0;
    qv::GetCtrlAttribute(mp(), control, attribute, &v);
    return v;
  }
  int Val(int control) {
    int v = 0;
    qv::GetCtrlVal(mp(), control, &v);
    return v;
  }
  // Hardware on the fake bus: these cards as modules 0.., all active.
  void InitHw(const std::vector<qv::fakes::GrtCardDesc>& cards, const std::string& keys = "") {
    StartBus(cards);
    std::map<int, std::string> mods;
    for (size_t i = 0; i < cards.size(); ++i) mods[static_cast<int>(i)] = "GRT_ACTIVE = 1\n" + keys;
    ASSERT_EQ(qv::init_system(Ini("SIMULATION = 0", mods).c_str()), 0);
  }
};

}  // namespace grtprog
