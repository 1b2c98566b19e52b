// Hardware self-test: memory-block and address selection for data-port
// access, the random sequence, the block-transfer test, and the memory and
// speed tests.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/plx_dma.h"
#include "common/qv_pci.h"
#include "photon/core/util_fun_usb.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_meas_priv.h"
#include "photon/driver/zpn_par_table.h"
#include "photon/driver/zpn_test.h"
#include "platform/kit/kit.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

using namespace zpnreg;

// Tests a module's memory by writing known data, reading it back by port, mapped window, DMA or
// USB, and comparing or timing it. The functions share the zpn_test record, which holds the
// buffers, the message text, the stop flag and the position at which a broken-off run resumes.
// dma_test needs init_yrd_test before it, while memtest and speedtest set themselves up. The
// random pass is checked by seeding the generator again, so writing and comparing must draw
// numbers in exactly the same order. A stop request ends a run with 0.
void set_memory_block(int16_t mod_no, int32_t block) {
  const int m = mod_no;
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  if (!caps.big_memory && !caps.newer_ctrl_bits && !p.new_layout) {
    OUTW(m, kPageAddress, static_cast<uint16_t>(block));
    return;
  }
  const int adc = g_zpn.zpndata[m] ? g_zpn.zpndata[m]->adc_resolution : 0;
  // The block start is the block number shifted by the ADC resolution and, without big_memory, by
  // one more place: block 3 at 12 bits gives 0x3000, then 0x6000. The clamp to 0..31 keeps the
  // shift defined.
  uint32_t address = static_cast<uint32_t>(block) << (adc < 0 ? 0 : adc > 31 ? 31 : adc);
  if (!caps.big_memory) address <<= 1;
  if (caps.split_mem_address) {
    OUTW(m, kAddressHigh, static_cast<uint16_t>(address >> 16));
    OUTW(m, kPageAddress, static_cast<uint16_t>(address));
    return;
  }
  OUTDW(m, kMemAddress, address);
}

void set_memory_address(int16_t mod_no, int32_t address) {
  const int m = mod_no;
  if (zpn_module_caps(m).split_mem_address) {
    const int adc = g_zpn.zpndata[m] ? g_zpn.zpndata[m]->adc_resolution : 12;
    // The offset is scaled to 12 bits: at a resolution of 10 bits address 5 moves up two places to
    // 20, at 12 bits it stays as it is, and above 12 bits it moves down.
    const int shift = 12 - adc;
    const uint32_t a = static_cast<uint32_t>(address);
    const uint32_t moved =
        shift >= 0 ? a << (shift > 31 ? 31 : shift) : a >> (-shift > 31 ? 31 : -shift);
    OUTW(m, kBlockOffset,
         static_cast<uint16_t>((INPW(m, kBlockOffset) & 0xF000) | (moved & 0x0FFF)));
    return;
  }
  OUTW(m, kBlockOffset, static_cast<uint16_t>(address));
}

// Brings the generator to where a pass over this many 16-bit words leaves it. random16 takes two
// draws per word, hence four per pair of words: 0x20000 words cost 0x40000 draws.
void skip_random_words(uint32_t words) {
  zpn_test.random.seed(static_cast<uint32_t>(zpn_test.test_count));
  for (uint32_t i = 0; i < words / 2; ++i)
    for (int k = 0; k < 4; ++k) zpn_test.random.next();
}

// ---- Block-transfer test -----------------------------------------------------------

namespace {

// Bytes per item of the block-transfer test: 2 when test_access_len is 0 and the module is not a
// two-TDC one, otherwise 4. init_yrd_test and dma_test must agree on it, as it decides which
// buffer view is used.
uint32_t item_size(int m) {
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  return (!p.two_tdc_type && zpn_test.test_access_len == 0) ? 2 : 4;
}

// Bytes of the module's memory behind its window (0 when not mapped).
uint64_t memory_bytes(int m) {
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_hPlx54[m];
  if (!p.mem_window || !dev) return 0;
  for (uint32_t i = 0; i < dev->num_spaces; ++i)
    if (dev->spaces[i].user_addr == p.mem_window) return dev->spaces[i].size;
  return 0;
}

// Standalone mode: the front end's events; true when it asks to stop.
bool poll_stop() {
  if (!zpn_test.standalone) return false;
  if (zpn_test.poll_events) zpn_test.poll_events();
  return zpn_test.test_exit != 0;
}

// The kit's text of the failed DMA as the test's message.
int16_t dma_error() {
  // The result is -1 in every case, so a caller can return it directly.
  StringCopyMax(P9054_ErrorString, PLX_GetLastErr(), kP9054ErrorStringSize);
  std::snprintf(zpn_test.message, sizeof zpn_test.message, "\n  DMA Error - %s", P9054_ErrorString);
  return -1;
}

// One transfer of the test's range in the chosen way; false on failure.
bool transfer(int m, bool write, uint32_t size) {
  auto& t = zpn_test;
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const uint64_t bytes = uint64_t{t.yrd_count} * size;
  void* buf =
      write ? static_cast<void*>(t.yrd_wbuffer.data()) : static_cast<void*>(t.yrd_rbuffer.data());
  switch (t.yrd_access_type) {
    case 2: {
      WDC_DEVICE_HANDLE h = g_zpn.zpn_hPlx54[m];
      if (p.two_tdc_type)
        return P9054_DMAReadWriteLargeBlock(h, 0, t.yrd_start_adr, buf, bytes, write ? 0 : 1, 4,
                                            0) != 0;
      if (!write && size == 2)
        return P9054_DMAReadBlock(h, t.yrd_start_adr, buf, static_cast<uint32_t>(bytes)) != 0;
      return P9054_DMAReadWriteLargeBlock(h, 1, t.yrd_start_adr, buf, bytes, write ? 0 : 1, size,
                                          0) != 0;
    }
    case 1: {
      WdTransfer& r = write ? t.DWTrns : t.DRTrns;
      // The descriptor comes from init_yrd_test, and just its start address is refreshed here. The
      // byte count is still the one from that call, so a changed yrd_count needs init_yrd_test
      // again.
      r.port = p.ring_bus_addr + t.yrd_start_adr;
      return kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &r, sizeof r, 0) == kWdSuccess;
    }
    default: {
      // The start is rounded down to a 32-bit boundary, 0x1006 to 0x1004, for writing and reading
      // alike. A plain copy has no status, so this way reports success.
      uint8_t* at = p.mem_window + (t.yrd_start_adr & ~3u);
      if (write)
        std::memcpy(at, buf, bytes);
      else
        std::memcpy(buf, at, bytes);
      return true;
    }
  }
}

}  // namespace

