/*
 * Keeps the slot table of USB accessory devices, connects and disconnects them and sets their
 * parameters. A search lists the devices of a class, reads their user blocks and rewrites a range
 * of eight slots, recognising earlier devices by kind and identity. Slots 0 to 7 serve classes 1,
 * 3, 5 and 6 in turn, slots 8 to 15 serve class 2. The other calls take a slot number, so a search
 * has to come first. usb_dev holds the working record, usb_dev_info the summary derived from it,
 * and usb_err the last code passed through Fail.
 */
#include "detector/driver/qv_usb_fun.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/limits.h"
#include "detector/driver/ard_link.h"
#include "detector/driver/ftdi_func.h"
#include "detector/driver/fxr_fun.h"
#include "detector/driver/qvusb_mode.h"
#include "detector/driver/usb_cmd.h"
#include "platform/ftdi/ftdi.h"
#include "platform/rt/rt_time.h"

namespace qv {

QVUsbDevice usb_dev[kUsbSlots] = {};
QVUSBDevInfo usb_dev_info[kUsbSlots] = {};
SdelPara sdel_para[kUsbClassSlots] = {};
GRTUSBdata* grtusb_data[kUsbClassSlots] = {};
int16_t usb_err = 0;
int16_t usb_connected_devs = 0;
long num_arduino_devs = 0;
unsigned short QVUSB_mode = 0;
int QV_show_debug_msg = 0;

namespace {

int16_t found_count[7] = {};  // by class
// When set, the first search after it clears the tables; g_searched marks that this search has
// happened.
bool g_reset_at_first_search = false;
bool g_searched = false;

int16_t Fail(int16_t code) {
  usb_err = code;
  return code;
}

bool SlotNumber(int dev_no) { return dev_no >= 0 && dev_no < kUsbSlots; }

// Identity from the user block, low byte first: bytes 0x34, 0x12 give 0x1234. Searches compare it
// to recognise a device whose device number has changed.
int16_t Ident(const QVUsbDevice& d) {
  return static_cast<int16_t>(d.user_eep[2] | (d.user_eep[3] << 8));
}

// Being held by another program outranks the rest. An open device gives 0 or, with a bad user
// block, -3; one that is not open gives -1.
int16_t InitStatus(const QVUsbDevice& d) {
  if (d.state < 0) return -2;
  if (d.opened > 0) return d.eep_valid ? 0 : -3;
  return -1;
}

// Derives the summary from the working record, so it has to run again after state, opened or
// user_eep changes, or callers read old values.
void FillInfo(int slot) {
  const QVUsbDevice& d = usb_dev[slot];
  QVUSBDevInfo& info = usb_dev_info[slot];
  info.dev_kind = d.dev_kind;
  info.present = d.state != 0 ? 1 : 0;
  info.connection = d.state < 0 ? -1 : (d.opened > 0 ? 1 : 0);
  info.init_status = InitStatus(d);
  info.ident = Ident(d);
}

// Reads the kind from the character after the tag: "Q&V5" gives 5, a tag without a digit gives 0,
// and no tag gives -1.
int TagDigit(const char* description) {
  const char* tag = std::strstr(description, "Q&V");
  if (!tag) return -1;
  const char c = tag[3];
  return (c >= '0' && c <= '9') ? c - '0' : 0;
}

int ComPort(int dev_num) {
  if (dev_num >= kFtdiDevices) return 0;
  const int port = GetComPortNumber(dev_num);
  return port < 0 ? 0 : port;
}

// A nonzero mode for the kind makes QVUSB_disconnect_device return 0 without touching the device.
unsigned short FamilyMode(int kind) {
  if (kind == 5) return RFZ_mode;
  if (kind == 6) return KJD_mode;
  return QVUSB_mode;
}

void CountConnected() {
  int n = 0;
  for (const auto& d : usb_dev)
    if (d.opened) ++n;
  usb_connected_devs = static_cast<int16_t>(n);
}

// Per-slot data that travels with a device during a search.
struct SlotData {
  SdelPara sdel{};
  GRTUSBdata* grt = nullptr;
  QVUSB_FxrData fxr{};
};

// Moves the data instead of copying it: the source is cleared, so the grtusb_data pointer has one
// holder at a time. Kind 3 data is indexed from 0, so slot 9 uses fxr_data[1].
void TakeSlotData(int slot, int kind, SlotData* to) {
  if (kind == 3 && slot >= kUsbClassSlots) {
    to->fxr = fxr_data[slot - kUsbClassSlots];
    fxr_data[slot - kUsbClassSlots] = QVUSB_FxrData{};
    return;
  }
  if (slot >= kUsbClassSlots) return;
  if (kind == 1) {
    to->sdel = sdel_para[slot];
    sdel_para[slot] = SdelPara{};
  } else if (kind == 5) {
    to->grt = grtusb_data[slot];
    grtusb_data[slot] = nullptr;
  }
}

}  // namespace

// Returns 0 for a good block, whose sixteen bytes add up to 0x55 modulo 256. A block of zeros sums
// to 0 and is refused.
int check_byte_sum(const uint8_t* block) {
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + block[i]);
  return sum == 0x55 ? 0 : 1;
}

