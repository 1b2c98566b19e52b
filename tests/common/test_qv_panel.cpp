// Panel geometry and its fitting onto the desktop, the desktop extent,
// settings blocks, print attributes, controls, visible-panel pictures, panel
// pictures in files, titles, texts and numbers, LabVIEW strings and file
// scrambling.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/ident_testutil.h"
#include "common/qv_apps.h"
#include "common/qv_panel.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#if QV_TEST_QT
#include "platform/rt/qt/qt_view.h"
#endif

#if QV_TEST_QT
// The Qt renderer (used for the panel pictures) and the libraries under it
// keep some allocations until the process ends; they are theirs, not ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads the result as one text with a pattern per line. The adjacent literals are
  // joined by the language, so an entry without its closing \n would merge with the following one
  // and match neither library.
  return "leak:libQt6Core.so\nleak:libQt6Gui.so\nleak:libQt6Widgets.so\n"
         "leak:libQt6PrintSupport.so\nleak:libQt6DBus.so\nleak:libqoffscreen.so\n"
         "leak:libfontconfig.so\nleak:libfreetype.so\nleak:libglib-2.0.so\n"
         "leak:libdbus-1.so\nleak:libQCustomPlotQt6.so\n";
}
// Stops LeakSanitizer from printing its table of matched suppressions at exit, which would
// otherwise follow the test results.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

using namespace qv;

// Default key of the geometry helpers below. The Ext functions append their suffix to this text
// directly, without a separator: "Usb" gives PanelAttrUsb, "2" gives PanelAttr2.
const char kPanelKey[] = "Software\\QV\\GRT\\PanelAttr";

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers check
// the size before they index into the result.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Tests by opening for reading, so a file that is there but cannot be read counts as absent.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Fixture for the tests that need panels, a desktop and stored values. It gives them one primary
// monitor of 1280 x 800 to start from, and the limits in the expected values follow from that size
// unless a test calls SetMonitors again. After the first value, a monitor reads top, left, width,
// height, primary.
class PanelTest : public qv_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SetMonitors({{1, 0, 0, 1280, 800, true}});
  }
  // The monitor list and hardware are process-wide, so both are put back here; a test that leaves
  // hardware at 1 would otherwise change the panel titles seen by the next one. The base class is
  // torn down last, in reverse order of SetUp.
  void TearDown() override {
    SetMonitors({});
    hardware = 0;
    StoreTest::TearDown();
  }
  // Does nothing in a build without the headless UI, which is why the tests that count on a given
  // desktop stand inside the QV_TEST_HEADLESS block.
  static void SetMonitors(const std::vector<UiMonitor>& m) {
#if QV_TEST_HEADLESS
    SetHeadlessMonitors(m);
#else
    (void)m;
#endif
  }
  // Stores a geometry value of any size for a panel name.
  static void Store(const char* name, const std::vector<uint8_t>& bytes,
                    const char* key = kPanelKey) {
    // A failed ASSERT leaves just this helper, not the test that called it; the test goes on and
    // then reports wrong geometry as well.
    ASSERT_EQ(RegWriteBinary(HKEY_CURRENT_USER, key, name, bytes.data(), bytes.size()), 0);
  }
  // Encodes with encode_panel_data, the library's own encoder, so these tests cannot notice a
  // changed byte layout. SavedValueIsTwentyLittleEndianBytes compares the raw bytes for that
  // purpose.
  static void StoreGeometry(const char* name, int top, int left, int height, int width,
                            int flags = 1, const char* key = kPanelKey) {
    QVPanelData d;
    d.top = top;
    d.left = left;
    d.height = height;
    d.width = width;
    d.flags = flags;
    std::vector<uint8_t> b(kPanelDataBytes);
    encode_panel_data(d, b.data());
    Store(name, b, key);
  }
  // Builds a record the way callers do, by init_panel_structures, and then sets the state that
  // steers the load: 0 reads the store and fits, kPanelStateNoFit reads without fitting,
  // kPanelStateUseRecord fits what the record already holds.
  static QVPanelData Record(const char* name, int32_t state = 0) {
    QVPanelData d;
    const char* names[] = {name};
    init_panel_structures(&d, 1, names);
    d.state = state;
    return d;
  }
};

#if QV_TEST_HEADLESS

// ---------------------------------------------------------------- desktop

