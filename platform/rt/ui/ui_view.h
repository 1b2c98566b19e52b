// The seam between the panel model and its views.
//
// The model (ui_model.h) holds every panel, control, menu bar, graph and
// timer. A view draws it: the model tells the installed view what changed
// (UiView::Notify) and the view reads the new state through ui_model.h. What
// the user does comes back as the User* calls below, which check modality,
// dimming and modes exactly the same for every view and queue the events
// that GetUserEvent delivers. Popups and file dialogs are shown by the view
// (UiView::ShowPopup) unless a popup responder (the script runner) answers
// them first. Printing and panel bitmaps are rendered by a UiRenderer, which
// may exist without a view (offscreen rendering under the headless view).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qv {

// ---------------------------------------------------------------- changes
enum class UiChangeKind {
  PanelCreated,    // panel
  PanelDiscarded,  // panel (already gone from the model)
  PanelAttribute,  // panel, attribute (ATTR_VISIBLE for display/hide)
  PanelMenuBar,    // panel: another menu bar attached (or none)
  ActivePanel,     // panel: the new active panel (0 none)
  PopupsChanged,   // the stack of installed popups changed
  CtrlCreated,     // panel, control
  CtrlDiscarded,   // panel, control
  CtrlValue,       // panel, control
  CtrlAttribute,   // panel, control, attribute
  CtrlItems,       // panel, control: list/ring items, text-box lines or path history
  ActiveCtrl,      // panel, control
  GraphPlots,      // panel, control, item = plot (0: several)
  GraphAttribute,  // panel, control, attribute (axis ranges: ATTR_XAXIS_MODE / ATTR_YAXIS_MODE)
  GraphCursor,     // panel, control, item = cursor number
  GraphRefresh,    // panel, control: batched changes are to be drawn now
  MenuBarCreated,  // menu_bar
  MenuBarDiscarded,// menu_bar
  MenuBarChanged,  // menu_bar, item (0: structure changed), attribute
  MouseCursor,     // the mouse cursor shape changed
  DrawRequest,     // ProcessDrawEvents: bring the screen up to date
};

struct UiChange {
  UiChangeKind kind = UiChangeKind::DrawRequest;
  int panel = 0;
  int control = 0;
  int menu_bar = 0;
  int item = 0;
  int attribute = 0;
};

// ---------------------------------------------------------------- popups
enum class UiPopupKind { Message, Confirm, Generic, Prompt, FileSelect, DirSelect };

struct UiPopupRequest {
  UiPopupKind kind = UiPopupKind::Message;
  std::string title;
  std::string message;
  // Message: {"OK"}; Confirm: {"Yes", "No"}; Generic: one to three labels.
  std::vector<std::string> buttons;
  int active_button = 1;  // 1-based, 0 none
  int enter_button = 1;   // 1-based, 0 none
  int escape_button = 0;  // 1-based, 0 none
  bool wants_text = false;  // Prompt, or Generic with a response buffer
  size_t max_text = 0;      // longest text kept (the rest is cut)
  // FileSelect and DirSelect.
  std::string directory;
  std::string file_spec;
  std::string type_list;  // patterns separated by ';'
  int button_label = 0;   // VAL_OK_BUTTON ...
  bool restrict_directory = false;
  bool restrict_extension = false;
  bool allow_cancel = true;
  bool allow_make_directory = false;
  std::vector<std::string> dir_history;
};

struct UiPopupAnswer {
  int button = 0;     // 1-based button chosen; Confirm: 1 yes, 2 no; 0 failure
  std::string text;   // Prompt / Generic with text
  bool cancelled = false;  // FileSelect, DirSelect, Prompt
  std::string path;   // FileSelect, DirSelect: the chosen path
};

// Returns true when it answered the popup (into `answer`); false lets the
// view show it. `status` may be set to a negative UIE_ code to make the
// popup call fail (an unexpected popup in a scripted run).
using UiPopupResponder =
    std::function<bool(const UiPopupRequest& request, UiPopupAnswer* answer, int* status)>;

// ---------------------------------------------------------------- screens
struct UiMonitor {
  int id = 1;
  int top = 0;
  int left = 0;
  int width = 1920;
  int height = 1080;
  bool primary = true;
};

// ---------------------------------------------------------------- rendering
struct UiBitmapInfo {
  int handle = 0;
  int panel = 0;
  int control = 0;        // 0: the panel
  int scope = 0;          // VAL_VISIBLE_AREA / VAL_FULL_PANEL
  int top = 0, left = 0, height = -1, width = -1;  // area within the scope
  bool include_label = false;
};

struct UiPrintRequest {
  int panel = 0;
  int control = 0;   // 0: the panel
  std::string file;  // empty: the printer
  int scaling = 0;
  int scope = 0;
  bool confirm_dialog = false;
  std::map<int, int> attributes;  // print attributes at the time of the call
};

class UiRenderer {
 public:
  virtual ~UiRenderer() = default;
  // Renders the panel or control; 0 when done, else a negative UIE_ code.
  virtual int Print(const UiPrintRequest& request) = 0;
  // Renders the bitmap's area now and writes it to `path` as `type`
  // (VAL_BITMAP_JPEG ...; `quality` for JPEG). 0 or a negative UIE_ code.
  virtual int SaveBitmap(const UiBitmapInfo& bitmap, const std::string& path, int type,
                         int quality) = 0;
};