// Fills byte 15 so that check_byte_sum passes. If the first fifteen bytes sum to 0x60, it becomes
// 0xF5, and 0x60 + 0xF5 = 0x155, which is 0x55 in a byte.
void set_byte_sum(uint8_t* block) {
  uint8_t sum = 0;
  for (int i = 0; i < 15; ++i) sum = static_cast<uint8_t>(sum + block[i]);
  block[15] = static_cast<uint8_t>(0x55 - sum);
}

void QVUSB_reset_tables() {
  std::memset(usb_dev, 0, sizeof usb_dev);
  std::memset(usb_dev_info, 0, sizeof usb_dev_info);
  // Zero would mean connected with a valid user block, so empty slots need an explicit -1.
  for (auto& info : usb_dev_info) info.init_status = -1;
  std::memset(sdel_para, 0, sizeof sdel_para);
  for (auto& p : grtusb_data) p = nullptr;
  usb_connected_devs = 0;
  std::memset(found_count, 0, sizeof found_count);
  num_arduino_devs = 0;
  ResetLaserUnitTables();
  usb_err = 0;
  g_searched = false;
}

void QVUSB_reset_at_first_search(bool on) {
  g_reset_at_first_search = on;
  g_searched = false;
}

// Works in four stages: close the connected devices of the class, take a fresh list, build records
// in work[], then match these against the old slots and write the range back. The result is the
// number found, or usb_err when there are none. An unknown class fails before g_searched is set,
// so a pending table reset stays pending.
int16_t QVUSB_find_devices(int16_t dev_class) {
  if (g_reset_at_first_search && !g_searched) QVUSB_reset_tables();
  int first = 0, kind = 0;
  switch (dev_class) {
    case 1:
      kind = 1;
      break;
    case 2:
      first = 8;
      kind = 3;
      break;
    case 3:
      kind = 4;
      break;
    case 5:
      kind = 5;
      break;
    case 6:
      kind = 6;
      break;
    default:
      return Fail(-11);
  }
  g_searched = true;
  usb_err = 0;
  const bool ftdi_class = dev_class != 2;

  // Connected devices of the class let go of their handles while the list
  // is taken; their slots stay marked connected.
  bool closed = false;
  if (usb_connected_devs != 0)
    for (int i = first; i < first + kUsbClassSlots; ++i)
      if (usb_dev[i].dev_kind == kind && usb_dev[i].opened) {
        // opened stays set on purpose: the matching stage below uses it to tell which devices must
        // be connected again.
        CloseDevice(usb_dev[i].dev_num);
        closed = true;
      }

  found_count[dev_class] = 0;
  if (dev_class == 2) {
    if (GetArduinoDevices(&num_arduino_devs) < 0) num_arduino_devs = 0;
    Delay(0.3);
  } else {
    // The pause is needed just when a handle was really closed; class 3 gets a shorter one.
    if (closed) Delay(dev_class == 3 ? 0.1 : 3.0);
    long* count = dev_class == 1   ? &num_ftdi_devs
                  : dev_class == 5 ? &num_grt_devs
                  : dev_class == 6 ? &num_kjd_devs
                                   : &num_prior_devs;
    if (GetFtdiDevices(dev_class, count) < 0) *count = 0;
  }

  QVUsbDevice work[kUsbClassSlots];
  SlotData work_data[kUsbClassSlots];
  bool was_open[kUsbClassSlots] = {};
  std::memset(work, 0, sizeof work);
  for (auto& w : work) w.dev_num = -1;
  int j = 0;
  int16_t found = 0;
  if (ftdi_class) {
    for (int p = 0; p < kFtdiDevices; ++p) {
      // Class 3 goes by chip type, and an FT232R counts as kind 4. The other classes go by the
      // digit in the description.
      const int t =
          FTDI_Type[p] != kChipNone
              ? (dev_class == 3 ? (FTDI_Type[p] == kChipFT232R ? 4 : 0) : TagDigit(DeviceDescr[p]))
              : 0;
      // For the tagged classes, devices of kinds 1, 2, 5 and 6 all get a slot whichever class was
      // asked for, because they share slots 0 to 7.
      const bool wanted = dev_class == 3 ? t == 4 : (t == 1 || t == 2 || t == 5 || t == 6);
      if (!wanted) continue;
      QVUsbDevice& rec = work[j];
      rec.dev_kind = static_cast<uint8_t>(t);
      rec.dev_num = p;
      bool opened = false;
      if (DeviceOpened(p)) {
        // Remembers that the handle was open before this search touched it, so an unmatched device
        // is not closed at the end.
        opened = true;
        was_open[j] = true;
      } else {
        // Opened for the moment to read the user block; the matching stage decides whether the
        // connection stays.
        opened = OpenDevice(p, 1) == 0;
      }
      int in_use = 0;
      unsigned long type = 0, id = 0;
      char serial[sizeof rec.ser_no] = {};
      char descr[sizeof rec.descr] = {};
      GetDeviceInfo(p, &in_use, &type, &id, serial, descr);
      rec.dev_type = static_cast<uint32_t>(type);
      rec.dev_ID = static_cast<uint32_t>(id);
      // Copying one byte less than the field keeps the final zero from the cleared record, so the
      // text stays terminated.
      std::memcpy(rec.ser_no, serial, sizeof rec.ser_no - 1);
      std::memcpy(rec.descr, descr, sizeof rec.descr - 1);
      // Maps the layer's in-use value to the slot state: -1 becomes 0 (absent), 1 becomes -1 (held
      // elsewhere), other values become 1 (free).
      rec.state = static_cast<int16_t>(in_use == -1 ? 0 : (in_use == 1 ? -1 : 1));
      // A device that cannot be opened gets no slot. j does not advance, so the next candidate
      // reuses this cleared record.
      if (!opened) {
        rec = QVUsbDevice{};
        rec.dev_num = -1;
        was_open[j] = false;
        continue;
      }
      rec.opened = 1;
      int size = 16;
      ReadUserEEprom(p, &size, rec.user_eep);
      // Kind 4 is taken as valid without a sum check.
      rec.eep_valid = (t == 4 || check_byte_sum(rec.user_eep) == 0) ? 1 : 0;
      ++j;
      // Slots and count can differ: a class 1 search that meets one device of kind 1 and one of
      // kind 5 fills two slots but returns 1.
      if (t == dev_class || dev_class == 3) ++found;
    }
  } else {
    for (int p = 0; p < kFtdiDevices; ++p) {
      const int t = QV_Arduino_Type[p];
      if (t < 3 || t > 6) continue;
      QVUsbDevice& rec = work[j];
      rec.dev_kind = static_cast<uint8_t>(t);
      // Laser units are numbered after the FTDI devices, so unit 2 has device number kFtdiDevices
      // + 2.
      rec.dev_num = kFtdiDevices + p;
      std::memcpy(rec.descr, DeviceDescr[kFtdiDevices + p], sizeof rec.descr - 1);
      if (OpenDevice(rec.dev_num, 1) != 0) {
        rec = QVUsbDevice{};
        rec.dev_num = -1;
        continue;
      }
      rec.state = 1;
      rec.opened = 1;
      int size = 16;
      ReadUserEEprom(rec.dev_num, &size, rec.user_eep);
      rec.eep_valid = check_byte_sum(rec.user_eep) == 0 ? 1 : 0;
      ++j;
    }
    found = static_cast<int16_t>(j);
  }
  found_count[dev_class] = found;

  // Devices seen before keep their connection and their data.
  for (int k = 0; k < j; ++k) {
    QVUsbDevice& rec = work[k];
    bool matched = false;
    for (int i = first; i < first + kUsbClassSlots && rec.dev_kind != 0; ++i) {
      QVUsbDevice& old = usb_dev[i];
      if (old.dev_kind != rec.dev_kind || Ident(old) != Ident(rec)) continue;
      // A device that was connected is reopened if needed and keeps its delay, switch state and
      // slot data. One that was merely listed is closed again once its COM port has been read.
      if (old.opened) {
        if (!DeviceOpened(rec.dev_num)) rec.opened = OpenDevice(rec.dev_num, 1) == 0 ? 1 : 0;
        rec.com_port = ComPort(rec.dev_num);
        rec.applied_delay = old.applied_delay;
        rec.switch_state = old.switch_state;
        TakeSlotData(i, rec.dev_kind, &work_data[k]);
      } else if (rec.opened) {
        rec.com_port = ComPort(rec.dev_num);
        CloseDevice(rec.dev_num);
        rec.opened = 0;
      }
      // Clearing the old slot stops a second device with the same kind and identity from matching
      // it too.
      old = QVUsbDevice{};
      matched = true;
      break;
    }
    // A newly seen device ends up listed but not connected, unless its handle was already open
    // before the search.
    if (!matched && rec.opened) {
      rec.com_port = ComPort(rec.dev_num);
      if (!was_open[k]) {
        CloseDevice(rec.dev_num);
        rec.opened = 0;
      }
    }
  }

  // Rewrites the whole range: records are packed from its first slot, and the slots left over are
  // emptied. A device can therefore change its slot number between searches.
  for (int i = first; i < first + kUsbClassSlots; ++i) {
    const int k = i - first;
    usb_dev_info[i] = QVUSBDevInfo{};
    if (k < j) {
      usb_dev[i] = work[k];
      if (dev_class == 1) sdel_para[k] = work_data[k].sdel;
      if (dev_class == 2) fxr_data[k] = work_data[k].fxr;
      if (dev_class == 5) grtusb_data[k] = work_data[k].grt;
      FillInfo(i);
    } else {
      usb_dev[i] = QVUsbDevice{};
      if (dev_class == 1) sdel_para[k] = SdelPara{};
      if (dev_class == 2) fxr_data[k] = QVUSB_FxrData{};
      if (dev_class == 5) grtusb_data[k] = nullptr;
      usb_dev_info[i].init_status = -1;
    }
  }
  CountConnected();
  return found > 0 ? found : usb_err;
}

