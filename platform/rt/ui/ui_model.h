// The panel model: the state behind the run-time user-interface calls.
//
// Views read it here (const access only); programs use rt_ui.h. Pointers
// returned by the Ui* lookups stay valid until the next call that changes the
// model, so a view reads what it needs inside Notify and keeps handles, not
// pointers.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_view.h"

namespace qv {

struct UiListItem {
  std::string label;
  double num = 0.0;   // value of numeric lists
  std::string text;   // value of text lists (data type VAL_STRING)
  bool checked = false;
};

struct UiPlot {
  int handle = 0;
  bool xy = false;            // X/Y pairs; otherwise a waveform
  std::vector<double> x;      // X/Y plots only
  std::vector<double> y;      // the values as given (before gain and offset)
  double y_gain = 1.0;
  double y_offset = 0.0;
  double initial_x = 0.0;
  double x_increment = 1.0;
  int plot_style = VAL_THIN_LINE;
  int point_style = VAL_NO_POINT;
  int line_style = VAL_SOLID;
  int point_frequency = 1;
  int color = VAL_RED;
  int thickness = 1;
  bool visible = true;
  std::string legend;

  size_t size() const { return y.size(); }
  double X(size_t i) const { return xy ? x[i] : initial_x + static_cast<double>(i) * x_increment; }
  double Y(size_t i) const { return y[i] * y_gain + y_offset; }
};

struct UiCursor {
  double x = 0.0;
  double y = 0.0;
  int plot = 0;    // plot the cursor snapped to (0: none)
  int index = -1;  // point of that plot
  int mode = VAL_FREE_FORM;
  int cross_hair = VAL_LONG_CROSS;
  int point_style = VAL_EMPTY_SQUARE;
  int color = VAL_YELLOW;
  bool enabled = true;
};

struct UiAxis {
  int mode = VAL_AUTOSCALE;  // VAL_MANUAL or VAL_AUTOSCALE
  double min = 0.0;          // the range in force (autoscaled when so)
  double max = 10.0;
  int map_mode = VAL_LINEAR;
  int divisions = VAL_AUTO;
  int precision = 2;
  bool precision_set = false;  // the program asked for it; else the labels take what the step needs
  int format = VAL_FLOATING_PT_FORMAT;
  int eng_units = 0;
  std::string name;
  bool grid = false;
  bool label_visible = true;
};

struct UiGraph {
  UiAxis x;
  UiAxis y;
  int grid_color = VAL_DK_GRAY;
  int plot_bgcolor = VAL_BLACK;
  int graph_bgcolor = VAL_PANEL_GRAY;
  bool refresh = true;          // ATTR_REFRESH_GRAPH
  bool pending = false;         // changes made while refresh was off
  int plot_area_top = 0, plot_area_left = 0, plot_area_width = 0, plot_area_height = 0;
  std::vector<UiPlot> plots;
  int next_plot = 1;
  int num_cursors = 0;
  int active_cursor = 1;
  std::array<UiCursor, 3> cursors;

