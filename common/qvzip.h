// The in-memory ZIP archive of a compressed data block: one deflated entry
// "data_block". Archives are built and read here with libdeflate's raw
// deflate around our own ZIP records (local file header, central directory,
// end record, CRC-32), so they are ordinary ZIP files that any ZIP reader
// opens. Archives this reader does not take (other compression methods,
// ZIP64, encryption, several disks) are left to libzip by the caller, so
// files written by other ZIP writers stay readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// The central-directory name of the entry of a compressed block.
constexpr const char* QV_ZIP_ENTRY = "data_block";

// Builds the one-entry archive of len bytes of data, deflated at level, into
// out. False when the archive would not be smaller than len bytes (the block
// is then better stored plainly), when len does not fit the archive's 32-bit
// sizes, or when memory runs out.
bool qv_zip_build(const void* data, uint32_t len, int level, std::vector<uint8_t>& out);

// Results of qv_zip_extract besides the number of bytes.
constexpr int64_t QV_ZIP_REFUSED = -1;      // not a sound archive of this entry
constexpr int64_t QV_ZIP_NOT_HANDLED = -2;  // a ZIP feature this reader leaves to libzip

// Extracts the first entry of the archive (len bytes, outside input: every
// length and offset is checked against what is there) into buffer when it
// holds exactly expected bytes and not more than limit; its CRC-32 is
// checked. The bytes extracted (expected), QV_ZIP_REFUSED or
// QV_ZIP_NOT_HANDLED.
int64_t qv_zip_extract(const uint8_t* archive, size_t len, void* buffer, uint64_t expected,
                       uint64_t limit);

}  // namespace qv
