// Controls: values, attributes, lists, text boxes, path controls, pictures.
#include <algorithm>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <limits>

#include "platform/rt/ui/ui_internal.h"

namespace qv {

// Tells whether the value is a text, which decides between SetNumValue and SetTextValue and which
// field of a list item counts. A ring or list box has no fixed answer: it follows data_type, so
// changing ATTR_DATA_TYPE can change the result.
bool UiControl::IsText() const {
  switch (kind) {
    case CTRL_STRING:
    case CTRL_TEXT_MSG:
    case CTRL_TEXT_BOX:
    case CTRL_PATH:
      return true;
    case CTRL_RING:
    case CTRL_LIST_BOX:
      return data_type == VAL_STRING;
    default:
      return false;
  }
}

// The range a numeric control of the given data type can hold.
double UiDataTypeMin(int dt) {
  switch (dt) {
    case VAL_CHAR: return -128;
    case VAL_UNSIGNED_CHAR: return 0;
    case VAL_SHORT_INTEGER: return -32768;
    case VAL_UNSIGNED_SHORT_INTEGER: return 0;
    case VAL_INTEGER: return -2147483648.0;
    case VAL_UNSIGNED_INTEGER: return 0;
    case VAL_FLOAT: return -std::numeric_limits<float>::max();
    // VAL_DOUBLE, VAL_STRING and unknown types get the full double range, so clamping to it leaves
    // a finite value as it is.
    default: return -std::numeric_limits<double>::max();
  }
}

// Upper end of the range whose lower end is UiDataTypeMin. ToDataType clamps with the pair, so a
// new integer type needs a case in both or it falls back to the range of a double.
double UiDataTypeMax(int dt) {
  switch (dt) {
    case VAL_CHAR: return 127;
    case VAL_UNSIGNED_CHAR: return 255;
    case VAL_SHORT_INTEGER: return 32767;
    case VAL_UNSIGNED_SHORT_INTEGER: return 65535;
    case VAL_INTEGER: return 2147483647.0;
    case VAL_UNSIGNED_INTEGER: return 4294967295.0;
    case VAL_FLOAT: return std::numeric_limits<float>::max();
    default: return std::numeric_limits<double>::max();
  }
}

namespace uiimpl {

namespace {

bool IsNumericKind(int kind) { return kind == CTRL_NUMERIC || kind == CTRL_COLOR_NUMERIC; }
// For these kinds SetNumValue stores 0 or 1 and drops the size of the number, so setting 5 reads
// back as 1.
bool IsSwitchKind(int kind) {
  return kind == CTRL_BINARY_SWITCH || kind == CTRL_TOGGLE_BUTTON || kind == CTRL_CHECK_BOX ||
         kind == CTRL_LED;
}
// Reading or writing the value of these kinds fails with UIE_NOT_SUPPORTED, while DefaultCtrl
// accepts them and does nothing.
bool HasNoValue(int kind) {
  return kind == CTRL_GRAPH || kind == CTRL_TIMER || kind == CTRL_PICTURE ||
         kind == CTRL_DECORATION;
}

// Estimates a character's width as six tenths of the point size, rounded up in whole-number
// arithmetic: 11 points give (66 + 9) / 10 = 7, 10 points give 69 / 10 = 6. No font is measured,
// so the layout does not depend on the view.
int CharWidth(int point) { return (point * 6 + 9) / 10; }

// Cuts a text into lines without their newlines. *open becomes true when the last line has no
// newline after it, which JoinLines needs to rebuild the same text. "a\nb" gives {a, b} and open,
// "a\n" gives {a} and not open, "\n" gives one empty line, and an empty text gives no lines and
// not open.
std::vector<std::string> SplitLines(const std::string& s, bool* open) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      if (open) *open = true;
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  if (open) *open = false;
  return out;
}

// Inverse of SplitLines: a newline goes between lines, and after the last one unless text_open is
// set. {a, b} becomes "a\nb" when open and "a\nb\n" when not. With no lines the result is empty
// whatever text_open says.
std::string JoinLines(const UiControl& c) {
  std::string s;
  for (size_t i = 0; i < c.lines.size(); ++i) {
    s += c.lines[i];
    if (i + 1 < c.lines.size() || !c.text_open) s += '\n';
  }
  return s;
}

// Keeps first_visible_line on an existing line, or at 0 when there are none. Code that shortens
// the lines or takes a new position from outside calls this afterwards.
void ClampFirstLine(UiControl& c) {
  int n = static_cast<int>(c.lines.size());
  c.first_visible_line = std::clamp(c.first_visible_line, 0, std::max(0, n - 1));
}

// Accepts whatever number lies between the two end constants, so a new data type has to be
// numbered between them to be settable.
bool ValidDataType(int dt) { return dt >= VAL_CHAR && dt <= VAL_UNSIGNED_CHAR; }

// Returns the first match or -1, so of items with equal values the lowest index wins. A non-null
// text compares texts, otherwise numbers are compared exactly. That works because Insert stores
// numbers through ToDataType and the lookups by number convert theirs the same way. A NaN matches
// nothing.
int FindItem(const UiControl& c, double num, const std::string* text) {
  for (size_t i = 0; i < c.items.size(); ++i) {
    if (text ? c.items[i].text == *text : c.items[i].num == num) return static_cast<int>(i);
  }
  return -1;
}

// Call it after the new top or left is stored. A label positioned by hand keeps its distance to
// the control by moving the same way; otherwise PlaceLabel works the position out again from the
// stored fields.
void MoveLabel(UiControl& c, int dtop, int dleft) {
  if (c.label_placed) {
    c.label_top += dtop;
    c.label_left += dleft;
  } else {
    PlaceLabel(c);
  }
}

}  // namespace

bool DataTypeIsText(int data_type) { return data_type == VAL_STRING; }

// Turns a number into one the data type can hold: integers are rounded with halves away from zero,
// then clamped. For VAL_UNSIGNED_CHAR, 2.5 becomes 3, 300 becomes 255 and -4 becomes 0. Values,
// limits, increments and list items go through here, so they can be compared with each other
// exactly.
double ToDataType(int dt, double v) {
  // NaN has to be dealt with first because std::clamp cannot order it. The floating types keep it,
  // the others get 0.
  if (std::isnan(v)) return dt == VAL_FLOAT || dt == VAL_DOUBLE ? v : 0.0;
  double lo = UiDataTypeMin(dt), hi = UiDataTypeMax(dt);
  // Clamping comes before the cast, since a double beyond the float range cannot be converted to
  // float with a defined result. An infinity therefore becomes the largest float.
  if (dt == VAL_FLOAT) return static_cast<double>(static_cast<float>(std::clamp(v, lo, hi)));
  if (dt == VAL_DOUBLE || dt == VAL_STRING) return v;
  return std::clamp(std::round(v), lo, hi);
}

// Gives the shortest decimal text that reads back as the same double, so 0.1 gives "0.1". It
// ignores the control's format and precision; UiCtrlValueText is the one that honours them.
std::string ShortNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

// Converts v to the control's data type and then applies its range. *out_of_range reports that the
// converted value was outside even when it has been pulled back in, so the caller must look at
// check_range itself. In an integer control with range 0 to 10, 10.4 is first rounded to 10 and
// counts as inside.
double Coerce(const UiControl& c, double v, bool* out_of_range) {
  v = ToDataType(c.data_type, v);
  bool oor = false;
  // A range counts while max is greater than min. Equal or reversed limits switch the check off.
  if (IsNumericKind(c.kind) && c.max > c.min) {
    oor = v < c.min || v > c.max;
    if (oor && c.check_range == VAL_COERCE) v = std::clamp(v, c.min, c.max);
  }
  if (out_of_range) *out_of_range = oor;
  return v;
}

// Builds a control with the defaults of its kind, without id, position or panel. NewCtrl fills in
// the rest and AddControl puts it in a panel. Kinds that set no data type here keep the one
// UiControl starts with.
UiControl MakeControl(int kind) {
  UiControl c;
  c.kind = kind;
  switch (kind) {
    case CTRL_NUMERIC:
      c.data_type = VAL_DOUBLE;
      c.format = VAL_FLOATING_PT_FORMAT;
      c.width = 80;
      c.height = 20;
      break;
    case CTRL_COLOR_NUMERIC:
      c.data_type = VAL_INTEGER;
      c.width = 40;
      c.height = 20;
      break;
    case CTRL_STRING:
    case CTRL_PATH:
      c.data_type = VAL_STRING;
      c.width = 160;
      c.height = 20;
      break;
    case CTRL_TEXT_MSG:
      // A text message is sized from its text, so no width or height is given here; SizeToText
      // supplies them in AddControl.
      c.data_type = VAL_STRING;
      c.mode = VAL_INDICATOR;
      c.size_to_text = true;
      c.text_bgcolor = VAL_TRANSPARENT;
      c.label_visible = false;
      break;
    case CTRL_TEXT_BOX:
      c.data_type = VAL_STRING;
      c.width = 240;
      c.height = 100;
      c.visible_lines = 6;
      break;
    case CTRL_COMMAND_BUTTON:
      c.width = 80;
      c.height = 24;
      c.text_bgcolor = VAL_PANEL_GRAY;
      break;
    case CTRL_BINARY_SWITCH:
    case CTRL_TOGGLE_BUTTON:
      c.width = 48;
      c.height = 24;
      break;
    case CTRL_CHECK_BOX:
      c.width = 16;
      c.height = 16;
      break;
    case CTRL_LED:
      c.width = 16;
      c.height = 16;
      c.mode = VAL_INDICATOR;
      break;
    case CTRL_RING:
      c.width = 120;
      c.height = 20;
      break;
    case CTRL_LIST_BOX:
      c.width = 160;
      c.height = 100;
      c.visible_lines = 6;
      break;
    case CTRL_PICTURE:
    case CTRL_DECORATION:
      c.mode = VAL_INDICATOR;
      c.width = 100;
      c.height = 80;
      c.label_visible = false;
      break;
    case CTRL_TIMER:
      c.mode = VAL_INDICATOR;
      // CtrlAttrSet refuses ATTR_VISIBLE for timers, so this stays false.
      c.visible = false;
      c.width = c.height = 0;
      c.label_visible = false;
      break;
    case CTRL_GRAPH:
      c.width = 400;
      c.height = 240;
      InitGraph(c);
      break;
    default:
      break;
  }
  return c;
}

// Works out the label's box from the control's position and size, unless the label was placed by
// hand (label_placed). Must run again after a change of either, or of the label's text, point size
// or visibility.
void PlaceLabel(UiControl& c) {
  if (c.label_placed) return;
  std::string plain = UiPlainLabel(c.label, nullptr);
  const bool inside = c.kind == CTRL_COMMAND_BUTTON || c.kind == CTRL_TEXT_MSG ||
                      c.kind == CTRL_DECORATION || c.kind == CTRL_PICTURE ||
                      c.kind == CTRL_TIMER || c.kind == CTRL_TOGGLE_BUTTON;
  // These labels take no room of their own. The zero size also makes GetCtrlBoundingRect leave the
  // label out.
  if (plain.empty() || !c.label_visible || inside) {
    c.label_top = c.top;
    c.label_left = c.left;
    c.label_width = 0;
    c.label_height = 0;
    return;
  }
  // Size from the character estimate: 8 characters at 10 points are 8 * 6 + 2 = 50 wide and 13
  // high.
  c.label_width = static_cast<int>(plain.size()) * CharWidth(c.label_point_size) + 2;
  c.label_height = c.label_point_size + 3;
  // Check boxes and LEDs have the label to the right, centred on their height: a control 16 high
  // with a label 13 high puts it 1 below the control's top and 4 past its right edge. Other kinds
  // have it above, with a gap of 1.
  if (c.kind == CTRL_CHECK_BOX || c.kind == CTRL_LED) {
    c.label_top = c.top + (c.height - c.label_height) / 2;
    c.label_left = c.left + c.width + 4;
  } else {
    c.label_top = c.top - c.label_height - 1;
    c.label_left = c.left;
  }
}

// Fits a text message to its text, and does nothing for other kinds or once size_to_text is off.
// The longest line sets the width and the number of lines the height: "ab\ncde" at 10 points is 3
// * 6 + 4 = 22 wide and 2 * 13 + 2 = 28 high. An empty text keeps the height of one line.
void SizeToText(UiControl& c) {
  if (c.kind != CTRL_TEXT_MSG || !c.size_to_text) return;
  std::vector<std::string> lines = SplitLines(c.text, nullptr);
  size_t longest = 0;
  for (const std::string& l : lines) longest = std::max(longest, l.size());
  c.width = static_cast<int>(longest) * CharWidth(c.text_point_size) + 4;
  c.height = static_cast<int>(std::max<size_t>(1, lines.size())) * (c.text_point_size + 3) + 2;
}

// Takes over a finished control and gives it a place in the panel. An id above 0 is kept;
// otherwise the first free one from next_ctrl_id upwards is taken. With next_ctrl_id 5 and ids 5
// and 6 in use, the control becomes 7 and next_ctrl_id 8. Returns the id.
int AddControl(UiPanel& p, UiControl c) {
  if (c.id <= 0) {
    int id = std::max(1, p.next_ctrl_id);
    while (p.Ctrl(id)) ++id;
    c.id = id;
  }
  p.next_ctrl_id = std::max(p.next_ctrl_id, c.id + 1);
  SizeToText(c);
  PlaceLabel(c);
  if (c.kind == CTRL_TIMER) ArmTimer(c);
  // Kept aside because c is moved from on the next line, and sent out after the control is in the
  // list, so a listener can find it.
  const int id = c.id;
  p.controls.push_back(std::move(c));
  Notify(UiChangeKind::CtrlCreated, p.handle, id);
  return id;
}

// Sets a value given as a number, with a meaning that depends on the kind: numeric controls store
// it, switches reduce it to 0 or 1, lists select the item that has it, and text controls take its
// ShortNumber text, which a text box appends. A refused value leaves the control as it was and
// sends no notification.
int SetNumValue(UiPanel& p, UiControl& c, double v, const char* fn, bool user) {
  (void)user;
  if (HasNoValue(c.kind)) return Fail(UIE_NOT_SUPPORTED, fn, std::string(UiKindName(c.kind)) + " has no value");
  if (c.IsText()) {
    // Checked before the conversion to text below, so a number cannot select an item whose text
    // happens to look like it.
    if (c.HasItems()) return Fail(UIE_BAD_VALUE, fn, "the list has text values");
    return SetTextValue(p, c, ShortNumber(v), fn, user);
  }
  if (IsNumericKind(c.kind)) {
    bool oor = false;
    double nv = Coerce(c, v, &oor);
    // Coerce reports out of range in the other modes too, so the mode is tested here. VAL_COERCE
    // has already clamped nv; VAL_NOTIFY refuses, before c.num is touched.
    if (oor && c.check_range == VAL_NOTIFY)
      return Fail(UIE_BAD_VALUE, fn, ShortNumber(v) + " is outside " + ShortNumber(c.min) + " .. " + ShortNumber(c.max));
    c.num = nv;
  } else if (IsSwitchKind(c.kind)) {
    c.num = v != 0.0 ? 1.0 : 0.0;
  } else if (c.kind == CTRL_COMMAND_BUTTON) {
    c.num = ToDataType(VAL_INTEGER, v);
  } else if (c.HasItems()) {
    // The value is converted to the list's data type first, as Insert did with the items, so 2.6
    // finds the item 3 in an integer list.
    int i = FindItem(c, ToDataType(c.data_type, v), nullptr);
    if (i < 0) return Fail(UIE_BAD_VALUE, fn, "no item with the value " + ShortNumber(v));
    c.index = i;
  }
  Notify(UiChangeKind::CtrlValue, p.handle, c.id);
  return 0;
}

// Sets a value given as a text: strings and paths replace theirs and cut it at max_entry_length,
// text boxes append, and text lists select the item whose value is exactly v.
int SetTextValue(UiPanel& p, UiControl& c, const std::string& v, const char* fn, bool user) {
  (void)user;
  if (!c.IsText()) {
    if (HasNoValue(c.kind)) return Fail(UIE_NOT_SUPPORTED, fn, std::string(UiKindName(c.kind)) + " has no value");
    return Fail(UIE_BAD_VALUE, fn, "a text for a control with a numeric value");
  }
  switch (c.kind) {
    case CTRL_STRING:
    case CTRL_PATH:
      c.text = v;
      // A negative max_entry_length means no limit. The length counts bytes of the string.
      if (c.max_entry_length >= 0 && c.text.size() > static_cast<size_t>(c.max_entry_length))
        c.text.resize(static_cast<size_t>(c.max_entry_length));
      break;
    case CTRL_TEXT_MSG:
      c.text = v;
      if (c.size_to_text) {
        SizeToText(c);
        // The size changed along with the text, so a view needs this notification as well as the
        // value one below.
        Notify(UiChangeKind::CtrlAttribute, p.handle, c.id, ATTR_WIDTH);
      }
      break;
    case CTRL_TEXT_BOX: {
      // Joining and splitting again lets the new text continue an open last line. With {a} open,
      // adding "b\nc" gives {ab, c}; with {a} closed it gives {a, b, c}.
      std::string full = JoinLines(c) + v;  // a text box appends
      c.lines = SplitLines(full, &c.text_open);
      ClampFirstLine(c);
      Notify(UiChangeKind::CtrlItems, p.handle, c.id);
      // Returns here because CtrlItems has been sent and stands in for the CtrlValue notification
      // at the end.
      return 0;
    }
    // What remains is a ring or list box with text values, since IsText let nothing else through.
    default: {
      int i = FindItem(c, 0, &v);
      if (i < 0) return Fail(UIE_BAD_VALUE, fn, "no item with the value \"" + v + "\"");
      c.index = i;
      break;
    }
  }
  Notify(UiChangeKind::CtrlValue, p.handle, c.id);
  return 0;
}

// ---------------------------------------------------------------- attributes

// The plain attributes of a control: one field each, set within a range
// (whole numbers), as a flag or as a text, and read back as stored; `after`
// is what a change needs next (the label placed again, the size fitted to
// the text). The other attributes need code of their own below.
enum class PlainAfter { Nothing, PlaceLabel, LabelPlaced, SizeToText };
// One row of kPlainAttrs. One of number, flag and text is set: SetPlain and CtrlAttrGet test
// number, then flag, and take the text pointer without a test, so a row with none of them would
// dereference null. lo and hi are inclusive and apply to number.
struct PlainAttr {
  int id;
  int UiControl::*number = nullptr;
  bool UiControl::*flag = nullptr;
  std::string UiControl::*text = nullptr;
  int lo = INT_MIN, hi = INT_MAX;
  PlainAfter after = PlainAfter::Nothing;
};

constexpr PlainAttr Num(int id, int UiControl::*m, int lo = INT_MIN, int hi = INT_MAX,
                        PlainAfter after = PlainAfter::Nothing) {
  return PlainAttr{id, m, nullptr, nullptr, lo, hi, after};
}
constexpr PlainAttr Flag(int id, bool UiControl::*m, PlainAfter after = PlainAfter::Nothing) {
  return PlainAttr{id, nullptr, m, nullptr, INT_MIN, INT_MAX, after};
}
constexpr PlainAttr Text(int id, std::string UiControl::*m, PlainAfter after = PlainAfter::Nothing) {
  return PlainAttr{id, nullptr, nullptr, m, INT_MIN, INT_MAX, after};
}

// An id listed here is handled fully by the table, for setting and for reading, and the switches
// in CtrlAttrSet and CtrlAttrGet are not reached for it. Ranges between two VAL_ constants accept
// the numbers in between, so the constants of such a group must be numbered in a row with these at
// the ends.
constexpr PlainAttr kPlainAttrs[] = {
    Flag(ATTR_DIMMED, &UiControl::dimmed),
    Num(ATTR_CTRL_MODE, &UiControl::mode, VAL_NORMAL, VAL_VALIDATE),
    Text(ATTR_LABEL_TEXT, &UiControl::label, PlainAfter::PlaceLabel),
    Num(ATTR_TEXT_COLOR, &UiControl::text_color),
    Num(ATTR_TEXT_BGCOLOR, &UiControl::text_bgcolor),
    Num(ATTR_ON_COLOR, &UiControl::on_color),
    Num(ATTR_OFF_COLOR, &UiControl::off_color),
    Num(ATTR_FRAME_COLOR, &UiControl::frame_color),
    Num(ATTR_PRECISION, &UiControl::precision, 0, 15),
    Num(ATTR_FORMAT, &UiControl::format, VAL_FLOATING_PT_FORMAT, VAL_HEX_FORMAT),
    Num(ATTR_CHECK_RANGE, &UiControl::check_range, VAL_COERCE, VAL_NOTIFY),
    Num(ATTR_VISIBLE_LINES, &UiControl::visible_lines, 1),
    Num(ATTR_TEXT_POINT_SIZE, &UiControl::text_point_size, 1, 200, PlainAfter::SizeToText),
    Num(ATTR_LABEL_POINT_SIZE, &UiControl::label_point_size, 1, 200, PlainAfter::PlaceLabel),
    Num(ATTR_LABEL_TOP, &UiControl::label_top, INT_MIN, INT_MAX, PlainAfter::LabelPlaced),
    Num(ATTR_LABEL_LEFT, &UiControl::label_left, INT_MIN, INT_MAX, PlainAfter::LabelPlaced),
    Num(ATTR_LABEL_WIDTH, &UiControl::label_width, 0, INT_MAX, PlainAfter::LabelPlaced),
    Num(ATTR_LABEL_HEIGHT, &UiControl::label_height, 0, INT_MAX, PlainAfter::LabelPlaced),
    Flag(ATTR_LABEL_VISIBLE, &UiControl::label_visible, PlainAfter::PlaceLabel),
    Num(ATTR_SHORTCUT_KEY, &UiControl::shortcut, 0),
    Text(ATTR_TEXT_FONT, &UiControl::font),
    Flag(ATTR_TEXT_BOLD, &UiControl::bold),
    Num(ATTR_TEXT_JUSTIFY, &UiControl::justify, VAL_LEFT_JUSTIFIED, VAL_CENTER_JUSTIFIED),
    Num(ATTR_FIT_MODE, &UiControl::fit_mode, VAL_PICT_CORNER, VAL_SIZE_TO_PICTURE),
    Flag(ATTR_FRAME_VISIBLE, &UiControl::frame_visible),
    Flag(ATTR_NO_EDIT_TEXT, &UiControl::no_edit_text),
    Flag(ATTR_PASSWORD_MASK, &UiControl::password_mask),
    Text(ATTR_ON_TEXT, &UiControl::on_text),
    Text(ATTR_OFF_TEXT, &UiControl::off_text),
    Flag(ATTR_SHOW_INCDEC_ARROWS, &UiControl::show_incdec),
};

const PlainAttr* FindPlain(int id) {
  for (const PlainAttr& a : kPlainAttrs)
    if (a.id == id) return &a;
  return nullptr;
}

// Stores a plain attribute; false when the number is out of its range.
bool SetPlain(UiControl& c, const PlainAttr& a, const AttrValue& v, int iv) {
  if (a.number) {
    // Tested before the store, so a refused number leaves the old one in place.
    if (iv < a.lo || iv > a.hi) return false;
    c.*(a.number) = iv;
  } else if (a.flag) {
    c.*(a.flag) = iv != 0;
  } else {
    c.*(a.text) = v.text;
  }
  // Runs after the store because the functions called read the new field.
  switch (a.after) {
    case PlainAfter::Nothing: break;
    case PlainAfter::PlaceLabel: PlaceLabel(c); break;
    // From here on PlaceLabel leaves this label alone, and MoveLabel shifts it by the distance the
    // control moves. DuplicateCtrl clears the flag in the copy.
    case PlainAfter::LabelPlaced: c.label_placed = true; break;
    case PlainAfter::SizeToText: SizeToText(c); break;
  }
  return true;
}

// Sets an attribute in stages: the graph code gets the first chance, then UiFindAttribute's entry
// decides whether the attribute fits a control, may be written and takes a text or a number, then
// the plain table or the switch stores it. At the end focus is dropped if needed and one
// CtrlAttribute notification goes out. A refusal returns before that notification.
int CtrlAttrSet(UiPanel& p, UiControl& c, int attribute, const AttrValue& v, const char* fn) {
  bool handled = false;
  int st = GraphAttrSet(p, c, attribute, v, fn, &handled);
  if (handled) return st;
  const UiAttrInfo* info = UiFindAttribute(attribute);
  if (!info || !(info->scope & kAttrCtrl))
    return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of a control");
  if (info->read_only) return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " is read only");
  // An attribute of type CtrlValue takes whatever kind of value the control holds, so the same
  // attribute can want a text on a string control and a number on a numeric one.
  const bool text_attr = info->type == UiAttrType::Text ||
                         (info->type == UiAttrType::CtrlValue && c.IsText());
  if (text_attr != v.is_text)
    return Fail(UIE_BAD_VALUE, fn, std::string(info->name) + (text_attr ? " takes a text" : " takes a number"));
  const double d = v.num;
  // Clamped before rounding so that the conversion to int cannot overflow: 3e9 becomes 2147483647.
  // Cases that need fractions or larger numbers use d instead.
  const int iv = v.is_text ? 0 : static_cast<int>(std::llround(std::clamp(d, -2147483648.0, 2147483647.0)));
  const bool b = iv != 0;
  auto bad = [&]() {
    return Fail(UIE_BAD_VALUE, fn, std::string(info->name) + " = " + (v.is_text ? v.text : ShortNumber(d)));
  };
  const PlainAttr* plain = FindPlain(attribute);
  if (plain && !SetPlain(c, *plain, v, iv)) return bad();
  // -1 sends attributes the table has already stored past the switch but still through the focus
  // check and notification below it.
  switch (plain ? -1 : attribute) {
    case -1:  // a plain attribute, stored above
      break;
    case ATTR_TOP: {
      // The distance has to be taken before top is overwritten, because a label placed by hand
      // moves by it.
      int dt = iv - c.top;
      c.top = iv;
      MoveLabel(c, dt, 0);
      break;
    }
    case ATTR_LEFT: {
      int dl = iv - c.left;
      c.left = iv;
      MoveLabel(c, 0, dl);
      break;
    }
    case ATTR_WIDTH:
      if (iv < 0) return bad();
      c.width = iv;
      // A size given explicitly ends the fitting to the text; otherwise the next text would undo
      // it.
      c.size_to_text = false;
      PlaceLabel(c);
      break;
    case ATTR_HEIGHT:
      if (iv < 0) return bad();
      c.height = iv;
      c.size_to_text = false;
      PlaceLabel(c);
      break;
    case ATTR_VISIBLE:
      if (c.kind == CTRL_TIMER) return Fail(UIE_NOT_SUPPORTED, fn, "a timer is never visible");
      c.visible = b;
      if (!b && p.active_ctrl == c.id) p.active_ctrl = 0;
      break;
    case ATTR_INCR_VALUE:
      // Written as a negated comparison so that NaN is refused along with negative numbers.
      if (!(d >= 0) || !std::isfinite(d)) return bad();
      c.increment = ToDataType(c.data_type, d);
      break;
    case ATTR_MIN_VALUE:
    case ATTR_MAX_VALUE: {
      if (!std::isfinite(d)) return bad();
      double nv = ToDataType(c.data_type, d);
      if (attribute == ATTR_MIN_VALUE) c.min = nv; else c.max = nv;
      // The limits are set one at a time, so the range may be reversed in between. Going from
      // 0..10 to 100..200 with the value 5, setting min to 100 leaves 100..10 and the value alone;
      // setting max to 200 makes the range valid and moves the value to 100.
      if (IsNumericKind(c.kind) && c.max > c.min && c.check_range == VAL_COERCE) {
        double old = c.num;
        c.num = std::clamp(c.num, c.min, c.max);
        // The value changed as a side effect, which the CtrlAttribute notification for the limit
        // does not tell.
        if (c.num != old) Notify(UiChangeKind::CtrlValue, p.handle, c.id);
      }
      break;
    }
    case ATTR_DEFAULT_VALUE:
      if (v.is_text) c.default_text = v.text;
      else c.default_num = IsNumericKind(c.kind) ? Coerce(c, d, nullptr) : ToDataType(c.data_type, d);
      break;
    case ATTR_DATA_TYPE: {
      if (!ValidDataType(iv)) return bad();
      if (c.HasItems()) {
        // An item holds its value either as text or as number, so items already in the list cannot
        // follow a switch between the two. An empty list can switch freely.
        if (!c.items.empty() && DataTypeIsText(iv) != DataTypeIsText(c.data_type))
          return Fail(UIE_BAD_VALUE, fn, "the list has items of the other kind of value");
        for (UiListItem& it : c.items) it.num = ToDataType(iv, it.num);
      } else if (IsNumericKind(c.kind)) {
        if (DataTypeIsText(iv)) return bad();
      } else {
        return Fail(UIE_NOT_SUPPORTED, fn, "the data type of " + std::string(UiKindName(c.kind)));
      }
      // The fields with numbers are converted together so they stay comparable. Rounding and
      // clamping keep their order, so a value within its limits stays within them. The loss is
      // permanent: 3.6 becomes 4 in an integer type and stays 4 after a change back to double.
      c.data_type = iv;
      c.num = ToDataType(iv, c.num);
      c.min = ToDataType(iv, c.min);
      c.max = ToDataType(iv, c.max);
      c.increment = ToDataType(iv, c.increment);
      c.default_num = ToDataType(iv, c.default_num);
      Notify(UiChangeKind::CtrlValue, p.handle, c.id);
      break;
    }
    case ATTR_CHECK_MODE:
      if (c.kind != CTRL_LIST_BOX) return Fail(UIE_NOT_SUPPORTED, fn, "check marks need a list box");
      c.check_mode = b;
      break;
    case ATTR_FIRST_VISIBLE_LINE:
      if (iv < 0) return bad();
      c.first_visible_line = iv;
      ClampFirstLine(c);
      break;
    case ATTR_INTERVAL:
      if (c.kind != CTRL_TIMER) return Fail(UIE_NOT_SUPPORTED, fn, "not a timer control");
      if (!(d >= 0) || !std::isfinite(d)) return bad();
      // Stored before ArmTimer, which is handed the control and no interval.
      c.interval = d;
      ArmTimer(c);
      break;
    case ATTR_ENABLED:
      if (c.kind != CTRL_TIMER) return Fail(UIE_NOT_SUPPORTED, fn, "not a timer control");
      // Arms the timer on the step from off to on. Enabling one that is already running does not
      // start its wait again.
      if (b && !c.enabled) ArmTimer(c);
      c.enabled = b;
      break;
    case ATTR_SIZE_TO_TEXT:
      c.size_to_text = b;
      SizeToText(c);
      PlaceLabel(c);
      break;
    case ATTR_CTRL_INDEX:
      // SetCtrlIndex looks the control up again, checks the range and sends CtrlValue. Returning
      // its status directly means no CtrlAttribute notification follows.
      return SetCtrlIndex(p.handle, c.id, iv);
    case ATTR_MAX_ENTRY_LENGTH:
      // -1 is the value for no limit, so it is the lowest one accepted.
      if (iv < -1) return bad();
      c.max_entry_length = iv;
      // A text already longer than the new limit is cut at once, and the value notification tells
      // that the content changed too.
      if (iv >= 0 && c.text.size() > static_cast<size_t>(iv)) {
        c.text.resize(static_cast<size_t>(iv));
        Notify(UiChangeKind::CtrlValue, p.handle, c.id);
      }
      break;
    case ATTR_PATH_HISTORY_LENGTH:
      if (c.kind != CTRL_PATH) return Fail(UIE_NOT_SUPPORTED, fn, "not a path control");
      if (iv < 0) return bad();
      c.history_length = iv;
      // A length of 0 means no limit. AddItemToPathCtrlHistory puts the newest path first, so
      // cutting the end drops the oldest ones.
      if (iv > 0 && c.history.size() > static_cast<size_t>(iv)) c.history.resize(static_cast<size_t>(iv));
      break;
    case ATTR_PATH_DIRECTORY_ONLY:
      if (c.kind != CTRL_PATH) return Fail(UIE_NOT_SUPPORTED, fn, "not a path control");
      c.directories_only = b;
      break;
    default:
      return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " cannot be set on a control");
  }
  // A control that is dimmed, hidden or made an indicator loses the keyboard
  // focus: Enter must not act on it. The window system moves the focus on
  // (the view reports where); until then no control is active.
  if ((attribute == ATTR_DIMMED || attribute == ATTR_CTRL_MODE) && p.active_ctrl == c.id &&
      !UiCtrlOperable(p.handle, c.id))
    p.active_ctrl = 0;
  Notify(UiChangeKind::CtrlAttribute, p.handle, c.id, attribute);
  return 0;
}

