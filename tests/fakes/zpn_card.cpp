/*
 * Simulates a family of photon-counting cards behind a fake bus. Read and Write route an access by
 * address space and card type to 16-bit registers, window memory, the 32-bit registers inside a
 * two-TDC window, or the DMA engine of type 180. Nothing runs in the background: timers, fills and
 * rate counters catch up when a register is read, from the host's clock or a count of polls. I2C,
 * DAC and FPGA traffic is decoded from edges between successive writes, so write order matters.
 * The constructor reads faults from the options, and they act at the access they concern.
 */
#include "tests/fakes/zpn_card.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "photon/core/zpn_regs.h"
#include "photon/driver/xil_fun.h"
#include "platform/kit/fake_bus.h"

namespace qv::fakes {

using namespace qv::zpnreg;

namespace {

// Subsystem holds the subsystem id in its upper half and the subsystem vendor in its lower half.
// The fpga value is the default for the version register, which the option "fpga" replaces.
struct ModelInfo {
  const char* name;
  int type;
  uint32_t vendor, device, subsystem;
  uint16_t fpga;
};

// A new row also needs its own make<N> line in RegisterPhotonModels, or no factory is registered
// for its name.
constexpr ModelInfo kModels[] = {
    {"zpn600", 600, 0x10B5, 0x9050, 0x120110B5, 0x208},
    {"zpn700", 700, 0x10B5, 0x9050, 0x120210B5, 0x301},
    {"zpn130", 130, 0x11E3, 0x0012, 0x120411E3, 0x306},
    {"zpn830", 830, 0x10B5, 0x9054, 0x120810B5, 0x300},
    {"zpn140", 140, 0x11E3, 0x001B, 0x120D11E3, 0x200},
    {"zpn930", 930, 0x10B5, 0x9054, 0x120E10B5, 0x200},
    {"yrd230", 230, 0x10B5, 0x9054, 0x121010B5, 0x106},
    {"zpn150", 150, 0x10B5, 0x9054, 0x120F10B5, 0x200},
    {"zpn131", 131, 0x10B5, 0x9054, 0x12121B46, 0x200},
    {"zpn160", 160, 0x10B5, 0x9054, 0x12131B46, 0x302},
    {"yrd330", 330, 0x10B5, 0x9054, 0x12141B46, 0x100},
    {"yrd590", 590, 0x10B5, 0x9054, 0x12151B46, 0x100},
    {"zpn180", 180, 0x11E3, 0x001B, 0x121111E3, 0x100},
};

// Returns a pointer into the static table, or null for an unknown name, for which the callers fall
// back to type 0.
const ModelInfo* find_model(const std::string& name) {
  for (const ModelInfo& m : kModels)
    if (name == m.name) return &m;
  return nullptr;
}

bool is_two_tdc(int t) { return t == 230 || t == 330 || t == 590; }

// Takes a number or a string. Strings are parsed with base 0, so "0x208" gives 520 and an
// unparsable string gives 0, not the default. Negative integers wrap, so -1 becomes 0xFFFFFFFF;
// floating-point values fall through to the default.
uint32_t json_u32(const nlohmann::json& o, const char* key, uint32_t dflt) {
  if (!o.is_object() || !o.contains(key)) return dflt;
  const auto& j = o[key];
  if (j.is_number_integer() || j.is_number_unsigned())
    return static_cast<uint32_t>(j.get<int64_t>());
  if (j.is_string())
    return static_cast<uint32_t>(std::strtoul(j.get<std::string>().c_str(), nullptr, 0));
  return dflt;
}

// Unlike json_u32 this accepts floating-point numbers, cut to an integer, and gives the default
// for strings.
int json_int(const nlohmann::json& o, const char* key, int dflt) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_number()) return dflt;
  return o[key].get<int>();
}

// A missing key, a value of another type and an empty string look the same to the caller.
std::string json_str(const nlohmann::json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return "";
  return o[key].get<std::string>();
}

// Elements that are not numbers are dropped rather than stored as zero, so the bytes after them
// move down.
std::vector<uint8_t> json_bytes(const nlohmann::json& o, const char* key) {
  std::vector<uint8_t> out;
  if (!o.is_object() || !o.contains(key) || !o[key].is_array()) return out;
  for (const auto& b : o[key])
    if (b.is_number()) out.push_back(static_cast<uint8_t>(b.get<int>()));
  return out;
}

// Mirrors the low eight bits, for example 0x16 becomes 0x68. The serial decoders gather whole
// words lowest bit first while the DAC value in them is sent highest bit first, and this turns it
// round.
uint32_t rev8(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (v & (1u << i)) r |= 1u << (7 - i);
  return r;
}

// Register offset standing for the analog register of the 9050 cards.
constexpr uint32_t kAnalogSpace = 0x100;

// A DAC that takes three bytes per transfer: an address byte, then two bytes that carry a 12-bit
// value. The callback gets the address and the upper eight bits of the value.
class DacDevice : public ZpnI2cDevice {
 public:
  explicit DacDevice(std::function<void(uint32_t, uint32_t)> out) : out_(std::move(out)) {}
  bool Addressed(uint8_t b) const override { return (b & 0xFE) == 0xA8; }
  bool Begin(uint8_t) override {
    idx_ = 0;
    return fault != "nack";
  }
  bool Receive(uint8_t byte) override {
    // Further bytes overwrite the last slot, so a long transfer cannot run past the array. The
    // callback fires when the count reaches exactly three, hence once per transfer.
    bytes_[idx_ < 3 ? idx_ : 2] = byte;
    if (++idx_ == 3) {
      // The value takes six bits from the second byte and six from the top of the third. Bytes
      // 0x20 and 0x00 give 0x800, which is passed on as 0x80.
      const uint32_t v12 = ((bytes_[1] & 0x3Fu) << 6) | (bytes_[2] >> 2);
      out_(bytes_[0], v12 >> 4);
    }
    return true;
  }
  uint8_t Send() override { return 0xFF; }

 private:
  std::function<void(uint32_t, uint32_t)> out_;
  uint8_t bytes_[3] = {};
  int idx_ = 0;
};

// Holds a single byte without a register address: a read returns the last byte written, or 0xFF
// before the first write.
class ByteDevice : public ZpnI2cDevice {
 public:
  bool Addressed(uint8_t b) const override { return (b & 0xFE) == 0x40; }
  bool Begin(uint8_t) override { return fault != "nack"; }
  bool Receive(uint8_t byte) override {
    value = byte;
    return true;
  }
  uint8_t Send() override { return value; }
  uint8_t value = 0xFF;
};

}  // namespace

// ---- I2C bus -------------------------------------------------------------------------

void ZpnI2cBus::Lines(bool scl, bool sda) {
  // Compares the new line levels with the previous ones. A data change while the clock stays high
  // is a start or stop; a rising clock samples a bit; a falling clock moves the state on and lets
  // the device change its output. If both lines change in one call, it counts as a clock edge and
  // no start or stop is seen.
  const bool old_scl = scl_, old_sda = sda_;
  scl_ = scl;
  sda_ = sda;
  if (old_scl && scl) {
    // This also serves a repeated start. The current device is dropped without Stop, so an EEPROM
    // keeps the address pointer set just before.
    if (old_sda && !sda) {  // start
      st_ = St::kRecv;
      bits_ = 0;
      shift_ = 0;
      first_ = true;
      cur_ = nullptr;
      out_ = true;
    } else if (!old_sda && sda) {  // stop
      if (cur_) cur_->Stop();
      cur_ = nullptr;
      st_ = St::kIdle;
      out_ = true;
    }
    return;
  }
  if (!old_scl && scl) {
    if (st_ == St::kRecv) {
      // Bits arrive highest first. During kMasterAck a low data line means that the master wants
      // another byte.
      shift_ = static_cast<uint8_t>((shift_ << 1) | (sda ? 1 : 0));
      ++bits_;
    } else if (st_ == St::kMasterAck) {
      ack_ = !sda;
    }
    return;
  }
  if (old_scl && !scl) {
    switch (st_) {
      case St::kRecv:
        // The byte is handled on the falling edge after its eighth bit, so the acknowledge is
        // already on the line when the ninth clock rises.
        if (bits_ == 8) ByteDone();
        break;
      case St::kSlaveAck:
        out_ = true;
        // The acknowledge clock has ended. For a read the device's first byte is fetched here and
        // its top bit put out at once, because the master samples it on the next rising edge.
        if (read_) {
          shift_ = cur_->Send();
          if (!log.empty()) ++log.back().bytes;
          bits_ = 0;
          out_ = (shift_ >> 7) & 1;
          st_ = St::kSend;
        } else {
          bits_ = 0;
          shift_ = 0;
          st_ = St::kRecv;
        }
        break;
      case St::kSend:
        // Counts the bits already clocked out: after the first falling edge it is 1 and bit 6 goes
        // out. At 8 the line is released so that the master can acknowledge.
        ++bits_;
        if (bits_ >= 8) {
          out_ = true;
          st_ = St::kMasterAck;
        } else {
          out_ = (shift_ >> (7 - bits_)) & 1;
        }
        break;
      case St::kMasterAck:
        // Without a master acknowledge the read is over, and further clocks are ignored until a
        // start or stop condition.
        if (ack_) {
          shift_ = cur_->Send();
          if (!log.empty()) ++log.back().bytes;
          bits_ = 0;
          out_ = (shift_ >> 7) & 1;
          st_ = St::kSend;
        } else {
          out_ = true;
          st_ = St::kIgnore;
        }
        break;
      default:
        break;
    }
  }
}

// Handles a complete byte from the master: the first after a start selects the device and the
// direction, later ones are data. It decides whether the ninth clock shows an acknowledge.
void ZpnI2cBus::ByteDone() {
  if (first_) {
    first_ = false;
    cur_ = nullptr;
    // When several devices answer to the same address, the last one added wins.
    for (ZpnI2cDevice* d : devices_)
      if (d->Addressed(shift_)) cur_ = d;
    read_ = shift_ & 1;
    // A device may match the address and still refuse, as a busy EEPROM does. Refused addresses
    // get no log entry, so the log lists acknowledged transfers.
    if (!cur_ || !cur_->Begin(shift_)) {
      cur_ = nullptr;
      st_ = St::kIgnore;
      out_ = true;
      return;
    }
    log.push_back({shift_, read_, 0});
    out_ = false;
    st_ = St::kSlaveAck;
    return;
  }
  // After a refused byte cur_ stays set, so the stop condition still reaches the device and it can
  // commit the bytes it took before.
  if (!cur_ || !cur_->Receive(shift_)) {
    st_ = St::kIgnore;
    out_ = true;
    return;
  }
  if (!log.empty()) ++log.back().bytes;
  out_ = false;
  st_ = St::kSlaveAck;
}

// The line is shared and goes low when either the master or the device pulls it low. One device
// with the fault "data_low" holds it low for the whole bus.
bool ZpnI2cBus::DataLine() const {
  for (const ZpnI2cDevice* d : devices_)
    if (d->fault == "data_low") return false;
  return sda_ && out_;
}

// ---- EEPROM --------------------------------------------------------------------------

bool ZpnI2cEeprom::Begin(uint8_t b) {
  // Runs for each address byte meant for this EEPROM; false leaves it unacknowledged.
  if (fault == "nack") return false;
  const double t = now ? now() : 0.0;
  // After a commit the EEPROM is busy for a number of refused addresses and for a span of time,
  // and both must have run out. With write_nacks 2 and no write time, two attempts are refused and
  // the third is answered.
  if (busy_ > 0 || t < busy_until_) {
    if (busy_ > 0) --busy_;
    return false;
  }
  // Bit 1 of the address byte selects the upper 256 bytes, and the next byte fills in the low
  // part: 0xA2 then 0x10 points to 0x110. A read start leaves the pointer alone, so a read
  // continues where the preceding address write pointed. It also clears writing_, so bytes still
  // pending are not committed.
  if (!(b & 1)) {
    addr_phase_ = true;
    writing_ = true;
    ptr_ = (b & 2) ? 0x100u : 0u;
    pending_.clear();
  } else {
    writing_ = false;
  }
  return true;
}

