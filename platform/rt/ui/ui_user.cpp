// What the user does, as posted by a view or a script: checks, model
// changes and queued events. Also the default handling of keys.
#include <algorithm>
#include <cmath>

#include "platform/rt/ui/ui_internal.h"

namespace qv {
namespace uiimpl {

namespace {

// Climbs the parent handles: a panel is shown only when it and its ancestors up to a top-level
// panel (parent 0) are visible. A null panel or a parent that cannot be found gives false, and the
// limit of 1000 steps keeps a loop of parents from hanging the caller.
bool PanelShown(const UiPanel* p) {
  for (int guard = 0; p && guard < 1000; ++guard) {
    if (!p->visible) return false;
    if (p->parent == 0) return true;
    p = UiFindPanel(p->parent);
  }
  return false;
}

std::string Name(const UiPanel& p) {
  return p.constant.empty() ? "panel " + std::to_string(p.handle) : p.constant;
}

std::string Name(const UiPanel& p, const UiControl& c) {
  return c.constant.empty() ? Name(p) + " control " + std::to_string(c.id) : c.constant;
}

// The gate for actions on a panel. On failure it returns null with the error in *st, which callers
// pass on. The blocked test comes before the visibility test, so a hidden panel behind a popup
// reports UIE_PANEL_BLOCKED.
UiPanel* UserPanel(int panel, const char* fn, int* st) {
  UiPanel* p = Panel(panel, fn, st);
  if (!p) return nullptr;
  if (PanelBlocked(panel)) {
    // back() needs a non-empty popup stack, so this relies on PanelBlocked being true only while a
    // popup is installed.
    const UiPanel* top = UiFindPanel(M().popups.back());
    *st = Fail(UIE_PANEL_BLOCKED, fn, Name(*p) + " is blocked by the popup " + (top ? Name(*top) : std::string("?")));
    return nullptr;
  }
  if (!PanelShown(p)) {
    *st = Fail(UIE_CTRL_NOT_OPERABLE, fn, Name(*p) + " is not visible");
    return nullptr;
  }
  return p;
}

// The gate for actions on a control: the panel's checks come first, then the lookup, then
// operability. *owner is set only on success.
UiControl* UserCtrl(int panel, int control, const char* fn, int* st, UiPanel** owner) {
  UiPanel* p = UserPanel(panel, fn, st);
  if (!p) return nullptr;
  UiControl* c = Ctrl(panel, control, fn, st);
  if (!c) return nullptr;
  if (!UiCtrlOperable(panel, control)) {
    // Whatever is neither hidden nor dimmed is reported as an indicator, which includes the kinds
    // UiCtrlOperable refuses in any mode, such as CTRL_TEXT_MSG.
    std::string why = !c->visible ? "hidden" : c->dimmed ? "dimmed" : "an indicator";
    *st = Fail(UIE_CTRL_NOT_OPERABLE, fn, Name(*p, *c) + " is " + why);
    return nullptr;
  }
  *owner = p;
  return c;
}

void QueueCtrl(int panel, int control, int event, int d1 = 0, int d2 = 0) {
  Event ev;
  ev.target = Event::Target::Ctrl;
  ev.event = event;
  ev.panel = panel;
  ev.control = control;
  ev.data1 = d1;
  ev.data2 = d2;
  ev.user = true;
  Queue(std::move(ev));
}

void QueuePanel(int panel, int event, int d1 = 0, int d2 = 0, std::function<void()> after = {}) {
  Event ev;
  ev.target = Event::Target::Panel;
  ev.event = event;
  ev.panel = panel;
  ev.data1 = d1;
  ev.data2 = d2;
  ev.user = true;
  ev.after = std::move(after);
  Queue(std::move(ev));
}

// Value-changed is queued ahead of commit, and the commit depends on the mode alone. A hot control
// set from 5 to 5 queues just EVENT_COMMIT, from 5 to 6 it queues both, and a control that is
// neither hot nor validating queues just EVENT_VAL_CHANGED for the 6.
void ChangedAndCommit(int panel, const UiControl& c, bool changed, int d1 = 0, int d2 = 0) {
  if (changed) QueueCtrl(panel, c.id, EVENT_VAL_CHANGED, d1, d2);
  if (c.mode == VAL_HOT || c.mode == VAL_VALIDATE) QueueCtrl(panel, c.id, EVENT_COMMIT, d1, d2);
}

// Values are tried before labels: in a numeric list, "2" picks the item whose value is 2 even when
// an earlier item is labelled "2". The first match of a pass wins, and -1 means no match.
int ItemByText(const UiControl& c, const std::string& text) {
  for (size_t i = 0; i < c.items.size(); ++i)
    if (c.IsText() ? c.items[i].text == text : false) return static_cast<int>(i);
  double v = 0;
  if (!c.IsText() && ParseNumber(text, &v)) {
    // The comparison below is exact, so the parsed number is first brought to the control's own
    // data type.
    v = ToDataType(c.data_type, v);
    for (size_t i = 0; i < c.items.size(); ++i)
      if (c.items[i].num == v) return static_cast<int>(i);
  }
  for (size_t i = 0; i < c.items.size(); ++i)
    if (c.items[i].label == text || UiPlainLabel(c.items[i].label, nullptr) == text) return static_cast<int>(i);
  return -1;
}

// Does no range check, so callers pass an index they have validated. Choosing the present item
// again still notifies the view and, in a hot or validating control, still commits.
int SelectIndex(UiPanel& p, UiControl& c, int index) {
  bool changed = c.index != index;
  c.index = index;
  Notify(UiChangeKind::CtrlValue, p.handle, c.id);
  ChangedAndCommit(p.handle, c, changed);
  return 0;
}

// The graph's active cursor when it is one the user can work with, else 0.
int ActiveCursor(const UiControl& c) {
  if (!c.graph) return 0;
  const UiGraph& g = *c.graph;
  const int n = g.active_cursor;
  // Cursor numbers start at 1 and the vector at 0, so cursor 1 is cursors[0]. The number is held
  // against both the declared count and the vector's real size before it is used as an index.
  if (n < 1 || n > g.num_cursors || n > static_cast<int>(g.cursors.size())) return 0;
  return g.cursors[static_cast<size_t>(n - 1)].enabled ? n : 0;
}

// Needs c.graph to be set. With snap_plot above 0 the cursor goes to that plot's point snap_index
// and x and y are ignored; otherwise it goes to x, y, which SnapCursor may then adjust.
int MoveCursor(UiPanel& p, UiControl& c, int cursor, double x, double y, int snap_plot,
               int snap_index, const char* fn, UiCursorDrag how = UiCursorDrag::Step) {
  UiGraph& g = *c.graph;
  if (cursor < 1 || cursor > g.num_cursors)
    return Fail(UIE_BAD_CURSOR, fn, "cursor " + std::to_string(cursor) + " of " + Name(p, c));
  UiCursor& cur = g.cursors[static_cast<size_t>(cursor - 1)];
  if (!cur.enabled) return Fail(UIE_CTRL_NOT_OPERABLE, fn, "cursor " + std::to_string(cursor) + " is disabled");
  const double old_x = cur.x, old_y = cur.y;
  if (snap_plot > 0) {
    const UiPlot* pl = g.Plot(snap_plot);
    // Stepping off either end of a plot is not an error: at point 0 a left arrow asks for -1, and
    // the cursor stays put with nothing queued.
    if (!pl || snap_index < 0 || static_cast<size_t>(snap_index) >= pl->size()) return 0;
    cur.plot = snap_plot;
    cur.index = snap_index;
    cur.x = pl->X(static_cast<size_t>(snap_index));
    cur.y = pl->Y(static_cast<size_t>(snap_index));
  } else {
    cur.x = x;
    cur.y = y;
    if (cur.mode == VAL_SNAP_TO_POINT) {
      SnapCursor(g, cur);
    } else {
      // Plot 0 and index -1 mark a cursor attached to no data point; ApplyKey tests both to choose
      // between stepping by points and by distance.
      cur.plot = 0;
      cur.index = -1;
    }
  }
  // Must be worked out before active_cursor is overwritten, since switching to another cursor
  // counts as a move. A drag that snaps back to the same point does not.
  const bool moved = cur.x != old_x || cur.y != old_y || g.active_cursor != cursor;
  g.active_cursor = cursor;
  Notify(UiChangeKind::GraphCursor, p.handle, c.id, 0, cursor);
  // A step reports a value change even if the position stayed the same. A drag in progress never
  // commits, and its release repeats value-changed only if the last position differs from the one
  // already reported.
  switch (how) {
    case UiCursorDrag::Step: ChangedAndCommit(p.handle, c, true, cursor); break;
    case UiCursorDrag::Moving:
      if (moved) QueueCtrl(p.handle, c.id, EVENT_VAL_CHANGED, cursor);
      break;
    case UiCursorDrag::Released: ChangedAndCommit(p.handle, c, moved, cursor); break;
  }
  return 0;
}

}  // namespace

// The first taker gets the key: a control's shortcut, then a menu item's shortcut, then the active
// control.
void ApplyKey(int panel, int key) {
  // The count test matters because operator[] would insert an empty entry for an unknown handle.
  UiPanel* p = M().panels.count(panel) ? M().panels[panel].get() : nullptr;
  if (!p) return;
  // Shortcut keys of the panel's controls.
  for (const UiControl& c : p->controls) {
    // A control that cannot be operated does not use up the key; the search goes on to later
    // controls and the menu bar.
    if (c.shortcut != key || !UiCtrlOperable(panel, c.id)) continue;
    const int id = c.id;
    // Two-state controls flip: any non-zero value becomes 0, and 0 becomes 1.
    if (c.kind == CTRL_BINARY_SWITCH || c.kind == CTRL_TOGGLE_BUTTON || c.kind == CTRL_CHECK_BOX)
      UserOperateCtrl(panel, id, c.num != 0 ? 0.0 : 1.0);
    else if (c.kind == CTRL_COMMAND_BUTTON)
      UserCommitCtrl(panel, id);
    else
      UserFocusCtrl(panel, id);
    return;
  }
  // Shortcut keys of the menu bar.
  if (const UiMenuBar* bar = UiFindMenuBar(p->menu_bar)) {
    for (const UiMenu& m : bar->menus) {
      for (const UiMenuItem& i : m.items) {
        // A matching item uses up the key even when UserChooseMenuItem then refuses it, for
        // instance because it is dimmed.
        if (i.shortcut == key && !i.separator) {
          UserChooseMenuItem(bar->handle, i.id, panel);
          return;
        }
      }
    }
  }
  // The active control's own keys.
  UiControl* c = nullptr;
  for (UiControl& x : p->controls)
    if (x.id == p->active_ctrl) c = &x;
  if (!c || !UiCtrlOperable(panel, c->id)) return;
  const int id = c->id;
  if (key == VAL_TAB_VKEY || key == (VAL_TAB_VKEY | VAL_SHIFT_MODIFIER)) {
    const int n = static_cast<int>(p->controls.size());
    int at = 0;
    for (int i = 0; i < n; ++i)
      if (p->controls[static_cast<size_t>(i)].id == id) at = i;
    // Going back is done by adding n - 1, which keeps the remainder from turning negative. With 4
    // controls and the focus at position 1, Shift+Tab tries (1 + 3) % 4 = 0, then (1 + 6) % 4 = 3.
    const int step = (key & VAL_SHIFT_MODIFIER) ? n - 1 : 1;
    // Stopping at n - 1 steps leaves out the starting control, so when no other control is
    // operable the focus stays where it is.
    for (int k = 1; k < n; ++k) {
      const UiControl& next = p->controls[static_cast<size_t>((at + k * step) % n)];
      if (UiCtrlOperable(panel, next.id)) {
        UserFocusCtrl(panel, next.id);
        return;
      }
    }
    return;
  }
  if (key == VAL_ENTER_VKEY) {
    // Enter on a graph commits only a cursor the user is working with.
    if (c->kind == CTRL_GRAPH && !ActiveCursor(*c)) return;
    UserCommitCtrl(panel, id);
    return;
  }
  const bool up = key == VAL_UP_ARROW_VKEY, down = key == VAL_DOWN_ARROW_VKEY;
  const bool left = key == VAL_LEFT_ARROW_VKEY, right = key == VAL_RIGHT_ARROW_VKEY;
  if ((c->kind == CTRL_NUMERIC || c->kind == CTRL_COLOR_NUMERIC) && (up || down)) {
    // Going through UserOperateCtrl gives an arrow step the same range handling and events as a
    // typed number.
    UserOperateCtrl(panel, id, c->num + (up ? c->increment : -c->increment));
  } else if (c->HasItems() && (up || down) && !c->items.empty()) {
    // The list must not be empty here, or the upper bound of the clamp would be -1, below the
    // lower one. Down on the last of 5 items stays at index 4.
    int i = std::clamp(c->index + (down ? 1 : -1), 0, static_cast<int>(c->items.size()) - 1);
    UserSelectIndex(panel, id, i);
  } else if (c->kind == CTRL_GRAPH && c->graph && c->graph->num_cursors > 0 && (up || down || left || right)) {
    UiGraph& g = *c->graph;
    // With no active cursor (0) the arrows take up cursor 1, which MoveCursor then makes the
    // active one if it is enabled.
    const int n = std::clamp(g.active_cursor, 1, g.num_cursors);
    const UiCursor& cur = g.cursors[static_cast<size_t>(n - 1)];
    if (cur.plot > 0 && cur.index >= 0 && (left || right)) {
      MoveCursor(*p, *c, n, 0, 0, cur.plot, cur.index + (right ? 1 : -1), "key");
    } else {
      // A step is a hundredth of the axis range: 0.5 on an axis from 0 to 50.
      double dx = (g.x.max - g.x.min) / 100, dy = (g.y.max - g.y.min) / 100;
      MoveCursor(*p, *c, n, cur.x + (right ? dx : left ? -dx : 0), cur.y + (up ? dy : down ? -dy : 0),
                 0, 0, "key");
    }
  }
}

}  // namespace uiimpl

using namespace uiimpl;

// Looks at the control alone. Whether its panel is visible or blocked by a popup is checked
// separately by UserPanel.
bool UiCtrlOperable(int panel, int control) {
  const UiPanel* p = UiFindPanel(panel);
  const UiControl* c = p ? p->Ctrl(control) : nullptr;
  if (!c || !c->visible || c->dimmed || c->mode == VAL_INDICATOR) return false;
  switch (c->kind) {
    case CTRL_TEXT_MSG:
    case CTRL_DECORATION:
    case CTRL_PICTURE:
    case CTRL_TIMER:
      return false;
    default:
      return true;
  }
}

// Never queues value-changed. A control that is neither hot nor validating returns 0 with nothing
// queued.
int UserCommitCtrl(int panel, int control) {
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = UserCtrl(panel, control, "UserCommitCtrl", &st, &p);
  if (!c) return st;
  if (c->kind == CTRL_GRAPH) {
    // A graph's commit names a cursor: the active one, and there must be one.
    const int cursor = ActiveCursor(*c);
    if (!cursor) return Fail(UIE_CTRL_NOT_OPERABLE, "UserCommitCtrl", Name(*p, *c) + " has no active cursor");
    // The cursor number travels in data1, as it does in the events from MoveCursor.
    ChangedAndCommit(panel, *c, false, cursor);
    return 0;
  }
  ChangedAndCommit(panel, *c, false);
  return 0;
}

// The two overloads hand over to each other on opposite results of IsText, so a value changes
// hands at most once and the recursion ends.
int UserOperateCtrl(int panel, int control, double value) {
  static const char* fn = "UserOperateCtrl";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = UserCtrl(panel, control, fn, &st, &p);
  if (!c) return st;
  switch (c->kind) {
    case CTRL_COMMAND_BUTTON:
      ChangedAndCommit(panel, *c, false);
      return 0;
    case CTRL_GRAPH:
      return Fail(UIE_NOT_SUPPORTED, fn, "a graph takes cursor moves");
    case CTRL_RING:
    case CTRL_LIST_BOX: {
      if (c->IsText()) return UserOperateCtrl(panel, control, ShortNumber(value));
      int i = -1;
      for (size_t k = 0; k < c->items.size(); ++k)
        if (c->items[k].num == ToDataType(c->data_type, value)) i = static_cast<int>(k);
      if (i < 0) return Fail(UIE_BAD_VALUE, fn, Name(*p, *c) + " has no item with the value " + ShortNumber(value));
      return SelectIndex(*p, *c, i);
    }
    default:
      break;
  }
  if (c->IsText()) return UserOperateCtrl(panel, control, ShortNumber(value));
  bool oor = false;
  double nv = Coerce(*c, value, &oor);
  // An out-of-range entry is refused in validate mode or with VAL_NOTIFY; otherwise the coerced
  // value is stored in its place.
  if (oor && (c->mode == VAL_VALIDATE || c->check_range == VAL_NOTIFY))
    return Fail(UIE_BAD_VALUE, fn, ShortNumber(value) + " is outside the range of " + Name(*p, *c));
  // The change is judged by the stored number, so an entry that ends up as the value already held
  // queues no EVENT_VAL_CHANGED.
  double old = c->num;
  st = SetNumValue(*p, *c, nv, fn, true);
  if (st < 0) return st;
  ChangedAndCommit(panel, *c, c->num != old);
  return 0;
}

int UserOperateCtrl(int panel, int control, const std::string& text) {
  static const char* fn = "UserOperateCtrl";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = UserCtrl(panel, control, fn, &st, &p);
  if (!c) return st;
  // Lists come first, text-valued ones included: their text chooses an existing item and is never
  // edited.
  if (c->HasItems()) {
    int i = ItemByText(*c, text);
    if (i < 0) return Fail(UIE_BAD_VALUE, fn, Name(*p, *c) + " has no item \"" + text + "\"");
    return SelectIndex(*p, *c, i);
  }
  if (c->kind == CTRL_COMMAND_BUTTON) {
    ChangedAndCommit(panel, *c, false);
    return 0;
  }
  if (!c->IsText()) {
    double v = 0;
    if (!ParseNumber(text, &v)) return Fail(UIE_BAD_VALUE, fn, "\"" + text + "\" is not a number for " + Name(*p, *c));
    return UserOperateCtrl(panel, control, v);
  }
  if (c->no_edit_text) return Fail(UIE_CTRL_NOT_OPERABLE, fn, Name(*p, *c) + " cannot be edited");
  bool changed = false;
  if (c->kind == CTRL_TEXT_BOX) {
    std::string old;
    GetCtrlVal(panel, control, &old);
    ResetTextBox(panel, control, text.c_str());
    // A text box is compared with the text entered, other kinds with what SetTextValue left in the
    // control.
    changed = old != text;
  } else {
    std::string old = c->text;
    st = SetTextValue(*p, *c, text, fn, true);
    if (st < 0) return st;
    changed = c->text != old;
  }
  ChangedAndCommit(panel, *c, changed);
  return 0;
}

int UserSelectIndex(int panel, int control, int index) {
  static const char* fn = "UserSelectIndex";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = UserCtrl(panel, control, fn, &st, &p);
  if (!c) return st;
  if (!c->HasItems()) return Fail(UIE_NOT_SUPPORTED, fn, Name(*p, *c) + " is not a ring or list box");
  // SelectIndex stores the index unchecked, so it has to be validated here.
  if (index < 0 || index >= static_cast<int>(c->items.size()))
    return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "item " + std::to_string(index) + " of " + Name(*p, *c));
  return SelectIndex(*p, *c, index);
}

