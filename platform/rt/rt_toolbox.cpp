/*
 * Implements small helpers for rounding, ASCII text, sorting and lists of fixed-size items. A list
 * keeps its items back to back in one byte vector, and its count must always match the bytes in
 * use. Positions from callers pass through one resolver for reading, replacing, removing and
 * searching, while insertion resolves its own because it may also address the place after the last
 * item. Sorting a list runs the general insertion sort directly on those bytes. Nothing here
 * locks, so threads that share a list must arrange their own exclusion.
 */
#include "platform/rt/rt_toolbox.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace qv {

int GetCurrentPlatform() { return kPlatformCurrent; }

int RoundRealToNearestInteger(double x) {
  // Only NaN differs from itself. It has to be caught here because it would pass both range tests
  // and reach the cast, which is undefined for it.
  if (x != x) return 0;
  const double r = std::round(x);  // halves away from zero
  // The limits are tested on the rounded value, before the cast: 2147483646.5 rounds to 2147483647
  // and returns INT32_MAX.
  if (r <= -2147483648.0) return INT32_MIN;
  if (r >= 2147483647.0) return INT32_MAX;
  return static_cast<int>(r);
}

// ---- strings --------------------------------------------------------------------

namespace {

inline unsigned char lower_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

inline bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

char* StringCopyMax(char* dest, const char* source, long long dest_buffer_size) {
  // The size is tested while still signed; a negative one cast to size_t would become a huge room.
  if (!dest || dest_buffer_size <= 0) return dest;
  if (!source) {
    dest[0] = '\0';
    return dest;
  }
  // One byte is kept for the terminator: size 4 with "abcdef" gives room 3 and the text "abc".
  const size_t room = static_cast<size_t>(dest_buffer_size) - 1;
  size_t n = 0;
  while (n < room && source[n] != '\0') ++n;
  // memmove: a caller may cut a text in place.
  std::memmove(dest, source, n);
  dest[n] = '\0';
  return dest;
}

int StrNICmp(const char* s1, const char* s2, size_t n) {
  // With at least one null, equal pointers mean both are null. Otherwise the null side sorts
  // first.
  if (!s1 || !s2) {
    if (s1 == s2) return 0;
    return s1 ? 1 : -1;
  }
  for (size_t i = 0; i < n; ++i) {
    // Bytes are compared as unsigned, so those above 127 sort after all ASCII characters whatever
    // the sign of char.
    const unsigned char a = lower_ascii(static_cast<unsigned char>(s1[i]));
    const unsigned char b = lower_ascii(static_cast<unsigned char>(s2[i]));
    if (a != b) return a < b ? -1 : 1;
    // Both bytes are equal here, so one test covers the end of both texts. StrICmp relies on it,
    // since its limit of SIZE_MAX never stops the loop. A shorter text has already lost above, its
    // terminator being the smaller byte.
    if (a == '\0') return 0;
  }
  return 0;
}

int StrICmp(const char* s1, const char* s2) { return StrNICmp(s1, s2, SIZE_MAX); }

void StringUpperCase(char* s) {
  if (!s) return;
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}

void StringLowerCase(char* s) {
  if (!s) return;
  for (; *s; ++s)
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

const char* SkipWhiteSpace(const char* s) {
  if (!s) return s;
  while (*s && is_white(*s)) ++s;
  return s;
}
char* SkipWhiteSpace(char* s) {
  return const_cast<char*>(SkipWhiteSpace(static_cast<const char*>(s)));
}

const char* SkipNonWhiteSpace(const char* s) {
  if (!s) return s;
  while (*s && !is_white(*s)) ++s;
  return s;
}
char* SkipNonWhiteSpace(char* s) {
  return const_cast<char*>(SkipNonWhiteSpace(static_cast<const char*>(s)));
}

int WriteStringToFile(std::FILE* file, const char* text) {
  if (!file || !text) return kToolboxErrNullArg;
  const size_t n = std::strlen(text);
  if (n == 0) return 0;
  // A full count means the stream took the bytes. They may still be in its buffer, so a disk error
  // can show up only at a later flush or close.
  if (std::fwrite(text, 1, n, file) != n) return kToolboxErrWrite;
  return 0;
}

// ---- sorting --------------------------------------------------------------------

void InsertionSort(void* array, size_t number_of_elements, size_t element_size,
                   CompareFunction compare) {
  if (!array || !compare || element_size == 0 || number_of_elements < 2) return;
  auto* base = static_cast<unsigned char*>(array);
  std::vector<unsigned char> key(element_size);
  // Items before i are already sorted. Item i is lifted into key, larger items move up one place
  // and key drops into the gap: 3 1 2 becomes 1 3 2, then 1 2 3. The work grows with the square of
  // the count for badly ordered input.
  for (size_t i = 1; i < number_of_elements; ++i) {
    std::memcpy(key.data(), base + i * element_size, element_size);
    size_t j = i;
    // Strictly greater only: equal items keep their order.
    while (j > 0 && compare(base + (j - 1) * element_size, key.data()) > 0) {
      std::memcpy(base + j * element_size, base + (j - 1) * element_size, element_size);
      --j;
    }
    if (j != i) std::memcpy(base + j * element_size, key.data(), element_size);
  }
}

namespace {
template <class T>
int compare_values(const void* a, const void* b) {
  T x, y;
  // Copied out rather than read through a cast pointer, because the item bytes need not be aligned
  // for T.
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  // Comparing avoids the overflow that a subtraction could cause, for example with INT_MIN and 1.
  return (x < y) ? -1 : (y < x) ? 1 : 0;
}
}  // namespace

int IntCompare(const void* a, const void* b) { return compare_values<int>(a, b); }
int ShortCompare(const void* a, const void* b) { return compare_values<int16_t>(a, b); }
int UnsignedCompare(const void* a, const void* b) { return compare_values<unsigned>(a, b); }
int DoubleCompare(const void* a, const void* b) { return compare_values<double>(a, b); }

int CStringCompare(const void* a, const void* b) {
  const char* x;
  const char* y;
  // The items are pointers to text, so a and b point to pointers, which are loaded first.
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  if (!x || !y) return (x == y) ? 0 : (x ? 1 : -1);
  return std::strcmp(x, y);
}

int CStringICompare(const void* a, const void* b) {
  const char* x;
  const char* y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return StrICmp(x, y);
}

// ---- lists ----------------------------------------------------------------------

struct ListRec {
  size_t item_size = 0;
  size_t count = 0;
  std::vector<unsigned char> data;  // count * item_size bytes in use
};

namespace {

// Resolves a position for access (1..count); 0 when it is outside.
size_t access_index(const ListRec* l, long position) {
  // Must come first: in an empty list kEndOfList would give 0 anyway, but kFrontOfList would give
  // 1, an item that does not exist.
  if (l->count == 0) return 0;
  if (position == kEndOfList) return l->count;
  if (position == kFrontOfList) return 1;
  // With three items, position 3 gives 3, while 4 and -2 give 0. The sign is tested before the
  // cast, which would turn a negative position into a large one.
  if (position < 1 || static_cast<size_t>(position) > l->count) return 0;
  return static_cast<size_t>(position);
}

unsigned char* item_at(ListRec* l, size_t index1) {
  // Takes a resolved index from 1: with items of 8 bytes, index 3 starts at byte 16. Index 0 must
  // never reach this line.
  return l->data.data() + (index1 - 1) * l->item_size;
}

}  // namespace

ListType ListCreate(size_t item_size) {
  if (item_size == 0) return nullptr;
  auto* l = new (std::nothrow) ListRec;
  if (!l) return nullptr;
  l->item_size = item_size;
  return l;
}

void ListDispose(ListType list) { delete list; }

size_t ListNumItems(ListType list) { return list ? list->count : 0; }

size_t ListGetItemSize(ListType list) { return list ? list->item_size : 0; }

int ListPreAllocate(ListType list, size_t n) {
  if (!list) return 0;
  // Dividing keeps the product below from wrapping round to a small reservation. The divisor is
  // not zero because ListCreate refuses that size.
  if (n > SIZE_MAX / list->item_size) return 0;
  try {
    list->data.reserve(n * list->item_size);
  } catch (...) {
    return 0;
  }
  return 1;
}

int ListInsertItem(ListType list, const void* item, long position) {
  if (!list || !item) return 0;
  size_t index1;  // where the item will stand
  if (position == kEndOfList)
    index1 = list->count + 1;
  else if (position == kFrontOfList)
    index1 = 1;
  else if (position >= 1 && static_cast<size_t>(position) <= list->count + 1)
    index1 = static_cast<size_t>(position);
  else
    return 0;
  try {
    const auto* src = static_cast<const unsigned char*>(item);
    // Copy first: the item may live inside the list itself.
    std::vector<unsigned char> copy(src, src + list->item_size);
    // For an append this is the end of the data: two items of 4 bytes and index1 3 give offset 8.
    const auto at =
        list->data.begin() + static_cast<std::ptrdiff_t>((index1 - 1) * list->item_size);
    list->data.insert(at, copy.begin(), copy.end());
  } catch (...) {
    return 0;
  }
  // Reached only when the insertion did not throw, so count stays in step with data.
  ++list->count;
  return 1;
}

int ListGetItem(ListType list, void* item, long position) {
  if (!list || !item) return 0;
  const size_t i = access_index(list, position);
  if (i == 0) return 0;
  // memmove, because the caller's item may be a pointer into this same list.
  std::memmove(item, item_at(list, i), list->item_size);
  return 1;
}

int ListReplaceItem(ListType list, const void* item, long position) {
  if (!list || !item) return 0;
  const size_t i = access_index(list, position);
  if (i == 0) return 0;
  std::memmove(item_at(list, i), item, list->item_size);
  return 1;
}

int ListRemoveItem(ListType list, void* item, long position) {
  if (!list) return 0;
  const size_t i = access_index(list, position);
  if (i == 0) return 0;
  // The item must be copied out before the erase, which moves the following items over it.
  if (item) std::memcpy(item, item_at(list, i), list->item_size);
  const auto at = list->data.begin() + static_cast<std::ptrdiff_t>((i - 1) * list->item_size);
  list->data.erase(at, at + static_cast<std::ptrdiff_t>(list->item_size));
  --list->count;
  return 1;
}

void ListClear(ListType list) {
  if (!list) return;
  list->data.clear();
  list->count = 0;
}

void* ListGetPtrToItem(ListType list, long position) {
  if (!list) return nullptr;
  const size_t i = access_index(list, position);
  return i ? item_at(list, i) : nullptr;
}

long ListFindItem(ListType list, const void* item, long start_position, CompareFunction compare) {
  if (!list || !item || list->count == 0) return 0;
  // kEndOfList looks at the last item only; kFrontOfList searches the whole list. To find further
  // matches, start again at the result plus 1: in 5 7 5, a search for 5 gives 1, from 2 gives 3,
  // and from 4 gives 0.
  size_t start = access_index(list, start_position);
  if (start == 0) return 0;
  for (size_t i = start; i <= list->count; ++i) {
    const unsigned char* p = item_at(list, i);
    // compare receives the list item first and the searched item second. Without it all bytes
    // count, including any padding inside a struct.
    const bool equal = compare ? compare(p, item) == 0 : std::memcmp(p, item, list->item_size) == 0;
    if (equal) return static_cast<long>(i);
  }
  return 0;
}

void ListSortItems(ListType list, CompareFunction compare) {
  if (!list) return;
  // An empty list or a null compare is turned away inside InsertionSort.
  InsertionSort(list->data.data(), list->count, list->item_size, compare);
}

}  // namespace qv
