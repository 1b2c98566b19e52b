// Panel resource files (".uir"): a JSON document of panels and menu bars.
//
//   {
//     "panels": [
//       { "name": "DEMO", "resource": 1, "title": "Demo", "top": "center", "left": "center",
//         "width": 640, "height": 420, "callback": "DemoPanelCallback",
//         "close_control": "QUIT", "attributes": { "ATTR_SIZABLE": 0 },
//         "controls": [
//           { "name": "COUNT", "number": 2, "kind": "numeric", "label": "Count",
//             "top": 30, "left": 20, "width": 80, "height": 20,
//             "data_type": "int", "min": 0, "max": 100, "increment": 1, "default": 5,
//             "callback": "CountCallback", "shortcut": "F5", "mode": "hot" },
//           { "name": "KIND", "kind": "ring", "items": [ {"label": "Setup", "value": 16}, "Data" ] } ] } ],
//     "menubars": [
//       { "name": "DEMOBAR", "resource": 1,
//         "menus": [ { "name": "FILE", "label": "__File",
//                      "items": [ { "name": "QUIT", "label": "__Quit", "shortcut": "Ctrl+Q",
//                                   "callback": "QuitCallback" },
//                                 { "separator": true } ] } ] } ]
//   }
//
// Control keys: name, number, kind, label, top, left, width, height, callback,
// shortcut, mode (normal, hot, indicator, validate), data_type (char, uchar,
// short, ushort, int, uint, float, double, string), min, max, increment,
// precision, format (floating, scientific, engineering, decimal, hex),
// check_range (coerce, ignore, notify), default, items, dimmed, visible,
// check_mode, visible_lines, interval, enabled, cursors, x_name, y_name,
// x_range, y_range ([min, max]: manual range; absent: autoscale), x_log,
// y_log, grid, attributes, comment. Menu items: name, label, id, shortcut,
// callback, checked, dimmed, separator, submenu { name, id, items }, comment.
//
// Numbers of controls, menus and items may be left out: they are given in
// order, after the highest number used so far. The constants are PANEL,
// PANEL_CONTROL, BAR, BAR_MENU and BAR_MENU_ITEM (a submenu: BAR_SUBNAME, or
// the item's constant + "_SUBMENU"); every constant of a file is unique.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/rt/ui/ui_model.h"

namespace qv {

struct UirAttribute {
  int id = 0;
  bool is_text = false;
  double num = 0.0;
  std::string text;
};

struct UirControl {
  UiControl ctrl;                   // constant, values and attributes as loaded
  std::vector<UirAttribute> attributes;
  std::vector<double> x_range, y_range;  // empty: autoscale
};

struct UirPanel {
  UiPanel panel;                    // constant, resource id, geometry, callback name
  std::string close_control;        // control name, resolved to panel.close_ctrl
  std::vector<UirControl> controls;
  std::vector<UirAttribute> attributes;
};

struct UirMenuBar {
  UiMenuBar bar;                    // handle 0
};

enum class UirCallbackKind { Ctrl, Panel, Menu };

struct UirFile {
  std::string name;                 // for messages
  std::vector<UirPanel> panels;
  std::vector<UirMenuBar> menu_bars;
  std::vector<std::pair<std::string, UirCallbackKind>> callbacks;  // in order of appearance
  std::vector<std::pair<std::string, int>> constants;              // in order of appearance
};

// Parses a resource document. Returns 0, or UIE_BAD_RESOURCE with the reason
// (file name and where) in `error`.
int ParseUir(const std::string& text, const std::string& name, UirFile* out, std::string* error);
// Reads and parses a file; UIE_FILE_NOT_FOUND when it cannot be read.
int ReadUirFile(const std::string& path, UirFile* out, std::string* error);
// The text of the generated constants header.
std::string UirHeaderText(const UirFile& file, const std::string& source_name);

}  // namespace qv
