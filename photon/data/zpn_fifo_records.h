// Record handling of the FIFO reader: what happens to the 32-bit photon
// records between the module's FIFO (or ring) and the caller's buffer.
// Every FIFO path runs its records through zpn_fifo_handle_records, so one
// function decides which records are dropped, merged or stored.
#pragma once

#include <cstdint>

namespace qv {

// A macro-time overflow record: bits 31..29 read 110.
inline bool zpn_fifo_is_overflow(uint32_t r) { return (r & 0xE0000000u) == 0xC0000000u; }
// An empty record: bits 30 and 0..11 clear.
inline bool zpn_fifo_is_empty(uint32_t r) { return (r & 0x40000FFFu) == 0; }

// Largest count a merged overflow record carries (bits 0..29).
inline constexpr uint32_t kZpnMergedOverflowMax = 0x3FFFFFFF;

struct ZpnFifoHandling {
  bool merge = true;        // merge overflow runs (raw mode off)
  bool markers = false;     // an overflow-type record with bit 28 set is a marker
  bool drop_bit28 = false;  // bit 28 marks an invalid word: drop it
  bool skip_all = false;    // leading records are dropped whatever they hold,
                            // not only when empty
};

struct ZpnFifoHandled {
  uint32_t consumed = 0;    // input records delivered, merged or dropped
  uint32_t stored = 0;      // 16-bit words stored
  bool full = false;        // the output ran out of room before the input
  bool last_bit28 = false;  // the last record consumed had bit 28 set
};

// Handles `in_records` records of `in` into `out` (room for `out_words`
// 16-bit words; a record takes two, low word first). `skip_count` counts the
// leading records after a start that are still examined for discarding; it
// drops by one per record examined. A run of overflow records becomes one
// record (count | 0xC0000000) stored before the next record that is stored,
// or at the end of the input.
//
// Nothing is lost: records are consumed in order, and whatever does not fit
// (including an overflow run whose merged record has no room at the end)
// stays unconsumed, with `skip_count` as it was before it, so the caller
// reads those records again next time.
ZpnFifoHandled zpn_fifo_handle_records(const uint32_t* in, uint32_t in_records, uint16_t* out,
                                       uint32_t out_words, int16_t* skip_count,
                                       const ZpnFifoHandling& how);

// The width of the integer vectors that zpn_fifo_handle_records scans and
// copies with: the widest of 512, 256 and 128 bits that the processor has,
// or 0 (record by record). Tests choose each in turn; a width the processor lacks is
// refused. Returns the width in use before the call.
int zpn_fifo_records_vectors(int bits);

// Three-word records (FIFO type 2): leading records dropped whatever they
// hold, a record whose first word has bit 15 set dropped, the others stored
// with bit 15 of their second word cleared. Counts as above, in records of
// three words.
ZpnFifoHandled zpn_fifo_handle_triples(const uint16_t* in, uint32_t in_records, uint16_t* out,
                                       uint32_t out_words, int16_t* skip_count);

}  // namespace qv
