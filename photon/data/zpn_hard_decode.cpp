// Out-of-line access to the raw photon record decoders, and their block forms.
//
// A block is decoded in groups of 16 (AVX-512) or 8 (AVX2) records. Between
// two overflows a photon changes nothing in the state but the current
// position (and, on a channel still in an overflow state, that state), so a
// group of photons is computed side by side and the position taken from its
// last photon. While channels wait after an overflow, the loops take the
// photons that leave their channel waiting too (late photons of the period
// before, one upper count back). The loops stop at the first record they
// cannot take (an overflow, upper-count, gap or filler record, a photon that
// cannot be placed in time, a photon that settles its channel): the records
// before it are kept. The channels that the photons ahead settle are then
// settled at once and the loop goes on; special records go through the
// per-record decoder first. Without these instruction sets every record
// goes through the per-record decoder.
//
// The loops are written once over the vector type
// (zpn_hard_decode_loops.h) and compiled for each instruction set with that
// set's operations; they build their channel tables from the state in
// registers, and put their photons either into the three output arrays of
// the block forms or, for the photon-stream reader, straight into packed
// stream photons. They return instead of calling the per-record decoder,
// so that no call stands inside them and their constants stay in registers.
#include "photon/data/zpn_hard_decode.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "photon/data/zpn_simd.h"
#include "photon/data/zpn_stream.h"
#ifdef QV_ZPN_SIMD
#define QV_DECODE_AVX2 1
#endif

namespace qv {

ZpnRecordDecoder zpn_decoder_for_layout(int bits) {
  switch (bits) {
    case 20:
      return &decode_raw_photon_20bit;
    case 17:
      return &decode_raw_photon_17bit;
    case 24:
      return &decode_raw_photon_24bit;
    default:
      return nullptr;
  }
}

namespace {

// The arguments of a block decoder that the per-record decoder takes as well.
struct Conditions {
  int16_t cond_active;
  uint32_t start_upper, start_lower;
  uint32_t or_mask, and_mask;
};

// Records [from, to) one by one through the per-record decoder, on local
// copies of the started flag and the seen mask.
// kPlain: no condition is active (c is then not looked at).
template <auto Decode, bool kPlain = false>
void decode_records(const uint32_t* records, size_t from, size_t to, ZpnDecodeState* st,
                    const Conditions& c, int16_t* started, uint32_t* seen, int16_t* result,
                    uint64_t* macro_time, int16_t* channel) {
  const Conditions k = kPlain ? Conditions{} : c;
  int16_t is_started = *started;
  uint32_t seen_mask = *seen;
  for (size_t i = from; i < to; ++i) {
    uint64_t mt = 0;
    int16_t ch = -1;
    result[i] = Decode(records[i], st, k.cond_active, k.start_upper, k.start_lower, &is_started,
                       &seen_mask, k.or_mask, k.and_mask, &mt, &ch);
    macro_time[i] = mt;
    channel[i] = ch;
  }
  *started = is_started;
  *seen = seen_mask;
}

// The vector path works on 32-bit times: time = t + k * P - threshold stays
// within [0, 2^32) for every settled photon when threshold <= P and
// k_max * P + t_max < 2^32. Other sub-periods go record by record.
constexpr bool times_fit(uint32_t p, uint32_t threshold, uint32_t k_max, uint32_t t_max) {
  return p >= threshold && uint64_t{k_max} * p + t_max < (uint64_t{1} << 32);
}

// Records that are no photon of their layout.
constexpr bool special20(uint32_t w) { return (w & 0xFFFFF) == 0xFFFFF; }
constexpr bool special17(uint32_t w) { return (w & 0x1FFFF) == 0x1FFFF; }
constexpr bool special24(uint32_t w) { return (w >> 29) != 0; }

// A side-by-side loop: decodes the groups of records[i, n) from i on while
// they are plain photons, and returns where it stopped (a group it cannot
// take, or fewer records left than a group). Each loop builds the channel
// table it needs from the state, in registers. The block form stores into
// the output arrays by record, the photon-stream form packed photons from
// `out` on, one per record taken.
using FastLoop = size_t (*)(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                            int16_t* result, uint64_t* macro_time, int16_t* channel);
using PhotonLoop = size_t (*)(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                              _CountingPhoton* out, uint64_t offset);

// Where the block form puts its results.
struct ArraySink {
  FastLoop fast;
  const Conditions& c;
  int16_t* started;
  uint32_t* seen;
  int16_t* result;
  uint64_t* macro_time;
  int16_t* channel;
  size_t run(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s) {
    return fast(records, i, n, s, result, macro_time, channel);
  }
  template <auto Decode>
  void records(const uint32_t* w, size_t from, size_t to, ZpnDecodeState* s) {
    decode_records<Decode>(w, from, to, s, c, started, seen, result, macro_time, channel);
  }
  // The same where no condition is active (the vector path), with the
  // conditions' tests left out of the decoder.
  template <auto Decode>
  void plain_records(const uint32_t* w, size_t from, size_t to, ZpnDecodeState* s) {
    decode_records<Decode, true>(w, from, to, s, c, started, seen, result, macro_time, channel);
  }
};

// Where the photon-stream form puts its photons: every photon (result 0)
// of the records, in order, with its macro time plus `offset`, micro time
// and flags 0; gap records (-2) counted.
struct PhotonSink {
  PhotonLoop fast;
  _CountingPhoton* out;
  uint64_t offset;
  size_t count = 0;
  uint32_t gaps = 0;
  size_t run(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s) {
    const size_t at = fast(records, i, n, s, out + count, offset);
    count += at - i;
    return at;
  }
  template <auto Decode>
  void records(const uint32_t* w, size_t from, size_t to, ZpnDecodeState* s) {
    int16_t started = 1;
    uint32_t seen = 0;
    for (size_t i = from; i < to; ++i) {
      uint64_t mt = 0;
      int16_t ch = 0;
      const int16_t r = Decode(w[i], s, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
      if (r == 0) {
        _CountingPhoton& p = out[count++];
        p.mtime = mt + offset;
        p.micro_time = 0;
        p.rout_chan = static_cast<uint16_t>(ch);
        p.flags = 0;
      }
      gaps += r == -2 ? 1u : 0u;
    }
  }
  template <auto Decode>
  void plain_records(const uint32_t* w, size_t from, size_t to, ZpnDecodeState* s) {
    records<Decode>(w, from, to, s);
  }
};

// A photon on a channel in an overflow state that settles the channel: at
// or above the threshold, its half bit the one the state waits for (state
// 2: clear, state 1: set); below it, a sub-period index past the first one
// of that half. Its photon is then the one the settled channel gives, so it
// can be decoded as such once the channel's state is 0. The 17-bit state 3
// waits for nothing. Written without branches, for the settling loop below
// that tests every record.
[[gnu::always_inline]] inline bool settles20(uint32_t w, uint16_t state) {
  const uint32_t h = (w >> 20) & 0xF;
  const bool s1 = state == 1, s2 = state == 2;
  const bool at_or_above = (w & 0xFFFFF) >= 400, below = !at_or_above;
  return (at_or_above & ((s2 & (h < 8)) | (s1 & (h >= 8)))) |
         (below & ((s2 & (h - 1 < 7)) | (s1 & (h > 8))));
}
[[gnu::always_inline]] inline bool settles17(uint32_t w, uint16_t state) {
  const uint32_t h = (w >> 17) & 0xFF;
  const bool s1 = state == 1, s2 = state == 2;
  const bool at_or_above = (w & 0x1FFFF) >= 10000, below = !at_or_above;
  return (at_or_above & ((s2 & (h < 0x80)) | (s1 & (h >= 0x80)))) |
         (below & ((s2 & (h - 1 < 0x7F)) | (s1 & (h > 0x80))));
}

// The channels (a bit each) of the first kChannels whose state is `value`.
template <int kChannels>
uint32_t channels_in_state(const uint16_t* state, uint16_t value) {
  uint32_t m = 0;
#ifdef QV_ZPN_SIMD
  const __m128i v = _mm_set1_epi16(static_cast<short>(value));
  const auto eq8 = [&](int c) {
    return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + c)), v);
  };
  for (int c = 0; c < kChannels; c += 16) {
    const __m128i hi = kChannels > 8 ? eq8(c + 8) : _mm_setzero_si128();
    m |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(eq8(c), hi))) << c;
  }
