/*
 * Keeps a table of open ports keyed by COM number and turns each call on a number into a call on
 * the Port object stored there. OpenComConfig fills an entry from a named device, a mapped path or
 * the current backend. The read, write, flush and queue calls look it up through Find, and
 * CloseCom drops it. Outcomes also go to g_last_error, which ReturnRS232Err hands back. The
 * backend is chosen on first use unless one was installed before.
 */
#include "platform/serial/serial.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/rt/rt_time.h"
#include "platform/serial/fake_serial.h"
#include "platform/serial/serial_backend.h"

namespace qv {

namespace {

struct OpenPort {
  std::unique_ptr<serial::Port> port;
  // Reopening a port builds a new entry, so a value set by SetComTime falls back to 10 s.
  double timeout = 10.0;
};

struct Mapping {
  std::string path;
  std::string friendly;
};

std::unique_ptr<serial::Backend> g_backend;
std::map<int, OpenPort> g_open;
std::map<int, Mapping> g_mapped;
int g_last_error = 0;

// InstallBackend puts the system's backend in place of null, so the reference is valid after the
// first selection.
serial::Backend& Backend() {
  if (!g_backend) serial::SelectBackendFromEnvironment();
  return *g_backend;
}

// Positive results (a byte, a count) are successes: Result(65) returns 65 and keeps 0, while
// Result(-99) returns and keeps -99.
int Result(int r) {
  g_last_error = r < 0 ? r : 0;
  return r;
}

bool ValidPort(int port) { return port >= 1 && port <= kMaxComPort; }

// The open port of a number, or the error in *r.
OpenPort* Find(int port, int* r) {
  if (!ValidPort(port)) {
    *r = kRs232InvalidPort;
    return nullptr;
  }
  auto it = g_open.find(port);
  if (it == g_open.end()) {
    *r = kRs232PortNotOpen;
    return nullptr;
  }
  // The pointer goes into the map and stays valid until this entry is erased, so callers use it at
  // once and do not keep it.
  return &it->second;
}

// "<prefix><k>" with k a number below limit: k, else -1.
int Suffix(const std::string& path, const char* prefix, int limit) {
  const size_t n = std::strlen(prefix);
  // One to three characters must follow the prefix, which also keeps k from overflowing.
  // "/dev/ttyACM12" leaves "12", read as 1, then 1 * 10 + 2 = 12.
  if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 3) return -1;
  int k = 0;
  for (size_t i = n; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return -1;
    k = k * 10 + (path[i] - '0');
  }
  return k < limit ? k : -1;
}

}  // namespace

namespace serial {

void InstallBackend(std::unique_ptr<Backend> backend) {
  // The open ports came from the backend about to be replaced, so they go while it still exists.
  g_open.clear();
  g_backend = backend ? std::move(backend) : MakeSystemBackend();
}

void SelectBackendFromEnvironment() {
  const char* path = std::getenv("QV_FAKE_FTDI");
  if (path && *path) {
    std::string error;
    std::unique_ptr<Backend> fake = MakeFakeArduinoBackend(path, &error);
    // A refused description still gives a fake backend, so a run that asked for fake boards does
    // not end up on the system's ports.
    if (!fake) fake = MakeFakeArduinoBackend("", &error);  // no boards
    InstallBackend(std::move(fake));
    return;
  }
  InstallBackend(MakeSystemBackend());
}

}  // namespace serial

int ComNumberOfPath(const std::string& path) {
  // Mappings win over the fixed numbering; if a path is mapped twice, the lowest number is
  // returned.
  for (const auto& [com, m] : g_mapped)
    if (m.path == path) return com;
  int k = Suffix(path, "/dev/ttyACM", 64);
  if (k >= 0) return k + 1;
  k = Suffix(path, "/dev/ttyUSB", 64);
  // For example, "/dev/ttyUSB3" gives 3 + 65 = COM 68.
  if (k >= 0) return k + 65;
  k = Suffix(path, "/dev/ttyS", 64);
  if (k >= 0) return k + 129;
  return 0;
}

std::string PathOfComNumber(int com) {
  auto it = g_mapped.find(com);
  if (it != g_mapped.end()) return it->second.path;
  // The inverse of the numbering in ComNumberOfPath. Numbers 193 to 255 have a path only when
  // mapped.
  if (com >= 1 && com <= 64) return "/dev/ttyACM" + std::to_string(com - 1);
  if (com >= 65 && com <= 128) return "/dev/ttyUSB" + std::to_string(com - 65);
  if (com >= 129 && com <= 192) return "/dev/ttyS" + std::to_string(com - 129);
  return {};
}

// Numbers out of range are ignored. A port already open keeps its device; the change counts from
// the next open.
void SetComPortPath(int com, const std::string& path, const std::string& friendly_name) {
  if (!ValidPort(com)) return;
  if (path.empty())
    g_mapped.erase(com);
  else
    g_mapped[com] = Mapping{path, friendly_name};
}

