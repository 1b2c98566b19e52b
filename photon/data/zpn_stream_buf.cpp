// Buffered photon streams: opening, the buffer list and its limits, adding
// data, buffer read-out and reset. Every call on an open buffered stream
// holds the stream's lock.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/limits.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/data/zpn_stream_priv.h"

namespace qv {

namespace {

// Counts allocation attempts down and fails exactly one: with fail_alloc_after at 3, two attempts
// pass, the third fails and leaves 0, which switches the countdown off.
bool alloc_fails() {
  if (g_streams.fail_alloc_after <= 0) return false;
  return --g_streams.fail_alloc_after == 0;
}

// Returns the lowest module in use that suits the FIFO type, or -1: types 8 and 10 need a two-TDC
// module, the others a marker-capable one.
int stream_module(int fifo_type) {
  const bool tdc = fifo_type == 8 || fifo_type == 10;
  for (int m = 0; m < kZpnMaxModules; ++m) {
    if (g_zpn.used_zpn[m] != 1 || !g_zpn.zpn_priv[m]) continue;
    const _CountingPrivData& p = *g_zpn.zpn_priv[m];
    if (tdc ? p.two_tdc_type != 0 : p.marker_capable != 0) return m;
  }
  return -1;
}

}  // namespace

// Zero bytes are raised to 1 so that a null result can only mean failure. Both malloc and
// posix_memalign memory may go to std::free, so ZpnBigFree needs no record of which path was
// taken.
void* zpn_big_alloc(uint64_t bytes) {
  constexpr uint64_t kHuge = uint64_t{2} << 20;
  if (bytes < kHuge) return std::malloc(bytes ? bytes : 1);
  // A size just short of whole huge pages (the read buffers are 64 bytes
  // short of 4 MiB) takes the whole pages, so that its last part is not
  // left to small pages, one fault per 4 KiB; a size further from them
  // keeps its small pages at the end rather than growing by up to 2 MiB.
  const uint64_t whole = (bytes + kHuge - 1) & ~(kHuge - 1);
  // 64 bytes short of 4 MiB becomes 4 MiB; 5 MiB would need 1 MiB more, above its sixteenth, and
  // stays as it is.
  if (whole - bytes <= bytes / 16) bytes = whole;
  void* p = nullptr;
  if (::posix_memalign(&p, kHuge, bytes) != 0) return nullptr;
  ::madvise(p, bytes & ~(kHuge - 1), MADV_HUGEPAGE);
  return p;
}

void ZpnBigFree::operator()(void* p) const noexcept { std::free(p); }

// Must succeed before zpn_buf_append, which refuses to go beyond buf_cap. The new limit is stored
// only after reserve has worked, so a failure leaves the list usable at its old size.
int16_t zpn_buf_list_room(ZpnStream& s) {
  if (s.bufs.size() < s.buf_cap) return 0;
  const uint64_t cap = s.buf_cap + kZpnBufListStep;
  if (cap > uint64_t(kZpnBufListMax)) return kZpnBufListFull;
  if (alloc_fails()) return ZPN_MEM_ALLOC;
  try {
    s.bufs.reserve(cap);
  } catch (const std::bad_alloc&) {
    return ZPN_MEM_ALLOC;
  }
  s.buf_cap = cap;
  return 0;
}

int16_t zpn_buf_append(ZpnStream& s, uint64_t bytes) {
  if (s.bufs.size() >= s.buf_cap) return kZpnBufListFull;
  // A small request still gets a buffer of new_buffer_bytes; ZPN_add_data_to_stream fills the
  // spare room on later calls.
  const uint64_t size = std::max(bytes, g_streams.new_buffer_bytes);
  if (alloc_fails()) return ZPN_MEM_ALLOC;
  ZpnStreamBuffer b;
  b.data = zpn_big<uint8_t>(size);
  if (!b.data) return ZPN_MEM_ALLOC;
  b.alloc = size;
  s.bufs.push_back(std::move(b));
  return 0;
}

// Frees the memory but keeps the list entry, so the numbers of the other buffers don't shift. The
// bytes leave total_size, which makes room under the stream's size limit.
void zpn_buf_release(ZpnStream& s, int32_t k) {
  ZpnStreamBuffer& b = s.bufs[size_t(k)];
  if (b.released) return;
  s.info.total_size -= b.used - b.start;
  b.data.reset();
  b.alloc = b.used = b.start = 0;
  b.released = true;
  // A reader standing in it moves to the first data that remain.
  if (s.rd_buf == k) {
    // With the reader in buffer 1 and buffer 2 already released, releasing 1 moves it to buffer 3.
    // If no later buffer holds data, it stays at this entry with position 0.
    int32_t n = k + 1;
    while (n < int32_t(s.bufs.size()) && s.bufs[size_t(n)].released) ++n;
    s.rd_buf = n < int32_t(s.bufs.size()) ? n : k;
    s.rd_pos = n < int32_t(s.bufs.size()) ? s.bufs[size_t(n)].start : 0;
  }
}

void zpn_buf_sync_info(ZpnStream& s) {
  auto& i = s.info;
  i.no_of_buf = int16_t(s.bufs.size());
  // A waiting stream reports all its buffers as read, otherwise only those before the reader's.
  i.read_buf_count = int16_t(s.waiting ? int32_t(s.bufs.size()) : s.rd_buf);
  i.cur_no = int16_t(s.rd_buf);
  i.buf_pos = uint32_t(s.rd_pos);
}

// Returns the new handle, 0 to 31, or a negative error. A suitable module must be in use even if
// the data will come from the caller.
int16_t ZPN_init_buf_stream(int16_t fifo_type, int16_t stream_type, int16_t read_mask,
                            uint32_t mt_clock, uint32_t start_offset) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  const int mod = (fifo_type >= 2 && fifo_type <= 10) ? stream_module(fifo_type) : -1;
  if (mod < 0) return ZPN_WRONG_PAR1;
  if (g_streams.open_count >= kZpnMaxStreams) return kZpnStreamsFull;
  int h = 0;
  while (h < kZpnMaxStreams && g_streams.s[h]) ++h;
  if (h >= kZpnMaxStreams) return kZpnStreamsFull;
  if (alloc_fails()) return ZPN_MEM_ALLOC;
  std::unique_ptr<ZpnStream> s(new (std::nothrow) ZpnStream);
  if (!s) return ZPN_MEM_ALLOC;
  s->buffered = true;
  s->module = mod;
  s->open_stream_type = stream_type;
  s->open_read_mask = read_mask;
  auto& i = s->info;
  i.fifo_type = fifo_type;
  // The caller's two-TDC bit is dropped and set again below only for types 8 and 10. Thus 0x500
  // becomes 0x1401 for type 5 and 0x1501 for type 8.
  i.stream_type = uint16_t((uint16_t(stream_type) | kStBuffered | kStHeader) & ~kStTwoTdc);
  i.read_mask = read_mask;
  s->unit = fifo_type == 2 ? 3 : 2;
  const bool tdc = fifo_type == 8 || fifo_type == 10;
  if (fifo_type == 2 || fifo_type == 3) {
    // In units of 0.1 ns this is 50 ns; the caller's mt_clock is ignored for types 2 and 3.
    i.mt_clock = 500;
    i.rout_chan = fifo_type == 2 ? 256 : 16;
  } else if (tdc) {
    i.rout_chan = 20;
    i.stream_type |= kStTwoTdc;
    i.mt_clock = int32_t(mt_clock & 0xFFFFFF);
  } else {
    i.rout_chan = 16;
    i.mt_clock = int32_t(mt_clock & 0xFFFFFF);
    // Type 5 scales the clock by the module's divider: 125 with a divider of 4 gives 500.
    if (fifo_type == 5 && g_zpn.zpndata[mod]) i.mt_clock *= g_zpn.zpndata[mod]->sync_freq_div;
  }
  if (tdc) {
    // Only 17 bits count: 0x2000A becomes 10. zpn_stream_set_constants sees this masked value; the
    // halving for raw streams that are not fine comes after it and gives 5.
    i.start_offset = start_offset & 0x1FFFF;
    zpn_stream_set_constants(*s);
    if ((i.stream_type & kStRaw) && !s->fine) i.start_offset >>= 1;
  } else {
    zpn_stream_set_constants(*s);
  }
  s->handle = int16_t(h);
  // The slot is filled only after the last possible error, so a failed opening leaves no half-made
  // stream. The cursor is cleared first because the slot number may have served before.
  g_streams.ahead[size_t(h)] = ZpnAheadCursor{};
  g_streams.s[h] = std::move(s);
  ++g_streams.open_count;
  return int16_t(h);
}

