// I2C buses (module bus through module registers, two-TDC bus through
// extended register 11), the module, bridge and DITH-board EEPROMs, the
// adjust data, model refinement and serial numbers.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/plx_eep.h"
#include "photon/core/util_fun_usb.h"
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn_hard.h"
#include "platform/rt/rt_time.h"

namespace qv {

using namespace zpnreg;

// ---- Module bus ----------------------------------------------------------------------

namespace {
// The bus steps take no module number. They use the shared one, so just one module bus transfer
// can be under way at a time.
int bus_mod() { return g_zpn.eep_mod_no; }
}  // namespace

// Data in and data out are the same bit here, so the line must be released with set_dat(1) before
// a device can be read.
void set_i2c_lines(int m) {
  auto& z = g_zpn;
  z.eep_mod_no = static_cast<int16_t>(m);
  z.eep_clk_adr = kI2c;
  z.eep_clk_mask = kI2cClock;
  z.eep_din_adr = z.eep_dout_adr = kI2c;
  z.eep_din_mask = z.eep_dout_mask = kI2cData;
}

// Picks register and bit for clock, data out and data in from the model's capabilities. It must
// run before eeprom_read or eeprom_write, which set the module number but not the lines.
void set_eep_lines(int m) {
  auto& z = g_zpn;
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const _CountingPrivData* p = z.zpn_priv[m].get();
  if (caps.i2c_eeprom) {
    set_i2c_lines(m);
    return;
  }
  z.eep_mod_no = static_cast<int16_t>(m);
  if (caps.eep_clock_serial) {
    z.eep_clk_adr = kSerial;
    z.eep_clk_mask = 0x2000;
  } else {
    // Without a private record the fixed analog register stands in for the per-model one.
    z.eep_clk_adr = p ? p->reg_in_use : kAnalog;
    z.eep_clk_mask = 0x20;
  }
  z.eep_dout_adr = kSerial;
  z.eep_dout_mask = 0x8000;
  if (caps.eep_din_serial) {
    z.eep_din_adr = kSerial;
    z.eep_din_mask = 0x4000;
  } else {
    z.eep_din_adr = kStatus;
    z.eep_din_mask = 0x2000;
  }
}

// The data bit comes from the remembered level, not from the register. On a shared line, writing
// back a low level read from the device would make the module hold the line low itself.
void set_clock(int level) {
  auto& z = g_zpn;
  const int m = bus_mod();
  uint16_t v = INPW(m, z.eep_clk_adr);
  v = level ? (v | z.eep_clk_mask) : (v & ~z.eep_clk_mask);
  // The data-out level is kept when both lines share the register.
  if (z.eep_clk_adr == z.eep_dout_adr) v = (v & ~z.eep_dout_mask) | z.eep_dout_level;
  OUTW(m, z.eep_clk_adr, v);
}

void set_dat(int level) {
  auto& z = g_zpn;
  const int m = bus_mod();
  // The level is remembered because set_clock writes it again when both lines share a register.
  z.eep_dout_level = level ? z.eep_dout_mask : 0;
  const uint16_t v =
      static_cast<uint16_t>((INPW(m, z.eep_dout_adr) & ~z.eep_dout_mask) | z.eep_dout_level);
  OUTW(m, z.eep_dout_adr, v);
}

void del5us() {
  auto& z = g_zpn;
  const int m = bus_mod();
  if (zpn_module_caps(m).usb) return;
  // The wait is made of dummy reads, so its length follows eep_delay_count.
  for (int i = 0; i < z.eep_delay_count; ++i) INPW(m, kVersion);
  // Mapped register windows are faster than the bus allows; port transfers
  // through the kernel driver are slow enough by themselves.
  if (z.zpn_priv[m]->io_window_mapped) Delay(5e-6);
}

// Releases the data line, raises the clock and polls up to 20 times for the device to pull the
// line low. 0 means acknowledged, 1 not; the clock ends low in both cases.
int get_ack() {
  auto& z = g_zpn;
  const int m = bus_mod();
  set_dat(1);
  set_clock(1);
  int bit = 1;
  for (int i = 0; i < 20; ++i) {
    bit = (INPW(m, z.eep_din_adr) & z.eep_din_mask) ? 1 : 0;
    if (!bit) break;
    del5us();
  }
  set_clock(0);
  return bit;
}

// Reads eight bits, highest first, with the data line released. The acknowledge is left to the
// caller, who sends one only if another byte is wanted.
uint8_t get_byte() {
  auto& z = g_zpn;
  const int m = bus_mod();
  set_dat(1);
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i) {
    set_clock(1);
    v = static_cast<uint8_t>((v << 1) | ((INPW(m, z.eep_din_adr) & z.eep_din_mask) ? 1 : 0));
    set_clock(0);
  }
  return v;
}

