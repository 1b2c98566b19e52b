// The two test parts: the memory test (four fixed patterns and a random pass
// through both banks, with a resume point after a mismatch) and the
// transfer-speed test.
#include <cstdio>
#include <cstring>

#include "common/plx_dma.h"
#include "common/qv_pci.h"
#include "platform/kit/kit_types.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/driver/trv_modtext.h"
#include "scaler/driver/trv_regs.h"
#include "scaler/test/trv_test.h"

namespace qv {

namespace {

using namespace trv_reg;

constexpr uint16_t kCtlTest = 0x2000;   // control bit set before a test
// In 16-bit words this is 1024, the part of buf a fixed pattern has to fill.
constexpr uint32_t kPieceBytes = 2048;  // one string transfer of the memory test
constexpr int kPieces = 128;            // 128 x 2048 bytes = one bank
// 0x10000 double words are 262144 bytes, the same as the 0x20000 words of a bank.
constexpr uint32_t kWindowDwords = 0x10000;
// Without break-on-error at most this many mismatches of one pass are listed.
constexpr int kListedMismatches = 32;

// One state shared by the write and compare phases, so the order of calls decides which words come
// out.
uint32_t g_rand_state = 1;

// A window smaller than a whole bank counts as not mapped, because the loops that use it run to
// kWindowDwords without a further check.
bool window_mapped(int m) {
  const _ScalerPrivData& pr = trv_priv[m];
  return pr.mem_window != nullptr && pr.mem_window_words >= kWindowDwords;
}

// One kernel transfer record.
WdTransfer record(uint64_t port, uint32_t command, uint32_t bytes, uint64_t data,
                  uint32_t auto_inc = 0) {
  WdTransfer t{};
  t.port = port;
  t.command = command;
  t.bytes = bytes;
  t.auto_inc = auto_inc;
  t.options = 0;
  t.data = data;
  return t;
}

bool send(WdTransfer& t) {
  if (qv_hWD == -1) return false;
  return kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &t, sizeof t, 0) == kWdSuccess;
}

// Transfer lists of the memory test for the modules reached through the
// data register: the write list (address 0, 128 pieces, address 0, the
// complement word) and the read list (address 0, 128 pieces).
struct TransferLists {
  // 1 address, 128 pieces, 1 address and 1 complement word make 131 entries; the read list stops
  // after the pieces, at 129.
  WdTransfer write[131];
  WdTransfer read[129];
};

// The records hold raw addresses into buf, so buf must have its final size before this runs and
// must not be reallocated while the lists are in use.
void build_lists(int m, TransferLists& l) {
  const uint64_t io = trv_priv[m].io_base;
  const uint64_t b = reinterpret_cast<uintptr_t>(buf.data());
  l.write[0] = record(io + kMemAddr, kWdWPWord, 0, 0);
  for (int i = 1; i <= kPieces; i++) l.write[i] = record(io + kData, kWdWPSWord, kPieceBytes, b);
  l.write[129] = record(io + kMemAddr, kWdWPWord, 0, 0);
  l.write[130] = record(io + kData, kWdWPWord, 0, 0);
  l.read[0] = record(io + kMemAddr, kWdWPWord, 0, 0);
  for (int i = 1; i <= kPieces; i++)
    l.read[i] =
        record(io + kData, kWdRPSWord, kPieceBytes, b + static_cast<uint64_t>(i - 1) * kPieceBytes);
}

// With spread off, all pieces send the same first 2048 bytes of buf, enough for a constant
// pattern. With it on, piece i starts at (i - 1) * 2048, so the whole buffer goes out.
void point_write_pieces(TransferLists& l, bool spread) {
  const uint64_t b = reinterpret_cast<uintptr_t>(buf.data());
  for (int i = 1; i <= kPieces; i++)
    l.write[i].data = spread ? b + static_cast<uint64_t>(i - 1) * kPieceBytes : b;
}

// Both ends are included, and the first refused record ends the list.
bool send_list(WdTransfer* list, int first, int last) {
  for (int i = first; i <= last; i++) {
    if (!send(list[i])) return false;
  }
  return true;
}

// Processes the panel's events while a part runs; true when the user asked
// the part to end.
bool user_break() {
  // Panel events are handled only when standalone; the exit flag is looked at in either case.
  if (standalone) ProcessSystemEvents();
  return test_exit != 0;
}

// Reads the whole bank into buf: by DMA (type 41) or through the read list.
// False after a DMA failure, with the message set.
bool read_bank(int m, TransferLists& l) {
  if (trv_mod[m].module_type == TRV_TYPE_PCI54) {
    if (!P9054_DMAReadBlock(trv_hPlx54[m], 0, buf.data(), kTestWords * 2)) {
      message = std::string("\n  DMA Error - ") + P9054_ErrorString;
      return false;
    }
    return true;
  }
  if (!send_list(l.read, 0, kPieces)) {
    message = "\n  Transfer Error - the kernel driver refused a read";
    return false;
  }
  return true;
}

// The address is set once and not per word, so the loop relies on the card advancing it with each
// data write. It is left at 0 afterwards.
void write_data_register(int m, const uint16_t* words, uint32_t count) {
  trv_wr(m, kMemAddr, 0);
  for (uint32_t i = 0; i < count; i++) trv_wr(m, kData, words[i]);
  trv_wr(m, kMemAddr, 0);
}

// Write phase of a fixed pattern.
bool write_pattern(int m, uint16_t p, TransferLists& l) {
  const uint16_t comp = static_cast<uint16_t>(~p);
  if (trv_mod[m].module_type == TRV_TYPE_PCI54) {
    if (window_mapped(m)) {
      volatile uint32_t* w = trv_priv[m].mem_window;
      const uint32_t both = (static_cast<uint32_t>(p) << 16) | p;
      for (uint32_t i = 0; i < kWindowDwords; i++) w[i] = both;
      // Word 0 carries the complement and sits in the low half: for 0x5555 the first double word
      // is 0x5555AAAA. The compare loop in memtest expects exactly this.
      w[0] = (static_cast<uint32_t>(p) << 16) | comp;
    } else {
      for (uint32_t i = 0; i < kTestWords; i++) buf[i] = p;
      buf[0] = comp;
      write_data_register(m, buf.data(), kTestWords);
    }
    return true;
  }
  for (uint32_t i = 0; i < kPieceBytes / 2; i++) buf[i] = p;
  point_write_pieces(l, false);
  // Goes out last, after the address was set back to 0, and so replaces word 0 of the pattern.
  l.write[130].data = comp;
  if (!send_list(l.write, 0, 130)) {
    message = "\n  Transfer Error - the kernel driver refused a write";
    return false;
  }
  return true;
}

// Write phase of the random pass.
bool write_random(int m, TransferLists& l) {
  // Seeded with the cycle count; memtest seeds with the same value before comparing and so gets
  // the same words again.
  test_srand(static_cast<uint32_t>(test_count));
  for (uint32_t i = 0; i < kTestWords; i++) buf[i] = test_random_word();
  if (trv_mod[m].module_type == TRV_TYPE_PCI54) {
    trv_wr(m, kMemAddr, 0);
    if (window_mapped(m)) {
      volatile uint32_t* w = trv_priv[m].mem_window;
      // Two words go into each double word, the even one in the low half.
      for (uint32_t i = 0; i < kWindowDwords; i++)
        w[i] = static_cast<uint32_t>(buf[2 * i]) | (static_cast<uint32_t>(buf[2 * i + 1]) << 16);
      trv_wr(m, kMemAddr, 0);
    } else {
      write_data_register(m, buf.data(), kTestWords);
    }
    return true;
  }
  point_write_pieces(l, true);
  // Stops at entry 129, leaving out the complement word, since the random pass has none.
  if (!send_list(l.write, 0, 129)) {
    message = "\n  Transfer Error - the kernel driver refused a write";
    return false;
  }
  return true;
}

void set_bank(int m, int bank) { trv_rmw(m, kCounterCtl, kCcSelB, bank ? kCcSelB : 0); }

// Marks the part as finished whether it passed, was stopped or failed; the result alone tells
// these apart.
int16_t mem_finish(int16_t result) {
  test_part_finished = 1;
  return result;
}

// The address is shown in bytes, hence word * 2.
void format_mismatch(int bank, uint32_t word, uint16_t expected, uint16_t read) {
  char text[128];
  std::snprintf(text, sizeof text,
                "\n  Error - Bank %d  Address 0x%-5x   Pattern - 0x%-4x  Read value - 0x%-4x", bank,
                word * 2, expected, read);
  message = text;
}

// What a mismatch does. Returns 1 to go on comparing, 0 or -1 to end the
// part with that result. next_pat/next_word: the resume point after it.
int on_mismatch(int bank, int pat, uint32_t word, uint16_t expected, uint16_t read, int* listed) {
  // Outside standalone use, the first mismatch ends the test without a message.
  if (!standalone) return -1;
  if (user_break()) return 0;
  format_mismatch(bank, word, expected, read);
  if (break_on_error) {
    was_err = 1;
    bank_count = bank;
    // The resume point is the word after the mismatch. A mismatch in the last word, 0x1FFFF, of
    // pattern 2 resumes at word 0 of pattern 3; in the random pass it moves on to the next bank.
    // After bank 1 that makes bank_count 2, so the next memtest call skips its loops and completes
    // the cycle.
    if (word + 1 < kTestWords) {
      pat_count = pat;
      adr_count = static_cast<int>(word + 1);
    } else if (pat < 4) {
      pat_count = pat + 1;
      adr_count = 0;
    } else {
      bank_count = bank + 1;
      pat_count = 0;
      adr_count = 0;
    }
    return -1;
  }
  // Without break-on-error the mismatches are listed, up to a limit per pass.
  if (*listed < kListedMismatches) {
    disp_mes();
  } else if (*listed == kListedMismatches) {
    char text[96];
    std::snprintf(text, sizeof text, "\n  Further errors of Bank %d  Pattern %d not listed", bank,
                  pat);
    message = text;
    disp_mes();
  }
  ++*listed;
  return 1;
}

}  // namespace

