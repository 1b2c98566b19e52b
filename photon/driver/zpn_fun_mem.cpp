// Memory configuration: resolution and routing checked against the module,
// the block, frame and page geometry, the page registers and the bank bit.
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_par_table.h"
#include "photon/driver/zpn_write_priv.h"

namespace qv {

using namespace zpnreg;

// Simple modules take the value unchanged, whatever is_word_address says. The others need a memory
// address: a block number is shifted by the resolution, then doubled unless the module has big
// memory. Block 4 at 8 bits gives 1024, doubled to 2048. Depending on the module this goes out as
// two 16-bit halves, high one first, or as one dword.
void write_page_address(int m, int is_word_address, uint32_t value) {
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  if (!caps.big_memory && !caps.newer_ctrl_bits && !p.new_layout) {
    OUTW(m, kPageAddress, static_cast<uint16_t>(value));
    return;
  }
  uint32_t a = is_word_address ? value : value << g_zpn.zpndata[m]->adc_resolution;
  if (!caps.big_memory) a <<= 1;
  if (caps.split_mem_address) {
    OUTW(m, kAddressHigh, static_cast<uint16_t>(a >> 16));
    OUTW(m, kPageAddress, static_cast<uint16_t>(a));
  } else {
    OUTDW(m, kMemAddress, a);
  }
}

// Any nonzero bank sets the bit. The masked write matters because the same register holds the
// sequence bits that start_memory tests. The mem_bank field is not changed here; flip_mem_bank
// updates it itself.
void set_mem_bank_bit(int m, int bank) {
  const uint16_t bit = g_zpn.zpn_priv[m]->new_layout ? 0x1 : 0x8000;
  zpn_rmw16(m, zpnreg::kFill, bit, bank ? bit : 0);
}

namespace {

bool active(int m) { return g_zpn.used_zpn[m] == 1 && g_zpn.zpndata[m] && g_zpn.zpn_priv[m]; }

// Arguments are checked before anything changes, then the resolution is applied, and only then are
// the geometry, the registers and page_bits derived from it. Errors are kept in zpn_mod_error for
// this module.
int16_t configure_one(int m, int res, int rbits) {
  auto& z = g_zpn;
  CountingData& d = *z.zpndata[m];
  _CountingPrivData& p = *z.zpn_priv[m];
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool two = p.two_tdc_type != 0;
  // A resolution below 1 leaves the module as it is and reports success. For ring FIFO modules 0
  // is a real resolution, so there only -1 has this meaning.
  if ((!p.ring_fifo && res < 1) || (p.ring_fifo && res == -1)) return 0;
  // The listed FIFO types have a fixed layout that replaces the caller's resolution and routing
  // bits; for other types the arguments stay in force.
  if (p.fifo_type) {
    switch (p.fifo_type) {
      case 2:
        res = 12;
        rbits = 8;
        break;
      case 3:
        res = 8;
        rbits = 3;
        break;
      case 4:
        res = 12;
        rbits = p.wide_routing ? 4 : 3;
        break;
      // The marker FIFO (type 9) has the 16 routing channels of the other
      // ring-FIFO layouts, as the mode itself sets them up.
      case 5:
      case 6:
      case 7:
      case 9:
        res = 12;
        rbits = 4;
        break;
      default:
        break;
    }
  }
  // Resolutions must be even: 0 to 16 on two-TDC modules, 0 to 12 with a ring FIFO and 6 to 12
  // otherwise. So 8 passes and 7 fails.
  const bool ok_res =
      (res & 1) == 0 && (two ? res >= 0 && res <= 16 : (res >= (p.ring_fifo ? 0 : 6) && res <= 12));
  if (!ok_res) return z.zpn_mod_error[m] = ZPN_WRONG_PAR2;
  if (d.mode != 0 && p.fifo_type == 0 && p.tdc_mem_mode == 0 && !two)
    return z.zpn_mod_error[m] = ZPN_NOT_AVAIL;
  // Resolution and routing share the memory address, so more of one leaves less for the other.
  // With size code 0 and no wide bank, 10 bits allow 7 routing bits and 12 bits allow 5, which is
  // 17 address bits either way.
  bool bad = rbits < 0;
  if (!bad) {
    if (p.mem_size_code == 0) {
      if (p.fifo_type != 0)
        bad = false;  // the FIFO layout fixed them
      else if (caps.older_regs && !p.wide_routing)
        bad = rbits > 3;
      else if (!caps.wide_bank)
        bad = rbits > 7 || (res == 12 && rbits > 5);
      else
        bad = rbits > 8 || (res == 12 && rbits > 6);
    } else {
      // With size code 1 the sum is held to 22 address bits in the same way: 10 + 12 or 12 + 10.
      bad = (caps.mem_address_32bit || p.new_layout) ? rbits > 7 : rbits > 14;
      if (res == 10 && p.mem_size_code == 1 && rbits > 12) bad = true;
      if (res == 12 && rbits > (p.mem_size_code == 1 ? 10 : 12)) bad = true;
    }
  }
  if (bad) return z.zpn_mod_error[m] = -15;
  const int16_t r =
      apply_parameter_id(static_cast<int16_t>(m), kParAdcResolution, static_cast<float>(res));
  // A refused resolution ends here, with the old geometry still in place.
  if (r < 0) return z.zpn_mod_error[m] = r;
  p.routing_bits = static_cast<uint16_t>(rbits);
  // The block length uses the resolution in the record, not the argument. With 12 bits, 3 routing
  // bits and a mem_size of 2097152 there are 4096 points per block, 512 blocks, 8 channels and 64
  // pages.
  p.block_length = 1 << d.adc_resolution;
  p.frames_per_page = 1;
  const bool fifo = p.fifo_type != 0;
  if (!two) {
    p.routing_channels = 1 << rbits;
    p.mem_blocks = p.mem_size / p.block_length;
  } else if (p.tdc_mem_mode == 0 || fifo) {
    p.routing_channels = caps.tdc_fifo_channels;
    p.mem_blocks = p.mem_size / (2 * p.block_length);
  } else if (zpn_model_caps(p.tdc_mem_mode).yrd_gen1) {
    p.routing_channels = p.mem_blocks = 2;
  } else {
    p.routing_channels = caps.tdc_mem_channels;
    p.mem_blocks = p.mem_size / (2 * p.block_length);
  }
  // A single module's FIFO has no pages to choose from, so its count is fixed at 1 and page 0 is
  // the only one ZPN_set_page accepts.
  if ((!two && fifo) || (zpn_model_caps(p.tdc_mem_mode).yrd_gen1 && !fifo))
    p.mem_pages = 1;
  else
    p.mem_pages = p.mem_blocks / p.routing_channels / p.frames_per_page;
  if (z.zpn_hardware == 0 && !two) {
    if (!p.new_layout) {
      // The mask clears the top two bits, so bit 15 has to be rebuilt from add_select. It is taken
      // out again when a trigger is selected on a module without reg6_option.
      uint16_t v = static_cast<uint16_t>(INPW(m, p.reg_mem_ctrl) & 0x3FFF);
      if (d.add_select) v |= 0x8000;
      if (!p.reg6_option && (d.trigger & 3)) v &= 0x7FFF;
      OUTW(m, p.reg_mem_ctrl, v);
    } else {
      zpn_rmw16(m, p.ctrl_reg, 0x0C00, d.add_select ? 0x0800 : 0);
    }
    // The mask keeps the other control bits while the routing bits are shifted into their field.
    OUTW(m, p.ctrl_reg,
         static_cast<uint16_t>((INPW(m, p.ctrl_reg) & p.adc_mask) | (rbits << p.adc_bits)));
  }
  p.page_bits = 0;
  if (p.mem_pages > 1) {
    // Counting the trailing ones of the page size less one gives its power of two: 512 blocks in
    // 64 pages are 8 per page, 7 is binary 111, and page_bits becomes 3.
    uint32_t x = static_cast<uint32_t>(p.mem_blocks / p.mem_pages - 1);
    while (x & 1) {
      ++p.page_bits;
      x >>= 1;
    }
  }
  return 0;
}

// A null pointer means that the caller does not want the geometry.
void fill_info(int m, _CountingMemInfo* info) {
  if (!info) return;
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  info->max_block_no = p.mem_blocks;
  info->blocks_per_frame = p.routing_channels;
  info->frames_per_page = p.frames_per_page;
  info->maxpage = p.mem_pages;
  info->block_length = p.block_length;
}

}  // namespace

// With -1 each active module is configured in turn, and the first error ends the loop with the
// earlier modules already changed. The geometry returned is that of the last module.
int16_t ZPN_configure_memory(int16_t mod_no, int16_t adc_resolution, int16_t no_of_routing_bits,
                             _CountingMemInfo* mem_info) {
  auto& z = g_zpn;
  if (mod_no < -1 || mod_no >= kZpnMaxModules) return z.zpn_error = ZPN_MOD_NO;
  if (mod_no >= 0) {
    if (!active(mod_no)) return z.zpn_error = ZPN_NOT_ACTIVE;
    const int16_t r = configure_one(mod_no, adc_resolution, no_of_routing_bits);
    if (r < 0) return r;
    fill_info(mod_no, mem_info);
    return 0;
  }
  if (z.active_mod_count <= 0) return z.zpn_error = ZPN_NOT_ACTIVE;
  int done = 0, last = -1;
  // The loop ends as soon as the known number of active modules has been handled.
  for (int m = 0; m < kZpnMaxModules && done < z.active_mod_count; ++m) {
    if (!active(m)) continue;
    const int16_t r = configure_one(m, adc_resolution, no_of_routing_bits);
    if (r < 0) return r;
    last = m;
    ++done;
  }
  if (last >= 0) fill_info(last, mem_info);
  return 0;
}

// A page is valid from 0 to mem_pages - 1, so the memory must be configured first.
int16_t ZPN_set_page(int16_t mod_no, int32_t page) {
  auto& z = g_zpn;
  if (mod_no < -1 || mod_no >= kZpnMaxModules) return z.zpn_error = ZPN_MOD_NO;
  const bool hw = z.zpn_hardware == 0;
  if (mod_no == -1) {
    if (z.active_mod_count <= 0) return z.zpn_error = ZPN_NOT_ACTIVE;
    for (int m = 0; m < kZpnMaxModules; ++m) {
      if (!active(m)) continue;
      _CountingPrivData& p = *z.zpn_priv[m];
      // Each module is checked against its own page count just before it is switched, so modules
      // ahead of a failing one already show the new page.
      if (page < 0 || page >= p.mem_pages) return z.zpn_error = ZPN_WRONG_PAR2;
      p.current_page = page;
      // Shifting by page_bits turns the page into its first block: page 2 with 3 bits is block 16.
      // Two-TDC modules have no page register write here.
      if (hw && !p.two_tdc_type)
        write_page_address(m, 0, static_cast<uint32_t>(page) << p.page_bits);
    }
    return 0;
  }
  if (!active(mod_no)) return z.zpn_error = ZPN_NOT_ACTIVE;
  _CountingPrivData& p = *z.zpn_priv[mod_no];
  if (page < 0 || page >= p.mem_pages) return z.zpn_error = ZPN_WRONG_PAR2;
  if (!hw || p.two_tdc_type) return 0;
  write_page_address(mod_no, 0, static_cast<uint32_t>(page) << p.page_bits);
  p.current_page = page;
  return 0;
}

int16_t ZPNstd_configure_memory(int32_t mod_no, int32_t adc_resolution, int32_t no_of_routing_bits,
                                _CountingMemInfo* mem_info) {
  return ZPN_configure_memory(static_cast<int16_t>(mod_no), static_cast<int16_t>(adc_resolution),
                              static_cast<int16_t>(no_of_routing_bits), mem_info);
}
// Only the module number is narrowed; the page keeps its full 32 bits.
int16_t ZPNstd_set_page(int32_t mod_no, int32_t page) {
  return ZPN_set_page(static_cast<int16_t>(mod_no), page);
}

}  // namespace qv
