/*
 * Writes laser-unit settings over the serial link and keeps an image of each unit's registers, DAC
 * codes and relays beside them. The accessory functions resolve a slot to a record and a unit,
 * clamp the record into the image and hand the result to the FXR_ functions. These check that the
 * device is open and is the unit in use, get the port and send one value at a time; when
 * QVUSB_mode is not 0 they change the image only. Getters answer from the image or the record,
 * except where the EEPROM is asked for. LED 1 is lit while parameters are being transferred.
 */
#include "detector/driver/fxr_fun.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/limits.h"
#include "detector/driver/ard_link.h"
#include "detector/driver/ftdi_func.h"
#include "detector/driver/grt_i2c.h"
#include "detector/driver/qv_usb_fun.h"
#include "platform/rt/rt_time.h"
#include "platform/serial/serial.h"

namespace qv {

FXR4RegData fxr_regdata[8] = {};
QVUSB_FxrData fxr_data[8] = {};

namespace {

// Pause on both sides of the 'S' exchange in WriteThroughUnit, so that the unit can answer before
// the input queue is looked at.
constexpr double kFrameGap = 0.003;

bool UnitNumber(int dev_num) { return dev_num >= kFtdiDevices && dev_num < kUsbDeviceNumbers; }
FXR4RegData& Image(int dev_num) { return fxr_regdata[dev_num - kFtdiDevices]; }

// The checks of every low-level function.
int Check(int dev_num) {
  if (!DeviceOpened(dev_num)) return -1;
  // The range test must come before the next line, which indexes QV_Arduino_Type with dev_num - 8.
  // A unit other than ard_dev_no is refused because Port always opens and uses the port of
  // ard_dev_no.
  if (dev_num != ard_dev_no || !UnitNumber(dev_num)) return kArdNotWritten;
  if (QV_Arduino_Type[dev_num - kFtdiDevices] != 3) return kFxrNotLaserUnit;
  return 0;
}

// The unit's port, opened on demand and flushed: 0 with *port, or -1001.
int Port(int* port) {
  const int i = ard_dev_no - kFtdiDevices;
  if (!COM_opened[i] && OpenDevice(ard_dev_no, 0) != 0) return kArdEchoMismatch;
  *port = ARD_COM_ports[i];
  // Bytes left over from an earlier exchange would otherwise be read as the echo or reply to the
  // next command.
  FlushInQ(*port);
  FlushOutQ(*port);
  return 0;
}

// A 'P' or 'A' write: the command with its block, then the data phase that
// the unit confirms with a 16-bit status and "ready".
int WriteThroughUnit(int port, unsigned char cmd, int number, unsigned value) {
  const char num[1] = {static_cast<char>(number)};
  const char val[2] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
  int r = 0;
  // The low four bits of ard_state[1] tell how far the unit got. While they are 0 the command had
  // no effect, so it is sent once more; after that only state 2 lets the data phase begin.
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = send_cmd_to_ARD(port, cmd);
    if (r != 0) return r;
    r = send_param_to_ARD(port, cmd, num, 1, val, 2, nullptr, 0);
    if (r < 0) return r;
    if ((ard_state[1] & 0x0F) != 0) break;
  }
  if ((ard_state[1] & 0x0F) != 2) return kArdTimeout;
  // ready stays 0 until an answer is found, negative is a failed wait and positive is success. Two
  // rounds without an answer therefore end as kArdBadRecord.
  int ready = 0, status = 0;
  for (int round = 0; round < 2; ++round) {
    ComWrtByte(port, 'S');
    Delay(kFrameGap);
    ComRdByte(port);
    Delay(kFrameGap);
    if (GetInQLen(port) >= 2) {
      ready = wait_reply_text(port, &status, "ready");
      break;
    }
    // No reply text has arrived, so the unit is asked for its state instead.
    if (send_state_cmd_to_ARD(port, 0x11, 0) == 0 && (ard_state[1] & 0x0F) == 0) {
      ready = 1;  // an idle unit has done it
      break;
    }
  }
  // A negative 16-bit status from the unit is moved below -1100 to keep it apart from the other
  // codes: 0xFFFE is -2 and becomes -1102. An error of the serial port itself takes precedence
  // over all of these.
  int result = 0;
  if (ready < 0)
    result = ready;
  else if (ready == 0)
    result = kArdBadRecord;
  else if (static_cast<int16_t>(status) < 0)
    result = static_cast<int16_t>(status) - 1100;
  RS232Error = ReturnRS232Err();
  return RS232Error != 0 ? RS232Error : result;
}

// Gives a write a second chance after a negative result; the result of the last try is returned.
int Retried(int (*write)(int, int, unsigned short), int dev_num, int n, unsigned short v) {
  int r = write(dev_num, n, v);
  if (r < 0) r = write(dev_num, n, v);
  return r;
}

// ---- the slot checks of the accessory functions ----

// The slot's record index and unit: 0, or the refusal (kept in usb_err).
int16_t Slot(int dev_no, bool laser_kind_only, int* index, int* unit) {
  // The range is checked first because the following tests index the slot tables.
  if (dev_no < 0 || dev_no >= kUsbSlots) return usb_err = -2;
  if (usb_dev_info[dev_no].connection <= 0 || usb_dev[dev_no].opened <= 0) return usb_err = -5;
  if (laser_kind_only && usb_dev[dev_no].dev_kind != 3) return usb_err = -3;
  *index = dev_no >= kFtdiDevices ? dev_no - kFtdiDevices : dev_no;
  // The unit is the slot's device: a board of another kind before it moves
  // the laser unit to a later device number than its slot.
  *unit = usb_dev[dev_no].dev_num;
  // Success leaves usb_err as it was, so each caller sets it once its own argument checks are
  // through.
  return 0;
}

int16_t Led(int16_t dev_no, int led_no, bool on) { return QVUSB_set_FXR_led(dev_no, static_cast<int16_t>(led_no), on ? 1 : 0); }

}  // namespace