// Data changes only while the clock is low, so the clock must be low on entry. The result is 0 in
// every case; get_ack tells whether the device took the byte.
int send_byte(uint8_t value) {
  for (int i = 7; i >= 0; --i) {
    set_dat((value >> i) & 1);
    set_clock(1);
    set_clock(0);
  }
  // Released so that the device can drive the acknowledge.
  set_dat(1);
  return 0;
}

// Holds data low for one clock, which asks the device for the next byte.
void send_ack() {
  set_dat(0);
  set_clock(1);
  set_clock(0);
  set_dat(1);
}

// A rise of data while the clock is high is the stop. Entry needs a low clock, or the first step
// would form a start condition.
void send_stop_sequence() {
  set_dat(0);
  set_clock(1);
  set_dat(1);
}

void send_start_condition() {
  // Lowering the clock first lets data go high without forming a stop, so this also works as a
  // repeated start inside a transfer.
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
}

namespace {

void delays(int n) {
  for (int i = 0; i < n; ++i) del5us();
}

}  // namespace

// Start condition and device byte; the caller takes the acknowledge (and
// sends the address byte of a write-address start).
void send_start_sequence(int read, uint16_t address, int /*with_address*/) {
  send_start_condition();
  // Address bit 8 travels in bit 1 of the device byte: a write start for 0x120 sends 0xA2, and the
  // low byte 0x20 follows separately.
  send_byte(static_cast<uint8_t>(0xA0 | (read ? 1 : 0) | (address > 0xFF ? 2 : 0)));
}

namespace {

// Returns -1 at the first missing acknowledge without sending a stop; the next start condition
// takes the bus over.
int start_ok(int read, uint16_t address, int with_address) {
  send_start_sequence(read, address, with_address);
  if (get_ack()) return -1;
  if (with_address) {
    send_byte(static_cast<uint8_t>(address & 0xFF));
    if (get_ack()) return -1;
  }
  return 0;
}

}  // namespace

int read_eeprom_bytes(uint16_t address, uint16_t count, uint8_t* buffer) {
  // The write start only sets the device's address counter; the repeated start then turns the bus
  // round for reading.
  if (start_ok(0, address, 1)) return -1;
  if (start_ok(1, address, 0)) return -1;
  delays(20);
  for (int i = 0; i < count; ++i) {
    buffer[i] = get_byte();
    // The last byte gets no acknowledge, which makes the device let go of the data line so that
    // the stop can be formed.
    if (i + 1 < count) {
      send_ack();
      delays(20);
    }
  }
  send_stop_sequence();
  return 0;
}

int write_eeprom_bytes(uint16_t address, uint16_t count, const uint8_t* data) {
  int tries = 0;
  // A device still storing an earlier write does not acknowledge, so the start is repeated, at
  // most 200 times.
  while (start_ok(0, address, 1)) {
    if (++tries >= 200) return -1;
  }
  delays(20);
  // The bytes must stay within one 16-byte page; paged_write divides longer data to suit.
  for (int i = 0; i < count; ++i) {
    send_byte(data[i]);
    if (get_ack()) return -1;
    delays(20);
  }
  send_stop_sequence();
  // Gives the device time to store the bytes before the next access.
  Delay(0.01);
  return 0;
}

namespace {

// Splits a write into single bytes up to the next 16-byte boundary, whole
// pages, then single bytes.
template <typename Write>
int paged_write(uint16_t address, uint16_t count, const uint8_t* buffer, Write write) {
  // Address 0x0A with count 40 gives six single bytes up to 0x0F, pages at 0x10 and 0x20, then
  // single bytes at 0x30 and 0x31. A failure stops at once and leaves the earlier pieces written.
  uint32_t a = address;
  const uint32_t end = static_cast<uint32_t>(address) + count;
  while (a < end && (a & 0xF)) {
    if (write(a, 1, buffer + (a - address))) return -1;
    ++a;
  }
  while (end - a >= 16) {
    if (write(a, 16, buffer + (a - address))) return -1;
    a += 16;
  }
  while (a < end) {
    if (write(a, 1, buffer + (a - address))) return -1;
    ++a;
  }
  return 0;
}

}  // namespace

