// EEPROM data block, serial number with the module's order in its RFZ unit,
// and the gain/HV limit block of the USB detector-control modules.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/limits.h"
#include "common/qv_access.h"
#include "detector/driver/grt_err.h"
#include "detector/driver/grt_i2c.h"
#include "detector/driver/grtusb_fun.h"

namespace qv {

namespace {

constexpr int kFieldLen = 16;
constexpr int kTypeField = 0, kSerialField = 16, kDateField = 32;
constexpr unsigned short kLimitAddress = 100;
// Four limit bytes, then the byte that brings their sum to 0x55.
constexpr int kLimitBlock = 5;

bool Sim() { return grtusb_hardware != kGrtUsbHardware; }
bool ModNumber(int m) { return m >= 0 && m < kGrtUsbModules; }
int Dev(int m) { return grtusb_priv[m].ftdi_dev_no; }

// Adds modulo 256; a block is accepted when all its bytes, checksum included, add up to 0x55.
uint8_t Sum(const uint8_t* b, int n) {
  uint8_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}

int16_t Err(int16_t code) {
  grt_err = code;
  return code;
}

// Up to 15 characters of a 16-byte field, NUL-terminated.
void CopyField(char* dest, const uint8_t* field) {
  std::memset(dest, 0, kFieldLen);
  for (int i = 0; i < kFieldLen - 1 && field[i]; ++i) dest[i] = static_cast<char>(field[i]);
}

int16_t CheckModule(int16_t mod_no) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (!grtusb[mod_no].active) return Err(GRT_NOT_ACTIVE);
  return 0;
}

}  // namespace

// mod_no is used as an index unchecked, so callers must pass a valid one. Without force_read, a
// valid mark means buffer already holds the block, so it must be the module's own slot in
// grtusb_eep_buffer. The checksum is taken again even then, and a mismatch drops the mark so that
// the next call reads the device.
int load_grtusb_adjust_para_from_eeprom(int16_t mod_no, char* buffer, int force_read) {
  if (!buffer) return -1;
  if (Sim()) return 0;
  auto* buf = reinterpret_cast<uint8_t*>(buffer);
  if (force_read || !rfzeep_valid[mod_no]) {
    int got = 0;
    const int r = GRT_ReadUserEEP(Dev(mod_no), buf, 0, kGrtUsbEepBlock, &got, force_read);
    if (r != 0 || got < kGrtUsbEepBlock) return Err(GRT_EEPROM_READ);
  }
  if (Sum(buf, kGrtUsbEepBlock) != 0x55) {
    rfzeep_valid[mod_no] = 0;
    return Err(GRT_EEP_CHKSUM);
  }
  rfzeep_valid[mod_no] = 1;
  return 0;
}

// Writes the block, reads it back into the same buffer and checks the sum, so on success buffer
// holds what the module returned.
int save_grtusb_adjust_para_in_eeprom(int16_t mod_no, char* buffer) {
  if (!buffer) return -1;
  if (Sim()) return 0;
  auto* buf = reinterpret_cast<uint8_t*>(buffer);
  // Makes the whole block add up to 0x55 modulo 256: if the other bytes sum to 0xF0, the last
  // becomes 0x65, and 0xF0 + 0x65 = 0x155 leaves 0x55.
  buf[kGrtUsbEepBlock - 1] = static_cast<uint8_t>(0x55 - Sum(buf, kGrtUsbEepBlock - 1));
  // Dropped before the write, so a failure at any later step makes the next load read the device
  // instead of relying on the buffer.
  rfzeep_valid[mod_no] = 0;
  if (GRT_WriteUserEEP(Dev(mod_no), buf, 0, kGrtUsbEepBlock) != 0) return Err(GRT_EEPROM_WRITE);
  int got = 0;
  const int r = GRT_ReadUserEEP(Dev(mod_no), buf, 0, kGrtUsbEepBlock, &got, 0);
  if (r != 0 || got < kGrtUsbEepBlock) return Err(GRT_EEPROM_READ);
  if (Sum(buf, kGrtUsbEepBlock) != 0x55) return Err(GRT_EEP_CHKSUM);
  rfzeep_valid[mod_no] = 1;
  return 0;
}

