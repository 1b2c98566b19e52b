// The side-by-side loops of the block decoders, written once over a vector
// type. Included by zpn_hard_decode.cpp once per instruction set, inside
// that set's namespace and target options, after its `Ops`: the vector type
// V with kLanes lanes of 32 bits, its lane masks M and their operations.
// (No include guard: each inclusion defines the loops for one set.)
//
// Each loop decodes the groups of records[i, n) from i on while they are
// plain photons and returns where it stopped: at the first lane it cannot
// take (its group and the lanes after it are stored too, and decoded again
// later), or with fewer records left than a group. A loop that starts with
// at least a group left ends with its last group flush with the end
// (overlapping the group before it where needed: the records of one run
// decode to the same photons again; so do the first two groups of the
// photon-stream form, PhotonOut::next). The loops leave the state's
// position (upper count and last time) as it was: their caller decodes it
// from the last record taken.

// The lanes before the first one set in `bad` (kLanes when none is set).
template <class O>
inline unsigned good_lanes(typename O::M bad) {
  const unsigned b = O::bits(bad);
  return b ? static_cast<unsigned>(__builtin_ctz(b)) : unsigned{O::kLanes};
}

// The 64-bit macro times of a group, for its even and its odd 32-bit lanes
// apart: time + M * upper (+ offset), or base + time.
template <class O>
struct TimePairs {
  typename O::V64 even, odd;
};
template <class O>
inline TimePairs<O> times_of(typename O::V time, typename O::V upper, typename O::V64 mult) {
  return {O::add64(O::mul32(upper, mult), O::low32(time)),
          O::add64(O::mul32(O::high32(upper), mult), O::high32(time))};
}
template <class O>
inline TimePairs<O> times_of(typename O::V time, typename O::V upper, typename O::V64 mult,
                             typename O::V64 offset) {
  return {O::add64(O::add64(O::mul32(upper, mult), offset), O::low32(time)),
          O::add64(O::add64(O::mul32(O::high32(upper), mult), offset), O::high32(time))};
}
template <class O>
inline TimePairs<O> based_times(typename O::V time, typename O::V64 base) {
  return {O::add64(base, O::low32(time)), O::add64(base, O::high32(time))};
}

// The base of the macro times of a group whose upper count is one for all
// its photons (the base is that of the count before, the times of the
// current count have the multiplier added): in 64-bit lanes, and its low
// and high halves in 32-bit lanes.
template <class O>
struct TimeBase {
  typename O::V64 base;
  typename O::V lo, hi;
  uint64_t value;
  static TimeBase of(uint64_t b) {
    return {O::set64(b), O::keep(O::set1(static_cast<uint32_t>(b))),
            O::keep(O::set1(static_cast<uint32_t>(b >> 32))), b};
  }
  // Whether base + t stays within the base's 2^32 (carries nothing into its
  // high half) for every t up to `most`.
  bool low_fits(uint64_t most) const { return (value & 0xFFFFFFFF) + most < (uint64_t{1} << 32); }
};

