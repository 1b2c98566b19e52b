// Panels as windows (top-level panels) or frames inside their parent (child
// panels), with their menu bars.
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMoveEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QUrl>

#include <algorithm>

#include "platform/rt/qt/qt_graph.h"
#include "platform/rt/qt/qt_internal.h"

namespace qv::qtimpl {

namespace {

// Keeps panel windows and the model in step, in both directions. The Sync methods look the panel
// up by its handle and write its state into Qt widgets, while a scoped guard holds `applying`
// above zero; the close, resize, move and change handlers report nothing during that time, so Qt's
// echoes do not return as user actions. Outside it, those handlers pass what the user did to a
// User... function and then call NoteUserAction. Frame, title bar and menu bar lie around the
// client area, so sizes are converted on the way out and back.
struct Applying {
  explicit Applying(PanelWin* win) : pw(win) { ++pw->applying; }
  ~Applying() { --pw->applying; }
  PanelWin* pw;
};

// Gives an empty list for null data, for data without URLs and when no URL is a local file; the
// drag and drop handlers take an empty list as a refusal.
std::vector<std::string> LocalFiles(const QMimeData* mime) {
  std::vector<std::string> out;
  if (!mime || !mime->hasUrls()) return out;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) out.push_back(S(url.toLocalFile()));
  return out;
}

// Recurses into submenus and adds each one it makes to `menus`, so that SyncMenuBar can delete
// them at the next rebuild. The "qv_item" property is what FindAction searches for later.
void FillMenu(QMenu* menu, const UiMenuBar& bar, const UiMenu& m, bool live, int panel, int depth,
              std::vector<QPointer<QMenu>>* menus) {
  menu->setEnabled(!m.dimmed);
  for (const UiMenuItem& item : m.items) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    const UiMenu* sub = item.submenu ? bar.Menu(item.submenu) : nullptr;
    // The depth limit ends the recursion when menus contain each other. The bar's own menus are
    // filled at depth 0; an item with a submenu met at depth 16 becomes a plain action.
    if (sub && depth < 16) {
      QMenu* s = menu->addMenu(AccessLabel(item.label));
      menus->push_back(s);
      s->menuAction()->setProperty("qv_item", item.id);
      s->setEnabled(!item.dimmed);
      FillMenu(s, bar, *sub, live, panel, depth + 1, menus);
      continue;
    }
    QString text = AccessLabel(item.label);
    // The shortcut is shown, not bound: the key goes to the model like every
    // other key, which chooses the item (so scripts and users see the same).
    if (item.shortcut) text += "\t" + KeyText(item.shortcut);
    QAction* a = menu->addAction(text);
    a->setProperty("qv_item", item.id);
    a->setEnabled(!item.dimmed);
    // Checkable follows the check mark, so Qt does not toggle an unchecked item when it is
    // clicked.
    a->setCheckable(item.checked);
    a->setChecked(item.checked);
    if (live) {
      // The handler keeps handles instead of model pointers, because choosing an item may change
      // or remove the bar; it looks both up again afterwards and leaves the action alone if they
      // are gone.
      const int bar_handle = bar.handle, id = item.id;
      QObject::connect(a, &QAction::triggered, a, [a, bar_handle, id, panel] {
        UserChooseMenuItem(bar_handle, id, panel);
        NoteUserAction();
        // The program sets check marks; undo Qt's own toggling.
        const UiMenuBar* b = UiFindMenuBar(bar_handle);
        const UiMenuItem* it = b ? b->Item(id) : nullptr;
        if (it) {
          a->setCheckable(it->checked);
          a->setChecked(it->checked);
        }
      });
    }
  }
}

// Searches depth first through the submenus. An action without the property reads as 0, so `item`
// must be above 0. The bar's own menu actions carry "qv_menu" instead and are only passed through.
QAction* FindAction(QWidget* w, int item) {
  for (QAction* a : w->actions()) {
    if (a->property("qv_item").toInt() == item) return a;
    if (QMenu* m = a->menu()) {
      if (QAction* found = FindAction(m, item)) return found;
    }
  }
  return nullptr;
}