// Reads an attribute into v, filling either num or text as v->is_text says. Unlike the setter it
// does not test read_only, and it reads the table and then the switch in the same order.
int CtrlAttrGet(const UiPanel& p, const UiControl& c, int attribute, AttrValue* v, const char* fn) {
  bool handled = false;
  int st = GraphAttrGet(c, attribute, v, fn, &handled);
  if (handled) return st;
  const UiAttrInfo* info = UiFindAttribute(attribute);
  if (!info || !(info->scope & kAttrCtrl))
    return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of a control");
  // Set before the value is read because ATTR_DEFAULT_VALUE below chooses its field by it and the
  // public getters decide from it whether a number can be handed out.
  v->is_text = info->type == UiAttrType::Text ||
               (info->type == UiAttrType::CtrlValue && c.IsText());
  double& n = v->num;
  if (const PlainAttr* a = FindPlain(attribute)) {
    if (a->number) n = c.*(a->number);
    else if (a->flag) n = c.*(a->flag);
    else v->text = c.*(a->text);
    return 0;
  }
  switch (attribute) {
    case ATTR_TOP: n = c.top; break;
    case ATTR_LEFT: n = c.left; break;
    case ATTR_WIDTH: n = c.width; break;
    case ATTR_HEIGHT: n = c.height; break;
    case ATTR_VISIBLE: n = c.visible; break;
    case ATTR_CONSTANT_NAME: v->text = c.constant; break;
    case ATTR_CALLBACK_NAME: v->text = c.callback_name; break;
    case ATTR_INCR_VALUE: n = c.increment; break;
    case ATTR_MIN_VALUE: n = c.min; break;
    case ATTR_MAX_VALUE: n = c.max; break;
    case ATTR_DEFAULT_VALUE:
      if (v->is_text) v->text = c.default_text; else n = c.default_num;
      break;
    case ATTR_DATA_TYPE: n = c.data_type; break;
    case ATTR_CHECK_MODE: n = c.check_mode; break;
    case ATTR_FIRST_VISIBLE_LINE: n = c.first_visible_line; break;
    case ATTR_INTERVAL:
      if (c.kind != CTRL_TIMER) return Fail(UIE_NOT_SUPPORTED, fn, "not a timer control");
      n = c.interval;
      break;
    case ATTR_ENABLED:
      if (c.kind != CTRL_TIMER) return Fail(UIE_NOT_SUPPORTED, fn, "not a timer control");
      n = c.enabled;
      break;
    case ATTR_CTRL_STYLE: n = c.kind; break;
    case ATTR_SIZE_TO_TEXT: n = c.size_to_text; break;
    case ATTR_CTRL_INDEX: n = c.index; break;
    case ATTR_STRING_TEXT_LENGTH:
      // A text box keeps its content in lines, so the length is that of the joined text, newlines
      // included.
      n = static_cast<double>(c.kind == CTRL_TEXT_BOX ? JoinLines(c).size() : c.text.size());
      break;
    case ATTR_MAX_ENTRY_LENGTH: n = c.max_entry_length; break;
    case ATTR_NUM_ITEMS:
      // What counts as an item depends on the kind: lines for a text box, remembered paths for a
      // path control, list items for the rest.
      n = static_cast<double>(c.kind == CTRL_TEXT_BOX ? c.lines.size()
                              : c.kind == CTRL_PATH  ? c.history.size()
                                                     : c.items.size());
      break;
    case ATTR_PATH_HISTORY_LENGTH: n = c.history_length; break;
    case ATTR_PATH_DIRECTORY_ONLY: n = c.directories_only; break;
    case ATTR_NEXT_CTRL: {
      // 0 is the answer for the last control of the panel, as control ids start at 1. The loop
      // bound is written as i + 1 so that it does not wrap round for an empty list.
      n = 0;
      for (size_t i = 0; i + 1 < p.controls.size(); ++i)
        if (p.controls[i].id == c.id) n = p.controls[i + 1].id;
      break;
    }
    default:
      return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " cannot be read from a control");
  }
  return 0;
}

