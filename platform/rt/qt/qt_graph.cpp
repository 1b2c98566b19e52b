// A graph control drawn with QCustomPlot.
#include "platform/rt/qt/qt_graph.h"

#include <QMouseEvent>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace qv::qtimpl {

namespace {

// Decimals that show a tick step exactly (0 for whole steps), at most 15.
int DecimalsFor(double step) {
  step = std::fabs(step);
  if (!(step > 0) || !std::isfinite(step)) return 0;
  for (int d = 0; d < 15; ++d) {
    // A step of 0.25 scales to 0.25, 2.5 and then 25, so it needs 2 decimals. The tolerance
    // absorbs binary rounding, since a decimal step times a power of ten is seldom an exact
    // integer.
    const double scaled = step * std::pow(10.0, d);
    if (std::fabs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled)) return d;
  }
  return 15;
}

// Tick labels by the axis's format, precision and engineering exponent;
// fixed divisions when the axis asks for a number of them. Without a
// precision of the program's, a label has the decimals the tick step
// needs: a count axis shows whole numbers.
template <class Base>
class Ticker : public Base {
 public:
  int format = VAL_FLOATING_PT_FORMAT;
  int precision = 2;
  bool precision_set = false;
  int eng = 0;
  int divisions = VAL_AUTO;

  // Depends on step_, which getTickStep or LogTicker::createTickVector stores. The ticker base
  // class computes the step and the tick positions before it asks for labels, so the decimals
  // match the ticks being drawn.
  QString Label(double tick) const {
    double v = tick;
    if (eng != 0) v /= std::pow(10.0, eng);
    int prec = std::clamp(precision, 0, 15);
    // The step is scaled like the value: with eng = 3 a step of 500 becomes 0.5, so the tick 1500
    // reads 1.5.
    if (!precision_set) prec = DecimalsFor(step_ / (eng != 0 ? std::pow(10.0, eng) : 1.0));
    if (std::fabs(v) < 1e-300) v = 0.0;  // no "-0.00"
    switch (format) {
      // The decimals of the tick step say nothing about a mantissa, so the exponent formats fall
      // back to 2 digits when the program set no precision.
      case VAL_SCIENTIFIC_FORMAT: return QString::number(v, 'e', precision_set ? prec : 2);
      case VAL_ENGINEERING_FORMAT: return EngineeringText(v, precision_set ? prec : 2);
      case VAL_DECIMAL_FORMAT: return QString::number(std::llround(v));
      case VAL_HEX_FORMAT: return QString::number(static_cast<qlonglong>(std::llround(v)), 16).toUpper();
      default: return QString::number(v, 'f', prec);
    }
  }

 protected:
  double getTickStep(const QCPRange& range) override {
    // Range 0 to 10 with 4 divisions gives a step of 2.5, hence one decimal. An empty range cannot
    // be divided and takes the base class's step.
    step_ = divisions > 0 && range.size() > 0 ? range.size() / divisions : Base::getTickStep(range);
    return step_;
  }
  QString getTickLabel(double tick, const QLocale&, QChar, int) override { return Label(tick); }
  double step_ = 1.0;
};
using LinTicker = Ticker<QCPAxisTicker>;

