// Backends of the FTDI layer. The operations of ftdi.h keep the handles, the
// time-outs and the read loop; a backend lists devices and moves bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/ftdi/ftdi.h"

namespace qv::ftdi {

struct DeviceEntry {
  DWORD flags = 0;
  DWORD type = FT_DEVICE_UNKNOWN;
  DWORD id = 0;
  DWORD loc_id = 0;
  std::string serial;
  std::string description;
};

// One open device.
class Device {
 public:
  virtual ~Device() = default;
  // False once the device went away (unplugged, re-enumerated): every call
  // on the handle then answers FT_INVALID_HANDLE... after a close, FT_OK.
  virtual bool Alive() = 0;
  virtual const DeviceEntry& Entry() = 0;
  // Moves what the device has sent into Rx() (does not wait).
  virtual FT_STATUS Fill() = 0;
  std::deque<uint8_t>& Rx() { return rx_; }
  // Hands bytes to the device; *written may be short.
  virtual FT_STATUS Send(const uint8_t* data, DWORD bytes, DWORD* written) = 0;
  virtual FT_STATUS Reset() = 0;
  virtual FT_STATUS PurgeDevice(DWORD /*mask*/) { return FT_OK; }
  virtual FT_STATUS SetUsbParameters(DWORD /*in*/, DWORD /*out*/) { return FT_OK; }
  virtual FT_STATUS SetChars(uint8_t, uint8_t, uint8_t, uint8_t) { return FT_OK; }
  virtual FT_STATUS SetLatency(uint8_t /*ms*/) { return FT_OK; }
  virtual FT_STATUS SetBitMode(uint8_t mask, uint8_t mode) = 0;
  virtual FT_STATUS GetBitMode(uint8_t* pins) = 0;
  virtual FT_STATUS SetReadTimeout(DWORD /*ms*/) { return FT_OK; }
  virtual FT_STATUS Cycle() = 0;
  virtual FT_STATUS EeRead(FtProgramData* data) = 0;
  virtual FT_STATUS EeProgram(const FtProgramData& data) = 0;
  virtual FT_STATUS UaSize(DWORD* size) = 0;
  virtual FT_STATUS UaRead(uint8_t* data, DWORD size, DWORD* read) = 0;
  virtual FT_STATUS UaWrite(const uint8_t* data, DWORD size) = 0;
  // A fault the backend puts on a call by name ("FT_Write" ...): status, or
  // short_bytes >= 0 (a shorter transfer), or silence (nothing answers).
  struct Fault {
    FT_STATUS status = FT_OK;
    long short_bytes = -1;
    bool silence = false;
  };
  virtual Fault FaultFor(const char* /*call*/) { return {}; }

 private:
  std::deque<uint8_t> rx_;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  virtual FT_STATUS List(std::vector<DeviceEntry>* devices) = 0;
  // Opens the listed device of that serial number (the list is taken again).
  virtual FT_STATUS Open(const std::string& serial, std::unique_ptr<Device>* device) = 0;
};

// The backend in use, chosen at first use from QV_FAKE_FTDI.
Backend& CurrentBackend();
// Installs a backend (closes every handle of the old one).
void InstallBackend(std::unique_ptr<Backend> backend);
// Chooses again: "fake" when QV_FAKE_FTDI names a valid description, else
// "libftdi"; a refused description leaves no devices (an empty fake) and
// FtdiBackendError() tells why.
void SelectBackendFromEnvironment();

std::unique_ptr<Backend> MakeLibftdiBackend();

// libftdi's chip codes to the list's type, and the list order by USB bus
// and port path (so positions are stable), for the libftdi backend.
DWORD ChipType(int libftdi_chip_type);
struct UsbPlace {
  uint8_t bus = 0;
  std::vector<uint8_t> ports;
};
bool UsbPlaceBefore(const UsbPlace& a, const UsbPlace& b);

}  // namespace qv::ftdi
