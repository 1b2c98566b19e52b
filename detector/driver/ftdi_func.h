// The FTDI device layer of the USB accessories: device numbers 0..7 are the
// positions in the FTDI device list, 8..15 the Arduino laser units (their
// COM ports go through LaserUnitHooks). It lists the devices and tells their
// chip and the maker's type digit from the description, opens them with the
// start-up each type needs, gives device information, bit lines, raw reads
// and writes and the product EEPROM.
//
// The tables are process-wide and unlocked: callers use the layer from one thread.
#pragma once

#include <cstdint>

#include "platform/ftdi/ftdi.h"

namespace qv {

constexpr int kFtdiDevices = 8;     // FTDI device numbers 0..7
constexpr int kUsbDeviceNumbers = 16;
constexpr int kUsbBufSize = 1024;
constexpr int kDescrSize = 64;
constexpr int kArdComPorts = 255;

// Chip types found in a description.
enum : int {
  kChipNone = 0,
  kChipFT245R = 1,
  kChipDLP245SY = 2,
  kChipUM232H = 3,
  kChipFT232R = 4,
  kChipUsbSerial = 5,
};

extern FT_HANDLE FTDIHandle[kFtdiDevices];
extern int COM_opened[kFtdiDevices];
extern int ARD_COM_ports[kArdComPorts];
extern char DeviceDescr[kUsbDeviceNumbers][kDescrSize];
extern int FTDI_Type[kFtdiDevices];
extern uint8_t QV_FTDI_Type[kFtdiDevices];
extern uint8_t QV_Arduino_Type[kFtdiDevices];
extern uint8_t UM232PortVal[2];
extern uint8_t UsbOutBuf[kFtdiDevices][kUsbBufSize];
extern uint8_t UsbInpBuf[kFtdiDevices][kUsbBufSize];
extern char Board_ID[16];
extern long num_ftdi_devs, num_grt_devs, num_kjd_devs, num_prior_devs;
extern long Prior_port_no;

// What the layer needs of the laser units (device numbers 8..15); by default
// the Arduino serial link's (ard_link.h). Tests may put their own.
struct LaserUnitHooks {
  // Opens / closes the COM port of unit dev_num (8..15) with its start-up
  // (state and register image cleared); 0 or the error code.
  int (*open)(int dev_num) = nullptr;
  int (*close)(int dev_num) = nullptr;
  // The user EEPROM of a unit: its size (0 when there is none; for_write
  // does not ask whether it is the unit in use), reads and writes from address 0.
  int (*user_area_size)(int dev_num, bool for_write) = nullptr;
  int (*read_user_eep)(int dev_num, unsigned char* buf, int size, int* bytes_read) = nullptr;
  int (*write_user_eep)(int dev_num, const unsigned char* buf, int size) = nullptr;
};
void SetLaserUnitHooks(const LaserUnitHooks& hooks);
const LaserUnitHooks& CurrentLaserUnitHooks();

// The chip type of a description for a listing of dev_class (0: none).
int FtdiChipType(const char* description, int dev_class);

int GetFtdiDevices(int dev_class, long* num_devs);
int GetFtdiDevicesExt(int dev_class, long* num_devs, char* dev_ser_no);
int DeviceOpened(int dev_num);
int GetComPortNumber(int dev_num);
int OpenDevice(int dev_num, int fast_open);
int CloseDevice(int dev_num);
int GetDeviceInfo(int dev_num, int* in_use, unsigned long* dev_type, unsigned long* dev_ID,
                  char* dev_ser_no, char* dev_descr);
int SetBitMode(int dev_num, unsigned char mask, unsigned char endis);
int GetBitMode(int dev_num);
int SetBitVal(int dev_num, int bit_num, int val);
int GetBitVal(int dev_num, int bit_num);
int ReadProdEE(int dev_num, FtProgramData* eep_data);
int WriteProdEE(int dev_num, FtProgramData* eep_data);
int Change_Device_Description(int dev_num, const char* qv_string);
int USB_Read(int dev_num, void* lpvBuffer, unsigned long dwBytesToRead,
             unsigned long* lpdwBytesRead);
int USB_Write(int dev_num, const void* lpvBuffer, unsigned long dwBytesToWrite,
              unsigned long* lpdwBytesWritten);

// Forgets every table as if the layer were loaded again (closes open devices).
void ResetFtdiLayer();

}  // namespace qv
