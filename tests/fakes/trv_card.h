// Register-level model of the multichannel-scaler cards for the fake bus.
//
// Card models:
//   "trv30"  ISA module: ISA window 0 = the 16-bit registers (0x20 ports at
//            the module's base), ISA window 1 = the common sync port (2 ports:
//            +0 stop, +1 start).
//   "trv40"  PCI module on a 9050 bridge: space 0 bridge registers, space 1
//            I/O = the module registers (0x20 ports), space 2 I/O = the start
//            port (+0 stop, +2 start).
//   "trv41"  PCI module on a 9054 bridge: space 0 bridge registers, space 1
//            I/O = the module registers (0x20 ports; start port at +0x1C
//            stop, +0x1E start), space 2 memory = the window onto the selected
//            memory bank (0x40000 bytes, "mapped"); bridge DMA reads the
//            selected bank at local address 0 upwards.
// TrvCardJson() writes these descriptions.
//
// What the model does (register offsets of the module):
//   0   identification/version (ISA: bits 0-3 = 9, 4-7 version, 8-9 DAC-test
//       comparators gate A/B)
//   2   ISA: sync-port address; PCI: bits 8-10 comparators (9 gate A, 8 gate
//       B, 10 trigger), type 41: bits 0-3 input hold-off
//   4   control: arm, accumulate, event mode, trigger mode, enable, the serial
//       DAC lines (data, load, clock: 4 address bits LSB first, 8 value bits
//       MSB first, latched on load), 12 V, bit 14 the in-use flag (kept in
//       the bus's state file) that is also the EEPROM data line (open drain:
//       reads give the flag AND the EEPROM's output), bit 15 the EEPROM clock
//   6   status, the high byte write-one-to-clear
//   8   memory address (32-bit word address, see reg8_unit), 10 start pointer
//       / current address, 12 data (memory by 16-bit halves, latched counter
//       or macro-time counter high half first), 14 end address, 16 counter
//       control, 18 collection-timer code, 20/22 event thresholds, 24/26
//       sweeps / sweep counter
//   The I2C EEPROM (512 bytes, device 0xA0/0xA2, 16-byte pages, write cycle
//   answered with NACKs).
//   The measurement engine runs on the suite's clock, evaluated at each
//   access: collection timer in whole periods and remainder runs, multiscaler
//   and event mode, sweeps, accumulate, macro-time counter with wrap and
//   overflow flags, external disable, software and external triggers, test
//   count pulses through the gates.
//
// Options ("options" of the card, all optional):
//   "ident": 0x401              register 0 (default: 0x29 ISA, 0x305 trv40, 0x401 trv41);
//                               below 0x404 the timer runs 50-ns count 3 as 4 counts
//   "counts_a": [100, 1]        counts per collection interval at address a:
//   "counts_b": [50, 2]           base + step * a (multiscaler and event mode)
//   "gate_a", "gate_b": "min"   when the test count pulses pass a gate: "min"
//                               (gate level below the middle), "max", "both", "none"
//   "stuck_high", "stuck_low": 0   comparator bits (0x100..0x400) stuck at 1 / 0
//   "eeprom": {"type": "TRV-400A", "serial": "A99", "date": "01.02.20",
//              "gate": [-2, 2], "thr": [-1, 1], "trig": [-2, 2],
//              "adjust": [0,0,0,0,0], "layout": "full" | "short" | "blank"}
//   "eeprom_fault": "none" | "nack" (never acknowledges) | "bad_checksum"
//   "write_time": 0.005         seconds a write cycle lasts (suite time); the
//   "write_nacks": 1000         EEPROM answers NACK until the time has passed
//                               or it has refused this many device bytes
//   "refuse_disarm": false      the stop byte and arm bit leave the module armed
//   "dead_start": false         the start byte is ignored (the module never arms)
//   "dead_trigger": false       the software trigger pulse is ignored
//   "reg8_unit": "word"         register 8 counts 32-bit words in both modes;
//                               "event": in event mode it counts events (x2)
//   "last_run_clear": "hardware"  who clears counter-control bit 2 after the
//                               remainder run: "hardware" (the card) or
//                               "driver" (nobody here: bit 2 stays set)
//   "free_run_trigger": 0       trigger mode (0, 1, 2) that runs without a
//                               trigger; the others wait for one
//   "sweep_count": "down"       sweep counter counts remaining sweeps ("down")
//                               or sweeps done ("up")
//   "mem_stuck": [{"bank": 0, "word": 5, "bit": 0, "value": 0}, ...]
//                               memory bits stuck at 0 or 1: bank 0/1, the
//                               16-bit word at byte address 2 x word of the
//                               bank, bit 0..15; reads through the data
//                               register, the window and DMA see them
//   "addr_stuck": [{"bank": 0, "line": 3}, ...]
//                               a memory address line (bit of the 32-bit word
//                               address, 0..15) stuck at 0: two addresses
//                               share one cell (data register both ways,
//                               DMA reads)
//   "addr_zero_after_stop": default by ident (0x401 on trv41, versions > 0x2FF
//                               on trv40): register 10 reads 0 after an event
//                               measurement stopped
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kit/card_model.h"

