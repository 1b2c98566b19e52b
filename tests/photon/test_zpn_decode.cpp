// The raw photon record decoders: single records of every layout, a round
// trip through a test-side encoder that places photons around the macro-time
// overflows the way the converters do, the start and stop conditions, and
// the block forms (on every path the processor has) and the photon-stream
// reader that uses them against the per-record decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "photon/data/zpn_decode.h"
#include "photon/data/zpn_hard_decode.h"
#include "photon/data/zpn_stream.h"

namespace {

using qv::ZpnDecodeState;

struct Out {
  int16_t r = 0;
  uint64_t mt = 0;
  int16_t ch = -1;
};

using Decoder = qv::ZpnRecordDecoder;

Out Decode1(Decoder d, uint32_t w, ZpnDecodeState& st) {
  Out o;
  int16_t started = 0;
  uint32_t seen = 0;
  o.r = d(w, &st, 0, 0, 0, &started, &seen, 0, 0, &o.mt, &o.ch);
  return o;
}

ZpnDecodeState State20() {
  ZpnDecodeState st;
  st.sub_period = 399900;
  st.mult = 8 * 399900;
  return st;
}
ZpnDecodeState State17(int16_t half_res = 1) {
  ZpnDecodeState st;
  st.sub_period = 77760;
  st.mult = half_res ? 128 * 77760 : 64 * 77760;
  st.half_res = half_res;
  return st;
}

// ---- single records ---------------------------------------------------------

TEST(ZpnDecode, SingleRecords20Bit) {
  const uint32_t P = 399900, M = 8 * P;
  struct Row {
    const char* what;
    uint32_t ovfl;   // overflow count of the record's channel before it
    uint16_t state;  // its state before
    uint32_t record;
    int16_t r;
    uint64_t mt;
    int16_t ch;
    uint32_t ovfl_after;
    uint16_t state_after;
  } rows[] = {
      {"t 100, h 0 before any overflow is dropped", 0, 0, 0x00000064, -1, 0, -1, 0, 0},
      {"end mark touches nothing", 3, 1, 0x0F0FFFFF, -2, 0, -1, 3, 1},
      {"overflow, state 1", 2, 0, 0x031FFFFF, -1, 0, -1, 3, 1},
      {"overflow, state 2", 2, 0, 0x032FFFFF, -1, 0, -1, 3, 2},
      {"overflow, state 3 stored", 2, 0, 0x033FFFFF, -1, 0, -1, 3, 3},
      {"special of no kind", 2, 1, 0x030FFFFF, -1, 0, -1, 2, 1},
      {"t 400, h 0, settled", 1, 0, 0x05000190, 0, M, 5, 1, 0},
      {"t 1000, h 3", 0, 0, 0x053003E8, 0, 3 * P + 600, 5, 0, 0},
      {"state 1, h 5: before the overflow", 2, 1, 0x05500190, 0, M + 5 * P, 5, 2, 1},
      {"state 1, h 9: after, settles", 2, 1, 0x05900190, 0, 2 * M + P, 5, 2, 0},
      {"state 2, h 9: before the overflow", 2, 2, 0x05900190, 0, M + P, 5, 2, 2},
      {"state 2, h 1: after, settles", 2, 2, 0x05100190, 0, 2 * M + P, 5, 2, 0},
      {"state 3 acts as settled", 2, 3, 0x05900190, 0, 2 * M + P, 5, 2, 3},
      {"t 10, h 8, state 1: before", 1, 1, 0x0580000A, 0, 0 * M + 7 * P + P + 10 - 400, 5, 1, 1},
      {"t 10, h 9, state 1: after, settles", 1, 1, 0x0590000A, 0, M + P + 10 - 400, 5, 1, 0},
      {"t 10, h 0, overflow seen: previous period", 2, 2, 0x0500000A, 0, M + 8 * P + 10 - 400, 5, 2,
       2},
      {"t 10, h 1, state 2: after, settles", 2, 2, 0x0510000A, 0, 2 * M + P + 10 - 400, 5, 2, 0},
      {"channel 31", 0, 0, 0x1F0003E8, 0, 600, 31, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ZpnDecodeState st = State20();
    const int c = (row.record >> 24) & 0x1F;
    st.chan_ovfl[c] = row.ovfl;
    st.chan_state[c] = row.state;
    const Out o = Decode1(&qv::decode_raw_photon_20bit, row.record, st);
    EXPECT_EQ(o.r, row.r);
    if (row.r == 0) {
      EXPECT_EQ(o.mt, row.mt);
      EXPECT_EQ(o.ch, row.ch);
    }
    EXPECT_EQ(st.chan_ovfl[c], row.ovfl_after);
    EXPECT_EQ(st.chan_state[c], row.state_after);
  }
}

TEST(ZpnDecode, SingleRecords17Bit) {
  const uint64_t P = 77760, M = 128 * P;
  struct Row {
    const char* what;
    uint32_t ovfl;
    uint16_t state;  // state of channel 0..7 before
    int32_t offset;
    int16_t half_res;
    uint32_t record;
    int16_t r;
    uint64_t mt;
    int16_t ch;
  } rows[] = {
      {"filler", 1, 1, 0, 1, 0x0FFFFFFF, -1, 0, -1},
      {"gap / end mark", 1, 1, 0, 1, 0x0F01FFFF, -2, 0, -1},
      {"t 100, h 0, no overflow yet: dropped", 0, 0, 0, 1, 0x00000064, -1, 0, -1},
      {"t 10000, h 0", 0, 0, 0, 1, 0x02002710, 0, 0, 1},
      {"t 10500, h 127 (half clear)", 0, 0, 0, 1, 0x02FE2904, 0, 127 * P + 500, 1},
      {"halved time", 0, 0, 0, 0, 0x02FE2904, 0, (127 * P + 500) / 2, 1},
      {"state 1, half clear: before", 1, 1, 0, 1, 0x02FE2904, 0, 127 * P + 500, 1},
      {"state 1, h 128: after", 1, 1, 0, 1, 0x03002904, 0, M + 500, 1},
      {"state 2, h 128: before", 2, 2, 0, 1, 0x03002904, 0, M + 500, 1},
      {"state 2, h 1: after", 2, 2, 0, 1, 0x02022904, 0, 2 * M + P + 500, 1},
      {"t 9999, h 128, state 1: before", 1, 1, 0, 1, 0x0300270F, 0, 127 * P + P - 1, 1},
      {"t 9999, h 129, state 1: after", 1, 1, 0, 1, 0x0302270F, 0, M + P - 1, 1},
      {"t 5, h 0, overflow seen: previous period", 2, 2, 0, 1, 0x02000005, 0,
       M + 128 * P + 5 - 10000, 1},
      {"channel offset added", 0, 0, 8, 1, 0x0E002710, 0, 0, 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ZpnDecodeState st = State17(row.half_res);
    st.common_ovfl = row.ovfl;
    st.chan_offset = row.offset;
    for (int i = 0; i < 8; ++i) st.chan_state[i] = row.state;
    const ZpnDecodeState before = st;
    const Out o = Decode1(&qv::decode_raw_photon_17bit, row.record, st);
    EXPECT_EQ(o.r, row.r);
    if (row.r == 0) {
      EXPECT_EQ(o.mt, row.mt);
      EXPECT_EQ(o.ch, row.ch);
    } else {
      EXPECT_EQ(st.common_ovfl, before.common_ovfl);
      EXPECT_TRUE(std::equal(st.chan_state, st.chan_state + 32, before.chan_state));
    }
  }
  // The two overflow records raise the common counter and set every state.
  ZpnDecodeState st = State17();
  EXPECT_EQ(Decode1(&qv::decode_raw_photon_17bit, 0x0101FFFF, st).r, -1);
  EXPECT_EQ(st.common_ovfl, 1u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(st.chan_state[i], 1);
  EXPECT_EQ(Decode1(&qv::decode_raw_photon_17bit, 0x0001FFFF, st).r, -1);
  EXPECT_EQ(st.common_ovfl, 2u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(st.chan_state[i], 2);
  // Another special record is skipped.
  EXPECT_EQ(Decode1(&qv::decode_raw_photon_17bit, 0x0203FFFF, st).r, -1);
  EXPECT_EQ(st.common_ovfl, 2u);
}

TEST(ZpnDecode, SingleRecords24Bit) {
  ZpnDecodeState st;
  EXPECT_EQ(Decode1(&qv::decode_raw_photon_24bit, 0x40000005, st).r, -1);
  EXPECT_EQ(st.upper, 5u);
  Out o = Decode1(&qv::decode_raw_photon_24bit, 0x03000010, st);
  EXPECT_EQ(o.r, 0);
  EXPECT_EQ(o.ch, 3);
  EXPECT_EQ(o.mt, (uint64_t{5} << 24) + 16);
  EXPECT_EQ(st.lower, 16u);
  // All 30 bits of the upper count reach the macro time.
  EXPECT_EQ(Decode1(&qv::decode_raw_photon_24bit, 0x7FFFFFFF, st).r, -1);
  o = Decode1(&qv::decode_raw_photon_24bit, 0x1FFFFFFF, st);
  EXPECT_EQ(o.r, 0);
  EXPECT_EQ(o.ch, 31);
  EXPECT_EQ(o.mt, (uint64_t{0x3FFFFFFF} << 24) + 0xFFFFFF);
  // A gap mark leaves the state alone; bit 31 is ignored.
  const ZpnDecodeState before = st;
  EXPECT_EQ(Decode1(&qv::decode_raw_photon_24bit, 0x23000020, st).r, -2);
  EXPECT_EQ(Decode1(&qv::decode_raw_photon_24bit, 0x80000007, st).r, -1);
  EXPECT_EQ(Decode1(&qv::decode_raw_photon_24bit, 0xC0000007, st).r, -1);
  EXPECT_EQ(st.upper, before.upper);
  EXPECT_EQ(st.lower, before.lower);
}

// ---- round trip ---------------------------------------------------------------

// A converter seen from outside: for macro time X the fine counter reads
// f = X + threshold; the record carries f mod P and the sub-period index
// floor(f / P), and an overflow record for period n is written when the index
// reaches n x periods-per-overflow. Photons up to `late` units before that
// moment may still arrive after the overflow record; nothing after it arrives
// before it.
struct Layout {
  int bits;
  uint64_t P;
  uint64_t threshold;
  uint64_t subs;  // sub-periods per overflow
};

struct Event {
  uint64_t key;  // the moment the record enters the stream
  int order;     // tie breaker: overflow records first at the same moment
  uint32_t word;
  int channel;
  uint64_t x;  // true macro time of a photon
  bool photon;
};

uint32_t Encode(const Layout& L, uint64_t x, int c) {
  const uint64_t f = x + L.threshold;
  const uint64_t h = (f / L.P) % (2 * L.subs);
  const uint64_t t = f % L.P;
  if (L.bits == 20) return static_cast<uint32_t>(uint32_t(c) << 24 | h << 20 | t);
  return static_cast<uint32_t>(uint32_t(c) << 25 | h << 17 | t);
}

// Photon times that hit the boundaries of periods and sub-periods from both
// sides, plus random ones, for `channels` channels over `periods` periods.
std::vector<Event> MakeStream(const Layout& L, int channels, int periods, uint64_t late,
                              std::mt19937& rng) {
  const uint64_t period = L.P * L.subs;
  std::vector<Event> ev;
  const int64_t deltas[] = {-1,
                            0,
                            1,
                            int64_t(L.threshold) - 1,
                            int64_t(L.threshold),
                            int64_t(L.threshold) + 1,
                            -int64_t(L.threshold),
                            -int64_t(L.threshold) - 1};
  for (int c = 0; c < channels; ++c) {
    std::vector<uint64_t> xs;
    for (int n = 0; n <= periods; ++n) {
      for (uint64_t k : {uint64_t{0}, uint64_t{1}, L.subs - 1, L.subs / 2, L.subs / 2 + 1}) {
        for (int64_t d : deltas) {
          const int64_t x = int64_t(n * period + k * L.P) + d;
          if (x >= 0 && uint64_t(x) < uint64_t(periods) * period + period / 2)
            xs.push_back(uint64_t(x));
        }
      }
      for (int i = 0; i < 20; ++i) xs.push_back(n * period + rng() % period);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    for (uint64_t x : xs) {
      // Enters the stream at its fine-counter moment, or, within `late` of
      // the next overflow, sometimes only just after that overflow record.
      const uint64_t f = x + L.threshold;
      uint64_t key = f;
      const uint64_t next = (f / period + 1) * period;
      if (next - f <= late && rng() % 2) key = next;
      ev.push_back({key, 1, Encode(L, x, c), c, x, true});
    }
    if (L.bits == 20) {
      for (int n = 1; n <= periods; ++n) {
        const uint32_t state = (n % 2) ? 1 : 2;
        ev.push_back({n * period, 0, uint32_t(c) << 24 | state << 20 | 0xFFFFF, c, 0, false});
      }
    }
  }
  if (L.bits == 17) {
    for (int n = 1; n <= periods; ++n)
      ev.push_back({n * period, 0, (n % 2) ? 0x0101FFFFu : 0x0001FFFFu, -1, 0, false});
  }
  // A channel's late photons keep their order among themselves: sorting by
  // the moment they enter keeps every channel in order.
  std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) {
    return a.key != b.key ? a.key < b.key : a.order < b.order;
  });
  return ev;
}

TEST(ZpnDecode, RoundTripGivesTheTrueMacroTimes) {
  std::mt19937 rng(7);
  struct Case {
    Layout L;
    Decoder d;
    int channels;
    int16_t half_res;
  } cases[] = {
      {{20, 399900, 400, 8}, &qv::decode_raw_photon_20bit, 32, 1},
      {{17, 77760, 10000, 128}, &qv::decode_raw_photon_17bit, 8, 1},
      {{17, 77760, 10000, 128}, &qv::decode_raw_photon_17bit, 8, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.L.bits);
    const uint64_t late = cs.L.P / 2;
    const auto ev = MakeStream(cs.L, cs.channels, 6, late, rng);
    ZpnDecodeState st;
    st.sub_period = static_cast<uint32_t>(cs.L.P);
    const uint64_t period = cs.L.P * cs.L.subs;
    st.mult = static_cast<uint32_t>(cs.half_res ? period : period / 2);
    st.half_res = cs.half_res;
    size_t photons = 0;
    bool seen_h[256] = {};
    for (const Event& e : ev) {
      Out o = Decode1(cs.d, e.word, st);
      if (!e.photon) {
        ASSERT_EQ(o.r, -1);
        continue;
      }
      ASSERT_EQ(o.r, 0) << std::hex << e.word;
      const uint64_t want = cs.half_res ? e.x : e.x / 2;
      ASSERT_EQ(o.mt, want) << std::hex << "record " << e.word << std::dec << " x " << e.x;
      ASSERT_EQ(o.ch, e.channel);
      seen_h[cs.L.bits == 20 ? (e.word >> 20) & 0xF : (e.word >> 17) & 0xFF] = true;
      ++photons;
    }
    EXPECT_GT(photons, 1000u);
    if (cs.L.bits == 20) {
      for (int h : {0, 1, 7, 8}) EXPECT_TRUE(seen_h[h]) << h;
    } else {
      for (int h : {0, 1, 127, 128}) EXPECT_TRUE(seen_h[h]) << h;
    }
  }
}

// ---- start and stop conditions ---------------------------------------------------

TEST(ZpnDecode, StartConditionOnUpperAndLower) {
  // Start at upper 2, lower 1000: met by the first photon at upper 3, or at
  // upper 2 with a lower value of 1000 or more.
  struct Row {
    uint32_t upper;
    uint32_t t;
    int16_t r;
  } rows[] = {{1, 5000, 0}, {2, 999, 0}, {2, 1000, 1}, {3, 0, 1}};
  for (const auto& row : rows) {
    ZpnDecodeState st;
    st.upper = row.upper;
    int16_t started = 0;
    uint32_t seen = 0;
    uint64_t mt = 0;
    int16_t ch = 0;
    const int16_t r = qv::decode_raw_photon_24bit(row.t | 0x02000000, &st, 1, 2, 1000, &started,
                                                  &seen, 0, 0xFFFFFFFF, &mt, &ch);
    EXPECT_EQ(r, row.r) << row.upper << " " << row.t;
    EXPECT_EQ(started, row.r == 1 ? 1 : 0);
    EXPECT_EQ(seen, 0u);  // the start record does not join the seen mask
  }
  // An upper-count record starts the stream once the count passes the start's.
  ZpnDecodeState st;
  int16_t started = 0;
  uint32_t seen = 0;
  uint64_t mt = 0;
  int16_t ch = 0;
  EXPECT_EQ(qv::decode_raw_photon_24bit(0x40000002, &st, 1, 2, 0, &started, &seen, 0, 0, &mt, &ch),
            -1);
  EXPECT_EQ(qv::decode_raw_photon_24bit(0x40000003, &st, 1, 2, 0, &started, &seen, 0, 0, &mt, &ch),
            1);
  EXPECT_EQ(started, 1);
}

TEST(ZpnDecode, StopMasks) {
  struct Row {
    const char* what;
    uint32_t or_mask, and_mask;
    std::vector<int> channels;
    int stop_at;  // index of the photon that gives 2, -1 none
  } rows[] = {
      {"any of 4, 5", 0x30, 0xFFFFFFFF, {1, 2, 5, 5}, 2},
      {"all of 1, 2", 0, 0x6, {1, 1, 3, 2}, 3},
      {"all, a channel repeated does not stop again", 0, 0x6, {2, 1, 2, 1}, 1},
      {"channel 31", 0x80000000, 0xFFFFFFFF, {30, 31}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ZpnDecodeState st;
    int16_t started = 1;
    uint32_t seen = 0;
    int stop_at = -1;
    for (size_t i = 0; i < row.channels.size(); ++i) {
      uint64_t mt = 0;
      int16_t ch = 0;
      const uint32_t w = uint32_t(row.channels[i]) << 24 | 100;
      const int16_t r = qv::decode_raw_photon_24bit(w, &st, 1, 0, 0, &started, &seen, row.or_mask,
                                                    row.and_mask, &mt, &ch);
      if (r == 2 && stop_at < 0)
        stop_at = static_cast<int>(i);
      else
        EXPECT_EQ(r, 0) << i;
    }
    EXPECT_EQ(stop_at, row.stop_at);
  }
}

TEST(ZpnDecode, SpecialRecordsTakePartInTheConditions) {
  // 20-bit: an overflow whose channel counter has reached the start's upper
  // count starts the stream before it is counted.
  ZpnDecodeState st = State20();
  st.chan_ovfl[4] = 2;
  int16_t started = 0;
  uint32_t seen = 0;
  uint64_t mt = 0;
  int16_t ch = 0;
  EXPECT_EQ(
      qv::decode_raw_photon_20bit(0x041FFFFF, &st, 1, 3, 0, &started, &seen, 0, 0xFF, &mt, &ch),
      -1);
  EXPECT_EQ(st.chan_ovfl[4], 3u);
  EXPECT_EQ(
      qv::decode_raw_photon_20bit(0x042FFFFF, &st, 1, 3, 0, &started, &seen, 0, 0xFF, &mt, &ch), 1);
  EXPECT_EQ(st.chan_ovfl[4], 3u);
  EXPECT_EQ(st.chan_state[4], 1);
  // Started: the overflow's channel joins the seen mask; stopping leaves the
  // counter alone, the same record then counts.
  EXPECT_EQ(
      qv::decode_raw_photon_20bit(0x042FFFFF, &st, 1, 3, 0, &started, &seen, 0x10, 0, &mt, &ch), 2);
  EXPECT_EQ(st.chan_ovfl[4], 3u);
  EXPECT_EQ(
      qv::decode_raw_photon_20bit(0x042FFFFF, &st, 1, 3, 0, &started, &seen, 0x10, 0, &mt, &ch),
      -1);
  EXPECT_EQ(st.chan_ovfl[4], 4u);
  EXPECT_EQ(st.chan_state[4], 2);

  // 17-bit: the common counter is the one the start test takes.
  ZpnDecodeState s17 = State17();
  s17.common_ovfl = 5;
  started = 0;
  seen = 0;
  EXPECT_EQ(
      qv::decode_raw_photon_17bit(0x0101FFFF, &s17, 1, 5, 0, &started, &seen, 0, 0xFF, &mt, &ch),
      1);
  EXPECT_EQ(s17.common_ovfl, 5u);
  EXPECT_EQ(
      qv::decode_raw_photon_17bit(0x0101FFFF, &s17, 1, 5, 0, &started, &seen, 0, 0xFF, &mt, &ch),
      -1);
  EXPECT_EQ(s17.common_ovfl, 6u);
  // Filler and gap records take no part.
  started = 0;
  EXPECT_EQ(qv::decode_raw_photon_17bit(0x0FFFFFFF, &s17, 1, 0, 0, &started, &seen, 0, 0, &mt, &ch),
            -1);
  EXPECT_EQ(qv::decode_raw_photon_17bit(0x0F01FFFF, &s17, 1, 0, 0, &started, &seen, 0, 0, &mt, &ch),
            -2);
  EXPECT_EQ(started, 0);
}

TEST(ZpnDecode, LargeChannelOffsetsAddNothingToTheSeenMask) {
  for (int32_t offset : {24, 25, 31, 32, 40, 1000}) {
    ZpnDecodeState st = State17();
    st.chan_offset = offset;
    int16_t started = 1;
    uint32_t seen = 0;
    uint64_t mt = 0;
    int16_t ch = 0;
    const int16_t r = qv::decode_raw_photon_17bit(0x0E002710, &st, 1, 0, 0, &started, &seen,
                                                  0xFFFFFFFF, 0xFFFFFFFF, &mt, &ch);
    const int64_t c = 7 + offset;
    EXPECT_EQ(ch, c);
    if (c < 32) {
      EXPECT_EQ(seen, 1u << c);
      EXPECT_EQ(r, 2);
    } else {
      EXPECT_EQ(seen, 0u);
      EXPECT_EQ(r, 0);
    }
  }
}

TEST(ZpnDecode, DecoderByLayout) {
  EXPECT_EQ(qv::zpn_decoder_for_layout(20), &qv::decode_raw_photon_20bit);
  EXPECT_EQ(qv::zpn_decoder_for_layout(17), &qv::decode_raw_photon_17bit);
  EXPECT_EQ(qv::zpn_decoder_for_layout(24), &qv::decode_raw_photon_24bit);
  EXPECT_EQ(qv::zpn_decoder_for_layout(16), nullptr);
}

// ---- block forms ------------------------------------------------------------------

bool SameState(const ZpnDecodeState& a, const ZpnDecodeState& b) {
  return a.chan_offset == b.chan_offset && a.upper == b.upper && a.lower == b.lower &&
         a.mult == b.mult && a.sub_period == b.sub_period && a.common_ovfl == b.common_ovfl &&
         std::equal(a.chan_state, a.chan_state + 32, b.chan_state) &&
         std::equal(a.chan_ovfl, a.chan_ovfl + 32, b.chan_ovfl) && a.half_res == b.half_res;
}

using BlockDecoder = void (*)(const uint32_t*, size_t, ZpnDecodeState*, int16_t, uint32_t, uint32_t,
                              int16_t*, uint32_t*, uint32_t, uint32_t, int16_t*, uint64_t*,
                              int16_t*);

// A record stream of one layout: long runs of plain photons (which the vector
// paths take side by side) broken at random places by overflow, upper-count,
// gap, filler and unknown special records, photons before the first
// overflow, near the thresholds and at the ends of the time range. Some
// runs are long and keep to one half of the period, above the threshold:
// late photons of the period before, on channels that wait for the other
// half after an overflow, settle nothing for hundreds of records.
std::vector<uint32_t> RandomRecords(int bits, size_t n, std::mt19937& rng, uint32_t channels = 32) {
  std::vector<uint32_t> w;
  auto pick = [&](std::initializer_list<uint32_t> l) { return *(l.begin() + rng() % l.size()); };
  while (w.size() < n) {
    const bool one_half = bits != 24 && rng() % 4 == 0;
    const uint32_t half = rng() % 2;
    const uint32_t run = one_half ? rng() % 400 : rng() % 4 == 0 ? rng() % 4 : rng() % 80;
    for (uint32_t k = 0; k < run && w.size() < n; ++k) {
      if (one_half) {
        if (bits == 20)
          w.push_back((rng() % channels) << 24 | (half << 3 | rng() % 8) << 20 |
                      (400 + rng() % 0xFFA00));
        else
          w.push_back((rng() % 8) << 25 | (half << 7 | rng() % 128) << 17 |
                      (10000 + rng() % 0x16000));
        continue;
      }
      if (bits == 24) {
        w.push_back((rng() % 32) << 24 | (rng() & 0xFFFFFF));
        continue;
      }
      const uint32_t tmax = bits == 20 ? 0xFFFFE : 0x1FFFE;
      const uint32_t thr = bits == 20 ? 400 : 10000;
      uint32_t t = rng() % (tmax + 1);
      // Near the threshold, often in the first sub-period (below it: the
      // period before).
      const bool edge = rng() % 8 == 0;
      if (edge) t = pick({0, 1, thr - 1, thr, thr + 1, tmax});
      const uint32_t h = edge && rng() % 2 ? 0 : rng();
      // The bits above the channel are not looked at.
      const uint32_t top = rng() % 8 == 0 ? (rng() % 8) << 29 : 0;
      if (bits == 20)
        w.push_back(top | (rng() % channels) << 24 | (h % 16) << 20 | t);
      else
        w.push_back(top | (rng() % 8) << 25 | (h % 256) << 17 | t);
    }
    if (w.size() >= n) break;
    uint32_t special;
    if (bits == 20) {
      special = pick({0x0F0FFFFF, 0x0F0FFFFF, 0x001FFFFF, 0x002FFFFF, 0x003FFFFF, 0x000FFFFF});
      if (special != 0x0F0FFFFF) special |= (rng() % channels) << 24 | (rng() % 4) << 22;
    } else if (bits == 17) {
      special = pick({0x0101FFFF, 0x0001FFFF, 0x0F01FFFF, 0x0FFFFFFF, 0x0203FFFF});
    } else {
      special = pick({0x40000000u, 0x20000000u, 0x80000000u, 0xC0000000u}) | (rng() & 0x1FFFFFFF);
      if ((special >> 30) == 1) special = 0x40000000u | (rng() & 0x3FFFFFFF);
    }
    w.push_back(special);
  }
  return w;
}

// A stream state of the layout with the constants a stream sets, some
// sub-periods the vector paths do not take, and random counters and states;
// or, `usual`, as a stream mostly is: the constants a stream sets, every
// channel settled with the same count.
ZpnDecodeState RandomState(int bits, std::mt19937& rng, bool usual = false) {
  ZpnDecodeState st;
  auto pick = [&](std::initializer_list<uint32_t> l) { return *(l.begin() + rng() % l.size()); };
  if (bits == 20) {
    st.sub_period = pick({399900, 399900, 400, 399, 50, 0x1FFFFFFF});
    st.mult = rng() % 2 ? 8 * st.sub_period : static_cast<uint32_t>(rng());
  } else if (bits == 17) {
    st.sub_period = pick({77760, 77760, 10000, 9999, 0x2000000});
    st.half_res = static_cast<int16_t>(rng() % 2);
    st.mult = rng() % 2 ? (st.half_res ? 128 : 64) * st.sub_period : static_cast<uint32_t>(rng());
    st.chan_offset = static_cast<int32_t>(pick({0, 2, 10, 12, 30, 0x7FFF, 0xFFFFFFF0u}));
  }
  st.upper = static_cast<uint32_t>(rng());
  st.lower = static_cast<uint32_t>(rng());
  st.common_ovfl = pick({0, 1, 1000, UINT32_MAX});
  for (int c = 0; c < 32; ++c) {
    st.chan_ovfl[c] = pick({0, 1, 5, 1000, UINT32_MAX});
    st.chan_state[c] = static_cast<uint16_t>(rng() % 3 == 0 ? rng() % 4 : 0);
  }
  if (bits == 24) st.upper &= 0x3FFFFFFF;
  if (usual) {
    st.sub_period = bits == 20 ? 399900 : 77760;
    st.mult = bits == 20 ? 8 * st.sub_period : (st.half_res ? 128 : 64) * st.sub_period;
    // Also the count whose macro times cross a multiple of 2^32.
    const uint32_t crossing = static_cast<uint32_t>((uint64_t{1} << 32) / st.mult + 1);
    st.common_ovfl = pick({1, 1000, crossing});
    std::fill(st.chan_state, st.chan_state + 32, uint16_t{0});
    std::fill(st.chan_ovfl, st.chan_ovfl + 32, pick({1, 5, 1000, crossing}));
  }
  return st;
}

// Runs `body` with each block path from `first` up to the best this
// processor has in force, then leaves the best in force again (also after
// a failure: a fatal one ends the paths).
template <class Body>
void ForEachBlockPath(int first, Body body) {
  const int best = qv::zpn_decode_block_path(qv::kZpnBlockAvx512);
  for (int path = first; path <= best && !testing::Test::HasFatalFailure(); ++path) {
    ASSERT_EQ(qv::zpn_decode_block_path(path), path);
    body(path);
  }
  qv::zpn_decode_block_path(best);
}

// The block forms give, record by record, what the per-record decoders give,
// and leave the same state, started flag and seen mask, on every path, for
// blocks of every size, with and without the conditions.
TEST(ZpnDecode, BlocksGiveWhatRecordsGive) {
  struct Layout3 {
    int bits;
    Decoder one;
    BlockDecoder block;
  } layouts[] = {{20, &qv::decode_raw_photon_20bit, &qv::decode_raw_photons_20bit},
                 {17, &qv::decode_raw_photon_17bit, &qv::decode_raw_photons_17bit},
                 {24, &qv::decode_raw_photon_24bit, &qv::decode_raw_photons_24bit}};
  std::mt19937 rng(26);
  ForEachBlockPath(qv::kZpnBlockRecords, [&](int path) {
    for (const auto& L : layouts) {
      for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(testing::Message()
                     << "path " << path << " layout " << L.bits << " round " << round);
        // Some streams on the first eight channels only, as most are.
        const std::vector<uint32_t> w = RandomRecords(L.bits, 3000, rng, round % 3 == 1 ? 8 : 32);
        ZpnDecodeState a = RandomState(L.bits, rng, round % 4 == 1 || round % 4 == 2), b = a;
        const int16_t cond = round % 4 == 3;
        const uint32_t start_upper = static_cast<uint32_t>(rng() % 3 ? rng() % 2000 : rng());
        const uint32_t start_lower = static_cast<uint32_t>(rng());
        const uint32_t or_mask = rng() % 2 ? 0 : 1u << (rng() % 32);
        const uint32_t and_mask = rng() % 2 ? 0xFFFFFFFF : static_cast<uint32_t>(rng());
        int16_t started_a = static_cast<int16_t>(rng() % 2), started_b = started_a;
        uint32_t seen_a = 0, seen_b = 0;
        std::vector<int16_t> res(w.size()), ch(w.size());
        std::vector<uint64_t> mt(w.size());
        for (size_t at = 0; at < w.size();) {
          const size_t m =
              std::min(w.size() - at, size_t(rng() % 3 ? rng() % 300 + 1 : rng() % 20));
          L.block(w.data() + at, m, &b, cond, start_upper, start_lower, &started_b, &seen_b,
                  or_mask, and_mask, res.data() + at, mt.data() + at, ch.data() + at);
          for (size_t i = at; i < at + m; ++i) {
            uint64_t one_mt = 0;
            int16_t one_ch = -1;
            const int16_t r = L.one(w[i], &a, cond, start_upper, start_lower, &started_a, &seen_a,
                                    or_mask, and_mask, &one_mt, &one_ch);
            ASSERT_EQ(res[i], r) << "record " << i << std::hex << " " << w[i];
            ASSERT_EQ(mt[i], one_mt) << "record " << i << std::hex << " " << w[i];
            ASSERT_EQ(ch[i], one_ch) << "record " << i << std::hex << " " << w[i];
          }
          at += m;
          ASSERT_TRUE(SameState(a, b)) << "after record " << at;
          ASSERT_EQ(started_a, started_b);
          ASSERT_EQ(seen_a, seen_b);
        }
      }
    }
  });
}

// The 20- or 17-bit block decoder on the records w from state a gives, record
// by record, what the per-record decoder gives, and leaves the same state.
void ExpectBlockAsRecords(int bits, const std::vector<uint32_t>& w, ZpnDecodeState a) {
  ZpnDecodeState b = a;
  std::vector<int16_t> res(w.size()), ch(w.size());
  std::vector<uint64_t> mt(w.size());
  int16_t started = 1;
  uint32_t seen = 0;
  (bits == 20 ? &qv::decode_raw_photons_20bit : &qv::decode_raw_photons_17bit)(
      w.data(), w.size(), &b, 0, 0, 0, &started, &seen, 0, 0, res.data(), mt.data(), ch.data());
  for (size_t i = 0; i < w.size(); ++i) {
    const Out o =
        Decode1(bits == 20 ? &qv::decode_raw_photon_20bit : &qv::decode_raw_photon_17bit, w[i], a);
    ASSERT_EQ(res[i], o.r) << i;
    ASSERT_EQ(mt[i], o.mt) << i;
    ASSERT_EQ(ch[i], o.ch) << i;
  }
  EXPECT_TRUE(SameState(a, b));
}

// Where a run of photons ends with the block, the state left is that of
// the block's last photon, also when it belongs to the period before (time
// below the threshold in the first sub-period), and where a photon of a
// channel with another count breaks the run.
TEST(ZpnDecode, RunsEndInTheStateOfTheirLastPhoton) {
  std::mt19937 rng(5);
  ForEachBlockPath(qv::kZpnBlockAvx2, [&](int path) {
    for (int bits : {20, 17}) {
      for (int last_prev : {0, 1}) {
        for (int broken : {0, 1}) {
          SCOPED_TRACE(testing::Message()
                       << "path " << path << " layout " << bits << " last in the period before "
                       << last_prev << " broken " << broken);
          ZpnDecodeState a = bits == 20 ? State20() : State17();
          a.common_ovfl = 7;
          std::fill(a.chan_ovfl, a.chan_ovfl + 32, 7u);
          if (broken) a.chan_ovfl[3] = 9;
          std::vector<uint32_t> w;
          for (int k = 0; k < 64; ++k) {
            const uint32_t c = broken && k == 37 ? 3 : rng() % 3;
            const bool prev = k == 63 ? last_prev : rng() % 8 == 0;
            if (bits == 20)
              w.push_back(c << 24 | (prev ? 0 : 1 + rng() % 15) << 20 |
                          rng() % (prev ? 400 : 0xFFFFF));
            else
              w.push_back(c << 25 | (prev ? 0 : 1 + rng() % 255) << 17 |
                          rng() % (prev ? 10000 : 0x1FFFF));
          }
          ASSERT_NO_FATAL_FAILURE(ExpectBlockAsRecords(bits, w, a));
        }
      }
    }
  });
}

// A run of photons ended at the first record of a group (or within one) by
// records that give nothing and leave the state as it is (a photon of the
// period before with no count to go back to, then filler or unknown special
// records) leaves the state of the run's last photon, on the photon-stream
// reader's form as well.
TEST(ZpnDecode, RunsEndedByRecordsThatGiveNothingEndInTheStateOfTheirLastPhoton) {
  std::mt19937 rng(9);
  ForEachBlockPath(qv::kZpnBlockAvx2, [&](int path) {
    for (int bits : {20, 17}) {
      for (size_t stop : {16u, 24u, 32u, 37u}) {
        SCOPED_TRACE(testing::Message()
                     << "path " << path << " layout " << bits << " stop " << stop);
        const ZpnDecodeState a = bits == 20 ? State20() : State17();  // no overflow yet
        std::vector<uint32_t> w;
        for (size_t k = 0; k < 48; ++k) {
          const uint32_t c = rng() % 3;
          if (k < stop) {
            w.push_back(bits == 20 ? c << 24 | (1 + rng() % 7) << 20 | (400 + rng() % 0xFF000)
                                   : c << 25 | (1 + rng() % 127) << 17 | (10000 + rng() % 0x10000));
          } else if (k == stop) {
            w.push_back(bits == 20 ? c << 24 | 100 : c << 25 | 100);
          } else {
            w.push_back(bits == 20 ? 0x000FFFFFu : 0x0FFFFFFFu);
          }
        }
        ASSERT_NO_FATAL_FAILURE(ExpectBlockAsRecords(bits, w, a));
        ZpnDecodeState b = a;
        std::vector<qv::_CountingPhoton> out(w.size());
        uint32_t gaps = 0;
        EXPECT_EQ(
            (bits == 20 ? &qv::decode_raw_photons_20bit_to : &qv::decode_raw_photons_17bit_to)(
                w.data(), w.size(), &b, 0, out.data(), &gaps),
            stop);
        ZpnDecodeState r = a;
        for (uint32_t x : w)
          Decode1(bits == 20 ? &qv::decode_raw_photon_20bit : &qv::decode_raw_photon_17bit, x, r);
        EXPECT_TRUE(SameState(r, b));
      }
    }
  });
}

// In runs of settled photons of one count (the groups the loops take with
// their shortest tests), a record at a time next to the threshold, at the
// ends of the time's range or of its low 16 bits, in the sub-periods where
// the time below the threshold changes the period, or a special record, at
// every lane of a group, decodes as record by record.
TEST(ZpnDecode, EdgeRecordsInRunsOfPhotons) {
  struct Edge {
    uint32_t h, t;
  };
  const Edge edges20[] = {{0, 399}, {8, 399},      {3, 399},    {0, 400},
                          {8, 0},   {15, 0xFFFFE}, {5, 0xFFFF}, {1, 0xFFFFF}};
  const Edge edges17[] = {{0x80, 9999},    {0, 9999},      {0x81, 9999}, {0x80, 10000},
                          {0x80, 0},       {0x80, 0xFFFF}, {5, 0xFFFF},  {0x7F, 0x1FFFE},
                          {0x80, 0x1FFFF}, {0, 0x1FFFF}};
  std::mt19937 rng(8);
  ForEachBlockPath(qv::kZpnBlockAvx2, [&](int path) {
    for (const int layout : {20, 17, 16}) {  // 16: 17 bits with halved times
      const bool k20 = layout == 20;
      const std::span<const Edge> edges =
          k20 ? std::span<const Edge>(edges20) : std::span<const Edge>(edges17);
      for (const Edge& e : edges) {
        for (unsigned lane = 0; lane < 16; ++lane) {
          SCOPED_TRACE(testing::Message() << "path " << path << " layout " << layout << " edge h "
                                          << e.h << " t " << e.t << " lane " << lane);
          ZpnDecodeState a = k20 ? State20() : State17(layout == 17);
          a.common_ovfl = 7;
          std::fill(a.chan_ovfl, a.chan_ovfl + 32, 7u);
          std::vector<uint32_t> w;
          for (unsigned k = 0; k < 64; ++k) {
            const uint32_t c = rng() % 3;
            const bool edge = k == 32 + lane;
            const uint32_t h = edge ? e.h : 1 + rng() % (k20 ? 15 : 255);
            const uint32_t t = edge ? e.t : (k20 ? 400 + rng() % 0xFFA00 : 10000 + rng() % 0x16000);
            w.push_back(k20 ? c << 24 | h << 20 | t : c << 25 | h << 17 | t);
          }
          ASSERT_NO_FATAL_FAILURE(ExpectBlockAsRecords(k20 ? 20 : 17, w, a));
        }
      }
    }
  });
}

// The 20-bit loop for one count tells the channels of that count from the
// others by the record's top byte where the count's channels are one run
// (anywhere in the 32): a channel just below or above the run, records with
// bits 29 to 31 set, and counts held by channels that are no run decode as
// record by record, at every lane of a group, on both forms.
TEST(ZpnDecode, ChannelsOfOneCountAsARunOrNot) {
  struct Case {
    uint32_t mine;  // the channels at the count; the others one count on
    uint32_t odd;   // the channel of the record put at the lane
    uint32_t top;   // bits 29 to 31 of that record
  } cases[] = {
      {0x0000000F, 4, 0},        {0x00000078, 2, 0},        {0x00000078, 7, 0},
      {0x00000078, 5, 1u << 29}, {0xC0000000, 29, 0},       {0xC0000000, 31, 7u << 29},
      {0x00000012, 2, 0},        {0x00000012, 4, 5u << 29}, {0xFFFFFFFF, 0, 4u << 29},
  };
  std::mt19937 rng(12);
  ForEachBlockPath(qv::kZpnBlockAvx2, [&](int path) {
    for (const Case& k : cases) {
      for (unsigned lane = 0; lane < 16; lane += 3) {
        SCOPED_TRACE(testing::Message()
                     << "path " << path << " mine " << std::hex << k.mine << " odd " << k.odd
                     << " top " << k.top << " lane " << lane);
        ZpnDecodeState a = State20();
        for (int c = 0; c < 32; ++c) a.chan_ovfl[c] = (k.mine >> c & 1) ? 7 : 8;
        std::vector<uint32_t> chans;
        for (int c = 0; c < 32; ++c)
          if (k.mine >> c & 1) chans.push_back(static_cast<uint32_t>(c));
        std::vector<uint32_t> w;
        for (unsigned j = 0; j < 64; ++j) {
          const bool odd = j == 32 + lane;
          const uint32_t c = odd ? k.odd : chans[rng() % chans.size()];
          w.push_back((odd ? k.top : 0) | c << 24 | (1 + rng() % 15) << 20 |
                      (400 + rng() % 0xFFA00));
        }
        ASSERT_NO_FATAL_FAILURE(ExpectBlockAsRecords(20, w, a));
        ZpnDecodeState b = a, r = a;
        std::vector<qv::_CountingPhoton> out(w.size());
        uint32_t gaps = 0;
        const size_t got =
            qv::decode_raw_photons_20bit_to(w.data(), w.size(), &b, 0, out.data(), &gaps);
        size_t want = 0;
        for (uint32_t x : w) {
          const Out o = Decode1(&qv::decode_raw_photon_20bit, x, r);
          if (o.r != 0) continue;
          ASSERT_LT(want, got);
          const uint64_t mtime = out[want].mtime;  // packed: read into a local
          const uint16_t chan = out[want].rout_chan;
          EXPECT_EQ(mtime, o.mt) << want;
          EXPECT_EQ(chan, static_cast<uint16_t>(o.ch)) << want;
          ++want;
        }
        EXPECT_EQ(got, want);
        EXPECT_TRUE(SameState(r, b));
      }
    }
  });
}

// The photon-stream form of the 20- and 17-bit block decoders stores, packed
// and in order, the photons that the per-record decoders give (macro time
// plus the offset, the channel, micro time and flags 0), counts the gaps,
// leaves the same state, and writes nothing past the records' slots.
TEST(ZpnDecode, PhotonFormGivesThePhotonsOfTheRecords) {
  std::mt19937 rng(31);
  ForEachBlockPath(qv::kZpnBlockRecords, [&](int path) {
    for (int bits : {20, 17}) {
      const Decoder one = bits == 20 ? &qv::decode_raw_photon_20bit : &qv::decode_raw_photon_17bit;
      const auto to =
          bits == 20 ? &qv::decode_raw_photons_20bit_to : &qv::decode_raw_photons_17bit_to;
      for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(testing::Message()
                     << "path " << path << " layout " << bits << " round " << round);
        const std::vector<uint32_t> w = RandomRecords(bits, 3000, rng, round % 2 ? 8 : 32);
        ZpnDecodeState a = RandomState(bits, rng, round % 4 == 1 || round % 4 == 2), b = a;
        const uint64_t offset = round % 3 == 0 ? 0 : rng();
        uint32_t gaps_a = 0, gaps_b = 7;
        std::vector<qv::_CountingPhoton> ref;
        for (size_t at = 0; at < w.size();) {
          const size_t m =
              std::min(w.size() - at, size_t(rng() % 3 ? rng() % 300 + 1 : rng() % 20));
          // The slots of the m records at any place in a cache line, then a
          // guard that must stay as it is.
          constexpr size_t kGuard = 4;
          std::vector<uint8_t> buf(128 + (m + kGuard) * sizeof(qv::_CountingPhoton), 0xA5);
          const size_t line = (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) % 64;
          uint8_t* const slots = buf.data() + line + rng() % 64;
          auto* out = reinterpret_cast<qv::_CountingPhoton*>(slots);
          const size_t got = to(w.data() + at, m, &b, offset, out, &gaps_b);
          size_t want = 0;
          for (size_t i = at; i < at + m; ++i) {
            int16_t started = 1, ch = -1;
            uint32_t seen = 0;
            uint64_t mt = 0;
            const int16_t r = one(w[i], &a, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
            gaps_a += r == -2 ? 1 : 0;
            if (r != 0) continue;
            ASSERT_LT(want, got) << "record " << i;
            const qv::_CountingPhoton p = out[want++];
            const uint64_t p_mt = p.mtime;  // packed record
            ASSERT_EQ(p_mt, mt + offset) << "record " << i << std::hex << " " << w[i];
            ASSERT_EQ(p.rout_chan, static_cast<uint16_t>(ch)) << "record " << i;
            ASSERT_EQ(p.micro_time, 0) << "record " << i;
            ASSERT_EQ(p.flags, 0) << "record " << i;
          }
          ASSERT_EQ(got, want);
          const auto untouched = [](uint8_t v) { return v == 0xA5; };
          ASSERT_TRUE(std::all_of(buf.data(), slots, untouched));
          ASSERT_TRUE(std::all_of(slots + m * sizeof(qv::_CountingPhoton), buf.data() + buf.size(),
                                  untouched));
          at += m;
          ASSERT_TRUE(SameState(a, b)) << "after record " << at;
          ASSERT_EQ(gaps_a + 7, gaps_b);
        }
      }
    }
  });
}

// The round-trip streams through the block forms, in blocks as the reader
// takes them.
TEST(ZpnDecode, BlocksRoundTrip) {
  std::mt19937 rng(8);
  ForEachBlockPath(qv::kZpnBlockRecords, [&](int path) {
    for (int bits : {20, 17}) {
      SCOPED_TRACE(testing::Message() << "path " << path << " layout " << bits);
      const Layout L = bits == 20 ? Layout{20, 399900, 400, 8} : Layout{17, 77760, 10000, 128};
      const auto ev = MakeStream(L, bits == 20 ? 32 : 8, 4, L.P / 2, rng);
      std::vector<uint32_t> w;
      for (const Event& e : ev) w.push_back(e.word);
      ZpnDecodeState st;
      st.sub_period = static_cast<uint32_t>(L.P);
      st.mult = static_cast<uint32_t>(L.P * L.subs);
      st.half_res = 1;
      int16_t started = 1;
      uint32_t seen = 0;
      std::vector<int16_t> res(w.size()), ch(w.size());
      std::vector<uint64_t> mt(w.size());
      for (size_t at = 0; at < w.size(); at += qv::kZpnDecodeBlock) {
        const size_t m = std::min<size_t>(qv::kZpnDecodeBlock, w.size() - at);
        (bits == 20 ? &qv::decode_raw_photons_20bit : &qv::decode_raw_photons_17bit)(
            w.data() + at, m, &st, 0, 0, 0, &started, &seen, 0, 0, res.data() + at, mt.data() + at,
            ch.data() + at);
      }
      for (size_t i = 0; i < ev.size(); ++i) {
        ASSERT_EQ(res[i], ev[i].photon ? 0 : -1) << i;
        if (!ev[i].photon) continue;
        ASSERT_EQ(mt[i], ev[i].x) << i;
        ASSERT_EQ(ch[i], ev[i].channel) << i;
      }
    }
  });
}

// The photon-stream reader takes raw two-TDC records through the block forms:
// for any number of photons asked at a time it delivers what decoding record
// by record delivers, stops at the same record, and keeps the same state and
// counters (gaps, photons, markers of the special channels).
TEST(ZpnDecode, StreamReaderOnRawRecordsAsRecordByRecord) {
  std::mt19937 rng(3);
  ForEachBlockPath(qv::kZpnBlockRecords, [&](int path) {
    // With special channels, and plain: every photon delivered as it is.
    for (bool plain : {false, true}) {
      for (int fifo_type : {8, 10}) {
        for (bool file_rules : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "path " << path << (plain ? " plain" : " special channels") << " type "
                       << fifo_type << (file_rules ? " file" : " buffered"));
          const int bits = fifo_type == 8 ? 17 : 20;
          std::vector<uint32_t> w = RandomRecords(bits, 5000, rng);
          if (file_rules)
            for (size_t i = 0; i < w.size(); i += 7) w[i] |= 0x10000000u;
          std::vector<uint8_t> data(w.size() * 4);
          std::memcpy(data.data(), w.data(), data.size());
          auto make = [&] {
            auto s = std::make_unique<qv::ZpnStream>();
            s->raw = 1;
            s->info.fifo_type = static_cast<int16_t>(fifo_type);
            s->info.stream_type = plain ? 0 : qv::kStMarkers;
            s->info.read_mask = plain ? 1 : 0x3D;  // photons (and markers 2 to 4)
            s->info.start_offset = 0x1234;
            s->special[0] = 3;
            s->special[1] = 5;
            s->dec.sub_period = bits == 20 ? 399900 : 77760;
            s->dec.mult = bits == 20 ? 8 * 399900 : 128 * 77760;
            s->dec.half_res = 1;
            s->dec.chan_offset = bits == 17 ? 2 : 0;
            return s;
          };
          auto a = make(), b = make();
          uint64_t pa = 0, pb = 0;
          std::vector<qv::_CountingPhoton> oa, ob;
          while (pb < data.size()) {
            const uint64_t want = rng() % 3 ? rng() % 400 + 1 : rng() % 5 + 1;
            std::vector<qv::_CountingPhoton> out(want);
            const uint64_t got = qv::zpn_decode_span(*b, file_rules, data.data(), data.size(), &pb,
                                                     out.data(), want);
            ASSERT_LE(got, want);
            ob.insert(ob.end(), out.begin(), out.begin() + long(got));
            // Record by record, as far as the same number of photons.
            uint64_t stored = 0;
            std::vector<qv::_CountingPhoton> ref(want);
            while (stored < want && pa + 4 <= data.size()) {
              stored += uint64_t(file_rules ? qv::zpn_decode_record<qv::kFamTdc, true>(
                                                  *a, data.data() + pa, ref.data() + stored)
                                            : qv::zpn_decode_record<qv::kFamTdc, false>(
                                                  *a, data.data() + pa, ref.data() + stored));
              pa += 4;
            }
            ASSERT_EQ(got, stored);
            oa.insert(oa.end(), ref.begin(), ref.begin() + long(stored));
            ASSERT_EQ(pb, pa);
            ASSERT_TRUE(SameState(a->dec, b->dec));
            ASSERT_EQ(a->info.gap_count, b->info.gap_count);
            ASSERT_EQ(a->info.photon_count, b->info.photon_count);
            ASSERT_TRUE(
                std::equal(a->info.marker_count, a->info.marker_count + 4, b->info.marker_count));
          }
          ASSERT_EQ(oa.size(), ob.size());
          for (size_t i = 0; i < oa.size(); ++i) {
            const uint64_t time_a = oa[i].mtime, time_b = ob[i].mtime;  // packed records
            ASSERT_EQ(time_a, time_b) << i;
            ASSERT_EQ(oa[i].rout_chan, ob[i].rout_chan) << i;
            ASSERT_EQ(oa[i].flags, ob[i].flags) << i;
            ASSERT_EQ(oa[i].micro_time, ob[i].micro_time) << i;
          }
          EXPECT_GT(a->info.gap_count, 0u);
          EXPECT_GT(oa.size(), 1000u);
        }
      }
    }
  });
}

}  // namespace
