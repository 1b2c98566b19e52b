// Memory geometry (blocks, frames, pages) and the scan, image and routing
// registers that follow MODE, ADC_RESOLUTION, ROUTING_MODE and the scan and
// image sizes. In simulation only the records change.
#include <algorithm>
#include <cstdint>

#include "common/limits.h"
#include "common/qv_panel.h"
#include "photon/driver/zpn_hard.h"

namespace qv {

using namespace zpnreg;

namespace {

// Divides the module's memory into blocks, frames and pages for the current mode, and keeps the
// scan, image and routing registers in step. The layout function computes mem_blocks, the budget
// against which the size functions clamp. Sizes are held both as values and as bit counts in
// scan_settings, and the two must change together because the register fields and limits use the
// bit counts. Scan and routing functions share the extended scan register, each keeping the
// other's bits. Register access is skipped in simulation.
bool in_hw() { return g_zpn.zpn_hardware == 0; }

// 2 to the n for bit counts that may come from a record (kept in range).
int64_t pow2(int n) { return int64_t{1} << std::clamp(n, 0, 40); }

// The scan size word of registers 2 and 50.
void write_scan_word(int m) {
  const CountingData* d = g_zpn.zpndata[m].get();
  const _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  // Both sizes are stored minus one, y above x: with 8 x bits, x = 256 and y = 4 give 3 << 8 | 255
  // = 0x3FF. The bit count in scan_settings must already be up to date.
  const uint64_t v = ((static_cast<uint64_t>(d->scan_size_y) - 1)
                      << std::clamp<int>(p->scan_settings[kScanXBits], 0, 31)) |
                     (static_cast<uint64_t>(d->scan_size_x) - 1);
  OUTW(m, kScanSize, static_cast<uint16_t>(v & 0xFFFF));
  if (p->ring_fifo) {
    const uint16_t r = INPW(m, kExtScan);
    // Bits 16 to 27 of the word go here; the top four bits belong to write_routing_control.
    OUTW(m, kExtScan, static_cast<uint16_t>((r & 0xF000) | ((v >> 16) & 0x0FFF)));
  }
}

}  // namespace

// Worked case: mem_size 2^21 at 10 bits gives 2048 blocks of 1024. In mode 2 without FIFO, 3 + 3
// scan bits and 1 + 1 routing bits make 64 channels and 4 frames, hence 2048 / 64 / 4 = 8 pages.
void set_mode_memory_layout(int m) {
  CountingData* d = g_zpn.zpndata[m].get();
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (!d || !p || !p->reg6_option) return;
  const int16_t* s = p->scan_settings;
  const int64_t block_length = pow2(d->adc_resolution);
  const int64_t blocks = p->mem_size / block_length;
  const int mode = d->mode;
  const bool fifo = p->fifo_type != 0;
  int bits = 0;
  int64_t frames = 1;
  int routing = 0;  // bits above the ADC field
  int ctrl = 0;     // what the control register receives above the ADC field
  if ((mode & 3) == 0) {
    if (mode == 4) {
      bits = s[kImgXBits] + s[kImgYBits];
      frames = pow2(s[kImgRoutXBits] + s[kImgRoutYBits]);
      routing = bits + s[kImgRoutXBits] + s[kImgRoutYBits];
    } else {
      bits = p->routing_bits;
      routing = bits;
    }
    ctrl = routing;
  } else {
    bits = s[kScanXBits] + s[kScanYBits];
    if (mode == 1) {
      if (fifo) {
        // A FIFO module has a fixed 4 routing bits, 16 channels, whatever the scan size. The
        // stored routing_bits is overwritten to match.
        bits = 4;
        p->routing_bits = 4;
      }
      routing = bits;
      ctrl = fifo ? p->routing_bits : 0;
    } else {
      if (!fifo) {
        frames = pow2(s[kScanRoutXBits] + s[kScanRoutYBits]);
        routing = bits + s[kScanRoutXBits] + s[kScanRoutYBits];
      } else {
        bits = 4;
        p->routing_bits = 4;
        routing = 4;
      }
      // The register receives only the scan routing bits, while page_bits also counts the scan
      // size bits.
      ctrl = s[kScanRoutXBits] + s[kScanRoutYBits];
    }
  }
  const int64_t per_frame = pow2(bits);
  p->block_length = static_cast<int32_t>(block_length);
  p->mem_blocks = static_cast<int32_t>(blocks);
  p->routing_channels = static_cast<int32_t>(per_frame);
  p->frames_per_page = static_cast<int32_t>(frames);
  p->page_bits = routing;
  // FIFO operation has one page. Otherwise the divisions round down, so a layout larger than the
  // memory gives 0 pages.
  p->mem_pages = fifo ? 1 : static_cast<int32_t>(blocks / per_frame / frames);
  if (!in_hw()) return;
  const uint16_t c = INPW(m, p->ctrl_reg);
  const int shift = std::clamp<int>(p->adc_bits, 0, 16);
  // The value sits directly above the ADC field: with 4 ADC bits, 2 becomes 0x20. At 16 bits or
  // more nothing is left of a 16-bit register.
  const uint32_t above = shift >= 16 ? 0u : static_cast<uint32_t>(ctrl) << shift;
  OUTW(m, p->ctrl_reg, static_cast<uint16_t>((c & p->adc_mask) | above));
}

void write_scan_size_y(int m) {
  CountingData* d = g_zpn.zpndata[m].get();
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (!d || !p) return;
  int16_t* s = p->scan_settings;
  // Blocks left for y once x and routing have their share: 2048 blocks with 5 x bits and 2 routing
  // bits allow 16 lines.
  const int64_t limit = p->mem_blocks / pow2(s[kScanXBits] + s[kScanRoutXBits] + s[kScanRoutYBits]);
  const uint32_t v =
      limlu(d->scan_size_y, 1, static_cast<uint32_t>(std::clamp<int64_t>(limit, 0, UINT32_MAX)));
  // Only a size that clamping changes is stored and sent; one that fits leaves records and
  // registers as they are.
  if (v == d->scan_size_y) return;
  d->scan_size_y = v;
  s[kScanYBits] = static_cast<int16_t>(get_bits_no(v));
  if (!in_hw()) return;
  const uint16_t mc = INPW(m, p->reg_mem_ctrl);
  // Only the total in the low five bits changes, as the x count in the upper byte is unaffected by
  // y.
  OUTW(m, p->reg_mem_ctrl,
       static_cast<uint16_t>((mc & ~0x1Fu) | ((s[kScanXBits] + s[kScanYBits]) & 0x1F)));
  write_scan_word(m);
}

void write_scan_size_x(int m) {
  CountingData* d = g_zpn.zpndata[m].get();
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (!d || !p) return;
  int16_t* s = p->scan_settings;
  const int64_t limit = p->mem_blocks / pow2(s[kScanYBits] + s[kScanRoutXBits] + s[kScanRoutYBits]);
  const uint32_t v =
      limlu(d->scan_size_x, 1, static_cast<uint32_t>(std::clamp<int64_t>(limit, 0, UINT32_MAX)));
  if (v == d->scan_size_x) return;
  d->scan_size_x = v;
  s[kScanXBits] = static_cast<int16_t>(get_bits_no(v));
  if (in_hw()) {
    const uint16_t mc = INPW(m, p->reg_mem_ctrl);
    // 5 x bits and 3 y bits give 0x0508: the total in bits 0 to 4, x alone in bits 8 to 12.
    OUTW(m, p->reg_mem_ctrl,
         static_cast<uint16_t>((mc & 0xE0E0) | ((s[kScanXBits] + s[kScanYBits]) & 0x1F) |
                               ((s[kScanXBits] & 0x1F) << 8)));
    write_scan_word(m);
  }
  if (d->mode == 3 || (d->mode == 1 && p->fifo_type == 0))
    write_scan_flyback_borders(m, d->scan_flyback);
}

void write_image_size(int m) {
  auto& z = g_zpn;
  CountingData* d = z.zpndata[m].get();
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!d || !p) return;
  int16_t* s = p->scan_settings;
  const int64_t limit = p->mem_blocks / pow2(s[kImgRoutXBits] + s[kImgRoutYBits]);
  const uint64_t square = static_cast<uint64_t>(d->img_size_x) * d->img_size_x;
  // The sign is tested first because a negative limit would turn huge in the unsigned comparison.
  if (limit < 0 || static_cast<uint64_t>(limit) < square) {
    const int b =
        std::min(get_bits_no(static_cast<uint32_t>(std::clamp<int64_t>(limit, 0, UINT32_MAX))), 20);
    // The replacement is a square with a power-of-two side: b = 9 gives 1 << 4 = 16 each way. The
    // cap of 20 on b holds the side to 1024.
    d->img_size_x = d->img_size_y = 1u << (b / 2);
    s[kImgXBits] = s[kImgYBits] = static_cast<int16_t>(get_bits_no(d->img_size_x));
  }
  if (zpn_module_caps(m).image_mode && in_hw() && d->mode == 4) {
    const uint16_t port = zpn_fpga_port(m);
    const int r2 = Xread_reg(port, kFpgaImage);
    // An unconfigured FPGA returns a negative value and is left alone. Otherwise only the low four
    // bits change.
    if (r2 >= 0)
      Xwrite_reg(port, kFpgaImage, static_cast<uint8_t>((r2 & 0xF0) | (s[kImgXBits] & 0x0F)));
  }
}

