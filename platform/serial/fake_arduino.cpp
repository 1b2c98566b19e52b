/*
 * Simulates Arduino boards on a serial line, down to faults injected by name. The protocol engine
 * takes the host's bytes one at a time in Receive(), echoes them, walks through a framed command,
 * a data block and an execute byte, and appends answers stamped with the time they fall due. Two
 * carriers drive it: an in-process backend, whose ports queue those answers in a Board, and a
 * thread that serves a pseudo-terminal. The backend's boards come from a JSON description, while
 * plugged flags and EEPROM contents pass through a state file that other processes can change.
 */
#include "platform/serial/fake_arduino.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/ftdi/fake_i2c.h"
#include "platform/ftdi/fake_state.h"
#include "platform/rt/rt_fd.h"
#include "platform/rt/rt_time.h"

namespace qv::serial {

using nlohmann::json;

// ---- The protocol engine -------------------------------------------------------------

ArduinoPeer::ArduinoPeer(ArduinoBoardDesc desc) : desc_(std::move(desc)) {
  // A shorter image is padded with 0xFF. The fixed size is what lets DataPhase() index any address
  // below kArduinoEepromSize without looking at the vector's length.
  desc_.eeprom.resize(kArduinoEepromSize, 0xFF);
}

// A count of 0 removes the fault, a positive one strikes that many times, and a negative one stays
// until it is removed. The first skip opportunities pass without a strike.
void ArduinoPeer::SetFault(const std::string& name, int count, int skip) {
  if (count == 0) {
    desc_.faults.erase(name);
    desc_.fault_skips.erase(name);
    return;
  }
  desc_.faults[name] = count;
  // Without the erase, a skip left over from an earlier setting of the same fault would delay the
  // new one.
  if (skip > 0)
    desc_.fault_skips[name] = skip;
  else
    desc_.fault_skips.erase(name);
}

void ArduinoPeer::ClearFaults() {
  desc_.faults.clear();
  desc_.fault_skips.clear();
}

// Each call is one opportunity for the fault and uses it up, so call this exactly where the fault
// would take effect. With count 2 and skip 1 the calls return false, true, true, and then false,
// because the entry is erased on its last strike.
bool ArduinoPeer::Strike(const char* name) {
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

// Searches from the newest write backwards, so the latest value wins; -1 means the register has
// not been written.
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

// The last byte brings the sum of all six to 0x55 modulo 256. If the first five add up to 0x48, it
// is 0x0D. The fault "bad_sum" flips its lowest bit, which is enough to break the sum.
void ArduinoPeer::Record(std::vector<Out>* out, double at) {
  uint8_t r[6] = {desc_.unit_id, static_cast<uint8_t>(state_), 0x00, last_cmd_, err_, 0};
  uint8_t sum = 0;
  for (int i = 0; i < 5; ++i) sum = static_cast<uint8_t>(sum + r[i]);
  r[5] = static_cast<uint8_t>(0x55 - sum);
  if (Strike("bad_sum")) r[5] = static_cast<uint8_t>(r[5] ^ 0x01);
  for (uint8_t b : r) Send(out, b, at);
}

// The count goes out low byte first, so 300 becomes 0x2C 0x01. The text follows without its
// terminating zero.
void ArduinoPeer::Reply(std::vector<Out>* out, double at, unsigned count, const char* text) {
  Send(out, static_cast<uint8_t>(count & 0xFF), at);
  Send(out, static_cast<uint8_t>((count >> 8) & 0xFF), at);
  for (const char* p = text; *p; ++p) Send(out, static_cast<uint8_t>(*p), at);
}

// The length excludes the checksum byte, for which Receive() adds one.
int ArduinoPeer::BlockLength() const {
  switch (block_cmd_) {
    case 'E': return 4;
    case 'P':
    case 'A': return 3;
    case 'D': {
      // The size field is in bytes 2 and 3, so until four bytes are there the answer is the bare
      // header length, and the block cannot end early. With a size of 16 the length becomes 20,
      // and the block is complete at 21 bytes. The cap bounds how much a huge size can make the
      // board wait for.
      if (block_.size() < 4) return 4;
      const int size = block_[2] | (block_[3] << 8);
      return 4 + std::min(size, kArduinoEepromSize);
    }
    default: return 0;
  }
}

// The frame must add up to 0x55 modulo 256. As its first byte is 0x55 itself, the rest must add up
// to 0: command 0x45 goes with checksum 0xBB, since 0x45 + 0xBB = 0x100.
void ArduinoPeer::Frame(double now, std::vector<Out>* out) {
  uint8_t sum = 0;
  for (uint8_t b : frame_) sum = static_cast<uint8_t>(sum + b);
  // Set before the checks, so that each early return leaves the engine ready for a new frame. The
  // branches that expect a block switch to kBlock afterwards.
  phase_ = Phase::kIdle;
  if (sum != 0x55) {
    err_ = 0x01;
    Record(out, now);
    return;
  }
  const uint8_t cmd = frame_[1];
  // A pure query: state_, err_ and last_cmd_ stay as they are, so the host can read how the
  // preceding block or command ended.
  if (cmd == 0x11) {
    Record(out, now);
    return;
  }
  if (cmd == 0x22) {
    state_ = frame_[2] & 0x0F;
    err_ = 0;
    // Going back to state 1 reopens the block of the last block command. That lets the host resend
    // a block whose checksum failed without repeating the command, which is why block_cmd_ is
    // kept.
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
    // With an error the block phase stays closed, so the bytes of a block sent anyway would meet
    // the idle phase and not be collected.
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

// Runs the command whose block was accepted. Only state 2, set by a block with a good checksum,
// allows it; going to state 0 at once means that a second 'S' is echoed but does nothing.
void ArduinoPeer::DataPhase(double now, std::vector<Out>* out) {
  if (state_ != 2) return;
  state_ = 0;
  err_ = 0;
  // The same bytes are read in two layouts, low byte first. For 'P' and 'A', 05 2C 01 is number 5
  // and value 300; for 'E' and 'D', 10 00 04 00 is address 16 and size 4. Bytes that are not there
  // count as 0.
  const int b0 = block_.size() > 0 ? block_[0] : 0;
  const int w1 = block_.size() > 2 ? (block_[1] | (block_[2] << 8)) : 0;
  const int adr = block_.size() > 1 ? (block_[0] | (block_[1] << 8)) : 0;
  const int size = block_.size() > 3 ? (block_[2] | (block_[3] << 8)) : 0;
  switch (block_cmd_) {
    case 'E': {
      // A read past the end is cut, not refused: address 510 with size 16 gives 2 bytes, and an
      // address beyond the memory gives 0.
      int n = adr < kArduinoEepromSize ? std::min(size, kArduinoEepromSize - adr) : 0;
      // The three faults differ in what the host can notice: "short" sends one byte less with a
      // matching count, "count_above" announces more than was asked for, and "incomplete"
      // announces the full count but sends half of the data.
      if (n > 0 && Strike("short")) --n;
      const unsigned announce = Strike("count_above") ? static_cast<unsigned>(size + 1) : static_cast<unsigned>(n);
      Send(out, static_cast<uint8_t>(announce & 0xFF), now);
      Send(out, static_cast<uint8_t>(announce >> 8), now);
      const int sent = Strike("incomplete") ? n / 2 : n;
      for (int i = 0; i < sent; ++i) Send(out, desc_.eeprom[static_cast<size_t>(adr + i)], now);
      break;
    }
    case 'D': {
      int n = 0;
      // Stops at the end of the block or of the EEPROM, whichever comes first. The reply and the
      // write log carry n, the number of bytes stored, which may be below the size asked for.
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

// The order of the fault checks matters. "no_answer" and "lost_echo" return before the phase
// switch, so the engine never acts on that byte, whereas "wrong_echo" and "late_echo" change the
// echo but still process the byte as sent.
void ArduinoPeer::Receive(uint8_t byte, double now, std::vector<Out>* out) {
  received_.push_back(byte);
  if (desc_.faults.count("no_answer") && Strike("no_answer")) return;
  // While idle, just a frame start or the execute byte is taken. Anything else is counted and gets
  // no echo; inside a frame or block the same values are ordinary data.
  if (phase_ == Phase::kIdle && byte != 0x55 && byte != 'S') {
    ++refused_;
    return;
  }
  if (Strike("lost_echo")) return;
  uint8_t echo = byte;
  if (Strike("wrong_echo")) echo = static_cast<uint8_t>(byte ^ 0x5A);
  // The answers below use this time too, so a late echo delays the record or data that follows it.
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
      // Command 0x22 carries a value byte ahead of its checksum, making its frame four bytes long
      // instead of three.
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
      // The block and its checksum add up to 0x55: 00 00 10 00 needs 0x45. Nothing but the echo is
      // sent here; the host learns the outcome from state_ and err_ in the next record.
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

namespace {

bool ParseBoard(const json& j, ArduinoBoardDesc* d, bool* plugged, std::string* error) {
  if (!j.is_object()) {
    *error = "an Arduino board must be an object";
    return false;
  }
  if (!j.contains("com") || !j["com"].is_number_integer() || j["com"].get<int>() < 1 ||
      j["com"].get<int>() > kMaxComPort) {
    *error = "an Arduino board needs \"com\" 1..255";
    return false;
  }
  d->com = j["com"].get<int>();
  // A missing key succeeds and leaves the default in place.
  auto text = [&](const char* key, std::string* to, size_t max) {
    if (!j.contains(key)) return true;
    if (!j[key].is_string() || j[key].get<std::string>().size() > max) {
      *error = std::string("\"") + key + "\" must be a text of at most " + std::to_string(max) + " characters";
      return false;
    }
    *to = j[key].get<std::string>();
    return true;
  };
  if (!text("name", &d->name, 63) || !text("ident", &d->ident, 200)) return false;
  if (j.contains("unit_id")) {
    if (!j["unit_id"].is_number_integer() || j["unit_id"].get<int>() < 0 || j["unit_id"].get<int>() > 255) {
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
    // This overwrites existing elements and does not grow the vector, so d->eeprom must already be
    // at least as long as the given bytes. Cells behind a shorter text keep their values.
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
  *plugged = !j.contains("plugged") || j["plugged"] == true;
  return true;
}

// ---- The in-process backend ----------------------------------------------------------

struct Board {
  // Held by shared_ptr from both the backend and an open port, so the board stays alive for a port
  // that outlasts the backend.
  std::unique_ptr<ArduinoPeer> peer;
  bool plugged = true;
  bool open = false;
  std::vector<ArduinoPeer::Out> rx;  // in line order, times not falling
  Settings settings;                 // of the last open
  size_t eeprom_writes = 0;
};

class FakePort;

class FakeBackend : public Backend, public FakeArduinos {
 public:
  FakeBackend(std::string state_path, std::vector<std::shared_ptr<Board>> boards)
      : state_(std::move(state_path)), boards_(std::move(boards)) {
    Load();
  }
  ~FakeBackend() override;

  std::vector<SerialPortEntry> List() override {
    Load();
    std::vector<SerialPortEntry> list;
    for (const auto& b : boards_) {
      if (!b->plugged) continue;
      SerialPortEntry e;
      e.com = b->peer->desc().com;
      e.path = "fake:COM" + std::to_string(e.com);
      e.product = b->peer->desc().name;
      e.friendly_name = e.product + " (COM" + std::to_string(e.com) + ")";
      e.usb_vid = 0x2341;
      e.usb_pid = 0x8036;
      list.push_back(std::move(e));
    }
    return list;
  }

  std::unique_ptr<Port> Open(int com, const Settings& settings, int* error) override;

  ArduinoPeer* Peer(int com) override {
    Board* b = Find(com);
    return b ? b->peer.get() : nullptr;
  }
  bool Unplug(int com) override { return SetPlugged(com, false); }
  bool Plug(int com) override { return SetPlugged(com, true); }
  Settings LastSettings(int com) override {
    Board* b = Find(com);
    return b ? b->settings : Settings{};
  }

  // Called after each written byte, so it compares the number of 'D' writes first and touches the
  // state file only when one was added. The whole EEPROM is stored, as Load() accepts no partial
  // image.
  void Saw(Board& b) {
    size_t n = 0;
    for (const auto& w : b.peer->writes())
      if (w.cmd == 'D') ++n;
    if (n == b.eeprom_writes) return;
    b.eeprom_writes = n;
    const std::string key = "COM" + std::to_string(b.peer->desc().com);
    const std::string hex = ftdi::ToHex(b.peer->eeprom());
    state_.Update([&](json& j) { j[key]["eeprom"] = hex; });
  }

 private:
  Board* Find(int com) {
    for (auto& b : boards_)
      if (b->peer->desc().com == com) return b.get();
    return nullptr;
  }
  bool SetPlugged(int com, bool plugged) {
    Board* b = Find(com);
    if (!b) return false;
    b->plugged = plugged;
    const std::string key = "COM" + std::to_string(com);
    state_.Update([&](json& j) { j[key]["plugged"] = plugged; });
    return true;
  }
  // What other processes changed.
  void Load() {
    const json j = state_.Read();
    for (auto& b : boards_) {
      const std::string key = "COM" + std::to_string(b->peer->desc().com);
      // The contains() test must come first: operator[] on a const json is undefined for a missing
      // key.
      if (!j.contains(key) || !j[key].is_object()) continue;
      const json& s = j[key];
      if (s.contains("plugged") && s["plugged"].is_boolean()) b->plugged = s["plugged"].get<bool>();
      std::vector<uint8_t> bytes;
      if (s.contains("eeprom") && s["eeprom"].is_string() && ftdi::ParseHex(s["eeprom"].get<std::string>(), &bytes) &&
          bytes.size() == kArduinoEepromSize)
        b->peer->eeprom() = bytes;
    }
  }

  ftdi::StateFile state_;
  std::vector<std::shared_ptr<Board>> boards_;
};

// Not an owner. It points to the backend made last, and a destructor clears it only if it still
// points to that same object.
FakeBackend* g_current = nullptr;

FakeBackend::~FakeBackend() {
  if (g_current == this) g_current = nullptr;
}

class FakePort : public Port {
 public:
  FakePort(FakeBackend* owner, std::shared_ptr<Board> board) : owner_(owner), b_(std::move(board)) {
    b_->open = true;
    // Bytes left over from an earlier connection must not reach the new one.
    b_->rx.clear();
  }
  ~FakePort() override { b_->open = false; }

  int Write(uint8_t byte, double) override {
    if (!b_->plugged) return kRs232DeviceGone;
    std::vector<ArduinoPeer::Out> out;
    b_->peer->Receive(byte, Timer(), &out);
    // The line keeps the order: a late byte holds back what follows it.
    for (auto o : out) {
      // If a byte due at 13.0 is already queued, one due at 10.5 is moved to 13.0. ReadByte()
      // relies on this, as it looks at the front alone.
      if (!b_->rx.empty() && b_->rx.back().at > o.at) o.at = b_->rx.back().at;
      b_->rx.push_back(o);
    }
    // The test guards the raw owner_ pointer: once the backend is destroyed, g_current no longer
    // equals it and the call is skipped.
    if (g_current == owner_) owner_->Saw(*b_);
    return 1;
  }
  int ReadByte(double timeout) override {
    if (!b_->plugged) return kRs232DeviceGone;
    const double now = Timer();
    // With 5.0 now and a byte due at 5.2, a timeout of 0.5 waits 0.2 and returns the byte; a
    // timeout of 0.1 is waited out in full and reports a timeout.
    if (!b_->rx.empty() && b_->rx.front().at <= now + timeout) {
      if (b_->rx.front().at > now) Delay(b_->rx.front().at - now);
      const uint8_t v = b_->rx.front().byte;
      b_->rx.erase(b_->rx.begin());
      return v;
    }
    Delay(timeout);
    return kRs232Timeout;
  }
  int InQueue() override {
    if (!b_->plugged) return kRs232DeviceGone;
    const double now = Timer();
    int n = 0;
    for (const auto& o : b_->rx)
      if (o.at <= now) ++n;
    return n;
  }
  int OutQueue() override { return b_->plugged ? 0 : kRs232DeviceGone; }
  int Flush(bool input) override {
    if (!b_->plugged) return kRs232DeviceGone;
    if (input) {
      const double now = Timer();
      // Drops just what has arrived by now. A byte still on its way survives the flush and turns
      // up later.
      b_->rx.erase(std::remove_if(b_->rx.begin(), b_->rx.end(), [&](const ArduinoPeer::Out& o) { return o.at <= now; }),
                   b_->rx.end());
    }
    return 0;
  }

 private:
  FakeBackend* owner_;
  std::shared_ptr<Board> b_;
};

std::unique_ptr<Port> FakeBackend::Open(int com, const Settings& settings, int* error) {
  // Refreshes the plugged flags first, since another process may have pulled the board.
  Load();
  std::shared_ptr<Board> board;
  for (auto& b : boards_)
    if (b->peer->desc().com == com) board = b;
  if (!board || !board->plugged || board->open) {
    *error = board ? kRs232CannotOpen : kRs232UnknownDevice;
    return nullptr;
  }
  board->settings = settings;
  *error = 0;
  return std::make_unique<FakePort>(this, board);
}

}  // namespace

bool ParseArduinoBoard(const std::string& json_text, ArduinoBoardDesc* desc, std::string* error) {
  // With exceptions turned off, bad text comes back as a discarded value.
  const json j = json::parse(json_text, nullptr, false);
  bool plugged = true;
  std::string e;
  if (j.is_discarded()) {
    if (error) *error = "not JSON";
    return false;
  }
  const bool ok = ParseBoard(j, desc, &plugged, &e);
  if (!ok && error) *error = e;
  return ok;
}

FakeArduinos* CurrentFakeArduinos() { return g_current; }

std::unique_ptr<Backend> MakeFakeArduinoBackend(const std::string& description_path, std::string* error) {
  std::vector<std::shared_ptr<Board>> boards;
  std::string state;
  if (!description_path.empty()) {
    std::ifstream in(description_path);
    std::stringstream ss;
    ss << in.rdbuf();
    const json j = json::parse(ss.str(), nullptr, false);
    if (!in || j.is_discarded() || !j.is_object()) {
      if (error) *error = "the description " + description_path + " is no JSON object";
      return nullptr;
    }
    if (j.contains("arduino")) {
      if (!j["arduino"].is_array()) {
        if (error) *error = "\"arduino\" must be a list";
        return nullptr;
      }
      for (const auto& jb : j["arduino"]) {
        ArduinoBoardDesc d;
        bool plugged = true;
        std::string e;
        if (!ParseBoard(jb, &d, &plugged, &e)) {
          if (error) *error = e;
          return nullptr;
        }
        for (const auto& other : boards)
          if (other->peer->desc().com == d.com) {
            if (error) *error = "two Arduino boards on COM" + std::to_string(d.com);
            return nullptr;
          }
        auto b = std::make_shared<Board>();
        b->peer = std::make_unique<ArduinoPeer>(std::move(d));
        b->plugged = plugged;
        boards.push_back(std::move(b));
      }
    }
    state = description_path + ".serial.state";
  }
  auto backend = std::make_unique<FakeBackend>(state, std::move(boards));
  g_current = backend.get();
  return backend;
}

// ---- A board on a pseudo-terminal -----------------------------------------------------

PtyArduinoPeer::PtyArduinoPeer(ArduinoBoardDesc desc) : peer_(std::move(desc)) {
  // If a step here fails, master_ is -1, slave_ is not set and no thread starts; the destructor
  // copes with that.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  char name[128] = {};
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    master_ = -1;
    return;
  }
  slave_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

PtyArduinoPeer::~PtyArduinoPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Join before closing, because Run() uses master_ until it returns.
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) ::close(master_);
}

// The mutex covers stop_ and peer_, while pending belongs to this thread alone and needs no lock.
void PtyArduinoPeer::Run() {
  std::vector<ArduinoPeer::Out> pending;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    pollfd p{master_, POLLIN, 0};
    // The short timeout bounds how long a stop request or a byte falling due can go unnoticed. A
    // hang-up makes poll() return at once, hence the sleep below, without which the loop would
    // spin.
    const int r = ::poll(&p, 1, 2);
    if (r > 0 && (p.revents & POLLIN)) {
      uint8_t buf[64];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (ssize_t i = 0; i < n; ++i) peer_.Receive(buf[i], Timer(), &pending);
      }
    } else if (r > 0) {
      // No slave open (hang-up): wait for one.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double now = Timer();
    // Looks at the front alone, so a late byte holds back those behind it. A byte that cannot be
    // written stays queued for the next round.
    while (!pending.empty() && pending.front().at <= now) {
      const uint8_t b = pending.front().byte;
      if (::write(master_, &b, 1) != 1) break;
      pending.erase(pending.begin());
    }
  }
}

}  // namespace qv::serial
