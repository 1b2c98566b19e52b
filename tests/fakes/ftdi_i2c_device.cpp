/*
 * Simulates an FTDI chip in MPSSE mode with I2C slaves on its pins, down to single line changes,
 * and a second device that plays a script of expected bytes and answers. Bytes written collect
 * until a command is whole; commands set pins or clock bits, and the bus decodes the resulting
 * line changes into calls on the addressed slave. Port latches and the EEPROM image live in the
 * model host's store, while DAC codes stay in memory and reach the outputs only on latch edges.
 * Reset mode must come directly before MPSSE mode, or the bytes are refused.
 */
#include "tests/fakes/ftdi_i2c_device.h"

#include <cstdio>

namespace qv::fakes {

using namespace qv::ftdi;

// ---- I2C bus --------------------------------------------------------------------------

void I2cBus::Lines(bool scl, bool sda, bool master_drives_sda) {
  const bool old_scl = scl_;
  // Taken before the master's side changes, so that the comparison below sees the edges the master
  // makes.
  const bool old_level = Sda();
  master_sda_ = master_drives_sda ? sda : true;
  if (old_scl && scl) {
    // Clock high: a change of SDA is a start or a stop.
    const bool level = Sda();
    // A start counts in any state, also in the middle of a byte or without a stop before it
    // (repeated start): the bits so far are dropped and the next eight clocks are an address. The
    // slave of the transfer before gets no Stop() in that case.
    if (old_level && !level) {
      if (state_ != State::kIdle && !log_.empty() && slave_) log_.back().stopped = false;
      state_ = State::kAddress;
      bit_ = 0;
      shift_ = 0;
      slave_ = nullptr;
      slave_sda_ = true;
      slave_slot_ = false;
    } else if (!old_level && level) {
      // Only a slave that acknowledged its address hears the stop; the EEPROM stores its bytes on
      // this call.
      if (slave_) slave_->Stop();
      if (state_ != State::kIdle && !log_.empty()) log_.back().stopped = true;
      state_ = State::kIdle;
      slave_ = nullptr;
      slave_sda_ = true;
      slave_slot_ = false;
    }
    return;
  }
  // SDA changing together with the clock, or while the clock is low, is data and gives no start or
  // stop.
  scl_ = scl;
  if (!old_scl && scl) RisingEdge(master_drives_sda);
  if (old_scl && !scl) FallingEdge();
}

// Levels are sampled on this edge. bit_ counts the clocks of a byte: 1 to 8 are data, 9 is the
// acknowledge. A master driving SDA in a slot of the slave is counted as a contention, whatever
// level it puts out.
void I2cBus::RisingEdge(bool master_drives) {
  if (slave_slot_ && master_drives) ++contentions_;
  const bool level = Sda();
  switch (state_) {
    case State::kAddress:
    case State::kWrite:
      if (bit_ < 8) {
        shift_ = static_cast<uint8_t>(shift_ << 1 | (level ? 1 : 0));
        ++bit_;
      } else if (bit_ == 8) {
        bit_ = 9;
      }
      break;
    case State::kRead:
      if (bit_ < 8) {
        ++bit_;
      } else if (bit_ == 8) {
        master_ack_ = !level;
        bit_ = 9;
      }
      break;
    default:
      break;
  }
}

// The slave changes SDA on this edge, so its level stands before the next rising one. bit_ 8 opens
// the acknowledge slot and bit_ 9 closes it; the edge right after a start finds bit_ 0 and does
// nothing.
void I2cBus::FallingEdge() {
  switch (state_) {
    case State::kAddress:
      if (bit_ == 8) {
        // The byte 0xA1, for example, is address 0x50 with the read bit set.
        const uint8_t addr = shift_ >> 1;
        read_ = (shift_ & 1) != 0;
        auto it = slaves_.find(addr);
        const bool ack = it != slaves_.end() && it->second->Address(addr, read_);
        I2cRecord r;
        r.time = now();
        r.addr = addr;
        r.read = read_;
        r.acked = ack;
        log_.push_back(r);
        slave_ = ack ? it->second : nullptr;
        slave_sda_ = !ack;
        slave_slot_ = true;
      } else if (bit_ == 9) {
        slave_slot_ = false;
        slave_sda_ = true;
        bit_ = 0;
        shift_ = 0;
        if (!slave_) {
          state_ = State::kIgnore;
        } else if (read_) {
          state_ = State::kRead;
          // Bit 7 must be on the line before the next clock, so the byte is fetched as soon as the
          // address acknowledge ends.
          out_ = slave_->ReadByte();
          log_.back().bytes.push_back(out_);
          slave_sda_ = (out_ & 0x80) != 0;
          slave_slot_ = true;
        } else {
          state_ = State::kWrite;
        }
      }
      break;
    case State::kWrite:
      if (bit_ == 8) {
        const bool ack = slave_->WriteByte(shift_);
        log_.back().bytes.push_back(shift_);
        got_byte_ = ack;
        slave_sda_ = !ack;
        slave_slot_ = true;
      } else if (bit_ == 9) {
        slave_slot_ = false;
        slave_sda_ = true;
        bit_ = 0;
        shift_ = 0;
        // After a refused byte nothing more is passed to the slave or logged until the next start.
        if (!got_byte_) state_ = State::kIgnore;
      }
      break;
    case State::kRead:
      if (bit_ >= 1 && bit_ < 8) {
        // Bit 7 went out with the fetch; after clock 1 bit 6 follows, after clock 7 bit 0.
        slave_sda_ = ((out_ >> (7 - bit_)) & 1) != 0;
      } else if (bit_ == 8) {
        slave_sda_ = true;  // the master's acknowledge slot
        slave_slot_ = false;
      } else if (bit_ == 9) {
        bit_ = 0;
        // A byte the master does not acknowledge ends the read, and the slave is not asked for
        // another one.
        if (master_ack_) {
          out_ = slave_->ReadByte();
          log_.back().bytes.push_back(out_);
          slave_sda_ = (out_ & 0x80) != 0;
          slave_slot_ = true;
        } else {
          state_ = State::kIgnore;
        }
      }
      break;
    default:
      break;
  }
}

// ---- Slaves of the detector-control module and the KJD device -------------------------

class GrtSlaves::Port final : public I2cSlave {
 public:
  Port(GrtSlaves& owner, int n, uint16_t mask) : owner_(owner), n_(n), mask_(mask) {}
  bool Address(uint8_t, bool read) override {
    count_ = 0;
    if (read) {
      // The value is fixed here for both bytes of the read. An input bit reads high only if its
      // latch bit is 1 as well: mask 0x000F, latch 0xFFF5 and inputs 0x0003 give 0xFFF1.
      const uint16_t latch = owner_.Latch(n_);
      value_ = static_cast<uint16_t>((latch & ~mask_) | (owner_.inputs_[n_] & mask_ & latch));
    }
    return true;  // an address alone (start, address, stop) is accepted too
  }
  // The low byte comes first and is only kept; the latch changes as a whole with the high byte, so
  // a write cut off after one byte has no effect. A third byte is refused.
  bool WriteByte(uint8_t b) override {
    if (count_ == 0) low_ = b;
    if (count_ == 1) {
      const uint16_t old_value = owner_.Latch(n_);
      const uint16_t v = static_cast<uint16_t>(low_ | b << 8);
      owner_.store_.StoreWord("latch." + std::to_string(n_), v);
      owner_.LatchChanged(n_, old_value, v);
    }
    return ++count_ <= 2;
  }
  // Low byte, then high byte, then 0xFF for whatever is read beyond them.
  uint8_t ReadByte() override {
    const uint8_t b = static_cast<uint8_t>(count_ == 0 ? value_ : value_ >> 8);
    ++count_;
    return count_ <= 2 ? b : 0xFF;
  }

