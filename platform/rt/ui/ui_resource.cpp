// Resource files: parsing, the callback table, LoadPanel and LoadMenuBar.
#include "platform/rt/ui/ui_resource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/rt/ui/ui_internal.h"

namespace qv {

using nlohmann::json;
using namespace uiimpl;

namespace {

// ---------------------------------------------------------------- parsing

struct ParseError {
  // Holds the finished message, place included. It is thrown by the parsing code and turned into a
  // return code in ParseUir, so it does not reach callers of the library.
  std::string what;
};

[[noreturn]] void Throw(const std::string& where, const std::string& what) {
  throw ParseError{where + ": " + what};
}

// Accepts a letter or underscore followed by letters, digits and underscores, because the names
// end up as C++ identifiers in the generated header. The casts keep bytes above 127 from reaching
// isalpha and isalnum as negative numbers.
bool IsIdentifier(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Unknown keys are errors, so a misspelt "lable" is reported instead of silently falling back to a
// default. It also proves that obj is an object, which the readers below rely on, so call it
// before them.
void CheckKeys(const json& obj, const std::string& where, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) Throw(where, "must be an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = std::any_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; });
    if (!known) Throw(where, "unknown key \"" + it.key() + "\"");
  }
}

// A missing key gives the default, but a key of the wrong type is an error. A number written as
// 3.0 is a floating-point value to the JSON library and is refused.
int Int(const json& obj, const char* key, const std::string& where, int def) {
  if (!obj.contains(key)) return def;
  const json& v = obj[key];
  if (!v.is_number_integer()) Throw(where, std::string("\"") + key + "\" must be an integer");
  // Read as long long first, so a number beyond int is seen and refused rather than cut down.
  long long n = v.get<long long>();
  if (n < INT_MIN || n > INT_MAX) Throw(where, std::string("\"") + key + "\" is out of range");
  return static_cast<int>(n);
}

double Num(const json& obj, const char* key, const std::string& where, double def) {
  if (!obj.contains(key)) return def;
  const json& v = obj[key];
  if (!v.is_number()) Throw(where, std::string("\"") + key + "\" must be a number");
  double d = v.get<double>();
  if (!std::isfinite(d)) Throw(where, std::string("\"") + key + "\" must be finite");
  return d;
}

std::string Str(const json& obj, const char* key, const std::string& where, const std::string& def) {
  if (!obj.contains(key)) return def;
  const json& v = obj[key];
  if (!v.is_string()) Throw(where, std::string("\"") + key + "\" must be a text");
  return v.get<std::string>();
}

bool Bool(const json& obj, const char* key, const std::string& where, bool def) {
  if (!obj.contains(key)) return def;
  const json& v = obj[key];
  if (v.is_boolean()) return v.get<bool>();
  // Whole numbers are accepted as well: 0 is false and anything else is true.
  if (v.is_number_integer()) return v.get<long long>() != 0;
  Throw(where, std::string("\"") + key + "\" must be true or false");
}

// Maps a word to its constant. The words must match exactly, case included, and a mismatch lists
// the permitted ones in the message.
int Choice(const json& obj, const char* key, const std::string& where, int def,
           std::initializer_list<std::pair<const char*, int>> choices) {
  if (!obj.contains(key)) return def;
  std::string s = Str(obj, key, where, "");
  for (auto& [n, v] : choices)
    if (s == n) return v;
  std::string list;
  for (auto& [n, v] : choices) list += std::string(list.empty() ? "" : ", ") + n;
  Throw(where, std::string("\"") + key + "\" must be one of " + list);
}

// Where allow_center is set, the text "center" stands for VAL_AUTO_CENTER; other texts are errors.
// Without it, a text falls through to Int and is refused there.
int Geometry(const json& obj, const char* key, const std::string& where, int def, bool allow_center) {
  if (allow_center && obj.contains(key) && obj[key].is_string()) {
    if (obj[key].get<std::string>() == "center") return VAL_AUTO_CENTER;
    Throw(where, std::string("\"") + key + "\" must be a number or \"center\"");
  }
  return Int(obj, key, where, def);
}

// Returns 0 when there is no shortcut. A given one must be above 0, whether written as a key code
// or as a name for UiParseKey, so 0 cannot be confused with a real key.
int Shortcut(const json& obj, const std::string& where) {
  if (!obj.contains("shortcut")) return 0;
  const json& v = obj["shortcut"];
  if (v.is_number_integer()) {
    long long n = v.get<long long>();
    if (n <= 0 || n > INT_MAX) Throw(where, "\"shortcut\" is not a key");
    return static_cast<int>(n);
  }
  if (!v.is_string()) Throw(where, "\"shortcut\" must be a key name or code");
  int k = UiParseKey(v.get<std::string>());
  if (k <= 0) Throw(where, "\"shortcut\" \"" + v.get<std::string>() + "\" is not a key");
  return k;
}

// Checks that each attribute exists, can be written and belongs to one of the kinds in the scope
// bits. The values are only collected here; LoadPanel applies them later through the attribute
// setters.
std::vector<UirAttribute> Attributes(const json& obj, const std::string& where, unsigned scope) {
  std::vector<UirAttribute> out;
  if (!obj.contains("attributes")) return out;
  const json& a = obj["attributes"];
  if (!a.is_object()) Throw(where, "\"attributes\" must be an object");
  for (auto it = a.begin(); it != a.end(); ++it) {
    const UiAttrInfo* info = UiFindAttribute(it.key());
    if (!info || !(info->scope & scope) || info->read_only)
      Throw(where, "attribute \"" + it.key() + "\" cannot be set here");
    UirAttribute at;
    at.id = info->id;
    if (it->is_string()) {
      at.is_text = true;
      at.text = it->get<std::string>();
    } else if (it->is_number() || it->is_boolean()) {
      // Numbers and booleans share one double field, with true stored as 1 and false as 0.
      at.num = it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
    } else {
      Throw(where, "attribute \"" + it.key() + "\" needs a number or a text");
    }
    out.push_back(std::move(at));
  }
  return out;
}

// Control, menu and item numbers stay far below INT_MAX, so that the next
// free number (highest + 1) can always be formed.
constexpr int kMaxNumber = 1 << 20;

// Gives numbers to the entries without one: after the highest number so
// far, skipping the numbers given explicitly anywhere.
struct Numberer {
  // Must hold the explicit numbers of the whole list before the first Take. With 2 given to a
  // later entry, two entries without a number before it get 1 and 3.
  std::set<int> used;
  int next = 1;
  int Take(int explicit_number, const std::string& where) {
    if (explicit_number > kMaxNumber)
      Throw(where, "the number " + std::to_string(explicit_number) + " is above " + std::to_string(kMaxNumber));
    if (explicit_number > 0) {
      // Later automatic numbers continue above an explicit one: after 10 the next free number is
      // 11, even if 2 to 9 were not used.
      next = std::max(next, explicit_number + 1);
      return explicit_number;
    }
    while (used.count(next)) ++next;
    used.insert(next);
    // The number is marked as used and next moves past it, so the same number is not handed out
    // twice.
    return next++;
  }
};

// Turns one JSON document into a UirFile. The two maps last for the whole document, so the checks
// on constants and callbacks reach across its panels and menu bars, while control numbers and menu
// ids are handed out by separate Numberer objects.
struct Parser {
  UirFile* out;
  std::string file;
  // Remembers where a constant was first defined, so that the message about a duplicate can name
  // both places.
  std::map<std::string, std::string> constant_where;
  std::map<std::string, UirCallbackKind> callback_kinds;

