// Driver start on the fake bus: module choice in bus order, the in-use test,
// open failures, transfer buffers, the bus choice, re-initialisation and the
// init status of failing bring-ups.
#include <fstream>

#include "support/test_env.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCardJson;
using qv::fakes::ZpnCardJsonBridgeEeprom;
using qv::fakes::ZpnEepromImage;
using qv::fakes::ZpnEepromKind;
using qv::fakes::ZpnEepromText;

nlohmann::json WithEeprom(const std::string& model, bool corrupt = false) {
  ZpnEepromText t;
  t.model = model;
  t.serial = "S" + model.substr(4);
  if (corrupt) return {{"eeprom", std::vector<uint8_t>(138, 0x11)}};
  return {{"eeprom", ZpnEepromImage(ZpnEepromKind::kLong, t)}};
}

class ZpnInitHw : public zpntest::ZpnFixture {
 protected:
  std::string Ini(int card_no, int test_eeprom = 0, int bus_no = -1,
                  const std::string& module = "") {
    const std::string path = dir_ / "zpn.ini";
    std::ofstream(path, std::ios::binary)
        << "KVOZ\n[ZPN_BASE]\nsimulation = 0\npci_card_no = " << card_no
        << "\npci_bus_no = " << bus_no << "\ntest_eeprom = " << test_eeprom << "\n[ZPN_MODULE]\n"
        << module;
    return path;
  }
  void Restart() {
    zpn_state_reset();
    bus_.reset();
  }
  int Active() const {
    int n = 0;
    for (int m = 0; m < kZpnMaxModules; ++m) n += g_zpn.used_zpn[m] != 0;
    return n;
  }
  qv_test::TempDir dir_{"zpn_init_hw"};
};

TEST_F(ZpnInitHw, CardNumberTakesTheThirdModuleInBusOrder) {
  StartBus({ZpnCardJson("zpn600", "a", 2, 1), ZpnCardJson("zpn130", "b", 1, 1),
            ZpnCardJson("zpn600", "c", 1, 2)});
  ASSERT_EQ(ZPN_init(Ini(2).c_str()), 0);
  EXPECT_EQ(g_zpn.zpn_hardware, 0);
  EXPECT_EQ(Active(), 1);
  EXPECT_EQ(g_zpn.used_zpn[2], 1);
  EXPECT_EQ(g_zpn.zpn_mod[2].bus_number, 2);
  EXPECT_EQ(ZPN_get_init_status(2), 0);
  EXPECT_TRUE(Card("a")->InUse());
  EXPECT_FALSE(Card("b")->InUse());
  // The whole record reached the card: COUNT_INCR in register 14's high byte.
  ASSERT_EQ(ZPN_set_parameter(2, 21, 9.0f), 0);
  EXPECT_EQ(Card("a")->Reg(kInUse) >> 8, 9);
}

TEST_F(ZpnInitHw, ModuleHeldByAnotherProgram) {
  StartBus({ZpnCardJson("zpn600", "a", 1, 1)});
  Card("a")->SetInUse(true);
  ASSERT_EQ(ZPN_init(Ini(-1).c_str()), 0);
  EXPECT_EQ(ZPN_get_init_status(0), -6);
  EXPECT_EQ(g_zpn.used_zpn[0], 0);
  EXPECT_FALSE(g_zpn.zpndata[0]);
  EXPECT_FALSE(g_zpn.zpn_priv[0]);
  EXPECT_EQ(g_zpn.zpn_hPlx[0], nullptr);
  // The driver's mode switch takes it by force.
  g_zpn.zpn_mod[0].in_use = 0;
  ASSERT_EQ(init_counting_module(0, 1), 0);
  EXPECT_EQ(g_zpn.used_zpn[0], 1);
  EXPECT_EQ(ZPN_get_init_status(0), 0);
}

