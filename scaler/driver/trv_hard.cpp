/*
 * Speaks the register protocol of one scaler module and builds timing, DAC, counter and self-test
 * functions on it. Register access goes through trv_rd, trv_wr and trv_rmw, which add an offset to
 * the module's io_base, while block transfers go to the data register through the kernel driver.
 * The time functions turn seconds into timer codes and period counts, and the polling functions
 * use the counts kept in trv_priv to extend the hardware counters in software. The self-tests
 * change live parameters, compare the hardware's answer with a known pattern and put the
 * parameters back. The module number must be checked before a low-level function is called,
 * because it indexes the tables directly.
 */
#include "scaler/driver/trv_hard.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/limits.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/rt_toolbox.h"
#include "scaler/driver/trv_err.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/driver/trv_regs.h"

namespace qv {

using namespace trv_reg;

// ---- Register access ----------------------------------------------------------------

uint16_t trv_rd(int mod_no, uint32_t offset) {
  return static_cast<uint16_t>(P9050_ReadQVWord(trv_priv[mod_no].io_base + offset));
}

void trv_wr(int mod_no, uint32_t offset, uint16_t value) {
  P9050_WriteQVWord(trv_priv[mod_no].io_base + offset, value);
}

// Bits of value outside mask are dropped. The read and the write are two separate accesses, so a
// bit that changes in between is written back with its earlier state.
void trv_rmw(int mod_no, uint32_t offset, uint16_t mask, uint16_t value) {
  uint16_t v = trv_rd(mod_no, offset);
  v = static_cast<uint16_t>((v & ~mask) | (value & mask));
  trv_wr(mod_no, offset, v);
}

void trv_release_in_use(int mod_no) {
  // A zero base means that the module has no registers to reach, so nothing is written.
  if (trv_priv[mod_no].io_base == 0) return;
  trv_rmw(mod_no, kControl, kCtlInUse, 0);
}

// ---- Kernel string transfers ------------------------------------------------------------

namespace {

// Sends one request that moves the whole buffer through the single data register. The module's
// memory address and channel must already be selected, because the request carries only the port,
// the direction and the size in bytes.
bool string_transfer(int mod_no, uint32_t command, void* buffer, uint32_t bytes) {
  if (orig_hWD == -1 || qv_hWD == -1 || buffer == nullptr) return false;
  WdTransfer t{};
  t.port = trv_priv[mod_no].io_base + kData;
  t.command = command;
  t.bytes = bytes;
  t.auto_inc = 0;
  t.options = 0;
  // The record holds the buffer's address as an integer, so the buffer must stay valid until the
  // call returns.
  t.data = reinterpret_cast<uintptr_t>(buffer);
  uint32_t status = kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &t, sizeof(t), 0);
  return status == kWdSuccess;
}

}  // namespace

bool trv_string_read(int mod_no, void* buffer, uint32_t bytes) {
  return string_transfer(mod_no, kWdRPSWord, buffer, bytes);
}

bool trv_string_write(int mod_no, const void* buffer, uint32_t bytes) {
  // The request record carries the buffer address; the kit only reads it.
  return string_transfer(mod_no, kWdWPSWord, const_cast<void*>(buffer), bytes);
}

// ---- Collection timer -------------------------------------------------------------------

namespace {
constexpr double kBaseTime = 50e-9;  // every code gives count x resolution + 50 ns
constexpr double kPeriod = 81.915;   // longest run of the timer (count 0x3FFF at 5 ms)
}  // namespace