void write_routing_control(int m) {
  CountingData* d = g_zpn.zpndata[m].get();
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (!d || !p || !(p->marker_capable || p->new_layout)) return;
  // Cleared first, so a module without a FIFO type ends with markers off.
  p->fifo_markers = 0;
  // The low 12 bits hold the upper scan word from write_scan_word and must survive; the top four
  // are rebuilt from zero.
  uint32_t r = in_hw() ? INPW(m, kExtScan) & 0x0FFFu : 0u;
  const uint16_t rm = d->routing_mode;
  if (p->fifo_type) {
    if (d->mode == 5) {
      // Bit 0x80 chooses which of the top two bits is always set and which is optional: 0x480
      // gives 0xC000, while 0 gives 0x4000.
      if (!(rm & 0x80)) {
        r |= 0x4000;
        if (rm & 0x800) r |= 0x8000;
      } else {
        r |= 0x8000;
        if (rm & 0x400) r |= 0x4000;
      }
      if (rm & 0x40) r |= 0x8000;
      // Inverted sense: a clear polarity bit sets the register bit.
      if (!(d->scan_polarity & 0x100)) r |= 0x2000;
      if (d->pixel_clock) r |= 0x1000;
      p->fifo_markers = 1;
    } else {
      // Bits 8 to 11 move up by four: 0x300 becomes 0x3000.
      r |= static_cast<uint32_t>((rm >> 8) & 0xF) << 12;
      p->fifo_markers = (rm & 0xF00) ? 1 : 0;
    }
  }
  if (in_hw()) OUTW(m, kExtScan, static_cast<uint16_t>(r));
}

