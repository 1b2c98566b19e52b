// Register-level model of the photon-counting cards for the fake bus.
//
// Card models (one per card kind) and their address spaces:
//   "zpn600", "zpn700"   9050 bridge: 0 bridge, 1 bridge I/O mirror (not
//                        decoded), 2 I/O module registers (0x80 ports), 3 I/O
//                        TAC command register, 4 I/O analog register.
//   "zpn130", "zpn140"   QuickLogic bridge: 0 the module registers, I/O (option
//                        "reg_space": "mem" makes it a memory space); the 140
//                        has its memory window in 1 (4 MiB, mapped).
//   "zpn180"             QuickLogic bridge: 0 memory registers, 1 the data
//                        window (8 MiB mapped; "space1_size" changes it), 2 the
//                        card's DMA engine registers (mapped, see below).
//   "zpn131", "zpn150", "zpn160", "zpn830", "zpn930"
//                        9054 bridge: 0 bridge, 1 bridge I/O mirror, 2 I/O
//                        module registers, 3 memory window (1 MiB, mapped;
//                        "window_size" changes it).
//   "yrd230", "yrd330", "yrd590"
//                        9054 bridge: 0 bridge, 1 bridge I/O mirror, 2 a
//                        0x8000000-byte mapped window holding the auxiliary
//                        (AREG, 0x2000000) and extended (XREG, 0x2000080)
//                        registers of both TDC halves (second half +0x4000000).
// ZpnCardJson() writes these descriptions; refined types (630, 152, 182 ...)
// come from the EEPROM texts (ZpnEepromImage).
//
// Behaviour (16-bit register offsets):
//   0    version (option "fpga"); XREG 0 low 16 bits on the two-TDC cards
//   6    serial DAC port (bit 0 data, 1 clock, 2 load): frames are decoded by
//        their length: 24 bits the older DAC set (4 address bits LSB first +
//        8 value bits MSB first + 12 zeros, or 16 address bits + 8 value
//        bits), 28/40 bits the newer serial words (second word of 12 bits
//        first when 40), 16 bits the upper part of the main word; master-clock
//        bits; EEPROM lines on the older types
//   12   status: timer bits (collection 8 expired / 0x100 overflow, repeat 0x20 /
//        0x200), latched until register 28 is written with bit 12 (clears
//        0x8), 13 (0x100), 14 (0x20) or 15 (0x200); the EEPROM data-in line on
//        600/700/830 (bit 0x2000)
//   14   bit 3 the in-use mark (kept in the card's state file), high byte the
//        count increment
//   16   fill: a write with bit 0x1000 keeps it set for "fill_polls" reads
//        (default 3; -1 never ends)
//   24/26/28  collection and repeat timers: the counter word loaded with its
//        strobe counts down on the suite's clock in whole periods (while the
//        strobe, 0x200 or 0x800 of register 28, is held the register reads
//        the word loaded); expiry sets the status bits, timer-control bits
//        0x1000 to 0x8000 clear them
//   0x38 I2C lines of the 160 and 180 families (clock bit 1, data 2): the I2C
//        DACs, and the module EEPROM of the 180s; storage on the other cards
//   Two-TDC: XREG 1 bit 20 SPI done "spi_polls" reads after an action written
//        to XREG 9 (default 2; -1 never); XREG 2 bit 24 the in-use mark, bits
//        2-4 the 20-bit serial word (decoded as a DAC frame plus control bits);
//        XREG 11 the two-TDC I2C bus (clock 1, data out 8, data in 4), with the
//        DITH EEPROM ("dith": true) at 0xA0 and a one-byte device at 0x40;
//        every other AREG/XREG is storage.
//   I2C slaves (one class on configurable lines): the module EEPROM (512
//   bytes, device 0xA0/0xA2, 16-byte pages, "write_nacks" NACKed device bytes
//   after each write), the I2C DAC at 0xA8 (channel byte, two value bytes),
//   the DITH EEPROM and the 0x40 device. Faults per device: "nack" (never
//   acknowledges), "data_low" (the data line reads low), "corrupt" (read
//   bytes come back with bit 0 flipped), "write_nack" (data bytes of writes
//   are refused).
//
// Detector FPGA port (zpn930, register 0x38; the control lines 0x8F00 read
// back as written): 0x2000 resets (busy, bit 12,
// for "fpga_busy_reads" reads, default 2; "stuck_busy" keeps it set); 0xA00
// opens the configuration, bytes are taken on each rising 0x100 strobe, or
// by bridge DMA to local 0x8000000 while bridge register 0xF4 holds
// 0x8000001 (otherwise the DMA ends in a target abort). DONE (bit 14) comes
// once exactly 130012 bytes starting with the sync word and ending in their
// CRC-32 have arrived ("fpga_fault": "crc_error" or "never_done" keep it
// clear). Then register 0 is the id code (data byte 24), 1 the version
// (byte 25), the others storage, by the address/data protocol; before DONE
// register accesses are ignored. Each configuration is logged.
// Bridge DMA of the 9054 cards: local addresses from the local space 1 base
// (bridge register 0xF4, bit 0 off) map onto the memory window.
// Two-TDC bridge DMA (both directions): local space 0 (base in bridge
// register 0x04) maps onto the whole 0x8000000-byte window of both halves,
// memory bytes only (the registers in it are reached by bus accesses);
// local space 1 (base 0xF4) maps onto the same window behind it (option
// "local1": "none" leaves it undecoded). Outside both: a target abort.
// DMA reads see "memory_flip" as the other bus reads do.
// DMA engine (zpn180, space 2, mapped): descriptor capacity at 0x900/0x908
// ("descriptors", default 0x200), page addresses written as high (0x904),
// low (0x900) pairs, lengths at 0x2004, local address 0x2000, total 0x2008.
// A start (0x200C bit 0, then 0x800 bits 0-1 = 1) copies space-1 memory into
// the host pages, sets 0x2008 to the count and bits 24-25 of 0x200C; 0x900
// then reads capacity OR 0x200 (the done test). "engine_fault": "never_done",
// "abort" (PCI status 0x1000), "short" (done, but 4 bytes fewer counted).
//
// Register-file mode (option "register_file": true): the module registers
// (and the 600/700 TAC and analog registers) are plain 16-bit storage, with
// no timers, fill engine, EEPROM lines or in-use state behind them, as the
// register test sees a good card (default off). Faults on top of it:
// "stuck_bit" {"reg", "bit", "level"} holds one bit of one register at a
// level; "bad_readback" {"reg", "value"} reads the complement after that
// value was written to that register. Both faults also act outside this
// mode. The timers of this mode: writing
// register 28 with bits 0x0500 starts both from the words in 24 (collect)
// and 26 (repeat), bits 0x0A00 stop them; register 12 shows 0x08 (collect)
// and 0x20 (repeat) once their time has passed on the suite's clock.
// "timer_fault" {"timer": "collect" | "repeat", "kind": "early" | "late" |
// "never"}: early expires at once, late 3 ms after the set time.
//
// Memory fault ("memory_flip" {"offset", "mask"}): bus reads (kernel
// transfers, DMA) of the 32-bit word at that byte offset of the mapped
// window come back with the mask's bits flipped; the mapping itself holds
// what was written. SetMemoryFlip moves it (offset -1: none).
//
// Options ("options" of the card): "fpga", "eeprom" (array of bytes, the
// module EEPROM), "eeprom_fault", "write_nacks", "fill_polls", "spi_polls",
// "dith" (bool), "dith_eeprom" (bytes), "dith_fault", "dac_fault",
// "reg_space", "space1_size", "fpga_busy_reads", "stuck_busy", "fpga_fault",
// "descriptors", "engine_fault", "rates" (sync, cfd, tac, adc counts),
// "rate_codes" (the 140's four codes), "rates_ready" ("never"); the
// measurement engine's "arm", "refuse_stop", "gap", "data_port_fault" (below).
//
// Measurement engine (single converters):
//   0x20 arms the module, 0x22 disarms it; on the 130 and 140, whose stop
//   register is 0x20 too, a write of 0x20 disarms an armed module and arms
//   an idle one. "arm": "normal" (default: register 12 shows 0x80 armed and
//   0x40 measuring), "mask_only" (armed, but register 12 shows only 0x10),
//   "never" (nothing arms). "refuse_stop": true keeps the module armed after
//   a stop write.
//   Register 12 reads: the timer bits, 0x80/0x40 while armed, 0x04 after an
//   end by time, 0x400 FIFO overflow, and bits set by the script
//   (ScriptStatus: at the n-th read from now set or clear bits; 0x80 and
//   0x400 arm/disarm and raise/clear the overflow). Writes: 0x400 clears the
//   overflow, bits 14-15 clear those script bits; on a 140 with FPGA below
//   0x105 the overflow is cleared by bit 26 of the 32-bit register (bit 10
//   of register 14) instead.
//   Timers: a counter word counts down in whole units of its range; after
//   expiring a 5 ms counter goes on from 0x3FFF (81.915 s cycles), the
//   shorter ranges reload their word. A timer-control write with a load
//   strobe (0x200 collection, 0x800 repeat) restarts the timer. When the
//   collection timer expires while armed and control register 8 has bit 1
//   (stop on time), the module disarms and shows 0x04.
//   Sequencer: register 16 bits 8, 9 and the bank bit 15 (bit 0 on the new
//   layout) and register 14 bit 2 are storage; the trigger-wait bit
//   (register 12 bit 6, bit 13 on the new layout) comes from the script.
//   Gap counter: option "gap" (word) in register 38 (130), in register 30
//   while register 28's low bits select 8, and in register 54 (new layout).
//   Memory: the 600, 700, 130 and 830 reach their memory (an internal one)
//   through data port 10, which advances by one word per access; the
//   address is register 22 (block number) x block length + register 18 on
//   the older cards, (register 54 << 16 | register 22) on the 830; the block
//   length follows the resolution bits of register 16. The other cards
//   keep their memory in the mapped window, addressed by the 32-bit
//   register 20 (bytes below the 830, words on the 930).
//   Fill engine: a register 16 write with bit 12 starts a fill, which ends
//   after "fill_polls" reads. Without bit 11 it copies the word at the fill
//   address (word 0, or the first word of a page) over the whole memory, or on cards with the segment mask (register 14 bits 0-7, the
//   mask 0xF on the 140) over the selected segments (mem_size_code x 0x80000
//   words, twice that on the 140 and the new layout). With bit 11 it copies
//   the word at the fill address over one block and moves on by a block.
//   "data_port_fault": true makes every data-port access fail.
// Two-TDC engine: a value written to extended register 7 counts down in
// 0.1 ms steps of fake time while the half runs (XREG 2 bit 0), read back in
// register 7 (230) or 20, and sets XREG 1 bit 8 (collection over) at 0; XREG 9 bit 8 (230)
// or bits 7/8 (bank 0/1 on the 330 and 590) start a fill of the half's
// memory bank, busy in XREG 1 (0x10000 / 0x20000) for "fill_polls" reads;
// the 330 and 590 fill with XREG 10, the 230 with the half's word 0.
// Writes of XREG and AREG are logged with the module registers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kit/card_model.h"

