// The capability table of the photon-counting card models.
#include "photon/core/zpn_caps.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "common/qv_apps.h"
#include "photon/core/zpn_regs.h"

namespace qv {

namespace {

// ---- Layout presets shared by several models ----
// ZPN-130-EM and -EMN.
constexpr ZpnLayoutPreset kEmPreset = {.reg_mem_ctrl = zpnreg::kMemCtrlNewer,
                                       .mem_size_code = 1,
                                       .has_sequencer = 1,
                                       .ring_fifo = 1,
                                       .dac_kind = 1,
                                       .mem_mapped = 1,
                                       .dma_capable = 1,
                                       .stream_option = 1,
                                       .marker_capable = 1,
                                       .fifo_col_timer = 1,
                                       .fifo_ring_size = 0x400000};
// The ZPN-150 family.
constexpr ZpnLayoutPreset kNewerPreset = {.reg_mem_ctrl = zpnreg::kMemCtrlNewer,
                                          .reg6_option = 1,
                                          .mem_size_code = 1,
                                          .has_sequencer = 1,
                                          .ring_fifo = 1,
                                          .dac_kind = 1,
                                          .mem_mapped = 1,
                                          .dma_capable = 1,
                                          .stream_option = 1,
                                          .marker_capable = 1,
                                          .fifo_col_timer = 1,
                                          .scan_clock_capable = 1,
                                          .fifo_ring_size = 0x400000};
constexpr ZpnLayoutPreset with_dac_variant(ZpnLayoutPreset p, int32_t dac_variant) {
  // The preset is taken by value, so the shared one it starts from stays as it is and only the
  // copy gets the new DAC variant.
  p.dac_variant = dac_variant;
  return p;
}

// The ZPN-160 family: the DAC variant by the version register.
constexpr ZpnLayoutPreset kZpn160Preset = with_dac_variant(kNewerPreset, kHiAboveFF);
// The ZPN-180 family.
constexpr ZpnLayoutPreset kZpn180Preset = with_dac_variant(kNewerPreset, 0);
// YRD-230 and YRD-330.
constexpr ZpnLayoutPreset kTwoTdcPreset = {.mem_size_code = 2,
                                           .ring_fifo = 1,
                                           .dac_kind = 1,
                                           .mem_mapped = 1,
                                           .dma_capable = 1,
                                           .stream_option = 1,
                                           .fifo_col_timer = 1,
                                           .scan_clock_capable = 1,
                                           .fifo_ring_size = 0x400000};

// ---- What a family of models has in common ----

// The PLX 9050 cards: port I/O, 12-bit TAC offset, fixed rate time and macro-time clock.
constexpr ZpnModelCaps plx9050_card(ZpnModelCaps c) {
  // This helper and the ones below take a row by value, set fields and return it. They run after
  // the row's own initialisers, so a value that a row gives for a field set here is overwritten; a
  // model that differs needs its change made outside the helper.
  c.bridge = ZpnBridge::kPlx9050;
  c.wide_bank = true;
  c.reads_version = true;
  c.fixed_rate_time = true;
  c.no_macro_clock = true;
  c.tac_offset_12bit = true;
  return c;
}

// ZPN-600 and its variant: register 4 address, the older sequencer.
constexpr ZpnModelCaps zpn600_family(ZpnModelCaps c) {
  // The common PLX 9050 fields go in first, so that what follows could still override them for
  // this family.
  c = plx9050_card(c);
  c.addr_reg = ZpnAddrReg::kReg4;
  c.addr_unit = 4;
  c.sim_version = 0x207;
  // Replaces the preset as a whole: members not named here return to their defaults, and a preset
  // written in a row of this family would be lost.
  c.preset = {.reg_mem_ctrl = zpnreg::kMemCtrl,
              .has_sequencer = 1,
              .stream_option = 1,
              .fifo_col_timer = kVAbove207,
              .fifo_ring_size = 0x80000};
  c.old_sequencer = true;
  return c;
}

// ZPN-700 and its variant: scan registers, no address register.
constexpr ZpnModelCaps zpn700_family(ZpnModelCaps c) {
  // Shares the bridge fields with the ZPN-600 family but leaves addr_reg, addr_unit and
  // old_sequencer as the row has them, which for both rows of this family means the defaults.
  c = plx9050_card(c);
  c.sim_version = 0x300;
  c.preset = {.reg_mem_ctrl = zpnreg::kMemCtrl,
              .reg6_option = 1,
              .mem_size_code = 1,
              .has_sequencer = 1,
              .scan_clock_capable = kHiIs300,
              .fifo_ring_size = 0};
  c.init_ctrl_bit4 = true;
  return c;
}

// The newer-layout group: register 48 address, register 6 clock and master
// clock, latch delay in ctrl_reg, zoom in register 14.
constexpr ZpnModelCaps newer_layout(ZpnModelCaps c) {
  // Sets neither the bridge nor the preset. Its fields do not overlap with those of plx9054_card,
  // so the two can be applied in either order, as the rows for 131 and the ZPN-160 family do.
  c.new_layout = true;
  c.addr_reg = ZpnAddrReg::kReg48;
  c.addr_unit = 64;
  c.eep_din_serial = true;
  c.dac_start_new = true;
  c.adjust_variant = 1;
  c.clock_sel = ZpnClockSel::kSerialBit3;
  c.master_clock = true;
  // The clock bit belongs to this layout; the ZPN-140 row, which does not pass through here, names
  // kMasterClk140 instead.
  c.master_clock_bit = zpnreg::kMasterClk;
  c.sync_in_bit15 = true;
  c.latch_delay_in_ctrl = true;
  c.zoom_reg = zpnreg::kInUse;
  return c;
}

// The newer-layout PCI cards behind a PLX 9054 that holds their EEPROM.
constexpr ZpnModelCaps plx9054_card(ZpnModelCaps c, const ZpnLayoutPreset& preset) {
  // Fills in what depends on the bridge and the preset only. The register layout has to come from
  // newer_layout or second_generation, so a row wrapped in this helper alone would be incomplete.
  c.bridge = ZpnBridge::kPlx9054;
  c.bridge_eeprom = true;
  c.preset = preset;
  c.fifo_skip_one = true;
  return c;
}

// The ZPN-130-EM and its second generation: modes 0 and 1 only.
constexpr ZpnModelCaps zpn130em_card(ZpnModelCaps c) {
  // Lays the mode limit over the PLX 9054 fields. The layout generation is left open, because row
  // 131 adds newer_layout around it and row 132 second_generation.
  c = plx9054_card(c, kEmPreset);
  c.max_mode = 1;
  return c;
}

// The ZPN-150 family: latch delay up to 60.
constexpr ZpnModelCaps zpn150_card(ZpnModelCaps c) {
  // As with the ZPN-130-EM, the row picks the generation: 150 is wrapped in newer_layout, 151 and
  // 152 in second_generation.
  c = plx9054_card(c, kNewerPreset);
  c.latch_delay_max = 60;
  return c;
}

// Its second generation (all but the ZPN-130-EM and the ZPN-150).
constexpr ZpnModelCaps second_generation(ZpnModelCaps c) {
  // Already includes newer_layout, so a row needs one of the two and not both.
  c = newer_layout(c);
  c.layout_gen2 = true;
  c.reads_version = true;
  return c;
}

// The gated family's DMA engine and the firmware it needs.
constexpr ZpnModelCaps gated_family(ZpnModelCaps c, uint16_t firmware) {
  // The helpers build on one another: this one applies second_generation, which applies
  // newer_layout. A change in either therefore reaches the ZPN-160 and ZPN-180 families too.
  c = second_generation(c);
  c.dma_50k = true;
  c.min_fpga_ver = firmware;
  return c;
}

// The ZPN-160 family: PCI cards behind a PLX 9054, the model in its EEPROM.
constexpr ZpnModelCaps zpn160_family(ZpnModelCaps c) {
  // The gated fields are set first and the bridge and preset after them. The preset is the ZPN-150
  // one with only the DAC variant changed, so an edit to kNewerPreset changes this family as well.
  return plx9054_card(gated_family(c, 0x302), kZpn160Preset);
}

// Registers in memory only, I2C EEPROM, the faster DMA, no macro-time clock choice.
constexpr ZpnModelCaps zpn180_family(ZpnModelCaps c) {
  // Does not set the bridge, because the family has two kinds: rows 180, 181 and 182 name kQl180,
  // and row 185 names kUsb. A new row here must name its own.
  c = gated_family(c, 0x100);
  // Set directly, since these cards do not go through plx9054_card, which gives the other
  // newer-layout families their preset.
  c.preset = kZpn180Preset;
  c.regs_in_memory = true;
  c.i2c_eeprom = true;
  c.dma_100k = true;
  c.no_macro_clock = true;
  return c;
}

// Two TDC halves in a memory window behind a PLX 9054.
constexpr ZpnModelCaps two_tdc_module(ZpnModelCaps c) {
  // Only what the three TDC rows share. Preset and rate kind differ between them, so each row
  // names its own, and none of the newer-layout helpers is applied.
  c.two_tdc = true;
  c.bridge = ZpnBridge::kPlx9054;
  c.addr_reg = ZpnAddrReg::kXreg;
  c.addr_unit = 4;
  c.eep_din_serial = true;
  c.bridge_eeprom = true;
  return c;
}

// One row per model; a field a row does not name has the default of
// ZpnModelCaps (no such capability).
constexpr ZpnModelCaps kModels[] = {
    zpn600_family({.type = 600,
                   .ids = {0x10B5, 0x9050, 0x120110B5, 1},
                   .refine = {{"630", 630}},
                   .model_in_module_eeprom = true,
                   .range_kind = 0}),
    zpn600_family({.type = 630}),
    zpn700_family({.type = 700,
                   .ids = {0x10B5, 0x9050, 0x120210B5, 2},
                   .refine = {{"730", 730}},
                   .model_in_module_eeprom = true,
                   .range_kind = 0}),
    zpn700_family({.type = 730}),
    {.type = 130,
     .ids = {0x11E3, 0x0012, 0x120411E3, 3},
     .bridge = ZpnBridge::kQl130,
     .older_regs = true,
     .sim_stop_at_start = true,
     .addr_reg = ZpnAddrReg::kReg4,
     .addr_unit = 4,
     .reads_version = true,
     .sim_version = 0x306,
     .eep_clock_serial = true,
     .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = zpnreg::kMemCtrl,
                .has_sequencer = 1,
                .dac_kind = 1,
                .stream_option = 1,
                .fifo_col_timer = kV300Above305,
                .fifo_ring_size = 0x40000},
     .wide_routing_by_version = true,
     .clock_sel = ZpnClockSel::kSerial130,
     .sync_in_bit15 = true,
     .old_sequencer = true,
     .fifo_skip_one = true,
     .mem_access_bit16 = true},
    newer_layout(zpn130em_card({.type = 131,
                                .ids = {0x10B5, 0x9054, 0x12121B46, 9},
                                .sim_eeprom_name = true,
                                .counted_with = 132,
                                .refine = {{"130-EMN", 132}}})),
    second_generation(zpn130em_card({.type = 132, .sim_eeprom_name = true, .counted_with = 131})),
    {.type = 140,
     .ids = {0x11E3, 0x001B, 0x120D11E3, 5},
     .bridge = ZpnBridge::kQl140,
     .newer_ctrl_bits = true,
     .mem_address_32bit = true,
     .sim_stop_at_start = true,
     .addr_reg = ZpnAddrReg::kReg48,
     .addr_unit = 128,
     .reads_version = true,
     .sim_version = 0x200,
     .eep_clock_serial = true,
     .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = zpnreg::kMemCtrlNewer,
                .reg6_option = 1,
                .mem_size_code = 1,
                .has_sequencer = 1,
                .ring_fifo = 1,
                .dac_kind = 1,
                .mem_mapped = 1,
                .stream_option = 1,
                .marker_capable = kHiAbove1FF,
                .fifo_col_timer = 1,
                .scan_clock_capable = 1,
                .fifo_ring_size = 0x400000},
     .clock_sel = ZpnClockSel::kTimerCtl,
     .master_clock = true,
     .master_clock_bit = zpnreg::kMasterClk140,
     .rates = ZpnRateKind::kMux,
     .status_dword_below_105 = true,
     .timer_counts_over = true,
     .sync_in_bit15 = true,
     .latch_delay_in_ctrl = true,
     .zoom_reg = zpnreg::kInUse,
     .kernel_fifo = true,
     .fifo_skip_one = true},
    newer_layout(zpn150_card({.type = 150,
                              .ids = {0x10B5, 0x9054, 0x120F10B5, 8},
                              .counted_with = 151,
                              .refine = {{"150NX", 152}, {"150N", 151}}})),
    second_generation(zpn150_card({.type = 151, .sim_eeprom_name = true, .counted_with = 150})),
    second_generation(zpn150_card({.type = 152,
                                   .name_hver1 = "ZPN-150NXX",
                                   .sim_eeprom_name = true,
                                   .refine = {{"150NX", 152}},
                                   .hver_from_model = true,
                                   .variant_is_hver = true,
                                   .layout_variant = 2,
                                   .layout_variant_hver1 = 4})),
    zpn160_family({.type = 160,
                   .ids = {0x10B5, 0x9054, 0x12131B46, 10},
                   .counted_with = 162,
                   .refine = {{"160X", 161}, {"160PCIE", 162}}}),
    zpn160_family({.type = 161, .sim_eeprom_name = true, .layout_variant = 2}),
    zpn160_family({.type = 162, .sim_eeprom_name = true, .counted_with = 160}),
    zpn180_family({.type = 180,
                   .ids = {0x11E3, 0x001B, 0x121111E3, 13},
                   .sim_eeprom_name = true,
                   .counted_with = 185,
                   .refine = {{"180NXX", 182}, {"180NX", 181}},
                   .bridge = ZpnBridge::kQl180,
                   .fifo_skip_one = true}),
    zpn180_family({.type = 181,
                   .sim_eeprom_name = true,
                   .bridge = ZpnBridge::kQl180,
                   .layout_variant = 2,
                   .fifo_skip_one = true}),
    zpn180_family(
        {.type = 182, .sim_eeprom_name = true, .bridge = ZpnBridge::kQl180, .layout_variant = 4}),
    zpn180_family({.type = 185,
                   .ids = {0x204A, 0x1001, 0, 14},
                   .sim_eeprom_name = true,
                   .counted_with = 180,
                   .bridge = ZpnBridge::kUsb,
                   .usb = true}),
    {.type = 830,
     .ids = {0x10B5, 0x9054, 0x120810B5, 4},
     .bridge = ZpnBridge::kPlx9054,
     .split_mem_address = true,
     .big_memory = true,
     .wide_bank = true,
     .addr_reg = ZpnAddrReg::kReg56,
     .addr_unit = 256,
     .ring_addr_unit = 256,
     .reads_version = true,
     .sim_version = 0x300,
     .preset = {.reg_mem_ctrl = zpnreg::kMemCtrl,
                .reg6_option = 1,
                .mem_size_code = 4,
                .has_sequencer = 1,
                .ring_fifo = 1,
                .dma_capable = 1,
                .stream_option = 1,
                .marker_capable = kHiAbove2FF,
                .fifo_col_timer = 1,
                .scan_clock_capable = 1,
                .fifo_ring_size = 0x1000000},
     .fixed_clock_option = true,
     .macro_clock_max = 1,
     .tac_offset_12bit = true,
     .zoom_reg = zpnreg::kAdcZoom830,
     .fifo_skip_one = true},
    {.type = 930,
     .ids = {0x10B5, 0x9054, 0x120E10B5, 6},
     .bridge = ZpnBridge::kPlx9054,
     .mem_address_32bit = true,
     .big_memory = true,
     .wide_bank = true,
     .addr_reg = ZpnAddrReg::kReg48,
     .addr_unit = 256,
     .ring_addr_unit = 256,
     .sim_version = 0x300,
     .eep_clock_serial = true,
     .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = zpnreg::kMemCtrlNewer,
                .reg6_option = 1,
                .mem_size_code = 4,
                .has_sequencer = 1,
                .ring_fifo = 1,
                .dac_kind = 1,
                .mem_mapped = 1,
                .dma_capable = 1,
                .stream_option = 1,
                .fifo_col_timer = 1,
                .scan_clock_capable = 1,
                .fifo_ring_size = 0x1000000},
     .adjust_variant = 1,
     .adc_bits = 11,
     .clock_sel = ZpnClockSel::kSerialBit3,
     .macro_clock_max = 2,
     .sync_in_bit15 = true,
     .image_mode = true,
     .has_xy_gain = true,
     .has_detector_fpga = true,
     .latch_delay_in_ctrl = true,
     .zoom_reg = zpnreg::kAdcZoom930,
     .fifo_skip_one = true},
    two_tdc_module({.type = 230,
                    .ids = {0x10B5, 0x9054, 0x121010B5, 7},
                    .preset = kTwoTdcPreset,
                    .rates = ZpnRateKind::kTdcRegs,
                    .yrd_gen1 = true,
                    .add_on_by_firmware = true,
                    .yrd_fw_106 = true,
                    .start_offset = true,
                    .tdc_28bit = true,
                    .tdc_max_mode = 9,
                    .tdc_blocks_per_half = 1}),
    two_tdc_module({.type = 330,
                    .ids = {0x10B5, 0x9054, 0x12141B46, 11},
                    .preset = kTwoTdcPreset,
                    .rates = ZpnRateKind::kNone,
                    .no_fill = true,
                    .tdc_addon = true,
                    .detector_addon = true,
                    .yrd_rates = true,
                    .start_offset = true,
                    .tdc_28bit = true,
                    .timer_stops_half = true,
                    .tdc_mem_channels = 6,
                    .tdc_blocks_per_half = 3}),
    two_tdc_module({.type = 590,
                    .ids = {0x10B5, 0x9054, 0x12151B46, 12},
                    .preset = {.mem_size_code = 1,
                               .ring_fifo = 1,
                               .dac_kind = 1,
                               .mem_mapped = 1,
                               .dma_capable = 1,
                               .stream_option = 1,
                               .fifo_col_timer = 1,
                               .scan_clock_capable = 1,
                               .fifo_ring_size = 0x200000},
                    .rates = ZpnRateKind::kNone,
                    .no_fill = true,
                    .single_tdc = true,
                    .tdc_spi = true,
                    .tdc_addon = true,
                    .yrd_rates = true,
                    .timer_stops_half = true,
                    .tdc_hold_fixed = 25.0063f,
                    .tdc_fifo_channels = 10}),
};

