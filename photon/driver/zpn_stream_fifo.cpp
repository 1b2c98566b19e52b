// Buffered streams fed by a module's FIFO: the FIFO read into the stream's
// buffers with the FIFO marks of its positive statuses, the raw extraction
// up to a mark, and the module's stream state that the measurement control
// holds (the start counter in a thread-safe variable per module).
#include <cstring>
#include <vector>

#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/data/zpn_stream_priv.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_links.h"
#include "platform/rt/rt_tsv.h"

namespace qv {

namespace {

// Per-module thread-safe variables of the module's stream state.
struct ModuleStreams {
  // Guards the handles, so two threads asking for the same module at once cannot both create its
  // variable.
  std::mutex make;
  // 0 means that the variable has not been created yet.
  int tsv[kZpnMaxModules] = {};
};
ModuleStreams& module_streams() {
  static ModuleStreams m;
  return m;
}

constexpr long long kModuleStreamBytes = 16;  // the start counter first

}  // namespace

// Returns the module's stream state, creating its variable on first use, or null on a bad module
// number or a failed call. A successful hold must be paired with zpn_stream_release, which gives
// the pointer back.
void* zpn_stream_hold(int mod_no) {
  if (zpn_standins.stream_hold) return zpn_standins.stream_hold(mod_no);
  if (mod_no < 0 || mod_no >= kZpnMaxModules) return nullptr;
  ModuleStreams& ms = module_streams();
  int handle;
  {
    std::lock_guard<std::mutex> hold(ms.make);
    if (ms.tsv[mod_no] == 0 && NewTSV(kModuleStreamBytes, &ms.tsv[mod_no]) != kTSVSuccess) {
      // Resetting the handle lets a later call try the creation again.
      ms.tsv[mod_no] = 0;
      return nullptr;
    }
    handle = ms.tsv[mod_no];
  }
  void* data = nullptr;
  // Called after the mutex is dropped, so waiting for one module's variable does not block handle
  // lookups for the others.
  if (GetTSVPtr(handle, &data) != kTSVSuccess) return nullptr;
  return data;
}

void zpn_stream_release(int mod_no) {
  if (zpn_standins.stream_release) {
    zpn_standins.stream_release(mod_no);
    return;
  }
  if (mod_no < 0 || mod_no >= kZpnMaxModules) return;
  ModuleStreams& ms = module_streams();
  int handle;
  {
    std::lock_guard<std::mutex> hold(ms.make);
    handle = ms.tsv[mod_no];
  }
  // A handle of 0 was never created, so there is nothing to give back.
  if (handle) ReleaseTSVPtr(handle);
}

void zpn_stream_clear_events(int mod_no) {
  ++zpn_standins.events_cleared;
  if (zpn_standins.stream_clear_events) zpn_standins.stream_clear_events(mod_no);
  // The pending FIFO marks of the streams this module feeds. A stream in a
  // call of its own is passed over rather than waited for.
  for (auto& sp : g_streams.s) {
    ZpnStream* s = sp.get();
    if (!s || !s->buffered || s->module_fed != mod_no) continue;
    std::unique_lock<std::mutex> hold(s->lock, std::try_to_lock);
    if (!hold.owns_lock()) continue;
    s->mark1 = ZpnFifoMark{};
    s->mark2 = ZpnFifoMark{};
  }
}

void zpn_stream_fill_zero() {
  ++zpn_standins.stream_fill_zeroed;
  for (double& f : g_streams.stream_fill) f = 0;
}

namespace {

// One FIFO read into buffer k at its end: words read, or an error.
int16_t read_into(ZpnStream& s, int m_arg, int32_t k, uint32_t words, uint32_t* got) {
  // Appends at the buffer's end, where used counts bytes and the FIFO counts 16-bit words: 100
  // words add 200. The caller limits words to the free room.
  ZpnStreamBuffer& b = s.bufs[size_t(k)];
  *got = words;
  int16_t r;
  // m_arg may be the module number plus 32. The remainder drops the 32 as long as kZpnMaxModules
  // divides it, while ZPN_read_fifo still gets the full argument.
  const int mod = m_arg % kZpnMaxModules;
  {
    ZpnStreamGuard guard(mod);
    if ((b.used & 1) == 0 && (reinterpret_cast<uintptr_t>(b.data.get()) & 1) == 0) {
      r = ZPN_read_fifo(int16_t(m_arg), got, reinterpret_cast<uint16_t*>(b.data.get() + b.used));
    } else {
      // An odd write position cannot be used as a uint16_t pointer, so the words are read into an
      // aligned buffer and copied over as bytes.
      std::vector<uint16_t> tmp(words);
      r = ZPN_read_fifo(int16_t(m_arg), got, tmp.data());
      if (r >= 0) std::memcpy(b.data.get() + b.used, tmp.data(), uint64_t(*got) * 2);
    }
  }
  // On an error nothing counts as read, so the buffer's end and the stream's total stay where they
  // were.
  if (r < 0) *got = 0;
  if (*got > words) *got = words;
  b.used += uint64_t(*got) * 2;
  s.info.total_size += uint64_t(*got) * 2;
  if (*got) s.waiting = false;
  return r;
}

// Records a positive status at the current end of the last buffer, so that extraction stops right
// after the words that came with it. For status 1 the earliest pending mark is kept; for other
// statuses the newest replaces the old one.
void keep_mark(ZpnStream& s, int16_t status) {
  if (status <= 0 || s.bufs.empty()) return;
  ZpnFifoMark m;
  m.code = status;
  m.buf = int32_t(s.bufs.size()) - 1;
  m.pos = s.bufs.back().used;
  if (status == 1) {
    if (s.mark1.code == 0) s.mark1 = m;
  } else {
    s.mark2 = m;
  }
}

}  // namespace

// Fills the free room of the last buffer first, then appends new buffers until the wanted words
// are read, the FIFO runs short, a status or error comes up, or the stream is full. On an error
// count still tells how many words were stored before it.
int16_t ZPN_read_fifo_to_stream(int16_t handle, int16_t mod_no, uint32_t* count) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!s->buffered) return kZpnStreamKind;
  // Numbers from 32 up address the second half of a module: 35 is half 1 of module 3.
  const int half = mod_no >= 32 ? 1 : 0;
  const int m = mod_no - 32 * half;
  if (m < 0 || m >= kZpnMaxModules) return ZPN_MOD_NO;
  if (!count) return -15;
  const uint32_t wanted = *count;
  std::lock_guard<std::mutex> hold(s->lock);
  *count = 0;
  int16_t r = zpn_buf_list_room(*s);
  if (r < 0) return r;
  s->module_fed = m;
  const _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (p && zpn_model_caps(p->two_tdc_type).start_offset && !g_streams.start_offset[m].known[half]) {
    uint32_t off = 0;
    if (ZPN_get_start_offset(int16_t(m), int16_t(half), &off) == 0)
      s->info.start_offset = s->fine ? off : off >> 1;
  }
  uint32_t total = 0;
  int16_t status = 0;
  bool more = true;
  if (!s->bufs.empty() && !s->bufs.back().released) {
    const ZpnStreamBuffer& b = s->bufs.back();
    const uint64_t room = (b.alloc - b.used) / 2;
    // The rest of a buffer is used only if more than 8 whole units fit: with 4-byte units 35 bytes
    // give 8 and are passed over, 36 give 9 and are used.
    if ((b.alloc - b.used) / uint64_t(s->unit) > 8 && wanted > 0) {
      const uint32_t ask = uint32_t(std::min<uint64_t>(room, wanted));
      uint32_t got = 0;
      const int16_t fr = read_into(*s, mod_no, int32_t(s->bufs.size()) - 1, ask, &got);
      total += got;
      if (fr < 0) {
        r = fr;
        more = false;
      } else if (fr > 0) {
        status = fr;
        // Fewer words than asked for means the FIFO had no more to give, so no new buffer is
        // started.
        more = false;
      } else if (got < ask || total >= wanted) {
        more = false;
      }
    }
  }
  while (more && total < wanted) {
    // Tests the limit against a whole new buffer before appending it, so the total cannot pass the
    // maximum by filling that buffer.
    if (s->info.total_size + kZpnNewBufferBytes > kZpnStreamMaxBytes) {
      r = kZpnStreamTooLarge;
      break;
    }
    int16_t a = zpn_buf_list_room(*s);
    if (a == 0) a = zpn_buf_append(*s, kZpnNewBufferBytes);
    if (a < 0) {
      r = a;
      break;
    }
    const uint32_t ask = uint32_t(std::min<uint64_t>(wanted - total, s->bufs.back().alloc / 2));
    uint32_t got = 0;
    const int16_t fr = read_into(*s, mod_no, int32_t(s->bufs.size()) - 1, ask, &got);
    total += got;
    if (fr < 0) {
      r = fr;
      break;
    }
    if (fr > 0) {
      status = fr;
      break;
    }
    if (got < ask) break;
  }
  *count = total;
  // A positive status ends the reading at once, so the end of the last buffer is still the point
  // where it came up.
  keep_mark(*s, status);
  g_streams.stream_fill[handle] = double(s->info.total_size) / double(kZpnStreamMaxBytes) * 100.0;
  g_streams.stream_no_of_buf[handle] = int16_t(s->bufs.size());
  zpn_buf_sync_info(*s);
  // A positive status is not returned here; ZPN_get_data_from_stream reports it when the reader
  // reaches the mark.
  return r < 0 ? r : 0;
}

