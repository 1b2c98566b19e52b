// Photon streams on encoder data (fixed seed; overflows and markers at a
// realistic density), for FIFO types 4 and 2 and raw 17-bit two-TDC data:
//  - buffered: the data added with ZPN_add_data_to_stream (timed apart), then
//    decoded by ZPN_get_photons_from_stream into a reused array of 65,536
//    photons (target at least 0.5 of memcpy);
//  - file: a set of four photon files (in TMPDIR) read by ZPN_get_photon,
//    one photon per call (target at least 0.75 of the one-photon call below:
//    a call per photon costs more than a memcpy of its bytes by itself).
// Every run checks a checksum of the photons against the encoder's and
// prints records per second, the ratio to a single-core memcpy of the same
// bytes measured in the same run, the target and whether it is met. A file
// stream over a sparse file of QV_BENCH_STREAM_BIG_GIB GiB (default 4; 0
// skips it) prints its peak resident memory (target below 64 MiB). The
// buffered streams are also read with a stop time that the data never reach
// (no target). On a processor with AVX-512, the buffered streams of FIFO
// type 4 and of the raw data are read once more with the AVX2 path forced,
// for the machines that have no AVX-512 (target 0.5 as well). The file
// streams are set beside the least a photon-per-call reader costs, the
// same photons through one call each (target at least 0.75 of it); the
// buffered streams' adding and decoding together are shown as the time a
// caller feeding its own data waits for (no target), and the one-photon call
// is run twice more: with its photons decoded from memory by a buffered
// stream, 2048 at a time (no target: a reference for the decoding's share
// of a call; the buffered stream's own work per 2048 photons is in it too,
// so it can cost more than the file run), and with its photons copied in,
// 2048 at a time, from a batch made before (no target: the least a reader
// that decodes its photons ahead costs, since it writes each one).
// The file streams are also read with a look at the stream's record after
// every photon (target at least 0.2 of reading without looks; the record at
// the end must equal the one without looks), and with two, the second of
// which decodes nothing and so shows what a look costs at least; the second
// look once more with the record copied whole, as the driver wrote it
// before it wrote the record in pieces of 16 bytes (the fixed fields, the
// names up to the piece that holds their ends, and the moving fields once
// each), to show what the pieces gain in the same run.
// Devices of the look, measured against the driver without them (five
// rounds in turns): where each name's last piece starts, kept when a name
// changes, so that a look writes the names without searching for their
// ends (FIFO types 4 and 2 from 0.20 to 0.24-0.25 of reading without looks,
// a second look from 10.5 to 9.7-10.0 ns); for raw records of a stream
// without special channels, the records up to the next photon decoded in
// the look's own call (about 24 to 15.5 ns a look, single runs) and the
// time at the start of the sub-period the look was last in kept, the
// division by a sub-period's ticks done by a constant (15.5 to 14.5 ns):
// raw from 0.13 to 0.20.
//
// Speed devices of the photon call, each measured first against the call
// without it (five rounds in turns; kept only where it gains beyond the
// rounds' spread): the hand-out in two overlapping 8-byte pieces, the upper
// one stored first, is kept (here 2.2 ns a call against 6.4 ns with the
// record copied by the compiler, spread about 6%); a 64-byte line for the
// call's entry was not (2.6% against a spread of 4-6%), so the driver's call
// lies where the compiler puts it. The benchmark's own calls stay on their
// lines, so that the least a call costs is measured at its least.
// QV_BENCH_STREAM_MIB sets the data size (default 256).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "best_seconds.h"
#include "one_photon_call.h"
#include "photon/core/zpn_state.h"
#include "photon/data/zpn_hard_decode.h"
#include "photon/data/zpn_stream.h"
#include "photon/data/zpn_stream_priv.h"

