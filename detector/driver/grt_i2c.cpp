/*
 * Controls a detector device's four 16-bit port registers, its 16-channel DAC and its EEPROM over
 * I2C, which an FTDI USB chip generates in MPSSE mode. Calls go down from registers, DAC channels
 * or EEPROM ranges to bus transactions, then to start, byte and stop primitives, and end in one
 * USB write, with answers collected in the device's input buffer. That buffer is reused by each
 * answer, so a byte must be taken out before the next one is requested. An image in memory keeps
 * the words last set and, when RFZ_mode is on, stands in for the registers and the DAC. On real
 * hardware the device must be open and configured for MPSSE before the bus is used.
 */
#include "detector/driver/grt_i2c.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "detector/driver/ftdi_func.h"
#include "detector/driver/qvusb_mode.h"
#include "platform/rt/rt_time.h"

namespace qv {

// The image per device, zero at start. DAC values and the output bits of the registers are
// reported from here and not from the device, so it must follow each successful write.
GRTRegData grt_regdata[8] = {};

namespace {

// Bits of each register that are inputs: none in 0 and 2, the low four in 1, all sixteen in 3.
// They are sent as 1 in a write and taken from the device in a read.
constexpr uint16_t kInputMask[4] = {0x0000, 0x000F, 0x0000, 0xFFFF};
constexpr int kAnswerPolls = 500;

bool Number(int dev_num) { return dev_num >= 0 && dev_num < kFtdiDevices; }
bool Ready(int dev_num, int kind) {
  // The number is tested first because it guards the table index that follows.
  return Number(dev_num) && QV_FTDI_Type[dev_num] == kind && DeviceOpened(dev_num);
}

// Writes bytes of the device's output buffer; 0, the D2XX status or -1 for a short write.
int Send(int dev_num, const uint8_t* bytes, size_t n) {
  uint8_t* out = UsbOutBuf[dev_num];
  std::memcpy(out, bytes, n);
  DWORD written = 0;
  const FT_STATUS st = FT_Write(FTDIHandle[dev_num], out, static_cast<DWORD>(n), &written);
  // D2XX errors are positive numbers, so callers can tell them from the -1 of a short write or a
  // missing answer.
  if (st != FT_OK) return static_cast<int>(st);
  return written < n ? -1 : 0;
}

// A primitive: one write, then 1 ms.
int Primitive(int dev_num, const uint8_t* bytes, size_t n) {
  if (!Number(dev_num) || !DeviceOpened(dev_num)) return -1;
  const int r = Send(dev_num, bytes, n);
  Delay(0.001);
  return r;
}

// Waits for an answer (500 polls 1 ms apart) and reads all waiting bytes
// into the input buffer; a queue longer than the buffer is refused and purged.
int Answer(int dev_num) {
  FT_HANDLE h = FTDIHandle[dev_num];
  DWORD waiting = 0;
  // The first look comes without a delay, and the 500th empty one gives up, after roughly half a
  // second.
  for (int polls = 0;;) {
    const FT_STATUS st = FT_GetQueueStatus(h, &waiting);
    if (st != FT_OK) return static_cast<int>(st);
    if (waiting >= 1) break;
    if (++polls >= kAnswerPolls) return -1;
    Delay(0.001);
  }
  if (waiting > static_cast<DWORD>(kUsbBufSize)) {
    FT_Purge(h, FT_PURGE_RX);
    return -1;
  }
  DWORD got = 0;
  // The whole queue is read, so that no leftover byte is taken for the answer to the next command.
  const FT_STATUS st = FT_Read(h, UsbInpBuf[dev_num], waiting, &got);
  if (st != FT_OK) return static_cast<int>(st);
  return got == 0 ? -1 : 0;
}

// A write transaction to a port or the DAC: idle, start, address, bytes, stop.
int WriteFrame(int dev_num, uint8_t addr, const uint8_t* bytes, int n) {
  // The first error ends the frame without a stop. The next transaction begins by setting the
  // lines idle, so it does not rely on how this one ended.
  int r;
  if ((r = SetI2CLinesIdle(dev_num)) != 0) return r;
  if ((r = SetI2CStart(dev_num)) != 0) return r;
  if ((r = SendAddrAndCheckACK(dev_num, 0, addr)) != 0) return r;
  for (int i = 0; i < n; ++i)
    if ((r = SendByteAndCheckACK(dev_num, bytes[i])) != 0) return r;
  return SetI2CStop(dev_num);
}

// The register read's bus transfer: two bytes acknowledged, stop, then
// start, address for writing, stop; *word the device's word.
int ReadPort(int dev_num, uint8_t addr, uint16_t* word, bool* got) {
  int r;
  if ((r = SetI2CLinesIdle(dev_num)) != 0) return r;
  if ((r = SetI2CStart(dev_num)) != 0) return r;
  if ((r = SendAddrAndCheckACK(dev_num, 1, addr)) != 0) return r;
  if ((r = ReadByteAndSendACK(dev_num, 1)) != 0) return r;
  // The second read overwrites the input buffer, so the low byte is saved first.
  const uint8_t low = UsbInpBuf[dev_num][0];
  if ((r = ReadByteAndSendACK(dev_num, 1)) != 0) return r;
  const uint8_t high = UsbInpBuf[dev_num][0];
  if ((r = SetI2CStop(dev_num)) != 0) return r;
  *word = static_cast<uint16_t>(low | high << 8);
  *got = true;
  // The word is already delivered here, so an error from this closing sequence can be returned
  // together with *got true. The address result is ignored and the stop is sent in either case.
  if ((r = SetI2CStart(dev_num)) != 0) return r;
  SendAddrAndCheckACK(dev_num, 0, addr);
  return SetI2CStop(dev_num);
}

// Drives one of the bits 13 to 15 of register 1 low and high again with the other two held high.
// With image 0x0003 and pulse bit 0x4000 the words are 0xE003, 0xA003, 0xE003. The image keeps the
// last one, so its top three bits stay set.
int PulseRegister1(int dev_num, uint16_t pulse_bit) {
  const uint16_t r1 = static_cast<uint16_t>(grt_regdata[dev_num].reg[1] | 0xE000);
  int r;
  if ((r = GRT_set_register(dev_num, 1, r1)) != 0) return r;
  if ((r = GRT_set_register(dev_num, 1, static_cast<uint16_t>(r1 & ~pulse_bit))) != 0) return r;
  return GRT_set_register(dev_num, 1, r1);
}

// Lays the image out low byte first: 8 bytes of registers, then 32 of DAC values. These 40 bytes
// leave the last of the 41-byte EEPROM block free for the checksum.
void Encode(const GRTRegData& d, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = static_cast<uint8_t>(d.reg[i]);
    out[2 * i + 1] = static_cast<uint8_t>(d.reg[i] >> 8);
  }
  for (int i = 0; i < 16; ++i) {
    out[8 + 2 * i] = static_cast<uint8_t>(d.dac[i]);
    out[9 + 2 * i] = static_cast<uint8_t>(d.dac[i] >> 8);
  }
}

}  // namespace

