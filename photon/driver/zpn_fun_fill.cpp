// Memory fill: the module's own fill started and watched, or the memory
// written by the driver through the mapped window or by kernel string
// writes to the data port; the memory address registers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/qv_pci.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_meas_priv.h"
#include "photon/driver/zpn_write_priv.h"
#include "platform/rt/rt_time.h"

namespace qv {

using namespace zpnreg;

namespace {

// While the module's own fill runs, register 16 reads with this bit set; zpn_fill_pending and
// wait_fill_bit watch it drop to learn that the fill has ended.
constexpr uint16_t kFillBit = 0x1000;

// The ZPN-130's register 16 bit 0 is cleared before its memory is filled.
void zpn_rmw16_fill_bit0(int m) { zpn_rmw16(m, kFill, 0x1, 0); }

// Decides between one 32-bit access to kMemAddress and a 16-bit access to kPageAddress. Callers
// test split_mem_address first, so the answer counts only for modules without the split address
// registers.
bool uses_addr20(int m) {
  return zpn_module_caps(m).mem_address_32bit || g_zpn.zpn_priv[m]->new_layout;
}

// Selected halves of a two-TDC module: MEM_BANK bit 1 the first, bit 2 the
// second; sel -1 both, 0 or 1 one of them.
bool half_selected(int m, int half, int sel) {
  // With mem_bank 2 only half 0 passes, with 4 only half 1, with 6 both. A half that is not
  // enabled here stays out even when sel names it.
  const int bank = g_zpn.zpndata[m]->mem_bank;
  if (!(bank & (half ? 4 : 2))) return false;
  return sel == -1 || sel == half;
}

// Writes one 16-bit word into the mapped window at word offset off, when
// it lies inside the window.
void window_word(int m, uint64_t off, uint16_t value) {
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  // The offset counts words and the window size counts bytes, so the word ends at byte 2 * off +
  // 2. A word beyond the end is dropped without an error, and so is any word when the window size
  // is unknown (0).
  if (!p.mem_window || 2 * off + 2 > zpn_mem_window_bytes(m)) return;
  std::memcpy(p.mem_window + 2 * off, &value, 2);
}

// The module's memory list: mod_no, or every active module for -1.
int16_t module_list(int16_t mod_no, std::vector<int>* mods) {
  auto& z = g_zpn;
  if (mod_no < -1 || mod_no >= kZpnMaxModules) return z.zpn_error = ZPN_MOD_NO;
  if (mod_no >= 0) {
    if (!zpn_mod_active(mod_no)) return z.zpn_error = ZPN_NOT_ACTIVE;
    mods->push_back(mod_no);
    return 0;
  }
  for (int m = 0; m < kZpnMaxModules; ++m)
    if (zpn_mod_active(m)) mods->push_back(m);
  if (mods->empty()) return z.zpn_error = ZPN_NOT_ACTIVE;
  return 0;
}

// One kernel string write of bytes from module m's transfer buffer to its
// data port; false when the request failed.
bool port_string_write(int m, uint32_t bytes) {
  ZpnTransferBuf& buf = g_zpn.string_transfer_buf[m];
  // The request carries the raw address of the buffer, so a length above its size would make the
  // kernel read past the end.
  if (bytes > buf.size()) return false;
  WdTransfer t{};
  t.port = g_zpn.zpn_priv[m]->io_base + kDataPort;
  t.command = kWdWPSWord;
  t.bytes = bytes;
  // The port address stays fixed, so each word of the string goes to the same data port.
  t.auto_inc = 0;
  t.data = reinterpret_cast<uintptr_t>(buf.data());
  return kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &t, sizeof t, 0) == kWdSuccess;
}

// Waits up to 2.5 s for register 16 bit 12 to clear; register 16 restored
// and -25 when it stays set.
int16_t wait_fill_bit(int m, uint16_t restore) {
  const double t0 = Timer();
  while (INPW(m, kFill) & kFillBit) {
    if (Timer() - t0 > 2.5) {
      OUTW(m, kFill, restore);
      return ZPN_FILL_TOUT;
    }
  }
  return 0;
}

// Puts back an address as read_mem_address read it (the register value
// itself: a word address written anew would be doubled on the types that
// address bytes).
void restore_mem_address(int m, uint32_t a) {
  // The choice of registers must mirror read_mem_address branch by branch; otherwise a saved value
  // would go back into a register it did not come from.
  if (zpn_module_caps(m).split_mem_address) {
    OUTW(m, kAddressHigh, static_cast<uint16_t>(a >> 16));
    OUTW(m, kPageAddress, static_cast<uint16_t>(a));
  } else if (uses_addr20(m)) {
    OUTDW(m, kMemAddress, a);
  } else {
    OUTW(m, kPageAddress, static_cast<uint16_t>(a));
  }
}

// Needs the values that ZPN_fill_memory saved in bli_copy and asval_copy before it started the
// fill. kInUse is put back under the same condition that made that function save and change it.
void restore_after_fill(int m) {
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  restore_mem_address(m, g_zpn.bli_copy[m]);
  if (p.reg6_option || p.new_layout) OUTW(m, kInUse, g_zpn.asval_copy[m]);
}

}  // namespace

