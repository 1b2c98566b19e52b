// Min/max envelope of a plot for drawing.
#include "platform/rt/qt/qt_envelope.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// First index whose X is >= x (X sorted).
size_t LowerBound(const UiPlot& p, double x) {
  // The range [lo, hi) halves until it is empty. When each X is below x the result is p.size(), so
  // the index needs a bounds test before it is used.
  size_t lo = 0, hi = p.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (p.X(mid) < x) lo = mid + 1; else hi = mid;
  }
  return lo;
}

void Push(PlotPoints* out, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  out->x.push_back(x);
  out->y.push_back(y);
}

}  // namespace

bool PlotXSorted(const UiPlot& plot) {
  if (!plot.xy) return plot.x_increment >= 0.0;
  for (size_t i = 1; i < plot.x.size(); ++i)
    if (plot.x[i] < plot.x[i - 1]) return false;
  return true;
}

void PlotEnvelope(const UiPlot& plot, double x_min, double x_max, int columns, bool log_x,
                  PlotPoints* out) {
  out->x.clear();
  out->y.clear();
  const size_t n = plot.xy ? std::min(plot.x.size(), plot.y.size()) : plot.y.size();
  if (n == 0) return;
  if (x_max < x_min) std::swap(x_min, x_max);
  const bool sorted = PlotXSorted(plot);
  // These cases cannot be mapped to columns: unsorted X has no binary search, an empty range has
  // no width, and a logarithm needs x_min above zero. A NaN limit also fails x_max > x_min and
  // ends here.
  if (!sorted || columns <= 0 || !(x_max > x_min) || (log_x && x_min <= 0.0)) {
    out->x.reserve(n);
    out->y.reserve(n);
    for (size_t i = 0; i < n; ++i) Push(out, plot.X(i), plot.Y(i));
    return;
  }
  // The visible part, with one point beyond each end so lines reach the border.
  size_t first = LowerBound(plot, x_min);
  // Several points may share X == x_max; the loop below steps over them so that they count as
  // visible.
  size_t last = LowerBound(plot, x_max);  // first index beyond the range (or == x_max)
  while (last < n && plot.X(last) <= x_max) ++last;
  if (first > 0) --first;
  if (last < n) ++last;
  last = std::min(last, n);
  const size_t visible = last - first;
  if (visible <= 2 * static_cast<size_t>(columns)) {
    out->x.reserve(visible);
    out->y.reserve(visible);
    for (size_t i = first; i < last; ++i) Push(out, plot.X(i), plot.Y(i));
    return;
  }
  // Columns run from -1 to `columns`, which makes columns + 2 groups of at most two points: 2 *
  // columns + 4.
  out->x.reserve(2 * static_cast<size_t>(columns) + 4);
  out->y.reserve(2 * static_cast<size_t>(columns) + 4);
  const double lo = log_x ? std::log10(x_min) : x_min;
  const double span = (log_x ? std::log10(x_max) : x_max) - lo;
  auto column_of = [&](double x) -> long {
    double t = log_x ? (x > 0 ? std::log10(x) : -HUGE_VAL) : x;
    double c = std::floor((t - lo) / span * columns);
    // Clamping gathers the points outside the range into one column on each side, and makes an
    // infinite value fit for the cast. With range 0 to 10 and 100 columns, x = 2.57 gives column
    // 25.
    if (c < -1) c = -1;
    if (c > columns) c = columns;
    return static_cast<long>(c);
  };
  size_t i = first;
  while (i < last) {
    const long col = column_of(plot.X(i));
    size_t i_min = i, i_max = i;
    double y_min = plot.Y(i), y_max = y_min;
    size_t j = i + 1;
    for (; j < last && column_of(plot.X(j)) == col; ++j) {
      const double y = plot.Y(j);
      // A NaN start value compares false with everything, so the isfinite test lets a later sample
      // replace it.
      if (y < y_min || !std::isfinite(y_min)) { y_min = y; i_min = j; }
      if (y > y_max || !std::isfinite(y_max)) { y_max = y; i_max = j; }
    }
    if (j - i == 1) {
      Push(out, plot.X(i), y_min);
    } else {
      // Both extremes at their own X, in the order they occur.
      const size_t a = std::min(i_min, i_max), b = std::max(i_min, i_max);
      // Going by index keeps X ascending in the output, which the graph relies on when it passes
      // the data as already sorted.
      Push(out, plot.X(a), plot.Y(a));
      if (b != a) Push(out, plot.X(b), plot.Y(b));
    }
    i = j;
  }
}

}  // namespace qv
