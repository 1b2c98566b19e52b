// Help balloons (see qv_balloon.h).
#include "common/qv_balloon.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/qv_panel.h"
#include "platform/rt/ui/rt_ui.h"

namespace qv {

namespace {

// The control whose balloon was shown last, for all contexts.
int g_last_shown = -1;

// The system's 0x00BBGGRR colour in the run-time's 0x00RRGGBB form.
int swap_red_blue(int c) { return (c & 0x00FF00) | ((c & 0xFF) << 16) | ((c >> 16) & 0xFF); }

// Lets callers read an attribute in an expression; a failed read gives the fallback, not an error
// code.
int panel_int(int panel, int attribute, int fallback = 0) {
  int v = 0;
  return GetPanelAttribute(panel, attribute, &v) < 0 ? fallback : v;
}

// Forgetting the last balloon only happens when it was the first control or
// the parent is active; another control is always taken.
void set_last_shown(const ControlHelpStruct* h, int index) {
  if (index == -1 && !(g_last_shown == 0 || h->parent_active)) return;
  // The value is shared by all contexts and is a table index, not a control id.
  g_last_shown = index;
}

int make_balloon(ControlHelpStruct* h);
int HideTimerCallback(int panel, int control, int event, void* data, int, int);
int PollTimerCallback(int panel, int control, int event, void* data, int, int);

// Brings the poll timer in line with the wanted state. The context remembers what was set last, so
// the timer's attributes are written only on a change, although poll_step calls this at each tick.
void poll_settings(ControlHelpStruct* h, int enable, int fast, bool reset) {
  if (h->balloon_panel <= 0 || h->poll_timer <= 0) return;
  // Taken as active when it cannot be told.
  const int active = panel_int(h->parent_panel, ATTR_ACTIVE, 1) ? 1 : 0;
  enable = enable ? 1 : 0;
  fast = fast ? 1 : 0;
  if (enable != h->poll_enabled) {
    SetCtrlAttribute(h->balloon_panel, h->poll_timer, ATTR_ENABLED, enable);
    h->poll_enabled = enable;
  }
  if (h->poll_enabled && (fast != h->fast || active != h->parent_active)) {
    // The fast rhythm needs both fast mode and an active parent. With an inactive parent the timer
    // stays at 0.5 s even though h->fast is set.
    SetCtrlAttribute(h->balloon_panel, h->poll_timer, ATTR_INTERVAL,
                     fast && active ? kBalloonPollFast : kBalloonPollSlow);
    h->fast = fast;
  }
  // Stored only after the comparison above, which needs the previous value to notice that the
  // parent was activated or deactivated.
  h->parent_active = active;
  if (reset) ResetTimer(h->balloon_panel, h->poll_timer);
}

// fast is the poll mode to go on with; 0 also restarts the poll interval and stops the hide timer.
// With keep_current the control under the mouse stays remembered, so the same balloon does not
// come back while the mouse rests there.
void hide(ControlHelpStruct* h, int fast, bool keep_current) {
  if (!h->shown) return;
  HidePanel(h->balloon_panel);
  h->shown = 0;
  poll_settings(h, 1, fast, fast == 0);
  if (!fast) SetCtrlAttribute(h->balloon_panel, h->hide_timer, ATTR_ENABLED, 0);
  if (!keep_current) {
    set_last_shown(h, -1);
    h->current = -1;
  }
}

// Gives up silently when there is no text, no panel or no control rectangle, so the caller has to
// look at h->shown to learn whether a balloon came up.
void show(ControlHelpStruct* h, int index) {
  const char* text = h->help_texts ? h->help_texts[index] : nullptr;
  if (!text || !text[0]) return;
  if (h->balloon_panel <= 0 && make_balloon(h) < 0) return;
  if (!h->enabled) return;
  int ct = 0, cl = 0, ch = 0, cw = 0;
  if (GetCtrlBoundingRect(h->parent_panel, h->ctrl_ids[index], &ct, &cl, &ch, &cw) < 0) return;
  // The balloon's left edge starts at the middle of the control: for a control at left 40, top
  // 100, 60 wide and 20 high, left is 70 and top is 100 + 20 + 8 = 128.
  int left = cl + cw / 2;
  int top = ct + ch + kBalloonGap;

  SetCtrlAttribute(h->balloon_panel, h->text_ctrl, ATTR_TEXT_POINT_SIZE, 12);
  // The text must be set before the measurement below, because the control sizes itself to its
  // text and the panel then takes that size.
  SetCtrlVal(h->balloon_panel, h->text_ctrl, text);
  int bt = 0, bl = 0, height = 0, width = 0;
  GetCtrlBoundingRect(h->balloon_panel, h->text_ctrl, &bt, &bl, &height, &width);

  int limit_h = 0, limit_w = 0, offset_top = 0;
  // A top-level balloon is placed in screen coordinates, so the parent's position is added and the
  // desktop is the limit. A child balloon stays in the parent's coordinates and is limited by the
  // parent's size.
  if (h->top_level) {
    offset_top = panel_int(h->parent_panel, ATTR_TOP);
    left += panel_int(h->parent_panel, ATTR_LEFT);
    top += offset_top;
    GetDesktopSize(&limit_h, &limit_w);
  } else {
    limit_h = panel_int(h->parent_panel, ATTR_HEIGHT);
    limit_w = panel_int(h->parent_panel, ATTR_WIDTH);
  }
  if (left < 1) left = 1;
  if (left + width >= limit_w) left = limit_w - width - 1;
  if (top < 1) top = 1;
  // Without room below, the balloon goes above the control. With a limit of 300, a control at top
  // 250 that is 20 high and a balloon 30 high, 278 + 30 + 8 reaches the limit, so top becomes 250
  // - 30 - 8 = 212.
  if (top + height + kBalloonGap >= limit_h) top = ct + offset_top - height - kBalloonGap;

  SetPanelPos(h->balloon_panel, top, left);
  SetPanelSize(h->balloon_panel, height, width);
  // On top of everything, without taking the focus from the parent.
  if (!h->top_level) SetPanelAttribute(h->balloon_panel, ATTR_ZPLANE_POSITION, 0);
  // Has to be read before DisplayPanel, which changes the active panel.
  const int was_active = GetActivePanel();
  DisplayPanel(h->balloon_panel);
  // Showing a panel makes it the active one: the parent (or whichever panel
  // had the focus) gets it back.
  if (h->top_level)
    SetActivePanel(h->parent_panel);
  else if (was_active > 0)
    SetActivePanel(was_active);

  // Restarted for each balloon, so time left over from an earlier one does not shorten its 8
  // seconds.
  ResetTimer(h->balloon_panel, h->hide_timer);
  SetCtrlAttribute(h->balloon_panel, h->hide_timer, ATTR_ENABLED, 1);
  h->shown = 1;
}

// The help control under the point (relative to the parent), -1 for none.
int control_at(const ControlHelpStruct* h, int x, int y) {
  // A child panel of the parent (not the balloon) that covers the point hides
  // the controls beneath it.
  for (int child : GetChildPanels(h->parent_panel)) {
    if (child == h->balloon_panel || !panel_int(child, ATTR_VISIBLE)) continue;
    Rect r;
    if (GetPanelBoundingRect(child, &r) < 0) continue;
    if (x >= r.left && x < r.left + r.width && y >= r.top && y < r.top + r.height) return -1;
  }
  for (int i = 0; i < h->no_of_help_ctrls; ++i) {
    const int id = h->ctrl_ids[i];
    if (id < 0) continue;
    int visible = 0;
    if (GetCtrlAttribute(h->parent_panel, id, ATTR_VISIBLE, &visible) < 0 || !visible) continue;
    int t = 0, l = 0, hh = 0, w = 0;
    if (GetCtrlBoundingRect(h->parent_panel, id, &t, &l, &hh, &w) < 0) continue;
    // Right and bottom edges are excluded, so touching controls do not share a pixel; where
    // controls overlap, the first in the table wins.
    if (x >= l && x < l + w && y >= t && y < t + hh) return i;
  }
  return -1;
}

// One tick of the poll timer: finds the control under the mouse, measures how long the mouse has
// rested on it and shows or hides the balloon accordingly.
void poll_step(ControlHelpStruct* h) {
  if (!panel_int(h->parent_panel, ATTR_VISIBLE)) return;
  poll_settings(h, h->enabled, h->fast, false);
  int x = 0, y = 0;
  if (GetRelativeMouseState(h->parent_panel, 0, &x, &y, nullptr, nullptr, nullptr) < 0) return;
  if (h->parent_active) {
    const int w = panel_int(h->parent_panel, ATTR_WIDTH);
    const int hh = panel_int(h->parent_panel, ATTR_HEIGHT);
    if (x < 0 || y < 0 || x > w || y > hh) {
      // Leaving an active parent ends fast mode, so the next balloon needs the long delay again.
      hide(h, 0, false);
      return;
    }
  }
  const int index = control_at(h, x, y);
  if (index < 0) {
    hide(h, 1, true);
    // Repeated here because hide returns at once when no balloon is up, and because it was told to
    // keep the current control.
    set_last_shown(h, -1);
    h->current = -1;
    return;
  }
  const double now = QVTimer();
  // Moving to another control restarts the rest time, so time spent on the previous one does not
  // count.
  if (index != h->current) {
    h->since = now;
    h->current = index;
  }
  const double delay = h->fast ? kBalloonDelayFast : kBalloonDelaySlow;
  // A small allowance for the rounding of the timer's rhythm.
  if (index != g_last_shown && now - h->since >= delay - 1e-9) {
    show(h, index);
    // A control without a text leaves h->shown as it was. Once a balloon is up, fast mode begins
    // and the next control needs only 0.1 s of rest.
    if (h->shown) {
      poll_settings(h, h->enabled, 1, false);
      set_last_shown(h, index);
    }
  }
}

int HideTimerCallback(int, int, int event, void* data, int, int) {
  if (event == EVENT_TIMER_TICK && data) hide(static_cast<ControlHelpStruct*>(data), 0, true);
  return 0;
}

int PollTimerCallback(int, int, int event, void* data, int, int) {
  if (event == EVENT_TIMER_TICK && data) poll_step(static_cast<ControlHelpStruct*>(data));
  return 0;
}

// Builds the panel, its text and both timers. After a failure the panel is discarded and the
// handles are zeroed, so a context holds either a complete balloon or none.
int make_balloon(ControlHelpStruct* h) {
  const int parent = h->top_level ? 0 : h->parent_panel;
  int p = NewPanel(parent, "Help Panel", 0, 0, 20, 100);
  if (p < 0) return p;
  h->balloon_panel = p;
  int r = 0;
  auto step = [&](int result) {
    // Keeps the first error only; later results cannot replace it.
    if (r >= 0 && result < 0) r = result;
  };
  // A borderless balloon that cannot be moved, sized or activated.
  step(SetPanelAttribute(p, ATTR_TITLEBAR_VISIBLE, 0));
  step(SetPanelAttribute(p, ATTR_SIZABLE, 0));
  step(SetPanelAttribute(p, ATTR_MOVABLE, 0));
  step(SetPanelAttribute(p, ATTR_FRAME_THICKNESS, 0));
  step(SetPanelAttribute(p, ATTR_ACTIVATE_WHEN_CLICKED_ON, 0));
  if (h->top_level) {
    step(SetPanelAttribute(p, ATTR_FLOATING, 1));
    step(SetPanelAttribute(p, ATTR_HAS_TASKBAR_BUTTON, 0));
  }
  step(SetPanelAttribute(p, ATTR_BACKCOLOR, BalloonBackColor()));

  h->text_ctrl = NewCtrl(p, CTRL_TEXT_MSG, "", 0, 0);
  step(h->text_ctrl);
  if (r >= 0) {
    step(SetCtrlAttribute(p, h->text_ctrl, ATTR_TEXT_FONT, "NIAppMetaFont"));
    step(SetCtrlAttribute(p, h->text_ctrl, ATTR_TEXT_POINT_SIZE, 12));
    step(SetCtrlAttribute(p, h->text_ctrl, ATTR_SIZE_TO_TEXT, 1));
    step(SetCtrlAttribute(p, h->text_ctrl, ATTR_TEXT_COLOR, BalloonTextColor()));
    step(SetCtrlAttribute(p, h->text_ctrl, ATTR_TEXT_BGCOLOR, VAL_TRANSPARENT));
  }
  if (r >= 0) {
    h->hide_timer = NewCtrl(p, CTRL_TIMER, "Help Timer", 0, 0);
    step(h->hide_timer);
  }
  if (r >= 0) {
    step(SetCtrlAttribute(p, h->hide_timer, ATTR_INTERVAL, kBalloonHideTime));
    step(SetCtrlAttribute(p, h->hide_timer, ATTR_ENABLED, 0));
    // The context is the callback data of both timers, so it must outlive the panel.
    step(InstallCtrlCallback(p, h->hide_timer, HideTimerCallback, h));
    h->poll_timer = NewCtrl(p, CTRL_TIMER, "Help Poll Timer", -150, -150);
    step(h->poll_timer);
  }
  if (r >= 0) {
    step(SetCtrlAttribute(p, h->poll_timer, ATTR_INTERVAL, kBalloonPollSlow));
    step(SetCtrlAttribute(p, h->poll_timer, ATTR_ENABLED, 1));
    step(InstallCtrlCallback(p, h->poll_timer, PollTimerCallback, h));
  }
  h->current = -1;
  // Differs from the timer's enabled state on purpose of comparison only: the first poll_settings
  // call with enable set sees a change and writes the attribute once more.
  h->poll_enabled = 0;
  h->fast = 0;
  h->shown = 0;
  if (r < 0) {
    DiscardPanel(p);
    h->balloon_panel = h->text_ctrl = h->hide_timer = h->poll_timer = 0;
    return r;
  }
  return 0;
}

// The tables and texts came from malloc and the context from new, so each is released in its own
// way.
void release(ControlHelpStruct* h) {
  if (h->help_texts) {
    for (int i = 0; i < h->no_of_help_ctrls; ++i) std::free(h->help_texts[i]);
    std::free(h->help_texts);
  }
  std::free(h->ctrl_ids);
  delete h;
}

}  // namespace

int BalloonBackColor() {
  // Read once at the first call, so a later change of the system colours has no effect until the
  // program restarts.
  static const int color = swap_red_blue(GetSysColor(COLOR_INFOBK));
  return color;
}

int BalloonTextColor() {
  static const int color = swap_red_blue(GetSysColor(COLOR_INFOTEXT));
  return color;
}

int ControlHelp_New(int parentPanel, int* ctrls_info_table, int no_of_help_ctrls,
                    char** description, ControlHelpStruct** controlHelp, int top_level) {
  if (parentPanel == 0) return 0;
  if (!controlHelp) return UIE_NULL_POINTER;
  auto* h = new (std::nothrow) ControlHelpStruct;
  if (!h) return UIE_OUT_OF_MEMORY;
  h->parent_panel = parentPanel;
  h->no_of_help_ctrls = ctrls_info_table && no_of_help_ctrls > 0 ? no_of_help_ctrls : 0;
  h->ctrl_ids = ctrls_info_table;
  h->help_texts = description;
  h->top_level = top_level ? 1 : 0;
  h->enabled = 1;
  const int r = make_balloon(h);
  if (r < 0) {
    // Frees the caller's tables as well, so the caller must not touch them after this error; the
    // earlier returns leave them with the caller.
    release(h);
    return r;
  }
  *controlHelp = h;
  return 0;
}

int ControlHelp_Discard(ControlHelpStruct* controlHelp) {
  if (!controlHelp) return 0;
  int r = 0;
  if (controlHelp->balloon_panel > 0) {
    // The panel goes before the context, since its timers still point to the context.
    r = DiscardPanel(controlHelp->balloon_panel);
    if (r >= 0) controlHelp->balloon_panel = 0;
  }
  release(controlHelp);
  return r;
}

int ControlHelp_Active(const ControlHelpStruct* controlHelp) {
  return controlHelp && controlHelp->shown ? 1 : 0;
}

void ControlHelp_Enable(ControlHelpStruct* controlHelp, int enable) {
  if (!controlHelp) return;
  // A balloon that is already up is not hidden here; show refuses new ones while this is 0.
  controlHelp->enabled = enable != 0;
  // The poll timer stops at its next tick while disabled; enabling starts it
  // again.
  if (controlHelp->enabled) poll_settings(controlHelp, 1, controlHelp->fast, true);
}

int GetPanelBoundingRect(int panel, Rect* rect) {
  if (!rect) return UIE_NULL_POINTER;
  int top = 0, left = 0, height = 0, width = 0, frame = 0, title = 0, title_visible = 0;
  // Only this first read is checked; the values of the others start at 0 and count as 0 if a read
  // fails.
  int r = GetPanelAttribute(panel, ATTR_TOP, &top);
  if (r < 0) return r;
  GetPanelAttribute(panel, ATTR_LEFT, &left);
  GetPanelAttribute(panel, ATTR_HEIGHT, &height);
  GetPanelAttribute(panel, ATTR_WIDTH, &width);
  GetPanelAttribute(panel, ATTR_FRAME_THICKNESS, &frame);
  GetPanelAttribute(panel, ATTR_TITLEBAR_VISIBLE, &title_visible);
  if (title_visible) GetPanelAttribute(panel, ATTR_TITLEBAR_THICKNESS, &title);
  // The panel's position is that of its inner area, so frame and title are taken off. With left
  // 40, top 50, height 100, width 200, frame 4 and title 20 the result is left 36, top 26, height
  // 128 and width 208.
  rect->left = left - frame;
  rect->top = top - title - frame;
  if (rect->top < 0) rect->top = 0;
  rect->height = height + title + 2 * frame;
  rect->width = width + 2 * frame;
  return 0;
}

}  // namespace qv
