// Records the photon-counting driver exchanges with its callers: the
// parameter record of a module and the module-information record. Both
// layouts are external (callers copy them whole), so every size and offset
// is checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

#pragma pack(push, 1)
// Parameter record of one module, 182 bytes, little-endian, no gaps.
// Fields are named after their settings-file keys in lower case.
struct CountingData {
  uint16_t base_adr;  // low 16 bits of the register base (1: USB module; 0: not set up)
  // The record has no member initialisers, so a value-initialised one such as zpn_data1{} holds 0
  // here; the -1 has to be written explicitly.
  int16_t init;       // init status of the module (-1 in the default record)
  float cfd_limit_low;
  float cfd_limit_high;
  float cfd_zc_level;
  float cfd_holdoff;
  float sync_zc_level;
  float sync_holdoff;
  float sync_threshold;
  float tac_range;
  // Two 16-bit fields in a row fill bytes 36..39, so the float after them starts at 40, a multiple
  // of four.
  int16_t sync_freq_div;
  int16_t tac_gain;
  float tac_offset;
  float tac_limit_low;
  float tac_limit_high;
  int16_t adc_resolution;
  int16_t ext_latch_delay;
  float collect_time;
  float display_time;
  float repeat_time;
  // Eight 16-bit fields run from here to routing_mode, 16 bytes at 68..83, which puts
  // tac_enable_hold at 84.
  int16_t stop_on_time;
  int16_t stop_on_ovfl;
  int16_t dither_range;
  int16_t count_incr;
  int16_t mem_bank;
  int16_t dead_time_comp;
  uint16_t scan_control;
  uint16_t routing_mode;
  float tac_enable_hold;  // bytes 84..87
  // Shares four bytes with mode (88..91), so the 32-bit scan sizes begin at 92.
  int16_t pci_card_no;    // base-section setting, no parameter id
  uint16_t mode;
  uint32_t scan_size_x;
  uint32_t scan_size_y;
  uint32_t scan_rout_x;
  uint32_t scan_rout_y;
  uint32_t scan_flyback;
  uint32_t scan_borders;
  // Four 16-bit fields, bytes 116..123, bring pixel_time to 124.
  uint16_t scan_polarity;
  uint16_t pixel_clock;
  uint16_t line_compression;
  uint16_t trigger;
  float pixel_time;
  uint32_t ext_pixclk_div;
  float rate_count_time;
  // Again four 16-bit fields, bytes 136..143, ahead of the 32-bit image sizes at 144.
  int16_t macro_time_clk;
  int16_t add_select;
  int16_t test_eeprom;  // base-section setting, no parameter id
  int16_t adc_zoom;
  uint32_t img_size_x;
  uint32_t img_size_y;
  uint32_t img_rout_x;
  uint32_t img_rout_y;
  // The four 16-bit fields from here end at byte 167, so chan_enable starts at 168.
  int16_t xy_gain;
  int16_t master_clock;
  int16_t adc_sample_delay;
  int16_t detector_type;
  uint32_t chan_enable;
  uint32_t chan_slope;
  uint32_t chan_spec_no;
  // The last two bytes, 180 and 181. This is where the packing counts: the fields before it
  // already fall on their natural alignment, but without pack(1) the record would be padded at the
  // end from 182 to 184 bytes.
  int16_t x_axis_type;
};

// One entry of the module table.
struct _CountingModInfo {
  // The ZpnState constructor fills a slot with -1 for type, bus, slot and init, and with 0 for
  // in_use and base_adr, so an empty slot reads as free. zpn_module_caps() picks the capability
  // row by this value.
  int16_t module_type;  // model number; -1 = no module in this slot
  int16_t bus_number;
  int16_t slot_number;
  int16_t in_use;  // 1 this driver, 0 free, -1 held by another program
  int16_t init;    // initialisation status
  uint16_t base_adr;
};
#pragma pack(pop)

// The total guards the end of the record: a field added after x_axis_type, or a wider x_axis_type,
// moves no offset and fails only here.
static_assert(sizeof(CountingData) == 182);
// The offset checks follow field order, so the first one that fails points at the change. With
// init widened to 32 bits, for example, cfd_limit_low would move from 4 to 6 and the next check
// would fail. They see position only: a field that changes its signedness, or turns from float
// into a 32-bit integer, still passes although callers would read it differently.
static_assert(offsetof(CountingData, base_adr) == 0 && offsetof(CountingData, init) == 2);
static_assert(offsetof(CountingData, cfd_limit_low) == 4 &&
              offsetof(CountingData, cfd_limit_high) == 8);
