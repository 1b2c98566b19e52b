// Typed parameter sets: limits by type letter, lists, unknown ids, build
// errors and memory shortage, duplicates.
#include "common/parmst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/qv_err.h"
#include "platform/rt/rt_toolbox.h"
#include "support/test_env.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Tests the typed parameter sets of common/parmst.h, from building and limiting to value lists,
// error reports, failed allocations and copies. The fixture writes these messages to a file of its
// own, sends the log to a temporary folder and swaps the popup for a counter, so a test can check
// return codes, stored values, log lines and popups together. A test builds a set from descriptor
// rows with optional texts and lists, writes and reads by id, and deletes the set. The switches,
// popup hook and allocation countdown are globals, so each test depends on the fixture to put them
// in a known state.
const char kMessages[] =
    "PARMST_MEM_ALLOC E \"Not enough memory for the parameter set %s\"\n"
    "PARMST_INVPMVAL W \"Value of parameter %d is not in its list (%s)\"\n"
    "PARMST_WRGPTYPE E \"Wrong parameter type %c in row %d\"\n"
    "PARMST_PIDNTFND W \"%s: unknown parameter id %d\"\n"
    "PARMST_TL_DLIST E \"Too many values in the list of row %d\"\n";

int g_popup_count = 0;
// Replaces the popup so that no test waits for a user: it counts the call and answers at once,
// with 2 for two buttons and 1 otherwise.
int count_popup(const char*, const char*, int buttons) {
  ++g_popup_count;
  return buttons == 2 ? 2 : 1;
}

class ParmstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    std::string dat = (dir_ / "err.dat").string();
    out_ = (dir_ / "err.out").string();
    // The unnamed stream is destroyed at the end of this statement, so the messages are on disk
    // before error_dat names the file.
    std::ofstream(dat, std::ios::binary) << kMessages;
    StringCopyMax(error_dat, dat.c_str(), sizeof error_dat);
    StringCopyMax(error_out, out_.c_str(), sizeof error_out);
    // Both outputs are on, so a popup count of 0 in a test shows that the report itself stayed off
    // the screen and not that the screen was switched off.
    errmsg_to_screen = 1;
    errmsg_to_file = 1;
    g_popup_count = 0;
    set_error_popup(count_popup);
  }
  // Runs even after a failed ASSERT, so a test that stops early cannot leave the next one with
  // failing allocations or a stale popup hook.
  void TearDown() override {
    parmst_fail_allocation_after(-1);
    set_error_popup(nullptr);
  }
  // Returns the log without the part of each line up to ":: ", which leaves severity, message name
  // and text. The file is read from the start on each call, so counts cover the whole test so far;
  // a log that does not exist yet gives an empty list.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(out_);
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(":: ") + 3));
    return lines;
  }
  qv_test::TempDir tmp_{"qv_parmst"};
  fs::path dir_;
  std::string out_;
};

// One row per type letter.
enum { P_B, P_C, P_D, P_F, P_G, P_H, P_I, P_L, P_M, P_S, P_U, P_S2, P_COUNT };
// The row number is the parameter id, so the rows must keep the order of the enum above. A row
// holds type letter, list row (-1 for none), minimum, maximum and default. For S the default picks
// an entry of kTexts: 1 gives "File1.sdt".
const _ParDescr kTable[P_COUNT] = {
    {'B', -1, 3, 1, 0},           {'c', -1, 0, 0, 'A'},          {'D', -1, 0.5, 2.5, 1},
    {'F', -1, -2.5, 2.5, -0.1},   {'G', -1, 1, 65535, 1},        {'H', -1, -5, 5, 0},
    {'I', -1, 768, 1024, 928},    {'L', -1, -10, 10, 0},         {'M', -1, 100, 4294967295.0, 4294967295.0},
    {'S', -1, 0, 0, 1},           {'U', -1, 0, 4294967295.0, 983055}, {'S', -1, 0, 0, 0},
};
const char* const kTexts[] = {"image.prt", "File1.sdt"};

// The value is cleared before one member is set, because LimitsByTypeLetter compares whole values
// byte by byte.
_ParVal ival(int v) {
  _ParVal p{};
  p.i = v;
  return p;
}
_ParVal uval(uint32_t v) {
  _ParVal p{};
  p.u = v;
  return p;
}