// Where the 20- and 17-bit loops put a group of plain photons, whose macro
// times are a time and an upper count side by side: put(i, ...) stores the
// group of records[i, i + kLanes), all lanes (those after the first bad lane
// are decoded and stored again later).
//
// The block form: the three output arrays, indexed by record.
//
// put_based(i, ...) stores a group whose macro times are the base plus a
// 32-bit time; put_low(i, ...) the same where the sums carry nothing into
// the base's high half (TimeBase::low_fits), given as the 32-bit sums of
// the base's low half and the times.
template <class O>
struct ArrayOut {
  int16_t* result;
  uint64_t* macro_time;
  int16_t* channel;
  typename O::V64 mult;
  TimeBase<O> base;
  static constexpr uint64_t offset = 0;  // added to the macro times
  void put(size_t i, typename O::V time, typename O::V upper, typename O::V chan) const {
    const TimePairs<O> t = times_of<O>(time, upper, mult);
    O::store_time_pairs(macro_time + i, t.even, t.odd);
    O::store_chan(channel + i, chan);
    O::store_zero_results(result + i);
  }
  void put_based(size_t i, typename O::V time, typename O::V chan) const {
    O::store_times_base(macro_time + i, time, base.base);
    O::store_chan(channel + i, chan);
    O::store_zero_results(result + i);
  }
  void put_low(size_t i, typename O::V sum, typename O::V chan) const {
    O::store_times_low(macro_time + i, sum, base.hi);
    O::store_chan(channel + i, chan);
    O::store_zero_results(result + i);
  }
  // The same for 20-bit records v, whose channels are taken from the
  // records themselves (bits 24 to 28).
  void put_low20(size_t i, typename O::V sum, typename O::V v) const {
    O::store_times_low(macro_time + i, sum, base.hi);
    if constexpr (requires { O::store_chan20(channel, v); })
      O::store_chan20(channel + i, v);
    else
      O::store_chan(channel + i, O::band(O::template srli<24>(v), O::set1(0x1F)));
    O::store_zero_results(result + i);
  }
  // The block form's callers ask for their blocks from memory themselves.
  void ahead(const uint32_t*) const {}
  // The group after the one at i.
  size_t next(size_t i) const { return i + O::kLanes; }
};
// How many photon slots of 14 bytes from `at` on come before the first
// one that starts a cache line (0 when `at` is odd: none does).
inline size_t slots_to_line(const _CountingPhoton* at) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(at);
  // 14 k = -a (mod 64): 7 k = -a / 2 (mod 32), and 23 * 7 = 1 (mod 32).
  return (a & 1) ? 0 : ((0 - (a >> 1)) * 23) & 31;
}
// The second group of a run of groups of `lanes` from `from`, whose slots
// start at `at`: 1 to `lanes` records on (PhotonOut).
inline size_t second_group(size_t from, const _CountingPhoton* at, size_t lanes) {
  const size_t skew = slots_to_line(at) % lanes;
  return from + (skew == 0 ? lanes : skew);
}

// The photon-stream form: packed photons, one per record, since every
// record a loop takes is a photon. `at` is the slot of record `from`, where
// the loop started. Where the set's Ops asks for it (kLineGroups), the
// groups after the first start a whole number of groups before or after
// the first slot that starts a cache line, so that their stores start at a
// line or half way into one (16 photons are three and a half lines): the
// second group at `second`.
template <class O>
struct PhotonOut {
  _CountingPhoton* at;
  size_t from;
  uint64_t offset;        // added to the macro times
  typename O::PhotonK k;  // the multiplier and the offset, in registers
  TimeBase<O> base;       // includes the offset
  size_t second;
  size_t next(size_t i) const {
    if constexpr (O::kLineGroups)
      return i == from ? second : i + O::kLanes;
    else
      return i + O::kLanes;
  }
  // The slot of record i: `at` for `from`.
  _CountingPhoton* slot(size_t i) const {
    return reinterpret_cast<_CountingPhoton*>(origin + i * sizeof(_CountingPhoton));
  }
  uintptr_t origin = reinterpret_cast<uintptr_t>(at) - from * sizeof(_CountingPhoton);
  void put(size_t i, typename O::V time, typename O::V upper, typename O::V chan) const {
    const TimePairs<O> t = times_of<O>(time, upper, k.mult, k.offset);
    O::store_photon_times(slot(i), t.even, t.odd, chan, k);
  }
  void put_based(size_t i, typename O::V time, typename O::V chan) const {
    if constexpr (requires { &O::store_photons_based; }) {
      O::store_photons_based(slot(i), time, base.base, chan, k);
    } else {
      const TimePairs<O> t = based_times<O>(time, base.base);
      O::store_photon_times(slot(i), t.even, t.odd, chan, k);
    }
  }
  void put_low(size_t i, typename O::V sum, typename O::V chan) const {
    if constexpr (requires { &O::store_photons_low; }) {
      O::store_photons_low(slot(i), sum, base.hi, chan, k);
    } else {
      put_based(i, O::sub(sum, base.lo), chan);
    }
  }
  void put_low20(size_t i, typename O::V sum, typename O::V v) const {
    put_low(i, sum, O::band(O::template srli<24>(v), O::set1(0x1F)));
  }
  // The photon-stream reader hands over long runs of records: the records
  // 4 KiB ahead of the group at r are asked for from memory.
  void ahead(const uint32_t* r) const { __builtin_prefetch(r + 1024); }
};

