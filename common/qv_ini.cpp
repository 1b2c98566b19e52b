// Sectioned settings files: the reader and the line writer.
#include "common/qv_ini.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "common/qv_file.h"

namespace qv {

namespace {

constexpr char kCtrlZ = 0x1A;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ASCII-only case conversion: settings files are read the same whatever the
// locale of the desktop.
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void upper_case(char* s) {
  for (; *s; ++s) *s = upper(*s);
}

const char* skip_white(const char* p) {
  while (*p && is_white(*p)) ++p;
  return p;
}
const char* skip_non_white(const char* p) {
  while (*p && !is_white(*p)) ++p;
  return p;
}

// The key of a key line: the characters up to the first blank, tab or '='.
std::string line_key(const char* line) {
  const char* e = line;
  while (*e && !is_blank(*e) && *e != '=') ++e;
  return std::string(line, e);
}

struct Word {
  const char* begin;
  const char* end;
};

// The value word of a key line: the first blank-delimited word after the
// first '='. False when the line has no '=' or no word after it.
bool value_word(const char* line, Word* w) {
  const char* eq = std::strchr(line, '=');
  if (!eq) return false;
  const char* b = skip_white(eq + 1);
  const char* e = skip_non_white(b);
  if (b == e) return false;
  *w = {b, e};
  return true;
}

// The end of an S value: its first word is taken whole, then the text runs
// to the next ';' or the line end; trailing blanks are not part of it.
const char* text_value_end(const Word& w) {
  const char* e = w.end;
  while (*e && *e != ';') ++e;
  while (e > w.begin && is_blank(e[-1])) --e;
  return e;
}

bool has_hex_mark(const Word& w) {
  for (const char* p = w.begin; p < w.end; ++p)
    if (*p == 'x' || *p == 'X' || *p == 'h' || *p == 'H') return true;
  return false;
}

// Integer value of a word: hexadecimal ("0x1F", "1Fh") when the word holds a
// hex mark anywhere, else decimal; the number ends at the first character
// that does not belong to it. Saturates at the 64-bit range. False when no
// digit is there.
bool parse_integer(const Word& w, long long* out) {
  std::string s(w.begin, w.end);
  const char* p = s.c_str();
  char* end = nullptr;
  if (has_hex_mark(w)) {
    bool neg = (*p == '-');
    if (*p == '-' || *p == '+') ++p;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 16);
    if (end == p) return false;
    if (errno == ERANGE) v = ULLONG_MAX;
    const unsigned long long lim = neg ? (1ULL << 63) : (unsigned long long)LLONG_MAX;
    if (v > lim) v = lim;
    *out = neg ? (v == (1ULL << 63) ? LLONG_MIN : -(long long)v) : (long long)v;
    return true;
  }
  long long v = std::strtoll(p, &end, 10);
  if (end == p) return false;
  *out = v;  // strtoll saturates on overflow
  return true;
}

// Real value of a word, locale-independent; a leading '+' is accepted.
bool parse_real(const Word& w, double* out) {
  const char* b = w.begin;
  if (b < w.end && *b == '+') ++b;
  double v = 0.0;
  auto r = std::from_chars(b, w.end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest representable.
    // A huge exponent saturates, a tiny one becomes zero.
    bool neg = (b < w.end && *b == '-');
    const char* e = b;
    while (e < w.end && *e != 'e' && *e != 'E') ++e;
    bool tiny = (e + 1 < w.end && e[1] == '-');
    v = tiny ? 0.0 : (neg ? -DBL_MAX : DBL_MAX);
  } else if (r.ec != std::errc()) {
    return false;
  }
  *out = v;
  return true;
}

int saturate_int(long long v) {
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return int(v);
}

size_t needed_size(char type) {
  switch (type) {
    case 'B': case 'I': case 'U': return sizeof(int);
    case 'L': return sizeof(long);
    case 'C': return 1;
    case 'D': return sizeof(double);
    case 'F': return sizeof(float);
    case 'S': return 1;
    default: return 0;
  }
}

// Converts the value word of a key line by the type letter into val.
// False when the value does not convert (val untouched).
bool convert_value(const Word& w, char type, void* val, size_t val_size) {
  switch (type) {
    case 'B': case 'I': {
      long long v;
      if (!parse_integer(w, &v)) return false;
      int iv;
      if (has_hex_mark(w) && v > INT_MAX && v <= (long long)UINT_MAX)
        iv = int(uint32_t(v));  // a 32-bit pattern such as 0xFFFFFFFF
      else
        iv = saturate_int(v);
      std::memcpy(val, &iv, sizeof iv);
      return true;
    }
    case 'U': {
      long long v;
      if (!parse_integer(w, &v)) return false;
      uint32_t uv;
      if (v < INT_MIN) uv = uint32_t(INT_MIN);
      else if (v > (long long)UINT_MAX) uv = UINT_MAX;
      else uv = uint32_t(v);  // "-1" gives the pattern 0xFFFFFFFF
      std::memcpy(val, &uv, sizeof uv);
      return true;
    }
    case 'L': {
      long long v;
      if (!parse_integer(w, &v)) return false;
      long lv = (v < LONG_MIN) ? LONG_MIN : (v > LONG_MAX) ? LONG_MAX : long(v);
      std::memcpy(val, &lv, sizeof lv);
      return true;
    }
    case 'C': {
      char c = upper(*w.begin);
      std::memcpy(val, &c, 1);
      return true;
    }
    case 'D': {
      double d;
      if (!parse_real(w, &d)) return false;
      std::memcpy(val, &d, sizeof d);
      return true;
    }
    case 'F': {
      double d;
      if (!parse_real(w, &d)) return false;
      float f;
      if (d != d) f = float(d);
      else if (d > FLT_MAX) f = FLT_MAX;
      else if (d < -FLT_MAX) f = -FLT_MAX;
      else f = float(d);
      std::memcpy(val, &f, sizeof f);
      return true;
    }
    case 'S': {
      const char* e = text_value_end(w);
      size_t n = size_t(e - w.begin);
      if (n > val_size - 1) n = val_size - 1;
      char* dst = static_cast<char*>(val);
      std::memmove(dst, w.begin, n);
      dst[n] = '\0';
      return true;
    }
    default:
      return true;  // other letters: nothing stored, the key counts as found
  }
}

bool valid_key_index(const _ParSet* set, int pid) {
  return set && set->par && pid >= 0 && pid < set->no;
}

// Formats the new value of a key line by the type letter.
void append_value(std::string& out, const void* v, char type) {
  char buf[64];
  int n = 0;
  switch (type) {
    case 'B': case 'I': {
      int x;
      std::memcpy(&x, v, sizeof x);
      n = std::snprintf(buf, sizeof buf, "%d", x);
      break;
    }
    case 'U': {
      unsigned int x;
      std::memcpy(&x, v, sizeof x);
      n = std::snprintf(buf, sizeof buf, "%u", x);
      break;
    }
    case 'L': {
      long x;
      std::memcpy(&x, v, sizeof x);
      n = std::snprintf(buf, sizeof buf, "%ld", x);
      break;
    }
    case 'X': {
      long x;
      std::memcpy(&x, v, sizeof x);
      n = std::snprintf(buf, sizeof buf, "0x%lx", (unsigned long)x);
      break;
    }
    case 'C': {
      char c;
      std::memcpy(&c, v, 1);
      if (c != '\0' && c != '\n' && c != '\r' && c != kCtrlZ) out.push_back(c);
      return;
    }
    case 'D': case 'F': {
      double d;
      if (type == 'D') {
        std::memcpy(&d, v, sizeof d);
      } else {
        float f;
        std::memcpy(&f, v, sizeof f);
        d = f;
      }
      // "%.16g" without regard to the locale.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 16);
      n = (r.ec == std::errc()) ? int(r.ptr - buf) : 0;
      break;
    }
    case 'S': {
      // A line end inside the text would break the file into further lines.
      const char* s = static_cast<const char*>(v);
      size_t len = std::strcspn(s, "\r\n\x1A");
      out.append(s, len);
      return;
    }
    default:
      return;
  }
  if (n > 0) out.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

bool write_text(FILE* f, const std::string& s) {
  if (!f) return false;
  if (s.empty()) return true;
  return std::fwrite(s.data(), 1, s.size(), f) == s.size();
}

}  // namespace

int read_string(FILE* file, char* s, int size) {
  if (!file || !s || size < 0) return 0;
  int n = 0;
  for (;;) {
    int c = std::fgetc(file);
    if (c == EOF) {
      s[n] = '\0';
      return n == 0 ? 0 : n + 1;
    }
    if (c == '\n' || c == kCtrlZ) {
      s[n] = '\0';
      return n + 1;
    }
    if (c == '\r') {
      // CR is the first half of CR LF; a CR alone still ends the line, and
      // the character after it stays for the next line.
      int next = std::fgetc(file);
      if (next != '\n' && next != EOF) std::ungetc(next, file);
      s[n] = '\0';
      return n + 1;
    }
    if (n == size) {
      s[n] = '\0';
      return -4;
    }
    s[n++] = char(c);
  }
}

char* remove_leading_spaces(char* s) {
  if (!s) return s;
  while (*s == ' ' || *s == '\t' || *s == kCtrlZ) ++s;
  return s;
}

const char* remove_leading_spaces(const char* s) {
  return remove_leading_spaces(const_cast<char*>(s));
}

int create_parset(_ParSet* parset, int no, const char* const* parset_name) {
  if (!parset) return -1;
  parset->no = 0;
  parset->par = nullptr;
  if (no < 0) return -1;
  if (no == 0) return 0;
  auto* keys = static_cast<_ParKey*>(std::calloc(size_t(no), sizeof(_ParKey)));
  if (!keys) return -1;
  for (int i = 0; i < no; ++i) {
    keys[i].id = i;
    const char* name = parset_name ? parset_name[i] : nullptr;
    if (name) {
      size_t len = std::strlen(name);
      if (len > kIniKeyNameSize - 1) len = kIniKeyNameSize - 1;
      std::memcpy(keys[i].name, name, len);
      keys[i].name[len] = '\0';
    }
  }
  parset->par = keys;
  parset->no = no;
  return 0;
}

void free_parset(_ParSet* parset) {
  if (!parset) return;
  std::free(parset->par);
  parset->par = nullptr;
  parset->no = 0;
}

long get_section_pos(FILE* cfile, const _ParSet* set) {
  if (!cfile || !set || !set->name) return -1;
  if (std::fseek(cfile, 0, SEEK_SET) != 0) return -1;
  char line[kIniMaxLine + 1];
  for (;;) {
    int r = read_string(cfile, line, kIniMaxLine);
    if (r == 0) return -1;  // end of the file: no such section
    if (r < 0) return r;    // an over-long line: the file is damaged
    char* p = remove_leading_spaces(line);
    if (*p != '[') continue;
    upper_case(p);
    if (std::strstr(p, set->name)) return std::ftell(cfile);
  }
}

int get_parameter(FILE* cfile, const _ParSet* set, long start_pos, int pid,
                  void* val, char type, size_t val_size) {
  if (!cfile || !valid_key_index(set, pid) || start_pos < 0) return 0;
  if (!val || val_size < needed_size(type)) return 0;
  if (std::fseek(cfile, start_pos, SEEK_SET) != 0) return 0;
  const char* wanted = set->par[pid].name;
  char line[kIniMaxLine + 1];
  for (;;) {
    int r = read_string(cfile, line, kIniMaxLine);
    if (r == 0) return 0;
    if (r < 0) return r;
    const char* p = remove_leading_spaces(line);
    if (*p == '[') return 0;  // the next section begins
    if (*p == ';' || *p == '\0') continue;
    std::string key = line_key(p);
    for (char& c : key) c = upper(c);
    if (key != wanted) continue;
    Word w;
    if (!value_word(p, &w)) continue;  // no value: the line does not count
    return convert_value(w, type, val, val_size) ? 1 : 0;
  }
}

int get_parameter(FILE* cfile, const _ParSet* set, long start_pos, int pid,
                  _ParVal* val, char type) {
  if (!val) return 0;
  if (type == 'S') return get_parameter(cfile, set, start_pos, pid, val->text, type, sizeof val->text);
  return get_parameter(cfile, set, start_pos, pid, static_cast<void*>(val), type, sizeof *val);
}

int check_if_valid(const char* fname, const char* identifier) {
  if (!fname) return -1;
  FILE* f = fopen_regular(fname, "rb");  // never waits on a FIFO; a folder is no file
  if (!f) return -1;
  int result = -2;
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    result = -1;
  } else {
    char line[kIniMaxLine + 1];
    for (;;) {
      int r = read_string(f, line, kIniMaxLine);
      if (r == 0) break;  // no non-empty line: -2
      if (r < 0) {
        result = r;
        break;
      }
      if (r == 1) continue;
      upper_case(line);
      result = (identifier && std::strstr(line, identifier)) ? 0 : -2;
      break;
    }
  }
  std::fclose(f);
  return result;
}