TEST_F(ParmstTest, LimitsByTypeLetter) {
  _ParamSet* s = create_parameter_set(nullptr, "test_parameters", kTable, kTexts, nullptr, P_COUNT);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ready, 1);
  EXPECT_EQ(s->count, P_COUNT);

  // Defaults as built.
  EXPECT_EQ(read_parameter(s, P_C).c, 'A');
  EXPECT_EQ(read_parameter(s, P_I).i, 928);
  EXPECT_EQ(read_parameter(s, P_U).u, 983055u);
  EXPECT_EQ(read_parameter(s, P_M).u, 4294967295u);
  // The descriptor holds -0.1 as a double and the set keeps a float, so the comparison needs the f
  // suffix; the double -0.1 would not be equal.
  EXPECT_EQ(read_parameter(s, P_F).f, -0.1f);
  EXPECT_STREQ(read_parameter(s, P_S).text, "FILE1.SDT");  // upper-cased
  EXPECT_STREQ(read_parameter(s, P_S2).text, "IMAGE.PRT");
  // The row spells the letter 'c'; the set reports it in upper case.
  EXPECT_EQ(parameter_type(s, P_C), 'C');

  // in is the value written, out the value that must be read back after limiting.
  struct Case {
    int id;
    _ParVal in;
    _ParVal out;
  };
  auto f = [](float x) { _ParVal p{}; p.f = x; return p; };
  auto d = [](double x) { _ParVal p{}; p.d = x; return p; };
  auto g = [](uint16_t x) { _ParVal p{}; p.g = x; return p; };
  auto h = [](int16_t x) { _ParVal p{}; p.h = x; return p; };
  auto c = [](char x) { _ParVal p{}; p.c = x; return p; };
  const Case cases[] = {
      {P_B, ival(-5), ival(0)},         {P_B, ival(7), ival(1)},          {P_B, ival(1), ival(1)},  // no minimum
      {P_C, c('z'), c('z')},
      {P_D, d(3.0), d(2.5)},            {P_D, d(0.1), d(0.5)},            {P_D, d(1.75), d(1.75)},
      {P_F, f(-3.0f), f(-2.5f)},        {P_F, f(1.25f), f(1.25f)},
      {P_G, g(40000), g(40000)},        {P_G, g(0), g(1)},                {P_G, g(65535), g(65535)},
      {P_H, h(-7), h(-5)},              {P_H, h(7), h(5)},
      {P_I, ival(700), ival(768)},      {P_I, ival(2000), ival(1024)},    {P_I, ival(-2000), ival(768)},
      {P_L, ival(-11), ival(-10)},      {P_L, ival(11), ival(10)},
      {P_M, uval(50), uval(100)},       {P_M, uval(0xFFFFFFFFu), uval(0xFFFFFFFFu)},
      {P_U, uval(0xFFFFFFFFu), uval(0xFFFFFFFFu)}, {P_U, uval(0x80000000u), uval(0x80000000u)},
  };
  for (const Case& k : cases) {
    // Limiting is not an error: the return is 0 even when the value was changed, and the log must
    // still be empty at the end of the test.
    EXPECT_EQ(set_parameter(s, k.id, k.in), 0) << k.id;
    _ParVal got = read_parameter(s, k.id);
    // Comparing all bytes also checks that read_parameter leaves nothing stray behind the member
    // in use.
    EXPECT_EQ(std::memcmp(&got, &k.out, sizeof got), 0) << "id " << k.id << " got " << got.i;
  }

  // Texts are copied as given, at most 255 characters.
  _ParVal t{};
  std::strcpy(t.text, "Data/file2.sdt");
  EXPECT_EQ(set_parameter(s, P_S, t), 0);
  EXPECT_STREQ(read_parameter(s, P_S).text, "Data/file2.sdt");
  // All 256 bytes are 'x', so the copy must stop by size: 255 characters are kept and the last
  // byte is the terminator.
  std::memset(t.text, 'x', sizeof t.text);  // no terminator at all
  EXPECT_EQ(set_parameter(s, P_S, t), 0);
  EXPECT_EQ(std::strlen(read_parameter(s, P_S).text), 255u);

  // The caller may move the limits of an entry.
  s->entries[P_F]->min.f = -1.0f;
  s->entries[P_F]->max.f = 1.0f;
  EXPECT_EQ(set_parameter(s, P_F, f(2.0f)), 0);
  EXPECT_EQ(read_parameter(s, P_F).f, 1.0f);

  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(g_popup_count, 0);
  delete_parameter_set(s);
}

