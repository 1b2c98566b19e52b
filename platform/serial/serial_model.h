// Board models of the fake serial backend. A model answers the bytes a host
// sends to a virtual board; the backend supplies the listing, the COM
// numbers, plugging and the port's timing. Models of real boards live in
// tests/fakes/ and reach a program that does not link them through the model
// module (rt_module.h).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/rt/rt_module.h"

namespace qv::serial {

// A byte the board sends and when it is on the line (suite time).
struct LineByte {
  uint8_t byte;
  double at;
};

class BoardModel {
 public:
  virtual ~BoardModel() = default;
  // A byte from the host at time now; appends what the board sends.
  virtual void Receive(uint8_t byte, double now, std::vector<LineByte>* out) = 0;
  // Takes what other processes stored (the port is listed or opened).
  virtual void Reload() {}
};

// What the backend offers a model (one per board; it outlives the model).
class BoardModelHost {
 public:
  virtual ~BoardModelHost() = default;
  // The board's object of the description (the model reads its own keys).
  virtual const nlohmann::json& Options() const = 0;
  // State that outlives the process, kept in the description's state file
  // for every process (empty when never stored).
  virtual std::vector<uint8_t> LoadBlob(const std::string& key) = 0;
  virtual void StoreBlob(const std::string& key, const std::vector<uint8_t>& bytes) = 0;
};

// Makes the model of a board; null with a text in *error when the board's
// keys are refused.
using BoardModelFactory = std::unique_ptr<BoardModel> (*)(BoardModelHost& host, std::string* error);

// Makes a model known under a name used in descriptions ("model"); call
// before the backend is chosen. Registering a name again replaces the factory.
void RegisterBoardModel(const std::string& name, BoardModelFactory factory);
bool BoardModelRegistered(const std::string& name);

// ---- The model module's entry for this layer ---------------------------------------------------

// Raise when LineByte, BoardModel, BoardModelHost, the factory or the registrar change.
constexpr uint32_t kBoardModelInterface = 1;

// kBoardModelInterface and kBoardModelJsonVersion of the loading layer (Options() crosses).
using BoardModelRegistrar = ModelRegistrar<BoardModelFactory>;

constexpr uint32_t kBoardModelJsonVersion = NLOHMANN_JSON_VERSION_MAJOR * 10000u +
                                            NLOHMANN_JSON_VERSION_MINOR * 100u +
                                            NLOHMANN_JSON_VERSION_PATCH;

// The module's entry, exported as extern "C": registers the module's board
// models through the registrar and returns how many it offered, or -1 when
// it was built for another interface.
constexpr const char* kBoardModelEntryName = "qv_fake_serial_register";
using BoardModelEntry = int (*)(const BoardModelRegistrar* registrar);

}  // namespace qv::serial
