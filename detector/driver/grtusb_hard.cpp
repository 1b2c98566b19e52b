// USB detector-control module parameters to register bits and DAC codes,
// outputs, overload resets and the overload and current-limit states, real
// or simulated.
#include <cmath>

#include "common/limits.h"
#include "detector/driver/grt_err.h"
#include "detector/driver/grt_i2c.h"
#include "detector/driver/grt_sim.h"
#include "detector/driver/grtusb_fun.h"
#include "detector/driver/qv_usb_fun.h"

namespace qv {

namespace {

// Position of a field inside a connector's group of the settings keys.
enum Slot { kP5V = 0, kM5V, kP12V, kGain, kCooling, kCoolVolt, kCoolCurr };

bool Sim() { return grtusb_hardware != kGrtUsbHardware; }
// The result indexes grt_regdata and is -1 without a device, so callers check for 0 to 7 before
// they touch the register image.
int Dev(int m) { return grtusb_priv[m].ftdi_dev_no; }
bool ModNumber(int m) { return m >= 0 && m < kGrtUsbModules; }

int16_t Err(int16_t code) {
  grt_err = code;
  return code;
}

// Returns the first of four adjacent 16-bit fields, +5 V, -5 V, +12 V and cooling in that order.
// Callers index from it, so the fields of the record must keep this order.
int16_t* Group16(GRTUSBdata* d, int c) {
  int16_t* const base[] = {&d->C1U_P5V, &d->C2U_P5V, &d->C3U_P5V, &d->C4U_P5V};
  return base[c];
}
// Gain, cooler voltage and cooler current follow each other as floats from here, at indexes 0 to
// 2.
float* GroupF(GRTUSBdata* d, int c) {
  float* const base[] = {&d->C1U_GAIN_HV, &d->C2U_GAIN_HV, &d->C3U_GAIN_HV, &d->C4U_GAIN_HV};
  return base[c];
}

// Rounds to the nearest code and keeps it in the 12-bit range 0 to 4095.
uint16_t Code(float x) { return static_cast<uint16_t>(std::lround(limf(x, 0.0f, 4095.0f))); }
// Full scale is 100, so a gain of 50 gives 2047.55 and rounds to 2048.
uint16_t GainCode(float g) { return Code(g * 4095.1f / 100.0f); }
// The scale runs backwards: 0 V gives 4095, 2 V gives 2457 and 5 V gives 0.
uint16_t VoltCode(float v) { return Code((5.0f - v) * 4095.1f / 5.0f); }
// Currents below 0.005 are raised to it, so a setting of 0 gives code 10 and not 0. The record
// keeps the 0.
uint16_t CurrCode(float i) { return Code((i < 0.005f ? 0.005f : i) * 4095.1f / 2.0f); }

// A whole number, as an unsigned 16-bit value, 0 or 1.
int16_t Switch(float value) { return static_cast<int16_t>(lim(dbl_to_u16_wrapped(value), 0, 1)); }

// Writes a DAC channel when the image holds another code.
int Dac(int dev, int chan, uint16_t code) {
  // An unchanged value costs no bus transfer. dev must already be checked, as it indexes the image
  // directly.
  if (grt_regdata[dev].dac[chan] == code) return 0;
  return GRT_set_dac_chan(dev, static_cast<unsigned char>(chan), code);
}

// Turning a simulated cooler off or changing its switch drops its current-limit bit and restarts
// the module's wait for the next simulated event.
void ClearSimCooler(int m, int k) {
  if (!Sim()) return;
  grtusb_priv[m].curr_lmt_state = static_cast<int16_t>(grtusb_priv[m].curr_lmt_state & ~(1 << k));
  sim_curr_cnt[m] = 0;
}

// Runs fn on module mod_no, or on every active module for -1.
template <typename Fn>
int16_t ForTargets(int16_t mod_no, Fn fn) {
  // The walk ends at the first non-zero result, leaving later modules untouched. It also stops
  // after grtusb_active_count active modules, so a count that is too low would skip some.
  if (mod_no == -1) {
    if (grtusb_active_count == 0) return Err(GRT_NO_ACT_MOD);
    int16_t r = 0;
    int done = 0;
    for (int m = 0; m < kGrtUsbModules && done < grtusb_active_count; ++m) {
      if (!grtusb[m].active) continue;
      ++done;
      r = fn(m);
      if (r != 0) break;
    }
    return r;
  }
  // The index is used unchecked here, so callers must have limited it to -1 to 3.
  if (!grtusb[mod_no].active) return Err(GRT_NOT_ACTIVE);
  return fn(mod_no);
}

}  // namespace

// Returns null for ids that belong to float fields. Id 12 gives group 1 and position 4, the
// cooling switch of connector 2, which is the fourth 16-bit field although it is the fifth key.
int16_t* grtusb_switch_field(GRTUSBdata* d, int id) {
  if (id == 29) return &d->C5U_DIGOUT;
  if (id < 1 || id > 28) return nullptr;
  const int c = (id - 1) / 7, w = (id - 1) % 7;
  int16_t* g = Group16(d, c);
  switch (w) {
    case kP5V:
      return g + 0;
    case kM5V:
      return g + 1;
    case kP12V:
      return g + 2;
    case kCooling:
      return g + 3;
    default:
      return nullptr;
  }
}

// The counterpart for float fields, null for switches and for the digital output. Id 13 gives
// group 1 and position 5, the cooler voltage of connector 2.
float* grtusb_real_field(GRTUSBdata* d, int id) {
  if (id < 1 || id > 28) return nullptr;
  const int c = (id - 1) / 7, w = (id - 1) % 7;
  float* g = GroupF(d, c);
  switch (w) {
    case kGain:
      return g + 0;
    case kCoolVolt:
      return g + 1;
    case kCoolCurr:
      return g + 2;
    default:
      return nullptr;
  }
}

// Clamps the value, stores it in the live record and then passes it on as the parameter type
// requires. For switches and the digital output, 3 changes just the register image, so that
// several bits can go out in one later write. The record keeps the new value even if the transfer
// fails. The index must be valid.
int16_t write_usb_detector_parameter(int m, int id, int send_to_hard, float value) {
  grt_err = 0;
  GRTUSBdata& d = grtusb[m];
  _GRTUSBPrivData& p = grtusb_priv[m];
  const int dev = Dev(m);
  int r = 0;
  if (id == 29) {
    d.C5U_DIGOUT = static_cast<int16_t>(lim(dbl_to_u16_wrapped(value), 0, 255));
    if (send_to_hard != 0 && dev >= 0 && dev < 8) {
      // Register 2 holds the digital output in its high byte and the cooler switches in its low
      // byte, which must survive. An output of 5 adds 0x0500.
      const auto w =
          static_cast<uint16_t>((grt_regdata[dev].reg[2] & 0x00FF) | (d.C5U_DIGOUT << 8));
      if (send_to_hard == 3)
        grt_regdata[dev].reg[2] = w;
      else
        r = GRT_set_register(dev, 2, w);
    }
  } else if (id >= 1 && id <= 28) {
    const int k = (id - 1) / 7, w = (id - 1) % 7;
    const bool image_ok = dev >= 0 && dev < 8;
    switch (w) {
      case kP5V:
      case kM5V:
      case kP12V: {
        const int16_t v = Switch(value);
        *grtusb_switch_field(&d, id) = v;
        // Register 0 has +12 V in bits 0 to 3, +5 V in bits 4 to 7 and -5 V in bits 8 to 11. The
        // +5 V of connector 2 is therefore bit 5.
        const int bit = (w == kP5V ? 4 : w == kM5V ? 8 : 0) + k;
        if (send_to_hard == 0) break;
        if (send_to_hard == 3) {
          if (!image_ok) break;
          uint16_t& img = grt_regdata[dev].reg[0];
          // A supply bit is inverted: 1 switches the supply off and 0 switches it on.
          img = static_cast<uint16_t>(v == 0 ? (img | (1u << bit)) : (img & ~(1u << bit)));
        } else {
          r = GRT_set_bit_in_register(dev, 0, bit, v ? 0 : 1);
        }
        break;
      }
      case kGain: {
        // The module's own limit caps the gain, so with a limit of 80 a request for 95 is stored
        // as 80. A limit of 0 or less forces the gain to 0.
        const float limit = p.gain_hv_limit[k] > 0 ? p.gain_hv_limit[k] : 0.0f;
        float& g = *grtusb_real_field(&d, id);
        g = limf(value, 0.0f, limit);
        if (send_to_hard != 0) r = image_ok ? Dac(dev, 4 + k, GainCode(g)) : -1;
        break;
      }
      case kCooling: {
        const int16_t v = Switch(value);
        *grtusb_switch_field(&d, id) = v;
        ClearSimCooler(m, k);
        if (send_to_hard == 3) {
          if (!image_ok) break;
          uint16_t& img = grt_regdata[dev].reg[2];
          // Unlike the supplies, a cooler is on when its bit is 1.
          img = static_cast<uint16_t>(v ? (img | (1u << k)) : (img & ~(1u << k)));
        } else {
          r = GRT_set_bit_in_register(dev, 2, k, static_cast<unsigned short>(v));
        }
        break;
      }
      case kCoolVolt: {
        float& v = *grtusb_real_field(&d, id);
        v = limf(value, 0.0f, 5.0f);
        if (v == 0.0f) ClearSimCooler(m, k);
        // Channels 0 to 3 carry the cooler voltages, 4 to 7 the gains and 8 to 11 the cooler
        // currents.
        r = image_ok ? Dac(dev, k, VoltCode(v)) : -1;
        break;
      }
      case kCoolCurr: {
        float& c = *grtusb_real_field(&d, id);
        c = limf(value, 0.0f, 2.0f);
        if (c == 0.0f) ClearSimCooler(m, k);
        r = image_ok ? Dac(dev, 8 + k, CurrCode(c)) : -1;
        break;
      }
      default:
        break;
    }
  } else {
    grt_err = GRT_BAD_PAR_ID;
  }
  // Any transfer failure, or a missing device, is reported as this one code.
  if (r != 0) grt_err = GRT_ERR_USB;
  return grt_err;
}

int16_t GRTUSB_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value) {
  if (mod_no < -1 || mod_no >= kGrtUsbModules) return Err(GRT_MOD_NO);
  return ForTargets(mod_no, [&](int m) {
    // The shared pointers are set to the module being written, so after a call for -1 they stay on
    // the last module reached.
    grtusb_data[0] = &grtusb[m];
    grtusb_priv_data = &grtusb_priv[m];
    return write_usb_detector_parameter(m, par_id, send_to_hard, value);
  });
}

