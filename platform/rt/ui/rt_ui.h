// The run-time user-interface calls: panels and controls addressed by handle
// and number, callbacks bound by name, the event poll, popups, menu bars,
// graphs, timers, printing requests, panel bitmaps and system queries.
//
// All of it runs on the user-interface thread. Calls return 0 (or a handle,
// id or count) on success and a negative UIE_ code on failure; the text of
// the last failure is GetUILastErrorText(). Texts copied into a caller's
// buffer always take the buffer size and are cut (UIE_BUFFER_TOO_SMALL) when
// they do not fit; the copy is always terminated.
//
// The state lives in the panel model (ui_model.h); a view (ui_view.h) draws
// it and posts what the user does. Without a view the model still works:
// nothing is drawn and popups fail with UIE_NO_VIEW.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/rt/ui/ui_const.h"

namespace qv {

// ---------------------------------------------------------------- callbacks
using CtrlCallbackPtr = int (*)(int panel, int control, int event, void* callbackData,
                                int eventData1, int eventData2);
using PanelCallbackPtr = int (*)(int panel, int event, void* callbackData, int eventData1,
                                 int eventData2);
using MenuCallbackPtr = void (*)(int menuBar, int menuItem, void* callbackData, int panel);

// One entry of a program's callback table: the name used in the resource file
// and exactly one of the three function kinds.
struct UiCallbackEntry {
  const char* name = nullptr;
  CtrlCallbackPtr ctrl = nullptr;
  PanelCallbackPtr panel = nullptr;
  MenuCallbackPtr menu = nullptr;
};

// Registers callbacks by name; a later registration of a name replaces the
// earlier one. Returns 0, or UIE_BAD_ARGUMENT for an entry without a name or
// without exactly one function.
int RegisterCallbacks(const UiCallbackEntry* table, size_t count);
int RegisterCtrlCallback(const char* name, CtrlCallbackPtr fn);
int RegisterPanelCallback(const char* name, PanelCallbackPtr fn);
int RegisterMenuCallback(const char* name, MenuCallbackPtr fn);
void ClearRegisteredCallbacks();

// ---------------------------------------------------------------- panels
// Loads panel `resource_id` of a resource file (".uir", JSON). A relative
// file name is looked up beside the executable (GetProjectDir). `parent` 0
// makes a top-level panel, otherwise a child panel inside `parent`. Returns
// the handle (> 0) or UIE_FILE_NOT_FOUND, UIE_BAD_RESOURCE,
// UIE_RESOURCE_NOT_FOUND, UIE_CALLBACK_NOT_FOUND (the text names the
// callback), UIE_BAD_PANEL (bad parent).
int LoadPanel(int parent, const char* file, int resource_id);
int NewPanel(int parent, const char* title, int top, int left, int height, int width);
int DisplayPanel(int panel);
int HidePanel(int panel);
int DiscardPanel(int panel);
int SetActivePanel(int panel);
int GetActivePanel();  // 0 when no panel is active
// Makes the panel visible and modal: until RemovePopup, only it and its child
// panels receive user events. Popups stack.
int InstallPopup(int panel);
// Removes the top popup (remove_all 0) or all popups; the panels are hidden.
int RemovePopup(int remove_all);
int GetActivePopup();  // 0 when none

int SetPanelAttribute(int panel, int attribute, int value);
int SetPanelAttribute(int panel, int attribute, double value);
int SetPanelAttribute(int panel, int attribute, const char* value);
int GetPanelAttribute(int panel, int attribute, int* value);
int GetPanelAttribute(int panel, int attribute, double* value);
int GetPanelAttribute(int panel, int attribute, char* buffer, size_t size);
int GetPanelAttribute(int panel, int attribute, std::string* value);
int SetPanelPos(int panel, int top, int left);
int SetPanelSize(int panel, int height, int width);
int SetPanelMenuBar(int panel, int menu_bar);  // 0 takes the bar off
int GetPanelMenuBar(int panel);                 // 0 when none
int InstallPanelCallback(int panel, PanelCallbackPtr fn, void* callback_data);
int EnableDragAndDrop(int panel);
int DisableDragAndDrop(int panel);
// Valid while an EVENT_FILESDROPPED callback runs: the dropped paths.
int GetDroppedFiles(std::vector<std::string>* paths);
// Top-level panels in creation order; children of a panel in creation order.
std::vector<int> GetTopLevelPanels();
std::vector<int> GetChildPanels(int parent);

// ---------------------------------------------------------------- controls
int SetCtrlVal(int panel, int control, int value);
int SetCtrlVal(int panel, int control, unsigned int value);
int SetCtrlVal(int panel, int control, long value);
int SetCtrlVal(int panel, int control, unsigned long value);
int SetCtrlVal(int panel, int control, long long value);
int SetCtrlVal(int panel, int control, unsigned long long value);
int SetCtrlVal(int panel, int control, double value);
int SetCtrlVal(int panel, int control, const char* value);  // text controls; appends to a text box
int SetCtrlVal(int panel, int control, const std::string& value);

int GetCtrlVal(int panel, int control, char* value);
int GetCtrlVal(int panel, int control, unsigned char* value);
int GetCtrlVal(int panel, int control, short* value);
int GetCtrlVal(int panel, int control, unsigned short* value);
int GetCtrlVal(int panel, int control, int* value);
int GetCtrlVal(int panel, int control, unsigned int* value);
int GetCtrlVal(int panel, int control, long* value);
int GetCtrlVal(int panel, int control, unsigned long* value);
int GetCtrlVal(int panel, int control, long long* value);
int GetCtrlVal(int panel, int control, float* value);
int GetCtrlVal(int panel, int control, double* value);
int GetCtrlVal(int panel, int control, char* buffer, size_t size);  // text of any control
int GetCtrlVal(int panel, int control, std::string* value);

int SetCtrlAttribute(int panel, int control, int attribute, int value);
int SetCtrlAttribute(int panel, int control, int attribute, double value);
int SetCtrlAttribute(int panel, int control, int attribute, const char* value);
int GetCtrlAttribute(int panel, int control, int attribute, int* value);
int GetCtrlAttribute(int panel, int control, int attribute, double* value);
int GetCtrlAttribute(int panel, int control, int attribute, char* buffer, size_t size);
int GetCtrlAttribute(int panel, int control, int attribute, std::string* value);
// Sets an integer attribute of `count` controls given after it (ints).
int SetAttributeForCtrls(int panel, int attribute, int value, int count, ...);
int SetAttributeForCtrls(int panel, int attribute, int value, const std::vector<int>& controls);

int SetActiveCtrl(int panel, int control);
int GetActiveCtrl(int panel);  // 0 when none
int InstallCtrlCallback(int panel, int control, CtrlCallbackPtr fn, void* callback_data);
// Copies a control (with its value, items and callback) to `dest_panel`; the
// label is replaced when given. Returns the new control id.
int DuplicateCtrl(int src_panel, int control, int dest_panel, const char* label, int top,
                  int left);
int DiscardCtrl(int panel, int control);
int DefaultCtrl(int panel, int control);  // back to its default value
int DefaultPanel(int panel);
// New controls at run time: CTRL_TEXT_MSG, CTRL_STRING, CTRL_NUMERIC,
// CTRL_TIMER, CTRL_PICTURE, CTRL_COMMAND_BUTTON, CTRL_TEXT_BOX, CTRL_RING,
// CTRL_LIST_BOX, CTRL_LED, CTRL_CHECK_BOX, CTRL_DECORATION, CTRL_GRAPH.
int NewCtrl(int panel, int kind, const char* label, int top, int left);
// The control's rectangle united with its label's.
int GetCtrlBoundingRect(int panel, int control, int* top, int* left, int* height, int* width);

// Lists: rings and list boxes. Index -1 appends.
int InsertListItem(int panel, int control, int index, const char* label, int value);
int InsertListItem(int panel, int control, int index, const char* label, double value);
int InsertListItem(int panel, int control, int index, const char* label, const char* value);
int ReplaceListItem(int panel, int control, int index, const char* label, int value);
int ReplaceListItem(int panel, int control, int index, const char* label, double value);
int ReplaceListItem(int panel, int control, int index, const char* label, const char* value);
int DeleteListItem(int panel, int control, int index, int count);  // count -1: to the end
int ClearListCtrl(int panel, int control);
int GetNumListItems(int panel, int control, int* count);
int GetCtrlIndex(int panel, int control, int* index);  // -1 when the list is empty
int SetCtrlIndex(int panel, int control, int index);
int GetIndexFromValue(int panel, int control, int* index, int value);
int GetIndexFromValue(int panel, int control, int* index, double value);
int GetIndexFromValue(int panel, int control, int* index, const char* value);
int GetValueFromIndex(int panel, int control, int index, int* value);
int GetValueFromIndex(int panel, int control, int index, double* value);
int GetValueFromIndex(int panel, int control, int index, char* buffer, size_t size);
int GetLabelFromIndex(int panel, int control, int index, char* buffer, size_t size);
int GetLabelFromIndex(int panel, int control, int index, std::string* label);
int GetLabelLengthFromIndex(int panel, int control, int index, int* length);
int IsListItemChecked(int panel, int control, int index, int* checked);
int CheckListItem(int panel, int control, int index, int checked);
int GetNumCheckedItems(int panel, int control, int* count);

// Text boxes. Index -1 appends.
int ResetTextBox(int panel, int control, const char* text);
int InsertTextBoxLine(int panel, int control, int index, const char* text);
int ReplaceTextBoxLine(int panel, int control, int index, const char* text);
int DeleteTextBoxLines(int panel, int control, int first, int count);  // count -1: to the end
int GetNumTextBoxLines(int panel, int control, int* count);
int GetTextBoxLine(int panel, int control, int index, char* buffer, size_t size);
int GetTextBoxLine(int panel, int control, int index, std::string* line);
int GetTextBoxLineLength(int panel, int control, int index, int* length);

// Path controls: a string control with a history of paths.
int NewPathCtrl(int panel, int control, int history_length, int directories_only);
int SetPathCtrlAttribute(int panel, int control, int attribute, int value);
int AddItemToPathCtrlHistory(int panel, int control, const char* path);
int GetPathCtrlHistory(int panel, int control, std::vector<std::string>* paths);

// Pictures and bitmaps.
int SetCtrlBitmap(int panel, int control, int image_id, int bitmap);  // bitmap 0 clears
int GetCtrlBitmap(int panel, int control, int image_id, int* bitmap);
int GetPanelDisplayBitmap(int panel, int scope, int top, int left, int height, int width,
                          int* bitmap);  // height/width -1: the whole scope
int GetCtrlDisplayBitmap(int panel, int control, int include_label, int* bitmap);
int DiscardBitmap(int bitmap);
int SaveBitmapToJPEGFile(int bitmap, const char* path, int quality);  // quality 0..100
int SaveBitmapToPNGFile(int bitmap, const char* path);
int SaveBitmapToTIFFFile(int bitmap, const char* path);
int SaveBitmapToBMPFile(int bitmap, const char* path);

// Timer controls tick while enabled, every ATTR_INTERVAL seconds of Timer().
int ResetTimer(int panel, int control);  // 0 for all timers of all panels
int SuspendTimerCallbacks();
int ResumeTimerCallbacks();

// ---------------------------------------------------------------- menu bars
// Loads menu bar `resource_id`; attaches it to `panel` unless `panel` is 0.
int LoadMenuBar(int panel, const char* file, int resource_id);
int NewMenuBar(int panel);
int DiscardMenuBar(int menu_bar);
int NewMenu(int menu_bar, const char* label, int before_menu);     // -1 appends; returns id
int NewSubMenu(int menu_bar, int item);                            // returns the submenu id
int NewMenuItem(int menu_bar, int menu, const char* label, int before_item, int shortcut_key,
                MenuCallbackPtr fn, void* callback_data);           // returns the item id
int InsertSeparator(int menu_bar, int menu, int before_item);
int DiscardMenu(int menu_bar, int menu);
int DiscardMenuItem(int menu_bar, int item);
int InstallMenuCallback(int menu_bar, int item, MenuCallbackPtr fn, void* callback_data);
// `item` is an item or menu id, or 0 for the whole bar (ATTR_DIMMED).
int SetMenuBarAttribute(int menu_bar, int item, int attribute, int value);
int SetMenuBarAttribute(int menu_bar, int item, int attribute, const char* value);
int GetMenuBarAttribute(int menu_bar, int item, int attribute, int* value);
int GetMenuBarAttribute(int menu_bar, int item, int attribute, char* buffer, size_t size);
int GetMenuBarAttribute(int menu_bar, int item, int attribute, std::string* value);

// ---------------------------------------------------------------- events
// With wait 0 returns at once: 0 when no event is left, else EVENT_COMMIT with
// the panel (or menu bar) and control (or menu item) of a commit that has no
// callback. Callbacks run inside the call, on the calling thread. An idle
// call sleeps by the sleep policy; with wait 1 it blocks until such a commit.
int GetUserEvent(int wait, int* panel_or_menu_bar, int* control_or_item);
// Runs the poll until QuitUserInterface; returns the code given to it.
// A program with a polling loop of its own (GetUserEvent) ends on its
// signal callback (SetSignalCallback) instead: the script step "quit" and
// SIGINT/SIGTERM reach it there.
int RunUserInterface();
int QuitUserInterface(int code);
// Serves the view, timers, registered descriptors and callbacks once, without
// sleeping; commits without callback stay queued for GetUserEvent.
int ProcessSystemEvents();
int ProcessDrawEvents();
// Queues a key for the active panel (handled when the poll runs).
int FakeKeystroke(int key);
// Sleep of a poll that finds nothing: VAL_SLEEP_LITTLE 1 ms, VAL_SLEEP_SOME
// 5 ms (the default), VAL_SLEEP_MORE 20 ms. A registered descriptor or a
// signal ends the sleep early.
int SetSleepPolicy(int level);
int GetSleepPolicy();
// A loop that only reacts to events may let a quiet poll wait longer: once
// nothing has happened for a quarter of a second, a poll that finds nothing
// waits up to `max_seconds` (at most 1 s; 0, the default, keeps the policy's
// sleep). The view, a registered descriptor, a deferred call, a signal and
// the next timer tick still end the wait at once, and the first event brings
// the policy's sleep back. A loop that polls hardware sets 0 while it does;
// a program can set it around its main loop's poll only.
int SetIdleWait(double max_seconds);
double GetIdleWait();

// A descriptor served by the poll: when it is ready for `events` (POLLIN,
// POLLOUT) `fn` runs inside the poll with the ready events. Returns an id > 0.
int RegisterPollFd(int fd, short events, std::function<void(int fd, short revents)> fn);
int UnregisterPollFd(int id);
// Runs `fn` inside the next poll; the only call that other threads may use.
void PostDeferredCall(std::function<void()> fn);
// Runs `fn` inside a poll once no panel is installed as a popup (inside the
// next poll when none is): work that must not start inside the modal loop
// of another panel, such as a file handed over by a peer. User-interface
// thread only.
void PostCallWhenNoPopup(std::function<void()> fn);
// SIGINT and SIGTERM reach the poll through a self-pipe: `fn` runs there on
// the user-interface thread with the signal number. Without a function the
// signals get their default action back.
int SetSignalCallback(std::function<void(int signo)> fn);
// The first SIGINT or SIGTERM that reached the program while it had a
// signal callback (0: none): the program is ending. From then on no popup
// waits for the user: one that is open closes unanswered within a tenth of
// a second (after the signal callback has run) and later ones return at
// once, as not shown (UIE_ENDING; GenericMessagePopup 0). Cleared when the
// signal callback is removed. After RequestProgramEnd it is
// kEndRequestedByProgram when no signal came.
int TerminationRequested();
inline constexpr int kEndRequestedByProgram = -1;
// The program ends by its own decision (a peer's "Quit" while a popup may be
// open): popups then behave as after a terminate request. User-interface
// thread or a callback of the poll.
void RequestProgramEnd();

// ---------------------------------------------------------------- popups
// Every popup below waits for the user in a modal loop of its own; a
// terminate request (TerminationRequested) ends that wait, unanswered.
// Message popup with one OK button. Returns 0, or a negative code when no
// popup could be shown.
int MessagePopup(const char* title, const char* message);
// Yes/No question: 1 for yes, 0 for no, negative when it could not be shown.
int ConfirmPopup(const char* title, const char* message);
// One to three buttons (null or empty labels are left out from the end);
// `active_button` has the focus, Enter chooses `enter_button`, Escape
// `escape_button` (VAL_GENERIC_POPUP_BTN1..3 or VAL_GENERIC_POPUP_NO_CTRL).
// With `response` and `response_size` > 0 the popup asks for a text too,
// copied there cut to the size. Returns the chosen button 1..3, 0 on failure.
int GenericMessagePopup(const char* title, const char* message, const char* button1,
                        const char* button2, const char* button3, char* response,
                        size_t response_size, int active_button, int enter_button,
                        int escape_button);
// Asks for a text. Returns 0 (text in `response`) or a negative code
// (cancelled: UIE_NOT_DONE).
int PromptPopup(const char* title, const char* message, char* response, size_t response_size);
// File selection. `file_type_list` holds patterns separated by ';'. The
// chosen path goes to `path` (cut to `path_size`). Returns
// VAL_NO_FILE_SELECTED (0, cancelled), VAL_EXISTING_FILE_SELECTED (1),
// VAL_NEW_FILE_SELECTED (2) or a negative code.
int FileSelectPopup(const char* default_directory, const char* default_file_spec,
                    const char* file_type_list, const char* title, int button_label,
                    int restrict_directory, int restrict_extension, int allow_cancel,
                    int allow_make_directory, char* path, size_t path_size);
// Directory selection: VAL_DIRECTORY_SELECTED (1) with the path, 0 cancelled.
int DirSelectPopup(const char* default_directory, const char* title, int allow_cancel,
                   int allow_make_directory, char* path, size_t path_size);
// Adds a directory to the file popups' history for the rest of the run.
int AddToFilePopupDirHistory(const char* directory);
std::vector<std::string> GetFilePopupDirHistory();

// ---------------------------------------------------------------- graphs
int SetAxisRange(int panel, int control, int x_mode, double x_min, double x_max, int y_mode,
                 double y_min, double y_max);
int GetAxisRange(int panel, int control, int* x_mode, double* x_min, double* x_max, int* y_mode,
                 double* y_min, double* y_max);
int SetAxisScalingMode(int panel, int control, int axis, int mode, double min, double max);
int GetAxisScalingMode(int panel, int control, int axis, int* mode, double* min, double* max);
// A waveform: y[i] * y_gain + y_offset at x = initial_x + i * x_increment.
// `data_type` is the type of the `count` values at `y`. Returns the plot > 0.
int PlotWaveform(int panel, int control, const void* y, int count, int data_type,
                 double y_gain, double y_offset, double initial_x, double x_increment,
                 int plot_style, int point_style, int line_style, int point_frequency,
                 int color);
int PlotY(int panel, int control, const void* y, int count, int data_type, int plot_style,
          int point_style, int line_style, int point_frequency, int color);
int PlotXY(int panel, int control, const void* x, const void* y, int count, int x_type,
           int y_type, int plot_style, int point_style, int line_style, int point_frequency,
           int color);
// plot -1 deletes every plot of the graph.
int DeleteGraphPlot(int panel, int control, int plot, int refresh);
int RefreshGraph(int panel, int control);
int SetPlotAttribute(int panel, int control, int plot, int attribute, int value);
int SetPlotAttribute(int panel, int control, int plot, int attribute, const char* value);
int GetPlotAttribute(int panel, int control, int plot, int attribute, int* value);
int GetPlotAttribute(int panel, int control, int plot, int attribute, std::string* value);
// Cursors are numbered 1..ATTR_NUM_CURSORS (at most 3).
int SetGraphCursor(int panel, int control, int cursor, double x, double y);
int GetGraphCursor(int panel, int control, int cursor, double* x, double* y);
int SetGraphCursorIndex(int panel, int control, int cursor, int plot, int index);
int GetGraphCursorIndex(int panel, int control, int cursor, int* plot, int* index);
int SetActiveGraphCursor(int panel, int control, int cursor);
int GetActiveGraphCursor(int panel, int control, int* cursor);
int SetCursorAttribute(int panel, int control, int cursor, int attribute, int value);
int GetCursorAttribute(int panel, int control, int cursor, int attribute, int* value);

// ---------------------------------------------------------------- printing
// Prints the panel (scope VAL_VISIBLE_AREA or VAL_FULL_PANEL) or one control
// to the file `file` (a PDF print file) or, with a null or empty name, to
// the printer. Returns 0 when done; UIE_NOT_DONE (bit 0x400 set) when no
// renderer could do it or the user cancelled the confirmation.
int PrintPanel(int panel, const char* file, int scaling, int scope, int confirm_dialog);
int PrintCtrl(int panel, int control, const char* file, int scaling, int confirm_dialog);
int SetPrintAttribute(int attribute, int value);
int GetPrintAttribute(int attribute, int* value);

// ---------------------------------------------------------------- system
int GetScreenSize(int* height, int* width);  // the primary monitor
// Monitors are identified by ids > 0.
int GetMonitorFromIndex(int index, int* monitor);  // index 0 .. ATTR_NUM_MONITORS-1
int GetMonitorAttribute(int monitor, int attribute, int* value);  // ATTR_TOP/LEFT/WIDTH/HEIGHT
int GetMonitorFromPanel(int panel, int* monitor);  // the monitor showing most of the panel
int GetSystemAttribute(int attribute, int* value);
int SetSystemAttribute(int attribute, int value);
// System colours in the Windows form 0x00BBGGRR (COLOR_INFOBK, COLOR_INFOTEXT).
int GetSysColor(int index);
int DOSColorToRGB(int index);  // the 16-colour palette; 0x00RRGGBB, -1 for a bad index
int SetMouseCursor(int cursor);
int GetMouseCursor(int* cursor);
// Mouse position relative to a panel's client area (control 0) or to a
// control; button states 0/1; key modifiers VAL_SHIFT_MODIFIER ...
int GetRelativeMouseState(int panel, int control, int* x, int* y, int* left_down,
                          int* right_down, int* key_modifiers);
int GetGlobalMouseState(int* panel, int* x, int* y, int* left_down, int* right_down,
                        int* key_modifiers);
// Library errors: while on, every failing call writes one line to stderr.
int GetBreakOnLibraryErrors();
int SetBreakOnLibraryErrors(int on);  // returns the previous state
int DisableBreakOnLibraryErrors();    // returns the previous state
int EnableBreakOnLibraryErrors();     // returns the previous state
const char* GetUILErrorString(int code);
const char* GetUILastErrorText();     // detail of the last failure of this thread
int GetUILastError();                 // its code (UIE_...), 0 when none

// Paths (POSIX; no drive letters: the drive part is always empty).
int GetProjectDir(char* dir, size_t size);  // the folder of the executable
int GetFullPathFromProject(const char* file, char* path, size_t size);
// Splits into drive (always ""), directory (ending with '/') and file name.
// Any output may be null.
int SplitPath(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size,
              char* file, size_t file_size);
int MakePathname(const char* dir, const char* file, char* path, size_t size);
int GetDir(char* dir, size_t size);  // the current working directory

}  // namespace qv