bool ZpnI2cEeprom::Receive(uint8_t byte) {
  if (addr_phase_) {
    ptr_ = ((ptr_ & 0x100u) | byte) % mem_.size();
    addr_phase_ = false;
    return true;
  }
  if (fault == "write_nack") return false;
  pending_.push_back({ptr_, byte});
  // The pointer wraps within a 16-byte page, so the byte after 0x1F goes to 0x10. A writer has to
  // split its data at page borders.
  ptr_ = (ptr_ & ~0xFu) | ((ptr_ + 1) & 0xFu);
  return true;
}

uint8_t ZpnI2cEeprom::Send() {
  // Reads run on across pages and wrap at the end of memory. The fault "corrupt" flips bit 0 of
  // the byte sent and leaves the stored byte as it was.
  uint8_t v = mem_[ptr_ % mem_.size()];
  ptr_ = (ptr_ + 1) % mem_.size();
  if (fault == "corrupt") v ^= 1;
  return v;
}

void ZpnI2cEeprom::Stop() {
  // Bytes reach memory at the stop condition. A transfer that just set the address has nothing
  // pending and therefore neither makes the EEPROM busy nor counts as a write.
  if (!writing_ || pending_.empty()) return;
  for (auto& [a, v] : pending_) mem_[a % mem_.size()] = v;
  writes.push_back({pending_.front().first, static_cast<uint32_t>(pending_.size())});
  pending_.clear();
  writing_ = false;
  busy_ = write_nacks;
  busy_until_ = (now ? now() : 0.0) + write_time;
  if (on_commit) on_commit();
}

// ---- Card ------------------------------------------------------------------------------

