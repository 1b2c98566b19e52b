/*
 * Talks to the laser units on their virtual COM ports. GetArduinoDevices finds the boards, asks
 * each for its identification text and leaves the unit to use in ard_dev_no; the EEPROM calls
 * refuse other device numbers, so it has to run first. Commands pass from CommandWithBlock through
 * send_cmd_to_ARD and send_param_to_ARD down to send_byte_to_ARD, which checks the echo of each
 * byte. ard_state is shared by all these steps and holds the last record read, so its contents
 * count only until the next exchange. The FTDI device layer gets in through the Hook functions and
 * keeps the COM_opened marks.
 */
#include "detector/driver/ard_link.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/util_fun.h"
#include "detector/driver/fxr_fun.h"
#include "detector/driver/grt_i2c.h"
#include "detector/driver/qv_usb_fun.h"
#include "platform/rt/rt_time.h"
#include "platform/serial/serial.h"

namespace qv {

int ard_dev_no = -1;
uint8_t ard_state[6] = {};
int RS232Error = 0;
int set_relay_in_progress = 0;

namespace {

constexpr const char* kBoardName = "Arduino Leonardo";
constexpr long kBaud = 19200;
constexpr int kQueue = 512;
constexpr double kPortTimeout = 2.0;
constexpr double kQueueWait = 3.0;
constexpr double kRecordWait = 1.0;
constexpr double kReplyWait = 3.0;
constexpr double kDataWait = 5.0;
constexpr double kFrameGap = 0.003;
constexpr double kPresenceDelay = 6.0;

double g_larger_since = -1.0;  // first time the presence test saw more boards

int OpenPort(int port) { return OpenComConfig(port, "", kBaud, 0, 8, 1, kQueue, kQueue); }

// Reads away input in chunks of up to 64 bytes. The 64 rounds cap it at 4096 bytes, so a unit that
// keeps sending cannot hold the caller here; a queue or read error ends it early.
void DiscardInput(int port) {
  char scratch[64];
  for (int guard = 0; guard < 64; ++guard) {
    const int n = GetInQLen(port);
    if (n <= 0) return;
    if (ComRd(port, scratch, std::min<int>(n, sizeof scratch)) <= 0) return;
  }
}

void Debug(const char* what, unsigned char cmd) {
  if (!QV_show_debug_msg) return;
  std::printf("Send %s '%c'(0x%02x) - ARD_state: id %02x, state %02x, cmd %02x, err %02x, chsum %02x\n", what,
              std::isprint(cmd) ? cmd : '.', cmd, ard_state[0], ard_state[1], ard_state[3], ard_state[4],
              ard_state[5]);
}

// The low four bits of record byte 1. The code below takes 0 as idle, 1 as a parameter block that
// may be repeated and 2 as a block accepted.
int State() { return ard_state[1] & 0x0F; }

// The bytes of a frame, each with its echo, then the frame gap.
int SendFrame(int port, const uint8_t* bytes, int n) {
  // The first byte that fails ends the frame at once, without the check byte or the gap, so the
  // caller has to bring the unit back in step.
  for (int i = 0; i < n; ++i) {
    const int r = send_byte_to_ARD(port, bytes[i]);
    if (r != 0) return r;
  }
  FlushOutQ(port);
  Delay(kFrameGap);
  return 0;
}

// Gives the check byte that brings the whole frame to 0x55 modulo 256. For 0x55 0x11 the sum is
// 0x66, and 0x55 - 0x66 wraps to 0xEF; adding the three bytes gives 0x155, whose low byte is 0x55.
uint8_t SumFor(const uint8_t* bytes, int n) {
  uint8_t sum = 0;
  for (int i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(0x55 - sum);
}

// A negative queue length is the port's own error and is passed on unchanged.
int wait_output_sent(int port) {
  const double t0 = Timer();
  for (;;) {
    const int n = GetOutQLen(port);
    if (n < 0) return n;
    if (n == 0) return 0;
    if (Timer() - t0 > kQueueWait) return kArdTimeout;
    Delay(0.001);
  }
}

// Collects want bytes into buf as they arrive, within seconds.
int Collect(int port, uint8_t* buf, int want, double seconds, int* got) {
  *got = 0;
  // The time runs for the whole block, not for each byte, and is looked at only when the queue is
  // empty, so bytes already waiting are still taken after it. On failure *got tells how many bytes
  // at the start of buf are valid. A want of 0 succeeds at once.
  const double t0 = Timer();
  while (*got < want) {
    const int n = GetInQLen(port);
    if (n < 0) return n;
    if (n > 0) {
      const int k = ComRd(port, reinterpret_cast<char*>(buf + *got), std::min(n, want - *got));
      if (k < 0) return k;
      if (k == 0) return kArdShortData;
      *got += k;
      continue;
    }
    if (Timer() - t0 > seconds) return kArdTimeout;
    Delay(0.001);
  }
  return 0;
}

// ard_state is overwritten even when the record is short or its sum is wrong, with zeros for the
// bytes that did not come. State() can then read as idle, so callers must test the return value
// first.
int read_state_record(int port) {
  uint8_t rec[6] = {};
  int got = 0;
  const int r = Collect(port, rec, 6, kRecordWait, &got);
  std::memcpy(ard_state, rec, sizeof rec);
  if (r != 0) return r;
  if (test_QV_checksum(6, reinterpret_cast<const char*>(rec)) != 0) return kArdBadRecord;
  return 0;
}

// The port and checks of an EEPROM access: 0 with *port, or the error.
int EepromPort(int dev_num, int* port) {
  // With no unit found ard_dev_no is -1, and a dev_num of -1 would match it; the range test stops
  // that before the tables are indexed.
  if (dev_num != ard_dev_no || dev_num < kFtdiDevices || dev_num >= kUsbDeviceNumbers) return kArdNotWritten;
  *port = ARD_COM_ports[dev_num - kFtdiDevices];
  // Opening goes through OpenDevice rather than HookOpen, because OpenDevice is what sets
  // COM_opened.
  if (!COM_opened[dev_num - kFtdiDevices] && OpenDevice(dev_num, 0) != 0) return kArdEchoMismatch;
  FlushInQ(*port);
  FlushOutQ(*port);
  return 0;
}

// Command and parameter block, repeated once while the unit stays idle; 0
// when it accepted the block (state 2).
int CommandWithBlock(int port, unsigned char cmd, const char* first, int first_len, const char* second,
                     int second_len, const unsigned char* third, int third_len) {
  // send_param_to_ARD can return 0 although the block was not taken, so the outcome is judged by
  // State(). State 0 sends command and block once more; any other state ends the loop, and only 2
  // counts as success.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int r = send_cmd_to_ARD(port, cmd);
    if (r != 0) return r;
    r = send_param_to_ARD(port, cmd, first, first_len, second, second_len, third, third_len);
    if (r < 0) return r;
    if (State() != 0) break;
  }
  return State() == 2 ? 0 : kArdTimeout;
}

bool LaserDevNum(int dev_num) { return dev_num >= kFtdiDevices && dev_num < kUsbDeviceNumbers; }

int HookOpen(int dev_num) {
  const int i = dev_num - kFtdiDevices;
  const int port = ARD_COM_ports[i];
  if (OpenPort(port) < 0) {
    RS232Error = ReturnRS232Err();
    // OpenDevice takes only negative values as failure, so a port error that is not negative
    // becomes -1.
    return RS232Error < 0 ? RS232Error : -1;
  }
  SetComTime(port, kPortTimeout);
  FlushInQ(port);
  FlushOutQ(port);
  // Clears the record of an earlier session, so that no old state is read as this unit's.
  std::memset(ard_state, 0, sizeof ard_state);
  // Type 3 is what GetArduinoDevices gives a board identified as QV with FXR4. Its register copy
  // starts again from defaults at each open.
  if (QV_Arduino_Type[i] == 3) {
    fxr_regdata[i] = FXR4RegData{};
    fxr_regdata[i].reg[3] |= 0x009C;
  }
  return 0;
}

int HookClose(int dev_num) { return CloseCom(ARD_COM_ports[dev_num - kFtdiDevices]); }

// A size of 0 means no user area. A write is offered the area on any type 3 board, a read only on
// the unit in ard_dev_no.
int HookAreaSize(int dev_num, bool for_write) {
  if (!LaserDevNum(dev_num)) return 0;
  if (QV_Arduino_Type[dev_num - kFtdiDevices] != 3) return 0;
  return (for_write || dev_num == ard_dev_no) ? kArdEepromSize : 0;
}

int HookRead(int dev_num, unsigned char* buf, int size, int* bytes_read) {
  return ARD_ReadUserEEP(dev_num, buf, 0, size, bytes_read);
}

int HookWrite(int dev_num, const unsigned char* buf, int size) { return ARD_WriteUserEEP(dev_num, buf, 0, size); }

}  // namespace

// Uses nothing but function addresses, so ftdi_func.cpp can call it while its globals are being
// initialised, whichever file comes first.
LaserUnitHooks ArduinoLinkHooks() {
  LaserUnitHooks h;
  h.open = HookOpen;
  h.close = HookClose;
  h.user_area_size = HookAreaSize;
  h.read_user_eep = HookRead;
  h.write_user_eep = HookWrite;
  return h;
}

// Closes no port. ResetFtdiLayer closes the open devices before it calls this.
void ResetArduinoLink() {
  ard_dev_no = -1;
  std::memset(ard_state, 0, sizeof ard_state);
  RS232Error = 0;
  set_relay_in_progress = 0;
  g_larger_since = -1.0;
}

// Has two results: with a list it returns how many port numbers were stored, at most maxnum;
// without one it returns the first matching port number itself, or 0. A name such as "Arduino
// Leonardo (COM7)" gives 7. Entries without a number from 1 to kMaxComPort after the first "COM"
// are passed over.
int LocateCom(const char* inval, int* list, int maxnum) {
  if (!inval) return 0;
  int count = 0;
  for (const SerialPortEntry& e : ListSerialPorts()) {
    const char* name = e.friendly_name.c_str();
    if (!strIstr(name, inval)) continue;
    const char* com = std::strstr(name, "COM");
    int n = 0;
    if (!com || std::sscanf(com, "COM%d", &n) != 1 || n < 1 || n > kMaxComPort) continue;
    if (!list || maxnum < 1) return n;
    if (count < maxnum) list[count++] = n;
  }
  return count;
}

int reinstall_port(int, const char*) {
  // Disabling and enabling a system device needs root here: no such port.
  return 1;
}

// info must hold kDescrSize bytes, or be null when only the result matters. The port is opened and
// closed here without touching COM_opened, so the unit should not be open through OpenDevice
// meanwhile.
int get_ard_info(int port_no, char* info) {
  char scratch[kDescrSize];
  if (!info) info = scratch;
  int r = OpenPort(port_no);
  if (r == kRs232CannotOpen && reinstall_port(port_no, kBoardName) == 0) r = OpenPort(port_no);
  if (r < 0) {
    RS232Error = ReturnRS232Err();
    std::snprintf(info, kDescrSize, " COM error\n");
    return RS232Error;
  }
  SetComTime(port_no, kPortTimeout);
  FlushInQ(port_no);
  FlushOutQ(port_no);
  DiscardInput(port_no);
  // The unit must be idle before it takes a command: 0x11 asks for its state, and 0x22 with
  // parameter 0 follows if that is not 0.
  r = send_state_cmd_to_ARD(port_no, 0x11, 0);
  if (r == 0 && ard_state[1] != 0) r = send_state_cmd_to_ARD(port_no, 0x22, 0);
  if (r == 0) r = send_cmd_to_ARD(port_no, 'I');
  if (r == 0) {
    Delay(0.005);
    // The text has no length in front, so whatever has arrived after the 5 ms pause is taken as
    // the whole of it, cut to leave room for the terminator. A negative queue length is clamped to
    // 0 and gives an empty text.
    const int waiting = GetInQLen(port_no);
    const int want = std::clamp(waiting, 0, kDescrSize - 1);
    const int got = want > 0 ? ComRd(port_no, info, want) : 0;
    info[got > 0 ? got : 0] = '\0';
    // A complete read, including one of 0 bytes, returns the port's error state; a short or failed
    // read returns what ComRd gave.
    if (got == want)
      r = RS232Error = ReturnRS232Err();
    else
      r = got;
  }
  CloseCom(port_no);
  return r;
}

int GetArduinoDevices(long* num_devs) {
  // The count can exceed the eight boards that get identified, since it is limited only by
  // kArdComPorts.
  num_arduino_devs = LocateCom(kBoardName, ARD_COM_ports, kArdComPorts);
  set_relay_in_progress = 0;
  if (num_devs) *num_devs = num_arduino_devs;
  ard_dev_no = -1;
  std::memset(QV_Arduino_Type, 0, sizeof QV_Arduino_Type);
  // The tables hold eight boards; further ones are listed, not identified.
  const int boards = static_cast<int>(std::min<long>(num_arduino_devs, kFtdiDevices));
  for (int i = 0; i < boards; ++i) {
    char* descr = DeviceDescr[kFtdiDevices + i];
    // Cleared first because get_ard_info leaves the text alone when the state or 'I' command
    // fails; an old description would otherwise identify the board again.
    std::memset(descr, 0, kDescrSize);
    get_ard_info(ARD_COM_ports[i], descr);
    const char* qv = std::strstr(descr, "QV");
    if (qv && strIstr(qv, "FXR4")) {
      // The last match wins: with suitable boards at positions 0 and 2, ard_dev_no ends as 10.
      ard_dev_no = kFtdiDevices + i;
      QV_Arduino_Type[i] = 3;
    } else {
      QV_Arduino_Type[i] = 0xFF;
    }
  }
  return ard_dev_no;
}

// Sends one byte and waits for its echo. If the first read times out, the byte is sent again; if
// it gives a different byte, that is dropped as a stray and the next one is tried without
// resending, since the unit would then get the byte twice.
int send_byte_to_ARD(int port_no, unsigned char data) {
  FlushOutQ(port_no);
  const int w = ComWrtByte(port_no, data);
  if (w == 0) return kArdNotWritten;
  if (w < 0) {
    RS232Error = ReturnRS232Err();
    // The result is kept negative here too, as callers such as CommandWithBlock test for values
    // below 0.
    return RS232Error < 0 ? RS232Error : w;
  }
  int b = ComRdByte(port_no);
  if (b == data) return 0;
  if (b == kRs232Timeout) ComWrtByte(port_no, data);
  b = ComRdByte(port_no);
  return b == data ? 0 : kArdEchoMismatch;
}

// A result of 0 means that a record with a good sum came, not that the unit reports no error:
// after two tries with ard_state[4] set it is still 0. Callers that care look at ard_state
// themselves. Commands other than 0x11 and 0x22 send nothing.
int send_state_cmd_to_ARD(int port_no, unsigned char cmd, int state_par) {
  if (cmd != 0x11 && cmd != 0x22) return 0;
  int r = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint8_t f[4] = {0x55, cmd, static_cast<uint8_t>(state_par), 0};
    const int n = cmd == 0x22 ? 4 : 3;
    // For 0x11 the check byte takes the place of state_par, so the parameter travels only with
    // 0x22. That frame with parameter 1 is 55 22 01 DD.
    f[n - 1] = SumFor(f, n - 1);
    r = SendFrame(port_no, f, n);
    if (r == 0) r = wait_output_sent(port_no);
    if (r == 0) r = read_state_record(port_no);
    if (r == 0 && ard_state[4] == 0) return 0;
    Debug("state_cmd", cmd);
  }
  return r;
}

