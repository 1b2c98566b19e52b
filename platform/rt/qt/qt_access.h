// The Qt view's widgets, for tests that drive them with QTest. Qt types.
#pragma once

#include <QWidget>

namespace qv {

// The window (or child frame) of a panel of the Qt view, nullptr when none.
QWidget* QtPanelWidget(int panel);
// The widget of a control, nullptr when none (timers have none).
QWidget* QtCtrlWidget(int panel, int control);
// The number of times a graph was drawn (tests of the repaint cap).
int QtGraphReplots(int panel, int control);

}  // namespace qv
