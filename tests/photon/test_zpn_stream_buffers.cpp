// Buffered streams: the buffer list and its limits, records that straddle
// buffers, the waiting reader, data added in pieces and from another thread,
// and where buffered decoding differs from file decoding.
#include <atomic>
#include <cstring>
#include <thread>

#include "photon/core/zpn_err.h"
#include "photon/data/zpn_hard_decode.h"
#include "zpn_stream_util.h"

namespace {

using namespace qv;
using zpnstream::Encode;
using zpnstream::put32;
using zpnstream::Truth;

// Tests share the global stream table g_streams: they reach into it for values that the calls do
// not return, and set new_buffer_bytes so that a few bytes are enough to cross buffer limits.
class ZpnStreamBuffers : public zpnstream::StreamFixture {
 protected:
  // Reads batches until a call returns a non-zero code, which goes to last if the caller wants it.
  // Running out of data ends the loop too, so a test can add more and drain the same stream again.
  static std::vector<Truth> Drain(int16_t h, int16_t* last = nullptr, int32_t batch = 1000) {
    std::vector<Truth> out;
    std::vector<_CountingPhoton> buf(static_cast<size_t>(batch));
    for (;;) {
      // n is the room in the array on the way in and the number of photons on the way out, so it
      // is set afresh for each call.
      int32_t n = batch;
      const int16_t r = ZPN_get_photons_from_stream(h, buf.data(), &n);
      // Photons are copied before the code is looked at, because the call that runs out of data
      // can still deliver some.
      for (int32_t k = 0; k < n; ++k) out.push_back(zpnstream::T(buf[size_t(k)]));
      if (r != 0) {
        if (last) *last = r;
        return out;
      }
    }
  }
};

TEST_F(ZpnStreamBuffers, BufferMechanics) {
  const int16_t h = ZPN_init_buf_stream(4, 0, 1, 250, 0);
  ASSERT_GE(h, 0);
  auto i = Info(h);
  EXPECT_EQ(i.stream_type & 0x1101, 0x1001);
  EXPECT_EQ(i.mt_clock, 250);
  // Leaves 4 bytes free, so the 10 bytes added next are split: 4 fill the first buffer and 6 open
  // a second one. The total is size - 4 + 10 = size + 6.
  std::vector<uint8_t> big(kZpnNewBufferBytes - 4, 0);
  ASSERT_EQ(ZPN_add_data_to_stream(h, big.data(), uint32_t(big.size())), 0);
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(ZPN_add_data_to_stream(h, ten, 10), 0);
  i = Info(h);
  EXPECT_EQ(i.no_of_buf, 2);
  EXPECT_EQ(i.total_size, kZpnNewBufferBytes + 6);
  uint32_t n = 0;
  ASSERT_EQ(ZPN_get_stream_buffer_size(h, 0, &n), 0);
  EXPECT_EQ(n, kZpnNewBufferBytes);
  ASSERT_EQ(ZPN_get_stream_buffer_size(h, 1, &n), 0);
  EXPECT_EQ(n, 6u);
  // A new buffer gets the full size even though only 6 bytes are in it, which leaves room for
  // later pieces.
  EXPECT_EQ(g_streams.s[h]->bufs[1].alloc, kZpnNewBufferBytes);
  EXPECT_EQ(ZPN_get_stream_buffer_size(h, 2, &n), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_get_stream_buffer_size(h, 0, nullptr), -15);
  // Sizes.
  EXPECT_EQ(ZPN_add_data_to_stream(h, ten, 0), -15);
  // The array holds 10 bytes, so this size has to be refused before any data is read.
  EXPECT_EQ(ZPN_add_data_to_stream(h, ten, 0x4000003), -15);
  EXPECT_EQ(ZPN_add_data_to_stream(h, nullptr, 4), ZPN_WRONG_PAR2);
  // The total is set by hand to reach the limit without filling the stream: 2 bytes are left and 3
  // are asked for. The refused add must change neither the total nor the last buffer.
  g_streams.s[h]->info.total_size = kZpnStreamMaxBytes - 2;
  EXPECT_EQ(ZPN_add_data_to_stream(h, ten, 3), kZpnStreamTooLarge);
  EXPECT_EQ(g_streams.s[h]->info.total_size, kZpnStreamMaxBytes - 2);
  ASSERT_EQ(ZPN_get_stream_buffer_size(h, 1, &n), 0);
  EXPECT_EQ(n, 6u);
  // The true total goes back in, since the release below takes its 6 bytes off this number.
  g_streams.s[h]->info.total_size = kZpnNewBufferBytes + 6;
  // Read-out with release.
  char out[16] = {};
  n = sizeof out;
  // The last argument 1 releases the buffer once it is copied. The bytes are those from ten + 4
  // on, where the split fell, and the total drops by 6.
  ASSERT_EQ(ZPN_get_buffer_from_stream(h, 1, &n, out, 1), 0);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::memcmp(out, ten + 4, 6), 0);
  EXPECT_EQ(Info(h).total_size, kZpnNewBufferBytes);
  n = sizeof out;
  // A released buffer keeps its place in the list: reading it again succeeds with 0 bytes, while
  // an index past the list is an error.
  ASSERT_EQ(ZPN_get_buffer_from_stream(h, 1, &n, out, 0), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ZPN_get_buffer_from_stream(h, 1, nullptr, out, 0), -15);
  EXPECT_EQ(ZPN_get_buffer_from_stream(h, 1, &n, nullptr, 0), -16);
  EXPECT_EQ(ZPN_get_buffer_from_stream(h, 5, &n, out, 0), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_get_buffer_from_stream(40, 0, &n, out, 0), ZPN_WRONG_PAR1);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_WRONG_PAR1);
  // The other kind of stream.
  Write("f.zpn", {0, 0, 0, 0});
  // Each kind of stream has its own calls. The wrong kind gives kZpnStreamKind in both directions,
  // even though handle and arguments are valid.
  const int16_t f = ZPN_init_phot_stream(4, Path("f.zpn").c_str(), 0, 0, 1);
  EXPECT_EQ(ZPN_add_data_to_stream(f, ten, 4), kZpnStreamKind);
  int32_t c = 1;
  _CountingPhoton p{};
  EXPECT_EQ(ZPN_get_photons_from_stream(f, &p, &c), kZpnStreamKind);
  EXPECT_EQ(ZPN_get_photon(h, &p), kZpnStreamKind);
  EXPECT_EQ(ZPN_get_photons_from_stream(h, nullptr, &c), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_get_photons_from_stream(h, &p, nullptr), -15);
  EXPECT_EQ(ZPN_stream_reset(f), kZpnStreamKind);
}

