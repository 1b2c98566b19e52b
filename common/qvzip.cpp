// One-entry ZIP archives of compressed data blocks on libdeflate.

#include "common/qvzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/qv_bytes.h"

namespace qv {

namespace {

using bytes::get16;
using bytes::get32;
using bytes::put16;
using bytes::put32;

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kNameLen = 10;  // "data_block"
constexpr uint16_t kVersion = 20;                 // 2.0: deflate
constexpr uint16_t kMadeBy = (3 << 8) | kVersion;  // Unix
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
// The entry's time stamp: the DOS epoch, 1980-01-01 00:00, so that the same
// block always gives the same bytes.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (1 << 5) | 1;
constexpr uint32_t kFileAttributes = 0100644u << 16;  // a regular file, rw-r--r--

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Compressors are large and costly to set up: one per thread and level is
// kept for the thread's life.
libdeflate_compressor* compressor(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c;
  thread_local int c_level = -1;
  if (!c || c_level != level) {
    c.reset(libdeflate_alloc_compressor(level));
    c_level = c ? level : -1;
  }
  return c.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d;
  if (!d) d.reset(libdeflate_alloc_decompressor());
  return d.get();
}

// The fields the local and the central header share, from "version needed" on.
void put_common(uint8_t* p, uint16_t method, uint32_t crc, uint32_t csize, uint32_t usize) {
  put16(p + 0, kVersion);
  put16(p + 2, 0);  // flags: sizes and CRC are in the header, no descriptor follows
  put16(p + 4, method);
  put16(p + 6, kDosTime);
  put16(p + 8, kDosDate);
  put32(p + 10, crc);
  put32(p + 14, csize);
  put32(p + 18, usize);
  put16(p + 22, static_cast<uint16_t>(kNameLen));
  put16(p + 24, 0);  // no extra field
}

// Finds the end record: the last signature whose comment runs exactly to the
// end of the archive. -1 when there is none.
int64_t find_end_record(const uint8_t* a, size_t len) {
  if (len < kEndSize) return -1;
  const size_t last = len - kEndSize;
  const size_t first = last > 0xFFFF ? last - 0xFFFF : 0;
  for (size_t pos = last + 1; pos-- > first;) {
    if (get32(a + pos) == kEndSig && get16(a + pos + 20) == len - kEndSize - pos)
      return static_cast<int64_t>(pos);
  }
  return -1;
}

}  // namespace

bool qv_zip_build(const void* data, uint32_t len, int level, std::vector<uint8_t>& out) {
  out.clear();
  constexpr size_t overhead = kLocalSize + kNameLen + kCentralSize + kNameLen + kEndSize;
  // 0xFFFFFFFF would mark a ZIP64 size; an archive must end up smaller than
  // the data to be worth it.
  if (len == 0xFFFFFFFFu || len <= overhead || (!data && len)) return false;
  if (level < 0) level = 6;
  if (level > 12) level = 12;
  libdeflate_compressor* c = compressor(level);
  if (!c) return false;
  const size_t room = std::min<size_t>(len - overhead, libdeflate_deflate_compress_bound(c, len));
  try {
    out.resize(kLocalSize + kNameLen + room + kCentralSize + kNameLen + kEndSize);
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  uint8_t* p = out.data();
  const size_t data_at = kLocalSize + kNameLen;
  const size_t csize = libdeflate_deflate_compress(c, data, len, p + data_at, room);
  if (csize == 0) {  // it does not fit: not worth compressing
    out.clear();
    return false;
  }
  const uint32_t crc = libdeflate_crc32(0, data, len);
  const auto csize32 = static_cast<uint32_t>(csize);

  put32(p, kLocalSig);
  put_common(p + 4, kMethodDeflate, crc, csize32, len);
  std::memcpy(p + kLocalSize, QV_ZIP_ENTRY, kNameLen);

  uint8_t* cd = p + data_at + csize;
  put32(cd, kCentralSig);
  put16(cd + 4, kMadeBy);
  put_common(cd + 6, kMethodDeflate, crc, csize32, len);
  put16(cd + 32, 0);  // no comment
  put16(cd + 34, 0);  // disk
  put16(cd + 36, 0);  // internal attributes
  put32(cd + 38, kFileAttributes);
  put32(cd + 42, 0);  // the local header's offset
  std::memcpy(cd + kCentralSize, QV_ZIP_ENTRY, kNameLen);

  uint8_t* end = cd + kCentralSize + kNameLen;
  put32(end, kEndSig);
  put16(end + 4, 0);  // this disk
  put16(end + 6, 0);  // the disk of the central directory
  put16(end + 8, 1);  // entries on this disk
  put16(end + 10, 1);  // entries
  put32(end + 12, static_cast<uint32_t>(kCentralSize + kNameLen));
  put32(end + 16, static_cast<uint32_t>(data_at + csize));
  put16(end + 20, 0);  // no comment
  out.resize(static_cast<size_t>(end + kEndSize - p));
  return true;
}

int64_t qv_zip_extract(const uint8_t* a, size_t len, void* buffer, uint64_t expected,
                       uint64_t limit) {
  if (!a) return QV_ZIP_REFUSED;
  const int64_t end = find_end_record(a, len);
  if (end < 0) return QV_ZIP_NOT_HANDLED;
  const uint8_t* e = a + end;
  const uint16_t disk = get16(e + 4), cd_disk = get16(e + 6);
  const uint16_t entries_here = get16(e + 8), entries = get16(e + 10);
  const uint32_t cd_size = get32(e + 12), cd_offs = get32(e + 16);
  if (entries_here == 0xFFFF || entries == 0xFFFF || cd_size == 0xFFFFFFFFu ||
      cd_offs == 0xFFFFFFFFu || disk != 0 || cd_disk != 0)
    return QV_ZIP_NOT_HANDLED;  // ZIP64 or several disks
  if (entries == 0 || uint64_t{cd_offs} + cd_size > static_cast<uint64_t>(end) ||
      cd_size < kCentralSize)
    return QV_ZIP_REFUSED;

  // The first entry of the central directory.
  const uint8_t* c = a + cd_offs;
  if (get32(c) != kCentralSig) return QV_ZIP_REFUSED;
  const uint16_t flags = get16(c + 8), method = get16(c + 10);
  const uint32_t crc = get32(c + 16), csize = get32(c + 20), usize = get32(c + 24);
  const uint32_t local = get32(c + 42);
  if (flags & 0x0041) return QV_ZIP_NOT_HANDLED;  // encrypted
  if (csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu || local == 0xFFFFFFFFu)
    return QV_ZIP_NOT_HANDLED;  // ZIP64
  if (method != kMethodDeflate && method != kMethodStored) return QV_ZIP_NOT_HANDLED;
  if (usize != expected || usize > limit || (!buffer && usize)) return QV_ZIP_REFUSED;

  // Its local header and data, both inside the archive.
  if (uint64_t{local} + kLocalSize > len) return QV_ZIP_REFUSED;
  const uint8_t* l = a + local;
  if (get32(l) != kLocalSig || get16(l + 8) != method) return QV_ZIP_REFUSED;
  const uint64_t data = uint64_t{local} + kLocalSize + get16(l + 26) + get16(l + 28);
  if (data + csize > len) return QV_ZIP_REFUSED;
  const uint8_t* in = a + data;

  uint8_t none = 0;
  auto* out = usize ? static_cast<uint8_t*>(buffer) : &none;
  if (method == kMethodStored) {
    if (csize != usize) return QV_ZIP_REFUSED;
    if (usize) std::memcpy(out, in, usize);
  } else {
    libdeflate_decompressor* d = decompressor();
    if (!d) return QV_ZIP_REFUSED;
    size_t got = 0;
    // An entry longer than it claims runs out of room; a shorter one gives
    // fewer bytes: both are refused.
    if (libdeflate_deflate_decompress_ex(d, in, csize, out, usize, nullptr, &got) !=
            LIBDEFLATE_SUCCESS ||
        got != usize)
      return QV_ZIP_REFUSED;
  }
  if (libdeflate_crc32(0, out, usize) != crc) return QV_ZIP_REFUSED;
  return static_cast<int64_t>(usize);
}

}  // namespace qv