void test_srand(uint32_t seed) { g_rand_state = seed; }

uint32_t test_rand() {
  // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence well defined.
  g_rand_state = g_rand_state * 1103515245u + 12345u;
  return (g_rand_state >> 16) & 0x7FFFu;
}

uint16_t test_random_word() {
  // Two separate statements fix the order of the calls. After the cut only the lowest bit of hi
  // survives, as bit 15: hi 3 and lo 5 give 0x18005, cut to 0x8005.
  const uint32_t hi = test_rand();
  const uint32_t lo = test_rand();
  return static_cast<uint16_t>((hi << 15) | lo);
}

std::vector<int> speed_modes(int module_type, bool mapped) {
  std::vector<int> modes = {0, 1};
  if (mapped) {
    modes.push_back(2);
    modes.push_back(3);
  }
  // DMA depends on the module type alone, not on a mapped window.
  if (module_type == TRV_TYPE_PCI54) modes.push_back(4);
  return modes;
}

int16_t execute_test_part(int16_t part) {
  // Without hardware or a valid module nothing runs, and test_part_finished is left as it was.
  if (hardware == 0) return 0;
  if (act_mod < 0 || act_mod >= kTrvMaxModules) return 0;
  if (buf.size() != kTestWords) buf.assign(kTestWords, 0);
  if (part == 0) return memtest(act_mod);
  if (part == 1) return speedtest(act_mod);
  return 0;
}

