// Panel model core: the store, errors, lookups and panels.
#include "platform/rt/ui/ui_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/rt/ui/ui_internal.h"

namespace qv {
namespace uiimpl {

namespace {
// The last error is kept per thread, while the model in M() is one for the whole process. A thread
// therefore sees the failures of its own calls.
thread_local std::string t_last_error;
thread_local int t_last_code = 0;
}

Model& M() {
  // Built on the first call, so code that runs during static initialisation can use the model too.
  static Model model;
  return model;
}

// Returns `code` so that callers can write `return Fail(...)`. The text has the form
// "DisplayPanel: <text of the code>: panel handle 7", without the last part when there is no
// detail. It stays until the next Fail or ClearError on this thread; successful calls here do not
// clear it.
int Fail(int code, const char* function, const std::string& detail) {
  std::string text = function ? function : "";
  text += ": ";
  text += GetUILErrorString(code);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  t_last_error = text;
  t_last_code = code;
  if (M().break_on_errors) std::fprintf(stderr, "user interface: %s\n", text.c_str());
  return code;
}

void ClearError() {
  t_last_error.clear();
  t_last_code = 0;
}

const std::string& LastError() { return t_last_error; }
int LastErrorCode() { return t_last_code; }

// `*status` is written on failure alone, so callers start it at 0 and return it when the result is
// null. The map owns the panel through a unique_ptr, so the pointer survives the creation of other
// panels and ends with this one.
UiPanel* Panel(int handle, const char* function, int* status) {
  auto it = M().panels.find(handle);
  if (it == M().panels.end()) {
    *status = Fail(UIE_BAD_PANEL, function, "panel handle " + std::to_string(handle));
    return nullptr;
  }
  return it->second.get();
}

// A bad panel handle is reported by Panel with its own code; a bad control id gets
// UIE_BAD_CONTROL, naming the panel by its constant when it has one. The result points at the
// control inside the panel, and `owner` is filled in on success only.
UiControl* Ctrl(int panel, int control, const char* function, int* status, UiPanel** owner) {
  UiPanel* p = Panel(panel, function, status);
  if (!p) return nullptr;
  for (UiControl& c : p->controls) {
    if (c.id == control) {
      if (owner) *owner = p;
      return &c;
    }
  }
  *status = Fail(UIE_BAD_CONTROL, function,
                 "control " + std::to_string(control) + " of panel " +
                     (p->constant.empty() ? std::to_string(panel) : p->constant));
  return nullptr;
}

// Same contract as Panel: null with *status set, or a pointer that lives as long as the bar is in
// the map.
UiMenuBar* Bar(int handle, const char* function, int* status) {
  auto it = M().menu_bars.find(handle);
  if (it == M().menu_bars.end()) {
    *status = Fail(UIE_BAD_MENU_BAR, function, "menu bar handle " + std::to_string(handle));
    return nullptr;
  }
  return it->second.get();
}

void Notify(UiChangeKind kind, int panel, int control, int attribute, int item, int menu_bar) {
  // This comes before the view test because timers must follow the model even when no view is set.
  // Of the control attributes, just ATTR_ENABLED and ATTR_INTERVAL count here.
  if (kind == UiChangeKind::PanelCreated || kind == UiChangeKind::PanelDiscarded ||
      kind == UiChangeKind::CtrlCreated || kind == UiChangeKind::CtrlDiscarded ||
      (kind == UiChangeKind::CtrlAttribute && (attribute == ATTR_ENABLED || attribute == ATTR_INTERVAL)))
    TimersChanged();
  UiView* v = M().view;
  // Without a view the change is dropped, not stored. SetUiView announces the existing objects
  // when a view is set later.
  if (!v) return;
  UiChange ch;
  ch.kind = kind;
  ch.panel = panel;
  ch.control = control;
  ch.attribute = attribute;
  ch.item = item;
  ch.menu_bar = menu_bar;
  v->Notify(ch);
}

// The count starts at 1 and goes up, which leaves 0 free to mean "none" for panels, parents and
// menu bars. UiResetModel does not set it back, so an old handle does not come to name a new
// object.
int NewHandle() { return M().next_handle++; }

int CopyOut(const std::string& s, char* buffer, size_t size, const char* function) {
  if (!buffer || size == 0) return Fail(UIE_NULL_POINTER, function, "no buffer");
  // One byte is kept for the terminator; size 0 was refused above, so size - 1 cannot wrap.
  // "Panel" into 4 bytes gives n = 3, the buffer holds "Pan" and the call returns
  // UIE_BUFFER_TOO_SMALL.
  size_t n = std::min(s.size(), size - 1);
  std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  if (n < s.size())
    return Fail(UIE_BUFFER_TOO_SMALL, function,
                "text of " + std::to_string(s.size()) + " characters cut to " + std::to_string(n));
  return 0;
}

std::vector<UiMonitor> Monitors() {
  std::vector<UiMonitor> mons;
  if (M().view) mons = M().view->Monitors();
  // The list is never empty, and Center relies on that when it takes the front element.
  if (mons.empty()) mons.push_back(UiMonitor{});
  return mons;
}

namespace {

// A panel counts as its own descendant; PanelBlocked and HidePanel depend on it. A chain that
// reaches 0 or a missing panel gives false.
bool IsDescendant(int panel, int ancestor) {
  int p = panel;
  // The guard ends the walk after 1000 steps should the parent links ever form a ring.
  for (int guard = 0; p != 0 && guard < 1000; ++guard) {
    if (p == ancestor) return true;
    auto it = M().panels.find(p);
    if (it == M().panels.end()) return false;
    p = it->second->parent;
  }
  return false;
}

void ZRemove(int handle) {
  auto& z = M().zorder;
  z.erase(std::remove(z.begin(), z.end(), handle), z.end());
}

void ZFront(int handle) {
  // Removing first keeps each handle in the list once, and also makes the call work for a handle
  // that is not listed.
  ZRemove(handle);
  M().zorder.insert(M().zorder.begin(), handle);
}

// The front-most visible panel that receives events, for the active panel.
int PickActivePanel() {
  // The top popup wins whatever the z-order says, since it is the one that blocks the others.
  // Without popups it is the front-most visible panel that has no parent, or 0.
  if (!M().popups.empty()) return M().popups.back();
  for (int h : M().zorder) {
    auto it = M().panels.find(h);
    if (it != M().panels.end() && it->second->visible && it->second->parent == 0) return h;
  }
  return 0;
}

void SetActive(int handle) {
  // The view is told of real changes only, so callers may call this freely.
  if (M().active_panel == handle) return;
  M().active_panel = handle;
  Notify(UiChangeKind::ActivePanel, handle);
}

// A child is centred in its parent's size from origin 0, a top-level panel on a monitor from that
// monitor's origin. With a monitor at top 0 and height 1080, a panel of height 200 gets top 440. A
// panel larger than the area gets a negative offset: height 300 in 100 gives -100.
void Center(UiPanel& p, bool top, bool left) {
  int area_top = 0, area_left = 0, area_h = 0, area_w = 0;
  if (p.parent) {
    auto it = M().panels.find(p.parent);
    if (it != M().panels.end()) {
      area_h = it->second->height;
      area_w = it->second->width;
    }
  } else {
    std::vector<UiMonitor> mons = Monitors();
    // The first monitor serves when none is marked primary.
    const UiMonitor* prim = &mons.front();
    for (const UiMonitor& m : mons)
      if (m.primary) prim = &m;
    area_top = prim->top;
    area_left = prim->left;
    area_h = prim->height;
    area_w = prim->width;
  }
  if (top) p.top = area_top + (area_h - p.height) / 2;
  if (left) p.left = area_left + (area_w - p.width) / 2;
}

// Removes a panel with its descendants, leaves first, and repairs the popup stack, the z-order and
// the active panel on the way.
void DiscardPanelTree(int handle) {
  // Children first.
  std::vector<int> children;
  // The handles are collected before recursing, because each recursive call erases from the map
  // being walked.
  for (auto& [h, p] : M().panels)
    if (p->parent == handle) children.push_back(h);
  for (int c : children) DiscardPanelTree(c);
  // Looked up after the recursion. The events are then dropped while the panel still exists.
  auto it = M().panels.find(handle);
  if (it == M().panels.end()) return;
  DropEventsOf(handle, 0);
  auto& pop = M().popups;
  bool was_popup = std::find(pop.begin(), pop.end(), handle) != pop.end();
  pop.erase(std::remove(pop.begin(), pop.end(), handle), pop.end());
  ZRemove(handle);
  // Bitmaps of the panel's controls stay valid: they belong to the program.
  M().panels.erase(it);
  // The panel is already out of the model here, so a view cannot look it up any more and has only
  // the handle.
  Notify(UiChangeKind::PanelDiscarded, handle);
  if (was_popup) Notify(UiChangeKind::PopupsChanged);
  // Last, because PickActivePanel reads the popup stack and z-order, which must no longer hold
  // this panel.
  if (M().active_panel == handle) SetActive(PickActivePanel());
}

}  // namespace

// Takes over the panel, which must already carry its handle. It enters behind all others in the
// z-order; DisplayPanel brings it to the front.
void InsertPanel(std::unique_ptr<UiPanel> p) {
  int h = p->handle;
  bool center_top = p->top == VAL_AUTO_CENTER, center_left = p->left == VAL_AUTO_CENTER;
  // VAL_AUTO_CENTER is turned into real coordinates before the panel is stored and announced, so
  // the marker does not reach the view. Each axis is handled by itself.
  if (center_top || center_left) Center(*p, center_top, center_left);
  M().zorder.push_back(h);
  M().panels[h] = std::move(p);
  Notify(UiChangeKind::PanelCreated, h);
}

// Modality: while a popup is installed, the top one and its descendants are free and the rest are
// blocked, including popups further down the stack.
bool PanelBlocked(int panel) {
  if (M().popups.empty()) return false;
  return !IsDescendant(panel, M().popups.back());
}

void CenterPanel(UiPanel& p, bool top, bool left) { Center(p, top, left); }

// The caller sets the panel's new size first and passes the old one, already raised to the scaling
// minimums. Nothing happens without a positive old size.
void ScaleContents(UiPanel& p, int old_h, int old_w) {
  if (!p.scale_contents || old_h <= 0 || old_w <= 0) return;
  // Below the minimum the contents stop shrinking. With a minimum of 100, going from height 120 to
  // 80 scales by 100/120, and going on to 60 changes nothing.
  const int new_h = std::max(p.height, p.min_height_for_scaling);
  const int new_w = std::max(p.width, p.min_width_for_scaling);
  if (new_h == old_h && new_w == old_w) return;
  const double fy = static_cast<double>(new_h) / old_h, fx = static_cast<double>(new_w) / old_w;
  for (UiControl& c : p.controls) {
    int* geo[4] = {&c.top, &c.left, &c.height, &c.width};
    const double f[4] = {fy, fx, fy, fx};
    // Start again from the whole numbers when the program has placed the
    // control since the last scaling.
    bool same = c.has_scaled;
    // c.scaled holds the exact, unrounded geometry. If it still rounds to the current whole
    // numbers, nobody has moved the control and scaling goes on from the exact values. Width 101
    // halved is 50.5, shown as 51; doubled again it is 101, where starting from 51 would give 102.
    for (int i = 0; i < 4 && same; ++i) same = std::lround(c.scaled[i]) == *geo[i];
    for (int i = 0; i < 4; ++i) {
      if (!same) c.scaled[i] = *geo[i];
      c.scaled[i] *= f[i];
      *geo[i] = static_cast<int>(std::lround(c.scaled[i]));
    }
    c.has_scaled = true;
    // The fonts by the smaller of the two factors, so that a text still fits
    // its scaled control; a size the program set since starts again.
    const auto font_at = [&c](int base) {
      // Height and width factors are accumulated separately and the smaller total applies to the
      // original size. This matters because SetPanelSize scales in two calls: halving both takes a
      // 12 point text to 6 and then leaves it at 6, while applying the smaller factor per call
      // would end at 3. The result is at least 1.
      return std::max(1, static_cast<int>(std::lround(base * std::min(c.font_scale[0], c.font_scale[1]))));
    };
    // If the sizes no longer match what the last scaling produced, the current ones become the new
    // base with factors of 1.
    if (!c.has_font_scale || font_at(c.font_base[0]) != c.text_point_size ||
        font_at(c.font_base[1]) != c.label_point_size) {
      c.font_base[0] = c.text_point_size;
      c.font_base[1] = c.label_point_size;
      c.font_scale[0] = c.font_scale[1] = 1.0;
      c.has_font_scale = true;
    }
    c.font_scale[0] *= fy;
    c.font_scale[1] *= fx;
    c.text_point_size = font_at(c.font_base[0]);
    c.label_point_size = font_at(c.font_base[1]);
    // The label is placed again after the control's geometry and font sizes have their new values.
    c.label_placed = false;
    PlaceLabel(c);
    // One notification stands for the whole control: it names ATTR_WIDTH, although position,
    // height and font sizes may have changed as well.
    Notify(UiChangeKind::CtrlAttribute, p.handle, c.id, ATTR_WIDTH);
  }
}

}  // namespace uiimpl

using namespace uiimpl;

// ---------------------------------------------------------------- view seam

void SetUiView(UiView* view) {
  // A new view may arrive when panels already exist, so the present state is announced to it as if
  // just created. Menu bars go before panels, controls after their own panel, and the active panel
  // and popups come last, when what they refer to is known. Null just disconnects.
  M().view = view;
  if (!view) return;
  for (auto& [h, bar] : M().menu_bars) Notify(UiChangeKind::MenuBarCreated, 0, 0, 0, 0, h);
  for (auto& [h, p] : M().panels) {
    Notify(UiChangeKind::PanelCreated, h);
    for (const UiControl& c : p->controls) Notify(UiChangeKind::CtrlCreated, h, c.id);
  }
  if (M().active_panel) Notify(UiChangeKind::ActivePanel, M().active_panel);
  if (!M().popups.empty()) Notify(UiChangeKind::PopupsChanged);
}

UiView* GetUiView() { return M().view; }
// The model keeps the bare pointer and does not own it, so the renderer has to live until it is
// replaced or set to null. The same goes for the view.
void SetUiRenderer(UiRenderer* renderer) { M().renderer = renderer; }
UiRenderer* GetUiRenderer() { return M().renderer; }
void SetPopupResponder(UiPopupResponder responder) { M().responder = std::move(responder); }
void SetPollHook(std::function<bool()> hook) { M().poll_hook = std::move(hook); }

// ---------------------------------------------------------------- lookups

const UiPanel* UiFindPanel(int handle) {
  // Unlike Panel, this lookup is silent: a miss gives null and leaves the last error as it was.
  auto it = M().panels.find(handle);
  return it == M().panels.end() ? nullptr : it->second.get();
}

const UiControl* UiFindCtrl(int panel, int control) {
  const UiPanel* p = UiFindPanel(panel);
  return p ? p->Ctrl(control) : nullptr;
}

const UiMenuBar* UiFindMenuBar(int handle) {
  auto it = M().menu_bars.find(handle);
  return it == M().menu_bars.end() ? nullptr : it->second.get();
}

const UiBitmapInfo* UiFindBitmap(int handle) {
  auto it = M().bitmaps.find(handle);
  return it == M().bitmaps.end() ? nullptr : &it->second;
}

std::vector<int> UiPanelHandles() {
  // A copy in rising handle order, which is also the order of creation. Callers may discard panels
  // while going through it.
  std::vector<int> v;
  for (auto& [h, p] : M().panels) v.push_back(h);
  return v;
}

std::vector<int> UiMenuBarHandles() {
  std::vector<int> v;
  for (auto& [h, b] : M().menu_bars) v.push_back(h);
  return v;
}

std::vector<int> UiPopupStack() { return M().popups; }

// Picks the children of `parent` out of the global list, front first; parent 0 gives the top-level
// panels. Hidden panels are included.
std::vector<int> UiZOrder(int parent) {
  std::vector<int> v;
  for (int h : M().zorder) {
    const UiPanel* p = UiFindPanel(h);
    if (p && p->parent == parent) v.push_back(h);
  }
  return v;
}

int UiMouseCursor() { return M().mouse_cursor; }

// Modality alone decides here; a hidden panel also gives true when no popup blocks it.
bool UiPanelReceivesEvents(int panel) { return UiFindPanel(panel) && !PanelBlocked(panel); }

int UiPanelByConstant(const std::string& name) {
  // Walked from the highest handle down, so the most recent panel wins when several share a
  // constant. 0 means none.
  for (auto it = M().panels.rbegin(); it != M().panels.rend(); ++it)
    if (it->second->constant == name) return it->first;
  return 0;
}

// The newest panel is searched first, but within a panel the first match wins. The outputs are
// optional and stay unchanged when the result is false.
bool UiCtrlByConstant(const std::string& name, int* panel, int* control) {
  for (auto it = M().panels.rbegin(); it != M().panels.rend(); ++it) {
    for (const UiControl& c : it->second->controls) {
      if (c.constant == name) {
        if (panel) *panel = it->first;
        if (control) *control = c.id;
        return true;
      }
    }
  }
  return false;
}

bool UiMenuItemByConstant(const std::string& name, int* menu_bar, int* item) {
  for (auto it = M().menu_bars.rbegin(); it != M().menu_bars.rend(); ++it) {
    // Submenus are in the same list, so their items are found too. The constants of the menus
    // themselves are not compared.
    for (const UiMenu& m : it->second->menus) {
      for (const UiMenuItem& i : m.items) {
        if (i.constant == name) {
          if (menu_bar) *menu_bar = it->first;
          if (item) *item = i.id;
          return true;
        }
      }
    }
  }
  return false;
}

// Drops each "__" mark and reports the character after the first one: "Save __As" gives "Save As"
// and 'A'. A single underscore stays. A mark at the very end is dropped and gives no letter, so
// access_letter receives 0 if there was no other.
std::string UiPlainLabel(const std::string& label, char* access_letter) {
  std::string out;
  char letter = 0;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') {
      if (i + 2 < label.size() && letter == 0) letter = label[i + 2];
      ++i;  // skip the mark
      continue;
    }
    out += label[i];
  }
  if (access_letter) *access_letter = letter;
  return out;
}

