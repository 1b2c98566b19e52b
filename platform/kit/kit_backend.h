// Backends of the kit layer. The kit operations (kit.h) decode requests and
// keep the library state; a backend only moves data to and from the cards.
// "none": no kernel driver. "fake": the bus of virtual cards (fake_bus.h).
// "linux": real cards through sysfs, VFIO and the I/O ports (linux_backend.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/kit_types.h"

namespace qv::kit {

struct ScanEntry {
  WdPciId id;
  WdPciSlot slot;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;

  // Kernel device present? Its version and version text.
  virtual bool KernelAvailable() = 0;
  virtual uint32_t KernelVersion(char* text, size_t text_size) = 0;

  // PCI cards in the kit's order (bus, slot, function); vendor/device 0 = any.
  virtual uint32_t PciScan(uint32_t vendor, uint32_t device, std::vector<ScanEntry>* found) = 0;
  virtual uint32_t PciCardInfo(WdPciCardInfo* info) = 0;  // info->slot in
  virtual uint32_t PciConfigRead(const WdPciSlot& slot, uint32_t offset, void* data,
                                 uint32_t bytes) = 0;
  virtual uint32_t PciConfigWrite(const WdPciSlot& slot, uint32_t offset, const void* data,
                                  uint32_t bytes) = 0;

  // Device open: fills the address spaces (with mappings) and backend_token.
  virtual uint32_t DeviceOpen(WdcDevice* dev) = 0;
  virtual void DeviceClose(WdcDevice* dev) = 0;
  virtual uint32_t AddrRead(const WdcDevice& dev, uint32_t space, uint64_t offset, unsigned width,
                            uint64_t* value) = 0;
  virtual uint32_t AddrWrite(const WdcDevice& dev, uint32_t space, uint64_t offset, unsigned width,
                             uint64_t value) = 0;

  // Kernel transfers: count items of width bytes at a port or a kernel memory
  // address, to or from data (count x width bytes). auto_inc advances the address.
  virtual uint32_t PortTransfer(uint64_t port, unsigned width, bool write, uint8_t* data,
                                uint32_t count, bool auto_inc) = 0;
  virtual uint32_t MemTransfer(uint64_t addr, unsigned width, bool write, uint8_t* data,
                               uint32_t count, bool auto_inc) = 0;
  virtual uint32_t CardUnregister(uint32_t hcard) = 0;
  // The port window of a configured ISA card, which the drivers' port
  // accesses may then reach (a backend without the check takes any).
  virtual uint32_t IsaPortsRegister(uint32_t /*base*/, uint32_t /*size*/) { return kWdSuccess; }

  // DMA buffer lock: the pages of [buf, buf + bytes) as the device sees them.
  virtual uint32_t DmaLock(WdcDevice* dev, void* buf, uint32_t bytes, bool contiguous,
                           std::vector<WdDmaPage>* pages, uint64_t* token) = 0;
  virtual void DmaUnlock(uint64_t token) = 0;

  // Run-time port access (inpw/outpw); false refuses.
  virtual bool RuntimePortRead(uint32_t port, uint16_t* value) = 0;
  virtual bool RuntimePortWrite(uint32_t port, uint16_t value) = 0;

  // A text of the backend's own for a status (Stat2Str asks first); null = the kit's text.
  virtual const char* StatusText(uint32_t /*status*/) { return nullptr; }
};

// The backend in use. Chosen at first use: "fake" when QV_FAKE_BUS names a
// valid description; "linux" over the test kernel when QV_FAKE_VFIO names one
// (fake_vfio.h); "linux" when a card of the suite's families can be opened
// through VFIO; else "none" (with the reason on stderr and in BackendError()
// when such a card is present but cannot be opened).
Backend& CurrentBackend();
const char* BackendName();
// Why the last attempt to select the fake bus failed ("" when it did not).
const std::string& BackendError();

// Installs a backend (closes every kernel handle of the old one first and
// resets the kit library state). Used by the selection functions and tests.
void InstallBackend(std::unique_ptr<Backend> backend);
void UseNoneBackend();
// Loads the description and makes the fake bus current; false (backend none,
// BackendError() set) when it cannot be loaded.
bool UseFakeBus(const std::string& description_path);
// Makes the Linux backend current (linux_backend.h).
struct LinuxConfig;
void UseLinuxBackend(LinuxConfig config);
class FakeVfioKernel;
// Makes the Linux backend current over a test kernel serving the cards of the
// description, with the sysfs tree written to "<description>.sysfs"; null
// (backend none, BackendError() set) when it cannot be loaded.
std::shared_ptr<FakeVfioKernel> UseFakeVfio(const std::string& description_path,
                                            unsigned config_bytes = 256);
// Chooses again from QV_FAKE_BUS, QV_FAKE_VFIO and the machine.
void SelectBackendFromEnvironment();

std::unique_ptr<Backend> MakeNoneBackend();

// Sees every kernel request before it is carried out (diagnostics, tests).
using KernelRequestObserver = void (*)(int handle, uint32_t code, const void* record, uint32_t size,
                                       void* ctx);
void SetKernelRequestObserver(KernelRequestObserver observer, void* ctx);

// Resets the kit library state (open handles, counted users, last error);
// called when the backend changes. Each reset raises the generation, so
// holders of kit state (the shared kernel handle) can notice it.
void ResetKitState();
uint64_t KitStateGeneration();

}  // namespace qv::kit