// Bank, pattern and address are globals and are not reset on entry, so a call after a mismatch
// carries on where the last one ended. Each pass writes the bank, reads it back whole and compares
// it word by word.
int16_t memtest(int16_t module) {
  const int m = module;
  if (buf.size() != kTestWords) buf.assign(kTestWords, 0);
  TransferLists lists;
  build_lists(m, lists);
  test_part_finished = 0;
  trv_rmw(m, kControl, kCtlTest, kCtlTest);
  for (; bank_count <= 1; bank_count++) {
    const int b = bank_count;
    set_bank(m, b);
    point_write_pieces(lists, false);
    for (; pat_count <= 4; pat_count++) {
      const int k = pat_count;
      const bool random = k == 4;
      // On a resume the pattern is still in the bank, so it is read again but not rewritten.
      const bool resume = was_err && adr_count != 0;
      const uint32_t start = resume ? static_cast<uint32_t>(adr_count) : 0;
      if (!resume) {
        const bool ok = random ? write_random(m, lists) : write_pattern(m, kTestPatterns[k], lists);
        if (!ok) return mem_finish(-1);
      }
      // Cleared once the start is taken, so that the following patterns are written and compared
      // from word 0.
      was_err = 0;
      adr_count = 0;
      // Not done on a resume: the generator already stands at the word after the mismatch, and
      // seeding would shift every expected value.
      if (random && start == 0) test_srand(static_cast<uint32_t>(test_count));
      if (user_break()) return mem_finish(0);
      if (!read_bank(m, lists)) return mem_finish(-1);
      int listed = 0;
      for (uint32_t i = start; i < kTestWords; i++) {
        uint16_t expected;
        if (random) {
          expected = test_random_word();
        } else {
          const uint16_t p = kTestPatterns[k];
          expected = i == 0 ? static_cast<uint16_t>(~p) : p;
        }
        if (buf[i] == expected) continue;
        const int r = on_mismatch(b, k, i, expected, buf[i], &listed);
        if (r <= 0) return mem_finish(static_cast<int16_t>(r));
      }
    }
    // The next bank begins with the first pattern again.
    pat_count = 0;
  }
  // Reached only when both banks are through; the resume point is cleared and t_end marks the full
  // pass.
  bank_count = 0;
  pat_count = 0;
  adr_count = 0;
  t_end = 1;
  return mem_finish(0);
}

