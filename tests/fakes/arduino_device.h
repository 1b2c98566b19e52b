// The laser unit's Arduino board: its serial protocol served by an engine
// that the fake serial backend drives in-process (board model "laser_unit" of
// the QV_FAKE_FTDI description, synchronous, on the fake clock) or that sits
// at the master side of a pseudo-terminal (the real termios path). Keys of
// the description in platform/serial/README.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial_model.h"

namespace qv::fakes {

constexpr int kArduinoEepromSize = 512;

struct ArduinoBoardDesc {
  std::string ident = "QV laser unit FXR4 V1.0";
  uint8_t unit_id = 0x01;
  std::vector<uint8_t> eeprom = std::vector<uint8_t>(kArduinoEepromSize, 0xFF);
  // Fault name -> how many times it strikes (-1: always).
  std::map<std::string, int> faults;
  // Fault name -> how many occasions it lets pass first.
  std::map<std::string, int> fault_skips;
};

// The board's side of the protocol. Every byte is echoed before it acts;
// frames (0x55, command, [value], sum) are answered with a six-byte state
// record; commands with parameters wait for their block (state 1), an
// accepted block gives state 2, and 'S' then starts the data phase.
//
// Faults: "lost_echo" (the byte is lost on the way: no echo, no action),
// "wrong_echo", "late_echo" (3 s late), "bad_sum" (record sum), "state0"
// (a parameter block is never accepted), "count_above" (an EEPROM read
// announces one byte more than asked), "short" (one byte less, announced
// and sent), "incomplete" (half of the EEPROM data only), "no_ready",
// "error_byte" (records carry error 0x03), "no_answer" (nothing at all comes
// back).
class ArduinoPeer {
 public:
  using Out = serial::LineByte;
  struct Write {
    double at;
    char cmd;  // 'P' register, 'A' DAC channel, 'D' EEPROM
    int number;
    unsigned value;
  };

  explicit ArduinoPeer(ArduinoBoardDesc desc);

  // A byte from the host at time now; appends what the board sends.
  void Receive(uint8_t byte, double now, std::vector<Out>* out);

  // The fault strikes count times (-1: always; 0 clears it) after letting
  // skip occasions pass.
  void SetFault(const std::string& name, int count = -1, int skip = 0);
  void ClearFaults();

  int state() const { return state_; }
  const ArduinoBoardDesc& desc() const { return desc_; }
  std::vector<uint8_t>& eeprom() { return desc_.eeprom; }
  const std::vector<Write>& writes() const { return writes_; }
  // Register value last written, -1 when none.
  int Register(int reg) const;
  int Dac(int chan) const;
  // Bytes outside the protocol (a host whose line echoes shows here).
  int refused() const { return refused_; }
  // Every frame seen, as the host sent it (echo-level bytes, in order).
  const std::vector<uint8_t>& received() const { return received_; }

 private:
  enum class Phase { kIdle, kCmd, kStateValue, kSum, kBlock };
  bool Strike(const char* name);
  void Send(std::vector<Out>* out, uint8_t b, double at);
  void Record(std::vector<Out>* out, double at);
  void Frame(double now, std::vector<Out>* out);
  void DataPhase(double now, std::vector<Out>* out);
  void Reply(std::vector<Out>* out, double at, unsigned count, const char* text);
  int BlockLength() const;

  ArduinoBoardDesc desc_;
  int state_ = 0;
  uint8_t last_cmd_ = 0;
  uint8_t err_ = 0;
  Phase phase_ = Phase::kIdle;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> block_;
  uint8_t block_cmd_ = 0;
  std::vector<Write> writes_;
  int refused_ = 0;
  std::vector<uint8_t> received_;
};

// The model of a board of the fake serial backend: the engine, with its
// EEPROM kept in the backend's state file for every process.
class ArduinoBoard final : public serial::BoardModel {
 public:
  ArduinoBoard(serial::BoardModelHost& host, ArduinoBoardDesc desc)
      : host_(host), peer_(std::move(desc)) {}
  void Receive(uint8_t byte, double now, std::vector<serial::LineByte>* out) override;
  void Reload() override;
  ArduinoPeer& peer() { return peer_; }

 private:
  serial::BoardModelHost& host_;
  ArduinoPeer peer_;
  size_t eeprom_writes_ = 0;
};

// The board's keys of a description ("ident", "unit_id", "eeprom",
// "faults") into *desc; false with a text when refused.
bool ParseArduinoBoard(const nlohmann::json& board, ArduinoBoardDesc* desc, std::string* error);

// Registers "laser_unit".
void RegisterArduinoModels();

// A board at the master side of a new pseudo-terminal, answering in a thread
// on the real clock until it is destroyed.
class PtyArduinoPeer {
 public:
  explicit PtyArduinoPeer(ArduinoBoardDesc desc);
  ~PtyArduinoPeer();
  PtyArduinoPeer(const PtyArduinoPeer&) = delete;
  PtyArduinoPeer& operator=(const PtyArduinoPeer&) = delete;
  bool ok() const { return master_ >= 0; }
  const std::string& slave_path() const { return slave_; }
  // Runs f with the engine while the thread waits.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(peer_);
  }

 private:
  void Run();
  ArduinoPeer peer_;
  std::mutex mutex_;
  int master_ = -1;
  std::string slave_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qv::fakes
