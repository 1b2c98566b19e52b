// Hardware self-test: the test state, the register lists and patterns, and
// the register test.
#include "photon/driver/zpn_test.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "platform/rt/rt_time.h"

namespace qv {

using namespace zpnreg;

// Runs the hardware self-test of one module: test_hardware prepares a run, and execute_test_part
// picks the memory access method and calls one test per part. regtest writes patterns to registers
// and compares what reads back; timtest starts two timers and compares their expiry bits with
// measured time. They share zpn_test, where reg_count, pat_count and tim_count hold the position
// at which a broken-off standalone run goes on; pat_count is the pattern index in one test and the
// timer value index in the other. The module needs its private data set up first, since both tests
// use it unchecked.
ZpnTestState zpn_test;

// Assigning a fresh state also frees the memory of the vectors and sets poll_events, config_path
// and the raw buffer pointers to their defaults, so a front end must set its own fields again
// afterwards.
void zpn_test_reset() { zpn_test = ZpnTestState{}; }

// ---- Register lists --------------------------------------------------------------

const ZpnTestReg reg600[14] = {
    {kTacCmd, 1, 0xFFFF},      {kAnalog, 1, 0xFFFF},   {kSerial, 1, 0x0007},
    {kControl, 1, 0xF1FF},     {kInUse, 1, 0xFF00},    {kFill, 1, 0x8BFE},
    {kBlockOffset, 1, 0x0FFF}, {kMemCtrl, 1, 0xC000},  {kPageAddress, 1, 0x0FFF},
    {kColTimer, 1, 0xFFFF},    {kRepTimer, 1, 0xFFFF}, {kTimerCtl, 1, 0x0F7F},
    {kTacCmd, 1, 0xFFFF},      {kAnalog, 1, 0xFFFF}};
// Entries 12 and 13 repeat the first two registers. zpn_test_reg_list moves only entries 0 and 1,
// so the repeats still test the listed offsets on a module whose variants lie elsewhere.
const ZpnTestReg reg700[14] = {
    {kTacCmd, 1, 0xFFFF},      {kAnalog, 1, 0xFFFF},   {kSerial, 1, 0x0007},
    {kControl, 1, 0xFFFF},     {kInUse, 1, 0xFFFF},    {kFill, 1, 0x2BFE},
    {kBlockOffset, 1, 0x0FFF}, {kMemCtrl, 1, 0xDFFF},  {kPageAddress, 1, 0xFFFF},
    {kColTimer, 1, 0xFFFF},    {kRepTimer, 1, 0xFFFF}, {kTimerCtl, 1, 0x0F7F},
    {kTacCmd, 1, 0xFFFF},      {kAnalog, 1, 0xFFFF}};
const ZpnTestReg reg130[13] = {
    {kTacCmd, 1, 0xFFFF},      {kAnalog, 1, 0xFFFF},   {kSerial, 1, 0x00FF},
    {kControl, 1, 0xF3CF},     {kInUse, 1, 0xFFFF},    {kFill, 1, 0x8BFE},
    {kBlockOffset, 1, 0x0FFF}, {kMemCtrl, 1, 0xC000},  {kPageAddress, 1, 0x07FF},
    {kColTimer, 1, 0xFFFF},    {kRepTimer, 1, 0xFFFF}, {kTimerCtl, 1, 0x0F73},
    {kTacLimits130, 1, 0xFFFF}};
// kPageAddress and kAddress56 get a second comparison in regtest, through kAddressHigh, when the
// module has split_mem_address.
const ZpnTestReg reg800[17] = {
    {kTacCmd, 1, 0xFFFF},      {kAnalog, 1, 0xFFFF},    {kSerial, 1, 0x0007},
    {kControl, 1, 0xFFFF},     {kInUse, 1, 0xFFFF},     {kFill, 1, 0xEFFE},
    {kBlockOffset, 1, 0xFFFF}, {kMemCtrl, 1, 0xDFFF},   {kPageAddress, 1, 0xFFFF},
    {kColTimer, 1, 0xFFFF},    {kRepTimer, 1, 0xFFFF},  {kTimerCtl, 1, 0x0F7F},
    {kTac830, 1, 0xFFFF},      {kAnalog830, 1, 0xFFFF}, {kExtScan, 1, 0x00FF},
    {kFlyback830, 1, 0xFFFF},  {kAddress56, 1, 0xFFFF}};
// A mask limits the written value as well as the comparison. With 0xFFFE for kMemAddress, pattern
// 0x0001 is written as 0, and bit 0 is ignored on reading back.
const ZpnTestReg reg140[15] = {
    {kTacCmd, 1, 0xFFFF},      {kAnalog, 1, 0xFFFF},       {kSerial, 1, 0x00C7},
    {kControl, 1, 0x7FFF},     {kMemCtrlNewer, 1, 0xDFFF}, {kInUse, 1, 0xFFFF},
    {kFill, 1, 0xEFFF},        {kBlockOffset, 1, 0xFFFF},  {kMemAddress, 1, 0xFFFE},
    {kPageAddress, 1, 0x007F}, {kColTimer, 1, 0xFFFF},     {kRepTimer, 1, 0xFFFF},
    {kTimerCtl, 1, 0x0F7F},    {kAddress48, 1, 0x7FFF},    {kExtScan, 1, 0x003F}};
const ZpnTestReg reg930[18] = {
    {kTacCmd, 1, 0xFFFF},      {kAnalog, 1, 0xFFFF},       {kSerial, 1, 0x00F7},
    {kControl, 1, 0xFFFF},     {kMemCtrlNewer, 1, 0x1FFF}, {kInUse, 1, 0xFFFF},
    {kFill, 1, 0xEFFF},        {kBlockOffset, 1, 0xFFFF},  {kMemAddress, 1, 0xFFFF},
    {kPageAddress, 1, 0xF0FF}, {kColTimer, 1, 0xFFFF},     {kRepTimer, 1, 0xFFFF},
    {kTimerCtl, 1, 0x0F77},    {kAddress48, 1, 0xFFFF},    {kExtScan, 1, 0x00FF},
    {kFlyback830, 1, 0xFFFF},  {kDetControl, 1, 0x003F},   {kFpgaPort, 1, 0x8F00}};
const ZpnTestReg reg150[15] = {
    {kTacCmd, 1, 0xFFFF},      {kAnalog, 1, 0xFFFF},       {kSerial, 1, 0x00FF},
    {kControl, 1, 0xFFFF},     {kMemCtrlNewer, 1, 0xFFFF}, {kInUse, 1, 0xFFFF},
    {kFill, 1, 0xEFFF},        {kBlockOffset, 1, 0xFFFF},  {kMemAddress, 1, 0xFFFE},
    {kPageAddress, 1, 0x007F}, {kColTimer, 1, 0xFFFF},     {kRepTimer, 1, 0xFFFF},
    {kTimerCtl, 1, 0x0F77},    {kExtScan, 1, 0xF03F},      {kFlyback830, 1, 0xFFFF}};

namespace {

// Index 0 is all zeros, 1 to 16 a single set bit (0x0001 to 0x8000), 17 all ones, 18 to 33 a
// single clear bit (0xFFFE to 0x7FFF), and 34 and 35 alternating bits. Together they show bits
// stuck at either level and neighbours that influence each other.
constexpr std::array<uint32_t, 36> make_rpattern() {
  std::array<uint32_t, 36> p{};
  p[0] = 0;
  for (int i = 0; i < 16; ++i) p[1 + i] = 1u << i;
  p[17] = 0xFFFF;
  for (int i = 0; i < 16; ++i) p[18 + i] = 0xFFFF & ~(1u << i);
  p[34] = 0x5555;
  p[35] = 0xAAAA;
  return p;
}
constexpr std::array<uint32_t, 36> kRpattern = make_rpattern();

}  // namespace

// The header declares a plain array with external linkage, so the computed values are copied out
// one by one. They are constant expressions, so the table is ready before any dynamic
// initialisation.
const uint32_t rpattern[36] = {
    kRpattern[0],  kRpattern[1],  kRpattern[2],  kRpattern[3],  kRpattern[4],  kRpattern[5],
    kRpattern[6],  kRpattern[7],  kRpattern[8],  kRpattern[9],  kRpattern[10], kRpattern[11],
    kRpattern[12], kRpattern[13], kRpattern[14], kRpattern[15], kRpattern[16], kRpattern[17],
    kRpattern[18], kRpattern[19], kRpattern[20], kRpattern[21], kRpattern[22], kRpattern[23],
    kRpattern[24], kRpattern[25], kRpattern[26], kRpattern[27], kRpattern[28], kRpattern[29],
    kRpattern[30], kRpattern[31], kRpattern[32], kRpattern[33], kRpattern[34], kRpattern[35]};
const uint32_t mpattern[4] = {0xFFFF, 0x5555, 0xAAAA, 0};
// The same sequence as mpattern in 28 bits: the top four bits stay clear.
const uint32_t lmpattern[4] = {0x0FFFFFFF, 0x05555555, 0x0AAAAAAA, 0};
const uint32_t l32mpattern[4] = {0xFFFFFFFF, 0x55555555, 0xAAAAAAAA, 0};

std::vector<ZpnTestReg> zpn_test_reg_list(int m, std::array<bool, 2>* moved) {
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const ZpnModelCaps& caps = zpn_module_caps(m);
  std::vector<ZpnTestReg> list;
  auto take = [&list](const ZpnTestReg* regs, size_t n) { list.assign(regs, regs + n); };
  if (p.mem_size_code == 0) {
    if (caps.older_regs)
      take(reg130, 13);
    else if (caps.wide_bank)
      take(reg600, 14);
    else
      take(reg700, 14);
  } else if (caps.split_mem_address) {
    take(reg800, 17);
  } else {
    // Each later take replaces the whole list, so the last condition that holds wins: a module
    // with both new_layout and has_detector_fpga ends with reg930.
    take(reg700, 14);
    if (caps.newer_ctrl_bits) take(reg140, 15);
    if (p.new_layout) take(reg150, 15);
    if (caps.has_detector_fpga) take(reg930, 18);
  }
  // The offsets are kept from before the move, so that moved reports a real change only: a variant
  // register at the listed offset counts as not moved.
  const uint32_t first = list[0].offset, second = list[1].offset;
  if (list[0].offset == kTacCmd) list[0].offset = p.reg_tac;
  if (list[0].offset == kAnalog) list[0].offset = p.reg_in_use;
  if (list[1].offset == kAnalog) list[1].offset = p.reg_in_use;
  if (moved) *moved = {list[0].offset != first, list[1].offset != second};
  return list;
}

// Starts at the register and pattern stored in zpn_test and tries each remaining pattern on each
// remaining register. Embedded mode leaves at the first mismatch without a message; standalone
// mode formats the message and either stops there or goes on and returns -1 at the end. Two-TDC
// modules pass without any access.
int16_t regtest(int16_t mod_no) {
  auto& t = zpn_test;
  const int m = mod_no;
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  if (p.two_tdc_type) return 0;
  const ZpnModelCaps& caps = zpn_module_caps(m);
  OUTW(m, kVersion, 0);
  std::array<bool, 2> moved{};
  // A copy of the shared list carries the module's register variants.
  const std::vector<ZpnTestReg> list = zpn_test_reg_list(m, &moved);
  const uint16_t base = g_zpn.zpndata[m] ? g_zpn.zpndata[m]->base_adr : 0;
  bool failed = false;
  for (int e = t.reg_count; e < static_cast<int>(list.size()); ++e) {
    const ZpnTestReg& r = list[e];
    // kFill and kTimerCtl are list entries themselves and keep the last pattern written to them,
    // so both get fixed values again before each register from kBlockOffset up.
    if (r.offset >= kBlockOffset) {
      OUTW(m, kFill, 0x100);
      OUTW(m, kVersion, 0);
      OUTW(m, kFill, 0x10);
      OUTW(m, kTimerCtl, 0xA00);
    }
    // Stays 0 unless the register also has bits in kAddressHigh; nonzero, it turns on the second
    // write and comparison below.
    uint32_t mask36 = 0;
    if (r.offset == kPageAddress || r.offset == kAddress56) {
      if (caps.split_mem_address) {
        OUTW(m, kFill, 0x2030);
        mask36 = r.offset == kPageAddress ? 0x00FF : 0xFE00;
      } else {
        OUTW(m, kFill, 0x20);
      }
    }
    if (r.offset == kMemAddress)
      OUTW(m, kFill, (caps.mem_address_32bit || p.new_layout) ? 0x2030 : 0x20);
    for (int i = t.pat_count; i < 36; ++i) {
      // With a narrow mask several patterns give the same value: for mask 0x0007, 0x0008 and
      // 0x0010 both write 0.
      const uint32_t value = r.mask & rpattern[i];
      uint32_t shown_reg = r.offset, expected = value, got = 0;
      bool bad = false;
      if (r.width) {
        if (mask36) OUTW(m, kAddressHigh, static_cast<uint16_t>(value));
        OUTW(m, r.offset, static_cast<uint16_t>(value));
        got = INPW(m, r.offset) & r.mask;
        bad = got != value;
        // The high part is compared only once the register itself has matched. For kAddress56 and
        // pattern 0x5555 the expected value is 0xFE00 & 0x5555 = 0x5400; for kPageAddress it is
        // 0x0055.
        if (!bad && mask36) {
          expected = mask36 & rpattern[i];
          got = INPW(m, kAddressHigh) & mask36;
          bad = got != expected;
          shown_reg = kAddressHigh;
        }
      } else {
        OUTB(m, static_cast<uint16_t>(r.offset), static_cast<uint8_t>(value));
        got = INPB(m, static_cast<uint16_t>(r.offset)) & r.mask;
        bad = got != value;
      }
      if (!bad) continue;
      if (!t.standalone) return -1;
      failed = true;
      // Only entries 0 and 1 can be moved, and those are reported with the module's base address
      // added. A mismatch in kAddressHigh keeps its plain offset.
      if (shown_reg == r.offset && e < 2 && moved[e])
        shown_reg = static_cast<uint16_t>(base + r.offset);
      std::snprintf(t.message, sizeof t.message,
                    r.width
                        ? "\n  Error - reg. address 0x%-2x   Pattern - 0x%-4x  Read value - 0x%-4x"
                        : "\n  Error - reg. address 0x%-2x   Pattern - 0x%-2x  Read value - 0x%-2x",
                    shown_reg, expected, got);
      if (t.break_on_error) {
        t.reg_count = static_cast<int16_t>(e);
        // Resuming starts behind the failing pattern. After a failure at pattern 35 this is 36, so
        // the next call skips the pattern loop for this register, clears pat_count and goes on
        // with the next one.
        t.pat_count = static_cast<int16_t>(i + 1);
        return -1;
      }
    }
    t.pat_count = 0;
  }
  t.reg_count = 0;
  t.pat_count = 0;
  return failed ? -1 : 0;
}

// ---- Timer test ---------------------------------------------------------------------

namespace {

struct TimerValue {
  uint16_t word;
  double seconds;
};
// The seconds are the times that timtest expects for the words it loads into both timers.
constexpr TimerValue kTimerValues[4] = {
    {0x3A98, 0.00075}, {0x7A98, 0.03}, {0x82EE, 0.075}, {0xC01E, 0.15}};

// Phases of one timer value: 0 and 1 watch for an early expiry (repeat,
// then collect timer) until the early limit; 2 and 3 check after the late
// limit that the repeat and then the collect timer have expired.
enum TimerPhase : int16_t {
  kEarlyRepeat = 0,
  kEarlyCollect = 1,
  kLateRepeat = 2,
  kLateCollect = 3
};

// Five decimals are just enough for the shortest time, 0.00075. to_chars ignores the locale, so
// the decimal separator is always a point.
std::string seconds_text(double v) {
  char buf[32] = {};
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed, 5);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("?");
}

// In standalone mode: the front end's events; true when it asks to stop.
bool poll_stop() {
  if (!zpn_test.standalone) return false;
  // The callback may be null. test_exit is read after it, so a stop requested during the call
  // takes effect at once.
  if (zpn_test.poll_events) zpn_test.poll_events();
  return zpn_test.test_exit != 0;
}

// The access width follows the module: 16-bit where registers lie in memory, otherwise 8-bit with
// the upper byte of value dropped.
void write_start_stop(int m, uint16_t offset, uint16_t value) {
  if (zpn_module_caps(m).regs_in_memory)
    OUTW(m, offset, value);
  else
    OUTB(m, offset, static_cast<uint8_t>(value));
}

}  // namespace

