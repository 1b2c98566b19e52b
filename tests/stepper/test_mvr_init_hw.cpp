// Initialisation on the fake controllers: card scan, bridge open, in-use mark,
// EEPROM at start-up, the start-up register writes, mode switch and clean-up.
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_pci.h"
#include "stepper/mvr_fun.h"
#include "tests/stepper/mvr_test_env.h"

namespace qv::test {
namespace {

using qv::fakes::MvrWord;

// Motor 1 only, hardware; extra lines go into [BASE].
std::string HwCfg(const std::string& base = "",
                  const std::string& motor = "PHASES = 4\nMIN_LIM = 1\nMAX_LIM = 1\nDEVICE = 1\n") {
  return "MVR240\n[BASE]\nUSE_MOT = 1\n" + base + "[MOTOR1]\n" + motor +
         "[DEVICE1]\nMIN = 300\nMAX = 800\nTURN_INCR = 100\n";
}

// The words of one register write: select, then (register << 8) + value.
void AddRegister(std::vector<uint16_t>* words, int motor, int reg, int value) {
  words->push_back(static_cast<uint16_t>(0x20 + 16 * motor));
  words->push_back(static_cast<uint16_t>(reg << 8 | (value & 0xFF)));
}

std::vector<uint16_t> Values(const std::vector<MvrWord>& log) {
  std::vector<uint16_t> v;
  for (const MvrWord& w : log) v.push_back(w.value);
  return v;
}

class MvrInitHw : public MvrTest {};

TEST_F(MvrInitHw, StartUpWritesAreExact) {
  LoadBus({IsaCard("isa0")});
  ASSERT_EQ(MVR_init(Cfg(HwCfg("",
                               "PHASES = 4\nOVERLAP = 1\nMIN_LIM = 1\nMAX_LIM = -1\nTPEAK = 150\n"
                               "TMIN = 290\nTMAX = 300\nTDELTA = 250\n"))
                         .c_str()),
            0);
  qv::fakes::MvrCard* card = Card("isa0");
  ASSERT_NE(card, nullptr);

  std::vector<uint16_t> want;
  // Start-up values: motor off, TPEAK 0, TDELTA 1, TMAX 0xFFFF, TMIN 50.
  const int startup[][2] = {{1, 1},    {10, 0},   {11, 0}, {8, 0}, {9, 1},
                            {4, 0xFF}, {5, 0xFF}, {7, 50}, {6, 0}};
  for (const auto& r : startup) AddRegister(&want, 0, r[0], r[1]);
  // Motor data: CONFIG (overlap, 4 phases, lower switch positive, upper
  // switch negative), then TMIN before TMAX, TDELTA, TPEAK, high bytes first.
  const int data[][2] = {{1, 0x7C}, {6, 0x01}, {7, 0x22},  {4, 0x01}, {5, 0x2C},
                         {8, 0x00}, {9, 0xFA}, {10, 0x00}, {11, 0x96}};
  for (const auto& r : data) AddRegister(&want, 0, r[0], r[1]);
  EXPECT_EQ(Values(card->Log()), want);
  for (const MvrWord& w : card->Log()) {
    EXPECT_EQ(w.port, 0x382u);
    EXPECT_FALSE(w.while_busy);
  }
  qv::fakes::MvrController& c = card->Controller();
  EXPECT_EQ(c.Tmin(0), 290);
  EXPECT_EQ(c.Tmax(0), 300);
  EXPECT_EQ(c.Tpeak(0), 150);
  EXPECT_EQ(c.Tdelta(0), 250);
  EXPECT_EQ(c.Register(0, 1), 0x7C);
  EXPECT_EQ(c.ErrorCode(0), 0);
  EXPECT_EQ(mvrdata.base_adr, 0x380);
  EXPECT_EQ(data_adr, 0x382);
  EXPECT_EQ(mvr_type, 240);
  EXPECT_EQ(mvr_mod[0].module_type, 240);
  EXPECT_EQ(mvr_mod[0].in_use, 1);
}

TEST_F(MvrInitHw, SecondMotorUsesItsOwnSelectWord) {
  LoadBus({IsaCard("isa0", nlohmann::json::object(), "0x300")});
  ASSERT_EQ(
      MVR_init(Cfg("MVR240\n[BASE]\nBASEADR = 0x300\nUSE_MOT = 2\n[MOTOR2]\nPHASES = 3\n").c_str()),
      0);
  qv::fakes::MvrCard* card = Card("isa0");
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(card->Log().size(), 36u);
  for (size_t i = 0; i < card->Log().size(); i += 2) {
    EXPECT_EQ(card->Log()[i].value, 0x30);
    EXPECT_EQ(card->Log()[i].port, 0x302u);
  }
  EXPECT_EQ(card->Controller().Register(1, 1), 3);
}

TEST_F(MvrInitHw, ConflictsWriteNothing) {
  LoadBus({IsaCard("isa0")});
  const char* const bodies[] = {
      "PHASES = 5\nDEVICE = 1\n[MOTOR2]\nPHASES = 5\nDEVICE = 2\n",
      "PHASES = 4\nDEVICE = 1\n[MOTOR2]\nPHASES = 4\nDEVICE = 1\n",
  };
  const int16_t results[] = {MVR_E_WRONG_PHASES, MVR_E_SAME_DEVICE};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    mvr_reset_driver_state();
    EXPECT_EQ(
        MVR_init(Cfg(std::string("MVR240\n[BASE]\nUSE_MOT = 3\n[MOTOR1]\n") + bodies[i]).c_str()),
        results[i]);
    ASSERT_NE(Card("isa0"), nullptr);
    EXPECT_TRUE(Card("isa0")->Log().empty());
    EXPECT_EQ(Card("isa0")->Controller().StatusReads(), 0u);
  }
}

TEST_F(MvrInitHw, WrongIdentification) {
  LoadBus({IsaCard("isa0", {{"id", "0x0103"}})});
  EXPECT_EQ(MVR_init(Cfg(HwCfg()).c_str()), MVR_E_WRONG_ID);
  EXPECT_TRUE(Card("isa0")->Log().empty());
  // The high byte of the identification word does not count.
  mvr_reset_driver_state();
  LoadBus({IsaCard("isa0", {{"id", "0x7702"}})});
  EXPECT_EQ(MVR_init(Cfg(HwCfg()).c_str()), 0);
}

TEST_F(MvrInitHw, ScanOrdersBySerialNumber) {
  LoadBus({PciCard("pci_a", 0, 1, 3, MvrEeprom("MV0020", "01.02.2003")),
           PciCard("pci_b", 1, 2, 4, MvrEeprom("MV0010", "04.05.2006"))});
  ASSERT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), 0);
  EXPECT_STREQ(mvr_mod[0].serial_no, "MV0010");
  EXPECT_EQ(mvr_mod[0].bus_number, 2);
  EXPECT_EQ(mvr_mod[0].slot_number, 4);
  EXPECT_STREQ(mvr_mod[1].serial_no, "MV0020");
  EXPECT_EQ(mvr_mod[1].bus_number, 1);
  EXPECT_EQ(mvr_mod[2].module_type, -1);
  EXPECT_EQ(orig_mvr_mod[1].base_adr, PciPortBase(0));

  // Entry 0 (card pci_b) is opened, marked and driven at its own ports.
  EXPECT_EQ(mvr_type, 340);
  EXPECT_EQ(mvr_mod[0].in_use, 1);
  EXPECT_EQ(mvr_mod[0].init_status, 0);
  EXPECT_EQ(mvrdata.base_adr, PciPortBase(1));
  EXPECT_EQ(static_cast<uint16_t>(data_adr), PciPortBase(1) + 8);
  EXPECT_EQ(InUseMark("pci_b"), 1u);
  EXPECT_EQ(InUseMark("pci_a"), 0u);
  ASSERT_NE(Card("pci_b"), nullptr);
  ASSERT_EQ(Card("pci_b")->Log().size(), 36u);
  EXPECT_EQ(Card("pci_b")->Log()[0].port, PciPortBase(1) + 8);
  EXPECT_TRUE(Card("pci_a")->Log().empty());
  EXPECT_EQ(MVR_test_id(), 0);

  // The bus filter: bus list {1, 2}; PCI_BUS_NO 0 is bus 1, card pci_a.
  mvr_reset_driver_state();
  ASSERT_EQ(MVR_init(Cfg(HwCfg("PCI_BUS_NO = 0\n")).c_str()),
            MVR_E_WRONG_ID);  // card -1: the ISA model
  mvr_reset_driver_state();
  ASSERT_EQ(MVR_init(Cfg(HwCfg("PCI_BUS_NO = 0\nPCI_CARD_NO = 1\n")).c_str()), 0);
  EXPECT_EQ(mvrdata.base_adr, PciPortBase(0));
}

