/*
 * Simulates two-channel counting cards of types 30, 40 and 41 on the fake bus, and builds the JSON
 * that describes one. Nothing runs in the background: register accesses first call Advance, which
 * replays what happened since the last call by the host's clock. A run goes from StartPort (armed)
 * to FireTrigger (collecting), and ends at the end address or in Disarm. Control register writes
 * also drive the serial lines of the DACs and the EEPROM. The EEPROM image and the in-use flag are
 * kept in the host's store, while counts and memory live in the object.
 */
#include <new>
#include <stdexcept>
#include "tests/fakes/trv_card.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/kit/fake_bus.h"

namespace qv::fakes {

namespace {

// 65536 words of 32 bits, so a 16-bit address reaches a whole bank. In bytes this is 0x40000, the
// size TrvCardJson gives the mapped space of type 41.
constexpr uint32_t kBankWords = 0x10000;
// Seconds in one whole period. It equals 16383 * 5 ms, the longest time a timer code can ask for,
// without the 50 ns that CodeTime adds.
constexpr double kPeriod = 81.915;

// Register offsets and bits the model decodes.
constexpr uint32_t kRegIdent = 0, kRegSync = 2, kRegControl = 4, kRegStatus = 6, kRegMemAddr = 8,
                   kRegStartCur = 10, kRegData = 12, kRegEnd = 14, kRegCc = 16, kRegTimer = 18, kRegThrA = 20,
                   kRegThrB = 22, kRegSweepLo = 24, kRegSweepHi = 26;
constexpr uint16_t kCtlArm = 0x0002, kCtlAccumulate = 0x0004, kCtlEvent = 0x0008, kCtlEnable = 0x0080,
                   kCtlDacData = 0x0100, kCtlDacLoad = 0x0200, kCtlDacClock = 0x0400, kCtlSda = 0x4000,
                   kCtlScl = 0x8000;
// The three low bits are worked out by Status at each read; the others are flags that stay set
// until a write to the status register clears them.
constexpr uint16_t kStArmed = 0x0001, kStCollecting = 0x0002, kStDisabled = 0x0040, kStTimerOut = 0x1000,
                   kStTimerOverrun = 0x2000, kStWrap = 0x4000, kStOverflow = 0x8000;
constexpr uint16_t kCcLastRun = 0x0004, kCcPeriods = 0x0008, kCcSelB = 0x0040, kCcReset = 0x0100,
                   kCcClock = 0x0200, kCcMacroReset = 0x0400, kCcSoftTrigger = 0x2000, kCcTestPulse = 0x4000;

// Numbers are cut to 32 bits, so -1 gives 0xFFFFFFFF. Strings are read with base 0 ("0x10" is 16),
// and text that is no number gives 0, not dflt. The default is for other JSON types, such as a
// bool, a float or null.
uint32_t json_u32(const nlohmann::json& j, uint32_t dflt) {
  if (j.is_number_unsigned() || j.is_number_integer()) return static_cast<uint32_t>(j.get<int64_t>());
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
  }
  return dflt;
}

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof(b), "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// Keeps the first four characters of the fixed-point text, with no terminator: -2 becomes "-2.0"
// and 2 becomes "2.00". Digits beyond that are cut off, not rounded. If the conversion fails, the
// four bytes stay zero.
void value_text(float v, uint8_t* out) {
  char buf[64];
  std::memset(out, 0, 4);
  auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(v), std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return;
  size_t n = static_cast<size_t>(r.ptr - buf);
  std::memcpy(out, buf, n < 4 ? n : 4);
}

// Shorter text is padded with zeros; text of 16 characters or more fills the field and leaves no
// terminator.
void text16(uint8_t* out, const std::string& s) {
  std::memset(out, 0, 16);
  std::memcpy(out, s.data(), std::min<size_t>(s.size(), 16));
}

}  // namespace

// Builds a 512-byte image: three 16-byte texts, four 4-byte values, then a checksum at byte 64.
// The full layout adds two more values, five signed bytes and a second checksum at byte 78. Bytes
// after the layout stay 0xFF.
std::vector<uint8_t> TrvEepromImage(const std::string& type, const std::string& serial, const std::string& date,
                                    const std::array<float, 6>& cal, const std::array<int8_t, 5>& adjust,
                                    bool full) {
  std::vector<uint8_t> img(512, 0xFF);
  std::fill(img.begin(), img.begin() + 79, 0);
  text16(&img[0], type);
  text16(&img[16], serial);
  text16(&img[32], date);
  value_text(cal[0], &img[48]);
  value_text(cal[1], &img[52]);
  value_text(cal[2], &img[56]);
  value_text(cal[3], &img[60]);
  unsigned s = 0;
  for (int i = 0; i < 64; i++) s += img[i];
  // Makes bytes 0 to 64 sum to 0x55 modulo 256. If the first 64 bytes sum to 0x123, this byte is
  // 0x32.
  img[64] = static_cast<uint8_t>(0x55 - s);
  if (full) {
    value_text(cal[4], &img[65]);
    value_text(cal[5], &img[69]);
    for (int i = 0; i < 5; i++) img[73 + i] = static_cast<uint8_t>(adjust[i]);
    // The second sum covers bytes 0 to 77, the first checksum among them, so it has to be computed
    // after everything else is in place.
    s = 0;
    for (int i = 0; i < 78; i++) s += img[i];
    img[78] = static_cast<uint8_t>(0x55 - s);
  } else {
    // An older image: bytes 65.. hold nothing that sums right.
    for (int i = 65; i < 79; i++) img[i] = 0xFF;
  }
  return img;
}

nlohmann::json TrvCardJson(const TrvCardDesc& d) {
  nlohmann::json c;
  c["name"] = d.name;
  c["model"] = "trv" + std::to_string(d.type);
  nlohmann::json opts = d.options.is_object() ? d.options : nlohmann::json::object();
  // A serial in the descriptor replaces one given in the options. opts is a copy, so the caller's
  // descriptor does not change.
  if (!d.serial.empty()) {
    if (!opts.contains("eeprom") || !opts["eeprom"].is_object()) opts["eeprom"] = nlohmann::json::object();
    opts["eeprom"]["serial"] = d.serial;
  }
  c["options"] = opts;
  // Type 30 sits in two ISA windows, the registers and the start port, and has none of the PCI
  // fields set below.
  if (d.type == 30) {
    c["isa"] = nlohmann::json::array({{{"base", hex(d.io_base)}, {"size", 0x20}},
                                      {{"base", hex(d.sync_port)}, {"size", 2}}});
    return c;
  }
  // Gives cards in different slots their own addresses. Bus 1, slot 3 has index 35, so space 0
  // lies at 0xF0023200 and the type 41 memory at 0xC08C0000. The mask keeps that memory window
  // below 4 GiB.
  const uint64_t index = (static_cast<uint64_t>(d.bus) * 32 + d.slot) & 0xFFF;
  c["vendor"] = "0x10B5";
  c["device"] = d.type == 40 ? "0x9050" : "0x9054";
  c["subsystem"] = "0x117110B5";
  c["bus"] = d.bus;
  c["slot"] = d.slot;
  c["function"] = 0;
  c["bridge"] = d.type == 40 ? "9050" : "9054";
  // Space 0 always holds the bridge's own registers: a bridge has them
  // whatever its local spaces are.
  nlohmann::json spaces = nlohmann::json::array();
  // A sub-page space: 512 bytes at 0x200 of their page.
  spaces.push_back(
      {{"kind", "mem"}, {"addr", hex(0xF0000000ull + (index << 12) + 0x200)}, {"size", 512}});
  // Position in this list is the space number that Read and Write test: 1 is the register block, 2
  // the start port of type 40 or the memory of type 41.
  if (d.spaces_active) {
    spaces.push_back({{"kind", "io"}, {"addr", hex(d.io_base)}, {"size", 0x20}});
    if (d.type == 40) {
      spaces.push_back({{"kind", "io"}, {"addr", hex(d.io_base + 0x20)}, {"size", 4}});
    } else {
      spaces.push_back(
          {{"kind", "mem"}, {"addr", hex(0xC0000000ull + (index << 18))}, {"size", "0x40000"}, {"mapped", true}});
    }
  } else {
    // Inactive spaces still take up their places 1 and 2.
    spaces.push_back({{"kind", "none"}});
    spaces.push_back({{"kind", "none"}});
  }
  c["spaces"] = spaces;
  if (!d.open_fault.is_null()) c["open_fault"] = d.open_fault;
  if (d.type == 41) {
    c["dma"] = {{"completion", d.dma}, {"polls", 2}};
    c["bridge_regs"] = {{"0xF4", "0x00000001"}};
  }
  return c;
}