// On the Linux backend a card another program has open holds its VFIO group:
// in use (-6) as a card marked by another program, and force cannot take it
// while that program runs.
TEST_F(ZpnInitHw, ModuleHeldThroughItsVfioGroup) {
  fakes::ScopedBusKernel kernel(fakes::BusKernel::kFakeVfio);
  StartBus({ZpnCardJson("zpn600", "a", 1, 1)});
  ASSERT_NE(bus_->vfio(), nullptr);
  std::string error;
  const auto other = fakes::OtherProgramKernel(bus_->path(), bus_->dir(), bus_->vfio(), &error);
  ASSERT_NE(other, nullptr) << error;
  const int group = other->Open("/dev/vfio/1", 0);
  ASSERT_GE(group, 0);
  ASSERT_EQ(ZPN_init(Ini(-1).c_str()), 0);
  EXPECT_EQ(ZPN_get_init_status(0), -6);
  EXPECT_EQ(g_zpn.zpn_mod[0].in_use, -1);
  EXPECT_EQ(g_zpn.used_zpn[0], 0);
  EXPECT_EQ(g_zpn.zpn_hPlx[0], nullptr);
  EXPECT_FALSE(Card("a")->InUse());  // the other program's card, untouched
  g_zpn.zpn_mod[0].in_use = 0;
  EXPECT_EQ(init_counting_module(0, 1), 0);  // forced: still held
  EXPECT_EQ(g_zpn.used_zpn[0], 0);
  other->Close(group);
  g_zpn.zpn_mod[0].in_use = 0;
  ASSERT_EQ(init_counting_module(0, 1), 0);
  EXPECT_EQ(g_zpn.used_zpn[0], 1);
  EXPECT_EQ(ZPN_get_init_status(0), 0);
}

TEST_F(ZpnInitHw, ForcedTypeTakesItsPair) {
  StartBus({ZpnCardJsonBridgeEeprom("zpn160", "a", 1, 1, {}), ZpnCardJson("zpn600", "b", 1, 2),
            ZpnCardJsonBridgeEeprom("zpn160", "c", 1, 3, {})});
  // Both 160 cards, one of them read as a 162 from its EEPROM.
  check_zpn_configuration(0, 0, nullptr, nullptr);
  ASSERT_EQ(g_zpn.found_mod_count, 3);
  int m600 = -1, first160 = -1;
  for (int m = 0; m < 3; ++m) {
    if (g_zpn.zpn_mod[m].module_type == 600)
      m600 = m;
    else if (first160 < 0)
      first160 = m;
  }
  ASSERT_GE(m600, 0);
  ASSERT_GE(first160, 0);
  g_zpn.zpn_mod[first160].module_type = 162;
  g_zpn.orig_zpn_mod[first160].module_type = 162;
  ZPN_force_mode(1, 162, 2, 0, 0);
  ZPN_init(Ini(-1).c_str());
  EXPECT_EQ(Active(), 2);
  EXPECT_EQ(g_zpn.used_zpn[m600], 0);
}

TEST_F(ZpnInitHw, OpenFailureLeavesTheKernelHandleForTheCardsBehind) {
  nlohmann::json bad = ZpnCardJson("zpn150", "v", 1, 1);
  bad["open_fault"] = {{"status", "0x2000001C"}, {"text", "Incorrect WinDriver version"}};
  StartBus({bad, ZpnCardJson("zpn130", "ok", 1, 2)});
  EXPECT_EQ(ZPN_init(Ini(-1).c_str()), 0);
  EXPECT_EQ(ZPN_get_init_status(0), -7);
  EXPECT_EQ(g_zpn.used_zpn[0], 0);
  EXPECT_NE(qv_hWD, -1);
  ASSERT_EQ(g_zpn.used_zpn[1], 1);
  EXPECT_EQ(INPW(1, kVersion), 0x306);
  // Taken in hardware on a fresh start: its transfer buffer is there.
  EXPECT_EQ(g_zpn.string_transfer_buf[1].size(), kZpnTransferBytes);

  Restart();
  nlohmann::json other = ZpnCardJson("zpn600", "o", 1, 1);
  other["open_fault"] = {{"status", "0x2000000F"}, {"text", "Device not found"}};
  StartBus({other});
  EXPECT_EQ(ZPN_init(Ini(-1).c_str()), 0);
  EXPECT_EQ(ZPN_get_init_status(0), -5);
  EXPECT_NE(std::string(g_zpn.kit_error_text).find("Device not found"), std::string::npos);
  // The next start tries the card again.
  EXPECT_EQ(g_zpn.zpndata[0]->base_adr, 0);
}

TEST_F(ZpnInitHw, BusChoice) {
  StartBus({ZpnCardJson("zpn600", "a", 1, 1), ZpnCardJson("zpn600", "b", 2, 1)});
  // Bus index 1 (bus 2) comes first.
  ASSERT_EQ(ZPN_init(Ini(-1, 0, 1).c_str()), 0);
  EXPECT_EQ(g_zpn.zpn_mod[0].bus_number, 2);
  EXPECT_EQ(Active(), 1);
  EXPECT_TRUE(Card("b")->InUse());
  EXPECT_FALSE(Card("a")->InUse());
}

