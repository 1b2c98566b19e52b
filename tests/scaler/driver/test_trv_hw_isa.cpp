// ISA modules (type 30) on the fake bus: registers at a port base, the
// common sync port, double DACs and comparators in register 0, the old
// cards that deliver the high word first. The initialisation takes no ISA
// module in hardware, so these tests set the module tables up themselves,
// as the test program may.
#include <vector>

#include "tests/scaler/driver/trv_hw_util.h"

namespace {

using trvtest::TrvHwModule;

class TrvIsa : public TrvHwModule {
 protected:
  int16_t BringUpIsa(nlohmann::json options = nlohmann::json::object()) {
    qv::fakes::TrvCardDesc d;
    d.name = "isa";
    d.type = 30;
    d.io_base = 0x300;
    d.sync_port = 0x398;
    d.options = std::move(options);
    StartBus({d});
    card_ = Card("isa");
    qv::reset_driver_globals();  // takes the kernel handle
    qv::orig_hWD = qv::qv_hWD;
    qv::trv_hardware = 0;
    qv::init_module_data(0, nullptr, nullptr, -1);
    qv::trv_orig[0].active = 1;
    qv::trv_orig[0].enable_meas = 1;
    qv::trv_orig[0].base_adr = 0x300;
    qv::trv_orig[0].pci_card_no = -1;
    qv::trv_mod[0] = _TRVModInfo{30, -1, -1, 0, -1, 0};
    qv::trv[0].base_adr = 0;
    qv::string_transfer_buf[0].assign(qv::kTrvTransferBytes / 4, 0);
    return qv::init_scaler_module(0, 0);
  }
};

TEST_F(TrvIsa, BringUpByHand) {
  ASSERT_EQ(BringUpIsa(), 0) << qv::trv_err_string;
  EXPECT_EQ(qv::trv_mod[0].in_use, 1);
  EXPECT_EQ(qv::trv_mod[0].init_status, 0);
  EXPECT_EQ(qv::trv_mod[0].base_adr, 0x300);
  EXPECT_TRUE(card_->InUse());
  EXPECT_EQ(qv::P9050_ReadQVWord(0x302), 0x398);  // the sync address went to register 2
  EXPECT_EQ(qv::TRV_test_id(0), 30);
  int16_t ver = 0;
  EXPECT_EQ(qv::TRV_get_version(0, &ver), 0);
  EXPECT_EQ(ver, 2);
  EXPECT_EQ(qv::trv_priv[0].high_word_first, 0);
  // Gate levels use two DACs each: 8 and 4 for A.
  qv::TRV_set_parameter(0, TRV_ID_GATE_LEVEL_A, 0.0f);
  EXPECT_EQ(card_->Dac(8), 128);
  EXPECT_EQ(card_->Dac(4), 128);
  qv::TRV_set_parameter(0, TRV_ID_GATE_LEVEL_A, 2.0f);
  EXPECT_EQ(card_->Dac(8), 1);
  EXPECT_EQ(card_->Dac(4), 1);
  qv::TRV_set_parameter(0, TRV_ID_TRIG_THRESHOLD, 1.0f);  // no trigger DAC on these
  EXPECT_EQ(card_->Dac(4), 1);
  EXPECT_EQ(qv::TRV_test_dac(0), 0);
  card_->SetStuck(0x200, 0);
  EXPECT_EQ(qv::TRV_test_dac(0), qv::TRV_ERR_DAC);
  EXPECT_STREQ(qv::trv_err_string, " error in DAC's test on module 0 ,pat. 0x700 ,read 0x200 , should be 0x0");
  qv::trv_cleanup();
  EXPECT_FALSE(card_->InUse());
}

TEST_F(TrvIsa, WrongIdentification) {
  ASSERT_EQ(BringUpIsa({{"ident", 0x25}}), 0);
  EXPECT_EQ(qv::TRV_test_id(0), qv::TRV_WRONG_ID);
  EXPECT_EQ(qv::trv_err, qv::TRV_WRONG_ID);
}

TEST_F(TrvIsa, RunThroughTheSyncPort) {
  ASSERT_EQ(BringUpIsa({{"counts_a", {4, 2}}, {"counts_b", {1, 0}}}), 0);
  qv::TRV_set_parameter(0, TRV_ID_COLLECT_TIME, 0.001f);
  qv::TRV_set_parameter(0, TRV_ID_END_PTR, 199);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  EXPECT_TRUE(card_->Collecting());
  EXPECT_EQ(PollToEnd(0.001, 1000), 0);
  std::vector<uint32_t> a(0x10000), b(0x10000);
  uint32_t n = 0;
  ASSERT_EQ(qv::TRV_read_data(0, &n, 0, 199, a.data(), b.data()), 0);  // by one string transfer
  for (uint32_t i = 0; i < 200; i++) ASSERT_EQ(a[i], card_->ExpectedCount(0, i)) << i;
  ASSERT_EQ(qv::TRV_read_data(0, &n, 3, 9, a.data(), b.data()), 0);  // by registers
  EXPECT_EQ(a[9], card_->ExpectedCount(0, 9));
  // Stop through the sync port.
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  EXPECT_TRUE(card_->Armed());
  EXPECT_EQ(qv::TRV_stop_measure(), 0);
  EXPECT_FALSE(card_->Armed());
}

TEST_F(TrvIsa, OldCardsDeliverTheHighWordFirst) {
  ASSERT_EQ(BringUpIsa({{"ident", 0x19}}), 0);
  EXPECT_EQ(qv::trv_priv[0].high_word_first, 1);
  ASSERT_EQ(qv::TRV_fill_memory(0, -1, 0, 300, 0x12345678), 0);  // registers (unequal halves)
  EXPECT_EQ(card_->Memory(0, 300), 0x12345678u);
  EXPECT_EQ(card_->Memory(1, 0), 0x12345678u);
  card_->SetMemory(0, 7, 0xAABBCCDD);
  std::vector<uint32_t> a(0x10000);
  uint32_t n;
  ASSERT_EQ(qv::TRV_read_data(0, &n, 0, 300, a.data(), nullptr), 0);  // string transfer, halves swapped
  EXPECT_EQ(a[7], 0xAABBCCDDu);
  EXPECT_EQ(a[300], 0x12345678u);
  ASSERT_EQ(qv::TRV_read_data(0, &n, 5, 9, a.data(), nullptr), 0);  // registers
  EXPECT_EQ(a[7], 0xAABBCCDDu);
}

}  // namespace