void write_routing_bits(int m) {
  CountingData* d = g_zpn.zpndata[m].get();
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (!d || !p || !(p->reg6_option || p->marker_capable || p->new_layout)) return;
  if (!in_hw()) return;
  const uint16_t rm = d->routing_mode;
  const uint16_t sp = d->scan_polarity;
  const bool fifo = p->fifo_type != 0;
  const bool plain = !fifo || d->mode == 5;  // no FIFO type, or MODE 5
  if (p->ring_fifo) {
    const uint32_t reg = zpn_module_caps(m).newer_ctrl_bits ? zpnreg::kControl : kExtScan;
    // In plain operation with 0x80 set, bit 1 of the polarity decides instead of 0x8000, because
    // its usual place in f is then taken by 0x4000.
    const bool on = (plain && !(rm & 0x80) && (rm & 0x8000)) ||
                    (plain && (rm & 0x80) && (sp & 2)) || (fifo && d->mode != 5 && (rm & 0x8000));
    const uint16_t v = INPW(m, reg);
    OUTW(m, reg, static_cast<uint16_t>(on ? (v | 0x800) : (v & ~0x800)));
  }
  uint16_t f = 0;
  if (plain) {
    f = sp & 7;
    // With polarity 7, a routing mode of 0x80 gives 5 and 0x4080 gives 7.
    if (rm & 0x80) f = static_cast<uint16_t>((f & 5) | ((rm & 0x4000) ? 2 : 0));
  } else {
    // Bits 12, 13 and 14 land in places 2, 0 and 1: 0x1000 gives 4, 0x6000 gives 3.
    f = static_cast<uint16_t>(((rm >> 12) & 1) << 2 | ((rm >> 13) & 1) | ((rm >> 14) & 1) << 1);
  }
  if (!p->new_layout) {
    // Read afresh, since the ring FIFO branch may just have changed bit 11 of this same register.
    const uint16_t v = INPW(m, zpnreg::kControl);
    OUTW(m, zpnreg::kControl, static_cast<uint16_t>((v & ~0x0700) | (f << 8)));
  } else {
    const uint16_t v = INPW(m, kRouting);
    OUTW(m, kRouting, static_cast<uint16_t>((v & 0x1FFF) | (f << 13)));
  }
}

// The four bytes are split across two registers: 0xAABBCCDD sends 0xBBDD to the first and 0xAACC
// to the second, which is written only with split_mem_address.
void write_scan_flyback_borders(int m, uint32_t value) {
  if (!in_hw() || !g_zpn.zpn_priv[m]) return;
  OUTW(m, kFlyback, static_cast<uint16_t>(((value >> 16) & 0xFF) << 8 | (value & 0xFF)));
  if (zpn_module_caps(m).split_mem_address)
    OUTW(m, kFlyback830,
         static_cast<uint16_t>(((value >> 24) & 0xFF) << 8 | ((value >> 8) & 0xFF)));
}

}  // namespace qv
