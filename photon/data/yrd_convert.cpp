// Conversion of raw two-TDC data into one time-ordered photon file.
//
// Each of the two slots reads its stream's files in order, decodes the raw
// records a block at a time and keeps every photon of its channel range. The
// merge then writes the earliest photon held as long as every running slot
// still holds its low-water mark of photons, so a photon read later can never
// be earlier than one already written.
//
// A slot keeps its photons in arrival order, as merge keys in one queue.
// While both slots' queues are in time order (the common case: each TDC
// delivers its photons in order) the merge is a branch-free merge of the two
// queues. As soon as a queue holds photons out of order, the photons of both
// slots go into the per-channel rings and the merge selects among the
// channels' head times one photon at a time; a slot returns to its queue once
// its rings are empty. Both merges write the same photons in the same order.
// The output goes to a temporary file beside the target and replaces it when
// the conversion completes.
//
// The kernel reads each slot's next buffer of input while the conversion
// decodes the one before, and writes the merged words while the conversion
// merges the next ones (asynchronous requests; the conversion runs on the
// caller's thread alone); the conversion waits for a read or a write where
// it needs its result. Where the reads fall does not matter: a slot stops
// reading only at fixed points of its files, so the output is the same
// whether the kernel reads ahead, the conversion reads itself, or a ring
// refuses its requests.
#include "photon/data/yrd_convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/util_fun.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/data/yrd_convert_input.h"
#include "photon/data/zpn_async_io.h"
#include "photon/data/zpn_hard_decode.h"
#include "photon/data/zpn_simd.h"
#include "photon/data/zpn_stream_priv.h"
#include "platform/rt/rt_fd.h"
#include "platform/rt/rt_file.h"
#ifdef QV_ZPN_SIMD
#define QV_YRD_AVX512 1
#define QV_YRD_AVX2 1
#endif

namespace qv {
namespace {
// The vector forms of the side-by-side loops: none, the AVX2 forms (four
// 64-bit lanes) or the AVX-512 forms (eight). Chosen when a conversion
// starts (and when a test seam changes it) from what the processor has and
// the widest form allowed, so that the loops read one flag.
enum class Vec { none, avx2, avx512 };
int g_vector_bits = 512;  // the widest form allowed
Vec g_vec = Vec::none;

int cpu_vector_bits() {
#ifdef QV_ZPN_SIMD
  static const int bits = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return 512;
    if (__builtin_cpu_supports("avx2")) return 256;
    return 0;
  }();
  return bits;
#else
  return 0;
#endif
}

void choose_vector_form() {
  const int bits = std::min(cpu_vector_bits(), g_vector_bits);
  g_vec = bits >= 512 ? Vec::avx512 : bits >= 256 ? Vec::avx2 : Vec::none;
}

#ifdef QV_YRD_AVX512
bool cpu_avx512() { return g_vec == Vec::avx512; }
#endif
#ifdef QV_YRD_AVX2
bool cpu_avx2() { return g_vec == Vec::avx2; }
#endif
}  // namespace
}  // namespace qv