// Prepares buffers, pattern and transfer descriptors for dma_test from the yrd fields of zpn_test.
// It reports nothing: a bad module number or empty buffers simply end it, and dma_test tests for
// both again.
void init_yrd_test(int16_t mod_no) {
  auto& t = zpn_test;
  const int m = mod_no;
  if (m < 0 || m >= kZpnMaxModules || !g_zpn.zpn_priv[m]) return;
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const uint32_t size = item_size(m);
  // The buffers grow, but never beyond the module's memory.
  const uint64_t limit = memory_bytes(m) / size;
  // A count beyond the module's memory leaves the buffers alone, and dma_test then rejects it.
  // Otherwise both get the new size plus 16 spare entries. Entries are 32 bits wide, so 2-byte
  // items fill half of the space.
  if (t.yrd_count > t.yrd_buffer_size && t.yrd_count <= limit) {
    t.yrd_buffer_size = t.yrd_count;
    t.yrd_rbuffer.assign(t.yrd_buffer_size + 16, 0);
    t.yrd_wbuffer.assign(t.yrd_buffer_size + 16, 0);
  }
  if (t.yrd_rbuffer.empty() || t.yrd_wbuffer.empty()) return;
  // The 16-bit views point into the vectors, so they are set again after a possible reallocation;
  // for 4-byte items they stay null.
  t.zpn_rbuffer = t.zpn_wbuffer = nullptr;
  if (size == 2) {
    t.zpn_rbuffer = reinterpret_cast<uint16_t*>(t.yrd_rbuffer.data());
    t.zpn_wbuffer = reinterpret_cast<uint16_t*>(t.yrd_wbuffer.data());
  }
  const uint32_t n = std::min(t.yrd_count, t.yrd_buffer_size);
  if (t.yrd_action == 1 || t.yrd_action == 2) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = (i % 2) ? t.second_val : t.first_val;
      if (size == 2)
        t.zpn_wbuffer[i] = static_cast<uint16_t>(v);
      else
        t.yrd_wbuffer[i] = v;
    }
    // After an error the read buffer must be kept, because a resumed dma_test compares the rest of
    // the earlier transfer without reading again.
    if (t.yrd_action == 2 && t.was_err == 0)
      std::fill(t.yrd_rbuffer.begin(), t.yrd_rbuffer.begin() + n, 0u);
  } else if (t.yrd_action == 0) {
    std::fill(t.yrd_rbuffer.begin(), t.yrd_rbuffer.begin() + n, 0u);
  }
  if (t.yrd_access_type == 1) {
    t.DRTrns = WdTransfer{};
    t.DRTrns.port = p.ring_bus_addr;
    t.DRTrns.command = kWdRMSDword;
    t.DRTrns.bytes = static_cast<uint32_t>(uint64_t{n} * size);
    t.DRTrns.auto_inc = 1;
    t.DRTrns.data = reinterpret_cast<uintptr_t>(t.yrd_rbuffer.data());
    t.DWTrns = t.DRTrns;
    t.DWTrns.command = kWdWMSDword;
    t.DWTrns.data = reinterpret_cast<uintptr_t>(t.yrd_wbuffer.data());
  }
}

