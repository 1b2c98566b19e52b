// How panels and controls look in the Qt view: dimmed controls are greyed
// whole, and child panels are drawn with their title bar and a frame.
#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <string>

#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "qt_test_util.h"

namespace qv {
namespace {

class QtLookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiResetModel();
    ASSERT_TRUE(dir.isValid());
    std::string err;
    ASSERT_EQ(InstallQtView(&err), 0) << err;
  }
  void TearDown() override { UiResetModel(); }
  // The panel (control 0) or a control with its label, as drawn.
  QImage Grab(int panel, int control) {
    int bitmap = 0;
    if (control) EXPECT_EQ(GetCtrlDisplayBitmap(panel, control, 1, &bitmap), 0);
    else EXPECT_EQ(GetPanelDisplayBitmap(panel, VAL_FULL_PANEL, 0, 0, -1, -1, &bitmap), 0);
    const std::string png = dir.filePath("grab.png").toStdString();
    EXPECT_EQ(SaveBitmapToPNGFile(bitmap, png.c_str()), 0);
    DiscardBitmap(bitmap);
    return QImage(QString::fromStdString(png));
  }
  QTemporaryDir dir;
};

int Darkest(const QImage& img) {
  int d = 255;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) d = std::min(d, qGray(img.pixel(x, y)));
  return d;
}

// A dimmed numeric control shows its number and its label in grey, not in
// the black of an operable one.
TEST_F(QtLookTest, DimmedNumericShowsItsNumberAndLabelGreyed) {
  const int p = NewPanel(0, "Look", 40, 40, 120, 240);
  SetPanelAttribute(p, ATTR_BACKCOLOR, VAL_WHITE);
  const int n = NewCtrl(p, CTRL_NUMERIC, "Level", 40, 20);
  SetCtrlAttribute(p, n, ATTR_WIDTH, 140);
  SetCtrlAttribute(p, n, ATTR_HEIGHT, 22);
  SetCtrlAttribute(p, n, ATTR_MAX_VALUE, 100000);
  SetCtrlVal(p, n, 88888);
  DisplayPanel(p);
  qttest::Poll();
  EXPECT_LT(Darkest(Grab(p, n)), 60) << "an operable control is written in black";
  SetCtrlAttribute(p, n, ATTR_DIMMED, 1);
  qttest::Poll();
  EXPECT_GT(Darkest(Grab(p, n)), 90) << "a dimmed control has no black text";
}

// A child panel is drawn inside its parent with a title bar above its
// client area and a frame around both; without its title bar only the frame.
TEST_F(QtLookTest, ChildPanelHasItsTitleBarAndFrame) {
  const int parent = NewPanel(0, "Parent", 40, 40, 300, 400);
  SetPanelAttribute(parent, ATTR_BACKCOLOR, VAL_WHITE);
  const int child = NewPanel(parent, "Child settings", 60, 40, 120, 200);
  SetPanelAttribute(child, ATTR_BACKCOLOR, VAL_WHITE);
  DisplayPanel(parent);
  DisplayPanel(child);
  qttest::Poll(10);
  auto white = [](QRgb c) { return qRed(c) > 245 && qGreen(c) > 245 && qBlue(c) > 245; };
  QImage img = Grab(parent, 0);
  ASSERT_EQ(img.width(), 400);
  // The bar: the 20 pixels above the client area, across its width, in the
  // bar's colour (a row above the letters of the title).
  int bar = 0;
  for (int x = 45; x < 235; ++x) bar += qGray(img.pixel(x, 41)) < 160;
  EXPECT_GT(bar, 120) << "a title bar above the child's client area";
  int text = 0;
  for (int y = 42; y < 58; ++y)
    for (int x = 42; x < 140; ++x) text += qGray(img.pixel(x, y)) > 190;
  EXPECT_GT(text, 20) << "the title written on the bar";
  // The frame's edge left of, right of and below the client area (two
  // pixels thick): it shows on the parent's white.
  EXPECT_FALSE(white(img.pixel(38, 120)));
  EXPECT_FALSE(white(img.pixel(241, 120)));
  EXPECT_FALSE(white(img.pixel(140, 181)));
  EXPECT_TRUE(white(img.pixel(140, 120))) << "the child's own client area";
  // Switched off, the bar is gone; the frame stays.
  SetPanelAttribute(child, ATTR_TITLEBAR_VISIBLE, 0);
  qttest::Poll(10);
  img = Grab(parent, 0);
  EXPECT_TRUE(white(img.pixel(140, 41)));
  EXPECT_FALSE(white(img.pixel(38, 120)));
}

}  // namespace
}  // namespace qv