std::vector<UiPrintRequest> UiPrintLog() { return M().print_log; }
void UiClearPrintLog() { M().print_log.clear(); }

// Empties the model by the normal discard paths, so the view hears of the panels and bars going.
// The view, renderer, popup responder, poll hook and break-on-errors setting are kept.
void UiResetModel() {
  // Top-level handles are enough, as DiscardPanelTree takes the children along. They are copied
  // first because discarding changes the map.
  std::vector<int> tops;
  for (auto& [h, p] : M().panels)
    if (p->parent == 0) tops.push_back(h);
  for (int h : tops) DiscardPanelTree(h);
  // Catches panels the walk did not reach because their parent is not in the model.
  M().panels.clear();
  std::vector<int> bars = UiMenuBarHandles();
  for (int b : bars) DiscardMenuBar(b);
  M().bitmaps.clear();
  M().zorder.clear();
  M().popups.clear();
  M().active_panel = 0;
  M().mouse_cursor = VAL_DEFAULT_CURSOR;
  M().mouse_x = M().mouse_y = 0;
  M().mouse_left = M().mouse_right = false;
  M().mouse_modifiers = 0;
  M().dir_history.clear();
  M().print_attributes.clear();
  M().system_attributes.clear();
  M().print_log.clear();
  ResetEvents();
  ResetCallbacks();
  // Comes last, so that an error recorded during the steps above does not outlive the reset.
  ClearError();
}