int UserCheckListItem(int panel, int control, int index, bool checked) {
  static const char* fn = "UserCheckListItem";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = UserCtrl(panel, control, fn, &st, &p);
  if (!c) return st;
  if (c->kind != CTRL_LIST_BOX || !c->check_mode)
    return Fail(UIE_NOT_SUPPORTED, fn, Name(*p, *c) + " has no check marks");
  if (index < 0 || index >= static_cast<int>(c->items.size()))
    return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "item " + std::to_string(index) + " of " + Name(*p, *c));
  UiListItem& it = c->items[static_cast<size_t>(index)];
  bool changed = it.checked != checked;
  it.checked = checked;
  Notify(UiChangeKind::CtrlItems, panel, control);
  // data2 carries the item's index and data1 stays 0. The list's selected index is left alone.
  ChangedAndCommit(panel, *c, changed, 0, index);
  return 0;
}

int UserChooseMenuItem(int menu_bar, int item, int panel) {
  static const char* fn = "UserChooseMenuItem";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  const UiMenuItem* it = bar->Item(item);
  if (!it || it->separator) return Fail(UIE_BAD_MENU_ITEM, fn, "item " + std::to_string(item));
  const std::string name = it->constant.empty() ? "item " + std::to_string(item) : it->constant;
  if (bar->dimmed || it->dimmed) return Fail(UIE_CTRL_NOT_OPERABLE, fn, name + " is dimmed");
  // Every menu on the way to the item must be available too.
  int id = item;
  // Climbs from the item to its menu, then to the item that menu hangs from, until a menu with
  // parent_item 0. If item 12 sits in a submenu of item 5, the first round checks the menu holding
  // 12 and the second the one holding 5. The limit ends a circular structure.
  for (int guard = 0; guard < 100; ++guard) {
    const UiMenu* owner = nullptr;
    for (const UiMenu& m : bar->menus)
      for (const UiMenuItem& i : m.items)
        if (i.id == id) owner = &m;
    if (!owner) break;
    if (owner->dimmed) return Fail(UIE_CTRL_NOT_OPERABLE, fn, name + ": its menu is dimmed");
    if (owner->parent_item == 0) break;
    id = owner->parent_item;
  }
  if (panel == 0) {
    const UiPanel* ap = UiFindPanel(M().active_panel);
    if (ap && ap->menu_bar == menu_bar && PanelShown(ap)) {
      panel = ap->handle;
    } else {
      for (int h : M().zorder) {
        const UiPanel* p = UiFindPanel(h);
        if (p && p->menu_bar == menu_bar && PanelShown(p)) {
          panel = h;
          break;
        }
      }
    }
    if (panel == 0) return Fail(UIE_CTRL_NOT_OPERABLE, fn, name + ": its menu bar is on no visible panel");
  }
  // A panel found by the search above goes through the gate too, since a popup may still block it.
  UiPanel* p = UserPanel(panel, fn, &st);
  if (!p) return st;
  // Can fail only for a panel named by the caller; the search accepts only panels that carry this
  // bar.
  if (p->menu_bar != menu_bar) return Fail(UIE_BAD_MENU_BAR, fn, "the menu bar is not on " + Name(*p));
  Event ev;
  ev.target = Event::Target::Menu;
  ev.event = EVENT_COMMIT;
  ev.panel = panel;
  ev.menu_bar = menu_bar;
  ev.item = item;
  ev.user = true;
  Queue(std::move(ev));
  return 0;
}