int16_t ZPN_add_data_to_stream(int16_t handle, const void* data, uint32_t bytes) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!s->buffered) return kZpnStreamKind;
  if (!data) return ZPN_WRONG_PAR2;
  if (bytes < 1 || bytes > kZpnAddMaxBytes) return -15;
  std::lock_guard<std::mutex> hold(s->lock);
  // total_size is 64 bits wide, so the sum cannot wrap for a 32-bit byte count.
  if (s->info.total_size + bytes > kZpnStreamMaxBytes) return kZpnStreamTooLarge;
  const int16_t r = zpn_buf_list_room(*s);
  if (r < 0) return r;
  const auto* src = static_cast<const uint8_t*>(data);
  uint64_t left = bytes;
  // The part that fits into the last buffer, and a new buffer for the rest
  // (allocated first, so that a failure leaves the stream as it was).
  uint64_t fit = 0;
  // A last buffer of 100 bytes with 80 used takes 20 of 50 new bytes, and a new buffer takes the
  // other 30. A released buffer has no memory left, so it takes nothing.
  if (!s->bufs.empty() && !s->bufs.back().released)
    fit = std::min(left, s->bufs.back().alloc - s->bufs.back().used);
  // Taken before zpn_buf_append, which changes what back() refers to. For an empty list fit is 0
  // and the index is not used.
  const size_t tail = s->bufs.empty() ? 0 : s->bufs.size() - 1;
  if (left > fit) {
    const int16_t a = zpn_buf_append(*s, left - fit);
    if (a < 0) return a;
  }
  if (fit > 0) {
    ZpnStreamBuffer& b = s->bufs[tail];
    std::memcpy(b.data.get() + b.used, src, fit);
    b.used += fit;
    src += fit;
    left -= fit;
  }
  if (left > 0) {
    ZpnStreamBuffer& b = s->bufs.back();
    std::memcpy(b.data.get(), src, left);
    b.used = left;
  }
  s->info.total_size += bytes;
  s->waiting = false;
  zpn_buf_sync_info(*s);
  return 0;
}