int eeprom_read(int m, uint16_t address, uint16_t count, uint8_t* buffer) {
  // The device holds 512 bytes. A count of 0 is refused first, so the subtraction cannot wrap.
  if (count == 0 || !buffer || static_cast<uint32_t>(address) + count - 1 > 0x1FF) return -1;
  g_zpn.eep_mod_no = static_cast<int16_t>(m);
  const uint32_t end = static_cast<uint32_t>(address) + count;
  // Address bit 8 is part of the device byte, so a read across 0x100 takes two transfers: 32 bytes
  // from 0xF0 become 16 and 16.
  if (address < 0x100 && end > 0x100) {
    const uint16_t first = static_cast<uint16_t>(0x100 - address);
    if (read_eeprom_bytes(address, first, buffer)) return -1;
    return read_eeprom_bytes(0x100, static_cast<uint16_t>(count - first), buffer + first) ? -1 : 0;
  }
  return read_eeprom_bytes(address, count, buffer) ? -1 : 0;
}

int eeprom_write(int m, uint16_t address, uint16_t count, const uint8_t* buffer) {
  if (count == 0 || !buffer || static_cast<uint32_t>(address) + count - 1 > 0x1FF) return -1;
  g_zpn.eep_mod_no = static_cast<int16_t>(m);
  // No split at 0x100 is needed here, since no piece from paged_write crosses a 16-byte boundary.
  return paged_write(address, count, buffer, [](uint32_t a, uint16_t n, const uint8_t* d) {
    return write_eeprom_bytes(static_cast<uint16_t>(a), n, d);
  });
}

// ---- Two-TDC bus -----------------------------------------------------------------------

namespace {

// The same bus steps as the module bus, made on one extended register of half 0. The data level is
// kept in g_zpn, so separate YrdBus objects share it and a new one can carry on.
struct YrdBus {
  int m;
  uint32_t reg() { return INPDW_XREG(m, 0, kXI2c); }
  void put(uint32_t v) { OUTDW_XREG(m, 0, kXI2c, v); }
  void delay() {
    for (int i = 0; i < g_zpn.eep_delay_count; ++i) INPDW_XREG(m, 0, kXVersion);
    Delay(5e-6);
  }
  // The data bit is rewritten from the remembered level on each clock change, as in set_clock.
  void clock(int level) {
    uint32_t v = reg();
    v = level ? v | kXI2cClock : v & ~kXI2cClock;
    put((v & ~kXI2cDout) | g_zpn.yrd_dout_level);
  }
  void data(int level) {
    g_zpn.yrd_dout_level = level ? kXI2cDout : 0;
    put((reg() & ~kXI2cDout) | g_zpn.yrd_dout_level);
  }
  // Data in has its own bit here, but the module's own output must still be high for the device's
  // level to show.
  int din() { return (reg() & kXI2cDin) ? 1 : 0; }
  void start() {
    clock(0);
    delay();
    data(1);
    delay();
    clock(1);
    delay();
    data(0);
    delay();
    clock(0);
    delay();
  }
  // Needs a low clock on entry, like send_stop_sequence.
  void stop() {
    data(0);
    clock(1);
    data(1);
  }
  void send(uint8_t v) {
    for (int i = 7; i >= 0; --i) {
      data((v >> i) & 1);
      clock(1);
      clock(0);
    }
    data(1);
  }
  // 0 when the device pulled the line low within 20 polls, else 1; the clock is low again
  // afterwards.
  int ack() {
    data(1);
    clock(1);
    int bit = 1;
    for (int i = 0; i < 20; ++i) {
      bit = din();
      if (!bit) break;
      delay();
    }
    clock(0);
    return bit;
  }
  uint8_t get() {
    data(1);
    uint8_t v = 0;
    for (int i = 0; i < 8; ++i) {
      clock(1);
      v = static_cast<uint8_t>((v << 1) | din());
      clock(0);
    }
    return v;
  }
  void give_ack() {
    data(0);
    clock(1);
    clock(0);
    data(1);
  }
  // Device byte, with the address phase of the EEPROM; 0 when acknowledged.
  int begin(int device, int read, uint32_t address, bool with_address) {
    start();
    // Device 1 is the EEPROM, with address bit 8 in bit 1 of the device byte. Any other number
    // addresses the one-byte device at 0x40, which has no address phase.
    const uint8_t dev = device == 1 ? static_cast<uint8_t>(0xA0 | (address > 0xFF ? 2 : 0)) : 0x40;
    send(static_cast<uint8_t>(dev | (read ? 1 : 0)));
    // No stop is sent on failure; the caller sends it or tries another start.
    if (ack()) return -1;
    if (with_address && device == 1) {
      send(static_cast<uint8_t>(address & 0xFF));
      if (ack()) return -1;
    }
    return 0;
  }
};

uint32_t yrd_device_size(int device) { return device == 1 ? 512 : 1; }

}  // namespace