namespace {

float FieldValue(const GRTUSBdata* rec, int id) {
  // The field functions take a writable record, but the value is just read here, so the cast
  // changes nothing in the caller's data.
  auto* d = const_cast<GRTUSBdata*>(rec);
  if (int16_t* s = grtusb_switch_field(d, id)) return *s;
  if (float* f = grtusb_real_field(d, id)) return *f;
  return 0.0f;
}

// Tells the parameters kept as register bits from those that go to a DAC channel.
bool BitParameter(int id) {
  if (id == 29) return true;
  const int w = (id - 1) % 7;
  return w == kP5V || w == kM5V || w == kP12V || w == kCooling;
}

}  // namespace

// Stores a whole record. With send_to_hard set, DAC values go out one by one while the bits are
// gathered in the register image, and two register writes at the end switch them together. This
// avoids a transfer for each bit and a supply coming on before its gain is set.
int16_t GRTUSB_set_parameters(int16_t mod_no, int16_t send_to_hard, const GRTUSBdata* grtdata) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (!grtusb[mod_no].active) return Err(GRT_NOT_ACTIVE);
  if (!grtdata) return 0;
  const GRTUSBdata rec = *grtdata;  // the caller may pass the current record
  for (int id = 1; id <= kGrtUsbParameters; ++id) {
    // A flag of 3 gathers the bits in the image. With send_to_hard at 0 the supply bits of the
    // image stay as they were.
    const int16_t flag = BitParameter(id) ? (send_to_hard ? 3 : 0) : send_to_hard;
    const int16_t r =
        GRTUSB_set_parameter(mod_no, static_cast<int16_t>(id), flag, FieldValue(&rec, id));
    if (r < 0) return r;
  }
  if (send_to_hard) {
    const int dev = Dev(mod_no);
    if (dev < 0 || dev >= 8 || GRT_set_register(dev, 0, grt_regdata[dev].reg[0]) != 0 ||
        GRT_set_register(dev, 2, grt_regdata[dev].reg[2]) != 0)
      return Err(GRT_ERR_USB);
  }
  return 0;
}