  // Names must be unique in the whole file, not just in their panel, because the header text
  // declares them side by side in one namespace. Order is kept in out->constants.
  void Constant(const std::string& name, int value, const std::string& where) {
    if (!IsIdentifier(name)) Throw(where, "\"" + name + "\" is not a valid constant name");
    auto [it, fresh] = constant_where.emplace(name, where);
    if (!fresh) Throw(where, "the constant " + name + " is defined twice (also at " + it->second + ")");
    out->constants.emplace_back(name, value);
  }

  void Callback(const std::string& name, UirCallbackKind kind, const std::string& where) {
    if (name.empty()) return;
    if (!IsIdentifier(name)) Throw(where, "callback \"" + name + "\" is not a valid function name");
    // Several controls may share one callback, and it is listed once. One name for two kinds is
    // refused, since the kinds have different parameters and the header declares one function per
    // name.
    auto [it, fresh] = callback_kinds.emplace(name, kind);
    if (!fresh && it->second != kind) Throw(where, "callback " + name + " is used for two kinds of callback");
    if (fresh) out->callbacks.emplace_back(name, kind);
  }

  // The steps build on each other: kind decides the starting control, data type comes before range
  // and items, and items come before the default that selects one of them. Keep that order when
  // adding keys.
  void ParseControl(const json& j, UirPanel& up, Numberer& num, const std::string& where_in) {
    CheckKeys(j, where_in,
              {"name", "number", "kind", "label", "top", "left", "width", "height", "callback",
               "shortcut", "mode", "data_type", "min", "max", "increment", "precision", "format",
               "check_range", "default", "items", "dimmed", "visible", "check_mode",
               "visible_lines", "interval", "enabled", "cursors", "x_name", "y_name", "x_range",
               "y_range", "x_log", "y_log", "grid", "attributes", "comment"});
    std::string name = Str(j, "name", where_in, "");
    // From here on messages carry the control's name; before it is read only the position is
    // known.
    std::string where = where_in + (name.empty() ? "" : " (" + name + ")");
    if (name.empty()) Throw(where, "a control needs a \"name\"");
    std::string kind_name = Str(j, "kind", where, "");
    int kind = UiKindFromName(kind_name);
    if (kind < 0) Throw(where, "\"kind\" \"" + kind_name + "\" is not a control kind");
    UirControl uc;
    // The control starts with the values MakeControl gives its kind, and these serve as defaults
    // for the keys that are absent below.
    UiControl c = MakeControl(kind);
    int number = Int(j, "number", where, 0);
    // 0 stands for no number inside Take, so an explicit 0 has to be refused here or it would
    // quietly be numbered automatically.
    if (j.contains("number") && number <= 0) Throw(where, "\"number\" must be above 0");
    c.id = num.Take(number, where);
    // Only two explicit numbers can collide, since the automatic ones skip those collected by
    // ParsePanel beforehand.
    for (const UirControl& o : up.controls)
      if (o.ctrl.id == c.id) Throw(where, "the number " + std::to_string(c.id) + " is taken by " + o.ctrl.constant);
    // The constant is the panel's name, an underscore and the control's name: OK on the panel MAIN
    // becomes MAIN_OK.
    c.constant = up.panel.constant + "_" + name;
    Constant(c.constant, c.id, where);
    c.label = Str(j, "label", where, "");
    c.top = Int(j, "top", where, c.top);
    c.left = Int(j, "left", where, c.left);
    c.width = Int(j, "width", where, c.width);
    c.height = Int(j, "height", where, c.height);
    if (c.width < 0 || c.height < 0) Throw(where, "negative size");
    // One given dimension is enough to stop the control from being sized to its text.
    if (j.contains("width") || j.contains("height")) c.size_to_text = false;
    c.callback_name = Str(j, "callback", where, "");
    Callback(c.callback_name, UirCallbackKind::Ctrl, where);
    c.shortcut = Shortcut(j, where);
    c.mode = Choice(j, "mode", where, c.mode,
                    {{"normal", VAL_NORMAL}, {"hot", VAL_HOT}, {"indicator", VAL_INDICATOR}, {"validate", VAL_VALIDATE}});
    int dt = Choice(j, "data_type", where, c.data_type,
                    {{"char", VAL_CHAR}, {"uchar", VAL_UNSIGNED_CHAR}, {"short", VAL_SHORT_INTEGER},
                     {"ushort", VAL_UNSIGNED_SHORT_INTEGER}, {"int", VAL_INTEGER},
                     {"uint", VAL_UNSIGNED_INTEGER}, {"float", VAL_FLOAT}, {"double", VAL_DOUBLE},
                     {"string", VAL_STRING}});
    const bool numeric = kind == CTRL_NUMERIC || kind == CTRL_COLOR_NUMERIC;
    // Tested for presence and not by value, so that writing the default type on a control that
    // cannot have one is still an error.
    if (j.contains("data_type")) {
      if (!(numeric || c.HasItems())) Throw(where, "\"data_type\" is for numerics, rings and list boxes");
      if (numeric && dt == VAL_STRING) Throw(where, "a numeric cannot hold texts");
      c.data_type = dt;
      // The display format follows the new type unless the resource names one: float and double
      // get the floating format, the integer types decimal.
      if (numeric && !j.contains("format"))
        c.format = (dt == VAL_FLOAT || dt == VAL_DOUBLE) ? VAL_FLOATING_PT_FORMAT : VAL_DECIMAL_FORMAT;
    }
    c.format = Choice(j, "format", where, c.format,
                      {{"floating", VAL_FLOATING_PT_FORMAT}, {"scientific", VAL_SCIENTIFIC_FORMAT},
                       {"engineering", VAL_ENGINEERING_FORMAT}, {"decimal", VAL_DECIMAL_FORMAT}, {"hex", VAL_HEX_FORMAT}});
    c.check_range = Choice(j, "check_range", where, c.check_range,
                           {{"coerce", VAL_COERCE}, {"ignore", VAL_IGNORE}, {"notify", VAL_NOTIFY}});
    // The bounds are converted to the control's data type, which is why the type is settled first.
    // The comparison below sees the converted values and runs only when both bounds are written in
    // the resource.
    c.min = ToDataType(c.data_type, Num(j, "min", where, c.min));
    c.max = ToDataType(c.data_type, Num(j, "max", where, c.max));
    if (j.contains("min") && j.contains("max") && c.min > c.max) Throw(where, "\"min\" is above \"max\"");
    c.increment = ToDataType(c.data_type, Num(j, "increment", where, c.increment));
    if (c.increment < 0) Throw(where, "\"increment\" must not be negative");
    c.precision = Int(j, "precision", where, c.precision);
    if (c.precision < 0 || c.precision > 15) Throw(where, "\"precision\" must be 0 .. 15");
    c.dimmed = Bool(j, "dimmed", where, c.dimmed);
    if (kind != CTRL_TIMER) c.visible = Bool(j, "visible", where, c.visible);
    else if (j.contains("visible")) Throw(where, "a timer is never visible");
    c.check_mode = Bool(j, "check_mode", where, false);
    if (c.check_mode && kind != CTRL_LIST_BOX) Throw(where, "\"check_mode\" is for list boxes");
    c.visible_lines = Int(j, "visible_lines", where, c.visible_lines);
    if (c.visible_lines < 1) Throw(where, "\"visible_lines\" must be 1 or more");
    if (j.contains("interval") || j.contains("enabled")) {
      if (kind != CTRL_TIMER) Throw(where, "\"interval\" and \"enabled\" are for timers");
      c.interval = Num(j, "interval", where, c.interval);
      if (c.interval < 0) Throw(where, "\"interval\" must not be negative");
      // Giving only an interval turns the timer on, because enabled is taken as true here when it
      // is absent.
      c.enabled = Bool(j, "enabled", where, true);
    }
    // Items.
    if (j.contains("items")) {
      if (!c.HasItems()) Throw(where, "\"items\" are for rings and list boxes");
      const json& items = j["items"];
      if (!items.is_array()) Throw(where, "\"items\" must be a list");
      for (size_t i = 0; i < items.size(); ++i) {
        const json& it = items[i];
        std::string iw = where + " item " + std::to_string(i);
        UiListItem li;
        if (it.is_string()) {
          li.label = it.get<std::string>();
          // A plain text serves as label and value in one for text lists. In numeric lists the
          // value is the position, so the third item gets 2.
          if (c.IsText()) li.text = li.label; else li.num = static_cast<double>(i);
        } else {
          CheckKeys(it, iw, {"label", "value", "checked"});
          li.label = Str(it, "label", iw, "");
          li.checked = Bool(it, "checked", iw, false);
          // Without a value, an object item falls back on the same rule: its label for text lists,
          // its position for numeric ones.
          if (c.IsText()) li.text = Str(it, "value", iw, li.label);
          else li.num = ToDataType(c.data_type, Num(it, "value", iw, static_cast<double>(i)));
        }
        c.items.push_back(std::move(li));
      }
      // The first item is selected until a default below picks another.
      if (!c.items.empty()) c.index = 0;
    }
    // Default value.
    if (j.contains("default")) {
      const json& d = j["default"];
      // These kinds hold no single value, so a default on them is refused rather than ignored.
      if (kind == CTRL_GRAPH || kind == CTRL_TIMER || kind == CTRL_PICTURE || kind == CTRL_DECORATION)
        Throw(where, "a " + kind_name + " has no value");
      if (c.IsText()) {
        if (!d.is_string()) Throw(where, "\"default\" must be a text");
        c.default_text = d.get<std::string>();
      } else {
        if (!d.is_number() && !d.is_boolean()) Throw(where, "\"default\" must be a number");
        double v = d.is_boolean() ? (d.get<bool>() ? 1.0 : 0.0) : d.get<double>();
        // Numerics pass through Coerce with the range and type set above; for the other kinds the
        // number is kept as a double at first.
        c.default_num = numeric ? Coerce(c, v, nullptr) : ToDataType(numeric ? c.data_type : VAL_DOUBLE, v);
        // Kinds other than numerics, rings, list boxes and command buttons end up with 0 or 1, so
        // a default of 5 is stored as 1.
        if (kind != CTRL_RING && kind != CTRL_LIST_BOX && !numeric) c.default_num = v != 0 ? 1 : 0;
        // Has to follow the line above, which would leave only 0 or 1; a command button keeps its
        // whole number.
        if (kind == CTRL_COMMAND_BUTTON) c.default_num = ToDataType(VAL_INTEGER, v);
      }
    }
    // The value starts at the default.
    if (c.HasItems()) {
      // Compares the default with item values, not labels, and takes the first match. Without a
      // default the loop does not run and the first item stays selected.
      for (size_t i = 0; i < c.items.size() && j.contains("default"); ++i) {
        if (c.IsText() ? c.items[i].text == c.default_text : c.items[i].num == c.default_num) {
          c.index = static_cast<int>(i);
          break;
        }
        // Reached on the last item without a match. An empty list never gets here, so a default
        // without items is not reported.
        if (i + 1 == c.items.size()) Throw(where, "\"default\" matches no item");
      }
    } else if (kind == CTRL_TEXT_BOX) {
      std::string t = c.default_text;
      c.lines.clear();
      size_t start = 0;
      // Splits at newlines. "a", newline, "b" gives two lines and sets text_open, as the last one
      // has no newline after it; "a" with a closing newline gives one line and does not set it.
      while (start < t.size()) {
        size_t nl = t.find('\n', start);
        if (nl == std::string::npos) {
          c.lines.push_back(t.substr(start));
          c.text_open = true;
          break;
        }
        c.lines.push_back(t.substr(start, nl - start));
        start = nl + 1;
      }
    } else if (c.IsText()) {
      c.text = c.default_text;
    } else {
      c.num = c.default_num;
    }
    // Graphs.
    if (kind == CTRL_GRAPH) {
      UiGraph& g = *c.graph;
      g.num_cursors = Int(j, "cursors", where, 0);
      if (g.num_cursors < 0 || g.num_cursors > 3) Throw(where, "\"cursors\" must be 0 .. 3");
      g.x.name = Str(j, "x_name", where, "");
      g.y.name = Str(j, "y_name", where, "");
      // The scale is set before the ranges are read, because the check for a minimum above 0 looks
      // at map_mode.
      g.x.map_mode = Bool(j, "x_log", where, false) ? VAL_LOG : VAL_LINEAR;
      g.y.map_mode = Bool(j, "y_log", where, false) ? VAL_LOG : VAL_LINEAR;
      g.x.grid = g.y.grid = Bool(j, "grid", where, false);
      for (const char* key : {"x_range", "y_range"}) {
        if (!j.contains(key)) continue;
        const json& r = j[key];
        // Written as a negated "less than", so equal ends are refused along with reversed ones.
        if (!r.is_array() || r.size() != 2 || !r[0].is_number() || !r[1].is_number() ||
            !(r[0].get<double>() < r[1].get<double>()))
          Throw(where, std::string("\"") + key + "\" must be [min, max] with min below max");
        UiAxis& ax = key[0] == 'x' ? g.x : g.y;
        // A given range switches that axis to manual; an axis without one keeps the mode it came
        // with.
        ax.mode = VAL_MANUAL;
        ax.min = r[0].get<double>();
        ax.max = r[1].get<double>();
        if (ax.map_mode == VAL_LOG && ax.min <= 0) Throw(where, "a logarithmic axis needs a minimum above 0");
      }
      Autoscale(g);
    } else {
      // CheckKeys accepts one list of keys for all kinds, so graph keys on another kind have to be
      // caught separately.
      for (const char* key : {"cursors", "x_name", "y_name", "x_range", "y_range", "x_log", "y_log", "grid"})
        if (j.contains(key)) Throw(where, std::string("\"") + key + "\" is for graphs");
    }
    // Graph attributes pass here for any kind of control; whether this control takes them is
    // decided when LoadPanel applies them.
    uc.attributes = Attributes(j, where, kAttrCtrl | kAttrGraph);
    uc.ctrl = std::move(c);
    up.controls.push_back(std::move(uc));
  }