#else
  for (int c = 0; c < kChannels; ++c) m |= uint32_t{state[c] == value} << c;
#endif
  return m;
}

// Before the vector loop goes on at `from`: the channels that the photons
// of records[from, to) settle, in order, set to state 0 at once, as far as
// the first special record or the first photon on a channel still waiting
// that does not settle it, or until no channel waits any more. Photons of
// one channel change only that channel's state, and a settling photon
// decodes as a settled one, so the records decode as before. True when a
// channel was settled. `groups`, where given, takes the records a group at
// a time first (settle_groups in zpn_hard_decode_loops.h, given the
// channels in states 1 and 2), and the records after it go one by one.
using SettleGroups = size_t (*)(const uint32_t* records, size_t i, size_t to, uint32_t in1,
                                uint32_t in2, uint32_t* waiting);
template <auto Special, auto Settles>
bool settle_ahead(const uint32_t* records, size_t from, size_t to, ZpnDecodeState* s,
                  SettleGroups groups) {
  if constexpr (Settles == nullptr) {
    (void)records, (void)from, (void)to, (void)s, (void)groups;
    return false;
  } else {
    constexpr bool k20 = Settles == &settles20;
    constexpr int kChannels = k20 ? kZpnDecodeChannels20 : kZpnDecodeChannels17;
    const uint16_t* state = s->chan_state;
    const uint32_t in1 = channels_in_state<kChannels>(state, 1),
                   in2 = channels_in_state<kChannels>(state, 2);
    // 20-bit: states 1 and 2 wait (3 is as settled); 17-bit: all but 0.
    uint32_t waiting = k20 ? in1 | in2 : ~channels_in_state<kChannels>(state, 0) & 0xFF;
    const uint32_t before = waiting;
    size_t i = from;
    if (groups != nullptr && waiting != 0) i = groups(records, from, to, in1, in2, &waiting);
    // One branch per record, taken at the end only. A waiting channel keeps
    // its state until it settles, and is then no longer looked at: the
    // states are written at the end, and a channel's bit leaves `waiting`
    // at its first photon whether it waited or not.
    for (; i < to && waiting != 0; ++i) {
      const uint32_t w = records[i];
      const unsigned c = k20 ? (w >> 24) & 0x1F : (w >> 25) & 0x7;
      const bool waits = (waiting >> c & 1) != 0;
      if (Special(w) | (waits & !Settles(w, state[c]))) break;
      waiting &= ~(uint32_t{1} << c);
    }
    for (uint32_t settled = before & ~waiting; settled != 0; settled &= settled - 1)
      s->chan_state[__builtin_ctz(settled)] = 0;
    return before != waiting;
  }
}

#ifdef QV_DECODE_AVX2

// ---- 8 records side by side (AVX2) ------------------------------------------

