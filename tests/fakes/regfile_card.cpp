/*
 * Acts as a card with no behaviour of its own: bytes written to a space are kept and given back.
 * The constructor parses the options, and Make returns no card if it marked one as malformed. Read
 * and Write send registers listed under "persist" to the host's word store and other accesses to a
 * growable byte vector per space. The mapping pointer and DMA touch memory directly and leave no
 * entry in the access log.
 */
#include "tests/fakes/regfile_card.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv::fakes {

namespace {

constexpr size_t kMaxLocal = 64u << 20;
constexpr size_t kMaxSpace = 16u << 20;
constexpr size_t kMaxLog = 100000;

// Strings go through strtoull with base 0, so "0x10" gives 16 and "010" gives 8. The number must
// use up the whole string: "12x" and "" fail.
bool ParseNumber(const nlohmann::json& v, uint64_t* out) {
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  char* end = nullptr;
  *out = std::strtoull(s.c_str(), &end, 0);
  return !s.empty() && end && *end == '\0';
}

// "<space>:<offset>"
bool ParseLocation(const std::string& s, uint32_t* space, uint64_t* offset) {
  size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  uint64_t sp = 0, off = 0;
  if (!ParseNumber(nlohmann::json(s.substr(0, colon)), &sp) ||
      !ParseNumber(nlohmann::json(s.substr(colon + 1)), &off))
    return false;
  if (sp > 31) return false;
  *space = static_cast<uint32_t>(sp);
  *offset = off;
  return true;
}

// Space 1 with offset 0x1c gives "reg.1.1c". Read and Write pass the word-aligned offset, so
// accesses to different bytes of a register share one key.
std::string Key(uint32_t space, uint64_t offset) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "reg.%u.%llx", space, static_cast<unsigned long long>(offset));
  return buf;
}

std::unique_ptr<kit::CardModel> Make(kit::CardHost& host) {
  auto card = std::make_unique<RegFileCard>(host);
  if (!card->init_ok()) return nullptr;
  return card;
}

}  // namespace

RegFileCard::RegFileCard(kit::CardHost& host) : host_(host) {
  const nlohmann::json& o = host.Options();
  uint64_t local = 0x100000;
  if (o.is_object() && o.contains("local_size") &&
      (!ParseNumber(o["local_size"], &local) || local > kMaxLocal))
    ok_ = false;
  local_.assign(static_cast<size_t>(local), 0);
  if (o.is_object() && o.contains("dma_fail"))
    dma_fail_ = o["dma_fail"].is_boolean() && o["dma_fail"].get<bool>();
  if (o.is_object() && o.contains("init") && o["init"].is_object()) {
    for (auto it = o["init"].begin(); it != o["init"].end(); ++it) {
      uint32_t sp = 0;
      uint64_t off = 0, val = 0;
      if (!ParseLocation(it.key(), &sp, &off) || !ParseNumber(it.value(), &val) ||
          off + 4 > kMaxSpace) {
        ok_ = false;
        continue;
      }
      // For a persistent register this value becomes the default that Read hands to LoadWord.
      std::vector<uint8_t>& st = Storage(sp);
      if (st.size() < off + 4) st.resize(off + 4, 0);
      const uint32_t v32 = static_cast<uint32_t>(val);
      std::memcpy(st.data() + off, &v32, 4);
    }
  }
  if (o.is_object() && o.contains("persist") && o["persist"].is_array()) {
    for (const auto& p : o["persist"]) {
      uint32_t sp = 0;
      uint64_t off = 0;
      if (p.is_string() && ParseLocation(p.get<std::string>(), &sp, &off))
        persist_.insert({sp, off & ~3ull});
      else
        ok_ = false;
    }
  }
}

std::vector<uint8_t>& RegFileCard::Storage(uint32_t space) { return storage_[space]; }

