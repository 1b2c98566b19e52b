// The benchmarks' independent reader of a compressed data block: the one
// entry "data_block" of the ZIP archive in data[0, size), read with libzip
// (at most max_bytes + 1 bytes, so a longer entry shows). Empty when the
// archive or the entry cannot be read.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv_bench {

inline std::vector<uint8_t> ReadZipEntryWithLibzip(const uint8_t* data, size_t size, size_t max_bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  std::vector<uint8_t> got(max_bytes + 1);
  zip_file_t* zf = za && zip_get_num_entries(za, 0) == 1 ? zip_fopen(za, "data_block", 0) : nullptr;
  const zip_int64_t n = zf ? zip_fread(zf, got.data(), got.size()) : -1;
  if (zf) zip_fclose(zf);
  if (za) zip_discard(za);
  zip_error_fini(&ze);
  got.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return got;
}

}  // namespace qv_bench