int UserClosePanel(int panel) {
  int st = 0;
  UiPanel* p = UserPanel(panel, "UserClosePanel", &st);
  if (!p) return st;
  // Nothing is closed here; the program decides on EVENT_CLOSE. The function keeps the handle, not
  // the pointer, and looks the panel up again because it may be discarded before the function
  // runs.
  QueuePanel(panel, EVENT_CLOSE, 0, 0, [panel]() {
    const UiPanel* q = UiFindPanel(panel);
    if (q && q->close_ctrl && q->Ctrl(q->close_ctrl)) {
      const UiControl* c = q->Ctrl(q->close_ctrl);
      // This commit is queued whatever the close control's mode, and a hidden control takes it
      // too; only dimming holds it back.
      if (!c->dimmed) QueueCtrl(panel, c->id, EVENT_COMMIT);
    }
  });
  return 0;
}

int UserDropFiles(int panel, const std::vector<std::string>& paths) {
  static const char* fn = "UserDropFiles";
  int st = 0;
  UiPanel* p = UserPanel(panel, fn, &st);
  if (!p) return st;
  if (!p->accept_files) return Fail(UIE_NOT_SUPPORTED, fn, Name(*p) + " does not take dropped files");
  if (paths.empty()) return Fail(UIE_BAD_ARGUMENT, fn, "no files");
  Event ev;
  ev.target = Event::Target::Panel;
  ev.event = EVENT_FILESDROPPED;
  ev.panel = panel;
  ev.data1 = static_cast<int>(paths.size());
  ev.files = paths;
  ev.user = true;
  Queue(std::move(ev));
  return 0;
}

