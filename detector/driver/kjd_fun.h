// The KJD device (kind 6): two 16-bit output ports on the I2C bus of its
// MPSSE engine and a 512-byte user EEPROM, through a register image per
// device number. Results as for the kind-5 register functions.
#pragma once

#include <cstdint>

namespace qv {

struct KJDRegData {
  uint16_t reg[2];  // registers 0 and 1
};
static_assert(sizeof(KJDRegData) == 4);

extern KJDRegData kjd_regdata[8];

int KJD_set_register(int dev_num, int reg_no, unsigned short value);
int KJD_set_bit_in_register(int dev_num, int reg_no, int bit_no, unsigned short value);
int KJD_get_register(int dev_num, int reg_no, unsigned short* value);
int KJD_ReadUserEEP(int dev_num, unsigned char* buf, unsigned short start_adr, int called_size,
                    int* BytesRead);
int KJD_WriteUserEEP(int dev_num, unsigned char* buf, unsigned short start_adr, int size);
int KJD_get_data(int dev_num, int from, KJDRegData* data);
int KJD_set_data(int dev_num, int to, KJDRegData data);

}  // namespace qv
