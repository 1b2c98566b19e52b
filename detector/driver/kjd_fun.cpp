/*
 * Drives the two 16-bit output ports of a KJD device over I2C and keeps an image of them in
 * kjd_regdata, indexed by device number. KJD_set_register writes the bus first and updates the
 * image once the bus reports 0; register reads hand back the image. With KJD_mode nonzero the
 * register functions work on the image alone and need no device. The same two words can also be
 * kept in the user EEPROM as a five-byte block with a checksum.
 */
#include "detector/driver/kjd_fun.h"

#include "detector/driver/ftdi_func.h"
#include "detector/driver/grt_i2c.h"
#include "detector/driver/qvusb_mode.h"

namespace qv {

KJDRegData kjd_regdata[8] = {};

namespace {

bool Number(int dev_num) { return dev_num >= 0 && dev_num < kFtdiDevices; }
bool Ready(int dev_num) { return QV_FTDI_Type[dev_num] == 6 && DeviceOpened(dev_num); }

}  // namespace

int KJD_set_register(int dev_num, int reg_no, unsigned short value) {
  if (!Number(dev_num) || reg_no < 0 || reg_no > 1) return -1;
  if (!KJD_mode) {
    if (!Ready(dev_num)) return -1;
    // Low byte first: 0x1234 goes out as 0x34, 0x12, with 0x24 or 0x25 selecting the port.
    const uint8_t bytes[] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    const int r = I2cPortWrite(dev_num, static_cast<uint8_t>(0x24 + reg_no), bytes, 2);
    if (r != 0) return r;
  }
  kjd_regdata[dev_num].reg[reg_no] = value;
  return 0;
}

int KJD_set_bit_in_register(int dev_num, int reg_no, int bit_no, unsigned short value) {
  if (!Number(dev_num) || reg_no < 0 || reg_no > 1) return -1;
  // The mask keeps the shift below 32. Bits 16 to 31 fall outside the 16-bit word, so such a call
  // rewrites the word unchanged.
  const uint32_t bit = 1u << (bit_no & 31);
  uint16_t word = kjd_regdata[dev_num].reg[reg_no];
  word = static_cast<uint16_t>(value ? (word | bit) : (word & ~bit));
  return KJD_set_register(dev_num, reg_no, word);
}

int KJD_get_register(int dev_num, int reg_no, unsigned short* value) {
  if (!Number(dev_num) || reg_no < 0 || reg_no > 1 || !value) return -1;
  if (KJD_mode) {
    *value = kjd_regdata[dev_num].reg[reg_no];
    return 0;
  }
  if (!Ready(dev_num)) return -1;
  uint16_t device = 0;
  bool got = false;
  const int r = I2cPortRead(dev_num, static_cast<uint8_t>(0x24 + reg_no), &device, &got);
  // No bit is an input: the answer is always the image.
  if (got) *value = kjd_regdata[dev_num].reg[reg_no];
  return r;
}

int KJD_ReadUserEEP(int dev_num, unsigned char* buf, unsigned short start_adr, int called_size,
                    int* BytesRead) {
  return I2cUserEepRead(dev_num, 6, KJD_mode != 0, buf, start_adr, called_size, BytesRead, 1);
}

int KJD_WriteUserEEP(int dev_num, unsigned char* buf, unsigned short start_adr, int size) {
  return I2cUserEepWrite(dev_num, 6, KJD_mode != 0, buf, start_adr, size);
}

int KJD_get_data(int dev_num, int from, KJDRegData* data) {
  if (!Number(dev_num) || !data) return -1;
  if (KJD_mode || from != 1) {
    if (!KJD_mode && !Ready(dev_num)) return -1;
    *data = kjd_regdata[dev_num];
    return 0;
  }
  if (!Ready(dev_num)) return -1;
  unsigned char block[5] = {};
  int got = 0;
  // The stored block must arrive complete and pass its checksum before data is filled; the image
  // is left alone.
  const int r = KJD_ReadUserEEP(dev_num, block, kDataBlockAddress, 5, &got);
  if (r != 0) return r;
  if (got < 5) return -1003;
  if (test_QV_checksum(5, reinterpret_cast<char*>(block)) != 0) return -1007;
  data->reg[0] = static_cast<uint16_t>(block[0] | block[1] << 8);
  data->reg[1] = static_cast<uint16_t>(block[2] | block[3] << 8);
  return 0;
}

int KJD_set_data(int dev_num, int to, KJDRegData data) {
  if (!Number(dev_num)) return -1;
  if (!KJD_mode && !Ready(dev_num)) return -1;
  if (to == 1) {
    unsigned char block[5] = {static_cast<uint8_t>(data.reg[0]), static_cast<uint8_t>(data.reg[0] >> 8),
                              static_cast<uint8_t>(data.reg[1]), static_cast<uint8_t>(data.reg[1] >> 8), 0};
    prepare_QV_checksum(5, reinterpret_cast<char*>(block));
    return KJD_WriteUserEEP(dev_num, block, kDataBlockAddress, 5);
  }
  kjd_regdata[dev_num] = data;
  int r = 0;
  bool restarted = false;
  // The first negative result sends the loop back to register 0 (i becomes -1, then 0); a second
  // one ends it with that result.
  for (int i = 0; i < 2; ++i) {
    r = KJD_set_register(dev_num, i, data.reg[i]);
    if (r < 0) {
      if (restarted) break;
      restarted = true;
      i = -1;
    }
  }
  return r;
}

}  // namespace qv