int UserFocusCtrl(int panel, int control) {
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = UserCtrl(panel, control, "UserFocusCtrl", &st, &p);
  if (!c) return st;
  const int old = p->active_ctrl;
  if (old == control) return 0;
  p->active_ctrl = control;
  Notify(UiChangeKind::ActiveCtrl, panel, control);
  // Each event names the other control in data1: going from 3 to 7 queues lost-focus on 3 with 7,
  // then got-focus on 7 with 3. The model already holds the new active control when callbacks run.
  if (old && p->Ctrl(old)) QueueCtrl(panel, old, EVENT_LOST_FOCUS, control);
  QueueCtrl(panel, control, EVENT_GOT_FOCUS, old);
  return 0;
}

int UserFocusMoved(int panel, int control) {
  if (control && UiCtrlOperable(panel, control) && !PanelBlocked(panel)) return UserFocusCtrl(panel, control);
  int st = 0;
  // Uses Panel, not UserPanel, so the loss of focus is recorded even on a blocked or hidden panel.
  UiPanel* p = Panel(panel, "UserFocusMoved", &st);
  if (!p) return st;
  const int old = p->active_ctrl;
  if (old == 0) return 0;
  p->active_ctrl = 0;
  Notify(UiChangeKind::ActiveCtrl, panel, 0);
  if (p->Ctrl(old)) QueueCtrl(panel, old, EVENT_LOST_FOCUS, control);
  return 0;
}