void ResetLaserUnitTables() {
  std::memset(fxr_regdata, 0, sizeof fxr_regdata);
  // Register 3 starts with the same bits that FXR_set_register and update_fxr_laser_image force on
  // later.
  for (auto& img : fxr_regdata) img.reg[3] |= 0x009C;
  std::memset(fxr_data, 0, sizeof fxr_data);
}

int FXR_set_register(int dev_num, int reg_no, unsigned short value) {
  int r = Check(dev_num);
  if (r != 0) return r;
  if (reg_no < 0 || reg_no > 3) return -1;
  // In this mode no port is touched, and the image alone stands for the unit.
  if (QVUSB_mode != 0) {
    Image(dev_num).reg[reg_no] = reg_no >= 1 ? static_cast<uint16_t>(value & 0xFF) : value;
    return 0;
  }
  int port = 0;
  r = Port(&port);
  if (r != 0) return r;
  // In registers 1..3 the high byte drives the relays, so it is removed from ordinary writes and
  // let through only while FXR_set_relay is pulsing. Register 0 passes whole, as its high byte
  // holds the selection and LED bits.
  if (!set_relay_in_progress && reg_no >= 1) {
    value = static_cast<unsigned short>(value & 0xFF);
    if (reg_no == 3) value = static_cast<unsigned short>(value | 0x9C);
  }
  r = WriteThroughUnit(port, 'P', reg_no, value);
  // The image takes the value as sent, after masking, and only when the unit has confirmed it.
  if (r == 0) Image(dev_num).reg[reg_no] = value;
  return r;
}

// Answers from the image without asking the unit; a null value pointer just skips the copy.
int FXR_get_register(int dev_num, int reg_no, unsigned short* value) {
  const int r = Check(dev_num);
  if (r != 0) return r;
  if (reg_no < 0 || reg_no > 3) return -1;
  if (value) *value = Image(dev_num).reg[reg_no];
  return 0;
}

// Sends a raw 12-bit code. Higher bits are dropped, not clamped: 0x1005 goes out as 5.
int FXR_set_dac_chan(int dev_num, int chan_no, unsigned short value) {
  int r = Check(dev_num);
  if (r != 0) return r;
  if (chan_no < 0 || chan_no > 15) return kFxrBadChannel;
  value = static_cast<unsigned short>(value & 0x0FFF);
  if (QVUSB_mode != 0) {
    Image(dev_num).dac[chan_no] = value;
    return 0;
  }
  int port = 0;
  r = Port(&port);
  if (r != 0) return r;
  r = WriteThroughUnit(port, 'A', chan_no, value);
  if (r == 0) Image(dev_num).dac[chan_no] = value;
  return r;
}