// Each try first brings the unit to state 0, then sends the three-byte command frame and reads the
// record that answers it.
int send_cmd_to_ARD(int port_no, unsigned char cmd) {
  int r = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = send_state_cmd_to_ARD(port_no, 0x11, 0);
    if (r == 0 && ard_state[1] != 0) r = send_state_cmd_to_ARD(port_no, 0x22, 0);
    if (r != 0) return r;
    uint8_t f[3] = {0x55, cmd, 0};
    // The leading 0x55 cancels out, so the check is the negated command: 'E' (0x45) gives 0xBB.
    f[2] = SumFor(f, 2);
    r = SendFrame(port_no, f, 3);
    if (r != 0) {
      // Back in step with the unit; the command itself failed.
      send_state_cmd_to_ARD(port_no, 0x11, 0);
      return r;
    }
    r = wait_output_sent(port_no);
    if (r != 0) return r;
    r = read_state_record(port_no);
    // The record must name this command in byte 3 and carry no error in byte 4; otherwise the
    // exchange is repeated from the state query.
    if (r == 0 && ard_state[3] == cmd && ard_state[4] == 0) return 0;
    Debug("cmd", cmd);
  }
  return r;
}

// Sends up to three pieces as one block under a single check byte. Null or empty pieces are
// skipped; if none is left, nothing is sent and ard_state stays as it was.
int send_param_to_ARD(int port_no, unsigned char cmd, const char* first_par, int first_len,
                      const char* second_par, int second_len, const unsigned char* third_par,
                      int third_len) {
  struct Pair {
    const uint8_t* data;
    int len;
  };
  const Pair pairs[3] = {{reinterpret_cast<const uint8_t*>(first_par), first_len},
                         {reinterpret_cast<const uint8_t*>(second_par), second_len},
                         {third_par, third_len}};
  bool any = false;
  for (const Pair& p : pairs) any = any || (p.data && p.len > 0);
  if (!any) return 0;
  int q = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint8_t sum = 0;
    for (const Pair& p : pairs) {
      if (!p.data || p.len <= 0) continue;
      for (int i = 0; i < p.len; ++i) {
        const int r = send_byte_to_ARD(port_no, p.data[i]);
        if (r != 0) return r;
        sum = static_cast<uint8_t>(sum + p.data[i]);
      }
    }
    // The block has no leading 0x55, yet its check is taken from 0x55 as well. Address 0 and size
    // 512 travel as 00 00 00 02, which gives 0x53.
    const uint8_t check = static_cast<uint8_t>(0x55 - sum);
    int r = SendFrame(port_no, &check, 1);
    if (r == 0) r = wait_output_sent(port_no);
    if (r != 0) return r;
    // No record is read for the block itself; the state query tells whether it was accepted.
    q = send_state_cmd_to_ARD(port_no, 0x11, 0);
    if (q == 0 && State() == 2 && ard_state[4] == 0) return 0;
    Debug("param", cmd);
    if (attempt == 1) break;
    DiscardInput(port_no);
    // Only state 1 allows the block to be repeated, after a 0x22 with parameter 1. In any other
    // state q is returned, which can be 0 without acceptance.
    if (State() != 1) return q;
    q = send_state_cmd_to_ARD(port_no, 0x22, 1);
    if (q != 0) return q;
  }
  return q;
}

