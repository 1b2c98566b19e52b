// FIFO reading on fake cards: every path (DMA ring, kernel-transfer ring,
// 32-bit port, three-word port, pair port, two-TDC ring) delivers exactly
// what the plain model of the record handling says for the whole stream,
// however the caller's capacities cut it; hold-back, final words, two-phase
// stop and events, argument cases and failures in the middle of a call.
#include <random>

#include "zpn_fifo_model.h"
#include "zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCardJson;
using zpntest::FifoModel;
using zpntest::Normalised;
using zpntest::Records;

enum class PathKind { kDmaRing, kKernelRing, kPort32, kPortTriple, kPortPair, kTwoTdc };

struct PathCase {
  const char* name;
  PathKind kind;
  const char* model;
  int type;
  int16_t fifo_type;
};

const PathCase kPaths[] = {
    {"DMA ring", PathKind::kDmaRing, "zpn150", 150, 5},
    {"DMA ring of an 830 (words left counted in register 54)", PathKind::kDmaRing, "zpn830", 830,
     9},
    {"DMA ring of a 930 (units of 256 words)", PathKind::kDmaRing, "zpn930", 930, 5},
    {"kernel ring", PathKind::kKernelRing, "zpn140", 140, 6},
    {"32-bit port", PathKind::kPort32, "zpn130", 130, 4},
    {"three-word port", PathKind::kPortTriple, "zpn130", 130, 2},
    {"pair port", PathKind::kPortPair, "zpn130", 130, 3},
    {"two-TDC ring", PathKind::kTwoTdc, "yrd330", 330, 8},
};

bool IsRing(PathKind k) { return k == PathKind::kDmaRing || k == PathKind::kKernelRing; }

class ZpnFifo : public zpntest::ZpnFixture {
 protected:
  // Module 0 on a fake card of the path, in its FIFO mode and running.
  void SetUpPath(const PathCase& pc, uint32_t ring = 0x8000) {
    StartBus({ZpnCardJson(pc.model, "c", 1, 1)});
    BringUp(0, pc.type);
    zpn_set_module_access(0, pc.type);
    card_ = Card("c");
    ASSERT_NE(card_, nullptr);
    auto& p = Priv(0);
    p.fifo_type = pc.fifo_type;
    p.meas_active = pc.kind == PathKind::kTwoTdc ? 2 : 1;
    p.fifo_end_state = 0;
    p.fifo_rd_ptr = p.fifo2_rd_ptr = 0;
    p.stop_addr = p.stop_rd_ptr = 0xFFFFFFFFu;
    p.event_state = 0;
    p.event_enabled = 0;
    p.fifo_markers = 0;
    g_zpn.fifo_skip_count[0] = 0;
    g_zpn.string_transfer_buf[0].assign(0x20000, 0);
    if (pc.kind == PathKind::kTwoTdc) {
      g_zpn.zpndata[0]->mem_bank = 2 | 4;
      p.fifo_ring_size = ring / 2;
      card_->RingSetup(ring / 2, 0);
      card_->RingSetup(ring / 2, 1);
    } else if (IsRing(pc.kind)) {
      p.fifo_ring_size = ring;
      card_->RingSetup(ring);
    } else {
      card_->PortFifoSetup(pc.fifo_type == 4 ? 4 : pc.fifo_type);
    }
  }
  // The producer: records into the module while it runs.
  void Produce(const PathCase& pc, const std::vector<uint32_t>& recs, int half = 0) {
    switch (pc.kind) {
      case PathKind::kDmaRing:
      case PathKind::kKernelRing:
      case PathKind::kTwoTdc:
        card_->RingPush(recs, half);
        break;
      case PathKind::kPort32: {
        std::vector<uint16_t> w;
        for (uint32_t r : recs) {
          w.push_back(static_cast<uint16_t>(r));
          w.push_back(static_cast<uint16_t>(r >> 16));
        }
        card_->PortPush(w);
        break;
      }
      case PathKind::kPortPair: {
        std::vector<uint16_t> w;
        for (uint32_t r : recs) {  // high word first
          w.push_back(static_cast<uint16_t>(r >> 16));
          w.push_back(static_cast<uint16_t>(r));
        }
        card_->PortPush(w);
        break;
      }
      case PathKind::kPortTriple:
        break;
    }
  }
  void Stop(const PathCase& pc) {
    if (IsRing(pc.kind)) card_->RingStop();
    Priv(0).meas_active = 0;
  }
  // One read of at most cap words; the words are appended to out.
  int16_t Read(uint32_t cap, std::vector<uint16_t>* out, int16_t mod = 0) {
    std::vector<uint16_t> buf(cap + 4, 0xEEEE);
    uint32_t n = cap;
    const int16_t r = ZPN_read_fifo(mod, &n, buf.data());
    EXPECT_LE(n, cap);
    for (uint32_t i = n; i < cap + 4; ++i) EXPECT_EQ(buf[i], 0xEEEE) << "written past the count";
    out->insert(out->end(), buf.begin(), buf.begin() + n);
    return r;
  }
  qv::fakes::ZpnCard* card_ = nullptr;
};

