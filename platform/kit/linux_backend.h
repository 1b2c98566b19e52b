// The "linux" kit backend: real PCI cards through the kernel's own
// interfaces. The scan reads sysfs (<sysfs>/bus/pci/devices/*). A card bound
// to vfio-pci is opened through its IOMMU group with VFIO (container, group,
// device), its memory spaces mapped, I/O spaces and unmappable regions read
// and written through the VFIO region; DMA buffers are mapped into the
// card's IOMMU space. A card bound to no driver is reached through its own
// sysfs resource files (no IOMMU, no group, no DMA). ISA ports go through
// ioperm, for the windows the drivers registered only. Every system call
// goes through a SysCalls seam (linux_sys.h).
#pragma once

#include <memory>
#include <string>

#include "platform/kit/kit_backend.h"
#include "platform/kit/linux_sys.h"
#include "platform/kit/suite_cards.h"

namespace qv::kit {

struct LinuxConfig {
  std::string sysfs_root = "/sys";
  std::string vfio_dir = "/dev/vfio";
  // Where a program notes which cards it holds through a VFIO group, so
  // that another program refused the group can name them.
  std::string holder_dir = "/tmp";
  // The kernel's table of claimed port ranges.
  std::string ioports = "/proc/ioports";
  std::shared_ptr<SysCalls> sys;  // null: the kernel's own calls
};

// The path of a set-up script to name in a message: the installed one
// (<prefix>/libexec/qv/<name>) when this program runs from an installed
// suite, else the source tree's scripts/<name>.
std::string SetupScript(SysCalls& sys, const std::string& name);

// Why the backend cannot serve the suite's cards on this machine ("" when it
// can). Empty as well when no card of the families is present at all (found
// is then false).
std::string LinuxBackendProbe(const LinuxConfig& config, bool* found);

std::unique_ptr<Backend> MakeLinuxBackend(LinuxConfig config);

// PCI slot of the kit for a card of a PCI domain other than 0: the domain
// rides in the bus field above the 8 bus bits.
constexpr uint32_t KitBus(uint32_t domain, uint32_t bus) { return (domain << 8) | (bus & 0xFF); }

}  // namespace qv::kit
