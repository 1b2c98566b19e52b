// Streams and conversions across fork(): the child made by fork() from a
// process with a file stream open, or with a conversion running, reads on,
// closes and ends without holding anything of the parent's up, and the
// parent goes on to the end with every photon and every byte as without
// the child.
#include <unistd.h>

#include <string>
#include <vector>

#include "photon/data/yrd_convert.h"
#include "test_yrd_convert_encoder.h"
#include "zpn_fork_util.h"
#include "zpn_stream_util.h"

namespace {

using namespace qv;
using zpnstream::put32;

class ZpnStreamFork : public zpnstream::StreamFixture {
 protected:
  void SetUp() override {
    StreamFixture::SetUp();
    yrd_convert_discard();
  }
  void TearDown() override {
    yrd_convert_discard();
    StreamFixture::TearDown();
  }
  // FIFO type 4 records of n photons at rising macro times (an MTOV flag
  // at each overflow), so that no two photons are alike.
  static std::vector<uint8_t> Rising(uint32_t n, uint64_t* t) {
    std::vector<uint8_t> b;
    b.reserve(size_t{n} * 4);
    for (uint32_t k = 0; k < n; ++k) {
      const uint64_t before = *t >> 12;
      *t += 1 + k % 7;
      const uint32_t mtov = (*t >> 12) != before ? 1u << 30 : 0u;
      put32(b, mtov | (k % 16) << 12 | uint32_t(*t & 0xFFF));
    }
    return b;
  }
};

bool Same(const _CountingPhoton& a, const _CountingPhoton& b) {
  return a.mtime == b.mtime && a.micro_time == b.micro_time && a.rout_chan == b.rout_chan &&
         a.flags == b.flags;
}

// Photons read on from `from`, each against the reference, to the end of
// the data; the count of photons that differ (or went missing or came on).
uint64_t ReadOn(int16_t h, const std::vector<_CountingPhoton>& ref, uint64_t from) {
  _CountingPhoton p{};
  uint64_t k = from, wrong = 0;
  int16_t r;
  while ((r = ZPN_get_photon(h, &p)) == 0) {
    if (k >= ref.size() || !Same(p, ref[k])) ++wrong;
    ++k;
  }
  return wrong + (r == 2 ? 0 : 1) + (k == ref.size() ? 0 : 1);
}

TEST_F(ZpnStreamFork, AFileStreamGoesOnInBothProcesses) {
  // Two files of several read buffers each, so that a read ahead is under
  // way when the process forks.
  uint64_t t = 0;
  Write("fork_001.zpn", Rising(2500000, &t));
  Write("fork_002.zpn", Rising(2500000, &t));
  const std::string first = Path("fork_001.zpn");
  int16_t h = ZPN_init_phot_stream(4, first.c_str(), 0, 0, 1);
  ASSERT_GE(h, 0);
  const std::vector<_CountingPhoton> ref = ReadAll(h);
  ASSERT_EQ(ref.size(), 5000000u);
  ZPN_close_phot_stream(h);

  constexpr uint64_t kBefore = 1500000;
  for (bool child_closes : {true, false}) {
    SCOPED_TRACE(child_closes ? "the child closes the stream" : "the child ends with it open");
    h = ZPN_init_phot_stream(4, first.c_str(), 0, 0, 1);
    ASSERT_GE(h, 0);
    _CountingPhoton p{};
    for (uint64_t k = 0; k < kBefore; ++k) {
      ASSERT_EQ(ZPN_get_photon(h, &p), 0);
      ASSERT_TRUE(Same(p, ref[k])) << k;
    }
    const int status = zpnfork::RunInChild([&] {
      int fault = ReadOn(h, ref, kBefore) != 0 ? 1 : 0;
      _CountingStreamInfo i{};
      if (ZPN_get_phot_stream_info(h, &i) != 0 || i.processed != i.total_size ||
          i.photon_count != ref.size())
        fault |= 2;
      if (child_closes && ZPN_close_phot_stream(h) != 0) fault |= 4;
      return fault;
    });
    EXPECT_EQ(status, 0);
    const zpnfork::HangGuard guard(60);
    EXPECT_EQ(ReadOn(h, ref, kBefore), 0u);
    const auto i = Info(h);
    EXPECT_EQ(i.processed, i.total_size);
    EXPECT_EQ(i.photon_count, ref.size());
    EXPECT_EQ(ZPN_close_phot_stream(h), 0);
  }
}

TEST_F(ZpnStreamFork, AConversionGoesOnInTheParentOnly) {
  // A raw two-TDC set of several read buffers, converted in slices.
  const auto photons = yrdtest::MakePhotons(1500000, 8, 3000, 0, 31);
  const std::vector<uint32_t> rec = yrdtest::Encode8(photons, 1);
  const std::vector<uint32_t> hdr{0x05000000u | 41000u};
  const size_t half = rec.size() / 2;
  ASSERT_TRUE(yrdtest::WriteWords(Path("raw_000.zpn"), hdr,
                                  std::vector<uint32_t>(rec.begin(), rec.begin() + long(half))));
  ASSERT_TRUE(yrdtest::WriteWords(Path("raw_001.zpn"), hdr,
                                  std::vector<uint32_t>(rec.begin() + long(half), rec.end())));
  const std::string first = Path("raw_000.zpn");
  constexpr int32_t kSlice = 200000;
  int16_t h = -1;
  const auto convert = [&](std::string out, int calls) {
    h = ZPN_init_phot_stream(8, first.c_str(), 0, 0x1 | 0x2 | 0x8, 1);
    if (h < 0) return int16_t(-100);
    int16_t r = ZPN_convert_yrd_raw_data(h, -1, 1, out.data(), kSlice);
    for (int c = 1; r > 0 && c != calls; ++c)
      r = ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, kSlice);
    return r;
  };
  ASSERT_EQ(convert(Path("ref.zpn"), 0), 0);
  const std::string ref = qv_test::ReadFile(Path("ref.zpn"));
  ASSERT_GT(ref.size(), 4000000u);

  // Forked in the middle, with the output's write and the input's read
  // ahead under way.
  ASSERT_GT(convert(Path("out.zpn"), 3), 0);
  const int status = zpnfork::RunInChild([&] {
    // The conversion is the parent's: the child has none running.
    int fault = ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, kSlice) == kYrdErrNotRunning ? 0 : 1;
    // Its copy of the input stream reads on and closes.
    _CountingPhoton p{};
    for (int k = 0; k < 100000; ++k)
      if (ZPN_get_photon(h, &p) != 0) fault |= 2;
    if (ZPN_close_phot_stream(h) != 0) fault |= 4;
    return fault;
  });
  EXPECT_EQ(status, 0);
  const zpnfork::HangGuard guard(60);
  int16_t r = 1;
  while (r > 0) r = ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, kSlice);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(qv_test::ReadFile(Path("out.zpn")) == ref);
}

}  // namespace
