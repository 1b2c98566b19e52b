// Tables: attributes, key names, control kinds, error texts; number texts.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/rt/ui/ui_internal.h"

namespace qv {

namespace {

using T = UiAttrType;
// Object-kind masks for the fourth column of the table. Rows combine them with |, so P | C | S on
// ATTR_TOP says that panels, controls and the system all have it.
constexpr unsigned P = kAttrPanel, C = kAttrCtrl, G = kAttrGraph, K = kAttrCursor,
                   L = kAttrPlot, N = kAttrMenu, R = kAttrPrint, S = kAttrSystem;

// The vector is built on the first call and never changes after that, so references and pointers
// into it stay valid from then on. A function-local static also avoids any dependence on the order
// in which other files' globals are initialised.
const std::vector<UiAttrInfo>& Table() {
  // Each row gives the id, the name as text, the value type, the object kinds, and a flag that is
  // true for attributes that can only be read. T::CtrlValue marks the attributes whose type
  // follows the control's own data type, such as ATTR_MIN_VALUE. The text must be upper case and
  // start with ATTR_, since the search by name compares against that form.
  static const std::vector<UiAttrInfo> table = {
      {ATTR_TOP, "ATTR_TOP", T::Int, P | C | S, false},
      {ATTR_LEFT, "ATTR_LEFT", T::Int, P | C | S, false},
      {ATTR_WIDTH, "ATTR_WIDTH", T::Int, P | C | S, false},
      {ATTR_HEIGHT, "ATTR_HEIGHT", T::Int, P | C | S, false},
      {ATTR_VISIBLE, "ATTR_VISIBLE", T::Int, P | C, false},
      {ATTR_CONSTANT_NAME, "ATTR_CONSTANT_NAME", T::Text, P | C | N, true},
      {ATTR_CALLBACK_NAME, "ATTR_CALLBACK_NAME", T::Text, P | C | N, true},
      {ATTR_TITLE, "ATTR_TITLE", T::Text, P, false},
      {ATTR_SCALE_CONTENTS_ON_RESIZE, "ATTR_SCALE_CONTENTS_ON_RESIZE", T::Int, P, false},
      {ATTR_FLOATING, "ATTR_FLOATING", T::Int, P, false},
      {ATTR_WINDOW_ZOOM, "ATTR_WINDOW_ZOOM", T::Int, P, false},
      {ATTR_CLOSE_CTRL, "ATTR_CLOSE_CTRL", T::Int, P, false},
      {ATTR_MENU_BAR_HANDLE, "ATTR_MENU_BAR_HANDLE", T::Int, P, true},
      {ATTR_ACCEPT_FILES, "ATTR_ACCEPT_FILES", T::Int, P, false},
      {ATTR_TITLEBAR_VISIBLE, "ATTR_TITLEBAR_VISIBLE", T::Int, P, false},
      {ATTR_SIZABLE, "ATTR_SIZABLE", T::Int, P, false},
      {ATTR_MOVABLE, "ATTR_MOVABLE", T::Int, P, false},
      {ATTR_CAN_MINIMIZE, "ATTR_CAN_MINIMIZE", T::Int, P, false},
      {ATTR_CAN_MAXIMIZE, "ATTR_CAN_MAXIMIZE", T::Int, P, false},
      {ATTR_HAS_TASKBAR_BUTTON, "ATTR_HAS_TASKBAR_BUTTON", T::Int, P, false},
      {ATTR_BACKCOLOR, "ATTR_BACKCOLOR", T::Int, P, false},
      {ATTR_FRAME_THICKNESS, "ATTR_FRAME_THICKNESS", T::Int, P, false},
      {ATTR_TITLEBAR_THICKNESS, "ATTR_TITLEBAR_THICKNESS", T::Int, P, false},
      {ATTR_PANEL_PARENT, "ATTR_PANEL_PARENT", T::Int, P, true},
      {ATTR_NUM_CTRLS, "ATTR_NUM_CTRLS", T::Int, P, true},
      {ATTR_NUM_CHILDREN, "ATTR_NUM_CHILDREN", T::Int, P, true},
      {ATTR_FIRST_CHILD, "ATTR_FIRST_CHILD", T::Int, P, true},
      {ATTR_NEXT_PANEL, "ATTR_NEXT_PANEL", T::Int, P, true},
      {ATTR_PANEL_FIRST_CTRL, "ATTR_PANEL_FIRST_CTRL", T::Int, P, true},
      {ATTR_NEXT_CTRL, "ATTR_NEXT_CTRL", T::Int, C, true},
      {ATTR_RESOURCE_ID, "ATTR_RESOURCE_ID", T::Int, P, true},
      {ATTR_MIN_HEIGHT_FOR_SCALING, "ATTR_MIN_HEIGHT_FOR_SCALING", T::Int, P, false},
      {ATTR_MIN_WIDTH_FOR_SCALING, "ATTR_MIN_WIDTH_FOR_SCALING", T::Int, P, false},
      {ATTR_ACTIVATE_WHEN_CLICKED_ON, "ATTR_ACTIVATE_WHEN_CLICKED_ON", T::Int, P, false},
      {ATTR_ZPLANE_POSITION, "ATTR_ZPLANE_POSITION", T::Int, P, false},
      {ATTR_ACTIVE, "ATTR_ACTIVE", T::Int, P, true},
      {ATTR_DIMMED, "ATTR_DIMMED", T::Int, C | N, false},
      {ATTR_CTRL_MODE, "ATTR_CTRL_MODE", T::Int, C, false},
      {ATTR_LABEL_TEXT, "ATTR_LABEL_TEXT", T::Text, C, false},
      {ATTR_TEXT_COLOR, "ATTR_TEXT_COLOR", T::Int, C, false},
      {ATTR_TEXT_BGCOLOR, "ATTR_TEXT_BGCOLOR", T::Int, C, false},
      {ATTR_ON_COLOR, "ATTR_ON_COLOR", T::Int, C, false},
      {ATTR_OFF_COLOR, "ATTR_OFF_COLOR", T::Int, C, false},
      {ATTR_FRAME_COLOR, "ATTR_FRAME_COLOR", T::Int, C, false},
      {ATTR_PRECISION, "ATTR_PRECISION", T::Int, C, false},
      {ATTR_INCR_VALUE, "ATTR_INCR_VALUE", T::CtrlValue, C, false},
      {ATTR_MIN_VALUE, "ATTR_MIN_VALUE", T::CtrlValue, C, false},
      {ATTR_MAX_VALUE, "ATTR_MAX_VALUE", T::CtrlValue, C, false},
      {ATTR_DATA_TYPE, "ATTR_DATA_TYPE", T::Int, C, false},
      {ATTR_FORMAT, "ATTR_FORMAT", T::Int, C, false},
      {ATTR_CHECK_RANGE, "ATTR_CHECK_RANGE", T::Int, C, false},
      {ATTR_CHECK_MODE, "ATTR_CHECK_MODE", T::Int, C, false},
      {ATTR_VISIBLE_LINES, "ATTR_VISIBLE_LINES", T::Int, C, false},
      {ATTR_FIRST_VISIBLE_LINE, "ATTR_FIRST_VISIBLE_LINE", T::Int, C, false},
      {ATTR_TEXT_POINT_SIZE, "ATTR_TEXT_POINT_SIZE", T::Int, C, false},
      {ATTR_LABEL_POINT_SIZE, "ATTR_LABEL_POINT_SIZE", T::Int, C, false},
      {ATTR_INTERVAL, "ATTR_INTERVAL", T::Double, C, false},
      {ATTR_ENABLED, "ATTR_ENABLED", T::Int, C, false},
      {ATTR_LABEL_TOP, "ATTR_LABEL_TOP", T::Int, C, false},
      {ATTR_LABEL_LEFT, "ATTR_LABEL_LEFT", T::Int, C, false},
      {ATTR_LABEL_WIDTH, "ATTR_LABEL_WIDTH", T::Int, C, false},
      {ATTR_LABEL_HEIGHT, "ATTR_LABEL_HEIGHT", T::Int, C, false},
      {ATTR_LABEL_VISIBLE, "ATTR_LABEL_VISIBLE", T::Int, C, false},
      {ATTR_DEFAULT_VALUE, "ATTR_DEFAULT_VALUE", T::CtrlValue, C, false},
      {ATTR_SHORTCUT_KEY, "ATTR_SHORTCUT_KEY", T::Int, C | N, false},
      {ATTR_CTRL_STYLE, "ATTR_CTRL_STYLE", T::Int, C, true},
      {ATTR_TEXT_FONT, "ATTR_TEXT_FONT", T::Text, C, false},
      {ATTR_TEXT_BOLD, "ATTR_TEXT_BOLD", T::Int, C, false},
      {ATTR_TEXT_JUSTIFY, "ATTR_TEXT_JUSTIFY", T::Int, C, false},
      {ATTR_SIZE_TO_TEXT, "ATTR_SIZE_TO_TEXT", T::Int, C, false},
      {ATTR_CTRL_INDEX, "ATTR_CTRL_INDEX", T::Int, C, false},
      {ATTR_STRING_TEXT_LENGTH, "ATTR_STRING_TEXT_LENGTH", T::Int, C, true},
      {ATTR_MAX_ENTRY_LENGTH, "ATTR_MAX_ENTRY_LENGTH", T::Int, C, false},
      {ATTR_FIT_MODE, "ATTR_FIT_MODE", T::Int, C, false},
      {ATTR_FRAME_VISIBLE, "ATTR_FRAME_VISIBLE", T::Int, C, false},
      {ATTR_NO_EDIT_TEXT, "ATTR_NO_EDIT_TEXT", T::Int, C, false},
      {ATTR_PASSWORD_MASK, "ATTR_PASSWORD_MASK", T::Int, C, false},
      {ATTR_ON_TEXT, "ATTR_ON_TEXT", T::Text, C, false},
      {ATTR_OFF_TEXT, "ATTR_OFF_TEXT", T::Text, C, false},
      {ATTR_SHOW_INCDEC_ARROWS, "ATTR_SHOW_INCDEC_ARROWS", T::Int, C, false},
      {ATTR_NUM_ITEMS, "ATTR_NUM_ITEMS", T::Int, C, true},
      {ATTR_PATH_HISTORY_LENGTH, "ATTR_PATH_HISTORY_LENGTH", T::Int, C, false},
      {ATTR_PATH_DIRECTORY_ONLY, "ATTR_PATH_DIRECTORY_ONLY", T::Int, C, false},
      {ATTR_XNAME, "ATTR_XNAME", T::Text, G, false},
      {ATTR_YNAME, "ATTR_YNAME", T::Text, G, false},
      {ATTR_XGRID_VISIBLE, "ATTR_XGRID_VISIBLE", T::Int, G, false},
      {ATTR_YGRID_VISIBLE, "ATTR_YGRID_VISIBLE", T::Int, G, false},
      {ATTR_GRID_COLOR, "ATTR_GRID_COLOR", T::Int, G, false},
      {ATTR_PLOT_BGCOLOR, "ATTR_PLOT_BGCOLOR", T::Int, G, false},
      {ATTR_REFRESH_GRAPH, "ATTR_REFRESH_GRAPH", T::Int, G, false},
      {ATTR_PLOT_AREA_TOP, "ATTR_PLOT_AREA_TOP", T::Int, G, false},
      {ATTR_PLOT_AREA_LEFT, "ATTR_PLOT_AREA_LEFT", T::Int, G, false},
      {ATTR_PLOT_AREA_WIDTH, "ATTR_PLOT_AREA_WIDTH", T::Int, G, false},
      {ATTR_PLOT_AREA_HEIGHT, "ATTR_PLOT_AREA_HEIGHT", T::Int, G, false},
      {ATTR_XDIVISIONS, "ATTR_XDIVISIONS", T::Int, G, false},
      {ATTR_YDIVISIONS, "ATTR_YDIVISIONS", T::Int, G, false},
      {ATTR_XPRECISION, "ATTR_XPRECISION", T::Int, G, false},
      {ATTR_YPRECISION, "ATTR_YPRECISION", T::Int, G, false},
      {ATTR_XFORMAT, "ATTR_XFORMAT", T::Int, G, false},
      {ATTR_YFORMAT, "ATTR_YFORMAT", T::Int, G, false},
      {ATTR_XENG_UNITS, "ATTR_XENG_UNITS", T::Int, G, false},
      {ATTR_YENG_UNITS, "ATTR_YENG_UNITS", T::Int, G, false},
      {ATTR_XMAP_MODE, "ATTR_XMAP_MODE", T::Int, G, false},
      {ATTR_YMAP_MODE, "ATTR_YMAP_MODE", T::Int, G, false},
      {ATTR_NUM_CURSORS, "ATTR_NUM_CURSORS", T::Int, G, false},
      {ATTR_XLABEL_VISIBLE, "ATTR_XLABEL_VISIBLE", T::Int, G, false},
      {ATTR_YLABEL_VISIBLE, "ATTR_YLABEL_VISIBLE", T::Int, G, false},
      {ATTR_GRAPH_BGCOLOR, "ATTR_GRAPH_BGCOLOR", T::Int, G, false},
      {ATTR_NUM_PLOTS, "ATTR_NUM_PLOTS", T::Int, G, true},
      {ATTR_XAXIS_MODE, "ATTR_XAXIS_MODE", T::Int, G, true},
      {ATTR_YAXIS_MODE, "ATTR_YAXIS_MODE", T::Int, G, true},
      {ATTR_CURSOR_MODE, "ATTR_CURSOR_MODE", T::Int, K, false},
      {ATTR_CROSS_HAIR_STYLE, "ATTR_CROSS_HAIR_STYLE", T::Int, K, false},
      {ATTR_CURSOR_POINT_STYLE, "ATTR_CURSOR_POINT_STYLE", T::Int, K, false},
      {ATTR_CURSOR_COLOR, "ATTR_CURSOR_COLOR", T::Int, K, false},
      {ATTR_CURSOR_ENABLED, "ATTR_CURSOR_ENABLED", T::Int, K, false},
      {ATTR_TRACE_COLOR, "ATTR_TRACE_COLOR", T::Int, L, false},
      {ATTR_PLOT_STYLE, "ATTR_PLOT_STYLE", T::Int, L, false},
      {ATTR_TRACE_POINT_STYLE, "ATTR_TRACE_POINT_STYLE", T::Int, L, false},
      {ATTR_LINE_STYLE, "ATTR_LINE_STYLE", T::Int, L, false},
      {ATTR_TRACE_VISIBLE, "ATTR_TRACE_VISIBLE", T::Int, L, false},
      {ATTR_PLOT_LG_TEXT, "ATTR_PLOT_LG_TEXT", T::Text, L, false},
      {ATTR_PLOT_NUM_POINTS, "ATTR_PLOT_NUM_POINTS", T::Int, L, true},
      {ATTR_POINT_FREQUENCY, "ATTR_POINT_FREQUENCY", T::Int, L, false},
      {ATTR_TRACE_THICKNESS, "ATTR_TRACE_THICKNESS", T::Int, L, false},
      {ATTR_MENU_NAME, "ATTR_MENU_NAME", T::Text, N, false},
      {ATTR_ITEM_NAME, "ATTR_ITEM_NAME", T::Text, N, false},
      {ATTR_CHECKED, "ATTR_CHECKED", T::Int, N, false},
      {ATTR_SHORTCUT, "ATTR_SHORTCUT", T::Int, N, false},
      {ATTR_IS_SEPARATOR, "ATTR_IS_SEPARATOR", T::Int, N, true},
      {ATTR_SUBMENU_ID, "ATTR_SUBMENU_ID", T::Int, N, true},
      {ATTR_ORIENTATION, "ATTR_ORIENTATION", T::Int, R, false},
      {ATTR_PRINT_AREA_HEIGHT, "ATTR_PRINT_AREA_HEIGHT", T::Int, R, false},
      {ATTR_PRINT_AREA_WIDTH, "ATTR_PRINT_AREA_WIDTH", T::Int, R, false},
      {ATTR_COLOR_MODE, "ATTR_COLOR_MODE", T::Int, R, false},
      {ATTR_XRESOLUTION, "ATTR_XRESOLUTION", T::Int, R, false},
      {ATTR_YRESOLUTION, "ATTR_YRESOLUTION", T::Int, R, false},
      {ATTR_XOFFSET, "ATTR_XOFFSET", T::Int, R, false},
      {ATTR_YOFFSET, "ATTR_YOFFSET", T::Int, R, false},
      {ATTR_DUPLEX, "ATTR_DUPLEX", T::Int, R, false},
      {ATTR_NUMCOPIES, "ATTR_NUMCOPIES", T::Int, R, false},
      {ATTR_EJECT_AFTER, "ATTR_EJECT_AFTER", T::Int, R, false},
      {ATTR_PRINT_FIT_TO_PAGE, "ATTR_PRINT_FIT_TO_PAGE", T::Int, R, false},
      {ATTR_PRINT_BACKGROUND, "ATTR_PRINT_BACKGROUND", T::Int, R, false},
      {ATTR_NUM_MONITORS, "ATTR_NUM_MONITORS", T::Int, S, true},
      {ATTR_PRIMARY_MONITOR, "ATTR_PRIMARY_MONITOR", T::Int, S, true},
      {ATTR_FIRST_TOP_LEVEL_PANEL, "ATTR_FIRST_TOP_LEVEL_PANEL", T::Int, S, true},
      {ATTR_NUM_TOP_LEVEL_PANELS, "ATTR_NUM_TOP_LEVEL_PANELS", T::Int, S, true},
  };
  return table;
}

// Takes its argument by value, so the caller's string is untouched. It works byte by byte, which
// is enough for the ASCII names compared here.
std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative
  // values, which a plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One row serves both directions: UiKindFromName searches by name and UiKindName by number.
struct KindName {
  int kind;
  const char* name;
};
// A new CTRL_ constant needs a row here. Without one UiKindName reports "unknown" for it and
// UiKindFromName cannot produce it.
constexpr KindName kKinds[] = {
    {CTRL_NUMERIC, "numeric"},       {CTRL_COLOR_NUMERIC, "color_numeric"},
    {CTRL_STRING, "string"},         {CTRL_TEXT_MSG, "text_message"},
    {CTRL_TEXT_BOX, "text_box"},     {CTRL_COMMAND_BUTTON, "command_button"},
    {CTRL_BINARY_SWITCH, "binary_switch"}, {CTRL_TOGGLE_BUTTON, "toggle_button"},
    {CTRL_CHECK_BOX, "check_box"},   {CTRL_LED, "led"},
    {CTRL_RING, "ring"},             {CTRL_LIST_BOX, "list_box"},
    {CTRL_PATH, "path"},             {CTRL_PICTURE, "picture"},
    {CTRL_DECORATION, "decoration"}, {CTRL_TIMER, "timer"},
    {CTRL_GRAPH, "graph"},
};

// Pairs a virtual key with its name. The code carries no modifier bits; UiParseKey ORs them in and
// UiKeyName masks them off before comparing.
struct KeyName {
  int code;
  const char* name;
};
// The spelling here is what UiKeyName prints. UiParseKey upper-cases both sides, so "pageup" and
// "PageUp" both find VAL_PAGE_UP_VKEY.
constexpr KeyName kKeys[] = {
    {VAL_F1_VKEY, "F1"},   {VAL_F2_VKEY, "F2"},   {VAL_F3_VKEY, "F3"},
    {VAL_F4_VKEY, "F4"},   {VAL_F5_VKEY, "F5"},   {VAL_F6_VKEY, "F6"},
    {VAL_F7_VKEY, "F7"},   {VAL_F8_VKEY, "F8"},   {VAL_F9_VKEY, "F9"},
    {VAL_F10_VKEY, "F10"}, {VAL_F11_VKEY, "F11"}, {VAL_F12_VKEY, "F12"},
    {VAL_UP_ARROW_VKEY, "Up"},       {VAL_DOWN_ARROW_VKEY, "Down"},
    {VAL_LEFT_ARROW_VKEY, "Left"},   {VAL_RIGHT_ARROW_VKEY, "Right"},
    {VAL_HOME_VKEY, "Home"},         {VAL_END_VKEY, "End"},
    {VAL_PAGE_UP_VKEY, "PageUp"},    {VAL_PAGE_DOWN_VKEY, "PageDown"},
    {VAL_ENTER_VKEY, "Enter"},       {VAL_ESC_VKEY, "Esc"},
    {VAL_TAB_VKEY, "Tab"},           {VAL_BACKSPACE_VKEY, "Backspace"},
    {VAL_INSERT_VKEY, "Insert"},     {VAL_DELETE_VKEY, "Delete"},
};

// Indexed by the negated error code, so the order must follow the UIE_ constants: UIE_BAD_PANEL is
// -5 and its text is entry 5, "not a panel handle".
constexpr const char* kErrorTexts[] = {
    "no error",
    "resource file not found",
    "resource file is malformed",
    "no panel or menu bar with that resource number",
    "callback is not registered",
    "not a panel handle",
    "no such control",
    "attribute not valid here",
    "value not valid",
    "not a menu bar handle",
    "no such menu or menu item",
    "index out of range",
    "out of memory",
    "not supported for this kind of object",
    "another panel is the modal popup",
    "no user-interface view is running",
    "not done",
    "no such plot",
    "no such cursor",
    "file could not be written",
    "null pointer",
    "bad argument",
    "text cut to the buffer size",
    "not a bitmap handle",
    "control cannot be operated",
    "popup not expected",
    "no popup is installed",
    "the program is ending",
};
// With UIE_LAST_ERROR at -27 the table must have 28 entries, counting the one for 0. This catches
// a missing or extra text when codes are added, but not two texts in the wrong order.
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == -UIE_LAST_ERROR + 1);

}  // namespace

