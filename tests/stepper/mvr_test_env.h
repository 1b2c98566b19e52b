// Fixture of the step-motor driver tests: a scratch folder with its own
// settings store, configuration files, and a fake bus of controller cards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kit/fake_bus.h"
#include "platform/kit/kit_backend.h"
#include "platform/rt/rt_time.h"
#include "stepper/mvr_fun.h"
#include "support/test_env.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/mvr_card.h"

namespace qv::test {

// Motors 1 and 2 with devices 1 and 2; motor 1 has both switches, motor 2
// only the upper one.
inline const char* const kTwoMotors =
    "MVR240 step-motor controller\n"
    "[BASE]\n"
    "USE_MOT = 3\n"
    "[MOTOR1]\n"
    "PHASES = 4\nMIN_LIM = 1\nMAX_LIM = 1\nDEVICE = 1\nSTEPS = 200\n"
    "TPEAK = 150\nTMIN = 250\nTMAX = 1500\nTDELTA = 250\n"
    "[MOTOR2]\n"
    "PHASES = 4\nMIN_LIM = 0\nMAX_LIM = -1\nDEVICE = 2\nSTEPS = 100\n"
    "[DEVICE1]\n"
    "MIN = 300\nMAX = 800\nTURN_INCR = 100\nUNIT = nm\nSCALE = Wavelength\n"
    "[DEVICE2]\n"
    "MIN = 0\nMAX = 100\nTURN_INCR = 10\nUNIT = mm\nSCALE = Table\n";

// The text with "SIMULATION = <mode>" added to [BASE].
inline std::string WithBaseKey(const std::string& cfg, const std::string& line) {
  std::string s = cfg;
  const std::string tag = "[BASE]\n";
  s.insert(s.find(tag) + tag.size(), line + "\n");
  return s;
}

// EEPROM image (64 words) with the controller record at byte 102.
inline std::vector<uint16_t> MvrEeprom(const std::string& serial, const std::string& date,
                                       int sum_offset = 0, uint8_t byte127 = 0xA5) {
  uint8_t bytes[128] = {};
  for (int i = 0; i < 102; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < 12 && i < serial.size(); ++i)
    bytes[102 + i] = static_cast<uint8_t>(serial[i]);
  for (size_t i = 0; i < 12 && i < date.size(); ++i) bytes[114 + i] = static_cast<uint8_t>(date[i]);
  unsigned s = 0;
  for (int i = 102; i < 126; ++i) s += bytes[i];
  bytes[126] = static_cast<uint8_t>(0x55 - s + sum_offset);
  bytes[127] = byte127;
  std::vector<uint16_t> words(64);
  for (int w = 0; w < 64; ++w)
    words[w] = static_cast<uint16_t>(bytes[2 * w] | bytes[2 * w + 1] << 8);
  return words;
}

inline nlohmann::json IsaCard(const std::string& name = "isa0",
                              const nlohmann::json& options = nlohmann::json::object(),
                              const std::string& base = "0x380") {
  return {{"name", name},
          {"model", "mvr240"},
          {"isa", {{{"base", base}, {"size", 4}}}},
          {"options", options}};
}

// A 340 controller on a 9050 bridge. Card k gets its own addresses: bridge
// registers in memory space 0, the bridge's I/O alias in space 1 and the
// controller's ports in I/O space 2 at 0xE000 + 0x100 k.
inline uint32_t PciPortBase(int k) { return 0xE000u + 0x100u * static_cast<uint32_t>(k); }

inline nlohmann::json PciCard(const std::string& name, int k, int bus, int slot,
                              const std::vector<uint16_t>& eeprom,
                              const nlohmann::json& options = nlohmann::json::object()) {
  return {{"name", name},
          {"model", "mvr340"},
          {"vendor", "0x10B5"},
          {"device", "0x9050"},
          {"subsystem", "0x120A10B5"},
          {"bus", bus},
          {"slot", slot},
          {"function", 0},
          {"bridge", "9050"},
          {"spaces",
           {{{"kind", "mem"},
             {"addr", 0xF0000000u + 0x1000u * static_cast<uint32_t>(k)},
             {"size", 128}},
            {{"kind", "io"}, {"addr", 0xD000u + 0x100u * static_cast<uint32_t>(k)}, {"size", 128}},
            {{"kind", "io"}, {"addr", PciPortBase(k)}, {"size", 16}}}},
          {"eeprom", {{"size", 128}, {"words", eeprom}}},
          {"persist", {12}},
          {"options", options}};
}

class MvrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    qv::kit::UseNoneBackend();
    qv::mvr_reset_driver_state();
  }

  void TearDown() override {
    qv::mvr_reset_driver_state();
    qv::kit::UseNoneBackend();
    if (qv::FakeClockInstalled()) qv::RemoveFakeClock();
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string Cfg(const std::string& text) { return WriteFile("MVR.CFG", text); }

  // Loads a fake bus with the given cards.
  void LoadBus(const std::vector<nlohmann::json>& cards) {
    qv::fakes::RegisterMvrModels();
    nlohmann::json desc = nlohmann::json::object();
    desc["cards"] = nlohmann::json::array();
    for (const nlohmann::json& c : cards) desc["cards"].push_back(c);
    const std::string path = WriteFile("bus.json", desc.dump(2));
    if (qv::fakes::OverLinuxBackend()) {
      vfio_ = qv::kit::UseFakeVfio(path);
      ASSERT_NE(vfio_, nullptr) << qv::kit::BackendError();
    } else {
      ASSERT_TRUE(qv::kit::UseFakeBus(path)) << qv::kit::BackendError();
    }
  }
  // The test kernel when the cards are served over the Linux backend.
  std::shared_ptr<qv::kit::FakeVfioKernel> vfio_;

  qv::fakes::MvrCard* Card(const std::string& name) { return qv::fakes::FindMvrCard(name); }

  qv::kit::FakeBridge& Bridge(const std::string& name) {
    qv::kit::FakeCard* card = qv::kit::CurrentFakeBus()->Card(name);
    return *card->Bridge();
  }

  uint32_t InUseMark(const std::string& name) { return Bridge(name).Peek(12) & 1; }

  qv_test::TempDir tmp_{"qv-mvr"};
  std::filesystem::path dir_{tmp_.path()};
  qv_test::ScopedEnv registry_{"QV_REGISTRY_DIR", tmp_ / "registry"};
};

}  // namespace qv::test
