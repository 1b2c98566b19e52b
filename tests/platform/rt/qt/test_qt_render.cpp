// Printing to PDF print files and panel bitmaps, with the Qt view and with
// the renderer alone (as under the headless view).
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "qt_test_util.h"

namespace qv {
namespace {

// A file that cannot be opened gives an empty string, for which the callers' size check fails and
// PdfPages returns 0.
std::string ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "";
  return f.readAll().toStdString();
}

// Pages of a PDF: page objects ("/Type /Page", not "/Pages").
int PdfPages(const std::string& pdf) {
  int n = 0;
  // The searched text is 11 characters long, so the character at `at + 11` tells a page from the
  // page tree: an 's' there means \"/Pages\" and is not counted. A match at the very end of the
  // data counts as a page.
  for (size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1))
    if (at + 11 >= pdf.size() || pdf[at + 11] != 's') ++n;
  return n;
}

class QtRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiResetModel();
    ASSERT_TRUE(dir.isValid());
    // Without the view, an installed one has to be removed first, because TearDown of the test
    // before has put it back. The renderer then works alone.
    if (with_view) {
      std::string err;
      ASSERT_EQ(InstallQtView(&err), 0) << err;
    } else {
      RemoveQtView();
      InstallQtRenderer();
    }
    panel = NewPanel(0, "Print me", 20, 20, 300, 420);
    SetPanelAttribute(panel, ATTR_BACKCOLOR, VAL_WHITE);
    graph = NewCtrl(panel, CTRL_GRAPH, "Signal", 10, 10);
    SetCtrlAttribute(panel, graph, ATTR_WIDTH, 300);
    SetCtrlAttribute(panel, graph, ATTR_HEIGHT, 200);
    SetCtrlAttribute(panel, graph, ATTR_PLOT_BGCOLOR, VAL_BLACK);
    std::vector<uint32_t> y(3000);
    // A sawtooth from 0 to 999 that starts again about every 143 samples, so the curve crosses the
    // plot many times and leaves plenty of green to find.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint32_t>((i * 7) % 1000);
    ASSERT_GT(PlotY(panel, graph, y.data(), static_cast<int>(y.size()), VAL_UNSIGNED_INTEGER,
                    VAL_THIN_LINE, VAL_NO_POINT, VAL_SOLID, 1, VAL_GREEN),
              0);
    NewCtrl(panel, CTRL_COMMAND_BUTTON, "OK", 250, 330);
    // Under the renderer alone the panel is never displayed, and the tests print and grab it
    // hidden.
    if (with_view) DisplayPanel(panel);
    qttest::Poll();
  }
  void TearDown() override {
    UiResetModel();
    std::string err;
    InstallQtView(&err);  // the other tests expect the view
  }
  QString File(const char* name) { return dir.filePath(name); }
  // Read by SetUp, so a derived fixture has to set it before it calls the SetUp of this class.
  bool with_view = true;
  QTemporaryDir dir;
  int panel = 0, graph = 0;
};

TEST_F(QtRenderTest, PrintPanelMakesAOnePagePdf) {
  const QString pdf = File("panel.prt");
  ASSERT_EQ(PrintPanel(panel, pdf.toUtf8().constData(), VAL_FULL_SCALE, VAL_FULL_PANEL, 0), 0);
  const std::string bytes = ReadAll(pdf);
  // Fatal, so that a missing or nearly empty file ends the test before its content is examined.
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
  EXPECT_EQ(PdfPages(bytes), 1);
  // Landscape, grey and a control alone give one page each as well.
  SetPrintAttribute(ATTR_ORIENTATION, VAL_LANDSCAPE);
  SetPrintAttribute(ATTR_COLOR_MODE, VAL_GRAYSCALE);
  const QString ctrl = File("graph.prt");
  ASSERT_EQ(PrintCtrl(panel, graph, ctrl.toUtf8().constData(), VAL_SCALE_TO_PAGE, 0), 0);
  EXPECT_EQ(PdfPages(ReadAll(ctrl)), 1);
}

// The page as pdftoppm renders it at `dpi` (poppler-utils), or a null image.
QImage RenderPdfPage(const QString& pdf, int dpi, const QString& out_base) {
  // With -singlefile pdftoppm adds no page number to the name, so the output is exactly out_base +
  // \".png\".
  const std::string cmd = "pdftoppm -r " + std::to_string(dpi) + " -png -singlefile '" +
                          pdf.toStdString() + "' '" + out_base.toStdString() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return QImage();
  return QImage(out_base + ".png");
}

// The limits on red and blue keep out white paper and the yellow background, which are both high
// in green too: yellow at 255, 255, 0 fails on its red.
bool Greenish(QRgb c) { return qGreen(c) > 100 && qRed(c) < 90 && qBlue(c) < 90; }