namespace qv {

namespace {

constexpr uint16_t kStreamRaw = 0x400;
constexpr int32_t kFineClockLimit = 82305;  // below: full resolution of type 8
constexpr uint32_t kSubPeriod8 = kZpnRawSubPeriod17;
constexpr uint32_t kRange8 = kSubPeriod8 * 128;
constexpr uint32_t kSubPeriod10 = kZpnRawSubPeriod20;
constexpr uint32_t kRange10 = kSubPeriod10 * 8;
constexpr uint64_t kNoTime = kYrdTimeMask;
constexpr uint64_t kRingGapBit = uint64_t{1} << 61;  // outside the compared bits

// The file streams of the photon-stream table as the conversion reads them
// (a snapshot: the conversion reads the files itself and moves no stream).
int stream_table_lookup(int16_t handle, YrdRawStream* out) {
  ZpnStream* st = zpn_stream_of(handle);
  if (!st || st->buffered) return -1;
  std::lock_guard<std::mutex> hold(st->lock);
  out->fifo_type = st->info.fifo_type;
  out->stream_type = st->info.stream_type;
  out->mt_clock = st->info.mt_clock;
  out->start_offset = st->info.start_offset;
  out->chan_offset = static_cast<uint32_t>(st->dec.chan_offset);
  out->total_size = st->info.total_size;
  out->header_words = st->header_words;
  out->files.clear();
  for (int k = 0; k < st->files.count; ++k)
    out->files.push_back(zpn_file_set_name(st->files, st->files.first_no + k));
  return 0;
}

YrdStreamLookup g_lookup = stream_table_lookup;
YrdOutputWrite g_write = nullptr;

// Whether the files are read and the output written by the kernel beside
// the conversion (the result is the same).
bool g_async_on = true;

// Makes the ring through which a slot reads ahead or the output is written;
// false where there is none (the conversion then does the I/O itself).
bool open_async(ZpnAsyncIo& io) { return g_async_on && io.open(); }

struct Ring {
  std::unique_ptr<uint64_t[]> t;
  uint32_t rd = 0, wr = 0, n = 0;
};

struct Slot {
  bool present = false;
  bool finished = false;
  YrdRawStream in;
  int low = 0, high = 0;  // channel range [low, high)
  uint32_t count = 0;     // photons in the rings
  int64_t records = 0;    // records processed in this call
  // The file set, read through the photon streams' file-set reader.
  ZpnFileSet set;
  uint32_t header_bytes = 0;  // skipped at the start of every file
  ZpnBig<uint32_t> buf;       // whole records
  size_t fill = 0, pos = 0;   // bytes
  // Where buf's first byte lies in its file, and whether its bytes reach
  // that file's end: the slot's reading stops only at the stopping points
  // of its files (see kStopBytes), wherever a read happened to end.
  uint64_t buf_at = 0;
  bool buf_to_end = false;
  bool first_buffer = true;
  // Decoding.
  ZpnDecodeState dec;
  bool gap = false;  // a gap came before the next photon kept
  // The slot's photons in arrival order, as merge keys (positions count
  // on; the array wraps) while in_rings is false; inv: the position of the
  // last photon whose key is below that of the one before it (the whole
  // key: two photons of one time and channel whose gap flags fall are out
  // of order, since the sorting networks of the run merge would swap them),
  // last: the key of the last photon queued. With in_rings
  // set, the slot's photons are in the channel rings instead.
  std::unique_ptr<uint64_t[]> queue;
  uint64_t q_head = 0, q_tail = 0, q_inv = 0, q_last = 0;
  bool in_rings = false;
  // Refills buf, the kernel reading the next buffer while this one is
  // decoded.
  ZpnSetReader<uint32_t> reader;
};

struct Conversion {
  Slot slot[2];
  Ring ring[kYrdChannels];
  int8_t chan_slot[kYrdChannels];
  std::vector<uint32_t> out;
  size_t out_n = 0;  // words in the buffer
  bool header_done = false;
  uint64_t last_time = kNoTime;
  std::string target;  // the file that receives the result
  std::string temp;    // the temporary being written (empty: none yet)
  int fd = -1;
  bool target_existed = false;
  uint64_t bytes_written = 0;
  uint64_t bytes_sent_to_disk = 0;  // of them, those whose write-back was started
  uint64_t input_total = 0;
  int64_t max_records = 0;
  // The words handed over to be written (the earliest not yet written; the
  // merge goes on in `out` meanwhile), and the ring that writes them (last,
  // so that the kernel is done with the buffer before it goes).
  std::vector<uint32_t> back;
  size_t back_n = 0;                // words
  size_t back_sent = 0;             // bytes of them already written
  bool back_failed_unseen = false;  // a write of the ring failed, not yet told
  bool back_sync = false;           // the ring starts their write-back as well
  int write_errno = 0;              // of the last failed write (0: it came short)
  int failed_tries = 0;             // tries in a row that wrote nothing
  ZpnAsyncIo writer;
  bool writer_on = false;
  pid_t owner = getpid();  // the process whose conversion it is
};

std::unique_ptr<Conversion> g_conv;
bool g_run_merge = true;

// The queue of a slot holds at most the photons the slot can hold.
constexpr uint64_t kQueueSize = 65536;
// (A group of eight is stored whole behind the tail, its lanes past the
// kept photons included.)
static_assert(kYrdSlotMaxPhotons + 8 <= kQueueSize, "a slot could overrun its queue");

// A photon as a merge key: the time's 54 bits, the channel inverted below
// them and the gap flag in bit 0, so the smallest key is the earliest photon
// and, of equal times, the one of the higher channel (two photons of one
// time and channel keep their arrival order in either merge).
constexpr int kKeyTimeShift = 6;
inline uint64_t chan_key(uint64_t t, int ch) {
  return (t & kYrdTimeMask) << kKeyTimeShift | uint64_t(31 - ch) << 1;
}
inline int key_channel(uint64_t k) { return 31 - static_cast<int>((k >> 1) & 31); }
inline uint64_t key_time(uint64_t k) { return k >> kKeyTimeShift; }
// The photon record of a key (without its overflow record).
inline uint32_t key_record(uint64_t k) {
  return (static_cast<uint32_t>(k >> kKeyTimeShift) & kYrdOutTimeMask) |
         static_cast<uint32_t>(32 - ((k >> 1) & 31)) << kYrdOutChannelShift |
         static_cast<uint32_t>(k & 1) << 29;
}
static_assert(kYrdOutGapBit == uint32_t{1} << 29);

// ---- input ------------------------------------------------------------------

// Checks one stream handle and fills the slot; 0 or `bad`.
int16_t take_stream(int16_t handle, Slot* s, int16_t bad) {
  if (handle < 0 || handle > 31 || !g_lookup) return bad;
  YrdRawStream in;
  if (g_lookup(handle, &in) != 0) return bad;
  if (in.fifo_type != 8 && in.fifo_type != 10) return bad;
  if (!(in.stream_type & kStreamRaw) || in.total_size == 0 || in.files.empty()) return bad;
  s->in = std::move(in);
  // Exactly the stream's files: one that went missing since the stream was
  // opened ends the conversion with an error when the reading reaches it.
  if (zpn_file_set_of(s->in.files, &s->set) != 0) return bad;
  s->header_bytes = 4u * static_cast<uint32_t>(std::max<int16_t>(s->in.header_words, 0));
  const bool fine = s->in.mt_clock < kFineClockLimit;
  s->dec = ZpnDecodeState{};
  if (s->in.fifo_type == 8) {
    // The offsets a two-TDC stream can have; any other would place channels
    // outside the rings.
    const uint32_t o = s->in.chan_offset;
    if (o != 0 && o != 2 && o != 10 && o != 12) return bad;
    const int off = static_cast<int>(o);
    s->dec.chan_offset = off;
    s->dec.sub_period = kSubPeriod8;
    s->dec.mult = fine ? kRange8 : kRange8 / 2;
    s->dec.half_res = fine ? 1 : 0;
    s->low = off;  // the slot sets the width of its range
  } else {
    s->dec.sub_period = kSubPeriod10;
    s->dec.mult = kRange10;
    s->low = 0;
    s->high = 10;
  }
  s->present = true;
  return 0;
}

// The points of a file at which a slot's reading may stop once it holds its
// low-water mark of photons: every kStopBytes bytes of the file from its
// first byte (its header included), and its end. A read buffer of the file
// ends on one of them, and a slot never reads more than kYrdCheckRecords
// records from one to the next. They lie where they lie whatever the reads
// deliver (a whole buffer, a part read ahead by the kernel, an eighth of a
// buffer), so the photons are merged at the same points of the input, and
// the output is the same, however the bytes came.
constexpr uint64_t kStopBytes = 4 * uint64_t{kYrdCheckRecords};
static_assert(kYrdReadBufferBytes % kStopBytes == 0, "a read buffer must end on a stopping point");

// At the start of a file: the first special record may start the periods.
// True when the words held a special record (the search is over).
bool init_from_first_special(Slot* s, const uint8_t* p, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    if (s->in.fifo_type == 8) {
      if ((w & 0x1FFFF) != 0x1FFFF) continue;
      if (w == 0x0001FFFF) {
        s->dec.common_ovfl = 1;
        for (int c = 0; c < kZpnDecodeChannels17; ++c) s->dec.chan_state[c] = 1;
      }
      return true;
    }
    if ((w & 0xFFFFF) != 0xFFFFF) continue;
    const bool boundary = (w & 0x1FFFFF) == 0x1FFFFF || (w & 0x2FFFFF) == 0x2FFFFF;
    if (boundary && (w & 0x200000)) {
      const uint32_t c = (w >> 24) & 0xF;
      s->dec.chan_ovfl[c] = 1;
      s->dec.chan_state[c] = 1;
    }
    return true;
  }
  return false;
}

// The search for the first special record covers the file's first read
// buffer (kYrdReadBufferBytes from the file's first byte), also where the
// read at the file's start delivered less: the rest is searched here, from
// the set's position in the file on. 0, -1 or -4.
int16_t search_first_buffer_on(Slot* s) {
  uint64_t at = s->set.file_pos;
  if (at >= kYrdReadBufferBytes || at % 4 != 0) return 0;
  UniqueFd fd(::open(s->set.cur_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ZPN_OPEN_FILE;
  uint8_t chunk[16384];
  while (at < kYrdReadBufferBytes) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(sizeof chunk, kYrdReadBufferBytes - at));
    const ssize_t n = ::pread(fd.get(), chunk, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ZPN_READ_STR;
    const size_t words = static_cast<size_t>(n) / 4;
    if (words == 0 || init_from_first_special(s, chunk, words)) return 0;
    at += 4 * words;
  }
  return 0;
}

// The file that holds a slot's buffer is `end` bytes long.
bool file_ends_at(const Slot& s, uint64_t end) {
  struct stat st {};
  return ::stat(s.set.cur_name.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == end;
}

// Reads the next buffer of the set: 0 (data, or the slot finished), -1, -4
// (the set's position is kept: a later call tries again).
int16_t refill(Slot* s) {
  s->fill = s->pos = 0;
  if (!s->buf) {
    s->buf = zpn_big<uint32_t>(kYrdReadBufferBytes / 4);
    if (!s->buf) return ZPN_MEM_ALLOC;
    // Reading ahead takes a second buffer and a ring; without either the
    // slot reads here.
    s->reader.start(kYrdReadBufferBytes, 4, g_async_on);
  }
  for (;;) {
    uint64_t got = 0, skipped = 0;
    const int16_t r = s->reader.read(&s->set, s->header_bytes, &s->buf, kYrdReadBufferBytes,
                                     UINT64_MAX, &got, &skipped);
    if (r != 0) return r;
    if (got == 0) {
      s->finished = true;
      return 0;
    }
    const uint8_t* const bytes = reinterpret_cast<const uint8_t*>(s->buf.get());
    s->buf_at = s->set.file_pos - got;
    s->buf_to_end = s->set.file_pos % kStopBytes != 0 && file_ends_at(*s, s->set.file_pos);
    // Data right behind a file's header words start that file.
    const bool at_start = s->buf_at == s->header_bytes;
    // A partial record at the end of a file is passed over.
    const size_t words = static_cast<size_t>(got / 4);
    s->fill = 4 * words;
    if (at_start && !init_from_first_special(s, bytes, words) && !s->buf_to_end && got % 4 == 0) {
      const int16_t e = search_first_buffer_on(s);
      if (e != 0) return e;
    }
    if (s->first_buffer) {
      s->first_buffer = false;
      Conversion& cv = *g_conv;
      if (!cv.header_done) {
        cv.out[cv.out_n++] =
            kYrdOutHeader | (static_cast<uint32_t>(s->in.mt_clock) & kYrdOutClockMask);
        cv.header_done = true;
      }
    }
    if (s->fill > s->pos) return 0;
  }
}

// Appends a photon to its channel's ring (created on first use); false when
// the ring is full or cannot be made.
bool push_photon(Conversion& cv, int ch, uint64_t t) {
  Ring& r = cv.ring[ch];
  if (!r.t) {
    r.t.reset(new (std::nothrow) uint64_t[kYrdRingSize]);
    if (!r.t) return false;
  }
  if (r.n >= kYrdRingSize) return false;
  r.t[r.wr] = t;
  if (++r.wr == kYrdRingSize) r.wr = 0;
  ++r.n;
  return true;
}

// Queues the decoded records [i, m) from i on, eight at a time while a group
// holds no gap record, comes after none and does not wrap around the queue's
// end: the kept photons' keys are packed behind the tail and the order is
// checked against the photon before each. Returns where it stopped (m, or a
// multiple of eight from i on).
#ifdef QV_YRD_AVX512
__attribute__((target("avx512f,avx512bw"))) size_t queue_groups_avx512(
    uint64_t* q, uint64_t* tail_io, uint64_t head, uint64_t* inv_io, uint64_t* last_io,
    const int16_t* res, const int16_t* chan, const uint64_t* mt, size_t i, size_t m,
    uint64_t offset, uint32_t low, uint32_t width) {
  uint64_t tail = *tail_io, inv = *inv_io;
  const __m512i voff = _mm512_set1_epi64(static_cast<long long>(offset));
  const __m512i vlow = _mm512_set1_epi64(low), vwidth = _mm512_set1_epi64(width);
  const __m512i time_mask =
      _mm512_set1_epi64(static_cast<long long>(kYrdTimeMask << kKeyTimeShift));
  const __m512i c31 = _mm512_set1_epi64(31), gap_res = _mm512_set1_epi64(-2);
  // The order key of the last photon queued, in the top lane (it stays in
  // a register: the groups do not wait on each other through it).
  __m512i last = _mm512_set1_epi64(static_cast<long long>(*last_io));
  for (; i + 8 <= m; i += 8) {
    if ((tail & (kQueueSize - 1)) + 8 > kQueueSize) break;
    const __m512i r =
        _mm512_cvtepi16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(res + i)));
    if (_mm512_cmpeq_epi64_mask(r, gap_res) != 0) break;
    const __m512i ch =
        _mm512_cvtepi16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chan + i)));
    const __mmask8 keep = _mm512_cmpeq_epi64_mask(r, _mm512_setzero_si512()) &
                          _mm512_cmplt_epu64_mask(_mm512_sub_epi64(ch, vlow), vwidth);
    const __m512i t = _mm512_add_epi64(_mm512_loadu_si512(mt + i), voff);
    __m512i key = _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi64(t, kKeyTimeShift), time_mask),
                                  _mm512_slli_epi64(_mm512_sub_epi64(c31, ch), 1));
    unsigned count = 8;
    if (keep != 0xFF) [[unlikely]] {
      // Some records are no photons of the slot: the kept ones packed.
      count = static_cast<unsigned>(__builtin_popcount(keep));
      if (count == 0) continue;
      key = _mm512_maskz_compress_epi64(keep, key);
    }
    _mm512_storeu_si512(q + (tail & (kQueueSize - 1)), key);
    // Each kept photon against the one before it (the first against the
    // queue's last, when the queue holds one).
    const __m512i cmp = key;
    const __m512i before = _mm512_alignr_epi64(cmp, last, 7);
    unsigned down = _mm512_cmplt_epu64_mask(cmp, before) & ((1u << count) - 1);
    if (tail == head) down &= ~1u;
    if (down) [[unlikely]]
      inv = tail + static_cast<uint64_t>(31 - __builtin_clz(down));
    last = count == 8 ? cmp : _mm512_permutexvar_epi64(_mm512_set1_epi64(count - 1), cmp);
    tail += count;
  }
  *tail_io = tail;
  *inv_io = inv;
  *last_io = static_cast<uint64_t>(_mm_extract_epi64(_mm512_extracti32x4_epi32(last, 3), 1));
  return i;
}
#endif

