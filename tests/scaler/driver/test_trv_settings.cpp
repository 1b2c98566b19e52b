// Settings file, defaults and clamps, forced mode, the simulation matrix and
// the initialisation lifecycle (program and library builds).
#include <cmath>
#include <cstring>

#include "tests/scaler/driver/trv_test_util.h"

namespace {

using trvtest::TrvFixture;

std::string Fixture(const char* name) { return std::string(QV_SOURCE_DIR) + "/tests/data/trv/" + name; }

TEST_F(TrvFixture, EmptyModuleSectionsGiveTheDefaults) {
  EXPECT_EQ(qv::TRV_init(Fixture("empty_modules.ini").c_str()), qv::TRV_NO_ACT_MOD);
  EXPECT_EQ(qv::trv_err, qv::TRV_NO_ACT_MOD);
  for (int m = 0; m < 8; m++) {
    const Trvdata& r = qv::trv_orig[m];
    const qv::_ScalerPrivData& p = qv::trv_priv_orig[m];
    SCOPED_TRACE(m);
    EXPECT_EQ(+r.base_adr, m == 0 ? 0x380 : 0x280 + (m - 1) * 0x20);
    EXPECT_EQ(+r.init, -1);
    EXPECT_EQ(+r.active, 0);
    EXPECT_EQ(+r.test_eep, 1);
    EXPECT_EQ(+r.mode, 0);
    EXPECT_EQ(+r.enable_meas, 0);
    EXPECT_EQ(+r.trigger, 0);
    EXPECT_FLOAT_EQ(+r.gate_level_a, -2.5f);
    EXPECT_FLOAT_EQ(+r.gate_level_b, -2.5f);
    EXPECT_FLOAT_EQ(+r.inp_threshold_a, -0.1f);
    EXPECT_FLOAT_EQ(+r.inp_threshold_b, -0.1f);
    EXPECT_EQ(+r.event_threshold_a, 1);
    EXPECT_EQ(+r.event_threshold_b, 1);
    EXPECT_FLOAT_EQ(+r.collect_time, 1.0f);
    EXPECT_EQ(p.timer_code, 0xA710);
    EXPECT_EQ(+r.start_ptr, 0);
    EXPECT_EQ(+r.end_ptr, 0);
    EXPECT_FLOAT_EQ(+r.macro_time, 1000.0f);
    EXPECT_FLOAT_EQ(p.macro_setting, 1000.0f);
    EXPECT_FLOAT_EQ(+r.trig_threshold, 0.1f);
    EXPECT_EQ(+r.sweeps, 0u);
    EXPECT_EQ(+r.pci_card_no, m);
    EXPECT_EQ(p.pci_bus_no, -1);
    EXPECT_EQ(+r.inp_holdoff, 15);
    EXPECT_EQ(+r.out12v, 0);
    EXPECT_FLOAT_EQ(p.gate_min, -2.0f);
    EXPECT_FLOAT_EQ(p.thr_max, 1.0f);
    EXPECT_EQ(p.kernel_handle, -1);
  }
  EXPECT_EQ(+qv::trv_orig[2].base_adr, 0x2A0);
}

TEST_F(TrvFixture, OutOfRangeKeysAreClamped) {
  ASSERT_EQ(qv::TRV_init(Fixture("clamps.ini").c_str()), 0);
  const Trvdata& r = qv::trv_orig[0];
  const qv::_ScalerPrivData& p = qv::trv_priv_orig[0];
  EXPECT_EQ(qv::sync_adr, 0x3FE);
  EXPECT_EQ(qv::test_eep, 7);
  EXPECT_EQ(+r.test_eep, 7);
  EXPECT_EQ(+r.base_adr, 0x3FC);
  EXPECT_EQ(+r.active, 1);
  EXPECT_EQ(+r.mode, 0);        // MEAS_MODE is not taken from the file
  EXPECT_EQ(+r.accumulate, 0);  // nor ACCUMULATE
  EXPECT_EQ(+r.enable_meas, 0);
  EXPECT_EQ(+r.trigger, 2);
  EXPECT_FLOAT_EQ(+r.gate_level_a, 2.5f);
  EXPECT_FLOAT_EQ(+r.gate_level_b, -2.5f);  // "nan" leaves the default
  EXPECT_FLOAT_EQ(+r.inp_threshold_a, -2.5f);
  EXPECT_EQ(+r.event_threshold_a, 1);
  EXPECT_EQ(+r.event_threshold_b, 0xFFFF);
  EXPECT_FLOAT_EQ(+r.collect_time, 3.0f);
  EXPECT_EQ(+r.start_ptr, 0x200);
  EXPECT_EQ(+r.end_ptr, 0x200);
  EXPECT_FLOAT_EQ(+r.macro_time, 9.0f);  // 10 s against 3 s periods
  EXPECT_EQ(+r.pci_card_no, 0);          // 7 after the clamp, beyond the one simulated card
  EXPECT_EQ(p.pci_bus_no, 0);
  EXPECT_EQ(+r.sweeps, 4000000000u);
  EXPECT_EQ(+r.inp_holdoff, 15);
  EXPECT_EQ(+r.out12v, 1);
  EXPECT_FLOAT_EQ(+r.trig_threshold, -2.5f);
  // Brought up: the values the hardware really gets.
  EXPECT_FLOAT_EQ(+qv::trv[0].gate_level_a, 2.0f);
  EXPECT_EQ(+qv::trv[0].sweeps, 4000000000u);
}

TEST_F(TrvFixture, InitErrors) {
  EXPECT_EQ(qv::TRV_init(nullptr), -1);
  EXPECT_EQ(qv::trv_err, -1);
  EXPECT_EQ(qv::TRV_init((dir_ + "/missing.ini").c_str()), -1);

  // The identification check leaves trv_err as it was.
  ASSERT_EQ(qv::TRV_init(Ini("SIMULATION = 41", {{0, "ACTIVE = 1"}}).c_str()), 0);
  qv::trv_err = -77;
  std::string wrong = WriteFile("wrong.ini", "\n   \nSCALER 300\nTRV300\n[TRV_BASE]\n");
  EXPECT_EQ(qv::TRV_init(wrong.c_str()), -2);
  EXPECT_EQ(qv::trv_err, -77);

  qv::trv_reset_driver_state();
  std::string nobase = WriteFile("nobase.ini", "TRV300\n[TRV_MODULE0]\nACTIVE = 1\n");
  EXPECT_EQ(qv::TRV_init(nobase.c_str()), -1);
  EXPECT_FALSE(qv::trv_state.initialised);
}

// A line longer than the reader takes hides every key and section behind
// it: TRV_init reports the file as damaged instead of bringing up defaults.
TEST_F(TrvFixture, OverlongLineIsADamagedFile) {
  const std::string longline = "; " + std::string(400, 'c') + "\n";
  const std::string good = trvtest::IniText("SIMULATION = 41", {{0, "ACTIVE = 1"}, {3, "ACTIVE = 1"}});
  for (const char* before : {"[TRV_BASE]", "SIMULATION", "[TRV_MODULE0]", "ACTIVE", "[TRV_MODULE3]"}) {
    SCOPED_TRACE(before);
    qv::trv_reset_driver_state();
    std::string text = good;
    text.insert(text.find(before), longline);
    EXPECT_EQ(qv::TRV_init(WriteFile("long.ini", text).c_str()), qv::TRV_READ_STR);
    EXPECT_EQ(qv::trv_err, qv::TRV_READ_STR);
    EXPECT_FALSE(qv::trv_state.initialised);
    EXPECT_EQ(qv::TRV_test_if_active(0), qv::TRV_NOT_INIT);
  }
  qv::trv_reset_driver_state();
  ASSERT_EQ(qv::TRV_init(WriteFile("good.ini", good).c_str()), 0);
  EXPECT_EQ(qv::TRV_test_if_active(3), 1);
}

TEST_F(TrvFixture, BeforeInitialisation) {
  int16_t flags[8] = {1};
  EXPECT_EQ(qv::TRV_set_mode(41, 0, flags), qv::TRV_NOT_INIT);
  EXPECT_EQ(qv::TRV_test_if_active(0), qv::TRV_NOT_INIT);
  int16_t st = 5;
  EXPECT_EQ(qv::TRV_get_init_status(0, &st), qv::TRV_NOT_INIT);
  _TRVModInfo info;
  std::memset(&info, 0x5A, sizeof(info));
  EXPECT_EQ(qv::TRV_get_module_info(0, &info), 0);
  _TRVModInfo zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0);
  EXPECT_EQ(qv::TRV_get_module_info(8, &info), qv::TRV_MOD_NO);
  EXPECT_EQ(qv::TRV_get_module_info(-1, &info), qv::TRV_MOD_NO);
}