// Converts seconds to a 14-bit count with a range code in the top two bits, after taking off the
// fixed 50 ns. For 1.0 s the resolution is 100 us, the count is 10000 (0x2710) and the code
// becomes 0xA710.
float calc_time(float time, uint16_t* soft_count, uint16_t* count, uint16_t fpga_version) {
  double t = static_cast<double>(time) - kBaseTime;
  double result;
  uint16_t code;
  uint16_t soft = 0;
  // A time beyond one timer run is split into whole runs, counted in software, and a remainder at
  // 5 ms resolution. For 200 s there are 2 whole runs (163.83 s) and 36.17 s left, so soft is 2, c
  // is 7234 (0x1C42) and the code is 0xDC42.
  if (t > kPeriod) {
    double q = t / kPeriod;
    double n = std::floor(q);
    double r = (q - n) * kPeriod;
    int c = RoundRealToNearestInteger(r / 0.005);
    c = lim(c, 0, 0x3FFF);
    result = n * kPeriod + c * 0.005;
    code = static_cast<uint16_t>(c | 0xC000);
    soft = saturate_cast<uint16_t>(n);
  } else {
    double res;
    uint16_t range;
    // Each limit is 0x3FFF times the next finer resolution, for example 16383 x 100 us = 1.6383 s.
    // The finest resolution whose count still fits into 14 bits is therefore chosen.
    if (t > 1.6383) {
      res = 5e-3;
      range = 0xC000;
    } else if (t > 0.032766) {
      res = 1e-4;
      range = 0x8000;
    } else if (t > 0.00081915) {
      res = 2e-6;
      range = 0x4000;
    } else {
      res = kBaseTime;
      range = 0;
    }
    int c = RoundRealToNearestInteger(t / res);
    // A time below 50 ns makes t negative, and the lower limit turns that into count 0. The upper
    // limit keeps the count out of the two range bits.
    c = lim(c, 0, 0x3FFF);
    if (range != 0) {
      result = c * res;
    } else if (fpga_version < 0x404) {
      // Old timers cannot run counts 4 and 6: 4 runs as 3 (still giving
      // 4 x 50 ns), 6 as 7.
      if (c == 4) {
        c = 3;
        result = 4 * kBaseTime;
      } else if (c == 6) {
        c = 7;
        result = 7 * kBaseTime;
      } else {
        result = c * kBaseTime;
      }
    } else {
      result = t;
    }
    code = static_cast<uint16_t>(range | (c & 0x3FFF));
  }
  // Either output may be null when the caller needs only the rounded time.
  if (soft_count) *soft_count = soft;
  if (count) *count = code;
  return static_cast<float>(result + kBaseTime);
}

// Counts timer expiries for collection times longer than one run. With periods at 2, the first
// expiry leaves 1, the second leaves 0 and switches to the remainder run, and the third reloads
// the 2 and returns 0 for a complete interval. With periods at 0, each expiry completes an
// interval.
int16_t test_col_timer(int mod_no) {
  if (trv_hardware != 0) return 0;
  _ScalerPrivData& pr = trv_priv[mod_no];
  uint16_t st = trv_rd(mod_no, kStatus);
  if (st & kStTimerOverrun) {
    trv_wr(mod_no, kStatus, static_cast<uint16_t>((st & 0xFF) | kStTimerOut | kStTimerOverrun));
    return -1;
  }
  if (!(st & kStTimerOut)) return 1;
  // The expiry flag is written back to acknowledge it, with the low status byte as it was read.
  // Otherwise the next poll would count the same expiry again.
  trv_wr(mod_no, kStatus, static_cast<uint16_t>((st & 0xFF) | kStTimerOut));
  if (pr.periods_left == 0) {
    pr.periods_left = pr.periods;
    return 0;
  }
  pr.periods_left--;
  if (pr.periods_left != 0) return 1;
  // The whole periods are done: the remainder run follows.
  trv_rmw(mod_no, kCounterCtl, kCcLastRun, kCcLastRun);
  return 1;
}

// Rounds mtime / ctime to the nearest whole number of periods, halves upwards, and splits it into
// 16 high and 32 low bits. A macro time of 1.0 s with 0.3 s periods gives 3 periods, so 0.9 s is
// stored and returned.
float calc_macro_time(int mod_no, int init, float mtime, float ctime) {
  Trvdata& rec = init ? trv_orig[mod_no] : trv[mod_no];
  _ScalerPrivData& pr = init ? trv_priv_orig[mod_no] : trv_priv[mod_no];
  uint64_t n = 1;
  // A collection time that is not positive, or a macro time that is not finite, skips the division
  // and leaves one period.
  if (ctime > 0.0f && std::isfinite(mtime)) {
    double q = static_cast<double>(mtime) / static_cast<double>(ctime);
    double ip = std::floor(q);
    double frac = q - ip;
    n = saturate_cast<uint64_t>(ip) + (frac >= 0.5 ? 1 : 0);
    if (n > 0xFFFFFFFFFFFFull) n = 0xFFFFFFFFFFFFull;  // 16 + 32 bits of the counter
  }
  if (n == 0) n = 1;
  pr.mt_high = static_cast<uint16_t>(n >> 32);
  pr.mt_high_left = pr.mt_high;
  pr.mt_low = static_cast<uint32_t>(n & 0xFFFFFFFFu);
  rec.macro_time = static_cast<float>(static_cast<double>(ctime) *
                                      (static_cast<double>(pr.mt_low) +
                                       static_cast<double>(pr.mt_high) * 4294967296.0));
  return rec.macro_time;
}