 private:
  GrtSlaves& owner_;
  int n_;
  uint16_t mask_;
  int count_ = 0;
  uint8_t low_ = 0;
  uint16_t value_ = 0;
};

// Three-byte frames: channel, 0xC0 | code bits 11..6, code bits 5..0 << 2.
class GrtSlaves::Dac final : public I2cSlave {
 public:
  explicit Dac(GrtSlaves& owner) : owner_(owner) {}
  bool Address(uint8_t, bool) override {
    count_ = 0;
    return true;
  }
  bool WriteByte(uint8_t b) override {
    frame_[count_++] = b;
    if (count_ == 3) {
      // The frame 0x02, 0xEA, 0xF0 gives channel 2 the code 0x2A << 6 | 0x3C = 0xABC. It waits in
      // dac_in_ until LatchChanged() moves it to the outputs.
      owner_.dac_in_[frame_[0] & 15] =
          static_cast<uint16_t>((frame_[1] & 0x3F) << 6 | frame_[2] >> 2);
      // Starting over keeps the index inside frame_ and lets further frames follow without a new
      // address.
      count_ = 0;
    }
    return true;
  }
  uint8_t ReadByte() override { return 0xFF; }

 private:
  GrtSlaves& owner_;
  uint8_t frame_[3] = {};
  int count_ = 0;
};

// 512 bytes in two blocks of 256 (address bit 8 in the device address),
// 16-byte pages, a write cycle of 10 ms during which the address is NACKed.
class GrtSlaves::Eep final : public I2cSlave {
 public:
  explicit Eep(GrtSlaves& owner) : owner_(owner) {}
  bool Address(uint8_t addr, bool read) override {
    if (owner_.now_() < busy_until_) return false;
    block_ = addr & 1;
    // Each accepted address works on a fresh copy of the stored image; written bytes stay in the
    // copy until Stop(). ptr_ is kept, so a read goes on from the position a write has set.
    image_ = owner_.Eeprom();
    if (!read) {
      first_ = true;
      wrote_ = false;
    }
    return true;
  }
  bool WriteByte(uint8_t b) override {
    if (first_) {
      ptr_ = static_cast<unsigned>(block_ << 8 | b);
      first_ = false;
      crossing_ = false;
      return true;
    }
    // Set after the last byte of a page, so filling a page exactly is no crossing. After a byte at
    // 0x1F the pointer is 0x10, and the next byte is counted, then refused or written there.
    if (crossing_) {
      ++owner_.page_crossings_;
      if (owner_.refuse_page_cross_) return false;
      crossing_ = false;
    }
    image_[ptr_] = b;
    wrote_ = true;
    const unsigned next = ptr_ + 1;
    if ((next & 15) == 0) {
      crossing_ = true;  // a further byte would leave the page: it wraps to its start
      ptr_ = ptr_ & ~15u;
    } else {
      ptr_ = next;
    }
    return true;
  }
  uint8_t ReadByte() override {
    const uint8_t b = image_[ptr_];
    // Reads ignore pages and wrap only at the end of the device, from 511 to 0.
    ptr_ = (ptr_ + 1) & 511;
    return b;
  }
  void Stop() override {
    // A write that only set the pointer stores nothing and starts no write cycle, so a read may
    // follow at once.
    if (!wrote_) return;
    owner_.SetEeprom(image_);
    busy_until_ = owner_.now_() + 0.010;
    wrote_ = false;
  }