// A photon on a channel waiting after an overflow (state 1: for a time with
// the half bit set; state 2: with it clear) that does not settle it belongs
// to the period before: its upper count is one less, its time as a settled
// channel's, and the state stays. The lanes of photons that settle their
// channel: those whose half bit (`half_clear`: lanes where it is clear) is
// the one their state waits for, except below the threshold at the first
// sub-period of that half (`first`: lanes where the sub-period index is 0
// within its half).
template <class O>
inline typename O::M settling(typename O::M s1, typename O::M s2, typename O::M half_clear,
                              typename O::M low, typename O::M first) {
  return O::mandnot(O::mor(O::mand(s2, half_clear), O::mandnot(s1, half_clear)),
                    O::mand(low, first));
}

// A run of channels lo to hi - 1 (hi at most 32), from a set of channels (a
// bit each) that is one run; lo = hi = 0 where it is not.
struct ChannelRun {
  uint32_t lo = 0, hi = 0;
};
inline ChannelRun channel_run(uint32_t set) {
  if (set == 0) return {};
  const uint32_t lo = static_cast<uint32_t>(__builtin_ctz(set));
  const uint32_t hi = 32 - static_cast<uint32_t>(__builtin_clz(set));
  const uint64_t run = ((uint64_t{1} << (hi - lo)) - 1) << lo;
  return run == set ? ChannelRun{lo, hi} : ChannelRun{};
}