int16_t timtest(int16_t mod_no) {
  auto& t = zpn_test;
  const int m = mod_no;
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  if (p.two_tdc_type) return 0;
  const bool usb = zpn_module_caps(m).usb;
  OUTW(m, kTimerCtl, static_cast<uint16_t>(INPW(m, kTimerCtl) | 0x40));
  // Clears bits 0, 1 and 7 and keeps the others.
  OUTW(m, p.ctrl_reg, static_cast<uint16_t>(INPW(m, p.ctrl_reg) & 0xFF7C));
  // Every return after this point must go through finish, or the stop register would not be
  // written.
  auto finish = [&](int16_t r) {
    write_start_stop(m, p.stop_reg, 0);
    return r;
  };
  bool failed = false;
  for (int i = t.pat_count; i < 4; ++i) {
    const uint16_t v = kTimerValues[i].word;
    const double set = kTimerValues[i].seconds;
    OUTW(m, kColTimer, v);
    OUTW(m, kRepTimer, v);
    // The low byte is carried through the three control writes below, which change only the upper
    // byte.
    const uint16_t s = INPW(m, kTimerCtl) & 0xFF;
    write_start_stop(m, p.stop_reg, 0);
    OUTW(m, kTimerCtl, static_cast<uint16_t>(s | 0xFA00));
    OUTW(m, kTimerCtl, static_cast<uint16_t>(s | 0x0A00));
    // Polling comes before t0, so time spent in the front end is not measured. An abort returns 0
    // and leaves pat_count at this value.
    if (poll_stop()) return finish(0);
    const double t0 = Timer();
    OUTW(m, kTimerCtl, static_cast<uint16_t>(s | 0x0500));
    write_start_stop(m, p.start_reg, 0);
    // For 0.03 s the limits are 0.0249 and 0.0321 s, or 0.0341 s over USB. The first value is
    // shorter than the early margin, so its early limit is 0 and the early checks are skipped.
    const double early = i == 0 ? 0.0 : set - 0.0051;
    const double late = set + (usb ? 0.0041 : 0.0021);
    // A resumed call runs the loop in the phase it stopped in.
    int16_t phase = t.tim_count;
    // Cleared at once, so only the first value of a resumed call begins in a later phase.
    t.tim_count = 0;
    uint16_t first = 0, second = 0;
    double e = 0;
    bool error = false;
    // Formats twice: the first pass inserts only the padding and turns each %% into %, the second
    // fills in the values. The actual state is read from the timer register at this moment, later
    // than the status shown.
    auto report = [&](const char* what, uint16_t reg, uint16_t status, const char* pad) {
      char fmt[200];
      std::snprintf(fmt, sizeof fmt,
                    "\nError- %%s after %%ss  Time was set to %%ss\n        Initial state "
                    "0x%%-4x%sActual state "
                    "0x%%-4x  Read status - 0x%%-4x",
                    pad);
      std::snprintf(t.message, sizeof t.message, fmt, what, seconds_text(e).c_str(),
                    seconds_text(set).c_str(), v, INPW(m, reg), status);
    };
    while (!error) {
      // The status is read on both sides of the clock. A bit set in first was set before e, which
      // proves an early expiry; a bit still clear in second was clear after e, which proves a late
      // one.
      first = INPW(m, kStatus);
      e = Timer() - t0;
      if (e < 0) e = 0;
      second = INPW(m, kStatus);
      if (e > late) break;
      if (e < early) {
        if (phase == kEarlyRepeat) {
          if (first & 0x20) {
            error = true;
            if (t.standalone) report("Repeat Timer expired", 0x1A, first, "  ");
          } else {
            phase = kEarlyCollect;
          }
        } else if (phase == kEarlyCollect) {
          if (first & 0x08) {
            error = true;
            if (t.standalone) report("Collect Timer expired", 0x18, first, "    ");
          } else {
            phase = kLateRepeat;
          }
        }
      } else if (phase < kLateRepeat) {
        // Once the early limit has passed, an expired timer is no longer an error, so early checks
        // not yet made are dropped.
        phase = kLateRepeat;
      }
    }
    if (!error) {
      if (poll_stop()) return finish(0);
      if (phase == kLateRepeat) {
        if (!(second & 0x20)) {
          error = true;
          if (t.standalone) report("Repeat Timer not expired", 0x1A, second, "    ");
        } else {
          phase = kLateCollect;
        }
      }
      if (!error && phase == kLateCollect) {
        if (!(second & 0x08)) {
          error = true;
          if (t.standalone) report("Collect Timer not expired", 0x18, second, "    ");
        } else {
          phase = kEarlyRepeat;
        }
      }
    }
    if (!error) {
      // Records progress, so that a run aborted at the next value continues there.
      t.pat_count = static_cast<int16_t>(i + 1);
      continue;
    }
    if (!t.standalone) return finish(-1);
    failed = true;
    if (t.break_on_error) {
      // Resume behind the failing check.
      if (phase == kLateCollect) {
        t.tim_count = 0;
        // The collect check is the last one of a value, so resuming moves to the next value. After
        // the last value it wraps to 0, and the next call begins the timer test anew.
        t.pat_count = static_cast<int16_t>(i + 1 < 4 ? i + 1 : 0);
      } else {
        // Resuming repeats the same value from the following phase: a repeat timer too early at
        // value 1 gives tim_count 1 and pat_count 1, so the next call starts with the early
        // collect check.
        t.tim_count = static_cast<int16_t>(phase + 1);
        t.pat_count = static_cast<int16_t>(i);
      }
      return finish(-1);
    }
    t.pat_count = static_cast<int16_t>(i + 1);
  }
  t.pat_count = 0;
  t.tim_count = 0;
  return finish(failed ? -1 : 0);
}

}  // namespace qv

