// A program that asks for the Qt view where no display can be opened says so
// in one line, with the way to run it headless, instead of the toolkit's
// abort; and files dropped on a panel reach its callback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <string>
#include <vector>

#include "platform/rt/qt/qt_access.h"
#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "qt_test_util.h"

namespace qv {
namespace {

#ifdef QV_UI_DEMO
struct DemoRun {
  int status = -1;
  std::string err;
};

// Runs the demo with the Qt view and the display `display` ("" none).
DemoRun RunDemo(const char* display) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("QV_UI_SCRIPT");
    if (*display) ::setenv("DISPLAY", display, 1);
    else ::unsetenv("DISPLAY");
    ::setenv("QV_UI_BACKEND", "qt", 1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, 1);
    ::execl(QV_UI_DEMO, "ui_demo", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  DemoRun r;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

TEST(QtNoDisplay, OneClearLineAndAFailureStatus) {
  for (const char* display : {"", ":987"}) {
    DemoRun r = RunDemo(display);
    ASSERT_TRUE(WIFEXITED(r.status)) << "display \"" << display << "\": ended by a signal: " << r.err;
    EXPECT_NE(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.err.find("QV_UI_BACKEND=headless"), std::string::npos) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
  }
}
#endif

TEST(QtDisplayCheck, OffscreenNeedsNoDisplay) {
  std::string why;
  EXPECT_TRUE(QtDisplayAvailable(&why)) << why;
}

TEST(QtDrop, FilesDroppedOnAPanelReachItsCallback) {
  UiResetModel();
  std::string err;
  ASSERT_EQ(InstallQtView(&err), 0) << err;
  const int panel = NewPanel(0, "Drop", 10, 10, 200, 300);
  qttest::RecordPanel(panel);
  qttest::Events().clear();
  DisplayPanel(panel);
  qttest::Poll();
  QWidget* w = QtPanelWidget(panel);
  ASSERT_NE(w, nullptr);
  auto drop = [&] {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/data/run1.sdt"), QUrl::fromLocalFile("/data/run 2.set"),
                  QUrl("https://example.invalid/x")});
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &enter);
    QDropEvent ev(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
    qttest::Poll();
  };
  drop();  // not accepted yet: nothing happens
  EXPECT_TRUE(qttest::Events().empty()) << qttest::Describe(qttest::Events());
  EnableDragAndDrop(panel);
  EXPECT_TRUE(w->acceptDrops());
  drop();
  ASSERT_EQ(qttest::Events().size(), 1u) << qttest::Describe(qttest::Events()) << GetUILastErrorText();
  EXPECT_EQ(qttest::Events()[0].event, EVENT_FILESDROPPED);
  EXPECT_EQ(qttest::Events()[0].data1, 2);  // the local files only
  UiResetModel();
  qttest::Events().clear();
}

}  // namespace
}  // namespace qv