// ---------------------------------------------------------------- panels

int NewPanel(int parent, const char* title, int top, int left, int height, int width) {
  static const char* fn = "NewPanel";
  int st = 0;
  // Parent 0 makes a top-level panel. The checks come before NewHandle, so a refused call creates
  // nothing; a size of 0 is accepted.
  if (parent != 0 && !Panel(parent, fn, &st)) return st;
  if (height < 0 || width < 0) return Fail(UIE_BAD_VALUE, fn, "negative size");
  auto p = std::make_unique<UiPanel>();
  p->handle = NewHandle();
  p->parent = parent;
  p->title = title ? title : "";
  p->top = top;
  p->left = left;
  p->height = height;
  p->width = width;
  // Read before the move, after which `p` is empty.
  int h = p->handle;
  InsertPanel(std::move(p));
  return h;
}

int DisplayPanel(int panel) {
  int st = 0;
  UiPanel* p = Panel(panel, "DisplayPanel", &st);
  if (!p) return st;
  // The panel is raised even when it was visible already, but ATTR_VISIBLE is announced on a real
  // change only.
  bool was = p->visible;
  p->visible = true;
  ZFront(panel);
  if (!was) Notify(UiChangeKind::PanelAttribute, panel, 0, ATTR_VISIBLE);
  // A panel behind a modal popup is shown without becoming active.
  if (!PanelBlocked(panel)) SetActive(panel);
  return 0;
}

