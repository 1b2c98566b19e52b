// The "linux" kit backend: real PCI cards through the kernel's own
// interfaces. The scan reads sysfs (<sysfs>/bus/pci/devices/*); a card is
// opened through its IOMMU group with VFIO (container, group, device), its
// memory spaces mapped, I/O spaces and unmappable regions read and written
// through the VFIO region; DMA buffers are mapped into the card's IOMMU space.
// ISA ports go through ioperm or /dev/port. Every system call goes through a
// SysCalls seam (linux_sys.h).
#pragma once

#include <memory>
#include <string>

#include "platform/kit/kit_backend.h"
#include "platform/kit/linux_sys.h"

namespace qv::kit {

struct LinuxConfig {
  std::string sysfs_root = "/sys";
  std::string vfio_dir = "/dev/vfio";
  std::string port_device = "/dev/port";
  std::shared_ptr<SysCalls> sys;  // null: the kernel's own calls
};

// A PCI card of the suite's families (scaler, photon-counting, step-motor and
// detector-control cards), by bridge vendor and subsystem (the drivers' tables).
bool SuiteFamilyCard(uint32_t vendor, uint32_t subsystem);

// Why the backend cannot serve the suite's cards on this machine ("" when it
// can). Empty as well when no card of the families is present at all (found
// is then false).
std::string LinuxBackendProbe(const LinuxConfig& config, bool* found);

std::unique_ptr<Backend> MakeLinuxBackend(LinuxConfig config);

// PCI slot of the kit for a card of a PCI domain other than 0: the domain
// rides in the bus field above the 8 bus bits.
constexpr uint32_t KitBus(uint32_t domain, uint32_t bus) { return (domain << 8) | (bus & 0xFF); }

}  // namespace qv::kit
