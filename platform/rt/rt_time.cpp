/*
 * Supplies elapsed seconds, delays and date and time texts, taken from the system clocks or from
 * values set by hand. The monotonic clock and the wall clock each have their own flag, value and
 * mutex, so faking one leaves the other real. The text functions read the wall time, convert it to
 * local time in the formatters and return a buffer owned by the calling thread.
 */
#include "platform/rt/rt_time.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace qv {

namespace {

// Guards g_fake and g_fake_now as a pair, so no thread sees the flag set with a start value not
// yet stored.
std::mutex g_clock_mutex;
bool g_fake = false;
double g_fake_now = 0.0;

std::mutex g_wall_mutex;
bool g_fake_wall = false;
std::time_t g_fake_wall_time = 0;

bool local_tm(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

double steady_seconds() {
  using namespace std::chrono;
  // Set once, at the first call, which makes that call the zero point. It is initialised before
  // the now() below, so the difference cannot be negative.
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
    // The lock ends with this block. Held through the sleep, it would block Timer() in other
    // threads for the whole wait.
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (g_fake) {
      g_fake_now += seconds;
      return;
    }
  }
  // Longer waits (infinity too) are cut to about 30 years: the conversion to
  // the clock's integer ticks must not overflow.
  if (seconds > 1e9) seconds = 1e9;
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
  // Zero, negative and NaN steps are ignored, so advancing never moves the fake time backwards.
  if (g_fake && seconds > 0.0) g_fake_now += seconds;
}

void SetFakeWallTime(std::time_t t) {
  std::lock_guard<std::mutex> lock(g_wall_mutex);
  g_fake_wall = true;
  g_fake_wall_time = t;
}

void ClearFakeWallTime() {
  std::lock_guard<std::mutex> lock(g_wall_mutex);
  g_fake_wall = false;
}

std::time_t WallTime() {
  {
    std::lock_guard<std::mutex> lock(g_wall_mutex);
    if (g_fake_wall) return g_fake_wall_time;
  }
  return std::time(nullptr);
}

int FormatDateStr(std::time_t t, char* buffer, size_t buffer_size) {
  // Ten characters and the terminator make 11. A refused buffer is left untouched, while a failed
  // conversion below leaves an empty text.
  if (!buffer || buffer_size < 11) return -1;
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0. Years outside 0 to 9999 are refused because the
  // text has room for four digits.
  if (!local_tm(t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    buffer[0] = '\0';
    return -1;
  }
  std::snprintf(buffer, buffer_size, "%02d-%02d-%04d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900);
  return 0;
}

int FormatTimeStr(std::time_t t, char* buffer, size_t buffer_size) {
  if (!buffer || buffer_size < 9) return -1;
  std::tm tm{};
  if (!local_tm(t, &tm)) {
    buffer[0] = '\0';
    return -1;
  }
  std::snprintf(buffer, buffer_size, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return 0;
}

const char* DateStr() {
  thread_local char buffer[16];
  // The buffer is larger than the 11 bytes required, so the fallback text appears only when the
  // time cannot be converted.
  if (FormatDateStr(WallTime(), buffer, sizeof buffer) != 0)
    std::snprintf(buffer, sizeof buffer, "00-00-0000");
  return buffer;
}

const char* TimeStr() {
  thread_local char buffer[16];
  if (FormatTimeStr(WallTime(), buffer, sizeof buffer) != 0)
    std::snprintf(buffer, sizeof buffer, "00:00:00");
  return buffer;
}

}  // namespace qv
