// Graphs: axes, plots, cursors and batched refresh.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/rt/ui/ui_internal.h"

namespace qv {
namespace uiimpl {

namespace {

// Each change to a graph that honours batching reports through here. While refresh is off the
// kind, item and attribute are dropped and only pending is set, so ten changes in a batch end in
// one GraphRefresh once ATTR_REFRESH_GRAPH is switched on again. The control must already hold a
// graph, since c.graph is dereferenced unchecked.
void Changed(int panel, UiControl& c, UiChangeKind kind, int item = 0, int attribute = 0) {
  UiGraph& g = *c.graph;
  if (!g.refresh) {
    g.pending = true;
    return;
  }
  Notify(kind, panel, c.id, attribute, item);
}

// Fits one axis to the smallest and largest value found in the visible plots. NaN and infinite
// samples are skipped, so gaps in the data do not spoil the range. Only min and max are written;
// whether the axis should be fitted at all is the caller's decision.
void AxisAuto(UiAxis& a, const UiGraph& g, bool x) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const UiPlot& p : g.plots) {
    if (!p.visible) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      double v = x ? p.X(i) : p.Y(i);
      if (!std::isfinite(v)) continue;
      // Zero and negative values have no logarithm, so they must not become the lower bound of a
      // log axis.
      if (a.map_mode == VAL_LOG && v <= 0) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // lo is still infinite when no sample counted: no plots, all hidden, or nothing usable. The axis
  // then gets a fixed range, 0 to 10, or 1 to 10 when logarithmic.
  if (!std::isfinite(lo)) {
    a.min = a.map_mode == VAL_LOG ? 1.0 : 0.0;
    a.max = 10.0;
    return;
  }
  // A single distinct value would give a range of zero width, so it is widened on both sides. On a
  // linear axis 5 becomes 4.5 to 5.5 and 0 becomes -1 to 1; on a log axis 5 becomes 0.5 to 50,
  // which stays above zero.
  if (lo == hi) {
    if (a.map_mode == VAL_LOG) {
      lo /= 10;
      hi *= 10;
    } else {
      double d = lo == 0 ? 1.0 : std::fabs(lo) * 0.1;
      lo -= d;
      hi += d;
    }
  }
  a.min = lo;
  a.max = hi;
}

// Applies one requested mode to an axis and returns 0 or the result of Fail. On a bad range or
// mode the axis is left as it was, because the checks come before the assignments. min and max are
// looked at only for VAL_MANUAL.
int ApplyAxisMode(UiAxis& a, const UiGraph& g, bool x, int mode, double min, double max,
                  const char* fn) {
  switch (mode) {
    case VAL_NO_CHANGE: return 0;
    case VAL_AUTOSCALE:
      a.mode = VAL_AUTOSCALE;
      // Fit at once, because Autoscale otherwise runs only when plots, their visibility or the map
      // mode change.
      AxisAuto(a, g, x);
      return 0;
    // Stored as VAL_MANUAL, so reading the mode back gives VAL_MANUAL, and later Autoscale calls
    // leave the axis alone.
    case VAL_LOCK:
      a.mode = VAL_MANUAL;  // keeps the range in force
      return 0;
    case VAL_MANUAL:
      // Equal bounds are refused as well as reversed ones, since SnapCursor divides by the width
      // of the range.
      if (!std::isfinite(min) || !std::isfinite(max) || !(min < max))
        return Fail(UIE_BAD_VALUE, fn, "axis range " + ShortNumber(min) + " .. " + ShortNumber(max));
      if (a.map_mode == VAL_LOG && min <= 0)
        return Fail(UIE_BAD_VALUE, fn, "a logarithmic axis needs a minimum above 0");
      a.mode = VAL_MANUAL;
      a.min = min;
      a.max = max;
      return 0;
    default:
      return Fail(UIE_BAD_VALUE, fn, "axis mode " + std::to_string(mode));
  }
}

// Common entry check of the public graph calls. A null result means the caller returns *st as its
// own result; a non-null result guarantees that c->graph is set, which is why callers dereference
// it without a test.
UiControl* GraphCtrl(int panel, int control, const char* fn, int* st) {
  UiControl* c = Ctrl(panel, control, fn, st);
  if (!c) return nullptr;
  if (c->kind != CTRL_GRAPH || !c->graph) {
    *st = Fail(UIE_NOT_SUPPORTED, fn, "not a graph");
    return nullptr;
  }
  return c;
}

// Cursor numbers start at 1 and are checked against num_cursors, not against the size of the
// storage. A cursor above the current count therefore can't be reached, though its stored state
// remains and shows again when the count is raised.
UiCursor* CursorOf(UiControl& c, int cursor, const char* fn, int* st) {
  UiGraph& g = *c.graph;
  if (cursor < 1 || cursor > g.num_cursors) {
    *st = Fail(UIE_BAD_CURSOR, fn, "cursor " + std::to_string(cursor) + " of " + std::to_string(g.num_cursors));
    return nullptr;
  }
  return &g.cursors[static_cast<size_t>(cursor - 1)];
}

// Finds a plot by handle, not by position, since positions shift when an earlier plot is deleted.
// The pointer leads into g.plots, so don't keep it past a call that adds or deletes plots.
UiPlot* PlotOf(UiControl& c, int plot, const char* fn, int* st) {
  for (UiPlot& p : c.graph->plots)
    if (p.handle == plot) return &p;
  *st = Fail(UIE_BAD_PLOT, fn, "plot " + std::to_string(plot));
  return nullptr;
}

// Copies the caller's array into doubles, so the buffer is not needed after the plot call returns.
// count must not be negative, because it is cast to size_t for the resize; both callers check that
// first. With a count of 0 neither data nor type is looked at and the result is an empty vector.
bool ReadValues(const void* data, int count, int type, std::vector<double>* out) {
  out->resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    double v = 0;
    switch (type) {
      // Read as int8_t because the sign of plain char depends on the platform: the byte 0xFF gives
      // -1 here and 255 under VAL_UNSIGNED_CHAR.
      case VAL_CHAR: v = static_cast<const int8_t*>(data)[i]; break;
      case VAL_UNSIGNED_CHAR: v = static_cast<const uint8_t*>(data)[i]; break;
      case VAL_SHORT_INTEGER: v = static_cast<const int16_t*>(data)[i]; break;
      case VAL_UNSIGNED_SHORT_INTEGER: v = static_cast<const uint16_t*>(data)[i]; break;
      case VAL_INTEGER: v = static_cast<const int32_t*>(data)[i]; break;
      case VAL_UNSIGNED_INTEGER: v = static_cast<const uint32_t*>(data)[i]; break;
      case VAL_FLOAT: v = static_cast<const float*>(data)[i]; break;
      case VAL_DOUBLE: v = static_cast<const double*>(data)[i]; break;
      default: return false;
    }
    (*out)[static_cast<size_t>(i)] = v;
  }
  return true;
}

// Shared by PlotWaveform and PlotXY. The tests compare against the first and last constant of each
// group, so a new style must lie between those two or the bounds must be moved. PlotAttr repeats
// the same limits for later changes.
int CheckStyles(int plot_style, int point_style, int line_style, int point_frequency, const char* fn) {
  if (plot_style < VAL_THIN_LINE || plot_style > VAL_FAT_STEP)
    return Fail(UIE_BAD_VALUE, fn, "plot style " + std::to_string(plot_style));
  if (point_style < VAL_EMPTY_SQUARE || point_style > VAL_NO_POINT)
    return Fail(UIE_BAD_VALUE, fn, "point style " + std::to_string(point_style));
  if (line_style < VAL_SOLID || line_style > VAL_DASH_DOT_DOT)
    return Fail(UIE_BAD_VALUE, fn, "line style " + std::to_string(line_style));
  if (point_frequency < 1) return Fail(UIE_BAD_VALUE, fn, "point frequency " + std::to_string(point_frequency));
  return 0;
}

// Last step of the plotting calls: takes ownership of the filled plot and returns its handle, or
// the error from GraphCtrl. Handles come from a counter that only goes up, so a deleted plot's
// handle is not given to a later plot of the same graph.
int AddPlot(int panel, int control, UiPlot plot, const char* fn) {
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiGraph& g = *c->graph;
  plot.handle = g.next_plot++;
  const int h = plot.handle;
  g.plots.push_back(std::move(plot));
  // Must follow the push_back, or the fitted range would leave out the new plot.
  Autoscale(g);
  Changed(panel, *c, UiChangeKind::GraphPlots, h);
  return h;
}

}  // namespace

