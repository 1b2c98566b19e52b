/*
 * Runs the 2D curve window: it draws the traces, keeps a range and cursor positions for each zoom
 * level, and follows two free cursors and one data-point cursor. manage_disp2d_panel opens the
 * window, repeats disp2d_pass until the user closes it or the program is done, and then closes it.
 * Each pass handles one user event and then lets disp2d_cursor_pass snap the cursors and write the
 * read-outs. Live cursor positions are in g_prog.cur2d and per-level ones in g_2d, so both must be
 * kept in step when the level changes. The key callbacks mostly leave flags in g_2d that the next
 * pass uses up.
 */
#include "scaler/program/trv_2d.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/limits.h"
#include "common/parmst.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_format.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

constexpr int kGraph = DIS2D_GRAPH;
constexpr int kAxesSciFormat = 0xFFF1;  // the time axis's scientific format code

// Handler of the menu bar's items, set by set_disp2d_menu. While it is null a menu choice does
// nothing but refresh the read-outs.
int (*g_menu)(int, int) = nullptr;
TrvDisp2dPanel g_child;
// An unset visible function counts as not visible, so refresh and hide are reached only for a
// child panel that was installed.
bool child_visible() { return g_child.visible && g_child.visible(); }

int pnl() { return g_2d.panel; }
void dim(int ctrl, int on) { SetCtrlAttribute(pnl(), ctrl, ATTR_DIMMED, on ? 1 : 0); }
int dimmed(int ctrl) {
  int v = 0;
  GetCtrlAttribute(pnl(), ctrl, ATTR_DIMMED, &v);
  return v;
}
int zl() { return std::clamp<int>(g_prog.zoomlevel, 0, kTrvZoomLevels - 1); }
TrvDispAttr& level_attr(int level) {
  return g_mem.disp2d_attr[std::clamp(level, 0, kTrvZoomLevels - 1)];
}
// Callers divide by this, so a zero, negative or non-finite increment becomes 1.
double step() {
  const double s = level_attr(zl()).x_incr;
  return s > 0 && std::isfinite(s) ? s : 1.0;
}
// The ends of the whole time axis, not of the zoomed view, which is in g_2d.x_min and g_2d.x_max.
double first_x() { return g_mem.axes.vstart; }
double last_x() { return g_mem.axes.vend; }
// cur2d holds x, y pairs: cursor 1 at 0 and 1, cursor 2 at 2 and 3, cursor 3 at 4 and 5. Cursors
// count from 1.
double* c2d(int cursor) { return &g_prog.cur2d[2 * (cursor - 1)]; }

// A manual range that is empty, reversed or NaN leaves that axis as it is; the other axis is still
// set.
void set_range(int xm, double x1, double x2, int ym, double y1, double y2) {
  if (xm == VAL_MANUAL && !(x1 < x2)) xm = VAL_NO_CHANGE;
  if (ym == VAL_MANUAL && !(y1 < y2)) ym = VAL_NO_CHANGE;
  SetAxisRange(pnl(), kGraph, xm, x1, x2, ym, y1, y2);
}

// The axis and the cursors' Y and delta read-outs share one format, so that a value reads the same
// in both places.
void show_y_format(double y1, double y2) {
  int f = 0, p = 0;
  y_axis_format(y1, y2, &f, &p);
  SetCtrlAttribute(pnl(), kGraph, ATTR_YFORMAT, f);
  SetCtrlAttribute(pnl(), kGraph, ATTR_YPRECISION, p);
  for (int c : {DIS2D_Y_1, DIS2D_Y_2, DIS2D_DY}) {
    SetCtrlAttribute(pnl(), c, ATTR_FORMAT, f);
    SetCtrlAttribute(pnl(), c, ATTR_PRECISION, p);
  }
}

// Few counts on the Y axis: one division per count; else the view chooses.
void y_divisions(double height) {
  // A height of 3.2 gives 3 divisions, and 0.4 rounds to 0 and is raised to 1.
  const long n = std::lround(height);
  SetCtrlAttribute(pnl(), kGraph, ATTR_YDIVISIONS,
                   height < 8 ? static_cast<int>(std::max(1L, n)) : VAL_AUTO);
}

// The module's range is tested first because the later tests use it as an index.
bool trace_drawable(const TrvTrace& t) {
  return t.module >= 0 && t.module < kTrvMods && trv_mod_active(t.module) &&
         g_mem.trv_buffer[static_cast<size_t>(t.module)] && t.data != nullptr;
}

// Keeps the number a control shows within what it can show.
int decimals(int p) { return std::clamp(p, 0, 15); }

// Leaves alone the plots that other panels or graphs hold. Clearing plot and valid makes the next
// drawing create the plot again.
void delete_own_plots() {
  for (auto& t : g_mem.traces) {
    if (t.plot > 0 && t.panel == pnl() && t.control == kGraph) {
      DeleteGraphPlot(pnl(), kGraph, t.plot, VAL_DELAYED_DRAW);
      t.plot = 0;
      t.valid = 0;
    }
  }
}

// The data-point X typed into control 15 (or stepped there).
void data_point_commit() {
  // The control shows scaled units. The value is limited to the visible range in those units and
  // divided by m wherever an axis position is needed.
  const double m = g_2d.xscale_multiplier;
  double v = 0;
  GetCtrlVal(pnl(), DIS2D_POINT_X, &v);
  v = limd(v, g_2d.x_min * m, g_2d.x_max * m);
  int plot = 0, index = -1;
  GetGraphCursorIndex(pnl(), kGraph, 3, &plot, &index);
  g_2d.dpx_val = 0;
  // The value changed through an arrow key: only the direction is handed on, and set_data_point
  // makes the step.
  if (g_2d.dpx_arrow_pressed != 0) {
    g_2d.arr_pressed = g_2d.dpx_arrow_pressed;
  } else if (g_par.meas_mode == 2) {
    // Events are not evenly spaced, so no index can be computed. The side of the cursor on which
    // the typed X lies gives the search direction, and dpx_val keeps the target for
    // set_data_point.
    double cx = 0, cy = 0;
    GetGraphCursor(pnl(), kGraph, 3, &cx, &cy);
    if (v > cx * m)
      g_2d.dpx_arrow_pressed = 1;
    else if (v < cx * m)
      g_2d.dpx_arrow_pressed = -1;
    g_2d.arr_pressed = g_2d.dpx_arrow_pressed;
    g_2d.dpx_val = v / m;
  } else if (plot > 0) {
    // Evenly spaced points: with the axis at 0 and a step of 0.5, a typed 1.3 gives 2.6 and so
    // index 3.
    const long k = std::lround((v / m - first_x()) / step());
    SetGraphCursorIndex(pnl(), kGraph, 3, plot,
                        static_cast<int>(std::clamp<long>(k, 0, g_par.points)));
  }
  // Makes the next pass rewrite the read-outs even if the cursor did not move.
  g_2d.first_pass = 1;
}

// Panel and control are compared too, since a trace can be drawn on another graph. A plot of 0 or
// less stands for no plot.
TrvTrace* trace_of_plot(int plot) {
  if (plot <= 0) return nullptr;
  for (auto& t : g_mem.traces)
    if (t.active && t.plot == plot && t.panel == pnl() && t.control == kGraph) return &t;
  return nullptr;
}