// The title bar of a child panel, drawn inside the parent as the run-time
// draws it: the title on a bar in the active or inactive colour. Dragging
// it moves the panel within its parent; a click activates the panel.
class ChildTitle : public QWidget {
 public:
  ChildTitle(PanelWin* pw) : QWidget(pw), pw_(pw) { setAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Read at paint time, so a change of the active panel shows only after a repaint, which
    // SyncGeometry requests through update().
    const bool active = GetActivePanel() == pw_->handle();
    p.fillRect(rect(), active ? QColor(0, 0, 128) : QColor(128, 128, 128));
    QFont f = font();
    f.setBold(true);
    // The text follows the bar's height within limits: a bar of 12 gives 8 pixels, 18 gives 11,
    // and 20 or more gives 13.
    f.setPixelSize(std::clamp(height() - 7, 8, 13));
    p.setFont(f);
    p.setPen(active ? Qt::white : QColor(212, 208, 200));
    const QRect text = rect().adjusted(4, 0, -4, 0);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(f).elidedText(pw_->windowTitle(), Qt::ElideRight, text.width()));
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || !pw_->live()) return;
    const UiPanel* p = UiFindPanel(pw_->handle());
    if (!p || !UiPanelReceivesEvents(pw_->handle())) return;
    if (GetActivePanel() != pw_->handle()) {
      UserActivatePanel(pw_->handle());
      NoteUserAction();
    }
    if (!p->movable) return;
    // Moves are measured from this starting point in global coordinates, since the bar itself
    // travels with the panel. Grabbed at x 300, y 200 with the panel at left 80, top 50, a pointer
    // at 310, 195 gives left 90, top 45.
    grab_ = e->globalPosition().toPoint();
    top_ = p->top;
    left_ = p->left;
    dragging_ = true;
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!dragging_) return;
    const QPoint d = e->globalPosition().toPoint() - grab_;
    if (d.manhattanLength() == 0) return;
    UserMovePanel(pw_->handle(), top_ + d.y(), left_ + d.x());
    NoteUserAction();
  }
  void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

 private:
  PanelWin* pw_;
  bool dragging_ = false;
  QPoint grab_;
  int top_ = 0, left_ = 0;
};

}  // namespace

// Without a parent the panel becomes a window with a menu bar; with one it becomes a plain child
// widget with a title bar. The "qv_panel" property marks the boundary at which CtrlOf stops.
PanelWin::PanelWin(int handle, QWidget* parent, bool live)
    : QFrame(parent, parent ? Qt::Widget : Qt::Window), handle_(handle), live_(live),
      top_level_(parent == nullptr) {
  setProperty("qv_panel", handle);
  if (!top_level_) {
    // The frame around the title bar and the panel is painted here.
    setFrameStyle(QFrame::NoFrame);
    title_ = new ChildTitle(this);
  }
  // Lets an offscreen copy go through show() and layout without appearing on the screen.
  if (!live_) setAttribute(Qt::WA_DontShowOnScreen);
  content_ = new QWidget(this);
  // Needed for the palette colour set in SyncAttributes to be painted.
  content_->setAutoFillBackground(true);
  content_->setProperty("qv_content", handle);
  if (top_level_) {
    menubar_ = new QMenuBar(this);
    // Keeps the bar inside the window, where menu_height() reserves room for it.
    menubar_->setNativeMenuBar(false);
    menubar_->hide();
  }
}

PanelWin::~PanelWin() = default;

// Child panels draw their own decoration in every case, a window only when it is live and no
// window manager does it. An offscreen copy of a window therefore has no frame.
bool PanelWin::own_decoration() const { return !top_level_ || (live_ && !WindowManagerDecorates()); }

// Also used for windows, despite the name. A positive thickness is raised to at least 2, which
// leaves paintEvent one pixel for the dark edge and one for the border.
int PanelWin::child_frame() const {
  const UiPanel* p = UiFindPanel(handle_);
  return !own_decoration() || !p || p->frame_thickness <= 0 ? 0 : std::max(2, p->frame_thickness);
}

