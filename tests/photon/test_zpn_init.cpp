// Driver start from its settings file in simulation: identification, the
// base settings, which modules come up, and the access functions on them.
#include <cmath>
#include <fstream>

#include "photon/data/zpn_stream.h"
#include "photon/driver/zpn_par_table.h"
#include "support/test_env.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;

class ZpnInit : public zpntest::ZpnFixture {
 protected:
  std::string Ini(const std::string& text, const std::string& name = "zpn.ini") {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Sim(int type, int card_no, const std::string& module = "") {
    return Ini("KVOZ\n[ZPN_BASE]\nsimulation = " + std::to_string(type) +
               "\npci_card_no = " + std::to_string(card_no) + "\n[ZPN_MODULE]\n" + module);
  }
  int Active() const {
    int n = 0;
    for (int m = 0; m < kZpnMaxModules; ++m) n += g_zpn.used_zpn[m] != 0;
    return n;
  }
  qv_test::TempDir dir_{"zpn_init"};
};

TEST_F(ZpnInit, IdentificationLineAndBaseSection) {
  struct Row {
    const char* text;
    int16_t result;
    int16_t error_after;  // zpn_error afterwards
  };
  const Row rows[] = {
      {"KVOZ\n[ZPN_BASE]\nsimulation = 600\npci_card_no = 0\n", 0, 0},
      {"zpn400 settings\n[ZPN_BASE]\nsimulation = 600\npci_card_no = 0\n", 0, 0},
      {"SOMETHING ELSE\n[ZPN_BASE]\nsimulation = 600\n", ZPN_FILE_NVALID, ZPN_FILE_NVALID},
      // No base section: -1, the last error left as it was.
      {"KVOZ\n[ZPN_MODULE]\nmode = 0\n", ZPN_OPEN_FILE, 77},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    zpn_state_reset();
    g_zpn.zpn_error = 77;
    EXPECT_EQ(ZPN_init(Ini(r.text).c_str()), r.result);
    EXPECT_EQ(g_zpn.zpn_error, r.error_after);
  }
  zpn_state_reset();
  EXPECT_EQ(ZPN_init((dir_ / "missing.ini").c_str()), ZPN_OPEN_FILE);
  // A line too long to read is a damaged file.
  EXPECT_EQ(ZPN_init(Ini(std::string(5000, 'K') + "\n[ZPN_BASE]\n").c_str()), ZPN_FILE_NVALID);
  // ... also when it stands before the base or the module section.
  zpn_state_reset();
  EXPECT_EQ(
      ZPN_init(
          Ini("KVOZ\n; " + std::string(400, 'x') + "\n[ZPN_BASE]\nsimulation = 600\n").c_str()),
      ZPN_FILE_NVALID);
  zpn_state_reset();
  EXPECT_EQ(ZPN_init(Ini("KVOZ\n[ZPN_BASE]\nsimulation = 600\n; " + std::string(400, 'x') +
                         "\n[ZPN_MODULE]\nmode = 0\n")
                         .c_str()),
            ZPN_FILE_NVALID);
}

TEST_F(ZpnInit, FixtureFilesOfBothIdentifications) {
  const std::string data = std::string(QV_SOURCE_DIR) + "/tests/data/photon/";
  ASSERT_EQ(ZPN_init((data + "sim_150.ini").c_str()), 0);
  EXPECT_EQ(g_zpn.zpn_hardware, 150);
  EXPECT_EQ(g_zpn.active_mod_count, 32);
  CountingData d{};
  ASSERT_EQ(ZPN_get_parameters(31, &d), 0);
  EXPECT_EQ(d.adc_resolution, 8);
  EXPECT_EQ(d.init, 0);
  EXPECT_EQ(d.sync_freq_div, 4);
  EXPECT_EQ(std::string(g_zpn.ini_dir) + "/", data);
  zpn_state_reset();
  ASSERT_EQ(ZPN_init((data + "old_ident.ini").c_str()), 0);
  EXPECT_EQ(g_zpn.zpn_hardware, 600);
  EXPECT_EQ(g_zpn.active_mod_count, 1);
}

TEST_F(ZpnInit, SimulationChoosesTheModules) {
  // PCI_CARD_NO 2: entries 0..2 exist, only module 2 comes up.
  ASSERT_EQ(ZPN_init(Sim(150, 2).c_str()), 0);
  EXPECT_EQ(g_zpn.found_mod_count, 3);
  EXPECT_EQ(Active(), 1);
  EXPECT_EQ(g_zpn.used_zpn[2], 1);
  EXPECT_EQ(g_zpn.active_mod_count, 1);
  EXPECT_EQ(g_zpn.zpn_mod[2].slot_number, 12);
  EXPECT_EQ(ZPN_get_init_status(2), 0);
  EXPECT_EQ(ZPN_get_init_status(1), -1);

  // SIMULATION 999 keeps the mode; -1 brings up 32 modules.
  ASSERT_EQ(ZPN_init(Ini("KVOZ\n[ZPN_BASE]\nsimulation = 999\npci_card_no = -1\n").c_str()), 0);
  EXPECT_EQ(g_zpn.zpn_hardware, 150);
  EXPECT_EQ(g_zpn.active_mod_count, 32);

  // A forced simulation: two 152s of variant 1, once; the next start reads
  // SIMULATION again.
  zpn_state_reset();
  ZPN_force_mode(0, static_cast<int16_t>(152 | 1 << 12), 2, 0, 0);
  ASSERT_EQ(ZPN_init(Sim(600, -1).c_str()), 0);
  EXPECT_EQ(g_zpn.zpn_hardware, 152);
  EXPECT_EQ(g_zpn.active_mod_count, 2);
  EXPECT_EQ(g_zpn.mod_hver[0], 1);
  EXPECT_EQ(g_zpn.mod_hver[1], 1);
  g_zpn.sim_module_count = 0;
  ASSERT_EQ(ZPN_init(Sim(600, 0).c_str()), 0);
  EXPECT_EQ(g_zpn.zpn_hardware, 600);
}

TEST_F(ZpnInit, ModuleSectionFillsTheRecordAndReinitRecomputesMasterClock) {
  ASSERT_EQ(ZPN_init(Sim(600, 0, "cfd_limit_low = 20\nmode = 0\ncount_incr = 300\n").c_str()), 0);
  CountingData d{};
  ASSERT_EQ(ZPN_get_parameters(0, &d), 0);
  // Quantised by the writer: code 64 of 80 mV full scale.
  EXPECT_FLOAT_EQ(d.cfd_limit_low, static_cast<float>(64 * 80.0 / 255.0));
  EXPECT_EQ(d.count_incr, 255);
  EXPECT_EQ(g_zpn.zpn_data1.count_incr, 300);
  g_zpn.master_clk_disabled = 1;
  ASSERT_EQ(ZPN_init(Sim(600, 0).c_str()), 0);
  EXPECT_EQ(g_zpn.master_clk_disabled, 0);
  EXPECT_EQ(g_zpn.zpndata[0]->master_clock, 0);
}

TEST_F(ZpnInit, DetectorModuleWithoutFilesComesUpInSimulation) {
  EXPECT_EQ(ZPN_init(Sim(930, 0).c_str()), 0);
  EXPECT_EQ(g_zpn.used_zpn[0], 1);
  EXPECT_EQ(ZPN_get_init_status(0), 0);
}

TEST_F(ZpnInit, SimulatedModulesComeUpWhateverTheirFirmware) {
  // A forced variant leaves a simulated gated module without the firmware
  // version its hardware would need: the module still counts as initialised,
  // and the start does not report the version.
  for (int type : {160, 180}) {
    SCOPED_TRACE(type);
    zpn_state_reset();
    const std::string path = Ini("KVOZ\n[ZPN_BASE]\nsimulation = 0\n[ZPN_MODULE]\n");
    ZPN_force_mode(0, static_cast<int16_t>(type | 0x1000), 1, 1, 0);
    EXPECT_EQ(ZPN_init(path.c_str()), 0);
    EXPECT_EQ(ZPN_get_init_status(0), 0);
    EXPECT_EQ(g_zpn.zpn_hardware, type);
  }
}

TEST_F(ZpnInit, AccessFunctionsCheckModuleAndId) {
  ASSERT_EQ(ZPN_init(Sim(150, 2).c_str()), 0);
  EXPECT_EQ(ZPN_get_init_status(40), ZPN_MOD_NO);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_MOD_NO);
  _CountingModInfo info{};
  EXPECT_EQ(ZPN_get_module_info(2, &info), 0);
  EXPECT_EQ(info.module_type, 150);
  CountingData d{};
  g_zpn.zpn_error = 0;
  EXPECT_EQ(ZPN_get_parameters(1, &d), ZPN_NOT_ACTIVE);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_NOT_ACTIVE);
  g_zpn.zpn_error = 0;
  float v = 123.0f;
  EXPECT_EQ(ZPN_get_parameter(1, 0, &v), ZPN_NOT_ACTIVE);
  EXPECT_EQ(g_zpn.zpn_error, 0);
  EXPECT_EQ(g_zpn.zpn_mod_error[1], ZPN_NOT_ACTIVE);
  EXPECT_EQ(ZPN_get_parameter(2, 56, &v), ZPN_BAD_PAR_ID);
  EXPECT_EQ(v, 123.0f);
  EXPECT_EQ(g_zpn.zpn_error, 0);
  g_zpn.zpndata[2]->tac_enable_hold = 1.25f;
  EXPECT_EQ(ZPN_get_parameter(2, 26, &v), 0);
  EXPECT_EQ(v, 1.25f);
  EXPECT_EQ(ZPN_set_parameters(1, &d), ZPN_NOT_ACTIVE);
  EXPECT_EQ(g_zpn.zpn_mod_error[1], ZPN_NOT_ACTIVE);
  EXPECT_EQ(g_zpn.zpn_error, 0);
  EXPECT_EQ(ZPN_set_parameter(-2, 0, 0), ZPN_MOD_NO);
  EXPECT_EQ(ZPN_set_parameter(1, 0, 0), ZPN_NOT_ACTIVE);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_NOT_ACTIVE);
  EXPECT_EQ(ZPN_set_parameter(2, 56, 0), ZPN_BAD_PAR_ID);
  // The 16-bit twin narrows 0x10002 to module 2.
  EXPECT_EQ(ZPNstd_set_parameter(0x10002, 21, 7.0f), 0);
  EXPECT_EQ(g_zpn.zpndata[2]->count_incr, 7);
  zpn_state_reset();
  EXPECT_EQ(ZPN_set_parameter(-1, 0, 0), ZPN_NO_ACT_MOD);
}

