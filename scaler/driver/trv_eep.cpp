/*
 * Reads and writes a scaler module's EEPROM image by toggling two control-register bits, and keeps
 * the calibration values in use in step with that image. A public call goes through the image load
 * or save to eeprom_read or eeprom_write, which point eep_base_adr at the module and then run the
 * byte and bus steps. Those steps share eep_base_adr and data_line_state, so two transfers must
 * not overlap. The bus steps leave the clock and data bits changed, so the callers of eeprom_read
 * and eeprom_write save the control register first and restore it afterwards.
 */
#include "scaler/driver/trv_eep.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/limits.h"
#include "common/qv_access.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/rt_toolbox.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/driver/trv_regs.h"

namespace qv {

using namespace trv_reg;

// ---- Access code ------------------------------------------------------------------------

uint32_t trv_eeprom_access_code() { return qv_eeprom_access_code(); }

// ---- Calibration values as text ------------------------------------------------------------

void trv_value_to_text(float value, char out[4]) {
  // Cuts the text after four characters instead of rounding: 12.345 is formatted as 12.345000 and
  // stored as 12.3, and -0.1234 is stored as -0.1.
  char buf[64];
  std::memset(out, 0, 4);
  auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(value), std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return;
  size_t n = static_cast<size_t>(r.ptr - buf);
  // A finite value gives at least eight characters, so only inf or nan can be shorter than four;
  // the rest then stays zero. Four copied characters carry no terminator.
  std::memcpy(out, buf, n < 4 ? n : 4);
}

// Leading blanks count toward the four characters, and text after the number is ignored. On false
// *value is untouched, so callers can preset a default.
bool trv_text_to_value(const uint8_t* text, float* value) {
  char buf[5] = {};
  int n = 0;
  int i = 0;
  while (i < 4 && (text[i] == ' ' || text[i] == '\t')) i++;
  for (; i < 4 && text[i] != 0; i++) buf[n++] = static_cast<char>(text[i]);
  const char* p = buf;
  const char* end = buf + n;
  bool negative = false;
  // from_chars accepts no leading plus sign, so the sign is taken off here and applied to the
  // result.
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    p++;
  }
  double v = 0;
  auto r = std::from_chars(p, end, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr == p) return false;
  *value = static_cast<float>(negative ? -v : v);
  return true;
}

// ---- Bus primitives ----------------------------------------------------------------------------

namespace {

uint16_t eep_ctl() { return static_cast<uint16_t>(P9050_ReadQVWord(eep_base_adr + kControl)); }
void eep_wr(uint16_t v) { P9050_WriteQVWord(eep_base_adr + kControl, v); }

// Sum modulo 256. A stored range counts as valid when its bytes, check byte included, add up to
// 0x55.
uint8_t image_sum(const uint8_t* b, int n) {
  unsigned s = 0;
  for (int i = 0; i < n; i++) s += b[i];
  return static_cast<uint8_t>(s);
}

}  // namespace

// Waits by reading a register and dropping the result, so the length depends on eep_delay_count
// and on how long one bus read takes.
void del5us() {
  for (int i = 0; i < eep_delay_count; i++) P9050_ReadQVWord(eep_base_adr + kIdent);
}

// The data bit comes from data_line_state, not from the register, because a read shows the line's
// level, which the device may be holding low. Writing that level back would make the driver hold
// the line low as well. The mask 0x3FFF clears both bus bits and keeps the other 14.
void set_clock(int v) {
  uint16_t c = static_cast<uint16_t>((eep_ctl() & 0x3FFF) | (v ? kCtlEepClock : 0) | data_line_state);
  eep_wr(c);
}

// Records the wanted level for later set_clock calls and leaves the clock bit as it was read.
// Level 1 releases the line, so the device can drive it.
void set_dat(int v) {
  uint16_t c = static_cast<uint16_t>(eep_ctl() & ~kCtlEepData);
  data_line_state = v ? kCtlEepData : 0;
  eep_wr(static_cast<uint16_t>(c | data_line_state));
}