// Action 0 reads, 1 writes, and 2 writes, reads back and compares. The result is 0 when done,
// stopped or simulated. A range, transfer or reported comparison error gives -1 with a text in
// zpn_test.message; a bad module or missing buffers give -1 without one.
int16_t dma_test(int16_t mod_no) {
  auto& t = zpn_test;
  const int m = mod_no;
  if (poll_stop()) return 0;
  if (m < 0 || m >= kZpnMaxModules || !g_zpn.zpn_priv[m]) return -1;
  if (t.yrd_rbuffer.empty() || t.yrd_wbuffer.empty()) return -1;
  if (g_zpn.zpn_hardware != 0) return 0;
  const uint32_t size = item_size(m);
  // The range must lie in the module's memory and in the buffers.
  const uint64_t end = uint64_t{t.yrd_start_adr} + uint64_t{t.yrd_count} * size;
  // The end was computed in 64 bits, so a start near the top of the 32-bit range cannot wrap round
  // and pass this check.
  if (t.yrd_count > t.yrd_buffer_size || end > memory_bytes(m)) {
    std::snprintf(t.message, sizeof t.message,
                  "\n  Error - Address 0x%-8x  Count %u outside the module memory", t.yrd_start_adr,
                  t.yrd_count);
    return -1;
  }
  // A resume relies on the data of the earlier run: both transfers are skipped and the comparison
  // goes on at adr_count.
  const bool resume = t.yrd_action == 2 && t.was_err && t.adr_count != 0;
  if (!resume) {
    t.adr_count = 0;
    if ((t.yrd_action == 1 || t.yrd_action == 2) && !transfer(m, true, size)) return dma_error();
    if ((t.yrd_action == 0 || t.yrd_action == 2) && !transfer(m, false, size)) return dma_error();
  }
  t.was_err = 0;
  if (t.yrd_action != 2) return 0;
  const ZpnModelCaps& caps = zpn_module_caps(m);
  // On models with 28-bit data the top four bits are masked out of both sides, so whatever is read
  // there does not count as an error.
  const uint32_t mask = caps.tdc_28bit ? 0x0FFFFFFFu : 0xFFFFFFFFu;
  for (uint32_t i = static_cast<uint16_t>(t.adr_count); i < t.yrd_count; ++i) {
    uint32_t want, got;
    if (size == 2) {
      want = t.zpn_wbuffer ? t.zpn_wbuffer[i] : 0;
      got = t.zpn_rbuffer ? t.zpn_rbuffer[i] : 0;
    } else {
      want = t.yrd_wbuffer[i] & mask;
      got = t.yrd_rbuffer[i] & mask;
    }
    if (want == got || !t.standalone) continue;
    if (poll_stop()) return 0;
    if (!t.break_on_error) continue;
    std::snprintf(t.message, sizeof t.message,
                  "\n  Error - Address 0x%-8x   Pattern - 0x%08x  Read value - 0x%08x",
                  static_cast<uint32_t>(t.yrd_start_adr + uint64_t{i} * size), want, got);
    // The position stored is the item after the failing one, so the next call does not stop at it
    // again: an error at item 5 stores 6.
    t.adr_count = static_cast<int16_t>(i + 1);
    t.was_err = 1;
    return -1;
  }
  t.adr_count = 0;
  return 0;
}

}  // namespace qv

// ---- Memory and speed tests ----------------------------------------------------------

