// The FTDI layer: the D2XX-style operations that the USB accessory layers
// call, on real devices through libftdi1 (backend "libftdi") or on virtual
// devices described by QV_FAKE_FTDI (backend "fake", fake_ftdi.h).
//
// Handles are opaque; a handle of a closed device, of a device that went away
// or of another backend answers FT_INVALID_HANDLE. Every wait goes through
// Timer/Delay, so read time-outs run at once on the fake clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

using FT_HANDLE = void*;
using FT_STATUS = uint32_t;
using DWORD = uint32_t;

// Status codes (the numbering the device layers rely on).
enum : FT_STATUS {
  FT_OK = 0,
  FT_INVALID_HANDLE = 1,
  FT_DEVICE_NOT_FOUND = 2,
  FT_DEVICE_NOT_OPENED = 3,
  FT_IO_ERROR = 4,
  FT_INSUFFICIENT_RESOURCES = 5,
  FT_INVALID_PARAMETER = 6,
  FT_INVALID_BAUD_RATE = 7,
  FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
  FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
  FT_FAILED_TO_WRITE_DEVICE = 10,
  FT_EEPROM_READ_FAILED = 11,
  FT_EEPROM_WRITE_FAILED = 12,
  FT_EEPROM_ERASE_FAILED = 13,
  FT_EEPROM_NOT_PRESENT = 14,
  FT_EEPROM_NOT_PROGRAMMED = 15,
  FT_INVALID_ARGS = 16,
  FT_NOT_SUPPORTED = 17,
  FT_OTHER_ERROR = 18,
};

// Chip types of the device list.
enum : DWORD {
  FT_DEVICE_BM = 0,
  FT_DEVICE_AM = 1,
  FT_DEVICE_100AX = 2,
  FT_DEVICE_UNKNOWN = 3,
  FT_DEVICE_2232C = 4,
  FT_DEVICE_232R = 5,
  FT_DEVICE_2232H = 6,
  FT_DEVICE_4232H = 7,
  FT_DEVICE_232H = 8,
  FT_DEVICE_X_SERIES = 9,
};

// Flags of a list entry.
constexpr DWORD FT_FLAGS_OPENED = 1;    // open in another program
constexpr DWORD FT_FLAGS_HISPEED = 2;

// FT_Purge masks.
constexpr DWORD FT_PURGE_RX = 1;
constexpr DWORD FT_PURGE_TX = 2;

// FT_SetBitMode modes.
constexpr uint8_t FT_BITMODE_RESET = 0x00;
constexpr uint8_t FT_BITMODE_ASYNC_BITBANG = 0x01;
constexpr uint8_t FT_BITMODE_MPSSE = 0x02;
constexpr uint8_t FT_BITMODE_SYNC_BITBANG = 0x04;

constexpr size_t kFtSerialSize = 16;       // serial number text with its terminator
constexpr size_t kFtDescriptionSize = 64;  // description text with its terminator

struct FT_DEVICE_LIST_INFO_NODE {
  DWORD Flags;
  DWORD Type;
  DWORD ID;  // vendor << 16 | product
  DWORD LocId;
  char SerialNumber[kFtSerialSize];
  char Description[kFtDescriptionSize];
  FT_HANDLE ftHandle;  // this program's handle when it has the device open, else null
};

// The product EEPROM's data. Signature1 = 0, Signature2 = 0xFFFFFFFF and
// Version are set by the caller; the four texts point to the caller's buffers
// (manufacturer 32 bytes, manufacturer id 16, description 64, serial 16 or
// more), read into or programmed from.
struct FtProgramData {
  DWORD Signature1 = 0;
  DWORD Signature2 = 0xFFFFFFFFu;
  DWORD Version = 5;
  uint16_t VendorId = 0x0403;
  uint16_t ProductId = 0x6014;
  char* Manufacturer = nullptr;
  char* ManufacturerId = nullptr;
  char* Description = nullptr;
  char* SerialNumber = nullptr;
  uint16_t MaxPower = 90;  // mA
  uint8_t SelfPowered = 0;
  uint8_t RemoteWakeup = 0;
};
constexpr size_t kFtManufacturerSize = 32;
constexpr size_t kFtManufacturerIdSize = 16;
constexpr size_t kFtProgramSerialSize = 48;

// Device list.
FT_STATUS FT_CreateDeviceInfoList(DWORD* num_devs);
// Copies the list taken by the last FT_CreateDeviceInfoList; *num_devs in:
// entries of list, out: entries written.
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* num_devs);
FT_STATUS FT_GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* loc_id,
                                 char* serial, char* description, FT_HANDLE* handle);

// Open and close. FT_Open takes the position in the last list taken (a list is
// taken when there is none yet).
FT_STATUS FT_Open(int index, FT_HANDLE* handle);
FT_STATUS FT_OpenBySerialNumber(const char* serial, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
// Re-enumerates the device: the handle is dead afterwards (close it and open
// the device again by serial number).
FT_STATUS FT_CyclePort(FT_HANDLE handle);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask);

// Transfers.
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms);
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes);
// Waits up to the read time-out for `bytes`; a time-out is FT_OK with fewer bytes.
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD bytes, DWORD* bytes_read);
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD bytes, DWORD* bytes_written);
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_size, DWORD out_size);
FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enable,
                      uint8_t error_char, uint8_t error_enable);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms);
FT_STATUS FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode);
FT_STATUS FT_GetBitMode(FT_HANDLE handle, uint8_t* pins);

// Device information.
// The COM port number; -1 when the device has none (always on Linux).
FT_STATUS FT_GetComPortNumber(FT_HANDLE handle, long* port);
FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, DWORD* type, DWORD* id, char* serial,
                           char* description, void* reserved);

// Product EEPROM and its user area.
FT_STATUS FT_EE_Read(FT_HANDLE handle, FtProgramData* data);
FT_STATUS FT_EE_Program(FT_HANDLE handle, const FtProgramData* data);
FT_STATUS FT_EE_UASize(FT_HANDLE handle, DWORD* size);
FT_STATUS FT_EE_UARead(FT_HANDLE handle, uint8_t* data, DWORD size, DWORD* bytes_read);
FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, const uint8_t* data, DWORD size);

// The backend in use: "libftdi" or "fake" (QV_FAKE_FTDI names a description).
const char* FtdiBackendName();
// Why the fake description was refused ("" when it was not).
const char* FtdiBackendError();

}  // namespace qv
