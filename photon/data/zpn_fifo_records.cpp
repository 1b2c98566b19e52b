// Record handling of the FIFO reader.
#include "photon/data/zpn_fifo_records.h"

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace qv {

// Records go out low word first: the copy of whole runs relies on it.
static_assert(std::endian::native == std::endian::little);

namespace {

// A merged count of one: what an overflow record between two stored records
// becomes.
constexpr uint32_t kOneOverflow = 0xC0000001u;

// The groups of sixteen records that copy_plain handles whole, given the
// bits of the group's special records: with the drop bit none may be
// special; without it the special ones (overflows) must be single and
// followed by a record of the group.
template <bool kDrop>
inline bool group_whole(uint32_t bits) {
  return kDrop ? bits == 0 : (bits & ((bits >> 1) | 0x8000u)) == 0;
}

// Stores the first `first` records of a group that holds a special one.
inline void group_prefix(uint8_t* o, const uint32_t* in, uint32_t first) {
  std::memcpy(o, in, 4 * static_cast<size_t>(first));
}

#if defined(__SSE2__) && defined(__GNUC__)
#define QV_FIFO_GROUPS 1

// Whole groups from j on (while sixteen records remain below limit) with
// 128-bit vectors; returns where it stopped: at the first special record of
// a group it does not handle whole, or with fewer than sixteen left.
template <bool kDrop>
uint32_t groups_sse2(const uint32_t* in, uint32_t j, uint32_t limit, uint8_t* o, uint32_t drop_mask,
                     uint32_t ovfl_mask, uint32_t want) {
  const __m128i drop = _mm_set1_epi32(static_cast<int>(drop_mask));
  const __m128i mask = _mm_set1_epi32(static_cast<int>(ovfl_mask));
  const __m128i ovfl = _mm_set1_epi32(static_cast<int>(want));
  const __m128i one = _mm_set1_epi32(static_cast<int>(kOneOverflow));
  for (; j + 16 <= limit; j += 16, o += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(in + j);
    __m128i v[4], h[4];
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm_loadu_si128(p + k);
      h[k] = _mm_cmpeq_epi32(_mm_and_si128(v[k], mask), ovfl);
      if constexpr (kDrop)
        h[k] = _mm_or_si128(h[k], _mm_cmpeq_epi32(_mm_and_si128(v[k], drop), drop));
      bits |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(h[k]))) << (4 * k);
    }
    if (!group_whole<kDrop>(bits)) {
      const uint32_t first = static_cast<uint32_t>(std::countr_zero(bits));
      group_prefix(o, in + j, first);
      return j + first;
    }
    auto* q = reinterpret_cast<__m128i*>(o);
    for (int k = 0; k < 4; ++k)
      _mm_storeu_si128(q + k, _mm_or_si128(_mm_andnot_si128(h[k], v[k]), _mm_and_si128(h[k], one)));
  }
  return j;
}

// The same with 256-bit vectors, where the processor has them.
template <bool kDrop>
__attribute__((target("avx2"))) uint32_t groups_avx2(const uint32_t* in, uint32_t j, uint32_t limit,
                                                     uint8_t* o, uint32_t drop_mask,
                                                     uint32_t ovfl_mask, uint32_t want) {
  const __m256i drop = _mm256_set1_epi32(static_cast<int>(drop_mask));
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(ovfl_mask));
  const __m256i ovfl = _mm256_set1_epi32(static_cast<int>(want));
  const __m256i one = _mm256_set1_epi32(static_cast<int>(kOneOverflow));
  for (; j + 16 <= limit; j += 16, o += 64) {
    const auto* p = reinterpret_cast<const __m256i*>(in + j);
    const __m256i v0 = _mm256_loadu_si256(p), v1 = _mm256_loadu_si256(p + 1);
    __m256i h0 = _mm256_cmpeq_epi32(_mm256_and_si256(v0, mask), ovfl);
    __m256i h1 = _mm256_cmpeq_epi32(_mm256_and_si256(v1, mask), ovfl);
    if constexpr (kDrop) {
      h0 = _mm256_or_si256(h0, _mm256_cmpeq_epi32(_mm256_and_si256(v0, drop), drop));
      h1 = _mm256_or_si256(h1, _mm256_cmpeq_epi32(_mm256_and_si256(v1, drop), drop));
    }
    const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(h0))) |
                          static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(h1))) << 8;
    if (!group_whole<kDrop>(bits)) {
      const uint32_t first = static_cast<uint32_t>(std::countr_zero(bits));
      group_prefix(o, in + j, first);
      return j + first;
    }
    auto* q = reinterpret_cast<__m256i*>(o);
    _mm256_storeu_si256(q, _mm256_blendv_epi8(v0, one, h0));
    _mm256_storeu_si256(q + 1, _mm256_blendv_epi8(v1, one, h1));
  }
  return j;
}

