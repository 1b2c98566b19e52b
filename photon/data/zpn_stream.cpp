// Photon streams: the stream table, photon-file sets and their header words,
// opening, closing and the information read-out.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/qv_panel.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/data/zpn_decode.h"
#include "photon/data/zpn_stream_priv.h"

namespace qv {

// Opens sets of numbered photon files as streams and keeps the open streams in one table, indexed
// by handle. Opening resolves the files, reuses a matching open stream or builds a new record,
// reads the header words and then derives the clock, range and decoding constants from them. Those
// steps must keep that order, because the constants depend on flags and clock values that the
// header may change. The file-set functions hold a position instead of an open file, so rewinding
// only resets fields. The reset, open and close calls change the table without a lock of its own.
ZpnStreamTable g_streams;

namespace {

// Only regular files count, so a folder with a fitting name is treated as missing. On failure
// *size is left as it was.
bool file_size(const std::string& name, uint64_t* size) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Puts the lowest byte first whatever the processor's byte order: the bytes F4 01 00 80 give
// 0x800001F4.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// ---- Photon-file sets --------------------------------------------------------

std::string zpn_file_set_name(const ZpnFileSet& set, int no) {
  // An unnumbered set has its plain name as file 0 and numbers after it: run.zpn, run001.zpn,
  // run002.zpn. A numbered set with base "run_" gives run_005.zpn for 5. Three digits are the
  // minimum width, so 1000 takes four.
  if (!set.numbered && no == 0) return set.base + set.ext;
  char num[16];
  std::snprintf(num, sizeof num, "%03u", static_cast<unsigned>(no));
  return set.base + num + set.ext;
}

namespace {

// The naming of the set whose first file file_name names: its folder (the
// current one for a name without), base, first number and extension (".zpn"
// for a name without).
void name_set(const char* file_name, ZpnFileSet* set) {
  ZpnFileSet& s = *set;
  std::string name = file_name;
  // If getcwd fails, the name stays without a folder, and the code below then takes the stem from
  // position 0.
  if (name.find('/') == std::string::npos) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) name = std::string(cwd) + "/" + name;
  }
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  const size_t stem_from = slash == std::string::npos ? 0 : slash + 1;
  std::string stem;
  // A dot at or before the start of the file name belongs to a folder or a leading-dot name and
  // starts no extension. For "/a.b/run" the dot is at 2 and the name starts at 5, so the extension
  // becomes ".zpn".
  if (dot == std::string::npos || dot <= stem_from) {
    stem = name;
    s.ext = ".zpn";
  } else {
    stem = name.substr(0, dot);
    s.ext = name.substr(dot);
  }
  const size_t n = stem.size();
  // The length test keeps the underscore and the three digits inside the file name, never in the
  // folder. "/d/run_005.zpn" gives base "/d/run_", which keeps its underscore, and first number 5.
  if (n >= stem_from + 4 && stem[n - 4] == '_' &&
      std::isdigit(static_cast<unsigned char>(stem[n - 3])) &&
      std::isdigit(static_cast<unsigned char>(stem[n - 2])) &&
      std::isdigit(static_cast<unsigned char>(stem[n - 1]))) {
    s.numbered = true;
    s.first_no = std::atoi(stem.c_str() + n - 3);
    s.base = stem.substr(0, n - 3);
  } else {
    s.numbered = false;
    s.first_no = 0;
    s.base = stem;
  }
}

// Every name of the set must fit the stream record's name fields.
bool names_fit(const ZpnFileSet& s) {
  // Strictly less, which leaves room for the terminating zero. The last name is tested too because
  // it can be longer than the first once the numbers pass 999.
  return s.base.size() < kZpnStreamNameSize &&
         zpn_file_set_name(s, s.first_no + s.count - 1).size() < kZpnStreamNameSize &&
         zpn_file_set_name(s, s.first_no).size() < kZpnStreamNameSize;
}

}  // namespace

