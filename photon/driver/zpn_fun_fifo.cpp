// FIFO reading: ZPN_read_fifo moves the photon records that a module in a
// FIFO mode has collected into the caller's buffer, by whichever path the
// module's FIFO layout takes: the ring in the card memory (bridge DMA or the
// mapped window, or kernel memory transfers), the on-board FIFO at an I/O
// port (32-bit records, three-word records, 16-bit pairs), or the two rings
// of a two-TDC module. In simulation the records are generated instead.
//
// A call commits the reader's state (ring pointers, leading-record count,
// stop and event pointers, end state) only when it succeeds: after a failed
// transfer the next call reads the same records again.
#include <algorithm>
#include <cstring>

#include "common/plx_dma.h"
#include "common/qv_pci.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_priv.h"
#include "photon/core/zpn_regs.h"
#include "photon/core/zpn_state.h"
#include "photon/data/zpn_fifo_records.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_fifo_priv.h"
#include "photon/driver/zpn_hard.h"

namespace qv {

namespace {

using namespace zpnreg;

uint32_t ring_distance(uint32_t from, uint32_t to, uint32_t size) {
  if (to == from) return 0;
  return to > from ? to - from : size - from + to;
}

struct FifoSnapshot {
  uint32_t rd, wr, prev, rd2, wr2, prev2, stop_rd, event_rd, final_dwords;
  int16_t end_state, event_state, skip;
};
FifoSnapshot take(const _CountingPrivData& p, int m) {
  return {p.fifo_rd_ptr,       p.fifo_wr_ptr,       p.fifo_prev_rd_ptr, p.fifo2_rd_ptr,
          p.fifo2_wr_ptr,      p.fifo2_prev_rd_ptr, p.stop_rd_ptr,      p.event_rd_ptr,
          p.fifo_final_dwords, p.fifo_end_state,    p.event_state,      g_zpn.fifo_skip_count[m]};
}
void restore(_CountingPrivData& p, int m, const FifoSnapshot& s) {
  p.fifo_rd_ptr = s.rd;
  p.fifo_wr_ptr = s.wr;
  p.fifo_prev_rd_ptr = s.prev;
  p.fifo2_rd_ptr = s.rd2;
  p.fifo2_wr_ptr = s.wr2;
  p.fifo2_prev_rd_ptr = s.prev2;
  p.stop_rd_ptr = s.stop_rd;
  p.event_rd_ptr = s.event_rd;
  p.fifo_final_dwords = s.final_dwords;
  p.fifo_end_state = s.end_state;
  p.event_state = s.event_state;
  g_zpn.fifo_skip_count[m] = s.skip;
}

// One kernel string transfer; false when the kernel driver refuses it.
bool kernel_string(uint64_t addr, uint32_t command, void* buf, uint32_t bytes, bool auto_inc) {
  WdTransfer t{};
  t.port = addr;
  t.command = command;
  t.bytes = bytes;
  t.auto_inc = auto_inc ? 1 : 0;
  t.options = 0;
  t.data = reinterpret_cast<uintptr_t>(buf);
  return kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &t, sizeof t, 0) == kWdSuccess;
}

// ---- Ring paths -----------------------------------------------------------------

enum class RingKind { kDma, kKernel };

struct Ring {
  int m;
  int type;
  RingKind kind;
  _CountingPrivData& p;
  ZpnTransferBuf& tbuf;
  uint32_t cap;  // rounded capacity in words
  uint16_t* buffer;
  uint32_t stored = 0;
  bool full = false;
};

// Current write address in 16-bit words.
uint32_t ring_write_address(int m, int type, RingKind kind) {
  if (kind == RingKind::kKernel) return static_cast<uint32_t>(INPW(m, kAddress48)) * 128;
  const ZpnModelCaps& caps = zpn_model_caps(type);
  if (caps.split_mem_address) {
    (void)INPW(m, kAddressHigh);
    return static_cast<uint32_t>(INPW(m, kAddress56)) * caps.ring_addr_unit;
  }
  return static_cast<uint32_t>(INPW(m, kAddress48)) * caps.ring_addr_unit;
}

// One 32-bit word of the ring at word address rd (the window, or the USB
// module's memory).
bool ring_dword(int m, const _CountingPrivData& p, uint32_t rd, uint32_t* v) {
  if (p.usb_module) {
    *v = INPDW(m, kUsbMemory + 2 * rd);
    return true;
  }
  if (!p.mem_window) return false;
  std::memcpy(v, p.mem_window + 2 * static_cast<uint64_t>(rd), 4);
  return true;
}

// Reads `words` words of the ring at rd into dst; 0, -36 or -27.
int16_t ring_read(Ring& r, uint32_t rd, uint32_t words, uint8_t* dst) {
  const _CountingPrivData& p = r.p;
  if (r.kind == RingKind::kKernel) {
    if (!kernel_string(p.ring_bus_addr + 2 * uint64_t{rd}, kWdRMSDword, dst, 2 * words, true))
      return ZPN_WINDRV_ERR;
    return 0;
  }
  if (words <= 8) {
    for (uint32_t i = 0; i < words / 2; ++i) {
      uint32_t v;
      if (!ring_dword(r.m, p, rd + 2 * i, &v)) return ZPN_DMA_ERR;
      std::memcpy(dst + 4 * i, &v, 4);
    }
    return 0;
  }
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_hPlx54[r.m];
  const bool ok = p.new_layout ? P9054_DMAReadWriteLargeBlock(dev, 1, 2 * rd, dst,
                                                              2 * uint64_t{words}, 1, 4, 0) != 0
                               : P9054_DMAReadBlock(dev, 2 * rd, dst, 2 * words) != 0;
  return ok ? 0 : ZPN_DMA_ERR;
}

// Hands `words` words of the transfer buffer on; what did not fit is given
// back to the ring.
void ring_handle(Ring& r, uint32_t words, const ZpnFifoHandling& how) {
  _CountingPrivData& p = r.p;
  const auto* in = reinterpret_cast<const uint32_t*>(r.tbuf.data());
  const auto h = zpn_fifo_handle_records(in, words / 2, r.buffer + r.stored, r.cap - r.stored,
                                         &g_zpn.fifo_skip_count[r.m], how);
  r.stored += h.stored;
  const uint32_t back = words - 2 * h.consumed;
  if (back) {
    p.fifo_rd_ptr = (p.fifo_rd_ptr + p.fifo_ring_size - back) % p.fifo_ring_size;
    r.full = true;
  }
  if (r.stored + 2 > r.cap) r.full = true;
}

// Words still in the module after the stop, one 32-bit word at a time while
// the module does not report empty, at most 128 words in all (split address
// registers with firmware below 0x300: the count in register 54, without
// polling), and never more than the
// caller can still take. The end state becomes 2 once the module is empty
// (or the limit reached) and everything read has been delivered.
int16_t ring_final_words(Ring& r, const ZpnFifoHandling& how) {
  auto& z = g_zpn;
  _CountingPrivData& p = r.p;
  const uint32_t size = p.fifo_ring_size;
  const bool words_in_reg54 =
      zpn_model_caps(r.type).split_mem_address && z.FPGA_ver[r.m] < 0x300 && z.fifo_raw_mode == 0;
  if (r.kind == RingKind::kKernel && !p.mem_window) {
    p.fifo_end_state = 2;
    return 0;
  }
  const uint32_t total =
      words_in_reg54 ? static_cast<uint32_t>(INPW(r.m, kAddressHigh) >> 9) : 128u;
  const uint32_t left = total > p.fifo_final_dwords ? total - p.fifo_final_dwords : 0;
  const uint32_t room = (r.cap - r.stored) / 2;
  uint32_t got = 0;
  bool empty = left == 0;
  auto* dst = r.tbuf.data();
  while (got < left && got < room && 4 * (got + 1) <= r.tbuf.size()) {
    if (!words_in_reg54) {
      p.last_status = static_cast<uint16_t>(INPW(r.m, kStatus));
      if (p.last_status & 0x800) {
        empty = true;
        break;
      }
    }
    uint32_t v;
    if (!ring_dword(r.m, p, (p.fifo_rd_ptr + 2 * got) % size, &v)) return ZPN_DMA_ERR;
    std::memcpy(dst + 4 * got, &v, 4);
    ++got;
  }
  if (got == left) empty = true;
  if (got) {
    p.fifo_rd_ptr = (p.fifo_rd_ptr + 2 * got) % size;
    p.fifo_final_dwords += got;
    ZpnFifoHandling final_how = how;
    final_how.merge = true;
    const uint32_t before = p.fifo_rd_ptr;
    ring_handle(r, 2 * got, final_how);
    const uint32_t back = ring_distance(p.fifo_rd_ptr, before, size);
    p.fifo_final_dwords -= back / 2;
    if (back) empty = false;
  }
  if (empty) p.fifo_end_state = 2;
  return 0;
}

int16_t read_ring(int m, RingKind kind, uint32_t cap, uint16_t* buffer, uint32_t* count) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  Ring r{m, z.zpn_mod[m].module_type, kind, p, z.string_transfer_buf[m], cap, buffer};
  const bool raw = z.fifo_raw_mode != 0;
  if (r.tbuf.size() < 16) return ZPN_MEM_ALLOC;
  const uint32_t size = p.fifo_ring_size;
  if (size < 2) return ZPN_NOT_AVAIL;
  p.fifo_prev_rd_ptr = p.fifo_rd_ptr;
  if (p.fifo_rd_ptr >= size) p.fifo_rd_ptr = 0;