// Hiding an installed popup also takes it off the stack, wherever it stands there, so a hidden
// panel does not go on blocking others.
int HidePanel(int panel) {
  int st = 0;
  UiPanel* p = Panel(panel, "HidePanel", &st);
  if (!p) return st;
  auto& pop = M().popups;
  bool was_popup = std::find(pop.begin(), pop.end(), panel) != pop.end();
  pop.erase(std::remove(pop.begin(), pop.end(), panel), pop.end());
  if (p->visible) {
    p->visible = false;
    Notify(UiChangeKind::PanelAttribute, panel, 0, ATTR_VISIBLE);
  }
  if (was_popup) Notify(UiChangeKind::PopupsChanged);
  // A new active panel is needed if a popup left, or if the active one is this panel or lies
  // inside it. Visibility was cleared above, so PickActivePanel passes this one over.
  if (was_popup || (M().active_panel && IsDescendant(M().active_panel, panel)))
    SetActive(PickActivePanel());
  return 0;
}

int DiscardPanel(int panel) {
  int st = 0;
  if (!Panel(panel, "DiscardPanel", &st)) return st;
  DiscardPanelTree(panel);
  return 0;
}

int SetActivePanel(int panel) {
  int st = 0;
  if (!Panel(panel, "SetActivePanel", &st)) return st;
  // Modality is enforced with an error here, while DisplayPanel merely skips the activation.
  // Visibility is neither required nor changed.
  if (PanelBlocked(panel))
    return Fail(UIE_PANEL_BLOCKED, "SetActivePanel", "another panel is the modal popup");
  ZFront(panel);
  SetActive(panel);
  return 0;
}