// A logarithmic axis: ticks at the powers of ten over wide ranges; over less
// than two decades at 1, 2 and 5 (or every digit) of each decade, so that
// a narrow range still reads.
class LogTicker : public Ticker<QCPAxisTickerLog> {
 protected:
  QVector<double> createTickVector(double tick_step, const QCPRange& range) override {
    const double lo = std::min(range.lower, range.upper), hi = std::max(range.lower, range.upper);
    // From 1 to 1000 the ratio is 1000 and the base class places the ticks; from 20 to 300 it is
    // 15 and the digits below are used. A lower limit that is not positive has no logarithm and
    // must not reach the decade loop.
    if (!(lo > 0) || hi / lo >= 100.0) {
      QVector<double> out = QCPAxisTickerLog::createTickVector(tick_step, range);
      step_ = 1.0;
      for (double t : out) step_ = std::min(step_, t);  // decimals for 0.1, 0.01 ...
      return out;
    }
    QVector<double> out;
    // The coarse digits are tried first and kept if they give at least three ticks. From 20 to 300
    // they give 20, 50, 100 and 200. From 2 to 8 they give just 2 and 5, so every digit is used
    // instead, whatever its count.
    for (const std::vector<double>& digits : {std::vector<double>{1, 2, 5}, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
      out.clear();
      // Starts at the decade at or below the lower limit, so ticks beneath the range are produced
      // and filtered out. The relative slack of 1e-9 keeps a tick that rounding has moved just
      // past a limit.
      for (double decade = std::pow(10.0, std::floor(std::log10(lo))); decade <= hi; decade *= 10.0)
        for (double d : digits)
          if (d * decade >= lo * (1 - 1e-9) && d * decade <= hi * (1 + 1e-9)) out.push_back(d * decade);
      if (out.size() >= 3) break;
    }
    // The finest decimals among the ticks (0.2 needs one).
    step_ = 1.0;
    for (double t : out) step_ = std::min(step_, t);
    return out;
  }
};

Qt::PenStyle PenStyle(int line_style) {
  switch (line_style) {
    case VAL_DASH: return Qt::DashLine;
    case VAL_DOT: return Qt::DotLine;
    case VAL_DASH_DOT: return Qt::DashDotLine;
    case VAL_DASH_DOT_DOT: return Qt::DashDotDotLine;
    default: return Qt::SolidLine;
  }
}

// The solid squares pass the colour twice, as outline and as fill; with one colour the square
// stays hollow. An unlisted style draws no marker.
QCPScatterStyle ScatterFor(int point_style, const QColor& color) {
  switch (point_style) {
    case VAL_EMPTY_SQUARE: return QCPScatterStyle(QCPScatterStyle::ssSquare, color, 6);
    case VAL_SOLID_SQUARE: return QCPScatterStyle(QCPScatterStyle::ssSquare, color, color, 6);
    case VAL_ASTERISK: return QCPScatterStyle(QCPScatterStyle::ssStar, color, 7);
    case VAL_SOLID_CIRCLE: return QCPScatterStyle(QCPScatterStyle::ssDisc, color, 6);
    case VAL_EMPTY_CIRCLE: return QCPScatterStyle(QCPScatterStyle::ssCircle, color, 6);
    case VAL_CROSS: return QCPScatterStyle(QCPScatterStyle::ssPlus, color, 7);
    case VAL_X: return QCPScatterStyle(QCPScatterStyle::ssCross, color, 7);
    case VAL_SIMPLE_DOT: return QCPScatterStyle(QCPScatterStyle::ssDot, color, 1);
    case VAL_SMALL_SOLID_SQUARE: return QCPScatterStyle(QCPScatterStyle::ssSquare, color, color, 3);
    default: return QCPScatterStyle(QCPScatterStyle::ssNone);
  }
}

// The tracer has fewer shapes than the plot markers have, so styles share one: crosses and the
// asterisk become a plus, and styles not listed become a square. ApplyCursors tells solid from
// empty with the brush.
QCPItemTracer::TracerStyle TracerFor(int point_style) {
  switch (point_style) {
    case VAL_NO_POINT: return QCPItemTracer::tsNone;
    case VAL_SOLID_CIRCLE:
    case VAL_EMPTY_CIRCLE: return QCPItemTracer::tsCircle;
    case VAL_CROSS:
    case VAL_X:
    case VAL_ASTERISK: return QCPItemTracer::tsPlus;
    default: return QCPItemTracer::tsSquare;
  }
}

// A colour that reads on `bg`.
QColor Contrast(int bg) {
  // Weighted brightness on a scale of 0 to 255, with bits above the low 24 ignored. Yellow
  // 0xFFFF00 gives 225 and gets black text; blue 0x0000FF gives 29 and gets white.
  const int r = (bg >> 16) & 0xFF, g = (bg >> 8) & 0xFF, b = bg & 0xFF;
  return (r * 299 + g * 587 + b * 114) / 1000 < 128 ? QColor(Qt::white) : QColor(Qt::black);
}

// Ticks as many as the labels leave room for along `length` pixels.
template <class T>
void FitTickCount(T& t, QCPAxis* axis, double lo, double hi, int length) {
  // Along a vertical axis labels stack, so the font height counts; along a horizontal one their
  // width does. The ticker's format, precision and exponent must therefore be set before this
  // call.
  const QFontMetrics fm(axis->tickLabelFont());
  int extent = fm.height();
  if (axis->orientation() == Qt::Horizontal) {
    const double mid = (lo + hi) / 2;
    extent = 0;
    // The limits and the middle stand in for the labels to come. The negated largest magnitude
    // reserves room for a minus sign.
    for (double v : {lo, hi, mid, -std::max(std::fabs(lo), std::fabs(hi))})
      extent = std::max(extent, fm.horizontalAdvance(t.Label(v)));
  }
  const int gap = axis->orientation() == Qt::Horizontal ? 16 : 12;
  // On 400 pixels with a widest label of 40 and a gap of 16, 400 / 56 gives 7 ticks. A length that
  // is not positive falls back to 5, and the clamp keeps the count between 2 and 8.
  const int n = length > 0 ? length / (extent + gap) : 5;
  t.setTickCount(std::clamp(n, 2, 8));
}

void ApplyAxis(QCPAxis* axis, const UiAxis& a, int grid_color, const QColor& fg, int length) {
  const bool log = a.map_mode == VAL_LOG;
  double lo = a.min, hi = a.max;
  // From here to the scale type the limits are repaired in steps: finite, ordered, positive for a
  // logarithm, then not equal. The model's own values stay as they are.
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = 10;
  if (hi < lo) std::swap(lo, hi);
  if (log) {
    // If hi is not positive, neither is lo after the swap, so both are replaced and the axis shows
    // 0.01 to 10. With hi = 50 and lo = 0 it shows 0.05 to 50.
    if (hi <= 0) hi = 10;
    if (lo <= 0) lo = hi / 1000.0;
  }
  if (hi == lo) {
    // A range of no width is opened around its value: 5 becomes 4.95 to 5.05, and 0 becomes -1 to
    // 1. One percent keeps the lower limit of a logarithmic axis positive.
    const double d = lo == 0 ? 1.0 : std::fabs(lo) * 0.01;
    lo -= d;
    hi += d;
  }
  // Must precede setRange, which checks the limits against the scale type in force at that moment.
  axis->setScaleType(log ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
  if (log) {
    // A new ticker is made on each draw, so no step or setting of an earlier draw carries over.
    // The axis shares ownership through the pointer.
    auto t = QSharedPointer<LogTicker>::create();
    t->format = a.format;
    t->precision = a.precision;
    t->precision_set = a.precision_set;
    t->eng = a.eng_units;
    axis->setTicker(t);
  } else {
    auto t = QSharedPointer<LinTicker>::create();
    t->format = a.format;
    t->precision = a.precision;
    t->precision_set = a.precision_set;
    t->eng = a.eng_units;
    t->divisions = a.divisions;
    if (a.divisions > 0) t->setTickStepStrategy(QCPAxisTicker::tssMeetTickCount);
    else FitTickCount(*t, axis, lo, hi, length);
    axis->setTicker(t);
  }
  axis->setRange(lo, hi);
  QString name = Q(a.name);
  // The labels are divided by this power of ten, so the axis name has to carry the factor:
  // exponent 3 adds "(x1e3)".
  if (a.eng_units != 0) name += QString(" (x1e%1)").arg(a.eng_units);
  axis->setLabel(name);
  axis->setTickLabels(a.label_visible);
  axis->grid()->setVisible(a.grid);
  axis->grid()->setPen(QPen(ToQColor(grid_color), 0, Qt::DotLine));
  axis->grid()->setSubGridVisible(false);
  // The ticks stand outside the plot area, on the graph's own background
  // with the labels: visible whatever colour the plot area has.
  axis->setTickLength(0, 5);
  axis->setSubTickLength(0, 3);
  axis->setBasePen(QPen(fg));
  axis->setTickPen(QPen(fg));
  axis->setSubTickPen(QPen(fg));
  axis->setTickLabelColor(fg);
  axis->setLabelColor(fg);
}

}  // namespace

namespace {
// Number of views whose waiting_ flag is set. Invalidate raises it and Settle lowers it, each
// together with the flag, so a view counts once however often it is invalidated.
int g_repaints_waiting = 0;
}  // namespace

int GraphView::RepaintsWaiting() { return g_repaints_waiting; }

GraphView::GraphView(int panel, int control, bool live, QWidget* parent)
    : QCustomPlot(parent), panel_(panel), control_(control), live_(live) {
  setLocale(QLocale::c());
  setPlottingHint(QCP::phFastPolylines, true);
  setPlottingHint(QCP::phCacheLabels, true);
  setNotAntialiasedElements(QCP::aeAll);
  setFocusPolicy(live ? Qt::StrongFocus : Qt::NoFocus);
  xAxis2->setVisible(false);
  yAxis2->setVisible(false);
  // Kept unscaled because DrawNow derives each size from it; scaling the axis's current font would
  // shrink it further on each draw.
  base_font_ = xAxis->tickLabelFont();
  timer_.setSingleShot(true);
  // The program may have switched the refresh off since the repaint slot was
  // taken: then the batch is drawn when it is switched on again.
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    // Comes before the refresh test so that the view stops counting as waiting even if nothing is
    // drawn.
    Settle();
    const UiControl* c = UiFindCtrl(panel_, control_);
    if (c && c->graph && c->graph->refresh) DrawNow();
  });
  dirty_ = true;
}