// Sends the highest bit first. Data changes only while the clock is low, since a change during a
// high clock means start or stop on a two-wire bus.
void send_byte(uint8_t val) {
  for (int i = 7; i >= 0; i--) {
    set_dat((val >> i) & 1);
    set_clock(1);
    del5us();
    set_clock(0);
  }
  // Released so that the device can pull the line low for its acknowledge.
  set_dat(1);
}

// Expects the clock low on entry and leaves it low. The caller then either acknowledges to get
// another byte or ends the transfer.
uint8_t get_byte() {
  set_dat(1);
  uint8_t v = 0;
  for (int i = 0; i < 8; i++) {
    set_clock(1);
    set_dat(1);
    // The first bit read ends up highest: the bits 1, 0, 1 give 1, then 2, then 5.
    v = static_cast<uint8_t>((v << 1) | ((eep_ctl() & kCtlEepData) ? 1 : 0));
    del5us();
    set_clock(0);
    del5us();
  }
  return v;
}

// Returns 0 when the device pulls the line low and the nonzero data bit when it does not. The
// clock stays high while the line is polled up to 20 times.
uint16_t get_ack() {
  set_dat(1);
  del5us();
  set_clock(1);
  del5us();
  uint16_t r = kCtlEepData;
  for (int i = 0; i < 20; i++) {
    set_dat(1);
    if (!(eep_ctl() & kCtlEepData)) {
      r = 0;
      break;
    }
    del5us();
  }
  set_clock(0);
  del5us();
  return r;
}

// Holds data low for one clock pulse and releases it only after the clock has dropped, because a
// rise during the high clock would be a stop.
void send_ack() {
  del5us();
  set_dat(0);
  set_clock(1);
  del5us();
  set_clock(0);
  set_dat(1);
  del5us();
}

// Data rising while the clock is high is the stop condition; both lines are left high, which is
// the idle state.
void send_stop_sequence() {
  del5us();
  set_dat(0);
  del5us();
  set_clock(1);
  del5us();
  set_dat(1);
}

// Bit 0 of mode selects reading and bit 1 leaves out the address byte. Returns 0 on success, -1
// when the device address is not acknowledged, and the nonzero get_ack result when the address
// byte is not, so callers must compare with 0.
int send_start_sequence(int mode, int adr) {
  // The clock goes low before data is released, so a repeated start within a transfer does not
  // produce a stop first.
  set_clock(0);
  del5us();
  set_dat(1);
  del5us();
  set_clock(1);
  del5us();
  set_dat(0);
  del5us();
  set_clock(0);
  del5us();
  // The address byte holds only 8 bits, so the upper 256 bytes are reached through another device
  // address: 0x110 is sent as 0xA2 followed by 0x10.
  uint8_t dev = static_cast<uint8_t>((adr > 0xFF ? 0xA2 : 0xA0) | (mode & 1));
  send_byte(dev);
  if (get_ack()) return -1;
  if (!(mode & 2)) {
    send_byte(static_cast<uint8_t>(adr & 0xFF));
    return get_ack();
  }
  return 0;
}

// ---- Byte level -------------------------------------------------------------------------------

int read_eeprom_bytes(int adr, int count, uint8_t* buf) {
  // The range must stay within one 256-byte half, as the half is chosen once from adr; eeprom_read
  // splits ranges that cross.
  if (count <= 0 || !buf) return -1;
  if (send_start_sequence(0, adr) != 0) return -1;
  // The first start, in write direction, only sets the device's address pointer. This second one
  // turns to reading from there without sending the address again.
  if (send_start_sequence(3, adr) != 0) return -1;
  for (int i = 0; i < count - 1; i++) {
    buf[i] = get_byte();
    send_ack();
  }
  // The last byte gets no send_ack; the stop sequence ends the read instead.
  buf[count - 1] = get_byte();
  send_stop_sequence();
  return 0;
}

// Bytes of one call must lie within one 16-byte block, which eeprom_write ensures.
int write_eeprom_bytes(int adr, int count, const uint8_t* buf) {
  if (count <= 0 || !buf) return -1;
  int tries = 0;
  while (send_start_sequence(0, adr) != 0) {
    // The device does not answer while it is still programming.
    if (++tries >= 200) return -1;
  }
  for (int i = 0; i < count; i++) {
    send_byte(buf[i]);
    if (get_ack()) return -1;
  }
  send_stop_sequence();
  Delay(0.01);
  return 0;
}

