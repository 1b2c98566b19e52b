// The model capability table: one row per model number, what the rows say
// about the model families, the variants an EEPROM text names, and the row
// of a number that is no model.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "photon/core/zpn_caps.h"
#include "photon/core/zpn_regs.h"

namespace {

using namespace qv;

// The module types the driver runs, in simulation and on cards.
const std::vector<int> kModels = {130, 131, 132, 140, 150, 151, 152, 160, 161, 162, 180, 181,
                                  182, 185, 230, 330, 590, 600, 630, 700, 730, 830, 930};
// These sets are written out by hand instead of being derived from the table, so that a wrong flag
// in a row shows up as a difference. A new model has to be added here as well as to kModels.
const std::set<int> kNewLayout = {131, 132, 150, 151, 152, 160, 161, 162, 180, 181, 182, 185};
const std::set<int> kTwoTdc = {230, 330, 590};

bool in(const std::set<int>& s, int t) { return s.count(t) != 0; }

// Looks up the row of each number in kModels and checks that it carries that number, so a row
// placed under the wrong number is caught.
TEST(ZpnCaps, EveryModelHasItsOwnRowAndName) {
  std::set<std::string> names;
  for (int t : kModels) {
    SCOPED_TRACE(t);
    const ZpnModelCaps& c = zpn_model_caps(t);
    EXPECT_EQ(c.type, t);
    EXPECT_TRUE(zpn_model_known(t));
    const char* name = zpn_model_name(t, 0);
    ASSERT_NE(name, nullptr);
    // insert reports false for a name that is already in the set, which is how two models sharing
    // a name are found.
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_NE(c.bridge, ZpnBridge::kNone);
    // rfind with start position 0 can match at the very beginning only, so this tests the prefix.
    EXPECT_EQ(std::string(name).rfind(c.two_tdc ? "YRD-" : "ZPN-", 0), 0u) << name;
  }
  EXPECT_STREQ(zpn_model_name(152, 0), "ZPN-150NX");
  // The second argument picks a variant of the name within one model number: 152 has a name for 0
  // and a different one for 1.
  EXPECT_STREQ(zpn_model_name(152, 1), "ZPN-150NXX");
  EXPECT_STREQ(zpn_model_name(185, 1), "ZPN-180N-USB");
}

TEST(ZpnCaps, ANumberThatIsNoModelHasNoCapabilities) {
  // 141, 183, 631 and 829 lie right beside real models. -1 matters because it equals the type in
  // the row for unknown numbers, yet it must not count as a known model.
  for (int t : {-1, 0, 100, 141, 183, 631, 829, 999, 32767}) {
    SCOPED_TRACE(t);
    const ZpnModelCaps& c = zpn_model_caps(t);
    EXPECT_FALSE(zpn_model_known(t));
    EXPECT_EQ(c.type, -1);
    EXPECT_EQ(zpn_model_name(t, 0), nullptr);
    EXPECT_EQ(c.ids.scan_order, 0);
    EXPECT_EQ(c.bridge, ZpnBridge::kNone);
    EXPECT_EQ(c.addr_reg, ZpnAddrReg::kNone);
    EXPECT_FALSE(c.two_tdc || c.new_layout || c.usb || c.master_clock || c.image_mode);
    EXPECT_EQ(c.counted_with, -1);
    // This text turns a 150 into a 152, but a number that is no model comes back unchanged.
    EXPECT_EQ(zpn_refined_type(t, "ZPN-150NX", false, nullptr), t);
  }
}

TEST(ZpnCaps, FamiliesAsTheModelsAreBuilt) {
  for (int t : kModels) {
    SCOPED_TRACE(t);
    const ZpnModelCaps& c = zpn_model_caps(t);
    EXPECT_EQ(c.new_layout, in(kNewLayout, t));
    // The second generation is the new layout without 131 and 150, the two models whose EEPROM
    // texts lead to the others of their series.
    EXPECT_EQ(c.layout_gen2, in(kNewLayout, t) && t != 131 && t != 150);
    EXPECT_EQ(c.two_tdc, in(kTwoTdc, t));
    EXPECT_EQ(c.addr_reg == ZpnAddrReg::kXreg, c.two_tdc);
    // The two-TDC variants belong to two-TDC rows only.
    if (!c.two_tdc) {
      EXPECT_FALSE(c.yrd_gen1 || c.single_tdc || c.tdc_spi || c.tdc_addon || c.detector_addon ||
                   c.start_offset || c.tdc_28bit || c.yrd_rates || c.timer_stops_half);
    }
    EXPECT_EQ(c.single_tdc, t == 590);
    EXPECT_EQ(c.adc_bits, t == 930 ? 11 : 12);
    EXPECT_EQ(c.master_clock, t == 140 || c.new_layout);
    // The 140 has its master clock at a bit of its own. A model without a master clock must give
    // 0, so that using its mask touches nothing.
    EXPECT_EQ(c.master_clock_bit, t == 140       ? zpnreg::kMasterClk140
                                  : c.new_layout ? zpnreg::kMasterClk
                                                 : 0);
    // The faster DMA engine of the 180 family is one of the gated family's engines;
    // each needs its firmware.
    if (c.dma_100k) {
      EXPECT_TRUE(c.dma_50k);
    }
    // A minimum firmware version is given exactly where the 50k engine exists: a row with the
    // engine but no version fails, and so does the reverse.
    EXPECT_EQ(c.min_fpga_ver != 0, c.dma_50k);
    EXPECT_EQ(c.usb, t == 185);
    EXPECT_EQ(c.usb, c.bridge == ZpnBridge::kUsb);
    EXPECT_EQ(c.range_kind, t == 600 || t == 700 ? 0 : 1);
    // A memory address written past the 16-bit page register is read back
    // from the same registers: one 32-bit register, or two 16-bit halves.
    if (c.newer_ctrl_bits || c.big_memory) {
      EXPECT_TRUE(c.mem_address_32bit || c.split_mem_address);
    }
    // The two ways of reading an address back exclude each other. Together with the check above, a
    // model with newer control bits or big memory has exactly one of them.
    EXPECT_FALSE(c.mem_address_32bit && c.split_mem_address);
  }
}

TEST(ZpnCaps, BridgesByCardKind) {
  struct Case {
    int type;
    ZpnBridge bridge;
  };
  // A sample for each kind of bridge rather than the full model list. A variant such as 181 is
  // covered by the last loop of EepromTextsNameTheVariants, which requires the bridge of its base
  // model.
  const Case cases[] = {
      {600, ZpnBridge::kPlx9050}, {630, ZpnBridge::kPlx9050}, {700, ZpnBridge::kPlx9050},
      {730, ZpnBridge::kPlx9050}, {130, ZpnBridge::kQl130},   {140, ZpnBridge::kQl140},
      {180, ZpnBridge::kQl180},   {182, ZpnBridge::kQl180},   {185, ZpnBridge::kUsb},
      {131, ZpnBridge::kPlx9054}, {152, ZpnBridge::kPlx9054}, {162, ZpnBridge::kPlx9054},
      {830, ZpnBridge::kPlx9054}, {930, ZpnBridge::kPlx9054}, {590, ZpnBridge::kPlx9054},
  };
  for (const Case& k : cases) EXPECT_EQ(zpn_model_caps(k.type).bridge, k.bridge) << k.type;
}

// The configuration scan takes its card kinds, their ids and their order
// from the rows.
TEST(ZpnCaps, ScannedKindsAndTheirIds) {
  struct Kind {
    uint16_t vendor, device;
    uint32_t subsystem;
    int type;
  };
  // The order is part of the check, since row i is compared with scanned model i. The subsystem id
  // is needed to tell cards apart: 600 and 700 share vendor and device and differ just in 0x1201
  // against 0x1202.
  const Kind kinds[] = {
      {0x10B5, 0x9050, 0x120110B5, 600}, {0x10B5, 0x9050, 0x120210B5, 700},
      {0x11E3, 0x0012, 0x120411E3, 130}, {0x10B5, 0x9054, 0x120810B5, 830},
      {0x11E3, 0x001B, 0x120D11E3, 140}, {0x10B5, 0x9054, 0x120E10B5, 930},
      {0x10B5, 0x9054, 0x121010B5, 230}, {0x10B5, 0x9054, 0x120F10B5, 150},
      {0x10B5, 0x9054, 0x12121B46, 131}, {0x10B5, 0x9054, 0x12131B46, 160},
      {0x10B5, 0x9054, 0x12141B46, 330}, {0x10B5, 0x9054, 0x12151B46, 590},
      {0x11E3, 0x001B, 0x121111E3, 180}, {0x204A, 0x1001, 0, 185},
  };
  const auto scanned = zpn_scanned_models();
  // Has to stop the test on a mismatch, because the loop indexes kinds by the scanned count and
  // would run past its end.
  ASSERT_EQ(scanned.size(), std::size(kinds));
  for (size_t i = 0; i < scanned.size(); ++i) {
    SCOPED_TRACE(kinds[i].type);
    EXPECT_EQ(scanned[i]->type, kinds[i].type);
    EXPECT_EQ(scanned[i]->ids.vendor, kinds[i].vendor);
    EXPECT_EQ(scanned[i]->ids.device, kinds[i].device);
    EXPECT_EQ(scanned[i]->ids.subsystem, kinds[i].subsystem);
  }
  // Every other model is a variant that a scanned model's EEPROM text names.
  std::set<int> variants;
  for (const ZpnModelCaps* c : scanned)
    for (const ZpnModelRefinement& r : c->refine)
      if (r.text) variants.insert(r.type);
  for (int t : kModels) {
    const bool is_scanned = zpn_model_caps(t).ids.scan_order > 0;
    // The != works as an exclusive or: a model is either scanned or named by a refinement, never
    // both and never neither. The 14 scanned kinds and 9 variants make up the 23 models.
    EXPECT_NE(is_scanned, variants.count(t) != 0) << t;
  }
}

TEST(ZpnCaps, ModelsCountedTogetherArePairs) {
  std::set<int> paired;
  for (int t : kModels) {
    const int w = zpn_model_caps(t).counted_with;
    if (w < 0) continue;
    paired.insert(t);
    EXPECT_TRUE(zpn_model_known(w)) << t;
    // The link must lead back, so that both models of a pair give the same total whichever one the
    // count starts from.
    EXPECT_EQ(zpn_model_caps(w).counted_with, t) << t;
  }
  EXPECT_EQ(paired, (std::set<int>{131, 132, 150, 151, 160, 162, 180, 185}));
}

TEST(ZpnCaps, EepromTextsNameTheVariants) {
  struct Case {
    int type;
    const char* text;
    bool fold;
    int want;
    bool matched;
  };
  // The EEPROM text only has to begin with the variant's text, and longer texts must win:
  // "ZPN-150NX-12" also begins with "ZPN-150N" but has to give 152, not 151. Refinement starts
  // from the given row, so a 151 is not turned into a 152. A match may also keep the number, as
  // for 152 with "ZPN-150NXX".
  const Case cases[] = {
      {600, "ZPN-630", false, 630, true},    {700, "ZPN-730", false, 730, true},
      {600, "ZPN-730", false, 600, false},   {150, "ZPN-150NX-12", false, 152, true},
      {150, "ZPN-150NX", false, 152, true},  {150, "ZPN-150N", false, 151, true},
      {150, "ZPN-150", false, 150, false},   {152, "ZPN-150NXX", false, 152, true},
      {151, "ZPN-150NX", false, 151, false}, {131, "ZPN-130-EMN", false, 132, true},
      {160, "ZPN-160X", false, 161, true},   {160, "ZPN-160PCIE", false, 162, true},
      {180, "ZPN-180NXX", false, 182, true}, {180, "ZPN-180NX", false, 181, true},
      {180, "ZPN-180N", false, 180, false},  {160, "zpn-160pcie", false, 160, false},
      {160, "zpn-160pcie", true, 162, true}, {150, "zpn-150nx", true, 152, true},
      {131, "", false, 131, false},          {830, "ZPN-830", false, 830, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + " " + k.text);
    // Starts as the opposite of the expected value, so the check fails if the function leaves it
    // unwritten.
    bool matched = !k.matched;
    EXPECT_EQ(zpn_refined_type(k.type, k.text, k.fold, &matched), k.want);
    EXPECT_EQ(matched, k.matched);
  }
  // A null text means no refinement, and the caller may pass null when it does not need the
  // matched flag.
  EXPECT_EQ(zpn_refined_type(150, nullptr, false, nullptr), 150);
  // A variant is a model of the same card kind.
  for (int t : kModels)
    for (const ZpnModelRefinement& r : zpn_model_caps(t).refine) {
      // Entries with a null text are unused places in the row.
      if (!r.text) continue;
      ASSERT_TRUE(zpn_model_known(r.type)) << t;
      EXPECT_EQ(zpn_model_caps(r.type).bridge, zpn_model_caps(t).bridge) << t << " " << r.text;
    }
}

TEST(ZpnCaps, TacRangeVariantByHardwareVersion) {
  struct Case {
    int type, variant, variant_hver1;
  };
  // Just the 152 changes with the hardware version, from variant 2 to 4. The other rows make sure
  // that version 1 does not shift models that have a single variant.
  const Case cases[] = {{152, 2, 4}, {161, 2, 2}, {181, 2, 2},
                        {182, 4, 4}, {150, 0, 0}, {180, 0, 0}};
  for (const Case& k : cases) {
    const ZpnModelCaps& c = zpn_model_caps(k.type);
    EXPECT_EQ(zpn_layout_variant(c, 0), k.variant) << k.type;
    EXPECT_EQ(zpn_layout_variant(c, 1), k.variant_hver1) << k.type;
  }
}

}  // namespace
