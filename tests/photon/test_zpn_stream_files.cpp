// File streams: photon-file sets, header words, reading across files and
// the decoding of every record format against known photons.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "photon/core/zpn_err.h"
#include "test_yrd_convert_encoder.h"
#include "zpn_stream_util.h"

namespace {

using namespace qv;
using zpnstream::Encode;
using zpnstream::put16;
using zpnstream::put32;
using zpnstream::Truth;

class ZpnStreamFiles : public zpnstream::StreamFixture {
 protected:
  // Records of a type-4 stream without header: photon k at macro time k+1.
  static std::vector<uint8_t> Simple(uint32_t first, uint32_t n) {
    std::vector<uint8_t> b;
    for (uint32_t k = 0; k < n; ++k) put32(b, (first + k) & 0xFFF);
    return b;
  }
  static std::vector<uint64_t> Times(const std::vector<_CountingPhoton>& v) {
    std::vector<uint64_t> t;
    for (const auto& p : v) t.push_back(uint64_t{p.mtime});
    return t;
  }
};

TEST_F(ZpnStreamFiles, FileSetTable) {
  for (int k = 5; k <= 8; ++k)
    Write("run_00" + std::to_string(k) + ".zpn", Simple(k * 10, uint32_t(k)));
  Write("data.zpn", Simple(1, 1));
  Write("data001.zpn", Simple(2, 2));
  Write("data002.zpn", Simple(4, 3));
  Write("pair_9-16.zpn", Simple(1, 1));
  Write("RUN_005.zpn", Simple(100, 2));

  const int16_t h = ZPN_init_phot_stream(4, Path("run_005.zpn").c_str(), 0, 0, 1);
  ASSERT_GE(h, 0);
  auto i = Info(h);
  EXPECT_EQ(i.no_of_files, 4);
  EXPECT_EQ(i.first_file_no, 5);
  EXPECT_EQ(i.total_size, uint64_t(4 * (5 + 6 + 7 + 8)));
  EXPECT_STREQ(i.base_name, Path("run_").c_str());
  EXPECT_STREQ(i.cur_file_name, Path("run_005.zpn").c_str());
  int16_t last = 0;
  const auto all = ReadAll(h, &last);
  EXPECT_EQ(last, 2);
  ASSERT_EQ(all.size(), 26u);
  EXPECT_EQ(uint64_t{all.front().mtime}, 50u);
  EXPECT_EQ(uint64_t{all.back().mtime}, 87u);
  i = Info(h);
  EXPECT_EQ(i.processed, i.total_size);
  EXPECT_EQ(i.file_index, 3);
  EXPECT_EQ(i.cur_no, 8);
  // The same set again: the same handle, rewound.
  EXPECT_EQ(ZPN_init_phot_stream(4, Path("run_005.zpn").c_str(), 0, 0, 1), h);
  i = Info(h);
  EXPECT_EQ(i.processed, 0u);
  EXPECT_EQ(i.photon_count, 0u);
  EXPECT_EQ(Times(ReadAll(h)), Times(all));
  // Without extension: the same set; names differing in case are another set.
  EXPECT_EQ(ZPN_init_phot_stream(4, Path("run_005").c_str(), 0, 0, 1), h);
  const int16_t upper = ZPN_init_phot_stream(4, Path("RUN_005.zpn").c_str(), 0, 0, 1);
  ASSERT_GE(upper, 0);
  EXPECT_NE(upper, h);
  EXPECT_EQ(uint64_t{ReadAll(upper).front().mtime}, 100u);
  // Two files of four.
  const int16_t two = ZPN_init_phot_stream(4, Path("run_005.zpn").c_str(), 2, 0, 1);
  EXPECT_NE(two, h);
  EXPECT_EQ(Info(two).no_of_files, 2);
  EXPECT_EQ(ReadAll(two).size(), 11u);
  // An unnumbered first file and numbered files after it.
  const int16_t d = ZPN_init_phot_stream(4, Path("data.zpn").c_str(), 0, 0, 1);
  i = Info(d);
  EXPECT_EQ(i.no_of_files, 3);
  EXPECT_EQ(i.first_file_no, 0);
  EXPECT_EQ(Times(ReadAll(d)), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  // The second TDC in the name.
  const int16_t t2 = ZPN_init_phot_stream(8, Path("pair_9-16.zpn").c_str(), 0, 0x2, 1);
  EXPECT_EQ(Info(t2).stream_type & 0x6, 0x4);
  // Missing: -14 and no slot taken; a name too long for the record: -14.
  const int open = g_streams.open_count;
  EXPECT_EQ(ZPN_init_phot_stream(4, Path("none_001.zpn").c_str(), 0, 0, 1), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_init_phot_stream(4, "", 0, 0, 1), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_init_phot_stream(4, nullptr, 0, 0, 1), ZPN_WRONG_PAR2);
  const std::string long_name(300, 'x');
  Write(long_name.substr(0, 250) + ".zpn", Simple(1, 1));
  EXPECT_EQ(ZPN_init_phot_stream(4, Path(long_name.substr(0, 250) + ".zpn").c_str(), 0, 0, 1),
            ZPN_WRONG_PAR2);
  EXPECT_EQ(g_streams.open_count, open);
  EXPECT_EQ(ZPN_init_phot_stream(1, Path("data.zpn").c_str(), 0, 0, 1), ZPN_WRONG_PAR1);
  EXPECT_EQ(ZPN_init_phot_stream(11, Path("data.zpn").c_str(), 0, 0, 1), ZPN_WRONG_PAR1);
}

TEST_F(ZpnStreamFiles, HeaderWordsPerFifoType) {
  struct Row {
    const char* what;
    int16_t fifo_type;
    uint16_t type_in;
    uint32_t w0, w1;
    int32_t mt_clock;
    int16_t rout_chan;
    uint16_t type_out;  // bits 0x1, 0x200 and 0x700
    uint32_t start_offset;
    uint64_t first_record;  // byte where records begin
  } rows[] = {
      {"type 4 header", 4, 1, 0x80000000u | (2u << 27) | 250, 0, 250, 4, 0x1, 0, 4},
      {"type 4 marker and raw bits", 4, 1, 0x86000000u | 250, 0, 250, 1, 0x601, 0, 4},
      {"clock 50 is no header", 4, 1, 0x80000000u | 50, 0, 0, 16, 0x0, 0, 0},
      {"clock 50000 is no header", 4, 1, 0x80000000u | 50000, 0, 0, 16, 0x0, 0, 0},
      {"marker bit of the caller kept", 4, 0x201, 0x80000000u | 250, 0, 250, 1, 0x201, 0, 4},
      {"type 3", 3, 1, 0x800001F4u | (3u << 27), 0, 500, 8, 0x1, 0, 4},
      {"type 8 raw with offset", 8, 1, 0x05000000u | 41000, 0x1234, 41000, 20, 0x501, 0x1234, 8},
      {"type 8 raw, offset halved", 8, 1, 0x05000000u | 90000, 0x1234, 90000, 20, 0x501, 0x91A, 8},
      {"type 8 converted", 8, 1, 0xC1000000u | 41000, 0, 41000, 20, 0x101, 0, 4},
      {"type 10", 10, 1, 0xC1000000u | 25000, 0, 25000, 20, 0x101, 0, 8},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "h" + std::to_string(n++) + ".zpn";
    std::vector<uint8_t> b;
    put32(b, r.w0);
    put32(b, r.w1);
    put32(b, 0x00000001);
    Write(name, b);
    const int16_t h =
        ZPN_init_phot_stream(r.fifo_type, Path(name).c_str(), 0, int16_t(r.type_in), 0x3F);
    ASSERT_GE(h, 0);
    const auto i = Info(h);
    EXPECT_EQ(i.mt_clock, r.mt_clock);
    EXPECT_EQ(i.rout_chan, r.rout_chan);
    EXPECT_EQ(i.stream_type & 0x701, r.type_out);
    EXPECT_EQ(i.start_offset, r.start_offset);
    _CountingPhoton p{};
    (void)ZPN_get_photon(h, &p);
    EXPECT_GE(Info(h).processed, r.first_record + 4) << "records read from the header";
    EXPECT_EQ(ZPN_close_phot_stream(h), 0);
  }
}

TEST_F(ZpnStreamFiles, EncoderRoundTripAcrossFiles) {
  for (int fifo : {2, 3, 4, 8}) {
    SCOPED_TRACE(fifo);
    const auto e = Encode(fifo, 3000, 7 + fifo, fifo == 4);
    // Three files at record boundaries, each with its header word.
    const size_t rec = fifo == 2 ? 6 : 4;
    const size_t cut1 = (e.bytes.size() / rec / 3) * rec, cut2 = 2 * cut1;
    uint32_t head = fifo == 2   ? 0
                    : fifo == 8 ? 0xC1000000u | 41000
                                : 0x80000000u | (4u << 27) | 250;
    if (fifo == 4) head |= 0x2000000;  // markers present
    const std::string stem = "enc" + std::to_string(fifo) + "_";
    for (int f = 0; f < 3; ++f) {
      std::vector<uint8_t> b;
      if (fifo == 2) {
        put16(b, 500);
        put16(b, 0x1000 | (8 << 8));
        put16(b, 500);
      } else {
        put32(b, head);
      }
      const size_t from = f == 0 ? 0 : f == 1 ? cut1 : cut2;
      const size_t to = f == 0 ? cut1 : f == 1 ? cut2 : e.bytes.size();
      b.insert(b.end(), e.bytes.begin() + long(from), e.bytes.begin() + long(to));
      Write(stem + "00" + std::to_string(f + 1) + ".zpn", b);
    }
    const int16_t h =
        ZPN_init_phot_stream(int16_t(fifo), Path(stem + "001.zpn").c_str(), 0, 1, 0x3F);
    ASSERT_GE(h, 0);
    std::vector<Truth> got;
    for (const auto& p : ReadAll(h)) got.push_back(zpnstream::T(p));
    ASSERT_EQ(got.size(), e.truth.size());
    EXPECT_TRUE(got == e.truth);
    const auto i = Info(h);
    EXPECT_EQ(i.photon_count, e.photons);
    EXPECT_EQ(i.processed, i.total_size);
    EXPECT_EQ(i.marker_count[0] + i.marker_count[1] + i.marker_count[2] + i.marker_count[3] > 0,
              e.markers > 0);
  }
}

// Files of several read buffers, of sizes that are no whole number of them:
// the reads ahead (in parts, up to each file's end) and the reads at each
// file's start give every photon once, in order.
TEST_F(ZpnStreamFiles, ReadAheadAcrossLargeFiles) {
  for (int fifo : {2, 4}) {
    SCOPED_TRACE(fifo);
    const size_t rec = fifo == 2 ? 6 : 4;
    const auto e = Encode(fifo, 2600000, 31 + fifo);
    const size_t cut = (e.bytes.size() * 3 / 5) / rec * rec + rec * 777;
    const std::string stem = "big" + std::to_string(fifo) + "_";
    Write(stem + "001.zpn", std::vector<uint8_t>(e.bytes.begin(), e.bytes.begin() + long(cut)));
    Write(stem + "002.zpn", std::vector<uint8_t>(e.bytes.begin() + long(cut), e.bytes.end()));
    const int16_t h =
        ZPN_init_phot_stream(int16_t(fifo), Path(stem + "001.zpn").c_str(), 0, 0, 0x3F);
    ASSERT_GE(h, 0);
    std::vector<Truth> got;
    got.reserve(e.truth.size());
    int16_t last = 0;
    for (const auto& p : ReadAll(h, &last)) got.push_back(zpnstream::T(p));
    EXPECT_EQ(last, 2);
    ASSERT_EQ(got.size(), e.truth.size());
    EXPECT_TRUE(got == e.truth);
    EXPECT_EQ(Info(h).processed, e.bytes.size());
  }
}

// The stream record read between photons is what the photons handed out so
// far leave, however far the reader has decoded ahead: the position after
// the k-th photon's record, its counters, its time.
TEST_F(ZpnStreamFiles, InformationBetweenPhotons) {
  // Plain photons over two files: after photon k the reader stands behind
  // record k. Short files, and files of many batches decoded ahead (a reader
  // that decodes far ahead of the calls, and around its ring many times).
  _CountingPhoton p{};
  struct Set {
    const char* stem;
    uint32_t first, second, every;
  };
  for (const Set& t : {Set{"pos_", 3000, 2500, 997}, Set{"many_", 70000, 60000, 4999}}) {
    SCOPED_TRACE(t.stem);
    const std::string stem = t.stem;
    Write(stem + "001.zpn", Simple(1, t.first));
    Write(stem + "002.zpn", Simple(t.first + 1, t.second));
    const int16_t h = ZPN_init_phot_stream(4, Path(stem + "001.zpn").c_str(), 0, 0, 1);
    ASSERT_GE(h, 0);
    const uint64_t n = uint64_t{t.first} + t.second;
    for (uint64_t k = 1; k <= n; ++k) {
      ASSERT_EQ(ZPN_get_photon(h, &p), 0);
      ASSERT_EQ(uint64_t{p.mtime}, k & 0xFFF);
      if (k % t.every != 0 && k != t.first && k != t.first + 1 && k != n) continue;
      const auto i = Info(h);
      EXPECT_EQ(i.photon_count, k);
      EXPECT_EQ(i.processed, 4 * k);
      EXPECT_EQ(i.file_pos, k <= t.first ? 4 * k : 4 * (k - t.first)) << k;
      EXPECT_EQ(i.cur_no, k <= t.first ? 1 : 2) << k;
    }
    EXPECT_EQ(ZPN_get_photon(h, &p), 2);
    EXPECT_EQ(Info(h).processed, 4 * n);
    ZPN_close_phot_stream(h);
  }

  // Encoded data with overflows, gaps and markers: the record read after
  // every photon and the record read now and then agree at every point.
  for (int fifo : {2, 4, 8}) {
    SCOPED_TRACE(fifo);
    const auto e = Encode(fifo, 6000, 31 + fifo, fifo == 4);
    const std::string name = "between" + std::to_string(fifo) + ".zpn";
    Write(name, e.bytes);
    const int16_t every = ZPN_init_phot_stream(int16_t(fifo), Path(name).c_str(), 0, 0, 0x3F);
    ASSERT_GE(every, 0);
    std::vector<_CountingStreamInfo> each;
    while (ZPN_get_photon(every, &p) == 0) each.push_back(Info(every));
    ASSERT_GT(each.size(), 5000u);
    ZPN_close_phot_stream(every);
    const int16_t some = ZPN_init_phot_stream(int16_t(fifo), Path(name).c_str(), 0, 0, 0x3F);
    for (size_t k = 0; k < each.size(); ++k) {
      ASSERT_EQ(ZPN_get_photon(some, &p), 0);
      if (k % 1231 != 0 && k + 1 != each.size()) continue;
      const auto i = Info(some);
      EXPECT_EQ(i.processed, each[k].processed) << k;
      EXPECT_EQ(i.file_pos, each[k].file_pos) << k;
      EXPECT_EQ(i.photon_count, each[k].photon_count) << k;
      EXPECT_EQ(i.invalid_count, each[k].invalid_count) << k;
      EXPECT_EQ(i.gap_count, each[k].gap_count) << k;
      EXPECT_EQ(i.marker_count[0] + i.marker_count[1],
                each[k].marker_count[0] + each[k].marker_count[1])
          << k;
      EXPECT_EQ(i.stream_time, each[k].stream_time) << k;
    }
    // After the last photon, the records behind it are read by the next call.
    EXPECT_EQ(ZPN_get_photon(some, &p), 2);
    EXPECT_EQ(Info(some).processed, Info(some).total_size);
    ZPN_close_phot_stream(some);
  }
}

TEST_F(ZpnStreamFiles, RawRecordBetweenPhotons) {
  // Raw two-TDC files with a header (clock and start offset) over many
  // sub-periods and periods, with gaps and fillers: after every photon, and
  // after every seventh, the record's stream time is the one of that photon's
  // overflow count N and macro time m: for FIFO type 8
  // start_offset c u + q s + r c u + N P, with q, r of m (fine clock) or of
  // 2m (coarse clock) by the 77760 ticks of a sub-period, s 3.2 or 6.4 us;
  // for FIFO type 10 q 1e-5 + r c u + N P with q, r of m by 399900.
  struct Case {
    int fifo;
    uint32_t clock, offset;
  };
  _CountingPhoton p{};
  for (const Case& t : {Case{8, 41000, 1234}, Case{8, 90000, 2468}, Case{10, 25000, 0}}) {
    const bool fine = t.fifo == 8 && t.clock < 82305;
    const uint64_t range = t.fifo == 8 ? yrdtest::kRange8 : yrdtest::kRange10;
    std::vector<yrdtest::RawPhoton> photons =
        yrdtest::MakePhotons(20000, t.fifo == 8 ? 8 : 16, range / 700, 0, 5u + t.clock);
    for (size_t k = 0; k < photons.size(); k += 97) photons[k].gap = true;
    for (size_t k = 50; k < photons.size(); k += 89) photons[k].fillers = t.fifo == 8;
    const std::vector<uint32_t> header = {t.clock | 1u << 24, t.offset};
    const std::string name = "rawlook" + std::to_string(t.clock) + "_001.zpn";
    ASSERT_TRUE(yrdtest::WriteWords(
        Path(name), header, t.fifo == 8 ? yrdtest::Encode8(photons) : yrdtest::Encode10(photons)));
    const uint32_t offset = fine || t.fifo == 10 ? t.offset : t.offset >> 1;
    const double c = t.clock, u = 1e-15;
    for (uint64_t every : {1, 7}) {
      SCOPED_TRACE(std::to_string(t.clock) + " every " + std::to_string(every));
      const int16_t h = ZPN_init_phot_stream(int16_t(t.fifo), Path(name).c_str(), 0,
                                             int16_t(kStHeader | kStRaw), 0x3F);
      ASSERT_GE(h, 0);
      uint64_t gaps = 0, wrong = 0;
      for (size_t k = 0; k < photons.size(); ++k) {
        ASSERT_EQ(ZPN_get_photon(h, &p), 0) << k;
        gaps += photons[k].gap;
        if ((k + 1) % every != 0) continue;
        const _CountingStreamInfo i = Info(h);
        const uint64_t N = photons[k].t / range, m = photons[k].t % range;
        double want;
        if (t.fifo == 8) {
          const uint64_t mm = fine ? m : m / 2 * 2;  // coarse: 2m of the halved time
          want = offset * c * u + double(mm / 77760) * (fine ? 3.2e-6 : 6.4e-6) +
                 double(mm % 77760) * c * u + N * 0.0008192;
        } else {
          want = double(m / 399900) * 1e-5 + double(m % 399900) * c * u + N * 8e-5;
        }
        const bool bad = i.stream_time != want || i.photon_count != k + 1 || i.gap_count != gaps;
        if (bad && wrong++ == 0)
          ADD_FAILURE() << "photon " << k << ": " << i.stream_time << " for " << want << ", "
                        << i.photon_count << " photons, " << i.gap_count << " gaps for " << gaps;
      }
      EXPECT_EQ(wrong, 0u);
      ZPN_close_phot_stream(h);
    }
  }
}

TEST_F(ZpnStreamFiles, RecordWholeOverWhatTheCallersRecordHeld) {
  // Whatever the caller's record held, it gets the stream's record: the
  // fields as they are and the names as whole strings, for short names and
  // for names that fill their arrays (a deep folder), between photons and
  // at the end.
  _CountingPhoton p{};
  // The longest name a stream takes fills its array but for the end.
  const size_t room = std::min<size_t>(kZpnStreamNameSize - 1 - Path("/w_001.zpn").size(), 255);
  for (size_t folder : {size_t{1}, room - 9, room}) {
    SCOPED_TRACE(folder);
    const std::string sub(folder, 'd');
    ASSERT_EQ(::mkdir(Path(sub).c_str(), 0700), 0);
    Write(sub + "/w_001.zpn", Simple(1, 3000));
    const std::string first = Path(sub + "/w_001.zpn");
    const int16_t h = ZPN_init_phot_stream(4, first.c_str(), 0, 0, 1);
    ASSERT_GE(h, 0);
    for (int k = 0;; ++k) {
      const int16_t r = ZPN_get_photon(h, &p);
      if (k % 700 != 0 && r == 0) continue;
      _CountingStreamInfo clean{}, held;
      std::memset(&held, 0xA5, sizeof held);
      ASSERT_EQ(ZPN_get_phot_stream_info(h, &clean), 0);
      ASSERT_EQ(ZPN_get_phot_stream_info(h, &held), 0);
      EXPECT_EQ(std::string(held.cur_file_name), first) << k;
      EXPECT_EQ(std::string(held.base_name), std::string(clean.base_name)) << k;
      EXPECT_EQ(std::memcmp(&held, &clean, offsetof(_CountingStreamInfo, base_name)), 0) << k;
      const size_t tail = offsetof(_CountingStreamInfo, first_file_no);
      EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&held) + tail,
                            reinterpret_cast<const char*>(&clean) + tail, sizeof held - tail),
                0)
          << k;
      if (r != 0) break;
    }
    ZPN_close_phot_stream(h);
  }
}

