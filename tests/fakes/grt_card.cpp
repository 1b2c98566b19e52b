/*
 * Simulates a detector-control card at register level, so that a test can see what a driver has
 * switched on. Driver writes go through Write() into words kept by the host; conditions raised by
 * the test go into the stored "inputs" word and come out as bridge pins in BridgeControlRead().
 * The object itself holds just the parsed options and a log of accepted writes. The model must be
 * registered before a bus is loaded from the description built here; the card is then looked up by
 * name.
 */
#include "tests/fakes/grt_card.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "platform/kit/fake_bus.h"

namespace qv::fakes {

namespace {

// A set bit is off for +12 V and +5 V, but a clear bit is off for -5 V, so "everything off" is not
// zero. 0xF000 and 0x3000 also hold both strobes high, ready for a falling edge.
constexpr uint16_t kCtlPowerOn = 0x001B;
constexpr uint16_t kDacBPowerOn = 0xF000;
constexpr uint16_t kDacCPowerOn = 0x3000;
constexpr uint32_t kPinCurrLimit = 1u << 2;
constexpr uint32_t kPinOvl1 = 1u << 5;
constexpr uint32_t kPinOvl3 = 1u << 11;
// State word "inputs": bit 0 the current limit, bits 1-2 the overload
// latches (connector 1, 3), bits 3-4 the overload levels.
constexpr uint32_t kInCurrLimit = 1u;
constexpr unsigned kInLatchShift = 1;
constexpr unsigned kInLevelShift = 3;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

const char* dac_key(GrtDac d) {
  switch (d) {
    case GrtDac::kC1Gain: return "dac.c1_gain";
    case GrtDac::kC3Gain: return "dac.c3_gain";
    case GrtDac::kCoolVolt: return "dac.cool_volt";
    case GrtDac::kCoolCurr: return "dac.cool_curr";
  }
  return "dac.none";
}

uint32_t overload_bit(int connector) { return connector == 3 ? 2u : 1u; }

// Returns null for an option with an unacceptable value. The constructor relies on this: after
// these checks its typed lookups meet the types they ask for.
std::unique_ptr<kit::CardModel> make_grt(kit::CardHost& h) {
  const nlohmann::json& o = h.Options();
  if (!o.is_null() && !o.is_object()) return nullptr;
  if (o.is_object()) {
    if (o.contains("overloads") &&
        !(o["overloads"] == "latched" || o["overloads"] == "level"))
      return nullptr;
    if (o.contains("dac_load") &&
        !(o["dac_load"] == "falling_edge" || o["dac_load"] == "while_low"))
      return nullptr;
    if (o.contains("digout_readback") &&
        !(o["digout_readback"].is_number_unsigned() && o["digout_readback"].get<unsigned>() <= 255))
      return nullptr;
    if (o.contains("bridge_read_throws") && !o["bridge_read_throws"].is_boolean()) return nullptr;
  }
  return std::make_unique<GrtCard>(h);
}

}  // namespace

// Longer text is cut at 12 characters, shorter text is padded with zero bytes.
std::vector<uint8_t> GrtEepromTail(const std::string& serial, const std::string& date, int limit_c1,
                                   int limit_c3) {
  std::vector<uint8_t> t(28, 0);
  t[0] = static_cast<uint8_t>(limit_c1);
  t[1] = static_cast<uint8_t>(limit_c3);
  for (size_t i = 0; i < 12 && i < serial.size(); i++) t[2 + i] = static_cast<uint8_t>(serial[i]);
  for (size_t i = 0; i < 12 && i < date.size(); i++) t[14 + i] = static_cast<uint8_t>(date[i]);
  unsigned s = 0;
  for (int i = 2; i < 26; i++) s += t[i];
  // Brings the text bytes plus this one to 0x55 modulo 256; the next line does the same for the
  // limits. With both limits at 100 that byte is 85 - 200 = -115, stored as 141, and 200 + 141 =
  // 341 = 256 + 85.
  t[26] = static_cast<uint8_t>(0x55 - s);
  t[27] = static_cast<uint8_t>(0x55 - (t[0] + t[1]));
  return t;
}

nlohmann::json GrtCardJson(const GrtCardDesc& d) {
  nlohmann::json c;
  c["name"] = d.name;
  c["model"] = "grt100";
  c["options"] = d.options.is_object() ? d.options : nlohmann::json::object();
  c["vendor"] = "0x10B5";
  c["device"] = "0x9050";
  c["subsystem"] = hex(d.subsystem);
  c["bus"] = d.bus;
  c["slot"] = d.slot;
  c["function"] = 0;
  c["bridge"] = "9050";
  // Gives the bridge registers a 4 KiB page by bus and slot: bus 1, slot 4 is index 36 (0x24),
  // hence address 0xE8024E00. The mask makes bus 128 share pages with bus 0.
  const uint64_t index = (static_cast<uint64_t>(d.bus) * 32 + d.slot) & 0xFFF;
  nlohmann::json spaces = nlohmann::json::array();
  // The bridge's registers lie in the last 512 bytes of their page (a
  // sub-page space, mapped from its page).
  spaces.push_back(
      {{"kind", "mem"}, {"addr", hex(0xE8000000ull + (index << 12) + 0xE00)}, {"size", 512}});
  spaces.push_back({{"kind", "io"}, {"addr", hex(d.io_base + 0x80)}, {"size", 0x80}});
  // An unmapped space still takes its place in the array, because Read() and Write() know the
  // registers by space numbers 2 to 4.
  for (uint32_t k = 0; k < 3; k++) {
    if (d.unmapped)
      spaces.push_back({{"kind", "none"}});
    else
      spaces.push_back({{"kind", "io"}, {"addr", hex(d.io_base + 0x10 * k)}, {"size", 4}});
  }
  c["spaces"] = spaces;
  c["persist_bits"] = {{"0x50", "0x80"}};

  std::vector<uint8_t> bytes(128, 0xFF);
  if (d.eeprom != "blank") {
    const std::vector<uint8_t> tail = GrtEepromTail(d.serial, d.date, d.limit_c1, d.limit_c3);
    for (size_t i = 0; i < tail.size(); i++) bytes[100 + i] = tail[i];
    if (d.eeprom == "bad_data_sum") bytes[126] = static_cast<uint8_t>(bytes[126] + 1);
    if (d.eeprom == "bad_limit_sum") bytes[127] = static_cast<uint8_t>(bytes[127] + 1);
  }
  nlohmann::json words = nlohmann::json::array();
  // Low byte first: word 50 holds bytes 100 and 101, the two limits.
  for (int w = 0; w < 64; w++) words.push_back(bytes[2 * w] | (bytes[2 * w + 1] << 8));
  c["eeprom"] = {{"size", 128}, {"words", words}};
  if (d.eeprom_never_ready) c["eeprom"]["fault"] = "never_ready";
  if (!d.open_fault.is_null()) c["open_fault"] = d.open_fault;
  return c;
}

GrtCard::GrtCard(kit::CardHost& host) : host_(host) {
  const nlohmann::json& o = host.Options();
  if (o.is_object()) {
    level_overloads_ = o.value("overloads", std::string("latched")) == "level";
    load_while_low_ = o.value("dac_load", std::string("falling_edge")) == "while_low";
    if (o.contains("digout_readback")) digout_readback_ = o["digout_readback"].get<int>();
    bridge_read_throws_ = o.value("bridge_read_throws", false);
  }
}

uint32_t GrtCard::Word(const char* key, uint32_t dflt) { return host_.LoadWord(key, dflt); }
void GrtCard::Store(const char* key, uint32_t v) { host_.StoreWord(key, v); }

// Power-on words are passed as defaults on loading; the constructor stores nothing, so a new model
// does not disturb registers kept from earlier.
uint16_t GrtCard::Control() { return static_cast<uint16_t>(Word("ctrl", kCtlPowerOn)); }
uint16_t GrtCard::DacB() { return static_cast<uint16_t>(Word("dac_b", kDacBPowerOn)); }
uint16_t GrtCard::DacC() { return static_cast<uint16_t>(Word("dac_c", kDacCPowerOn)); }
int GrtCard::DacCode(GrtDac dac) { return static_cast<int>(Word(dac_key(dac), 0)); }
uint32_t GrtCard::ResetPulses() { return Word("reset_pulses", 0); }
bool GrtCard::InUse() { return (host_.BridgeRegister(0x50) & 0x80) != 0; }

// The read-back option affects just the value returned here: with 0x5A set and 0x011B written, a
// 16-bit read gives 0x5A1B while DigitalOutput() still reports 0x01.
bool GrtCard::Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) {
  if (offset != 0 || width > 2 || space < 2 || space > 4) return false;
  uint16_t v = space == 2 ? Control() : space == 3 ? DacB() : DacC();
  if (space == 2 && digout_readback_ >= 0)
    v = static_cast<uint16_t>((v & 0x00FF) | (digout_readback_ << 8));
  *value = width == 1 ? (v & 0xFF) : v;
  return true;
}

