// Helpers of the Qt view tests: a recorder of the events that reach the
// callbacks, polls that let the view and the model run, and what a
// screenshot of a program's window holds.
#pragma once

#include <QImage>
#include <QRect>

#include <functional>
#include <string>
#include <vector>

#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"

namespace qv::qttest {

struct Seen {
  int panel, control, event, data1, data2;
  bool operator==(const Seen& o) const {
    return control == o.control && event == o.event && data1 == o.data1 && data2 == o.data2;
  }
};

// Every event delivered to the callbacks installed with Record().
std::vector<Seen>& Events();
std::string Describe(const std::vector<Seen>& events);
void Record(int panel, int control);       // installs the recording control callback
void RecordPanel(int panel);               // and the panel callback
// The environment of every Qt test program, set before any Qt object: the
// settings store in the build tree, a private run-time folder, and the
// platform ("offscreen", or "" to leave it).
void SetTestEnvironment(const char* platform);
// Runs the poll (and the Qt events) `times` times without waiting.
void Poll(int times = 5);
// Polls until `done` or about `ms` milliseconds passed.
bool PollUntil(const std::function<bool()>& done, int ms = 2000);

// The folder a program's screenshots are kept in: $env_var when set and
// not empty, else build/test-output/<program>; made when missing.
std::string ScreenshotDir(const char* program, const char* env_var = nullptr);
// The share of the image that its most common colour (the background) covers.
double BackgroundShare(const QImage& img);

// What a screenshot of a whole screen holds: pixels that are not the white
// root window, the number of colours that cover a fair share, the box of
// the black pixels (a graph's plot area, black by default) and the pixels of
// trace colours (saturated ones, not the grid's greys) inside it.
struct Shot {
  int drawn = 0;
  int colours = 0;
  QRect black;
  int curve = 0;
};
Shot Examine(const QImage& img);

}  // namespace qv::qttest
