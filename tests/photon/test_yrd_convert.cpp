// Conversion of raw two-TDC data into one time-ordered photon file: merge
// and channel ranges, overflow records, gaps, slicing and progress, the
// round trip through the converted format, errors, the output file's fate
// and the capacity bounds.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "photon/core/zpn_err.h"
#include "photon/core/zpn_priv.h"
#include "photon/core/zpn_state.h"
#include "photon/data/yrd_convert.h"
#include "photon/data/yrd_convert_input.h"
#include "photon/data/zpn_async_io.h"
#include "photon/data/zpn_hard_decode.h"
#include "photon/data/zpn_stream.h"
#include "photon/data/zpn_stream_priv.h"
#include "photon/driver/zpn.h"
#include "support/test_env.h"
#include "tests/photon/test_yrd_convert_encoder.h"

namespace {

using namespace yrdtest;

constexpr int32_t kClock = 50000;  // fs: full resolution

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the system-call filter of the read-path test needs this machine's audit arch"
#endif

std::map<int16_t, qv::YrdRawStream> g_streams;

int Lookup(int16_t handle, qv::YrdRawStream* out) {
  auto it = g_streams.find(handle);
  if (it == g_streams.end()) return -1;
  *out = it->second;
  return 0;
}

uint64_t FileSize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<uint8_t> ReadBytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint32_t> ReadWords(const std::string& p) {
  const std::vector<uint8_t> b = ReadBytes(p);
  std::vector<uint32_t> w(b.size() / 4);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 |
           uint32_t{b[4 * i + 3]} << 24;
  return w;
}

struct OutPhoton {
  uint64_t t;
  int ch;  // as written: channel + 1
  bool gap;
  bool operator<(const OutPhoton& o) const { return std::tie(t, ch) < std::tie(o.t, o.ch); }
  bool operator==(const OutPhoton& o) const { return t == o.t && ch == o.ch && gap == o.gap; }
};

// Reads a converted file back, checking every record: the header, an
// overflow record exactly before the first photon and before each photon
// whose bits 24..53 differ from the previous one's, photons with bits 30..31
// clear.
::testing::AssertionResult ParseOutput(const std::vector<uint32_t>& w,
                                       std::vector<OutPhoton>* out) {
  if (w.empty()) return ::testing::AssertionFailure() << "empty output";
  if (w[0] != (qv::kYrdOutHeader | kClock))
    return ::testing::AssertionFailure() << "header " << std::hex << w[0];
  bool have_prev = false, pending_ovfl = false;
  uint64_t n = 0, prev_high = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    const uint32_t v = w[i];
    if ((v >> 30) == 1) {
      if (pending_ovfl) return ::testing::AssertionFailure() << "two overflow records at " << i;
      n = v & 0x3FFFFFFF;
      if (have_prev && n == prev_high)
        return ::testing::AssertionFailure() << "overflow record without a change at " << i;
      pending_ovfl = true;
      continue;
    }
    if ((v >> 30) != 0) return ::testing::AssertionFailure() << "bad record at " << i;
    if (!pending_ovfl && !have_prev)
      return ::testing::AssertionFailure() << "first photon without an overflow record";
    pending_ovfl = false;
    have_prev = true;
    prev_high = n;
    out->push_back(
        {n << 24 | (v & 0xFFFFFF), static_cast<int>((v >> 24) & 0x1F), (v & 0x20000000) != 0});
  }
  if (pending_ovfl) return ::testing::AssertionFailure() << "overflow record at the end";
  return ::testing::AssertionSuccess();
}

// Writes the files of a raw stream over the records (a set split in `files`
// parts) into dir and gives the stream as the conversion finds it.
qv::YrdRawStream WriteStream(const std::string& dir, int16_t handle, int fifo, uint32_t offset,
                             const std::vector<uint32_t>& rec, int files = 1,
                             uint32_t start_offset = 0, int32_t clock = kClock) {
  qv::YrdRawStream s;
  s.fifo_type = static_cast<int16_t>(fifo);
  s.stream_type = 0x501;
  s.mt_clock = clock;
  s.start_offset = start_offset;
  s.chan_offset = offset;
  s.header_words = (fifo == 10 || start_offset) ? 2 : 1;
  std::vector<uint32_t> hdr{0xC5000000u | static_cast<uint32_t>(clock)};
  if (s.header_words == 2) hdr.push_back(start_offset);
  const size_t per = (rec.size() + files - 1) / std::max(files, 1);
  for (int i = 0; i < files; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "_%03d", i);  // a numbered set of photon files
    const std::string name = dir + "/raw" + std::to_string(handle) + num + ".zpn";
    const size_t a = std::min(rec.size(), per * i), b = std::min(rec.size(), per * (i + 1));
    EXPECT_TRUE(WriteWords(name, hdr, std::vector<uint32_t>(rec.begin() + a, rec.begin() + b)));
    s.files.push_back(name);
    s.total_size += FileSize(name);
  }
  return s;
}

class YrdConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::yrd_convert_discard();
    qv::zpn_state_reset();
    qv::g_zpn.zpn_init_done = 1;
    g_streams.clear();
    qv::yrd_convert_set_stream_lookup(&Lookup);
    qv::yrd_convert_set_output_write(nullptr);
    out_ = dir_.path() + "/out.zpn";
  }
  void TearDown() override {
    qv::yrd_convert_discard();
    qv::yrd_convert_set_run_merge(true);
    qv::yrd_convert_set_vector(true);
    qv::yrd_convert_set_async_io(true);
    qv::yrd_convert_set_stream_lookup(nullptr);
    qv::yrd_convert_set_output_write(nullptr);
    qv::zpn_state_reset();
  }

  // A raw stream over one file (or a set split in `files` parts).
  int16_t AddStream(int16_t handle, int fifo, uint32_t offset, const std::vector<uint32_t>& rec,
                    int files = 1, uint32_t start_offset = 0, int32_t clock = kClock) {
    g_streams[handle] =
        WriteStream(dir_.path(), handle, fifo, offset, rec, files, start_offset, clock);
    return handle;
  }

  // Runs a conversion to its end; the results of every call in *results.
  int16_t Run(int16_t first, int16_t second, int32_t max_records,
              std::vector<int16_t>* results = nullptr, const std::string& out = "") {
    std::string path = out.empty() ? out_ : out;
    int16_t r = qv::ZPN_convert_yrd_raw_data(first, second, 1, path.data(), max_records);
    if (results) results->push_back(r);
    for (int guard = 0; r > 0 && guard < 1000000; ++guard) {
      r = qv::ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, max_records);
      if (results) results->push_back(r);
    }
    return r;
  }

  // The vector forms this processor can take: none, and AVX2 and AVX-512
  // where it has them.
  static std::vector<int> VectorForms() {
    std::vector<int> forms{0};
    for (int bits : {256, 512}) {
      qv::yrd_convert_set_vector_width(bits);
      if (qv::yrd_convert_vector_width() == bits) forms.push_back(bits);
    }
    qv::yrd_convert_set_vector(true);
    return forms;
  }

  std::vector<OutPhoton> Converted() {
    std::vector<OutPhoton> ph;
    EXPECT_TRUE(ParseOutput(ReadWords(out_), &ph));
    return ph;
  }

  qv_test::TempDir dir_;
  std::string out_;
};