// The control holds handles and the bitmaps themselves live in the table of M(), so they have to
// be erased there before the control goes, or they would stay behind with no owner.
void DiscardCtrlBitmaps(UiControl& c) {
  for (auto& [img, bmp] : c.bitmaps) M().bitmaps.erase(bmp);
  c.bitmaps.clear();
}

}  // namespace uiimpl

using namespace uiimpl;

// ---------------------------------------------------------------- values

namespace {

int SetNum(int panel, int control, double v) {
  static const char* fn = "SetCtrlVal";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = Ctrl(panel, control, fn, &st, &p);
  if (!c) return st;
  return SetNumValue(*p, *c, v, fn, false);
}

// Shared reader behind the numeric GetCtrlVal overloads. A control holding a text succeeds if
// ParseNumber accepts it, a list gives the value of its selected item, and the other kinds give
// num.
int GetNum(int panel, int control, double* v) {
  static const char* fn = "GetCtrlVal";
  if (!v) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = Ctrl(panel, control, fn, &st);
  if (!c) return st;
  if (HasNoValue(c->kind)) return Fail(UIE_NOT_SUPPORTED, fn, std::string(UiKindName(c->kind)) + " has no value");
  if (c->IsText()) {
    // A text list is not parsed, which mirrors SetNumValue refusing a number for it.
    if (!c->HasItems() && ParseNumber(c->text, v)) return 0;
    return Fail(UIE_BAD_VALUE, fn, "the control holds a text");
  }
  if (c->HasItems()) {
    // An empty list has index -1, so there is no selected item to read.
    if (c->index < 0 || c->index >= static_cast<int>(c->items.size()))
      return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "the list is empty");
    *v = c->items[static_cast<size_t>(c->index)].num;
    return 0;
  }
  *v = c->num;
  return 0;
}