void GraphView::Invalidate() {
  const UiControl* c = UiFindCtrl(panel_, control_);
  // Set before the early return, so a batched change is remembered although no timer is started
  // for it.
  dirty_ = true;
  if (!c || !c->graph || !c->graph->refresh) return;  // batched: drawn at GraphRefresh
  // A pending repaint reads the model when it fires, so it covers this change too.
  if (timer_.isActive()) return;
  // Limits the rate: a view last drawn 10 ms ago waits kMinRepaintMs - 10, and one drawn long ago
  // or not yet gets a delay of 0. Even then drawing happens from the event loop, not inside this
  // call.
  const qint64 elapsed = since_.isValid() ? since_.elapsed() : kMinRepaintMs;
  timer_.start(static_cast<int>(std::max<qint64>(0, kMinRepaintMs - elapsed)));
  if (!waiting_) {
    waiting_ = true;
    ++g_repaints_waiting;
  }
}

void GraphView::Settle() {
  // Makes repeated calls harmless: the timer handler settles and then DrawNow settles again, yet
  // the count drops once.
  if (!waiting_) return;
  waiting_ = false;
  --g_repaints_waiting;
}

void GraphView::DrawNow() {
  // This draw covers whatever repaint was pending, so the timer and its place in the waiting count
  // are given up first.
  timer_.stop();
  Settle();
  const UiControl* c = UiFindCtrl(panel_, control_);
  if (!c || !c->graph) return;
  const UiGraph& g = *c->graph;
  // The axes' texts follow the control's text size (the panel's scaling of
  // its contents shrinks it), from the font the graph had at its creation.
  QFont f = base_font_;
  // A control at half the default text size gets half the base size, with 4 points as the floor. A
  // font sized in pixels reports no positive point size and is left alone.
  if (c->text_point_size != kDefaultTextSize && f.pointSizeF() > 0)
    f.setPointSizeF(std::max(4.0, f.pointSizeF() * c->text_point_size / kDefaultTextSize));
  for (QCPAxis* axis : {xAxis, yAxis}) {
    if (axis->tickLabelFont() != f) axis->setTickLabelFont(f);
    if (axis->labelFont() != f) axis->setLabelFont(f);
  }
  // Axes go first: ApplyPlots cuts its envelopes to the X range set here.
  ApplyAxes(g);
  const int columns = axisRect()->width();
  ApplyPlots(g);
  ApplyCursors(g);
  replot(isVisible() ? QCustomPlot::rpImmediateRefresh : QCustomPlot::rpQueuedRefresh);
  // The layout (tick labels, axis names) decides the plot area's width only
  // in the replot: when it changed, the envelopes are made again for it.
  if (std::abs(axisRect()->width() - columns) > 2) {
    ApplyPlots(g);
    replot(isVisible() ? QCustomPlot::rpImmediateRefresh : QCustomPlot::rpQueuedRefresh);
  }
  dirty_ = false;
  // Restarted after the drawing, so the pause before the next repaint does not include the time
  // this one took.
  since_.restart();
  ++replots_;
}