// The count at a point of a trace's plot (0 outside it).
double count_at(const TrvTrace& t, int index) {
  if (index < 0) return 0;
  // In mode 2 the index counts plotted events, so it is checked against the plot arrays and not
  // against the curve's length.
  if (g_par.meas_mode == 2) {
    if (static_cast<uint32_t>(index) >= t.plot_points ||
        static_cast<size_t>(index) >= t.plot_y.size())
      return 0;
    return t.plot_y[static_cast<size_t>(index)];
  }
  // points itself is a valid index here, as long as it stays within the block.
  if (!t.data || index > g_par.points || index >= g_par.block_length) return 0;
  return t.data[index];
}

}  // namespace

// ---- rules ----

int trv_get_precision(double x) {
  // Gives the number of decimals needed to show x: 0.2 gives 1 and 0.025 gives 3, because the 5
  // after the first non-zero decimal counts as well. Values that are not finite give 0.
  double a = std::fabs(x);
  if (!std::isfinite(a)) return 0;
  double ip = std::trunc(a);
  double fr = a - ip;
  if (fr >= 0.99) {
    a = round_dwn(a);
    ip = std::trunc(a);
    fr = a - ip;
  }
  if (fr <= 0) return 0;
  // A whole part with a fraction this close to an integer is taken as whole: 1.005 gives 0.
  if (ip != 0 && (fr < 0.01 || fr > 0.99)) return 0;
  // The first non-zero decimal, one more when the decimal after it is not 0.
  const double tol = 1e-7;
  double v = fr;
  for (int p = 1; p <= 16; ++p) {
    v *= 10;
    // The tolerance lets a digit that multiplication left just below a whole number, such as
    // 0.99999999, still count as 1.
    const double d = std::floor(v + tol);
    if (d >= 1) {
      const double rest = (v - d) * 10;
      const bool more = rest > tol * 10 && std::floor(rest + tol * 10) >= 1;
      return std::min(16, more ? p + 1 : p);
    }
    v -= d;
  }
  return 16;
}

void y_axis_format(double y1, double y2, int* format, int* prec) {
  *format = VAL_FLOATING_PT_FORMAT;
  *prec = 0;
  // Up to 100000 plain numbers without decimals are used. Written with a negation so that a NaN
  // limit also ends here.
  if (!(y2 > 100000)) return;
  const double d = y2 - y1 - 1;
  const double p = d > 0 ? std::trunc(11 - std::log10(d)) : 16;
  const double q = y1 + 1 > 0 ? std::trunc(std::log10(y1 + 1)) : 0;
  // For 0 to 200000, p is 5 and q is 0, so the format is scientific with 2 decimals. For 150000 to
  // 150100, p is 9 and q is 5, so m is 5 and the plain format stays.
  const int m = static_cast<int>(std::max(2.0, std::min(p, q)));
  if (m > 4) return;
  *format = VAL_SCIENTIFIC_FORMAT;
  *prec = m;
}

// One division per point step, at most 10 and at least 1: from 0.2 to 0.5 with a step of 0.1 from
// 0 gives 5 - 2 = 3. An unusable step gives 10.
int zoom_x_divisions(double x1, double x2, double s, double f, double last, double right) {
  if (!(s > 0) || !std::isfinite(s)) return 10;
  const double a = std::round((x2 - f) / s), b = std::round((x1 - f) / s);
  if (!std::isfinite(a) || !std::isfinite(b)) return 10;
  const double n = a - b;
  if (n >= 10) return 10;
  int d = static_cast<int>(n);
  // Very short axes are drawn one point wider than their last point (see init_disp2d_panel), and
  // that extra width needs its own division.
  if (last < 2e-8 && right > last) ++d;
  return std::max(1, d);
}

// Picks the time axis's number format for a zoomed range. Starts at 10000 and above, or between 0
// and 0.0001, go to scientific with 2 decimals.
void zoom_x_format(double x1, double x2, int precision, int graph_prec, int divisions, double m,
                   int* format, int* prec) {
  if (x1 >= 10000 || (x1 > 0 && x1 < 0.0001)) {
    *format = VAL_SCIENTIFIC_FORMAT;
    *prec = 2;
    return;
  }
  *format = VAL_FLOATING_PT_FORMAT;
  if (precision == 0) {
    *prec = 0;
    return;
  }
  // Decimals only grow from what the graph has now, until two units of the last decimal fit in the
  // fraction of a division. From 0 to 0.5 in 10 divisions the fraction is 0.05, so starting at 0
  // the result is 2.
  int p = std::max(0, graph_prec);
  const double d = (x2 - x1) / (divisions > 0 ? divisions : 10) * m;
  double r = d - std::trunc(d);
  // A division that is a whole number has no fraction to resolve; 1.0 then asks for a single
  // decimal.
  if (!(r >= 0.00001)) r = 1.0;
  while (2 * std::pow(10.0, -p) > r && p <= precision) ++p;
  *prec = decimals(p);
}

// ---- window ----

void read_2d_ranges() {
  // Refreshes the visible range cached in g_2d. Cursor limits and zoom corners use that cache, so
  // call this after a change to the axes.
  if (pnl() <= 0) return;
  GetAxisRange(pnl(), kGraph, &g_2d.x_mode, &g_2d.x_min, &g_2d.x_max, &g_2d.y_mode, &g_2d.y_min,
               &g_2d.y_max);
}

// Copies a level's record into the display parameters and the axis data, then applies them to the
// graph if the panel exists. The parameters must be written first, since the drawing helpers read
// them.
void set_display_attributes(TrvDispAttr* r) {
  _ParamSet* d = g_par.disp_params;
  set_parameter(d, DI_MAXCNT, par_uint(r->ymax));
  set_parameter(d, DI_LBLINE, par_uint(r->ymin_log));
  set_parameter(d, DI_BLINE, par_uint(r->ymin_lin));
  set_parameter(d, DI_SCALE, par_int(r->yscale));
  set_parameter(d, DI_TRSTYL, par_int(r->plot_style));
  set_parameter(d, DI_PSTYLE, par_int(r->point_style));
  set_parameter(d, DI_PFREQ, par_int(r->point_freq));
  g_mem.axes.vpoints = r->points;
  g_mem.axes.vstart = r->init_x;
  if (pnl() <= 0) return;
  set_2dgraph_attributes(1, pnl());
  set_x_axis(pnl(), kGraph);
  read_2d_ranges();
  SetCtrlAttribute(pnl(), kGraph, ATTR_XPRECISION,
                   decimals(g_2d.xprecision[static_cast<size_t>(zl())]));
  // Format and decimals are kept per level, so zooming out brings back what that level showed.
  SetCtrlAttribute(pnl(), kGraph, ATTR_XFORMAT, g_2d.x_format[static_cast<size_t>(zl())]);
}

void set_y_increment() {
  read_2d_ranges();
  const double d = g_2d.y_max - g_2d.y_min;
  // The arrow step of the Y controls is about a hundredth of the range, as a power of ten and
  // never below 1: a range of 5000 gives 100, and 50 gives 1.
  double e = d > 0 && std::isfinite(d) ? std::ceil(std::log10(d)) - 2 : 0;
  e = std::max(0.0, e);
  const double incr = std::pow(10.0, e);
  SetCtrlAttribute(pnl(), DIS2D_Y_1, ATTR_INCR_VALUE, incr);
  SetCtrlAttribute(pnl(), DIS2D_Y_2, ATTR_INCR_VALUE, incr);
}

