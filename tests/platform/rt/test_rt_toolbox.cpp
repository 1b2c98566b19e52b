// Toolbox helpers: strings, sorting, lists, integer rounding, platform code.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/rt/rt_toolbox.h"

namespace {

TEST(Toolbox, RoundRealToNearestIntegerHalvesAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 to it rounds up to 1.0, so
  // rounding by floor(x + 0.5) would give 1 here instead of 0. The values beyond the int range
  // must clamp, because converting such a double to int directly is undefined.
  const struct {
    double x;
    int want;
  } cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {0.5, 1},
      {-0.5, -1},
      {2.4999999, 2},
      {-2.4999999, -2},
      {1.5, 2},
      {0.0, 0},
      {-0.0, 0},
      {7.0, 7},
      {0.49999999999999994, 0},
      {3e9, INT_MAX},
      {-3e9, INT_MIN},
      {nan, 0},  // saturating, NaN gives 0
      {2147483647.4, INT_MAX},
      {-2147483648.4, INT_MIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qv::RoundRealToNearestInteger(c.x), c.want) << "x = " << c.x;
}

TEST(Toolbox, PlatformCode) { EXPECT_EQ(qv::GetCurrentPlatform(), qv::kPlatformCurrent); }

TEST(Toolbox, StringCopyMaxCutsToTheBuffer) {
  // The size counts the terminator: size 4 keeps three characters of "abcdef", and size 1 leaves
  // room for the terminator alone. A null source acts as an empty string.
  const struct {
    const char* src;
    long long size;
    const char* want;
  } cases[] = {
      {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"ab", 4, "ab"}, {"abc", 1, ""}, {nullptr, 4, ""},
  };
  for (const auto& c : cases) {
    char buf[8];
    // The fill makes an overrun visible: buf[size] must still be 'Z' afterwards. The buffer is
    // larger than the biggest size in the table, so that index is always inside it.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(qv::StringCopyMax(buf, c.src, c.size), buf);
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(buf[c.size], 'Z') << "wrote past the given size";
  }
  char untouched[4] = {'Q', 'Q', 'Q', 0};
  // With a size of zero or less there is no room even for a terminator, so not one byte may
  // change.
  qv::StringCopyMax(untouched, "abc", 0);
  qv::StringCopyMax(untouched, "abc", -5);
  EXPECT_STREQ(untouched, "QQQ");
  EXPECT_EQ(qv::StringCopyMax(nullptr, "abc", 4), nullptr);
}

TEST(Toolbox, CaseInsensitiveComparison) {
  // Null sorts below every string, the empty one included, and two nulls are equal.
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"Setup FILE", "setup file", 0},
      {"abc", "abd", -1},
      {"ABD", "abc", 1},
      {"ab", "abc", -1},
      {"", "", 0},
      {nullptr, nullptr, 0},
      {nullptr, "", -1},
      {"a", nullptr, 1},
      {"[", "a",
       -1},  // '[' sorts below 'a' (compared lower-cased), not between 'Z' and 'a' upper-cased
  };
  // Only the sign of a comparison result is checked, so any positive or negative number will do.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null"));
    EXPECT_EQ(sign(qv::StrICmp(c.a, c.b)), c.sign);
  }
  // The first four letters agree without regard to case; the fifth pair, 'n' and 'x', differs.
  EXPECT_EQ(qv::StrNICmp("FILEname", "filexxx", 4), 0);
  EXPECT_NE(qv::StrNICmp("FILEname", "filexxx", 5), 0);
  EXPECT_EQ(qv::StrNICmp("ab", "AB", 10), 0);  // stops at the terminator
  EXPECT_EQ(qv::StrNICmp("x", "y", 0), 0);
}