// Opens the device of a present, free slot; one that is already connected returns 0 at once. For
// kind 1 the settings saved in the user block are then applied again.
int16_t QVUSB_connect_device(int16_t dev_no) {
  if (!SlotNumber(dev_no)) return Fail(-2);
  QVUsbDevice& d = usb_dev[dev_no];
  if (d.state == 0) return Fail(-4);
  if (d.state < 0) return Fail(-6);
  if (d.opened > 0) {
    usb_err = 0;
    return 0;
  }
  if (OpenDevice(d.dev_num, 0) != 0) return Fail(-7);
  if (d.dev_kind == 1 || d.dev_kind == 2) {
    const bool um232h = d.dev_num < kFtdiDevices && FTDI_Type[d.dev_num] == kChipUM232H;
    // Kinds 1 and 2 start with two ports set to 0. The port numbers depend on the chip: 0 and 1 on
    // a UM232H, otherwise 1 and 4. If either write fails, the device is closed again and the slot
    // stays unconnected.
    int r = USB_PortWrite(d.dev_num, um232h ? 0 : 1, 0);
    if (r == 0) r = USB_PortWrite(d.dev_num, um232h ? 1 : 4, 0);
    if (r != 0) {
      CloseDevice(d.dev_num);
      return Fail(-9);
    }
  }
  d.opened = 1;
  if (usb_connected_devs < 8) ++usb_connected_devs;
  FillInfo(dev_no);
  if (usb_dev_info[dev_no].connection == 1 && d.dev_kind == 1 && dev_no < kUsbClassSlots) {
    // The switch byte holds the saved settings. With 0x85, bits 0 and 2 add SyncDel_val[0] and
    // SyncDel_val[2] to the delay, and bit 7 selects input 1.
    const uint8_t b = d.user_eep[6];
    double delay = 0.0;
    for (int i = 0; i < 6; ++i)
      if (b & (1 << i)) delay += SyncDel_val[i];
    delay = limd(delay, 0.0, kMaxSyncDelay);
    const int r = SetSyncDelay(&delay, &d);
    sdel_para[dev_no].delay = r == 0 ? static_cast<float>(delay) : 0.0f;
    const int16_t input = (b & 0x80) ? 1 : 0;
    SetActiveInput(input, &d);
    sdel_para[dev_no].active_input = input;
  }
  usb_err = 0;
  return 0;
}