// Handed out for a type that has no row, so callers always get a usable reference. zpn_model_known
// and zpn_model_name tell it from a real row by its negative type.
constexpr ZpnModelCaps kNoModel{};

// Counts the rows that name a scan order, 14 of the 23. Being a compile-time constant, it can give
// the size of the array below.
constexpr size_t kScannedCount =
    std::count_if(std::begin(kModels), std::end(kModels),
                  [](const ZpnModelCaps& c) { return c.ids.scan_order > 0; });

// Built at compile time as pointers into kModels, so the rows are not copied and the pointers hold
// for the whole run. Rows without identifiers, such as 630 or 151, are left out; the refinement
// texts of other rows lead to them.
constexpr std::array<const ZpnModelCaps*, kScannedCount> kScanned = [] {
  std::array<const ZpnModelCaps*, kScannedCount> a{};
  // The index cannot run past the array, because the loop uses the same condition that gave
  // kScannedCount. Change both together: a stricter test here would leave null pointers for the
  // sort to follow.
  size_t n = 0;
  for (const ZpnModelCaps& c : kModels)
    if (c.ids.scan_order > 0) a[n++] = &c;
  // Puts the models in scan order whatever their place in the table: 600, 700, 130, 830 and so on
  // up to 185. The order numbers must stay distinct, since std::sort does not promise an order for
  // equal ones.
  std::sort(a.begin(), a.end(), [](const ZpnModelCaps* x, const ZpnModelCaps* y) {
    return x->ids.scan_order < y->ids.scan_order;
  });
  return a;
}();

