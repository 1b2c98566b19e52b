// Fixtures of the photon-counting driver tests: the driver's state reset,
// the fake clock, a fake bus of photon-counting cards, and modules brought
// up by hand (device, layout, active) without the settings-file start-up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/qv_pci.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_links.h"
#include "platform/kit/fake_bus.h"
#include "platform/rt/rt_time.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/zpn_card.h"

namespace zpntest {

class ZpnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::zpn_state_reset();
    qv::zpn_standins = qv::ZpnStandins{};
    qv::InstallFakeClock();
  }
  void TearDown() override {
    qv::zpn_state_reset();
    bus_.reset();
    qv::RemoveFakeClock();
  }
  // A fake bus with the given card entries.
  void StartBus(const std::vector<nlohmann::json>& cards, double access_time = 1e-6,
                bool kernel_device = true) {
    qv::fakes::RegisterPhotonModels();
    nlohmann::json d = {
        {"cards", cards}, {"access_time", access_time}, {"kernel_device", kernel_device}};
    bus_ = std::make_unique<qv::fakes::ScopedFakeBus>(d);
    ASSERT_TRUE(bus_->ok()) << bus_->error();
  }
  qv::fakes::ZpnCard* Card(const std::string& name) { return qv::fakes::FindZpnCard(name); }

  // Module m as the driver's bring-up leaves it, on the card_no-th card of
  // its vendor and device id (hardware), or simulated (sim_type != 0).
  void BringUp(int m, int type, int card_no = 0) {
    auto& z = qv::g_zpn;
    z.zpn_mod[m] = {static_cast<int16_t>(type), 0, 0, 1, 0, 0};
    z.cardNum[m] = card_no;
    z.zpndata[m] = std::make_unique<qv::CountingData>();
    z.zpn_priv[m] = std::make_unique<qv::_CountingPrivData>();
    if (z.zpn_hardware == 0) {
      qv::zpn_take_kernel_ref();
      ASSERT_EQ(qv::zpn_open_device(m, type), 0) << qv::PLX_GetLastErr();
    } else {
      qv::zpn_set_module_access(m, type);
    }
    qv::set_module_parameter_limits(m);
    qv::set_module_register_layout(m);
    z.used_zpn[m] = 1;
    ++z.active_mod_count;
  }
  qv::_CountingPrivData& Priv(int m) { return *qv::g_zpn.zpn_priv[m]; }

  std::unique_ptr<qv::fakes::ScopedFakeBus> bus_;
};

}  // namespace zpntest