TEST_F(ZpnStreamFiles, PartialShortAndVanishingFiles) {
  // A file that ends 2 or 4 bytes into a record: the cut record is passed
  // over and, never decoded, adds nothing to processed, in the first file
  // of a set and in its last. FIFO type 2 (6-byte records) and type 4.
  struct Cut {
    int16_t fifo_type;
    size_t cut;
    bool last_file;
  };
  const auto records = [](int16_t fifo_type, uint32_t first, uint32_t n) {
    std::vector<uint8_t> b;
    for (uint32_t t = first; t < first + n; ++t) {
      if (fifo_type == 4) {
        put32(b, t);
        continue;
      }
      put16(b, 0);
      put16(b, t >> 16);
      put16(b, t & 0xFFFF);
    }
    return b;
  };
  for (const Cut& c :
       {Cut{4, 2, false}, Cut{4, 2, true}, Cut{2, 2, false}, Cut{2, 4, false}, Cut{2, 4, true}}) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.fifo_type << " cut " << c.cut << " last " << c.last_file);
    const size_t rec = c.fifo_type == 2 ? 6 : 4;
    auto a = records(c.fifo_type, 1, 3), b = records(c.fifo_type, 10, 2);
    auto& cut = c.last_file ? b : a;
    cut.insert(cut.end(), c.cut, uint8_t{0x55});
    const std::string stem =
        "part" + std::to_string(c.fifo_type) + std::to_string(c.cut) + (c.last_file ? "l_" : "f_");
    Write(stem + "001.zpn", a);
    Write(stem + "002.zpn", b);
    const int16_t h = ZPN_init_phot_stream(c.fifo_type, Path(stem + "001.zpn").c_str(), 0, 0, 1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(Times(ReadAll(h)), (std::vector<uint64_t>{1, 2, 3, 10, 11}));
    const auto i = Info(h);
    EXPECT_EQ(i.total_size, 5 * rec + c.cut);
    EXPECT_EQ(i.processed, 5 * rec);
    ZPN_close_phot_stream(h);
  }

  // A file shorter than its header: the missing bytes are zero (no header
  // of type 4), nothing read past it.
  Write("short_001.zpn", {0x01, 0x00});
  int16_t h = ZPN_init_phot_stream(4, Path("short_001.zpn").c_str(), 0, 1, 1);
  ASSERT_GE(h, 0);
  EXPECT_EQ(Info(h).stream_type & 1, 0);
  int16_t last = 0;
  EXPECT_TRUE(ReadAll(h, &last).empty());
  EXPECT_EQ(last, 2);
  EXPECT_EQ(Info(h).processed, 0u);  // no record in it
  // A two-TDC file shorter than its two header words.
  Write("tshort_001.zpn", {0x00, 0x00, 0x00, 0xC1, 0x01});
  h = ZPN_init_phot_stream(10, Path("tshort_001.zpn").c_str(), 0, 1, 1);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(ReadAll(h, &last).empty());
  EXPECT_EQ(last, 2);

  // A file that vanishes: -1, the stream keeps its place and goes on once
  // the file is back; a file that shrinks ends the data early.
  Write("gone_001.zpn", Simple(1, 2));
  Write("gone_002.zpn", Simple(5, 2));
  h = ZPN_init_phot_stream(4, Path("gone_001.zpn").c_str(), 0, 0, 1);
  _CountingPhoton p{};
  ASSERT_EQ(ZPN_get_photon(h, &p), 0);
  ASSERT_EQ(ZPN_get_photon(h, &p), 0);
  ASSERT_EQ(::unlink(Path("gone_002.zpn").c_str()), 0);
  EXPECT_EQ(ZPN_get_photon(h, &p), ZPN_OPEN_FILE);
  EXPECT_EQ(ZPN_get_photon(h, &p), ZPN_OPEN_FILE);
  EXPECT_EQ(Info(h).processed, 8u);
  EXPECT_EQ(Info(h).file_pos, 8u);
  Write("gone_002.zpn", Simple(5, 1));
  ASSERT_EQ(ZPN_get_photon(h, &p), 0);
  EXPECT_EQ(uint64_t{p.mtime}, 5u);
  EXPECT_EQ(ZPN_get_photon(h, &p), 2);
}

