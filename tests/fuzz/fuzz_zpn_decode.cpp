// Fuzz entry point over the three raw photon record decoders. The first 16
// bytes set the layout, the conditions and the stream state's constants; the
// rest is the stream of 32-bit records, each decoded in turn.
//
// Checked for every record: the result is one of the five the decoders give;
// a gap record leaves the state untouched; the seen mask only grows; the
// started flag goes from 0 to 1 only with result 1; a photon's channel is
// one the layout can carry. The same records then go through the block form
// of the decoder, in blocks of a size the input sets, on every path the
// processor has: results, photons, state, started flag and seen mask must be
// the per-record decoder's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "photon/data/zpn_hard_decode.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool SameState(const qv::ZpnDecodeState& a, const qv::ZpnDecodeState& b) {
  return a.chan_offset == b.chan_offset && a.upper == b.upper && a.lower == b.lower &&
         a.mult == b.mult && a.sub_period == b.sub_period && a.common_ovfl == b.common_ovfl &&
         std::memcmp(a.chan_state, b.chan_state, sizeof a.chan_state) == 0 &&
         std::memcmp(a.chan_ovfl, b.chan_ovfl, sizeof a.chan_ovfl) == 0 && a.half_res == b.half_res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  static const int kLayouts[] = {20, 17, 24};
  const int layout = kLayouts[data[0] % 3];
  const qv::ZpnRecordDecoder decode = qv::zpn_decoder_for_layout(layout);
  const int16_t cond = data[1] & 1;
  int16_t started = (data[1] >> 1) & 1;
  qv::ZpnDecodeState st;
  st.chan_offset = static_cast<int8_t>(data[2]);
  st.half_res = data[1] >> 7;
  st.sub_period = uint32_t{data[3]} << 12 | data[4];
  st.mult = st.sub_period * (layout == 20 ? 8 : 128);
  const uint32_t start_upper = data[5];
  const uint32_t start_lower = uint32_t{data[6]} << 8 | data[7];
  const uint32_t or_mask = Le32(data + 8);
  const uint32_t and_mask = Le32(data + 12);
  uint32_t seen = 0;
  const qv::ZpnDecodeState initial = st;
  const int16_t started_initial = started;
  const size_t n = (size - 16) / 4;
  std::vector<uint32_t> words(n);
  std::vector<int16_t> results(n), channels(n);
  std::vector<uint64_t> times(n);
  for (size_t i = 16; i + 4 <= size; i += 4) {
    const uint32_t w = Le32(data + i);
    const qv::ZpnDecodeState before = st;
    const uint32_t seen_before = seen;
    const int16_t started_before = started;
    uint64_t mt = 0;
    int16_t ch = -1;
    const int16_t r = decode(w, &st, cond, start_upper, start_lower, &started, &seen, or_mask,
                             and_mask, &mt, &ch);
    if (r < -2 || r > 2) __builtin_trap();
    if (r == -2 && !SameState(before, st)) __builtin_trap();
    if ((seen & seen_before) != seen_before) __builtin_trap();
    if (started != started_before && !(started_before == 0 && started == 1 && r == 1))
      __builtin_trap();
    if (!cond && r > 0) __builtin_trap();
    if (r == 0) {
      const int lo = layout == 17 ? st.chan_offset : 0;
      const int hi = layout == 17 ? st.chan_offset + 7 : 31;
      if (ch < lo || ch > hi) __builtin_trap();
    }
    const size_t k = (i - 16) / 4;
    words[k] = w;
    results[k] = r;
    times[k] = mt;
    channels[k] = ch;
  }

  const auto block = layout == 20   ? &qv::decode_raw_photons_20bit
                     : layout == 17 ? &qv::decode_raw_photons_17bit
                                    : &qv::decode_raw_photons_24bit;
  const size_t step = size_t{data[7]} % 64 + 1;
  const int best = qv::zpn_decode_block_path(qv::kZpnBlockAvx512);
  for (int path = qv::kZpnBlockRecords; path <= best; ++path) {
    qv::zpn_decode_block_path(path);
    qv::ZpnDecodeState b = initial;
    int16_t b_started = started_initial;
    uint32_t b_seen = 0;
    std::vector<int16_t> res(n), chs(n);
    std::vector<uint64_t> mts(n);
    for (size_t at = 0; at < n; at += step) {
      const size_t m = n - at < step ? n - at : step;
      block(words.data() + at, m, &b, cond, start_upper, start_lower, &b_started, &b_seen, or_mask,
            and_mask, res.data() + at, mts.data() + at, chs.data() + at);
    }
    if (res != results || mts != times || chs != channels) __builtin_trap();
    if (!SameState(b, st) || b_started != started || b_seen != seen) __builtin_trap();
  }
  qv::zpn_decode_block_path(best);
  return 0;
}