// Only 0 or 1 is recorded. In simulation the record is all that changes.
void yrd_select_device(int m, int device) {
  g_zpn.yrd_i2c_device = static_cast<int16_t>(device ? 1 : 0);
  if (g_zpn.zpn_hardware) return;
  OUTDW_XREG(m, 0, kXI2c, INPDW_XREG(m, 0, kXI2c) & ~0x2u);
}

// Returns -4 for a bad buffer or range and -3 for a missing acknowledge. In simulation it returns
// 0 and leaves the buffer untouched.
int read_i2c_eep(int m, int device, uint16_t address, uint16_t count, uint8_t* buffer) {
  if (g_zpn.zpn_hardware) return 0;
  if (!buffer || count == 0 || static_cast<uint32_t>(address) + count > yrd_device_size(device))
    return -4;
  yrd_select_device(m, device);
  YrdBus bus{m};
  uint32_t a = address;
  const uint32_t end = static_cast<uint32_t>(address) + count;
  while (a < end) {
    // One transaction per 256-byte half of the EEPROM.
    const uint32_t stop_at = std::min<uint32_t>(end, (a & ~0xFFu) + 0x100);
    // The EEPROM needs a write start to set its address before the read start; the one-byte device
    // is read directly. A read of 32 bytes from 0xF0 passes here twice, for 0xF0 and 0x100.
    if (device == 1 && bus.begin(device, 0, a, true)) {
      bus.stop();
      return -3;
    }
    if (bus.begin(device, 1, a, false)) {
      bus.stop();
      return -3;
    }
    for (uint32_t i = a; i < stop_at; ++i) {
      buffer[i - address] = bus.get();
      // The last byte of a transaction is not acknowledged, so the device frees the line for the
      // stop.
      if (i + 1 < stop_at) bus.give_ack();
    }
    bus.stop();
    a = stop_at;
  }
  return 0;
}

int write_i2c_eep(int m, int device, uint16_t address, uint16_t count, const uint8_t* buffer) {
  if (g_zpn.zpn_hardware) return 0;
  if (!buffer || count == 0 || static_cast<uint32_t>(address) + count > yrd_device_size(device))
    return -4;
  yrd_select_device(m, device);
  YrdBus bus{m};
  // Writes one piece inside a page. The start is repeated up to 200 times while the device does
  // not answer, and every way out sends a stop.
  auto one = [&](uint32_t a, uint16_t n, const uint8_t* d) {
    int tries = 0;
    while (bus.begin(device, 0, a, true)) {
      if (++tries >= 200) {
        bus.stop();
        return -3;
      }
    }
    for (int i = 0; i < n; ++i) {
      bus.send(d[i]);
      if (bus.ack()) {
        bus.stop();
        return -3;
      }
    }
    bus.stop();
    Delay(0.01);
    return 0;
  };
  // The range check has left only address 0 and count 1 for this device.
  if (device != 1) return one(0, 1, buffer);
  int r = 0;
  paged_write(address, count, buffer, [&](uint32_t a, uint16_t n, const uint8_t* d) {
    // paged_write reduces any failure to -1, so the real code is carried out through r.
    r = one(a, n, d);
    return r;
  });
  return r;
}

// Probes for the DITH board with a device byte alone, so nothing is written: 0 when it answers, -4
// when the data line does not go high, -5 when the byte is not acknowledged.
int test_YRD_DITH_access(int m) {
  if (g_zpn.zpn_hardware) return 0;
  yrd_select_device(m, 1);
  YrdBus bus{m};
  // A stop first ends a transfer that may have been left open and leaves the data line released
  // for the check below.
  bus.stop();
  if (!bus.din()) return -4;
  const int r = bus.begin(1, 0, 0, false);
  if (r == 0) {
    bus.stop();
    return 0;
  }
  bus.stop();
  return -5;
}

// ---- Adjust data ---------------------------------------------------------------------