namespace qv::fakes {

// Registers "trv30", "trv40" and "trv41" with the bus (call before loading it).
void RegisterScalerModels();

struct TrvCardDesc {
  std::string name = "trv0";
  int type = 41;          // 30, 40 or 41
  uint32_t bus = 1;
  uint32_t slot = 4;
  uint32_t io_base = 0xE000;  // PCI: module registers; ISA: the port base
  uint32_t sync_port = 0x398;  // ISA
  std::string serial;     // EEPROM serial text ("" = options decide)
  std::string dma = "immediate";  // bridge DMA completion: immediate | never | abort | polls
  bool spaces_active = true;      // false: the bridge has only its own registers, no module space
  // PCI: the kit's open fault of the card, {"status": .., "text": ..}; null = the card opens.
  nlohmann::json open_fault;
  nlohmann::json options = nlohmann::json::object();
};
nlohmann::json TrvCardJson(const TrvCardDesc& desc);

// A 79-byte EEPROM image (checksums included); layout "full", "short".
std::vector<uint8_t> TrvEepromImage(const std::string& type, const std::string& serial, const std::string& date,
                                    const std::array<float, 6>& cal /* gate min/max, thr min/max, trig min/max */,
                                    const std::array<int8_t, 5>& adjust, bool full = true);

class TrvCard final : public kit::CardModel {
 public:
  TrvCard(kit::CardHost& host, int type);