// Collects the files by counting up from the first number until a name is missing, so a gap ends
// the set. A files_to_use of zero or less sets no limit. *set is written only on success.
int16_t zpn_file_set_open(const char* file_name, int files_to_use, ZpnFileSet* set) {
  if (!file_name || !file_name[0] || !set) return ZPN_WRONG_PAR2;
  ZpnFileSet s;
  name_set(file_name, &s);
  // The numbers stop at 32767 because the stream record holds them as int16_t.
  for (int no = s.first_no; no <= 32767; ++no) {
    uint64_t size = 0;
    if (!file_size(zpn_file_set_name(s, no), &size)) break;
    ++s.count;
    s.total_size += size;
    if (files_to_use > 0 && s.count >= files_to_use) break;
  }
  // No file has the derived name, so the name is tried exactly as given. This finds a file
  // "/d/run_005" without an extension, for which the loop looked for "/d/run_005.zpn". Such a set
  // has one file, with the whole name as its base.
  if (s.count == 0) {
    uint64_t size = 0;
    if (!file_size(file_name, &size)) return ZPN_WRONG_PAR2;
    s = ZpnFileSet{};
    s.numbered = false;
    s.base = file_name;
    s.count = 1;
    s.total_size = size;
  }
  if (!names_fit(s)) return ZPN_WRONG_PAR2;
  zpn_file_set_rewind(&s);
  *set = std::move(s);
  return 0;
}

// Builds a set from names the caller already has. Several names must be exactly those the
// numbering produces from the first one, folder and extension included, or the call fails. A file
// that does not exist yet is accepted and adds nothing to total_size.
int16_t zpn_file_set_of(const std::vector<std::string>& names, ZpnFileSet* set) {
  if (names.empty() || names.front().empty() || !set) return ZPN_WRONG_PAR2;
  ZpnFileSet s;
  if (names.size() == 1) {
    s.numbered = false;
    s.base = names.front();
  } else {
    name_set(names.front().c_str(), &s);
  }
  s.count = static_cast<int>(names.size());
  for (int k = 0; k < s.count; ++k) {
    if (zpn_file_set_name(s, s.first_no + k) != names[static_cast<size_t>(k)])
      return ZPN_WRONG_PAR2;
    uint64_t size = 0;
    if (file_size(names[static_cast<size_t>(k)], &size)) s.total_size += size;
  }
  if (!names_fit(s)) return ZPN_WRONG_PAR2;
  zpn_file_set_rewind(&s);
  *set = std::move(s);
  return 0;
}

// Needs first_no, base and ext to be set already, since cur_name is built from them. The count and
// total size stay valid and are not touched.
void zpn_file_set_rewind(ZpnFileSet* set) {
  set->index = 0;
  set->cur_no = set->first_no;
  set->cur_name = zpn_file_set_name(*set, set->first_no);
  set->file_pos = 0;
  set->bytes_read = 0;
}

namespace {
void next_file(ZpnFileSet* set) {
  ++set->index;
  ++set->cur_no;
  set->file_pos = 0;
  // After the last file, cur_name keeps that file's name while index equals count, which is how
  // the readers recognise the end.
  if (set->index < set->count) set->cur_name = zpn_file_set_name(*set, set->cur_no);
}
}  // namespace

