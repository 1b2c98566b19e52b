// Data files saved by the photon-counting driver, as the loader sees them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "loader/file_types.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "support/test_env.h"

namespace {

using namespace qv;

// Saves measurement pages through the driver in simulation, then checks that the loader recognises
// each file and reads back its module type and count.
class LoaderZpnDllFile : public ::testing::Test {
 protected:
  void SetUp() override { zpn_state_reset(); }
  void TearDown() override { zpn_state_reset(); }
  // The driver in simulation of the type with the given card number.
  void Start(int type, int card_no) {
    const std::string ini = dir_ / "zpn.ini";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before ZPN_init reads it.
    std::ofstream(ini) << "KVOZ\n[ZPN_BASE]\nsimulation = " << type << "\npci_card_no = " << card_no
                       << "\n[ZPN_MODULE]\n";
    ASSERT_EQ(ZPN_init(ini.c_str()), 0);
  }
  // Size of one page of module m in 16-bit words; zpn_priv[m] is dereferenced unchecked, so Start
  // must have run.
  static size_t Words(int m) {
    const _CountingPrivData& p = *g_zpn.zpn_priv[m];
    return static_cast<size_t>(p.routing_channels) * p.frames_per_page * p.block_length;
  }
  qv_test::TempDir dir_{"loader_zpn_dll"};
};

TEST_F(LoaderZpnDllFile, OneAndTwoModules) {
  Start(150, 0);
  std::vector<uint16_t> data(Words(0), 5);
  const std::string one = dir_ / "one.sdt";
  // The length is passed in bytes, hence two per word.
  ASSERT_EQ(
      ZPN_save_data_to_sdtfile(0, data.data(), static_cast<uint32_t>(2 * data.size()), one.c_str()),
      0);
  EXPECT_EQ(check_qv_file_type(one.c_str()), QV_APP_ZPN);
  char model[kModelNameSize] = "?", suffix[kModelSuffixSize] = "?";
  int count = -1, variant = -1;
  EXPECT_EQ(get_zpn_type(one.c_str(), model, suffix, &count, &variant), 150);
  EXPECT_STREQ(suffix, "150");
  EXPECT_EQ(count, 1);

  zpn_state_reset();
  Start(150, -1);
  // Dropping modules 2 and up leaves at most 0 and 1 in use, so the save with -1 yields a count of
  // 2.
  for (int m = 2; m < kZpnMaxModules; ++m) g_zpn.used_zpn[m] = 0;
  // Two pages, both sized by module 0.
  data.assign(2 * Words(0), 6);
  const std::string two = dir_ / "two.sdt";
  ASSERT_EQ(ZPN_save_data_to_sdtfile(-1, data.data(), static_cast<uint32_t>(2 * data.size()),
                                     two.c_str()),
            0);
  EXPECT_EQ(get_zpn_type(two.c_str(), model, suffix, &count, &variant), 150);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(model, "BRUQ-150");
}

}  // namespace
