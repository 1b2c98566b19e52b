// The Qt view on the offscreen platform: windows and widgets follow the
// model, and what a user does with the widgets reaches the program as the
// same events that the script runner's User* calls produce.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <functional>

#include "platform/rt/qt/qt_access.h"
#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "platform/rt/ui/ui_view.h"
#include "qt_test_util.h"

namespace qv {
namespace {

using qttest::Events;
using qttest::Poll;

// Fixture for tests that drive the model and look at the widgets, or the other way round. A test
// starts with an empty model, the Qt view installed and one top-level panel that is not shown yet;
// it adds controls with Ctrl, calls Show and then compares the two sides.
class QtViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiResetModel();
    std::string err;
    // This runs before every test, so when several tests share a process a repeated install has to
    // return 0 as well.
    ASSERT_EQ(InstallQtView(&err), 0) << err;
    ASSERT_TRUE(QtViewInstalled());
    // The sizes are height first, then width: 300 high and 420 wide. The size checks and the
    // factor in the resize test rest on these two numbers.
    panel = NewPanel(0, "Test panel", 40, 50, 300, 420);
    ASSERT_GT(panel, 0);
    Events().clear();
  }
  // The order matters: the reset drops the panels, Poll lets Qt work off what that set going, and
  // only then is the event list emptied, so nothing recorded on the way out shows up in the next
  // test.
  void TearDown() override {
    UiResetModel();
    Poll();
    Events().clear();
  }
  // Adds a control to the fixture's panel. The check is EXPECT because gtest's ASSERT macros need
  // a function that returns void; after a failure the test goes on with the bad id.
  int Ctrl(int kind, const char* label, int top, int left) {
    int id = NewCtrl(panel, kind, label, top, left);
    EXPECT_GT(id, 0);
    return id;
  }
  // Returns null both when the control has no widget and when the widget is of another class, so a
  // wrong W looks the same as a missing widget.
  template <class W>
  W* Widget(int control) {
    return dynamic_cast<W*>(QtCtrlWidget(panel, control));
  }
  // An ASSERT that fails in here leaves only Show, not the calling test, which then carries on
  // with a panel that may not be visible.
  void Show() {
    ASSERT_EQ(DisplayPanel(panel), 0);
    Poll();
    QWidget* w = QtPanelWidget(panel);
    ASSERT_NE(w, nullptr);
    w->activateWindow();
    // Qt gives the keyboard focus only to a widget in the active window, so tests that type or ask
    // for the focus widget depend on this.
    QApplication::setActiveWindow(w);
    Poll();
  }
  int panel = 0;
};

TEST_F(QtViewTest, PanelWindowFollowsTheModel) {
  QWidget* w = QtPanelWidget(panel);
  ASSERT_NE(w, nullptr);
  // The widget exists as soon as NewPanel returns, but stays hidden until the panel is displayed.
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->windowTitle(), "Test panel");
  Show();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->width(), 420);
  EXPECT_EQ(w->height(), 300);
  // There is no Poll between these calls and the checks: attribute changes have to reach the
  // window before the call returns, not with the next round of events.
  SetPanelAttribute(panel, ATTR_TITLE, "Other title");
  SetPanelAttribute(panel, ATTR_WIDTH, 500);
  EXPECT_EQ(w->windowTitle(), "Other title");
  EXPECT_EQ(w->width(), 500);
  HidePanel(panel);
  EXPECT_FALSE(w->isVisible());
  DiscardPanel(panel);
  EXPECT_EQ(QtPanelWidget(panel), nullptr);
  panel = 0;
}

TEST_F(QtViewTest, ChildPanelSitsInsideItsParent) {
  int child = NewPanel(panel, "Child", 10, 20, 100, 150);
  ASSERT_GT(child, 0);
  // The child is displayed while its parent is still hidden. Qt counts a widget as visible only
  // when its ancestors are, so the last check holds only after Show has brought up the parent.
  DisplayPanel(child);
  Show();
  QWidget* cw = QtPanelWidget(child);
  ASSERT_NE(cw, nullptr);
  EXPECT_FALSE(cw->isWindow());
  EXPECT_EQ(cw->window(), QtPanelWidget(panel));
  EXPECT_TRUE(cw->isVisible());
}