namespace qv {

using namespace zpnreg;

namespace {

// A 16-bit random word: bit 0 of one draw as bit 15, a second draw as bits
// 0 to 14; a 32-bit one: two of them, the first in the low half.
uint16_t random16() {
  const int a = zpn_test.random.next();
  const int b = zpn_test.random.next();
  return static_cast<uint16_t>(((a & 1) << 15) | (b & 0x7FFF));
}
// The low half is drawn in its own statement, since the operands of | have no fixed order of
// evaluation. On a little-endian host the halves then lie in memory as two random16 calls would
// place them, so 32-bit writes can be checked by 16-bit reads.
uint32_t random32() {
  const uint32_t lo = random16();
  return lo | (static_cast<uint32_t>(random16()) << 16);
}

int16_t transfer_error(uint32_t status) {
  std::snprintf(zpn_test.message, sizeof zpn_test.message, "\n  Transfer Error - 0x%08x", status);
  return -1;
}

bool kernel_transfer(WdTransfer* t, uint32_t* status) {
  *status = kernel_driver_ioctl(kWdReqTransfer, qv_hWD, t, sizeof *t, 0);
  return *status == kWdSuccess;
}

// Swapping with an empty vector gives the memory back, which clear() need not do. lstring_buf
// points into string_buf and has to go with it; the yrd buffers of the block-transfer test stay.
void free_buffers() {
  auto& t = zpn_test;
  std::vector<uint8_t>().swap(t.string_buf);
  t.lstring_buf = nullptr;
  std::vector<uint16_t>().swap(t.usb_rdbuf);
  std::vector<uint16_t>().swap(t.usb_wrbuf);
}

// The size is rounded up to a multiple of 4, 10 bytes to 12, so that the 32-bit view covers the
// buffer. The view is set again because assign can move the data.
void alloc_string_buf(size_t bytes) {
  auto& t = zpn_test;
  t.string_buf.assign((bytes + 3) & ~size_t{3}, 0);
  t.lstring_buf = reinterpret_cast<uint32_t*>(t.string_buf.data());
}

// Both memory tests walk a bank as blocks times block_length, and stop_behind uses the same
// numbers to carry a position over.
struct MemGeometry {
  int banks;
  uint32_t bank_words;  // 16-bit words (two-TDC modules: 32-bit words)
  uint32_t blocks;
  uint32_t block_length;  // words of the same size
};

// The resume position behind a failing word: the next word, carried into
// the next block and, past the last block, into the next pattern (after the
// random pass: the first pattern of the next bank).
void stop_behind(int bank, int pattern, uint32_t block, uint32_t word, const MemGeometry& g) {
  // With 32 blocks of 0x1000 words, an error at block 31, word 0xFFF of pattern 3 gives word 0,
  // block 0 of pattern 4, the random pass. The same place in the random pass gives pattern 0 of
  // the next bank.
  auto& t = zpn_test;
  uint32_t w = word + 1, b = block;
  int pat = pattern, bk = bank;
  if (w >= g.block_length) {
    w = 0;
    ++b;
  }
  if (b >= g.blocks) {
    b = 0;
    if (++pat > 4) {
      pat = 0;
      ++bk;
    }
  }
  t.adr_count = static_cast<int16_t>(w);
  t.curve_count = static_cast<int16_t>(b);
  t.pat_count = static_cast<int16_t>(pat);
  t.bank_count = static_cast<int16_t>(bk);
  t.was_err = 1;
}

// The counters are signed 16-bit fields; going through uint16_t gives back a value such as 0x9000
// that was stored as a negative number.
uint32_t resume_block() { return static_cast<uint16_t>(zpn_test.curve_count); }
uint32_t resume_word() { return static_cast<uint16_t>(zpn_test.adr_count); }
// Block 0, word 0 counts as a fresh start, since the memory must still be filled for that pass.
// The stored bank and pattern take effect through the loop starts instead.
bool resuming() { return zpn_test.was_err && (zpn_test.curve_count || zpn_test.adr_count); }

void reset_position() {
  auto& t = zpn_test;
  t.bank_count = t.pat_count = t.curve_count = t.adr_count = 0;
  t.was_err = 0;
}

// Fills the whole memory with a pattern and waits for a fill that the
// module runs by itself (at most 2.5 s). 0, or -25 with the text.
int16_t fill_pattern(int m, uint16_t ctrl, uint16_t pattern) {
  OUTW(m, kFill, ctrl);
  // Three outcomes: negative is an error, 0 means nothing is left to wait for, and a positive
  // value means the module is still filling, so bit 0x8000 of its state is polled.
  const int16_t r = ZPN_fill_memory(static_cast<int16_t>(m), -1, -1, static_cast<int16_t>(pattern));
  if (r < 0) {
    std::snprintf(zpn_test.message, sizeof zpn_test.message,
                  "\n Error %d during filling ZPN memory \n", r);
    return ZPN_FILL_TOUT;
  }
  if (r == 0) return 0;
  const double t0 = Timer();
  for (;;) {
    uint16_t state = 0;
    if (ZPN_test_state(static_cast<int16_t>(m), &state) < 0 || !(state & 0x8000)) return 0;
    if (Timer() - t0 > 2.5) {
      std::snprintf(zpn_test.message, sizeof zpn_test.message, "%s",
                    "\n Timeout during filling ZPN memory \n");
      return ZPN_FILL_TOUT;
    }
  }
}

// Runs four patterns and a random pass over each bank in 16-bit words. Returns 0 on success or
// stop, the negative code of a failed memory configuration, ZPN_FILL_TOUT for a failed fill, and
// -1 for other errors.
int16_t memtest_single(int m) {
  auto& t = zpn_test;
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool hw = g_zpn.zpn_hardware == 0;
  if (hw) {
    OUTW(m, kVersion, 0);
    init_ports(m);
  }
  ZPN_set_parameter(static_cast<int16_t>(m), kParMode, 0);
  ZPN_enable_sequencer(static_cast<int16_t>(m), 0);
  _CountingMemInfo info{};
  const int16_t configured = ZPN_configure_memory(static_cast<int16_t>(m), 12, 0, &info);
  if (configured < 0) return configured;
  MemGeometry g{};
  // Code 0 means two banks, switched by a register bit. Otherwise there is one bank of code times
  // 0x400000 words, so code 2 gives 0x800000 words or 16 MiB.
  if (p.mem_size_code == 0) {
    g.banks = 2;
    g.bank_words = caps.wide_bank ? 0x40000 : 0x20000;
  } else {
    g.banks = 1;
    g.bank_words = static_cast<uint32_t>(p.mem_size_code) * 0x400000u;
  }
  if (!hw) {
    // No memory to walk: the random sequence stands where a run leaves it.
    skip_random_words(g.bank_words);
    return 0;
  }
  const uint32_t bl = info.block_length > 0 ? static_cast<uint32_t>(info.block_length) : 0;
  // A zero length must not reach the division below, and a block larger than the bank would leave
  // no blocks to test. A bank of 0x20000 words in blocks of 0x1000 gives 32 blocks.
  if (bl == 0 || bl > g.bank_words) return -1;
  g.block_length = bl;
  g.blocks = g.bank_words / bl;

  uint16_t ctrl = INPW(m, kFill);
  // ctrl is kept without bit 0 on these models; the bit is added when the memory is read or
  // written through the window or by DMA.
  if (caps.mem_access_bit16) ctrl &= static_cast<uint16_t>(~1u);
  OUTW(m, kFill, ctrl);
  const uint16_t bank_bit = p.new_layout ? 0x0001 : 0x8000;

  // How the memory is reached: a module without data port is read through
  // its window also when the port was asked for; reading through the
  // window needs a window over the whole bank.
  const bool usb = caps.usb;
  const bool port = !p.mem_mapped;
  // From here on 0 means the data port or the USB image, 1 direct reads from the window and 2 DMA.
  int access = usb ? 0 : t.mem_access;
  if (!usb && access == 0 && !port) access = 1;
  // The size is in bytes, hence the factor 2. The random pass later writes the whole bank through
  // the window without checking again, so a smaller window has to be refused here.
  if (!usb && access != 0 && zpn_mem_window_bytes(m) < uint64_t{g.bank_words} * 2) {
    std::snprintf(t.message, sizeof t.message, "%s",
                  "\n  Error - the memory window does not cover the memory");
    return -1;
  }

  if (qv_hWD == -1) return -1;
  alloc_string_buf(size_t{bl} * 2);
  auto* words_buf = reinterpret_cast<uint16_t*>(t.string_buf.data());
  WdTransfer rd{};
  rd.port = p.io_base + kDataPort;
  rd.command = kWdRPSWord;
  rd.bytes = bl * 2;
  // The port address must not advance, since successive words come from the same register.
  rd.auto_inc = 0;
  rd.data = reinterpret_cast<uintptr_t>(words_buf);
  WdTransfer wr = rd;
  wr.command = kWdWPSWord;
  const size_t image_words = size_t{g.blocks} * bl;
  if (usb) {
    t.usb_rdbuf.assign(image_words, 0);
    t.usb_wrbuf.assign(image_words, 0);
  }
  OUTW(m, (caps.newer_ctrl_bits || p.new_layout) ? 0x0A : 0x14, 0);

  uint32_t status = 0;
  // Block b, read from word w0 on, as words (index = word in the block);
  // null after a failed transfer (the text is set).
  auto read_block = [&](uint32_t b, uint32_t w0) -> const uint16_t* {
    if (usb) return t.usb_rdbuf.data() + size_t{b} * bl;
    if (access == 1) return reinterpret_cast<const uint16_t*>(p.mem_window + uint64_t{b} * bl * 2);
    if (access == 2) {
      if (!P9054_DMAReadBlock(g_zpn.zpn_hPlx54[m], b * bl * 2, words_buf, bl * 2)) {
        dma_error();
        return nullptr;
      }
      return words_buf;
    }
    // Reading starts at w0 and stores from words_buf + w0, so an index stays the word's number in
    // the block: with 0x1000 words and w0 = 0x10, 0xFF0 words or 0x1FE0 bytes are read.
    set_memory_block(static_cast<int16_t>(m), static_cast<int32_t>(b));
    set_memory_address(static_cast<int16_t>(m), static_cast<int32_t>(w0));
    rd.bytes = (bl - w0) * 2;
    rd.data = reinterpret_cast<uintptr_t>(words_buf + w0);
    if (!kernel_transfer(&rd, &status)) {
      transfer_error(status);
      return nullptr;
    }
    return words_buf;
  };
  // The USB module reads the bank from the starting block on into its image,
  // each block at its own place.
  auto usb_read = [&](uint32_t from_block) {
    const uint32_t bytes = (g.blocks - from_block) * bl * 2;
    if (USB_DMAReadLargeBlock(g_zpn.zpn_hMmUSB[m], from_block * bl * 2,
                              t.usb_rdbuf.data() + size_t{from_block} * bl, bytes, 0))
      return true;
    std::snprintf(t.message, sizeof t.message, "%s", "\n  USB DMA Error ");
    return false;
  };

  // Remembers mismatches that did not break off the run, so that the end can still return -1.
  bool failed = false;
  // Compares the bank's blocks from the resume position with what pass idx
  // wrote (pass 4: the generator's next words); 1 on to the next pass, 0 or
  // -1 to return with.
  auto compare = [&](int bank, int idx, uint32_t start_block, uint32_t start_word,
                     uint16_t pattern) -> int {
    const bool random = idx == 4;
    for (uint32_t b = start_block; b < g.blocks; ++b) {
      if (poll_stop()) return 0;
      const uint32_t w0 = b == start_block ? start_word : 0;
      const uint16_t* words = read_block(b, w0);
      if (!words) return -1;
      for (uint32_t w = w0; w < bl; ++w) {
        // random16 must be called once per word, matching or not, to stay in step with the writing
        // pass. In a pattern pass the first word of the bank is expected as the complement that
        // was written after the fill.
        const uint16_t want = random               ? random16()
                              : (b == 0 && w == 0) ? static_cast<uint16_t>(~pattern)
                                                   : pattern;
        const uint16_t got = words[w];
        if (got == want) continue;
        if (!t.standalone) return -1;
        if (poll_stop()) return 0;
        failed = true;
        std::snprintf(t.message, sizeof t.message,
                      random ? "\n  Error - Bank %d  Block 0x%-3x  Address 0x%-4x   Pattern - "
                               "0x%-4x  Read value - 0x%-4x"
                             : "\n  Error - Bank %d  Block 0x%-3x  Address 0x%-4x    Pattern - "
                               "0x%-4x  Read value - 0x%-4x",
                      bank, b, w, want, got);
        if (t.break_on_error) {
          stop_behind(bank, idx, b, w, g);
          return -1;
        }
      }
    }
    return 1;
  };
  for (int bank = t.bank_count; bank < g.banks; ++bank) {
    if (g.banks == 2) {
      ctrl = static_cast<uint16_t>(bank ? ctrl | bank_bit : ctrl & ~bank_bit);
      OUTW(m, kFill, ctrl);
    }
    // Pattern passes; word 0 of block 0 holds the complement.
    for (int idx = t.pat_count; idx < 4; ++idx) {
      const uint16_t pattern = static_cast<uint16_t>(mpattern[idx]);
      const uint16_t complement = static_cast<uint16_t>(~pattern);
      uint32_t start_block = 0, start_word = 0;
      // A fresh pass fills the bank and marks its first word. A resumed one writes nothing, since
      // it goes on checking the contents left from before.
      if (!resuming()) {
        if (const int16_t r = fill_pattern(m, ctrl, pattern)) return r;
        set_memory_block(static_cast<int16_t>(m), 0);
        if (port) {
          set_memory_address(static_cast<int16_t>(m), 0);
          OUTW(m, kDataPort, complement);
        } else if (usb) {
          OUTW(m, kUsbMemory, complement);
        } else {
          std::memcpy(p.mem_window, &complement, 2);
        }
      } else {
        start_block = resume_block();
        start_word = resume_word();
      }
      // Cleared after resuming() has been asked. The position counters keep their old values, so
      // with was_err still set the next pass would take itself for a resumed one and skip its
      // fill.
      t.was_err = 0;
      if (access != 0 && caps.mem_access_bit16) OUTW(m, kFill, static_cast<uint16_t>(ctrl | 1));
      if (usb && !usb_read(start_block)) return -1;
      if (const int r = compare(bank, idx, start_block, start_word, pattern); r != 1)
        return static_cast<int16_t>(r);
    }
    t.pat_count = 4;

    // Random pass.
    uint32_t start_block = 0, start_word = 0;
    if (!resuming()) {
      t.random.seed(static_cast<uint32_t>(t.test_count));
      if (access == 0) {
        // Address and block are set once, and the blocks then go out one after the other through
        // the port. For USB they are gathered in the image and sent in a single transfer.
        set_memory_address(static_cast<int16_t>(m), 0);
        set_memory_block(static_cast<int16_t>(m), 0);
        for (uint32_t b = 0; b < g.blocks; ++b) {
          for (uint32_t w = 0; w < bl; ++w) {
            words_buf[w] = random16();
            if (usb) t.usb_wrbuf[size_t{b} * bl + w] = words_buf[w];
          }
          wr.bytes = bl * 2;
          if (!usb && !kernel_transfer(&wr, &status)) return transfer_error(status);
        }
        if (usb && !USB_DMAWriteLargeBlock(g_zpn.zpn_hMmUSB[m], 0, t.usb_wrbuf.data(),
                                           static_cast<uint32_t>(image_words * 2), 0)) {
          std::snprintf(t.message, sizeof t.message, "%s", "\n  USB DMA Error ");
          return -1;
        }
        set_memory_address(static_cast<int16_t>(m), 0);
      } else {
        if (caps.mem_access_bit16) OUTW(m, kFill, static_cast<uint16_t>(ctrl | 1));
        for (uint32_t i = 0; i < g.bank_words / 2; ++i) {
          const uint32_t v = random32();
          std::memcpy(p.mem_window + 4ull * i, &v, 4);
        }
      }
    } else {
      start_block = resume_block();
      start_word = resume_word();
    }
    t.was_err = 0;
    // On a resume the generator is left alone: it stands right behind the failing word, so draws
    // made elsewhere between the two calls would spoil the comparison.
    if (start_block == 0 && start_word == 0) t.random.seed(static_cast<uint32_t>(t.test_count));
    if (poll_stop()) return 0;
    if (usb && !usb_read(0)) return -1;
    if (const int r = compare(bank, 4, start_block, start_word, 0); r != 1)
      return static_cast<int16_t>(r);
    // The next bank has to start at pattern 0; with the 4 left in place its pattern loop would not
    // run.
    t.pat_count = 0;
  }
  reset_position();
  return failed ? -1 : 0;
}

// Two-TDC modules: each bank (bank x 0x4000000 bytes into the window and
// the local space 0) moves in one DMA; 28-bit data on the 230 and 330.
int16_t memtest_two_tdc(int m) {
  // Works like memtest_single, but counts in 32-bit words and holds a whole bank in the buffers. A
  // resumed pass writes nothing but does read the bank again, so it does not depend on old buffer
  // contents.
  auto& t = zpn_test;
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool narrow = caps.tdc_28bit;
  const uint32_t mask = narrow ? 0x0FFFFFFFu : 0xFFFFFFFFu;
  const uint32_t* patterns = narrow ? lmpattern : l32mpattern;
  MemGeometry g{};
  g.banks = narrow ? 2 : 1;
  // The size code counts 16-bit words, so the result is halved below: code 1 gives 0x400000 of
  // them, which are 0x200000 words of 32 bits, 8 MiB or 32 blocks.
  const uint32_t bank_words16 = static_cast<uint32_t>(p.mem_size_code) * 0x400000u;
  g.bank_words = bank_words16 / 2;
  g.block_length = 0x10000;
  g.blocks = g.bank_words / g.block_length;
  if (g_zpn.zpn_hardware != 0) {
    skip_random_words(bank_words16);
    return 0;
  }
  if (g.blocks == 0) return -1;
  constexpr uint64_t kBankStride = 0x4000000;
  const uint64_t bank_bytes = uint64_t{g.bank_words} * 4;
  // The window must reach the end of the last bank: two banks of 0x800000 bytes, 0x4000000 apart,
  // need 0x4800000 bytes.
  if (!p.mem_window || zpn_mem_window_bytes(m) < (g.banks - 1) * kBankStride + bank_bytes) {
    std::snprintf(t.message, sizeof t.message, "%s",
                  "\n  Error - the memory window does not cover the memory");
    return -1;
  }
  // The buffers only grow (the block-transfer test shares them).
  if (t.yrd_buffer_size < g.bank_words || t.yrd_rbuffer.size() < size_t{g.bank_words} + 16) {
    t.yrd_buffer_size = std::max(t.yrd_buffer_size, g.bank_words);
    t.yrd_rbuffer.assign(size_t{t.yrd_buffer_size} + 16, 0);
    t.yrd_wbuffer.assign(size_t{t.yrd_buffer_size} + 16, 0);
    // The 16-bit views of the block-transfer test follow the new buffers.
    if (t.zpn_rbuffer || t.zpn_wbuffer) {
      t.zpn_rbuffer = reinterpret_cast<uint16_t*>(t.yrd_rbuffer.data());
      t.zpn_wbuffer = reinterpret_cast<uint16_t*>(t.yrd_wbuffer.data());
    }
  }
  if (t.yrd_rbuffer.empty() || t.yrd_wbuffer.empty()) return -1;
  WDC_DEVICE_HANDLE h = g_zpn.zpn_hPlx54[m];
  uint32_t* rbuf = t.yrd_rbuffer.data();
  uint32_t* wbuf = t.yrd_wbuffer.data();

  bool failed = false;
  // Compares the bank from the resume position; 1 on to the next pass, 0
  // or -1 to return with.
  auto compare = [&](int bank, int idx, uint32_t start_block, uint32_t start_word, uint32_t pattern,
                     bool random) -> int {
    for (uint32_t b = start_block; b < g.blocks; ++b) {
      if (poll_stop()) return 0;
      for (uint32_t w = b == start_block ? start_word : 0; w < g.block_length; ++w) {
        // The full 32 bits are drawn before masking, so modules with 28-bit data use up the same
        // sequence as the others.
        const uint32_t want =
            random ? (random32() & mask) : ((b == 0 && w == 0) ? (~pattern & mask) : pattern);
        const uint32_t got = rbuf[size_t{b} * g.block_length + w] & mask;
        if (got == want) continue;
        if (!t.standalone) return -1;
        if (poll_stop()) return 0;
        failed = true;
        std::snprintf(t.message, sizeof t.message,
                      "\n  Error - Bank %d  Address 0x%-8x   Pattern - 0x%08x  Read value - 0x%08x",
                      bank, (b * g.block_length + w) * 4, want, got);
        if (t.break_on_error) {
          stop_behind(bank, idx, b, w, g);
          return -1;
        }
      }
    }
    return 1;
  };

  for (int bank = t.bank_count; bank < g.banks; ++bank) {
    const uint32_t local = static_cast<uint32_t>(bank * kBankStride);
    uint8_t* window_bank = p.mem_window + bank * kBankStride;
    for (int idx = t.pat_count; idx < 4; ++idx) {
      const uint32_t pattern = patterns[idx];
      uint32_t start_block = 0, start_word = 0;
      if (!resuming()) {
        // memset serves when the four bytes are equal, as in 0x55555555; other patterns are filled
        // word by word.
        if ((pattern & 0xFF) == ((pattern >> 16) & 0xFF) &&
            (pattern & 0xFF) == ((pattern >> 8) & 0xFF) && (pattern & 0xFF) == (pattern >> 24))
          std::memset(wbuf, static_cast<int>(pattern & 0xFF), bank_bytes);
        else
          std::fill(wbuf, wbuf + g.bank_words, pattern);
        if (!P9054_DMAReadWriteLargeBlock(h, 0, local, wbuf, bank_bytes, 0, 4, 0))
          return dma_error();
        const uint32_t complement = ~pattern;
        // The pattern went in by DMA, but this word goes through the window, so the DMA read below
        // also shows whether both ways reach the same place.
        std::memcpy(window_bank, &complement, 4);
      } else {
        start_block = resume_block();
        start_word = resume_word();
      }
      t.was_err = 0;
      if (!P9054_DMAReadWriteLargeBlock(h, 0, local, rbuf, bank_bytes, 1, 4, 0)) return dma_error();
      const int r = compare(bank, idx, start_block, start_word, pattern, false);
      if (r <= 0) return static_cast<int16_t>(r);
    }
    t.pat_count = 4;
    uint32_t start_block = 0, start_word = 0;
    if (!resuming()) {
      t.random.seed(static_cast<uint32_t>(t.test_count));
      for (uint32_t i = 0; i < g.bank_words; ++i) {
        const uint32_t v = random32();
        std::memcpy(window_bank + 4ull * i, &v, 4);
      }
    } else {
      start_block = resume_block();
      start_word = resume_word();
    }
    t.was_err = 0;
    if (!P9054_DMAReadWriteLargeBlock(h, 0, local, rbuf, bank_bytes, 1, 4, 0)) return dma_error();
    if (start_block == 0 && start_word == 0) t.random.seed(static_cast<uint32_t>(t.test_count));
    if (poll_stop()) return 0;
    const int r = compare(bank, 4, start_block, start_word, 0, true);
    if (r <= 0) return static_cast<int16_t>(r);
    t.pat_count = 0;
  }
  reset_position();
  return failed ? -1 : 0;
}

// Rate text numbers: fixed with two decimals, right-aligned in five places,
// whatever the locale.
std::string fixed2(double v) {
  char buf[48] = {};
  // to_chars ignores the locale: 3.14159 becomes 3.14 and gets one leading space. A value too long
  // for the buffer is shown as a question mark.
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed, 2);
  std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("?");
  if (s.size() < 5) s.insert(0, 5 - s.size(), ' ');
  return s;
}

}  // namespace

