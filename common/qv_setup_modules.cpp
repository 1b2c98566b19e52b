// Module lines of setup texts (see qv_setup_modules.h).
#include "common/qv_setup_modules.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "common/limits.h"

namespace qv {

bool setup_module_number(const char* line, size_t length, int* number) {
  const std::string_view l(line, length);
  const size_t at = l.find("#MP");
  if (at == std::string_view::npos) return false;
  size_t i = at + 3;
  // As a "%d" scan: blanks, an optional sign, digits.
  while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
  bool negative = false;
  if (i < l.size() && (l[i] == '+' || l[i] == '-')) negative = l[i++] == '-';
  if (i >= l.size() || l[i] < '0' || l[i] > '9') return false;
  long long v = 0;
  for (; i < l.size() && l[i] >= '0' && l[i] <= '9'; ++i)
    if (v < INT_MAX) v = v * 10 + (l[i] - '0');
  if (v > INT_MAX) v = INT_MAX;
  *number = static_cast<int>(negative ? -v : v);
  return true;
}

int count_setup_modules(const char* text, size_t size) {
  bool marked[4] = {};
  for_each_setup_module(text, size, [&](int n) { marked[lim(n, 0, 3)] = true; });
  int count = 0;
  for (bool m : marked) count += m ? 1 : 0;
  return count;
}

int count_setup_modules(const char* text) {
  if (!text) return 0;
  // Up to the empty line (two zero bytes in a row).
  size_t size = 0;
  while (text[size] != '\0') size += std::strlen(text + size) + 1;
  return count_setup_modules(text, size);
}

}  // namespace qv
