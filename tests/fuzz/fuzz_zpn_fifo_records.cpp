// Fuzz entry point over the FIFO reader's record handling. Byte 0 chooses
// the handling switches, byte 1 the leading-record count, byte 2 seeds the
// capacities and chunk sizes of the calls; the rest is the record stream.
//
// The stream is handled call by call, as the reader does, and checked: no
// call stores more than its room or consumes more than it was given, a
// call with room for two records always makes progress, and the
// concatenated output equals the plain model of the whole stream.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "../photon/zpn_fifo_model.h"
#include "photon/data/zpn_fifo_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  qv::ZpnFifoHandling how;
  how.merge = (data[0] & 1) == 0;
  how.markers = (data[0] & 2) != 0;
  how.drop_bit28 = (data[0] & 4) != 0;
  how.skip_all = (data[0] & 8) != 0;
  const int16_t skip0 = static_cast<int16_t>(data[1] % 16);
  std::minstd_rand rng(data[2] + 1u);
  std::vector<uint32_t> in;
  for (size_t i = 3; i + 4 <= size; i += 4)
    in.push_back(uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16 |
                 uint32_t{data[i + 3]} << 24);
  int16_t skip = skip0;
  std::vector<uint16_t> all;
  size_t pos = 0;
  while (pos < in.size()) {
    // Mostly small calls; some large enough for records to go by in groups.
    const uint32_t cap = rng() % 4 == 0 ? 1 + rng() % 256 : 1 + rng() % 24;
    std::vector<uint16_t> out(cap);  // exactly the room given, so an overrun shows
    const uint32_t left = static_cast<uint32_t>(in.size() - pos);
    const uint32_t chunk = 1 + rng() % left;
    std::vector<uint32_t> piece(in.begin() + pos, in.begin() + pos + chunk);
    const auto r = qv::zpn_fifo_handle_records(piece.data(), chunk, out.data(), cap, &skip, how);
    if (r.stored > (cap & ~1u) || r.consumed > chunk || (r.stored & 1)) __builtin_trap();
    if (cap >= 4 && r.consumed == 0) __builtin_trap();
    all.insert(all.end(), out.begin(), out.begin() + r.stored);
    pos += r.consumed;
  }
  if (zpntest::Normalised(zpntest::Records(all), how.merge) !=
      zpntest::Normalised(zpntest::FifoModel(in, skip0, how), how.merge))
    __builtin_trap();
  return 0;
}