// Ground truth of one TDC: the kept photons as the output writes them.
void AddTruth(const std::vector<RawPhoton>& ph, uint32_t offset, int low, int high,
              uint64_t start_offset, std::vector<OutPhoton>* truth) {
  for (const RawPhoton& p : ph) {
    const int ch = p.ch + static_cast<int>(offset);
    if (ch < low || ch >= high) continue;
    truth->push_back({p.t + start_offset, ch + 1, false});
  }
}

// Raw records drawn at random: photons of every channel and time, with
// period boundaries, gaps and (type 8) special records among them, about
// three in `every`; the times of a channel go back and forth within a
// period.
std::vector<uint32_t> RandomRecords(std::mt19937& rng, int fifo, size_t n, uint32_t every = 97) {
  std::vector<uint32_t> r;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = rng();
    if (fifo == 8) {
      switch (x % every) {
        case 0:
          r.push_back(0x0101FFFFu);
          break;
        case 1:
          r.push_back(0x0001FFFFu);
          break;
        case 2:
          r.push_back(0x0F01FFFFu);
          break;
        default:
          r.push_back(rng() & 0x0FFFFFFFu);
      }
    } else {
      switch (x % every) {
        case 0:
          r.push_back(0x001FFFFFu | ((rng() % 10) << 24));
          break;
        case 1:
          r.push_back(0x002FFFFFu | ((rng() % 10) << 24));
          break;
        case 2:
          r.push_back(0x0F0FFFFFu);
          break;
        default:
          r.push_back((rng() & 0x00FFFFFFu) | ((rng() % 10) << 24));
      }
    }
  }
  return r;
}

void ExpectTimeOrdered(const std::vector<OutPhoton>& ph) {
  for (size_t i = 1; i < ph.size(); ++i) ASSERT_LE(ph[i - 1].t, ph[i].t) << "at " << i;
}

TEST_F(YrdConvert, MergesTwoTdcsByTimeWithinTheirChannelRanges) {
  struct Case {
    uint32_t off1, off2;
    int low1, high1, low2, high2;
  };
  for (const Case& c : {Case{2, 12, 2, 10, 12, 20}, Case{0, 10, 0, 2, 10, 12}}) {
    SCOPED_TRACE(c.off1);
    const auto a = MakePhotons(30000, 8, 3000, 0, 11);
    const auto b = MakePhotons(30000, 8, 3000, 1, 12);
    AddStream(0, 8, c.off1, Encode8(a, 1));
    AddStream(1, 8, c.off2, Encode8(b, 2), 3);
    ASSERT_EQ(Run(0, 1, 1000000), 0);
    std::vector<OutPhoton> truth;
    AddTruth(a, c.off1, c.low1, c.high1, 0, &truth);
    AddTruth(b, c.off2, c.low2, c.high2, 0, &truth);
    std::sort(truth.begin(), truth.end());
    std::vector<OutPhoton> got = Converted();
    ExpectTimeOrdered(got);
    EXPECT_EQ(got.size(), truth.size());
    EXPECT_TRUE(got == truth);
    EXPECT_FALSE(qv::yrd_convert_running());
  }
}

// Streams opened from photon files through the driver's stream table: raw
// headers (top bits clear) with a start offset, the input option giving
// offsets 2 and 12, the second TDC's set in two numbered files.
TEST_F(YrdConvert, ConvertsPhotonStreamsOpenedFromFiles) {
  qv::yrd_convert_set_stream_lookup(nullptr);
  qv::zpn_streams_reset();
  // A two-TDC module for the streams to refer to.
  auto& z = qv::g_zpn;
  z.used_zpn[0] = 1;
  z.zpn_mod[0].module_type = 150;
  z.zpndata[0] = std::make_unique<qv::CountingData>();
  z.zpn_priv[0] = std::make_unique<qv::_CountingPrivData>();
  z.zpn_priv[0]->two_tdc_type = 590;
  const auto a = MakePhotons(20000, 8, 3000, 0, 21);
  const auto b = MakePhotons(20000, 8, 3000, 1, 22);
  // The second header word carries the TDCs' start offset.
  const std::vector<uint32_t> hdr{0x05000000u | static_cast<uint32_t>(kClock), 100};
  const std::vector<uint32_t> ra = Encode8(a, 1), rb = Encode8(b, 2);
  const std::string first = dir_.path() + "/tdc1_000.zpn";
  ASSERT_TRUE(WriteWords(first, hdr, ra));
  const std::string second = dir_.path() + "/tdc2_000.zpn";
  const size_t half = rb.size() / 2;
  ASSERT_TRUE(WriteWords(second, hdr, std::vector<uint32_t>(rb.begin(), rb.begin() + half)));
  ASSERT_TRUE(WriteWords(dir_.path() + "/tdc2_001.zpn", hdr,
                         std::vector<uint32_t>(rb.begin() + half, rb.end())));
  const int16_t h1 = qv::ZPN_init_phot_stream(8, first.c_str(), 0, 0x1 | 0x2 | 0x8, 0);
  const int16_t h2 = qv::ZPN_init_phot_stream(8, second.c_str(), 0, 0x1 | 0x8, 0);
  ASSERT_GE(h1, 0);
  ASSERT_GE(h2, 0);
  ASSERT_EQ(Run(h1, h2, 1000000), 0);
  std::vector<OutPhoton> truth;
  AddTruth(a, 2, 2, 10, 100, &truth);
  AddTruth(b, 12, 12, 20, 100, &truth);
  std::sort(truth.begin(), truth.end());
  const std::vector<OutPhoton> got = Converted();
  EXPECT_EQ(got.size(), truth.size());
  EXPECT_TRUE(got == truth);
  qv::ZPN_close_phot_stream(h1);
  qv::ZPN_close_phot_stream(h2);
  // A closed stream is not open for the conversion.
  std::string again = out_;
  EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(h1, -1, 1, again.data(), 1000), -13);
  qv::zpn_streams_reset();
}