  const UiPlot* Plot(int handle) const {
    for (const UiPlot& p : plots)
      if (p.handle == handle) return &p;
    return nullptr;
  }
};

struct UiControl {
  int id = 0;
  int kind = CTRL_NUMERIC;
  std::string constant;       // "PANEL_NAME" from the resource, "" for NewCtrl
  std::string label;          // with "__" before an access letter
  int top = 0, left = 0, width = 80, height = 20;
  // Unrounded geometry while a panel scales its contents, so that many small
  // resizes neither drift nor lose a control that was shrunk to nothing.
  double scaled[4] = {0, 0, 0, 0};  // top, left, height, width
  bool has_scaled = false;
  // The texts scale with the contents: their sizes when the scaling began
  // and the panel's height and width factors since then.
  int font_base[2] = {0, 0};  // text, label point size
  double font_scale[2] = {1.0, 1.0};  // height, width
  bool has_font_scale = false;
  int label_top = 0, label_left = 0, label_width = 0, label_height = 0;
  bool label_visible = true;
  bool label_placed = false;  // label geometry set explicitly
  bool dimmed = false;
  bool visible = true;
  int mode = VAL_HOT;
  int text_color = VAL_BLACK;
  int text_bgcolor = VAL_WHITE;
  int on_color = VAL_GREEN;
  int off_color = VAL_DK_GREEN;
  int frame_color = VAL_LT_GRAY;
  int precision = 2;
  double increment = 1.0;
  double min = 0.0;
  double max = 0.0;
  int data_type = VAL_INTEGER;
  int format = VAL_DECIMAL_FORMAT;
  int check_range = VAL_COERCE;
  bool check_mode = false;
  int visible_lines = 1;
  int first_visible_line = 0;
  int text_point_size = 13;
  int label_point_size = 13;
  std::string font = "dialog";
  bool bold = false;
  int justify = VAL_LEFT_JUSTIFIED;
  bool size_to_text = false;
  int max_entry_length = -1;
  int fit_mode = VAL_PICT_CORNER;
  bool frame_visible = true;
  bool no_edit_text = false;
  bool password_mask = false;  // string: shown masked (a code, a password)
  std::string on_text, off_text;
  bool show_incdec = true;
  int shortcut = 0;
  // Timer.
  double interval = 1.0;
  bool enabled = true;
  double next_tick = 0.0;
  // Callback.
  std::string callback_name;
  CtrlCallbackPtr callback = nullptr;
  void* callback_data = nullptr;
  // Value: `num` for numeric kinds, switches, LEDs and numeric lists; `text`
  // for strings, text messages, paths and text lists.
  double num = 0.0;
  std::string text;
  double default_num = 0.0;
  std::string default_text;
  std::vector<UiListItem> items;   // rings and list boxes
  int index = -1;                  // current item
  std::vector<std::string> lines;  // text box
  bool text_open = false;          // the text box's last line has no newline yet
  std::vector<std::string> history;// path control
  int history_length = 0;
  bool directories_only = false;
  std::map<int, int> bitmaps;      // picture: image id -> bitmap handle
  std::optional<UiGraph> graph;    // graphs

  bool IsText() const;       // the value is text
  bool HasItems() const { return kind == CTRL_RING || kind == CTRL_LIST_BOX; }
};

struct UiPanel {
  int handle = 0;
  int parent = 0;
  int resource_id = 0;
  std::string file;       // resource file it came from
  std::string constant;   // panel constant name
  std::string title;
  int top = 0, left = 0, width = 300, height = 200;
  bool visible = false;
  bool scale_contents = false;
  bool floating = false;
  int window_zoom = VAL_NO_ZOOM;
  int close_ctrl = 0;
  int menu_bar = 0;
  bool accept_files = false;
  bool titlebar_visible = true;
  bool sizable = true;
  bool movable = true;
  bool can_minimize = true;
  bool can_maximize = true;
  bool taskbar_button = true;
  bool activate_when_clicked = true;
  int backcolor = VAL_PANEL_GRAY;
  int frame_thickness = 1;
  int titlebar_thickness = 20;
  int min_height_for_scaling = 0;
  int min_width_for_scaling = 0;
  std::string callback_name;
  PanelCallbackPtr callback = nullptr;
  void* callback_data = nullptr;
  int active_ctrl = 0;
  int next_ctrl_id = 1;
  std::vector<UiControl> controls;  // in tab order
  std::map<int, int> extra;         // attributes kept as plain numbers

  const UiControl* Ctrl(int id) const {
    for (const UiControl& c : controls)
      if (c.id == id) return &c;
    return nullptr;
  }
};

struct UiMenuItem {
  int id = 0;
  std::string constant;
  std::string label;      // with "__" before the access letter
  bool separator = false;
  bool dimmed = false;
  bool checked = false;
  int shortcut = 0;
  int submenu = 0;        // id of a submenu, 0 none
  std::string callback_name;
  MenuCallbackPtr callback = nullptr;
  void* callback_data = nullptr;
};

struct UiMenu {
  int id = 0;
  std::string constant;
  std::string label;
  bool dimmed = false;
  int parent_item = 0;    // a submenu: the item that opens it; 0 for a menu of the bar
  std::vector<UiMenuItem> items;
};

struct UiMenuBar {
  int handle = 0;
  int resource_id = 0;
  std::string file;
  std::string constant;
  bool dimmed = false;
  int next_id = 1;
  std::vector<UiMenu> menus;   // the bar's menus in order, then submenus