// Gives the bytes from start to used, hence 0 for a released buffer, which is still a valid
// number.
int16_t ZPN_get_stream_buffer_size(int16_t handle, uint16_t buf_no, uint32_t* bytes) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!s->buffered) return kZpnStreamKind;
  std::lock_guard<std::mutex> hold(s->lock);
  if (buf_no >= s->bufs.size()) return ZPN_WRONG_PAR2;
  if (!bytes) return -15;
  const ZpnStreamBuffer& b = s->bufs[buf_no];
  *bytes = uint32_t(b.used - b.start);
  return 0;
}

// Copies from the front of the buffer's remaining data. A released buffer gives 0 bytes and status
// 0.
int16_t ZPN_get_buffer_from_stream(int16_t handle, uint16_t buf_no, uint32_t* bytes, char* data,
                                   int16_t release) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) {
    g_zpn.zpn_error = ZPN_WRONG_PAR1;
    return ZPN_WRONG_PAR1;
  }
  if (!s->buffered) return kZpnStreamKind;
  std::lock_guard<std::mutex> hold(s->lock);
  if (buf_no >= s->bufs.size()) return ZPN_WRONG_PAR2;
  if (!bytes) return -15;
  if (!data) return -16;
  ZpnStreamBuffer& b = s->bufs[buf_no];
  const uint64_t n = b.released ? 0 : std::min<uint64_t>(*bytes, b.used - b.start);
  if (n) std::memcpy(data, b.data.get() + b.start, n);
  *bytes = uint32_t(n);
  // Must follow the copy, since it frees the source. It drops the whole buffer even after a
  // partial copy: with 1000 bytes held and room for 600, the last 400 go too.
  if (release) zpn_buf_release(*s, buf_no);
  zpn_buf_sync_info(*s);
  return 0;
}

