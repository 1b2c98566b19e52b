/*
 * Simulates a two-motor step controller behind an identification port and a data port, and puts it
 * on the fake bus as an ISA or a PCI card. No thread or timer runs: a move is stored with its
 * start time, and reads of state and writes first bring both motors up to the present clock value.
 * A word written to the data port is either a command or, right after a select command, a register
 * write; its outcome shows in later status reads. The card layer adds port decoding, a log of
 * written words and a table by name through which tests reach a live card.
 */
#include "tests/fakes/mvr_card.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>

#include "platform/kit/card_model.h"
#include "platform/kit/fake_bus.h"

namespace qv::fakes {

namespace {

constexpr uint16_t kBusy = 0x8000;
constexpr uint16_t kReady0 = 0x4000;
constexpr uint16_t kError = 0x2000;
constexpr uint16_t kReady1 = 0x1000;

// Share of a common budget of 8 that a motor's phase code takes. Code 0 takes it whole, so two
// motors at code 0 (16) fail Validate(), while 3 and 5 pass. Codes 1 and 2 take nothing, and
// StartMove() refuses to move with them.
int PhaseWeight(uint8_t config) {
  const int code = config & 7;
  if (code == 0) return 8;
  if (code <= 2) return 0;
  return code;
}

// A move that never meets an event, at "instant" speed, goes this far per access.
constexpr int64_t kInstantSteps = int64_t{1} << 30;

}  // namespace

// ---- Controller ------------------------------------------------------------------

MvrController::MvrController(Clock clock) : clock_(std::move(clock)) {
  // These values pass Validate(), yet phase code 1 in register 1 keeps StartMove() from accepting
  // a move until a configuration is written.
  for (Motor& mo : motors_) {
    mo.reg[1] = 1;                 // switched off
    mo.reg[4] = mo.reg[5] = 0xFF;  // TMAX 0xFFFF
    mo.reg[7] = 50;                // TMIN 50
    mo.reg[9] = 1;                 // TDELTA 1
  }
}

void MvrController::SetupMotor(int m, const MvrMotorSetup& setup) {
  Motor& mo = motors_[m & 1];
  mo.position = setup.position;
  mo.lower = setup.lower_switch;
  mo.upper = setup.upper_switch;
}

// Stays armed when a move is refused, but Stop() disarms it, so a move that ends earlier uses it
// up too. Code 0 ends the move short without an error.
void MvrController::FailNextMove(int m, int64_t after_steps, uint8_t code) {
  Motor& mo = motors_[m & 1];
  mo.fail_after = after_steps;
  mo.fail_code = code;
}

int64_t MvrController::Position(int m) {
  Advance();
  return motors_[m & 1].position;
}

bool MvrController::Moving(int m) {
  Advance();
  return motors_[m & 1].move != Move::kNone;
}

// Does not count down BUSY, so it can be called without disturbing the read sequence. With motor 0
// idle at error 10 and motor 1 moving without error, the result is 0x600A once BUSY has gone.
uint16_t MvrController::Status() {
  Advance();
  uint16_t s = 0;
  if (stuck_busy_ || busy_left_ > 0) s |= kBusy;
  if (motors_[0].move == Move::kNone) s |= kReady0;
  if (motors_[1].move == Move::kNone) s |= kReady1;
  s |= motors_[0].error & 0x0F;
  s |= static_cast<uint16_t>((motors_[1].error & 0x0F) << 4);
  if (motors_[0].error || motors_[1].error) s |= kError;
  return s;
}

// Returns the first failure found. The phase sum covers both motors, so a bad setting of one motor
// is also reported for the other.
uint8_t MvrController::Validate(int m) const {
  if (PhaseWeight(motors_[0].reg[1]) + PhaseWeight(motors_[1].reg[1]) > 8) return kMvrPhaseSum;
  const uint16_t tmin = Tmin(m), tmax = Tmax(m), tpeak = Tpeak(m);
  if (tmax < tmin) return kMvrTmaxBelowTmin;
  if (tpeak > tmin) return kMvrTpeakAboveTmin;
  if (tmin < 50) return kMvrTminBelow50;
  return kMvrOk;
}

uint16_t MvrController::ReadId() { return id_; }

// After a register-read command with one busy read, successive reads give BUSY, then plain status,
// then the value, then status again. The value was captured when the command was accepted.
uint16_t MvrController::ReadData() {
  Advance();
  ++status_reads_;
  if (stuck_busy_) return Status();
  if (busy_left_ > 0) {
    // Status must be taken before the countdown, or the last busy read would no longer show BUSY.
    uint16_t s = Status();
    --busy_left_;
    return s;
  }
  if (pending_ == Pending::kAfterStatus) {
    pending_ = Pending::kValue;
    return Status();
  }
  if (pending_ == Pending::kValue) {
    pending_ = Pending::kNone;
    return pending_value_;
  }
  return Status();
}

void MvrController::WriteData(uint16_t word) {
  Advance();
  if (stuck_busy_ || busy_left_ > 0) {
    ++writes_while_busy_;
    return;
  }
  // BUSY is set and an uncollected value dropped before the word is handled, since Command() may
  // queue a new value. The selection below lasts for one word, even if that word names a bad
  // register.
  busy_left_ = busy_reads_;
  pending_ = Pending::kNone;
  if (select_ >= 0) {
    const int m = select_;
    select_ = -1;
    RegisterWrite(m, word);
    return;
  }
  Command(word);
}

// High byte is the register, low byte the value: 0x0764 puts 100 into register 7.
void MvrController::RegisterWrite(int m, uint16_t word) {
  Motor& mo = motors_[m];
  const int reg = word >> 8;
  const uint8_t value = static_cast<uint8_t>(word & 0xFF);
  if (reg < 1 || reg > 11) {
    mo.error = kMvrBadRegister;
    return;
  }
  const uint8_t old = mo.reg[reg];
  mo.reg[reg] = value;
  // Two-byte settings must be valid after each half, so byte order matters. Lowering TMIN from 300
  // (0x012C) to 200 (0x00C8) high byte first passes through 44 and is refused; low byte first
  // passes through 456. Registers 2 and 3 hold the step count, which Validate() does not look at.
  if (validation_ == MvrValidation::kEachByte && reg != 2 && reg != 3) {
    const uint8_t code = Validate(m);
    if (code) {
      mo.reg[reg] = old;
      mo.error = code;
    }
  }
}

// Bits 5 to 7 select the command group, bit 4 the motor and bits 0 to 3 the argument: 0x35 reads
// register 5 of motor 1.
void MvrController::Command(uint16_t word) {
  const int m = (word >> 4) & 1;
  Motor& mo = motors_[m];
  if (word & 0xFF00) {
    mo.error = kMvrBadCommand;
    return;
  }
  const unsigned group = word & 0xE0;
  const unsigned low = word & 0x0F;
  // Cancel is handled before the moving check because it is the one command a moving motor
  // accepts. It also clears the error, even on an idle motor.
  if (group == 0x00) {
    if (low) {
      mo.error = kMvrBadCommand;
      return;
    }
    mo.error = kMvrOk;
    if (mo.move != Move::kNone) Stop(mo, kMvrOk);
    return;
  }
  if (mo.move != Move::kNone) {
    mo.error = kMvrNotCancel;
    return;
  }
  mo.error = kMvrOk;
  switch (group) {
    case 0x20:
      if (low == 0) {
        select_ = m;
      } else if (low <= 11) {
        pending_value_ = mo.reg[low];
        pending_ = Pending::kAfterStatus;
      } else if (low == 15) {
        // Reports the physical switches, whether or not register 1 has them configured.
        pending_value_ =
            static_cast<uint16_t>((LowerClosed(mo) ? 1 : 0) | (UpperClosed(mo) ? 2 : 0));
        pending_ = Pending::kAfterStatus;
      } else {
        mo.error = kMvrBadRegister;
      }
      return;
    case 0x40:
    case 0x60: {
      // An argument of 1 to 15 is the step count itself; 0 takes it from registers 2 and 3, so
      // 0x01 and 0xF4 give 500 steps.
      const int64_t count = low ? low : (int64_t{mo.reg[2]} << 8 | mo.reg[3]);
      StartMove(m, Move::kCount, group == 0x40 ? -1 : 1, count);
      return;
    }
    case 0x80:
    case 0xA0: {
      const bool lower = group == 0x80;
      if (low > 1) {
        mo.error = kMvrBadCommand;
        return;
      }
      const bool off = low == 1;
      const int dir = lower ? (off ? 1 : -1) : (off ? -1 : 1);
      StartMove(m, off ? Move::kOffLimit : Move::kToLimit, dir, 0);
      return;
    }
    default:
      mo.error = kMvrBadCommand;
      return;
  }
}

// A refusal sets the error and leaves the motor idle, with an armed failure still waiting for the
// next move.
void MvrController::StartMove(int m, Move kind, int dir, int64_t count) {
  Motor& mo = motors_[m];
  if (validation_ != MvrValidation::kOff) {
    if (uint8_t code = Validate(m)) {
      mo.error = code;
      return;
    }
  }
  const int phase = mo.reg[1] & 7;
  if (phase == 1 || phase == 2) {
    mo.error = kMvrBadConfig;
    return;
  }
  if (kind != Move::kCount) {
    // The switch of the end the move goes to (or comes off) must be configured.
    const bool lower = (kind == Move::kToLimit) == (dir < 0);
    if (!(mo.reg[1] & (lower ? 0x10 : 0x40))) {
      mo.error = kMvrBadConfig;
      return;
    }
  }
  mo.move = kind;
  mo.dir = dir;
  mo.remaining = count;
  mo.done = 0;
  mo.start = clock_();
  if (mo.fail_after < 0) mo.fail_code = 0;
  if (kind == Move::kCount && count == 0) Stop(mo, kMvrOk);
  // Lets a move end within the same access when no time is needed: at rate 0, or when a count move
  // starts on the configured switch it heads for.
  AdvanceMotor(mo, mo.start);
}

// Code 0 leaves the present error as it is, rather than clearing it.
void MvrController::Stop(Motor& mo, uint8_t code) {
  mo.move = Move::kNone;
  mo.fail_after = -1;
  if (code) mo.error = code;
}

void MvrController::Advance() {
  const double now = clock_();
  for (Motor& mo : motors_)
    if (mo.move != Move::kNone) AdvanceMotor(mo, now);
}

// Works out the steps due since the last access, finds the nearest event and goes no further than
// that. Steps are counted from the start of the move, so frequent polling loses no fractions: at
// 1000 steps per second, 2.5 ms gives 2 steps, and at 3.5 ms the total is 3, so one more is due.
void MvrController::AdvanceMotor(Motor& mo, double now) {
  if (mo.move == Move::kNone) return;
  int64_t due = kInstantSteps;
  if (rate_ > 0) {
    const double total = std::floor((now - mo.start) * rate_);
    due = total >= static_cast<double>(kInstantSteps) ? kInstantSteps
                                                      : static_cast<int64_t>(total) - mo.done;
    if (due < 0) due = 0;
  }

  // Steps to the next event, and what happens there.
  enum class Event { kNone, kDone, kLimit, kFail };
  int64_t to_event = INT64_MAX;
  Event event = Event::kNone;
  if (mo.move == Move::kCount) {
    to_event = mo.remaining;
    event = Event::kDone;
  }
  const bool down = mo.dir < 0;
  const bool watched = (mo.reg[1] & (down ? 0x10 : 0x40)) != 0;
  const std::optional<int64_t>& sw = down ? mo.lower : mo.upper;
  if (mo.move == Move::kCount || mo.move == Move::kToLimit) {
    // Without a physical switch, or with one not configured, nothing is found here. A move to a
    // limit then runs on until cancelled or failed.
    if (watched && sw) {
      const int64_t dist = std::max<int64_t>(0, down ? mo.position - *sw : *sw - mo.position);
      if (mo.move == Move::kToLimit) {
        to_event = dist;
        // Reaching the switch is success for this kind of move but an error for a count move. The
        // strict comparison lets a count that ends exactly on the switch finish normally: from 0
        // with the lower switch at -1000, 1000 steps down succeed, 1200 stop at -1000 with
        // kMvrLimitReached.
        event = Event::kDone;
      } else if (dist < to_event) {
        to_event = dist;
        event = Event::kLimit;
      }
    }
  } else {  // off a switch: until it opens
    // The goal is one step past the closing position: with the upper switch at 1000, a motor at
    // 1000 moves to 999. If the switch is absent or already open, the move ends after 0 steps.
    const std::optional<int64_t>& from = down ? mo.upper : mo.lower;
    int64_t dist = 0;
    if (from)
      dist = std::max<int64_t>(0, down ? mo.position - (*from - 1) : (*from + 1) - mo.position);
    to_event = dist;
    event = Event::kDone;
  }
  if (mo.fail_after >= 0 && mo.fail_after - mo.done < to_event) {
    to_event = std::max<int64_t>(0, mo.fail_after - mo.done);
    event = Event::kFail;
  }

  // However late the access comes, the motor lands on the event position and does not overshoot.
  if (event != Event::kNone && due >= to_event) {
    mo.position += mo.dir * to_event;
    mo.done += to_event;
    if (mo.move == Move::kCount) mo.remaining -= to_event;
    switch (event) {
      case Event::kDone:
        Stop(mo, kMvrOk);
        break;
      case Event::kLimit:
        Stop(mo, kMvrLimitReached);
        break;
      case Event::kFail:
        Stop(mo, mo.fail_code);
        break;
      case Event::kNone:
        break;
    }
    return;
  }
  mo.position += mo.dir * due;
  mo.done += due;
  if (mo.move == Move::kCount) mo.remaining -= due;
}

// ---- Cards on the fake bus ------------------------------------------------------------

namespace {

class MvrCardModel;

// The cards by name. Cards may be destroyed during exit, after the static
// objects of this file (a bus held by a static of the program), so the
// table and its lock are never destroyed.
// They live in static storage and are constructed in place, so they hold no
// memory of their own once the last card has gone (the module holding them
// may be unloaded before the process ends).
template <typename T>
T& NeverDestroyed() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* object = new (storage) T;
  return *object;
}
std::mutex& CardsMutex() { return NeverDestroyed<std::mutex>(); }
// Holds borrowed pointers; callers take CardsMutex() first.
std::map<std::string, MvrCardModel*>& Cards() {
  return NeverDestroyed<std::map<std::string, MvrCardModel*>>();
}

// Text is read with base 0, so "0x10" is 16 and "010" is 8; text that is no number gives 0, not
// the default. Negative integers wrap, and callers then narrow the result.
uint64_t NumberOption(const nlohmann::json& o, const char* key, uint64_t dflt) {
  if (!o.is_object() || !o.contains(key)) return dflt;
  const nlohmann::json& v = o[key];
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_float()) return static_cast<uint64_t>(v.get<double>());
  if (v.is_string()) return std::strtoull(v.get<std::string>().c_str(), nullptr, 0);
  return dflt;
}

