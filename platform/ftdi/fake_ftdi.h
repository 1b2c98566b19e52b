// The fake FTDI backend: virtual devices from the JSON description named in
// QV_FAKE_FTDI (format in README.md). What must be seen by every process on
// the same description (which devices are plugged in and in what order,
// product EEPROMs, user areas, port latches, the I2C EEPROM, who has a device
// open) lives in the locked state file "<description>.state".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ftdi/ftdi_backend.h"
#include "platform/ftdi/ftdi_model.h"

namespace qv::ftdi {

class FakeFtdi;

// The fake backend of a description; "" gives a backend without devices.
// Null with a clear text when the description is refused.
std::unique_ptr<Backend> MakeFakeBackend(const std::string& description_path, std::string* error);

// The controls of the current fake backend; null when another is current.
FakeFtdi* CurrentFakeFtdi();

class FakeFtdi {
 public:
  virtual ~FakeFtdi() = default;
  // Plugging, for every process: unplug (open handles die), plug in again
  // (at a list position, or at the end), set the list order.
  virtual bool Unplug(const std::string& serial) = 0;
  virtual bool Plug(const std::string& serial, int position = -1) = 0;
  virtual bool Reorder(const std::vector<std::string>& serials) = 0;
  // Where a device comes back after a port cycle (-1: at its place).
  virtual void SetCyclePosition(const std::string& serial, int position) = 0;
  // The next opens of the device fail with status (FT_OK: they succeed).
  virtual void SetOpenFault(const std::string& serial, FT_STATUS status) = 0;
  // Faults a call on the device's handles in this process ("FT_Write" ...).
  virtual void SetCallFault(const std::string& serial, const std::string& call,
                            Device::Fault fault) = 0;
  virtual void ClearCallFaults(const std::string& serial) = 0;
  // The device's model (this process): its decoded state, by the model's own
  // type (tests/fakes).
  virtual FakeModel* Model(const std::string& serial) = 0;
};

}  // namespace qv::ftdi