int16_t GRTUSB_get_eeprom_data(int16_t mod_no, GRTUSB_EEP_Data* eep_data) {
  if (const int16_t r = CheckModule(mod_no)) return r;
  if (!eep_data) return 0;
  if (Sim()) {
    std::snprintf(eep_data->module_type, kFieldLen, "GRT-USB-%d", mod_no + 1);
    std::snprintf(eep_data->serial_no, kFieldLen, "00000%d", mod_no + 1);
    std::snprintf(eep_data->date, kFieldLen, "%s", "08.05.2019");
  }
  uint8_t* slot = grtusb_eep_buffer[mod_no];
  const int r = load_grtusb_adjust_para_from_eeprom(mod_no, reinterpret_cast<char*>(slot), 0);
  if (r < 0) return static_cast<int16_t>(r);
  // In simulation the load returned 0 without filling the slot, so copying from it would overwrite
  // the texts made above.
  if (!Sim()) {
    CopyField(eep_data->module_type, slot + kTypeField);
    CopyField(eep_data->serial_no, slot + kSerialField);
    CopyField(eep_data->date, slot + kDateField);
  }
  return 0;
}

// Replaces the three text fields in the module's slot and saves the whole block; the other bytes
// go out as the slot holds them. In simulation the slot still changes, but eep_data and grtusb_mod
// do not.
int16_t GRTUSB_write_eeprom_data(int16_t mod_no, uint16_t write_enable, GRTUSB_EEP_Data* eep_data) {
  if (const int16_t r = CheckModule(mod_no)) return r;
  if (!eep_data) return 0;
  if (!qv_eeprom_access_granted(write_enable)) return Err(GRT_EEP_WR_DIS);
  uint8_t* slot = grtusb_eep_buffer[mod_no];
  const char* texts[] = {eep_data->module_type, eep_data->serial_no, eep_data->date};
  const int at[] = {kTypeField, kSerialField, kDateField};
  for (int f = 0; f < 3; ++f) {
    std::memset(slot + at[f], 0, kFieldLen);
    for (int i = 0; i < kFieldLen - 1 && texts[f][i]; ++i)
      slot[at[f] + i] = static_cast<uint8_t>(texts[f][i]);
  }
  const int r = save_grtusb_adjust_para_in_eeprom(mod_no, reinterpret_cast<char*>(slot));
  if (Sim() || r != 0) return static_cast<int16_t>(r);
  CopyField(eep_data->module_type, slot + kTypeField);
  CopyField(eep_data->serial_no, slot + kSerialField);
  CopyField(eep_data->date, slot + kDateField);
  std::memset(grtusb_mod[mod_no].serial_no, 0, sizeof grtusb_mod[mod_no].serial_no);
  std::memcpy(grtusb_mod[mod_no].serial_no, eep_data->serial_no,
              sizeof grtusb_mod[mod_no].serial_no - 1);
  return 0;
}

// Outside simulation each call reads the module, even when the slot is marked valid. serial_no
// needs room for 16 bytes. A serial of two characters or fewer returns -1 without setting grt_err,
// with ser_no and order_in_rfz left unwritten.
int16_t get_grtusb_serial_number(int16_t mod_no, unsigned int* ser_no, char* serial_no,
                                 unsigned int* order_in_rfz) {
  if (!serial_no) return -1;
  if (Sim()) {
    std::snprintf(serial_no, kFieldLen, "000%d", mod_no + 1);
    if (ser_no) *ser_no = static_cast<unsigned int>(mod_no + 1);
    if (order_in_rfz) *order_in_rfz = static_cast<unsigned int>(mod_no % 2 + 1);
    return 0;
  }
  uint8_t* slot = grtusb_eep_buffer[mod_no];
  const int r = load_grtusb_adjust_para_from_eeprom(mod_no, reinterpret_cast<char*>(slot), 1);
  if (r != 0) return static_cast<int16_t>(r);
  CopyField(serial_no, slot + kSerialField);
  if (std::strlen(serial_no) <= 2) return -1;
  if (ser_no) {
    // The number starts after two leading characters: AB0123 gives 123. The digit test keeps
    // strtoul from accepting a blank or a sign.
    const char* digits = serial_no + 2;
    *ser_no = (*digits >= '0' && *digits <= '9')
                  ? static_cast<unsigned int>(std::strtoul(digits, nullptr, 10))
                  : 0;
  }
  if (order_in_rfz) {
    char type[kFieldLen];
    CopyField(type, slot + kTypeField);
    *order_in_rfz = std::strstr(type, "-1") ? 1 : (std::strstr(type, "-2") ? 2 : 0);
  }
  return 0;
}