// Reads from one file per call: the file is opened, moved to file_pos and closed again, so no
// handle stays open between calls. A return of 0 with *got 0 means the end of the set. room must
// not be 0, because an empty read moves on to the next file. With a 4-byte header, a 50-byte file
// and enough room, the first call gives 46 bytes and 4 skipped.
int16_t zpn_file_set_read(ZpnFileSet* set, uint32_t header_bytes, uint8_t* buf, uint64_t room,
                          uint64_t* got, uint64_t* skipped) {
  *got = 0;
  if (skipped) *skipped = 0;
  while (set->index < set->count) {
    std::FILE* f = std::fopen(set->cur_name.c_str(), "rb");
    if (!f) return ZPN_OPEN_FILE;
    if (::fseeko(f, static_cast<off_t>(set->file_pos), SEEK_SET) != 0) {
      std::fclose(f);
      return ZPN_READ_STR;
    }
    // Every file of the set has its own header, which is left out of buf but counted in file_pos
    // and bytes_read. It must fit the 16 bytes of head, since reading fewer bytes than wanted is
    // taken as the end of the file.
    if (set->file_pos < header_bytes) {
      uint8_t head[16];
      const size_t want = header_bytes - set->file_pos;
      const size_t n = std::fread(head, 1, std::min(want, sizeof head), f);
      if (std::ferror(f)) {
        std::fclose(f);
        return ZPN_READ_STR;
      }
      set->file_pos += n;
      set->bytes_read += n;
      if (skipped) *skipped += n;
      if (n < want) {  // shorter than its header: nothing more in it
        std::fclose(f);
        next_file(set);
        continue;
      }
    }
    const size_t n = std::fread(buf, 1, room, f);
    const bool err = std::ferror(f) != 0;
    std::fclose(f);
    // The position has not moved past the failed data, so a repeated call starts at the same
    // place.
    if (err) return ZPN_READ_STR;
    if (n == 0) {
      next_file(set);
      continue;
    }
    set->file_pos += n;
    set->bytes_read += n;
    *got = n;
    return 0;
  }
  return 0;
}

// Leaves the set's position alone, so the later reads still pass over the header themselves. Bytes
// missing from a short file read as zero.
int16_t zpn_file_set_peek_header(const ZpnFileSet& set, uint8_t out[8], uint32_t* got) {
  std::memset(out, 0, 8);
  *got = 0;
  std::FILE* f = std::fopen(set.cur_name.c_str(), "rb");
  if (!f) return ZPN_OPEN_FILE;
  const size_t n = std::fread(out, 1, 8, f);
  const bool err = std::ferror(f) != 0;
  std::fclose(f);
  if (err) return ZPN_READ_STR;
  *got = static_cast<uint32_t>(n);
  return 0;
}

// ---- Streams -----------------------------------------------------------------

void zpn_streams_reset() {
  for (auto& s : g_streams.s) s.reset();
  g_streams.ahead = {};
  g_streams.open_count = 0;
  g_streams.new_buffer_bytes = kZpnNewBufferBytes;
  g_streams.fail_alloc_after = 0;
  g_streams.start_offset = {};
  for (int i = 0; i < kZpnMaxStreams; ++i) {
    g_streams.stream_fill[i] = 0;
    g_streams.stream_no_of_buf[i] = 0;
  }
}

