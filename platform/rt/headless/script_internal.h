// Between the headless view and the script runner.
#pragma once

#include "platform/rt/ui/ui_view.h"

namespace qv {

// Records a popup in the headless view's log.
void LogHeadlessPopup(const UiPopupRequest& request);
// A popup that nothing answered: a failure of the running script (or, without
// one, a line on stderr).
void ReportUnexpectedPopup(const UiPopupRequest& request);

}  // namespace qv
