// Printing (PrintPanel, PrintCtrl) through QPrinter to the printer or a PDF
// print file, and panel bitmaps saved as JPEG, PNG, TIFF or BMP. Works under
// any view: without a window of the Qt view the panel is built offscreen
// from the model.
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QPageLayout>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPicture>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleOption>
#include <QStyleFactory>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/rt/qt/qt_graph.h"
#include "platform/rt/qt/qt_internal.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/qt/qt_view.h"

namespace qv {

namespace qtimpl {

namespace {

int Attr(const std::map<int, int>& a, int id, int fallback) {
  auto it = a.find(id);
  return it == a.end() ? fallback : it->second;
}

// The source of a rendering: the live window when it shows, else an
// offscreen copy built from the model (kept for the call).
struct Source {
  PanelWin* pw = nullptr;
  std::unique_ptr<PanelWin> copy;
};

// The print style: the plain "Windows" style, with its arrows (spin boxes,
// combo boxes) drawn as polygons instead of its cached arrow bitmaps.
class PrintStyle : public QProxyStyle {
 public:
  explicit PrintStyle(QStyle* base) : QProxyStyle(base) {}
  void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
    int dir = -1;  // 0 up, 1 down, 2 left, 3 right
    switch (pe) {
      case PE_IndicatorArrowUp:
      case PE_IndicatorSpinUp:
      case PE_IndicatorSpinPlus: dir = 0; break;
      case PE_IndicatorArrowDown:
      case PE_IndicatorSpinDown:
      case PE_IndicatorSpinMinus: dir = 1; break;
      case PE_IndicatorArrowLeft: dir = 2; break;
      case PE_IndicatorArrowRight: dir = 3; break;
      default: break;
    }
    if (dir < 0) {
      QProxyStyle::drawPrimitive(pe, opt, p, w);
      return;
    }
    const QRectF r = QRectF(opt->rect).adjusted(1, 1, -1, -1);
    const double size = std::max(2.0, std::min(r.width(), r.height()) * 0.45);
    const QPointF c = r.center();
    const double a = size / 2, b = size / 4;
    QPolygonF tri;
    switch (dir) {
      case 0: tri << QPointF(c.x() - a, c.y() + b) << QPointF(c.x() + a, c.y() + b) << QPointF(c.x(), c.y() - b); break;
      case 1: tri << QPointF(c.x() - a, c.y() - b) << QPointF(c.x() + a, c.y() - b) << QPointF(c.x(), c.y() + b); break;
      case 2: tri << QPointF(c.x() + b, c.y() - a) << QPointF(c.x() + b, c.y() + a) << QPointF(c.x() - b, c.y()); break;
      default: tri << QPointF(c.x() - b, c.y() - a) << QPointF(c.x() - b, c.y() + a) << QPointF(c.x() + b, c.y()); break;
    }
    const QColor ink = (opt->state & State_Enabled) ? opt->palette.color(QPalette::Active, QPalette::ButtonText)
                                                    : opt->palette.color(QPalette::Disabled, QPalette::ButtonText);
    p->save();
    p->setPen(Qt::NoPen);
    p->setBrush(ink);
    p->drawPolygon(tri);
    p->restore();
  }
};

// `for_print`: always a copy, drawn in a style that paints its controls
// with lines and texts only (the default style draws spin boxes and combo
// boxes through bitmaps, which would go onto the paper as pictures).
bool Acquire(int panel, Source* src, std::string* error, bool for_print = false) {
  if (!UiFindPanel(panel)) {
    if (error) *error = "no such panel";
    return false;
  }
  PanelWin* live = LivePanel(panel);
  if (!for_print && live && live->isVisible() && !live->isMinimized()) {
    src->pw = live;
  } else {
    if (!EnsureApp(true, error)) return false;
    src->copy = std::make_unique<PanelWin>(panel, nullptr, false);
    src->copy->SyncAll();
    src->copy->setWindowState(Qt::WindowNoState);
    src->copy->show();  // never on screen (WA_DontShowOnScreen)
    // A hidden panel is still drawn with its controls.
    for (auto& [id, cw] : src->copy->ctrls()) {
      const UiControl* c = UiFindCtrl(panel, id);
      if (cw.w && c) cw.w->setVisible(c->visible);
    }
    src->pw = src->copy.get();
    if (for_print) {
      static QStyle* const windows = QStyleFactory::create("Windows");
      static QStyle* const print_style = windows ? new PrintStyle(windows) : nullptr;
      if (print_style) {
        const QList<QWidget*> widgets = src->copy->content()->findChildren<QWidget*>();
        for (QWidget* w : widgets)
          if (!qobject_cast<QCustomPlot*>(w)) w->setStyle(print_style);
      }
    }
  }
  // Graphs show the model as it is now.
  for (auto& [id, cw] : src->pw->ctrls())
    if (cw.graph) {
      cw.graph->DrawNow();
      cw.graph->replot(QCustomPlot::rpImmediateRefresh);
    }
  return true;
}

// The area of the panel's client area to render, in its coordinates.
QRect AreaOf(PanelWin* pw, int control, bool include_label, int top, int left, int height,
             int width) {
  QWidget* content = pw->content();
  const QRect all(QPoint(0, 0), content->size());
  if (control) {
    CtrlWidgets* cw = pw->Ctrl(control);
    if (!cw || !cw->w) return QRect();
    QRect r = cw->w->geometry();
    if (include_label && cw->label && !cw->label->text().isEmpty()) r = r.united(cw->label->geometry());
    return r.intersected(all);
  }
  if (height < 0 && width < 0 && top <= 0 && left <= 0) return all;
  QRect r(left, top, width < 0 ? all.width() - left : width, height < 0 ? all.height() - top : height);
  return r.intersected(all);
}

void Paint(PanelWin* pw, const QRect& area, QPainter* painter) {
  pw->content()->render(painter, QPoint(0, 0), QRegion(area),
                        QWidget::DrawWindowBackground | QWidget::DrawChildren);
}

// Paints for a printer: the controls as widgets, the graphs as vectors
// (QCustomPlot draws into the printer's own painter, so that curves and
// texts stay sharp at any resolution), the panel background only when asked.
// `mm_per_unit`: millimetres on paper of one panel pixel.
void PaintVector(PanelWin* pw, const QRect& area, QCPPainter* painter, const PrintInk& ink, double mm_per_unit) {
  const bool background = ink.background;
  QWidget* content = pw->content();
  std::vector<GraphView*> graphs;
  for (auto& [id, cw] : pw->ctrls())
    if (cw.graph && cw.graph->isVisibleTo(content)) graphs.push_back(cw.graph);
  // The rest of the panel without its graphs (kept out of this rendering
  // only; nothing changes on the screen).
  for (GraphView* g : graphs) g->setAttribute(Qt::WA_WState_Hidden, true);
  const bool fills = content->autoFillBackground();
  content->setAutoFillBackground(background);
  content->render(painter, QPoint(0, 0), QRegion(area),
                  background ? QWidget::DrawWindowBackground | QWidget::DrawChildren
                             : QWidget::RenderFlags(QWidget::DrawChildren));
  content->setAutoFillBackground(fills);
  for (GraphView* g : graphs) g->setAttribute(Qt::WA_WState_Hidden, false);
  for (GraphView* g : graphs) {
    const QRect r(g->mapTo(content, QPoint(0, 0)), g->size());
    if (!r.intersects(area)) continue;
    painter->save();
    painter->setClipRect(area);
    painter->translate(r.topLeft());
    // Thin curves print at 0.15 mm, whatever the scale.
    g->DrawForPrint(painter, mm_per_unit > 0 ? 0.15 / mm_per_unit : 1.0, ink);
    painter->restore();
  }
}

// A paint device that hands every drawing on to a painter (the printer's)
// in the colours of a print: grey or black-and-white prints stay vectors,
// mapped colour by colour. Lines and texts go dark on light paper; fills
// keep their lightness.
class InkEngine : public QPaintEngine {
 public:
  InkEngine(QPainter* target, const PrintInk& ink)
      : QPaintEngine(QPaintEngine::AllFeatures), target_(target), ink_(ink), base_(target->transform()) {}

  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  Type type() const override { return QPaintEngine::User; }

