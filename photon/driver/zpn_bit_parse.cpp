/*
 * Validates FPGA bit-file names and finds where the configuration data starts in a buffer. The
 * functions share no state and may be called in any order. Each answers 1 or 0, takes a null input
 * as 0, and writes through its output pointer, which may be null, only on success.
 */
#include "photon/driver/zpn_bit_parse.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace qv {

int zpn_bit_file_id(const char* name, int32_t* id) {
  if (!name) return 0;
  const char* p = std::strchr(name, '#');
  if (!p) return 0;
  ++p;
  // "%d": blanks, an optional sign, then at least one digit.
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // With "#1234567" v stops at 123456 while the remaining digit is still consumed, so a long run
    // of digits cannot overflow v.
    if (v < 100000) v = v * 10 + (*p - '0');  // anything this large is out of range anyway
    ++p;
  }
  if (negative) v = -v;
  if (v >= 10000 || v < INT_MIN) return 0;
  if (id) *id = static_cast<int32_t>(v);
  return 1;
}

int zpn_has_bit_extension(const char* name) {
  if (!name) return 0;
  const size_t n = std::strlen(name);
  if (n < 4) return 0;
  const char* e = name + n - 4;
  return e[0] == '.' && std::tolower(static_cast<unsigned char>(e[1])) == 'b' &&
         std::tolower(static_cast<unsigned char>(e[2])) == 'i' &&
         std::tolower(static_cast<unsigned char>(e[3])) == 't';
}

int zpn_find_sync_word(const uint8_t* data, size_t size, size_t* at) {
  if (!data) return 0;
  size_t i = 0;
  while (i < kXilSyncSearchBytes && i < size) {
    if (data[i] != 0xFF) {
      ++i;
      continue;
    }
    if (size - i >= sizeof kXilSyncWord &&
        std::memcmp(data + i, kXilSyncWord, sizeof kXilSyncWord) == 0) {
      if (at) *at = i;
      return 1;
    }
    const bool four =
        size - i >= 4 && data[i + 1] == 0xFF && data[i + 2] == 0xFF && data[i + 3] == 0xFF;
    // With eight 0xFF before 0xAA the test fails at 0, the step lands on 4 and the word matches
    // there.
    i += four ? 4 : 1;
  }
  return 0;
}

}  // namespace qv