TEST_F(PanelTest, DesktopExtentOverAllMonitors) {
  struct Case {
    const char* what;
    std::vector<UiMonitor> monitors;
    int height, width, top, left;
  };
  // The expected width adds up the monitors whose top equals the primary's, and the expected
  // height those whose left equals the primary's. A second monitor at 0, 1920 therefore gives 1920
  // + 1920 = 3840 wide but still 1080 high, and one that differs in both edges adds nothing.
  const Case cases[] = {
      {"one monitor", {{1, 0, 0, 1920, 1080, true}}, 1080, 1920, 0, 0},
      {"side by side",
       {{1, 0, 0, 1920, 1080, true}, {2, 0, 1920, 1920, 1080, false}},
       1080,
       3840,
       0,
       0},
      {"stacked", {{1, 0, 0, 1920, 1080, true}, {2, 1080, 0, 1920, 1080, false}}, 2160, 1920, 0, 0},
      // Left of the primary: its left is no origin of a column, so its
      // height is not summed; it still stands in the top row.
      {"left of the primary",
       {{1, 0, 0, 1920, 1080, true}, {2, 0, -1280, 1280, 1024, false}},
       1080,
       3200,
       0,
       0},
      // Above the primary: no part of the top row, so its width is not summed.
      {"above the primary",
       {{1, 0, 0, 1920, 1080, true}, {2, -900, 0, 1600, 900, false}},
       1980,
       1920,
       0,
       0},
      {"left of and above, away from both edges",
       {{1, 0, 0, 1920, 1080, true}, {2, -1080, -1920, 1920, 1080, false}},
       1080,
       1920,
       0,
       0},
      {"taskbar offsets", {{1, 40, 120, 1800, 1000, true}}, 1000, 1800, 40, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetMonitors(c.monitors);
    // Starting at -1 makes an output that was not written show up, since 0 is a valid answer for
    // top and left.
    int h = -1, w = -1, t = -1, l = -1;
    EXPECT_EQ(GetDesktopSizeAndPosition(&h, &w, &t, &l), 0);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(t, c.top);
    EXPECT_EQ(l, c.left);
  }
  // Each output pointer may be null; a caller asks for the values it wants.
  EXPECT_EQ(GetDesktopSizeAndPosition(nullptr, nullptr, nullptr, nullptr), 0);
  // No monitor reported: everything 0.
  int h = -1, w = -1, t = -1, l = -1;
  // DesktopExtent takes the monitor list as an argument, so the case without monitors can be tried
  // here without going through SetMonitors.
  DesktopExtent(nullptr, 0, &h, &w, &t, &l);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(l, 0);
}

TEST_F(PanelTest, DesktopAndScreenSize) {
  int h = 0, w = 0;
  EXPECT_EQ(GetDesktopSize(&h, &w), 0);
  EXPECT_EQ(h, 800);
  EXPECT_EQ(w, 1280);
  SetMonitors({{1, 0, 0, 1920, 1080, true}, {2, 0, 1920, 1280, 1024, false}});
  EXPECT_EQ(GetDesktopSize(&h, &w), 0);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(w, 3200);
  // With two monitors the two functions part: the desktop is 1920 + 1280 = 3200 wide, while the
  // full screen stays at the primary's 1920.
  EXPECT_EQ(GetFullScreenSize(&h, &w), 0);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(GetDesktopSize(nullptr, nullptr), 0);
}

// ---------------------------------------------------------------- geometry

TEST_F(PanelTest, StoredGeometryIsFittedOntoTheDesktop) {
  // The live panel: top 100, left 200, height 300, width 400; desktop 1280 x 800.
  struct Case {
    const char* what;
    int top, left, height, width;
    int fit_top, fit_left, fit_height, fit_width;
  };
  // Stored values first, fitted ones after. A top above 35 is raised to 35 and a top of 900 on a
  // desktop 800 high falls back to the live panel's 100. A left of -500 with width 400 ends at
  // -100, out of sight, and becomes 0; -100 with the same width still shows 300 columns and is
  // kept. Sides larger than the desktop take the live panel's size. In the last row, left + width
  // would overflow a 32-bit sum.
  const Case cases[] = {
      {"kept", 120, 300, 500, 600, 120, 300, 500, 600},
      {"below the desktop", 900, 300, 200, 200, 100, 300, 200, 200},
      {"above the top", 10, 300, 200, 200, 35, 300, 200, 200},
      {"right of the desktop", 120, 1250, 200, 200, 120, 200, 200, 200},
      {"off to the left", 120, -500, 200, 400, 120, 0, 200, 400},
      {"partly off to the left", 120, -100, 200, 400, 120, -100, 200, 400},
      {"too high and too wide", 120, 10, 900, 1400, 120, 10, 300, 400},
      {"negative top", -300, 10, 200, 200, 35, 10, 200, 200},
      {"damaged extremes", 120, INT32_MIN, 200, -1, 120, 0, 200, -1},
  };
  const int panel = NewPanel(0, "Main", 100, 200, 300, 400);
  ASSERT_GT(panel, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreGeometry("MAIN", c.top, c.left, c.height, c.width, 0x101);
    QVPanelData d = Record("MAIN");
    // Without a file name the first argument is taken as a panel that is already open: nothing is
    // loaded, the same handle comes back, and its live position and size serve as the fallback
    // values.
    EXPECT_EQ(LoadPanelAndSettings(panel, nullptr, 0, 0, QV_APP_GRT, &d), panel);
    EXPECT_EQ(d.state, kPanelStateFitted);
    EXPECT_EQ(d.top, c.fit_top);
    EXPECT_EQ(d.left, c.fit_left);
    EXPECT_EQ(d.height, c.fit_height);
    EXPECT_EQ(d.width, c.fit_width);
    EXPECT_EQ(d.flags, 0x101);
  }
  // The panel itself was not moved.
  int top = 0, left = 0, height = 0, width = 0;
  // The function fills in the record and leaves applying it to the caller, who passes the values
  // to SetPanelPos and SetPanelSize as PanelReopenedWhereItWasSaved does.
  GetPanelPos(panel, &top, &left);
  GetPanelSize(panel, &height, &width);
  EXPECT_EQ(top, 100);
  EXPECT_EQ(left, 200);
  EXPECT_EQ(height, 300);
  EXPECT_EQ(width, 400);
}

TEST_F(PanelTest, DesktopTopAndLeftMoveTheLimits) {
  SetMonitors({{1, 60, 100, 1800, 1000, true}});
  const int panel = NewPanel(0, "Main", 100, 200, 300, 400);
  // Top 50 lies above the limit 60 + 35 = 95 and is raised to it. Left -900 with width 400 ends at
  // -500, left of the desktop's edge at 100, and moves to that edge.
  StoreGeometry("MAIN", 50, -900, 200, 400);
  QVPanelData d = Record("MAIN");
  LoadPanelAndSettings(panel, nullptr, 0, 0, QV_APP_GRT, &d);
  EXPECT_EQ(d.top, 95);    // the desktop's top + 35
  EXPECT_EQ(d.left, 100);  // the desktop's left
  // A child panel's position counts inside its parent.
  const int child = NewPanel(panel, "Child", 10, 10, 50, 50);
  // The limits for a child start from 0 instead of the desktop's 60 and 100, so top 20 becomes 35,
  // not 95, and left becomes 0, not 100.
  StoreGeometry("CHILD", 20, -500, 40, 40);
  QVPanelData c = Record("CHILD");
  LoadPanelAndSettings(child, nullptr, 0, 0, QV_APP_GRT, &c);
  EXPECT_EQ(c.top, 35);
  EXPECT_EQ(c.left, 0);
}

TEST_F(PanelTest, StatesAndBadStoredValues) {
  const int panel = NewPanel(0, "Main", 100, 200, 300, 400);
  // Nothing stored, a 24-byte value, an empty one, a short one: no geometry.
  Store("LONG", std::vector<uint8_t>(24, 1));
  // A value of no bytes differs from a missing one in the store, yet both have to end as "no
  // geometry".
  Store("EMPTY", {});
  Store("SHORT", std::vector<uint8_t>(12, 1));
  for (const char* name : {"NONE", "LONG", "EMPTY", "SHORT"}) {
    SCOPED_TRACE(name);
    QVPanelData d = Record(name);
    // A marker that shows whether a refused value was partly decoded: top must still be 7
    // afterwards.
    d.top = 7;
    EXPECT_EQ(LoadPanelAndSettings(panel, nullptr, 0, 0, QV_APP_GRT, &d), panel);
    EXPECT_EQ(d.state, kPanelStateNone);
    EXPECT_EQ(d.top, 7);
    QVPanelData r = Record(name);
    // The plain reader reports the failure by its result, whereas LoadPanelAndSettings still
    // returns the panel and tells it by the state alone. A caller of the latter must look at the
    // state before using the geometry.
    EXPECT_EQ(get_panel_attr_from_registry(QV_APP_GRT, &r), -1);
    EXPECT_EQ(r.state, kPanelStateNone);
  }
  // State 4: read, not fitted.
  StoreGeometry("MAIN", 5, 3000, 2000, 5000);
  // Nothing here would survive fitting on a desktop of 1280 x 800, so the unchanged top 5 and left
  // 3000 show that it was skipped. The state still comes back as kPanelStateFitted, which means
  // the record is ready to be applied rather than that it was changed.
  QVPanelData d = Record("MAIN", kPanelStateNoFit);
  LoadPanelAndSettings(panel, nullptr, 0, 0, QV_APP_GRT, &d);
  EXPECT_EQ(d.state, kPanelStateFitted);
  EXPECT_EQ(d.top, 5);
  EXPECT_EQ(d.left, 3000);
  QVPanelData r = Record("MAIN");
  EXPECT_EQ(get_panel_attr_from_registry(QV_APP_GRT, &r), 0);
  EXPECT_EQ(r.state, kPanelStateNoFit);
  EXPECT_EQ(r.width, 5000);
  // State 3: the record's own geometry is fitted, the store is not read.
  QVPanelData own = Record("MAIN", kPanelStateUseRecord);
  own.top = 10;
  own.left = 20;
  own.height = 100;
  own.width = 200;
  LoadPanelAndSettings(panel, nullptr, 0, 0, QV_APP_GRT, &own);
  EXPECT_EQ(own.state, kPanelStateFitted);
  EXPECT_EQ(own.top, 35);
  EXPECT_EQ(own.left, 20);
  // A missing resource file gives the load error and leaves the record.
  QVPanelData m = Record("MAIN");
  // The state stays 0, not kPanelStateNone, so a failed panel load can be told from a panel
  // without stored geometry.
  EXPECT_LT(LoadPanelAndSettings(0, (dir_ / "none.uir").c_str(), 1, 0, QV_APP_GRT, &m), 0);
  EXPECT_EQ(m.state, 0);
}

TEST_F(PanelTest, ExtVariantUsesItsOwnKeyAndReplacesBothSides) {
  const std::string key = std::string(kPanelKey) + "Usb";
  const int panel = NewPanel(0, "Main", 100, 200, 300, 400);
  struct Case {
    int height, width, fit_height, fit_width;
  };
  // One bad side discards the whole stored size. In the third row height 500 would fit, but width
  // 2000 exceeds 1280, so both go back to the live panel's 300 x 400; a height of 0 or of 900 on
  // 800 does the same.
  const Case cases[] = {
      {500, 600, 500, 600}, {0, 600, 300, 400}, {500, 2000, 300, 400}, {900, 600, 300, 400}};
  for (const Case& c : cases) {
    StoreGeometry("MAIN", 120, 300, c.height, c.width, 1, key.c_str());
    QVPanelData d = Record("MAIN");
    LoadPanelAndSettingsExt(panel, nullptr, 0, 0, "Usb", QV_APP_GRT, &d);
    EXPECT_EQ(d.state, kPanelStateFitted);
    EXPECT_EQ(d.height, c.fit_height);
    EXPECT_EQ(d.width, c.fit_width);
  }
  QVPanelData plain = Record("MAIN");
  // Same panel name, but read from the key without the suffix, where nothing was stored; the two
  // sets of geometry do not fall back on each other.
  LoadPanelAndSettings(panel, nullptr, 0, 0, QV_APP_GRT, &plain);
  EXPECT_EQ(plain.state, kPanelStateNone);  // another key
}

TEST_F(PanelTest, SavedValueIsTwentyLittleEndianBytes) {
  QVPanelData recs[3];
  const char* names[] = {"MAIN", "ADJUST", "IDLE"};
  EXPECT_EQ(init_panel_structures(recs, 3, names), 3);
  // One record for each outcome of saving: a live and a fitted state are written, kPanelStateNone
  // is passed over without making the call fail.
  recs[0].state = kPanelStateLive;
  recs[0].top = 0x01020304;
  recs[0].left = -2;
  recs[0].height = 300;
  recs[0].width = 400;
  recs[0].flags = 0x101;
  recs[1].state = kPanelStateFitted;
  recs[2].state = kPanelStateNone;  // not written
  ASSERT_EQ(SavePanelSettings(QV_APP_GRT, 3, recs), 0);
  uint8_t bytes[32];
  size_t size = 0;
  ASSERT_EQ(RegReadBinary(HKEY_CURRENT_USER, kPanelKey, "MAIN", bytes, sizeof bytes, &size), 0);
  ASSERT_EQ(size, 20u);
  // Order of the five fields: top, left, height, width, flags, lowest byte first. 0x01020304 gives
  // 4 3 2 1, -2 gives FE FF FF FF, 300 = 0x12C gives 2C 01 and 400 = 0x190 gives 90 01. Settings
  // already stored depend on this layout.
  const uint8_t expect[20] = {4, 3, 2,    1, 0xFE, 0xFF, 0xFF, 0xFF, 0x2C, 1,
                              0, 0, 0x90, 1, 0,    0,    1,    1,    0,    0};
  EXPECT_EQ(std::memcmp(bytes, expect, 20), 0);
  // A null buffer of size 0 asks whether the value exists, without reading it.
  EXPECT_EQ(RegReadBinary(HKEY_CURRENT_USER, kPanelKey, "ADJUST", nullptr, 0, &size), 0);
  EXPECT_EQ(RegReadBinary(HKEY_CURRENT_USER, kPanelKey, "IDLE", nullptr, 0, &size), kRegErrNoValue);
  ASSERT_EQ(SavePanelSettingsExt(QV_APP_GRT, 1, "2", recs), 0);
  EXPECT_EQ(
      RegReadBinary(HKEY_CURRENT_USER, "Software\\QV\\GRT\\PanelAttr2", "MAIN", nullptr, 0, &size),
      0);
  // A name that fills the whole field is still a terminated value name.
  const char* full[] = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  QVPanelData f;
  init_panel_structures(&f, 1, full);
  // The 26 letters are cut to 19, which leaves the last place of the name field for the
  // terminator.
  EXPECT_STREQ(f.panel_name, "ABCDEFGHIJKLMNOPQRS");
}

TEST_F(PanelTest, PanelReopenedWhereItWasSaved) {
  const std::string uir = dir_ / "geo.uir";
  std::ofstream(uir) << R"({"panels": [{"name": "GEO", "resource": 1, "title": "Geometry",
      "top": 50, "left": 60, "width": 320, "height": 240, "controls": []}]})";
  int panel = LoadPanel55(0, uir.c_str(), 1);
  ASSERT_GT(panel, 0);
  // Position and size are set to values that differ from those in the resource file, so that a
  // reload which ignored the store would give 50, 60, 240, 320 and fail the checks at the end.
  SetPanelPos(panel, 140, 260);
  SetPanelSize(panel, 250, 330);
  SetPanelAttribute(panel, ATTR_SCALE_CONTENTS_ON_RESIZE, 1);
  DisplayPanel(panel);
  QVPanelData d = Record("GEO");
  // Must run while the panel is open, since it reads the live position, size and flags. Only after
  // that may the panel be discarded.
  get_panel_attr(&d, panel);
  EXPECT_EQ(d.state, kPanelStateLive);
  EXPECT_EQ(d.flags, kPanelFlagVisible | kPanelFlagScaling);
  ASSERT_EQ(SavePanelSettings(QV_APP_GRT, 1, &d), 0);
  DiscardPanel(panel);

  QVPanelData again = Record("GEO");
  panel = LoadPanelAndSettings(0, uir.c_str(), 1, 1, QV_APP_GRT, &again);
  ASSERT_GT(panel, 0);
  ASSERT_EQ(again.state, kPanelStateFitted);
  // The stored values lie within the limits of the 1280 x 800 desktop, so fitting leaves them
  // alone and the exact saved position returns.
  SetPanelPos(panel, again.top, again.left);
  SetPanelSize(panel, again.height, again.width);
  int top = 0, left = 0, height = 0, width = 0;
  GetPanelPos(panel, &top, &left);
  GetPanelSize(panel, &height, &width);
  EXPECT_EQ(top, 140);
  EXPECT_EQ(left, 260);
  EXPECT_EQ(height, 250);
  EXPECT_EQ(width, 330);
}