int FXR_get_dac_chan(int dev_num, int chan_no, unsigned short* value) {
  const int r = Check(dev_num);
  if (r != 0) return r;
  if (chan_no < 0 || chan_no > 15) return kFxrBadChannel;
  if (value) *value = Image(dev_num).dac[chan_no];
  return 0;
}

// Full scale is 10 V for channels 0..3 and 5 V for 4..11; channels 12..15 can be set by raw code
// only. On return *value holds the voltage of the code in the image, so the caller sees the
// rounding: 1 V on channel 5 gives code 819 and comes back as 1 V, while 2 V on channel 0 also
// gives 819.
int FXR_set_dac_voltage(int dev_num, int chan_no, double* value) {
  if (!DeviceOpened(dev_num) || !UnitNumber(dev_num)) return -1;
  if (chan_no < 0 || chan_no > 11) return kFxrBadChannel;
  if (!value) return -1;
  const double fs = chan_no < 4 ? 10.0 : 5.0;
  double v = *value;
  if (!(v > 0.0)) v = 0.0;  // below the range (and NaN): 0 V
  if (v > fs) v = fs;
  long code = std::lround(v * 4095.0 / fs);
  if (code > 4095) code = 4095;
  const int r = FXR_set_dac_chan(dev_num, chan_no, static_cast<unsigned short>(code));
  *value = Image(dev_num).dac[chan_no] * fs / 4095.0;
  return r;
}

int FXR_set_relay(int dev_num, int rel_no, int active) {
  int r = Check(dev_num);
  if (r != 0) return r;
  if (rel_no < 0 || rel_no > 11) return -1;
  FXR4RegData& img = Image(dev_num);
  // Records the relay state in the image; on the serial path this runs only after the whole pulse
  // has gone through.
  auto mark = [&] {
    if (active)
      img.relays = static_cast<uint16_t>(img.relays | (1u << rel_no));
    else
      img.relays = static_cast<uint16_t>(img.relays & ~(1u << rel_no));
  };
  if (QVUSB_mode != 0) {
    mark();
    return 0;
  }
  int port = 0;
  r = Port(&port);
  if (r != 0) return r;
  // Relays 0..3 sit in register 2, 4..7 in register 1 and 8..11 in register 3. Each has two bits
  // in the high byte, the even one to release and the odd one to set. Relay 6 gives register 1 and
  // j = 2, so bit 13 sets it and bit 12 releases it.
  const int g = rel_no < 4 ? 2 : (rel_no < 8 ? 1 : 3);
  const int j = rel_no % 4;
  const int bit = active ? 9 + 2 * j : 8 + 2 * j;
  img.reg[g] = static_cast<uint16_t>(img.reg[g] & 0x00FF);
  const unsigned short cleared = img.reg[g];
  // Without this flag FXR_set_register would strip the high byte and the pulse would never reach
  // the unit. It must be 0 again before any return, or later ordinary writes would pass their high
  // byte too.
  set_relay_in_progress = 1;
  // The pulse is three writes: relay bits all 0, the one bit on, all 0 again. The low byte with
  // the laser's control bits stays the same throughout.
  r = Retried(FXR_set_register, dev_num, g, cleared);
  if (r >= 0) {
    Delay(0.010);
    r = Retried(FXR_set_register, dev_num, g, static_cast<unsigned short>(cleared | (1u << bit)));
  }
  if (r >= 0) {
    Delay(0.020);
    r = Retried(FXR_set_register, dev_num, g, cleared);
  }
  set_relay_in_progress = 0;
  if (r < 0) return r;
  mark();
  return r;
}

int FXR_get_relays(int dev_num, unsigned short* value) {
  const int r = Check(dev_num);
  if (r != 0) return r;
  if (value) *value = Image(dev_num).relays;
  return 0;
}

