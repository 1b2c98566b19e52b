// Shared fixture of the detector-control driver tests: a fresh driver state,
// a private settings store, the fake clock, settings files in a temporary
// folder and, when asked, a fake bus with detector-control cards.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detector/driver/grt_fun.h"
#include "detector/driver/grt_sim.h"
#include "platform/kit/kit_backend.h"
#include "platform/rt/rt_time.h"
#include "support/test_env.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/grt_card.h"

namespace grttest {

// A settings file: the identification line, the base section, then the
// given module sections (index 0 is "[GRT_MODULE1]").
inline std::string IniText(const std::string& base, const std::map<int, std::string>& modules,
                           const std::string& first_line = "GRT100 settings") {
  std::string s = first_line + "\n[GRT_BASE]\n" + base + "\n";
  for (const auto& [m, body] : modules) s += "[GRT_MODULE" + std::to_string(m + 1) + "]\n" + body + "\n";
  return s;
}

inline qv::fakes::GrtCardDesc Card(const std::string& name, uint32_t bus, uint32_t slot, uint32_t io,
                                   const std::string& serial) {
  qv::fakes::GrtCardDesc d;
  d.name = name;
  d.bus = bus;
  d.slot = slot;
  d.io_base = io;
  d.serial = serial;
  return d;
}

class GrtFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::kit::UseNoneBackend();
    qv::grt_reset_driver_state();
    qv::InstallFakeClock(1000.0);
  }
  void TearDown() override {
    qv::grt_reset_driver_state();
    bus_.reset();
    qv::kit::UseNoneBackend();
    qv::RemoveFakeClock();
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Ini(const std::string& base, const std::map<int, std::string>& modules) {
    return WriteFile("grt100.ini", IniText(base, modules));
  }

  // A fake bus with these cards and any further entries (decoys).
  void StartBus(const std::vector<qv::fakes::GrtCardDesc>& cards,
                const std::vector<nlohmann::json>& others = {}) {
    qv::fakes::RegisterGrtModels();
    nlohmann::json d;
    d["cards"] = nlohmann::json::array();
    for (const auto& c : cards) d["cards"].push_back(qv::fakes::GrtCardJson(c));
    for (const auto& o : others) d["cards"].push_back(o);
    bus_ = std::make_unique<qv::fakes::ScopedFakeBus>(d);
    ASSERT_TRUE(bus_->ok()) << bus_->error();
  }
  qv::fakes::GrtCard* Fake(const std::string& name) { return qv::fakes::FindGrtCard(name); }

  // One card ("c0") brought up in hardware as module 0 with these keys.
  void BringUp(qv::fakes::GrtCardDesc desc, const std::string& keys = "") {
    desc.name = "c0";
    StartBus({desc});
    ASSERT_EQ(qv::GRT_init(Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1\n" + keys}}).c_str()), 0);
    card_ = Fake("c0");
    ASSERT_NE(card_, nullptr);
    ASSERT_EQ(qv::grt_mod[0].in_use, 1);
  }

  qv_test::TempDir dir_{"qv-grt-test"};
  qv_test::ScopedEnv registry_{"QV_REGISTRY_DIR", dir_ / "registry"};
  std::unique_ptr<qv::fakes::ScopedFakeBus> bus_;
  qv::fakes::GrtCard* card_ = nullptr;
};

// A scripted random source for the simulation.
struct ScriptedRandom {
  static inline std::vector<int> values;
  static inline size_t next = 0;
  static int Draw() { return next < values.size() ? values[next++] : 0; }
  static void Install(std::vector<int> v) {
    values = std::move(v);
    next = 0;
    qv::grt_set_random_source(Draw);
  }
};

}  // namespace grttest
