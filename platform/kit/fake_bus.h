// The fake PCI bus: virtual cards read from a JSON description (QV_FAKE_BUS),
// each with a bridge model in space 0 and a card model for its other spaces
// and ISA port windows. State that must outlive a process (persistent bridge
// registers, the bridge EEPROM, what models store) lives in locked state
// files beside the description: "<description>.<card>.state".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/kit/card_model.h"
#include "platform/kit/fake_bridge.h"
#include "platform/kit/kit_backend.h"
#include "platform/kit/kit_types.h"

namespace qv::kit {

class FakeBus;

// A state file: a JSON object of words and blobs, locked with flock. Every
// read and write goes to the file, so another process sees changes at once.
class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  uint32_t LoadWord(const std::string& key, uint32_t dflt) const;
  void StoreWord(const std::string& key, uint32_t value);
  // Read-modify-write of one word under one lock: value = (old & ~mask) | (bits & mask).
  uint32_t UpdateWord(const std::string& key, uint32_t dflt, uint32_t mask, uint32_t bits);
  std::vector<uint8_t> LoadBlob(const std::string& key) const;
  void StoreBlob(const std::string& key, const std::vector<uint8_t>& bytes);
  bool HasKey(const std::string& key) const;

 private:
  nlohmann::json ReadLocked(int fd) const;
  std::string path_;
};

struct FakeSpace {
  uint32_t kind = kAddrNone;
  uint64_t addr = 0;
  uint64_t size = 0;
  bool mapped = false;
};

struct IsaWindow {
  uint32_t base = 0;
  uint32_t size = 0;
};

// Every virtual function of FakeCard is defined in the class, so the class has
// no key function and each object file that needs its type information (a
// model's dynamic_cast to FakeCard) carries a copy: the card-model module links
// no kit of its own and still finds it.
class FakeCard final : public CardHost {
 public:
  FakeCard(FakeBus& bus, const nlohmann::json& desc, std::string state_path);
  ~FakeCard() override = default;

  // Description.
  const std::string& CardName() const override { return name_; }
  // The card's object of the description (keys of other layers ride along).
  const nlohmann::json& Description() const { return desc_; }
  bool IsPci() const { return pci_; }
  const WdPciSlot& Slot() const { return slot_; }
  const WdPciId& Id() const { return id_; }
  uint32_t Subsystem() const { return subsystem_; }
  const std::vector<FakeSpace>& Spaces() const { return spaces_; }
  const std::vector<IsaWindow>& IsaWindows() const { return isa_; }
  FakeBridge* Bridge() { return bridge_.get(); }  // null for cards without a bridge
  CardModel* Model() { return model_.get(); }
  StateFile& State() { return state_; }
  FakeBus& Bus() { return bus_; }

  // Access from the bus. Space 0 of a bridged card is the bridge.
  bool ReadSpace(uint32_t space, uint64_t offset, unsigned width, uint64_t* value);
  bool WriteSpace(uint32_t space, uint64_t offset, unsigned width, uint64_t value);
  // A kernel memory transfer of count items moved by the model at once
  // (CardModel::MemoryTransfer); false when it goes item by item. Reads
  // count as count accesses.
  bool MemoryTransfer(uint32_t space, uint64_t offset, unsigned width, bool write, uint8_t* data,
                      uint32_t count);
  uint8_t* Mapping(uint32_t space);
  uint32_t ConfigRead(uint32_t offset, unsigned width);
  void ConfigWrite(uint32_t offset, unsigned width, uint32_t value);
  uint16_t PciStatus() const;

  // Open fault: WDC_PciDeviceOpen of this card fails with status (0 = opens);
  // a non-empty text is what Stat2Str gives for that status while the bus is current.
  void SetOpenFault(uint32_t status, std::string text = "") {
    open_fault_status_ = status;
    open_fault_text_ = std::move(text);
  }
  uint32_t OpenFaultStatus() const { return open_fault_status_; }
  const std::string& OpenFaultText() const { return open_fault_text_; }

  // CardHost.
  // What a model stores is kept under "model.<key>" in the state file.
  const nlohmann::json& Options() const override { return options_; }
  uint32_t LoadWord(const std::string& key, uint32_t dflt) override {
    return state_.LoadWord("model." + key, dflt);
  }
  void StoreWord(const std::string& key, uint32_t value) override {
    state_.StoreWord("model." + key, value);
  }
  std::vector<uint8_t> LoadBlob(const std::string& key) override {
    return state_.LoadBlob("model." + key);
  }
  void StoreBlob(const std::string& key, const std::vector<uint8_t>& bytes) override {
    state_.StoreBlob("model." + key, bytes);
  }
  double Now() override { return ClockNow(); }
  uint8_t* HostMemory(uint64_t bus_addr, uint64_t bytes) override {
    return BusMemory(bus_addr, bytes);
  }
  void SetPciStatusBits(uint16_t bits) override {
    config_[6] = static_cast<uint8_t>(config_[6] | (bits & 0xFF));
    config_[7] = static_cast<uint8_t>(config_[7] | (bits >> 8));
  }
  uint32_t BridgeRegister(uint32_t offset) override { return BridgeRegisterValue(offset); }

  // Set once the card's model is built (after the description was checked).
  bool Build(std::string* error);