// With from equal to 1 the stored copy is read from the EEPROM, otherwise the image is copied.
// *data is written only after length and checksum have passed, so a failed read leaves it alone.
int FXR_get_data(int dev_num, int from, FXR4RegData* data) {
  int r = Check(dev_num);
  if (r != 0) return r;
  if (!data) return -1;
  if (from != 1) {
    *data = Image(dev_num);
    return 0;
  }
  // 21 words and one checksum byte: words 0..3 are the registers, 4..19 the DAC codes and 20 the
  // relays.
  uint8_t b[43] = {};
  int got = 0;
  r = ARD_ReadUserEEP(dev_num, b, kFxrImageAddress, 43, &got);
  if (r != 0) return r;
  if (got < 43) return kArdShortData;
  if (test_QV_checksum(43, reinterpret_cast<const char*>(b)) != 0) return kFxrBadImage;
  uint16_t w[21];
  for (int i = 0; i < 21; ++i) w[i] = static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  std::memcpy(data->reg, w, sizeof data->reg);
  for (int k = 0; k < 16; ++k) data->dac[k] = static_cast<uint16_t>(w[4 + k] & 0x0FFF);
  data->relays = w[20];
  return 0;
}

// The data comes by value on purpose: QVUSB_set_FXRparameters passes the image itself, and the
// writes below change that image as they go.
int FXR_set_data(int dev_num, int to, FXR4RegData data) {
  int r = Check(dev_num);
  if (r != 0) return r;
  if (to == 1) {
    uint16_t w[21];
    std::memcpy(w, data.reg, sizeof data.reg);
    std::memcpy(w + 4, data.dac, sizeof data.dac);
    w[20] = data.relays;
    // Byte 42 is left for the checksum. The block fills EEPROM addresses 48..90 and so ends below
    // the parameter block at 96.
    uint8_t b[43] = {};
    for (int i = 0; i < 21; ++i) {
      b[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
      b[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    }
    prepare_QV_checksum(43, reinterpret_cast<char*>(b));
    return ARD_WriteUserEEP(dev_num, b, kFxrImageAddress, 43);
  }
  Image(dev_num) = data;
  // Each group is tried again from its start after a failure, once.
  auto group = [&](int n, auto call) {
    // A full pass without a negative result ends the group; a failure in the first pass starts it
    // again at k = 0.
    for (int pass = 0; pass < 2; ++pass) {
      bool failed = false;
      for (int k = 0; k < n && !failed; ++k) {
        r = call(k);
        failed = r < 0;
      }
      if (!failed) return;
    }
  };
  group(4, [&](int k) { return FXR_set_register(dev_num, k, data.reg[k]); });
  // Only the four laser levels are sent; the codes of channels 4..15 are just kept in the image.
  group(4, [&](int k) { return FXR_set_dac_chan(dev_num, k, static_cast<unsigned short>(data.dac[k] & 0x0FFF)); });
  // Each relay is pulsed whether or not it differs from before, which makes this the slowest group
  // on the serial path.
  group(12, [&](int k) { return FXR_set_relay(dev_num, k, (data.relays >> k) & 1); });
  return r;
}

// Changes only the image and the record, so the caller has to send the result. For laser 0 with
// register 0, mode 0, flags 9 and aux_enable 1, the bits 0x20, 0x80, 0x03 and 0x40 add up to 0xE3.
void update_fxr_laser_image(int index, int laser) {
  if (index < 0 || index >= 8 || laser < 0 || laser > 3) return;
  const int unit = usb_dev[kFtdiDevices + index].dev_num;
  // A slot whose device number is not that of a laser unit falls back to the image at its own
  // index, which keeps the access in range.
  FXR4RegData& img = fxr_regdata[UnitNumber(unit) ? unit - kFtdiDevices : index];
  FxrLaserPar& p = fxr_data[index].laser[laser];
  uint16_t reg = img.reg[laser];
  p.aux_enable = static_cast<int16_t>(lim(p.aux_enable, 0, 1));
  reg = static_cast<uint16_t>((reg & ~0x0020u) | (p.aux_enable ? 0x0020u : 0u));
  p.mode = static_cast<int16_t>(lim(p.mode, 0, 2));
  reg = static_cast<uint16_t>(reg | 0x0080u);
  // Modes 0, 1 and 2 become the bit pairs 2, 0 and 1. Flag bit 3 raises the pair to 3 below, but
  // in mode 0 only.
  const unsigned mode_bits = p.mode == 0 ? 2u : (p.mode == 1 ? 0u : 1u);
  reg = static_cast<uint16_t>((reg & ~0x0003u) | mode_bits);
  if (laser == 3) reg = static_cast<uint16_t>(reg | 0x009C);
  p.flags = static_cast<uint16_t>(p.flags & 0x0009u);
  if (p.mode == 0 && (p.flags & 0x0008u)) reg = static_cast<uint16_t>(reg | 0x0003u);
  reg = static_cast<uint16_t>((reg & ~0x0040u) | ((p.flags & 1u) ? 0x0040u : 0u));
  img.reg[laser] = reg;
  auto relay = [&](int r, bool on) {
    img.relays = static_cast<uint16_t>(on ? (img.relays | (1u << r)) : (img.relays & ~(1u << r)));
  };
  p.relay_c = static_cast<int16_t>(lim(p.relay_c, 0, 1));
  relay(8 + laser, p.relay_c != 0);
  p.relay_ab = static_cast<int16_t>(lim(p.relay_ab, 0, 3));
  // For laser 1, relay_ab = 2 releases relay 1 and sets relay 5; relay_c drives relay 9.
  relay(laser, (p.relay_ab & 1) != 0);
  relay(4 + laser, (p.relay_ab & 2) != 0);
  // Infinity and NaN are turned into 0 first, since clamping cannot be relied on to order a NaN.
  const double level = limd(std::isfinite(p.level) ? p.level : 0.0, 0.0, 100.0);
  // 100 % is code 4095. A level of 25 gives 1023.75, rounded to 1024, and the record gets back
  // about 25.006, the level really set.
  long code = std::lround(level * 40.95);
  if (code > 4095) code = 4095;
  img.dac[laser] = static_cast<uint16_t>(code);
  p.level = static_cast<float>(code / 40.95);
}

void mirror_fxr_selection(int index) {
  if (index < 0 || index >= 8) return;
  const int unit = usb_dev[kFtdiDevices + index].dev_num;
  FXR4RegData& img = fxr_regdata[UnitNumber(unit) ? unit - kFtdiDevices : index];
  const int v = lim(fxr_data[index].selection, 0, 3);
  fxr_data[index].selection = static_cast<int16_t>(v);
  // Values 0, 1 and 2 set one bit (0x0100, 0x0200, 0x0400), and 3 sets all three. The old bits are
  // cleared first so that two selections never mix.
  img.reg[0] = static_cast<uint16_t>(img.reg[0] & ~0x0700u);
  img.reg[0] = static_cast<uint16_t>(img.reg[0] | (v < 3 ? (1u << (8 + v)) : 0x0700u));
}

int16_t QVUSB_set_FXR_led(int16_t dev_no, int16_t led_no, int16_t led_on) {
  int index = 0, unit = 0;
  if (Slot(dev_no, true, &index, &unit) != 0) return usb_err;
  if (led_no < 0 || led_no > 2) return usb_err = -11;
  if (!UnitNumber(unit)) return static_cast<int16_t>(kArdNotWritten);
  usb_err = 0;
  FXR4RegData& img = Image(unit);
  // The LED bits work inverted: LED 1 is bit 14, cleared to light it and set to put it out.
  const unsigned bit = 1u << (13 + led_no);
  img.reg[0] = static_cast<uint16_t>(led_on ? (img.reg[0] & ~bit) : (img.reg[0] | bit));
  return static_cast<int16_t>(Retried(FXR_set_register, unit, 0, img.reg[0]));
}

// Returns the record as last stored, with values already clamped by an earlier set; the unit is
// not asked.
int16_t QVUSB_get_FXRparameters(int16_t dev_no, QVUSB_FxrData* data) {
  int index = 0, unit = 0;
  if (Slot(dev_no, false, &index, &unit) != 0) return usb_err;
  if (!data || index >= 8) return usb_err = -11;
  *data = fxr_data[index];
  return usb_err = 0;
}

int16_t QVUSB_set_FXRparameters(int16_t dev_no, QVUSB_FxrData* data) {
  int index = 0, unit = 0;
  if (Slot(dev_no, false, &index, &unit) != 0) return usb_err;
  if (!data || index >= 8) return usb_err = -11;
  if (!UnitNumber(unit)) return static_cast<int16_t>(kArdNotWritten);
  usb_err = 0;
  // Clamping below works on this copy, so the caller's structure keeps its own values; reading the
  // record back shows the ones used.
  fxr_data[index] = *data;
  // This also clears the LED bit in the image, so register 0 as sent by FXR_set_data keeps the LED
  // lit until the transfer is over.
  Led(dev_no, 1, true);
  mirror_fxr_selection(index);
  for (int l = 0; l < 4; ++l) update_fxr_laser_image(index, l);
  const int r = FXR_set_data(unit, 0, Image(unit));
  Led(dev_no, 1, false);
  return static_cast<int16_t>(r);
}

int16_t QVUSB_get_FXR_laser_parameters(int16_t dev_no, int16_t laser_no, FxrLaserPar* data) {
  int index = 0, unit = 0;
  if (Slot(dev_no, false, &index, &unit) != 0) return usb_err;
  if (!data || laser_no < 0 || laser_no > 3 || index >= 8) return usb_err = -11;
  *data = fxr_data[index].laser[laser_no];
  return usb_err = 0;
}

int16_t QVUSB_set_FXR_laser_parameters(int16_t dev_no, int16_t laser_no, FxrLaserPar* data) {
  int index = 0, unit = 0;
  if (Slot(dev_no, false, &index, &unit) != 0) return usb_err;
  if (!data || laser_no < 0 || laser_no > 3 || index >= 8) return usb_err = -11;
  if (!UnitNumber(unit)) return static_cast<int16_t>(kArdNotWritten);
  usb_err = 0;
  Led(dev_no, 1, true);
  fxr_data[index].laser[laser_no] = *data;
  FXR4RegData& img = Image(unit);
  // Two snapshots are needed because the writes below alter the image: old is what to compare with
  // and go back to, now is what to send.
  const FXR4RegData old = img;
  update_fxr_laser_image(index, laser_no);
  const FXR4RegData now = img;
  // Only what changed goes to the unit; a write that fails twice keeps the
  // old value in the image and ends here (LED 1 stays lit).
  if (now.reg[laser_no] != old.reg[laser_no]) {
    const int r = Retried(FXR_set_register, unit, laser_no, now.reg[laser_no]);
    if (r < 0) {
      img.reg[laser_no] = old.reg[laser_no];
      return static_cast<int16_t>(r);
    }
  }
  if (now.dac[laser_no] != old.dac[laser_no]) {
    const int r = Retried(FXR_set_dac_chan, unit, laser_no, now.dac[laser_no]);
    if (r < 0) {
      img.dac[laser_no] = old.dac[laser_no];
      return static_cast<int16_t>(r);
    }
  }
  for (int k = 0; k < 3; ++k) {
    const int rel = laser_no + 4 * k;  // relays laser, 4 + laser, 8 + laser
    const unsigned bit = 1u << rel;
    const bool on = (now.relays & bit) != 0;
    if (on == ((old.relays & bit) != 0)) continue;
    // The old relay bit is put back first, since FXR_set_relay marks the new state itself once the
    // pulse has succeeded.
    img.relays = static_cast<uint16_t>((img.relays & ~bit) | (old.relays & bit));
    int r = FXR_set_relay(unit, rel, on ? 1 : 0);
    if (r < 0) r = FXR_set_relay(unit, rel, on ? 1 : 0);
    if (r < 0) return static_cast<int16_t>(r);
  }
  return Led(dev_no, 1, false);
}

int16_t QVUSB_switch_FXR_laser(int16_t dev_no, int16_t laser_no, int16_t state) {
  int index = 0, unit = 0;
  if (Slot(dev_no, true, &index, &unit) != 0) return usb_err;
  if (laser_no < -1 || laser_no > 3 || index >= 8) return usb_err = -11;
  if (!UnitNumber(unit)) return static_cast<int16_t>(kArdNotWritten);
  usb_err = 0;
  Led(dev_no, 1, true);
  FXR4RegData& img = Image(unit);
  // -1 stands for all four lasers, done in order 0..3.
  const int first = laser_no < 0 ? 0 : laser_no;
  const int last = laser_no < 0 ? 3 : laser_no;
  for (int l = first; l <= last; ++l) {
    FxrLaserPar& p = fxr_data[index].laser[l];
    p.flags = static_cast<uint16_t>(state ? (p.flags | 1u) : (p.flags & ~1u));
    // Only the on bit changes; mode and other bits come from the image. A failed write ends the
    // loop with later lasers untouched and LED 1 still lit.
    const uint16_t reg = static_cast<uint16_t>((img.reg[l] & ~0x0040u) | ((p.flags & 1u) ? 0x0040u : 0u));
    const int r = FXR_set_register(unit, l, reg);
    if (r != 0) return static_cast<int16_t>(r);
  }
  return Led(dev_no, 1, false);
}

int16_t QVUSB_get_FXR_EEP_parameters(int16_t dev_no, FXR_EEP_Para* eepdata) {
  int index = 0, unit = 0;
  if (Slot(dev_no, false, &index, &unit) != 0) return usb_err;
  if (!eepdata) return usb_err = -11;
  uint8_t b[96] = {};
  int got = 0;
  // Each check runs only while r is still 0, so the first failure is the one reported, and
  // *eepdata is filled only when all have passed.
  int r = ARD_ReadUserEEP(unit, b, kFxrEepParaAddress, 96, &got);
  if (r == 0 && got < 96) r = kArdShortData;
  if (r == 0 && test_QV_checksum(96, reinterpret_cast<const char*>(b)) != 0) r = kFxrBadImage;
  if (r == 0) std::memcpy(eepdata, b, sizeof b);
  usb_err = static_cast<int16_t>(r);
  return usb_err;
}

int16_t QVUSB_set_FXR_EEP_parameters(int16_t dev_no, FXR_EEP_Para* eepdata) {
  int index = 0, unit = 0;
  if (Slot(dev_no, false, &index, &unit) != 0) return usb_err;
  if (!eepdata) return usb_err = -11;
  // Works in the caller's structure. Zeros after the text keep stale bytes out of the EEPROM and
  // the checksum, and a text of 16 characters is cut to 15 to make room for the terminator.
  for (auto& text : eepdata->text) {
    const size_t n = strnlen(text, sizeof text);
    if (n < 15)
      std::memset(text + n, 0, sizeof text - n);
    else
      text[15] = '\0';
  }
  prepare_QV_checksum(96, reinterpret_cast<char*>(eepdata));
  const int r = ARD_WriteUserEEP(unit, reinterpret_cast<const unsigned char*>(eepdata), kFxrEepParaAddress, 96);
  usb_err = static_cast<int16_t>(r);
  return usb_err;
}

// The QVUSBstd_ functions pass their arguments and results through unchanged, so behaviour is
// changed in the QVUSB_ functions alone.
int16_t QVUSBstd_set_FXR_led(int16_t dev_no, int16_t led_no, int16_t led_on) {
  return QVUSB_set_FXR_led(dev_no, led_no, led_on);
}
int16_t QVUSBstd_get_FXRparameters(int16_t dev_no, QVUSB_FxrData* data) { return QVUSB_get_FXRparameters(dev_no, data); }
int16_t QVUSBstd_set_FXRparameters(int16_t dev_no, QVUSB_FxrData* data) { return QVUSB_set_FXRparameters(dev_no, data); }
int16_t QVUSBstd_get_FXR_laser_parameters(int16_t dev_no, int16_t laser_no, FxrLaserPar* data) {
  return QVUSB_get_FXR_laser_parameters(dev_no, laser_no, data);
}
int16_t QVUSBstd_set_FXR_laser_parameters(int16_t dev_no, int16_t laser_no, FxrLaserPar* data) {
  return QVUSB_set_FXR_laser_parameters(dev_no, laser_no, data);
}
int16_t QVUSBstd_switch_FXR_laser(int16_t dev_no, int16_t laser_no, int16_t state) {
  return QVUSB_switch_FXR_laser(dev_no, laser_no, state);
}
int16_t QVUSBstd_get_FXR_EEP_parameters(int16_t dev_no, FXR_EEP_Para* eepdata) {
  return QVUSB_get_FXR_EEP_parameters(dev_no, eepdata);
}
int16_t QVUSBstd_set_FXR_EEP_parameters(int16_t dev_no, FXR_EEP_Para* eepdata) {
  return QVUSB_set_FXR_EEP_parameters(dev_no, eepdata);
}

}  // namespace qv
