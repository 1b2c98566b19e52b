/*
 * Reads and writes the bridge's serial EEPROM by switching clock, chip select and data lines in
 * the bridge's control register. The read and write functions at the end clamp the byte range,
 * turn it into 16-bit words and use ReadWords or WriteWords, which drive the lines through an
 * EepBus. Each access starts with Begin, which takes a snapshot of the register and raises chip
 * select, and ends with Restore, which drops it. Accesses to one device share these lines and must
 * not overlap. Results are 0, -1 for bad arguments and -2 when the EEPROM does not answer in time.
 */
#include "common/plx_eep.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "common/limits.h"
#include "platform/kit/kit.h"
#include "platform/rt/rt_time.h"

namespace qv {

namespace {

// Lines of the EEPROM in the upper half of the control register.
constexpr uint32_t kClock = 0x100;
constexpr uint32_t kChipSelect = 0x200;
constexpr uint32_t kDataIn = 0x400;   // to the EEPROM
constexpr uint32_t kDataOut = 0x800;  // from the EEPROM
// Clears the three driven lines, 0x100, 0x200 and 0x400: an upper half of 0x1F00 becomes 0x1800.
constexpr uint32_t kLinesMask = 0xF8FF;
constexpr int kReadyPolls = 100;
constexpr double kWritePollDelay = 0.001;

// One EEPROM access: the device, its control register and the register's
// lower half as found at the start, which every write puts back unchanged.
struct EepBus {
  WDC_DEVICE_HANDLE dev = nullptr;
  uint32_t reg = 0;
  uint32_t low = 0;
  uint32_t idle = 0;  // upper half with clock, chip select and data-in cleared
  unsigned address_bits = 6;
  bool v54 = false;

