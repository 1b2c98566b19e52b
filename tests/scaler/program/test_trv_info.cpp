// The start-up information panel: module lines, version texts, and the panel
// played by a script (no hardware, a module held by another program, menu
// mode).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kit/kit_backend.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_info.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/trv_card.h"
#include "trv_prog_util.h"

using namespace qv;

namespace {

// Checks the start-up panel from its parts up to the whole: first the line and version formatters
// alone, then trv_info played by a recorded UI script. In the panel tests Init puts the driver
// into a known state, Run starts the script and calls trv_info, which returns once the script has
// ended the panel, and the checks then read g_mods and the driver. The globals and the script
// player outlive a test, so the fixture's TearDown has to clear them.
TEST(InfoLine, TextColourAndOperabilityByStatus) {
  struct Case { int status, mode; bool ticked; const char* text; int color; bool found, ok; int oper; };
  // Ticking turns only a status 0 line green; the ticked -9 row stays red. With mode 41 an
  // unticked good module reads "Not found" although found and ok stay true. Status -4 gives
  // operable 0 in mode 0 but -1 in mode 41.
  const Case cases[] = {
      {0, 0, true, "M1 -  TRV-400A   S/N A1 - A2, addr. e000 (hex), slot 3", 0x008000, true, true, -1},
      {0, 0, false, "M1 -  TRV-400A   S/N A1 - A2, addr. e000 (hex), slot 3", 0x000000, true, true, -1},
      {0, 41, true, "M1 -  TRV-400A  No errors", 0x008000, true, true, -1},
      {0, 41, false, "M1 -  Not found", 0x000000, true, true, -1},
      {-1, 0, false, "M1 -  TRV-400A  Init not done, S/N A1 - A2, addr. e000 (hex), slot 3", 0, false, false, -1},
      {-2, 0, false, "M1 -  TRV-400A  Wrong EEPROM checksum, S/N ?  - A2, addr. e000 (hex), slot 3", 0xFF0000, true, false, -1},
      {-3, 0, false, "M1 -  TRV-400A  not found at address e000 (hex), slot 3", 0xFF0000, true, false, -1},
      {-4, 0, false, "M1 -  TRV-400A  Not unique base adr.,  S/N A1 - A2, addr. e000 (hex)", 0xFF0000, true, false, 0},
      {-4, 41, false, "M1 -  TRV-400A  Not unique base adr.,  S/N A1 - A2, addr. e000 (hex)", 0xFF0000, true, false, -1},
      {-5, 0, false, "M1 -  TRV-400A  Sync adr. = Base adr.,  S/N A1 - A2, addr. e000 (hex)", 0xFF0000, true, false, 0},
      {-6, 0, false, "M1 -  TRV-400A  Counter test failed,  S/N A1 - A2, addr. e000 (hex), slot 3", 0xFF0000, true, false, -1},
      {-7, 0, false, "M1 -  TRV-400A  DAC's test failed,  S/N A1 - A2, addr. e000 (hex), slot 3", 0xFF0000, true, false, -1},
      {-8, 0, false, "M1 -  Windriver init. error", 0xFF0000, true, false, 0},
      {-9, 0, true, "M1 -  TRV-400A  already in use,   S/N A1 - A2, addr. e000 (hex), slot 3", 0xFF0000, true, false, -1},
      {-20, 41, false, "M1 -  TRV-400A  Unknown init. error,  S/N A1 - A2, addr. e000 (hex), slot 3", 0xFF0000, true, false, 0},
  };
  for (const auto& c : cases) {
    // The inputs are the same for each row, so differences come from status, mode and tick alone:
    // -4 and -5 drop the slot text, and -2 shows "?" in place of the serial number.
    InfoLine l = info_line(1, c.status, c.mode, c.ticked, "TRV-400A", "A1", "- A2", 0xE000, ", slot 3");
    EXPECT_EQ(l.text, c.text) << c.status;
    EXPECT_EQ(l.color, c.color) << c.status;
    EXPECT_EQ(l.found, c.found) << c.status;
    EXPECT_EQ(l.ok, c.ok) << c.status;
    EXPECT_EQ(l.operable, c.oper) << c.status;
  }
  EXPECT_EQ(info_line(2, -1, 0, false, "TRV-400", "", "- ??", 0, "").text, "M2 -  TRV-400  Init not done");
}

TEST(InfoLine, VersionTexts) {
  char t[16];
  // The high byte selects the letter and the low byte the digit: 0x0203 gives B and 3.
  format_version_text(0, 0x0203, t, sizeof t);
  EXPECT_STREQ(t, "- B3");
  format_version_text(0, 0x0102, t, sizeof t);
  EXPECT_STREQ(t, "- A2");
  format_version_text(0, -1, t, sizeof t);
  EXPECT_STREQ(t, "- ??");
  // A failed status wins over a version that would otherwise format as B3.
  format_version_text(-30, 0x0203, t, sizeof t);
  EXPECT_STREQ(t, "- ??");
}

// Runs the panel with a script; a watchdog ends the panel's loop when the
// script never finishes, so a broken script fails instead of hanging.
class InfoPanel : public trvprog::ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    trv_register_callbacks();
    trv_bind_resource_callbacks();
  }
  // The script goes first and the fake bus before the base fixture. Zeroed handles keep the next
  // test from using a discarded panel.
  void TearDown() override {
    ResetUiScript();
    if (g_ui.info_panel > 0) DiscardPanel(g_ui.info_panel);
    g_ui.info_panel = g_ui.module_select_panel = 0;
    bus_.reset();
    ProgFixture::TearDown();
    kit::UseNoneBackend();
  }
  int Run(int menu_mode, const std::string& script) {
    std::string err;
    EXPECT_EQ(StartUiScript(script, "info", UiScriptMode::Record, &err), 0) << err;
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool fired = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate form ignores spurious wake-ups and returns false only if finished is still
      // unset after 60 seconds.
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
        fired = true;
        // The flag is set through a posted call, not directly from the watchdog thread.
        PostDeferredCall([] { g_prog.done = 1; });
      }
    });
    int r = trv_info(menu_mode);
    {
      // Setting finished under the mutex means the watchdog cannot miss the change between testing
      // the predicate and going to sleep.
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    cv.notify_all();
    // The join must come before fired is read, and before the locals captured by reference go out
    // of scope.
    watchdog.join();
    EXPECT_FALSE(fired) << "the script did not end the program";
    for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
    EXPECT_TRUE(UiScriptFinished());
    return r;
  }
  std::unique_ptr<fakes::ScopedFakeBus> bus_;
};

