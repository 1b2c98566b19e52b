// Panel geometry, print attributes and user-interface utilities (see
// qv_panel.h).
#include "common/qv_panel.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_file.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"

namespace qv {

// Remembers panel geometry between runs and offers helpers for control positions, desktop size,
// panel pictures, printing, texts and file scrambling. A geometry travels in a QVPanelData record:
// get_panel_attr fills it from a live panel, the save functions encode it to 20 bytes in the
// registry, and the load functions decode it and fit it to the desktop. The record's name must be
// set first, and its state decides whether each step reads, fits, writes or skips it. Fitted
// numbers stay in the record; applying them to the panel is the caller's job. The hardware flag,
// scramble seed and LabVIEW resize hook are shared by the whole process.
int hardware = 0;
// Seeds the byte stream of scramble_file. A file is restored only by a run with the same seed it
// was scrambled with.
uint32_t scramble_seed = kDefaultScrambleSeed;

// ---------------------------------------------------------------- stored geometry
namespace {

// Writes the lowest byte first whatever the byte order of the machine. The cast to unsigned makes
// the shifts well defined for negative numbers: -2 is stored as FE FF FF FF.
void put_le32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Inverse of put_le32. Each byte is widened to 32 unsigned bits before the shift; as a plain int,
// a top byte of 0x80 or more would be shifted into the sign bit.
int32_t get_le32(const uint8_t* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(u);
}

// An empty result means that no key could be formed. Callers test for it before they touch the
// registry.
std::string sub_key(int app_type, const std::string& sub) {
  char key[160];
  if (qv_app_key(app_type, sub.c_str(), key, sizeof key) != 0) return {};
  return key;
}

// The extension is appended directly, so "X" gives "PanelAttrX". A null and an empty extension
// lead to the same key.
std::string panel_key(int app_type, const char* ext) {
  return sub_key(app_type, std::string("PanelAttr") + (ext ? ext : ""));
}

// A record's name as a terminated text (the field may be full).
std::string record_name(const QVPanelData& d) {
  return std::string(d.panel_name, ::strnlen(d.panel_name, sizeof d.panel_name));
}

// Reads the stored value of a record; only a value of exactly 20 bytes is a
// geometry.
bool read_stored(int app_type, const char* ext, QVPanelData* d) {
  const std::string key = panel_key(app_type, ext);
  const std::string name = record_name(*d);
  if (key.empty() || name.empty()) return false;
  uint8_t bytes[kPanelDataBytes];
  size_t real = 0;
  if (RegReadBinary(HKEY_CURRENT_USER, key.c_str(), name.c_str(), bytes, sizeof bytes, &real) !=
          0 ||
      real != kPanelDataBytes)
    return false;
  // Decoding waits until both the read and the size have been checked, so a failed read leaves the
  // caller's geometry as it was.
  decode_panel_data(bytes, d);
  return true;
}

// A failed query counts as 0, so callers need no error path. It also means that an unreadable
// panel is taken as invisible and as having no parent.
int panel_int(int panel, int attribute) {
  int v = 0;
  if (GetPanelAttribute(panel, attribute, &v) < 0) return 0;
  return v;
}

// Fits a stored geometry onto the desktop.
void fit_geometry(int panel, QVPanelData* d, bool ext_variant) {
  int desk_h = 0, desk_w = 0, desk_t = 0, desk_l = 0;
  GetDesktopSizeAndPosition(&desk_h, &desk_w, &desk_t, &desk_l);
  const int cur_top = panel_int(panel, ATTR_TOP);
  const int cur_left = panel_int(panel, ATTR_LEFT);
  const int cur_width = panel_int(panel, ATTR_WIDTH);
  const int cur_height = panel_int(panel, ATTR_HEIGHT);
  // A top-level panel keeps clear of the desktop's top edge; a child panel's
  // position is counted inside its parent.
  const bool top_level = panel_int(panel, ATTR_PANEL_PARENT) == 0;
  // A child panel gets 35 alone as its floor, because the desktop's own offset has no meaning
  // inside a parent.
  const int min_top = (top_level ? desk_t : 0) + 35;
  const int reset_left = top_level ? desk_l : 0;

  // With a desktop height of 1080, a stored top of 1031 exceeds 1030 and is replaced by the
  // panel's current top, or by min_top when the current top is below 1.
  if (d->top > desk_h - 50) d->top = cur_top < 1 ? min_top : cur_top;
  if (d->left > desk_w - 50) d->left = cur_left < 1 ? reset_left : cur_left;
  // The extended variant replaces both sides together when either is too large or zero. The plain
  // one judges each side alone and lets zero through: on a 1920 by 1080 desktop, a stored 2500 by
  // 600 keeps its height of 600 here only in the plain variant.
  if (ext_variant) {
    if (d->height > desk_h || d->width > desk_w || d->height == 0 || d->width == 0) {
      d->height = cur_height;
      d->width = cur_width;
    }
  } else {
    if (d->height > desk_h) d->height = cur_height;
    if (d->width > desk_w) d->width = cur_width;
  }
  // This follows the replacement above because the current top may itself be too small: a current
  // top of 10 on a top-level panel ends as 35 when desk_t is 0.
  if (d->top < min_top) d->top = min_top;
  // Stored numbers may be anything: the sum must not overflow.
  if (static_cast<int64_t>(d->left) + d->width < 150) d->left = reset_left;
}

// Common body of both LoadPanelAndSettings variants. Without a file name nothing is loaded and
// parentPanel itself is the panel whose geometry is fitted. The result is the panel handle or the
// negative load error; whether a geometry was found shows only in rec->state.
int load_and_fit(int parentPanel, const char* fileName, int panelResourceId, int debug,
                 const char* ext, int app_type, QVPanelData* rec, bool ext_variant) {
  int panel = parentPanel;
  if (fileName) {
    panel = debug ? LoadPanel55(parentPanel, fileName, panelResourceId)
                  : LoadPanel(parentPanel, fileName, panelResourceId);
    if (panel < 0) return panel;
  }
  if (!rec) return panel;
  // Taken before the state is overwritten below, since the later steps still depend on what the
  // caller asked for.
  const int32_t state = rec->state;
  // kPanelStateUseRecord keeps the numbers already in the record and skips the registry. In the
  // other states a missing or odd-sized value is no load error: the panel is still returned, and
  // kPanelStateNone says that the record holds no stored geometry.
  if (state != kPanelStateUseRecord && !read_stored(app_type, ext, rec)) {
    rec->state = kPanelStateNone;
    return panel;
  }
  // kPanelStateNoFit takes the stored numbers unchanged, yet the state still becomes
  // kPanelStateFitted. Passing the same record again will therefore fit it.
  if (state != kPanelStateNoFit) fit_geometry(panel, rec, ext_variant);
  rec->state = kPanelStateFitted;
  return panel;
}

// One failing record does not stop the others: the loop runs to the end and returns the first
// error. Having nothing to save is success, while a key that cannot be formed is an error.
int save_records(int app_type, int no_of_pnl, const char* ext, const QVPanelData* pnl_attr) {
  if (!pnl_attr || no_of_pnl <= 0) return 0;
  const std::string key = panel_key(app_type, ext);
  if (key.empty()) return kRegErrNullArg;
  int first_error = 0;
  for (int i = 0; i < no_of_pnl; ++i) {
    const QVPanelData& d = pnl_attr[i];
    const std::string name = record_name(d);
    // init_panel_structures leaves the state at 0, so records that were never filled are skipped
    // and do not overwrite a geometry saved earlier.
    if (d.state <= 0 || name.empty()) continue;
    uint8_t bytes[kPanelDataBytes];
    encode_panel_data(d, bytes);
    const int r = RegWriteBinary(HKEY_CURRENT_USER, key.c_str(), name.c_str(), bytes, sizeof bytes);
    if (r != 0 && first_error == 0) first_error = r;
  }
  return first_error;
}

}  // namespace

// The offsets are the stored format: five 32-bit numbers at 0, 4, 8, 12 and 16, 20 bytes in all. A
// change here must be matched in decode_panel_data, and values already stored would be misread.
void encode_panel_data(const QVPanelData& d, uint8_t out[kPanelDataBytes]) {
  put_le32(out + 0, d.top);
  put_le32(out + 4, d.left);
  put_le32(out + 8, d.height);
  put_le32(out + 12, d.width);
  put_le32(out + 16, d.flags);
}

// Sets only the geometry and the flags. The state and name are left alone, so the caller must set
// the state afterwards.
void decode_panel_data(const uint8_t in[kPanelDataBytes], QVPanelData* d) {
  d->top = get_le32(in + 0);
  d->left = get_le32(in + 4);
  d->height = get_le32(in + 8);
  d->width = get_le32(in + 12);
  d->flags = get_le32(in + 16);
}

// Forwards to LoadPanel unchanged, so the debug switch of the loading functions currently makes no
// difference.
int LoadPanel55(int parentPanel, const char* fileName, int panelResourceId) {
  return LoadPanel(parentPanel, fileName, panelResourceId);
}

// The loaded left position is taken as relative to a monitor and moved by the left edge of the one
// showing monitorPanel: 100 on a monitor starting at 1920 becomes 2020. The top is not changed.
int LoadPanelOnSameMonitor(int monitorPanel, int parentPanel, const char* fileName,
                           int panelResourceId) {
  const int panel = LoadPanel55(parentPanel, fileName, panelResourceId);
  if (panel < 0) return panel;
  int monitors = 0;
  GetSystemAttribute(ATTR_NUM_MONITORS, &monitors);
  int monitor = 0, mon_left = 0;
  // If the monitor or its edge cannot be queried, the panel stays where it was loaded and its
  // handle is still returned.
  if (monitors > 1 && GetMonitorFromPanel(monitorPanel, &monitor) >= 0 &&
      GetMonitorAttribute(monitor, ATTR_LEFT, &mon_left) >= 0) {
    const int left = panel_int(panel, ATTR_LEFT);
    SetPanelAttribute(panel, ATTR_LEFT, left + mon_left);
  }
  return panel;
}

// Clears the name before copying, so a missing name leaves an empty one, which the registry
// functions refuse. The geometry fields are not cleared; state 0 is what keeps them from being
// saved.
int init_panel_structures(QVPanelData* pnl_data, int no_of_pnls,
                          const char* const* panel_names_strings) {
  if (!pnl_data || no_of_pnls <= 0) return 0;
  for (int i = 0; i < no_of_pnls; ++i) {
    pnl_data[i].state = 0;
    std::memset(pnl_data[i].panel_name, 0, sizeof pnl_data[i].panel_name);
    if (panel_names_strings && panel_names_strings[i])
      StringCopyMax(pnl_data[i].panel_name, panel_names_strings[i], sizeof pnl_data[i].panel_name);
  }
  return no_of_pnls;
}

// The name is not touched, so it must already be set if the record is to be saved. An attribute
// that cannot be read is recorded as 0.
void get_panel_attr(QVPanelData* pnl_data, int panel) {
  if (!pnl_data) return;
  pnl_data->state = kPanelStateLive;
  pnl_data->top = panel_int(panel, ATTR_TOP);
  pnl_data->left = panel_int(panel, ATTR_LEFT);
  pnl_data->height = panel_int(panel, ATTR_HEIGHT);
  pnl_data->width = panel_int(panel, ATTR_WIDTH);
  // Any nonzero attribute becomes its fixed flag bit, so both settings fit into the single stored
  // flags number.
  pnl_data->flags = (panel_int(panel, ATTR_VISIBLE) ? kPanelFlagVisible : 0) |
                    (panel_int(panel, ATTR_SCALE_CONTENTS_ON_RESIZE) ? kPanelFlagScaling : 0);
}

// The record's name selects the value, so it must be filled in beforehand. The kPanelStateNoFit
// left on success makes a following load keep the stored numbers unfitted.
int get_panel_attr_from_registry(int app_type, QVPanelData* pnl_data) {
  if (!pnl_data) return -1;
  if (!read_stored(app_type, nullptr, pnl_data)) {
    pnl_data->state = kPanelStateNone;
    return -1;
  }
  pnl_data->state = kPanelStateNoFit;
  return 0;
}

int LoadPanelAndSettings(int parentPanel, const char* fileName, int panelResourceId, int debug,
                         int app_type, QVPanelData* pnl_attr) {
  return load_and_fit(parentPanel, fileName, panelResourceId, debug, nullptr, app_type, pnl_attr,
                      false);
}

int LoadPanelAndSettingsExt(int parentPanel, const char* fileName, int panelResourceId, int debug,
                            const char* ext, int app_type, QVPanelData* pnl_attr) {
  return load_and_fit(parentPanel, fileName, panelResourceId, debug, ext, app_type, pnl_attr, true);
}

int SavePanelSettings(int app_type, int no_of_pnl, const QVPanelData* pnl_attr) {
  return save_records(app_type, no_of_pnl, nullptr, pnl_attr);
}

int SavePanelSettingsExt(int app_type, int no_of_pnl, const char* ext,
                         const QVPanelData* pnl_attr) {
  return save_records(app_type, no_of_pnl, ext, pnl_attr);
}

// Works in two calls: with a null app_attr it returns the stored size, and with a buffer of at
// least that size it fills it and returns the registry result, 0 for success.
int LoadAppSettings(int app_type, int size, const char* keyname, void* app_attr) {
  const std::string key = sub_key(app_type, "AppSettings");
  if (key.empty() || !keyname || !keyname[0]) return -1;
  size_t stored = 0;
  if (RegReadBinary(HKEY_CURRENT_USER, key.c_str(), keyname, nullptr, 0, &stored) != 0 ||
      stored == 0)
    return -1;
  if (!app_attr) return static_cast<int>(stored);
  // The block goes only into a buffer whose size is known and large enough.
  if (size <= 0 || static_cast<size_t>(size) < stored) return -1;
  return RegReadBinary(HKEY_CURRENT_USER, key.c_str(), keyname, app_attr, static_cast<size_t>(size),
                       &stored);
}

// A null block is accepted only with size 0. LoadAppSettings answers -1 for a value of size 0, so
// an empty block cannot be told from a missing one.
int SaveAppSettings(int app_type, int size, const char* keyname, const void* app_attr) {
  const std::string key = sub_key(app_type, "AppSettings");
  if (key.empty() || !keyname || !keyname[0] || size < 0 || (size > 0 && !app_attr))
    return kRegErrNullArg;
  return RegWriteBinary(HKEY_CURRENT_USER, key.c_str(), keyname, app_attr,
                        static_cast<size_t>(size));
}

// ---------------------------------------------------------------- desktop
namespace {

std::vector<QVMonitor> ui_monitors() {
  std::vector<QVMonitor> list;
  int count = 0;
  if (GetSystemAttribute(ATTR_NUM_MONITORS, &count) < 0) return list;
  for (int i = 0; i < count; ++i) {
    int id = 0;
    // The first monitor that cannot be resolved ends the list, which may then be shorter than the
    // reported count.
    if (GetMonitorFromIndex(i, &id) < 0 || id <= 0) break;
    QVMonitor m;
    GetMonitorAttribute(id, ATTR_LEFT, &m.left);
    GetMonitorAttribute(id, ATTR_TOP, &m.top);
    GetMonitorAttribute(id, ATTR_WIDTH, &m.width);
    GetMonitorAttribute(id, ATTR_HEIGHT, &m.height);
    list.push_back(m);
  }
  return list;
}

}  // namespace

// Monitors with a top from 0 to 199 form a row whose widths add up; those with a left from 0 to
// 199 form a column whose heights add up. Two 1920 by 1080 monitors side by side, at lefts 0 and
// 1920, give width 3840 and height 1080. Top and Left are the largest offsets among the monitors
// counted, and an empty list gives zeros.
void DesktopExtent(const QVMonitor* monitors, int count, int* Height, int* Width, int* Top,
                   int* Left) {
  int height = 0, width = 0, top = 0, left = 0;
  for (int i = 0; monitors && i < count; ++i) {
    const QVMonitor& m = monitors[i];
    if (m.top >= 0 && m.top <= 199) {
      width += m.width;
      if (m.top > top) top = m.top;
    }
    if (m.left >= 0 && m.left <= 199) {
      height += m.height;
      if (m.left > left) left = m.left;
    }
  }
  if (Height) *Height = height;
  if (Width) *Width = width;
  if (Top) *Top = top;
  if (Left) *Left = left;
}

int GetDesktopSizeAndPosition(int* Height, int* Width, int* Top, int* Left) {
  const std::vector<QVMonitor> mons = ui_monitors();
  DesktopExtent(mons.data(), static_cast<int>(mons.size()), Height, Width, Top, Left);
  return 0;
}

// Stricter than DesktopExtent: only monitors exactly at 0 are summed, so a second monitor with top
// 30 adds no width here. With one monitor or none, the answer comes from the screen size instead.
int GetDesktopSize(int* Height, int* Width) {
  const std::vector<QVMonitor> mons = ui_monitors();
  if (mons.size() <= 1) return GetFullScreenSize(Height, Width);
  int height = 0, width = 0;
  for (const QVMonitor& m : mons) {
    if (m.left == 0) height += m.height;
    if (m.top == 0) width += m.width;
  }
  if (Height) *Height = height;
  if (Width) *Width = width;
  return 0;
}

int GetFullScreenSize(int* Height, int* Width) {
  int h = 0, w = 0;
  if (GetScreenSize(&h, &w) < 0) return -1;
  if (Height) *Height = h;
  if (Width) *Width = w;
  return 0;
}

// Either pointer may be null to skip that value. If the top cannot be read, Left is not written;
// results that are not negative are reported as 0.
int GetPanelPos(int panel, int* Top, int* Left) {
  int r = 0;
  if (Top) r = GetPanelAttribute(panel, ATTR_TOP, Top);
  if (Left && r >= 0) r = GetPanelAttribute(panel, ATTR_LEFT, Left);
  return r < 0 ? r : 0;
}

int GetPanelSize(int panel, int* Height, int* Width) {
  int r = 0;
  if (Height) r = GetPanelAttribute(panel, ATTR_HEIGHT, Height);
  if (Width && r >= 0) r = GetPanelAttribute(panel, ATTR_WIDTH, Width);
  return r < 0 ? r : 0;
}

// ---------------------------------------------------------------- controls
namespace {

int incr_attr(int panel, int ctrl, int attribute, int incr) {
  int v = 0;
  int r = GetCtrlAttribute(panel, ctrl, attribute, &v);
  if (r < 0) return r;
  r = SetCtrlAttribute(panel, ctrl, attribute, v + incr);
  return r < 0 ? r : 0;
}

// Items are counted from 1 and must be int control ids, since each is copied into an int. A
// control that fails does not stop the rest, and the first error is returned.
int incr_list(int panel, ListType list, int attribute, int incr) {
  if (!list) return UIE_NULL_POINTER;
  int first = 0;
  const long n = static_cast<long>(ListNumItems(list));
  for (long i = 1; i <= n; ++i) {
    int ctrl = 0;
    if (!ListGetItem(list, &ctrl, i)) continue;
    const int r = incr_attr(panel, ctrl, attribute, incr);
    if (r < 0 && first == 0) first = r;
  }
  return first;
}

}  // namespace

// numCtrls must match the number of int control ids that follow, as va_arg has no way to notice a
// missing one. A nonzero direction moves the controls vertically, zero horizontally, and a
// negative shift moves them up or left.
int ShiftCtrls(int panel, int direction, int shift, int numCtrls, ...) {
  const int attribute = direction ? ATTR_TOP : ATTR_LEFT;
  int first = 0;
  va_list ap;
  va_start(ap, numCtrls);
  for (int i = 0; i < numCtrls; ++i) {
    const int r = incr_attr(panel, va_arg(ap, int), attribute, shift);
    if (r < 0 && first == 0) first = r;
  }
  va_end(ap);
  return first;
}

int ShiftCtrlsForList(int panel, ListType ctrlList, int direction, int shift) {
  return incr_list(panel, ctrlList, direction ? ATTR_TOP : ATTR_LEFT, shift);
}

int IncrCtrlsAttribute(int panel, int attribute, int incr, int numCtrls, ...) {
  int first = 0;
  va_list ap;
  va_start(ap, numCtrls);
  for (int i = 0; i < numCtrls; ++i) {
    const int r = incr_attr(panel, va_arg(ap, int), attribute, incr);
    if (r < 0 && first == 0) first = r;
  }
  va_end(ap);
  return first;
}

int IncrCtrlsAttrForList(int panel, ListType ctrlList, int attribute, int incr) {
  return incr_list(panel, ctrlList, attribute, incr);
}

// The control must hold int values. With duplicates the lowest index wins, and an entry that
// cannot be read is passed over.
int ListIndexOfValue(int panel, int control, int value) {
  int n = 0;
  if (panel <= 0 || GetNumListItems(panel, control, &n) < 0) return -1;
  for (int i = 0; i < n; ++i) {
    int v = 0;
    if (GetValueFromIndex(panel, control, i, &v) >= 0 && v == value) return i;
  }
  return -1;
}

// Centres the bounding rectangle, then adds the control's offset inside it, because the attributes
// place the control itself. With top 10, height 100, a rectangle 40 high and the control 15 below
// its upper edge, the new top is 10 + 30 + 15 = 55. A height or width of 0 leaves that direction
// alone.
int MyCenterCtrl(int panel, int ctrl, int top, int left, int height, int width) {
  int bt = 0, bl = 0, bh = 0, bw = 0, ct = 0, cl = 0;
  if (GetCtrlBoundingRect(panel, ctrl, &bt, &bl, &bh, &bw) < 0 ||
      GetCtrlAttribute(panel, ctrl, ATTR_TOP, &ct) < 0 ||
      GetCtrlAttribute(panel, ctrl, ATTR_LEFT, &cl) < 0)
    return 0;
  if (height != 0) SetCtrlAttribute(panel, ctrl, ATTR_TOP, top + (height - bh) / 2 + (ct - bt));
  if (width != 0) SetCtrlAttribute(panel, ctrl, ATTR_LEFT, left + (width - bw) / 2 + (cl - bl));
  return 0;
}

// ---------------------------------------------------------------- visible panels
int CreateVisiblePanelsList(int first_pnl, int parent_pnl, ListType pnl_list, int max_pnl,
                            int exclude_pnl) {
  if (!pnl_list) return 0;
  // Clearing drops the records only. Pictures and bitmaps noted in them must be released by
  // DiscardDuplicatedPanels before the list is rebuilt, or their handles are lost.
  ListClear(pnl_list);
  std::vector<int> order;
  // Put in front and left out of the loop below, so that it is listed once and is the last to fall
  // to the max_pnl limit.
  if (first_pnl > 0) order.push_back(first_pnl);
  for (int p : GetTopLevelPanels())
    if (p != first_pnl) order.push_back(p);
  int listed = 0;
  for (int p : order) {
    if (listed >= max_pnl) break;
    if (p == parent_pnl || p == exclude_pnl || !panel_int(p, ATTR_VISIBLE)) continue;
    QVVisiblePanel rec;
    rec.panel = p;
    if (ListInsertItem(pnl_list, &rec, kEndOfList)) ++listed;
  }
  return listed;
}

// Puts a picture of each listed panel onto the parent at the matching place. A panel that cannot
// be grabbed or shown is skipped and the others still go on.
void DuplicateVisiblePanels(int parent_pnl, int exclude_pnl, ListType pnl_list) {
  if (!pnl_list) return;
  const int parent_top = panel_int(parent_pnl, ATTR_TOP);
  const int parent_left = panel_int(parent_pnl, ATTR_LEFT);
  const long n = static_cast<long>(ListNumItems(pnl_list));
  for (long i = 1; i <= n; ++i) {
    QVVisiblePanel rec;
    if (!ListGetItem(pnl_list, &rec, i) || rec.panel == exclude_pnl) continue;
    int bitmap = 0;
    if (GetPanelDisplayBitmap(rec.panel, VAL_FULL_PANEL, 0, 0, -1, -1, &bitmap) < 0) continue;
    // Turns the panel's position into one inside the parent: a panel at top 200 over a parent at
    // top 100 gets a picture at 93.
    const int top = panel_int(rec.panel, ATTR_TOP) - parent_top - 7;
    const int left = panel_int(rec.panel, ATTR_LEFT) - parent_left - 3;
    const int picture = NewCtrl(parent_pnl, CTRL_PICTURE, "", top, left);
    bool ok = picture > 0;
    // The chained tests stop at the first failure, so no later call runs on a picture that was not
    // created or only partly set up.
    ok = ok && SetCtrlAttribute(parent_pnl, picture, ATTR_FRAME_VISIBLE, 0) >= 0;
    ok = ok && SetCtrlAttribute(parent_pnl, picture, ATTR_LABEL_VISIBLE, 0) >= 0;
    ok = ok && SetCtrlAttribute(parent_pnl, picture, ATTR_FIT_MODE, VAL_SIZE_TO_IMAGE) >= 0;
    ok = ok && SetCtrlBitmap(parent_pnl, picture, 0, bitmap) >= 0;
    if (!ok) {  // nothing half made stays behind
      if (picture > 0) DiscardCtrl(parent_pnl, picture);
      DiscardBitmap(bitmap);
      continue;
    }
    // The record is a local copy; without writing it back, DiscardDuplicatedPanels would not find
    // the handles it has to release.
    rec.picture = picture;
    rec.bitmap = bitmap;
    ListReplaceItem(pnl_list, &rec, i);
  }
}

void DiscardDuplicatedPanels(int parent_pnl, ListType pnl_list) {
  if (!pnl_list) return;
  const long n = static_cast<long>(ListNumItems(pnl_list));
  for (long i = 1; i <= n; ++i) {
    QVVisiblePanel rec;
    if (!ListGetItem(pnl_list, &rec, i)) continue;
    if (rec.bitmap > 0) DiscardBitmap(rec.bitmap);
    if (rec.picture > 0) DiscardCtrl(parent_pnl, rec.picture);
    // The cleared handles go back into the list, so a second call releases nothing twice.
    rec.bitmap = 0;
    rec.picture = 0;
    ListReplaceItem(pnl_list, &rec, i);
  }
}

// ---------------------------------------------------------------- printing
const int kPrintAttrIds[9] = {ATTR_COLOR_MODE,       ATTR_PRINT_FIT_TO_PAGE, ATTR_DUPLEX,
                              ATTR_EJECT_AFTER,      ATTR_ORIENTATION,       ATTR_PRINT_AREA_HEIGHT,
                              ATTR_PRINT_AREA_WIDTH, ATTR_XOFFSET,           ATTR_YOFFSET};

namespace {
// The order must match kPrintAttrIds entry by entry, since the same index selects both. The index
// must lie in 0 to 8, and SetPrintAttr relies on entry 5 being the area height.
int32_t* print_field(QVPrintAttr* a, int i) {
  int32_t* fields[9] = {&a->color_mode,  &a->fit_to_page, &a->duplex,
                        &a->eject_after, &a->orientation, &a->area_height,
                        &a->area_width,  &a->x_offset,    &a->y_offset};
  return fields[i];
}
}  // namespace

void DefaultPrintAttr(QVPrintAttr* a) {
  if (!a) return;
  a->color_mode = 1;
  a->fit_to_page = 1;
  a->duplex = 2;
  a->eject_after = 1;
  a->orientation = 2;
  // The pair -1 and 0 is one of the two that SetPrintAttr swaps to suit the orientation.
  a->area_height = -1;
  a->area_width = 0;
  a->x_offset = -1;
  a->y_offset = -1;
  a->panel_value = 0;
  a->panel_flag1 = 0;
  a->panel_flag2 = 1;
}

void SetPrintAttr(QVPrintAttr* a) {
  if (!a) return;
  for (int i = 0; i < 9; ++i) {
    // The area height and width are entries 5 and 6, so adjusting both here comes before either is
    // sent. The change is made in the caller's record and remains there.
    if (i == 5) {
      // Landscape prints take the full height, the other orientations the
      // full width, with the other side kept in proportion.
      if (a->orientation == VAL_LANDSCAPE) {
        // Only the exact pair 0 and -1 is turned round; explicit sizes such as 2000 by 3000 pass
        // through unchanged.
        if (a->area_width == -1 && a->area_height == 0) {
          a->area_height = -1;
          a->area_width = 0;
        }
      } else if (a->area_height == -1 && a->area_width == 0) {
        a->area_height = 0;
        a->area_width = -1;
      }
    }
    SetPrintAttribute(kPrintAttrIds[i], *print_field(a, i));
  }
  SetPrintAttribute(ATTR_XRESOLUTION, -1);
  SetPrintAttribute(ATTR_YRESOLUTION, -1);
  SetPrintAttribute(ATTR_NUMCOPIES, -1);
}

void GetPrintAttr(QVPrintAttr* a) {
  if (!a) return;
  for (int i = 0; i < 9; ++i) {
    int v = 0;
    // An attribute that cannot be read keeps the field's old value, so the record should hold
    // usable values before the call, for instance from DefaultPrintAttr.
    if (GetPrintAttribute(kPrintAttrIds[i], &v) >= 0) *print_field(a, i) = v;
  }
}

int MySavePanelDisplayToFile(int panelHandle, int scope, Rect area, const char* PathName,
                             int bmp_type) {
  int bitmap = 0;
  const int grab = GetPanelDisplayBitmap(panelHandle, scope, area.top, area.left, area.height,
                                         area.width, &bitmap);
  if (grab < 0) return grab;
  int r = grab;
  switch (bmp_type) {
    case VAL_BITMAP_JPEG:
      r = SaveBitmapToJPEGFile(bitmap, PathName, 80);
      break;
    case VAL_BITMAP_PNG:
      r = SaveBitmapToPNGFile(bitmap, PathName);
      break;
    case VAL_BITMAP_TIFF:
      r = SaveBitmapToTIFFFile(bitmap, PathName);
      break;
    case VAL_BITMAP_BMP:
      r = SaveBitmapToBMPFile(bitmap, PathName);
      break;
    default:
      break;
  }
  // Reached for every bitmap type, including one that saves nothing and returns the grab's own
  // result, so a grabbed bitmap is released whether or not the save worked.
  DiscardBitmap(bitmap);
  return r;
}

// ---------------------------------------------------------------- texts and numbers
int SetPanelTitle(int panel, const char* module_name) {
  std::string title = module_name ? module_name : "";
  if (hardware == 0) title += "  Emulation";
  // The cut comes after the suffix is added, so the whole title keeps to the limit; a very long
  // name can lose part or all of the suffix.
  if (title.size() > static_cast<size_t>(kPanelTitleMax)) title.resize(kPanelTitleMax);
  return SetPanelAttribute(panel, ATTR_TITLE, title.c_str());
}

namespace {

// The parts of the run-time's texts: date "MM-DD-YYYY", time "HH:MM:SS".
struct DateParts {
  std::string year, month, day;
};
DateParts date_parts() {
  const std::string d = DateStr();
  DateParts p;
  // A shorter text leaves all three parts empty instead of making substr throw; MyDateStr then
  // returns "--".
  if (d.size() >= 10) {
    p.month = d.substr(0, 2);
    p.day = d.substr(3, 2);
    p.year = d.substr(6, 4);
  }
  return p;
}

// Copies the temporary string into the caller's lasting buffer. The array reference fixes its size
// at 16, so sizeof gives the true room.
const char* keep(char (&buf)[16], const std::string& s) {
  StringCopyMax(buf, s.c_str(), sizeof buf);
  return buf;
}

}  // namespace

const char* MyDateStr() {
  // Each thread has its own buffer, and the returned text lasts until this function is next called
  // on that thread. The other date and time functions have separate buffers, so their results can
  // be used side by side.
  thread_local char buf[16];
  const DateParts p = date_parts();
  return keep(buf, p.year + "-" + p.month + "-" + p.day);
}

const char* MyDateStr1() {
  thread_local char buf[16];
  const DateParts p = date_parts();
  // The size test is needed because an empty year would make size() - 2 wrap to a huge offset, at
  // which substr throws.
  const std::string yy = p.year.size() >= 2 ? p.year.substr(p.year.size() - 2) : p.year;
  return keep(buf, yy + "/" + p.month + "/" + p.day);
}

const char* MyDateStr2() {
  thread_local char buf[16];
  const DateParts p = date_parts();
  const std::string yy = p.year.size() >= 2 ? p.year.substr(p.year.size() - 2) : p.year;
  return keep(buf, yy + p.month + p.day);
}

const char* MyTimeStr() {
  thread_local char buf[16];
  const std::string t = TimeStr();
  // The cuts below need eight characters; "14:05:09" becomes "140509", and a shorter text gives an
  // empty result.
  if (t.size() < 8) return keep(buf, "");
  return keep(buf, t.substr(0, 2) + t.substr(3, 2) + t.substr(6, 2));
}

char* IntToStringWithDelimiter(int64_t x, char* result, size_t result_size, char delimiter) {
  if (!result) return nullptr;
  if (result_size == 0) return nullptr;
  result[0] = '\0';
  // Zero gives an empty text, not "0".
  if (x == 0) return result;
  if (delimiter == 0) delimiter = ',';
  // The magnitude in unsigned arithmetic: INT64_MIN has no positive twin.
  uint64_t rest = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  std::string groups;
  char part[8];
  while (rest >= 1000) {
    // Groups are split off from the right and padded to three digits, so 1005 gives "1,005" and
    // not "1,5". For 1234567 the groups grow from ",567" to ",234,567", and the remaining 1 goes
    // in front.
    std::snprintf(part, sizeof part, "%c%03d", delimiter, static_cast<int>(rest % 1000));
    groups = part + groups;
    rest /= 1000;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s%" PRIu64 "%s", x < 0 ? "-" : "", rest, groups.c_str());
  // A number that does not fit is refused rather than cut, since a shortened number would read as
  // a different one. The caller's buffer is then an empty text.
  if (std::strlen(text) + 1 > result_size) return nullptr;
  StringCopyMax(result, text, result_size);
  return result;
}

uint32_t NextPowerOfTwo(uint32_t value) {
  // 0x80000000 is the largest power of two in 32 bits. Beyond it the shift would bring p to 0 and
  // the loop would never end. Inputs 0 and 1 both give 1, and 5 gives 8.
  if (value > 0x80000000u) return 0;
  uint32_t p = 1;
  while (p < value) p <<= 1;
  return p;
}

// Counts the doublings from 1 needed to reach points: 5 needs 3, while 0 and 1 need none. The
// 64-bit p can reach 2^32, so values above 0x80000000 end with 32.
int get_bits_no(uint32_t points) {
  int n = 0;
  uint64_t p = 1;
  while (p < points) {
    p <<= 1;
    ++n;
  }
  return n;
}

double QVTimer() { return Timer(); }
void QVDelay(double no_of_seconds) { Delay(no_of_seconds); }

// ---------------------------------------------------------------- LabVIEW strings
namespace {
// While this is null, CopyCStringToLVString can only overwrite a string that already has the right
// length.
LVStringResizeHook g_lv_resize = nullptr;
}

void SetLVStringResizeHook(LVStringResizeHook hook) { g_lv_resize = hook; }

int CopyCStringToLVString(LStrHandle lvstr, const char* cstr) {
  if (!lvstr || !*lvstr || !cstr) return kLVArgErr;
  const size_t len = std::strlen(cstr);
  if (len > 0x7FFFFFFF) return kLVArgErr;
  const int32_t cnt = (*lvstr)->cnt;
  // A string of equal length is overwritten in place. A shorter text needs the hook as well,
  // because the block is resized to the exact length.
  if (cnt < 0 || static_cast<size_t>(cnt) != len) {
    if (!g_lv_resize) return kLVFullErr;  // no memory manager to grow the string
    const int r = g_lv_resize(lvstr, len);
    if (r != 0) return r;
    // The hook may have replaced the block behind the handle, so the handle is checked and read
    // afresh before anything is written.
    if (!*lvstr) return kLVFullErr;
    (*lvstr)->cnt = static_cast<int32_t>(len);
  }
  if (len) std::memcpy((*lvstr)->str, cstr, len);
  return 0;
}

int CopyLVStringToCString(char* cstr, LStrHandle lvstr, int max_len) {
  if (!cstr || max_len <= 0) return kLVArgErr;
  // Done before the handle is checked, so an invalid handle still leaves the caller with an empty,
  // terminated text.
  cstr[0] = '\0';
  if (!lvstr || !*lvstr) return kLVArgErr;
  // The LabVIEW string has no terminator: its length bounds the copy.
  const int32_t cnt = (*lvstr)->cnt;
  size_t n = cnt > 0 ? static_cast<size_t>(cnt) : 0;
  // max_len includes the terminator: with 10, at most 9 characters are copied. A negative count is
  // treated as an empty string.
  if (n > static_cast<size_t>(max_len - 1)) n = static_cast<size_t>(max_len - 1);
  if (n) std::memcpy(cstr, (*lvstr)->str, n);
  cstr[n] = '\0';
  return 0;
}

// ---------------------------------------------------------------- scrambling
int scramble_file(const char* sname, const char* dname) {
  if (!sname || !dname) return -1;
  FILE* in = fopen_regular(sname, "rb");
  if (!in) {
    std::printf("\n Can't open file %s", sname);
    return -1;
  }
  // The scrambled copy is written to a temporary beside the destination
  // (created exclusively under an unpredictable name, never through a
  // symlink) and renamed over it, so a failed run leaves the old file (and a
  // file scrambled in place) as it was.
  RemoveStaleTempFiles(dname);
  char tmp_path[QV_FILE_PATH_LEN + 32];
  const int tmp_fd = MakeTempFileBeside(dname, tmp_path, sizeof tmp_path);
  FILE* out = tmp_fd < 0 ? nullptr : ::fdopen(tmp_fd, "wb");
  if (!out) {
    // When fdopen fails, the descriptor still belongs to this function, so it is closed and the
    // temporary removed here.
    if (tmp_fd >= 0) {
      ::close(tmp_fd);
      ::unlink(tmp_path);
    }
    GetFmtIOError();
    std::fclose(in);
    std::printf("\n Can't open file %s", dname);
    return -1;
  }
  const std::string tmp = tmp_path;
  // Obfuscation only: a fixed, known seed hides nothing from anyone who
  // looks.
  std::minstd_rand gen(scramble_seed);
  unsigned char buf[4096];
  int last = 0;
  bool failed = false;
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n == 0) break;
    // The generator advances once per byte, so block sizes do not affect the result. As XOR undoes
    // itself, running the function on its own output with the same seed gives back the original.
    for (size_t i = 0; i < n; ++i) buf[i] ^= static_cast<unsigned char>(gen() & 0xFF);
    const size_t w = std::fwrite(buf, 1, n, out);
    // Holds the size of the latest block alone, and this becomes the result: 5000 bytes are
    // written as 4096 and 904, so 904 is returned. An empty file returns 0.
    last = static_cast<int>(w);
    if (w != n) {
      failed = true;
      break;
    }
  }
  // fread returns 0 at the end of the file and on an error alike. Without this test, a read error
  // would let a shortened copy replace the destination.
  if (std::ferror(in)) failed = true;
  std::fclose(in);
  // Renamed while still open, so the temporary stays locked to the end.
  if (std::fflush(out) != 0) failed = true;
  // After any earlier failure the rename is not tried at all, so the destination keeps its old
  // content and only the temporary is removed.
  if (failed || CommitTempFile(tmp.c_str(), dname) != 0) {
    GetFmtIOError();
    std::fclose(out);
    std::printf("\n Error during writing to the file ");
    std::remove(tmp.c_str());
    return -1;
  }
  std::fclose(out);
  return last;
}

}  // namespace qv
