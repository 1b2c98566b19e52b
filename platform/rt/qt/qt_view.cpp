// The Qt view: keeps the windows in step with the model and turns what the
// user does into the model's User* calls.
#include "platform/rt/qt/qt_view.h"

#include <QAbstractEventDispatcher>
#include <QAbstractSpinBox>
#include <QElapsedTimer>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QGuiApplication>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdlib>

#include <algorithm>

#include "platform/rt/qt/qt_graph.h"
#include "platform/rt/qt/qt_internal.h"

namespace qv {

namespace qtimpl {

namespace {

int g_user_actions = 0;

class QtViewImpl;
QtViewImpl* g_view = nullptr;

// The panel window and control that a widget belongs to.
PanelWin* PanelOf(QObject* o, int* control) {
  if (control) *control = 0;
  for (QObject* x = o; x; x = x->parent()) {
    if (auto* pw = dynamic_cast<PanelWin*>(x)) {
      if (control && o->isWidgetType()) *control = pw->CtrlOf(static_cast<QWidget*>(o));
      return pw;
    }
    if (x->isWidgetType() && static_cast<QWidget*>(x)->isWindow()) break;
  }
  return nullptr;
}

// Keys that the model acts on itself, which Qt must not act on as well.
bool ModelTakesKey(int panel, int control, int key) {
  const UiPanel* p = UiFindPanel(panel);
  if (!p) return false;
  for (const UiControl& c : p->controls)
    if (c.shortcut == key && UiCtrlOperable(panel, c.id)) return true;
  if (const UiMenuBar* bar = UiFindMenuBar(p->menu_bar))
    for (const UiMenu& m : bar->menus)
      for (const UiMenuItem& i : m.items)
        if (i.shortcut == key && !i.separator) return true;
  const UiControl* c = p->Ctrl(control);
  if (!c || !UiCtrlOperable(panel, control)) return false;
  const int plain = key & ~VAL_SHIFT_MODIFIER;
  if (plain == VAL_TAB_VKEY && !(key & (VAL_MENUKEY_MODIFIER | VAL_ALT_MODIFIER))) return true;
  if (key == VAL_ENTER_VKEY) return c->kind != CTRL_TEXT_BOX && c->kind != CTRL_LIST_BOX;
  const bool updown = key == VAL_UP_ARROW_VKEY || key == VAL_DOWN_ARROW_VKEY;
  const bool arrows = updown || key == VAL_LEFT_ARROW_VKEY || key == VAL_RIGHT_ARROW_VKEY;
  if ((c->kind == CTRL_NUMERIC || c->kind == CTRL_COLOR_NUMERIC) && updown) return true;
  if (c->HasItems() && updown) return true;
  if (c->kind == CTRL_GRAPH && c->graph && c->graph->num_cursors > 0 && arrows) return true;
  return false;
}

// Keys that edit the text of a field: Qt handles them and the program sees
// the result (value changed, commit), as when a script enters the value.
bool EditingKey(int kind, const QKeyEvent* e, int key) {
  if (kind != CTRL_NUMERIC && kind != CTRL_STRING && kind != CTRL_PATH && kind != CTRL_TEXT_BOX)
    return false;
  const int mods = key & (VAL_MENUKEY_MODIFIER | VAL_ALT_MODIFIER);
  const int vkey = key & VAL_VKEY_MASK;
  if (!mods) {
    if (!vkey) return true;  // a character
    const int plain = vkey;
    return plain == VAL_BACKSPACE_VKEY || plain == VAL_DELETE_VKEY || plain == VAL_LEFT_ARROW_VKEY ||
           plain == VAL_RIGHT_ARROW_VKEY || plain == VAL_HOME_VKEY || plain == VAL_END_VKEY ||
           plain == VAL_INSERT_VKEY;
  }
  if (mods == VAL_MENUKEY_MODIFIER && !vkey) {
    switch (e->key()) {
      case Qt::Key_A: case Qt::Key_C: case Qt::Key_V: case Qt::Key_X: case Qt::Key_Z: case Qt::Key_Y:
        return true;
      default: return false;
    }
  }
  return false;
}

// The X server connection the idle poll can sleep on; -1 when the platform
// has none (offscreen, Wayland).
int DisplayFd() {
  if (auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
    if (xcb_connection_t* c = x11->connection()) return xcb_get_file_descriptor(c);
  return -1;
}

}  // namespace

bool WindowManagerDecorates() {
  // Asked once per connection: an EWMH window manager announces itself on
  // the root window. Other platforms decorate (or, offscreen, show nothing).
  static xcb_connection_t* asked = nullptr;
  static bool decorates = true;
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return true;
  if (c == asked) return decorates;
  asked = c;
  decorates = true;
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  if (!it.rem) return decorates;
  static const char kName[] = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof kName - 1, kName), nullptr);
  if (!atom || atom->atom == XCB_ATOM_NONE) {
    decorates = false;
  } else {
    xcb_get_property_reply_t* prop = xcb_get_property_reply(
        c, xcb_get_property(c, 0, it.data->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    decorates = prop && prop->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(prop) >= 4;
    std::free(prop);
  }
  std::free(atom);
  return decorates;
}

namespace {

class QtViewImpl : public UiView, public QObject {
 public:
  QtViewImpl() {
    clock_.start();
    qApp->installEventFilter(this);
  }
  ~QtViewImpl() override {
    qApp->removeEventFilter(this);
    if (busy_) QApplication::restoreOverrideCursor();
    // Top-level windows own their child panels.
    for (auto& [h, pw] : panels_)
      if (pw && pw->top_level()) delete pw.data();
    panels_.clear();
  }

  const char* Name() const override { return "qt"; }

  void Notify(const UiChange& ch) override {
    dirty_ = true;
    switch (ch.kind) {
      case UiChangeKind::PanelCreated: MakePanel(ch.panel); break;
      case UiChangeKind::PanelDiscarded: DropPanel(ch.panel); break;
      case UiChangeKind::PanelAttribute:
        if (PanelWin* pw = Live(ch.panel)) {
          if (ch.attribute == ATTR_VISIBLE) ApplyModality();
          pw->SyncAttributes();
        }
        break;
      case UiChangeKind::PanelMenuBar:
        if (PanelWin* pw = Live(ch.panel)) pw->SyncMenuBar();
        break;
      case UiChangeKind::ActivePanel:
        // Child panels show in their title bar whether they are active.
        for (auto& [h, w] : panels_)
          if (w && w->title_bar()) w->title_bar()->update();
        // A window the user just activated is not activated again (two
        // windows would hand the activation back and forth).
        if (PanelWin* pw = Live(ch.panel); pw && !pw->isActiveWindow() && !pw->user_activating) {
          ++pw->applying;
          if (pw->isVisible()) {
            if (QGuiApplication::platformName() != "offscreen") pw->raise();  // it has no stacking
            if (pw->top_level()) pw->activateWindow();
          }
          --pw->applying;
        }
        break;
      case UiChangeKind::PopupsChanged: ApplyModality(); break;
      case UiChangeKind::CtrlCreated:
        if (PanelWin* pw = Live(ch.panel)) pw->CreateCtrl(ch.control);
        break;
      case UiChangeKind::CtrlDiscarded:
        if (PanelWin* pw = Live(ch.panel)) pw->DiscardCtrl(ch.control);
        break;
      case UiChangeKind::CtrlValue:
        if (CtrlWidgets* cw = Widgets(ch.panel, ch.control)) SyncCtrlValue(Live(ch.panel), ch.control, *cw);
        break;
      case UiChangeKind::CtrlAttribute:
        if (CtrlWidgets* cw = Widgets(ch.panel, ch.control)) SyncCtrl(Live(ch.panel), ch.control, *cw);
        break;
      case UiChangeKind::CtrlItems:
        if (CtrlWidgets* cw = Widgets(ch.panel, ch.control)) SyncCtrlItems(Live(ch.panel), ch.control, *cw);
        break;
      case UiChangeKind::ActiveCtrl:
        FocusFromModel(ch.panel, ch.control);
        break;
      case UiChangeKind::GraphPlots:
      case UiChangeKind::GraphAttribute:
      case UiChangeKind::GraphCursor:
      case UiChangeKind::GraphRefresh:
        if (CtrlWidgets* cw = Widgets(ch.panel, ch.control))
          if (cw->graph) cw->graph->Invalidate();
        break;
      case UiChangeKind::MenuBarCreated: break;
      case UiChangeKind::MenuBarDiscarded:
      case UiChangeKind::MenuBarChanged:
        for (auto& [h, pw] : panels_)
          if (pw && (pw->menu_bar_handle() == ch.menu_bar || ch.kind == UiChangeKind::MenuBarDiscarded))
            pw->SyncMenuBar(ch.kind == UiChangeKind::MenuBarChanged ? ch.item : 0);
        break;
      case UiChangeKind::MouseCursor: ApplyMouseCursor(); break;
      case UiChangeKind::DrawRequest: DrawAll(); break;
    }
  }

  // Qt's events are handled at every poll while there is work (the model
  // changed the windows, the last pass handled something, a graph waits for
  // its repaint slot) and when the display connection has data (the idle
  // poll sleeps on it). An idle window is otherwise looked at every
  // kIdleMs only (Qt's own timers: cursor blinking, tool tips), or every
  // kIdleNoFdMs on a platform without a connection to watch; so an idle
  // poll costs next to nothing at every sleep level.
  static constexpr qint64 kIdleMs = 50;
  static constexpr qint64 kIdleNoFdMs = 10;

  void WakeFds(std::vector<int>* fds) override {
    if (display_fd_ == -2) display_fd_ = DisplayFd();
    if (display_fd_ >= 0) fds->push_back(display_fd_);
  }
  void WakeFdReady() override { input_ = true; }

  bool ProcessEvents() override {
    const qint64 now = clock_.elapsed();
    if (display_fd_ == -2) display_fd_ = DisplayFd();
    const qint64 idle = display_fd_ >= 0 ? kIdleMs : kIdleNoFdMs;
    if (!dirty_ && !last_busy_ && !input_ && GraphView::RepaintsWaiting() == 0 && now - last_ms_ < idle)
      return false;
    dirty_ = false;
    input_ = false;
    last_ms_ = now;
    const int before = g_user_actions;
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance()) {
      last_busy_ = d->processEvents(QEventLoop::AllEvents);
    } else {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      last_busy_ = true;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return g_user_actions != before;
  }

  int ShowPopup(const UiPopupRequest& request, UiPopupAnswer* answer) override {
    return ShowPopupDialog(request, answer);
  }

  std::vector<UiMonitor> Monitors() override {
    std::vector<UiMonitor> out;
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    int id = 1;
    for (QScreen* s : screens) {
      const QRect g = s->geometry();
      UiMonitor m;
      m.id = id++;
      m.top = g.y();
      m.left = g.x();
      m.width = g.width();
      m.height = g.height();
      m.primary = s == primary;
      out.push_back(m);
    }
    if (out.empty()) out.push_back(UiMonitor{});
    return out;
  }

  PanelWin* Live(int panel) {
    auto it = panels_.find(panel);
    return it == panels_.end() ? nullptr : it->second.data();
  }
  std::vector<PanelWin*> All() {
    std::vector<PanelWin*> out;
    for (auto& [h, pw] : panels_)
      if (pw) out.push_back(pw);
    return out;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress: return KeyPress(o, static_cast<QKeyEvent*>(e));
      case QEvent::ShortcutOverride: {
        // Keys the model takes must reach KeyPress, not Qt's shortcuts.
        int control = 0;
        PanelWin* pw = PanelOf(o, &control);
        if (!pw || !pw->live()) return false;
        const int key = KeyFromQt(static_cast<QKeyEvent*>(e));
        if (key && ModelTakesKey(pw->handle(), ActiveCtrlOf(pw), key)) e->accept();
        return false;
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: {
        auto* me = static_cast<QMouseEvent*>(e);
        MouseState(me);
        int control = 0;
        PanelWin* pw = PanelOf(o, &control);
        if (!pw || !pw->live() || !control) return false;
        const UiControl* c = UiFindCtrl(pw->handle(), control);
        if (!c) return false;
        // Controls without an action of their own report clicks; every
        // control reports the right button.
        const bool right = me->button() == Qt::RightButton;
        const bool passive = c->kind == CTRL_GRAPH || c->kind == CTRL_TEXT_MSG ||
                             c->kind == CTRL_PICTURE || c->kind == CTRL_DECORATION ||
                             c->kind == CTRL_LED;
        if ((right || passive) && (me->button() == Qt::LeftButton || right)) {
          if (UserClickCtrl(pw->handle(), control, right, e->type() == QEvent::MouseButtonDblClick) == 0)
            NoteUserAction();
        }
        return false;
      }
      case QEvent::FocusIn: {
        // The user gave a control the focus (click, Tab, access key): the
        // model hears of it. Focus that Qt moves by itself (a window
        // activated, a popup closed) does not change the model's active
        // control: the model's one gets the focus back.
        const auto reason = static_cast<QFocusEvent*>(e)->reason();
        if (!o->isWidgetType()) return false;
        if (reason == Qt::ActiveWindowFocusReason)
          RestoreFocus(static_cast<QWidget*>(o));
        else if (reason != Qt::PopupFocusReason && reason != Qt::MenuBarFocusReason)
          FocusChanged(static_cast<QWidget*>(o));  // a click, Tab, or a control dimmed under it
        return false;
      }
      case QEvent::Wheel: {
        // The wheel changes a number or a ring only while it has the focus:
        // a wheel turned to scroll past must not change a setting.
        if (!o->isWidgetType()) return false;
        QWidget* w = static_cast<QWidget*>(o);
        for (QWidget* x = w; x && !x->isWindow(); x = x->parentWidget()) {
          if (qobject_cast<QAbstractSpinBox*>(x) || qobject_cast<QComboBox*>(x))
            return !x->hasFocus();
        }
        return false;
      }
      case QEvent::MouseButtonRelease:
      case QEvent::MouseMove:
        MouseState(static_cast<QMouseEvent*>(e));
        return false;
      default:
        return false;
    }
  }

 private:
  int ActiveCtrlOf(PanelWin* pw) {
    const UiPanel* p = UiFindPanel(pw->handle());
    return p ? p->active_ctrl : 0;
  }

  bool KeyPress(QObject* o, QKeyEvent* e) {
    int control = 0;
    PanelWin* pw = PanelOf(o, &control);
    if (!pw || !pw->live() || !o->isWidgetType()) return false;
    // A key event travels from the focus widget to its parents and is
    // forwarded inside composite widgets: take it once, where it starts
    // (the focus widget, or a control's own widget when it was sent there).
    QWidget* w = static_cast<QWidget*>(o);
    QWidget* focus = QApplication::focusWidget();
    const bool at_focus = w == focus;
    const bool at_ctrl = w->property("qv_ctrl").isValid() && (!focus || pw->CtrlOf(focus) != control);
    const bool at_panel = w == pw && (!focus || PanelOf(focus, nullptr) != pw);
    if (!at_focus && !at_ctrl && !at_panel) return false;
    const int key = KeyFromQt(e);
    if (!key) return false;
    const int panel = pw->handle();
    if (!UiPanelReceivesEvents(panel)) return false;
    // A key in a control means the control has the focus; a key where the
    // focus is on an indicator acts on no control.
    if (at_focus && control != ActiveCtrlOf(pw)) {
      if (UserFocusMoved(panel, control) == 0) NoteUserAction();
    } else if (control && control != ActiveCtrlOf(pw) && UiCtrlOperable(panel, control) &&
               UserFocusCtrl(panel, control) == 0) {
      NoteUserAction();
    }
    const int active = ActiveCtrlOf(pw);
    const bool take = ModelTakesKey(panel, active, key);
    const UiControl* ac = UiFindCtrl(panel, active);
    if (!take && ac && EditingKey(ac->kind, e, key)) return false;
    if (take && active) {
      // What the user typed counts before the key acts (Enter on a changed
      // number enters it: value changed and commit, no key event).
      const bool changed = FlushEntry(pw, active);
      if (changed && key == VAL_ENTER_VKEY) return true;
    }
    if (UserKey(panel, key) == 0) NoteUserAction();
    return take;
  }

  void MouseState(QMouseEvent* e) {
    const QPoint g = e->globalPosition().toPoint();
    int mods = 0;
    if (e->modifiers() & Qt::ShiftModifier) mods |= VAL_SHIFT_MODIFIER;
    if (e->modifiers() & Qt::ControlModifier) mods |= VAL_MENUKEY_MODIFIER;
    if (e->modifiers() & Qt::AltModifier) mods |= VAL_ALT_MODIFIER;
    UserMouseState(g.x(), g.y(), (e->buttons() & Qt::LeftButton) != 0,
                   (e->buttons() & Qt::RightButton) != 0, mods);
  }

  // The keyboard focus is on `now`: the model's active control follows it
  // (none when it is on an indicator or no control). While the view itself
  // is applying a model change, the model hears of it at the next pass.
  void FocusChanged(QWidget* now) {
    if (!now) return;
    int control = 0;
    PanelWin* pw = PanelOf(now, &control);
    if (!pw || !pw->live()) return;
    const int panel = pw->handle();
    QPointer<QWidget> at(now);
    auto tell = [panel, control, at] {
      if (!at || at->window()->focusWidget() != at) return;  // moved on meanwhile
      const UiPanel* p = UiFindPanel(panel);
      if (!p || p->active_ctrl == control) return;
      if (UserFocusMoved(panel, control) == 0) NoteUserAction();
    };
    if (pw->applying) QMetaObject::invokeMethod(this, tell, Qt::QueuedConnection);
    else tell();
  }

  void RestoreFocus(QWidget* w) {
    int control = 0;
    PanelWin* pw = PanelOf(w, &control);
    if (!pw || !pw->live()) return;
    const int active = ActiveCtrlOf(pw);
    if (active && active != control) {
      FocusFromModel(pw->handle(), active);
    } else if (!active && control && UiCtrlOperable(pw->handle(), control)) {
      // A panel shown without an active control: the one Qt focused first
      // becomes it, without events (nobody acted), so Tab and Enter work.
      const int panel = pw->handle();
      QMetaObject::invokeMethod(
          this,
          [panel, control] {
            const UiPanel* p = UiFindPanel(panel);
            if (p && p->active_ctrl == 0 && UiCtrlOperable(panel, control)) SetActiveCtrl(panel, control);
          },
          Qt::QueuedConnection);
    }
  }

  void FocusFromModel(int panel, int control) {
    PanelWin* pw = Live(panel);
    CtrlWidgets* cw = pw ? pw->Ctrl(control) : nullptr;
    if (!cw || !cw->w) return;
    ++pw->applying;
    if (!cw->w->hasFocus()) cw->w->setFocus(Qt::OtherFocusReason);
    --pw->applying;
  }

  CtrlWidgets* Widgets(int panel, int control) {
    PanelWin* pw = Live(panel);
    return pw ? pw->Ctrl(control) : nullptr;
  }

  void MakePanel(int panel) {
    const UiPanel* p = UiFindPanel(panel);
    if (!p) return;
    PanelWin* pw = Live(panel);
    if (!pw) {
      QWidget* parent = nullptr;
      if (p->parent) {
        PanelWin* ppw = Live(p->parent);
        if (!ppw) {
          MakePanel(p->parent);
          ppw = Live(p->parent);
        }
        if (ppw) parent = ppw->content();
      }
      pw = new PanelWin(panel, parent, true);
      panels_[panel] = pw;
    }
    pw->SyncAll();
  }

  void DropPanel(int panel) {
    PanelWin* pw = Live(panel);
    panels_.erase(panel);
    if (pw) {
      ++pw->applying;
      pw->hide();
      pw->setProperty("qv_panel", QVariant());
      pw->deleteLater();  // may be inside one of its own handlers
    }
    // Child windows went with the model's panel tree.
    for (auto it = panels_.begin(); it != panels_.end();) {
      if (!UiFindPanel(it->first) || !it->second) it = panels_.erase(it);
      else ++it;
    }
  }

  void ApplyModality() {
    const std::vector<int> popups = UiPopupStack();
    const int top = popups.empty() ? 0 : popups.back();
    for (auto& [h, pw] : panels_) {
      if (!pw || !pw->top_level()) continue;
      const Qt::WindowModality want = h == top ? Qt::ApplicationModal : Qt::NonModal;
      if (pw->windowModality() == want) continue;
      ++pw->applying;
      const bool vis = pw->isVisible();
      if (vis) pw->hide();
      pw->setWindowModality(want);
      if (vis) pw->show();
      --pw->applying;
    }
  }

  void ApplyMouseCursor() {
    const int c = UiMouseCursor();
    Qt::CursorShape shape = Qt::ArrowCursor;
    switch (c) {
      case VAL_BUSY_CURSOR: shape = Qt::WaitCursor; break;
      case VAL_CROSS_HAIR_CURSOR: shape = Qt::CrossCursor; break;
      case VAL_POINTING_FINGER_CURSOR: shape = Qt::PointingHandCursor; break;
      case VAL_OPEN_HAND_CURSOR: shape = Qt::OpenHandCursor; break;
      case VAL_CLOSED_HAND_CURSOR: shape = Qt::ClosedHandCursor; break;
      case VAL_SIZE_CURSOR: shape = Qt::SizeAllCursor; break;
      default: break;
    }
    if (busy_) {
      QApplication::restoreOverrideCursor();
      busy_ = false;
    }
    if (c != VAL_DEFAULT_CURSOR) {
      QApplication::setOverrideCursor(QCursor(shape));
      busy_ = true;
    }
  }

  void DrawAll() {
    for (auto& [h, pw] : panels_) {
      if (!pw) continue;
      for (auto& [id, cw] : pw->ctrls())
        if (cw.graph && cw.graph->pending()) cw.graph->DrawNow();
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }

  std::map<int, QPointer<PanelWin>> panels_;
  int display_fd_ = -2;  // -2 not looked up yet, -1 none (offscreen)
  bool input_ = false;
  QElapsedTimer clock_;
  qint64 last_ms_ = 0;
  bool dirty_ = true;
  bool last_busy_ = true;
  bool busy_ = false;
};

}  // namespace

void NoteUserAction() { ++g_user_actions; }

PanelWin* LivePanel(int panel) { return g_view ? g_view->Live(panel) : nullptr; }

std::vector<PanelWin*> LivePanels() { return g_view ? g_view->All() : std::vector<PanelWin*>{}; }

UiView* ViewInstance() { return g_view; }

void DeleteView() {
  if (!g_view) return;
  if (GetUiView() == g_view) SetUiView(nullptr);
  delete g_view;
  g_view = nullptr;
}

UiView* CreateView() {
  if (!g_view) g_view = new QtViewImpl;
  return g_view;
}

}  // namespace qtimpl

using namespace qtimpl;

int InstallQtView(std::string* error) {
  if (ViewInstance() && GetUiView() == ViewInstance()) return 0;
  std::string why;
  if (!QtDisplayAvailable(&why)) {
    if (error) *error = why;
    return UIE_NO_VIEW;
  }
  if (!EnsureApp(false, &why)) {
    if (error) *error = why;
    return UIE_NO_VIEW;
  }
  UiView* v = CreateView();
  InstallQtRenderer();
  SetUiView(v);
  return 0;
}

void RemoveQtView() { DeleteView(); }

bool QtViewInstalled() { return ViewInstance() != nullptr && GetUiView() == ViewInstance(); }

UiView* QtView() { return ViewInstance(); }

}  // namespace qv

#include "platform/rt/qt/qt_access.h"

namespace qv {

QWidget* QtPanelWidget(int panel) { return qtimpl::LivePanel(panel); }

QWidget* QtCtrlWidget(int panel, int control) {
  qtimpl::PanelWin* pw = qtimpl::LivePanel(panel);
  qtimpl::CtrlWidgets* cw = pw ? pw->Ctrl(control) : nullptr;
  return cw ? cw->w.data() : nullptr;
}

int QtGraphReplots(int panel, int control) {
  qtimpl::PanelWin* pw = qtimpl::LivePanel(panel);
  qtimpl::CtrlWidgets* cw = pw ? pw->Ctrl(control) : nullptr;
  return cw && cw->graph ? cw->graph->replots() : 0;
}

}  // namespace qv