// No value is kept apart from 0, because 0 is a real switch position.
std::optional<int64_t> SignedOption(const nlohmann::json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return std::nullopt;
  const nlohmann::json& v = o[key];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) return std::strtoll(v.get<std::string>().c_str(), nullptr, 0);
  return std::nullopt;
}

class MvrCardModel final : public kit::CardModel, public MvrCard {
 public:
  // The clock refers to the host, which therefore must outlive the model.
  MvrCardModel(kit::CardHost& host, bool pci)
      : host_(host), controller_([&host] { return host.Now(); }) {
    const nlohmann::json& o = host.Options();
    space_ = pci ? static_cast<uint32_t>(NumberOption(o, "space", 2)) : kit::kIsaSpace;
    data_offset_ = pci ? 8 : 2;
    controller_.SetId(static_cast<uint16_t>(NumberOption(o, "id", 2)));
    controller_.SetBusyReads(static_cast<unsigned>(NumberOption(o, "busy_reads", 1)));
    if (o.is_object() && o.contains("stuck_busy") && o["stuck_busy"].is_boolean())
      controller_.SetStuckBusy(o["stuck_busy"].get<bool>());
    if (o.is_object() && o.contains("validation") && o["validation"].is_string()) {
      const std::string v = o["validation"].get<std::string>();
      controller_.SetValidation(v == "off"    ? MvrValidation::kOff
                                : v == "move" ? MvrValidation::kAtMove
                                              : MvrValidation::kEachByte);
    }
    if (o.is_object() && o.contains("steps_per_second") && o["steps_per_second"].is_number())
      controller_.SetStepsPerSecond(o["steps_per_second"].get<double>());
    if (o.is_object() && o.contains("motors") && o["motors"].is_array()) {
      for (size_t m = 0; m < 2 && m < o["motors"].size(); ++m) {
        const nlohmann::json& mj = o["motors"][m];
        MvrMotorSetup setup;
        setup.position = SignedOption(mj, "position").value_or(0);
        setup.lower_switch = SignedOption(mj, "lower_switch");
        setup.upper_switch = SignedOption(mj, "upper_switch");
        controller_.SetupMotor(static_cast<int>(m), setup);
      }
    }
    if (auto* card = dynamic_cast<kit::FakeCard*>(&host)) {
      if (pci) {
        if (space_ < card->Spaces().size())
          base_ = static_cast<uint32_t>(card->Spaces()[space_].addr);
      } else if (!card->IsaWindows().empty()) {
        base_ = card->IsaWindows()[0].base;
      }
    }
    std::lock_guard<std::mutex> lock(CardsMutex());
    // Entered last, when the controller is fully set up. A second card of the same name replaces
    // the entry.
    Cards()[host.CardName()] = this;
  }