void update_y_axis() {
  if (pnl() <= 0) return;
  const int log = disp_int(DI_SCALE);
  SetCtrlAttribute(pnl(), kGraph, ATTR_YMAP_MODE, log ? VAL_LOG : VAL_LINEAR);
  // Linear and logarithmic views keep separate lower limits. The cast to unsigned keeps limits
  // above 2147483647 from turning negative.
  double lo = static_cast<unsigned>(disp_int(log ? DI_LBLINE : DI_BLINE));
  const double hi = static_cast<unsigned>(disp_int(DI_MAXCNT));
  // A logarithmic axis cannot start at 0.
  if (log && lo < 1) lo = 1;
  // A maximum at or below the lower limit becomes lo + 1, so that the range is never empty.
  set_range(VAL_NO_CHANGE, 0, 0, VAL_MANUAL, lo, hi > lo ? hi : lo + 1);
}

// Sets up units, ranges and cursors for a freshly opened window. The scale and the level 0 formats
// must be known before set_display_attributes, which applies them.
void init_disp2d_panel(int panel) {
  const int m = g_mods.mod_no;
  if (m >= 0 && m < kTrvMods) {
    SetPanelTitle(panel, g_mods.module_name[m]);
    SetCtrlAttribute(panel, kGraph, ATTR_LABEL_TEXT, g_mods.module_name[m]);
  }
  const TrvAxes& a = g_mem.axes;
  // The displayed value is the axis value times 10 to the negated exponent: eng_units of -6 gives
  // a multiplier of 1000000, so 0.000002 reads as 2.
  const int e = a.eng_units ? -a.eng_units : 0;
  g_2d.x_eng_units = e;
  g_2d.xscale_multiplier = std::pow(10.0, e);
  g_2d.precision = trv_get_precision(g_2d.xscale_multiplier * g_mem.disp2d_attr[0].x_incr);
  // The time axis's decimals, at most one more than a point step needs.
  g_2d.xprecision[0] = g_2d.precision ? std::min<int>(a.precision, g_2d.precision + 1) : 0;
  g_2d.x_format[0] = a.format == kAxesSciFormat ? VAL_SCIENTIFIC_FORMAT : VAL_FLOATING_PT_FORMAT;
  set_display_attributes(&level_attr(zl()));
  GetCtrlAttribute(panel, kGraph, ATTR_XENG_UNITS, &g_2d.x_eng_units);
  const double first = a.vstart, last = a.vend;
  // Very short axes get one more point width on the right, so the last point is not at the edge.
  // zoom_x_divisions tests the same limit, so change both together.
  if (last < 2e-8) {
    const double width = a.vpoints > 0 ? (last - first) / a.vpoints : 0;
    SetAxisRange(panel, kGraph, VAL_AUTOSCALE, 0, 0, VAL_NO_CHANGE, 0, 0);
    set_range(VAL_MANUAL, first, last + width, VAL_NO_CHANGE, 0, 0);
  } else {
    set_range(VAL_MANUAL, first, last, VAL_NO_CHANGE, 0, 0);
  }
  read_2d_ranges();
  set_cursor_attributes(panel, 1);
  set_cursor_attributes(panel, 2);
  read_2d_ranges();
  // Starting places as fractions of the visible range, used only for a coordinate outside it (or
  // NaN): on an X range of 0 to 10, cursor 1 goes to 2.5 and cursor 2 to 7.5.
  const double fr[6] = {0.25, 0.2, 0.75, 0.8, 0.5, 0.5};
  for (int i = 0; i < 6; ++i) {
    const bool isx = i % 2 == 0;
    const double lo = isx ? g_2d.x_min : g_2d.y_min, hi = isx ? g_2d.x_max : g_2d.y_max;
    double& c = g_prog.cur2d[i];
    if (!(c >= lo && c <= hi)) c = lo + fr[i] * (hi - lo);
  }
  SetGraphCursor(panel, kGraph, 1, g_prog.cur2d[0], g_prog.cur2d[1]);
  SetGraphCursor(panel, kGraph, 2, g_prog.cur2d[2], g_prog.cur2d[3]);
  // Cursors 1 and 2 move freely and are snapped to the point grid by set_cursor_value. Cursor 3 is
  // tied to plotted points, which gives set_data_point a plot and an index.
  SetCursorAttribute(panel, kGraph, 1, ATTR_CURSOR_MODE, VAL_FREE_FORM);
  SetCursorAttribute(panel, kGraph, 2, ATTR_CURSOR_MODE, VAL_FREE_FORM);
  SetCursorAttribute(panel, kGraph, 3, ATTR_CURSOR_MODE, VAL_SNAP_TO_POINT);
  SetCursorAttribute(panel, kGraph, 3, ATTR_CURSOR_COLOR, VAL_WHITE);
  // Without measured data cursor 3 has nothing to stand on, so it is hidden and its controls are
  // dimmed.
  if (g_prog.measure_data_available) {
    dim(DIS2D_POINT_X, 0);
    dim(DIS2D_POINT_Y, 0);
    SetCursorAttribute(panel, kGraph, 3, ATTR_CROSS_HAIR_STYLE, VAL_SHORT_CROSS);
    SetGraphCursor(panel, kGraph, 3, g_prog.cur2d[4], g_prog.cur2d[5]);
  } else {
    dim(DIS2D_POINT_X, 1);
    dim(DIS2D_POINT_Y, 1);
    SetCursorAttribute(panel, kGraph, 3, ATTR_CROSS_HAIR_STYLE, VAL_NO_CROSS);
    SetCursorAttribute(panel, kGraph, 3, ATTR_CURSOR_POINT_STYLE, VAL_NO_POINT);
  }
  // A child panel whose refresh returns 0 is hidden.
  if (child_visible() && g_child.refresh() == 0) g_child.hide();
}

// Applies the current level's range and draws those traces whose valid flag is clear. Call
// invalidate_traces first to have all of them redrawn.
void display_2d_traces() {
  if (pnl() <= 0) return;
  const int p = pnl();
  int old_cursor = 0;
  GetMouseCursor(&old_cursor);
  SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
  // Refreshing stays off while ranges and plots change, so that the graph is painted once at the
  // end.
  SetCtrlAttribute(p, kGraph, ATTR_REFRESH_GRAPH, 0);
  read_2d_ranges();
  const size_t z = static_cast<size_t>(zl());
  // On a zoomed level a stored corner that lies outside the present axis range falls back to that
  // range's edge. Level 0 has no stored zoom and takes the range as it is.
  if (z > 0) {
    auto low = [](double& e, double lo, double hi) {
      if (e < lo || e >= hi) e = lo;
    };
    auto high = [](double& e, double lo, double hi) {
      if (e < lo || e >= hi) e = hi;
    };
    low(g_2d.tab1x[z], g_2d.x_min, g_2d.x_max);
    low(g_2d.tab1y[z], g_2d.y_min, g_2d.y_max);
    high(g_2d.tab2x[z], g_2d.x_min, g_2d.x_max);
    high(g_2d.tab2y[z], g_2d.y_min, g_2d.y_max);
  } else {
    g_2d.tab1x[0] = g_2d.x_min;
    g_2d.tab1y[0] = g_2d.y_min;
    g_2d.tab2x[0] = g_2d.x_max;
    g_2d.tab2y[0] = g_2d.y_max;
  }
  for (auto* c : {&g_2d.cur1, &g_2d.cur2}) {
    (*c)[2 * z] = limd((*c)[2 * z], g_2d.x_min, g_2d.x_max);
    (*c)[2 * z + 1] = limd((*c)[2 * z + 1], g_2d.y_min, g_2d.y_max);
  }
  set_range(VAL_MANUAL, g_2d.tab1x[z], g_2d.tab2x[z], VAL_MANUAL, g_2d.tab1y[z], g_2d.tab2y[z]);
  if (z > 0)
    SetCtrlAttribute(p, kGraph, ATTR_XDIVISIONS,
                     zoom_x_divisions(g_2d.tab1x[z], std::min(g_2d.tab2x[z], last_x()), step(),
                                      first_x(), last_x(), g_2d.tab2x[z]));
  show_y_format(g_2d.tab1y[z], g_2d.tab2y[z]);
  if (g_prog.measure_data_available) {
    SetGraphCursor(p, kGraph, 1, g_2d.cur1[2 * z], g_2d.cur1[2 * z + 1]);
    SetGraphCursor(p, kGraph, 2, g_2d.cur2[2 * z], g_2d.cur2[2 * z + 1]);
    for (auto& t : g_mem.traces) {
      const bool usable = t.active && trace_drawable(t);
      // A trace that was switched off or lost its data gives up its plot, so that no old curve
      // stays on the graph.
      if (!usable) {
        if (t.plot > 0) DeleteGraphPlot(t.panel, t.control, t.plot, VAL_DELAYED_DRAW);
        t.plot = 0;
        t.valid = 0;
        continue;
      }
      if (t.valid) continue;
      if (t.plot > 0) DeleteGraphPlot(t.panel, t.control, t.plot, VAL_DELAYED_DRAW);
      t.plot = 0;
      // If the events cannot be prepared, valid stays 0 and the next call tries again.
      if (g_par.meas_mode == 2 && t.events > 0 && prepare_event_data(&t) < 0) continue;
      display_2D_trace(&t, p, kGraph);
      t.valid = 1;
    }
    // Placed after the traces are drawn, because cursor 3 snaps to plotted points.
    SetGraphCursor(p, kGraph, 3, g_prog.cur2d[4], g_prog.cur2d[5]);
  }
  SetCtrlAttribute(p, kGraph, ATTR_REFRESH_GRAPH, 1);
  SetMouseCursor(old_cursor);
}

