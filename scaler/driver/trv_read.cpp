// Read-out of the module memories: multiscaler curves and event lists, by
// registers, the mapped memory window, kernel string transfers or DMA.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rt/rt_time.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/driver/trv_regs.h"
#include "scaler/driver/trv_sim.h"

namespace qv {

using namespace trv_reg;

namespace {

// Below this many values a block is read value by value (window or registers).
uint32_t block_limit(int m) { return trv_mod[m].module_type == TRV_TYPE_PCI54 ? 32 : 128; }

// Exchanges the 16-bit halves: 0x11112222 becomes 0x22221111.
uint32_t swap_halves(uint32_t v) { return (v >> 16) | (v << 16); }

// n 32-bit values from register 12, starting at memory word `word`.
void read_registers(int m, uint32_t word, uint32_t n, uint32_t* dst) {
  // The address is written once and each value then takes two register reads, so the reads must
  // stay in sequence. high_word_first tells which half arrives first.
  const _ScalerPrivData& pr = trv_priv[m];
  trv_wr(m, kMemAddr, static_cast<uint16_t>(word));
  for (uint32_t i = 0; i < n; i++) {
    uint32_t a = trv_rd(m, kData);
    uint32_t b = trv_rd(m, kData);
    dst[i] = pr.high_word_first ? ((a << 16) | b) : ((b << 16) | a);
  }
}

// n 32-bit words from memory word `word` of the selected channel into dst.
int16_t read_words(int m, uint32_t word, uint32_t n, uint32_t* dst, bool small) {
  // Small blocks come from the mapped window if there is one, else from the registers. Larger ones
  // use DMA on TRV_TYPE_PCI54 and a string transfer elsewhere. The caller must have selected the
  // channel, as no path here does so.
  _ScalerPrivData& pr = trv_priv[m];
  if (n == 0) return 0;
  if (small) {
    if (pr.mem_window) {
      // Words beyond the mapped window read as 0.
      for (uint32_t i = 0; i < n; i++) dst[i] = word + i < pr.mem_window_words ? pr.mem_window[word + i] : 0;
    } else {
      read_registers(m, word, n, dst);
    }
    return 0;
  }
  if (trv_mod[m].module_type == TRV_TYPE_PCI54) {
    // Cleared first, so that any text found after a failure belongs to this transfer.
    P9054_ErrorString[0] = '\0';
    // DMA counts in bytes, hence the factor 4: word 100 starts at byte 400.
    if (!P9054_DMAReadBlock(trv_hPlx54[m], word * 4, dst, n * 4)) {
      // The code stays the table's; its text tells why (TRV_get_error_string).
      std::string why = P9054_ErrorString;
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      std::snprintf(trv_dma_err_string, sizeof trv_dma_err_string, "%s", why.c_str());
      trv_err = TRV_DMA_ERR;
      return TRV_DMA_ERR;
    }
    return 0;
  }
  trv_wr(m, kMemAddr, static_cast<uint16_t>(word));
  if (orig_hWD != -1 && trv_string_read(m, dst, n * 4)) {
    if (pr.high_word_first) {
      // The string transfer does not look at the half order, so modules that send the high half
      // first are corrected here.
      for (uint32_t i = 0; i < n; i++) dst[i] = swap_halves(dst[i]);
    }
    return 0;
  }
  // Reached when string transfers are unavailable or failed; read_registers sets the memory
  // address again and starts from the first word.
  read_registers(m, word, n, dst);
  return 0;
}

// Clears the whole selection field before setting B, so A is the field at 0; the other counter
// control bits are kept.
void select_channel(int m, bool b) {
  uint16_t cc = static_cast<uint16_t>(trv_rd(m, kCounterCtl) & ~kCcSelMask);
  if (b) cc |= kCcSelB;
  trv_wr(m, kCounterCtl, cc);
}

}  // namespace

// Copies curve points from..to of one or both channels; a null buffer skips its channel. Points
// land at their own index, so a buffer must reach up to index `to` even when `from` is high.
int16_t TRV_read_data(int16_t mod_no, uint32_t* points_read, uint16_t from, uint16_t to, uint32_t* A_buf,
                      uint32_t* B_buf) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  const uint32_t limit = trv_mod_limit(mod_no);
  if (int16_t r = trv_check_range(from, to, limit)) return r;
  const int m = mod_no;
  Trvdata& rec = trv[m];
  _ScalerPrivData& pr = trv_priv[m];
  const bool hw = trv_hardware == 0;