// Gives the control a fresh default graph. Calling it again would throw away existing plots,
// cursors and the handle counter.
void InitGraph(UiControl& c) {
  c.graph.emplace();
  c.mode = VAL_HOT;
}

// Refits the axes that are in autoscale mode and leaves manual ones alone. Call it after any
// change to the plots, their visibility or a map mode. Each axis is fitted on its own: with a
// manual X range, Y still covers all points, also those outside that X range.
void Autoscale(UiGraph& g) {
  if (g.x.mode == VAL_AUTOSCALE) AxisAuto(g.x, g, true);
  if (g.y.mode == VAL_AUTOSCALE) AxisAuto(g.y, g, false);
}

// Moves the cursor to the nearest point of the visible plots and records which plot and index that
// is. It runs when a position is set or snapping is switched on; adding a plot does not move a
// cursor that is already placed.
void SnapCursor(UiGraph& g, UiCursor& cur) {
  double xr = g.x.max - g.x.min, yr = g.y.max - g.y.min;
  // A width that is zero, negative or NaN is replaced by 1, so the divisions below stay defined.
  if (!(xr > 0)) xr = 1;
  if (!(yr > 0)) yr = 1;
  double best = std::numeric_limits<double>::infinity();
  int best_plot = 0, best_index = -1;
  double bx = cur.x, by = cur.y;
  for (const UiPlot& p : g.plots) {
    if (!p.visible) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      // Distances are taken as fractions of the axis ranges, so that units don't decide the
      // winner. With X 0 to 100 and Y 0 to 1, a point 10 away in X scores 0.01 and a point 0.5
      // away in Y scores 0.25, so the first one wins.
      double dx = (p.X(i) - cur.x) / xr, dy = (p.Y(i) - cur.y) / yr;
      double d = dx * dx + dy * dy;
      // The strict comparison keeps the earlier plot and lower index on a tie. It also skips
      // points with NaN or infinite coordinates, whose distance is never less than best.
      if (d < best) {
        best = d;
        best_plot = p.handle;
        best_index = static_cast<int>(i);
        bx = p.X(i);
        by = p.Y(i);
      }
    }
  }
  // If no point qualified, this stores plot 0 and index -1 and the position stays as it was.
  cur.plot = best_plot;
  cur.index = best_index;
  cur.x = bx;
  cur.y = by;
}