// Saves the settings, then closes. A slot that is not connected returns 0, and a failed close
// leaves it marked as connected.
int16_t QVUSB_disconnect_device(int16_t dev_no) {
  if (!SlotNumber(dev_no)) return Fail(-2);
  QVUsbDevice& d = usb_dev[dev_no];
  if (FamilyMode(d.dev_kind) != 0) return 0;
  if (d.state == 0) return Fail(-4);
  if (d.state < 0) return Fail(-6);
  if (d.opened == 0) return 0;
  // Stores the switch state if it differs from the saved byte, so the next connect can restore it.
  // The sum must be renewed before the write or the block would fail its check, and the write must
  // come before the close.
  if (d.dev_kind == 1 && d.user_eep[6] != d.switch_state) {
    d.user_eep[6] = static_cast<uint8_t>(d.switch_state & 0xFF);
    set_byte_sum(d.user_eep);
    WriteUserEEprom(d.dev_num, 16, d.user_eep);
  }
  if (d.dev_kind == 3 && d.dev_num >= kFtdiDevices && d.dev_num < kUsbDeviceNumbers)
    FXR_set_data(d.dev_num, 1, fxr_regdata[d.dev_num - kFtdiDevices]);
  if (CloseDevice(d.dev_num) != 0) return Fail(-8);
  d.opened = 0;
  if (usb_connected_devs > 0) --usb_connected_devs;
  FillInfo(dev_no);
  usb_err = 0;
  return 0;
}