// Reads the 32-bit period counter and adds the wraps counted in software. It changes state: a wrap
// flag is consumed here and taken from mt_high_left, so whichever function polls the macro time
// shares the same count.
int16_t get_macro_time(int mod_no, double* mtime) {
  _ScalerPrivData& pr = trv_priv[mod_no];
  uint16_t sel = static_cast<uint16_t>((trv_rd(mod_no, kCounterCtl) & ~kCcSelMask) | kCcSelMacro);
  trv_wr(mod_no, kCounterCtl, sel);
  // The first pair of words after the selection is thrown away, and the selection is written again
  // before the pair that counts, high half first.
  trv_rd(mod_no, kData);
  trv_rd(mod_no, kData);
  trv_wr(mod_no, kCounterCtl, sel);
  uint32_t hi = trv_rd(mod_no, kData);
  uint32_t lo = trv_rd(mod_no, kData);
  uint32_t v = (hi << 16) | lo;
  uint16_t st = trv_rd(mod_no, kStatus);
  // On overflow mtime is left unwritten, so the caller has to choose the value to report.
  if (st & kStMacroOverflow) {
    trv_wr(mod_no, kStatus, static_cast<uint16_t>((st & 0xFF) | kStMacroOverflow | kStMacroWrap));
    return -1;
  }
  if (st & kStMacroWrap) {
    trv_wr(mod_no, kStatus, static_cast<uint16_t>((st & 0xFF) | kStMacroWrap));
    pr.mt_high_left--;
  }
  float ct = trv[mod_no].collect_time;
  // The 16-bit difference stays right even when mt_high is 0: one wrap takes mt_high_left to
  // 0xFFFF, and 0 - 0xFFFF gives 1 again.
  uint16_t wraps = static_cast<uint16_t>(pr.mt_high - pr.mt_high_left);
  // Each wrap stands for 2^32 collection periods. With 1 ms periods, a counter of 5000 and one
  // wrap, the result is 5 s + 4294967.296 s.
  float t = static_cast<float>(v) * ct + ct * static_cast<float>(wraps) * 4294967296.0f;
  if (mtime) *mtime = t;
  // The reload comes after the time is worked out. Done earlier, it would make wraps 0 and lose
  // the high part from this reading.
  if ((st & kStMacroWrap) && pr.mt_high_left == 0) pr.mt_high_left = pr.mt_high;
  return 0;
}

// ---- Ports, DACs, counters ------------------------------------------------------------

void init_ports(int mod_no) {
  if (trv_hardware != 0) return;
  trv_wr(mod_no, kIdent, 0);
  // Both resets are raised together and released by the following write of 0, which also clears
  // the rest of the counter control. The run bit is set only after that.
  trv_wr(mod_no, kCounterCtl, kCcCounterReset | kCcMacroReset);
  trv_wr(mod_no, kCounterCtl, 0);
  trv_rmw(mod_no, kControl, kCtlRun, kCtlRun);
}

// Puts the data line up while the clock is low, pulses the clock with the data held steady, and
// leaves the clock low. A val other than 1 is sent as 0.
void send_bit(int mod_no, int val) {
  uint16_t c = static_cast<uint16_t>(trv_rd(mod_no, kControl) & ~kCtlDacLines);
  if (val == 1) c |= kCtlDacData;
  trv_wr(mod_no, kControl, c);
  trv_wr(mod_no, kControl, static_cast<uint16_t>(c | kCtlDacClock));
  trv_wr(mod_no, kControl, c);
}