int Configure_MPSSE_for_I2C(int dev_num) {
  if (!Number(dev_num) || (QV_FTDI_Type[dev_num] != 5 && QV_FTDI_Type[dev_num] != 6)) return -1;
  FT_HANDLE h = FTDIHandle[dev_num];
  uint8_t* in = UsbInpBuf[dev_num];

  FT_STATUS st = FT_ResetDevice(h);
  Delay(0.001);
  DWORD waiting = 0;
  const FT_STATUS qs = FT_GetQueueStatus(h, &waiting);
  // The statuses are combined with OR, so one test after the set-up calls catches a failure in any
  // of them.
  st |= qs;
  if (st == FT_OK) {
    // Empty the queue through the input buffer.
    while (waiting > 0 && st == FT_OK) {
      const DWORD chunk = waiting < static_cast<DWORD>(kUsbBufSize) ? waiting : kUsbBufSize;
      DWORD got = 0;
      st |= FT_Read(h, in, chunk, &got);
      // A read that succeeds but delivers nothing would otherwise keep the loop going for ever.
      if (got == 0) break;
      waiting -= got;
    }
  }
  st |= FT_SetUSBParameters(h, 65536, 65535);
  st |= FT_SetChars(h, 0, 0, 0, 0);
  st |= FT_SetTimeouts(h, 5000, 5000);
  st |= FT_SetLatencyTimer(h, 16);
  // The bit mode is reset before MPSSE is chosen, so the engine starts from a known state.
  st |= FT_SetBitMode(h, 0x00, FT_BITMODE_RESET);
  st |= FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE);
  if (st != FT_OK) return static_cast<int>(st);

  // Synchronise on the echo of a bad command.
  const uint8_t bad = 0xAA;
  DWORD written = 0;
  FT_Write(h, &bad, 1, &written);
  Delay(0.005);
  if (written < 1) return 1;
  int polls = 0;
  bool failed = false;
  for (;;) {
    if (FT_GetQueueStatus(h, &waiting) != FT_OK) {
      failed = true;
      break;
    }
    // The echo is two bytes long, 0xFA followed by the bad command itself, so a single waiting
    // byte is not enough.
    if (waiting >= 2) break;
    Delay(0.001);
    if (++polls >= kAnswerPolls) break;
  }
  if (failed || polls >= kAnswerPolls || waiting >= static_cast<DWORD>(kUsbBufSize)) return 1;
  DWORD got = 0;
  if (FT_Read(h, in, waiting, &got) != FT_OK) return 1;
  bool echo = false;
  // The whole answer is searched, as other bytes may stand before the echo. The bound i + 1 < got
  // also covers an answer of 0 or 1 byte.
  for (DWORD i = 0; i + 1 < got; ++i)
    if (in[i] == 0xFA && in[i + 1] == 0xAA) echo = true;
  if (!echo) return 1;

  const uint8_t clocks[] = {0x8A, 0x97, 0x8D};
  Send(dev_num, clocks, sizeof clocks);
  Delay(0.001);
  const uint8_t pins[] = {0x80, 0xFF, 0xFB, 0x82, 0xFF, 0x01, 0x86, 0x95, 0x00};
  Send(dev_num, pins, sizeof pins);
  Delay(0.02);
  Delay(0.001);
  const uint8_t loopback_off = 0x85;
  // The function's result is that of this last write.
  const int r = Send(dev_num, &loopback_off, 1);
  Delay(0.03);
  Delay(0.001);
  return r;
}

