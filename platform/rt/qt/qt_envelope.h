// Min/max envelope of a plot for drawing: when a plot has more points than
// the graph has pixel columns, each column keeps only its lowest and highest
// value (in the order they occur), so a curve of 65536 points is drawn from
// about two points per column and still shows every spike.
//
// Holds no Qt type: the graph view and the benchmarks use it alike.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/rt/ui/ui_model.h"

namespace qv {

struct PlotPoints {
  std::vector<double> x;
  std::vector<double> y;
};

// True when the plot's X values never decrease (waveforms always; X/Y plots
// when their X data are sorted).
bool PlotXSorted(const UiPlot& plot);

// The points of `plot` to draw on an X range [x_min, x_max] that spans
// `columns` pixel columns (`log_x`: the axis is logarithmic). Plots with no
// more than two points per visible column, and X/Y plots whose X is not
// sorted, come back whole (the visible part and one point beyond each end).
// Values that are not finite are left out. Points per column: at most 2
// (min and max), so the result has at most 2 * columns + 4 points.
void PlotEnvelope(const UiPlot& plot, double x_min, double x_max, int columns, bool log_x,
                  PlotPoints* out);

}  // namespace qv