TEST_F(MvrInitHw, AtMostFourCardsAreTaken) {
  std::vector<nlohmann::json> cards;
  const char* const serials[] = {"MV50", "MV40", "MV30", "MV20", "MV10"};
  for (int k = 0; k < 5; ++k)
    cards.push_back(
        PciCard("pci" + std::to_string(k), k, k + 1, 2, MvrEeprom(serials[k], "01.01.2001")));
  LoadBus(cards);
  ASSERT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 9\n")).c_str()), 0);  // clamped to 3
  const char* const sorted[] = {"MV20", "MV30", "MV40", "MV50"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(mvr_mod[i].serial_no, sorted[i]) << i;
  EXPECT_EQ(mvrdata.pci_card_no, 3);
  EXPECT_EQ(InUseMark("pci0"), 1u);  // MV50
  EXPECT_EQ(InUseMark("pci4"), 0u);  // fifth card: never seen
}

TEST_F(MvrInitHw, FailedOpenLeavesNoStrayPort) {
  nlohmann::json card = PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001"));
  card["spaces"] = {{{"kind", "mem"}, {"addr", "0xF0000000"}, {"size", 128}}};  // no I/O space
  LoadBus({card});
  EXPECT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), MVR_WINDRV_ERR);
  EXPECT_EQ(mvr_mod[0].init_status, -3);
  EXPECT_EQ(mvrdata.init, MVR_INIT_MARK);
  EXPECT_EQ(mvr_priv.plx_handle, nullptr);
  // Later calls reach no port: the legacy data port is refused and reads as BUSY.
  EXPECT_EQ(MVR_set_parameter(0, 1, 4), MVR_E_MOD_BUSY);
  EXPECT_EQ(MVR_step_to_limit(0, 0), MVR_E_MOD_BUSY);
  EXPECT_EQ(InUseMark("pci0"), 0u);
}