// Substring test, with or without regard to case. Both texts must be non-null and end in a zero
// byte.
bool contains(const char* text, const char* part, bool fold_case) {
  if (!fold_case) return std::strstr(text, part) != nullptr;
  const size_t n = std::strlen(part);
  for (const char* t = text; *t; ++t) {
    size_t i = 0;
    // The test of t[i] stops the comparison at the end of the text, so a part longer than what is
    // left cannot read beyond it. The casts are needed because std::tolower is undefined for
    // negative char values other than EOF.
    while (i < n && t[i] &&
           std::tolower(static_cast<unsigned char>(t[i])) ==
               std::tolower(static_cast<unsigned char>(part[i])))
      ++i;
    if (i == n) return true;
  }
  // Reached with an empty part only when the text is empty too; this makes the empty part match
  // there, as std::strstr does.
  return n == 0;
}

}  // namespace

// The reference points into a constant table and may be kept. An unknown type yields the empty row
// and not an error, so a caller that must tell the difference asks zpn_model_known.
const ZpnModelCaps& zpn_model_caps(int type) {
  for (const ZpnModelCaps& c : kModels)
    if (c.type == type) return c;
  return kNoModel;
}

bool zpn_model_known(int type) { return zpn_model_caps(type).type >= 0; }

const char* zpn_model_name(int type, int hver) {
  const ZpnModelCaps& c = zpn_model_caps(type);
  // Null for an unknown model, which the caller has to check before using the name as text.
  if (c.type < 0) return nullptr;
  // A row's own name for hardware version 1 comes before the common table. Only row 152 has one:
  // version 1 gives "ZPN-150NXX", and any other version the name listed under 152.
  return hver == 1 && c.name_hver1 ? c.name_hver1 : qv_app_model_name(QV_APP_ZPN, type);
}

