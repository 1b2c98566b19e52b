// Every panel of the scaler program's resource drawn by the Qt view on the
// offscreen platform: each one loads, shows and gives a bitmap with more
// than its background on it. With QV_TRV_SCREENS_DIR set, the bitmaps are
// kept there as <PANEL>.png for a look at the layout.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QSet>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "platform/rt/ui/ui_resource.h"
#include "qt_test_util.h"
#include "trv_resource_support.h"
#include "uir/trv_meas_uir.h"

namespace qv {
namespace {

using qttest::BackgroundShare;

std::string OutDir() { return qttest::ScreenshotDir("trv", "QV_TRV_SCREENS_DIR"); }

TEST(TrvScreens, EveryPanelIsDrawnWithItsControls) {
  UiResetModel();
  std::string err;
  ASSERT_EQ(InstallQtView(&err), 0) << err;
  UirFile file;
  ASSERT_EQ(ReadUirFile(trvres::UirPath(), &file, &err), 0) << err;
  ASSERT_EQ(trvres::RegisterStubs(file), 0);
  const std::string path = trvres::UirPath();
  std::map<int, int> handle;
  for (const UirPanel& up : file.panels) {
    const int res = up.panel.resource_id;
    if (trvres::ParentResource(res)) continue;
    handle[res] = LoadPanel(0, path.c_str(), res);
    ASSERT_GT(handle[res], 0) << up.panel.constant << ": " << GetUILastErrorText();
  }
  for (const trvres::ChildOf& c : trvres::Children()) {
    handle[c.child] = LoadPanel(handle[c.parent], path.c_str(), c.child);
    ASSERT_GT(handle[c.child], 0) << GetUILastErrorText();
  }
  // The module list is part of the information panel's look; the other
  // children are drawn on their own.
  DisplayPanel(handle[MODSEL]);
  ASSERT_GT(LoadMenuBar(handle[MAIN], path.c_str(), MEASBAR), 0) << GetUILastErrorText();
  const std::string dir = OutDir();
  for (const UirPanel& up : file.panels) {
    if (up.panel.resource_id == MODSEL) continue;  // drawn with its parent
    const int h = handle[up.panel.resource_id];
    ASSERT_EQ(DisplayPanel(h), 0) << up.panel.constant;
    qttest::Poll(10);
    int bitmap = 0;
    ASSERT_EQ(GetPanelDisplayBitmap(h, VAL_FULL_PANEL, 0, 0, -1, -1, &bitmap), 0) << up.panel.constant;
    const std::string png = dir + "/" + up.panel.constant + ".png";
    ASSERT_EQ(SaveBitmapToPNGFile(bitmap, png.c_str()), 0) << png;
    DiscardBitmap(bitmap);
    QImage img(QString::fromStdString(png));
    ASSERT_FALSE(img.isNull()) << png;
    EXPECT_EQ(img.width(), up.panel.width) << up.panel.constant;
    // More than the background: the controls' frames, fields and texts.
    EXPECT_LT(BackgroundShare(img), 0.97) << up.panel.constant << " looks blank: " << png;
    HidePanel(h);
  }
  UiResetModel();
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  qv::qttest::SetTestEnvironment("offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