// Finds the size by looking for the mapped space whose user address equals mem_window, on either
// bridge device of the module. Without a match the result is 0, and the bounds checks built on it
// then refuse to write.
uint64_t zpn_mem_window_bytes(int m) {
  const _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (!p || !p->mem_window) return 0;
  for (WDC_DEVICE_HANDLE dev : {g_zpn.zpn_hPlx54[m], g_zpn.zpn_hPlx[m]}) {
    if (!dev) continue;
    for (uint32_t i = 0; i < dev->num_spaces; ++i)
      if (dev->spaces[i].user_addr == p->mem_window) return dev->spaces[i].size;
  }
  return 0;
}

// The value is in the register's own units, fit for restore_mem_address but not for
// write_page_address. A null pointer is allowed; the registers are read all the same.
void read_mem_address(int m, uint32_t* address) {
  uint32_t a = 0;
  if (zpn_module_caps(m).split_mem_address)
    a = (static_cast<uint32_t>(INPW(m, kAddressHigh)) << 16) | INPW(m, kPageAddress);
  else if (uses_addr20(m))
    a = INPDW(m, kMemAddress);
  else
    a = INPW(m, kPageAddress);
  if (address) *address = a;
}

void write_block_offset(int m, uint32_t value) {
  if (zpn_module_caps(m).split_mem_address) {
    const int res = g_zpn.zpndata[m]->adc_resolution;
    // Modules with split address registers take the offset scaled to 12 bits: at 8 bits of
    // resolution, offset 3 becomes 3 << 4 = 0x30. The top four bits of the register are kept as
    // they were read.
    const uint32_t v = res <= 12 ? value << (12 - res) : value;
    OUTW(m, kBlockOffset, static_cast<uint16_t>((INPW(m, kBlockOffset) & 0xF000) | (v & 0x0FFF)));
  } else {
    OUTW(m, kBlockOffset, static_cast<uint16_t>(value));
  }
}

// Fills by the driver's own writes and returns when they are done, so there is nothing to poll
// afterwards. On first-generation two-TDC modules block selects the half, page is not used, and
// the value comes from yrd_fill_value instead of fill_value.
int16_t fill_memory_by_transfer(int m, int32_t block, int32_t page, int16_t fill_value) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  if (zpn_model_caps(p.two_tdc_type).yrd_gen1) {
    if (!p.mem_window) return 0;
    const uint64_t bytes = zpn_mem_window_bytes(m);
    for (int h = 0; h < 2; ++h) {
      if (!half_selected(m, h, block)) continue;
      const uint64_t base = h ? kSecondHalf : 0;
      // A half is 0x10000 words of 4 bytes, 0x40000 bytes in all. One that does not fit the mapped
      // window completely is left out, not filled in part.
      if (base + 0x10000 * 4ull > bytes) continue;
      const uint32_t v = static_cast<uint32_t>(p.yrd_fill_value);
      for (uint32_t i = 0; i < 0x10000; ++i) std::memcpy(p.mem_window + base + 4ull * i, &v, 4);
    }
    return 0;
  }
  ZpnTransferBuf& buf = z.string_transfer_buf[m];
  // One request covers one block, e.g. a block_length of 1024 gives 2048 bytes. The lower bound of
  // 1 keeps the request from being empty.
  const uint32_t bytes = 2u * static_cast<uint32_t>(std::max(p.block_length, 1));
  if (buf.empty() || bytes > buf.size()) return z.zpn_mod_error[m] = ZPN_MEM_ALLOC;
  // The address registers are shared with other memory access, so the position found here is put
  // back on the failure paths below as well as at the end.
  uint32_t saved = 0;
  read_mem_address(m, &saved);
  if (!p.mem_mapped) write_block_offset(m, 0);
  for (uint32_t i = 0; i < bytes / 2; ++i) std::memcpy(buf.data() + 2 * i, &fill_value, 2);
  const bool all_pages = page == -1;
  int32_t requests = 0;
  if (all_pages && block == -1) {
    write_page_address(m, 1, 0);
    // The address is set once and the requests follow back to back, so they rely on the card
    // moving through its memory by itself. With 2 pages, 4 routing channels and 1 frame per page,
    // 8 requests cover it.
    requests = p.mem_pages * p.routing_channels * p.frames_per_page;
  } else if (all_pages && p.mem_pages > 1) {
    restore_mem_address(m, saved);
    return z.zpn_error = ZPN_WRONG_PAR2;
  } else {
    const uint32_t pg = static_cast<uint32_t>(page < 0 ? 0 : page);
    // The block number fills the bits below page_bits: page 2 with page_bits 5 and block 3 gives
    // 64 | 3 = 67. Block -1 leaves them 0, the start of the page.
    uint32_t a = pg << p.page_bits;
    if (block != -1) a |= static_cast<uint32_t>(block);
    write_page_address(m, 0, a);
    requests = block == -1 ? p.routing_channels * p.frames_per_page : 1;
  }
  int16_t result = 0;
  for (int32_t i = 0; i < requests; ++i) {
    // The first failed request ends the fill with the memory partly written; the saved address is
    // still restored below.
    if (!port_string_write(m, bytes)) {
      result = z.zpn_error = ZPN_WINDRV_ERR;
      break;
    }
  }
  restore_mem_address(m, saved);
  return result;
}

