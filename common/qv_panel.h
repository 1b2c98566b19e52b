// Small services around the run-time's user interface that every program
// links: loading panels, remembering panel positions and sizes per user in
// the registry and fitting them back onto the desktop, the program's own
// settings blocks, moving and centring groups of controls, copying the
// visible panels into picture controls, print settings, panel pictures in
// image files, the panel title with its emulation mark, date, time and
// number texts, the program's timer and delay, and the LabVIEW string copies.
//
// Registry (current user, "Software\QV\<word>", qv_apps.h):
//   "PanelAttr" (or "PanelAttr<ext>")  one binary value of 20 bytes per panel,
//                                      named by the panel: top, left, height,
//                                      width, flags as little-endian i32
//   "AppSettings"                      binary settings blocks named by the caller
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rt/rt_toolbox.h"

namespace qv {

// ---------------------------------------------------------------- geometry
inline constexpr int kPanelNameSize = 20;
inline constexpr size_t kPanelDataBytes = 20;

// QVPanelData states.
inline constexpr int32_t kPanelStateNone = -1;      // no stored geometry
inline constexpr int32_t kPanelStateFitted = 1;     // read from the registry and fitted
inline constexpr int32_t kPanelStateLive = 2;       // taken from the live panel
inline constexpr int32_t kPanelStateUseRecord = 3;  // fit the record's geometry (no read)
inline constexpr int32_t kPanelStateNoFit = 4;      // read from the registry without fitting
// Flag bits.
inline constexpr int32_t kPanelFlagVisible = 0x001;
inline constexpr int32_t kPanelFlagScaling = 0x100;  // contents scale with the panel

struct QVPanelData {
  int32_t state = 0;
  char panel_name[kPanelNameSize] = {};
  int32_t top = 0;
  int32_t left = 0;
  int32_t height = 0;
  int32_t width = 0;
  int32_t flags = 0;
};

// The 20 bytes of the stored value.
void encode_panel_data(const QVPanelData& d, uint8_t out[kPanelDataBytes]);
void decode_panel_data(const uint8_t in[kPanelDataBytes], QVPanelData* d);

// The run-time's LoadPanel; every program loads its panels through it.
int LoadPanel55(int parentPanel, const char* fileName, int panelResourceId);
// Loads a panel; with more than one monitor its left is moved by the left of
// the monitor that shows monitorPanel.
int LoadPanelOnSameMonitor(int monitorPanel, int parentPanel, const char* fileName,
                           int panelResourceId);

// Zeroes state and name of each record and copies the names (cut to 19
// characters). Returns the count.
int init_panel_structures(QVPanelData* pnl_data, int no_of_pnls,
                          const char* const* panel_names_strings);
// State 2 and the geometry and flags of the live panel.
void get_panel_attr(QVPanelData* pnl_data, int panel);
// The record's stored value (state 4). A missing value or one that is not
// 20 bytes long sets state -1 and gives -1.
int get_panel_attr_from_registry(int app_type, QVPanelData* pnl_data);

// Loads the panel (when fileName is given; else parentPanel is the panel)
// and, with a record, reads its stored geometry and fits it onto the desktop
// (GetDesktopSizeAndPosition): a position too far right or down is replaced
// by the panel's present one, a size larger than the desktop by the panel's
// size, a top above the desktop's top + 35 is moved down to it, a panel
// whose right edge lies left of 150 goes to the desktop's left. State 3 fits
// the record's geometry without reading, state 4 reads without fitting; the
// state becomes 1 (-1 when nothing is stored). The panel itself is not
// moved. Returns the panel handle or the load error.
int LoadPanelAndSettings(int parentPanel, const char* fileName, int panelResourceId, int debug,
                         int app_type, QVPanelData* pnl_attr);
// The same under "PanelAttr<ext>"; a stored height or width of 0, or either
// larger than the desktop, replaces both by the panel's size.
int LoadPanelAndSettingsExt(int parentPanel, const char* fileName, int panelResourceId, int debug,
                            const char* ext, int app_type, QVPanelData* pnl_attr);
// Writes the 20-byte value of every record whose state is above 0. 0 or the
// first write error.
int SavePanelSettings(int app_type, int no_of_pnl, const QVPanelData* pnl_attr);
int SavePanelSettingsExt(int app_type, int no_of_pnl, const char* ext, const QVPanelData* pnl_attr);

// A program settings block: without app_attr the stored size; with it the
// block is read into app_attr, which holds `size` bytes (size must be
// positive and at least the stored size; else -1). -1 for a missing or empty
// value; 0 after a read.
int LoadAppSettings(int app_type, int size, const char* keyname, void* app_attr);
// Writes size bytes. 0 or a registry code.
int SaveAppSettings(int app_type, int size, const char* keyname, const void* app_attr);

// ---------------------------------------------------------------- desktop
// With one monitor its resolution; with several the heights of the monitors
// whose left is 0 and the widths of those whose top is 0, summed. 0 or -1.
int GetDesktopSize(int* Height, int* Width);
// Sums the widths of the monitors whose top lies in 0..199 and the heights of
// those whose left lies in 0..199, and gives the largest such top and left.
// Null outputs are skipped. Returns 0.
int GetDesktopSizeAndPosition(int* Height, int* Width, int* Top, int* Left);
// The same over a given list of monitors (top, left, width, height each).
struct QVMonitor {
  int top = 0;
  int left = 0;
  int width = 0;
  int height = 0;
};
void DesktopExtent(const QVMonitor* monitors, int count, int* Height, int* Width, int* Top,
                   int* Left);
// The primary screen's resolution. 0 or -1.
int GetFullScreenSize(int* Height, int* Width);
int GetPanelPos(int panel, int* Top, int* Left);
int GetPanelSize(int panel, int* Height, int* Width);

// ---------------------------------------------------------------- controls
// Adds shift to the top (direction non-zero) or left (0) of each control.
// 0 or the first failure.
int ShiftCtrls(int panel, int direction, int shift, int numCtrls, ...);
// ctrlList: a toolbox list of int control ids.
int ShiftCtrlsForList(int panel, ListType ctrlList, int direction, int shift);
// Adds incr to an integer attribute of each control. 0 or the first failure.
int IncrCtrlsAttribute(int panel, int attribute, int incr, int numCtrls, ...);
int IncrCtrlsAttrForList(int panel, ListType ctrlList, int attribute, int incr);
// Centres the control's bounding rectangle (label included) in the area; a
// zero height leaves the top, a zero width the left as it is. Returns 0.
int MyCenterCtrl(int panel, int ctrl, int top, int left, int height, int width);
// Index of the first item of an integer list control whose value is value;
// -1 when there is none (quietly: no run-time error is reported).
int ListIndexOfValue(int panel, int control, int value);

// ---------------------------------------------------------------- visible panels
struct QVVisiblePanel {
  int32_t panel = 0;
  int32_t picture = 0;  // picture control on the parent
  int32_t bitmap = 0;
};
// Empties the list (of QVVisiblePanel) and lists first_pnl and then the other
// top-level panels in the run-time's order that are visible and neither
// parent_pnl nor exclude_pnl, at most max_pnl. Returns the number listed.
int CreateVisiblePanelsList(int first_pnl, int parent_pnl, ListType pnl_list, int max_pnl,
                            int exclude_pnl);
// Shows a picture of each listed panel (but exclude_pnl) in a new picture
// control of parent_pnl, where the panel lies relative to the parent (7
// pixels up, 3 left). What failed for a panel is discarded.
void DuplicateVisiblePanels(int parent_pnl, int exclude_pnl, ListType pnl_list);
void DiscardDuplicatedPanels(int parent_pnl, ListType pnl_list);

// ---------------------------------------------------------------- printing and pictures
struct QVPrintAttr {
  int32_t color_mode;   // 1303
  int32_t fit_to_page;  // 1327
  int32_t duplex;       // 1308
  int32_t eject_after;  // 1310
  int32_t orientation;  // 1300 (2 selects the correction of the print area)
  int32_t area_height;  // 1301
  int32_t area_width;   // 1302
  int32_t x_offset;     // 1306
  int32_t y_offset;     // 1307
  int32_t panel_value;  // kept by the print panel
  int16_t panel_flag1;
  int16_t panel_flag2;
};
// The run-time print attributes of the first nine fields, in order.
extern const int kPrintAttrIds[9];
void DefaultPrintAttr(QVPrintAttr* print_attr);
// Applies the first nine fields (correcting the print area in the record
// first), then sets the resolutions and the number of copies to -1.
void SetPrintAttr(QVPrintAttr* print_attr);
void GetPrintAttr(QVPrintAttr* print_attr);

// The area of a panel picture (height or width -1: the whole scope).
struct Rect {
  int top = 0;
  int left = 0;
  int height = -1;
  int width = -1;
};
// Saves the panel's picture: bmp_type 1 JPEG (quality 80), 2 PNG, 3 TIFF, 0
// BMP; another type saves nothing and gives the grab's result.
int MySavePanelDisplayToFile(int panelHandle, int scope, Rect area, const char* PathName,
                             int bmp_type);

// ---------------------------------------------------------------- texts and numbers
// 1 while the driver runs the modules in hardware (set by the program).
extern int hardware;
inline constexpr int kPanelTitleMax = 79;
// The title is module_name, with "  Emulation" while hardware is 0 (at most
// 79 characters).
int SetPanelTitle(int panel, const char* module_name);

// "YYYY-MM-DD", "YY/MM/DD", "YYMMDD" and "HHMMSS" from the run-time's date
// and time texts. The text lives in a buffer of the calling thread that the
// next call of the same function overwrites.
const char* MyDateStr();
const char* MyDateStr1();
const char* MyDateStr2();
const char* MyTimeStr();

// x in groups of three digits separated by delimiter (',' when 0), with a
// leading '-' when negative; 0 gives an empty text. Null when result is null
// or the text does not fit result_size bytes (result is then empty).
char* IntToStringWithDelimiter(int64_t x, char* result, size_t result_size, char delimiter);

// The smallest power of two not below value (1 for 0 and 1), for values up
// to 0x80000000 (0 above). get_bits_no: the smallest n with 2^n not below
// points (0 for 0 and 1; 32 above 0x80000000).
uint32_t NextPowerOfTwo(uint32_t value);
int get_bits_no(uint32_t points);

double QVTimer();
void QVDelay(double no_of_seconds);

// ---------------------------------------------------------------- LabVIEW strings
// A LabVIEW string: a 32-bit length and the characters, no terminator.
struct LStr {
  int32_t cnt;
  unsigned char str[1];
};
using LStrHandle = LStr**;
// The LabVIEW memory manager's resize stands in for by a hook that the
// caller installs: it makes *handle hold at least new_length characters and
// returns 0, or a LabVIEW error code.
using LVStringResizeHook = int (*)(LStrHandle handle, size_t new_length);
void SetLVStringResizeHook(LVStringResizeHook hook);
inline constexpr int kLVArgErr = 1;   // mgArgErr
inline constexpr int kLVFullErr = 2;  // mFullErr: no resize available or memory full
// Copies cstr (without terminator) into the LabVIEW string, resizing it when
// its length differs. 0, kLVArgErr for null arguments, the resize error, or
// kLVFullErr when a resize is needed and no hook is installed.
int CopyCStringToLVString(LStrHandle lvstr, const char* cstr);
// Copies at most max_len - 1 characters of the LabVIEW string and a
// terminator. 0, or kLVArgErr.
int CopyLVStringToCString(char* cstr, LStrHandle lvstr, int max_len);

// ---------------------------------------------------------------- scrambling
// Obfuscation, not encryption: dname becomes sname with every byte XORed
// with the low byte of the next value of a pseudo-random generator seeded
// with scramble_seed (a setting; applying it twice with the same seed gives
// the file back). -1 when a file cannot be opened, else the last write count.
inline constexpr uint32_t kDefaultScrambleSeed = 0x2A5F1C3Du;
extern uint32_t scramble_seed;
int scramble_file(const char* sname, const char* dname);

}  // namespace qv