template <typename T>
int GetAs(int panel, int control, T* out) {
  if (!out) return Fail(UIE_NULL_POINTER, "GetCtrlVal");
  double d = 0;
  int st = GetNum(panel, control, &d);
  if (st < 0) return st;
  if constexpr (std::is_floating_point_v<T>) {
    *out = static_cast<T>(d);
  } else {
    double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    double hi = static_cast<double>(std::numeric_limits<T>::max());
    // The largest 64-bit values are not doubles: max() as a double is one
    // above it, so the ends are given as the type's own limits.
    if (std::isnan(d)) d = 0;
    d = std::round(d);
    // Testing with >= matters for 64-bit types: their max() rounds up to a power of two as a
    // double, and casting that value back would overflow. Values at or past either end take the
    // limit directly, and the cast sees just what lies strictly between.
    if (d >= hi) *out = std::numeric_limits<T>::max();
    else if (d <= lo) *out = std::numeric_limits<T>::lowest();
    else *out = static_cast<T>(d);
  }
  return 0;
}

}  // namespace

int SetCtrlVal(int panel, int control, int value) { return SetNum(panel, control, value); }
int SetCtrlVal(int panel, int control, unsigned int value) { return SetNum(panel, control, value); }
int SetCtrlVal(int panel, int control, long value) { return SetNum(panel, control, static_cast<double>(value)); }
int SetCtrlVal(int panel, int control, unsigned long value) { return SetNum(panel, control, static_cast<double>(value)); }
// Values travel as doubles, so a 64-bit integer beyond 2^53 can lose its last digits:
// 9007199254740993 arrives as 9007199254740992.
int SetCtrlVal(int panel, int control, long long value) { return SetNum(panel, control, static_cast<double>(value)); }
int SetCtrlVal(int panel, int control, unsigned long long value) { return SetNum(panel, control, static_cast<double>(value)); }
int SetCtrlVal(int panel, int control, double value) { return SetNum(panel, control, value); }