QColor PrintInk::Fill(const QColor& c) const {
  // Colour mode and fully transparent colours pass unchanged. Otherwise alpha is kept, and
  // black-and-white mode splits at grey 128: a fill at or above it turns white, a darker one
  // black.
  if (mode == VAL_COLOR || c.alpha() == 0) return c;
  const int g = qGray(c.rgb());
  if (mode == VAL_GRAYSCALE) return QColor(g, g, g, c.alpha());
  return g >= 128 ? QColor(255, 255, 255, c.alpha()) : QColor(0, 0, 0, c.alpha());
}

QColor PrintInk::Line(const QColor& c, const QColor& under) const {
  if (c.alpha() == 0) return c;
  const bool light_under = qGray(under.rgb()) >= 128;
  // Black and white leaves contrast as the one means to keep a line visible, so its own colour is
  // dropped and the opposite of the ground is used.
  if (mode == VAL_BW) return light_under ? QColor(0, 0, 0, c.alpha()) : QColor(255, 255, 255, c.alpha());
  QColor out = c;
  // On light paper a light line is darkened to a grey value of at most 45 %,
  // keeping its hue: a yellow cursor or a white grid stays readable.
  constexpr int kDarkest = 115;
  const int g = qGray(c.rgb());
  if (light_under && g > kDarkest) {
    // Scaling the three channels by one factor keeps their proportions. Yellow (255, 255, 0) has
    // grey 215, so the factor 115 / 215 gives (136, 136, 0). Lines on a dark ground skip this and
    // stay bright.
    const double f = static_cast<double>(kDarkest) / g;
    out = QColor(static_cast<int>(c.red() * f), static_cast<int>(c.green() * f),
                 static_cast<int>(c.blue() * f), c.alpha());
  }
  return mode == VAL_GRAYSCALE ? Fill(out) : out;
}

