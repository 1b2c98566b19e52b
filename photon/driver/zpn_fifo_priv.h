// Inside the FIFO reader: the simulated records and the reader's own codes.
#pragma once

#include <cstdint>

namespace qv {

// "wrong value of 3rd function parameter"
inline constexpr int16_t kZpnWrongPar3 = -15;

// Simulated records for module m (half 1: the second half of a two-TDC
// module) into buffer, at most cap words; *count = words stored.
int16_t zpn_sim_read_fifo(int m, int half, uint32_t cap, uint16_t* buffer, uint32_t* count);

}  // namespace qv