// Times each way of reading that the module offers. The data lands in buf but is not compared;
// only the elapsed time counts.
int16_t speedtest(int16_t module) {
  const int m = module;
  if (buf.size() != kTestWords) buf.assign(kTestWords, 0);
  test_part_finished = 0;
  trv_wr(m, kIdent, 0);
  trv_rmw(m, kControl, kCtlTest, kCtlTest);
  if (user_break()) return mem_finish(0);
  const int type = trv_mod[m].module_type;
  const bool mapped = window_mapped(m);
  const _ScalerPrivData& pr = trv_priv[m];
  int pieces = 32;
  for (int mode : speed_modes(type, mapped)) {
    int reps = 12;
    char label[64];
    switch (mode) {
      case 0:
        std::snprintf(label, sizeof label, "\n%s     Single I/O   ", module_name[m]);
        reps = 1;
        pieces = 32;
        break;
      case 1:
        std::snprintf(label, sizeof label, "      I/O String Transfer    ");
        pieces = 32;
        break;
      case 2:
        std::snprintf(label, sizeof label, "      MEM Direct Read     ");
        pieces = 1;
        break;
      case 3:
        std::snprintf(label, sizeof label, "      MEM String Transfer ");
        pieces = 1;
        break;
      // Sets no piece count, so the one of the mode before stays: 1 piece of 262144 bytes after
      // the window modes, or 32 pieces of 8192 bytes without a window.
      default:
        std::snprintf(label, sizeof label, "      MEM DMA Transfer   ");
        break;
    }
    // Only the two modes that read through the data register need the memory address set.
    if (mode <= 1) trv_wr(m, kMemAddr, 0);
    const double t0 = Timer();
    for (int r = 0; r < reps; r++) {
      switch (mode) {
        case 0:
          // 32 * 4096 is 131072 words, one whole bank.
          for (uint32_t i = 0; i < static_cast<uint32_t>(pieces) * 4096; i++)
            buf[i] = trv_rd(m, kData);
          break;
        case 1:
          // Each piece overwrites the start of buf.
          for (int p = 0; p < pieces; p++) trv_string_read(m, buf.data(), 8192);
          break;
        case 2: {
          uint32_t* dst = reinterpret_cast<uint32_t*>(buf.data());
          for (uint32_t i = 0; i < kWindowDwords; i++) dst[i] = pr.mem_window[i];
          break;
        }
        case 3: {
          WdTransfer t = record(pr.mem_base, kWdRMSDword, kWindowDwords * 4,
                                reinterpret_cast<uintptr_t>(buf.data()), 1);
          send(t);
          break;
        }
        default: {
          const uint32_t piece =
              static_cast<uint32_t>(kTestWords * 2 / static_cast<uint32_t>(pieces));
          for (int p = 0; p < pieces; p++) {
            if (!P9054_DMAReadBlock(trv_hPlx54[m], 0, buf.data(), piece)) {
              message = std::string("\n  DMA Error - ") + P9054_ErrorString;
              return mem_finish(-1);  // finished too, as the memory test
            }
          }
          break;
        }
      }
    }
    // One repetition reads 256 kB, a quarter of a megabyte: 12 repetitions in 0.5 s give 41.67
    // msec each and 3 / 0.5 = 6.00 MB/sec.
    const double dt = Timer() - t0;
    if (standalone) {
      char text[160];
      if (dt > 0) {
        std::snprintf(text, sizeof text, "\n %s  Read 256kB -  %5.2f msec  -  %5.2f MB/sec", label,
                      1000.0 * dt / reps, (reps / 4.0) / dt);
      } else {
        std::snprintf(text, sizeof text, "\n %s  Read 256kB -  below the timer's resolution",
                      label);
      }
      message = text;
      disp_mes();
    }
    // A stop takes effect between modes, not within one.
    if (user_break()) return mem_finish(0);
  }
  return mem_finish(0);
}

}  // namespace qv
