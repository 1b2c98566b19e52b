// Step-motor driver: the register protocol of the controller (port words,
// BUSY wait, registers) and the hardware around it: kernel handle, bridge
// device, in-use mark, EEPROM record and the PCI scan.
#include <cstdio>
#include <cstring>

#include "common/limits.h"
#include "common/qv_access.h"
#include "common/plx_dma.h"
#include "common/plx_eep.h"
#include "common/qv_pci.h"
#include "platform/kit/kit.h"
#include "platform/rt/rt_port.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/rt_toolbox.h"
#include "stepper/mvr_priv.h"

namespace qv {
namespace mvr_detail {

// ---- Kernel handle, bridge device, in-use mark, EEPROM ---------------------------

void take_kernel() {
  // At most one reference is held: a repeated call returns here, so the single release in
  // give_kernel balances it. After a failed acquire the flag stays false and a later call tries
  // again.
  if (P.kernel_held) return;
  if (kernel_handle_acquire() != -1) P.kernel_held = true;
}

void give_kernel() {
  if (!P.kernel_held) return;
  kernel_handle_release();
  P.kernel_held = false;
}

void close_bridge() {
  // The handle and open_entry are reset together, because clear_in_use_bit_of relies on open_entry
  // naming the entry whose handle is stored. With nothing open this only repeats the reset.
  if (mvr_priv.plx_handle) PLX_DeviceClose(mvr_priv.plx_handle);
  mvr_priv.plx_handle = nullptr;
  P.open_entry = -1;
}

// The controller's ports lie in local space 0 of the bridge (address space 2)
// when that is an I/O space, else in the first active I/O space from space 1.
static bool controller_io_base(WDC_DEVICE_HANDLE dev, uint16_t* base) {
  auto io = [&](uint32_t i) {
    // The index is checked against both the reported count and the array size before spaces[i] is
    // read.
    return i < dev->num_spaces && i < kWdcMaxSpaces && dev->spaces[i].kind == kAddrIo &&
           dev->spaces[i].active;
  };
  // kWdcMaxSpaces is no valid index, so it serves as the mark for "none found".
  uint32_t chosen = kWdcMaxSpaces;
  if (io(2)) {
    chosen = 2;
  } else {
    for (uint32_t i = 1; i < kWdcMaxSpaces; ++i)
      if (io(i)) {
        chosen = i;
        break;
      }
  }
  if (chosen == kWdcMaxSpaces) return false;
  *base = static_cast<uint16_t>(dev->spaces[chosen].addr & 0xFFFF);
  return true;
}

// Opens the bridge of table entry `entry`; the device stays open.
bool open_bridge(int entry, uint16_t* base) {
  // The old bridge is closed before the entry is checked, so a refused call also leaves no bridge
  // open and open_entry at -1.
  close_bridge();
  take_kernel();
  if (entry < 0 || entry >= MVR_MAX_MODULES || P.module[entry].card_no < 0) return false;
  WDC_DEVICE_HANDLE dev = nullptr;
  if (P9050_Open(&dev, MVR_PCI_VENDOR, MVR_PCI_DEVICE, static_cast<uint32_t>(P.module[entry].card_no),
                 2) != 1 ||
      !dev)
    return false;
  uint16_t b = 0;
  // The device is not yet stored in plx_handle, so close_bridge could not reach it; it has to be
  // closed here.
  if (!controller_io_base(dev, &b)) {
    PLX_DeviceClose(dev);
    return false;
  }
  // Handle, entry and *base are set only after every step has succeeded; on failure the caller's
  // *base is left as it was.
  mvr_priv.plx_handle = dev;
  P.open_entry = entry;
  *base = b;
  return true;
}

// In-use mark of the open bridge; false when no bridge is open or the read fails.
bool test_in_use_bit() {
  if (!mvr_priv.plx_handle) return false;
  uint32_t v = 0;
  if (WDC_ReadAddr32(mvr_priv.plx_handle, 0, kInUseRegister, &v) != kWdSuccess) return false;
  return (v & 1) != 0;
}

void write_in_use_bit(bool on) {
  if (!mvr_priv.plx_handle) return;
  uint32_t v = 0;
  // A failed read ends the call, since writing back v would then clear the other 31 bits of the
  // register.
  if (WDC_ReadAddr32(mvr_priv.plx_handle, 0, kInUseRegister, &v) != kWdSuccess) return;
  v = on ? (v | 1u) : (v & ~1u);
  WDC_WriteAddr32(mvr_priv.plx_handle, 0, kInUseRegister, v);
}

// Clears the in-use mark of entry j when its bridge is the open one.
void clear_in_use_bit_of(int j) {
  // With j = -1 and no bridge open the test holds, but write_in_use_bit returns on the null
  // handle.
  if (P.open_entry == j) write_in_use_bit(false);
}

static uint8_t sum8(const uint8_t* p, int n) {
  // The sum is kept modulo 256 by the cast at the end.
  unsigned s = 0;
  for (int i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

uint32_t access_code() { return qv_eeprom_access_code(); }

// Reads the EEPROM record (and the byte after it) into P.eep.
int16_t mvr_read_eeprom() {
  if (simulated()) return 0;
  if (!mvr_priv.plx_handle) return MVR_EEPROM_READ;
  // The local buffer keeps P.eep intact when the read fails. After a checksum error, however,
  // P.eep already holds the bytes that were read.
  uint8_t buf[MVR_EEP_RECORD + 1] = {};
  if (read_pci_eep(mvr_priv.plx_handle, MVR_PCI_DEVICE, MVR_EEP_SIZE, MVR_EEP_START,
                   MVR_EEP_RECORD + 1, buf) != 0)
    return MVR_EEPROM_READ;
  std::memcpy(P.eep, buf, sizeof buf);
  // The record's last byte is its checksum, chosen so that all 25 bytes add up to MVR_EEP_SUM; the
  // extra 26th byte is not counted.
  if (sum8(P.eep, MVR_EEP_RECORD) != MVR_EEP_SUM) return MVR_EEP_CHKSUM;
  return 0;
}

// Writes serial and date of P.eep with a fresh checksum; the byte after the
// record keeps what the EEPROM holds there.
int16_t mvr_write_eeprom() {
  if (simulated()) return 0;
  if (!mvr_priv.plx_handle) return MVR_EEPROM_WRITE;
  // Reads the old checksum byte at 102 + 25 - 1 = 126 and its neighbour at 127, the end of the
  // 128-byte EEPROM. Only the neighbour is used.
  uint8_t last[2] = {};
  if (read_pci_eep(mvr_priv.plx_handle, MVR_PCI_DEVICE, MVR_EEP_SIZE,
                   MVR_EEP_START + MVR_EEP_RECORD - 1, 2, last) != 0)
    return MVR_EEPROM_READ;
  P.eep[MVR_EEP_RECORD] = last[1];
  // If the first 24 bytes add up to 0x60, the checksum is 0x55 - 0x60 = 0xF5 modulo 256, and 0x60
  // + 0xF5 gives 0x55 again.
  P.eep[MVR_EEP_RECORD - 1] = static_cast<uint8_t>(MVR_EEP_SUM - sum8(P.eep, MVR_EEP_RECORD - 1));
  if (write_pci_eep(mvr_priv.plx_handle, MVR_PCI_DEVICE, MVR_EEP_SIZE, MVR_EEP_START,
                    MVR_EEP_RECORD + 1, P.eep) != 0)
    return MVR_EEPROM_WRITE;
  // Reading back replaces P.eep with what the EEPROM now holds and returns a checksum error if the
  // record did not arrive whole.
  return mvr_read_eeprom();
}

// ---- Card scan ------------------------------------------------------------------------

static void empty_entry(_StepModInfo& e) {
  e = _StepModInfo{};
  e.module_type = MVR_TYPE_NONE;
  // Bus and slot get -1 because 0 can be a real bus or slot number.
  e.bus_number = -1;
  e.slot_number = -1;
  e.in_use = 0;
  e.init_status = MVR_INIT_NONE;
  e.base_adr = 0;
}

namespace {
// Scan result of one card, kept apart from the module table until the cards are sorted. The
// defaults stand for an unreadable EEPROM: empty text and number 0, which sorts first.
struct CardSerial {
  char text[12] = {};
  uint32_t number = 0;
  uint16_t base = 0;
  int16_t init_status = MVR_INIT_NONE;
};
}  // namespace

static uint32_t serial_number_of(const char* text) {
  // Skips two leading characters and reads digits up to the first other character: "MV340000001"
  // gives 340000001. The length check keeps text + 2 inside the string.
  if (std::strlen(text) < 2) return 0;
  uint64_t n = 0;
  const char* p = text + 2;
  if (*p < '0' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    // Checking after each digit caps long numbers at the 32-bit maximum and keeps the 64-bit n
    // from overflowing.
    if (n > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(n);
}

static void mvr_read_card_serial(int k, uint32_t bridge_card, CardSerial* out) {
  // Simulated cards are numbered by scan index, so k = 0 gives "0001" and number 1; base stays 0.
  if (simulated()) {
    std::snprintf(out->text, sizeof out->text, "000%u",
                  static_cast<unsigned>(k + 1) % 10u);  // k < 4
    out->number = static_cast<uint32_t>(k + 1);
    return;
  }
  // The device is opened through a local handle and closed again below, so the scan leaves
  // plx_handle and open_entry alone.
  WDC_DEVICE_HANDLE dev = nullptr;
  if (P9050_Open(&dev, MVR_PCI_VENDOR, MVR_PCI_DEVICE, bridge_card, 2) != 1 || !dev) {
    out->init_status = MVR_INIT_NO_OPEN;
    return;
  }
  uint16_t base = 0;
  // A card without an active I/O space keeps base 0; this does not change init_status.
  if (controller_io_base(dev, &base)) out->base = base;
  uint8_t buf[12] = {};
  if (read_pci_eep(dev, MVR_PCI_DEVICE, MVR_EEP_SIZE, MVR_EEP_START, 12, buf) == 0) {
    // Only 11 of the 12 bytes are copied; the zero left in the last place ends the string.
    char text[12] = {};
    std::memcpy(text, buf, 11);
    copy_text(out->text, sizeof out->text, text);
    out->number = serial_number_of(out->text);
  }
  PLX_DeviceClose(dev);
}

void mvr_scan_cards() {
  for (int i = 0; i < MVR_MAX_MODULES; ++i) {
    empty_entry(mvr_mod[i]);
    P.module[i].card_no = -1;
  }
  P.bus_count = 0;
  P.pci_count = 0;
  uint32_t card_num[MVR_MAX_MODULES] = {};
  WdPciSlot slots[MVR_MAX_MODULES] = {};
  uint32_t found = 0;
  // The scan does not take the kernel handle itself. While qv_hWD is -1 no card is counted and the
  // table stays empty.
  if (qv_hWD != -1)
    found = P9050_CountQVCards(MVR_PCI_VENDOR, MVR_PCI_DEVICE, MVR_PCI_SUBSYSTEM, card_num, slots,
                               MVR_MAX_MODULES);
  // The count is capped because card_num and slots have room for MVR_MAX_MODULES cards only.
  P.pci_count = static_cast<int>(found < MVR_MAX_MODULES ? found : MVR_MAX_MODULES);
  // Copied before the early return, so that orig_mvr_mod also shows an empty table when no card is
  // found.
  std::memcpy(orig_mvr_mod, mvr_mod, sizeof mvr_mod);
  if (P.pci_count == 0) return;

  // Collects each bus number once: cards on buses 3, 1 and 3 give the list 3, 1, which is sorted
  // afterwards.
  for (int k = 0; k < P.pci_count; ++k) {
    int16_t bus = static_cast<int16_t>(slots[k].bus);
    bool seen = false;
    for (int b = 0; b < P.bus_count; ++b) seen = seen || P.bus_list[b] == bus;
    if (!seen) P.bus_list[P.bus_count++] = bus;
  }
  InsertionSort(P.bus_list, static_cast<size_t>(P.bus_count), sizeof(int16_t), ShortCompare);

  CardSerial serial[MVR_MAX_MODULES];
  for (int k = 0; k < P.pci_count; ++k) mvr_read_card_serial(k, card_num[k], &serial[k]);

  // Fills the table in ascending order of serial number. The strict comparison keeps scan order
  // among equals: numbers 7, 3, 7 put cards 1, 0, 2 into entries 0, 1, 2.
  bool taken[MVR_MAX_MODULES] = {};
  for (int r = 0; r < P.pci_count; ++r) {
    int best = -1;
    for (int k = 0; k < P.pci_count; ++k)
      if (!taken[k] && (best < 0 || serial[k].number < serial[best].number)) best = k;
    // best is a valid index here: r cards are taken before pass r, and r is below pci_count.
    taken[best] = true;
    _StepModInfo& e = mvr_mod[r];
    e.module_type = MVR_TYPE_PCI;
    e.bus_number = static_cast<int16_t>(slots[best].bus);
    e.slot_number = static_cast<int16_t>(slots[best].slot);
    e.base_adr = serial[best].base;
    e.init_status = serial[best].init_status;
    copy_text(e.serial_no, sizeof e.serial_no, serial[best].text);
    // Keeps the bridge's own card number, which differs from the table index after sorting;
    // open_bridge needs it to open the right card.
    P.module[r].card_no = static_cast<int32_t>(card_num[best]);
  }
  std::memcpy(orig_mvr_mod, mvr_mod, sizeof mvr_mod);
}

}  // namespace mvr_detail

using namespace mvr_detail;

// ---- Register protocol --------------------------------------------------------------------------

int16_t MVR_write(int16_t motor, uint16_t port, uint16_t value) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  const int m = motor_index(motor);
  uint16_t status = read_status();
  // Nothing has been sent yet at this point, so the caller can repeat the whole call.
  if (status & MVR_ST_BUSY) return fail(MVR_E_MOD_BUSY);

  _StepMotorPar& mp = mvrdata.motor[m];
  // Settles a move that has ended but was not polled, using the status from before the new word
  // goes out. The low seven bits of stepping mean "moving", 0x80 means "error seen".
  if (mp.stepping & 0x7F) {
    const bool err = motor_error(status, m);
    if (status & ready_bit(m)) {
      mp.position = mp.target;
      mp.stepping = 0;
      if (err) {
        // 0x80 alone no longer counts as moving here, but makes the next MVR_test_if_stepping
        // report the error.
        mp.stepping = 0x80;
        if ((status & error_mask(m)) == limit_code(m)) mp.position = limit_position(m);
      }
    } else if (err) {
      mp.stepping |= 0x80;
    }
  }

  if (!simulated()) outpw(port, value);

  // The controller takes each word within microseconds: a burst of reads
  // back to back, then reads with short pauses until the time-out.
  status = read_status();
  const double deadline = Timer() + MVR_BUSY_TIMEOUT;
  // Counting starts at 1 for the read above, so 2000 reads run back to back before the clock is
  // first checked. The poll limit ends the wait even if the clock stands still.
  for (int32_t polls = 1; (status & MVR_ST_BUSY) && polls < MVR_BUSY_POLLS; ++polls) {
    if (polls >= MVR_BUSY_FAST_POLLS) {
      if (Timer() >= deadline) break;
      Delay(MVR_BUSY_PAUSE);
    }
    status = read_status();
  }
  // Unlike the BUSY check at the start, the word has already been sent when this one fails.
  if (status & MVR_ST_BUSY) return fail(MVR_E_MOD_BUSY);
  if (motor_error(status, m)) return fail(MVR_E_MOD_ERR);
  return mvr_error;
}

int16_t MVR_set_parameter(int16_t motor, int16_t reg, int16_t value) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  if (reg < 1 || reg > MVR_LAST_WRITE_REG) return fail(MVR_E_WRONG_REG);
  // Nonzero also covers the error mark 0x80, so an unreported step error blocks register access
  // until MVR_test_if_stepping or MVR_cancel_stepping clears it.
  if (mvrdata.motor[m].stepping) return fail(MVR_E_STEP_ON);
  const uint16_t port = port_of(data_adr);
  // Two words are needed: one selects the motor, the next carries register and value. Motor index
  // 1, register 7, value 50 sends 0x30, then 0x0732.
  if (int16_t r = MVR_write(motor, port, static_cast<uint16_t>(MVR_CMD_SELECT + MVR_CMD_MOTOR * m)))
    return r;
  return MVR_write(motor, port, static_cast<uint16_t>((reg << 8) + (value & 0xFF)));
}

int16_t MVR_get_parameter(int16_t motor, int16_t reg, int16_t* value) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  if (reg < 1 || reg > MVR_LAST_READ_REG) return fail(MVR_E_WRONG_REG);
  if (mvrdata.motor[m].stepping) return fail(MVR_E_STEP_ON);
  // Here the register number is part of the select word: motor index 0 and register 15 send 0x2F.
  if (int16_t r = MVR_write(motor, port_of(data_adr),
                            static_cast<uint16_t>(MVR_CMD_SELECT + MVR_CMD_MOTOR * m + reg)))
    return r;
  // MVR_write has already read this port as status; this further read is taken as the register
  // value.
  int16_t v = simulated() ? 0 : static_cast<int16_t>(inpw(port_of(data_adr)));
  if (value) *value = v;
  return 0;
}

// CONFIG first, then TMIN before TMAX, so that from the start-up values
// (TMAX 0xFFFF, TMIN 50, TPEAK 0) every byte written leaves a valid pair:
// TPEAK <= TMIN <= TMAX and TMIN >= 50.
int16_t send_motor_data(int16_t m) {
  const int idx = m > 0 ? 1 : 0;
  const _StepMotorPar& mp = mvrdata.motor[idx];
  // 16-bit values are split into high and low bytes: 300 goes out as 1 and 44.
  const int16_t writes[][2] = {
      {MVR_REG_CONFIG, config_byte(mp)},
      {MVR_REG_TMIN_HI, static_cast<int16_t>(mp.tmin >> 8)},
      {MVR_REG_TMIN_LO, static_cast<int16_t>(mp.tmin & 0xFF)},
      {MVR_REG_TMAX_HI, static_cast<int16_t>(mp.tmax >> 8)},
      {MVR_REG_TMAX_LO, static_cast<int16_t>(mp.tmax & 0xFF)},
      {MVR_REG_TDELTA_HI, static_cast<int16_t>(mp.tdelta >> 8)},
      {MVR_REG_TDELTA_LO, static_cast<int16_t>(mp.tdelta & 0xFF)},
      {MVR_REG_TPEAK_HI, static_cast<int16_t>(mp.tpeak >> 8)},
      {MVR_REG_TPEAK_LO, static_cast<int16_t>(mp.tpeak & 0xFF)},
  };
  for (const auto& w : writes) {
    int16_t r = MVR_set_parameter(m, w[0], w[1]);
    // Stops at the first failure; registers written before it keep their new values.
    if (r) return r;
  }
  return 0;
}

}  // namespace qv