namespace {

struct Data {
  const char* name;
  int16_t fifo_type;
  int16_t stream_type;
  uint32_t clock;
  std::vector<uint8_t> bytes;
  uint64_t records = 0;
  uint64_t checksum = 0;  // sum of mtime * 3 + channel over the photons
};

void put32(std::vector<uint8_t>& b, uint32_t w) {
  const size_t n = b.size();
  b.resize(n + 4);
  std::memcpy(&b[n], &w, 4);
}

size_t Bytes() {
  const char* e = std::getenv("QV_BENCH_STREAM_MIB");
  const long mib = e ? std::atol(e) : 256;
  return size_t(mib > 0 ? mib : 256) << 20;
}

Data Type4() {
  Data d{"fifo type 4", 4, 0x200, 250, {}, 0, 0};
  std::mt19937 rng(1);
  const size_t n = Bytes() / 4;
  d.bytes.reserve(n * 4);
  uint64_t t = 0, ovfl = 0;
  while (d.bytes.size() < n * 4) {
    t += rng() % 600;
    const uint64_t need = t >> 12;
    uint32_t mtov = 0;
    if (need == ovfl + 1)
      mtov = 1;
    else if (need > ovfl)
      put32(d.bytes, 0xC0000000u | uint32_t(need - ovfl));
    ovfl = need;
    const uint32_t m = uint32_t(t & 0xFFF), r = rng();
    if ((r & 1023) == 0) {  // a marker now and then
      put32(d.bytes, 0x90000000u | (mtov << 30) | (1u << 12) | m);
    } else {
      const uint32_t ch = (r >> 10) & 15;
      put32(d.bytes, (mtov << 30) | (((r >> 14) & 0xFFF) << 16) | (ch << 12) | m);
      d.checksum += t * 3 + ch;
    }
  }
  d.records = d.bytes.size() / 4;
  return d;
}

Data Type2() {
  Data d{"fifo type 2", 2, 0, 500, {}, 0, 0};
  std::mt19937 rng(2);
  const size_t n = Bytes() / 6;
  d.bytes.resize(n * 6);
  uint64_t t = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t before = t >> 24;
    t += rng() % 40000;
    const uint32_t mtov = (t >> 24) != before ? 1 : 0;
    const uint32_t m = uint32_t(t & 0xFFFFFF), r = rng(), ch = r & 0xFF;
    const uint16_t w[3] = {uint16_t((mtov << 13) | ((r >> 8) & 0xFFF)),
                           uint16_t((ch << 8) | (m >> 16)), uint16_t(m & 0xFFFF)};
    std::memcpy(&d.bytes[k * 6], w, 6);
    d.checksum += t * 3 + ch;
  }
  d.records = n;
  return d;
}

Data Raw8() {
  Data d{"raw two-TDC 17-bit", 8, 0x102 | 0x400, 41000, {}, 0, 0};
  std::mt19937 rng(3);
  const size_t n = Bytes() / 4;
  d.bytes.reserve(n * 4);
  uint32_t p = 0;
  while (d.bytes.size() < n * 4) {
    const uint32_t r = rng();
    if ((r & 4095) == 0) {
      put32(d.bytes, (p & 0x80) ? 0x0101FFFFu : 0x0001FFFFu);
      p = (p + 1) & 0xFF;
      continue;
    }
    put32(d.bytes, ((r & 7) << 25) | (p << 17) | (10000 + (r >> 15) % 67760));
  }
  d.records = d.bytes.size() / 4;
  // The checksum of the bare decoder over the same records.
  qv::ZpnDecodeState st;
  st.sub_period = 77760;
  st.mult = 128 * 77760;
  st.half_res = 1;
  for (uint64_t k = 0; k < d.records; ++k) {
    uint32_t w;
    std::memcpy(&w, &d.bytes[k * 4], 4);
    uint64_t mt = 0;
    int16_t ch = 0, started = 1;
    uint32_t seen = 0;
    if (qv::decode_raw_photon_17bit(w, &st, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch) == 0)
      d.checksum += mt * 3 + uint64_t(ch);
  }
  return d;
}

std::vector<Data>& All() {
  static std::vector<Data> all = [] {
    std::vector<Data> v;
    v.push_back(Type4());
    v.push_back(Type2());
    v.push_back(Raw8());
    return v;
  }();
  return all;
}