// Shifts out 12 bits, four of address with the lowest first and then eight of value with the
// highest first, and ends with a pulse on the load line. Address 1 with value 0x80 goes out as
// 1000 and then 10000000.
void set_serial_dac(int mod_no, uint16_t dac_adr, uint8_t value) {
  uint16_t c = static_cast<uint16_t>(trv_rd(mod_no, kControl) & ~kCtlDacLines);
  trv_wr(mod_no, kControl, c);
  for (int i = 0; i < 4; i++) send_bit(mod_no, (dac_adr >> i) & 1);
  for (int i = 7; i >= 0; i--) send_bit(mod_no, (value >> i) & 1);
  trv_wr(mod_no, kControl, static_cast<uint16_t>(c | kCtlDacLoad));
  trv_wr(mod_no, kControl, c);
}

// Gives the counters two full clock pulses while the reset bit is held. The last write drops the
// reset and puts the clock bit back as it was found, so a caller that needs the clock low
// afterwards must clear it first.
void reset_counters(int mod_no) {
  uint16_t v = trv_rd(mod_no, kCounterCtl);
  const uint16_t rst = kCcCounterReset, clk = kCcCounterClock;
  auto w = [&](uint16_t x) { trv_wr(mod_no, kCounterCtl, x); };
  w(static_cast<uint16_t>(v | rst));
  w(static_cast<uint16_t>((v & ~clk) | rst));
  w(static_cast<uint16_t>(v | rst | clk));
  w(static_cast<uint16_t>((v & ~clk) | rst));
  w(static_cast<uint16_t>(v | rst | clk));
  w(static_cast<uint16_t>((v & ~clk) | rst));
  w(static_cast<uint16_t>(v & ~rst));
}

// Returns the earlier reading of the pair with the smallest forward difference. Readings 100, 4000
// and 4003 give 4000, because 3 is the smallest step. The differences are unsigned, so a pair that
// runs backwards counts as very far apart: 300, 255 and 301 give 300.
uint32_t trv_pick_counter(uint32_t r1, uint32_t r2, uint32_t r3) {
  uint32_t best = r1;
  uint32_t diff = r2 - r1;
  if (r3 - r1 < diff) {
    diff = r3 - r1;
    best = r1;
  }
  if (r3 - r2 < diff) best = r2;
  return best;
}

// Selects counter A (count 0) or B and reads it as two 16-bit halves. The first complete reading
// is discarded, as in get_macro_time.
void read_counter(int mod_no, int count, int on_flow, uint32_t* count_val) {
  uint16_t s = static_cast<uint16_t>((trv_rd(mod_no, kCounterCtl) & ~kCcSelMask) | kCcSelCounter |
                                     (count ? kCcSelB : 0));
  auto reading = [&]() {
    trv_wr(mod_no, kCounterCtl, s);
    uint32_t hi = trv_rd(mod_no, kData);
    uint32_t lo = trv_rd(mod_no, kData);
    return (hi << 16) | lo;
  };
  reading();
  uint32_t v = reading();
  // One reading is enough when the counters stand still or the value is at least 5001. Only
  // smaller values read on the fly get two more readings.
  if (!on_flow || v >= 5001) {
    if (count_val) *count_val = v;
    return;
  }
  // Counting on the fly: of three readings take the pair closest together.
  uint32_t r2 = reading();
  uint32_t r3 = reading();
  if (count_val) *count_val = trv_pick_counter(v, r2, r3);
}

// ---- Self-tests ---------------------------------------------------------------------------

