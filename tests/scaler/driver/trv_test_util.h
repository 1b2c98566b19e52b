// Shared fixture of the scaler driver tests: a fresh driver state, a private
// settings store, the fake clock, settings files in a temporary folder and,
// when asked, a fake bus with scaler cards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/kit_backend.h"
#include "platform/rt/rt_time.h"
#include "scaler/driver/trv_fun.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/trv_card.h"
#include "support/test_env.h"

namespace trvtest {

// A settings file: the base section and the given module sections (key
// lines), in this order.
inline std::string IniText(const std::string& base, const std::map<int, std::string>& modules) {
  std::string s = "TRV300 settings\n[TRV_BASE]\n" + base + "\n";
  for (const auto& [m, body] : modules) s += "[TRV_MODULE" + std::to_string(m) + "]\n" + body + "\n";
  return s;
}

class TrvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    qv::kit::UseNoneBackend();
    qv::trv_reset_driver_state();
    qv::InstallFakeClock(1000.0);
  }
  void TearDown() override {
    qv::trv_reset_driver_state();
    bus_.reset();
    qv::kit::UseNoneBackend();
    qv::RemoveFakeClock();
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Ini(const std::string& base, const std::map<int, std::string>& modules) {
    return WriteFile("trv300.ini", IniText(base, modules));
  }

  // A fake bus with these cards (the kernel device present).
  void StartBus(const std::vector<qv::fakes::TrvCardDesc>& cards, nlohmann::json extra = nlohmann::json::object()) {
    qv::fakes::RegisterScalerModels();
    nlohmann::json d = extra;
    d["cards"] = nlohmann::json::array();
    for (const auto& c : cards) d["cards"].push_back(qv::fakes::TrvCardJson(c));
    bus_ = std::make_unique<qv::fakes::ScopedFakeBus>(d);
    ASSERT_TRUE(bus_->ok()) << bus_->error();
  }
  qv::fakes::TrvCard* Card(const std::string& name) { return qv::fakes::FindTrvCard(name); }

  qv_test::TempDir tmp_{"qv-trv-test"};
  std::string dir_{tmp_.path()};
  qv_test::ScopedEnv registry_{"QV_REGISTRY_DIR", tmp_ / "registry"};
  std::unique_ptr<qv::fakes::ScopedFakeBus> bus_;
};

}  // namespace trvtest