void GraphView::DrawForPrint(QCPPainter* painter, double hairline, const PrintInk& ink) {
  // Everything that is re-coloured for the paper is put back afterwards.
  std::vector<std::function<void()>> undo;
  const UiControl* c = UiFindCtrl(panel_, control_);
  const QColor graph_bg = ToQColor(c && c->graph ? c->graph->graph_bgcolor : VAL_PANEL_GRAY);
  const QColor plot_bg = ToQColor(c && c->graph ? c->graph->plot_bgcolor : VAL_BLACK);
  // Two grounds are kept apart: axis lines and labels lie on the graph's background, while grid,
  // plots and cursors lie on the plot area.
  const QColor graph_under = ink.Under(graph_bg), plot_under = ink.Under(plot_bg);
  auto line_pen = [&](QPen pen, const QColor& under) {
    pen.setColor(ink.Line(pen.color(), under));
    return pen;
  };
  auto fill_brush = [&](QBrush b, const QColor& under) {
    // Without a printed background a fill lies directly on the paper and is treated like a line,
    // or a light one would vanish. An absent brush stays absent.
    if (b.style() != Qt::NoBrush) b.setColor(ink.background ? ink.Fill(b.color()) : ink.Line(b.color(), under));
    return b;
  };
  undo.push_back([this, graph_bg, plot_bg] {
    setBackground(QBrush(graph_bg));
    axisRect()->setBackground(QBrush(plot_bg));
  });
  setBackground(ink.background ? QBrush(ink.Fill(graph_bg)) : QBrush(Qt::NoBrush));
  axisRect()->setBackground(ink.background ? QBrush(ink.Fill(plot_bg)) : QBrush(Qt::NoBrush));
  for (QCPAxis* axis : {xAxis, yAxis}) {
    const QPen base = axis->basePen(), tick = axis->tickPen(), sub = axis->subTickPen();
    const QColor tl = axis->tickLabelColor(), lc = axis->labelColor();
    const QPen grid = axis->grid()->pen(), zero = axis->grid()->zeroLinePen();
    undo.push_back([axis, base, tick, sub, tl, lc, grid, zero] {
      axis->setBasePen(base);
      axis->setTickPen(tick);
      axis->setSubTickPen(sub);
      axis->setTickLabelColor(tl);
      axis->setLabelColor(lc);
      axis->grid()->setPen(grid);
      axis->grid()->setZeroLinePen(zero);
    });
    axis->setBasePen(line_pen(base, graph_under));
    axis->setTickPen(line_pen(tick, graph_under));
    axis->setSubTickPen(line_pen(sub, graph_under));
    axis->setTickLabelColor(ink.Line(tl, graph_under));
    axis->setLabelColor(ink.Line(lc, graph_under));
    axis->grid()->setPen(line_pen(grid, plot_under));
    axis->grid()->setZeroLinePen(line_pen(zero, plot_under));
  }
  for (int i = 0; i < plottableCount(); ++i) {
    QCPAbstractPlottable* pl = plottable(i);
    const QPen pen = pl->pen();
    const QBrush brush = pl->brush();
    // Scatter styles belong to graphs and curves, not to their common base, hence the two casts.
    // For any other plottable this stays empty and the marker step is skipped.
    QCPScatterStyle scatter;
    QCPGraph* graph = qobject_cast<QCPGraph*>(pl);
    QCPCurve* curve = qobject_cast<QCPCurve*>(pl);
    if (graph) scatter = graph->scatterStyle();
    if (curve) scatter = curve->scatterStyle();
    undo.push_back([pl, pen, brush, scatter, graph, curve] {
      pl->setPen(pen);
      pl->setBrush(brush);
      if (graph) graph->setScatterStyle(scatter);
      if (curve) curve->setScatterStyle(scatter);
    });
    QPen p = line_pen(pen, plot_under);
    // One-pixel pens are cosmetic on the screen; on paper they get a width.
    if (p.widthF() <= 1.0) {
      // Catches width 0 as well, which ApplyPlots uses for thin lines. A fat plot, at least 3
      // wide, keeps its width.
      p.setWidthF(hairline);
      p.setCosmetic(false);
    }
    pl->setPen(p);
    pl->setBrush(fill_brush(brush, plot_under));
    if (!scatter.isNone()) {
      QCPScatterStyle s = scatter;
      s.setPen(line_pen(scatter.pen(), plot_under));
      s.setBrush(fill_brush(scatter.brush(), plot_under));
      if (graph) graph->setScatterStyle(s);
      if (curve) curve->setScatterStyle(s);
    }
  }
  for (int i = 0; i < itemCount(); ++i) {
    QCPAbstractItem* it = item(i);
    if (auto* l = qobject_cast<QCPItemLine*>(it)) {
      const QPen pen = l->pen();
      undo.push_back([l, pen] { l->setPen(pen); });
      l->setPen(line_pen(pen, plot_under));
    } else if (auto* t = qobject_cast<QCPItemTracer*>(it)) {
      const QPen pen = t->pen();
      const QBrush brush = t->brush();
      undo.push_back([t, pen, brush] {
        t->setPen(pen);
        t->setBrush(brush);
      });
      t->setPen(line_pen(pen, plot_under));
      t->setBrush(fill_brush(brush, plot_under));
    }
  }
  // Each call adds a flag to those already set, so the three modes apply together.
  painter->setMode(QCPPainter::pmVectorized);
  painter->setMode(QCPPainter::pmNoCaching);
  painter->setMode(QCPPainter::pmNonCosmetic);
  // The widget's own size keeps the layout of the screen, for which the envelopes and tick counts
  // were made.
  toPainter(painter, width(), height());
  for (auto u = undo.rbegin(); u != undo.rend(); ++u) (*u)();
}

