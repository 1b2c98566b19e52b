// Command strings of the maker's FT245R / DLP-245SY boards (framed, XOR
// checked, acknowledged with 0x55 or refused with 0xAA), the same port and
// line functions on a UM232H's bit-bang lines, the sync-delay and
// input-switch unit on top of them, LED 2 of kind-5 and kind-6 devices, the
// devices' user EEPROM area and the date texts (days since 1 January 2011).
#pragma once

#include "detector/driver/qv_usb_device.h"

namespace qv {

constexpr int kMaxCommandPayload = 48;
extern const double SyncDel_val[6];
constexpr double kMaxSyncDelay = 31.5;

int USB_SendCommandString(int dev_num, const unsigned char* com_str, int num_bytes);
int USB_GetBoardId(int dev_num, unsigned char* ID_str);
int USB_PortRead(int dev_num, int port_no, unsigned char* port_val);
int USB_PortWrite(int dev_num, int port_no, unsigned char port_val);
int USB_PinRead(int dev_num, int port_no, int pin_no, unsigned char* pin_val);
int USB_PinWrite(int dev_num, int port_no, int pin_no, unsigned char pin_val);
int ActivateDelay(int dev_num, int del_no, int active);
int SetSyncDelay(double* new_delay, QVUsbDevice* dev_info);
int SetActiveInput(short active_no, QVUsbDevice* dev_info);
int SetGrtLed2(int dev_num, int led_state);
int ReadUserEEprom(int dev_num, int* size, unsigned char* buf);
int WriteUserEEprom(int dev_num, int size, unsigned char* buf);
// text: at least 11 bytes ("DD.MM.YYYY").
void prepare_date_str(char* text, short date);
void prepare_date_val(const char* text, short* date);

}  // namespace qv
