// Under a real X server: the demo program in its window (a screenshot shows
// the graph with its curve and cursors) and its panel printed to a PDF.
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
#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/rt/qt/qt_access.h"
#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "qt_test_util.h"
#include "uir/demo_uir.h"

namespace qv::qttest {
// An empty display name means there is no X server to test on; the second string then gives the
// reason printed with the skip.
extern std::string g_xvfb_display;
extern std::string g_xvfb_why;
}  // namespace qv::qttest

namespace qv {
namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Used in
// SetUp, it also keeps the test body from running.
#define QV_NEED_XVFB()                                                            \
  do {                                                                            \
    if (qttest::g_xvfb_display.empty()) GTEST_SKIP() << qttest::g_xvfb_why;       \
  } while (0)

// Creates the folder along with its parents if need be; the returned path has no slash at the end,
// so callers add one before the file name.
std::string OutDir() {
  const std::string dir = std::string(QV_BINARY_DIR) + "/test-output/qt";
  QDir().mkpath(QString::fromStdString(dir));
  return dir;
}

// The plot area on a screenshot: the largest black box (the root is white,
// the panel grey), and what is drawn in it.
struct PlotArea {
  // Stays an empty rectangle of width 0 when no black pixel is found, so the size checks fail
  // without a special case.
  QRect box;
  int curve = 0;   // green pixels (the demo's waveform)
  int cursor = 0;  // yellow pixels (its cursors)
};

// Works in two passes: the first takes the rectangle around all nearly black pixels, with each
// channel below 20, and the second counts the coloured pixels inside it.
PlotArea FindPlotArea(const QImage& img) {
  PlotArea a;
  // The limits start inside out, so the first dark pixel replaces all four. An x1 still at -1
  // afterwards means that there was none.
  int x0 = img.width(), y0 = img.height(), x1 = -1, y1 = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      if (qRed(p) < 20 && qGreen(p) < 20 && qBlue(p) < 20) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
  if (x1 < 0) return a;
  a.box = QRect(QPoint(x0, y0), QPoint(x1, y1));
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const QRgb p = img.pixel(x, y);
      // A pixel counts for one colour at most: green needs red below 100, yellow needs red above
      // 200.
      if (qGreen(p) > 150 && qRed(p) < 100 && qBlue(p) < 100) ++a.curve;
      if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) < 80) ++a.cursor;
    }
  return a;
}

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_NEED_XVFB();
    UiResetModel();
    std::string err;
    ASSERT_EQ(InstallQtView(&err), 0) << err;
    // On another platform plugin the windows would not be on the X server, and the screenshots
    // would show nothing of them.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  }
  // gtest calls this after a skipped SetUp too, so the reset also runs when no view was installed
  // by this fixture.
  void TearDown() override { UiResetModel(); }
};

