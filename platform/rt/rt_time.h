// Run-time time services: a monotonic clock, delays, date and time texts.
//
// Tests may install a fake clock: Timer() then returns the fake time and
// Delay() advances it instead of sleeping, so time-outs run without waiting.
#pragma once

#include <cstddef>
#include <ctime>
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

// Local date as "MM-DD-YYYY" and local time as "HH:MM:SS". The text lives in
// a buffer of the calling thread that the next call of the same function
// overwrites.
const char* DateStr();
const char* TimeStr();

// Fake wall clock for tests: while set, DateStr and TimeStr (and WallTime)
// show this moment, as local time.
void SetFakeWallTime(std::time_t t);
void ClearFakeWallTime();
// The current wall time (the fake one when set).
std::time_t WallTime();

// The texts of a given moment, as local time, into buffers of at least 11
// (date) and 9 (time) bytes; the buffer size is checked. 0, or -1 when the
// buffer is too small or the time cannot be converted.
int FormatDateStr(std::time_t t, char* buffer, size_t buffer_size);
int FormatTimeStr(std::time_t t, char* buffer, size_t buffer_size);

}  // namespace qv
