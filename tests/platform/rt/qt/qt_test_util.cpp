#include "qt_test_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <sys/stat.h>

#include <cstdlib>

#include <cstdlib>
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

}  // namespace qv::qttest