namespace qv {

using namespace zpnreg;

// ---- Frame ------------------------------------------------------------------------

int16_t execute_test_part(int16_t mod_no, int16_t part) {
  auto& t = zpn_test;
  const int m = mod_no;
  // The index and private data are checked here on behalf of the tests called below.
  if (m < 0 || m >= kZpnMaxModules || !g_zpn.zpn_priv[m]) return ZPN_MOD_NO;
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const bool window = p.mem_window != nullptr;
  if (t.standalone) {
    // io_only forces the data port even when a memory window exists, and DMA is chosen only where
    // there is a window too. Embedded runs never choose DMA.
    t.mem_access = (t.io_only == 0 && window) ? 1 : 0;
    if (t.mem_access == 1 && p.dma_capable) t.mem_access = 2;
  } else {
    t.mem_access = window ? 1 : 0;
  }
  switch (part) {
    case 0:
      return regtest(mod_no);
    case 1: {
      // The memory test runs for a front end only.
      if (!t.standalone) return 0;
      const int16_t r = memtest(mod_no);
      if (t.mem_access != 0 && zpn_model_caps(t.mod_type).mem_access_bit16 &&
          g_zpn.zpn_hardware == 0)
        OUTW(m, kFill, static_cast<uint16_t>(INPW(m, kFill) & ~1u));
      // Runs whether the memory test passed or failed, so the buffers do not outlive the call.
      zpn_test_free_buffers();
      return r;
    }
    case 2:
      // timtest would return 0 at once for a two-TDC module, so the block transfers take its
      // place.
      return p.two_tdc_type ? dma_test(mod_no) : timtest(mod_no);
    case 3:
      return speedtest(mod_no);
    case 4:
      return dma_test(mod_no);
    default:
      return 0;
  }
}

// Standalone mode keeps the resume positions, so calling again after a failure goes on from them,
// while embedded mode clears them. Without do_test only the preparation is done and its status
// returned.
int16_t test_hardware(int16_t mod_no, int16_t do_test, int16_t standalone_arg) {
  auto& t = zpn_test;
  t.standalone = standalone_arg;
  int16_t status = 0;
  if (!t.standalone) {
    t.bank_count = t.pat_count = t.reg_count = t.test_exit = t.break_on_error = 0;
    t.tim_count = t.curve_count = t.adr_count = t.was_err = 0;
    t.test_count = 0;
    t.no_of_parts = 3;
    t.mod_type = ZPN_test_id(mod_no);
    t.m_name_txt = nullptr;
  } else {
    const int16_t started = g_zpn.zpn_error = ZPN_init(t.config_path);
    // Any nonzero argument becomes 1.
    t.standalone = 1;
    t.break_on_error = 1;
    status = ZPN_get_init_status(mod_no);
    t.mod_type = ZPN_test_id(mod_no);
    // The start's error (the identity test must not hide it).
    if (status == -1) return g_zpn.zpn_error = started;
    if (t.mod_type < 0) return t.mod_type;
  }
  if (!do_test) return status;
  if (t.no_of_parts <= 0) return status;
  int16_t r = 0;
  for (int16_t part = 0; part < t.no_of_parts; ++part) {
    r = execute_test_part(mod_no, part);
    // The first failing part ends the run, and its own code is replaced by the general one; in
    // standalone mode the details of a mismatch are in message.
    if (r != 0) return ZPN_HARD_TEST;
  }
  return r;
}

}  // namespace qv