// Does the same for one connector, or for the digital output when con_no is 4. Here each bit is
// sent by its own write.
int16_t setusb_parameters(int16_t mod_no, int16_t con_no, int16_t send_to_hard,
                          const GRTUSBdata* grtdata) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (!grtusb[mod_no].active) return Err(GRT_NOT_ACTIVE);
  if (con_no < 0 || con_no > 4) return Err(GRT_BAD_PAR_VAL);
  if (!grtdata) return 0;
  const GRTUSBdata rec = *grtdata;
  // Connector index 2 covers ids 15 to 21, and index 4 covers id 29 alone.
  const int first = con_no == 4 ? 29 : 7 * con_no + 1;
  const int last = con_no == 4 ? 29 : 7 * con_no + 7;
  for (int id = first; id <= last; ++id) {
    const int16_t r = write_usb_detector_parameter(mod_no, id, send_to_hard, FieldValue(&rec, id));
    if (r < 0) return r;
  }
  return 0;
}

int16_t GRTUSB_get_parameters(int16_t mod_no, GRTUSBdata* grtdata) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (!grtusb[mod_no].active) return Err(GRT_NOT_ACTIVE);
  if (grtdata) *grtdata = grtusb[mod_no];
  return 0;
}

int16_t GRTUSB_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (!grtusb[mod_no].active) return Err(GRT_NOT_ACTIVE);
  if (!value) return 0;
  // Has to be tested first, because FieldValue returns 0 for an unknown id and that would look
  // like a real setting.
  if (par_id < 1 || par_id > kGrtUsbParameters) return Err(GRT_BAD_PAR_ID);
  *value = FieldValue(&grtusb[mod_no], par_id);
  return 0;
}