void display_traces(int which) {
  if (which == 0)
    display_all_traces();
  else if (which == 1)
    display_2d_traces();
}

// Makes the area between cursors 1 and 2 the next zoom level. The old level's range and cursors
// are saved before zoomlevel changes, since zoom_out returns to them.
void zoom_in() {
  const int p = pnl();
  int old_cursor = 0;
  GetMouseCursor(&old_cursor);
  double x1 = g_prog.cur2d[0], y1 = g_prog.cur2d[1], x2 = g_prog.cur2d[2], y2 = g_prog.cur2d[3];
  // An active delta of zero would give an empty range, so the user is told and the level stays.
  if ((g_2d.dx_active == 1 && x1 == x2) || (g_2d.dy_active == 1 && y1 == y2)) {
    MessagePopup("", "Deltas must be non-zero...");
  } else if (zl() < kTrvZoomLevels - 1) {
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    ProcessDrawEvents();
    read_2d_ranges();
    update_display_attributes(&level_attr(zl()));
    size_t z = static_cast<size_t>(zl());
    if (z == 0) {
      g_2d.tab1x[0] = g_2d.x_min;
      g_2d.tab1y[0] = g_2d.y_min;
      g_2d.tab2x[0] = g_2d.x_max;
      g_2d.tab2y[0] = g_2d.y_max;
    }
    // Only the active directions are narrowed. The cursors may stand in either order, so the
    // limits are sorted; an inactive X keeps the visible range, but not beyond the last point.
    if (g_2d.dx_active) {
      if (x1 > x2) std::swap(x1, x2);
    } else {
      x1 = g_2d.x_min;
      x2 = std::min(g_2d.x_max, last_x());
    }
    if (g_2d.dy_active) {
      if (y1 > y2) std::swap(y1, y2);
    } else {
      y1 = g_2d.y_min;
      y2 = g_2d.y_max;
    }
    // Written under the old level's index, so this must come before the level goes up.
    g_2d.cur1[2 * z] = x1;
    g_2d.cur1[2 * z + 1] = y1;
    g_2d.cur2[2 * z] = x2;
    g_2d.cur2[2 * z + 1] = y2;
    dim(DIS2D_ZOOM_OUT, 0);
    dim(DIS2D_FULL, 0);
    ++g_prog.zoomlevel;
    z = static_cast<size_t>(zl());
    if (z == kTrvZoomLevels - 1) dim(DIS2D_ZOOM_IN, 1);
    g_2d.tab1x[z] = x1;
    g_2d.tab1y[z] = y1;
    // A zoom that reaches the last point keeps the wider right edge that very short axes have.
    g_2d.tab2x[z] = x2 == last_x() ? g_2d.x_max : x2;
    g_2d.tab2y[z] = y2;
    update_display_attributes(&level_attr(static_cast<int>(z)));
    // The new cursors stand at a quarter and three quarters of X. Their Y values are rounded
    // outwards to whole counts: from 0 to 7 they get 1 and 6.
    g_2d.cur1[2 * z] = x1 + 0.25 * (x2 - x1);
    g_2d.cur1[2 * z + 1] = std::floor(y1 + 0.2 * (y2 - y1));
    g_2d.cur2[2 * z] = x1 + 0.75 * (x2 - x1);
    g_2d.cur2[2 * z + 1] = std::ceil(y1 + 0.8 * (y2 - y1));
    y_divisions(y2 - y1);
    const double s = step();
    SetCtrlAttribute(p, kGraph, ATTR_XDIVISIONS,
                     zoom_x_divisions(x1, x2, s, level_attr(static_cast<int>(z)).init_x, last_x(),
                                      g_2d.tab2x[z]));
    // The range is set before the format is chosen, because zoom_x_format starts from the decimals
    // and divisions the graph reports for it.
    set_range(VAL_MANUAL, x1, x2, VAL_MANUAL, y1, y2);
    show_y_format(y1, y2);
    int gp = 0, dv = 0, f = 0, pr = 0;
    GetCtrlAttribute(p, kGraph, ATTR_XPRECISION, &gp);
    GetCtrlAttribute(p, kGraph, ATTR_XDIVISIONS, &dv);
    zoom_x_format(x1, x2, g_2d.precision, gp, dv, g_2d.xscale_multiplier, &f, &pr);
    SetCtrlAttribute(p, kGraph, ATTR_XFORMAT, f);
    SetCtrlAttribute(p, kGraph, ATTR_XPRECISION, pr);
    g_2d.x_format[z] = f;
    g_2d.xprecision[z] = pr;
    if (last_x() < 2e-8) SetAxisRange(p, kGraph, VAL_AUTOSCALE, 0, 0, VAL_NO_CHANGE, 0, 0);
    // Set once more with the stored right edge, which can lie beyond x2.
    set_range(VAL_MANUAL, x1, g_2d.tab2x[z], VAL_MANUAL, y1, y2);
    set_y_increment();
    g_prog.cur2d[0] = g_2d.cur1[2 * z];
    g_prog.cur2d[1] = g_2d.cur1[2 * z + 1];
    g_prog.cur2d[2] = g_2d.cur2[2 * z];
    g_prog.cur2d[3] = g_2d.cur2[2 * z + 1];
    SetGraphCursor(p, kGraph, 1, g_prog.cur2d[0], g_prog.cur2d[1]);
    SetGraphCursor(p, kGraph, 2, g_prog.cur2d[2], g_prog.cur2d[3]);
    g_2d.change = 1;
    g_2d.first_pass = 1;  // the read-outs follow the new positions
  }
  g_2d.zoomed = 1;
  SetActiveCtrl(p, kGraph);
  ProcessDrawEvents();
  SetMouseCursor(old_cursor);
}