int16_t getusb_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  _GRTUSBPrivData& p = grtusb_priv[mod_no];
  if (!Sim()) {
    uint8_t* block = rfzlim_buffer[mod_no];
    if (!rfzlim_valid[mod_no]) {
      int got = 0;
      const int r = GRT_ReadUserEEP(Dev(mod_no), block, kLimitAddress, kLimitBlock, &got, 0);
      if (r != 0 || got < kLimitBlock) return Err(GRT_EEPROM_READ);
    }
    // A bad checksum is not an error here: the limit becomes 100 and the mark stays 0, so the next
    // call reads the block again. Only the lim_id entry of gain_hv_limit is refreshed.
    rfzlim_valid[mod_no] = Sum(block, kLimitBlock) == 0x55 ? 1 : 0;
    p.gain_hv_limit[lim_id] = rfzlim_valid[mod_no] ? block[lim_id] : 100;
  }
  *value = p.gain_hv_limit[lim_id];
  return 0;
}

int16_t setusb_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  _GRTUSBPrivData& p = grtusb_priv[mod_no];
  uint8_t* block = rfzlim_buffer[mod_no];
  // The block is rebuilt from gain_hv_limit because one checksum covers all four limits, so
  // changing one means writing them together.
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(p.gain_hv_limit[i]);
  if (*value != p.gain_hv_limit[lim_id]) {
    block[lim_id] = static_cast<uint8_t>(*value);
    int16_t limit = block[lim_id];
    if (!Sim()) {
      rfzlim_valid[mod_no] = 0;
      block[4] = static_cast<uint8_t>(0x55 - Sum(block, 4));
      if (GRT_WriteUserEEP(Dev(mod_no), block, kLimitAddress, kLimitBlock) != 0)
        return Err(GRT_EEPROM_WRITE);
      int got = 0;
      const int r = GRT_ReadUserEEP(Dev(mod_no), block, kLimitAddress, kLimitBlock, &got, 0);
      if (r != 0 || got < kLimitBlock) return Err(GRT_EEPROM_READ);
      rfzlim_valid[mod_no] = Sum(block, kLimitBlock) == 0x55 ? 1 : 0;
      // The limit kept is the one read back, or 100 if the sum is wrong. A failed write or read
      // has returned earlier, with gain_hv_limit and *value untouched.
      limit = rfzlim_valid[mod_no] ? block[lim_id] : 100;
    }
    p.gain_hv_limit[lim_id] = limit;
  }
  *value = p.gain_hv_limit[lim_id];
  return 0;
}

int16_t GRTUSB_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  if (const int16_t r = CheckModule(mod_no)) return r;
  if (!value || lim_id < 0 || lim_id > 3) return Err(GRT_BAD_PAR_VAL);
  return getusb_limit(mod_no, lim_id, value);
}

int16_t GRTUSB_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  if (const int16_t r = CheckModule(mod_no)) return r;
  if (!value || lim_id < 0 || lim_id > 3 || *value < 0 || *value > 100) return Err(GRT_BAD_PAR_VAL);
  const int16_t r = setusb_limit(mod_no, lim_id, value);
  // Limits 0..3 map to parameters 4, 11, 18 and 25.
  const int id = 4 + 7 * lim_id;
  const float gain = *grtusb_real_field(&grtusb[mod_no], id);
  // Truncates toward zero, 57.9 to 57; bounding first keeps the float within int range, outside
  // which the conversion is undefined.
  const float whole = static_cast<float>(static_cast<int>(limf(gain, -1e6f, 1e6f)));
  // Runs whether or not the limit was stored; its own result is not returned.
  write_usb_detector_parameter(mod_no, id, grtusb_priv[mod_no].outputs_enabled, whole);
  if (r != 0) grt_err = r;  // the limit's failure is the one to report
  return r;
}

}  // namespace qv