int16_t GRTUSB_clear_overload(int16_t mod_no, int16_t ov_no) {
  if (mod_no < -1 || mod_no >= kGrtUsbModules) return Err(GRT_MOD_NO);
  if (ov_no < -1 || ov_no > 3) return Err(GRT_BAD_PAR_VAL);
  grt_err = 0;
  const int16_t r = ForTargets(mod_no, [&](int m) -> int16_t {
    _GRTUSBPrivData& p = grtusb_priv[m];
    if (!Sim()) {
      const int dev = Dev(m);
      if (dev < 0 || dev >= 8) return Err(GRT_ERR_USB);
      // Bits 12 to 15 of register 0 are the overload resets of the four connectors and rest at 1.
      // A reset is a pulse of high, low, high; for ov_no 1 the pulse lowers bit 13. The supply
      // bits keep their values from the image throughout.
      const auto w = static_cast<uint16_t>(grt_regdata[dev].reg[0] | 0xF000);
      const uint16_t mask = ov_no < 0 ? 0x0FFF : static_cast<uint16_t>(~(0x1000u << ov_no));
      if (GRT_set_register(dev, 0, w) != 0) return Err(GRT_ERR_USB);
      GRT_set_register(dev, 0, static_cast<uint16_t>(w & mask));
      if (GRT_set_register(dev, 0, w) != 0) return Err(GRT_ERR_USB);
    }
    p.overload_state = ov_no < 0 ? 0 : static_cast<int16_t>(p.overload_state & ~(1 << ov_no));
    return 0;
  });
  // Restarts the wait of all modules, so a simulated overload does not return right after being
  // cleared.
  for (auto& c : sim_ovld_cnt) c = 0;
  return r != 0 ? r : grt_err;
}