  if (system_armed) {
    if (hw) pr.status = trv_rd(m, kStatus);
    if (pr.status & kStArmed) {
      // Without accumulation an armed module is read in flow. With accumulation this applies while
      // the first sweep is unfinished, after which first_read is cleared and the test is not
      // repeated.
      if (rec.accumulate == 0) {
        read_on_flow = 1;
      } else if (pr.sweep_level != 0 && pr.first_read) {
        if (rec.sweeps == 0) {
          pr.first_read = 0;
        } else {
          // Starts at 1, so a sweep query that leaves it unwritten counts as finished.
          uint32_t done = 1;
          TRV_get_sweep(mod_no, &done);
          if (done == 0) {
            read_on_flow = 1;  // the first sweep still runs
          } else {
            pr.first_read = 0;
          }
        }
      }
    }
  }

  uint32_t last = to;
  if (read_on_flow) {
    if (hw) {
      const uint16_t cur = trv_rd(m, kStartCur);
      last = (cur >= from && cur <= to) ? cur : to;
    } else {
      last = std::clamp<uint32_t>(pr.sim_adr_a, from, to);
    }
  }
  // In flow the current point is not taken from memory and not counted. With from 0, to 99 and the
  // address at 40, n is 40 for points 0..39, and index 40 is filled separately; a finished curve
  // gives n = 100.
  const uint32_t n = last - from + (read_on_flow ? 0 : 1);
  const bool small = n < block_limit(m);
  const double now = hw ? 0.0 : Timer();
  uint32_t live_a = 0, live_b = 0;
  // Fetched once before the loop so that both channels show the same moment.
  if (!hw && read_on_flow) trv_sim_live_counts(m, now, &live_a, &live_b);

  for (int ch = 0; ch < 2; ch++) {
    uint32_t* buf = ch == 0 ? A_buf : B_buf;
    if (!buf) continue;
    if (hw) {
      select_channel(m, ch == 1);
      if (int16_t r = read_words(m, from, n, buf + from, small)) return r;
      if (read_on_flow) read_counter(m, ch, read_on_flow, buf + last);
    } else {
      const uint32_t base = ch == 0 ? 0 : kTrvChannelB;
      if (pr.sim_buffer.size() == kTrvMemWords) {
        std::copy_n(pr.sim_buffer.begin() + base + from, n, buf + from);
        if (read_on_flow) {
          const uint32_t live = ch == 0 ? live_a : live_b;
          // When accumulating, the running count is added to the sum already stored for this
          // point.
          buf[last] = (rec.accumulate ? pr.sim_buffer[base + last] : 0) + live;
        }
      } else {
        std::fill_n(buf + from, n, 0u);
      }
    }
  }
  if (points_read) *points_read = n;
  read_on_flow = 0;
  return 0;
}