int16_t TRV_test_dac(int16_t mod_no) {
  if (mod_no < 0 || mod_no >= kTrvMaxModules) {
    trv_err = TRV_MOD_NO;
    return TRV_MOD_NO;
  }
  if (!trv[mod_no].active) {
    trv_err = TRV_NOT_ACTIVE;
    return TRV_NOT_ACTIVE;
  }
  if (trv_hardware != 0) return 0;
  Trvdata& rec = trv[mod_no];
  _ScalerPrivData& pr = trv_priv[mod_no];
  // The present levels are kept here because the loop drives the DACs to their limits.
  const float ga = rec.gate_level_a, gb = rec.gate_level_b, tt = rec.trig_threshold;
  const uint16_t ho = rec.inp_holdoff;
  const bool isa = trv_mod[mod_no].module_type < TRV_TYPE_PCI;
  // With four patterns k stays below 4, so bit 0x400 of p is always set and the trigger threshold
  // stays at its minimum. ISA modules are therefore tested on the two gate levels only.
  const int patterns = isa ? 4 : 8;
  trv_err = 0;
  for (int k = 0; k < patterns; k++) {
    // p is the inverse of k, moved to bits 8 to 10, and a set bit drives its DAC to the minimum.
    // For k = 1, p is 0x600: gate A and the trigger go to minimum, gate B to maximum, and the
    // comparators must read 0x100.
    uint16_t p = static_cast<uint16_t>((~k & 7) * 256);
    TRV_set_parameter(mod_no, TRV_ID_GATE_LEVEL_A, (p & 0x200) ? pr.gate_min : pr.gate_max);
    TRV_set_parameter(mod_no, TRV_ID_GATE_LEVEL_B, (p & 0x100) ? pr.gate_min : pr.gate_max);
    TRV_set_parameter(mod_no, TRV_ID_TRIG_THRESHOLD, (p & 0x400) ? pr.trig_min : pr.trig_max);
    // The analogue levels get 1 ms to settle before the comparators are read.
    Delay(0.001);
    uint16_t got = isa ? static_cast<uint16_t>(trv_rd(mod_no, kIdent) & kIsaComparators)
                       : static_cast<uint16_t>(trv_rd(mod_no, kSyncHoldoff) & kPciComparators);
    uint16_t expect = static_cast<uint16_t>(k * 256);
    if (got != expect) {
      trv_err = TRV_ERR_DAC;
      std::snprintf(trv_err_string, sizeof(trv_err_string),
                    " error in DAC's test on module %d ,pat. 0x%0x ,read 0x%0x , should be 0x%0x", mod_no,
                    p, got, expect);
      break;
    }
  }
  // The result is saved first because the restoring calls may themselves change trv_err.
  int16_t result = trv_err;
  TRV_set_parameter(mod_no, TRV_ID_GATE_LEVEL_A, ga);
  TRV_set_parameter(mod_no, TRV_ID_GATE_LEVEL_B, gb);
  TRV_set_parameter(mod_no, TRV_ID_TRIG_THRESHOLD, tt);
  TRV_set_parameter(mod_no, TRV_ID_INP_HOLDOFF, ho);
  trv_err = result;
  return result;
}

namespace {

// Start and stop are told apart by bit 1 of the port address; the byte written is 0 in both cases.
void start_port_byte(int mod_no, bool start) {
  uint64_t port = trv_priv[mod_no].start_port;
  P9050_WriteQVByte(start ? (port | 2) : port, 0);
}

}  // namespace