namespace {

bool is_two_tdc_type(int fifo_type) { return fifo_type == 8 || fifo_type == 10; }

// The first module in use that fits the FIFO type; -1 none.
int stream_module(int fifo_type) {
  for (int m = 0; m < kZpnMaxModules; ++m) {
    if (g_zpn.used_zpn[m] != 1 || !g_zpn.zpn_priv[m]) continue;
    const _CountingPrivData& p = *g_zpn.zpn_priv[m];
    if (is_two_tdc_type(fifo_type) ? p.two_tdc_type != 0 : p.marker_capable != 0) return m;
  }
  return -1;
}

// The first three channels are a base of 3, or 13 with bit 17 set, plus a three-bit field each;
// the fourth is the low five bits plus 1. A value of 0x28005 gives 15, 13, 13 and 6. Without a
// module the value is 0, giving 3, 3, 3 and 1.
void set_special_channels(ZpnStream& s, int mod) {
  const CountingData* d = mod >= 0 ? g_zpn.zpndata[mod].get() : nullptr;
  const uint32_t v = d ? d->chan_spec_no : 0;
  const int base = (v & 0x20000) ? 13 : 3;
  s.special[0] = static_cast<int16_t>(base + ((v >> 14) & 7));
  s.special[1] = static_cast<int16_t>(base + ((v >> 11) & 7));
  s.special[2] = static_cast<int16_t>(base + ((v >> 8) & 7));
  s.special[3] = static_cast<int16_t>((v & 0x1F) + 1);
}

// Without the marker flag the caller's mask loses its marker bits: 0x3F becomes 0x3, or for the
// two-TDC types 0x1, or 0x21 with kStSpecial4.
void cut_read_mask(ZpnStream& s) {
  auto& i = s.info;
  if (is_two_tdc_type(i.fifo_type)) {
    if (!(i.stream_type & kStMarkers)) i.read_mask &= (i.stream_type & kStSpecial4) ? 0x21 : 0x1;
  } else if (!(i.stream_type & kStMarkers)) {
    i.read_mask &= 0x3;
  }
}

// Two-TDC settings of file and buffered streams.
void set_two_tdc(ZpnStream& s, int mod) {
  auto& i = s.info;
  s.clock_unit = 1e-15;
  s.raw = (i.stream_type & kStRaw) ? 1 : 0;
  s.fine = i.mt_clock < 82305 ? 1 : 0;
  s.dec = ZpnDecodeState{};
  if (s.raw) {
    if (i.fifo_type == 8) {
      s.dec.sub_period = kZpnRawSubPeriod17;
      s.dec.half_res = s.fine;
      // The fine clock doubles the number of sub-periods per overflow from 64 to 128, while the
      // overflow period below is the same for both.
      s.dec.mult = s.fine ? 128 * kZpnRawSubPeriod17 : 64 * kZpnRawSubPeriod17;
      s.ovfl_period = 0.0008192;
      if (i.stream_type & kStTdc1)
        s.dec.chan_offset = (i.stream_type & kStInputOpt) ? 2 : 0;
      else
        s.dec.chan_offset = (i.stream_type & kStInputOpt) ? 12 : 10;
    } else {
      s.dec.sub_period = kZpnRawSubPeriod20;
      s.dec.mult = 8 * kZpnRawSubPeriod20;
      s.ovfl_period = 8e-5;
    }
    s.range = s.dec.mult;
  } else {
    s.range = 1u << 24;
    // Unlike the raw formats with their fixed periods, this follows the clock: an mt_clock of
    // 100000 gives about 0.00168.
    s.ovfl_period = 16777216.0 * i.mt_clock * 1e-15;
  }
  set_special_channels(s, mod);
  cut_read_mask(s);
}

void set_other(ZpnStream& s) {
  auto& i = s.info;
  s.clock_unit = 1e-10;
  // The global raw mode overrides the stream's own flag.
  s.raw = g_zpn.fifo_raw_mode ? 1 : ((i.stream_type & kStRaw) ? 1 : 0);
  s.range = i.fifo_type == 2 ? (1u << 24) : i.fifo_type == 3 ? (1u << 17) : 4096u;
  // With an mt_clock of 500, type 2 gives 16777216 * 500 * 1e-10, about 0.839, and type 3 about
  // 0.00655.
  s.ovfl_period = double(s.range) * i.mt_clock * 1e-10;
  cut_read_mask(s);
}

// Header words of the first file (bit 0x1 set only).
int16_t read_header(ZpnStream& s) {
  auto& i = s.info;
  if (!(i.stream_type & kStHeader)) return 0;
  uint8_t h[8];
  uint32_t got = 0;
  const int16_t r = zpn_file_set_peek_header(s.files, h, &got);
  if (r < 0) return r;
  // An empty file is no error; the stream keeps the values set before the call.
  if (got == 0) return 0;
  const uint32_t w0 = le32(h), w1 = le32(h + 4);
  switch (i.fifo_type) {
    case 2:
    case 3:
      i.mt_clock = 500;
      // 0x1F4 is the clock value 500, expected together with the top bit. A word of 0x980001F4
      // passes and has 3 in bits 27 to 30, so 8 routing channels; any other pattern keeps the
      // default.
      if (i.fifo_type == 3 && (w0 & 0x80FFFFFF) == 0x800001F4)
        i.rout_chan = int16_t(1 << ((w0 >> 27) & 15));
      if (i.fifo_type == 2 && (w0 >> 16) == 500) i.rout_chan = int16_t(1 << ((w0 >> 8) & 15));
      break;
    case 8:
    case 10:
      i.stream_type = uint16_t((i.stream_type & ~0x700u) | ((w0 >> 16) & 0x700u));
      i.mt_clock = int32_t(w0 & 0xFFFFFF);
      i.rout_chan = 20;
      // Only a word with both top bits set marks the data as not raw.
      if ((w0 >> 30) != 3) i.stream_type |= kStRaw;
      // The second word counts as a start offset only if bits 17 to 24 are zero. If the file ends
      // before it, it reads as 0 and so does the offset.
      if ((i.stream_type & kStRaw) && (w1 & 0x1FE0000) == 0) {
        i.start_offset = w1 & 0x1FFFF;
        if (i.mt_clock >= 82305) i.start_offset >>= 1;
      }
      break;
    default: {
      i.stream_type &= uint16_t(~0x700u);
      const uint32_t clk = w0 & 0xFFFFFF;
      // The word is accepted as a header only with its top bit set and a clock from 51 to 49999.
      // Otherwise the header flag is cleared, so that header_words becomes 0 and the word is read
      // as data.
      if ((w0 & 0x80000000u) && clk > 50 && clk < 50000) {
        i.stream_type = uint16_t(i.stream_type | ((w0 >> 16) & 0x700u));
        i.mt_clock = int32_t(clk);
        i.rout_chan = int16_t(1 << ((w0 >> 27) & 15));
      } else {
        i.stream_type &= uint16_t(~kStHeader);
      }
    }
  }
  return 0;
}

void sync_file_fields(ZpnStream& s) {
  auto& i = s.info;
  // At the end of the set index equals count, so the record keeps showing the last file.
  i.file_index = int16_t(s.files.index < s.files.count ? s.files.index : s.files.count - 1);
  i.cur_no = int16_t(s.files.cur_no);
  zpn_set_name(s, kZpnCurFileName, s.files.cur_name);
}

void rewind_file_stream(ZpnStream& s) {
  s.reader.drop();
  zpn_file_set_rewind(&s.files);
  auto& i = s.info;
  i.processed = i.file_pos = 0;
  i.gap_count = 0;
  i.invalid_count = i.photon_count = 0;
  for (auto& c : i.marker_count) c = 0;
  s.rfill = s.rpos = s.rbuf_file_off = 0;
  if (ZpnAheadCursor* c = zpn_ahead_cursor(s)) *c = ZpnAheadCursor{};
  s.stop_active = 0;
  s.start_n = s.start_m = s.stop_n = s.stop_m = 0;
  // The decoder mixes progress with settings. Progress starts afresh, but these four settings come
  // from the stream's constants, which a rewind does not compute again.
  const ZpnDecodeState keep = s.dec;
  s.dec = ZpnDecodeState{};
  s.dec.chan_offset = keep.chan_offset;
  s.dec.mult = keep.mult;
  s.dec.sub_period = keep.sub_period;
  s.dec.half_res = keep.half_res;
  sync_file_fields(s);
}

int free_slot() {
  for (int h = 0; h < kZpnMaxStreams; ++h)
    if (!g_streams.s[h]) return h;
  return -1;
}

}  // namespace

