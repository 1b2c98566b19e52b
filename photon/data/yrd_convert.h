// Conversion of raw two-TDC photon data (one raw file stream per TDC) into
// one photon file in the converted two-TDC format: every channel merged into
// one sequence ordered by macro time, with explicit overflow records. The
// work runs in slices: each call processes a bounded number of raw records
// per stream and reports its progress.
#pragma once

#include <cstdint>

namespace qv {

// ---- Converted photon file (little-endian 32-bit words) --------------------------
// Header: both top bits set, bits 24..26 = 1 (converted two-TDC data), bits
// 0..23 the macro-time clock in femtoseconds.
inline constexpr uint32_t kYrdOutHeader = 0xC1000000u;
inline constexpr uint32_t kYrdOutClockMask = 0x00FFFFFFu;
// Overflow record: bits 0..29 hold bits 24..53 of the next photon's time.
inline constexpr uint32_t kYrdOutOverflow = 0x40000000u;
inline constexpr uint32_t kYrdOutOverflowMask = 0x3FFFFFFFu;
// Photon record: bits 0..23 the time's low bits, bits 24..28 channel + 1,
// bit 29 set when data were lost before the photon.
inline constexpr uint32_t kYrdOutTimeMask = 0x00FFFFFFu;
inline constexpr int kYrdOutChannelShift = 24;
inline constexpr uint32_t kYrdOutGapBit = 0x20000000u;

// ---- Conversion limits ----------------------------------------------------------
inline constexpr int kYrdChannels = 21;              // channels 0..20, one ring each
inline constexpr uint32_t kYrdRingSize = 100514;     // 64-bit times per ring
inline constexpr uint32_t kYrdOutWords = 201028;     // output buffer
inline constexpr uint32_t kYrdLowWater = 256;        // photons a running slot keeps
inline constexpr uint32_t kYrdCheckRecords = 49152;  // records between two fill checks
inline constexpr int32_t kYrdMaxRecords = 1000000;   // records per stream and call
// Times are compared on bits 0..53; all 54 bits set means "no photon".
inline constexpr uint64_t kYrdTimeMask = (uint64_t{1} << 54) - 1;

// A slot reads only while it holds fewer than kYrdLowWater photons, and looks
// at its fill at least every kYrdCheckRecords records, so it never holds more
// than this many photons: every ring of a slot stays within its entries, and
// one merge of both slots' photons (two words each) fits the output buffer
// beside the header word.
inline constexpr uint32_t kYrdSlotMaxPhotons = kYrdLowWater - 1 + kYrdCheckRecords;
static_assert(kYrdSlotMaxPhotons <= kYrdRingSize, "a slot could overrun a channel ring");
static_assert(2 * 2 * kYrdSlotMaxPhotons + 1 <= kYrdOutWords,
              "one merge could overrun the output buffer");

// Error codes of the conversion beyond the driver's common ones.
inline constexpr int16_t kYrdErrNotRunning = -15;  // continuation without a conversion
inline constexpr int16_t kYrdErrOutFile = -16;     // output name null or not writable

// first_stream, second_stream: stream handles, negative for none. init != 0
// starts a new conversion (discarding a running one); init = 0 continues.
// max_records (0..1,000,000) bounds the raw records per stream and call.
// 0 when complete, 1..1000 while running (falling with the bytes written),
// or a negative error (the conversion is then over).
int16_t ZPN_convert_yrd_raw_data(int16_t first_stream, int16_t second_stream, int16_t init,
                                 char* out_file, int32_t max_records);
int16_t ZPNstd_convert_yrd_raw_data(int32_t first_stream, int32_t second_stream, int32_t init,
                                    char* out_file, int32_t max_records);

// Ends a running conversion without finishing it: its memory is released and
// its unfinished output removed (a driver close calls it). Nothing when idle.
void yrd_convert_discard();
// True while a conversion is running.
bool yrd_convert_running();

}  // namespace qv
