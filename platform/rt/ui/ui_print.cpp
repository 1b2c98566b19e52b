// Printing requests, print attributes and panel bitmaps. The model records
// and checks the requests; a renderer (the Qt view's) draws them.
#include <algorithm>

#include "platform/rt/ui/ui_internal.h"

namespace qv {

using namespace uiimpl;

namespace {

// Printable area of the paper (A4 less 5 mm margins) in mm x 16.
constexpr int kPaperShort = 200 * 16;
// With the factor 16 the short side is 3200 and the long side 4592 units.
constexpr int kPaperLong = 287 * 16;

// Fills in the defaults whenever the map is empty, so clearing print_attributes brings them back
// at the next access. Reach the map through here: the keys set below are also the ones
// GetPrintAttribute knows, and a new attribute needs a default here as well as a case in
// SetPrintAttribute.
std::map<int, int>& Attrs() {
  std::map<int, int>& a = M().print_attributes;
  if (a.empty()) {
    a[ATTR_ORIENTATION] = VAL_PORTRAIT;
    a[ATTR_PRINT_AREA_WIDTH] = kPaperShort;
    a[ATTR_PRINT_AREA_HEIGHT] = 0;
    a[ATTR_COLOR_MODE] = VAL_COLOR;
    a[ATTR_XRESOLUTION] = -1;
    a[ATTR_YRESOLUTION] = -1;
    a[ATTR_XOFFSET] = -1;
    a[ATTR_YOFFSET] = -1;
    a[ATTR_DUPLEX] = VAL_SIMPLEX;
    a[ATTR_NUMCOPIES] = 1;
    a[ATTR_EJECT_AFTER] = 1;
    a[ATTR_PRINT_FIT_TO_PAGE] = 1;
    a[ATTR_PRINT_BACKGROUND] = 0;
  }
  return a;
}

// Stores the request before it tries to print, so the log also holds requests that failed or had
// no renderer.
int Record(UiPrintRequest req, const char* fn) {
  // The attributes are copied into the request, so a later SetPrintAttribute does not alter what
  // was logged.
  req.attributes = Attrs();
  M().print_log.push_back(req);
  // Keeps the newest 100 requests; the 101st pushes out the first.
  if (M().print_log.size() > 100) M().print_log.erase(M().print_log.begin());
  if (!M().renderer) return Fail(UIE_NOT_DONE, fn, "no renderer for printing is installed");
  int st = M().renderer->Print(req);
  if (st < 0) return Fail(st, fn, req.file.empty() ? "to the printer" : "to " + req.file);
  return 0;
}

// Takes the description by value and gives it a fresh handle, so passing an existing entry makes
// an independent copy that has to be discarded on its own.
int NewBitmap(UiBitmapInfo info) {
  info.handle = NewHandle();
  M().bitmaps[info.handle] = info;
  return info.handle;
}

// Shared by the functions for the single formats. The arguments are checked before the renderer is
// looked for, so a wrong handle or quality is reported even when nothing could draw the bitmap.
int SaveBitmap(int bitmap, const char* path, int type, int quality, const char* fn) {
  if (!path || !*path) return Fail(UIE_NULL_POINTER, fn, "no file name");
  auto it = M().bitmaps.find(bitmap);
  if (it == M().bitmaps.end()) return Fail(UIE_BAD_BITMAP, fn, "bitmap " + std::to_string(bitmap));
  if (quality < 0 || quality > 100) return Fail(UIE_BAD_VALUE, fn, "quality " + std::to_string(quality));
  if (!M().renderer) return Fail(UIE_NOT_DONE, fn, "no renderer for bitmaps is installed");
  int st = M().renderer->SaveBitmap(it->second, path, type, quality);
  if (st < 0) return Fail(st, fn, path);
  return 0;
}

}  // namespace

int SetPrintAttribute(int attribute, int value) {
  static const char* fn = "SetPrintAttribute";
  std::map<int, int>& a = Attrs();
  // Captures by reference, so the message shows the value as it stands when the check fails; the
  // cases call it before they change value.
  auto bad = [&]() {
    return Fail(UIE_BAD_VALUE, fn, "attribute " + std::to_string(attribute) + " = " + std::to_string(value));
  };
  // Read from the stored orientation before the switch, so the size limits follow the orientation
  // in force at this call. Set the orientation first and the print area after it.
  const bool landscape = a[ATTR_ORIENTATION] == VAL_LANDSCAPE;
  switch (attribute) {
    case ATTR_ORIENTATION:
      if (value != VAL_PORTRAIT && value != VAL_LANDSCAPE) return bad();
      break;
    case ATTR_PRINT_AREA_WIDTH:
    case ATTR_PRINT_AREA_HEIGHT: {
      // -1 takes the whole printable width (height) of the paper; the stored
      // value is the validated size.
      const bool width = attribute == ATTR_PRINT_AREA_WIDTH;
      // Width in portrait and height in landscape run along the short side, the other two along
      // the long side. In landscape a width gives true != true, hence kPaperLong, 4592.
      const int full = (width != landscape) ? kPaperShort : kPaperLong;
      // Sizes above the paper are lowered to it instead of refused: a portrait width of 5000 is
      // stored as 3200. Reading the attribute back after -1 gives the real size, not -1.
      if (value == -1) value = full;
      else if (value < 0) return bad();
      else value = std::min(value, full);
      break;
    }
    case ATTR_COLOR_MODE:
      if (value < VAL_BW || value > VAL_COLOR) return bad();
      break;
    case ATTR_XRESOLUTION:
    case ATTR_YRESOLUTION:
      // -1 is let through beside the range 50 to 4800; it is also the default for both
      // resolutions.
      if (value != -1 && (value < 50 || value > 4800)) return bad();
      break;
    case ATTR_XOFFSET:
    case ATTR_YOFFSET:
      if (value < -1) return bad();
      break;
    case ATTR_DUPLEX:
      if (value < VAL_SIMPLEX || value > VAL_DUPLEX_SHORT) return bad();
      break;
    case ATTR_NUMCOPIES:
      if (value != -1 && (value < 1 || value > 999)) return bad();
      break;
    case ATTR_EJECT_AFTER:
    case ATTR_PRINT_FIT_TO_PAGE:
    case ATTR_PRINT_BACKGROUND:
      if (value != 0 && value != 1) return bad();
      break;
    default:
      return Fail(UIE_BAD_ATTRIBUTE, fn, "print attribute " + std::to_string(attribute));
  }
  // Reached only by values that passed their case; the failing cases return earlier and leave the
  // old value in place.
  a[attribute] = value;
  return 0;
}

int GetPrintAttribute(int attribute, int* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetPrintAttribute");
  std::map<int, int>& a = Attrs();
  auto it = a.find(attribute);
  // The defaults are filled in by now, so a missing key means an attribute that does not exist,
  // not one that was not set yet.
  if (it == a.end()) return Fail(UIE_BAD_ATTRIBUTE, "GetPrintAttribute", "print attribute " + std::to_string(attribute));
  *value = it->second;
  return 0;
}

// Checks the panel, scope and scaling before anything is recorded, so a refused call leaves no
// entry in the log.
int PrintPanel(int panel, const char* file, int scaling, int scope, int confirm_dialog) {
  static const char* fn = "PrintPanel";
  int st = 0;
  if (!Panel(panel, fn, &st)) return st;
  if (scope != VAL_VISIBLE_AREA && scope != VAL_FULL_PANEL) return Fail(UIE_BAD_ARGUMENT, fn, "scope");
  if (scaling != VAL_FULL_SCALE && scaling != VAL_SCALE_TO_PAGE) return Fail(UIE_BAD_ARGUMENT, fn, "scaling");
  UiPrintRequest req;
  req.panel = panel;
  // A null file becomes an empty name, which Record reports as printing to the printer.
  req.file = file ? file : "";
  req.scaling = scaling;
  req.scope = scope;
  req.confirm_dialog = confirm_dialog != 0;
  return Record(std::move(req), fn);
}

int PrintCtrl(int panel, int control, const char* file, int scaling, int confirm_dialog) {
  static const char* fn = "PrintCtrl";
  int st = 0;
  if (!Ctrl(panel, control, fn, &st)) return st;
  if (scaling != VAL_FULL_SCALE && scaling != VAL_SCALE_TO_PAGE) return Fail(UIE_BAD_ARGUMENT, fn, "scaling");
  UiPrintRequest req;
  req.panel = panel;
  req.control = control;
  req.file = file ? file : "";
  req.scaling = scaling;
  req.confirm_dialog = confirm_dialog != 0;
  return Record(std::move(req), fn);
}

// Draws nothing: it stores which panel and area are wanted under a new handle, and the renderer
// receives that description when the bitmap is saved.
int GetPanelDisplayBitmap(int panel, int scope, int top, int left, int height, int width,
                          int* bitmap) {
  static const char* fn = "GetPanelDisplayBitmap";
  if (!bitmap) return Fail(UIE_NULL_POINTER, fn);
  *bitmap = 0;
  int st = 0;
  if (!Panel(panel, fn, &st)) return st;
  if (scope != VAL_VISIBLE_AREA && scope != VAL_FULL_PANEL) return Fail(UIE_BAD_ARGUMENT, fn, "scope");
  // -1 is accepted for height and width and stored as given; smaller numbers are refused. The top
  // and left are not limited.
  if (height < -1 || width < -1) return Fail(UIE_BAD_ARGUMENT, fn, "area");
  UiBitmapInfo info;
  info.panel = panel;
  info.scope = scope;
  info.top = top;
  info.left = left;
  info.height = height;
  info.width = width;
  *bitmap = NewBitmap(info);
  return 0;
}

// Like the panel version, this only notes the control and whether its label belongs to the
// picture. The handle is set to 0 first, so a failing call does not leave an old one behind.
int GetCtrlDisplayBitmap(int panel, int control, int include_label, int* bitmap) {
  static const char* fn = "GetCtrlDisplayBitmap";
  if (!bitmap) return Fail(UIE_NULL_POINTER, fn);
  *bitmap = 0;
  int st = 0;
  if (!Ctrl(panel, control, fn, &st)) return st;
  UiBitmapInfo info;
  info.panel = panel;
  info.control = control;
  info.include_label = include_label != 0;
  *bitmap = NewBitmap(info);
  return 0;
}

int DiscardBitmap(int bitmap) {
  // The map's erase returns the number of entries removed, so 0 means the handle was unknown or
  // already discarded.
  if (!M().bitmaps.erase(bitmap)) return Fail(UIE_BAD_BITMAP, "DiscardBitmap", "bitmap " + std::to_string(bitmap));
  return 0;
}

int SaveBitmapToJPEGFile(int bitmap, const char* path, int quality) {
  return SaveBitmap(bitmap, path, VAL_BITMAP_JPEG, quality, "SaveBitmapToJPEGFile");
}
int SaveBitmapToPNGFile(int bitmap, const char* path) {
  // Quality is not a parameter for this format; 100 is passed because SaveBitmap wants a value
  // from 0 to 100.
  return SaveBitmap(bitmap, path, VAL_BITMAP_PNG, 100, "SaveBitmapToPNGFile");
}
int SaveBitmapToTIFFFile(int bitmap, const char* path) {
  return SaveBitmap(bitmap, path, VAL_BITMAP_TIFF, 100, "SaveBitmapToTIFFFile");
}
int SaveBitmapToBMPFile(int bitmap, const char* path) {
  return SaveBitmap(bitmap, path, VAL_BITMAP_BMP, 100, "SaveBitmapToBMPFile");
}

// Puts a bitmap on one image slot of the control, or clears the slot when bitmap is 0.
int SetCtrlBitmap(int panel, int control, int image_id, int bitmap) {
  static const char* fn = "SetCtrlBitmap";
  int st = 0;
  UiControl* c = Ctrl(panel, control, fn, &st);
  if (!c) return st;
  if (c->kind != CTRL_PICTURE && c->kind != CTRL_COMMAND_BUTTON)
    return Fail(UIE_NOT_SUPPORTED, fn, "bitmaps go on pictures and buttons");
  auto old = c->bitmaps.find(image_id);
  if (old != c->bitmaps.end()) {
    // The slot's bitmap is a private copy made by an earlier call, so it is taken out of the
    // shared table along with the slot; otherwise the entry would stay there without an owner.
    M().bitmaps.erase(old->second);
    c->bitmaps.erase(old);
  }
  if (bitmap != 0) {
    auto it = M().bitmaps.find(bitmap);
    if (it == M().bitmaps.end()) return Fail(UIE_BAD_BITMAP, fn, "bitmap " + std::to_string(bitmap));
    c->bitmaps[image_id] = NewBitmap(it->second);  // the control keeps its own copy
  }
  Notify(UiChangeKind::CtrlValue, panel, control);
  return 0;
}

int GetCtrlBitmap(int panel, int control, int image_id, int* bitmap) {
  static const char* fn = "GetCtrlBitmap";
  if (!bitmap) return Fail(UIE_NULL_POINTER, fn);
  *bitmap = 0;
  int st = 0;
  UiControl* c = Ctrl(panel, control, fn, &st);
  if (!c) return st;
  auto it = c->bitmaps.find(image_id);
  // An empty slot is no error: the call succeeds and the handle stays 0, so callers have to test
  // the handle too.
  if (it == c->bitmaps.end()) return 0;
  auto b = M().bitmaps.find(it->second);
  if (b == M().bitmaps.end()) return 0;
  *bitmap = NewBitmap(b->second);  // the caller discards its copy
  return 0;
}

}  // namespace qv
