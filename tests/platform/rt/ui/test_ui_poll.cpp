// The poll: registered descriptors, deferred calls, signals, the blocking
// loop and the sleep policy.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"

namespace qv {
namespace {

class Poll : public ::testing::Test {
 protected:
  void SetUp() override {
    UiResetModel();
    DisableBreakOnLibraryErrors();
  }
  void TearDown() override {
    UiResetModel();
    RemoveFakeClock();
    EnableBreakOnLibraryErrors();
  }
};

TEST_F(Poll, ReadyDescriptorsRunTheirCallbackInsideThePoll) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int calls = 0;
  int id = RegisterPollFd(fds[0], POLLIN, [&](int fd, short revents) {
    char b;
    EXPECT_EQ(::read(fd, &b, 1), 1);
    EXPECT_TRUE(revents & POLLIN);
    ++calls;
  });
  ASSERT_GT(id, 0);
  ProcessSystemEvents();
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(calls, 0);  // nothing outside the poll
  int p, c;
  GetUserEvent(0, &p, &c);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(UnregisterPollFd(id), 0);
  EXPECT_EQ(UnregisterPollFd(id), UIE_BAD_ARGUMENT);
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  ProcessSystemEvents();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(RegisterPollFd(-1, POLLIN, [](int, short) {}), UIE_BAD_ARGUMENT);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(Poll, ADescriptorEndsTheIdleSleepEarly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bool seen = false;
  RegisterPollFd(fds[0], POLLIN, [&](int fd, short) {
    char b;
    (void)::read(fd, &b, 1);
    seen = true;
  });
  SetSleepPolicy(VAL_SLEEP_MORE);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)::write(fds[1], "x", 1);
  });
  int p, c;
  GetUserEvent(0, &p, &c);  // sleeps up to 20 ms, woken by the write
  writer.join();
  if (!seen) GetUserEvent(0, &p, &c);
  EXPECT_TRUE(seen);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(Poll, DeferredCallsFromOtherThreadsRunOnThePollingThread) {
  std::atomic<int> ran{0};
  std::thread::id where;
  std::thread t([&] {
    PostDeferredCall([&] {
      where = std::this_thread::get_id();
      ++ran;
    });
  });
  t.join();
  EXPECT_EQ(ran.load(), 0);
  ProcessSystemEvents();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(where, std::this_thread::get_id());
}

// Work posted to wait for the popups runs in the first poll that finds no
// panel installed as a popup, and only then.
TEST_F(Poll, CallsPostedForNoPopupWaitUntilThePopupsAreRemoved) {
  const int a = NewPanel(0, "a", 0, 0, 100, 100);
  const int b = NewPanel(0, "b", 0, 0, 100, 100);
  int ran = 0;
  PostCallWhenNoPopup([&] { ++ran; });
  EXPECT_EQ(ran, 0);  // nothing outside the poll
  ProcessSystemEvents();
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(InstallPopup(a), 0);
  ASSERT_EQ(InstallPopup(b), 0);
  PostCallWhenNoPopup([&] { ++ran; });
  int p, c;
  GetUserEvent(0, &p, &c);
  RemovePopup(0);
  ProcessSystemEvents();
  EXPECT_EQ(ran, 1);  // a is still a popup
  RemovePopup(0);
  EXPECT_EQ(ran, 1);
  GetUserEvent(0, &p, &c);
  EXPECT_EQ(ran, 2);
  ProcessSystemEvents();
  EXPECT_EQ(ran, 2);  // once
}

TEST_F(Poll, SignalsReachTheLoopThroughTheSelfPipe) {
  int got = 0;
  ASSERT_EQ(SetSignalCallback([&](int signo) { got = signo; }), 0);
  ::raise(SIGTERM);  // would end the test program without the handler
  EXPECT_EQ(got, 0);
  ProcessSystemEvents();
  EXPECT_EQ(got, SIGTERM);
  ::raise(SIGINT);
  int p, c;
  GetUserEvent(0, &p, &c);
  EXPECT_EQ(got, SIGINT);
  EXPECT_TRUE(UiDeliverSignal(SIGTERM));
  got = 0;
  ProcessSystemEvents();
  EXPECT_EQ(got, SIGTERM);
  SetSignalCallback(nullptr);
  EXPECT_FALSE(UiDeliverSignal(SIGTERM));
}

int g_quit_ticks = 0;
int QuitOnTick(int, int, int event, void*, int, int) {
  if (event == EVENT_TIMER_TICK && ++g_quit_ticks == 3) QuitUserInterface(42);
  return 0;
}

