// Photon readers: the file reader (one photon per call from the stream's
// read buffer, refilled from the files of the set).
#include "photon/data/zpn_decode.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "common/limits.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"

namespace qv {

namespace {

// The records of [*pos, n) decoded on the run's state, up to want photons.
uint64_t decode_run(ZpnRun& c, bool file_rules, const uint8_t* data, uint64_t n, uint64_t* pos,
                    _CountingPhoton* out, uint64_t want) {
  switch (zpn_family_of(c.fifo_type)) {
    case kFam48:
      return zpn_decode_run<kFam48, true>(c, data, n, pos, out, want);
    case kFam32:
      return file_rules ? zpn_decode_run<kFam32, true>(c, data, n, pos, out, want)
                        : zpn_decode_run<kFam32, false>(c, data, n, pos, out, want);
    default:
      return file_rules ? zpn_decode_run<kFamTdc, true>(c, data, n, pos, out, want)
                        : zpn_decode_run<kFamTdc, false>(c, data, n, pos, out, want);
  }
}

// The same record by record: for the few records between two photons,
// where the set-up of the batch loops costs more than the records.
template <int kFam>
[[gnu::always_inline]] inline uint64_t step_run(ZpnRun& c, const uint8_t* data, uint64_t n,
                                                uint64_t* pos, _CountingPhoton* out,
                                                uint64_t want) {
  constexpr uint64_t kRec = kFam == kFam48 ? 6 : 4;
  uint64_t p = *pos, stored = 0;
  for (; stored < want && p + kRec <= n; p += kRec)
    stored += uint64_t(zpn_dec_one<kFam, true>(c, data + p, out + stored));
  *pos = p;
  return stored;
}

// Photons a look decodes record by record (more go through the batch loops).
constexpr uint64_t kStepPhotons = 8;

}  // namespace

uint64_t zpn_decode_span(ZpnStream& s, bool file_rules, const uint8_t* data, uint64_t n,
                         uint64_t* pos, _CountingPhoton* out, uint64_t want) {
  const uint64_t before = *pos;
  ZpnRun c = zpn_run_load(s);
  const uint64_t got = decode_run(c, file_rules, data, n, pos, out, want);
  zpn_run_store(c, s);
  s.info.processed += *pos - before;
  return got;
}

namespace {

uint32_t header_bytes(const ZpnStream& s) {
  if (!(s.info.stream_type & kStHeader)) return 0;
  return s.info.fifo_type == 2 ? 6u : 4u * uint32_t(s.header_words);
}

void sync_position(ZpnStream& s) {
  auto& i = s.info;
  i.file_pos = s.rbuf_file_off + s.rpos;
  const auto& f = s.files;
  i.file_index = int16_t(f.index < f.count ? f.index : f.count - 1);
  i.cur_no = int16_t(f.index < f.count ? f.cur_no : f.cur_no - 1);
  if (f.index < f.count) zpn_set_name(s, kZpnCurFileName, f.cur_name);
}

// The file reader past the photons decoded ahead: decodes the next ones
// from the data in hand, reading the files on when they are used up.
[[gnu::noinline]] int16_t next_photons(ZpnStream& s, _CountingPhoton* photon) {
  ZpnAheadCursor& ahead = *zpn_ahead_cursor(s);
  ahead = ZpnAheadCursor{};
  const uint64_t rec = zpn_record_bytes(s.info.fifo_type);
  for (;;) {
    if (s.rpos + rec > s.rfill) {
      // A partial record at a file's end is passed over; it is never
      // decoded, so its bytes do not count as processed.
      s.rpos = s.rfill;
      sync_position(s);
      if (s.files.bytes_read >= s.info.total_size) return 2;
      const uint64_t left = s.info.total_size - s.files.bytes_read;
      uint64_t got = 0, skipped = 0;
      const int16_t r = s.reader.read(&s.files, header_bytes(s), &s.rbuf,
                                      std::min<uint64_t>(kZpnReadBufBytes, left), s.info.total_size,
                                      &got, &skipped);
      s.info.processed += skipped;
      if (r < 0) return r;  // the position stays at the end of the data read
      s.rfill = got;
      s.rpos = 0;
      s.rbuf_file_off = s.files.file_pos - got;
      sync_position(s);
      if (got == 0) return 2;
      continue;
    }
    // Nothing of the batch looked at yet: a look starts before it.
    s.looked = zpn_run_load(s);
    s.looked_dec = s.dec;
    s.looked.dec = &s.looked_dec;
    s.looked_photons = 0;
    s.looked_pos = s.batch_pos = s.rpos;
    s.batch_processed = s.info.processed;
    const uint64_t n =
        zpn_decode_span(s, true, s.rbuf.get(), s.rfill, &s.rpos, s.ahead.get(), kZpnAheadPhotons);
    s.info.file_pos = s.rbuf_file_off + s.rpos;  // the names change only at a refill
    if (n > 0) {
      // The decoding loops ask for the records ahead as they go: a burst of
      // requests for the next batch's records here would hold the call up.
      const _CountingPhoton* a = s.ahead.get();
      ahead.next = a + 1;
      ahead.end = a + n;
      zpn_hand_out_photon(photon, a);
      return 0;
    }
  }
}

// ZPN_get_photon without a photon decoded ahead to hand out: its checks in
// their order, then the next photons.
[[gnu::noinline]] int16_t get_photon_on(int16_t handle, _CountingPhoton* photon) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (s->buffered) return kZpnStreamKind;
  if (!photon) return ZPN_WRONG_PAR2;
  return next_photons(*s, photon);
}

// A look one photon on whose record is a plain one: the look's state moved
// past it (the record's own work, without a decoding call's set-up); false,
// nothing moved, where it is another record.
template <int kFam>
bool look_plain_of(ZpnRun& c, const uint8_t* data, uint64_t n, uint64_t* pos) {
  constexpr uint64_t kRec = kFam == kFam48 ? 6 : 4;
  uint64_t mt;
  uint32_t micro, chan;
  if (*pos + kRec > n || !zpn_plain_ok<kFam>(c) ||
      !zpn_plain_record<kFam>(data + *pos, &c.upper, &c.lower, c.range, &mt, &micro, &chan))
    return false;
  ++c.photon_count;
  *pos += kRec;
  return true;
}

// A look one photon on over the raw two-TDC records (FIFO type 8 or 10) of
// a stream that delivers its photons as they are: the records up to that
// photon decoded on the look's state as the record-by-record loop decodes
// them, the photon itself not written again (the batch holds it).
template <int kFifo>
void look_raw_of(ZpnRun& c, ZpnDecodeState* dec, const uint8_t* data, uint64_t n, uint64_t* pos) {
  uint64_t p = *pos;
  for (; p + 4 <= n; p += 4) {
    uint32_t w;
    std::memcpy(&w, data + p, 4);
    uint64_t mt;
    int16_t ch, started = 1;
    uint32_t seen = 0;
    int16_t res;
    if constexpr (kFifo == 8)
      res = decode_raw_photon_17bit(w, dec, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
    else  // files: the channel in bits 24 to 27
      res =
          decode_raw_photon_20bit(w & ~0x10000000u, dec, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
    if (res == 0) {
      ++c.photon_count;
      *pos = p + 4;
      return;
    }
    if (res == -2) ++c.gap_count;
  }
  *pos = p;
}

// A look one photon on where the records on are plain ones (or raw ones of
// a plain stream), on the look's state; false, nothing moved, elsewhere.
[[gnu::always_inline]] inline bool look_plain(ZpnStream& s) {
  ZpnRun& c = s.looked;
  const uint8_t* data = s.rbuf.get();
  if (c.raw_tdc) {
    if (!zpn_tdc_plain(c)) return false;
    if (c.fifo_type == 8)
      look_raw_of<8>(c, &s.looked_dec, data, s.rfill, &s.looked_pos);
    else
      look_raw_of<10>(c, &s.looked_dec, data, s.rfill, &s.looked_pos);
    return true;
  }
  if (c.fifo_type == 2) return look_plain_of<kFam48>(c, data, s.rfill, &s.looked_pos);
  if (zpn_family_of(c.fifo_type) == kFam32)
    return look_plain_of<kFam32>(c, data, s.rfill, &s.looked_pos);
  return look_plain_of<kFamTdc>(c, data, s.rfill, &s.looked_pos);
}

// The reader's state after the first `handed` photons of the batch in hand,
// into the look's state: decoded on from where the last look left it
// (photons are handed out in order, so a look after every photon decodes a
// record or a few). The photons come out as the batch holds them already
// and are written over their own copies; the stream's state after the
// batch stays.
[[gnu::noinline]] void look_on(ZpnStream& s, uint64_t handed) {
  ZpnRun& c = s.looked;
  const uint64_t want = handed - s.looked_photons;
  _CountingPhoton* out = s.ahead.get() + s.looked_photons;
  const uint8_t* data = s.rbuf.get();
  uint64_t* pos = &s.looked_pos;
  if (want > kStepPhotons)
    decode_run(c, true, data, s.rfill, pos, out, want);
  else if (c.fifo_type == 2)
    step_run<kFam48>(c, data, s.rfill, pos, out, want);
  else if (zpn_family_of(c.fifo_type) == kFam32)
    step_run<kFam32>(c, data, s.rfill, pos, out, want);
  else
    step_run<kFamTdc>(c, data, s.rfill, pos, out, want);
  s.looked_photons = handed;
}

// The same where the look is one plain record on, the common case of a
// look after every photon, in the look's own call; everything else in
// look_on, so that the look's call keeps to a few registers.
[[gnu::always_inline]] inline void look_up_to(ZpnStream& s, uint64_t handed) {
  if (handed - s.looked_photons == 1 && look_plain(s))
    s.looked_photons = handed;
  else
    look_on(s, handed);
}

}  // namespace

namespace {

// The record is written to the caller's in pieces of 16 bytes, each the
// stream's own bytes or two of the fields that a look moves on, each
// written once: a caller that follows the stream looks after every photon, and the
// whole record copied with its moving fields written over it costs a look
// more (bench_photon_stream sets the two side by side).
using Piece = uint64_t __attribute__((vector_size(16)));
constexpr size_t kPiece = sizeof(Piece);

Piece piece_at(const char* p) {
  Piece v;
  std::memcpy(&v, p, kPiece);
  return v;
}
void put_piece(char* p, Piece v) { std::memcpy(p, &v, kPiece); }
void put_pair(char* p, uint64_t lo, uint64_t hi) { put_piece(p, Piece{lo, hi}); }

// 8 bytes of which the first `keep` are at p, the rest those of v.
template <size_t keep, class T>
uint64_t with_after(const char* p, T v) {
  static_assert(keep + sizeof(T) == 8);
  char b[8];
  std::memcpy(b, p, keep);
  std::memcpy(b + keep, &v, sizeof v);
  uint64_t w;
  std::memcpy(&w, b, 8);
  return w;
}
uint64_t eight_at(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// A name of the record into the caller's, up to the piece that holds its
// end (from `last`, where that piece starts): a name is a few dozen bytes
// of its 264. Past its end the caller's array holds the record's bytes to
// the piece's end, and its own after that.
[[gnu::always_inline]] inline void put_name(char* to, const char* from, size_t last) {
  for (size_t at = 0; at < last; at += kPiece) put_piece(to + at, piece_at(from + at));
  put_piece(to + last, piece_at(from + last));
}

// What a look moves on in the record.
struct Moving {
  uint32_t gap_count;
  uint64_t processed, file_pos, invalid_count, photon_count;
  const uint64_t* marker_count;
  double stream_time;
};

[[gnu::always_inline]] inline void put_record(const _CountingStreamInfo& own,
                                              const uint16_t* name_last, const Moving& m,
                                              _CountingStreamInfo* out) {
  using R = _CountingStreamInfo;
  const char* from = reinterpret_cast<const char*>(&own);
  char* to = reinterpret_cast<char*>(out);
  const auto same = [&](size_t at) { put_piece(to + at, piece_at(from + at)); };
  static_assert(offsetof(R, base_name) == kPiece &&
                offsetof(R, cur_file_name) == offsetof(R, base_name) + kZpnStreamNameSize &&
                offsetof(R, first_file_no) == offsetof(R, cur_file_name) + kZpnStreamNameSize);
  same(0);
  put_name(out->base_name, own.base_name, name_last[0]);
  put_name(out->cur_file_name, own.cur_file_name, name_last[1]);
  static_assert(offsetof(R, gap_count) == offsetof(R, first_file_no) + 4 &&
                offsetof(R, total_size) == offsetof(R, first_file_no) + 8);
  put_pair(to + offsetof(R, first_file_no),
           with_after<4>(from + offsetof(R, first_file_no), m.gap_count), own.total_size);
  static_assert(offsetof(R, file_pos) == offsetof(R, processed) + 8 &&
                offsetof(R, invalid_count) == offsetof(R, processed) + 16 &&
                offsetof(R, photon_count) == offsetof(R, processed) + 24 &&
                offsetof(R, marker_count) == offsetof(R, processed) + 32);
  put_pair(to + offsetof(R, processed), m.processed, m.file_pos);
  put_pair(to + offsetof(R, invalid_count), m.invalid_count, m.photon_count);
  put_pair(to + offsetof(R, marker_count), m.marker_count[0], m.marker_count[1]);
  put_pair(to + offsetof(R, marker_count) + 16, m.marker_count[2], m.marker_count[3]);
  static_assert(offsetof(R, start_offset) == offsetof(R, marker_count) + 32 &&
                offsetof(R, stream_time) == offsetof(R, start_offset) + 3 * kPiece &&
                offsetof(R, start_seen) == offsetof(R, stream_time) + 8 &&
                sizeof(R) == offsetof(R, stream_time) + kPiece);
  same(offsetof(R, start_offset));
  same(offsetof(R, start_offset) + kPiece);
  same(offsetof(R, start_offset) + 2 * kPiece);
  double t = m.stream_time;
  uint64_t tw;
  std::memcpy(&tw, &t, 8);
  put_pair(to + offsetof(R, stream_time), tw, eight_at(from + offsetof(R, start_seen)));
}

[[gnu::always_inline]] inline void write_record(ZpnStream& s, _CountingStreamInfo* out) {
  const auto& i = s.info;
  const ZpnAheadCursor* ahead = s.buffered ? nullptr : zpn_ahead_cursor(s);
  if (!ahead || !ahead->end) {
    put_record(i, s.name_last_piece,
               {i.gap_count, i.processed, i.file_pos, i.invalid_count, i.photon_count,
                i.marker_count, zpn_stream_time(s, s.dec.upper, s.dec.lower)},
               out);
    return;
  }
  const uint64_t handed = uint64_t(ahead->next - s.ahead.get());
  if (handed != s.looked_photons) look_up_to(s, handed);
  const ZpnRun& c = s.looked;
  // Raw two-TDC records keep N and m in the decoder's state.
  const double t =
      c.raw_tdc ? zpn_raw_stream_time(s, &s.looked_head, s.looked_dec.upper, s.looked_dec.lower)
                : zpn_stream_time(s, c.upper, c.lower);
  put_record(i, s.name_last_piece,
             {c.gap_count, s.batch_processed + (s.looked_pos - s.batch_pos),
              s.rbuf_file_off + s.looked_pos, c.invalid_count, c.photon_count, c.marker_count, t},
             out);
}

}  // namespace

void zpn_stream_record(ZpnStream& s, _CountingStreamInfo* out) { write_record(s, out); }

// A buffered stream's record is looked at under its lock; a file stream,
// which one thread at a time reads, takes none.
int16_t ZPN_get_phot_stream_info(int16_t handle, _CountingStreamInfo* info) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!info) return ZPN_WRONG_PAR2;
  if (!s->buffered) {
    write_record(*s, info);
    return 0;
  }
  std::lock_guard<std::mutex> hold(s->lock);
  zpn_stream_record(*s, info);
  return 0;
}

int16_t ZPN_get_photon(int16_t handle, _CountingPhoton* photon) {
  // A photon decoded ahead (only a file stream has them): the checks that
  // the call makes of it together, in one test. Photons are decoded ahead
  // only on an initialised driver, and nothing takes the initialisation
  // back while a stream is open, so a photon left means the driver is
  // initialised.
  if (uint16_t(handle) < kZpnMaxStreams) [[likely]] {
    ZpnAheadCursor& ahead = g_streams.ahead[uint16_t(handle)];
    const _CountingPhoton* next = ahead.next;
    if (next < ahead.end && photon) [[likely]] {
      ahead.next = next + 1;
      zpn_hand_out_photon(photon, next);
      return 0;
    }
  }
  return get_photon_on(handle, photon);
}

int16_t ZPNstd_get_photon(int32_t handle, _CountingPhoton* photon) {
  return ZPN_get_photon(int16_t(handle), photon);
}

}  // namespace qv

