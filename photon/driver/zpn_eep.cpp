// EEPROM data and adjust values of the photon-counting modules: reading a
// module's EEPROM record, the adjust values in use and their changes, and
// writing a new record into the EEPROM.
//
// Adjust factors are kept in the EEPROM as 4 characters of decimal text
// each: the fixed-point text of the value cut after its fourth character.
// A value keeps three significant digits at most (1.234567 is stored as
// "1.23"), and values of 10000 or more and of -1000 or less lose integer
// digits (12345 is stored as "1234"): that is the stored format.
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/qv_access.h"
#include "common/qv_panel.h"
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_par_table.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

using namespace zpnreg;

namespace {

constexpr int kImageSize = 512;
constexpr int kTextSize = 16;

bool bad_mod(int16_t mod_no) { return mod_no < 0 || mod_no >= kZpnMaxModules; }
// Besides the used mark this checks that both data blocks exist, which is what lets later code
// dereference them.
bool in_use(int m) { return g_zpn.used_zpn[m] == 1 && g_zpn.zpndata[m] && g_zpn.zpn_priv[m]; }
// Dereferences zpn_priv unchecked, so in_use(m) must have been tested first.
bool two_tdc(int m) { return g_zpn.zpn_priv[m]->two_tdc_type != 0 || zpn_module_caps(m).two_tdc; }

// Records the code in zpn_error and hands the same code back, so that callers can return it in one
// step.
int16_t fail(int16_t code) { return g_zpn.zpn_error = code; }

// A 16-byte text field: the text, cut or padded with zeros.
void put_field(char out[kTextSize], const char* text) {
  // A text of 16 characters or more fills the field and leaves no terminator. strnlen stops at 16,
  // so the source may itself be an unterminated field.
  std::memset(out, 0, kTextSize);
  std::memcpy(out, text, strnlen(text, kTextSize));
}

// Stands in for the EEPROM texts when there is no hardware. The serial is "000" followed by the
// module number from 1, so module 0 gets "0001" and module 9 gets "00010".
void sim_texts(int m, _CountingEEPData* e) {
  const int type = g_zpn.zpn_mod[m].module_type;
  const ZpnModelCaps& caps = zpn_model_caps(type);
  char model[32];
  const char* name = zpn_model_name(type, g_zpn.mod_hver[m]);
  if (caps.two_tdc)
    std::snprintf(model, sizeof model, "YRD-%d", type);
  else if (caps.sim_eeprom_name && name)
    std::snprintf(model, sizeof model, "%s", name);
  else
    std::snprintf(model, sizeof model, "ZPN-%d", type);
  put_field(e->module_type, model);
  char serial[32];
  std::snprintf(serial, sizeof serial, "000%d", m + 1);
  put_field(e->serial_no, serial);
  put_field(e->date, MyDateStr());
}

void image_texts(const uint8_t* image, _CountingEEPData* e) {
  std::memcpy(e->module_type, image + eep_par[0].offset, kTextSize);
  std::memcpy(e->serial_no, image + eep_par[1].offset, kTextSize);
  std::memcpy(e->date, image + eep_par[2].offset, kTextSize);
}

// The nine factors lie in one row, four gain factors and then five range factors, the same order
// in which the write path stores them.
void image_adjust(const ZpnEepromInfo& info, _CountingAdjustPara* a) {
  a->dac_1 = info.dac[0];
  a->dac_2 = info.dac[1];
  a->dac_3 = info.dac[2];
  a->dac_4 = info.dac[3];
  for (int i = 0; i < 4; ++i) a->gain_factor[i] = info.factors[i];
  for (int i = 0; i < 5; ++i) a->range_factor[i] = info.factors[4 + i];
  a->clock_option = static_cast<int16_t>(info.option);
}

// Serial-number request: the cache entry, read from the module when it is
// empty and the module can be reached.
void serial_request(int m, _CountingEEPData* e) {
  auto& z = g_zpn;
  auto& cache = z.zpn_serial_no[m];
  if (z.zpn_hardware == 0 && z.zpn_mod[m].module_type != -1 && cache[0] == '\0' &&
      z.zpn_mod[m].base_adr > 0) {
    // The error state is put back after the read, so a failed attempt to fill the cache does not
    // show up in zpn_error; the caller just gets an empty serial.
    const int16_t last = z.zpn_error;
    int16_t use = 0;
    int32_t hver = 0, add_on = 0;
    char serial[kZpnSerialSize] = "";
    const int16_t r =
        get_zpn_serial_number(m, z.cardNum[m], serial, &z.FPGA_ver[m], &use, &hver, &add_on);
    cache.fill('\0');
    // Copies 15 bytes into the zeroed cache, which keeps its text terminated.
    if (r >= 0) std::memcpy(cache.data(), serial, 15);
    z.zpn_error = last;
  }
  std::memset(e->serial_no, 0, kTextSize);
  std::memcpy(e->serial_no, cache.data(), strnlen(cache.data(), kTextSize));
}

// The adjust values in use are filled in first and then, on hardware, replaced by those of the
// EEPROM image. Without hardware the record keeps the simulated texts and the values in use. If
// the load fails its code is returned and the image is not used.
int16_t read_record(int m, _CountingEEPData* e) {
  auto& z = g_zpn;
  const bool hw = z.zpn_hardware == 0;
  const bool two = two_tdc(m);
  if (!hw) sim_texts(m, e);
  ZPN_get_adjust_parameters(static_cast<int16_t>(m), &e->adjust);
  uint8_t image[kImageSize] = {};
  const int16_t r = load_adjust_para_from_eeprom(m, image, 0);
  if (r) return r;
  if (!hw) return 0;
  image_texts(image, e);
  // For two-TDC modules only the texts are taken from the image; their adjust block is left alone.
  if (two) return 0;
  ZpnEepromInfo info{};
  zpn_parse_eeprom(image, kEepLongBlock, false, &info);
  image_adjust(info, &e->adjust);
  return 0;
}

}  // namespace

