// Device models of the fake FTDI backend: the MPSSE engine of an FT232H
// with an I2C bus derived from its pins, the slaves of the USB
// detector-control module and the KJD device on that bus ("mpsse_i2c"), and a
// scripted device for byte-level conversations ("scripted").
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ftdi/ftdi_model.h"

namespace qv::fakes {

using ftdi::FakeModel;
using ftdi::FakeStore;

// ---- I2C ------------------------------------------------------------------------------

class I2cSlave {
 public:
  virtual ~I2cSlave() = default;
  // An address byte for this slave (7-bit address, read or write); false = NACK.
  virtual bool Address(uint8_t addr, bool read) = 0;
  virtual bool WriteByte(uint8_t byte) = 0;  // false = NACK
  virtual uint8_t ReadByte() = 0;
  virtual void Stop() {}
};

// One transaction as the bus saw it, for tests.
struct I2cRecord {
  double time = 0;
  uint8_t addr = 0;
  bool read = false;
  bool acked = false;          // the address was acknowledged
  std::vector<uint8_t> bytes;  // data bytes written or read
  bool stopped = false;        // ended by a stop (not a repeated start or nothing)
};

// The I2C bus on the low-byte pins: SCL bit 0, SDA out bit 1, SDA in bit 2.
class I2cBus {
 public:
  void Attach(uint8_t addr, I2cSlave* slave) { slaves_[addr] = slave; }
  // The master's lines after a pin change or a clock edge.
  void Lines(bool scl, bool sda, bool master_drives_sda);
  bool Sda() const { return master_sda_ && slave_sda_; }
  bool Scl() const { return scl_; }
  const std::vector<I2cRecord>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Times the master drove SDA while a slave owned it (acknowledge or read slots).
  int Contentions() const { return contentions_; }
  std::function<double()> now = [] { return 0.0; };

 private:
  enum class State { kIdle, kAddress, kWrite, kRead, kIgnore };
  void RisingEdge(bool master_drives);
  void FallingEdge();
  std::map<uint8_t, I2cSlave*> slaves_;
  bool scl_ = true, master_sda_ = true, slave_sda_ = true;
  State state_ = State::kIdle;
  int bit_ = 0;
  uint8_t shift_ = 0;
  bool read_ = false;
  bool got_byte_ = false;
  bool slave_slot_ = false;
  bool master_ack_ = false;
  I2cSlave* slave_ = nullptr;
  uint8_t out_ = 0xFF;
  int contentions_ = 0;
  std::vector<I2cRecord> log_;
};

// Four (kind 5) or two (kind 6) 16-bit ports at 0x24.., a DAC at 0x54 (kind
// 5) and a 512-byte EEPROM at 0x50/0x51, with latches and EEPROM kept in the store.
class GrtSlaves {
 public:
  GrtSlaves(int kind, FakeStore& store, std::function<double()> now, bool refuse_page_cross);
  ~GrtSlaves();
  void AttachTo(I2cBus& bus);
  uint16_t Latch(int port);
  void SetInputs(int port, uint16_t inputs);
  uint16_t DacInput(int ch) const { return dac_in_[ch & 15]; }
  uint16_t DacOutput(int ch) const { return dac_out_[ch & 15]; }
  std::vector<uint8_t> Eeprom();
  void SetEeprom(const std::vector<uint8_t>& bytes);
  int PageCrossings() const { return page_crossings_; }

 private:
  class Port;
  class Dac;
  class Eep;
  friend class Port;
  void LatchChanged(int port, uint16_t old_value, uint16_t value);
  int kind_;
  FakeStore& store_;
  std::function<double()> now_;
  std::vector<std::unique_ptr<I2cSlave>> parts_;
  uint16_t inputs_[4] = {};
  uint16_t dac_in_[16] = {};
  uint16_t dac_out_[16] = {};
  int page_crossings_ = 0;
  bool refuse_page_cross_;
};

// ---- MPSSE ----------------------------------------------------------------------------

// The MPSSE engine: commands are honoured only after bit mode 0 and then 2;
// bytes before that are counted in Refused() and not answered.
class MpsseModel final : public FakeModel {
 public:
  // answer_on_flush: answers wait for 0x87 (send immediate); else at once.
  MpsseModel(bool answer_on_flush, std::function<double()> now);
  void Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>& answer) override;
  void SetBitMode(uint8_t mask, uint8_t mode) override;
  uint8_t Pins() override { return LowPins(); }
  void Reset() override;
  I2cBus& Bus() { return bus_; }
  // The slaves on the bus, kept with the engine (null: a bare bus).
  void Attach(std::unique_ptr<GrtSlaves> slaves) {
    slaves_ = std::move(slaves);
    slaves_->AttachTo(bus_);
  }
  GrtSlaves* Slaves() { return slaves_.get(); }
  bool Enabled() const { return enabled_; }
  size_t Refused() const { return refused_; }
  uint8_t HighValue() const { return high_value_; }
  uint8_t HighDirection() const { return high_dir_; }
  uint16_t Divisor() const { return divisor_; }
  bool Loopback() const { return loopback_; }

 private:
  uint8_t LowPins() const;
  void ApplyLow();
  // Runs complete commands of pending_; returns false when one needs more bytes.
  bool Step(std::deque<uint8_t>& out);
  void ClockBit(bool out_bit, bool* in_bit);
  std::deque<uint8_t> pending_;
  std::deque<uint8_t> held_;  // answers waiting for 0x87
  bool answer_on_flush_;
  bool reset_seen_ = false;
  bool enabled_ = false;
  size_t refused_ = 0;
  uint8_t low_value_ = 0, low_dir_ = 0, high_value_ = 0, high_dir_ = 0;
  uint16_t divisor_ = 0;
  bool loopback_ = false;
  I2cBus bus_;
  std::unique_ptr<GrtSlaves> slaves_;
};

// ---- Scripted device ------------------------------------------------------------------

// A conversation: each step waits for its expected bytes (hex text, may be
// empty) and then answers, stays silent, answers short, or disappears.
struct ScriptStep {
  std::vector<uint8_t> expect;
  std::vector<uint8_t> answer;
  bool silent = false;     // no answer (the host's read times out)
  long short_bytes = -1;   // only this many bytes of the answer
  bool disappear = false;  // the device goes away when the step is reached
};

class ScriptedModel final : public FakeModel {
 public:
  explicit ScriptedModel(std::vector<ScriptStep> steps) : steps_(std::move(steps)) {}
  void Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>& answer) override;
  bool Present() override { return !gone_; }
  uint8_t Pins() override { return pins_; }
  void SetPins(uint8_t pins) { pins_ = pins; }
  size_t StepsDone() const { return next_; }
  bool Finished() const { return next_ == steps_.size(); }
  // "step 2: expected 01 02, got 01 03" for every write that did not match.
  const std::vector<std::string>& Mismatches() const { return mismatches_; }

 private:
  void Advance(std::deque<uint8_t>& answer);
  std::vector<ScriptStep> steps_;
  size_t next_ = 0;
  std::vector<uint8_t> got_;
  std::vector<std::string> mismatches_;
  bool gone_ = false;
  uint8_t pins_ = 0xFF;
};

// Registers "mpsse_i2c" (the engine with the detector module's slaves on its
// bus) and "scripted".
void RegisterFtdiI2cModels();

}  // namespace qv::fakes