  // Reads one panel, then its controls, and adds it to the output only at the end, when the checks
  // have passed. The resources set is shared by the panels of the file and catches a resource
  // number used twice.
  void ParsePanel(const json& j, size_t index, std::set<int>& resources) {
    std::string where = file + ": panel " + std::to_string(index);
    CheckKeys(j, where, {"name", "resource", "title", "top", "left", "width", "height", "callback",
                         "close_control", "attributes", "controls", "comment"});
    std::string name = Str(j, "name", where, "");
    if (name.empty()) Throw(where, "a panel needs a \"name\"");
    where += " (" + name + ")";
    UirPanel up;
    UiPanel& p = up.panel;
    p.constant = name;
    p.resource_id = Int(j, "resource", where, 0);
    if (p.resource_id <= 0) Throw(where, "a panel needs a \"resource\" number above 0");
    if (!resources.insert(p.resource_id).second)
      Throw(where, "resource number " + std::to_string(p.resource_id) + " is used twice");
    Constant(name, p.resource_id, where);
    // Without a title the panel shows its own name.
    p.title = Str(j, "title", where, name);
    p.top = Geometry(j, "top", where, 40, true);
    p.left = Geometry(j, "left", where, 40, true);
    p.width = Int(j, "width", where, 400);
    p.height = Int(j, "height", where, 300);
    if (p.width < 0 || p.height < 0) Throw(where, "negative size");
    p.callback_name = Str(j, "callback", where, "");
    Callback(p.callback_name, UirCallbackKind::Panel, where);
    up.close_control = Str(j, "close_control", where, "");
    up.attributes = Attributes(j, where, kAttrPanel);
    if (j.contains("controls")) {
      const json& cs = j["controls"];
      if (!cs.is_array()) Throw(where, "\"controls\" must be a list");
      // A new Numberer for each panel, so control numbers start again at 1 in the next one.
      Numberer num;
      // Runs over the list before any control is parsed, so that an automatic number avoids an
      // explicit one further down. Entries of the wrong type are passed over here and reported by
      // ParseControl.
      for (const json& c : cs)
        if (c.is_object() && c.contains("number") && c["number"].is_number_integer())
          num.used.insert(c["number"].get<int>());
      for (size_t i = 0; i < cs.size(); ++i)
        ParseControl(cs[i], up, num, where + " control " + std::to_string(i));
    }
    if (!up.close_control.empty()) {
      // The resource names the control without the panel prefix, so the prefix is added before
      // comparing. The lookup has to wait until the controls are parsed and numbered.
      for (const UirControl& c : up.controls)
        if (c.ctrl.constant == name + "_" + up.close_control) p.close_ctrl = c.ctrl.id;
      if (!p.close_ctrl) Throw(where, "\"close_control\" " + up.close_control + " is not a control of the panel");
    }
    p.next_ctrl_id = 1;
    // One above the highest number in use: controls 1, 2 and 10 give 11, and an empty panel gives
    // 1.
    for (const UirControl& c : up.controls) p.next_ctrl_id = std::max(p.next_ctrl_id, c.ctrl.id + 1);
    out->panels.push_back(std::move(up));
  }

