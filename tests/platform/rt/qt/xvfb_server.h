// A private X server (Xvfb) for the tests that need a real display.
#pragma once

#include <string>

namespace qv::qttest {

// Starts Xvfb on a free display (it picks the number itself) with a white
// root window. Returns the display name (":12"), or "" with `why` when Xvfb
// is not installed or does not start.
std::string StartXvfb(std::string* why);
void StopXvfb();

}  // namespace qv::qttest