QV_ZPN_TARGET_BEGIN("avx2")
namespace avx2 {

struct Ops {
  using V = __m256i;
  using M = __m256i;  // all ones in the lanes of the mask
  static constexpr unsigned kLanes = 8;
  // The photon-stream form's groups are not lined up with the cache lines
  // (PhotonOut): eight photons' 16-byte stores cross a line wherever the
  // group starts, and the groups go faster one after the other.
  static constexpr bool kLineGroups = false;
  static V set1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  // A loop constant the compiler keeps in a register or on the stack
  // instead of building it again in the loop from an immediate.
  static V keep(V v) {
    asm("" : "+x"(v));
    return v;
  }
  static V load(const uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static V band(V a, V b) { return _mm256_and_si256(a, b); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  static V mullo(V a, V b) { return _mm256_mullo_epi32(a, b); }
  // a times b, where both are below 2^15 (one multiply of the low words).
  static V mul15(V a, V b) { return _mm256_madd_epi16(a, b); }
  // The 20-bit layout's sub-periods of a record v, times P, less the
  // threshold: h AND 7, or below the threshold (lanes of `low`)
  // ((h - 1) AND 7) + 1. From a table of k P - 400 for k = 0 to 7, indexed
  // by the low three bits of h - 1 below the threshold (P is added back).
  struct SubPeriods20 {
    V table, p;
  };
  static SubPeriods20 sub_periods20(uint32_t p) {
    const V k = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return {keep(_mm256_sub_epi32(mullo(k, set1(p)), set1(400))), keep(set1(p))};
  }
  static V sub_period_time20(V v, M low, const SubPeriods20& q) {
    const V at =
        _mm256_permutevar8x32_epi32(q.table, _mm256_add_epi32(_mm256_srli_epi32(v, 20), low));
    return _mm256_add_epi32(at, _mm256_and_si256(low, q.p));
  }
  // The same plus `add`, and M except for the records of the period
  // before (lanes of `prev`: time below the threshold in sub-period 0).
  struct Usual20 {
    SubPeriods20 sub;
    V m, high;
  };
  static Usual20 usual20(uint32_t p, uint32_t m, uint32_t add) {
    SubPeriods20 sub = sub_periods20(p);
    sub.table = keep(_mm256_add_epi32(sub.table, set1(add)));
    return {sub, keep(set1(m)), keep(_mm256_add_epi32(sub.table, set1(m - 1)))};
  }
  static V usual_time20(V v, M low, M prev, const Usual20& q) {
    return _mm256_add_epi32(sub_period_time20(v, low, q.sub), _mm256_andnot_si256(prev, q.m));
  }
  // The same for a record at or above the threshold, less 1 (its time
  // plus 1 is added to it): the entry of h AND 7 plus M, less 1.
  static V usual_high20(V v, const Usual20& q) {
    return _mm256_permutevar8x32_epi32(q.high, _mm256_srli_epi32(v, 20));
  }
  template <int k>
  static V srli(V v) {
    return _mm256_srli_epi32(v, k);
  }
  static V bor(V a, V b) { return _mm256_or_si256(a, b); }
  static V bxor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V srlv(V a, V n) { return _mm256_srlv_epi32(a, n); }
  static V sllv(V a, V n) { return _mm256_sllv_epi32(a, n); }
  // The lanes moved up by k (lane j + k gets lane j), zeros below.
  template <int k>
  static V up(V v) {
    const __m256i low_half_up = _mm256_permute2x128_si256(v, v, 0x08);  // 0 | lanes 0 to 3
    if constexpr (k == 4)
      return low_half_up;
    else
      return _mm256_alignr_epi8(v, low_half_up, 16 - 4 * k);
  }
  static M eq(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
  // Not 0 where a 16-bit half of a lane of a equals that half of b.
  static unsigned any_half_eq(V a, V b) {
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(a, b)));
  }
  static M lt(V a, V b) { return _mm256_cmpgt_epi32(b, a); }
  static M testz(V a, V b) {
    return _mm256_cmpeq_epi32(_mm256_and_si256(a, b), _mm256_setzero_si256());
  }
  static M nonzero(V a) {
    return _mm256_xor_si256(_mm256_cmpeq_epi32(a, _mm256_setzero_si256()), _mm256_set1_epi32(-1));
  }
  // A vector of all-ones or zero lanes as a lane mask.
  static M as_mask(V all_or_none) { return all_or_none; }
  static M mand(M a, M b) { return _mm256_and_si256(a, b); }
  static M mor(M a, M b) { return _mm256_or_si256(a, b); }
  static M mandnot(M a, M b) { return _mm256_andnot_si256(b, a); }  // a and not b
  static M gt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  static unsigned bits(M m) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
  }
  static V add_where(V v, M m, V a) { return _mm256_add_epi32(v, _mm256_and_si256(m, a)); }
  static V add_where_not(V v, M m, V a) { return _mm256_add_epi32(v, _mm256_andnot_si256(m, a)); }
  static V sub1_where(V v, M m) { return _mm256_add_epi32(v, m); }
  static V add1_where(V v, M m) { return _mm256_sub_epi32(v, m); }
  // Lanes where a is at most 1 (lanes of m) or 0 (others), unsigned.
  static M at_most_where(V a, M m, V one) {
    return _mm256_cmpeq_epi32(_mm256_min_epu32(a, _mm256_and_si256(m, one)), a);
  }
  // Per channel of the 20-bit layout: its overflow count plus 1 when the
  // channel is settled (state 0 or 3), else 0 (also for the count that has
  // no successor in 32 bits: the sum wraps to 0).
  struct Table32 {
    V q0, q1, q2, q3, hi;
  };
  // Waiting: the count plus 1 when below 2^30 (else 0), and the state in
  // bits 30 and 31 (a channel in a state above 3 gets 0).
  static V settled_plus1(const ZpnDecodeState& s, int c, bool waiting) {
    const V st =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.chan_state + c)));
    const V three = _mm256_set1_epi32(3);
    const V plus1 = _mm256_add_epi32(load(s.chan_ovfl + c), _mm256_set1_epi32(1));
    if (!waiting)
      return _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi32(st, _mm256_setzero_si256()),
                                              _mm256_cmpeq_epi32(st, three)),
                              plus1);
    const V limit = _mm256_set1_epi32(0x3FFFFFFF);
    const V ok = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(plus1, limit), plus1),
                                  _mm256_cmpgt_epi32(_mm256_set1_epi32(4), st));
    return _mm256_and_si256(ok, _mm256_or_si256(plus1, _mm256_slli_epi32(st, 30)));
  }
  static Table32 table20(const ZpnDecodeState& s, bool waiting) {
    return {settled_plus1(s, 0, waiting), settled_plus1(s, 8, waiting),
            settled_plus1(s, 16, waiting), settled_plus1(s, 24, waiting),
            keep(_mm256_set1_epi32(0x18))};
  }
  // 32 entries: four 8-entry lookups picked by bits 3 and 4 of the index,
  // or one when every index of the group is below 8 (the usual case).
  static V lookup32(const Table32& q, V c) {
    if (_mm256_testz_si256(c, q.hi)) return _mm256_permutevar8x32_epi32(q.q0, c);
    const __m256 sel3 = _mm256_castsi256_ps(_mm256_slli_epi32(c, 28));
    const __m256 sel4 = _mm256_castsi256_ps(_mm256_slli_epi32(c, 27));
    const __m256 e01 =
        _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(q.q0, c)),
                         _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(q.q1, c)), sel3);
    const __m256 e23 =
        _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(q.q2, c)),
                         _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(q.q3, c)), sel3);
    return _mm256_castps_si256(_mm256_blendv_ps(e01, e23, sel4));
  }
  // The settled channels (state 0 or 3) whose count is `count`, a bit each.
  static uint32_t settled_at(const ZpnDecodeState& s, uint32_t count) {
    const V e = set1(count);
    uint32_t at = 0;
    for (int c = 0; c < kZpnDecodeChannels20; c += 8)
      at |= static_cast<uint32_t>(_mm256_movemask_ps(
                _mm256_castsi256_ps(_mm256_cmpeq_epi32(load(s.chan_ovfl + c), e))))
            << c;
    const auto settled = [&](int c) {
      const V st = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.chan_state + c));
      return _mm256_or_si256(_mm256_cmpeq_epi16(st, _mm256_setzero_si256()),
                             _mm256_cmpeq_epi16(st, _mm256_set1_epi16(3)));
    };
    // Bytes of all ones for the settled channels, in order.
    const V bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(settled(0), settled(16)), 0xD8);
    return at & static_cast<uint32_t>(_mm256_movemask_epi8(bytes));
  }
  // A set of channels (a bit each) for channel_in: the bits in reverse
  // order, so that channel c's bit is moved to the sign by a shift of c.
  static V channel_set(uint32_t bits) {
    bits = (bits >> 16) | (bits << 16);
    bits = ((bits >> 8) & 0x00FF00FF) | ((bits & 0x00FF00FF) << 8);
    bits = ((bits >> 4) & 0x0F0F0F0F) | ((bits & 0x0F0F0F0F) << 4);
    bits = ((bits >> 2) & 0x33333333) | ((bits & 0x33333333) << 2);
    bits = ((bits >> 1) & 0x55555555) | ((bits & 0x55555555) << 1);
    return keep(set1(bits));
  }
  // Lanes whose channel c (0 to 31) is in the set: in the sign bits alone,
  // which is all that mor() and bits() look at.
  static M channel_in(V c, V set) { return _mm256_sllv_epi32(set, c); }
  // Tables of the 17-bit layout's eight channels, looked up by the low
  // three bits of the index: their states, and the channels plus the
  // offset.
  struct Table8 {
    V q;
  };
  static Table8 table17(const ZpnDecodeState& s, bool waiting) {
    if (!waiting) return {_mm256_setzero_si256()};
    return {_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.chan_state)))};
  }
  // The channels plus the offset, in 16 bits (the stores keep no more).
  static Table8 channels17(int32_t offset) {
    const V k = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                 set1(static_cast<uint32_t>(offset)));
    return {keep(_mm256_and_si256(k, set1(0xFFFF)))};
  }
  static V lookup8(const Table8& q, V c) { return _mm256_permutevar8x32_epi32(q.q, c); }
  // 64-bit lanes: sums, the low 32 bits of a times those of b, and the low
  // and the high 32 bits (macro times are worked out for the even and for
  // the odd 32-bit lanes apart, zpn_hard_decode_loops.h).
  using V64 = __m256i;
  static V64 set64(uint64_t v) { return keep(_mm256_set1_epi64x(static_cast<long long>(v))); }
  static V64 add64(V64 a, V64 b) { return _mm256_add_epi64(a, b); }
  static V64 mul32(V64 a, V64 b) { return _mm256_mul_epu32(a, b); }
  static V64 low32(V64 v) { return _mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFF)); }
  static V64 high32(V64 v) { return _mm256_srli_epi64(v, 32); }
  // Eight macro times in 64 bits from the even and the odd lanes', stored in
  // order.
  static void store_time_pairs(uint64_t* out, V64 even, V64 odd) {
    store_halves(out, _mm256_unpacklo_epi64(even, odd), _mm256_unpackhi_epi64(even, odd));
  }
  // Eight macro times from their low halves (lanes in order) and one high
  // half: with the low halves' 64-bit pairs in the order 0 2 1 3, the
  // unpacks give times 0 to 3 and 4 to 7.
  static void store_times_low(uint64_t* out, V lo, V hi) {
    const V q = _mm256_permute4x64_epi64(lo, 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi32(q, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), _mm256_unpackhi_epi32(q, hi));
  }
  // Times 0 1 | 4 5 and 2 3 | 6 7 stored in order, by halves: a high half
  // goes to memory without a shuffle.
  static void store_halves(uint64_t* out, __m256i a, __m256i b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm256_extracti128_si256(a, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6), _mm256_extracti128_si256(b, 1));
  }
  // The photons' loop constants: M and the offset in each 64-bit lane.
  struct PhotonK {
    __m256i mult, offset;
  };
  static PhotonK photon_k(uint32_t mult, uint64_t offset) { return {set64(mult), set64(offset)}; }
  // Eight photons with those macro times, micro time 0, channel (below
  // 2^16), flags 0. Each is built in a 16-byte register (its 14 bytes, then
  // two bytes that the next photon's store overwrites) and stored at its
  // place; the last one two bytes early, shifted, so that nothing is
  // written past it.
  static void store_photon_times(_CountingPhoton* out, V64 even, V64 odd, V chan, const PhotonK&) {
    // The channel in bits 16 to 31 of the photon's second eight bytes, with
    // zeros below and up to bit 47: each 64-bit lane of chan is the odd
    // photon's channel times 2^32 plus the even one's. The bits from 48 on
    // are those overwritten.
    const __m256i ce = _mm256_slli_epi64(chan, 16);
    const __m256i co = _mm256_srli_epi64(chan, 16);
    const __m256i p04 = _mm256_unpacklo_epi64(even, ce), p26 = _mm256_unpackhi_epi64(even, ce);
    const __m256i p15 = _mm256_unpacklo_epi64(odd, co), p37 = _mm256_unpackhi_epi64(odd, co);
    zpn_put8_photons(reinterpret_cast<uint8_t*>(out), p04, p15, p26, p37);
  }
  // The same from the times' low halves (lanes in order) and one high half
  // (in every lane): each 64-bit time is a low half with the high half
  // blended in above it.
  static void store_photons_low(_CountingPhoton* out, V lo, V hi, V chan, const PhotonK& k) {
    store_photon_times(out, _mm256_blend_epi32(lo, hi, 0xAA),
                       _mm256_blend_epi32(_mm256_srli_epi64(lo, 32), hi, 0xAA), chan, k);
  }
  static void store_times_base(uint64_t* out, V t, uint64_t base) {
    store_times_base(out, t, _mm256_set1_epi64x(static_cast<long long>(base)));
  }
  static void store_times_base(uint64_t* out, V t, V64 vb) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_add_epi64(vb, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(t))));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + 4),
        _mm256_add_epi64(vb, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(t, 1))));
  }
  // The low 16 bits of the lanes, stored in order.
  static void store_chan(int16_t* out, V v) {
    const __m256i low_words =
        _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,  //
                         0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, low_words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  }
  // The channels of eight 20-bit records (bits 24 to 28), in 16 bits, stored
  // in order: byte 3 of each record picked, the rest cleared.
  static void store_chan20(int16_t* out, V v) {
    const __m256i byte3 =
        _mm256_setr_epi8(3, -1, 7, -1, 11, -1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                         3, -1, 7, -1, 11, -1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i words = _mm256_and_si256(_mm256_shuffle_epi8(v, byte3), _mm256_set1_epi16(0x1F));
    const __m256i packed = _mm256_permute4x64_epi64(words, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  }
  static void store_zero_results(int16_t* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_setzero_si128());
  }
  static uint32_t lane(V v, unsigned k) {
    return static_cast<uint32_t>(_mm256_cvtsi256_si32(
        _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(static_cast<int>(k)))));
  }
};

