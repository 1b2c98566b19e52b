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

int main(int argc, char** argv) {
  qv::qttest::SetTestEnvironment("offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
