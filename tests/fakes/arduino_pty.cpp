// The Arduino board's engine at the master side of a pseudo-terminal (a test
// helper of the real termios path; not part of the model module).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/rt/rt_time.h"
#include "tests/fakes/arduino_device.h"

namespace qv::fakes {

// ---- A board on a pseudo-terminal -----------------------------------------------------

PtyArduinoPeer::PtyArduinoPeer(ArduinoBoardDesc desc) : peer_(std::move(desc)) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  char name[128] = {};
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    master_ = -1;
    return;
  }
  slave_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

PtyArduinoPeer::~PtyArduinoPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) ::close(master_);
}

void PtyArduinoPeer::Run() {
  std::vector<ArduinoPeer::Out> pending;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, 2);
    if (r > 0 && (p.revents & POLLIN)) {
      uint8_t buf[64];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (ssize_t i = 0; i < n; ++i) peer_.Receive(buf[i], Timer(), &pending);
      }
    } else if (r > 0) {
      // No slave open (hang-up): wait for one.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double now = Timer();
    while (!pending.empty() && pending.front().at <= now) {
      const uint8_t b = pending.front().byte;
      if (::write(master_, &b, 1) != 1) break;
      pending.erase(pending.begin());
    }
  }
}

}  // namespace qv::fakes