#include "photon/data/zpn_hard_decode_loops.h"

}  // namespace avx2
QV_ZPN_TARGET_END

// ---- 16 records side by side (AVX-512) --------------------------------------

QV_ZPN_TARGET_BEGIN("avx512f")
namespace avx512 {

struct Ops {
  using V = __m512i;
  using M = __mmask16;
  static constexpr unsigned kLanes = 16;
  static constexpr bool kLineGroups = true;  // see PhotonOut
  static V set1(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  static V keep(V v) {
    asm("" : "+v"(v));
    return v;
  }
  static V load(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static V band(V a, V b) { return _mm512_and_si512(a, b); }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm512_sub_epi32(a, b); }
  static V mullo(V a, V b) { return _mm512_mullo_epi32(a, b); }
  static V mul15(V a, V b) {
    return _mm512_mullo_epi32(a, b);
  }  // no 16-bit multiply without AVX512BW
  // The 20-bit layout's sub-periods times P less the threshold, as for
  // AVX2, from a table of the sixteen, indexed by h AND 7 and `low` as bit 3.
  struct SubPeriods20 {
    V table, seven, eight;
  };
  static SubPeriods20 sub_periods20(uint32_t p) {
    const V k = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7);
    return {keep(_mm512_sub_epi32(_mm512_mullo_epi32(k, set1(p)), set1(400))), keep(set1(7)),
            keep(set1(8))};
  }
  static V sub_period_time20(V v, M low, const SubPeriods20& q) {
    const V h7 = _mm512_and_si512(_mm512_srli_epi32(v, 20), q.seven);
    return _mm512_permutexvar_epi32(_mm512_mask_or_epi32(h7, low, h7, q.eight), q.table);
  }
  // The same plus `add`, and M except for the records of the period
  // before, from a table of 32 indexed by h (with the half bit) and `low`
  // as bit 4: the period before is h = 0 below the threshold.
  struct Usual20 {
    V lo, hi, fifteen, sixteen, high;
  };
  static Usual20 usual20(uint32_t p, uint32_t m, uint32_t add) {
    alignas(64) uint32_t t[32];
    for (uint32_t h = 0; h < 16; ++h) {
      t[h] = (h & 7) * p - 400 + m + add;
      t[16 + h] = (((h - 1) & 7) + 1) * p - 400 + (h == 0 ? 0 : m) + add;
    }
    const V lo = keep(load(t));
    return {lo, keep(load(t + 16)), keep(set1(15)), keep(set1(16)),
            keep(_mm512_sub_epi32(lo, set1(1)))};
  }
  static V usual_time20(V v, M low, M /* prev: in the table */, const Usual20& q) {
    const V h = _mm512_and_si512(_mm512_srli_epi32(v, 20), q.fifteen);
    return _mm512_permutex2var_epi32(q.lo, _mm512_mask_or_epi32(h, low, h, q.sixteen), q.hi);
  }
  // At or above the threshold, less 1 (as for AVX2): the first sixteen
  // entries, less 1.
  static V usual_high20(V v, const Usual20& q) {
    return _mm512_permutexvar_epi32(_mm512_srli_epi32(v, 20), q.high);
  }
  template <int k>
  static V srli(V v) {
    return _mm512_srli_epi32(v, k);
  }
  static V bor(V a, V b) { return _mm512_or_si512(a, b); }
  static V bxor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V srlv(V a, V n) { return _mm512_srlv_epi32(a, n); }
  static V sllv(V a, V n) { return _mm512_sllv_epi32(a, n); }
  template <int k>
  static V up(V v) {
    return _mm512_alignr_epi32(v, _mm512_setzero_si512(), 16 - k);
  }
  static M eq(V a, V b) { return _mm512_cmpeq_epi32_mask(a, b); }
  static M lt(V a, V b) { return _mm512_cmplt_epi32_mask(a, b); }
  static M testz(V a, V b) { return _mm512_testn_epi32_mask(a, b); }
  static M nonzero(V a) { return _mm512_test_epi32_mask(a, a); }
  static M as_mask(V all_or_none) { return _mm512_test_epi32_mask(all_or_none, all_or_none); }
  static M mand(M a, M b) { return static_cast<M>(a & b); }
  static M mor(M a, M b) { return static_cast<M>(a | b); }
  static M mandnot(M a, M b) { return static_cast<M>(a & ~b); }
  static M gt(V a, V b) { return _mm512_cmpgt_epi32_mask(a, b); }
  static unsigned bits(M m) { return m; }
  static V add_where(V v, M m, V a) { return _mm512_mask_add_epi32(v, m, v, a); }
  static V add_where_not(V v, M m, V a) {
    return _mm512_mask_add_epi32(v, static_cast<M>(~m), v, a);
  }
  // With all ones (-1), which any vector port makes without a constant.
  static V sub1_where(V v, M m) { return _mm512_mask_add_epi32(v, m, v, _mm512_set1_epi32(-1)); }
  static V add1_where(V v, M m) { return _mm512_mask_sub_epi32(v, m, v, _mm512_set1_epi32(-1)); }
  static M at_most_where(V a, M m, V one) {
    return _mm512_cmple_epu32_mask(a, _mm512_maskz_mov_epi32(m, one));
  }
  struct Table32 {
    V lo, hi;
  };
  static V settled_plus1(const ZpnDecodeState& s, int c, bool waiting) {
    const V st = _mm512_cvtepu16_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.chan_state + c)));
    const V three = _mm512_set1_epi32(3);
    const M is3 = _mm512_cmpeq_epi32_mask(st, three);
    const V plus1 = _mm512_add_epi32(load(s.chan_ovfl + c), _mm512_set1_epi32(1));
    if (!waiting)
      return _mm512_maskz_mov_epi32(static_cast<M>(_mm512_testn_epi32_mask(st, st) | is3), plus1);
    const M ok = static_cast<M>(_mm512_cmple_epu32_mask(plus1, _mm512_set1_epi32(0x3FFFFFFF)) &
                                _mm512_cmple_epu32_mask(st, three));
    return _mm512_maskz_or_epi32(ok, plus1, _mm512_slli_epi32(st, 30));
  }
  static Table32 table20(const ZpnDecodeState& s, bool waiting) {
    return {settled_plus1(s, 0, waiting), settled_plus1(s, 16, waiting)};
  }
  static V lookup32(const Table32& q, V c) { return _mm512_permutex2var_epi32(q.lo, c, q.hi); }
  static uint32_t channels_at(const Table32& q, uint32_t entry) {
    const V e = set1(entry);
    return uint32_t{_mm512_cmpeq_epi32_mask(q.lo, e)} | uint32_t{_mm512_cmpeq_epi32_mask(q.hi, e)}
                                                            << 16;
  }
  static uint32_t settled_at(const ZpnDecodeState& s, uint32_t count) {
    return channels_at(table20(s, false), count + 1);
  }
  static V channel_set(uint32_t bits) { return keep(set1(bits)); }
  static M channel_in(V c, V set) {
    return _mm512_test_epi32_mask(_mm512_srlv_epi32(set, c), set1(1));
  }
  struct Table8 {
    V q;
  };
  // Lanes 8 to 15 are those of 0 to 7 again (the index has three bits).
  static Table8 table17(const ZpnDecodeState& s, bool waiting) {
    if (!waiting) return {_mm512_setzero_si512()};
    const __m256i st =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.chan_state)));
    return {_mm512_broadcast_i64x4(st)};
  }
  static Table8 channels17(int32_t offset) {
    const V k = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
    return {keep(
        _mm512_and_si512(_mm512_add_epi32(k, set1(static_cast<uint32_t>(offset))), set1(0xFFFF)))};
  }
  static V lookup8(const Table8& q, V c) { return _mm512_permutexvar_epi32(c, q.q); }
  using V64 = __m512i;
  static V64 set64(uint64_t v) { return keep(_mm512_set1_epi64(static_cast<long long>(v))); }
  static V64 add64(V64 a, V64 b) { return _mm512_add_epi64(a, b); }
  static V64 mul32(V64 a, V64 b) { return _mm512_mul_epu32(a, b); }
  static V64 low32(V64 v) { return _mm512_and_si512(v, _mm512_set1_epi64(0xFFFFFFFF)); }
  static V64 high32(V64 v) { return _mm512_srli_epi64(v, 32); }
  // Sixteen macro times in 64 bits, stored in order: the even and the odd
  // lanes' interleaved (two shuffles instead of six widenings).
  static void store_time_pairs(uint64_t* out, V64 even, V64 odd) {
    const __m512i lo = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11),
                  hi = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    _mm512_storeu_si512(out, _mm512_permutex2var_epi64(even, lo, odd));
    _mm512_storeu_si512(out + 8, _mm512_permutex2var_epi64(even, hi, odd));
  }
  // Sixteen macro times from their low halves and one high half: eight
  // from lane k on, each low half followed by the high one.
  template <int k>
  static __m512i times_low(V lo, V hi) {
    constexpr int h = 16;  // a lane of hi
    const __m512i at = _mm512_setr_epi32(k, h, k + 1, h, k + 2, h, k + 3, h, k + 4, h, k + 5, h,
                                         k + 6, h, k + 7, h);
    return _mm512_permutex2var_epi32(lo, at, hi);
  }
  static void store_times_low(uint64_t* out, V lo, V hi) {
    _mm512_storeu_si512(out, times_low<0>(lo, hi));
    _mm512_storeu_si512(out + 8, times_low<8>(lo, hi));
  }
  // Sixteen packed photons, as the AVX2 form does it for eight.
  struct PhotonK {
    __m512i mult, offset;
  };
  static PhotonK photon_k(uint32_t mult, uint64_t offset) { return {set64(mult), set64(offset)}; }
  static void store_photon_times(_CountingPhoton* out, V64 even, V64 odd, V chan, const PhotonK&) {
    const __m512i ch_field = _mm512_set1_epi64(0xFFFF0000);
    const __m512i ce = _mm512_and_si512(_mm512_slli_epi64(chan, 16), ch_field);
    const __m512i co = _mm512_and_si512(_mm512_srli_epi64(chan, 16), ch_field);
    // Photons 4k, 4k+2, 4k+1 and 4k+3 in the 128-bit lanes k: photons 0 to
    // 7 in the low halves, 8 to 15 in the high ones, each eight as the AVX2
    // form stores them.
    const __m512i p0 = _mm512_unpacklo_epi64(even, ce), p2 = _mm512_unpackhi_epi64(even, ce);
    const __m512i p1 = _mm512_unpacklo_epi64(odd, co), p3 = _mm512_unpackhi_epi64(odd, co);
    auto* b = reinterpret_cast<uint8_t*>(out);
    zpn_put8_photons(b, _mm512_castsi512_si256(p0), _mm512_castsi512_si256(p1),
                     _mm512_castsi512_si256(p2), _mm512_castsi512_si256(p3));
    zpn_put8_photons(b + 112, _mm512_extracti64x4_epi64(p0, 1), _mm512_extracti64x4_epi64(p1, 1),
                     _mm512_extracti64x4_epi64(p2, 1), _mm512_extracti64x4_epi64(p3, 1));
  }
  static void store_times_base(uint64_t* out, V t, uint64_t base) {
    store_times_base(out, t, _mm512_set1_epi64(static_cast<long long>(base)));
  }
  static void store_times_base(uint64_t* out, V t, V64 vb) {
    _mm512_storeu_si512(out,
                        _mm512_add_epi64(vb, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(t))));
    _mm512_storeu_si512(
        out + 8, _mm512_add_epi64(vb, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(t, 1))));
  }
  static void store_chan(int16_t* out, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(v));
  }
  static void store_zero_results(int16_t* out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_setzero_si256());
  }
  static uint32_t lane(V v, unsigned k) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(
        _mm512_permutexvar_epi32(_mm512_set1_epi32(static_cast<int>(k)), v))));
  }
};