// Exactly as many bytes are collected as the count and the text need, so the text has to follow
// directly. For "ready" with a count that is 7 bytes. *count is set even when the text turns out
// different, but not on an error.
int wait_reply_text(int port_no, int* count, const char* text) {
  const int len = static_cast<int>(std::strlen(text));
  const int want = len + (count ? 2 : 0);
  uint8_t buf[64] = {};
  if (want >= static_cast<int>(sizeof buf)) return kArdShortData;
  int got = 0;
  const int r = Collect(port_no, buf, want, kReplyWait, &got);
  if (r != 0) return r;
  const int skip = count ? 2 : 0;
  if (count) *count = buf[0] | (buf[1] << 8);
  buf[want] = 0;
  return std::strstr(reinterpret_cast<const char*>(buf + skip), text) ? 1 : 0;
}

int ARD_ReadUserEEP(int dev_num, unsigned char* buf, int start_adr, int called_size, int* BytesRead) {
  // Set before the checks, so the early error returns also report 0 bytes.
  if (BytesRead) *BytesRead = 0;
  int port = 0;
  int r = EepromPort(dev_num, &port);
  if (r != 0) return r;
  if (start_adr < 0 || called_size < 0 || called_size > kArdEepromSize) return kArdShortData;
  // Low byte first, as the unit's replies are: 300 is 0x012C and goes out as 2C 01.
  const char adr[2] = {static_cast<char>(start_adr & 0xFF), static_cast<char>((start_adr >> 8) & 0xFF)};
  const char size[2] = {static_cast<char>(called_size & 0xFF), static_cast<char>((called_size >> 8) & 0xFF)};
  r = CommandWithBlock(port, 'E', adr, 2, size, 2, nullptr, 0);
  if (r != 0) return r;
  FlushInQ(port);
  FlushOutQ(port);
  // 'S' starts the data phase. Its echo has to be read away below, or it would be taken for the
  // low byte of the count.
  ComWrtByte(port, 'S');
  Delay(kFrameGap);
  ComRdByte(port);
  // Allows the unit 5 ms a byte and 0.1 s on top, so a full 512 bytes wait 2.66 s before the queue
  // is looked at.
  Delay(called_size * 0.005 + 0.1);
  int result = 0;
  int n = 0, received = 0;
  uint8_t data[kArdEepromSize];
  if (GetInQLen(port) >= 2) {
    const int lo = ComRdByte(port);
    // Moves the port's read errors below the link's own codes, which end at -1004.
    if (lo < 0) return lo - 1100;
    const int hi = ComRdByte(port);
    if (hi < 0) return hi - 1100;
    n = lo + 256 * hi;
    // Also guards data: called_size is at most 512, while the two count bytes could announce up to
    // 65535.
    if (n > called_size)
      result = kArdShortData;
    else if (Collect(port, data, n, kDataWait, &received) != 0)
      result = kArdBadRecord;
  }
  // Only what came is handed on (never more than asked for).
  if (received > 0 && buf) std::memcpy(buf, data, static_cast<size_t>(received));
  if (BytesRead) *BytesRead = received;
  // An error of the port takes precedence over the link's result, even when data has been handed
  // on.
  RS232Error = ReturnRS232Err();
  return RS232Error != 0 ? RS232Error : result;
}