// Tests the trigger logic on the two PCI types named below, then feeds counted pulses to both
// counters under four gate-level combinations. A_active and B_active report the gate level at
// which a counter counted: 0 minimum, 1 maximum, 2 both, -1 neither.
int16_t TRV_test_counter(int16_t mod_no, int16_t* A_active, int16_t* B_active) {
  if (mod_no < 0 || mod_no >= kTrvMaxModules) {
    trv_err = TRV_MOD_NO;
    return TRV_MOD_NO;
  }
  if (!trv[mod_no].active) {
    trv_err = TRV_NOT_ACTIVE;
    return TRV_NOT_ACTIVE;
  }
  const bool hw = trv_hardware == 0;
  const int16_t type = trv_mod[mod_no].module_type;
  _ScalerPrivData& pr = trv_priv[mod_no];
  Trvdata saved{};
  TRV_get_parameters(mod_no, &saved);
  TRV_set_parameter(mod_no, TRV_ID_INP_THRESHOLD_A, 0.1f);
  TRV_set_parameter(mod_no, TRV_ID_INP_THRESHOLD_B, 0.1f);
  TRV_set_parameter(mod_no, TRV_ID_ENABLE_MEAS, 1.0f);
  TRV_set_parameter(mod_no, TRV_ID_COLLECT_TIME, 1.0f);
  trv_err = 0;
  if (hw) trv_rmw(mod_no, kControl, kCtlArm | kCtlAccumulate, 0);
  if (A_active) *A_active = -1;
  if (B_active) *B_active = -1;

  // Common exit for trigger failures. The code is set again after the restore, which may overwrite
  // trv_err.
  auto fail = [&](const char* text, int16_t code) {
    trv_set_err_string(text);
    trv_err = code;
    TRV_set_parameters(mod_no, &saved);
    trv_err = code;
    return code;
  };

  if (type == TRV_TYPE_PCI || type == TRV_TYPE_PCI54) {
    TRV_set_parameter(mod_no, TRV_ID_TRIGGER, 1.0f);
    TRV_set_parameter(mod_no, TRV_ID_TRIG_THRESHOLD, 0.1f);
    if (hw) {
      uint16_t cc = static_cast<uint16_t>(trv_rd(mod_no, kCounterCtl) & ~0xE000);
      trv_wr(mod_no, kCounterCtl, cc);
      trv_wr(mod_no, kStatus, kStClearAll);
      // The stop byte before the start byte gives a fresh start. The module must then be armed but
      // not yet collecting, since no pulse has been sent.
      start_port_byte(mod_no, false);
      start_port_byte(mod_no, true);
      uint16_t st = trv_rd(mod_no, kStatus);
      if (!(st & kStArmed)) return fail(" Trigger test - cannot arm the module", TRV_ERR_ARM);
      if (st & kStCollecting) return fail(" Trigger test - triggered without the pulse", TRV_ERR_TRIG);
      trv_wr(mod_no, kCounterCtl, static_cast<uint16_t>(cc | kCcSoftTrigger));
      trv_wr(mod_no, kCounterCtl, cc);
      // The status is taken before the stop byte, so it still shows whether the pulse started a
      // collection.
      st = trv_rd(mod_no, kStatus);
      start_port_byte(mod_no, false);
      if (!(st & kStCollecting)) return fail(" Trigger test - not triggered after the pulse", TRV_ERR_N_TRIG);
    }
  }

  TRV_set_parameter(mod_no, TRV_ID_COLLECT_TIME, 1e-6f);
  TRV_set_parameter(mod_no, TRV_ID_TRIGGER, 0.0f);
  uint16_t v = 0;
  if (hw) v = static_cast<uint16_t>((trv_rd(mod_no, kCounterCtl) & 0x1FFF) | kCcCounterClock);
  // One test count pulse: three word writes of the counter control in one request.
  WdTransfer pulse[3]{};
  const uint16_t values[3] = {v, static_cast<uint16_t>(v | kCcTestPulse), v};
  for (int i = 0; i < 3; i++) {
    pulse[i].port = pr.io_base + kCounterCtl;
    pulse[i].command = kWdWPWord;
    pulse[i].bytes = 2;
    // Here data holds the word itself, unlike the string transfers, where it holds a buffer
    // address.
    pulse[i].data = values[i];
  }

  int a_state = -1, b_state = -1;
  uint32_t wrong_a = 0, wrong_a_k = 0, wrong_b = 0, wrong_b_k = 0;
  for (int p = 0; p < 4; p++) {
    TRV_set_parameter(mod_no, TRV_ID_GATE_LEVEL_A, (p & 1) ? pr.gate_max : pr.gate_min);
    TRV_set_parameter(mod_no, TRV_ID_GATE_LEVEL_B, (p & 2) ? pr.gate_max : pr.gate_min);
    if (hw) {
      // reset_counters puts the clock bit back as it finds it, so the bit is cleared before the
      // call and set again afterwards.
      trv_wr(mod_no, kCounterCtl, static_cast<uint16_t>(v & ~kCcCounterClock));
      reset_counters(mod_no);
      trv_wr(mod_no, kCounterCtl, v);
    }
    bool a_bad = false, b_bad = false;
    // Each pass reads before it sends a pulse, so pass k must find exactly k. The 5000 passes
    // check the values 0 to 4999.
    for (uint32_t k = 0; k < 5000; k++) {
      uint32_t ca = 0, cb = 0;
      if (hw) read_counter(mod_no, 0, 0, &ca);
      if (!a_bad && ca != k) {
        a_bad = true;
        wrong_a = ca;
        wrong_a_k = k;
      }
      if (hw) read_counter(mod_no, 1, 0, &cb);
      if (!b_bad && cb != k) {
        b_bad = true;
        wrong_b = cb;
        wrong_b_k = k;
      }
      if (hw) kernel_driver_ioctl(kWdReqMultiTransfer, qv_hWD, pulse, sizeof(pulse), 0);
    }
    // A counter that passes at one gate level records that level, and one that passes at both gets
    // the extra value 2. B uses bit 2 of p, so its states are 0, 2 and 4 until they are halved
    // after the loop.
    if (!a_bad) {
      int bit = p & 1;
      if (a_state == -1) a_state = bit;
      else if (a_state != bit) a_state = 2;
    }
    if (!b_bad) {
      int bit = p & 2;
      if (b_state == -1) b_state = bit;
      else if (b_state != bit) b_state = 4;
    }
  }
  if (b_state > 0) b_state /= 2;
  if (A_active) *A_active = static_cast<int16_t>(a_state);
  if (B_active) *B_active = static_cast<int16_t>(b_state);
  int16_t keep = trv_err;
  TRV_set_parameters(mod_no, &saved);
  trv_err = keep;
  // A counter fails only when it counted correctly under none of the four patterns. A is checked
  // first, so a fault on both is reported for A.
  if (a_state < 0) {
    std::snprintf(trv_err_string, sizeof(trv_err_string),
                  " wrong value in counter %d on module %d ,read %0lX ,pat. %0lX", 0, mod_no,
                  static_cast<unsigned long>(wrong_a), static_cast<unsigned long>(wrong_a_k));
    trv_err = TRV_ERR_COUNT;
    return TRV_ERR_COUNT;
  }
  if (b_state < 0) {
    std::snprintf(trv_err_string, sizeof(trv_err_string),
                  " wrong value in counter %d on module %d ,read %0lX ,pat. %0lX", 1, mod_no,
                  static_cast<unsigned long>(wrong_b), static_cast<unsigned long>(wrong_b_k));
    trv_err = TRV_ERR_COUNT;
    return TRV_ERR_COUNT;
  }
  return trv_err;
}

