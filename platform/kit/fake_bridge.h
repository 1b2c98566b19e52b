// Bridge models of the fake bus: the 9050 (target) and 9054 (bus master)
// register file in address space 0, the card's configuration space with its
// write-one-to-clear status bits, the Microwire EEPROM on the control
// register, and the 9054's DMA engine.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::kit {

class CardModel;
class FakeCard;

enum class DmaCompletion { kImmediate, kAfterPolls, kNever, kAbort };
enum class EepromFault { kNone, kAbsent, kNeverReady };

struct DmaStartRecord {
  uint32_t channel = 0;
  uint32_t local_addr = 0;
  uint32_t bytes = 0;
  bool from_device = true;  // local bus to host
  unsigned width = 4;       // local bus width in bytes
  uint64_t bus_addr = 0;
};

// Microwire serial EEPROM of 16-bit words (three wires and a chip select).
class MicrowireEeprom {
 public:
  void Configure(unsigned address_bits, unsigned words);
  // One update of the lines; returns nothing: the data-out line is read with DataOut().
  void Lines(bool cs, bool clock, bool data_in);
  bool DataOut();  // counts as a status poll while programming
  void SetFault(EepromFault fault) { fault_ = fault; }
  EepromFault Fault() const { return fault_; }
  void SetBusyPolls(unsigned polls) { busy_polls_ = polls; }
  std::vector<uint16_t>& Words() { return words_; }
  unsigned AddressBits() const { return address_bits_; }
  const std::vector<std::string>& Commands() const { return commands_; }
  void ClearCommands() { commands_.clear(); }
  // Set while a write has changed the words since the last call.
  bool TakeDirty();
  // Set when a command starts (the owner then reloads the words from the state file).
  bool TakeStarted();

 private:
  void ClockIn(bool bit);
  void Execute();
  void FinishProgramming();

  enum class Phase { kIdle, kOpcode, kAddress, kData, kReadOut, kDone };
  std::vector<uint16_t> words_;
  std::vector<std::string> commands_;
  unsigned address_bits_ = 6;
  EepromFault fault_ = EepromFault::kNone;
  unsigned busy_polls_ = 3;
  bool cs_ = false, clock_ = false;
  Phase phase_ = Phase::kIdle;
  unsigned opcode_ = 0, opcode_bits_ = 0;
  unsigned address_ = 0, address_count_ = 0;
  uint32_t data_ = 0;
  unsigned data_count_ = 0;
  bool write_enabled_ = false;
  // Read-out shift register: the dummy zero, then words MSB first.
  bool out_bit_ = true;
  bool driving_ = false;
  unsigned out_index_ = 0;
  unsigned read_address_ = 0;
  // Programming after a write command (chip select dropped).
  enum class Pending { kNone, kWrite, kErase, kEraseAll, kWriteAll };
  Pending pending_ = Pending::kNone;
  bool programming_ = false;
  unsigned busy_left_ = 0;
  bool dirty_ = false;
  bool started_ = false;
};

// 32-bit values by register offset (a multiple of four): a flat table below
// kFlatBytes, where every register of the bridges lies, a map past it.
class BridgeRegTable {
 public:
  static constexpr uint32_t kFlatBytes = 0x200;
  uint32_t& operator[](uint32_t offset) {
    return offset < kFlatBytes ? flat_[offset / 4] : more_[offset];
  }
  uint32_t Get(uint32_t offset) const {  // 0 when never set
    if (offset < kFlatBytes) return flat_[offset / 4];
    auto it = more_.find(offset);
    return it == more_.end() ? 0 : it->second;
  }

 private:
  std::array<uint32_t, kFlatBytes / 4> flat_{};
  std::map<uint32_t, uint32_t> more_;
};

class FakeBridge {
 public:
  FakeBridge(FakeCard& card, uint32_t chip);

  uint32_t Chip() const { return chip_; }
  uint32_t ControlOffset() const;
  uint32_t IntcsrOffset() const;

  // Space-0 access from the bus.
  uint64_t Read(uint64_t offset, unsigned width);
  void Write(uint64_t offset, unsigned width, uint64_t value);
  uint32_t Peek(uint32_t offset) const;  // no side effects
  void Poke(uint32_t offset, uint32_t value);

  // Test controls.
  void SetDmaCompletion(DmaCompletion completion, uint32_t polls = 0, uint16_t abort_bits = 0x1000);
  // The DMA starts since the last ClearTraces, in order: the latest
  // kDmaTraceMax at most (a long run drops the older half when full).
  static constexpr size_t kDmaTraceMax = 1 << 16;
  const std::vector<DmaStartRecord>& DmaStarts() const { return dma_starts_; }
  const std::vector<uint32_t>& ControlWrites() const { return control_writes_; }
  const std::vector<std::string>& EepromCommands() const { return eeprom_.Commands(); }
  void ClearTraces();
  void SetEepromFault(EepromFault fault) { eeprom_.SetFault(fault); }
  void SetEepromBusyPolls(unsigned polls) { eeprom_.SetBusyPolls(polls); }
  std::vector<uint16_t> EepromWords();
  void SetEepromWords(const std::vector<uint16_t>& words);
  MicrowireEeprom& Eeprom() { return eeprom_; }

  // Set by the card at load.
  void SetPersistent(uint32_t offset) {
    persistent_[offset & ~3u] = 1;
    MarkSpecial(offset);
  }
  // Only the bits of mask of the register at offset live in the state file
  // (the others stay in this process, and writes keep their side effects).
  void SetPersistentBits(uint32_t offset, uint32_t mask) {
    persistent_bits_[offset & ~3u] = mask;
    MarkSpecial(offset);
  }
  void ConfigureEeprom(unsigned words, const std::vector<uint16_t>& initial);
  void SetResetValue(uint32_t offset, uint32_t value) { regs_[offset & ~3u] = value; }

 private:
  struct Channel {
    bool busy = false;
    uint32_t polls_left = 0;
    DmaStartRecord rec;
  };
  // A register below the flat table's end that is neither kept in the state
  // file nor acts when written: it reads and writes as plain memory.
  bool Plain(uint32_t offset) const {
    return offset < BridgeRegTable::kFlatBytes && !special_[offset / 4];
  }
  void MarkSpecial(uint32_t offset) {
    offset &= ~3u;
    if (offset < BridgeRegTable::kFlatBytes) special_[offset / 4] = true;
  }
  uint32_t RegRead32(uint32_t offset);
  void RegWrite32(uint32_t offset, uint32_t value, uint32_t mask);
  bool IsPersistent(uint32_t offset) const;
  uint32_t PersistentBits(uint32_t offset) const;
  void ControlChanged(uint32_t value);
  void CsrWritten(unsigned channel, uint8_t value);
  void CsrPolled(unsigned channel);
  void RunDma(unsigned channel);
  void LoadEeprom();
  void SaveEeprom();

  FakeCard& card_;
  uint32_t chip_;
  BridgeRegTable regs_;            // 32-bit registers by offset
  BridgeRegTable persistent_;      // 1: the register lives in the state file
  BridgeRegTable persistent_bits_;  // the bits of a register kept in the state file
  std::array<bool, BridgeRegTable::kFlatBytes / 4> special_{};  // see Plain
  MicrowireEeprom eeprom_;
  bool eeprom_loaded_ = false;
  DmaCompletion completion_ = DmaCompletion::kImmediate;
  uint32_t completion_polls_ = 0;
  uint16_t abort_bits_ = 0x1000;
  Channel channels_[2];
  std::vector<DmaStartRecord> dma_starts_;
  std::vector<uint32_t> control_writes_;
};

}  // namespace qv::kit
