// Shared parts of the Qt view's units. Qt types; only this folder and the
// Qt view's tests include it.
#pragma once

#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/rt/ui/ui_model.h"

class QKeyEvent;

namespace qv::qtimpl {

// ---------------------------------------------------------------- helpers
QColor ToQColor(int rgb);  // 0x00RRGGBB; VAL_TRANSPARENT gives a transparent colour
// A number in engineering notation: mantissa with `precision` decimals, exponent a multiple of 3.
QString EngineeringText(double v, int precision);
inline QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
inline std::string S(const QString& s) { return s.toUtf8().toStdString(); }
// "__File" (access letter F) in Qt's form "&File"; a plain '&' is doubled.
QString AccessLabel(const std::string& label);
// The key code of the run-time for a Qt key event, 0 when it has none.
int KeyFromQt(const QKeyEvent* e);
// The text of a key for menus ("Ctrl+O").
QString KeyText(int key);

// The application: created on demand. `offscreen` asks for the "offscreen"
// platform when no application exists yet. nullptr with `error` when none
// can be made.
QApplication* EnsureApp(bool offscreen, std::string* error);

// ---------------------------------------------------------------- panels
class GraphView;

struct CtrlWidgets {
  int kind = 0;
  QPointer<QWidget> w;       // the control (nullptr for timers)
  QPointer<QLabel> label;    // its label, when drawn apart
  GraphView* graph = nullptr;
};

class PanelWin : public QFrame {
 public:
  // `live`: a window of the Qt view (the user's actions go to the model);
  // otherwise an offscreen copy for printing and bitmaps.
  PanelWin(int handle, QWidget* parent, bool live);
  ~PanelWin() override;

  int handle() const { return handle_; }
  // The title bar and frame the view draws itself: a child panel's, and a
  // window's when no window manager decorates it (0 and nullptr otherwise).
  QWidget* title_bar() const { return title_; }
  bool own_decoration() const;
  int child_frame() const;
  int child_title() const;
  bool live() const { return live_; }
  bool top_level() const { return top_level_; }
  QWidget* content() const { return content_; }
  int menu_height() const;

  // Brings the window up to the model (attributes, controls, menu bar).
  void SyncAll();
  void SyncAttributes();
  void SyncGeometry();
  // The menu bar: attached or detached (item < 0), one item changed (item > 0) or
  // its structure changed (item 0).
  void SyncMenuBar(int item = -1);
  int menu_bar_handle() const { return menubar_handle_; }
  void CreateCtrl(int control);
  void DiscardCtrl(int control);
  CtrlWidgets* Ctrl(int control);
  int CtrlOf(const QWidget* w) const;  // the control that owns `w`, 0 none
  std::map<int, CtrlWidgets>& ctrls() { return ctrls_; }

  int applying = 0;  // > 0 while the model's state is applied (Qt's echoes are ignored)
  bool user_activating = false;  // the user activated the window: tell the model, nothing more

 protected:
  void paintEvent(QPaintEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void changeEvent(QEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void ApplyWindowFlags(const UiPanel& p);
  void LayoutTopLevel();

  int handle_;
  bool live_;
  bool top_level_;
  bool user_resizing_ = false;  // inside a resize the user made
  QWidget* content_ = nullptr;
  QWidget* title_ = nullptr;
  QMenuBar* menubar_ = nullptr;
  int menubar_handle_ = 0;
  std::map<int, CtrlWidgets> ctrls_;
  Qt::WindowFlags flags_applied_{};
  bool flags_known_ = false;
  std::vector<QPointer<QMenu>> menus_;  // menus of the menu bar, rebuilt with it

};

// Controls (qt_ctrl.cpp). Creates the widgets of a control inside `pw`.
CtrlWidgets MakeCtrl(PanelWin* pw, const UiControl& c);
// Applies the model's state: everything (attribute 0), or what one change touched.
void SyncCtrl(PanelWin* pw, int control, CtrlWidgets& cw);
void SyncCtrlValue(PanelWin* pw, int control, CtrlWidgets& cw);
void SyncCtrlItems(PanelWin* pw, int control, CtrlWidgets& cw);

// ---------------------------------------------------------------- the view
// Counts what the user did through the view, so ProcessEvents can tell the
// poll that something happened.
void NoteUserAction();
// Enters what the user typed into a text or number field and has not yet
// entered. True when that changed the model.
bool FlushEntry(PanelWin* pw, int control);
// Whether a window manager draws the windows' title bars and frames (an X
// server without one, like a bare Xvfb, leaves windows undecorated).
bool WindowManagerDecorates();
// The view's windows (nullptr when the Qt view is not installed).
PanelWin* LivePanel(int panel);
std::vector<PanelWin*> LivePanels();

// ---------------------------------------------------------------- rendering
// Renders a panel or control of the model into an image (the live window
// when it shows, else an offscreen copy). Null image on failure.
QImage RenderImage(int panel, int control, bool include_label, int top, int left, int height,
                   int width);

// ---------------------------------------------------------------- popups
int ShowPopupDialog(const UiPopupRequest& request, UiPopupAnswer* answer);
// dlg.exec() that ends (Rejected) as soon as the program is ending
// (SIGTERM, SIGINT: UiModalWaitEnds); every modal dialog of the view uses it.
int ExecModal(QDialog& dlg);

}  // namespace qv::qtimpl