// Refuses ranges that leave the 512 bytes. mod_no must already be a valid slot number, since it is
// used directly as an index.
int eeprom_read(int mod_no, int adr, int no, uint8_t* buf) {
  const int last = adr + no - 1;
  if (adr < 0 || no <= 0 || last >= 0x200 || !buf) return -1;
  eep_base_adr = trv_priv[mod_no].io_base;
  // For address 0xF0 and 32 bytes, first is 16: 16 bytes come from 0xF0 to 0xFF and the other 16
  // from 0x100 on.
  if (adr < 0x100 && last > 0xFF) {
    const int first = 0x100 - adr;
    if (read_eeprom_bytes(adr, first, buf) != 0) return -1;
    return read_eeprom_bytes(0x100, no - first, buf + first);
  }
  return read_eeprom_bytes(adr, no, buf);
}

// Writes single bytes up to a multiple of 16, then whole blocks, then single bytes again. Address
// 10 with 30 bytes gives 6 single bytes, one block at 16 and 8 single bytes from 32. Aligned
// blocks also never cross address 0x100.
int eeprom_write(int mod_no, int adr, int no, const uint8_t* buf) {
  const int last = adr + no - 1;
  if (adr < 0 || no <= 0 || last >= 0x200 || !buf) return -1;
  eep_base_adr = trv_priv[mod_no].io_base;
  int pos = 0;
  if (adr % 16 != 0) {
    int head = 16 - adr % 16;
    if (head > no) head = no;
    for (; pos < head; pos++) {
      if (write_eeprom_bytes(adr + pos, 1, buf + pos) != 0) return -1;
    }
  }
  while (no - pos >= 16) {
    if (write_eeprom_bytes(adr + pos, 16, buf + pos) != 0) return -1;
    pos += 16;
  }
  for (; pos < no; pos++) {
    if (write_eeprom_bytes(adr + pos, 1, buf + pos) != 0) return -1;
  }
  return 0;
}

// ---- Image ------------------------------------------------------------------------------------

int load_adjust_para_from_eeprom(int mod_no, uint8_t* buffer, int adjust) {
  // In simulation this returns 0 without filling the buffer, the same value as for the short
  // layout, so callers must check trv_hardware before using the contents.
  if (!buffer) return -1;
  trv_data = &trv[mod_no];
  if (trv_hardware != 0) return 0;
  const uint16_t saved = trv_rd(mod_no, kControl);
  int r = eeprom_read(mod_no, 0, kEepImageSize, buffer);
  trv_wr(mod_no, kControl, saved);
  if (r != 0) {
    trv_err = TRV_EEPROM_READ;
    return TRV_EEPROM_READ;
  }
  int layout;
  // The full sum is tested first because a full image also carries a valid short sum; the other
  // order would take it for a short one and lose its trigger range and adjust values.
  if (image_sum(buffer, kEepImageSize) == 0x55) {
    layout = 1;
  } else if (image_sum(buffer, kEepShortSumOfs + 1) == 0x55) {
    layout = 0;
  } else {
    trv_err = TRV_EEP_CHKSUM;
    return TRV_EEP_CHKSUM;
  }
  if (adjust) {
    _ScalerPrivData& pr = trv_priv[mod_no];
    // Values are parsed into copies of those in use, so a failure changes nothing in the record,
    // and a short image keeps the present trigger range.
    float gmin = pr.gate_min, gmax = pr.gate_max, tmin = pr.thr_min, tmax = pr.thr_max;
    float trmin = pr.trig_min, trmax = pr.trig_max;
    bool ok = trv_text_to_value(buffer + kEepGateMinOfs, &gmin) && trv_text_to_value(buffer + kEepGateMaxOfs, &gmax) &&
              trv_text_to_value(buffer + kEepThrMinOfs, &tmin) && trv_text_to_value(buffer + kEepThrMaxOfs, &tmax);
    if (ok && layout == 1) {
      ok = trv_text_to_value(buffer + kEepTrigMinOfs, &trmin) && trv_text_to_value(buffer + kEepTrigMaxOfs, &trmax);
    }
    // Both ends of a range are the divisor of the DAC conversion: ends that
    // are equal or not finite are refused and the defaults stay in use.
    auto range_ok = [](float lo, float hi) { return std::isfinite(lo) && std::isfinite(hi) && lo != hi; };
    if (!ok || !range_ok(gmin, gmax) || !range_ok(tmin, tmax) || !range_ok(trmin, trmax)) {
      trv_err = TRV_EEP_CHKSUM;
      return TRV_EEP_CHKSUM;
    }
    std::memcpy(serial_no[mod_no], buffer + kEepSerialOfs, 15);
    serial_no[mod_no][15] = '\0';
    pr.gate_min = gmin;
    pr.gate_max = gmax;
    pr.thr_min = tmin;
    pr.thr_max = tmax;
    if (layout == 1) {
      pr.trig_min = trmin;
      pr.trig_max = trmax;
      for (int i = 0; i < 5; i++) pr.adjust[i] = static_cast<int8_t>(buffer[kEepAdjustOfs + i]);
    }
  }
  return layout;
}