// ---- Model ---------------------------------------------------------------------------------

TrvCard::TrvCard(kit::CardHost& host, int type) : host_(host), type_(type) {
  window_.assign(kBankWords, 0);
  other_.assign(kBankWords, 0);
  const nlohmann::json& o = host_.Options();
  const bool has = o.is_object();
  // Returns a pointer into the host's options, or null if the key is absent or the options are no
  // object, so each setting can be tested and used in one if.
  auto opt = [&](const char* key) -> const nlohmann::json* {
    if (!has || !o.contains(key)) return nullptr;
    return &o[key];
  };
  ident_ = static_cast<uint16_t>(type == 30 ? 0x29 : (type == 40 ? 0x305 : 0x401));
  if (auto j = opt("ident")) ident_ = static_cast<uint16_t>(json_u32(*j, ident_));
  // Derived from the identity, so it must come after the "ident" option is applied; its own option
  // then overrides it. The default 0x305 of type 40 gives true, and type 30 gives false.
  zero_after_stop_ = type == 41 ? (ident_ & 0xFFF) == 0x401 : (type == 40 && (ident_ & 0xF00) > 0x200);
  if (auto j = opt("addr_zero_after_stop")) zero_after_stop_ = j->get<bool>();
  for (int ch = 0; ch < 2; ch++) {
    if (auto j = opt(ch == 0 ? "counts_a" : "counts_b"); j && j->is_array() && j->size() == 2) {
      count_base_[ch] = json_u32((*j)[0], count_base_[ch]);
      count_step_[ch] = json_u32((*j)[1], count_step_[ch]);
    }
    if (auto j = opt(ch == 0 ? "gate_a" : "gate_b"); j && j->is_string()) SetGate(ch, j->get<std::string>());
  }
  if (auto j = opt("stuck_high")) stuck_high_ = static_cast<uint16_t>(json_u32(*j, 0));
  if (auto j = opt("stuck_low")) stuck_low_ = static_cast<uint16_t>(json_u32(*j, 0));
  if (auto j = opt("refuse_disarm")) refuse_disarm_ = j->get<bool>();
  if (auto j = opt("dead_start")) dead_start_ = j->get<bool>();
  if (auto j = opt("dead_trigger")) dead_trigger_ = j->get<bool>();
  if (auto j = opt("reg8_unit"); j && j->is_string()) reg8_events_ = j->get<std::string>() == "event";
  // Every string except "driver" means that the card clears the last-run bit itself.
  if (auto j = opt("last_run_clear"); j && j->is_string()) hw_clears_last_run_ = j->get<std::string>() != "driver";
  if (auto j = opt("free_run_trigger")) free_run_trigger_ = static_cast<int>(json_u32(*j, 0));
  if (auto j = opt("sweep_count"); j && j->is_string()) sweep_up_ = j->get<std::string>() == "up";
  if (auto j = opt("write_nacks")) write_nacks_ = json_u32(*j, 1000);
  if (auto j = opt("write_time"); j && j->is_number()) write_time_ = j->get<double>();
  if (auto j = opt("eeprom_fault"); j && j->is_string()) SetEepromFault(j->get<std::string>());
  if (auto j = opt("mem_stuck"); j && j->is_array()) {
    for (const auto& f : *j) {
      if (!f.is_object()) continue;
      // "word" counts 16-bit halves, not 32-bit words; AddStuckBit converts it.
      AddStuckBit(static_cast<int>(json_u32(f.value("bank", nlohmann::json(0)), 0)),
                  json_u32(f.value("word", nlohmann::json(0)), 0), static_cast<int>(json_u32(f.value("bit", nlohmann::json(0)), 0)),
                  json_u32(f.value("value", nlohmann::json(0)), 0) != 0);
    }
  }
  if (auto j = opt("addr_stuck"); j && j->is_array()) {
    for (const auto& f : *j) {
      if (!f.is_object()) continue;
      AddStuckAddressLine(static_cast<int>(json_u32(f.value("bank", nlohmann::json(0)), 0)),
                          static_cast<int>(json_u32(f.value("line", nlohmann::json(0)), 0)));
    }
  }

  eeprom_ = host_.LoadBlob("eeprom");
  // A stored image wins over the "eeprom" options. They are used only while the store holds no
  // image of 512 bytes, so changing them later has no effect on a card whose image has been saved.
  if (eeprom_.size() != 512) {
    std::string etype = type == 30 ? "TRV-300" : (type == 40 ? "TRV-400" : "TRV-400A");
    std::string serial = "S0001", date = "01.02.20", layout = "full";
    std::array<float, 6> cal = {-2.0f, 2.0f, -1.0f, 1.0f, -2.0f, 2.0f};
    std::array<int8_t, 5> adj = {0, 0, 0, 0, 0};
    if (auto j = opt("eeprom"); j && j->is_object()) {
      if (j->contains("type")) etype = (*j)["type"].get<std::string>();
      if (j->contains("serial")) serial = (*j)["serial"].get<std::string>();
      if (j->contains("date")) date = (*j)["date"].get<std::string>();
      if (j->contains("layout")) layout = (*j)["layout"].get<std::string>();
      // Fills two neighbouring entries of cal, in the order that TrvEepromImage writes them. A key
      // whose value is not an array of exactly two entries leaves the defaults.
      auto pair = [&](const char* key, int at) {
        if (j->contains(key) && (*j)[key].is_array() && (*j)[key].size() == 2) {
          cal[at] = (*j)[key][0].get<float>();
          cal[at + 1] = (*j)[key][1].get<float>();
        }
      };
      pair("gate", 0);
      pair("thr", 2);
      pair("trig", 4);
      if (j->contains("adjust") && (*j)["adjust"].is_array()) {
        for (size_t i = 0; i < 5 && i < (*j)["adjust"].size(); i++) adj[i] = (*j)["adjust"][i].get<int8_t>();
      }
    }
    // "blank" is an erased chip, "short" leaves out the second part and its checksum, and any
    // other name gives the full image.
    if (layout == "blank") {
      eeprom_.assign(512, 0xFF);
    } else {
      eeprom_ = TrvEepromImage(etype, serial, date, cal, adj, layout != "short");
    }
    host_.StoreBlob("eeprom", eeprom_);
  }
  in_use_cache_ = host_.LoadWord("in_use", 0) != 0;
  // While the EEPROM bus is idle, the level of the SDA bit doubles as the in-use flag, so a stored
  // flag has to show there from the start.
  if (in_use_cache_) ctl_ |= kCtlSda;
  last_ = host_.Now();
}

