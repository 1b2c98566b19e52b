// Help balloons for a panel: given the panel, a table of its control ids and
// one help text per control, a small borderless panel with the control's
// text appears under the control when the mouse rests on it, goes away when
// the mouse leaves or after 8 seconds, and the next balloon comes faster
// while the user moves from control to control. Everything runs on two timer
// controls of the balloon panel (the hide timer and the poll timer), on the
// user-interface thread; the caller feeds it no events.
//
// Timing: hide after 8.0 s; the mouse is polled every 0.5 s, every 0.1 s in
// fast mode while the parent panel is active; a balloon appears once the
// mouse has rested 0.5 s (0.1 s in fast mode) on a control; it is placed 8
// pixels below the control.
#pragma once

#include "common/qv_panel.h"

namespace qv {

inline constexpr double kBalloonHideTime = 8.0;
inline constexpr double kBalloonPollSlow = 0.5;
inline constexpr double kBalloonPollFast = 0.1;
inline constexpr double kBalloonDelaySlow = 0.5;
inline constexpr double kBalloonDelayFast = 0.1;
inline constexpr int kBalloonGap = 8;

struct ControlHelpStruct {
  int parent_panel = 0;
  int no_of_help_ctrls = 0;
  int* ctrl_ids = nullptr;      // owned; ids below 0 are ignored
  char** help_texts = nullptr;  // owned, and each text; empty or null: no balloon
  int balloon_panel = 0;
  int text_ctrl = 0;
  int hide_timer = 0;  // "Help Timer"
  int poll_timer = 0;  // "Help Poll Timer"
  int shown = 0;
  int poll_enabled = 0;
  int fast = 0;
  int current = -1;  // index of the control under the mouse
  int parent_active = 0;
  double since = 0.0;  // QVTimer() when the mouse came onto it
  int top_level = 0;
  int enabled = 0;
};

// Creates the balloon facility for parentPanel (a child of it, or a
// top-level panel with top_level set). 0 and nothing created when
// parentPanel is 0; -12 when memory cannot be had (the caller keeps its
// tables then). Otherwise the context takes ownership of ctrls_info_table,
// description and each text (all allocated with malloc; released with free
// by ControlHelp_Discard, or here when the balloon panel cannot be made, in
// which case the run-time's error is returned).
int ControlHelp_New(int parentPanel, int* ctrls_info_table, int no_of_help_ctrls,
                    char** description, ControlHelpStruct** controlHelp, int top_level);
// Discards the balloon panel and releases the tables, the texts and the
// context. Returns the result of discarding the panel.
int ControlHelp_Discard(ControlHelpStruct* controlHelp);
// 1 while a balloon is shown, else 0 (also for a null context).
int ControlHelp_Active(const ControlHelpStruct* controlHelp);
// While disabled no balloon is shown; enabling starts the polling again.
void ControlHelp_Enable(ControlHelpStruct* controlHelp, int enable);

// The panel's outer rectangle (Rect of qv_panel.h): frame and title bar
// included, its top at least 0. 0 or the run-time's error.
int GetPanelBoundingRect(int panel, Rect* rect);

// The tooltip colours in the run-time's 0x00RRGGBB form.
int BalloonBackColor();
int BalloonTextColor();

}  // namespace qv
