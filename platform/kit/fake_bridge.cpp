/*
 * Emulates the register file of a 9050 or 9054 bridge, with the serial EEPROM behind its control
 * register and the 9054's two DMA channels. Read and Write reduce host accesses to aligned 32-bit
 * registers. A control write is replayed as line levels into MicrowireEeprom, whose words are
 * reloaded from the card's state file when a command starts and saved after programming. DMA
 * status writes start transfers and DMA status reads count down to their completion, so the host's
 * polling moves time forward. Peek and Poke reach the registers without these effects.
 */
#include "platform/kit/fake_bridge.h"

#include <cstdio>
#include <limits>

#include "platform/kit/card_model.h"
#include "platform/kit/fake_bus.h"
#include "platform/kit/kit.h"

namespace qv::kit {

namespace {

// Both chips use the same control register bits for the EEPROM. The host drives the first three;
// RegWrite32 keeps its writes off data out.
constexpr uint32_t kEepClock = 1u << 24;
constexpr uint32_t kEepCs = 1u << 25;
constexpr uint32_t kEepDataIn = 1u << 26;
constexpr uint32_t kEepDataOut = 1u << 27;

std::string Fmt(const char* format, unsigned a, unsigned b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

}  // namespace

// ---- Microwire EEPROM ---------------------------------------------------------------------

void MicrowireEeprom::Configure(unsigned address_bits, unsigned words) {
  address_bits_ = address_bits;
  words_.assign(words, 0xFFFF);
}

bool MicrowireEeprom::TakeDirty() {
  bool d = dirty_;
  dirty_ = false;
  return d;
}

bool MicrowireEeprom::TakeStarted() {
  bool s = started_;
  started_ = false;
  return s;
}

// Compares each update with the last to find the falling chip select that ends a command and the
// rising clock that shifts a bit. The clock is followed while deselected too, so one already high
// at selection is no edge.
void MicrowireEeprom::Lines(bool cs, bool clock, bool data_in) {
  if (fault_ == EepromFault::kAbsent) return;
  if (!cs) {
    if (cs_) {
      // Chip select dropped: a complete write command starts programming.
      if (pending_ != Pending::kNone) {
        if (write_enabled_) {
          programming_ = true;
          // The words change at once and only the busy time is simulated. A part that never
          // becomes ready keeps its old words and stays busy, marked by the maximum count.
          busy_left_ = fault_ == EepromFault::kNeverReady ? std::numeric_limits<unsigned>::max()
                                                          : busy_polls_;
          if (fault_ != EepromFault::kNeverReady) FinishProgramming();
        }
        pending_ = Pending::kNone;
      }
      phase_ = Phase::kIdle;
      driving_ = false;
    }
    cs_ = false;
    clock_ = clock;
    return;
  }
  if (!cs_) {
    phase_ = Phase::kIdle;
    driving_ = false;
  }
  cs_ = true;
  const bool rising = clock && !clock_;
  clock_ = clock;
  if (rising) ClockIn(data_in);
}

// Takes one bit per rising clock: a start bit, two opcode bits, the address, then data or
// read-out. With 6 address bits, reading word 5 is 1 10 000101, and Execute runs on the ninth
// clock. Zeros before the start bit are skipped.
void MicrowireEeprom::ClockIn(bool bit) {
  switch (phase_) {
    case Phase::kIdle:
      if (programming_) return;  // busy: commands are ignored
      if (bit) {
        phase_ = Phase::kOpcode;
        opcode_ = 0;
        opcode_bits_ = 0;
        started_ = true;
      }
      return;
    case Phase::kOpcode:
      opcode_ = opcode_ << 1 | (bit ? 1u : 0u);
      if (++opcode_bits_ == 2) {
        phase_ = Phase::kAddress;
        address_ = 0;
        address_count_ = 0;
      }
      return;
    case Phase::kAddress:
      address_ = address_ << 1 | (bit ? 1u : 0u);
      if (++address_count_ == address_bits_) Execute();
      return;
    case Phase::kData:
      data_ = data_ << 1 | (bit ? 1u : 0u);
      if (++data_count_ == 16) {
        if (pending_ == Pending::kWrite)
          commands_.push_back(Fmt("WRITE %02x %04x", address_, data_ & 0xFFFF));
        else
          commands_.push_back(Fmt("WRAL %04x", data_ & 0xFFFF));
        phase_ = Phase::kDone;
      }
      return;
    case Phase::kReadOut: {
      // Clock 1 after the command gives bit 15 of the addressed word, clock 16 gives bit 0, and
      // clock 17 goes on with bit 15 of the next word, wrapping at the end, so one command can
      // read every word.
      ++out_index_;
      const unsigned n = static_cast<unsigned>(words_.size());
      const unsigned word = n ? (read_address_ + (out_index_ - 1) / 16) % n : 0;
      const unsigned bitpos = (out_index_ - 1) % 16;
      out_bit_ = n ? ((words_[word] >> (15 - bitpos)) & 1) != 0 : true;
      return;
    }
    case Phase::kDone:
      return;
  }
}

void MicrowireEeprom::Execute() {
  // Opcode 0 has no word address; the top two address bits choose the command. With 6 bits, 0x30
  // >> 4 is 3 (write enable), 0x20 gives 2 (erase all), 0x10 gives 1 (write all) and 0 disables
  // writing.
  const unsigned top = address_ >> (address_bits_ - 2);
  switch (opcode_) {
    case 2:  // read
      commands_.push_back(Fmt("READ %02x", address_));
      phase_ = Phase::kReadOut;
      read_address_ = address_;
      out_index_ = 0;
      out_bit_ = false;  // the leading zero
      driving_ = true;
      return;
    case 1:  // write
      pending_ = Pending::kWrite;
      phase_ = Phase::kData;
      data_ = 0;
      data_count_ = 0;
      return;
    case 3:  // erase
      commands_.push_back(Fmt("ERASE %02x", address_));
      pending_ = Pending::kErase;
      phase_ = Phase::kDone;
      return;
    default:
      phase_ = Phase::kDone;
      if (top == 3) {
        write_enabled_ = true;
        commands_.push_back("EWEN");
      } else if (top == 0) {
        write_enabled_ = false;
        commands_.push_back("EWDS");
      } else if (top == 2) {
        commands_.push_back("ERAL");
        pending_ = Pending::kEraseAll;
      } else {
        pending_ = Pending::kWriteAll;
        phase_ = Phase::kData;
        data_ = 0;
        data_count_ = 0;
      }
      return;
  }
}

void MicrowireEeprom::FinishProgramming() {
  const unsigned n = static_cast<unsigned>(words_.size());
  if (n == 0) return;
  switch (pending_) {
    case Pending::kWrite:
      words_[address_ % n] = static_cast<uint16_t>(data_);
      break;
    case Pending::kErase:
      words_[address_ % n] = 0xFFFF;
      break;
    case Pending::kEraseAll:
      for (auto& w : words_) w = 0xFFFF;
      break;
    case Pending::kWriteAll:
      for (auto& w : words_) w = static_cast<uint16_t>(data_);
      break;
    case Pending::kNone:
      return;
  }
  dirty_ = true;
}

// While programming with chip select high, each call uses up a busy poll: with busy_polls_ at 3,
// three calls return false and the fourth returns true and ends programming. Until then ClockIn
// ignores new commands, so a host must poll before its next one.
bool MicrowireEeprom::DataOut() {
  if (fault_ == EepromFault::kAbsent || !cs_) return true;  // nothing drives the line: pulled high
  if (programming_) {
    if (busy_left_ == std::numeric_limits<unsigned>::max()) return false;
    if (busy_left_ > 0) {
      --busy_left_;
      return false;
    }
    programming_ = false;
    return true;  // ready
  }
  return driving_ ? out_bit_ : true;
}

// ---- Bridge ----------------------------------------------------------------------------------

FakeBridge::FakeBridge(FakeCard& card, uint32_t chip) : card_(card), chip_(chip) {
  // The control register drives the EEPROM lines and the interrupt register
  // has read-only bits.
  MarkSpecial(ControlOffset());
  MarkSpecial(IntcsrOffset());
  if (chip_ == 0x9054) {
    regs_[plx::k9054Intcsr] = 0x0F001100;
    regs_[plx::k9054Cntrl] = 0x000F767E;
    regs_[plx::k9054Las0Ba] = 0x00000001;
    regs_[plx::k9054Las1Ba] = 0x00000001;
  } else {
    regs_[plx::k9050Intcsr] = 0x00000000;
    regs_[plx::k9050Cntrl] = 0x00780000 | 0x5A5A;
    regs_[plx::k9050Las0Ba] = 0x00000001;
  }
}

uint32_t FakeBridge::ControlOffset() const {
  return chip_ == 0x9054 ? plx::k9054Cntrl : plx::k9050Cntrl;
}
uint32_t FakeBridge::IntcsrOffset() const {
  return chip_ == 0x9054 ? plx::k9054Intcsr : plx::k9050Intcsr;
}

void FakeBridge::ConfigureEeprom(unsigned words, const std::vector<uint16_t>& initial) {
  // These are starting words only: LoadEeprom replaces them when the state file holds a blob of
  // matching size. Words past a short list stay 0xFFFF.
  eeprom_.Configure(chip_ == 0x9050 ? 6 : 8, words);
  for (size_t i = 0; i < initial.size() && i < words; ++i) eeprom_.Words()[i] = initial[i];
}

void FakeBridge::LoadEeprom() {
  std::vector<uint8_t> blob = card_.State().LoadBlob("bridge.eeprom");
  auto& w = eeprom_.Words();
  // Words are stored low byte first: 34 12 becomes 0x1234. A blob of another size is ignored and
  // the present words stay.
  if (blob.size() == w.size() * 2)
    for (size_t i = 0; i < w.size(); ++i)
      w[i] = static_cast<uint16_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  eeprom_loaded_ = true;
}

void FakeBridge::SaveEeprom() {
  const auto& w = eeprom_.Words();
  std::vector<uint8_t> blob(w.size() * 2);
  for (size_t i = 0; i < w.size(); ++i) {
    blob[2 * i] = static_cast<uint8_t>(w[i]);
    blob[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
  }
  card_.State().StoreBlob("bridge.eeprom", blob);
}

std::vector<uint16_t> FakeBridge::EepromWords() {
  LoadEeprom();
  return eeprom_.Words();
}

void FakeBridge::SetEepromWords(const std::vector<uint16_t>& words) {
  auto& w = eeprom_.Words();
  for (size_t i = 0; i < w.size(); ++i) w[i] = i < words.size() ? words[i] : 0xFFFF;
  SaveEeprom();
}

// Consulted when a transfer starts, so a channel already waiting keeps its earlier behaviour.
void FakeBridge::SetDmaCompletion(DmaCompletion completion, uint32_t polls, uint16_t abort_bits) {
  completion_ = completion;
  completion_polls_ = polls;
  abort_bits_ = abort_bits;
}

void FakeBridge::ClearTraces() {
  dma_starts_.clear();
  control_writes_.clear();
  eeprom_.ClearCommands();
}

bool FakeBridge::IsPersistent(uint32_t offset) const { return persistent_.Get(offset) != 0; }

uint32_t FakeBridge::PersistentBits(uint32_t offset) const { return persistent_bits_.Get(offset); }

static std::string RegKey(uint32_t offset) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "bridge.reg.%02x", offset);
  return buf;
}

// Merges in-process and saved state: with kept bits 0x0F, 0x1234 in regs_ and 0x0A in the file,
// the result is 0x123A. The value in regs_ is the default for a missing entry.
uint32_t FakeBridge::Peek(uint32_t offset) const {
  offset &= ~3u;
  uint32_t v = regs_.Get(offset);
  if (Plain(offset)) return v;
  if (IsPersistent(offset)) {
    v = card_.State().LoadWord(RegKey(offset), v);
  } else if (const uint32_t bits = PersistentBits(offset)) {
    v = (v & ~bits) | (card_.State().LoadWord(RegKey(offset), v & bits) & bits);
  }
  return v;
}

void FakeBridge::Poke(uint32_t offset, uint32_t value) {
  offset &= ~3u;
  if (IsPersistent(offset)) {
    card_.State().StoreWord(RegKey(offset), value);
    return;
  }
  if (const uint32_t bits = PersistentBits(offset))
    card_.State().UpdateWord(RegKey(offset), 0, bits, value);
  regs_[offset] = value;
}

uint32_t FakeBridge::RegRead32(uint32_t offset) {
  uint32_t v = Peek(offset);
  if (offset == ControlOffset()) {
    v &= ~kEepDataOut;
    // Sampled on each read because DataOut counts as a status poll, which Peek must not do. The
    // model comes last and may override any bit, the EEPROM's included.
    if (eeprom_.DataOut()) v |= kEepDataOut;
    if (CardModel* m = card_.Model()) v = m->BridgeControlRead(v);
  }
  return v;
}

void FakeBridge::RegWrite32(uint32_t offset, uint32_t value, uint32_t mask) {
  if (Plain(offset)) {
    uint32_t& r = regs_[offset];
    r = (r & ~mask) | (value & mask);
    return;
  }
  if (IsPersistent(offset)) {
    card_.State().UpdateWord(RegKey(offset), Peek(offset), mask, value);
    return;
  }
  uint32_t& r = regs_[offset];
  uint32_t old = r;
  // The DMA active flags belong to RunDma and CsrWritten, and data out to the EEPROM. Masking them
  // lets a host write back what it read without altering them.
  uint32_t keep_ro = 0;
  if (chip_ == 0x9054 && offset == plx::k9054Intcsr)
    keep_ro = plx::kIntDma0Active | plx::kIntDma1Active;
  if (offset == ControlOffset()) keep_ro = kEepDataOut;
  uint32_t m = mask & ~keep_ro;
  r = (old & ~m) | (value & m);
  uint32_t seen = r;
  if (const uint32_t bits = PersistentBits(offset)) {
    // The file is written only when a kept bit changes (most writes of a
    // control register move other lines).
    const uint32_t w = bits & m;
    // kept starts as the file's view, so saved bits that another process changed and this write
    // leaves alone still reach ControlChanged through seen.
    uint32_t kept = card_.State().LoadWord(RegKey(offset), old & bits);
    if ((kept & w) != (value & w))
      kept = card_.State().UpdateWord(RegKey(offset), old & bits, w, value);
    seen = (r & ~bits) | (kept & bits);
  }
  if (offset == ControlOffset()) ControlChanged(seen);
}

void FakeBridge::ControlChanged(uint32_t value) {
  control_writes_.push_back(value);
  const bool cs = value & kEepCs;
  eeprom_.Lines(cs, value & kEepClock, value & kEepDataIn);
  // Order matters: Lines sets the flags, a start bit brings in the saved words before the command
  // uses them, and changed words are saved last. A write thus alters the current contents, not a
  // stale copy.
  if (eeprom_.TakeStarted() || !eeprom_loaded_) LoadEeprom();
  if (eeprom_.TakeDirty()) SaveEeprom();
  if (CardModel* m = card_.Model()) m->BridgeControlWritten(value);
}

uint64_t FakeBridge::Read(uint64_t offset, unsigned width) {
  if (width == 8) {
    uint64_t lo = Read(offset, 4), hi = Read(offset + 4, 4);
    return lo | hi << 32;
  }
  const uint32_t reg = static_cast<uint32_t>(offset) & ~3u;
  const unsigned shift = static_cast<unsigned>(offset & 3) * 8;
  // Both channels' status bytes share this register, and only covered bytes count as polled: a
  // one-byte read at offset + 1 polls channel 1 alone. Polling precedes RegRead32, so the read
  // that completes a transfer already shows it done.
  if (chip_ == 0x9054 && reg == plx::k9054DmaCsr0) {
    for (unsigned ch = 0; ch < 2; ++ch)
      if (ch * 8 >= shift && ch * 8 < shift + width * 8) CsrPolled(ch);
  }
  const uint32_t v = RegRead32(reg) >> shift;
  return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

void FakeBridge::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (width == 8) {
    Write(offset, 4, value & 0xFFFFFFFFu);
    Write(offset + 4, 4, value >> 32);
    return;
  }
  const uint32_t reg = static_cast<uint32_t>(offset) & ~3u;
  const unsigned shift = static_cast<unsigned>(offset & 3) * 8;
  // Writing the byte 0x5A at byte 2 gives shift 16, mask 0x00FF0000 and v 0x005A0000.
  const uint32_t mask = (width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1)) << shift;
  const uint32_t v = static_cast<uint32_t>(value << shift) & mask;
  if (chip_ == 0x9054 && reg == plx::k9054DmaCsr0) {
    for (unsigned ch = 0; ch < 2; ++ch)
      if (mask & (0xFFu << (8 * ch))) CsrWritten(ch, static_cast<uint8_t>(v >> (8 * ch)));
    return;
  }
  RegWrite32(reg, v, mask);
}