namespace qv {

namespace {

// The reader leaves buffer k (freed when the stream releases read buffers).
void leave_buffer(ZpnStream& s, int32_t k) {
  if (s.info.stream_type & kStRelease) zpn_buf_release(s, k);
}

// The next buffer after k that holds data; -1 none.
int32_t next_with_data(const ZpnStream& s, int32_t k) {
  for (int32_t j = k + 1; j < int32_t(s.bufs.size()); ++j) {
    const ZpnStreamBuffer& b = s.bufs[size_t(j)];
    if (b.released) continue;
    return b.used > 0 ? j : -1;
  }
  return -1;
}

}  // namespace

namespace {

// The record the reader stands before: *rec points at its bytes (into a
// buffer, or into tmp when it straddles buffers); (*nb, *np) is the reader's
// place after it. Buffers that the reader moves past are left. False at the
// end of the data (a partial record waits).
bool locate(ZpnStream& s, uint64_t rec_bytes, uint8_t* tmp, const uint8_t** rec, int32_t* nb,
            uint64_t* np) {
  const int32_t nbuf = int32_t(s.bufs.size());
  for (;;) {
    if (nbuf == 0) return false;
    if (s.rd_buf >= nbuf) s.rd_buf = nbuf - 1;
    if (s.bufs[size_t(s.rd_buf)].released) {
      const int32_t j = next_with_data(s, s.rd_buf);
      if (j < 0) return false;
      s.rd_buf = j;
      s.rd_pos = s.bufs[size_t(j)].start;
    }
    ZpnStreamBuffer& b = s.bufs[size_t(s.rd_buf)];
    if (s.rd_pos + rec_bytes <= b.used) {
      *rec = b.data.get() + s.rd_pos;
      *nb = s.rd_buf;
      *np = s.rd_pos + rec_bytes;
      return true;
    }
    const uint64_t rem = b.used > s.rd_pos ? b.used - s.rd_pos : 0;
    if (rem == 0) {
      const int32_t j = next_with_data(s, s.rd_buf);
      if (j < 0) return false;
      const int32_t k = s.rd_buf;
      s.rd_buf = j;
      s.rd_pos = s.bufs[size_t(j)].start;
      leave_buffer(s, k);
      continue;
    }
    // A record that straddles buffers is put together from them.
    std::memcpy(tmp, b.data.get() + s.rd_pos, rem);
    uint64_t have = rem;
    int32_t j = s.rd_buf;
    uint64_t jpos = 0;
    while (have < rec_bytes) {
      j = next_with_data(s, j);
      if (j < 0) return false;
      const ZpnStreamBuffer& n = s.bufs[size_t(j)];
      const uint64_t take = std::min(rec_bytes - have, n.used - n.start);
      std::memcpy(tmp + have, n.data.get() + n.start, take);
      have += take;
      jpos = n.start + take;
    }
    *rec = tmp;
    *nb = j;
    *np = jpos;
    return true;
  }
}

void commit(ZpnStream& s, int32_t nb, uint64_t np) {
  const int32_t from = s.rd_buf;
  s.rd_buf = nb;
  s.rd_pos = np;
  for (int32_t k = from; k < nb; ++k) leave_buffer(s, k);
}

// What the conditions need of a record: the channel bit it adds to the seen
// channels, whether it carries a gap or overflow flag, and whether it is an
// overflow (or period) record without a channel.
struct RecordView {
  uint32_t bit = 0;
  bool gap_or_ovfl = false;
  bool overflow = false;
};

RecordView view_of(const ZpnStream& s, const uint8_t* r) {
  RecordView v;
  const auto& i = s.info;
  if (i.fifo_type == 2) {
    const uint32_t w0 = zpn_dec_detail::rd16(r), w1 = zpn_dec_detail::rd16(r + 2);
    v.gap_or_ovfl = (w0 & 0x6000) != 0;
    v.bit = 1u << ((w1 >> 8) & 31);
    return v;
  }
  const uint32_t w = zpn_dec_detail::rd32(r);
  if (i.fifo_type == 8 || i.fifo_type == 10) {
    uint32_t ch;
    if (!s.raw) {
      if ((w >> 30) != 0) {
        v.overflow = true;
        return v;
      }
      ch = (w >> 24) & 0x1F;
    } else if (i.fifo_type == 8) {
      if ((w & 0x1FFFF) == 0x1FFFF) {
        v.overflow = true;
        return v;
      }
      ch = ((w >> 25) & 7) + uint32_t(s.dec.chan_offset);
    } else {
      if ((w & 0xFFFFF) == 0xFFFFF) {
        v.overflow = true;
        return v;
      }
      ch = (w >> 24) & 0x1F;
    }
    v.bit = ch < 32 ? 1u << ch : 0;
    return v;
  }
  const bool t3 = i.fifo_type == 3;
  const bool inv = w & 0x80000000u, mtov = w & 0x40000000u, gap = w & 0x20000000u,
             mark = w & 0x10000000u;
  const bool markers = (i.stream_type & kStMarkers) && !t3;
  const uint32_t ch = t3 ? (w >> 25) & 7 : (w >> 12) & 0xF;
  v.gap_or_ovfl = gap || mtov;
  if (inv && mark && markers) {
    v.bit = ch << 28;
  } else if (inv && mtov) {
    v.overflow = true;
  } else {
    v.bit = 1u << (ch + ((mark && !t3) ? 16 : 0));
  }
  return v;
}

struct Counters {
  uint64_t invalid, photons, markers[4];
};
Counters save(const _CountingStreamInfo& i) {
  return {i.invalid_count,
          i.photon_count,
          {i.marker_count[0], i.marker_count[1], i.marker_count[2], i.marker_count[3]}};
}
void restore(_CountingStreamInfo& i, const Counters& c) {
  i.invalid_count = c.invalid;
  i.photon_count = c.photons;
  for (int k = 0; k < 4; ++k) i.marker_count[k] = c.markers[k];
}

// An empty all-of mask asks for nothing: only the any-of mask counts then.
bool masks_met(uint32_t before, uint32_t now, uint32_t or_mask, uint32_t and_mask) {
  return now != before && ((now & or_mask) != 0 || (and_mask != 0 && (now & and_mask) == and_mask));
}

enum StepResult { kStepOn, kStepStop };

// One record under the start and stop conditions; *got: photons stored.
StepResult cond_step(ZpnStream& s, const uint8_t* rec, _CountingPhoton* out, int* got) {
  auto& i = s.info;
  const RecordView v = view_of(s, rec);
  const Counters before = save(i);
  const uint32_t gaps_before = i.gap_count;
  const ZpnDecodeState dec_before = s.dec;
  const bool tdc = i.fifo_type == 8 || i.fifo_type == 10;
  *got = zpn_family_of(i.fifo_type) == kFam48 ? zpn_decode_record<kFam48, false>(s, rec, out)
         : tdc                                ? zpn_decode_record<kFamTdc, false>(s, rec, out)
                                              : zpn_decode_record<kFam32, false>(s, rec, out);
  if (!i.start_found) {
    bool met = false;
    bool add = s.start_phase != 0;
    if (!s.start_phase && s.dec.upper >= s.start_n &&
        ((!tdc && v.gap_or_ovfl) || s.dec.upper > s.start_n || s.dec.lower >= s.start_m)) {
      if (i.start_or_mask == 0 && i.start_and_mask == 0) {
        met = true;
      } else {
        s.start_phase = 1;
        add = !tdc;  // two-TDC data: the record that met the time is passed over
      }
    }
    if (add) {
      const uint32_t b0 = i.start_seen;
      i.start_seen |= v.bit;
      met = masks_met(b0, i.start_seen, i.start_or_mask, i.start_and_mask);
    }
    if (!met) {
      restore(i, before);
      *got = 0;
      return kStepOn;
    }
    i.start_found = 1;
    s.start_phase = 0;
  }
  if (s.stop_active && !i.stop_found) {
    bool stop = false;
    if (!s.stop_time_met) {
      const uint32_t m = v.overflow ? 0 : s.dec.lower;
      if (s.dec.upper > s.stop_n || (s.dec.upper == s.stop_n && m >= s.stop_m)) {
        s.stop_time_met = 1;
        if (i.stop_or_mask == 0 && i.stop_and_mask == 0)
          stop = true;
        else
          s.stop_phase = 1;
      }
    }
    if (!stop && s.stop_phase) {
      const uint32_t b0 = i.stop_seen;
      i.stop_seen |= v.bit;
      stop = masks_met(b0, i.stop_seen, i.stop_or_mask, i.stop_and_mask);
      if (stop) i.stop_seen = b0;
    }
    if (stop) {
      // The record that met the stop stays for the next call, the overflow
      // it added taken back.
      restore(i, before);
      i.gap_count = gaps_before;
      s.dec = dec_before;
      i.stop_found = 1;
      s.stop_active = 0;
      s.stop_phase = 0;
      *got = 0;
      return kStepStop;
    }
  }
  return kStepOn;
}

// The records from data[pos, end) that cannot meet the time the stream waits
// for (the start time before the start, the stop time after it), counted
// from pos: each keeps the overflow count below the time's count. Such
// records go through the span decoder as they would without conditions. 0
// while a condition waits for channels. At most `most` are counted.
uint64_t quiet_records(const ZpnStream& s, const uint8_t* data, uint64_t pos, uint64_t end,
                       uint64_t most) {
  const auto& i = s.info;
  uint32_t limit;
  if (!i.start_found) {
    if (s.start_phase) return 0;
    limit = s.start_n;
  } else if (s.stop_active && !i.stop_found && !s.stop_time_met && !s.stop_phase) {
    limit = s.stop_n;
  } else {
    return 0;
  }
  const int fam = zpn_family_of(i.fifo_type);
  if (zpn_decode_block_path_in_use() == kZpnBlockRecords) return 0;
  const uint64_t rec = zpn_record_bytes(i.fifo_type);
  const uint64_t n = std::min(most, end > pos ? (end - pos) / rec : 0);
  uint64_t upper = s.dec.upper;  // the most the count can be after each record
  if (upper >= limit) return 0;
  const uint8_t* r = data + pos;
  if (fam == kFamTdc && s.raw) {
    // A photon's count is its channel's overflow count (the common one in
    // the 17-bit layout) or one less, and a record adds one to one count at
    // most.
    uint64_t most_ovfl = s.dec.common_ovfl;
    if (i.fifo_type == 10)
      for (uint32_t c : s.dec.chan_ovfl) most_ovfl = std::max<uint64_t>(most_ovfl, c);
    return most_ovfl + 1 >= limit ? 0 : std::min(n, limit - 1 - most_ovfl);
  }
  if (fam == kFam48) return std::min(n, (limit - 1 - upper) / 2);  // a record adds at most 2
  if (fam == kFam32) {
    // One at most, or the count an overflow record carries: summed over
    // slices of 64, then record by record in the slice that reaches the count.
    auto adds = [](uint32_t w) -> uint64_t {
      return (w & 0xC0000000u) == 0xC0000000u ? std::max(1u, w & 0x0FFFFFFFu) : 1u;
    };
    uint64_t k = 0;
    for (; k + 64 <= n; k += 64) {
      uint64_t sum = 0;
      for (uint64_t j = 0; j < 64; ++j) sum += adds(zpn_dec_detail::rd32(r + 4 * (k + j)));
      if (upper + sum >= limit) break;
      upper += sum;
    }
    for (; k < n; ++k) {
      upper += adds(zpn_dec_detail::rd32(r + 4 * k));
      if (upper >= limit) return k;
    }
    return n;
  }
  // Converted two-TDC records: an overflow record sets the count.
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t w = zpn_dec_detail::rd32(r + 4 * k);
    if ((w >> 30) == 1) upper = std::max<uint64_t>(upper, w & 0x3FFFFFFF);
    if (upper >= limit) return k;
  }
  return n;
}

// Decodes the quiet records of buffer b from the reader on: before the start
// they give no photons and leave the photon, invalid and marker counts as
// they were (as the record path does with records that do not start the
// stream); after it, their photons are stored.
void pass_quiet(ZpnStream& s, ZpnStreamBuffer& b, uint64_t records, _CountingPhoton* out,
                uint64_t want, uint64_t* stored) {
  const uint64_t end = s.rd_pos + records * zpn_record_bytes(s.info.fifo_type);
  if (s.info.start_found) {
    *stored +=
        zpn_decode_span(s, false, b.data.get(), end, &s.rd_pos, out + *stored, want - *stored);
    return;
  }
  const Counters before = save(s.info);
  constexpr uint64_t kScratch = 512;
  _CountingPhoton scratch[kScratch];
  const uint64_t rec = zpn_record_bytes(s.info.fifo_type);
  while (s.rd_pos < end)
    zpn_decode_span(s, false, b.data.get(), std::min(end, s.rd_pos + kScratch * rec), &s.rd_pos,
                    scratch, kScratch);
  restore(s.info, before);
}

}  // namespace