TEST_F(ZpnInit, AllModulesLoop) {
  ASSERT_EQ(ZPN_init(Sim(150, -1).c_str()), 0);
  ASSERT_EQ(g_zpn.active_mod_count, 32);
  // MASTER_CLOCK: only the first module is set, the others are cleared.
  EXPECT_EQ(ZPN_set_parameter(-1, 49, 1.0f), 0);
  EXPECT_EQ(g_zpn.zpndata[0]->master_clock, 1);
  for (int m = 1; m < 32; ++m) EXPECT_EQ(g_zpn.zpndata[m]->master_clock, 0) << m;
  EXPECT_EQ(g_zpn.master_clk_m_no, 0);
  // A refusal of one module does not stop the loop; the last result counts.
  g_zpn.zpn_priv[0]->dac_kind = 0;  // the old DAC set refuses 3 and accepts 1..16
  for (int m = 1; m < 32; ++m) g_zpn.zpn_priv[m]->dac_kind = 1;
  EXPECT_EQ(ZPN_set_parameter(-1, 5, 16.0f), 0);
  EXPECT_EQ(g_zpn.zpndata[0]->sync_freq_div, 16);
  EXPECT_EQ(g_zpn.zpndata[31]->sync_freq_div, 4);
  g_zpn.zpn_priv[31]->dac_kind = 0;
  EXPECT_EQ(ZPN_set_parameter(-1, 20, 256.0f), 0);
  EXPECT_EQ(g_zpn.zpndata[31]->dither_range, 256);
  EXPECT_EQ(g_zpn.zpndata[30]->dither_range, 128);
  EXPECT_EQ(ZPN_set_parameter(-1, 5, 3.0f), ZPN_WRONG_PAR_VAL);
}