TEST_F(TrvFixture, ForcedModeIsConsumed) {
  std::string ini = Ini("SIMULATION = 41", {{0, "ACTIVE = 0"}, {1, "ACTIVE = 0"}, {2, "ACTIVE = 1"}});
  qv::TRV_force_mode((1 << 8) | 41, 2);  // simulate type 41, feature level 1, modules 0 and 1
  ASSERT_EQ(qv::TRV_init(ini.c_str()), 0);
  EXPECT_FALSE(qv::trv_state.mode_forced);
  EXPECT_EQ(qv::trv_hardware, 41);
  EXPECT_EQ(qv::TRV_test_if_active(0), 1);
  EXPECT_EQ(qv::TRV_test_if_active(1), 1);
  EXPECT_EQ(qv::TRV_test_if_active(2), 0);  // the file's ACTIVE is not read
  EXPECT_EQ(qv::trv_mod[1].slot_number, 11);
  EXPECT_EQ(qv::trv_priv[0].sweep_level, 0);  // forced level 1: no sweep counter
  EXPECT_EQ(qv::TRV_set_parameter(0, TRV_ID_SWEEPS, 50.0f), 0);
  EXPECT_EQ(+qv::trv[0].sweeps, 0u);

  // Without a forced mode the next initialisation clears count and level.
  EXPECT_EQ(qv::TRV_init(ini.c_str()), 0);
  EXPECT_EQ(qv::trv_state.no_of_sim_mod, 0);
  EXPECT_EQ(qv::trv_state.forced_level, 0);
  EXPECT_EQ(qv::trv_priv[0].sweep_level, 1);
}