TEST_F(PanelTest, PanelOpenedOnTheMonitorOfAnother) {
  const std::string uir = dir_ / "geo.uir";
  std::ofstream(uir) << R"({"panels": [{"name": "GEO", "resource": 1, "title": "G",
      "top": 50, "left": 60, "width": 320, "height": 240, "controls": []}]})";
  SetMonitors({{1, 0, 0, 1920, 1080, true}, {2, 0, 1920, 1920, 1080, false}});
  // Left 2200 lies on the second monitor, which begins at 1920. The new panel keeps its own left
  // of 60, counted from that monitor's edge.
  const int main = NewPanel(0, "Main", 100, 2200, 300, 400);
  const int panel = LoadPanelOnSameMonitor(main, 0, uir.c_str(), 1);
  int left = 0;
  GetPanelPos(panel, nullptr, &left);
  EXPECT_EQ(left, 60 + 1920);
  // The other panel now lies outside the one monitor left, and the new panel stays where its
  // resource file puts it.
  SetMonitors({{1, 0, 0, 1920, 1080, true}});
  const int one = LoadPanelOnSameMonitor(main, 0, uir.c_str(), 1);
  GetPanelPos(one, nullptr, &left);
  EXPECT_EQ(left, 60);
}

// ---------------------------------------------------------------- settings blocks