  uint32_t limit = kind == RingKind::kKernel ? 0x1000u
                   : p.dma_100k              ? 100000u
                   : p.dma_50k               ? 50000u
                                             : 0x600000u;
  // Never more than the transfer buffer holds, in whole 8-word pieces.
  limit = std::min<uint32_t>(limit, static_cast<uint32_t>(r.tbuf.size() / 2) & ~7u);
  const uint32_t reserve = kind == RingKind::kKernel ? 128 : 256;

  const bool stop_case =
      p.fifo_markers && p.stop_addr != 0xFFFFFFFFu && p.stop_rd_ptr != p.stop_addr;
  const bool event_case = p.fifo_markers && p.event_state == 1;
  if (stop_case && p.event_state == 2) {
    p.stop_rd_ptr = p.stop_addr;
    *count = 0;
    return 1;
  }
  const bool final_phase = p.fifo_end_state == 1 && p.fifo_final_dwords > 0;
  uint32_t avail = 0;
  if (!final_phase) {
    uint32_t end;
    if (stop_case) {
      end = p.stop_addr;
      if (event_case && ring_distance(p.fifo_rd_ptr, p.event_addr % size, size) <
                            ring_distance(p.fifo_rd_ptr, p.stop_addr % size, size))
        end = p.event_addr;
    } else if (event_case) {
      end = p.event_addr;
    } else {
      end = ring_write_address(m, r.type, kind);
      p.fifo_wr_ptr = end % size;
    }
    avail = ring_distance(p.fifo_rd_ptr, end % size, size) & ~1u;
    if (p.fifo_end_state == 0 && !stop_case && !event_case && avail <= reserve) avail = 0;
  }