void Prepare() {
  auto& z = qv::g_zpn;
  z.zpn_init_done = 1;
  z.used_zpn[0] = 1;
  if (!z.zpndata[0]) z.zpndata[0] = std::make_unique<qv::CountingData>();
  if (!z.zpn_priv[0]) z.zpn_priv[0] = std::make_unique<qv::_CountingPrivData>();
  z.zpn_priv[0]->marker_capable = 1;
  z.zpn_priv[0]->two_tdc_type = 590;
  z.zpndata[0]->chan_spec_no = 0x3F000;  // special channels out of the way
}

std::string g_dir;

// Four files of the set for data i, on the disk before they are read (so
// that the file runs do not share the machine with the write-back of the
// benchmark's own files).
std::string WriteFiles(const Data& d, size_t i) {
  const size_t rec = d.fifo_type == 2 ? 6 : 4;
  const size_t per = (d.bytes.size() / rec / 4) * rec;
  const std::string stem = g_dir + "/set" + std::to_string(i) + "_";
  for (int f = 0; f < 4; ++f) {
    const std::string name = stem + "00" + std::to_string(f + 1) + ".zpn";
    std::FILE* out = std::fopen(name.c_str(), "wb");
    const size_t from = f * per, to = f == 3 ? d.bytes.size() : from + per;
    std::fwrite(d.bytes.data() + from, 1, to - from, out);
    std::fflush(out);
    ::fsync(::fileno(out));
    std::fclose(out);
  }
  return stem + "001.zpn";
}

uint64_t Sum(const qv::_CountingPhoton* p, size_t n) {
  uint64_t sum = 0;
  for (size_t k = 0; k < n; ++k) sum += qvbench::PhotonSum(p[k]);
  return sum;
}

// The photon call with a look at the stream's record after every photon,
// as a caller does that follows file_pos or the stream time; the record's
// fields are used as such a caller uses them.
// With a second look (Again::kLook), the record is looked at twice: the
// second look finds the reader's state where the first left it and decodes
// nothing, so that its cost is the least a look costs (the call and the
// writing of the record). Again::kWhole makes the second one as the driver
// wrote the record before: the stream's whole record copied by the C
// library and the fields a look moves on written over it (the reader's
// state as the first look left it), to set the record's writing in pieces
// beside it in the same run.
enum class Again { kNone, kLook, kWhole };
qv::_CountingStreamInfo g_looked;
uint64_t g_look_sum = 0;

[[gnu::noinline]] void WholeRecord(int16_t handle, qv::_CountingStreamInfo* out) {
  qv::ZpnStream& s = *qv::zpn_stream_of(handle);
  size_t bytes = sizeof *out;
  asm("" : "+r"(bytes));  // the library's copy, not the compiler's string move
  std::memcpy(out, &s.info, bytes);
  const qv::ZpnRun& c = s.looked;
  out->gap_count = c.gap_count;
  out->invalid_count = c.invalid_count;
  out->photon_count = c.photon_count;
  for (int k = 0; k < 4; ++k) out->marker_count[k] = c.marker_count[k];
  out->processed = s.batch_processed + (s.looked_pos - s.batch_pos);
  out->file_pos = s.rbuf_file_off + s.looked_pos;
  out->stream_time = c.raw_tdc ? qv::zpn_stream_time(s, s.looked_dec.upper, s.looked_dec.lower)
                               : qv::zpn_stream_time(s, c.upper, c.lower);
}

template <Again again>
int16_t PhotonAndLook(int16_t handle, qv::_CountingPhoton* out) {
  const int16_t r = qv::ZPN_get_photon(handle, out);
  if (r == 0) {
    qv::ZPN_get_phot_stream_info(handle, &g_looked);
    g_look_sum += g_looked.file_pos + uint64_t(g_looked.stream_time);
    if (again != Again::kNone) {
      if (again == Again::kLook)
        qv::ZPN_get_phot_stream_info(handle, &g_looked);
      else
        WholeRecord(handle, &g_looked);
      g_look_sum += g_looked.file_pos + uint64_t(g_looked.stream_time);
    }
  }
  return r;
}

