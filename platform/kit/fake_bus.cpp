/*
 * Simulates a bus of PCI and ISA cards described in a JSON file and offers it through the Backend
 * interface, so port, memory, configuration and DMA lock calls end in ordinary objects. Load reads
 * the description, sees to it that the card models are registered, then builds the cards one by
 * one and adds each after checking it against those already there. At run time the backend decodes
 * an address into card, space and offset, and the card passes the access to its bridge or its
 * model. Bus addresses for DMA come from a sorted lock table, which leads back to host buffers. A
 * state file guarded by flock keeps values between runs, and one global pointer names the current
 * bus.
 */
#include "platform/kit/fake_bus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/kit/card_module.h"
#include "platform/rt/rt_time.h"

namespace qv::kit {

using nlohmann::json;

// ---- Card model registry ----------------------------------------------------------------------

namespace {

// The map is a local static, so it exists from the first call on and models can register from
// static initializers in whatever order those run.
std::map<std::string, CardModelFactory>& Registry() {
  static std::map<std::string, CardModelFactory> registry;
  return registry;
}

// Not owned. The FakeBackend constructor or SetCurrentFakeBus sets it, and the destructors of the
// backend and the bus reset it if it still points at their bus.
FakeBus* g_current_bus = nullptr;

// Numbers of a description: JSON numbers or texts ("0x1F", "31").
bool ToNumber(const json& v, uint64_t* out) {
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // one above the int64_t range would then turn negative and be refused.
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return false;
    *out = static_cast<uint64_t>(i);
    return true;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // strtoull accepts a sign and would turn "-1" into the largest 64-bit value, so such texts are
    // refused before it sees them.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "0x1F" gives 31, "31" gives 31 and "010" is octal
    // 8. errno is cleared before the call because strtoull sets it on overflow but does not reset
    // it on success.
    unsigned long long n = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || !end || *end != '\0') return false;
    *out = n;
    return true;
  }
  // Floating-point numbers, booleans, null and containers end here, so 3.0 is refused although 3
  // is accepted.
  return false;
}

// Reads obj[key] as a number no larger than max; absent keys give dflt.
bool Num(const json& obj, const char* key, uint64_t max, uint64_t dflt, uint64_t* out,
         std::string* error, const std::string& where) {
  // A value that is not an object counts as one without the key. Callers that need a real object
  // must check that themselves or choose a default that a later check refuses.
  if (!obj.is_object() || !obj.contains(key)) {
    *out = dflt;
    return true;
  }
  uint64_t v = 0;
  // On failure *out keeps its old value and only *error is set. The limit applies to values read
  // from the description, not to dflt.
  if (!ToNumber(obj[key], &v) || v > max) {
    *error = where + ": \"" + key + "\" must be a number from 0 to " + std::to_string(max);
    return false;
  }
  *out = v;
  return true;
}

// The name also becomes part of the state file's path, so characters such as '/' and '.' must not
// pass.
bool ValidName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Reverses Hex and takes both letter cases. An odd length or a single bad digit gives an empty
// vector, not the part decoded so far.
std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2) return out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Shifting a 64-bit value by 64 is undefined, hence the separate case for widths of 8 and more.
// Width 2 gives 0xFFFF.
uint64_t WidthMask(unsigned width) { return width >= 8 ? ~0ull : ((1ull << (8 * width)) - 1); }

}  // namespace

void RegisterCardModel(const std::string& name, CardModelFactory factory) {
  // Registering a name a second time replaces the earlier factory; cards already built keep the
  // model they have.
  Registry()[name] = factory;
}

bool CardModelRegistered(const std::string& name) {
  // "none" counts as registered because it asks for no model at all, so it must not cause the
  // model module to be loaded.
  return name == "none" || Registry().count(name) != 0;
}

// ---- State file
// ----------------------------------------------------------------------------------

