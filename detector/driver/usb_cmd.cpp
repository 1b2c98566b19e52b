/*
 * Drives switching hardware over two transports chosen by FTDI_Type: a UM232H gets raw bytes on
 * its pins, other chips get framed commands that wait for an answer byte. Port and pin calls hide
 * the difference, ActivateDelay pulses single lines through them, and SetSyncDelay and
 * SetActiveInput record the switch positions in the caller's QVUsbDevice. UM232H reads come from
 * UM232PortVal, the bytes last written, not from the pins. The LED, EEPROM and date functions work
 * independently of this chain.
 */
#include "detector/driver/usb_cmd.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "detector/driver/ftdi_func.h"
#include "platform/rt/rt_time.h"

namespace qv {

// Binary-weighted steps: bit i of the delay code adds 0.5 * 2^i, so codes 0 to 63 cover 0 to 31.5.
const double SyncDel_val[6] = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0};

namespace {

bool Number(int dev_num) { return dev_num >= 0 && dev_num < kFtdiDevices; }
bool Um232h(int dev_num) { return FTDI_Type[dev_num] == kChipUM232H; }

// Sends a command and reads `count` data bytes after the acknowledgement.
int CommandWithData(int dev_num, const unsigned char* payload, int n, unsigned char* data,
                    unsigned long count) {
  const int r = USB_SendCommandString(dev_num, payload, n);
  if (r != 0) return r;
  unsigned long got = 0;
  if (USB_Read(dev_num, data, count, &got) != 0 || got < count) return -3;
  return 0;
}

// A UM232H port byte: written, then read back from the pins.
int WritePortByte(int dev_num, int port_no, uint8_t byte) {
  if (!DeviceOpened(dev_num)) return -1;
  DWORD written = 0;
  const FT_STATUS st = FT_Write(FTDIHandle[dev_num], &byte, 1, &written);
  if (st == FT_OK) {
    Delay(0.001);
    uint8_t pins = 0;
    const FT_STATUS bs = FT_GetBitMode(FTDIHandle[dev_num], &pins);
    // A mismatch returns before UM232PortVal changes, so the stored byte keeps its former value.
    if (written != 1 || bs != FT_OK || pins != byte) return -1;
  }
  UM232PortVal[port_no] = byte;
  return static_cast<int>(st);
}

// An element is switched on and off by separate pulses. A UM232H uses one line and picks the
// direction by port; the other boards use two lines of one port.
struct ElementLine {
  int um_line;        // UM232H line (port 0 on, port 1 off)
  int port, off, on;  // command-string device
};

// Elements 1 to 6 follow the order of SyncDel_val and 8 is the input switch; 7 has no entry and is
// refused.
bool LineOf(int del_no, ElementLine* e) {
  switch (del_no) {
    case 1: *e = {0, 4, 0, 1}; return true;
    case 2: *e = {1, 4, 2, 3}; return true;
    case 3: *e = {2, 4, 4, 5}; return true;
    case 4: *e = {5, 1, 2, 3}; return true;
    case 5: *e = {4, 1, 0, 1}; return true;
    case 6: *e = {3, 4, 6, 7}; return true;
    case 8: *e = {6, 2, 0, 1}; return true;
    default: return false;
  }
}

// Days from 1 March of year 0 of the proleptic Gregorian calendar.
long DaysFromCivil(long y, long m, long d) {
  // January and February count with the year before, which puts the leap day at the end of the
  // March-based year.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset makes 1 January 1970 day 0; 1 January 2011 has era 5 and doe 3958, giving 730485 +
  // 3958 - 719468 = 14975.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(long z, long* y, long* m, long* d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  // Takes out the leap days before dividing: doe 3958 gives (3958 - 2) / 365 = 10.
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

const long kDay0 = DaysFromCivil(2011, 1, 1);

}  // namespace

int USB_SendCommandString(int dev_num, const unsigned char* com_str, int num_bytes) {
  if (num_bytes < 0 || num_bytes > kMaxCommandPayload || (num_bytes > 0 && !com_str))
    return FT_INVALID_PARAMETER;
  if (!Number(dev_num) || !DeviceOpened(dev_num)) return 1;
  // Drops leftovers of an earlier exchange; a stale byte would otherwise be taken for the answer
  // to this frame.
  FT_Purge(FTDIHandle[dev_num], FT_PURGE_RX | FT_PURGE_TX);
  FT_SetTimeouts(FTDIHandle[dev_num], 1000, 1000);
  unsigned char frame[kMaxCommandPayload + 2];
  // The frame is length, payload, then the XOR of both: the single byte 0xA7 goes out as 01 A7 A6.
  frame[0] = static_cast<unsigned char>(num_bytes);
  unsigned char x = frame[0];
  for (int i = 0; i < num_bytes; ++i) {
    frame[1 + i] = com_str[i];
    x ^= com_str[i];
  }
  frame[num_bytes + 1] = x;
  int r = USB_Write(dev_num, frame, static_cast<unsigned long>(num_bytes + 2), nullptr);
  if (r != 0) return r;
  unsigned char answer = 0;
  r = USB_Read(dev_num, &answer, 1, nullptr);
  if (r != 0) return r;
  return answer == 0xAA ? -2 : 0;
}

// ID_str needs room for 6 bytes, five from the board and a terminator, and stays untouched on
// failure.
int USB_GetBoardId(int dev_num, unsigned char* ID_str) {
  const unsigned char cmd = 0xA7;
  unsigned char id[6] = {};
  const int r = CommandWithData(dev_num, &cmd, 1, id, 5);
  if (r != 0) return r;
  id[5] = 0;
  if (ID_str) std::memcpy(ID_str, id, 6);
  return 0;
}

int USB_PortRead(int dev_num, int port_no, unsigned char* port_val) {
  if (!Number(dev_num) || !port_val) return -1;
  if (Um232h(dev_num)) {
    if (port_no < 0 || port_no > 1) return -4;
    *port_val = UM232PortVal[port_no];
    return 0;
  }
  if (port_no < 0 || port_no > 4) return -4;
  const unsigned char cmd = static_cast<unsigned char>(0x55 + 2 * port_no);
  return CommandWithData(dev_num, &cmd, 1, port_val, 1);
}

int USB_PortWrite(int dev_num, int port_no, unsigned char port_val) {
  if (!Number(dev_num)) return -1;
  if (Um232h(dev_num)) {
    if (port_no < 0 || port_no > 1) return -4;
    // Bit 7 selects the port, leaving seven usable lines: value 0x01 goes out as 0x01 for port 0
    // and 0x81 for port 1.
    const uint8_t byte = static_cast<uint8_t>((port_val & 0x7F) | (port_no == 1 ? 0x80 : 0));
    return WritePortByte(dev_num, port_no, byte);
  }
  if (port_no < 0 || port_no > 4) return -4;
  const unsigned char cmd[] = {static_cast<unsigned char>(0x56 + 2 * port_no), port_val};
  return USB_SendCommandString(dev_num, cmd, 2);
}

// On a UM232H the result is the masked bit, not 0 or 1: pin 3 reads as 8 when set.
int USB_PinRead(int dev_num, int port_no, int pin_no, unsigned char* pin_val) {
  if (!Number(dev_num) || !pin_val) return -1;
  if (Um232h(dev_num)) {
    if (port_no < 0 || port_no > 1) return -4;
    if (pin_no < 0 || pin_no > 6) return -5;
    *pin_val = static_cast<unsigned char>(UM232PortVal[port_no] & (1u << pin_no));
    return 0;
  }
  if (port_no < 0 || port_no > 4) return -4;
  if (pin_no < 0 || pin_no > 7) return -5;
  // The high nibble is A to E for ports 0 to 4, the low one is the pin: port 4 pin 2 gives 0xE2.
  const unsigned char cmd[] = {0xA5, static_cast<unsigned char>((port_no + 10) * 16 + pin_no)};
  return CommandWithData(dev_num, cmd, 2, pin_val, 1);
}

int USB_PinWrite(int dev_num, int port_no, int pin_no, unsigned char pin_val) {
  if (!Number(dev_num)) return -1;
  if (Um232h(dev_num)) {
    if (port_no < 0 || port_no > 1) return -4;
    if (pin_no < 0 || pin_no > 6) return -5;
    // Starts from the stored byte so that the other lines and port bit 7 are kept; ActivateDelay's
    // USB_PortWrite just before has put that bit in place.
    uint8_t byte = UM232PortVal[port_no];
    byte = static_cast<uint8_t>(pin_val ? (byte | 1u << pin_no) : (byte & ~(1u << pin_no)));
    return WritePortByte(dev_num, port_no, byte);
  }
  if (port_no < 0 || port_no > 4) return -4;
  if (pin_no < 0 || pin_no > 7) return -5;
  const unsigned char cmd[] = {0xA6, static_cast<unsigned char>((port_no + 10) * 16 + pin_no),
                               static_cast<unsigned char>(pin_val ? 1 : 0)};
  return USB_SendCommandString(dev_num, cmd, 3);
}

// Pulses one line: port cleared, line raised, held, port cleared again. Element 4 on a UM232H gets
// 0x00, 0x20, 0x00 to go on and 0x80, 0xA0, 0x80 to go off.
int ActivateDelay(int dev_num, int del_no, int active) {
  ElementLine e;
  if (!Number(dev_num) || !LineOf(del_no, &e)) return -1;
  int port, line;
  if (Um232h(dev_num)) {
    port = active ? 0 : 1;
    line = e.um_line;
  } else {
    port = e.port;
    line = active ? e.on : e.off;
  }
  const int r = USB_PortWrite(dev_num, port, 0);
  if (r != 0) return r;
  Delay(0.01);
  USB_PinWrite(dev_num, port, line, 1);
  Delay(0.02);
  return USB_PortWrite(dev_num, port, 0);
}

int SetSyncDelay(double* new_delay, QVUsbDevice* dev_info) {
  if (!new_delay || !dev_info) return -1;
  const double d = *new_delay;
  int code = 0;
  // Written as a negation so that NaN also ends in code 0.
  if (!(d > 0.0)) {
    code = 0;
  } else if (d >= kMaxSyncDelay) {
    code = 0x3F;
  } else {
    double rest = d;
    for (int i = 5; i >= 0; --i)
      if (rest >= SyncDel_val[i]) {
        rest -= SyncDel_val[i];
        code |= 1 << i;
      }
    // A remainder rounds up only when the delay is not being lowered: 3.3 leaves code 6 and rest
    // 0.3, so it becomes 3.5 coming from 0 but 3.0 coming from 8.
    if (rest > 0.025 && d >= dev_info->applied_delay && code != 0x3F) ++code;
  }
  double applied = 0.0;
  int r = 0;
  for (int i = 0; i < 6; ++i) {
    const bool on = (code >> i) & 1;
    r = ActivateDelay(dev_info->dev_num, i + 1, on);
    if (on) applied += SyncDel_val[i];
    if (r != 0) break;
  }
  dev_info->applied_delay = applied;
  // The delay code replaces the low seven bits; bit 7 belongs to SetActiveInput and is kept.
  dev_info->switch_state = (dev_info->switch_state & ~0x7F) | (code & 0x7F);
  *new_delay = applied;
  return r;
}

int SetActiveInput(short active_no, QVUsbDevice* dev_info) {
  if (!dev_info) return -1;
  const int r = ActivateDelay(dev_info->dev_num, 8, active_no != 0);
  if (active_no)
    dev_info->switch_state |= 0x80;
  else
    dev_info->switch_state &= ~0x80;
  return r;
}

// Returns 0 only if the port reads back as written, 1 if the exchange fails, -1 for other device
// kinds.
int SetGrtLed2(int dev_num, int led_state) {
  if (!Number(dev_num) || (QV_FTDI_Type[dev_num] != 5 && QV_FTDI_Type[dev_num] != 6)) return -1;
  if (!DeviceOpened(dev_num)) return 1;
  FT_HANDLE h = FTDIHandle[dev_num];
  const uint8_t value = led_state ? 0xFE : 0xFF;
  uint8_t* out = UsbOutBuf[dev_num];
  // MPSSE command 0x82 sets the high port byte, here with bit 0 as the only output; a nonzero
  // led_state drives it low.
  out[0] = 0x82;
  out[1] = value;
  out[2] = 0x01;
  DWORD written = 0;
  FT_Write(h, out, 3, &written);
  Delay(0.001);
  if (written < 3) return 1;
  out[0] = 0x83;
  written = 0;
  FT_Write(h, out, 1, &written);
  Delay(0.001);
  if (written < 1) return 1;
  Delay(1.0);
  DWORD waiting = 0;
  for (int queries = 0;; ++queries) {
    if (FT_GetQueueStatus(h, &waiting) != FT_OK) return 1;
    if (waiting >= 1 || queries >= 500) break;
    Delay(0.001);
  }
  if (waiting != 1) return 1;
  DWORD got = 0;
  if (FT_Read(h, UsbInpBuf[dev_num], 1, &got) != FT_OK || got != 1) return 1;
  return UsbInpBuf[dev_num][0] == value ? 0 : 1;
}

// size carries the buffer capacity in and the bytes read out. A closed device or null buf gives
// size 0 with result 0, so callers must look at size too.
int ReadUserEEprom(int dev_num, int* size, unsigned char* buf) {
  if (!size || *size <= 0) return -1;
  int area = 0;
  if (dev_num >= 0 && dev_num < kFtdiDevices) {
    DWORD ua = 0;
    if (DeviceOpened(dev_num) && FT_EE_UASize(FTDIHandle[dev_num], &ua) == FT_OK)
      area = static_cast<int>(ua);
  } else if (dev_num >= kFtdiDevices && dev_num < kUsbDeviceNumbers) {
    const auto& hooks = CurrentLaserUnitHooks();
    // Both hooks are required because the read below calls its hook without another test.
    if (hooks.user_area_size && hooks.read_user_eep) area = hooks.user_area_size(dev_num, false);
  }
  if (area <= 0 || !buf) {
    *size = 0;
    return 0;
  }
  const int want = *size < area ? *size : area;
  if (dev_num < kFtdiDevices) {
    DWORD got = 0;
    const FT_STATUS st = FT_EE_UARead(FTDIHandle[dev_num], buf, static_cast<DWORD>(want), &got);
    *size = static_cast<int>(got);
    return static_cast<int>(st);
  }
  int got = 0;
  const int r = CurrentLaserUnitHooks().read_user_eep(dev_num, buf, want, &got);
  *size = got;
  return r;
}

// Unlike in ReadUserEEprom, a missing area or buffer is an error, -1. A size beyond the user area
// is cut to fit.
int WriteUserEEprom(int dev_num, int size, unsigned char* buf) {
  int area = 0;
  if (dev_num >= 0 && dev_num < kFtdiDevices) {
    DWORD ua = 0;
    if (DeviceOpened(dev_num) && FT_EE_UASize(FTDIHandle[dev_num], &ua) == FT_OK)
      area = static_cast<int>(ua);
  } else if (dev_num >= kFtdiDevices && dev_num < kUsbDeviceNumbers) {
    const auto& hooks = CurrentLaserUnitHooks();
    if (hooks.user_area_size && hooks.write_user_eep) area = hooks.user_area_size(dev_num, true);
  }
  const int n = size < area ? size : area;
  if (n <= 0 || !buf) return -1;
  if (dev_num < kFtdiDevices)
    return static_cast<int>(FT_EE_UAWrite(FTDIHandle[dev_num], buf, static_cast<DWORD>(n)));
  return CurrentLaserUnitHooks().write_user_eep(dev_num, buf, n);
}

void prepare_date_str(char* text, short date) {
  if (!text) return;
  long y = 0, m = 0, d = 0;
  CivilFromDays(kDay0 + date, &y, &m, &d);
  // A 16-bit day count stays within the years 1921 to 2100.
  char out[32];
  std::snprintf(out, sizeof out, "%02d.%02d.%04d", static_cast<int>(d), static_cast<int>(m),
                static_cast<int>(y));
  std::memcpy(text, out, 11);
  text[10] = '\0';
}

void prepare_date_val(const char* text, short* date) {
  if (!date) return;
  int day = 1, month = 1, year = 2011;
  // Fields that sscanf does not reach keep their defaults, so null text yields day 0.
  if (text) std::sscanf(text, "%d.%d.%d", &day, &month, &year);
  if (year < 20) year += 2000;
  if (month > 12) month = 1;
  if (day > 31) day = 1;
  // Month 0 or below counts back into earlier years, day 0 into the month before.
  long y = year, m = month - 1;
  // Rounds the division down: month 0 has m = -1, which gives the year before and m = 11,
  // December.
  y += m >= 0 ? m / 12 : -((11 - m) / 12);
  m -= (m >= 0 ? m / 12 : -((11 - m) / 12)) * 12;
  // Counting on from the first of the month lets 31.4 run over to 1 May; 1.3.12 gives 365 + 31 +
  // 29 = 425.
  long days = DaysFromCivil(y, m + 1, 1) + (day - 1) - kDay0;
  // Saturates, since a plain cast to short would wrap distant dates.
  if (days > 32767) days = 32767;
  if (days < -32768) days = -32768;
  *date = static_cast<short>(days);
}

}  // namespace qv
