// Device models of the fake FTDI backend: the sync-delay and input-switch
// unit on a UM232H in bit-bang mode ("sync_delay"), and a board that takes
// XOR-checked command strings ("command_board"). Both decode the switching
// pulses of the unit's elements: a line held high for 20 ms (suite time)
// switches its element.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/ftdi/ftdi_model.h"

namespace qv::fakes {

using ftdi::FakeModel;

// Elements 1..6 (delay steps 0.5 .. 16) and 8 (input switch); on/off by index.
struct UnitElements {
  std::array<bool, 9> on{};  // index = element number; 0 and 7 unused
  int switches = 0;          // pulses that switched an element
};

// Bit-bang byte: bit 7 picks port 0 (switch-on lines) or port 1 (switch-off
// lines), bits 0..6 the lines; lines 0, 1, 2, 5, 4, 3 switch elements 1..6,
// line 6 the input switch. stuck_low: lines that read back 0 (a read-back fault).
class SyncDelayUnit final : public FakeModel {
 public:
  SyncDelayUnit(std::function<double()> now, uint8_t stuck_low)
      : now_(std::move(now)), stuck_low_(stuck_low) {}
  void Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>& answer) override;
  uint8_t Pins() override;
  const UnitElements& Elements() const { return elements_; }
  // Every byte written, with its suite time.
  const std::vector<std::pair<double, uint8_t>>& Log() const { return log_; }

 private:
  std::function<double()> now_;
  uint8_t stuck_low_;
  uint8_t last_ = 0;
  std::array<double, 7> since_{};
  UnitElements elements_;
  std::vector<std::pair<double, uint8_t>> log_;
};

// Frames: n, n payload bytes, XOR of the n + 1 bytes before. Answers 0x55
// (then the data the command returns) or 0xAA for a bad XOR or an unknown
// command; silent: never answers. Commands: 0xA7 board id (5 bytes); 0x55,
// 0x57 .. 0x5D read port 0..4; 0x56 .. 0x5E write port 0..4; 0xA5 line code:
// read a line; 0xA6 line code, value: write a line (code (port + 10) * 16 + line).
// The unit's element lines (off / on): element 1 port 4 lines 0/1, 2: 4 2/3,
// 3: 4 4/5, 4: 1 2/3, 5: 1 0/1, 6: 4 6/7, input switch: 2 0/1.
class CommandBoard final : public FakeModel {
 public:
  CommandBoard(std::function<double()> now, std::string board_id, bool silent)
      : now_(std::move(now)), board_id_(std::move(board_id)), silent_(silent) {}
  void Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>& answer) override;
  uint8_t Port(int n) const { return ports_[n % 5]; }
  void SetPort(int n, uint8_t v) { ports_[n % 5] = v; }
  void SetSilent(bool silent) { silent_ = silent; }
  const UnitElements& Elements() const { return elements_; }
  int Refused() const { return refused_; }

 private:
  void Execute(const std::vector<uint8_t>& payload, std::deque<uint8_t>& answer);
  void PortChanged(int port, uint8_t old_value, uint8_t value);
  std::function<double()> now_;
  std::string board_id_;
  bool silent_;
  std::vector<uint8_t> frame_;
  std::array<uint8_t, 5> ports_{};
  std::array<std::array<double, 8>, 5> since_{};
  UnitElements elements_;
  int refused_ = 0;
};

// Registers "sync_delay" and "command_board".
void RegisterFtdiUnitModels();

}  // namespace qv::fakes