  // The delay after each write holds the line levels long enough for the EEPROM, so it sets the
  // clock rate.
  void Put(uint32_t upper) {
    WDC_WriteAddr32(dev, 0, reg, (upper << 16) | low);
    EepClockDelay();
  }
  uint32_t Upper() {
    uint32_t v = 0;
    WDC_ReadAddr32(dev, 0, reg, &v);
    return v >> 16;
  }
  // Data is set up while the clock is low and stays unchanged through the rising edge, where the
  // EEPROM takes it.
  void SendBit(bool bit) {
    const uint32_t u = idle | kChipSelect | (bit ? kDataIn : 0);
    Put(u);
    Put(u | kClock);
    Put(u);
  }
  // Sends the highest bit first: value 0b10 with count 2 sends 1, then 0.
  void SendBits(uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) SendBit((value >> i) & 1);
  }
  // One clock pulse moves the EEPROM to its next bit, which is sampled after the clock has gone
  // low again. With v54 the data-in line is high in that low phase.
  bool ReadBit() {
    Put(idle | kChipSelect | kClock);
    WDC_WriteAddr32(dev, 0, reg, ((idle | kChipSelect | (v54 ? kDataIn : 0)) << 16) | low);
    return (Upper() & kDataOut) != 0;
  }
  void Select() { Put(idle | kChipSelect); }
  void Deselect() { Put(idle); }
  void Restore() { Put(idle); }
};

bool Begin(EepBus* bus, WDC_DEVICE_HANDLE h, uint16_t chip, bool v54) {
  bus->dev = h;
  bus->v54 = v54;
  bus->reg = chip == 0x9054 ? plx::k9054Cntrl : plx::k9050Cntrl;
  // The address length must match the EEPROM, or the bits after it are taken for something else: 6
  // bits reach 64 words, 8 bits reach 256.
  bus->address_bits = chip == 0x9050 ? 6 : 8;
  uint32_t v = 0;
  WDC_ReadAddr32(h, 0, bus->reg, &v);
  bus->low = v & 0xFFFF;
  bus->idle = (v >> 16) & kLinesMask;
  bus->Put(bus->idle);
  // Chip select stays high on return, so the caller can send its first command at once.
  bus->Select();
  return true;
}

// Clamped start and count of a call; false for arguments that allow no access.
bool Clamp(uint16_t eeprom_size, int16_t startadr, int16_t byte_no, int* start, int* count) {
  if (eeprom_size < 2 || eeprom_size > 0x7FFF) return false;
  // The cast is in range because of the check above. With size 128, start 200 becomes 126 and a
  // count of 10 becomes 2.
  const int16_t size = static_cast<int16_t>(eeprom_size);
  *start = lims(startadr, 0, static_cast<int16_t>(size - 2));
  *count = lims(byte_no, 1, static_cast<int16_t>(size - *start));
  return true;
}

// Reads words from word address `word` into out; 0 or -2.
int16_t ReadWords(WDC_DEVICE_HANDLE h, uint16_t chip, bool v54, unsigned word, uint16_t* out,
                  size_t words) {
  EepBus bus;
  Begin(&bus, h, chip, v54);
  bus.SendBit(false);
  bus.SendBit(true);
  // After the start bit, 10 is the read command.
  bus.SendBits(0b10, 2);
  bus.SendBits(word, bus.address_bits);
  if (v54) bus.Put(bus.idle | kChipSelect | kDataIn);
  bool zero = false;
  for (int i = 0; i < kReadyPolls; ++i) {
    // The EEPROM puts a 0 on its data line ahead of the first data bit, which shows that it has
    // accepted the command and address.
    if ((bus.Upper() & kDataOut) == 0) {
      zero = true;
      break;
    }
    EepClockDelay();
  }
  if (!zero) {
    bus.Restore();
    return -2;
  }
  for (size_t w = 0; w < words; ++w) {
    uint32_t value = 0;
    // Bits arrive highest first. Further words follow without a new command, as the EEPROM
    // advances its address itself.
    for (int b = 0; b < 16; ++b) value = value << 1 | (bus.ReadBit() ? 1u : 0u);
    out[w] = static_cast<uint16_t>(value);
  }
  bus.Restore();
  return 0;
}

int16_t WriteWords(WDC_DEVICE_HANDLE h, uint16_t chip, bool v54, unsigned word, const uint16_t* in,
                   size_t words) {
  EepBus bus;
  Begin(&bus, h, chip, v54);
  // Write enable.
  bus.SendBit(false);
  bus.SendBit(true);
  bus.SendBits(0b00, 2);
  // Command 00 with an address of all ones enables writing; without it the EEPROM ignores the
  // writes below.
  bus.SendBits(0xFF, bus.address_bits);
  int16_t result = 0;
  for (size_t w = 0; w < words && result == 0; ++w) {
    // Dropping chip select ends the previous command, and each word needs a command of its own.
    bus.Deselect();
    bus.Select();
    bus.SendBit(true);
    bus.SendBits(0b01, 2);
    bus.SendBits(static_cast<uint32_t>(word + w), bus.address_bits);
    bus.SendBits(in[w], 16);
    // The falling chip select starts the internal write; once selected again, the EEPROM shows
    // busy as 0 and ready as 1 on its data line.
    bus.Deselect();
    bus.Select();
    if (v54) bus.Put(bus.idle | kChipSelect | kDataIn);
    bool ready = false;
    for (int i = 0; i < kReadyPolls; ++i) {
      if (bus.Upper() & kDataOut) {
        ready = true;
        break;
      }
      Delay(kWritePollDelay);
    }
    // Ends the loop, so later words are not sent, while words already written stay changed.
    if (!ready) result = -2;
  }
  // Write disable, also after a failure.
  bus.Deselect();
  bus.Select();
  bus.SendBit(true);
  bus.SendBits(0b00, 2);
  bus.SendBits(0x00, 8);
  bus.Restore();
  return result;
}

int16_t ReadEep(WDC_DEVICE_HANDLE h, uint16_t chip, uint16_t eeprom_size, int16_t startadr,
                int16_t byte_no, void* buffer, bool v54) {
  int start = 0, count = 0;
  if (!buffer || !Clamp(eeprom_size, startadr, byte_no, &start, &count)) return -1;
  // Rounds up to whole words: 5 bytes need 3 words, of which the copy below takes 5 bytes.
  const size_t words = (static_cast<size_t>(count) + 1) / 2;
  std::vector<uint16_t> tmp(words);
  int16_t r = ReadWords(h, chip, v54, static_cast<unsigned>(start / 2), tmp.data(), words);
  if (r != 0) return r;
  std::memcpy(buffer, tmp.data(), static_cast<size_t>(count));  // only the bytes asked for
  return 0;
}

int16_t WriteEep(WDC_DEVICE_HANDLE h, uint16_t chip, uint16_t eeprom_size, int16_t startadr,
                 int16_t byte_no, const void* buffer, bool v54) {
  int start = 0, count = 0;
  if (!buffer || !Clamp(eeprom_size, startadr, byte_no, &start, &count)) return -1;
  const size_t words = (static_cast<size_t>(count) + 1) / 2;
  const unsigned first = static_cast<unsigned>(start / 2);
  std::vector<uint16_t> tmp(words);
  // For start 4 and count 3, words 2 and 3 are written; word 3 is read first and the copy below
  // replaces just its first byte.
  if (count % 2) {
    // The last word keeps its other byte.
    int16_t r =
        ReadWords(h, chip, v54, first + static_cast<unsigned>(words - 1), &tmp[words - 1], 1);
    if (r != 0) return r;
  }
  std::memcpy(tmp.data(), buffer, static_cast<size_t>(count));
  return WriteWords(h, chip, v54, first, tmp.data(), words);
}

}  // namespace

void EepClockDelay() {
  // About one microsecond, measured, so the compiler cannot take it away.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
  // Spins on the steady clock, which changes of the system time do not affect.
  while (std::chrono::steady_clock::now() < until) {
  }
}

int16_t read_pci_eep(WDC_DEVICE_HANDLE plx_hndl, uint16_t plx_chip, uint16_t eeprom_size,
                     int16_t startadr, int16_t byte_no, void* buffer) {
  return ReadEep(plx_hndl, plx_chip, eeprom_size, startadr, byte_no, buffer, false);
}

int16_t write_pci_eep(WDC_DEVICE_HANDLE plx_hndl, uint16_t plx_chip, uint16_t eeprom_size,
                      int16_t startadr, int16_t byte_no, const void* buffer) {
  return WriteEep(plx_hndl, plx_chip, eeprom_size, startadr, byte_no, buffer, false);
}

// The 54 forms change just the data-in level while reading and waiting; plx_chip still selects the
// control register and the address length.
int16_t read_pci_eep54(WDC_DEVICE_HANDLE plx_hndl, uint16_t plx_chip, uint16_t eeprom_size,
                       int16_t startadr, int16_t byte_no, void* buffer) {
  return ReadEep(plx_hndl, plx_chip, eeprom_size, startadr, byte_no, buffer, true);
}

int16_t write_pci_eep54(WDC_DEVICE_HANDLE plx_hndl, uint16_t plx_chip, uint16_t eeprom_size,
                        int16_t startadr, int16_t byte_no, const void* buffer) {
  return WriteEep(plx_hndl, plx_chip, eeprom_size, startadr, byte_no, buffer, true);
}

}  // namespace qv