// Needs the word from before the write, so it runs before the new one is stored. Going from 0x3000
// to 0x2ABC drops bit 12 and loads 0xABC; a following 0x2123 loads nothing in falling-edge mode
// but 0x123 in while-low mode.
void GrtCard::Strobe(uint16_t old_w, uint16_t new_w, uint16_t bit, GrtDac dac) {
  const bool low = (new_w & bit) == 0;
  const bool fell = (old_w & bit) != 0 && low;
  if (load_while_low_ ? low : fell) Store(dac_key(dac), new_w & 0x0FFFu);
}

bool GrtCard::Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  if (offset != 0 || width > 2 || space < 2 || space > 4) return false;
  uint16_t w = static_cast<uint16_t>(value);
  if (space == 2) {
    const uint16_t old_w = Control();
    // A byte write keeps the high byte, and with it the digital output: 0x5A1B written with 0x1A
    // becomes 0x5A1A.
    if (width == 1) w = static_cast<uint16_t>((old_w & 0xFF00) | (w & 0xFF));
    if (!(old_w & 0x80) && (w & 0x80)) Store("reset_armed", 1);
    if ((old_w & 0x80) && !(w & 0x80) && Word("reset_armed", 0)) {
      Store("reset_armed", 0);
      Store("reset_pulses", ResetPulses() + 1);
      // Clears the two latch bits alone; overload levels and the current limit are conditions that
      // a reset does not end.
      Store("inputs", Word("inputs", 0) & ~(3u << kInLatchShift));
    }
    Store("ctrl", w);
  } else {
    const uint16_t old_w = space == 3 ? DacB() : DacC();
    if (width == 1) w = static_cast<uint16_t>((old_w & 0xFF00) | (w & 0xFF));
    if (space == 3) {
      Strobe(old_w, w, 1u << 12, GrtDac::kC3Gain);
      Strobe(old_w, w, 1u << 13, GrtDac::kCoolVolt);
      Store("dac_b", w);
    } else {
      Strobe(old_w, w, 1u << 12, GrtDac::kC1Gain);
      Strobe(old_w, w, 1u << 13, GrtDac::kCoolCurr);
      Store("dac_c", w);
    }
  }
  // Logs the merged 16-bit word, not the byte as written. Refused accesses have returned earlier
  // and leave no entry.
  writes_.push_back(Access{space, w});
  return true;
}