// The output read back as converted two-TDC data by the driver's own
// record decoder: the header marks converted data (bits 24..26 = 1 give the
// stream bit 0x100, both top bits set leave 0x400 clear), and the photons
// decoded equal the ground truth.
TEST_F(YrdConvert, OutputReadsBackAsConvertedRecords) {
  const auto a = MakePhotons(20000, 8, 4000, 0, 91);
  const auto b = MakePhotons(20000, 8, 4000, 1, 92);
  AddStream(0, 8, 2, Encode8(a, 7));
  AddStream(1, 8, 12, Encode8(b, 8));
  ASSERT_EQ(Run(0, 1, 5000), 0);
  const std::vector<uint32_t> w = ReadWords(out_);
  ASSERT_FALSE(w.empty());
  const uint16_t stream_bits =
      static_cast<uint16_t>(((w[0] >> 24) & 7) << 8 | ((w[0] >> 30) != 3 ? 0x400 : 0));
  EXPECT_EQ(stream_bits & 0x500, 0x100);
  EXPECT_EQ(static_cast<int32_t>(w[0] & 0xFFFFFF), kClock);
  qv::ZpnDecodeState st;
  int16_t started = 1;
  uint32_t seen = 0;
  std::vector<OutPhoton> got;
  for (size_t i = 1; i < w.size(); ++i) {
    uint64_t mt = 0;
    int16_t ch = 0;
    if (qv::decode_raw_photon_24bit(w[i], &st, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch) == 0)
      got.push_back({mt, ch, false});
  }
  std::vector<OutPhoton> truth;
  AddTruth(a, 2, 2, 10, 0, &truth);
  AddTruth(b, 12, 12, 20, 0, &truth);
  std::sort(truth.begin(), truth.end());
  EXPECT_EQ(got.size(), truth.size());
  EXPECT_TRUE(got == truth);

  // Opened as a photon file stream of FIFO type 8: converted data (0x100,
  // not raw 0x400), and the photons it decodes are the same.
  qv::zpn_streams_reset();
  auto& z = qv::g_zpn;
  z.used_zpn[0] = 1;
  z.zpn_mod[0].module_type = 150;
  z.zpndata[0] = std::make_unique<qv::CountingData>();
  z.zpn_priv[0] = std::make_unique<qv::_CountingPrivData>();
  z.zpn_priv[0]->two_tdc_type = 590;
  const int16_t h = qv::ZPN_init_phot_stream(8, out_.c_str(), 1, 0x1, -1);
  ASSERT_GE(h, 0);
  qv::_CountingStreamInfo info{};
  ASSERT_EQ(qv::ZPN_get_phot_stream_info(h, &info), 0);
  EXPECT_EQ(info.stream_type & 0x500, 0x100);
  std::vector<OutPhoton> via_stream;
  qv::_CountingPhoton p{};
  while (qv::ZPN_get_photon(h, &p) == 0) via_stream.push_back({p.mtime, p.rout_chan, false});
  EXPECT_EQ(via_stream.size(), truth.size());
  EXPECT_TRUE(via_stream == truth);
  qv::ZPN_close_phot_stream(h);
  qv::zpn_streams_reset();
}

TEST_F(YrdConvert, OneStreamInEitherSlotKeepsItsRange) {
  struct Case {
    int16_t first, second;
    uint32_t offset;
    int low, high;
  };
  // A second stream alone; a second-TDC stream alone in the first slot; a
  // first-TDC stream alone; a FIFO type 10 stream (channels 0..9).
  const auto ph = MakePhotons(20000, 8, 5000, 0, 21);
  const auto ph10 = MakePhotons(20000, 16, 5000, 0, 22);
  for (const Case& c : {Case{-1, 1, 12, 12, 20}, Case{-1, 1, 10, 10, 12}, Case{1, -1, 12, 12, 20},
                        Case{1, -1, 10, 10, 18}, Case{1, -1, 2, 2, 10}}) {
    SCOPED_TRACE(c.offset);
    AddStream(1, 8, c.offset, Encode8(ph, 3));
    ASSERT_EQ(Run(c.first, c.second, 1000), 0);
    std::vector<OutPhoton> truth;
    AddTruth(ph, c.offset, c.low, c.high, 0, &truth);
    EXPECT_TRUE(Converted() == truth);
  }
  AddStream(2, 10, 0, Encode10(ph10), 2);
  ASSERT_EQ(Run(2, -1, 1000000), 0);
  std::vector<OutPhoton> truth;
  AddTruth(ph10, 0, 0, 10, 0, &truth);
  EXPECT_TRUE(Converted() == truth);
}

// A clock of 82305 fs or more halves the fine time and the period of
// type-8 data; the header keeps the stream's clock.
TEST_F(YrdConvert, CoarseClockHalvesTheTimes) {
  const int32_t clock = 90000;
  const auto ph = MakePhotons(20000, 2, 5000, 0, 95);
  AddStream(0, 8, 0, Encode8(ph), 1, 0, clock);
  ASSERT_EQ(Run(0, -1, 1000000), 0);
  const std::vector<uint32_t> w = ReadWords(out_);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0], qv::kYrdOutHeader | clock);
  std::vector<OutPhoton> got;
  uint64_t n = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    if ((w[i] >> 30) == 1) {
      n = w[i] & 0x3FFFFFFF;
    } else {
      got.push_back({n << 24 | (w[i] & 0xFFFFFF), static_cast<int>((w[i] >> 24) & 0x1F), false});
    }
  }
  std::vector<OutPhoton> truth;
  for (const RawPhoton& p : ph)
    truth.push_back({p.t / kRange8 * (kRange8 / 2) + (p.t % kRange8 >> 1), p.ch + 1, false});
  EXPECT_TRUE(got == truth);
}

TEST_F(YrdConvert, OverflowRecordsStandBeforeTheFirstPhotonAndEachChangeOnly) {
  // An early photon: its overflow record holds 0. A late first photon: its
  // overflow record holds its bits 24..53. The start offset moves them.
  struct Case {
    uint64_t first_t;
    uint32_t start_offset;
  };
  for (const Case& c :
       {Case{100, 0}, Case{(uint64_t{5} << 24) + 7, 0}, Case{(uint64_t{1} << 24) - 50, 100}}) {
    std::vector<RawPhoton> ph = MakePhotons(5000, 2, 40000, 0, 31, c.first_t);
    ph.insert(ph.begin(), RawPhoton{c.first_t, 1});
    ph[1].t = std::max(ph[1].t, c.first_t + 2);
    AddStream(0, 8, 0, Encode8(ph), 1, c.start_offset);
    ASSERT_EQ(Run(0, -1, 1000000), 0);
    const std::vector<uint32_t> w = ReadWords(out_);
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w[1],
              qv::kYrdOutOverflow | static_cast<uint32_t>((c.first_t + c.start_offset) >> 24));
    std::vector<OutPhoton> truth;
    AddTruth(ph, 0, 0, 2, c.start_offset, &truth);
    EXPECT_TRUE(Converted() == truth);  // the parser checks every overflow record
  }
}