// The same with 512-bit vectors: a group is one vector, its special records
// one mask.
template <bool kDrop>
__attribute__((target("avx512f"))) uint32_t groups_avx512(const uint32_t* in, uint32_t j,
                                                          uint32_t limit, uint8_t* o,
                                                          uint32_t drop_mask, uint32_t ovfl_mask,
                                                          uint32_t want) {
  const __m512i drop = _mm512_set1_epi32(static_cast<int>(drop_mask));
  const __m512i mask = _mm512_set1_epi32(static_cast<int>(ovfl_mask));
  const __m512i ovfl = _mm512_set1_epi32(static_cast<int>(want));
  const __m512i one = _mm512_set1_epi32(static_cast<int>(kOneOverflow));
  for (; j + 16 <= limit; j += 16, o += 64) {
    const __m512i v = _mm512_loadu_si512(in + j);
    __mmask16 h = _mm512_cmpeq_epi32_mask(_mm512_and_si512(v, mask), ovfl);
    if constexpr (kDrop) h = static_cast<__mmask16>(h | _mm512_test_epi32_mask(v, drop));
    const uint32_t bits = h;
    if (!group_whole<kDrop>(bits)) {
      const uint32_t first = static_cast<uint32_t>(std::countr_zero(bits));
      group_prefix(o, in + j, first);
      return j + first;
    }
    _mm512_storeu_si512(o, _mm512_mask_blend_epi32(h, v, one));
  }
  return j;
}

bool cpu_has(int bits) {
  if (bits == 512) return __builtin_cpu_supports("avx512f");
  if (bits == 256) return __builtin_cpu_supports("avx2");
  return true;
}
#endif

// The vectors in use: the widest the processor has of 512, 256 and 128 bits
// (0: none, record by record).
std::atomic<int> g_vector_bits{-1};
int vector_bits() {
  int bits = g_vector_bits.load(std::memory_order_relaxed);
  if (bits < 0) {
#ifdef QV_FIFO_GROUPS
    bits = cpu_has(512) ? 512 : cpu_has(256) ? 256 : 128;
#else
    bits = 0;
#endif
    g_vector_bits.store(bits, std::memory_order_relaxed);
  }
  return bits;
}

// Copies the records of in from j on (below limit) to out (the slot of
// in[j]) while none is special: one with the drop bit (drop_mask, a single
// bit) set, or with (r & ovfl_mask) == 0xC0000000 (ovfl_mask 0: no overflow
// is special). Returns the index of the first special record, or limit.
// Scanning and copying are one pass, sixteen records at a time where the
// processor has integer vectors. Without the drop bit a group of sixteen
// whose overflows are single ones, each followed by a record of the group
// that is not special, goes out in the same pass with each overflow as its
// merged count of one: nothing is pending after the group, and every input
// record gives one output record. out receives nothing past the records
// handled.
template <bool kDrop>
uint32_t copy_plain(const uint32_t* in, uint32_t j, uint32_t limit, uint16_t* out,
                    uint32_t drop_mask, uint32_t ovfl_mask) {
  const uint32_t want = ovfl_mask ? 0xC0000000u : 0xFFFFFFFFu;  // never met without a mask
  auto* o = reinterpret_cast<uint8_t*>(out);
  const uint32_t start = j;
#ifdef QV_FIFO_GROUPS
  const int bits = vector_bits();
  if (bits) {
    j = bits == 512   ? groups_avx512<kDrop>(in, j, limit, o, drop_mask, ovfl_mask, want)
        : bits == 256 ? groups_avx2<kDrop>(in, j, limit, o, drop_mask, ovfl_mask, want)
                      : groups_sse2<kDrop>(in, j, limit, o, drop_mask, ovfl_mask, want);
    if (j + 16 <= limit) return j;  // stopped at a special record
  }
#endif
  for (; j < limit; ++j) {
    const uint32_t r = in[j];
    if ((kDrop && (r & drop_mask)) || (r & ovfl_mask) == want) break;
    std::memcpy(o + 4 * static_cast<size_t>(j - start), &r, 4);
  }
  return j;
}

inline void put32(uint16_t* out, uint32_t at, uint32_t r) {
  out[at] = static_cast<uint16_t>(r & 0xFFFF);
  out[at + 1] = static_cast<uint16_t>(r >> 16);
}

}  // namespace

int zpn_fifo_records_vectors(int bits) {
  const int before = vector_bits();
  if (bits == 0 || bits == 128 || bits == 256 || bits == 512) {
#ifdef QV_FIFO_GROUPS
    if (cpu_has(bits)) g_vector_bits.store(bits, std::memory_order_relaxed);
#else
    g_vector_bits.store(0, std::memory_order_relaxed);
#endif
  }
  return before;
}

