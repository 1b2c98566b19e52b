// Hardware bring-up on the fake bus: PCI scan and slot order, the in-use
// protocol, bridge-open failures, bring-up faults, ISA address checks.
#include <cstring>
#include <optional>

#include "tests/scaler/driver/trv_test_util.h"

namespace {

using qv::fakes::TrvCardDesc;
using trvtest::TrvFixture;

TrvCardDesc Pci(const std::string& name, int type, uint32_t bus, uint32_t slot, const std::string& serial,
                uint32_t io) {
  TrvCardDesc d;
  d.name = name;
  d.type = type;
  d.bus = bus;
  d.slot = slot;
  d.serial = serial;
  d.io_base = io;
  return d;
}


class TrvHwInit : public TrvFixture {
 protected:
  std::string HwIni(std::initializer_list<int> active, const std::string& more = "") {
    std::map<int, std::string> mods;
    for (int m : active) mods[m] = "ACTIVE = 1\nENABLE_MEAS = 1\n" + more;
    return Ini("SIMULATION = 0", mods);
  }
};

TEST_F(TrvHwInit, OneCardComesUp) {
  StartBus({Pci("c0", 41, 2, 3, "A1", 0xE000)});
  ASSERT_EQ(qv::TRV_init(HwIni({0}).c_str()), 0) << qv::trv_err_string;
  const _TRVModInfo& info = qv::trv_mod[0];
  EXPECT_EQ(info.module_type, 41);
  EXPECT_EQ(info.bus_number, 2);
  EXPECT_EQ(info.slot_number, 3);
  EXPECT_EQ(info.in_use, 1);
  EXPECT_EQ(info.init_status, 0);
  EXPECT_EQ(info.base_adr, 0xE000);
  EXPECT_EQ(+qv::trv[0].init, 0);
  EXPECT_STREQ(qv::serial_no[0], "A1");
  EXPECT_EQ(qv::TRV_test_id(0), 41);
  EXPECT_TRUE(Card("c0")->InUse());
  EXPECT_NE(qv::trv_priv[0].mem_window, nullptr);
  EXPECT_EQ(qv::trv_priv[0].start_port, 0xE000u + 0x1C);
  EXPECT_EQ(qv::trv_priv[0].sweep_level, 2);
  int16_t ver = 0;
  EXPECT_EQ(qv::TRV_get_version(0, &ver), 0);
  EXPECT_EQ(ver, 0x401);
  qv::trv_cleanup();
  EXPECT_FALSE(Card("c0")->InUse());
}

TEST_F(TrvHwInit, SlotsInBusAndSerialOrder) {
  StartBus({Pci("b12", 41, 3, 1, "B12", 0xE000), Pci("a99", 41, 3, 2, "A99", 0xE100),
            Pci("old", 40, 1, 5, "Z00", 0xE200)});
  ASSERT_EQ(qv::TRV_init(HwIni({0, 1, 2}).c_str()), 0) << qv::trv_err_string;
  EXPECT_EQ(qv::no_of_pci_modules, 3);
  EXPECT_EQ(qv::trv_mod[0].module_type, 40);
  EXPECT_EQ(qv::trv_mod[0].bus_number, 1);
  EXPECT_STREQ(qv::serial_no[1], "A99");
  EXPECT_EQ(qv::trv_mod[1].module_type, 41);
  EXPECT_EQ(qv::trv_mod[1].slot_number, 2);
  EXPECT_STREQ(qv::serial_no[2], "B12");
  EXPECT_EQ(qv::trv_mod[2].slot_number, 1);
  for (int m = 0; m < 3; m++) EXPECT_EQ(qv::trv_mod[m].in_use, 1) << m;
  EXPECT_TRUE(Card("old")->InUse());
  EXPECT_TRUE(Card("a99")->InUse());
}

TEST_F(TrvHwInit, TenCardsFillEightSlots) {
  // Nine cards on the 9054 bridge and one on the 9050: the scan takes eight
  // of each bridge type at most and gives out slots up to eight.
  std::vector<TrvCardDesc> cards;
  for (int i = 0; i < 9; i++) {
    cards.push_back(Pci("n" + std::to_string(i), 41, 4, 10 + i, "S" + std::to_string(9 - i), 0xD000 + 0x40 * i));
  }
  cards.push_back(Pci("old", 40, 2, 1, "Q1", 0xC000));
  StartBus(cards);
  ASSERT_EQ(qv::TRV_init(Ini("SIMULATION = 0\nTEST_EEPROM = 0", {{0, "ACTIVE = 1"}, {7, "ACTIVE = 1"}}).c_str()), 0)
      << qv::trv_err_string;
  EXPECT_EQ(qv::no_of_pci_400a_modules, 8);
  EXPECT_EQ(qv::no_of_pci_400modules, 1);
  EXPECT_EQ(qv::no_of_pci_modules, 8);
  EXPECT_EQ(qv::orig_trv_mod[0].module_type, 40);  // bus 2 comes first
  EXPECT_STREQ(qv::trv_state.scan[0].serial, "Q1");
  // The kit gives the first eight 9054 cards in its order (serials S9 .. S2;
  // S1 sits in the ninth slot and is not counted); on bus 4 they take the
  // slots by serial text, and S9 finds no slot left.
  for (int m = 1; m < 8; m++) {
    EXPECT_EQ(std::string(qv::trv_state.scan[m].serial), "S" + std::to_string(m + 1)) << m;
  }
  EXPECT_EQ(qv::trv_mod[7].in_use, 1);
  EXPECT_STREQ(qv::serial_no[7], "S8");
}

// On the Linux backend a card another program has open holds its VFIO group:
// the module is in use, and force cannot take it while that program runs.
TEST_F(TrvHwInit, CardHeldThroughItsVfioGroupIsInUse) {
  std::optional<qv::fakes::ScopedBusKernel> kernel;
  kernel.emplace(qv::fakes::BusKernel::kFakeVfio);
  StartBus({Pci("c0", 41, 2, 3, "A1", 0xE000)});
  ASSERT_NE(bus_->vfio(), nullptr);
  // The other program: its own kernel view of the same card, holding the group.
  std::string error;
  const auto other = qv::fakes::OtherProgramKernel(bus_->path(), bus_->dir(), bus_->vfio(), &error);
  ASSERT_NE(other, nullptr) << error;
  const int group = other->Open(("/dev/vfio/" + std::to_string(bus_->vfio()->GroupOf(
                                                    bus_->vfio()->Bus()->Card("c0"))))
                                   .c_str(),
                               0);
  ASSERT_GE(group, 0);

  std::string ini = HwIni({0});
  EXPECT_EQ(qv::TRV_init(ini.c_str()), 0);
  EXPECT_EQ(qv::trv_mod[0].in_use, -1);
  EXPECT_EQ(qv::trv_mod[0].init_status, -9);
  EXPECT_EQ(qv::TRV_test_if_active(0), 0);
  EXPECT_NE(std::string(qv::trv_err_string).find("cannot be taken over"), std::string::npos)
      << qv::trv_err_string;
  int16_t flags[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_NE(qv::TRV_set_mode(0, 1, flags), 0);  // forced: still held
  EXPECT_EQ(qv::trv_mod[0].in_use, -1);
  EXPECT_EQ(qv::TRV_test_if_active(0), 0);

  // Once the other program lets it go, force takes it.
  other->Close(group);
  EXPECT_EQ(qv::TRV_set_mode(0, 1, flags), 0);
  EXPECT_EQ(qv::trv_mod[0].in_use, 1);
  EXPECT_EQ(qv::TRV_test_if_active(0), 1);
  qv::trv_cleanup();
}

TEST_F(TrvHwInit, InUseProtocol) {
  StartBus({Pci("c0", 41, 2, 3, "A1", 0xE000)});
  Card("c0")->SetInUse(true);  // held by another program
  std::string ini = HwIni({0});
  EXPECT_EQ(qv::TRV_init(ini.c_str()), 0);
  EXPECT_EQ(qv::trv_mod[0].in_use, -1);
  EXPECT_EQ(qv::trv_mod[0].init_status, -9);
  EXPECT_EQ(+qv::trv[0].init, -9);
  EXPECT_EQ(qv::TRV_test_if_active(0), 0);

  int16_t flags[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(qv::TRV_set_mode(0, 0, flags), qv::TRV_NO_ACT_MOD);  // not without force
  EXPECT_EQ(qv::trv_mod[0].in_use, -1);
  EXPECT_EQ(qv::TRV_set_mode(0, 1, flags), 0);
  EXPECT_EQ(qv::trv_mod[0].in_use, 1);
  EXPECT_EQ(qv::TRV_test_if_active(0), 1);
  EXPECT_TRUE(Card("c0")->InUse());

  qv::trv_cleanup();
  EXPECT_FALSE(Card("c0")->InUse());
  EXPECT_EQ(qv::trv_mod[0].in_use, 0);
  EXPECT_EQ(qv::trv_mod[0].init_status, -1);
  EXPECT_EQ(qv::kernel_handle_users(), 0);

  // A second instance finds the module free.
  qv::trv_reset_driver_state();
  EXPECT_EQ(qv::TRV_init(ini.c_str()), 0);
  EXPECT_EQ(qv::trv_mod[0].in_use, 1);
  EXPECT_EQ(qv::trv_mod[0].init_status, 0);
  EXPECT_EQ(qv::TRV_close(), 0);
  EXPECT_FALSE(Card("c0")->InUse());
}

TEST_F(TrvHwInit, SwitchToSimulationReleasesTheModule) {
  StartBus({Pci("c0", 40, 2, 3, "A1", 0xE000)});
  ASSERT_EQ(qv::TRV_init(HwIni({0}).c_str()), 0);
  EXPECT_TRUE(Card("c0")->InUse());
  int16_t flags[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(qv::TRV_set_mode(41, 0, flags), 41);
  EXPECT_FALSE(Card("c0")->InUse());
  EXPECT_EQ(qv::trv_mod[0].module_type, 41);
  EXPECT_EQ(qv::trv_mod[0].slot_number, 10);
  EXPECT_EQ(qv::TRV_set_mode(0, 0, flags), 0);
  EXPECT_TRUE(Card("c0")->InUse());
  EXPECT_EQ(qv::trv_mod[0].module_type, 40);
  EXPECT_EQ(qv::trv_priv[0].sim_buffer.size(), 0u);
}

TEST_F(TrvHwInit, BridgeOpenFailureKeepsTheKitText) {
  StartBus({Pci("gone", 41, 2, 3, "A1", 0xE000), Pci("good", 41, 2, 4, "B1", 0xE100)});
  // The library's load scans the cards; then the first card's number no
  // longer matches a card (as when it went away), so its bridge cannot open.
  qv::trv_library_load();
  qv::cardNum[0] = 7;
  EXPECT_EQ(qv::TRV_init(HwIni({0, 1}).c_str()), 0);  // the last module came up
  EXPECT_EQ(qv::trv_mod[0].init_status, -8);
  EXPECT_EQ(qv::trv_mod[0].in_use, 0);
  EXPECT_EQ(qv::TRV_test_if_active(0), 0);
  EXPECT_EQ(qv::trv_priv[0].kernel_handle, -1);
  EXPECT_EQ(qv::trv_mod[1].init_status, 0);
  EXPECT_EQ(qv::TRV_test_if_active(1), 1);
  EXPECT_NE(std::string(qv::trv_err_string).find("No matching PLX device"), std::string::npos)
      << qv::trv_err_string;
  char text[512];
  qv::TRV_get_error_string(-28, text, sizeof(text));
  EXPECT_EQ(std::string(text).rfind("WinDriver : PLX_DeviceOpen: No matching PLX device", 0), 0u) << text;
  EXPECT_NE(std::string(qv::P9054_ErrorString).find("No matching PLX device"), std::string::npos);
  qv::trv_library_unload();

  // Alone, the failure is the result of the initialisation.
  qv::trv_reset_driver_state();
  qv::trv_library_load();
  qv::cardNum[0] = 7;
  EXPECT_EQ(qv::TRV_init(HwIni({0}).c_str()), qv::TRV_WINDRV_ERR);
  qv::trv_library_unload();
}

// The kit refuses to open the card's device: a version complaint of the kit
// is -35, any other refusal -28; either way the kit's text is kept and the
// module is left alone.
TEST_F(TrvHwInit, BridgeOpenRefusedByTheKit) {
  struct Case {
    int type;
    nlohmann::json fault;
    int16_t result;
    int16_t status;
    const char* kit_text;
  } cases[] = {
      {41, {{"status", "0x2000001C"}, {"text", "Incorrect WinDriver version"}}, qv::TRV_WINDRV_VER, -10,
       "Failed opening a WDC device handle. Error 0x2000001c - Incorrect WinDriver version"},
      {40, {{"status", "0x20000005"}}, qv::TRV_WINDRV_ERR, -8,
       "Failed opening a WDC device handle. Error 0x20000005 - Insufficient resources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    qv::trv_reset_driver_state();
    TrvCardDesc d = Pci("c0", c.type, 2, 3, "A1", 0xE000);
    d.open_fault = c.fault;
    StartBus({d});
    EXPECT_EQ(qv::TRV_init(HwIni({0}).c_str()), c.result);
    EXPECT_EQ(qv::trv_mod[0].init_status, c.status);
    EXPECT_EQ(qv::trv_mod[0].in_use, 0);
    EXPECT_EQ(qv::TRV_test_if_active(0), 0);
    EXPECT_FALSE(Card("c0")->InUse());
    EXPECT_EQ(qv::trv_priv[0].kernel_handle, -1);  // no card handle without an open device
    EXPECT_NE(std::string(qv::trv_err_string).find(c.kit_text), std::string::npos) << qv::trv_err_string;
    const char* bridge_text = c.type == 40 ? qv::P9050_ErrorString : qv::P9054_ErrorString;
    EXPECT_NE(std::string(bridge_text).find(c.kit_text), std::string::npos) << bridge_text;
    char text[512];
    qv::TRV_get_error_string(c.result, text, sizeof(text));
    if (c.result == qv::TRV_WINDRV_VER) {
      EXPECT_STREQ(text, "Incorrect WinDriver version");
    } else {
      EXPECT_EQ(std::string(text).rfind(std::string("WinDriver : ") + c.kit_text, 0), 0u) << text;
    }
    bus_.reset();
  }
}

// A card whose bridge opens with nothing but its own registers has no
// module I/O space: its module is refused like a card that does not open,
// and nothing is written to the low ports. The description is one the bus
// takes.
TEST_F(TrvHwInit, BridgeWithoutModuleSpaceIsAnOpenFailure) {
  for (int type : {40, 41}) {
    SCOPED_TRACE(type);
    qv::trv_reset_driver_state();
    TrvCardDesc bad = Pci("bad", type, 3, 3, "A2", 0xE000);
    bad.spaces_active = false;
    StartBus({bad, Pci("good", 41, 2, 4, "A1", 0xE100)});
    // Module 1 (the card on the later bus) is the bad one; the last module's
    // result is the result of the initialisation.
    EXPECT_EQ(qv::TRV_init(HwIni({0, 1}).c_str()), qv::TRV_WINDRV_ERR);
    EXPECT_EQ(qv::trv_mod[1].init_status, -8);
    EXPECT_EQ(qv::trv_mod[1].in_use, 0);
    EXPECT_EQ(qv::TRV_test_if_active(1), 0);
    EXPECT_EQ(qv::trv_hPlx[1], nullptr);
    EXPECT_EQ(qv::trv_hPlx54[1], nullptr);
    EXPECT_FALSE(Card("bad")->InUse());
    // The other card comes up as usual.
    EXPECT_EQ(qv::trv_mod[0].in_use, 1);
    EXPECT_EQ(qv::TRV_test_if_active(0), 1);
    EXPECT_TRUE(Card("good")->InUse());
    char text[256];
    qv::TRV_get_error_string(qv::TRV_WINDRV_ERR, text, sizeof(text));
    EXPECT_NE(std::string(text).find("without the module's I/O space"), std::string::npos) << text;
    EXPECT_EQ(qv::TRV_close(), 0);
    EXPECT_FALSE(Card("good")->InUse());
    bus_.reset();
  }
}

// Library build: a second TRV_init gives the modules back first; when it
// then fails, no module is left active on a card it does not hold.
TEST_F(TrvHwInit, LibrarySecondInitThatFailsLeavesNothingActive) {
  StartBus({Pci("c0", 41, 2, 3, "A1", 0xE000)});
  qv::trv_library_load();
  ASSERT_EQ(qv::TRV_init(HwIni({0}).c_str()), 0);
  EXPECT_TRUE(Card("c0")->InUse());
  EXPECT_EQ(qv::TRV_init((dir_ + "/missing.ini").c_str()), qv::TRV_OPEN_FILE);
  EXPECT_FALSE(Card("c0")->InUse());
  EXPECT_EQ(qv::TRV_test_if_active(0), 0);
  EXPECT_EQ(qv::TRV_start_measure(), qv::TRV_CANT_START);
  ASSERT_EQ(qv::TRV_init(HwIni({0}).c_str()), 0);
  EXPECT_TRUE(Card("c0")->InUse());
  EXPECT_EQ(qv::TRV_test_if_active(0), 1);
  qv::trv_library_unload();
  EXPECT_FALSE(Card("c0")->InUse());
}

TEST_F(TrvHwInit, TwoModulesOnOneCard) {
  StartBus({Pci("c0", 41, 2, 3, "A1", 0xE000), Pci("c1", 41, 2, 4, "A2", 0xE100)});
  // Module 1 names the card that module 0 uses.
  EXPECT_EQ(qv::TRV_init(Ini("SIMULATION = 0", {{0, "ACTIVE = 1"}, {1, "ACTIVE = 1\nPCI_CARD_NO = 0"}}).c_str()),
            qv::TRV_PCI_CARD_NO);
  EXPECT_EQ(qv::trv_mod[0].in_use, 1);
  EXPECT_EQ(qv::trv_mod[1].init_status, -9);
  EXPECT_EQ(qv::TRV_test_if_active(1), 0);
  EXPECT_FALSE(Card("c1")->InUse());
  // With one card found there is no card left for the second module.
  qv::trv_reset_driver_state();
  bus_.reset();
  StartBus({Pci("c0", 41, 2, 3, "A1", 0xE000)});
  EXPECT_EQ(qv::TRV_init(Ini("SIMULATION = 0", {{0, "ACTIVE = 1"}, {1, "ACTIVE = 1"}}).c_str()), qv::TRV_PCI_CARD_NO);
  EXPECT_EQ(qv::trv_mod[0].init_status, 0);
  EXPECT_EQ(qv::trv_mod[1].init_status, -8);
}

TEST_F(TrvHwInit, BringUpFaultsLeaveTheModuleActive) {
  struct Case {
    const char* name;
    nlohmann::json options;
    int16_t status;
    const char* text;
  } cases[] = {
      {"checksum", {{"eeprom_fault", "bad_checksum"}}, -2, ""},
      {"nack", {{"eeprom_fault", "nack"}}, -2, ""},
      {"equal ends", {{"eeprom", {{"gate", {1.5, 1.5}}}}}, -2, ""},
      {"stuck comparator", {{"stuck_high", 0x100}}, -7,
       " error in DAC's test on module 0 ,pat. 0x700 ,read 0x100 , should be 0x0"},
      {"dead comparator", {{"stuck_low", 0x400}}, -7,
       " error in DAC's test on module 0 ,pat. 0x300 ,read 0x0 , should be 0x400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::trv_reset_driver_state();
    bus_.reset();
    TrvCardDesc d = Pci("c0", 41, 2, 3, "", 0xE000);
    d.options = c.options;
    StartBus({d});
    EXPECT_EQ(qv::TRV_init(HwIni({0}).c_str()), 0);
    EXPECT_EQ(qv::trv_mod[0].init_status, c.status);
    EXPECT_EQ(+qv::trv[0].init, c.status);
    EXPECT_EQ(qv::TRV_test_if_active(0), 1);
    EXPECT_EQ(qv::trv_mod[0].in_use, 1);
    EXPECT_STREQ(qv::trv_err_string, c.text);
    // Calibration defaults stay in use.
    EXPECT_FLOAT_EQ(qv::trv_priv[0].gate_min, -2.0f);
    EXPECT_FLOAT_EQ(qv::trv_priv[0].gate_max, 2.0f);
  }
}

TEST_F(TrvHwInit, CalibrationFromTheEeprom) {
  TrvCardDesc d = Pci("c0", 41, 2, 3, "K77", 0xE000);
  d.options = {{"eeprom", {{"gate", {-2.5, 2.5}}, {"thr", {-0.5, 1.5}}, {"trig", {-1, 3}}, {"adjust", {1, 2, 3, 4, 5}}}}};
  StartBus({d});
  ASSERT_EQ(qv::TRV_init(HwIni({0}).c_str()), 0);
  const qv::_ScalerPrivData& p = qv::trv_priv[0];
  EXPECT_FLOAT_EQ(p.gate_min, -2.5f);
  EXPECT_FLOAT_EQ(p.gate_max, 2.5f);
  EXPECT_FLOAT_EQ(p.thr_min, -0.5f);
  EXPECT_FLOAT_EQ(p.thr_max, 1.5f);
  EXPECT_FLOAT_EQ(p.trig_min, -1.0f);
  EXPECT_FLOAT_EQ(p.trig_max, 3.0f);
  EXPECT_FLOAT_EQ(p.adjust[4], 5.0f);
  EXPECT_STREQ(qv::serial_no[0], "K77");
}

TEST_F(TrvHwInit, CleanUpByPlatform) {
  StartBus({Pci("c0", 41, 2, 3, "A1", 0xE000)});
  // This platform: the clean-up closes the bridges, releases a registered
  // card and frees the transfer buffers.
  ASSERT_EQ(qv::TRV_init(HwIni({0}).c_str()), 0);
  EXPECT_EQ(qv::trv_state.platform, qv::kTrvPlatformLinux);
  EXPECT_EQ(qv::eep_delay_count, 5);
  EXPECT_EQ(qv::rd_word_fun, nullptr);
  ASSERT_NE(qv::trv_hPlx54[0], nullptr);
  EXPECT_EQ(qv::string_transfer_buf[0].size(), qv::kTrvTransferBytes / 4);
  qv::cardReg[0].hcard = 77;
  qv::trv_cleanup();
  EXPECT_EQ(qv::trv_hPlx54[0], nullptr);
  EXPECT_TRUE(qv::string_transfer_buf[0].empty());
  ASSERT_EQ(bus_->bus()->ReleasedCards().size(), 1u);
  EXPECT_EQ(bus_->bus()->ReleasedCards()[0], 77u);
  EXPECT_FALSE(Card("c0")->InUse());
  EXPECT_EQ(qv::kernel_handle_users(), 0);

  // Platform code 3: one dummy read per EEPROM bit, the shared register
  // functions, and the clean-up leaves bridges and registrations alone.
  qv::trv_reset_driver_state();
  qv::trv_set_platform_code(3);
  ASSERT_EQ(qv::TRV_init(HwIni({0}).c_str()), 0);
  EXPECT_EQ(qv::eep_delay_count, 1);
  EXPECT_EQ(qv::rd_word_fun, &qv::P9050_ReadQVWord);
  EXPECT_EQ(qv::wr_byte_fun, &qv::P9050_WriteQVByte);
  qv::cardReg[0].hcard = 78;
  qv::trv_cleanup();
  EXPECT_NE(qv::trv_hPlx54[0], nullptr);
  EXPECT_EQ(bus_->bus()->ReleasedCards().size(), 1u);
  EXPECT_FALSE(Card("c0")->InUse());  // the module is released in every case
}

TEST_F(TrvHwInit, IsaAddressChecks) {
  qv::trv_state.active_count = 3;
  qv::sync_adr = 0x390;
  const uint16_t bases[3] = {0x300, 0x300, 0x380};
  for (int m = 0; m < 3; m++) {
    qv::trv_orig[m] = Trvdata{};
    qv::trv_orig[m].active = 1;
    qv::trv_orig[m].pci_card_no = -1;
    qv::trv_orig[m].base_adr = bases[m];
    qv::trv_orig[m].init = -1;
  }
  qv::check_IO_addresses();
  EXPECT_EQ(+qv::trv_orig[0].init, -4);
  EXPECT_EQ(+qv::trv_orig[1].init, -4);
  EXPECT_EQ(+qv::trv_orig[2].init, -5);
  for (int m = 0; m < 3; m++) EXPECT_EQ(+qv::trv_orig[m].active, 0) << m;
  EXPECT_EQ(qv::trv_state.active_count, 0);
  // A window just below the sync port is fine; PCI modules are not checked.
  qv::trv_state.active_count = 2;
  qv::trv_orig[0].active = 1;
  qv::trv_orig[0].base_adr = 0x378;
  qv::trv_orig[0].init = -1;
  qv::trv_orig[1].active = 1;
  qv::trv_orig[1].pci_card_no = 0;
  qv::trv_orig[1].base_adr = 0x380;
  qv::trv_orig[1].init = -1;
  qv::check_IO_addresses();
  EXPECT_EQ(+qv::trv_orig[0].active, 1);
  EXPECT_EQ(+qv::trv_orig[1].active, 1);
  EXPECT_EQ(qv::trv_state.active_count, 2);
}

}  // namespace