const std::vector<UiAttrInfo>& UiAttributeTable() { return Table(); }

// Linear search by number. The result points into the shared table, so the caller must not free
// it; it is null for a number without a row, including the short path numbers 1 and 2.
const UiAttrInfo* UiFindAttribute(int id) {
  for (const UiAttrInfo& a : Table())
    if (a.id == id) return &a;
  return nullptr;
}

// Case does not matter and the prefix may be left out: "top" becomes "TOP", then "ATTR_TOP", and
// finds the same row as "ATTR_TOP". An empty name becomes "ATTR_", which matches no row, so the
// result is null.
const UiAttrInfo* UiFindAttribute(const std::string& name) {
  std::string u = Upper(name);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test that
  // does not scan the rest of the string.
  if (u.rfind("ATTR_", 0) != 0) u = "ATTR_" + u;
  for (const UiAttrInfo& a : Table())
    if (u == a.name) return &a;
  return nullptr;
}

// Unlike the attribute search, this needs the exact lower-case spelling: "ring" gives CTRL_RING,
// "Ring" gives -1. The kinds run from 1 to 17, so -1 cannot be mistaken for one.
int UiKindFromName(const std::string& name) {
  for (const KindName& k : kKinds)
    if (name == k.name) return k.kind;
  return -1;
}