static_assert(offsetof(CountingData, cfd_zc_level) == 12 &&
              offsetof(CountingData, cfd_holdoff) == 16);
static_assert(offsetof(CountingData, sync_zc_level) == 20 &&
              offsetof(CountingData, sync_holdoff) == 24);
static_assert(offsetof(CountingData, sync_threshold) == 28 &&
              offsetof(CountingData, tac_range) == 32);
static_assert(offsetof(CountingData, sync_freq_div) == 36 &&
              offsetof(CountingData, tac_gain) == 38);
static_assert(offsetof(CountingData, tac_offset) == 40 &&
              offsetof(CountingData, tac_limit_low) == 44);
static_assert(offsetof(CountingData, tac_limit_high) == 48 &&
              offsetof(CountingData, adc_resolution) == 52);
static_assert(offsetof(CountingData, ext_latch_delay) == 54 &&
              offsetof(CountingData, collect_time) == 56);
static_assert(offsetof(CountingData, display_time) == 60 &&
              offsetof(CountingData, repeat_time) == 64);
static_assert(offsetof(CountingData, stop_on_time) == 68 &&
              offsetof(CountingData, stop_on_ovfl) == 70);
static_assert(offsetof(CountingData, dither_range) == 72 &&
              offsetof(CountingData, count_incr) == 74);
static_assert(offsetof(CountingData, mem_bank) == 76 &&
              offsetof(CountingData, dead_time_comp) == 78);
static_assert(offsetof(CountingData, scan_control) == 80 &&
              offsetof(CountingData, routing_mode) == 82);
// The float's four bytes, 84..87, show in the distance to pci_card_no at 88.
static_assert(offsetof(CountingData, tac_enable_hold) == 84 &&
              offsetof(CountingData, pci_card_no) == 88);
static_assert(offsetof(CountingData, mode) == 90 && offsetof(CountingData, scan_size_x) == 92);
static_assert(offsetof(CountingData, scan_size_y) == 96 &&
              offsetof(CountingData, scan_rout_x) == 100);
static_assert(offsetof(CountingData, scan_rout_y) == 104 &&
              offsetof(CountingData, scan_flyback) == 108);
static_assert(offsetof(CountingData, scan_borders) == 112 &&
              offsetof(CountingData, scan_polarity) == 116);
static_assert(offsetof(CountingData, pixel_clock) == 118 &&
              offsetof(CountingData, line_compression) == 120);
static_assert(offsetof(CountingData, trigger) == 122 && offsetof(CountingData, pixel_time) == 124);
static_assert(offsetof(CountingData, ext_pixclk_div) == 128 &&
              offsetof(CountingData, rate_count_time) == 132);
static_assert(offsetof(CountingData, macro_time_clk) == 136 &&
              offsetof(CountingData, add_select) == 138);
static_assert(offsetof(CountingData, test_eeprom) == 140 &&
              offsetof(CountingData, adc_zoom) == 142);
static_assert(offsetof(CountingData, img_size_x) == 144 &&
              offsetof(CountingData, img_size_y) == 148);
static_assert(offsetof(CountingData, img_rout_x) == 152 &&
              offsetof(CountingData, img_rout_y) == 156);
static_assert(offsetof(CountingData, xy_gain) == 160 &&
              offsetof(CountingData, master_clock) == 162);
static_assert(offsetof(CountingData, adc_sample_delay) == 164 &&
              offsetof(CountingData, detector_type) == 166);
static_assert(offsetof(CountingData, chan_enable) == 168 &&
              offsetof(CountingData, chan_slope) == 172);
// chan_spec_no takes 176..179; with x_axis_type at 180 and the size of 182, the record ends right
// behind its last field.
static_assert(offsetof(CountingData, chan_spec_no) == 176 &&
              offsetof(CountingData, x_axis_type) == 180);

// Six 16-bit fields make 12 bytes with or without packing, so an array of these entries has a
// stride of 12.
static_assert(sizeof(_CountingModInfo) == 12);
static_assert(offsetof(_CountingModInfo, bus_number) == 2 &&
              offsetof(_CountingModInfo, slot_number) == 4);
static_assert(offsetof(_CountingModInfo, in_use) == 6 && offsetof(_CountingModInfo, init) == 8);
// base_adr at 10 takes the last two bytes, so together with the size check nothing can follow it
// unnoticed.
static_assert(offsetof(_CountingModInfo, base_adr) == 10);

}  // namespace qv