 private:
  GrtSlaves& owner_;
  std::vector<uint8_t> image_;
  unsigned ptr_ = 0;
  int block_ = 0;
  bool first_ = false, wrote_ = false, crossing_ = false;
  // Far in the past, so that the device is not busy before its first write.
  double busy_until_ = -1e300;
};

// The order in parts_ is relied on by AttachTo(): the ports first, the DAC at index 4 for kind 5,
// the EEPROM last.
GrtSlaves::GrtSlaves(int kind, FakeStore& store, std::function<double()> now,
                     bool refuse_page_cross)
    : kind_(kind), store_(store), now_(std::move(now)), refuse_page_cross_(refuse_page_cross) {
  const int ports = kind == 5 ? 4 : 2;
  for (int n = 0; n < ports; ++n) {
    // Input bits by port: the low four of port 1 and all of port 3, for kind 5 only; the other
    // bits read back their latch.
    const uint16_t mask = kind == 5 ? (n == 1 ? 0x000F : n == 3 ? 0xFFFF : 0) : 0;
    parts_.push_back(std::make_unique<Port>(*this, n, mask));
  }
  if (kind == 5) parts_.push_back(std::make_unique<Dac>(*this));
  parts_.push_back(std::make_unique<Eep>(*this));
}

GrtSlaves::~GrtSlaves() = default;

void GrtSlaves::AttachTo(I2cBus& bus) {
  const int ports = kind_ == 5 ? 4 : 2;
  for (int n = 0; n < ports; ++n) bus.Attach(static_cast<uint8_t>(0x24 + n), parts_[n].get());
  if (kind_ == 5) bus.Attach(0x54, parts_[4].get());
  // One object answers at both addresses, because the lowest address bit selects the block of 256
  // bytes.
  bus.Attach(0x50, parts_.back().get());
  bus.Attach(0x51, parts_.back().get());
}

uint16_t GrtSlaves::Latch(int port) {
  // A port never written reads as all ones, which also lets its input bits through.
  return static_cast<uint16_t>(store_.LoadWord("latch." + std::to_string(port), 0xFFFF));
}

void GrtSlaves::SetInputs(int port, uint16_t inputs) { inputs_[port & 3] = inputs; }

std::vector<uint8_t> GrtSlaves::Eeprom() {
  std::vector<uint8_t> b = store_.LoadBlob("i2c_eeprom");
  // A missing or short blob is filled up with 0xFF, so callers may index all 512 bytes.
  b.resize(512, 0xFF);
  return b;
}

void GrtSlaves::SetEeprom(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> b = bytes;
  b.resize(512, 0xFF);
  store_.StoreBlob("i2c_eeprom", b);
}

// Port 1 bit 14 falling: the DAC outputs take the written codes; bit 13
// falling: every channel is cleared.
void GrtSlaves::LatchChanged(int port, uint16_t old_value, uint16_t value) {
  if (kind_ != 5 || port != 1) return;
  // Only a falling edge acts; writing the same latch value again does nothing. When both bits fall
  // in one write (0xFFFF to 0x9FFF), the clear comes second and the outputs end at 0.
  if ((old_value & 0x4000) && !(value & 0x4000))
    for (int i = 0; i < 16; ++i) dac_out_[i] = dac_in_[i];
  if ((old_value & 0x2000) && !(value & 0x2000))
    for (int i = 0; i < 16; ++i) dac_out_[i] = dac_in_[i] = 0;
}

// ---- MPSSE engine ---------------------------------------------------------------------

MpsseModel::MpsseModel(bool answer_on_flush, std::function<double()> now)
    : answer_on_flush_(answer_on_flush) {
  bus_.now = std::move(now);
}

void MpsseModel::SetBitMode(uint8_t mask, uint8_t mode) {
  FakeModel::SetBitMode(mask, mode);
  // Each reset mode allows one entry into MPSSE mode. Another mode in between, or MPSSE mode set a
  // second time, leaves the engine disabled.
  if (mode == FT_BITMODE_RESET) {
    reset_seen_ = true;
    enabled_ = false;
  } else if (mode == FT_BITMODE_MPSSE) {
    enabled_ = reset_seen_;
    reset_seen_ = false;
  } else {
    enabled_ = false;
    reset_seen_ = false;
  }
  // Half a command or a held answer from the old mode must not mix with the bytes of the new one.
  pending_.clear();
  held_.clear();
}

// Drops unfinished commands and held answers, but keeps the mode, the pins and the state of the
// bus.
void MpsseModel::Reset() {
  pending_.clear();
  held_.clear();
}

void MpsseModel::Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>& answer) {
  if (!enabled_) {
    refused_ += bytes;
    return;
  }
  // A command may be split over several writes: Step() leaves an incomplete one in pending_ and
  // the next write completes it.
  pending_.insert(pending_.end(), data, data + bytes);
  while (!pending_.empty() && Step(answer)) {
  }
}