int GetActivePanel() { return M().active_panel; }

// The last panel installed is the modal one; popups below it wait on the stack. Popups must be
// top-level panels, and a panel can be on the stack once, so that removing the top really uncovers
// the next.
int InstallPopup(int panel) {
  static const char* fn = "InstallPopup";
  int st = 0;
  UiPanel* p = Panel(panel, fn, &st);
  if (!p) return st;
  if (p->parent != 0) return Fail(UIE_BAD_PANEL, fn, "a child panel cannot be a popup");
  auto& pop = M().popups;
  if (std::find(pop.begin(), pop.end(), panel) != pop.end())
    return Fail(UIE_BAD_ARGUMENT, fn, "the panel is already installed");
  pop.push_back(panel);
  if (!p->visible) {
    p->visible = true;
    Notify(UiChangeKind::PanelAttribute, panel, 0, ATTR_VISIBLE);
  }
  ZFront(panel);
  Notify(UiChangeKind::PopupsChanged);
  SetActive(panel);
  return 0;
}

// Hides the removed panels but does not discard them, so they can be installed again. `remove_all`
// not 0 empties the stack; otherwise the top popup goes.
int RemovePopup(int remove_all) {
  auto& pop = M().popups;
  if (pop.empty()) return Fail(UIE_NOT_A_POPUP, "RemovePopup", "no popup is installed");
  std::vector<int> removed;
  if (remove_all) {
    // The stack is changed before any notification, so a view that asks for it sees the new state.
    removed = pop;
    pop.clear();
  } else {
    removed.push_back(pop.back());
    pop.pop_back();
  }
  for (int h : removed) {
    auto it = M().panels.find(h);
    if (it != M().panels.end() && it->second->visible) {
      it->second->visible = false;
      Notify(UiChangeKind::PanelAttribute, h, 0, ATTR_VISIBLE);
    }
  }
  Notify(UiChangeKind::PopupsChanged);
  // With the stack updated, this goes to the next popup down, or else to the front-most visible
  // top-level panel.
  SetActive(PickActivePanel());
  return 0;
}