  void updateState(const QPaintEngineState& st) override {
    const DirtyFlags f = st.state();
    if (f & DirtyTransform) target_->setTransform(st.transform() * base_);
    if (f & DirtyPen) target_->setPen(Pen(st.pen()));
    if (f & DirtyBrush) target_->setBrush(Brush(st.brush(), false));
    if (f & DirtyBrushOrigin) target_->setBrushOrigin(st.brushOrigin());
    if (f & DirtyBackground) target_->setBackground(Brush(st.backgroundBrush(), false));
    if (f & DirtyBackgroundMode) target_->setBackgroundMode(st.backgroundMode());
    if (f & DirtyFont) target_->setFont(st.font());
    if (f & DirtyHints) target_->setRenderHints(st.renderHints());
    if (f & DirtyCompositionMode) target_->setCompositionMode(st.compositionMode());
    if (f & DirtyOpacity) target_->setOpacity(st.opacity());
    if (f & DirtyClipRegion) target_->setClipRegion(st.clipRegion(), st.clipOperation());
    if (f & DirtyClipPath) target_->setClipPath(st.clipPath(), st.clipOperation());
    if (f & DirtyClipEnabled) target_->setClipping(st.isClipEnabled());
  }

  void drawRects(const QRectF* rects, int n) override { target_->drawRects(rects, n); }
  void drawLines(const QLineF* lines, int n) override { target_->drawLines(lines, n); }
  void drawEllipse(const QRectF& r) override { target_->drawEllipse(r); }
  void drawPath(const QPainterPath& path) override { target_->drawPath(path); }
  void drawPoints(const QPointF* points, int n) override { target_->drawPoints(points, n); }
  void drawPolygon(const QPointF* points, int n, PolygonDrawMode mode) override {
    switch (mode) {
      case PolylineMode: target_->drawPolyline(points, n); break;
      case ConvexMode: target_->drawConvexPolygon(points, n); break;
      case WindingMode: target_->drawPolygon(points, n, Qt::WindingFill); break;
      default: target_->drawPolygon(points, n, Qt::OddEvenFill); break;
    }
  }
  void drawTextItem(const QPointF& p, const QTextItem& ti) override { target_->drawTextItem(p, ti); }
  void drawPixmap(const QRectF& r, const QPixmap& pm, const QRectF& sr) override {
    target_->drawImage(r, Image(pm.toImage()), sr);
  }
  void drawImage(const QRectF& r, const QImage& img, const QRectF& sr, Qt::ImageConversionFlags) override {
    target_->drawImage(r, Image(img), sr);
  }
  void drawTiledPixmap(const QRectF& r, const QPixmap& pm, const QPointF& p) override {
    target_->drawTiledPixmap(r, QPixmap::fromImage(Image(pm.toImage())), p);
  }

