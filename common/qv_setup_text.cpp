/*
 * Turns one setup value into text and back, choosing the member of _ParVal by a type letter.
 * Reading strips blanks and a plus sign, parses with std::from_chars so that the locale plays no
 * part, then narrows the result to the member's width. Writing prints into the caller's buffer and
 * shortens reals afterwards. The functions keep no state, so a value comes back properly only when
 * the same letter is used both ways.
 */
#include "common/qv_setup_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace qv {

namespace {

// Skips the blanks and tabs a C conversion would skip and a leading '+'.
const char* number_start(const char* s, const char** end) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  *end = s + std::strlen(s);
  // from_chars rejects a leading '+', so it is stepped over here. "+-5" keeps its plus and
  // therefore fails to parse, giving 0 instead of -5.
  if (*s == '+' && s + 1 < *end && s[1] != '-') ++s;
  return s;
}

// A decimal integer the way atoi reads it (leading digits only), saturated
// to 64 bits instead of undefined on overflow.
long long read_integer(const char* text) {
  const char* end = nullptr;
  const char* s = number_start(text, &end);
  long long v = 0;
  auto r = std::from_chars(s, end, v, 10);
  // from_chars leaves v untouched on overflow, so the sign has to come from the text.
  if (r.ec == std::errc::result_out_of_range) return (*s == '-') ? INT64_MIN : INT64_MAX;
  if (r.ec != std::errc()) return 0;
  return v;
}

// A real the way atof reads it, without the locale: leading part only,
// "inf"/"nan" accepted, out of range saturated.
double read_real(const char* text) {
  const char* end = nullptr;
  const char* s = number_start(text, &end);
  double v = 0.0;
  auto r = std::from_chars(s, end, v, std::chars_format::general);
  // Here too v is unset: "1e-400" becomes 0.0 and "-1e400" becomes -HUGE_VAL.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small: tell them apart by the exponent's sign.
    const char* e = s;
    while (e < end && *e != 'e' && *e != 'E') ++e;
    bool tiny = (e + 1 < end && e[1] == '-');
    bool neg = (*s == '-');
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (r.ec != std::errc()) return 0.0;
  return v;
}

// Reduces modulo 2^32: -1 gives 4294967295 and 4294967297 gives 1.
uint32_t wrap32(long long v) { return static_cast<uint32_t>(static_cast<unsigned long long>(v)); }

// "%.*g" in the C locale; width and leading blanks are left out (they are
// removed afterwards anyway).
int format_general(double v, int precision, char* buf, size_t size) {
  char tmp[64];
  // to_chars writes no terminator; the byte held back is for the one added below.
  auto r = std::to_chars(tmp, tmp + sizeof tmp - 1, v, std::chars_format::general, precision);
  if (r.ec != std::errc()) return -1;
  *r.ptr = '\0';
  std::snprintf(buf, size, "%s", tmp);
  return static_cast<int>(std::strlen(buf));
}

// Zeros are dropped only behind a decimal point and without an exponent, otherwise "100" would
// turn into "10" and "1e+100" into "1e+10".
void shorten_real(char* buf) {
  remove__leading_spaces(buf);
  if (std::strchr(buf, '.') && !std::strchr(buf, 'e') && !std::strchr(buf, 'E'))
    remove_trailing_zeros(buf);
}

}  // namespace

int convert_setup_value(char type, const char* text, _ParVal* dest) {
  if (!dest) return -1;
  if (!text) text = "";
  switch (type) {
    case 'B':
    case 'I':
    case 'U':
    case 'X':
      dest->i = static_cast<int32_t>(wrap32(read_integer(text)));
      return 0;
    case 'L':
      dest->i = static_cast<int32_t>(wrap32(read_integer(text)));
      return 0;
    case 'C':
      // An empty text stores the zero character.
      dest->c = text[0];
      return 0;
    case 'D':
      dest->d = read_real(text);
      return 0;
    case 'F':
      dest->f = static_cast<float>(read_real(text));
      return 0;
    case 'G':
      dest->g = static_cast<uint16_t>(wrap32(read_integer(text)));
      return 0;
    case 'H':
      // Wraps at 16 bits: "40000" is stored as -25536.
      dest->h = static_cast<int16_t>(static_cast<uint16_t>(wrap32(read_integer(text))));
      return 0;
    case 'M': {
      double d = read_real(text);
      int64_t t = 0;
      // NaN fails both comparisons below and its cast would be undefined, so it is caught first.
      // The 9.2e18 bounds lie just inside the int64_t range, which keeps the last cast defined.
      if (std::isnan(d)) t = 0;
      else if (d >= 9.2e18) t = INT64_MAX;
      else if (d <= -9.2e18) t = INT64_MIN;
      else t = static_cast<int64_t>(d);
      dest->u = static_cast<uint32_t>(static_cast<uint64_t>(t));
      return 0;
    }
    case 'S': {
      size_t n = std::strlen(text);
      if (n > sizeof dest->text - 1) n = sizeof dest->text - 1;
      std::memcpy(dest->text, text, n);
      dest->text[n] = '\0';
      return 0;
    }
    default:
      return -1;
  }
}

int format_setup_value(char type, const _ParVal& value, char* buf, size_t buf_size) {
  if (!buf || buf_size == 0) return -1;
  buf[0] = '\0';
  switch (type) {
    case 'B':
    case 'I':
    case 'U':
      std::snprintf(buf, buf_size, "%d", static_cast<int>(value.i));
      break;
    case 'L':
      std::snprintf(buf, buf_size, "%ld", static_cast<long>(value.i));
      break;
    case 'C':
      std::snprintf(buf, buf_size, "%c", value.c);
      break;
    case 'D':
      if (format_general(value.d, 12, buf, buf_size) < 0) return -1;
      shorten_real(buf);
      break;
    case 'F':
      // Eight digits hide the widening error: 0.1f prints as "0.1", where nine would show
      // 0.100000001.
      if (format_general(static_cast<double>(value.f), 8, buf, buf_size) < 0) return -1;
      shorten_real(buf);
      break;
    case 'G':
      std::snprintf(buf, buf_size, "%u", static_cast<unsigned>(value.g));
      break;
    case 'H':
      std::snprintf(buf, buf_size, "%d", static_cast<int>(value.h));
      break;
    case 'M':
      std::snprintf(buf, buf_size, "%lu", static_cast<unsigned long>(value.u));
      break;
    case 'S': {
      // The search stops at the field's size, so a text filling it without a terminator is not
      // overrun.
      size_t n = strnlen(value.text, sizeof value.text);
      if (n >= buf_size) n = buf_size - 1;
      std::memcpy(buf, value.text, n);
      buf[n] = '\0';
      break;
    }
    default:
      return -1;
  }
  // Measured from the buffer because snprintf returns the uncut length.
  return static_cast<int>(std::strlen(buf));
}

char* remove__leading_spaces(char* text) {
  if (!text) return nullptr;
  size_t skip = 0;
  while (text[skip] == ' ') ++skip;
  // The ranges overlap, hence memmove; the extra byte carries the terminator.
  if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return text;
}

char* remove_trailing_zeros(char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  while (n >= 2 && text[n - 1] == '0' && text[n - 2] == '0') text[--n] = '\0';
  return text;
}

}  // namespace qv