TEST_F(Poll, RunUserInterfaceRunsUntilQuit) {
  InstallFakeClock(0.0);
  int panel = NewPanel(0, "p", 0, 0, 100, 100);
  int timer = NewCtrl(panel, CTRL_TIMER, "", 0, 0);
  SetCtrlAttribute(panel, timer, ATTR_INTERVAL, 0.5);
  InstallCtrlCallback(panel, timer, QuitOnTick, nullptr);
  g_quit_ticks = 0;
  // The idle sleep lets fake time pass, so the ticks come without waiting.
  EXPECT_EQ(RunUserInterface(), 42);
  EXPECT_EQ(g_quit_ticks, 3);
  EXPECT_NEAR(Timer(), 1.5, 0.05);
  EXPECT_EQ(QuitUserInterface(1), 0);  // no loop to end: ignored
}

TEST_F(Poll, SleepPolicyLevels) {
  EXPECT_EQ(GetSleepPolicy(), VAL_SLEEP_SOME);
  EXPECT_EQ(SetSleepPolicy(VAL_SLEEP_MORE), VAL_SLEEP_SOME);  // the previous level
  EXPECT_EQ(GetSleepPolicy(), VAL_SLEEP_MORE);
  EXPECT_EQ(SetSleepPolicy(0), UIE_BAD_VALUE);
  EXPECT_EQ(SetSleepPolicy(4), UIE_BAD_VALUE);
  EXPECT_EQ(GetSleepPolicy(), VAL_SLEEP_MORE);
  // An idle poll sleeps its level's time (here as fake time).
  struct Level {
    int level;
    double seconds;
  } levels[] = {{VAL_SLEEP_LITTLE, 0.001}, {VAL_SLEEP_SOME, 0.005}, {VAL_SLEEP_MORE, 0.020}};
  InstallFakeClock(0.0);
  for (const Level& l : levels) {
    SetSleepPolicy(l.level);
    double t0 = Timer();
    int p, c;
    EXPECT_EQ(GetUserEvent(0, &p, &c), 0);
    EXPECT_NEAR(Timer() - t0, l.seconds, 1e-9) << l.level;
  }
}


// A quiet loop with an idle wait sleeps longer; anything that happens, a due
// timer and a zero wait bring the short sleep back (fake time).
TEST_F(Poll, IdleWaitLengthensTheSleepOfAQuietLoop) {
  EXPECT_EQ(GetIdleWait(), 0.0);
  EXPECT_EQ(SetIdleWait(-0.1), UIE_BAD_VALUE);
  EXPECT_EQ(SetIdleWait(2.0), UIE_BAD_VALUE);
  EXPECT_EQ(SetIdleWait(std::numeric_limits<double>::quiet_NaN()), UIE_BAD_VALUE);
  InstallFakeClock(0.0);
  SetSleepPolicy(VAL_SLEEP_LITTLE);
  int p, c;
  auto pass = [&] {
    const double t0 = Timer();
    GetUserEvent(0, &p, &c);
    return Timer() - t0;
  };
  // A loop that has never seen anything is quiet.
  ASSERT_EQ(SetIdleWait(0.05), 0);
  EXPECT_EQ(GetIdleWait(), 0.05);
  EXPECT_NEAR(pass(), 0.05, 1e-9);
  // A deferred call is activity: the level's sleep for a quarter of a second.
  bool ran = false;
  PostDeferredCall([&] { ran = true; });
  EXPECT_EQ(pass(), 0.0);  // a pass that did something does not sleep
  EXPECT_TRUE(ran);
  EXPECT_NEAR(pass(), 0.001, 1e-9);
  int short_passes = 0;
  while (pass() < 0.002) ++short_passes;
  EXPECT_NEAR(short_passes, 250, 2);
  EXPECT_NEAR(pass(), 0.05, 1e-9);
  // Without the idle wait activity is still noted, so a loop that sets it
  // only around its own poll starts quiet after a quiet stretch.
  ASSERT_EQ(SetIdleWait(0.0), 0);
  PostDeferredCall([] {});
  pass();
  ASSERT_EQ(SetIdleWait(0.05), 0);
  short_passes = 0;
  while (pass() < 0.002) ++short_passes;
  EXPECT_NEAR(short_passes, 250, 2);
  // A timer due sooner ends the wait at its tick.
  int panel = NewPanel(0, "p", 0, 0, 100, 100);
  int timer = NewCtrl(panel, CTRL_TIMER, "", 0, 0);
  SetCtrlAttribute(panel, timer, ATTR_INTERVAL, 0.52);
  double waited = 0.0, last = 0.0;
  while (waited < 0.52 - 1e-9) {
    last = pass();
    EXPECT_LE(last, 0.05 + 1e-9);
    waited += last;
  }
  EXPECT_NEAR(waited, 0.52, 1e-9);
  EXPECT_NEAR(last, 0.02, 1e-9);
  DiscardPanel(panel);
  // 0 switches it off: the level's sleep at once.
  for (int i = 0; i < 300; ++i) pass();
  ASSERT_EQ(SetIdleWait(0.0), 0);
  EXPECT_NEAR(pass(), 0.001, 1e-9);
}

}  // namespace
}  // namespace qv