// Also brings the bus back to a known state at the start of each transaction, including after one
// that was broken off.
int SetI2CLinesIdle(int dev_num) {
  static const uint8_t kIdle[] = {0x80, 0xFF, 0xFB, 0x82, 0xFF, 0x01};
  return Primitive(dev_num, kIdle, sizeof kIdle);
}

int SetI2CStart(int dev_num) {
  // Two line states of 3 bytes, each sent four times to hold it longer, and one closing command: 2
  // * 4 * 3 + 3 = 27 bytes.
  uint8_t b[27];
  size_t n = 0;
  for (uint8_t low : {0xFD, 0xFC})
    for (int i = 0; i < 4; ++i) {
      b[n++] = 0x80;
      b[n++] = low;
      b[n++] = 0xFB;
    }
  b[n++] = 0x82;
  b[n++] = 0xFE;
  b[n++] = 0x01;
  return Primitive(dev_num, b, n);
}

int SetI2CStop(int dev_num) {
  // Goes through the start's line states in reverse and ends in the idle one: 3 * 4 * 3 + 3 = 39
  // bytes.
  uint8_t b[39];
  size_t n = 0;
  for (uint8_t low : {0xFC, 0xFD, 0xFF})
    for (int i = 0; i < 4; ++i) {
      b[n++] = 0x80;
      b[n++] = low;
      b[n++] = 0xFB;
    }
  b[n++] = 0x82;
  b[n++] = 0xFF;
  b[n++] = 0x01;
  return Primitive(dev_num, b, n);
}

int SendByteAndCheckACK(int dev_num, unsigned char dwDataSend) {
  const uint8_t b[] = {0x11, 0x00, 0x00, dwDataSend, 0x80, 0xFE, 0xF9,
                       0x22, 0x00, 0x87, 0x80, 0xFE, 0xFB};
  int r = Primitive(dev_num, b, sizeof b);
  if (r != 0) return r;
  if ((r = Answer(dev_num)) != 0) return r;
  // The acknowledge is bit 0 of the answer. A device acknowledges by pulling the data line low, so
  // a 1 means that nobody accepted the byte.
  return (UsbInpBuf[dev_num][0] & 1) ? -1 : 0;
}