#ifdef QV_YRD_AVX2
QV_ZPN_TARGET_BEGIN("avx2")
// For each set of four lanes, the 32-bit lanes of its 64-bit lanes that
// are set, packed to the front (the rest of any value).
struct Compress4 {
  alignas(32) int32_t idx[16][8];
  constexpr Compress4() : idx{} {
    for (int m = 0; m < 16; ++m) {
      int o = 0;
      for (int j = 0; j < 4; ++j)
        if (m >> j & 1) {
          idx[m][o++] = 2 * j;
          idx[m][o++] = 2 * j + 1;
        }
    }
  }
};
constexpr Compress4 kCompress4;

// The AVX2 form of queue_groups_avx512: each group of eight as two halves
// of four lanes. A group that keeps only some of its records is packed
// half by half and its order checked one photon at a time.
size_t queue_groups_avx2(uint64_t* q, uint64_t* tail_io, uint64_t head, uint64_t* inv_io,
                         uint64_t* last_io, const int16_t* res, const int16_t* chan,
                         const uint64_t* mt, size_t i, size_t m, uint64_t offset, uint32_t low,
                         uint32_t width) {
  uint64_t tail = *tail_io, inv = *inv_io;
  const __m256i voff = _mm256_set1_epi64x(static_cast<long long>(offset));
  const __m256i time_mask =
      _mm256_set1_epi64x(static_cast<long long>(kYrdTimeMask << kKeyTimeShift));
  const __m128i zero = _mm_setzero_si128(), gap_res = _mm_set1_epi16(-2);
  const __m128i vlow = _mm_set1_epi16(static_cast<int16_t>(low));
  const __m128i vwidth = _mm_set1_epi16(static_cast<int16_t>(width));
  const __m128i c31 = _mm_set1_epi16(31);
  // The last key queued, in the top lane (in a register, as in the
  // AVX-512 form). Keys stay below 2^60, so the signed compares order them.
  __m256i last = _mm256_set1_epi64x(static_cast<long long>(*last_io));
  for (; i + 8 <= m; i += 8) {
    if ((tail & (kQueueSize - 1)) + 8 > kQueueSize) break;
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(r, gap_res)) != 0) break;
    const __m128i ch = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chan + i));
    // A photon (result 0) of the range: ch - low below width, unsigned, in
    // 16 bits (no channel a record gives wraps into the range there).
    const __m128i in_range = _mm_subs_epu16(vwidth, _mm_sub_epi16(ch, vlow));
    const __m128i keep16 =
        _mm_andnot_si128(_mm_cmpeq_epi16(in_range, zero), _mm_cmpeq_epi16(r, zero));
    const unsigned keep =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(keep16, zero))) & 0xFF;
    if (keep == 0) continue;
    // (31 - channel) << 1 of each record, right for those kept.
    const __m128i cbits = _mm_slli_epi16(_mm_sub_epi16(c31, ch), 1);
    const __m256i t_lo =
        _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + i)), voff);
    const __m256i t_hi =
        _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + i + 4)), voff);
    const __m256i key_lo =
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi64(t_lo, kKeyTimeShift), time_mask),
                        _mm256_cvtepi16_epi64(cbits));
    const __m256i key_hi =
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi64(t_hi, kKeyTimeShift), time_mask),
                        _mm256_cvtepi16_epi64(_mm_unpackhi_epi64(cbits, cbits)));
    uint64_t* const at = q + (tail & (kQueueSize - 1));
    if (keep != 0xFF) [[unlikely]] {
      // Some records are no photons of the slot: the kept ones packed.
      const unsigned k0 = keep & 15, k1 = keep >> 4;
      const unsigned n0 = static_cast<unsigned>(__builtin_popcount(k0));
      const unsigned count = n0 + static_cast<unsigned>(__builtin_popcount(k1));
      const __m256i idx0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress4.idx[k0]));
      const __m256i idx1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress4.idx[k1]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at),
                          _mm256_permutevar8x32_epi32(key_lo, idx0));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + n0),
                          _mm256_permutevar8x32_epi32(key_hi, idx1));
      uint64_t before = static_cast<uint64_t>(_mm256_extract_epi64(last, 3));
      for (unsigned j = 0; j < count; ++j) {
        const uint64_t k = at[j];
        if (k < before && tail + j != head) inv = tail + j;
        before = k;
      }
      last = _mm256_set1_epi64x(static_cast<long long>(before));
      tail += count;
      continue;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), key_lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 4), key_hi);
    // Each photon against the one before it (the first against the queue's
    // last, when the queue holds one): the keys moved up a lane.
    constexpr int kUp = _MM_SHUFFLE(2, 1, 0, 3);
    const __m256i up_lo = _mm256_permute4x64_epi64(key_lo, kUp);  // 3 0 1 2
    const __m256i before_lo = _mm256_blend_epi32(up_lo, _mm256_permute4x64_epi64(last, kUp), 0x03);
    const __m256i before_hi =
        _mm256_blend_epi32(_mm256_permute4x64_epi64(key_hi, kUp), up_lo, 0x03);
    unsigned down =
        static_cast<unsigned>(
            _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(before_lo, key_lo)))) |
        static_cast<unsigned>(
            _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(before_hi, key_hi))))
            << 4;
    if (tail == head) down &= ~1u;
    if (down) [[unlikely]]
      inv = tail + static_cast<uint64_t>(31 - __builtin_clz(down));
    last = key_hi;
    tail += 8;
  }
  *tail_io = tail;
  *inv_io = inv;
  *last_io = static_cast<uint64_t>(_mm256_extract_epi64(last, 3));
  return i;
}
QV_ZPN_TARGET_END
#endif

size_t queue_groups(uint64_t* q, uint64_t* tail, uint64_t head, uint64_t* inv, uint64_t* last,
                    const int16_t* res, const int16_t* chan, const uint64_t* mt, size_t i, size_t m,
                    uint64_t offset, uint32_t low, uint32_t width) {
#ifdef QV_YRD_AVX512
  if (cpu_avx512())
    return queue_groups_avx512(q, tail, head, inv, last, res, chan, mt, i, m, offset, low, width);
  if (cpu_avx2())
    return queue_groups_avx2(q, tail, head, inv, last, res, chan, mt, i, m, offset, low, width);
#else
  (void)q, (void)tail, (void)head, (void)inv, (void)last, (void)res, (void)chan, (void)mt, (void)m;
  (void)offset, (void)low, (void)width;
#endif
  return i;
}

// Appends the kept photons of one decoded block to the slot's queue: every
// record's key is stored and the tail moves on only for a photon of the
// slot's range, so the loop has no branch on the data but for gap records.
void queue_block(Slot* s, const int16_t* res, const int16_t* chan, const uint64_t* mt, size_t m) {
  uint64_t* const q = s->queue.get();
  constexpr uint64_t kMask = kQueueSize - 1;
  const uint64_t offset = s->in.start_offset;
  const uint32_t low = static_cast<uint32_t>(s->low),
                 width = static_cast<uint32_t>(s->high - s->low);
  const uint64_t head = s->q_head, from = s->q_tail;
  uint64_t tail = from, inv = s->q_inv, last = s->q_last;
  uint64_t gap = s->gap ? 1 : 0;
  for (size_t i = 0; i < m; ++i) {
    if ((i & 7) == 0 && !gap && i + 8 <= m) {
      // Eight records side by side where that is plain; else one by one.
      const size_t to =
          queue_groups(q, &tail, head, &inv, &last, res, chan, mt, i, m, offset, low, width);
      if (to == m) break;
      i = to;
    }
    const int16_t r = res[i];
    if (r == -2) [[unlikely]] {
      gap = 1;
      continue;
    }
    const int ch = chan[i];
    const bool keep = r == 0 && static_cast<uint32_t>(ch) - low < width;
    const uint64_t k = chan_key(mt[i] + offset, ch) | gap;
    q[tail & kMask] = k;
    inv = (keep && tail != head && k < last) ? tail : inv;
    last = keep ? k : last;
    tail += keep ? 1 : 0;
    gap = keep ? 0 : gap;
  }
  s->gap = gap != 0;
  s->q_tail = tail;
  s->q_inv = inv;
  s->q_last = last;
  s->count += static_cast<uint32_t>(tail - from);
}