 private:
  QColor LineColor(const QColor& c) const { return ink_.Line(c, ink_.background ? c : QColor(Qt::white)); }
  QColor Color(const QColor& c, bool line) const {
    if (ink_.mode == VAL_COLOR) return c;
    if (!line || ink_.mode == VAL_GRAYSCALE) return ink_.Fill(c);
    // Black and white: a line or text is black unless it is (nearly) white.
    return qGray(c.rgb()) >= 240 ? QColor(255, 255, 255, c.alpha()) : QColor(0, 0, 0, c.alpha());
  }
  QBrush Brush(QBrush b, bool line) const {
    if (ink_.mode == VAL_COLOR) return b;
    if (const QGradient* g = b.gradient()) {
      QGradient mapped = *g;
      QGradientStops stops = g->stops();
      for (QGradientStop& s : stops) s.second = Color(s.second, line);
      mapped.setStops(stops);
      QBrush out(mapped);
      out.setTransform(b.transform());
      return out;
    }
    if (b.style() == Qt::TexturePattern) {
      QBrush out(Image(b.textureImage()));
      out.setTransform(b.transform());
      return out;
    }
    b.setColor(Color(b.color(), line));
    return b;
  }
  QPen Pen(QPen p) const {
    if (ink_.mode == VAL_COLOR) return p;
    p.setBrush(Brush(p.brush(), true));
    return p;
  }
  QImage Image(const QImage& img) const {
    if (ink_.mode == VAL_COLOR || img.isNull()) return img;
    QImage grey = img.convertToFormat(QImage::Format_Grayscale8);
    if (ink_.mode == VAL_BW) grey = grey.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    return grey;
  }

