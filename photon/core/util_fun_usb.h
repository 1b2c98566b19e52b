// USB transport of the family's USB module. This build has none: every
// function answers a fixed result and touches nothing, so the USB module is
// never listed and its paths report what the rest of the driver expects.
#pragma once

#include <cstdint>

namespace qv {

// Number of USB modules found: always 0.
int USB_Count_180_Cards(uint16_t vendor_id, uint16_t product_id, int32_t* card_list);
// 1 (the call sites treat it as opened; nothing is opened).
int USB_Open(void** dev, void** mem, void** stream, uint16_t vendor_id, uint16_t product_id,
             int32_t card_no);
int USB_Close(void** dev, void** mem, void** stream);  // 0
int USB_DMAReadBlock(void* mem, uint32_t address, void* buffer, uint32_t bytes,
                     int32_t flags);  // 1
int USB_DMAReadLargeBlock(void* mem, uint32_t address, void* buffer, uint32_t bytes,
                          int32_t flags);  // 0
int USB_DMAWriteBlock(void* mem, uint32_t address, void* buffer, uint32_t bytes,
                      int32_t flags);  // 1
int USB_DMAWriteLargeBlock(void* mem, uint32_t address, void* buffer, uint32_t bytes,
                           int32_t flags);                                                      // 0
int USB_eeprom_read(int16_t mod_no, uint16_t address, uint16_t count, uint8_t* buffer);         // 0
int USB_eeprom_write(int16_t mod_no, uint16_t address, uint16_t count, const uint8_t* buffer);  // 0

}  // namespace qv
