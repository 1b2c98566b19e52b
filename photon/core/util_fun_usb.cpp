/*
 * Answers each call of the USB transport with a constant and leaves its arguments unread, so after
 * the 1 of USB_Open or a block read, handles and buffers still hold what the caller put there.
 */
#include "photon/core/util_fun_usb.h"

namespace qv {

int USB_Count_180_Cards(uint16_t, uint16_t, int32_t*) { return 0; }
int USB_Open(void**, void**, void**, uint16_t, uint16_t, int32_t) { return 1; }
int USB_Close(void**, void**, void**) { return 0; }
int USB_DMAReadBlock(void*, uint32_t, void*, uint32_t, int32_t) { return 1; }
int USB_DMAReadLargeBlock(void*, uint32_t, void*, uint32_t, int32_t) { return 0; }
int USB_DMAWriteBlock(void*, uint32_t, void*, uint32_t, int32_t) { return 1; }
int USB_DMAWriteLargeBlock(void*, uint32_t, void*, uint32_t, int32_t) { return 0; }
int USB_eeprom_read(int16_t, uint16_t, uint16_t, uint8_t*) { return 0; }
int USB_eeprom_write(int16_t, uint16_t, uint16_t, const uint8_t*) { return 0; }

}  // namespace qv
