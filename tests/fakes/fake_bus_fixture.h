// Test helper: writes a bus description into a fresh temporary folder, makes
// the fake bus current, and at the end restores the "none" backend and
// removes the folder (with the card state files).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/kit/fake_bus.h"
#include "platform/kit/fake_vfio.h"
#include "tests/support/test_env.h"

namespace qv::fakes {

// What serves the cards of a ScopedFakeBus: the fake kit backend itself, or
// the Linux backend over the test kernel (fake_vfio.h), which reaches the
// same card models through sysfs, VFIO and the port seam (kFakeVfio: the
// cards bound to vfio-pci; kFakeSysfs: bound to no driver, reached through
// their sysfs resource files).
enum class BusKernel { kFakeBus, kFakeVfio, kFakeSysfs };
BusKernel CurrentBusKernel();
// Whether the cards are served over the Linux backend (kFakeVfio or kFakeSysfs).
bool OverLinuxBackend();
// The kernel of the ScopedFakeBus objects made in its scope.
class ScopedBusKernel {
 public:
  explicit ScopedBusKernel(BusKernel kernel);
  ~ScopedBusKernel();
  ScopedBusKernel(const ScopedBusKernel&) = delete;
  ScopedBusKernel& operator=(const ScopedBusKernel&) = delete;

 private:
  BusKernel old_;
};
// The environment variable that hands a description to a program process
// for the current kernel ("QV_FAKE_BUS" or "QV_FAKE_VFIO").
const char* BusEnvironmentVariable();

// Registers every card model of tests/fakes that this library knows ("regfile").
void RegisterKitModels();

class ScopedFakeBus {
 public:
  // The description is written as "bus.json"; the kit models are registered first.
  explicit ScopedFakeBus(const nlohmann::json& description);
  // Uses an existing folder (e.g. shared with a second process); not removed.
  ScopedFakeBus(const nlohmann::json& description, const std::string& dir);
  ~ScopedFakeBus();
  ScopedFakeBus(const ScopedFakeBus&) = delete;
  ScopedFakeBus& operator=(const ScopedFakeBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  kit::FakeBus* bus() const { return kit::CurrentFakeBus(); }
  kit::FakeCard* card(const std::string& name) const;
  kit::FakeBridge* bridge(const std::string& name) const;
  // The test kernel when the cards are served over the Linux backend, else null.
  kit::FakeVfioKernel* vfio() const { return vfio_.get(); }

 private:
  void Start(const nlohmann::json& description);
  std::unique_ptr<qv_test::TempDir> own_dir_;  // null when the folder is the caller's
  std::string dir_;
  std::string path_;
  std::string error_;
  bool ok_ = false;
  std::shared_ptr<kit::FakeVfioKernel> vfio_;
};

// A card on a 9050 or 9054 bridge (vendor 0x10B5, device = chip): space 0
// the bridge registers (512 bytes of memory), space 1 an I/O window of 128
// ports at io_base, and for a 9054 space 2 a memory window of 64 KiB. Memory
// addresses follow from bus and slot, so cards never overlap.
nlohmann::json BridgeCardJson(const std::string& name, uint32_t chip, uint32_t bus, uint32_t slot,
                              uint32_t subsystem, uint32_t io_base,
                              const std::string& model = "regfile");

// Another program's view of the cards of the bus described at path: a test
// kernel of its own, whose group locks lie in lock_dir (so that it can hold a
// card's VFIO group); the bus of `current` is made the current bus again.
// Null, with *error set, when the description does not load.
std::unique_ptr<kit::FakeVfioKernel> OtherProgramKernel(const std::string& path, const std::string& lock_dir,
                                                        kit::FakeVfioKernel* current, std::string* error);

// A fresh temporary folder (removed by the caller; qv_test::TempDir removes its own).
std::string MakeTempDir(const char* prefix = "qv-fakebus-");

}  // namespace qv::fakes
