// Shared state of the run-time user-interface units. Not for programs or
// views: they use rt_ui.h, ui_model.h and ui_view.h.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/rt/ui/ui_model.h"

namespace qv::uiimpl {

// One queued event.
struct Event {
  enum class Target { Ctrl, Panel, Menu, Call };
  Target target = Target::Ctrl;
  int event = 0;
  int panel = 0;
  int control = 0;
  int menu_bar = 0;
  int item = 0;
  int data1 = 0;
  int data2 = 0;
  bool user = false;                // subject to modality
  bool key_to_active_panel = false; // FakeKeystroke: the panel is resolved at dispatch
  std::vector<std::string> files;   // EVENT_FILESDROPPED
  std::function<void()> after;      // default action, when the callback did not swallow it
  std::function<void()> call;       // Target::Call
};

struct Model {
  std::map<int, std::unique_ptr<UiPanel>> panels;
  std::map<int, std::unique_ptr<UiMenuBar>> menu_bars;
  std::map<int, UiBitmapInfo> bitmaps;
  std::vector<int> zorder;          // every panel; front first within its siblings
  std::vector<int> popups;          // installed popups, bottom first
  int next_handle = 1;              // panels, menu bars and bitmaps share one space
  int active_panel = 0;
  int mouse_cursor = VAL_DEFAULT_CURSOR;
  int mouse_x = 0, mouse_y = 0;
  bool mouse_left = false, mouse_right = false;
  int mouse_modifiers = 0;
  std::vector<std::string> dir_history;
  std::map<int, int> print_attributes;
  std::map<int, int> system_attributes;
  std::vector<UiPrintRequest> print_log;
  UiView* view = nullptr;
  UiRenderer* renderer = nullptr;
  UiPopupResponder responder;
  std::function<bool()> poll_hook;
  bool break_on_errors = true;
};

Model& M();

// Errors: records the detail, writes it to stderr while break-on-errors is
// on, returns `code`.
int Fail(int code, const char* function, const std::string& detail = "");
void ClearError();

// Lookups that fail with the right code.
UiPanel* Panel(int handle, const char* function, int* status);
UiControl* Ctrl(int panel, int control, const char* function, int* status,
                UiPanel** owner = nullptr);
UiMenuBar* Bar(int handle, const char* function, int* status);

// Tells the view.
void Notify(UiChangeKind kind, int panel = 0, int control = 0, int attribute = 0, int item = 0,
            int menu_bar = 0);

// The event queue (ui_events.cpp).
void Queue(Event ev);
void QueueFront(Event ev);
void DropEventsOf(int panel, int control);  // control 0: every event of the panel
void DropMenuEventsOf(int menu_bar);
bool QueueEmpty();
// Timers (ui_events.cpp).
void ArmTimer(UiControl& c);
// The set of timers or their times may have changed: the poll looks at the
// panels again (otherwise it walks them only when the next tick is due).
void TimersChanged();

// Graph helpers (ui_graph.cpp).
void InitGraph(UiControl& c);
void Autoscale(UiGraph& g);
void SnapCursor(UiGraph& g, UiCursor& cur);

// Attribute values of any type.
struct AttrValue {
  bool is_text = false;
  double num = 0.0;
  std::string text;
};

// Controls (ui_ctrl.cpp).
double Coerce(const UiControl& c, double v, bool* out_of_range);
double ToDataType(int data_type, double v);
UiControl MakeControl(int kind);  // a control of `kind` with that kind's defaults
void PlaceLabel(UiControl& c);
void SizeToText(UiControl& c);
int CtrlAttrSet(UiPanel& p, UiControl& c, int attribute, const AttrValue& v, const char* fn);
int CtrlAttrGet(const UiPanel& p, const UiControl& c, int attribute, AttrValue* v, const char* fn);
// Graph attributes (ui_graph.cpp); `handled` false when not a graph attribute.
int GraphAttrSet(UiPanel& p, UiControl& c, int attribute, const AttrValue& v, const char* fn,
                 bool* handled);
int GraphAttrGet(const UiControl& c, int attribute, AttrValue* v, const char* fn, bool* handled);
void DiscardCtrlBitmaps(UiControl& c);
std::string ShortNumber(double v);
// Keys (ui_user.cpp): the default action of a key nobody swallowed.
void ApplyKey(int panel, int key);
int NewHandle();
int AddControl(UiPanel& p, UiControl c);  // returns the id
bool DataTypeIsText(int data_type);
int SetNumValue(UiPanel& p, UiControl& c, double v, const char* function, bool user);
int SetTextValue(UiPanel& p, UiControl& c, const std::string& v, const char* function, bool user);

// Callback table (ui_resource.cpp).
CtrlCallbackPtr FindCtrlCallback(const std::string& name);
PanelCallbackPtr FindPanelCallback(const std::string& name);
MenuCallbackPtr FindMenuCallback(const std::string& name);
bool CallbackRegistered(const std::string& name);

// Files dropped in the event being dispatched.
extern const std::vector<std::string>* g_dropped_files;

// Safe copy into a caller's buffer: cut and terminated; UIE_BUFFER_TOO_SMALL when cut.
int CopyOut(const std::string& s, char* buffer, size_t size, const char* function);

// Locale-independent number texts.
std::string FormatNumber(double v, int precision);
bool ParseNumber(const std::string& s, double* v);

// Monitors from the view (or the default one).
std::vector<UiMonitor> Monitors();

void InsertPanel(std::unique_ptr<UiPanel> p);
bool PanelBlocked(int panel);
void CenterPanel(UiPanel& p, bool top, bool left);
// Scales the controls when the panel's ATTR_SCALE_CONTENTS_ON_RESIZE is on.
void ScaleContents(UiPanel& p, int old_height, int old_width);
const std::string& LastError();
int LastErrorCode();

void ResetEvents();
void ResetCallbacks();

}  // namespace qv::uiimpl