// Appends the kept photons of one decoded block to their channels' rings;
// the records of the block taken, m when all were (a ring is full or
// cannot be made when fewer).
size_t ring_block(Conversion& cv, Slot* s, const int16_t* res, const int16_t* chan,
                  const uint64_t* mt, size_t m) {
  const uint64_t offset = s->in.start_offset;
  const int low = s->low, high = s->high;
  for (size_t i = 0; i < m; ++i) {
    const int16_t r = res[i];
    if (r == -2) [[unlikely]] {
      s->gap = true;
      continue;
    }
    const int ch = chan[i];
    if (r != 0 || ch < low || ch >= high) continue;
    uint64_t t = (mt[i] + offset) & kYrdTimeMask;
    if (s->gap) [[unlikely]] {
      t |= kRingGapBit;
      s->gap = false;
    }
    if (!push_photon(cv, ch, t)) return i;
    ++s->count;
  }
  return m;
}

// Moves the photons of a slot's queue into the channel rings, in arrival
// order; false when a ring cannot be made or is full.
bool spill_to_rings(Conversion& cv, Slot* s) {
  if (s->in_rings) return true;
  const uint64_t* const q = s->queue.get();
  for (uint64_t p = s->q_head; p != s->q_tail; ++p) {
    const uint64_t k = q[p & (kQueueSize - 1)];
    if (!push_photon(cv, key_channel(k), key_time(k) | ((k & 1) ? kRingGapBit : 0))) return false;
    ++s->q_head;
  }
  s->in_rings = true;
  return true;
}

// Decodes up to n records of the slot's buffer, a block at a time; 0 or -3
// (a ring is full or cannot be made).
int16_t decode_records(Conversion& cv, Slot* s, size_t n) {
  constexpr size_t kBlock = 1024;
  alignas(64) uint32_t rec10[kBlock];
  alignas(64) int16_t res[kBlock];
  alignas(64) int16_t chan[kBlock];
  alignas(64) uint64_t mt[kBlock];
  const uint32_t* p = s->buf.get() + s->pos / 4;
  const bool type8 = s->in.fifo_type == 8;
  // A slot whose rings ran empty keeps its photons in its queue again.
  if (s->count == 0) s->in_rings = false;
  int16_t started = 1;
  uint32_t seen = 0;
  for (size_t from = 0; from < n; from += kBlock) {
    const size_t m = std::min(kBlock, n - from);
    if (type8) {
      decode_raw_photons_17bit(p + from, m, &s->dec, 0, 0, 0, &started, &seen, 0, 0, res, mt, chan);
    } else {
      // The file reader takes the channel from bits 24..27; a record that
      // only then looks like a gap record is none.
      for (size_t i = 0; i < m; ++i) {
        const uint32_t w = p[from + i];
        const uint32_t w4 = w & ~0x10000000u;
        rec10[i] = (w != 0x0F0FFFFF && w4 == 0x0F0FFFFF) ? 0x000FFFFFu : (w == 0x0F0FFFFF ? w : w4);
      }
      decode_raw_photons_20bit(rec10, m, &s->dec, 0, 0, 0, &started, &seen, 0, 0, res, mt, chan);
    }
    if (!s->in_rings) {
      queue_block(s, res, chan, mt, m);
    } else {
      const size_t taken = ring_block(cv, s, res, chan, mt, m);
      if (taken < m) {
        s->pos += 4 * (from + taken);
        return ZPN_MEM_ALLOC;
      }
    }
  }
  s->pos += 4 * n;
  return 0;
}

// The reading step of one slot: a slot that holds fewer than its low-water
// mark of photons reads on to the first stopping point at which it holds
// them (or to max_records, or to the end of its set).
int16_t read_slot(Conversion& cv, int si) {
  Slot* s = &cv.slot[si];
  if (s->count >= kYrdLowWater) return 0;
  while (!s->finished && s->records < cv.max_records) {
    if (s->pos >= s->fill) {
      const int16_t r = refill(s);
      if (r < 0) return r;
      if (s->finished) break;
    }
    const uint64_t at = s->buf_at + s->pos;
    const uint64_t stop = (at / kStopBytes + 1) * kStopBytes;
    size_t n = static_cast<size_t>(std::min<uint64_t>(s->fill - s->pos, stop - at) / 4);
    n = std::min<size_t>(n, static_cast<size_t>(cv.max_records - s->records));
    const int16_t r = decode_records(cv, s, n);
    s->records += static_cast<int64_t>(n);
    if (r < 0) return r;
    const bool at_stop =
        (s->buf_at + s->pos) % kStopBytes == 0 || (s->pos >= s->fill && s->buf_to_end);
    if (at_stop && s->count >= kYrdLowWater) break;
  }
  return 0;
}

// ---- merge ------------------------------------------------------------------

// A head as one sortable key: the time's 54 bits above the list position
// inverted, so the smallest key is the earliest head and, of equal times,
// the one listed last. An empty head is the largest key.
constexpr uint64_t kEmptyKey = ~uint64_t{0};
inline uint64_t head_key(uint64_t t, int i) { return (t & kYrdTimeMask) << 5 | uint64_t(31 - i); }

// The smallest of N keys, as a tree of pairwise minima (short dependency
// chains instead of one long one).
template <int N>
inline uint64_t min_key(const uint64_t* k) {
  if constexpr (N == 1) {
    return k[0];
  } else {
    const uint64_t a = min_key<N / 2>(k), b = min_key<N / 2>(k + N / 2);
    return a < b ? a : b;
  }
}

template <int N>
int merge_width(Conversion& cv, const int* list, uint64_t* key, const uint32_t* low_water);

int merge_runs(Conversion& cv, const uint32_t* low_water);

// 1 when it found photons (and wrote what it could), 0 when the slots hold
// none, -3 when the rings cannot take a queue's photons.
int merge(Conversion& cv) {
  uint32_t low_water[2];
  bool any = false;
  for (int si = 0; si < 2; ++si) {
    const Slot& s = cv.slot[si];
    low_water[si] = (s.present && !s.finished) ? kYrdLowWater : 0;
    if (s.present && s.count != 0) any = true;
  }
  if (!any) return 0;
  // While the photons of every slot that holds any are queued in time
  // order, and the first slot's channels lie below the second's, the merge
  // of the channels is the merge of the two queues.
  bool runs = g_run_merge;
  for (int si = 0; si < 2 && runs; ++si) {
    const Slot& s = cv.slot[si];
    if (s.present && s.count != 0 && (s.in_rings || s.q_inv > s.q_head)) runs = false;
  }
  if (runs && cv.slot[0].present && cv.slot[1].present && cv.slot[0].high > cv.slot[1].low)
    runs = false;
  if (runs) return merge_runs(cv, low_water);
  for (Slot& s : cv.slot)
    if (s.present && !spill_to_rings(cv, &s)) return ZPN_MEM_ALLOC;
  int list[32];
  uint64_t key[32];
  int len = 0;
  for (int si = 0; si < 2; ++si) {
    const Slot& s = cv.slot[si];
    if (!s.present || s.count == 0) continue;
    for (int ch = s.low; ch < s.high; ++ch) {
      if (cv.ring[ch].n == 0) continue;
      list[len] = ch;
      key[len] = head_key(cv.ring[ch].t[cv.ring[ch].rd], len);
      ++len;
    }
  }
  if (len == 0) return 0;
  for (int i = len; i < 32; ++i) key[i] = kEmptyKey;
  if (len <= 8) return merge_width<8>(cv, list, key, low_water);
  if (len <= 16) return merge_width<16>(cv, list, key, low_water);
  return merge_width<32>(cv, list, key, low_water);
}

// The emitting loop over a key list padded to N entries.
template <int N>
int merge_width(Conversion& cv, const int* list, uint64_t* key, const uint32_t* low_water) {
  uint32_t* const out = cv.out.data();
  size_t out_n = cv.out_n;
  const size_t out_cap = cv.out.size();
  uint64_t last = cv.last_time;
  for (;;) {
    if (cv.slot[0].count < low_water[0] || cv.slot[1].count < low_water[1]) break;
    if (out_n + 2 > out_cap) break;
    const uint64_t best_key = min_key<N>(key);
    if (best_key == kEmptyKey) break;
    const int best = 31 - static_cast<int>(best_key & 31);
    const int ch = list[best];
    Ring& r = cv.ring[ch];
    const uint64_t raw = r.t[r.rd];
    const uint64_t t = raw & kYrdTimeMask;
    if (t >> 24 != last >> 24 || last == kNoTime)
      out[out_n++] = kYrdOutOverflow | static_cast<uint32_t>(t >> 24);
    uint32_t rec = static_cast<uint32_t>(t & kYrdOutTimeMask) | static_cast<uint32_t>(ch + 1)
                                                                    << kYrdOutChannelShift;
    if (raw & kRingGapBit) rec |= kYrdOutGapBit;
    out[out_n++] = rec;
    last = t;
    if (++r.rd == kYrdRingSize) r.rd = 0;
    --r.n;
    --cv.slot[cv.chan_slot[ch]].count;
    key[best] = r.n ? head_key(r.t[r.rd], best) : kEmptyKey;
  }
  cv.out_n = out_n;
  cv.last_time = last;
  return 1;
}

// A slot's queue from its head on, as the run merge reads it: a finished
// slot's (or a missing slot's) photons are followed by the empty key, which
// loses against every photon.
struct Run {
  const uint64_t* q;
  uint64_t mask;
  uint64_t head;
  uint64_t n;  // photons
  uint64_t at(uint64_t i) const { return q[(head + i) & mask]; }
};

