// Printing requests, panel bitmaps, screens, colours, the mouse and paths.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "platform/rt/ui/ui_view.h"

namespace qv {
namespace {

// Stands in for the real drawing code: it draws nothing, keeps a copy of the latest request and
// returns whatever result holds. A test can so check what reached the renderer and, by setting
// result to an error code, play a renderer that fails.
class FakeRenderer : public UiRenderer {
 public:
  int Print(const UiPrintRequest& r) override {
    last = r;
    return result;
  }
  int SaveBitmap(const UiBitmapInfo& b, const std::string& path, int type, int quality) override {
    bitmap = b;
    saved = path;
    saved_type = type;
    saved_quality = quality;
    return result;
  }
  int result = 0;
  UiPrintRequest last;
  UiBitmapInfo bitmap;
  std::string saved;
  // Both start at -1, so a test can tell that SaveBitmap has stored its arguments.
  int saved_type = -1, saved_quality = -1;
};

// Gives each test a freshly reset model holding one panel with its top at 100 and its left at 200.
// The mouse test computes its expected positions from these two numbers.
class System : public ::testing::Test {
 protected:
  void SetUp() override {
    UiResetModel();
    // The tests make failing calls on purpose and read the returned codes, so library errors must
    // not break into the run.
    DisableBreakOnLibraryErrors();
    panel_ = NewPanel(0, "P", 100, 200, 300, 400);
  }
  void TearDown() override {
    // The renderer is a local variable of the test body and is already destroyed here, so the
    // pointer to it is dropped before anything else runs.
    SetUiRenderer(nullptr);
    UiResetModel();
    EnableBreakOnLibraryErrors();
  }
  int panel_ = 0;
};

// With no renderer set, the call reports that nothing was printed, yet the request is still logged
// with its file name. Taking a bitmap works without a renderer; only saving it needs one.
TEST_F(System, PrintingWithoutARendererIsNotDone) {
  int st = PrintPanel(panel_, "/tmp/x.prt", VAL_SCALE_TO_PAGE, VAL_VISIBLE_AREA, 1);
  EXPECT_EQ(st, UIE_NOT_DONE);
  EXPECT_NE(st & 0x400, 0);
  ASSERT_EQ(UiPrintLog().size(), 1u);
  EXPECT_EQ(UiPrintLog()[0].file, "/tmp/x.prt");
  int bmp = 0;
  ASSERT_EQ(GetPanelDisplayBitmap(panel_, VAL_FULL_PANEL, 0, 0, -1, -1, &bmp), 0);
  EXPECT_GT(bmp, 0);
  EXPECT_EQ(SaveBitmapToPNGFile(bmp, "/tmp/x.png"), UIE_NOT_DONE);
  EXPECT_EQ(DiscardBitmap(bmp), 0);
  // The first discard ends the handle, so a second one is refused as an unknown bitmap.
  EXPECT_EQ(DiscardBitmap(bmp), UIE_BAD_BITMAP);
}

TEST_F(System, ARendererGetsTheRequestWithTheAttributes) {
  FakeRenderer r;
  SetUiRenderer(&r);
  int c = NewCtrl(panel_, CTRL_GRAPH, "g", 0, 0);
  // Set before the print call, because the request carries the attributes along with it.
  SetPrintAttribute(ATTR_ORIENTATION, VAL_LANDSCAPE);
  EXPECT_EQ(PrintCtrl(panel_, c, "", VAL_FULL_SCALE, 0), 0);
  EXPECT_EQ(r.last.control, c);
  EXPECT_TRUE(r.last.file.empty());  // the printer
  EXPECT_EQ(r.last.attributes.at(ATTR_ORIENTATION), VAL_LANDSCAPE);
  r.result = UIE_IO;
  // The renderer's own error code comes back to the caller unchanged.
  EXPECT_EQ(PrintPanel(panel_, "/tmp/y.prt", VAL_FULL_SCALE, VAL_FULL_PANEL, 0), UIE_IO);
  int bmp = 0;
  GetCtrlDisplayBitmap(panel_, c, 1, &bmp);
  r.result = 0;
  EXPECT_EQ(SaveBitmapToJPEGFile(bmp, "/tmp/g.jpg", 80), 0);
  EXPECT_EQ(r.saved_type, VAL_BITMAP_JPEG);
  EXPECT_EQ(r.saved_quality, 80);
  EXPECT_EQ(r.bitmap.control, c);
  EXPECT_TRUE(r.bitmap.include_label);
  // The renderer would answer 0 from here on, so these three refusals come from the checks on the
  // arguments: a quality above 100, a handle that was not given out and an unknown scaling.
  EXPECT_EQ(SaveBitmapToJPEGFile(bmp, "/tmp/g.jpg", 101), UIE_BAD_VALUE);
  EXPECT_EQ(SaveBitmapToTIFFFile(bmp + 1000, "/tmp/g.tif"), UIE_BAD_BITMAP);
  EXPECT_EQ(PrintPanel(panel_, "", 7, VAL_FULL_PANEL, 0), UIE_BAD_ARGUMENT);
}

TEST_F(System, PrintAttributesAreValidated) {
  int v = 0;
  // The whole paper reads back as the validated size, and follows the orientation.
  SetPrintAttribute(ATTR_ORIENTATION, VAL_PORTRAIT);
  EXPECT_EQ(SetPrintAttribute(ATTR_PRINT_AREA_WIDTH, -1), 0);
  GetPrintAttribute(ATTR_PRINT_AREA_WIDTH, &v);
  // The -1 is replaced by a real size when it is set, here 3200. After the change to landscape it
  // is set again and gives 4592.
  EXPECT_EQ(v, 200 * 16);
  SetPrintAttribute(ATTR_ORIENTATION, VAL_LANDSCAPE);
  SetPrintAttribute(ATTR_PRINT_AREA_WIDTH, -1);
  GetPrintAttribute(ATTR_PRINT_AREA_WIDTH, &v);
  EXPECT_EQ(v, 287 * 16);
  EXPECT_EQ(SetPrintAttribute(ATTR_PRINT_AREA_HEIGHT, 0), 0);  // keep proportions
  GetPrintAttribute(ATTR_PRINT_AREA_HEIGHT, &v);
  // Unlike -1, a 0 is stored as it is.
  EXPECT_EQ(v, 0);
  struct Case {
    // The table separates a bad value from a bad attribute: ATTR_TITLE is refused as an attribute
    // when given an integer. Special values belong to their attribute, so -1 is fine for the
    // resolution while -2 is refused for the offset.
    int attribute, value, result;
  } cases[] = {{ATTR_ORIENTATION, 3, UIE_BAD_VALUE}, {ATTR_XRESOLUTION, -1, 0}, {ATTR_XRESOLUTION, 10, UIE_BAD_VALUE},
               {ATTR_XOFFSET, -2, UIE_BAD_VALUE},    {ATTR_DUPLEX, 1, 0},        {ATTR_COLOR_MODE, 5, UIE_BAD_VALUE},
               {ATTR_EJECT_AFTER, 2, UIE_BAD_VALUE}, {ATTR_TITLE, 1, UIE_BAD_ATTRIBUTE}};
  for (const Case& c : cases) EXPECT_EQ(SetPrintAttribute(c.attribute, c.value), c.result) << c.attribute;
}

TEST_F(System, MonitorsScreensAndMouse) {
  int h = 0, w = 0, n = 0, mon = 0, left = -1;
  // The height comes first, then the width.
  GetScreenSize(&h, &w);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  GetSystemAttribute(ATTR_NUM_MONITORS, &n);
  EXPECT_EQ(n, 1);
  GetMonitorFromIndex(0, &mon);
  GetMonitorAttribute(mon, ATTR_LEFT, &left);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(GetMonitorFromIndex(1, &mon), UIE_INDEX_OUT_OF_RANGE);
  GetMonitorFromPanel(panel_, &mon);
  // Monitor handles count from 1 while indexes count from 0, so index 0 is monitor 1.
  EXPECT_EQ(mon, 1);
  int c = NewCtrl(panel_, CTRL_NUMERIC, "n", 30, 40);
  UserMouseState(260, 150, true, false, VAL_SHIFT_MODIFIER);
  int x = 0, y = 0, l = 0, r = 1, mods = 0;
  // A control of 0 asks for positions relative to the panel: 260 - 200 = 60 across and 150 - 100 =
  // 50 down. The right button variable starts at 1 so that the 0 proves it was written.
  GetRelativeMouseState(panel_, 0, &x, &y, &l, &r, &mods);
  EXPECT_EQ(x, 60);
  EXPECT_EQ(y, 50);
  EXPECT_EQ(l, 1);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mods, VAL_SHIFT_MODIFIER);
  // The control sits at top 30 and left 40 in the panel, so 60 - 40 = 20 and 50 - 30 = 20. Outputs
  // the caller does not want may be null.
  GetRelativeMouseState(panel_, c, &x, &y, nullptr, nullptr, nullptr);
  EXPECT_EQ(x, 20);
  EXPECT_EQ(y, 20);
  int cursor = 0;
  SetMouseCursor(VAL_BUSY_CURSOR);
  GetMouseCursor(&cursor);
  EXPECT_EQ(cursor, 17);
  SetMouseCursor(-1);
  GetMouseCursor(&cursor);
  EXPECT_EQ(cursor, -1);
  SetSystemAttribute(1420, 0);
  int a = 5;
  GetSystemAttribute(1420, &a);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(SetSystemAttribute(ATTR_NUM_MONITORS, 3), UIE_BAD_ATTRIBUTE);
}

TEST(SystemColours, PaletteAndSystemColours) {
  // The position in the table is the colour number, and the values are in 0x00RRGGBB form, so
  // number 1 is dark blue. Numbers outside 0 to 15 give -1, which is no colour.
  const int want[16] = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
                        0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(DOSColorToRGB(i), want[i]) << i;
  EXPECT_EQ(DOSColorToRGB(16), -1);
  EXPECT_EQ(DOSColorToRGB(-1), -1);
  // Windows form: swapping the bytes gives the run-time's 0x00RRGGBB.
  int bk = GetSysColor(COLOR_INFOBK);
  // Exchanges the lowest and third bytes and keeps the middle one: 0xE1FFFF becomes 0xFFFFE1.
  int rgb = ((bk & 0xFF) << 16) | (bk & 0xFF00) | ((bk >> 16) & 0xFF);
  EXPECT_EQ(rgb, 0xFFFFE1);
  EXPECT_EQ(GetSysColor(COLOR_INFOTEXT), 0);
}

TEST(Paths, SplitMakeAndProject) {
  struct Split {
    const char* path;
    const char* dir;
    const char* file;
  } cases[] = {{"/data/run/a.sdt", "/data/run/", "a.sdt"}, {"a.sdt", "", "a.sdt"}, {"/data/", "/data/", ""},
               {"/", "/", ""},                             {"", "", ""},           {"rel/Dir/B.SET", "rel/Dir/", "B.SET"}};
  for (const Split& c : cases) {
    // The drive starts as "x", so an empty result shows that it was overwritten.
    char drive[4] = "x", dir[64], file[64];
    EXPECT_EQ(SplitPath(c.path, drive, sizeof drive, dir, sizeof dir, file, sizeof file), 0);
    EXPECT_STREQ(drive, "");
    // Everything up to and including the last slash is the directory, so directory and file put
    // together give the path again.
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(file, c.file) << c.path;
  }
  char small[4];
  // The directory part needs more than four bytes. Parts passed as null with size 0 are skipped.
  EXPECT_EQ(SplitPath("/long/dir/x", nullptr, 0, small, sizeof small, nullptr, 0), UIE_BUFFER_TOO_SMALL);
  char out[64];
  EXPECT_EQ(MakePathname("/data", "a.sdt", out, sizeof out), 0);
  EXPECT_STREQ(out, "/data/a.sdt");
  EXPECT_EQ(MakePathname("/data/", "a.sdt", out, sizeof out), 0);
  EXPECT_STREQ(out, "/data/a.sdt");
  // An empty directory adds no slash, which would otherwise turn a relative name into one at the
  // root.
  EXPECT_EQ(MakePathname("", "a.sdt", out, sizeof out), 0);
  EXPECT_STREQ(out, "a.sdt");
  EXPECT_EQ(MakePathname("/data/far/away", "file", small, sizeof small), UIE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(small, "");  // a cut path would name another file
  char dir[PATH_MAX];
  ASSERT_EQ(GetProjectDir(dir, sizeof dir), 0);
  EXPECT_EQ(std::string(dir), std::string(QV_BINARY_DIR) + "/bin");
  ASSERT_EQ(GetFullPathFromProject("trv_err.dat", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(QV_BINARY_DIR) + "/bin/trv_err.dat");
  // A path that is already absolute is returned as it is, not joined to the project directory.
  EXPECT_EQ(GetFullPathFromProject("/etc/x", out, sizeof out), 0);
  EXPECT_STREQ(out, "/etc/x");
  EXPECT_EQ(GetDir(dir, sizeof dir), 0);
  // The working directory depends on where the test is started, so only its being absolute is
  // checked.
  EXPECT_EQ(dir[0], '/');
}

}  // namespace
}  // namespace qv
