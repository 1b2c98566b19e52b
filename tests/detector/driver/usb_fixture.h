// Test helper for the USB accessory layers: a fake FTDI description, the
// fake clock, and the layer's tables and modes reset around every test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "detector/driver/ftdi_func.h"
#include "detector/driver/grt_i2c.h"
#include "detector/driver/kjd_fun.h"
#include "detector/driver/qvusb_mode.h"
#include "platform/rt/rt_time.h"
#include "tests/fakes/ftdi_units_device.h"
#include "tests/platform/ftdi/ftdi_fixture.h"

namespace qv {

using Bytes = std::vector<uint8_t>;

class UsbLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    ResetLayer();
  }
  void TearDown() override {
    ResetLayer();
    fake_.reset();
    RemoveFakeClock();
  }
  static void ResetLayer() {
    ResetFtdiLayer();
    std::memset(grt_regdata, 0, sizeof grt_regdata);
    std::memset(kjd_regdata, 0, sizeof kjd_regdata);
    RFZ_mode = 0;
    KJD_mode = 0;
  }
  void Describe(const nlohmann::json& devices) {
    fake_.reset();
    fake_ = std::make_unique<ScopedFakeFtdi>(nlohmann::json{{"devices", devices}});
  }
  FakeFtdiControls& fake() { return fake_->fake(); }
  std::string SerialAt(int dev_num) {
    char serial[kFtSerialSize] = {};
    FT_GetDeviceInfo(FTDIHandle[dev_num], nullptr, nullptr, serial, nullptr, nullptr);
    return serial;
  }
  // A single device listed by its class and opened at number 0.
  void OpenOnly(const nlohmann::json& device, int dev_class, int fast_open = 0, int expect = 0) {
    Describe(nlohmann::json::array({device}));
    long n = 0;
    GetFtdiDevices(dev_class, &n);  // fills the chip and type tables
    ASSERT_EQ(OpenDevice(0, fast_open), expect);
  }

  std::unique_ptr<ScopedFakeFtdi> fake_;
};

// The bytes of the MPSSE set-up after the synchronisation byte, as steps of
// a scripted device: 0xAA answered with its echo, the clock settings, the
// pins and divisor, loop-back off.
inline nlohmann::json SetupSteps() {
  return nlohmann::json::array({
      {{"expect", "AA"}, {"answer", "FA AA"}},
      {{"expect", "8A 97 8D"}},
      {{"expect", "80 FF FB 82 FF 01 86 95 00"}},
      {{"expect", "85"}},
  });
}

inline std::string Hex(const Bytes& b) { return ftdi::ToHex(b); }

}  // namespace qv