namespace {

// Tells whether the adjust data is in the bridge EEPROM. For modules that are neither USB nor
// two-TDC the answer rests on two flags of the private record, which must be set beforehand.
bool from_bridge(const _CountingPrivData& p, int type) {
  const ZpnModelCaps& caps = zpn_model_caps(type);
  if (caps.usb) return false;
  if (caps.two_tdc) return true;
  return p.new_layout && !p.dma_100k;
}

WDC_DEVICE_HANDLE bridge_of(int m) { return g_zpn.zpn_hPlx54[m]; }

// The block starts at 0 in the USB and module EEPROMs but at kEepBridgeStart in the bridge's.
// write_block must pick the same source, or the read-back after a save would check another device.
int read_block(int m, int type, const _CountingPrivData& p, uint8_t* buf, int len) {
  if (zpn_model_caps(type).usb)
    return USB_eeprom_read(static_cast<int16_t>(m), 0, static_cast<uint16_t>(len), buf);
  if (from_bridge(p, type))
    return read_pci_eep54(bridge_of(m), 0x9054, 0x100, kEepBridgeStart, static_cast<int16_t>(len),
                          buf);
  return eeprom_read(m, 0, static_cast<uint16_t>(len), buf);
}

int write_block(int m, int type, const _CountingPrivData& p, const uint8_t* buf, int len) {
  if (zpn_model_caps(type).usb)
    return USB_eeprom_write(static_cast<int16_t>(m), 0, static_cast<uint16_t>(len), buf);
  if (from_bridge(p, type))
    return write_pci_eep54(bridge_of(m), 0x9054, 0x100, kEepBridgeStart, static_cast<int16_t>(len),
                           buf);
  return eeprom_write(m, 0, static_cast<uint16_t>(len), buf);
}

}  // namespace

// Reads and parses the block, corrects the module type and, with apply set, loads DACs and clock
// choice. Two-TDC modules get only the checked raw block. A null buffer returns 0 with nothing
// done.
int16_t load_adjust_para_from_eeprom(int m, uint8_t* buffer, int apply) {
  auto& z = g_zpn;
  if (!buffer) return 0;
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!p) return ZPN_MEM_ALLOC;
  int type = z.zpn_mod[m].module_type;
  const bool two = zpn_model_caps(type).two_tdc;
  const int len = two ? kEepYrdBlock : kEepLongBlock;
  if (!two) set_eep_lines(m);
  if (z.zpn_hardware) {
    if (zpn_model_caps(type).fixed_clock_option) p->adjust_variant = 1;
    return 0;
  }
  if (read_block(m, type, *p, buffer, len)) return ZPN_EEPROM_READ;
  ZpnEepromInfo info{};
  const int16_t st = zpn_parse_eeprom(buffer, len, two, &info);
  // Nothing has been stored yet, so a rejected block leaves the record and the module type as they
  // were.
  if (st) return st;
  if (two) return 0;
  p->adjust_variant = info.option;
  // The model text in the EEPROM can change the type. The new type is stored even when apply is 0,
  // and the capabilities are looked up again below because they may differ.
  const int refined = zpn_refine_type_from_model(type, info.model);
  if (refined != type) {
    type = refined;
    z.zpn_mod[m].module_type = static_cast<int16_t>(type);
  }
  const ZpnModelCaps& caps = zpn_model_caps(type);
  if (caps.fixed_clock_option) p->adjust_variant = 1;
  if (!apply) return 0;
  // Kept in the record because set_tac_gain later works from dac_start[3].
  for (int i = 0; i < 4; ++i) p->dac_start[i] = info.dac[i];
  for (int i = 0; i < 9; ++i) p->adjust_factors[i] = info.factors[i];
  const int option = p->adjust_variant;
  if (p->dac_kind == 0) {
    // These addresses are the numbers 1 to 4 with their 16 bits reversed. All exceed 16, so
    // set_dac sends them in the long form.
    set_dac(m, 0x8000, info.dac[0]);
    set_dac(m, 0x4000, info.dac[1]);
    set_dac(m, 0xC000, info.dac[2]);
    set_dac(m, 0x2000, info.dac[3]);
    return 0;
  }
  // With I2C DACs this moves the bus table away from the EEPROM lines, so it must come after the
  // block is read.
  set_dac(m, 2, info.dac[3]);
  if (caps.clock_sel == ZpnClockSel::kSerial130) {
    // Both choice bits are cleared first: option 1 sets bit 3, any other non-zero option bit 11,
    // and 0 leaves both clear.
    uint16_t r = INPW(m, kSerial) & ~0x0808;
    if (option == 1)
      r |= 0x8;
    else if (option)
      r |= 0x800;
    OUTW(m, kSerial, r);
  } else if (caps.clock_sel == ZpnClockSel::kTimerCtl) {
    // Here option 1 sets bit 2 and other non-zero options bit 3. The top four control bits are
    // cleared as well.
    uint16_t r = INPW(m, kTimerCtl) & ~0xF00C;
    if (option == 1)
      r |= 0x4;
    else if (option)
      r |= 0x8;
    OUTW(m, kTimerCtl, r);
  } else if (caps.clock_sel == ZpnClockSel::kSerialBit3) {
    // Only option 2 sets bit 3 on these models. Bits 8 to 10, which init_ports sets, are cleared
    // here.
    uint16_t r = INPW(m, kSerial) & ~0x0708;
    if (option == 2) r |= 0x8;
    OUTW(m, kSerial, r);
    if (caps.new_layout) {
      // These three addresses go to the second DAC word, or to I2C channels 10, 9 and 8.
      set_dac(m, 0x800C, info.dac[0]);
      set_dac(m, 0x8004, info.dac[1]);
      set_dac(m, 0x8008, info.dac[2]);
    }
  }
  return 0;
}

