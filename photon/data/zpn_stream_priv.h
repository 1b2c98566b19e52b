// Inside the driver: the record of an open photon stream, the stream table,
// and the numbered photon-file sets that file streams (and the raw-data
// conversion) read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "photon/data/zpn_async_io.h"
#include "photon/data/zpn_hard_decode.h"
#include "photon/data/zpn_stream.h"
#include "platform/rt/rt_fd.h"

namespace qv {

// ---- Photon-file sets --------------------------------------------------------
// A set: base + "%03u" + ext for each number, or, when the set starts with an
// unnumbered file, base + ext for its first file.
struct ZpnFileSet {
  std::string base;  // path without number and extension
  std::string ext;   // ".zpn" or the caller's extension
  bool numbered = true;
  int first_no = 0;
  int count = 0;
  uint64_t total_size = 0;
  // Reading position.
  int index = 0;            // file within the set, from 0
  int cur_no = 0;           // its number
  std::string cur_name;     // its path
  uint64_t file_pos = 0;    // next byte to read in it
  uint64_t bytes_read = 0;  // from the whole set
};

// Path of file number no of the set.
std::string zpn_file_set_name(const ZpnFileSet& set, int no);
// Analyses the set that file_name names (a name without directory lies in
// the current directory, one without extension gets ".zpn"); files_to_use
// > 0 limits its files. 0, or -14 when no file exists or a name does not
// fit the stream record's name fields.
int16_t zpn_file_set_open(const char* file_name, int files_to_use, ZpnFileSet* set);
// The set of exactly these files (the names a set gives its files, in
// order), whether they exist now or not: one missing is an error when the
// reading reaches it. 0, or -14 when the names are not those of one set or
// do not fit the stream record's name fields.
int16_t zpn_file_set_of(const std::vector<std::string>& names, ZpnFileSet* set);
// Back to the first file.
void zpn_file_set_rewind(ZpnFileSet* set);
// Up to room bytes of the current file from its position into buf; at the
// end of a file it moves on to the next one. *got 0: the set has ended.
// Skips header_bytes at the start of every file (*skipped: the header bytes
// passed over in this call; a file shorter than its header is passed over).
// -1 when the file cannot be opened, -4 when it cannot be positioned or
// read; the position is then unchanged and a later call tries again.
int16_t zpn_file_set_read(ZpnFileSet* set, uint32_t header_bytes, uint8_t* buf, uint64_t room,
                          uint64_t* got, uint64_t* skipped);
// The first 8 bytes of the current file (missing bytes zero); *got: bytes
// present. -1 / -4 as above.
int16_t zpn_file_set_peek_header(const ZpnFileSet& set, uint8_t out[8], uint32_t* got);

// Large storage, not cleared (zpn_big: for count elements of T): from 2 MiB
// on, on 2 MiB boundaries with huge pages asked for (a hint: where the
// system has none free, small pages serve). Filling such a buffer then takes
// one page fault per 2 MiB, reading it fewer TLB misses, and releasing it
// returns one page per 2 MiB to the system instead of 512. Null / empty when
// out of memory.
void* zpn_big_alloc(uint64_t bytes);
struct ZpnBigFree {
  void operator()(void* p) const noexcept;
};
template <class T>
using ZpnBig = std::unique_ptr<T[], ZpnBigFree>;
template <class T>
ZpnBig<T> zpn_big(uint64_t count) {
  return ZpnBig<T>(static_cast<T*>(zpn_big_alloc(count * sizeof(T))));
}

// A set read one buffer ahead: after each read that gave data, the kernel
// reads the next piece of the current file into a spare buffer on its own
// workers while the caller decodes the buffer in hand. The next read takes
// that piece where it is what the set's own read gives (a whole piece from
// the same place, within a file's data) and otherwise reads itself, so the
// results are those of zpn_file_set_read. T: the buffers' element type.
//
// A piece goes in parts that the kernel copies side by side, one worker
// each: a single copy out of the page cache can be slower than a caller
// decoding what it reads.
template <class T>
class ZpnSetReader {
 public:
  // Reads ahead pieces of `bytes` bytes (a whole number of T, of `records`,
  // the bytes of a record, and of 64-byte lines), where a spare buffer and
  // the rings can be had and `on`; otherwise every read is the set's own.
  // Reading ahead, the set's own reads (the first of each file) take an
  // eighth of that, so that the caller soon has data and the reads ahead
  // the rest.
  void start(size_t bytes, size_t records, bool on) {
    bytes_ = bytes;
    if (on) spare_ = zpn_big<T>(bytes / sizeof(T));
    rings_ = 0;
    while (spare_ && rings_ < kParts && io_[rings_].open()) ++rings_;
    // Whole records and lines, as the pieces (see kZpnReadBufBytes).
    const uint64_t unit = std::lcm<uint64_t>(records, 64);
    own_ = rings_ > 0 ? std::max<uint64_t>(unit, bytes / 8 / unit * unit) : UINT64_MAX;
  }
  // zpn_file_set_read into *buf (its buffer may be swapped for the spare
  // one); the piece read ahead after it is at most `bytes` and ends by the
  // set's byte `limit` (what the caller will ask for next).
  int16_t read(ZpnFileSet* set, uint32_t header_bytes, ZpnBig<T>* buf, uint64_t room,
               uint64_t limit, uint64_t* got, uint64_t* skipped) {
    if (io_[0].pending()) {
      // A piece shorter than asked for is what the set's own read gives
      // where it reaches the end of a file that stayed as it was.
      const bool to_end = ahead_ < room && file_ends_at(set->file_pos + ahead_);
      if (settle() && (ahead_ == room || to_end)) {
        std::swap(*buf, spare_);
        set->file_pos += ahead_;
        set->bytes_read += ahead_;
        *got = ahead_;
        if (skipped) *skipped = 0;
        read_ahead(*set, header_bytes, limit);
        return 0;
      }
    }
    const int16_t r = zpn_file_set_read(set, header_bytes, reinterpret_cast<uint8_t*>(buf->get()),
                                        std::min(room, own_), got, skipped);
    if (r == 0 && *got != 0) read_ahead(*set, header_bytes, limit);
    return r;
  }
  // The piece under way given up (the set's position moved).
  void drop() { (void)settle(); }