TEST_F(QtViewTest, ControlsShowWhatTheProgramSets) {
  const int num = Ctrl(CTRL_NUMERIC, "Count", 20, 100);
  const int str = Ctrl(CTRL_STRING, "Name", 50, 100);
  const int ring = Ctrl(CTRL_RING, "Mode", 80, 100);
  const int list = Ctrl(CTRL_LIST_BOX, "Files", 110, 100);
  const int box = Ctrl(CTRL_TEXT_BOX, "Log", 200, 100);
  const int msg = Ctrl(CTRL_TEXT_MSG, "", 10, 10);
  Show();

  SetCtrlAttribute(panel, num, ATTR_DATA_TYPE, VAL_DOUBLE);
  // The widget's text is compared because the number alone would not show the digits: with a
  // precision of 3 the value 2.5 has to read 2.500.
  SetCtrlAttribute(panel, num, ATTR_PRECISION, 3);
  SetCtrlVal(panel, num, 2.5);
  ASSERT_NE(Widget<QDoubleSpinBox>(num), nullptr);
  EXPECT_EQ(Widget<QDoubleSpinBox>(num)->text(), "2.500");
  // The states pile up from here: the control is still dimmed when it becomes an indicator, and
  // still both when it is hidden.
  SetCtrlAttribute(panel, num, ATTR_DIMMED, 1);
  EXPECT_FALSE(Widget<QDoubleSpinBox>(num)->isEnabled());
  SetCtrlAttribute(panel, num, ATTR_CTRL_MODE, VAL_INDICATOR);
  EXPECT_TRUE(Widget<QDoubleSpinBox>(num)->isReadOnly());
  SetCtrlAttribute(panel, num, ATTR_VISIBLE, 0);
  EXPECT_FALSE(Widget<QDoubleSpinBox>(num)->isVisible());

  SetCtrlVal(panel, str, "sample 1");
  EXPECT_EQ(Widget<QLineEdit>(str)->text(), "sample 1");
  EXPECT_EQ(Widget<QLineEdit>(str)->echoMode(), QLineEdit::Normal);
  SetCtrlAttribute(panel, str, ATTR_PASSWORD_MASK, 1);  // a code typed in is not shown
  EXPECT_EQ(Widget<QLineEdit>(str)->echoMode(), QLineEdit::Password);
  SetCtrlAttribute(panel, str, ATTR_PASSWORD_MASK, 0);
  EXPECT_EQ(Widget<QLineEdit>(str)->echoMode(), QLineEdit::Normal);

  InsertListItem(panel, ring, -1, "Slow", 1);
  InsertListItem(panel, ring, -1, "Fast", 2);
  // A ring is set by item value, not by index. The value 2 belongs to "Fast", which sits at index
  // 1; an index 2 would not exist in this list of two.
  SetCtrlVal(panel, ring, 2);
  ASSERT_EQ(Widget<QComboBox>(ring)->count(), 2);
  EXPECT_EQ(Widget<QComboBox>(ring)->currentText(), "Fast");

  SetCtrlAttribute(panel, list, ATTR_CHECK_MODE, 1);
  InsertListItem(panel, list, -1, "a.sdt", 0);
  // Index -1 appends, index 0 inserts in front, so the list now reads b.sdt, a.sdt. The check mark
  // set next at index 1 therefore lands on a.sdt, although that item was added first.
  InsertListItem(panel, list, 0, "b.sdt", 1);
  CheckListItem(panel, list, 1, 1);
  auto* lw = Widget<QListWidget>(list);
  ASSERT_EQ(lw->count(), 2);
  EXPECT_EQ(lw->item(0)->text(), "b.sdt");
  EXPECT_EQ(lw->item(1)->checkState(), Qt::Checked);
  EXPECT_EQ(lw->item(0)->checkState(), Qt::Unchecked);

  // The final newline ends the second line and must not show up as an empty third one.
  SetCtrlVal(panel, box, "line one\nline two\n");
  EXPECT_EQ(Widget<QPlainTextEdit>(box)->toPlainText(), "line one\nline two");
  ResetTextBox(panel, box, "");
  EXPECT_EQ(Widget<QPlainTextEdit>(box)->toPlainText(), "");

  SetCtrlVal(panel, msg, "Ready");
  EXPECT_EQ(Widget<QLabel>(msg)->text(), "Ready");
  DiscardCtrl(panel, msg);
  Poll();
  EXPECT_EQ(QtCtrlWidget(panel, msg), nullptr);
}