void zpn_stream_set_constants(ZpnStream& s) {
  if (is_two_tdc_type(s.info.fifo_type))
    set_two_tdc(s, s.module);
  else
    set_other(s);
}

// Returns the handle, or a negative code. A failed file lookup is reported only after the check
// for a full table, and a matching open stream is found before either, so reopening works even
// with a full table.
int16_t ZPN_init_phot_stream(int16_t fifo_type, const char* file_name, int16_t files_to_use,
                             int16_t stream_type, int16_t read_mask) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  const int mod = (fifo_type >= 2 && fifo_type <= 10) ? stream_module(fifo_type) : -1;
  if (mod < 0) return ZPN_WRONG_PAR1;
  if (!file_name || !file_name[0]) return ZPN_WRONG_PAR2;
  const uint16_t type = uint16_t(stream_type) & uint16_t(~kStBuffered);

  ZpnFileSet set;
  const int16_t fr = zpn_file_set_open(file_name, files_to_use, &set);

  // The same set opened again with the same arguments: rewound.
  if (fr == 0) {
    for (int h = 0; h < kZpnMaxStreams; ++h) {
      ZpnStream* o = g_streams.s[h].get();
      if (!o || o->buffered || o->info.fifo_type != fifo_type) continue;
      // Only the header flag and the read mask are compared; other type flags of the new call are
      // ignored. The total size is compared below, so a set that has grown gets a stream of its
      // own. Reusing a stream does not raise open_count, so one close ends it for both openers.
      if ((o->open_stream_type & kStHeader) != (type & kStHeader) || o->open_read_mask != read_mask)
        continue;
      if (o->files.base != set.base || o->files.ext != set.ext ||
          o->files.first_no != set.first_no || o->files.count != set.count ||
          o->files.total_size != set.total_size)
        continue;
      rewind_file_stream(*o);
      return int16_t(h);
    }
  }
  if (g_streams.open_count >= kZpnMaxStreams) return kZpnStreamsFull;
  if (fr < 0) return fr;
  const int h = free_slot();
  if (h < 0) return kZpnStreamsFull;

  std::unique_ptr<ZpnStream> s(new (std::nothrow) ZpnStream);
  if (!s) return ZPN_MEM_ALLOC;
  s->rbuf = zpn_big<uint8_t>(kZpnReadBufBytes);
  if (!s->rbuf) return ZPN_MEM_ALLOC;
  s->reader.start(kZpnReadBufBytes, zpn_record_bytes(fifo_type), true);
  s->ahead.reset(new (std::nothrow) _CountingPhoton[kZpnAheadPhotons]);
  if (!s->ahead) return ZPN_MEM_ALLOC;
  s->module = mod;
  s->open_stream_type = int16_t(type);
  s->open_read_mask = read_mask;
  auto& i = s->info;
  i.fifo_type = fifo_type;
  i.read_mask = read_mask;
  i.stream_type = type;
  i.rout_chan = 16;
  s->files = std::move(set);
  i.no_of_files = int16_t(s->files.count);
  i.first_file_no = int16_t(s->files.first_no);
  i.total_size = s->files.total_size;
  zpn_set_name(*s, kZpnBaseName, s->files.base);
  // The TDC named in the file name.
  const std::string& stem = s->files.base;
  // One character more than the mark is searched, because the base of a numbered set ends in an
  // underscore: "run_1-8_" has the tail "_1-8_". The mark in the name overrides the caller's TDC
  // flags.
  const std::string tail5 = stem.size() > 5 ? stem.substr(stem.size() - 5) : stem;
  const std::string tail6 = stem.size() > 6 ? stem.substr(stem.size() - 6) : stem;
  if (tail5.find("_1-8") != std::string::npos)
    i.stream_type = uint16_t((i.stream_type | kStTdc1) & ~kStTdc2);
  else if (tail6.find("_9-16") != std::string::npos)
    i.stream_type = uint16_t((i.stream_type | kStTdc2) & ~kStTdc1);
  if (is_two_tdc_type(fifo_type)) {
    i.rout_chan = 20;
    i.stream_type |= kStTwoTdc;
  } else if (fifo_type == 2) {
    i.rout_chan = 256;
  }
  rewind_file_stream(*s);
  const int16_t hr = read_header(*s);
  if (hr < 0) return hr;
  // The header may have replaced type bits, so the caller's marker flag is set again, before the
  // constants use it to cut the read mask.
  if (type & kStMarkers) i.stream_type |= kStMarkers;
  zpn_stream_set_constants(*s);
  // Decided after the header was read, which can clear the flag or set the offset. For type 8 the
  // second word counts as header only with a nonzero offset.
  if (!(i.stream_type & kStHeader))
    s->header_words = 0;
  else if (fifo_type == 10 || (fifo_type == 8 && i.start_offset != 0))
    s->header_words = 2;
  else
    s->header_words = 1;
  s->handle = int16_t(h);
  g_streams.ahead[size_t(h)] = ZpnAheadCursor{};
  // The record enters the table only when complete; the earlier failures free it and leave the
  // table and open_count unchanged.
  g_streams.s[h] = std::move(s);
  ++g_streams.open_count;
  return int16_t(h);
}

