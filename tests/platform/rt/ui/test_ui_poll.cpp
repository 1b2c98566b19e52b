// The poll: registered descriptors, deferred calls, signals, the blocking
// loop and the sleep policy.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
}  // namespace qv
