// Run-time time services: a monotonic clock, delays, date and time texts.
//
// Tests may install a fake clock: Timer() then returns the fake time and
// Delay() advances it instead of sleeping, so time-outs run without waiting.
#pragma once

#include <string>

namespace qv {

// Seconds from an arbitrary start, monotonic.
double Timer();

// Waits the given number of seconds (advances the fake clock when installed).
void Delay(double seconds);

// Fake clock for tests. While installed, Timer() gives the fake time.
void InstallFakeClock(double start_seconds = 1000.0);
void RemoveFakeClock();
bool FakeClockInstalled();
void AdvanceFakeClock(double seconds);

}  // namespace qv
