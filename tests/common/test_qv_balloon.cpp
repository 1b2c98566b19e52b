// Help balloons under the fake clock: when they come and go, where they are
// placed, and what suppresses them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ident_testutil.h"
#include "common/qv_balloon.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_view.h"

#if QV_TEST_HEADLESS

namespace {

using namespace qv;

constexpr int kPanelTop = 100, kPanelLeft = 100, kPanelHeight = 400, kPanelWidth = 600;

class BalloonTest : public qv_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    InstallFakeClock(1000.0);
    parent_ = NewPanel(0, "Main", kPanelTop, kPanelLeft, kPanelHeight, kPanelWidth);
    a_ = NewCtrl(parent_, CTRL_NUMERIC, "", 50, 50);
    b_ = NewCtrl(parent_, CTRL_NUMERIC, "", 50, 300);
    right_ = NewCtrl(parent_, CTRL_NUMERIC, "", 200, 560);
    bottom_ = NewCtrl(parent_, CTRL_NUMERIC, "", 370, 50);
    DisplayPanel(parent_);
    SetActivePanel(parent_);
  }
  void TearDown() override {
    ControlHelp_Discard(help_);
    RemoveFakeClock();
    StoreTest::TearDown();
  }

  // The context takes malloc'ed tables.
  void Create(int top_level = 0) {
    const std::vector<int> ids = {a_, b_, -1, right_, bottom_};
    const std::vector<const char*> texts = {"Counts of A", "Counts of B", "ignored",
                                            "Near the right edge", "Near the bottom"};
    int* table = static_cast<int*>(std::malloc(ids.size() * sizeof(int)));
    char** desc = static_cast<char**>(std::malloc(ids.size() * sizeof(char*)));
    for (size_t i = 0; i < ids.size(); ++i) {
      table[i] = ids[i];
      desc[i] = strdup(texts[i]);
    }
    ASSERT_EQ(
        ControlHelp_New(parent_, table, static_cast<int>(ids.size()), desc, &help_, top_level), 0);
    ASSERT_NE(help_, nullptr);
    // Start from a mouse on no control, so nothing of an earlier test counts.
    MouseAt(10, 10);
    Run(1.0);
  }
  void MouseAt(int x, int y) { UserMouseState(kPanelLeft + x, kPanelTop + y, false, false, 0); }
  void MouseOn(int ctrl) {
    int t, l, h, w;
    GetCtrlBoundingRect(parent_, ctrl, &t, &l, &h, &w);
    MouseAt(l + w / 2, t + h / 2);
  }
  // Lets run-time seconds pass in steps of 10 ms.
  void Run(double seconds) {
    const int steps = static_cast<int>(seconds * 100 + 0.5);
    for (int i = 0; i < steps; ++i) {
      AdvanceFakeClock(0.01);
      ProcessSystemEvents();
    }
  }
  bool Shown() {
    int visible = 0;
    GetPanelAttribute(help_->balloon_panel, ATTR_VISIBLE, &visible);
    EXPECT_EQ(visible, ControlHelp_Active(help_));
    return ControlHelp_Active(help_) == 1;
  }
  std::string Text() {
    std::string t;
    GetCtrlVal(help_->balloon_panel, help_->text_ctrl, &t);
    return t;
  }
  void BalloonRect(int* top, int* left, int* height, int* width) {
    GetPanelPos(help_->balloon_panel, top, left);
    GetPanelSize(help_->balloon_panel, height, width);
  }
  void CtrlRect(int ctrl, int* top, int* left, int* height, int* width) {
    GetCtrlBoundingRect(parent_, ctrl, top, left, height, width);
  }

  int parent_ = 0, a_ = 0, b_ = 0, right_ = 0, bottom_ = 0;
  ControlHelpStruct* help_ = nullptr;
};

TEST_F(BalloonTest, TimingSequence) {
  Create();
  EXPECT_FALSE(Shown());

  // Slow: a poll (every 0.5 s) notes the control, the next one shows it:
  // after 0.5 to 1.0 s.
  MouseOn(a_);
  Run(0.45);
  EXPECT_FALSE(Shown());
  Run(0.6);
  ASSERT_TRUE(Shown());
  EXPECT_EQ(Text(), "Counts of A");
  int t, l, h, w, ct, cl, ch, cw;
  BalloonRect(&t, &l, &h, &w);
  CtrlRect(a_, &ct, &cl, &ch, &cw);
  EXPECT_EQ(l, cl + cw / 2);
  EXPECT_EQ(t, ct + ch + 8);
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);

  // Off the controls: hidden at the next (fast) poll; the next balloon
  // needs only 0.1 s.
  MouseAt(200, 250);
  Run(0.12);
  EXPECT_FALSE(Shown());
  MouseOn(b_);
  Run(0.08);
  EXPECT_FALSE(Shown());
  Run(0.15);
  ASSERT_TRUE(Shown());
  EXPECT_EQ(Text(), "Counts of B");

  // After 8 s the balloon goes; resting on the same control shows nothing.
  Run(7.7);
  EXPECT_TRUE(Shown());
  Run(0.4);
  EXPECT_FALSE(Shown());
  Run(3.0);
  EXPECT_FALSE(Shown());

  // Another control and back: both shown again (slow after the hide).
  MouseOn(a_);
  Run(0.45);
  EXPECT_FALSE(Shown());
  Run(0.65);
  EXPECT_TRUE(Shown());
  EXPECT_EQ(Text(), "Counts of A");
  MouseOn(b_);
  Run(0.25);
  EXPECT_TRUE(Shown());
  EXPECT_EQ(Text(), "Counts of B");

  // Out of the panel: hidden, slow again.
  MouseAt(-20, 50);
  Run(0.15);
  EXPECT_FALSE(Shown());
  EXPECT_EQ(help_->fast, 0);
}