int save_adjust_para_in_eeprom(int mod_no, uint8_t* buffer) {
  if (!buffer) return -1;
  if (trv_hardware != 0) return 0;
  // The short sum must be set first, because the full sum covers it. If the 64 bytes before it add
  // up to 0x60, the check byte is 0xF5 and the total 0x155 ends in 0x55.
  buffer[kEepShortSumOfs] = static_cast<uint8_t>(0x55 - image_sum(buffer, kEepShortSumOfs));
  buffer[kEepFullSumOfs] = static_cast<uint8_t>(0x55 - image_sum(buffer, kEepFullSumOfs));
  const uint16_t saved = trv_rd(mod_no, kControl);
  int r = eeprom_write(mod_no, 0, kEepImageSize, buffer);
  trv_wr(mod_no, kControl, saved);
  if (r != 0) {
    trv_err = TRV_EEPROM_WRITE;
    return TRV_EEPROM_WRITE;
  }
  // Reads back into the same buffer, so on success the caller holds what the device really
  // contains.
  r = eeprom_read(mod_no, 0, kEepImageSize, buffer);
  trv_wr(mod_no, kControl, saved);
  if (r != 0) {
    trv_err = TRV_EEPROM_READ;
    return TRV_EEPROM_READ;
  }
  if (image_sum(buffer, kEepImageSize) != 0x55) {
    trv_err = TRV_EEP_CHKSUM;
    return TRV_EEP_CHKSUM;
  }
  return 0;
}