TEST_F(ParmstTest, DescriptorValuesSaturate) {
  // Descriptor numbers are doubles and may not fit the type of their letter. I, H and F go to the
  // nearest limit of the type, while U, G and M keep the low bits.
  const _ParDescr rows[] = {
      {'I', -1, -1e12, 1e12, 1e12}, {'U', -1, 0, 1e20, -1},   {'H', -1, -1e6, 1e6, 40000},
      {'G', -1, 0, 65535, 70000},   {'F', -1, -1e300, 1e300, 1e300}, {'M', -1, 0, 4294967295.0, 4294967296.0},
  };
  _ParamSet* s = create_parameter_set(nullptr, "sat", rows, nullptr, nullptr, 6);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ready, 1);
  EXPECT_EQ(read_parameter(s, 0).i, INT_MAX);
  EXPECT_EQ(s->entries[0]->min.i, INT_MIN);
  EXPECT_EQ(read_parameter(s, 1).u, 0xFFFFFFFFu);  // -1 through 64 bits
  EXPECT_EQ(read_parameter(s, 2).h, 32767);
  EXPECT_EQ(read_parameter(s, 3).g, uint16_t(70000 & 0xFFFF));  // low 16 bits
  // 70000 - 65536 = 4464, which lies inside the limits and so is not changed again.
  EXPECT_EQ(read_parameter(s, 4).f, FLT_MAX);
  EXPECT_EQ(read_parameter(s, 5).u, 0u);  // low 32 bits of 2^32
  delete_parameter_set(s);
}

// A row does not carry its own length: the descriptor's maximum says how many values are used, so
// the same first row serves as a list of five or of three.
const ParListRow kLists[] = {
    {10, 20, 50, 100, 200},
    {0.5f, 1.5f, 2.5f},
    {'A', 'B', 'C'},
};

TEST_F(ParmstTest, Lists) {
  // With a list, minimum and maximum are positions in it, while the default is still a value: {0,
  // 0, 4, 20} means list row 0, positions 0 to 4, value 20.
  const _ParDescr rows[] = {
      {'I', 0, 0, 4, 20},  // five values, default 20
      {'F', 1, 0, 2, 1.5},
      {'C', 2, 0, 2, 'B'},
      {'U', 0, 0, 4, 10},  // lists of U are looked up with the I member: never found
  };
  _ParamSet* s = create_parameter_set(nullptr, "lists", rows, nullptr, kLists, 4);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->ready, 1);
  EXPECT_EQ(read_parameter(s, 0).i, 20);
  EXPECT_EQ(read_parameter(s, 1).f, 1.5f);
  EXPECT_EQ(read_parameter_index(s, 0), 0);  // the descriptor's row until the first write

  EXPECT_EQ(set_parameter(s, 0, ival(50)), 0);
  // 50 is the third value of the list 10, 20, 50, 100, 200, hence index 2.
  EXPECT_EQ(read_parameter_index(s, 0), 2);
  EXPECT_EQ(i_discrete_index(s, 0, 200), 4);
  EXPECT_EQ(i_discrete_index(s, 0, 201), -1);
  EXPECT_EQ(f_discrete_index(s, 0, 50.0f), -1);  // wrong member for the letter

  // A value not in the list is stored anyway; the index stays.
  EXPECT_EQ(set_parameter(s, 0, ival(30)), -1);
  EXPECT_EQ(read_parameter(s, 0).i, 30);
  EXPECT_EQ(read_parameter_index(s, 0), 2);

  // An index is limited like a value: 99 becomes the last position 4 with value 200, and -3
  // becomes position 0 with value 10. Both calls return 0.
  EXPECT_EQ(set_parameter_index(s, 0, 99), 0);
  EXPECT_EQ(read_parameter_index(s, 0), 4);
  EXPECT_EQ(read_parameter(s, 0).i, 200);
  EXPECT_EQ(set_parameter_index(s, 0, -3), 0);
  EXPECT_EQ(read_parameter(s, 0).i, 10);

  _ParVal v{};
  v.f = 2.5f;
  EXPECT_EQ(set_parameter(s, 1, v), 0);
  EXPECT_EQ(read_parameter_index(s, 1), 2);
  // v is not cleared, so bytes of the earlier 2.5f may remain; the lookup for a C parameter must
  // compare the char alone.
  v.c = 'C';
  EXPECT_EQ(set_parameter(s, 2, v), 0);
  EXPECT_EQ(c_discrete_index(s, 2, 'A'), 0);

  EXPECT_EQ(set_parameter(s, 3, uval(20)), -1);
  EXPECT_EQ(read_parameter(s, 3).u, 20u);

  // A parameter without a list has no index to set.
  _ParamSet* plain = create_parameter_set(nullptr, "plain", kTable, kTexts, nullptr, P_COUNT);
  EXPECT_EQ(set_parameter_index(plain, P_I, 1), -1);
  EXPECT_EQ(read_parameter_index(plain, P_I), -1);

  std::vector<std::string> log = log_lines();
  // Only the two values missing from their lists and the index set on a plain parameter are
  // logged. Lookups that return -1 and limited indexes add no line. The ASSERT protects the
  // subscripts below.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "W PARMST_INVPMVAL Value of parameter 0 is not in its list (set_parameter)");
  EXPECT_EQ(log[1], "W PARMST_INVPMVAL Value of parameter 3 is not in its list (set_parameter)");
  // Id 6 is P_I, which does exist; a parameter without a list is reported with the same message as
  // an unknown id.
  EXPECT_EQ(log[2], "W PARMST_PIDNTFND set_parameter_index: unknown parameter id 6");
  EXPECT_EQ(g_popup_count, 0);
  delete_parameter_set(plain);
  delete_parameter_set(s);
}

