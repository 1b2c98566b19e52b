// Time gates of the gated family: the gate table that sorts photons into up
// to 8 gates of the micro time per frame, and the gate counters. Both live
// in the module's memory window, reached while the bridge is switched to its
// gate-memory access mode.
#include <cstring>

#include "photon/core/zpn_err.h"
#include "photon/core/zpn_priv.h"
#include "photon/core/zpn_regs.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "platform/kit/kit.h"

namespace qv {

namespace {

// Byte offsets into mem_window. The table holds one row of kGateEntries bytes per frame; the
// counters take 64 bytes per frame.
constexpr uint64_t kGateTable = 0x800000;
constexpr uint64_t kGateCounters = 0xC00000;
constexpr int kGateFrames = 16;
// One byte per step of an 8-bit micro time, with bit g set when the step lies in gate g. That is
// why 8 gates is the limit.
constexpr int kGateEntries = 256;

// Both records must exist as well as the used flag, since the functions below dereference them
// without another test.
bool active(int m) { return g_zpn.used_zpn[m] == 1 && g_zpn.zpndata[m] && g_zpn.zpn_priv[m]; }

int16_t check_mod(int m) {
  if (m < 0 || m >= kZpnMaxModules) return g_zpn.zpn_error = ZPN_MOD_NO;
  if (!active(m)) return g_zpn.zpn_error = ZPN_NOT_ACTIVE;
  return 0;
}

// Gate-memory access for the life of the guard, switched off on every path.
class GateAccess {
 public:
  explicit GateAccess(int m) : m_(m) { set_gate_memory_access(static_cast<int16_t>(m_), 1); }
  ~GateAccess() { set_gate_memory_access(static_cast<int16_t>(m_), 0); }
  // Not copyable, because the copy's destructor would switch the access off while the first guard
  // still relied on it.
  GateAccess(const GateAccess&) = delete;
  GateAccess& operator=(const GateAccess&) = delete;