// Never returns null, so the result can be printed directly. "unknown" is not a name that
// UiKindFromName accepts.
const char* UiKindName(int kind) {
  for (const KindName& k : kKinds)
    if (kind == k.kind) return k.name;
  return "unknown";
}

// Accepts either a raw hex code or modifiers joined by '+' with one character or key name, and
// returns -1 for anything else. "Shift+F5" gives 0x10000 | 0x0500 = 0x10500.
int UiParseKey(const std::string& text) {
  if (text.empty()) return -1;
  // The length test keeps a bare "0x" out of this branch; it then matches no key name and ends as
  // -1. The number is taken as a complete key code, modifier bits included, and is not checked
  // against kKeys.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    int v = 0;
    // from_chars does not accept a 0x prefix in base 16, hence the start at offset 2.
    auto [p, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
    // Refuses trailing characters ("0x41z"), values too large for an int, and negative ones:
    // from_chars reads a minus sign, so "0x-5" would otherwise pass and could be confused with the
    // error result.
    if (ec != std::errc() || p != text.data() + text.size() || v < 0) return -1;
    return v;
  }
  int mods = 0;
  std::string rest = text;
  // Strips one modifier from the front per round. They may come in any order, and repeating one
  // changes nothing because the bits are ORed.
  for (;;) {
    size_t plus = rest.find('+');
    // A '+' at the start or end of what is left is not a separator. "Ctrl++" therefore strips
    // "Ctrl" and leaves "+" as the key, giving 0x2002B, while "Ctrl+" stays whole, matches no name
    // and gives -1.
    if (plus == std::string::npos || plus == 0 || plus + 1 == rest.size()) break;
    std::string m = Upper(rest.substr(0, plus));
    if (m == "CTRL" || m == "CONTROL") mods |= VAL_MENUKEY_MODIFIER;
    else if (m == "SHIFT") mods |= VAL_SHIFT_MODIFIER;
    else if (m == "ALT") mods |= VAL_ALT_MODIFIER;
    else return -1;
    rest = rest.substr(plus + 1);
  }
  if (rest.size() == 1) {
    // Through unsigned char a byte above 127 stays in the low 8 bits; sign extension would set all
    // the bits above it and destroy the modifiers.
    unsigned char ch = static_cast<unsigned char>(rest[0]);
    // With Ctrl or Alt the letter's case is dropped, so "Ctrl+s" and "Ctrl+S" both give 0x20053.
    // With Shift alone or no modifier the case is kept: "a" is 0x61 and "A" is 0x41.
    if (mods & (VAL_MENUKEY_MODIFIER | VAL_ALT_MODIFIER)) ch = static_cast<unsigned char>(std::toupper(ch));
    return mods | ch;
  }
  std::string u = Upper(rest);
  // Two alternative spellings are mapped to the names in kKeys, already in upper case as the
  // comparison below needs.
  if (u == "ESCAPE") u = "ESC";
  if (u == "RETURN") u = "ENTER";
  for (const KeyName& k : kKeys)
    if (u == Upper(k.name)) return mods | k.code;
  return -1;
}