TEST_F(BalloonTest, DisabledShowsNothingAndEnablingPollsAgain) {
  Create();
  ControlHelp_Enable(help_, 0);
  MouseOn(a_);
  Run(3.0);
  EXPECT_FALSE(Shown());
  EXPECT_EQ(help_->poll_enabled, 0);
  ControlHelp_Enable(help_, 1);
  Run(1.1);
  EXPECT_TRUE(Shown());
}

TEST_F(BalloonTest, PlacementAtTheEdges) {
  Create();
  // Near the right edge: the balloon ends one pixel inside the panel.
  MouseOn(right_);
  Run(1.1);
  ASSERT_TRUE(Shown());
  int t, l, h, w;
  BalloonRect(&t, &l, &h, &w);
  EXPECT_EQ(l + w, kPanelWidth - 1);
  // Near the bottom: above the control.
  MouseAt(300, 300);
  Run(0.15);
  MouseOn(bottom_);
  Run(0.25);
  ASSERT_TRUE(Shown());
  int ct, cl, ch, cw;
  BalloonRect(&t, &l, &h, &w);
  CtrlRect(bottom_, &ct, &cl, &ch, &cw);
  EXPECT_EQ(t, ct - h - 8);
}

TEST_F(BalloonTest, TopLevelBalloonUsesScreenCoordinates) {
  Create(1);
  int parent_of = -1;
  GetPanelAttribute(help_->balloon_panel, ATTR_PANEL_PARENT, &parent_of);
  EXPECT_EQ(parent_of, 0);
  MouseOn(a_);
  Run(1.1);
  ASSERT_TRUE(Shown());
  int t, l, h, w, ct, cl, ch, cw;
  BalloonRect(&t, &l, &h, &w);
  CtrlRect(a_, &ct, &cl, &ch, &cw);
  EXPECT_EQ(l, kPanelLeft + cl + cw / 2);
  EXPECT_EQ(t, kPanelTop + ct + ch + 8);
  EXPECT_EQ(GetActivePanel(), parent_);  // the parent keeps the focus
}

TEST_F(BalloonTest, ChildPanelOverAControlSuppressesItsBalloon) {
  Create();
  const int child = NewPanel(parent_, "Cover", 30, 30, 60, 100);
  DisplayPanel(child);
  SetActivePanel(parent_);
  MouseOn(a_);
  Run(2.0);
  EXPECT_FALSE(Shown());
  HidePanel(child);
  Run(1.1);
  EXPECT_TRUE(Shown());
}

TEST_F(BalloonTest, NothingForParentZeroAndDiscardRemovesThePanel) {
  ControlHelpStruct* none = nullptr;
  EXPECT_EQ(ControlHelp_New(0, nullptr, 0, nullptr, &none, 0), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ControlHelp_Active(nullptr), 0);
  Create();
  const int balloon = help_->balloon_panel;
  EXPECT_EQ(ControlHelp_Discard(help_), 0);
  help_ = nullptr;
  int v = 0;
  EXPECT_LT(GetPanelAttribute(balloon, ATTR_VISIBLE, &v), 0);
}

TEST_F(BalloonTest, BoundingRectAndColours) {
  const int p = NewPanel(0, "Framed", 50, 40, 200, 300);
  SetPanelAttribute(p, ATTR_FRAME_THICKNESS, 4);
  SetPanelAttribute(p, ATTR_TITLEBAR_VISIBLE, 1);
  SetPanelAttribute(p, ATTR_TITLEBAR_THICKNESS, 20);
  Rect r;
  ASSERT_EQ(GetPanelBoundingRect(p, &r), 0);
  EXPECT_EQ(r.left, 36);
  EXPECT_EQ(r.top, 26);
  EXPECT_EQ(r.height, 228);
  EXPECT_EQ(r.width, 308);
  SetPanelAttribute(p, ATTR_TITLEBAR_VISIBLE, 0);
  SetPanelPos(p, 2, 40);
  ASSERT_EQ(GetPanelBoundingRect(p, &r), 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.height, 208);
  EXPECT_LT(GetPanelBoundingRect(99999, &r), 0);
  // The system's 0x00BBGGRR colours in 0x00RRGGBB form.
  const int bk = GetSysColor(COLOR_INFOBK);
  EXPECT_EQ(BalloonBackColor(), ((bk & 0xFF) << 16) | (bk & 0xFF00) | ((bk >> 16) & 0xFF));
}

}  // namespace

#endif  // QV_TEST_HEADLESS