TEST_F(YrdConvert, GapSetsBit29OnTheNextPhotonWrittenFromThatStream) {
  std::vector<RawPhoton> a = MakePhotons(2000, 2, 3000, 0, 41);
  std::vector<RawPhoton> b = MakePhotons(2000, 2, 3000, 1, 42);
  a[100].gap = true;  // two gaps in a row (a second one is added below)
  a[700].gap = true;  // one gap
  b[300].gap = true;  // other stream
  b[300].fillers = true;
  std::vector<uint32_t> ra = Encode8(a);
  for (size_t i = 0; i < ra.size(); ++i)
    if (ra[i] == 0x0F01FFFF) {
      ra.insert(ra.begin() + static_cast<long>(i), 0x0F01FFFF);
      break;
    }
  AddStream(0, 8, 0, ra);
  AddStream(1, 8, 10, Encode8(b));
  ASSERT_EQ(Run(0, 1, 333), 0);
  std::vector<OutPhoton> got = Converted();
  std::vector<uint64_t> gap_times;
  for (const OutPhoton& p : got)
    if (p.gap) gap_times.push_back(p.t);
  EXPECT_EQ(gap_times, (std::vector<uint64_t>{std::min(a[100].t, b[300].t),
                                              std::max(a[100].t, b[300].t), a[700].t}));
}

TEST_F(YrdConvert, SlicesGiveIdenticalFilesAndFallingProgress) {
  const auto a = MakePhotons(40000, 8, 2500, 0, 51);
  const auto b = MakePhotons(40000, 8, 2500, 1, 52);
  AddStream(0, 8, 2, Encode8(a, 5), 2);
  AddStream(1, 8, 12, Encode8(b, 6));
  std::vector<uint8_t> first;
  for (int32_t max : {1000000, 1000, 37}) {
    SCOPED_TRACE(max);
    std::vector<int16_t> res;
    ASSERT_EQ(Run(0, 1, max, &res), 0);
    for (size_t i = 1; i < res.size(); ++i) EXPECT_LE(res[i], res[i - 1]);
    for (size_t i = 0; i + 1 < res.size(); ++i) EXPECT_TRUE(res[i] >= 1 && res[i] <= 1000);
    const std::vector<uint8_t> bytes = ReadBytes(out_);
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first);
  }
  // A continuation after completion; no progress with max_records 0.
  char* none = nullptr;
  EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(0, 0, 0, none, 100), qv::kYrdErrNotRunning);
  EXPECT_EQ(qv::g_zpn.zpn_error, qv::kYrdErrNotRunning);
  std::string other = dir_.path() + "/zero.zpn";
  EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(0, 1, 1, other.data(), 0), 1000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, 0), 1000);
  EXPECT_EQ(qv::g_zpn.zpn_error, 0);
  // A new start discards the running conversion and its unfinished output.
  EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(0, 1, 1, other.data(), 1000) > 0, true);
  std::string third = dir_.path() + "/third.zpn";
  EXPECT_GT(qv::ZPN_convert_yrd_raw_data(0, -1, 1, third.data(), 1000), 0);
  EXPECT_FALSE(std::filesystem::exists(other));
  // Closing the driver gives the running conversion up.
  EXPECT_TRUE(qv::yrd_convert_running());
  qv::ZPN_close();
  EXPECT_FALSE(qv::yrd_convert_running());
  EXPECT_FALSE(std::filesystem::exists(third));
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    left += e.path().filename().string().find(".qvtmp-") != std::string::npos;
  EXPECT_EQ(left, 0) << "a temporary was left behind";
}

// The merge of whole runs (eight records side by side or one by one) and
// the selection among the channel heads one photon at a time give the same
// file, byte for byte: on ordered data, on
// records in random order (times running backwards within and across
// channels, period boundaries and gaps anywhere), for both record layouts
// and every slice size.
TEST_F(YrdConvert, RunMergeAndHeadSelectionWriteTheSameBytes) {
  const std::vector<int> forms = VectorForms();
  std::mt19937 rng(77);
  struct Case {
    int fifo_a, fifo_b;
    uint32_t off_a, off_b;
    int ordered;  // 0 random records, 1 encoded photons, 2 with neighbours swapped here and there,
                  // 3 the second shorter, 4 files of several read buffers each
  };
  const Case cases[] = {{8, 8, 2, 12, 1},  {8, 8, 2, 12, 2}, {8, 8, 2, 12, 3},
                        {8, 8, 2, 12, 4},  {8, 8, 0, 10, 0}, {8, 8, 2, 12, 0},
                        {10, 8, 0, 12, 0}, {8, -1, 2, 0, 0}, {10, -1, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fifo_a << "/" << c.fifo_b << " ordered " << c.ordered);
    g_streams.clear();
    if (c.ordered) {
      const size_t n = c.ordered == 4 ? 1400000 : c.ordered == 3 ? 100000 : 30000;
      auto ra = Encode8(MakePhotons(n, 8, 2500, 0, 61), 7);
      // The second TDC at the very times of the first: every photon ties.
      // Or it ends early, with gaps on the way, and the first goes on alone
      // (past the end of its queue).
      std::vector<RawPhoton> pb = MakePhotons(c.ordered == 3   ? 9000
                                              : c.ordered == 4 ? n
                                                               : 30000,
                                              8, 2500, 0, 61);
      if (c.ordered == 3)
        for (size_t i = 0; i < pb.size(); i += 997) pb[i].gap = true;
      auto rb = Encode8(pb, 8);
      if (c.ordered == 2) {
        for (int k = 0; k < 40; ++k) {
          const size_t i = rng() % (ra.size() - 1), j = rng() % (rb.size() - 1);
          std::swap(ra[i], ra[i + 1]);
          std::swap(rb[j], rb[j + 1]);
        }
      }
      AddStream(0, 8, c.off_a, ra, 2);
      AddStream(1, 8, c.off_b, rb);
    } else {
      AddStream(0, c.fifo_a, c.off_a, RandomRecords(rng, c.fifo_a, 60000), 2,
                c.fifo_a == 8 ? 300 : 0);
      if (c.fifo_b > 0) AddStream(1, c.fifo_b, c.off_b, RandomRecords(rng, c.fifo_b, 50000));
    }
    for (int32_t max : {1000000, 777}) {
      SCOPED_TRACE(max);
      // Head selection, then the run merge in every vector form (none:
      // one record at a time), then the run merge with the files read and
      // written by the conversion itself.
      struct Way {
        bool run_merge;
        int vector_bits;
        bool async;
      };
      std::vector<Way> ways{{false, 512, true}};
      for (int bits : forms) ways.push_back({true, bits, true});
      ways.push_back({true, 512, false});
      std::vector<std::vector<uint8_t>> got;
      for (const Way& w : ways) {
        qv::yrd_convert_set_run_merge(w.run_merge);
        qv::yrd_convert_set_vector_width(w.vector_bits);
        qv::yrd_convert_set_async_io(w.async);
        ASSERT_EQ(Run(0, c.fifo_b > 0 ? 1 : -1, max), 0);
        got.push_back(ReadBytes(out_));
      }
      qv::yrd_convert_set_run_merge(true);
      qv::yrd_convert_set_vector(true);
      qv::yrd_convert_set_async_io(true);
      EXPECT_GT(got[0].size(), 4000u);
      for (size_t k = 1; k < got.size(); ++k) EXPECT_TRUE(got[0] == got[k]) << "way " << k;
    }
  }
}