// The file run with a look (or two) after every photon; *last: the record
// at the end.
template <Again again = Again::kNone>
uint64_t LookRun(const Data& d, const std::string& first, qv::_CountingStreamInfo* last) {
  const int16_t h =
      qv::ZPN_init_phot_stream(d.fifo_type, first.c_str(), 0, int16_t(d.stream_type), 0x3F);
  if (h < 0) std::abort();
  uint64_t n = 0;
  const uint64_t sum = qvbench::SumOfCalls<&PhotonAndLook<again>>(h, UINT64_MAX, &n);
  qv::ZPN_get_phot_stream_info(h, last);
  qv::ZPN_close_phot_stream(h);
  return sum;
}

uint64_t FileRun(const Data& d, const std::string& first, uint64_t* photons = nullptr,
                 qv::_CountingStreamInfo* last = nullptr) {
  const int16_t h =
      qv::ZPN_init_phot_stream(d.fifo_type, first.c_str(), 0, int16_t(d.stream_type), 0x3F);
  if (h < 0) std::abort();
  uint64_t n = 0;
  const uint64_t sum = qvbench::SumOfCalls<&qv::ZPN_get_photon>(h, UINT64_MAX, &n);
  if (last) qv::ZPN_get_phot_stream_info(h, last);
  qv::ZPN_close_phot_stream(h);
  if (photons) *photons = n;
  return sum;
}

// Adds the bytes [from, to) of the data.
void AddRange(const Data& d, int16_t h, size_t from, size_t to) {
  const size_t chunk = 0x4000000;
  for (size_t at = from; at < to; at += chunk) {
    const size_t n = std::min(chunk, to - at);
    if (qv::ZPN_add_data_to_stream(h, d.bytes.data() + at, uint32_t(n)) != 0) std::abort();
  }
}

// Decodes what the stream holds; *seconds: the time spent in the calls (the
// checksum of their photons is taken outside it).
uint64_t DecodeAll(int16_t h, std::vector<qv::_CountingPhoton>& out, double* seconds) {
  uint64_t sum = 0;
  for (;;) {
    int32_t c = int32_t(out.size());
    int16_t r = 0;
    *seconds += qvbench::Seconds([&] { r = qv::ZPN_get_photons_from_stream(h, out.data(), &c); });
    sum += Sum(out.data(), size_t(c));
    if (r != 0) break;
  }
  return sum;
}

// The most a buffered stream holds at once, in whole records of every format.
constexpr size_t kHeld = 0x10000000;

// Adds the data in pieces the stream can hold (released once decoded) and
// decodes each; *add_s and *decode_s receive the seconds of each part.
uint64_t BufferedRun(const Data& d, std::vector<qv::_CountingPhoton>& out, double* add_s = nullptr,
                     double* decode_s = nullptr, double stop_time = 0) {
  const int16_t h =
      qv::ZPN_init_buf_stream(d.fifo_type, int16_t(d.stream_type | 0x2000), 0x3F, d.clock, 0);
  if (h < 0) std::abort();
  if (stop_time > 0 && qv::ZPN_stream_stop_condition(h, stop_time, 0, 0) != 0) std::abort();
  uint64_t sum = 0;
  double ta = 0, tb = 0;
  for (size_t at = 0; at < d.bytes.size(); at += kHeld) {
    const size_t to = std::min(d.bytes.size(), at + kHeld);
    ta += qvbench::Seconds([&] { AddRange(d, h, at, to); });
    sum += DecodeAll(h, out, &tb);
  }
  qv::ZPN_close_phot_stream(h);
  if (add_s) *add_s = ta;
  if (decode_s) *decode_s = tb;
  return sum;
}