  if (p.event_enabled && p.event_state == 2) {
    if (avail > reserve) p.fifo_rd_ptr = (p.fifo_rd_ptr + avail) % size;
    *count = 0;
    return 3;
  }

  const ZpnFifoHandling how{!raw, p.fifo_markers != 0, false, false};
  while (!r.full && r.stored + 2 <= cap && avail >= 2) {
    // A piece never crosses the ring end.
    uint32_t words = std::min({cap - r.stored, avail, limit, size - p.fifo_rd_ptr}) & ~1u;
    if (kind == RingKind::kDma && words > 8) words &= ~7u;
    if (words < 2) break;
    const bool straight = kind == RingKind::kKernel && raw;
    uint8_t* dst = straight ? reinterpret_cast<uint8_t*>(buffer + r.stored) : r.tbuf.data();
    if (const int16_t e = ring_read(r, p.fifo_rd_ptr, words, dst); e != 0) {
      z.zpn_mod_error[m] = e;
      return e;
    }
    avail -= words;
    p.fifo_rd_ptr = (p.fifo_rd_ptr + words) % size;
    if (straight) {
      // The records went by unexamined: the leading-record count is spent
      // on them as well.
      int16_t& skip = z.fifo_skip_count[m];
      skip = static_cast<int16_t>(skip > static_cast<int32_t>(words / 2) ? skip - words / 2 : 0);
      r.stored += words;
      if (r.stored + 2 > cap) r.full = true;
    } else {
      const uint32_t before = p.fifo_rd_ptr;
      ring_handle(r, words, how);
      avail += ring_distance(p.fifo_rd_ptr, before, size);
    }
  }