TEST_F(QtViewTest, MenuBarShowsAccessLettersShortcutsDimmingAndChecks) {
  int bar = NewMenuBar(panel);
  ASSERT_GT(bar, 0);
  int file = NewMenu(bar, "__File", -1);
  // A double underscore marks the access letter and becomes Qt's "&". The shortcut is shown as
  // part of the text, after a tab, so this item reads "&Open...", tab, "Ctrl+O".
  int open = NewMenuItem(bar, file, "__Open...", -1, VAL_MENUKEY_MODIFIER | 'O', nullptr, nullptr);
  int log = NewMenuItem(bar, file, "Log", -1, 0, nullptr, nullptr);
  ASSERT_GT(open, 0);
  // Both attributes are set before the panel is shown, which tests the menu as first displayed;
  // the later change of ATTR_DIMMED tests an update of a menu that is already on screen.
  SetMenuBarAttribute(bar, log, ATTR_CHECKED, 1);
  SetMenuBarAttribute(bar, open, ATTR_DIMMED, 1);
  Show();
  QMenuBar* mb = QtPanelWidget(panel)->findChild<QMenuBar*>();
  ASSERT_NE(mb, nullptr);
  ASSERT_EQ(mb->actions().size(), 1);
  EXPECT_EQ(mb->actions()[0]->text(), "&File");
  QMenu* menu = mb->actions()[0]->menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), "&Open...\tCtrl+O");
  EXPECT_FALSE(menu->actions()[0]->isEnabled());
  EXPECT_TRUE(menu->actions()[1]->isChecked());
  SetMenuBarAttribute(bar, open, ATTR_DIMMED, 0);
  EXPECT_TRUE(menu->actions()[0]->isEnabled());
  // The panel's height is the model's; the menu bar comes on top of it.
  EXPECT_EQ(QtPanelWidget(panel)->height(), 300 + mb->height());
}

// One user action, done once through the model's User* calls (what the
// script runner does) and once with QTest on the widgets.
struct SameEventsCase {
  // Becomes the suffix of the gtest name, so it may hold only letters, digits and underscores and
  // must differ from the other cases' names.
  const char* name;
  // Both functions get the panel already shown and the ids in the order in which Build made them.
  // They have to do the same action, since their events and the resulting values are compared.
  std::function<void(int panel, const std::vector<int>& ids)> script;
  std::function<void(int panel, const std::vector<int>& ids)> qt;
};

class QtSameEventsTest : public QtViewTest, public ::testing::WithParamInterface<SameEventsCase> {
 protected:
  // Called once for the scripted run and once for the widget run, so both start from the same
  // panel. The cases pick controls by their place in the returned vector; a new control belongs at
  // the end, or the indexes in the cases shift.
  std::vector<int> Build() {
    std::vector<int> ids;
    ids.push_back(Ctrl(CTRL_COMMAND_BUTTON, "__Start", 20, 20));  // 0
    ids.push_back(Ctrl(CTRL_NUMERIC, "Points", 60, 100));         // 1
    ids.push_back(Ctrl(CTRL_CHECK_BOX, "Auto", 100, 20));         // 2
    ids.push_back(Ctrl(CTRL_RING, "Range", 140, 100));            // 3
    ids.push_back(Ctrl(CTRL_STRING, "Name", 180, 100));           // 4
    SetCtrlAttribute(panel, ids[1], ATTR_MAX_VALUE, 1000);
    // The item values 1, 10 and 100 differ from the indexes 0, 1 and 2, so an index passed on in
    // place of a value gives a different number.
    InsertListItem(panel, ids[3], -1, "1 s", 1);
    InsertListItem(panel, ids[3], -1, "10 s", 10);
    InsertListItem(panel, ids[3], -1, "100 s", 100);
    // Recording starts before Show, so events caused by showing the panel land in the list too.
    // Most cases clear them after setting the focus; close_box does not, and there they are
    // compared along with the rest.
    for (int id : ids) qttest::Record(panel, id);
    qttest::RecordPanel(panel);
    Show();
    return ids;
  }
};