int SendAddrAndCheckACK(int dev_num, int read, unsigned char AddrSend) {
  // The 7-bit address moves up one place and the lowest bit gives the direction: 0x24 becomes 0x48
  // for writing and 0x49 for reading.
  const uint8_t byte = read ? static_cast<uint8_t>(AddrSend << 1 | 1)
                            : static_cast<uint8_t>((AddrSend << 1) & 0xFE);
  return SendByteAndCheckACK(dev_num, byte);
}

// On success the byte is in the first place of the device's input buffer, where the caller must
// fetch it before any further bus call. The acknowledge is a data line held low, hence 0x00 for
// yes and 0xFF for no.
int ReadByteAndSendACK(int dev_num, int send_ack) {
  const uint8_t b[] = {0x80, 0xFE, 0xF9, 0x24, 0x00, 0x00, 0x80, 0xFE,
                       0xFB, 0x13, 0x00, static_cast<uint8_t>(send_ack ? 0x00 : 0xFF),
                       0x80, 0xFE, 0xF9, 0x87};
  const int r = Primitive(dev_num, b, sizeof b);
  if (r != 0) return r;
  return Answer(dev_num);
}

int GRT_set_register(int dev_num, int reg_no, unsigned short value) {
  if (!Number(dev_num) || reg_no < 0 || reg_no > 3) return -1;
  if (RFZ_mode) {
    grt_regdata[dev_num].reg[reg_no] = value;
    return 0;
  }
  if (!Ready(dev_num, 5)) return -1;
  // Input bits go out as 1, but the image below stores the caller's value without them.
  const uint16_t w = static_cast<uint16_t>(value | kInputMask[reg_no]);
  const uint8_t bytes[] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
  const int r = WriteFrame(dev_num, static_cast<uint8_t>(0x24 + reg_no), bytes, 2);
  if (r != 0) return r;
  // Reached after a complete transfer, so a failed write leaves the image at the former word.
  grt_regdata[dev_num].reg[reg_no] = value;
  return 0;
}

int GRT_set_bit_in_register(int dev_num, int reg_no, int bit_no, unsigned short value) {
  if (!Number(dev_num) || reg_no < 0 || reg_no > 3) return -1;
  // The mask keeps the shift defined for any bit_no. Bits 16 to 31 fall outside the 16-bit word,
  // so such a call sends the register again unchanged.
  const uint32_t bit = 1u << (bit_no & 31);
  // The starting word comes from the image, so the present levels of the input pins are not
  // written back as outputs.
  uint16_t word = grt_regdata[dev_num].reg[reg_no];
  word = static_cast<uint16_t>(value ? (word | bit) : (word & ~bit));
  const int r = GRT_set_register(dev_num, reg_no, word);
  if (r != 0) return r;
  grt_regdata[dev_num].reg[reg_no] = word;
  return 0;
}

int GRT_get_register(int dev_num, int reg_no, unsigned short* value) {
  if (!Number(dev_num) || reg_no < 0 || reg_no > 3 || !value) return -1;
  const uint16_t image = grt_regdata[dev_num].reg[reg_no];
  if (!RFZ_mode && !Ready(dev_num, 5)) return -1;
  const uint16_t mask = kInputMask[reg_no];
  // Registers without inputs are answered from the image with no bus traffic, though outside
  // RFZ_mode the device must still be ready.
  if (RFZ_mode || mask == 0) {
    *value = image;
    return 0;
  }
  uint16_t device = 0;
  bool got = false;
  const int r = ReadPort(dev_num, static_cast<uint8_t>(0x24 + reg_no), &device, &got);
  // Inputs come from the device and the rest from the image. For register 1, device word 0xFF35
  // and image 0xE000 give 0xE005. The value is delivered as soon as the word arrived, even if r
  // reports a later error.
  if (got) *value = static_cast<uint16_t>((device & mask) | (image & ~mask));
  return r;
}

int GRT_set_dac_chan(int dev_num, unsigned char chan_no, unsigned short value) {
  if (!Number(dev_num) || chan_no > 15) return -1;
  if (RFZ_mode) {
    grt_regdata[dev_num].dac[chan_no] = value;
    return 0;
  }
  if (!Ready(dev_num, 5)) return -1;
  // The 12-bit value is split into two groups of six bits: 0xABC is sent as 0xEA (0xC0 with 0x2A)
  // and 0xF0 (0x3C shifted by 2).
  const uint8_t bytes[] = {chan_no, static_cast<uint8_t>(0xC0 | ((value >> 6) & 0x3F)),
                           static_cast<uint8_t>((value & 0x3F) << 2)};
  int r = WriteFrame(dev_num, 0x54, bytes, 3);
  if (r != 0) return r;
  // The pulse must follow the transfer, and the image takes the value after both have succeeded.
  if ((r = PulseRegister1(dev_num, 0x4000)) != 0) return r;
  grt_regdata[dev_num].dac[chan_no] = value;
  return 0;
}