// Printing draws graphs as vectors: at 300 dpi the curve is a thin sharp
// line (an enlarged screen bitmap cannot be thinner than one screen pixel
// scaled up, here about 5 device pixels), the file stays small, and the
// panel's background is left off the paper unless asked for.
TEST_F(QtRenderTest, PrintedGraphIsAVectorCurveOnWhitePaper) {
  if (std::system("command -v pdftoppm >/dev/null 2>&1") != 0) GTEST_SKIP() << "pdftoppm (poppler-utils) is missing";
  SetPanelAttribute(panel, ATTR_BACKCOLOR, VAL_YELLOW);
  // The sawtooth from SetUp is removed because its steep flanks would be measured along with the
  // new curve. The sine that replaces it has three periods between 100 and 900, inside the axis
  // range of 0 to 1000.
  DeleteGraphPlot(panel, graph, -1, VAL_IMMEDIATE_DRAW);
  std::vector<double> y(3000);
  for (size_t i = 0; i < y.size(); ++i) y[i] = 500 + 400 * std::sin(2 * M_PI * static_cast<double>(i) / 1000.0);
  ASSERT_GT(PlotY(panel, graph, y.data(), static_cast<int>(y.size()), VAL_DOUBLE, VAL_THIN_LINE, VAL_NO_POINT,
                  VAL_SOLID, 1, VAL_GREEN),
            0);
  SetAxisScalingMode(panel, graph, VAL_LEFT_YAXIS, VAL_MANUAL, 0, 1000);
  qttest::Poll();
  const QString pdf = File("vector.prt");
  ASSERT_EQ(PrintPanel(panel, pdf.toUtf8().constData(), VAL_SCALE_TO_PAGE, VAL_FULL_PANEL, 0), 0);
  EXPECT_LT(QFileInfo(pdf).size(), 300 * 1024);
  const QImage page = RenderPdfPage(pdf, 300, File("page"));
  ASSERT_FALSE(page.isNull());
  // min_run starts above any possible height, so the first finished run replaces it.
  int min_run = 1 << 30, columns = 0, yellow = 0;
  for (int x = 0; x < page.width(); ++x) {
    // `run` is the height of the green stretch being followed down this column, and `best` the
    // tallest one so far. A stretch is measured when the first pixel that is not green ends it.
    int run = 0, best = 0;
    for (int yy = 0; yy < page.height(); ++yy) {
      const QRgb c = page.pixel(x, yy);
      if (qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) < 80) ++yellow;
      if (Greenish(c)) {
        best = std::max(best, ++run);
      } else if (run) {
        if (best > 0) min_run = std::min(min_run, run);
        run = 0;
      }
    }
    columns += best > 0;
  }
  EXPECT_GT(columns, page.width() / 3) << "the curve is on the page";
  EXPECT_GE(min_run, 1);
  // The smallest run is the one to judge by, since steep parts of the sine cross a column over
  // many pixels; the thickness of the line shows at its flat crests.
  EXPECT_LE(min_run, 3) << "a sharp thin curve, not an enlarged bitmap";
  EXPECT_EQ(yellow, 0) << "no panel background unless asked";
  // Asked for, the background is printed.
  SetPrintAttribute(ATTR_PRINT_BACKGROUND, 1);
  ASSERT_EQ(PrintPanel(panel, pdf.toUtf8().constData(), VAL_SCALE_TO_PAGE, VAL_FULL_PANEL, 0), 0);
  // Switched back as soon as the print is done, so that the setting does not carry over to a later
  // one.
  SetPrintAttribute(ATTR_PRINT_BACKGROUND, 0);
  // 50 dpi are enough to find a filled area, and looking at every second pixel both ways reads
  // only a quarter of them.
  const QImage with_bg = RenderPdfPage(pdf, 50, File("page_bg"));
  ASSERT_FALSE(with_bg.isNull());
  int yellow_bg = 0;
  for (int x = 0; x < with_bg.width(); x += 2)
    for (int yy = 0; yy < with_bg.height(); yy += 2) {
      const QRgb c = with_bg.pixel(x, yy);
      yellow_bg += qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) < 80;
    }
  EXPECT_GT(yellow_bg, 100);
}