// Runs the action through the model, keeps the events and values, rebuilds everything from an
// empty model and runs the action again through the widgets.
TEST_P(QtSameEventsTest, AsTheScriptWould) {
  const SameEventsCase& c = GetParam();
  std::vector<int> ids = Build();
  c.script(panel, ids);
  Poll();
  // This has to be a copy: the list behind Events() is cleared and filled again by the second run.
  const std::vector<qttest::Seen> scripted = Events();
  std::vector<double> values;
  for (int id : ids) {
    double v = 0;
    std::string s;
    if (GetCtrlVal(panel, id, &v) == 0) values.push_back(v);
  }
  // The same again, with the widgets.
  UiResetModel();
  Poll();
  // The same arguments as in SetUp, so that the second run does not differ in the panel's place or
  // size.
  panel = NewPanel(0, "Test panel", 40, 50, 300, 420);
  Events().clear();
  ids = Build();
  c.qt(panel, ids);
  Poll();
  // Without this, a case in which neither side produced an event would pass and prove nothing.
  EXPECT_FALSE(scripted.empty());
  EXPECT_EQ(qttest::Describe(Events()), qttest::Describe(scripted));
  std::vector<double> after;
  for (int id : ids) {
    double v = 0;
    if (GetCtrlVal(panel, id, &v) == 0) after.push_back(v);
  }
  EXPECT_EQ(after, values);
}

// Puts the focus on a control and forgets the events this caused, so that a case records its own
// action only. The mouse reason matters for text: a Qt line edit selects its content when Tab
// brings the focus, but not for a click.
void FocusWidget(int panel, int id) {
  QWidget* w = QtCtrlWidget(panel, id);
  w->setFocus(Qt::MouseFocusReason);
  Poll();
  Events().clear();
}