TEST_F(ZpnStreamFiles, SingleRecordFormats) {
  struct Row {
    const char* what;
    int16_t fifo_type;
    uint16_t stream_type;
    int16_t read_mask;
    std::vector<uint32_t> words;  // 32-bit records (type 2: 16-bit words)
    std::vector<Truth> photons;
    uint32_t gaps;
  } rows[] = {
      {"type 4 overflow record of 5",
       4,
       0,
       1,
       {0xC0000005u, 0x00000001u},
       {{5 * 4096 + 1, 4095, 0, 0}},
       0},
      {"type 4 overflow with gap counts 1",
       4,
       0,
       1,
       {0xE0000005u, 0x00000001u},
       {{4096 + 1, 4095, 0, 0}},
       1},
      {"type 4 overflow on a raw stream counts 1",
       4,
       0x400,
       1,
       {0xC0000005u, 0x00000001u},
       {{4096 + 1, 4095, 0, 0}},
       0},
      {"type 4 photon", 4, 0, 1, {(161u << 16) | (2u << 12) | 837u}, {{837, 3934, 2, 0}}, 0},
      {"type 4 invalid photon asked for", 4, 0, 3, {0x80000000u | 7u}, {{7, 4095, 0, 1}}, 0},
      {"type 4 invalid photon skipped", 4, 0, 1, {0x80000000u | 7u}, {}, 0},
      {"type 4 fifth routing bit", 4, 0, 1, {0x10000000u | (3u << 12) | 9u}, {{9, 4095, 19, 0}}, 0},
      {"type 4 marker", 4, 0x200, 0x3F, {0x90000000u | (5u << 12) | 9u}, {{9, 0, 0, 0x5000}}, 0},
      {"type 3 marker in a file",
       3,
       0x200,
       0x3F,
       {0x90000000u | (1u << 25) | (9u << 8)},
       {{9, 0, 0, 0x1000}},
       0},
      {"type 4 gap, time below the last",
       4,
       0,
       1,
       {100u, 0x20000000u | 50u},
       {{100, 4095, 0, 0}, {4096 + 50, 4095, 0, 2}},
       1},
      {"type 2",
       2,
       0,
       1,
       {0x2ABC, 0x0312, 0x3456},
       {{(1u << 24) + 0x123456, uint16_t(4095 - 0xABC), 3, 0}},
       0},
      {"converted two-TDC",
       8,
       0,
       1,
       {0x40000007u, (5u << 24) | 16u},
       {{7ull * (1 << 24) + 16, 0, 5, 0}},
       0},
      {"converted gap photon in a file",
       8,
       0,
       1,
       {0x20000000u | (5u << 24) | 16u},
       {{16, 0, 5, 2}},
       1},
      {"raw type 8, no period yet", 8, 0x400, 1, {(3u << 25) | 500u}, {}, 0},
      {"special channels: ordinary channel without 0x1",
       8,
       0x80,
       0x20,
       {(5u << 24) | 16u},
       {{16, 0, 5, 0}},
       0},
      {"special channel 4", 8, 0x80, 0x20, {(1u << 24) | 16u}, {{16, 0, 1, 0x8000}}, 0},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> b;
    for (uint32_t w : r.words) {
      if (r.fifo_type == 2)
        put16(b, w);
      else
        put32(b, w);
    }
    const std::string name = "rec" + std::to_string(n++) + ".zpn";
    Write(name, b);
    const int16_t h = ZPN_init_phot_stream(r.fifo_type, Path(name).c_str(), 0,
                                           int16_t(r.stream_type), r.read_mask);
    ASSERT_GE(h, 0);
    std::vector<Truth> got;
    for (const auto& p : ReadAll(h)) got.push_back(zpnstream::T(p));
    EXPECT_TRUE(got == r.photons) << got.size();
    EXPECT_EQ(Info(h).gap_count, r.gaps);
    ZPN_close_phot_stream(h);
  }
}