 private:
  int m_;
};

void copy_words_out(uint8_t* dst, const void* src, size_t words) {
  // 32-bit accesses, as the card's gate memory takes them.
  const auto* s = static_cast<const uint8_t*>(src);
  // Each word passes through a local variable, so neither pointer has to be aligned for uint32_t.
  for (size_t i = 0; i < words; ++i) {
    uint32_t v;
    std::memcpy(&v, s + 4 * i, 4);
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

}  // namespace

// Reads the bridge register, changes bit 4 alone and writes it back, so the other settings in that
// register survive. Without a bridge handle for the module the call does nothing.
void set_gate_memory_access(int16_t mod_no, int16_t on) {
  if (mod_no < 0 || mod_no >= kZpnMaxModules) return;
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_hPlx54[mod_no];
  if (!dev) return;
  uint32_t v = 0;
  WDC_ReadAddr32(dev, 0, zpnreg::kBridgeGateMem, &v);
  v = on ? (v | 0x10u) : (v & ~0x10u);
  WDC_WriteAddr32(dev, 0, zpnreg::kBridgeGateMem, v);
}

// gates holds pairs of first and last limits, both inclusive, in steps of the module's ADC
// resolution. Unless same_gates is set, the pairs of each frame follow those of the frame before,
// so the array needs 2 * no_of_gates * no_of_frames values.
int16_t ZPN_prepare_time_gates(int16_t mod_no, int16_t no_of_gates, int16_t no_of_frames,
                               const int32_t* gates, int16_t same_gates) {
  auto& z = g_zpn;
  if (const int16_t e = check_mod(mod_no)) return e;
  if (no_of_gates < 0 || no_of_gates > 8) return z.zpn_error = ZPN_WRONG_PAR2;  // -14
  if (no_of_frames < 0 || no_of_frames > 16) return z.zpn_error = -15;
  const int m = mod_no;
  _CountingPrivData& p = *z.zpn_priv[m];
  if (!p.dma_50k) return ZPN_NOT_AVAIL;
  z.zpn_error = 0;
  // Starts at zero, so frames without gates accept no photon into any gate. Zero gates or zero
  // frames therefore clear what is written of the table.
  uint8_t table[kGateFrames * kGateEntries] = {};
  if (no_of_gates && no_of_frames) {
    if (!gates) return z.zpn_error = -16;
    const int res = z.zpndata[m]->adc_resolution;
    // Limits are brought to 8 bits: at 12 bits the shift is 4 and limit 1000 becomes 62. Below 8
    // bits each step covers several bytes instead: at 6 bits width is 4, and 64 steps fill the 256
    // bytes.
    const int shift = res > 8 ? res - 8 : 0;
    const int width = res < 8 ? 1 << (8 - (res < 0 ? 0 : res)) : 1;
    const int32_t* lim = gates;
    for (int f = 0; f < no_of_frames; ++f) {
      uint8_t* frame = table + f * kGateEntries;
      if (f > 0 && same_gates) {
        std::memcpy(frame, table, kGateEntries);
        continue;
      }
      for (int e = 0; e < kGateEntries / width; ++e) {
        uint8_t byte = 0;
        for (int g = 0; g < no_of_gates; ++g) {
          const int32_t first = lim[2 * g] >> shift;
          const int32_t last = lim[2 * g + 1] >> shift;
          // Gates may overlap; a step inside gates 0 and 2 gets 0x05. A pair whose first limit
          // lies above its last matches no step, which leaves that gate empty.
          if (first <= e && e <= last) byte = static_cast<uint8_t>(byte | (1u << g));
        }
        std::memset(frame + e * width, byte, static_cast<size_t>(width));
      }
      // With 3 gates the pointer moves on by 6 values per frame, so frame 2 starts at gates[12].
      if (!same_gates) lim += 2 * no_of_gates;
    }
  }
  // In simulation, or without a mapped window, the arguments are still checked and the table is
  // built but not written.
  if (z.zpn_hardware == 0 && p.mem_window) {
    GateAccess access(m);
    copy_words_out(p.mem_window + kGateTable, table, 2048 / 4);
  }
  return z.zpn_error;
}

int16_t ZPN_clear_mom_memory(int16_t mod_no) {
  auto& z = g_zpn;
  auto clear_one = [&](int m) -> int16_t {
    _CountingPrivData& p = *z.zpn_priv[m];
    if (!p.dma_50k) return ZPN_NOT_AVAIL;
    if (p.mem_window) {
      GateAccess access(m);
      // 256 words are 1024 bytes, which is 16 frames of 64 bytes.
      const uint32_t zeros[256] = {};
      copy_words_out(p.mem_window + kGateCounters, zeros, 256);
    }
    return 0;
  };
  if (mod_no == -1) {
    int first = -1;
    for (int m = 0; m < kZpnMaxModules && first < 0; ++m)
      if (active(m)) first = m;
    if (first < 0) return z.zpn_error = ZPN_NOT_ACTIVE;
    if (z.zpn_hardware != 0) return 0;
    z.zpn_error = 0;
    int done = 0;
    // Ends as soon as active_mod_count modules have been handled. A module without dma_50k stops
    // the run with its error, and the modules after it keep their counters.
    for (int m = first; m < kZpnMaxModules && done < z.active_mod_count; ++m) {
      if (!active(m)) continue;
      ++done;
      if (const int16_t e = clear_one(m)) return e;
    }
    return z.zpn_error;
  }
  if (const int16_t e = check_mod(mod_no)) return e;
  if (z.zpn_hardware != 0) return 0;
  z.zpn_error = 0;
  if (const int16_t e = clear_one(mod_no)) return e;
  return z.zpn_error;
}

// Packs the frames one after another into buffer, 13 words each with gate counts and 5 without, so
// frames 0 to 15 with counts need room for 208 words. The caller must provide that room; it cannot
// be checked here. In simulation the buffer is left as it was.
int16_t ZPN_read_mom_data(int16_t mod_no, int16_t with_gate_counts, int16_t first_frame,
                          int16_t last_frame, uint32_t* buffer) {
  auto& z = g_zpn;
  if (const int16_t e = check_mod(mod_no)) return e;
  const int m = mod_no;
  _CountingPrivData& p = *z.zpn_priv[m];
  if (!p.dma_50k) return ZPN_NOT_AVAIL;
  if (first_frame < 0 || first_frame > 15) return z.zpn_error = -15;
  if (last_frame < first_frame || last_frame > 15) return z.zpn_error = -16;
  if (!buffer) return z.zpn_error = -17;
  if (z.zpn_hardware != 0) return 0;
  if (p.mem_window) {
    GateAccess access(m);
    uint32_t* out = buffer;
    for (int f = first_frame; f <= last_frame; ++f) {
      // A frame's 64 bytes start with 8 gate counters, followed at byte 32 by 5 more words; the
      // last 12 bytes are not copied. Frame 2 starts at 0xC00080.
      const uint8_t* src = p.mem_window + kGateCounters + 64 * static_cast<uint64_t>(f);
      if (with_gate_counts) {
        copy_words_out(reinterpret_cast<uint8_t*>(out), src, 8);
        out += 8;
      }
      copy_words_out(reinterpret_cast<uint8_t*>(out), src + 32, 5);
      out += 5;
    }
  }
  // A successful read reports success, whatever an earlier call left in the
  // driver's error.
  return 0;
}

int16_t ZPNstd_prepare_time_gates(int32_t mod_no, int32_t no_of_gates, int32_t no_of_frames,
                                  const int32_t* gates, int32_t same_gates) {
  return ZPN_prepare_time_gates(static_cast<int16_t>(mod_no), static_cast<int16_t>(no_of_gates),
                                static_cast<int16_t>(no_of_frames), gates,
                                static_cast<int16_t>(same_gates));
}
int16_t ZPNstd_clear_mom_memory(int32_t mod_no) {
  return ZPN_clear_mom_memory(static_cast<int16_t>(mod_no));
}
int16_t ZPNstd_read_mom_data(int32_t mod_no, int32_t with_gate_counts, int32_t first_frame,
                             int32_t last_frame, uint32_t* buffer) {
  return ZPN_read_mom_data(static_cast<int16_t>(mod_no), static_cast<int16_t>(with_gate_counts),
                           static_cast<int16_t>(first_frame), static_cast<int16_t>(last_frame),
                           buffer);
}

}  // namespace qv
