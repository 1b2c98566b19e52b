// The parameter writer of the single-converter modules, continued: the
// measurement mode, scanning and image sizes, trigger, clocks and the
// detector settings.
#include <cmath>
#include <cstring>

#include "common/limits.h"
#include "common/qv_panel.h"
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_par_table.h"
#include "photon/driver/zpn_write_priv.h"

namespace qv {

namespace {

using namespace zpnreg;

bool is_hw() { return g_zpn.zpn_hardware == 0; }
int16_t bits_of(uint32_t v) { return static_cast<int16_t>(get_bits_no(v)); }
// The clamp keeps the shift defined: a negative exponent gives 1 and large ones stop at 2^30. The
// memory limits below divide by this result, which is therefore at least 1.
int pow2(int b) { return 1 << lim(b, 0, 30); }

// Use this instead of zpn_rmw16 when the fields of kFill have to change while bit 1 is low. Bit 1
// is dropped in the first write and put back in a second one if it was set.
void reg16_with_bit1(int m, uint16_t clear, uint16_t set) {
  const uint16_t v = INPW(m, kFill);
  const bool bit1 = v & 0x2;
  const uint16_t w = static_cast<uint16_t>((v & ~clear & ~0x2) | set);
  OUTW(m, kFill, w);
  if (bit1) OUTW(m, kFill, static_cast<uint16_t>(w | 0x2));
}

// Limits the mode, derives the fifo type from it, programs the registers, then adjusts the dead
// time compensation and rebuilds the memory layout. The order matters, as the later steps read
// d.mode and p.fifo_type. The return value comes from the detector FPGA load; a failed buffer
// resize is reported through zpn_error instead.
int16_t write_mode(int m, float value) {
  auto& z = g_zpn;
  CountingData& d = *z.zpndata[m];
  _CountingPrivData& p = *z.zpn_priv[m];
  const int type = z.zpn_mod[m].module_type;
  const ZpnModelCaps& caps = zpn_model_caps(type);
  const bool hw = is_hw();
  int r = zpn_round(value);
  // Out-of-range modes are treated differently by kind. With image mode they are clamped, so 7
  // becomes 4; without it they fall back to 0. Marker-capable modules go up to 5, but 4 needs
  // image mode there too.
  if (!p.marker_capable) {
    // A negative value counts as out of range.
    if (caps.image_mode)
      r = lim(r, 0, 4);
    else
      r = (r > caps.max_mode || r < 0) ? 0 : r;
  } else {
    r = lim(r, 0, 5);
    if (r == 4 && !caps.image_mode) r = 0;
  }
  // Kept so that the end of the function can tell whether a fifo mode was entered or left.
  const int16_t old_fifo = p.fifo_type;
  d.mode = static_cast<uint16_t>(r);
  int16_t result = 0;
  const uint16_t wbits = static_cast<uint16_t>(p.adc_bits);
  const uint16_t amask = static_cast<uint16_t>(p.adc_mask);
  if (!p.reg6_option && !p.new_layout) {
    // These modules have no mode 1, so 0 is stored in its place. The rest of this branch tests
    // d.mode rather than r for that reason.
    if (r == 1) d.mode = 0;
    // Modes 2 and 3 are fifo modes on these modules and fix the resolution: 8 bits with type 3 for
    // mode 3 on the newer registers, 12 bits with type 2 or 4 otherwise.
    if (d.mode == 3 && !caps.older_regs) {
      d.adc_resolution = 8;
      p.fifo_type = 3;
      if (hw) zpn_rmw16(m, kFill, 0x8000, 0);
    } else if (d.mode == 2 || d.mode == 3) {
      d.adc_resolution = 12;
      p.fifo_type = caps.older_regs ? 4 : 2;
      if (hw) zpn_rmw16(m, kFill, 0x8000, caps.older_regs ? 0x400 : 0);
    } else {
      p.fifo_type = 0;
      if (hw) {
        zpn_rmw16(m, kFill, caps.older_regs ? 0x400 : 0, 0);
        // Back in a memory mode, the stored memory bank is written to the module again.
        set_mem_bank_bit(m, d.mem_bank);
      }
    }
    if (hw) {
      // The mode goes into bits 6 and 7. In a fifo mode the resolution bits are replaced as well,
      // 0x30 for 8 bits and 0x10 for 12, and bit 1 goes through the same clear-then-set sequence
      // as in the resolution writer.
      uint16_t v = static_cast<uint16_t>((INPW(m, kFill) & 0xFF3F) | (d.mode << 6));
      const bool bit1 = v & 0x2;
      if (p.fifo_type)
        v = static_cast<uint16_t>((v & ~0x32) | (d.adc_resolution == 8 ? 0x30 : 0x10));
      OUTW(m, kFill, static_cast<uint16_t>(p.fifo_type ? v & ~0x2 : v));
      if (p.fifo_type && bit1) OUTW(m, kFill, static_cast<uint16_t>(v | 0x2));
    }
  } else {
    if (p.dma_capable && hw) {
      // Modes 1 and 5 get a transfer buffer of 12 MiB (0xC00000 bytes), the other modes the
      // standard size. If the allocation fails the old buffer remains, the error is noted and the
      // mode change continues.
      const uint32_t want = (r == 1 || r == 5) ? 0xC00000u : kZpnTransferBytes;
      if (!zpn_resize_transfer_buf(m, want)) z.zpn_error = ZPN_MEM_ALLOC;
    }
    p.fifo_type = 0;
    if (p.new_layout && hw) zpn_rmw16(m, kInUse, 0x4, 0);
    p.mode_mark = 0;
    if (r == 0 && hw)
      OUTW(m, p.ctrl_reg,
           static_cast<uint16_t>((INPW(m, p.ctrl_reg) & amask) | (p.routing_bits << wbits)));
    // Without a ring fifo these modes stay in memory with fifo type 0. The routing bits are zeroed
    // before the scan sizes are written and are also removed from the control register.
    if ((r == 1 || r == 5) && !p.ring_fifo) {
      p.scan_settings[kScanRoutXBits] = p.scan_settings[kScanRoutYBits] = 0;
      if (hw) {
        write_scan_size_y(m);
        write_scan_size_x(m);
        OUTW(m, p.ctrl_reg, static_cast<uint16_t>(INPW(m, p.ctrl_reg) & amask));
        zpn_rmw16(m, kFill, 0x8000, 0);
      }
    }
    if ((r == 1 || r == 5) && p.ring_fifo) {
      // Mode 5 leads to type 9, except on big-memory modules that cannot handle markers, which use
      // type 5 as in mode 1. Without big memory, mode 1 gives 7 for the new layout and 6
      // otherwise.
      if (!caps.big_memory)
        p.fifo_type = r == 5 ? 9 : (p.new_layout ? 7 : 6);
      else
        p.fifo_type = (r == 5 && p.marker_capable) ? 9 : 5;
      d.adc_resolution = 12;
      // The inverted constant clears bits 1, 4, 5 and 13, and 0x10 is the code for 12 bits,
      // matching the resolution stored just above.
      if (hw) reg16_with_bit1(m, static_cast<uint16_t>(~0xDFCD), 0x10);
    }
    if (r == 2 || r == 3) {
      p.mode_mark = static_cast<int16_t>(p.new_layout ? kModeMarkNewLayout : type);
      // The routing bits are taken again from the stored sizes, because mode 1 sets them to zero
      // without changing the sizes themselves.
      p.scan_settings[kScanRoutXBits] = bits_of(d.scan_rout_x);
      p.scan_settings[kScanRoutYBits] = bits_of(d.scan_rout_y);
      if (hw) {
        write_scan_size_y(m);
        write_scan_size_x(m);
        const int rb = p.scan_settings[kScanRoutXBits] + p.scan_settings[kScanRoutYBits];
        OUTW(m, p.ctrl_reg, static_cast<uint16_t>((INPW(m, p.ctrl_reg) & amask) | (rb << wbits)));
        // Bit 15 selects the external pixel clock and is meant for mode 2, so mode 3 clears it
        // even when pixel_clock is set.
        zpn_rmw16(m, kFill, 0x8000, (d.pixel_clock && r == 2) ? 0x8000 : 0);
        if (r == 2 && p.scan_clock_capable) zpn_rmw16(m, kSerial, 0, 0x700);
      }
    }
    if (r == 4) {
      p.scan_settings[kImgRoutXBits] = bits_of(d.img_rout_x);
      p.scan_settings[kImgRoutYBits] = bits_of(d.img_rout_y);
    }
    // The collection time is applied again because its upper limit and the repeat timer both
    // depend on the mode that has just been stored.
    if (r == 3 || (r == 1 && p.fifo_type == 0)) zpn_write_single_collect(m, d.collect_time);
    if (hw) {
      write_routing_control(m);
      write_routing_bits(m);
      // Two bits are all the mode gets here, so mode 4 is written as 0 and mode 5 as 1. What sets
      // them apart is programmed elsewhere, such as the fifo type.
      zpn_rmw16(m, kFill, 0xC0, static_cast<uint16_t>((r & 3) << 6));
      if (r == 2) {
        write_scan_flyback_borders(m, d.scan_borders);
        // In mode 2 the repeat counter paces the pixels, as in zpn_load_repeat_timer. Leaving that
        // mode has to put rep_count back, which the other branch does.
        set_counter(m, kRepCounter,
                    d.pixel_clock == 0 ? p.pix_count : static_cast<uint16_t>(d.ext_pixclk_div + 1));
      } else {
        set_counter(m, kRepCounter, p.rep_count);
      }
      if (r == 3 || (r == 1 && p.fifo_type == 0)) write_scan_flyback_borders(m, d.scan_flyback);
      if (p.new_layout && !p.dma_100k) {
        // The zpn_hPlx54 handle is preferred and zpn_hPlx is the fallback; with neither, the
        // bridge is left alone. Bit 1 is set for fifo types 7 and 9 and cleared for the others,
        // with the rest of the word preserved.
        WDC_DEVICE_HANDLE dev = z.zpn_hPlx54[m] ? z.zpn_hPlx54[m] : z.zpn_hPlx[m];
        if (dev) {
          uint32_t v = 0;
          WDC_ReadAddr32(dev, 0, kBridgeLocal1, &v);
          v = (p.fifo_type == 7 || p.fifo_type == 9) ? v | 0x2 : v & ~0x2u;
          WDC_WriteAddr32(dev, 0, kBridgeLocal1, v);
        }
      }
    }
  }
  // Entering a fifo mode from memory saves the dead time compensation and switches it off;
  // returning to memory restores it. A change between two fifo types does neither, so the saved
  // value survives it.
  if (p.fifo_type != old_fifo) {
    if (old_fifo == 0) {
      p.dtc_mode_saved = d.dead_time_comp;
      if (p.dtc_mode_saved) zpn_write_single(m, kParDeadTimeComp, 0);
    } else if (p.fifo_type == 0) {
      zpn_write_single(m, kParDeadTimeComp,
                       p.dtc_mode_saved ? 1.0f : static_cast<float>(d.dead_time_comp));
    }
  }
  p.img_fifo_mode = static_cast<int16_t>(p.fifo_type == 9 ? 9 : 0);
  // Has to follow the fifo type and resolution, which are final at this point.
  set_mode_memory_layout(m);
  if (caps.has_detector_fpga && hw) result = load_detector_fpga(m);
  return result;
}

// Expects the caller to have stored the new size and its bit count already. The control field
// holds the sum of the X and Y bits, so a change of Y rewrites that sum, while a change of X also
// updates the X bits in the high byte.
void scan_size_hw(int m, bool is_x) {
  CountingData& d = *g_zpn.zpndata[m];
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const int xb = p.scan_settings[kScanXBits], yb = p.scan_settings[kScanYBits];
  if (is_x)
    zpn_rmw16(m, p.reg_mem_ctrl, 0x1F1F,
              static_cast<uint16_t>(((xb & 0x1F) << 8) | ((xb + yb) & 0x1F)));
  else
    zpn_rmw16(m, p.reg_mem_ctrl, 0x001F, static_cast<uint16_t>((xb + yb) & 0x1F));
  // Packs the last line and last pixel into one word. With 256 by 128 and xb at 8, it is (127 <<
  // 8) | 255 = 0x7FFF. Bits above 15 go to a second register, which needs the ring fifo.
  const uint32_t w = ((d.scan_size_y - 1) << xb) | (d.scan_size_x - 1);
  OUTW(m, kScanSize, static_cast<uint16_t>(w & 0xFFFF));
  if (p.ring_fifo) zpn_rmw16(m, kExtScan, 0x0FFF, static_cast<uint16_t>((w >> 16) & 0xFFF));
  if (d.mode == 3 || (d.mode == 1 && p.fifo_type == 0))
    write_scan_flyback_borders(m, d.scan_flyback);
}

// Control word of TRIGGER from the control register, with t masked by the
// module kind.
void write_trigger(int m, int& t) {
  auto& z = g_zpn;
  CountingData& d = *z.zpndata[m];
  _CountingPrivData& p = *z.zpn_priv[m];
  const bool newer_ctrl = zpn_module_caps(m).newer_ctrl_bits;
  const uint16_t reg = INPW(m, p.ctrl_reg);
  uint16_t c = 0;
  // Taken before the masking, but every mask below keeps these two bits, so lo and t & 3 agree.
  // Because t is a reference, the caller afterwards stores the trigger as the module can express
  // it.
  const int lo = t & 3;
  if (!p.reg6_option && !p.wide_routing && !p.new_layout) {
    // Bit 7 enables the trigger and bit 6 is added for value 2. A request of 0x3302 is reduced to
    // 0x302 and sets 0xC0 here; the 0x300 part is merged further down.
    t &= 0x303;
    c = reg & 0xFC3F;
    if (t & 3) c |= 0x80;
    if ((t & 3) == 2) c |= 0xC0;
  } else if (newer_ctrl || p.new_layout || p.wide_routing) {
    if (newer_ctrl) {
      t &= 0x3003;
      c = reg & 0xFF1F;
    } else {
      t &= 0x3303;
      c = reg & 0xFC1F;
    }
    // A trigger with the low two bits at zero but 0x1000 set needs the new layout and either an
    // FPGA version above 0x200 or dma_50k. It writes 0x40 with 0x2000 set and 0xC0 without it.
    if (lo == 0 && (t & 0x1000) && p.new_layout && (z.FPGA_ver[m] > 0x200 || p.dma_50k)) {
      c |= 0x40;
      if (!(t & 0x2000)) c |= 0xC0;
    }
    if (lo) {
      // The two high bits choose the base code and low value 2 adds 0x40. For t = 0x3002 that is
      // 0xA0 | 0x40 = 0xE0, for 0x1001 it is 0x80.
      switch (t & 0x3000) {
        case 0x1000:
          c |= 0x80;
          break;
        case 0x3000:
          c |= 0xA0;
          break;
        default:
          c |= 0x20;
          break;
      }
      if (lo == 2) c |= 0x40;
    }
  } else {
    t &= 3;
    c = reg & 0xFF3F;
    if (t & 3) c |= 0x80;
    if ((t & 3) == 2) c |= 0xC0;
  }
  if (!p.reg6_option || p.new_layout) {
    c |= static_cast<uint16_t>(t & 0x300);
    OUTW(m, p.ctrl_reg, c);
    if (!p.new_layout) {
      // Add select takes effect in the register while no trigger is chosen in the low two bits.
      // The ADD_SELECT case applies the same condition, so the two settings can be written in
      // either order.
      const bool a = d.add_select && !(t & 3);
      zpn_rmw16(m, kMemCtrl, 0x8000, a ? 0x8000 : 0);
    }
  } else {
    OUTW(m, p.ctrl_reg, c);
  }
}

// Result of a clock request: s is the setting stored in the record, code the bits for the
// registers. They are separate because several requests can share one supported clock.
struct ClockCode {
  int16_t s;
  int16_t code;
};

// The tables fold unsupported requests into a neighbouring one: with k at 0 and no d50, requests 1
// and 2 both give setting 2 with code 1. The clamp keeps the index inside the five entries.
ClockCode macro_clock(int c, int k, bool d50) {
  static const ClockCode k0[] = {{0, 0}, {2, 1}, {2, 1}, {3, 2}, {4, 3}};
  static const ClockCode k1[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {3, 3}};
  static const ClockCode kx[] = {{0, 0}, {1, 2}, {2, 3}, {2, 3}, {2, 3}};
  static const ClockCode k1d[] = {{0, 0}, {2, 1}, {2, 1}, {3, 5}, {4, 6}};
  static const ClockCode kxd[] = {{0, 0}, {1, 1}, {2, 5}, {3, 6}, {3, 6}};
  c = lim(c, 0, 4);
  if (k == 0) return k0[c];
  if (!d50) return k == 1 ? k1[c] : kx[c];
  return k == 1 ? k1d[c] : kxd[c];
}

}  // namespace

// Second half of the writer, reached for ids outside the range handled by write_single_a. Settings
// are stored even when the current mode does not use them, and write_mode programs many of them
// when the mode changes.
int16_t zpn_write_single_b(int m, int id, float value) {
  auto& z = g_zpn;
  CountingData& d = *z.zpndata[m];
  _CountingPrivData& p = *z.zpn_priv[m];
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool hw = is_hw();
  const bool scan = p.reg6_option != 0;
  const uint16_t wbits = static_cast<uint16_t>(p.adc_bits);
  const uint16_t amask = static_cast<uint16_t>(p.adc_mask);
  int16_t* sb = p.scan_settings;
  if ((id >= kParScanSizeX && id <= kParScanRoutY) || id == kParImgSizeX || id == kParImgRoutX ||
      id == kParImgRoutY) {
    // The sizes are bound by the blocks the ADC resolution leaves.
    p.block_length = pow2(d.adc_resolution);
    p.mem_blocks = p.mem_size / p.block_length;
  }
  switch (id) {
    case kParScanControl:
      d.scan_control = 0;
      return 0;
    case kParRoutingMode:
      d.routing_mode = static_cast<uint16_t>((d.routing_mode & 0x3F) |
                                             (static_cast<uint16_t>(zpn_round(value)) & 0xFFC0));
      if (hw) {
        write_routing_control(m);
        write_routing_bits(m);
      }
      return 0;
    case kParTacEnableHold:
      d.tac_enable_hold = 0;
      return 0;
    case kParMode:
      return write_mode(m, value);
    case kParScanSizeX:
    case kParScanSizeY: {
      const bool is_x = id == kParScanSizeX;
      // The limit is the number of blocks left after the other axis and the routing have taken
      // their share. With 1024 blocks, 4 bits on the other axis and no routing, at most 64 remain.
      // Setting one axis large first therefore narrows the other.
      const int other = is_x ? sb[kScanYBits] : sb[kScanXBits];
      const int limit =
          std::max(1, p.mem_blocks / pow2(other + sb[kScanRoutXBits] + sb[kScanRoutYBits]));
      const uint32_t v = static_cast<uint32_t>(lim(zpn_round(value), 1, limit));
      (is_x ? d.scan_size_x : d.scan_size_y) = v;
      sb[is_x ? kScanXBits : kScanYBits] = bits_of(v);
      if (hw && scan) scan_size_hw(m, is_x);
      set_mode_memory_layout(m);
      return 0;
    }
    case kParScanRoutX:
    case kParScanRoutY: {
      const bool is_x = id == kParScanRoutX;
      // X and Y routing share one budget of 16 or 128 channels. With 128 and 3 bits already used
      // by the other direction, up to 16 are allowed, and the free memory blocks can lower that
      // further.
      const int u = (caps.mem_address_32bit || p.new_layout) ? 16 : 128;
      const int other = is_x ? sb[kScanRoutYBits] : sb[kScanRoutXBits];
      int v = lim(zpn_round(value), 1, std::max(1, u / pow2(other)));
      v = lim(v, 1, std::max(1, p.mem_blocks / pow2(sb[kScanXBits] + sb[kScanYBits] + other)));
      (is_x ? d.scan_rout_x : d.scan_rout_y) = static_cast<uint32_t>(v);
      // In mode 1 the bit count is held at zero while the requested size is still recorded, so a
      // later change to mode 2 or 3 can bring it back.
      sb[is_x ? kScanRoutXBits : kScanRoutYBits] =
          static_cast<int16_t>(d.mode == 1 ? 0 : bits_of(static_cast<uint32_t>(v)));
      if (hw && scan && (d.mode == 2 || d.mode == 3)) {
        const int rb = sb[kScanRoutXBits] + sb[kScanRoutYBits];
        OUTW(m, p.ctrl_reg, static_cast<uint16_t>((INPW(m, p.ctrl_reg) & amask) | (rb << wbits)));
      }
      set_mode_memory_layout(m);
      return 0;
    }
    case kParScanPolarity: {
      // Keeps the three low polarity bits and bit 8. The low ones go to bits 8 to 10 of the
      // control register or, in the new layout, to bits 13 to 15 of the routing register.
      const uint16_t pol = static_cast<uint16_t>(zpn_round(value) & 0x107);
      d.scan_polarity = pol;
      if (hw && (scan || p.marker_capable) && (p.fifo_type == 0 || d.mode == 5)) {
        if (!p.new_layout)
          zpn_rmw16(m, p.ctrl_reg, 0x0700, static_cast<uint16_t>((pol & 7) << 8));
        else
          zpn_rmw16(m, kRouting, 0xE000, static_cast<uint16_t>((pol & 7) << 13));
        if (p.marker_capable && d.mode == 5)
          zpn_rmw16(m, kExtScan, 0x2000, (pol & 0x100) ? 0 : 0x2000);
      }
      return 0;
    }
    case kParScanFlyback: {
      uint32_t f =
          static_cast<uint32_t>(saturate_cast<int64_t>(std::trunc(static_cast<double>(value))));
      // Both halves must be at least 1, so zero is stored as 0x10001 and 0x50000 as 0x50001.
      if ((f & 0xFFFF0000u) == 0) f |= 0x10000;
      if ((f & 0xFFFF) == 0) f |= 1;
      d.scan_flyback = f;
      if (hw && scan && (d.mode == 3 || (d.mode == 1 && p.fifo_type == 0)))
        write_scan_flyback_borders(m, f);
      return 0;
    }
    case kParScanBorders:
      d.scan_borders =
          static_cast<uint32_t>(saturate_cast<int64_t>(std::trunc(static_cast<double>(value))));
      // Borders and flyback go through the same register writer. Mode 2 uses the borders, mode 3
      // and mode 1 without a fifo use the flyback.
      if (hw && scan && d.mode == 2) write_scan_flyback_borders(m, d.scan_borders);
      return 0;
    case kParPixelTime:
      d.pixel_time = calc_time(limf(value, p.par_limits[3], 80), &p.pix_cycles, &p.pix_count);
      // With an external pixel clock the counter holds the divider instead, so the new pixel time
      // is just stored until the internal clock is selected.
      if (hw && scan && d.mode == 2 && d.pixel_clock == 0) set_counter(m, kRepCounter, p.pix_count);
      return 0;
    case kParPixelClock: {
      const int c = lim(zpn_round(value), 0, 1);
      d.pixel_clock = static_cast<uint16_t>(c);
      if (hw && scan) {
        // Bit 15 starts out cleared and comes back solely for mode 2 with the external clock. The
        // counter is loaded with its new source value before the clock bit is written.
        uint16_t v = static_cast<uint16_t>(INPW(m, kFill) & ~0x8000);
        if (d.mode == 2) {
          if (c == 0) {
            set_counter(m, kRepCounter, p.pix_count);
          } else {
            set_counter(m, kRepCounter, static_cast<uint16_t>(d.ext_pixclk_div + 1));
            v |= 0x8000;
          }
        }
        OUTW(m, kFill, v);
      }
      if (hw && p.marker_capable && d.mode == 5) zpn_rmw16(m, kExtScan, 0x1000, c ? 0x1000 : 0);
      return 0;
    }
    case kParLineCompression: {
      const int n = lim(zpn_round(value), 1, 128);
      const int b = get_bits_no(static_cast<uint32_t>(n));
      // The stored compression is a power of two, so it can differ from the request. The register
      // receives the exponent, in bits 5 to 7.
      d.line_compression = static_cast<uint16_t>(1 << b);
      if (hw && scan) zpn_rmw16(m, p.reg_mem_ctrl, 0xE0, static_cast<uint16_t>((b & 7) << 5));
      return 0;
    }
    case kParTrigger: {
      int t = lim(zpn_round(value), 0, 0x3312);
      // Runs before the store because write_trigger reduces t to what the module supports. Without
      // hardware the clamped request is stored unreduced.
      if (hw) write_trigger(m, t);
      d.trigger = static_cast<uint16_t>(t);
      return 0;
    }
    case kParExtPixclkDiv: {
      const int dv = lim(zpn_round(value), 1, 1022);
      d.ext_pixclk_div = static_cast<uint32_t>(dv);
      if (hw && scan) {
        // The counter takes the divider plus one, at most 1023, and matters just while mode 2 runs
        // on the external clock. Bit 14 is kept up to date in any mode and marks a divider of 1.
        if (d.mode == 2 && d.pixel_clock)
          set_counter(m, kRepCounter, static_cast<uint16_t>(dv + 1));
        zpn_rmw16(m, kFill, 0x4000, dv == 1 ? 0x4000 : 0);
      }
      return 0;
    }
    case kParRateCountTime: {
      if (caps.rates == ZpnRateKind::kMux) {
        d.rate_count_time = 0.05f;
      } else if (caps.fixed_rate_time) {
        d.rate_count_time = 1.0f;
      } else {
        int code = 3;
        float s = 0.05f;
        // The thresholds lie slightly above the nominal steps, so 0.25 selects the 0.25 step
        // despite float rounding. Zero and NaN select 1 second.
        if (value == 0 || value > 0.251f || std::isnan(value)) {
          s = 1.0f;
          code = 0;
        } else if (value > 0.101f) {
          s = 0.25f;
          code = 1;
        } else if (value > 0.051f) {
          s = 0.1f;
          code = 2;
        }
        d.rate_count_time = s;
        if (hw) zpn_rmw16(m, kSerial, 0x0730, static_cast<uint16_t>(code << 4));
      }
      return 0;
    }
    case kParMacroTimeClk: {
      if (caps.no_macro_clock) {
        d.macro_time_clk = 0;
        return 0;
      }
      // A nonzero limit from the model wins. Otherwise the new layout without dma_50k stops at 2
      // and the rest allow 4.
      const int max = caps.macro_clock_max           ? caps.macro_clock_max
                      : (p.new_layout && !p.dma_50k) ? 2
                                                     : 4;
      const int c = lim(zpn_round(value), 0, max);
      const ClockCode cc = macro_clock(c, p.adjust_variant, p.dma_50k != 0);
      d.macro_time_clk = cc.s;
      if (hw) {
        // The code is split over two registers: its low two bits go to bits 6 and 7 here, and the
        // third to bit 8 of kMacroClk, which dma_50k modules use.
        zpn_rmw16(m, kSerial, 0x07C0, static_cast<uint16_t>((cc.code & 3) << 6));
        if (p.dma_50k) zpn_rmw16(m, kMacroClk, 0x100, (cc.code & 4) ? 0x100 : 0);
      }
      return 0;
    }
    case kParAddSelect: {
      const int a = lim(zpn_round(value), 0, 1);
      d.add_select = static_cast<int16_t>(a);
      if (hw) {
        if (!p.new_layout) {
          // On modules without scanning registers a trigger in the low two bits suppresses the
          // register bit, while add_select itself stays stored. write_trigger sets the bit later
          // if that trigger is removed.
          const bool set = a && !(!scan && (d.trigger & 3));
          zpn_rmw16(m, p.reg_mem_ctrl, 0xC000, set ? 0x8000 : 0);
        } else {
          zpn_rmw16(m, p.ctrl_reg, 0x0C00, a ? 0x0800 : 0);
        }
      }
      return 0;
    }
    case kParAdcZoom: {
      const int zz = lim(zpn_round(value), 0, 31);
      d.adc_zoom = static_cast<int16_t>(zz);
      if (hw && p.ring_fifo) {
        // The five zoom bits are split: bit 4 goes to bit 10 of register 16, the low four to a
        // register that depends on the model. Zoom 0x15 gives 0x0400 and a nibble of 5.
        reg16_with_bit1(m, 0x0400, (zz & 0x10) ? 0x0400 : 0);
        // Bits 4-7 only: the high byte of register 14 is the count increment.
        const uint16_t nib = static_cast<uint16_t>(zz & 0xF);
        if (caps.zoom_reg == kInUse)
          zpn_rmw16(m, kInUse, 0x00F0, static_cast<uint16_t>(nib << 4));
        else if (caps.zoom_reg)
          zpn_rmw16(m, caps.zoom_reg, 0xF000, static_cast<uint16_t>(nib << 12));
      }
      return 0;
    }
    case kParXyGain: {
      int g = lim(zpn_round(value), 1, 4);
      // The gain steps are 1, 2 and 4, so 3 is lowered to 2.
      if (g == 3) g = 2;
      d.xy_gain = static_cast<int16_t>(g);
      if (hw && caps.has_xy_gain) set_xy_gain(m, g);
      return 0;
    }
    case kParImgSizeX: {
      const float v = limf(value, 1, 1048576);
      // b is the exponent of the whole square image, twice that of one side. If 2^18 blocks are
      // wanted but 2^16 fit, n becomes 65536 and the side shrinks to 256. The cap of 20 bits
      // limits a side to 1024.
      int b = 2 * get_bits_no(static_cast<uint32_t>(zpn_round(v)));
      const int n =
          lim(pow2(b), 1, std::max(1, p.mem_blocks / pow2(sb[kImgRoutXBits] + sb[kImgRoutYBits])));
      b = std::min(get_bits_no(static_cast<uint32_t>(n)), 20);
      d.img_size_x = d.img_size_y = static_cast<uint32_t>(1u << (b / 2));
      sb[kImgXBits] = sb[kImgYBits] = static_cast<int16_t>(b / 2);
      set_mode_memory_layout(m);
      if (hw && caps.image_mode && d.mode == 4) {
        const uint16_t port = zpn_fpga_port(m);
        const int r2 = Xread_reg(port, kFpgaImage);
        // A negative result means the read failed, and then nothing is written. The upper four
        // bits are preserved because the ADC sample delay lives in the same register.
        if (r2 >= 0)
          Xwrite_reg(port, kFpgaImage, static_cast<uint8_t>((r2 & 0xF0) | (sb[kImgXBits] & 0xF)));
      }
      return 0;
    }
    // Accepted without effect, since images are square and the X case sets both sides.
    case kParImgSizeY:
      return 0;
    case kParImgRoutX:
    case kParImgRoutY: {
      const bool is_x = id == kParImgRoutX;
      const int other = is_x ? sb[kImgRoutYBits] : sb[kImgRoutXBits];
      // X and Y image routing together may use 16 channels. The second clamp lowers that to what
      // the image size leaves free in memory.
      int v = lim(zpn_round(value), 1, std::max(1, 16 / pow2(other)));
      v = lim(v, 1, std::max(1, p.mem_blocks / pow2(sb[kImgXBits] + sb[kImgYBits] + other)));
      (is_x ? d.img_rout_x : d.img_rout_y) = static_cast<uint32_t>(v);
      sb[is_x ? kImgRoutXBits : kImgRoutYBits] = bits_of(static_cast<uint32_t>(v));
      set_mode_memory_layout(m);
      return 0;
    }
    case kParMasterClock: {
      // With the master clock disabled the request is ignored, and the record of each module in
      // use is set to 2.
      if (z.master_clk_disabled) {
        for (int k = 0; k < kZpnMaxModules; ++k)
          if (z.used_zpn[k] == 1 && z.zpndata[k]) z.zpndata[k]->master_clock = 2;
        return 0;
      }
      int c = zpn_round(value) & 1;
      // A single active module cannot be clock master, so the request becomes 0. master_clk_m_no
      // is then -1, which stands for no master.
      if (z.active_mod_count == 1) c = 0;
      d.master_clock = static_cast<int16_t>(c);
      z.master_clk_m_no = static_cast<int16_t>(c == 1 ? m : -1);
      // Returns the clock bit of a module's serial register, or 0 if it has none. The callers skip
      // the register write on 0.
      auto clk_bit = [&](int k) -> uint16_t {
        const int t = z.zpn_mod[k].module_type;
        if (zpn_model_caps(t).newer_ctrl_bits) return zpn_model_caps(t).master_clock_bit;
        if (z.zpn_priv[k] && z.zpn_priv[k]->new_layout) return 0x2000;
        return 0;
      };
      if (z.active_mod_count > 1) {
        // The other modules lose their master bit before this one gets its own, so two modules do
        // not drive the clock at once. This also happens when the request is 0.
        for (int k = 0; k < kZpnMaxModules; ++k) {
          if (k == m || z.used_zpn[k] != 1 || !z.zpndata[k] || !z.zpn_priv[k]) continue;
          z.zpndata[k]->master_clock = 0;
          if (hw && clk_bit(k)) zpn_rmw16(k, kSerial, clk_bit(k), 0);
        }
      }
      if (hw && clk_bit(m)) zpn_rmw16(m, kSerial, clk_bit(m), c ? clk_bit(m) : 0);
      return 0;
    }
    case kParAdcSampleDelay: {
      const int dv = lim(zpn_round(value), 0, 6);
      d.adc_sample_delay = static_cast<int16_t>(dv);
      if (hw && caps.has_detector_fpga) {
        const uint16_t port = zpn_fpga_port(m);
        const int r2 = Xread_reg(port, kFpgaImage);
        // The mask 0x8F keeps the image size in the low four bits, and the delay of 0 to 6
        // occupies bits 4 to 6.
        if (r2 >= 0) Xwrite_reg(port, kFpgaImage, static_cast<uint8_t>((r2 & 0x8F) | (dv << 4)));
      }
      return 0;
    }
    case kParDetectorType: {
      int t = lim(zpn_round(value), 1, 9999);
      if (!caps.has_detector_fpga) {
        d.detector_type = static_cast<int16_t>(t);
        return 0;
      }
      // Type 99 and types above 9899 use slot 0, all others slot 1. Slot 0 has its own file and
      // leaves d.detector_type unchanged.
      const int slot = (t == 99 || t > 9899) ? 0 : 1;
      ZpnDetectorSlot& s = z.det_slots[slot];
      if (t != s.id) {
        int16_t id16 = static_cast<int16_t>(t);
        char name[kZpnPathSize] = "";
        // If no bit file is found, the slot, the detector type and the loaded FPGA stay as they
        // were, and the call still returns 0.
        if (find_detector_bit_file(&id16, name) < 0) return 0;
        // The id is taken from id16 and not from t, because the lookup receives a pointer to it
        // and may hand back another type.
        s.id = id16;
        std::memcpy(s.file, name, sizeof s.file);
        s.file[sizeof s.file - 1] = '\0';
      }
      // The FPGA is loaded again when the detector type really changes and mode 4 is active. In
      // other modes the new type is stored for a later load.
      if (slot == 1 && s.id != d.detector_type) {
        d.detector_type = static_cast<int16_t>(s.id);
        if (hw && d.mode == 4) return load_detector_fpga(m);
      }
      return 0;
    }
    case kParXAxisType: {
      const int x = lim(zpn_round(value), 0, 4);
      d.x_axis_type = static_cast<int16_t>(x);
      // Mode 4 uses the FPGA differently, so the axis type is just stored there.
      if (hw && caps.has_detector_fpga && d.mode != 4) {
        zpn_rmw16(m, kDetControl, 0x4000, x ? 0x4000 : 0);
        const uint16_t port = zpn_fpga_port(m);
        const int r3 = Xread_reg(port, kFpgaAxis);
        if (r3 >= 0)
          Xwrite_reg(port, kFpgaAxis,
                     static_cast<uint8_t>(x == 0 ? (r3 & ~4) : ((r3 & 0xF8) | 4 | (x - 1))));
      }
      return 0;
    }
    case kParChanEnable:
      // Stored without a register write. The 24-bit limit is also the widest mask a float carries
      // exactly.
      d.chan_enable = static_cast<uint32_t>(lim(zpn_round(value), 0, 0xFFFFFF));
      return 0;
    case kParChanSlope:
      d.chan_slope = static_cast<uint32_t>(lim(zpn_round(value), 0, 0xFFFFFF));
      return 0;
    case kParChanSpecNo:
      d.chan_spec_no = static_cast<uint32_t>(lim(zpn_round(value), 0, 0x3FF1F));
      return 0;
    default:
      return ZPN_BAD_PAR_ID;
  }
}

}  // namespace qv
