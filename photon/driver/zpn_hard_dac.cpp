// Counters and timers, serial and I2C DACs, the serial control words, the
// analog settings, the start state of the ports, the two-TDC start-up and
// the hardware memory fill.
#include <algorithm>
#include <cmath>

#include "common/limits.h"
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn_hard.h"
#include "platform/rt/rt_time.h"

namespace qv {

using namespace zpnreg;

namespace {

// Dereferences without a check, so the private record of module m must exist before a call that
// gets here.
_CountingPrivData& priv(int m) { return *g_zpn.zpn_priv[m]; }

// The top two bits of a timer word select the unit and the low 14 bits hold the count: 0x4064 is
// 100 steps of 2 us, or 200 us.
double unit_of_word(uint16_t word) {
  switch (word & 0xC000) {
    case 0x0000:
      return 50e-9;
    case 0x4000:
      return 2e-6;
    case 0x8000:
      return 1e-4;
    default:
      return 5e-3;
  }
}

// Bits outside mask keep the value just read, and stray bits of the argument are dropped. The read
// and the write are separate accesses, so nothing else may change the register in between.
void rmw(int m, uint32_t reg, uint16_t mask, uint16_t bits) {
  OUTW(m, reg, static_cast<uint16_t>((INPW(m, reg) & ~mask) | (bits & mask)));
}

}  // namespace

// Bits at or above n are dropped: value 3 with n = 5 gives 0x18.
uint32_t zpn_reverse_bits(uint32_t value, int n) {
  uint32_t r = 0;
  for (int i = 0; i < n; ++i)
    if (value & (1u << i)) r |= 1u << (n - 1 - i);
  return r;
}

// ---- Timers -----------------------------------------------------------------------

float calc_time(float time, uint16_t* periods, uint16_t* count) {
  double t = time;
  // The negated comparison also catches NaN, which a plain t < 1e-7 would let through.
  if (!(t >= 1e-7)) t = 1e-7;
  uint16_t word = 0, per = 1;
  double set = 0;
  if (t <= 30.0) {
    double unit = 5e-3;
    uint16_t code = 0xC000;
    // Each limit keeps the count within 14 bits; 16383 steps of 50 ns are 0.00081915 s. A time of
    // 1 ms takes the 2 us unit with 500 counts, giving word 0x41F4.
    if (t <= 0.00081915) {
      unit = 50e-9;
      code = 0;
    } else if (t <= 0.016383) {
      unit = 2e-6;
      code = 0x4000;
    } else if (t <= 1.6383) {
      unit = 1e-4;
      code = 0x8000;
    }
    const uint32_t cnt = saturate_round<uint32_t>(t / unit) & 0x3FFF;
    word = static_cast<uint16_t>(code | cnt);
    set = cnt * unit;
  } else {
    // 81.915 s is the full 16383 counts of 5 ms. For 100 s, whole is 1 and the rest 18.085 s, so
    // the word is 0xCE21 (3617 counts) with 2 periods: the loaded remainder plus one full run.
    const double whole = std::floor(t / 81.915);
    const double rest = t - whole * 81.915;
    const uint32_t cnt = std::min<uint32_t>(saturate_round<uint32_t>(rest / 0.005), 0x3FFF);
    word = static_cast<uint16_t>(0xC000 | cnt);
    per = saturate_cast<uint16_t>(whole + 1);
    set = cnt * 0.005 + 81.915 * whole;
  }
  // Either pointer may be null. The return value is the time the counts stand for, which rounding
  // can move away from the requested one.
  if (periods) *periods = per;
  if (count) *count = word;
  return static_cast<float>(set);
}

// Loads a timer word under its load strobe and records the unit coded in that word, so the stored
// resolution matches what the hardware counts.
void set_counter(int m, int counter_id, uint16_t count) {
  const bool repeat = counter_id == kRepCounter;
  const uint32_t reg = repeat ? kRepTimer : kColTimer;
  const uint16_t strobe = repeat ? kRepLoad : kColLoad;
  const float unit = static_cast<float>(unit_of_word(count));
  if (repeat)
    priv(m).rep_timer_res = unit;
  else
    priv(m).col_timer_res = unit;
  const uint16_t tc = INPW(m, kTimerCtl);
  // The count is written while the strobe is up. The last write puts back the low 12 control bits
  // as read, which ends the strobe if it was clear on entry.
  OUTW(m, kTimerCtl, static_cast<uint16_t>((tc & 0xFFF) | strobe));
  OUTW(m, reg, count);
  OUTW(m, kTimerCtl, static_cast<uint16_t>(tc & 0xFFF));
}

// Zeroes both timers with 0x0A00 held in the control register, then clears that register
// completely. A clock choice that load_adjust_para_from_eeprom keeps there would be lost if this
// ran afterwards.
void init_all_counters(int m) {
  OUTW(m, kTimerCtl, 0x0A00);
  OUTW(m, kColTimer, 0);
  OUTW(m, kRepTimer, 0);
  OUTW(m, kTimerCtl, 0);
}

// Polls one timer: -1 for a bad timer number or an overflow the module cannot count over, 0 when
// the last cycle has expired, otherwise the current count.
int test_timer(int m, int timer) {
  if (timer != 1 && timer != 2) return -1;
  _CountingPrivData& p = priv(m);
  const bool col = timer == 1;
  const uint32_t reg = col ? kColTimer : kRepTimer;
  const uint16_t ovfl = col ? kColOvfl : kRepOvfl;
  const uint16_t expired = col ? kColExpired : kRepExpired;
  const uint16_t clear = col ? kColClear : kRepClear;
  uint16_t& left = col ? p.col_cycles_left : p.rep_cycles_left;
  const uint16_t cnt = INPW(m, reg) & 0x3FFF;
  const uint16_t st = INPW(m, kStatus);
  // The flags are cleared by pulsing the clear bit before any return below, so the next poll does
  // not count the same expiry twice.
  if (st & (ovfl | expired)) {
    const uint16_t tc = INPW(m, kTimerCtl) & 0xFFF;
    OUTW(m, kTimerCtl, static_cast<uint16_t>(tc | clear));
    OUTW(m, kTimerCtl, tc);
    INPW(m, kStatus);
  }
  if ((st & ovfl) && !zpn_module_caps(m).timer_counts_over) return -1;
  if (st & expired) {
    // With left = 3, the first expiry makes it 2, the second makes it 1, and the third returns 0
    // without changing it.
    if (left <= 1) return 0;
    --left;
    // Stop-on-time was held back for the earlier cycles and is armed once the last one begins;
    // clearing the saved flag keeps it from being armed again.
    if (left == 1 && p.stop_on_time_saved && p.fifo_type != 9) {
      enable_stopt(m, 1);
      p.stop_on_time_saved = 0;
    }
  }
  // A count of 0 is reported as 0x3FFF, because 0 tells the caller that the time is over.
  return cnt ? cnt : 0x3FFF;
}

// The control register's offset is taken from the private record, so the register layout must be
// set before either enable function is used.
void enable_stopt(int m, int on) { rmw(m, priv(m).ctrl_reg, 0x2, on ? 0x2 : 0); }
void enable_overflow(int m, int on) { rmw(m, priv(m).ctrl_reg, 0x1, on ? 0x1 : 0); }

// ---- Serial DACs ---------------------------------------------------------------------

namespace {

// Data is stable before the clock rises and until after it falls. base carries the other bits of
// the register through all three writes.
void serial_bit(int m, uint16_t base, bool bit) {
  const uint16_t d = static_cast<uint16_t>(base | (bit ? kSerData : 0));
  OUTW(m, kSerial, d);
  OUTW(m, kSerial, static_cast<uint16_t>(d | kSerClock));
  OUTW(m, kSerial, d);
}

// Pulsed once after the last bit, so the shifted word takes effect as a whole.
void serial_load(int m, uint16_t base) {
  OUTW(m, kSerial, static_cast<uint16_t>(base | kSerLoad));
  OUTW(m, kSerial, base);
}

// I2C DAC at device byte 0xA8 on the register 0x38 lines.
int i2c_dac(int m, uint16_t address, uint8_t value) {
  // This repoints the shared bus table and leaves it so; an EEPROM access afterwards needs
  // set_eep_lines again.
  set_i2c_lines(m);
  // The low address nibble is a bit-reversed channel number counted from 1: address 8 gives
  // channel 0 and 0xC gives 2. Addresses from 16 up reach the upper eight, so 0x8008 gives channel
  // 8.
  const int rev = static_cast<int>(zpn_reverse_bits(address & 0xF, 4));
  const int channel = address < 16 ? rev - 1 : rev + 7;
  // The value is split over two bytes, six high bits and then two low bits: 0xAB is sent as 0xEA,
  // 0xC0.
  const uint32_t v16 = static_cast<uint32_t>(value) * 16;
  const uint8_t bytes[4] = {0xA8, static_cast<uint8_t>(channel & 0xF),
                            static_cast<uint8_t>(0xC0 | ((v16 >> 6) & 0x3F)),
                            static_cast<uint8_t>((v16 & 0x3C) << 2)};
  send_start_condition();
  for (uint8_t b : bytes) {
    send_byte(b);
    // A missing acknowledge ends the transfer here; the next start resets the bus.
    if (get_ack()) return -1;
  }
  send_stop_sequence();
  return 0;
}

}  // namespace

// Takes one of three routes by the module's DAC kind and variant. The two serial routes return 0
// without any reply from the hardware; the I2C route can return -1.
int set_dac(int m, uint16_t address, uint8_t value) {
  _CountingPrivData& p = priv(m);
  if (p.dac_kind == 0) {
    const uint16_t base = INPW(m, kSerial) & ~kSerClear;
    OUTW(m, kSerial, base);
    if (address <= 16) {
      // Both address forms shift 24 bits: 4 + 8 + 12 zeros here, 16 + 8 for the long addresses.
      // The address goes out lowest bit first, the value highest bit first.
      for (int i = 0; i < 4; ++i) serial_bit(m, base, (address >> i) & 1);
      for (int i = 7; i >= 0; --i) serial_bit(m, base, (value >> i) & 1);
      for (int i = 0; i < 12; ++i) serial_bit(m, base, false);
    } else {
      for (int i = 0; i < 16; ++i) serial_bit(m, base, (address >> i) & 1);
      for (int i = 7; i >= 0; --i) serial_bit(m, base, (value >> i) & 1);
    }
    serial_load(m, base);
    return 0;
  }
  if (p.dac_variant == 0) {
    // The word is shifted lowest bit first, so the value is reversed to go out highest bit first.
    // Address 2 with value 1 gives low bits 0x802; the analog fields above bit 11 stay.
    const uint32_t rev = zpn_reverse_bits(value, 8);
    int32_t& word = address < 16 ? p.dac_serial[0] : p.dac_serial[1];
    word = static_cast<int32_t>((static_cast<uint32_t>(word) & ~0xFFFu) | (address & 0xFu) |
                                (rev << 4));
    send_serial_value(m);
    return 0;
  }
  return i2c_dac(m, address, value);
}

// Resends the kept words in full, since a single field cannot be changed on its own in the shift
// register.
void send_serial_value(int m) {
  _CountingPrivData& p = priv(m);
  const uint16_t base = INPW(m, kSerial) & ~kSerClear;
  OUTW(m, kSerial, base);
  // The second word goes ahead of the main one, and a single load pulse follows both.
  if (p.new_layout && p.dac_variant == 0)
    for (int i = 0; i < 12; ++i) serial_bit(m, base, (p.dac_serial[1] >> i) & 1);
  const uint32_t main = static_cast<uint32_t>(p.dac_serial[0]);
  // With I2C DACs the low 12 bits, address and value, have no use here and only the 16 analog bits
  // are shifted.
  if (p.dac_variant)
    for (int i = 12; i < 28; ++i) serial_bit(m, base, (main >> i) & 1);
  else
    for (int i = 0; i < 28; ++i) serial_bit(m, base, (main >> i) & 1);
  serial_load(m, base);
}

// ---- Analog settings ---------------------------------------------------------------

namespace {

// Also zeroes the low 12 bits, so the last DAC address and value are not sent again with the new
// field. bits is not masked and must lie inside clear_mask.
void set_main_field(int m, uint32_t clear_mask, uint32_t bits) {
  _CountingPrivData& p = priv(m);
  uint32_t w = static_cast<uint32_t>(p.dac_serial[0]);
  w = (w & ~(clear_mask | 0xFFFu)) | bits;
  p.dac_serial[0] = static_cast<int32_t>(w);
  send_serial_value(m);
}

// The second write holds the 12 data bits and turns the command code in the top nibble into 0xF.
void command(int m, uint16_t value) {
  const uint16_t reg = priv(m).reg_tac;
  OUTW(m, reg, value);
  OUTW(m, reg, static_cast<uint16_t>(value | 0xF000));
}

}  // namespace

void set_freq_divider(int m, int divider) {
  _CountingPrivData& p = priv(m);
  if (p.dac_kind == 0) {
    // The five divider bits are stored reversed, so divider 1 becomes 0x10.
    rmw(m, p.reg_in_use, 0x1F, static_cast<uint16_t>(zpn_reverse_bits(divider & 0x1F, 5)));
    return;
  }
  if (divider >= 5) return;
  // Only 1, 2 and 4 have codes of their own; 0 and 3 get code 0, and 5 or more has already
  // returned without a change.
  const uint32_t code = divider == 4 ? 2 : divider == 2 ? 1 : divider == 1 ? 3 : 0;
  set_main_field(m, 0xC0000u, code << 18);
}

void set_tac_range(int m, int range, int value) {
  _CountingPrivData& p = priv(m);
  if (p.dac_kind == 0) {
    rmw(m, p.reg_in_use, 0x0F00, static_cast<uint16_t>((range & 0xF) << 8));
    command(m, static_cast<uint16_t>((value & 0xFFF) | 0xA000));
    return;
  }
  const uint32_t r = range == 6 ? 2 : range == 5 ? 1 : static_cast<uint32_t>(range);
  set_main_field(m, 0xFF000000u, (r & 0xF) << 24);
  // The value is shared between two 8-bit DACs whose sum restores it: 201 becomes 100 and 101.
  // Values above 510 do not fit.
  set_dac(m, 8, static_cast<uint8_t>(value / 2));
  set_dac(m, 4, static_cast<uint8_t>(value - value / 2));
}

// dac_start[3] comes from the EEPROM adjust data, so that data should be applied before the gain
// is set.
void set_tac_gain(int m, int gain) {
  _CountingPrivData& p = priv(m);
  int g = std::clamp(15 - gain, 0, 14);
  if (g < p.dac_start[3]) g = p.dac_start[3] - g;
  if (p.dac_kind == 0) {
    rmw(m, p.reg_in_use, 0xF000, static_cast<uint16_t>((~gain & 0xF) << 12));
    set_dac(m, 0x2000, static_cast<uint8_t>(g));
    return;
  }
  // The gain nibble is reversed and then inverted: gain 1 becomes 8, then 7, in bits 20 to 23.
  const uint32_t bits = ~zpn_reverse_bits(static_cast<uint32_t>(gain) & 0xF, 4) & 0xF;
  set_main_field(m, 0xF00000u, bits << 20);
  set_dac(m, 2, static_cast<uint8_t>(g));
}

void set_tac_offset(int m, int offset) {
  _CountingPrivData& p = priv(m);
  if (p.dac_kind == 0) {
    // A negative offset is sent as 12-bit two's complement: -1 gives 0x9FFF.
    command(m, static_cast<uint16_t>((offset & 0xFFF) | 0x9000));
    return;
  }
  set_dac(m, 0xC, static_cast<uint8_t>(offset));
  // Address 0x8001 lies in the second word, which send_serial_value shifts only for the new
  // layout.
  if (p.new_layout) set_dac(m, 0x8001, static_cast<uint8_t>(offset));
}

void set_xy_gain(int m, int gain) {
  if (!zpn_module_caps(m).has_xy_gain) return;
  // The three bits are reversed: gain 1 sets bit 17.
  set_main_field(m, 0x38000u, zpn_reverse_bits(static_cast<uint32_t>(gain) & 7, 3) << 15);
}

// Wider ranges have smaller codes, and an unlisted range writes 0. The other bits of the fill
// register are kept.
void set_dither(int m, int range) {
  uint16_t bits = 0;
  switch (range) {
    case 0x20:
      bits = 0xE;
      break;
    case 0x40:
      bits = 0xA;
      break;
    case 0x80:
      bits = 0x6;
      break;
    case 0x100:
      bits = 0x2;
      break;
    default:
      bits = 0;
      break;
  }
  rmw(m, kFill, 0xE, bits);
}

void set_extern_latch_delay(int m, int delay) {
  // A coarse two-bit range accompanies the low 8 bits of the delay: 120 selects range 8 and sends
  // 0x7078.
  const uint16_t range = delay < 91 ? 0 : delay < 116 ? 4 : delay < 141 ? 8 : 0xC;
  rmw(m, priv(m).ctrl_reg, 0xC, range);
  command(m, static_cast<uint16_t>((delay & 0xFF) | 0x7000));
}

// The increment fills the high byte of the in-use register; the low byte must survive the write.
void set_count_incr(int m, int increment) {
  rmw(m, kInUse, 0xFF00, static_cast<uint16_t>((increment & 0xFF) << 8));
}

void init_ports(int m) {
  _CountingPrivData& p = priv(m);
  rmw(m, kInUse, 0xFF00, 0x0100);
  OUTW(m, kFill, static_cast<uint16_t>((INPW(m, kFill) & 0x1F) | 0x2010));
  // Mask 0xFF08 keeps bits 3 and 11, where load_adjust_para_from_eeprom puts the clock choice on
  // some models.
  OUTW(m, kSerial, static_cast<uint16_t>((INPW(m, kSerial) & 0xFF08) | 0x700));
  // On models with the EEPROM clock in this register, bit 5 is that clock line, so the bus starts
  // with it low.
  rmw(m, p.reg_in_use, 0x20, 0);
  if (zpn_module_caps(m).init_ctrl_bit4) rmw(m, p.ctrl_reg, 0x30, 0x10);
}

// ---- Two-TDC serial word, SPI and start-up ---------------------------------------------

namespace {

// Shifts 20 bits, lowest first: DAC address, reversed DAC value, reversed control bits. The half
// is chosen by model, whichever half the caller is setting up.
void send_yrd_word(int m) {
  _CountingPrivData& p = priv(m);
  const int half = zpn_model_caps(p.two_tdc_type).yrd_gen1 ? 1 : 0;
  g_zpn.yrd_serial_half = static_cast<int16_t>(half);
  const uint32_t base = INPDW_XREG(m, half, kXControl) & ~(kXSerClock | kXSerData | kXSerLoad);
  const uint32_t w = static_cast<uint32_t>(p.dac_serial[0]);
  for (int i = 0; i < 20; ++i) {
    const uint32_t d = base | (((w >> i) & 1) ? kXSerData : 0);
    OUTDW_XREG(m, half, kXControl, d);
    OUTDW_XREG(m, half, kXControl, d | kXSerClock);
    OUTDW_XREG(m, half, kXControl, d);
  }
  OUTDW_XREG(m, half, kXControl, base | kXSerLoad);
  OUTDW_XREG(m, half, kXControl, base);
}

}  // namespace

void set_yrd_dac(int m, uint16_t dac, uint8_t value) {
  _CountingPrivData& p = priv(m);
  uint32_t w = static_cast<uint32_t>(p.dac_serial[0]);
  // The control bits above bit 11 stay in the kept word and go out again unchanged.
  w = (w & ~0xFFFu) | (dac & 0xFu) | (zpn_reverse_bits(value, 8) << 4);
  p.dac_serial[0] = static_cast<int32_t>(w);
  send_yrd_word(m);
}

void set_yrd_ctrl_bits(int m, uint8_t bits) {
  _CountingPrivData& p = priv(m);
  uint32_t w = static_cast<uint32_t>(p.dac_serial[0]);
  // The DAC part is kept, so the last DAC value is sent again along with the new control bits.
  w = (w & ~0xFF000u) | (zpn_reverse_bits(bits, 8) << 12);
  p.dac_serial[0] = static_cast<int32_t>(w);
  send_yrd_word(m);
}

// Raises one request bit, waits for the done bit and drops the request. An action outside 0 to 3
// acts as action 0; -1 means no done bit within 1 s.
int TDC_SPI_action(int m, int action) {
  static const uint32_t kBits[4] = {1, 2, 4, 8};
  const uint32_t bit = action >= 0 && action <= 3 ? kBits[action] : 1;
  const uint32_t v = INPDW_XREG(m, 0, kXSpi) & ~0xFu;
  OUTDW_XREG(m, 0, kXSpi, v);
  OUTDW_XREG(m, 0, kXSpi, v | bit);
  // The done bit normally comes within microseconds; give up after 1 s.
  const double start = Timer();
  int result = 0;
  while (!(INPDW_XREG(m, 0, kXStatus) & kXSpiDone)) {
    if (Timer() - start > 1.0) {
      result = -1;
      break;
    }
  }
  // The request is withdrawn after a timeout too, so the next action starts from cleared bits.
  OUTDW_XREG(m, 0, kXSpi, v);
  Delay(0.001);
  return result;
}

// Writes the default record values of one TDC half first and then its registers, so a simulated
// module still gets the defaults. A missing data record is tolerated.
void init_yrd(int m, int half) {
  auto& z = g_zpn;
  _CountingPrivData& p = priv(m);
  CountingData* d = z.zpndata[m].get();
  const ZpnModelCaps& caps =
      zpn_model_caps(p.two_tdc_type ? p.two_tdc_type : z.zpn_mod[m].module_type);
  const bool add_on = p.add_on_type != 0;
  if (caps.single_tdc) {
    if (half) return;
    if (d) {
      d->tac_enable_hold = 25.0063f;
      d->chan_enable |= 0xFFFF;
      d->chan_slope |= 0xFFFF;
    }
  } else if (d) {
    d->tac_enable_hold = add_on ? 41.1525f : 82.305f;
    // Clearing the low four routing bits here also decides the control bits sent at the end.
    d->routing_mode &= ~0xFu;
    const uint32_t bits = half ? 0xFF00u : 0xFFu;
    d->chan_enable |= bits;
    d->chan_slope |= bits;
  }
  if (z.zpn_hardware) return;
  OUTDW_XREG(m, half, kXVersion, 0);
  OUTDW_XREG(m, half, kXControl, 0x81000000u);
  OUTDW_XREG(m, half, kXSpare, 0);
  if (caps.tdc_spi) {
    TDC_SPI_action(m, 1);
    TDC_SPI_action(m, 3);
  } else {
    OUTDW_AREG(m, half, kASlopes, 0x7FC81);
    OUTDW_AREG(m, half, kATdc1, 0);
    OUTDW_AREG(m, half, kATdc3, 0);
    OUTDW_AREG(m, half, kAConfig, add_on ? 0x200007Fu : 0x20000FFu);
    OUTDW_AREG(m, half, kATdc5, 0x602710);
    const int det_bit = half ? 4 : 2;
    // Bit 1 of the detector type belongs to half 0 and bit 2 to half 1; without a record the bit
    // counts as clear.
    if (!d || !(d->detector_type & det_bit)) {
      OUTDW_AREG(m, half, kAInputs, 0xFC2);
      OUTDW_AREG(m, half, kASwitch, 0xC0000C0u);
    } else {
      OUTDW_AREG(m, half, kAInputs, 2);
      OUTDW_AREG(m, half, kASwitch, 0xC0);
    }
    OUTDW_AREG(m, half, kATdc7, 0x281FB4);
    OUTDW_AREG(m, half, kATdc11, 0x7FF0000u);
    OUTDW_AREG(m, half, kATdc12, 0x4000000u);
    OUTDW_AREG(m, half, kATdc14, 0);
    // Repeats the earlier configuration value with 0x4400000 added, so it has to stay behind the
    // other array writes.
    OUTDW_AREG(m, half, kAConfig, add_on ? 0x640007Fu : 0x64000FFu);
  }
  set_yrd_ctrl_bits(m, static_cast<uint8_t>(d ? d->routing_mode & 0xFF : 0));
}

// ---- Hardware memory fill -------------------------------------------------------------

int16_t hard_fill(int m, int mode, int count) {
  // The register is read once and put back at the end, after a timeout as well, so its other
  // settings outlive the fill.
  const uint16_t first = INPW(m, kFill);
  const uint16_t start =
      static_cast<uint16_t>(mode == 0 ? (first | kFillMode) : (first & ~kFillMode));
  // Mode 0 runs count fills, none for 0; other modes run one. Each fill has its own 2.5 s limit,
  // and the first timeout ends the loop.
  const int fills = mode == 0 ? count : 1;
  int16_t result = 0;
  for (int i = 0; i < fills && result == 0; ++i) {
    OUTW(m, kFill, static_cast<uint16_t>(start | kFillBusy));
    const double t0 = Timer();
    while (INPW(m, kFill) & kFillBusy) {
      if (Timer() - t0 > 2.5) {
        result = ZPN_FILL_TOUT;
        break;
      }
    }
  }
  OUTW(m, kFill, first);
  return result;
}

// Returns while the fill is running. The caller has to poll the busy bit, and the mode bit stays
// as set here.
void start_hard_fill(int m, int mode) {
  const uint16_t first = INPW(m, kFill);
  const uint16_t start =
      static_cast<uint16_t>(mode == 0 ? (first | kFillMode) : (first & ~kFillMode));
  OUTW(m, kFill, static_cast<uint16_t>(start | kFillBusy));
}

}  // namespace qv