TEST_F(MvrInitHw, HeldByAnotherProgram) {
  nlohmann::json card = PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001"));
  card["bridge_regs"] = {{"0x0C", 1}};
  LoadBus({card});
  EXPECT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), MVR_IN_USE);
  EXPECT_EQ(mvr_mod[0].in_use, -1);
  EXPECT_EQ(mvr_mod[0].init_status, -4);
  EXPECT_EQ(mvr_priv.plx_handle, nullptr);
  EXPECT_TRUE(Card("pci0")->Log().empty());
  EXPECT_EQ(InUseMark("pci0"), 1u);

  // Force use: taken, initialised, marked.
  EXPECT_EQ(MVR_set_mode(0, 1, 0), 0);
  EXPECT_EQ(mvr_mod[0].in_use, 1);
  EXPECT_EQ(mvr_mod[0].init_status, 0);
  EXPECT_EQ(Card("pci0")->Log().size(), 36u);
  EXPECT_EQ(InUseMark("pci0"), 1u);

  // Clean-up clears the mark.
  mvr_cleanup();
  EXPECT_EQ(InUseMark("pci0"), 0u);
  EXPECT_EQ(mvr_mod[0].in_use, 0);
  EXPECT_EQ(mvr_mod[0].init_status, -1);
  EXPECT_EQ(mvr_priv.plx_handle, nullptr);
  EXPECT_EQ(mvrdata.init, MVR_INIT_MARK);
}