  QPainter* target_;
  PrintInk ink_;
  QTransform base_;
};

class InkDevice : public QPaintDevice {
 public:
  InkDevice(QPainter* target, const PrintInk& ink, const QSize& size, int dpi_x, int dpi_y)
      : engine_(target, ink), size_(size), dpi_x_(dpi_x), dpi_y_(dpi_y) {}
  ~InkDevice() override = default;
  QPaintEngine* paintEngine() const override { return const_cast<InkEngine*>(&engine_); }

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      case PdmWidthMM: return size_.width() * 254 / (10 * dpi_x_);
      case PdmHeightMM: return size_.height() * 254 / (10 * dpi_y_);
      case PdmNumColors: return 0x7fffffff;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmPhysicalDpiX: return dpi_x_;
      case PdmDpiY:
      case PdmPhysicalDpiY: return dpi_y_;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(QPaintDevice::devicePixelRatioFScale());
      default: return QPaintDevice::metric(m);
    }
  }

 private:
  InkEngine engine_;
  QSize size_;
  int dpi_x_, dpi_y_;
};

// Replaces `path` with what `write` produced in a file beside it.
int ReplaceFile(const std::string& path, const std::function<bool(const QString&)>& write) {
  const QFileInfo fi(Q(path));
  if (fi.fileName().isEmpty()) return UIE_BAD_ARGUMENT;
  if (!fi.absoluteDir().exists()) return UIE_IO;
  if (fi.isDir()) return UIE_IO;
  const QString tmp = fi.absoluteDir().filePath("." + fi.fileName() + ".part" +
                                               QString::number(::getpid()));
  QFile::remove(tmp);
  if (!write(tmp) || QFileInfo(tmp).size() <= 0) {
    QFile::remove(tmp);
    return UIE_IO;
  }
  if (std::rename(tmp.toLocal8Bit().constData(), fi.absoluteFilePath().toLocal8Bit().constData()) != 0) {
    QFile::remove(tmp);
    return UIE_IO;
  }
  return 0;
}

}  // namespace

QImage RenderImage(int panel, int control, bool include_label, int top, int left, int height,
                   int width) {
  Source src;
  std::string error;
  if (!Acquire(panel, &src, &error)) return QImage();
  const QRect area = AreaOf(src.pw, control, include_label, top, left, height, width);
  if (area.isEmpty()) return QImage();
  QImage img(area.size(), QImage::Format_ARGB32_Premultiplied);
  const UiPanel* p = UiFindPanel(panel);
  img.fill(ToQColor(p ? p->backcolor : VAL_PANEL_GRAY));
  QPainter painter(&img);
  painter.translate(-area.topLeft());
  Paint(src.pw, area, &painter);
  painter.end();
  return img.convertToFormat(QImage::Format_RGB32);
}