TEST_F(PanelTest, AppSettingsBlocks) {
  const uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(SaveAppSettings(QV_APP_GRT, 16, "Options", block), 0);
  // Size 0 together with a null buffer is the query form and returns the stored size. With a
  // buffer the result is a status, 0 for success, so the same function answers 16 here and 0 two
  // lines further on.
  EXPECT_EQ(LoadAppSettings(QV_APP_GRT, 0, "Options", nullptr), 16);
  uint8_t back[32] = {};
  EXPECT_EQ(LoadAppSettings(QV_APP_GRT, 32, "Options", back), 0);
  EXPECT_EQ(std::memcmp(back, block, 16), 0);
  EXPECT_EQ(LoadAppSettings(QV_APP_GRT, 8, "Options", back), -1);  // larger than the buffer
  EXPECT_EQ(LoadAppSettings(QV_APP_GRT, 0, "Options", back), -1);  // buffer of unknown size
  EXPECT_EQ(LoadAppSettings(QV_APP_GRT, 16, "Missing", back), -1);
  // An empty block can be saved, but loading it fails just like a missing one; callers cannot tell
  // the two apart by the result.
  ASSERT_EQ(SaveAppSettings(QV_APP_GRT, 0, "Empty", nullptr), 0);
  EXPECT_EQ(LoadAppSettings(QV_APP_GRT, 16, "Empty", back), -1);
  size_t size = 0;
  // The block is stored as it is, without a header or length: 16 bytes in, 16 bytes in the value.
  EXPECT_EQ(RegReadBinary(HKEY_CURRENT_USER, "Software\\QV\\GRT\\AppSettings", "Options", nullptr,
                          0, &size),
            0);
  EXPECT_EQ(size, 16u);
}

// ---------------------------------------------------------------- print attributes

