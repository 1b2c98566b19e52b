#include "photon/driver/zpn_par_table.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/limits.h"

namespace qv {

namespace {
using F = ZpnField;
#define ZPN_ROW(id, key, field, type, letter, dflt) \
  {id, key, static_cast<uint16_t>(offsetof(CountingData, field)), F::type, letter, dflt}
}  // namespace

const ZpnParDescr zpn_par_table[kZpnParCount] = {
    ZPN_ROW(0, "CFD_LIMIT_LOW", cfd_limit_low, kF32, 'F', 5.0),
    ZPN_ROW(1, "CFD_LIMIT_HIGH", cfd_limit_high, kF32, 'F', 80.0),
    ZPN_ROW(2, "CFD_ZC_LEVEL", cfd_zc_level, kF32, 'F', 0.0),
    ZPN_ROW(3, "CFD_HOLDOFF", cfd_holdoff, kF32, 'F', 5.0),
    ZPN_ROW(4, "SYNC_ZC_LEVEL", sync_zc_level, kF32, 'F', 0.0),
    ZPN_ROW(5, "SYNC_FREQ_DIV", sync_freq_div, kI16, 'U', 4),
    ZPN_ROW(6, "SYNC_HOLDOFF", sync_holdoff, kF32, 'F', 4.0),
    ZPN_ROW(7, "SYNC_THRESHOLD", sync_threshold, kF32, 'F', -20.0),
    ZPN_ROW(8, "TAC_RANGE", tac_range, kF32, 'F', 50.0),
    ZPN_ROW(9, "TAC_GAIN", tac_gain, kI16, 'I', 1),
    ZPN_ROW(10, "TAC_OFFSET", tac_offset, kF32, 'F', 0.0),
    ZPN_ROW(11, "TAC_LIMIT_LOW", tac_limit_low, kF32, 'F', 10.0),
    ZPN_ROW(12, "TAC_LIMIT_HIGH", tac_limit_high, kF32, 'F', 80.0),
    ZPN_ROW(13, "ADC_RESOLUTION", adc_resolution, kI16, 'I', 10),
    ZPN_ROW(14, "EXT_LATCH_DELAY", ext_latch_delay, kI16, 'I', 0),
    ZPN_ROW(15, "COLLECT_TIME", collect_time, kF32, 'F', 0.01),
    ZPN_ROW(16, "DISPLAY_TIME", display_time, kF32, 'F', 1.0),
    ZPN_ROW(17, "REPEAT_TIME", repeat_time, kF32, 'F', 10.0),
    ZPN_ROW(18, "STOP_ON_TIME", stop_on_time, kI16, 'I', 1),
    ZPN_ROW(19, "STOP_ON_OVFL", stop_on_ovfl, kI16, 'I', 1),
    ZPN_ROW(20, "DITHER_RANGE", dither_range, kI16, 'I', 0),
    ZPN_ROW(21, "COUNT_INCR", count_incr, kI16, 'I', 1),
    ZPN_ROW(22, "MEM_BANK", mem_bank, kI16, 'I', 0),
    ZPN_ROW(23, "DEAD_TIME_COMP", dead_time_comp, kI16, 'I', 1),
    ZPN_ROW(24, "SCAN_CONTROL", scan_control, kU16, 'U', 0xF000),
    ZPN_ROW(25, "ROUTING_MODE", routing_mode, kU16, 'I', 0),
    // No default: a fresh record holds 0.
    ZPN_ROW(26, "TAC_ENABLE_HOLD", tac_enable_hold, kF32, 'F', 0.0),
    ZPN_ROW(27, "MODE", mode, kU16, 'U', 0),
    ZPN_ROW(28, "SCAN_SIZE_X", scan_size_x, kU32, 'U', 1),
    ZPN_ROW(29, "SCAN_SIZE_Y", scan_size_y, kU32, 'U', 1),
    ZPN_ROW(30, "SCAN_ROUT_X", scan_rout_x, kU32, 'U', 1),
    ZPN_ROW(31, "SCAN_ROUT_Y", scan_rout_y, kU32, 'U', 1),
    ZPN_ROW(32, "SCAN_POLARITY", scan_polarity, kU16, 'U', 0),
    ZPN_ROW(33, "SCAN_FLYBACK", scan_flyback, kU32, 'U', 0x10001),
    ZPN_ROW(34, "SCAN_BORDERS", scan_borders, kU32, 'U', 0),
    ZPN_ROW(35, "PIXEL_TIME", pixel_time, kF32, 'F', 2e-7),
    ZPN_ROW(36, "PIXEL_CLOCK", pixel_clock, kU16, 'U', 0),
    ZPN_ROW(37, "LINE_COMPRESSION", line_compression, kU16, 'U', 1),
    ZPN_ROW(38, "TRIGGER", trigger, kU16, 'U', 0),
    ZPN_ROW(39, "EXT_PIXCLK_DIV", ext_pixclk_div, kU32, 'U', 1),
    ZPN_ROW(40, "RATE_COUNT_TIME", rate_count_time, kF32, 'F', 1.0),
    ZPN_ROW(41, "MACRO_TIME_CLK", macro_time_clk, kI16, 'U', 0),
    ZPN_ROW(42, "ADD_SELECT", add_select, kI16, 'I', 0),
    ZPN_ROW(43, "ADC_ZOOM", adc_zoom, kI16, 'I', 0),
    ZPN_ROW(44, "XY_GAIN", xy_gain, kI16, 'I', 0),
    ZPN_ROW(45, "IMG_SIZE_X", img_size_x, kU32, 'I', 1),
    ZPN_ROW(46, "IMG_SIZE_Y", img_size_y, kU32, 'I', 1),
    ZPN_ROW(47, "IMG_ROUT_X", img_rout_x, kU32, 'I', 1),
    ZPN_ROW(48, "IMG_ROUT_Y", img_rout_y, kU32, 'I', 1),
    ZPN_ROW(49, "MASTER_CLOCK", master_clock, kI16, 'I', 0),
    ZPN_ROW(50, "ADC_SAMPLE_DELAY", adc_sample_delay, kI16, 'I', 0),
    ZPN_ROW(51, "DETECTOR_TYPE", detector_type, kI16, 'I', 1),
    ZPN_ROW(52, "X_AXIS_TYPE", x_axis_type, kI16, 'I', 0),
    ZPN_ROW(53, "CHAN_ENABLE", chan_enable, kU32, 'I', 0x3FF3FF),
    ZPN_ROW(54, "CHAN_SLOPE", chan_slope, kU32, 'I', 0),
    ZPN_ROW(55, "CHAN_SPEC_NO", chan_spec_no, kU32, 'I', 0x8813),
};
#undef ZPN_ROW

const ZpnParDescr* zpn_par_descr(int id) {
  if (id < 0 || id >= kZpnParCount) return nullptr;
  return &zpn_par_table[id];
}

int16_t zpn_par_get(const CountingData& data, int id, float* value) {
  const ZpnParDescr* d = zpn_par_descr(id);
  if (!d) return -10;
  const auto* base = reinterpret_cast<const uint8_t*>(&data) + d->offset;
  float v = 0.0f;
  switch (d->field) {
    case F::kF32: std::memcpy(&v, base, 4); break;
    case F::kI16: { int16_t x; std::memcpy(&x, base, 2); v = static_cast<float>(x); break; }
    case F::kU16: { uint16_t x; std::memcpy(&x, base, 2); v = static_cast<float>(x); break; }
    case F::kU32: { uint32_t x; std::memcpy(&x, base, 4); v = static_cast<float>(x); break; }
  }
  if (value) *value = v;
  return 0;
}

int16_t zpn_par_store(CountingData& data, int id, float value) {
  const ZpnParDescr* d = zpn_par_descr(id);
  if (!d) return -10;
  auto* base = reinterpret_cast<uint8_t*>(&data) + d->offset;
  const double r = static_cast<double>(value);
  switch (d->field) {
    case F::kF32: std::memcpy(base, &value, 4); break;
    case F::kI16: { int16_t x = saturate_round<int16_t>(r); std::memcpy(base, &x, 2); break; }
    case F::kU16: { uint16_t x = saturate_round<uint16_t>(r); std::memcpy(base, &x, 2); break; }
    case F::kU32: { uint32_t x = saturate_round<uint32_t>(r); std::memcpy(base, &x, 4); break; }
  }
  return 0;
}

void zpn_par_defaults(CountingData& data) {
  for (const ZpnParDescr& d : zpn_par_table) zpn_par_store(data, d.id, static_cast<float>(d.dflt));
}

}  // namespace qv