  // Walks items and nested submenus to gather the explicit ids before any are handed out. Items
  // and submenus share one set of numbers, so an item and a submenu of the same bar cannot both be
  // 5.
  void CollectIds(const json& items, std::set<int>& used, const std::string& where) {
    if (!items.is_array()) Throw(where, "\"items\" must be a list");
    for (const json& it : items) {
      if (!it.is_object()) Throw(where, "a menu item must be an object");
      if (it.contains("id") && it["id"].is_number_integer()) {
        int id = it["id"].get<int>();
        if (id <= 0) Throw(where, "\"id\" must be above 0");
        if (!used.insert(id).second) Throw(where, "menu id " + std::to_string(id) + " is used twice");
      }
      if (it.contains("submenu") && it["submenu"].is_object()) {
        const json& s = it["submenu"];
        if (s.contains("id") && s["id"].is_number_integer()) {
          int id = s["id"].get<int>();
          if (id <= 0 || !used.insert(id).second) Throw(where, "submenu id " + std::to_string(id) + " is not free");
        }
        if (s.contains("items")) CollectIds(s["items"], used, where);
      }
    }
  }

  // Adds items to the menu at menu_index. Submenus are not nested in the item: they go to the end
  // of bar.menus, and the item refers to its submenu by id.
  void ParseItems(const json& items, UiMenuBar& bar, size_t menu_index, const std::string& menu_constant,
                  Numberer& num, const std::string& where) {
    for (size_t i = 0; i < items.size(); ++i) {
      const json& j = items[i];
      std::string iw = where + " item " + std::to_string(i);
      CheckKeys(j, iw, {"name", "label", "id", "shortcut", "callback", "checked", "dimmed", "separator",
                        "submenu", "comment"});
      UiMenuItem item;
      item.separator = Bool(j, "separator", iw, false);
      std::string name = Str(j, "name", iw, "");
      // Separators may stay nameless. They still receive an id, but get a constant only if they
      // have a name.
      if (!item.separator && name.empty()) Throw(iw, "a menu item needs a \"name\"");
      item.id = num.Take(Int(j, "id", iw, 0), iw);
      if (!name.empty()) {
        item.constant = menu_constant + "_" + name;
        Constant(item.constant, item.id, iw);
      }
      item.label = Str(j, "label", iw, name);
      item.shortcut = Shortcut(j, iw);
      item.checked = Bool(j, "checked", iw, false);
      item.dimmed = Bool(j, "dimmed", iw, false);
      item.callback_name = Str(j, "callback", iw, "");
      Callback(item.callback_name, UirCallbackKind::Menu, iw);
      if (item.separator && (j.contains("callback") || j.contains("submenu") || j.contains("shortcut")))
        Throw(iw, "a separator takes no callback, shortcut or submenu");
      const bool has_sub = j.contains("submenu");
      // The position is remembered because adding the submenu may move the elements of bar.menus;
      // the item is looked up again through its menu and position to store the submenu's id.
      const size_t item_pos = bar.menus[menu_index].items.size();
      bar.menus[menu_index].items.push_back(item);
      if (has_sub) {
        const json& s = j["submenu"];
        CheckKeys(s, iw + " submenu", {"name", "id", "items", "comment"});
        UiMenu sub;
        sub.id = num.Take(Int(s, "id", iw, 0), iw);
        sub.parent_item = item.id;
        sub.label = item.label;
        std::string sname = Str(s, "name", iw, "");
        // A submenu with its own name is prefixed with the bar's name. Without one it takes the
        // item's constant plus "_SUBMENU", so an item MAIN_FILE_OPEN gives MAIN_FILE_OPEN_SUBMENU.
        sub.constant = sname.empty() ? (item.constant.empty() ? "" : item.constant + "_SUBMENU")
                                     : bar.constant + "_" + sname;
        if (!sub.constant.empty()) Constant(sub.constant, sub.id, iw + " submenu");
        bar.menus[menu_index].items[item_pos].submenu = sub.id;
        bar.menus.push_back(std::move(sub));
        const size_t sub_index = bar.menus.size() - 1;
        if (s.contains("items"))
          ParseItems(s["items"], bar, sub_index, bar.menus[sub_index].constant, num, iw + " submenu");
      }
    }
  }

