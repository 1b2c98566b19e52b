// The EEPROM access code of the installation: the number that unlocks writes
// to the module EEPROMs of every driver and the program adjust panels. It is
// a machine setting (HKEY_LOCAL_MACHINE "Software\QV", REG_DWORD
// "EepromAccessCode"); without it the installation's default applies. The
// code is a secret of the service staff: never log or show it.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr uint32_t kEepromAccessCodeDefault = 5927;
inline constexpr const char* kEepromAccessCodeKey = "Software\\QV";
inline constexpr const char* kEepromAccessCodeValue = "EepromAccessCode";

// The configured code, the default when it is absent or unreadable.
uint32_t qv_eeprom_access_code();
// True when code unlocks EEPROM writes; the codes compare as unsigned 16-bit
// numbers, as the drivers' write functions take them.
bool qv_eeprom_access_granted(uint16_t code);

}  // namespace qv