int SetCtrlVal(int panel, int control, const std::string& value) {
  static const char* fn = "SetCtrlVal";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = Ctrl(panel, control, fn, &st, &p);
  if (!c) return st;
  return SetTextValue(*p, *c, value, fn, false);
}

int SetCtrlVal(int panel, int control, const char* value) {
  // Building a std::string from a null pointer is undefined, so null has to be caught before the
  // other overload is called.
  if (!value) return Fail(UIE_NULL_POINTER, "SetCtrlVal");
  return SetCtrlVal(panel, control, std::string(value));
}

// Without a size, a char pointer means one small number, not a text buffer. The overload with a
// size is the one that copies text.
int GetCtrlVal(int panel, int control, char* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, unsigned char* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, short* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, unsigned short* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, int* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, unsigned int* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, long* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, unsigned long* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, long long* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, float* value) { return GetAs(panel, control, value); }
int GetCtrlVal(int panel, int control, double* value) { return GetAs(panel, control, value); }

// Reads any kind of value as text. Numbers come out through ShortNumber, in full and without the
// control's format; UiCtrlValueText gives the displayed form.
int GetCtrlVal(int panel, int control, std::string* value) {
  static const char* fn = "GetCtrlVal";
  if (!value) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = Ctrl(panel, control, fn, &st);
  if (!c) return st;
  if (HasNoValue(c->kind)) return Fail(UIE_NOT_SUPPORTED, fn, std::string(UiKindName(c->kind)) + " has no value");
  if (c->kind == CTRL_TEXT_BOX) {
    *value = JoinLines(*c);
  } else if (c->HasItems()) {
    if (c->index < 0 || c->index >= static_cast<int>(c->items.size()))
      return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "the list is empty");
    const UiListItem& it = c->items[static_cast<size_t>(c->index)];
    *value = c->IsText() ? it.text : ShortNumber(it.num);
  } else if (c->IsText()) {
    *value = c->text;
  } else {
    *value = ShortNumber(c->num);
  }
  return 0;
}

int GetCtrlVal(int panel, int control, char* buffer, size_t size) {
  std::string s;
  int st = GetCtrlVal(panel, control, &s);
  if (st < 0) {
    // On failure the buffer becomes an empty string, so a caller that ignores the status does not
    // read old content.
    if (buffer && size) buffer[0] = '\0';
    return st;
  }
  return CopyOut(s, buffer, size, "GetCtrlVal");
}

// Gives what the control shows, where GetCtrlVal gives what it holds: a list yields the label of
// the selected item rather than its value, and numbers follow format and precision. With no
// control or nothing selected it returns an empty text and reports no error.
std::string UiCtrlValueText(int panel, int control) {
  const UiControl* c = UiFindCtrl(panel, control);
  if (!c) return "";
  if (c->HasItems()) {
    if (c->index < 0 || c->index >= static_cast<int>(c->items.size())) return "";
    return c->items[static_cast<size_t>(c->index)].label;
  }
  if (c->kind == CTRL_TEXT_BOX) return JoinLines(*c);
  if (c->IsText()) return c->text;
  if (HasNoValue(c->kind)) return "";
  if (c->format == VAL_HEX_FORMAT) {
    char buf[32];
    // The bound of 9.2e18 lies just inside the range of long long, so the cast below is defined
    // even for huge values and infinities. Negative numbers appear in two's complement: -1 gives
    // sixteen F digits.
    const double whole = std::isnan(c->num) ? 0.0 : std::clamp(std::round(c->num), -9.2e18, 9.2e18);
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(static_cast<long long>(whole)));
    return buf;
  }
  if (c->format == VAL_SCIENTIFIC_FORMAT || c->format == VAL_ENGINEERING_FORMAT) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, c->num, std::chars_format::scientific,
                                 std::clamp(c->precision, 0, 15));
    return ec == std::errc() ? std::string(buf, p) : std::string();
  }
  // Integer data types are shown without decimals, whatever the precision says.
  if (c->data_type != VAL_FLOAT && c->data_type != VAL_DOUBLE) return FormatNumber(c->num, 0);
  return FormatNumber(c->num, c->precision);
}

// ---------------------------------------------------------------- attributes

int SetCtrlAttribute(int panel, int control, int attribute, int value) {
  // Goes through the double overload, which holds each int exactly, so both share one path.
  return SetCtrlAttribute(panel, control, attribute, static_cast<double>(value));
}

int SetCtrlAttribute(int panel, int control, int attribute, double value) {
  static const char* fn = "SetCtrlAttribute";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = Ctrl(panel, control, fn, &st, &p);
  if (!c) return st;
  return CtrlAttrSet(*p, *c, attribute, AttrValue{false, value, {}}, fn);
}

int SetCtrlAttribute(int panel, int control, int attribute, const char* value) {
  static const char* fn = "SetCtrlAttribute";
  if (!value) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = Ctrl(panel, control, fn, &st, &p);
  if (!c) return st;
  return CtrlAttrSet(*p, *c, attribute, AttrValue{true, 0.0, value}, fn);
}

namespace {
int GetAttr(int panel, int control, int attribute, AttrValue* v) {
  static const char* fn = "GetCtrlAttribute";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = Ctrl(panel, control, fn, &st, &p);
  if (!c) return st;
  return CtrlAttrGet(*p, *c, attribute, v, fn);
}
}  // namespace

// Reads a numeric attribute as an int: fractions are rounded and numbers beyond the int range end
// at its limits. A text attribute is an error here, while the std::string overload accepts both
// kinds.
int GetCtrlAttribute(int panel, int control, int attribute, int* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetCtrlAttribute");
  AttrValue v;
  int st = GetAttr(panel, control, attribute, &v);
  if (st < 0) return st;
  if (v.is_text) return Fail(UIE_BAD_VALUE, "GetCtrlAttribute", "the attribute is a text");
  *value = static_cast<int>(std::llround(std::clamp(v.num, -2147483648.0, 2147483647.0)));
  return 0;
}

int GetCtrlAttribute(int panel, int control, int attribute, double* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetCtrlAttribute");
  AttrValue v;
  int st = GetAttr(panel, control, attribute, &v);
  if (st < 0) return st;
  if (v.is_text) return Fail(UIE_BAD_VALUE, "GetCtrlAttribute", "the attribute is a text");
  *value = v.num;
  return 0;
}