// Completes the checksums, writes the block and reads it back for a check. The caller's buffer is
// changed by the checksums and then refilled from the device.
int16_t save_adjust_para_in_eeprom(int m, uint8_t* buffer) {
  auto& z = g_zpn;
  if (!buffer) return 0;
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!p) return ZPN_MEM_ALLOC;
  const int type = z.zpn_mod[m].module_type;
  const bool two = zpn_model_caps(type).two_tdc;
  const int len = two ? kEepYrdBlock : kEepLongBlock;
  if (!two) set_eep_lines(m);
  if (z.zpn_hardware) return 0;
  // The inner checksum has to come first, as the total below covers it. Each brings its sum to
  // 0x55: a sum of 0x60 needs the byte 0xF5.
  if (!two) buffer[88] = static_cast<uint8_t>(0x55 - zpn_eep_sum(buffer, 88));
  buffer[len - 1] = static_cast<uint8_t>(0x55 - zpn_eep_sum(buffer, len - 1));
  if (write_block(m, type, *p, buffer, len)) return ZPN_EEPROM_WRITE;
  if (read_block(m, type, *p, buffer, len)) return ZPN_EEPROM_READ;
  return zpn_eep_sum(buffer, len) == 0x55 ? 0 : ZPN_EEP_CHKSUM;
}

namespace {

// Part 0 is the whole block. Any other part is bytes 48 to 80, which takes in the checksum byte at
// 80.
int16_t dith_part(int part, uint16_t* address, uint16_t* count) {
  *address = part == 0 ? 0 : 48;
  *count = part == 0 ? kDithBlock : 33;
  return 0;
}

}  // namespace

int16_t YRD_load_adjust_para_from_eeprom(int m, uint8_t* buffer, int part) {
  if (!buffer) return -1;
  if (g_zpn.zpn_hardware) return 0;
  yrd_select_device(m, 1);
  // Ends a transfer that may have been left open, so the read begins on an idle bus.
  YrdBus{m}.stop();
  uint16_t a = 0, n = 0;
  dith_part(part, &a, &n);
  // The buffer is indexed by EEPROM address, so it must have room for the block even when a part
  // is read.
  if (read_i2c_eep(m, 1, a, n, buffer + a)) return ZPN_DITH_READ;
  // The checksum spans the block, so a partial read cannot be tested here.
  if (part == 0 && zpn_eep_sum(buffer, kDithBlock) != 0x55) return ZPN_DITH_CHKSUM;
  return 0;
}

int16_t YRD_save_adjust_para_in_eeprom(int m, uint8_t* buffer, int part) {
  if (!buffer) return -1;
  if (g_zpn.zpn_hardware) return 0;
  yrd_select_device(m, 1);
  YrdBus{m}.stop();
  uint16_t a = 0, n = 0;
  dith_part(part, &a, &n);
  // The sum runs over bytes 0 to 79 even when just the upper part is written. The lower bytes in
  // the buffer must therefore match the EEPROM, for instance from an earlier load of part 0.
  buffer[80] = static_cast<uint8_t>(0x55 - zpn_eep_sum(buffer, 80));
  if (write_i2c_eep(m, 1, a, n, buffer + a)) return ZPN_DITH_WRITE;
  // The whole block is read back into the caller's buffer, whichever part was written.
  if (read_i2c_eep(m, 1, 0, kDithBlock, buffer)) return ZPN_DITH_READ;
  return zpn_eep_sum(buffer, kDithBlock) == 0x55 ? 0 : ZPN_DITH_CHKSUM;
}

// ---- Serial number ---------------------------------------------------------------------