TEST_F(ZpnStreamBuffers, ListLimitAndFailedAllocation) {
  // With one-byte buffers every byte added needs a buffer of its own, so the list is full after
  // kZpnBufListMax bytes.
  g_streams.new_buffer_bytes = 1;
  const int16_t h = ZPN_init_buf_stream(4, 0, 1, 250, 0);
  const uint8_t b = 0;
  for (int k = 0; k < kZpnBufListMax; ++k) ASSERT_EQ(ZPN_add_data_to_stream(h, &b, 1), 0) << k;
  EXPECT_EQ(Info(h).no_of_buf, int16_t(kZpnBufListMax));
  EXPECT_EQ(ZPN_add_data_to_stream(h, &b, 1), kZpnBufListFull);
  EXPECT_EQ(Info(h).total_size, uint64_t(kZpnBufListMax));
  // A failed allocation leaves the stream as it was.
  const int16_t h2 = ZPN_init_buf_stream(4, 0, 1, 250, 0);
  ASSERT_EQ(ZPN_add_data_to_stream(h2, &b, 1), 0);
  // The one buffer is full, so two bytes need two new ones. Count and total must both stay at 1: a
  // piece is added whole or not at all, with nothing left from a buffer obtained before the
  // failure.
  g_streams.fail_alloc_after = 1;
  const uint8_t two[2] = {};
  EXPECT_EQ(ZPN_add_data_to_stream(h2, two, 2), ZPN_MEM_ALLOC);
  EXPECT_EQ(Info(h2).total_size, 1u);
  EXPECT_EQ(Info(h2).no_of_buf, 1);
  // The 33rd stream of either kind.
  for (int k = 2; k < kZpnMaxStreams; ++k) ASSERT_GE(ZPN_init_buf_stream(4, 0, 1, 250, 0), 0);
  EXPECT_EQ(ZPN_init_buf_stream(4, 0, 1, 250, 0), kZpnStreamsFull);
  Write("f.zpn", {0, 0, 0, 0});
  EXPECT_EQ(ZPN_init_phot_stream(4, Path("f.zpn").c_str(), 0, 0, 1), kZpnStreamsFull);
}

