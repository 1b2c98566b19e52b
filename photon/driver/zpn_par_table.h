// Parameter ids of the photon-counting record: one row per id with the
// field's offset, width and sign, the settings-file key, its type letter and
// the default, and the conversion between a field and the float that
// crosses the interface.
#pragma once

#include <cstdint>

#include "photon/core/zpn_types.h"

namespace qv {

// The parameters in id order (the order of the keys of the module section of
// the settings file): name, settings-file key, record field, field width and
// sign, type letter, default. The id enum and the table are both made from
// this one list. TAC_ENABLE_HOLD has no default of its own: a fresh record
// holds 0.
// clang-format off
#define ZPN_PARAMETERS(X) \
  X(CfdLimitLow, "CFD_LIMIT_LOW", cfd_limit_low, kF32, 'F', 5.0)         \
  X(CfdLimitHigh, "CFD_LIMIT_HIGH", cfd_limit_high, kF32, 'F', 80.0)     \
  X(CfdZcLevel, "CFD_ZC_LEVEL", cfd_zc_level, kF32, 'F', 0.0)            \
  X(CfdHoldoff, "CFD_HOLDOFF", cfd_holdoff, kF32, 'F', 5.0)              \
  X(SyncZcLevel, "SYNC_ZC_LEVEL", sync_zc_level, kF32, 'F', 0.0)         \
  X(SyncFreqDiv, "SYNC_FREQ_DIV", sync_freq_div, kI16, 'U', 4)           \
  X(SyncHoldoff, "SYNC_HOLDOFF", sync_holdoff, kF32, 'F', 4.0)           \
  X(SyncThreshold, "SYNC_THRESHOLD", sync_threshold, kF32, 'F', -20.0)   \
  X(TacRange, "TAC_RANGE", tac_range, kF32, 'F', 50.0)                   \
  X(TacGain, "TAC_GAIN", tac_gain, kI16, 'I', 1)                         \
  X(TacOffset, "TAC_OFFSET", tac_offset, kF32, 'F', 0.0)                 \
  X(TacLimitLow, "TAC_LIMIT_LOW", tac_limit_low, kF32, 'F', 10.0)        \
  X(TacLimitHigh, "TAC_LIMIT_HIGH", tac_limit_high, kF32, 'F', 80.0)     \
  X(AdcResolution, "ADC_RESOLUTION", adc_resolution, kI16, 'I', 10)      \
  X(ExtLatchDelay, "EXT_LATCH_DELAY", ext_latch_delay, kI16, 'I', 0)     \
  X(CollectTime, "COLLECT_TIME", collect_time, kF32, 'F', 0.01)          \
  X(DisplayTime, "DISPLAY_TIME", display_time, kF32, 'F', 1.0)           \
  X(RepeatTime, "REPEAT_TIME", repeat_time, kF32, 'F', 10.0)             \
  X(StopOnTime, "STOP_ON_TIME", stop_on_time, kI16, 'I', 1)              \
  X(StopOnOvfl, "STOP_ON_OVFL", stop_on_ovfl, kI16, 'I', 1)              \
  X(DitherRange, "DITHER_RANGE", dither_range, kI16, 'I', 0)             \
  X(CountIncr, "COUNT_INCR", count_incr, kI16, 'I', 1)                   \
  X(MemBank, "MEM_BANK", mem_bank, kI16, 'I', 0)                         \
  X(DeadTimeComp, "DEAD_TIME_COMP", dead_time_comp, kI16, 'I', 1)        \
  X(ScanControl, "SCAN_CONTROL", scan_control, kU16, 'U', 0xF000)        \
  X(RoutingMode, "ROUTING_MODE", routing_mode, kU16, 'I', 0)             \
  X(TacEnableHold, "TAC_ENABLE_HOLD", tac_enable_hold, kF32, 'F', 0.0)   \
  X(Mode, "MODE", mode, kU16, 'U', 0)                                    \
  X(ScanSizeX, "SCAN_SIZE_X", scan_size_x, kU32, 'U', 1)                 \
  X(ScanSizeY, "SCAN_SIZE_Y", scan_size_y, kU32, 'U', 1)                 \
  X(ScanRoutX, "SCAN_ROUT_X", scan_rout_x, kU32, 'U', 1)                 \
  X(ScanRoutY, "SCAN_ROUT_Y", scan_rout_y, kU32, 'U', 1)                 \
  X(ScanPolarity, "SCAN_POLARITY", scan_polarity, kU16, 'U', 0)          \
  X(ScanFlyback, "SCAN_FLYBACK", scan_flyback, kU32, 'U', 0x10001)       \
  X(ScanBorders, "SCAN_BORDERS", scan_borders, kU32, 'U', 0)             \
  X(PixelTime, "PIXEL_TIME", pixel_time, kF32, 'F', 2e-7)                \
  X(PixelClock, "PIXEL_CLOCK", pixel_clock, kU16, 'U', 0)                \
  X(LineCompression, "LINE_COMPRESSION", line_compression, kU16, 'U', 1) \
  X(Trigger, "TRIGGER", trigger, kU16, 'U', 0)                           \
  X(ExtPixclkDiv, "EXT_PIXCLK_DIV", ext_pixclk_div, kU32, 'U', 1)        \
  X(RateCountTime, "RATE_COUNT_TIME", rate_count_time, kF32, 'F', 1.0)   \
  X(MacroTimeClk, "MACRO_TIME_CLK", macro_time_clk, kI16, 'U', 0)        \
  X(AddSelect, "ADD_SELECT", add_select, kI16, 'I', 0)                   \
  X(AdcZoom, "ADC_ZOOM", adc_zoom, kI16, 'I', 0)                         \
  X(XyGain, "XY_GAIN", xy_gain, kI16, 'I', 0)                            \
  X(ImgSizeX, "IMG_SIZE_X", img_size_x, kU32, 'I', 1)                    \
  X(ImgSizeY, "IMG_SIZE_Y", img_size_y, kU32, 'I', 1)                    \
  X(ImgRoutX, "IMG_ROUT_X", img_rout_x, kU32, 'I', 1)                    \
  X(ImgRoutY, "IMG_ROUT_Y", img_rout_y, kU32, 'I', 1)                    \
  X(MasterClock, "MASTER_CLOCK", master_clock, kI16, 'I', 0)             \
  X(AdcSampleDelay, "ADC_SAMPLE_DELAY", adc_sample_delay, kI16, 'I', 0)  \
  X(DetectorType, "DETECTOR_TYPE", detector_type, kI16, 'I', 1)          \
  X(XAxisType, "X_AXIS_TYPE", x_axis_type, kI16, 'I', 0)                 \
  X(ChanEnable, "CHAN_ENABLE", chan_enable, kU32, 'I', 0x3FF3FF)         \
  X(ChanSlope, "CHAN_SLOPE", chan_slope, kU32, 'I', 0)                   \
  X(ChanSpecNo, "CHAN_SPEC_NO", chan_spec_no, kU32, 'I', 0x8813)
// clang-format on

enum ZpnParId : int16_t {
#define ZPN_PAR_ID(name, key, field, width, letter, dflt) kPar##name,
  ZPN_PARAMETERS(ZPN_PAR_ID)
#undef ZPN_PAR_ID
      kParIdEnd
};

inline constexpr int kZpnParCount = kParIdEnd;
static_assert(kZpnParCount == 56 && kParMode == 27 && kParChanSpecNo == 55);

enum class ZpnField : uint8_t { kF32, kI16, kU16, kU32 };

struct ZpnParDescr {
  int16_t id;
  const char* key;
  uint16_t offset;
  ZpnField field;
  char letter;  // settings-file type letter: 'F', 'I' or 'U'
  double dflt;
};

extern const ZpnParDescr zpn_par_table[kZpnParCount];

// Row of an id; null outside 0..55.
const ZpnParDescr* zpn_par_descr(int id);
// Field of an id as a float: f32 as it is, i16 sign-extended, u16 and u32
// unsigned. -10 for an unknown id.
int16_t zpn_par_get(const CountingData& data, int id, float* value);
// Stores a float into the field of an id: integer fields take it rounded to
// the nearest integer, saturated to the field's range (NaN gives 0). -10 for
// an unknown id.
int16_t zpn_par_store(CountingData& data, int id, float value);
// The defaults of every id (the fields without id are left as they are).
void zpn_par_defaults(CountingData& data);

}  // namespace qv
