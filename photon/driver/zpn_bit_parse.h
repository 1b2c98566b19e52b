// Pure checks on detector FPGA files, free of any device access so that a
// fuzz target can drive them: the detector id in a bit-file name and the
// search for the synchronisation word at the start of a bitstream file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Length of a configuration bitstream from its synchronisation word on.
inline constexpr size_t kXilBitstreamBytes = 130012;
// The synchronisation word that starts the configuration data.
inline constexpr uint8_t kXilSyncWord[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
// The word must start within this many bytes of the data.
inline constexpr size_t kXilSyncSearchBytes = 1000;

// Detector id of a bit-file name: the decimal number right after the first
// '#', read as "%d" reads it (leading blanks and a sign are taken). 1 with
// *id set when there is such a number and it lies below 10000, else 0. The
// name is a terminated text; nothing beyond its end is read.
int zpn_bit_file_id(const char* name, int32_t* id);

// 1 when the name ends in ".bit" (in any case).
int zpn_has_bit_extension(const char* name);

// Position of the synchronisation word in data[0, size): bytes other than
// 0xFF are skipped one by one; at a 0xFF byte the word is tested, and when
// it is not there the search steps over 4 bytes if they are all 0xFF, else
// over 1. A step starts only below byte kXilSyncSearchBytes, and nothing at
// or beyond size is read. 1 with *at set when found, else 0.
int zpn_find_sync_word(const uint8_t* data, size_t size, size_t* at);

}  // namespace qv