// Offsets are rounded down to a multiple of 4 here and in the constructor, so offsets 4 to 7 all
// match an entry given as 5.
bool RegFileCard::Persistent(uint32_t space, uint64_t offset) const {
  return persist_.count({space, offset & ~3ull}) != 0;
}

bool RegFileCard::Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) {
  uint64_t v = 0;
  // Only an access that stays inside one aligned word uses the store; offset 2 with width 4, or a
  // width of 8, goes to plain storage. Offset 6 with width 1 loads the word at 4 and shifts it
  // right by 16.
  if (Persistent(space, offset) && width <= 4 && (offset & 3) + width <= 4) {
    const uint64_t base = offset & ~3ull;
    std::vector<uint8_t>& st = Storage(space);
    uint32_t dflt = 0;
    if (st.size() >= base + 4) std::memcpy(&dflt, st.data() + base, 4);
    const uint32_t word = host_.LoadWord(Key(space, base), dflt);
    v = word >> (8 * (offset & 3));
    if (width < 4) v &= (1ull << (8 * width)) - 1;
  } else {
    std::vector<uint8_t>& st = Storage(space);
    // A read that reaches past the stored bytes gives 0 as a whole, not the part that exists.
    if (offset + width <= st.size()) std::memcpy(&v, st.data() + offset, width);
  }
  *value = v;
  if (log_.size() < kMaxLog) log_.push_back({space, offset, width, v, false});
  return true;
}

bool RegFileCard::Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  if (log_.size() < kMaxLog) log_.push_back({space, offset, width, value, true});
  if (Persistent(space, offset) && width <= 4 && (offset & 3) + width <= 4) {
    const uint64_t base = offset & ~3ull;
    uint64_t old = 0;
    Read(space, base, 4, &old);
    log_.pop_back();
    const unsigned shift = static_cast<unsigned>(8 * (offset & 3));
    // Width 4 needs its own case because shifting a 32-bit value by 32 is undefined. Offset 5 with
    // width 2 gives shift 8 and mask 0xFFFF00; the other bytes of the old word are kept.
    const uint32_t mask = (width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1)) << shift;
    const uint32_t word =
        (static_cast<uint32_t>(old) & ~mask) | (static_cast<uint32_t>(value << shift) & mask);
    host_.StoreWord(Key(space, base), word);
    return true;
  }
  if (offset + width > kMaxSpace) return false;
  std::vector<uint8_t>& st = Storage(space);
  if (st.size() < offset + width) st.resize(offset + width, 0);
  std::memcpy(st.data() + offset, &value, width);
  return true;
}

uint8_t* RegFileCard::Mapping(uint32_t space) {
  // A mapped space is backed by storage of the size of the space's window
  // (grown on first use to 1 MiB at least, enough for every test card).
  std::vector<uint8_t>& st = Storage(space);
  if (st.size() < (1u << 20)) st.resize(1u << 20, 0);
  // The pointer holds only until the space's vector grows again, as a Write past its end makes it
  // do.
  return st.data();
}

bool RegFileCard::DmaToHost(uint32_t local_addr, uint8_t* dst, uint64_t bytes, unsigned) {
  // The address is compared first so that the subtraction cannot wrap below zero. With 0x100 bytes
  // of memory, address 0xF0 leaves room for 16.
  if (dma_fail_ || local_addr > local_.size() || local_.size() - local_addr < bytes) return false;
  std::memcpy(dst, local_.data() + local_addr, bytes);
  return true;
}

bool RegFileCard::DmaFromHost(uint32_t local_addr, const uint8_t* src, uint64_t bytes, unsigned) {
  if (dma_fail_ || local_addr > local_.size() || local_.size() - local_addr < bytes) return false;
  std::memcpy(local_.data() + local_addr, src, bytes);
  return true;
}

bool RegFileCard::ConfigRead(uint32_t, unsigned, uint32_t*) {
  ++config_reads_;  // counted only; the bus answers
  return false;
}

void RegisterRegFileCard() { kit::RegisterCardModel("regfile", &Make); }

}  // namespace qv::fakes