int GetActivePopup() { return M().popups.empty() ? 0 : M().popups.back(); }

// Two separate attribute calls: the view gets two changes, and VAL_AUTO_CENTER works for either
// value.
int SetPanelPos(int panel, int top, int left) {
  int st = SetPanelAttribute(panel, ATTR_TOP, top);
  if (st < 0) return st;
  return SetPanelAttribute(panel, ATTR_LEFT, left);
}

// The contents are scaled twice, first by height with a width factor of 1, then the other way
// round. If the width is refused, the new height stays.
int SetPanelSize(int panel, int height, int width) {
  int st = SetPanelAttribute(panel, ATTR_HEIGHT, height);
  if (st < 0) return st;
  return SetPanelAttribute(panel, ATTR_WIDTH, width);
}

int InstallPanelCallback(int panel, PanelCallbackPtr fn, void* callback_data) {
  int st = 0;
  UiPanel* p = Panel(panel, "InstallPanelCallback", &st);
  if (!p) return st;
  p->callback = fn;
  p->callback_data = callback_data;
  if (!fn) p->callback_name.clear();
  return 0;
}

int EnableDragAndDrop(int panel) { return SetPanelAttribute(panel, ATTR_ACCEPT_FILES, 1); }
int DisableDragAndDrop(int panel) { return SetPanelAttribute(panel, ATTR_ACCEPT_FILES, 0); }

int GetDroppedFiles(std::vector<std::string>* paths) {
  if (!paths) return Fail(UIE_NULL_POINTER, "GetDroppedFiles");
  // The list exists only while a files-dropped event is being dispatched. The caller gets a copy,
  // which remains usable after the callback returns.
  if (!g_dropped_files)
    return Fail(UIE_NOT_SUPPORTED, "GetDroppedFiles", "no files-dropped event is being handled");
  *paths = *g_dropped_files;
  return 0;
}

std::vector<int> GetTopLevelPanels() {
  std::vector<int> v;
  for (auto& [h, p] : M().panels)
    if (p->parent == 0) v.push_back(h);
  return v;
}

std::vector<int> GetChildPanels(int parent) {
  // Parent 0 gives an empty list here, not the top-level panels; GetTopLevelPanels is for those.
  // The order is by handle, not by depth.
  std::vector<int> v;
  for (auto& [h, p] : M().panels)
    if (p->parent == parent && parent != 0) v.push_back(h);
  return v;
}

// ---------------------------------------------------------------- panel attributes