// Needs module_type set beforehand, as it selects the bridge, and clears it at the end. A failed
// open shows in init_status; the version and serial outputs are then not written.
int16_t get_serial_number(int mod_no, int32_t cardnum, char* serial_no_out, uint16_t* fver) {
  trv_err = 0;
  _TRVModInfo& info = trv_mod[mod_no];
  _ScalerPrivData& pr = trv_priv[mod_no];
  bool opened = false;
  bool open_failed = false;
  if (!trv_hPlx[mod_no] && !trv_hPlx54[mod_no]) {
    TrvBridge dev = nullptr;
    int ok;
    if (info.module_type == TRV_TYPE_PCI) {
      ok = P9050_Open(&dev, 0x10B5, 0x9050, static_cast<uint32_t>(cardnum), 2);
    } else {
      ok = P9054_Open(&dev, 0x10B5, 0x9054, static_cast<uint32_t>(cardnum), 0);
    }
    if (!ok || !dev) {
      const char* text = PLX_GetLastErr();
      if (info.module_type == TRV_TYPE_PCI) {
        StringCopyMax(P9050_ErrorString, text, kP9050ErrorStringSize);
      } else {
        StringCopyMax(P9054_ErrorString, text, kP9054ErrorStringSize);
      }
      trv_hPlx[mod_no] = nullptr;
      trv_hPlx54[mod_no] = nullptr;
      info.init_status = TRV_INIT_NO_CARD;
      open_failed = true;
    } else {
      if (info.module_type == TRV_TYPE_PCI) {
        trv_hPlx[mod_no] = dev;
      } else {
        trv_hPlx54[mod_no] = dev;
      }
      opened = true;
      uint64_t io = 0;
      trv_bridge_io_space(dev, 0, &io);
      pr.io_base = io;
      pr.bar0 = io;
      // Folds the address to 16 bits: both 0xD400 and 0xD4000000 give 0xD400.
      const uint16_t base = static_cast<uint16_t>((io & 0xFFFF) | ((io >> 16) & 0xFFFF));
      info.base_adr = base;
      trv[mod_no].base_adr = base;
      if (info.module_type == TRV_TYPE_PCI) {
        uint64_t sp = 0;
        trv_bridge_io_space(dev, 1, &sp);
        pr.start_port = sp;
      } else {
        pr.start_port = io + kStartPort54;
      }
      pr.kernel_handle = dev->kernel_handle;
    }
  }
  if (!open_failed) {
    const uint16_t v = trv_rd(mod_no, kIdent);
    if (fver) *fver = v;
    uint8_t raw[16] = {};
    const uint16_t saved = trv_rd(mod_no, kControl);
    int r = eeprom_read(mod_no, kEepSerialOfs, 16, raw);
    trv_wr(mod_no, kControl, saved);
    if (r == 0) {
      char text[kTrvSerialSize] = {};
      if (trv_hardware == 0) {
        // The first blank-free word of the 16 characters.
        char field[17] = {};
        // The 17th byte stays zero and ends the text even when all 16 characters are used.
        std::memcpy(field, raw, 16);
        const char* p = SkipWhiteSpace(field);
        const char* e = SkipNonWhiteSpace(p);
        size_t n = static_cast<size_t>(e - p);
        if (n > kTrvSerialSize - 1) n = kTrvSerialSize - 1;
        std::memcpy(text, p, n);
      } else {
        std::snprintf(text, sizeof(text), "000%d", mod_no + 1);
      }
      StringUpperCase(text);
      if (serial_no_out) std::memcpy(serial_no_out, text, kTrvSerialSize);
    } else {
      trv_err = TRV_EEPROM_READ;
    }
  }
  // Only a bridge opened here is closed again. The records are reset with it, while init_status
  // and base_adr remain in trv_mod for the scan to pick up.
  if (opened) {
    if (trv_hPlx[mod_no]) PLX_DeviceClose(trv_hPlx[mod_no]);
    if (trv_hPlx54[mod_no]) PLX_DeviceClose(trv_hPlx54[mod_no]);
    trv_hPlx[mod_no] = nullptr;
    trv_hPlx54[mod_no] = nullptr;
    trv[mod_no] = Trvdata{};
    trv_priv[mod_no] = _ScalerPrivData{};
  }
  info.module_type = TRV_TYPE_NONE;
  return trv_err;
}

// ---- Public functions --------------------------------------------------------------------------

