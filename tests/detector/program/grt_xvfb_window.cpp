// The detector-control program `grt` in a real X server (a private Xvfb),
// Qt view, under a script: the main panel shows with its title and controls,
// then the script leaves through the exit dialog. The screenshot is kept in
// build/test-output/grt and checked to be more than an empty screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/ui_model.h"
#include "qt_test_util.h"

namespace qv::qttest {
extern std::string g_xvfb_display;
extern std::string g_xvfb_why;
}  // namespace qv::qttest

namespace qv {
namespace {

using qttest::Examine;
using qttest::Shot;

std::string OutDir() { return qttest::ScreenshotDir("grt"); }

class GrtXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qttest::g_xvfb_display.empty()) GTEST_SKIP() << qttest::g_xvfb_why;
    if (::access(QV_GRT_PROGRAM, X_OK) != 0) GTEST_SKIP() << QV_GRT_PROGRAM << " is not built";
    ASSERT_TRUE(data.isValid());
    UiResetModel();
    std::string err;
    ASSERT_EQ(InstallQtView(&err), 0) << err;
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    UiResetModel();
  }
  void Stores() {
    ::setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    ::setenv("XDG_RUNTIME_DIR", data.path().toUtf8().constData(), 1);
    ::setenv("QV_REGISTRY_DIR", data.filePath("registry").toUtf8().constData(), 1);
    ::unsetenv("QV_FAKE_BUS");
  }
  void Start(const char* backend, const std::string& script) {
    const std::string file = data.filePath(QString(backend) + ".script").toStdString();
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("QV_UI_BACKEND", backend, 1);
      if (script.empty()) ::unsetenv("QV_UI_SCRIPT");
      else ::setenv("QV_UI_SCRIPT", file.c_str(), 1);
      Stores();
      ::execl(QV_GRT_PROGRAM, "grt", "-s1", "-m2", "-info", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Exit status, or -1 when the program did not end within `seconds`.
  int Wait(int seconds = 60) {
    int status = 0;
    for (int i = 0; i < seconds * 20; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      QTest::qWait(50);
    }
    return -1;
  }
  QTemporaryDir data;
  pid_t pid = 0;
};

TEST_F(GrtXvfb, MainPanelShowsInARealWindow) {
  // A first run, headless, writes auto.set, so the window starts without the
  // missing-setup message.
  Start("headless",
        "popup 1 auto.set\ntimeout 20\nwait MAIN visible\nmenu MEASBAR_FILE_EXIT\n"
        "commit EXIT_CONFIRM\n");
  ASSERT_EQ(Wait(), 0);
  Start("qt",
        "timeout 30\nwait MAIN visible\nassert MAIN ATTR_TITLE \"GRT-100  Emulation\"\n"
        "assert MAIN_C1_GAIN visible 1\ndelay 4\nmenu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
  QScreen* screen = QGuiApplication::primaryScreen();
  QImage img;
  Shot s;
  for (int i = 0; i < 150; ++i) {
    QTest::qWait(100);
    img = screen->grabWindow(0).toImage();
    s = Examine(img);
    if (s.drawn > 150000 && s.colours >= 4) {
      QTest::qWait(300);
      img = screen->grabWindow(0).toImage();
      s = Examine(img);
      break;
    }
  }
  const std::string png = OutDir() + "/grt_main.png";
  EXPECT_TRUE(img.save(QString::fromStdString(png), "PNG")) << png;
  EXPECT_GT(s.drawn, 150000) << "no main panel on the screen: " << png;
  EXPECT_GE(s.colours, 4) << "the panel is blank: " << png;
  EXPECT_EQ(Wait(), 0) << "the script did not leave through the exit dialog";
}

// The first-start message in a real dialog with nobody to answer it: a
// terminate request (a log-out, a service stop) ends the program within two
// seconds through its shut-down, saving nothing.
TEST_F(GrtXvfb, SigtermClosesTheFirstStartMessage) {
  Start("qt", "");
  QScreen* screen = QGuiApplication::primaryScreen();
  QImage img;
  Shot s;
  for (int i = 0; i < 150 && s.drawn <= 5000; ++i) {
    QTest::qWait(100);
    img = screen->grabWindow(0).toImage();
    s = Examine(img);
  }
  const std::string png = OutDir() + "/grt_first_start_message.png";
  EXPECT_TRUE(img.save(QString::fromStdString(png), "PNG")) << png;
  ASSERT_GT(s.drawn, 5000) << "no message on the screen: " << png;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(2), 0) << "grt did not end through its shut-down within 2 s";
  EXPECT_FALSE(QFile::exists(data.filePath("qv/grt/auto.set")));
}

}  // namespace
}  // namespace qv
