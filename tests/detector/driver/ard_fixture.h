// Test helper for the laser units: a fake description with Arduino boards
// (and FTDI devices), the fake clock, and the accessory layer's tables reset
// around every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "detector/driver/ard_link.h"
#include "detector/driver/ftdi_func.h"
#include "detector/driver/fxr_fun.h"
#include "detector/driver/qv_usb_fun.h"
#include "platform/rt/rt_time.h"
#include "platform/serial/fake_serial.h"
#include "platform/serial/serial.h"
#include "tests/fakes/arduino_device.h"
#include "tests/platform/ftdi/ftdi_fixture.h"

namespace qv {

inline nlohmann::json ArdBoard(int com, const std::string& ident = "QV laser unit FXR4 V1.0") {
  return nlohmann::json{{"com", com}, {"ident", ident}};
}

class ArdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    Reset();
  }
  void TearDown() override {
    Reset();
    fake_.reset();
    serial::InstallBackend(serial::MakeFakeArduinoBackend("", nullptr));
    RemoveFakeClock();
  }
  static void Reset() {
    ResetFtdiLayer();
    ResetSerialLayer();
    QVUSB_reset_tables();
    QVUSB_mode = 0;
    QV_show_debug_msg = 0;
  }
  void Describe(const nlohmann::json& boards,
                const nlohmann::json& devices = nlohmann::json::array()) {
    fake_.reset();
    fake_ =
        std::make_unique<ScopedFakeFtdi>(nlohmann::json{{"devices", devices}, {"arduino", boards}});
    serial::SelectBackendFromEnvironment();
  }
  fakes::ArduinoPeer& Peer(int com) {
    return dynamic_cast<fakes::ArduinoBoard&>(*serial::CurrentFakeArduinos()->Model(com)).peer();
  }
  // One laser unit on COM3, listed and open as device 8.
  void OneUnit() {
    Describe(nlohmann::json::array({ArdBoard(3)}));
    long n = 0;
    ASSERT_EQ(GetArduinoDevices(&n), 8);
    ASSERT_EQ(OpenDevice(8, 0), 0);
  }
  // The 'P' (or 'A') writes the unit saw, as (number, value).
  std::vector<std::pair<int, unsigned>> Writes(int com, char cmd) {
    std::vector<std::pair<int, unsigned>> w;
    for (const auto& x : Peer(com).writes())
      if (x.cmd == cmd) w.emplace_back(x.number, x.value);
    return w;
  }
  std::vector<uint8_t> Tail(int com, size_t n) {
    const auto& r = Peer(com).received();
    return std::vector<uint8_t>(r.end() - static_cast<long>(std::min(n, r.size())), r.end());
  }

  std::unique_ptr<ScopedFakeFtdi> fake_;
};

}  // namespace qv
