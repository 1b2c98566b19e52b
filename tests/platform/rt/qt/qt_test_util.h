// Helpers of the Qt view tests: a recorder of the events that reach the
// callbacks, and polls that let the view and the model run.
#pragma once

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

}  // namespace qv::qttest