ZpnCard::ZpnCard(kit::CardHost& host, std::string model) : host_(host), model_(std::move(model)) {
  const ModelInfo* mi = find_model(model_);
  type_ = mi ? mi->type : 0;
  two_tdc_ = is_two_tdc(type_);
  const nlohmann::json& o = host_.Options();
  const uint16_t fpga = static_cast<uint16_t>(json_u32(o, "fpga", mi ? mi->fpga : 0x100));
  SetReg(kVersion, fpga);
  // A negative count means that a fill never reports its end.
  fill_polls_ = json_int(o, "fill_polls", 3);
  rates_never_ = o.value("rates_ready", std::string()) == "never";
  if (o.contains("rates") && o["rates"].is_array())
    for (size_t i = 0; i < 4 && i < o["rates"].size(); ++i)
      rate_counts_[i] = o["rates"][i].get<uint32_t>();
  if (o.contains("rate_codes") && o["rate_codes"].is_array())
    for (size_t i = 0; i < 4 && i < o["rate_codes"].size(); ++i)
      rate_codes_[i] = o["rate_codes"][i].get<uint16_t>();
  spi_polls_ = json_int(o, "spi_polls", 2);
  if (!json_str(o, "arm").empty()) arm_mode_ = json_str(o, "arm");
  // A value that is present but not a JSON boolean, such as 1 or "true", counts as false.
  auto json_bool = [&o](const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
  };
  refuse_stop_ = json_bool("refuse_stop");
  data_port_fault_ = json_bool("data_port_fault");
  // The mask keeps a given gap from being negative, since RegRead takes gap_ >= 0 to mean that one
  // was set: -1 becomes 65535.
  if (o.is_object() && o.contains("gap") && o["gap"].is_number())
    gap_ = o["gap"].get<int>() & 0xFFFF;
  busy_reads_ = json_int(o, "fpga_busy_reads", 2);
  stuck_busy_ = o.is_object() && o.contains("stuck_busy") && o["stuck_busy"].is_boolean() &&
                o["stuck_busy"].get<bool>();
  fpga_fault_ = json_str(o, "fpga_fault");
  descriptors_ = json_u32(o, "descriptors", 0x200);
  engine_fault_ = json_str(o, "engine_fault");
  if (type_ == 180) engine_shadow_.assign(0x10000, 0);
  reg_file_ = o.is_object() && o.contains("register_file") && o["register_file"].is_boolean() &&
              o["register_file"].get<bool>();
  // Without "reg" the register is -1, which matches no offset, so the fault stays off. The fault
  // "bad_readback" works the same way.
  if (o.is_object() && o.contains("stuck_bit") && o["stuck_bit"].is_object())
    stuck_ = {json_int(o["stuck_bit"], "reg", -1), json_int(o["stuck_bit"], "bit", 0),
              json_int(o["stuck_bit"], "level", 0)};
  if (o.is_object() && o.contains("memory_flip") && o["memory_flip"].is_object()) {
    flip_offset_ = json_int(o["memory_flip"], "offset", -1);
    flip_mask_ = json_u32(o["memory_flip"], "mask", 1);
  }
  yrd_local1_ = json_str(o, "local1") != "none";
  if (o.is_object() && o.contains("timer_fault") && o["timer_fault"].is_object()) {
    timer_fault_timer_ = json_str(o["timer_fault"], "timer");
    timer_fault_kind_ = json_str(o["timer_fault"], "kind");
  }
  if (o.is_object() && o.contains("bad_readback") && o["bad_readback"].is_object())
    bad_readback_ = {json_int(o["bad_readback"], "reg", -1),
                     json_int(o["bad_readback"], "value", 0), 0};

  // Windows.
  if (two_tdc_) {
    // window_space_ is the index of the window in the "spaces" array that ZpnCardJson builds. The
    // two must change together, or accesses to the window are refused.
    window_size_ = kWindowBytes;
    window_space_ = 2;
  } else if (type_ == 140) {
    window_size_ = 0x400000;
    window_space_ = 1;
  } else if (type_ == 180) {
    window_size_ = json_u32(o, "space1_size", 0x800000);
    window_space_ = 1;
  } else if (type_ != 600 && type_ != 700 && type_ != 130) {
    window_size_ = json_u32(o, "window_size", 0x100000);
    window_space_ = 3;
  }
  if (window_size_) {
    // An anonymous mapping reads as zero and takes memory as pages are touched, which keeps large
    // windows cheap.
    void* p = ::mmap(nullptr, window_size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    window_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  if (two_tdc_ && window_) {
    // The version registers of both halves lie in the window itself, so they can be set once it is
    // mapped.
    SetXreg(0, kXVersion, fpga);
    SetXreg(1, kXVersion, fpga);
  }
  ReadMemoryOptions(o);

  // Module EEPROM.
  eeprom_ = std::make_unique<ZpnI2cEeprom>(0xA0, 512);
  std::vector<uint8_t> stored = host_.LoadBlob("eeprom");
  // Contents stored by an earlier commit take precedence over the image in the options. Images
  // longer than 512 bytes are cut.
  std::vector<uint8_t> img = stored.empty() ? json_bytes(o, "eeprom") : stored;
  std::copy_n(img.begin(), std::min<size_t>(img.size(), 512), eeprom_->Memory().begin());
  eeprom_->fault = json_str(o, "eeprom_fault");
  eeprom_->write_nacks = json_u32(o, "write_nacks", 0);
  // This and the following callbacks capture the card's address, so the card must not move while
  // its devices live.
  eeprom_->on_commit = [this] { host_.StoreBlob("eeprom", eeprom_->Memory()); };
  eeprom_->now = [this] { return host_.Now(); };
  dac_dev_ = std::make_unique<DacDevice>([this](uint32_t a, uint32_t v) { Dac("i2c", a, v); });
  dac_dev_->fault = json_str(o, "dac_fault");

  // Lines of the module EEPROM by type.
  if (type_ == 180) {
    main_lines_ = {kI2c, kI2cClock, kI2c, kI2cData, kI2c, kI2cData};
  } else {
    // Of the listed types, 130, 140 and 930 clock the EEPROM through bit 0x2000 of kSerial. The
    // others use bit 0x20 of a register that depends on the type: the separate analog register on
    // 600 and 700, kAnalog830 on 830, kAnalog elsewhere.
    const bool clk6 = (type_ < 141 && type_ != 131) || type_ == 930;
    const uint32_t in_use_reg = type_ == 830                     ? kAnalog830
                                : (type_ == 600 || type_ == 700) ? kAnalogSpace
                                                                 : kAnalog;
    main_lines_.clk_reg = clk6 ? kSerial : in_use_reg;
    main_lines_.clk_mask = clk6 ? 0x2000 : 0x20;
    main_lines_.dout_reg = kSerial;
    main_lines_.dout_mask = 0x8000;
    // Types 600, 700 and 830 read the data line in kStatus; the other listed types that come here
    // read it in kSerial.
    const bool din6 = type_ < 600 || type_ == 930;
    main_lines_.din_reg = din6 ? kSerial : kStatus;
    main_lines_.din_mask = din6 ? 0x4000 : 0x2000;
  }
  lines_38_ = {kI2c, kI2cClock, kI2c, kI2cData, kI2c, kI2cData};
  // On type 180 the EEPROM shares the bus of the DAC; their addresses, 0xA0 and 0xA8, keep them
  // apart.
  if (type_ == 180) {
    bus_38_.Add(eeprom_.get());
  } else {
    bus_main_.Add(eeprom_.get());
  }
  bus_38_.Add(dac_dev_.get());
  if (two_tdc_) {
    if (o.is_object() && o.contains("dith") && o["dith"].is_boolean() && o["dith"].get<bool>()) {
      // Uses the same address as the module EEPROM, which is possible because it hangs on another
      // bus.
      dith_ = std::make_unique<ZpnI2cEeprom>(0xA0, 512);
      std::vector<uint8_t> d = host_.LoadBlob("dith");
      if (d.empty()) d = json_bytes(o, "dith_eeprom");
      std::copy_n(d.begin(), std::min<size_t>(d.size(), 512), dith_->Memory().begin());
      dith_->fault = json_str(o, "dith_fault");
      dith_->on_commit = [this] { host_.StoreBlob("dith", dith_->Memory()); };
      dith_->now = [this] { return host_.Now(); };
      bus_x11_.Add(dith_.get());
    }
    byte_dev_ = std::make_unique<ByteDevice>();
    bus_x11_.Add(byte_dev_.get());
    // Lines idle high.
    SetXreg(0, kXI2c, 0x9);
  }
}

ZpnCard::~ZpnCard() {
  if (window_) ::munmap(window_, window_size_);
}

// Cards without bridge spaces in front have their registers in space 0, the others in space 2.
// This follows the order of spaces in ZpnCardJson.
uint32_t ZpnCard::reg_space() const {
  return (type_ == 130 || type_ == 140 || type_ == 180) ? 0 : 2;
}

// Gives the memory behind a space for direct access, or null when the space has none.
uint8_t* ZpnCard::Mapping(uint32_t space) {
  if (type_ == 180 && space == 2) return engine_shadow_.data();
  return space == window_space_ ? window_ : nullptr;
}

// Kernel memory transfers of the memory window as one copy. The two-TDC
// windows hold registers and the 180's engine space has side effects, so
// those go item by item; so do items not aligned to their width, for which a
// flipped memory bit would not be seen as Read sees it.
bool ZpnCard::MemoryTransfer(uint32_t space, uint64_t offset, unsigned width, bool write,
                             uint8_t* data, uint64_t bytes) {
  if (!window_ || space != window_space_ || two_tdc_ || (type_ == 180 && space == 2)) return false;
  if (width == 0 || width > 4 || offset % width != 0) return false;
  // The offset is tested first so that the subtraction cannot wrap.
  if (offset > window_size_ || window_size_ - offset < bytes) return false;
  if (write) {
    std::memcpy(window_ + offset, data, bytes);
    return true;
  }
  std::memcpy(data, window_ + offset, bytes);
  // The flip is applied to the copy, so the window keeps the right data. With offset 6 and mask
  // 0x100 the word starts at 4 and byte 5 has its bit 0 flipped.
  if (flip_offset_ >= 0) {
    // The flipped bits of the word that holds them, byte by byte.
    const uint64_t word = static_cast<uint64_t>(flip_offset_) & ~3ull;
    for (unsigned b = 0; b < 4; ++b)
      if (word + b >= offset && word + b < offset + bytes)
        data[word + b - offset] ^= static_cast<uint8_t>(flip_mask_ >> (8 * b));
  }
  return true;
}

uint16_t ZpnCard::Reg(uint32_t offset) const {
  // The analog register needs its own test: its offset 0x100 would otherwise fold back onto
  // register 0, since the file has 128 registers of 16 bits.
  if (offset == kAnalogSpace) return analog_;
  return regs_[(offset / 2) & 0x7F];
}

void ZpnCard::SetReg(uint32_t offset, uint16_t value) {
  if (offset == kAnalogSpace)
    analog_ = value;
  else
    regs_[(offset / 2) & 0x7F] = value;
}

// The flag lives in the host, not in the card object, and register reads show whatever the host
// holds at that moment.
bool ZpnCard::InUse() { return host_.LoadWord("in_use", 0) != 0; }
void ZpnCard::SetInUse(bool on) { host_.StoreWord("in_use", on ? 1 : 0); }

void ZpnCard::SetDacFault(const std::string& f) { dac_dev_->fault = f; }

// Filters the access log in the order the writes happened; reads of the same offset are left out.
std::vector<std::pair<uint32_t, uint16_t>> ZpnCard::Writes(uint32_t offset) const {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  for (const Access& a : log_)
    if (a.write && a.offset == offset) out.push_back({a.offset, static_cast<uint16_t>(a.value)});
  return out;
}

// Keeps each DAC setting twice: as a record that names the bus it came by, and as a text line
// without the bus.
void ZpnCard::Dac(const std::string& bus, uint32_t address, uint32_t value) {
  dacs_.push_back({bus, address, value});
  char line[64];
  std::snprintf(line, sizeof line, "DAC %u = %u", address, value);
  dac_log_.push_back(line);
}

void ZpnCard::UpdateBus(ZpnI2cBus& bus, const Lines& l) {
  // Takes the levels from the stored registers, so the new value must be stored before this is
  // called.
  bus.Lines((Reg(l.clk_reg) & l.clk_mask) != 0, (Reg(l.dout_reg) & l.dout_mask) != 0);
}

uint16_t ZpnCard::WithDataLine(uint32_t offset, uint16_t v) {
  // The data-in bit is replaced by the live bus level, whatever was written to it. Two-TDC cards
  // are left out here, as XRead does this for them.
  if (offset == main_lines_.din_reg && !two_tdc_)
    v = static_cast<uint16_t>((v & ~main_lines_.din_mask) |
                              (bus_main_.DataLine() ? main_lines_.din_mask : 0));
  if (offset == kI2c && i2c38())
    v = static_cast<uint16_t>((v & ~4u) | (bus_38_.DataLine() ? 4u : 0u));
  return v;
}

void ZpnCard::SerialLines(uint16_t old_v, uint16_t new_v) {
  // Bit 1 is the clock, bit 0 the data and bit 2 the latch. The clock is looked at first, so a bit
  // clocked in by the same write as the latch still belongs to the frame.
  if (!(old_v & 2) && (new_v & 2)) serial_bits_.push_back(new_v & 1);
  if (!(old_v & 4) && (new_v & 4)) {
    DecodeSerial();
    serial_bits_.clear();
  }
}

void ZpnCard::DecodeSerial() {
  // The number of bits since the last latch selects the format; frames of other lengths have no
  // effect.
  const std::vector<int>& b = serial_bits_;
  auto lsb = [&](size_t from, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(b[from + i]) << i;
    return v;
  };
  auto msb = [&](size_t from, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | static_cast<uint32_t>(b[from + i]);
    return v;
  };
  // Two formats share this length. If the last 12 bits are zero, the frame is a 4-bit address,
  // lowest bit first, and an 8-bit value, highest bit first; otherwise a 16-bit address comes
  // before the value. Bits 1100 then 10000000 and twelve zeros give address 3, value 128.
  if (b.size() == 24) {
    bool tail_zero = true;
    for (size_t i = 12; i < 24; ++i) tail_zero = tail_zero && b[i] == 0;
    if (tail_zero)
      Dac("old", lsb(0, 4), msb(4, 8));
    else
      Dac("old", lsb(0, 16), msb(16, 8));
  } else if (b.size() == 28 || b.size() == 40) {
    // A 40-bit frame has a 12-bit word in front of the usual 28 bits. Its address is marked with
    // 0x8000 to tell it from the main word: 0x015 gives address 0x8005 and value 0x80.
    size_t at = 0;
    if (b.size() == 40) {
      second_word_ = lsb(0, 12);
      at = 12;
      Dac("serial2", 0x8000 | (second_word_ & 0xF), rev8((second_word_ >> 4) & 0xFF));
    }
    main_word_ = lsb(at, 28);
    Dac("serial", main_word_ & 0xF, rev8((main_word_ >> 4) & 0xFF));
  } else if (b.size() == 16) {
    // A short frame replaces the upper 16 of the 28 bits and keeps the DAC address and value below
    // them, so no DAC setting is recorded.
    main_word_ = (main_word_ & 0xFFF) | (lsb(0, 16) << 12);
  }
}

namespace {
// Indexed by the top two bits of a timer word; the other 14 bits are the count. 0xC064 is 100
// steps of 5 ms, or 0.5 s.
constexpr double kTimerUnits[4] = {50e-9, 2e-6, 1e-4, 5e-3};

// Expiries so far and the counter value of a timer word after e seconds: the
// counter counts the word down; after that a 5 ms counter goes on from
// 0x3FFF, a shorter one from its word again.
void timer_at(uint16_t word, double e, uint64_t* expiries, uint16_t* value) {
  // The count must not be zero, since the first expiry time divides further down; the callers test
  // for it. For word 0x4005 the period is 10 us, so after 25 us there are two expiries and the
  // counter shows 3.
  const double unit = kTimerUnits[word >> 14];
  const uint16_t cnt = word & 0x3FFF;
  const double first = cnt * unit;
  if (e < first) {
    *expiries = 0;
    *value = static_cast<uint16_t>(cnt - std::min<double>(cnt, std::floor(e / unit)));
    return;
  }
  if ((word >> 14) == 3) {
    // After the first expiry a full cycle of 0x3FFF steps takes 81.915 s. A count of 100 thus
    // expires at 0.5 s and next at 82.415 s.
    const double cycle = 0x3FFF * unit;
    const double rest = e - first;
    *expiries = 1 + static_cast<uint64_t>(rest / cycle);
    const double in_cycle = std::floor(std::fmod(rest, cycle) / unit);
    *value = static_cast<uint16_t>(0x3FFF - std::min<double>(0x3FFF, in_cycle));
    return;
  }
  *expiries = static_cast<uint64_t>(e / first);
  const double in_period = std::floor(std::fmod(e, first) / unit);
  *value = static_cast<uint16_t>(cnt - std::min<double>(cnt, in_period));
}
}  // namespace

void ZpnCard::AdvanceTimers() {
  // Brings both timers up to the present and latches what happened since the last call. It must
  // run before status_bits_ is used.
  const double now = host_.Now();
  for (int i = 0; i < 2; ++i) {
    Timer& t = i == 0 ? col_ : rep_;
    if (!t.running) continue;
    // A zero count would have no period, so such a timer does not expire.
    if ((t.word & 0x3FFF) == 0) continue;
    uint64_t n = 0;
    uint16_t v = 0;
    timer_at(t.word, now - t.loaded, &n, &v);
    if (n > t.expiries_seen) {
      const uint16_t expired = i == 0 ? 0x8 : 0x20;
      const uint16_t ovfl = i == 0 ? 0x100 : 0x200;
      // The overflow bit is set when the expiry bit is still latched from before, or when more
      // than one period passed unseen.
      if ((status_bits_ & expired) || n - t.expiries_seen > 1) status_bits_ |= ovfl;
      status_bits_ |= expired;
      t.expiries_seen = n;
      // The expiry of the collection timer ends a measurement if bit 1 of the control register
      // asks for it. EngineStatus then reports this as bit 0x04.
      if (i == 0 && armed_ && (Reg(kControl) & 0x2)) {
        armed_ = false;
        ended_by_time_ = true;
      }
    }
  }
}

// ---- Measurement engine -----------------------------------------------------------------

void ZpnCard::Arm() {
  if (arm_mode_ == "never") return;
  armed_ = true;
  ended_by_time_ = false;
  ++arms_;
}

void ZpnCard::Disarm() {
  // With "refuse_stop" the card stays armed, as if it had ignored the stop.
  if (!refuse_stop_) armed_ = false;
}

void ZpnCard::ApplyBits(uint16_t set, uint16_t clear) {
  // Bits 0x80, 0x400 and 0x04 have flags of their own, which the card also changes itself; the
  // other bits are kept in script_bits_. A bit in both masks ends up set, because setting comes
  // last.
  if (clear & 0x80) armed_ = false;
  if (set & 0x80) armed_ = true;
  if (clear & 0x400) overflow_ = false;
  if (set & 0x400) overflow_ = true;
  if (clear & 0x04) ended_by_time_ = false;
  if (set & 0x04) ended_by_time_ = true;
  const uint16_t own = 0x80 | 0x400 | 0x04;
  script_bits_ = static_cast<uint16_t>((script_bits_ & ~(clear & ~own)) | (set & ~own));
}

void ZpnCard::ScriptStatus(int n, uint16_t set, uint16_t clear) {
  if (n <= 0) {
    ApplyBits(set, clear);
    return;
  }
  // The change takes effect in the n-th status read from now, and that read already shows it:
  // EngineStatus counts first and compares afterwards, so n = 1 means the next read. Zero or less
  // acts at once.
  script_.push_back({status_reads_ + n, set, clear});
}

uint16_t ZpnCard::EngineStatus() {
  ++status_reads_;
  for (auto it = script_.begin(); it != script_.end();) {
    if (it->at <= status_reads_) {
      ApplyBits(it->set, it->clear);
      it = script_.erase(it);
    } else {
      ++it;
    }
  }
  // Timers come after the script, so a measurement armed by the script can be ended by the timer
  // in the same read.
  AdvanceTimers();
  uint16_t v = static_cast<uint16_t>(status_bits_ | script_bits_);
  // In the mode "mask_only" an armed card shows 0x10 in place of the usual 0xC0.
  if (armed_) v |= arm_mode_ == "mask_only" ? 0x10 : 0xC0;
  if (ended_by_time_) v |= 0x04;
  if (overflow_) v |= 0x400;
  return v;
}

bool ZpnCard::Segmented() const {
  // On these types a fill covers the segments chosen in kInUse; on the others it covers the
  // selected bank.
  return type_ == 700 || type_ == 140 || type_ == 131 || type_ == 150 || type_ == 160 ||
         type_ == 180 || type_ == 830 || type_ == 930;
}

int ZpnCard::BlockLength() const {
  // Bit 13 is a resolution bit only on the cards with the short blocks.
  const bool short_blocks = !(type_ == 600 || type_ == 700 || type_ == 130);
  // Gives the block length in 16-bit words. The value 0x2010 means 16 words on most cards, but on
  // 600, 700 and 130 bit 13 is masked off and it means 4096. Combinations without a case of their
  // own, 0 among them, give 1024.
  switch (Reg(kFill) & (short_blocks ? 0x2030 : 0x0030)) {
    case 0x0010:
      return 1 << 12;
    case 0x0020:
      return 1 << 6;
    case 0x0030:
      return 1 << 8;
    case 0x2000:
      return 1 << 2;
    case 0x2010:
      return 1 << 4;
    case 0x2030:
      return 1;
    default:
      return 1 << 10;
  }
}

uint64_t ZpnCard::MemWords() const {
  // Counts 16-bit words over all banks. Cards with window memory get half the window's bytes, or 0
  // without a window, and the accessors below treat 0 as no memory.
  if (PortMemory()) {
    switch (type_) {
      case 130:
        return 0x20000ull * banks_;
      case 600:
        return 0x40000ull * banks_;
      case 700:
        return 0x400000;
      default:
        return 0x1000000;
    }
  }
  return window_ ? window_size_ / 2 : 0;
}

uint16_t* ZpnCard::MemPtr(uint64_t word) {
  const uint64_t n = MemWords();
  if (n == 0) return nullptr;
  if (PortMemory() && !WindowMemory()) {
    // Port memory is allocated, zeroed, at the first access for writing. Addresses beyond the end
    // wrap around.
    if (port_mem_.empty()) port_mem_.assign(n, 0);
    return &port_mem_[word % n];
  }
  return reinterpret_cast<uint16_t*>(window_) + (word % n);
}

uint16_t ZpnCard::MemWord(uint64_t word) const {
  const uint64_t n = MemWords();
  if (n == 0) return 0;
  // This method is const and cannot allocate, so memory not yet written reads as zero.
  if (PortMemory() && !WindowMemory()) return port_mem_.empty() ? 0 : port_mem_[word % n];
  uint16_t v = 0;
  std::memcpy(&v, window_ + 2 * (word % n), 2);
  return v;
}

void ZpnCard::SetMemWord(uint64_t word, uint16_t value) {
  if (uint16_t* w = MemPtr(word)) *w = value;
}

// Sums all words without allocating port memory; untouched port memory sums to zero.
uint64_t ZpnCard::MemSum() const {
  uint64_t sum = 0;
  const uint64_t n = MemWords();
  if (PortMemory() && !WindowMemory()) {
    for (uint16_t v : port_mem_) sum += v;
    return sum;
  }
  const uint16_t* w = reinterpret_cast<const uint16_t*>(window_);
  for (uint64_t i = 0; w && i < n; ++i) sum += w[i];
  return sum;
}

void ZpnCard::PortAddress() {
  // Recomputes the running word address after a write to an address register, which also undoes
  // any advance made by the data port.
  if (PortMemory()) {
    if (type_ == 830) {
      port_addr_ = (static_cast<uint64_t>(Reg(kAddressHigh)) << 16) | Reg(kPageAddress);
      // Finds the base-2 logarithm of the block length and scales the 12-bit offset to it. With
      // 1024 words it is 10, so the offset is shifted by 2 and 0x00C means word 3.
      int res = 0;
      for (int b = BlockLength(); b > 1; b >>= 1) ++res;
      port_addr_ += (Reg(kBlockOffset) & 0x0FFFu) >> (res <= 12 ? 12 - res : 0);
    } else {
      // Page 2 with blocks of 1024 words and offset 5 gives word 2053.
      port_addr_ = static_cast<uint64_t>(Reg(kPageAddress)) * BlockLength() + Reg(kBlockOffset);
    }
    fill_addr_ = port_addr_;
  } else {
    const uint64_t a = Reg(kMemAddress) | (static_cast<uint64_t>(Reg(kPageAddress)) << 16);
    // Types below 830 supply a byte address, which is halved to count words; higher types already
    // count words.
    fill_addr_ = type_ < 830 ? a / 2 : a;
    if (window_port_) port_addr_ = fill_addr_ + Reg(kBlockOffset);
  }
}

void ZpnCard::FillDone() {
  // The word at the fill address is the pattern and must have been written beforehand. A block
  // fill repeats it over one block and moves the address on, so the next fill needs its pattern in
  // the block that follows.
  if (fill_block_) {
    const uint64_t bl = static_cast<uint64_t>(BlockLength());
    const uint16_t v = MemWord(PortWord(fill_addr_));
    for (uint64_t i = 0; i < bl; ++i) StoreWord(PortWord(fill_addr_ + i), v);
    fill_addr_ += bl;
    if (PortMemory()) port_addr_ = fill_addr_;
    return;
  }
  const uint16_t v = MemWord(PortWord(fill_addr_));
  const uint64_t n = MemWords();
  if (!Segmented()) {
    // The selected bank.
    StoreRange(BankBase(), BankWords(), v);
    return;
  }
  // Segment sizes in words are 0x200000 for 830 and 930, 0x80000 for 700, and 0x100000 for the
  // other segmented types.
  uint64_t code = 1;
  if (type_ == 830 || type_ == 930) code = 4;
  uint64_t seg = code * 0x80000;
  if (type_ == 140 || type_ == 131 || type_ == 150 || type_ == 160 || type_ == 180) seg *= 2;
  const uint16_t mask = static_cast<uint16_t>(Reg(kInUse) & (type_ == 140 ? 0xF : 0xFF));
  for (int b = 0; b < 8; ++b) {
    if (!(mask & (1u << b))) continue;
    // Segments beyond the memory are skipped and the last one is cut at its end.
    if (b * seg < n) StoreRange(b * seg, std::min(seg, n - b * seg), v);
  }
}

void ZpnCard::YrdTimer(int half) {
  YrdTimerState& t = yrd_timer_[half];
  if (!t.set) return;
  // Type 230 counts down in the timer register itself, the others in a separate register for the
  // time left.
  const uint32_t reg = type_ == 230 ? kXColTimer : kXTimerLeft;
  const double now = host_.Now();
  if (Xreg(half, kXControl) & 1) {
    // The count is worked out from the loaded value each time, so frequent reads add no rounding
    // error. A value of 50 shows 20 after 3.05 ms.
    const double steps = std::floor((now - t.loaded) / 1e-4);
    const uint32_t left = steps >= t.value ? 0 : static_cast<uint32_t>(t.value - steps);
    SetXreg(half, reg, left);
    if (left == 0) {
      SetXreg(half, kXStatus, Xreg(half, kXStatus) | 0x100);
      // Marks the timer as used up, so the expiry bit is raised once per load.
      t.set = false;
    }
  } else {
    // Stopped: the count stays where it is and goes on from there.
    t.value = Xreg(half, reg);
    t.loaded = now;
  }
}

void ZpnCard::YrdFillDone(int half) {
  const uint64_t base = half ? kSecondHalf : 0;
  const uint64_t bank = 0x1000000;  // two banks below the register area
  // Type 230 takes the fill pattern from the first word of the half, the others from a register.
  // The word has to be read before the loop overwrites it.
  uint32_t v = 0;
  if (type_ == 230)
    std::memcpy(&v, window_ + base, 4);
  else
    v = Xreg(half, kXFillValue);
  for (int b = 0; b < 2; ++b) {
    // One bit fills both banks as a single range on 230; on the others 0x80 stands for the first
    // bank and 0x100 for the second.
    const uint32_t bit = type_ == 230 ? 0x100 : (b == 0 ? 0x80 : 0x100);
    if (!(yrd_fill_bits_[half] & bit)) continue;
    const uint64_t from = type_ == 230 ? base : base + b * bank;
    const uint64_t size = type_ == 230 ? 2 * bank : bank;
    for (uint64_t o = from; o + 4 <= from + size; o += 4) std::memcpy(window_ + o, &v, 4);
    if (type_ == 230) break;
  }
  yrd_fill_bits_[half] = 0;
}

uint16_t ZpnCard::RegFileRead(uint32_t offset, uint16_t stored) {
  uint16_t v = stored;
  // Both faults change what is read and not what is stored. The stuck bit is forced first, then
  // the inversion applies if the last value written to the register was the chosen one.
  if (stuck_.reg == static_cast<int>(offset)) {
    const uint16_t bit = static_cast<uint16_t>(1u << (stuck_.a & 15));
    v = static_cast<uint16_t>(stuck_.b ? v | bit : v & ~bit);
  }
  if (bad_readback_.reg == static_cast<int>(offset)) {
    auto it = last_written_.find(offset);
    if (it != last_written_.end() && it->second == static_cast<uint16_t>(bad_readback_.a))
      v = static_cast<uint16_t>(~v);
  }
  return v;
}

uint16_t ZpnCard::RegFileStatus() {
  if (!rf_running_) return 0;
  static const double kUnits[4] = {50e-9, 2e-6, 1e-4, 5e-3};
  // Reports which timers have run out since both were started. The fault "early" makes a timer run
  // out at once, "late" adds 3 ms and "never" suppresses its bit.
  const double now = host_.Now() - rf_started_;
  uint16_t bits = 0;
  for (int i = 0; i < 2; ++i) {
    const uint16_t w = rf_words_[i];
    double at = (w & 0x3FFF) * kUnits[w >> 14];
    const char* name = i == 0 ? "collect" : "repeat";
    if (timer_fault_timer_ == name) {
      if (timer_fault_kind_ == "never") continue;
      if (timer_fault_kind_ == "early") at = 0;
      if (timer_fault_kind_ == "late") at += 0.003;
    }
    if (now >= at) bits |= i == 0 ? 0x08 : 0x20;
  }
  return bits;
}

uint16_t ZpnCard::RegRead(uint32_t offset) {
  // Reads have side effects: they move the data port on, count down a fill, step through the rate
  // counters and use up scripted status. Tests that count polls depend on one call per bus access.
  offset &= ~1u;
  // In this mode registers are plain storage with faults; just the two timer bits in kStatus are
  // computed.
  if (reg_file_) {
    uint16_t v = RegFileRead(offset, Reg(offset));
    if (offset == kStatus) v = static_cast<uint16_t>((v & ~0x28u) | RegFileStatus());
    if (logging_) log_.push_back({offset, v, false});
    return v;
  }
  uint16_t v = Reg(offset);
  switch (offset) {
    case kFpgaPort:
      if (type_ == 930) v = PortRead();
      break;
    case kStatus:
      v = static_cast<uint16_t>(v | EngineStatus() | StatusFifoBits());
      break;
    case kDataPort:
      if (PortMemory() && !data_port_fault_) {
        // The address moves on after each read. On port memory a later fill starts from there,
        // while a window card keeps its fill address.
        v = MemWord(PortWord(port_addr_++));
        fill_addr_ = port_addr_;
      } else if (window_port_ && !data_port_fault_) {
        v = MemWord(PortWord(port_addr_++));
      }
      break;
    case kGap130:
      if (type_ == 130 && gap_ >= 0) v = static_cast<uint16_t>(gap_);
      break;
    case kGap:
      if ((type_ == 131 || type_ == 150 || type_ == 160 || type_ == 180) && gap_ >= 0)
        v = static_cast<uint16_t>(gap_);
      break;
    case kInUse:
      v = static_cast<uint16_t>((v & ~8u) | (InUse() ? 8u : 0u));
      break;
    case kFill:
      // With fill_polls 3, three reads show the busy bit and the fourth clears it. Memory is
      // changed in that fourth read, so data read earlier is still the old.
      if (v & 0x1000) {
        if (fill_polls_ >= 0 && fill_left_-- <= 0) {
          v &= ~0x1000;
          SetReg(kFill, v);
          FillDone();
        }
      }
      break;
    case kTimerCtl: {
      static const double kCount[8] = {1.0, 0.25, 0.1, 0.05, 1.0, 1.0, 1.0, 1.0};
      // Bits 4 to 6 of kSerial select how long the rates are collected: field 2 means 0.1 s. Type
      // 140 uses a fixed 50 ms.
      const double t = type_ == 140 ? 0.05 : kCount[(Reg(kSerial) >> 4) & 7];
      const bool ready = !rates_never_ && host_.Now() - rates_started_ >= t;
      v = static_cast<uint16_t>((v & ~0x80u) | (ready ? 0x80u : 0u));
      break;
    }
    case kCounterData:
      // Selector 8 reads the gap instead of a rate. Type 140 has one code per selected channel.
      // The others return a 20-bit count in two reads, upper 4 bits first, so 0x12345 reads as 0x1
      // and then 0x2345; eight reads go through all four counters.
      if (type_ != 140 && gap_ >= 0 && (Reg(kTimerCtl) & 0xF) == 8) {
        v = static_cast<uint16_t>(gap_);
      } else if (type_ == 140) {
        v = rate_codes_[Reg(kTimerCtl) & 3];
      } else {
        const uint32_t c = rate_counts_[(rate_read_ / 2) & 3];
        v = static_cast<uint16_t>((rate_read_ & 1) ? c & 0xFFFF : (c >> 16) & 0xF);
        rate_read_ = (rate_read_ + 1) & 7;
      }
      break;
    case kColTimer:
    case kRepTimer: {
      AdvanceTimers();
      Timer& t = offset == kColTimer ? col_ : rep_;
      // While its load bit is held in register 28 a timer reads the word loaded.
      const bool held = (Reg(kTimerCtl) & (offset == kColTimer ? 0x200 : 0x800)) != 0;
      if (t.running && !held && (t.word & 0x3FFF)) {
        uint64_t n = 0;
        timer_at(t.word, host_.Now() - t.loaded, &n, &v);
      }
      break;
    }
    default:
      break;
  }
  v = WithDataLine(offset, v);
  // Comes after the data line so that a stuck bit also covers the I2C input.
  v = RegFileRead(offset, v);  // the register faults, when set
  if (logging_) log_.push_back({offset, v, false});
  return v;
}

void ZpnCard::RegWrite(uint32_t offset, uint16_t value) {
  offset &= ~1u;
  if (logging_) log_.push_back({offset, value, true});
  // Keeps the value as written, before any masking, because the readback fault compares with it.
  last_written_[offset] = value;
  if (reg_file_) {
    if (offset != kVersion) SetReg(offset, value);
    // Both load bits stop the timers and both start bits restart them, with the words the timer
    // registers hold at that moment. Stop is tested first, so a write with all four bits leaves
    // them running.
    if (offset == kTimerCtl && (value & 0x0A00) == 0x0A00) rf_running_ = false;
    if (offset == kTimerCtl && (value & 0x0500) == 0x0500) {
      rf_running_ = true;
      rf_started_ = host_.Now();
      rf_words_[0] = Reg(kColTimer);
      rf_words_[1] = Reg(kRepTimer);
    }
    return;
  }
  if (offset == kFpgaPort && type_ == 930) {
    PortWrite(value);
    return;
  }
  const uint16_t old = Reg(offset);
  // On 130 and 140 the start register is a toggle: a write while armed stops the measurement.
  const bool old_start_stop = type_ == 130 || type_ == 140;
  switch (offset) {
    case kVersion:
      return;  // version
    case kStart:
      SetReg(offset, value);
      if (old_start_stop && armed_)
        Disarm();
      else
        Arm();
      return;
    case kStop:
      SetReg(offset, value);
      Disarm();
      return;
    case kStatus:
      // On a 140 with a version below 0x105 this bit does not clear the overflow; there a rising
      // bit 0x400 in kInUse does it.
      if ((value & 0x400) && !(type_ == 140 && Reg(kVersion) < 0x105)) overflow_ = false;
      script_bits_ &= static_cast<uint16_t>(~(value & 0xC000));
      return;
    case kDataPort:
      if (!PortMemory() && !window_port_) {
        SetReg(offset, value);
        break;
      }
      if (!data_port_fault_) {
        // The address moves on even if the fault swallows the word, so the following words still
        // land in their places.
        const uint64_t w = PortWord(port_addr_++);
        if (!FaultHits(w, "lost_write")) StoreWord(w, value);
        if (PortMemory()) fill_addr_ = port_addr_;
      }
      return;
    case kBlockOffset:
    case kMemAddress:
    case kPageAddress:
      SetReg(offset, value);
      // Runs after the register is stored, since PortAddress works from the stored values.
      PortAddress();
      return;
    case kAddressHigh:
      SetReg(offset, value);
      if (type_ == 830) PortAddress();
      return;

    case kSerial:
      SetReg(kSerial, value);
      SerialLines(old, value);
      break;
    case kInUse:
      SetInUse(value & 8);
      SetReg(kInUse, value);
      if (type_ == 140 && Reg(kVersion) < 0x105 && (value & ~old & 0x400)) overflow_ = false;
      break;
    case kFill:
      SetReg(kFill, value);
      if (value & 0x1000) {
        // Starts the countdown of polls; FillDone does the filling when RegRead sees it run out.
        fill_left_ = fill_polls_;
        fill_block_ = (value & 0x800) != 0;
        ++fills_;
      }
      break;
    case kColTimer:
    case kRepTimer: {
      SetReg(offset, value);
      const uint16_t strobe = offset == kColTimer ? 0x200 : 0x800;
      // A timer word takes effect when it is written while the timer's load bit is set; otherwise
      // it is just stored in the register.
      if (Reg(kTimerCtl) & strobe) {
        Timer& t = offset == kColTimer ? col_ : rep_;
        t.word = value;
        t.loaded = host_.Now();
        t.running = true;
        t.expiries_seen = 0;
      }
      break;
    }
    case kTimerCtl:
      for (int i = 0; i < 2; ++i) {
        Timer& t = i == 0 ? col_ : rep_;
        // This looks at the level of the load bit, not its edge, so each write with the bit set
        // restarts the countdown with the word last loaded.
        if ((value & (i == 0 ? 0x200 : 0x800)) && (t.word & 0x3FFF)) {
          t.loaded = host_.Now();
          t.running = true;
          t.expiries_seen = 0;
        }
      }
      // Each of bits 12 to 15 clears one latched status bit.
      if (value & 0x1000) status_bits_ &= ~0x008;
      if (value & 0x2000) status_bits_ &= ~0x100;
      if (value & 0x4000) status_bits_ &= ~0x020;
      if (value & 0x8000) status_bits_ &= ~0x200;
      // A rising start bit begins a new collection time. Any write to this register sets the
      // counter readout back to the first half of the first counter.
      if ((value & ~old) & 0x30) rates_started_ = host_.Now();
      rate_read_ = 0;
      SetReg(kTimerCtl, static_cast<uint16_t>(value & ~0x80u));
      break;
    default:
      SetReg(offset, value);
      break;
  }
  // Placed after the switch because UpdateBus needs the new levels in the registers.
  if (offset == main_lines_.clk_reg || offset == main_lines_.dout_reg)
    UpdateBus(bus_main_, main_lines_);
  if (offset == kI2c && i2c38()) UpdateBus(bus_38_, lines_38_);
}

uint32_t ZpnCard::Xreg(int half, uint32_t n) const {
  if (!window_) return 0;
  uint32_t v = 0;
  // The registers are part of the window memory, so a mapped access sees the same values. The
  // second half lies kSecondHalf bytes further on.
  std::memcpy(&v, window_ + kXregBase + 4ull * n + (half ? kSecondHalf : 0), 4);
  return v;
}

void ZpnCard::SetXreg(int half, uint32_t n, uint32_t value) {
  if (!window_) return;
  std::memcpy(window_ + kXregBase + 4ull * n + (half ? kSecondHalf : 0), &value, 4);
}

uint32_t ZpnCard::Areg(int half, uint32_t n) const {
  if (!window_) return 0;
  uint32_t v = 0;
  std::memcpy(&v, window_ + kAregBase + 4ull * n + (half ? kSecondHalf : 0), 4);
  return v;
}

namespace {
// XREG (half, n) of a window offset; false when the offset is no XREG.
bool xreg_of(uint64_t offset, int* half, uint32_t* n) {
  // Each half has 32 registers of 4 bytes. kXregBase + 8 is register 2 of half 0, and adding
  // kSecondHalf gives register 2 of half 1. Offsets that are not multiples of 4 count as memory.
  const uint64_t base = offset >= kSecondHalf ? offset - kSecondHalf : offset;
  if (base < kXregBase || base >= kXregBase + 0x80 || (base & 3)) return false;
  *half = offset >= kSecondHalf ? 1 : 0;
  *n = static_cast<uint32_t>((base - kXregBase) / 4);
  return true;
}
}  // namespace

uint32_t ZpnCard::XRead(uint64_t offset) {
  int half = 0;
  uint32_t n = 0;
  if (!xreg_of(offset, &half, &n)) {
    uint32_t v = 0;
    std::memcpy(&v, window_ + offset, 4);
    return v;
  }
  // The timer must be settled first, as it may change both the time left and the expiry bit in the
  // status.
  if (n == kXStatus || n == kXColTimer || n == kXTimerLeft) YrdTimer(half);
  // The read that finds the count at 0 clears the busy bits, fills the banks and returns the
  // cleared status. The count then stands at -1, which means that no fill is pending.
  if (n == kXStatus && yrd_fill_left_[half] >= 0) {
    if (yrd_fill_left_[half]-- == 0) {
      SetXreg(half, kXStatus, Xreg(half, kXStatus) & ~0x30000u);
      YrdFillDone(half);
    }
  }
  uint32_t v = Xreg(half, n);
  if (n == kXStatus && half == 0 && spi_left_ >= 0) {
    // Bit 20 is stored when the polls have run out, and stays until the low four bits of kXMode
    // are written as zero.
    if (spi_left_-- == 0) {
      v |= 1u << 20;
      SetXreg(0, kXStatus, v);
    }
  }
  // The in-use flag shows in half 0 alone, as bit 24.
  if (n == kXControl) v = (v & ~(1u << 24)) | (half == 0 && InUse() ? 1u << 24 : 0u);
  if (n == kXI2c && half == 0) v = (v & ~4u) | (bus_x11_.DataLine() ? 4u : 0u);
  return v;
}

void ZpnCard::XWrite(uint64_t offset, uint32_t value) {
  int half = 0;
  uint32_t n = 0;
  if (!xreg_of(offset, &half, &n)) {
    const uint64_t base = offset >= kSecondHalf ? offset - kSecondHalf : offset;
    if (logging_ && base >= kAregBase && base < kXregBase)
      win_log_.push_back({false, offset >= kSecondHalf ? 1 : 0,
                          static_cast<uint32_t>((base - kAregBase) / 4), value});
    std::memcpy(window_ + offset, &value, 4);
    return;
  }
  if (logging_) win_log_.push_back({true, half, n, value});
  // Settles the elapsed time under the old control value; after the write it would no longer be
  // known whether the timer had been running.
  if (n == kXControl || n == kXColTimer || n == kXTimerLeft) YrdTimer(half);
  const uint32_t old = Xreg(half, n);
  SetXreg(half, n, value);
  if (n == kXColTimer) {
    // A load of zero leaves the timer unset, so it raises no expiry.
    yrd_timer_[half] = {value, host_.Now(), value != 0};
    if (type_ != 230) SetXreg(half, kXTimerLeft, value);
  }
  // Counting starts from the moment the run bit rises, so the time between load and start is not
  // lost.
  if (n == kXControl && (value & 1) && !(old & 1)) yrd_timer_[half].loaded = host_.Now();
  if (n == kXMode) {
    // Rising bits start a fill; writing a bit that is already set does not start another.
    const uint32_t bits = value & ~old & (type_ == 230 ? 0x100u : 0x180u);
    if (bits) {
      yrd_fill_bits_[half] |= bits;
      uint32_t busy = 0;
      if (type_ == 230)
        busy = 0x10000;
      else
        busy = ((bits & 0x80) ? 0x10000u : 0u) | ((bits & 0x100) ? 0x20000u : 0u);
      SetXreg(half, kXStatus, Xreg(half, kXStatus) | busy);
      // With a negative poll count the fill stays busy for 2^30 reads, in practice for good.
      yrd_fill_left_[half] = fill_polls_ < 0 ? 1 << 30 : fill_polls_;
    }
  }
  if (n == kXControl) {
    if (half == 0) SetInUse(value & (1u << 24));
    // Bit 2 clocks in the data on bit 3, and a rising bit 4 ends the frame. A 20-bit frame holds a
    // 4-bit address, an 8-bit DAC value and 8 control bits, the last two sent highest bit first.
    // Frames of other lengths are dropped.
    if (!(old & 4) && (value & 4)) yrd_bits_.push_back((value >> 3) & 1);
    if (!(old & 0x10) && (value & 0x10)) {
      if (yrd_bits_.size() == 20) {
        uint32_t w = 0;
        for (int i = 0; i < 20; ++i) w |= static_cast<uint32_t>(yrd_bits_[i]) << i;
        yrd_ctrl_ = rev8((w >> 12) & 0xFF);
        Dac("yrd", w & 0xF, rev8((w >> 4) & 0xFF));
      }
      yrd_bits_.clear();
    }
  }
  if (n == kXMode && half == 0) {
    if (value & 0xF) {
      if (spi_polls_ >= 0) spi_left_ = spi_polls_;
    } else {
      SetXreg(0, kXStatus, Xreg(0, kXStatus) & ~(1u << 20));
      // Any negative value stops the countdown in XRead.
      spi_left_ = -2;
    }
  }
  if (n == kXI2c && half == 0) bus_x11_.Lines((value & 1) != 0, (value & 8) != 0);
}

bool ZpnCard::Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) {
  if (type_ == 180 && space == 2) {
    if (offset + width > engine_shadow_.size()) return false;
    // The engine is read as whole 32-bit registers and the part asked for is then cut out.
    const uint32_t v = EngineRead(static_cast<uint32_t>(offset & ~3ull));
    *value = width == 4 ? v : (v >> (8 * (offset & 2))) & (width == 2 ? 0xFFFFu : 0xFFu);
    return true;
  }
  if (window_ && space == window_space_) {
    if (offset + width > window_size_) return false;
    // 32-bit accesses go through the register logic with its side effects; narrower ones copy the
    // bytes alone.
    if (two_tdc_ && width == 4) {
      *value = XRead(offset);
    } else {
      uint64_t v = 0;
      std::memcpy(&v, window_ + offset, width);
      *value = v;
    }
    // A flipped memory bit, seen by bus reads of the word that holds it.
    if (flip_offset_ >= 0 && (offset & ~3ull) == (static_cast<uint64_t>(flip_offset_) & ~3ull))
      *value ^= flip_mask_ >> (8 * (offset & 3));
    return true;
  }
  // On 600 and 700 spaces 3 and 4 hold one register each, so the offset is not looked at.
  if (type_ == 600 || type_ == 700) {
    if (space == 3) {
      *value = tac_cmd_;
      return true;
    }
    if (space == 4) {
      *value = reg_file_ ? analog_ : WithDataLine(kAnalogSpace, analog_);
      return true;
    }
  }
  if (space != reg_space() || two_tdc_ || offset >= 0x100) return false;
  // Once a port kind is set, reads of the FIFO port take from the queue and bypass RegRead, its
  // log included.
  if (port_kind_ && ((port_kind_ == 4 && offset == kFifoPort32 && width == 4) ||
                     (port_kind_ != 4 && offset == kDataPort && width == 2))) {
    if (width == 4) {
      // A 32-bit read needs two queued words. A single word left over stays in the queue and the
      // read reports empty.
      if (PortLeft() < 2) {
        *value = 0x10000000;  // empty
      } else {
        // The low half is popped in a statement of its own, which fixes the order of the two pops.
        const uint32_t lo = PortPop(0x30);
        *value = lo | (static_cast<uint64_t>(PortPop(0x30)) << 16);
      }
    } else {
      *value = PortPop(0x0A);
    }
    return true;
  }
  if (width == 4) {
    *value = RegRead(static_cast<uint32_t>(offset)) |
             (static_cast<uint64_t>(RegRead(static_cast<uint32_t>(offset) + 2)) << 16);
  } else if (width == 1) {
    const uint16_t v = RegRead(static_cast<uint32_t>(offset));
    *value = (offset & 1) ? v >> 8 : v & 0xFF;
  } else {
    *value = RegRead(static_cast<uint32_t>(offset));
  }
  return true;
}

bool ZpnCard::Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  if (type_ == 180 && space == 2) {
    if (offset + width > engine_shadow_.size()) return false;
    // The shadow keeps the raw bytes for direct access, while EngineWrite carries out the effect.
    std::memcpy(engine_shadow_.data() + offset, &value, width);
    EngineWrite(static_cast<uint32_t>(offset & ~3ull), static_cast<uint32_t>(value), width);
    return true;
  }
  if (window_ && space == window_space_) {
    if (offset + width > window_size_) return false;
    if (two_tdc_ && width == 4)
      XWrite(offset, static_cast<uint32_t>(value));
    else
      std::memcpy(window_ + offset, &value, width);
    return true;
  }
  if (type_ == 600 || type_ == 700) {
    if (space == 3) {
      tac_cmd_ = static_cast<uint16_t>(value);
      // The command register has no offset of its own and is logged as 0x200, outside the range of
      // the ordinary registers.
      if (logging_) log_.push_back({0x200, tac_cmd_, true});
      return true;
    }
    if (space == 4) {
      if (logging_) log_.push_back({kAnalogSpace, static_cast<uint32_t>(value), true});
      analog_ = static_cast<uint16_t>(value);
      if (!reg_file_) UpdateBus(bus_main_, main_lines_);
      return true;
    }
  }
  if (space != reg_space() || two_tdc_ || offset >= 0x100) return false;
  if (data_port_fault_ && (offset & ~1ull) == 10 && PortMemory()) return false;
  if (width == 4) {
    // The lower register is written first, which matters where its effect comes before that of the
    // upper one.
    RegWrite(static_cast<uint32_t>(offset), static_cast<uint16_t>(value));
    RegWrite(static_cast<uint32_t>(offset) + 2, static_cast<uint16_t>(value >> 16));
  } else if (width == 1) {
    // A byte write is completed with the stored other half. Reg is used and not RegRead, so that
    // the write causes no side effects of a read.
    uint16_t v = Reg(static_cast<uint32_t>(offset & ~1ull));
    if (offset & 1)
      v = static_cast<uint16_t>((v & 0xFF) | ((value & 0xFF) << 8));
    else
      v = static_cast<uint16_t>((v & 0xFF00) | (value & 0xFF));
    RegWrite(static_cast<uint32_t>(offset & ~1ull), v);
  } else {
    RegWrite(static_cast<uint32_t>(offset), static_cast<uint16_t>(value));
  }
  return true;
}