// Opens a lost device again under its old device number after checking the current device list.
// The slot record is left as it is, including opened and the summary.
int16_t QVUSB_reconnect_device(int16_t dev_no) {
  if (!SlotNumber(dev_no)) return Fail(-2);
  QVUsbDevice& d = usb_dev[dev_no];
  if (d.state == 0) return Fail(-4);
  if (d.state < 0) return Fail(-6);
  // Only the device listed now at the slot's number, of the slot's class and
  // with the slot's serial number, is the one that was lost.
  if (d.dev_kind == 3 || d.dev_kind == 4 || d.dev_num < 0 || d.dev_num >= kFtdiDevices)
    return Fail(-7);
  DWORD n = 0;
  if (FT_CreateDeviceInfoList(&n) != FT_OK || static_cast<DWORD>(d.dev_num) >= n) return Fail(-7);
  DWORD flags = 0, type = 0, id = 0, loc = 0;
  char serial[kFtSerialSize] = {};
  char descr[kFtDescriptionSize] = {};
  FT_HANDLE h = nullptr;
  if (FT_GetDeviceInfoDetail(static_cast<DWORD>(d.dev_num), &flags, &type, &id, &loc, serial, descr,
                             &h) != FT_OK)
    return Fail(-7);
  if (TagDigit(descr) != d.dev_kind || std::strncmp(serial, d.ser_no, sizeof serial) != 0)
    return Fail(-7);
  if (OpenDevice(d.dev_num, 1) != 0) return Fail(-7);
  return 0;
}

// Accepts -1 as well as slot numbers; no slot is looked up for it. When a connected slot from 8 up
// no longer answers, it is marked as closed, while its state and device number remain.
int16_t QVUSB_test_if_active(int16_t dev_no, int16_t* numARDdev) {
  if (dev_no < -1 || dev_no >= kUsbSlots) return Fail(-2);
  const bool active =
      dev_no >= 8 && usb_dev_info[dev_no].connection > 0 && usb_dev[dev_no].opened > 0;
  // A laser-unit slot is tested through its unit's device number.
  int dev_num = dev_no;
  if (dev_no >= kUsbClassSlots && usb_dev[dev_no].dev_kind == 3 && usb_dev[dev_no].dev_num >= kFtdiDevices)
    dev_num = usb_dev[dev_no].dev_num;
  const auto present = static_cast<int16_t>(TestIfArduinoPresent(dev_num));
  if (active && present == 0) {
    usb_dev_info[dev_no].connection = 0;
    usb_dev[dev_no].opened = 0;
  }
  if (numARDdev) *numARDdev = static_cast<int16_t>(num_arduino_devs);
  return present;
}