namespace {

class QtRendererImpl : public UiRenderer {
 public:
  int Print(const UiPrintRequest& r) override {
    Source src;
    std::string error;
    if (!Acquire(r.panel, &src, &error, true)) return UIE_NOT_DONE;
    const QRect area = AreaOf(src.pw, r.control, true, 0, 0, -1, -1);
    if (area.isEmpty()) return UIE_NOT_DONE;
    const bool to_file = !r.file.empty();
    if (!to_file && QPrinterInfo::availablePrinterNames().isEmpty()) {
      // Said to the user, not only on stderr: the print panel stays open
      // for another try.
      MessagePopup("Print",
                   "No printer is installed. Install one in the system's printer settings, or tick "
                   "\"Print to file\" to print into a PDF file.");
      return UIE_NOT_DONE;
    }

    auto print = [&](QPrinter& printer) -> bool {
      const auto& a = r.attributes;
      printer.setPageOrientation(Attr(a, ATTR_ORIENTATION, VAL_PORTRAIT) == VAL_LANDSCAPE
                                     ? QPageLayout::Landscape
                                     : QPageLayout::Portrait);
      const int color = Attr(a, ATTR_COLOR_MODE, VAL_COLOR);
      printer.setColorMode(color == VAL_COLOR ? QPrinter::Color : QPrinter::GrayScale);
      switch (Attr(a, ATTR_DUPLEX, VAL_SIMPLEX)) {
        case VAL_DUPLEX_LONG: printer.setDuplex(QPrinter::DuplexLongSide); break;
        case VAL_DUPLEX_SHORT: printer.setDuplex(QPrinter::DuplexShortSide); break;
        default: printer.setDuplex(QPrinter::DuplexNone); break;
      }
      const int copies = Attr(a, ATTR_NUMCOPIES, -1);
      if (copies > 0) printer.setCopyCount(copies);
      const int xres = Attr(a, ATTR_XRESOLUTION, -1);
      if (xres > 0) printer.setResolution(std::clamp(xres, 72, 2400));
      if (r.confirm_dialog && !to_file) {
        QPrintDialog dlg(&printer, DialogParentForPrint());
        if (ExecModal(dlg) != QDialog::Accepted) return false;
      }
      QPainter painter;
      if (!painter.begin(&printer)) return false;
      // Sizes in device pixels: the printable area, the image at its
      // screen size (96 dpi), then the print area and offsets asked for.
      const QRectF page = printer.pageLayout().paintRectPixels(printer.resolution());
      const double dev_per_mm = printer.resolution() / 25.4;
      const double screen_to_dev = printer.resolution() / 96.0;
      double w = area.width() * screen_to_dev, h = area.height() * screen_to_dev;
      const int aw = Attr(a, ATTR_PRINT_AREA_WIDTH, 0), ah = Attr(a, ATTR_PRINT_AREA_HEIGHT, 0);
      const double aspect = static_cast<double>(area.height()) / std::max(1, area.width());
      if (r.scaling == VAL_SCALE_TO_PAGE || (aw == -1 && ah == -1)) {
        w = page.width();
        h = w * aspect;
        if (h > page.height()) {
          h = page.height();
          w = h / aspect;
        }
      } else if (aw > 0 || ah > 0 || aw == -1 || ah == -1) {
        const double mw = aw == -1 ? page.width() : aw * dev_per_mm / 16.0;
        const double mh = ah == -1 ? page.height() : ah * dev_per_mm / 16.0;
        if (aw != 0 && ah != 0) {
          w = mw;
          h = mh;
        } else if (aw != 0) {
          w = mw;
          h = w * aspect;
        } else {
          h = mh;
          w = h / aspect;
        }
      }
      if (Attr(a, ATTR_PRINT_FIT_TO_PAGE, 1) && (w > page.width() || h > page.height())) {
        const double f = std::min(page.width() / w, page.height() / h);
        w *= f;
        h *= f;
      }
      const int xo = Attr(a, ATTR_XOFFSET, -1), yo = Attr(a, ATTR_YOFFSET, -1);
      const double x = xo < 0 ? (page.width() - w) / 2 : xo * dev_per_mm / 16.0;
      const double y = yo < 0 ? (page.height() - h) / 2 : yo * dev_per_mm / 16.0;
      const QRectF target(x, y, w, h);
      // Recorded as a picture at the panel's own size, then played into
      // the printer scaled, through the ink of the colour mode: Qt would
      // render widgets straight into a printer through one page-sized
      // bitmap; through a picture every line and text stays a vector.
      PrintInk ink;
      ink.mode = color;
      ink.background = Attr(a, ATTR_PRINT_BACKGROUND, 0) != 0;
      QPicture picture;
      {
        QCPPainter pp(&picture);
        // A transform that is no plain translation keeps the style from
        // drawing its buttons and frames through cached bitmaps.
        pp.setWorldTransform(QTransform(1.0, 1e-9, 1e-9, 1.0, 0.0, 0.0));
        PaintVector(src.pw, area, &pp, ink, w / area.width() / dev_per_mm);
        pp.end();
      }
      painter.save();
      painter.translate(target.topLeft());
      painter.scale(w / area.width(), h / area.height());
      painter.translate(-area.topLeft() * 1.0);
      {
        // The picture plays at the device's resolution against its own:
        // the ink device takes the picture's, so the scale is ours alone.
        InkDevice dev(&painter, ink, area.size() + QSize(area.left(), area.top()), picture.logicalDpiX(),
                      picture.logicalDpiY());
        QPainter ip(&dev);
        ip.drawPicture(QPointF(0, 0), picture);
        ip.end();
      }
      painter.restore();
      return painter.end();
    };

    if (!to_file) {
      QPrinter printer(QPrinter::HighResolution);
      return print(printer) ? 0 : UIE_NOT_DONE;
    }
    int st = ReplaceFile(r.file, [&](const QString& tmp) {
      QPrinter printer(QPrinter::HighResolution);
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(tmp);
      printer.setCreator("qv");
      printer.setDocName(QFileInfo(Q(r.file)).completeBaseName());
      return print(printer);
    });
    return st == 0 ? 0 : UIE_NOT_DONE;
  }

