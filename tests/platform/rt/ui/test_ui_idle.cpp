// An idle poll is cheap: nothing queued, nothing due, no descriptor ready
// means no allocation (and no walk over the panels' timers), while timers
// armed, changed or added later still tick on time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The counting new hands out malloc'ed memory: both deletes give it back.
void operator delete(void* p) noexcept {
  std::free(p);  // NOLINT
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qv {
namespace {

int g_ticks = 0;
int Tick(int, int, int event, void*, int, int) {
  if (event == EVENT_TIMER_TICK) ++g_ticks;
  return 0;
}

TEST(IdlePoll, AllocatesNothingAndTimersStillTick) {
  UiResetModel();
  InstallFakeClock(100.0);
  const int panel = NewPanel(0, "P", 0, 0, 300, 400);
  for (int i = 0; i < 20; ++i) NewCtrl(panel, CTRL_NUMERIC, "n", 10 * i, 10);
  const int timer = NewCtrl(panel, CTRL_TIMER, "", 0, 0);
  SetCtrlAttribute(panel, timer, ATTR_INTERVAL, 3600.0);
  InstallCtrlCallback(panel, timer, Tick, nullptr);
  DisplayPanel(panel);
  for (int i = 0; i < 5; ++i) ProcessSystemEvents();
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 200; ++i) {
    int p = 0, c = 0;
    GetUserEvent(0, &p, &c);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0) << "an idle poll allocates";
  EXPECT_EQ(g_ticks, 0);
  // A shorter interval set later is seen at once.
  SetCtrlAttribute(panel, timer, ATTR_INTERVAL, 0.5);
  AdvanceFakeClock(0.6);
  ProcessSystemEvents();
  EXPECT_EQ(g_ticks, 1);
  // So is a timer added to another panel.
  const int other = NewPanel(0, "Q", 0, 0, 100, 100);
  const int t2 = NewCtrl(other, CTRL_TIMER, "", 0, 0);
  SetCtrlAttribute(other, t2, ATTR_INTERVAL, 0.1);
  InstallCtrlCallback(other, t2, Tick, nullptr);
  AdvanceFakeClock(0.15);
  ProcessSystemEvents();
  EXPECT_EQ(g_ticks, 2);
  RemoveFakeClock();
  UiResetModel();
}

}  // namespace
}  // namespace qv