// Output pins read back their latch, input pins the bus: bit 0 is SCL, bit 2 SDA, the rest high.
// With direction 0x03, value 0x01, SCL high and SDA low the result is 0xF9.
uint8_t MpsseModel::LowPins() const {
  uint8_t in = 0xFF;
  if (!bus_.Sda()) in = static_cast<uint8_t>(in & ~0x04);
  if (!bus_.Scl()) in = static_cast<uint8_t>(in & ~0x01);
  return static_cast<uint8_t>((low_value_ & low_dir_) | (in & ~low_dir_));
}

void MpsseModel::ApplyLow() {
  // A clock pin switched to input releases the line, which then counts as high.
  const bool scl = (low_dir_ & 1) ? (low_value_ & 1) != 0 : true;
  const bool drives = (low_dir_ & 2) != 0;
  bus_.Lines(scl, (low_value_ & 2) != 0, drives);
}

// Data changes only with the clock low, so a clocked bit cannot look like a start or stop. The
// input is sampled while the clock is high, before the falling edge lets the slave move on.
void MpsseModel::ClockBit(bool out_bit, bool* in_bit) {
  const bool drives = (low_dir_ & 2) != 0;
  bus_.Lines(false, out_bit, drives);
  bus_.Lines(true, out_bit, drives);
  if (in_bit) *in_bit = bus_.Sda();
  bus_.Lines(false, out_bit, drives);
}