void FakeBridge::CsrWritten(unsigned ch, uint8_t value) {
  uint32_t& csr_reg = regs_[plx::k9054DmaCsr0];
  uint8_t csr = static_cast<uint8_t>(csr_reg >> (8 * ch));
  const uint32_t int_bit = ch == 0 ? plx::kIntDma0Active : plx::kIntDma1Active;
  // Enable follows the written bit; start and clear act once.
  csr = static_cast<uint8_t>((csr & ~plx::kDmaCsrEnable) | (value & plx::kDmaCsrEnable));
  if (value & plx::kDmaCsrClearInt) {
    csr = static_cast<uint8_t>(csr & ~plx::kDmaCsrDone);
    regs_[plx::k9054Intcsr] &= ~int_bit;
  }
  if (value & plx::kDmaCsrAbort) {
    if (channels_[ch].busy) csr = static_cast<uint8_t>(csr | plx::kDmaCsrDone);
    channels_[ch].busy = false;
  }
  // Stored before any start, since RunDma sets done in the same register and a later store of this
  // copy would erase it.
  csr_reg = (csr_reg & ~(0xFFu << (8 * ch))) | (static_cast<uint32_t>(csr) << (8 * ch));
  if ((value & plx::kDmaCsrStart) && (value & plx::kDmaCsrEnable)) {
    const uint32_t base = ch * plx::k9054DmaChannelStride;
    DmaStartRecord rec;
    rec.channel = ch;
    rec.local_addr = Peek(plx::k9054DmaLadr0 + base);
    rec.bytes = Peek(plx::k9054DmaSiz0 + base);
    rec.bus_addr = Peek(plx::k9054DmaPadr0 + base);
    rec.from_device = (Peek(plx::k9054DmaDpr0 + base) & plx::kDprLocalToPci) != 0;
    const uint32_t wbits = Peek(plx::k9054DmaMode0 + base) & 3;
    rec.width = wbits == 0 ? 1 : wbits == 1 ? 2 : 4;
    if (dma_starts_.size() >= kDmaTraceMax)
      dma_starts_.erase(dma_starts_.begin(), dma_starts_.begin() + kDmaTraceMax / 2);
    dma_starts_.push_back(rec);
    channels_[ch].rec = rec;
    csr_reg &= ~(static_cast<uint32_t>(plx::kDmaCsrDone) << (8 * ch));
    switch (completion_) {
      case DmaCompletion::kImmediate:
        RunDma(ch);
        break;
      case DmaCompletion::kAfterPolls:
        channels_[ch].busy = true;
        channels_[ch].polls_left = completion_polls_;
        if (completion_polls_ == 0) {
          channels_[ch].busy = false;
          RunDma(ch);
        }
        break;
      case DmaCompletion::kNever:
        channels_[ch].busy = true;
        // The maximum count tells CsrPolled that no amount of polling completes this transfer;
        // writing the abort bit still ends it.
        channels_[ch].polls_left = std::numeric_limits<uint32_t>::max();
        break;
      case DmaCompletion::kAbort:
        channels_[ch].busy = true;
        channels_[ch].polls_left = std::numeric_limits<uint32_t>::max();
        card_.SetPciStatusBits(abort_bits_);
        break;
    }
  }
}