int PanelWin::child_title() const {
  const UiPanel* p = UiFindPanel(handle_);
  return !own_decoration() || !p || !p->titlebar_visible ? 0 : std::max(12, p->titlebar_thickness);
}

// Stacks title bar, menu bar and content inside the frame. With a 408 by 350 window, frame 4,
// title 20 and menu 22, the menu starts at y 24 and the content at y 46, with 400 by 300 left for
// it.
void PanelWin::LayoutTopLevel() {
  const int mh = menu_height(), fw = child_frame(), th = child_title();
  if (th > 0 && !title_) title_ = new ChildTitle(this);
  if (title_) {
    title_->setGeometry(fw, fw, width() - 2 * fw, th);
    title_->setVisible(th > 0);
    title_->update();
  }
  if (menubar_) menubar_->setGeometry(fw, fw + th, width() - 2 * fw, mh);
  content_->setGeometry(fw, fw + th + mh, width() - 2 * fw, height() - 2 * fw - th - mh);
}

int PanelWin::menu_height() const {
  // A detached bar takes no room, so `menubar_handle_` must be up to date before any geometry is
  // computed.
  if (!menubar_ || menubar_handle_ == 0) return 0;
  return menubar_->sizeHint().height();
}

// The pointer goes into the map and stays valid until this control's entry is erased.
CtrlWidgets* PanelWin::Ctrl(int control) {
  auto it = ctrls_.find(control);
  return it == ctrls_.end() ? nullptr : &it->second;
}

// Climbs the parents, so a widget nested inside a control resolves to that control.
int PanelWin::CtrlOf(const QWidget* w) const {
  for (const QWidget* x = w; x && x != this; x = x->parentWidget()) {
    const QVariant v = x->property("qv_ctrl");
    if (v.isValid()) return v.toInt();
    if (x->property("qv_panel").isValid()) return 0;  // a child panel's own
  }
  return 0;
}

void PanelWin::SyncAll() {
  const UiPanel* p = UiFindPanel(handle_);
  if (!p) return;
  Applying guard(this);
  // The ids are copied first, so the loops below do not walk the model's list while widgets are
  // being made.
  std::vector<int> ids;
  for (const UiControl& c : p->controls) ids.push_back(c.id);
  for (auto it = ctrls_.begin(); it != ctrls_.end();) {
    if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
      delete it->second.label.data();
      delete it->second.w.data();
      it = ctrls_.erase(it);
    } else {
      ++it;
    }
  }
  for (int id : ids) CreateCtrl(id);
  // The menu bar comes before the attributes, so the window is first shown with a size that
  // includes the bar.
  SyncMenuBar();
  SyncAttributes();
}

// Also serves as a refresh: a control that already has widgets is only synchronised.
void PanelWin::CreateCtrl(int control) {
  const UiControl* c = UiFindCtrl(handle_, control);
  if (!c) return;
  Applying guard(this);
  if (!ctrls_.count(control)) {
    ctrls_[control] = MakeCtrl(this, *c);
    // Keep the widgets in the model's tab order.
    const UiPanel* p = UiFindPanel(handle_);
    // The whole chain is linked again, because a new control may belong between old ones: adding 2
    // between 1 and 3 links 1 to 2 and 2 to 3.
    QWidget* prev = nullptr;
    for (const UiControl& x : p->controls) {
      CtrlWidgets* cw = Ctrl(x.id);
      if (!cw || !cw->w) continue;
      if (prev) QWidget::setTabOrder(prev, cw->w);
      prev = cw->w;
    }
  }
  SyncCtrl(this, control, ctrls_[control]);
}