int GRT_set_dac_voltage(int dev_num, int chan_no, double* value) {
  if (!Number(dev_num) || chan_no < 0 || chan_no > 15 || !value) return -1;
  // Channels 0 to 3 span 10 V, the others 5 V.
  const double fs = chan_no < 4 ? 10.0 : 5.0;
  double v = *value;
  if (!(v > 0.0)) v = 0.0;  // below 0 V (or not a number) sets 0
  if (v > fs) v = fs;
  // On channel 0, 2.5 V gives 1023.75, rounded to code 1024. The caller's value is then replaced
  // by what the image holds, here about 2.5006 V; after a failed write that is the former setting.
  long code = std::lround(v * 4095.0 / fs);
  if (code > 4095) code = 4095;
  const int r = GRT_set_dac_chan(dev_num, static_cast<unsigned char>(chan_no),
                                 static_cast<unsigned short>(code));
  *value = grt_regdata[dev_num].dac[chan_no] * fs / 4095.0;
  return r;
}

int GRT_get_dac_chan(int dev_num, int chan_no, unsigned short* value) {
  // The answer comes from the image alone, so the device need not be open.
  if (!Number(dev_num) || chan_no < 0 || chan_no > 15 || !value) return -1;
  *value = grt_regdata[dev_num].dac[chan_no];
  return 0;
}

int GRT_clear_all_dacs(int dev_num) {
  if (!Number(dev_num)) return -1;
  if (!RFZ_mode) {
    if (!Ready(dev_num, 5)) return -1;
    // One pulse on bit 13 of register 1 serves all channels, with no DAC transfer. The image is
    // zeroed after it succeeds.
    const int r = PulseRegister1(dev_num, 0x2000);
    if (r != 0) return r;
  }
  std::memset(grt_regdata[dev_num].dac, 0, sizeof grt_regdata[dev_num].dac);
  return 0;
}

int read_i2c_bytes(int dev_num, unsigned short adr, int count, unsigned char* buf) {
  if (count < 1 || !buf) return -1;
  // The ninth address bit travels in the device address and the low eight in the next byte:
  // address 300 uses device 0x51 and byte 44. A transfer must therefore not run across 256; the
  // callers split it.
  const uint8_t addr = static_cast<uint8_t>(0x50 | (adr >= 256 ? 1 : 0));
  int r;
  if ((r = SetI2CLinesIdle(dev_num)) != 0) return r;
  if ((r = SetI2CStart(dev_num)) != 0) return r;
  if ((r = SendAddrAndCheckACK(dev_num, 0, addr)) != 0) return r;
  if ((r = SendByteAndCheckACK(dev_num, static_cast<uint8_t>(adr))) != 0) return r;
  // The write phase sets the EEPROM's address and sends no data, so nothing is stored. A new start
  // without a stop then turns the bus round for reading.
  if ((r = SetI2CLinesIdle(dev_num)) != 0) return r;
  if ((r = SetI2CStart(dev_num)) != 0) return r;
  if ((r = SendAddrAndCheckACK(dev_num, 1, addr)) != 0) return r;
  for (int i = 0; i < count; ++i) {
    // Every byte but the last is acknowledged; the missing acknowledge tells the EEPROM to stop
    // sending, so that the stop can follow.
    if ((r = ReadByteAndSendACK(dev_num, i + 1 < count)) != 0) return r;
    buf[i] = UsbInpBuf[dev_num][0];
  }
  return SetI2CStop(dev_num);
}

