// Hardware self-test of the photon-counting modules: the process-wide test
// state that a test front end sets and reads, the register lists and
// patterns, the frame, the register and timer tests, the memory-address
// selection and the test's own random generator.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/kit/kit_types.h"

namespace qv {

inline constexpr int kZpnTestMessageSize = 320;

// One register of a test list: offset, access width (1: 16-bit, 0: 8-bit)
// and the bits that must read back as written.
struct ZpnTestReg {
  uint32_t offset;
  uint32_t width;
  uint32_t mask;
};

// The test's pseudo-random generator: 15-bit values (0 to 32767), the
// sequence fixed by the seed, apart from every other random source.
class ZpnTestRandom {
 public:
  void seed(uint32_t s) { state_ = s; }
  int next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }

 private:
  uint32_t state_ = 1;
};

// The test state (one test at a time in a process).
struct ZpnTestState {
  int16_t standalone = 0;
  int16_t break_on_error = 0;
  int16_t test_exit = 0;
  int16_t no_of_parts = 3;
  int16_t mod_type = 0;
  const char* m_name_txt = nullptr;
  char config_path[260] = "";
  char message[kZpnTestMessageSize] = "";
  int16_t mem_access = 0;
  int16_t io_only = 0;
  int16_t reg_count = 0, pat_count = 0;
  int16_t bank_count = 0, curve_count = 0, adr_count = 0;
  int16_t tim_count = 0;
  int16_t was_err = 0;
  int32_t test_count = 0;
  ZpnTestRandom random;
  // Transfer buffer of the memory and speed tests (lstring_buf: its 32-bit
  // view) and the whole-memory images of a USB module; they live for one
  // memory or speed test.
  std::vector<uint8_t> string_buf;
  uint32_t* lstring_buf = nullptr;
  std::vector<uint16_t> usb_rdbuf, usb_wrbuf;
  // Block-transfer test: its buffers (32-bit items, only growing; the 16-bit
  // views are used for 16-bit items), its controls and kernel requests.
  std::vector<uint32_t> yrd_rbuffer, yrd_wbuffer;
  uint32_t yrd_buffer_size = 0;
  uint16_t* zpn_rbuffer = nullptr;
  uint16_t* zpn_wbuffer = nullptr;
  int32_t yrd_action = 0;       // 0 read, 1 write, 2 write, read back and compare
  int32_t yrd_access_type = 0;  // 0 memory window, 1 kernel string transfer, 2 DMA
  uint32_t yrd_start_adr = 0;   // bytes
  uint32_t yrd_count = 0;       // items
  uint32_t first_val = 0, second_val = 0;
  int32_t test_access_len = 0;  // 0: 16-bit items (two-TDC modules: always 32-bit)
  WdTransfer DRTrns{}, DWTrns{};
  // Called between steps in standalone mode (a front end polls its events
  // there and may set test_exit); none by default.
  void (*poll_events)() = nullptr;
};
extern ZpnTestState zpn_test;

// Back to the start state (tests).
void zpn_test_reset();

// Register lists and patterns.
extern const ZpnTestReg reg600[14], reg700[14], reg130[13], reg800[17], reg140[15], reg930[18],
    reg150[15];
extern const uint32_t rpattern[36];
extern const uint32_t mpattern[4], lmpattern[4], l32mpattern[4];

// The register list of module m, copied, with entries 0 and 1 moved to the
// module's register variants; moved[i] tells which entries moved.
std::vector<ZpnTestReg> zpn_test_reg_list(int m, std::array<bool, 2>* moved);

// The self-test of one module: prepares a run (embedded: the resume
// positions cleared; standalone: the driver started again from config_path)
// and, with do_test, runs parts 0 to no_of_parts - 1. 0 passed, -12 a part
// failed; standalone: the start's error or the module's state otherwise.
int16_t test_hardware(int16_t mod_no, int16_t do_test, int16_t standalone);
// One part: 0 register test, 1 memory test, 2 timer test (two-TDC modules:
// block transfers), 3 speed test, 4 block transfers; chooses mem_access.
// The memory test runs in standalone mode only (embedded: 0). Other parts: 0.
int16_t execute_test_part(int16_t mod_no, int16_t part);

// Register test: 0 passed (or aborted), -1 a mismatch (standalone mode
// formats it into message and, with break_on_error, resumes behind it on
// the next call).
int16_t regtest(int16_t mod_no);

// Timer test: 0 passed (or aborted), -1 a timer that expired too early or
// not in time; the stop register is written 0 on every exit.
int16_t timtest(int16_t mod_no);

// Memory test: fixed patterns and random data through every bank and block,
// read back the way mem_access tells (0 data port, 1 memory window, 2 DMA).
// 0 passed (or aborted, or simulation), -1 a mismatch or a failed transfer
// (standalone mode formats it into message and, with break_on_error,
// resumes behind the failing word on the next call), -25 the fill failed.
int16_t memtest(int16_t mod_no);
// Speed test: reads 256 KiB by each access method the module offers and
// formats time and rate into message (standalone mode). 0, -1 a failed
// transfer or no buffer.
int16_t speedtest(int16_t mod_no);
// Frees the transfer buffer and the USB images of the memory and speed tests.
void zpn_test_free_buffers();

// Block-transfer test: init_yrd_test prepares the buffers, the written
// values and the kernel requests from the controls; dma_test writes, reads
// and compares. 0 passed (or aborted, or a mismatch in embedded mode); -1 a
// mismatch (standalone), a failed transfer or a range outside the module's
// memory.
void init_yrd_test(int16_t mod_no);
int16_t dma_test(int16_t mod_no);

// Selection of a memory block and of the word within it for data-port access.
void set_memory_block(int16_t mod_no, int32_t block);
void set_memory_address(int16_t mod_no, int32_t address);
// Seeds the generator with test_count and draws four values for each of
// words / 2 iterations, as a memory test of that many words would.
void skip_random_words(uint32_t words);

}  // namespace qv
