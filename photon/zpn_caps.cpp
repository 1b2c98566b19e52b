// The capability table of the photon-counting card models.
#include "photon/zpn_caps.h"

#include <cctype>
#include <cstring>

#include "photon/zpn_regs.h"

namespace qv {

namespace {

// One row per model; a field a row does not name has the default of
// ZpnModelCaps (no such capability).
constexpr ZpnModelCaps kModels[] = {
    {.type = 600, .name = "ZPN-600", .refine = {{"630", 630}}, .model_in_module_eeprom = true,
     .bridge = ZpnBridge::kPlx9050, .wide_bank = true, .addr_reg = ZpnAddrReg::kReg4,
     .addr_unit = 4, .reads_version = true, .sim_version = 0x207,
     .preset = {.reg_mem_ctrl = 20, .has_sequencer = 1, .stream_option = 1, .fifo_col_timer = kVAbove207, .fifo_ring_size = 0x80000},
     .range_kind = 0, .fixed_rate_time = true, .no_macro_clock = true, .old_sequencer = true,
     .tac_offset_12bit = true},
    {.type = 630, .name = "ZPN-630", .bridge = ZpnBridge::kPlx9050, .wide_bank = true,
     .addr_reg = ZpnAddrReg::kReg4, .addr_unit = 4, .reads_version = true, .sim_version = 0x207,
     .preset = {.reg_mem_ctrl = 20, .has_sequencer = 1, .stream_option = 1, .fifo_col_timer = kVAbove207, .fifo_ring_size = 0x80000},
     .fixed_rate_time = true, .no_macro_clock = true, .old_sequencer = true,
     .tac_offset_12bit = true},
    {.type = 700, .name = "ZPN-700", .refine = {{"730", 730}}, .model_in_module_eeprom = true,
     .bridge = ZpnBridge::kPlx9050, .wide_bank = true, .reads_version = true, .sim_version = 0x300,
     .preset = {.reg_mem_ctrl = 20, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .scan_clock_capable = kHiIs300, .fifo_ring_size = 0},
     .range_kind = 0, .fixed_rate_time = true, .no_macro_clock = true, .tac_offset_12bit = true,
     .init_ctrl_bit4 = true},
    {.type = 730, .name = "ZPN-730", .bridge = ZpnBridge::kPlx9050, .wide_bank = true,
     .reads_version = true, .sim_version = 0x300,
     .preset = {.reg_mem_ctrl = 20, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .scan_clock_capable = kHiIs300, .fifo_ring_size = 0},
     .fixed_rate_time = true, .no_macro_clock = true, .tac_offset_12bit = true,
     .init_ctrl_bit4 = true},
    {.type = 130, .name = "ZPN-130", .bridge = ZpnBridge::kQl130, .older_regs = true,
     .sim_stop_at_start = true, .addr_reg = ZpnAddrReg::kReg4, .addr_unit = 4,
     .reads_version = true, .sim_version = 0x306, .eep_clock_serial = true, .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = 20, .has_sequencer = 1, .dac_kind = 1, .stream_option = 1, .fifo_col_timer = kV300Above305, .fifo_ring_size = 0x40000},
     .wide_routing_by_version = true, .clock_sel = ZpnClockSel::kSerial130, .sync_in_bit15 = true,
     .old_sequencer = true, .fifo_skip_one = true, .mem_access_bit16 = true},
    {.type = 131, .name = "ZPN-130-EM", .sim_eeprom_name = true, .counted_with = 132,
     .refine = {{"130-EMN", 132}}, .bridge = ZpnBridge::kPlx9054, .new_layout = true,
     .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .eep_din_serial = true, .bridge_eeprom = true,
     .preset = {.reg_mem_ctrl = 10, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .clock_sel = ZpnClockSel::kSerialBit3,
     .master_clock = true, .master_clock_bit = zpnreg::kMasterClk, .sync_in_bit15 = true,
     .max_mode = 1, .latch_delay_in_ctrl = true, .zoom_reg = zpnreg::kInUse, .fifo_skip_one = true},
    {.type = 132, .name = "ZPN-130-EMN", .sim_eeprom_name = true, .counted_with = 131,
     .bridge = ZpnBridge::kPlx9054, .new_layout = true, .layout_gen2 = true,
     .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .reads_version = true, .eep_din_serial = true,
     .bridge_eeprom = true,
     .preset = {.reg_mem_ctrl = 10, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .clock_sel = ZpnClockSel::kSerialBit3,
     .master_clock = true, .master_clock_bit = zpnreg::kMasterClk, .sync_in_bit15 = true,
     .max_mode = 1, .latch_delay_in_ctrl = true, .zoom_reg = zpnreg::kInUse, .fifo_skip_one = true},
    {.type = 140, .name = "ZPN-140", .bridge = ZpnBridge::kQl140, .like_new_layout = true,
     .newer_regs = true, .sim_stop_at_start = true, .addr_reg = ZpnAddrReg::kReg48,
     .addr_unit = 128, .reads_version = true, .sim_version = 0x200, .eep_clock_serial = true,
     .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .stream_option = 1, .marker_capable = kHiAbove1FF, .fifo_col_timer = 1, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .clock_sel = ZpnClockSel::kTimerCtl, .master_clock = true,
     .master_clock_bit = zpnreg::kMasterClk140, .rates = ZpnRateKind::kMux,
     .status_dword_below_105 = true, .timer_counts_over = true, .sync_in_bit15 = true,
     .latch_delay_in_ctrl = true, .zoom_reg = zpnreg::kInUse, .kernel_fifo = true,
     .fifo_skip_one = true},
    {.type = 150, .name = "ZPN-150", .counted_with = 151, .refine = {{"150NX", 152}, {"150N", 151}},
     .bridge = ZpnBridge::kPlx9054, .new_layout = true, .addr_reg = ZpnAddrReg::kReg48,
     .addr_unit = 64, .eep_din_serial = true, .bridge_eeprom = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .clock_sel = ZpnClockSel::kSerialBit3,
     .master_clock = true, .master_clock_bit = zpnreg::kMasterClk, .sync_in_bit15 = true,
     .latch_delay_in_ctrl = true, .latch_delay_max = 60, .zoom_reg = zpnreg::kInUse,
     .fifo_skip_one = true},
    {.type = 151, .name = "ZPN-150N", .sim_eeprom_name = true, .counted_with = 150,
     .bridge = ZpnBridge::kPlx9054, .new_layout = true, .layout_gen2 = true,
     .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .reads_version = true, .eep_din_serial = true,
     .bridge_eeprom = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .clock_sel = ZpnClockSel::kSerialBit3,
     .master_clock = true, .master_clock_bit = zpnreg::kMasterClk, .sync_in_bit15 = true,
     .latch_delay_in_ctrl = true, .latch_delay_max = 60, .zoom_reg = zpnreg::kInUse,
     .fifo_skip_one = true},
    {.type = 152, .name = "ZPN-150NX", .name_hver1 = "ZPN-150NXX", .sim_eeprom_name = true,
     .refine = {{"150NX", 152}}, .hver_from_model = true, .variant_is_hver = true,
     .bridge = ZpnBridge::kPlx9054, .new_layout = true, .layout_gen2 = true,
     .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .reads_version = true, .eep_din_serial = true,
     .bridge_eeprom = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .layout_variant = 2, .layout_variant_hver1 = 4,
     .clock_sel = ZpnClockSel::kSerialBit3, .master_clock = true,
     .master_clock_bit = zpnreg::kMasterClk, .sync_in_bit15 = true, .latch_delay_in_ctrl = true,
     .latch_delay_max = 60, .zoom_reg = zpnreg::kInUse, .fifo_skip_one = true},
    {.type = 160, .name = "ZPN-160", .counted_with = 162,
     .refine = {{"160X", 161}, {"160PCIE", 162}}, .bridge = ZpnBridge::kPlx9054, .new_layout = true,
     .layout_gen2 = true, .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .reads_version = true,
     .eep_din_serial = true, .bridge_eeprom = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .dac_variant = kHiAboveFF, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .dma_50k = true, .min_fpga_ver = 0x302,
     .clock_sel = ZpnClockSel::kSerialBit3, .master_clock = true,
     .master_clock_bit = zpnreg::kMasterClk, .sync_in_bit15 = true, .latch_delay_in_ctrl = true,
     .zoom_reg = zpnreg::kInUse, .fifo_skip_one = true},
    {.type = 161, .name = "ZPN-160X", .sim_eeprom_name = true, .bridge = ZpnBridge::kPlx9054,
     .new_layout = true, .layout_gen2 = true, .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64,
     .reads_version = true, .eep_din_serial = true, .bridge_eeprom = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .dac_variant = kHiAboveFF, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .layout_variant = 2, .dma_50k = true,
     .min_fpga_ver = 0x302, .clock_sel = ZpnClockSel::kSerialBit3, .master_clock = true,
     .master_clock_bit = zpnreg::kMasterClk, .sync_in_bit15 = true, .latch_delay_in_ctrl = true,
     .zoom_reg = zpnreg::kInUse, .fifo_skip_one = true},
    {.type = 162, .name = "ZPN-160PCIE", .sim_eeprom_name = true, .counted_with = 160,
     .bridge = ZpnBridge::kPlx9054, .new_layout = true, .layout_gen2 = true,
     .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .reads_version = true, .eep_din_serial = true,
     .bridge_eeprom = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .dac_variant = kHiAboveFF, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .dma_50k = true, .min_fpga_ver = 0x302,
     .clock_sel = ZpnClockSel::kSerialBit3, .master_clock = true,
     .master_clock_bit = zpnreg::kMasterClk, .sync_in_bit15 = true, .latch_delay_in_ctrl = true,
     .zoom_reg = zpnreg::kInUse, .fifo_skip_one = true},
    {.type = 180, .name = "ZPN-180N", .sim_eeprom_name = true, .counted_with = 185,
     .refine = {{"180NXX", 182}, {"180NX", 181}}, .bridge = ZpnBridge::kQl180,
     .regs_in_memory = true, .new_layout = true, .layout_gen2 = true,
     .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .reads_version = true, .i2c_eeprom = true,
     .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .dac_variant = 0, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .dma_50k = true, .dma_100k = true,
     .min_fpga_ver = 0x100, .clock_sel = ZpnClockSel::kSerialBit3, .master_clock = true,
     .master_clock_bit = zpnreg::kMasterClk, .no_macro_clock = true, .sync_in_bit15 = true,
     .latch_delay_in_ctrl = true, .zoom_reg = zpnreg::kInUse, .fifo_skip_one = true},
    {.type = 181, .name = "ZPN-180NX", .sim_eeprom_name = true, .bridge = ZpnBridge::kQl180,
     .regs_in_memory = true, .new_layout = true, .layout_gen2 = true,
     .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .reads_version = true, .i2c_eeprom = true,
     .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .dac_variant = 0, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .layout_variant = 2, .dma_50k = true,
     .dma_100k = true, .min_fpga_ver = 0x100, .clock_sel = ZpnClockSel::kSerialBit3,
     .master_clock = true, .master_clock_bit = zpnreg::kMasterClk, .no_macro_clock = true,
     .sync_in_bit15 = true, .latch_delay_in_ctrl = true, .zoom_reg = zpnreg::kInUse,
     .fifo_skip_one = true},
    {.type = 182, .name = "ZPN-180NXX", .sim_eeprom_name = true, .bridge = ZpnBridge::kQl180,
     .regs_in_memory = true, .new_layout = true, .layout_gen2 = true,
     .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .reads_version = true, .i2c_eeprom = true,
     .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .dac_variant = 0, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .layout_variant = 4, .dma_50k = true,
     .dma_100k = true, .min_fpga_ver = 0x100, .clock_sel = ZpnClockSel::kSerialBit3,
     .master_clock = true, .master_clock_bit = zpnreg::kMasterClk, .no_macro_clock = true,
     .sync_in_bit15 = true, .latch_delay_in_ctrl = true, .zoom_reg = zpnreg::kInUse},
    {.type = 185, .name = "ZPN-180N-USB", .sim_eeprom_name = true, .counted_with = 180,
     .bridge = ZpnBridge::kUsb, .usb = true, .regs_in_memory = true, .new_layout = true,
     .layout_gen2 = true, .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 64, .reads_version = true,
     .i2c_eeprom = true, .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 1, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = 1, .fifo_col_timer = 1, .dac_variant = 0, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .dac_start_new = true, .adjust_variant = 1, .dma_50k = true, .dma_100k = true,
     .min_fpga_ver = 0x100, .clock_sel = ZpnClockSel::kSerialBit3, .master_clock = true,
     .master_clock_bit = zpnreg::kMasterClk, .no_macro_clock = true, .sync_in_bit15 = true,
     .latch_delay_in_ctrl = true, .zoom_reg = zpnreg::kInUse},
    {.type = 830, .name = "ZPN-830", .bridge = ZpnBridge::kPlx9054, .regs_830 = true,
     .big_memory = true, .wide_bank = true, .addr_reg = ZpnAddrReg::kReg56, .addr_unit = 256,
     .ring_addr_unit = 256, .reads_version = true, .sim_version = 0x300,
     .preset = {.reg_mem_ctrl = 20, .reg6_option = 1, .mem_size_code = 4, .has_sequencer = 1, .ring_fifo = 1, .dma_capable = 1, .stream_option = 1, .marker_capable = kHiAbove2FF, .fifo_col_timer = 1, .scan_clock_capable = 1, .fifo_ring_size = 0x1000000},
     .fixed_clock_option = true, .macro_clock_max = 1, .tac_offset_12bit = true, .zoom_reg = 18,
     .fifo_skip_one = true},
    {.type = 930, .name = "ZPN-930", .bridge = ZpnBridge::kPlx9054, .newer_regs = true,
     .big_memory = true, .wide_bank = true, .addr_reg = ZpnAddrReg::kReg48, .addr_unit = 256,
     .ring_addr_unit = 256, .sim_version = 0x300, .eep_clock_serial = true, .eep_din_serial = true,
     .preset = {.reg_mem_ctrl = 10, .reg6_option = 1, .mem_size_code = 4, .has_sequencer = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .fifo_col_timer = 1, .scan_clock_capable = 1, .fifo_ring_size = 0x1000000},
     .adjust_variant = 1, .adc_bits = 11, .clock_sel = ZpnClockSel::kSerialBit3,
     .macro_clock_max = 2, .sync_in_bit15 = true, .image_mode = true, .has_xy_gain = true,
     .has_detector_fpga = true, .latch_delay_in_ctrl = true, .zoom_reg = 22, .fifo_skip_one = true},
    {.type = 230, .name = "YRD-230", .bridge = ZpnBridge::kPlx9054, .two_tdc = true,
     .addr_reg = ZpnAddrReg::kXreg, .addr_unit = 4, .eep_din_serial = true, .bridge_eeprom = true,
     .preset = {.mem_size_code = 2, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .fifo_col_timer = 1, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .rates = ZpnRateKind::kTdcRegs, .yrd_gen1 = true, .add_on_by_firmware = true,
     .yrd_fw_106 = true, .start_offset = true, .tdc_28bit = true, .tdc_max_mode = 9,
     .tdc_blocks_per_half = 1},
    {.type = 330, .name = "YRD-330", .bridge = ZpnBridge::kPlx9054, .two_tdc = true,
     .addr_reg = ZpnAddrReg::kXreg, .addr_unit = 4, .eep_din_serial = true, .bridge_eeprom = true,
     .preset = {.mem_size_code = 2, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .fifo_col_timer = 1, .scan_clock_capable = 1, .fifo_ring_size = 0x400000},
     .rates = ZpnRateKind::kNone, .no_fill = true, .tdc_addon = true, .detector_addon = true,
     .yrd_rates = true, .start_offset = true, .tdc_28bit = true, .timer_stops_half = true,
     .tdc_mem_channels = 6, .tdc_blocks_per_half = 3},
    {.type = 590, .name = "YRD-590", .bridge = ZpnBridge::kPlx9054, .two_tdc = true,
     .addr_reg = ZpnAddrReg::kXreg, .addr_unit = 4, .eep_din_serial = true, .bridge_eeprom = true,
     .preset = {.mem_size_code = 1, .ring_fifo = 1, .dac_kind = 1, .mem_mapped = 1, .dma_capable = 1, .stream_option = 1, .fifo_col_timer = 1, .scan_clock_capable = 1, .fifo_ring_size = 0x200000},
     .rates = ZpnRateKind::kNone, .no_fill = true, .single_tdc = true, .tdc_spi = true,
     .tdc_addon = true, .yrd_rates = true, .timer_stops_half = true, .tdc_hold_fixed = 25.0063f,
     .tdc_fifo_channels = 10},

};

// The answer for a type that kModels does not hold, with each field at its default. It lets
// zpn_model_caps return a reference in every case, so callers can read capability fields without a
// null test. zpn_model_known tells this row from a real one by the sign of its type alone, so the
// default type in ZpnModelCaps has to stay negative; the types in kModels run from 130 to 930.
// Being a namespace constant, it lives as long as the program, and references to it do not go
// stale.
constexpr ZpnModelCaps kNoModel{};

// Tells whether part occurs anywhere in text, not just at its start, so a model string may carry a
// prefix such as "ZPN-" before the part. Both pointers must be non-null and zero-terminated;
// zpn_refined_type, the caller, tests its model string and the entry's text before it gets here.
// An empty part counts as found in either mode, even in an empty text.
bool contains(const char* text, const char* part, bool fold_case) {
  // The exact mode leaves the search to strstr, so "150nx" is not found in "ZPN-150NX" here, while
  // the folding search below finds it.
  if (!fold_case) return std::strstr(text, part) != nullptr;
  const size_t n = std::strlen(part);
  // Each position of text is tried as the start of a match. With text "zpn-150nx" and part "150NX"
  // the starts at 0 to 3 fail on their first character; the start at 4 matches five characters, i
  // reaches n = 5 and the search ends. The work grows with the product of the two lengths, which
  // is small for model names.
  for (const char* t = text; *t; ++t) {
    size_t i = 0;
    // The test of t[i] comes before the comparison and stops the run at the end of text, so a part
    // longer than the rest of text is never compared past the terminator. With text "ZPN-150N" and
    // part "150NX" the start at 4 matches four characters, then meets the terminator with i = 4,
    // which is short of 5. The casts to unsigned char are needed because tolower is undefined for
    // negative values other than EOF, which a signed char above 127 would give. The folding
    // follows the current C locale.
    while (i < n && t[i] &&
           std::tolower(static_cast<unsigned char>(t[i])) == std::tolower(static_cast<unsigned char>(part[i])))
      ++i;
    // Only a run over the whole of part counts; a run cut short by a mismatch or by the end of
    // text leaves i below n, and the next start begins again from zero.
    if (i == n) return true;
  }
  // Reached when no start matched, or when text is empty and the loop body never ran. The second
  // case is why this is not a plain false: an empty part in an empty text must give true, as
  // strstr does in the exact mode.
  return n == 0;
}

}  // namespace

// Finds the row of a model by a linear scan over kModels and returns a reference into static data,
// which callers may keep but do not own. The other lookups in this file that take a type go
// through here, so a new model becomes visible to them by adding its row. The type must match
// exactly: 600 and 630 are separate rows, and nothing is inherited from one to the other.
const ZpnModelCaps& zpn_model_caps(int type) {
  // The loop variable has to stay a reference, since the function returns it; a copy would leave
  // the caller with a reference to a dead local. The first row with the type wins, so a second row
  // with the same type would never be reached. The types in the table are all different, and the
  // order of the rows does not matter.
  for (const ZpnModelCaps& c : kModels)
    if (c.type == type) return c;
  // An unknown type is not reported as an error here. A caller that must tell it from a model with
  // few capabilities has to ask zpn_model_known.
  return kNoModel;
}

// Works by looking at the type of the row that came back, not at the argument: 630 finds its own
// row and gives true, while 999 falls through to kNoModel, whose type has to be negative for this
// to give false.
bool zpn_model_known(int type) { return zpn_model_caps(type).type >= 0; }

// Gives the display name of a model, which for one row depends on hver as well. The pointer refers
// to static data and must not be freed or changed. For an unknown type the result is the default
// name of ZpnModelCaps, so a caller that needs a real name should check zpn_model_known first.
const char* zpn_model_name(int type, int hver) {
  const ZpnModelCaps& c = zpn_model_caps(type);
  // The second name is used only when hver is exactly 1 and the row has one. Type 152 is the only
  // such row: hver 1 gives "ZPN-150NXX", and other values give "ZPN-150NX". Type 180 with hver 1
  // keeps "ZPN-180N", because without the test of name_hver1 the missing name would be returned.
  return hver == 1 && c.name_hver1 ? c.name_hver1 : c.name;
}

// Picks the layout variant for a row the caller has already looked up, by the same scheme as
// zpn_model_name: a row may hold a second value that applies to hver 1 alone.
int16_t zpn_layout_variant(const ZpnModelCaps& caps, int hver) {
  // Zero in layout_variant_hver1 means that the row has no second value, so a row cannot ask for
  // variant 0 through that field. Type 152 gives 4 for hver 1 and 2 otherwise; type 161 names no
  // second value and gives 2 for both. Type 182 has 4 as its plain variant, so there hver makes no
  // difference.
  return hver == 1 && caps.layout_variant_hver1 ? caps.layout_variant_hver1 : caps.layout_variant;
}

// Narrows a type by the text of a model string, using the refinement list in that type's own row.
// Type 600 with "ZPN-630" becomes 630, while type 130 with "ZPN-130-EMN" stays 130, because only
// row 131 lists that text. Only one step is taken: the list of the resulting type is not searched
// in turn. A type that is not in the table comes back unchanged.
int zpn_refined_type(int type, const char* model, bool fold_case, bool* matched) {
  // Cleared before the first return, so a caller that passes matched gets a defined value on each
  // path, also for a null model. The pointer itself may be null when the caller does not need the
  // answer.
  if (matched) *matched = false;
  // No model string leaves nothing to search; the type stands and counts as not matched.
  if (!model) return type;
  // The entries are tried in the order of the row and the first hit wins, so a longer text must
  // stand before a shorter one that it contains. Row 150 lists "150NX" before "150N": "ZPN-150NX"
  // contains both, and the other order would turn it into 151 instead of 152. Row 180 has "180NXX"
  // before "180NX" for the same reason. Keep this order when adding an entry.
  for (const ZpnModelRefinement& r : zpn_model_caps(type).refine) {
    // A null text marks the end of the entries in use. Rows fill their list from the front, so
    // nothing after it is wanted, and stopping here also keeps a null pointer away from contains.
    if (!r.text) break;
    // The text may stand anywhere in the string, so "ZPN-150NXX" also hits the "150NX" entry and
    // gives 152; the longer name is that row's name for hver 1.
    if (contains(model, r.text, fold_case)) {
      // Needed beside the returned type because a hit need not change it. Row 152 lists "150NX"
      // with type 152, so the caller gets the same type back and learns only from this flag that
      // the string confirmed it.
      if (matched) *matched = true;
      return r.type;
    }
  }
  // No entry fitted, which is a normal outcome: type 180 with "ZPN-180N" contains neither of its
  // two longer texts and stays 180, with matched false.
  return type;
}

}  // namespace qv