namespace {

// Pads with zeros; a text of 16 characters or more fills the field without a terminator.
void copy_text16(char* dst, const char* src) {
  size_t n = strnlen(src, 16);
  std::memset(dst, 0, 16);
  std::memcpy(dst, src, n);
}

// Fields whose text is not a number keep their previous value, as do the trigger range and adjust
// values for layout 0, so the caller fills them beforehand.
void values_from_image(const uint8_t* img, int layout, _TRV_EEP_Data* e) {
  std::memcpy(e->module_type, img + kEepTypeOfs, 16);
  std::memcpy(e->serial_no, img + kEepSerialOfs, 16);
  std::memcpy(e->date, img + kEepDateOfs, 16);
  float v;
  if (trv_text_to_value(img + kEepGateMinOfs, &v)) e->gate_min = v;
  if (trv_text_to_value(img + kEepGateMaxOfs, &v)) e->gate_max = v;
  if (trv_text_to_value(img + kEepThrMinOfs, &v)) e->thr_min = v;
  if (trv_text_to_value(img + kEepThrMaxOfs, &v)) e->thr_max = v;
  if (layout == 1) {
    if (trv_text_to_value(img + kEepTrigMinOfs, &v)) e->trig_min = v;
    if (trv_text_to_value(img + kEepTrigMaxOfs, &v)) e->trig_max = v;
    e->adjust.gate_a_adj = static_cast<int8_t>(img[kEepAdjustOfs + 0]);
    e->adjust.gate_b_adj = static_cast<int8_t>(img[kEepAdjustOfs + 1]);
    e->adjust.thr_a_adj = static_cast<int8_t>(img[kEepAdjustOfs + 2]);
    e->adjust.thr_b_adj = static_cast<int8_t>(img[kEepAdjustOfs + 3]);
    e->adjust.trig_adj = static_cast<int8_t>(img[kEepAdjustOfs + 4]);
  }
}

// Changes only the record; the TRV_set_adjust_parameters call that follows sends the levels out
// again with the new ranges.
void values_in_use_from(int mod_no, const _TRV_EEP_Data* e) {
  _ScalerPrivData& pr = trv_priv[mod_no];
  pr.gate_min = e->gate_min;
  pr.gate_max = e->gate_max;
  pr.trig_min = e->trig_min;
  pr.trig_max = e->trig_max;
  pr.thr_min = e->thr_min;
  pr.thr_max = e->thr_max;
}

}  // namespace

int16_t TRV_get_eeprom_data(int16_t mod_no, _TRV_EEP_Data* eep_data) {
  if (int16_t r = trv_check_module(mod_no, false)) return r;
  if (!eep_data) return 0;
  eep_data->module_type[15] = '\0';
  // module_type is also an input: with ASK only the serial number kept in memory is returned, even
  // for an inactive module and without touching the EEPROM.
  if (std::strcmp(eep_data->module_type, "ASK") == 0) {
    copy_text16(eep_data->serial_no, serial_no[mod_no]);
    return 0;
  }
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  _ScalerPrivData& pr = trv_priv[mod_no];
  if (trv_hardware != 0) {
    copy_text16(eep_data->module_type, trv_mod[mod_no].module_type == TRV_TYPE_ISA ? "TRV-300" : "TRV-400");
    // The serial number every simulated module reports.
    static const char kSimSerial[] = "0123456789";
    copy_text16(eep_data->serial_no, kSimSerial);
    std::memcpy(serial_no[mod_no], kSimSerial, sizeof(kSimSerial));
    copy_text16(eep_data->date, "15.09.97");
  }
  // The values in use go in first and remain as the answer where the image gives none.
  eep_data->gate_min = pr.gate_min;
  eep_data->gate_max = pr.gate_max;
  eep_data->trig_min = pr.trig_min;
  eep_data->trig_max = pr.trig_max;
  eep_data->thr_min = pr.thr_min;
  eep_data->thr_max = pr.thr_max;
  TRV_get_adjust_parameters(mod_no, &eep_data->adjust);
  int r = load_adjust_para_from_eeprom(mod_no, eep_buffer, 0);
  if (trv_hardware == 0 && r >= 0) values_from_image(eep_buffer, r, eep_data);
  return static_cast<int16_t>(r);
}