TEST_F(PanelTest, PrintAttributeDefaultsAndCorrections) {
  QVPrintAttr a;
  // Fills the record with a pattern that is no valid default, so a field DefaultPrintAttr forgot
  // would keep 0x55555555 and fail.
  std::memset(&a, 0x55, sizeof a);
  DefaultPrintAttr(&a);
  EXPECT_EQ(a.color_mode, 1);
  EXPECT_EQ(a.fit_to_page, 1);
  EXPECT_EQ(a.duplex, 2);
  EXPECT_EQ(a.eject_after, 1);
  EXPECT_EQ(a.orientation, 2);
  EXPECT_EQ(a.area_height, -1);
  EXPECT_EQ(a.area_width, 0);
  EXPECT_EQ(a.x_offset, -1);
  EXPECT_EQ(a.y_offset, -1);
  EXPECT_EQ(a.panel_value, 0);
  EXPECT_EQ(a.panel_flag1, 0);
  EXPECT_EQ(a.panel_flag2, 1);

  struct Case {
    int orientation, height, width;
    int fixed_height, fixed_width;
  };
  // The pair 0 and -1 for the print area depends on the orientation. With 2 it must read height
  // -1, width 0, with 1 height 0, width -1; a swapped pair is turned round, so {2, 0, -1} becomes
  // -1, 0. Explicit sizes such as 100 x 50 pass unchanged in both orientations.
  const Case cases[] = {
      {2, 0, -1, -1, 0}, {2, -1, 0, -1, 0},     {1, -1, 0, 0, -1},
      {1, 0, -1, 0, -1}, {1, 100, 50, 100, 50}, {2, 100, 50, 100, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.orientation) + " " + std::to_string(c.height) + " " +
                 std::to_string(c.width));
    DefaultPrintAttr(&a);
    a.orientation = c.orientation;
    a.area_height = c.height;
    a.area_width = c.width;
    // SetPrintAttr corrects the caller's record in place as well as setting the library's print
    // attributes; the checks below look at both.
    SetPrintAttr(&a);
    EXPECT_EQ(a.area_height, c.fixed_height);
    EXPECT_EQ(a.area_width, c.fixed_width);
    int v = 0;
    GetPrintAttribute(ATTR_ORIENTATION, &v);
    EXPECT_EQ(v, c.orientation);
    if (c.fixed_height == 0) {
      GetPrintAttribute(ATTR_PRINT_AREA_HEIGHT, &v);
      EXPECT_EQ(v, 0);
    }
    if (c.fixed_width == 0) {
      GetPrintAttribute(ATTR_PRINT_AREA_WIDTH, &v);
      EXPECT_EQ(v, 0);
    }
    for (int attr : {ATTR_XRESOLUTION, ATTR_YRESOLUTION, ATTR_NUMCOPIES}) {
      ASSERT_EQ(GetPrintAttribute(attr, &v), 0);
      EXPECT_EQ(v, -1);
    }
  }
  QVPrintAttr back;
  std::memset(&back, 0, sizeof back);
  // The print attributes outlive the record they came from. What is read back belongs to the last
  // row of the table: orientation 2 and width 50.
  GetPrintAttr(&back);
  EXPECT_EQ(back.color_mode, 1);
  EXPECT_EQ(back.duplex, 2);
  EXPECT_EQ(back.orientation, 2);
  EXPECT_EQ(back.area_width, 50);
}

// ---------------------------------------------------------------- controls

TEST_F(PanelTest, ShiftIncrementAndCentreControls) {
  const int panel = NewPanel(0, "P", 10, 10, 400, 600);
  const int a = NewCtrl(panel, CTRL_NUMERIC, "", 20, 30);
  const int b = NewCtrl(panel, CTRL_NUMERIC, "", 50, 70);
  auto attr = [&](int c, int which) {
    int v = 0;
    GetCtrlAttribute(panel, c, which, &v);
    return v;
  };
  // The second argument picks the direction, 1 for top and 0 for left, followed by the distance,
  // the number of controls and the controls. That number has to match the list, because a variable
  // argument list carries no length of its own. Tops 20 and 50 become 35 and 65.
  EXPECT_EQ(ShiftCtrls(panel, 1, 15, 2, a, b), 0);
  EXPECT_EQ(attr(a, ATTR_TOP), 35);
  EXPECT_EQ(attr(b, ATTR_TOP), 65);
  EXPECT_EQ(ShiftCtrls(panel, 0, -5, 2, a, b), 0);
  EXPECT_EQ(attr(a, ATTR_LEFT), 25);
  // A control that does not exist: its failure is returned, the others move.
  EXPECT_LT(ShiftCtrls(panel, 0, 10, 2, 999, a), 0);
  EXPECT_EQ(attr(a, ATTR_LEFT), 35);

  // The list holds control numbers as int, so its item size must be sizeof(int) for the ForList
  // variants to read them.
  ListType list = ListCreate(sizeof(int));
  ListInsertItem(list, &a, kEndOfList);
  ListInsertItem(list, &b, kEndOfList);
  EXPECT_EQ(ShiftCtrlsForList(panel, list, 1, -5), 0);
  EXPECT_EQ(attr(b, ATTR_TOP), 60);
  // The starting width comes from the control itself, so the test holds for whatever default width
  // the UI gives. The two steps add 12 and take off 2.
  const int wa = attr(a, ATTR_WIDTH);
  EXPECT_EQ(IncrCtrlsAttribute(panel, ATTR_WIDTH, 12, 1, a), 0);
  EXPECT_EQ(attr(a, ATTR_WIDTH), wa + 12);
  EXPECT_EQ(IncrCtrlsAttrForList(panel, list, ATTR_WIDTH, -2), 0);
  EXPECT_EQ(attr(a, ATTR_WIDTH), wa + 10);
  ListDispose(list);

  // Centring: the bounding rectangle (label included) lands in the middle.
  const int c = NewCtrl(panel, CTRL_NUMERIC, "Some label", 100, 100);
  int bt, bl, bh, bw;
  ASSERT_EQ(GetCtrlBoundingRect(panel, c, &bt, &bl, &bh, &bw), 0);
  const int ct = attr(c, ATTR_TOP), cl = attr(c, ATTR_LEFT);
  EXPECT_EQ(MyCenterCtrl(panel, c, 0, 0, 301, 501), 0);
  // The label makes the bounding rectangle start elsewhere than the control. The rectangle's own
  // place is (301 - bh) / 2, and ct - bt, the control's distance from the rectangle's top, is
  // added since the attribute that gets set is the control's.
  EXPECT_EQ(attr(c, ATTR_TOP), (301 - bh) / 2 + (ct - bt));
  EXPECT_EQ(attr(c, ATTR_LEFT), (501 - bw) / 2 + (cl - bl));
  const int centred_top = attr(c, ATTR_TOP), centred_left = attr(c, ATTR_LEFT);
  ASSERT_EQ(GetCtrlBoundingRect(panel, c, &bt, &bl, &bh, &bw), 0);
  // 150 is the middle of 301. One unit of tolerance covers the halves lost by integer division.
  EXPECT_LE(std::abs((bt + bh / 2) - 150), 1);
  // Zero height or width leaves that side.
  EXPECT_EQ(MyCenterCtrl(panel, c, 1000, 1000, 0, 0), 0);
  EXPECT_EQ(attr(c, ATTR_TOP), centred_top);
  EXPECT_EQ(attr(c, ATTR_LEFT), centred_left);
}

// ---------------------------------------------------------------- visible panels