// Returns one level, or to the whole range for DIS2D_FULL. The attributes of the level being left
// are saved first, while zl() still names it.
void zoom_out(int control) {
  const int p = pnl();
  int old_cursor = 0;
  GetMouseCursor(&old_cursor);
  SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
  ProcessDrawEvents();
  update_display_attributes(&level_attr(zl()));
  dim(DIS2D_ZOOM_IN, 0);
  if (control == DIS2D_FULL)
    g_prog.zoomlevel = 0;
  else if (g_prog.zoomlevel > 0)
    --g_prog.zoomlevel;
  const size_t z = static_cast<size_t>(zl());
  if (z == 0) {
    dim(DIS2D_ZOOM_OUT, 1);
    dim(DIS2D_FULL, 1);
  }
  set_display_attributes(&level_attr(static_cast<int>(z)));
  // The traces still count as drawn, so without this display_2d_traces would skip them.
  invalidate_traces();
  y_divisions(g_2d.tab2y[z] - g_2d.tab1y[z]);
  if (z == 0) {
    const int n = g_mem.axes.vpoints;
    // n points have n - 1 gaps: 5 points give 4 divisions, and more than 10 points give 10.
    SetCtrlAttribute(p, kGraph, ATTR_XDIVISIONS, n > 10 ? 10 : std::max(1, n - 1));
  }
  display_2d_traces();
  set_y_increment();
  // Taken after display_2d_traces, which has limited the saved cursors to the restored range.
  g_prog.cur2d[0] = g_2d.cur1[2 * z];
  g_prog.cur2d[1] = g_2d.cur1[2 * z + 1];
  g_prog.cur2d[2] = g_2d.cur2[2 * z];
  g_prog.cur2d[3] = g_2d.cur2[2 * z + 1];
  g_2d.change = 1;
  g_2d.first_pass = 1;
  // Any non-zero value makes set_data_point place cursor 3 again on the next pass.
  g_2d.zoomed = 2;
  SetActiveCtrl(p, kGraph);
  ProcessDrawEvents();
  SetMouseCursor(old_cursor);
}

// ---- cursors ----

void set_cursor_attributes(int panel, int n) {
  // Anything other than 2 is treated as cursor 1.
  if (n != 2) n = 1;
  const bool one = n == 1;
  const int sw = one ? DIS2D_CURSOR_1 : DIS2D_CURSOR_2, xc = one ? DIS2D_X_1 : DIS2D_X_2,
            yc = one ? DIS2D_Y_1 : DIS2D_Y_2, col = one ? DIS2D_COLOUR_1 : DIS2D_COLOUR_2,
            sty = one ? DIS2D_STYLE_1 : DIS2D_STYLE_2,
            other_sty = one ? DIS2D_STYLE_2 : DIS2D_STYLE_1;
  // Brings a cursor's controls, its look on the graph and the delta and zoom buttons in line with
  // the display parameters. Style 1 is a vertical line, 2 a horizontal line and the rest a cross.
  const int on = disp_int(one ? DI_2DC1 : DI_2DC2);
  const int other_on = disp_int(one ? DI_2DC2 : DI_2DC1);
  int other_style = 0;
  GetCtrlVal(panel, other_sty, &other_style);
  SetCtrlVal(panel, sw, on);
  auto d = [&](int c, int v) { SetCtrlAttribute(panel, c, ATTR_DIMMED, v ? 1 : 0); };
  // One point step in displayed units, so an arrow click in an X control moves by exactly one
  // point.
  const double sm = step() * g_2d.xscale_multiplier;
  if (on) {
    d(col, 0);
    d(sty, 0);
    d(xc, 0);
    SetCtrlAttribute(panel, xc, ATTR_PRECISION, decimals(g_2d.precision));
    SetCtrlAttribute(panel, xc, ATTR_INCR_VALUE, sm);
    d(yc, 0);
    const int c = disp_int(one ? DI_2DC1C : DI_2DC2C);
    const int rgb = DOSColorToRGB(c);
    SetCtrlVal(panel, col, c);
    SetCtrlAttribute(panel, col, ATTR_TEXT_COLOR, rgb);
    SetCtrlAttribute(panel, col, ATTR_TEXT_BGCOLOR, rgb);
    SetCtrlAttribute(panel, sw, ATTR_ON_COLOR, rgb);
    SetCursorAttribute(panel, kGraph, n, ATTR_CURSOR_COLOR, rgb);
    const int st = disp_int(one ? DI_2DC1S : DI_2DC2S);
    SetCtrlVal(panel, sty, st);
    SetCursorAttribute(panel, kGraph, n, ATTR_CROSS_HAIR_STYLE,
                       st == 1   ? VAL_VERTICAL_LINE
                       : st == 2 ? VAL_HORIZONTAL_LINE
                                 : VAL_LONG_CROSS);
    // A vertical line has no Y, so its Y control and the Y delta are dimmed. The X delta needs the
    // other cursor to be on and to have an X, as a cross or a vertical line.
    if (st == 1) {
      SetCursorAttribute(panel, kGraph, n, ATTR_CURSOR_POINT_STYLE, VAL_NO_POINT);
      d(xc, 0);
      d(yc, 1);
      d(DIS2D_DY, 1);
      d(DIS2D_DX, !(other_on && (other_style == 0 || other_style == 1)));
    } else if (st == 2) {
      SetCursorAttribute(panel, kGraph, n, ATTR_CURSOR_POINT_STYLE, VAL_NO_POINT);
      d(xc, 1);
      d(yc, 0);
      d(DIS2D_DX, 1);
      d(DIS2D_DY, !(other_on && (other_style == 0 || other_style == 2)));
    } else {
      SetCursorAttribute(panel, kGraph, n, ATTR_CURSOR_POINT_STYLE, VAL_SMALL_SOLID_SQUARE);
      d(yc, 0);
      d(xc, 0);
      // A cross supplies both coordinates, so the other cursor decides: with a vertical line
      // there, the X delta stays live and the Y delta is dimmed.
      if (other_on) {
        d(DIS2D_DX, other_style == 2);
        d(DIS2D_DY, other_style == 1);
      } else {
        d(DIS2D_DX, 1);
        d(DIS2D_DY, 1);
      }
    }
    SetCtrlAttribute(panel, DIS2D_DX, ATTR_PRECISION, decimals(g_2d.precision));
    SetCtrlAttribute(panel, DIS2D_POINT_X, ATTR_PRECISION, decimals(g_2d.precision));
    SetCtrlAttribute(panel, DIS2D_POINT_X, ATTR_INCR_VALUE, sm);
  } else {
    // A delta needs both cursors, so switching one off dims both deltas.
    for (int c : {col, sty, xc, yc, static_cast<int>(DIS2D_DX), static_cast<int>(DIS2D_DY)})
      d(c, 1);
    SetCursorAttribute(panel, kGraph, n, ATTR_CURSOR_POINT_STYLE, VAL_NO_POINT);
    SetCursorAttribute(panel, kGraph, n, ATTR_CROSS_HAIR_STYLE, VAL_NO_CROSS);
  }
  // The dimmed state just set is read back as the source of dx_active and dy_active, which zoom_in
  // and set_deltas rely on. Changing the dimming rules above therefore changes what a zoom
  // narrows.
  int dx_dim = 0, dy_dim = 0;
  GetCtrlAttribute(panel, DIS2D_DX, ATTR_DIMMED, &dx_dim);
  GetCtrlAttribute(panel, DIS2D_DY, ATTR_DIMMED, &dy_dim);
  if (dx_dim && g_2d.dx_active) g_2d.not_warned = 1;
  g_2d.dx_active = dx_dim ? 0 : 1;
  g_2d.dy_active = dy_dim ? 0 : 1;
  g_2d.zoom_possible = g_2d.dx_active || g_2d.dy_active;
  if (g_2d.zoom_possible) {
    // Zooming in needs measured data and a free level; zooming out needs a level above 0.
    d(DIS2D_ZOOM_IN, !(g_prog.measure_data_available && g_prog.zoomlevel < kTrvZoomLevels - 1));
    d(DIS2D_ZOOM_OUT, g_prog.zoomlevel <= 0);
    d(DIS2D_FULL, g_prog.zoomlevel <= 0);
  } else {
    d(DIS2D_ZOOM_IN, 1);
    d(DIS2D_ZOOM_OUT, 1);
    d(DIS2D_FULL, 1);
  }
}