int16_t QVUSB_get_init_status(int16_t dev_no, int16_t* ini_status) {
  if (!SlotNumber(dev_no)) return Fail(-2);
  if (ini_status) *ini_status = usb_dev_info[dev_no].init_status;
  return 0;
}

int16_t QVUSB_get_device_info(int16_t dev_no, QVUSBDevInfo* dev_info) {
  if (!SlotNumber(dev_no)) return Fail(-2);
  if (dev_info) *dev_info = usb_dev_info[dev_no];
  return 0;
}

int16_t QVUSB_get_device_data(int16_t dev_no, QVUsbDevice* dev_data) {
  if (!SlotNumber(dev_no)) return Fail(-2);
  if (dev_data) std::memcpy(dev_data, &usb_dev[dev_no], sizeof(QVUsbDevice));
  return 0;
}

namespace {

// Returns the code without setting usb_err; the callers pass it to Fail. Parameters 0 and 1 belong
// to kind 1, parameter 2 to kind 3, and the device must be connected.
int16_t CheckParameter(int dev_no, int par_id) {
  if (!SlotNumber(dev_no)) return -2;
  if (usb_dev_info[dev_no].connection <= 0 || usb_dev[dev_no].opened <= 0) return -5;
  if (par_id < 0 || par_id > 2) return -10;
  const int want = par_id == 2 ? 3 : 1;
  if (usb_dev[dev_no].dev_kind != want) return -3;
  return 0;
}

}  // namespace

int16_t QVUSB_get_parameter(int16_t dev_no, int16_t par_id, float* value) {
  const int16_t r = CheckParameter(dev_no, par_id);
  if (r != 0) return Fail(r);
  if (!value) return Fail(-11);
  if (par_id == 0)
    *value = sdel_para[dev_no].delay;
  else if (par_id == 1)
    *value = sdel_para[dev_no].active_input;
  else
    *value = fxr_data[dev_no - kUsbClassSlots].selection;
  return 0;
}

// Out-of-range values are limited, not refused. The value kept for QVUSB_get_parameter is updated
// along with the device.
int16_t QVUSB_set_parameter(int16_t dev_no, int16_t par_id, float value) {
  const int16_t r = CheckParameter(dev_no, par_id);
  if (r != 0) return Fail(r);
  QVUsbDevice& d = usb_dev[dev_no];
  if (par_id == 0) {
    double delay = limd(static_cast<double>(value), 0.0, kMaxSyncDelay);
    const int st = SetSyncDelay(&delay, &d);
    // SetSyncDelay gets the delay by address, so what is kept is the value after the call; on
    // failure 0 is kept.
    sdel_para[dev_no].delay = st == 0 ? static_cast<float>(delay) : 0.0f;
    return static_cast<int16_t>(st);
  }
  if (par_id == 1) {
    // Limits before the cast, since converting a float outside the int16_t range is undefined. 2.9
    // becomes 2, 40000 becomes 32767, and NaN or infinity becomes 0.
    const double t = std::isfinite(value) ? std::trunc(limd(value, -32768.0, 32767.0)) : 0.0;
    const auto input = static_cast<int16_t>(t);
    const int st = SetActiveInput(input, &d);
    sdel_para[dev_no].active_input = input != 0 ? 1 : 0;
    return static_cast<int16_t>(st);
  }
  // Laser-unit selection (kind 3, slots 8..15).
  const int index = dev_no - kUsbClassSlots;
  const double t = std::isfinite(value) ? std::trunc(limd(value, -32768.0, 32767.0)) : 0.0;
  // The selection is kept even when the unit number is out of range and kArdNotWritten is
  // returned.
  fxr_data[index].selection = static_cast<int16_t>(t);
  mirror_fxr_selection(index);
  const int unit = d.dev_num;
  if (unit < kFtdiDevices || unit >= kUsbDeviceNumbers) return static_cast<int16_t>(kArdNotWritten);
  // The two LED calls enclose the register write, and the second one supplies the result.
  QVUSB_set_FXR_led(dev_no, 1, 1);
  FXR_set_register(unit, 0, fxr_regdata[unit - kFtdiDevices].reg[0]);
  return QVUSB_set_FXR_led(dev_no, 1, 0);
}

