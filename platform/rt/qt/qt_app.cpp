// The Qt application, the display check and small conversions.
#include <dlfcn.h>

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLibraryInfo>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/rt/qt/qt_internal.h"
#include "platform/rt/qt/qt_view.h"

namespace qv {

namespace qtimpl {

QString EngineeringText(double v, int precision) {
  if (v == 0.0) return QString::number(0.0, 'f', precision);
  const int e3 = static_cast<int>(std::floor(std::log10(std::fabs(v)) / 3.0)) * 3;
  return QString::number(v / std::pow(10.0, e3), 'f', precision) + "e" + QString::number(e3);
}

QColor ToQColor(int rgb) {
  if (rgb == VAL_TRANSPARENT) return QColor(0, 0, 0, 0);
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

QString AccessLabel(const std::string& label) {
  QString out;
  const QString in = Q(label);
  for (int i = 0; i < in.size(); ++i) {
    if (in[i] == '_' && i + 1 < in.size() && in[i + 1] == '_' && i + 2 < in.size()) {
      out += '&';
      ++i;
      continue;
    }
    if (in[i] == '&') out += '&';
    out += in[i];
  }
  return out;
}

int KeyFromQt(const QKeyEvent* e) {
  const Qt::KeyboardModifiers m = e->modifiers();
  int mods = 0;
  if (m & Qt::ControlModifier) mods |= VAL_MENUKEY_MODIFIER;
  if (m & Qt::AltModifier) mods |= VAL_ALT_MODIFIER;
  const int shift = (m & Qt::ShiftModifier) ? VAL_SHIFT_MODIFIER : 0;
  const int k = e->key();
  if (k >= Qt::Key_F1 && k <= Qt::Key_F12) return mods | shift | ((k - Qt::Key_F1 + 1) << 8);
  switch (k) {
    case Qt::Key_Up: return mods | shift | VAL_UP_ARROW_VKEY;
    case Qt::Key_Down: return mods | shift | VAL_DOWN_ARROW_VKEY;
    case Qt::Key_Left: return mods | shift | VAL_LEFT_ARROW_VKEY;
    case Qt::Key_Right: return mods | shift | VAL_RIGHT_ARROW_VKEY;
    case Qt::Key_Home: return mods | shift | VAL_HOME_VKEY;
    case Qt::Key_End: return mods | shift | VAL_END_VKEY;
    case Qt::Key_PageUp: return mods | shift | VAL_PAGE_UP_VKEY;
    case Qt::Key_PageDown: return mods | shift | VAL_PAGE_DOWN_VKEY;
    case Qt::Key_Return:
    case Qt::Key_Enter: return mods | shift | VAL_ENTER_VKEY;
    case Qt::Key_Escape: return mods | shift | VAL_ESC_VKEY;
    case Qt::Key_Tab: return mods | shift | VAL_TAB_VKEY;
    case Qt::Key_Backtab: return mods | VAL_SHIFT_MODIFIER | VAL_TAB_VKEY;
    case Qt::Key_Backspace: return mods | shift | VAL_BACKSPACE_VKEY;
    case Qt::Key_Insert: return mods | shift | VAL_INSERT_VKEY;
    case Qt::Key_Delete: return mods | shift | VAL_DELETE_VKEY;
    default: break;
  }
  if (mods) {
    // Ctrl and Alt combinations name the key by its upper-case letter.
    if (k > 32 && k < 127) return mods | shift | (k >= 'a' && k <= 'z' ? k - 32 : k);
    return 0;
  }
  const QString text = e->text();
  if (text.size() == 1) {
    const ushort ch = text[0].unicode();
    if (ch >= 32 && ch < 127) return ch;
  }
  return 0;
}

QString KeyText(int key) { return Q(UiKeyName(key)); }

namespace {

QApplication* g_app = nullptr;  // made here, kept to the end of the process

// At exit the model no longer reaches the view. The application and its
// windows are left to the end of the process: Qt's own statics made after
// the application may be gone already, so deleting it here could touch them.
void ShutDown() {
  if (GetUiView() == QtView()) SetUiView(nullptr);
  if (GetUiRenderer() == QtRenderer()) SetUiRenderer(nullptr);
}

}  // namespace

QApplication* EnsureApp(bool offscreen, std::string* error) {
  if (g_app) return g_app;
  if (QCoreApplication* existing = QCoreApplication::instance()) {
    g_app = qobject_cast<QApplication*>(existing);
    if (!g_app && error) *error = "qt view: the program made a Qt application without widgets";
    return g_app;
  }
  static int argc = 1;
  static char arg0[] = "qv";
  static char arg1[] = "-platform";
  static char arg2[] = "offscreen";
  static char* argv_display[] = {arg0, nullptr};
  static char* argv_offscreen[] = {arg0, arg1, arg2, nullptr};
  if (offscreen) {
    argc = 3;
    g_app = new QApplication(argc, argv_offscreen);
  } else {
    argc = 1;
    g_app = new QApplication(argc, argv_display);
  }
  QApplication::setQuitOnLastWindowClosed(false);
  std::atexit(ShutDown);
  return g_app;
}

}  // namespace qtimpl

namespace {

// Opens and closes a connection to the X display, so that a display that
// cannot be reached gives a message instead of the toolkit's abort.
bool XDisplayReachable(std::string* why) {
  void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return true;  // cannot check; let Qt try
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
  auto has_error = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
  bool ok = true;
  if (connect && has_error && disconnect) {
    void* c = connect(nullptr, nullptr);
    ok = c && has_error(c) == 0;
    if (c) disconnect(c);
  }
  ::dlclose(lib);
  if (!ok && why) {
    const char* d = std::getenv("DISPLAY");
    *why = std::string("qt view: cannot open the display \"") + (d ? d : "") +
           "\"; run with QV_UI_BACKEND=headless (and a QV_UI_SCRIPT) or on a desktop";
  }
  return ok;
}

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool QtDisplayAvailable(std::string* why) {
  if (QGuiApplication::instance()) return true;
  std::string platform = Set("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
  // "xcb;offscreen" style lists: the first entry decides.
  platform = platform.substr(0, platform.find(';'));
  if (!platform.empty() && platform.rfind("xcb", 0) != 0 && platform.rfind("wayland", 0) != 0)
    return true;  // offscreen, minimal, vnc, eglfs ... need no display
  if (platform.rfind("wayland", 0) == 0) {
    if (Set("WAYLAND_DISPLAY")) return true;
    if (why) *why = "qt view: WAYLAND_DISPLAY is not set; run with QV_UI_BACKEND=headless (and a QV_UI_SCRIPT) or on a desktop";
    return false;
  }
  if (platform.empty() && !Set("DISPLAY") && Set("WAYLAND_DISPLAY")) {
    const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
    if (!QDir(plugin).entryList({"libqwayland*"}).isEmpty()) return true;
  }
  if (!Set("DISPLAY")) {
    if (why) *why = "qt view: no display (DISPLAY is not set); run with QV_UI_BACKEND=headless (and a QV_UI_SCRIPT) or on a desktop";
    return false;
  }
  return XDisplayReachable(why);
}

}  // namespace qv
