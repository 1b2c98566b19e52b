// The conformance suite: panels, events and callbacks, modality, lists,
// text boxes, menus, graphs, timers and popups, through the run-time API.
#include "platform/rt/ui/conformance/ui_conformance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rt/headless/headless.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "platform/rt/ui/ui_view.h"
#include "support/test_env.h"
#include "uir/conformance_uir.h"

namespace qv {

namespace {

const char* kUir = "conformance.uir";

// One recorded callback call. Panel callbacks leave control at 0, and d1 and d2 keep the event
// data as it was passed.
struct Rec {
  int panel, control, event, d1, d2;
};

// The three Conf callbacks append to these records while a poll runs them, and the tests read them
// afterwards. SetUp empties them; a test empties them again between steps whose counts must not
// mix.
std::vector<Rec> g_ctrl;
std::vector<Rec> g_panel;
std::vector<Rec> g_menu;  // panel = menu bar, control = item, d1 = panel
std::vector<std::string> g_dropped;
// -1 stands for none, so that the callbacks swallow nothing.
int g_swallow = -1;  // the callbacks return 1 for this event

// This also resets g_swallow, so a test that wants an event swallowed has to set g_swallow after
// this call, not before.
void ClearRecords() {
  g_ctrl.clear();
  g_panel.clear();
  g_menu.clear();
  g_dropped.clear();
  g_swallow = -1;
}

// A negative control counts the event for all controls.
int Count(const std::vector<Rec>& v, int event, int control = -1) {
  int n = 0;
  for (const Rec& r : v)
    if (r.event == event && (control < 0 || r.control == control)) ++n;
  return n;
}

// Polls until nothing is left; returns the commits that came back.
std::vector<std::pair<int, int>> Drain(int polls = 4) {
  std::vector<std::pair<int, int>> commits;
  // GetUserEvent runs the callbacks itself and returns only commits that have none, so the inner
  // loop collects just those and stops at the first poll with nothing to return. The outer loop
  // polls again after that, which gives events that arrive a little later their chance.
  for (int i = 0; i < polls; ++i) {
    int p = 0, c = 0;
    while (GetUserEvent(0, &p, &c) == EVENT_COMMIT) commits.emplace_back(p, c);
  }
  return commits;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns int. After a failed load the caller therefore goes on with the error code as its panel
// handle.
int LoadMain() {
  int p = LoadPanel(0, kUir, MAIN);
  EXPECT_GT(p, 0) << GetUILastErrorText();
  EXPECT_EQ(DisplayPanel(p), 0);
  return p;
}

}  // namespace

// Records the call first and then decides the result, so a swallowed event still shows up in
// g_ctrl. Returning 1 keeps the default action of the event from following, such as the step of a
// numeric after an arrow key.
int ConfCtrlCallback(int panel, int control, int event, void*, int d1, int d2) {
  g_ctrl.push_back({panel, control, event, d1, d2});
  return event == g_swallow ? 1 : 0;
}

int ConfPanelCallback(int panel, int event, void*, int d1, int d2) {
  g_panel.push_back({panel, 0, event, d1, d2});
  // The file list is fetched while the event is being handled and kept in g_dropped, where the
  // test can compare it after the poll.
  if (event == EVENT_FILESDROPPED) GetDroppedFiles(&g_dropped);
  return event == g_swallow ? 1 : 0;
}

// A menu callback gets no event number, so EVENT_COMMIT is filled in to give the record the same
// form as the others. The panel goes into d1, because the panel field already holds the bar.
void ConfMenuCallback(int bar, int item, void*, int panel) { g_menu.push_back({bar, item, EVENT_COMMIT, panel, 0}); }

// Bundles what the fixture needs to run the suite on one view: a name for messages, an install
// step and a remove step. Installing the headless view always reports success, so the string for a
// reason stays unused.
UiViewFactory HeadlessViewFactory() {
  return UiViewFactory{"Headless",
                       [](std::string*) {
                         InstallHeadlessView();
                         return true;
                       },
                       [] { RemoveHeadlessView(); }};
}

// Each test starts from an empty model, script, popup log and record set, and only then installs
// the view given by the test parameter. The callbacks must be registered before a panel is loaded,
// because LoadPanel looks them up by name and fails with UIE_CALLBACK_NOT_FOUND for a name it does
// not know.
void UiConformance::SetUp() {
  UiResetModel();
  ResetUiScript();
  ClearHeadlessPopupLog();
  ClearRecords();
  std::string why;
  // A failure here ends SetUp and skips the test body, but GoogleTest still calls TearDown, so the
  // remove step also runs after an install that did not succeed.
  ASSERT_TRUE(GetParam().install(&why)) << GetParam().name << ": " << why;
  // Each entry fills one of the three callback slots and leaves the others null.
  // NotRegisteredCallback has to stay out of this table, since LoadFailsCleanly counts on its
  // lookup failing. The count passed below must match the number of entries.
  const UiCallbackEntry table[] = {
      {"ConfCtrlCallback", ConfCtrlCallback, nullptr, nullptr},
      {"ConfPanelCallback", nullptr, ConfPanelCallback, nullptr},
      {"ConfMenuCallback", nullptr, nullptr, ConfMenuCallback},
  };
  ASSERT_EQ(RegisterCallbacks(table, 3), 0);
  SetSleepPolicy(VAL_SLEEP_LITTLE);
  DisableBreakOnLibraryErrors();  // the failures below are on purpose
}

// The script and the model are reset while the view is still installed, and the view goes last.
// The fake clock is removed whether or not the test installed one, so it cannot leak into the next
// test when an ASSERT leaves early.
void UiConformance::TearDown() {
  ResetUiScript();
  UiResetModel();
  RemoveFakeClock();
  EnableBreakOnLibraryErrors();
  GetParam().remove();
}

// ---------------------------------------------------------------- panels

TEST_P(UiConformance, PanelsLoadByNumberWithTheirResourceValues) {
  // MAIN and DIALOG are resource numbers, while LoadPanel returns a handle. The other calls take
  // the handle, and errors come back in its place as values that are not positive.
  int main = LoadPanel(0, kUir, MAIN);
  int dialog = LoadPanel(0, kUir, DIALOG);
  ASSERT_GT(main, 0);
  ASSERT_GT(dialog, 0);
  EXPECT_NE(main, dialog);
  std::string title;
  GetPanelAttribute(main, ATTR_TITLE, &title);
  EXPECT_EQ(title, "Conformance");
  // visible starts at 1, so the 0 expected below proves that the call really wrote the value.
  int w = 0, h = 0, n = 0, visible = 1;
  GetPanelAttribute(main, ATTR_WIDTH, &w);
  GetPanelAttribute(main, ATTR_HEIGHT, &h);
  GetPanelAttribute(main, ATTR_NUM_CTRLS, &n);
  GetPanelAttribute(main, ATTR_VISIBLE, &visible);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  // The number of controls in the resource; a control added to the MAIN panel changes it.
  EXPECT_EQ(n, 18);
  EXPECT_EQ(visible, 0);  // loaded hidden
  double num = 0;
  EXPECT_EQ(GetCtrlVal(main, MAIN_NUM, &num), 0);
  EXPECT_EQ(num, 5.0);
  std::string msg;
  GetCtrlVal(main, MAIN_MSG, &msg);
  EXPECT_EQ(msg, "Hello");
  int ring = 0;
  GetCtrlVal(main, MAIN_RING, &ring);
  EXPECT_EQ(ring, 2);
  // Two loads of one resource are two panels.
  int again = LoadPanel(0, kUir, MAIN);
  EXPECT_GT(again, 0);
  EXPECT_NE(again, main);
  // main, dialog and again; hidden panels count too.
  EXPECT_EQ(GetTopLevelPanels().size(), 3u);
}

TEST_P(UiConformance, LoadFailsCleanly) {
  // detail is the text that the last error message has to contain, so the user learns which file,
  // resource or callback was at fault.
  struct Case {
    const char* file;
    int resource;
    int code;
    const char* detail;
  } cases[] = {
      {kUir, 99, UIE_RESOURCE_NOT_FOUND, "99"},
      {"no-such-file.uir", MAIN, UIE_FILE_NOT_FOUND, "no-such-file.uir"},
      {kUir, BROKEN, UIE_CALLBACK_NOT_FOUND, "NotRegisteredCallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(LoadPanel(0, c.file, c.resource), c.code);
    EXPECT_NE(std::string(GetUILastErrorText()).find(c.detail), std::string::npos) << GetUILastErrorText();
  }
  EXPECT_TRUE(GetTopLevelPanels().empty());  // nothing half-made stays behind
  // A parent of 0 means a top-level panel; any other value must be the handle of a loaded panel.
  EXPECT_EQ(LoadPanel(12345, kUir, MAIN), UIE_BAD_PANEL);
  EXPECT_EQ(LoadMenuBar(0, kUir, 7), UIE_RESOURCE_NOT_FOUND);
}

TEST_P(UiConformance, ChildPanelsDisplayHideDiscard) {
  int main = LoadMain();
  int child = LoadPanel(main, kUir, CHILD);
  ASSERT_GT(child, 0);
  int parent = 0;
  GetPanelAttribute(child, ATTR_PANEL_PARENT, &parent);
  EXPECT_EQ(parent, main);
  EXPECT_EQ(GetChildPanels(main), std::vector<int>{child});
  EXPECT_EQ(DisplayPanel(child), 0);
  // Displaying a panel also makes it the active one.
  EXPECT_EQ(GetActivePanel(), child);
  EXPECT_EQ(HidePanel(child), 0);
  int vis = 1;
  GetPanelAttribute(child, ATTR_VISIBLE, &vis);
  EXPECT_EQ(vis, 0);
  EXPECT_EQ(DiscardPanel(main), 0);  // takes its children along
  // The child's handle is refused although only its parent was discarded.
  EXPECT_EQ(GetPanelAttribute(child, ATTR_VISIBLE, &vis), UIE_BAD_PANEL);
  EXPECT_EQ(DiscardPanel(main), UIE_BAD_PANEL);
}

// ---------------------------------------------------------------- events

TEST_P(UiConformance, CommitWithoutCallbackIsReturnedByThePoll) {
  int main = LoadMain();
  // Both start at -1, so the zeros below show that an empty poll overwrites them.
  int p = -1, c = -1;
  EXPECT_EQ(GetUserEvent(0, &p, &c), 0);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(c, 0);
  ASSERT_EQ(UserCommitCtrl(main, MAIN_BUTTON), 0);
  EXPECT_EQ(GetUserEvent(0, &p, &c), EVENT_COMMIT);
  EXPECT_EQ(p, main);
  EXPECT_EQ(c, MAIN_BUTTON);
  EXPECT_EQ(GetUserEvent(0, &p, &c), 0);
  // A value entered in a control without callback: the value is there when the commit comes.
  ASSERT_EQ(UserOperateCtrl(main, MAIN_INT, 7.0), 0);
  // Only the commit is returned; the change of value on the way to it does not come back from the
  // poll.
  EXPECT_EQ(GetUserEvent(0, &p, &c), EVENT_COMMIT);
  int v = 0;
  GetCtrlVal(main, MAIN_INT, &v);
  EXPECT_EQ(v, 7);
}

TEST_P(UiConformance, CommitWithCallbackRunsInsideThePoll) {
  int main = LoadMain();
  // The user functions only queue the event. The callback runs later, inside GetUserEvent, which
  // is why g_ctrl is still empty on the next line.
  ASSERT_EQ(UserOperateCtrl(main, MAIN_NUM, 12.5), 0);
  EXPECT_TRUE(g_ctrl.empty());  // nothing runs before the poll
  auto commits = Drain();
  EXPECT_TRUE(commits.empty());
  // Exactly two calls in a fixed order: the change of value comes ahead of the commit.
  ASSERT_EQ(g_ctrl.size(), 2u);
  EXPECT_EQ(g_ctrl[0].event, EVENT_VAL_CHANGED);
  EXPECT_EQ(g_ctrl[1].event, EVENT_COMMIT);
  EXPECT_EQ(g_ctrl[1].panel, main);
  EXPECT_EQ(g_ctrl[1].control, MAIN_NUM);
  double v = 0;
  GetCtrlVal(main, MAIN_NUM, &v);
  EXPECT_EQ(v, 12.5);
  // The same value again: a commit without value-changed.
  ClearRecords();
  UserOperateCtrl(main, MAIN_NUM, 12.5);
  Drain();
  EXPECT_EQ(Count(g_ctrl, EVENT_VAL_CHANGED), 0);
  EXPECT_EQ(Count(g_ctrl, EVENT_COMMIT), 1);
}

TEST_P(UiConformance, UserCannotOperateDimmedHiddenOrIndicatorControls) {
  int main = LoadMain();
  // The refusal comes from the user call itself, before anything is queued.
  EXPECT_EQ(UserCommitCtrl(main, MAIN_DIMMED), UIE_CTRL_NOT_OPERABLE);
  EXPECT_EQ(UserOperateCtrl(main, MAIN_IND, 1.0), UIE_CTRL_NOT_OPERABLE);
  // The button was operable until now, so the next refusal comes from hiding it alone.
  SetCtrlAttribute(main, MAIN_BUTTON, ATTR_VISIBLE, 0);
  EXPECT_EQ(UserCommitCtrl(main, MAIN_BUTTON), UIE_CTRL_NOT_OPERABLE);
  SetCtrlAttribute(main, MAIN_DIMMED, ATTR_DIMMED, 0);
  EXPECT_EQ(UserCommitCtrl(main, MAIN_DIMMED), 0);
  HidePanel(main);
  EXPECT_EQ(UserCommitCtrl(main, MAIN_DIMMED), UIE_CTRL_NOT_OPERABLE);  // not on screen
  // One commit was accepted before the panel was hidden. The test leaves open whether it is still
  // delivered, but there can be no second one.
  EXPECT_TRUE(Drain().size() <= 1u);
}

TEST_P(UiConformance, KeysGoToTheActiveControlBeforeItApplies) {
  int main = LoadMain();
  // Keys go to the active control of the panel, so the numeric must be made active first.
  ASSERT_EQ(SetActiveCtrl(main, MAIN_NUM), 0);
  // Up steps the numeric by its increment, after the key press reached the callback.
  UserKey(main, VAL_UP_ARROW_VKEY);
  Drain();
  // Asks for at least one record, because the step that follows the key may add events of its own.
  ASSERT_GE(g_ctrl.size(), 1u);
  EXPECT_EQ(g_ctrl[0].event, EVENT_KEYPRESS);
  EXPECT_EQ(g_ctrl[0].d1, VAL_UP_ARROW_VKEY);
  double v = 0;
  GetCtrlVal(main, MAIN_NUM, &v);
  // The loaded value 5.0 plus one increment of 0.5.
  EXPECT_EQ(v, 5.5);
  // A callback that swallows the key keeps the value.
  ClearRecords();
  // Has to follow ClearRecords, which sets g_swallow back to -1.
  g_swallow = EVENT_KEYPRESS;
  UserKey(main, VAL_UP_ARROW_VKEY);
  Drain();
  GetCtrlVal(main, MAIN_NUM, &v);
  // Without the swallowed key the value would now be 6.0.
  EXPECT_EQ(v, 5.5);
  g_swallow = -1;
  // A shortcut key presses its button; FakeKeystroke goes to the active panel.
  ClearRecords();
  FakeKeystroke(VAL_F8_VKEY);
  Drain();
  // The shortcut works although MAIN_NUM, not the button, is the active control.
  EXPECT_EQ(Count(g_ctrl, EVENT_COMMIT, MAIN_CBBUTTON), 1);
}

TEST_P(UiConformance, FocusEventsNameTheOtherControl) {
  int main = LoadMain();
  ASSERT_EQ(UserFocusCtrl(main, MAIN_NUM), 0);
  // The events of this first move are drained and thrown away, so that the two records below
  // belong to the second move alone.
  Drain();
  ClearRecords();
  ASSERT_EQ(UserFocusCtrl(main, MAIN_TEXT), 0);
  // The active control changes at once; the focus events about it wait for the next poll.
  EXPECT_EQ(GetActiveCtrl(main), MAIN_TEXT);
  Drain();
  ASSERT_EQ(g_ctrl.size(), 2u);
  EXPECT_EQ(g_ctrl[0].event, EVENT_LOST_FOCUS);
  EXPECT_EQ(g_ctrl[0].control, MAIN_NUM);
  // For a lost focus, d1 names the control that receives it.
  EXPECT_EQ(g_ctrl[0].d1, MAIN_TEXT);
  EXPECT_EQ(g_ctrl[1].event, EVENT_GOT_FOCUS);
  EXPECT_EQ(g_ctrl[1].control, MAIN_TEXT);
}

TEST_P(UiConformance, CloseBoxAndDroppedFilesReachThePanel) {
  int main = LoadMain();
  ASSERT_EQ(UserClosePanel(main), 0);
  auto commits = Drain();
  // The panel callback sees the close first. Only when it returns 0 does the commit of the panel's
  // close control follow.
  EXPECT_EQ(Count(g_panel, EVENT_CLOSE), 1);
  ASSERT_EQ(commits.size(), 1u);  // the close control, which has no callback
  EXPECT_EQ(commits[0], std::make_pair(main, MAIN_CLOSE));
  // A panel callback that swallows the close keeps the close control quiet.
  ClearRecords();
  g_swallow = EVENT_CLOSE;
  UserClosePanel(main);
  EXPECT_TRUE(Drain().empty());
  g_swallow = -1;
  // The second name contains a space, which must not split it into two files.
  ASSERT_EQ(UserDropFiles(main, {"/data/a.sdt", "/data/b c.set"}), 0);
  Drain();
  EXPECT_EQ(Count(g_panel, EVENT_FILESDROPPED), 1);
  EXPECT_EQ(g_dropped, (std::vector<std::string>{"/data/a.sdt", "/data/b c.set"}));
  int dialog = LoadPanel(0, kUir, DIALOG);
  DisplayPanel(dialog);
  // This panel does not take dropped files, so the drop is refused at once and nothing is queued.
  EXPECT_EQ(UserDropFiles(dialog, {"/x"}), UIE_NOT_SUPPORTED);
  // The user moves to another window and back, and resizes the panel.
  int other = LoadMain();
  Drain(20);  // a window system may activate the new window a little later
  // Displaying the other panel took the focus away. main has to be active again before it can lose
  // the focus in the recorded part.
  ASSERT_EQ(UserActivatePanel(main), 0);
  Drain();
  ClearRecords();
  ASSERT_EQ(UserActivatePanel(other), 0);
  // The height comes before the width: 300 high and 500 wide, as the checks at the end confirm.
  ASSERT_EQ(UserResizePanel(main, 300, 500), 0);
  Drain();
  // Returns a pointer into g_panel, valid only until the vector changes, so no poll may run
  // between a search and the use of its result. The cast gives both return statements the same
  // type, which the deduction of the lambda's return type requires.
  auto find = [&](int panel, int event) {
    for (const Rec& r : g_panel)
      if (r.panel == panel && r.event == event) return &r;
    return static_cast<const Rec*>(nullptr);
  };
  const Rec* lost = find(main, EVENT_LOST_FOCUS);
  const Rec* got = find(other, EVENT_GOT_FOCUS);
  const Rec* size = find(main, EVENT_PANEL_SIZE);
  // Guards the dereference of lost below; a failure ends the test here.
  ASSERT_TRUE(lost && got && size);
  EXPECT_EQ(lost->d1, other);  // the panel that took the focus
  EXPECT_EQ(GetActivePanel(), other);
  int w = 0, h = 0;
  GetPanelAttribute(main, ATTR_WIDTH, &w);
  GetPanelAttribute(main, ATTR_HEIGHT, &h);
  EXPECT_EQ(w, 500);
  EXPECT_EQ(h, 300);
}

// ---------------------------------------------------------------- modality

TEST_P(UiConformance, AnInstalledPopupBlocksEventsOfOtherPanels) {
  int main = LoadMain();
  int child = LoadPanel(main, kUir, CHILD);
  DisplayPanel(child);
  // Only loaded, not displayed; InstallPopup is what brings it up and makes it active.
  int dialog = LoadPanel(0, kUir, DIALOG);
  // Queued before the popup came: no longer delivered once it is installed.
  ASSERT_EQ(UserCommitCtrl(main, MAIN_BUTTON), 0);
  ASSERT_EQ(InstallPopup(dialog), 0);
  EXPECT_EQ(GetActivePanel(), dialog);
  EXPECT_EQ(GetActivePopup(), dialog);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(UserCommitCtrl(main, MAIN_BUTTON), UIE_PANEL_BLOCKED);
  // A child of the blocked panel is blocked along with it.
  EXPECT_EQ(UserCommitCtrl(child, CHILD_BTN), UIE_PANEL_BLOCKED);
  EXPECT_EQ(UserClosePanel(main), UIE_PANEL_BLOCKED);
  EXPECT_EQ(UserCommitCtrl(dialog, DIALOG_OK), 0);
  auto commits = Drain();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0], std::make_pair(dialog, DIALOG_OK));
  // The popup's shortcut keys work; the main panel's do not.
  FakeKeystroke(VAL_F8_VKEY);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(g_ctrl.empty());
  ASSERT_EQ(RemovePopup(0), 0);
  int vis = 1;
  GetPanelAttribute(dialog, ATTR_VISIBLE, &vis);
  // Removing the popup hides the panel but does not discard it: its handle still answers.
  EXPECT_EQ(vis, 0);
  EXPECT_EQ(UserCommitCtrl(main, MAIN_BUTTON), 0);
  // Just one commit comes back, the new one. The commit queued before the popup was installed has
  // been dropped, not held back until now.
  EXPECT_EQ(Drain().size(), 1u);
  // No popup is left, so a second removal is an error.
  EXPECT_EQ(RemovePopup(0), UIE_NOT_A_POPUP);
}

// ---------------------------------------------------------------- lists and rings

TEST_P(UiConformance, ListsInsertDeleteAndKeepTheCurrentItem) {
  int main = LoadMain();
  // index starts at -2 because -1 is a real answer: it means that the list has no current item.
  int n = 0, index = -2;
  GetNumListItems(main, MAIN_RING, &n);
  EXPECT_EQ(n, 3);
  GetCtrlIndex(main, MAIN_RING, &index);
  EXPECT_EQ(index, 1);  // default value 2 is item "B"
  // The list becomes Z A B C. The current item keeps its identity, not its index, so "B" moves
  // from 1 to 2.
  EXPECT_EQ(InsertListItem(main, MAIN_RING, 0, "Z", 26), 0);
  GetCtrlIndex(main, MAIN_RING, &index);
  EXPECT_EQ(index, 2);  // still "B"
  // Position -1 appends, which makes Z A B C E.
  EXPECT_EQ(InsertListItem(main, MAIN_RING, -1, "E", 5), 0);
  std::string label;
  GetLabelFromIndex(main, MAIN_RING, 4, &label);
  EXPECT_EQ(label, "E");
  int v = 0;
  GetValueFromIndex(main, MAIN_RING, 0, &v);
  EXPECT_EQ(v, 26);
  // The value 3 belongs to "C". That its index is 3 as well comes from the "Z" inserted in front.
  GetIndexFromValue(main, MAIN_RING, &index, 3);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(GetIndexFromValue(main, MAIN_RING, &index, 99), UIE_BAD_VALUE);
  // Index 9 lies well beyond the five items, and unlike -1 it is not taken as the end.
  EXPECT_EQ(InsertListItem(main, MAIN_RING, 9, "far", 1), UIE_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(InsertListItem(main, MAIN_RING, 0, "text", "t"), UIE_BAD_VALUE);  // numeric values
  // Deleting the current item selects the one that took its place.
  SetCtrlIndex(main, MAIN_RING, 2);
  EXPECT_EQ(DeleteListItem(main, MAIN_RING, 2, 1), 0);
  GetCtrlVal(main, MAIN_RING, &v);
  // "B" is gone from index 2, and "C" with the value 3 has moved there.
  EXPECT_EQ(v, 3);
  // A count of -1 deletes from the index to the end: of Z A C E only "Z" remains.
  EXPECT_EQ(DeleteListItem(main, MAIN_RING, 1, -1), 0);  // to the end
  GetNumListItems(main, MAIN_RING, &n);
  EXPECT_EQ(n, 1);
  GetCtrlIndex(main, MAIN_RING, &index);
  EXPECT_EQ(index, 0);
  ClearListCtrl(main, MAIN_RING);
  GetCtrlIndex(main, MAIN_RING, &index);
  EXPECT_EQ(index, -1);
  // An empty list has no current item, so there is no value to read.
  EXPECT_EQ(GetCtrlVal(main, MAIN_RING, &v), UIE_INDEX_OUT_OF_RANGE);
  // The user choosing an item: value-changed and commit (the ring has no callback).
  InsertListItem(main, MAIN_RING, -1, "P", 10);
  InsertListItem(main, MAIN_RING, -1, "Q", 20);
  // The user picks by label; the program then reads the value that belongs to it, 20.
  EXPECT_EQ(UserOperateCtrl(main, MAIN_RING, std::string("Q")), 0);
  auto commits = Drain();
  ASSERT_EQ(commits.size(), 1u);
  GetCtrlVal(main, MAIN_RING, &v);
  EXPECT_EQ(v, 20);
}

TEST_P(UiConformance, CheckableListsAndTextValues) {
  int main = LoadMain();
  int checked = -1, count = -1;
  IsListItemChecked(main, MAIN_LIST, 1, &checked);
  EXPECT_EQ(checked, 0);
  EXPECT_EQ(CheckListItem(main, MAIN_LIST, 1, 1), 0);
  IsListItemChecked(main, MAIN_LIST, 1, &checked);
  EXPECT_EQ(checked, 1);
  // The program checked item 1 and the user checks item 0, so two items are checked in the end.
  ASSERT_EQ(UserCheckListItem(main, MAIN_LIST, 0, true), 0);
  Drain();
  GetNumCheckedItems(main, MAIN_LIST, &count);
  EXPECT_EQ(count, 2);
  char buf[8];
  EXPECT_EQ(GetCtrlVal(main, MAIN_LIST, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "one");
  EXPECT_EQ(SetCtrlVal(main, MAIN_LIST, "two"), 0);
  GetCtrlVal(main, MAIN_LIST, buf, sizeof buf);
  EXPECT_STREQ(buf, "two");
  // A list takes only values that one of its items has; others are refused.
  EXPECT_EQ(SetCtrlVal(main, MAIN_LIST, "three"), UIE_BAD_VALUE);
  // The ring has no check marks, unlike the list.
  EXPECT_EQ(CheckListItem(main, MAIN_RING, 0, 1), UIE_NOT_SUPPORTED);
}

// ---------------------------------------------------------------- text boxes

TEST_P(UiConformance, TextBoxesAppendResetAndReadLines) {
  int main = LoadMain();
  int n = -1;
  GetNumTextBoxLines(main, MAIN_TBOX, &n);
  EXPECT_EQ(n, 0);
  // Setting the value of a text box appends to it. A line may arrive in pieces, and a newline ends
  // a line without opening an empty one: these three calls make three lines.
  SetCtrlVal(main, MAIN_TBOX, "first line\n");
  SetCtrlVal(main, MAIN_TBOX, "second ");
  SetCtrlVal(main, MAIN_TBOX, "line\nthird\n");
  GetNumTextBoxLines(main, MAIN_TBOX, &n);
  EXPECT_EQ(n, 3);
  std::string line;
  GetTextBoxLine(main, MAIN_TBOX, 1, &line);
  EXPECT_EQ(line, "second line");
  int len = 0;
  GetTextBoxLineLength(main, MAIN_TBOX, 2, &len);
  // "third" has 5 characters; the newline is not counted.
  EXPECT_EQ(len, 5);
  std::string all;
  GetCtrlVal(main, MAIN_TBOX, &all);
  EXPECT_EQ(all, "first line\nsecond line\nthird\n");
  // Index 0 inserts at the top and -1 appends, giving zero, first line, second line, third and
  // last.
  InsertTextBoxLine(main, MAIN_TBOX, 0, "zero");
  InsertTextBoxLine(main, MAIN_TBOX, -1, "last");
  GetNumTextBoxLines(main, MAIN_TBOX, &n);
  EXPECT_EQ(n, 5);
  GetTextBoxLine(main, MAIN_TBOX, 4, &line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(GetTextBoxLine(main, MAIN_TBOX, 5, &line), UIE_INDEX_OUT_OF_RANGE);
  SetCtrlAttribute(main, MAIN_TBOX, ATTR_FIRST_VISIBLE_LINE, 3);
  int first = 0;
  GetCtrlAttribute(main, MAIN_TBOX, ATTR_FIRST_VISIBLE_LINE, &first);
  EXPECT_EQ(first, 3);
  SetCtrlAttribute(main, MAIN_TBOX, ATTR_FIRST_VISIBLE_LINE, 0);  // scroll to the top
  GetCtrlAttribute(main, MAIN_TBOX, ATTR_FIRST_VISIBLE_LINE, &first);
  EXPECT_EQ(first, 0);
  ResetTextBox(main, MAIN_TBOX, "only\nthis");
  GetNumTextBoxLines(main, MAIN_TBOX, &n);
  // A last line without a newline counts as well.
  EXPECT_EQ(n, 2);
  // Room for three characters and the terminator. The text is cut to "onl", and the error tells
  // the caller that it is incomplete.
  char small[4];
  EXPECT_EQ(GetTextBoxLine(main, MAIN_TBOX, 0, small, sizeof small), UIE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(small, "onl");
  ResetTextBox(main, MAIN_TBOX, "");
  GetNumTextBoxLines(main, MAIN_TBOX, &n);
  EXPECT_EQ(n, 0);
}

// ---------------------------------------------------------------- menus

TEST_P(UiConformance, MenusDimCheckAndDeliverItems) {
  int main = LoadMain();
  int bar = LoadMenuBar(main, kUir, BAR);
  ASSERT_GT(bar, 0);
  // The poll returns panels and menu bars through the same output, so their handles must differ.
  EXPECT_NE(bar, main);
  EXPECT_EQ(GetPanelMenuBar(main), bar);
  EXPECT_EQ(BAR_FILE_EXIT, 30);
  // An item without callback comes back from the poll with the bar's handle.
  ASSERT_EQ(UserChooseMenuItem(bar, BAR_FILE_OPEN), 0);
  auto commits = Drain();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0], std::make_pair(bar, BAR_FILE_OPEN));
  // An item with callback runs it with the panel.
  ASSERT_EQ(UserChooseMenuItem(bar, BAR_FILE_RUN), 0);
  // The item has a callback, so the poll runs it and returns no commit.
  EXPECT_TRUE(Drain().empty());
  ASSERT_EQ(g_menu.size(), 1u);
  EXPECT_EQ(g_menu[0].panel, bar);
  EXPECT_EQ(g_menu[0].control, BAR_FILE_RUN);
  EXPECT_EQ(g_menu[0].d1, main);
  // Dimmed items, menus and bars cannot be chosen.
  SetMenuBarAttribute(bar, BAR_FILE_RUN, ATTR_DIMMED, 1);
  EXPECT_EQ(UserChooseMenuItem(bar, BAR_FILE_RUN), UIE_CTRL_NOT_OPERABLE);
  SetMenuBarAttribute(bar, BAR_FILE_RUN, ATTR_DIMMED, 0);
  // Dimming a menu blocks all that hangs below it, down to the item in the nested submenu.
  SetMenuBarAttribute(bar, BAR_OPTIONS, ATTR_DIMMED, 1);
  EXPECT_EQ(UserChooseMenuItem(bar, BAR_OPTIONS_GRID), UIE_CTRL_NOT_OPERABLE);
  EXPECT_EQ(UserChooseMenuItem(bar, BAR_OPTIONS_MORE_SUBMENU_DEEP), UIE_CTRL_NOT_OPERABLE);
  SetMenuBarAttribute(bar, BAR_OPTIONS, ATTR_DIMMED, 0);
  // Item 0 addresses the bar itself.
  SetMenuBarAttribute(bar, 0, ATTR_DIMMED, 1);
  EXPECT_EQ(UserChooseMenuItem(bar, BAR_FILE_OPEN), UIE_CTRL_NOT_OPERABLE);
  SetMenuBarAttribute(bar, 0, ATTR_DIMMED, 0);
  // Checked state and names.
  int checked = -1;
  SetMenuBarAttribute(bar, BAR_OPTIONS_GRID, ATTR_CHECKED, 1);
  GetMenuBarAttribute(bar, BAR_OPTIONS_GRID, ATTR_CHECKED, &checked);
  EXPECT_EQ(checked, 1);
  // The double underscore marks the letter after it as the key letter. The name is stored and
  // returned with the mark; UiPlainLabel strips it and reports the 'c'.
  SetMenuBarAttribute(bar, BAR_FILE_EXIT, ATTR_ITEM_NAME, "Stop S__can");
  std::string name;
  GetMenuBarAttribute(bar, BAR_FILE_EXIT, ATTR_ITEM_NAME, &name);
  EXPECT_EQ(name, "Stop S__can");
  char letter = 0;
  EXPECT_EQ(UiPlainLabel(name, &letter), "Stop Scan");
  EXPECT_EQ(letter, 'c');
  // The shortcut key of an item chooses it.
  FakeKeystroke(VAL_MENUKEY_MODIFIER | 'O');
  commits = Drain();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].second, BAR_FILE_OPEN);
  // Swapping bars: an empty bar, then the old one again.
  int empty = NewMenuBar(main);
  EXPECT_EQ(GetPanelMenuBar(main), empty);
  EXPECT_EQ(UserChooseMenuItem(bar, BAR_FILE_OPEN), UIE_CTRL_NOT_OPERABLE);  // on no panel now
  SetPanelMenuBar(main, bar);
  EXPECT_EQ(UserChooseMenuItem(bar, BAR_FILE_OPEN), 0);
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_P(UiConformance, MenusBuiltAtRunTime) {
  int main = LoadMain();
  int bar = NewMenuBar(main);
  int menu = NewMenu(bar, "__Tools", -1);
  int a = NewMenuItem(bar, menu, "__Alpha", -1, VAL_F3_VKEY, nullptr, nullptr);
  // Passing a as the position puts Beta ahead of Alpha, whereas -1 appends. The 0 after it means
  // no shortcut key.
  int b = NewMenuItem(bar, menu, "__Beta", a, 0, ConfMenuCallback, nullptr);
  ASSERT_GT(menu, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Looks into the model directly to check the order of the items.
  const UiMenuBar* mb = UiFindMenuBar(bar);
  ASSERT_NE(mb, nullptr);
  ASSERT_EQ(mb->Menu(menu)->items.size(), 2u);
  EXPECT_EQ(mb->Menu(menu)->items[0].id, b);  // inserted before Alpha
  FakeKeystroke(VAL_F3_VKEY);
  auto commits = Drain();
  ASSERT_EQ(commits.size(), 1u);
  // Alpha was made without a callback, so its shortcut comes back from the poll as a commit of the
  // bar.
  EXPECT_EQ(commits[0], std::make_pair(bar, a));
  EXPECT_EQ(DiscardMenuItem(bar, a), 0);
  EXPECT_EQ(UserChooseMenuItem(bar, a), UIE_BAD_MENU_ITEM);
  EXPECT_EQ(DiscardMenuBar(bar), 0);
  // Discarding the bar also takes it off its panel, which then reports 0.
  EXPECT_EQ(GetPanelMenuBar(main), 0);
}

// ---------------------------------------------------------------- graphs

TEST_P(UiConformance, GraphPlotsAreKeptWithTheirAttributes) {
  int main = LoadMain();
  std::vector<uint32_t> y(1000);
  // Values run from 0 to 99 and repeat, so the largest one is known for the axis check below.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint32_t>(i % 100);
  // The four numbers after the type are gain, offset, first X and X step. Point 3 is therefore at
  // X = 10 + 3 * 0.5 = 11.5 and Y = 3 * 2 + 0 = 6.
  int wave = PlotWaveform(main, MAIN_GRAPH, y.data(), 1000, VAL_UNSIGNED_INTEGER, 2.0, 0.0, 10.0, 0.5,
                          VAL_CONNECTED_POINTS, VAL_SOLID_CIRCLE, VAL_DASH, 4, VAL_CYAN);
  ASSERT_GT(wave, 0);
  std::vector<float> x = {1.5f, 2.5f, 4.0f};
  std::vector<uint32_t> yy = {7, 9, 11};
  // X and Y carry separate types, here float and unsigned int, so each array has to match its own
  // type argument.
  int xy = PlotXY(main, MAIN_GRAPH, x.data(), yy.data(), 3, VAL_FLOAT, VAL_UNSIGNED_INTEGER, VAL_SCATTER,
                  VAL_X, VAL_SOLID, 1, VAL_RED);
  ASSERT_GT(xy, 0);
  EXPECT_NE(xy, wave);
  const UiControl* g = UiFindCtrl(main, MAIN_GRAPH);
  ASSERT_TRUE(g && g->graph);
  // Points into the model, so it is used only before this plot is deleted further down.
  const UiPlot* p = g->graph->Plot(wave);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size(), 1000u);
  EXPECT_DOUBLE_EQ(p->X(3), 11.5);
  EXPECT_DOUBLE_EQ(p->Y(3), 6.0);
  EXPECT_EQ(p->point_frequency, 4);
  int v = 0;
  GetPlotAttribute(main, MAIN_GRAPH, wave, ATTR_TRACE_COLOR, &v);
  EXPECT_EQ(v, VAL_CYAN);
  GetPlotAttribute(main, MAIN_GRAPH, wave, ATTR_LINE_STYLE, &v);
  EXPECT_EQ(v, VAL_DASH);
  SetPlotAttribute(main, MAIN_GRAPH, xy, ATTR_TRACE_COLOR, VAL_BLUE);
  GetPlotAttribute(main, MAIN_GRAPH, xy, ATTR_TRACE_COLOR, &v);
  EXPECT_EQ(v, VAL_BLUE);
  GetPlotAttribute(main, MAIN_GRAPH, xy, ATTR_PLOT_NUM_POINTS, &v);
  EXPECT_EQ(v, 3);
  // Autoscaled axes cover every plot.
  int xm = -1, ym = -1;
  double x0, x1, y0, y1;
  GetAxisRange(main, MAIN_GRAPH, &xm, &x0, &x1, &ym, &y0, &y1);
  EXPECT_EQ(xm, VAL_AUTOSCALE);
  // The left end comes from the XY plot, whose first X is 1.5. The right end, 10 + 999 * 0.5 =
  // 509.5, and the Y range 0 to 99 * 2 = 198 come from the waveform.
  EXPECT_DOUBLE_EQ(x0, 1.5);
  EXPECT_DOUBLE_EQ(x1, 10.0 + 999 * 0.5);
  EXPECT_DOUBLE_EQ(y0, 0.0);
  EXPECT_DOUBLE_EQ(y1, 198.0);
  // Manual ranges and logarithmic Y.
  EXPECT_EQ(SetAxisRange(main, MAIN_GRAPH, VAL_MANUAL, 0, 100, VAL_MANUAL, 1, 1000), 0);
  EXPECT_EQ(SetCtrlAttribute(main, MAIN_GRAPH, ATTR_YMAP_MODE, VAL_LOG), 0);
  EXPECT_EQ(SetAxisRange(main, MAIN_GRAPH, VAL_NO_CHANGE, 0, 0, VAL_MANUAL, 0, 10), UIE_BAD_VALUE);
  // A range whose ends are equal has no width and is refused.
  EXPECT_EQ(SetAxisRange(main, MAIN_GRAPH, VAL_MANUAL, 5, 5, VAL_NO_CHANGE, 0, 0), UIE_BAD_VALUE);
  GetAxisRange(main, MAIN_GRAPH, &xm, &x0, &x1, &ym, &y0, &y1);
  EXPECT_EQ(ym, VAL_MANUAL);
  // The refused calls have left the earlier range in place.
  EXPECT_DOUBLE_EQ(y1, 1000.0);
  // Axis attributes, grid, label.
  SetCtrlAttribute(main, MAIN_GRAPH, ATTR_XNAME, "Time / s");
  SetCtrlAttribute(main, MAIN_GRAPH, ATTR_YGRID_VISIBLE, 1);
  SetCtrlAttribute(main, MAIN_GRAPH, ATTR_LABEL_TEXT, "Module 1");
  SetCtrlAttribute(main, MAIN_GRAPH, ATTR_YPRECISION, 0);
  std::string s;
  GetCtrlAttribute(main, MAIN_GRAPH, ATTR_XNAME, &s);
  EXPECT_EQ(s, "Time / s");
  GetCtrlAttribute(main, MAIN_GRAPH, ATTR_YGRID_VISIBLE, &v);
  EXPECT_EQ(v, 1);
  // A numeric has no axes, so an axis attribute is an error there.
  EXPECT_EQ(SetCtrlAttribute(main, MAIN_NUM, ATTR_XNAME, "x"), UIE_NOT_SUPPORTED);
  // Deleting one plot and then all.
  EXPECT_EQ(DeleteGraphPlot(main, MAIN_GRAPH, wave, VAL_IMMEDIATE_DRAW), 0);
  // The handle is no longer known after the deletion, while the XY plot remains.
  EXPECT_EQ(DeleteGraphPlot(main, MAIN_GRAPH, wave, VAL_IMMEDIATE_DRAW), UIE_BAD_PLOT);
  GetCtrlAttribute(main, MAIN_GRAPH, ATTR_NUM_PLOTS, &v);
  EXPECT_EQ(v, 1);
  // -1 in place of a plot handle deletes all plots.
  EXPECT_EQ(DeleteGraphPlot(main, MAIN_GRAPH, -1, VAL_DELAYED_DRAW), 0);
  GetCtrlAttribute(main, MAIN_GRAPH, ATTR_NUM_PLOTS, &v);
  EXPECT_EQ(v, 0);
}

TEST_P(UiConformance, GraphCursorsSnapMoveAndReport) {
  int main = LoadMain();
  // With a gain of 1 and an X step of 1, point i lies at (i, 10 * i).
  std::vector<double> y = {0, 10, 20, 30, 40};
  int plot = PlotWaveform(main, MAIN_GRAPH, y.data(), 5, VAL_DOUBLE, 1.0, 0.0, 0.0, 1.0, VAL_THIN_LINE,
                          VAL_NO_POINT, VAL_SOLID, 1, VAL_GREEN);
  ASSERT_GT(plot, 0);
  SetAxisRange(main, MAIN_GRAPH, VAL_MANUAL, 0, 4, VAL_MANUAL, 0, 40);
  // Free cursors stay where they are put.
  EXPECT_EQ(SetGraphCursor(main, MAIN_GRAPH, 1, 1.3, 17.0), 0);
  double x = 0, yy = 0;
  GetGraphCursor(main, MAIN_GRAPH, 1, &x, &yy);
  EXPECT_DOUBLE_EQ(x, 1.3);
  EXPECT_DOUBLE_EQ(yy, 17.0);
  // A snapping cursor goes to the nearest point and reports plot and index.
  SetCursorAttribute(main, MAIN_GRAPH, 3, ATTR_CURSOR_MODE, VAL_SNAP_TO_POINT);
  // Of the five points, index 3 at (3, 30) is the nearest to (2.8, 31).
  SetGraphCursor(main, MAIN_GRAPH, 3, 2.8, 31.0);
  GetGraphCursor(main, MAIN_GRAPH, 3, &x, &yy);
  EXPECT_DOUBLE_EQ(x, 3.0);
  EXPECT_DOUBLE_EQ(yy, 30.0);
  int cp = 0, ci = 0;
  GetGraphCursorIndex(main, MAIN_GRAPH, 3, &cp, &ci);
  EXPECT_EQ(cp, plot);
  EXPECT_EQ(ci, 3);
  // Five points have the indices 0 to 4.
  EXPECT_EQ(SetGraphCursorIndex(main, MAIN_GRAPH, 3, plot, 9), UIE_INDEX_OUT_OF_RANGE);
  // There is no cursor 4 on this graph; numbers start at 1.
  EXPECT_EQ(SetGraphCursor(main, MAIN_GRAPH, 4, 0, 0), UIE_BAD_CURSOR);
  // Cursor attributes.
  SetCursorAttribute(main, MAIN_GRAPH, 2, ATTR_CROSS_HAIR_STYLE, VAL_VERTICAL_LINE);
  SetCursorAttribute(main, MAIN_GRAPH, 2, ATTR_CURSOR_COLOR, VAL_MAGENTA);
  SetCursorAttribute(main, MAIN_GRAPH, 2, ATTR_CURSOR_POINT_STYLE, VAL_CROSS);
  int v = 0;
  GetCursorAttribute(main, MAIN_GRAPH, 2, ATTR_CROSS_HAIR_STYLE, &v);
  EXPECT_EQ(v, VAL_VERTICAL_LINE);
  GetCursorAttribute(main, MAIN_GRAPH, 2, ATTR_CURSOR_COLOR, &v);
  EXPECT_EQ(v, VAL_MAGENTA);
  EXPECT_EQ(SetCursorAttribute(main, MAIN_GRAPH, 2, ATTR_CROSS_HAIR_STYLE, 77), UIE_BAD_VALUE);
  // The user drags cursor 1 and then moves the snapping cursor with the arrow keys.
  ASSERT_EQ(UserMoveCursor(main, MAIN_GRAPH, 1, 2.0, 5.0), 0);
  Drain();
  ASSERT_EQ(Count(g_ctrl, EVENT_COMMIT, MAIN_GRAPH), 1);
  // The commit of a graph carries the number of the moved cursor in d1.
  EXPECT_EQ(g_ctrl.back().d1, 1);  // the cursor number
  int active = 0;
  GetActiveGraphCursor(main, MAIN_GRAPH, &active);
  // Dragging a cursor also makes it the active one.
  EXPECT_EQ(active, 1);
  // Both steps are needed: the key goes to the active control, and the graph passes it to its
  // active cursor.
  SetActiveGraphCursor(main, MAIN_GRAPH, 3);
  SetActiveCtrl(main, MAIN_GRAPH);
  UserKey(main, VAL_RIGHT_ARROW_VKEY);
  Drain();
  GetGraphCursorIndex(main, MAIN_GRAPH, 3, &cp, &ci);
  // One key press moves the cursor one point along the plot, from index 3 to 4, where Y is 40.
  EXPECT_EQ(ci, 4);
  GetGraphCursor(main, MAIN_GRAPH, 3, &x, &yy);
  EXPECT_DOUBLE_EQ(yy, 40.0);
  // Deleting the plot frees the cursor from it.
  DeleteGraphPlot(main, MAIN_GRAPH, plot, VAL_IMMEDIATE_DRAW);
  GetGraphCursorIndex(main, MAIN_GRAPH, 3, &cp, &ci);
  // Plot 0 with index -1 means that the cursor is attached to no plot.
  EXPECT_EQ(cp, 0);
  EXPECT_EQ(ci, -1);
}

TEST_P(UiConformance, GraphRefreshCanBeBatched) {
  int main = LoadMain();
  // While refresh is off, plots are kept in the model but not drawn; pending notes that a drawing
  // is owed. Turning refresh on settles it.
  SetCtrlAttribute(main, MAIN_GRAPH, ATTR_REFRESH_GRAPH, 0);
  std::vector<uint32_t> y(10, 1);
  for (int i = 0; i < 8; ++i)
    PlotWaveform(main, MAIN_GRAPH, y.data(), 10, VAL_UNSIGNED_INTEGER, 1, 0, 0, 1, VAL_THIN_LINE,
                 VAL_NO_POINT, VAL_SOLID, 1, VAL_RED);
  const UiControl* g = UiFindCtrl(main, MAIN_GRAPH);
  EXPECT_TRUE(g->graph->pending);
  SetCtrlAttribute(main, MAIN_GRAPH, ATTR_REFRESH_GRAPH, 1);
  EXPECT_FALSE(g->graph->pending);
  int n = 0;
  GetCtrlAttribute(main, MAIN_GRAPH, ATTR_NUM_PLOTS, &n);
  EXPECT_EQ(n, 8);
}

// ---------------------------------------------------------------- timers

TEST_P(UiConformance, TimersTickUnderTheFakeClock) {
  // Has to come before the panel is loaded, so that the timer counts its first interval from fake
  // time.
  InstallFakeClock(100.0);
  int main = LoadMain();
  ProcessSystemEvents();
  EXPECT_EQ(Count(g_ctrl, EVENT_TIMER_TICK), 0);
  AdvanceFakeClock(0.6);
  ProcessSystemEvents();
  EXPECT_EQ(Count(g_ctrl, EVENT_TIMER_TICK), 0);
  // 0.6 + 0.5 = 1.1 s since loading: the interval ends between the two polls.
  AdvanceFakeClock(0.5);
  ProcessSystemEvents();
  EXPECT_EQ(Count(g_ctrl, EVENT_TIMER_TICK, MAIN_TIMER), 1);
  // A long stall gives one tick, not a burst.
  AdvanceFakeClock(10.0);
  // Two polls after the stall yield a single tick between them, so the total goes from 1 to 2.
  ProcessSystemEvents();
  ProcessSystemEvents();
  EXPECT_EQ(Count(g_ctrl, EVENT_TIMER_TICK), 2);
  // A disabled timer is quiet; a new interval counts from now.
  SetCtrlAttribute(main, MAIN_TIMER, ATTR_ENABLED, 0);
  AdvanceFakeClock(5.0);
  ProcessSystemEvents();
  EXPECT_EQ(Count(g_ctrl, EVENT_TIMER_TICK), 2);
  SetCtrlAttribute(main, MAIN_TIMER, ATTR_ENABLED, 1);
  SetCtrlAttribute(main, MAIN_TIMER, ATTR_INTERVAL, 0.25);
  // A quarter of a second is exact in binary, so the clock meets the new interval without a
  // rounding error.
  AdvanceFakeClock(0.25);
  ProcessSystemEvents();
  EXPECT_EQ(Count(g_ctrl, EVENT_TIMER_TICK), 3);
  SuspendTimerCallbacks();
  // Four intervals pass while ticks are suspended. After resuming, one tick follows, not four.
  AdvanceFakeClock(1.0);
  ProcessSystemEvents();
  EXPECT_EQ(Count(g_ctrl, EVENT_TIMER_TICK), 3);
  ResumeTimerCallbacks();
  ProcessSystemEvents();
  EXPECT_EQ(Count(g_ctrl, EVENT_TIMER_TICK), 4);
  // Ticks reach the callback on a hidden panel and under a modal popup too.
  HidePanel(main);
  int dialog = LoadPanel(0, kUir, DIALOG);
  InstallPopup(dialog);
  AdvanceFakeClock(0.25);
  ProcessSystemEvents();
  EXPECT_EQ(Count(g_ctrl, EVENT_TIMER_TICK), 5);
  // An idle poll lets fake time pass instead of sleeping, so a waiting loop ends.
  const double t0 = Timer();
  int p, c;
  GetUserEvent(0, &p, &c);
  // Without this, a loop that polls until a time is reached would never end under the fake clock.
  EXPECT_GT(Timer(), t0);
}

// ---------------------------------------------------------------- popups

TEST_P(UiConformance, PopupsAreAnsweredFromTheScript) {
  // Answers are queued and used in the order of the popups. The number is the button, and the
  // optional text has to occur in the popup; case does not matter, as "overwrite" matches
  // "Overwrite" below.
  AnswerNextPopup(1, "Saved");
  AnswerNextPopup(2, "overwrite");
  AnswerNextPopup(1);
  AnswerNextPopup(3, "Warning");
  AnswerNextPrompt("run 7");
  EXPECT_EQ(MessagePopup("Saved", "The file is saved."), 0);
  EXPECT_EQ(ConfirmPopup("", "File exists - Overwrite ?"), 0);  // button 2 = no
  // ConfirmPopup returns 1 for yes and 0 for no, not the number of the button.
  EXPECT_EQ(ConfirmPopup("", "Really?"), 1);
  char text[16] = "x";
  // Here the number of the button itself is returned: 3 for "Later".
  EXPECT_EQ(GenericMessagePopup("Warning", "Measurement results are not saved", "Yes", "No", "Later",
                                nullptr, 0, 2, 2, 2),
            3);
  EXPECT_EQ(PromptPopup("Name", "Name of the run", text, sizeof text), 0);
  EXPECT_STREQ(text, "run 7");
  EXPECT_TRUE(UiScriptFailures().empty());
  EXPECT_TRUE(UiScriptFinished());
  std::vector<UiPopupRequest> log = HeadlessPopupLog();
  // Each popup was logged as a request, in call order: index 1 is the first confirmation and index
  // 3 the one with three buttons.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3].buttons, (std::vector<std::string>{"Yes", "No", "Later"}));
  EXPECT_EQ(log[3].enter_button, 2);
  EXPECT_EQ(log[3].escape_button, 2);
  EXPECT_EQ(log[1].kind, UiPopupKind::Confirm);
}

TEST_P(UiConformance, FileAndDirectoryPopupsAreAnsweredFromTheScript) {
  const qv_test::TempDir folder("qv-ui-conf");
  ASSERT_FALSE(folder.path().empty());
  const std::string dir = folder.path();
  const std::string existing = dir + "/old.sdt";
  // The temporary stream is closed at the end of this statement, so the file exists on disk before
  // the popup looks for it.
  std::ofstream(existing) << "x";
  char path[512];
  AnswerNextFileSelect(existing, "Load");
  EXPECT_EQ(FileSelectPopup(dir.c_str(), "*.sdt", "*.sdt", "Select a File to Load", VAL_SELECT_BUTTON, 0, 1, 1, 0,
                            path, sizeof path),
            VAL_EXISTING_FILE_SELECTED);
  EXPECT_EQ(std::string(path), existing);
  // A new name, relative to the start directory, gets the restricted extension.
  AnswerNextFileSelect("run1");
  // Nothing creates run1.sdt, so the selection counts as a new file. The caller receives the full
  // path: the start directory, the name and the added ".sdt".
  EXPECT_EQ(FileSelectPopup(dir.c_str(), "*.sdt", "*.sdt", "Save", VAL_SAVE_BUTTON, 0, 1, 1, 1, path, sizeof path),
            VAL_NEW_FILE_SELECTED);
  EXPECT_EQ(std::string(path), dir + "/run1.sdt");
  CancelNextFileSelect();
  EXPECT_EQ(FileSelectPopup(dir.c_str(), "*.sdt", "*.sdt", "Save", VAL_SAVE_BUTTON, 0, 1, 1, 1, path, sizeof path),
            VAL_NO_FILE_SELECTED);
  // The path from the call before must not remain in the buffer after a cancel.
  EXPECT_STREQ(path, "");
  // A path that does not fit the buffer is an error, never a cut path.
  AnswerNextFileSelect(existing);
  // Too small in any case: "/old.sdt" alone needs 8 characters and a terminator.
  char tiny[8];
  EXPECT_EQ(FileSelectPopup(dir.c_str(), "*.sdt", "", "Load", VAL_LOAD_BUTTON, 0, 0, 1, 0, tiny, sizeof tiny),
            UIE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(tiny, "");
  AnswerNextDirSelect(dir, "Directory");
  EXPECT_EQ(DirSelectPopup("/tmp", "Select Data Files Directory", 1, 1, path, sizeof path), VAL_DIRECTORY_SELECTED);
  EXPECT_EQ(std::string(path), dir);
  CancelNextDirSelect();
  EXPECT_EQ(DirSelectPopup("/tmp", "Select", 1, 1, path, sizeof path), VAL_NO_DIRECTORY_SELECTED);
  AddToFilePopupDirHistory(dir.c_str());
  AnswerNextFileSelect(existing);
  FileSelectPopup(dir.c_str(), "*.sdt", "", "Load", VAL_LOAD_BUTTON, 0, 0, 1, 0, path, sizeof path);
  ASSERT_FALSE(HeadlessPopupLog().empty());
  // The directory added to the history reaches the view as part of the popup request.
  EXPECT_EQ(HeadlessPopupLog().back().dir_history, std::vector<std::string>{dir});
  EXPECT_TRUE(UiScriptFailures().empty());
  // The file has to go first, because rmdir removes only empty directories.
  std::remove(existing.c_str());
  ::rmdir(dir.c_str());
}

TEST_P(UiConformance, AnUnexpectedPopupFails) {
  // No answer waits: the call fails and the failure is recorded.
  AppendUiScript("delay 0", nullptr);
  EXPECT_EQ(ConfirmPopup("Quit", "Leave?"), UIE_UNEXPECTED_POPUP);
  // This popup returns a button number, so 0 stands for no button pressed, whereas ConfirmPopup
  // gives an error code.
  EXPECT_EQ(GenericMessagePopup("Warning", "text", "Cancel", "Continue", nullptr, nullptr, 0, 2, 2, 2), 0);
  ASSERT_EQ(UiScriptFailures().size(), 2u);
  EXPECT_NE(UiScriptFailures()[0].find("Quit"), std::string::npos);
  // An answer whose words the popup lacks is a failure too.
  ResetUiScript();
  AnswerNextPopup(1, "Overwrite");
  EXPECT_LT(MessagePopup("Error", "Disk full"), 0);
  ASSERT_EQ(UiScriptFailures().size(), 1u);
  EXPECT_NE(UiScriptFailures()[0].find("Overwrite"), std::string::npos);
  // A button the popup does not have.
  ResetUiScript();
  // A confirmation has two buttons, so there is no third to press.
  AnswerNextPopup(3);
  EXPECT_LT(ConfirmPopup("", "?"), 0);
  EXPECT_EQ(UiScriptFailures().size(), 1u);
}

TEST_P(UiConformance, ScriptsPlayTheUserThroughThePoll) {
  int main = LoadMain();
  int bar = LoadMenuBar(main, kUir, BAR);
  ASSERT_GT(bar, 0);
  std::string error;
  // The steps run in order, and each assertion sees the effect of the step before it. The ring is
  // selected by an index from 0, so 2 is "C". Failures are recorded for the checks below.
  ASSERT_EQ(StartUiScript("commit MAIN_NUM 42\n"
                          "assert MAIN_NUM 42\n"
                          "assert MAIN_NUM ATTR_DIMMED 0\n"
                          "select MAIN_RING 2\n"
                          "assert MAIN_RING C\n"
                          "commit MAIN_TEXT \"two words\"\n"
                          "assert MAIN_TEXT \"two words\"\n"
                          "menu BAR_FILE_RUN\n"
                          "assert MAIN ATTR_VISIBLE 1\n"
                          "assert BAR_OPTIONS_GRID ATTR_CHECKED 0\n",
                          "steps", UiScriptMode::Record, &error),
            0)
      << error;
  EXPECT_EQ(RunUiScriptToEnd(50), 0);
  // The first failure is read only when the expectation fails, and then the vector is not empty.
  EXPECT_TRUE(UiScriptFailures().empty()) << UiScriptFailures()[0];
  EXPECT_EQ(Count(g_ctrl, EVENT_COMMIT, MAIN_NUM), 1);
  EXPECT_EQ(Count(g_ctrl, EVENT_COMMIT, MAIN_TEXT), 1);
  EXPECT_EQ(g_menu.size(), 1u);
  // A failing assertion is reported with its line.
  ASSERT_EQ(StartUiScript("assert MAIN_NUM 1\n", "bad", UiScriptMode::Record, &error), 0);
  EXPECT_NE(RunUiScriptToEnd(10), 0);
  ASSERT_EQ(UiScriptFailures().size(), 1u);
  EXPECT_NE(UiScriptFailures()[0].find("bad:1"), std::string::npos);
  // Operating a blocked panel is a failure of the step.
  int dialog = LoadPanel(0, kUir, DIALOG);
  InstallPopup(dialog);
  ASSERT_EQ(StartUiScript("commit MAIN_BUTTON\n", "blocked", UiScriptMode::Record, &error), 0);
  EXPECT_NE(RunUiScriptToEnd(10), 0);
  // Again just one failure: starting a script clears those of the script before.
  ASSERT_EQ(UiScriptFailures().size(), 1u);
  EXPECT_NE(UiScriptFailures()[0].find("blocked"), std::string::npos);
}

TEST_P(UiConformance, ScriptWaitsInRunTimeSeconds) {
  InstallFakeClock(10.0);
  int main = LoadMain();
  std::string error;
  // Waits for the value 3 for at most 2 seconds. With the fake clock in place, this time passes
  // only when the test moves it.
  ASSERT_EQ(StartUiScript("wait MAIN_IND 3 2\n", "wait", UiScriptMode::Record, &error), 0);
  ProcessSystemEvents();
  EXPECT_FALSE(UiScriptFinished());
  // Set by the program, because MAIN_IND is an indicator that the user cannot operate.
  SetCtrlVal(main, MAIN_IND, 3);
  ProcessSystemEvents();
  EXPECT_TRUE(UiScriptFinished());
  EXPECT_TRUE(UiScriptFailures().empty());
  // A wait that times out fails.
  ASSERT_EQ(StartUiScript("wait MAIN_IND 9 2\n", "late", UiScriptMode::Record, &error), 0);
  // This poll lets the wait begin before the clock moves, so the 2.5 s below exceed its limit of 2
  // s.
  ProcessSystemEvents();
  AdvanceFakeClock(2.5);
  ProcessSystemEvents();
  ASSERT_EQ(UiScriptFailures().size(), 1u);
  EXPECT_NE(UiScriptFailures()[0].find("late:1"), std::string::npos);
}

}  // namespace qv