// ---------------------------------------------------------------- views
class UiView {
 public:
  virtual ~UiView() = default;
  virtual const char* Name() const = 0;
  // The model changed; the view reads the new state through ui_model.h.
  // Called on the user-interface thread, never while the model is half-way
  // through a change. A view must not call back into the model's setters
  // from here (User* calls are fine: they only queue).
  virtual void Notify(const UiChange& change) = 0;
  // Called at the start of every poll: handle the toolkit's pending input
  // without blocking. Returns true when something was handled.
  virtual bool ProcessEvents() = 0;
  // Descriptors whose readiness should end an idle poll's sleep early (the
  // toolkit's connection). Optional.
  virtual void WakeFds(std::vector<int>* fds) { (void)fds; }
  // One of those descriptors was ready when the sleep ended: the next
  // ProcessEvents has input to handle.
  virtual void WakeFdReady() {}
  // Shows a modal popup and waits for the user. Returns 0 with the answer,
  // or a negative UIE_ code when it could not be shown.
  virtual int ShowPopup(const UiPopupRequest& request, UiPopupAnswer* answer) = 0;
  // The monitors of the display.
  virtual std::vector<UiMonitor> Monitors() = 0;
};

// Installs the view (not owned; nullptr removes it). The new view is told of
// every panel and menu bar that exists already (PanelCreated, CtrlCreated,
// MenuBarCreated in creation order).
void SetUiView(UiView* view);
UiView* GetUiView();
void SetUiRenderer(UiRenderer* renderer);  // not owned
UiRenderer* GetUiRenderer();
void SetPopupResponder(UiPopupResponder responder);  // empty removes it

// Called at every poll before events are dispatched (the script runner).
// Returns true when it did something.
void SetPollHook(std::function<bool()> hook);

// Whether RunUserInterface is running (QuitUserInterface ends it). A program
// with a polling loop of its own is ended through its signal callback.
bool UiRunUserInterfaceActive();

// Runs the program's signal callback (SetSignalCallback) at the next poll as
// if `signo` had arrived; false when the program installed none. The script
// runner ends a failed run this way, so the program still shuts down.
bool UiDeliverSignal(int signo);

// For a view's (or the script runner's) modal wait of a popup: runs the
// program's signal callback for the signals that came meanwhile and returns
// true once the program is ending (TerminationRequested); the wait must then
// end at once, unanswered, and the popup call fails with UIE_ENDING. Call it
// at least ten times a second while the popup is open.
bool UiModalWaitEnds();
// Also for a popup's modal wait, ten times a second or more: serves the
// descriptors registered with the poll (the DDE sockets), so that peers are
// answered while the popup waits. Their callbacks must leave work that
// needs the user interface for later (PostCallWhenNoPopup, a flag).
void UiServeDuringModalWait();

// ---------------------------------------------------------------- user actions
// What a view (or a script) posts when the user acts. Each checks that the
// panel receives events (UIE_PANEL_BLOCKED while another panel is the modal
// popup), that the control can be operated (UIE_CTRL_NOT_OPERABLE when
// dimmed, hidden or an indicator), applies the change to the model and
// queues the events; callbacks run at the next poll.

// Presses a button, or commits the control's present value.
int UserCommitCtrl(int panel, int control);
// Enters a value: numbers for numeric kinds, switches, rings and lists (the
// item's value), text for strings and text-valued lists. Value-changed, then
// commit (hot controls).
int UserOperateCtrl(int panel, int control, double value);
int UserOperateCtrl(int panel, int control, const std::string& text);
// Chooses an item of a ring or list box by index.
int UserSelectIndex(int panel, int control, int index);
int UserCheckListItem(int panel, int control, int index, bool checked);
// `panel` 0: the active panel when it shows the bar, else the front-most
// visible panel that does.
int UserChooseMenuItem(int menu_bar, int item, int panel = 0);
int UserClosePanel(int panel);
int UserDropFiles(int panel, const std::vector<std::string>& paths);
int UserFocusCtrl(int panel, int control);
// The window system moved the keyboard focus (a click, Tab, a control
// dimmed under the focus) to `control`, 0 when it went to no control. An
// operable control becomes the active one as with UserFocusCtrl; anything
// else (an indicator, a label, the panel) leaves the panel without an
// active control, so that Enter acts on nothing.
int UserFocusMoved(int panel, int control);
int UserActivatePanel(int panel);
int UserKey(int panel, int key);  // as FakeKeystroke, for a given panel
int UserClickCtrl(int panel, int control, bool right_button, bool double_click);
int UserMovePanel(int panel, int top, int left);
int UserResizePanel(int panel, int height, int width);
int UserSetWindowState(int panel, int state);
// Moves a graph cursor (snapped when the cursor is in snap mode). A step
// (the script, an arrow key, a click) gives value-changed and commit; a drag
// gives value-changed at every move and one commit at the release.
enum class UiCursorDrag { Step, Moving, Released };
int UserMoveCursor(int panel, int control, int cursor, double x, double y,
                   UiCursorDrag how = UiCursorDrag::Step);
// The mouse on the screen (screen coordinates) and its buttons.
void UserMouseState(int screen_x, int screen_y, bool left_down, bool right_down,
                    int key_modifiers);

}  // namespace qv