int UserActivatePanel(int panel) {
  int st = 0;
  UiPanel* p = UserPanel(panel, "UserActivatePanel", &st);
  if (!p) return st;
  const int old = M().active_panel;
  if (old == panel) return 0;
  SetActivePanel(panel);
  if (old && UiFindPanel(old)) {
    Event ev;
    ev.target = Event::Target::Panel;
    ev.event = EVENT_LOST_FOCUS;
    ev.panel = old;
    ev.data1 = panel;
    Queue(std::move(ev));  // not a user event of the old panel: always delivered
  }
  QueuePanel(panel, EVENT_GOT_FOCUS, old);
  return 0;
}

// Changes no model state: the key goes into data1 of an EVENT_KEYPRESS, addressed to control 0
// when the panel has no active control.
int UserKey(int panel, int key) {
  static const char* fn = "UserKey";
  if (key <= 0) return Fail(UIE_BAD_ARGUMENT, fn, "key code " + std::to_string(key));
  int st = 0;
  UiPanel* p = UserPanel(panel, fn, &st);
  if (!p) return st;
  QueueCtrl(panel, p->active_ctrl, EVENT_KEYPRESS, key);
  return 0;
}

int UserClickCtrl(int panel, int control, bool right_button, bool double_click) {
  static const char* fn = "UserClickCtrl";
  int st = 0;
  UiPanel* p = UserPanel(panel, fn, &st);
  if (!p) return st;
  // Ctrl is used in place of UserCtrl so that indicators and text messages, which cannot be
  // operated, still give click events.
  UiControl* c = Ctrl(panel, control, fn, &st);
  if (!c) return st;
  if (!c->visible || c->dimmed) return Fail(UIE_CTRL_NOT_OPERABLE, fn, Name(*p, *c) + " is hidden or dimmed");
  int ev = right_button ? (double_click ? EVENT_RIGHT_DOUBLE_CLICK : EVENT_RIGHT_CLICK)
                        : (double_click ? EVENT_LEFT_DOUBLE_CLICK : EVENT_LEFT_CLICK);
  QueueCtrl(panel, control, ev);
  return 0;
}