// Reading the error consumes it: the text and trv_err are cleared, and a second call returns 0
// with an empty text.
int16_t TRV_get_test_error_string(char* error_string) {
  int16_t r = trv_err;
  if (error_string) StringCopyMax(error_string, trv_err_string, static_cast<long long>(kTrvErrStringSize));
  trv_err_string[0] = '\0';
  trv_err = 0;
  return r;
}

// ---- Bridge address spaces ------------------------------------------------------------

bool trv_bridge_io_space(TrvBridge dev, int nth, uint64_t* base) {
  if (!dev) return false;
  int seen = 0;
  // The count reported by the device is limited to the size of the spaces table.
  uint32_t n = dev->num_spaces < kWdcMaxSpaces ? dev->num_spaces : kWdcMaxSpaces;
  for (uint32_t i = 0; i < n; i++) {
    const WdcAddrDesc& s = dev->spaces[i];
    // Memory and inactive spaces do not use up a number. With memory, I/O, memory and I/O spaces
    // all active, nth = 1 finds index 3.
    if (s.kind != kAddrIo || !s.active) continue;
    if (seen == nth) {
      if (base) *base = s.addr;
      return true;
    }
    seen++;
  }
  return false;
}

bool trv_bridge_mem_space(TrvBridge dev, uint64_t* base, uint8_t** mapping, uint64_t* size) {
  if (!dev) return false;
  uint32_t n = dev->num_spaces < kWdcMaxSpaces ? dev->num_spaces : kWdcMaxSpaces;
  for (uint32_t i = 1; i < n; i++) {  // space 0 holds the bridge's own registers
    const WdcAddrDesc& s = dev->spaces[i];
    // The first active memory space ends the search; when there is none, the outputs stay
    // unwritten.
    if (s.kind != kAddrMem || !s.active) continue;
    if (base) *base = s.addr;
    if (mapping) *mapping = s.user_addr;
    if (size) *size = s.size;
    return true;
  }
  return false;
}

}  // namespace qv