  ~MvrCardModel() override {
    std::lock_guard<std::mutex> lock(CardsMutex());
    auto it = Cards().find(host_.CardName());
    // Checks the pointer so that an old card does not remove a newer one of the same name.
    if (it != Cards().end() && it->second == this) Cards().erase(it);
  }

  bool Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) override {
    if (space != space_) return false;
    uint16_t v = 0;
    if (offset == 0) {
      v = controller_.ReadId();
    } else if (offset == data_offset_) {
      v = controller_.ReadData();
    } else {
      return false;
    }
    *value = width == 1 ? (v & 0xFFu) : v;
    return true;
  }

  bool Write(uint32_t space, uint64_t offset, unsigned /*width*/, uint64_t value) override {
    if (space != space_) return false;
    if (offset != 0 && offset != data_offset_) return false;
    MvrWord w;
    w.port = static_cast<uint32_t>(base_ + offset);
    w.value = static_cast<uint16_t>(value);
    if (offset == data_offset_) {
      // Must be asked before WriteData(), which makes the controller busy itself. Refused words
      // are logged too, as are writes to the identification port, which have no other effect.
      w.while_busy = (controller_.Status() & kBusy) != 0;
      controller_.WriteData(w.value);
    }
    log_.push_back(w);
    return true;
  }

  MvrController& Controller() override { return controller_; }
  const std::vector<MvrWord>& Log() const override { return log_; }
  void ClearLog() override { log_.clear(); }
  uint32_t IdPort() const override { return base_; }
  uint32_t DataPort() const override { return base_ + data_offset_; }

 private:
  kit::CardHost& host_;
  MvrController controller_;
  uint32_t space_ = 0;
  uint32_t data_offset_ = 2;
  uint32_t base_ = 0;
  std::vector<MvrWord> log_;
};

std::unique_ptr<kit::CardModel> MakeIsa(kit::CardHost& host) {
  return std::make_unique<MvrCardModel>(host, false);
}
std::unique_ptr<kit::CardModel> MakePci(kit::CardHost& host) {
  return std::make_unique<MvrCardModel>(host, true);
}

}  // namespace

void RegisterMvrModels() {
  kit::RegisterCardModel("mvr240", &MakeIsa);
  kit::RegisterCardModel("mvr340", &MakePci);
}

// The lock covers the lookup alone; the pointer is good as long as the card lives.
MvrCard* FindMvrCard(const std::string& card_name) {
  std::lock_guard<std::mutex> lock(CardsMutex());
  auto it = Cards().find(card_name);
  return it == Cards().end() ? nullptr : it->second;
}

}  // namespace qv::fakes
