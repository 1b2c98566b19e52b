// Start-up of the user interface of a program: chooses the view.
//
//   QV_UI_BACKEND  qt (the default) or headless
//   QV_UI_SCRIPT   a script of user steps (ui_script.h) that the runner plays;
//                  it implies headless unless QV_UI_BACKEND=qt
//
// Link qv_rt_views to get InitUserInterface and every view the build has: the
// headless view always, the Qt view (platform/rt/qt/qt_view.h) when the
// build has it. Under the headless view the Qt renderer, when built, still
// makes print files and panel bitmaps (offscreen).
#pragma once


namespace qv {

// Installs the chosen view (and the script, when one is given). Returns 0, or
// -1 after one line on stderr that says what is wrong and how to run the
// program headless; the program then exits with a non-zero status. A script
// that cannot be read or does not parse ends the process at once with
// "ui script: <file>:<line>: <what>" and status 3, as a failure while it
// plays does. Headless without a script, one line on stderr says that
// nothing will operate the panels.
int InitUserInterface(int argc, char** argv);

// The same for a command-line tool that starts the user interface only for a
// popup and says itself what it does without one: -1 without a line on
// stderr when no view can start, and no note for headless without a script.
int InitUserInterfaceQuietly(int argc, char** argv);

// The name of the view in use: "qt", "headless" or "" before InitUserInterface.
const char* UserInterfaceBackend();

}  // namespace qv