// 20-bit layout. The channel table (O::table20): per channel its overflow
// count plus 1 when settled, 0 when not. `Waiting`: some channels wait; the
// table then holds every channel's count plus 1 in bits 0 to 29 (0 when the
// count does not fit) and its state in bits 30 and 31.
//
// `Usual`: no channel waits, and the loop takes only the photons of the
// settled channels of one count (at least 1), those not in `others` (a bit
// per channel): their macro times are the output's base, M times the count
// before, plus a 32-bit time that has M added for all but
// the period before, with no carry into the base's high half (run20
// below), so that the loop needs neither the table nor 64-bit sums: the
// table of sub-period times has M and the base's low half in it.
template <class O, bool Waiting, bool Usual, class Out, bool Range = false>
size_t fast20(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s, const Out& out,
              uint32_t others = 0) {
  using V = typename O::V;
  constexpr unsigned L = O::kLanes;
  if (n - i < L) return i;
  const typename O::SubPeriods20 vp =
      Usual ? typename O::SubPeriods20{} : O::sub_periods20(s->sub_period);
  const V one = O::keep(O::set1(1));
  const V t_mask = O::keep(O::set1(0xFFFFF)), c_mask = O::keep(O::set1(0x1F));
  const V th_mask = O::keep(O::set1(0xFFFFFF));
  const V thr = O::keep(O::set1(400)), thr1 = O::keep(O::set1(401));
  const typename O::Table32 tab = Usual ? typename O::Table32{} : O::table20(*s, Waiting);
  const uint32_t lo = static_cast<uint32_t>(out.base.value);
  const typename O::Usual20 usual =
      Usual ? O::usual20(s->sub_period, s->mult, lo) : typename O::Usual20{};
  // Range: the channels not in `others` are the run of channels lo to hi - 1:
  // a record is of another channel where its bits 24 to 31, less lo, are at
  // least hi - lo (unsigned), a test of the record itself, with no shift.
  // It also turns away records with bits 29 to 31 set, which the loop for
  // any count then takes.
  const ChannelRun run = Range ? channel_run(~others) : ChannelRun{};
  const V vothers = Range ? V{} : O::channel_set(others);
  const V run_add = O::keep(O::set1(0x80000000u - (run.lo << 24)));
  const V run_most = O::keep(O::set1(0x80000000u + ((run.hi - run.lo) << 24) - 1));
  const auto other_channel = [&](V v, V c) {
    if constexpr (Range)
      return O::gt(O::add(v, run_add), run_most);
    else
      return O::channel_in(c, vothers);
  };
  const size_t last = n - L;
  for (;;) {
    out.ahead(records + i);
    const V v = O::load(records + i);
    const V c = O::band(O::template srli<24>(v), c_mask);
    if constexpr (Usual) {
      // Records below the threshold are rare (its 400 ticks against a
      // sub-period of the order of 400,000): a group with none, no special
      // record and only channels of this count has its times from the
      // table alone. Its time plus 1 in 20 bits tells both others apart:
      // below 401 (a special record's wraps to 0); the table has 1 less.
      const V t1 = O::band(O::add(v, one), t_mask);
      if (O::bits(O::mor(other_channel(v, c), O::lt(t1, thr1))) == 0) [[likely]] {
        out.put_low20(i, O::add(O::usual_high20(v, usual), t1), v);
        if (const size_t next = out.next(i); next <= last) [[likely]] {
          i = next;
          continue;
        }
        if (i == last) return n;
        i = last;  // the last group: the one that ends at n
        continue;
      }
    }
    const V t = O::band(v, t_mask);
    const auto low = O::lt(t, thr);
    // prev: the last sub-period of the period before, one overflow back
    // (time below the threshold and index 0).
    const auto is_prev = [&] { return O::lt(O::band(v, th_mask), thr); };
    auto bad = O::eq(t, t_mask);
    V upper;
    if constexpr (Usual) {
      bad = O::mor(bad, other_channel(v, c));
    } else {
      auto prev = is_prev();
      V entry = O::lookup32(tab, c);
      if constexpr (Waiting) {
        const V st = O::template srli<30>(entry);
        entry = O::band(entry, O::set1(0x3FFFFFFF));
        const auto s1 = O::eq(st, one), s2 = O::eq(st, O::set1(2));
        bad = O::mor(bad, settling<O>(s1, s2, O::testz(v, O::set1(1u << 23)), low,
                                      O::testz(v, O::set1(7u << 20))));
        prev = O::mor(prev, O::mor(s1, s2));  // one count back
      }
      // A channel not settled (entry 0), or no count to go back from.
      bad = O::mor(bad, O::at_most_where(entry, prev, one));
      upper = O::sub1_where(O::sub(entry, one), prev);
    }
    const unsigned b = O::bits(bad);
    if (b & 1) return i;
    // Usual: the base's low half plus the time plus M (none for the period
    // before).
    V time;
    if constexpr (Usual) {
      time = O::add(O::usual_time20(v, low, is_prev(), usual), t);
      out.put_low(i, time, c);
    } else {
      time = O::add(O::sub_period_time20(v, low, vp), t);
      out.put(i, time, upper, c);
    }
    const size_t next = out.next(i);
    if (b != 0 || next > last) [[unlikely]] {
      if (b == 0 && i != last) {  // the last group: the one that ends at n
        i = last;
        continue;
      }
      return i + good_lanes<O>(bad);
    }
    i = next;
  }
}

// The most a photon's time plus M can be (20 bits: at most 8 sub-periods
// and the largest time of a photon, less the threshold; 17 bits: at most
// 128, halved or not). The macro times can be the output's base plus time
// + M in 32 bits where that is below 2^32.
inline uint64_t most20(const ZpnDecodeState& s) {
  return uint64_t{8} * s.sub_period + 0xFFFFE - 400 + s.mult;
}
inline uint64_t most17(const ZpnDecodeState& s, bool halve) {
  return ((uint64_t{128} * s.sub_period + 0x1FFFE - 10000) >> (halve ? 1 : 0)) + s.mult;
}
inline bool based17(const ZpnDecodeState& s, bool halve) {
  return most17(s, halve) < (uint64_t{1} << 32);
}

