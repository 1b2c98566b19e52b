// System queries: screens and monitors, colours, the mouse, library errors,
// paths of the project.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/rt/ui/ui_internal.h"

namespace qv {

using namespace uiimpl;

namespace {

// Screen position of a panel's client area.
void ScreenOrigin(const UiPanel& p, int* top, int* left) {
  // Each panel's top and left count from its parent's client area, so the screen position is the
  // sum along the parent chain. A child at left 20 in a top-level panel at left 100 gives 120.
  int t = 0, l = 0;
  const UiPanel* q = &p;
  // The walk ends at a panel with no parent or at a handle that no longer resolves. The limit of
  // 1000 steps keeps a chain that loops back on itself from hanging the caller.
  for (int guard = 0; q && guard < 1000; ++guard) {
    t += q->top;
    l += q->left;
    q = q->parent ? UiFindPanel(q->parent) : nullptr;
  }
  *top = t;
  *left = l;
}

}  // namespace

// Reports the primary monitor's size, not the extent of all monitors together. Either output may
// be null.
int GetScreenSize(int* height, int* width) {
  std::vector<UiMonitor> mons = Monitors();
  // prim points into mons, so the vector has to outlive it. front() needs at least one monitor and
  // is the fallback when none is flagged primary.
  const UiMonitor* prim = &mons.front();
  for (const UiMonitor& m : mons)
    if (m.primary) prim = &m;
  if (height) *height = prim->height;
  if (width) *width = prim->width;
  return 0;
}

int GetMonitorFromIndex(int index, int* monitor) {
  if (!monitor) return Fail(UIE_NULL_POINTER, "GetMonitorFromIndex");
  std::vector<UiMonitor> mons = Monitors();
  // The index is a position from 0 in the monitor list, while the result is that entry's id, which
  // is what GetMonitorAttribute expects.
  if (index < 0 || index >= static_cast<int>(mons.size()))
    return Fail(UIE_INDEX_OUT_OF_RANGE, "GetMonitorFromIndex", "monitor index " + std::to_string(index));
  *monitor = mons[static_cast<size_t>(index)].id;
  return 0;
}

int GetMonitorAttribute(int monitor, int attribute, int* value) {
  static const char* fn = "GetMonitorAttribute";
  if (!value) return Fail(UIE_NULL_POINTER, fn);
  for (const UiMonitor& m : Monitors()) {
    if (m.id != monitor) continue;
    switch (attribute) {
      case ATTR_TOP: *value = m.top; return 0;
      case ATTR_LEFT: *value = m.left; return 0;
      case ATTR_WIDTH: *value = m.width; return 0;
      case ATTR_HEIGHT: *value = m.height; return 0;
      default: return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of a monitor");
    }
  }
  return Fail(UIE_BAD_ARGUMENT, fn, "monitor " + std::to_string(monitor));
}

// Picks the monitor that shows the largest area of the panel, using screen coordinates so that
// child panels work too.
int GetMonitorFromPanel(int panel, int* monitor) {
  static const char* fn = "GetMonitorFromPanel";
  if (!monitor) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiPanel* p = Panel(panel, fn, &st);
  if (!p) return st;
  int top = 0, left = 0;
  ScreenOrigin(*p, &top, &left);
  std::vector<UiMonitor> mons = Monitors();
  // Starting below zero lets the first monitor win even with no overlap, so a panel that is
  // entirely off screen still gets a monitor. Equal areas keep the earlier one.
  long long best = -1;
  int best_id = mons.front().id;
  for (const UiMonitor& m : mons) {
    // Overlap is the smaller right edge minus the larger left edge, clamped at 0. A panel at left
    // 1800, width 400, across monitors spanning 0 to 1920 and 1920 to 3840 overlaps by 120 and
    // 280, so with equal heights the second wins. The clamp matters: two negative extents would
    // multiply to a positive area. The product is taken in 64 bits.
    long long w = std::max(0, std::min(left + p->width, m.left + m.width) - std::max(left, m.left));
    long long h = std::max(0, std::min(top + p->height, m.top + m.height) - std::max(top, m.top));
    if (w * h > best) {
      best = w * h;
      best_id = m.id;
    }
  }
  *monitor = best_id;
  return 0;
}

int GetSystemAttribute(int attribute, int* value) {
  static const char* fn = "GetSystemAttribute";
  if (!value) return Fail(UIE_NULL_POINTER, fn);
  // The named cases are worked out afresh on each call and ignore any value stored under the same
  // id. Other ids read what SetSystemAttribute stored, or 0 without an error if nothing was.
  switch (attribute) {
    case ATTR_NUM_MONITORS: *value = static_cast<int>(Monitors().size()); return 0;
    case ATTR_PRIMARY_MONITOR: {
      std::vector<UiMonitor> mons = Monitors();
      *value = mons.front().id;
      for (const UiMonitor& m : mons)
        if (m.primary) *value = m.id;
      return 0;
    }
    case ATTR_FIRST_TOP_LEVEL_PANEL: {
      std::vector<int> t = GetTopLevelPanels();
      *value = t.empty() ? 0 : t.front();
      return 0;
    }
    case ATTR_NUM_TOP_LEVEL_PANELS: *value = static_cast<int>(GetTopLevelPanels().size()); return 0;
    default: {
      auto it = M().system_attributes.find(attribute);
      *value = it == M().system_attributes.end() ? 0 : it->second;
      return 0;
    }
  }
}

int SetSystemAttribute(int attribute, int value) {
  const UiAttrInfo* info = UiFindAttribute(attribute);
  // Only attributes known to be both system-scoped and read-only are refused. An id missing from
  // the attribute table is stored like the rest.
  if (info && (info->scope & kAttrSystem) && info->read_only)
    return Fail(UIE_BAD_ATTRIBUTE, "SetSystemAttribute", std::string(info->name) + " is read only");
  M().system_attributes[attribute] = value;
  return 0;
}

int GetSysColor(int index) {
  switch (index) {
    case COLOR_INFOBK: return 0xE1FFFF;   // pale yellow, 0x00BBGGRR
    case COLOR_INFOTEXT: return 0x000000;
    case 5: return 0xFFFFFF;              // window
    case 8: return 0x000000;              // window text
    case 15: return 0xC8D0D4;             // button face
    // An unknown index gives 0, which callers can't tell from black.
    default: return 0;
  }
}

int DOSColorToRGB(int index) {
  static const int palette[16] = {
      0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
      0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
  };
  // Palette entries are all non-negative, so -1 is an unambiguous error result.
  if (index < 0 || index > 15) return -1;
  return palette[index];
}

int SetMouseCursor(int cursor) {
  // Listeners are notified only on a real change, so setting the same cursor repeatedly costs
  // nothing.
  if (M().mouse_cursor != cursor) {
    M().mouse_cursor = cursor;
    Notify(UiChangeKind::MouseCursor);
  }
  return 0;
}

int GetMouseCursor(int* cursor) {
  if (!cursor) return Fail(UIE_NULL_POINTER, "GetMouseCursor");
  *cursor = M().mouse_cursor;
  return 0;
}

int GetRelativeMouseState(int panel, int control, int* x, int* y, int* left_down,
                          int* right_down, int* key_modifiers) {
  static const char* fn = "GetRelativeMouseState";
  int st = 0;
  UiPanel* p = Panel(panel, fn, &st);
  if (!p) return st;
  int top = 0, left = 0;
  ScreenOrigin(*p, &top, &left);
  // Control 0 means the panel itself; otherwise the control's offset within the panel is added to
  // the origin.
  if (control != 0) {
    const UiControl* c = p->Ctrl(control);
    if (!c) return Fail(UIE_BAD_CONTROL, fn, "control " + std::to_string(control));
    top += c->top;
    left += c->left;
  }
  // Results are negative when the mouse is left of or above the origin. With the panel at left
  // 100, a control at left 20 and the mouse at 150, x is 30.
  if (x) *x = M().mouse_x - left;
  if (y) *y = M().mouse_y - top;
  if (left_down) *left_down = M().mouse_left;
  if (right_down) *right_down = M().mouse_right;
  if (key_modifiers) *key_modifiers = M().mouse_modifiers;
  return 0;
}

int GetGlobalMouseState(int* panel, int* x, int* y, int* left_down, int* right_down,
                        int* key_modifiers) {
  if (panel) {
    *panel = 0;
    // The first match in zorder wins, and *panel stays 0 when the mouse is over none. Child panels
    // are skipped, so a hit inside one reports its top-level panel.
    for (int h : M().zorder) {
      const UiPanel* p = UiFindPanel(h);
      if (!p || !p->visible || p->parent) continue;
      // The far edges are exclusive: left 100 with width 50 covers 100 to 149, so adjoining panels
      // never both match.
      if (M().mouse_x >= p->left && M().mouse_x < p->left + p->width && M().mouse_y >= p->top &&
          M().mouse_y < p->top + p->height) {
        *panel = h;
        break;
      }
    }
  }
  if (x) *x = M().mouse_x;
  if (y) *y = M().mouse_y;
  if (left_down) *left_down = M().mouse_left;
  if (right_down) *right_down = M().mouse_right;
  if (key_modifiers) *key_modifiers = M().mouse_modifiers;
  return 0;
}

int GetBreakOnLibraryErrors() { return M().break_on_errors ? 1 : 0; }

// Returns the previous setting as 0 or 1, so a caller can switch it off around a call and then
// restore it. The two wrappers below pass that value on.
int SetBreakOnLibraryErrors(int on) {
  int old = GetBreakOnLibraryErrors();
  M().break_on_errors = on != 0;
  return old;
}

int DisableBreakOnLibraryErrors() { return SetBreakOnLibraryErrors(0); }
int EnableBreakOnLibraryErrors() { return SetBreakOnLibraryErrors(1); }

// ---------------------------------------------------------------- paths

int GetProjectDir(char* dir, size_t size) {
  static const char* fn = "GetProjectDir";
  if (!dir || size == 0) return Fail(UIE_NULL_POINTER, fn);
  dir[0] = '\0';
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(UIE_IO, fn, std::string("cannot read the executable's path: ") + std::strerror(errno));
  // readlink adds no terminating NUL, so the string is built from the returned length.
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  // /opt/app/demo gives /opt/app. An executable directly under the root gives "/" rather than an
  // empty string.
  std::string d = slash == std::string::npos ? "." : (slash == 0 ? "/" : exe.substr(0, slash));
  int st = CopyOut(d, dir, size, fn);
  if (st < 0) dir[0] = '\0';
  return st;
}

int GetFullPathFromProject(const char* file, char* path, size_t size) {
  static const char* fn = "GetFullPathFromProject";
  if (!file || !path || size == 0) return Fail(UIE_NULL_POINTER, fn);
  path[0] = '\0';
  std::string f = file;
  // An absolute path is copied unchanged and the project directory is never looked up.
  if (!f.empty() && f.front() == '/') {
    int st = CopyOut(f, path, size, fn);
    if (st < 0) path[0] = '\0';
    return st;
  }
  char dir[PATH_MAX];
  int st = GetProjectDir(dir, sizeof dir);
  if (st < 0) return st;
  // The root directory already ends in a slash, so none is added there. Parts such as ".." are
  // kept as given.
  std::string full = std::string(dir) + (std::string(dir) == "/" ? "" : "/") + f;
  st = CopyOut(full, path, size, fn);
  if (st < 0) path[0] = '\0';
  return st;
}

int SplitPath(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size,
              char* file, size_t file_size) {
  static const char* fn = "SplitPath";
  if (!path) return Fail(UIE_NULL_POINTER, fn);
  std::string p = path;
  size_t slash = p.rfind('/');
  // The directory keeps its trailing slash, so directory and file joined give back the path:
  // /a/b.txt splits into /a/ and b.txt. With no slash, it is all file name.
  std::string d = slash == std::string::npos ? "" : p.substr(0, slash + 1);
  std::string f = slash == std::string::npos ? p : p.substr(slash + 1);
  // Each requested part is attempted even after one fails, and the first error is returned. Null
  // outputs are skipped.
  int first = 0;
  auto put = [&](const std::string& s, char* out, size_t n) {
    if (!out) return;
    int st = CopyOut(s, out, n, fn);
    if (st < 0 && first == 0) first = st;
  };
  // Paths here have no drive part, so it is always empty.
  put("", drive, drive_size);
  put(d, dir, dir_size);
  put(f, file, file_size);
  return first;
}

int MakePathname(const char* dir, const char* file, char* path, size_t size) {
  static const char* fn = "MakePathname";
  if (!dir || !file || !path || size == 0) return Fail(UIE_NULL_POINTER, fn);
  std::string d = dir, f = file;
  // An empty directory leaves the file name alone. A slash is added only if dir lacks one, but a
  // leading slash in file stays: "a" and "/b" give "a//b".
  std::string full = d.empty() ? f : (d.back() == '/' ? d + f : d + "/" + f);
  int st = CopyOut(full, path, size, fn);
  if (st < 0) path[0] = '\0';  // a cut path names another file: give none
  return st;
}

int GetDir(char* dir, size_t size) {
  static const char* fn = "GetDir";
  if (!dir || size == 0) return Fail(UIE_NULL_POINTER, fn);
  dir[0] = '\0';
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(UIE_IO, fn, std::strerror(errno));
  int st = CopyOut(buf, dir, size, fn);
  if (st < 0) dir[0] = '\0';
  return st;
}

}  // namespace qv
