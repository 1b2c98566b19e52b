// The scaler program's main window on a small screen (a private Xvfb of
// 1024 x 600): the window takes its small layout (640 x 460, contents
// scaled) and its texts shrink with the controls, so that no label covers
// another and no text is cut. The screenshots are kept in
// build/test-output/trv for a look.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QStyle>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/rt/qt/qt_graph.h"
#include "platform/rt/qt/qt_internal.h"
#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "platform/rt/ui/ui_resource.h"
#include "qt_test_util.h"
#include "trv_resource_support.h"
#include "uir/trv_meas_uir.h"

namespace qv::qttest {
extern std::string g_xvfb_display;
extern std::string g_xvfb_why;
}  // namespace qv::qttest

namespace qv {
namespace {

using qtimpl::CtrlWidgets;
using qtimpl::GraphView;
using qtimpl::PanelWin;

std::string OutDir() { return qttest::ScreenshotDir("trv"); }

// A skip or a failed assertion in SetUp keeps the test body from running, so the tests can rely on
// a live Qt view on the X server.
class TrvSmallScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qttest::g_xvfb_display.empty()) GTEST_SKIP() << qttest::g_xvfb_why;
    UiResetModel();
    std::string err;
    ASSERT_EQ(InstallQtView(&err), 0) << err;
    // Screen grabs need a real X screen; on another Qt platform the tests would examine something
    // else.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  }
  void TearDown() override { UiResetModel(); }
};

// What the user reads of a widget: its text fits its rectangle.
struct Cut {
  // `what` names the control and the text; `need` and `have` are pixels, of width or of height as
  // `what` says.
  std::string what;
  int need = 0, have = 0;
};

// Width and height are checked separately, so one text can add two entries. One pixel of height is
// forgiven: with an ascent of 11 and a descent of 3 the text needs 13, and a widget 13 high
// passes.
void CheckText(const std::string& what, const QFont& font, const QString& text, int width, int height,
               std::vector<Cut>* cut) {
  if (text.isEmpty()) return;
  const QFontMetrics fm(font);
  const int need_w = fm.horizontalAdvance(text), need_h = fm.ascent() + fm.descent() - 1;
  if (need_w > width) cut->push_back({what + " \"" + text.toStdString() + "\" (width)", need_w, width});
  if (need_h > height) cut->push_back({what + " \"" + text.toStdString() + "\" (height)", need_h, height});
}