// Runs one command from the front of pending_. False means that it is not complete yet; nothing
// has been consumed or clocked then.
bool MpsseModel::Step(std::deque<uint8_t>& out) {
  std::deque<uint8_t>& answer = answer_on_flush_ ? held_ : out;
  const uint8_t op = pending_[0];
  auto need = [&](size_t n) { return pending_.size() >= n; };
  // The length field holds the count less one: 0x00 0x00 means one byte, 0xFF 0xFF means 65536.
  // Call it only with three bytes present.
  auto len16 = [&] { return static_cast<size_t>(pending_[1] | pending_[2] << 8) + 1; };
  size_t used = 1;
  switch (op) {
    case 0x80:
    case 0x82:
      if (!need(3)) return false;
      if (op == 0x80) {
        low_value_ = pending_[1];
        low_dir_ = pending_[2];
        ApplyLow();
      } else {
        high_value_ = pending_[1];
        high_dir_ = pending_[2];
      }
      used = 3;
      break;
    case 0x81:
      answer.push_back(LowPins());
      break;
    case 0x83:
      answer.push_back(static_cast<uint8_t>((high_value_ & high_dir_) | ~high_dir_));
      break;
    case 0x86:
      if (!need(3)) return false;
      divisor_ = static_cast<uint16_t>(pending_[1] | pending_[2] << 8);
      used = 3;
      break;
    case 0x84:
    case 0x85:
      loopback_ = op == 0x84;
      break;
    // Accepted as one-byte commands without an effect in this model.
    case 0x8A:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0x96:
    case 0x97:
      break;
    case 0x87:
      // Hands over the answers held back so far; when answers are given at once, held_ is empty
      // and this does nothing.
      out.insert(out.end(), held_.begin(), held_.end());
      held_.clear();
      break;
    case 0x10:
    case 0x11: {  // bytes out, MSB first
      if (!need(3)) return false;
      const size_t n = len16();
      // All data bytes must be there before the first bit is clocked, since an incomplete command
      // is run again from its start.
      if (!need(3 + n)) return false;
      for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) ClockBit(((pending_[3 + i] >> b) & 1) != 0, nullptr);
      used = 3 + n;
      break;
    }
    case 0x12:
    case 0x13: {  // bits out, MSB first
      if (!need(3)) return false;
      const int n = (pending_[1] & 7) + 1;
      // A length byte of 0 sends bit 7 alone, 6 sends bits 7 to 1.
      for (int b = 7; b > 7 - n; --b) ClockBit(((pending_[2] >> b) & 1) != 0, nullptr);
      used = 3;
      break;
    }
    case 0x20:
    case 0x24: {  // bytes in, MSB first
      if (!need(3)) return false;
      const size_t n = len16();
      for (size_t i = 0; i < n; ++i) {
        uint8_t v = 0;
        for (int b = 0; b < 8; ++b) {
          bool in = true;
          // The data pin keeps the level and direction of the last 0x80 command. With its
          // direction bit still set, the master counts as driving against the slave.
          ClockBit((low_value_ & 2) != 0, &in);
          v = static_cast<uint8_t>(v << 1 | (in ? 1 : 0));
        }
        answer.push_back(v);
      }
      used = 3;
      break;
    }
    case 0x22:
    case 0x26: {  // bits in: the last bit read ends in bit 0
      if (!need(2)) return false;
      const int n = (pending_[1] & 7) + 1;
      uint8_t v = 0;
      for (int b = 0; b < n; ++b) {
        bool in = true;
        ClockBit((low_value_ & 2) != 0, &in);
        // A one-bit read of an acknowledge therefore answers 0x00 when the slave pulls the line
        // low, else 0x01.
        v = static_cast<uint8_t>(v << 1 | (in ? 1 : 0));
      }
      answer.push_back(v);
      used = 2;
      break;
    }
    default:  // a bad command: the chip answers 0xFA and the command
      answer.push_back(0xFA);
      // Only the command byte is consumed, so bytes meant as its parameters are taken as commands
      // next.
      answer.push_back(op);
      break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used));
  return true;
}