// Writes exactly 4 bytes and no terminator when the text fills them: 0.98765 becomes "0.98" and
// -0.5 becomes "-0.5". Shorter text is padded with zeros.
void zpn_eep_factor_text(float value, char out[4]) {
  char text[64] = {};
  // The fixed-point text with six decimals, without the locale.
  const auto res = std::to_chars(text, text + sizeof text - 1, static_cast<double>(value),
                                 std::chars_format::fixed, 6);
  if (res.ec != std::errc()) text[0] = '\0';
  std::memset(out, 0, 4);
  std::memcpy(out, text, strnlen(text, 4));
}

// module_type is also an input: the text "ASK" requests only the serial number, and that works for
// a module not in use. Callers must therefore set the field before the call, even for a full read.
int16_t ZPN_get_eeprom_data(int16_t mod_no, _CountingEEPData* eep_data) {
  if (bad_mod(mod_no)) return fail(ZPN_MOD_NO);
  if (!eep_data) return fail(ZPN_WRONG_PAR2);
  const int m = mod_no;
  // Bounds the strcmp below, since the field may arrive without a terminator.
  eep_data->module_type[15] = '\0';
  if (std::strcmp(eep_data->module_type, "ASK") == 0) {
    serial_request(m, eep_data);
    return 0;
  }
  if (!in_use(m)) return fail(ZPN_NOT_ACTIVE);
  return read_record(m, eep_data);
}