// Type 30 forced by the caller (a program's -s30 -m<n>) brings the forced
// modules up as simulated TRV-300 modules, like the PCI types; the same
// type from the settings file alone still leaves them inactive.
TEST_F(TrvFixture, ForcedTypeThirtyBringsTheModulesUp) {
  qv::TRV_force_mode(30, 2);
  ASSERT_EQ(qv::TRV_init(Ini("SIMULATION = 0", {{0, "ACTIVE = 0"}}).c_str()), 0);
  EXPECT_EQ(qv::TRV_get_mode(), 30);
  for (int m : {0, 1}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(qv::TRV_test_if_active(m), 1);
    EXPECT_EQ(qv::trv_mod[m].init_status, 0);
    EXPECT_EQ(qv::TRV_test_id(m), 30);
  }
  EXPECT_EQ(qv::TRV_test_if_active(2), 0);
  qv::trv_reset_driver_state();
  EXPECT_EQ(qv::TRV_init(Ini("SIMULATION = 30", {{0, "ACTIVE = 1"}}).c_str()), qv::TRV_NO_ACT_MOD);
}

TEST_F(TrvFixture, SimulationMatrix) {
  // Type 30 makes every module inactive.
  EXPECT_EQ(qv::TRV_init(Ini("SIMULATION = 30", {{0, "ACTIVE = 1"}, {1, "ACTIVE = 1"}}).c_str()),
            qv::TRV_NO_ACT_MOD);
  EXPECT_EQ(+qv::trv_orig[0].active, 0);
  EXPECT_EQ(+qv::trv_orig[1].active, 0);
  EXPECT_EQ(+qv::trv_orig[0].pci_card_no, -1);

  qv::trv_reset_driver_state();
  ASSERT_EQ(qv::TRV_init(Fixture("sim41_two.ini").c_str()), 0);
  EXPECT_EQ(qv::TRV_get_mode(), 41);
  for (int m : {0, 3}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(qv::trv_mod[m].module_type, 41);
    EXPECT_EQ(qv::trv_mod[m].slot_number, m + 10);
    EXPECT_EQ(qv::trv_mod[m].bus_number, 0);
    EXPECT_EQ(qv::trv_mod[m].in_use, 1);
    EXPECT_EQ(qv::trv_mod[m].init_status, 0);
    EXPECT_EQ(qv::trv_mod[m].base_adr, 0);
    EXPECT_EQ(qv::TRV_test_id(m), 41);
    EXPECT_EQ(qv::trv_priv[m].sim_buffer.size(), qv::kTrvMemWords);
  }
  EXPECT_EQ(+qv::trv_orig[0].pci_card_no, 0);
  EXPECT_EQ(+qv::trv_orig[3].pci_card_no, 1);  // 3 is beyond the two simulated cards
  EXPECT_EQ(qv::TRV_test_if_active(1), 0);
  EXPECT_EQ(qv::TRV_test_id(1), qv::TRV_NOT_ACTIVE);
  int16_t ver = -5;
  EXPECT_EQ(qv::TRV_get_version(0, &ver), 0);
  EXPECT_EQ(ver, 1);
  EXPECT_EQ(qv::TRV_get_version(1, &ver), qv::TRV_NOT_ACTIVE);  // no module in the slot

  // Switching: only module 3 in simulated type 40.
  int16_t flags[8] = {0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(qv::TRV_set_mode(40, 0, flags), 40);
  EXPECT_EQ(qv::trv_mod[0].module_type, -1);
  EXPECT_EQ(qv::trv_mod[3].module_type, 40);
  EXPECT_EQ(qv::TRV_test_if_active(0), 0);
  EXPECT_EQ(qv::TRV_test_if_active(3), 1);
  // No module asked for (a null list included).
  EXPECT_EQ(qv::TRV_set_mode(41, 0, nullptr), qv::TRV_NO_ACT_MOD);
  EXPECT_EQ(qv::trv_err, qv::TRV_NO_ACT_MOD);
}

TEST_F(TrvFixture, HardwareWithoutKernelDriver) {
  std::string ini = Ini("SIMULATION = 0", {{0, "ACTIVE = 1"}});
  EXPECT_EQ(qv::TRV_init(ini.c_str()), qv::TRV_NO_ACT_MOD);
  EXPECT_STREQ(qv::trv_err_string, "Cannot open WinDriver device\n");
  for (int m = 0; m < 8; m++) EXPECT_EQ(qv::trv_mod[m].init_status, -8);
  char text[200];
  qv::TRV_get_error_string(-28, text, sizeof(text));
  EXPECT_STREQ(text, "WinDriver : Cannot open WinDriver device\n");
}

TEST_F(TrvFixture, ProgramBuildCloseThenInit) {
  std::string ini = Ini("SIMULATION = 41", {{0, "ACTIVE = 1"}});
  ASSERT_EQ(qv::TRV_init(ini.c_str()), 0);
  EXPECT_EQ(qv::TRV_close(), 0);
  EXPECT_EQ(qv::trv_mod[0].module_type, -1);
  EXPECT_EQ(qv::TRV_test_if_active(0), 0);
  // The program's close leaves no active module for a later initialisation.
  EXPECT_EQ(qv::TRV_init(ini.c_str()), qv::TRV_NO_ACT_MOD);
  EXPECT_EQ(qv::TRV_close(), 0);
}

TEST_F(TrvFixture, LibraryBuildCloseThenInit) {
  std::string ini = Ini("SIMULATION = 41", {{0, "ACTIVE = 1"}, {1, "ACTIVE = 1"}});
  qv::trv_library_load();
  EXPECT_EQ(qv::TRV_close(), 1);  // nothing initialised since the load
  ASSERT_EQ(qv::TRV_init(ini.c_str()), 0);
  EXPECT_EQ(qv::TRV_close(), 2);
  EXPECT_EQ(qv::TRV_close(), 1);
  ASSERT_EQ(qv::TRV_init(ini.c_str()), 0);
  EXPECT_EQ(qv::TRV_test_if_active(0), 1);
  EXPECT_EQ(qv::TRV_test_if_active(1), 1);
  qv::trv_library_unload();
}

}  // namespace