 private:
  static constexpr int kParts = 4;
  // Below this, a piece is read in one part.
  static constexpr uint64_t kSplitFrom = 1 << 20;

  // The file of the piece under way is `end` bytes long.
  bool file_ends_at(uint64_t end) const {
    struct stat st {};
    return fd_ && ::fstat(fd_.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) == end;
  }

  // Waits for every part under way; true when each came whole.
  bool settle() {
    bool whole = true;
    for (int i = 0; i < kParts; ++i) {
      if (!io_[i].pending()) {
        whole = whole && part_[i] == 0;
        continue;
      }
      const ssize_t n = io_[i].wait();
      whole = whole && n > 0 && static_cast<uint64_t>(n) == part_[i];
    }
    fd_.reset();
    return whole;
  }

  // Only a piece within a file's data goes ahead: one at a file's start or
  // past its end takes the set's own steps, where it is needed.
  void read_ahead(const ZpnFileSet& set, uint32_t header_bytes, uint64_t limit) {
    if (rings_ == 0 || set.index >= set.count || set.file_pos < header_bytes ||
        set.bytes_read >= limit)
      return;
    ahead_ = std::min<uint64_t>(bytes_, limit - set.bytes_read);
    fd_.reset(::open(set.cur_name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= set.file_pos) {
      fd_.reset();
      return;
    }
    // Up to the file's end at most: the set's own read goes no further.
    ahead_ = std::min<uint64_t>(ahead_, static_cast<uint64_t>(st.st_size) - set.file_pos);
    const int parts = ahead_ >= kSplitFrom ? rings_ : 1;
    uint64_t at = 0;
    for (int i = 0; i < kParts; ++i) {
      part_[i] = i >= parts ? 0 : i + 1 < parts ? ahead_ / parts : ahead_ - at;
      if (part_[i] != 0 &&
          !io_[i].start_read(fd_.get(), reinterpret_cast<uint8_t*>(spare_.get()) + at,
                             static_cast<size_t>(part_[i]), set.file_pos + at)) {
        // Nothing goes ahead: the parts under way are waited for.
        (void)settle();
        return;
      }
      at += part_[i];
    }
  }

  size_t bytes_ = 0;
  uint64_t own_ = UINT64_MAX;  // the most a read of the set's own takes
  uint64_t ahead_ = 0;         // the length of the piece under way
  uint64_t part_[kParts] = {};
  int rings_ = 0;  // the rings that could be had (none: no reading ahead)
  ZpnBig<T> spare_;
  UniqueFd fd_;
  // Last, so that the kernel is done with the spare buffer before it goes.
  ZpnAsyncIo io_[kParts];
};

// ---- Streams -----------------------------------------------------------------
// A buffer of a buffered stream; start: first byte not yet taken out by the
// raw extraction.
struct ZpnStreamBuffer {
  ZpnBig<uint8_t> data;
  uint64_t alloc = 0;
  uint64_t used = 0;
  uint64_t start = 0;
  bool released = false;
};

// A FIFO mark: status code at a buffer position (code 0: none).
struct ZpnFifoMark {
  int16_t code = 0;
  int32_t buf = 0;
  uint64_t pos = 0;
};

// The read buffer of a file stream: whole records of every format and
// whole 64-byte lines, the most that fit in 4 MiB (two huge pages), so that
// a set is read in few large pieces. The kernel copies a piece several
// times faster where its place in the file and its place in memory lie
// alike on a line, so each piece keeps the first one's.
inline constexpr uint64_t kZpnReadBufBytes = (4u << 20) - 64;
static_assert(kZpnReadBufBytes % 12 == 0 && kZpnReadBufBytes % 64 == 0);
// Photons a file stream decodes ahead of ZPN_get_photon.
inline constexpr uint32_t kZpnAheadPhotons = 2048;

// The photons of a file stream decoded ahead and not handed out yet: [next,
// end) of its ahead array, of the batch decoded last; both null when there
// is no such batch (and for every other stream and a free handle). They are kept in a table by
// handle, apart from the stream records, so that the call that hands out a
// photon reads two words of it and writes one.
struct ZpnAheadCursor {
  const _CountingPhoton* next = nullptr;
  const _CountingPhoton* end = nullptr;
};

// The decoding state of one reader call, on local copies: the constants
// of the stream and its counters, so that the loop keeps them in registers
// (the photon stores cannot alias them) and writes them back once.
struct ZpnRun {
  int16_t fifo_type = 0;
  uint16_t stream_type = 0;
  uint32_t read_mask = 0;
  int16_t raw = 0;
  bool raw_tdc = false;  // two-TDC raw records: the state stays in *dec
  uint32_t range = 0;
  uint32_t start_offset = 0;
  int16_t special[4] = {-1, -1, -1, -1};
  uint32_t upper = 0, lower = 0;
  uint32_t gap_count = 0;
  uint64_t invalid_count = 0, photon_count = 0;
  uint64_t marker_count[4] = {0, 0, 0, 0};
  ZpnDecodeState* dec = nullptr;
};

// The sub-period of raw two-TDC ticks [from, to) that a stream time was
// last asked for, and the time at its start.
struct ZpnRawHead {
  uint64_t from = 0, to = 0;
  double head = 0;
};

struct ZpnStream {
  _CountingStreamInfo info{};
  bool buffered = false;

