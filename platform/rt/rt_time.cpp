#include "platform/rt/rt_time.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace qv {

namespace {

std::mutex g_clock_mutex;
bool g_fake = false;
double g_fake_now = 0.0;

double steady_seconds() {
  using namespace std::chrono;
  static const steady_clock::time_point start = steady_clock::now();
  return duration<double>(steady_clock::now() - start).count();
}

}  // namespace

double Timer() {
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (g_fake) return g_fake_now;
  }
  return steady_seconds();
}

void Delay(double seconds) {
  if (!(seconds > 0.0)) return;  // also refuses NaN
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (g_fake) {
      g_fake_now += seconds;
      return;
    }
  }
  if (std::isinf(seconds)) seconds = 1e9;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void InstallFakeClock(double start_seconds) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_fake = true;
  g_fake_now = start_seconds;
}

void RemoveFakeClock() {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_fake = false;
}

bool FakeClockInstalled() {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  return g_fake;
}

void AdvanceFakeClock(double seconds) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  if (g_fake && seconds > 0.0) g_fake_now += seconds;
}

}  // namespace qv
