// Printing (PrintPanel, PrintCtrl) through QPrinter to the printer or a PDF
// print file, and panel bitmaps saved as JPEG, PNG, TIFF or BMP. Works under
// any view: without a window of the Qt view the panel is built offscreen
// from the model.
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QPageLayout>
#include <QPainter>
#include <QPicture>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/rt/qt/qt_graph.h"
#include "platform/rt/qt/qt_internal.h"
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

bool Acquire(int panel, Source* src, std::string* error) {
  if (!UiFindPanel(panel)) {
    if (error) *error = "no such panel";
    return false;
  }
  PanelWin* live = LivePanel(panel);
  if (live && live->isVisible() && !live->isMinimized()) {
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
void PaintVector(PanelWin* pw, const QRect& area, QCPPainter* painter, bool background, double mm_per_unit) {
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
    g->DrawForPrint(painter, mm_per_unit > 0 ? 0.15 / mm_per_unit : 1.0);
    painter->restore();
  }
}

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
    if (!Acquire(r.panel, &src, &error)) return UIE_NOT_DONE;
    const QRect area = AreaOf(src.pw, r.control, true, 0, 0, -1, -1);
    if (area.isEmpty()) return UIE_NOT_DONE;
    const bool to_file = !r.file.empty();
    if (!to_file && QPrinterInfo::availablePrinterNames().isEmpty()) return UIE_NOT_DONE;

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
      if (color == VAL_COLOR) {
        // Recorded as a picture at the panel's own size, then played into
        // the printer scaled: Qt would render widgets straight into a
        // printer through one page-sized bitmap; through a picture every
        // line and text stays a vector.
        QPicture picture;
        {
          QCPPainter pp(&picture);
          PaintVector(src.pw, area, &pp, Attr(a, ATTR_PRINT_BACKGROUND, 0) != 0,
                      w / area.width() / dev_per_mm);
          pp.end();
        }
        // A picture plays at the printer's resolution against its own
        // (it scales by their ratio itself): the rest of the scale is ours.
        const double fx = static_cast<double>(printer.logicalDpiX()) / picture.logicalDpiX();
        const double fy = static_cast<double>(printer.logicalDpiY()) / picture.logicalDpiY();
        painter.save();
        painter.translate(target.topLeft());
        painter.scale(w / area.width() / fx, h / area.height() / fy);
        painter.translate(-area.topLeft() * 1.0);
        painter.drawPicture(QPointF(0, 0), picture);
        painter.restore();
      } else {
        // Grey or black and white: drawn from a picture at twice the screen size.
        QImage img(area.size() * 2, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::white);
        QCPPainter ip(&img);
        ip.scale(2.0, 2.0);
        ip.translate(-area.topLeft());
        PaintVector(src.pw, area, &ip, Attr(a, ATTR_PRINT_BACKGROUND, 0) != 0, 0.0);
        ip.end();
        QImage grey = img.convertToFormat(QImage::Format_Grayscale8);
        if (color == VAL_BW) grey = grey.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
        painter.drawImage(target, grey);
      }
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
