/*
 * Gives FTDI devices and laser units one range of device numbers: the lower ones index FTDIHandle,
 * those from kFtdiDevices up go through g_hooks to the serial link. GetFtdiDevices lists the
 * devices and fills FTDI_Type and QV_FTDI_Type, and OpenDevice picks the start-up sequence from
 * these tables, so listing has to come before opening. An FTDI number is also the position in the
 * driver's list, and a handle that is not null is what marks it as open. Reads, writes, bit and
 * EEPROM calls then work on the stored handle.
 */
#include "detector/driver/ftdi_func.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "detector/driver/ard_link.h"
#include "detector/driver/grt_i2c.h"
#include "detector/driver/usb_cmd.h"
#include "platform/rt/rt_time.h"

namespace qv {

FT_HANDLE FTDIHandle[kFtdiDevices] = {};
int COM_opened[kFtdiDevices] = {};
int ARD_COM_ports[kArdComPorts] = {};
char DeviceDescr[kUsbDeviceNumbers][kDescrSize] = {};
int FTDI_Type[kFtdiDevices] = {};
uint8_t QV_FTDI_Type[kFtdiDevices] = {};
uint8_t QV_Arduino_Type[kFtdiDevices] = {};
// The last patterns written to the two ports of the sync-delay unit: those with bit 7 set are kept
// in [1], the others in [0].
uint8_t UM232PortVal[2] = {};
uint8_t UsbOutBuf[kFtdiDevices][kUsbBufSize] = {};
uint8_t UsbInpBuf[kFtdiDevices][kUsbBufSize] = {};
char Board_ID[16] = {};
long num_ftdi_devs = 0, num_grt_devs = 0, num_kjd_devs = 0, num_prior_devs = 0;
long Prior_port_no = 0;

namespace {

bool g_listed_once = false;
uint8_t g_pin_state[kFtdiDevices] = {};  // the last pins GetBitVal read
// The serial link is in place from the start, without a call to SetLaserUnitHooks.
LaserUnitHooks g_hooks = ArduinoLinkHooks();

bool FtdiNumber(int dev_num) { return dev_num >= 0 && dev_num < kFtdiDevices; }
bool LaserNumber(int dev_num) { return dev_num >= kFtdiDevices && dev_num < kUsbDeviceNumbers; }
bool Open(int dev_num) { return FtdiNumber(dev_num) && FTDIHandle[dev_num] != nullptr; }

bool ContainsNoCase(const char* text, const char* what) {
  std::string t(text), w(what);
  auto lower = [](std::string s) {
    // The cast matters for characters above 127: tolower is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(t).find(lower(w)) != std::string::npos;
}

// The digit after "Q&V": -1 without the tag, 0 when no digit follows.
int TypeDigit(const char* description) {
  const char* tag = std::strstr(description, "Q&V");
  if (!tag) return -1;
  // One character only: "Q&V5" gives 5 and "Q&V12" gives 1. If the text ends with the tag, this
  // reads the terminator and the result is 0.
  const char c = tag[3];
  return (c >= '0' && c <= '9') ? c - '0' : 0;
}

void CopyText(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  // strncpy writes no terminator when the source fills the space, hence the explicit one below.
  std::strncpy(dst, src ? src : "", size - 1);
  dst[size - 1] = '\0';
}

// The device list, at most kFtdiDevices entries.
FT_STATUS TakeList(std::vector<FT_DEVICE_LIST_INFO_NODE>* list) {
  list->clear();
  DWORD n = 0;
  FT_STATUS st = FT_CreateDeviceInfoList(&n);
  if (st != FT_OK || n == 0) return st;
  // The driver fills in as many entries as it counted, so the list is made that long first and cut
  // to the table size only afterwards.
  list->resize(n);
  st = FT_GetDeviceInfoList(list->data(), &n);
  if (st != FT_OK) {
    list->clear();
    return st;
  }
  list->resize(std::min<DWORD>(n, kFtdiDevices));
  return FT_OK;
}

// Re-enumerates an open device and opens it again by its serial number under
// the same device number (re-opening by list position could take another device).
int ReEnumerate(int dev_num, const std::string& serial) {
  // If cycling fails, the old handle stays open and valid. After it succeeds the handle is closed
  // and cleared, so a device that does not come back leaves its number closed.
  FT_STATUS st = FT_CyclePort(FTDIHandle[dev_num]);
  if (st != FT_OK) return static_cast<int>(st);
  FT_Close(FTDIHandle[dev_num]);
  FTDIHandle[dev_num] = nullptr;
  // The device needs time to show up again on the bus: up to ten tries, each after a pause of one
  // second.
  for (int i = 0; i < 10; ++i) {
    Delay(1.0);
    FT_HANDLE h = nullptr;
    if (FT_OpenBySerialNumber(serial.c_str(), &h) == FT_OK) {
      FTDIHandle[dev_num] = h;
      return FT_OK;
    }
  }
  return FT_DEVICE_NOT_FOUND;
}

// Needs an open handle, so the serial number has to be taken before ReEnumerate closes it. A
// failure gives an empty string.
std::string SerialOf(FT_HANDLE h) {
  char serial[kFtSerialSize] = {};
  if (FT_GetDeviceInfo(h, nullptr, nullptr, serial, nullptr, nullptr) != FT_OK) return {};
  return serial;
}

// The sync-delay unit's bit-bang start-up: all lines outputs, a read-back
// of the first pattern; port 0 ends at 0x00 and port 1 at 0x80.
int StartSyncDelayUnit(int dev_num) {
  FT_HANDLE h = FTDIHandle[dev_num];
  FT_STATUS st = FT_ResetDevice(h);
  if (st == FT_OK) st = FT_SetBitMode(h, 0xFF, FT_BITMODE_ASYNC_BITBANG);
  if (st != FT_OK) return static_cast<int>(st);
  auto put = [&](uint8_t b, DWORD* written) {
    *written = 0;
    FT_STATUS s = FT_Write(h, &b, 1, written);
    // Gives the lines a millisecond to settle before they are read back.
    Delay(0.001);
    return s;
  };
  auto pins = [&]() {
    uint8_t p = 0;
    // -1 cannot equal any pin pattern, so a failed read counts as a mismatch in the comparisons
    // below.
    if (FT_GetBitMode(h, &p) != FT_OK) return -1;
    return static_cast<int>(p);
  };
  DWORD w = 0;
  put(0xFF, &w);
  // If even the first pattern does not read back, the start-up stops here with the lines left as
  // they are.
  if (w != 1 || pins() != 0xFF) return FT_FAILED_TO_WRITE_DEVICE;
  UM232PortVal[1] = 0xFF;
  put(0x80, &w);
  // A mismatch here is only remembered, so that both ports still reach their final patterns before
  // the error is returned.
  const bool differs = w != 1 || pins() != 0x80;
  UM232PortVal[1] = 0x80;
  put(0x7F, &w);
  UM232PortVal[0] = 0x7F;
  st = put(0x00, &w);
  UM232PortVal[0] = 0x00;
  if (differs) return FT_FAILED_TO_WRITE_DEVICE;
  return static_cast<int>(st);
}

}  // namespace

// The structure is copied. A null open makes OpenDevice return -1 for laser numbers; a null close
// counts as success.
void SetLaserUnitHooks(const LaserUnitHooks& hooks) { g_hooks = hooks; }
const LaserUnitHooks& CurrentLaserUnitHooks() { return g_hooks; }

// The type is the position in the table plus one, so the order of the texts must follow the kChip
// constants. The last two texts are tried only for class 3; for other classes such chips come out
// as kChipNone.
int FtdiChipType(const char* description, int dev_class) {
  if (!description) return kChipNone;
  static const char* const kTexts[] = {"FT245R", "DLP-245SY", "UM232H", "FT232R", "USB <-> Serial"};
  const int types = dev_class == 3 ? 5 : 3;
  for (int t = 0; t < types; ++t)
    if (ContainsNoCase(description, kTexts[t])) return t + 1;
  return kChipNone;
}

// Returns the device number found for the class, or -1. For class 1 that is the first match, for
// the others the last: matches at 2 and 4 give 2 for class 1 and 4 for class 5. Class 2 is refused
// before anything is changed.
int GetFtdiDevices(int dev_class, long* num_devs) {
  if (dev_class == 2) return -1;
  std::vector<FT_DEVICE_LIST_INFO_NODE> list;
  TakeList(&list);
  for (size_t i = 0; i < list.size(); ++i)
    CopyText(DeviceDescr[i], kDescrSize, list[i].Description);
  // The type digits are cleared at the first listing only; later ones overwrite just the entries
  // they determine anew. FTDI_Type is rebuilt each time.
  if (!g_listed_once) {
    std::memset(QV_FTDI_Type, 0, sizeof QV_FTDI_Type);
    g_listed_once = true;
  }
  std::memset(FTDI_Type, 0, sizeof FTDI_Type);

  // Classes other than 1, 5 and 6 share the last counter, and only they reset Prior_port_no.
  long* count = dev_class == 1   ? &num_ftdi_devs
                : dev_class == 5 ? &num_grt_devs
                : dev_class == 6 ? &num_kjd_devs
                                 : &num_prior_devs;
  *count = 0;
  int found = -1;
  if (count == &num_prior_devs) Prior_port_no = 0;

  for (size_t n = 0; n < list.size(); ++n) {
    const int i = static_cast<int>(n);
    const int chip = FtdiChipType(list[n].Description, dev_class);
    FTDI_Type[i] = chip;
    if (chip == kChipNone || chip == kChipUsbSerial) continue;
    if (chip == kChipFT232R) {
      FT_HANDLE h = nullptr;
      // Such a device is counted only if it can be opened, so one that is already in use is left
      // out. It is opened just long enough to ask for its COM port number.
      if (FT_Open(i, &h) == FT_OK) {
        QV_FTDI_Type[i] = 4;
        ++*count;
        found = i;
        long port = 0;
        FT_GetComPortNumber(h, &port);
        Prior_port_no = port;
        FT_Close(h);
      }
      continue;
    }
    if (dev_class != 1 && dev_class != 5 && dev_class != 6) continue;
    const int digit = TypeDigit(list[n].Description);
    // Without a tag the digit is -1 and the earlier entry stays.
    if (digit >= 0) QV_FTDI_Type[i] = static_cast<uint8_t>(digit);
    if ((dev_class == 5 && digit == 5) || (dev_class == 6 && digit == 6)) {
      ++*count;
      found = i;
    } else if (dev_class == 1 && (digit == 1 || chip == kChipUM232H)) {
      ++*count;
      if (found < 0) found = i;
    }
  }
  if (num_devs) *num_devs = *count;
  return found;
}

// Counts like GetFtdiDevices for classes 1, 5 and 6 but changes none of the tables, so opened
// devices keep their types. Other classes count 0. dev_ser_no needs kFtSerialSize bytes and ends
// with the serial number of the last device counted; without one it is left alone. The result is
// 0, not a device number.
int GetFtdiDevicesExt(int dev_class, long* num_devs, char* dev_ser_no) {
  if (dev_class == 2) return -1;
  std::vector<FT_DEVICE_LIST_INFO_NODE> list;
  TakeList(&list);
  long count = 0;
  for (const auto& node : list) {
    const int chip = FtdiChipType(node.Description, dev_class);
    if (chip == kChipNone || chip == kChipUsbSerial || chip == kChipFT232R) continue;
    const int digit = TypeDigit(node.Description);
    const bool counted = (dev_class == 5 && digit == 5) || (dev_class == 6 && digit == 6) ||
                         (dev_class == 1 && (digit == 1 || chip == kChipUM232H));
    if (!counted) continue;
    ++count;
    if (dev_ser_no) CopyText(dev_ser_no, kFtSerialSize, node.SerialNumber);
  }
  if (num_devs) *num_devs = count;
  return 0;
}

int DeviceOpened(int dev_num) {
  if (FtdiNumber(dev_num)) return FTDIHandle[dev_num] != nullptr ? 1 : 0;
  if (LaserNumber(dev_num)) return COM_opened[dev_num - kFtdiDevices] ? 1 : 0;
  return 0;
}

// 0 means the device is not open here, -1 that the driver could not tell.
int GetComPortNumber(int dev_num) {
  if (!Open(dev_num)) return 0;
  long port = 0;
  if (FT_GetComPortNumber(FTDIHandle[dev_num], &port) != FT_OK) return -1;
  return static_cast<int>(port);
}

// fast_open skips the board ID check and keeps the register copy; laser units ignore it. A failed
// set-up after a successful FT_Open returns an error but leaves the handle open, so DeviceOpened
// still gives 1 and CloseDevice is needed.
int OpenDevice(int dev_num, int fast_open) {
  if (!FtdiNumber(dev_num) && !LaserNumber(dev_num)) return -1;
  // An open device is closed first, otherwise its old handle would be lost when the new one is
  // stored.
  if (DeviceOpened(dev_num)) CloseDevice(dev_num);
  if (LaserNumber(dev_num)) {
    if (!g_hooks.open) return -1;
    const int r = g_hooks.open(dev_num);
    if (r < 0) return r;
    COM_opened[dev_num - kFtdiDevices] = 1;
    return 0;
  }
  FT_HANDLE h = nullptr;
  FT_STATUS st = FT_Open(dev_num, &h);
  FTDIHandle[dev_num] = st == FT_OK ? h : nullptr;
  // Devices that are not a UM232H are tested by reading the board ID. If that fails, the device is
  // re-enumerated, which can take ten seconds or more. Board_ID is shared and holds the ID read
  // last.
  if (FTDI_Type[dev_num] != kChipUM232H) {
    if (st != FT_OK || fast_open) return static_cast<int>(st);
    std::memset(Board_ID, 0, sizeof Board_ID);
    if (USB_GetBoardId(dev_num, reinterpret_cast<unsigned char*>(Board_ID)) == 0) return FT_OK;
    return ReEnumerate(dev_num, SerialOf(h));
  }
  if (st != FT_OK) return static_cast<int>(st);
  const int digit = QV_FTDI_Type[dev_num];
  if (digit == 5 || digit == 6) {
    if (digit == 5 && !fast_open) {
      // A full open starts the register copy from defaults; a fast one keeps what was set before.
      grt_regdata[dev_num] = GRTRegData{};
      grt_regdata[dev_num].reg[1] |= 0xEF00;
    }
    // The set-up is tried up to three times, with a short pause before the second try.
    int r = Configure_MPSSE_for_I2C(dev_num);
    if (r != 0) {
      Delay(0.01);
      r = Configure_MPSSE_for_I2C(dev_num);
      if (r != 0) r = Configure_MPSSE_for_I2C(dev_num);
    }
    return r;
  }
  return StartSyncDelayUnit(dev_num);
}

int CloseDevice(int dev_num) {
  if (!DeviceOpened(dev_num)) return -1;
  if (LaserNumber(dev_num)) {
    const int r = g_hooks.close ? g_hooks.close(dev_num) : 0;
    // The mark is cleared even if the hook reports an error, so the unit can be opened again.
    COM_opened[dev_num - kFtdiDevices] = 0;
    return r;
  }
  const FT_STATUS st = FT_Close(FTDIHandle[dev_num]);
  FTDIHandle[dev_num] = nullptr;
  return static_cast<int>(st);
}

// *in_use is 0 for a device open in this layer, nonzero if the driver reports it opened elsewhere,
// and -1 if there is none with this number. The buffers need kFtSerialSize and kDescrSize bytes;
// any of the pointers may be null.
int GetDeviceInfo(int dev_num, int* in_use, unsigned long* dev_type, unsigned long* dev_ID,
                  char* dev_ser_no, char* dev_descr) {
  int scratch_use = 0;
  if (!in_use) in_use = &scratch_use;
  if (!FtdiNumber(dev_num)) {
    *in_use = -1;
    return -1;
  }
  DWORD flags = 0, type = 0, id = 0, loc = 0;
  char serial[kFtSerialSize] = {};
  char descr[kFtDescriptionSize] = {};
  FT_STATUS st;
  if (!Open(dev_num)) {
    DWORD n = 0;
    // The detail call reads from the list the driver built last, so that list is renewed first and
    // the number checked against it.
    st = FT_CreateDeviceInfoList(&n);
    if (st != FT_OK || n == 0 || static_cast<DWORD>(dev_num) >= n) {
      *in_use = -1;
      return -1;
    }
    FT_HANDLE other = nullptr;
    st = FT_GetDeviceInfoDetail(static_cast<DWORD>(dev_num), &flags, &type, &id, &loc, serial,
                                descr, &other);
    *in_use = static_cast<int>(flags & FT_FLAGS_OPENED);
  } else {
    *in_use = 0;
    st = FT_GetDeviceInfo(FTDIHandle[dev_num], &type, &id, serial, descr, nullptr);
  }
  if (dev_type) *dev_type = type;
  if (dev_ID) *dev_ID = id;
  if (dev_ser_no) CopyText(dev_ser_no, kFtSerialSize, serial);
  if (dev_descr) CopyText(dev_descr, kDescrSize, descr);
  // The tables are refreshed as well, so a later OpenDevice goes by the description just read.
  CopyText(DeviceDescr[dev_num], kDescrSize, descr);
  const int digit = TypeDigit(descr);
  if (digit >= 0) QV_FTDI_Type[dev_num] = static_cast<uint8_t>(digit);
  return static_cast<int>(st);
}

int SetBitMode(int dev_num, unsigned char mask, unsigned char endis) {
  if (!Open(dev_num)) return -1;
  return static_cast<int>(FT_SetBitMode(FTDIHandle[dev_num], mask, endis));
}

int GetBitMode(int dev_num) {
  if (!Open(dev_num)) return -1;
  uint8_t pins = 0;
  const FT_STATUS st = FT_GetBitMode(FTDIHandle[dev_num], &pins);
  if (st != FT_OK) return -1;
  return pins;
}

int SetBitVal(int dev_num, int bit_num, int val) {
  if (!Open(dev_num) || bit_num < 0 || bit_num > 7 || (val != 0 && val != 1)) return -1;
  // The mask gives directions, 1 for an output. It starts as the complement of the pins GetBitVal
  // read last, so call that first. Pins of 0xF0 give 0x0F; bit 4 with val 1 makes it 0x1F, bit 0
  // with val 0 makes it 0x0E.
  uint8_t mask = static_cast<uint8_t>(255 - g_pin_state[dev_num]);
  if (val)
    mask = static_cast<uint8_t>(mask | 1u << bit_num);
  else
    mask = static_cast<uint8_t>(mask & ~(1u << bit_num));
  SetBitMode(dev_num, mask, FT_BITMODE_ASYNC_BITBANG);
  return 0;
}

int GetBitVal(int dev_num, int bit_num) {
  if (!Open(dev_num) || bit_num < 0 || bit_num > 7) return -1;
  const int pins = GetBitMode(dev_num);
  if (pins < 0) return -1;
  // Remembers all eight pins, not only the one asked for, because SetBitVal builds its mask from
  // them.
  g_pin_state[dev_num] = static_cast<uint8_t>(pins);
  return (pins >> bit_num) & 1;
}

int ReadProdEE(int dev_num, FtProgramData* eep_data) {
  if (!Open(dev_num) || !eep_data) return -1;
  // The driver recognises the structure by these two signatures and the version, so they are set
  // whatever the caller left there. The string pointers must already lead to buffers, as in
  // Change_Device_Description.
  eep_data->Signature1 = 0;
  eep_data->Signature2 = 0xFFFFFFFFu;
  eep_data->Version = 5;
  return static_cast<int>(FT_EE_Read(FTDIHandle[dev_num], eep_data));
}

int WriteProdEE(int dev_num, FtProgramData* eep_data) {
  if (!Open(dev_num) || !eep_data) return -1;
  eep_data->Signature1 = 0;
  eep_data->Signature2 = 0xFFFFFFFFu;
  eep_data->Version = 5;
  return static_cast<int>(FT_EE_Program(FTDIHandle[dev_num], eep_data));
}

// Replaces the tag at the end of the description: "UM232H Q&V1" with " Q&V5" becomes "UM232H
// Q&V5". qv_string must bring its own leading space, or the next call will not find the tag to cut
// off.
int Change_Device_Description(int dev_num, const char* qv_string) {
  if (!Open(dev_num) || !qv_string) return -1;
  char manufacturer[kFtManufacturerSize] = {};
  char manufacturer_id[kFtManufacturerIdSize] = {};
  char description[kDescrSize] = {};
  char serial[kFtProgramSerialSize] = {};
  FtProgramData data;
  data.Manufacturer = manufacturer;
  data.ManufacturerId = manufacturer_id;
  data.Description = description;
  data.SerialNumber = serial;
  // Everything is read first because programming writes the whole structure back; only the
  // description differs afterwards.
  int r = ReadProdEE(dev_num, &data);
  if (r != 0) return r;
  description[kDescrSize - 1] = '\0';
  std::string text(description);
  const size_t tag = text.find(" Q&V");
  if (tag != std::string::npos) text.erase(tag);
  text += qv_string;
  // The terminator counts too, and a text that is too long is refused before the EEPROM is
  // touched.
  if (text.size() + 1 > static_cast<size_t>(kDescrSize)) return FT_INVALID_PARAMETER;
  CopyText(description, sizeof description, text.c_str());
  r = WriteProdEE(dev_num, &data);
  if (r != 0) return r;
  serial[kFtProgramSerialSize - 1] = '\0';
  // The host sees the new description only after the device has been enumerated again.
  return ReEnumerate(dev_num, serial);
}

int USB_Read(int dev_num, void* lpvBuffer, unsigned long dwBytesToRead,
             unsigned long* lpdwBytesRead) {
  if (!Open(dev_num)) return 1;
  DWORD got = 0;
  const FT_STATUS st =
      FT_Read(FTDIHandle[dev_num], lpvBuffer, static_cast<DWORD>(dwBytesToRead), &got);
  if (lpdwBytesRead) *lpdwBytesRead = got;
  if (st != FT_OK) return static_cast<int>(st);
  // Results are 1 when not open, the driver's status on failure and -1 for fewer bytes than asked.
  // The number received is stored even then.
  return got < dwBytesToRead ? -1 : 0;
}

int USB_Write(int dev_num, const void* lpvBuffer, unsigned long dwBytesToWrite,
              unsigned long* lpdwBytesWritten) {
  if (!Open(dev_num)) return 1;
  DWORD put = 0;
  const FT_STATUS st =
      FT_Write(FTDIHandle[dev_num], lpvBuffer, static_cast<DWORD>(dwBytesToWrite), &put);
  // A pause of a millisecond follows each write, so many small writes take correspondingly long.
  Delay(0.001);
  if (lpdwBytesWritten) *lpdwBytesWritten = put;
  if (st != FT_OK) return static_cast<int>(st);
  return put < dwBytesToWrite ? -1 : 0;
}

void ResetFtdiLayer() {
  // Closing comes first, while the hooks and ARD_COM_ports still belong to the open units:
  // HookClose looks up its port there, and clearing the table earlier would close the wrong one.
  for (int i = 0; i < kUsbDeviceNumbers; ++i)
    if (DeviceOpened(i)) CloseDevice(i);
  g_listed_once = false;
  std::memset(g_pin_state, 0, sizeof g_pin_state);
  std::memset(FTDI_Type, 0, sizeof FTDI_Type);
  std::memset(QV_FTDI_Type, 0, sizeof QV_FTDI_Type);
  std::memset(DeviceDescr, 0, sizeof DeviceDescr);
  std::memset(UM232PortVal, 0, sizeof UM232PortVal);
  std::memset(Board_ID, 0, sizeof Board_ID);
  num_ftdi_devs = num_grt_devs = num_kjd_devs = num_prior_devs = 0;
  Prior_port_no = 0;
  g_hooks = ArduinoLinkHooks();
  std::memset(COM_opened, 0, sizeof COM_opened);
  std::memset(ARD_COM_ports, 0, sizeof ARD_COM_ports);
  std::memset(QV_Arduino_Type, 0, sizeof QV_Arduino_Type);
  ResetArduinoLink();
}

}  // namespace qv
