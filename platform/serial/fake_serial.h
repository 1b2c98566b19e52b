// The fake serial backend: the boards of the "arduino" list of the JSON
// description named in QV_FAKE_FTDI (format in README.md), served in-process
// on the fake clock. What a board answers comes from its board model
// (serial_model.h); plug states and what the models store are kept for every
// process in "<description>.serial.state".
#pragma once

#include <memory>
#include <string>

#include "platform/serial/serial_backend.h"
#include "platform/serial/serial_model.h"

namespace qv::serial {

// The controls of the current fake backend (null when another is current).
class FakeArduinos {
 public:
  virtual ~FakeArduinos() = default;
  // The board's model (this process), by the model's own type (tests/fakes).
  virtual BoardModel* Model(int com) = 0;
  // A board unplugged leaves the listing and its open port fails; plugging
  // it in again lists it anew (closed).
  virtual bool Unplug(int com) = 0;
  virtual bool Plug(int com) = 0;
  // The settings the board's port was last opened with.
  virtual Settings LastSettings(int com) = 0;
};
FakeArduinos* CurrentFakeArduinos();

// The backend of a description's "arduino" boards ("" gives none); null with
// a text when the description is refused.
std::unique_ptr<Backend> MakeFakeArduinoBackend(const std::string& description_path,
                                                std::string* error);

}  // namespace qv::serial