// A NaN passes no limit: D and F parameters keep their value, with and
// without a list, and the refusal goes to the log.
TEST_F(ParmstTest, NanIsNeverStored) {
  _ParamSet* s = create_parameter_set(nullptr, "nan", kTable, kTexts, nullptr, P_COUNT);
  const _ParDescr listed[] = {{'F', 1, 0, 2, 1.5}};
  _ParamSet* l = create_parameter_set(nullptr, "nan_list", listed, nullptr, kLists, 1);
  ASSERT_TRUE(s && l);
  _ParVal v{};
  v.d = std::nan("");
  EXPECT_EQ(set_parameter(s, P_D, v), -1);
  EXPECT_EQ(read_parameter(s, P_D).d, 1.0);
  // Clears the bytes of the double NaN before the float member is set.
  v = _ParVal{};
  v.f = std::nanf("");
  EXPECT_EQ(set_parameter(s, P_F, v), -1);
  EXPECT_EQ(read_parameter(s, P_F).f, -0.1f);
  // Other values missing from a list are stored despite the -1, as the Lists test shows; a NaN
  // must leave the old 1.5 in place.
  EXPECT_EQ(set_parameter(l, 0, v), -1);
  EXPECT_EQ(read_parameter(l, 0).f, 1.5f);
  v.f = 1e30f;  // infinities and huge values are still limited
  EXPECT_EQ(set_parameter(s, P_F, v), 0);
  EXPECT_EQ(read_parameter(s, P_F).f, 2.5f);
  // One line for each of the three refused NaNs; the limited 1e30 adds none.
  EXPECT_EQ(log_lines().size(), 3u);
  delete_parameter_set(l);
  delete_parameter_set(s);
}

// A caller that raises the maximum of a list parameter does not make the
// set read past the list it built (the sanitizer build sees any over-read).
TEST_F(ParmstTest, RaisedListMaximumStaysInsideTheList) {
  const _ParDescr rows[] = {{'I', 0, 0, 2, 20}};  // three values: 10, 20, 50
  _ParamSet* s = create_parameter_set(nullptr, "raised", rows, nullptr, kLists, 1);
  ASSERT_NE(s, nullptr);
  // Raises the maximum behind the set's back. Index 14 must still end at 2, the last of the three
  // values built, so the limit has to come from list_count and not from max alone.
  s->entries[0]->max.i = 14;
  EXPECT_EQ(set_parameter_index(s, 0, 14), 0);
  EXPECT_EQ(read_parameter_index(s, 0), 2);
  EXPECT_EQ(i_discrete_index(s, 0, 200), -1) << "200 lies behind the list";
  _ParamSet* d = duplicate_parameter_set("copy", s);
  ASSERT_NE(d, nullptr);
  // The copy takes its length from the list that was built; sizing it by the raised maximum of 14
  // would read past the source list.
  EXPECT_EQ(d->entries[0]->list_count, 3);
  EXPECT_EQ(set_parameter_index(d, 0, 9), 0);
  EXPECT_EQ(read_parameter_index(d, 0), 2);
  delete_parameter_set(d);
  delete_parameter_set(s);
}

