// Toolbox helpers of the run-time: lists, sorting, bounded string copies,
// case-insensitive comparison, white-space scanning, integer rounding and the
// platform code.
//
// Text functions work on ASCII only and never depend on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv {

// ---- platform -------------------------------------------------------------------

// Platform codes of GetCurrentPlatform. The drivers test for code 3, the
// platform family whose kernel driver keeps bridge handles open over a
// clean-up; this platform answers 3.
inline constexpr int kPlatformLegacy16 = 1;
inline constexpr int kPlatformLegacy32 = 2;
inline constexpr int kPlatformCurrent = 3;
int GetCurrentPlatform();

// ---- rounding -------------------------------------------------------------------

// Nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3). Values beyond
// the 32-bit range saturate; NaN gives 0.
int RoundRealToNearestInteger(double x);

// ---- strings --------------------------------------------------------------------

// Copies at most dest_buffer_size - 1 characters of source and a terminator
// into dest (dest_buffer_size is the size of dest in bytes). Nothing is
// written when dest is null or the size is 0 or less; a null source gives an
// empty text. Returns dest.
char* StringCopyMax(char* dest, const char* source, long long dest_buffer_size);

// Case-insensitive comparison (ASCII): < 0, 0, > 0 like strcmp. A null text
// sorts before any other text; two null texts are equal.
int StrICmp(const char* s1, const char* s2);
// The same over at most n characters.
int StrNICmp(const char* s1, const char* s2, size_t n);

// In-place case conversion (ASCII letters only); a null text is left alone.
void StringUpperCase(char* s);
void StringLowerCase(char* s);

// White space: blank, tab, LF, CR, VT, FF.
// Pointer to the first non-white character (the terminator when all are white).
const char* SkipWhiteSpace(const char* s);
char* SkipWhiteSpace(char* s);
// Pointer to the first white character (or the terminator).
const char* SkipNonWhiteSpace(const char* s);
char* SkipNonWhiteSpace(char* s);

// Writes text (without terminator) to an open stream.
// 0 on success, kToolboxErrNullArg for a null argument, kToolboxErrWrite when
// the stream refuses the bytes.
inline constexpr int kToolboxErrNullArg = -1;
inline constexpr int kToolboxErrWrite = -2;
int WriteStringToFile(std::FILE* file, const char* text);

// ---- sorting --------------------------------------------------------------------

// Comparison: < 0 when a sorts before b, 0 when equal, > 0 otherwise.
using CompareFunction = int (*)(const void* a, const void* b);

// Stable in-place insertion sort of number_of_elements items of element_size
// bytes. Nothing happens for a null array or function, or fewer than two items.
void InsertionSort(void* array, size_t number_of_elements, size_t element_size,
                   CompareFunction compare);

// Ready-made comparisons for InsertionSort.
int IntCompare(const void* a, const void* b);       // int
int ShortCompare(const void* a, const void* b);     // int16_t
int UnsignedCompare(const void* a, const void* b);  // unsigned int
int DoubleCompare(const void* a, const void* b);    // double
int CStringCompare(const void* a, const void* b);   // const char* items, strcmp order
int CStringICompare(const void* a, const void* b);  // const char* items, StrICmp order

// ---- lists ----------------------------------------------------------------------
// A list holds items of one fixed size, copied in and out by value. Positions
// count from 1; kFrontOfList and kEndOfList name the two ends.

struct ListRec;
using ListType = ListRec*;

inline constexpr long kEndOfList = 0;
inline constexpr long kFrontOfList = -1;

// A new empty list of items of item_size bytes (above 0), or null.
ListType ListCreate(size_t item_size);
// Releases the list and its items; a null list is ignored.
void ListDispose(ListType list);
// Number of items (0 for a null list).
size_t ListNumItems(ListType list);
// Item size given at creation (0 for a null list).
size_t ListGetItemSize(ListType list);
// Makes room for at least n items without changing the contents. 1 or 0.
int ListPreAllocate(ListType list, size_t n);

// The functions below return 1 on success, 0 on failure (null list or item,
// position outside 1..count, or for insertion outside 1..count+1).

// Inserts a copy of *item so that it becomes the item at position (kEndOfList
// appends, kFrontOfList puts it first).
int ListInsertItem(ListType list, const void* item, long position);
// Copies the item at position into *item (kEndOfList: the last, kFrontOfList:
// the first).
int ListGetItem(ListType list, void* item, long position);
// Replaces the item at position by a copy of *item.
int ListReplaceItem(ListType list, const void* item, long position);
// Removes the item at position; when item is not null the removed item is
// copied there first.
int ListRemoveItem(ListType list, void* item, long position);
// Removes all items (the allocation is kept).
void ListClear(ListType list);
// Pointer to the item at position, valid until the list changes; null on
// failure.
void* ListGetPtrToItem(ListType list, long position);
// Position (from 1) of the first item from start_position on that compares
// equal to *item (with compare, or byte for byte when compare is null);
// 0 when there is none.
long ListFindItem(ListType list, const void* item, long start_position, CompareFunction compare);
// Sorts the items (stable).
void ListSortItems(ListType list, CompareFunction compare);

}  // namespace qv