// Sets an attribute that belongs to graphs only. When *handled comes back false, the 0 returned
// says nothing about success and the caller has to treat the attribute elsewhere; that includes
// attributes whose scope covers controls too. When it is true, the return value is the final
// result.
int GraphAttrSet(UiPanel& p, UiControl& c, int attribute, const AttrValue& v, const char* fn,
                 bool* handled) {
  const UiAttrInfo* info = UiFindAttribute(attribute);
  *handled = info && (info->scope & kAttrGraph) && !(info->scope & kAttrCtrl);
  if (!*handled) return 0;
  if (c.kind != CTRL_GRAPH || !c.graph) return Fail(UIE_NOT_SUPPORTED, fn, std::string(info->name) + " needs a graph");
  if (info->read_only) return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " is read only");
  if ((info->type == UiAttrType::Text) != v.is_text)
    return Fail(UIE_BAD_VALUE, fn, std::string(info->name) + (v.is_text ? " takes a number" : " takes a text"));
  UiGraph& g = *c.graph;
  // Clamped before rounding, because a double outside the int range can't be converted reliably.
  // 3e9 becomes 2147483647, 2.6 becomes 3, and 0.4 becomes 0 and so counts as false for the on/off
  // attributes.
  const int iv = v.is_text ? 0 : static_cast<int>(std::llround(std::clamp(v.num, -2147483648.0, 2147483647.0)));
  const bool b = iv != 0;
  auto bad = [&]() { return Fail(UIE_BAD_VALUE, fn, std::string(info->name) + " = " + ShortNumber(v.num)); };
  // Picks the axis that the paired cases below write to. Whatever is not listed gets the Y axis,
  // so a new X attribute must be added here too, or setting it would change Y. Attributes that
  // concern no axis don't use ax.
  UiAxis& ax = (attribute == ATTR_XNAME || attribute == ATTR_XGRID_VISIBLE || attribute == ATTR_XDIVISIONS ||
                attribute == ATTR_XPRECISION || attribute == ATTR_XFORMAT || attribute == ATTR_XENG_UNITS ||
                attribute == ATTR_XMAP_MODE || attribute == ATTR_XLABEL_VISIBLE)
                   ? g.x
                   : g.y;
  switch (attribute) {
    case ATTR_XNAME:
    case ATTR_YNAME: ax.name = v.text; break;
    case ATTR_XGRID_VISIBLE:
    case ATTR_YGRID_VISIBLE: ax.grid = b; break;
    case ATTR_XDIVISIONS:
    case ATTR_YDIVISIONS:
      // VAL_AUTO is tested on its own because it is allowed in addition to the range 1 to 100.
      if (iv != VAL_AUTO && (iv < 1 || iv > 100)) return bad();
      ax.divisions = iv;
      break;
    case ATTR_XPRECISION:
    case ATTR_YPRECISION:
      if (iv < 0 || iv > 15) return bad();
      ax.precision = iv;
      ax.precision_set = true;
      break;
    case ATTR_XFORMAT:
    case ATTR_YFORMAT:
      if (iv < VAL_FLOATING_PT_FORMAT || iv > VAL_HEX_FORMAT) return bad();
      ax.format = iv;
      break;
    case ATTR_XENG_UNITS:
    case ATTR_YENG_UNITS:
      if (iv < -30 || iv > 30) return bad();
      ax.eng_units = iv;
      break;
    case ATTR_XMAP_MODE:
    case ATTR_YMAP_MODE:
      if (iv != VAL_LINEAR && iv != VAL_LOG) return bad();
      ax.map_mode = iv;
      // A manual range is not refitted by Autoscale, so a minimum at or below zero has to be
      // repaired here. The new one lies three decades under the maximum: -5 to 50 becomes 0.05 to
      // 50, and -5 to -1 becomes 0.01 to 10.
      if (iv == VAL_LOG && ax.mode == VAL_MANUAL && ax.min <= 0) {
        if (ax.max <= 0) ax.max = 10;
        ax.min = ax.max / 1000;
      }
      // The map mode decides which samples count, so an autoscaled axis needs a new fit in both
      // directions: going to log drops values at or below zero, going back to linear takes them in
      // again.
      Autoscale(g);
      break;
    case ATTR_XLABEL_VISIBLE:
    case ATTR_YLABEL_VISIBLE: ax.label_visible = b; break;
    case ATTR_GRID_COLOR: g.grid_color = iv; break;
    case ATTR_PLOT_BGCOLOR: g.plot_bgcolor = iv; break;
    case ATTR_GRAPH_BGCOLOR: g.graph_bgcolor = iv; break;
    // Switching from off to on sends a single GraphRefresh if anything was held back. Setting it
    // on when it is already on sends nothing, even with pending set. The early return keeps the
    // switch itself from being reported or marked as a change.
    case ATTR_REFRESH_GRAPH: {
      bool was = g.refresh;
      g.refresh = b;
      if (b && !was && g.pending) {
        g.pending = false;
        Notify(UiChangeKind::GraphRefresh, p.handle, c.id);
      }
      return 0;
    }
    case ATTR_PLOT_AREA_TOP: g.plot_area_top = iv; break;
    case ATTR_PLOT_AREA_LEFT: g.plot_area_left = iv; break;
    case ATTR_PLOT_AREA_WIDTH:
      if (iv < 0) return bad();
      g.plot_area_width = iv;
      break;
    case ATTR_PLOT_AREA_HEIGHT:
      if (iv < 0) return bad();
      g.plot_area_height = iv;
      break;
    case ATTR_NUM_CURSORS:
      if (iv < 0 || iv > 3) return bad();
      g.num_cursors = iv;
      g.active_cursor = std::clamp(g.active_cursor, 1, 3);
      break;
    default: return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " cannot be set");
  }
  // Reached only after a value was stored; rejected values return earlier and raise no
  // notification.
  Changed(p.handle, c, UiChangeKind::GraphAttribute, 0, attribute);
  return 0;
}