// Whether M is a whole period of the 17-bit layout (128 sub-periods, in
// halved units where times are halved), with room in 32 bits for 256
// sub-periods and a time: then M + k P is (h AND 0x7F) P + 128 P for every
// photon, those of the period before included, but one below the
// threshold in sub-period 128 (h = 0x80). Streams and conversions set M so.
// As well, P is 4 times a number below 2^15 (77,760 is 4 times 19,440):
// then k P for k below 128 is (4 k) (P / 4), a product of two numbers below
// 2^15, which takes one multiply of 16-bit halves.
inline bool whole17(const ZpnDecodeState& s, bool halve) {
  return (uint64_t{s.mult} << (halve ? 1 : 0)) == uint64_t{128} * s.sub_period &&
         (s.sub_period & 3) == 0 && s.sub_period < 0x20000;
}

// 17-bit layout. `Halve`: the stream's half-resolution switch is 0, so
// times are halved. `Waiting`: some channels are not in state 0; the
// channel table (O::table17) then holds each channel's state (else it is
// not looked at). `Usual`: there is an overflow count and the macro times
// are a base plus 32 bits with no carry into its high half (run17 below),
// so that the loop tests neither. `Whole`: as well, M is a whole period
// (whole17), so that a group with no record the usual step has to look at
// twice (a special record, a photon below the threshold in sub-period 128)
// has its times without the tests for the threshold.
template <class O, bool Halve, bool Waiting, bool Usual, bool Whole, class Out>
size_t fast17_loop(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s, const Out& out) {
  using V = typename O::V;
  constexpr unsigned L = O::kLanes;
  const V vp = O::keep(O::set1(s->sub_period));
  const typename O::Table8 chans = O::channels17(s->chan_offset);
  const V ovfl = O::keep(O::set1(s->common_ovfl));
  const V t_mask = O::keep(O::set1(0x1FFFF));
  const V th_mask = O::keep(O::set1(0x1FFFFFF)), h_low = O::keep(O::set1(0x7F));
  // Usual: the base's low half is added with the threshold's subtraction
  // (after halving, if times are halved).
  const uint32_t lo = Usual ? static_cast<uint32_t>(out.base.value) : 0;
  const V thr = O::keep(O::set1(10000)), minus_thr = O::keep(O::set1((Halve ? 0 : lo) - 10000u));
  const typename O::Table8 states = O::table17(*s, Waiting);
  const V one = O::keep(O::set1(1)), two = O::keep(O::set1(2));
  const bool no_ovfl = !Usual && s->common_ovfl == 0;
  const bool based = Usual || based17(*s, Halve);
  const V vm = O::keep(O::set1(s->mult));
  // Whole: bit 24 (h = 0x80), 128 P less the threshold (and the base's low
  // half, as above), and 4 k and P / 4 for the multiply (whole17).
  const V h128 = O::keep(O::set1(1u << 24));
  const V halves_mask = O::keep(O::set1(0x01FEFFFF)), halves_again = O::keep(O::set1(0x0100FFFF));
  const V whole_minus_thr = O::keep(O::set1((Halve ? 0 : lo) - 10000u + 128 * s->sub_period));
  const V h4 = O::keep(O::set1(0x7Fu << 2)), p4 = O::keep(O::set1(s->sub_period >> 2));
  const size_t last = n - L;
  for (;;) {
    out.ahead(records + i);
    const V v = O::load(records + i);
    const V t = O::band(v, t_mask);
    const V c =
        O::template srli<25>(v);  // the channel in bits 0 to 2, the only ones a lookup reads
    if constexpr (Whole) {
      // A special record, or a photon below the threshold in sub-period
      // 128 (bits 0 to 24 below the threshold once bit 24 is flipped),
      // sends the group through the usual step. Where the set compares
      // 16-bit halves, a group goes there where a record has a low half of
      // all ones (a special record, or a photon at time 0xFFFF) or is in
      // sub-period 0x80 (bits 17 to 24): a few more groups than need to,
      // for three instructions instead of six.
      bool again;
      if constexpr (requires { O::any_half_eq(v, v); })
        again = O::any_half_eq(O::band(v, halves_mask), halves_again) != 0;
      else
        again =
            O::bits(O::mor(O::eq(t, t_mask), O::lt(O::band(O::bxor(v, h128), th_mask), thr))) != 0;
      if (!again) [[likely]] {
        V sum =
            O::add(O::mul15(O::band(O::template srli<15>(v), h4), p4), O::add(t, whole_minus_thr));
        if constexpr (Halve) sum = O::add(O::template srli<1>(sum), out.base.lo);
        out.put_low(i, sum, O::lookup8(chans, c));
        if (const size_t next = out.next(i); next <= last) [[likely]] {
          i = next;
          continue;
        }
        if (i == last) return n;
        i = last;  // the last group: the one that ends at n
        continue;
      }
    }
    const auto low = O::lt(t, thr);
    auto prev = O::lt(O::band(v, th_mask), thr);
    auto bad = O::eq(t, t_mask);
    if constexpr (Waiting) {
      const V st = O::lookup8(states, c);
      const auto s1 = O::eq(st, one), s2 = O::eq(st, two);
      // State 3 (no overflow record sets it) goes record by record.
      bad =
          O::mor(bad, O::mor(O::gt(st, two), settling<O>(s1, s2, O::testz(v, O::set1(1u << 24)),
                                                         low, O::testz(v, O::set1(0x7Fu << 17)))));
      prev = O::mor(prev, O::mor(s1, s2));  // one count back
    }
    if (no_ovfl) bad = O::mor(bad, prev);  // no count to go back from: the per-record wrap-around
    const unsigned b = O::bits(bad);
    // Sub-periods: h AND 0x7F, or below the threshold ((h - 1) AND 0x7F) + 1.
    const V k = O::add1_where(O::band(O::sub1_where(O::template srli<17>(v), low), h_low), low);
    V time = O::add(O::mullo(k, vp), O::add(t, minus_thr));
    if constexpr (Halve) time = O::template srli<1>(time);
    if constexpr (Usual && Halve) time = O::add(time, out.base.lo);
    // The channel plus the offset; its low 16 bits are stored. Lanes of
    // prev are one count back.
    const V chan = O::lookup8(chans, c);
    if constexpr (Usual)
      out.put_low(i, O::add_where_not(time, prev, vm), chan);
    else if (based)
      out.put_based(i, O::add_where_not(time, prev, vm), chan);
    else
      out.put(i, time, O::sub1_where(ovfl, prev), chan);
    const size_t next = out.next(i);
    if (b != 0 || next > last) [[unlikely]] {
      if (b == 0 && i != last) {  // the last group: the one that ends at n
        i = last;
        continue;
      }
      return i + good_lanes<O>(bad);
    }
    i = next;
  }
}