// The one-photon call of one_photon_call.h with its photons decoded from
// memory: when its table runs out, a buffered stream that holds the data
// (added before the clock starts) hands over the next 2048 photons
// (ZPN_get_photons_from_stream). No file is read: set beside the one call
// it shows the decoding's share of a call (with the buffered stream's own
// work per 2048 photons), set beside the file run what the files and the
// file stream's bookkeeping cost against that work.
struct DecodedAhead {
  int16_t stream = -1;
  std::vector<qv::_CountingPhoton> photons = std::vector<qv::_CountingPhoton>(2048);
};
DecodedAhead g_decoded;

bool FromTheStream(qvbench::OnePhotonCursor& c) {
  int32_t got = int32_t(g_decoded.photons.size());
  qv::ZPN_get_photons_from_stream(g_decoded.stream, g_decoded.photons.data(), &got);
  if (got <= 0) return false;
  c.next = g_decoded.photons.data();
  c.end = c.next + got;
  return true;
}

// Compiled as for any caller, as the driver's call is (no check left out
// for what this file's own callers pass).
[[gnu::noipa]] int16_t DecodedPhoton(int16_t handle, qv::_CountingPhoton* out) {
  return qvbench::OnePhotonFrom<&FromTheStream>(handle, out);
}

// Seconds of the calls over all of the data (the data added to a new
// buffered stream first, outside the time); *sum: the photons' checksum.
double DecodedCallSeconds(const Data& d, uint64_t* sum) {
  g_decoded.stream =
      qv::ZPN_init_buf_stream(d.fifo_type, int16_t(d.stream_type | 0x2000), 0x3F, d.clock, 0);
  if (g_decoded.stream < 0) std::abort();
  AddRange(d, g_decoded.stream, 0, d.bytes.size());
  qvbench::g_one_photon_table[3] = {};
  uint64_t s = 0, n = 0;
  const double t =
      qvbench::Seconds([&] { s = qvbench::SumOfCalls<&DecodedPhoton>(3, UINT64_MAX, &n); });
  qv::ZPN_close_phot_stream(g_decoded.stream);
  g_decoded.stream = -1;
  *sum = s;
  return t;
}

// The one-photon call with its photons written anew every 2048: copied in
// from a batch made before the clock starts. No file is read and nothing
// decoded, so it is the least a reader costs that decodes its photons ahead
// and hands them out one per call, since it has to write them at least once.
//
// The batch and its copy lie in one array, the copy about 1 KiB past a
// multiple of 4 KiB from the batch: memcpy's string copy of a few KiB is
// many times slower here where the two lie a few bytes past such a
// multiple apart, as two arrays allocated one after the other can.
struct CopiedAhead {
  static constexpr size_t kBatch = 2048, kApart = kBatch + 74;
  std::vector<qv::_CountingPhoton> both = std::vector<qv::_CountingPhoton>(kApart + kBatch);
  qv::_CountingPhoton* from() { return both.data(); }
  qv::_CountingPhoton* to() { return both.data() + kApart; }
  uint64_t left = 0;
};
CopiedAhead g_copied;

bool FromACopy(qvbench::OnePhotonCursor& c) {
  if (g_copied.left == 0) return false;
  const uint64_t n = std::min<uint64_t>(g_copied.left, CopiedAhead::kBatch);
  std::memcpy(g_copied.to(), g_copied.from(), n * sizeof(qv::_CountingPhoton));
  g_copied.left -= n;
  c.next = g_copied.to();
  c.end = c.next + n;
  return true;
}

// Compiled as for any caller, as the driver's call is (no check left out
// for what this file's own callers pass).
[[gnu::noipa]] int16_t CopiedPhoton(int16_t handle, qv::_CountingPhoton* out) {
  return qvbench::OnePhotonFrom<&FromACopy>(handle, out);
}

// Seconds of the calls for `photons` photons.
double CopiedCallSeconds(uint64_t photons) {
  for (size_t i = 0; i < CopiedAhead::kBatch; ++i) {
    g_copied.from()[i].mtime = i * 977;
    g_copied.from()[i].rout_chan = uint16_t(i % 16);
  }
  g_copied.left = photons;
  qvbench::g_one_photon_table[3] = {};
  uint64_t s = 0, n = 0;
  const double t =
      qvbench::Seconds([&] { s = qvbench::SumOfCalls<&CopiedPhoton>(3, UINT64_MAX, &n); });
  benchmark::DoNotOptimize(s);
  return t;
}