  // Works in two passes: the first gathers the explicit ids of the whole bar, the second builds
  // the menus and numbers the rest. Menus, items and submenus draw from one Numberer, so an id is
  // unique within the bar.
  void ParseMenuBar(const json& j, size_t index, std::set<int>& resources) {
    std::string where = file + ": menu bar " + std::to_string(index);
    CheckKeys(j, where, {"name", "resource", "menus", "comment"});
    std::string name = Str(j, "name", where, "");
    if (name.empty()) Throw(where, "a menu bar needs a \"name\"");
    where += " (" + name + ")";
    UirMenuBar ub;
    UiMenuBar& bar = ub.bar;
    bar.constant = name;
    bar.resource_id = Int(j, "resource", where, 0);
    if (bar.resource_id <= 0) Throw(where, "a menu bar needs a \"resource\" number above 0");
    if (!resources.insert(bar.resource_id).second)
      Throw(where, "resource number " + std::to_string(bar.resource_id) + " is used twice");
    Constant(name, bar.resource_id, where);
    Numberer num;
    if (j.contains("menus")) {
      const json& menus = j["menus"];
      if (!menus.is_array()) Throw(where, "\"menus\" must be a list");
      for (const json& m : menus) {
        if (!m.is_object()) Throw(where, "a menu must be an object");
        if (m.contains("id") && m["id"].is_number_integer()) {
          int id = m["id"].get<int>();
          // The insert fails when an earlier menu, or an item or submenu below one, already holds
          // the id.
          if (id <= 0 || !num.used.insert(id).second) Throw(where, "menu id " + std::to_string(id) + " is not free");
        }
        if (m.contains("items")) CollectIds(m["items"], num.used, where);
      }
      for (size_t i = 0; i < menus.size(); ++i) {
        const json& m = menus[i];
        std::string mw = where + " menu " + std::to_string(i);
        CheckKeys(m, mw, {"name", "label", "id", "dimmed", "items", "comment"});
        UiMenu menu;
        std::string mname = Str(m, "name", mw, "");
        if (mname.empty()) Throw(mw, "a menu needs a \"name\"");
        menu.id = num.Take(Int(m, "id", mw, 0), mw);
        menu.constant = name + "_" + mname;
        Constant(menu.constant, menu.id, mw);
        menu.label = Str(m, "label", mw, mname);
        menu.dimmed = Bool(m, "dimmed", mw, false);
        bar.menus.push_back(std::move(menu));
        const size_t mi = bar.menus.size() - 1;
        if (m.contains("items")) ParseItems(m["items"], bar, mi, bar.menus[mi].constant, num, mw);
      }
    }
    // Submenus are in bar.menus too, so this flat loop sees every id. With 7 as the highest,
    // next_id is 8.
    int top = 0;
    for (const UiMenu& m : bar.menus) {
      top = std::max(top, m.id);
      for (const UiMenuItem& i : m.items) top = std::max(top, i.id);
    }
    bar.next_id = top + 1;
    out->menu_bars.push_back(std::move(ub));
  }
};

// ---------------------------------------------------------------- callback table

struct Registered {
  CtrlCallbackPtr ctrl = nullptr;
  PanelCallbackPtr panel = nullptr;
  MenuCallbackPtr menu = nullptr;
};

// The table is a local static, built on first use, so callbacks can be registered from other
// static initialisers without depending on their order.
std::map<std::string, Registered>& Callbacks() {
  static std::map<std::string, Registered> table;
  return table;
}

// ---------------------------------------------------------------- file cache

struct Cached {
  time_t mtime = 0;
  long long size = -1;
  // Empty in an entry that has not been filled, which Load takes as not cached.
  std::shared_ptr<UirFile> file;
};

std::map<std::string, Cached>& Cache() {
  static std::map<std::string, Cached> cache;
  return cache;
}

// Regular files only, so a directory of the same name beside the executable does not hide the file
// in the working directory.
bool FileExists(const std::string& p) {
  struct stat sb;
  return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// A relative name is looked up beside the executable, then in the working directory.
std::string Resolve(const std::string& file) {
  if (!file.empty() && file.front() == '/') return file;
  char dir[PATH_MAX];
  if (GetProjectDir(dir, sizeof dir) == 0) {
    std::string p = std::string(dir) + "/" + file;
    if (FileExists(p)) return p;
  }
  // Returned without a check; Load runs stat on it and reports a missing file.
  return file;
}

// Returns the parsed file from the cache or reads it again. Callers get a shared pointer, so a
// file they are working with stays alive even when the cache entry is replaced.
int Load(const char* file, std::shared_ptr<UirFile>* out, const char* fn) {
  if (!file || !*file) return Fail(UIE_NULL_POINTER, fn, "no resource file name");
  std::string path = Resolve(file);
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
    return Fail(UIE_FILE_NOT_FOUND, fn, std::string("\"") + file + "\"");
  // Keyed by the resolved path. The bracket operator creates an empty entry on first use, which
  // the failure branch below removes again.
  Cached& c = Cache()[path];
  // The parsed file is reused while modification time and size are both unchanged; a change in
  // either leads to a new parse, so an edited resource is picked up at the next load.
  if (c.file && c.mtime == sb.st_mtime && c.size == static_cast<long long>(sb.st_size)) {
    *out = c.file;
    return 0;
  }
  auto parsed = std::make_shared<UirFile>();
  std::string error;
  int st = ReadUirFile(path, parsed.get(), &error);
  if (st < 0) {
    // Drops the earlier parsed version as well, so a broken edit is reported at each load instead
    // of being covered by old contents. The reference c must not be used after this.
    Cache().erase(path);
    return Fail(st, fn, error);
  }
  c.mtime = sb.st_mtime;
  c.size = static_cast<long long>(sb.st_size);
  c.file = parsed;
  *out = parsed;
  return 0;
}

}  // namespace

// True for a name that looks like a constant of a loaded resource but is not one. With a panel
// MAIN that has MAIN_OK, "MAIN_OJ" gives true, while "MAIN_OK", "OTHER_OK" and a bare "MAIN_" give
// false.
bool UiConstantMisspelt(const std::string& name) {
  bool prefix = false;
  for (const auto& [path, cached] : Cache()) {
    // Only files read through Load are in the cache, so resources that were not loaded have no say
    // here.
    if (!cached.file) continue;
    for (const auto& [constant, value] : cached.file->constants)
      if (constant == name) return false;
    auto starts = [&](const std::string& owner) {
      return !owner.empty() && name.size() > owner.size() + 1 && name.compare(0, owner.size(), owner) == 0 &&
             name[owner.size()] == '_';
    };
    for (const UirPanel& p : cached.file->panels) prefix = prefix || starts(p.panel.constant);
    for (const UirMenuBar& b : cached.file->menu_bars) prefix = prefix || starts(b.bar.constant);
  }
  return prefix;
}

namespace {

const char* KindWord(UirCallbackKind k) {
  return k == UirCallbackKind::Ctrl ? "control" : k == UirCallbackKind::Panel ? "panel" : "menu";
}

// Checks that a callback named by a resource is registered, and under the right kind. An empty
// name means that the owner has no callback and is fine.
int CheckBound(const std::string& name, UirCallbackKind kind, const std::string& owner,
               const std::string& file, const char* fn) {
  if (name.empty()) return 0;
  // Uses find, not the bracket operator, which would add an empty entry for a missing name.
  auto it = Callbacks().find(name);
  if (it == Callbacks().end())
    return Fail(UIE_CALLBACK_NOT_FOUND, fn,
                "callback " + name + " of " + owner + " (" + file + ") is not registered");
  bool ok = kind == UirCallbackKind::Ctrl ? it->second.ctrl != nullptr
            : kind == UirCallbackKind::Panel ? it->second.panel != nullptr
                                             : it->second.menu != nullptr;
  if (!ok)
    return Fail(UIE_CALLBACK_NOT_FOUND, fn,
                "callback " + name + " of " + owner + " is not registered as a " + KindWord(kind) + " callback");
  return 0;
}

}  // namespace

// Either fills out completely or returns a negative code with the reason in error. After a failed
// check the parsed part is thrown away, so callers do not see half a file.
int ParseUir(const std::string& text, const std::string& name, UirFile* out, std::string* error) {
  if (!out) return UIE_NULL_POINTER;
  *out = UirFile{};
  out->name = name;
  json doc;
  // Syntax errors are caught apart from the checks below, so the message can say that the text is
  // not JSON at all.
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    if (error) *error = name + ": not valid JSON: " + e.what();
    return UIE_BAD_RESOURCE;
  }
  Parser parser{out, name, {}, {}};
  try {
    CheckKeys(doc, name, {"panels", "menubars", "comment"});
    // Separate sets: a panel and a menu bar may both have resource number 1, but two panels may
    // not.
    std::set<int> panel_res, bar_res;
    if (doc.contains("panels")) {
      const json& panels = doc["panels"];
      if (!panels.is_array()) Throw(name, "\"panels\" must be a list");
      for (size_t i = 0; i < panels.size(); ++i) parser.ParsePanel(panels[i], i, panel_res);
    }
    if (doc.contains("menubars")) {
      const json& bars = doc["menubars"];
      if (!bars.is_array()) Throw(name, "\"menubars\" must be a list");
      for (size_t i = 0; i < bars.size(); ++i) parser.ParseMenuBar(bars[i], i, bar_res);
    }
  } catch (const ParseError& e) {
    if (error) *error = e.what;
    *out = UirFile{};
    return UIE_BAD_RESOURCE;
  } catch (const json::exception& e) {
    // Catches errors raised by the JSON library itself while values are read, so they end as a bad
    // resource like the parser's own.
    if (error) *error = name + ": " + e.what();
    *out = UirFile{};
    return UIE_BAD_RESOURCE;
  }
  return 0;
}

// Reads the whole file as bytes and passes it to ParseUir, with the path as the name used in
// messages. Failing to open and failing to read give the same code but different texts.
int ReadUirFile(const std::string& path, UirFile* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path + ": cannot be read";
    return UIE_FILE_NOT_FOUND;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    if (error) *error = path + ": read error";
    return UIE_FILE_NOT_FOUND;
  }
  return ParseUir(ss.str(), path, out, error);
}