namespace {

// An open, locked file descriptor.
class LockedFd {
 public:
  // Only the exclusive mode creates the file. A reader of a state file that does not exist yet
  // gets fd() == -1 and falls back to its default.
  LockedFd(const std::string& path, bool exclusive) {
    fd_ = ::open(path.c_str(), exclusive ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC),
                 0644);
    // flock waits until the lock is free. It belongs to this one open call, so a second LockedFd
    // on the same path conflicts even within the same thread: a method holding an exclusive lock
    // must not call another that locks the file.
    if (fd_ >= 0 && ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFd() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  // A copy would unlock and close the same descriptor a second time, by which time the number may
  // belong to another file.
  LockedFd(const LockedFd&) = delete;
  LockedFd& operator=(const LockedFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Replaces the whole content. Truncating first matters when the new text is shorter, as the tail
// of the old one would otherwise break the JSON. The caller must hold the exclusive lock, since
// the file is empty or half written in between.
void WriteAll(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // pwrite may take only part of the text; the loop goes on at the first byte not yet written.
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// The caller must hold a lock on fd. The result is guaranteed to be an object with the objects
// "words" and "blobs" in it, so callers can index both without checking.
json StateFile::ReadLocked(int fd) const {
  std::string text;
  char buf[4096];
  off_t pos = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    pos += n;
    if (text.size() > (64u << 20)) break;  // a state file is small; never read without bound
  }
  // The last argument turns exceptions off: bad text gives a discarded value instead. An empty,
  // freshly created file takes this path too and starts out as an empty object.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) j = json::object();
  if (!j.contains("words") || !j["words"].is_object()) j["words"] = json::object();
  if (!j.contains("blobs") || !j["blobs"].is_object()) j["blobs"] = json::object();
  return j;
}

// Gives dflt when the file cannot be opened, the key is absent or its value is not a number.
// Larger numbers are cut to their low 32 bits.
uint32_t StateFile::LoadWord(const std::string& key, uint32_t dflt) const {
  LockedFd f(path_, false);
  if (f.fd() < 0) return dflt;
  json j = ReadLocked(f.fd());
  uint64_t v = 0;
  if (j["words"].contains(key) && ToNumber(j["words"][key], &v)) return static_cast<uint32_t>(v);
  return dflt;
}

void StateFile::StoreWord(const std::string& key, uint32_t value) {
  // With a mask of all ones no old bit survives, so the default of 0 has no influence on what is
  // stored.
  UpdateWord(key, 0, 0xFFFFFFFFu, value);
}

// Reads, changes and writes under one exclusive lock, so two processes that change different bits
// of the same word do not undo each other's work. Returns the merged word, or dflt with nothing
// stored when the file cannot be opened.
uint32_t StateFile::UpdateWord(const std::string& key, uint32_t dflt, uint32_t mask,
                               uint32_t bits) {
  LockedFd f(path_, true);
  if (f.fd() < 0) return dflt;
  json j = ReadLocked(f.fd());
  uint64_t old = dflt;
  // ToNumber leaves old alone when it fails, so an unreadable entry is treated like an absent one
  // and starts from dflt.
  if (j["words"].contains(key)) ToNumber(j["words"][key], &old);
  // Bits inside the mask come from bits, the others from the old word: old 0x12, mask 0x0F and
  // bits 0x35 give 0x10 | 0x05 = 0x15.
  uint32_t v = (static_cast<uint32_t>(old) & ~mask) | (bits & mask);
  j["words"][key] = v;
  WriteAll(f.fd(), j.dump(1));
  return v;
}

// An empty result can mean no file, no key, a value that does not decode or a blob stored empty.
// HasKey tells an absent key from a present one.
std::vector<uint8_t> StateFile::LoadBlob(const std::string& key) const {
  LockedFd f(path_, false);
  if (f.fd() < 0) return {};
  json j = ReadLocked(f.fd());
  if (!j["blobs"].contains(key) || !j["blobs"][key].is_string()) return {};
  return Unhex(j["blobs"][key].get<std::string>());
}

void StateFile::StoreBlob(const std::string& key, const std::vector<uint8_t>& bytes) {
  LockedFd f(path_, true);
  if (f.fd() < 0) return;
  json j = ReadLocked(f.fd());
  // JSON has no byte type, so a blob is kept as hex text, two digits per byte.
  j["blobs"][key] = Hex(bytes);
  WriteAll(f.fd(), j.dump(1));
}

bool StateFile::HasKey(const std::string& key) const {
  LockedFd f(path_, false);
  if (f.fd() < 0) return false;
  json j = ReadLocked(f.fd());
  return j["words"].contains(key) || j["blobs"].contains(key);
}

// ---- Card
// -----------------------------------------------------------------------------------------

FakeCard::FakeCard(FakeBus& bus, const json& desc, std::string state_path)
    : bus_(bus), desc_(desc), state_(std::move(state_path)) {}

// The description of a card is read part by part, each part by its own
// parser; the first refusal ends the build with a text naming card and key.
bool FakeCard::Build(std::string* error) {
  const json& d = desc_;
  if (!d.is_object()) {
    *error = "every card must be a JSON object";
    return false;
  }
  // The name is checked before everything else because the error texts of the later steps are
  // built from it.
  if (!d.contains("name") || !d["name"].is_string() || !ValidName(d["name"].get<std::string>())) {
    *error = "every card needs a \"name\" of 1 to 64 letters, digits, '_' or '-'";
    return false;
  }
  name_ = d["name"].get<std::string>();
  const std::string where = "card \"" + name_ + "\"";
  // The order counts. The spaces and ISA checks need pci_, the bridge needs the identity and space
  // 0, the configuration space needs the spaces, and the model comes last because its factory
  // receives the card with all of this in place.
  return ParseIdentity(d, where, error) && ParseSpaces(d, where, error) &&
         ParseIsaWindows(d, where, error) && ParseBridge(d, where, error) &&
         ParseOpenFault(d, where, error) && FillConfigSpace(d, where, error) &&
         BuildModel(d, where, error);
}

// PCI identity: a card with "vendor" is a PCI card.
bool FakeCard::ParseIdentity(const json& d, const std::string& where, std::string* error) {
  pci_ = d.contains("vendor");
  // Without "vendor" the remaining identity keys are not looked at, and the card can be reached
  // only through ISA windows.
  if (!pci_) return true;
  uint64_t v = 0;
  if (!Num(d, "vendor", 0xFFFF, 0, &v, error, where)) return false;
  id_.vendor = static_cast<uint32_t>(v);
  if (!Num(d, "device", 0xFFFF, 0, &v, error, where)) return false;
  id_.device = static_cast<uint32_t>(v);
  if (!Num(d, "subsystem", 0xFFFFFFFF, 0, &v, error, where)) return false;
  subsystem_ = static_cast<uint32_t>(v);
  if (!Num(d, "bus", 255, 0, &v, error, where)) return false;
  slot_.bus = static_cast<uint32_t>(v);
  if (!Num(d, "slot", 31, 0, &v, error, where)) return false;
  slot_.slot = static_cast<uint32_t>(v);
  if (!Num(d, "function", 7, 0, &v, error, where)) return false;
  slot_.function = static_cast<uint32_t>(v);
  return true;
}

// Address spaces (BARs 0..5).
bool FakeCard::ParseSpaces(const json& d, const std::string& where, std::string* error) {
  if (d.contains("spaces")) {
    if (!d["spaces"].is_array() || d["spaces"].size() > kWdcMaxSpaces) {
      *error = where + ": \"spaces\" must be an array of at most 6 address spaces";
      return false;
    }
    for (const json& s : d["spaces"]) {
      FakeSpace sp;
      std::string kind = s.is_object() && s.contains("kind") && s["kind"].is_string()
                             ? s["kind"].get<std::string>()
                             : "";
      const std::string sw = where + " space " + std::to_string(spaces_.size());
      if (kind == "mem" || kind == "io") {
        sp.kind = kind == "mem" ? kAddrMem : kAddrIo;
        // I/O spaces live in the 16-bit port range, memory spaces in a 48-bit one. Both limits are
        // the last usable address, not one past it.
        const uint64_t max_addr = kind == "io" ? 0xFFFF : 0xFFFFFFFFFFFFull;
        if (!Num(s, "addr", max_addr, 0, &sp.addr, error, sw)) return false;
        if (!Num(s, "size", kind == "io" ? 0x10000 : (1ull << 32), 0, &sp.size, error, sw))
          return false;
        // Size 0 is tested first because addr + size - 1 would otherwise fall below the start.
        // Ports at 0xFF00 with size 0x100 end at 0xFFFF and pass; size 0x101 is refused.
        if (sp.size == 0 || sp.addr + sp.size - 1 > max_addr) {
          *error = sw + ": needs a \"size\" above 0 that fits the address range";
          return false;
        }
        sp.mapped = s.contains("mapped") && s["mapped"].is_boolean() && s["mapped"].get<bool>();
        if (sp.mapped && kind != "mem") {
          *error = sw + ": only memory spaces can be mapped";
          return false;
        }
      } else if (kind != "none") {
        *error = sw + ": \"kind\" must be \"mem\", \"io\" or \"none\"";
        return false;
      }
      // An entry of kind "none" is stored as well, so the index in spaces_ stays equal to the
      // position in the description, which is the BAR number.
      spaces_.push_back(sp);
    }
  }
  if (!pci_ && !spaces_.empty()) {
    *error = where + ": address spaces need a PCI identity (\"vendor\", \"device\")";
    return false;
  }
  return true;
}

// ISA port windows.
bool FakeCard::ParseIsaWindows(const json& d, const std::string& where, std::string* error) {
  if (d.contains("isa")) {
    if (!d["isa"].is_array() || d["isa"].size() > 8) {
      *error = where + ": \"isa\" must be an array of at most 8 port windows";
      return false;
    }
    for (const json& w : d["isa"]) {
      IsaWindow iw;
      uint64_t base = 0, size = 0;
      if (!Num(w, "base", 0xFFFF, 0, &base, error, where) ||
          !Num(w, "size", 0x10000, 0, &size, error, where))
        return false;
      // Here the end is exclusive: base 0xFFF0 with size 0x10 reaches 0x10000 and fits. An entry
      // that is not an object has read as size 0 and is refused here too.
      if (size == 0 || base + size > 0x10000) {
        *error = where + ": an ISA window needs a size above 0 within ports 0..0xFFFF";
        return false;
      }
      iw.base = static_cast<uint32_t>(base);
      iw.size = static_cast<uint32_t>(size);
      isa_.push_back(iw);
    }
  }
  if (!pci_ && isa_.empty()) {
    *error = where + ": a card without PCI identity needs ISA port windows (\"isa\")";
    return false;
  }
  return true;
}

// The bridge chip in space 0, with its EEPROM, DMA engine and registers.
bool FakeCard::ParseBridge(const json& d, const std::string& where, std::string* error) {
  std::string bridge = "none";
  // Two known identities choose a bridge by themselves. An explicit "bridge" key overrides that in
  // both directions, including "none" for a card with one of these identities.
  if (pci_ && id_.vendor == 0x10B5 && id_.device == 0x9050) bridge = "9050";
  if (pci_ && id_.vendor == 0x10B5 && id_.device == 0x9054) bridge = "9054";
  if (d.contains("bridge")) {
    if (!d["bridge"].is_string()) {
      *error = where + ": \"bridge\" must be \"9050\", \"9054\" or \"none\"";
      return false;
    }
    bridge = d["bridge"].get<std::string>();
  }
  if (bridge != "none" && bridge != "9050" && bridge != "9054") {
    *error = where + ": \"bridge\" must be \"9050\", \"9054\" or \"none\"";
    return false;
  }
  if (bridge == "none") {
    // These keys would have no effect without a bridge, so the description is refused instead of
    // having them ignored.
    if (d.contains("eeprom") || d.contains("dma") || d.contains("persist") ||
        d.contains("persist_bits")) {
      *error = where + ": \"eeprom\", \"dma\", \"persist\" and \"persist_bits\" belong to a bridge";
      return false;
    }
    return true;
  }
  if (!pci_) {
    *error = where + ": a bridge needs a PCI identity";
    return false;
  }
  const uint32_t chip = bridge == "9050" ? 0x9050 : 0x9054;
  const uint64_t need = chip == 0x9050 ? 0x80 : 0x100;
  // The bridge answers for all of space 0 through ReadSpace and WriteSpace. A mapped space would
  // hand out a plain pointer and so bypass the registers, which is why it is refused.
  if (spaces_.empty() || spaces_[0].kind == kAddrNone || spaces_[0].size < need ||
      spaces_[0].mapped) {
    *error = where + ": space 0 holds the bridge registers and needs at least " +
             std::to_string(need) + " bytes (not mapped)";
    return false;
  }
  // The bridge must exist before the four parsers below run, as they pass their settings straight
  // to it.
  bridge_ = std::make_unique<FakeBridge>(*this, chip);
  return ParseEeprom(d, chip, where, error) && ParseDma(d, where, error) &&
         ParseBridgeRegisters(d, where, error) && ParsePersistent(d, where, error);
}

// The bridge's serial EEPROM.
bool FakeCard::ParseEeprom(const json& d, uint32_t chip, const std::string& where,
                           std::string* error) {
  // abits is the number of word address bits, so the largest EEPROM has 2 << abits bytes: 128 for
  // the 9050 and 512 for the 9054. The 9054 defaults to 256 bytes, half of its limit.
  const unsigned abits = chip == 0x9050 ? 6 : 8;
  uint64_t esize = chip == 0x9050 ? 128 : 256;
  std::vector<uint16_t> words;
  EepromFault fault = EepromFault::kNone;
  if (d.contains("eeprom")) {
    const json& e = d["eeprom"];
    if (!e.is_object()) {
      *error = where + ": \"eeprom\" must be an object";
      return false;
    }
    // esize goes in as the default and comes out as the result, so it keeps the chip's usual size
    // when the key is absent.
    if (!Num(e, "size", 2u << abits, esize, &esize, error, where + " eeprom")) return false;
    if (esize < 2 || esize % 2) {
      *error = where + ": the EEPROM size must be an even number of bytes, at least 2";
      return false;
    }
    if (e.contains("words")) {
      if (!e["words"].is_array() || e["words"].size() > esize / 2) {
        *error = where + ": \"words\" must be an array of at most size / 2 words";
        return false;
      }
      for (const json& w : e["words"]) {
        uint64_t wv = 0;
        if (!ToNumber(w, &wv) || wv > 0xFFFF) {
          *error = where + ": EEPROM words must be numbers from 0 to 0xFFFF";
          return false;
        }
        words.push_back(static_cast<uint16_t>(wv));
      }
    }
    if (e.contains("fault")) {
      // A "fault" that is not a text becomes an empty string, matches none of the names and ends
      // in the error below.
      std::string f = e["fault"].is_string() ? e["fault"].get<std::string>() : "";
      if (f == "none")
        fault = EepromFault::kNone;
      else if (f == "absent")
        fault = EepromFault::kAbsent;
      else if (f == "never_ready")
        fault = EepromFault::kNeverReady;
      else {
        *error = where + ": EEPROM \"fault\" must be \"none\", \"absent\" or \"never_ready\"";
        return false;
      }
    }
  }
  uint64_t busy_polls = 3;
  if (!Num(d, "eeprom_busy_polls", 100000, busy_polls, &busy_polls, error, where)) return false;
  // Words the description leaves out read as 0xFFFF. With 128 bytes and three words given, 61 of
  // the 64 are filled in here. The size check above ensures that this never cuts off given words.
  words.resize(esize / 2, 0xFFFF);
  // This point is reached without an "eeprom" key as well, so every bridge gets an EEPROM of a
  // definite size and content.
  bridge_->ConfigureEeprom(static_cast<unsigned>(esize / 2), words);
  bridge_->SetEepromFault(fault);
  bridge_->SetEepromBusyPolls(static_cast<unsigned>(busy_polls));
  return true;
}

// How the bridge's DMA engine completes.
bool FakeCard::ParseDma(const json& d, const std::string& where, std::string* error) {
  if (!d.contains("dma")) return true;
  const json& m = d["dma"];
  // A missing "completion", or one that is not a text, means "immediate"; only an unknown text is
  // an error.
  std::string c = m.is_object() && m.contains("completion") && m["completion"].is_string()
                      ? m["completion"].get<std::string>()
                      : "immediate";
  uint64_t polls = 0, bits = 0x1000;
  if (!Num(m, "polls", 0xFFFFFFFF, 0, &polls, error, where + " dma") ||
      !Num(m, "abort_bits", 0xFFFF, 0x1000, &bits, error, where + " dma"))
    return false;
  DmaCompletion dc;
  if (c == "immediate")
    dc = DmaCompletion::kImmediate;
  else if (c == "polls")
    dc = DmaCompletion::kAfterPolls;
  else if (c == "never")
    dc = DmaCompletion::kNever;
  else if (c == "abort")
    dc = DmaCompletion::kAbort;
  else {
    *error = where + ": DMA \"completion\" must be immediate, polls, never or abort";
    return false;
  }
  // The poll count and the abort bits are handed over in every mode, whether or not the chosen one
  // uses them.
  bridge_->SetDmaCompletion(dc, static_cast<uint32_t>(polls), static_cast<uint16_t>(bits));
  return true;
}

// Reset values of bridge registers.
bool FakeCard::ParseBridgeRegisters(const json& d, const std::string& where, std::string* error) {
  if (!d.contains("bridge_regs")) return true;
  if (!d["bridge_regs"].is_object()) {
    *error = where + ": \"bridge_regs\" must be an object of offset: value";
    return false;
  }
  for (auto it = d["bridge_regs"].begin(); it != d["bridge_regs"].end(); ++it) {
    uint64_t off = 0, val = 0;
    // JSON object keys are texts, so the key is wrapped as a JSON value to go through ToNumber,
    // and "0x4C" and "76" name the same register. With a space of 0x80 bytes, offset 0x7C passes
    // and 0x7D does not.
    if (!ToNumber(json(it.key()), &off) || off + 4 > spaces_[0].size ||
        !ToNumber(it.value(), &val) || val > 0xFFFFFFFF) {
      *error = where + ": bad bridge register \"" + it.key() + "\"";
      return false;
    }
    bridge_->SetResetValue(static_cast<uint32_t>(off), static_cast<uint32_t>(val));
  }
  return true;
}

// Bridge registers, or some of their bits, kept in the state file.
bool FakeCard::ParsePersistent(const json& d, const std::string& where, std::string* error) {
  if (d.contains("persist_bits")) {
    if (!d["persist_bits"].is_object()) {
      *error = where + ": \"persist_bits\" must be an object of offset: bit mask";
      return false;
    }
    for (auto it = d["persist_bits"].begin(); it != d["persist_bits"].end(); ++it) {
      uint64_t off = 0, bits = 0;
      // An empty mask is refused because it would keep nothing. Each mask is limited to the 32
      // bits of a register.
      if (!ToNumber(json(it.key()), &off) || off + 4 > spaces_[0].size ||
          !ToNumber(it.value(), &bits) || bits == 0 || bits > 0xFFFFFFFF) {
        *error = where + ": bad persistent bridge bits \"" + it.key() + "\"";
        return false;
      }
      bridge_->SetPersistentBits(static_cast<uint32_t>(off), static_cast<uint32_t>(bits));
    }
  }
  if (!d.contains("persist")) return true;
  if (!d["persist"].is_array()) {
    *error = where + ": \"persist\" must be an array of bridge register offsets";
    return false;
  }
  // Unlike "persist_bits", entries here are bare offsets without a mask and name whole registers.
  for (const json& p : d["persist"]) {
    uint64_t off = 0;
    if (!ToNumber(p, &off) || off + 4 > spaces_[0].size) {
      *error = where + ": bad persistent bridge register offset";
      return false;
    }
    bridge_->SetPersistent(static_cast<uint32_t>(off));
  }
  return true;
}

// Open fault: the device open of this card fails with the given status.
bool FakeCard::ParseOpenFault(const json& d, const std::string& where, std::string* error) {
  if (!d.contains("open_fault")) return true;
  const json& f = d["open_fault"];
  const std::string fw = where + " open_fault";
  uint64_t st = 0;
  // Only PCI cards can have an open fault, since DeviceOpen finds its card by slot and ISA-only
  // cards have none.
  if (!pci_ || !f.is_object() || !f.contains("status")) {
    *error = fw + ": needs a PCI card and a \"status\"";
    return false;
  }
  if (!Num(f, "status", 0xFFFFFFFF, 0, &st, error, fw)) return false;
  // DeviceOpen takes kWdSuccess to mean that no fault is set, so a fault with that status would
  // never show.
  if (st == kWdSuccess || (f.contains("text") && (!f["text"].is_string() ||
                                                  f["text"].get<std::string>().size() > 200))) {
    *error = fw + ": \"status\" must not be 0 and \"text\" is a text of up to 200 characters";
    return false;
  }
  SetOpenFault(static_cast<uint32_t>(st), f.contains("text") ? f["text"].get<std::string>() : "");
  return true;
}

// Configuration space defaults of a PCI card.
bool FakeCard::FillConfigSpace(const json& d, const std::string& where, std::string* error) {
  if (!pci_) return true;
  uint64_t rev = 0, cls = 0xFF0000;
  if (!Num(d, "revision", 0xFF, 0, &rev, error, where) ||
      !Num(d, "class", 0xFFFFFF, 0xFF0000, &cls, error, where))
    return false;
  // Stores a value with its lowest byte first, as PCI configuration space requires: vendor 0x10B5
  // becomes B5 at offset 0 and 10 at offset 1.
  auto put = [&](uint32_t off, uint32_t val, unsigned width) {
    for (unsigned i = 0; i < width; ++i) config_[off + i] = static_cast<uint8_t>(val >> (8 * i));
  };
  put(0x00, id_.vendor, 2);
  put(0x02, id_.device, 2);
  put(0x04, 0x0007, 2);
  put(0x06, 0x0280, 2);
  // Revision and class share one 32-bit register, the revision in the low byte. Class 0xFF0000
  // with revision 1 gives 0xFF000001.
  put(0x08, static_cast<uint32_t>(rev | (cls << 8)), 4);
  for (size_t i = 0; i < spaces_.size(); ++i) {
    // The low bits of a BAR are flags, not address: bit 0 marks an I/O space, so ports at 0xE800
    // read back as 0xE801. An entry of kind "none" stays 0, and only the low 32 bits of a memory
    // address appear here.
    uint32_t bar = 0;
    if (spaces_[i].kind == kAddrMem) bar = static_cast<uint32_t>(spaces_[i].addr) & ~0xFu;
    if (spaces_[i].kind == kAddrIo) bar = (static_cast<uint32_t>(spaces_[i].addr) & ~0x3u) | 1u;
    put(0x10 + 4 * static_cast<uint32_t>(i), bar, 4);
  }
  put(0x2C, subsystem_, 4);
  put(0x3C, 0x010B, 2);
  return true;
}

// The card model named by "model", built with the card's "options".
bool FakeCard::BuildModel(const json& d, const std::string& where, std::string* error) {
  // The options must be set before the factory runs, because the factory gets nothing but the card
  // and has to find them there.
  options_ = d.contains("options") ? d["options"] : json();
  model_name_ = "none";
  if (d.contains("model")) {
    if (!d["model"].is_string()) {
      *error = where + ": \"model\" must be a text";
      return false;
    }
    model_name_ = d["model"].get<std::string>();
  }
  // model_ stays null in this case, which is why the access methods test it before each use.
  if (model_name_ == "none") return true;
  auto it = Registry().find(model_name_);
  if (it == Registry().end()) {
    *error = where + ": card model \"" + model_name_ + "\" is not registered";
    return false;
  }
  // A factory signals that it does not accept the options by returning null; no text comes with
  // it, so the message names only the model.
  model_ = it->second(*this);
  if (!model_) {
    *error = where + ": card model \"" + model_name_ + "\" refused the card's options";
    return false;
  }
  return true;
}

// Space 0 of a card with a bridge belongs to the bridge alone and the model is not asked about it.
// Each read is counted first, answered or not, since counting may also advance the fake clock.
bool FakeCard::ReadSpace(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) {
  bus_.CountAccess();
  if (space == 0 && bridge_) {
    *value = bridge_->Read(offset, width);
    return true;
  }
  if (model_ && model_->Read(space, offset, width, value)) {
    *value &= WidthMask(width);
    return true;
  }
  *value = WidthMask(width);
  // Nobody answered, so the value is all ones in the width asked for, 0xFFFF for two bytes, as on
  // a bus that no device drives. Callers may use the value even when the result is false.
  return false;
}

bool FakeCard::WriteSpace(uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  // Cutting to the access width up front means that neither the bridge nor the model sees stray
  // high bits. Writes are not counted as accesses, unlike reads.
  value &= WidthMask(width);
  if (space == 0 && bridge_) {
    bridge_->Write(offset, width, value);
    return true;
  }
  return model_ && model_->Write(space, offset, width, value);
}

// A shortcut that moves a whole block in one model call. False means the shortcut is not
// available, and MemTransfer then goes item by item, so a model must not have changed anything
// when it declines.
bool FakeCard::MemoryTransfer(uint32_t space, uint64_t offset, unsigned width, bool write,
                              uint8_t* data, uint32_t count) {
  if ((space == 0 && bridge_) || !model_) return false;
  // Widened before multiplying: 0x40000000 items of 4 bytes would come out as 0 in 32 bits.
  const uint64_t bytes = static_cast<uint64_t>(count) * width;
  if (!model_->MemoryTransfer(space, offset, width, write, data, bytes)) return false;
  // Counts one access per item, so a block read costs as much simulated time as the same items
  // read singly.
  if (!write) bus_.CountAccesses(count);
  return true;
}

uint8_t* FakeCard::Mapping(uint32_t space) {
  // Null means the space has no direct pointer and has to be reached through reads and writes.
  // DeviceOpen passes the result on as user_addr.
  if (space >= spaces_.size() || !spaces_[space].mapped || !model_) return nullptr;
  return model_->Mapping(space);
}

uint32_t FakeCard::ConfigRead(uint32_t offset, unsigned width) {
  uint32_t v = 0;
  // The model may answer first, for registers it computes itself. Otherwise the value is put
  // together from the stored bytes, lowest first, and bytes past offset 255 count as zero.
  if (model_ && model_->ConfigRead(offset, width, &v)) return v;
  for (unsigned i = 0; i < width && offset + i < 256; ++i)
    v |= static_cast<uint32_t>(config_[offset + i]) << (8 * i);
  return v;
}

void FakeCard::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
  if (model_ && model_->ConfigWrite(offset, width, value)) return;
  // The write is taken apart into bytes because one access can span bytes with different rules.
  // Read-only bytes are skipped without an error, and the rest of the access still takes effect.
  for (unsigned i = 0; i < width && offset + i < 256; ++i) {
    const uint32_t off = offset + i;
    const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    if (off == 6 || off == 7) {
      // Status word: the error bits are cleared by writing ones.
      const uint8_t w1c = off == 6 ? 0x00 : 0xF9;
      // Only ones written within w1c clear bits; nothing can be set this way. A high byte of 0x22
      // written with 0x20 becomes 0x02, and the low byte never changes because its mask is 0.
      config_[off] = static_cast<uint8_t>(config_[off] & ~(b & w1c));
    } else if (off < 4 || (off >= 8 && off < 0x0C) || (off >= 0x10 && off < 0x30) || off == 0x3D) {
      // Identity, class, address spaces and subsystem are read-only.
    } else {
      config_[off] = b;
    }
  }
}

uint16_t FakeCard::PciStatus() const {
  // Taken from the stored bytes directly, so an answer the model would give in ConfigRead does not
  // show up here.
  return static_cast<uint16_t>(config_[6] | (config_[7] << 8));
}

double FakeCard::ClockNow() { return qv::Timer(); }
uint8_t* FakeCard::BusMemory(uint64_t bus_addr, uint64_t bytes) {
  // Bus addresses are those from FakeBus::Lock or LockAt. The result is null unless a single lock
  // covers the whole range.
  return bus_.HostMemory(bus_addr, bytes);
}
uint32_t FakeCard::BridgeRegisterValue(uint32_t offset) {
  return bridge_ ? bridge_->Peek(offset) : 0xFFFFFFFFu;
}

// ---- Bus
// ------------------------------------------------------------------------------------------

namespace {

// The description file as JSON; null with a text when it cannot be read.
bool ReadDescription(const std::string& path, json* root, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open the description";
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Checked before parsing, as the parsed tree can take far more memory than the text.
  if (text.size() > (16u << 20)) {
    *error = "the description is larger than 16 MiB";
    return false;
  }
  // Parsing with exceptions on, unlike for the state file, because the exception's text says where
  // the description is wrong.
  try {
    *root = json::parse(text);
  } catch (const std::exception& e) {
    *error = std::string("not valid JSON: ") + e.what();
    return false;
  }
  if (!root->is_object() || !root->contains("cards") || !(*root)["cards"].is_array()) {
    *error = "the description must be an object with a \"cards\" array";
    return false;
  }
  return true;
}

// Models the program does not link itself come from the card-model module.
bool EnsureModels(const json& cards, std::string* error) {
  for (const json& c : cards) {
    // Malformed entries are passed over here, since Build refuses them later with a more precise
    // message.
    if (!c.is_object() || !c.contains("model") || !c["model"].is_string()) continue;
    const std::string& model = c["model"].get_ref<const std::string&>();
    if (CardModelRegistered(model)) continue;
    std::string module_error;
    if (!LoadCardModelModule(&module_error)) {
      *error = "card model \"" + model + "\" is not linked in, and " + module_error;
      return false;
    }
    // One load is enough, so the search stops at the first missing model. Should the module not
    // register some model, BuildModel reports it by name.
    return true;
  }
  return true;
}

// The port (kAddrIo, with the ISA windows) or memory ranges of a card.
std::vector<std::pair<uint64_t, uint64_t>> Ranges(const FakeCard& k, uint32_t kind) {
  // Ranges are half open, from the first address to one past the last, which is what the overlap
  // test in AddCard expects.
  std::vector<std::pair<uint64_t, uint64_t>> r;
  for (const FakeSpace& s : k.Spaces())
    if (s.kind == kind) r.emplace_back(s.addr, s.addr + s.size);
  if (kind == kAddrIo)
    for (const IsaWindow& w : k.IsaWindows())
      r.emplace_back(w.base, static_cast<uint64_t>(w.base) + w.size);
  return r;
}

}  // namespace

std::unique_ptr<FakeBus> FakeBus::Load(const std::string& path, std::string* error) {
  std::string dummy;
  // Callers may pass no error text; the dummy lets all steps below write to *error without testing
  // it.
  if (!error) error = &dummy;
  json root;
  if (!ReadDescription(path, &root, error)) return nullptr;
  std::unique_ptr<FakeBus> bus(new FakeBus);
  bus->path_ = path;
  // Models have to be registered before the first card is built, because BuildModel looks up the
  // factory during Build.
  if (!bus->ParseBusKeys(root, error) || !EnsureModels(root["cards"], error)) return nullptr;
  for (const json& c : root["cards"]) {
    // A wrong or missing name gives an empty text here, only to form the path; Build then refuses
    // the card.
    std::string name = c.is_object() && c.contains("name") && c["name"].is_string()
                           ? c["name"].get<std::string>()
                           : "";
    // A card "adc" in "bus.json" keeps its state in "bus.json.adc.state". The card holds a
    // reference to the bus, which stays valid because the bus lives on the heap and only its
    // owning pointer moves.
    auto card = std::make_unique<FakeCard>(*bus, c, path + "." + name + ".state");
    if (!card->Build(error) || !bus->AddCard(std::move(card), error)) return nullptr;
  }
  return bus;
}

// The keys of the bus itself.
bool FakeBus::ParseBusKeys(const json& root, std::string* error) {
  uint64_t v = 0;
  // The error text for a bad key starts with "bus" instead of a card name. An absent version reads
  // as 1230.
  if (!Num(root, "kit_version", 0xFFFFFFFF, 1230, &v, error, "bus")) return false;
  kit_version_ = static_cast<uint32_t>(v);
  if (root.contains("kit_version_text") && root["kit_version_text"].is_string())
    kit_version_text_ = root["kit_version_text"].get<std::string>().substr(0, 127);
  if (root.contains("kernel_device")) {
    if (!root["kernel_device"].is_boolean()) {
      *error = "\"kernel_device\" must be true or false";
      return false;
    }
    kernel_device_ = root["kernel_device"].get<bool>();
  }
  if (root.contains("access_time")) {
    if (!root["access_time"].is_number() || root["access_time"].get<double>() < 0) {
      *error = "\"access_time\" must be a number of seconds, 0 or more";
      return false;
    }
    access_time_ = root["access_time"].get<double>();
  }
  return true;
}

// A built card joins the bus unless it clashes with a card already on it
// (name, slot) or its port and memory ranges overlap its own or another's.
bool FakeBus::AddCard(std::unique_ptr<FakeCard> card, std::string* error) {
  // The card is taken by value, so a refused one is destroyed on return and cards_ is unchanged.
  const std::string& name = card->CardName();
  for (const auto& other : cards_) {
    if (other->CardName() == name) {
      *error = "two cards are named \"" + name + "\"";
      return false;
    }
    // ISA-only cards are left out, as their slot was never read from the description and would
    // clash for no reason.
    if (card->IsPci() && other->IsPci() && other->Slot().bus == card->Slot().bus &&
        other->Slot().slot == card->Slot().slot &&
        other->Slot().function == card->Slot().function) {
      *error =
          "cards \"" + other->CardName() + "\" and \"" + name + "\" share bus, slot and function";
      return false;
    }
  }
  for (uint32_t kind : {kAddrIo, kAddrMem}) {
    // Ports and memory are separate address ranges, so the same number may occur in both. Ranges
    // that merely touch are allowed: 0x300..0x310 and 0x310..0x320 fail the second comparison,
    // 0x310 < 0x310.
    auto mine = Ranges(*card, kind);
    for (size_t i = 0; i < mine.size(); ++i)
      for (size_t j = i + 1; j < mine.size(); ++j)
        if (mine[i].first < mine[j].second && mine[j].first < mine[i].second) {
          *error = "card \"" + name + "\" has overlapping address ranges";
          return false;
        }
    for (const auto& other : cards_)
      for (const auto& a : mine)
        for (const auto& b : Ranges(*other, kind))
          if (a.first < b.second && b.first < a.second) {
            *error = "cards \"" + other->CardName() + "\" and \"" + name + "\" overlap in " +
                     (kind == kAddrIo ? "ports" : "memory");
            return false;
          }
  }
  // From here on no two ranges of one kind on the bus overlap, which is why the decoders can stop
  // at the first match.
  cards_.push_back(std::move(card));
  return true;
}

FakeBus::~FakeBus() {
  // Another bus may have become current in the meantime, and its pointer must survive the end of
  // this one.
  if (g_current_bus == this) g_current_bus = nullptr;
}

FakeCard* FakeBus::Card(const std::string& name) {
  for (auto& c : cards_)
    if (c->CardName() == name) return c.get();
  return nullptr;
}

FakeCard* FakeBus::CardAt(const WdPciSlot& slot) {
  // The IsPci test keeps an ISA-only card from matching through a slot value it never received.
  for (auto& c : cards_)
    if (c->IsPci() && c->Slot().bus == slot.bus && c->Slot().slot == slot.slot &&
        c->Slot().function == slot.function)
      return c.get();
  return nullptr;
}

void FakeBus::CountAccesses(uint64_t n) {
  accesses_ += n;
  // Time moves only when a fake clock is installed; the counter runs in either case. With an
  // access time of 0.000001 s, a block of 100 reads advances the clock by 0.0001 s.
  if (access_time_ > 0.0 && qv::FakeClockInstalled())
    qv::AdvanceFakeClock(access_time_ * static_cast<double>(n));
}

FakeCard* FakeBus::DecodePort(uint64_t port, bool kernel, uint32_t* space, uint64_t* offset) {
  // A driver goes on at the port it used last (a register read and written
  // back): a kernel decode does not depend on the open devices, and the
  // cards' ports do not move while the bus lives.
  if (kernel && last_port_card_ && port == last_port_) {
    *space = last_port_space_;
    *offset = last_port_offset_;
    return last_port_card_;
  }
  FakeCard* found = DecodePortScan(port, kernel, space, offset);
  // Misses are not remembered, and neither are decodes with kernel false, because those change
  // when devices open and close. The stored pointer relies on cards staying on the bus as long as
  // it lives.
  if (kernel && found) {
    last_port_ = port;
    last_port_card_ = found;
    last_port_space_ = *space;
    last_port_offset_ = *offset;
  }
  return found;
}

FakeCard* FakeBus::DecodePortScan(uint64_t port, bool kernel, uint32_t* space, uint64_t* offset) {
  for (auto& c : cards_) {
    // An ISA window is reported as kIsaSpace plus its index, which keeps it apart from the BAR
    // numbers; Fits undoes the sum. Port 0x305 in a window at 0x300 gives offset 5.
    for (size_t i = 0; i < c->IsaWindows().size(); ++i) {
      const IsaWindow& w = c->IsaWindows()[i];
      if (port >= w.base && port < static_cast<uint64_t>(w.base) + w.size) {
        *space = kIsaSpace + static_cast<uint32_t>(i);
        *offset = port - w.base;
        return c.get();
      }
    }
    // I/O spaces of a PCI card answer without kernel access only while the card is open, whereas
    // the ISA windows above answer regardless.
    if (!kernel && open_.count(c.get()) == 0) continue;
    for (size_t i = 0; i < c->Spaces().size(); ++i) {
      const FakeSpace& s = c->Spaces()[i];
      if (s.kind == kAddrIo && port >= s.addr && port < s.addr + s.size) {
        *space = static_cast<uint32_t>(i);
        *offset = port - s.addr;
        return c.get();
      }
    }
  }
  return nullptr;
}

FakeCard* FakeBus::DecodeMemory(uint64_t addr, uint64_t bytes, uint32_t* space, uint64_t* offset) {
  for (auto& c : cards_) {
    for (size_t i = 0; i < c->Spaces().size(); ++i) {
      const FakeSpace& s = c->Spaces()[i];
      // The whole range must lie in one space. Comparing what is left of the space avoids a sum
      // that could overflow: in a space of 0x1000 bytes, offset 0xFFC leaves 4, so 4 bytes fit and
      // 8 do not.
      if (s.kind == kAddrMem && addr >= s.addr && addr - s.addr < s.size &&
          s.size - (addr - s.addr) >= bytes) {
        *space = static_cast<uint32_t>(i);
        *offset = addr - s.addr;
        return c.get();
      }
    }
  }
  return nullptr;
}

void FakeBus::DeviceOpened(FakeCard* card) { open_.insert(card); }

void FakeBus::DeviceClosed(FakeCard* card) {
  // Takes out one entry at most, and closing a card that is not recorded does nothing.
  auto it = open_.find(card);
  if (it != open_.end()) open_.erase(it);
}

uint64_t FakeBus::Lock(void* host, uint64_t bytes) {
  // Rounds up to whole pages, with an empty buffer counted as one byte: 0 gives 0x1000 and 0x1001
  // gives 0x2000.
  const uint64_t span = (std::max<uint64_t>(bytes, 1) + 0xFFF) / 0x1000 * 0x1000;
  // Addresses are handed out upwards and start again at 0x10000000 once the buffer and a spare
  // page would pass 0xF0000000.
  if (next_bus_addr_ + span + 0x1000 > 0xF0000000ull) next_bus_addr_ = 0x10000000;
  // The bus address keeps the buffer's offset within its page, so page borders fall at the same
  // places on both sides, which the splitting in DmaLock relies on. A buffer ending in 0x234 gets
  // an address ending in 0x234.
  const uint64_t addr = next_bus_addr_ + (reinterpret_cast<uintptr_t>(host) & 0xFFF);
  // The offset within the page can push the end almost a page beyond span, so of the two extra
  // pages at least one stays unused.
  next_bus_addr_ += span + 0x2000;  // a guard gap between buffers
  // locks_ has to stay sorted by bus address, because Unlock and HostMemory search it by halves.
  // An entry with the same address is replaced, so each address occurs once.
  auto at = std::lower_bound(locks_.begin(), locks_.end(), addr,
                             [](const LockEntry& e, uint64_t a) { return e.bus_addr < a; });
  if (at != locks_.end() && at->bus_addr == addr)
    *at = LockEntry{addr, static_cast<uint8_t*>(host), bytes};
  else
    locks_.insert(at, LockEntry{addr, static_cast<uint8_t*>(host), bytes});
  return addr;
}

// Like Lock, but the caller picks the address. next_bus_addr_ does not move, so Lock takes no
// account of addresses placed here.
void FakeBus::LockAt(uint64_t bus_addr, void* host, uint64_t bytes) {
  auto at = std::lower_bound(locks_.begin(), locks_.end(), bus_addr,
                             [](const LockEntry& e, uint64_t a) { return e.bus_addr < a; });
  if (at != locks_.end() && at->bus_addr == bus_addr)
    *at = LockEntry{bus_addr, static_cast<uint8_t*>(host), bytes};
  else
    locks_.insert(at, LockEntry{bus_addr, static_cast<uint8_t*>(host), bytes});
}

void FakeBus::Unlock(uint64_t bus_addr) {
  // Only the exact start address of a lock removes it; an address inside a buffer or an unknown
  // one changes nothing.
  auto at = std::lower_bound(locks_.begin(), locks_.end(), bus_addr,
                             [](const LockEntry& e, uint64_t a) { return e.bus_addr < a; });
  if (at != locks_.end() && at->bus_addr == bus_addr) locks_.erase(at);
}

uint8_t* FakeBus::HostMemory(uint64_t bus_addr, uint64_t bytes) {
  // The last lock at or below the address.
  auto it = std::upper_bound(locks_.begin(), locks_.end(), bus_addr,
                             [](uint64_t a, const LockEntry& e) { return a < e.bus_addr; });
  if (it == locks_.begin()) return nullptr;
  --it;
  const uint64_t off = bus_addr - it->bus_addr;
  // The first test keeps the subtraction in the second from wrapping. In a lock of 0x100 bytes,
  // offset 0xF0 with 0x10 bytes is found and with 0x11 gives null. A range that runs on into the
  // next lock is refused as well.
  if (off > it->bytes || it->bytes - off < bytes) return nullptr;
  return it->host + off;
}

FakeBus* CurrentFakeBus() { return g_current_bus; }

void SetCurrentFakeBus(FakeBus* bus) { g_current_bus = bus; }

void SetFakeAccessTime(double seconds) {
  // Has no effect while no bus is current.
  if (g_current_bus) g_current_bus->SetAccessTime(seconds);
}

// ---- Backend
// --------------------------------------------------------------------------------------

namespace {

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(std::unique_ptr<FakeBus> bus) : bus_(std::move(bus)) {
    // Uses the member because the parameter is empty after the move. The newest backend becomes
    // the current one and displaces the one before.
    g_current_bus = bus_.get();
  }
  ~FakeBackend() override {
    // The pointer is reset before bus_ is destroyed, and only if no other bus has taken its place.
    if (g_current_bus == bus_.get()) g_current_bus = nullptr;
  }
  const char* Name() const override { return "fake"; }

  bool KernelAvailable() override { return bus_->KernelDevice(); }

  uint32_t KernelVersion(char* text, size_t size) override {
    // snprintf cuts a long text to the buffer and still ends it with a zero. The version is
    // returned even when no buffer is given.
    if (text && size) std::snprintf(text, size, "%s", bus_->KitVersionText().c_str());
    return bus_->KitVersion();
  }

  uint32_t PciScan(uint32_t vendor, uint32_t device, std::vector<ScanEntry>* found) override {
    found->clear();
    for (const auto& c : bus_->Cards()) {
      if (!c->IsPci()) continue;
      // A vendor or device of 0 matches any card. Finding nothing is still a success, with an
      // empty list.
      if (vendor && c->Id().vendor != vendor) continue;
      if (device && c->Id().device != device) continue;
      found->push_back(ScanEntry{c->Id(), c->Slot()});
    }
    // Sorting by bus, slot and function makes the result independent of the order in the
    // description.
    std::stable_sort(found->begin(), found->end(), [](const ScanEntry& a, const ScanEntry& b) {
      if (a.slot.bus != b.slot.bus) return a.slot.bus < b.slot.bus;
      if (a.slot.slot != b.slot.slot) return a.slot.slot < b.slot.slot;
      return a.slot.function < b.slot.function;
    });
    return kWdSuccess;
  }

  uint32_t PciCardInfo(WdPciCardInfo* info) override {
    // The caller fills in info->slot, and the other fields are set from the card found there.
    FakeCard* c = bus_->CardAt(info->slot);
    if (!c) return kWdDeviceNotFound;
    info->id = c->Id();
    info->subsystem = c->Subsystem();
    info->num_spaces = static_cast<uint32_t>(c->Spaces().size());
    // All entries are reset first, so those beyond the card's own spaces do not keep what the
    // caller's structure held before.
    for (size_t i = 0; i < kWdcMaxSpaces; ++i) info->spaces[i] = WdcAddrDesc{};
    for (size_t i = 0; i < c->Spaces().size(); ++i) {
      const FakeSpace& s = c->Spaces()[i];
      WdcAddrDesc& d = info->spaces[i];
      d.kind = s.kind;
      d.active = s.kind != kAddrNone;
      d.addr = s.addr;
      // There is no separate kernel mapping: MemTransfer and PortTransfer decode the same bus
      // addresses that are reported here.
      d.kernel_addr = s.addr;
      d.size = s.size;
    }
    return kWdSuccess;
  }

  uint32_t PciConfigRead(const WdPciSlot& slot, uint32_t offset, void* data,
                         uint32_t bytes) override {
    FakeCard* c = bus_->CardAt(slot);
    if (!c) return kWdDeviceNotFound;
    // The offset is tested first so that 256 - offset cannot wrap. Offset 0xFC with 4 bytes is
    // allowed, with 8 it is not.
    if (offset >= 256 || bytes > 256 - offset) return kWdInvalidParameter;
    auto* out = static_cast<uint8_t*>(data);
    // An aligned access of 2 or 4 bytes reaches the card as one access, so a model sees the
    // register whole. All other lengths and offsets are split into single bytes.
    if ((bytes == 2 || bytes == 4) && offset % bytes == 0) {
      uint32_t v = c->ConfigRead(offset, bytes);
      std::memcpy(out, &v, bytes);
      return kWdSuccess;
    }
    for (uint32_t i = 0; i < bytes; ++i)
      out[i] = static_cast<uint8_t>(c->ConfigRead(offset + i, 1));
    return kWdSuccess;
  }

  uint32_t PciConfigWrite(const WdPciSlot& slot, uint32_t offset, const void* data,
                          uint32_t bytes) override {
    FakeCard* c = bus_->CardAt(slot);
    if (!c) return kWdDeviceNotFound;
    if (offset >= 256 || bytes > 256 - offset) return kWdInvalidParameter;
    auto* in = static_cast<const uint8_t*>(data);
    if ((bytes == 2 || bytes == 4) && offset % bytes == 0) {
      // Starts at zero so that a two-byte write leaves no undefined upper half in the value.
      uint32_t v = 0;
      std::memcpy(&v, in, bytes);
      c->ConfigWrite(offset, bytes, v);
      return kWdSuccess;
    }
    for (uint32_t i = 0; i < bytes; ++i) c->ConfigWrite(offset + i, 1, in[i]);
    return kWdSuccess;
  }

  uint32_t DeviceOpen(WdcDevice* dev) override {
    FakeCard* c = bus_->CardAt(dev->slot);
    if (!c) return kWdDeviceNotFound;
    // The fault is reported before anything in dev is changed, and the card does not count as
    // open.
    if (c->OpenFaultStatus() != kWdSuccess) return c->OpenFaultStatus();
    WdPciCardInfo info;
    info.slot = dev->slot;
    PciCardInfo(&info);
    dev->id = info.id;
    dev->subsystem = info.subsystem;
    dev->num_spaces = info.num_spaces;
    for (uint32_t i = 0; i < kWdcMaxSpaces; ++i) {
      dev->spaces[i] = info.spaces[i];
      // Only spaces the card has are asked for a pointer; the others keep the empty description
      // from PciCardInfo.
      if (i < info.num_spaces) dev->spaces[i].user_addr = c->Mapping(i);
    }
    dev->backend_token = Token(c);
    // From now on the card's I/O spaces also answer RuntimePortRead and RuntimePortWrite.
    bus_->DeviceOpened(c);
    return kWdSuccess;
  }

  void DeviceClose(WdcDevice* dev) override {
    if (FakeCard* c = CardOf(*dev)) bus_->DeviceClosed(c);
  }

  uint32_t AddrRead(const WdcDevice& dev, uint32_t space, uint64_t offset, unsigned width,
                    uint64_t* value) override {
    FakeCard* c = CardOf(dev);
    if (!c) return kWdInvalidHandle;
    // The result is dropped on purpose of the interface: a space where nothing answers still reads
    // as success, with all ones in *value.
    c->ReadSpace(space, offset, width, value);
    return kWdSuccess;
  }

  uint32_t AddrWrite(const WdcDevice& dev, uint32_t space, uint64_t offset, unsigned width,
                     uint64_t value) override {
    FakeCard* c = CardOf(dev);
    if (!c) return kWdInvalidHandle;
    c->WriteSpace(space, offset, width, value);
    return kWdSuccess;
  }

  uint32_t PortTransfer(uint64_t port, unsigned width, bool write, uint8_t* data, uint32_t count,
                        bool auto_inc) override {
    for (uint32_t i = 0; i < count; ++i) {
      // Without auto_inc all items go through the same port while the data pointer moves on, as
      // for a FIFO register.
      const uint64_t p = auto_inc ? port + static_cast<uint64_t>(i) * width : port;
      uint32_t space = 0;
      uint64_t off = 0;
      FakeCard* c = bus_->DecodePort(p, true, &space, &off);
      // Each item is decoded anew, so a transfer may run from one card's ports into the next. An
      // error stops at the failing item, and those before it have already taken place.
      if (!c || !Fits(*c, space, off, width)) return kWdInvalidParameter;
      if (!Item(*c, space, off, width, write, data + static_cast<size_t>(i) * width))
        return kWdInvalidParameter;
    }
    return kWdSuccess;
  }

  uint32_t MemTransfer(uint64_t addr, unsigned width, bool write, uint8_t* data, uint32_t count,
                       bool auto_inc) override {
    // The range to decode is the whole block, or a single item when the address stands still. One
    // decode is then enough, since all of it lies in one space.
    const uint64_t span = auto_inc ? static_cast<uint64_t>(count) * width : width;
    uint32_t space = 0;
    uint64_t off = 0;
    FakeCard* c = bus_->DecodeMemory(addr, span, &space, &off);
    if (!c) return kWdInvalidParameter;
    // Plain card memory moves as one copy.
    if (auto_inc && count > 1 && c->MemoryTransfer(space, off, width, write, data, count))
      return kWdSuccess;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t o = auto_inc ? off + static_cast<uint64_t>(i) * width : off;
      Item(*c, space, o, width, write, data + static_cast<size_t>(i) * width);
    }
    return kWdSuccess;
  }

  // The kit notes the release on the bus.
  uint32_t CardUnregister(uint32_t) override { return kWdSuccess; }

  uint32_t DmaLock(WdcDevice*, void* buf, uint32_t bytes, bool contiguous,
                   std::vector<WdDmaPage>* pages, uint64_t* token) override {
    const uint64_t bus_addr = bus_->Lock(buf, bytes);
    *token = bus_addr;
    pages->clear();
    if (contiguous) {
      // The bus address doubles as the token, so DmaUnlock can pass it directly to Unlock.
      pages->push_back(WdDmaPage{bus_addr, bytes});
      return kWdSuccess;
    }
    // Page by page, split where the host buffer crosses a page.
    uint64_t done = 0;
    const uintptr_t host = reinterpret_cast<uintptr_t>(buf);
    while (done < bytes) {
      // The first piece runs to the next page border and later ones are full pages or the rest. A
      // buffer at page offset 0xF00 with 0x300 bytes gives pieces of 0x100 and 0x200.
      uint64_t in_page = 0x1000 - ((host + done) & 0xFFF);
      uint64_t n = std::min<uint64_t>(in_page, bytes - done);
      pages->push_back(WdDmaPage{bus_addr + done, static_cast<uint32_t>(n)});
      done += n;
    }
    return kWdSuccess;
  }

  void DmaUnlock(uint64_t token) override { bus_->Unlock(token); }

  bool RuntimePortRead(uint32_t port, uint16_t* value) override {
    uint32_t space = 0;
    uint64_t off = 0;
    // Decodes without kernel rights, so a PCI card's ports answer only while it is open. When
    // false is returned, *value is left as it was.
    FakeCard* c = bus_->DecodePort(port, false, &space, &off);
    if (!c || !Fits(*c, space, off, 2)) return false;
    uint64_t v = 0;
    c->ReadSpace(space, off, 2, &v);
    *value = static_cast<uint16_t>(v);
    return true;
  }

  const char* StatusText(uint32_t status) override {
    // Where several cards share a status, the first one with a text wins. Null means that no card
    // has its own text for it.
    for (const auto& c : bus_->Cards())
      if (c->OpenFaultStatus() == status && !c->OpenFaultText().empty())
        return c->OpenFaultText().c_str();
    return nullptr;
  }

  bool RuntimePortWrite(uint32_t port, uint16_t value) override {
    uint32_t space = 0;
    uint64_t off = 0;
    FakeCard* c = bus_->DecodePort(port, false, &space, &off);
    if (!c || !Fits(*c, space, off, 2)) return false;
    c->WriteSpace(space, off, 2, value);
    return true;
  }

 private:
  static uint64_t Token(FakeCard* c) { return reinterpret_cast<uintptr_t>(c); }

  // The token is the card itself: a bus keeps its cards while it lives, and
  // the kit drops every device record when the backend changes.
  static FakeCard* CardOf(const WdcDevice& dev) {
    return reinterpret_cast<FakeCard*>(static_cast<uintptr_t>(dev.backend_token));
  }

  static bool Fits(FakeCard& c, uint32_t space, uint64_t off, unsigned width) {
    uint64_t size = 0;
    if (space >= kIsaSpace)
      size = c.IsaWindows()[space - kIsaSpace].size;
    else
      size = c.Spaces()[space].size;
    // Written without a sum so that it cannot overflow. Two bytes at offset 0xF of a window of
    // 0x10 bytes leave only 1 and are refused.
    return off <= size && size - off >= width;
  }

  // An item of width bytes at data, in the host's byte order.
  static uint64_t LoadItem(const uint8_t* data, unsigned width) {
    // memcpy is used because the caller's buffer need not be aligned for the item type.
    switch (width) {
      case 1:
        return *data;
      case 2: {
        uint16_t v = 0;
        std::memcpy(&v, data, sizeof v);
        return v;
      }
      case 4: {
        uint32_t v = 0;
        std::memcpy(&v, data, sizeof v);
        return v;
      }
      default: {
        uint64_t v = 0;
        // Copies at most 8 bytes. A shorter odd width leaves the rest of v at zero.
        std::memcpy(&v, data, width < sizeof v ? width : sizeof v);
        return v;
      }
    }
  }
  static void StoreItem(uint8_t* data, unsigned width, uint64_t v) {
    switch (width) {
      case 1:
        *data = static_cast<uint8_t>(v);
        break;
      case 2: {
        const auto w = static_cast<uint16_t>(v);
        std::memcpy(data, &w, sizeof w);
        break;
      }
      case 4: {
        const auto w = static_cast<uint32_t>(v);
        std::memcpy(data, &w, sizeof w);
        break;
      }
      default:
        std::memcpy(data, &v, width < sizeof v ? width : sizeof v);
        break;
    }
  }

  static bool Item(FakeCard& c, uint32_t space, uint64_t off, unsigned width, bool write,
                   uint8_t* data) {
    if (write) {
      // A write the card refuses fails the transfer, as a device error would.
      return c.WriteSpace(space, off, width, LoadItem(data, width));
    } else {
      uint64_t v = 0;
      // The result is not looked at: a read that nobody answers delivers all ones and does not
      // fail the transfer.
      c.ReadSpace(space, off, width, &v);
      StoreItem(data, width, v);
    }
    return true;
  }

  // Owns the bus and with it the cards, so device tokens and the current bus pointer are good only
  // as long as this backend lives.
  std::unique_ptr<FakeBus> bus_;
};

}  // namespace

std::unique_ptr<Backend> MakeFakeBackend(std::unique_ptr<FakeBus> bus) {
  // Creating the backend also makes its bus the current one, so CurrentFakeBus finds it right
  // after this call.
  return std::make_unique<FakeBackend>(std::move(bus));
}

}  // namespace qv::kit