void PanelWin::DiscardCtrl(int control) {
  auto it = ctrls_.find(control);
  if (it == ctrls_.end()) return;
  // deleteLater: the widget may be inside one of its own signal handlers.
  if (it->second.label) {
    it->second.label->hide();
    it->second.label->deleteLater();
  }
  if (it->second.w) {
    it->second.w->hide();
    // Clears the mark so that CtrlOf no longer finds the control through a widget still waiting to
    // be deleted.
    it->second.w->setProperty("qv_ctrl", QVariant());
    it->second.w->deleteLater();
  }
  ctrls_.erase(it);
}

void PanelWin::ApplyWindowFlags(const UiPanel& p) {
  if (!top_level_) return;
  Qt::WindowFlags f = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (p.can_minimize) f |= Qt::WindowMinimizeButtonHint;
  if (p.can_maximize && p.sizable) f |= Qt::WindowMaximizeButtonHint;
  if (!p.titlebar_visible) f |= Qt::FramelessWindowHint;
  if (p.floating) f |= Qt::WindowStaysOnTopHint;
  if (!p.taskbar_button) f = (f & ~Qt::Window) | Qt::Tool;
  // Setting the flags hides the window, so unchanged flags are skipped. `flags_known_` makes the
  // first call apply them whatever their value.
  if (flags_known_ && f == flags_applied_) return;
  const bool was_visible = isVisible();
  setWindowFlags(f);  // hides the window
  flags_applied_ = f;
  flags_known_ = true;
  if (was_visible) show();
}

void PanelWin::SyncGeometry() {
  const UiPanel* p = UiFindPanel(handle_);
  if (!p) return;
  Applying guard(this);
  const int mh = menu_height();
  const int w = std::max(1, p->width), h = std::max(1, p->height);
  if (top_level_) {
    // Without a window manager the window draws its own frame and title
    // bar around the client area, which stays where the panel's top and
    // left place it.
    const int fw = child_frame(), th = child_title();
    const int dw = 2 * fw, dh = 2 * fw + th;
    // While minimised or maximised, the window keeps its present size and only its inside is laid
    // out.
    if (p->window_zoom == VAL_NO_ZOOM) {
      if (!p->sizable) {
        setFixedSize(w + dw, h + mh + dh);
      } else {
        // A panel that scales its contents may shrink; any other keeps the
        // size the program gave it as the smallest (the user's own resizes
        // do not change it).
        if (p->scale_contents) setMinimumSize(1, 1);
        else if (!user_resizing_) setMinimumSize(w + dw, h + mh + dh);
        // Lifts the maximum left by an earlier setFixedSize; otherwise a panel made sizable later
        // could not grow.
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
      }
      // The window's client area holds the menu bar and the panel below it.
      setGeometry(p->left - fw, p->top - fw - th, w + dw, h + mh + dh);
    }
    LayoutTopLevel();
  } else {
    // The panel's top and left place its client area in the parent; the
    // frame and the title bar lie around it.
    const int fw = child_frame(), th = child_title();
    // With left 80, top 50, frame 4 and title 20, the widget goes to 76, 26 and its content lands
    // at 80, 50 in the parent.
    setGeometry(p->left - fw, p->top - fw - th, w + 2 * fw, h + 2 * fw + th);
    if (title_) {
      title_->setGeometry(fw, fw, w, th);
      title_->setVisible(th > 0);
      title_->update();
    }
    content_->setGeometry(fw, fw + th, w, h);
  }
}

void PanelWin::SyncAttributes() {
  const UiPanel* p = UiFindPanel(handle_);
  if (!p) return;
  Applying guard(this);
  setWindowTitle(Q(p->title));
  QPalette pal = content_->palette();
  pal.setColor(QPalette::Window, ToQColor(p->backcolor));
  content_->setPalette(pal);
  setAcceptDrops(p->accept_files && live_);
  // Flags go first, because changing them hides the window and shows it again; size, visibility
  // and zoom are then applied to the result.
  ApplyWindowFlags(*p);
  SyncGeometry();
  if (!p->visible) {
    // A child in a hidden parent is not visible and yet not hidden itself; without the explicit
    // hide() it would appear together with its parent.
    if (isVisible() || !isHidden()) hide();
    return;
  }
  if (!top_level_) {
    show();
    return;
  }
  // Only the minimised and maximised bits are compared below, so other bits, such as the active
  // one, cause no state change.
  Qt::WindowStates want = Qt::WindowNoState;
  if (p->window_zoom == VAL_MINIMIZE) want = Qt::WindowMinimized;
  if (p->window_zoom == VAL_MAXIMIZE) want = Qt::WindowMaximized;
  if (!isVisible()) {
    show();
    if (want != Qt::WindowNoState) setWindowState(want);
  } else if ((windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)) != want) {
    setWindowState(want);
  }
}