// Polling has side effects: the call that finds the fill finished also clears fill_not_ready and
// tidies up the registers. Later calls then return false at once without touching the card, until
// another fill is started.
bool zpn_fill_pending(int m) {
  auto& z = g_zpn;
  if (!z.fill_not_ready[m]) return false;
  _CountingPrivData& p = *z.zpn_priv[m];
  if (p.two_tdc_type) {
    const bool gen1 = zpn_model_caps(p.two_tdc_type).yrd_gen1;
    const uint32_t busy = gen1 ? 0x10000 : 0x30000;
    // These are the start bits the fill functions set in kXMode: 0x100 on the first generation,
    // 0x80 and 0x100 together (0x180) for the two pages of the others.
    const uint32_t start = gen1 ? 0x100 : 0x180;
    bool pending = false;
    // The loop goes on after a busy half, so a half that has finished loses its start bit right
    // away even while the other one still runs.
    for (int h = 0; h < 2; ++h) {
      if (!half_selected(m, h, -1)) continue;
      if (INPDW_XREG(m, h, kXStatus) & busy)
        pending = true;
      else
        OUTDW_XREG(m, h, kXMode, INPDW_XREG(m, h, kXMode) & ~start);
    }
    if (pending) return true;
    z.fill_not_ready[m] = 0;
    return false;
  }
  if (INPW(m, kFill) & kFillBit) return true;
  z.fill_not_ready[m] = 0;
  // The address and kInUse could not be put back when the fill was started, because the fill was
  // still using them. It happens here, once per fill.
  restore_after_fill(m);
  return false;
}