// Rewinds to the first buffer not yet released and clears counters and search progress, so the
// same data can be decoded again. The data, total_size and the start and stop times and masks
// stay.
int16_t ZPN_stream_reset(int16_t handle) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!s->buffered) return kZpnStreamKind;
  std::lock_guard<std::mutex> hold(s->lock);
  auto& i = s->info;
  s->rd_buf = 0;
  s->rd_pos = 0;
  while (s->rd_buf < int32_t(s->bufs.size()) && s->bufs[size_t(s->rd_buf)].released) ++s->rd_buf;
  if (s->rd_buf >= int32_t(s->bufs.size()))
    s->rd_buf = 0;
  else
    s->rd_pos = s->bufs[size_t(s->rd_buf)].start;
  s->waiting = false;
  i.processed = 0;
  i.stream_time = 0;
  i.start_found = i.stop_found = 0;
  i.start_seen = i.stop_seen = 0;
  i.gap_count = 0;
  i.invalid_count = i.photon_count = 0;
  for (auto& c : i.marker_count) c = 0;
  s->start_phase = s->stop_phase = 0;
  s->stop_time_met = 0;
  // These four values are carried over because a fresh ZpnDecodeState would lose them and reset
  // doesn't call zpn_stream_set_constants again.
  const ZpnDecodeState keep = s->dec;
  s->dec = ZpnDecodeState{};
  s->dec.chan_offset = keep.chan_offset;
  s->dec.mult = keep.mult;
  s->dec.sub_period = keep.sub_period;
  s->dec.half_res = keep.half_res;
  zpn_buf_sync_info(*s);
  return 0;
}

// The ZPNstd_ forms narrow handles, types and buffer numbers to 16 bits before the checks run, so
// callers must pass values that fit.
int16_t ZPNstd_init_buf_stream(int32_t fifo_type, int32_t stream_type, int32_t read_mask,
                               uint32_t mt_clock, uint32_t start_offset) {
  return ZPN_init_buf_stream(int16_t(fifo_type), int16_t(stream_type), int16_t(read_mask), mt_clock,
                             start_offset);
}
int16_t ZPNstd_add_data_to_stream(int32_t handle, const void* data, uint32_t bytes) {
  return ZPN_add_data_to_stream(int16_t(handle), data, bytes);
}
int16_t ZPNstd_get_stream_buffer_size(int32_t handle, int32_t buf_no, uint32_t* bytes) {
  return ZPN_get_stream_buffer_size(int16_t(handle), uint16_t(buf_no), bytes);
}
int16_t ZPNstd_get_buffer_from_stream(int32_t handle, int32_t buf_no, uint32_t* bytes, char* data,
                                      int32_t release) {
  return ZPN_get_buffer_from_stream(int16_t(handle), uint16_t(buf_no), bytes, data,
                                    int16_t(release));
}
int16_t ZPNstd_stream_reset(int32_t handle) { return ZPN_stream_reset(int16_t(handle)); }

}  // namespace qv