namespace qv::fakes {

// Registers every photon-counting card model (call before loading the bus).
void RegisterPhotonModels();
inline void RegisterZpnModels() { RegisterPhotonModels(); }

// A card entry of the bus description. bus and slot place the card; I/O
// ports and memory addresses follow from them (bus * 32 + slot below 200).
nlohmann::json ZpnCardJson(const std::string& model, const std::string& name, uint32_t bus,
                           uint32_t slot, const nlohmann::json& options = nlohmann::json::object());
// The same with a bridge EEPROM image placed from byte 100 (9054 cards).
nlohmann::json ZpnCardJsonBridgeEeprom(const std::string& model, const std::string& name,
                                       uint32_t bus, uint32_t slot,
                                       const std::vector<uint8_t>& image,
                                       const nlohmann::json& options = nlohmann::json::object());

// EEPROM images with their checksums (sum of all bytes 0x55).
struct ZpnEepromText {
  std::string model = "ZPN-150";
  std::string serial = "A1234";
  std::string date = "01.01.24";
  uint8_t dac[4] = {100, 110, 120, 130};
  std::string factors[9] = {"1.00", "1.00", "1.00", "1.00", "1.00", "1.00", "1.00", "1.00", "1.00"};
  uint8_t option = 0;
};
enum class ZpnEepromKind { kLong, kShort, kTwoTdc, kDith };
// kLong 138 bytes, kShort 138 bytes whose long sum is off by one but whose
// first 89 bytes hold, kTwoTdc 49 bytes, kDith 81 bytes. corrupt: the final
// checksum is off by one.
std::vector<uint8_t> ZpnEepromImage(ZpnEepromKind kind, const ZpnEepromText& text,
                                    bool corrupt = false);

// One decoded DAC transfer.
struct ZpnDacWrite {
  std::string bus;  // "old", "serial", "serial2", "i2c", "yrd"
  uint32_t address;
  uint32_t value;
};

class ZpnCard;

// A slave device of a fake I2C bus.
class ZpnI2cDevice {
 public:
  virtual ~ZpnI2cDevice() = default;
  virtual bool Addressed(uint8_t device_byte) const = 0;
  // Device byte (start of a transaction); false = NACK.
  virtual bool Begin(uint8_t device_byte) = 0;
  // A byte written by the host; false = NACK.
  virtual bool Receive(uint8_t byte) = 0;
  virtual uint8_t Send() = 0;
  virtual void Stop() {}
  std::string fault;  // "", "nack", "data_low", "corrupt", "write_nack"
};

// Fake I2C bus: the host's clock and data levels go in, the line level that
// the host reads comes out.
class ZpnI2cBus {
 public:
  void Add(ZpnI2cDevice* dev) { devices_.push_back(dev); }
  void Lines(bool scl, bool sda);
  bool DataLine() const;
  struct Access {
    uint8_t device;
    bool read;
    uint32_t bytes;
  };
  std::vector<Access> log;

