// What the raw-data conversion needs of an input stream, and the seam through
// which it finds a stream by its handle. By default the photon-stream table
// answers (its file streams); tests install their own lookup over files they
// write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// A raw two-TDC file stream as the conversion reads it.
struct YrdRawStream {
  int16_t fifo_type = 0;           // 8 or 10
  uint16_t stream_type = 0;        // stream-type bits (0x400: raw records)
  int32_t mt_clock = 0;            // femtoseconds
  uint32_t start_offset = 0;       // TDC ticks, added to every photon's time
  uint32_t chan_offset = 0;        // FIFO type 8: 0, 2, 10 or 12
  uint64_t total_size = 0;         // bytes of all files of the set
  int16_t header_words = 0;        // 32-bit header words at the start of each file
  std::vector<std::string> files;  // the files of the set, in order
};

// 0 when the handle names an open stream (*out filled), anything else when
// it does not.
using YrdStreamLookup = int (*)(int16_t handle, YrdRawStream* out);
// Installs the lookup (null: the photon-stream table's again).
void yrd_convert_set_stream_lookup(YrdStreamLookup lookup);

// Test seam of the output writes: when set, called in place of pwrite.
using YrdOutputWrite = ssize_t (*)(int fd, const void* data, size_t bytes, off_t offset);
void yrd_convert_set_output_write(YrdOutputWrite write_fn);

// Test seam: false makes every merge select among the channel heads one
// photon at a time (the result is the same; the default is true).
void yrd_convert_set_run_merge(bool on);
// Test seam: false keeps the conversion's own loops to one record at a time
// even where the processor could take four or eight (the result is the
// same); true allows the widest form again.
void yrd_convert_set_vector(bool on);
// Test seam: the widest vector form the conversion's own loops may take:
// 512 (the default: AVX-512 where the processor has it, else AVX2), 256
// (AVX2 at most) or 0 (none, as yrd_convert_set_vector(false)). A form the
// processor lacks is never taken; the result is the same with every form.
void yrd_convert_set_vector_width(int bits);
// The form the next conversion takes under the current setting: 512, 256
// or 0.
int yrd_convert_vector_width();
// Test seam: false makes the conversion read its files and write its output
// itself (the result is the same; the default is true: the kernel reads each
// slot's next buffer while the one before is decoded, and writes the output
// while the next part is merged).
void yrd_convert_set_async_io(bool on);

// Bytes of one read of an input file (a whole number of records of every
// photon format).
inline constexpr size_t kYrdReadBufferBytes = 12 * 98304;  // 1,179,648

}  // namespace qv