#include "photon/data/zpn_hard_decode_loops.h"

// Where the processor has the byte permutes: the sixteen packed photons
// (224 bytes) put together in four registers and stored by four stores.
QV_ZPN_TARGET_END
QV_ZPN_TARGET_BEGIN("avx512f,avx512bw,avx512vbmi")

// Two ways to store the sixteen photons, for the two places that their
// first byte has in a cache line after the first group (PhotonOut): at the
// start of a line (three lines, then half of one) or half way into one
// (half a line, then three). For form f and output register k (bytes
// kStart[f][k] to kStart[f][k] + 63 of the photons): where each byte comes
// from in the permute of the macro times of photons from kFirst[f][k] on
// (indices 0 to 63) and the channel lanes (64 on: channel j in bytes 4j and
// 4j + 1, whose bytes 4j + 2 and 4j + 3 are zero): the zero bytes (micro
// time and flags) are byte 66, so that no mask is needed.
struct PhotonBytes {
  alignas(64) uint8_t index[4][64];
};
constexpr uint8_t kZeroByte = 66;
constexpr unsigned kStart[2][4] = {{0, 64, 128, 192}, {0, 32, 96, 160}};
constexpr unsigned kFirst[2][4] = {{0, 4, 8, 8}, {0, 0, 4, 8}};
constexpr PhotonBytes photon_bytes(int f) {
  PhotonBytes t{};
  for (unsigned k = 0; k < 4; ++k) {
    for (unsigned b = 0; b < 64; ++b) {
      const unsigned at = kStart[f][k] + b, j = at / 14, off = at % 14;
      uint8_t idx = kZeroByte;
      if (at < 16 * 14) {
        if (off < 8) {
          idx = static_cast<uint8_t>(8 * (j - kFirst[f][k]) + off);
        } else if (off == 10 || off == 11) {
          idx = static_cast<uint8_t>(64 + 4 * j + off - 10);
        }
      }
      t.index[k][b] = idx;
    }
  }
  return t;
}
constexpr PhotonBytes kPhotonBytes[2] = {photon_bytes(0), photon_bytes(1)};