TEST_F(PanelTest, VisiblePanelsAreListedAndPictured) {
  const int parent = NewPanel(0, "Parent", 100, 100, 600, 800);
  const int p1 = NewPanel(0, "One", 150, 120, 100, 100);
  const int hidden = NewPanel(0, "Hidden", 150, 300, 100, 100);
  const int p2 = NewPanel(0, "Two", 300, 400, 100, 100);
  const int excluded = NewPanel(0, "Excluded", 300, 500, 100, 100);
  for (int p : {parent, p1, p2, excluded}) DisplayPanel(p);
  (void)hidden;
  ListType list = ListCreate(sizeof(QVVisiblePanel));
  // Of the five panels, the parent, the hidden one and the excluded one drop out. Panel p2 is
  // named first and leads the list although it was created after p1.
  EXPECT_EQ(CreateVisiblePanelsList(p2, parent, list, 10, excluded), 2);
  QVVisiblePanel rec;
  ListGetItem(list, &rec, 1);
  EXPECT_EQ(rec.panel, p2);  // the first one named comes first
  ListGetItem(list, &rec, 2);
  EXPECT_EQ(rec.panel, p1);
  // The fourth argument limits the list to one entry. The call after it returns 2 on the same
  // list, so each call builds the list afresh instead of adding to it.
  EXPECT_EQ(CreateVisiblePanelsList(0, parent, list, 1, excluded), 1);
  EXPECT_EQ(CreateVisiblePanelsList(p2, parent, list, 10, excluded), 2);

  // Each pictured panel becomes a picture control on the parent, and its control and bitmap
  // numbers go into the list. ListGetItem hands out a copy, so rec has to be fetched again to see
  // them.
  DuplicateVisiblePanels(parent, p1, list);
  ListGetItem(list, &rec, 1);
  ASSERT_GT(rec.picture, 0);
  EXPECT_GT(rec.bitmap, 0);
  int top = 0, left = 0, bitmap = 0;
  GetCtrlAttribute(parent, rec.picture, ATTR_TOP, &top);
  GetCtrlAttribute(parent, rec.picture, ATTR_LEFT, &left);
  // Screen positions become positions inside the parent: 300 - 100 - 7 = 193 from the top and 400
  // - 100 - 3 = 297 from the left.
  EXPECT_EQ(top, 300 - 100 - 7);
  EXPECT_EQ(left, 400 - 100 - 3);
  GetCtrlBitmap(parent, rec.picture, 0, &bitmap);
  EXPECT_GT(bitmap, 0);
  // The bitmap from GetCtrlBitmap is the test's own to release; DiscardDuplicatedPanels works from
  // the numbers in the list and does not know this one.
  DiscardBitmap(bitmap);
  QVVisiblePanel skipped;
  ListGetItem(list, &skipped, 2);
  EXPECT_EQ(skipped.picture, 0);  // the excluded one

  // Kept aside because the next ListGetItem overwrites rec with the cleared numbers, and the check
  // that the control is gone needs the old one.
  const int picture = rec.picture;
  DiscardDuplicatedPanels(parent, list);
  ListGetItem(list, &rec, 1);
  EXPECT_EQ(rec.picture, 0);
  EXPECT_EQ(rec.bitmap, 0);
  int v = 0;
  EXPECT_LT(GetCtrlAttribute(parent, picture, ATTR_TOP, &v), 0);  // gone
  ListDispose(list);
}

// ---------------------------------------------------------------- panel pictures

TEST_F(PanelTest, UnknownPictureTypeWritesNoFile) {
  const int panel = NewPanel(0, "P", 10, 10, 100, 100);
  const std::string path = dir_ / "p.img";
  // An unknown type is not reported as an error; the result is 0 and no file appears. A caller who
  // needs the picture has to pass 1 for JPEG or 2 for PNG.
  EXPECT_EQ(MySavePanelDisplayToFile(panel, VAL_FULL_PANEL, Rect{}, path.c_str(), 7), 0);
  EXPECT_FALSE(Exists(path));
  EXPECT_LT(MySavePanelDisplayToFile(9999, VAL_FULL_PANEL, Rect{}, path.c_str(), 2), 0);
}

// Walks the chunks of a PNG file and inflates its image data: true when the
// picture has the given size and all its rows.
bool DecodablePng(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), sig, 8) != 0) return false;
  // PNG stores its numbers with the highest byte first, so they are put together byte by byte,
  // whatever the order of the machine.
  auto be32 = [&](size_t at) {
    return (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) |
           (uint32_t(png[at + 2]) << 8) | uint32_t(png[at + 3]);
  };
  size_t at = 8;
  std::vector<uint8_t> idat;
  int bits = 0, color = 0, interlace = 0;
  bool end = false;
  // Each chunk costs 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
  // checksum. Fewer bytes than that at the end stop the loop, and without an IEND the picture is
  // refused afterwards.
  while (at + 12 <= png.size() && !end) {
    const uint32_t len = be32(at);
    // The length comes from the file and has to be checked before the data and the checksum behind
    // it are read.
    if (at + 12 + len > png.size()) return false;
    const std::string type(png.begin() + static_cast<long>(at + 4),
                           png.begin() + static_cast<long>(at + 8));
    const uint8_t* data = png.data() + at + 8;
    // The checksum covers type and data but not the length, so the second call continues from the
    // result of the first.
    if (crc32(crc32(0, png.data() + at + 4, 4), data, len) != be32(at + 8 + len)) return false;
    if (type == "IHDR") {
      *width = be32(at + 8);
      *height = be32(at + 12);
      bits = data[8];
      color = data[9];
      interlace = data[12];
    } else if (type == "IDAT") {
      // The compressed picture may be spread over several IDAT chunks that form one zlib stream,
      // so they are joined first and inflated together at the end.
      idat.insert(idat.end(), data, data + len);
    } else if (type == "IEND") {
      end = true;
    }
    at += 12 + len;
  }
  // The row size computed below holds for 8 bits per sample without interlacing; other files are
  // refused instead of being measured wrongly.
  if (!end || bits != 8 || interlace != 0) return false;
  const int channels = color == 6 ? 4 : color == 2 ? 3 : color == 0 ? 1 : color == 4 ? 2 : 0;
  if (channels == 0) return false;
  // Each row begins with one filter byte. A picture of 200 x 120 with 4 channels would inflate to
  // 120 * (1 + 800) = 96120 bytes.
  const size_t expect = size_t(*height) * (1 + size_t(*width) * channels);
  // One byte more than needed, so that data with a byte too many inflates without error but fails
  // the length comparison, while still longer data makes uncompress fail.
  std::vector<uint8_t> raw(expect + 1);
  uLongf raw_len = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &raw_len, idat.data(), static_cast<uLong>(idat.size())) != Z_OK)
    return false;
  return raw_len == expect;
}