// Builds the header as text and writes no file. Constants and callbacks appear in the order in
// which the parser first met them, so an unchanged resource gives the same text again.
std::string UirHeaderText(const UirFile& file, const std::string& source_name) {
  std::ostringstream h;
  h << "// Constants of the panel resource " << source_name << ".\n"
    << "// Generated by uir_header from the resource file; edit the resource, not this file.\n"
    << "#pragma once\n\n"
    << "namespace qv {\n\n";
  for (const auto& [name, value] : file.constants)
    h << "inline constexpr int " << name << " = " << value << ";\n";
  if (!file.callbacks.empty()) {
    h << "\n// Callbacks named by the resource; the program defines and registers them.\n";
    // Each name occurs once, since the parser lists a shared callback a single time. The
    // parameters written here must stay in step with the callback pointer types, or the declared
    // functions could not be registered.
    for (const auto& [name, kind] : file.callbacks) {
      switch (kind) {
        case UirCallbackKind::Ctrl:
          h << "int " << name
            << "(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);\n";
          break;
        case UirCallbackKind::Panel:
          h << "int " << name << "(int panel, int event, void* callbackData, int eventData1, int eventData2);\n";
          break;
        case UirCallbackKind::Menu:
          h << "void " << name << "(int menuBar, int menuItem, void* callbackData, int panel);\n";
          break;
      }
    }
  }
  h << "\n}  // namespace qv\n";
  return h.str();
}

