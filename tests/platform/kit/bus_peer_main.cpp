// Second process of the fake-bus tests. Selects the backend from QV_FAKE_BUS
// like any program, opens the first card of a vendor/device id and reads or
// changes one 32-bit register of an address space:
//   qv_kit_bus_peer read  <vendor> <device> <space> <offset>
//   qv_kit_bus_peer write <vendor> <device> <space> <offset> <value>
// Prints the value read (hex) and exits 0; exit 2 on any failure.
// Built twice: qv_kit_bus_peer links the card models of tests/fakes;
// qv_kit_plain_peer (QV_PEER_PLAIN) links only the kit, like a program that
// gets its models from the card-model module.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kit/kit.h"
#include "platform/kit/kit_backend.h"
#ifndef QV_PEER_PLAIN
#include "tests/fakes/fake_bus_fixture.h"
#endif

int main(int argc, char** argv) {
  using namespace qv;
  if (argc < 6) return 2;
#ifndef QV_PEER_PLAIN
  fakes::RegisterKitModels();
#endif
  kit::SelectBackendFromEnvironment();
  if (std::strcmp(kit::BackendName(), "fake") != 0) {
    std::fprintf(stderr, "no fake bus: %s\n", kit::BackendError().c_str());
    return 2;
  }
  const bool write = std::strcmp(argv[1], "write") == 0;
  const uint32_t vendor = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  const uint32_t device = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  const uint32_t space = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
  const uint64_t offset = std::strtoull(argv[5], nullptr, 0);
  if (write && argc < 7) return 2;
  if (PLX_LibInit() != kWdSuccess) return 2;
  WdcPciScanResult scan;
  if (WDC_PciScanDevices(vendor, device, &scan) != kWdSuccess || scan.count == 0) return 2;
  WdPciCardInfo info;
  info.slot = scan.slots[0];
  WDC_DEVICE_HANDLE dev = nullptr;
  if (WDC_PciGetDeviceInfo(&info) != kWdSuccess ||
      WDC_PciDeviceOpen(&dev, &info, nullptr) != kWdSuccess)
    return 2;
  if (write)
    WDC_WriteAddr32(dev, space, offset, static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 0)));
  uint32_t v = 0;
  uint32_t st = WDC_ReadAddr32(dev, space, offset, &v);
  WDC_PciDeviceClose(dev);
  PLX_LibUninit();
  if (st != kWdSuccess) return 2;
  std::printf("%08x\n", v);
  return 0;
}
