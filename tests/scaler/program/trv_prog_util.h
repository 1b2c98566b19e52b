// Fixture of the scaler program's in-process tests: a fresh program and
// driver, the shipped message file with popups recorded instead of shown, a
// private settings store and a settings file in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/qv_err.h"
#include "common/qv_prog.h"
#include "platform/kit/kit_backend.h"
#include "platform/rt/rt_toolbox.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_main.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "support/test_env.h"
#include "support/popup_record.h"

namespace trvprog {

using qv_test::CountMessages;
using qv_test::Messages;
using qv_test::RecordPopup;

// Builds one section for each of modules 0 to 3, active or not, so `active` {0, 2} writes ACTIVE =
// 1 for 0 and 2 and ACTIVE = 0 for 1 and 3. `extra` is repeated in every module section, never in
// the base section, and numbers outside 0 to 3 have no effect.
inline std::string IniText(int sim, const std::vector<int>& active, const std::string& extra = "") {
  std::string s = "TRV300 test settings\n[TRV_BASE]\nSIMULATION = " + std::to_string(sim) +
                  "\nTEST_EEPROM = 1\n";
  for (int m = 0; m < 4; ++m) {
    bool on = false;
    for (int a : active) on = on || a == m;
    s += "[TRV_MODULE" + std::to_string(m) + "]\nACTIVE = " + (on ? "1" : "0") +
         "\nENABLE_MEAS = 1\n" + extra + "\n";
  }
  return s;
}

class ProgFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store lies inside the temporary folder, and the variable is set before the resets below
    // so that they already run with it.
    reg_ = std::make_unique<qv_test::ScopedEnv>("QV_REGISTRY_DIR", dir_ / "registry");
    qv::kit::UseNoneBackend();
    qv::trv_reset_driver_state();
    qv::trv_reset_program();
    Messages().clear();
    qv::StringCopyMax(qv::error_dat, QV_SOURCE_DIR "/resources/trv_err.dat", sizeof qv::error_dat);
    qv::errmsg_to_screen = 1;
    qv::errmsg_to_file = 0;
    old_popup_ = qv::set_error_popup(RecordPopup);
    qv::set_shutdown_hook(qv::trv_shutdown);
    std::snprintf(qv::g_prog.data_dir, sizeof qv::g_prog.data_dir, "%s/bin/", QV_BINARY_DIR);
    std::snprintf(qv::g_prog.pdata_dir, sizeof qv::g_prog.pdata_dir, "%s/", dir_.path().c_str());
    ASSERT_EQ(qv::trv_create_parameter_sets(), 0);
    // `meas_info` owns the block and `cur_meas_info` only borrows it, so list, pointer and count
    // have to change together.
    qv::g_mem.meas_info.emplace_back(new qv::TrvMeasInfo{});
    qv::g_mem.cur_meas_info = qv::g_mem.meas_info[0].get();
    qv::g_mem.no_of_meas_info_blocks = 1;
  }
  void TearDown() override {
    // Shut-down comes first, while the program state still exists and the recording popup is still
    // installed.
    qv::trv_shutdown();
    qv::trv_reset_program();
    qv::trv_reset_driver_state();
    qv::set_error_popup(old_popup_);
    qv::set_shutdown_hook(nullptr);
    qv::errmsg_to_file = 1;
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Initialises the driver in simulation of `sim` with the given modules.
  int Init(int sim, const std::vector<int>& active, const std::string& extra = "") {
    std::string ini = Write("trv300.ini", IniText(sim, active, extra));
    std::snprintf(qv::g_prog.trv_ini_file, sizeof qv::g_prog.trv_ini_file, "%s", ini.c_str());
    return qv::init_system(ini.c_str());
  }

  // Declared before `reg_`, so it is destroyed after it: the folder outlives the variable that
  // points into it.
  qv_test::TempDir dir_{"qv_trvprog"};
  std::unique_ptr<qv_test::ScopedEnv> reg_;
  qv::ErrorPopupFn old_popup_ = nullptr;
};

}  // namespace trvprog