int16_t zpn_read_buffered(ZpnStream& s, _CountingPhoton* out, uint64_t want, uint64_t* stored) {
  const uint64_t rec_bytes = zpn_record_bytes(s.info.fifo_type);
  uint8_t tmp[8];
  while (*stored < want) {
    const uint8_t* rec = nullptr;
    int32_t nb = 0;
    uint64_t np = 0;
    if (!locate(s, rec_bytes, tmp, &rec, &nb, &np)) break;
    const bool cond = !s.info.start_found || s.stop_active;
    if (cond && rec != tmp) {
      ZpnStreamBuffer& b = s.bufs[size_t(s.rd_buf)];
      // Each record gives a photon at most: no more are looked at than the
      // call can take (before the start, a slice at a time).
      const uint64_t most = s.info.start_found ? want - *stored + 256 : 65536;
      const uint64_t q = quiet_records(s, b.data.get(), s.rd_pos, b.used, most);
      if (q > 0) {
        pass_quiet(s, b, q, out, want, stored);
        continue;
      }
    }
    if (!cond && rec != tmp) {
      ZpnStreamBuffer& b = s.bufs[size_t(s.rd_buf)];
      *stored +=
          zpn_decode_span(s, false, b.data.get(), b.used, &s.rd_pos, out + *stored, want - *stored);
      continue;
    }
    int got = 0;
    if (!cond) {
      uint64_t p = 0;
      got = int(zpn_decode_span(s, false, rec, rec_bytes, &p, out + *stored, 1));
    } else {
      if (cond_step(s, rec, out + *stored, &got) == kStepStop) return 1;
      s.info.processed += rec_bytes;
    }
    *stored += uint64_t(got);
    commit(s, nb, np);
  }
  // Without a start condition (time 0, no masks) the start is the first
  // record: data that have not begun yet are the end of the data.
  const auto& i = s.info;
  const bool start_set = i.start_time > 0 || i.start_or_mask || i.start_and_mask;
  if (*stored >= want) return (i.start_found || !start_set) ? 0 : kZpnNoStart;
  s.waiting = true;
  if (!i.start_found && start_set) return kZpnNoStart;
  if (s.stop_active && !s.info.stop_found) return kZpnNoStop;
  return 2;
}

int16_t ZPN_get_photons_from_stream(int16_t handle, _CountingPhoton* photons, int32_t* count) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!s->buffered) return kZpnStreamKind;
  if (!photons) return ZPN_WRONG_PAR2;
  if (!count) return -15;
  const uint64_t want = uint64_t(lim(*count, 0, 1000000));
  std::lock_guard<std::mutex> hold(s->lock);
  uint64_t stored = 0;
  const int16_t r = zpn_read_buffered(*s, photons, want, &stored);
  *count = int32_t(stored);
  zpn_buf_sync_info(*s);
  return r;
}

int16_t ZPNstd_get_photons_from_stream(int32_t handle, _CountingPhoton* photons, int32_t* count) {
  return ZPN_get_photons_from_stream(int16_t(handle), photons, count);
}

}  // namespace qv