int GetCtrlAttribute(int panel, int control, int attribute, std::string* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetCtrlAttribute");
  AttrValue v;
  int st = GetAttr(panel, control, attribute, &v);
  if (st < 0) return st;
  *value = v.is_text ? v.text : ShortNumber(v.num);
  return 0;
}

int GetCtrlAttribute(int panel, int control, int attribute, char* buffer, size_t size) {
  std::string s;
  int st = GetCtrlAttribute(panel, control, attribute, &s);
  if (st < 0) {
    if (buffer && size) buffer[0] = '\0';
    return st;
  }
  return CopyOut(s, buffer, size, "GetCtrlAttribute");
}

// Goes on after a failure so the remaining controls still get the attribute, and returns the first
// error. A negative result therefore does not mean that nothing was changed.
int SetAttributeForCtrls(int panel, int attribute, int value, const std::vector<int>& controls) {
  int first = 0;
  for (int c : controls) {
    int st = SetCtrlAttribute(panel, c, attribute, value);
    if (st < 0 && first == 0) first = st;
  }
  return first;
}

// The arguments after count must be exactly count ints. Neither their number nor their type can be
// checked here, and reading past them is undefined.
int SetAttributeForCtrls(int panel, int attribute, int value, int count, ...) {
  if (count < 0) return Fail(UIE_BAD_ARGUMENT, "SetAttributeForCtrls", "negative count");
  std::vector<int> ids;
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) ids.push_back(va_arg(ap, int));
  va_end(ap);
  return SetAttributeForCtrls(panel, attribute, value, ids);
}

// ---------------------------------------------------------------- focus, callbacks, structure

int SetActiveCtrl(int panel, int control) {
  static const char* fn = "SetActiveCtrl";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = Ctrl(panel, control, fn, &st, &p);
  if (!c) return st;
  if (c->kind == CTRL_TIMER || c->kind == CTRL_DECORATION)
    return Fail(UIE_NOT_SUPPORTED, fn, "the control cannot take the focus");
  p->active_ctrl = control;
  Notify(UiChangeKind::ActiveCtrl, panel, control);
  return 0;
}

// One return value carries both results: a negative number is an error, 0 means no control is
// active, and above that it is the control's id.
int GetActiveCtrl(int panel) {
  int st = 0;
  UiPanel* p = Panel(panel, "GetActiveCtrl", &st);
  if (!p) return st;
  return p->active_ctrl;
}

int InstallCtrlCallback(int panel, int control, CtrlCallbackPtr fn, void* callback_data) {
  int st = 0;
  UiControl* c = Ctrl(panel, control, "InstallCtrlCallback", &st);
  if (!c) return st;
  c->callback = fn;
  c->callback_data = callback_data;
  // Removing the callback also clears its name, so ATTR_CALLBACK_NAME does not go on reporting
  // one. Installing a function leaves the name as it is.
  if (!fn) c->callback_name.clear();
  return 0;
}

// Copies a control with its content into the same or another panel. The copy gets a new id from
// AddControl, no constant name, bitmaps of its own and, if label is not null, a new label. Returns
// the new id or an error.
int DuplicateCtrl(int src_panel, int control, int dest_panel, const char* label, int top,
                  int left) {
  static const char* fn = "DuplicateCtrl";
  int st = 0;
  UiControl* c = Ctrl(src_panel, control, fn, &st);
  if (!c) return st;
  UiPanel* dest = Panel(dest_panel, fn, &st);
  if (!dest) return st;
  // A full copy is taken before AddControl, because adding to the same panel's list may move the
  // controls that c points into.
  UiControl copy = *c;
  copy.id = 0;
  copy.constant.clear();
  // The copied handles still belong to the source. Keeping them would let discarding one control
  // erase the bitmaps of the other, so they are dropped and each bitmap found is stored again
  // under a new handle.
  copy.bitmaps.clear();
  for (auto& [img, bmp] : c->bitmaps) {
    auto it = M().bitmaps.find(bmp);
    // A handle with no entry in the table is left out of the copy.
    if (it == M().bitmaps.end()) continue;
    int h = NewHandle();
    UiBitmapInfo info = it->second;
    info.handle = h;
    M().bitmaps[h] = info;
    copy.bitmaps[img] = h;
  }
  if (label) copy.label = label;
  copy.top = top;
  copy.left = left;
  // The copied position belongs to the old place. Clearing the flag makes AddControl place the
  // label next to the new one, even if the original was placed by hand.
  copy.label_placed = false;
  return AddControl(*dest, std::move(copy));
}

// Clears what refers to the control before removing it: bitmaps, waiting events, and the panel's
// active and closing control. The bitmaps must go while c is valid, since the erase below destroys
// the control, and the notification then uses the ids alone.
int DiscardCtrl(int panel, int control) {
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = Ctrl(panel, control, "DiscardCtrl", &st, &p);
  if (!c) return st;
  DiscardCtrlBitmaps(*c);
  DropEventsOf(panel, control);
  if (p->active_ctrl == control) p->active_ctrl = 0;
  if (p->close_ctrl == control) p->close_ctrl = 0;
  p->controls.erase(std::remove_if(p->controls.begin(), p->controls.end(),
                                   [&](const UiControl& x) { return x.id == control; }),
                    p->controls.end());
  Notify(UiChangeKind::CtrlDiscarded, panel, control);
  return 0;
}

// Puts the default back directly, without the checks of SetNumValue and SetTextValue. Kinds
// without a value count as success.
int DefaultCtrl(int panel, int control) {
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = Ctrl(panel, control, "DefaultCtrl", &st, &p);
  if (!c) return st;
  if (HasNoValue(c->kind)) return 0;
  if (c->kind == CTRL_TEXT_BOX) {
    // Replaces the content, where SetTextValue would append to it.
    c->lines = SplitLines(c->default_text, &c->text_open);
    c->first_visible_line = 0;
    Notify(UiChangeKind::CtrlItems, panel, control);
    return 0;
  }
  if (c->HasItems()) {
    int i = c->IsText() ? FindItem(*c, 0, &c->default_text) : FindItem(*c, c->default_num, nullptr);
    // A default that matches no item selects the first one, since FindItem's -1 is raised to 0. An
    // empty list gets -1.
    c->index = c->items.empty() ? -1 : std::max(0, i);
  } else if (c->IsText()) {
    c->text = c->default_text;
    SizeToText(*c);
  } else {
    c->num = c->default_num;
  }
  Notify(UiChangeKind::CtrlValue, panel, control);
  return 0;
}

int DefaultPanel(int panel) {
  int st = 0;
  UiPanel* p = Panel(panel, "DefaultPanel", &st);
  if (!p) return st;
  // The ids are collected first so that the loop holds no iterator into the panel's list while
  // DefaultCtrl looks controls up and sends notifications.
  std::vector<int> ids;
  for (const UiControl& c : p->controls) ids.push_back(c.id);
  for (int id : ids) DefaultCtrl(panel, id);
  return 0;
}

int NewCtrl(int panel, int kind, const char* label, int top, int left) {
  static const char* fn = "NewCtrl";
  int st = 0;
  UiPanel* p = Panel(panel, fn, &st);
  if (!p) return st;
  if (kind < CTRL_NUMERIC || kind > CTRL_GRAPH)
    return Fail(UIE_BAD_ARGUMENT, fn, "control kind " + std::to_string(kind));
  UiControl c = MakeControl(kind);
  c.label = label ? label : "";
  // A text message shows its text and has the label hidden, so the label argument becomes the
  // text. This must come before AddControl, which sizes the control from it.
  if (kind == CTRL_TEXT_MSG) c.text = c.label;
  c.top = top;
  c.left = left;
  return AddControl(*p, std::move(c));
}

// Gives the smallest rectangle around the control and its visible label. A control at top 100,
// left 20, 20 high and 80 wide, with a label at top 86, 13 high and 50 wide, gives top 86, height
// 34 and width 80. Outputs passed as null are skipped.
int GetCtrlBoundingRect(int panel, int control, int* top, int* left, int* height, int* width) {
  int st = 0;
  UiControl* c = Ctrl(panel, control, "GetCtrlBoundingRect", &st);
  if (!c) return st;
  int t = c->top, l = c->left, b = c->top + c->height, r = c->left + c->width;
  if (c->label_width > 0 && c->label_height > 0 && c->label_visible) {
    t = std::min(t, c->label_top);
    l = std::min(l, c->label_left);
    b = std::max(b, c->label_top + c->label_height);
    r = std::max(r, c->label_left + c->label_width);
  }
  if (top) *top = t;
  if (left) *left = l;
  if (height) *height = b - t;
  if (width) *width = r - l;
  return 0;
}

// ---------------------------------------------------------------- lists