// ---- Access -----------------------------------------------------------------------------------

bool TrvCard::Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) {
  // The register block is the first ISA window on type 30 and space 1 on the PCI types.
  const bool regs = (type_ == 30 && space == kit::kIsaSpace) || (type_ != 30 && space == 1);
  if (regs && offset < 0x20) {
    // A byte read does the complete 16-bit register read and then picks a half. Side effects come
    // with it: two byte reads of the data register consume two halfwords.
    uint16_t v = RegRead(static_cast<uint32_t>(offset & ~1ull));
    if (width == 1) v = static_cast<uint16_t>((offset & 1) ? v >> 8 : v & 0xFF);
    *value = v;
    return true;
  }
  if (type_ == 41 && space == 2 && offset + width <= kBankWords * 4) {
    Advance();
    uint64_t v = 0;
    // Memory faults show only in aligned 32-bit reads. Other widths take the raw bytes, as does
    // code that reads through the pointer from Mapping.
    if (HasMemFaults(bank_sel_) && width == 4 && offset % 4 == 0) {
      const uint32_t w = static_cast<uint32_t>(offset / 4);
      v = FaultyRead(bank_sel_, w, window_[CellAddress(bank_sel_, w)]);
    } else {
      std::memcpy(&v, reinterpret_cast<const uint8_t*>(window_.data()) + offset, width);
    }
    *value = v;
    return true;
  }
  if ((type_ == 40 && space == 2 && offset < 4) || (type_ == 30 && space == kit::kIsaSpace + 1 && offset < 2)) {
    *value = 0;
    return true;
  }
  return false;
}

bool TrvCard::Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  const bool regs = (type_ == 30 && space == kit::kIsaSpace) || (type_ != 30 && space == 1);
  // Type 41 has its stop (0x1C) and start (0x1E) ports inside the register block. They must be
  // caught before the general decode, where RegWrite would drop them as unknown offsets.
  if (regs && type_ == 41 && (offset == 0x1C || offset == 0x1E)) {
    StartPort(offset == 0x1E);
    return true;
  }
  if (regs && offset < 0x20) {
    if (width == 1) return true;  // the registers take words
    if ((offset & ~1ull) == kRegControl) {
      // The switch is a word in the host's store, read at each control write. The exception leaves
      // before RegWrite, so the register, the hook and the log stay untouched.
      const uint32_t kind = host_.LoadWord("throw_on_control_write", kThrowNone);
      if (kind == kThrowAlloc) throw std::bad_alloc();
      if (kind == kThrowError) throw std::runtime_error("fake card: control register write failed");
    }
    RegWrite(static_cast<uint32_t>(offset & ~1ull), static_cast<uint16_t>(value));
    return true;
  }
  if (type_ == 40 && space == 2 && offset < 4) {
    // Offsets 0 and 1 stop, 2 and 3 start.
    StartPort((offset & 2) != 0);
    return true;
  }
  if (type_ == 30 && space == kit::kIsaSpace + 1 && offset < 2) {
    StartPort((offset & 1) != 0);
    return true;
  }
  if (type_ == 41 && space == 2 && offset + width <= kBankWords * 4) {
    // Time is settled first, so that results of intervals already over cannot later overwrite what
    // is stored here.
    Advance();
    std::memcpy(reinterpret_cast<uint8_t*>(window_.data()) + offset, &value, width);
    return true;
  }
  return false;
}

uint8_t* TrvCard::Mapping(uint32_t space) {
  if (type_ == 41 && space == 2) return reinterpret_cast<uint8_t*>(window_.data());
  return nullptr;
}

bool TrvCard::DmaToHost(uint32_t local_addr, uint8_t* dst, uint64_t bytes, unsigned /*width*/) {
  if (type_ != 41) return false;
  // Brings the memory up to the present before it is copied out; the driver may not have touched a
  // register since the last interval ended.
  Advance();
  if (local_addr % 4 != 0 || local_addr + bytes > kBankWords * 4ull) return false;
  // With faults present the copy goes word by word through the same path as 32-bit reads. A length
  // that is no multiple of 4 gets the raw bytes.
  if (HasMemFaults(bank_sel_) && bytes % 4 == 0) {
    for (uint64_t i = 0; i < bytes / 4; i++) {
      const uint32_t w = static_cast<uint32_t>(local_addr / 4 + i);
      const uint32_t v = FaultyRead(bank_sel_, w, window_[CellAddress(bank_sel_, w)]);
      std::memcpy(dst + i * 4, &v, 4);
    }
    return true;
  }
  std::memcpy(dst, reinterpret_cast<const uint8_t*>(window_.data()) + local_addr, bytes);
  return true;
}

bool TrvCard::DmaFromHost(uint32_t local_addr, const uint8_t* src, uint64_t bytes, unsigned /*width*/) {
  if (type_ != 41) return false;
  Advance();
  if (local_addr % 4 != 0 || local_addr + bytes > kBankWords * 4ull) return false;
  std::memcpy(reinterpret_cast<uint8_t*>(window_.data()) + local_addr, src, bytes);
  return true;
}

uint16_t TrvCard::RegRead(uint32_t offset) {
  // The hook runs before Advance, so what it changes, such as the clock, already counts for this
  // access.
  if (hook_) hook_(offset, false);
  Advance();
  uint16_t v = 0;
  switch (offset) {
    case kRegIdent:
      // Type 30 reports the comparators in the upper byte of the identity; the other types report
      // them in the sync register below.
      v = type_ == 30 ? static_cast<uint16_t>((ident_ & 0xFF) | Comparators()) : ident_;
      break;
    case kRegSync:
      v = type_ == 30 ? reg2_ : static_cast<uint16_t>(Comparators() | (type_ == 41 ? (reg2_ & 0xF) : 0));
      break;
    case kRegControl:
      v = Control();
      break;
    case kRegStatus:
      v = Status();
      break;
    case kRegMemAddr:
      v = mem_ptr_;
      break;
    case kRegStartCur:
      v = addr_zero_ ? 0 : cur_addr_;
      break;
    case kRegData:
      v = static_cast<uint16_t>(DataRead());
      break;
    case kRegEnd:
      v = end_reg_;
      break;
    case kRegCc:
      v = cc_;
      break;
    case kRegTimer:
      v = timer_code_;
      break;
    case kRegThrA:
      v = thr_[0];
      break;
    case kRegThrB:
      v = thr_[1];
      break;
    case kRegSweepLo:
    case kRegSweepHi: {
      // In upward mode the register shows finished sweeps: preset 5 with 3 left reads 2.
      const uint32_t c = sweep_up_ ? sweep_preset_ - sweep_counter_ : sweep_counter_;
      v = static_cast<uint16_t>(offset == kRegSweepLo ? c & 0xFFFF : c >> 16);
      break;
    }
    default:
      break;
  }
  if (logging_) log_.push_back({offset, v, false});
  return v;
}