struct OpsVbmi : Ops {
  static V mul15(V a, V b) { return _mm512_madd_epi16(a, b); }
  static unsigned any_half_eq(V a, V b) { return _mm512_cmpeq_epi16_mask(a, b); }
  static void store_photon_times(_CountingPhoton* out, V64 even, V64 odd, V chan,
                                 const PhotonK& k) {
    // The macro times of photons 0 to 7, 4 to 11 and 8 to 15, in order.
    const __m512i t0 =
        _mm512_permutex2var_epi64(even, _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), odd);
    const __m512i t4 =
        _mm512_permutex2var_epi64(even, _mm512_setr_epi64(2, 10, 3, 11, 4, 12, 5, 13), odd);
    const __m512i t8 =
        _mm512_permutex2var_epi64(even, _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15), odd);
    store_photons(out, t0, t4, t8, chan, k);
  }
  // Macro times base + time: widened in order, without the even and odd
  // lanes.
  static void store_photons_based(_CountingPhoton* out, V time, V64 base, V chan,
                                  const PhotonK& k) {
    const __m512i t0 = _mm512_add_epi64(base, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(time)));
    const __m512i t8 =
        _mm512_add_epi64(base, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(time, 1)));
    store_photons(out, t0, _mm512_alignr_epi64(t8, t0, 4), t8, chan, k);
  }
  static void store_photons_low(_CountingPhoton* out, V lo, V hi, V chan, const PhotonK& k) {
    store_photons(out, times_low<0>(lo, hi), times_low<4>(lo, hi), times_low<8>(lo, hi), chan, k);
  }
  // The loops' channels have their high 16 bits zero (the 20-bit layout's
  // five bits, the 17-bit layout's table), which gives the zero bytes.
  static void store_photons(_CountingPhoton* out, __m512i t0, __m512i t4, __m512i t8, V chan,
                            const PhotonK&) {
    const auto bytes = [&](int f, int r, __m512i times) {
      return _mm512_permutex2var_epi8(times, _mm512_load_si512(kPhotonBytes[f].index[r]), chan);
    };
    auto* b = reinterpret_cast<uint8_t*>(out);
    if ((reinterpret_cast<uintptr_t>(b) & 63) == 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), _mm512_castsi512_si256(bytes(1, 0, t0)));
      _mm512_storeu_si512(b + 32, bytes(1, 1, t0));
      _mm512_storeu_si512(b + 96, bytes(1, 2, t4));
      _mm512_storeu_si512(b + 160, bytes(1, 3, t8));
    } else {
      _mm512_storeu_si512(b, bytes(0, 0, t0));
      _mm512_storeu_si512(b + 64, bytes(0, 1, t4));
      _mm512_storeu_si512(b + 128, bytes(0, 2, t8));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 192),
                          _mm512_castsi512_si256(bytes(0, 3, t8)));
    }
  }
};