TEST_F(ParmstTest, UnknownIdsGoToTheLogOnly) {
  const _ParDescr rows[41] = {};  // 41 rows of an unknown letter are enough here
  // Each of the 41 rows has an unknown letter and would be logged while building, so the file is
  // switched off until the log matters.
  errmsg_to_file = 0;
  _ParamSet* s = create_parameter_set(nullptr, "program_parameters", rows, nullptr, nullptr, 41);
  errmsg_to_file = 1;
  ASSERT_NE(s, nullptr);

  // The ids run from 0 to 40, so 41 is the first one past the end.
  _ParVal v = read_parameter(s, 41);
  EXPECT_EQ(v.i, 1234);
  // An unknown id yields 1234 in the first four bytes and zeros in the other 252, so its text
  // holds no leftovers.
  EXPECT_EQ(std::memcmp(v.text + 4, std::string(252, '\0').data(), 252), 0);
  std::vector<std::string> log = log_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "W PARMST_PIDNTFND read_parameter: unknown parameter id 41");
  EXPECT_EQ(g_popup_count, 0);
  EXPECT_EQ(errmsg_to_screen, 1);  // set again afterwards

  // An unknown id returns -3, which keeps it apart from the -1 of a refused or unlisted value.
  EXPECT_EQ(set_parameter(s, -1, ival(1)), -3);
  EXPECT_EQ(read_parameter_index(s, 41), -1);
  EXPECT_EQ(parameter_type(s, 41), '?');
  EXPECT_EQ(parameter_type(nullptr, 0), '?');
  EXPECT_EQ(read_parameter(nullptr, 0).i, 1234);
  // This total includes the line of the first read; not every refused call since then adds one.
  EXPECT_EQ(log_lines().size(), 4u);
  EXPECT_EQ(g_popup_count, 0);

  // With the switch off beforehand it must stay off: the report has to restore the caller's
  // setting, not simply turn the screen on.
  errmsg_to_screen = 0;
  read_parameter(s, 99);
  EXPECT_EQ(errmsg_to_screen, 0);
  delete_parameter_set(s);
}

TEST_F(ParmstTest, BuildErrors) {
  // A list of 16 values stops the building.
  const _ParDescr too_long[] = {{'I', -1, 0, 10, 5}, {'I', 0, 0, 15, 0}, {'I', -1, 0, 10, 7}};
  _ParamSet* s = create_parameter_set(nullptr, "long", too_long, nullptr, kLists, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ready, 0);
  // create_parameter_set shows this failure only through ready, so the build step is called again
  // directly to see its code. That second run also logs a second line.
  EXPECT_EQ(read_parameter_set(s, too_long, "long", nullptr, kLists), -4);
  delete_parameter_set(s);

  // An unknown letter is reported and the building goes on.
  const _ParDescr wrong[] = {{'Q', -1, 0, 1, 0}, {'I', -1, 0, 10, 7}};
  s = create_parameter_set(nullptr, "wrong", wrong, nullptr, nullptr, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ready, 1);
  EXPECT_EQ(read_parameter(s, 1).i, 7);
  EXPECT_EQ(set_parameter(s, 0, ival(3)), 0);
  EXPECT_EQ(read_parameter(s, 0).i, 0);  // a rejected letter keeps its value
  delete_parameter_set(s);

  std::vector<std::string> log = log_lines();
  // The long list was built twice and gives two lines; the third comes from the letter Q.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "E PARMST_TL_DLIST Too many values in the list of row 1");
  EXPECT_EQ(log[2], "E PARMST_WRGPTYPE Wrong parameter type Q in row 0");
  EXPECT_EQ(g_popup_count, 0);
}

