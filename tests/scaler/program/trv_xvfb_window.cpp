// The scaler program `trv` in a real X server (a private Xvfb): started in
// simulation it shows the information panel, and with -info the main window
// with its graph. The screenshots are kept in build/test-output/trv and
// checked to be more than an empty screen.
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

#include <algorithm>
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

std::string OutDir() { return qttest::ScreenshotDir("trv"); }

class TrvXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qttest::g_xvfb_display.empty()) GTEST_SKIP() << qttest::g_xvfb_why;
    if (::access(QV_TRV_PROGRAM, X_OK) != 0) GTEST_SKIP() << QV_TRV_PROGRAM << " is not built";
    ASSERT_TRUE(data.isValid());
    UiResetModel();
    std::string err;
    ASSERT_EQ(InstallQtView(&err), 0) << err;
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  }
  void TearDown() override {
    Stop();
    UiResetModel();
  }


 public:
  // The child's data directory and registry: its own, so that no run sees
  // what another left (the registry remembers the data directory).
  void PrivateStores() {
    ::setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    ::setenv("QV_REGISTRY_DIR", data.filePath("registry").toUtf8().constData(), 1);
  }

  // A first run, headless under a script, that leaves through the exit
  // dialog: it writes the start-up setup auto.set into the data directory,
  // so the window runs after it start without the missing-setup messages.
  void FirstRun() {
    const std::string script = data.filePath("first.script").toStdString();
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("popup 2 auto.set\npopup 2 auto.set\ntimeout 20\nwait MAIN visible\n"
               "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n", f);
    std::fclose(f);
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
      ::setenv("QV_UI_SCRIPT", script.c_str(), 1);
      ::unsetenv("QV_UI_BACKEND");
      ::unsetenv("QV_FAKE_BUS");
      PrivateStores();
      ::execl(QV_TRV_PROGRAM, "trv", "-s40", "-m1", "-info", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1200 && !ended; ++i) {  // a minute at most
      ended = ::waitpid(first, &status, WNOHANG) == first;
      if (!ended) QTest::qWait(50);
    }
    if (!ended) {
      ::kill(first, SIGKILL);
      ::waitpid(first, &status, 0);
    }
    ASSERT_TRUE(ended) << "the first run did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "first run, status " << status;
  }

  void Start(const std::vector<std::string>& args) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("QV_UI_BACKEND", "qt", 1);
      ::unsetenv("QV_UI_SCRIPT");
      ::unsetenv("QV_FAKE_BUS");
      PrivateStores();
      // Files the program writes into its working folder (a demo run's data) stay private.
      if (::chdir(data.path().toUtf8().constData()) != 0) ::_exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("trv"));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(QV_TRV_PROGRAM, argv.data());
      ::_exit(127);
    }
  }
  // SIGTERM ends the program's loops; a program that does not end is killed.
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return;
      }
      QTest::qWait(50);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = 0;
  }
  // Screenshots until `ready` holds (or about 15 s); the last one is saved.
  Shot WaitFor(const std::string& name, const std::function<bool(const Shot&)>& ready) {
    QScreen* screen = QGuiApplication::primaryScreen();
    QImage img;
    Shot s;
    for (int i = 0; i < 150; ++i) {
      QTest::qWait(100);
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        ADD_FAILURE() << "trv ended early, status " << status;
        break;
      }
      img = screen->grabWindow(0).toImage();
      s = Examine(img);
      if (ready(s)) {
        QTest::qWait(300);  // let the last paint land
        img = screen->grabWindow(0).toImage();
        s = Examine(img);
        break;
      }
    }
    const std::string png = OutDir() + "/" + name + ".png";
    EXPECT_TRUE(img.save(QString::fromStdString(png), "PNG")) << png;
    return s;
  }


 public:
  QTemporaryDir data;
  pid_t pid = 0;
};

TEST_F(TrvXvfb, InformationPanelShowsAtStartUp) {
  FirstRun();
  Start({"-s40", "-m1"});
  const Shot s = WaitFor("trv_info", [](const Shot& x) { return x.drawn > 100000 && x.colours >= 3; });
  EXPECT_GT(s.drawn, 100000) << "no information panel on the screen";
  EXPECT_GE(s.colours, 3) << "the panel is blank";
}