// 24-bit layout (converted records): photons have bits 29 to 31 clear.
template <class O>
size_t fast24(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s, int16_t* result,
              uint64_t* macro_time, int16_t* channel) {
  using V = typename O::V;
  constexpr unsigned L = O::kLanes;
  const uint64_t base = uint64_t{s->upper} << 24;
  const V t_mask = O::set1(0xFFFFFF);
  const size_t from = i;
  for (; i + L <= n; i += L) {
    const V v = O::load(records + i);
    const unsigned good = good_lanes<O>(O::nonzero(O::template srli<29>(v)));
    if (good == 0) break;
    O::store_times_base(macro_time + i, O::band(v, t_mask), base);
    O::store_chan(channel + i, O::template srli<24>(v));
    O::store_zero_results(result + i);
    if (good < L) {
      s->lower = records[i + good - 1] & 0xFFFFFF;
      return i + good;
    }
  }
  if (i != from) s->lower = records[i - 1] & 0xFFFFFF;
  return i;
}

// Settling ahead (settle_ahead in zpn_hard_decode.cpp) a group at a time:
// from i on, while a whole group lies before `to`, the channels of
// *waiting (a bit per channel) whose first photons settle them leave it,
// as far as the first special record or the first photon of a waiting
// channel that does not settle it. in1, in2: the channels in states 1 and
// 2 (a waiting channel in neither is settled by no photon; the states do
// not change while the channels wait). Returns where it stopped: at that
// record, where fewer records than a group are left, or once no channel
// waits.
template <class O, bool k20>
size_t settle_groups(const uint32_t* records, size_t i, size_t to, uint32_t in1, uint32_t in2,
                     uint32_t* waiting) {
  using V = typename O::V;
  constexpr unsigned L = O::kLanes;
  const V one = O::set1(1);
  const V t_mask = O::set1(k20 ? 0xFFFFF : 0x1FFFF), c_mask = O::set1(k20 ? 0x1F : 0x7);
  const V thr = O::set1(k20 ? 400 : 10000);
  const V half = O::set1(k20 ? 1u << 23 : 1u << 24),
          first_sub = O::set1(k20 ? 7u << 20 : 0x7Fu << 17);
  const V s1 = O::set1(in1), s2 = O::set1(in2);
  uint32_t w = *waiting;
  for (; w != 0 && i + L <= to; i += L) {
    const V v = O::load(records + i);
    const V c = O::band(O::template srli < k20 ? 24 : 25 > (v), c_mask);
    // Per lane its channel's bit, and `seen`: the bits of the lanes up to
    // each one, so that a channel's first photon in the group is known.
    // Neither depends on the channels still waiting, so that a group does
    // not wait for the one before it.
    const V bit = O::sllv(one, c);
    V seen = O::bor(bit, O::template up<1>(bit));
    seen = O::bor(seen, O::template up<2>(seen));
    seen = O::bor(seen, O::template up<4>(seen));
    if constexpr (L == 16) seen = O::bor(seen, O::template up<8>(seen));
    // Lanes whose channel is in a set of channels (a bit each).
    const auto in = [&](V set) { return O::nonzero(O::band(O::srlv(set, c), one)); };
    const auto first_wait = O::mand(O::testz(O::template up<1>(seen), bit), in(O::set1(w)));
    const V t = O::band(v, t_mask);
    const auto settles =
        settling<O>(in(s1), in(s2), O::testz(v, half), O::lt(t, thr), O::testz(v, first_sub));
    const unsigned good = good_lanes<O>(O::mor(O::eq(t, t_mask), O::mandnot(first_wait, settles)));
    // The waiting channels of the lanes before the first that stops: each
    // settled by its first photon.
    if (good == L) [[likely]] {
      w &= ~O::lane(seen, L - 1);
      continue;
    }
    if (good != 0) w &= ~O::lane(seen, good - 1);
    i += good;
    break;
  }
  *waiting = w;
  return i;
}