namespace {

// Looks up a control and requires a ring or list box. On null, *st holds the error that has
// already been reported, so callers just return it.
UiControl* ListCtrl(int panel, int control, const char* fn, int* st, UiPanel** p = nullptr) {
  UiControl* c = Ctrl(panel, control, fn, st, p);
  if (!c) return nullptr;
  if (!c->HasItems()) {
    *st = Fail(UIE_NOT_SUPPORTED, fn, "not a ring or list box");
    return nullptr;
  }
  return c;
}

// Common code of the InsertListItem and ReplaceListItem overloads. Inserting accepts -1 or the
// item count for the end; replacing needs an existing index. The kind of value must match the
// list, so a list does not mix texts and numbers.
int Insert(int panel, int control, int index, const char* label, bool is_text, double num,
           const char* text, bool replace) {
  const char* fn = replace ? "ReplaceListItem" : "InsertListItem";
  int st = 0;
  UiControl* c = ListCtrl(panel, control, fn, &st);
  if (!c) return st;
  if (!label || (is_text && !text)) return Fail(UIE_NULL_POINTER, fn);
  if (is_text != c->IsText())
    return Fail(UIE_BAD_VALUE, fn, is_text ? "the list has numeric values" : "the list has text values");
  const int n = static_cast<int>(c->items.size());
  UiListItem item;
  item.label = label;
  if (is_text) item.text = text; else item.num = ToDataType(c->data_type, num);
  if (replace) {
    if (index < 0 || index >= n) return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "index " + std::to_string(index));
    // The check mark belongs to the place in the list, so it survives the new label and value.
    item.checked = c->items[static_cast<size_t>(index)].checked;
    c->items[static_cast<size_t>(index)] = std::move(item);
  } else {
    if (index == -1) index = n;
    if (index < 0 || index > n) return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "index " + std::to_string(index));
    c->items.insert(c->items.begin() + index, std::move(item));
    // The first item put into an empty list becomes the selected one. Otherwise an item inserted
    // at or before the selection moves it along, so the same item stays selected: with index 2,
    // inserting at 1 gives 3.
    if (c->index < 0) c->index = 0;
    else if (index <= c->index && n > 0) ++c->index;
  }
  Notify(UiChangeKind::CtrlItems, panel, control);
  return 0;
}

}  // namespace

int InsertListItem(int panel, int control, int index, const char* label, int value) {
  return Insert(panel, control, index, label, false, value, nullptr, false);
}
int InsertListItem(int panel, int control, int index, const char* label, double value) {
  return Insert(panel, control, index, label, false, value, nullptr, false);
}
int InsertListItem(int panel, int control, int index, const char* label, const char* value) {
  return Insert(panel, control, index, label, true, 0, value, false);
}
int ReplaceListItem(int panel, int control, int index, const char* label, int value) {
  return Insert(panel, control, index, label, false, value, nullptr, true);
}
int ReplaceListItem(int panel, int control, int index, const char* label, double value) {
  return Insert(panel, control, index, label, false, value, nullptr, true);
}
int ReplaceListItem(int panel, int control, int index, const char* label, const char* value) {
  return Insert(panel, control, index, label, true, 0, value, true);
}

// Removes count items from index on; a negative or too large count means up to the end. The
// selection stays on its item where that survives.
int DeleteListItem(int panel, int control, int index, int count) {
  static const char* fn = "DeleteListItem";
  int st = 0;
  UiControl* c = ListCtrl(panel, control, fn, &st);
  if (!c) return st;
  const int n = static_cast<int>(c->items.size());
  if (index < 0 || index >= n) return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "index " + std::to_string(index));
  if (count < 0 || count > n - index) count = n - index;  // never index + count: it can overflow
  c->items.erase(c->items.begin() + index, c->items.begin() + index + count);
  const int left = n - count;
  // With 6 items and items 2 and 3 deleted, a selection of 5 follows its item to 3, a selection of
  // 3 was deleted and goes to 2, and 1 stays. If the deletion reaches the end, the new last item
  // is selected, and an emptied list has -1.
  if (left == 0) c->index = -1;
  else if (c->index - count >= index) c->index -= count;
  else if (c->index >= index) c->index = std::min(index, left - 1);
  Notify(UiChangeKind::CtrlItems, panel, control);
  return 0;
}

int ClearListCtrl(int panel, int control) {
  int st = 0;
  UiControl* c = ListCtrl(panel, control, "ClearListCtrl", &st);
  if (!c) return st;
  c->items.clear();
  c->index = -1;
  Notify(UiChangeKind::CtrlItems, panel, control);
  return 0;
}

int GetNumListItems(int panel, int control, int* count) {
  if (!count) return Fail(UIE_NULL_POINTER, "GetNumListItems");
  int st = 0;
  UiControl* c = ListCtrl(panel, control, "GetNumListItems", &st);
  if (!c) return st;
  *count = static_cast<int>(c->items.size());
  return 0;
}

// Gives -1 for an empty list and still returns success, so the caller has to test the index before
// using it.
int GetCtrlIndex(int panel, int control, int* index) {
  if (!index) return Fail(UIE_NULL_POINTER, "GetCtrlIndex");
  int st = 0;
  UiControl* c = ListCtrl(panel, control, "GetCtrlIndex", &st);
  if (!c) return st;
  *index = c->index;
  return 0;
}

// Selects an item by position. It announces CtrlValue, as SetNumValue does on choosing an item,
// because the selection is the value of a list.
int SetCtrlIndex(int panel, int control, int index) {
  static const char* fn = "SetCtrlIndex";
  int st = 0;
  UiControl* c = ListCtrl(panel, control, fn, &st);
  if (!c) return st;
  if (index < 0 || index >= static_cast<int>(c->items.size()))
    return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "index " + std::to_string(index));
  c->index = index;
  Notify(UiChangeKind::CtrlValue, panel, control);
  return 0;
}

namespace {
// Common code of the GetIndexFromValue overloads. *index is set to -1 before the lookup, so it
// holds no stale position when the control, the kind of value or the item does not fit. Of equal
// values the first is found.
int IndexOf(int panel, int control, int* index, bool is_text, double num, const char* text) {
  static const char* fn = "GetIndexFromValue";
  if (!index || (is_text && !text)) return Fail(UIE_NULL_POINTER, fn);
  *index = -1;
  int st = 0;
  UiControl* c = ListCtrl(panel, control, fn, &st);
  if (!c) return st;
  if (is_text != c->IsText()) return Fail(UIE_BAD_VALUE, fn, "the list has the other kind of value");
  std::string t = text ? text : "";
  *index = is_text ? FindItem(*c, 0, &t) : FindItem(*c, ToDataType(c->data_type, num), nullptr);
  if (*index < 0) return Fail(UIE_BAD_VALUE, fn, "no item with that value");
  return 0;
}

// Range-checked access to an item. The pointer leads into the list's own storage and is good until
// the items are changed. ctrl is written on success, for callers that must know the kind of value
// or change the item.
const UiListItem* ItemAt(int panel, int control, int index, const char* fn, int* st,
                         UiControl** ctrl = nullptr) {
  UiControl* c = ListCtrl(panel, control, fn, st);
  if (!c) return nullptr;
  if (index < 0 || index >= static_cast<int>(c->items.size())) {
    *st = Fail(UIE_INDEX_OUT_OF_RANGE, fn, "index " + std::to_string(index));
    return nullptr;
  }
  if (ctrl) *ctrl = c;
  return &c->items[static_cast<size_t>(index)];
}
}  // namespace

int GetIndexFromValue(int panel, int control, int* index, int value) {
  return IndexOf(panel, control, index, false, value, nullptr);
}
int GetIndexFromValue(int panel, int control, int* index, double value) {
  return IndexOf(panel, control, index, false, value, nullptr);
}
int GetIndexFromValue(int panel, int control, int* index, const char* value) {
  return IndexOf(panel, control, index, true, 0, value);
}

int GetValueFromIndex(int panel, int control, int index, double* value) {
  static const char* fn = "GetValueFromIndex";
  if (!value) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = nullptr;
  const UiListItem* it = ItemAt(panel, control, index, fn, &st, &c);
  if (!it) return st;
  if (c->IsText()) return Fail(UIE_BAD_VALUE, fn, "the list has text values");
  *value = it->num;
  return 0;
}

int GetValueFromIndex(int panel, int control, int index, int* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetValueFromIndex");
  double d = 0;
  int st = GetValueFromIndex(panel, control, index, &d);
  // Rounded rather than cut off, so 2.7 gives 3, and held within the range of int. *value is not
  // written on an error.
  if (st < 0) return st;
  *value = static_cast<int>(std::clamp(std::round(d), -2147483648.0, 2147483647.0));
  return 0;
}

int GetValueFromIndex(int panel, int control, int index, char* buffer, size_t size) {
  static const char* fn = "GetValueFromIndex";
  int st = 0;
  UiControl* c = nullptr;
  const UiListItem* it = ItemAt(panel, control, index, fn, &st, &c);
  if (!it) {
    if (buffer && size) buffer[0] = '\0';
    return st;
  }
  // A numeric item is accepted here and written as text, while the double overload refuses a text
  // item.
  return CopyOut(c->IsText() ? it->text : ShortNumber(it->num), buffer, size, fn);
}

int GetLabelFromIndex(int panel, int control, int index, std::string* label) {
  static const char* fn = "GetLabelFromIndex";
  if (!label) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  const UiListItem* it = ItemAt(panel, control, index, fn, &st);
  if (!it) return st;
  *label = it->label;
  return 0;
}

int GetLabelFromIndex(int panel, int control, int index, char* buffer, size_t size) {
  std::string s;
  int st = GetLabelFromIndex(panel, control, index, &s);
  if (st < 0) {
    if (buffer && size) buffer[0] = '\0';
    return st;
  }
  return CopyOut(s, buffer, size, "GetLabelFromIndex");
}

int GetLabelLengthFromIndex(int panel, int control, int index, int* length) {
  if (!length) return Fail(UIE_NULL_POINTER, "GetLabelLengthFromIndex");
  int st = 0;
  const UiListItem* it = ItemAt(panel, control, index, "GetLabelLengthFromIndex", &st);
  if (!it) return st;
  *length = static_cast<int>(it->label.size());
  return 0;
}