void TrvCard::RegWrite(uint32_t offset, uint16_t value) {
  if (hook_) hook_(offset, true);
  // Elapsed time must be replayed with the old register values before one of them changes;
  // otherwise a new timer code or address would apply to intervals already over.
  Advance();
  if (logging_) log_.push_back({offset, value, true});
  switch (offset) {
    case kRegSync:
      reg2_ = value;
      break;
    case kRegControl:
      WriteControl(value);
      break;
    case kRegStatus:
      // Writing a one clears that flag. Only the upper byte can be cleared this way: 0x1000 clears
      // the timer-out flag and leaves the rest.
      status_ = static_cast<uint16_t>(status_ & ~(value & 0xFF00));
      break;
    case kRegMemAddr:
      // An event takes two words, so when the register counts events, writing 5 points at word 10.
      // Either way the next data access starts with the first half of a word.
      mem_ptr_ = (reg8_events_ && (ctl_ & kCtlEvent)) ? static_cast<uint16_t>(value * 2) : value;
      half_ = false;
      break;
    case kRegStartCur:
      // The start address is kept apart from the running one because each further sweep returns to
      // it.
      cur_addr_ = value;
      start_reg_ = value;
      addr_zero_ = false;
      break;
    case kRegData:
      DataWrite(value);
      break;
    case kRegEnd:
      end_reg_ = value;
      break;
    case kRegCc:
      WriteCounterControl(value);
      break;
    case kRegTimer:
      timer_code_ = value;
      break;
    case kRegThrA:
      thr_[0] = value;
      break;
    case kRegThrB:
      thr_[1] = value;
      break;
    case kRegSweepLo:
      // Writing either half reloads the running counter from the whole preset, so the order of the
      // two writes does not matter.
      sweep_preset_ = (sweep_preset_ & 0xFFFF0000u) | value;
      sweep_counter_ = sweep_preset_;
      break;
    case kRegSweepHi:
      sweep_preset_ = (sweep_preset_ & 0xFFFFu) | (static_cast<uint32_t>(value) << 16);
      sweep_counter_ = sweep_preset_;
      break;
    default:
      break;
  }
}

// ---- Control register, DACs, EEPROM lines ---------------------------------------------------

uint16_t TrvCard::Control() {
  // During a transfer SDA carries data and must not be replaced by the flag, so the flag is merged
  // in only while the bus is idle.
  if (i2c_ == I2c::kIdle) {
    // The in-use flag as the bus keeps it (another process may have changed it).
    in_use_cache_ = host_.LoadWord("in_use", 0) != 0;
    ctl_ = static_cast<uint16_t>((ctl_ & ~kCtlSda) | (in_use_cache_ ? kCtlSda : 0));
  }
  uint16_t v = ctl_;
  if (!eep_out_) v = static_cast<uint16_t>(v & ~kCtlSda);  // open drain: the EEPROM pulls low
  return v;
}

// Writes to the store only when the flag differs from the cached value, which spares a store
// access on most control writes that toggle other bits.
void TrvCard::PersistInUse() {
  const bool on = (ctl_ & kCtlSda) != 0;
  if (on != in_use_cache_) {
    host_.StoreWord("in_use", on ? 1 : 0);
    in_use_cache_ = on;
  }
}

bool TrvCard::InUse() { return host_.LoadWord("in_use", 0) != 0; }

// Store, cache and control bit change together; otherwise the next PersistInUse could write the
// old level back.
void TrvCard::SetInUse(bool on) {
  host_.StoreWord("in_use", on ? 1 : 0);
  in_use_cache_ = on;
  ctl_ = static_cast<uint16_t>((ctl_ & ~kCtlSda) | (on ? kCtlSda : 0));
}

void TrvCard::SetThrowOnControlWrite(ThrowKind kind) { host_.StoreWord("throw_on_control_write", kind); }

void TrvCard::WriteControl(uint16_t value) {
  const uint16_t old = ctl_;
  ctl_ = value;
  DacLines(old, value);
  // The EEPROM lines come before the idle test. A START leaves the idle state, so its low SDA is
  // not saved as the flag; a STOP returns to idle, and from then on the level counts as the flag
  // again.
  EepromLines((old & kCtlScl) != 0, (old & kCtlSda) != 0, (value & kCtlScl) != 0, (value & kCtlSda) != 0);
  if (i2c_ == I2c::kIdle) PersistInUse();
  if ((old & kCtlArm) && !(value & kCtlArm) && armed_ && !refuse_disarm_) Disarm(false);
}

void TrvCard::DacLines(uint16_t old_ctl, uint16_t new_ctl) {
  // A rising clock shifts one data bit in, and a rising load ends the frame. The clock is handled
  // first, so a write that raises both still counts its bit.
  if (!(old_ctl & kCtlDacClock) && (new_ctl & kCtlDacClock)) {
    dac_shift_ = (dac_shift_ << 1) | ((new_ctl & kCtlDacData) ? 1u : 0u);
    dac_bits_++;
  }
  if (!(old_ctl & kCtlDacLoad) && (new_ctl & kCtlDacLoad)) {
    DacFrame f{};
    f.bits = dac_bits_;
    if (dac_bits_ >= 12) {
      // The last 12 bits: 4 address bits least significant first, then 8
      // value bits most significant first.
      const uint32_t frame = dac_shift_ & 0xFFF;
      // Address 8 with value 0x80 arrives as 0001 1000 0000, which is frame 0x180: the last
      // address bit sent has weight 8.
      uint8_t adr = 0;
      for (int i = 0; i < 4; i++) adr = static_cast<uint8_t>(adr | (((frame >> (11 - i)) & 1) << i));
      f.address = adr;
      f.value = static_cast<uint8_t>(frame & 0xFF);
      // Only a frame of exactly 12 bits changes a DAC. Shorter and longer ones are still recorded
      // in dac_frames_, with their bit count.
      if (dac_bits_ == 12) dac_[adr] = f.value;
    }
    dac_frames_.push_back(f);
    dac_shift_ = 0;
    dac_bits_ = 0;
  }
}