TEST_F(ZpnInitHw, EmptyBusGivesNoActiveModule) {
  StartBus({});
  EXPECT_EQ(ZPN_init(Ini(-1, 0, 0).c_str()), ZPN_NO_ACT_MOD);
  EXPECT_EQ(g_zpn.active_mod_count, 0);
}

TEST_F(ZpnInitHw, ReinitKeepsStatusAndReopensNothing) {
  StartBus({ZpnCardJson("zpn600", "a", 1, 1)});
  ASSERT_EQ(ZPN_init(Ini(-1).c_str()), 0);
  WDC_DEVICE_HANDLE h = g_zpn.zpn_hPlx[0];
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZPN_init(Ini(-1).c_str()), 0);
  EXPECT_EQ(g_zpn.zpn_hPlx[0], h);
  EXPECT_EQ(g_zpn.zpn_mod[0].in_use, 1);
  EXPECT_EQ(ZPN_get_init_status(0), 0);
  EXPECT_EQ(g_zpn.active_mod_count, 1);
}

TEST_F(ZpnInitHw, FailingBringUpsAndTheirStatus) {
  // A bad EEPROM checksum: -2, and the module still counts as taken.
  StartBus({ZpnCardJson("zpn600", "a", 1, 1, WithEeprom("ZPN-600", true))});
  ZPN_init(Ini(-1, 1).c_str());
  EXPECT_EQ(ZPN_get_init_status(0), -2);
  Restart();
  StartBus({ZpnCardJson("zpn600", "a", 1, 1, WithEeprom("ZPN-600"))});
  ASSERT_EQ(ZPN_init(Ini(-1, 1).c_str()), 0);
  EXPECT_EQ(ZPN_get_init_status(0), 0);
  EXPECT_STREQ(g_zpn.zpn_serial_no[0].data(), "S600");
  // A failing self-test (a register bit that does not follow): -4.
  Restart();
  StartBus({ZpnCardJson("zpn600", "a", 1, 1,
                        {{"stuck_bit", {{"reg", 0x12}, {"bit", 2}, {"level", 0}}}})});
  ZPN_init(Ini(-1).c_str());
  EXPECT_EQ(ZPN_get_init_status(0), -4);
  // Firmware older than the type needs: -9.
  Restart();
  StartBus({ZpnCardJsonBridgeEeprom("zpn160", "f", 1, 1, {}, {{"fpga", 0x301}})});
  ZPN_init(Ini(-1).c_str());
  EXPECT_EQ(ZPN_get_init_status(0), -9);
  // A 930 without its detector files: 41 in hardware.
  Restart();
  StartBus({ZpnCardJsonBridgeEeprom("zpn930", "d", 1, 1, {})});
  EXPECT_EQ(ZPN_init(Ini(-1).c_str()), 41);
}

TEST_F(ZpnInitHw, DetectorFileWithoutSyncWordFailsTheBringUp) {
  // Both detector files are known, but they hold no configuration data: the
  // MODE write's FPGA load fails below -100, which becomes the init status.
  // The bring-up answers with its own error (-40, the detector FPGA not
  // configured), which the whole-record write that ends it does not hide.
  // The module stays taken.
  const std::string bad = dir_ / "bad#99.bit";
  std::ofstream(bad, std::ios::binary) << std::string(2000, 'x');
  for (auto& slot : g_zpn.det_slots) {
    slot.id = &slot == &g_zpn.det_slots[0] ? 99 : 1;
    std::snprintf(slot.file, sizeof slot.file, "%s", bad.c_str());
  }
  StartBus({ZpnCardJsonBridgeEeprom("zpn930", "d", 1, 1, {})});
  const int16_t r = ZPN_init(Ini(-1).c_str());
  EXPECT_LT(ZPN_get_init_status(0), -100);
  EXPECT_EQ(ZPN_get_init_status(0), XIL_NO_SYNC);
  EXPECT_EQ(r, -40);
  EXPECT_EQ(g_zpn.zpn_error, -40);
  EXPECT_EQ(g_zpn.used_zpn[0], 1);
  EXPECT_FALSE(Card("d")->FpgaDone());
}

}  // namespace
