// What the user does, as a view posts it: the keyboard focus the window
// system moves, Enter on indicators and graphs, cursor drags.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "platform/rt/ui/ui_view.h"

namespace qv {
namespace {

struct Seen {
  int control, event, data1;
};
std::vector<Seen> g_seen;

int Record(int, int control, int event, void*, int data1, int) {
  g_seen.push_back({control, event, data1});
  return 0;
}

class User : public ::testing::Test {
 protected:
  void SetUp() override {
    UiResetModel();
    DisableBreakOnLibraryErrors();
    g_seen.clear();
    panel_ = NewPanel(0, "P", 10, 10, 300, 400);
    button_ = NewCtrl(panel_, CTRL_COMMAND_BUTTON, "Start", 10, 10);
    shown_ = NewCtrl(panel_, CTRL_NUMERIC, "Ticks", 50, 10);
    SetCtrlAttribute(panel_, shown_, ATTR_CTRL_MODE, VAL_INDICATOR);
    graph_ = NewCtrl(panel_, CTRL_GRAPH, "Graph", 90, 10);
    for (int c : {button_, shown_, graph_}) InstallCtrlCallback(panel_, c, Record, nullptr);
    DisplayPanel(panel_);
    Drain();
  }
  void TearDown() override {
    UiResetModel();
    EnableBreakOnLibraryErrors();
  }
  void Drain() {
    for (int i = 0; i < 5; ++i) ProcessSystemEvents();
  }
  int Count(int control, int event) {
    int n = 0;
    for (const Seen& s : g_seen) n += s.control == control && s.event == event;
    return n;
  }
  int Enter() {
    g_seen.clear();
    UserKey(panel_, VAL_ENTER_VKEY);
    Drain();
    return Count(button_, EVENT_COMMIT) + Count(graph_, EVENT_COMMIT);
  }
  int panel_ = 0, button_ = 0, shown_ = 0, graph_ = 0;
};

TEST_F(User, EnterActsOnlyWhereTheKeyboardFocusIs) {
  ASSERT_EQ(UserFocusCtrl(panel_, button_), 0);
  EXPECT_EQ(Enter(), 1);
  // Dimmed during a run and back again: the focus went on meanwhile, so a
  // later Enter does not press the button.
  SetCtrlAttribute(panel_, button_, ATTR_DIMMED, 1);
  EXPECT_EQ(GetActiveCtrl(panel_), 0);
  SetCtrlAttribute(panel_, button_, ATTR_DIMMED, 0);
  EXPECT_EQ(Enter(), 0);
  // The window system puts the focus on an indicator: Enter commits nothing,
  // and the button hears it lost the focus.
  ASSERT_EQ(UserFocusCtrl(panel_, button_), 0);
  Drain();
  g_seen.clear();
  ASSERT_EQ(UserFocusMoved(panel_, shown_), 0);
  Drain();
  EXPECT_EQ(Count(button_, EVENT_LOST_FOCUS), 1);
  EXPECT_EQ(Enter(), 0);
  EXPECT_EQ(Count(shown_, EVENT_COMMIT), 0);
  // Moved to an operable control, it is the active one.
  ASSERT_EQ(UserFocusMoved(panel_, button_), 0);
  EXPECT_EQ(GetActiveCtrl(panel_), button_);
}

TEST_F(User, EnterOnAGraphCommitsItsActiveCursorOnly) {
  ASSERT_EQ(UserFocusCtrl(panel_, graph_), 0);
  EXPECT_EQ(Enter(), 0) << "a graph without cursors";
  SetCtrlAttribute(panel_, graph_, ATTR_NUM_CURSORS, 3);
  SetActiveGraphCursor(panel_, graph_, 2);
  EXPECT_EQ(Enter(), 1);
  for (const Seen& s : g_seen)
    if (s.event == EVENT_COMMIT) {
      EXPECT_EQ(s.data1, 2);
    }
  SetCursorAttribute(panel_, graph_, 2, ATTR_CURSOR_ENABLED, 0);
  EXPECT_EQ(Enter(), 0) << "the active cursor is disabled";
}

TEST_F(User, CursorDragChangesWhileMovingAndCommitsOnceAtTheRelease) {
  SetCtrlAttribute(panel_, graph_, ATTR_NUM_CURSORS, 2);
  SetAxisScalingMode(panel_, graph_, VAL_XAXIS, VAL_MANUAL, 0, 100);
  SetAxisScalingMode(panel_, graph_, VAL_LEFT_YAXIS, VAL_MANUAL, 0, 100);
  for (double x : {10.0, 20.0, 30.0}) ASSERT_EQ(UserMoveCursor(panel_, graph_, 2, x, 5, UiCursorDrag::Moving), 0);
  ASSERT_EQ(UserMoveCursor(panel_, graph_, 2, 40, 5, UiCursorDrag::Released), 0);
  Drain();
  EXPECT_EQ(Count(graph_, EVENT_VAL_CHANGED), 4);
  EXPECT_EQ(Count(graph_, EVENT_COMMIT), 1);
  for (const Seen& s : g_seen) EXPECT_EQ(s.data1, 2);
  // A click (press and release on the spot): one commit, one change.
  g_seen.clear();
  UserMoveCursor(panel_, graph_, 1, 50, 50, UiCursorDrag::Moving);
  UserMoveCursor(panel_, graph_, 1, 50, 50, UiCursorDrag::Released);
  Drain();
  EXPECT_EQ(Count(graph_, EVENT_VAL_CHANGED), 1);
  EXPECT_EQ(Count(graph_, EVENT_COMMIT), 1);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Counts and indexes from the caller are never added where the sum can
// overflow (the sanitizer build traps it): the largest count means "to the end".
TEST(CountsAndIndexes, LargestCountsDeleteToTheEnd) {
  UiResetModel();
  DisableBreakOnLibraryErrors();
  const int panel = NewPanel(0, "P", 0, 0, 200, 200);
  const int box = NewCtrl(panel, CTRL_TEXT_BOX, "Box", 0, 0);
  const int list = NewCtrl(panel, CTRL_LIST_BOX, "List", 0, 100);
  for (int i = 0; i < 4; ++i) {
    InsertTextBoxLine(panel, box, -1, "line");
    InsertListItem(panel, list, -1, "item", i);
  }
  SetCtrlIndex(panel, list, 3);
  EXPECT_EQ(DeleteTextBoxLines(panel, box, 2, INT_MAX), 0);
  int n = 0;
  GetNumTextBoxLines(panel, box, &n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(DeleteListItem(panel, list, 1, INT_MAX), 0);
  GetNumListItems(panel, list, &n);
  EXPECT_EQ(n, 1);
  int index = -1;
  GetCtrlIndex(panel, list, &index);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(DeleteTextBoxLines(panel, box, INT_MAX, INT_MAX), UIE_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(DeleteListItem(panel, list, INT_MAX, 1), UIE_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(SetCtrlAttribute(panel, box, ATTR_FIRST_VISIBLE_LINE, INT_MAX), 0);
  EXPECT_EQ(SetCtrlAttribute(panel, box, ATTR_VISIBLE_LINES, INT_MAX), 0);
  UiResetModel();
  EnableBreakOnLibraryErrors();
}

}  // namespace
}  // namespace qv
