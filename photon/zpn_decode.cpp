// Photon readers: the file reader (one photon per call from the stream's
// read buffer, refilled from the files of the set).
#include "photon/zpn_decode.h"

#include "common/limits.h"
#include "photon/zpn_err.h"
#include "photon/zpn_state.h"

namespace qv {

// Picks the decoder loop once per span, so the format is not tested again for each record. The
// 48-bit decoder has no rules that depend on file_rules, so one instance serves both readers.
uint64_t zpn_decode_span(ZpnStream& s, bool file_rules, const uint8_t* data, uint64_t n, uint64_t* pos,
                         _CountingPhoton* out, uint64_t want) {
  const uint64_t before = *pos;
  uint64_t got;
  switch (zpn_family_of(s.info.fifo_type)) {
    case kFam48:
      got = zpn_decode_run<kFam48, true>(s, data, n, pos, out, want);
      break;
    case kFam32:
      got = file_rules ? zpn_decode_run<kFam32, true>(s, data, n, pos, out, want)
                       : zpn_decode_run<kFam32, false>(s, data, n, pos, out, want);
      break;
    default:
      got = file_rules ? zpn_decode_run<kFamTdc, true>(s, data, n, pos, out, want)
                       : zpn_decode_run<kFamTdc, false>(s, data, n, pos, out, want);
  }
  // Counts bytes consumed, not photons: three 4-byte records of which two are masked out add 12.
  s.info.processed += *pos - before;
  return got;
}

namespace {

uint32_t header_bytes(const ZpnStream& s) {
  if (!(s.info.stream_type & kStHeader)) return 0;
  return s.info.fifo_type == 2 ? 6u : 4u * uint32_t(s.header_words);
}

// Copies the read position to the public info. Once the last file is done, index equals count, so
// the last file's index and number are reported and the name already in info is kept.
void sync_position(ZpnStream& s) {
  auto& i = s.info;
  i.file_pos = s.rbuf_file_off + s.rpos;
  const auto& f = s.files;
  i.file_index = int16_t(f.index < f.count ? f.index : f.count - 1);
  i.cur_no = int16_t(f.index < f.count ? f.cur_no : f.cur_no - 1);
  const std::string& name = f.index < f.count ? f.cur_name : std::string(i.cur_file_name);
  const size_t n = std::min(name.size(), size_t(kZpnStreamNameSize - 1));
  std::memmove(i.cur_file_name, name.data(), n);
  i.cur_file_name[n] = '\0';
}

}  // namespace

// Returns 0 with one photon, 2 at the end of the data, or an error code. Buffered streams are
// refused; they have their own reader below.
int16_t ZPN_get_photon(int16_t handle, _CountingPhoton* photon) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (s->buffered) return kZpnStreamKind;
  if (!photon) return ZPN_WRONG_PAR2;
  const uint64_t rec = zpn_record_bytes(s->info.fifo_type);
  for (;;) {
    if (s->rpos + rec > s->rfill) {
      // A partial record at a file's end is passed over.
      if (s->rpos < s->rfill) {
        s->info.processed += s->rfill - s->rpos;
        s->rpos = s->rfill;
      }
      sync_position(*s);
      if (s->files.bytes_read >= s->info.total_size) return 2;
      const uint64_t left = s->info.total_size - s->files.bytes_read;
      uint64_t got = 0, skipped = 0;
      const int16_t r = zpn_file_set_read(&s->files, header_bytes(*s), s->rbuf.get(),
                                          std::min<uint64_t>(kZpnReadBufBytes, left), &got, &skipped);
      // Added before the error test, so bytes passed over are counted even when the read fails.
      s->info.processed += skipped;
      if (r < 0) return r;
      s->rfill = got;
      s->rpos = 0;
      // The file position now stands behind the bytes just read, so going back by got gives the
      // offset of the buffer's first byte.
      s->rbuf_file_off = s->files.file_pos - got;
      sync_position(*s);
      if (got == 0) return 2;
      continue;
    }
    // With none stored, the buffer's whole records are used up and the loop refills it.
    const uint64_t n = zpn_decode_span(*s, true, s->rbuf.get(), s->rfill, &s->rpos, photon, 1);
    if (n == 1) {
      sync_position(*s);
      return 0;
    }
  }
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
  // The first buffer not released decides: if it is empty the answer is -1, so later data is never
  // read ahead of it.
  for (int32_t j = k + 1; j < int32_t(s.bufs.size()); ++j) {
    const ZpnStreamBuffer& b = s.bufs[size_t(j)];
    if (b.released) continue;
    return b.used > 0 ? j : -1;
  }
  return -1;
}

}  // namespace