TEST_F(QtRenderTest, PrintToAPlaceThatCannotBeWrittenIsNotDone) {
  const QString missing = File("no/such/dir/x.prt");
  EXPECT_EQ(PrintPanel(panel, missing.toUtf8().constData(), VAL_FULL_SCALE, VAL_FULL_PANEL, 0),
            UIE_NOT_DONE);
  EXPECT_FALSE(QFile::exists(missing));
  // The target here is an existing directory, which cannot be opened as a file.
  EXPECT_EQ(PrintPanel(panel, dir.path().toUtf8().constData(), VAL_FULL_SCALE, VAL_FULL_PANEL, 0),
            UIE_NOT_DONE);
  EXPECT_TRUE(UIE_NOT_DONE & 0x400);
  // A failed print leaves no temporary file behind.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

struct BitmapCase {
  const char* name;
  int (*save)(int, const char*);
  const char* ext;
};

// Fits the JPEG function, which takes a third argument, to the two-argument pointer in BitmapCase.
int SaveJpeg(int b, const char* p) { return SaveBitmapToJPEGFile(b, p, 90); }

class QtBitmapTest : public QtRenderTest, public ::testing::WithParamInterface<BitmapCase> {};

TEST_P(QtBitmapTest, PanelBitmapIsSavedInItsFormat) {
  const BitmapCase& c = GetParam();
  int bitmap = 0;
  // A width and height of -1 ask for the whole panel. NewPanel was given the height before the
  // width, 300 and then 420, so the image must be 420 wide and 300 high.
  ASSERT_EQ(GetPanelDisplayBitmap(panel, VAL_FULL_PANEL, 0, 0, -1, -1, &bitmap), 0);
  const QString path = File((std::string("panel.") + c.ext).c_str());
  ASSERT_EQ(c.save(bitmap, path.toUtf8().constData()), 0);
  QImage img(path);
  ASSERT_FALSE(img.isNull()) << c.name;
  EXPECT_EQ(img.width(), 420);
  EXPECT_EQ(img.height(), 300);
  DiscardBitmap(bitmap);
}

INSTANTIATE_TEST_SUITE_P(Formats, QtBitmapTest,
                         ::testing::Values(BitmapCase{"png", SaveBitmapToPNGFile, "png"},
                                           BitmapCase{"jpeg", SaveJpeg, "jpg"},
                                           BitmapCase{"tiff", SaveBitmapToTIFFFile, "tif"},
                                           BitmapCase{"bmp", SaveBitmapToBMPFile, "bmp"}),
                         [](const ::testing::TestParamInfo<BitmapCase>& i) { return std::string(i.param.name); });

// The graph area has its curve: some green among the black.
void ExpectCurveIn(const QImage& img) {
  // Counts with limits instead of exact colours, so smoothed edges and JPEG-like deviations do not
  // matter. The 1000 black pixels are a small part of the 60000 in a graph of 300 by 200.
  int green = 0, black = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      if (qGreen(p) > 150 && qRed(p) < 100 && qBlue(p) < 100) ++green;
      if (qRed(p) < 30 && qGreen(p) < 30 && qBlue(p) < 30) ++black;
    }
  EXPECT_GT(green, 100);
  EXPECT_GT(black, 1000);
}

TEST_F(QtRenderTest, ControlBitmapShowsTheGraph) {
  int bitmap = 0;
  // The 0 leaves the label out, so the image has exactly the size of the control.
  ASSERT_EQ(GetCtrlDisplayBitmap(panel, graph, 0, &bitmap), 0);
  const QString path = File("graph.png");
  ASSERT_EQ(SaveBitmapToPNGFile(bitmap, path.toUtf8().constData()), 0);
  QImage img(path);
  ASSERT_EQ(img.size(), QSize(300, 200));
  ExpectCurveIn(img);
}

TEST_F(QtRenderTest, SavingOverAGoodFileFailsSafely) {
  const QString path = File("keep.png");
  { std::ofstream(path.toStdString()) << "old"; }
  // The handle belongs to no bitmap. The call has to fail with a negative status and leave the
  // file that is already there as it was.
  EXPECT_LT(SaveBitmapToPNGFile(987654, path.toUtf8().constData()), 0);  // no such bitmap
  EXPECT_EQ(ReadAll(path), "old");
}

class QtRendererAloneTest : public QtRenderTest {
 protected:
  // The flag is set first because the inherited SetUp decides by it between view and renderer.
  void SetUp() override {
    with_view = false;
    QtRenderTest::SetUp();
  }
};

TEST_F(QtRendererAloneTest, HiddenPanelIsPrintedAndGrabbedOffscreen) {
  // Makes sure that the view is really gone; otherwise the rest would pass without testing the
  // renderer alone.
  ASSERT_FALSE(QtViewInstalled());
  const QString pdf = File("headless.prt");
  ASSERT_EQ(PrintPanel(panel, pdf.toUtf8().constData(), VAL_FULL_SCALE, VAL_FULL_PANEL, 0), 0);
  EXPECT_EQ(PdfPages(ReadAll(pdf)), 1);
  int bitmap = 0;
  ASSERT_EQ(GetCtrlDisplayBitmap(panel, graph, 0, &bitmap), 0);
  const QString png = File("headless.png");
  ASSERT_EQ(SaveBitmapToPNGFile(bitmap, png.toUtf8().constData()), 0);
  ExpectCurveIn(QImage(png));
}

}  // namespace
}  // namespace qv