// The first-start message in a real dialog with nobody to answer it: a
// terminate request (a log-out, a service stop) ends the program at once,
// through its shut-down, without saving the start-up setup.
TEST_F(TrvXvfb, SigtermClosesTheFirstStartMessage) {
  Start({"-s40", "-m1", "-info"});
  const Shot s = WaitFor("trv_first_start_message", [](const Shot& x) { return x.drawn > 5000; });
  ASSERT_GT(s.drawn, 5000) << "no message on the screen";
  ::kill(pid, SIGTERM);
  int status = -1;
  for (int i = 0; i < 40 && pid > 0; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) pid = 0;
    else QTest::qWait(50);
  }
  ASSERT_EQ(pid, 0) << "trv still runs 2 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(QFile::exists(data.filePath("qv/trv/auto.set")));
}

TEST_F(TrvXvfb, MainWindowShowsItsGraph) {
  FirstRun();
  Start({"-s40", "-m1", "-info"});
  const Shot s = WaitFor("trv_main", [](const Shot& x) { return x.black.width() > 400 && x.colours >= 4; });
  EXPECT_GT(s.black.width(), 400) << "no graph on the screen";
  EXPECT_GT(s.black.height(), 250);
  EXPECT_GE(s.colours, 4) << "the window is blank";
}

// The 2D trace window over a simulated curve (the demo setup measures one at
// start-up): the script opens the window, narrows the count range in the
// display parameters and places both cursors, then leaves the window on the
// screen for the screenshot.
// The program in the Qt view under a script, with the demo setup measuring
// one simulated curve at start-up.
void StartScripted(TrvXvfb* t, const char* steps);

TEST_F(TrvXvfb, TwoDWindowShowsCurveAndCursors) {
  FirstRun();
  StartScripted(this, "timeout 30\nwait MAIN visible\ndelay 3\nmenu MEASBAR_DISPLAY_DIS2D\nwait DIS2D visible\n"
                      "menu MEASBAR_DISPLAY_DPAR\ncommit DPAR_MAXCNT 80000\ncommit DPAR_CLOSE\n"
                      "commit DIS2D_COLOUR_1 14\ncommit DIS2D_X_1 0.06\ncommit DIS2D_Y_1 20000\n"
                      "commit DIS2D_X_2 0.2\ncommit DIS2D_Y_2 55000\ncommit DIS2D_POINT_X 0.13\ndelay 600\n");
  // Pixels of the two cursor colours (yellow and the purple of palette 5)
  // and of the curve: any other colour inside the black plot area that is
  // not the grid's grey or the data-point cursor's white.
  struct Count { int yellow = 0, purple = 0, curve = 0; };
  auto count = [](const QImage& img, const QRect& box) {
    Count c;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) {
        const QRgb p = img.pixel(x, y) & 0xFFFFFF;
        if (p == 0xFFFF00) ++c.yellow;
        else if (p == 0x800080) ++c.purple;
        else if (p != 0 && p != 0x808080 && p != 0xFFFFFF && qRed(p) + qGreen(p) + qBlue(p) > 60) ++c.curve;
      }
    return c;
  };
  Count last;
  const Shot s = WaitFor("trv_2d", [&](const Shot& x) {
    if (x.black.width() < 400) return false;
    last = count(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), x.black);
    return last.yellow > 300 && last.purple > 300 && last.curve > 300;
  });
  EXPECT_GT(s.black.width(), 400) << "no graph on the screen";
  EXPECT_GT(last.yellow, 300) << "cursor 1 is not drawn";
  EXPECT_GT(last.purple, 300) << "cursor 2 is not drawn";
  EXPECT_GT(last.curve, 300) << "the curve is not drawn";
}

