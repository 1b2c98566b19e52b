/*
 * Passes 16-bit port accesses to one process-wide handler and records in a flag, shared by all
 * threads, whether the latest one was refused.
 */
#include "platform/rt/rt_port.h"

#include <atomic>
#include <mutex>

namespace qv {

namespace {
std::mutex g_port_mutex;
PortHandler g_handler;
std::atomic<bool> g_last_refused{false};
}  // namespace

void SetPortHandler(const PortHandler& handler) {
  std::lock_guard<std::mutex> lock(g_port_mutex);
  g_handler = handler;
}

uint16_t inpw(uint32_t port) {
  PortHandler h;
  {
    std::lock_guard<std::mutex> lock(g_port_mutex);
    // The handler runs on this copy, outside the lock, so a call under way may still use the old
    // ctx after SetPortHandler returns.
    h = g_handler;
  }
  uint16_t value = 0xFFFF;
  bool ok = h.read16 && h.read16(h.ctx, port, &value);
  g_last_refused = !ok;
  return ok ? value : uint16_t{0xFFFF};
}

uint16_t outpw(uint32_t port, uint16_t value) {
  PortHandler h;
  {
    std::lock_guard<std::mutex> lock(g_port_mutex);
    h = g_handler;
  }
  bool ok = h.write16 && h.write16(h.ctx, port, value);
  g_last_refused = !ok;
  return value;
}

bool LastPortAccessRefused() { return g_last_refused; }

}  // namespace qv