TEST_F(ZpnStreamBuffers, WaitingReaderAndPieces) {
  for (int fifo : {2, 3, 4, 8}) {
    SCOPED_TRACE(fifo);
    const auto e = Encode(fifo, 2000, 11 + fifo, fifo == 4);
    // Only type 4 is encoded with the extra flag, and only its streams are opened with 0x200; the
    // two have to go together for the photons to match the truth.
    const uint16_t type = fifo == 4 ? 0x200 : 0;
    // Whole, into large buffers.
    const int16_t whole = ZPN_init_buf_stream(int16_t(fifo), int16_t(type), 0x3F, 41000, 0);
    ASSERT_EQ(ZPN_add_data_to_stream(whole, e.bytes.data(), uint32_t(e.bytes.size())), 0);
    int16_t last = 0;
    const auto ref = Drain(whole, &last);
    EXPECT_EQ(last, 2);
    ASSERT_EQ(ref.size(), e.truth.size());
    EXPECT_TRUE(ref == e.truth);
    // In 3-byte pieces into 7-byte buffers, released once read, decoded
    // after each piece: a partial record waits.
    g_streams.new_buffer_bytes = 7;
    const int16_t h =
        ZPN_init_buf_stream(int16_t(fifo), int16_t(type | kStRelease), 0x3F, 41000, 0);
    std::vector<Truth> got;
    for (size_t at = 0; at < e.bytes.size(); at += 3) {
      const size_t n = std::min<size_t>(3, e.bytes.size() - at);
      ASSERT_EQ(ZPN_add_data_to_stream(h, e.bytes.data() + at, uint32_t(n)), 0);
      const auto part = Drain(h, &last, 7);
      // A partial record gives the same code 2 as a clean end of data. It is not final: the next
      // piece lets the reader go on.
      EXPECT_EQ(last, 2);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(got == ref);
    const auto i = Info(h);
    EXPECT_EQ(i.processed, e.bytes.size());
    // Released buffers still count in no_of_buf, so the two numbers meet once everything is read.
    EXPECT_EQ(i.read_buf_count, i.no_of_buf);
    EXPECT_LE(i.total_size, 7u);  // all but the buffer read last released
    g_streams.new_buffer_bytes = kZpnNewBufferBytes;
    // Reset: the same photons again from a stream that keeps its buffers.
    const int16_t k = ZPN_init_buf_stream(int16_t(fifo), int16_t(type), 0x3F, 41000, 0);
    ASSERT_EQ(ZPN_add_data_to_stream(k, e.bytes.data(), uint32_t(e.bytes.size())), 0);
    EXPECT_TRUE(Drain(k) == ref);
    ASSERT_EQ(ZPN_stream_reset(k), 0);
    EXPECT_EQ(Info(k).photon_count, 0u);
    EXPECT_TRUE(Drain(k) == ref);
    // Each round opens three streams and closes none, so the table is cleared before the next
    // type.
    zpn_streams_reset();
  }
}

TEST_F(ZpnStreamBuffers, OneThreadAddsAnotherDecodes) {
  const auto e = Encode(4, 20000, 99, true);
  const int16_t ref_h = ZPN_init_buf_stream(4, 0x200, 0x3F, 250, 0);
  ASSERT_EQ(ZPN_add_data_to_stream(ref_h, e.bytes.data(), uint32_t(e.bytes.size())), 0);
  const auto ref = Drain(ref_h);
  // Small buffers make the adder open new ones all the time while the reader releases old ones,
  // which is where the two threads meet.
  g_streams.new_buffer_bytes = 64;
  const int16_t h = ZPN_init_buf_stream(4, 0x200 | kStRelease, 0x3F, 250, 0);
  std::atomic<bool> done{false};
  std::thread adder([&] {
    std::mt19937 rng(5);
    for (size_t at = 0; at < e.bytes.size();) {
      // Pieces of 1 to 37 bytes, cut to what is left at the end, so records are split at changing
      // places.
      const size_t n = std::min<size_t>(1 + rng() % 37, e.bytes.size() - at);
      ASSERT_EQ(ZPN_add_data_to_stream(h, e.bytes.data() + at, uint32_t(n)), 0);
      at += n;
    }
    done = true;
  });
  std::vector<Truth> got;
  std::vector<_CountingPhoton> buf(100);
  for (;;) {
    // The flag is read before decoding. Read afterwards, it could turn true just after a call that
    // ran out of data, and the loop would end with the last bytes undecoded.
    const bool finished = done.load();
    int32_t n = int32_t(buf.size());
    const int16_t r = ZPN_get_photons_from_stream(h, buf.data(), &n);
    ASSERT_TRUE(r == 0 || r == 2) << r;
    for (int32_t k = 0; k < n; ++k) got.push_back(zpnstream::T(buf[size_t(k)]));
    // Code 2 alone may only mean that the adder is behind. It is the end only if all data were in
    // before the call.
    if (r == 2 && finished) break;
    if (r == 2) std::this_thread::yield();
  }
  adder.join();
  EXPECT_EQ(got.size(), ref.size());
  EXPECT_TRUE(got == ref);
}

TEST_F(ZpnStreamBuffers, DifferencesFromFileStreams) {
  // The same words with the photons expected from each reader. In the last row, 837 is the time,
  // 4095 - 161 = 3934 the second value and 2 the channel. In the two overflow and gap rows the
  // file reader adds 4096 both times, the buffered one only when the time is below the last: 50
  // after 100 gives 4146, but 150 stays 150.
  struct Row {
    const char* what;
    int16_t fifo_type;
    uint16_t stream_type;
    std::vector<uint32_t> words;
    std::vector<Truth> file, buffered;
  } rows[] = {
      {"type 3 marker record",
       3,
       0x200,
       {0x90000000u | (1u << 25) | (9u << 8)},
       {{9, 0, 0, 0x1000}},
       {{9, 255, 1, 1}}},
      {"overflow and gap on one photon, time below the last",
       4,
       0,
       {100u, 0x60000000u | 50u},
       {{100, 4095, 0, 0}, {4096 + 50, 4095, 0, 2}},
       {{100, 4095, 0, 0}, {4096 + 50, 4095, 0, 2}}},
      {"overflow and gap on one photon, time above the last",
       4,
       0,
       {100u, 0x60000000u | 150u},
       {{100, 4095, 0, 0}, {4096 + 150, 4095, 0, 2}},
       {{100, 4095, 0, 0}, {150, 4095, 0, 2}}},
      {"converted gap photon",
       8,
       0,
       {0x40000001u, 0x20000000u | (5u << 24) | 16u, (2u << 24) | 20u},
       {{(1u << 24) + 16, 0, 5, 2}, {(1u << 24) + 20, 0, 2, 0}},
       {{(1u << 24) + 20, 0, 2, 0}}},
      {"type 4 photon, same in both",
       4,
       0,
       {(161u << 16) | (2u << 12) | 837u},
       {{837, 3934, 2, 0}},
       {{837, 3934, 2, 0}}},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> b;
    for (uint32_t w : r.words) put32(b, w);
    const std::string name = "d" + std::to_string(n++) + ".zpn";
    Write(name, b);
    const int16_t f =
        ZPN_init_phot_stream(r.fifo_type, Path(name).c_str(), 0, int16_t(r.stream_type), 0x3F);
    std::vector<Truth> got;
    for (const auto& p : ReadAll(f)) got.push_back(zpnstream::T(p));
    EXPECT_TRUE(got == r.file) << "file";
    const int16_t h = ZPN_init_buf_stream(r.fifo_type, int16_t(r.stream_type), 0x3F, 41000, 0);
    ASSERT_EQ(ZPN_add_data_to_stream(h, b.data(), uint32_t(b.size())), 0);
    EXPECT_TRUE(Drain(h) == r.buffered) << "buffered";
    ZPN_close_phot_stream(f);
    ZPN_close_phot_stream(h);
  }
}

}  // namespace