// One photon earlier than the photon queued before it, where that one is the
// last photon of a group of eight records that are not all photons of the
// slot: the queues are not in order, and the run merge must see it.
TEST_F(YrdConvert, APhotonOutOfOrderRightAfterAPartlyKeptGroupIsWrittenInTimeOrder) {
  // The first slot keeps channels 0 and 1 of its TDC's eight.
  std::vector<uint32_t> ra = Encode8(MakePhotons(4000, 8, 2500, 0, 5), 3);
  auto photon = [&](size_t i) { return (ra[i] & 0x1FFFF) != 0x1FFFF; };
  auto kept = [&](size_t i) { return photon(i) && ((ra[i] >> 25) & 7) < 2; };
  // A group from g on whose records are all photons, some of them kept and
  // not the last; and a kept photon right behind it, of the other channel.
  size_t g = 8, last = 0;
  for (;; g += 8) {
    ASSERT_LT(g + 8, ra.size());
    bool plain = photon(g + 8), any = false;
    for (size_t i = g; i < g + 8; ++i) {
      plain = plain && photon(i);
      if (kept(i)) last = i, any = true;
    }
    if (plain && any && last < g + 7 && kept(g + 8) && ((ra[last] ^ ra[g + 8]) >> 25 & 7) != 0)
      break;
  }
  std::swap(ra[last], ra[g + 8]);
  AddStream(0, 8, 0, ra);
  AddStream(1, 8, 10, Encode8(MakePhotons(4000, 8, 2500, 0, 6), 4));
  // Head selection, then the run merge in every vector form (none: one
  // record at a time).
  std::vector<uint8_t> heads;
  qv::yrd_convert_set_run_merge(false);
  ASSERT_EQ(Run(0, 1, 1000000), 0);
  heads = ReadBytes(out_);
  qv::yrd_convert_set_run_merge(true);
  for (int bits : VectorForms()) {
    SCOPED_TRACE(bits);
    qv::yrd_convert_set_vector_width(bits);
    ASSERT_EQ(Run(0, 1, 1000000), 0);
    std::vector<OutPhoton> ph;
    ASSERT_TRUE(ParseOutput(ReadWords(out_), &ph));
    ExpectTimeOrdered(ph);
    EXPECT_TRUE(ReadBytes(out_) == heads);
  }
}

// The vector forms of the queueing, the merge network and the emission
// write the bytes of the form without vectors, and the photons of the
// ground truth, where those loops meet their edges: equal times from both
// TDCs, equal times and channels within one TDC with gap flags between
// them, runs that end inside a vector, a slot without a photon kept or with
// a quarter of them, gaps
// now and then, overflow records inside groups, a single photon, and
// slices that end anywhere.
TEST_F(YrdConvert, EveryVectorFormWritesTheScalarBytesAtTheMergeEdges) {
  qv::yrd_convert_set_vector(false);
  EXPECT_EQ(qv::yrd_convert_vector_width(), 0);
  const std::vector<int> forms = VectorForms();
  // Photons with the steps `step` gives (i: the photon's number), channels
  // 0..7 at random.
  auto photons = [](size_t n, uint32_t seed, auto step) {
    std::mt19937_64 rng(seed);
    std::vector<RawPhoton> out;
    uint64_t t = 100;
    for (size_t i = 0; i < n; ++i) {
      t += step(rng, i);
      RawPhoton p;
      p.t = t;
      p.ch = static_cast<int>(rng() % 8);
      out.push_back(p);
    }
    return out;
  };
  auto even = [](uint64_t mean) {
    return [mean](std::mt19937_64& rng, size_t) { return 2 * (1 + rng() % mean); };
  };
  struct Case {
    const char* name;
    std::vector<RawPhoton> a, b;  // a: offset 2 (channels 2..9), b: offset 12
    uint32_t off_a = 2;
  };
  std::vector<Case> cases;
  {
    Case c{"equal times from both TDCs", photons(20000, 1, even(1500)), {}};
    c.b = c.a;
    for (RawPhoton& p : c.b) p.ch = 7 - p.ch;
    cases.push_back(c);
  }
  {
    // Each photon once, twice or three times, a gap before some copies
    // (the first of them too).
    Case c{"equal keys within a TDC, gaps between them", {}, photons(9001, 3, even(1000))};
    std::mt19937 rng(4);
    for (const RawPhoton& p : photons(6000, 5, even(3000))) {
      const int copies = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < copies; ++k) {
        RawPhoton q = p;
        q.gap = rng() % 3 == 0;
        c.a.push_back(q);
      }
    }
    cases.push_back(c);
  }
  cases.push_back({"runs ending inside a vector", photons(8 * 701 + 5, 6, even(2000)),
                   photons(4 * 333 + 3, 7, even(4000))});
  {
    // Offset 0 keeps channels 0 and 1; the first TDC has photons of the
    // others only.
    Case c{"a slot without a photon kept", photons(5000, 8, even(2000)),
           photons(5003, 9, even(2000)), 0};
    for (RawPhoton& p : c.a) p.ch = 2 + p.ch % 6;
    cases.push_back(c);
  }
  // Offset 0 again, channels 0..7: groups that keep some of their records.
  cases.push_back({"a slot keeping a quarter of its photons", photons(16000, 19, even(500)),
                   photons(4000, 20, even(2000)), 0});
  {
    Case c{"gaps now and then", photons(12000, 10, even(2000)), photons(11000, 11, even(2000))};
    std::mt19937 rng(12);
    for (auto* v : {&c.a, &c.b})
      for (RawPhoton& p : *v) p.gap = rng() % 7 == 0;
    cases.push_back(c);
  }
  {
    // Steps now and then near 2^24 ticks: overflow records within groups
    // of eight, some of them between photons one tick apart.
    auto jumpy = [](std::mt19937_64& rng, size_t i) -> uint64_t {
      return i % 5 == 3 ? (uint64_t{1} << 24) - 3 + rng() % 7 : 1 + rng() % 3;
    };
    cases.push_back(
        {"overflow records inside groups", photons(3000, 13, jumpy), photons(2999, 14, jumpy)});
  }
  cases.push_back({"a single photon in each", photons(1, 15, even(10)), photons(1, 16, even(10))});
  cases.push_back(
      {"the second TDC ends early", photons(20000, 17, even(1000)), photons(700, 18, even(1000))});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_streams.clear();
    AddStream(0, 8, c.off_a, Encode8(c.a, 21), 2);
    AddStream(1, 8, 12, Encode8(c.b, 22));
    // Ground truth: the earliest first, of equal times the higher channel,
    // of equal times and channels the one read first.
    std::vector<OutPhoton> truth;
    const int low_a = static_cast<int>(c.off_a), high_a = low_a + (c.off_a == 0 ? 2 : 8);
    for (const RawPhoton& p : c.a) {
      const int ch = p.ch + low_a;
      if (ch >= low_a && ch < high_a) truth.push_back({p.t, ch + 1, p.gap});
    }
    for (const RawPhoton& p : c.b) truth.push_back({p.t, p.ch + 12 + 1, p.gap});
    std::stable_sort(truth.begin(), truth.end(), [](const OutPhoton& x, const OutPhoton& y) {
      return x.t != y.t ? x.t < y.t : x.ch > y.ch;
    });
    std::vector<uint8_t> scalar;
    for (int bits : forms) {
      for (int32_t max : {1000000, 13}) {
        SCOPED_TRACE(testing::Message() << "vector bits " << bits << ", records per call " << max);
        qv::yrd_convert_set_vector_width(bits);
        ASSERT_EQ(Run(0, 1, max), 0);
        const std::vector<uint8_t> bytes = ReadBytes(out_);
        if (scalar.empty()) {
          scalar = bytes;
          const std::vector<OutPhoton> got = Converted();
          ASSERT_EQ(got.size(), truth.size());
          for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == truth[i]) << "at " << i;
        }
        EXPECT_TRUE(bytes == scalar);
      }
    }
  }
}