// ---------------------------------------------------------------- callbacks

int RegisterCallbacks(const UiCallbackEntry* table, size_t count) {
  static const char* fn = "RegisterCallbacks";
  if (!table && count) return Fail(UIE_NULL_POINTER, fn);
  // The whole table is checked before anything is stored, so one bad entry leaves the registered
  // callbacks as they were.
  for (size_t i = 0; i < count; ++i) {
    const UiCallbackEntry& e = table[i];
    int kinds = (e.ctrl != nullptr) + (e.panel != nullptr) + (e.menu != nullptr);
    if (!e.name || !*e.name || kinds != 1)
      return Fail(UIE_BAD_ARGUMENT, fn, "entry " + std::to_string(i) + " needs a name and exactly one function");
  }
  for (size_t i = 0; i < count; ++i) {
    const UiCallbackEntry& e = table[i];
    // Registering a name again replaces the old entry as a whole: a name first given as a control
    // callback and then as a panel callback is afterwards known only as a panel callback.
    Callbacks()[e.name] = Registered{e.ctrl, e.panel, e.menu};
  }
  return 0;
}

// Passes a table of one entry on, so the checks for a name and for exactly one function apply here
// as well.
int RegisterCtrlCallback(const char* name, CtrlCallbackPtr fn) {
  UiCallbackEntry e;
  e.name = name;
  e.ctrl = fn;
  return RegisterCallbacks(&e, 1);
}