// Plays the EEPROM's side of the two-wire bus. The line is high only if both the host and the
// EEPROM let it go, hence the AND with eep_out_. SDA moving while SCL stays high is a START or
// STOP; otherwise a rising clock samples the line and a falling one changes the output.
void TrvCard::EepromLines(bool old_scl, bool old_sda, bool new_scl, bool new_sda) {
  const bool old_line = old_sda && eep_out_;
  const bool new_line = new_sda && eep_out_;
  scl_ = new_scl;
  sda_host_ = new_sda;
  if (old_scl && new_scl && old_line != new_line) {
    if (!new_line) {
      // START (also a repeated start).
      if (i2c_ == I2c::kIdle) {
        // Another process may have rewritten the EEPROM, so the image is loaded again when a
        // transfer begins. A repeated start inside a transfer keeps the image in hand.
        std::vector<uint8_t> stored = host_.LoadBlob("eeprom");
        if (stored.size() == 512) eeprom_ = stored;
      }
      // Bytes received but not yet ended by a STOP are dropped; only I2cStop programs them.
      pending_.clear();
      i2c_ = I2c::kRecv;
      recv_stage_ = 0;
      bits_ = 0;
      shift_ = 0;
      eep_out_ = true;
    } else {
      I2cStop();
    }
    return;
  }
  if (!old_scl && new_scl) {  // rising edge: the line is sampled
    switch (i2c_) {
      case I2c::kRecv:
        shift_ = static_cast<uint8_t>((shift_ << 1) | (new_line ? 1 : 0));
        bits_++;
        break;
      case I2c::kSend:
        bits_++;
        break;
      case I2c::kSendAck:
        // The host acknowledges by holding the line low during the ninth clock.
        master_ack_ = !new_line;
        break;
      default:
        break;
    }
    return;
  }
  if (old_scl && !new_scl) {  // falling edge: the EEPROM changes its output
    switch (i2c_) {
      case I2c::kRecv:
        // The eighth bit was sampled on the rising edge; its falling edge is where the acknowledge
        // has to appear on the line.
        if (bits_ == 8) I2cByteReceived();
        break;
      case I2c::kRecvAck:
        eep_out_ = true;
        // The acknowledge clock is over. For a read, the first data bit must go out on this same
        // edge, since the host samples it at the next rising one.
        if (read_request_) {
          i2c_ = I2c::kSend;
          bits_ = 0;
          uint8_t b = eeprom_[eep_ptr_ & 0x1FF];
          // The fault flips a bit of byte 5 on its way out only. That byte is covered by both
          // checksums, so they come out wrong while the stored image stays intact.
          if (eep_fault_ == 2 && (eep_ptr_ & 0x1FF) == 5) b ^= 0x01;
          shift_ = b;
          eep_out_ = (shift_ & 0x80) != 0;
        } else {
          i2c_ = I2c::kRecv;
          bits_ = 0;
          shift_ = 0;
        }
        break;
      case I2c::kSend:
        if (bits_ < 8) {
          // bits_ counts the bits the host has already sampled: after one, the output is bit 6,
          // and after eight the line is released for the host's acknowledge.
          eep_out_ = ((shift_ >> (7 - bits_)) & 1) != 0;
        } else {
          eep_out_ = true;
          i2c_ = I2c::kSendAck;
        }
        break;
      case I2c::kSendAck:
        // An acknowledge asks for the next byte, and the pointer wraps from 511 to 0. Without one
        // the EEPROM stays silent until a START or STOP.
        if (master_ack_) {
          eep_ptr_ = static_cast<uint16_t>((eep_ptr_ + 1) & 0x1FF);
          uint8_t b = eeprom_[eep_ptr_];
          if (eep_fault_ == 2 && eep_ptr_ == 5) b ^= 0x01;
          shift_ = b;
          bits_ = 0;
          i2c_ = I2c::kSend;
          eep_out_ = (shift_ & 0x80) != 0;
        } else {
          i2c_ = I2c::kIgnore;
          eep_out_ = true;
        }
        break;
      default:
        break;
    }
  }
}

// Handles one byte by stage: the device byte, then the low address byte, then data bytes.
// Returning to stage 0 takes a START.
void TrvCard::I2cByteReceived() {
  const uint8_t b = shift_;
  bool ack = true;
  if (recv_stage_ == 0) {
    // The device byte is 101000 followed by address bit 8 and the read bit. 0xA2 therefore opens a
    // write in the upper 256 bytes, and 0xA1 a read.
    if ((b & 0xFC) != 0xA0 || eep_fault_ == 1) {
      ack = false;
    } else if (busy_nacks_ > 0 && host_.Now() < busy_until_) {
      busy_nacks_--;  // still programming
      ack = false;
    } else {
      busy_nacks_ = 0;
      read_request_ = (b & 1) != 0;
      const uint16_t block = static_cast<uint16_t>((b >> 1) & 1);
      // A read leaves the pointer where an earlier address write or read put it, and ignores the
      // address bit in the device byte.
      if (!read_request_) {
        eep_ptr_ = static_cast<uint16_t>((block << 8) | (eep_ptr_ & 0xFF));
        recv_stage_ = 1;
      }
    }
  } else if (recv_stage_ == 1) {
    eep_ptr_ = static_cast<uint16_t>((eep_ptr_ & 0x100) | b);
    recv_stage_ = 2;
    read_request_ = false;
  } else {
    // Page write: the address wraps inside its 16-byte page.
    pending_.emplace_back(eep_ptr_, b);
    // After 0x2F comes 0x20, so a seventeenth byte would land on the first one.
    eep_ptr_ = static_cast<uint16_t>((eep_ptr_ & ~0xFu) | ((eep_ptr_ + 1) & 0xFu));
  }
  // Pulling the line low is the acknowledge. After a refusal the EEPROM ignores the clock until
  // the next START or STOP.
  if (ack) {
    eep_out_ = false;
    i2c_ = I2c::kRecvAck;
  } else {
    eep_out_ = true;
    i2c_ = I2c::kIgnore;
  }
}

void TrvCard::I2cStop() {
  // A STOP is what programs the received bytes. They are applied in order of arrival, so if the
  // page wrapped, the later byte for an address wins. The refusals begin from here.
  if (!pending_.empty()) {
    eep_writes_.push_back({pending_.front().first, static_cast<int>(pending_.size())});
    for (auto& [adr, b] : pending_) eeprom_[adr & 0x1FF] = b;
    pending_.clear();
    StoreEeprom();
    busy_nacks_ = write_nacks_;
    busy_until_ = host_.Now() + write_time_;
  }
  i2c_ = I2c::kIdle;
  eep_out_ = true;
  read_request_ = false;
}

void TrvCard::StoreEeprom() { host_.StoreBlob("eeprom", eeprom_); }

std::vector<uint8_t> TrvCard::Eeprom() { return eeprom_; }

// Shorter input is filled up with 0xFF and longer input is cut at 512 bytes.
void TrvCard::SetEeprom(const std::vector<uint8_t>& bytes) {
  eeprom_.assign(512, 0xFF);
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 512), eeprom_.begin());
  StoreEeprom();
}

// Any name other than these two turns the fault off.
void TrvCard::SetEepromFault(const std::string& fault) {
  eep_fault_ = fault == "nack" ? 1 : (fault == "bad_checksum" ? 2 : 0);
}

// ---- Comparators and gates --------------------------------------------------------------------

double TrvCard::DacVolts(int which) const {
  // Code 128 is the middle of the range. Gate outputs are inverted: code 255 gives gate_mid_ minus
  // gate_half_. Type 30 adds two DACs for each gate, hence 254 as divisor, so both at 255 reach
  // the same end. Index 2 is the trigger level, which is not inverted.
  auto b = [&](unsigned a) { return static_cast<double>(dac_[a]) - 128.0; };
  if (which == 2) return trig_mid_ + b(4) * trig_half_ / 127.0;
  const unsigned first = which == 0 ? 8 : 10;
  if (type_ == 30) {
    const unsigned second = which == 0 ? 4 : 6;
    return gate_mid_ - (b(first) + b(second)) * gate_half_ / 254.0;
  }
  return gate_mid_ - b(first) * gate_half_ / 127.0;
}

