// Photon readers: the file reader (one photon per call from the stream's
// read buffer, refilled from the files of the set).
#include "photon/zpn_decode.h"

#include "photon/zpn_err.h"
#include "photon/zpn_state.h"

namespace qv {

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
  const std::string& name = f.index < f.count ? f.cur_name : std::string(i.cur_file_name);
  const size_t n = std::min(name.size(), size_t(kZpnStreamNameSize - 1));
  std::memmove(i.cur_file_name, name.data(), n);
  i.cur_file_name[n] = '\0';
}

}  // namespace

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
      s->info.processed += skipped;
      if (r < 0) return r;
      s->rfill = got;
      s->rpos = 0;
      s->rbuf_file_off = s->files.file_pos - got;
      sync_position(*s);
      if (got == 0) return 2;
      continue;
    }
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