int UserMovePanel(int panel, int top, int left) {
  int st = 0;
  UiPanel* p = UserPanel(panel, "UserMovePanel", &st);
  if (!p) return st;
  p->top = top;
  p->left = left;
  // One notification under ATTR_TOP stands for both the top and the left position.
  Notify(UiChangeKind::PanelAttribute, panel, 0, ATTR_TOP);
  QueuePanel(panel, EVENT_PANEL_MOVE, top, left);
  return 0;
}

int UserResizePanel(int panel, int height, int width) {
  static const char* fn = "UserResizePanel";
  int st = 0;
  UiPanel* p = UserPanel(panel, fn, &st);
  if (!p) return st;
  if (height < 1 || width < 1) return Fail(UIE_BAD_VALUE, fn, "size " + std::to_string(width) + " x " + std::to_string(height));
  // Taken before the new size overwrites the old, and raised to the scaling minimum: a height of
  // 80 with a minimum of 100 is scaled from 100.
  const int old_h = std::max(p->height, p->min_height_for_scaling);
  const int old_w = std::max(p->width, p->min_width_for_scaling);
  p->height = height;
  p->width = width;
  ScaleContents(*p, old_h, old_w);
  Notify(UiChangeKind::PanelAttribute, panel, 0, ATTR_WIDTH);
  // The event carries the width first, the reverse of this function's parameter order.
  QueuePanel(panel, EVENT_PANEL_SIZE, width, height);
  return 0;
}