TEST_F(YrdConvert, RefusesBadStreamsAndOutputs) {
  const auto ph = MakePhotons(100, 8, 3000, 0, 61);
  AddStream(0, 8, 2, Encode8(ph));
  AddStream(1, 8, 12, Encode8(ph));
  AddStream(2, 10, 0, Encode10(ph));
  AddStream(3, 10, 0, Encode10(ph));
  AddStream(4, 8, 10, Encode8(ph), 1, 0, kClock + 1);
  qv::YrdRawStream s = g_streams[0];
  s.stream_type = 0x101;  // converted, not raw
  g_streams[5] = s;
  s = g_streams[0];
  s.fifo_type = 4;
  g_streams[6] = s;
  s = g_streams[0];
  s.total_size = 0;
  g_streams[7] = s;
  s = g_streams[0];
  s.chan_offset = 100;  // no two-TDC stream has it
  g_streams[8] = s;
  struct Case {
    int16_t first, second;
    int16_t result;
  };
  for (const Case& c :
       {Case{-1, -1, -13}, Case{32, 1, -13}, Case{9, 1, -13}, Case{5, 1, -13}, Case{6, 1, -13},
        Case{7, 1, -13}, Case{8, 1, -13}, Case{0, 32, -14}, Case{0, 9, -14}, Case{0, 5, -14},
        Case{0, 7, -14}, Case{0, 8, -14}, Case{2, 3, -14}, Case{0, 2, -14}, Case{0, 4, -14}}) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.second);
    EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(c.first, c.second, 1, out_.data(), 1000), c.result);
    EXPECT_EQ(qv::g_zpn.zpn_error, c.result);
    EXPECT_FALSE(qv::yrd_convert_running());
  }
  EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(0, 1, 1, nullptr, 1000), qv::kYrdErrOutFile);
  std::string bad = dir_.path() + "/no/such/dir/out.zpn";
  EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(0, 1, 1, bad.data(), 1000), qv::kYrdErrOutFile);
  qv::g_zpn.zpn_init_done = 0;
  qv::g_zpn.zpn_error = 5;
  EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(0, 1, 1, out_.data(), 1000), qv::ZPN_NOT_INIT);
  EXPECT_EQ(qv::g_zpn.zpn_error, 5);
  qv::g_zpn.zpn_init_done = 1;
  // The twin narrows its 16-bit arguments: 65536 is handle 0.
  EXPECT_EQ(qv::ZPNstd_convert_yrd_raw_data(65536, 65537, 1, out_.data(), 1000000), 0);
}

TEST_F(YrdConvert, InputRemovedInTheMiddleEndsWithMinusOneAndKeepsFilesRight) {
  const auto ph = MakePhotons(400000, 2, 3000, 0, 71);
  const std::vector<uint32_t> rec = Encode8(ph);
  // A new output keeps what was written; an existing one survives.
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    AddStream(0, 8, 0, rec, 2);
    std::remove(out_.c_str());
    if (existed) {
      ASSERT_TRUE(WriteWords(out_, {}, {1, 2, 3}));
    }
    EXPECT_GT(qv::ZPN_convert_yrd_raw_data(0, -1, 1, out_.data(), 1000), 0);
    ASSERT_EQ(std::remove(g_streams[0].files[1].c_str()), 0);
    int16_t r = 1;
    for (int i = 0; i < 100000 && r > 0; ++i)
      r = qv::ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, 100000);
    EXPECT_EQ(r, qv::ZPN_OPEN_FILE);
    EXPECT_EQ(qv::g_zpn.zpn_error, qv::ZPN_OPEN_FILE);
    EXPECT_FALSE(qv::yrd_convert_running());
    EXPECT_EQ(qv::ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, 1000), qv::kYrdErrNotRunning);
    const std::vector<uint32_t> w = ReadWords(out_);
    if (existed) {
      EXPECT_EQ(w, (std::vector<uint32_t>{1, 2, 3}));
    } else {
      ASSERT_GT(w.size(), 1000u);
      EXPECT_EQ(w[0], qv::kYrdOutHeader | kClock);
    }
  }
}

ssize_t PlainWrite(int fd, const void* data, size_t bytes, off_t at) {
  return pwrite(fd, data, bytes, at);
}