int16_t ZPN_get_data_from_stream(int16_t handle, void* data, uint32_t* count) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!s->buffered) return kZpnStreamKind;
  if (!data) return ZPN_WRONG_PAR2;
  if (!count) return -15;
  std::lock_guard<std::mutex> hold(s->lock);
  auto& i = s->info;
  const uint64_t unit = uint64_t(s->unit);
  uint64_t left = std::min<uint64_t>(uint64_t(*count) * unit, i.total_size);
  if (left == 0) {
    *count = 0;
    // With nothing to copy, a pending mark is reported but not cleared.
    return s->mark1.code ? s->mark1.code : s->mark2.code;
  }
  auto* out = static_cast<uint8_t*>(data);
  uint64_t copied = 0;
  int16_t result = 0;
  const int32_t nbuf = int32_t(s->bufs.size());
  for (int32_t k = s->first_kept; k < nbuf && left > 0; ++k) {
    ZpnStreamBuffer& b = s->bufs[size_t(k)];
    if (b.released) {
      // Moves the start forward only over released buffers at the front, so later calls need not
      // walk them again.
      if (k == s->first_kept) s->first_kept = k + 1;
      continue;
    }
    uint64_t take = std::min(left, b.used - b.start);
    // The nearest mark in the part taken ends the copy there.
    ZpnFifoMark* cut = nullptr;
    for (ZpnFifoMark* mk : {&s->mark1, &s->mark2}) {
      if (mk->code == 0 || mk->buf != k || mk->pos < b.start || mk->pos > b.start + take) continue;
      // On equal positions mark1 wins, as it is tested first. With 600 bytes in the buffer and a
      // mark at 400, this call copies 400 and the next one starts there.
      if (!cut || mk->pos < cut->pos) cut = mk;
    }
    if (cut) take = cut->pos - b.start;
    std::memcpy(out + copied, b.data.get() + b.start, take);
    copied += take;
    left -= take;
    b.start += take;
    i.total_size -= take;
    // The last buffer is kept even when read out, because the next FIFO read may append to it.
    if (b.start == b.used && k < nbuf - 1 && !cut) {
      zpn_buf_release(*s, k);
      s->first_kept = k + 1;
    }
    if (cut) {
      result = cut->code;
      // A mark is dropped once reported, except code 3 in mark2: it stays, so later calls stop
      // there again with no data until it is replaced or cleared.
      if (cut == &s->mark1 || cut->code != 3) *cut = ZpnFifoMark{};
      break;
    }
  }
  *count = uint32_t(copied / unit);
  zpn_buf_sync_info(*s);
  return result;
}

int16_t ZPNstd_read_fifo_to_stream(int32_t handle, int32_t mod_no, uint32_t* count) {
  return ZPN_read_fifo_to_stream(int16_t(handle), int16_t(mod_no), count);
}
int16_t ZPNstd_get_data_from_stream(int32_t handle, void* data, uint32_t* count) {
  return ZPN_get_data_from_stream(int16_t(handle), data, count);
}

}  // namespace qv