uint16_t TrvCard::Comparators() const {
  uint16_t c = 0;
  if (DacVolts(0) > gate_mid_) c |= 0x200;
  if (DacVolts(1) > gate_mid_) c |= 0x100;
  if (type_ != 30 && DacVolts(2) > trig_mid_) c |= 0x400;
  // A bit set in both masks reads low, because stuck_low_ is applied last. The type's own mask
  // follows, so type 30 never shows the trigger bit.
  c = static_cast<uint16_t>((c | stuck_high_) & ~stuck_low_);
  return static_cast<uint16_t>(c & (type_ == 30 ? 0x300 : 0x700));
}

// "max" opens the gate above the middle voltage, "both" at every voltage and "none" at no voltage.
// Any other text selects the default, open below the middle.
void TrvCard::SetGate(int channel, const std::string& mode) {
  int m = 0;
  if (mode == "max") m = 1;
  if (mode == "both") m = 2;
  if (mode == "none") m = 3;
  gate_mode_[channel & 1] = m;
}

bool TrvCard::GateOpen(int channel) const {
  const double v = DacVolts(channel);
  switch (gate_mode_[channel]) {
    case 0: return v < gate_mid_;
    case 1: return v > gate_mid_;
    case 2: return true;
    default: return false;
  }
}

void TrvCard::SetCounts(int channel, uint32_t base, uint32_t step) {
  count_base_[channel & 1] = base;
  count_step_[channel & 1] = step;
}

// The count an interval at this address yields, modulo 2^32: base 100 and step 2 give 110 at
// address 5. AdvanceMulti stores the same value.
uint32_t TrvCard::ExpectedCount(int bank, uint32_t address) const {
  return count_base_[bank & 1] + count_step_[bank & 1] * address;
}

// ---- Counter control and data register --------------------------------------------------------

void TrvCard::SelectBank(int bank) {
  // A second swap for the same bank would put the wrong one into the window.
  if (bank == bank_sel_) return;
  // The contents are exchanged, not the vectors. Swapping the vectors would leave a pointer handed
  // out by Mapping on the bank that is no longer selected.
  if (type_ == 41) std::swap_ranges(window_.begin(), window_.end(), other_.begin());
  bank_sel_ = bank;
}

// Gives the plain cell, without the stuck bits or address lines that the card's own read paths
// apply.
uint32_t TrvCard::Memory(int bank, uint32_t word) {
  Advance();
  return Bank(bank & 1)[word & 0xFFFF];
}

void TrvCard::SetMemory(int bank, uint32_t word, uint32_t value) { Bank(bank & 1)[word & 0xFFFF] = value; }

uint32_t TrvCard::LatchValue(int sel) {
  const double now = host_.Now();
  switch (sel) {
    case 2:  // counter A
    case 6:  // counter B
      // While collecting, the count is derived from elapsed time; otherwise it is what resets and
      // test pulses left in counter_.
      return collecting_ ? LiveCount(sel == 6 ? 1 : 0, now) : counter_[sel == 6 ? 1 : 0];
    case 3:  // macro-time counter
      return static_cast<uint32_t>(MacroPeriods(now) & 0xFFFFFFFFu);
    default:
      return 0;
  }
}

void TrvCard::WriteCounterControl(uint16_t value) {
  const uint16_t old = cc_;
  cc_ = value;
  // Macro reset, soft trigger and test pulse act when their bit goes from 0 to 1, so holding a bit
  // does nothing more. The counter reset above works by level.
  auto rising = [&](uint16_t bit) { return !(old & bit) && (value & bit); };
  if (value & kCcReset) {
    counter_[0] = 0;
    counter_[1] = 0;
  }
  // During a run the macro time starts again from now. Outside a run it stays frozen at 0 until
  // the next trigger.
  if (rising(kCcMacroReset)) {
    macro_wraps_ = 0;
    macro_frozen_ = true;
    macro_frozen_value_ = 0;
    if (collecting_) {
      trigger_time_ = host_.Now();
      event_intervals_done_ = 0;
      macro_frozen_ = false;
    }
  }
  if (rising(kCcSoftTrigger) && !dead_trigger_) FireTrigger();
  // A test pulse counts only with the clock bit set and the reset bit clear, and only on a channel
  // whose gate is open.
  if (rising(kCcTestPulse) && (value & kCcClock) && !(value & kCcReset)) {
    for (int ch = 0; ch < 2; ch++) {
      if (GateOpen(ch)) counter_[ch]++;
    }
  }
  // 0 and 4 select memory bank 0 and 1, 2 and 6 counter A and B, and 3 the macro time.
  const int sel = (value >> 4) & 7;
  // Bit 6 picks the memory bank only when bits 4 and 5 select the memory;
  // with bit 5 it picks counter B.
  if ((sel & 3) == 0) SelectBank((value & kCcSelB) ? 1 : 0);
  // The value is captured once here, so that both halves read later belong to the same moment.
  // Each further write with such a selection captures again.
  if (sel == 2 || sel == 6 || sel == 3) {
    latch_ = LatchValue(sel);
    latch_second_ = false;
  } else {
    half_ = false;
  }
}

uint32_t TrvCard::DataRead() {
  const int sel = (cc_ >> 4) & 7;
  if (sel == 2 || sel == 6 || sel == 3) {
    // The upper half comes first, then the lower, and further reads alternate between the two.
    const uint16_t v = static_cast<uint16_t>(latch_second_ ? latch_ & 0xFFFF : latch_ >> 16);
    latch_second_ = !latch_second_;
    return v;
  }
  // Type 30 cards with an identity digit below 2 in bits 4 to 7 send the upper half first. The
  // default 0x29 has 2 there and sends the lower half first.
  const bool high_first = type_ == 30 && ((ident_ >> 4) & 0xF) < 2;
  const uint32_t word = FaultyRead(bank_sel_, mem_ptr_, Bank(bank_sel_)[CellAddress(bank_sel_, mem_ptr_)]);
  uint16_t v;
  if (!half_) {
    v = static_cast<uint16_t>(high_first ? word >> 16 : word & 0xFFFF);
    half_ = true;
  } else {
    v = static_cast<uint16_t>(high_first ? word & 0xFFFF : word >> 16);
    half_ = false;
    // The pointer moves on only after both halves have been read, so reads in sequence walk
    // through memory.
    mem_ptr_++;
  }
  return v;
}

void TrvCard::DataWrite(uint16_t halfword) {
  const int sel = (cc_ >> 4) & 7;
  // Counters and macro time cannot be written; with one of them selected the value is dropped and
  // the pointer stays.
  if (sel == 2 || sel == 6 || sel == 3) return;
  const bool high_first = type_ == 30 && ((ident_ >> 4) & 0xF) < 2;
  if (!half_) {
    // The first half reaches its memory half at once (the memory takes
    // 16-bit writes); the second completes the word.
    low_half_ = halfword;
    half_ = true;
    uint32_t& cell = Bank(bank_sel_)[CellAddress(bank_sel_, mem_ptr_)];
    cell = high_first ? (cell & 0xFFFFu) | (static_cast<uint32_t>(halfword) << 16) : (cell & 0xFFFF0000u) | halfword;
    return;
  }
  const uint32_t first = low_half_, second = halfword;
  // Low half first, 0x1234 followed by 0xABCD stores 0xABCD1234.
  Bank(bank_sel_)[CellAddress(bank_sel_, mem_ptr_)] = high_first ? (first << 16) | second : (second << 16) | first;
  half_ = false;
  mem_ptr_++;
}

