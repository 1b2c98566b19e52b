// The conformance suite on the headless view.
#include "platform/rt/ui/conformance/ui_conformance.h"

namespace qv {

INSTANTIATE_TEST_SUITE_P(Views, UiConformance, ::testing::Values(HeadlessViewFactory()), UiViewFactoryName);

}  // namespace qv
