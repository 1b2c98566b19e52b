// The headless view: draws nothing; a popup that no script step answered is
// an unexpected popup.
#include "platform/rt/headless/headless.h"

#include <cstdio>

#include "platform/rt/headless/script_internal.h"
#include "platform/rt/ui/ui_const.h"

namespace qv {

namespace {

// Stands in for a display: the view counts notifications, logs popups and turns down those that
// reach ShowPopup as cancelled with button 0. One static instance, reached through View(), holds
// the monitors, count and log, so these survive removing and reinstalling the view.
class HeadlessView : public UiView {
 public:
  const char* Name() const override { return "headless"; }
  void Notify(const UiChange&) override { ++notify_count; }
  bool ProcessEvents() override { return false; }
  int ShowPopup(const UiPopupRequest& request, UiPopupAnswer* answer) override {
    LogHeadlessPopup(request);
    answer->button = 0;
    answer->cancelled = true;
    ReportUnexpectedPopup(request);
    return UIE_UNEXPECTED_POPUP;
  }
  std::vector<UiMonitor> Monitors() override { return monitors; }

  long notify_count = 0;
  std::vector<UiMonitor> monitors{UiMonitor{}};
  std::vector<UiPopupRequest> log;
};

HeadlessView& View() {
  static HeadlessView view;
  return view;
}

}  // namespace

void LogHeadlessPopup(const UiPopupRequest& request) {
  auto& log = View().log;
  log.push_back(request);
  // Keeps the last 1000 popups; the 1001st pushes out the oldest.
  if (log.size() > 1000) log.erase(log.begin());
}

UiView* InstallHeadlessView() {
  if (GetUiView() != &View()) SetUiView(&View());
  return &View();
}

void RemoveHeadlessView() {
  // Another view that has been installed meanwhile is left in place.
  if (GetUiView() == &View()) SetUiView(nullptr);
}

bool HeadlessViewInstalled() { return GetUiView() == &View(); }

void SetHeadlessMonitors(const std::vector<UiMonitor>& monitors) {
  // An empty list falls back to one default monitor, so callers always find at least one.
  View().monitors = monitors.empty() ? std::vector<UiMonitor>{UiMonitor{}} : monitors;
}

std::vector<UiPopupRequest> HeadlessPopupLog() { return View().log; }
void ClearHeadlessPopupLog() { View().log.clear(); }
long HeadlessNotifyCount() { return View().notify_count; }

}  // namespace qv