TEST_F(YrdConvert, AnErrorMidwayKeepsEveryPhotonMergedBeforeIt) {
  const std::vector<uint32_t> rec = Encode8(MakePhotons(400000, 2, 3000, 0, 71));
  std::vector<uint32_t> got[2];
  for (int way = 0; way < 2; ++way) {
    // The writes handed over wait until the conversion needs them (so the
    // merged words wait behind them), or the conversion writes them itself.
    qv::yrd_convert_set_output_write(way == 0 ? &PlainWrite : nullptr);
    qv::yrd_convert_set_async_io(way == 0);
    AddStream(0, 8, 0, rec, 2);
    std::remove(out_.c_str());
    // Several merges a call.
    ASSERT_GT(qv::ZPN_convert_yrd_raw_data(0, -1, 1, out_.data(), 150000), 0);
    ASSERT_EQ(std::remove(g_streams[0].files[1].c_str()), 0);
    int16_t r = 1;
    for (int i = 0; i < 100000 && r > 0; ++i) r = qv::ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, 0);
    ASSERT_EQ(r, qv::ZPN_OPEN_FILE);
    got[way] = ReadWords(out_);
  }
  EXPECT_GT(got[1].size(), 100000u);
  EXPECT_EQ(got[0].size(), got[1].size());
  EXPECT_TRUE(got[0] == got[1]);
}

// Output writes that fail or come short for a while.
int g_fail_writes = 0;
ssize_t FlakyWrite(int fd, const void* data, size_t bytes, off_t at) {
  if (g_fail_writes > 0) {
    --g_fail_writes;
    if (g_fail_writes % 2) {
      errno = EINTR;  // a passing failure: the next try writes
      return -1;
    }
    return pwrite(fd, data, std::min<size_t>(bytes, 6), at);  // short, not a whole word
  }
  return pwrite(fd, data, bytes, at);
}

TEST_F(YrdConvert, FailedWritesAndAChannelFarBehindStayWithinTheBuffers) {
  // TDC 1: channel 1 delivers all its photons after all of channel 0's, so
  // channel 0 crowds its slot's rings; TDC 2 delivers steadily.
  std::vector<RawPhoton> a0 = MakePhotons(150000, 1, 2000, 0, 81);
  std::vector<RawPhoton> a1 = MakePhotons(150000, 1, 2000, 0, 82);
  std::vector<uint32_t> ra = Encode8(a0);
  for (RawPhoton& p : a1) p.ch = 1;
  // Channel 1's records follow in a file of their own (its own periods).
  const auto b = MakePhotons(150000, 2, 2000, 1, 83);
  AddStream(0, 8, 0, ra);
  qv::YrdRawStream s = g_streams[0];
  const std::string late = dir_.path() + "/raw0_001.zpn";  // the set's next file
  ASSERT_TRUE(WriteWords(late, {0xC5000000u | kClock}, Encode8(a1)));
  s.files.push_back(late);
  s.total_size += FileSize(late);
  g_streams[0] = s;
  AddStream(1, 8, 10, Encode8(b));
  ASSERT_EQ(Run(0, 1, 1000000), 0);
  const std::vector<uint8_t> clean = ReadBytes(out_);
  std::vector<OutPhoton> got = Converted();
  EXPECT_EQ(got.size(), a0.size() + a1.size() + b.size());

  // The same with failed and short writes on the way: the words kept are
  // written by the following calls, and the file is the same, whether the
  // output is handed over as requests or written by the conversion itself.
  qv::yrd_convert_set_output_write(&FlakyWrite);
  for (bool async : {true, false}) {
    SCOPED_TRACE(async);
    qv::yrd_convert_set_async_io(async);
    g_fail_writes = 9;
    std::vector<int16_t> res;
    ASSERT_EQ(Run(0, 1, 1000000, &res), 0);
    EXPECT_GT(res.size(), 5u);
    EXPECT_TRUE(ReadBytes(out_) == clean);
  }
}

// A disk that takes the first g_disk_room bytes of the output and then
// fails every write with g_disk_errno.
uint64_t g_disk_room = 0;
int g_disk_errno = 0;
ssize_t FullDiskWrite(int fd, const void* data, size_t bytes, off_t at) {
  const uint64_t end = static_cast<uint64_t>(at) + bytes;
  if (static_cast<uint64_t>(at) >= g_disk_room) {
    errno = g_disk_errno;
    return -1;
  }
  return pwrite(fd, data, end <= g_disk_room ? bytes : static_cast<size_t>(g_disk_room - at), at);
}

// The temporaries beside the output.
int TempFilesIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string().rfind(".qvtmp-", 0) == 0;
  return n;
}

// A write that can never succeed ends the conversion with an error within a
// bounded number of calls: a new output keeps the whole words written
// before (a prefix of the complete file), an existing one is left as it
// was, nothing hidden stays behind. A passing failure that never passes is
// given up as well.
TEST_F(YrdConvert, AWriteThatCannotSucceedEndsWithAnErrorAndLeavesNoTemporary) {
  const std::vector<uint32_t> rec = Encode8(MakePhotons(400000, 2, 3000, 0, 73));
  AddStream(0, 8, 0, rec, 2);
  ASSERT_EQ(Run(0, -1, 1000000), 0);
  const std::vector<uint8_t> clean = ReadBytes(out_);
  ASSERT_GT(clean.size(), 1000000u);
  struct Case {
    int err;
    uint64_t room;  // bytes the disk takes
  };
  qv::yrd_convert_set_output_write(&FullDiskWrite);
  for (const Case& c : {Case{ENOSPC, 1000002}, Case{EFBIG, 4}, Case{EIO, 600000},
                        Case{EAGAIN, 1000000}, Case{ENOSPC, 0}}) {
    for (bool async : {true, false}) {
      for (bool existed : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << c.err << " " << c.room << " async " << async << " existed " << existed);
        qv::yrd_convert_set_async_io(async);
        g_disk_room = c.room;
        g_disk_errno = c.err;
        std::remove(out_.c_str());
        if (existed) {
          ASSERT_TRUE(WriteWords(out_, {}, {1, 2, 3}));
        }
        std::vector<int16_t> res;
        EXPECT_EQ(Run(0, -1, 100000, &res), qv::ZPN_WRITE_STR);
        EXPECT_LT(res.size(), 200u);
        EXPECT_EQ(qv::g_zpn.zpn_error, qv::ZPN_WRITE_STR);
        EXPECT_FALSE(qv::yrd_convert_running());
        EXPECT_EQ(TempFilesIn(dir_.path()), 0);
        const std::vector<uint8_t> got = ReadBytes(out_);
        if (existed) {
          EXPECT_EQ(ReadWords(out_), (std::vector<uint32_t>{1, 2, 3}));
        } else if (c.room < 4) {
          EXPECT_FALSE(std::filesystem::exists(out_));
        } else {
          EXPECT_EQ(got.size(), c.room & ~uint64_t{3});
          EXPECT_TRUE(std::equal(got.begin(), got.end(), clean.begin()));
        }
      }
    }
  }
}