// Counterpart of GraphAttrSet with the same meaning of *handled. Depending on the attribute's type
// the result is in v->text or v->num, with v->is_text telling which.
int GraphAttrGet(const UiControl& c, int attribute, AttrValue* v, const char* fn, bool* handled) {
  const UiAttrInfo* info = UiFindAttribute(attribute);
  *handled = info && (info->scope & kAttrGraph) && !(info->scope & kAttrCtrl);
  if (!*handled) return 0;
  if (c.kind != CTRL_GRAPH || !c.graph) return Fail(UIE_NOT_SUPPORTED, fn, std::string(info->name) + " needs a graph");
  const UiGraph& g = *c.graph;
  v->is_text = info->type == UiAttrType::Text;
  double& n = v->num;
  switch (attribute) {
    case ATTR_XNAME: v->text = g.x.name; break;
    case ATTR_YNAME: v->text = g.y.name; break;
    case ATTR_XGRID_VISIBLE: n = g.x.grid; break;
    case ATTR_YGRID_VISIBLE: n = g.y.grid; break;
    case ATTR_XDIVISIONS: n = g.x.divisions; break;
    case ATTR_YDIVISIONS: n = g.y.divisions; break;
    case ATTR_XPRECISION: n = g.x.precision; break;
    case ATTR_YPRECISION: n = g.y.precision; break;
    case ATTR_XFORMAT: n = g.x.format; break;
    case ATTR_YFORMAT: n = g.y.format; break;
    case ATTR_XENG_UNITS: n = g.x.eng_units; break;
    case ATTR_YENG_UNITS: n = g.y.eng_units; break;
    case ATTR_XMAP_MODE: n = g.x.map_mode; break;
    case ATTR_YMAP_MODE: n = g.y.map_mode; break;
    case ATTR_XLABEL_VISIBLE: n = g.x.label_visible; break;
    case ATTR_YLABEL_VISIBLE: n = g.y.label_visible; break;
    // The axis modes can be read here but have no case in GraphAttrSet; SetAxisRange changes them
    // together with the range.
    case ATTR_XAXIS_MODE: n = g.x.mode; break;
    case ATTR_YAXIS_MODE: n = g.y.mode; break;
    case ATTR_GRID_COLOR: n = g.grid_color; break;
    case ATTR_PLOT_BGCOLOR: n = g.plot_bgcolor; break;
    case ATTR_GRAPH_BGCOLOR: n = g.graph_bgcolor; break;
    case ATTR_REFRESH_GRAPH: n = g.refresh; break;
    // A stored 0 in the four plot area fields means not set, and a default is returned instead.
    // Width and height then follow the control: a width of 400 gives 340, and a width of 50 gives
    // 1 because the result is kept at 1 or more.
    case ATTR_PLOT_AREA_TOP: n = g.plot_area_top ? g.plot_area_top : 10; break;
    case ATTR_PLOT_AREA_LEFT: n = g.plot_area_left ? g.plot_area_left : 50; break;
    case ATTR_PLOT_AREA_WIDTH: n = g.plot_area_width ? g.plot_area_width : std::max(1, c.width - 60); break;
    case ATTR_PLOT_AREA_HEIGHT: n = g.plot_area_height ? g.plot_area_height : std::max(1, c.height - 40); break;
    case ATTR_NUM_CURSORS: n = g.num_cursors; break;
    case ATTR_NUM_PLOTS: n = static_cast<double>(g.plots.size()); break;
    default: return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " cannot be read");
  }
  return 0;
}

}  // namespace uiimpl