uint32_t GrtCard::BridgeControlRead(uint32_t value) {
  if (bridge_read_throws_) throw std::runtime_error("fake card: bridge register read failed");
  // Pins idle high, whatever the incoming value had there. A latched overload on connector 3 is
  // stored as 2 << 1 = 4; shifting back by 1 gives 2, which pulls bit 11 low.
  value |= kPinCurrLimit | kPinOvl1 | kPinOvl3;
  const uint32_t in = Word("inputs", 0);
  if (in & kInCurrLimit) value &= ~kPinCurrLimit;
  const uint32_t ovl = level_overloads_ ? in >> kInLevelShift : in >> kInLatchShift;
  if (ovl & 1) value &= ~kPinOvl1;
  if (ovl & 2) value &= ~kPinOvl3;
  return value;
}

GrtSupplies GrtCard::Supplies(int connector) {
  GrtSupplies s;
  const uint16_t c = Control();
  if (connector == 1) {
    s.p12 = !(c & 0x01);
    s.p5 = !(c & 0x02);
    s.m5 = (c & 0x04) != 0;
  } else if (connector == 2) {
    s.p12 = !(c & 0x08);
    s.p5 = !(c & 0x10);
    s.m5 = (c & 0x20) != 0;
  } else {
    const uint16_t b = DacB();
    s.p12 = !(b & 0x4000);
    s.p5 = !(b & 0x8000);
    s.m5 = (DacC() & 0x4000) != 0;
  }
  return s;
}

bool GrtCard::Cooler() { return (Control() & 0x40) != 0; }
uint8_t GrtCard::DigitalOutput() { return static_cast<uint8_t>(Control() >> 8); }

bool GrtCard::AllOff() {
  const GrtSupplies off{};
  for (int c = 1; c <= 3; c++)
    if (!(Supplies(c) == off)) return false;
  if (Cooler() || DigitalOutput() != 0) return false;
  return DacCode(GrtDac::kC1Gain) == 0 && DacCode(GrtDac::kC3Gain) == 0;
}

// Uses the bit pair that BridgeControlRead() looks at in the same mode. In latched mode
// DropOverload() does nothing, so the bit waits for the reset pulse.
void GrtCard::RaiseOverload(int connector) {
  const unsigned shift = level_overloads_ ? kInLevelShift : kInLatchShift;
  Store("inputs", Word("inputs", 0) | (overload_bit(connector) << shift));
}

void GrtCard::DropOverload(int connector) {
  if (level_overloads_) Store("inputs", Word("inputs", 0) & ~(overload_bit(connector) << kInLevelShift));
}

void GrtCard::SetCurrentLimit(bool reached) {
  const uint32_t in = Word("inputs", 0);
  Store("inputs", reached ? (in | kInCurrLimit) : (in & ~kInCurrLimit));
}

void RegisterGrtModels() { kit::RegisterCardModel("grt100", make_grt); }

// A card of another model also gives null, through the cast. The pointer is borrowed.
GrtCard* FindGrtCard(const std::string& name) {
  kit::FakeBus* bus = kit::CurrentFakeBus();
  if (!bus) return nullptr;
  kit::FakeCard* card = bus->Card(name);
  if (!card) return nullptr;
  return dynamic_cast<GrtCard*>(card->Model());
}

}  // namespace qv::fakes
