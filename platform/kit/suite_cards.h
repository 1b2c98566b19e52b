// The PCI cards of the suite, exactly as the drivers look for them: bridge
// vendor and device, subsystem vendor and subsystem device. The backend's
// probe, scripts/bind-vfio.sh and the udev rules (70-qv.rules) take these
// cards and no others; the script and the rules are made from this table at
// build time (cmake/QvSuiteCards.cmake).
#pragma once

#include <cstdint>

namespace qv::kit {

struct SuiteCardId {
  uint16_t vendor, device, subsystem_vendor, subsystem_device;
  const char* family;
};

// QV_SUITE_CARD(vendor, device, subsystem vendor, subsystem device, family)
#define QV_SUITE_CARDS(X)                                  \
  X(0x10B5, 0x9050, 0x10B5, 0x1171, "scaler")              \
  X(0x10B5, 0x9054, 0x10B5, 0x1171, "scaler")              \
  X(0x10B5, 0x9050, 0x10B5, 0x120A, "step-motor")          \
  X(0x10B5, 0x9050, 0x10B5, 0x1206, "detector-control")    \
  X(0x10B5, 0x9050, 0x10B5, 0x1201, "photon-counting")     \
  X(0x10B5, 0x9050, 0x10B5, 0x1202, "photon-counting")     \
  X(0x11E3, 0x0012, 0x11E3, 0x1204, "photon-counting")     \
  X(0x10B5, 0x9054, 0x10B5, 0x1208, "photon-counting")     \
  X(0x11E3, 0x001B, 0x11E3, 0x120D, "photon-counting")     \
  X(0x10B5, 0x9054, 0x10B5, 0x120E, "photon-counting")     \
  X(0x10B5, 0x9054, 0x10B5, 0x1210, "photon-counting")     \
  X(0x10B5, 0x9054, 0x10B5, 0x120F, "photon-counting")     \
  X(0x10B5, 0x9054, 0x1B46, 0x1212, "photon-counting")     \
  X(0x10B5, 0x9054, 0x1B46, 0x1213, "photon-counting")     \
  X(0x10B5, 0x9054, 0x1B46, 0x1214, "photon-counting")     \
  X(0x10B5, 0x9054, 0x1B46, 0x1215, "photon-counting")     \
  X(0x11E3, 0x001B, 0x11E3, 0x1211, "photon-counting")

#define QV_SUITE_CARD_ENTRY(v, d, sv, sd, f) SuiteCardId{v, d, sv, sd, f},
inline constexpr SuiteCardId kSuiteCards[] = {QV_SUITE_CARDS(QV_SUITE_CARD_ENTRY)};
#undef QV_SUITE_CARD_ENTRY

// The family of a card of the table (null: not a card of the suite).
// subsystem: subsystem device << 16 | subsystem vendor, as configuration offset 0x2C.
inline const char* SuiteCardFamily(uint32_t vendor, uint32_t device, uint32_t subsystem) {
  for (const SuiteCardId& c : kSuiteCards)
    if (c.vendor == vendor && c.device == device && c.subsystem_vendor == (subsystem & 0xFFFF) &&
        c.subsystem_device == (subsystem >> 16))
      return c.family;
  return nullptr;
}
inline bool SuiteCard(uint32_t vendor, uint32_t device, uint32_t subsystem) {
  return SuiteCardFamily(vendor, device, subsystem) != nullptr;
}

}  // namespace qv::kit