using namespace uiimpl;

// Sets both axes in one step. The modes are applied to copies, so an error in the Y arguments
// leaves the X axis unchanged as well.
int SetAxisRange(int panel, int control, int x_mode, double x_min, double x_max, int y_mode,
                 double y_min, double y_max) {
  static const char* fn = "SetAxisRange";
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiGraph& g = *c->graph;
  UiAxis x = g.x, y = g.y;  // both or neither
  if ((st = ApplyAxisMode(x, g, true, x_mode, x_min, x_max, fn)) < 0) return st;
  if ((st = ApplyAxisMode(y, g, false, y_mode, y_min, y_max, fn)) < 0) return st;
  g.x = x;
  g.y = y;
  // One notification covers both axes and names ATTR_XAXIS_MODE even if only Y moved, so a
  // receiver can't tell from it which axis changed.
  Changed(panel, *c, UiChangeKind::GraphAttribute, 0, ATTR_XAXIS_MODE);
  return 0;
}

// Null output pointers are skipped; GetAxisScalingMode depends on that to ask for one axis only.
int GetAxisRange(int panel, int control, int* x_mode, double* x_min, double* x_max, int* y_mode,
                 double* y_min, double* y_max) {
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, "GetAxisRange", &st);
  if (!c) return st;
  const UiGraph& g = *c->graph;
  if (x_mode) *x_mode = g.x.mode;
  if (x_min) *x_min = g.x.min;
  if (x_max) *x_max = g.x.max;
  if (y_mode) *y_mode = g.y.mode;
  if (y_min) *y_min = g.y.min;
  if (y_max) *y_max = g.y.max;
  return 0;
}

int SetAxisScalingMode(int panel, int control, int axis, int mode, double min, double max) {
  // The other axis gets VAL_NO_CHANGE, so its 0 and 0 are never checked as a range.
  if (axis == VAL_XAXIS) return SetAxisRange(panel, control, mode, min, max, VAL_NO_CHANGE, 0, 0);
  if (axis == VAL_LEFT_YAXIS) return SetAxisRange(panel, control, VAL_NO_CHANGE, 0, 0, mode, min, max);
  return Fail(UIE_BAD_ARGUMENT, "SetAxisScalingMode", "axis " + std::to_string(axis));
}

int GetAxisScalingMode(int panel, int control, int axis, int* mode, double* min, double* max) {
  if (axis == VAL_XAXIS) return GetAxisRange(panel, control, mode, min, max, nullptr, nullptr, nullptr);
  if (axis == VAL_LEFT_YAXIS) return GetAxisRange(panel, control, nullptr, nullptr, nullptr, mode, min, max);
  return Fail(UIE_BAD_ARGUMENT, "GetAxisScalingMode", "axis " + std::to_string(axis));
}

// Stores the raw samples with gain, offset, start and increment beside them instead of scaling
// them here. Returns the new plot's handle or an error. Data and styles are checked before the
// panel and control, which AddPlot looks up last, so a failed call leaves the graph untouched.
int PlotWaveform(int panel, int control, const void* y, int count, int data_type, double y_gain,
                 double y_offset, double initial_x, double x_increment, int plot_style,
                 int point_style, int line_style, int point_frequency, int color) {
  static const char* fn = "PlotWaveform";
  if (count < 0) return Fail(UIE_BAD_ARGUMENT, fn, "negative count");
  // A null pointer is accepted with a count of 0, which adds an empty plot that still gets a
  // handle.
  if (count > 0 && !y) return Fail(UIE_NULL_POINTER, fn, "no data");
  int st = CheckStyles(plot_style, point_style, line_style, point_frequency, fn);
  if (st < 0) return st;
  // These values affect the whole plot, so they must be finite. Single samples may be NaN or
  // infinite; autoscaling and snapping pass over them.
  if (!std::isfinite(y_gain) || !std::isfinite(y_offset) || !std::isfinite(initial_x) ||
      !std::isfinite(x_increment))
    return Fail(UIE_BAD_VALUE, fn, "gain, offset and X values must be finite");
  UiPlot p;
  if (!ReadValues(y, count, data_type, &p.y)) return Fail(UIE_BAD_VALUE, fn, "data type " + std::to_string(data_type));
  p.y_gain = y_gain;
  p.y_offset = y_offset;
  p.initial_x = initial_x;
  p.x_increment = x_increment;
  p.plot_style = plot_style;
  p.point_style = point_style;
  p.line_style = line_style;
  p.point_frequency = point_frequency;
  p.color = color;
  return AddPlot(panel, control, std::move(p), fn);
}