int UserSetWindowState(int panel, int state) {
  static const char* fn = "UserSetWindowState";
  int st = 0;
  UiPanel* p = UserPanel(panel, fn, &st);
  if (!p) return st;
  if (state < VAL_NO_ZOOM || state > VAL_MAXIMIZE) return Fail(UIE_BAD_VALUE, fn, "window state");
  const int old = p->window_zoom;
  if (old == state) return 0;
  p->window_zoom = state;
  Notify(UiChangeKind::PanelAttribute, panel, 0, ATTR_WINDOW_ZOOM);
  // Only entering or leaving the minimized state queues an event. Going from minimized to
  // maximized counts as a restore, while normal to maximized just notifies the view.
  if (state == VAL_MINIMIZE) QueuePanel(panel, EVENT_PANEL_MINIMIZE);
  else if (old == VAL_MINIMIZE) QueuePanel(panel, EVENT_PANEL_RESTORE);
  return 0;
}

int UserMoveCursor(int panel, int control, int cursor, double x, double y, UiCursorDrag how) {
  static const char* fn = "UserMoveCursor";
  int st = 0;
  UiPanel* p = nullptr;
  UiControl* c = UserCtrl(panel, control, fn, &st, &p);
  if (!c) return st;
  if (c->kind != CTRL_GRAPH || !c->graph) return Fail(UIE_NOT_SUPPORTED, fn, Name(*p, *c) + " is not a graph");
  // Refused before the cursor is touched; a NaN would also differ from itself and make each later
  // comparison in MoveCursor report a move.
  if (!std::isfinite(x) || !std::isfinite(y)) return Fail(UIE_BAD_VALUE, fn, "cursor position");
  return MoveCursor(*p, *c, cursor, x, y, 0, 0, fn, how);
}

// Only records the latest state: no panel is checked, no view notified and no event queued.
void UserMouseState(int screen_x, int screen_y, bool left_down, bool right_down,
                    int key_modifiers) {
  M().mouse_x = screen_x;
  M().mouse_y = screen_y;
  M().mouse_left = left_down;
  M().mouse_right = right_down;
  M().mouse_modifiers = key_modifiers;
}

}  // namespace qv