// Photons of r below key k (r is in order).
uint64_t rank_below(const Run& r, uint64_t k) {
  uint64_t lo = 0, hi = r.n;
  while (lo < hi) {
    const uint64_t mid = (lo + hi) / 2;
    if (r.at(mid) < k)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Of the first d photons of the merge of a (from ia) and b (from ib), those
// of a: the largest i with a[ia + i - 1] < b[ib + d - i] (the merge takes a's
// photon when it is the smaller one).
uint64_t split(const Run& a, uint64_t ia, const Run& b, uint64_t ib, uint64_t d) {
  const uint64_t na = a.n - ia, nb = b.n - ib;
  uint64_t lo = d > nb ? d - nb : 0, hi = std::min(d, na);
  while (lo < hi) {
    const uint64_t i = (lo + hi + 1) / 2;
    if (a.at(ia + i - 1) < b.at(ib + d - i))
      lo = i;
    else
      hi = i - 1;
  }
  return lo;
}

// Photons of a merge piece at most.
constexpr uint64_t kRunPiece = 4096;

// count photons of r from `from` on into dst (the empty key behind the last).
void copy_run(const Run& r, uint64_t from, uint64_t count, uint64_t* dst) {
  if (r.mask == 0) {  // a missing slot
    std::fill(dst, dst + count, kEmptyKey);
    return;
  }
  const uint64_t p = (r.head + from) & r.mask;
  const uint64_t first = std::min(count, r.mask + 1 - p);
  std::memcpy(dst, r.q + p, first * sizeof(uint64_t));
  std::memcpy(dst + first, r.q, (count - first) * sizeof(uint64_t));
}

// Three sorted lists merged into out: the smallest head first until two of
// them are empty, then the rest of the third as it stands. (Keys of the two
// slots never tie: their channels differ.)
void merge_rest(const uint64_t* h, uint64_t nh, const uint64_t* a, uint64_t na, const uint64_t* b,
                uint64_t nb, uint64_t* out) {
  const uint64_t *he = h + nh, *ae = a + na, *be = b + nb;
  for (;;) {
    const bool hv = h != he, av = a != ae, bv = b != be;
    if (hv + av + bv < 2) break;
    const uint64_t x = hv ? *h : kEmptyKey, y = av ? *a : kEmptyKey, z = bv ? *b : kEmptyKey;
    if (x <= y && x <= z && hv)
      *out++ = *h++;
    else if (y <= z && av)
      *out++ = *a++;
    else
      *out++ = *b++;
  }
  out = std::copy(h, he, out);
  out = std::copy(a, ae, out);
  std::copy(b, be, out);
}

#ifdef QV_YRD_AVX512
// One step of a bitonic sort: each lane against its partner, the smaller
// kept in the lanes whose bit of kUp is clear, the larger in the others.
template <int kUp>
__attribute__((target("avx512f"), always_inline)) inline __m512i bitonic_step(__m512i v,
                                                                              __m512i partner) {
  return _mm512_mask_blend_epi64(static_cast<__mmask8>(kUp), _mm512_min_epu64(v, partner),
                                 _mm512_max_epu64(v, partner));
}

// A bitonic sequence of eight keys put in order.
__attribute__((target("avx512f"), always_inline)) inline __m512i bitonic8(__m512i v) {
  v = bitonic_step<0xF0>(v, _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = bitonic_step<0xCC>(v, _mm512_permutex_epi64(v, _MM_SHUFFLE(1, 0, 3, 2)));
  return bitonic_step<0xAA>(v, _mm512_shuffle_epi32(v, _MM_PERM_BADC));
}

// A piece of the merge, eight keys a step: the eight largest of the last
// step wait in a register (at first the run's first eight), and merged with
// the next eight of the run whose next key is the smaller, they give the
// next eight smallest of all. The end goes one key at a time.
struct MergeLane {
  const uint64_t *a, *ae, *b, *be;
  uint64_t* out;
  __m512i held;
  bool started;
};

// Steps the piece can take for certain: each takes eight keys of one run.
__attribute__((target("avx512f"), always_inline)) inline uint64_t lane_room(const MergeLane& l) {
  return l.started ? static_cast<uint64_t>(std::min(l.ae - l.a, l.be - l.b)) / 8 : 0;
}

__attribute__((target("avx512f"), always_inline)) inline void lane_step(MergeLane& l,
                                                                        __m512i reverse) {
  // The run to read from, by arithmetic rather than a branch on the data.
  const uintptr_t take_a = 0 - static_cast<uintptr_t>(*l.a < *l.b);
  const uintptr_t pa = reinterpret_cast<uintptr_t>(l.a), pb = reinterpret_cast<uintptr_t>(l.b);
  const auto* from = reinterpret_cast<const uint64_t*>(pb ^ ((pa ^ pb) & take_a));
  const __m512i next = _mm512_permutexvar_epi64(reverse, _mm512_loadu_si512(from));
  l.a = reinterpret_cast<const uint64_t*>(pa + (take_a & 64));
  l.b = reinterpret_cast<const uint64_t*>(pb + (~take_a & 64));
  const __m512i lo = bitonic8(_mm512_min_epu64(l.held, next));
  l.held = bitonic8(_mm512_max_epu64(l.held, next));
  _mm512_storeu_si512(l.out, lo);
  l.out += 8;
}

// A piece to its end: its last steps, then its end one key at a time.
__attribute__((target("avx512f"))) void lane_finish(MergeLane& l, __m512i reverse) {
  for (uint64_t n; (n = lane_room(l)) != 0;)
    while (n--) lane_step(l, reverse);
  alignas(64) uint64_t held[8];
  _mm512_store_si512(held, l.held);
  merge_rest(held, l.started ? 8 : 0, l.a, static_cast<uint64_t>(l.ae - l.a), l.b,
             static_cast<uint64_t>(l.be - l.b), l.out);
}

__attribute__((target("avx512f"), always_inline)) inline MergeLane lane_start(
    const uint64_t* qa, const uint64_t* pa, const uint64_t* qb, const uint64_t* pb,
    const uint64_t* po, uint64_t* keys, int k) {
  MergeLane l{qa + pa[k],
              qa + pa[k + 1],
              qb + pb[k],
              qb + pb[k + 1],
              keys + po[k],
              _mm512_setzero_si512(),
              pa[k + 1] - pa[k] >= 8};
  if (l.started) {
    l.held = _mm512_loadu_si512(l.a);
    l.a += 8;
  }
  return l;
}

// The sorted merges of four pieces, side by side (one piece's steps wait
// on each other; the four pieces' do not).
__attribute__((target("avx512f"))) void merge_pieces_avx512(const uint64_t* qa, const uint64_t* pa,
                                                            const uint64_t* qb, const uint64_t* pb,
                                                            const uint64_t* po, uint64_t* keys) {
  const __m512i reverse = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  MergeLane l0 = lane_start(qa, pa, qb, pb, po, keys, 0),
            l1 = lane_start(qa, pa, qb, pb, po, keys, 1);
  MergeLane l2 = lane_start(qa, pa, qb, pb, po, keys, 2),
            l3 = lane_start(qa, pa, qb, pb, po, keys, 3);
  for (uint64_t n;
       (n = std::min({lane_room(l0), lane_room(l1), lane_room(l2), lane_room(l3)})) != 0;) {
    for (; n; --n) {
      lane_step(l0, reverse);
      lane_step(l1, reverse);
      lane_step(l2, reverse);
      lane_step(l3, reverse);
    }
  }
  lane_finish(l0, reverse);
  lane_finish(l1, reverse);
  lane_finish(l2, reverse);
  lane_finish(l3, reverse);
}
#endif

#ifdef QV_YRD_AVX2
QV_ZPN_TARGET_BEGIN("avx2")
// The AVX2 form of the merge: four keys a step, the four largest of the
// last step held in a register. AVX2 has no unsigned 64-bit minimum; the
// keys stay below 2^60, so a signed compare and blends take its place.
// One step of a bitonic sort: the smaller of each lane and its partner in
// the lanes whose bit of kUp (one bit per 64-bit lane) is clear, the larger
// in the others.
template <int kUp>
inline __m256i bitonic_step4(__m256i v, __m256i partner) {
  const __m256i up =
      _mm256_set_epi64x(kUp & 8 ? -1 : 0, kUp & 4 ? -1 : 0, kUp & 2 ? -1 : 0, kUp & 1 ? -1 : 0);
  // The partner where it is the one the lane keeps.
  const __m256i take = _mm256_xor_si256(_mm256_cmpgt_epi64(v, partner), up);
  return _mm256_blendv_epi8(v, partner, take);
}

// A bitonic sequence of four keys put in order.
inline __m256i bitonic4(__m256i v) {
  v = bitonic_step4<0xC>(v, _mm256_permute4x64_epi64(v, _MM_SHUFFLE(1, 0, 3, 2)));
  return bitonic_step4<0xA>(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
}

struct MergeLane4 {
  const uint64_t *a, *ae, *b, *be;
  uint64_t* out;
  __m256i held;
  bool started;
};

inline uint64_t lane4_room(const MergeLane4& l) {
  return l.started ? static_cast<uint64_t>(std::min(l.ae - l.a, l.be - l.b)) / 4 : 0;
}

inline void lane4_step(MergeLane4& l) {
  const uintptr_t take_a = 0 - static_cast<uintptr_t>(*l.a < *l.b);
  const uintptr_t pa = reinterpret_cast<uintptr_t>(l.a), pb = reinterpret_cast<uintptr_t>(l.b);
  const auto* from = reinterpret_cast<const uint64_t*>(pb ^ ((pa ^ pb) & take_a));
  const __m256i next = _mm256_permute4x64_epi64(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)), _MM_SHUFFLE(0, 1, 2, 3));
  l.a = reinterpret_cast<const uint64_t*>(pa + (take_a & 32));
  l.b = reinterpret_cast<const uint64_t*>(pb + (~take_a & 32));
  const __m256i greater = _mm256_cmpgt_epi64(l.held, next);
  const __m256i lo = _mm256_blendv_epi8(l.held, next, greater);
  l.held = bitonic4(_mm256_blendv_epi8(next, l.held, greater));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(l.out), bitonic4(lo));
  l.out += 4;
}

void lane4_finish(MergeLane4& l) {
  for (uint64_t n; (n = lane4_room(l)) != 0;)
    while (n--) lane4_step(l);
  alignas(32) uint64_t held[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(held), l.held);
  merge_rest(held, l.started ? 4 : 0, l.a, static_cast<uint64_t>(l.ae - l.a), l.b,
             static_cast<uint64_t>(l.be - l.b), l.out);
}

inline MergeLane4 lane4_start(const uint64_t* qa, const uint64_t* pa, const uint64_t* qb,
                              const uint64_t* pb, const uint64_t* po, uint64_t* keys, int k) {
  MergeLane4 l{qa + pa[k],
               qa + pa[k + 1],
               qb + pb[k],
               qb + pb[k + 1],
               keys + po[k],
               _mm256_setzero_si256(),
               pa[k + 1] - pa[k] >= 4};
  if (l.started) {
    l.held = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.a));
    l.a += 4;
  }
  return l;
}