// A view of the constant array, so nothing is allocated and the view stays valid. The order is
// that of the scan, not that of kModels.
std::span<const ZpnModelCaps* const> zpn_scanned_models() { return kScanned; }

int16_t zpn_layout_variant(const ZpnModelCaps& caps, int hver) {
  // Zero in layout_variant_hver1 means no separate value, so such rows give the same variant for
  // every version. Row 152 gives 4 for version 1 and 2 otherwise.
  return hver == 1 && caps.layout_variant_hver1 ? caps.layout_variant_hver1 : caps.layout_variant;
}

// Turns the type found by identifiers into the exact model by looking for texts in the model name.
// One step only: the refinements of the resulting type are not followed. With type 180,
// "ZPN-180NXX" gives 182, "ZPN-180NX" gives 181 and "ZPN-180" stays 180.
int zpn_refined_type(int type, const char* model, bool fold_case, bool* matched) {
  // Cleared first so that it is defined on every return, including the one for a null model name.
  if (matched) *matched = false;
  if (!model) return type;
  // The first match wins, so a row must list the longer text first. "ZPN-150NX" also contains
  // "150N" and would end as 151 if that entry stood before "150NX".
  for (const ZpnModelRefinement& r : zpn_model_caps(type).refine) {
    // An entry without text ends the list, so entries must be filled from the front. The empty row
    // of an unknown type stops here at once and the type comes back unchanged.
    if (!r.text) break;
    if (contains(model, r.text, fold_case)) {
      // The returned type alone does not show a match: row 152 refines "150NX" to 152 itself, and
      // only this flag tells that from a name that did not fit.
      if (matched) *matched = true;
      return r.type;
    }
  }
  return type;
}

}  // namespace qv
