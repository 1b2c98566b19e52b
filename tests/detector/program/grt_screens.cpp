// The detector-control program's panels drawn by the Qt view and filled by
// the program itself (the information panel for two simulated modules, the
// load and save panels showing a setup file): each gives a bitmap with more
// than its background. The bitmaps are kept in build/test-output/grt (or in
// QV_GRT_SCREENS_DIR) for a look; QV_GRT_SCREENS_PLATFORM picks the Qt
// platform (offscreen by default, "xcb" under an X server).
#include <gtest/gtest.h>

// clang-format off
// The program's headers before Qt's, whose keyword macros ("slots") they
// would meet otherwise.
#include "tests/detector/program/grt_prog_util.h"

#include <QDir>
#include <QImage>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "detector/program/grt_adjust.h"
#include "detector/program/grt_files.h"
#include "detector/program/grt_info.h"
#include "detector/program/grt_io.h"
#include "detector/program/grt_main.h"
#include "detector/program/grt_opt.h"
#include "detector/program/grt_panel.h"
#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "qt_test_util.h"
#include "uir/grt_meas_uir.h"

namespace qv {
namespace {

using qttest::BackgroundShare;

std::string OutDir() { return qttest::ScreenshotDir("grt", "QV_GRT_SCREENS_DIR"); }

void Shoot(int panel, const char* name, int width) {
  ASSERT_EQ(DisplayPanel(panel), 0) << name;
  qttest::Poll(10);
  int bitmap = 0;
  ASSERT_EQ(GetPanelDisplayBitmap(panel, VAL_FULL_PANEL, 0, 0, -1, -1, &bitmap), 0) << name;
  const std::string png = OutDir() + "/" + name + ".png";
  ASSERT_EQ(SaveBitmapToPNGFile(bitmap, png.c_str()), 0) << png;
  DiscardBitmap(bitmap);
  QImage img(QString::fromStdString(png));
  ASSERT_FALSE(img.isNull()) << png;
  EXPECT_EQ(img.width(), width) << name;
  EXPECT_LT(BackgroundShare(img), 0.97) << name << " looks blank: " << png;
}

class GrtScreens : public grtprog::ProgFixture {};

TEST_F(GrtScreens, PanelsFilledByTheProgram) {
  UiResetModel();
  std::string err;
  ASSERT_EQ(InstallQtView(&err), 0) << err;
  g_grt.program_dir = QV_BINARY_DIR "/bin/";
  ASSERT_EQ(InitSim({0, 2}), 0);
  g_grt.grt_ini_file = (dir_ / "grt100.ini");
  const std::string path = grt_uir_path();
  const int info = LoadPanel55(0, path.c_str(), INFO);
  ASSERT_GT(info, 0);
  const int list = LoadPanel55(info, path.c_str(), MODLIST);
  ASSERT_GT(list, 0);
  g_grt.info_panel = info;
  g_grt.meas_panel[2] = list;
  SetCtrlVal(info, INFO_VERSION, kGrtVersionText);
  init_grt_info(1, 0, 100);
  SetCtrlAttribute(info, INFO_EXIT, ATTR_VISIBLE, 1);
  SetCtrlAttribute(info, INFO_OK, ATTR_LEFT, 330);
  DisplayPanel(list);
  Shoot(info, "INFO", 600);
  HidePanel(info);

  const char* values[kGrtHeaderValues] = {};
  values[1] = "3";
  values[5] = "A. Scientist";
  values[6] = "Detector Lab";
  values[7] = "Cooled detectors, gain 60 %";
  values[8] = "second contents line";
  const std::string set = dir_ / "run.set";
  ASSERT_EQ(save(set, values), 0);
  const int load = LoadPanel55(0, path.c_str(), LOAD);
  ASSERT_GT(load, 0);
  int valid = 0;
  SetCtrlVal(load, LOAD_NAME, "run.set");
  SetCtrlVal(load, LOAD_DIR, dir_.path() + "/");
  get_file_info(0, set, load, &valid);
  EXPECT_EQ(valid, 1);
  Shoot(load, "LOAD", 720);
  HidePanel(load);
  const int savep = LoadPanel55(0, path.c_str(), SAVE);
  ASSERT_GT(savep, 0);
  SetCtrlVal(savep, SAVE_NAME, "run.set");
  SetCtrlVal(savep, SAVE_DIR, dir_.path() + "/");
  get_file_info(1, set, savep, &valid);
  Shoot(savep, "SAVE", 720);
  g_grt.info_panel = 0;
  g_grt.meas_panel[2] = 0;
  UiResetModel();
}

// The main panel for two modules with outputs on and a connector-1 warning,
// the exit dialog, the adjust, option and note panels.
TEST_F(GrtScreens, MainPanelAndItsDialogs) {
  UiResetModel();
  std::string err;
  ASSERT_EQ(InstallQtView(&err), 0) << err;
  g_grt.program_dir = QV_BINARY_DIR "/bin/";
  g_grt.pdata_dir = dir_.path() + "/";
  ASSERT_EQ(InitSim({0, 1}, "C1_P5V = 1\nC1_GAIN_HV = 40\nC3_COOLING = 1\nC3_COOLVOLT = 2.5\n"), 0);
  for (int m = 0; m < kGrtMods; ++m) {
    GRT_get_module_info(static_cast<int16_t>(m), &g_grt.mod_info[static_cast<size_t>(m)]);
    get_grt_module_type_txt(m);
  }
  g_grt.setup_name = "auto.set";
  grt_register_callbacks();
  ASSERT_EQ(open_meas_panel(), 0);
  const int p = g_grt.meas_panel[0];
  SetCtrlAttribute(p, MAIN_TIMER, ATTR_ENABLED, 0);
  g_grt.out_enabled[0] = 1;
  set_module_controls(0);
  SetCtrlAttribute(p, MAIN_WARN1, ATTR_VISIBLE, 1);
  SetCtrlVal(p, MAIN_OVL1, 1);
  SetCtrlAttribute(p, MAIN_RESET1, ATTR_VISIBLE, 1);
  Shoot(p, "MAIN", 720);
  const std::string path = grt_uir_path();
  const int exitp = LoadPanel55(0, path.c_str(), EXIT);
  ASSERT_GT(exitp, 0);
  Shoot(exitp, "EXIT", 380);
  DiscardPanel(exitp);
  g_grt.qv_production = 1;
  InitAparCallback(0, 0, nullptr, p);
  ASSERT_GT(g_grt.adjust_panel, 0);
  SetCtrlAttribute(g_grt.adjust_panel, ADJUST_PASSWORD, ATTR_VISIBLE, 1);
  SetCtrlVal(g_grt.adjust_panel, ADJUST_PASSWORD, "1234");
  Shoot(g_grt.adjust_panel, "ADJUST", 420);
  const int opt = LoadPanel55(0, path.c_str(), OPT);
  ASSERT_GT(opt, 0);
  NewPathCtrl(opt, OPT_DATA_DIR, 4, 1);
  SetCtrlVal(opt, OPT_DATA_DIR, g_grt.pdata_dir.c_str());
  Shoot(opt, "OPT", 520);
  const int note = LoadPanel55(0, path.c_str(), NOTE);
  ASSERT_GT(note, 0);
  Shoot(note, "NOTE", 260);
  g_grt.meas_panel[0] = 0;
  g_grt.adjust_panel = 0;
  UiResetModel();
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  const char* platform = std::getenv("QV_GRT_SCREENS_PLATFORM");
  qv::qttest::SetTestEnvironment(platform && *platform ? platform : "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