// The sorted merges of four pieces, side by side.
void merge_pieces_avx2(const uint64_t* qa, const uint64_t* pa, const uint64_t* qb,
                       const uint64_t* pb, const uint64_t* po, uint64_t* keys) {
  MergeLane4 l0 = lane4_start(qa, pa, qb, pb, po, keys, 0),
             l1 = lane4_start(qa, pa, qb, pb, po, keys, 1);
  MergeLane4 l2 = lane4_start(qa, pa, qb, pb, po, keys, 2),
             l3 = lane4_start(qa, pa, qb, pb, po, keys, 3);
  for (uint64_t n;
       (n = std::min({lane4_room(l0), lane4_room(l1), lane4_room(l2), lane4_room(l3)})) != 0;) {
    for (; n; --n) {
      lane4_step(l0);
      lane4_step(l1);
      lane4_step(l2);
      lane4_step(l3);
    }
  }
  lane4_finish(l0);
  lane4_finish(l1);
  lane4_finish(l2);
  lane4_finish(l3);
}
QV_ZPN_TARGET_END
#endif

// count photons of r from `from` on, one after the other: where they are in
// the queue when they do not wrap around its end, else copied into dst.
const uint64_t* run_span(const Run& r, uint64_t from, uint64_t count, uint64_t* dst) {
  if (r.mask != 0) {
    const uint64_t p = (r.head + from) & r.mask;
    if (p + count <= r.mask + 1) return r.q + p;
  }
  copy_run(r, from, count, dst);
  return dst;
}

// Merges the next n photons (at most kRunPiece) of a and b into keys[0, n): the merge is cut
// into independent pieces at known points, and the pieces advance side by
// side, so that the load and compare of one piece overlap the others'.
void merge_keys(const Run& a, uint64_t* ia, const Run& b, uint64_t* ib, uint64_t n,
                uint64_t* keys) {
  constexpr int kPieces = 4;
  uint64_t pa[kPieces + 1], pb[kPieces + 1], po[kPieces + 1];
  for (int k = 0; k <= kPieces; ++k) {
    const uint64_t d = n * static_cast<uint64_t>(k) / kPieces;
    const uint64_t i = split(a, *ia, b, *ib, d);
    pa[k] = i;
    pb[k] = d - i;
    po[k] = d;
  }
  // The photons the merge can reach, one past the last it takes included,
  // one after the other.
  alignas(64) uint64_t copy_a[kRunPiece + 1], copy_b[kRunPiece + 1];
  const uint64_t* const qa = run_span(a, *ia, pa[kPieces] + 1, copy_a);
  const uint64_t* const qb = run_span(b, *ib, pb[kPieces] + 1, copy_b);
#ifdef QV_YRD_AVX512
  if (cpu_avx512()) {
    merge_pieces_avx512(qa, pa, qb, pb, po, keys);
    *ia += pa[kPieces];
    *ib += pb[kPieces];
    return;
  }
#endif
#ifdef QV_YRD_AVX2
  if (cpu_avx2()) {
    merge_pieces_avx2(qa, pa, qb, pb, po, keys);
    *ia += pa[kPieces];
    *ib += pb[kPieces];
    return;
  }
#endif
  // One step of a piece: the smaller head goes out, its run moves on.
  auto step = [&](uint64_t& xa, uint64_t& xb, uint64_t& xo) {
    const uint64_t x = qa[xa], y = qb[xb];
    // Arithmetic rather than a choice, so that no branch stands on the data.
    const uint64_t first = x < y;
    keys[xo++] = y ^ ((x ^ y) & (0 - first));
    xa += first;
    xb += 1 - first;
  };
  static_assert(kPieces == 4);
  uint64_t a0 = pa[0], a1 = pa[1], a2 = pa[2], a3 = pa[3];
  uint64_t b0 = pb[0], b1 = pb[1], b2 = pb[2], b3 = pb[3];
  uint64_t o0 = po[0], o1 = po[1], o2 = po[2], o3 = po[3];
  // The pieces run together for the length of the shortest, each then
  // finishes alone.
  const uint64_t common = std::min({po[1] - po[0], po[2] - po[1], po[3] - po[2], po[4] - po[3]});
  for (uint64_t k = 0; k < common; ++k) {
    step(a0, b0, o0);
    step(a1, b1, o1);
    step(a2, b2, o2);
    step(a3, b3, o3);
  }
  while (o0 < po[1]) step(a0, b0, o0);
  while (o1 < po[2]) step(a1, b1, o1);
  while (o2 < po[3]) step(a2, b2, o2);
  while (o3 < po[4]) step(a3, b3, o3);
  *ia += pa[kPieces];
  *ib += pb[kPieces];
}

// Photon records of keys[j, n) from j on, eight at a time while a group of
// eight needs no overflow record (its photons share bits 24..53 with the
// last photon written); returns where it stopped.
#ifdef QV_YRD_AVX512
__attribute__((target("avx512f"))) uint64_t emit_groups_avx512(const uint64_t* keys, uint64_t j,
                                                               uint64_t n, uint32_t* out,
                                                               size_t* out_n, uint64_t last_high) {
  const __m512i last = _mm512_set1_epi64(static_cast<long long>(last_high));
  const __m512i time_mask = _mm512_set1_epi64(kYrdOutTimeMask), chan_mask = _mm512_set1_epi64(31);
  const __m512i one = _mm512_set1_epi64(1), chan_base = _mm512_set1_epi64(32);
  size_t o = *out_n;
  for (; j + 8 <= n; j += 8) {
    const __m512i k = _mm512_loadu_si512(keys + j);
    if (_mm512_cmpneq_epu64_mask(_mm512_srli_epi64(k, kKeyTimeShift + 24), last) != 0) break;
    const __m512i t = _mm512_and_si512(_mm512_srli_epi64(k, kKeyTimeShift), time_mask);
    const __m512i ch =
        _mm512_sub_epi64(chan_base, _mm512_and_si512(_mm512_srli_epi64(k, 1), chan_mask));
    const __m512i gap = _mm512_slli_epi64(_mm512_and_si512(k, one), 29);
    const __m512i rec =
        _mm512_or_si512(_mm512_or_si512(t, gap), _mm512_slli_epi64(ch, kYrdOutChannelShift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), _mm512_cvtepi64_epi32(rec));
    o += 8;
  }
  *out_n = o;
  return j;
}
#endif

#ifdef QV_YRD_AVX2
// The AVX2 form: every field of a photon record lies in the low 32 bits of
// its key, so the eight low halves are gathered into one register and the
// records built there.
__attribute__((target("avx2"))) uint64_t emit_groups_avx2(const uint64_t* keys, uint64_t j,
                                                          uint64_t n, uint32_t* out, size_t* out_n,
                                                          uint64_t last_high) {
  const __m256i last = _mm256_set1_epi64x(static_cast<long long>(last_high));
  const __m256i time_mask = _mm256_set1_epi32(kYrdOutTimeMask), chan_mask = _mm256_set1_epi32(31);
  const __m256i one = _mm256_set1_epi32(1), chan_base = _mm256_set1_epi32(32);
  size_t o = *out_n;
  for (; j + 8 <= n; j += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + j + 4));
    const __m256i same =
        _mm256_and_si256(_mm256_cmpeq_epi64(_mm256_srli_epi64(a, kKeyTimeShift + 24), last),
                         _mm256_cmpeq_epi64(_mm256_srli_epi64(b, kKeyTimeShift + 24), last));
    if (_mm256_movemask_epi8(same) != -1) break;
    // Low halves of keys 0 1 4 5 | 2 3 6 7, then in order.
    const __m256i lo = _mm256_permute4x64_epi64(
        _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b),
                                              _MM_SHUFFLE(2, 0, 2, 0))),
        _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i t = _mm256_and_si256(_mm256_srli_epi32(lo, kKeyTimeShift), time_mask);
    const __m256i ch =
        _mm256_sub_epi32(chan_base, _mm256_and_si256(_mm256_srli_epi32(lo, 1), chan_mask));
    const __m256i gap = _mm256_slli_epi32(_mm256_and_si256(lo, one), 29);
    const __m256i rec =
        _mm256_or_si256(_mm256_or_si256(t, gap), _mm256_slli_epi32(ch, kYrdOutChannelShift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), rec);
    o += 8;
  }
  *out_n = o;
  return j;
}
#endif

