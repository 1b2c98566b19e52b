#include "tests/fakes/fake_bus_fixture.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/kit/kit_backend.h"

namespace qv::fakes {

namespace {
// The test kernel's cards are bound to no driver (reached through their
// sysfs resource files) while QV_FAKE_PCI_DRIVER is "none"; program
// processes inherit it.
void SetKernel(BusKernel kernel) {
  if (kernel == BusKernel::kFakeSysfs)
    ::setenv("QV_FAKE_PCI_DRIVER", "none", 1);
  else
    ::unsetenv("QV_FAKE_PCI_DRIVER");
}
// QV_TEST_BUS_KERNEL=vfio (or sysfs) runs a whole test program's fake-bus
// cards over the Linux backend (the further runs CTest makes of the driver suites).
BusKernel InitialKernel() {
  const char* k = std::getenv("QV_TEST_BUS_KERNEL");
  const std::string name = k ? k : "";
  const BusKernel kernel = name == "vfio"    ? BusKernel::kFakeVfio
                           : name == "sysfs" ? BusKernel::kFakeSysfs
                                             : BusKernel::kFakeBus;
  SetKernel(kernel);
  return kernel;
}
BusKernel g_kernel = InitialKernel();
}  // namespace

BusKernel CurrentBusKernel() { return g_kernel; }
bool OverLinuxBackend() { return g_kernel != BusKernel::kFakeBus; }

ScopedBusKernel::ScopedBusKernel(BusKernel kernel) : old_(g_kernel) {
  g_kernel = kernel;
  SetKernel(kernel);
}
ScopedBusKernel::~ScopedBusKernel() {
  g_kernel = old_;
  SetKernel(old_);
}

const char* BusEnvironmentVariable() { return OverLinuxBackend() ? "QV_FAKE_VFIO" : "QV_FAKE_BUS"; }

std::string MakeTempDir(const char* prefix) {
  std::string base = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  return std::string(buf.data());
}

nlohmann::json BridgeCardJson(const std::string& name, uint32_t chip, uint32_t bus, uint32_t slot,
                              uint32_t subsystem, uint32_t io_base, const std::string& model) {
  const uint64_t index = static_cast<uint64_t>(bus) * 32 + slot;
  nlohmann::json spaces = nlohmann::json::array();
  // The bridge's registers: a sub-page space, 512 bytes at 0x600 of their page.
  spaces.push_back(
      {{"kind", "mem"}, {"addr", 0xF0000000ull + index * 0x1000 + 0x600}, {"size", 512}});
  spaces.push_back({{"kind", "io"}, {"addr", io_base}, {"size", 128}});
  if (chip == 0x9054)
    spaces.push_back(
        {{"kind", "mem"}, {"addr", 0xC0000000ull + index * 0x100000}, {"size", 0x10000}});
  return {{"name", name},           {"model", model},
          {"vendor", 0x10B5},       {"device", chip},
          {"subsystem", subsystem}, {"bus", bus},
          {"slot", slot},           {"bridge", chip == 0x9050 ? "9050" : "9054"},
          {"spaces", spaces}};
}

ScopedFakeBus::ScopedFakeBus(const nlohmann::json& description)
    : own_dir_(std::make_unique<qv_test::TempDir>("qv-fakebus")), dir_(own_dir_->path()) {
  Start(description);
}

ScopedFakeBus::ScopedFakeBus(const nlohmann::json& description, const std::string& dir)
    : dir_(dir) {
  Start(description);
}

void ScopedFakeBus::Start(const nlohmann::json& description) {
  RegisterKitModels();
  if (dir_.empty()) {
    error_ = "no temporary folder";
    return;
  }
  path_ = dir_ + "/bus.json";
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << description.dump(1);
    if (!out) {
      error_ = "cannot write " + path_;
      return;
    }
  }
  // Faults injected into the fake kit's own device open are the fake
  // backend's: such a bus stays on it.
  bool open_faults = false;
  if (description.contains("cards") && description["cards"].is_array())
    for (const auto& c : description["cards"])
      if (c.is_object() && c.contains("open_fault")) open_faults = true;
  if (OverLinuxBackend() && !open_faults) {
    vfio_ = kit::UseFakeVfio(path_);
    ok_ = vfio_ != nullptr;
  } else {
    ok_ = kit::UseFakeBus(path_);
  }
  if (!ok_) error_ = kit::BackendError();
}

// The backend goes first (it holds the state files), then the folder.
ScopedFakeBus::~ScopedFakeBus() {
  kit::UseNoneBackend();
  vfio_.reset();
}

kit::FakeCard* ScopedFakeBus::card(const std::string& name) const {
  kit::FakeBus* b = bus();
  return b ? b->Card(name) : nullptr;
}

kit::FakeBridge* ScopedFakeBus::bridge(const std::string& name) const {
  kit::FakeCard* c = card(name);
  return c ? c->Bridge() : nullptr;
}

std::unique_ptr<kit::FakeVfioKernel> OtherProgramKernel(const std::string& path, const std::string& lock_dir,
                                                        kit::FakeVfioKernel* current, std::string* error) {
  auto bus = kit::FakeBus::Load(path, error);
  if (!bus) return nullptr;
  auto kernel = std::make_unique<kit::FakeVfioKernel>(std::move(bus), lock_dir);
  if (current) kit::SetCurrentFakeBus(current->Bus());
  return kernel;
}

}  // namespace qv::fakes
