#include "qt_test_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

namespace qv::qttest {

namespace {

int CtrlCb(int panel, int control, int event, void*, int d1, int d2) {
  Events().push_back({panel, control, event, d1, d2});
  return 0;
}

int PanelCb(int panel, int event, void*, int d1, int d2) {
  Events().push_back({panel, 0, event, d1, d2});
  return 0;
}

}  // namespace

std::vector<Seen>& Events() {
  static std::vector<Seen> events;
  return events;
}

std::string Describe(const std::vector<Seen>& events) {
  std::ostringstream os;
  for (const Seen& s : events)
    os << "[ctrl " << s.control << " ev " << s.event << " " << s.data1 << "," << s.data2 << "] ";
  return os.str();
}

void SetTestEnvironment(const char* platform) {
  if (!std::getenv("QV_REGISTRY_DIR")) ::setenv("QV_REGISTRY_DIR", QV_BINARY_DIR "/test-registry", 1);
  ::unsetenv("QT_QPA_PLATFORMTHEME");
  if (platform && *platform) ::setenv("QT_QPA_PLATFORM", platform, 1);
}

void Record(int panel, int control) { InstallCtrlCallback(panel, control, CtrlCb, nullptr); }
void RecordPanel(int panel) { InstallPanelCallback(panel, PanelCb, nullptr); }

void Poll(int times) {
  for (int i = 0; i < times; ++i) ProcessSystemEvents();
}

bool PollUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    ProcessSystemEvents();
    QThread::msleep(2);
  }
  return true;
}

std::string ScreenshotDir(const char* program, const char* env_var) {
  if (const char* d = env_var ? std::getenv(env_var) : nullptr; d && *d) {
    QDir().mkpath(d);
    return d;
  }
  const std::string dir = std::string(QV_BINARY_DIR) + "/test-output/" + program;
  QDir().mkpath(QString::fromStdString(dir));
  return dir;
}

double BackgroundShare(const QImage& img) {
  std::map<QRgb, int> count;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ++count[img.pixel(x, y) & 0xFFFFFF];
  int most = 0;
  for (const auto& [rgb, c] : count) most = std::max(most, c);
  return most / (static_cast<double>(img.width()) * img.height());
}

Shot Examine(const QImage& img) {
  Shot s;
  std::map<QRgb, int> count;
  int x0 = img.width(), y0 = img.height(), x1 = -1, y1 = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y) & 0xFFFFFF;
      ++count[p];
      if (p != 0xFFFFFF) ++s.drawn;
      if (qRed(p) < 20 && qGreen(p) < 20 && qBlue(p) < 20) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
  for (const auto& [rgb, c] : count)
    if (c >= 200) ++s.colours;
  if (x1 < 0) return s;
  s.black = QRect(QPoint(x0, y0), QPoint(x1, y1));
  for (int y = s.black.top(); y <= s.black.bottom(); ++y)
    for (int x = s.black.left(); x <= s.black.right(); ++x) {
      // A trace colour: saturated (the grid's greys and the text's white are not).
      const QRgb p = img.pixel(x, y);
      const int hi = std::max({qRed(p), qGreen(p), qBlue(p)}), lo = std::min({qRed(p), qGreen(p), qBlue(p)});
      if (hi - lo >= 90) ++s.curve;
    }
  return s;
}

}  // namespace qv::qttest