// Sends all bytes in one write cycle, so the range has to lie within one EEPROM page.
// I2cUserEepWrite takes care of that.
int write_i2c_bytes(int dev_num, unsigned short adr, int count, unsigned char* buf) {
  if (count < 1 || !buf) return -1;
  const uint8_t addr = static_cast<uint8_t>(0x50 | (adr > 255 ? 1 : 0));
  int r;
  if ((r = SetI2CLinesIdle(dev_num)) != 0) return r;
  if ((r = SetI2CStart(dev_num)) != 0) return r;
  if ((r = SendAddrAndCheckACK(dev_num, 0, addr)) != 0) return r;
  if ((r = SendByteAndCheckACK(dev_num, static_cast<uint8_t>(adr))) != 0) return r;
  for (int i = 0; i < count; ++i)
    if ((r = SendByteAndCheckACK(dev_num, buf[i])) != 0) return r;
  if ((r = SetI2CStop(dev_num)) != 0) return r;
  Delay(0.01);  // write cycle
  return 0;
}

int I2cUserEepRead(int dev_num, int kind, bool simulation, unsigned char* buf,
                   unsigned short start_adr, int called_size, int* BytesRead,
                   int open_when_closed) {
  if (!Number(dev_num)) return -1;
  if (called_size <= 0 || static_cast<int>(start_adr) + called_size > kUserEepSize) return -4;
  // The range is checked before this, so simulation refuses the same addresses as hardware. buf
  // and *BytesRead stay untouched.
  if (simulation) return 0;
  if (QV_FTDI_Type[dev_num] != kind || !buf) return -1;
  bool opened_here = false;
  if (!DeviceOpened(dev_num)) {
    if (!open_when_closed) return -1;
    const int r = OpenDevice(dev_num, 1);
    if (r != 0) {
      // A failed opening can still leave the device open, and this closes it again.
      if (DeviceOpened(dev_num)) CloseDevice(dev_num);
      return r;
    }
    opened_here = true;
  }
  int bytes = 0;
  int r;
  const int end = start_adr + called_size - 1;
  // Split at 256, where the device address changes. Start 200 with 100 bytes reads 56 bytes, then
  // 44 from address 256. If the second part fails, *BytesRead reports 56.
  if (start_adr < 256 && end >= 256) {
    const int first = 256 - start_adr;
    r = read_i2c_bytes(dev_num, start_adr, first, buf);
    if (r == 0) {
      bytes = first;
      r = read_i2c_bytes(dev_num, 256, called_size - first, buf + first);
      if (r == 0) bytes = called_size;
    }
  } else {
    r = read_i2c_bytes(dev_num, start_adr, called_size, buf);
    if (r == 0) bytes = called_size;
  }
  if (BytesRead) *BytesRead = bytes;
  // A device that was open before the call stays open.
  if (opened_here) CloseDevice(dev_num);
  return r;
}

int I2cUserEepWrite(int dev_num, int kind, bool simulation, unsigned char* buf,
                    unsigned short start_adr, int size) {
  if (!Number(dev_num)) return -1;
  if (size <= 0 || static_cast<int>(start_adr) + size > kUserEepSize) return -4;
  if (simulation) return 0;
  // Unlike the read, a write does not open a closed device.
  if (!Ready(dev_num, kind) || !buf) return -1;
  int adr = start_adr, done = 0, r;
  // Single bytes lead up to the next multiple of 16, so the blocks that follow stay within one
  // page and never cross 256. Address 20 with 40 bytes gives 12 single bytes, one block at 32 and
  // 12 single bytes from 48. An error leaves the bytes already written in place.
  const int head = std::min((16 - adr % 16) % 16, size);
  for (; done < head; ++done, ++adr)
    if ((r = write_i2c_bytes(dev_num, static_cast<unsigned short>(adr), 1, buf + done)) != 0)
      return r;
  for (; size - done >= 16; done += 16, adr += 16)
    if ((r = write_i2c_bytes(dev_num, static_cast<unsigned short>(adr), 16, buf + done)) != 0)
      return r;
  for (; done < size; ++done, ++adr)
    if ((r = write_i2c_bytes(dev_num, static_cast<unsigned short>(adr), 1, buf + done)) != 0)
      return r;
  return 0;
}

int GRT_ReadUserEEP(int dev_num, unsigned char* buf, unsigned short start_adr, int called_size,
                    int* BytesRead, int force_read) {
  // In RFZ_mode the result is 0 with the buffer unchanged.
  return I2cUserEepRead(dev_num, 5, RFZ_mode != 0, buf, start_adr, called_size, BytesRead,
                        force_read);
}

int GRT_WriteUserEEP(int dev_num, unsigned char* buf, unsigned short start_adr, int size) {
  return I2cUserEepWrite(dev_num, 5, RFZ_mode != 0, buf, start_adr, size);
}