// Every allocation of building and copying may fail: the set is then not
// ready (or not made), the shortage is reported, and nothing leaks.
TEST_F(ParmstTest, MemoryShortage) {
  const _ParDescr rows[] = {{'S', -1, 0, 0, 0}, {'I', 0, 0, 2, 10}, {'F', -1, 0, 1, 0.5}};
  // Must match what the rows below need: one text and one list besides the set, its array and
  // three entries, 7 in all. If it is too high, a build succeeds and the ready check fails; if too
  // low, some allocations are never tested.
  constexpr int kAllocations = 1 + 1 + 3 + 2;  // set, array, entries, text, list
  for (int n = 0; n < kAllocations; ++n) {
    // n allocations succeed before one fails, so n = 0 hits the very first. The countdown is
    // switched off right after the call, so that the checks themselves do not run short.
    parmst_fail_allocation_after(n);
    _ParamSet* s = create_parameter_set(nullptr, "short", rows, kTexts, kLists, 3);
    parmst_fail_allocation_after(-1);
    if (s) {
      EXPECT_EQ(s->ready, 0) << n;
      // A set that is not ready is still safe to use.
      for (int id = 0; id < 3; ++id) {
        read_parameter(s, id);
        set_parameter(s, id, ival(1));
      }
    }
    // s may be null or half built here, and deletion has to cope with both.
    delete_parameter_set(s);
  }
  std::vector<std::string> log = log_lines();
  EXPECT_EQ(std::count(log.begin(), log.end(), "E PARMST_MEM_ALLOC Not enough memory for the parameter set short"),
            kAllocations);
  // Unlike unknown ids, wrong letters and long lists, a shortage also opens a popup, one for each
  // failed build.
  EXPECT_EQ(g_popup_count, kAllocations);  // shown as the switches say

  // The same rows build fully without the forced failure, which ties the results above to the
  // shortage and gives the loop below a source to copy.
  _ParamSet* s = create_parameter_set(nullptr, "short", rows, kTexts, kLists, 3);
  ASSERT_EQ(s->ready, 1);
  for (int n = 0; n < kAllocations; ++n) {
    parmst_fail_allocation_after(n);
    _ParamSet* d = duplicate_parameter_set("copy", s);
    parmst_fail_allocation_after(-1);
    if (d) {
      EXPECT_EQ(d->ready, 0) << n;
    }
    delete_parameter_set(d);
  }
  delete_parameter_set(s);
}

TEST_F(ParmstTest, DuplicatesAreIndependent) {
  const _ParDescr rows[] = {{'S', -1, 0, 0, 0}, {'I', 0, 0, 4, 10}, {'F', -1, 0, 1, 0.5}};
  _ParamSet* s = create_parameter_set(nullptr, "orig", rows, kTexts, kLists, 3);
  ASSERT_EQ(s->ready, 1);
  _ParamSet* d = duplicate_parameter_set("copy", s);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ready, 1);
  // Text and list must be separate allocations, since each set frees its own; a shared pointer
  // would be freed twice.
  EXPECT_NE(d->entries[0]->value.s, s->entries[0]->value.s);
  EXPECT_NE(d->entries[1]->list, s->entries[1]->list);

  _ParVal t{};
  std::strcpy(t.text, "changed");
  set_parameter(s, 0, t);
  set_parameter(s, 1, ival(200));
  // The source is changed in value, text and list and then deleted before the copy is read, so
  // anything still shared would show up as a wrong value or a read of freed memory.
  s->entries[1]->list[0].i = 999;
  delete_parameter_set(s);

  EXPECT_STREQ(read_parameter(d, 0).text, "IMAGE.PRT");
  EXPECT_EQ(read_parameter(d, 1).i, 10);
  // Position 0 of the copy's list still holds 10, although the source's was overwritten with 999.
  EXPECT_EQ(i_discrete_index(d, 1, 10), 0);
  EXPECT_EQ(read_parameter(d, 2).f, 0.5f);
  delete_parameter_set(d);
  // A null source gives no set at all, rather than an empty one.
  EXPECT_EQ(duplicate_parameter_set("none", nullptr), nullptr);
}

}  // namespace
}  // namespace qv