int16_t TRV_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _TRV_EEP_Data* eep_data) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  if (!eep_data) return 0;
  // Checked before anything is changed, so a wrong code leaves both the values in use and the
  // EEPROM as they were.
  if (write_enable != trv_eeprom_access_code()) {
    trv_err = TRV_EEP_WR_DIS;
    return TRV_EEP_WR_DIS;
  }
  // The new values take effect before the image is stored and stay in use if storing it fails.
  values_in_use_from(mod_no, eep_data);
  if (int16_t r = TRV_set_adjust_parameters(mod_no, &eep_data->adjust)) return r;

  uint8_t* img = eep_buffer;
  std::memset(img, 0, sizeof(eep_buffer));
  copy_text16(reinterpret_cast<char*>(img + kEepTypeOfs), eep_data->module_type);
  copy_text16(reinterpret_cast<char*>(img + kEepSerialOfs), eep_data->serial_no);
  copy_text16(reinterpret_cast<char*>(img + kEepDateOfs), eep_data->date);
  trv_value_to_text(eep_data->gate_min, reinterpret_cast<char*>(img + kEepGateMinOfs));
  trv_value_to_text(eep_data->gate_max, reinterpret_cast<char*>(img + kEepGateMaxOfs));
  trv_value_to_text(eep_data->thr_min, reinterpret_cast<char*>(img + kEepThrMinOfs));
  trv_value_to_text(eep_data->thr_max, reinterpret_cast<char*>(img + kEepThrMaxOfs));
  trv_value_to_text(eep_data->trig_min, reinterpret_cast<char*>(img + kEepTrigMinOfs));
  trv_value_to_text(eep_data->trig_max, reinterpret_cast<char*>(img + kEepTrigMaxOfs));
  img[kEepAdjustOfs + 0] = static_cast<uint8_t>(eep_data->adjust.gate_a_adj);
  img[kEepAdjustOfs + 1] = static_cast<uint8_t>(eep_data->adjust.gate_b_adj);
  img[kEepAdjustOfs + 2] = static_cast<uint8_t>(eep_data->adjust.thr_a_adj);
  img[kEepAdjustOfs + 3] = static_cast<uint8_t>(eep_data->adjust.thr_b_adj);
  img[kEepAdjustOfs + 4] = static_cast<uint8_t>(eep_data->adjust.trig_adj);

  int r = save_adjust_para_in_eeprom(mod_no, img);
  // Storing shortens values to four characters, so the read-back ones are put into use: a gate_min
  // of -1.234 becomes -1.2, just as a later load would give.
  if (trv_hardware == 0 && r == 0) {
    values_from_image(img, 1, eep_data);
    values_in_use_from(mod_no, eep_data);
    r = TRV_set_adjust_parameters(mod_no, &eep_data->adjust);
  }
  return static_cast<int16_t>(r);
}

int16_t TRV_get_adjust_parameters(int16_t mod_no, _TRV_Adjust_Para* adjpara) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  if (!adjpara) return 0;
  const float* a = trv_priv[mod_no].adjust;
  adjpara->gate_a_adj = saturate_cast<int8_t>(a[kAdjGateA]);
  adjpara->gate_b_adj = saturate_cast<int8_t>(a[kAdjGateB]);
  adjpara->thr_a_adj = saturate_cast<int8_t>(a[kAdjThrA]);
  adjpara->thr_b_adj = saturate_cast<int8_t>(a[kAdjThrB]);
  adjpara->trig_adj = saturate_cast<int8_t>(a[kAdjTrig]);
  return 0;
}

// Stores the offsets before the levels are sent, then sets each level to its recorded value again;
// the levels themselves are not meant to change.
int16_t TRV_set_adjust_parameters(int16_t mod_no, const _TRV_Adjust_Para* adjpara) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  if (!adjpara) return 0;
  float* a = trv_priv[mod_no].adjust;
  a[kAdjGateA] = adjpara->gate_a_adj;
  a[kAdjGateB] = adjpara->gate_b_adj;
  a[kAdjThrA] = adjpara->thr_a_adj;
  a[kAdjThrB] = adjpara->thr_b_adj;
  a[kAdjTrig] = adjpara->trig_adj;
  // The new offsets reach the DACs at once.
  const Trvdata& rec = trv[mod_no];
  TRV_set_parameter(mod_no, TRV_ID_GATE_LEVEL_A, rec.gate_level_a);
  TRV_set_parameter(mod_no, TRV_ID_GATE_LEVEL_B, rec.gate_level_b);
  TRV_set_parameter(mod_no, TRV_ID_INP_THRESHOLD_A, rec.inp_threshold_a);
  TRV_set_parameter(mod_no, TRV_ID_INP_THRESHOLD_B, rec.inp_threshold_b);
  TRV_set_parameter(mod_no, TRV_ID_TRIG_THRESHOLD, rec.trig_threshold);
  return 0;
}

}  // namespace qv