#ifdef QV_UI_DEMO
TEST_F(XvfbTest, DemoProgramWindowShowsItsGraph) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The environment is changed in the child only. Its _exit(127) is reached just when execl fails;
  // the parent then finds no graph and a non-zero status.
  if (pid == 0) {
    ::setenv("QV_UI_BACKEND", "qt", 1);
    ::unsetenv("QV_UI_SCRIPT");
    ::execl(QV_UI_DEMO, "ui_demo", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for its window: the screen gets the plot area of the demo's graph.
  QScreen* screen = QGuiApplication::primaryScreen();
  PlotArea area;
  QImage shot;
  // Tries up to 100 times, 100 ms apart, and stops early once the box, the curve and the cursors
  // are all there. Running out of tries is no failure here; the checks on the saved picture
  // decide.
  for (int i = 0; i < 100; ++i) {
    QTest::qWait(100);
    shot = screen->grabWindow(0).toImage();
    area = FindPlotArea(shot);
    if (area.box.width() > 200 && area.curve > 200 && area.cursor > 50) break;
  }
  const std::string png = OutDir() + "/ui_demo.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(png), "PNG"));
  ::kill(pid, SIGTERM);  // the demo ends its loop on SIGTERM
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A process killed by the signal would not count as exited, so the demo has to catch SIGTERM and
  // end with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The checks use the picture read back from disk, which also proves that the saved file can be
  // opened.
  QImage saved(QString::fromStdString(png));
  ASSERT_FALSE(saved.isNull());
  PlotArea check = FindPlotArea(saved);
  EXPECT_GT(check.box.width(), 300) << "no graph on the screenshot " << png;
  EXPECT_GT(check.box.height(), 150);
  EXPECT_GT(check.curve, 200) << "the graph area is empty";
  EXPECT_GT(check.cursor, 50) << "no cursors";
}
#endif

// These three do nothing; they have the signatures of the control, panel and menu slots of a
// callback table entry.
int Noop(int, int, int, void*, int, int) { return 0; }
int NoopPanel(int, int, void*, int, int) { return 0; }
void NoopMenu(int, int, void*, int) {}

TEST_F(XvfbTest, DemoPanelPrintsToAOnePagePdf) {
  const UiCallbackEntry table[] = {
      {"StartCallback", Noop, nullptr, nullptr},   {"StopCallback", Noop, nullptr, nullptr},
      {"TickCallback", Noop, nullptr, nullptr},    {"RateCallback", Noop, nullptr, nullptr},
      {"ScaleCallback", Noop, nullptr, nullptr},   {"GraphCallback", Noop, nullptr, nullptr},
      {"DemoPanelCallback", nullptr, NoopPanel, nullptr},
      {"SaveLogCallback", nullptr, nullptr, NoopMenu}, {"GridCallback", nullptr, nullptr, NoopMenu},
  };
  // The table goes in before the panel and the menu bar are loaded, so that the names are known by
  // then.
  RegisterCallbacks(table, sizeof table / sizeof table[0]);
  const std::string uir = std::string(QV_SOURCE_DIR) + "/resources/ui/demo.uir";
  const int panel = LoadPanel(0, uir.c_str(), DEMO);
  ASSERT_GT(panel, 0) << GetUILastErrorText();
  ASSERT_GT(LoadMenuBar(panel, uir.c_str(), DEMOBAR), 0) << GetUILastErrorText();
  std::vector<uint32_t> y(4096);
  // The remainder runs from 0 to 100, so samples lie between 1000 and 1900: i = 0 gives 1000, i =
  // 1 gives 1333, i = 3 gives 1090.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint32_t>(1000 + 900 * ((i * 37) % 101) / 100.0);
  ASSERT_GT(PlotWaveform(panel, DEMO_GRAPH, y.data(), 4096, VAL_UNSIGNED_INTEGER, 1.0, 0.0, 0.0, 0.001,
                         VAL_THIN_LINE, VAL_NO_POINT, VAL_SOLID, 1, VAL_GREEN),
            0);
  // At 0.001 per sample the curve ends at x = 4.095, so cursors at x = 1, 2 and 3 and y = 1500 lie
  // within it.
  for (int c = 1; c <= 3; ++c) SetGraphCursor(panel, DEMO_GRAPH, c, c, 1500);
  DisplayPanel(panel);
  QWidget* w = QtPanelWidget(panel);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  qttest::Poll(10);
  // The window on the X server, as the user sees it.
  const QImage shot = w->screen()->grabWindow(w->winId()).toImage();
  const std::string png = OutDir() + "/demo_panel.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(png), "PNG"));
  EXPECT_GT(FindPlotArea(shot).curve, 200);
  const std::string pdf = OutDir() + "/demo_panel.prt";
  // Removes the result of an earlier run, which could otherwise pass for the new print.
  QFile::remove(QString::fromStdString(pdf));
  ASSERT_EQ(PrintPanel(panel, pdf.c_str(), VAL_SCALE_TO_PAGE, VAL_FULL_PANEL, 0), 0);
  QFile f(QString::fromStdString(pdf));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const std::string bytes = f.readAll().toStdString();
  EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
  int pages = 0;
  // The search text is 11 characters long and also matches the page tree's "/Type /Pages", so the
  // character after it decides: an "s" is not counted. A match at the very end of the file has no
  // such character and counts as a page.
  for (size_t at = bytes.find("/Type /Page"); at != std::string::npos; at = bytes.find("/Type /Page", at + 1))
    if (at + 11 >= bytes.size() || bytes[at + 11] != 's') ++pages;
  EXPECT_EQ(pages, 1);
  // The demo's page is vectors: small, whatever the printer's resolution.
  EXPECT_LT(bytes.size(), 200u * 1024) << "a one-page demo print stays well under 1 MB";
}

}  // namespace
}  // namespace qv