// Updates one item or top menu in place, or only the bar's dimming when the same bar is attached
// again. Whatever those paths cannot settle, such as an id that is not found, falls through to a
// full rebuild.
void PanelWin::SyncMenuBar(int item) {
  if (!menubar_) return;
  const UiPanel* p = UiFindPanel(handle_);
  if (!p) return;
  Applying guard(this);
  const UiMenuBar* bar = UiFindMenuBar(p->menu_bar);
  if (item > 0 && bar && bar->handle == menubar_handle_) {
    // One item or menu changed.
    QAction* a = FindAction(menubar_, item);
    const UiMenuItem* it = bar->Item(item);
    const UiMenu* m = bar->Menu(item);
    if (a && it) {
      QString text = AccessLabel(it->label);
      if (it->shortcut && !a->menu()) text += "\t" + KeyText(it->shortcut);
      a->setText(text);
      a->setEnabled(!it->dimmed);
      if (!a->menu()) {
        a->setCheckable(it->checked);
        a->setChecked(it->checked);
      }
      return;
    }
    // Only menus placed directly in the bar are matched here; a change to a submenu leads to the
    // rebuild.
    if (m && m->parent_item == 0) {
      for (QAction* ma : menubar_->actions()) {
        if (ma->property("qv_menu").toInt() == item) {
          ma->setText(AccessLabel(m->label));
          ma->setEnabled(!m->dimmed);
          if (ma->menu()) ma->menu()->setEnabled(!m->dimmed);
          return;
        }
      }
    }
  }
  if (item == -1 && bar && bar->handle == menubar_handle_ && !menus_.empty()) {
    menubar_->setEnabled(!bar->dimmed);
    return;  // the same bar as before
  }
  // Build the bar anew.
  menubar_->clear();
  // Deletion is deferred because the rebuild may run from inside a menu action's own handler.
  for (QPointer<QMenu>& m : menus_)
    if (m) m->deleteLater();
  menus_.clear();
  menubar_handle_ = bar ? bar->handle : 0;
  if (bar) {
    menubar_->setEnabled(!bar->dimmed);
    for (const UiMenu& m : bar->menus) {
      if (m.parent_item != 0) continue;
      QMenu* menu = new QMenu(AccessLabel(m.label), menubar_);
      menus_.push_back(menu);
      QAction* ma = menubar_->addMenu(menu);
      ma->setProperty("qv_menu", m.id);
      ma->setEnabled(!m.dimmed);
      FillMenu(menu, *bar, m, live_, handle_, 0, &menus_);
    }
  }
  menubar_->setVisible(bar != nullptr);
  // Adding or removing the bar changes the window's outer height, so that the panel's client area
  // keeps its size.
  SyncGeometry();
}

void PanelWin::paintEvent(QPaintEvent* e) {
  QFrame::paintEvent(e);
  const int fw = child_frame();
  if (fw <= 0) return;
  // A dark edge that shows on any parent, and inside it a raised border.
  QPainter p(this);
  const QRect r = rect();
  p.fillRect(r, QColor(212, 208, 200));
  p.setPen(QColor(64, 64, 64));
  p.drawRect(r.adjusted(0, 0, -1, -1));
  // A frame of 4 gets three nested rings inside the dark edge, light at the top and left, dark at
  // the bottom and right.
  for (int i = 1; i < fw; ++i) {
    const QRect in = r.adjusted(i, i, -i - 1, -i - 1);
    p.setPen(Qt::white);
    p.drawLine(in.topLeft(), in.topRight());
    p.drawLine(in.topLeft(), in.bottomLeft());
    p.setPen(QColor(128, 128, 128));
    p.drawLine(in.bottomLeft(), in.bottomRight());
    p.drawLine(in.topRight(), in.bottomRight());
  }
}