uint64_t emit_groups(const uint64_t* keys, uint64_t j, uint64_t n, uint32_t* out, size_t* out_n,
                     uint64_t last_high) {
#ifdef QV_YRD_AVX512
  if (cpu_avx512()) return emit_groups_avx512(keys, j, n, out, out_n, last_high);
  if (cpu_avx2()) return emit_groups_avx2(keys, j, n, out, out_n, last_high);
#else
  (void)keys, (void)n, (void)out, (void)out_n, (void)last_high;
#endif
  return j;
}

// The two slots' queues merged: the earlier head (of equal times the higher
// channel) is written while every slot holds its low-water mark. How many
// photons that is follows from the queues' order: a running slot may give
// photons until it holds one fewer than its mark, and the merge has then
// written every photon of the other slot below its last one.
int merge_runs(Conversion& cv, const uint32_t* low_water) {
  static const uint64_t kNone[1] = {kEmptyKey};
  Run run[2];
  uint64_t limit = UINT64_MAX;  // photons the merge writes
  for (int si = 0; si < 2; ++si) {
    Slot& s = cv.slot[si];
    if (!s.present) {
      run[si] = Run{kNone, 0, 0, 0};
      continue;
    }
    s.queue[s.q_tail & (kQueueSize - 1)] = kEmptyKey;
    run[si] = Run{s.queue.get(), kQueueSize - 1, s.q_head, s.count};
  }
  for (int si = 0; si < 2; ++si) {
    if (low_water[si] == 0) continue;
    const uint64_t c = run[si].n;
    if (c < low_water[si]) return 1;  // nothing may be written
    const uint64_t give = c - low_water[si] + 1;
    limit = std::min(limit, give + rank_below(run[1 - si], run[si].at(give - 1)));
  }
  limit = std::min(limit, run[0].n + run[1].n);
  uint32_t* const out = cv.out.data();
  size_t out_n = cv.out_n;
  const size_t out_cap = cv.out.size();
  // Bits 24..53 of the last photon written; none before the first.
  uint64_t last_high = cv.last_time == kNoTime ? kEmptyKey : cv.last_time >> 24;
  uint64_t last_key = kEmptyKey;
  uint64_t i0 = 0, i1 = 0;
  constexpr uint64_t kPiece = kRunPiece;
  alignas(64) uint64_t keys[kPiece];
  // Every photon takes at most two words: a piece never overruns the buffer.
  for (uint64_t done = 0; done < limit && out_n + 2 <= out_cap;) {
    const uint64_t n =
        std::min({limit - done, kPiece, static_cast<uint64_t>((out_cap - out_n) / 2)});
    merge_keys(run[0], &i0, run[1], &i1, n, keys);
    for (uint64_t j = 0; j < n;) {
      // Groups without an overflow record side by side, the group with one
      // (and the last few keys) one by one.
      j = emit_groups(keys, j, n, out, &out_n, last_high);
      for (const uint64_t stop = std::min<uint64_t>(n, j + 8); j < stop; ++j) {
        const uint64_t k = keys[j];
        const uint64_t high = k >> (kKeyTimeShift + 24);
        if (high != last_high) [[unlikely]] {
          out[out_n++] = kYrdOutOverflow | static_cast<uint32_t>(high);
          last_high = high;
        }
        out[out_n++] = key_record(k);
      }
    }
    last_key = keys[n - 1];
    done += n;
  }
  const uint64_t taken[2] = {i0, i1};
  for (int si = 0; si < 2; ++si) {
    Slot& s = cv.slot[si];
    if (!s.present) continue;
    s.count -= static_cast<uint32_t>(taken[si]);
    s.q_head += taken[si];
  }
  if (last_key != kEmptyKey) cv.last_time = key_time(last_key);
  cv.out_n = out_n;
  return 1;
}

// ---- output -----------------------------------------------------------------

// Creates the temporary beside the target; false when it cannot be made.
// It stays locked while the conversion holds it open, so that a later
// conversion of the same target can tell one that a killed process left
// behind.
bool create_temp(Conversion& cv) {
  char name[PATH_MAX + 64];
  const int fd = MakeTempFileBeside(cv.target.c_str(), name, sizeof name);
  if (fd < 0) return false;
  cv.fd = fd;
  cv.temp = name;
  return true;
}

// Bytes written before their write-back is started.
constexpr uint64_t kWriteBackPiece = 8u << 20;

// Where the write-back of the words about to be written starts, or -1: what
// was written goes to the disk from then on, beside the conversion, so that
// the flush at the end finds little left to do; in large pieces, since each
// start costs the disk a request of its own.
int64_t write_back_from(const Conversion& cv, size_t left) {
  if (cv.bytes_written + left - cv.bytes_sent_to_disk < kWriteBackPiece) return -1;
  return static_cast<int64_t>(cv.bytes_sent_to_disk);
}

// Counts a write of the handed-over words that gave n of the `left` bytes
// asked; false when it failed or fell short (the rest waits for the next
// try). sent: the ring started the write-back after a whole write.
bool count_write(Conversion& cv, ssize_t n, size_t left, bool sent) {
  if (n <= 0) {
    cv.write_errno = n < 0 ? errno : 0;
    ++cv.failed_tries;
    cv.back_failed_unseen = true;
    return false;
  }
  cv.failed_tries = 0;
  cv.back_sent += static_cast<size_t>(n);
  cv.bytes_written += static_cast<uint64_t>(n);
  if (sent && static_cast<size_t>(n) == left) {
    cv.bytes_sent_to_disk = cv.bytes_written;
  } else if (const int64_t from = write_back_from(cv, 0); from >= 0) {
    (void)sync_file_range(cv.fd, static_cast<off_t>(from),
                          static_cast<off_t>(cv.bytes_written) - from, SYNC_FILE_RANGE_WRITE);
    cv.bytes_sent_to_disk = cv.bytes_written;
  }
  if (static_cast<size_t>(n) < left) {
    cv.write_errno = 0;
    cv.back_failed_unseen = true;
    return false;
  }
  cv.back_n = 0;
  cv.back_sent = 0;
  return true;
}

// Writes the handed-over words from where the last write stopped; a failed
// or short write leaves the rest for the next try.
void write_back(Conversion& cv) {
  while (cv.back_n != 0) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(cv.back.data()) + cv.back_sent;
    const size_t left = cv.back_n * 4 - cv.back_sent;
    const off_t at = static_cast<off_t>(cv.bytes_written);
    const ssize_t n = g_write ? g_write(cv.fd, p, left, at) : pwrite(cv.fd, p, left, at);
    if (n < 0 && errno == EINTR && !g_write) continue;
    if (!count_write(cv, n, left, false)) return;
  }
}

// Waits for the words handed over to the ring to be written (or to fail).
void settle_writes(Conversion& cv) {
  if (!cv.writer.pending()) return;
  const size_t left = cv.back_n * 4 - cv.back_sent;
  const ssize_t n = cv.writer.wait();
  if (n < 0 && errno == EINTR && !g_write) {
    write_back(cv);
    return;
  }
  (void)count_write(cv, n, left, cv.back_sync);
}

// Tries in a row that may write nothing before the output is given up.
constexpr int kWriteTries = 64;

// A write that failed for a passing reason (a signal, memory the kernel was
// short of for the moment) may succeed when tried again; a full disk, a
// file-size limit or an I/O error do not go away by themselves.
bool write_may_pass(int err) {
  return err == 0 || err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ENOMEM ||
         err == ENOBUFS;
}

// Hands the merged words over to be written, through the ring where there
// is one; 0, -1 when the file cannot be made, or ZPN_WRITE_STR when the
// output cannot be written at all. A write that failed for a passing reason
// or came short keeps what is left for the next call (false in *complete):
// one that failed in the ring is told by the next hand-over, and tried again
// by the one after it.
int16_t write_output(Conversion& cv, bool* complete, bool input_done) {
  *complete = true;
  // While the ring is still at the words before, the merged words wait for
  // the next hand-over as long as a whole merge still fits behind them (so
  // no merge has less room than with the buffer empty).
  if (!input_done && cv.writer.busy() && cv.out_n <= kYrdOutWords) return 0;
  // Words a write left: the call is told (it ends), and the failure with it.
  const auto failed = [&] {
    if (cv.back_n == 0) return false;
    cv.back_failed_unseen = false;
    *complete = false;
    return true;
  };
  const auto given_up = [&] {
    return !write_may_pass(cv.write_errno) || cv.failed_tries >= kWriteTries;
  };
  settle_writes(cv);
  if (cv.back_n != 0 && !cv.back_failed_unseen) write_back(cv);
  if (failed()) return given_up() ? ZPN_WRITE_STR : 0;
  if (cv.out_n == 0) return 0;
  if (cv.fd < 0 && !create_temp(cv)) return ZPN_OPEN_FILE;
  std::swap(cv.out, cv.back);
  cv.back_n = cv.out_n;
  cv.back_sent = 0;
  cv.out_n = 0;
  const int64_t sync_from = write_back_from(cv, cv.back_n * 4);
  cv.back_sync = sync_from >= 0;
  if (!cv.writer_on ||
      !cv.writer.start_write(cv.fd, cv.back.data(), cv.back_n * 4, cv.bytes_written, sync_from)) {
    write_back(cv);
    if (failed() && given_up()) return ZPN_WRITE_STR;
  }
  return 0;
}