int WriteModifiedParToFile(FILE* sfile, const _ParSet* set, long start_pos,
                           int pid, const void* newVal, char type,
                           char* dest_str, size_t dest_size, FILE* dfile,
                           int with_comments) {
  if (!valid_key_index(set, pid)) return -1;
  if (dest_str && dest_size > 0) dest_str[0] = '\0';

  std::string key = set->par[pid].name;
  for (char& c : key) c = lower(c);
  std::string out = key + " = ";
  if (newVal) append_value(out, newVal, type);

  // The old line of the key: keep what followed its value.
  bool search = with_comments && start_pos >= 0 && sfile;
  bool found = false;
  bool overlong = false;
  char line[kIniMaxLine + 1];
  if (search && std::fseek(sfile, start_pos, SEEK_SET) == 0) {
    for (;;) {
      int r = read_string(sfile, line, kIniMaxLine);
      if (r == 0) break;
      if (r < 0) {
        overlong = true;
        break;
      }
      const char* p = remove_leading_spaces(line);
      if (*p == '[') break;
      if (*p == ';' || *p == '\0') continue;
      std::string k = line_key(p);
      for (char& c : k) c = lower(c);
      if (k != key) continue;
      const char* eq = std::strchr(p, '=');
      if (!eq) continue;
      Word w;
      if (value_word(p, &w)) {
        // For a text value the old value runs to its ';' (as the reader
        // takes it), so none of the old text is carried behind the new one.
        out += (type == 'S') ? text_value_end(w) : w.end;
      }
      found = true;
      break;
    }
  }
  out += '\n';

  if (dest_str && dest_size > 0) {
    size_t n = out.size() < dest_size - 1 ? out.size() : dest_size - 1;
    std::memcpy(dest_str, out.data(), n);
    dest_str[n] = '\0';
  }
  if (!write_text(dfile, out)) return kIniWriteError;
  if (!with_comments) return 0;
  if (overlong) return -4;
  if (!found) return 0;

  // The comment lines directly below the old line go along with it.
  for (;;) {
    int r = read_string(sfile, line, kIniMaxLine);
    if (r <= 0) return -4;
    const char* p = skip_white(line);
    if (*p != ';') return r;
    std::string comment(line, size_t(r - 1));
    comment += '\n';
    if (!write_text(dfile, comment)) return kIniWriteError;
  }
}

bool IniReader::key(FILE* f, const _ParSet* set, long pos, int pid, void* out, char type,
                    size_t size) {
  const int r = get_parameter(f, set, pos, pid, out, type, size);
  if (r < 0) damaged = true;
  return r == 1;
}

long IniReader::section(FILE* f, const _ParSet* set) {
  const long pos = get_section_pos(f, set);
  if (pos == -4) damaged = true;
  return pos < 0 ? -1 : pos;
}

}  // namespace qv
