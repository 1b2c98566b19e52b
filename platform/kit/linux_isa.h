// Inside the "linux" kit backend: the ports of ISA cards. A driver registers
// its card's window; a window on the system's ports, on a range the
// kernel's port table gives to a driver, or on a PCI card's I/O space is
// refused, and ioperm grants exactly the registered ports, per thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/kit/linux_sysfs.h"

namespace qv::kit {

class IsaPorts {
 public:
  IsaPorts(SysView& view, StatusTexts& texts);

  // A window [base, base + size): kWdSuccess once ioperm granted it, else
  // kWdPortsOfTheSystem or kWdPortAccessDenied with the text set.
  uint32_t Register(uint32_t base, uint32_t size);
  // Whether [addr, addr + span) lies inside one registered window.
  bool InWindow(uint64_t addr, uint64_t span) const;
  // One item of width bytes at a port of a registered window.
  uint32_t Port(uint32_t port, unsigned width, bool write, uint8_t* item);
  // Whether a port lies in an I/O space of any PCI card of the machine.
  bool PciPort(uint64_t port);

 private:
  struct PciRange {
    uint64_t start, size;
    std::string card;
  };
  const std::vector<PciRange>& PciIo();
  std::string SystemPortsOwner(uint32_t first, uint32_t last);
  std::string PortRightText(uint32_t port, int err) const;

  SysView& view_;
  StatusTexts& texts_;
  std::vector<std::pair<uint32_t, uint32_t>> windows_;  // [first, last]
  uint64_t generation_ = 0;                             // unique in the process
  bool pci_io_known_ = false;
  std::vector<PciRange> pci_io_;
};

}  // namespace qv::kit