// Snaps cursor 1 or 2 to the grid and updates its read-outs when it moved or when force is set.
// Other numbers are ignored.
void set_cursor_value(int n, int force) {
  if (n != 1 && n != 2) return;
  const int p = pnl();
  read_2d_ranges();
  int style = 0;
  GetCursorAttribute(p, kGraph, n, ATTR_CROSS_HAIR_STYLE, &style);
  double x = 0, y = 0;
  GetGraphCursor(p, kGraph, n, &x, &y);
  double* c = c2d(n);
  const double X0 = c[0], Y0 = c[1];
  const double s = step(), f = first_x();
  double X = 0;
  // After an arrow key the cursor goes exactly one point from its stored place, and the graph's
  // own movement gives only the direction: from 0.3 with a step of 0.1 it goes to 0.4 or 0.2.
  if (g_2d.arrow_pressed == n) {
    const double k = std::round((X0 - f) / s);
    X = f + s * (x >= X0 ? k + 1 : k - 1);
  } else {
    X = f + s * std::round((x - f) / s);
  }
  if (X > g_2d.x_max) X = g_2d.x_max;
  if (X > last_x()) X = last_x();
  if (X < g_2d.x_min) X = g_2d.x_min;
  double Y = Y0;
  // Y goes to a whole count in the direction of the movement: from 10, a drag to 12.3 gives 13 and
  // one to 7.6 gives 7. Arrow keys leave Y alone.
  if (g_2d.arrow_pressed == 0) Y = y >= Y0 ? std::ceil(y) : std::floor(y);
  Y = limd(Y, g_2d.y_min, g_2d.y_max);
  // Nothing moved, for instance at the edge of the range; the arrow flag is still cleared so that
  // it does not act on a later drag.
  if (X == X0 && Y == Y0 && !force) {
    if (g_2d.arrow_pressed == n) g_2d.arrow_pressed = 0;
    return;
  }
  g_2d.change = 1;
  g_2d.arrow_pressed = 0;
  c[0] = X;
  c[1] = Y;
  // Putting the cursor on the snapped place lets the next pass see no movement.
  SetGraphCursor(p, kGraph, n, X, Y);
  const int xc = n == 1 ? DIS2D_X_1 : DIS2D_X_2, yc = n == 1 ? DIS2D_Y_1 : DIS2D_Y_2;
  // Only coordinates that the cross hair shows are written; the other control is dimmed.
  if (style == VAL_LONG_CROSS || style == VAL_VERTICAL_LINE)
    SetCtrlVal(p, xc, X * g_2d.xscale_multiplier);
  if (style == VAL_LONG_CROSS || style == VAL_HORIZONTAL_LINE) SetCtrlVal(p, yc, Y);
}

// Cursor 2 minus cursor 1, so a delta is negative when cursor 1 lies further right or higher. Runs
// only after something set g_2d.change.
void set_deltas() {
  if (!g_2d.change) return;
  if (g_2d.dx_active)
    SetCtrlVal(pnl(), DIS2D_DX, (g_prog.cur2d[2] - g_prog.cur2d[0]) * g_2d.xscale_multiplier);
  if (g_2d.dy_active) SetCtrlVal(pnl(), DIS2D_DY, g_prog.cur2d[3] - g_prog.cur2d[1]);
  g_2d.change = 0;
}

// Finds the plotted point under cursor 3, applies pending steps or a typed X, and shows the
// point's time and count.
void set_data_point(int force) {
  if (!g_prog.measure_data_available || pnl() <= 0) return;
  const int p = pnl();
  const double s = step(), f = first_x();
  double* c3 = c2d(3);
  double x = 0, y = 0;
  GetGraphCursor(p, kGraph, 3, &x, &y);
  // A move of less than half a step at the same Y is no move, unless a refresh is forced or the
  // zoom changed.
  if (std::fabs(x - c3[0]) < s / 2 && y == c3[1] && !force && !g_2d.zoomed) return;
  c3[0] = x;
  c3[1] = y;
  int plot = 0, index = -1;
  GetGraphCursorIndex(p, kGraph, 3, &plot, &index);
  auto reread = [&] {
    GetGraphCursor(p, kGraph, 3, &c3[0], &c3[1]);
    GetGraphCursorIndex(p, kGraph, 3, &plot, &index);
  };
  if (g_2d.zoomed || force) {
    // After a zoom the cursor may be on no plot. Setting it to the top of the view makes it snap
    // again; the loop below tries the bottom if that finds nothing.
    if (plot <= 0 || index < 0) {
      SetGraphCursor(p, kGraph, 3, c3[0], g_2d.y_max);
      reread();
    }
    g_2d.zoomed = 0;
  }
  double value = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (plot > 0 && index >= 0) {
      TrvTrace* t = trace_of_plot(plot);
      if (!t) break;
      // Adds all arrow steps counted since the last pass, so two presses of the up key move two
      // points.
      index = std::max(0, index + g_2d.dpx_arrow_pressed);
      double shown = 0, cx = c3[0];
      if (g_par.meas_mode == 2) {
        // The smallest of the three sizes bounds the index for both arrays.
        const int cnt = static_cast<int>(
            std::min<size_t>(t->plot_points, std::min(t->plot_x.size(), t->plot_y.size())));
        if (cnt <= 0) break;
        index = std::min(index, cnt - 1);
        // shown is the count limited to the visible Y range. Where it differs from value, the
        // point lies outside the view.
        auto take = [&](int i) {
          value = t->plot_y[static_cast<size_t>(i)];
          shown = limd(value, g_2d.y_min, g_2d.y_max);
          cx = t->plot_x[static_cast<size_t>(i)];
        };
        take(index);
        // Empty fill points between events are skipped.
        while (t->plot_x[static_cast<size_t>(index)] == 0 && value == 0 && index > 0) take(--index);
        // The search goes on in the key's direction past events outside the view and, with a typed
        // X, until that X is reached. If it runs out of events, the last event taken stays.
        if (g_2d.arr_pressed != 0 && (shown != value || g_2d.dpx_val != 0)) {
          const int dstep = g_2d.arr_pressed < 0 ? -1 : 1;
          while ((shown != value || g_2d.dpx_val != 0) && index + dstep >= 0 &&
                 index + dstep < cnt) {
            index += dstep;
            // A typed X is reached at the first event within one collection
            // time of it; the empty points that fill the gaps do not count.
            if (g_2d.dpx_val != 0 && (std::fabs(t->plot_x[static_cast<size_t>(index)] -
                                                g_2d.dpx_val) >= g_par.col_time ||
                                      t->plot_y[static_cast<size_t>(index)] == 0))
              continue;
            g_2d.dpx_val = 0;
            take(index);
          }
        }
        g_2d.dpx_val = 0;
        g_2d.arr_pressed = 0;
      } else {
        const int last = std::min(g_par.points, g_par.block_length - 1);
        index = std::min(index, std::max(0, last));
        value = t->data[index];
        shown = limd(value, g_2d.y_min, g_2d.y_max);
        const int dstep = g_2d.dpx_arrow_pressed;
        // Steps over points outside the view: with Y from 0 to 100 and counts 50, 200, 80, a step
        // right from 50 ends on 80.
        if (dstep != 0 && shown != value) {
          while (shown != value && index + dstep >= 0 && index + dstep <= last) {
            index += dstep;
            value = t->data[index];
            shown = limd(value, g_2d.y_min, g_2d.y_max);
          }
        }
        cx = f + s * index;
      }
      g_2d.dpx_arrow_pressed = 0;
      const int st = SetGraphCursor(p, kGraph, 3, cx, shown);
      c3[0] = cx;
      c3[1] = shown;
      // If the graph refused the position or the point is out of view, the cursor may stand
      // elsewhere; the read-out then follows the place it really has.
      if (st < 0 || shown != value) {
        reread();
        TrvTrace* u = trace_of_plot(plot);
        if (index > 0 && u) value = count_at(*u, index);
      }
      break;
    }
    // No plot was found: one more try from the bottom of the view, then the loop ends with a count
    // of 0.
    if (attempt == 0) {
      SetGraphCursor(p, kGraph, 3, c3[0], g_2d.y_min);
      reread();
    }
  }
  g_2d.dpx_arrow_pressed = 0;
  SetCtrlVal(p, DIS2D_POINT_X, c3[0] * g_2d.xscale_multiplier);
  // The true count is shown, even where the cursor was limited to the edge of the view.
  SetCtrlVal(p, DIS2D_POINT_Y, value);
  // Stores the position as the graph reports it, so that the next pass compares like with like.
  GetGraphCursor(p, kGraph, 3, &c3[0], &c3[1]);
}