TEST_F(PanelTest, PanelPictureSavedAsDecodablePng) {
#if QV_TEST_QT
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Pictures need a renderer, and this one is set for the whole process. It is taken out again at
  // the end so that later tests run without it.
  ASSERT_NE(InstallQtRenderer(), nullptr);
#else
  GTEST_SKIP() << "no renderer in this build";
#endif
  const std::string uir = dir_ / "pic.uir";
  std::ofstream(uir) << R"({"panels": [{"name": "PIC", "resource": 1, "title": "Picture",
      "top": 50, "left": 60, "width": 200, "height": 120, "controls": [
      {"name": "N", "kind": "numeric", "label": "Count", "top": 30, "left": 20,
       "width": 80, "height": 20}]}]})";
  const int panel = LoadPanel55(0, uir.c_str(), 1);
  ASSERT_GT(panel, 0);
  const std::string path = dir_ / "panel.png";
  ASSERT_EQ(MySavePanelDisplayToFile(panel, VAL_FULL_PANEL, Rect{}, path.c_str(), 2), 0);
  uint32_t w = 0, h = 0;
  EXPECT_TRUE(DecodablePng(ReadBytes(path), &w, &h));
  EXPECT_GT(w, 0u);
  EXPECT_GT(h, 0u);
  const std::string jpg = dir_ / "panel.jpg";
  ASSERT_EQ(MySavePanelDisplayToFile(panel, VAL_FULL_PANEL, Rect{}, jpg.c_str(), 1), 0);
  const std::vector<uint8_t> j = ReadBytes(jpg);
  ASSERT_GE(j.size(), 2u);
  // FF D8 is the start marker of a JPEG file, enough to show that type 1 did not write a PNG under
  // another name.
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
#if QV_TEST_QT
  SetUiRenderer(nullptr);
#endif
}

// ---------------------------------------------------------------- titles

TEST_F(PanelTest, TitleCarriesTheEmulationMark) {
  const int panel = NewPanel(0, "", 10, 10, 100, 100);
  char title[128];
  // The title depends on hardware at the moment of the call: 0 appends two blanks and the word
  // Emulation, any later change needs another SetPanelTitle.
  hardware = 0;
  ASSERT_EQ(SetPanelTitle(panel, "TRV-400"), 0);
  GetPanelAttribute(panel, ATTR_TITLE, title, sizeof title);
  EXPECT_STREQ(title, "TRV-400  Emulation");
  hardware = 1;
  SetPanelTitle(panel, "TRV-400");
  GetPanelAttribute(panel, ATTR_TITLE, title, sizeof title);
  EXPECT_STREQ(title, "TRV-400");
  hardware = 0;
  // With the mark appended the text would have 89 characters. It is cut to 79, so just the first
  // of the two blanks remains after the 78 letters.
  SetPanelTitle(panel, std::string(78, 'n').c_str());
  GetPanelAttribute(panel, ATTR_TITLE, title, sizeof title);
  EXPECT_EQ(std::string(title), std::string(78, 'n') + " ");
  EXPECT_LT(SetPanelTitle(9999, "x"), 0);
}

#endif  // QV_TEST_HEADLESS

// ---------------------------------------------------------------- texts and numbers

TEST(PanelTexts, IntToStringWithDelimiter) {
  struct Case {
    int64_t x;
    char delimiter;
    const char* text;
  };
  // Zero gives an empty text, not "0", and delimiter 0 stands for the comma. INT64_MIN is there
  // because its positive value does not fit into int64_t, so simply negating it would overflow.
  const Case cases[] = {
      {1234567, ',', "1,234,567"},
      {-1000, ',', "-1,000"},
      {999, ',', "999"},
      {-999, ',', "-999"},
      {0, ',', ""},
      {1000000, 0, "1,000,000"},
      {1001, '.', "1.001"},
      {INT64_MAX, '\'', "9'223'372'036'854'775'807"},
      {INT64_MIN, ',', "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) {
    char buf[40];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(IntToStringWithDelimiter(c.x, buf, sizeof buf, c.delimiter), buf);
    EXPECT_STREQ(buf, c.text);
  }
  EXPECT_EQ(IntToStringWithDelimiter(5, nullptr, 10, ','), nullptr);
  // Seven bytes hold "12,345" with its terminator exactly. "1,234,567" needs ten, and then the
  // result is null and the buffer an empty text, not a number with digits missing.
  char small[7];
  EXPECT_EQ(IntToStringWithDelimiter(1234567, small, sizeof small, ','), nullptr);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(IntToStringWithDelimiter(12345, small, sizeof small, ','), small);
  EXPECT_STREQ(small, "12,345");
}

TEST(PanelTexts, PowersOfTwo) {
  // Powers of two map to themselves and 0 gives 1. Above 0x80000000 the next power, 2^32, does not
  // fit into 32 bits and the result is 0, which callers must treat as "none".
  const std::pair<uint32_t, uint32_t> next[] = {{0, 1},
                                                {1, 1},
                                                {2, 2},
                                                {3, 4},
                                                {1024, 1024},
                                                {1025, 2048},
                                                {0x80000000u, 0x80000000u},
                                                {0x80000001u, 0}};
  for (auto [v, p] : next) EXPECT_EQ(NextPowerOfTwo(v), p) << v;
  // The smallest n for which 2^n reaches the value: 1024 gives 10, 1025 gives 11. The largest
  // input gives 32, although NextPowerOfTwo has no answer there.
  const std::pair<uint32_t, int> bits[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {1024, 10}, {1025, 11}, {0x80000000u, 31}, {0xFFFFFFFFu, 32}};
  for (auto [v, n] : bits) EXPECT_EQ(get_bits_no(v), n) << v;
}

TEST(PanelTexts, DatesAndTimes) {
  // 2024-03-07 09:05:02 local time.
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 2;
  // -1 lets mktime work out daylight saving time for the local zone; a fixed 0 or 1 could shift
  // the hour away from 09.
  tm.tm_isdst = -1;
  SetFakeWallTime(std::mktime(&tm));
  EXPECT_STREQ(MyDateStr(), "2024-03-07");
  EXPECT_STREQ(MyDateStr1(), "24/03/07");
  EXPECT_STREQ(MyDateStr2(), "240307");
  EXPECT_STREQ(MyTimeStr(), "090502");
  ClearFakeWallTime();
  InstallFakeClock(50.0);
  EXPECT_EQ(QVTimer(), 50.0);
  // On the fake clock a delay moves the time forward: 50 + 2.5 = 52.5. All three numbers are exact
  // in binary, so they can be compared with ==.
  QVDelay(2.5);
  EXPECT_EQ(QVTimer(), 52.5);
  RemoveFakeClock();
}

// ---------------------------------------------------------------- LabVIEW strings

// A resize hook standing in for the LabVIEW memory manager.
int g_resizes = 0;
// The handle points to the pointer to the block, so realloc may move the block as long as the new
// address is stored through h. If it fails, the old block and its pointer stay valid. At least one
// character is requested even for length 0.
int ReallocResize(LStrHandle h, size_t n) {
  ++g_resizes;
  void* p = std::realloc(*h, sizeof(int32_t) + (n ? n : 1));
  if (!p) return kLVFullErr;
  *h = static_cast<LStr*>(p);
  return 0;
}
// Fails without touching the handle, with a code of its own that the copy function has to pass on.
int FailingResize(LStrHandle, size_t) { return 42; }

TEST(LabViewStrings, CopiesBothWays) {
  // A LabVIEW string is a 32-bit count followed by the characters, without a terminator. Since h
  // points to s, a resize that moves the block also updates s, and the test can keep using s.
  LStr* s = static_cast<LStr*>(std::malloc(sizeof(int32_t) + 3));
  s->cnt = 3;
  std::memcpy(s->str, "abc", 3);
  LStrHandle h = &s;

  SetLVStringResizeHook(nullptr);
  EXPECT_EQ(CopyCStringToLVString(h, "xyz"), 0);  // same length: no resize needed
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->str), 3), "xyz");
  EXPECT_EQ(CopyCStringToLVString(h, "longer text"), kLVFullErr);  // no hook: clean failure
  EXPECT_EQ(s->cnt, 3);
  EXPECT_EQ(CopyCStringToLVString(nullptr, "a"), kLVArgErr);

  SetLVStringResizeHook(FailingResize);
  // The hook's own code comes back unchanged, and the count stays 3: it may not be raised before
  // the block has grown, or it would claim characters that are not there.
  EXPECT_EQ(CopyCStringToLVString(h, "longer text"), 42);
  EXPECT_EQ(s->cnt, 3);

  SetLVStringResizeHook(ReallocResize);
  g_resizes = 0;
  EXPECT_EQ(CopyCStringToLVString(h, "longer text"), 0);
  EXPECT_EQ(g_resizes, 1);
  EXPECT_EQ(s->cnt, 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->str), 11), "longer text");

  // Back to C: the LabVIEW string has no terminator; the copy is bounded.
  char out[8];
  EXPECT_EQ(CopyLVStringToCString(out, h, sizeof out), 0);
  EXPECT_STREQ(out, "longer ");
  char big[32];
  EXPECT_EQ(CopyLVStringToCString(big, h, sizeof big), 0);
  EXPECT_STREQ(big, "longer text");
  EXPECT_EQ(CopyLVStringToCString(big, nullptr, sizeof big), kLVArgErr);
  // A null handle still leaves a terminated, empty text in the buffer, so the previous result does
  // not linger there.
  EXPECT_STREQ(big, "");
  EXPECT_EQ(CopyLVStringToCString(big, h, 0), kLVArgErr);
  EXPECT_EQ(CopyCStringToLVString(h, ""), 0);
  EXPECT_EQ(s->cnt, 0);
  // The hook is global and is taken out before the test ends. The block came from malloc and
  // realloc, so free is the matching release.
  SetLVStringResizeHook(nullptr);
  std::free(s);
}