  bool Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) override;
  bool Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) override;
  uint8_t* Mapping(uint32_t space) override;
  bool DmaToHost(uint32_t local_addr, uint8_t* dst, uint64_t bytes, unsigned width) override;
  bool DmaFromHost(uint32_t local_addr, const uint8_t* src, uint64_t bytes, unsigned width) override;

  // ---- Test controls ----
  int Type() const { return type_; }
  uint16_t Control();  // as the host reads it
  uint16_t ControlLatch() const { return ctl_; }
  uint16_t Status();
  uint16_t CounterControl() const { return cc_; }
  uint16_t CurrentAddress();
  bool InUse();  // the persistent in-use flag
  void SetInUse(bool on);
  // From now on every write of the control register throws, in every
  // process on the bus: kThrowAlloc std::bad_alloc, kThrowError a
  // std::runtime_error (a fault in the layers below a driver's entry);
  // kThrowNone stops it.
  enum ThrowKind : uint32_t { kThrowNone = 0, kThrowAlloc = 1, kThrowError = 2 };
  void SetThrowOnControlWrite(ThrowKind kind);
  bool Armed();
  bool Collecting();
  // Serial DACs: latched value per address and the decoded frames in order.
  uint8_t Dac(unsigned address) const { return dac_[address & 15]; }
  struct DacFrame {
    uint8_t address;
    uint8_t value;
    int bits;  // bits clocked in before the load (12 for a clean frame)
  };
  const std::vector<DacFrame>& DacFrames() const { return dac_frames_; }
  void ClearDacFrames() { dac_frames_.clear(); }
  // Memory banks (0 = A, 1 = B), 0x10000 words each.
  uint32_t Memory(int bank, uint32_t word);
  void SetMemory(int bank, uint32_t word, uint32_t value);
  // Counts the engine stores for an address (multiscaler, one sweep).
  uint32_t ExpectedCount(int bank, uint32_t address) const;
  // Inputs.
  void FireTrigger();
  void SetExternalDisable(bool on);
  void AddBurst(double time, uint32_t count_a, uint32_t count_b);  // event mode, at suite time
  // EEPROM contents.
  std::vector<uint8_t> Eeprom();
  void SetEeprom(const std::vector<uint8_t>& bytes);
  void SetEepromFault(const std::string& fault);
  // Each committed write transaction: first address and byte count.
  struct EepromWrite {
    uint16_t address;
    int bytes;
  };
  const std::vector<EepromWrite>& EepromWrites() const { return eep_writes_; }
  void ClearEepromWrites() { eep_writes_.clear(); }
  // Switches of the open hardware rules and faults.
  void SetRefuseDisarm(bool on) { refuse_disarm_ = on; }
  void SetDeadStart(bool on) { dead_start_ = on; }
  void SetDeadTrigger(bool on) { dead_trigger_ = on; }
  void SetSweepCounter(uint32_t remaining) { sweep_counter_ = remaining; }
  void SetReg8EventUnit(bool events) { reg8_events_ = events; }
  void SetHardwareClearsLastRun(bool on) { hw_clears_last_run_ = on; }
  void SetFreeRunTrigger(int mode) { free_run_trigger_ = mode; }
  void SetSweepCountUp(bool up) { sweep_up_ = up; }
  void SetStuck(uint16_t high, uint16_t low) {
    stuck_high_ = high;
    stuck_low_ = low;
  }
  void SetGate(int channel, const std::string& mode);
  void SetCounts(int channel, uint32_t base, uint32_t step);
  // Called before every register access of the module (offset, write).
  void SetAccessHook(std::function<void(uint32_t, bool)> hook) { hook_ = std::move(hook); }
  // Register accesses seen (offset, value, write), when logging is on.
  struct Access {
    uint32_t offset;
    uint16_t value;
    bool write;
  };
  void SetLogging(bool on) { logging_ = on; }
  const std::vector<Access>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  uint64_t EngineIntervals() const { return intervals_; }
  // Memory faults (see "mem_stuck" and "addr_stuck").
  void AddStuckBit(int bank, uint32_t word16, int bit, bool value);
  void AddStuckAddressLine(int bank, int line);

 private:
  enum class I2c { kIdle, kRecv, kRecvAck, kSend, kSendAck, kIgnore };

  uint16_t RegRead(uint32_t offset);
  void RegWrite(uint32_t offset, uint16_t value);
  void StartPort(bool start);
  void WriteControl(uint16_t value);
  void WriteCounterControl(uint16_t value);
  void DacLines(uint16_t old_ctl, uint16_t new_ctl);
  void EepromLines(bool old_scl, bool old_sda, bool new_scl, bool new_sda);
  void I2cByteReceived();
  void I2cStop();
  bool EepromLine() const { return eep_out_; }
  void LoadEeprom();
  void StoreEeprom();
  uint16_t Comparators() const;
  double DacVolts(int which) const;  // 0 gate A, 1 gate B, 2 trigger
  bool GateOpen(int channel) const;
  void SelectBank(int bank);
  // Types 30 and 40 keep bank A in window_ and B in other_; type 41 keeps the
  // selected bank in window_ (the mapped window).
  std::vector<uint32_t>& Bank(int bank) {
    if (type_ != 41) return bank == 0 ? window_ : other_;
    return bank == bank_sel_ ? window_ : other_;
  }
  // The cell an address of a bank reaches and the value a read of it gives,
  // with the memory faults applied.
  uint32_t CellAddress(int bank, uint32_t word) const;
  uint32_t FaultyRead(int bank, uint32_t word, uint32_t value) const;
  bool HasMemFaults(int bank) const;
  uint32_t DataRead();
  void DataWrite(uint16_t half);
  uint32_t LatchValue(int sel);
  void Advance();
  void AdvanceMulti(double now);
  void AdvanceEvents(double now);
  double CodeTime() const;
  double RunLength() const;
  bool FreeRun() const;
  int TriggerMode() const;
  void Disarm(bool by_stop);
  uint64_t MacroPeriods(double now) const;
  uint32_t LiveCount(int channel, double now) const;
  uint32_t EndAddress() const { return end_reg_ == 0 ? 0x10000u : end_reg_; }
  void PersistInUse();

  kit::CardHost& host_;
  int type_;
  uint16_t ident_ = 0;
  uint16_t reg2_ = 0;
  uint16_t ctl_ = 0;
  uint16_t status_ = 0;  // high byte flags; bits 0, 1, 6 follow the engine
  uint16_t mem_ptr_ = 0;
  bool half_ = false;    // second 16-bit access of a 32-bit value
  uint16_t low_half_ = 0;
  uint32_t latch_ = 0;
  bool latch_second_ = false;
  uint16_t cur_addr_ = 0;
  uint16_t start_reg_ = 0;
  uint16_t end_reg_ = 0;
  uint16_t cc_ = 0;
  uint16_t timer_code_ = 0;
  uint16_t thr_[2] = {1, 1};
  uint32_t sweep_preset_ = 0;
  uint32_t sweep_counter_ = 0;
  uint8_t dac_[16] = {};
  uint32_t dac_shift_ = 0;
  int dac_bits_ = 0;
  std::vector<DacFrame> dac_frames_;
  std::vector<uint32_t> window_;  // the selected bank (also the mapped window)
  std::vector<uint32_t> other_;   // the other bank
  int bank_sel_ = 0;
  // Engine.
  bool armed_ = false;
  bool collecting_ = false;
  bool ext_disable_ = false;
  double last_ = 0;
  double run_start_ = 0;
  double trigger_time_ = 0;
  uint64_t event_intervals_done_ = 0;
  uint64_t macro_wraps_ = 0;
  bool macro_frozen_ = false;
  uint64_t macro_frozen_value_ = 0;
  double macro_base_ = 0;
  bool addr_zero_ = false;
  uint32_t counter_[2] = {0, 0};  // test pulse counts
  uint64_t intervals_ = 0;
  struct Burst {
    double time;
    uint32_t a, b;
  };
  std::vector<Burst> bursts_;
  uint32_t count_base_[2] = {100, 50};
  uint32_t count_step_[2] = {1, 2};
  int gate_mode_[2] = {0, 0};  // 0 min, 1 max, 2 both, 3 none
  double gate_mid_ = 0.0, gate_half_ = 2.0, trig_mid_ = 0.0, trig_half_ = 2.0;
  uint16_t stuck_high_ = 0, stuck_low_ = 0;
  struct StuckBit {
    int bank;
    uint32_t word;  // 32-bit word
    uint32_t mask;
    bool value;
  };
  std::vector<StuckBit> mem_stuck_;
  uint32_t addr_stuck_[2] = {0, 0};  // per bank: address bits stuck at 0
  bool refuse_disarm_ = false;
  bool dead_start_ = false;
  bool dead_trigger_ = false;
  std::vector<EepromWrite> eep_writes_;
  bool reg8_events_ = false;
  bool hw_clears_last_run_ = true;
  int free_run_trigger_ = 0;
  bool sweep_up_ = false;
  bool zero_after_stop_ = false;
  // EEPROM.
  std::vector<uint8_t> eeprom_;
  int eep_fault_ = 0;  // 0 none, 1 nack, 2 bad checksum
  unsigned write_nacks_ = 1000;
  double write_time_ = 0.005;
  unsigned busy_nacks_ = 0;
  double busy_until_ = 0;
  I2c i2c_ = I2c::kIdle;
  bool eep_out_ = true;  // the EEPROM's data output (true = released)
  bool scl_ = false;
  bool sda_host_ = false;
  uint8_t shift_ = 0;
  int bits_ = 0;
  int recv_stage_ = 0;  // 0 device byte, 1 address, 2 data
  bool read_request_ = false;
  bool master_ack_ = false;
  uint16_t eep_ptr_ = 0;
  std::vector<std::pair<uint16_t, uint8_t>> pending_;
  bool in_use_cache_ = false;
  std::function<void(uint32_t, bool)> hook_;
  bool logging_ = false;
  std::vector<Access> log_;
};

// The model of a card of the current fake bus; null when there is none.
TrvCard* FindTrvCard(const std::string& name);

}  // namespace qv::fakes