void GraphView::ApplyAxes(const UiGraph& g) {
  const QColor fg = Contrast(g.graph_bgcolor);
  setBackground(QBrush(ToQColor(g.graph_bgcolor)));
  axisRect()->setBackground(QBrush(ToQColor(g.plot_bgcolor)));
  // Before the first layout the plot area has no usable size, so the length is estimated from the
  // widget less a margin for labels. It serves only to choose the tick count.
  ApplyAxis(xAxis, g.x, g.grid_color, fg, axisRect()->width() > 1 ? axisRect()->width() : width() - 80);
  ApplyAxis(yAxis, g.y, g.grid_color, fg, axisRect()->height() > 1 ? axisRect()->height() : height() - 60);
}

void GraphView::ApplyPlots(const UiGraph& g) {
  // Forget plots the model no longer has.
  for (auto it = plots_.begin(); it != plots_.end();) {
    // plots_ is keyed by handle and keeps its items from draw to draw. removePlottable deletes the
    // object, so the map entry holding the pointer must go with it.
    if (!g.Plot(it->first)) {
      if (it->second.graph) removePlottable(it->second.graph);
      if (it->second.curve) removePlottable(it->second.curve);
      it = plots_.erase(it);
    } else {
      ++it;
    }
  }
  // Columns the plots are drawn on: the plot area (the widget before layout).
  int columns = axisRect()->width();
  if (columns <= 1) columns = std::max(1, width());
  const bool log_x = g.x.map_mode == VAL_LOG;
  // The range as ApplyAxis repaired it, not the model's raw limits, so the envelope matches what
  // the axis shows.
  const QCPRange xr = xAxis->range();
  for (const UiPlot& p : g.plots) {
    // A new handle gets an entry with no plottable, which is created below.
    PlotItem& item = plots_[p.handle];
    const bool sorted = PlotXSorted(p);
    // A QCPGraph orders its points by X, while a QCPCurve joins them in the order given and can
    // run backwards. Data may change between sorted and unsorted, so the object of the other kind
    // is removed first and an item ends up with one of the two.
    if (sorted && item.curve) {
      removePlottable(item.curve);
      item.curve = nullptr;
    }
    if (!sorted && item.graph) {
      removePlottable(item.graph);
      item.graph = nullptr;
    }
    if (sorted && !item.graph) item.graph = addGraph(xAxis, yAxis);
    if (!sorted && !item.curve) item.curve = new QCPCurve(xAxis, yAxis);
    QCPAbstractPlottable* pl = sorted ? static_cast<QCPAbstractPlottable*>(item.graph)
                                      : static_cast<QCPAbstractPlottable*>(item.curve);
    // For a curve this returns each finite point, since the envelope is made only for sorted X.
    // scratch_ is overwritten by the next plot, so the values are copied out at once.
    PlotEnvelope(p, xr.lower, xr.upper, columns, log_x, &scratch_);
    const QVector<double> xs(scratch_.x.begin(), scratch_.x.end());
    const QVector<double> ys(scratch_.y.begin(), scratch_.y.end());
    const QColor color = ToQColor(p.color);
    const bool fat = p.plot_style == VAL_FAT_LINE || p.plot_style == VAL_FAT_STEP;
    // Width 0 is Qt's fast one-pixel pen.
    const int width = fat ? std::max(3, p.thickness) : (p.thickness > 1 ? p.thickness : 0);
    QPen pen(color, width, PenStyle(p.line_style));
    pl->setPen(pen);
    pl->setVisible(p.visible);
    pl->setName(Q(p.legend));
    const bool points = p.plot_style == VAL_CONNECTED_POINTS || p.plot_style == VAL_SCATTER;
    const QCPScatterStyle scatter =
        points ? ScatterFor(p.point_style, color) : QCPScatterStyle(QCPScatterStyle::ssNone);
    // A frequency of 5 skips 4 points between markers; 0 and 1 both mark each point. The count
    // runs over the points handed to the plottable, after any reduction.
    const int skip = std::max(0, p.point_frequency - 1);
    if (item.graph) {
      // The last argument promises ascending X and saves a sort. It holds because this branch is
      // taken only for sorted plots and the envelope keeps their order.
      item.graph->setData(xs, ys, true);
      QCPGraph::LineStyle ls = QCPGraph::lsLine;
      switch (p.plot_style) {
        case VAL_SCATTER: ls = QCPGraph::lsNone; break;
        case VAL_VERTICAL_BAR:
        case VAL_HORIZONTAL_BAR: ls = QCPGraph::lsImpulse; break;
        case VAL_THIN_STEP:
        case VAL_FAT_STEP: ls = QCPGraph::lsStepLeft; break;
        default: break;
      }
      item.graph->setLineStyle(ls);
      item.graph->setScatterStyle(scatter);
      item.graph->setScatterSkip(skip);
    } else {
      item.curve->setData(xs, ys);
      item.curve->setLineStyle(p.plot_style == VAL_SCATTER ? QCPCurve::lsNone : QCPCurve::lsLine);
      item.curve->setScatterStyle(scatter);
      item.curve->setScatterSkip(skip);
    }
  }
}