int ARD_WriteUserEEP(int dev_num, const unsigned char* buf, int start_adr, int size) {
  int port = 0;
  int r = EepromPort(dev_num, &port);
  if (r != 0) return r;
  if (!buf || start_adr < 0 || size < 0 || size > kArdEepromSize) return kArdShortData;
  const char adr[2] = {static_cast<char>(start_adr & 0xFF), static_cast<char>((start_adr >> 8) & 0xFF)};
  const char len[2] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF)};
  // The data goes as the third piece of the parameter block, so one check byte covers address,
  // length and contents, and a repeat sends all of it again.
  r = CommandWithBlock(port, 'D', adr, 2, len, 2, buf, size);
  if (r != 0) return r;
  ComWrtByte(port, 'S');
  Delay(kFrameGap);
  ComRdByte(port);
  Delay(kFrameGap);
  int count = 0;
  // The unit answers with the number of bytes and "ready"; the write counts as done only if both
  // fit.
  r = wait_reply_text(port, &count, "ready");
  int result = 0;
  if (r < 0)
    result = r;
  else if (r == 0)
    result = kArdBadRecord;
  else if (count != size)
    result = kArdShortData;
  RS232Error = ReturnRS232Err();
  return RS232Error != 0 ? RS232Error : result;
}

// Does two jobs. For an open unit it tells whether its port is still listed. Otherwise, also for a
// negative dev_num, it returns 0 and just keeps num_arduino_devs up to date.
int TestIfArduinoPresent(int dev_num) {
  if (dev_num >= 0 && !LaserDevNum(dev_num)) return 0;
  const bool open = dev_num >= 0 && DeviceOpened(dev_num);
  const int port = open ? ARD_COM_ports[dev_num - kFtdiDevices] : 0;
  int ports[kArdComPorts];
  const int count = LocateCom(kBoardName, ports, kArdComPorts);
  if (!open) {
    if (count == num_arduino_devs) {
      g_larger_since = -1.0;
    } else if (count < num_arduino_devs) {
      num_arduino_devs = count;
      g_larger_since = -1.0;
    } else if (g_larger_since < 0) {
      // A smaller count is taken over at once, a larger one only after it has lasted more than 6
      // s. If it is first seen at 10 s, a call at 15 s changes nothing and one at 16.5 s accepts
      // it.
      g_larger_since = Timer();
    } else if (Timer() - g_larger_since > kPresenceDelay) {
      num_arduino_devs = count;
      g_larger_since = -1.0;
    }
    return 0;
  }
  for (int i = 0; i < count; ++i)
    if (ports[i] == port) return 1;
  // Gone: its port is given up too.
  CloseCom(port);
  COM_opened[dev_num - kFtdiDevices] = 0;
  // With no unit in use, EEPROM access is refused until GetArduinoDevices has identified the
  // boards again.
  ard_dev_no = -1;
  num_arduino_devs = count;
  return 0;
}

}  // namespace qv