// ---- Scripted device ------------------------------------------------------------------

void ScriptedModel::Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>& answer) {
  if (gone_) return;
  got_.insert(got_.end(), data, data + bytes);
  while (next_ < steps_.size() && !gone_) {
    const ScriptStep& s = steps_[next_];
    // Only the part received so far is compared, so a wrong byte is reported at once and not when
    // the step is full. All collected bytes are then dropped and the same step goes on waiting.
    const size_t n = std::min(got_.size(), s.expect.size());
    if (!std::equal(got_.begin(), got_.begin() + static_cast<long>(n), s.expect.begin())) {
      mismatches_.push_back("step " + std::to_string(next_) + ": expected " + ToHex(s.expect) +
                            ", got " + ToHex(got_));
      got_.clear();
      return;
    }
    if (got_.size() < s.expect.size()) return;
    got_.erase(got_.begin(), got_.begin() + static_cast<long>(s.expect.size()));
    Advance(answer);
    // A step that expects nothing runs in the same call as the one before it, so one write can
    // bring the answers of several steps.
    if (got_.empty() && (next_ >= steps_.size() || !steps_[next_].expect.empty())) break;
  }
  if (next_ >= steps_.size() && !got_.empty()) {
    mismatches_.push_back("after the script: got " + ToHex(got_));
    got_.clear();
  }
}

// The step is used up before its flags are looked at. "disappear" goes before "silent", and both
// before the answer; a negative short_bytes leaves the answer whole, 2 sends the first two bytes
// of it.
void ScriptedModel::Advance(std::deque<uint8_t>& answer) {
  const ScriptStep& s = steps_[next_++];
  if (s.disappear) {
    gone_ = true;
    return;
  }
  if (s.silent) return;
  size_t n = s.answer.size();
  if (s.short_bytes >= 0) n = std::min(n, static_cast<size_t>(s.short_bytes));
  answer.insert(answer.end(), s.answer.begin(), s.answer.begin() + static_cast<long>(n));
}

}  // namespace qv::fakes

