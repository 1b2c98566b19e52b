/*
 * Simulates a serial unit byte by byte, with faults that tests can switch on by name. An accepted
 * byte is echoed and fed to a phase machine that collects a command frame or a data block, each
 * closed by a checksum. A valid frame is answered with a status record and may open a block; a
 * valid block sets state 2, and a following 'S' then carries out the stored command on the EEPROM
 * or the write log. The board class at the end connects this engine to the fake serial backend and
 * keeps the EEPROM between sessions.
 */
#include "tests/fakes/arduino_device.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/ftdi/ftdi_model.h"

namespace qv::fakes {

using nlohmann::json;

// ---- The protocol engine -------------------------------------------------------------

ArduinoPeer::ArduinoPeer(ArduinoBoardDesc desc) : desc_(std::move(desc)) {
  desc_.eeprom.resize(kArduinoEepromSize, 0xFF);
}

// A positive count strikes that many times, a negative one until it is removed, and 0 removes the
// fault. The first skip occasions pass unharmed.
void ArduinoPeer::SetFault(const std::string& name, int count, int skip) {
  if (count == 0) {
    desc_.faults.erase(name);
    desc_.fault_skips.erase(name);
    return;
  }
  desc_.faults[name] = count;
  if (skip > 0)
    desc_.fault_skips[name] = skip;
  else
    desc_.fault_skips.erase(name);
}

void ArduinoPeer::ClearFaults() {
  desc_.faults.clear();
  desc_.fault_skips.clear();
}

bool ArduinoPeer::Strike(const char* name) {
  // Each call uses up one occasion. With skip 2 and count 1 the first two calls return false, the
  // third returns true and removes the fault.
  auto it = desc_.faults.find(name);
  if (it == desc_.faults.end()) return false;
  auto skip = desc_.fault_skips.find(name);
  if (skip != desc_.fault_skips.end()) {
    if (--skip->second <= 0) desc_.fault_skips.erase(skip);
    return false;
  }
  if (it->second > 0 && --it->second == 0) desc_.faults.erase(it);
  return true;
}

int ArduinoPeer::Register(int reg) const {
  for (auto it = writes_.rbegin(); it != writes_.rend(); ++it)
    if (it->cmd == 'P' && it->number == reg) return static_cast<int>(it->value);
  return -1;
}

int ArduinoPeer::Dac(int chan) const {
  for (auto it = writes_.rbegin(); it != writes_.rend(); ++it)
    if (it->cmd == 'A' && it->number == chan) return static_cast<int>(it->value);
  return -1;
}

void ArduinoPeer::Send(std::vector<Out>* out, uint8_t b, double at) { out->push_back(Out{b, at}); }

void ArduinoPeer::Record(std::vector<Out>* out, double at) {
  uint8_t r[6] = {desc_.unit_id, static_cast<uint8_t>(state_), 0x00, last_cmd_, err_, 0};
  uint8_t sum = 0;
  for (int i = 0; i < 5; ++i) sum = static_cast<uint8_t>(sum + r[i]);
  // The last byte brings the sum of all six to 0x55 modulo 256: if the first five add up to 0x51,
  // it is 0x04.
  r[5] = static_cast<uint8_t>(0x55 - sum);
  if (Strike("bad_sum")) r[5] = static_cast<uint8_t>(r[5] ^ 0x01);
  for (uint8_t b : r) Send(out, b, at);
}

void ArduinoPeer::Reply(std::vector<Out>* out, double at, unsigned count, const char* text) {
  Send(out, static_cast<uint8_t>(count & 0xFF), at);
  Send(out, static_cast<uint8_t>((count >> 8) & 0xFF), at);
  for (const char* p = text; *p; ++p) Send(out, static_cast<uint8_t>(*p), at);
}

int ArduinoPeer::BlockLength() const {
  switch (block_cmd_) {
    case 'E':
      return 4;
    case 'P':
    case 'A':
      return 3;
    case 'D': {
      // The length of a 'D' block stands in its own header, so the four header bytes are awaited
      // first. The size is capped, or a wrong one could keep the block open for up to 65535 bytes.
      if (block_.size() < 4) return 4;
      const int size = block_[2] | (block_[3] << 8);
      return 4 + std::min(size, kArduinoEepromSize);
    }
    default:
      return 0;
  }
}

void ArduinoPeer::Frame(double now, std::vector<Out>* out) {
  uint8_t sum = 0;
  // The leading 0x55 is part of the sum, so the other bytes must add up to 0 modulo 256: 0x55 0x11
  // 0xEF is valid.
  for (uint8_t b : frame_) sum = static_cast<uint8_t>(sum + b);
  phase_ = Phase::kIdle;
  if (sum != 0x55) {
    err_ = 0x01;
    Record(out, now);
    return;
  }
  const uint8_t cmd = frame_[1];
  // A status query leaves last_cmd_ and err_ alone, so it reports the outcome of the command
  // before it.
  if (cmd == 0x11) {
    Record(out, now);
    return;
  }
  if (cmd == 0x22) {
    state_ = frame_[2] & 0x0F;
    err_ = 0;
    // State 1 reopens the block phase for the last block command, so a block with a bad checksum
    // can be sent again without a new command frame.
    if (state_ == 1 && block_cmd_ != 0) {
      block_.clear();
      phase_ = Phase::kBlock;
    }
    Record(out, now);
    return;
  }
  last_cmd_ = cmd;
  err_ = Strike("error_byte") ? 0x03 : 0x00;
  if (cmd == 'E' || cmd == 'D' || cmd == 'P' || cmd == 'A') {
    block_cmd_ = cmd;
    block_.clear();
    if (err_ == 0) {
      state_ = 1;
      phase_ = Phase::kBlock;
    }
    Record(out, now);
    return;
  }
  if (cmd == 'I') {
    Record(out, now);
    if (err_ == 0)
      for (char c : desc_.ident) Send(out, static_cast<uint8_t>(c), now);
    return;
  }
  err_ = 0x02;  // unknown command
  Record(out, now);
}

void ArduinoPeer::DataPhase(double now, std::vector<Out>* out) {
  // 'S' acts only after a good block. State 0 is set at once, so a second 'S' finds nothing to do.
  if (state_ != 2) return;
  state_ = 0;
  err_ = 0;
  // The same bytes are read in two layouts, low byte first: number and 16-bit value for 'P' and
  // 'A', address and size for 'E' and 'D'.
  const int b0 = block_.size() > 0 ? block_[0] : 0;
  const int w1 = block_.size() > 2 ? (block_[1] | (block_[2] << 8)) : 0;
  const int adr = block_.size() > 1 ? (block_[0] | (block_[1] << 8)) : 0;
  const int size = block_.size() > 3 ? (block_[2] | (block_[3] << 8)) : 0;
  switch (block_cmd_) {
    case 'E': {
      // Reading stops at the end of the EEPROM: with 512 bytes, address 500 and size 20 give 12
      // bytes.
      int n = adr < kArduinoEepromSize ? std::min(size, kArduinoEepromSize - adr) : 0;
      if (n > 0 && Strike("short")) --n;
      // The announced count and the bytes sent are spoiled separately: count_above changes only
      // the number, incomplete sends only half of the data.
      const unsigned announce =
          Strike("count_above") ? static_cast<unsigned>(size + 1) : static_cast<unsigned>(n);
      Send(out, static_cast<uint8_t>(announce & 0xFF), now);
      Send(out, static_cast<uint8_t>(announce >> 8), now);
      const int sent = Strike("incomplete") ? n / 2 : n;
      for (int i = 0; i < sent; ++i) Send(out, desc_.eeprom[static_cast<size_t>(adr + i)], now);
      break;
    }
    case 'D': {
      int n = 0;
      for (int i = 0; i < size && 4 + i < static_cast<int>(block_.size()); ++i) {
        if (adr + i >= kArduinoEepromSize) break;
        desc_.eeprom[static_cast<size_t>(adr + i)] = block_[static_cast<size_t>(4 + i)];
        ++n;
      }
      writes_.push_back(Write{now, 'D', adr, static_cast<unsigned>(n)});
      Reply(out, now, static_cast<unsigned>(n), Strike("no_ready") ? "busy!" : "ready");
      break;
    }
    case 'P':
    case 'A':
      writes_.push_back(Write{now, static_cast<char>(block_cmd_), b0, static_cast<unsigned>(w1)});
      Reply(out, now, 0, Strike("no_ready") ? "busy!" : "ready");
      break;
    default:
      break;
  }
}

void ArduinoPeer::Receive(uint8_t byte, double now, std::vector<Out>* out) {
  received_.push_back(byte);
  if (desc_.faults.count("no_answer") && Strike("no_answer")) return;
  if (phase_ == Phase::kIdle && byte != 0x55 && byte != 'S') {
    ++refused_;
    return;
  }
  // A lost echo also loses the byte, as the phase does not advance. A wrong echo spoils only the
  // answer, and the true byte is processed.
  if (Strike("lost_echo")) return;
  uint8_t echo = byte;
  if (Strike("wrong_echo")) echo = static_cast<uint8_t>(byte ^ 0x5A);
  const double at = Strike("late_echo") ? now + 3.0 : now;
  Send(out, echo, at);
  switch (phase_) {
    case Phase::kIdle:
      if (byte == 0x55) {
        frame_.assign(1, byte);
        phase_ = Phase::kCmd;
      } else {
        DataPhase(at, out);
      }
      break;
    case Phase::kCmd:
      frame_.push_back(byte);
      phase_ = byte == 0x22 ? Phase::kStateValue : Phase::kSum;
      break;
    case Phase::kStateValue:
      frame_.push_back(byte);
      phase_ = Phase::kSum;
      break;
    case Phase::kSum:
      frame_.push_back(byte);
      Frame(at, out);
      break;
    case Phase::kBlock: {
      block_.push_back(byte);
      const int len = BlockLength();
      // One more than the length, for the checksum, which is removed again so that DataPhase sees
      // only the contents.
      if (static_cast<int>(block_.size()) == len + 1) {
        uint8_t sum = 0;
        for (uint8_t b : block_) sum = static_cast<uint8_t>(sum + b);
        block_.pop_back();  // the checksum
        phase_ = Phase::kIdle;
        if (sum != 0x55) {
          err_ = 0x04;
          state_ = 1;
        } else if (Strike("state0")) {
          state_ = 0;
        } else {
          err_ = 0;
          state_ = 2;
        }
      }
      break;
    }
  }
}

// ---- The description -----------------------------------------------------------------

bool ParseArduinoBoard(const json& j, ArduinoBoardDesc* d, std::string* error) {
  // Missing keys keep the values already in *d. The first bad one ends the reading with the
  // earlier ones already stored, so a caller must drop *d on false.
  if (j.contains("ident")) {
    if (!j["ident"].is_string() || j["ident"].get<std::string>().size() > 200) {
      *error = "\"ident\" must be a text of at most 200 characters";
      return false;
    }
    d->ident = j["ident"].get<std::string>();
  }
  if (j.contains("unit_id")) {
    if (!j["unit_id"].is_number_integer() || j["unit_id"].get<int>() < 0 ||
        j["unit_id"].get<int>() > 255) {
      *error = "\"unit_id\" must be 0..255";
      return false;
    }
    d->unit_id = static_cast<uint8_t>(j["unit_id"].get<int>());
  }
  if (j.contains("eeprom")) {
    std::vector<uint8_t> bytes;
    if (!j["eeprom"].is_string() || !ftdi::ParseHex(j["eeprom"].get<std::string>(), &bytes) ||
        bytes.size() > kArduinoEepromSize) {
      *error = "\"eeprom\" must be hex text of at most 512 bytes";
      return false;
    }
    // This writes over the start of the existing contents without enlarging them; the bytes after
    // it stay as they were.
    std::copy(bytes.begin(), bytes.end(), d->eeprom.begin());
  }
  if (j.contains("faults")) {
    if (!j["faults"].is_object()) {
      *error = "\"faults\" must be an object";
      return false;
    }
    for (const auto& [name, v] : j["faults"].items()) {
      if (!v.is_number_integer()) {
        *error = "a fault's count must be a number";
        return false;
      }
      d->faults[name] = v.get<int>();
    }
  }
  return true;
}

// ---- The board of the fake serial backend ---------------------------------------------

void ArduinoBoard::Receive(uint8_t byte, double now, std::vector<serial::LineByte>* out) {
  peer_.Receive(byte, now, out);
  // The EEPROM is stored only when the number of logged 'D' writes has changed, not for each byte
  // received.
  size_t n = 0;
  for (const auto& w : peer_.writes())
    if (w.cmd == 'D') ++n;
  if (n == eeprom_writes_) return;
  eeprom_writes_ = n;
  host_.StoreBlob("eeprom", peer_.eeprom());
}

void ArduinoBoard::Reload() {
  std::vector<uint8_t> bytes = host_.LoadBlob("eeprom");
  // A blob of any other size, an empty one included, is ignored and the present contents stay.
  if (bytes.size() == kArduinoEepromSize) peer_.eeprom() = std::move(bytes);
}

namespace {

std::unique_ptr<serial::BoardModel> MakeLaserUnit(serial::BoardModelHost& host,
                                                  std::string* error) {
  ArduinoBoardDesc desc;
  if (!ParseArduinoBoard(host.Options(), &desc, error)) return nullptr;
  return std::make_unique<ArduinoBoard>(host, std::move(desc));
}

}  // namespace

void RegisterArduinoModels() { serial::RegisterBoardModel("laser_unit", &MakeLaserUnit); }

}  // namespace qv::fakes
