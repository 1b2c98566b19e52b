// Register-level model of the step-motor controller: the ISA model (card
// model "mvr240": identification port at the base of its ISA window, data and
// status port at base + 2) and the PCI model (card model "mvr340" behind a
// 9050 bridge: identification port at the start of the controller's I/O
// space, data and status port at + 8). The in-use mark (bridge register 12,
// "persist": [12]) and the bridge EEPROM belong to the bus's bridge model.
//
// The controller (MvrController) is the protocol state machine: command
// words, register writes and reads, BUSY after each word, moves in virtual
// time (the suite's clock) with limit switches, READY bits and per-motor
// error codes, and a log of every word written with its port.
//
// Options of a card ("options" in the bus description, all optional):
//   "id": 2                      identification word (low byte 2)
//   "space": 2                   PCI model: address space of the ports
//   "busy_reads": 1              status reads that show BUSY after each word
//   "stuck_busy": false          BUSY never clears
//   "validation": "byte"         "byte": check the timing/phase registers
//                                after each byte written (a failing byte is
//                                refused); "move": only when a move starts;
//                                "off": never
//   "steps_per_second": 1000     motion speed; 0 = a move ends at once
//   "motors": [ {"position": 0, "lower_switch": -1000, "upper_switch": 1000,
//               "release_steps": 1}, {...} ]
//                                physical start position and switch positions
//                                in steps (null or absent = no switch there)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::fakes {

// Controller error codes (low nibble: motor 1, next nibble: motor 2).
enum MvrCode : uint8_t {
  kMvrOk = 0,
  kMvrBadConfig = 1,
  kMvrBadRegister = 2,
  kMvrBadCommand = 3,
  kMvrNotInSetParameter = 4,
  kMvrNotCancel = 5,
  kMvrPhaseSum = 6,
  kMvrTmaxBelowTmin = 7,
  kMvrTpeakAboveTmin = 8,
  kMvrTminBelow50 = 9,
  kMvrLimitReached = 10,
};

enum class MvrValidation { kOff, kEachByte, kAtMove };

struct MvrWord {
  uint32_t port = 0;  // absolute port (or offset when the card has no base)
  uint16_t value = 0;
  bool while_busy = false;  // written while BUSY was shown: refused
};

struct MvrMotorSetup {
  int64_t position = 0;
  std::optional<int64_t> lower_switch;  // closed at positions <= this
  std::optional<int64_t> upper_switch;  // closed at positions >= this
};

class MvrController {
 public:
  using Clock = std::function<double()>;
  explicit MvrController(Clock clock);

  // Ports.
  uint16_t ReadId();
  uint16_t ReadData();
  void WriteData(uint16_t word);

  // Configuration (tests and options).
  void SetId(uint16_t id) { id_ = id; }
  void SetBusyReads(unsigned n) { busy_reads_ = n; }
  void SetStuckBusy(bool on) { stuck_busy_ = on; }
  void SetValidation(MvrValidation v) { validation_ = v; }
  void SetStepsPerSecond(double rate) { rate_ = rate; }
  void SetupMotor(int m, const MvrMotorSetup& setup);
  // The next move of motor m stops after `after_steps` steps with `code`.
  void FailNextMove(int m, int64_t after_steps, uint8_t code);

  // State.
  uint8_t Register(int m, int reg) const { return motors_[m].reg[reg & 15]; }
  uint16_t Tmin(int m) const { return Word(m, 6); }
  uint16_t Tmax(int m) const { return Word(m, 4); }
  uint16_t Tdelta(int m) const { return Word(m, 8); }
  uint16_t Tpeak(int m) const { return Word(m, 10); }
  int64_t Position(int m);
  bool Moving(int m);
  uint8_t ErrorCode(int m) const { return motors_[m].error; }
  uint16_t Status();  // without consuming a read
  unsigned StatusReads() const { return status_reads_; }
  unsigned WritesWhileBusy() const { return writes_while_busy_; }
  // Checks the timing and phase registers of motor m as a move would.
  uint8_t Validate(int m) const;

 private:
  enum class Move { kNone, kCount, kToLimit, kOffLimit };
  struct Motor {
    uint8_t reg[16] = {};
    int64_t position = 0;
    std::optional<int64_t> lower, upper;
    Move move = Move::kNone;
    int dir = 1;
    int64_t remaining = 0;  // kCount: steps still to go
    int64_t done = 0;       // steps made in this move
    double start = 0;
    uint8_t error = 0;
    int64_t fail_after = -1;
    uint8_t fail_code = 0;
  };
  uint16_t Word(int m, int hi) const {
    return static_cast<uint16_t>(motors_[m].reg[hi] << 8 | motors_[m].reg[hi + 1]);
  }
  void Advance();
  void AdvanceMotor(Motor& mo, double now);
  bool LowerClosed(const Motor& mo) const { return mo.lower && mo.position <= *mo.lower; }
  bool UpperClosed(const Motor& mo) const { return mo.upper && mo.position >= *mo.upper; }
  void Command(uint16_t word);
  void RegisterWrite(int m, uint16_t word);
  void StartMove(int m, Move kind, int dir, int64_t count);
  void Stop(Motor& mo, uint8_t code);

  Clock clock_;
  Motor motors_[2];
  uint16_t id_ = 0x0002;
  unsigned busy_reads_ = 1;
  unsigned busy_left_ = 0;
  bool stuck_busy_ = false;
  MvrValidation validation_ = MvrValidation::kEachByte;
  double rate_ = 1000.0;
  int select_ = -1;  // motor selected for a register write
  enum class Pending { kNone, kAfterStatus, kValue } pending_ = Pending::kNone;
  uint16_t pending_value_ = 0;
  unsigned status_reads_ = 0;
  unsigned writes_while_busy_ = 0;
};

// A controller card on the fake bus.
class MvrCard {
 public:
  virtual ~MvrCard() = default;
  virtual MvrController& Controller() = 0;
  virtual const std::vector<MvrWord>& Log() const = 0;
  virtual void ClearLog() = 0;
  // Port of the identification port and of the data/status port.
  virtual uint32_t IdPort() const = 0;
  virtual uint32_t DataPort() const = 0;
};

// Makes "mvr240" and "mvr340" known to the fake bus (call before it loads).
void RegisterMvrModels();

// The live model of a card of the current fake bus, by card name; null when
// there is none.
MvrCard* FindMvrCard(const std::string& card_name);

}  // namespace qv::fakes