// On hardware the state is read anew at each call. In simulation an overload stays set until it is
// cleared, and a new one can appear once enough calls have been counted.
int16_t GRTUSB_get_overload_state(int16_t mod_no, int16_t* state) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (!grtusb[mod_no].active) return Err(GRT_NOT_ACTIVE);
  _GRTUSBPrivData& p = grtusb_priv[mod_no];
  if (!Sim()) {
    unsigned short w = 0;
    if (GRT_get_register(Dev(mod_no), 3, &w) != 0) return Err(GRT_ERR_USB);
    p.overload_state = static_cast<int16_t>(w & 0x000F);
  } else if (p.overload_state == 0) {
    if (sim_ovld_cnt[mod_no] >= kGrtSimPeriod) {
      sim_ovld_cnt[mod_no] = 0;
      int r = grt_sim_rand() & 0x000F;
      // A simulated overload needs a gain of at least 50 and an enabled output; the other random
      // bits are dropped.
      for (int k = 0; k < 4; ++k)
        if (!(*GroupF(&grtusb[mod_no], k) >= 50.0f && (p.outputs_enabled & (1 << k))))
          r &= ~(1 << k);
      p.overload_state = static_cast<int16_t>(p.overload_state | r);
      if (r != 0)
        for (auto& c : sim_ovld_cnt) c = 0;
    } else {
      ++sim_ovld_cnt[mod_no];
    }
  }
  if (state) *state = p.overload_state;
  return 0;
}

int16_t GRTUSB_get_curr_lmt_state(int16_t mod_no, int16_t* state) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (!grtusb[mod_no].active) return Err(GRT_NOT_ACTIVE);
  _GRTUSBPrivData& p = grtusb_priv[mod_no];
  if (!Sim()) {
    unsigned short w = 0;
    if (GRT_get_register(Dev(mod_no), 1, &w) != 0) return Err(GRT_ERR_USB);
    // The register shows a limited connector as 0, so it is inverted: 0x000E becomes 1, the first
    // connector.
    p.curr_lmt_state = static_cast<int16_t>(~w & 0x000F);
  } else {
    const int c = sim_curr_cnt[mod_no];
    const int r = c == kGrtSimPeriod ? (grt_sim_rand() & 0x000F) : 0;
    GRTUSBdata* d = &grtusb[mod_no];
    for (int k = 0; k < 4; ++k) {
      const int16_t* g = Group16(d, k);
      const float* f = GroupF(d, k);
      // A cooler can reach its limit only when it is switched on, has a voltage and a current, and
      // its connector is enabled. Otherwise its bit is cleared at once.
      const bool live = g[3] && f[1] != 0.0f && f[2] != 0.0f && (p.outputs_enabled & (1 << k));
      if (live) {
        if (c == kGrtSimPeriod && (r & (1 << k)))
          p.curr_lmt_state = static_cast<int16_t>(p.curr_lmt_state ^ (1 << k));
      } else {
        p.curr_lmt_state = static_cast<int16_t>(p.curr_lmt_state & ~(1 << k));
      }
    }
    sim_curr_cnt[mod_no] = static_cast<int16_t>(c == kGrtSimPeriod ? 0 : c + 1);
  }
  if (state) *state = p.curr_lmt_state;
  return 0;
}