// The processing panel (adding a constant) and the display parameters over
// the 2D window, as the user sees them.
TEST_F(TrvXvfb, TwoDPanelsOverTheWindow) {
  FirstRun();
  StartScripted(this, "timeout 30\nwait MAIN visible\ndelay 3\nmenu MEASBAR_DISPLAY_DIS2D\nwait DIS2D visible\n"
                      "commit DIS2D_X_1 0.06\ncommit DIS2D_X_2 0.2\nmenu MEASBAR_DISPLAY_PROC\n"
                      "commit PROC_OPERATION 2\nmenu MEASBAR_DISPLAY_DPAR\ndelay 600\n");
  // The 2D window is up once its second cursor (purple) is drawn; the two
  // panels follow within the next polls of the script.
  int held = 0;
  const Shot s = WaitFor("trv_2d_panels", [&](const Shot& x) {
    if (x.black.width() < 400) return false;
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    int purple = 0;
    for (int y = x.black.top(); y <= x.black.bottom(); ++y)
      for (int xx = x.black.left(); xx <= x.black.right(); ++xx)
        if ((img.pixel(xx, y) & 0xFFFFFF) == 0x800080) ++purple;
    held = purple > 300 ? held + 1 : 0;
    return held >= 20;
  });
  EXPECT_GE(held, 20) << "the 2D window did not come up";
  EXPECT_GT(s.black.width(), 400) << "no graph on the screen";
}

// The settings windows over the main window, on an X server without a
// window manager: each is drawn with its title bar and frame by the view.
TEST_F(TrvXvfb, SettingsWindowsHaveTitleBarsWithoutAWindowManager) {
  FirstRun();
  StartScripted(this, "timeout 30\nwait MAIN visible\ndelay 2\ncommit MAIN_CONFIG\nwait CONF visible\ndelay 3\n"
                      "menu MEASBAR_DISPLAY_DPAR\nwait DPAR visible\ndelay 3\nmenu MEASBAR_SETUP_ADJUST\n"
                      "wait ADJUST visible\ndelay 600\n");
  // A title bar as wide as the panel: a row with a run of the bar's colour
  // (active or inactive) of that length, above or below the title's letters.
  auto has_bar = [](int width) {
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    for (int y = 0; y < img.height(); ++y) {
      int run = 0;
      for (int x = 0; x <= img.width(); ++x) {
        const QRgb p = x < img.width() ? img.pixel(x, y) & 0xFFFFFF : 0xFFFFFF;
        if (p == 0x000080 || p == 0x808080) {
          ++run;
        } else {
          if (std::abs(run - width) <= 1) return true;
          run = 0;
        }
      }
    }
    return false;
  };
  const struct { const char* shot; int width; } panels[] = {
      {"trv_conf_window", 480}, {"trv_dpar_window", 460}, {"trv_adjust_window", 560}};
  for (const auto& panel : panels) {
    bool bar = false;
    WaitFor(panel.shot, [&](const Shot&) { return bar = has_bar(panel.width); });
    EXPECT_TRUE(bar) << panel.shot << ": no title bar " << panel.width << " pixels wide";
  }
  EXPECT_TRUE(has_bar(1024)) << "the main window's title bar";
}

void StartScripted(TrvXvfb* t, const char* steps) {
  const std::string script = t->data.filePath("twod.script").toStdString();
  FILE* f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(steps, f);
  std::fclose(f);
  t->pid = ::fork();
  ASSERT_GE(t->pid, 0);
  if (t->pid == 0) {
    ::setenv("QV_UI_BACKEND", "qt", 1);
    ::setenv("QV_UI_SCRIPT", script.c_str(), 1);
    ::unsetenv("QV_FAKE_BUS");
    t->PrivateStores();
    const std::string setup = std::string("-l") + QV_BINARY_DIR + "/bin/trv_demo.set";
    ::execl(QV_TRV_PROGRAM, "trv", "-s40", "-m1", "-info", setup.c_str(), "-start", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

// The shipped demo setup started at once (-start): one simulated curve is
// measured and drawn in the plot area of the window, in a colour that reads
// on it, and saved into the data directory (not the folder trv started in).
TEST_F(TrvXvfb, MainWindowShowsAMeasuredCurve) {
  FirstRun();
  Start({"-s40", "-m1", "-info", std::string("-l") + QV_TRV_DEMO_SETUP, "-start"});
  const Shot s = WaitFor("trv_main_curve", [](const Shot& x) { return x.black.width() > 400 && x.curve > 300; });
  EXPECT_GT(s.black.width(), 400) << "no graph on the screen";
  EXPECT_GT(s.curve, 300) << "no curve in the plot area";
  EXPECT_TRUE(QFile::exists(data.filePath("qv/trv/demo1.sdt"))) << "the demo run saved nothing";
  EXPECT_FALSE(QFile::exists(data.filePath("demo1.sdt"))) << "saved into the start folder";
}

}  // namespace
}  // namespace qv