// A random stream of photons, overflow runs, markers, invalid and empty words.
std::vector<uint32_t> RandomStream(std::mt19937& rng, size_t n, bool port32) {
  std::vector<uint32_t> s;
  while (s.size() < n) {
    switch (rng() % 10) {
      case 0: {
        const int run = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < run; ++i) s.push_back(0xC0000000u | (rng() & 0x0FFFFFFF));
        break;
      }
      case 1:
        s.push_back(0xD0000000u | (rng() & 0xF000));
        break;  // marker
      case 2:
        s.push_back(port32 ? 0x10001234u : 0x80000000u | (rng() & 0xFFF));
        break;  // invalid
      case 3:
        s.push_back(0);
        break;  // empty
      default:
        s.push_back(rng() & 0x0FFFFFFF);
        break;  // photon
    }
  }
  s.resize(n);
  return s;
}

TEST_F(ZpnFifo, NoLossOnEveryPath) {
  for (const auto& pc : kPaths) {
    if (pc.kind == PathKind::kPortTriple) continue;  // three-word records: own test below
    for (int raw = 0; raw < 2; ++raw) {
      for (int markers = 0; markers < 2; ++markers) {
        if (markers && !IsRing(pc.kind)) continue;
        SCOPED_TRACE(std::string(pc.name) + (raw ? " raw" : " merged") +
                     (markers ? " markers" : ""));
        SetUpPath(pc);
        if (HasFatalFailure()) return;
        std::mt19937 rng(100 + raw * 10 + markers);
        g_zpn.fifo_raw_mode = static_cast<int16_t>(raw);
        Priv(0).fifo_markers = static_cast<int16_t>(markers);
        const int16_t skip = static_cast<int16_t>(rng() % 5);
        g_zpn.fifo_skip_count[0] = skip;
        std::vector<uint32_t> stream;
        std::vector<uint16_t> got;
        int guard = 0;
        for (int burst = 0; burst < 12; ++burst) {
          auto b = RandomStream(rng, 1 + rng() % 1500, pc.kind == PathKind::kPort32);
          // The words left in the module after the stop are photons in raw
          // mode (there they are merged whatever the mode).
          if (burst == 11 && raw)
            for (auto& r : b) r &= 0x0FFFFFFF;
          Produce(pc, b);
          stream.insert(stream.end(), b.begin(), b.end());
          for (int k = 0; k < 4; ++k) ASSERT_GE(Read(1 + rng() % (k == 0 ? 3000 : 200), &got), 0);
        }
        Stop(pc);
        int zeros = 0;
        while (zeros < 5) {
          ASSERT_LT(++guard, 100000);
          const size_t before = got.size();
          // Small capacities in the final phase too.
          const uint32_t cap = rng() % 3 ? 2 + rng() % 5 : 1 + rng() % 4000;
          ASSERT_GE(Read(cap, &got), 0);
          zeros = got.size() == before ? zeros + 1 : 0;
        }
        if (IsRing(pc.kind)) {
          EXPECT_EQ(Priv(0).fifo_end_state, 2);
        }
        ZpnFifoHandling how;
        how.merge = !raw && pc.kind != PathKind::kTwoTdc;
        how.markers = markers;
        how.drop_bit28 = pc.kind == PathKind::kPort32 || pc.kind == PathKind::kPortPair;
        how.skip_all = pc.kind == PathKind::kPortPair;
        // Raw kernel-ring data go straight to the caller: no record is examined.
        const bool untouched =
            pc.kind == PathKind::kTwoTdc || (raw && pc.kind == PathKind::kKernelRing);
        const int16_t model_skip = untouched ? 0 : skip;
        EXPECT_EQ(
            Normalised(Records(got), how.merge || (raw && IsRing(pc.kind))),
            Normalised(FifoModel(stream, model_skip, how), how.merge || (raw && IsRing(pc.kind))));
        g_zpn.fifo_raw_mode = 0;
        TearDown();
        SetUp();
      }
    }
  }
}

