// Fixture of the detector-control program's in-process tests: a fresh
// program and driver, the shipped message file with popups recorded instead
// of shown, the fake clock, a private settings store, settings files in a
// temporary folder and, when asked, a fake bus with detector-control cards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "common/qv_prog.h"
#include "detector/program/grt_state.h"
#include "detector/program/grt_syst.h"
#include "platform/rt/rt_toolbox.h"
#include "tests/detector/driver/grt_test_util.h"
#include "support/popup_record.h"

namespace grtprog {

using qv_test::CountMessages;
using qv_test::Messages;
using qv_test::RecordPopup;

inline qv::_ParVal F(float f) {
  qv::_ParVal v{};
  v.f = f;
  return v;
}
inline qv::_ParVal I(int i) {
  qv::_ParVal v{};
  v.i = i;
  return v;
}
inline qv::_ParVal S(const char* s) {
  qv::_ParVal v{};
  std::snprintf(v.text, sizeof v.text, "%s", s);
  return v;
}

class ProgFixture : public grttest::GrtFixture {
 protected:
  void SetUp() override {
    GrtFixture::SetUp();
    qv::grt_reset_program();
    qv::hardware = 0;
    Messages().clear();
    qv::StringCopyMax(qv::error_dat, QV_SOURCE_DIR "/resources/grt_err.dat", sizeof qv::error_dat);
    qv::errmsg_to_screen = 1;
    qv::errmsg_to_file = 0;
    old_popup_ = qv::set_error_popup(RecordPopup);
    ASSERT_EQ(qv::grt_create_parameter_sets(), 0);
    qv::g_grt.data_dir = dir_.path() + "/";
  }
  void TearDown() override {
    qv::grt_reset_program();
    qv::set_error_popup(old_popup_);
    qv::errmsg_to_file = 1;
    qv::hardware = 0;
    GrtFixture::TearDown();
  }

  // Simulation with these modules active (index 0 = module 1) and keys.
  int InitSim(const std::vector<int>& active, const std::string& keys = "") {
    std::map<int, std::string> mods;
    for (int m : active) mods[m] = "GRT_ACTIVE = 1\n" + keys;
    return qv::init_system(Ini("SIMULATION = 100", mods).c_str());
  }

  qv::ErrorPopupFn old_popup_ = nullptr;
};

}  // namespace grtprog