// A positive result is the number of modules whose fill still runs; zpn_fill_pending must then be
// polled for them, since it also restores their registers. 0 means nothing is left running. Block
// and page are checked for the whole list before the first module is touched.
int16_t ZPN_fill_memory(int16_t mod_no, int32_t block, int32_t page, int16_t fill_value) {
  auto& z = g_zpn;
  std::vector<int> mods;
  if (const int16_t r = module_list(mod_no, &mods)) return r;
  for (int m : mods) {
    const _CountingPrivData& p = *z.zpn_priv[m];
    if (p.fifo_type != 0 || zpn_module_caps(m).no_fill) return ZPN_NOT_AVAIL;
    if (block != -1 && (block < 0 || block >= p.routing_channels))
      return z.zpn_error = ZPN_WRONG_PAR2;
    if (page != -1 && (page < 0 || page >= p.mem_pages)) return z.zpn_error = -15;
  }
  // Without hardware the value is just remembered in the module's record.
  if (!zpn_hw()) {
    for (int m : mods) z.zpn_priv[m]->last_fill_value = fill_value;
    return 0;
  }
  // The first module picks the method for the whole list: driver writes when it is a
  // first-generation two-TDC module outside tdc_mem_mode, or when a single block is wanted on a
  // module with mem_access_bit16. Otherwise the modules fill themselves.
  const int first = mods.front();
  const _CountingPrivData& p0 = *z.zpn_priv[first];
  if ((zpn_model_caps(p0.two_tdc_type).yrd_gen1 && !p0.tdc_mem_mode) ||
      (zpn_module_caps(first).mem_access_bit16 && block != -1)) {
    int16_t r = 0;
    bool first_done = false;
    for (int m : mods) {
      if (first_done && zpn_module_caps(m).mem_access_bit16) zpn_rmw16_fill_bit0(m);
      z.zpn_priv[m]->last_fill_value = fill_value;
      r = fill_memory_by_transfer(m, block, page, fill_value);
      first_done = true;
    }
    return r;
  }

  int16_t error = 0;
  // Modules whose registers have been saved in this call. Only these may be restored at the end;
  // for the others bli_copy and asval_copy hold nothing from this fill.
  std::vector<int> handled;
  for (int m : mods) {
    _CountingPrivData& p = *z.zpn_priv[m];
    const ZpnModelCaps& caps = zpn_module_caps(m);
    p.last_fill_value = fill_value;
    if (caps.mem_access_bit16) zpn_rmw16_fill_bit0(m);
    // Set before the fill starts and taken back on the paths that finish, or give up, inside this
    // call. Whatever is still set at the end is counted as filling.
    z.fill_not_ready[m] = 1;
    // On a module with a single page, page 0 is the whole memory, so it takes the quicker
    // whole-memory path. The same reasoning applies to block 0 when a page holds one block.
    const bool all_pages = page == -1 || (p.mem_pages == 1 && page == 0);
    const bool all_blocks =
        block == -1 || (p.routing_channels == 1 && p.frames_per_page == 1 && block == 0);
    if (all_pages && !all_blocks && p.mem_pages >= 2) {
      error = z.zpn_error = ZPN_WRONG_PAR2;
      z.fill_not_ready[m] = 0;
      break;
    }
    if (zpn_model_caps(p.two_tdc_type).yrd_gen1) {
      // On these modules block 0 or 1 names one half; any other value, -1 included, starts both
      // enabled halves. The start bit stays set until zpn_fill_pending finds the half idle.
      const int sel = (block == 0 || block == 1) ? block : -1;
      for (int h = 0; h < 2; ++h)
        if (half_selected(m, h, sel)) OUTDW_XREG(m, h, kXMode, INPDW_XREG(m, h, kXMode) | 0x100);
      continue;
    }
    handled.push_back(m);
    // Saved before the first address write below, because restore_after_fill needs the position
    // from before the fill.
    read_mem_address(m, &z.bli_copy[m]);
    // The kInUse bits this fill may change, one per memory segment. The narrower masks leave the
    // remaining bits of the register as they are.
    uint16_t mask = 0xFF;
    if (!p.mem_mapped) {
      write_block_offset(m, 0);
    } else if (caps.newer_ctrl_bits) {
      mask = 0xF;
    } else if (p.new_layout) {
      mask = p.seq_on ? 3 : 0xF;
    }
    const bool segmented = p.reg6_option || p.new_layout;
    if (segmented) z.asval_copy[m] = INPW(m, kInUse);
    // The value goes into the first word; the module's fill copies it.
    auto put_word = [&](uint64_t word_off) {
      // Through the port, the address registers already point at the target, so word_off is not
      // needed. The block offset is set to 0 again afterwards so that the fill begins at the start
      // of the block. With mapped memory word_off alone decides the place.
      if (!p.mem_mapped) {
        OUTW(m, kDataPort, static_cast<uint16_t>(fill_value));
        write_block_offset(m, 0);
      } else {
        window_word(m, word_off, static_cast<uint16_t>(fill_value));
      }
    };
    if (all_pages && all_blocks) {
      write_page_address(m, 1, 0);
      put_word(0);
      // Each segment within the mask is switched on, so the one fill reaches the whole memory. It
      // is left running for zpn_fill_pending to finish.
      if (segmented) OUTW(m, kInUse, static_cast<uint16_t>(INPW(m, kInUse) | mask));
      start_hard_fill(m, 1);
      continue;
    }
    const uint32_t pg = static_cast<uint32_t>(page < 0 ? 0 : page);
    const uint64_t page_words =
        static_cast<uint64_t>(p.routing_channels) * p.frames_per_page * p.block_length;
    uint32_t a = pg << p.page_bits;
    if (block != -1) a |= static_cast<uint32_t>(block);
    write_page_address(m, 0, a);
    // With 4 channels, 1 frame and 4096 words per block, a page is 16384 words; block 2 of page 1
    // then starts at 2 * 4096 + 16384 = 24576.
    const uint64_t word_off =
        static_cast<uint64_t>(block == -1 ? 0 : block) * p.block_length + pg * page_words;
    put_word(word_off);
    int16_t r = 0;
    if (block == -1) {
      if (!segmented) {
        if (caps.mem_access_bit16) {
          const uint16_t r16 = INPW(m, kFill);
          start_hard_fill(m, 0);
          // With these FPGA versions and more than 8 routing channels the page is filled twice.
          // The second start must wait until the first fill has cleared bit 12; on a timeout there
          // is no second fill and the module is not reported as filling.
          if (p.routing_channels > 8 && z.FPGA_ver[m] >= 0x300 && z.FPGA_ver[m] <= 0x304) {
            r = wait_fill_bit(m, r16);
            if (r == 0)
              start_hard_fill(m, 0);
            else
              z.fill_not_ready[m] = 0;
          }
        } else {
          // hard_fill is given the number of blocks in the page, and its result is taken as final,
          // so the module is no longer pending.
          r = hard_fill(m, 0, p.routing_channels * p.frames_per_page);
          z.fill_not_ready[m] = 0;
        }
      } else {
        // Segment size in words. With mem_size_code 1 a page of 0x100000 words spans n = 2
        // segments, and page 1 begins at segment 2. The newer layouts have segments twice as
        // large, hence the halving below.
        const uint64_t seg = static_cast<uint64_t>(std::max<int16_t>(p.mem_size_code, 1)) * 0x80000;
        uint64_t n = page_words / seg;
        uint64_t first_seg = pg * page_words / seg;
        if (caps.newer_ctrl_bits || p.new_layout) {
          n /= 2;
          first_seg /= 2;
        }
        // The page is smaller than one segment, so switching segments cannot confine a fill to it.
        // Very short blocks in mapped memory are written directly, others by hard_fill with a
        // block count.
        if (n == 0) {
          if (p.block_length < 5 && p.mem_mapped) {
            // Two copies of the value in one 32-bit word: 0x0102 gives 0x01020102. The cast to 16
            // bits first keeps a negative value from spilling its sign into the upper half.
            const uint32_t v2 = static_cast<uint16_t>(fill_value) * 0x10001u;
            const uint64_t bytes = zpn_mem_window_bytes(m);
            for (uint64_t w = word_off / 2; w < (word_off + page_words) / 2; ++w)
              if (4 * w + 4 <= bytes) std::memcpy(p.mem_window + 4 * w, &v2, 4);
          } else {
            r = hard_fill(m, 0, p.routing_channels * p.frames_per_page);
          }
          z.fill_not_ready[m] = 0;
        } else {
          // One bit per segment of the page: n = 2 and first_seg = 2 give 3 << 2 = 0xC. From 16
          // segments on the run is capped at 0xFFFF, which also avoids a shift by 64 or more.
          const uint64_t run = n >= 16 ? 0xFFFF : ((1ull << n) - 1);
          const uint16_t bits = static_cast<uint16_t>((run << first_seg) & mask);
          // Only the page's segments are left on within the mask, so the fill started next cannot
          // run into other pages.
          OUTW(m, kInUse, static_cast<uint16_t>((INPW(m, kInUse) & ~mask) | bits));
          start_hard_fill(m, 1);
        }
      }
    } else {
      z.fill_not_ready[m] = 0;
      // For a block of one word, put_word has already done the whole job.
      if (p.block_length > 1) {
        if (p.reg6_option && !caps.newer_ctrl_bits && !p.new_layout && p.mem_pages > 0) {
          const uint64_t seg =
              static_cast<uint64_t>(std::max<int16_t>(p.mem_size_code, 1)) * 0x80000;
          // The segment that holds the page. With mem_size 0x400000, 8 pages and mem_size_code 1,
          // page 3 starts at 0x180000, which is segment 3 and bit 0x08. Anything from segment 7 up
          // uses the top bit, 0x80.
          const uint64_t bit = pg * (static_cast<uint64_t>(p.mem_size) / p.mem_pages) / seg;
          const uint16_t b = static_cast<uint16_t>(bit >= 7 ? 0x80 : 1u << bit);
          OUTW(m, kInUse, static_cast<uint16_t>((INPW(m, kInUse) & ~mask) | b));
        }
        r = hard_fill(m, 0, 1);
      }
    }
    // Stops at the first failing module. Fills already started on earlier modules go on and still
    // have to be polled.
    if (r < 0) {
      error = z.zpn_error = r;
      break;
    }
  }
  int16_t filling = 0;
  for (int m : mods) {
    if (!z.fill_not_ready[m]) {
      // The module finished inside this call, so no later poll would restore it: zpn_fill_pending
      // returns early once the flag is clear.
      if (std::find(handled.begin(), handled.end(), m) != handled.end()) restore_after_fill(m);
    } else {
      ++filling;
    }
  }
  // An error takes precedence over the count, even if some modules are filling.
  return error ? error : filling;
}