// Takes an index in 16-bit halves and turns it into a word and a mask. Half 5, bit 3 becomes word
// 2 with mask 1 << 19.
void TrvCard::AddStuckBit(int bank, uint32_t word16, int bit, bool value) {
  const uint32_t shift = (word16 & 1) * 16 + static_cast<uint32_t>(bit & 15);
  mem_stuck_.push_back({bank & 1, (word16 >> 1) & 0xFFFF, 1u << shift, value});
}

void TrvCard::AddStuckAddressLine(int bank, int line) { addr_stuck_[bank & 1] |= (1u << (line & 15)); }

// Lets the read paths copy memory in one go when the bank has no faults.
bool TrvCard::HasMemFaults(int bank) const {
  if (addr_stuck_[bank & 1]) return true;
  for (const StuckBit& f : mem_stuck_)
    if (f.bank == (bank & 1)) return true;
  return false;
}

uint32_t TrvCard::CellAddress(int bank, uint32_t word) const { return (word & 0xFFFF) & ~addr_stuck_[bank & 1]; }

// Matches the word that was asked for, not the cell a stuck address line leads to. If two entries
// name the same bit, the later one wins.
uint32_t TrvCard::FaultyRead(int bank, uint32_t word, uint32_t value) const {
  for (const StuckBit& f : mem_stuck_) {
    if (f.bank != (bank & 1) || f.word != (word & 0xFFFF)) continue;
    value = f.value ? (value | f.mask) : (value & ~f.mask);
  }
  return value;
}

// ---- Engine --------------------------------------------------------------------------------

double TrvCard::CodeTime() const {
  static const double kRes[4] = {50e-9, 2e-6, 1e-4, 5e-3};
  uint32_t count = timer_code_ & 0x3FFF;
  // Timers before version 0x404 cannot run 4 counts of 50 ns: count 3 runs
  // that long instead.
  if ((timer_code_ >> 14) == 0 && ident_ < 0x404 && count == 3) count = 4;
  // The top two bits choose the resolution and the other 14 the count. Code 0x8064 is 100 counts
  // of 0.1 ms, so 10 ms plus 50 ns.
  return count * kRes[timer_code_ >> 14] + 50e-9;
}

double TrvCard::RunLength() const {
  // An interval longer than the timer can hold is made of whole periods and a last run for the
  // rest, whose length comes from the timer code.
  if ((cc_ & kCcPeriods) && !(cc_ & kCcLastRun)) return kPeriod;
  return CodeTime();
}

// Reads bits 4 and 5 of the control register; both clear and both set give the same mode, 1.
int TrvCard::TriggerMode() const {
  const uint16_t t = ctl_ & 0x30;
  if (t == 0x20) return 0;
  if (t == 0x10) return 2;
  return 1;
}

bool TrvCard::FreeRun() const { return TriggerMode() == free_run_trigger_; }

uint16_t TrvCard::Status() {
  uint16_t v = status_;
  if (armed_) v |= kStArmed;
  if (collecting_) v |= kStCollecting;
  if (ext_disable_) v |= kStDisabled;
  return v;
}

uint16_t TrvCard::CurrentAddress() {
  Advance();
  return addr_zero_ ? 0 : cur_addr_;
}

bool TrvCard::Armed() {
  Advance();
  return armed_;
}

bool TrvCard::Collecting() {
  Advance();
  return collecting_;
}

void TrvCard::StartPort(bool start) {
  Advance();
  if (!start) {
    // A start port access can end a run but does not clear the arm bit in the control register.
    if (armed_ && !refuse_disarm_) Disarm(true);
    return;
  }
  // A start does nothing without the enable bit or when the card is already armed, so it cannot
  // restart a run in progress.
  if (!(ctl_ & kCtlEnable) || armed_ || dead_start_) return;
  armed_ = true;
  collecting_ = false;
  addr_zero_ = false;
  sweep_counter_ = sweep_preset_;
  // In the free-run mode counting begins at once; in the others the card stays armed and waits for
  // FireTrigger.
  if (FreeRun()) FireTrigger();
}

void TrvCard::FireTrigger() {
  Advance();
  // Needs an armed card, and a second trigger during a run is ignored, so it cannot move the start
  // time.
  if (!armed_ || collecting_) return;
  const double now = host_.Now();
  collecting_ = true;
  run_start_ = now;
  trigger_time_ = now;
  event_intervals_done_ = 0;
  macro_wraps_ = 0;
  macro_frozen_ = false;
}

void TrvCard::Disarm(bool /*by_stop*/) {
  const double now = host_.Now();
  // The macro time has to be taken while the card still counts as collecting; after the flags
  // below change, MacroPeriods no longer computes it.
  macro_frozen_value_ = MacroPeriods(now);
  macro_frozen_ = true;
  armed_ = false;
  collecting_ = false;
  if ((ctl_ & kCtlEvent) && zero_after_stop_) addr_zero_ = true;
}

void TrvCard::SetExternalDisable(bool on) {
  // Settles the time so far under the old state before the pause begins or ends.
  Advance();
  if (on == ext_disable_) return;
  const double now = host_.Now();
  if (on) {
    macro_base_ = now;  // start of the pause
  } else {
    const double paused = now - macro_base_;
    // All start times move by the length of the pause, so elapsed time leaves it out. A run begun
    // at 10 s and paused from 12 to 15 s now starts at 13 s, and has run 2 s on resuming. Bursts
    // move too and stay in their intervals.
    run_start_ += paused;
    trigger_time_ += paused;
    for (Burst& b : bursts_) b.time += paused;
  }
  ext_disable_ = on;
}

// The time is on the host's clock. The counts are added to the interval that holds this time, and
// only event mode looks at them.
void TrvCard::AddBurst(double time, uint32_t count_a, uint32_t count_b) {
  Advance();
  bursts_.push_back({time, count_a, count_b});
}

uint64_t TrvCard::MacroPeriods(double now) const {
  if (macro_frozen_ || !collecting_) return macro_frozen_ ? macro_frozen_value_ : 0;
  const double tc = CodeTime();
  // During a pause the time stands still at the moment the pause began.
  const double t = (ext_disable_ ? macro_base_ : now) - trigger_time_;
  if (t <= 0 || tc <= 0) return 0;
  return static_cast<uint64_t>(t / tc);
}

uint32_t TrvCard::LiveCount(int channel, double now) const {
  const double len = RunLength();
  // The count grows evenly over the run: a quarter of the way through, a final count of 1000 reads
  // 250. The clamp keeps it between 0 and the final count.
  double frac = len > 0 ? (now - run_start_) / len : 0;
  frac = std::clamp(frac, 0.0, 1.0);
  const uint32_t full = (ctl_ & kCtlEvent) ? count_base_[channel] : ExpectedCount(channel, cur_addr_);
  return static_cast<uint32_t>(full * frac);
}

