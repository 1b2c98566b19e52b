// A graph control drawn with QCustomPlot: waveform and X/Y plots, axes,
// grids, colours, the three cursors, batched refresh and capped repaints.
#pragma once

#include <qcustomplot.h>

#include <QElapsedTimer>
#include <QTimer>

#include <array>
#include <map>

#include "platform/rt/qt/qt_envelope.h"
#include "platform/rt/qt/qt_internal.h"

namespace qv::qtimpl {

// The colours of a print: the colour mode (VAL_BW, VAL_GRAYSCALE,
// VAL_COLOR) and whether backgrounds are printed. Without them the paper is
// white, and what was drawn light on a dark area is made dark.
struct PrintInk {
  int mode = VAL_COLOR;
  bool background = false;
  // A fill (a background, a solid marker) and a line or text drawn on `under`.
  QColor Fill(const QColor& c) const;
  QColor Line(const QColor& c, const QColor& under) const;
  // What the paper shows of a background colour (white when not printed).
  QColor Under(const QColor& bg) const { return background ? Fill(bg) : QColor(Qt::white); }
};

class GraphView : public QCustomPlot {
 public:
  GraphView(int panel, int control, bool live, QWidget* parent);
  ~GraphView() override { Settle(); }

  // The model changed: draw it at the next repaint slot (at most about 25
  // per second). While the graph's refresh is off only a GraphRefresh, an
  // axis change or a resize draws.
  void Invalidate();
  // Draws now (printing, bitmaps, ProcessDrawEvents).
  void DrawNow();
  // Draws the graph as vectors into `painter` (a printer's) at the widget's
  // size in the painter's units, in the colours of `ink`; one-pixel pens get
  // `hairline` units. The screen keeps its colours.
  void DrawForPrint(QCPPainter* painter, double hairline, const PrintInk& ink);
  bool pending() const { return dirty_; }
  int replots() const { return replots_; }

  static constexpr int kMinRepaintMs = 40;
  // Graphs whose repaint slot is taken and not yet drawn (the view then
  // looks at Qt's timers at every poll).
  static int RepaintsWaiting();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  struct PlotItem {
    QCPGraph* graph = nullptr;  // sorted X
    QCPCurve* curve = nullptr;  // X/Y data in any order
  };
  struct CursorItems {
    QCPItemLine* vline = nullptr;
    QCPItemLine* hline = nullptr;
    QCPItemTracer* cross = nullptr;  // short cross
    QCPItemTracer* point = nullptr;
  };

  void Build();
  void ApplyAxes(const UiGraph& g);
  void ApplyPlots(const UiGraph& g);
  void ApplyCursors(const UiGraph& g);
  int CursorNear(const QPoint& pos) const;
  void DragTo(const QPoint& pos, UiCursorDrag how);

  static constexpr int kDefaultTextSize = 13;  // a control's text size unless set
  int panel_, control_;
  bool live_;
  QFont base_font_;
  bool dirty_ = false;
  int replots_ = 0;
  QTimer timer_;
  bool waiting_ = false;  // counted in RepaintsWaiting
  void Settle();
  QElapsedTimer since_;
  std::map<int, PlotItem> plots_;
  std::array<CursorItems, 3> cursors_{};
  int dragging_ = 0;  // cursor being dragged, 0 none
  QElapsedTimer drag_since_;
  PlotPoints scratch_;
};

}  // namespace qv::qtimpl