// The loops again, compiled with these instructions so that the stores are
// part of them (only their photon-stream forms are taken).
namespace vbmi {
using Ops = OpsVbmi;
#include "photon/data/zpn_hard_decode_loops.h"
}  // namespace vbmi

}  // namespace avx512
QV_ZPN_TARGET_END

constexpr FastLoop fast20_avx2 = &avx2::array20, fast20_avx512 = &avx512::array20;
constexpr FastLoop fast17_avx2 = &avx2::array17, fast17_avx512 = &avx512::array17;
constexpr FastLoop fast24_avx2 = &avx2::fast24<avx2::Ops>,
                   fast24_avx512 = &avx512::fast24<avx512::Ops>;
bool has_vbmi() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
}
const bool g_vbmi = has_vbmi();
constexpr PhotonLoop put20_avx2 = &avx2::photons20, put17_avx2 = &avx2::photons17;
constexpr SettleGroups settle20_avx2 = &avx2::settle20, settle20_avx512 = &avx512::settle20;
constexpr SettleGroups settle17_avx2 = &avx2::settle17, settle17_avx512 = &avx512::settle17;
const PhotonLoop put20_avx512 = g_vbmi ? &avx512::vbmi::photons20 : &avx512::photons20;
const PhotonLoop put17_avx512 = g_vbmi ? &avx512::vbmi::photons17 : &avx512::photons17;

// The position (upper count and last time) that the photon of `record`
// leaves, as the per-record decoder gives it, on a channel state that the
// photon does not change: decoded on the state itself, whose only other
// field the decoder may write for a photon, the channel's state, is put
// back (a copy of the whole state would cost more than the decoding).
template <auto Decode>
void take_position(uint32_t record, ZpnDecodeState* s) {
  const unsigned c =
      Decode == &decode_raw_photon_20bit ? (record >> 24) & 0x1F : (record >> 25) & 0x7;
  const uint16_t state = s->chan_state[c];
  int16_t started = 1;
  uint32_t seen = 0;
  uint64_t mt = 0;
  int16_t ch = 0;
  (void)Decode(record, s, 0, 0, 0, &started, &seen, 0, 0, &mt, &ch);
  // Put back only where it changed: a store here would hold up the wide
  // loads of the states that follow.
  if (s->chan_state[c] != state) s->chan_state[c] = state;
}

// Side-by-side groups of `width` records where the loop takes them, the
// others record by record. Where the loop stops at a photon on a channel
// still in an overflow state, the photons ahead that settle their channel
// are settled first (settle_ahead) and the loop goes on from there.
template <auto Decode, auto Special, auto Settles, class Sink>
void decode_vector(Sink& sink, size_t width, const uint32_t* records, size_t n, ZpnDecodeState* s) {
  // How far ahead channels are settled: past the photons of the channels
  // settled already, until every channel waiting has had its photon.
  const size_t ahead = 4 * width;
  constexpr bool k20 = Settles == &settles20;
  const SettleGroups groups = width == 16 ? (k20 ? settle20_avx512 : settle17_avx512)
                                          : (k20 ? settle20_avx2 : settle17_avx2);
  size_t i = 0;
  for (;;) {
    // The position (upper count and last time) is that of the last photon
    // the loop took, decoded once here, wherever in a group the loop
    // stopped (the loops leave it alone).
    const size_t at = sink.run(records, i, n, s);
    if (at > i) take_position<Decode>(records[at - 1], s);
    if (at + width > n) {
      i = at;
      break;
    }
    if (!Special(records[at]) &&
        settle_ahead<Special, Settles>(records, at, std::min(n, at + ahead), s, groups)) {
      i = at;
      continue;
    }
    size_t to;
    if (at == i && !Special(records[at])) {
      // No progress at all, for a reason only the loop sees: a whole group
      // record by record, and the special records right after it.
      to = at + width;
      while (to < n && Special(records[to])) ++to;
      sink.template plain_records<Decode>(records, at, to, s);
    } else {
      // The special record the loop stopped at and those right after it,
      // then (20 bits) the channels the photons ahead settle, so that the
      // loop goes on at once (photons of the channels still waiting it takes
      // itself). After a 17-bit overflow every channel waits, and the first
      // photons after it are often late ones of the period before, at which
      // the settling would stop at once: the loop takes them first, and the
      // channels are settled where it stops.
      to = at;
      while (to < n && Special(records[to])) ++to;
      sink.template plain_records<Decode>(records, at, to, s);
      if constexpr (k20)
        settle_ahead<Special, Settles>(records, to, std::min(n, to + ahead), s, groups);
    }
    i = to;
  }
  if (i < n) sink.template plain_records<Decode>(records, i, n, s);
}