  // Decoding state: N in dec.upper, the last macro time in dec.lower.
  ZpnDecodeState dec{};
  uint32_t range = 0;         // macro-time ticks per overflow
  double ovfl_period = 0;     // seconds per overflow
  double clock_unit = 1e-10;  // seconds per mt_clock unit
  int16_t raw = 0;            // raw records
  int16_t fine = 0;           // two-TDC clock below 82305 fs
  int16_t special[4] = {-1, -1, -1, -1};
  int16_t header_words = 0;
  int16_t stop_active = 0;
  uint32_t start_n = 0, start_m = 0, stop_n = 0, stop_m = 0;
  int16_t start_phase = 0, stop_phase = 0;  // channel phases of the conditions
  int16_t stop_time_met = 0;

  // File streams.
  ZpnFileSet files;
  ZpnBig<uint8_t> rbuf;
  ZpnSetReader<uint8_t> reader;  // refills rbuf
  std::unique_ptr<_CountingPhoton[]> ahead;
  int16_t handle = -1;  // its place in the stream table, once it has one
  // The stream's record looked at is what one photon per call leaves: the
  // reader's state after the first looked_photons photons of the batch in
  // hand, decoded on as far as the looks went (before the batch while none
  // is looked at): its counters and decoding state in `looked` (its
  // decoder's state in looked_dec), looked_pos the position after them. The
  // record itself holds the state after the whole batch, which began at
  // batch_pos with batch_processed bytes processed.
  ZpnRun looked;
  ZpnDecodeState looked_dec{};
  uint64_t looked_photons = 0, looked_pos = 0;
  uint64_t batch_pos = 0, batch_processed = 0;
  ZpnRawHead looked_head;  // the look's stream time, raw two-TDC records
  // Where the 16-byte piece that holds the end of each of the record's
  // names (base_name, cur_file_name) starts: a look writes a name up to
  // there without searching for its end. Kept by zpn_set_name.
  uint16_t name_last_piece[2] = {0, 0};
  uint64_t rfill = 0;          // bytes in the read buffer
  uint64_t rpos = 0;           // reader's position in it
  uint64_t rbuf_file_off = 0;  // file position of its first byte