namespace {

void lower(char* s) {
  for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

bool bridge_space0_usable(WDC_DEVICE_HANDLE dev) {
  if (!dev || dev->num_spaces == 0) return false;
  // The bridge registers are reached through the kit's address access, so a
  // memory space needs no mapping into the process, only an address.
  const WdcAddrDesc& s = dev->spaces[0];
  return (s.kind == kAddrMem || s.kind == kAddrIo) && s.addr;
}

// Makes two attempts. On success out holds the 16 bytes with a terminator; on failure it is left
// unchanged.
int read_bridge_field(WDC_DEVICE_HANDLE dev, int offset, char out[17]) {
  uint8_t raw[16] = {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (read_pci_eep54(dev, 0x9054, 0x100, static_cast<int16_t>(kEepBridgeStart + offset), 16,
                       raw) == 0) {
      std::memset(out, 0, 17);
      std::memcpy(out, raw, 16);
      return 0;
    }
  }
  return -1;
}

// Skips leading blanks and copies up to the next blank or to size - 1 characters, so "  AB12 x"
// gives "AB12". The precision of 16 allows a field without a terminator.
void first_word(const char* field, char* out, size_t size) {
  char tmp[17] = {};
  std::snprintf(tmp, sizeof tmp, "%.16s", field);
  size_t i = 0;
  while (tmp[i] && std::isspace(static_cast<unsigned char>(tmp[i]))) ++i;
  size_t j = 0;
  while (tmp[i] && !std::isspace(static_cast<unsigned char>(tmp[i])) && j + 1 < size)
    out[j++] = tmp[i++];
  out[j] = '\0';
}

}  // namespace

// Reads identity data from a module whether or not it is already open. Whatever had to be opened
// for this call is given back by finish, but the refined module type stays stored.
int16_t get_zpn_serial_number(int m, int card_no, char* serial, uint16_t* fpga_ver, int16_t* in_use,
                              int32_t* hver, int32_t* add_on) {
  auto& z = g_zpn;
  z.zpn_error = 0;
  if (m < 0 || m >= kZpnMaxModules) return z.zpn_error = ZPN_MOD_NO;
  int type = z.zpn_mod[m].module_type;
  const bool sim = z.zpn_hardware != 0;
  const bool usb = zpn_model_caps(type).usb;
  bool opened_here = false, records_here = false, kernel_here = false;
  // Without a kernel handle the kit cannot open the card either: this call
  // takes its own counted reference first and gives it back at the end.
  if (!sim && !usb && qv_hWD == -1) {
    if (kernel_handle_acquire() != -1) kernel_here = true;
  }
  if (!sim) {
    const bool open = usb ? z.zpn_hDevUSB[m] != nullptr : (z.zpn_hPlx[m] || z.zpn_hPlx54[m]);
    if (!open) {
      // zpn_open_module takes the card from cardNum, so this has to be set first.
      z.cardNum[m] = card_no;
      const int16_t r = zpn_open_module(m, type);
      if (r) {
        z.zpn_mod[m].init = usb ? -13 : -5;
        z.zpn_error = usb ? ZPN_USB_ERR : ZPN_WINDRV_ERR;
        // finish does not exist yet at this point, so the failure path closes the devices and
        // returns the kernel reference itself.
        zpn_close_module_devices(m);
        if (kernel_here) kernel_handle_release();
        return z.zpn_error;
      }
      opened_here = true;
    }
  }
  // A module that was already open should have its records; if not, the check after finish reports
  // ZPN_MEM_ALLOC.
  if (opened_here || sim) {
    if (!z.zpndata[m]) {
      z.zpndata[m].reset(new (std::nothrow) CountingData{});
      records_here = true;
    }
    if (!z.zpn_priv[m]) {
      z.zpn_priv[m].reset(new (std::nothrow) _CountingPrivData{});
      records_here = true;
    }
  }
  // Every later return goes through here. The kernel reference, taken first, is given back last,
  // after the devices are closed.
  auto finish = [&](int16_t code) {
    if (code) z.zpn_error = code;
    if (opened_here) zpn_close_module_devices(m);
    if (records_here) {
      z.zpndata[m].reset();
      z.zpn_priv[m].reset();
    }
    if (kernel_here) kernel_handle_release();
    return z.zpn_error;
  };
  if (!z.zpndata[m] || !z.zpn_priv[m]) return finish(ZPN_MEM_ALLOC);
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (opened_here) {
    p->io_window_mapped = 0;
    // The register addresses must be set before the first register read below.
    zpn_set_module_access(m, type);
    p->new_layout = zpn_model_caps(type).new_layout ? 1 : 0;
    p->dma_100k = zpn_model_caps(type).dma_100k ? 1 : 0;
  }
  if (opened_here) z.zpn_mod[m].base_adr = z.zpndata[m]->base_adr;

  char text[17] = {};
  int16_t use = 0;
  uint16_t fpga = 0;
  int32_t hw_ver = 0, addon = 0;
  const bool two = zpn_model_caps(type).two_tdc;
  if (!sim) {
    if (two) {
      use = get_zpn_in_use_bit(m) ? -1 : 0;
      fpga = static_cast<uint16_t>(INPDW_XREG(m, 0, kXVersion) & 0xFFFF);
    } else {
      fpga = INPW(m, kVersion);
      use = (INPW(m, kInUse) & kInUseBit) ? -1 : 0;
    }
    // Master clock.
    if (zpn_model_caps(type).master_clock) {
      const uint16_t bit = zpn_model_caps(type).master_clock_bit;
      const uint16_t r6 = INPW(m, kSerial);
      // A set master clock bit stays only on a module in use while no master is recorded, and that
      // module becomes the master. In other cases the bit is cleared.
      if (r6 & bit) {
        if (use == 0) {
          OUTW(m, kSerial, r6 & ~bit);
          if (z.master_clk_m_no == m) z.master_clk_m_no = -1;
        } else if (z.master_clk_m_no < 0) {
          z.master_clk_m_no = static_cast<int16_t>(m);
        } else {
          OUTW(m, kSerial, r6 & ~bit);
        }
      }
    }
    // Needed before the eeprom_read calls below, which rely on the line table.
    if (!two) set_eep_lines(m);
    // Model refinement and the serial field.
    char serial_field[17] = {};
    if (zpn_model_caps(type).model_in_module_eeprom) {
      uint8_t raw[16] = {};
      if (eeprom_read(m, 0, 16, raw)) return finish(ZPN_EEPROM_READ);
      char model[17] = {};
      std::memcpy(model, raw, 16);
      // Done before the EEPROM source is chosen, because the refined type's capabilities decide
      // the next branch.
      type = zpn_refined_type(type, model, false, nullptr);
    }
    if (zpn_model_caps(type).bridge_eeprom) {
      WDC_DEVICE_HANDLE dev = z.zpn_hPlx54[m];
      if (!bridge_space0_usable(dev)) return finish(ZPN_EEPROM_READ);
      char model[17] = {};
      if (read_bridge_field(dev, 0, model)) return finish(ZPN_EEPROM_READ);
      // The searches below use lower-case patterns.
      lower(model);
      if (two) {
        // A model text containing "v.3" gives hardware version 3; without a number after "v." it
        // stays 0.
        if (const char* v = std::strstr(model, "v.")) {
          int n = 0;
          if (std::sscanf(v + 2, "%d", &n) == 1) hw_ver = n;
        }
        if (zpn_model_caps(type).tdc_addon) addon = test_YRD_DITH_access(m) == 0 ? 1 : 0;
      } else {
        bool matched = false;
        const int refined = zpn_refined_type(type, model, true, &matched);
        if (matched) {
          // An unmatched model text leaves both the type and the hardware version as they were.
          type = refined;
          if (zpn_model_caps(type).hver_from_model)
            hw_ver = std::strstr(model, "150nx-12") || std::strstr(model, "150nxx") ? 1 : 0;
        }
      }
      // The serial number is the second 16-byte field in each source, after the model text.
      if (read_bridge_field(dev, 16, serial_field)) return finish(ZPN_EEPROM_READ);
    } else if (usb) {
      uint8_t raw[16] = {};
      if (USB_eeprom_read(static_cast<int16_t>(m), 16, 16, raw)) return finish(ZPN_EEPROM_READ);
      std::memcpy(serial_field, raw, 16);
    } else {
      uint8_t raw[16] = {};
      if (eeprom_read(m, 16, 16, raw)) return finish(ZPN_EEPROM_READ);
      std::memcpy(serial_field, raw, 16);
    }
    first_word(serial_field, text, sizeof text);
  } else {
    // A simulated module gets a number made from its index: module 0 reports "0001".
    std::snprintf(text, sizeof text, "000%d", m + 1);
  }
  for (char* c = text; *c; ++c)
    *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  // Reached only when all reads succeeded, so on failure neither the type nor the outputs are
  // written.
  z.zpn_mod[m].module_type = static_cast<int16_t>(type);
  // Each output pointer may be null; serial must have room for kZpnSerialSize characters.
  if (serial) std::snprintf(serial, kZpnSerialSize, "%s", text);
  if (fpga_ver) *fpga_ver = fpga;
  if (in_use) *in_use = use;
  if (hver) *hver = hw_ver;
  if (add_on) *add_on = addon;
  return finish(0);
}

}  // namespace qv
