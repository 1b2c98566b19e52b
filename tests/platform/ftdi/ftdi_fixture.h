// Test helper: a fake FTDI description in a fresh folder, selected through
// QV_FAKE_FTDI for the scope; and an I2C master that sends the byte
// sequences of the accessory layer's line primitives.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/ftdi/fake_ftdi.h"
#include "platform/ftdi/ftdi.h"
#include "platform/ftdi/ftdi_backend.h"
#include "support/test_env.h"
#include "tests/fakes/card_models.h"
#include "tests/fakes/ftdi_i2c_device.h"

namespace qv {

// The controls of the current fake backend, and the decoded state of the
// models of this program by their own types.
class FakeFtdiControls final : public ftdi::FakeFtdi {
 public:
  bool Unplug(const std::string& serial) override { return Fake().Unplug(serial); }
  bool Plug(const std::string& serial, int position = -1) override {
    return Fake().Plug(serial, position);
  }
  bool Reorder(const std::vector<std::string>& serials) override { return Fake().Reorder(serials); }
  void SetCyclePosition(const std::string& serial, int position) override {
    Fake().SetCyclePosition(serial, position);
  }
  void SetOpenFault(const std::string& serial, FT_STATUS status) override {
    Fake().SetOpenFault(serial, status);
  }
  void SetCallFault(const std::string& serial, const std::string& call,
                    ftdi::Device::Fault fault) override {
    Fake().SetCallFault(serial, call, fault);
  }
  void ClearCallFaults(const std::string& serial) override { Fake().ClearCallFaults(serial); }
  ftdi::FakeModel* Model(const std::string& serial) override { return Fake().Model(serial); }

  fakes::MpsseModel* Mpsse(const std::string& serial) {
    return dynamic_cast<fakes::MpsseModel*>(Model(serial));
  }
  fakes::GrtSlaves* Slaves(const std::string& serial) {
    fakes::MpsseModel* m = Mpsse(serial);
    return m ? m->Slaves() : nullptr;
  }
  fakes::ScriptedModel* Script(const std::string& serial) {
    return dynamic_cast<fakes::ScriptedModel*>(Model(serial));
  }

 private:
  static ftdi::FakeFtdi& Fake() { return *ftdi::CurrentFakeFtdi(); }
};

class ScopedFakeFtdi {
 public:
  explicit ScopedFakeFtdi(const nlohmann::json& description)
      : path_(dir_ / "ftdi.json"), env_("QV_FAKE_FTDI", path_) {
    fakes::RegisterAllUnitModels();
    std::ofstream(path_) << description.dump(1);
    ftdi::SelectBackendFromEnvironment();
  }
  ~ScopedFakeFtdi() {
    ::unsetenv("QV_FAKE_FTDI");
    ftdi::InstallBackend(ftdi::MakeFakeBackend("", nullptr));
  }
  FakeFtdiControls& fake() { return controls_; }
  const std::string& path() const { return path_; }

 private:
  qv_test::TempDir dir_;
  std::string path_;
  qv_test::ScopedEnv env_;
  FakeFtdiControls controls_;
};

// The MPSSE byte sequences of the I2C line primitives (SCL bit 0, SDA out
// bit 1, SDA in bit 2; high-byte bit 0 the LED line).
namespace i2c {

inline std::vector<uint8_t> Idle() { return {0x80, 0xFF, 0xFB, 0x82, 0xFF, 0x01}; }
inline std::vector<uint8_t> Start() {
  std::vector<uint8_t> s;
  for (int i = 0; i < 4; ++i) s.insert(s.end(), {0x80, 0xFD, 0xFB});
  for (int i = 0; i < 4; ++i) s.insert(s.end(), {0x80, 0xFC, 0xFB});
  s.insert(s.end(), {0x82, 0xFE, 0x01});
  return s;
}
inline std::vector<uint8_t> Stop() {
  std::vector<uint8_t> s;
  for (uint8_t v : {0xFC, 0xFD, 0xFF})
    for (int i = 0; i < 4; ++i) s.insert(s.end(), {0x80, v, 0xFB});
  s.insert(s.end(), {0x82, 0xFF, 0x01});
  return s;
}
inline std::vector<uint8_t> SendByte(uint8_t b, bool release_sda = true) {
  std::vector<uint8_t> s = {0x11, 0x00, 0x00, b};
  if (release_sda) s.insert(s.end(), {0x80, 0xFE, 0xF9});
  s.insert(s.end(), {0x22, 0x00, 0x87, 0x80, 0xFE, 0xFB});
  return s;
}
inline std::vector<uint8_t> ReadByte(bool ack) {
  return {0x80, 0xFE, 0xF9, 0x24, 0x00, 0x00,
          0x80, 0xFE, 0xFB, 0x13, 0x00, static_cast<uint8_t>(ack ? 0x00 : 0xFF),
          0x80, 0xFE, 0xF9, 0x87};
}

}  // namespace i2c

// Writes bytes and reads what the device answers at once.
inline std::vector<uint8_t> Talk(FT_HANDLE h, const std::vector<uint8_t>& bytes) {
  DWORD n = 0;
  if (!bytes.empty()) FT_Write(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n);
  DWORD q = 0;
  FT_GetQueueStatus(h, &q);
  std::vector<uint8_t> in(q);
  DWORD got = 0;
  if (q) FT_Read(h, in.data(), q, &got);
  in.resize(got);
  return in;
}

}  // namespace qv