TEST_F(MvrInitHw, CleanupAfterTheScalerDriverLetGo) {
  LoadBus({PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001"))});
  ASSERT_NE(kernel_handle_acquire(), -1);  // the scaler driver's reference
  ASSERT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), 0);
  EXPECT_EQ(InUseMark("pci0"), 1u);
  EXPECT_EQ(kernel_handle_users(), 2);
  kernel_handle_release();  // trv_cleanup
  mvr_cleanup();
  EXPECT_EQ(InUseMark("pci0"), 0u);
  EXPECT_EQ(kernel_handle_users(), 0);
}

TEST_F(MvrInitHw, InitAfterCleanupOpensTheBridgeAgain) {
  LoadBus({PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001"))});
  const std::string path = Cfg(HwCfg("PCI_CARD_NO = 0\n"));
  ASSERT_EQ(MVR_init(path.c_str()), 0);
  mvr_cleanup();
  EXPECT_EQ(InUseMark("pci0"), 0u);
  Card("pci0")->ClearLog();
  ASSERT_EQ(MVR_init(path.c_str()), 0);  // the marker is still set: a re-read
  EXPECT_EQ(InUseMark("pci0"), 1u);
  EXPECT_NE(mvr_priv.plx_handle, nullptr);
  EXPECT_EQ(Card("pci0")->Log().size(), 36u);
  mvr_cleanup();
  EXPECT_EQ(InUseMark("pci0"), 0u);
}

TEST_F(MvrInitHw, BadEepromChecksum) {
  LoadBus({PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001", -1))});
  EXPECT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), MVR_EEP_CHKSUM);
  EXPECT_EQ(mvr_mod[0].init_status, -2);
  EXPECT_EQ(mvr_mod[0].in_use, 0);
  EXPECT_EQ(InUseMark("pci0"), 0u);  // released again
  EXPECT_TRUE(Card("pci0")->Log().empty());
  // Force use takes it anyway.
  EXPECT_EQ(MVR_set_mode(0, 1, 0), 0);
  EXPECT_EQ(InUseMark("pci0"), 1u);
  EXPECT_EQ(mvr_mod[0].in_use, 1);
  EXPECT_EQ(Card("pci0")->Log().size(), 36u);
}

TEST_F(MvrInitHw, UnreadableEepromCountsAsChecksumError) {
  nlohmann::json card = PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001"));
  card["eeprom"]["fault"] = "absent";
  LoadBus({card});
  EXPECT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), MVR_EEP_CHKSUM);
  EXPECT_EQ(mvr_mod[0].init_status, -2);
  EXPECT_STREQ(mvr_mod[0].serial_no, "");
}

TEST_F(MvrInitHw, ReinitOnHardwareSendsTheStartUpAgain) {
  LoadBus({IsaCard("isa0")});
  const std::string path = Cfg(HwCfg());
  ASSERT_EQ(MVR_init(path.c_str()), 0);
  Card("isa0")->ClearLog();
  ASSERT_EQ(MVR_init(path.c_str()), 0);
  EXPECT_EQ(Card("isa0")->Log().size(), 36u);
  EXPECT_EQ(Card("isa0")->Controller().WritesWhileBusy(), 0u);
}

TEST_F(MvrInitHw, ModeSwitchReleasesAndRetakesTheCard) {
  LoadBus({PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001"))});
  ASSERT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), 0);
  EXPECT_EQ(InUseMark("pci0"), 1u);
  // To simulation: the mark is cleared, nothing is written to the card.
  Card("pci0")->ClearLog();
  EXPECT_EQ(MVR_set_mode(340, 0, 0), 340);
  EXPECT_EQ(InUseMark("pci0"), 0u);
  EXPECT_EQ(mvrdata.base_adr, 0);
  EXPECT_TRUE(Card("pci0")->Log().empty());
  // Back to hardware: the state saved by the init, the card taken again.
  EXPECT_EQ(MVR_set_mode(0, 0, 0), 0);
  EXPECT_EQ(MVR_get_mode(), 0);
  EXPECT_EQ(InUseMark("pci0"), 1u);
  EXPECT_EQ(mvrdata.base_adr, PciPortBase(0));
  EXPECT_EQ(Card("pci0")->Log().size(), 36u);
}

