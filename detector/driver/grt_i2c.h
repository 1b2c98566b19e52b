// I2C over the MPSSE engine of kind-5 and kind-6 FTDI devices, and the USB
// detector-control module's registers, DAC channels and user EEPROM on that
// bus, through a register image per device number.
//
// Results: 0 success; -1 a device number out of 0..7, a register or channel
// out of range, a device of another kind or not open, a NACK or an answer
// that did not come; a D2XX status when a call fails; -4 an EEPROM range;
// -1003 a short and -1007 a bad data block.
#pragma once

#include <cstdint>

namespace qv {

struct GRTRegData {
  uint16_t reg[4];   // registers 0..3
  uint16_t dac[16];  // DAC channels 0..15, 12-bit codes
};
static_assert(sizeof(GRTRegData) == 40);

extern GRTRegData grt_regdata[8];

constexpr int kUserEepSize = 512;
constexpr unsigned short kDataBlockAddress = 128;

int Configure_MPSSE_for_I2C(int dev_num);
int SetI2CLinesIdle(int dev_num);
int SetI2CStart(int dev_num);
int SetI2CStop(int dev_num);
int SendByteAndCheckACK(int dev_num, unsigned char dwDataSend);
int SendAddrAndCheckACK(int dev_num, int read, unsigned char AddrSend);
int ReadByteAndSendACK(int dev_num, int send_ack);

int GRT_set_register(int dev_num, int reg_no, unsigned short value);
int GRT_set_bit_in_register(int dev_num, int reg_no, int bit_no, unsigned short value);
int GRT_get_register(int dev_num, int reg_no, unsigned short* value);
int GRT_set_dac_chan(int dev_num, unsigned char chan_no, unsigned short value);
int GRT_set_dac_voltage(int dev_num, int chan_no, double* value);
int GRT_get_dac_chan(int dev_num, int chan_no, unsigned short* value);
int GRT_clear_all_dacs(int dev_num);
int GRT_ReadUserEEP(int dev_num, unsigned char* buf, unsigned short start_adr, int called_size,
                    int* BytesRead, int force_read);
int GRT_WriteUserEEP(int dev_num, unsigned char* buf, unsigned short start_adr, int size);
int read_i2c_bytes(int dev_num, unsigned short adr, int count, unsigned char* buf);
int write_i2c_bytes(int dev_num, unsigned short adr, int count, unsigned char* buf);
int GRT_get_data(int dev_num, int from, GRTRegData* data);
int GRT_set_data(int dev_num, int to, GRTRegData data);

int test_QV_checksum(int size, const char* buf);
void prepare_QV_checksum(int size, char* buf);

// The user-EEPROM transfers shared by kinds 5 and 6. open_when_closed: 0
// refuses a closed device, otherwise it is opened (fast) and closed around
// the read.
int I2cUserEepRead(int dev_num, int kind, bool simulation, unsigned char* buf,
                   unsigned short start_adr, int called_size, int* BytesRead,
                   int open_when_closed);
// A port's bus transfers: idle, start, address, bytes, stop; and the
// register read (*got once the word came, before its closing address).
int I2cPortWrite(int dev_num, uint8_t addr, const uint8_t* bytes, int n);
int I2cPortRead(int dev_num, uint8_t addr, uint16_t* word, bool* got);
int I2cUserEepWrite(int dev_num, int kind, bool simulation, unsigned char* buf,
                    unsigned short start_adr, int size);

}  // namespace qv
