// Configuration scan against fake cards: order, matching, first card, force
// use, the 180's address-space test, bounds, and the kernel handle.
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using qv::fakes::ZpnCardJson;
using qv::fakes::ZpnCardJsonBridgeEeprom;
using qv::fakes::ZpnEepromImage;
using qv::fakes::ZpnEepromKind;
using qv::fakes::ZpnEepromText;

// Builds the options of a card whose EEPROM holds the long text form. Only the eeprom key is set
// on the caller's options, so extra settings such as space1_size or eeprom_fault stay in place.
nlohmann::json ModuleEep(const std::string& model, const std::string& serial,
                         nlohmann::json options = nlohmann::json::object()) {
  ZpnEepromText t;
  t.model = model;
  t.serial = serial;
  options["eeprom"] = ZpnEepromImage(ZpnEepromKind::kLong, t);
  return options;
}

nlohmann::json BridgeCard(const std::string& kind, const std::string& name, uint32_t bus, uint32_t slot,
                          const std::string& model, const std::string& serial) {
  ZpnEepromText t;
  t.model = model;
  t.serial = serial;
  // With start position 0, rfind can match only at the front, so this is a prefix test: yrd330
  // takes the two-TDC image, zpn150 the long one.
  const bool two = kind.rfind("yrd", 0) == 0;
  return ZpnCardJsonBridgeEeprom(kind, name, bus, slot,
                                 ZpnEepromImage(two ? ZpnEepromKind::kTwoTdc : ZpnEepromKind::kLong, t));
}

class ZpnScan : public zpntest::ZpnFixture {
 protected:
  std::string Serial(int m) { return g_zpn.zpn_serial_no[m].data(); }
  bool AnyHandleOpen() {
    for (int m = 0; m < kZpnMaxModules; ++m)
      if (g_zpn.zpn_hPlx[m] || g_zpn.zpn_hPlx54[m]) return true;
    return false;
  }
};

TEST_F(ZpnScan, SortsByBusThenSerialTextAndRefinesTypes) {
  StartBus({BridgeCard("zpn150", "a", 2, 4, "ZPN-150NX", "B200"),
            BridgeCard("zpn131", "b", 2, 5, "ZPN-130-EMN", "A100"),
            ZpnCardJson("zpn600", "c", 1, 3, ModuleEep("ZPN-630", "z9")),
            BridgeCard("yrd330", "d", 3, 1, "YRD-330 v.2", "Q1")});
  int count = -1;
  int types[32];
  // Only the B200 card answers to 152, because its text ZPN-150NX refines the 150. The return
  // value counts the free matches and count the listed ones, held cards included; here both are 1.
  EXPECT_EQ(check_zpn_configuration(152, 0, &count, types), 1);
  EXPECT_EQ(count, 1);
  // bus 1: the 600 (refined to 630); bus 2: serial A100 before B200; bus 3.
  EXPECT_EQ(types[0], 630);
  EXPECT_EQ(types[1], 132);
  EXPECT_EQ(types[2], 152);
  EXPECT_EQ(types[3], 330);
  EXPECT_EQ(types[4], -1);
  EXPECT_EQ(Serial(0), "Z9");  // upper case
  EXPECT_EQ(Serial(1), "A100");
  EXPECT_EQ(Serial(2), "B200");
  EXPECT_EQ(g_zpn.zpn_mod[0].bus_number, 1);
  EXPECT_EQ(g_zpn.zpn_mod[1].slot_number, 5);
  EXPECT_EQ(g_zpn.mod_hver[3], 2);  // "v.2" of the two-TDC text
  EXPECT_EQ(g_zpn.FPGA_ver[3], 0x100);
  EXPECT_EQ(g_zpn.found_mod_count, 4);
  EXPECT_EQ(g_zpn.pci_bus_count, 3);
  // Card numbers count within each vendor/device id in scan order.
  EXPECT_EQ(g_zpn.cardNum[0], 0);
  // Copies for the later initialisations.
  EXPECT_EQ(g_zpn.orig_zpn_mod[2].module_type, 152);
  EXPECT_EQ(g_zpn.orig_hard_zpn_mod[1].module_type, 132);
  EXPECT_FALSE(AnyHandleOpen());
  EXPECT_TRUE(g_zpn.holds_kernel_ref);
}