void GraphView::ApplyCursors(const UiGraph& g) {
  for (int i = 0; i < 3; ++i) {
    CursorItems& ci = cursors_[static_cast<size_t>(i)];
    const UiCursor& cur = g.cursors[static_cast<size_t>(i)];
    const bool on = i < g.num_cursors;
    // vline stands for all four items of a slot, which are made together. A slot not used so far
    // stays empty, while one switched off continues so that its items get hidden below.
    if (!on && !ci.vline) continue;
    if (!ci.vline) {
      ci.vline = new QCPItemLine(this);
      ci.hline = new QCPItemLine(this);
      ci.cross = new QCPItemTracer(this);
      ci.point = new QCPItemTracer(this);
      for (QCPItemPosition* pos : {ci.vline->start, ci.vline->end, ci.hline->start, ci.hline->end}) {
        pos->setAxes(xAxis, yAxis);
        pos->setAxisRect(axisRect());
      }
      // Each line mixes two coordinate kinds: the vertical one has X in axis units and Y as a
      // share of the plot area, so 0 to 1 spans the full height at any Y range. The types must be
      // set before the coordinates are.
      ci.vline->start->setTypeY(QCPItemPosition::ptAxisRectRatio);
      ci.vline->end->setTypeY(QCPItemPosition::ptAxisRectRatio);
      ci.hline->start->setTypeX(QCPItemPosition::ptAxisRectRatio);
      ci.hline->end->setTypeX(QCPItemPosition::ptAxisRectRatio);
      for (QCPAbstractItem* it : std::initializer_list<QCPAbstractItem*>{ci.vline, ci.hline, ci.cross, ci.point})
        it->setClipToAxisRect(true);
      ci.cross->setStyle(QCPItemTracer::tsPlus);
      ci.cross->setSize(17);
    }
    // Cursor numbers start at 1, array slots at 0. The active cursor is drawn 2 pixels wide.
    const QPen pen(ToQColor(cur.color), i + 1 == g.active_cursor ? 2 : 1);
    ci.vline->start->setCoords(cur.x, 0.0);
    ci.vline->end->setCoords(cur.x, 1.0);
    ci.hline->start->setCoords(0.0, cur.y);
    ci.hline->end->setCoords(1.0, cur.y);
    ci.cross->position->setCoords(cur.x, cur.y);
    ci.point->position->setCoords(cur.x, cur.y);
    ci.point->setStyle(TracerFor(cur.point_style));
    ci.point->setSize(9);
    for (QCPAbstractItem* it : std::initializer_list<QCPAbstractItem*>{ci.vline, ci.hline}) {
      static_cast<QCPItemLine*>(it)->setPen(pen);
    }
    ci.cross->setPen(pen);
    ci.point->setPen(pen);
    ci.point->setBrush(cur.point_style == VAL_SOLID_SQUARE || cur.point_style == VAL_SOLID_CIRCLE ||
                               cur.point_style == VAL_SMALL_SOLID_SQUARE
                           ? QBrush(ToQColor(cur.color))
                           : QBrush(Qt::NoBrush));
    const int ch = cur.cross_hair;
    ci.vline->setVisible(on && (ch == VAL_LONG_CROSS || ch == VAL_VERTICAL_LINE));
    ci.hline->setVisible(on && (ch == VAL_LONG_CROSS || ch == VAL_HORIZONTAL_LINE));
    ci.cross->setVisible(on && ch == VAL_SHORT_CROSS);
    // The point depends on its own style alone, so it can appear with any cross hair or without
    // one.
    ci.point->setVisible(on && cur.point_style != VAL_NO_POINT);
  }
}