// Lays the window out small, then walks its live widgets and measures each visible text with the
// font the widget really uses. Misfits are collected first and reported together, so one run lists
// them all.
TEST_F(TrvSmallScreen, MainWindowTextsScaleWithTheContents) {
  UirFile file;
  std::string err;
  ASSERT_EQ(ReadUirFile(trvres::UirPath(), &file, &err), 0) << err;
  ASSERT_EQ(trvres::RegisterStubs(file), 0);
  const std::string path = trvres::UirPath();
  const int p = LoadPanel(0, path.c_str(), MAIN);
  ASSERT_GT(p, 0) << GetUILastErrorText();
  ASSERT_GT(LoadMenuBar(p, path.c_str(), MEASBAR), 0);
  int sh = 0, sw = 0;
  // Height comes before width here, as in the SetPanelSize calls below.
  GetScreenSize(&sh, &sw);
  ASSERT_EQ(sw, 1024);
  ASSERT_EQ(sh, 600);
  // The main window's small layout, as the program makes it on such a screen.
  SetPanelSize(p, 450, 630);
  // With scaling off, the next resize from 450 x 630 to 460 x 640 adds ten pixels each way without
  // touching the size of the controls. Scaling is switched on again afterwards for later resizes.
  SetPanelAttribute(p, ATTR_SCALE_CONTENTS_ON_RESIZE, 0);
  SetPanelSize(p, 460, 640);
  SetPanelAttribute(p, ATTR_SCALE_CONTENTS_ON_RESIZE, 1);
  SetPanelPos(p, 30, VAL_AUTO_CENTER);
  // A graph with its title and the time axis of a curve.
  SetCtrlAttribute(p, MAIN_GRAPH, ATTR_LABEL_TEXT, "TRV-400 module 1");
  SetAxisScalingMode(p, MAIN_GRAPH, VAL_XAXIS, VAL_MANUAL, 0.0, 0.2555);
  SetAxisScalingMode(p, MAIN_GRAPH, VAL_LEFT_YAXIS, VAL_MANUAL, 0.0, 65535.0);
  ASSERT_EQ(DisplayPanel(p), 0);
  qttest::Poll(20);
  PanelWin* pw = qtimpl::LivePanel(p);
  ASSERT_NE(pw, nullptr);
  ASSERT_TRUE(pw->isVisible());
  // The X server needs time to map and paint the window; the polls then handle what arrived
  // meanwhile, before the grab.
  QTest::qWait(300);
  qttest::Poll(5);
  QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(QString::fromStdString(OutDir() + "/trv_main_small_layout.png"));

  std::vector<Cut> cut;
  struct Named {
    std::string name;
    QRect rect;
  };
  // Rectangles of the visible labels, kept for the overlap check after the loop.
  std::vector<Named> labels;
  for (auto& [id, cw] : pw->ctrls()) {
    const UiControl* c = UiFindCtrl(p, id);
    // Hidden controls may share a place with visible ones, so they are left out of both checks.
    if (!c || !c->visible) continue;
    const std::string name = c->constant.empty() ? std::to_string(id) : c->constant;
    if (cw.label && cw.label->isVisible() && !cw.label->text().isEmpty()) {
      QString text = cw.label->text();
      // An ampersand marks the shortcut letter and is not drawn, so it must not count towards the
      // width.
      text.remove('&');
      CheckText(name + " label", cw.label->font(), text, cw.label->width(), cw.label->height(), &cut);
      labels.push_back({name, cw.label->geometry()});
    }
    if (!cw.w || !cw.w->isVisible()) continue;
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(cw.w.data())) {
      // The value is drawn by the line edit inside the spin box, so that inner field is measured,
      // less two pixels of width.
      if (QLineEdit* le = spin->findChild<QLineEdit*>())
        CheckText(name + " value", le->font(), le->text(), le->width() - 2, le->height(), &cut);
    } else if (auto* combo = qobject_cast<QComboBox*>(cw.w.data())) {
      // 18 pixels of the width are kept free for the drop-down arrow.
      if (!combo->isEditable())
        CheckText(name + " item", combo->font(), combo->currentText(), combo->width() - 18, combo->height(), &cut);
    } else if (auto* box = qobject_cast<QCheckBox*>(cw.w.data())) {
      QString text = box->text();
      text.remove('&');
      // The text starts after the indicator and its spacing: a box 100 wide with 13 and 6 for
      // these leaves 81 pixels for it.
      const int mark = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                       box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
      CheckText(name + " check box", box->font(), text, box->width() - mark, box->height(), &cut);
    } else if (auto* button = qobject_cast<QPushButton*>(cw.w.data())) {
      QString text = button->text();
      text.remove('&');
      CheckText(name + " button", button->font(), text, button->width() - 4, button->height(), &cut);
    } else if (auto* text = qobject_cast<QLabel*>(cw.w.data())) {
      CheckText(name + " text", text->font(), text->text(), text->width(), text->height(), &cut);
    }
    if (cw.graph) {
      // Every tick label of both axes lies inside the graph.
      GraphView* g = cw.graph;
      for (QCPAxis* axis : {g->xAxis, g->yAxis}) {
        const QFontMetrics fm(axis->tickLabelFont());
        const QVector<double> ticks = axis->tickVector();
        const QVector<QString> texts = axis->tickVectorLabels();
        // Both lengths bound the loop, since positions and texts come in separate vectors.
        for (int i = 0; i < ticks.size() && i < texts.size(); ++i) {
          const double at = axis->coordToPixel(ticks[i]);
          const int half = fm.horizontalAdvance(texts[i]) / 2;
          // An x label is centred on its tick, so half its width must fit on each side: 40 pixels
          // of text at position 15 would start at -5 and be reported.
          if (axis == g->xAxis && (at - half < 0 || at + half > g->width()))
            cut.push_back({name + " x tick \"" + texts[i].toStdString() + "\"", static_cast<int>(at) + half, g->width()});
          // The y labels stand left of the plot area, so the margin up to its left edge is all the
          // room they have.
          if (axis == g->yAxis && fm.horizontalAdvance(texts[i]) > g->axisRect()->left())
            cut.push_back({name + " y tick \"" + texts[i].toStdString() + "\"", fm.horizontalAdvance(texts[i]),
                           g->axisRect()->left()});
        }
      }
    }
  }
  for (const Cut& c : cut) ADD_FAILURE() << c.what << " needs " << c.need << " px, has " << c.have;
  // Guards the pair check below, which would pass without comparing anything if no labels had been
  // found.
  EXPECT_GT(labels.size(), 10u);
  // Starting `j` after `i` compares each pair once and no label with itself. Labels that merely
  // touch share no pixel and pass.
  for (size_t i = 0; i < labels.size(); ++i)
    for (size_t j = i + 1; j < labels.size(); ++j)
      EXPECT_FALSE(labels[i].rect.intersects(labels[j].rect))
          << labels[i].name << " and " << labels[j].name << " overlap";
}