void disp2d_cursor_pass() {
  // Read once at the start, so that all three cursors get the same force flag before it is
  // cleared.
  const int fp = g_2d.first_pass;
  set_cursor_value(1, fp);
  set_data_point(fp);
  set_cursor_value(2, fp);
  const size_t z = static_cast<size_t>(zl());
  // Keeps the level's saved cursors current; zoom_out and disp2d_close restore from them.
  g_2d.cur1[2 * z] = g_prog.cur2d[0];
  g_2d.cur1[2 * z + 1] = g_prog.cur2d[1];
  g_2d.cur2[2 * z] = g_prog.cur2d[2];
  g_2d.cur2[2 * z + 1] = g_prog.cur2d[3];
  set_deltas();
  g_2d.first_pass = 0;
}

// Acts on a committed control and returns 1 only for the close button, which ends the window.
int handle_disp2d_control(int control) {
  const int p = pnl();
  const double m = g_2d.xscale_multiplier;
  switch (control) {
    case DIS2D_CURSOR_1:
    case DIS2D_CURSOR_2: {
      const int n = control == DIS2D_CURSOR_1 ? 1 : 2;
      int v = 0;
      GetCtrlVal(p, control, &v);
      set_parameter(g_par.disp_params, n == 1 ? DI_2DC1 : DI_2DC2, par_int(v ? 1 : 0));
      set_cursor_attributes(p, n);
      // Switching a cursor off hands the keys to the other one: 3 - n turns 1 into 2 and 2 into 1.
      SetActiveGraphCursor(p, kGraph, disp_int(n == 1 ? DI_2DC1 : DI_2DC2) ? n : 3 - n);
      SetActiveCtrl(p, kGraph);
      break;
    }
    case DIS2D_COLOUR_1:
    case DIS2D_COLOUR_2:
    case DIS2D_STYLE_1:
    case DIS2D_STYLE_2: {
      const int n = (control == DIS2D_COLOUR_1 || control == DIS2D_STYLE_1) ? 1 : 2;
      const bool colour = control == DIS2D_COLOUR_1 || control == DIS2D_COLOUR_2;
      int v = 0;
      GetCtrlVal(p, control, &v);
      const int key = colour ? (n == 1 ? DI_2DC1C : DI_2DC2C) : (n == 1 ? DI_2DC1S : DI_2DC2S);
      set_parameter(g_par.disp_params, key, par_int(v));
      set_cursor_attributes(p, n);
      SetActiveGraphCursor(p, kGraph, n);
      SetActiveCtrl(p, kGraph);
      break;
    }
    case DIS2D_X_1:
    case DIS2D_X_2: {
      const int n = control == DIS2D_X_1 ? 1 : 2;
      double v = 0;
      GetCtrlVal(p, control, &v);
      // The typed X is in displayed units, so the limits are scaled before comparing. It may not
      // pass the last point even where the axis is wider.
      v = limd(v, g_2d.x_min * m, g_2d.x_max * m);
      v = std::min(v, last_x() * m);
      SetCtrlVal(p, control, v);
      double* c = c2d(n);
      c[0] = limd(v / m, g_2d.x_min, g_2d.x_max);
      SetGraphCursor(p, kGraph, n, c[0], c[1]);
      // The stored position is changed here directly, so set_cursor_value may see no movement; the
      // flag makes the deltas follow anyway.
      g_2d.change = 1;
      break;
    }
    case DIS2D_Y_1:
    case DIS2D_Y_2: {
      const int n = control == DIS2D_Y_1 ? 1 : 2;
      double v = 0;
      GetCtrlVal(p, control, &v);
      v = limd(v, g_2d.y_min, g_2d.y_max);
      SetCtrlVal(p, control, v);
      // Only the graph cursor moves. The stored Y stays old, so the next pass sees the difference,
      // rounds it to a whole count and updates the deltas.
      SetGraphCursor(p, kGraph, n, c2d(n)[0], v);
      break;
    }
    case DIS2D_POINT_X:
      data_point_commit();
      break;
    case DIS2D_ZOOM_IN:
      if (!dimmed(DIS2D_ZOOM_IN)) zoom_in();
      break;
    case DIS2D_ZOOM_OUT:
    case DIS2D_FULL:
      if (!dimmed(control)) zoom_out(control);
      break;
    case DIS2D_CLOSE:
      return 1;
    default:
      break;
  }
  return 0;
}

namespace {
// The mouse cursor and menu bar of the open window, kept from disp2d_open for disp2d_pass and
// disp2d_close.
int g_old_cursor = 0;
int g_bar = 0;
}  // namespace

