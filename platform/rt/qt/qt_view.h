// The Qt view of the panel model: real windows, widgets, graphs drawn with
// QCustomPlot, popups and file dialogs, printing and panel bitmaps.
//
// This header holds no Qt type, so a program's main can choose the view
// without including Qt:
//
//   std::string why;
//   if (qv::InstallQtView(&why) < 0) { fprintf(stderr, "%s\n", why.c_str()); return 1; }
//
// The view draws the model (platform/rt/ui/ui_model.h) and turns what the
// user does into the same User* calls (ui_view.h) that a script makes, so a
// program sees the same events from either view. Qt events are handled
// inside the run-time's poll (GetUserEvent, ProcessSystemEvents), never in
// a loop of their own, except while a popup is open.
#pragma once

#include <string>

#include "platform/rt/ui/ui_view.h"

namespace qv {

// Creates the QApplication (when none exists) on the display named by the
// environment and installs the Qt view and the Qt renderer. Returns 0, or
// UIE_NO_VIEW with one line in `error` that says why and how to run the
// program headless (no display, or the display cannot be opened). Calling it
// again while installed returns 0.
int InstallQtView(std::string* error);
// Removes the view (the model keeps its panels); its windows close. The Qt
// renderer stays installed.
void RemoveQtView();
bool QtViewInstalled();
UiView* QtView();

// True when a Qt view could open windows here: a display is named
// (WAYLAND_DISPLAY, DISPLAY) or QT_QPA_PLATFORM names a platform that needs
// none (offscreen, minimal, vnc ...). `why` gets the reason when not.
bool QtDisplayAvailable(std::string* why);

// The Qt renderer for PrintPanel, PrintCtrl and the panel bitmaps. It works
// with any view: without the Qt view it builds the panel's widgets offscreen
// from the model (a QApplication on the "offscreen" platform is created on
// demand). Installs it as the model's renderer; returns it.
UiRenderer* InstallQtRenderer();
UiRenderer* QtRenderer();

}  // namespace qv