// ---------------------------------------------------------------- scrambling

TEST(Scramble, TwiceGivesTheFileBack) {
  qv_test::TempDir dir;
  const std::string src = dir / "plain.bin", mid = dir / "scrambled.bin", back = dir / "back.bin";
  std::string data;
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, zero bytes and line
  // ends included, so text handling anywhere on the way would show.
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7);
  std::ofstream(src, std::ios::binary) << data;
  // The later comparison with another seed needs the default one here; a test that changes this
  // global has to put it back.
  EXPECT_EQ(scramble_seed, kDefaultScrambleSeed);
  EXPECT_GT(scramble_file(src.c_str(), mid.c_str()), 0);
  const std::vector<uint8_t> s = ReadBytes(mid);
  ASSERT_EQ(s.size(), data.size());
  EXPECT_NE(std::string(s.begin(), s.end()), data);
  EXPECT_GT(scramble_file(mid.c_str(), back.c_str()), 0);
  const std::vector<uint8_t> b = ReadBytes(back);
  EXPECT_EQ(std::string(b.begin(), b.end()), data);

  // Another seed scrambles differently; in place works too.
  scramble_seed = 12345;
  // Overwrites back.bin with the same plain data under the new seed, to be compared with s, the
  // result of the default seed. The next call undoes it with source and destination being the same
  // file.
  EXPECT_GT(scramble_file(src.c_str(), back.c_str()), 0);
  EXPECT_NE(ReadBytes(back), s);
  EXPECT_GT(scramble_file(back.c_str(), back.c_str()), 0);
  const std::vector<uint8_t> again = ReadBytes(back);
  EXPECT_EQ(std::string(again.begin(), again.end()), data);
  scramble_seed = kDefaultScrambleSeed;

  // The failure is reported on standard output as well as by -1, so the output is captured to
  // check the message and to keep it out of the test log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(scramble_file((dir / "none").c_str(), mid.c_str()), -1);
  EXPECT_EQ(scramble_file(src.c_str(), (dir / "no/such/dir").c_str()), -1);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("\n Can't open file "), std::string::npos);
  // The old destination is untouched by a failed run.
  EXPECT_EQ(ReadBytes(mid), s);
}

// The temporary is never a name another user can guess and plant: a symlink
// at the place of a fixed temporary name is not followed, and nothing but
// the destination changes.
TEST(Scramble, TemporaryFollowsNoSymlink) {
  qv_test::TempDir dir;
  const std::string src = dir / "plain.bin", dst = dir / "out.bin", victim = dir / "victim";
  std::ofstream(src, std::ios::binary) << "secret data";
  std::ofstream(victim, std::ios::binary) << "victim";
  ASSERT_EQ(::symlink(victim.c_str(), (dst + ".scr-tmp").c_str()), 0);
  EXPECT_GT(scramble_file(src.c_str(), dst.c_str()), 0);
  const std::vector<uint8_t> v = ReadBytes(victim);
  EXPECT_EQ(std::string(v.begin(), v.end()), "victim");
  // Eleven bytes, the length of the source text: scrambling keeps the size, and the file at the
  // destination is complete.
  EXPECT_EQ(ReadBytes(dst).size(), 11u);
  int others = 0;
  // rfind with position 0 can match at the start of the name alone, so this counts entries with
  // that prefix in the folder of the destination.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind(".qvtmp-", 0) == 0) ++others;
  EXPECT_EQ(others, 0) << "no temporary is left";
}

}  // namespace