TEST_F(ZpnFifo, ThreeWordPortDropsLeadingAndInvalidRecords) {
  SetUpPath(kPaths[5]);
  g_zpn.fifo_skip_count[0] = 2;
  std::mt19937 rng(5);
  std::vector<uint16_t> words, want;
  for (int i = 0; i < 3000; ++i) {
    const uint16_t w0 =
        static_cast<uint16_t>(rng() % 5 == 0 ? 0x8000 | (rng() & 0xFFF) : rng() & 0x3FFF);
    const uint16_t w1 = static_cast<uint16_t>(rng());
    const uint16_t w2 = static_cast<uint16_t>(rng());
    words.insert(words.end(), {w0, w1, w2});
    if (i >= 2 && !(w0 & 0x8000))
      want.insert(want.end(), {w0, static_cast<uint16_t>(w1 & 0x7FFF), w2});
  }
  card_->PortPush(words);
  std::vector<uint16_t> got;
  for (int guard = 0; card_->PortLeft() > 0 && guard < 10000; ++guard) {
    const uint32_t cap = 1 + rng() % 100;
    ASSERT_EQ(Read(cap, &got), 0);
    EXPECT_EQ(got.size() % 3, 0u);
  }
  // A capacity of 5 words takes one record at most.
  card_->PortPush({1, 2, 3, 4, 5, 6});
  std::vector<uint16_t> five;
  ASSERT_EQ(Read(5, &five), 0);
  EXPECT_EQ(five.size(), 3u);
  ASSERT_EQ(Read(5, &five), 0);
  got.resize(want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(five, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ZpnFifo, MergingAndMarkersThroughTheRing) {
  SetUpPath(kPaths[0]);
  Priv(0).meas_active = 0;  // stopped: no hold-back
  card_->RingPush({0xC0000001, 0xC0000001, 0xC0000001, 0x00012345});
  std::vector<uint16_t> got;
  // Register units of 64 words: nothing is counted yet; the words come as
  // final words after the stop.
  card_->RingStop();
  ASSERT_EQ(Read(64, &got), 0);
  EXPECT_EQ(Records(got), (std::vector<uint32_t>{0xC0000003, 0x00012345}));
  EXPECT_EQ(Priv(0).fifo_end_state, 2);
  got.clear();
  ASSERT_EQ(Read(64, &got), 0);
  EXPECT_TRUE(got.empty());

  // Markers on: a marker follows the count of the overflows before it.
  TearDown();
  SetUp();
  SetUpPath(kPaths[0]);
  Priv(0).fifo_markers = 1;
  std::vector<uint32_t> recs = {0xC0000001, 0xC0000001, 0xD0003000, 0x00000010};
  recs.resize(512, 0x00000020);
  card_->RingPush(recs);
  got.clear();
  ASSERT_EQ(Read(4096, &got), 0);
  const auto r = Records(got);
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[0], 0xC0000002u);
  EXPECT_EQ(r[1], 0xD0003000u);
  EXPECT_EQ(r[2], 0x00000010u);
}

TEST_F(ZpnFifo, HoldBackWhileRunningThenEverythingAfterTheStop) {
  SetUpPath(kPaths[0]);
  std::vector<uint32_t> recs(128, 0x00000042);  // 256 words: held back
  recs.push_back(0x43);                         // one more in the module
  card_->RingPush(recs);
  std::vector<uint16_t> got;
  ASSERT_EQ(Read(4096, &got), 0);
  EXPECT_TRUE(got.empty());
  // 64 words more: the distance of 320 is delivered whole.
  card_->RingPush(std::vector<uint32_t>(32, 0x44));
  ASSERT_EQ(Read(4096, &got), 0);
  EXPECT_EQ(got.size(), 320u);
  card_->RingStop();
  Priv(0).meas_active = 0;
  got.clear();
  ASSERT_EQ(Read(4096, &got), 0);
  EXPECT_EQ(Records(got), (std::vector<uint32_t>{0x44}));
  EXPECT_EQ(Priv(0).fifo_end_state, 2);
}

TEST_F(ZpnFifo, FinalWordsOnlyAsFarAsTheCallerTakes) {
  SetUpPath(kPaths[0]);
  card_->RingPush({1, 2, 3, 4, 5});  // none counted by the register
  card_->RingStop();
  Priv(0).meas_active = 0;
  std::vector<uint16_t> got;
  for (uint32_t cap : {2u, 3u, 4u, 2u, 6u}) {
    ASSERT_EQ(Read(cap, &got), 0);
  }
  EXPECT_EQ(Records(got), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Priv(0).fifo_end_state, 2);
}

TEST_F(ZpnFifo, TwoPhaseStopAndEvents) {
  SetUpPath(kPaths[0]);
  auto& p = Priv(0);
  p.fifo_markers = 1;
  std::vector<uint32_t> recs(1024);
  for (uint32_t i = 0; i < recs.size(); ++i) recs[i] = i;
  card_->RingPush(recs);
  // The stop address at word 600: reads end there and give 1 once reached.
  p.stop_addr = 600;
  p.stop_rd_ptr = 0;
  std::vector<uint16_t> got;
  EXPECT_EQ(Read(400, &got), 0);
  EXPECT_EQ(got.size(), 400u);
  EXPECT_EQ(p.stop_rd_ptr, 400u);
  EXPECT_EQ(Read(4000, &got), 1);
  EXPECT_EQ(p.stop_rd_ptr, 600u);
  // A failed read leaves nothing to look at: the test stops here.
  ASSERT_EQ(got.size(), 600u);
  EXPECT_EQ(Records(got).back(), 299u);

  // An event address: 2 when reached, then 3 and the data discarded.
  p.stop_addr = 0xFFFFFFFFu;
  p.event_enabled = 1;
  p.event_state = 1;
  p.event_addr = 1000;
  got.clear();
  EXPECT_EQ(Read(4000, &got), 2);
  EXPECT_EQ(got.size(), 400u);
  EXPECT_EQ(p.event_state, 2);
  card_->RingPush(std::vector<uint32_t>(512, 7));
  EXPECT_EQ(Read(4000, &got), 3);
  EXPECT_EQ(got.size(), 400u);
  EXPECT_EQ(p.fifo_rd_ptr, 3072u);  // discarded up to the write address
}

TEST_F(ZpnFifo, ArgumentCases) {
  SetUpPath(kPaths[0]);
  std::vector<uint16_t> buf(16);
  struct Row {
    const char* what;
    int16_t mod;
    uint32_t count;
    bool null_buffer;
    int16_t fifo_type;
    int16_t result;
  } rows[] = {
      {"module -1", -1, 8, false, 5, -32},
      {"module 64", 64, 8, false, 5, -32},
      {"second half of a one-converter module", 32, 8, false, 5, -32},
      {"inactive module", 3, 8, false, 5, -33},
      {"not in a FIFO mode", 0, 8, false, 0, -26},
      {"null buffer", 0, 8, true, 5, -15},
      {"count 0", 0, 0, false, 5, 0},
      {"less than one record", 0, 1, false, 5, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Priv(0).fifo_type = row.fifo_type;
    uint32_t n = row.count;
    EXPECT_EQ(ZPN_read_fifo(row.mod, &n, row.null_buffer ? nullptr : buf.data()), row.result);
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(g_zpn.zpn_error, -32);
  EXPECT_EQ(g_zpn.zpn_mod_error[3], -33);
  uint32_t n = 8;
  EXPECT_EQ(ZPNstd_read_fifo(0x10000, &n, buf.data()), 0);  // narrowed to module 0
}

TEST_F(ZpnFifo, FailureInTheMiddleDeliversTheSameRecordsNextTime) {
  // DMA: the second transfer of the call fails.
  SetUpPath(kPaths[0]);
  Priv(0).meas_active = 0;
  g_zpn.string_transfer_buf[0].assign(2048, 0);  // 1024-word pieces
  std::vector<uint32_t> recs(2048);
  for (uint32_t i = 0; i < recs.size(); ++i) recs[i] = i + 1;
  card_->RingPush(recs);
  card_->FailDmaAt(2);
  std::vector<uint16_t> got;
  uint32_t n = 4096;
  std::vector<uint16_t> buf(4096);
  EXPECT_EQ(ZPN_read_fifo(0, &n, buf.data()), -36);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(g_zpn.zpn_mod_error[0], -36);
  EXPECT_EQ(Priv(0).fifo_rd_ptr, 0u);
  ASSERT_EQ(Read(4096, &got), 0);
  EXPECT_EQ(Records(got), recs);

  // Kernel memory transfers: the ring reaches past the card memory, so the
  // transfer there fails.
  TearDown();
  SetUp();
  SetUpPath(kPaths[3], 0x400000);
  Priv(0).meas_active = 0;
  Priv(0).fifo_rd_ptr = 0x1FF000;  // 8 KiB below the end of the 4 MiB window
  card_->RingSetup(0x400000);
  std::vector<uint32_t> tail(0x1000, 9);
  std::memcpy(Priv(0).mem_window + 2 * 0x1FF000ull, tail.data(), 8192);
  card_->SetReg(kAddress48, static_cast<uint16_t>(0x201000 / 128));
  n = 0x4000;
  buf.assign(0x4000, 0);
  EXPECT_EQ(ZPN_read_fifo(0, &n, buf.data()), -27);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Priv(0).fifo_rd_ptr, 0x1FF000u);
}

TEST_F(ZpnFifo, TwoTdcHalves) {
  SetUpPath(kPaths[7]);
  auto& p = Priv(0);
  p.meas_active = 6;
  card_->RingPush({1, 2, 3}, 0);
  card_->RingPush({4, 5}, 1);
  std::vector<uint16_t> a, b;
  ASSERT_EQ(Read(64, &a, 0), 0);
  ASSERT_EQ(Read(64, &b, 32), 0);
  EXPECT_EQ(Records(a), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Records(b), (std::vector<uint32_t>{4, 5}));
  // A half that is not enabled gives nothing.
  g_zpn.zpndata[0]->mem_bank = 2;
  card_->RingPush({6}, 1);
  b.clear();
  ASSERT_EQ(Read(64, &b, 32), 0);
  EXPECT_TRUE(b.empty());
}

}  // namespace