int16_t ZPN_close_phot_stream(int16_t handle) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  {
    // Waits for a call in progress on a buffered stream.
    std::lock_guard<std::mutex> hold(s->lock);
  }
  g_streams.ahead[size_t(handle)] = ZpnAheadCursor{};
  // The lock is already released here, because the mutex is part of the stream being destroyed. No
  // new call on this handle may start meanwhile.
  g_streams.s[handle].reset();
  --g_streams.open_count;
  g_streams.stream_fill[handle] = 0;
  g_streams.stream_no_of_buf[handle] = 0;
  return 0;
}

int16_t ZPN_LV_get_phot_stream_info(int16_t handle, _CountingStreamInfoLV* info) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  ZpnStream* s = zpn_stream_of(handle);
  if (!s) return ZPN_WRONG_PAR1;
  if (!info) return ZPN_WRONG_PAR2;
  _CountingStreamInfo i;
  // The record is copied under the lock, so its fields belong together; the slower copying to the
  // caller's structure runs without it.
  if (s->buffered) {
    std::lock_guard<std::mutex> hold(s->lock);
    zpn_stream_record(*s, &i);
  } else {
    zpn_stream_record(*s, &i);
  }
  info->fifo_type = i.fifo_type;
  info->stream_type = i.stream_type;
  info->mt_clock = i.mt_clock;
  info->rout_chan = i.rout_chan;
  info->read_mask = i.read_mask;
  info->no_of_files = i.no_of_files;
  info->file_index = i.file_index;
  info->first_file_no = i.first_file_no;
  info->cur_no = i.cur_no;
  info->gap_count = i.gap_count;
  info->total_size = i.total_size;
  info->processed = i.processed;
  info->file_pos = i.file_pos;
  info->invalid_count = i.invalid_count;
  info->photon_count = i.photon_count;
  for (int k = 0; k < 4; ++k) info->marker_count[k] = i.marker_count[k];
  info->start_offset = i.start_offset;
  info->no_of_buf = i.no_of_buf;
  info->read_buf_count = i.read_buf_count;
  info->buf_pos = i.buf_pos;
  info->start_or_mask = i.start_or_mask;
  info->start_and_mask = i.start_and_mask;
  info->stop_or_mask = i.stop_or_mask;
  info->stop_and_mask = i.stop_and_mask;
  info->start_found = i.start_found;
  info->stop_found = i.stop_found;
  info->start_time = i.start_time;
  info->stop_time = i.stop_time;
  info->stream_time = i.stream_time;
  info->start_seen = i.start_seen;
  info->stop_seen = i.stop_seen;
  // Both names are copied even if the first copy fails, and the first error is the one returned.
  const int r1 = CopyCStringToLVString(info->base_name, i.base_name);
  const int r2 = CopyCStringToLVString(info->cur_file_name, i.cur_file_name);
  return int16_t(r1 ? r1 : r2);
}

// The arguments are narrowed to 16 bits, so callers must keep them within that range.
int16_t ZPNstd_init_phot_stream(int32_t fifo_type, const char* file_name, int32_t files_to_use,
                                int32_t stream_type, int32_t read_mask) {
  return ZPN_init_phot_stream(int16_t(fifo_type), file_name, int16_t(files_to_use),
                              int16_t(stream_type), int16_t(read_mask));
}
int16_t ZPNstd_close_phot_stream(int32_t handle) { return ZPN_close_phot_stream(int16_t(handle)); }
int16_t ZPNstd_get_phot_stream_info(int32_t handle, _CountingStreamInfo* info) {
  return ZPN_get_phot_stream_info(int16_t(handle), info);
}

}  // namespace qv
