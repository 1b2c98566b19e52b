// Module lines of a setup text: "#MP<n>,..." lines carry the parameters of
// module n. Shared by the programs that read setup texts and the loader.
#pragma once

#include <cstddef>

namespace qv {

// The number of distinct module numbers named by the lines of text that
// contain "#MP" followed by a decimal number, each number limited to 0..3
// (0 to 4). The text is zero-separated lines ended by an empty line; only
// the first size bytes are looked at.
int count_setup_modules(const char* text, size_t size);
// The same for a text known to end with an empty line.
int count_setup_modules(const char* text);

// Calls fn(number) for every "#MP<number>" line of the first size bytes of
// text (the number as written, saturated to the int range). Used by the
// counters above and by readers with other limits.
template <typename Fn>
void for_each_setup_module(const char* text, size_t size, Fn fn);

// The number behind "#MP" in one line, if there is one.
bool setup_module_number(const char* line, size_t length, int* number);

template <typename Fn>
void for_each_setup_module(const char* text, size_t size, Fn fn) {
  if (!text) return;
  size_t pos = 0;
  while (pos < size && text[pos] != '\0') {
    size_t end = pos;
    while (end < size && text[end] != '\0') ++end;
    int n = 0;
    if (setup_module_number(text + pos, end - pos, &n)) fn(n);
    pos = end + 1;
  }
}

}  // namespace qv