  int16_t result = 0;
  if (stop_case) {
    p.stop_rd_ptr = p.fifo_rd_ptr;
    if (event_case) {
      p.event_rd_ptr = p.fifo_rd_ptr;
      if (p.event_rd_ptr == p.event_addr) p.event_state = 2;
    }
    if (p.event_state == 2) p.stop_rd_ptr = p.stop_addr;
    result = p.stop_rd_ptr == p.stop_addr ? 1 : 0;
  } else if (event_case) {
    p.event_rd_ptr = p.fifo_rd_ptr;
    if (p.event_rd_ptr == p.event_addr) {
      p.event_state = 2;
      result = 2;
    }
  } else if (!r.full && p.fifo_end_state == 1 && (final_phase || p.fifo_rd_ptr == p.fifo_wr_ptr)) {
    if (const int16_t e = ring_final_words(r, how); e != 0) {
      z.zpn_mod_error[m] = e;
      return e;
    }
  }
  *count = r.stored;
  return result;
}

// ---- Port paths -------------------------------------------------------------------

void note_port_addresses(int m, _CountingPrivData& p) {
  p.fifo_prev_rd_ptr = static_cast<uint32_t>(INPW(m, kReadAddress4)) * 4;
  p.fifo_wr_ptr = static_cast<uint32_t>(INPW(m, kAddress4)) * 4;
}

// FIFO type 4: 32-bit records at +0x30; a word with bit 28 set is invalid
// (the FIFO ran empty) and ends the call.
int16_t read_port32(int m, uint32_t cap, uint16_t* buffer, uint32_t* count) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  auto& tbuf = z.string_transfer_buf[m];
  if (tbuf.size() < 8) return ZPN_MEM_ALLOC;
  note_port_addresses(m, p);
  OUTW(m, kStatus, 0x800);
  const uint32_t limit = std::min<uint32_t>(0x1000, static_cast<uint32_t>(tbuf.size() / 2) & ~1u);
  ZpnFifoHandling how;
  how.merge = z.fifo_raw_mode == 0;
  how.drop_bit28 = true;
  uint32_t stored = 0;
  while (stored + 2 <= cap) {
    // Never more than the caller can take: what is read from a port cannot
    // be given back.
    const uint32_t words = std::min(cap - stored, limit) & ~1u;
    if (!kernel_string(p.io_base + kFifoPort32, kWdRPSDword, tbuf.data(), 2 * words, false)) {
      z.zpn_mod_error[m] = ZPN_WINDRV_ERR;
      return ZPN_WINDRV_ERR;
    }
    const auto h =
        zpn_fifo_handle_records(reinterpret_cast<const uint32_t*>(tbuf.data()), words / 2,
                                buffer + stored, cap - stored, &z.fifo_skip_count[m], how);
    stored += h.stored;
    if (h.last_bit28 || h.consumed < words / 2) break;
  }
  *count = stored;
  return 0;
}

// FIFO type 2: three-word records at +0x0A.
int16_t read_port_triples(int m, uint32_t cap, uint16_t* buffer, uint32_t* count) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  auto& tbuf = z.string_transfer_buf[m];
  if (tbuf.size() < 6) return ZPN_MEM_ALLOC;
  note_port_addresses(m, p);
  OUTW(m, kStatus, 0);
  const uint32_t limit = std::min<uint32_t>(0x1002, static_cast<uint32_t>(tbuf.size() / 2) / 3 * 3);
  uint32_t stored = 0;
  while (stored + 3 <= cap) {
    const uint32_t words = std::min(cap - stored, limit) / 3 * 3;
    if (!kernel_string(p.io_base + kDataPort, kWdRPSWord, tbuf.data(), 2 * words, false)) {
      z.zpn_mod_error[m] = ZPN_WINDRV_ERR;
      return ZPN_WINDRV_ERR;
    }
    const auto h =
        zpn_fifo_handle_triples(reinterpret_cast<const uint16_t*>(tbuf.data()), words / 3,
                                buffer + stored, cap - stored, &z.fifo_skip_count[m]);
    stored += h.stored;
    if (h.last_bit28 || h.consumed < words / 3) break;
  }
  *count = stored;
  return 0;
}