TEST_F(InfoPanel, NoHardwareEntersSimulationWithModuleZero) {
  EXPECT_EQ(Init(0, {0}), -1);  // no card: nothing found
  const int r = Run(0, R"(
assert INFO_MODE 41
assert INFO_TITLE " Entering Simulation Mode "
assert MODSEL_USE_0 1
assert INFO_CONTINUE dimmed 0
assert INFO_QUIT visible 1
commit INFO_CONTINUE
)");
  EXPECT_GE(r, 0);
  EXPECT_EQ(g_mods.no_of_active_trv, 1);
  EXPECT_EQ(g_mods.act_mod[0], 1);
  EXPECT_EQ(TRV_get_mode(), 41);
  EXPECT_EQ(TRV_test_if_active(0), 1);
}

TEST_F(InfoPanel, StartedWithAPreselectedTypeAndTwoModules) {
  // Init below gets 41 while both switches hold 40; the script expects INFO_MODE 40, so the panel
  // follows the switches.
  g_prog.sim_switch = 40;
  g_prog.ext_sim_switch = 40;
  ASSERT_EQ(Init(41, {0}), 0);
  // The script ticks only module 1, yet the count after INFO_APPLY is 2, because module 0 is
  // already selected.
  const int r = Run(0, R"(
assert INFO_MODE 40
commit MODSEL_USE_1 1
commit INFO_APPLY
assert INFO_ACTIVE_COUNT "Number of active modules = 2"
assert MODSEL_LINE_1 "M1 -  TRV-400  No errors"
commit INFO_CONTINUE
)");
  EXPECT_GE(r, 0);
  EXPECT_EQ(g_mods.no_of_active_trv, 2);
  EXPECT_EQ(TRV_test_if_active(1), 1);
  EXPECT_STREQ(g_mods.module_type_text, "TRV-400");
}

TEST_F(InfoPanel, QuitEndsTheStart) {
  ASSERT_EQ(Init(41, {0}), 0);
  EXPECT_EQ(Run(0, "commit INFO_QUIT\n"), 1);
}

TEST_F(InfoPanel, ModuleOfAnotherProgramIsTakenWithForceUse) {
  fakes::RegisterScalerModels();
  fakes::TrvCardDesc d;
  d.name = "c0";
  d.type = 41;
  d.bus = 2;
  d.slot = 3;
  d.serial = "A1";
  nlohmann::json desc;
  desc["cards"] = nlohmann::json::array({fakes::TrvCardJson(d)});
  bus_ = std::make_unique<fakes::ScopedFakeBus>(desc);
  ASSERT_TRUE(bus_->ok()) << bus_->error();
  // The card must be marked as held before Init runs, so that Init meets it in that state.
  fakes::FindTrvCard("c0")->SetInUse(true);
  EXPECT_EQ(Init(0, {0}), -1);  // found, but held by another program
  // Here -1 stands for a module held elsewhere; after the forced take-over the same field is 1.
  EXPECT_EQ(g_mods.mod_info[0].in_use, -1);
  // Unlike the empty bus, a card that is present but held keeps the panel in hardware mode, even
  // though Init returned -1.
  const int r = Run(0, R"(
assert INFO_MODE 0
assert INFO_TITLE " Hardware Mode"
commit MODSEL_USE_0 1
commit INFO_CONTINUE
)");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(g_mods.mod_info[0].in_use, 1);
  EXPECT_EQ(TRV_test_if_active(0), 1);
  // InUse was true before the take-over as well, so the in_use value of 1 is what shows the change
  // of owner.
  EXPECT_TRUE(fakes::FindTrvCard("c0")->InUse());
  EXPECT_EQ(TRV_get_mode(), 0);
}

TEST_F(InfoPanel, MenuModeOnlyShows) {
  ASSERT_EQ(Init(41, {0}), 0);
  const int r = Run(1, R"(
assert INFO_MODE visible 0
assert INFO_APPLY visible 0
assert INFO_QUIT visible 0
assert MODSEL_USE_0 1
assert MODSEL_USE_0 ATTR_CTRL_MODE 2
commit INFO_CONTINUE
)");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(g_ui.info_panel, 0);  // discarded again
}

}  // namespace
