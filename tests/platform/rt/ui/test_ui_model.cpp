// The panel model without a view: values, data types, ranges, attributes,
// text copies into buffers, tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"

namespace qv {
namespace {

// Drives the panel model through its run-time calls and compares what is read back with exact
// numbers, with no view involved. The fixture empties the model and makes one parentless panel,
// 300 high and 400 wide, for each test; the tests add controls to it, set values or attributes,
// and read them back through the getters. Failures come back as UIE_ codes, so a refused call is
// checked by its code and often by a second read showing what is still stored. The UiTables test
// at the end does without the fixture, since it only looks up attributes, error texts, keys and
// kinds.
class Model : public ::testing::Test {
 protected:
  void SetUp() override {
    UiResetModel();
    // The tests make failing calls on purpose and inspect the returned codes, so breaking on
    // library errors has to be off before the first of them.
    DisableBreakOnLibraryErrors();
    panel_ = NewPanel(0, "P", 10, 10, 300, 400);
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, so the
    // break setting is restored even then.
    ASSERT_GT(panel_, 0);
  }
  void TearDown() override {
    UiResetModel();
    EnableBreakOnLibraryErrors();
  }
  // Makes a numeric control and returns its id. Passing 0 for both min and max leaves the value
  // unlimited: the callers that do so store numbers such as 70000. Only the data type call is
  // checked; a refused limit shows up later as a wrong value.
  int Numeric(int data_type, double min, double max, int check = VAL_COERCE) {
    int c = NewCtrl(panel_, CTRL_NUMERIC, "n", 0, 0);
    EXPECT_EQ(SetCtrlAttribute(panel_, c, ATTR_DATA_TYPE, data_type), 0);
    SetCtrlAttribute(panel_, c, ATTR_MIN_VALUE, min);
    SetCtrlAttribute(panel_, c, ATTR_MAX_VALUE, max);
    SetCtrlAttribute(panel_, c, ATTR_CHECK_RANGE, check);
    return c;
  }
  int panel_ = 0;
};

// Each row gets a control of its own, so no row sees the value of another. In the last row the old
// value is 1, the lower limit: nothing was stored yet, so the control took it from its range
// during setup.
TEST_F(Model, NumericValuesFollowDataTypeAndRange) {
  struct Case {
    const char* name;
    int type;
    double min, max;
    int check;
    double set;
    // The code SetCtrlVal returns; `stored` is what a read gives afterwards, also when the set was
    // refused.
    int result;
    double stored;
  } cases[] = {
      {"int rounds", VAL_INTEGER, 0, 0, VAL_COERCE, 2.6, 0, 3},
      {"int saturates", VAL_INTEGER, 0, 0, VAL_COERCE, 1e12, 0, 2147483647.0},
      {"u16 saturates", VAL_UNSIGNED_SHORT_INTEGER, 0, 0, VAL_COERCE, 70000, 0, 65535},
      {"u32 has no negatives", VAL_UNSIGNED_INTEGER, 0, 0, VAL_COERCE, -4, 0, 0},
      {"u32 high values", VAL_UNSIGNED_INTEGER, 0, 0, VAL_COERCE, 4294967295.0, 0, 4294967295.0},
      {"float precision", VAL_FLOAT, 0, 0, VAL_COERCE, 0.1, 0, static_cast<double>(0.1f)},
      {"coerce clamps", VAL_DOUBLE, 1, 2, VAL_COERCE, 5, 0, 2},
      {"ignore keeps", VAL_DOUBLE, 1, 2, VAL_IGNORE, 5, 0, 5},
      {"notify refuses, keeps the old value", VAL_DOUBLE, 1, 2, VAL_NOTIFY, 5, UIE_BAD_VALUE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int id = Numeric(c.type, c.min, c.max, c.check);
    EXPECT_EQ(SetCtrlVal(panel_, id, c.set), c.result);
    // No row expects -1, so a getter that writes nothing fails the comparison.
    double v = -1;
    GetCtrlVal(panel_, id, &v);
    EXPECT_EQ(v, c.stored);
  }
}

// The control keeps a double and the conversion happens on reading, by the type of the target.
// 70000.7 gives 32767 as short, 65535 as unsigned short and 255 as unsigned char, each the type's
// maximum, while long long has room and gets the rounded 70001.
TEST_F(Model, GettersConvertAndTextsAreCut) {
  int n = Numeric(VAL_DOUBLE, 0, 0);
  SetCtrlVal(panel_, n, 70000.7);
  short s = 0;
  unsigned short us = 0;
  unsigned char uc = 0;
  long long ll = 0;
  GetCtrlVal(panel_, n, &s);
  GetCtrlVal(panel_, n, &us);
  GetCtrlVal(panel_, n, &uc);
  GetCtrlVal(panel_, n, &ll);
  EXPECT_EQ(s, 32767);
  EXPECT_EQ(us, 65535);
  EXPECT_EQ(uc, 255);
  EXPECT_EQ(ll, 70001);
  // 64-bit ends: a huge double saturates instead of overflowing the cast.
  unsigned long ul = 0;
  SetCtrlVal(panel_, n, 1e30);
  GetCtrlVal(panel_, n, &ll);
  GetCtrlVal(panel_, n, &ul);
  EXPECT_EQ(ll, std::numeric_limits<long long>::max());
  EXPECT_EQ(ul, std::numeric_limits<unsigned long>::max());
  SetCtrlVal(panel_, n, -1e30);
  GetCtrlVal(panel_, n, &ll);
  EXPECT_EQ(ll, std::numeric_limits<long long>::min());
  int str = NewCtrl(panel_, CTRL_STRING, "s", 0, 0);
  EXPECT_EQ(SetCtrlVal(panel_, str, std::string("a longer text")), 0);
  // Room for five characters and the terminator. The text is cut to fit and still terminated, yet
  // the call reports the short buffer, so a caller can use the text and know that it is
  // incomplete.
  char buf[6] = "zzzzz";
  EXPECT_EQ(GetCtrlVal(panel_, str, buf, sizeof buf), UIE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buf, "a lon");
  EXPECT_EQ(GetCtrlVal(panel_, str, nullptr, 4), UIE_NULL_POINTER);
  // A size of 0 leaves no room even for the terminator and is answered like a null pointer.
  EXPECT_EQ(GetCtrlVal(panel_, str, buf, 0), UIE_NULL_POINTER);
  EXPECT_EQ(SetCtrlVal(panel_, n, "12"), UIE_BAD_VALUE);  // a text for a numeric
  // The limit is set after the longer text was stored, and the next read is still held to four
  // characters.
  SetCtrlAttribute(panel_, str, ATTR_MAX_ENTRY_LENGTH, 4);
  std::string t;
  GetCtrlVal(panel_, str, &t);
  EXPECT_EQ(t, "a lo");
  int timer = NewCtrl(panel_, CTRL_TIMER, "", 0, 0);
  // Three refusals are kept apart: a control without a value, an unknown control, and an unknown
  // panel. In the last one n is a valid id, but only within panel_.
  EXPECT_EQ(SetCtrlVal(panel_, timer, 1), UIE_NOT_SUPPORTED);
  EXPECT_EQ(GetCtrlVal(panel_, 999, &t), UIE_BAD_CONTROL);
  EXPECT_EQ(GetCtrlVal(999, n, &t), UIE_BAD_PANEL);
}

// Precision counts the digits after the point in both formats: 2 turns 1234.5678 into 1234.57 and,
// in scientific form, 1.23e+03. Hex text is upper case and has no prefix.
TEST_F(Model, ValueTextsFollowPrecisionAndFormat) {
  int n = Numeric(VAL_DOUBLE, 0, 0);
  SetCtrlVal(panel_, n, 1234.5678);
  SetCtrlAttribute(panel_, n, ATTR_PRECISION, 2);
  EXPECT_EQ(UiCtrlValueText(panel_, n), "1234.57");
  SetCtrlAttribute(panel_, n, ATTR_FORMAT, VAL_SCIENTIFIC_FORMAT);
  EXPECT_EQ(UiCtrlValueText(panel_, n), "1.23e+03");
  int h = Numeric(VAL_UNSIGNED_INTEGER, 0, 0);
  SetCtrlAttribute(panel_, h, ATTR_FORMAT, VAL_HEX_FORMAT);
  SetCtrlVal(panel_, h, 255u);
  EXPECT_EQ(UiCtrlValueText(panel_, h), "FF");
}

// The codes tell the reasons apart: a bad value for a usable attribute, an attribute this kind of
// control does not support (interval, check mode), and one that cannot be set on a control at all
// (item count, title, an unknown number). The rows share one control, so the indicator mode from
// the first row stays on; SetCtrlVal works on it all the same.
TEST_F(Model, AttributesCheckTheirValues) {
  int n = Numeric(VAL_INTEGER, 0, 10);
  struct Case {
    int attribute;
    double value;
    int result;
  } cases[] = {
      {ATTR_CTRL_MODE, VAL_INDICATOR, 0}, {ATTR_CTRL_MODE, 9, UIE_BAD_VALUE},
      {ATTR_PRECISION, 16, UIE_BAD_VALUE}, {ATTR_FORMAT, 99, UIE_BAD_VALUE},
      {ATTR_DATA_TYPE, VAL_STRING, UIE_BAD_VALUE}, {ATTR_INTERVAL, 1.0, UIE_NOT_SUPPORTED},
      {ATTR_WIDTH, -1, UIE_BAD_VALUE}, {ATTR_NUM_ITEMS, 3, UIE_BAD_ATTRIBUTE},
      {ATTR_TITLE, 1, UIE_BAD_ATTRIBUTE}, {ATTR_CHECK_MODE, 1, UIE_NOT_SUPPORTED},
      {12345, 1, UIE_BAD_ATTRIBUTE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    EXPECT_EQ(SetCtrlAttribute(panel_, n, c.attribute, c.value), c.result);
  }
  EXPECT_EQ(SetCtrlAttribute(panel_, n, ATTR_LABEL_TEXT, 3), UIE_BAD_VALUE);  // a text attribute
  EXPECT_EQ(SetCtrlAttribute(panel_, n, ATTR_DIMMED, "yes"), UIE_BAD_VALUE);
  // Narrowing the range pulls the value in.
  SetCtrlVal(panel_, n, 8);
  SetCtrlAttribute(panel_, n, ATTR_MAX_VALUE, 5);
  int v = 0;
  GetCtrlVal(panel_, n, &v);
  EXPECT_EQ(v, 5);
  // Panel attributes.
  EXPECT_EQ(SetPanelAttribute(panel_, ATTR_TITLE, "Scaler  Emulation"), 0);
  // Seven characters fit, so the cut falls between the two spaces of the title and the first one
  // is kept.
  char title[8];
  EXPECT_EQ(GetPanelAttribute(panel_, ATTR_TITLE, title, sizeof title), UIE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(title, "Scaler ");
  EXPECT_EQ(SetPanelAttribute(panel_, ATTR_WINDOW_ZOOM, 7), UIE_BAD_VALUE);
  EXPECT_EQ(SetPanelAttribute(panel_, ATTR_CLOSE_CTRL, 999), UIE_BAD_CONTROL);
  EXPECT_EQ(SetPanelAttribute(panel_, ATTR_ACTIVE, 1), UIE_BAD_ATTRIBUTE);
  // Dimming is accepted on a control but is no attribute of a panel.
  EXPECT_EQ(SetPanelAttribute(panel_, ATTR_DIMMED, 1), UIE_BAD_ATTRIBUTE);
}

// Every plain attribute of a control reads back what was set; values
// outside the range are refused and leave the old one.
TEST_F(Model, PlainControlAttributesRoundTrip) {
  const int c = NewCtrl(panel_, CTRL_NUMERIC, "n", 0, 0);
  struct Case {
    int attr;
    int good;
    // A separate flag is needed because 0 and -1 are themselves bad values in some rows and cannot
    // stand for "none".
    bool has_bad;
    int bad;
  } cases[] = {
      {ATTR_DIMMED, 1, false, 0},           {ATTR_CTRL_MODE, VAL_INDICATOR, true, 99},
      {ATTR_TEXT_COLOR, 0x123456, false, 0}, {ATTR_TEXT_BGCOLOR, 0x654321, false, 0},
      {ATTR_ON_COLOR, 0xFF, false, 0},       {ATTR_OFF_COLOR, 0xFF00, false, 0},
      {ATTR_FRAME_COLOR, 0x10, false, 0},    {ATTR_PRECISION, 7, true, 16},
      {ATTR_FORMAT, VAL_HEX_FORMAT, true, 99}, {ATTR_CHECK_RANGE, VAL_IGNORE, true, 99},
      {ATTR_VISIBLE_LINES, 4, true, 0},      {ATTR_TEXT_POINT_SIZE, 20, true, 201},
      {ATTR_LABEL_POINT_SIZE, 9, true, 0},   {ATTR_LABEL_TOP, -5, false, 0},
      {ATTR_LABEL_LEFT, 33, false, 0},       {ATTR_LABEL_WIDTH, 70, true, -1},
      {ATTR_LABEL_HEIGHT, 12, true, -1},     {ATTR_LABEL_VISIBLE, 0, false, 0},
      {ATTR_SHORTCUT_KEY, VAL_F5_VKEY, true, -1}, {ATTR_TEXT_BOLD, 1, false, 0},
      {ATTR_TEXT_JUSTIFY, VAL_CENTER_JUSTIFIED, true, 99}, {ATTR_FIT_MODE, VAL_SIZE_TO_PICTURE, true, 99},
      {ATTR_FRAME_VISIBLE, 0, false, 0},     {ATTR_NO_EDIT_TEXT, 1, false, 0},
      {ATTR_SHOW_INCDEC_ARROWS, 0, false, 0},
  };
  for (const Case& k : cases) {
    // The lookup result is dereferenced, so an attribute added to the rows must also be in the
    // attribute table.
    SCOPED_TRACE(UiFindAttribute(k.attr)->name);
    ASSERT_EQ(SetCtrlAttribute(panel_, c, k.attr, k.good), 0);
    int got = -12345;
    ASSERT_EQ(GetCtrlAttribute(panel_, c, k.attr, &got), 0);
    EXPECT_EQ(got, k.good);
    if (k.has_bad) {
      EXPECT_EQ(SetCtrlAttribute(panel_, c, k.attr, k.bad), UIE_BAD_VALUE);
      GetCtrlAttribute(panel_, c, k.attr, &got);
      EXPECT_EQ(got, k.good);
    }
  }
  for (int attr : {ATTR_LABEL_TEXT, ATTR_TEXT_FONT, ATTR_ON_TEXT, ATTR_OFF_TEXT}) {
    SCOPED_TRACE(UiFindAttribute(attr)->name);
    ASSERT_EQ(SetCtrlAttribute(panel_, c, attr, "Some text"), 0);
    std::string got;
    ASSERT_EQ(GetCtrlAttribute(panel_, c, attr, &got), 0);
    EXPECT_EQ(got, "Some text");
    EXPECT_EQ(SetCtrlAttribute(panel_, c, attr, 3), UIE_BAD_VALUE) << "a text attribute takes a text";
  }
}

TEST_F(Model, AutoCentreAndZOrder) {
  int p = NewPanel(0, "c", 0, 0, 200, 300);
  // Reading back gives the computed position, not the centring constant. On the 1920 by 1080
  // screen of the model the top is 440 and the left 810.
  SetPanelAttribute(p, ATTR_TOP, VAL_AUTO_CENTER);
  SetPanelAttribute(p, ATTR_LEFT, VAL_AUTO_CENTER);
  int top = 0, left = 0;
  GetPanelAttribute(p, ATTR_TOP, &top);
  GetPanelAttribute(p, ATTR_LEFT, &left);
  EXPECT_EQ(top, (1080 - 200) / 2);
  EXPECT_EQ(left, (1920 - 300) / 2);
  int a = NewPanel(panel_, "a", 0, 0, 10, 10), b = NewPanel(panel_, "b", 0, 0, 10, 10);
  DisplayPanel(a);
  DisplayPanel(b);
  int za = -1, zb = -1;
  GetPanelAttribute(a, ATTR_ZPLANE_POSITION, &za);
  GetPanelAttribute(b, ATTR_ZPLANE_POSITION, &zb);
  EXPECT_EQ(zb, 0);  // shown last, in front
  EXPECT_EQ(za, 1);
  // Position 0 is the front, so moving a there pushes b back to 1.
  SetPanelAttribute(a, ATTR_ZPLANE_POSITION, 0);
  GetPanelAttribute(b, ATTR_ZPLANE_POSITION, &zb);
  EXPECT_EQ(zb, 1);
  int first = 0, next = 0, n = 0;
  GetPanelAttribute(panel_, ATTR_FIRST_CHILD, &first);
  GetPanelAttribute(first, ATTR_NEXT_PANEL, &next);
  GetPanelAttribute(panel_, ATTR_NUM_CHILDREN, &n);
  EXPECT_EQ(first, a);
  EXPECT_EQ(next, b);
  EXPECT_EQ(n, 2);
  // panel_ is the first only because SetUp cleared the model before making it.
  GetSystemAttribute(ATTR_FIRST_TOP_LEVEL_PANEL, &first);
  EXPECT_EQ(first, panel_);
}

TEST_F(Model, ScalingContentsFollowsThePanelSize) {
  int c = NewCtrl(panel_, CTRL_COMMAND_BUTTON, "b", 100, 200);  // panel is 400 x 300
  SetCtrlAttribute(panel_, c, ATTR_WIDTH, 80);
  SetPanelAttribute(panel_, ATTR_SCALE_CONTENTS_ON_RESIZE, 1);
  SetPanelSize(panel_, 150, 200);  // half the size: the controls follow
  int top = 0, left = 0, w = 0;
  GetCtrlAttribute(panel_, c, ATTR_TOP, &top);
  GetCtrlAttribute(panel_, c, ATTR_LEFT, &left);
  GetCtrlAttribute(panel_, c, ATTR_WIDTH, &w);
  EXPECT_EQ(top, 50);
  EXPECT_EQ(left, 100);
  EXPECT_EQ(w, 40);
  // The texts scale with the controls (13 * 0.5, rounded).
  int text = 0, label = 0;
  GetCtrlAttribute(panel_, c, ATTR_TEXT_POINT_SIZE, &text);
  GetCtrlAttribute(panel_, c, ATTR_LABEL_POINT_SIZE, &label);
  EXPECT_EQ(text, 7);
  EXPECT_EQ(label, 7);
  SetPanelAttribute(panel_, ATTR_SCALE_CONTENTS_ON_RESIZE, 0);
  SetPanelSize(panel_, 600, 800);  // without scaling the controls stay
  GetCtrlAttribute(panel_, c, ATTR_TOP, &top);
  EXPECT_EQ(top, 50);
  // A slow drag (one pixel per resize) and a shrink to nothing and back:
  // the controls end where one resize would have put them.
  SetPanelSize(panel_, 150, 200);
  // Scaling is switched on with the panel back at 150 by 200, the size that matches where the
  // controls now sit. Doubling the width later therefore doubles left and width, while top stays
  // at 50.
  SetPanelAttribute(panel_, ATTR_SCALE_CONTENTS_ON_RESIZE, 1);
  // Scaling from the rounded result of each step would drift: 100 becomes 100.5 and rounds to 101,
  // and every further step would again gain a whole pixel, ending at 300 instead of 200.
  for (int width = 201; width <= 400; ++width) SetPanelSize(panel_, 150, width);
  SetPanelSize(panel_, 1, 1);
  SetPanelSize(panel_, 150, 400);
  GetCtrlAttribute(panel_, c, ATTR_TOP, &top);
  GetCtrlAttribute(panel_, c, ATTR_LEFT, &left);
  GetCtrlAttribute(panel_, c, ATTR_WIDTH, &w);
  EXPECT_EQ(top, 50);
  EXPECT_EQ(left, 200);
  EXPECT_EQ(w, 80);
  // Only the width is back: the texts follow the smaller factor, the height's.
  GetCtrlAttribute(panel_, c, ATTR_TEXT_POINT_SIZE, &text);
  EXPECT_EQ(text, 7);
  SetPanelSize(panel_, 300, 400);
  GetCtrlAttribute(panel_, c, ATTR_TEXT_POINT_SIZE, &text);
  GetCtrlAttribute(panel_, c, ATTR_LABEL_POINT_SIZE, &label);
  // 13 and not 14: doubling the rounded 7 would miss the original size, so the scaling must not
  // start from rounded sizes.
  EXPECT_EQ(text, 13);
  EXPECT_EQ(label, 13);
  // A size the program sets is where the next scaling starts.
  SetCtrlAttribute(panel_, c, ATTR_TEXT_POINT_SIZE, 20);
  // Both factors are one half, so 20 becomes 10; starting from the former 13 would give 7.
  SetPanelSize(panel_, 150, 200);
  GetCtrlAttribute(panel_, c, ATTR_TEXT_POINT_SIZE, &text);
  EXPECT_EQ(text, 10);
}

TEST_F(Model, BoundingRectangleIncludesTheLabel) {
  int c = NewCtrl(panel_, CTRL_NUMERIC, "Gate level", 50, 20);
  SetCtrlAttribute(panel_, c, ATTR_WIDTH, 60);
  int top = 0, left = 0, h = 0, w = 0;
  GetCtrlBoundingRect(panel_, c, &top, &left, &h, &w);
  int lh = 0, ct = 0, ch = 0;
  GetCtrlAttribute(panel_, c, ATTR_LABEL_HEIGHT, &lh);
  GetCtrlAttribute(panel_, c, ATTR_TOP, &ct);
  GetCtrlAttribute(panel_, c, ATTR_HEIGHT, &ch);
  // The label sits above the control with a gap of one pixel, which is counted in both the top and
  // the height of the rectangle.
  EXPECT_EQ(top, ct - lh - 1);
  EXPECT_EQ(h, ch + lh + 1);
  // Only a lower bound, as a label wider than the control widens the rectangle.
  EXPECT_GE(w, 60);
  // Moving the control moves its label.
  SetCtrlAttribute(panel_, c, ATTR_TOP, 80);
  // Outputs the caller does not need may be null.
  GetCtrlBoundingRect(panel_, c, &top, nullptr, nullptr, nullptr);
  EXPECT_EQ(top, 80 - lh - 1);
  // A text message sizes itself to its text.
  int m = NewCtrl(panel_, CTRL_TEXT_MSG, "", 0, 0);
  SetCtrlAttribute(panel_, m, ATTR_TEXT_POINT_SIZE, 12);
  SetCtrlVal(panel_, m, "two\nlines!");
  GetCtrlAttribute(panel_, m, ATTR_WIDTH, &w);
  GetCtrlAttribute(panel_, m, ATTR_HEIGHT, &h);
  // The longest line, "lines!", has 6 characters of 8 pixels plus 4, giving 52; the two lines of
  // 15 plus 2 give 32. A change to the model's text measures has to be followed here.
  EXPECT_EQ(w, 6 * 8 + 4);
  EXPECT_EQ(h, 2 * 15 + 2);
}

TEST_F(Model, DuplicateDiscardAndDefault) {
  int r = NewCtrl(panel_, CTRL_RING, "r", 0, 0);
  InsertListItem(panel_, r, -1, "a", 1);
  InsertListItem(panel_, r, -1, "b", 2);
  SetCtrlIndex(panel_, r, 1);
  // The default is an item's value, not its index: DefaultCtrl brings back 1, the value at index
  // 0, whereas index 1 would read as 2.
  SetCtrlAttribute(panel_, r, ATTR_DEFAULT_VALUE, 1);
  int other = NewPanel(0, "o", 0, 0, 100, 100);
  int copy = DuplicateCtrl(panel_, r, other, "copy", 5, 6);
  ASSERT_GT(copy, 0);
  int v = 0;
  GetCtrlVal(other, copy, &v);
  EXPECT_EQ(v, 2);
  std::string label;
  GetCtrlAttribute(other, copy, ATTR_LABEL_TEXT, &label);
  EXPECT_EQ(label, "copy");
  DefaultCtrl(panel_, r);
  GetCtrlVal(panel_, r, &v);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(DiscardCtrl(panel_, r), 0);
  EXPECT_EQ(DiscardCtrl(panel_, r), UIE_BAD_CONTROL);
  GetCtrlVal(other, copy, &v);  // the copy is its own
  EXPECT_EQ(v, 2);
  int a = NewCtrl(panel_, CTRL_LED, "", 0, 0), b = NewCtrl(panel_, CTRL_LED, "", 0, 0);
  EXPECT_EQ(SetAttributeForCtrls(panel_, ATTR_DIMMED, 1, 2, a, b), 0);
  int d = 0;
  GetCtrlAttribute(panel_, b, ATTR_DIMMED, &d);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(SetAttributeForCtrls(panel_, ATTR_DIMMED, 0, std::vector<int>{a, 999}), UIE_BAD_CONTROL);
  GetCtrlAttribute(panel_, a, ATTR_DIMMED, &d);
  EXPECT_EQ(d, 0);  // the valid ones are still set
}

// The newest entry comes first and a repeated one moves to the front instead of appearing twice.
// After /a/, /b/, /c/ the list is c, b, a; the second /a/ makes it a, c, b; then /d/ pushes b out,
// as only three are kept. A string control takes entries only once NewPathCtrl has been called on
// it.
TEST_F(Model, PathControlsKeepAHistory) {
  int s = NewCtrl(panel_, CTRL_STRING, "dir", 0, 0);
  EXPECT_EQ(AddItemToPathCtrlHistory(panel_, s, "/a"), UIE_NOT_SUPPORTED);
  ASSERT_EQ(NewPathCtrl(panel_, s, 4, 1), 0);
  SetPathCtrlAttribute(panel_, s, ATTR_PATH_CTRL_HISTORY_LENGTH, 3);
  for (const char* p : {"/a/", "/b/", "/c/", "/a/", "/d/"}) AddItemToPathCtrlHistory(panel_, s, p);
  std::vector<std::string> h;
  GetPathCtrlHistory(panel_, s, &h);
  EXPECT_EQ(h, (std::vector<std::string>{"/d/", "/a/", "/c/"}));
}

TEST(UiTables, AttributesErrorsKeysAndKinds) {
  std::set<int> ids;
  std::set<std::string> names;
  for (const UiAttrInfo& a : UiAttributeTable()) {
    EXPECT_TRUE(ids.insert(a.id).second) << a.name;
    EXPECT_TRUE(names.insert(a.name).second) << a.name;
    // Compares addresses, so both lookups must return the table's own entry, not a copy, and the
    // table must stay in place between calls.
    EXPECT_EQ(UiFindAttribute(a.name), &a);
    EXPECT_EQ(UiFindAttribute(a.id), &a);
  }
  EXPECT_EQ(UiFindAttribute("dimmed")->id, ATTR_DIMMED);
  EXPECT_EQ(UiFindAttribute("nonsense"), nullptr);
  // Error codes run down from 0 without gaps, so a new code needs its own text and UIE_LAST_ERROR
  // must remain the lowest.
  for (int code = 0; code >= UIE_LAST_ERROR; --code)
    EXPECT_STRNE(GetUILErrorString(code), "unknown error") << code;
  EXPECT_STREQ(GetUILErrorString(UIE_LAST_ERROR - 1), "unknown error");
  EXPECT_STREQ(GetUILErrorString(5), "unknown error");
  EXPECT_NE(UIE_NOT_DONE & 0x400, 0);  // a print that was not done
  struct Key {
    const char* name;
    int code;
  } keys[] = {{"F8", VAL_F8_VKEY},  {"Enter", 0x1800},  {"ctrl+o", VAL_MENUKEY_MODIFIER | 'O'},
              {"Shift+F3", VAL_SHIFT_MODIFIER | 0x300}, {"a", 'a'}, {"0x1800", 0x1800},
              {"Esc", VAL_ESC_VKEY}, {"Hyper+x", -1}, {"", -1}, {"F13", -1}, {"0xZZ", -1}};
  // With ctrl the letter is stored in upper case, while a plain "a" keeps its case. Unknown
  // modifiers, keys and malformed hex all give -1.
  for (const Key& k : keys) {
    EXPECT_EQ(UiParseKey(k.name), k.code) << k.name;
    if (k.code > 0) {
      // The codes are compared and not the names, because several spellings share a code: "Enter"
      // and "0x1800" are the same key.
      EXPECT_EQ(UiParseKey(UiKeyName(k.code)), k.code) << k.name;
    }
  }
  // Relies on the kinds being consecutive numbers, so a kind added between these two needs a name
  // that maps back to it.
  for (int kind = CTRL_NUMERIC; kind <= CTRL_GRAPH; ++kind) EXPECT_EQ(UiKindFromName(UiKindName(kind)), kind);
}

}  // namespace
}  // namespace qv