void TrvCard::Advance() {
  const double now = host_.Now();
  // Nested calls at the same moment return here, so methods can call Advance freely.
  if (now <= last_) return;
  last_ = now;
  if (!armed_ || !collecting_ || ext_disable_) return;
  // Macro-time counter wraps: a second wrap before the flag was cleared is an overflow.
  const uint64_t wraps = MacroPeriods(now) >> 32;
  while (macro_wraps_ < wraps) {
    status_ |= (status_ & kStWrap) ? kStOverflow : kStWrap;
    macro_wraps_++;
  }
  if (ctl_ & kCtlEvent) {
    AdvanceEvents(now);
  } else {
    AdvanceMulti(now);
  }
}

// Replays, one by one, the runs that ended since the last call. A run that ends exactly now counts
// as finished. The guard limits the work of one call to 50 million runs.
void TrvCard::AdvanceMulti(double now) {
  uint64_t guard = 0;
  while (armed_ && collecting_ && guard++ < 50000000ull) {
    const double len = RunLength();
    if (len <= 0) return;
    const double end = run_start_ + len;
    if (end > now) return;
    status_ |= (status_ & kStTimerOut) ? kStTimerOverrun : kStTimerOut;
    run_start_ = end;
    const bool last_run = !(cc_ & kCcPeriods) || (cc_ & kCcLastRun);
    if (!last_run) continue;  // one whole period: the driver counts them
    // With the bit cleared, the next interval begins with whole periods again. Otherwise it stays
    // set until the driver writes the register.
    if ((cc_ & kCcPeriods) && hw_clears_last_run_) cc_ = static_cast<uint16_t>(cc_ & ~kCcLastRun);
    intervals_++;
    // Without the arm bit the interval still passes and the address still moves on, but nothing is
    // stored.
    if (ctl_ & kCtlArm) {
      for (int ch = 0; ch < 2; ch++) {
        uint32_t& cell = Bank(ch)[cur_addr_];
        const uint32_t c = ExpectedCount(ch, cur_addr_);
        cell = (ctl_ & kCtlAccumulate) ? cell + c : c;
      }
    }
    // Kept in 32 bits so that the step after 0xFFFF is compared as 0x10000 and not as 0.
    const uint32_t next = static_cast<uint32_t>(cur_addr_) + 1;
    if (next >= EndAddress()) {
      // Preset 3 gives three sweeps: the counter goes to 2 and 1 with a return to the start
      // address, then to 0 and the run ends. Presets 0 and 1 both give one sweep.
      if (sweep_counter_ > 0) sweep_counter_--;
      if (sweep_counter_ > 0) {
        cur_addr_ = start_reg_;
        continue;
      }
      cur_addr_ = static_cast<uint16_t>(next);
      armed_ = false;
      collecting_ = false;
      macro_frozen_value_ = MacroPeriods(now);
      macro_frozen_ = true;
      return;
    }
    cur_addr_ = static_cast<uint16_t>(next);
  }
}

// Works in intervals of CodeTime counted from the trigger. An interval becomes an event if a
// channel's count reaches its threshold, and only intervals that are completely over are looked
// at.
void TrvCard::AdvanceEvents(double now) {
  const double tc = CodeTime();
  if (tc <= 0) return;
  const double t = now - trigger_time_;
  if (t <= 0) return;
  const uint64_t k_now = static_cast<uint64_t>(t / tc);
  // If the steady counts alone reach a threshold, every interval is an event; a threshold of 0
  // does this too.
  const bool every = count_base_[0] >= thr_[0] || count_base_[1] >= thr_[1];
  uint64_t k = event_intervals_done_;
  auto record = [&](uint64_t interval, uint32_t extra_a, uint32_t extra_b) {
    const uint32_t ca = count_base_[0] + extra_a, cb = count_base_[1] + extra_b;
    const bool ev_a = ca >= thr_[0], ev_b = cb >= thr_[1];
    if (!ev_a && !ev_b) return;
    // Two words per event fill a bank of 65536 words after 0x8000 events, whatever the end address
    // says.
    if (cur_addr_ >= EndAddress() || cur_addr_ >= 0x8000) return;
    if (ctl_ & kCtlArm) {
      // Event 3 takes words 6 and 7 of both banks: the count, then the interval number. A channel
      // below its threshold stores 0 as its count but gets the same interval number.
      const uint32_t w = 2u * cur_addr_;
      Bank(0)[w] = ev_a ? ca : 0;
      Bank(0)[w + 1] = static_cast<uint32_t>(interval);
      Bank(1)[w] = ev_b ? cb : 0;
      Bank(1)[w + 1] = static_cast<uint32_t>(interval);
    }
    cur_addr_++;
  };
  auto burst_at = [&](uint64_t interval, uint32_t* a, uint32_t* b) {
    *a = 0;
    *b = 0;
    // Several bursts can fall into one interval, and their counts add up. With 1 ms intervals, a
    // burst 2.5 ms after the trigger belongs to interval 2.
    for (const Burst& bu : bursts_) {
      const double bt = bu.time - trigger_time_;
      if (bt < 0) continue;
      if (static_cast<uint64_t>(bt / tc) == interval) {
        *a += bu.a;
        *b += bu.b;
      }
    }
  };
  while (k < k_now) {
    if (cur_addr_ >= EndAddress() || cur_addr_ >= 0x8000) break;
    if (every) {
      uint32_t a, b;
      burst_at(k, &a, &b);
      record(k, a, b);
      k++;
      continue;
    }
    // Only the bursts make events: go to the next one.
    uint64_t next = k_now;
    for (const Burst& bu : bursts_) {
      const double bt = bu.time - trigger_time_;
      if (bt < 0) continue;
      const uint64_t idx = static_cast<uint64_t>(bt / tc);
      // Picks the earliest interval with a burst that is not yet handled, so long quiet stretches
      // cost one scan instead of one step per interval.
      if (idx >= k && idx < next) next = idx;
    }
    // A burst in the interval still running is left for a later call, which goes on from k_now.
    if (next >= k_now) break;
    uint32_t a, b;
    burst_at(next, &a, &b);
    record(next, a, b);
    k = next + 1;
  }
  // Set even if memory filled up on the way, so events that found no room are not made up for
  // later.
  event_intervals_done_ = k_now;
}

// ---- Registration ------------------------------------------------------------------------------

namespace {

std::unique_ptr<kit::CardModel> make30(kit::CardHost& h) { return std::make_unique<TrvCard>(h, 30); }
std::unique_ptr<kit::CardModel> make40(kit::CardHost& h) { return std::make_unique<TrvCard>(h, 40); }
std::unique_ptr<kit::CardModel> make41(kit::CardHost& h) { return std::make_unique<TrvCard>(h, 41); }

}  // namespace

// The names match "trv" plus the type number, which is what TrvCardJson writes as the model.
void RegisterScalerModels() {
  kit::RegisterCardModel("trv30", make30);
  kit::RegisterCardModel("trv40", make40);
  kit::RegisterCardModel("trv41", make41);
}

// Returns null if there is no current bus, no card of that name, or the card is of another model.
TrvCard* FindTrvCard(const std::string& name) {
  kit::FakeBus* bus = kit::CurrentFakeBus();
  if (!bus) return nullptr;
  kit::FakeCard* card = bus->Card(name);
  if (!card) return nullptr;
  return dynamic_cast<TrvCard*>(card->Model());
}

}  // namespace qv::fakes