// Returns the panel handle, or a negative value if the panel cannot be loaded or shown. Must
// succeed before disp2d_pass or disp2d_close is called.
int disp2d_open(int parent, int bar) {
  GetMouseCursor(&g_old_cursor);
  SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
  g_bar = bar;
  g_2d.tab1x.fill(0);
  g_2d.tab1y.fill(0);
  g_2d.tab2x.fill(0);
  g_2d.tab2y.fill(0);
  g_2d.cur1.fill(0);
  g_2d.cur2.fill(0);
  g_2d.not_warned = 1;
  g_prog.zoomlevel = 0;
  // Makes the first pass place cursor 3 afresh.
  g_2d.zoomed = 1;
  g_2d.arrow_pressed = g_2d.dpx_arrow_pressed = g_2d.arr_pressed = 0;
  update_display_attributes(&g_mem.disp2d_attr[0]);
  // The panel is loaded once and reused, since disp2d_close only hides it. A failed load leaves a
  // negative handle, and the next call tries again.
  if (g_2d.panel < 1) {
    g_2d.panel = LoadPanel55(0, trv_uir_path().c_str(), DIS2D);
    if (g_2d.panel < 0) {
      error("LOAD_PANEL", "DIS2D");
      SetMouseCursor(g_old_cursor);
      return g_2d.panel;
    }
    if (bar > 0) SetPanelMenuBar(g_2d.panel, bar);
    keep_label_plain(g_2d.panel, DIS2D_COLOUR_1);
    keep_label_plain(g_2d.panel, DIS2D_COLOUR_2);
  }
  const int p = g_2d.panel;
  // The window takes the parent's place and size, and the parent is hidden once this panel is
  // shown. Showing the parent again is left to the caller.
  if (parent > 0) {
    int top = 0, left = 0, w = 0, h = 0;
    GetPanelAttribute(parent, ATTR_TOP, &top);
    GetPanelAttribute(parent, ATTR_LEFT, &left);
    GetPanelAttribute(parent, ATTR_WIDTH, &w);
    GetPanelAttribute(parent, ATTR_HEIGHT, &h);
    SetPanelPos(p, top, left);
    if (w > 0 && h > 0) SetPanelSize(p, h, w);
  }
  dim(DIS2D_ZOOM_OUT, 1);
  dim(DIS2D_FULL, 1);
  init_disp2d_panel(p);
  // Level 0's cursors and range can be recorded only after init_disp2d_panel has settled them.
  g_2d.cur1[0] = g_prog.cur2d[0];
  g_2d.cur1[1] = g_prog.cur2d[1];
  g_2d.cur2[0] = g_prog.cur2d[2];
  g_2d.cur2[1] = g_prog.cur2d[3];
  g_2d.tab1x[0] = g_2d.x_min;
  g_2d.tab1y[0] = g_2d.y_min;
  g_2d.tab2x[0] = g_2d.x_max;
  g_2d.tab2y[0] = g_2d.y_max;
  invalidate_traces();
  // The panel is discarded and its handle zeroed, so that a later open loads a new one.
  if (DisplayPanel(p) < 0) {
    DiscardPanel(p);
    g_2d.panel = 0;
    error("DISP_PANEL", "DIS2D");
    SetMouseCursor(g_old_cursor);
    return -1;
  }
  display_2d_traces();
  if (parent > 0) HidePanel(parent);
  SetMouseCursor(g_old_cursor);
  if (!g_prog.quit_without_dialog) g_prog.done = 0;  // a quit request stands
  g_2d.first_pass = 1;
  g_2d.change = 1;
  g_2d.running = true;
  return p;
}

// One turn of the window's loop. Returns 1 when the window should close and 0 to go on.
int disp2d_pass() {
  const int p = g_2d.panel;
  int ep = 0, ec = 0;
  const int ev = GetUserEvent(0, &ep, &ec);
  if (ev == EVENT_COMMIT && ep == p && ec >= DIS2D_CURSOR_1 && ec <= DIS2D_CLOSE) {
    if (handle_disp2d_control(ec)) {
      SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
      return 1;
    }
  } else if (ev == EVENT_COMMIT && g_bar > 0 && ep == g_bar) {
    // A menu command that returns 3 keeps the window open, as 0 does; other values close it.
    int r = g_menu ? g_menu(1, ec) : 0;
    g_2d.first_pass = 1;
    if (r == 3) r = 0;
    if (r) {
      SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
      return 1;
    }
  }
  // A command or callback may have ended the program, so this is tested before the cursors are
  // touched.
  if (g_prog.done) return 1;
  disp2d_cursor_pass();
  return 0;
}

// Goes back to level 0 before hiding, so that the shared display parameters and cursors hold the
// whole range again for other windows.
int disp2d_close() {
  const int p = g_2d.panel;
  g_2d.running = false;
  // Back at the whole range; the cursors where they were there.
  g_prog.cur2d[0] = g_2d.cur1[0];
  g_prog.cur2d[1] = g_2d.cur1[1];
  g_prog.cur2d[2] = g_2d.cur2[0];
  g_prog.cur2d[3] = g_2d.cur2[1];
  g_prog.zoomlevel = 0;
  set_display_attributes(&g_mem.disp2d_attr[0]);
  invalidate_traces();
  // The traces are drawn anew in the main window: its plots are not ours.
  delete_own_plots();
  // A quit request ("Quit", a signal) ends the program, not only this window.
  if (!g_prog.quit_without_dialog) g_prog.done = 0;
  update_y_axis();
  if (child_visible()) g_child.hide();
  HidePanel(p);
  SetMouseCursor(g_old_cursor);
  return g_2d.panel;
}

void set_disp2d_menu(int (*command)(int from_2d, int item)) { g_menu = command; }

// Keeps a copy of the functions, so whatever they refer to must stay valid until another set is
// installed.
void set_disp2d_child_panel(const TrvDisp2dPanel& panel) { g_child = panel; }

// Blocks until the window closes. A failed open returns its code without entering the loop, and a
// standing quit request skips the loop but still runs the clean-up.
int manage_disp2d_panel(int parent, int bar) {
  const int p = disp2d_open(parent, bar);
  if (p <= 0) return p;
  while (!g_prog.done && disp2d_pass() == 0) {
  }
  return disp2d_close();
}

// ---- callbacks ----

int Dis2dCallback(int panel, int event, void*, int, int) {
  // On a size change cursors 1 and 2 are put back at their stored axis positions.
  if (event != EVENT_PANEL_SIZE || panel != pnl()) return 0;
  SetGraphCursor(panel, kGraph, 1, g_prog.cur2d[0], g_prog.cur2d[1]);
  SetGraphCursor(panel, kGraph, 2, g_prog.cur2d[2], g_prog.cur2d[3]);
  return 0;
}

// Notes which cursor an arrow key moves and returns 0, which leaves the key to the graph's own
// handling; the next pass then snaps the result.
int graph(int panel, int control, int event, void*, int key, int) {
  if (event != EVENT_KEYPRESS) return 0;
  // Shift is masked out, so shifted arrows count as plain ones.
  const int k = key & ~VAL_SHIFT_MODIFIER;
  if (k != VAL_LEFT_ARROW_VKEY && k != VAL_RIGHT_ARROW_VKEY) return 0;
  int active = 1;
  GetActiveGraphCursor(panel, control, &active);
  // Cursor 3 needs a direction for skipping points outside the view; the others need only their
  // number, as set_cursor_value works out the direction itself.
  if (active == 3) {
    g_2d.arr_pressed = k == VAL_LEFT_ARROW_VKEY ? -1 : 1;
  } else {
    g_2d.arrow_pressed = active;
    g_2d.arr_pressed = 0;
  }
  return 0;
}

int DeltaPX(int, int, int event, void*, int key, int) {
  if (event == EVENT_KEYPRESS) {
    // Presses add up until set_data_point uses them and resets the count.
    if (key == VAL_DOWN_ARROW_VKEY)
      --g_2d.dpx_arrow_pressed;
    else if (key == VAL_UP_ARROW_VKEY)
      ++g_2d.dpx_arrow_pressed;
  } else if (event == EVENT_COMMIT && g_2d.running) {
    // The control has a callback, so its commit does not reach the loop.
    data_point_commit();
  }
  return 0;
}

// The names must match the callback names in the panel resource; they are also added to the
// caller's list.
void trv_register_2d_callbacks(std::vector<const char*>* names) {
  RegisterPanelCallback("Dis2dCallback", Dis2dCallback);
  RegisterCtrlCallback("graph", graph);
  RegisterCtrlCallback("DeltaPX", DeltaPX);
  names->insert(names->end(), {"Dis2dCallback", "graph", "DeltaPX"});
}

// Sets all window state back to its defaults, the panel handle included. The panel itself is not
// discarded here.
void trv_reset_2d_state() { g_2d = TrvDisp2d{}; }

}  // namespace qv