TEST_F(ZpnStreamFiles, TableLimitsAndChecks) {
  Write("one.zpn", {0, 0, 0, 0});
  std::vector<int16_t> hs;
  for (int k = 0; k < kZpnMaxStreams; ++k) {
    // A different read mask makes each a stream of its own.
    const int16_t h = ZPN_init_phot_stream(4, Path("one.zpn").c_str(), 0, 0, int16_t(k));
    ASSERT_GE(h, 0);
    hs.push_back(h);
  }
  EXPECT_EQ(ZPN_init_phot_stream(4, Path("one.zpn").c_str(), 0, 0, 100), kZpnStreamsFull);
  EXPECT_EQ(ZPN_close_phot_stream(hs[3]), 0);
  EXPECT_EQ(ZPN_close_phot_stream(hs[3]), ZPN_WRONG_PAR1);
  EXPECT_EQ(ZPN_init_phot_stream(4, Path("one.zpn").c_str(), 0, 0, 100), hs[3]);
  _CountingPhoton p{};
  EXPECT_EQ(ZPN_get_photon(-1, &p), ZPN_WRONG_PAR1);
  EXPECT_EQ(ZPN_get_photon(hs[0], nullptr), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_get_phot_stream_info(hs[0], nullptr), ZPN_WRONG_PAR2);
  g_zpn.zpn_init_done = 0;
  EXPECT_EQ(ZPN_get_photon(hs[0], &p), ZPN_NOT_INIT);
  EXPECT_EQ(ZPN_init_phot_stream(4, Path("one.zpn").c_str(), 0, 0, 1), ZPN_NOT_INIT);
  g_zpn.zpn_init_done = 1;
  // No module with FIFO modes in use.
  g_zpn.used_zpn[0] = 0;
  EXPECT_EQ(ZPN_init_phot_stream(4, Path("one.zpn").c_str(), 0, 0, 7), ZPN_WRONG_PAR1);
}

}  // namespace

