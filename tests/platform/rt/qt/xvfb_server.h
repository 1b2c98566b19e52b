// A private X server (Xvfb) for the tests that need a real display.
#pragma once

#include <string>

namespace qv::qttest {

// Starts Xvfb on a free display (it picks the number itself) with a white
// root window and one screen of `screen` (width x height x depth). Returns
// the display name (":12"), or "" with `why` when Xvfb is not installed or
// does not start.
std::string StartXvfb(std::string* why, const char* screen = "1280x1024x24");
void StopXvfb();

}  // namespace qv::qttest