TEST_F(ZpnScan, MatchingRules) {
  StartBus({BridgeCard("zpn160", "a", 1, 1, "ZPN-160", "S1"),
            BridgeCard("zpn150", "b", 1, 2, "ZPN-150NXX", "S2"),
            BridgeCard("zpn150", "c", 1, 3, "ZPN-150NX", "S3"),
            ZpnCardJson("zpn180", "d", 1, 4, ModuleEep("ZPN-180", "S4"))});
  Card("c")->SetInUse(true);
  struct Case {
    int type, hver, free_match, listed;
  };
  // Each row asks for a type and hardware version; free_match is the expected return value and
  // listed the expected count. They differ only for 152 with version 0, where the one match is the
  // held card c.
  const Case cases[] = {
      {162, 0, 1, 1},  // a 160 counts for 162 (and the reverse)
      {162, 5, 1, 1},  // a pair matches whatever the hardware version
      {160, 5, 0, 0},  // the same type needs the same version
      {185, 0, 1, 1},  // 180 for 185
      {152, 1, 1, 1},  // the 150NXX: 152 with version 1
      {152, 0, 0, 1},  // the 150NX: version 0, held by another program
      {151, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    int count = -1;
    EXPECT_EQ(check_zpn_configuration(c.type, c.hver, &count, nullptr), c.free_match);
    EXPECT_EQ(count, c.listed);
  }
  EXPECT_EQ(g_zpn.zpn_mod[2].in_use, -1);
}

TEST_F(ZpnScan, FirstCardPassesOverTheFirstSorted) {
  // Bus outranks serial, so S0 on bus 2 sorts behind S3 and the order is S1, S2, S3, S0. Passing
  // over two leaves the 700 with S3 at entry 0 and the 730 at entry 1.
  StartBus({ZpnCardJson("zpn600", "a", 1, 1, ModuleEep("ZPN-600", "S1")),
            ZpnCardJson("zpn600", "b", 1, 2, ModuleEep("ZPN-600", "S2")),
            ZpnCardJson("zpn700", "c", 1, 3, ModuleEep("ZPN-700", "S3")),
            ZpnCardJson("zpn700", "d", 2, 3, ModuleEep("ZPN-730", "S0"))});
  ZPN_force_mode(0, 600, 0, 3, 0);  // first card 3: two passed over
  int types[32];
  int count = 0;
  check_zpn_configuration(700, 0, &count, types);
  EXPECT_EQ(types[0], 700);
  EXPECT_EQ(Serial(0), "S3");
  EXPECT_EQ(types[1], 730);
  EXPECT_EQ(types[2], -1);
  // The 730 is listed in types but is no match for 700.
  EXPECT_EQ(count, 1);
}

// The scan refines a 600 or 700 by its EEPROM text as the adjust-data load
// does: a text that names the other card's variant leaves the type alone.
TEST_F(ZpnScan, VariantTextOfTheOtherCardLeavesTheType) {
  struct Case {
    const char* kind;
    int type;
    const char* text;
    int want;
  };
  const Case cases[] = {{"zpn600", 600, "ZPN-730", 600},
                        {"zpn700", 700, "ZPN-630", 700},
                        {"zpn600", 600, "ZPN-630", 630},
                        {"zpn700", 700, "ZPN-730", 730}};
  std::vector<nlohmann::json> cards;
  // The serials are all S, so each card gets a bus of its own; that keeps the scan order equal to
  // the order of the cases, and types[i] can be compared with cases[i].
  uint32_t bus = 1;
  for (const Case& c : cases) {
    cards.push_back(ZpnCardJson(c.kind, "c" + std::to_string(bus), bus, 1, ModuleEep(c.text, "S")));
    ++bus;
  }
  StartBus(cards);
  int types[32];
  check_zpn_configuration(600, 0, nullptr, types);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(types[i], cases[i].want);
    EXPECT_EQ(zpn_refine_type_from_model(cases[i].type, cases[i].text), cases[i].want);
  }
}

TEST_F(ZpnScan, ForceUseSkipsHeldCardsWhileAFreeOneWaits) {
  std::vector<nlohmann::json> cards;
  for (int i = 0; i < 3; ++i)
    cards.push_back(ZpnCardJson("zpn600", "h" + std::to_string(i), 1, i, ModuleEep("ZPN-600", "H" + std::to_string(i))));
  cards.push_back(ZpnCardJson("zpn600", "free", 2, 0, ModuleEep("ZPN-600", "M")));
  cards.push_back(ZpnCardJson("zpn600", "z", 2, 1, ModuleEep("ZPN-600", "Z")));
  cards.push_back(ZpnCardJson("zpn600", "a", 2, 2, ModuleEep("ZPN-600", "A")));
  StartBus(cards);
  for (const char* n : {"h0", "h1", "h2", "z", "a"}) Card(n)->SetInUse(true);
  ZPN_force_mode(1, 600, 2, 0, 0);
  int count = 0;
  EXPECT_EQ(check_zpn_configuration(600, 0, &count, nullptr), 1);
  // The free card takes entry 0 although A sorts before it. The held A and Z follow in serial
  // order, the three held cards of bus 1 are left out, and -1 ends the list at entry 3.
  EXPECT_EQ(Serial(0), "M");
  EXPECT_EQ(g_zpn.zpn_mod[0].in_use, 0);
  EXPECT_EQ(Serial(1), "A");
  EXPECT_EQ(Serial(2), "Z");
  EXPECT_EQ(g_zpn.zpn_mod[1].in_use, -1);
  EXPECT_EQ(g_zpn.zpn_mod[3].module_type, -1);
  EXPECT_EQ(count, 3);
}

