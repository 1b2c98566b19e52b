/*
 * Looks up the code that unlocks EEPROM writes afresh on each call and compares its low 16 bits
 * with a caller's.
 */
#include "common/qv_access.h"

#include "platform/rt/rt_registry.h"

namespace qv {

uint32_t qv_eeprom_access_code() {
  uint32_t v = 0;
  if (RegReadULong(HKEY_LOCAL_MACHINE, kEepromAccessCodeKey, kEepromAccessCodeValue, &v) == 0)
    return v;
  return kEepromAccessCodeDefault;
}

bool qv_eeprom_access_granted(uint16_t code) {
  return static_cast<uint16_t>(qv_eeprom_access_code()) == code;
}

}  // namespace qv