std::vector<SerialPortEntry> ListSerialPorts() {
  std::vector<SerialPortEntry> list;
  for (auto& e : Backend().List())
    if (!g_mapped.count(e.com)) list.push_back(std::move(e));
  for (const auto& [com, m] : g_mapped) {
    SerialPortEntry e;
    e.com = com;
    e.path = m.path;
    e.product = m.friendly;
    e.friendly_name =
        (m.friendly.empty() ? m.path : m.friendly) + " (COM" + std::to_string(com) + ")";
    list.push_back(std::move(e));
  }
  std::stable_sort(
      list.begin(), list.end(),
      [](const SerialPortEntry& a, const SerialPortEntry& b) { return a.com < b.com; });
  return list;
}

int OpenComConfig(int port, const char* device_name, long baud_rate, int parity, int data_bits,
                  int stop_bits, int input_queue_size, int output_queue_size) {
  if (!ValidPort(port)) return Result(kRs232InvalidPort);
  if (input_queue_size < 0 || output_queue_size < 0) return Result(kRs232InvalidSettings);
  // The old port must go first, because its exclusive hold could make opening the same device
  // fail. A failed reopen therefore leaves the number closed.
  g_open.erase(port);
  const serial::Settings s{baud_rate, parity, data_bits, stop_bits};
  int error = 0;
  std::unique_ptr<serial::Port> p;
  auto mapped = g_mapped.find(port);
  // A named device comes first, then a mapping. Both go straight to termios, so a pseudo-terminal
  // can be used even with the fake backend.
  if (device_name && *device_name)
    p = serial::OpenTermios(device_name, s, &error);
  else if (mapped != g_mapped.end())
    p = serial::OpenTermios(mapped->second.path, s, &error);
  else
    p = Backend().Open(port, s, &error);
  // A null port counts as a failure even if the opener left no negative code.
  if (!p) return Result(error < 0 ? error : kRs232CannotOpen);
  g_open[port].port = std::move(p);
  return Result(0);
}

int CloseCom(int port) {
  int r = 0;
  if (!Find(port, &r)) return Result(r);
  g_open.erase(port);
  return Result(0);
}

int SetComTime(int port, double timeout_seconds) {
  int r = 0;
  OpenPort* p = Find(port, &r);
  if (!p) return Result(r);
  // Written as a negated comparison so that NaN is refused too.
  if (!(timeout_seconds >= 0.0) || timeout_seconds > 1e6) return Result(kRs232InvalidSettings);
  p->timeout = timeout_seconds;
  return Result(0);
}

int FlushInQ(int port) {
  int r = 0;
  OpenPort* p = Find(port, &r);
  return Result(p ? p->port->Flush(true) : r);
}

int FlushOutQ(int port) {
  int r = 0;
  OpenPort* p = Find(port, &r);
  return Result(p ? p->port->Flush(false) : r);
}

int ComWrtByte(int port, int byte) {
  int r = 0;
  OpenPort* p = Find(port, &r);
  if (!p) return Result(r);
  // Only the low eight bits are sent: 0x141 goes out as 0x41.
  return Result(p->port->Write(static_cast<uint8_t>(byte & 0xFF), p->timeout));
}

int ComRdByte(int port) {
  int r = 0;
  OpenPort* p = Find(port, &r);
  if (!p) return Result(r);
  return Result(p->port->ReadByte(p->timeout));
}

int ComRd(int port, char* buffer, int count) {
  int r = 0;
  OpenPort* p = Find(port, &r);
  if (!p) return Result(r);
  if (!buffer || count < 0) return Result(kRs232InvalidSettings);
  // One deadline covers the whole block, not each byte. With count 5 and a 2 s time-out, three
  // bytes in time return 3 and leave kRs232Timeout as the last error.
  const double deadline = Timer() + p->timeout;
  int n = 0;
  while (n < count) {
    const double left = deadline - Timer();
    // Past the deadline a zero time-out is passed, so bytes already waiting can still be
    // collected.
    const int b = p->port->ReadByte(left > 0 ? left : 0.0);
    if (b == kRs232Timeout) {
      g_last_error = kRs232Timeout;
      return n;
    }
    // Other errors replace the count, although bytes read before them are already in the buffer.
    if (b < 0) return Result(b);
    buffer[n++] = static_cast<char>(b);
  }
  g_last_error = 0;
  return n;
}

int GetInQLen(int port) {
  int r = 0;
  OpenPort* p = Find(port, &r);
  return Result(p ? p->port->InQueue() : r);
}

int GetOutQLen(int port) {
  int r = 0;
  OpenPort* p = Find(port, &r);
  return Result(p ? p->port->OutQueue() : r);
}

int ReturnRS232Err() { return g_last_error; }

const char* GetRS232ErrorString(int code) {
  switch (code) {
    case kRs232NoError:
      return "No error";
    case kRs232SystemError:
      return "Unknown system error";
    case kRs232InvalidPort:
      return "Invalid port number";
    case kRs232PortNotOpen:
      return "Port is not open";
    case kRs232UnknownDevice:
      return "No device for the port number";
    case kRs232CannotOpen:
      return "Cannot open port";
    case kRs232InvalidSettings:
      return "Invalid port settings";
    case kRs232DeviceGone:
      return "The device is gone";
    case kRs232Timeout:
      return "Timeout error";
    default:
      return "Unknown error";
  }
}

// The chosen backend stays in place; only ports, mappings and the last error are reset.
void ResetSerialLayer() {
  g_open.clear();
  g_mapped.clear();
  g_last_error = 0;
}

}  // namespace qv