void PanelWin::closeEvent(QCloseEvent* e) {
  // The program decides: the close box is an event (and maybe its close control).
  e->ignore();
  if (!live_ || applying) return;
  UserClosePanel(handle_);
  NoteUserAction();
}

void PanelWin::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  const int mh = menu_height();
  if (top_level_) LayoutTopLevel();
  // Only resizes coming from the window system count as the user's; the layout above is done for
  // all of them.
  if (!live_ || applying || !top_level_ || !e->spontaneous()) return;
  const UiPanel* p = UiFindPanel(handle_);
  if (!p || isMinimized()) return;
  const int fw = child_frame(), th = child_title();
  // The reverse of SyncGeometry: 408 by 350 with frame 4, title 20 and menu 22 gives 400 by 300.
  // An unchanged size is not reported.
  const int w = width() - 2 * fw, h = height() - mh - 2 * fw - th;
  if (w > 0 && h > 0 && (w != p->width || h != p->height)) {
    // While this is set, SyncGeometry leaves the minimum size alone; otherwise enlarging a panel
    // could stop the user from shrinking it again.
    user_resizing_ = true;
    UserResizePanel(handle_, h, w);
    user_resizing_ = false;
    NoteUserAction();
  }
}

void PanelWin::moveEvent(QMoveEvent* e) {
  QFrame::moveEvent(e);
  if (!live_ || applying || !top_level_ || !e->spontaneous()) return;
  const UiPanel* p = UiFindPanel(handle_);
  // The position of a minimised or maximised window is not the panel's own and must not overwrite
  // it.
  if (!p || isMinimized() || isMaximized()) return;
  const int top = geometry().y() + child_frame() + child_title(), left = geometry().x() + child_frame();
  if (top != p->top || left != p->left) {
    UserMovePanel(handle_, top, left);
    NoteUserAction();
  }
}

void PanelWin::changeEvent(QEvent* e) {
  QFrame::changeEvent(e);
  if (!live_ || applying || !top_level_) return;
  const UiPanel* p = UiFindPanel(handle_);
  if (!p) return;
  if (e->type() == QEvent::WindowStateChange) {
    // Minimised is tested first, because a window can carry both states at once.
    const int state = isMinimized() ? VAL_MINIMIZE : isMaximized() ? VAL_MAXIMIZE : VAL_NO_ZOOM;
    if (state != p->window_zoom && p->visible) {
      UserSetWindowState(handle_, state);
      NoteUserAction();
    }
  } else if (e->type() == QEvent::ActivationChange) {
    if (isActiveWindow() && GetActivePanel() != handle_ && p->visible &&
        UiPanelReceivesEvents(handle_)) {
      user_activating = true;
      UserActivatePanel(handle_);
      user_activating = false;
      NoteUserAction();
    }
  }
}

// Refuses the drag unless it holds at least one local file, so plain text or a web link is turned
// away.
void PanelWin::dragEnterEvent(QDragEnterEvent* e) {
  const UiPanel* p = UiFindPanel(handle_);
  if (p && p->accept_files && !LocalFiles(e->mimeData()).empty()) e->acceptProposedAction();
  else e->ignore();
}

void PanelWin::dropEvent(QDropEvent* e) {
  // A mixed drop passes on its local files only.
  std::vector<std::string> files = LocalFiles(e->mimeData());
  if (files.empty() || !live_) {
    e->ignore();
    return;
  }
  e->acceptProposedAction();
  UserDropFiles(handle_, files);
  NoteUserAction();
}

}  // namespace qv::qtimpl
