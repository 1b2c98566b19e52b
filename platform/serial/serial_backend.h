// Backends of the serial layer: the termios ports, the system's port listing,
// and the place where the fake Arduino boards plug in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/serial.h"

namespace qv::serial {

struct Settings {
  long baud = 9600;
  int parity = 0;
  int data_bits = 8;
  int stop_bits = 1;
};

// One open port.
class Port {
 public:
  virtual ~Port() = default;
  // 1 when the byte went out within the time-out, else an error.
  virtual int Write(uint8_t byte, double timeout) = 0;
  // The byte, kRs232Timeout, or an error.
  virtual int ReadByte(double timeout) = 0;
  virtual int InQueue() = 0;
  virtual int OutQueue() = 0;
  virtual int Flush(bool input) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::vector<SerialPortEntry> List() = 0;
  // The port of a number; null with *error set when it cannot be opened.
  virtual std::unique_ptr<Port> Open(int com, const Settings& settings, int* error) = 0;
};

// A termios port on a device path.
std::unique_ptr<Port> OpenTermios(const std::string& path, const Settings& settings, int* error);
// The ports the system lists (libserialport), numbered by ComNumberOfPath.
std::vector<SerialPortEntry> ListSystemPorts();

// The system's backend (termios and libserialport).
std::unique_ptr<Backend> MakeSystemBackend();
// Null restores the system's backend. Open ports are closed first.
void InstallBackend(std::unique_ptr<Backend> backend);
// QV_FAKE_FTDI set: its Arduino boards; otherwise the system's ports.
void SelectBackendFromEnvironment();

}  // namespace qv::serial