namespace {

// Common path of the SetPanelAttribute overloads. The attribute table first settles scope, write
// access and type, so the switch only checks the range of the value.
int PanelAttrSet(int panel, int attribute, const AttrValue& v) {
  static const char* fn = "SetPanelAttribute";
  int st = 0;
  UiPanel* p = Panel(panel, fn, &st);
  if (!p) return st;
  const UiAttrInfo* info = UiFindAttribute(attribute);
  if (!info || !(info->scope & kAttrPanel))
    return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of a panel");
  if (info->read_only)
    return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " is read only");
  if (info->type == UiAttrType::Text) {
    if (!v.is_text) return Fail(UIE_BAD_VALUE, fn, std::string(info->name) + " takes a text");
  } else if (v.is_text) {
    return Fail(UIE_BAD_VALUE, fn, std::string(info->name) + " takes a number");
  }
  // Clamped before rounding, as a double outside the int range could not be converted. 2.6 becomes
  // 3 and 1e12 becomes 2147483647. Flags use the rounded number, so 0.4 counts as off.
  const int iv = v.is_text ? 0 : static_cast<int>(std::llround(std::clamp(v.num, -2147483648.0, 2147483647.0)));
  const bool b = iv != 0;
  switch (attribute) {
    case ATTR_TITLE: p->title = v.text; break;
    case ATTR_TOP:
      // The position is worked out once and stored as a plain number; the panel does not stay
      // centred when its size changes later.
      if (iv == VAL_AUTO_CENTER) CenterPanel(*p, true, false); else p->top = iv;
      break;
    case ATTR_LEFT:
      if (iv == VAL_AUTO_CENTER) CenterPanel(*p, false, true); else p->left = iv;
      break;
    case ATTR_WIDTH: {
      if (iv < 0) return Fail(UIE_BAD_VALUE, fn, "negative width");
      // The old width is taken before the assignment and with the minimum applied, as
      // ScaleContents does for the new one. With a minimum of 300, going from 200 to 450 scales by
      // 450/300 = 1.5. The height passed along is the current one, so its factor is 1.
      const int old = std::max(p->width, p->min_width_for_scaling);
      p->width = iv;
      ScaleContents(*p, std::max(p->height, p->min_height_for_scaling), old);
      break;
    }
    case ATTR_HEIGHT: {
      if (iv < 0) return Fail(UIE_BAD_VALUE, fn, "negative height");
      const int old = std::max(p->height, p->min_height_for_scaling);
      p->height = iv;
      ScaleContents(*p, old, std::max(p->width, p->min_width_for_scaling));
      break;
    }
    // Returns at once because these two send their own notifications; falling through would
    // announce the change again.
    case ATTR_VISIBLE: return b ? DisplayPanel(panel) : HidePanel(panel);
    case ATTR_SCALE_CONTENTS_ON_RESIZE: p->scale_contents = b; break;
    case ATTR_FLOATING: p->floating = b; break;
    case ATTR_WINDOW_ZOOM:
      if (iv < VAL_NO_ZOOM || iv > VAL_MAXIMIZE) return Fail(UIE_BAD_VALUE, fn, "window state");
      p->window_zoom = iv;
      break;
    case ATTR_CLOSE_CTRL:
      // The control must already exist in this panel; 0 means no close control.
      if (iv != 0 && !p->Ctrl(iv)) return Fail(UIE_BAD_CONTROL, fn, "close control " + std::to_string(iv));
      p->close_ctrl = iv;
      break;
    case ATTR_ACCEPT_FILES: p->accept_files = b; break;
    case ATTR_TITLEBAR_VISIBLE: p->titlebar_visible = b; break;
    case ATTR_SIZABLE: p->sizable = b; break;
    case ATTR_MOVABLE: p->movable = b; break;
    case ATTR_CAN_MINIMIZE: p->can_minimize = b; break;
    case ATTR_CAN_MAXIMIZE: p->can_maximize = b; break;
    case ATTR_HAS_TASKBAR_BUTTON: p->taskbar_button = b; break;
    case ATTR_ACTIVATE_WHEN_CLICKED_ON: p->activate_when_clicked = b; break;
    case ATTR_BACKCOLOR: p->backcolor = iv; break;
    case ATTR_FRAME_THICKNESS:
      if (iv < 0) return Fail(UIE_BAD_VALUE, fn, "negative frame thickness");
      p->frame_thickness = iv;
      break;
    case ATTR_TITLEBAR_THICKNESS:
      if (iv < 0) return Fail(UIE_BAD_VALUE, fn, "negative title bar thickness");
      p->titlebar_thickness = iv;
      break;
    case ATTR_MIN_HEIGHT_FOR_SCALING: p->min_height_for_scaling = std::max(0, iv); break;
    case ATTR_MIN_WIDTH_FOR_SCALING: p->min_width_for_scaling = std::max(0, iv); break;
    case ATTR_ZPLANE_POSITION: {
      // Moves the panel among its siblings only; 0 is the front and values beyond the end are
      // clamped to the last place.
      std::vector<int> sib = UiZOrder(p->parent);
      auto& z = M().zorder;
      int pos = std::clamp(iv, 0, static_cast<int>(sib.size()) - 1);
      sib.erase(std::remove(sib.begin(), sib.end(), panel), sib.end());
      sib.insert(sib.begin() + std::min<size_t>(pos, sib.size()), panel);
      // Rebuild the global order: siblings take their new order in the slots they held.
      std::vector<size_t> slots;
      for (size_t i = 0; i < z.size(); ++i)
        if (std::find(sib.begin(), sib.end(), z[i]) != sib.end()) slots.push_back(i);
      // Panels with other parents keep their slots. With the list 4, 12, 7, 9, where 12 has
      // another parent, moving 9 to the front gives the siblings 9, 4, 7 and the list 9, 12, 4, 7.
      for (size_t i = 0; i < slots.size() && i < sib.size(); ++i) z[slots[i]] = sib[i];
      break;
    }
    default: return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " cannot be set");
  }
  Notify(UiChangeKind::PanelAttribute, panel, 0, attribute);
  return 0;
}