ZpnFifoHandled zpn_fifo_handle_records(const uint32_t* in, uint32_t in_records, uint16_t* out,
                                       uint32_t out_words, int16_t* skip_count,
                                       const ZpnFifoHandling& how) {
  ZpnFifoHandled res;
  const uint32_t room = out_words & ~1u;  // whole records only
  int16_t skip = skip_count ? *skip_count : 0;
  uint32_t pending = 0;
  // Where the pending overflow run began, to give it back when its merged
  // record finds no room.
  uint32_t run_start = 0;
  int16_t run_skip = 0;
  bool run_last_bit28 = false;
  bool last_bit28 = false;
  uint32_t i = 0;
  // Records stored as they are, with nothing pending and no leading records
  // left to examine, go out in runs, scanned and copied in one pass.
  // A record is special when it is dropped (bit 28 on the port paths) or is
  // an overflow to merge (with markers, one without bit 28).
  const uint32_t drop_mask = how.drop_bit28 ? 0x10000000u : 0u;
  const uint32_t ovfl_mask = how.markers ? 0xF0000000u : 0xE0000000u;
  const bool merge = how.merge;
  for (; i < in_records; ++i) {
    if (skip <= 0 && pending == 0) {
      const uint32_t fit = (room - res.stored) / 2;
      const uint32_t limit = in_records - i < fit ? in_records : i + fit;
      uint32_t j = i;
      if (!merge && drop_mask == 0) {
        j = limit;  // nothing is special
        std::memcpy(out + res.stored, in + i, 4 * static_cast<size_t>(j - i));
      } else if (drop_mask) {
        j = copy_plain<true>(in, i, limit, out + res.stored, drop_mask, merge ? ovfl_mask : 0u);
      } else {
        j = copy_plain<false>(in, i, limit, out + res.stored, 0u, ovfl_mask);
      }
      if (j > i) {
        res.stored += 2 * (j - i);
        last_bit28 = (in[j - 1] & 0x10000000u) != 0;
        i = j;
        if (i == in_records) break;
      }
    }
    const uint32_t r = in[i];
    if (skip > 0) {
      const bool drop = how.skip_all || zpn_fifo_is_empty(r);
      if (drop) {
        --skip;
        last_bit28 = (r & 0x10000000u) != 0;
        continue;
      }
    }
    if (how.drop_bit28 && (r & 0x10000000u)) {
      if (skip > 0) --skip;
      last_bit28 = true;
      continue;
    }
    if (how.merge && zpn_fifo_is_overflow(r) && !(how.markers && (r & 0x10000000u))) {
      if (pending == kZpnMergedOverflowMax) {
        // A full count goes out now and a new run begins here.
        if (res.stored + 2 > room) break;
        put32(out, res.stored, pending | 0xC0000000u);
        res.stored += 2;
        pending = 0;
      }
      if (pending == 0) {
        run_start = i;
        run_skip = skip;
        run_last_bit28 = last_bit28;
      }
      ++pending;
      if (skip > 0) --skip;
      last_bit28 = (r & 0x10000000u) != 0;
      continue;
    }
    // A record to store, after the pending count.
    const uint32_t need = pending ? 4u : 2u;
    if (res.stored + need > room) break;
    if (pending) {
      put32(out, res.stored, pending | 0xC0000000u);
      res.stored += 2;
      pending = 0;
    }
    put32(out, res.stored, r);
    res.stored += 2;
    if (skip > 0) --skip;
    last_bit28 = (r & 0x10000000u) != 0;
  }
  res.full = i < in_records;
  if (pending) {
    if (res.stored + 2 <= room) {
      put32(out, res.stored, pending | 0xC0000000u);
      res.stored += 2;
    } else {
      // The run's merged record does not fit: the run stays unread.
      i = run_start;
      skip = run_skip;
      last_bit28 = run_last_bit28;
      res.full = true;
    }
  }
  res.consumed = i;
  res.last_bit28 = last_bit28;
  if (skip_count) *skip_count = skip;
  return res;
}

ZpnFifoHandled zpn_fifo_handle_triples(const uint16_t* in, uint32_t in_records, uint16_t* out,
                                       uint32_t out_words, int16_t* skip_count) {
  ZpnFifoHandled res;
  int16_t skip = skip_count ? *skip_count : 0;
  uint32_t i = 0;
  bool last_invalid = false;
  for (; i < in_records; ++i) {
    const uint16_t* r = in + 3 * i;
    if (skip > 0) {
      --skip;
      last_invalid = false;
      continue;
    }
    if (r[0] & 0x8000) {
      last_invalid = true;
      continue;
    }
    if (res.stored + 3 > out_words) break;
    out[res.stored] = r[0];
    out[res.stored + 1] = static_cast<uint16_t>(r[1] & 0x7FFF);
    out[res.stored + 2] = r[2];
    res.stored += 3;
    last_invalid = false;
  }
  res.full = i < in_records;
  res.consumed = i;
  res.last_bit28 = last_invalid;  // for three-word records: the last one was invalid
  if (skip_count) *skip_count = skip;
  return res;
}

}  // namespace qv