 private:
  enum class St { kIdle, kRecv, kSlaveAck, kSend, kMasterAck, kIgnore };
  void ByteDone();
  std::vector<ZpnI2cDevice*> devices_;
  ZpnI2cDevice* cur_ = nullptr;
  St st_ = St::kIdle;
  bool scl_ = true, sda_ = true;
  bool out_ = true;  // the slave's output (true = released)
  bool ack_ = false;
  bool read_ = false;
  bool first_ = true;
  uint8_t shift_ = 0;
  int bits_ = 0;
};

// 512-byte I2C EEPROM with 16-byte pages.
class ZpnI2cEeprom : public ZpnI2cDevice {
 public:
  ZpnI2cEeprom(uint8_t base, uint32_t size) : base_(base), mem_(size, 0xFF) {}
  bool Addressed(uint8_t b) const override { return (b & 0xFC) == base_; }
  bool Begin(uint8_t b) override;
  bool Receive(uint8_t byte) override;
  uint8_t Send() override;
  void Stop() override;
  std::vector<uint8_t>& Memory() { return mem_; }
  // After a write the device refuses device bytes until write_time seconds
  // of suite time have passed, and at least write_nacks of them.
  unsigned write_nacks = 0;
  double write_time = 0.005;
  std::function<double()> now;
  // Committed writes: first address and byte count.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::function<void()> on_commit;