// A file of the set that is gone when the conversion starts (the streams
// were opened before) ends it with -1 when the reading reaches it, as the
// stream's own reader does; never success with photons missing.
TEST_F(YrdConvert, AFileOfTheSetMissingAtTheStartEndsWithMinusOne) {
  const std::vector<uint32_t> rec = Encode8(MakePhotons(300000, 2, 3000, 0, 75));
  for (size_t gone : {0u, 1u, 2u}) {
    SCOPED_TRACE(gone);
    AddStream(0, 8, 0, rec, 3);
    AddStream(1, 8, 10, Encode8(MakePhotons(1000, 2, 3000, 0, 76)));
    ASSERT_EQ(std::remove(g_streams[0].files[gone].c_str()), 0);
    std::remove(out_.c_str());
    EXPECT_EQ(Run(0, 1, 100000), qv::ZPN_OPEN_FILE);
    EXPECT_EQ(qv::g_zpn.zpn_error, qv::ZPN_OPEN_FILE);
    EXPECT_FALSE(qv::yrd_convert_running());
    EXPECT_EQ(TempFilesIn(dir_.path()), 0);
  }
}

// A conversion killed on the way leaves its temporary; the next conversion
// of the same target removes it (the second killed one already removed the
// first one's).
TEST_F(YrdConvert, TheNextConversionRemovesWhatAKilledOneLeftBehind) {
  AddStream(0, 8, 0, Encode8(MakePhotons(400000, 2, 3000, 0, 77)), 2);
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string path = out_;
      if (qv::ZPN_convert_yrd_raw_data(0, -1, 1, path.data(), 100000) > 0) raise(SIGKILL);
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  ASSERT_EQ(TempFilesIn(dir_.path()), 1);
  ASSERT_EQ(Run(0, -1, 1000000), 0);
  EXPECT_EQ(TempFilesIn(dir_.path()), 0);
  EXPECT_GT(FileSize(out_), 1000000u);
}

// A gap marks the next photon the slot keeps, not the next one decoded: a
// photon of a channel outside the range in between does not take the mark
// along when it is dropped.
TEST_F(YrdConvert, AGapBeforeADroppedPhotonMarksTheNextPhotonKept) {
  std::vector<RawPhoton> ph = MakePhotons(300, 1, 3000, 0, 79);
  ph[100].ch = 5;  // outside channels 0..1 of offset 0
  ph[100].gap = true;
  AddStream(0, 8, 0, Encode8(ph));
  ASSERT_EQ(Run(0, -1, 1000000), 0);
  const std::vector<OutPhoton> got = Converted();
  ASSERT_EQ(got.size(), ph.size() - 1);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].gap, i == 100) << i;
}

}  // namespace

namespace {

// The ways the conversion's reads can go: through the kernel's submission
// ring; without a ring (io_uring_setup refused, as the default system-call
// filter of many containers does); with a ring that takes no request
// (io_uring_enter refused).
enum class Refused { none, setup, enter };

// Runs fn on a thread of its own on which the refused system call fails
// with EPERM (a filter on that thread alone; the rest of the process keeps
// its ring). False when the filter cannot be had.
bool RunWith(Refused refused, const std::function<void()>& fn) {
  bool ok = true;
  std::thread t([&] {
    if (refused != Refused::none) {
      const long nr = refused == Refused::setup ? __NR_io_uring_setup : __NR_io_uring_enter;
      sock_filter prog[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog fprog{static_cast<unsigned short>(std::size(prog)), prog};
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        ok = false;
        return;
      }
      // The call is refused now (not merely failing on its arguments).
      io_uring_params p{};
      errno = 0;
      const long r =
          refused == Refused::setup ? syscall(nr, 1, &p) : syscall(nr, -1, 0, 0, 0, 0, 0);
      if (r != -1 || errno != EPERM) {
        ok = false;
        return;
      }
    }
    fn();
  });
  t.join();
  return ok;
}

// Input files of several read buffers each, written once for the suite.
class YrdConvertReadWays : public YrdConvert {
 protected:
  static void SetUpTestSuite() {
    files_ = new qv_test::TempDir("qv_yrd_ways");
    std::mt19937 rng(2026);
    const std::string& d = files_->path();
    // A pair of 3,000,000 random records each, the first in two files; the
    // periods long, so that photons read later are often earlier than
    // photons merged before them.
    streams_[0] = WriteStream(d, 0, 8, 2, RandomRecords(rng, 8, 3000000, 300007), 2, 300);
    streams_[1] = WriteStream(d, 1, 8, 12, RandomRecords(rng, 8, 3000000, 300007));
    // A file whose first special record (a period boundary that starts the
    // periods) comes after 40,000 photons: within its first read buffer, but
    // past the part of it that a read at the file's start may deliver.
    std::vector<uint32_t> late;
    for (int i = 0; i < 40000; ++i) late.push_back((rng() & 0x0FFE0000u) | (rng() % 0x1FFFFu));
    late.push_back(0x0001FFFFu);
    const std::vector<uint32_t> more = RandomRecords(rng, 8, 300000);
    late.insert(late.end(), more.begin(), more.end());
    streams_[2] = WriteStream(d, 2, 8, 0, late);
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    YrdConvert::SetUp();
    for (int h = 0; h < 3; ++h) g_streams[static_cast<int16_t>(h)] = streams_[h];
  }

  static qv_test::TempDir* files_;
  static qv::YrdRawStream streams_[3];
};
qv_test::TempDir* YrdConvertReadWays::files_ = nullptr;
qv::YrdRawStream YrdConvertReadWays::streams_[3];

// The photons are merged at the same points of the input whether the kernel
// reads ahead, the conversion reads itself, or the ring refuses its
// requests: the output is the same byte for byte.
TEST_F(YrdConvertReadWays, EveryWayOfReadingWritesTheSameBytes) {
  {
    qv::ZpnAsyncIo io;
    if (!io.open()) GTEST_SKIP() << "the system grants no submission ring";
  }
  if (!RunWith(Refused::setup, [] {})) GTEST_SKIP() << "no system-call filter can be had here";
  struct Case {
    int16_t first, second;
  };
  for (const Case c : {Case{0, 1}, Case{2, -1}}) {
    SCOPED_TRACE(c.first);
    std::vector<std::vector<uint32_t>> got;
    for (const Refused way : {Refused::none, Refused::setup, Refused::enter}) {
      int16_t r = 1;
      ASSERT_TRUE(RunWith(way, [&] { r = Run(c.first, c.second, 200000); }));
      ASSERT_EQ(r, 0);
      got.push_back(ReadWords(out_));
    }
    EXPECT_GT(got[0].size(), 50000u);
    for (size_t k = 1; k < got.size(); ++k) {
      SCOPED_TRACE(k);
      const auto diff = std::mismatch(got[0].begin(), got[0].end(), got[k].begin(), got[k].end());
      EXPECT_EQ(got[k].size(), got[0].size());
      EXPECT_TRUE(diff.first == got[0].end())
          << "first difference at word " << (diff.first - got[0].begin());
    }
  }
}

}  // namespace
