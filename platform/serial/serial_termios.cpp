/*
 * Opens a device path as a raw, non-blocking terminal held exclusively, and moves single bytes
 * over it with time-outs. OpenTermios checks the settings, claims and configures the descriptor,
 * then hands it to a TermiosPort. Reads and writes try the system call first and turn to WaitReady
 * when nothing moved, so time-outs follow Timer and not the kernel. SystemBackend ties this to COM
 * numbers, listing through libserialport and finding device paths with PathOfComNumber.
 */
#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/rt/rt_fd.h"
#include "platform/rt/rt_time.h"
#include "platform/serial/serial_backend.h"

namespace qv::serial {

namespace {

// Returns 0 for a rate not in the table, which OpenTermios takes as invalid settings.
speed_t SpeedOf(long baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

// Waits for the descriptor on Timer: at most 10 ms of real time per poll, so
// a fake clock (advanced by Delay) ends the wait as promptly as a real one.
bool WaitReady(int fd, short events, double deadline) {
  for (;;) {
    const double left = deadline - Timer();
    pollfd p{fd, events, 0};
    // Rounded up so that a remainder under 1 ms does not become a busy loop of zero waits: 0.0045
    // s left gives 4 + 1 = 5 ms, and 0.5 s left gives 10 ms.
    const int ms = left <= 0 ? 0 : (left > 0.01 ? 10 : static_cast<int>(left * 1000.0) + 1);
    const int r = ::poll(&p, 1, ms);
    // poll also reports hang-ups and errors here, so true means "try the call again", not that
    // data is there.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the caller's call report it
    // Tested after the poll, so a time-out of zero still gets one look at the descriptor.
    if (left <= 0) return false;
    if (FakeClockInstalled()) Delay(0.01);
  }
}

class TermiosPort : public Port {
 public:
  explicit TermiosPort(UniqueFd fd) : fd_(std::move(fd)) {}
  ~TermiosPort() override {
    // The body runs before fd_ is destroyed, so the descriptor is still open here. The exclusive
    // mark belongs to the terminal and would last as long as another descriptor kept it open.
    if (fd_.get() >= 0) ::ioctl(fd_.get(), TIOCNXCL);
  }

  int Write(uint8_t byte, double timeout) override {
    const double deadline = Timer() + timeout;
    for (;;) {
      const ssize_t n = ::write(fd_.get(), &byte, 1);
      if (n == 1) return 1;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return errno == EIO ? kRs232DeviceGone : kRs232SystemError;
      // Reached when the output buffer is full; the same byte is then tried again.
      if (!WaitReady(fd_.get(), POLLOUT, deadline)) return kRs232Timeout;
    }
  }

  int ReadByte(double timeout) override {
    const double deadline = Timer() + timeout;
    for (;;) {
      uint8_t b = 0;
      const ssize_t n = ::read(fd_.get(), &b, 1);
      // A byte is 0 to 255, so it cannot be mistaken for the negative error codes.
      if (n == 1) return b;
      if (n == 0) {
        // Nothing waiting (raw mode without a minimum), or the line hung up.
        pollfd p{fd_.get(), POLLIN, 0};
        // WaitReady returns true at once on a hang-up, so without this test the loop would read
        // nothing over and over.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return kRs232DeviceGone;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN) {
        return errno == EIO ? kRs232DeviceGone : kRs232SystemError;
      }
      if (!WaitReady(fd_.get(), POLLIN, deadline)) return kRs232Timeout;
    }
  }

  int InQueue() override {
    int n = 0;
    if (::ioctl(fd_.get(), FIONREAD, &n) != 0) return kRs232SystemError;
    return n;
  }
  int OutQueue() override {
    int n = 0;
    if (::ioctl(fd_.get(), TIOCOUTQ, &n) != 0) return kRs232SystemError;
    return n;
  }
  int Flush(bool input) override {
    // Both directions discard: input drops bytes received but not read, output drops bytes written
    // but not yet sent.
    return ::tcflush(fd_.get(), input ? TCIFLUSH : TCOFLUSH) == 0 ? 0 : kRs232SystemError;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<Port> OpenTermios(const std::string& path, const Settings& settings, int* error) {
  const speed_t speed = SpeedOf(settings.baud);
  // Checked before the open so that a bad request does not touch the device. The 5 to 8 limit also
  // keeps the index into sizes within 0 to 3.
  if (speed == 0 || settings.parity < 0 || settings.parity > 2 || settings.data_bits < 5 ||
      settings.data_bits > 8 || (settings.stop_bits != 1 && settings.stop_bits != 2)) {
    *error = kRs232InvalidSettings;
    return nullptr;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier and lets reads and writes return at once;
  // O_NOCTTY keeps the port from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = kRs232CannotOpen;
    return nullptr;
  }
  termios t{};
  if (!::isatty(fd.get()) || ::tcgetattr(fd.get(), &t) != 0) {
    *error = kRs232CannotOpen;
    return nullptr;
  }
  // Another program holding the port exclusively makes the open above fail
  // with EBUSY; this one holds it from now on.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) {
    *error = kRs232CannotOpen;
    return nullptr;
  }
  ::cfmakeraw(&t);
  // The size is a field of several bits, so the old value must be cleared before a new one is ORed
  // in.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  // Seven data bits pick sizes[2], CS7. CLOCAL ignores the modem control lines and CREAD turns the
  // receiver on.
  t.c_cflag |= sizes[settings.data_bits - 5] | CLOCAL | CREAD;
  if (settings.parity != 0) t.c_cflag |= PARENB | (settings.parity == 1 ? PARODD : 0);
  if (settings.stop_bits == 2) t.c_cflag |= CSTOPB;
  // Software flow control would swallow the XON and XOFF bytes, which are plain data here.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at zero a read returns at once, with 0 bytes when nothing waits; ReadByte does the
  // waiting.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  if (::tcsetattr(fd.get(), TCSANOW, &t) != 0) {
    *error = kRs232CannotOpen;
    return nullptr;
  }
  ::tcflush(fd.get(), TCIOFLUSH);
  *error = 0;
  return std::make_unique<TermiosPort>(std::move(fd));
}

std::vector<SerialPortEntry> ListSystemPorts() {
  std::vector<SerialPortEntry> out;
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK || !ports) return out;
  for (int i = 0; ports[i]; ++i) {
    sp_port* p = ports[i];
    const char* name = sp_get_port_name(p);
    if (!name) continue;
    SerialPortEntry e;
    e.path = name;
    e.com = ComNumberOfPath(e.path);
    // Devices outside the fixed numbering are listed only if mapped, since callers open ports by
    // number.
    if (e.com == 0) continue;
    if (sp_get_port_transport(p) == SP_TRANSPORT_USB) {
      const char* product = sp_get_port_usb_product(p);
      if (product) e.product = product;
      int vid = -1, pid = -1;
      if (sp_get_port_usb_vid_pid(p, &vid, &pid) == SP_OK) {
        e.usb_vid = vid;
        e.usb_pid = pid;
      }
    }
    std::string label = e.product;
    // Without a product string or description the last part of the path serves: "/dev/ttyS0"
    // becomes "ttyS0 (COM129)".
    if (label.empty()) {
      const char* d = sp_get_port_description(p);
      label = d ? d : e.path.substr(e.path.rfind('/') + 1);
    }
    e.friendly_name = label + " (COM" + std::to_string(e.com) + ")";
    out.push_back(std::move(e));
  }
  // The entries hold their own copies of the names, so the library's list can be freed here.
  sp_free_port_list(ports);
  return out;
}

namespace {

class SystemBackend : public Backend {
 public:
  std::vector<SerialPortEntry> List() override { return ListSystemPorts(); }
  std::unique_ptr<Port> Open(int com, const Settings& settings, int* error) override {
    const std::string path = PathOfComNumber(com);
    // Happens for an unmapped number above 192, for example.
    if (path.empty()) {
      *error = kRs232UnknownDevice;
      return nullptr;
    }
    return OpenTermios(path, settings, error);
  }
};

}  // namespace

std::unique_ptr<Backend> MakeSystemBackend() { return std::make_unique<SystemBackend>(); }

}  // namespace qv::serial