  const UiMenu* Menu(int id) const {
    for (const UiMenu& m : menus)
      if (m.id == id) return &m;
    return nullptr;
  }
  const UiMenuItem* Item(int id) const {
    for (const UiMenu& m : menus)
      for (const UiMenuItem& i : m.items)
        if (i.id == id) return &i;
    return nullptr;
  }
};

// ---------------------------------------------------------------- lookups
const UiPanel* UiFindPanel(int handle);
const UiControl* UiFindCtrl(int panel, int control);
const UiMenuBar* UiFindMenuBar(int handle);
const UiBitmapInfo* UiFindBitmap(int handle);
std::vector<int> UiPanelHandles();    // every panel, in creation order
std::vector<int> UiMenuBarHandles();  // every menu bar, in creation order
std::vector<int> UiPopupStack();      // installed popups, bottom first
// Siblings in z-order, front first (top-level panels when parent is 0).
std::vector<int> UiZOrder(int parent);
int UiMouseCursor();
// True when user events of `panel` are delivered (no modal popup blocks it).
bool UiPanelReceivesEvents(int panel);
// True when the user can operate the control (visible, not dimmed, not an indicator).
bool UiCtrlOperable(int panel, int control);

// Lookups by resource constant name: the most recently created panel, control
// or menu item with that constant that still exists. 0 when none.
int UiPanelByConstant(const std::string& name);
// True when `name` is no constant of any resource file read so far although
// it starts with the constant of one of their panels or menu bars and '_'
// (DEMO_STRAT for DEMO_START): a misspelt name that no later load can bring.
bool UiConstantMisspelt(const std::string& name);
bool UiCtrlByConstant(const std::string& name, int* panel, int* control);
bool UiMenuItemByConstant(const std::string& name, int* menu_bar, int* item);

// The label without its access mark, and the access letter (0 when none).
std::string UiPlainLabel(const std::string& label, char* access_letter);

// Text of a control's value as the user sees it (numbers by precision and
// format, the current item's label for rings and lists).
std::string UiCtrlValueText(int panel, int control);
// The range a numeric control of a data type (VAL_CHAR ...) can hold.
double UiDataTypeMin(int data_type);
double UiDataTypeMax(int data_type);

// Print requests and saved bitmaps since the last clear (tests).
std::vector<UiPrintRequest> UiPrintLog();
void UiClearPrintLog();

// Discards every panel, menu bar, bitmap and queued event; resets the popup
// history, the sleep policy, the print attributes and the callback table.
// For tests.
void UiResetModel();

// ---------------------------------------------------------------- attributes
enum class UiAttrType { Int, Double, Text, CtrlValue };
enum UiAttrScope : unsigned {
  kAttrPanel = 1, kAttrCtrl = 2, kAttrGraph = 4, kAttrCursor = 8, kAttrPlot = 16,
  kAttrMenu = 32, kAttrPrint = 64, kAttrSystem = 128,
};
struct UiAttrInfo {
  int id;
  const char* name;  // "ATTR_DIMMED"
  UiAttrType type;
  unsigned scope;
  bool read_only;
};
// By name ("ATTR_DIMMED", or without the prefix in any case: "dimmed").
const UiAttrInfo* UiFindAttribute(const std::string& name);
const UiAttrInfo* UiFindAttribute(int id);
const std::vector<UiAttrInfo>& UiAttributeTable();

// Key names ("F8", "Ctrl+O", "Shift+Enter", "a", "0x1800") to codes and back.
// -1 for a name that is not a key.
int UiParseKey(const std::string& name);
std::string UiKeyName(int key);

// Control kinds by resource name ("numeric", "command_button" ...), -1 unknown.
int UiKindFromName(const std::string& name);
const char* UiKindName(int kind);

}  // namespace qv