// FIFO type 3 and the others: 16-bit pairs at +0x0A, high word first; the
// caller receives little-endian 32-bit records.
int16_t read_port_pairs(int m, uint32_t cap, uint16_t* buffer, uint32_t* count) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  auto& tbuf = z.string_transfer_buf[m];
  if (tbuf.size() < 8) return ZPN_MEM_ALLOC;
  note_port_addresses(m, p);
  OUTW(m, kStatus, 0);
  const uint32_t limit = std::min<uint32_t>(0x1000, static_cast<uint32_t>(tbuf.size() / 2) & ~1u);
  ZpnFifoHandling how;
  how.merge = z.fifo_raw_mode == 0;
  how.drop_bit28 = true;  // bit 12 of the first word
  how.skip_all = true;
  uint32_t stored = 0;
  while (stored + 2 <= cap) {
    const uint32_t words = std::min(cap - stored, limit) & ~1u;
    if (!kernel_string(p.io_base + kDataPort, kWdRPSWord, tbuf.data(), 2 * words, false)) {
      z.zpn_mod_error[m] = ZPN_WINDRV_ERR;
      return ZPN_WINDRV_ERR;
    }
    // High word first in the FIFO: swap into records.
    auto* w = reinterpret_cast<uint16_t*>(tbuf.data());
    for (uint32_t i = 0; i + 1 < words; i += 2) std::swap(w[i], w[i + 1]);
    const auto h =
        zpn_fifo_handle_records(reinterpret_cast<const uint32_t*>(tbuf.data()), words / 2,
                                buffer + stored, cap - stored, &z.fifo_skip_count[m], how);
    stored += h.stored;
    if (h.last_bit28 || h.consumed < words / 2) break;
  }
  *count = stored;
  return 0;
}

// ---- Two-TDC rings ----------------------------------------------------------------

int16_t read_two_tdc(int m, int half, uint32_t cap, uint16_t* buffer, uint32_t* count) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  const int16_t bank = z.zpndata[m] ? z.zpndata[m]->mem_bank : 0;
  if (!(bank & (half ? 4 : 2))) {
    *count = 0;
    return 0;
  }
  uint32_t& rd = half ? p.fifo2_rd_ptr : p.fifo_rd_ptr;
  uint32_t& wr = half ? p.fifo2_wr_ptr : p.fifo_wr_ptr;
  uint32_t& prev = half ? p.fifo2_prev_rd_ptr : p.fifo_prev_rd_ptr;
  prev = rd;
  if (!buffer) {
    *count = 0;
    return kZpnWrongPar3;
  }
  const uint32_t size = p.fifo_ring_size;
  if (size == 0) return ZPN_NOT_AVAIL;
  if (rd >= size) rd = 0;
  wr = (INPDW_XREG(m, half, kXAddress) / 4) % size;
  uint32_t avail = ring_distance(rd, wr, size);
  if (p.fifo_end_state == 0 && avail <= 128 && (p.meas_active & (half ? 4 : 2)) &&
      (INPDW_XREG(m, half, kXControl) & 1))
    avail = 0;
  uint32_t want = cap / 2;
  uint32_t stored = 0;
  const uint64_t base = uint64_t{static_cast<uint32_t>(half)} * 0x4000000;
  while (want > 0 && avail > 0) {
    uint32_t dw = std::min({want, avail, 0x300000u, size - rd});
    auto* dst = reinterpret_cast<uint8_t*>(buffer + stored);
    if (dw <= 8) {
      if (!p.mem_window) return ZPN_DMA_ERR;
      std::memcpy(dst, p.mem_window + base + 4 * uint64_t{rd}, 4 * dw);
    } else {
      dw &= ~3u;
      if (!P9054_DMAReadWriteLargeBlock(z.zpn_hPlx54[m], 0,
                                        static_cast<uint32_t>(base + 4 * uint64_t{rd}), dst,
                                        4 * uint64_t{dw}, 1, 4, 0)) {
        z.zpn_mod_error[m] = ZPN_DMA_ERR;
        return ZPN_DMA_ERR;
      }
    }
    rd = (rd + dw) % size;
    avail -= dw;
    want -= dw;
    stored += 2 * dw;
  }
  *count = stored;
  return 0;
}

}  // namespace

