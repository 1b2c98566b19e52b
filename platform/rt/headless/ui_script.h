// The script runner: plays the user from a script of steps.
//
// A script is text, one step per line; '#' starts a comment; words are
// separated by blanks, texts with blanks go in double quotes (a backslash
// escapes a quote or a backslash inside). Panels, controls and menu items
// are named by the constant names of their resource file (DEMO, DEMO_START,
// DEMOBAR_FILE_QUIT).
//
//   commit CTRL [VALUE]        operate a control: enter VALUE (or press it)
//   select CTRL INDEX          choose item INDEX of a ring or list box
//   check CTRL INDEX 0|1       tick or clear a list item
//   focus CTRL                 give the control the focus
//   key PANEL KEY              press a key on a panel ("F8", "Ctrl+O", "Enter", 0x1800)
//   menu ITEM                  choose a menu item
//   close PANEL                the close box of a panel
//   drop PANEL PATH...         drop files on a panel
//   cursor CTRL N X Y          drag cursor N of a graph to X, Y
//   popup BUTTON [WORDS]       the next popup: choose BUTTON (1..3; Confirm:
//                              1 yes, 2 no); its title or text must contain WORDS
//   prompt TEXT [WORDS]        the next prompt popup gets TEXT
//   file PATH [WORDS]          the next file popup gets PATH ("cancel" cancels)
//   dir PATH [WORDS]           the next directory popup gets PATH ("cancel" cancels)
//   hold [WORDS]               the next popup of any kind stays open unanswered (a
//                              user who is away) until the program ends it on a
//                              terminate request; "... held open" on stderr says
//                              it is open; after the time-out it fails
//   hold for SECONDS BUTTON [WORDS]
//                              the same, but after SECONDS (run-time) BUTTON is chosen
//                              (a user who comes back); peers are served meanwhile
//   wait CTRL VALUE [SECONDS]  wait (run-time seconds) until the control has VALUE
//   wait PANEL visible|hidden [SECONDS]
//   assert CTRL VALUE          the control has VALUE
//   assert CTRL ATTR VALUE     the control's attribute (ATTR_DIMMED or dimmed) has VALUE
//   assert PANEL ATTR VALUE    the same for a panel (ATTR_VISIBLE, ATTR_TITLE ...)
//   assert ITEM ATTR VALUE     the same for a menu item (ATTR_CHECKED, ATTR_DIMMED ...)
//   delay SECONDS              let run-time seconds pass
//   echo [WORDS]               write "ui script: <file>:<line>: WORDS" on stderr (a
//                              mark that a test outside the program waits for)
//   timeout SECONDS            the default time-out of wait and popup steps (10)
//   quit [CODE]                QuitUserInterface(CODE) while RunUserInterface runs, else
//                              the program's signal callback (as SIGTERM); the
//                              program must then end
//
// A step plays when the event queue is empty, one step per poll, so every
// step sees what the previous one caused. A step that operates a control,
// panel or menu item waits (up to the time-out) until it is loaded and on
// the screen, as a user would. Values compare as numbers when both
// sides are numbers (within 1e-9 relative), else as texts.
//
// Failures (an assertion, a wait or popup step that times out, a popup that
// no step expected, a step naming something that does not exist) are
// recorded; in a process run (QV_UI_SCRIPT) the first failure ends the
// program with "ui script: <file>:<line>: <what>" on stderr and exit status
// 3, and the end of the process with steps left unplayed is a failure too;
// so does a script that cannot be read or does not parse. An unexpected
// popup is blamed on the step that acted last. A name that no resource file
// read so far has although it starts with one of their panel or menu-bar
// constants (a misspelt DEMO_STRAT) fails at once instead of waiting.
#pragma once

#include <string>
#include <vector>

namespace qv {

enum class UiScriptMode {
  Record,         // tests: failures are recorded, UiScriptFailures() reads them
  ExitOnFailure,  // processes: the first failure ends the program with status 3
};

inline constexpr int kUiScriptFailureExit = 3;

// Parses a script and starts it (replacing a running one). Returns 0, or -1
// with the reason in `error` (file name and line) for a script that does
// not parse; nothing is started then.
int StartUiScript(const std::string& text, const std::string& name, UiScriptMode mode,
                  std::string* error);
int StartUiScriptFile(const std::string& path, UiScriptMode mode, std::string* error);
// Appends steps (one or more lines) to the running script, starting one in
// Record mode when none runs.
int AppendUiScript(const std::string& text, std::string* error);
// Stops the script and forgets its failures.
void ResetUiScript();

bool UiScriptRunning();         // a script is installed
bool UiScriptFinished();        // every step has played
size_t UiScriptStepsLeft();
std::vector<std::string> UiScriptFailures();

// Plays steps until the script finishes, a step fails, or `max_polls` polls
// have run (each poll is one GetUserEvent without waiting). For tests of
// panel logic that the test itself owns.
int RunUiScriptToEnd(int max_polls);

}  // namespace qv