namespace {

const char* const kUsbErrorTexts[] = {
    "no error",
    "no active devices",
    "device number out of range",
    "parameter not defined for this device type",
    "device not present",
    "can't execute function - device not active",
    "Cannot connect - device already in use",
    "Cannot connect device",
    "Cannot disconnect device",
    "Cannot write to USB port on device",
    "unknown parameter id",
    "parameter value out of range",
    "Error ID is out of range",
};

}  // namespace

// Takes codes of either sign: -5 and 5 give the same text. Beyond 12 the last text is used and 12
// is returned, so -20 gives row 12. Text too long for the buffer is cut and still terminated; a
// null buffer just yields the result.
int16_t QVUSB_get_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  int row = std::abs(static_cast<int>(error_id));
  int16_t result = 0;
  if (row > 12) {
    row = 12;
    result = 12;
  }
  if (dest_string && max_length > 0) {
    std::strncpy(dest_string, kUsbErrorTexts[row], static_cast<size_t>(max_length) - 1);
    dest_string[max_length - 1] = '\0';
  }
  return result;
}

void Set_QVUSB_mode(unsigned short mode, int show_debug_msg) {
  if (mode > 6) return;
  QVUSB_mode = mode;
  QV_show_debug_msg = show_debug_msg;
}

// Modes above 6 are ignored and keep the old setting, while other modes except 0 and 5 switch to
// 0: 9 changes nothing, 3 stores 0.
void Set_RFZ_mode(unsigned short mode, int show_debug_msg) {
  if (mode > 6) return;
  RFZ_mode = (mode == 0 || mode == 5) ? mode : 0;
  RFZ_show_debug_msg = show_debug_msg;
}

// Same rule with 6 as the accepted mode. A nonzero KJD_mode makes the KJD register functions work
// on their image without a device.
void Set_KJD_mode(unsigned short mode, int show_debug_msg) {
  if (mode > 6) return;
  KJD_mode = (mode == 0 || mode == 6) ? mode : 0;
  KJD_show_debug_msg = show_debug_msg;
}

// The QVUSBstd functions forward their arguments unchanged, so they share the tables, result codes
// and usb_err with the QVUSB functions.
int16_t QVUSBstd_find_devices(int16_t dev_class) { return QVUSB_find_devices(dev_class); }
int16_t QVUSBstd_connect_device(int16_t dev_no) { return QVUSB_connect_device(dev_no); }
int16_t QVUSBstd_disconnect_device(int16_t dev_no) { return QVUSB_disconnect_device(dev_no); }
int16_t QVUSBstd_reconnect_device(int16_t dev_no) { return QVUSB_reconnect_device(dev_no); }
int16_t QVUSBstd_test_if_active(int16_t dev_no, int16_t* numARDdev) {
  return QVUSB_test_if_active(dev_no, numARDdev);
}
int16_t QVUSBstd_get_init_status(int16_t dev_no, int16_t* ini_status) {
  return QVUSB_get_init_status(dev_no, ini_status);
}
int16_t QVUSBstd_get_device_info(int16_t dev_no, QVUSBDevInfo* dev_info) {
  return QVUSB_get_device_info(dev_no, dev_info);
}
int16_t QVUSBstd_get_device_data(int16_t dev_no, QVUsbDevice* dev_data) {
  return QVUSB_get_device_data(dev_no, dev_data);
}
int16_t QVUSBstd_get_parameter(int16_t dev_no, int16_t par_id, float* value) {
  return QVUSB_get_parameter(dev_no, par_id, value);
}
int16_t QVUSBstd_set_parameter(int16_t dev_no, int16_t par_id, float value) {
  return QVUSB_set_parameter(dev_no, par_id, value);
}
int16_t QVUSBstd_get_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  return QVUSB_get_error_string(error_id, dest_string, max_length);
}

}  // namespace qv