// Fills with a 32-bit value and, like ZPN_fill_memory, returns the number of modules still busy. A
// bad page gives ZPN_WRONG_PAR2, a bad half -15. Page -1 and half -1 stand for both.
int16_t YRD_fill_memory(int16_t mod_no, int16_t page, int16_t half, uint32_t fill_value) {
  auto& z = g_zpn;
  std::vector<int> mods;
  if (const int16_t r = module_list(mod_no, &mods)) return r;
  for (int m : mods) {
    const _CountingPrivData& p = *z.zpn_priv[m];
    if (!p.two_tdc_type) return ZPN_NOT_AVAIL;
    if (page != -1 && (page < 0 || page >= p.mem_pages)) return z.zpn_error = ZPN_WRONG_PAR2;
  }
  if (half < -1 || half > 1) return z.zpn_error = -15;
  if (!zpn_hw()) return 0;
  int16_t error = 0;
  // Stored before any fill starts, because fill_memory_by_transfer takes the value for
  // first-generation modules from this field.
  for (int m : mods) z.zpn_priv[m]->yrd_fill_value = static_cast<int32_t>(fill_value);
  const _CountingPrivData& p0 = *z.zpn_priv[mods.front()];
  if (zpn_model_caps(p0.two_tdc_type).yrd_gen1 && !p0.tdc_mem_mode) {
    int16_t r = 0;
    // The half travels in the block argument. The 0 is a filler: the first-generation branch
    // writes yrd_fill_value instead.
    for (int m : mods) r = fill_memory_by_transfer(m, half, page, 0);
    return r;
  }
  for (int m : mods) {
    _CountingPrivData& p = *z.zpn_priv[m];
    if (zpn_model_caps(p.two_tdc_type).yrd_gen1) {
      z.fill_not_ready[m] = 1;
      for (int h = 0; h < 2; ++h)
        if (half_selected(m, h, half)) OUTDW_XREG(m, h, kXMode, INPDW_XREG(m, h, kXMode) | 0x100);
      continue;
    }
    uint32_t busy = 0, start = 0;
    // Each page has its own busy and start bit, so page -1 gives busy 0xC0000 and start 0x180.
    if (page == 0 || page == -1) busy |= 0x40000, start |= 0x80;
    if (page == 1 || page == -1) busy |= 0x80000, start |= 0x100;
    // Both halves are checked before either is started, so a busy one cannot leave the module with
    // just its other half filling.
    bool in_use = false;
    for (int h = 0; h < 2; ++h)
      if (half_selected(m, h, half) && (INPDW_XREG(m, h, kXStatus) & busy)) in_use = true;
    if (in_use) {
      error = z.zpn_error = kZpnFillInUse;
      break;
    }
    z.fill_not_ready[m] = 1;
    for (int h = 0; h < 2; ++h) {
      if (!half_selected(m, h, half)) continue;
      // The value has to be in its register before the start bit goes out, or the fill would begin
      // with the previous value.
      OUTDW_XREG(m, h, kXFillValue, fill_value);
      OUTDW_XREG(m, h, kXMode, INPDW_XREG(m, h, kXMode) | start);
    }
  }
  if (error) return error;
  int16_t n = 0;
  for (int m : mods) n = static_cast<int16_t>(n + (z.fill_not_ready[m] ? 1 : 0));
  return n;
}

// The fill value keeps its low 16 bits, so 65535 and -1 write the same pattern.
int16_t ZPNstd_fill_memory(int32_t mod_no, int32_t block, int32_t page, int32_t fill_value) {
  return ZPN_fill_memory(static_cast<int16_t>(mod_no), block, page,
                         static_cast<int16_t>(fill_value));
}
int16_t YRDstd_fill_memory(int32_t mod_no, int32_t page, int32_t half, uint32_t fill_value) {
  return YRD_fill_memory(static_cast<int16_t>(mod_no), static_cast<int16_t>(page),
                         static_cast<int16_t>(half), fill_value);
}

}  // namespace qv
