// Fixture of the hardware test program's tests: the driver brought up on one
// fake scaler card (module 0), the program's state reset, and the test
// program's view of the module selected.
#pragma once

#include <string>

#include "platform/rt/ui/rt_ui.h"
#include "scaler/test/trv_test.h"
#include "tests/scaler/driver/trv_test_util.h"

namespace trvtest {

inline const char kStuckLine[] =
    "\n  Error - Bank 0  Address 0xa       Pattern - 0xffff  Read value - 0xfffe";

class TestProgram : public TrvFixture {
 protected:
  void SetUp() override {
    TrvFixture::SetUp();
    qv::reset_test_program();
  }
  void TearDown() override {
    if (qv::test_panel > 0) qv::DiscardPanel(qv::test_panel);
    qv::reset_test_program();
    TrvFixture::TearDown();
  }
  // A card of the type on the fake bus, the driver initialised from a
  // settings file that makes module 0 active, the program's panel state set.
  void Start(int type, nlohmann::json options = nlohmann::json::object(),
             const std::string& dma = "immediate") {
    qv::fakes::TrvCardDesc d;
    d.name = "c0";
    d.type = type;
    d.bus = 2;
    d.slot = 3;
    d.io_base = 0xE000;
    d.dma = dma;
    d.options = std::move(options);
    StartBus({d});
    qv::config_path = Ini("SIMULATION = 0", {{0, "ACTIVE = 1\n"}});
    Boot();
    card_ = Card("c0");
    ASSERT_NE(card_, nullptr);
  }
  // The driver start and the panel set-up of the program.
  void Boot() {
    qv::test_hardware(0, 1);
    qv::current_mode = qv::TRV_get_mode();
    qv::hardware = qv::current_mode == 0 ? 1 : 0;
    qv::initialize_test_panel();
    qv::test_status = qv::kStInitial;
  }
  // Loads the program's panel (headless) so that messages are kept.
  void LoadPanel() {
    qv::register_test_callbacks();
    qv::test_panel = qv::LoadPanel(0, "test_pl.uir", 1);
    ASSERT_GT(qv::test_panel, 0) << qv::GetUILastErrorText();
  }
  void Tick() { qv::TimerCallback(qv::test_panel, 15, qv::EVENT_TIMER_TICK, nullptr, 0, 0); }

  qv::fakes::TrvCard* card_ = nullptr;
};

}  // namespace trvtest