void zpn_test_free_buffers() { free_buffers(); }

// The tests use the private record without checking it again, so it must exist here. ZPN_MOD_NO is
// returned but not stored in zpn_error.
int16_t memtest(int16_t mod_no) {
  const int m = mod_no;
  if (m < 0 || m >= kZpnMaxModules || !g_zpn.zpn_priv[m] || !g_zpn.zpndata[m]) return ZPN_MOD_NO;
  return g_zpn.zpn_priv[m]->two_tdc_type ? memtest_two_tdc(m) : memtest_single(m);
}

// Times up to four ways of reading 256 KiB: single port reads, port string, window string and DMA.
// The data read is not compared; -1 means that a transfer failed, or that there is no buffer.
int16_t speedtest(int16_t mod_no) {
  auto& t = zpn_test;
  const int m = mod_no;
  if (m < 0 || m >= kZpnMaxModules || !g_zpn.zpn_priv[m] || !g_zpn.zpndata[m]) return ZPN_MOD_NO;
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool two = p.two_tdc_type != 0;
  if (g_zpn.zpn_hardware != 0) return 0;  // nothing to measure
  uint32_t bl = 0x1000;
  if (!two) {
    ZPN_set_parameter(mod_no, kParMode, 0);
    _CountingMemInfo info{};
    if (ZPN_configure_memory(mod_no, 12, 0, &info) == 0 && info.block_length > 0)
      bl = static_cast<uint32_t>(info.block_length);
    OUTW(m, kMemAddress, 0);
  }
  constexpr size_t kBufBytes = 0x100004;
  constexpr uint32_t kChunk = 0x40000;  // 256 KiB
  if (bl > kChunk / 2) bl = kChunk / 2;
  if (t.string_buf.size() < kBufBytes) alloc_string_buf(kBufBytes);
  if (t.string_buf.empty()) return -1;
  if (poll_stop()) {
    free_buffers();
    return 0;
  }
  const bool usb = caps.usb;
  const bool window = p.mem_window != nullptr;
  // Methods from first up to last - 1 are run. A memory-mapped module skips the port methods 0 and
  // 1, and a module with a window runs the DMA method 3 when mem_access is 2.
  const int first = !p.mem_mapped ? 0 : usb ? 3 : 2;
  const int last = window ? (t.mem_access == 2 ? 4 : 3) : (usb ? 4 : 2);

  // Memory filled with 0x5555.
  if (!two) {
    for (int32_t page = 0; page < 32; ++page) {
      const int16_t r = ZPN_fill_memory(mod_no, -1, page, 0x5555);
      if (r <= 0) continue;
      const double t0 = Timer();
      uint16_t state = 0x8000;
      while ((state & 0x8000) && Timer() - t0 <= 2.5)
        if (ZPN_test_state(mod_no, &state) < 0) break;
    }
  } else if (window) {
    // The 0x10000 words of 4 bytes are just the 256 KiB that one read covers; the same data is
    // then written once more by DMA.
    const uint32_t v = 0x55555555;
    for (uint32_t i = 0; i < 0x10000; ++i) std::memcpy(p.mem_window + 4ull * i, &v, 4);
    std::memcpy(t.string_buf.data(), p.mem_window, kChunk);
    if (!P9054_DMAReadWriteBlock(g_zpn.zpn_hPlx54[m], 0, t.string_buf.data(), kChunk, 0, 4, 0)) {
      free_buffers();
      return dma_error();
    }
  }

  uint16_t saved10 = 0;
  bool set10 = false;
  uint32_t status = 0;
  int16_t result = 0;
  for (int method = first; method < last; ++method) {
    int repeats = 12, blocks = 32;
    char name[256];
    switch (method) {
      case 0:
        repeats = 1;
        std::snprintf(name, sizeof name, "%s  Single I/O ", t.m_name_txt ? t.m_name_txt : "");
        break;
      case 1:
        std::snprintf(name, sizeof name, "%s", "      I/O String Transfer    ");
        break;
      case 2:
        std::snprintf(name, sizeof name, "%s", "      MEM String Transfer ");
        break;
      default:
        std::snprintf(name, sizeof name, "%s", "      MEM DMA Transfer   ");
        break;
    }
    // The register is saved before bit 0 is set, and set10 records that saved10 is valid, so that
    // the DMA method can put the old value back.
    if (method == 2 && caps.mem_access_bit16) {
      saved10 = INPW(m, kFill);
      set10 = true;
      OUTW(m, kFill, static_cast<uint16_t>(saved10 | 1));
    }
    if (method == 3 && caps.mem_access_bit16 && set10) OUTW(m, kFill, saved10);
    if (method >= 2) blocks = 1;
    auto* words = reinterpret_cast<uint16_t*>(t.string_buf.data());
    const double t0 = Timer();
    for (int rep = 0; rep < repeats && result == 0; ++rep) {
      if (method <= 1) {
        for (int b = 0; b < blocks; ++b) {
          set_memory_block(mod_no, b);
          set_memory_address(mod_no, 0);
          OUTW(m, kDataPort, 0);
          if (method == 0) {
            for (uint32_t w = 0; w < bl; ++w) words[w] = INPW(m, kDataPort);
          } else {
            WdTransfer rd{};
            rd.port = p.io_base + kDataPort;
            rd.command = kWdRPSWord;
            rd.bytes = bl * 2;
            rd.data = reinterpret_cast<uintptr_t>(words);
            if (!kernel_transfer(&rd, &status)) {
              result = transfer_error(status);
              break;
            }
          }
        }
      } else if (method == 2) {
        const uint32_t zero = 0;
        std::memcpy(p.mem_window, &zero, 4);
        WdTransfer rd{};
        rd.port = p.ring_bus_addr;
        rd.command = kWdRMSDword;
        rd.bytes = kChunk;
        rd.auto_inc = 1;
        rd.data = reinterpret_cast<uintptr_t>(words);
        if (!kernel_transfer(&rd, &status)) result = transfer_error(status);
      } else if (usb) {
        if (!USB_DMAReadLargeBlock(g_zpn.zpn_hMmUSB[m], 0, words, kChunk, 0)) {
          std::snprintf(t.message, sizeof t.message, "%s", "\n  USB DMA Error ");
          result = -1;
        }
      } else {
        const int ok = two ? P9054_DMAReadWriteBlock(g_zpn.zpn_hPlx54[m], 0, words, kChunk, 1, 4, 0)
                           : P9054_DMAReadBlock(g_zpn.zpn_hPlx54[m], 0, words, kChunk);
        if (!ok) result = dma_error();
      }
    }
    // Leaving the loop instead of returning lets the buffers be released below.
    if (result != 0) break;
    const double elapsed = Timer() - t0;
    const double ms = 1000.0 * elapsed / repeats;
    // A repetition counts as a quarter of a megabyte: 12 of them in 0.03 s give 2.5 ms each and
    // 100 MB/s. The test for zero guards the division.
    const double rate = elapsed > 0 ? (repeats / 4.0) / elapsed : 0.0;
    if (t.standalone) {
      std::snprintf(t.message, sizeof t.message, "\n %s  Read 256kB -  %s msec  -  %s MB/sec", name,
                    fixed2(ms).c_str(), fixed2(rate).c_str());
      // The next method overwrites the message, so the callback run in poll_stop is where the
      // front end can pick this one up.
      if (poll_stop()) break;
    }
  }
  free_buffers();
  if (caps.mem_access_bit16 && t.mem_access != 0 && set10) OUTW(m, kFill, saved10);
  return result;
}

}  // namespace qv