// Builds text that UiParseKey can read: 0x20053 gives "Ctrl+S". Keys without a printable name come
// out as hex.
std::string UiKeyName(int key) {
  std::string s;
  if (key & VAL_MENUKEY_MODIFIER) s += "Ctrl+";
  if (key & VAL_SHIFT_MODIFIER) s += "Shift+";
  if (key & VAL_ALT_MODIFIER) s += "Alt+";
  // If any of bits 8 to 15 are set the key counts as a virtual key, and the low byte plays no part
  // in finding its name.
  int vkey = key & VAL_VKEY_MASK;
  if (vkey) {
    for (const KeyName& k : kKeys)
      if (k.code == vkey) return s + k.name;
    char buf[16];
    // Prints the whole code, not just vkey, and leaves out the prefix collected in s, because the
    // modifier bits are already in the number.
    std::snprintf(buf, sizeof buf, "0x%X", key);
    return buf;
  }
  int ch = key & VAL_ASCII_KEY_MASK;
  // Space (32), control characters and bytes from 127 up would be invisible or ambiguous as text,
  // so they go to the hex form: a space gives "0x20".
  if (ch > 32 && ch < 127) return s + static_cast<char>(ch);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", key);
  return buf;
}

const char* GetUILErrorString(int code) {
  // This must come before the negation: it limits the index to 0..27 and also turns away positive
  // values, which are handles, ids or counts rather than errors.
  if (code > 0 || code < UIE_LAST_ERROR) return "unknown error";
  return kErrorTexts[-code];
}

