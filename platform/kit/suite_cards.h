// The PCI cards of the suite, exactly as the drivers look for them: bridge
// vendor and device, subsystem vendor and subsystem device. The table is
// made at build time from platform/kit/suite_cards.txt, which the udev rules
// (70-qv.rules) are made from as well and scripts/bind-vfio.sh reads: the
// probe, the script and the rules take these cards and no others.
#pragma once

#include <cstdint>

namespace qv::kit {

struct SuiteCardId {
  uint16_t vendor, device, subsystem_vendor, subsystem_device;
  const char* family;
};

inline constexpr SuiteCardId kSuiteCards[] = {
#include "platform/kit/suite_cards_table.inc"
};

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