#include <cstdlib>

#include "common/qv_panel.h"

namespace {

int Resize(qv::LStrHandle h, size_t n) {
  void* p = std::realloc(*h, sizeof(int32_t) + (n ? n : 1));
  if (!p) return qv::kLVFullErr;
  *h = static_cast<qv::LStr*>(p);
  return 0;
}
int RefuseResize(qv::LStrHandle, size_t) { return 42; }

TEST_F(ZpnStreamFiles, LabViewInformation) {
  Write("lv_001.zpn", Simple(1, 3));
  const int16_t h = ZPN_init_phot_stream(4, Path("lv_001.zpn").c_str(), 0, 0, 1);
  qv::LStr* a = static_cast<qv::LStr*>(std::calloc(1, 8));
  qv::LStr* b = static_cast<qv::LStr*>(std::calloc(1, 8));
  _CountingStreamInfoLV lv{};
  lv.base_name = &a;
  lv.cur_file_name = &b;
  qv::SetLVStringResizeHook(Resize);
  ASSERT_EQ(ZPN_LV_get_phot_stream_info(h, &lv), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a->str), size_t(a->cnt)), Path("lv_"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->str), size_t(b->cnt)), Path("lv_001.zpn"));
  EXPECT_EQ(lv.total_size, 12u);
  EXPECT_EQ(lv.fifo_type, 4);
  qv::SetLVStringResizeHook(RefuseResize);
  a->cnt = 0;
  EXPECT_EQ(ZPN_LV_get_phot_stream_info(h, &lv), 42);
  qv::SetLVStringResizeHook(nullptr);
  EXPECT_EQ(ZPN_LV_get_phot_stream_info(h, nullptr), ZPN_WRONG_PAR2);
  std::free(a);
  std::free(b);
}

}  // namespace
