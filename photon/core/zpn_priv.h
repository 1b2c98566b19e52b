// Private per-module record of the photon-counting driver: register layout,
// capabilities, memory geometry, timers, FIFO and event state of one module.
// It never leaves the driver.
//
// Names used elsewhere in the driver's documents for the same fields
// (left: the other name; right: the field below):
//
//   fifo_type_code         -> fifo_type
//   fifo_capable           -> marker_capable
//   markers_on             -> fifo_markers
//   adj_dac                -> dac_start
//   adj_clock_option       -> adjust_variant
//   adj_factor             -> adjust_factors
//   dac_layout             -> dac_kind
//   tac_range_divisor      -> layout_variant
//   scan_capable           -> reg6_option
//   reg150_layout          -> new_layout
//   no_io_port             -> mem_mapped
//   usb_dma                -> usb_module
//   mem_window_kernel_addr -> ring_bus_addr
//   reg_variant1           -> reg_tac
//   reg_variant2           -> reg_in_use
//   fill_value             -> last_fill_value
//   sim_status             -> last_status
//   blocks_per_frame       -> routing_channels
//   *_bits (the eight scan and image bit counts) -> scan_settings
//   add_on_type_1          -> add_on_type
//   add_on_type_2          -> tdc_mem_mode
//   zpn_serial_cache       -> zpn_serial_no (driver state, zpn_state.h)
//   zpn_err_string         -> kit_error_text (driver state, zpn_state.h)
//   sim_variant            -> forced_variant (driver state, zpn_state.h)
//   rate_wait_ms           -> sim_rate_step
//   col_timer_base         -> col_timer_res
//   rep_timer_base         -> rep_timer_res
#pragma once

#include <cstdint>

#include "platform/kit/kit_types.h"

namespace qv {

// Indexes of scan_settings.
enum ZpnScanSetting : int {
  kScanXBits = 0,
  kScanYBits,
  kScanRoutXBits,
  kScanRoutYBits,
  kImgXBits,
  kImgYBits,
  kImgRoutXBits,
  kImgRoutYBits,
};

// mode_mark of a newer-layout module in the scan-sync modes (the other
// modules keep their type there).
inline constexpr int16_t kModeMarkNewLayout = 150;

struct _CountingPrivData {
  int32_t dac_start[4];
  int32_t adjust_variant;
  float adjust_factors[9];
  float adjust_extra;
  int32_t mem_size;  // 16-bit words
  int32_t mem_blocks;
  int32_t mem_pages;
  int32_t routing_channels;
  int32_t frames_per_page;
  int32_t page_bits;
  int32_t block_length;
  int16_t sim_rate_step;
  uint16_t meas_active;
  uint16_t paused;
  int16_t break_flag;
  int16_t stopped;
  int16_t seq_on;
  int16_t range_kind;
  float timer_factor;
  float rate_factors[3];
  float rates[4];  // CFD, TAC, ADC, sync
  float par_limits[4];
  float col_time_set;
  float gap_time;
  int32_t timer_mode;
  uint16_t reg_tac;     // command register (TAC, offset, latch delay)
  uint16_t reg_in_use;  // analog register / in-use, clock and EEPROM lines
  uint16_t start_reg;
  uint16_t stop_reg;
  uint16_t ctrl_reg;
  uint16_t reg_mem_ctrl;
  uint64_t io_base;
  int16_t reg6_option;
  int16_t fifo_type;
  int16_t mem_size_code;
  int16_t has_sequencer;
  int16_t ring_fifo;
  int16_t dac_kind;
  int16_t mem_mapped;
  int16_t dma_capable;
  int16_t stream_option;
  int16_t wide_routing;
  int16_t marker_capable;
  int16_t fifo_col_timer;
  int16_t dac_variant;
  uint16_t sim_pending, sim_pending_cap;
  uint16_t col_count;
  uint16_t disp_count;
  uint16_t rep_count;
  uint16_t pix_count;
  uint16_t rep_cycles_left_copy, rep_count_now, col_cycles_left_copy, col_count_now;
  uint16_t routing_bits;
  int16_t scan_settings[8];
  int32_t col_cycles;
  int32_t col_cycles_aux;
  int32_t rep_cycles;
  uint16_t col_cycles_left, rep_cycles_left;
  uint16_t disp_cycles_left, pix_cycles;
  int16_t adc_bits;
  int16_t adc_mask;
  int16_t dtc_saved, dtc_mode_saved;
  int32_t stop_on_time_saved;
  float col_timer_res, rep_timer_res;  // seconds per count
  int32_t dac_serial[2];               // main and second serial shadow words
  uint8_t* mem_window;
  int16_t scan_clock_capable;
  uint32_t fifo_rd_ptr;
  uint64_t ring_bus_addr;
  int32_t current_page;
  int16_t last_fill_value;
  uint16_t last_status;
  int16_t scan_clk_state;
  uint32_t fifo_wr_ptr, fifo_prev_rd_ptr, fifo_ring_size, fifo2_wr_ptr, fifo2_rd_ptr,
      fifo2_prev_rd_ptr;
  int16_t mode_mark;
  uint32_t seq_regs_saved;
  int16_t fifo_markers;
  int16_t img_fifo_mode;
  uint32_t stop_addr, stop_addr2, stop_rd_ptr;
  uint16_t event_flags;
  int16_t new_layout;
  int16_t add_on_type;
  int16_t tdc_mem_mode;
  uint32_t timer_saved[2];
  int16_t two_tdc_type;
  int16_t add_on_state;
  uint8_t stream_byte;
  int32_t yrd_fill_value;
  int16_t fifo_end_state;
  int32_t event_stop_flag, event_aux;
  int16_t layout_gen2;
  int16_t layout_variant;
  int16_t dma_50k;
  int16_t event_enabled;
  uint32_t event_addr, event_rd_ptr;
  int16_t event_state;
  uint8_t* io_window;
  int16_t io_window_mapped;
  int16_t dma_100k;
  int16_t usb_module;

  // FIFO reader: 32-bit words read past the write address after the stop.
  uint32_t fifo_final_dwords;

  // How the registers are reached (set when the card is opened). Mapped
  // register spaces and the two-TDC window go through the kit's address
  // access on this device, so every access is seen by the kit.
  WDC_DEVICE_HANDLE reg_dev;  // device of the mapped register space
  uint32_t reg_space;         // its address space
  WDC_DEVICE_HANDLE win_dev;  // device of the two-TDC window
  uint32_t win_space;         // its address space
};

}  // namespace qv