 private:
  uint8_t base_;
  std::vector<uint8_t> mem_;
  uint32_t ptr_ = 0;
  bool addr_phase_ = false;
  bool writing_ = false;
  std::vector<std::pair<uint32_t, uint8_t>> pending_;
  unsigned busy_ = 0;
  double busy_until_ = 0;
};

class ZpnCard final : public kit::CardModel {
 public:
  ZpnCard(kit::CardHost& host, std::string model);
  ~ZpnCard() override;

  bool Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) override;
  bool Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) override;
  uint8_t* Mapping(uint32_t space) override;
  bool MemoryTransfer(uint32_t space, uint64_t offset, unsigned width, bool write, uint8_t* data,
                      uint64_t bytes) override;
  bool DmaToHost(uint32_t local_addr, uint8_t* dst, uint64_t bytes, unsigned width) override;
  bool DmaFromHost(uint32_t local_addr, const uint8_t* src, uint64_t bytes, unsigned width) override;

  // ---- Detector FPGA port (zpn930) ----
  struct FpgaConfig {
    uint32_t bytes = 0;
    bool dma = false;
    bool done = false;
  };
  const std::vector<FpgaConfig>& FpgaConfigs() const { return fpga_log_; }
  // Port writes in order (when port logging is on).
  std::vector<uint16_t> port_writes;
  bool log_port = false;
  bool FpgaDone() const { return fpga_done_; }
  uint8_t FpgaReg(uint8_t n) const { return fpga_regs_[n]; }
  void SetFpgaReg(uint8_t n, uint8_t v) { fpga_regs_[n] = v; }
  // Marks the FPGA configured with the given id code and version.
  void SetFpgaConfigured(uint8_t id, uint8_t version);
  void SetFpgaFault(const std::string& f) { fpga_fault_ = f; }

  // ---- DMA engine (zpn180) ----
  struct EngineRun {
    uint32_t local = 0;
    uint32_t total = 0;
    std::vector<std::pair<uint64_t, uint32_t>> pages;  // bus address, length
  };
  const std::vector<EngineRun>& EngineRuns() const { return engine_runs_; }
  uint32_t EngineReg(uint32_t offset) const;
  void SetEngineFault(const std::string& f) { engine_fault_ = f; }
  void SetDescriptors(uint32_t n) { descriptors_ = n; }
  // Pages given to the engine whose host buffer is still locked.
  int PagesStillLocked();

  // ---- FIFO data ----
  // Ring FIFOs in the memory window (from offset 0; two-TDC cards: from each
  // half's base, half x 0x4000000). The producer writes 32-bit records at the
  // write pointer, wrapping at the ring end, and sets the write-address
  // register in the card's units: register 48 x 64 words (x 128 on the 140,
  // x 256 on the 930), register 56 x 256 on the 830, the byte address in
  // XREG 4 on the two-TDC cards. Words past the last whole unit stay "in
  // the module": after RingStop, each status read (register 12) lets one
  // 32-bit word go, bit 11 (FIFO empty) is set once none is left, and the
  // 830's register 54 holds the count left << 9.
  void RingSetup(uint32_t ring_words, int half = 0);
  void RingPush(const std::vector<uint32_t>& records, int half = 0);
  void RingStop(int half = 0);
  uint64_t RingWritten(int half = 0) const { return ring_[half].written; }
  // Port FIFOs: kind 4 pops 32-bit records at +0x30 (empty: bit 28 set);
  // kinds 2 and 3 pop 16-bit words at +0x0A (empty: bit 15, kind 2, or bit
  // 12, kind 3, set in the first word of a record). Registers 2 and 4 hold
  // the FIFO's read and write addresses / 4.
  void PortFifoSetup(int kind) { port_kind_ = kind; }
  void PortPush(const std::vector<uint16_t>& words);
  size_t PortLeft() const { return port_fifo_.size() - port_pos_; }
  // The n-th bridge DMA (or engine run) from now fails: a target abort, or
  // the engine's abort. 0 clears.
  void FailDmaAt(int n) { dma_fail_at_ = n; }
  int DmaCount() const { return dma_count_; }

  // ---- Test controls ----
  const std::string& ModelName() const { return model_; }
  uint16_t Reg(uint32_t offset) const;
  void SetReg(uint32_t offset, uint16_t value);
  uint32_t Xreg(int half, uint32_t n) const;
  void SetXreg(int half, uint32_t n, uint32_t value);
  uint32_t Areg(int half, uint32_t n) const;
  bool InUse();
  void SetInUse(bool on);
  // Register-file mode and its faults (see above).
  void SetRegisterFile(bool on) { reg_file_ = on; }
  void SetStuckBit(int reg, int bit, int level) { stuck_ = {reg, bit, level}; }
  void SetBadReadback(int reg, int value) { bad_readback_ = {reg, value}; }
  void SetTimerFault(const std::string& timer, const std::string& kind) {
    timer_fault_timer_ = timer;
    timer_fault_kind_ = kind;
  }
  // Latches status bits of register 12 (0x8, 0x20, 0x100, 0x200).
  void SetStatusBits(uint16_t bits) { status_bits_ |= bits; }
  const std::vector<ZpnDacWrite>& Dacs() const { return dacs_; }
  void ClearDacs() { dacs_.clear(); }
  // "DAC a = v" lines, in order.
  const std::vector<std::string>& DacLog() const { return dac_log_; }
  uint32_t MainWord() const { return main_word_; }
  uint32_t SecondWord() const { return second_word_; }
  uint32_t YrdControlBits() const { return yrd_ctrl_; }
  ZpnI2cEeprom& Eeprom() { return *eeprom_; }
  ZpnI2cEeprom* Dith() { return dith_.get(); }
  ZpnI2cBus& ModuleBus() { return bus_main_; }
  ZpnI2cBus& DacBus() { return bus_38_; }
  ZpnI2cBus& YrdBus() { return bus_x11_; }
  void SetDacFault(const std::string& f);
  void SetFillPolls(int polls) { fill_polls_ = polls; }
  void SetSpiPolls(int polls) { spi_polls_ = polls; }
  int Fills() const { return fills_; }
  // Register accesses of the module registers (offset, value, write), when on.
  struct Access {
    uint32_t offset;
    uint32_t value;
    bool write;
  };
  void SetLogging(bool on) { logging_ = on; }
  const std::vector<Access>& Log() const { return log_; }
  void ClearLog() {
    log_.clear();
    win_log_.clear();
  }
  // Writes of registers whose offsets are given (sequences, e.g. timer control).
  std::vector<std::pair<uint32_t, uint16_t>> Writes(uint32_t offset) const;

  // ---- Measurement engine ----
  bool Armed() const { return armed_; }
  int Arms() const { return arms_; }
  void SetArmMode(const std::string& mode) { arm_mode_ = mode; }
  void SetRefuseStop(bool on) { refuse_stop_ = on; }
  // At the n-th read of register 12 from now (1: the next), set and clear
  // these bits.
  void ScriptStatus(int n, uint16_t set, uint16_t clear);
  // Memory words (the port memory, or the window as 16-bit words).
  uint16_t MemWord(uint64_t word) const;
  void SetMemWord(uint64_t word, uint16_t value);
  uint64_t MemWords() const;
  // Sum of all memory words (a checksum for "left untouched").
  uint64_t MemSum() const;

  // ---- Memory as the self-test walks it ----
  // The 600 and 130 hold two banks of port memory (option "banks", default
  // 2 on them; 1 on every other card): register 16 bit 15 selects the bank
  // that the data port and the fill engine reach, and MemWord / SetMemWord
  // address the whole memory, bank 1 behind bank 0. The 830's port memory is
  // its window when that holds the whole memory ("window_size" 0x2000000 or
  // more; else it stays apart from the window). Option "data_port": true
  // gives the window cards a data port at register 10 too, addressed by the
  // 32-bit register 20 (bytes below the 830, words on the 930) plus register
  // 18, advancing by a word per access (default off: register 10 is storage).
  int Banks() const { return banks_; }
  uint64_t BankWords() const;
  // Memory fault (option "memory_fault" {"kind", "word", "mask", "count",
  // "after"}; word in MemWord numbering): "flip" stores the word with the
  // mask's bits flipped at its next count module writes (fill engine, data
  // port), "lost_write" drops its next count data-port writes; the first
  // "after" writes of the word (default 0) go through unharmed. count -1:
  // every time (default 1); MemoryFaultLeft() counts down to 0.
  void SetMemoryFault(const std::string& kind, uint64_t word, uint16_t mask = 0, int count = 1, int after = 0);
  int MemoryFaultLeft() const { return mem_fault_.count; }
  // The "memory_flip" fault (byte offset of the window; -1 clears it).
  void SetMemoryFlip(int64_t offset, uint32_t mask) {
    flip_offset_ = offset;
    flip_mask_ = mask;
  }
  uint64_t FillAddress() const { return fill_addr_; }
  // Logged two-TDC register writes (when logging is on).
  struct WinAccess {
    bool xreg;
    int half;
    uint32_t n;
    uint32_t value;
  };
  const std::vector<WinAccess>& WinLog() const { return win_log_; }

 private:
  struct Lines {
    uint32_t clk_reg, clk_mask, dout_reg, dout_mask, din_reg, din_mask;
  };
  bool two_tdc() const { return two_tdc_; }
  // Register 0x38 carries I2C lines (the 160 and 180 families).
  bool i2c38() const { return type_ == 160 || type_ == 180; }
  uint32_t reg_space() const;
  uint16_t RegRead(uint32_t offset);
  void RegWrite(uint32_t offset, uint16_t value);
  void UpdateBus(ZpnI2cBus& bus, const Lines& l);
  uint16_t WithDataLine(uint32_t offset, uint16_t v);
  void SerialLines(uint16_t old_v, uint16_t new_v);
  void DecodeSerial();
  void AdvanceTimers();
  uint32_t XRead(uint64_t offset);
  void XWrite(uint64_t offset, uint32_t value);
  void Dac(const std::string& bus, uint32_t address, uint32_t value);

  kit::CardHost& host_;
  std::string model_;
  int type_ = 0;
  bool two_tdc_ = false;
  uint16_t regs_[0x80] = {};
  uint16_t tac_cmd_ = 0, analog_ = 0;
  // Serial DAC port.
  std::vector<int> serial_bits_;
  uint32_t main_word_ = 0, second_word_ = 0;
  // Two-TDC serial word.
  std::vector<int> yrd_bits_;
  uint32_t yrd_ctrl_ = 0;
  std::vector<ZpnDacWrite> dacs_;
  std::vector<std::string> dac_log_;
  // I2C.
  std::unique_ptr<ZpnI2cEeprom> eeprom_;
  std::unique_ptr<ZpnI2cEeprom> dith_;
  std::unique_ptr<ZpnI2cDevice> dac_dev_;
  std::unique_ptr<ZpnI2cDevice> byte_dev_;
  ZpnI2cBus bus_main_, bus_38_, bus_x11_;
  Lines main_lines_{}, lines_38_{};
  // Fill, SPI, timers.
  int fill_polls_ = 3, fill_left_ = 0, fills_ = 0;
  int spi_polls_ = 2, spi_left_ = -2;
  struct Timer {
    uint16_t word = 0;
    double loaded = 0;
    bool running = false;
    uint64_t expiries_seen = 0;
  } col_, rep_;
  uint16_t status_bits_ = 0;
  // Measurement engine.
  void Arm();
  void Disarm();
  void ApplyBits(uint16_t set, uint16_t clear);
  uint16_t EngineStatus();
  bool PortMemory() const { return type_ == 600 || type_ == 700 || type_ == 130 || type_ == 830; }
  bool Segmented() const;
  int BlockLength() const;
  void PortAddress();
  uint16_t* MemPtr(uint64_t word);
  void FillDone();
  void YrdTimer(int half);
  void YrdFillDone(int half);
  std::string arm_mode_ = "normal";
  bool refuse_stop_ = false, data_port_fault_ = false;
  bool armed_ = false, ended_by_time_ = false, overflow_ = false;
  int arms_ = 0;
  uint16_t script_bits_ = 0;
  struct ScriptStep {
    int at;
    uint16_t set, clear;
  };
  std::vector<ScriptStep> script_;
  int status_reads_ = 0;
  int gap_ = -1;
  std::vector<uint16_t> port_mem_;
  // Memory of the self-test (see above).
  int banks_ = 1;
  bool window_port_ = false;
  struct MemFault {
    std::string kind;
    int64_t word = -1;
    uint16_t mask = 0;
    int count = 0;
    int after = 0;
  } mem_fault_;
  void ReadMemoryOptions(const nlohmann::json& o);
  bool WindowMemory() const;
  uint64_t BankBase() const;
  uint64_t PortWord(uint64_t address) const;
  bool FaultHits(uint64_t word, const char* kind);
  void StoreWord(uint64_t word, uint16_t value);
  void StoreRange(uint64_t first, uint64_t count, uint16_t value);
  uint64_t port_addr_ = 0;
  uint64_t fill_addr_ = 0;
  bool fill_block_ = false;
  struct YrdTimerState {
    uint32_t value = 0;
    double loaded = 0;
    bool set = false;
  } yrd_timer_[2];
  int yrd_fill_left_[2] = {-1, -1};
  uint32_t yrd_fill_bits_[2] = {0, 0};
  std::vector<WinAccess> win_log_;
  // Rate counters: restarted by a rising bit 4 or 5 of register 28, ready
  // (bit 7) once the counting time of register 6 bits 4-6 has passed;
  // register 30 gives the counts of option "rates" as 8 reads (the 140:
  // the codes of option "rate_codes", chosen by register 28 bits 0-1).
  double rates_started_ = 0;
  bool rates_never_ = false;
  uint32_t rate_counts_[4] = {};
  uint16_t rate_codes_[4] = {};
  int rate_read_ = 0;
  // Windows.
  uint8_t* window_ = nullptr;  // mapped memory space (window_space_)
  uint64_t window_size_ = 0;
  uint32_t window_space_ = 0;
  bool logging_ = false;
  std::vector<Access> log_;
  // Register-file mode.
  struct RegFault {
    int reg = -1, a = 0, b = 0;
  };
  bool reg_file_ = false;
  RegFault stuck_, bad_readback_;
  std::map<uint32_t, uint16_t> last_written_;
  bool rf_running_ = false;
  double rf_started_ = 0;
  uint16_t rf_words_[2] = {};  // collect, repeat
  std::string timer_fault_timer_, timer_fault_kind_;
  // Memory fault: bus reads of the 32-bit word at flip_offset_ of the mapped
  // window come back with flip_mask_ flipped (-1: none).
  int64_t flip_offset_ = -1;
  uint32_t flip_mask_ = 0;
  uint16_t RegFileStatus();
  uint16_t RegFileRead(uint32_t offset, uint16_t stored);
  // Detector FPGA port.
  uint16_t PortRead();
  void PortWrite(uint16_t v);
  void FpgaByte(uint8_t b);
  void FpgaEnd();
  uint16_t port_last_ = 0;
  int busy_reads_ = 2, busy_left_ = 0;
  bool stuck_busy_ = false;
  bool configuring_ = false, fpga_done_ = false, fpga_dma_ = false;
  std::vector<uint8_t> fpga_bytes_;
  uint8_t fpga_regs_[256] = {};
  uint8_t fpga_addr_ = 0;
  std::string fpga_fault_;
  std::vector<FpgaConfig> fpga_log_;
  // DMA engine.
  uint32_t EngineRead(uint32_t offset);
  void EngineWrite(uint32_t offset, uint32_t value, unsigned width);
  void EngineRun1();
  std::vector<uint8_t> engine_shadow_;
  std::map<uint32_t, uint32_t> engine_regs_;
  uint32_t descriptors_ = 0x200;
  uint32_t pending_high_ = 0;
  std::vector<uint64_t> page_addrs_;
  std::vector<uint32_t> page_lens_;
  bool engine_done_ = false;
  uint32_t engine_count_ = 0;
  std::string engine_fault_;
  std::vector<EngineRun> engine_runs_;
  // FIFO data.
  struct Ring {
    uint32_t size = 0;      // 16-bit words (two-TDC: 32-bit words)
    uint64_t written = 0;   // words produced
    uint64_t counted = 0;   // words the write-address register counts
    uint32_t left = 0;      // 32-bit words still in the module after the stop
    bool stopped = false;
  } ring_[2];
  void RingRegister(int half);
  uint16_t StatusFifoBits();
  int port_kind_ = 0;
  std::vector<uint16_t> port_fifo_;
  size_t port_pos_ = 0;
  uint16_t PortPop(uint32_t offset);
  bool DmaFails();
  int dma_fail_at_ = 0;
  int dma_count_ = 0;
  // Two-TDC bridge DMA: where a transfer's local range lies in the window
  // (null: a target abort).
  uint8_t* YrdLocal(uint32_t local_addr, uint64_t bytes);
  bool yrd_local1_ = true;
};

// The model of a card of the current fake bus; null when there is none.
ZpnCard* FindZpnCard(const std::string& name);

}  // namespace qv::fakes