 private:
  // The parts of the description, in the order Build reads them.
  bool ParseIdentity(const nlohmann::json& d, const std::string& where, std::string* error);
  bool ParseSpaces(const nlohmann::json& d, const std::string& where, std::string* error);
  bool ParseIsaWindows(const nlohmann::json& d, const std::string& where, std::string* error);
  bool ParseBridge(const nlohmann::json& d, const std::string& where, std::string* error);
  bool ParseEeprom(const nlohmann::json& d, uint32_t chip, const std::string& where,
                   std::string* error);
  bool ParseDma(const nlohmann::json& d, const std::string& where, std::string* error);
  bool ParseBridgeRegisters(const nlohmann::json& d, const std::string& where,
                            std::string* error);
  bool ParsePersistent(const nlohmann::json& d, const std::string& where, std::string* error);
  bool ParseOpenFault(const nlohmann::json& d, const std::string& where, std::string* error);
  bool FillConfigSpace(const nlohmann::json& d, const std::string& where, std::string* error);
  bool BuildModel(const nlohmann::json& d, const std::string& where, std::string* error);

  static double ClockNow();
  uint8_t* BusMemory(uint64_t bus_addr, uint64_t bytes);
  uint32_t BridgeRegisterValue(uint32_t offset);

  FakeBus& bus_;
  nlohmann::json desc_;
  nlohmann::json options_;
  std::string name_;
  bool pci_ = false;
  WdPciSlot slot_{};
  WdPciId id_{};
  uint32_t subsystem_ = 0;
  std::vector<FakeSpace> spaces_;
  std::vector<IsaWindow> isa_;
  StateFile state_;
  std::unique_ptr<FakeBridge> bridge_;
  std::unique_ptr<CardModel> model_;
  std::string model_name_;
  uint8_t config_[256] = {};
  uint32_t open_fault_status_ = 0;
  std::string open_fault_text_;
};

class FakeBus {
 public:
  // Reads and checks the description; null with a clear text on failure.
  static std::unique_ptr<FakeBus> Load(const std::string& description_path, std::string* error);
  ~FakeBus();

  const std::string& DescriptionPath() const { return path_; }
  FakeCard* Card(const std::string& name);
  const std::vector<std::unique_ptr<FakeCard>>& Cards() const { return cards_; }
  FakeCard* CardAt(const WdPciSlot& slot);
  bool KernelDevice() const { return kernel_device_; }
  uint32_t KitVersion() const { return kit_version_; }
  const std::string& KitVersionText() const { return kit_version_text_; }

  // Each register read through the bus advances the fake clock by this much
  // (when a fake clock is installed).
  void SetAccessTime(double seconds) { access_time_ = seconds; }
  void CountAccess() { CountAccesses(1); }
  void CountAccesses(uint64_t n);
  uint64_t Accesses() const { return accesses_; }

  // Port decoding. kernel: every I/O space of every card and the ISA
  // windows; otherwise only ISA windows and the I/O spaces of open devices.
  FakeCard* DecodePort(uint64_t port, bool kernel, uint32_t* space, uint64_t* offset);
  FakeCard* DecodeMemory(uint64_t addr, uint64_t bytes, uint32_t* space, uint64_t* offset);
  void DeviceOpened(FakeCard* card);
  void DeviceClosed(FakeCard* card);

  // DMA locks: bus addresses handed out for host buffers.
  uint64_t Lock(void* host, uint64_t bytes);
  // A lock at a bus address chosen by the caller (an IOMMU mapping).
  void LockAt(uint64_t bus_addr, void* host, uint64_t bytes);
  void Unlock(uint64_t bus_addr);
  uint8_t* HostMemory(uint64_t bus_addr, uint64_t bytes);

  // Card scans requested through the kernel device (the drivers' PCI scans;
  // the lookup of a device open is not one). Every process counts its own.
  uint64_t Scans() const { return scans_; }
  void CountScan() { ++scans_; }

  // Card registrations released through the kernel device.
  const std::vector<uint32_t>& ReleasedCards() const { return released_; }
  void NoteRelease(uint32_t hcard) { released_.push_back(hcard); }

 private:
  FakeBus() = default;
  bool ParseBusKeys(const nlohmann::json& root, std::string* error);
  bool AddCard(std::unique_ptr<FakeCard> card, std::string* error);
  FakeCard* DecodePortScan(uint64_t port, bool kernel, uint32_t* space, uint64_t* offset);

  std::string path_;
  std::vector<std::unique_ptr<FakeCard>> cards_;
  bool kernel_device_ = true;
  uint32_t kit_version_ = 1230;
  std::string kit_version_text_ = "12.3.0 (fake bus)";
  double access_time_ = 0.0;
  uint64_t accesses_ = 0;
  uint64_t scans_ = 0;
  std::multiset<FakeCard*> open_;
  // The last port a kernel transfer decoded (null card: none yet).
  uint64_t last_port_ = 0;
  FakeCard* last_port_card_ = nullptr;
  uint32_t last_port_space_ = 0;
  uint64_t last_port_offset_ = 0;
  struct LockEntry {
    uint64_t bus_addr;
    uint8_t* host;
    uint64_t bytes;
  };
  std::vector<LockEntry> locks_;  // by bus address (few at once: no allocation per lock)
  uint64_t next_bus_addr_ = 0x10000000;
  std::vector<uint32_t> released_;
};

// The bus of the current fake backend, or the bus behind the Linux backend's
// test kernel (fake_vfio.h); null when no fake bus serves the kit.
FakeBus* CurrentFakeBus();
void SetCurrentFakeBus(FakeBus* bus);
// Convenience: the access time of the current fake bus.
void SetFakeAccessTime(double seconds);

std::unique_ptr<Backend> MakeFakeBackend(std::unique_ptr<FakeBus> bus);

}  // namespace qv::kit
