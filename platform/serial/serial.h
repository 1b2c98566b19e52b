// Serial ports under the run-time's RS-232 calls. Ports are numbered as COM
// ports (1..255) and mapped to device paths: /dev/ttyACMk is COM k + 1,
// /dev/ttyUSBk COM k + 65, /dev/ttySk COM k + 129; a test or a user may map a
// number to any path (a pseudo-terminal) with SetComPortPath.
//
// Reading, writing, flushes, queue lengths and time-outs are termios code:
// the port is opened exclusively, in raw mode, 8 data bits at the asked rate;
// reads wait with poll on Timer, so they end at once on the fake clock.
// Under QV_FAKE_FTDI the Arduino boards of that description answer instead
// (fake_serial.h). Every call is for one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

constexpr int kMaxComPort = 255;

// Results of the calls (ReturnRS232Err keeps the last one).
enum : int {
  kRs232NoError = 0,
  kRs232SystemError = -1,  // the system refused (errno behind GetRS232ErrorString)
  kRs232InvalidPort = -2,  // port number outside 1..255
  kRs232PortNotOpen = -3,
  kRs232UnknownDevice = -4,    // no device path for the number
  kRs232CannotOpen = -6,       // the device is missing, busy or not accessible
  kRs232InvalidSettings = -7,  // rate, parity, data or stop bits, queue sizes
  kRs232DeviceGone = -9,       // the device went away or the peer hung up
  kRs232Timeout = -99,
};

// Parity: 0 none, 1 odd, 2 even. device_name may be null or "" (the path of
// the number). Queue sizes are accepted for compatibility (the kernel keeps
// its own buffers). 0 or an error.
int OpenComConfig(int port, const char* device_name, long baud_rate, int parity, int data_bits,
                  int stop_bits, int input_queue_size, int output_queue_size);
int CloseCom(int port);
// Read and write time-out in seconds (default 10 s).
int SetComTime(int port, double timeout_seconds);
int FlushInQ(int port);
int FlushOutQ(int port);
// 1 when the byte went out, else an error.
int ComWrtByte(int port, int byte);
// The byte (0..255), kRs232Timeout when none came within the time-out, or an error.
int ComRdByte(int port);
// Reads up to count bytes within the time-out: the number read (short on a
// time-out, which is also kept as the last error) or an error.
int ComRd(int port, char* buffer, int count);
// Bytes waiting to be read / not yet sent, or an error.
int GetInQLen(int port);
int GetOutQLen(int port);
// The result of the last call above that can fail (0 after a success).
int ReturnRS232Err();
const char* GetRS232ErrorString(int code);

// A port attached now. friendly_name is the USB product string followed by
// " (COM<n>)" (the kernel's name of the port for ports without one).
struct SerialPortEntry {
  int com = 0;
  std::string path;
  std::string friendly_name;
  std::string product;
  int usb_vid = -1;
  int usb_pid = -1;
};
std::vector<SerialPortEntry> ListSerialPorts();

// The COM number of a device path (0 when it has none) and back ("" when none).
int ComNumberOfPath(const std::string& path);
std::string PathOfComNumber(int com);
// Maps a number to a path and lists it with friendly_name (" (COM<n>)" is
// added); an empty path removes the mapping.
void SetComPortPath(int com, const std::string& path, const std::string& friendly_name = "");

// Closes every port and forgets the mappings (as when the layer is loaded).
void ResetSerialLayer();

}  // namespace qv