TEST_F(ZpnInit, WholeRecordStopsAtFirstRefusalAndRepeatsIdempotently) {
  ASSERT_EQ(ZPN_init(Sim(150, 0).c_str()), 0);
  CountingData rec{};
  ASSERT_EQ(ZPN_get_parameters(0, &rec), 0);
  CountingData bad = rec;
  bad.sync_freq_div = 3;
  bad.cfd_zc_level = 5.0f;
  bad.tac_gain = 9;
  const int16_t gain_before = g_zpn.zpndata[0]->tac_gain;
  EXPECT_EQ(ZPN_set_parameters(0, &bad), ZPN_WRONG_PAR_VAL);
  EXPECT_EQ(g_zpn.zpn_mod_error[0], ZPN_WRONG_PAR_VAL);
  EXPECT_NEAR(g_zpn.zpndata[0]->cfd_zc_level, 5.0f, 0.5f);  // id 2 applied
  EXPECT_EQ(g_zpn.zpndata[0]->tac_gain, gain_before);       // id 9 not reached
  // The same record twice leaves the record as after the first time.
  ASSERT_EQ(ZPN_set_parameters(0, &rec), 0);
  CountingData once{};
  ZPN_get_parameters(0, &once);
  ASSERT_EQ(ZPN_set_parameters(0, &once), 0);
  CountingData twice{};
  ZPN_get_parameters(0, &twice);
  for (int id = 0; id < kZpnParCount; ++id) {
    float a = 0, b = 0;
    zpn_par_get(once, id, &a);
    zpn_par_get(twice, id, &b);
    EXPECT_EQ(a, b) << "id " << id;
  }
  // Channel fields are ignored on single converters.
  CountingData chan = once;
  chan.chan_enable = 0x123;
  chan.chan_slope = 0x456;
  ASSERT_EQ(ZPN_set_parameters(0, &chan), 0);
  EXPECT_EQ(g_zpn.zpndata[0]->chan_enable, once.chan_enable);
  EXPECT_EQ(g_zpn.zpndata[0]->chan_slope, once.chan_slope);
}

}  // namespace

