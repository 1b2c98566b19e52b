// Card models of the fake PCI bus. A model answers the registers of a
// virtual card (its address spaces 1..5 and ISA port windows), its bridge DMA
// to and from local memory and, when it wants, its configuration space. The
// bus itself supplies the bridge (space 0), the configuration space defaults
// and the bridge EEPROM. Register-level models live in tests/fakes/.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/rt/rt_module.h"

namespace qv::kit {

// ISA port window i of a card is seen by the model as space kIsaSpace + i.
constexpr uint32_t kIsaSpace = 16;

// What the bus offers a model (one per card).
class CardHost {
 public:
  virtual ~CardHost() = default;
  // The card's "options" object of the description (null when absent).
  virtual const nlohmann::json& Options() const = 0;
  virtual const std::string& CardName() const = 0;
  // State that outlives the process, kept in the card's state file beside the
  // description (locked). Read on every call, so another process's change is
  // seen at once.
  virtual uint32_t LoadWord(const std::string& key, uint32_t dflt) = 0;
  virtual void StoreWord(const std::string& key, uint32_t value) = 0;
  virtual std::vector<uint8_t> LoadBlob(const std::string& key) = 0;  // empty when never stored
  virtual void StoreBlob(const std::string& key, const std::vector<uint8_t>& bytes) = 0;
  // The suite's clock (qv::Timer, fake clock aware).
  virtual double Now() = 0;
  // Host memory behind a bus address of a locked DMA buffer; null when
  // [bus_addr, bus_addr + bytes) is not inside one locked buffer.
  virtual uint8_t* HostMemory(uint64_t bus_addr, uint64_t bytes) = 0;
  // Sets bits of the PCI status word (e.g. 0x0800 target abort signalled).
  virtual void SetPciStatusBits(uint16_t bits) = 0;
  // The bridge's space-0 register at offset (no side effects).
  virtual uint32_t BridgeRegister(uint32_t offset) = 0;
};

class CardModel {
 public:
  virtual ~CardModel() = default;
  // Register access; offset from the start of the space, width 1, 2, 4 or 8
  // bytes. false = not decoded (reads then give all ones, writes are dropped).
  virtual bool Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) = 0;
  virtual bool Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) = 0;
  // Memory of a memory space mapped into the process (the description says
  // "mapped": true), at least the space's size; null = not mappable. Read and
  // Write of that space must see the same bytes.
  virtual uint8_t* Mapping(uint32_t /*space*/) { return nullptr; }
  // A kernel memory transfer of `bytes` bytes at offset of a memory space,
  // in items of width bytes with the address advancing (to data when reading,
  // from it when writing): true when the model moved them all itself, as one
  // copy where the range is plain memory of the card; false = item by item
  // through Read and Write (registers, ports, anything with side effects per
  // access).
  virtual bool MemoryTransfer(uint32_t /*space*/, uint64_t /*offset*/, unsigned /*width*/,
                              bool /*write*/, uint8_t* /*data*/, uint64_t /*bytes*/) {
    return false;
  }
  // Bridge DMA from / to the card's local bus. false ends the transfer with
  // a target abort.
  virtual bool DmaToHost(uint32_t /*local_addr*/, uint8_t* /*dst*/, uint64_t /*bytes*/,
                         unsigned /*width*/) {
    return false;
  }
  virtual bool DmaFromHost(uint32_t /*local_addr*/, const uint8_t* /*src*/, uint64_t /*bytes*/,
                           unsigned /*width*/) {
    return false;
  }
  // Configuration space: true when the model answers the access itself.
  virtual bool ConfigRead(uint32_t /*offset*/, unsigned /*width*/, uint32_t* /*value*/) {
    return false;
  }
  virtual bool ConfigWrite(uint32_t /*offset*/, unsigned /*width*/, uint32_t /*value*/) {
    return false;
  }
  // After every write of the bridge's control register (user I/O lines).
  virtual void BridgeControlWritten(uint32_t /*value*/) {}
  // On every read of the bridge's control register: the value as the bridge
  // holds it; the result is what the host reads (a card drives its input
  // pins here).
  virtual uint32_t BridgeControlRead(uint32_t value) { return value; }
};

using CardModelFactory = std::unique_ptr<CardModel> (*)(CardHost& host);

// Makes a model known under a name used in descriptions ("model"). Call
// before loading the bus; registering a name again replaces the factory.
void RegisterCardModel(const std::string& name, CardModelFactory factory);
bool CardModelRegistered(const std::string& name);

// ---- The loadable card-model module ------------------------------------------------------------
//
// The card models are also built as a shared module (libqv_fake_cards.so), so
// that programs which do not link them run against virtual cards. The module
// carries no kit of its own: the loading kit calls the module's one entry with
// a registrar of its own, and the module adds every model through it. A driver
// library with a hidden copy of the kit thus gets the models into that copy.

// Raise when CardHost, CardModel, CardModelFactory or the registrar change.
constexpr uint32_t kCardModelInterface = 2;

// kCardModelInterface and kCardModelJsonVersion of the loading kit (Options() crosses).
using CardModelRegistrar = ModelRegistrar<CardModelFactory>;

constexpr uint32_t kCardModelJsonVersion = NLOHMANN_JSON_VERSION_MAJOR * 10000u +
                                           NLOHMANN_JSON_VERSION_MINOR * 100u +
                                           NLOHMANN_JSON_VERSION_PATCH;

// The module's entry, exported as extern "C": registers the module's models
// through the registrar and returns how many it offered, or -1 when it was
// built for another interface (nothing registered then).
constexpr const char* kCardModelEntryName = "qv_fake_cards_register";
using CardModelEntry = int (*)(const CardModelRegistrar* registrar);

}  // namespace qv::kit