int16_t ZPN_LV_get_eeprom_data(int16_t mod_no, char* module_type, char* serial_no, char* date,
                               _CountingAdjustPara* adjust) {
  if (bad_mod(mod_no)) return fail(ZPN_MOD_NO);
  if (!in_use(mod_no)) return fail(ZPN_NOT_ACTIVE);
  _CountingEEPData e{};
  const int16_t r = read_record(mod_no, &e);
  // Only a negative code stops here; a positive one is returned after the outputs have been
  // filled.
  if (r < 0) return r;
  // Each text goes out terminated, in at most 16 bytes.
  auto text = [](char* dest, const char(&field)[kTextSize]) {
    if (!dest) return;
    // One byte longer than the field, so a text that uses all 16 characters is still terminated
    // before it is copied on.
    char t[kTextSize + 1] = {};
    std::memcpy(t, field, kTextSize);
    StringCopyMax(dest, t, kTextSize);
  };
  text(module_type, e.module_type);
  text(serial_no, e.serial_no);
  text(date, e.date);
  if (adjust) std::memcpy(adjust, &e.adjust, sizeof e.adjust);
  return r;
}

int16_t ZPN_get_adjust_parameters(int16_t mod_no, _CountingAdjustPara* adjpara) {
  if (bad_mod(mod_no)) return fail(ZPN_MOD_NO);
  if (!in_use(mod_no)) return fail(ZPN_NOT_ACTIVE);
  // Two-TDC modules report success and leave adjpara untouched. This comes before the null test,
  // so a null pointer is accepted for them.
  if (two_tdc(mod_no)) return 0;
  if (!adjpara) return fail(ZPN_WRONG_PAR2);
  const _CountingPrivData& p = *g_zpn.zpn_priv[mod_no];
  adjpara->dac_1 = static_cast<int16_t>(p.dac_start[0]);
  adjpara->dac_2 = static_cast<int16_t>(p.dac_start[1]);
  adjpara->dac_3 = static_cast<int16_t>(p.dac_start[2]);
  adjpara->dac_4 = static_cast<int16_t>(p.dac_start[3]);
  for (int i = 0; i < 4; ++i) adjpara->gain_factor[i] = p.adjust_factors[i];
  for (int i = 0; i < 5; ++i) adjpara->range_factor[i] = p.adjust_factors[4 + i];
  adjpara->clock_option = static_cast<int16_t>(p.adjust_variant);
  return 0;
}