namespace {

// Records that are mostly plain photons, with every other kind of record
// (random words) now and then, in runs of random length: FIFO type 4, 2 and
// raw 17-bit two-TDC data.
std::vector<uint8_t> MixedRecords(int fifo_type, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b;
  // Number of the current period, written into each plain raw record and moved on by the period
  // records below.
  uint32_t period = 0;
  for (size_t k = 0; k < n; ++k) {
    // About one record in 64 is odd, so long plain runs are broken at random places.
    const uint32_t r = uint32_t(rng()), odd = rng() % 64 == 0;
    if (fifo_type == 2) {
      // Keeps the low 12 bits and bit 13, the overflow, so plain records can still move the time
      // on. An odd record takes all 16 bits at random.
      uint32_t w0 = r & 0x2FFF;
      if (odd) w0 = r & 0xFFFF;
      zpnstream::put16(b, w0);
      zpnstream::put16(b, rng() & 0xFFFF);
      zpnstream::put16(b, rng() & 0xFFFF);
    } else if (fifo_type == 4) {
      // The mask clears bits 31 and 29, invalid and gap in this format, and leaves the overflow in
      // bit 30.
      zpnstream::put32(b, odd ? uint32_t(rng()) : r & 0x5FFFFFFFu);
    } else if (odd) {
      const uint32_t specials[] = {0x0101FFFFu, 0x0001FFFFu, 0x0F01FFFFu, 0x0FFFFFFFu,
                                   uint32_t(rng())};
      const uint32_t w = specials[rng() % 5];
      // The mask ignores bit 24, so 0x0001FFFF and 0x0101FFFF both step the period, which wraps
      // after 255.
      if ((w & 0xFEFFFFFFu) == 0x0001FFFFu) period = (period + 1) & 0xFF;
      zpnstream::put32(b, w);
    } else {
      // The remainder is at most 0x1FFFE, so the low 17 bits are never all ones as they are in the
      // fixed special words.
      zpnstream::put32(b, ((r & 7) << 25) | (period << 17) | (rng() % 0x1FFFF));
    }
  }
  return b;
}

}  // namespace

