// The conformance suite of the user-interface layer on the Qt view
// (offscreen platform): the same tests as on the headless view.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qt_test_util.h"

#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/conformance/ui_conformance.h"

namespace qv {

UiViewFactory QtViewFactory() {
  return UiViewFactory{"Qt", [](std::string* why) { return InstallQtView(why) == 0; },
                       [] { RemoveQtView(); }};
}

INSTANTIATE_TEST_SUITE_P(Views, UiConformance, ::testing::Values(QtViewFactory()), UiViewFactoryName);

}  // namespace qv

// After the common test main's set-up.
namespace qv_test {
void TestMainHook(int, char**) { qv::qttest::SetTestEnvironment("offscreen"); }
}  // namespace qv_test