int PlotY(int panel, int control, const void* y, int count, int data_type, int plot_style,
          int point_style, int line_style, int point_frequency, int color) {
  // Gain 1 and offset 0 leave the values as given, and X starts at 0 with a step of 1.
  return PlotWaveform(panel, control, y, count, data_type, 1.0, 0.0, 0.0, 1.0, plot_style,
                      point_style, line_style, point_frequency, color);
}

// X and Y may have different data types but share one count, so the two vectors always have the
// same length.
int PlotXY(int panel, int control, const void* x, const void* y, int count, int x_type,
           int y_type, int plot_style, int point_style, int line_style, int point_frequency,
           int color) {
  static const char* fn = "PlotXY";
  if (count < 0) return Fail(UIE_BAD_ARGUMENT, fn, "negative count");
  if (count > 0 && (!x || !y)) return Fail(UIE_NULL_POINTER, fn, "no data");
  int st = CheckStyles(plot_style, point_style, line_style, point_frequency, fn);
  if (st < 0) return st;
  UiPlot p;
  p.xy = true;
  if (!ReadValues(x, count, x_type, &p.x)) return Fail(UIE_BAD_VALUE, fn, "X data type " + std::to_string(x_type));
  if (!ReadValues(y, count, y_type, &p.y)) return Fail(UIE_BAD_VALUE, fn, "Y data type " + std::to_string(y_type));
  p.plot_style = plot_style;
  p.point_style = point_style;
  p.line_style = line_style;
  p.point_frequency = point_frequency;
  p.color = color;
  return AddPlot(panel, control, std::move(p), fn);
}

// Deletes one plot, or all of them when plot is -1. An unknown handle is an error, but -1 on a
// graph without plots succeeds. The refresh mode is checked before anything is removed.
int DeleteGraphPlot(int panel, int control, int plot, int refresh) {
  static const char* fn = "DeleteGraphPlot";
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  if (refresh < VAL_IMMEDIATE_DRAW || refresh > VAL_NO_DRAW)
    return Fail(UIE_BAD_ARGUMENT, fn, "refresh mode " + std::to_string(refresh));
  UiGraph& g = *c->graph;
  if (plot == -1) {
    g.plots.clear();
  } else {
    auto it = std::find_if(g.plots.begin(), g.plots.end(), [&](const UiPlot& p) { return p.handle == plot; });
    if (it == g.plots.end()) return Fail(UIE_BAD_PLOT, fn, "plot " + std::to_string(plot));
    g.plots.erase(it);
  }
  // Cursors sitting on a deleted plot are detached, or GetGraphCursorIndex would report a handle
  // that no longer exists. Their x and y stay, so they don't jump. The loop covers all stored
  // cursors, also those above num_cursors.
  for (UiCursor& cur : g.cursors) {
    if (cur.plot == plot || plot == -1) {
      cur.plot = 0;
      cur.index = -1;
    }
  }
  Autoscale(g);
  // Does the work of Changed itself, because VAL_NO_DRAW must hold back the notification even
  // while refresh is on. In that case RefreshGraph delivers it, or switching ATTR_REFRESH_GRAPH
  // off and on.
  if (refresh == VAL_NO_DRAW || !g.refresh) {
    g.pending = true;
    return 0;
  }
  // Item 0 stands for all plots here, since -1 is only the caller's way to ask for them.
  Notify(UiChangeKind::GraphPlots, panel, control, 0, plot == -1 ? 0 : plot);
  return 0;
}

// Notifies at once, even with refresh off or nothing pending. Clearing pending first avoids a
// second GraphRefresh when ATTR_REFRESH_GRAPH is switched on later, unless something changes in
// between.
int RefreshGraph(int panel, int control) {
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, "RefreshGraph", &st);
  if (!c) return st;
  c->graph->pending = false;
  Notify(UiChangeKind::GraphRefresh, panel, control);
  return 0;
}

