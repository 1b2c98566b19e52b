// Synthetic detector FPGA bitstreams for the photon-counting tests: any
// header, the synchronisation word, and a payload whose fixed positions
// carry the detector id code and version and which ends in a CRC-32 of the
// rest of the configuration data. Tests build their own; no product file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qv::fakes {

inline constexpr size_t kBitConfigBytes = 130012;  // sync word + payload
inline constexpr size_t kBitPayloadBytes = 130004;
inline constexpr size_t kBitIdAt = 24;       // id code, within the configuration data
inline constexpr size_t kBitVersionAt = 25;  // version
inline constexpr size_t kBitCrcAt = kBitConfigBytes - 4;

inline uint32_t BitCrc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The configuration data alone (what the port must receive).
inline std::vector<uint8_t> BitConfigData(uint8_t id_code, uint8_t version, uint32_t seed = 1) {
  std::vector<uint8_t> d(kBitConfigBytes);
  const uint8_t sync[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
  for (size_t i = 0; i < 8; ++i) d[i] = sync[i];
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 8; i < kBitCrcAt; ++i) {
    x = x * 1103515245u + 12345u;
    d[i] = static_cast<uint8_t>(x >> 16);
  }
  d[kBitIdAt] = id_code;
  d[kBitVersionAt] = version;
  const uint32_t crc = BitCrc32(d.data(), kBitCrcAt);
  for (int i = 0; i < 4; ++i) d[kBitCrcAt + i] = static_cast<uint8_t>(crc >> (8 * i));
  return d;
}

enum class BitFault { kNone, kTruncated, kWrongCrc };

// A whole file image: header, then the configuration data.
inline std::vector<uint8_t> BitFileImage(const std::vector<uint8_t>& header, uint8_t id_code,
                                         uint8_t version, BitFault fault = BitFault::kNone) {
  std::vector<uint8_t> f = header;
  std::vector<uint8_t> d = BitConfigData(id_code, version);
  if (fault == BitFault::kWrongCrc) d[kBitCrcAt] ^= 0x01;
  if (fault == BitFault::kTruncated) d.resize(d.size() - 100);
  f.insert(f.end(), d.begin(), d.end());
  return f;
}

// A header of n bytes that does not end in 0xFF (text-like bytes).
inline std::vector<uint8_t> BitHeader(size_t n) {
  std::vector<uint8_t> h(n);
  for (size_t i = 0; i < n; ++i) h[i] = static_cast<uint8_t>('a' + i % 26);
  return h;
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace qv::fakes