INSTANTIATE_TEST_SUITE_P(
    Widgets, QtSameEventsTest,
    ::testing::Values(
        SameEventsCase{"button_click",
                       [](int p, const std::vector<int>& ids) {
                         UserFocusCtrl(p, ids[0]);
                         // Lets pending events from the focus change be delivered before the list
                         // is cleared; otherwise they could arrive later and count as part of the
                         // action. FocusWidget does the same with Poll on the widget side.
                         ProcessSystemEvents();
                         Events().clear();
                         UserCommitCtrl(p, ids[0]);
                       },
                       [](int p, const std::vector<int>& ids) {
                         FocusWidget(p, ids[0]);
                         QTest::mouseClick(QtCtrlWidget(p, ids[0]), Qt::LeftButton);
                       }},
        SameEventsCase{"numeric_typed",
                       [](int p, const std::vector<int>& ids) {
                         UserFocusCtrl(p, ids[1]);
                         ProcessSystemEvents();
                         Events().clear();
                         UserOperateCtrl(p, ids[1], 42.0);
                       },
                       [](int p, const std::vector<int>& ids) {
                         FocusWidget(p, ids[1]);
                         QWidget* w = QtCtrlWidget(p, ids[1]);
                         // With the old text selected, the typed digits replace it instead of
                         // being added to it; Return then ends the edit, as the single scripted
                         // call does.
                         QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);  // select all
                         QTest::keyClicks(w, "42");
                         QTest::keyClick(w, Qt::Key_Return);
                       }},
        SameEventsCase{"numeric_arrow_key",
                       [](int p, const std::vector<int>& ids) {
                         UserFocusCtrl(p, ids[1]);
                         ProcessSystemEvents();
                         Events().clear();
                         // UserKey names a panel but no control, so the focus set above decides
                         // which control gets the key.
                         UserKey(p, VAL_UP_ARROW_VKEY);
                       },
                       [](int p, const std::vector<int>& ids) {
                         FocusWidget(p, ids[1]);
                         QTest::keyClick(QtCtrlWidget(p, ids[1]), Qt::Key_Up);
                       }},
        SameEventsCase{"check_box_click",
                       [](int p, const std::vector<int>& ids) {
                         UserFocusCtrl(p, ids[2]);
                         ProcessSystemEvents();
                         Events().clear();
                         // The script states the new value while a click toggles the old one. The
                         // two agree because the freshly made box starts unchecked.
                         UserOperateCtrl(p, ids[2], 1.0);
                       },
                       [](int p, const std::vector<int>& ids) {
                         FocusWidget(p, ids[2]);
                         QTest::mouseClick(QtCtrlWidget(p, ids[2]), Qt::LeftButton);
                       }},
        SameEventsCase{"ring_down_key",
                       [](int p, const std::vector<int>& ids) {
                         UserFocusCtrl(p, ids[3]);
                         ProcessSystemEvents();
                         Events().clear();
                         UserKey(p, VAL_DOWN_ARROW_VKEY);
                       },
                       [](int p, const std::vector<int>& ids) {
                         FocusWidget(p, ids[3]);
                         QTest::keyClick(QtCtrlWidget(p, ids[3]), Qt::Key_Down);
                       }},
        SameEventsCase{"string_typed",
                       [](int p, const std::vector<int>& ids) {
                         UserFocusCtrl(p, ids[4]);
                         ProcessSystemEvents();
                         Events().clear();
                         UserOperateCtrl(p, ids[4], std::string("probe"));
                       },
                       [](int p, const std::vector<int>& ids) {
                         FocusWidget(p, ids[4]);
                         QTest::keyClicks(QtCtrlWidget(p, ids[4]), "probe");
                         QTest::keyClick(QtCtrlWidget(p, ids[4]), Qt::Key_Return);
                       }},
        SameEventsCase{"tab_moves_focus",
                       [](int p, const std::vector<int>& ids) {
                         UserFocusCtrl(p, ids[0]);
                         ProcessSystemEvents();
                         Events().clear();
                         // Here the focus change is the action itself, so the events it causes are
                         // kept and compared.
                         UserKey(p, VAL_TAB_VKEY);
                       },
                       [](int p, const std::vector<int>& ids) {
                         FocusWidget(p, ids[0]);
                         QTest::keyClick(QtCtrlWidget(p, ids[0]), Qt::Key_Tab);
                       }},
        SameEventsCase{"close_box",
                       [](int p, const std::vector<int>&) { UserClosePanel(p); },
                       [](int p, const std::vector<int>&) { QtPanelWidget(p)->close(); }}),
    [](const ::testing::TestParamInfo<SameEventsCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(QtViewTest, FocusMovedByTheWindowSystemReachesTheModel) {
  const int start = Ctrl(CTRL_COMMAND_BUTTON, "Start", 10, 10);
  const int rate = Ctrl(CTRL_NUMERIC, "Rate", 50, 10);
  const int ticks = Ctrl(CTRL_NUMERIC, "Ticks", 90, 10);
  // As an indicator this control takes no input, which leaves Rate as the place for the focus to
  // go when Start is dimmed.
  SetCtrlAttribute(panel, ticks, ATTR_CTRL_MODE, VAL_INDICATOR);
  qttest::Record(panel, start);
  Show();
  FocusWidget(panel, start);
  // Confirms the starting point; without it the later check that Start is not active could pass
  // for the wrong reason.
  ASSERT_EQ(GetActiveCtrl(panel), start);
  // The program dims the button under the focus: Qt moves the focus on and
  // the model follows; once the button is back, Enter is not its press.
  SetCtrlAttribute(panel, start, ATTR_DIMMED, 1);
  // Qt's focus change has to reach the model while the button is still dimmed, so events are
  // handled before it is enabled again.
  Poll();
  SetCtrlAttribute(panel, start, ATTR_DIMMED, 0);
  Poll();
  EXPECT_NE(GetActiveCtrl(panel), start);
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  Events().clear();
  QTest::keyClick(focus, Qt::Key_Return);
  Poll();
  // Start is the only control recorded in this test, so a commit in the list could only be a press
  // of that button.
  for (const auto& e : Events()) EXPECT_NE(e.event, EVENT_COMMIT) << qttest::Describe(Events());
  // A click on the button gives it the focus in both.
  FocusWidget(panel, start);
  EXPECT_EQ(GetActiveCtrl(panel), start);
  (void)rate;
}

// The same wheel notch is sent twice, first with the focus on another control and then with it on
// the number; only the second may change the value.
TEST_F(QtViewTest, WheelChangesANumberOnlyWithTheFocus) {
  const int other = Ctrl(CTRL_COMMAND_BUTTON, "Other", 10, 10);
  const int num = Ctrl(CTRL_NUMERIC, "Number", 50, 10);
  SetCtrlVal(panel, num, 5.0);
  Show();
  // The focus is placed on the other control explicitly, because showing the panel might already
  // have given it to the number.
  FocusWidget(panel, other);
  QWidget* w = QtCtrlWidget(panel, num);
  ASSERT_NE(w, nullptr);
  auto wheel = [&] {
    const QPoint at(w->width() / 2, w->height() / 2);
    // An angle of 120 is one notch of an ordinary wheel, here one step up, from 5 to 6. The event
    // goes straight to the widget, so ignoring it without the focus is up to the widget side and
    // not to Qt's routing.
    QWheelEvent ev(QPointF(at), QPointF(w->mapToGlobal(at)), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &ev);
    Poll();
  };
  wheel();
  double v = 0;
  GetCtrlVal(panel, num, &v);
  EXPECT_EQ(v, 5.0) << "no focus: the wheel scrolls past";
  FocusWidget(panel, num);
  wheel();
  GetCtrlVal(panel, num, &v);
  EXPECT_EQ(v, 6.0);
}

// A window the user resizes (through the window system: the platform
// window's geometry changes) scales a "scale contents" panel's controls; a
// panel without it keeps its designed size as the smallest.
TEST_F(QtViewTest, UserResizeScalesContentsOrKeepsTheDesignedSizeAsMinimum) {
  const int button = Ctrl(CTRL_COMMAND_BUTTON, "Go", 20, 40);
  SetCtrlAttribute(panel, button, ATTR_WIDTH, 100);
  SetCtrlAttribute(panel, button, ATTR_HEIGHT, 30);
  SetPanelAttribute(panel, ATTR_SIZABLE, 1);
  SetPanelAttribute(panel, ATTR_SCALE_CONTENTS_ON_RESIZE, 1);
  Show();
  QWidget* win = QtPanelWidget(panel);
  ASSERT_NE(win->windowHandle(), nullptr);
  win->windowHandle()->resize(840, 600);  // twice the designed 420 x 300
  // The new size travels through window events before the model knows it, so the test waits for
  // the model's width instead of reading it at once.
  ASSERT_TRUE(qttest::PollUntil([&] {
    int w = 0;
    GetPanelAttribute(panel, ATTR_WIDTH, &w);
    return w == 840;
  }, 2000));
  Poll();
  int width = 0, left = 0;
  GetCtrlAttribute(panel, button, ATTR_WIDTH, &width);
  GetCtrlAttribute(panel, button, ATTR_LEFT, &left);
  // The factor is 840 / 420 = 2, so the button's width goes from 100 to 200 and its left edge from
  // 40 to 80. The widget is checked for the same numbers, since model and view could drift apart.
  EXPECT_EQ(width, 200);
  EXPECT_EQ(left, 80);
  QWidget* bw = QtCtrlWidget(panel, button);
  EXPECT_EQ(bw->width(), 200);
  EXPECT_EQ(bw->x(), 80);
  // Without scaling the designed size is the window's minimum.
  const int other = NewPanel(0, "Plain", 40, 50, 300, 420);
  SetPanelAttribute(other, ATTR_SIZABLE, 1);
  DisplayPanel(other);
  Poll();
  QWidget* ow = QtPanelWidget(other);
  EXPECT_GE(ow->minimumWidth(), 420);
  EXPECT_GE(ow->minimumHeight(), 300);
  EXPECT_EQ(win->minimumWidth() < 420, true) << "a scaling panel may shrink";
}

// Chooses the same item twice, by triggering its action and by its key, and expects one commit
// event for each.
TEST_F(QtViewTest, MenuChoiceAndShortcutReachTheProgram) {
  int bar = NewMenuBar(panel);
  int file = NewMenu(bar, "__File", -1);
  int open = NewMenuItem(bar, file, "__Open", -1, VAL_MENUKEY_MODIFIER | 'O', nullptr, nullptr);
  Show();
  QMenuBar* mb = QtPanelWidget(panel)->findChild<QMenuBar*>();
  ASSERT_NE(mb, nullptr);
  mb->actions()[0]->menu()->actions()[0]->trigger();
  // For a menu event GetUserEvent fills the panel argument with the menu bar's handle and the
  // control argument with the item's id.
  int p = 0, item = 0;
  ASSERT_EQ(GetUserEvent(0, &p, &item), EVENT_COMMIT);
  EXPECT_EQ(p, bar);
  EXPECT_EQ(item, open);
  QTest::keyClick(QtPanelWidget(panel), Qt::Key_O, Qt::ControlModifier);
  // Cleared so that values left from the first event cannot satisfy the check of the second.
  p = item = 0;
  ASSERT_EQ(GetUserEvent(0, &p, &item), EVENT_COMMIT);
  EXPECT_EQ(item, open);
  EXPECT_EQ(GetUserEvent(0, &p, &item), 0);  // once, not twice
}

// The typed 99 lies above the maximum of 10, so the model keeps 10, and the spin box has to go
// back to that instead of showing what was typed.
TEST_F(QtViewTest, UserEditsThatTheModelCoercesShowTheModelsValue) {
  const int num = Ctrl(CTRL_NUMERIC, "Gain", 20, 100);
  SetCtrlAttribute(panel, num, ATTR_MIN_VALUE, 0);
  SetCtrlAttribute(panel, num, ATTR_MAX_VALUE, 10);
  Show();
  auto* w = Widget<QDoubleSpinBox>(num);
  w->setFocus();
  QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(w, "99");
  QTest::keyClick(w, Qt::Key_Return);
  Poll();
  int v = -1;
  GetCtrlVal(panel, num, &v);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(w->value(), 10.0);
}

TEST_F(QtViewTest, ModalPopupBlocksOtherPanels) {
  int other = NewPanel(0, "Other", 100, 100, 100, 100);
  int btn = NewCtrl(other, CTRL_COMMAND_BUTTON, "Go", 10, 10);
  DisplayPanel(other);
  Show();
  ASSERT_EQ(InstallPopup(panel), 0);
  Poll();
  EXPECT_EQ(QtPanelWidget(panel)->windowModality(), Qt::ApplicationModal);
  // In Qt the modality belongs to the window that blocks, so the blocked panel itself stays
  // non-modal.
  EXPECT_EQ(QtPanelWidget(other)->windowModality(), Qt::NonModal);
  // Even a click that reached the button gives no event.
  static_cast<QPushButton*>(QtCtrlWidget(other, btn))->click();
  int p = 0, c = 0;
  // Calling click() on the button goes around Qt's own blocking of mouse input for modal windows,
  // so the empty queue shows that the press is dropped behind the widget as well.
  EXPECT_EQ(GetUserEvent(0, &p, &c), 0);
  RemovePopup(0);
  Poll();
  EXPECT_EQ(QtPanelWidget(panel)->windowModality(), Qt::NonModal);
}

TEST_F(QtViewTest, MonitorsComeFromTheScreens) {
  int n = 0;
  ASSERT_EQ(GetSystemAttribute(ATTR_NUM_MONITORS, &n), 0);
  EXPECT_EQ(n, QGuiApplication::screens().size());
  int h = 0, w = 0;
  // The height comes first and the width second. The width is that of the primary screen, even
  // when there are several.
  GetScreenSize(&h, &w);
  EXPECT_EQ(w, QGuiApplication::primaryScreen()->geometry().width());
}

TEST_F(QtViewTest, IdlePollsDoNotCountAsActivity) {
  Show();
  // An idle poll with the view must sleep, not spin: ProcessEvents reports
  // nothing when the user did nothing.
  UiView* v = QtView();
  ASSERT_NE(v, nullptr);
  // The first call works off what showing the panel left behind; only the second one finds an idle
  // view, and its result is the one checked.
  v->ProcessEvents();
  EXPECT_FALSE(v->ProcessEvents());
}

}  // namespace
}  // namespace qv