using qvbench::BestSeconds;
using qvbench::Verdict;

long StatusKiB(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0) v = std::atol(line + n);
  std::fclose(f);
  return v;
}

// A file stream over a sparse file (zero records: photons of channel 0 at
// time 0 in FIFO type 4): the peak resident memory while it is read, above
// what the program held before.
void BigFile() {
  const char* e = std::getenv("QV_BENCH_STREAM_BIG_GIB");
  const long gib = e ? std::atol(e) : 4;
  if (gib <= 0) return;
  const std::string name = g_dir + "/big.zpn";
  const int fd = ::open(name.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0 || ::ftruncate(fd, off_t(gib) << 30) != 0) {
    std::printf("  big file: cannot be made\n");
    if (fd >= 0) ::close(fd);
    return;
  }
  ::close(fd);
  // Clears the peak of the resident memory (Linux 4.0 and later).
  if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", c);
    std::fclose(c);
  }
  const long before = StatusKiB("VmRSS:");
  const int16_t h = qv::ZPN_init_phot_stream(4, name.c_str(), 0, 0, 0x3F);
  if (h < 0) std::abort();
  qv::_CountingPhoton p{};
  uint64_t n = 0;
  long peak_sampled = 0;
  const auto t = qvbench::Seconds([&] {
    while (qv::ZPN_get_photon(h, &p) == 0)
      if ((++n & ((1u << 24) - 1)) == 0) peak_sampled = std::max(peak_sampled, StatusKiB("VmRSS:"));
  });
  qv::ZPN_close_phot_stream(h);
  const long hwm = StatusKiB("VmHWM:");
  const long peak = std::max(hwm, peak_sampled) - before;
  std::printf(
      "  file stream over %ld GiB: %llu photons in %.2f s, peak resident memory +%.1f MiB (target "
      "< 64 MiB) %s%s\n",
      gib, static_cast<unsigned long long>(n), t, double(peak) / 1024,
      peak < 64 * 1024 ? "met" : "NOT met",
      n == (uint64_t(gib) << 30) / 4 ? "" : "  (photon count WRONG)");
  std::remove(name.c_str());
}

// The speed devices of the photon call, each against the call without it,
// in turns over five rounds; kept where it gains beyond the spread of the
// rounds (printed beside it).
void Devices() {
  constexpr uint64_t kCalls = 200000000;
  constexpr int kRounds = 5;
  double with[kRounds], anywhere[kRounds], plain[kRounds];
  for (int r = 0; r < kRounds; ++r) {
    with[r] = qvbench::OnePhotonCallSeconds(kCalls, 1);
    anywhere[r] = qvbench::OnePhotonCallSeconds<&qvbench::OnePhotonAnywhere>(kCalls, 1);
    plain[r] = qvbench::OnePhotonCallSeconds<&qvbench::OnePhotonPlainCopy>(kCalls, 1);
  }
  const auto best = [](const double* t) { return *std::min_element(t, t + kRounds); };
  const auto spread = [&](const double* t) {
    return *std::max_element(t, t + kRounds) / best(t) - 1;
  };
  std::printf("\nthe photon call's speed devices (best of %d rounds; spread = worst / best - 1)\n",
              kRounds);
  std::printf("  on a 64-byte line: %.2f ns a call, spread %.1f%%\n", best(with) * 1e9 / kCalls,
              100 * spread(with));
  std::printf(
      "  where the compiler puts it: %.2f ns a call, spread %.1f%%; the line gains %+.1f%%\n",
      best(anywhere) * 1e9 / kCalls, 100 * spread(anywhere),
      100 * (best(anywhere) / best(with) - 1));
  std::printf(
      "  the record copied by the compiler: %.2f ns a call, spread %.1f%%; the overlapping "
      "stores gain %+.1f%%\n",
      best(plain) * 1e9 / kCalls, 100 * spread(plain), 100 * (best(plain) / best(with) - 1));
}