int16_t ZPN_read_fifo(int16_t mod_no, uint32_t* count, uint16_t* buffer) {
  auto& z = g_zpn;
  int m = mod_no;
  int half = 0;
  if (m >= kZpnMaxModules && m < 2 * kZpnMaxModules) {
    m -= kZpnMaxModules;
    half = 1;
  }
  if (m < 0 || m >= kZpnMaxModules ||
      (half && (!z.zpn_priv[m] || z.zpn_priv[m]->two_tdc_type == 0))) {
    if (count) *count = 0;
    return z.zpn_error = ZPN_MOD_NO;
  }
  if (z.used_zpn[m] != 1 || !z.zpn_priv[m]) {
    if (count) *count = 0;
    return z.zpn_mod_error[m] = ZPN_NOT_ACTIVE;
  }
  if (!count) return z.zpn_mod_error[m] = ZPN_WRONG_PAR2;
  _CountingPrivData& p = *z.zpn_priv[m];
  if (p.fifo_type == 0) {
    *count = 0;
    return ZPN_NOT_AVAIL;
  }
  if (*count == 0) return 0;
  const uint32_t per = p.fifo_type == 2 ? 3u : 2u;
  const uint32_t cap = *count / per * per;
  if (cap == 0) {
    *count = 0;
    return 0;
  }
  if (p.fifo_end_state == 0) {
    p.fifo_final_dwords = 0;
    if (p.meas_active == 0) p.fifo_end_state = 1;
  }
  if (p.fifo_end_state == 2) {
    *count = 0;
    return 0;
  }
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool raw = z.fifo_raw_mode != 0;
  const bool sim = z.zpn_hardware != 0;
  if (!buffer) {
    *count = 0;
    return kZpnWrongPar3;
  }
  const FifoSnapshot before = take(p, m);
  int16_t r;
  if (raw && (p.fifo_type == 8 || p.fifo_type == 10)) {
    r = sim ? zpn_sim_read_fifo(m, half, cap, buffer, count)
            : read_two_tdc(m, half, cap, buffer, count);
  } else if (p.fifo_type == 5 || p.fifo_type == 7 ||
             (p.fifo_type == 9 && (caps.split_mem_address || p.new_layout))) {
    r = sim ? zpn_sim_read_fifo(m, half, cap, buffer, count)
            : read_ring(m, RingKind::kDma, cap, buffer, count);
  } else if (p.fifo_type == 6 || (p.fifo_type == 9 && caps.kernel_fifo)) {
    r = sim ? zpn_sim_read_fifo(m, half, cap, buffer, count)
            : read_ring(m, RingKind::kKernel, cap, buffer, count);
  } else if (sim) {
    r = zpn_sim_read_fifo(m, half, cap, buffer, count);
  } else if (p.fifo_type == 4) {
    r = read_port32(m, cap, buffer, count);
  } else if (p.two_tdc_type != 0) {
    r = read_two_tdc(m, half, cap, buffer, count);
  } else if (p.fifo_type == 2) {
    r = read_port_triples(m, cap, buffer, count);
  } else {
    r = read_port_pairs(m, cap, buffer, count);
  }
  if (r < 0) {
    // Nothing of this call is reported: the next call reads the same records.
    restore(p, m, before);
    *count = 0;
    if (r != ZPN_DMA_ERR && r != ZPN_WINDRV_ERR) z.zpn_mod_error[m] = r;
  }
  return r;
}

int16_t ZPNstd_read_fifo(int32_t mod_no, uint32_t* count, uint16_t* buffer) {
  return ZPN_read_fifo(static_cast<int16_t>(mod_no), count, buffer);
}

}  // namespace qv