void FakeBridge::CsrPolled(unsigned ch) {
  Channel& c = channels_[ch];
  if (!c.busy || c.polls_left == std::numeric_limits<uint32_t>::max()) return;
  // With 3 polls the count goes 2, 1, 0, and the third read runs the transfer.
  if (c.polls_left > 0 && --c.polls_left > 0) return;
  c.busy = false;
  RunDma(ch);
}

void FakeBridge::RunDma(unsigned ch) {
  const DmaStartRecord& rec = channels_[ch].rec;
  bool ok = true;
  // A transfer of zero bytes touches neither host memory nor the model and still completes.
  if (rec.bytes > 0) {
    uint8_t* host = card_.HostMemory(rec.bus_addr, rec.bytes);
    CardModel* m = card_.Model();
    if (!host) {
      card_.SetPciStatusBits(0x2000);  // master abort: nothing behind the PCI address
      ok = false;
    } else if (!m ||
               !(rec.from_device ? m->DmaToHost(rec.local_addr, host, rec.bytes, rec.width)
                                 : m->DmaFromHost(rec.local_addr, host, rec.bytes, rec.width))) {
      card_.SetPciStatusBits(0x1000);  // target abort on the local side
      ok = false;
    }
  }
  // After a failure done and the active flag stay clear, so the host has only the PCI status bits
  // to tell it what happened.
  if (!ok) return;
  uint32_t& csr_reg = regs_[plx::k9054DmaCsr0];
  csr_reg |= static_cast<uint32_t>(plx::kDmaCsrDone) << (8 * ch);
  regs_[plx::k9054Intcsr] |= ch == 0 ? plx::kIntDma0Active : plx::kIntDma1Active;
}

}  // namespace qv::kit