  // Buffered streams.
  std::vector<ZpnStreamBuffer> bufs;
  uint64_t buf_cap = 0;  // entries of the list
  int16_t unit = 2;      // bytes per unit of the raw extraction
  int32_t rd_buf = 0;    // reader's buffer
  uint64_t rd_pos = 0;   // reader's position in it
  bool waiting = false;  // reader waits at the end of the data
  int32_t first_kept = 0;
  ZpnFifoMark mark1, mark2;
  int module = -1;      // module the stream refers to
  int module_fed = -1;  // module whose FIFO fed it (known from the first read)
  // The opening arguments (a file set opened again with the same ones is
  // rewound).
  int16_t open_stream_type = 0, open_read_mask = 0;
  std::mutex lock;  // buffered streams
};

inline constexpr uint64_t kZpnStreamMaxBytes = 0x10000002;  // held at once
inline constexpr uint64_t kZpnAddMaxBytes = 0x4000002;      // per add
inline constexpr uint64_t kZpnNewBufferBytes = 0x1000002;   // least size of a new buffer
inline constexpr int kZpnBufListStep = 128;
inline constexpr int kZpnBufListMax = 32640;

// Start offset of a two-TDC module's TDCs once known.
struct ZpnStartOffset {
  int16_t known[2] = {0, 0};
  uint32_t value[2] = {0, 0};
};

struct ZpnStreamTable {
  std::array<std::unique_ptr<ZpnStream>, kZpnMaxStreams> s;
  std::array<ZpnAheadCursor, kZpnMaxStreams> ahead{};  // of the file streams
  int open_count = 0;
  // Test controls: the least size of a new buffer, and an allocation that
  // fails (the count of allocations until it does; 0 never).
  uint64_t new_buffer_bytes = kZpnNewBufferBytes;
  int fail_alloc_after = 0;
  double stream_fill[kZpnMaxStreams] = {};
  int16_t stream_no_of_buf[kZpnMaxStreams] = {};
  std::array<ZpnStartOffset, 32> start_offset{};
};
// Hidden: the driver's code reaches it at a fixed distance, not through the
// global offset table (one load less in ZPN_get_photon).
extern ZpnStreamTable g_streams __attribute__((visibility("hidden")));

// Closes every stream (driver reset).
void zpn_streams_reset();

// The open stream of a handle; null for a handle outside 0..31 or free.
inline ZpnStream* zpn_stream_of(int16_t handle) {
  if (handle < 0 || handle >= kZpnMaxStreams) return nullptr;
  return g_streams.s[size_t(handle)].get();
}

// Writes a name of the record (cut to its array) and notes where the piece
// that holds its end starts (the last piece of an array ends with it).
enum ZpnRecordName : int { kZpnBaseName = 0, kZpnCurFileName = 1 };
inline void zpn_set_name(ZpnStream& s, ZpnRecordName which, const std::string& text) {
  char* name = which == kZpnBaseName ? s.info.base_name : s.info.cur_file_name;
  const size_t n = std::min(text.size(), size_t(kZpnStreamNameSize - 1));
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  const size_t end = strnlen(name, n);
  s.name_last_piece[which] = uint16_t(std::min<size_t>(end / 16 * 16, kZpnStreamNameSize - 16));
}

// The cursor of the photons a file stream has decoded ahead; null for a
// stream not in the table yet.
inline ZpnAheadCursor* zpn_ahead_cursor(const ZpnStream& s) {
  return s.handle >= 0 ? &g_streams.ahead[size_t(s.handle)] : nullptr;
}

// Stream time in seconds of raw records of FIFO types 8 and 10: the time at
// the start of the sub-period that the last macro time lies in (head), the
// ticks within it, and the n overflows. The ticks per sub-period are the
// layout's constants, so that the division is a multiplication.
inline uint64_t zpn_raw_ticks(const ZpnStream& s, uint32_t last) {
  return s.info.fifo_type == 8 && !s.fine ? 2 * uint64_t{last} : last;
}
inline uint64_t zpn_raw_sub_period(const ZpnStream& s) {
  return s.info.fifo_type == 8 ? kZpnRawSubPeriod17 : kZpnRawSubPeriod20;
}
inline uint64_t zpn_raw_sub_periods(const ZpnStream& s, uint64_t ticks) {
  return s.info.fifo_type == 8 ? ticks / kZpnRawSubPeriod17 : ticks / kZpnRawSubPeriod20;
}
inline double zpn_raw_head(const ZpnStream& s, uint64_t sub_periods) {
  const auto& i = s.info;
  if (i.fifo_type != 8) return double(sub_periods) * 1e-5;
  const double c = i.mt_clock, u = s.clock_unit;
  return i.start_offset * c * u + double(sub_periods) * (s.fine ? 3.2e-6 : 6.4e-6);
}
inline double zpn_raw_time_at(const ZpnStream& s, double head, uint64_t within, uint32_t n) {
  const double c = s.info.mt_clock, u = s.clock_unit, P = s.ovfl_period;
  return head + double(within) * c * u + double(n) * P;
}
inline double zpn_raw_stream_time(const ZpnStream& s, uint32_t n, uint32_t last) {
  const uint64_t ticks = zpn_raw_ticks(s, last);
  const uint64_t q = zpn_raw_sub_periods(s, ticks);
  return zpn_raw_time_at(s, zpn_raw_head(s, q), ticks - q * zpn_raw_sub_period(s), n);
}
// The same for a caller that asks again and again, mostly within one
// sub-period (a look after every photon): the head of the sub-period asked
// for last kept in *k.
inline double zpn_raw_stream_time(const ZpnStream& s, ZpnRawHead* k, uint32_t n, uint32_t last) {
  const uint64_t ticks = zpn_raw_ticks(s, last);
  if (ticks - k->from >= k->to - k->from) [[unlikely]] {
    const uint64_t q = zpn_raw_sub_periods(s, ticks);
    k->from = q * zpn_raw_sub_period(s);
    k->to = k->from + zpn_raw_sub_period(s);
    k->head = zpn_raw_head(s, q);
  }
  return zpn_raw_time_at(s, k->head, ticks - k->from, n);
}

// Stream time in seconds from the overflow count n and the last macro time
// m (the stream's own, or ones it had). Inline: a look after every photon
// asks for it.
inline double zpn_stream_time(const ZpnStream& s, uint32_t n, uint32_t m) {
  const auto& i = s.info;
  if (s.raw && (i.fifo_type == 8 || i.fifo_type == 10)) return zpn_raw_stream_time(s, n, m);
  const double c = i.mt_clock, u = s.clock_unit, P = s.ovfl_period;
  return double(uint64_t{m}) * c * u + double(n) * P;
}

// Buffered streams (the stream's lock held): makes room in the buffer list
// (-52, -3); a new buffer of at least bytes (-3); the reader's fields of the
// information record brought up to date.
int16_t zpn_buf_list_room(ZpnStream& s);
int16_t zpn_buf_append(ZpnStream& s, uint64_t bytes);
void zpn_buf_release(ZpnStream& s, int32_t b);
void zpn_buf_sync_info(ZpnStream& s);

// A time in seconds as (overflow count, macro time); -14 for a time on a
// stream without clock.
int16_t zpn_time_to_position(const ZpnStream& s, double t, uint32_t* n, uint32_t* m);

// The stream's record into *out with its stream time; for a file stream
// the record as one photon per call leaves it (the photons decoded ahead
// and not handed out yet taken back).
void zpn_stream_record(ZpnStream& s, _CountingStreamInfo* out);

// Sets the per-FIFO-type constants of a stream from its info fields.
void zpn_stream_set_constants(ZpnStream& s);

}  // namespace qv