int GraphView::CursorNear(const QPoint& pos) const {
  const UiControl* c = UiFindCtrl(panel_, control_);
  // The result is a cursor number from 1, and 0 means none.
  if (!c || !c->graph) return 0;
  const UiGraph& g = *c->graph;
  constexpr double kReach = 9.0;  // pixels
  // The nearest marker (the cursor's point or cross) wins; a cursor's line
  // is grabbed only where no marker is near the pointer.
  int best = 0;
  double best_d = kReach;
  for (int i = 0; i < g.num_cursors && i < 3; ++i) {
    const UiCursor& cur = g.cursors[static_cast<size_t>(i)];
    if (!cur.enabled) continue;
    // Distances are measured in pixels, so the reach feels the same at any zoom and on a
    // logarithmic axis. The strict comparison leaves out a distance of exactly 9 and gives a tie
    // to the lower number.
    const double d = std::hypot(pos.x() - xAxis->coordToPixel(cur.x), pos.y() - yAxis->coordToPixel(cur.y));
    if (d < best_d) {
      best_d = d;
      best = i + 1;
    }
  }
  if (best) return best;
  best_d = kReach;
  for (int i = 0; i < g.num_cursors && i < 3; ++i) {
    const UiCursor& cur = g.cursors[static_cast<size_t>(i)];
    if (!cur.enabled) continue;
    // Starting at the reach means a cursor without lines cannot pass the strict test below. A long
    // cross takes the nearer of its two lines.
    double d = kReach;
    if (cur.cross_hair == VAL_LONG_CROSS || cur.cross_hair == VAL_VERTICAL_LINE)
      d = std::min(d, std::fabs(pos.x() - xAxis->coordToPixel(cur.x)));
    if (cur.cross_hair == VAL_LONG_CROSS || cur.cross_hair == VAL_HORIZONTAL_LINE)
      d = std::min(d, std::fabs(pos.y() - yAxis->coordToPixel(cur.y)));
    if (d < best_d) {
      best_d = d;
      best = i + 1;
    }
  }
  return best;
}

void GraphView::DragTo(const QPoint& pos, UiCursorDrag how) {
  if (!dragging_) return;
  const QCPRange xr = xAxis->range(), yr = yAxis->range();
  // A pointer dragged out of the plot area leaves the cursor at the border of the visible range.
  const double x = std::clamp(xAxis->pixelToCoord(pos.x()), xr.lower, xr.upper);
  const double y = std::clamp(yAxis->pixelToCoord(pos.y()), yr.lower, yr.upper);
  // Moves that follow too quickly are dropped, not queued. The release is exempt, so the final
  // position is reported even right after a move.
  if (how == UiCursorDrag::Moving && drag_since_.isValid() && drag_since_.elapsed() < kMinRepaintMs) return;
  drag_since_.restart();
  UserMoveCursor(panel_, control_, dragging_, x, y, how);
  NoteUserAction();
}

void GraphView::mousePressEvent(QMouseEvent* e) {
  if (!live_ || e->button() != Qt::LeftButton || !UiCtrlOperable(panel_, control_)) {
    QCustomPlot::mousePressEvent(e);
    return;
  }
  const UiControl* c = UiFindCtrl(panel_, control_);
  if (c && c->graph && c->graph->num_cursors > 0 && axisRect()->rect().contains(e->pos())) {
    int near = CursorNear(e->pos());
    const int active = c->graph->active_cursor;
    const bool active_ok = active >= 1 && active <= c->graph->num_cursors &&
                           c->graph->cursors[static_cast<size_t>(active - 1)].enabled;
    // With no cursor in reach the active one jumps to the click, provided its number is valid and
    // it is enabled. Otherwise this is 0 and DragTo returns at once.
    dragging_ = near ? near : (active_ok ? active : 0);
    // Clears the time left from an earlier drag, so the first move of this one is not dropped.
    drag_since_.invalidate();
    DragTo(e->pos(), UiCursorDrag::Moving);
  }
  QCustomPlot::mousePressEvent(e);
}

void GraphView::mouseMoveEvent(QMouseEvent* e) {
  if (dragging_ && (e->buttons() & Qt::LeftButton)) DragTo(e->pos(), UiCursorDrag::Moving);
  QCustomPlot::mouseMoveEvent(e);
}

void GraphView::mouseReleaseEvent(QMouseEvent* e) {
  if (dragging_ && e->button() == Qt::LeftButton) {
    drag_since_.invalidate();
    // Must run before dragging_ is cleared, because DragTo does nothing once it is 0.
    DragTo(e->pos(), UiCursorDrag::Released);
    dragging_ = 0;
  }
  QCustomPlot::mouseReleaseEvent(e);
}

void GraphView::resizeEvent(QResizeEvent* e) {
  QCustomPlot::resizeEvent(e);
  // The number of pixel columns may have changed, so the envelopes and tick counts have to be made
  // again; a burst of resize events shares one timed repaint.
  Invalidate();
}

}  // namespace qv::qtimpl