// A conversion that a child made by fork() inherited is its parent's, with
// its output: the child drops its copy (its descriptor and memory only, the
// parent's files and pending write untouched) and has none running.
void drop_inherited() {
  if (!g_conv || g_conv->owner == getpid()) return;
  if (g_conv->fd >= 0) close(g_conv->fd);
  g_conv.reset();
}

// Ends the conversion. keep: the output replaces the target (completion) or
// becomes it when none existed at the start (an error); otherwise the
// temporary is removed. 0, or -1 when the finished file cannot be put in place.
int16_t finish(bool completed, bool discarded) {
  drop_inherited();
  if (!g_conv) return 0;
  Conversion& cv = *g_conv;
  settle_writes(cv);
  int16_t result = 0;
  if (completed && cv.fd < 0 && !create_temp(cv)) result = ZPN_OPEN_FILE;
  // An error keeps a new output that holds a word at least.
  const bool keep = !discarded && (completed || (!cv.target_existed && cv.bytes_written >= 4));
  if (cv.fd >= 0) {
    // What an error leaves ends with the last whole word written.
    if (keep && !completed &&
        ftruncate(cv.fd, static_cast<off_t>(cv.bytes_written & ~uint64_t{3})) != 0)
      result = ZPN_OPEN_FILE;
    // The finished file is on the disk before it takes the target's place.
    if (completed && fsync(cv.fd) != 0) result = ZPN_OPEN_FILE;
    if (close(cv.fd) != 0 && completed) result = ZPN_OPEN_FILE;
    cv.fd = -1;
  }
  if (!cv.temp.empty()) {
    if (keep && result == 0) {
      if (std::rename(cv.temp.c_str(), cv.target.c_str()) != 0) {
        std::remove(cv.temp.c_str());
        result = ZPN_OPEN_FILE;
      }
    } else {
      std::remove(cv.temp.c_str());
    }
  }
  g_conv.reset();
  return result;
}

// The file the output replaces: a symbolic link is followed, so the file it
// names is replaced and the link stays.
std::string resolve_target(const char* out_file) {
  struct stat st;
  if (lstat(out_file, &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (realpath(out_file, buf)) return buf;
  }
  return out_file;
}

int16_t start(int16_t first_stream, int16_t second_stream, const char* out_file,
              int32_t max_records) {
  yrd_convert_discard();
  choose_vector_form();
  std::unique_ptr<Conversion> cv(new (std::nothrow) Conversion);
  if (!cv) return ZPN_MEM_ALLOC;
  Slot& a = cv->slot[0];
  Slot& b = cv->slot[1];
  if (first_stream >= 0) {
    if (take_stream(first_stream, &a, ZPN_WRONG_PAR1) != 0) return ZPN_WRONG_PAR1;
    if (a.in.fifo_type == 8) a.high = a.low + (a.low == 0 ? 2 : 8);
  }
  if (second_stream >= 0) {
    if (take_stream(second_stream, &b, ZPN_WRONG_PAR2) != 0) return ZPN_WRONG_PAR2;
    if (b.in.fifo_type == 8) b.high = b.low + (b.low == 10 ? 2 : 8);
    // Slots that share channels, or disagree on the clock, cannot be merged.
    if (a.present && (a.low < b.high && b.low < a.high)) return ZPN_WRONG_PAR2;
    if (a.present && a.in.mt_clock != b.in.mt_clock) return ZPN_WRONG_PAR2;
  }
  if (!a.present && !b.present) return ZPN_WRONG_PAR1;
  if (!out_file || !*out_file) return kYrdErrOutFile;
  int writable = 0;
  MyGetFileWritability(out_file, &writable);
  if (!writable) return kYrdErrOutFile;
  cv->target = resolve_target(out_file);
  // Temporaries that a killed conversion of the same target left behind.
  RemoveStaleTempFiles(cv->target.c_str());
  struct stat st;
  cv->target_existed = stat(cv->target.c_str(), &st) == 0;
  for (int8_t& c : cv->chan_slot) c = 0;
  for (int si = 0; si < 2; ++si) {
    Slot& s = cv->slot[si];
    if (!s.present) continue;
    cv->input_total += s.in.total_size;
    s.queue.reset(new (std::nothrow) uint64_t[kQueueSize]);
    if (!s.queue) return ZPN_MEM_ALLOC;
    for (int ch = s.low; ch < s.high && ch < kYrdChannels; ++ch)
      cv->chan_slot[ch] = static_cast<int8_t>(si);
    if (s.high > kYrdChannels) s.high = kYrdChannels;
  }
  try {
    // Room for one merge behind the words that wait while the writer is busy.
    cv->out.assign(2 * kYrdOutWords, 0);
    cv->back.assign(2 * kYrdOutWords, 0);
  } catch (const std::bad_alloc&) {
    return ZPN_MEM_ALLOC;
  }
  // The test's write function takes the ring's place: its writes wait for
  // the next hand-over, as writes the kernel has not begun are.
  if (g_write) cv->writer.set_write(g_write);
  cv->writer_on = g_async_on && (g_write || open_async(cv->writer));
  cv->max_records = lim(max_records, 0, kYrdMaxRecords);
  g_conv = std::move(cv);
  return 0;
}

// An error ends the conversion: the words merged before it are written
// first (some may still wait in the buffer for the writes before them), so
// that a new output keeps every photon merged, as one written after every
// merge would.
int16_t end_with(Conversion& cv, int16_t error) {
  bool complete = true;
  if (write_output(cv, &complete, true) == 0) settle_writes(cv);
  return error;
}

int16_t run_call() {
  Conversion& cv = *g_conv;
  for (Slot& s : cv.slot) s.records = 0;
  for (;;) {
    for (int si = 0; si < 2; ++si) {
      if (!cv.slot[si].present) continue;
      const int16_t r = read_slot(cv, si);
      if (r < 0) return end_with(cv, r);
    }
    const int heads = merge(cv);
    if (heads < 0) return end_with(cv, static_cast<int16_t>(heads));
    bool input_done = true;
    for (const Slot& s : cv.slot)
      if (s.present && (!s.finished || s.count != 0)) input_done = false;
    bool written = true;
    const int16_t w = write_output(cv, &written, input_done);
    if (w < 0) return w;
    const bool all_done = input_done && cv.out_n == 0;
    if (all_done) {
      settle_writes(cv);
      if (cv.back_n == 0) return 0;
    }
    bool call_done = !written || !heads;
    for (const Slot& s : cv.slot)
      if (s.present && s.records >= cv.max_records) call_done = true;
    if (call_done) {
      // The progress counts what was written.
      settle_writes(cv);
      return 1;
    }
  }
}

int16_t progress(const Conversion& cv) {
  const unsigned __int128 w =
      static_cast<unsigned __int128>(cv.bytes_written) * 1000 / cv.input_total;
  const int64_t wi = w > 999 ? 999 : static_cast<int64_t>(w);
  return static_cast<int16_t>(1000 - wi);
}

}  // namespace

void yrd_convert_set_stream_lookup(YrdStreamLookup lookup) {
  g_lookup = lookup ? lookup : stream_table_lookup;
}
void yrd_convert_set_output_write(YrdOutputWrite write_fn) { g_write = write_fn; }

void yrd_convert_discard() { finish(false, true); }

void yrd_convert_set_run_merge(bool on) { g_run_merge = on; }

void yrd_convert_set_async_io(bool on) { g_async_on = on; }

void yrd_convert_set_vector(bool on) { yrd_convert_set_vector_width(on ? 512 : 0); }

void yrd_convert_set_vector_width(int bits) {
  g_vector_bits = bits;
  choose_vector_form();
}

int yrd_convert_vector_width() {
  choose_vector_form();
  return g_vec == Vec::avx512 ? 512 : g_vec == Vec::avx2 ? 256 : 0;
}

bool yrd_convert_running() {
  drop_inherited();
  return g_conv != nullptr;
}

int16_t ZPN_convert_yrd_raw_data(int16_t first_stream, int16_t second_stream, int16_t init,
                                 char* out_file, int32_t max_records) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  g_zpn.zpn_error = 0;
  drop_inherited();
  int16_t r = 0;
  if (init != 0) {
    r = start(first_stream, second_stream, out_file, max_records);
  } else if (!g_conv) {
    r = kYrdErrNotRunning;
  }
  if (r == 0) {
    r = run_call();
    if (r == 1) {
      r = progress(*g_conv);
    } else {
      const int16_t f = finish(r == 0, false);
      if (r == 0) r = f;
    }
  }
  if (r < 0) g_zpn.zpn_error = r;
  return r;
}

int16_t ZPNstd_convert_yrd_raw_data(int32_t first_stream, int32_t second_stream, int32_t init,
                                    char* out_file, int32_t max_records) {
  return ZPN_convert_yrd_raw_data(static_cast<int16_t>(first_stream),
                                  static_cast<int16_t>(second_stream), static_cast<int16_t>(init),
                                  out_file, max_records);
}

}  // namespace qv