// Applies only what differs from the values in use. New values are stored in the private data
// before they are re-applied, and a failing re-application does not undo them. The caller's
// clock_option may be changed from 0 to 1.
int16_t ZPN_set_adjust_parameters(int16_t mod_no, _CountingAdjustPara* adjpara) {
  auto& z = g_zpn;
  if (bad_mod(mod_no)) return fail(ZPN_MOD_NO);
  const int m = mod_no;
  if (!in_use(m)) return fail(ZPN_NOT_ACTIVE);
  if (two_tdc(m)) return 0;
  if (!adjpara) return fail(ZPN_WRONG_PAR2);
  _CountingPrivData& p = *z.zpn_priv[m];
  CountingData& d = *z.zpndata[m];
  const bool hw = z.zpn_hardware == 0;
  const int type = z.zpn_mod[m].module_type;
  const bool newer = p.new_layout != 0;
  bool gain = false, range = false;

  const int16_t dacs[3] = {adjpara->dac_1, adjpara->dac_2, adjpara->dac_3};
  static const uint16_t kClassic[3] = {0x8000, 0x4000, 0xC000};
  static const uint16_t kNewer[3] = {0x800C, 0x8004, 0x8008};
  for (int i = 0; i < 3; ++i) {
    if (dacs[i] == p.dac_start[i]) continue;
    p.dac_start[i] = dacs[i];
    if (!hw) continue;
    // The DAC receives only the low byte, while dac_start keeps the full value. Without hardware
    // just the stored value changes.
    const uint8_t low = static_cast<uint8_t>(dacs[i] & 0xFF);
    if (p.dac_kind == 0)
      set_dac(m, kClassic[i], low);
    else if (newer)
      set_dac(m, kNewer[i], low);
  }
  // The fourth DAC value is not written here; changing it leads to the gain being applied again,
  // as a changed gain factor does.
  if (adjpara->dac_4 != p.dac_start[3]) {
    p.dac_start[3] = adjpara->dac_4;
    gain = true;
  }
  for (int i = 0; i < 9; ++i) {
    const float v = i < 4 ? adjpara->gain_factor[i] : adjpara->range_factor[i - 4];
    float& cur = p.adjust_factors[i];
    // Changes within 0.01 percent of the current value are ignored: at 1.0, 1.00005 is dropped and
    // 1.0002 is taken. The negated test also drops a NaN.
    if (!(std::fabs(v - cur) > 0.0001f * cur)) continue;
    cur = v;
    (i < 4 ? gain : range) = true;
  }
  // The first failure of the re-applications is the result.
  int16_t status = 0;
  auto reapply = [&](int16_t id, float value) {
    const int16_t r = apply_parameter_id(static_cast<int16_t>(m), id, value);
    if (status == 0) status = r;
  };
  // Placed after the loops so that range and gain are each applied at most once, with all the new
  // DAC values and factors already stored.
  if (range) reapply(8, d.tac_range);
  if (gain) reapply(9, d.tac_gain);

  const ZpnModelCaps& caps = zpn_model_caps(type);
  // These modules have no option 0, so it is raised to 1 before the comparison; otherwise a caller
  // passing 0 would appear to change the clock each time.
  if (adjpara->clock_option == 0 && (caps.clock_sel == ZpnClockSel::kSerialBit3 || newer))
    adjpara->clock_option = 1;
  if (adjpara->clock_option != p.adjust_variant) {
    const int option = adjpara->clock_option;
    // Modules with a fixed clock option record 1 whatever was requested.
    p.adjust_variant = caps.fixed_clock_option ? 1 : option;
    if (hw) {
      if (caps.clock_sel == ZpnClockSel::kSerial130) {
        // The old selection bits are cleared before one is set, and the other bits of the register
        // are kept. Option 1 sets bit 3, option 2 sets bit 11, and other values leave both clear.
        uint16_t r = static_cast<uint16_t>(INPW(m, kSerial) & ~0x0F08);
        if (option == 1) r |= 0x8;
        if (option == 2) r |= 0x800;
        OUTW(m, kSerial, r);
      } else if (caps.clock_sel == ZpnClockSel::kTimerCtl) {
        uint16_t r = static_cast<uint16_t>(INPW(m, kTimerCtl) & ~0xF00C);
        // Same scheme on another register: option 1 sets bit 2 and option 2 sets bit 3.
        if (option == 1) r |= 0x4;
        if (option == 2) r |= 0x8;
        OUTW(m, kTimerCtl, r);
      } else if (caps.clock_sel == ZpnClockSel::kSerialBit3 || newer) {
        // Here only option 2 sets a bit; the other options are expressed by bit 3 being clear.
        uint16_t r = static_cast<uint16_t>(INPW(m, kSerial) & ~0x0708);
        if (option == 2) r |= 0x8;
        OUTW(m, kSerial, r);
      }
    }
    // The macro time clock is applied again after the option has been switched, with or without
    // hardware.
    reapply(41, d.macro_time_clk);
  }
  return status;
}