// ---- Detector FPGA port ---------------------------------------------------------------

namespace {
// The sync word, the length, the CRC and the positions 24 and 25 match the builder in
// zpn_bitstream.h; a change there has to be made here too.
constexpr uint8_t kSync[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
constexpr size_t kConfigBytes = 130012;

uint32_t crc32(const uint8_t* p, size_t n) {
  // The usual reflected CRC-32: the ASCII digits 1 to 9 give 0xCBF43926. The mask 0 - (c & 1) is
  // all ones when the low bit is set, so the polynomial is applied without a branch.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
}  // namespace

void ZpnCard::SetFpgaConfigured(uint8_t id, uint8_t version) {
  // Puts the detector FPGA in the configured state directly, without a download and without a log
  // entry.
  fpga_done_ = true;
  configuring_ = false;
  fpga_regs_[kFpgaId] = id;
  fpga_regs_[kFpgaVersion] = version;
}

uint16_t ZpnCard::PortRead() {
  // The control lines read back as written.
  uint16_t v = static_cast<uint16_t>(port_last_ & 0x8F00);
  // The busy bit lasts for a set number of reads after a reset, or for good with "stuck_busy".
  if (stuck_busy_ || busy_left_ > 0) {
    v |= 0x1000;
    if (busy_left_ > 0) --busy_left_;
  }
  if (fpga_done_) {
    v |= 0x4000;
    // Register data appears in the low byte if the last write selected a read, with 0x800 set and
    // 0x400 clear.
    if ((port_last_ & 0x800) && !(port_last_ & 0x400)) v |= fpga_regs_[fpga_addr_];
  }
  return v;
}

void ZpnCard::PortWrite(uint16_t v) {
  if (log_port) port_writes.push_back(v);
  const uint16_t prev = port_last_;
  port_last_ = v;
  // Bit 0x2000 is a reset and works in any state: the configuration is lost and the next download
  // starts from nothing.
  if (v & 0x2000) {
    fpga_done_ = configuring_ = false;
    fpga_bytes_.clear();
    busy_left_ = busy_reads_;
    return;
  }
  // During a download each rising bit 0x100 takes in the low byte, and a write of 0 ends it. This
  // is tested before fpga_done_, which the last byte may already have set.
  if (configuring_) {
    if (v == 0) {
      FpgaEnd();
      return;
    }
    if (v & 0x8000) fpga_dma_ = true;
    if ((v & 0x100) && !(prev & 0x100)) FpgaByte(static_cast<uint8_t>(v));
    return;
  }
  if (fpga_done_) {
    const bool rising = (v & 0x200) && !(prev & 0x200);
    if ((v & 0x800) && (v & 0x400)) {
      // With 0x400 set, a rising bit 0x200 latches the register address; without it, the same edge
      // stores data.
      if (rising) fpga_addr_ = static_cast<uint8_t>(v);
    } else if ((v & 0x800) && rising && fpga_addr_ > 1) {
      fpga_regs_[fpga_addr_] = static_cast<uint8_t>(v);  // 0 and 1 come from the bitstream
    }
    return;
  }
  // A download can start from the unconfigured state alone, since a configured FPGA returned above
  // and needs a reset first.
  if ((v & 0xA00) == 0xA00) {
    configuring_ = true;
    fpga_dma_ = (v & 0x8000) != 0;
    fpga_bytes_.clear();
  }
}

void ZpnCard::FpgaByte(uint8_t b) {
  fpga_bytes_.push_back(b);
  const std::vector<uint8_t>& d = fpga_bytes_;
  fpga_done_ = false;
  // The check runs when the length is exactly right, with the sync word in front, so file header
  // bytes sent along make it fail. A byte too many sets fpga_done_ back to false.
  if (d.size() != kConfigBytes || std::memcmp(d.data(), kSync, 8) != 0) return;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(d[kConfigBytes - 4 + i]) << (8 * i);
  if (crc32(d.data(), kConfigBytes - 4) != stored) return;
  if (fpga_fault_ == "crc_error" || fpga_fault_ == "never_done") return;
  fpga_done_ = true;
  fpga_regs_[kFpgaId] = d[24];
  fpga_regs_[kFpgaVersion] = d[25];
}

void ZpnCard::FpgaEnd() {
  configuring_ = false;
  fpga_log_.push_back({static_cast<uint32_t>(fpga_bytes_.size()), fpga_dma_, fpga_done_});
}

bool ZpnCard::DmaFromHost(uint32_t local_addr, const uint8_t* src, uint64_t bytes, unsigned) {
  if (type_ == 930 && local_addr == 0x8000000) {
    // For a download by DMA the bridge register must hold the port address with its lowest bit
    // set, and the FPGA must already be in download mode.
    if (host_.BridgeRegister(0xF4) != 0x8000001 || !configuring_) return false;
    for (uint64_t i = 0; i < bytes; ++i) FpgaByte(src[i]);
    return true;
  }
  if (two_tdc_) {
    uint8_t* at = YrdLocal(local_addr, bytes);
    if (at) std::memcpy(at, src, bytes);
    return at != nullptr;
  }
  if (!window_ || window_space_ != 3) return false;
  // The lowest bit of the bridge register is not part of the address.
  const uint32_t base = host_.BridgeRegister(0xF4) & ~1u;
  if (local_addr < base || local_addr - base + bytes > window_size_) return false;
  std::memcpy(window_ + (local_addr - base), src, bytes);
  return true;
}

bool ZpnCard::DmaToHost(uint32_t local_addr, uint8_t* dst, uint64_t bytes, unsigned) {
  if (two_tdc_) {
    const uint8_t* at = YrdLocal(local_addr, bytes);
    if (!at) return false;
    std::memcpy(dst, at, bytes);
    // A flipped memory bit, as the other bus reads see it.
    const uint64_t off = static_cast<uint64_t>(at - window_);
    const uint64_t word = static_cast<uint64_t>(flip_offset_) & ~3ull;
    // The flip applies if the transfer holds the whole word, and changes the caller's copy alone.
    if (flip_offset_ >= 0 && word >= off && word + 4 <= off + bytes) {
      uint32_t v = 0;
      std::memcpy(&v, dst + (word - off), 4);
      v ^= flip_mask_;
      std::memcpy(dst + (word - off), &v, 4);
    }
    return true;
  }
  if (DmaFails()) return false;
  if (!window_ || window_space_ != 3) return false;
  const uint32_t base = host_.BridgeRegister(0xF4) & ~1u;
  if (local_addr < base || local_addr - base + bytes > window_size_) return false;
  std::memcpy(dst, window_ + (local_addr - base), bytes);
  return true;
}

// ---- Two-TDC bridge DMA ---------------------------------------------------------------

// Local space 0 (base in bridge register 0x04) spans the whole window of both
// halves; local space 1 (base in 0xF4) is decoded behind it as the same
// window unless option "local1" is "none". A range that is in neither
// space, or runs past its end, ends in a target abort (null).
uint8_t* ZpnCard::YrdLocal(uint32_t local_addr, uint64_t bytes) {
  // Counts the transfer even if its address turns out to be wrong, so a planned failure is tied to
  // the number of attempts.
  if (DmaFails() || !window_) return nullptr;
  auto in_space = [&](uint32_t base_reg) -> uint8_t* {
    const uint32_t base = host_.BridgeRegister(base_reg) & ~1u;
    // The sum is made in 64 bits, so a long transfer near the top of the address range cannot wrap
    // and pass the test.
    if (local_addr < base || uint64_t{local_addr - base} + bytes > window_size_) return nullptr;
    return window_ + (local_addr - base);
  };
  uint8_t* at = in_space(0x04);
  if (!at && yrd_local1_) at = in_space(0xF4);
  return at;
}

// ---- DMA engine -----------------------------------------------------------------------

uint32_t ZpnCard::EngineReg(uint32_t offset) const {
  auto it = engine_regs_.find(offset);
  // A register not yet written reads as zero.
  return it == engine_regs_.end() ? 0 : it->second;
}

uint32_t ZpnCard::EngineRead(uint32_t offset) {
  switch (offset) {
    case xil::kDesc0:
    case xil::kDesc1:
      return descriptors_ | (engine_done_ ? 0x200u : 0u);
    case xil::kTotal:
      return engine_count_;
    case xil::kControl:
      return (EngineReg(xil::kControl) & 0xFFFF) | (engine_done_ ? 0x3000000u : 0u);
    default:
      return EngineReg(offset);
  }
}

void ZpnCard::EngineWrite(uint32_t offset, uint32_t value, unsigned width) {
  if (offset == 0x200C) value &= 0xFFFF;
  (void)width;
  engine_regs_[offset] = value;
  switch (offset) {
    case xil::kDesc0 + 4:
    case xil::kDesc1 + 4:
      // The high half of a page address has to be written before the low half, since the low half
      // completes the entry. It then stays in force for further pages until rewritten.
      pending_high_ = value;
      break;
    case xil::kDesc0:
    case xil::kDesc1:
      page_addrs_.push_back((static_cast<uint64_t>(pending_high_) << 32) | value);
      break;
    case xil::kPageLen:
      page_lens_.push_back(value);
      break;
    case xil::kTotal:
      // Writing the total begins a new transfer, so the done flag and count of the last one are
      // cleared.
      engine_done_ = false;
      engine_count_ = 0;
      break;
    case xil::kControl:
      // Both bits together reset the engine and empty the page list; without this the pages of the
      // previous run would be used again.
      if ((value & 0x14) == 0x14) {
        page_addrs_.clear();
        page_lens_.clear();
        engine_done_ = false;
        engine_count_ = 0;
      }
      break;
    case xil::kRun:
      // The run bit has an effect when the engine was enabled in the control register beforehand.
      if ((value & 3) == 1 && (EngineReg(xil::kControl) & 1)) EngineRun1();
      break;
    default:
      break;
  }
}

void ZpnCard::EngineRun1() {
  EngineRun run;
  run.local = EngineReg(xil::kLocal);
  run.total = EngineReg(xil::kTotal);
  // Addresses and lengths are paired by order; an entry without its counterpart is ignored.
  const size_t n = std::min(page_addrs_.size(), page_lens_.size());
  for (size_t i = 0; i < n; ++i) run.pages.emplace_back(page_addrs_[i], page_lens_[i]);
  // Recorded before any fault is applied, so tests can also look at runs that failed.
  engine_runs_.push_back(run);
  if (engine_fault_ == "never_done") return;
  if (engine_fault_ == "abort" || DmaFails()) {
    host_.SetPciStatusBits(0x1000);
    return;
  }
  uint64_t off = run.local;
  uint32_t moved = 0;
  // Pages are filled one after the other from consecutive window data. An error returns with the
  // done flag unset, though earlier pages have been written already.
  for (const auto& pg : run.pages) {
    uint8_t* host = host_.HostMemory(pg.first, pg.second);
    if (!host) {
      host_.SetPciStatusBits(0x2000);  // nothing locked behind the address
      return;
    }
    if (!window_ || off + pg.second > window_size_) {
      host_.SetPciStatusBits(0x1000);
      return;
    }
    std::memcpy(host, window_ + off, pg.second);
    off += pg.second;
    moved += pg.second;
  }
  // With the fault "short" all data is moved but the count comes out 4 bytes too low.
  engine_count_ = engine_fault_ == "short" && moved >= 4 ? moved - 4 : moved;
  engine_done_ = true;
}

int ZpnCard::PagesStillLocked() {
  int n = 0;
  // Looks through the pages of all runs so far; a page used in two runs counts twice.
  for (const EngineRun& r : engine_runs_)
    for (const auto& pg : r.pages)
      if (host_.HostMemory(pg.first, 1)) ++n;
  return n;
}

// ---- Descriptions, images, registration ---------------------------------------------------

nlohmann::json ZpnCardJson(const std::string& model, const std::string& name, uint32_t bus,
                           uint32_t slot, const nlohmann::json& options) {
  const ModelInfo* mi = find_model(model);
  // Each slot gets address ranges of its own. Bus 1, slot 2 has index 34, hence I/O at 0x3200 and
  // its window at 0x320000000.
  const uint64_t index = static_cast<uint64_t>(bus) * 32 + slot;
  const uint64_t io = 0x1000 + index * 0x100;
  const uint64_t win = 0x100000000ull + index * 0x10000000ull;
  const uint64_t bridge_mem = 0xF0000000ull + index * 0x1000;
  nlohmann::json spaces = nlohmann::json::array();
  std::string bridge = "none";
  const int type = mi ? mi->type : 0;
  auto io_space = [](uint64_t a, uint64_t size) {
    return nlohmann::json{{"kind", "io"}, {"addr", a}, {"size", size}};
  };
  auto mem_space = [](uint64_t a, uint64_t size, bool mapped) {
    return nlohmann::json{{"kind", "mem"}, {"addr", a}, {"size", size}, {"mapped", mapped}};
  };
  // The order of the entries is the space number that Read and Write receive. On 600 and 700 the
  // registers are space 2 and the two single registers spaces 3 and 4.
  if (type == 600 || type == 700) {
    bridge = "9050";
    spaces.push_back(mem_space(bridge_mem, 0x200, false));
    spaces.push_back(io_space(io + 0xC0, 0x40));
    spaces.push_back(io_space(io, 0x80));
    spaces.push_back(io_space(io + 0x80, 2));
    spaces.push_back(io_space(io + 0x88, 2));
  } else if (type == 130 || type == 140) {
    const bool mem =
        options.is_object() && options.contains("reg_space") && options["reg_space"] == "mem";
    spaces.push_back(mem ? mem_space(bridge_mem, 0x100, false) : io_space(io, 0x80));
    if (type == 140) spaces.push_back(mem_space(win, 0x400000, true));
  } else if (type == 180) {
    spaces.push_back(mem_space(bridge_mem, 0x100, false));
    spaces.push_back(mem_space(win, json_u32(options, "space1_size", 0x800000), true));
    spaces.push_back(mem_space(win + 0x8000000, 0x10000, true));
  } else {
    bridge = "9054";
    spaces.push_back(mem_space(bridge_mem, 0x200, false));
    spaces.push_back(io_space(io + 0xC0, 0x40));
    if (is_two_tdc(type)) {
      spaces.push_back(mem_space(win, kWindowBytes, true));
    } else {
      spaces.push_back(io_space(io, 0x80));
      spaces.push_back(mem_space(win, json_u32(options, "window_size", 0x100000), true));
    }
  }
  return {{"name", name},
          {"model", model},
          {"vendor", mi ? mi->vendor : 0},
          {"device", mi ? mi->device : 0},
          {"subsystem", mi ? mi->subsystem : 0},
          {"bus", bus},
          {"slot", slot},
          {"bridge", bridge},
          {"spaces", spaces},
          {"options", options}};
}

nlohmann::json ZpnCardJsonBridgeEeprom(const std::string& model, const std::string& name,
                                       uint32_t bus, uint32_t slot,
                                       const std::vector<uint8_t>& image,
                                       const nlohmann::json& options) {
  nlohmann::json j = ZpnCardJson(model, name, bus, slot, options);
  std::vector<uint8_t> bytes(256, 0xFF);
  // The module image starts at byte 100 of the 256-byte bridge EEPROM, so at most 156 bytes fit
  // and the rest is cut. Unused bytes stay 0xFF.
  for (size_t i = 0; i < image.size() && 100 + i < bytes.size(); ++i) bytes[100 + i] = image[i];
  nlohmann::json words = nlohmann::json::array();
  // The lower byte comes first: 0x41, 0x42 becomes the word 0x4241.
  for (size_t i = 0; i < bytes.size(); i += 2) words.push_back(bytes[i] | (bytes[i + 1] << 8));
  j["eeprom"] = {{"words", words}};
  return j;
}

std::vector<uint8_t> ZpnEepromImage(ZpnEepromKind kind, const ZpnEepromText& t, bool corrupt) {
  auto text16 = [](std::vector<uint8_t>& b, size_t at, const std::string& s) {
    // Shorter text is padded with zeros; text of 16 characters or more fills the field and has no
    // terminator.
    for (size_t i = 0; i < 16; ++i) b[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
  };
  auto sum = [](const std::vector<uint8_t>& b, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
    return s;
  };
  std::vector<uint8_t> b;
  if (kind == ZpnEepromKind::kTwoTdc) {
    b.assign(49, 0);
    text16(b, 0, t.model);
    text16(b, 16, t.serial);
    text16(b, 32, t.date);
    // The check byte makes the sum of all bytes 0x55 modulo 256. If the others sum to 0x60, it is
    // 0xF5, because 0x60 + 0xF5 = 0x155.
    b[48] = static_cast<uint8_t>(0x55 - sum(b, 48));
  } else if (kind == ZpnEepromKind::kDith) {
    b.assign(81, 0);
    text16(b, 0, t.model);
    text16(b, 16, t.serial);
    text16(b, 32, t.date);
    b[80] = static_cast<uint8_t>(0x55 - sum(b, 80));
  } else {
    b.assign(138, 0);
    text16(b, 0, t.model);
    text16(b, 16, t.serial);
    text16(b, 32, t.date);
    for (int i = 0; i < 4; ++i) b[48 + i] = t.dac[i];
    for (int i = 0; i < 9; ++i)
      for (size_t c = 0; c < 4; ++c)
        b[52 + 4 * i + c] = c < t.factors[i].size() ? static_cast<uint8_t>(t.factors[i][c]) : 0;
    b[88] = static_cast<uint8_t>(0x55 - sum(b, 88));
    b[89] = t.option;
    // The second check byte covers the first one as well, so it must be worked out after it.
    b[137] = static_cast<uint8_t>(0x55 - sum(b, 137));
    // Here the second check byte is off by one, so the first 89 bytes check out but the full
    // length does not.
    if (kind == ZpnEepromKind::kShort) b[137] = static_cast<uint8_t>(b[137] - 1);
  }
  if (corrupt) b.back() = static_cast<uint8_t>(b.back() + 1);
  return b;
}

namespace {
// One function per table row, so each factory knows its model name without captured state.
template <int I>
std::unique_ptr<kit::CardModel> make(kit::CardHost& host) {
  return std::make_unique<ZpnCard>(host, kModels[I].name);
}
}  // namespace

void RegisterPhotonModels() {
  kit::RegisterCardModel(kModels[0].name, make<0>);
  kit::RegisterCardModel(kModels[1].name, make<1>);
  kit::RegisterCardModel(kModels[2].name, make<2>);
  kit::RegisterCardModel(kModels[3].name, make<3>);
  kit::RegisterCardModel(kModels[4].name, make<4>);
  kit::RegisterCardModel(kModels[5].name, make<5>);
  kit::RegisterCardModel(kModels[6].name, make<6>);
  kit::RegisterCardModel(kModels[7].name, make<7>);
  kit::RegisterCardModel(kModels[8].name, make<8>);
  kit::RegisterCardModel(kModels[9].name, make<9>);
  kit::RegisterCardModel(kModels[10].name, make<10>);
  kit::RegisterCardModel(kModels[11].name, make<11>);
  kit::RegisterCardModel(kModels[12].name, make<12>);
}

ZpnCard* FindZpnCard(const std::string& name) {
  kit::FakeBus* bus = kit::CurrentFakeBus();
  // Null is returned when there is no bus, no card of that name, or a card whose model is not a
  // ZpnCard.
  if (!bus) return nullptr;
  kit::FakeCard* card = bus->Card(name);
  if (!card) return nullptr;
  return dynamic_cast<ZpnCard*>(card->Model());
}

// ---- FIFO data ---------------------------------------------------------------------------

void ZpnCard::RingSetup(uint32_t ring_words, int half) {
  // Starts the ring afresh. Its size counts 32-bit words on two-TDC cards and 16-bit words on the
  // others; size 0 leaves the ring off.
  ring_[half] = Ring{};
  ring_[half].size = ring_words;
  RingRegister(half);
}

void ZpnCard::RingRegister(int half) {
  Ring& r = ring_[half];
  if (!r.size) return;
  // Publishes the write position, but not in words: two-TDC cards show a byte address, the others
  // a count of 64, 128 or 256 words. On a 930, position 1024 reads as 4.
  const uint64_t at = r.counted % r.size;
  if (two_tdc_) {
    SetXreg(half, kXAddress, static_cast<uint32_t>(at * 4));
  } else if (type_ == 830) {
    SetReg(kAddress56, static_cast<uint16_t>(at / 256));
  } else {
    const uint32_t unit = type_ == 140 ? 128 : type_ == 930 ? 256 : 64;
    SetReg(kAddress48, static_cast<uint16_t>(at / unit));
  }
}

void ZpnCard::RingPush(const std::vector<uint32_t>& records, int half) {
  Ring& r = ring_[half];
  if (!r.size || !window_ || records.empty()) return;
  // One copy per piece up to the ring end.
  const uint32_t per = two_tdc_ ? 1 : 2;  // ring units per record
  const uint64_t base = two_tdc_ ? static_cast<uint64_t>(half) * kSecondHalf : 0;
  size_t done = 0;
  while (done < records.size()) {
    const uint64_t at = r.written % r.size;
    // Written is a running total and the place in the ring is its remainder. In a ring of 1000
    // words at 996, two of three records go to the end and the third to the start. On cards other
    // than two-TDC the ring size must be even, or no record fits at the end and the loop would not
    // finish.
    const size_t fit = static_cast<size_t>((r.size - at) / per);
    const size_t n = std::min(fit, records.size() - done);
    std::memcpy(window_ + base + at * (two_tdc_ ? 4 : 2), records.data() + done, n * 4);
    done += n;
    r.written += n * per;
  }
  if (two_tdc_) {
    r.counted = r.written;
  } else {
    const uint32_t unit = type_ == 140 ? 128 : (type_ == 930 || type_ == 830) ? 256 : 64;
    // The position covers complete units: with 64-word units, 200 words written show as 192. The
    // remaining 8 words come to light through RingStop, as 4 records.
    r.counted = r.written / unit * unit;
  }
  RingRegister(half);
}

void ZpnCard::RingStop(int half) {
  Ring& r = ring_[half];
  r.stopped = true;
  r.left = static_cast<uint32_t>((r.written - r.counted) / 2);
  if (type_ == 830) SetReg(kAddressHigh, static_cast<uint16_t>(r.left << 9));
}

uint16_t ZpnCard::StatusFifoBits() {
  Ring& r = ring_[0];
  if (!r.size || two_tdc_) return 0;
  // While running, the empty bit is set when everything written has been counted. After the stop
  // each status read uses up one leftover record, so a reader must take one record per read.
  if (!r.stopped) return r.written == r.counted ? 0x800 : 0;
  if (r.left == 0) return 0x800;
  --r.left;  // the reader takes the next word
  return 0;
}

void ZpnCard::PortPush(const std::vector<uint16_t>& words) {
  port_fifo_.insert(port_fifo_.end(), words.begin(), words.end());
  // Shows the total number of words pushed, in groups of four. Words are not removed when read;
  // port_pos_ moves instead.
  SetReg(kAddress4, static_cast<uint16_t>(port_fifo_.size() / 4));
}

uint16_t ZpnCard::PortPop(uint32_t) {
  if (port_pos_ >= port_fifo_.size()) return port_kind_ == 2 ? 0x8000 : 0x1000;  // empty
  const uint16_t v = port_fifo_[port_pos_++];
  SetReg(kReadAddress4, static_cast<uint16_t>(port_pos_ / 4));
  return v;
}

bool ZpnCard::DmaFails() {
  ++dma_count_;
  // The countdown makes the n-th call from now fail and then stops at 0, which switches the fault
  // off.
  if (dma_fail_at_ <= 0) return false;
  return --dma_fail_at_ == 0;
}

}  // namespace qv::fakes

// ---- Memory of the self-test ------------------------------------------------------------

namespace qv::fakes {

void ZpnCard::ReadMemoryOptions(const nlohmann::json& o) {
  const bool two_bank_kind = type_ == 600 || type_ == 130;
  // Two banks exist on 600 and 130 alone; a count outside 1 to 2 is pulled into that range.
  banks_ = two_bank_kind ? std::clamp(json_int(o, "banks", 2), 1, 2) : 1;
  // Tests window_, so this has to run after the window is mapped.
  window_port_ = !PortMemory() && window_ && o.is_object() && o.contains("data_port") &&
                 o["data_port"].is_boolean() && o["data_port"].get<bool>();
  if (o.is_object() && o.contains("memory_fault") && o["memory_fault"].is_object()) {
    const nlohmann::json& f = o["memory_fault"];
    SetMemoryFault(json_str(f, "kind"), json_u32(f, "word", 0),
                   static_cast<uint16_t>(json_u32(f, "mask", 1)), json_int(f, "count", 1),
                   json_int(f, "after", 0));
  }
}

void ZpnCard::SetMemoryFault(const std::string& kind, uint64_t word, uint16_t mask, int count,
                             int after) {
  // The fault hits the given word. It lets "after" writes pass and then acts "count" times; a
  // negative count has no limit and 0 turns it off.
  mem_fault_ = {kind, static_cast<int64_t>(word), mask, count, after};
}

// 0x2000000 bytes hold 0x1000000 words, the whole memory of an 830. From that size on, port and
// window share the same storage.
bool ZpnCard::WindowMemory() const { return type_ == 830 && window_ && window_size_ >= 0x2000000; }

uint64_t ZpnCard::BankWords() const { return MemWords() / static_cast<uint64_t>(banks_); }

// Bit 0x8000 of the fill register selects the second bank, for port accesses as well as for fills.
uint64_t ZpnCard::BankBase() const { return banks_ > 1 && (Reg(kFill) & 0x8000) ? BankWords() : 0; }

uint64_t ZpnCard::PortWord(uint64_t address) const {
  const uint64_t n = BankWords();
  // Addresses wrap inside the bank. With banks of 0x20000 words, address 0x20005 is word 5 of the
  // selected bank.
  return n ? BankBase() + address % n : 0;
}

bool ZpnCard::FaultHits(uint64_t word, const char* kind) {
  MemFault& f = mem_fault_;
  if (f.count == 0 || f.kind != kind || f.word < 0) return false;
  const uint64_t n = MemWords();
  // Both words are reduced to the memory size, so an address that wraps onto the faulty word also
  // hits.
  if (n == 0 || static_cast<uint64_t>(f.word) % n != word % n) return false;
  // A call that matches changes the counters, so it must be made once per write. With after 1 and
  // count 2, the first write passes and the next two are faulty.
  if (f.after > 0) {
    --f.after;
    return false;
  }
  if (f.count > 0) --f.count;
  return true;
}

void ZpnCard::StoreWord(uint64_t word, uint16_t value) {
  // The wrong value is really stored and stays until overwritten, unlike the flip of the window,
  // which shows up in reads.
  if (FaultHits(word, "flip")) value ^= mem_fault_.mask;
  SetMemWord(word, value);
}

void ZpnCard::StoreRange(uint64_t first, uint64_t count, uint16_t value) {
  const uint64_t n = MemWords();
  if (n == 0 || count == 0) return;
  first %= n;
  count = std::min(count, n - first);
  // Fills the range in one go and then stores the faulty word again through StoreWord, so the
  // fault counts once per fill without a test for each word.
  std::fill_n(MemPtr(first), count, value);
  const MemFault& f = mem_fault_;
  if (f.word >= 0 && static_cast<uint64_t>(f.word) % n >= first &&
      static_cast<uint64_t>(f.word) % n < first + count)
    StoreWord(static_cast<uint64_t>(f.word) % n, value);
}

}  // namespace qv::fakes