// Whether a channel of the layout waits after an overflow (17-bit: any
// state but 0; 20-bit: states 1 and 2, state 3 being as settled).
inline bool waiting17(const ZpnDecodeState& s) {
  uint64_t a, b;
  std::memcpy(&a, s.chan_state, 8);
  std::memcpy(&b, s.chan_state + 4, 8);
  return (a | b) != 0;
}
inline bool waiting20(const ZpnDecodeState& s) {
  uint64_t any = 0;
  for (int c = 0; c < kZpnDecodeChannels20; c += 4) {
    uint64_t q;
    std::memcpy(&q, s.chan_state + c, 8);
    any |= q ^ (q >> 1);  // bit 0 of each state: 1 for states 1 and 2
  }
  return (any & 0x0001000100010001ull) != 0;
}

// The base of the 17-bit layout's macro times: M times the count before the
// current one, plus `offset` (modulo 2^64, as the times are; with no count
// yet only the photons of the current count use it).
inline uint64_t base17(const ZpnDecodeState& s, uint64_t offset) {
  return uint64_t{s.mult} * s.common_ovfl - s.mult + offset;
}

// The loops for the state, into either form: whether channels wait, the
// half-resolution switch, and for 17 bits the usual loop wherever it
// applies.
//
// 20 bits: where no channel waits, the usual loop first, for the channels
// whose count is that of the first record's channel; where it stops at a
// photon it does not take (another count, a channel not settled), the loop
// for any count goes on from there.
template <class O, class Out>
size_t run20(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s, const Out& out) {
  if (waiting20(*s)) return (fast20<O, true, false>)(records, i, n, s, out);
  if (n - i < O::kLanes) return i;
  const uint32_t count = s->chan_ovfl[(records[i] >> 24) & 0x1F];
  const TimeBase<O> base = TimeBase<O>::of(uint64_t{s->mult} * (count - 1) + out.offset);
  if (count != 0 && count != UINT32_MAX && base.low_fits(most20(*s))) {
    const uint32_t mine = O::settled_at(*s, count);
    Out usual = out;
    usual.base = base;
    i = channel_run(mine).hi != 0
            ? (fast20<O, false, true, Out, true>)(records, i, n, s, usual, ~mine)
            : (fast20<O, false, true>)(records, i, n, s, usual, ~mine);
    if (n - i < O::kLanes || (records[i] & 0xFFFFF) == 0xFFFFF) return i;
  }
  return (fast20<O, false, false>)(records, i, n, s, out);
}
template <class O, bool Halve, bool Waiting, class Out>
size_t run17_as(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s, const Out& out) {
  if (n - i < O::kLanes) return i;
  if (s->common_ovfl == 0 || !out.base.low_fits(most17(*s, Halve)))
    return (fast17_loop<O, Halve, Waiting, false, false>)(records, i, n, s, out);
  if constexpr (!Waiting) {
    if (whole17(*s, Halve))
      return (fast17_loop<O, Halve, false, true, true>)(records, i, n, s, out);
  }
  return (fast17_loop<O, Halve, Waiting, true, false>)(records, i, n, s, out);
}
template <class O, class Out>
size_t run17(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s, const Out& out) {
  if (waiting17(*s))
    return s->half_res == 0 ? (run17_as<O, true, true>)(records, i, n, s, out)
                            : (run17_as<O, false, true>)(records, i, n, s, out);
  return s->half_res == 0 ? (run17_as<O, true, false>)(records, i, n, s, out)
                          : (run17_as<O, false, false>)(records, i, n, s, out);
}