TEST(Toolbox, CaseConversionAndWhiteSpace) {
  // The two escaped bytes are one UTF-8 character. The z after them is no hexadecimal digit, so it
  // ends the escape and is converted as an ordinary letter.
  char text[] = "Mixed Case 123 \xC3\xA4z";
  qv::StringUpperCase(text);
  EXPECT_STREQ(text, "MIXED CASE 123 \xC3\xA4Z");  // bytes above 0x7F untouched
  qv::StringLowerCase(text);
  EXPECT_STREQ(text, "mixed case 123 \xC3\xA4z");
  qv::StringUpperCase(nullptr);
  qv::StringLowerCase(nullptr);

  const char* s = " \t\r\n key = value";
  EXPECT_STREQ(qv::SkipWhiteSpace(s), "key = value");
  EXPECT_STREQ(qv::SkipNonWhiteSpace(qv::SkipWhiteSpace(s)), " = value");
  EXPECT_STREQ(qv::SkipWhiteSpace("   "), "");
  EXPECT_STREQ(qv::SkipNonWhiteSpace("word"), "");
  // A char* argument gives a char* back, so the caller can write through the result into its own
  // text.
  char mutable_text[] = "  x";
  char* p = qv::SkipWhiteSpace(mutable_text);
  *p = 'y';
  EXPECT_STREQ(mutable_text, "  y");
}

TEST(Toolbox, WriteStringToFile) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qv::WriteStringToFile(f, "line 1\r\n"), 0);
  EXPECT_EQ(qv::WriteStringToFile(f, ""), 0);
  EXPECT_EQ(qv::WriteStringToFile(f, "end"), 0);
  std::rewind(f);
  char buf[32] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 11u);
  EXPECT_STREQ(buf, "line 1\r\nend");
  std::fclose(f);
  EXPECT_EQ(qv::WriteStringToFile(nullptr, "x"), qv::kToolboxErrNullArg);
  // A stream opened for reading only refuses the bytes.
  std::FILE* ro = std::fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(qv::WriteStringToFile(ro, "x"), qv::kToolboxErrWrite);
  std::fclose(ro);
}

