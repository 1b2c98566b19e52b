// The Arduino serial link of the laser units: the boards' virtual COM ports
// found by their friendly names, identification, the echo protocol (every
// byte echoed, frames closed by a sum, each frame answered by a six-byte
// state record), the unit's 512-byte user EEPROM and the presence test.
//
// The tables are process-wide and unlocked: callers use the link from one thread.
#pragma once

#include <cstdint>

#include "detector/driver/ftdi_func.h"

namespace qv {

// Link errors (the RS-232 layer's own errors pass through as they are).
enum : int {
  kArdNotWritten = -1000,  // a byte was not written; EEPROM: not the unit in use
  kArdEchoMismatch = -1001,  // the echo did not match; EEPROM: port not opened
  kArdTimeout = -1002,     // queue, record or reply not complete in time; block not accepted
  kArdShortData = -1003,   // fewer bytes than expected, or a count that does not fit
  kArdBadRecord = -1004,   // a state record's sum, "ready" missing, EEPROM data incomplete
};

constexpr int kArdEepromSize = 512;

extern long num_arduino_devs;  // the device manager's count (qv_usb_fun)
extern int ard_dev_no;         // device number of the laser unit found last, -1 none
extern uint8_t ard_state[6];   // the last state record
extern int RS232Error;
extern int set_relay_in_progress;

int GetArduinoDevices(long* num_devs);
int LocateCom(const char* inval, int* list, int maxnum);
int get_ard_info(int port_no, char* info);
int TestIfArduinoPresent(int dev_num);
int reinstall_port(int port_no, const char* dev_text_id);
int send_state_cmd_to_ARD(int port_no, unsigned char cmd, int state_par);
int send_cmd_to_ARD(int port_no, unsigned char cmd);
int send_param_to_ARD(int port_no, unsigned char cmd, const char* first_par, int first_len,
                      const char* second_par, int second_len, const unsigned char* third_par,
                      int third_len);
int send_byte_to_ARD(int port_no, unsigned char data);
int ARD_ReadUserEEP(int dev_num, unsigned char* buf, int start_adr, int called_size, int* BytesRead);
int ARD_WriteUserEEP(int dev_num, const unsigned char* buf, int start_adr, int size);

// Reply of a data phase: a 16-bit count (low byte first, when count is
// given) and text within 3 s. 1 when text came, 0 when not, or an error.
int wait_reply_text(int port_no, int* count, const char* text);

// What the FTDI device layer calls for device numbers 8..15.
LaserUnitHooks ArduinoLinkHooks();

// Forgets the board list and the presence-test memory (as at load).
void ResetArduinoLink();

}  // namespace qv
