// The data record of one slot of the USB accessory device table. It is
// handed to callers whole, so its fields follow each other without gaps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

#pragma pack(push, 1)
struct QVUsbDevice {
  uint8_t dev_kind;        // device kind; 0 for an empty slot
  int16_t state;           // 1 present and free, -1 held by another program, 0 absent
  int16_t opened;          // 1 while connected through the layer
  int32_t dev_num;         // device number of the FTDI device layer
  uint32_t dev_type;       // chip type of the device list
  uint32_t dev_ID;         // vendor << 16 | product
  char ser_no[64];
  char descr[64];
  int16_t eep_valid;       // 1 when user_eep passed its byte-sum check
  uint8_t user_eep[16];    // the user block: bytes 2..3 identity, 6 switch byte, 15 sum
  double applied_delay;    // sync delay last applied to the unit
  int32_t switch_state;    // bits 0..5 the delay elements, bit 7 the active input
  int32_t com_port;        // 0 when the device has none
};
#pragma pack(pop)

static_assert(sizeof(QVUsbDevice) == 179);
static_assert(offsetof(QVUsbDevice, dev_num) == 5);
static_assert(offsetof(QVUsbDevice, ser_no) == 17);
static_assert(offsetof(QVUsbDevice, eep_valid) == 145);
static_assert(offsetof(QVUsbDevice, applied_delay) == 163);
static_assert(offsetof(QVUsbDevice, com_port) == 175);

}  // namespace qv