const char* GetUILastErrorText() { return uiimpl::LastError().c_str(); }
int GetUILastError() { return uiimpl::LastErrorCode(); }

namespace uiimpl {

// Gives fixed notation with a '.' whatever the locale, since to_chars ignores it: 3.14159 with
// precision 2 gives "3.14".
std::string FormatNumber(double v, int precision) {
  // NaN and the infinities are handled first to fix their spelling; ParseNumber reads these words
  // back, as from_chars ignores their case.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char buf[64];
  // The upper limit also bounds the scientific form below to well under the 64 bytes of buf.
  precision = std::clamp(precision, 0, 15);
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  // Fixed notation fails when the digits do not fit in buf: 1e300 needs 301 of them. The
  // scientific form, "1.00e+300" at precision 2, always fits, so its error code is not tested.
  if (ec != std::errc()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision);
    p = r.ptr;
  }
  // to_chars writes no terminating zero, so the string is built from the range up to p.
  return std::string(buf, p);
}

// The whole text, apart from surrounding white space, must be one number. *v is written only on
// success, so a caller's default survives a failed parse; v must not be null.
bool ParseNumber(const std::string& s, double* v) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  // Empty or blank text is a failure, not zero. The check also has to precede the read of *first
  // below.
  if (b == e) return false;
  const char* first = s.data() + b;
  const char* last = s.data() + e;
  // from_chars refuses a leading '+', so it is skipped here. A lone "+" leaves an empty range,
  // which fails further down.
  if (*first == '+') ++first;
  // Hex integers: "0x1F" gives 31. A bare "0x" or a signed "-0x10" misses this branch and fails
  // below, where the decimal parse stops at the 'x'.
  if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
    // Being unsigned, it makes from_chars reject a minus after the prefix. Values over 64 bits
    // fail, and those above 2^53 may be rounded when converted to double.
    unsigned long long u = 0;
    auto [p, ec] = std::from_chars(first + 2, last, u, 16);
    if (ec != std::errc() || p != last) return false;
    *v = static_cast<double>(u);
    return true;
  }
  double d = 0;
  // Reads plain and exponent notation with '.' as the decimal point in every locale, so "1,5"
  // stops at the comma.
  auto [p, ec] = std::from_chars(first, last, d);
  // Testing p against last rejects leftovers such as "12abc"; ec catches text that is no number
  // and values out of a double's range, such as "1e999".
  if (ec != std::errc() || p != last) return false;
  *v = d;
  return true;
}

}  // namespace uiimpl
}  // namespace qv