// The plain records go eight at a time where the processor allows it: the
// photons, the bytes of the caller's array past them and the stream's record
// are the same as when every record is decoded on its own, for every batch
// size (groups cut anywhere) and on buffered and file streams.
TEST_F(ZpnStreamBuffers, VectorPathGivesTheRecordPathsResults) {
  struct Case {
    int16_t fifo_type, stream_type;
    uint32_t clock;
  };
  const Case cases[] = {{4, 0x200, 250}, {4, 0, 250}, {2, 0, 500}, {8, 0x102 | 0x400, 41000}};
  // Every width the processor has: record by record, eight and sixteen at a
  // time.
  const int best = zpn_decode_block_path(kZpnBlockAvx512);
  // The first entry is the record path, the reference for the others. If the processor has no
  // wider one, the comparison at the end has nothing to do.
  std::vector<int> paths;
  for (int path = kZpnBlockRecords; path <= best; ++path) paths.push_back(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "fifo type " << c.fifo_type << " stream type " << c.stream_type);
    const std::vector<uint8_t> data =
        MixedRecords(c.fifo_type, 20000, uint32_t(c.fifo_type + c.stream_type));
    std::vector<std::vector<uint8_t>> out_of(paths.size());
    std::vector<std::vector<_CountingStreamInfo>> info_of(paths.size());
    for (size_t p = 0; p < paths.size(); ++p) {
      SCOPED_TRACE(testing::Message() << "path " << paths[p]);
      ASSERT_EQ(zpn_decode_block_path(paths[p]), paths[p]);
      std::vector<uint8_t>& out = out_of[p];
      // Sizes just below and above 8 and at or above 16 cut the groups at different places; 100000
      // is more than the 20000 records, so one call takes them all.
      for (const int32_t batch : {1, 7, 9, 16, 17, 333, 100000}) {
        const int16_t h = ZPN_init_buf_stream(c.fifo_type, c.stream_type, 0x3F, c.clock, 0);
        ASSERT_GE(h, 0);
        ASSERT_EQ(ZPN_add_data_to_stream(h, data.data(), uint32_t(data.size())), 0);
        std::vector<_CountingPhoton> buf(size_t(batch) + 3);
        for (int16_t r = 0; r == 0;) {
          // The whole array is filled again before each call, with three photons to spare, so a
          // write past the delivered count shows up as a difference between paths.
          std::memset(buf.data(), 0xA5, buf.size() * sizeof buf[0]);
          int32_t n = batch;
          r = ZPN_get_photons_from_stream(h, buf.data(), &n);
          const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
          // The array is kept whole, not just its n photons, so that the untouched bytes are
          // compared too.
          out.insert(out.end(), bytes, bytes + buf.size() * sizeof buf[0]);
          out.push_back(uint8_t(n));
        }
        info_of[p].push_back(Info(h));
        EXPECT_EQ(ZPN_close_phot_stream(h), 0);
      }
      // A file stream over the same records.
      const std::string name = "mixed" + std::to_string(p) + ".zpn";
      Write(name, data);
      const int16_t h = ZPN_init_phot_stream(c.fifo_type, Path(name).c_str(), 0,
                                             int16_t(c.stream_type & ~1), 0x3F);
      ASSERT_GE(h, 0);
      for (const _CountingPhoton& ph : ReadAll(h)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&ph);
        out.insert(out.end(), bytes, bytes + sizeof ph);
      }
      info_of[p].push_back(Info(h));
      EXPECT_EQ(ZPN_close_phot_stream(h), 0);
    }
    for (size_t p = 1; p < paths.size(); ++p) {
      SCOPED_TRACE(testing::Message() << "path " << paths[p]);
      EXPECT_TRUE(out_of[0] == out_of[p]);
      // Has to hold before the loop indexes both lists: one entry per batch size and one for the
      // file stream.
      ASSERT_EQ(info_of[0].size(), info_of[p].size());
      for (size_t k = 0; k < info_of[0].size(); ++k) {
        const _CountingStreamInfo &a = info_of[0][k], &b = info_of[p][k];
        EXPECT_EQ(a.processed, b.processed);
        EXPECT_EQ(a.photon_count, b.photon_count);
        EXPECT_EQ(a.invalid_count, b.invalid_count);
        EXPECT_EQ(a.gap_count, b.gap_count);
        for (int m = 0; m < 4; ++m) EXPECT_EQ(a.marker_count[m], b.marker_count[m]);
        EXPECT_EQ(a.stream_time, b.stream_time);
        // Keeps the test from passing on two equally empty results: over half of the 20000 records
        // must come out as photons.
        EXPECT_GT(a.photon_count, 10000u);
      }
    }
  }
  // The path is a global setting that outlasts the test, so the widest one is put back for the
  // tests that follow.
  zpn_decode_block_path(best);
}