// An event is two memory words: the first goes to the data buffer, the second, times collect_time,
// to the time buffer. A channel is skipped unless both of its buffers are given.
int16_t TRV_read_events(int16_t mod_no, uint32_t* events_read, uint16_t from, uint16_t to, uint32_t* A_data,
                        uint32_t* B_data, float* A_time, float* B_time) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  // A channel's memory holds at most 0x8000 events, whatever the mode.
  const uint32_t limit = std::min(trv_mod_limit(mod_no), kTrvLimitEvent);
  if (int16_t r = trv_check_range(from, to, limit)) return r;
  const int m = mod_no;
  Trvdata& rec = trv[m];
  _ScalerPrivData& pr = trv_priv[m];
  const bool hw = trv_hardware == 0;

  bool stopped = !system_armed;
  if (hw && !stopped) {
    pr.status = trv_rd(m, kStatus);
    stopped = !(pr.status & kStArmed);
  }
  if (!hw && system_armed && (pr.status & kStArmed) && rec.accumulate == 0) read_on_flow = 1;

  uint32_t last;
  if (hw) {
    uint32_t cur = trv_rd(m, kStartCur);
    if (stopped && pr.sweep_level == 2 && cur == 0) {
      // The address register reads 0 after an event measurement stopped:
      // look whether the list holds more than its first event.
      select_channel(m, false);
      uint32_t any = 0;
      // Looks at the second event; if its words cannot be read through the window they stay 0 and
      // the list counts as empty.
      const uint32_t idx = rec.start_ptr + 1u;
      if (idx < kTrvLimitEvent) {
        uint32_t w[2] = {};
        if (pr.mem_window) {
          if (2 * idx + 1 < pr.mem_window_words) {
            w[0] = pr.mem_window[2 * idx];
            w[1] = pr.mem_window[2 * idx + 1];
          }
        } else {
          read_registers(m, 2 * idx, 2, w);
        }
        any = w[0] | w[1];
      }
      // A non-zero second event means the list is taken as filled to end_ptr, otherwise as empty.
      // The outcome is written back to the address register for later reads.
      cur = any ? rec.end_ptr + 1u : rec.start_ptr;
      trv_wr(m, kStartCur, static_cast<uint16_t>(cur));
    }
    // last is exclusive: with from 10 and to 19, an address of 15 gives the 5 events 10..14, 30 is
    // cut to 20 for 10 events, and 5 gives none.
    last = cur < from ? from : (cur > to + 1u ? to + 1u : cur);
  } else {
    last = std::clamp<uint32_t>(pr.sim_adr_a, from, to + 1u);
  }
  const uint32_t n = last - from;
  if (n == 0) {
    if (events_read) *events_read = 0;
    read_on_flow = 0;
    return 0;
  }
  // n counts events here, so a block has twice as many words as the number compared.
  const bool small = n < block_limit(m);

  std::vector<uint32_t> local;
  for (int ch = 0; ch < 2; ch++) {
    uint32_t* data = ch == 0 ? A_data : B_data;
    float* times = ch == 0 ? A_time : B_time;
    if (!data || !times) continue;
    const uint32_t* words = nullptr;
    if (hw) {
      select_channel(m, ch == 1);
      uint32_t* dst;
      // The module's transfer buffer is reused when it holds 2 * n words. Both channels can share
      // it, because the loop below unpacks one before the next is read.
      if (string_transfer_buf[m].size() >= 2 * n) {
        dst = string_transfer_buf[m].data();
      } else {
        local.assign(2 * n, 0);
        dst = local.data();
      }
      if (int16_t r = read_words(m, 2 * from, 2 * n, dst, small)) return r;
      words = dst;
    } else {
      if (pr.sim_buffer.size() != kTrvMemWords) {
        local.assign(2 * n, 0);
        words = local.data();
      } else {
        // Points straight into the simulated memory without a copy; event 5 of a channel sits at
        // words 10 and 11 from its base.
        words = pr.sim_buffer.data() + (ch == 0 ? 0 : kTrvChannelB) + 2 * from;
      }
    }
    for (uint32_t i = 0; i < n; i++) {
      data[from + i] = words[2 * i];
      times[from + i] = static_cast<float>(words[2 * i + 1]) * rec.collect_time;
    }
  }
  if (events_read) *events_read = n;
  read_on_flow = 0;
  return 0;
}

}  // namespace qv