namespace {
// Common path of both SetPlotAttribute overloads. The attribute must have plot scope, be writable
// and match the kind of value passed; each range is checked before the assignment, so a refused
// value leaves the plot as it was.
int PlotAttr(int panel, int control, int plot, int attribute, const AttrValue& v) {
  static const char* fn = "SetPlotAttribute";
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiPlot* p = PlotOf(*c, plot, fn, &st);
  if (!p) return st;
  const UiAttrInfo* info = UiFindAttribute(attribute);
  if (!info || !(info->scope & kAttrPlot)) return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of a plot");
  if (info->read_only) return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " is read only");
  if ((info->type == UiAttrType::Text) != v.is_text) return Fail(UIE_BAD_VALUE, fn, info->name);
  // Exact without rounding, because the numeric overload starts from an int and a double holds
  // every 32-bit integer.
  const int iv = static_cast<int>(v.num);
  auto bad = [&]() { return Fail(UIE_BAD_VALUE, fn, std::string(info->name) + " = " + std::to_string(iv)); };
  switch (attribute) {
    case ATTR_TRACE_COLOR: p->color = iv; break;
    case ATTR_PLOT_STYLE:
      if (iv < VAL_THIN_LINE || iv > VAL_FAT_STEP) return bad();
      p->plot_style = iv;
      break;
    case ATTR_TRACE_POINT_STYLE:
      if (iv < VAL_EMPTY_SQUARE || iv > VAL_NO_POINT) return bad();
      p->point_style = iv;
      break;
    case ATTR_LINE_STYLE:
      if (iv < VAL_SOLID || iv > VAL_DASH_DOT_DOT) return bad();
      p->line_style = iv;
      break;
    case ATTR_TRACE_VISIBLE:
      p->visible = iv != 0;
      // Hidden plots don't count in the fit, so showing or hiding one can change the range.
      // Cursors on the plot are not detached.
      Autoscale(*c->graph);
      break;
    case ATTR_PLOT_LG_TEXT: p->legend = v.text; break;
    case ATTR_POINT_FREQUENCY:
      if (iv < 1) return bad();
      p->point_frequency = iv;
      break;
    case ATTR_TRACE_THICKNESS:
      if (iv < 1 || iv > 20) return bad();
      p->thickness = iv;
      break;
    default: return Fail(UIE_BAD_ATTRIBUTE, fn, info->name);
  }
  Changed(panel, *c, UiChangeKind::GraphPlots, plot, attribute);
  return 0;
}
}  // namespace

int SetPlotAttribute(int panel, int control, int plot, int attribute, int value) {
  return PlotAttr(panel, control, plot, attribute, AttrValue{false, static_cast<double>(value), {}});
}
int SetPlotAttribute(int panel, int control, int plot, int attribute, const char* value) {
  // Stopped here, before the pointer is turned into the text of an AttrValue.
  if (!value) return Fail(UIE_NULL_POINTER, "SetPlotAttribute");
  return PlotAttr(panel, control, plot, attribute, AttrValue{true, 0.0, value});
}

// Reads the numeric attributes straight from the plot, without the attribute table that PlotAttr
// consults. The point count can be read here but has no case for setting; the legend text needs
// the string overload.
int GetPlotAttribute(int panel, int control, int plot, int attribute, int* value) {
  static const char* fn = "GetPlotAttribute";
  if (!value) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiPlot* p = PlotOf(*c, plot, fn, &st);
  if (!p) return st;
  switch (attribute) {
    case ATTR_TRACE_COLOR: *value = p->color; return 0;
    case ATTR_PLOT_STYLE: *value = p->plot_style; return 0;
    case ATTR_TRACE_POINT_STYLE: *value = p->point_style; return 0;
    case ATTR_LINE_STYLE: *value = p->line_style; return 0;
    case ATTR_TRACE_VISIBLE: *value = p->visible; return 0;
    case ATTR_PLOT_NUM_POINTS: *value = static_cast<int>(p->size()); return 0;
    case ATTR_POINT_FREQUENCY: *value = p->point_frequency; return 0;
    case ATTR_TRACE_THICKNESS: *value = p->thickness; return 0;
    default: return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of a plot");
  }
}

int GetPlotAttribute(int panel, int control, int plot, int attribute, std::string* value) {
  static const char* fn = "GetPlotAttribute";
  if (!value) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiPlot* p = PlotOf(*c, plot, fn, &st);
  if (!p) return st;
  if (attribute != ATTR_PLOT_LG_TEXT) return Fail(UIE_BAD_ATTRIBUTE, fn, "not a text attribute of a plot");
  *value = p->legend;
  return 0;
}

// In snap mode x and y are only the starting point of the search, so GetGraphCursor may then
// return a different position. In free form the cursor stays exactly where it is put and lets go
// of any plot.
int SetGraphCursor(int panel, int control, int cursor, double x, double y) {
  static const char* fn = "SetGraphCursor";
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiCursor* cur = CursorOf(*c, cursor, fn, &st);
  if (!cur) return st;
  // A NaN position would make every distance in SnapCursor NaN, and no point could ever be chosen.
  if (!std::isfinite(x) || !std::isfinite(y)) return Fail(UIE_BAD_VALUE, fn, "cursor position");
  cur->x = x;
  cur->y = y;
  if (cur->mode == VAL_SNAP_TO_POINT) {
    SnapCursor(*c->graph, *cur);
  } else {
    cur->plot = 0;
    cur->index = -1;
  }
  Changed(panel, *c, UiChangeKind::GraphCursor, cursor);
  return 0;
}