// Appends at out + *stored until want is reached (returns 0) or data runs out (returns 2 and sets
// waiting).
int16_t zpn_read_buffered(ZpnStream& s, _CountingPhoton* out, uint64_t want, uint64_t* stored) {
  const uint64_t rec = zpn_record_bytes(s.info.fifo_type);
  const int32_t nbuf = int32_t(s.bufs.size());
  while (*stored < want) {
    if (nbuf == 0) break;
    if (s.rd_buf >= nbuf) s.rd_buf = nbuf - 1;
    if (s.bufs[size_t(s.rd_buf)].released) {
      const int32_t j = next_with_data(s, s.rd_buf);
      if (j < 0) break;
      s.rd_buf = j;
      s.rd_pos = s.bufs[size_t(j)].start;
    }
    ZpnStreamBuffer& b = s.bufs[size_t(s.rd_buf)];
    if (s.rd_pos + rec <= b.used) {
      *stored += zpn_decode_span(s, false, b.data.get(), b.used, &s.rd_pos, out + *stored, want - *stored);
      continue;
    }
    const uint64_t rem = b.used > s.rd_pos ? b.used - s.rd_pos : 0;
    if (rem == 0) {
      // Without a following buffer the reader stays on this one, so bytes added to it later are
      // still found.
      const int32_t j = next_with_data(s, s.rd_buf);
      if (j < 0) break;
      const int32_t k = s.rd_buf;
      s.rd_buf = j;
      s.rd_pos = s.bufs[size_t(j)].start;
      leave_buffer(s, k);
      continue;
    }
    // A record that straddles buffers is put together from them.
    uint8_t tmp[8];
    // Here rem is below the record size, at most 6, so tmp has room. With 2 bytes of a 48-bit
    // record left, the next buffer supplies 4 and reading resumes 4 past its start.
    std::memcpy(tmp, b.data.get() + s.rd_pos, rem);
    uint64_t have = rem;
    int32_t j = s.rd_buf;
    uint64_t jpos = 0;
    while (have < rec) {
      j = next_with_data(s, j);
      if (j < 0) break;
      const ZpnStreamBuffer& n = s.bufs[size_t(j)];
      const uint64_t take = std::min(rec - have, n.used - n.start);
      std::memcpy(tmp + have, n.data.get() + n.start, take);
      have += take;
      jpos = n.start + take;
    }
    // rd_buf and rd_pos are still untouched, so the next call starts this record again from its
    // first byte.
    if (have < rec) break;  // a partial record waits for more data
    uint64_t p = 0;
    *stored += zpn_decode_span(s, false, tmp, rec, &p, out + *stored, 1);
    const int32_t from = s.rd_buf;
    s.rd_buf = j;
    s.rd_pos = jpos;
    // Buffer j is left out because reading goes on in it.
    for (int32_t k = from; k < j; ++k) leave_buffer(s, k);
  }
  if (*stored >= want) return 0;
  s.waiting = true;
  return 2;
}

// On entry *count is the room in photons, on return the number stored. The early error returns
// leave it unchanged.
int16_t ZPN_get_photons_from_stream(int16_t handle, _CountingPhoton* photons, int32_t* count) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!s->buffered) return kZpnStreamKind;
  if (!photons) return ZPN_WRONG_PAR2;
  if (!count) return -15;
  const uint64_t want = uint64_t(lim(*count, 0, 1000000));
  // Held through the copy to info below, so the position reported belongs to this read.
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