// ---- The models of descriptions -------------------------------------------------------

namespace qv::fakes {

namespace {

using nlohmann::json;

// One of two words: true for `second`, false for `first` (the default).
bool Choice(const json& d, const char* key, const char* first, const char* second, bool* out,
            std::string* error, const std::string& where) {
  // Without the key *out keeps the caller's default. A value that is no string is refused like an
  // unknown word.
  if (!d.contains(key)) return true;
  const std::string a = d[key].is_string() ? d[key].get<std::string>() : "";
  if (a != first && a != second) {
    *error = where + ": \"" + key + "\" must be \"" + first + "\" or \"" + second + "\"";
    return false;
  }
  *out = a == second;
  return true;
}

std::unique_ptr<FakeModel> MakeMpsseI2c(FakeModelHost& host, std::string* error) {
  const json& d = host.Options();
  uint64_t kind = 5;
  if (d.contains("kind") && (!DescriptionNumber(d["kind"], 6, &kind) || (kind != 5 && kind != 6))) {
    *error = host.Where() + ": \"kind\" must be 5 or 6";
    return nullptr;
  }
  bool on_flush = false, refuse_page_cross = false;
  if (!Choice(d, "answer", "at_once", "on_flush", &on_flush, error, host.Where()) ||
      !Choice(d, "page_cross", "wrap", "refuse", &refuse_page_cross, error, host.Where()))
    return nullptr;
  // The bus log and the EEPROM's write cycle share this clock. It refers to the host, which must
  // therefore outlive the model.
  auto now = [&host] { return host.Now(); };
  auto m = std::make_unique<MpsseModel>(on_flush, now);
  m->Attach(
      std::make_unique<GrtSlaves>(static_cast<int>(kind), host.Store(), now, refuse_page_cross));
  return m;
}

std::unique_ptr<FakeModel> MakeScripted(FakeModelHost& host, std::string* error) {
  const json& d = host.Options();
  std::vector<ScriptStep> script;
  // Without a script the device answers nothing and reports each write as a mismatch.
  if (d.contains("script")) {
    if (!d["script"].is_array()) {
      *error = host.Where() + ": \"script\" must be an array of steps";
      return nullptr;
    }
    for (const json& s : d["script"]) {
      ScriptStep step;
      uint64_t v = 0;
      bool ok = s.is_object();
      if (ok && s.contains("expect"))
        ok = s["expect"].is_string() && ParseHex(s["expect"].get<std::string>(), &step.expect);
      if (ok && s.contains("answer"))
        ok = s["answer"].is_string() && ParseHex(s["answer"].get<std::string>(), &step.answer);
      // The comma expression yields true after storing the flag, so that a "silent" of false is
      // not taken for an error.
      if (ok && s.contains("silent"))
        ok = s["silent"].is_boolean() && (step.silent = s["silent"].get<bool>(), true);
      if (ok && s.contains("disappear"))
        ok = s["disappear"].is_boolean() && (step.disappear = s["disappear"].get<bool>(), true);
      if (ok && s.contains("short")) {
        ok = DescriptionNumber(s["short"], 0xFFFF, &v);
        step.short_bytes = static_cast<long>(v);
      }
      // Once a key has failed the later ones are skipped; the step named in the text is counted
      // from 0.
      if (!ok) {
        *error = host.Where() + " script step " + std::to_string(script.size()) +
                 ": \"expect\" and \"answer\" are hex texts, \"silent\" and \"disappear\" "
                 "true or false, \"short\" a number";
        return nullptr;
      }
      script.push_back(step);
    }
  }
  return std::make_unique<ScriptedModel>(std::move(script));
}

}  // namespace

void RegisterFtdiI2cModels() {
  ftdi::RegisterFakeModel("mpsse_i2c", &MakeMpsseI2c);
  ftdi::RegisterFakeModel("scripted", &MakeScripted);
}

}  // namespace qv::fakes
