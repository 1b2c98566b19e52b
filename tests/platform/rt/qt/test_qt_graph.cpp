// Graphs drawn with QCustomPlot: axes and plots from the model, envelopes of
// large plots, the repaint cap, batched refresh, and cursors moved with the
// mouse.
#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <QElapsedTimer>
#include <QTest>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/rt/qt/qt_access.h"
#include "platform/rt/qt/qt_envelope.h"
#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "qt_test_util.h"

namespace qv {
namespace {

using qttest::Events;
using qttest::Poll;

// ---------------------------------------------------------------- envelope

UiPlot Wave(size_t n) {
  // Only y is filled; the samples get their x from the plot's start and increment. One period is
  // about 6283 samples, so 65536 of them hold some ten waves, all within -100 to 100.
  UiPlot p;
  for (size_t i = 0; i < n; ++i) p.y.push_back(std::sin(0.001 * static_cast<double>(i)) * 100.0);
  return p;
}

// 100 samples for 400 columns are fewer than one per column, so there is nothing to reduce and
// each sample must keep its own index in the output.
TEST(PlotEnvelope, SmallPlotsComeBackWhole) {
  UiPlot p = Wave(100);
  PlotPoints out;
  PlotEnvelope(p, 0, 99, 400, false, &out);
  EXPECT_EQ(out.x.size(), 100u);
  EXPECT_EQ(out.y[42], p.Y(42));
}

TEST(PlotEnvelope, LargePlotsKeepEveryExtremeWithinTwoPointsPerColumn) {
  UiPlot p = Wave(65536);
  // 65536 samples over 500 columns make about 131 per column, so indexes 30000 and 30001 both fall
  // in column 228. A reduction that kept one value per column would lose the spike or the dip.
  p.y[30000] = 5000;   // a spike
  p.y[30001] = -5000;  // and a dip, in the same column
  PlotPoints out;
  PlotEnvelope(p, 0, 65535, 500, false, &out);
  // Two points for each of 500 columns plus four spare give 1004 at most. The lower bound of 500
  // rules out a reduction to a single point per column.
  EXPECT_LE(out.x.size(), 2u * 500 + 4);
  EXPECT_GT(out.x.size(), 500u);
  // The search is for the exact values, so the envelope has to pass on real samples; a column
  // average would not be found.
  EXPECT_NE(std::find(out.y.begin(), out.y.end(), 5000.0), out.y.end());
  EXPECT_NE(std::find(out.y.begin(), out.y.end(), -5000.0), out.y.end());
  // Where a column gives both its lowest and its highest sample, they must come out in x order, or
  // the drawn line would run backwards.
  EXPECT_TRUE(std::is_sorted(out.x.begin(), out.x.end()));
}

// The neighbours at 99 and 201 let the line run up to both edges of the plot instead of stopping
// at the last visible sample. With 103 points for 1000 columns nothing is thinned out here.
TEST(PlotEnvelope, VisibleRangeOnlyWithOnePointBeyondEachEnd) {
  UiPlot p = Wave(1000);
  p.x_increment = 1.0;
  PlotPoints out;
  PlotEnvelope(p, 100, 200, 1000, false, &out);
  ASSERT_FALSE(out.x.empty());
  EXPECT_EQ(out.x.front(), 99.0);
  EXPECT_EQ(out.x.back(), 201.0);
}

TEST(PlotEnvelope, EdgeCases) {
  PlotPoints out;
  UiPlot empty;
  PlotEnvelope(empty, 0, 1, 100, false, &out);
  EXPECT_TRUE(out.x.empty());
  // Unsorted X/Y data are drawn as given.
  UiPlot xy;
  // One column is asked for, yet all four points come back in their given order: sorting them or
  // merging them by column would change the shape that the line draws.
  xy.xy = true;
  xy.x = {3, 1, 2, 0};
  xy.y = {1, 2, 3, 4};
  EXPECT_FALSE(PlotXSorted(xy));
  PlotEnvelope(xy, 0, 3, 1, false, &out);
  EXPECT_EQ(out.x, (std::vector<double>{3, 1, 2, 0}));
  // Values that are not finite are left out; a log axis over 0 draws all.
  UiPlot nan = Wave(10);
  // Ten samples less the one NaN leave nine.
  nan.y[3] = NAN;
  PlotEnvelope(nan, 0, 9, 100, false, &out);
  EXPECT_EQ(out.x.size(), 9u);
  // Two columns would allow at most 2 * 2 + 4 = 8 points, so nine show that no reduction took
  // place. The range starts at 0, which has no logarithm, and so cannot be split into logarithmic
  // columns.
  PlotEnvelope(nan, 0, 9, 2, true, &out);
  EXPECT_EQ(out.x.size(), 9u);
  UiPlot lg = Wave(100000);
  // Starting at x = 1 keeps the whole range positive, so the log axis can be split into columns
  // and 100000 samples shrink to 604 at most.
  lg.initial_x = 1.0;
  PlotEnvelope(lg, 1, 100000, 300, true, &out);
  EXPECT_LE(out.x.size(), 2u * 300 + 4);
}

// ---------------------------------------------------------------- graphs in the view

class QtGraphTest : public ::testing::Test {
 protected:
  // The model is reset before the view is installed, so nothing from an earlier test is shown. The
  // poll after DisplayPanel lets the view do its work before its widget is looked up; a failed
  // assertion here makes GoogleTest skip the test body.
  void SetUp() override {
    UiResetModel();
    std::string err;
    ASSERT_EQ(InstallQtView(&err), 0) << err;
    panel = NewPanel(0, "Graph", 20, 20, 400, 600);
    graph = NewCtrl(panel, CTRL_GRAPH, "Signal", 10, 10);
    SetCtrlAttribute(panel, graph, ATTR_WIDTH, 560);
    SetCtrlAttribute(panel, graph, ATTR_HEIGHT, 360);
    DisplayPanel(panel);
    Poll();
    plot_widget = dynamic_cast<QCustomPlot*>(QtCtrlWidget(panel, graph));
    ASSERT_NE(plot_widget, nullptr);
  }
  void TearDown() override { UiResetModel(); }
  // The values run from 100 to 1900, so they fit an unsigned type and stay above zero for a log
  // axis. The result is the plot's handle, positive on success, which DeleteGraphPlot takes later.
  int Plot(size_t n, int color = VAL_RED) {
    std::vector<uint32_t> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = static_cast<uint32_t>(1000 + 900 * std::sin(0.01 * static_cast<double>(i)));
    return PlotY(panel, graph, y.data(), static_cast<int>(n), VAL_UNSIGNED_INTEGER, VAL_THIN_LINE,
                 VAL_NO_POINT, VAL_SOLID, 1, color);
  }
  // Waits for at least one repaint beyond the given count. Take the count before polling, since a
  // repaint that is already counted would not end the wait.
  bool Drawn(int replots_before) {
    return qttest::PollUntil([&] { return QtGraphReplots(panel, graph) > replots_before; }, 1000);
  }
  int panel = 0, graph = 0;
  QCustomPlot* plot_widget = nullptr;
};

TEST_F(QtGraphTest, AxesAndPlotsFollowTheModel) {
  const int before = QtGraphReplots(panel, graph);
  ASSERT_GT(Plot(65536), 0);
  SetAxisScalingMode(panel, graph, VAL_XAXIS, VAL_MANUAL, 0, 65535);
  // The lower limit is 1 and not 0 because the axis turns logarithmic next.
  SetAxisScalingMode(panel, graph, VAL_LEFT_YAXIS, VAL_MANUAL, 1, 3000);
  SetCtrlAttribute(panel, graph, ATTR_YMAP_MODE, VAL_LOG);
  SetCtrlAttribute(panel, graph, ATTR_XGRID_VISIBLE, 1);
  SetCtrlAttribute(panel, graph, ATTR_XNAME, "Time / ns");
  ASSERT_TRUE(Drawn(before));
  EXPECT_DOUBLE_EQ(plot_widget->xAxis->range().upper, 65535);
  EXPECT_DOUBLE_EQ(plot_widget->yAxis->range().lower, 1);
  EXPECT_EQ(plot_widget->yAxis->scaleType(), QCPAxis::stLogarithmic);
  EXPECT_TRUE(plot_widget->xAxis->grid()->visible());
  EXPECT_EQ(plot_widget->xAxis->label(), "Time / ns");
  // A fatal check, since graph(0) is dereferenced below and QCustomPlot returns null for an index
  // that does not exist.
  ASSERT_EQ(plot_widget->graphCount(), 1);
  // 65536 points are drawn from their envelope: at most two per column.
  EXPECT_LE(plot_widget->graph(0)->dataCount(), 2 * plot_widget->axisRect()->width() + 4);
  EXPECT_EQ(plot_widget->graph(0)->pen().color(), QColor(Qt::red));
  DeleteGraphPlot(panel, graph, -1, VAL_IMMEDIATE_DRAW);
  // Counted after the delete, so the repaint waited for is one that happens during the polling and
  // not inside the call.
  const int now = QtGraphReplots(panel, graph);
  ASSERT_TRUE(Drawn(now));
  EXPECT_EQ(plot_widget->graphCount(), 0);
}

TEST_F(QtGraphTest, RepaintsAreCappedAndBatched) {
  // Repaints still pending from SetUp are let through first, so they do not count against the cap.
  Poll();
  const int before = QtGraphReplots(panel, graph);
  QElapsedTimer t;
  t.start();
  int plot = 0;
  for (int i = 0; i < 40; ++i) {
    // In the first round plot is 0 and there is nothing to delete; afterwards each round replaces
    // the plot of the one before.
    if (plot) DeleteGraphPlot(panel, graph, plot, VAL_DELAYED_DRAW);
    plot = Plot(4096);
    Poll(1);
  }
  ASSERT_TRUE(Drawn(before));
  const double ms = static_cast<double>(t.elapsed());
  // The limit grows with the time that really passed, so a slow machine does not fail the test:
  // 400 ms allow 2 + 10 = 12 repaints for the 40 changes.
  EXPECT_LE(QtGraphReplots(panel, graph) - before, 2 + static_cast<int>(ms / 40.0));
  // Refresh off: nothing is drawn until it is on again.
  SetCtrlAttribute(panel, graph, ATTR_REFRESH_GRAPH, 0);
  Poll();
  const int off = QtGraphReplots(panel, graph);
  Plot(100, VAL_BLUE);
  // The condition is never true, so the wait runs its full length and a late repaint would still
  // be counted.
  qttest::PollUntil([] { return false; }, 120);
  EXPECT_EQ(QtGraphReplots(panel, graph), off);
  SetCtrlAttribute(panel, graph, ATTR_REFRESH_GRAPH, 1);
  EXPECT_TRUE(Drawn(off));
  // The last plot of the loop and the blue one added while refresh was off.
  EXPECT_EQ(plot_widget->graphCount(), 2);
}

TEST_F(QtGraphTest, CursorsAreDrawnAndDraggedWithTheMouse) {
  Plot(2000);
  SetAxisScalingMode(panel, graph, VAL_XAXIS, VAL_MANUAL, 0, 2000);
  SetAxisScalingMode(panel, graph, VAL_LEFT_YAXIS, VAL_MANUAL, 0, 2000);
  SetCtrlAttribute(panel, graph, ATTR_NUM_CURSORS, 3);
  SetGraphCursor(panel, graph, 1, 500, 500);
  SetGraphCursor(panel, graph, 2, 1000, 1000);
  SetGraphCursor(panel, graph, 3, 1500, 1500);
  qttest::Record(panel, graph);
  const int before = QtGraphReplots(panel, graph);
  ASSERT_TRUE(Drawn(before));
  EXPECT_GE(plot_widget->itemCount(), 3);
  // Drag cursor 2 by its vertical line to x = 1200.
  const int px = static_cast<int>(plot_widget->xAxis->coordToPixel(1000));
  // y = 300 lies well away from the cursors' own heights of 500, 1000 and 1500, so the press meets
  // the line of cursor 2 and no marker.
  const int py = static_cast<int>(plot_widget->yAxis->coordToPixel(300));
  const int to = static_cast<int>(plot_widget->xAxis->coordToPixel(1200));
  QTest::mousePress(plot_widget, Qt::LeftButton, Qt::NoModifier, QPoint(px, py));
  // The stop halfway gives the drag a movement before the release, which the value-changed check
  // below relies on.
  QTest::mouseMove(plot_widget, QPoint((px + to) / 2, py));
  QTest::mouseRelease(plot_widget, Qt::LeftButton, Qt::NoModifier, QPoint(to, py));
  Poll();
  double x = 0, y = 0;
  GetGraphCursor(panel, graph, 2, &x, &y);
  // Less than 560 pixels span 2000 units, so a pixel is worth over 3.5 units and the tolerance is
  // under three pixels. The y value follows the pointer as well, from 1000 down to 300.
  EXPECT_NEAR(x, 1200, 10);
  EXPECT_NEAR(y, 300, 15);
  int active = 0;
  GetActiveGraphCursor(panel, graph, &active);
  EXPECT_EQ(active, 2);
  // Value-changed while it moves, one commit at the release.
  int commits = 0, changes = 0;
  for (const auto& e : Events()) {
    commits += e.event == EVENT_COMMIT;
    changes += e.event == EVENT_VAL_CHANGED;
    if (e.event == EVENT_COMMIT) {
      EXPECT_EQ(e.data1, 2);
    }
  }
  EXPECT_EQ(commits, 1) << qttest::Describe(Events());
  EXPECT_GE(changes, 1) << qttest::Describe(Events());
  // The arrow keys move the active cursor through the model.
  Events().clear();
  plot_widget->setFocus(Qt::MouseFocusReason);
  Poll();
  // Emptied again after the focus change has been polled, so that the first event checked below
  // comes from the key.
  Events().clear();
  QTest::keyClick(plot_widget, Qt::Key_Right);
  Poll();
  double x2 = 0;
  GetGraphCursor(panel, graph, 2, &x2, &y);
  EXPECT_GT(x2, x);
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events().front().event, EVENT_KEYPRESS);
}

TEST_F(QtGraphTest, NearestMarkerWinsOverALinePassingUnderThePointer) {
  SetAxisScalingMode(panel, graph, VAL_XAXIS, VAL_MANUAL, 0, 2000);
  SetAxisScalingMode(panel, graph, VAL_LEFT_YAXIS, VAL_MANUAL, 0, 2000);
  SetCtrlAttribute(panel, graph, ATTR_NUM_CURSORS, 2);
  SetGraphCursor(panel, graph, 1, 1000, 500);
  const int before = QtGraphReplots(panel, graph);
  ASSERT_TRUE(Drawn(before));
  // Cursor 2's marker 6 pixels right of cursor 1's vertical line.
  const double x1 = plot_widget->xAxis->coordToPixel(1000);
  // Six pixels are turned into axis units because cursors are placed by coordinate.
  const double x2 = plot_widget->xAxis->pixelToCoord(x1 + 6);
  SetGraphCursor(panel, graph, 2, x2, 1500);
  // Cursor 1 is made active first, so finding cursor 2 active afterwards can only come from the
  // click.
  SetActiveGraphCursor(panel, graph, 1);
  const int now = QtGraphReplots(panel, graph);
  ASSERT_TRUE(Drawn(now));
  qttest::Record(panel, graph);
  // Press 5 pixels left of the marker: 1 pixel from cursor 1's line.
  const QPoint at(static_cast<int>(std::lround(x1 + 1)),
                  static_cast<int>(std::lround(plot_widget->yAxis->coordToPixel(1500))));
  QTest::mouseClick(plot_widget, Qt::LeftButton, Qt::NoModifier, at);
  Poll();
  int active = 0;
  GetActiveGraphCursor(panel, graph, &active);
  EXPECT_EQ(active, 2);
  double x = 0, y = 0;
  GetGraphCursor(panel, graph, 1, &x, &y);
  EXPECT_EQ(x, 1000) << "cursor 1 stays";
  // Where no marker is near, the line is grabbed.
  const QPoint on_line(static_cast<int>(std::lround(x1)),
                       static_cast<int>(std::lround(plot_widget->yAxis->coordToPixel(200))));
  QTest::mouseClick(plot_widget, Qt::LeftButton, Qt::NoModifier, on_line);
  Poll();
  GetActiveGraphCursor(panel, graph, &active);
  EXPECT_EQ(active, 1);
}

// Axes read on any colours: ticks outside the plot area in the colour of the
// labels, labels apart, whole numbers on a count axis, a narrow log range
// with several labelled ticks.
TEST_F(QtGraphTest, AxesReadOnAnyColoursAndRanges) {
  Plot(2000);
  SetCtrlAttribute(panel, graph, ATTR_PLOT_BGCOLOR, VAL_BLACK);
  SetCtrlAttribute(panel, graph, ATTR_GRAPH_BGCOLOR, VAL_WHITE);
  // The range goes far beyond the 2000 samples on purpose: labels of up to five digits put the
  // spacing to the test.
  SetAxisScalingMode(panel, graph, VAL_XAXIS, VAL_MANUAL, 0, 65535);
  SetAxisScalingMode(panel, graph, VAL_LEFT_YAXIS, VAL_MANUAL, 0, 2000);
  int before = QtGraphReplots(panel, graph);
  ASSERT_TRUE(Drawn(before));
  for (QCPAxis* axis : {plot_widget->xAxis, plot_widget->yAxis}) {
    EXPECT_EQ(axis->tickLengthIn(), 0);
    EXPECT_GT(axis->tickLengthOut(), 0);
    EXPECT_EQ(axis->tickPen().color(), QColor(Qt::black)) << "on the white graph background";
    for (const QString& label : axis->tickVectorLabels())
      EXPECT_FALSE(label.contains('.')) << label.toStdString() << ": a count axis has no decimals";
  }
  // Neighbouring X labels do not overlap.
  const QVector<double> ticks = plot_widget->xAxis->tickVector();
  const QVector<QString> labels = plot_widget->xAxis->tickVectorLabels();
  ASSERT_GE(ticks.size(), 2);
  const QFontMetrics fm(plot_widget->xAxis->tickLabelFont());
  for (int i = 1; i < ticks.size(); ++i) {
    const double gap = plot_widget->xAxis->coordToPixel(ticks[i]) - plot_widget->xAxis->coordToPixel(ticks[i - 1]);
    // Labels are centred on their ticks, so two neighbours need half of each width between them.
    // Two labels of 30 pixels must have ticks more than 34 apart.
    const int half = (fm.horizontalAdvance(labels[i]) + fm.horizontalAdvance(labels[i - 1])) / 2;
    EXPECT_GT(gap, half + 4) << labels[i - 1].toStdString() << " / " << labels[i].toStdString();
  }
  // A precision the program asks for is kept.
  SetCtrlAttribute(panel, graph, ATTR_YPRECISION, 1);
  before = QtGraphReplots(panel, graph);
  ASSERT_TRUE(Drawn(before));
  ASSERT_FALSE(plot_widget->yAxis->tickVectorLabels().isEmpty());
  EXPECT_TRUE(plot_widget->yAxis->tickVectorLabels().front().contains('.'));
  // Less than two decades on a log axis: several labelled ticks.
  SetCtrlAttribute(panel, graph, ATTR_YMAP_MODE, VAL_LOG);
  // From 30 to 1500 is about 1.7 decades, and only 100 and 1000 are powers of ten in it. Three
  // ticks therefore need steps between the decades.
  SetAxisScalingMode(panel, graph, VAL_LEFT_YAXIS, VAL_MANUAL, 30, 1500);
  before = QtGraphReplots(panel, graph);
  ASSERT_TRUE(Drawn(before));
  EXPECT_GE(plot_widget->yAxis->tickVector().size(), 3);
  // A dark graph background gets light axes.
  SetCtrlAttribute(panel, graph, ATTR_GRAPH_BGCOLOR, VAL_BLACK);
  before = QtGraphReplots(panel, graph);
  ASSERT_TRUE(Drawn(before));
  EXPECT_EQ(plot_widget->xAxis->tickPen().color(), QColor(Qt::white));
}

}  // namespace
}  // namespace qv