TEST(Toolbox, InsertionSortIsStableAndSorts) {
  int bus[] = {5, 1, 4, 1, 0, 9, 2};
  qv::InsertionSort(bus, 7, sizeof(int), qv::IntCompare);
  EXPECT_EQ(std::vector<int>(bus, bus + 7), (std::vector<int>{0, 1, 1, 2, 4, 5, 9}));

  // key has to stay the first member, because IntCompare reads the int at the start of each
  // element.
  struct Rec {
    int key;
    int order;
  };
  Rec recs[] = {{2, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4}};
  qv::InsertionSort(recs, 5, sizeof(Rec), qv::IntCompare);  // compares the leading int
  // Equal keys keep their input order: key 0 is record 4, key 1 is records 1 and 3, key 2 is
  // records 0 and 2.
  const int want_order[] = {4, 1, 3, 0, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(recs[i].order, want_order[i]);

  int16_t shorts[] = {3, -2, 7};
  qv::InsertionSort(shorts, 3, sizeof(int16_t), qv::ShortCompare);
  EXPECT_EQ(shorts[0], -2);
  double d[] = {2.5, -1.0, 0.0};
  qv::InsertionSort(d, 3, sizeof(double), qv::DoubleCompare);
  EXPECT_EQ(d[0], -1.0);
  EXPECT_EQ(d[2], 2.5);
  // The sorted elements are the pointers, not the characters, so the element size is that of a
  // char pointer.
  const char* names[] = {"beta", "Alpha", "gamma"};
  qv::InsertionSort(names, 3, sizeof(const char*), qv::CStringICompare);
  EXPECT_STREQ(names[0], "Alpha");
  qv::InsertionSort(names, 3, sizeof(const char*), qv::CStringCompare);
  EXPECT_STREQ(names[0], "Alpha");                             // 'A' < 'b' in byte order too
  qv::InsertionSort(nullptr, 3, sizeof(int), qv::IntCompare);  // ignored
  qv::InsertionSort(bus, 7, sizeof(int), nullptr);             // ignored
}

// panel has to stay first: the list is sorted with IntCompare, which sees only the leading int.
struct PanelRec {  // the 12-byte records of the visible-panel list
  int panel, picture, bitmap;
};

TEST(Toolbox, ListInsertGetReplaceRemove) {
  qv::ListType l = qv::ListCreate(sizeof(PanelRec));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(qv::ListNumItems(l), 0u);
  EXPECT_EQ(qv::ListGetItemSize(l), sizeof(PanelRec));
  // Reserving room for 256 items adds none, so the count stays 0.
  ASSERT_EQ(qv::ListPreAllocate(l, 256), 1);
  EXPECT_EQ(qv::ListNumItems(l), 0u);

  for (int i = 1; i <= 3; ++i) {
    PanelRec r{i, 0, 0};
    EXPECT_EQ(qv::ListInsertItem(l, &r, qv::kEndOfList), 1);
  }
  PanelRec front{0, 0, 0};
  EXPECT_EQ(qv::ListInsertItem(l, &front, qv::kFrontOfList), 1);
  PanelRec mid{9, 0, 0};
  // Positions count from 1. The old third item and those behind it move back one place: 0 1 2 3
  // becomes 0 1 9 2 3.
  EXPECT_EQ(qv::ListInsertItem(l, &mid, 3), 1);  // becomes item 3
  // 0 1 9 2 3
  const int want[] = {0, 1, 9, 2, 3};
  ASSERT_EQ(qv::ListNumItems(l), 5u);
  for (long pos = 1; pos <= 5; ++pos) {
    PanelRec r{};
    ASSERT_EQ(qv::ListGetItem(l, &r, pos), 1);
    EXPECT_EQ(r.panel, want[pos - 1]);
  }
  PanelRec r{};
  EXPECT_EQ(qv::ListGetItem(l, &r, qv::kEndOfList), 1);
  EXPECT_EQ(r.panel, 3);
  EXPECT_EQ(qv::ListGetItem(l, &r, qv::kFrontOfList), 1);
  EXPECT_EQ(r.panel, 0);

  // Positions outside the list fail and change nothing.
  EXPECT_EQ(qv::ListGetItem(l, &r, 6), 0);
  EXPECT_EQ(qv::ListGetItem(l, &r, -2), 0);
  EXPECT_EQ(qv::ListInsertItem(l, &r, 7), 0);
  EXPECT_EQ(qv::ListRemoveItem(l, nullptr, 6), 0);
  EXPECT_EQ(qv::ListNumItems(l), 5u);

  PanelRec repl{7, 8, 9};
  EXPECT_EQ(qv::ListReplaceItem(l, &repl, 2), 1);
  auto* p = static_cast<PanelRec*>(qv::ListGetPtrToItem(l, 2));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->bitmap, 9);
  // Inserting an item that lives inside the list itself.
  EXPECT_EQ(qv::ListInsertItem(l, qv::ListGetPtrToItem(l, 2), qv::kFrontOfList), 1);
  EXPECT_EQ(static_cast<PanelRec*>(qv::ListGetPtrToItem(l, 1))->panel, 7);

  PanelRec removed{};
  // The list was 7 0 7 9 2 3; removing the first item leaves 0 7 9 2 3.
  EXPECT_EQ(qv::ListRemoveItem(l, &removed, 1), 1);
  EXPECT_EQ(removed.panel, 7);
  PanelRec key{9, 0, 0};
  // The search returns a position counted from 1, and 0 for no match. The 9 is item 3, so a search
  // that starts at item 4 does not find it.
  EXPECT_EQ(qv::ListFindItem(l, &key, qv::kFrontOfList, nullptr), 3);
  EXPECT_EQ(qv::ListFindItem(l, &key, 4, nullptr), 0);
  qv::ListSortItems(l, qv::IntCompare);
  // The sorted keys are 0 2 3 7 9, so the 9 is now last.
  EXPECT_EQ(static_cast<PanelRec*>(qv::ListGetPtrToItem(l, qv::kEndOfList))->panel, 9);

  qv::ListClear(l);
  EXPECT_EQ(qv::ListNumItems(l), 0u);
  // On an empty list even the front position fails.
  EXPECT_EQ(qv::ListGetItem(l, &r, qv::kFrontOfList), 0);
  EXPECT_EQ(qv::ListGetPtrToItem(l, 1), nullptr);
  qv::ListDispose(l);

  EXPECT_EQ(qv::ListCreate(0), nullptr);
  // A null list counts as empty, refuses insertions and can be disposed of.
  EXPECT_EQ(qv::ListNumItems(nullptr), 0u);
  EXPECT_EQ(qv::ListInsertItem(nullptr, &r, 0), 0);
  qv::ListDispose(nullptr);
}

}  // namespace