int GRT_get_data(int dev_num, int from, GRTRegData* data) {
  if (!Number(dev_num) || !data) return -1;
  if (RFZ_mode || from != 1) {
    if (!RFZ_mode && !Ready(dev_num, 5)) return -1;
    *data = grt_regdata[dev_num];
    return 0;
  }
  if (!Ready(dev_num, 5)) return -1;
  unsigned char block[41] = {};
  int got = 0;
  // The last argument 0 means that a closed device is not opened for this.
  const int r = GRT_ReadUserEEP(dev_num, block, kDataBlockAddress, 41, &got, 0);
  if (r != 0) return r;
  if (got < 41) return -1003;
  // The block is checked before *data is touched, so a bad one leaves the caller's record as it
  // was.
  if (test_QV_checksum(41, reinterpret_cast<char*>(block)) != 0) return -1007;
  for (int i = 0; i < 4; ++i) data->reg[i] = static_cast<uint16_t>(block[2 * i] | block[2 * i + 1] << 8);
  for (int i = 0; i < 16; ++i)
    data->dac[i] = static_cast<uint16_t>((block[8 + 2 * i] | block[9 + 2 * i] << 8) & 0x0FFF);
  return 0;
}

int GRT_set_data(int dev_num, int to, GRTRegData data) {
  if (!Number(dev_num)) return -1;
  if (!RFZ_mode && !Ready(dev_num, 5)) return -1;
  // Storing to the EEPROM changes neither the image nor the outputs.
  if (to == 1) {
    unsigned char block[41] = {};
    Encode(data, block);
    prepare_QV_checksum(41, reinterpret_cast<char*>(block));
    return GRT_WriteUserEEP(dev_num, block, kDataBlockAddress, 41);
  }
  grt_regdata[dev_num] = data;
  int r = 0;
  bool restarted = false;
  for (int i = 0; i < 4; ++i) {
    r = GRT_set_register(dev_num, i, data.reg[i]);
    if (r < 0) {
      // The first negative result starts the registers again from 0, as i goes from -1 to 0 at the
      // next step; a second one ends the loop.
      if (restarted) break;
      restarted = true;
      i = -1;
      continue;
    }
    // The read-back goes into the local copy, so the caller's record does not change.
    r = GRT_get_register(dev_num, i, &data.reg[i]);
  }
  restarted = false;
  // Channels 0 to 11 are sent; 12 to 15 are stored in the image alone. As with the registers, one
  // restart from channel 0 is allowed, and the second failure is returned.
  for (int ch = 0; ch < 12; ++ch) {
    r = GRT_set_dac_chan(dev_num, static_cast<unsigned char>(ch),
                         static_cast<unsigned short>(data.dac[ch] & 0x0FFF));
    if (r < 0) {
      if (restarted) return r;
      restarted = true;
      ch = -1;
    }
  }
  return r;
}

int test_QV_checksum(int size, const char* buf) {
  if (size <= 0 || !buf) return 1;
  // The sum is kept to 8 bits and includes the checksum byte, which prepare_QV_checksum chose to
  // bring the total to 0x55.
  uint8_t sum = 0;
  for (int i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(buf[i]));
  return sum == 0x55 ? 0 : 1;
}

void prepare_QV_checksum(int size, char* buf) {
  if (size <= 0 || !buf) return;
  uint8_t sum = 0;
  for (int i = 0; i < size - 1; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(buf[i]));
  // The subtraction wraps at 8 bits: a sum of 0x30 stores 0x25, and 0x60 stores 0xF5, since 0x60 +
  // 0xF5 ends in 0x55.
  buf[size - 1] = static_cast<char>(static_cast<uint8_t>(0x55 - sum));
}

}  // namespace qv

namespace qv {

// Opens the frame write to other source files. The device type is not tested here; the primitives
// below refuse a bad number or a closed device with -1.
int I2cPortWrite(int dev_num, uint8_t addr, const uint8_t* bytes, int n) {
  return WriteFrame(dev_num, addr, bytes, n);
}

// As in ReadPort, *got is set to true but never to false, so the caller must clear it first.
int I2cPortRead(int dev_num, uint8_t addr, uint16_t* word, bool* got) {
  return ReadPort(dev_num, addr, word, got);
}

}  // namespace qv