int PanelAttrGet(int panel, int attribute, AttrValue* v) {
  static const char* fn = "GetPanelAttribute";
  int st = 0;
  UiPanel* p = Panel(panel, fn, &st);
  if (!p) return st;
  const UiAttrInfo* info = UiFindAttribute(attribute);
  if (!info || !(info->scope & kAttrPanel))
    return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of a panel");
  // The type comes from the table, so each case has to fill the matching member: v->text for a
  // text, n for a number. Read-only attributes are accepted here.
  v->is_text = info->type == UiAttrType::Text;
  double& n = v->num;
  switch (attribute) {
    case ATTR_TITLE: v->text = p->title; break;
    case ATTR_CONSTANT_NAME: v->text = p->constant; break;
    case ATTR_CALLBACK_NAME: v->text = p->callback_name; break;
    case ATTR_TOP: n = p->top; break;
    case ATTR_LEFT: n = p->left; break;
    case ATTR_WIDTH: n = p->width; break;
    case ATTR_HEIGHT: n = p->height; break;
    case ATTR_VISIBLE: n = p->visible; break;
    case ATTR_SCALE_CONTENTS_ON_RESIZE: n = p->scale_contents; break;
    case ATTR_FLOATING: n = p->floating; break;
    case ATTR_WINDOW_ZOOM: n = p->window_zoom; break;
    case ATTR_CLOSE_CTRL: n = p->close_ctrl; break;
    case ATTR_MENU_BAR_HANDLE: n = p->menu_bar; break;
    case ATTR_ACCEPT_FILES: n = p->accept_files; break;
    case ATTR_TITLEBAR_VISIBLE: n = p->titlebar_visible; break;
    case ATTR_SIZABLE: n = p->sizable; break;
    case ATTR_MOVABLE: n = p->movable; break;
    case ATTR_CAN_MINIMIZE: n = p->can_minimize; break;
    case ATTR_CAN_MAXIMIZE: n = p->can_maximize; break;
    case ATTR_HAS_TASKBAR_BUTTON: n = p->taskbar_button; break;
    case ATTR_ACTIVATE_WHEN_CLICKED_ON: n = p->activate_when_clicked; break;
    case ATTR_BACKCOLOR: n = p->backcolor; break;
    case ATTR_FRAME_THICKNESS: n = p->frame_thickness; break;
    // A hidden title bar reads as 0, while the stored thickness is kept for when it is shown
    // again.
    case ATTR_TITLEBAR_THICKNESS: n = p->titlebar_visible ? p->titlebar_thickness : 0; break;
    case ATTR_MIN_HEIGHT_FOR_SCALING: n = p->min_height_for_scaling; break;
    case ATTR_MIN_WIDTH_FOR_SCALING: n = p->min_width_for_scaling; break;
    case ATTR_PANEL_PARENT: n = p->parent; break;
    case ATTR_RESOURCE_ID: n = p->resource_id; break;
    case ATTR_NUM_CTRLS: n = static_cast<double>(p->controls.size()); break;
    case ATTR_PANEL_FIRST_CTRL: n = p->controls.empty() ? 0 : p->controls.front().id; break;
    case ATTR_NUM_CHILDREN: n = static_cast<double>(GetChildPanels(panel).size()); break;
    case ATTR_FIRST_CHILD: {
      std::vector<int> c = GetChildPanels(panel);
      n = c.empty() ? 0 : c.front();
      break;
    }
    case ATTR_NEXT_PANEL: {
      // Siblings come in handle order, so following ATTR_NEXT_PANEL from ATTR_FIRST_CHILD visits
      // each child once and ends with 0, whatever the z-order is.
      std::vector<int> sib = p->parent ? GetChildPanels(p->parent) : GetTopLevelPanels();
      auto it = std::find(sib.begin(), sib.end(), panel);
      n = (it != sib.end() && it + 1 != sib.end()) ? *(it + 1) : 0;
      break;
    }
    case ATTR_ZPLANE_POSITION: {
      std::vector<int> sib = UiZOrder(p->parent);
      n = static_cast<double>(std::find(sib.begin(), sib.end(), panel) - sib.begin());
      break;
    }
    case ATTR_ACTIVE: n = (M().active_panel == panel); break;
    default: return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " cannot be read");
  }
  return 0;
}

}  // namespace

int SetPanelAttribute(int panel, int attribute, int value) {
  return PanelAttrSet(panel, attribute, AttrValue{false, static_cast<double>(value), {}});
}
// Fractions are accepted and rounded in PanelAttrSet, so 99.5 sets a width of 100.
int SetPanelAttribute(int panel, int attribute, double value) {
  return PanelAttrSet(panel, attribute, AttrValue{false, value, {}});
}
int SetPanelAttribute(int panel, int attribute, const char* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "SetPanelAttribute");
  return PanelAttrSet(panel, attribute, AttrValue{true, 0.0, value});
}
int GetPanelAttribute(int panel, int attribute, int* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetPanelAttribute");
  AttrValue v;
  int st = PanelAttrGet(panel, attribute, &v);
  if (st < 0) return st;
  // Texts are not converted to numbers. *value is written on success only, here and in the double
  // overload.
  if (v.is_text) return Fail(UIE_BAD_VALUE, "GetPanelAttribute", "the attribute is a text");
  *value = static_cast<int>(v.num);
  return 0;
}
int GetPanelAttribute(int panel, int attribute, double* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetPanelAttribute");
  AttrValue v;
  int st = PanelAttrGet(panel, attribute, &v);
  if (st < 0) return st;
  if (v.is_text) return Fail(UIE_BAD_VALUE, "GetPanelAttribute", "the attribute is a text");
  *value = v.num;
  return 0;
}
// Reads any panel attribute as text; numbers are formatted with precision 0.
int GetPanelAttribute(int panel, int attribute, std::string* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetPanelAttribute");
  AttrValue v;
  int st = PanelAttrGet(panel, attribute, &v);
  if (st < 0) return st;
  *value = v.is_text ? v.text : FormatNumber(v.num, 0);
  return 0;
}
int GetPanelAttribute(int panel, int attribute, char* buffer, size_t size) {
  std::string s;
  int st = GetPanelAttribute(panel, attribute, &s);
  if (st < 0) {
    // A failed read leaves an empty string in the buffer. A null or zero-size buffer is skipped
    // here and reported by CopyOut on the success path.
    if (buffer && size) buffer[0] = '\0';
    return st;
  }
  return CopyOut(s, buffer, size, "GetPanelAttribute");
}

}  // namespace qv