namespace qv {

// A time in seconds as a stream position (overflow count, macro time);
// -14 for a non-zero time on a stream without clock.
int16_t zpn_time_to_position(const ZpnStream& s, double t, uint32_t* n_out, uint32_t* m_out) {
  *n_out = *m_out = 0;
  if (!(t > 0)) return 0;  // zero, negative or not a number: the start of the data
  const auto& i = s.info;
  const double c = i.mt_clock, u = s.clock_unit, P = s.ovfl_period;
  if (c <= 0 || !(P > 0)) return ZPN_WRONG_PAR2;
  const bool raw8 = i.fifo_type == 8 && s.raw, raw10 = i.fifo_type == 10 && s.raw;
  // The offset is in clock ticks of c femtoseconds: 100 ticks at 82305 fs take 8.2305 ns off the
  // time.
  if (raw8) t -= i.start_offset * c * 1e-15;
  if (t < 0) t = 0;
  // Capped because converting a double beyond the range of uint32_t is undefined.
  const double nd = std::min(std::floor(t / P), 4294967295.0);
  double r = t - nd * P;
  if (r < 0) r = 0;
  double k = 0;
  // Raw data split the overflow period into sub-periods with a fixed number of ticks, so whole
  // ones are counted apart and only the rest is divided by the clock. For type 8, 20 µs gives k =
  // 3 and a rest of 0.8 µs.
  if (raw8 || raw10) {
    const double sub = raw8 ? 6.4e-6 : 1e-5;
    k = std::floor(r / sub);
    r -= k * sub;
    if (r < 0) r = 0;
  }
  const double ticks = raw8 ? double(kZpnRawSubPeriod17) : raw10 ? double(kZpnRawSubPeriod20) : 0.0;
  double m = round_fraction(r / (c * u)) + k * ticks;
  m = std::min(std::max(m, 0.0), 4294967295.0);
  *n_out = uint32_t(nd);
  *m_out = uint32_t(m);
  return 0;
}

// The time is converted first, so an error leaves the old condition untouched.
int16_t ZPN_stream_start_condition(int16_t handle, double start_time, uint32_t start_or_mask,
                                   uint32_t start_and_mask) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!s->buffered) return kZpnStreamKind;
  std::lock_guard<std::mutex> hold(s->lock);
  uint32_t n = 0, m = 0;
  const int16_t r = zpn_time_to_position(*s, start_time, &n, &m);
  if (r < 0) return r;
  auto& i = s->info;
  // The stream time of this moment, not the one of the last information read.
  i.stream_time = zpn_stream_time(*s, s->dec.upper, s->dec.lower);
  // Only a start still ahead is searched for again: at stream time 2 s, a start at 5 s clears
  // start_found, while one at 1 s keeps it.
  if (i.stream_time < start_time) {
    i.start_found = 0;
    s->start_phase = 0;
  }
  // A stop time before the new start is removed, such as 3 s against 5 s; the stop then remains
  // active only through its masks.
  if (i.stop_time > 0 && i.stop_time < start_time) {
    i.stop_time = 0;
    s->stop_n = s->stop_m = 0;
    s->stop_active = (i.stop_or_mask || i.stop_and_mask) ? 1 : 0;
  }
  i.start_time = start_time;
  i.start_seen = 0;
  i.start_or_mask = start_or_mask;
  i.start_and_mask = start_and_mask;
  s->start_n = n;
  s->start_m = m;
  return 0;
}

// Unlike a new start condition, a new stop always begins its search afresh, whatever the stream
// time.
int16_t ZPN_stream_stop_condition(int16_t handle, double stop_time, uint32_t stop_or_mask,
                                  uint32_t stop_and_mask) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!s->buffered) return kZpnStreamKind;
  std::lock_guard<std::mutex> hold(s->lock);
  uint32_t n = 0, m = 0;
  const int16_t r = zpn_time_to_position(*s, stop_time, &n, &m);
  if (r < 0) return r;
  auto& i = s->info;
  i.stop_time = stop_time;
  i.stop_seen = 0;
  i.stop_or_mask = stop_or_mask;
  i.stop_and_mask = stop_and_mask;
  i.stop_found = 0;
  // Zero time and zero masks together switch the stop condition off.
  s->stop_active = (stop_time == 0 && stop_or_mask == 0 && stop_and_mask == 0) ? 0 : 1;
  s->stop_time_met = 0;
  s->stop_phase = 0;
  s->stop_n = n;
  s->stop_m = m;
  return 0;
}

int16_t ZPNstd_stream_start_condition(int32_t handle, double start_time, uint32_t start_or_mask,
                                      uint32_t start_and_mask) {
  return ZPN_stream_start_condition(int16_t(handle), start_time, start_or_mask, start_and_mask);
}
int16_t ZPNstd_stream_stop_condition(int32_t handle, double stop_time, uint32_t stop_or_mask,
                                     uint32_t stop_and_mask) {
  return ZPN_stream_stop_condition(int16_t(handle), stop_time, stop_or_mask, stop_and_mask);
}

}  // namespace qv