TEST_F(ZpnScan, A180WithExactlyFourMegabytesIsNotCountedAndNothingStaysOpen) {
  // 0x400000 is 4 x 1048576 bytes, exactly four megabytes. The card with that size drops out of
  // the scan, so two of the three remain in found_mod_count.
  StartBus({ZpnCardJson("zpn180", "big", 1, 1, ModuleEep("ZPN-180NXX", "X1")),
            ZpnCardJson("zpn180", "other", 1, 2, ModuleEep("ZPN-180", "X2", {{"space1_size", 0x400000}})),
            ZpnCardJson("zpn130", "ql", 1, 3, ModuleEep("ZPN-130", "X3"))});
  int types[32];
  // The scan does not refine a 180 from its text (the adjust-data load does).
  EXPECT_EQ(check_zpn_configuration(180, 0, nullptr, types), 1);
  EXPECT_EQ(types[0], 180);  // "X1" before "X3" on the same bus
  EXPECT_EQ(types[1], 130);
  EXPECT_EQ(types[2], -1);
  EXPECT_EQ(g_zpn.found_mod_count, 2);
  EXPECT_FALSE(AnyHandleOpen());
  // No card's I/O space is reachable through an open device any more.
  uint32_t space = 0;
  uint64_t off = 0;
  // This port belongs to bus 1, slot 3: (1 x 32 + 3) x 0x100 is 0x2300, and 0x1000 more gives
  // 0x3300.
  EXPECT_EQ(bus_->bus()->DecodePort(0x1000 + (1 * 32 + 3) * 0x100, false, &space, &off), nullptr);
  uint32_t nums[4] = {};
  EXPECT_EQ(P9050_Count_180_NZW_Cards(0x11E3, 0x001B, 0x121111E3, nums, nullptr, 1), 1u);
  EXPECT_EQ(nums[0], 1u);
  EXPECT_EQ(P9050_Count_180_NZW_Cards(0x11E3, 0x001B, 0x120D11E3, nums, nullptr, 0), 0u);
}

TEST_F(ZpnScan, FortyCardsOfOneKindAreCapped) {
  std::vector<nlohmann::json> cards;
  // Cards 0 to 31 fill bus 0 and 32 to 39 go to slots 0 to 7 of bus 1. Starting the serials at 100
  // keeps them at three digits, so text order equals number order.
  for (int i = 0; i < 40; ++i)
    cards.push_back(ZpnCardJson("zpn600", "c" + std::to_string(i), i / 32, i % 32,
                                ModuleEep("ZPN-600", "S" + std::to_string(100 + i))));
  StartBus(cards);
  int count = 0;
  // With 32 modules the whole array is used and no -1 follows, so a reader must also stop at 32
  // entries.
  int types[32];
  EXPECT_EQ(check_zpn_configuration(600, 0, &count, types), 32);
  EXPECT_EQ(count, 32);
  EXPECT_EQ(g_zpn.found_mod_count, 32);
  for (int t : types) EXPECT_EQ(t, 600);
}

TEST_F(ZpnScan, NoKernelDeviceLeavesTheOutputsUntouched) {
  StartBus({ZpnCardJson("zpn600", "a", 1, 1, ModuleEep("ZPN-600", "S1"))}, 1e-6, false);
  // 77 and 55 are marks that a write would destroy. The return value 0 also stands for no free
  // match, so a caller has to preset its outputs to tell the two cases apart.
  int count = 77;
  int types[32];
  for (int& t : types) t = 55;
  EXPECT_EQ(check_zpn_configuration(600, 0, &count, types), 0);
  EXPECT_EQ(count, 77);
  for (int t : types) EXPECT_EQ(t, 55);
}

TEST_F(ZpnScan, AnotherDriversKernelHandleSurvives) {
  StartBus({ZpnCardJson("zpn600", "a", 1, 1, ModuleEep("ZPN-600", "S1"))});
  ASSERT_NE(kernel_handle_acquire(), -1);  // the scaler driver's reference
  check_zpn_configuration(600, 0, nullptr, nullptr);
  check_zpn_configuration(600, 0, nullptr, nullptr);  // still one reference of ours
  EXPECT_EQ(kernel_handle_users(), 2);
  // The reference count is 1 after the acquire above, 2 after the first scan and still 2 after the
  // second. This reset drops only the scan's own reference; the handle closes, and qv_hWD returns
  // to -1, with the last release.
  zpn_state_reset();
  EXPECT_EQ(kernel_handle_users(), 1);
  EXPECT_NE(qv_hWD, -1);
  kernel_handle_release();
  EXPECT_EQ(qv_hWD, -1);
}

TEST_F(ZpnScan, UnreadableCardIsListedAsHeldWithoutSerial) {
  // Without a readable EEPROM there is no serial to show. The card still matches by type and is
  // listed, but in_use is -1, as for a held card, so it does not count as free.
  StartBus({ZpnCardJson("zpn600", "a", 1, 1, ModuleEep("ZPN-600", "S1", {{"eeprom_fault", "nack"}}))});
  int count = 0;
  EXPECT_EQ(check_zpn_configuration(600, 0, &count, nullptr), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(g_zpn.zpn_mod[0].in_use, -1);
  EXPECT_EQ(Serial(0), "");
}

}  // namespace