// Switches off all outputs for a negative con_no, one connector for 0 to 3, or the digital output
// above that. The live record is not changed, so enabling again can restore the settings. Callers
// update outputs_enabled themselves and must pass a valid module index.
int disable_outputs_usb(int16_t mod_no, int16_t con_no, int16_t with_cooling) {
  _GRTUSBPrivData& p = grtusb_priv[mod_no];
  const int dev = Dev(mod_no);
  int r = 0;
  if (con_no < 0) {
    p.overload_state = 0;
    p.curr_lmt_state = 0;
    if (Sim()) {
      sim_ovld_cnt[mod_no] = 0;
      sim_curr_cnt[mod_no] = 0;
      return 0;
    }
    if (dev < 0 || dev >= 8) return Err(GRT_ERR_USB);
    if (with_cooling)
      GRT_clear_all_dacs(dev);
    else
      for (int k = 0; k < 4; ++k) GRT_set_dac_chan(dev, static_cast<unsigned char>(4 + k), 0);
    // All supply bits at 1 switch the supplies off. The middle write lowers the four reset bits
    // while the supplies stay off, which clears the overloads.
    GRT_set_register(dev, 0, 0xFFFF);
    GRT_set_register(dev, 0, 0x0FFF);
    GRT_set_register(dev, 0, 0xFFFF);
    unsigned short w = 0;
    if (!with_cooling) {
      // With the coolers left running, their four bits are kept and the rest of the register,
      // including the digital output, goes to 0. Otherwise w stays 0 and the coolers stop too.
      GRT_get_register(dev, 2, &w);
      w &= 0x000F;
    }
    r = GRT_set_register(dev, 2, w);
  } else if (con_no > 3) {
    if (Sim()) return 0;
    if (dev < 0 || dev >= 8) return Err(GRT_ERR_USB);
    r = GRT_set_register(dev, 2, static_cast<uint16_t>(grt_regdata[dev].reg[2] & 0x00FF));
  } else {
    p.overload_state = static_cast<int16_t>(p.overload_state & ~(1 << con_no));
    p.curr_lmt_state = static_cast<int16_t>(p.curr_lmt_state & ~(1 << con_no));
    if (Sim()) return 0;
    if (dev < 0 || dev >= 8) return Err(GRT_ERR_USB);
    GRT_set_dac_chan(dev, static_cast<unsigned char>(4 + con_no), 0);
    if (with_cooling) {
      GRT_set_dac_chan(dev, static_cast<unsigned char>(con_no), 0);
      GRT_set_dac_chan(dev, static_cast<unsigned char>(8 + con_no), 0);
    }
    // The pattern 0x111 covers the three supplies of one connector. For index 1 it becomes 0x222,
    // which is bits 1, 5 and 9.
    const auto w = static_cast<uint16_t>(grt_regdata[dev].reg[0] | 0xF000 | (0x111u << con_no));
    GRT_set_register(dev, 0, w);
    // The reset pulse for this connector alone, at bit 13 for index 1. The supplies are already
    // off in w.
    GRT_set_register(dev, 0, static_cast<uint16_t>(w & ~(0x1000u << con_no)));
    r = GRT_set_register(dev, 0, w);
    if (with_cooling)
      r = GRT_set_register(dev, 2,
                           static_cast<uint16_t>(grt_regdata[dev].reg[2] & ~(1u << con_no)));
  }
  if (r != 0) return Err(GRT_ERR_USB);
  return 0;
}

// Switches outputs on from the live record, or off while the coolers keep running. For single
// outputs and for switching everything on, outputs_enabled changes only after success; the
// simulated states read it.
int16_t GRTUSB_enable_outputs(int16_t mod_no, int16_t con_no, int16_t enable) {
  if (mod_no < -1 || mod_no >= kGrtUsbModules) return Err(GRT_MOD_NO);
  if (con_no < -1 || con_no > 4) return Err(GRT_BAD_PAR_VAL);
  return ForTargets(mod_no, [&](int m) -> int16_t {
    _GRTUSBPrivData& p = grtusb_priv[m];
    const auto mask = static_cast<int16_t>(con_no < 0 ? 0 : 1 << con_no);
    const auto mn = static_cast<int16_t>(m);
    int16_t r = 0;
    if (con_no < 0 && !enable) {
      disable_outputs_usb(mn, -1, 0);
      p.outputs_enabled = 0;
    } else if (con_no < 0) {
      // Overloads are cleared before the supplies and gains are written, so the outputs do not
      // start with an old overload still held.
      GRTUSB_clear_overload(mn, -1);
      r = GRTUSB_set_parameters(mn, 1, &grtusb[m]);
      // 31 sets bits 0 to 4, the four connectors and the digital output.
      if (r == 0) p.outputs_enabled = 31;
    } else if (!enable) {
      r = static_cast<int16_t>(disable_outputs_usb(mn, con_no, 0));
      if (r == 0) p.outputs_enabled = static_cast<int16_t>(p.outputs_enabled & ~mask);
    } else {
      // The digital output, index 4, has no overload reset.
      if (con_no < 4) GRTUSB_clear_overload(mn, con_no);
      r = setusb_parameters(mn, con_no, 1, &grtusb[m]);
      if (r == 0) p.outputs_enabled = static_cast<int16_t>(p.outputs_enabled | mask);
    }
    return r;
  });
}

}  // namespace qv