// The FIFO header word of a module brought up in a FIFO mode from its
// settings file equals the one after setting the same MODE again, so that a
// photon stream opened from either header sees the mode's routing channels.
TEST_F(ZpnInit, FifoHeaderAfterStartUpEqualsTheOneAfterSettingTheMode) {
  struct Case {
    int type, mode;
  };
  for (const Case c : {Case{830, 1}, Case{830, 5}, Case{150, 1}, Case{150, 5}}) {
    SCOPED_TRACE("ZPN-" + std::to_string(c.type) + " mode " + std::to_string(c.mode));
    zpn_state_reset();
    ASSERT_EQ(ZPN_init(Sim(c.type, 0, "mode = " + std::to_string(c.mode) + "\n").c_str()), 0);
    ASSERT_NE(g_zpn.zpn_priv[0]->fifo_type, 0);
    int16_t ft = 0, st = 0;
    int32_t clk = 0;
    uint32_t at_start = 0, after_set = 0;
    ASSERT_EQ(ZPN_get_fifo_init_vars(0, &ft, &st, &clk, &at_start), 0);
    EXPECT_EQ(g_zpn.zpn_priv[0]->routing_channels, 16);
    ASSERT_EQ(ZPN_set_parameter(0, 27, float(c.mode)), 0);
    ASSERT_EQ(ZPN_get_fifo_init_vars(0, &ft, &st, &clk, &after_set), 0);
    EXPECT_EQ(at_start, after_set);
    EXPECT_EQ((at_start >> 27) & 15u, 4u);  // 16 routing channels
  }
}