int IsListItemChecked(int panel, int control, int index, int* checked) {
  if (!checked) return Fail(UIE_NULL_POINTER, "IsListItemChecked");
  int st = 0;
  const UiListItem* it = ItemAt(panel, control, index, "IsListItemChecked", &st);
  if (!it) return st;
  *checked = it->checked ? 1 : 0;
  return 0;
}

int CheckListItem(int panel, int control, int index, int checked) {
  static const char* fn = "CheckListItem";
  int st = 0;
  UiControl* c = nullptr;
  const UiListItem* it = ItemAt(panel, control, index, fn, &st, &c);
  if (!it) return st;
  if (c->kind != CTRL_LIST_BOX) return Fail(UIE_NOT_SUPPORTED, fn, "check marks need a list box");
  // ItemAt hands out a const item, so the change goes through the control. The index was checked
  // there.
  c->items[static_cast<size_t>(index)].checked = checked != 0;
  Notify(UiChangeKind::CtrlItems, panel, control);
  return 0;
}

// Counts the marks stored in the items, whether or not ATTR_CHECK_MODE is on.
int GetNumCheckedItems(int panel, int control, int* count) {
  if (!count) return Fail(UIE_NULL_POINTER, "GetNumCheckedItems");
  int st = 0;
  UiControl* c = ListCtrl(panel, control, "GetNumCheckedItems", &st);
  if (!c) return st;
  *count = static_cast<int>(std::count_if(c->items.begin(), c->items.end(),
                                          [](const UiListItem& i) { return i.checked; }));
  return 0;
}

// ---------------------------------------------------------------- text boxes

namespace {
UiControl* TextBox(int panel, int control, const char* fn, int* st) {
  UiControl* c = Ctrl(panel, control, fn, st);
  if (!c) return nullptr;
  if (c->kind != CTRL_TEXT_BOX) {
    *st = Fail(UIE_NOT_SUPPORTED, fn, "not a text box");
    return nullptr;
  }
  return c;
}
}  // namespace

// Replaces the whole content and goes back to the first line, where SetCtrlVal on a text box
// appends. A null text empties the box.
int ResetTextBox(int panel, int control, const char* text) {
  int st = 0;
  UiControl* c = TextBox(panel, control, "ResetTextBox", &st);
  if (!c) return st;
  c->lines = SplitLines(text ? text : "", &c->text_open);
  c->first_visible_line = 0;
  Notify(UiChangeKind::CtrlItems, panel, control);
  return 0;
}

// Inserts before the given line, with -1 for the end. A text with newlines becomes several lines:
// "a\nb" adds two, while "a\n" adds one because a final newline starts no new line.
int InsertTextBoxLine(int panel, int control, int index, const char* text) {
  static const char* fn = "InsertTextBoxLine";
  if (!text) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = TextBox(panel, control, fn, &st);
  if (!c) return st;
  const int n = static_cast<int>(c->lines.size());
  if (index == -1) index = n;
  if (index < 0 || index > n) return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "line " + std::to_string(index));
  std::vector<std::string> add = SplitLines(text, nullptr);
  // SplitLines gives no lines for an empty text, but inserting one here means a blank line.
  if (add.empty()) add.push_back("");
  c->lines.insert(c->lines.begin() + index, add.begin(), add.end());
  if (index == n) c->text_open = false;  // appended lines are complete lines
  Notify(UiChangeKind::CtrlItems, panel, control);
  return 0;
}

// Replaces one line and keeps the number of lines, so the text is cut at its first newline.
// text_open is not touched: if the last line was open it stays open.
int ReplaceTextBoxLine(int panel, int control, int index, const char* text) {
  static const char* fn = "ReplaceTextBoxLine";
  if (!text) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = TextBox(panel, control, fn, &st);
  if (!c) return st;
  if (index < 0 || index >= static_cast<int>(c->lines.size()))
    return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "line " + std::to_string(index));
  std::string t = text;
  t = t.substr(0, t.find('\n'));
  c->lines[static_cast<size_t>(index)] = t;
  Notify(UiChangeKind::CtrlItems, panel, control);
  return 0;
}

int DeleteTextBoxLines(int panel, int control, int first, int count) {
  static const char* fn = "DeleteTextBoxLines";
  int st = 0;
  UiControl* c = TextBox(panel, control, fn, &st);
  if (!c) return st;
  const int n = static_cast<int>(c->lines.size());
  if (first < 0 || first >= n) return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "line " + std::to_string(first));
  if (count < 0 || count > n - first) count = n - first;  // never first + count: it can overflow
  c->lines.erase(c->lines.begin() + first, c->lines.begin() + first + count);
  // The last line was among those deleted, and the ones before it were followed by a newline, so
  // the text no longer ends in an open line. Keeping the flag would make the next append continue
  // the wrong line.
  if (count == n - first) c->text_open = false;
  ClampFirstLine(*c);
  Notify(UiChangeKind::CtrlItems, panel, control);
  return 0;
}

int GetNumTextBoxLines(int panel, int control, int* count) {
  if (!count) return Fail(UIE_NULL_POINTER, "GetNumTextBoxLines");
  int st = 0;
  UiControl* c = TextBox(panel, control, "GetNumTextBoxLines", &st);
  if (!c) return st;
  *count = static_cast<int>(c->lines.size());
  return 0;
}

int GetTextBoxLine(int panel, int control, int index, std::string* line) {
  static const char* fn = "GetTextBoxLine";
  if (!line) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = TextBox(panel, control, fn, &st);
  if (!c) return st;
  if (index < 0 || index >= static_cast<int>(c->lines.size()))
    return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "line " + std::to_string(index));
  *line = c->lines[static_cast<size_t>(index)];
  return 0;
}

int GetTextBoxLine(int panel, int control, int index, char* buffer, size_t size) {
  std::string s;
  int st = GetTextBoxLine(panel, control, index, &s);
  if (st < 0) {
    if (buffer && size) buffer[0] = '\0';
    return st;
  }
  return CopyOut(s, buffer, size, "GetTextBoxLine");
}

// Length in bytes without the newline, which is not stored with the line. A caller with a char
// buffer has to add room for the terminating zero.
int GetTextBoxLineLength(int panel, int control, int index, int* length) {
  if (!length) return Fail(UIE_NULL_POINTER, "GetTextBoxLineLength");
  std::string s;
  int st = GetTextBoxLine(panel, control, index, &s);
  if (st < 0) return st;
  *length = static_cast<int>(s.size());
  return 0;
}

// ---------------------------------------------------------------- path controls

int NewPathCtrl(int panel, int control, int history_length, int directories_only) {
  static const char* fn = "NewPathCtrl";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = Ctrl(panel, control, fn, &st, &p);
  if (!c) return st;
  if (c->kind != CTRL_STRING && c->kind != CTRL_PATH)
    return Fail(UIE_NOT_SUPPORTED, fn, "a path control is made from a string control");
  if (history_length < 0) return Fail(UIE_BAD_ARGUMENT, fn, "negative history length");
  c->kind = CTRL_PATH;
  c->history_length = history_length;
  c->directories_only = directories_only != 0;
  Notify(UiChangeKind::CtrlAttribute, panel, control, ATTR_CTRL_STYLE);
  return 0;
}

int SetPathCtrlAttribute(int panel, int control, int attribute, int value) {
  // Both names of each setting are accepted and brought to the ATTR_PATH_ one that CtrlAttrSet
  // handles. Other attributes are refused here even if SetCtrlAttribute would take them.
  if (attribute == ATTR_PATH_CTRL_HISTORY_LENGTH) attribute = ATTR_PATH_HISTORY_LENGTH;
  if (attribute == ATTR_PATH_CTRL_DIRECTORY_ONLY) attribute = ATTR_PATH_DIRECTORY_ONLY;
  if (attribute != ATTR_PATH_HISTORY_LENGTH && attribute != ATTR_PATH_DIRECTORY_ONLY)
    return Fail(UIE_BAD_ATTRIBUTE, "SetPathCtrlAttribute", "attribute " + std::to_string(attribute));
  return SetCtrlAttribute(panel, control, attribute, value);
}

// Puts a path at the front of the history. An equal one further back is removed first, so paths do
// not repeat and the order is newest first. With {a, b, c} and a limit of 2, adding c gives {c,
// a}. Paths are compared as plain text, so a different spelling counts as another path.
int AddItemToPathCtrlHistory(int panel, int control, const char* path) {
  static const char* fn = "AddItemToPathCtrlHistory";
  if (!path) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = Ctrl(panel, control, fn, &st);
  if (!c) return st;
  if (c->kind != CTRL_PATH) return Fail(UIE_NOT_SUPPORTED, fn, "not a path control");
  std::string s = path;
  c->history.erase(std::remove(c->history.begin(), c->history.end(), s), c->history.end());
  c->history.insert(c->history.begin(), s);
  if (c->history_length > 0 && c->history.size() > static_cast<size_t>(c->history_length))
    c->history.resize(static_cast<size_t>(c->history_length));
  Notify(UiChangeKind::CtrlItems, panel, control);
  return 0;
}

int GetPathCtrlHistory(int panel, int control, std::vector<std::string>* paths) {
  static const char* fn = "GetPathCtrlHistory";
  if (!paths) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = Ctrl(panel, control, fn, &st);
  if (!c) return st;
  if (c->kind != CTRL_PATH) return Fail(UIE_NOT_SUPPORTED, fn, "not a path control");
  *paths = c->history;
  return 0;
}

}  // namespace qv