// A card another program took while this one ran in simulation stays that
// program's when this one comes back to hardware.
TEST_F(MvrInitHw, BackFromSimulationLeavesACardTakenMeanwhile) {
  LoadBus({PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001"))});
  ASSERT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), 0);
  EXPECT_EQ(MVR_set_mode(340, 0, 0), 340);
  EXPECT_EQ(InUseMark("pci0"), 0u);
  Bridge("pci0").Poke(12, Bridge("pci0").Peek(12) | 1);  // the other program's mark
  Card("pci0")->ClearLog();
  EXPECT_EQ(MVR_set_mode(0, 0, 0), MVR_IN_USE);
  EXPECT_EQ(mvr_mod[0].in_use, -1);
  EXPECT_EQ(mvr_mod[0].init_status, MVR_INIT_IN_USE);
  EXPECT_TRUE(Card("pci0")->Log().empty());
  mvr_cleanup();
  EXPECT_EQ(InUseMark("pci0"), 1u);  // not this program's to clear
}

// On the Linux backend a controller another program has open holds its VFIO
// group: in use, and force cannot take it while that program runs.
TEST_F(MvrInitHw, ControllerHeldThroughItsVfioGroupIsInUse) {
  fakes::ScopedBusKernel kernel(fakes::BusKernel::kFakeVfio);
  LoadBus({PciCard("pci0", 0, 1, 2, MvrEeprom("MV0001", "01.01.2001"))});
  ASSERT_NE(vfio_, nullptr);
  std::string error;
  const auto other = fakes::OtherProgramKernel((dir_ / "bus.json").string(), dir_.string(), vfio_.get(), &error);
  ASSERT_NE(other, nullptr) << error;
  const int group = other->Open("/dev/vfio/1", 0);
  ASSERT_GE(group, 0);
  EXPECT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), MVR_IN_USE);
  EXPECT_EQ(mvr_mod[0].in_use, -1);
  EXPECT_EQ(mvr_mod[0].init_status, MVR_INIT_IN_USE);
  EXPECT_NE(MVR_set_mode(0, 1, 0), 0);  // forced: still held
  EXPECT_EQ(InUseMark("pci0"), 0u);      // and its mark untouched
  // Once the other program lets it go, the controller comes up.
  other->Close(group);
  mvr_reset_driver_state();
  EXPECT_EQ(MVR_init(Cfg(HwCfg("PCI_CARD_NO = 0\n")).c_str()), 0);
  EXPECT_EQ(mvr_mod[0].in_use, 1);
  EXPECT_EQ(InUseMark("pci0"), 1u);
  mvr_cleanup();
}

TEST_F(MvrInitHw, IsaBackToHardwareIsFullyInitialised) {
  LoadBus({IsaCard("isa0")});
  ASSERT_EQ(MVR_init(Cfg(HwCfg("SIMULATION = 240\n")).c_str()), 0);
  EXPECT_TRUE(Card("isa0")->Log().empty());
  EXPECT_EQ(MVR_set_mode(0, 0, -1), 0);
  EXPECT_EQ(MVR_get_mode(), 0);
  EXPECT_EQ(mvrdata.init, MVR_INIT_MARK);
  EXPECT_EQ(data_adr, 0x382);
  EXPECT_EQ(Card("isa0")->Log().size(), 36u);
  EXPECT_EQ(MVR_test_id(), 0);

  // A controller at another base: the data port follows the configured base.
  mvr_reset_driver_state();
  LoadBus({IsaCard("isa1", nlohmann::json::object(), "0x300")});
  ASSERT_EQ(MVR_init(Cfg(HwCfg("BASEADR = 0x300\nSIMULATION = 240\n")).c_str()), 0);
  EXPECT_EQ(MVR_set_mode(0, 0, -1), 0);
  EXPECT_EQ(data_adr, 0x302);
  ASSERT_EQ(Card("isa1")->Log().size(), 36u);
  for (const MvrWord& w : Card("isa1")->Log()) EXPECT_EQ(w.port, 0x302u);
  EXPECT_EQ(Card("isa1")->Controller().Register(0, 1), 0xF4);
}

}  // namespace
}  // namespace qv::test