int RegisterPanelCallback(const char* name, PanelCallbackPtr fn) {
  UiCallbackEntry e;
  e.name = name;
  e.panel = fn;
  return RegisterCallbacks(&e, 1);
}

int RegisterMenuCallback(const char* name, MenuCallbackPtr fn) {
  UiCallbackEntry e;
  e.name = name;
  e.menu = fn;
  return RegisterCallbacks(&e, 1);
}

void ClearRegisteredCallbacks() { Callbacks().clear(); }

namespace uiimpl {
void ResetCallbacks() { Callbacks().clear(); }
}  // namespace uiimpl

// ---------------------------------------------------------------- loading

int LoadPanel(int parent, const char* file, int resource_id) {
  static const char* fn = "LoadPanel";
  int st = 0;
  if (parent != 0 && !Panel(parent, fn, &st)) return st;
  std::shared_ptr<UirFile> uir;
  if ((st = Load(file, &uir, fn)) < 0) return st;
  const UirPanel* up = nullptr;
  // Resource numbers are unique within a parsed file, so at most one panel matches.
  for (const UirPanel& p : uir->panels)
    if (p.panel.resource_id == resource_id) up = &p;
  if (!up)
    return Fail(UIE_RESOURCE_NOT_FOUND, fn,
                "no panel " + std::to_string(resource_id) + " in " + std::string(file));
  // The panel's callback and those of its controls are looked up before anything is created, so a
  // missing one needs no clean-up.
  if ((st = CheckBound(up->panel.callback_name, UirCallbackKind::Panel, "panel " + up->panel.constant, file, fn)) < 0)
    return st;
  for (const UirControl& c : up->controls)
    if ((st = CheckBound(c.ctrl.callback_name, UirCallbackKind::Ctrl, c.ctrl.constant, file, fn)) < 0) return st;

  // A copy is made, because the parsed file stays in the cache and may serve further loads of the
  // same panel.
  auto p = std::make_unique<UiPanel>(up->panel);
  p->handle = NewHandle();
  p->parent = parent;
  p->file = file;
  p->controls.clear();
  // The function pointer is copied now, so registering another function under the name later does
  // not change this panel.
  if (!p->callback_name.empty()) p->callback = Callbacks()[p->callback_name].panel;
  // Read before the move below, after which p no longer holds the panel.
  const int h = p->handle;
  InsertPanel(std::move(p));
  UiPanel* live = M().panels[h].get();
  // Controls go in one by one through AddControl, each as a copy with its callback filled in.
  for (const UirControl& uc : up->controls) {
    UiControl c = uc.ctrl;
    if (!c.callback_name.empty()) c.callback = Callbacks()[c.callback_name].ctrl;
    AddControl(*live, std::move(c));
  }
  // Attributes given in the resource, through the same checks as at run time.
  for (const UirAttribute& a : up->attributes) {
    st = a.is_text ? SetPanelAttribute(h, a.id, a.text.c_str()) : SetPanelAttribute(h, a.id, a.num);
    if (st < 0) {
      // A refused attribute takes the whole panel with it, so the caller is not left with a
      // half-configured panel whose handle it never received.
      DiscardPanel(h);
      return Fail(UIE_BAD_RESOURCE, fn, std::string(file) + ": panel " + up->panel.constant + ": " + GetUILastErrorText());
    }
  }
  // Runs after the controls are all in place, since the setters find them by panel handle and
  // control number.
  for (const UirControl& uc : up->controls) {
    for (const UirAttribute& a : uc.attributes) {
      st = a.is_text ? SetCtrlAttribute(h, uc.ctrl.id, a.id, a.text.c_str())
                     : SetCtrlAttribute(h, uc.ctrl.id, a.id, a.num);
      if (st < 0) {
        DiscardPanel(h);
        return Fail(UIE_BAD_RESOURCE, fn, std::string(file) + ": " + uc.ctrl.constant + ": " + GetUILastErrorText());
      }
    }
  }
  return h;
}

// Follows the same pattern as LoadPanel: check the panel, find the bar, check its callbacks, then
// copy it and fill in the functions. The panel may be 0, which loads the bar without attaching it.
int LoadMenuBar(int panel, const char* file, int resource_id) {
  static const char* fn = "LoadMenuBar";
  int st = 0;
  if (panel != 0 && !Panel(panel, fn, &st)) return st;
  std::shared_ptr<UirFile> uir;
  if ((st = Load(file, &uir, fn)) < 0) return st;
  const UirMenuBar* ub = nullptr;
  for (const UirMenuBar& b : uir->menu_bars)
    if (b.bar.resource_id == resource_id) ub = &b;
  if (!ub)
    return Fail(UIE_RESOURCE_NOT_FOUND, fn,
                "no menu bar " + std::to_string(resource_id) + " in " + std::string(file));
  // Submenus are stored in the same flat list, so their items are checked here too.
  for (const UiMenu& m : ub->bar.menus)
    for (const UiMenuItem& i : m.items)
      if ((st = CheckBound(i.callback_name, UirCallbackKind::Menu, i.constant, file, fn)) < 0) return st;
  auto bar = std::make_unique<UiMenuBar>(ub->bar);
  bar->handle = NewHandle();
  bar->file = file;
  for (UiMenu& m : bar->menus)
    for (UiMenuItem& i : m.items)
      if (!i.callback_name.empty()) i.callback = Callbacks()[i.callback_name].menu;
  // Kept before the bar is moved into the table, since the handle is still needed for the notice,
  // for attaching the bar and for the result.
  const int h = bar->handle;
  M().menu_bars[h] = std::move(bar);
  Notify(UiChangeKind::MenuBarCreated, 0, 0, 0, 0, h);
  // The bar has to be in the table by now, because the panel is given only its handle.
  if (panel != 0) SetPanelMenuBar(panel, h);
  return h;
}

}  // namespace qv
