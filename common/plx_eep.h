// Bridge serial EEPROM: the three-wire EEPROM of the 9050 and 9054 bridges,
// driven by hand through the bridge's control register.
#pragma once

#include <cstdint>

#include "platform/kit/kit_types.h"

namespace qv {

// Byte-addressed read and write of the bridge EEPROM of an opened device.
// startadr is clamped to 0..eeprom_size-2 and byte_no to 1..eeprom_size-start;
// buffer must hold that many bytes. An odd count never touches a byte past
// it; a write keeps the other byte of its last word. 0, or -2 when the
// EEPROM does not become ready. The 54 pair is for 9054 cards.
int16_t read_pci_eep(WDC_DEVICE_HANDLE plx_hndl, uint16_t plx_chip, uint16_t eeprom_size,
                     int16_t startadr, int16_t byte_no, void* buffer);
int16_t write_pci_eep(WDC_DEVICE_HANDLE plx_hndl, uint16_t plx_chip, uint16_t eeprom_size,
                      int16_t startadr, int16_t byte_no, const void* buffer);
int16_t read_pci_eep54(WDC_DEVICE_HANDLE plx_hndl, uint16_t plx_chip, uint16_t eeprom_size,
                       int16_t startadr, int16_t byte_no, void* buffer);
int16_t write_pci_eep54(WDC_DEVICE_HANDLE plx_hndl, uint16_t plx_chip, uint16_t eeprom_size,
                        int16_t startadr, int16_t byte_no, const void* buffer);

// One clock delay of the EEPROM lines (a real delay of about a microsecond).
void EepClockDelay();

}  // namespace qv