// The program itself on the small screen, for the eye: its main window in
// the small layout with its graph.
TEST_F(TrvSmallScreen, ProgramShowsItsSmallLayout) {
  if (::access(QV_TRV_PROGRAM, X_OK) != 0) GTEST_SKIP() << QV_TRV_PROGRAM << " is not built";
  // Working folder, data directory and registry of the child. It is removed when the test returns,
  // by which time the child has been reaped.
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The environment is changed only after the fork, so the test process keeps its own. The child
  // leaves by exec or `_exit`, so it never runs the exit handlers or the remaining tests of the
  // parent.
  if (pid == 0) {
    ::setenv("QV_UI_BACKEND", "qt", 1);
    ::unsetenv("QV_UI_SCRIPT");
    ::unsetenv("QV_FAKE_BUS");
    ::setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    ::setenv("QV_REGISTRY_DIR", data.filePath("registry").toUtf8().constData(), 1);
    if (::chdir(data.path().toUtf8().constData()) != 0) ::_exit(126);
    // The option letter and the path form a single argument, without a space between them.
    const std::string setup = std::string("-l") + QV_TRV_DEMO_SETUP;
    ::execl(QV_TRV_PROGRAM, "trv", "-s40", "-m1", "-info", setup.c_str(), "-start", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the graph's plot area (black) shows with the curve in it.
  QImage img;
  qttest::Shot s;
  // At most 150 grabs 100 ms apart, about 15 seconds plus the time for the grabs. On a timeout the
  // last image is still saved and fails the checks at the end.
  for (int i = 0; i < 150; ++i) {
    QTest::qWait(100);
    img = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    s = qttest::Examine(img);
    if (s.black.width() > 250 && s.curve > 50) {
      // Half a second lets painting finish. Image and figures are then both taken anew, so the
      // saved picture is the one that was judged.
      QTest::qWait(500);
      img = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      s = qttest::Examine(img);
      break;
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    // With WNOHANG the call returns 0 while the child runs and its pid once it has ended. After
    // 100 tries, about 5 seconds, SIGKILL and a blocking wait follow, so no process is left
    // behind.
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) QTest::qWait(50);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string png = OutDir() + "/trv_main_small.png";
  // Saved before the graph is judged, and only an expectation, so a failing run still leaves its
  // picture and reports the other results.
  EXPECT_TRUE(img.save(QString::fromStdString(png), "PNG")) << png;
  EXPECT_GT(s.black.width(), 250) << "no graph on the screen";
  // `right()` is the last column inside the rectangle, so 1023 is the largest value that fits the
  // screen.
  EXPECT_LT(s.black.right(), 1024);
}

}  // namespace
}  // namespace qv
