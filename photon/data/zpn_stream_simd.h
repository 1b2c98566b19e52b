// The plain records of the photon-stream readers, side by side: eight at a
// time (AVX2) or sixteen (AVX-512 with byte permutes), chosen at run time.
// The packed 14-byte photons are built in registers and stored whole. Each
// loop takes groups while every record of the group is plain (the sixteen-
// wide loops also the plain records of a group before one that is not) and
// returns the records it took; the caller decodes the rest record by
// record, with the same results. The slots of the m records given past the
// photons of the records taken are scratch; nothing is written past them.
#pragma once

#include <cstdint>

#include "photon/data/zpn_stream.h"

namespace qv {

// True when the loops below are to be used: the processor has AVX2 and the
// block decoders' path (zpn_decode_block_path) allows it.
bool zpn_stream_vector();
// The records the plain loops take side by side: 16 (AVX-512 with byte
// permutes, where the processor has them and the block decoders' path is
// AVX-512), 8 (AVX2) or 0 (none: the callers decode record by record).
int zpn_stream_lanes();

// FIFO types 4 to 7 and 9: records r[0, m) while each group holds valid
// photons without a gap. *upper and *lower as in the record decoder.
uint64_t zpn_plain32_x8(const uint8_t* r, uint64_t m, uint32_t* upper, uint32_t* lower,
                        uint32_t range, _CountingPhoton* o);

// FIFO type 2 (48-bit records): the same. Reads no record past r[m).
uint64_t zpn_plain48_x8(const uint8_t* r, uint64_t m, uint32_t* upper, uint32_t* lower,
                        uint32_t range, _CountingPhoton* o);

}  // namespace qv