// The entry points of the loops for one instruction set, whose types do not
// depend on it: the block form (output arrays) and the photon-stream form
// (packed photons from `out` on, macro times plus `offset`). The loops are
// named in parentheses, so that only this set's are found.
inline size_t array20(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                      int16_t* result, uint64_t* macro_time, int16_t* channel) {
  const ArrayOut<Ops> out{result, macro_time, channel, Ops::set64(s->mult), TimeBase<Ops>::of(0)};
  return (run20<Ops>)(records, i, n, s, out);
}
inline size_t array17(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                      int16_t* result, uint64_t* macro_time, int16_t* channel) {
  const ArrayOut<Ops> out{result, macro_time, channel, Ops::set64(s->mult),
                          TimeBase<Ops>::of(base17(*s, 0))};
  return (run17<Ops>)(records, i, n, s, out);
}
inline size_t settle20(const uint32_t* records, size_t i, size_t to, uint32_t in1, uint32_t in2,
                       uint32_t* waiting) {
  return (settle_groups<Ops, true>)(records, i, to, in1, in2, waiting);
}
inline size_t settle17(const uint32_t* records, size_t i, size_t to, uint32_t in1, uint32_t in2,
                       uint32_t* waiting) {
  return (settle_groups<Ops, false>)(records, i, to, in1, in2, waiting);
}
inline size_t photons20(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                        _CountingPhoton* out, uint64_t offset) {
  const PhotonOut<Ops> to{out,
                          i,
                          offset,
                          Ops::photon_k(s->mult, offset),
                          TimeBase<Ops>::of(0),
                          second_group(i, out, Ops::kLanes)};
  return (run20<Ops>)(records, i, n, s, to);
}
inline size_t photons17(const uint32_t* records, size_t i, size_t n, ZpnDecodeState* s,
                        _CountingPhoton* out, uint64_t offset) {
  const PhotonOut<Ops> to{out,
                          i,
                          offset,
                          Ops::photon_k(s->mult, offset),
                          TimeBase<Ops>::of(base17(*s, offset)),
                          second_group(i, out, Ops::kLanes)};
  return (run17<Ops>)(records, i, n, s, to);
}