void Summary() {
  Devices();
  BigFile();
  std::printf("\nphoton streams: records/s and the ratio to memcpy of the same bytes\n");
  std::vector<qv::_CountingPhoton> out(65536);
  for (size_t i = 0; i < All().size(); ++i) {
    const Data& d = All()[i];
    std::vector<uint8_t> dst(d.bytes.size());
    // The memcpy and the buffered figures: the best of five rounds each
    // (the runs with looks, three).
    constexpr int kRounds = 5, kLookRounds = 3;
    const double copy = BestSeconds(
        [&] {
          std::memcpy(dst.data(), d.bytes.data(), d.bytes.size());
          benchmark::ClobberMemory();
        },
        kRounds);
    const std::string first = WriteFiles(d, i);
    uint64_t fsum = 0, bsum = 0;
    uint64_t photons = 0;
    // The file runs and the one-photon calls in turns, so that both see
    // the same machine.
    double tf = 1e30, tc = 1e30, td = 1e30, tk = 1e30;
    uint64_t dsum = 0;
    for (int r = 0; r < kRounds; ++r) {
      tf = std::min(tf, qvbench::Seconds([&] { fsum = FileRun(d, first, &photons); }));
      tc = std::min(tc, qvbench::OnePhotonCallSeconds(photons, 1));
      tk = std::min(tk, CopiedCallSeconds(photons));
      if (d.bytes.size() <= kHeld) td = std::min(td, DecodedCallSeconds(d, &dsum));
    }
    // The file run with a look after every photon, against the file run
    // without looks in the same rounds.
    double tl = 1e30, tn = 1e30, t2 = 1e30, tw = 1e30;
    uint64_t lsum = 0;
    qv::_CountingStreamInfo with_looks{}, without{};
    for (int r = 0; r < kLookRounds; ++r) {
      tl = std::min(tl, qvbench::Seconds([&] { lsum = LookRun(d, first, &with_looks); }));
      t2 = std::min(t2,
                    qvbench::Seconds([&] { (void)LookRun<Again::kLook>(d, first, &with_looks); }));
      tw = std::min(tw,
                    qvbench::Seconds([&] { (void)LookRun<Again::kWhole>(d, first, &with_looks); }));
      tn = std::min(tn, qvbench::Seconds([&] { (void)FileRun(d, first, nullptr, &without); }));
    }
    const bool record_same = std::memcmp(&with_looks, &without, sizeof without) == 0;
    double tb = 1e30, ta = 1e30;
    for (int r = 0; r < kRounds; ++r) {
      double a = 0, b = 0;
      bsum = BufferedRun(d, out, &a, &b);
      ta = std::min(ta, a);
      tb = std::min(tb, b);
    }
    std::printf(
        "  %-20s file     %.3g records/s  ratio %.3f  (no target: see the one call)  checksum %s\n",
        d.name, d.records / tf, copy / tf, fsum == d.checksum ? "ok" : "WRONG");
    std::printf(
        "  %-20s one call %.3g records/s  ratio %.3f  (the least a photon-per-call reader costs)\n",
        d.name, d.records / tc, copy / tc);
    std::printf("  %-20s file / one call  %.3f  (target >= 0.75)  %s\n", d.name, tc / tf,
                Verdict(tc / tf, 0.75));
    std::printf(
        "  %-20s file with a look after every photon %.3g records/s, %.1f ns a look; / without "
        "looks %.3f  (target >= 0.2)  %s  checksum %s, record %s\n",
        d.name, d.records / tl, (tl - tn) * 1e9 / double(photons), tn / tl, Verdict(tn / tl, 0.2),
        lsum == d.checksum ? "ok" : "WRONG", record_same ? "ok" : "WRONG");
    std::printf(
        "  %-20s a second look at the same place %.1f ns  (no target: the least a look costs, "
        "the call and the record's copy); without looks / with looks that cost only this %.3f\n",
        d.name, (t2 - tl) * 1e9 / double(photons), tn / (tn + t2 - tl));
    std::printf(
        "  %-20s a second look with the record copied whole %.1f ns  (no target: the record "
        "written in pieces gains %+.1f%% a look)\n",
        d.name, (tw - tl) * 1e9 / double(photons), 100 * ((tw - tl) / (t2 - tl) - 1));
    std::printf(
        "  %-20s one call copying its photons in %.3g records/s  one call / it %.3f, it / file "
        "%.3f  (no target: the least a reader that writes its photons ahead costs)\n",
        d.name, d.records / tk, tc / tk, tk / tf);
    if (td < 1e30)
      std::printf(
          "  %-20s one call decoding from memory %.3g records/s  one call / it %.3f, it / file "
          "%.3f  (no target: a reference for the decoding's share)  checksum %s\n",
          d.name, d.records / td, tc / td, td / tf, dsum == d.checksum ? "ok" : "WRONG");
    std::printf("  %-20s buffered %.3g records/s  ratio %.3f  (target >= 0.5)  %-7s  checksum %s\n",
                d.name, d.records / tb, copy / tb, Verdict(copy / tb, 0.5),
                bsum == d.checksum ? "ok" : "WRONG");
    std::printf(
        "  %-20s adding   %.3g bytes/s    ratio %.3f  (the copy into the stream's buffers)\n",
        d.name, double(d.bytes.size()) / ta, copy / ta);
    std::printf(
        "  %-20s added and decoded %.3g records/s  ratio %.3f  (what a caller feeding its data "
        "waits for;"
        " no target)\n",
        d.name, d.records / (ta + tb), copy / (ta + tb));
    // The decoding's best time over the rounds.
    const auto decode_seconds = [&](double stop_time, uint64_t* sum) {
      double t = 1e30;
      for (int r = 0; r < kRounds; ++r) {
        double a = 0, b = 0;
        *sum = BufferedRun(d, out, &a, &b, stop_time);
        t = std::min(t, b);
      }
      return t;
    };
    const int best = qv::zpn_decode_block_path_in_use();
    if ((d.fifo_type == 8 || d.fifo_type == 4) && best == qv::kZpnBlockAvx512) {
      qv::zpn_decode_block_path(qv::kZpnBlockAvx2);
      uint64_t vsum = 0;
      const double tv = decode_seconds(0, &vsum);
      qv::zpn_decode_block_path(best);
      std::printf(
          "  %-20s on AVX2  %.3g records/s  ratio %.3f  (target >= 0.5)  %-7s  checksum %s"
          "  (buffered, the AVX2 path forced)\n",
          d.name, d.records / tv, copy / tv, Verdict(copy / tv, 0.5),
          vsum == d.checksum ? "ok" : "WRONG");
    }
    // A stop time the data never reach: every record is read under the condition.
    uint64_t qsum = 0;
    const double tq = decode_seconds(1e6, &qsum);
    std::printf(
        "  %-20s stop set %.3g records/s  ratio %.3f  (a stop time past the data; no target)  "
        "checksum %s\n",
        d.name, d.records / tq, copy / tq, qsum == d.checksum ? "ok" : "WRONG");
  }
}

void BM_Buffered(benchmark::State& state) {
  const Data& d = All()[size_t(state.range(0))];
  state.SetLabel(d.name);
  std::vector<qv::_CountingPhoton> out(65536);
  for (auto _ : state) {
    if (BufferedRun(d, out) != d.checksum) state.SkipWithError("checksum");
  }
  state.SetItemsProcessed(int64_t(state.iterations() * d.records));
}
BENCHMARK(BM_Buffered)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  Prepare();
  g_dir = qvbench::MakeTempFolder("qv_bench_stream");
  if (g_dir.empty()) return 1;
  qvbench::RunThenSummary(&argc, argv, Summary);
  for (size_t i = 0; i < All().size(); ++i)
    for (int f = 1; f <= 4; ++f)
      std::remove(
          (g_dir + "/set" + std::to_string(i) + "_00" + std::to_string(f) + ".zpn").c_str());
  ::rmdir(g_dir.c_str());
  return 0;
}
