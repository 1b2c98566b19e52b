// 16-bit port input and output of the run-time (older ISA cards).
//
// The run-time itself has no port access on Linux: the kit layer's backend
// installs a handler. Without one, reads give 0xFFFF and writes are dropped.
#pragma once

#include <cstdint>

namespace qv {

struct PortHandler {
  // Returns true when the port was served; false refuses the access.
  bool (*read16)(void* ctx, uint32_t port, uint16_t* value) = nullptr;
  bool (*write16)(void* ctx, uint32_t port, uint16_t value) = nullptr;
  void* ctx = nullptr;
};

// Installs the handler (a copy is kept); pass {} to remove it.
void SetPortHandler(const PortHandler& handler);

// Run-time port calls. A refused or unhandled read gives 0xFFFF.
uint16_t inpw(uint32_t port);
uint16_t outpw(uint32_t port, uint16_t value);

// True when the last inpw/outpw of this process was refused.
bool LastPortAccessRefused();

}  // namespace qv