int GetGraphCursor(int panel, int control, int cursor, double* x, double* y) {
  static const char* fn = "GetGraphCursor";
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiCursor* cur = CursorOf(*c, cursor, fn, &st);
  if (!cur) return st;
  if (x) *x = cur->x;
  if (y) *y = cur->y;
  return 0;
}

// Puts the cursor on a given point of a plot, whatever its mode and whether or not the plot is
// visible. The coordinates are copied into the cursor. An empty plot has no valid index, so it is
// always refused.
int SetGraphCursorIndex(int panel, int control, int cursor, int plot, int index) {
  static const char* fn = "SetGraphCursorIndex";
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiCursor* cur = CursorOf(*c, cursor, fn, &st);
  if (!cur) return st;
  UiPlot* p = PlotOf(*c, plot, fn, &st);
  if (!p) return st;
  if (index < 0 || static_cast<size_t>(index) >= p->size())
    return Fail(UIE_INDEX_OUT_OF_RANGE, fn, "point " + std::to_string(index));
  cur->plot = plot;
  cur->index = index;
  cur->x = p->X(static_cast<size_t>(index));
  cur->y = p->Y(static_cast<size_t>(index));
  Changed(panel, *c, UiChangeKind::GraphCursor, cursor);
  return 0;
}

// Plot 0 with index -1 means the cursor is not tied to a point.
int GetGraphCursorIndex(int panel, int control, int cursor, int* plot, int* index) {
  static const char* fn = "GetGraphCursorIndex";
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiCursor* cur = CursorOf(*c, cursor, fn, &st);
  if (!cur) return st;
  if (plot) *plot = cur->plot;
  if (index) *index = cur->index;
  return 0;
}

int SetActiveGraphCursor(int panel, int control, int cursor) {
  static const char* fn = "SetActiveGraphCursor";
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  // Called only for its range check, so that the active cursor is one that exists at this moment.
  if (!CursorOf(*c, cursor, fn, &st)) return st;
  c->graph->active_cursor = cursor;
  Changed(panel, *c, UiChangeKind::GraphCursor, cursor);
  return 0;
}

int GetActiveGraphCursor(int panel, int control, int* cursor) {
  static const char* fn = "GetActiveGraphCursor";
  if (!cursor) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  // active_cursor holds a number even when the graph has no cursors, so the count has to be
  // checked before it is handed out.
  if (c->graph->num_cursors == 0) return Fail(UIE_BAD_CURSOR, fn, "the graph has no cursors");
  *cursor = c->graph->active_cursor;
  return 0;
}

int SetCursorAttribute(int panel, int control, int cursor, int attribute, int value) {
  static const char* fn = "SetCursorAttribute";
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiCursor* cur = CursorOf(*c, cursor, fn, &st);
  if (!cur) return st;
  auto bad = [&]() { return Fail(UIE_BAD_VALUE, fn, "attribute " + std::to_string(attribute) + " = " + std::to_string(value)); };
  switch (attribute) {
    case ATTR_CURSOR_MODE:
      if (value != VAL_FREE_FORM && value != VAL_SNAP_TO_POINT) return bad();
      cur->mode = value;
      // Switching to snap moves the cursor at once. Switching back to free form keeps its plot and
      // index until SetGraphCursor places it again.
      if (value == VAL_SNAP_TO_POINT) SnapCursor(*c->graph, *cur);
      break;
    case ATTR_CROSS_HAIR_STYLE:
      if (value < VAL_LONG_CROSS || value > VAL_SHORT_CROSS) return bad();
      cur->cross_hair = value;
      break;
    case ATTR_CURSOR_POINT_STYLE:
      if (value < VAL_EMPTY_SQUARE || value > VAL_NO_POINT) return bad();
      cur->point_style = value;
      break;
    case ATTR_CURSOR_COLOR: cur->color = value; break;
    case ATTR_CURSOR_ENABLED: cur->enabled = value != 0; break;
    default: return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of a cursor");
  }
  Changed(panel, *c, UiChangeKind::GraphCursor, cursor, attribute);
  return 0;
}

int GetCursorAttribute(int panel, int control, int cursor, int attribute, int* value) {
  static const char* fn = "GetCursorAttribute";
  if (!value) return Fail(UIE_NULL_POINTER, fn);
  int st = 0;
  UiControl* c = GraphCtrl(panel, control, fn, &st);
  if (!c) return st;
  UiCursor* cur = CursorOf(*c, cursor, fn, &st);
  if (!cur) return st;
  switch (attribute) {
    case ATTR_CURSOR_MODE: *value = cur->mode; return 0;
    case ATTR_CROSS_HAIR_STYLE: *value = cur->cross_hair; return 0;
    case ATTR_CURSOR_POINT_STYLE: *value = cur->point_style; return 0;
    case ATTR_CURSOR_COLOR: *value = cur->color; return 0;
    case ATTR_CURSOR_ENABLED: *value = cur->enabled; return 0;
    default: return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of a cursor");
  }
}

}  // namespace qv