  int SaveBitmap(const UiBitmapInfo& b, const std::string& path, int type, int quality) override {
    const char* format = nullptr;
    switch (type) {
      case VAL_BITMAP_BMP: format = "bmp"; break;
      case VAL_BITMAP_JPEG: format = "jpeg"; break;
      case VAL_BITMAP_PNG: format = "png"; break;
      case VAL_BITMAP_TIFF: format = "tiff"; break;
      default: return UIE_BAD_ARGUMENT;
    }
    std::string error;
    if (!EnsureApp(true, &error)) return UIE_NOT_DONE;
    if (!QImageWriter::supportedImageFormats().contains(format)) return UIE_NOT_SUPPORTED;
    const QImage img = RenderImage(b.panel, b.control, b.include_label, b.top, b.left, b.height, b.width);
    if (img.isNull()) return UIE_NOT_DONE;
    return ReplaceFile(path, [&](const QString& tmp) {
      QImageWriter writer(tmp, format);
      if (type == VAL_BITMAP_JPEG) writer.setQuality(std::clamp(quality, 0, 100));
      return writer.write(img);
    });
  }

 private:
  static QWidget* DialogParentForPrint() {
    PanelWin* pw = LivePanel(GetActivePanel());
    return pw && pw->isVisible() ? pw->window() : nullptr;
  }
};

QtRendererImpl& Renderer() {
  static QtRendererImpl r;
  return r;
}

}  // namespace

}  // namespace qtimpl

UiRenderer* QtRenderer() { return &qtimpl::Renderer(); }

UiRenderer* InstallQtRenderer() {
  SetUiRenderer(QtRenderer());
  return QtRenderer();
}

}  // namespace qv
