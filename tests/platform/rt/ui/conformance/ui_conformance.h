// The conformance suite of the user-interface layer, written against the
// run-time API only (rt_ui.h, the User* calls of ui_view.h and the popup
// answers of headless.h), so that it runs unchanged on every view.
//
// A test program links the OBJECT library qv_ui_conformance and instantiates
// the suite with the views it wants to check:
//
//   #include "platform/rt/ui/conformance/ui_conformance.h"
//   INSTANTIATE_TEST_SUITE_P(Headless, UiConformance,
//                            ::testing::Values(qv::HeadlessViewFactory()),
//                            qv::UiViewFactoryName);
//
// A second view passes its own factory: `install` installs the view (false
// with the reason when it cannot), `remove` takes it off again.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace qv {

struct UiViewFactory {
  std::string name;
  std::function<bool(std::string* why)> install;
  std::function<void()> remove;
};

UiViewFactory HeadlessViewFactory();

inline void PrintTo(const UiViewFactory& f, std::ostream* os) { *os << f.name; }

inline std::string UiViewFactoryName(const ::testing::TestParamInfo<UiViewFactory>& info) {
  return info.param.name;
}

class UiConformance : public ::testing::TestWithParam<UiViewFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace qv