// The adjust values are applied to the module first, and a failure there ends the call before
// anything is saved. The image is then built from the private data rather than from the caller's
// record, so it holds the values the module actually took.
int16_t ZPN_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _CountingEEPData* eep_data) {
  auto& z = g_zpn;
  if (bad_mod(mod_no)) return fail(ZPN_MOD_NO);
  const int m = mod_no;
  if (!in_use(m)) return fail(ZPN_NOT_ACTIVE);
  if (!eep_data) return fail(ZPN_WRONG_PAR3);
  // The code is compared, never logged or shown.
  if (!qv_eeprom_access_granted(write_enable)) return ZPN_EEP_WR_DIS;
  int16_t status = ZPN_set_adjust_parameters(mod_no, &eep_data->adjust);
  if (status) return status;

  const bool two = two_tdc(m);
  const _CountingPrivData& p = *z.zpn_priv[m];
  uint8_t image[kImageSize] = {};
  put_field(reinterpret_cast<char*>(image) + eep_par[0].offset, eep_data->module_type);
  put_field(reinterpret_cast<char*>(image) + eep_par[1].offset, eep_data->serial_no);
  put_field(reinterpret_cast<char*>(image) + eep_par[2].offset, eep_data->date);
  if (!two) {
    // One byte per DAC value, so 0x1FF would be stored as 0xFF.
    for (int i = 0; i < 4; ++i) image[eep_par[3 + i].offset] = static_cast<uint8_t>(p.dac_start[i]);
    for (int i = 0; i < 9; ++i)
      zpn_eep_factor_text(p.adjust_factors[i],
                          reinterpret_cast<char*>(image) + eep_par[7 + i].offset);
    image[eep_par1[0].offset] = static_cast<uint8_t>(p.adjust_variant);
  }
  status = save_adjust_para_in_eeprom(m, image);
  // Without hardware the call ends here, and the caller's texts are not rewritten.
  if (status || z.zpn_hardware != 0) return status;

  // The caller's record becomes what the EEPROM holds now.
  _CountingEEPData stored{};
  image_texts(image, &stored);
  // The extra byte terminates a model text that fills its field, which strstr needs.
  char model[kTextSize + 1] = {};
  std::memcpy(model, stored.module_type, kTextSize);
  if (std::strstr(model, "150NX") && zpn_module_caps(m).hver_from_model) {
    // "150NX-12" and "150NXX" in the model give version 1, a plain "150NX" gives 0. The layout
    // variant is derived from the version and has to be updated with it; the TAC range is applied
    // again only when the version changed.
    const int hver = std::strstr(model, "150NX-12") || std::strstr(model, "150NXX") ? 1 : 0;
    const bool changed = hver != z.mod_hver[m];
    z.mod_hver[m] = hver;
    z.zpn_priv[m]->layout_variant = zpn_layout_variant(zpn_module_caps(m), hver);
    if (changed) apply_parameter_id(static_cast<int16_t>(m), kParTacRange, z.zpndata[m]->tac_range);
  }
  std::memcpy(eep_data->module_type, stored.module_type, kTextSize);
  std::memcpy(eep_data->serial_no, stored.serial_no, kTextSize);
  std::memcpy(eep_data->date, stored.date, kTextSize);
  if (two) return 0;
  ZpnEepromInfo info{};
  zpn_parse_eeprom(image, kEepLongBlock, false, &info);
  image_adjust(info, &eep_data->adjust);
  // Brings the values in use down to the stored precision: a factor of 1.2345 was written as
  // "1.23", is parsed back as 1.23, and becomes the active value.
  return ZPN_set_adjust_parameters(mod_no, &eep_data->adjust);
}

int16_t ZPNstd_get_eeprom_data(int32_t mod_no, _CountingEEPData* eep_data) {
  return ZPN_get_eeprom_data(static_cast<int16_t>(mod_no), eep_data);
}
int16_t ZPNstd_get_adjust_parameters(int32_t mod_no, _CountingAdjustPara* adjpara) {
  return ZPN_get_adjust_parameters(static_cast<int16_t>(mod_no), adjpara);
}
int16_t ZPNstd_set_adjust_parameters(int32_t mod_no, _CountingAdjustPara* adjpara) {
  return ZPN_set_adjust_parameters(static_cast<int16_t>(mod_no), adjpara);
}
int16_t ZPNstd_write_eeprom_data(int32_t mod_no, uint32_t write_enable,
                                 _CountingEEPData* eep_data) {
  return ZPN_write_eeprom_data(static_cast<int16_t>(mod_no), static_cast<uint16_t>(write_enable),
                               eep_data);
}

}  // namespace qv
