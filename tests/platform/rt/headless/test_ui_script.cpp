// The script language: parse errors name the line, cut scripts never crash,
// and steps that name nothing or the wrong kind fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/rt/headless/headless.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"

namespace qv {
namespace {

class Script : public ::testing::Test {
 protected:
  void SetUp() override {
    UiResetModel();
    ResetUiScript();
    InstallHeadlessView();
    ClearHeadlessPopupLog();
    DisableBreakOnLibraryErrors();
  }
  void TearDown() override {
    ResetUiScript();
    UiResetModel();
    EnableBreakOnLibraryErrors();
  }
};

TEST_F(Script, ParseErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"frobnicate X", "s:1: \"frobnicate\" is not a step"},
      {"# comment\n\ncommit", "s:3: commit takes 1 to 2"},
      {"popup 4", "button must be 1, 2 or 3"},
      {"popup yes", "not a whole number"},
      {"key P Hyper+Q", "not a key"},
      {"wait X 3 soon", "not a number of seconds"},
      {"assert X ATTR_SPARKLE 1", "not an attribute"},
      {"commit X \"open", "not closed"},
      {"delay -1", "not a number of seconds"},
      {"cursor G 1 x 2", "must be numbers"},
      {"select R 1.5", "not a whole number"},
      {"quit now", "not a whole number"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(StartUiScript(c.text, "s", UiScriptMode::Record, &error), -1) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_FALSE(UiScriptRunning());  // nothing started
  }
  std::string error;
  EXPECT_EQ(StartUiScriptFile("/no/such/script", UiScriptMode::Record, &error), -1);
  EXPECT_NE(error.find("cannot be read"), std::string::npos);
  // A folder opens like a file but reads as nothing: not an empty script.
  error.clear();
  EXPECT_EQ(StartUiScriptFile(QV_BINARY_DIR, UiScriptMode::Record, &error), -1);
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
  EXPECT_FALSE(UiScriptRunning());
}

TEST_F(Script, TextsQuotesAndComments) {
  std::string error;
  ASSERT_EQ(StartUiScript("  # only a comment\n"
                          "timeout 3\n"
                          "delay 0   # trailing comment\n"
                          "prompt \"say \\\"hi\\\" # not a comment\"\n",
                          "q", UiScriptMode::Record, &error),
            0)
      << error;
  EXPECT_EQ(UiScriptStepsLeft(), 3u);
  ProcessSystemEvents();  // timeout and delay 0 play at once
  EXPECT_EQ(UiScriptStepsLeft(), 1u);
  char text[64];
  EXPECT_EQ(PromptPopup("t", "m", text, sizeof text), 0);
  EXPECT_STREQ(text, "say \"hi\" # not a comment");
  EXPECT_TRUE(UiScriptFinished());
}

TEST_F(Script, CutScriptsNeverCrash) {
  const std::string text =
      "commit MAIN_NUM 42\nselect MAIN_RING 2\nkey MAIN Ctrl+O\nfile \"/tmp/a b\" Load\n"
      "wait MAIN visible 2\nassert MAIN ATTR_TITLE \"x y\"\ncursor MAIN_GRAPH 1 0.5 2\nquit 0\n";
  for (size_t n = 0; n <= text.size(); ++n) {
    std::string error;
    int st = StartUiScript(text.substr(0, n), "cut", UiScriptMode::Record, &error);
    if (st < 0) {
      EXPECT_FALSE(error.empty());
    }
    ResetUiScript();
  }
}

TEST_F(Script, StepsOnMissingOrWrongTargetsFail) {
  int panel = NewPanel(0, "p", 0, 0, 100, 100);
  DisplayPanel(panel);
  std::string error;
  for (const char* step : {"commit NOPE_X 1", "menu NOPE_ITEM", "close NOPE", "assert NOPE 1", "wait NOPE 1 0"}) {
    ResetUiScript();
    ASSERT_EQ(StartUiScript(std::string("timeout 0\n") + step, "t", UiScriptMode::Record, &error), 0) << error;
    RunUiScriptToEnd(50);
    ASSERT_EQ(UiScriptFailures().size(), 1u) << step;
    EXPECT_NE(UiScriptFailures()[0].find("t:2"), std::string::npos) << UiScriptFailures()[0];
  }
}

TEST_F(Script, ActionsWaitUntilTheirTargetIsOnTheScreen) {
  InstallFakeClock(0.0);
  int panel = NewPanel(0, "p", 0, 0, 100, 100);
  int button = NewCtrl(panel, CTRL_COMMAND_BUTTON, "b", 0, 0);
  (void)button;
  std::string error;
  // The control is found through its constant, which only resources give: use a loaded one.
  int later = LoadPanel(0, "conformance.uir", 2);
  ASSERT_GT(later, 0) << GetUILastErrorText();
  ASSERT_EQ(StartUiScript("timeout 5\ncommit DIALOG_OK\n", "w", UiScriptMode::Record, &error), 0);
  ProcessSystemEvents();
  ProcessSystemEvents();
  EXPECT_EQ(UiScriptStepsLeft(), 1u);  // the dialog is not shown yet
  AdvanceFakeClock(1.0);
  DisplayPanel(later);
  int p = 0, c = 0;
  int ev = 0;
  for (int i = 0; i < 3 && ev == 0; ++i) ev = GetUserEvent(0, &p, &c);
  EXPECT_EQ(ev, EVENT_COMMIT);
  EXPECT_EQ(p, later);
  EXPECT_TRUE(UiScriptFailures().empty());
  RemoveFakeClock();
}

TEST_F(Script, PopupOfTheWrongKindIsUnexpected) {
  AnswerNextFileSelect("/tmp/x");
  EXPECT_LT(MessagePopup("Info", "text"), 0);
  ASSERT_EQ(UiScriptFailures().size(), 1u);
  EXPECT_NE(UiScriptFailures()[0].find("unexpected popup \"Info\""), std::string::npos) << UiScriptFailures()[0];
  EXPECT_EQ(HeadlessPopupLog().size(), 1u);
  // Without any script the headless view refuses the popup too.
  ResetUiScript();
  EXPECT_EQ(MessagePopup("Info", "text"), UIE_UNEXPECTED_POPUP);
  // Without any view a popup has nobody to show it.
  RemoveHeadlessView();
  EXPECT_EQ(MessagePopup("Info", "text"), UIE_NO_VIEW);
}

int PopupOnCommit(int, int, int event, void*, int, int) {
  if (event == EVENT_COMMIT) MessagePopup("Surprise", "nobody expects this");
  return 0;
}

TEST_F(Script, UnexpectedPopupIsBlamedOnTheStepThatCausedIt) {
  const int dialog = LoadPanel(0, "conformance.uir", 2);
  ASSERT_GT(dialog, 0) << GetUILastErrorText();
  DisplayPanel(dialog);
  int ok = 0, p = 0;
  ASSERT_TRUE(UiCtrlByConstant("DIALOG_OK", &p, &ok));
  InstallCtrlCallback(dialog, ok, PopupOnCommit, nullptr);
  std::string error;
  ASSERT_EQ(StartUiScript("commit DIALOG_OK\nassert DIALOG_OK ATTR_DIMMED 0\n", "b", UiScriptMode::Record,
                          &error),
            0);
  RunUiScriptToEnd(20);
  ASSERT_FALSE(UiScriptFailures().empty());
  const std::string f = UiScriptFailures()[0];
  EXPECT_EQ(f.rfind("b:1: unexpected popup \"Surprise\"", 0), 0u) << f;
}

TEST_F(Script, MisspeltNameFailsAtOnceWhileAPanelStillToComeIsWaitedFor) {
  InstallFakeClock(0.0);
  const int dialog = LoadPanel(0, "conformance.uir", 2);
  ASSERT_GT(dialog, 0) << GetUILastErrorText();
  DisplayPanel(dialog);
  std::string error;
  // DIALOG_OKK cannot come from any load: it fails at the first poll, long
  // before the time-out; CHILD_BTN is a control of a panel not shown yet.
  for (const char* step : {"commit DIALOG_OKK", "wait DIALOG_OKK 1"}) {
    ResetUiScript();
    ASSERT_EQ(StartUiScript(std::string("timeout 100\n") + step, "m", UiScriptMode::Record, &error), 0);
    ProcessSystemEvents();
    ASSERT_EQ(UiScriptFailures().size(), 1u) << step;
    EXPECT_NE(UiScriptFailures()[0].find("m:2: DIALOG_OKK is no constant"), std::string::npos)
        << UiScriptFailures()[0];
  }
  ResetUiScript();
  ASSERT_EQ(StartUiScript("timeout 100\ncommit CHILD_BTN\n", "m", UiScriptMode::Record, &error), 0);
  ProcessSystemEvents();
  ProcessSystemEvents();
  EXPECT_TRUE(UiScriptFailures().empty());
  EXPECT_EQ(UiScriptStepsLeft(), 1u);
  RemoveFakeClock();
}

// The quit step ends both kinds of program loop: RunUserInterface returns
// the code; a loop of the program's own ends through its signal callback.
TEST_F(Script, QuitEndsRunUserInterfaceAndAPollingLoop) {
  int panel = NewPanel(0, "p", 0, 0, 100, 100);
  DisplayPanel(panel);
  std::string error;
  ASSERT_EQ(StartUiScript("delay 0\nquit 7\n", "q", UiScriptMode::Record, &error), 0);
  EXPECT_EQ(RunUserInterface(), 7);
  EXPECT_TRUE(UiScriptFailures().empty());

  ResetUiScript();
  bool done = false;
  SetSignalCallback([&done](int) { done = true; });
  ASSERT_EQ(StartUiScript("delay 0\nquit\n", "q", UiScriptMode::Record, &error), 0);
  for (int i = 0; i < 200 && !done; ++i) {
    int p = 0, c = 0;
    GetUserEvent(0, &p, &c);
  }
  SetSignalCallback(nullptr);
  EXPECT_TRUE(done);
  EXPECT_TRUE(UiScriptFailures().empty());

  // A loop that can be ended by neither is told so.
  ResetUiScript();
  ASSERT_EQ(StartUiScript("quit\n", "q", UiScriptMode::Record, &error), 0);
  RunUiScriptToEnd(5);
  ASSERT_EQ(UiScriptFailures().size(), 1u);
  EXPECT_NE(UiScriptFailures()[0].find("signal callback"), std::string::npos) << UiScriptFailures()[0];
}

// A popup left open ("hold") waits as for a user who is away: a terminate
// signal runs the program's signal callback and closes it unanswered within
// the poll's tenth of a second, and no popup after it waits for anybody.
TEST_F(Script, HeldPopupsCloseOnATerminateSignal) {
  struct Case {
    const char* kind;
    std::function<int()> show;
    int closed;  // what the popup call gives then
  };
  char text[64], path[256];
  const Case cases[] = {
      {"message", [] { return MessagePopup("Error", "auto.set is missing"); }, UIE_ENDING},
      {"confirm", [] { return ConfirmPopup("Question", "Go on?"); }, UIE_ENDING},
      {"generic",
       [] { return GenericMessagePopup("Q", "Go on?", "Yes", "No", nullptr, nullptr, 0, 1, 1, 2); }, 0},
      {"prompt", [&] { return PromptPopup("Name", "Your name?", text, sizeof text); }, UIE_ENDING},
      {"file",
       [&] {
         return FileSelectPopup("/tmp", "*.sdt", "", "Load", VAL_LOAD_BUTTON, 0, 0, 1, 0, path, sizeof path);
       },
       UIE_ENDING},
      {"directory", [&] { return DirSelectPopup("/tmp", "Folder", 1, 0, path, sizeof path); }, UIE_ENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ResetUiScript();
    int got = 0;
    ASSERT_EQ(SetSignalCallback([&got](int signo) { got = signo; }), 0);
    std::string error;
    ASSERT_EQ(StartUiScript("timeout 60\nhold\n", "h", UiScriptMode::Record, &error), 0) << error;
    std::thread sender([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(c.show(), c.closed);
    sender.join();
    EXPECT_EQ(got, SIGTERM);  // the program knew before the popup call returned
    EXPECT_EQ(TerminationRequested(), SIGTERM);
    EXPECT_EQ(c.show(), c.closed);  // no script step answers it: it is not shown at all
    EXPECT_TRUE(UiScriptFailures().empty()) << UiScriptFailures()[0];
    SetSignalCallback(nullptr);
    EXPECT_EQ(TerminationRequested(), 0);
  }
  // Nothing ends a held popup: its time-out is a failure.
  ResetUiScript();
  std::string error;
  ASSERT_EQ(StartUiScript("timeout 0.1\nhold auto.set\n", "h", UiScriptMode::Record, &error), 0);
  EXPECT_EQ(MessagePopup("Error", "auto.set is missing"), UIE_UNEXPECTED_POPUP);
  ASSERT_EQ(UiScriptFailures().size(), 1u);
  EXPECT_NE(UiScriptFailures()[0].find("h:2: popup \"Error\""), std::string::npos) << UiScriptFailures()[0];
  EXPECT_NE(UiScriptFailures()[0].find("stayed open"), std::string::npos) << UiScriptFailures()[0];
}

}  // namespace
}  // namespace qv