#else

constexpr FastLoop fast20_avx2 = nullptr, fast20_avx512 = nullptr;
constexpr FastLoop fast17_avx2 = nullptr, fast17_avx512 = nullptr;
constexpr FastLoop fast24_avx2 = nullptr, fast24_avx512 = nullptr;
constexpr PhotonLoop put20_avx2 = nullptr, put20_avx512 = nullptr;
constexpr PhotonLoop put17_avx2 = nullptr, put17_avx512 = nullptr;

#endif  // QV_DECODE_AVX2

// ---- path selection ---------------------------------------------------------

int best_path() {
#ifdef QV_DECODE_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return kZpnBlockAvx512;
  if (__builtin_cpu_supports("avx2")) return kZpnBlockAvx2;
#endif
  return kZpnBlockRecords;
}
const int g_best_path = best_path();
std::atomic<int> g_path{g_best_path};

// The vector path in use for a block of n records, or record by record
// when the conditions are on, the stream's constants do not allow it or the
// block is shorter than a group (the readers' last records).
int block_path(bool vector_ok, int16_t cond_active, size_t n) {
  return (vector_ok && !cond_active && n >= 16) ? g_path.load(std::memory_order_relaxed)
                                                : int{kZpnBlockRecords};
}

// Decodes a block into the sink, by the vector path in use.
template <auto Decode, auto Special, auto Settles, class Sink>
void decode_block(Sink& sink, int path, const uint32_t* records, size_t n, ZpnDecodeState* st) {
#ifdef QV_DECODE_AVX2
  if (path != kZpnBlockRecords) {
    decode_vector<Decode, Special, Settles>(sink, path == kZpnBlockAvx512 ? 16 : 8, records, n, st);
    return;
  }
#else
  (void)path;
#endif
  sink.template records<Decode>(records, 0, n, st);
}

template <auto Decode, auto Special, auto Settles>
void decode_arrays(FastLoop fast_avx2, FastLoop fast_avx512, bool vector_ok,
                   const uint32_t* records, size_t n, ZpnDecodeState* st, const Conditions& c,
                   int16_t* started, uint32_t* seen, int16_t* result, uint64_t* macro_time,
                   int16_t* channel) {
  const int path = block_path(vector_ok, c.cond_active, n);
  ArraySink sink{path == kZpnBlockAvx512 ? fast_avx512 : fast_avx2,
                 c,
                 started,
                 seen,
                 result,
                 macro_time,
                 channel};
  decode_block<Decode, Special, Settles>(sink, path, records, n, st);
}

template <auto Decode, auto Special, auto Settles>
size_t decode_photons(PhotonLoop put_avx2, PhotonLoop put_avx512, bool vector_ok,
                      const uint32_t* records, size_t n, ZpnDecodeState* st, uint64_t offset,
                      _CountingPhoton* out, uint32_t* gaps) {
  const int path = block_path(vector_ok, 0, n);
  PhotonSink sink{path == kZpnBlockAvx512 ? put_avx512 : put_avx2, out, offset};
  decode_block<Decode, Special, Settles>(sink, path, records, n, st);
  *gaps += sink.gaps;
  return sink.count;
}

// The constants of a stream that the 20- and 17-bit vector paths take.
bool vector_ok20(const ZpnDecodeState& st) { return times_fit(st.sub_period, 400, 8, 0xFFFFE); }
bool vector_ok17(const ZpnDecodeState& st) { return times_fit(st.sub_period, 10000, 128, 0x1FFFE); }

}  // namespace

int zpn_decode_block_path(int most) {
  const int p = most < kZpnBlockRecords ? kZpnBlockRecords
                : most < g_best_path    ? most
                                        : g_best_path;
  g_path.store(p, std::memory_order_relaxed);
  return p;
}

int zpn_decode_block_path_in_use() { return g_path.load(std::memory_order_relaxed); }

void decode_raw_photons_20bit(const uint32_t* records, size_t n, ZpnDecodeState* st,
                              int16_t cond_active, uint32_t start_upper, uint32_t start_lower,
                              int16_t* started, uint32_t* seen, uint32_t or_mask, uint32_t and_mask,
                              int16_t* result, uint64_t* macro_time, int16_t* channel) {
  decode_arrays<&decode_raw_photon_20bit, &special20, &settles20>(
      fast20_avx2, fast20_avx512, vector_ok20(*st), records, n, st,
      Conditions{cond_active, start_upper, start_lower, or_mask, and_mask}, started, seen, result,
      macro_time, channel);
}

void decode_raw_photons_17bit(const uint32_t* records, size_t n, ZpnDecodeState* st,
                              int16_t cond_active, uint32_t start_upper, uint32_t start_lower,
                              int16_t* started, uint32_t* seen, uint32_t or_mask, uint32_t and_mask,
                              int16_t* result, uint64_t* macro_time, int16_t* channel) {
  decode_arrays<&decode_raw_photon_17bit, &special17, &settles17>(
      fast17_avx2, fast17_avx512, vector_ok17(*st), records, n, st,
      Conditions{cond_active, start_upper, start_lower, or_mask, and_mask}, started, seen, result,
      macro_time, channel);
}

void decode_raw_photons_24bit(const uint32_t* records, size_t n, ZpnDecodeState* st,
                              int16_t cond_active, uint32_t start_upper, uint32_t start_lower,
                              int16_t* started, uint32_t* seen, uint32_t or_mask, uint32_t and_mask,
                              int16_t* result, uint64_t* macro_time, int16_t* channel) {
  decode_arrays<&decode_raw_photon_24bit, &special24, nullptr>(
      fast24_avx2, fast24_avx512, true, records, n, st,
      Conditions{cond_active, start_upper, start_lower, or_mask, and_mask}, started, seen, result,
      macro_time, channel);
}

size_t decode_raw_photons_20bit_to(const uint32_t* records, size_t n, ZpnDecodeState* st,
                                   uint64_t offset, _CountingPhoton* out, uint32_t* gaps) {
  return decode_photons<&decode_raw_photon_20bit, &special20, &settles20>(
      put20_avx2, put20_avx512, vector_ok20(*st), records, n, st, offset, out, gaps);
}

size_t decode_raw_photons_17bit_to(const uint32_t* records, size_t n, ZpnDecodeState* st,
                                   uint64_t offset, _CountingPhoton* out, uint32_t* gaps) {
  return decode_photons<&decode_raw_photon_17bit, &special17, &settles17>(
      put17_avx2, put17_avx512, vector_ok17(*st), records, n, st, offset, out, gaps);
}

}  // namespace qv
